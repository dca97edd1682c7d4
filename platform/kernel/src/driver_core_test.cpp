// The platform bus (probe order, failed probes, unbind/bind, remove at
// unregister), resources of platform devices, classes and /dev nodes.
#include <gtest/gtest.h>

#include <linux/device.h>
#include <linux/err.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <kernel/core.h>
#include <twin/kernel.h>
#include <twin/process.h>

#include <map>
#include <string>
#include <vector>

#include "ktest.h"

namespace ktest_bus {
MODULE_DEFINE(ktest_bus);

std::vector<std::string> events;          // "probe kt_dev.0", "remove kt_dev.0"
std::map<std::string, int> probe_result;  // by bus id; 0 when absent
std::vector<std::string> names_in_probe;  // dev_driver_string seen by probe
bool owner_ok = true;

int kt_probe(platform_device* pdev) {
  events.push_back(std::string("probe ") + pdev->dev.bus_id);
  names_in_probe.push_back(dev_driver_string(&pdev->dev));
  owner_ok &= kernel::current_module() == THIS_MODULE;
  auto it = probe_result.find(pdev->dev.bus_id);
  return it == probe_result.end() ? 0 : it->second;
}
int kt_remove(platform_device* pdev) {
  events.push_back(std::string("remove ") + pdev->dev.bus_id);
  owner_ok &= kernel::current_module() == THIS_MODULE;
  return 0;
}
platform_driver kt_driver = [] {
  platform_driver d;
  d.probe = kt_probe;
  d.remove = kt_remove;
  d.driver.name = "kt_dev";
  d.driver.owner = THIS_MODULE;
  return d;
}();
}  // namespace ktest_bus

namespace {
using namespace ktest_bus;

class DriverCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    probe_result.clear();
    names_in_probe.clear();
    owner_ok = true;
  }
  template <typename F>
  long run(F fn) {
    return p.call([&]() -> long { return fn(); });
  }
  platform_device* add(int id, std::vector<std::pair<u32, u32>> mems = {}, std::vector<int> irqs = {}) {
    platform_device* d = nullptr;
    run([&] {
      d = kernel::platform_device_create("kt_dev", id, mems, irqs);
      return 0;
    });
    return d;
  }
  bool bound(int id) {
    platform_device* d = kernel::find_platform_device("kt_dev." + std::to_string(id));
    return d && d->dev.driver;
  }
  ktest::KernelReports reports;  // before the board: it outlives it
  twin::Kernel k;
  twin::Process& p = k.spawn("test");
};

TEST_F(DriverCoreTest, ProbesInRegistrationOrderAndFailedProbeLeavesDeviceUnbound) {
  for (int id : {3, 0, 2, 1}) ASSERT_NE(nullptr, add(id));
  probe_result["kt_dev.2"] = -EIO;
  probe_result["kt_dev.1"] = -ENODEV;
  ASSERT_EQ(0, run([] { return platform_driver_register(&kt_driver); }));
  EXPECT_EQ((std::vector<std::string>{"probe kt_dev.3", "probe kt_dev.0", "probe kt_dev.2", "probe kt_dev.1"}), events);
  EXPECT_TRUE(bound(3));
  EXPECT_TRUE(bound(0));
  EXPECT_FALSE(bound(2));
  EXPECT_FALSE(bound(1));
  // The driver's name is the device's driver string while probe runs, the
  // bus name once a probe has failed.
  EXPECT_EQ("kt_dev", names_in_probe.at(2));
  EXPECT_STREQ("platform", dev_driver_string(&kernel::find_platform_device("kt_dev.2")->dev));
  EXPECT_TRUE(k.log().contains("kt_dev: probe of kt_dev.2 failed with error -5"));
  // -ENODEV is a driver declining the device: no warning.
  for (const auto& line : k.log().texts()) EXPECT_EQ(std::string::npos, line.find("kt_dev.1 failed")) << line;
  // A device added after the driver is probed at once.
  ASSERT_NE(nullptr, add(7));
  EXPECT_EQ("probe kt_dev.7", events.back());
  EXPECT_TRUE(bound(7));
  EXPECT_TRUE(owner_ok);
  run([] {
    platform_driver_unregister(&kt_driver);
    return 0;
  });
}

TEST_F(DriverCoreTest, UnbindBindAndRemoveInReverseBindOrderAtUnregister) {
  for (int id : {0, 1, 2}) add(id);
  run([] { return platform_driver_register(&kt_driver); });
  platform_device* d1 = kernel::find_platform_device("kt_dev.1");
  events.clear();
  EXPECT_EQ(0, run([&] { return kernel::device_unbind(d1); }));
  EXPECT_FALSE(bound(1));
  EXPECT_EQ(-ENODEV, run([&] { return kernel::device_unbind(d1); }));
  EXPECT_EQ(0, run([&] { return kernel::device_bind(d1); }));
  EXPECT_EQ(-EBUSY, run([&] { return kernel::device_bind(d1); }));
  EXPECT_EQ((std::vector<std::string>{"remove kt_dev.1", "probe kt_dev.1"}), events);
  // A bind whose probe fails reports the probe's error.
  run([&] { return kernel::device_unbind(d1); });
  probe_result["kt_dev.1"] = -ENOMEM;
  EXPECT_EQ(-ENOMEM, run([&] { return kernel::device_bind(d1); }));
  probe_result.clear();
  run([&] { return kernel::device_bind(d1); });
  events.clear();
  run([] {
    platform_driver_unregister(&kt_driver);
    return 0;
  });
  EXPECT_EQ((std::vector<std::string>{"remove kt_dev.1", "remove kt_dev.2", "remove kt_dev.0"}), events);
  for (int id : {0, 1, 2}) EXPECT_FALSE(bound(id));
  // Without a driver a device cannot be bound.
  EXPECT_EQ(-ENODEV, run([&] { return kernel::device_bind(d1); }));
  EXPECT_TRUE(owner_ok);
}

