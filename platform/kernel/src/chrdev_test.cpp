// Device number regions: dynamic majors, fixed regions, release.
#include <gtest/gtest.h>

#include <linux/cdev.h>
#include <linux/fs.h>
#include <kernel/core.h>
#include <twin/kernel.h>
#include <twin/process.h>

#include <string>
#include <vector>

#include "ktest.h"

namespace {

class ChrdevTest : public ::testing::Test {
 protected:
  // The major of a fresh dynamic region of n numbers, or the error.
  int alloc(unsigned n, unsigned baseminor = 0) {
    return int(p.call([&]() -> long {
      ksim_dev_t d = 0;
      const int err = alloc_chrdev_region(&d, baseminor, n, "kt");
      if (err) return err;
      EXPECT_EQ(baseminor, MINOR(d));
      return MAJOR(d);
    }));
  }
  template <typename F>
  long run(F fn) {
    return p.call([&]() -> long { return fn(); });
  }
  ktest::KernelReports reports;  // before the board: it outlives it
  twin::Kernel k;
  twin::Process& p = k.spawn("test");
};

TEST_F(ChrdevTest, DynamicMajorsCountDownFrom254AndAreReused) {
  EXPECT_EQ(254, alloc(27));
  EXPECT_EQ(253, alloc(1, 5));
  EXPECT_EQ(252, alloc(1));
  run([] {
    unregister_chrdev_region(MKDEV(253, 5), 1);
    return 0;
  });
  EXPECT_EQ(253, alloc(1));
  // A release that does not name the region exactly leaves it registered.
  run([] {
    unregister_chrdev_region(MKDEV(254, 0), 26);
    return 0;
  });
  EXPECT_EQ(251, alloc(1));
  run([] {
    unregister_chrdev_region(MKDEV(254, 0), 27);
    return 0;
  });
  EXPECT_EQ(254, alloc(1));
  k.faults().arm("alloc_chrdev_region");
  EXPECT_EQ(-ENOMEM, alloc(1));
}

TEST_F(ChrdevTest, FixedRegionsMayShareAMajorWithoutOverlapping) {
  struct Case {
    ksim_dev_t from;
    unsigned n;
    int result;
  };
  const Case cases[] = {
      {MKDEV(200, 0), 4, 0},      {MKDEV(200, 3), 2, -EBUSY},  // overlaps minor 3
      {MKDEV(200, 4), 2, 0},                                   // adjacent
      {MKDEV(200, 0), 1, -EBUSY}, {MKDEV(201, 0), 1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.result, run([&] { return register_chrdev_region(c.from, c.n, "fixed"); }))
        << MAJOR(c.from) << ":" << MINOR(c.from) << "+" << c.n;
  // A region crossing into the next major is one region per major, all or nothing.
  EXPECT_EQ(-EBUSY, run([] { return register_chrdev_region(MKDEV(199, MINORMASK), 2, "cross"); }));
  EXPECT_EQ(0, run([] { return register_chrdev_region(MKDEV(198, MINORMASK), 2, "cross"); }));
  EXPECT_EQ(0, run([] { return register_chrdev_region(MKDEV(199, 1), 1, "after"); }));
  // Dynamic allocation skips majors in use.
  run([] { return register_chrdev_region(MKDEV(254, 100), 1, "fixed"); });
  EXPECT_EQ(253, alloc(1));
}

TEST_F(ChrdevTest, CdevAddFaultLeavesNothingMapped) {
  static cdev c;
  static const file_operations fops{};
  k.faults().arm("cdev_add");
  EXPECT_EQ(-ENOMEM, run([] {
    cdev_init(&c, &fops);
    return cdev_add(&c, MKDEV(240, 0), 1);
  }));
  EXPECT_EQ(nullptr, kernel::ledger_find(kernel::Res::Cdev, &c));
  EXPECT_EQ(0, run([] { return cdev_add(&c, MKDEV(240, 0), 1); }));
  EXPECT_NE(nullptr, kernel::ledger_find(kernel::Res::Cdev, &c));
  run([] {
    cdev_del(&c);
    return 0;
  });
  EXPECT_EQ(nullptr, kernel::ledger_find(kernel::Res::Cdev, &c));
}

}  // namespace
