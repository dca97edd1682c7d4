// Module load and unload: parameters, failed init, exit once, and the BUG
// report for every resource a module still holds when it goes.
#include <gtest/gtest.h>

#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/etherdevice.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/timer.h>
#include <kernel/core.h>
#include <twin/kernel.h>
#include <twin/process.h>

#include <string>
#include <vector>

#include "ktest.h"

// Takes the one resource named by `leak` at init and gives nothing back.
namespace ktest_leak {
MODULE_DEFINE(ktest_leak);
int leak = 0;
module_param(leak, int, 0);

timer_list timer;
cdev chr;
const file_operations fops{};
platform_driver drv = [] {
  platform_driver d;
  d.driver.name = "ktl_drv";
  return d;
}();
irqreturn_t handler(int, void*) { return IRQ_HANDLED; }

int ktl_init() {
  switch (leak) {
    case 1: return kmalloc(32, GFP_KERNEL) ? 0 : -ENOMEM;
    case 2: return request_mem_region(0x20000000, 4, "ktl") ? 0 : -EBUSY;
    case 3: return ioremap(0x20000000, 4) ? 0 : -ENOMEM;
    case 4: return request_irq(150, handler, 0, "ktl", nullptr);
    case 5:
      timer = timer_list{};
      setup_timer(
          &timer, [](unsigned long) {}, 0);
      return mod_timer(&timer, jiffies + 100), 0;
    case 6: {
      ksim_dev_t d;
      return alloc_chrdev_region(&d, 0, 3, "ktl");
    }
    case 7: return IS_ERR(class_create(THIS_MODULE, "ktl")) ? -ENOMEM : 0;
    case 8: cdev_init(&chr, &fops); return cdev_add(&chr, MKDEV(230, 0), 1);
    case 9:
      return IS_ERR(device_create(class_create(THIS_MODULE, "ktl"), nullptr, MKDEV(230, 1), nullptr, "ktl1")) ? -ENOMEM
                                                                                                              : 0;
    case 10: return platform_driver_register(&drv);
    case 11: {
      net_device* dev = alloc_etherdev(0);
      return dev ? register_netdev(dev) : -ENOMEM;
    }
  }
  return 0;
}
void ktl_exit() {}
module_init(ktl_init);
module_exit(ktl_exit);
}  // namespace ktest_leak

// Parameters of every type; init fails on request, after taking memory.
namespace ktest_params {
MODULE_DEFINE(ktest_params);
int count = 7;
unsigned int mask = 0x10;
long offset = -1;
bool verbose = false;
const char* label = "none";
int fail_init = 0;
int exits = 0;
module_param(count, int, 0);
module_param(mask, uint, 0);
module_param(offset, long, 0);
module_param(verbose, bool, 0);
module_param(label, charp, 0);
module_param(fail_init, int, 0);
void* held;

int ktp_init() {
  if (fail_init) {
    held = kmalloc(10, GFP_KERNEL);
    return fail_init;
  }
  return 0;
}
void ktp_exit() { ++exits; }
module_init(ktp_init);
module_exit(ktp_exit);
}  // namespace ktest_params

