// The frame's numbering for a module with a one-number region and a
// one-slot table whose single device shows index 1 (the reset-key and LED
// shape): the device sits at minor 0 and slot 0, open finds its record, and
// a second device has no slot. A small module of the test's own drives the
// frame the way those modules will.
#include "frame.h"

#include "tests/support/testing.h"

#include <kernel/core.h>
#include <linux/fs.h>
#include <linux/slab.h>

#include <gtest/gtest.h>

#include <fcntl.h>

namespace frame_one {

MODULE_DEFINE(frame_one);

struct one_dev {
  ksim_dev_t dev_id;
  struct cdev chrdev;
  unsigned int dev_idx;
};

static struct class_* one_class;
static ksim_dev_t one_base_id;
static one_dev* one_devs[1];
static int cur_dev_num;
// What the last open found, for the test to compare.
static one_dev* opened_record;

static int one_probe(struct platform_device* pdev);
static int one_remove(struct platform_device* pdev);
static int one_open(struct inode* inode, struct file* filp);
static int one_close(struct inode* inode, struct file* filp);
static struct device* one_node_create(struct class_* cls, ksim_dev_t devt, struct platform_device* pdev, int idx) {
  return device_create(cls, nullptr, devt, &pdev->dev, "Frame_One");
}
static void one_cdev_add_failed(struct platform_device* pdev, int err) {
  printk("fail to register driver for Frame_One!\n");
}

static const struct file_operations one_fops = {
    .owner = THIS_MODULE,
    .open = one_open,
    .release = one_close,
};

static struct platform_driver one_driver = {
    .probe = one_probe,
    .remove = one_remove,
    .driver = {.name = "frame_one", .owner = THIS_MODULE},
};

static const struct frame::chrdev_frame one_frame = {
    .name = "frame_one",
    .region_size = 1,
    .first_index = 1,
    .table_size = 1,
    .index_base = 1,
    .node_create = one_node_create,
    .cdev_add_failed = one_cdev_add_failed,
    .owner = THIS_MODULE,
    .driver = &one_driver,
    .fops = &one_fops,
    .base_id = &one_base_id,
    .cls = &one_class,
    .cur_dev_num = &cur_dev_num,
};

static int one_probe(struct platform_device* pdev) {
  one_dev* d;
  int ret = frame::frame_slot_check(&one_frame, one_devs);
  if (ret) return ret;
  d = static_cast<one_dev*>(kzalloc(sizeof(*d), GFP_KERNEL));
  if (!d) return -ENOMEM;
  frame::frame_slot_store(&one_frame, one_devs, d);
  frame::frame_number(&one_frame, d, pdev);
  ret = frame::frame_cdev_add(&one_frame, &d->chrdev, d->dev_id, pdev);
  if (ret) goto err;
  platform_set_drvdata(pdev, d);
  ret = frame::frame_node_create(&one_frame, d->dev_id, int(d->dev_idx), pdev);
  if (ret) {
    cdev_del(&d->chrdev);
    goto err;
  }
  printk("driver for Frame_One.%d (%d,%d) registered\n", int(d->dev_idx), int(MAJOR(d->dev_id)), int(MINOR(d->dev_id)));
  return 0;
err:
  platform_set_drvdata(pdev, nullptr);
  pdev->dev.devt = 0;
  frame::frame_slot_clear(&one_frame, one_devs, d);
  kfree(d);
  return ret;
}

static int one_remove(struct platform_device* pdev) {
  frame::frame_node_destroy(&one_frame, pdev->dev.devt);
  one_dev* d = static_cast<one_dev*>(platform_get_drvdata(pdev));
  if (!d) return 0;
  cdev_del(&d->chrdev);
  frame::frame_forget(&one_frame, one_devs, d, pdev);
  kfree(d);
  return 0;
}

static int one_open(struct inode* inode, struct file* filp) {
  opened_record = frame::frame_open(&one_frame, one_devs, inode, filp);
  return opened_record ? 0 : -ENODEV;
}

static int one_close(struct inode* inode, struct file* filp) {
  one_dev* d = static_cast<one_dev*>(filp->private_data);
  frame::frame_release(&one_frame, filp);
  printk("one bye %d\n", int(d->dev_idx));
  return 0;
}

static int one_init() { return frame::frame_init(&one_frame, one_devs); }
static void one_exit() {
  frame::frame_exit(&one_frame);
  printk("unregister driver frame_one\n");
}
module_init(one_init);
module_exit(one_exit);

}  // namespace frame_one

