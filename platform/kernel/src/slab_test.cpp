// The tracked allocator: ownership, faults, and the BUG checks of kfree.
#include <gtest/gtest.h>

#include <linux/module.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <kernel/core.h>
#include <twin/kernel.h>
#include <twin/process.h>

#include <cstring>
#include <string>
#include <vector>

#include "ktest.h"

namespace ktest_slab {
MODULE_DEFINE(ktest_slab);
}

namespace {

class SlabTest : public ::testing::Test {
 protected:
  void expect_report(const std::string& needle) { reports.expect(needle); }
  template <typename F>
  void run(F fn) {
    p.call([&]() -> long {
      fn();
      return 0;
    });
  }
  ktest::KernelReports reports;  // before the board: it outlives it
  twin::Kernel k;
  twin::Process& p = k.spawn("test");
};

TEST_F(SlabTest, BlocksBelongToTheAllocatingModule) {
  void* a = nullptr;
  void* b = nullptr;
  run([&] {
    kernel::ModuleScope scope(&ktest_slab::__this_module);
    a = kzalloc(64, GFP_KERNEL);
    b = kmalloc(0, GFP_KERNEL);
  });
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(64, std::count(static_cast<char*>(a), static_cast<char*>(a) + 64, 0));
  const auto* e = kernel::ledger_find(kernel::Res::Memory, a);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(&ktest_slab::__this_module, e->owner);
  EXPECT_NE(std::string::npos, e->what.find("64 bytes from slab_test.cpp:")) << e->what;
  EXPECT_EQ(2u, kernel::ledger_of(&ktest_slab::__this_module).size());
  run([&] {
    kfree(a);
    kfree(b);
    kfree(nullptr);
  });
  EXPECT_TRUE(kernel::ledger_of(&ktest_slab::__this_module).empty());
}

TEST_F(SlabTest, FaultsAndLimitsReturnNull) {
  void* r[4] = {};
  k.faults().arm("kzalloc", 2);  // kzalloc and kmalloc count as one service
  run([&] {
    r[0] = kmalloc(8, GFP_KERNEL);
    r[1] = kzalloc(8, GFP_KERNEL);
    r[2] = kmalloc(4u << 20, GFP_KERNEL);        // the largest general cache
    r[3] = kmalloc((4u << 20) + 1, GFP_KERNEL);  // larger than any
  });
  EXPECT_NE(nullptr, r[0]);
  EXPECT_EQ(nullptr, r[1]);
  EXPECT_NE(nullptr, r[2]);
  EXPECT_EQ(nullptr, r[3]);
  run([&] {
    kfree(r[0]);
    kfree(r[2]);
  });
}

TEST_F(SlabTest, SleepingAllocationInAtomicContextIsABug) {
  DEFINE_SPINLOCK(lock);
  void* atomic_ok = nullptr;
  void* sleeping = nullptr;
  run([&] {
    spin_lock(&lock);
    atomic_ok = kmalloc(16, GFP_ATOMIC);
    sleeping = kmalloc(16, GFP_KERNEL);
    spin_unlock(&lock);
    kfree(atomic_ok);
    kfree(sleeping);
  });
  expect_report("sleeping function called from invalid context");
  EXPECT_EQ(1u, reports.size());
}

TEST_F(SlabTest, BadFreesAreBugsAndFreeNothing) {
  struct Case {
    const char* why;
    const char* report;
  };
  const Case cases[] = {
      {"double free", "bad kfree: double free of 24 bytes from slab_test.cpp:"},
      {"unknown pointer", "bad kfree: kfree of a pointer that kmalloc did not return"},
  };
  int on_stack = 0;
  for (const Case& c : cases) {
    run([&] {
      if (c.why[0] == 'd') {
        void* q = kmalloc(24, GFP_KERNEL);
        kfree(q);
        kfree(q);
      } else {
        kfree(&on_stack);
      }
    });
    expect_report(c.report);
  }
}

TEST_F(SlabTest, FreeingAnArmedTimerIsABugAndTheBlockIsKept) {
  struct Rec {
    int a;
    timer_list t;
  };
  Rec* r = nullptr;
  run([&] {
    r = static_cast<Rec*>(kzalloc(sizeof(Rec), GFP_KERNEL));
    r->a = 42;
    setup_timer(
        &r->t, [](unsigned long) {}, 0);
    mod_timer(&r->t, jiffies + 10);
    kfree(r);
  });
  expect_report("kfree of armed timer");
  // The memory is intact and the timer still works.
  EXPECT_EQ(42, r->a);
  EXPECT_TRUE(timer_pending(&r->t));
  EXPECT_EQ(nullptr, kernel::ledger_find(kernel::Res::Memory, r));
  run([&] {
    del_timer(&r->t);
    kfree(r);
  });
  expect_report("bad kfree: double free");
}

}  // namespace