namespace {

class ModuleTest : public ::testing::Test {
 protected:
  int insmod(const std::string& name, std::vector<std::string> params = {}) {
    return int(p.call([&] { return long(kernel::load_module(name, params, &err)); }));
  }
  int rmmod(const std::string& name) {
    return int(p.call([&] { return long(kernel::unload_module(name, &err)); }));
  }
  ktest::KernelReports reports;  // before the board: it outlives it
  twin::Kernel k;
  twin::Process& p = k.spawn("insmod");
  std::string err;
};

struct LeakCase {
  int leak;
  std::vector<std::string> held;  // resource names in the reports, in order
};

class ModuleLeakTest : public ModuleTest, public ::testing::WithParamInterface<LeakCase> {};

TEST_P(ModuleLeakTest, EveryResourceStillHeldAtUnloadIsABug) {
  const LeakCase& c = GetParam();
  ASSERT_EQ(0, insmod("ktest_leak", {"leak=" + std::to_string(c.leak)})) << err;
  ASSERT_EQ(0, rmmod("ktest_leak")) << err;
  ASSERT_EQ(c.held.size(), reports.size());
  for (size_t i = 0; i < c.held.size(); ++i)
    EXPECT_EQ(0u, reports[i].find("BUG: module ktest_leak unloaded while holding " + c.held[i] + ": ")) << reports[i];
  EXPECT_EQ(c.held.size(), k.bug_count());
  EXPECT_TRUE(kernel::ledger_of(&ktest_leak::__this_module).empty());
  // The entries are forgotten: a clean load and unload reports nothing more.
  ASSERT_EQ(0, insmod("ktest_leak", {"leak=0"}));
  ASSERT_EQ(0, rmmod("ktest_leak"));
  EXPECT_EQ(c.held.size(), reports.size());
  reports.accept_all();  // each one checked above
}

INSTANTIATE_TEST_SUITE_P(Kinds, ModuleLeakTest,
                         ::testing::Values(LeakCase{1, {"memory"}}, LeakCase{2, {"memory", "claimed region"}},
                                           LeakCase{3, {"io mapping"}}, LeakCase{4, {"interrupt"}},
                                           LeakCase{5, {"armed timer"}}, LeakCase{6, {"chrdev region"}},
                                           LeakCase{7, {"class"}}, LeakCase{8, {"cdev"}},
                                           LeakCase{9, {"class", "device"}}, LeakCase{10, {"driver"}},
                                           LeakCase{11, {"memory", "network device"}}));

TEST_F(ModuleTest, ParametersAreParsedByTypeAndResetAtEveryLoad) {
  using namespace ktest_params;
  ASSERT_EQ(0, insmod("ktest_params", {"count=0x20", "mask=4000000000", "offset=-5", "verbose", "label=hello"})) << err;
  EXPECT_EQ(32, count);
  EXPECT_EQ(4000000000u, mask);
  EXPECT_EQ(-5, offset);
  EXPECT_TRUE(verbose);
  EXPECT_STREQ("hello", label);
  ASSERT_EQ(0, rmmod("ktest_params"));
  ASSERT_EQ(0, insmod("ktest_params", {"fail-init=0"}));  // '-' and '_' are one
  EXPECT_EQ(7, count);
  EXPECT_EQ(0x10u, mask);
  EXPECT_FALSE(verbose);
  EXPECT_STREQ("none", label);
  ASSERT_EQ(0, rmmod("ktest_params"));
  struct Case {
    std::string arg;
    int result;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"bogus=1", -ENOENT, "ktest_params: Unknown parameter `bogus'"},
      {"count=12x", -EINVAL, "ktest_params: `12x' invalid for parameter `count'"},
      {"count=4294967296", -EINVAL, "ktest_params: `4294967296' invalid for parameter `count'"},
      {"mask=-1", -EINVAL, "ktest_params: `-1' invalid for parameter `mask'"},
      {"verbose=maybe", -EINVAL, "ktest_params: `maybe' invalid for parameter `verbose'"},
      {"count", -EINVAL, "ktest_params: `' invalid for parameter `count'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, insmod("ktest_params", {c.arg})) << c.arg;
    EXPECT_TRUE(k.log().contains(c.log)) << c.log;
    EXPECT_EQ(nullptr, kernel::find_loaded("ktest_params")) << c.arg;
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(ModuleTest, LoadUnloadStatesAndAFailedInit) {
  using namespace ktest_params;
  exits = 0;
  EXPECT_EQ(-ENOENT, insmod("no_such_module"));
  ASSERT_EQ(0, insmod("ktest_params"));
  EXPECT_EQ(-EEXIST, insmod("ktest_params"));
  EXPECT_NE(nullptr, kernel::find_loaded("ktest_params"));
  ASSERT_EQ(0, rmmod("ktest_params"));
  EXPECT_EQ(-ENOENT, rmmod("ktest_params"));
  EXPECT_EQ(1, exits);
  // A failing init: not loaded, exit not run, what it kept is reported.
  EXPECT_EQ(-ENOMEM, insmod("ktest_params", {"fail_init=-12"}));
  EXPECT_EQ(nullptr, kernel::find_loaded("ktest_params"));
  EXPECT_EQ(1, exits);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(0u,
            reports[0].find("BUG: module ktest_params unloaded while holding memory: 10 bytes from module_test.cpp:"))
      << reports[0];
  // A positive result is a warning and the module stays loaded.
  EXPECT_EQ(0, insmod("ktest_params", {"fail_init=3"}));
  EXPECT_TRUE(k.log().contains(
      "sys_init_module: 'ktest_params'->init suspiciously returned 3, it should follow 0/-E convention"));
  EXPECT_NE(nullptr, kernel::find_loaded("ktest_params"));
  p.call([] {
    kfree(ktest_params::held);
    return 0L;
  });
  // Newest first, as lsmod lists them.
  ASSERT_EQ(0, insmod("ktest_leak"));
  const auto mods = kernel::loaded_modules();
  ASSERT_EQ(2u, mods.size());
  EXPECT_EQ("ktest_leak", mods[0].name);
  EXPECT_EQ("ktest_params", mods[1].name);
  const auto avail = kernel::available_modules();
  EXPECT_TRUE(std::is_sorted(avail.begin(), avail.end()));
  EXPECT_NE(avail.end(), std::find(avail.begin(), avail.end(), "ktest_vfs"));
  EXPECT_EQ(1u, reports.size());
  reports.accept_all();  // the failed init's report, checked above
}

}  // namespace