// A two-device module whose records live by the frame's lifetime helpers:
// the open count, the deferred free and the probe's unwinding. Its frees
// are counted, so a record freed early or twice shows.
namespace frame_life {

MODULE_DEFINE(frame_life);

struct life_dev {
  ksim_dev_t dev_id;
  struct cdev chrdev;
  unsigned int dev_idx;
  struct frame::frame_opens opens;
};

static struct class_* life_class;
static ksim_dev_t life_base_id;
static life_dev* life_devs[2];
static int cur_dev_num;
static int freed;

static int life_probe(struct platform_device* pdev);
static int life_remove(struct platform_device* pdev);
static int life_open(struct inode* inode, struct file* filp);
static int life_close(struct inode* inode, struct file* filp);
static struct device* life_node_create(struct class_* cls, ksim_dev_t devt, struct platform_device* pdev, int idx) {
  return device_create(cls, nullptr, devt, &pdev->dev, "Life%d", idx);
}

static const struct file_operations life_fops = {
    .owner = THIS_MODULE,
    .open = life_open,
    .release = life_close,
};

static struct platform_driver life_driver = {
    .probe = life_probe,
    .remove = life_remove,
    .driver = {.name = "frame_life", .owner = THIS_MODULE},
};

// Not const: the test chooses keep_failed_index.
static struct frame::chrdev_frame life_frame = {
    .name = "frame_life",
    .region_size = 2,
    .first_index = 0,
    .table_size = 2,
    .index_base = 0,
    .node_create = life_node_create,
    .cdev_add_failed = nullptr,
    .owner = THIS_MODULE,
    .driver = &life_driver,
    .fops = &life_fops,
    .base_id = &life_base_id,
    .cls = &life_class,
    .cur_dev_num = &cur_dev_num,
    .keep_failed_index = false,
};

static void life_free(life_dev* d) {
  freed += 1;
  kfree(d);
}

static int life_probe(struct platform_device* pdev) {
  life_dev* d = frame::frame_alloc(&life_frame, life_devs, pdev);
  if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  int ret = frame::frame_add(&life_frame, d, pdev);
  if (ret) {
    frame::frame_discard(&life_frame, life_devs, d);
    return ret;
  }
  return 0;
}

static int life_remove(struct platform_device* pdev) {
  life_dev* d = frame::frame_remove_dev<life_dev>(&life_frame, pdev);
  if (!d) return 0;
  frame::frame_forget(&life_frame, life_devs, d, pdev);
  frame::frame_put_remove(d, life_free);
  return 0;
}

static int life_open(struct inode* inode, struct file* filp) {
  life_dev* d = frame::frame_open(&life_frame, life_devs, inode, filp);
  if (!d) return -ENODEV;
  frame::frame_get_open(d);
  return 0;
}

static int life_close(struct inode* inode, struct file* filp) {
  int idx = frame::frame_put_release(&life_frame, filp, life_free);

  printk("life bye %d\n", idx);
  return 0;
}

static int life_init() {
  freed = 0;
  return frame::frame_init(&life_frame, life_devs);
}
static void life_exit() { frame::frame_exit(&life_frame); }
module_init(life_init);
module_exit(life_exit);

}  // namespace frame_life

