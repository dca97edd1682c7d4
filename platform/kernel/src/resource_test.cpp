// Claims in the iomem tree: busy ranges, nesting in device windows, release.
#include <gtest/gtest.h>

#include <linux/ioport.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <kernel/core.h>
#include <twin/kernel.h>
#include <twin/process.h>

#include <string>
#include <vector>

#include "ktest.h"

namespace ktest_res {
MODULE_DEFINE(ktest_res);
}

namespace {

class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p.call([this]() -> long {
      window.start = 0x20000000;
      window.end = 0x20000fff;
      window.name = "fpga";
      window.flags = IORESOURCE_MEM;
      return request_resource(&iomem_resource, &window);
    });
  }
  resource* claim(u32 start, u32 n) {
    resource* r = nullptr;
    p.call([&]() -> long {
      kernel::ModuleScope scope(&ktest_res::__this_module);
      r = request_mem_region(start, n, "claim");
      return 0;
    });
    return r;
  }
  ktest::KernelReports reports;  // before the board: it outlives it
  twin::Kernel k;
  twin::Process& p = k.spawn("test");
  resource window;
};

TEST_F(ResourceTest, ClaimsAreBusyWhereTheyOverlap) {
  ASSERT_NE(nullptr, claim(0x20000000, 0x10));
  struct Case {
    u32 start, n;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {0x20000000, 0x10, false, "the same range"},
      {0x20000008, 0x10, false, "overlaps the first claim"},
      {0x2000000f, 1, false, "last byte of the first claim"},
      {0x20000010, 0x10, true, "adjacent"},
      {0x20000ff0, 0x20, false, "straddles the end of the window"},
      {0x30000000, 4, true, "outside every window"},
  };
  for (const Case& c : cases) {
    resource* r = claim(c.start, c.n);
    EXPECT_EQ(c.ok, r != nullptr) << c.why;
    if (r) {
      EXPECT_EQ(c.start < 0x30000000 ? &window : &iomem_resource, r->parent) << c.why;
    }
  }
}

TEST_F(ResourceTest, ReleaseGivesTheRangeBackAndTheLedgerFollows) {
  resource* a = claim(0x20000100, 4);
  ASSERT_NE(nullptr, a);
  const kernel::LedgerEntry* e = kernel::ledger_find(kernel::Res::Region, a);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(&ktest_res::__this_module, e->owner);
  EXPECT_NE(nullptr, kernel::ledger_find(kernel::Res::Memory, a));  // the claim record
  // release_resource detaches; the caller frees the record.
  p.call([&]() -> long { return release_resource(a); });
  EXPECT_EQ(nullptr, kernel::ledger_find(kernel::Res::Region, a));
  EXPECT_NE(nullptr, kernel::ledger_find(kernel::Res::Memory, a));
  p.call([&]() -> long {
    kfree(a);
    return 0;
  });
  EXPECT_EQ(nullptr, kernel::ledger_find(kernel::Res::Memory, a));
  resource* b = claim(0x20000100, 4);
  ASSERT_NE(nullptr, b);
  // __release_region finds the claim by range and frees it.
  p.call([&]() -> long {
    release_mem_region(0x20000100, 4);
    return 0;
  });
  EXPECT_EQ(nullptr, kernel::ledger_find(kernel::Res::Region, b));
  EXPECT_EQ(nullptr, kernel::ledger_find(kernel::Res::Memory, b));
  EXPECT_NE(nullptr, claim(0x20000100, 4));
  p.call([&]() -> long {
    release_mem_region(0x20000200, 4);
    return 0;
  });
  EXPECT_TRUE(k.log().contains("Trying to free nonexistent resource <20000200-20000203>"));
}

TEST_F(ResourceTest, InjectedFaultsFailTheClaim) {
  for (const char* service : {"request_mem_region", "kmalloc"}) {
    k.faults().arm(service);
    EXPECT_EQ(nullptr, claim(0x20000000, 4)) << service;
    EXPECT_NE(nullptr, claim(0x20000000 + 0x10 * (service[0] == 'k'), 4)) << service;
  }
}

}  // namespace
