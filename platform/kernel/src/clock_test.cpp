// Clocks: clk_get/clk_put/clk_enable/clk_disable/clk_get_rate, their fault
// injection, the per-module accounting and the BUG reports of unbalanced
// use, at once and at unload.
#include <gtest/gtest.h>

#include <linux/clk.h>
#include <linux/err.h>
#include <linux/module.h>
#include <kernel/core.h>
#include <twin/kernel.h>
#include <twin/process.h>

#include <string>
#include <vector>

#include "ktest.h"

// Takes the "timers" clock at init: a reference, an enable, or both, as
// `hold` says, and gives back what `give_back` says at exit.
namespace ktest_clk {
MODULE_DEFINE(ktest_clk);
int hold = 0;       // 1 reference, 2 reference and enable
int give_back = 1;  // 0 nothing
module_param(hold, int, 0);
module_param(give_back, int, 0);
struct clk* c;

int ktc_init() {
  if (!hold) return 0;
  c = clk_get(nullptr, "timers");
  if (IS_ERR(c)) return int(PTR_ERR(c));
  if (hold >= 2) return clk_enable(c);
  return 0;
}
void ktc_exit() {
  if (!hold || !give_back) return;
  if (hold >= 2) clk_disable(c);
  clk_put(c);
}
module_init(ktc_init);
module_exit(ktc_exit);
}  // namespace ktest_clk

namespace {

class ClockTest : public ::testing::Test {
 protected:
  int insmod(std::vector<std::string> params) {
    return int(p.call([&] { return long(kernel::load_module("ktest_clk", params, &err)); }));
  }
  int rmmod() {
    return int(p.call([&] { return long(kernel::unload_module("ktest_clk", &err)); }));
  }
  // Runs fn as code of the test module.
  template <typename F>
  long as_module(F fn) {
    return p.call([&] {
      kernel::ModuleScope scope(&ktest_clk::__this_module);
      return long(fn());
    });
  }
  ktest::KernelReports reports;
  twin::Kernel k;
  twin::Process& p = k.spawn("insmod");
  std::string err;
};

TEST_F(ClockTest, TimersClockRunsFromBootAtPclkAndCountsEnables) {
  EXPECT_EQ(kernel::clk_usage("timers"), 1) << "held by the kernel's system timer";
  struct clk* c = nullptr;
  as_module([&] {
    c = clk_get(nullptr, "timers");
    return 0;
  });
  ASSERT_FALSE(IS_ERR(c));
  EXPECT_EQ(clk_get_rate(c), 66'000'000ul);
  EXPECT_EQ(as_module([&] { return clk_enable(c); }), 0);
  EXPECT_EQ(as_module([&] { return clk_enable(c); }), 0);
  EXPECT_EQ(kernel::clk_usage("timers"), 3);
  const auto held = kernel::ledger_of(&ktest_clk::__this_module);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].what, "clk_get(\"timers\") x1");
  EXPECT_EQ(held[1].what, "clk_enable(\"timers\") x2");
  as_module([&] {
    clk_disable(c);
    clk_disable(c);
    clk_put(c);
    return 0;
  });
  EXPECT_EQ(kernel::clk_usage("timers"), 1);
  EXPECT_TRUE(kernel::ledger_of(&ktest_clk::__this_module).empty());
}

TEST_F(ClockTest, LookupFailuresAreErrorPointers) {
  struct clk* c = nullptr;
  as_module([&] {
    c = clk_get(nullptr, "uart");
    return 0;
  });
  EXPECT_EQ(PTR_ERR(c), -ENOENT);
  k.faults().arm("clk_get");
  as_module([&] {
    c = clk_get(nullptr, "timers");
    return 0;
  });
  EXPECT_EQ(PTR_ERR(c), -ENOENT);
  EXPECT_EQ(as_module([&] { return clk_enable(c); }), -EINVAL);
  as_module([&] {
    clk_disable(c);
    return 0;
  });  // ignored, as the platform code does
  EXPECT_TRUE(kernel::ledger_of(&ktest_clk::__this_module).empty());
  // The next call succeeds again.
  as_module([&] {
    c = clk_get(nullptr, "timers");
    return 0;
  });
  ASSERT_FALSE(IS_ERR(c));
  as_module([&] {
    clk_put(c);
    return 0;
  });
}

TEST_F(ClockTest, UnbalancedPutAndDisableAreBugs) {
  struct clk* c = nullptr;
  as_module([&] {
    c = clk_get(nullptr, "timers");
    return 0;
  });
  as_module([&] {
    clk_disable(c);
    return 0;
  });
  reports.expect("unbalanced clk_disable of clock \"timers\"");
  EXPECT_EQ(kernel::clk_usage("timers"), 1) << "the kernel's own enable is not taken away";
  as_module([&] {
    clk_put(c);
    clk_put(c);
    return 0;
  });
  reports.expect("clk_put of clock \"timers\", which this module does not hold");
  EXPECT_EQ(k.bug_count(), 2u);
}

TEST_F(ClockTest, ModuleUnloadedHoldingTheClockIsReported) {
  struct Case {
    int hold, give_back;
    std::vector<std::string> reports;
  };
  const Case cases[] = {
      {1, 1, {}},
      {2, 1, {}},
      {1, 0, {"holding clock reference: clk_get(\"timers\") x1"}},
      {2, 0, {"holding clock reference: clk_get(\"timers\") x1", "holding clock enable: clk_enable(\"timers\") x1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("hold " + std::to_string(c.hold) + " give_back " + std::to_string(c.give_back));
    const std::size_t before = reports.size();
    ASSERT_EQ(insmod({"hold=" + std::to_string(c.hold), "give_back=" + std::to_string(c.give_back)}), 0) << err;
    ASSERT_EQ(rmmod(), 0) << err;
    ASSERT_EQ(reports.size() - before, c.reports.size());
    for (std::size_t i = 0; i < c.reports.size(); ++i)
      EXPECT_NE(reports[before + i].find(c.reports[i]), std::string::npos) << reports[before + i];
    // The reported holds are forgotten: a balanced load and unload is clean.
    EXPECT_EQ(kernel::clk_usage("timers"), 1 + (c.hold == 2 && !c.give_back ? 1 : 0));
  }
  ASSERT_EQ(insmod({"hold=2"}), 0);
  ASSERT_EQ(rmmod(), 0);
  reports.accept_all();
}

TEST_F(ClockTest, FailedClkGetFailsTheLoadCleanly) {
  k.faults().arm("clk_get");
  EXPECT_EQ(insmod({"hold=2"}), -ENOENT);
  EXPECT_EQ(kernel::clk_usage("timers"), 1);
}

}  // namespace