namespace {

class FrameTest : public board::testing::BoardTest {
 protected:
  board::BoardOptions board_options() override {
    board::BoardOptions o = BoardTest::board_options();
    o.register_devices = false;
    return o;
  }
  platform_device* add(int id) {
    platform_device* p = nullptr;
    console().call([&] {
      p = kernel::platform_device_create("frame_one", id, {}, {});
      return 0L;
    });
    return p;
  }
};

TEST_F(FrameTest, IndexOneOfAOneNumberRegionSitsAtMinorZeroAndSlotZero) {
  ASSERT_EQ(insmod("frame_one"), 0);
  platform_device* pdev = add(0);
  ASSERT_NE(pdev, nullptr);

  kernel::NodeInfo ni;
  ASSERT_TRUE(kernel::vfs_stat("/dev/Frame_One", &ni));
  EXPECT_EQ(MINOR(ni.devt), 0u);
  EXPECT_EQ(pdev->dev.devt, ni.devt);
  // The messages keep the index 1; the number is the region's only one.
  expect_log_line("driver for Frame_One.1 (" + std::to_string(MAJOR(ni.devt)) + ",0) registered");

  const int fd = open("/dev/Frame_One", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(frame_one::opened_record, frame_one::one_devs[0]);
  EXPECT_EQ(frame_one::opened_record, platform_get_drvdata(pdev));
  EXPECT_EQ(frame_one::opened_record->dev_idx, 1u);
  EXPECT_EQ(close(fd), 0);
  expect_log_line("one bye 1");

  // A second device has index 2: no slot (and no number) for it.
  const std::size_t mark = log_mark();
  add(1);
  expect_log_since(mark, {"frame_one: probe of frame_one.1 failed with error -28"});

  // Unload gives everything back (a leftover is a BUG report) and the next
  // load starts at index 1 again.
  ASSERT_EQ(rmmod("frame_one"), 0);
  expect_log_line("unregister driver frame_one");
  ASSERT_EQ(insmod("frame_one"), 0);
  EXPECT_TRUE(kernel::vfs_stat("/dev/Frame_One", &ni));
  EXPECT_EQ(kernel().log().count("driver for Frame_One.1 (" + std::to_string(MAJOR(ni.devt)) + ",0) registered"), 2u);
  ASSERT_EQ(rmmod("frame_one"), 0);
}

}  // namespace

namespace {

class FrameLifeTest : public FrameTest {
 protected:
  platform_device* add_life(int id) {
    platform_device* p = nullptr;
    console().call([&] {
      p = kernel::platform_device_create("frame_life", id, {}, {});
      return 0L;
    });
    return p;
  }
  void unbind(platform_device* p) {
    console().call([&] { return long(kernel::device_unbind(p)); });
  }
  bool has_node(const char* path) {
    kernel::NodeInfo ni;
    return kernel::vfs_stat(path, &ni);
  }
};

// The record of a device unbound under open files outlives the unbind and
// every release but the last; the last one frees it exactly once. A device
// without open files is freed by remove itself.
TEST_F(FrameLifeTest, RecordRemovedWhileOpenIsFreedByTheLastRelease) {
  frame_life::life_frame.keep_failed_index = false;
  ASSERT_EQ(insmod("frame_life"), 0);
  platform_device* p0 = add_life(0);
  platform_device* p1 = add_life(1);
  ASSERT_TRUE(has_node("/dev/Life0"));
  ASSERT_TRUE(has_node("/dev/Life1"));

  const int a = open("/dev/Life1", O_RDWR);
  const int b = open("/dev/Life1", O_RDWR);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  frame_life::life_dev* rec = frame_life::life_devs[1];
  ASSERT_NE(rec, nullptr);

  unbind(p1);
  EXPECT_FALSE(has_node("/dev/Life1"));
  EXPECT_EQ(frame_life::life_devs[1], nullptr);
  EXPECT_EQ(p1->dev.driver_data, nullptr);
  EXPECT_EQ(p1->dev.devt, 0u);
  EXPECT_EQ(frame_life::freed, 0);
  EXPECT_EQ(rec->opens.removed, 1);

  EXPECT_EQ(close(a), 0);
  EXPECT_EQ(frame_life::freed, 0);
  EXPECT_EQ(rec->opens.users, 1);
  const std::size_t mark = log_mark();
  EXPECT_EQ(close(b), 0);
  EXPECT_EQ(frame_life::freed, 1);
  // The release message still names the record's index, read before the free.
  expect_log_since(mark, {"life bye 1"});

  unbind(p0);
  EXPECT_EQ(frame_life::freed, 2);
  EXPECT_FALSE(has_node("/dev/Life0"));
  // A leftover record or cdev at unload is a BUG report, which fails the test.
  ASSERT_EQ(rmmod("frame_life"), 0);
}

// A probe failing at or after the numbering gives back its cdev, driver
// data, number, record and slot; the index goes back unless the frame
// keeps failed indices.
TEST_F(FrameLifeTest, ProbeFailingAfterTheNumberingGivesItsStepsBack) {
  struct Case {
    const char* fault;
    bool keep_index;
    const char* next_node;  // the node of the next good device
  };
  const Case cases[] = {
      {"cdev_add", false, "/dev/Life0"},
      {"device_create", false, "/dev/Life0"},
      {"cdev_add", true, "/dev/Life1"},
      {"device_create", true, "/dev/Life1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + (c.keep_index ? ", index kept" : ", index given back"));
    frame_life::life_frame.keep_failed_index = c.keep_index;
    ASSERT_EQ(insmod("frame_life"), 0);

    kernel().faults().arm(c.fault, 1);
    platform_device* bad = add_life(0);
    kernel().faults().clear();
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->dev.driver_data, nullptr);
    EXPECT_EQ(bad->dev.devt, 0u);
    EXPECT_EQ(frame_life::life_devs[0], nullptr);
    EXPECT_EQ(frame_life::life_devs[1], nullptr);
    EXPECT_FALSE(has_node("/dev/Life0"));
    EXPECT_EQ(frame_life::cur_dev_num, c.keep_index ? 1 : 0);

    platform_device* good = add_life(1);
    ASSERT_NE(good, nullptr);
    EXPECT_TRUE(has_node(c.next_node));
    const int fd = open(c.next_node, O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(close(fd), 0);

    ASSERT_EQ(rmmod("frame_life"), 0);
    EXPECT_EQ(frame_life::freed, 1);
    console().call([&] {
      platform_device_unregister(bad);
      platform_device_unregister(good);
      return 0L;
    });
  }
}

}  // namespace