TEST_F(DriverCoreTest, DuplicateDriverAndDeviceNamesAreRefused) {
  ASSERT_EQ(0, run([] { return platform_driver_register(&kt_driver); }));
  platform_driver twin = kt_driver;
  EXPECT_EQ(-EEXIST, run([&] { return platform_driver_register(&twin); }));
  EXPECT_TRUE(k.log().contains("Error: Driver 'kt_dev' is already registered, aborting..."));
  ASSERT_NE(nullptr, add(4));
  EXPECT_EQ(nullptr, add(4));
  k.faults().arm("platform_driver_register");
  run([] {
    platform_driver_unregister(&kt_driver);
    return 0;
  });
  EXPECT_EQ(-ENOMEM, run([] { return platform_driver_register(&kt_driver); }));
}

TEST_F(DriverCoreTest, ResourcesAndDeviceNames) {
  platform_device* d = add(5, {{0x20000000, 0x100}, {0x20001000, 0x10}}, {119});
  ASSERT_NE(nullptr, d);
  EXPECT_STREQ("kt_dev.5", d->dev.bus_id);
  resource* m1 = platform_get_resource(d, IORESOURCE_MEM, 1);
  ASSERT_NE(nullptr, m1);
  EXPECT_EQ(0x20001000u, m1->start);
  EXPECT_EQ(0x2000100fu, m1->end);
  EXPECT_EQ(nullptr, platform_get_resource(d, IORESOURCE_MEM, 2));
  EXPECT_EQ(119, platform_get_irq(d, 0));
  EXPECT_EQ(-ENXIO, platform_get_irq(d, 1));
  // The windows sit in the iomem tree under the device's name.
  EXPECT_EQ(&iomem_resource, m1->parent);
  EXPECT_STREQ("kt_dev.5", m1->name);
  // A window overlapping a registered one cannot be registered.
  EXPECT_EQ(nullptr, add(6, {{0x20000080, 0x100}}));
  EXPECT_TRUE(k.log().contains("kt_dev.6: failed to claim resource 0"));
  // id -1: the bare name.
  platform_device* solo = nullptr;
  run([&] {
    solo = kernel::platform_device_create("kt_solo", -1, {}, {});
    return 0;
  });
  ASSERT_NE(nullptr, solo);
  EXPECT_STREQ("kt_solo", solo->dev.bus_id);
  // Unregistering gives the windows back.
  run([&] {
    platform_device_unregister(d);
    return 0;
  });
  EXPECT_EQ(nullptr, kernel::find_platform_device("kt_dev.5"));
  EXPECT_NE(nullptr, add(6, {{0x20000080, 0x100}}));
}

TEST_F(DriverCoreTest, ClassDevicesMakeAndRemoveNodes) {
  class_* cls = nullptr;
  run([&] {
    cls = class_create(THIS_MODULE, "ktcls");
    return 0;
  });
  ASSERT_FALSE(IS_ERR_OR_NULL(cls));
  device* a = nullptr;
  run([&] {
    a = device_create(cls, nullptr, MKDEV(250, 3), nullptr, "kt%02d", 3);
    return 0;
  });
  ASSERT_FALSE(IS_ERR_OR_NULL(a));
  EXPECT_STREQ("kt03", dev_name(a));
  EXPECT_STREQ("ktcls", dev_driver_string(a));
  kernel::NodeInfo n;
  ASSERT_TRUE(kernel::vfs_stat("/dev/kt03", &n));
  EXPECT_EQ(MKDEV(250, 3), n.devt);
  EXPECT_EQ(std::vector<std::string>{"/dev/kt03"}, k.dev_nodes());
  // Same name again, and the device_create fault.
  device* dup = nullptr;
  run([&] {
    dup = device_create(cls, nullptr, MKDEV(250, 4), nullptr, "kt03");
    return 0;
  });
  EXPECT_EQ(-EEXIST, PTR_ERR(dup));
  k.faults().arm("device_create");
  device* failed = nullptr;
  run([&] {
    failed = device_create(cls, nullptr, MKDEV(250, 5), nullptr, "kt05");
    return 0;
  });
  EXPECT_EQ(-ENOMEM, PTR_ERR(failed));
  EXPECT_FALSE(kernel::vfs_stat("/dev/kt05", nullptr));
  // Names are cut to the device id size, as the kernel's bus_id is.
  device* longname = nullptr;
  run([&] {
    longname = device_create(cls, nullptr, MKDEV(250, 6), nullptr, "abcdefghijklmnopqrstuvwxyz");
    return 0;
  });
  EXPECT_TRUE(kernel::vfs_stat("/dev/abcdefghijklmnopqrs", nullptr));
  run([&] {
    device_destroy(cls, MKDEV(250, 3));
    device_destroy(cls, MKDEV(250, 6));
    class_destroy(cls);
    return 0;
  });
  EXPECT_TRUE(k.dev_nodes().empty());
  k.faults().arm("class_create");
  class_* none = nullptr;
  run([&] {
    none = class_create(THIS_MODULE, "ktcls2");
    return 0;
  });
  EXPECT_EQ(-ENOMEM, PTR_ERR(none));
}

}  // namespace
