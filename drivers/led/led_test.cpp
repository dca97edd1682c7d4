// Tavrel_Led on a whole board: the single device at index 1, the pins made
// outputs at probe, the state table against the pads and the GPNDAT trace,
// and every probe failure path with nothing left behind.
#include "board/board.h"
#include "tests/support/testing.h"

#include <kernel/core.h>
#include <linux/fs.h>
#include <linux/platform_device.h>
#include <hw/s3c6410/gpio.h>
#include <twin/trace.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <vector>

namespace {

using board::testing::BoardTest;
using hw::s3c6410::Port;

constexpr const char* MOD = "Tavrel_Led";
constexpr const char* NODE = "/dev/Tavrel_Led";
constexpr u32 LED_BITS = 0x7u << 9;
constexpr const char* REFUSED = "Led status error! please check application.";

class LedTest : public BoardTest {
 protected:
  void load() { ASSERT_EQ(insmod(MOD), 0); }
  bool has_node() {
    kernel::NodeInfo ni;
    return kernel::vfs_stat(NODE, &ni);
  }
  void trace_on() {
    kernel().trace().clear();
    kernel().trace().set_enabled(true);
  }
  std::vector<bool> levels() {
    std::vector<bool> out;
    for (unsigned pin = 9; pin <= 11; ++pin) out.push_back(board().gpio().pad_level(Port::N, pin));
    return out;
  }
  platform_device* led_device() { return kernel::find_platform_device("Tavrel_Led.0"); }
  long bind() {
    return console().call([&] { return long(kernel::device_bind(led_device())); });
  }
  long unbind() {
    return console().call([&] { return long(kernel::device_unbind(led_device())); });
  }
};

TEST_F(LedTest, ProbeNumbersIndex1AtMinor0AndMakesThePinsOutputsInOrder) {
  // Other pins' functions, the levels and the pulls belong to others.
  ASSERT_TRUE(board().reg_write("GPNCON", 0xAAAAAAAA));
  ASSERT_TRUE(board().reg_write("GPNDAT", 0x00000A00));
  trace_on();
  const std::size_t mark = log_mark();
  load();
  kernel::NodeInfo ni;
  ASSERT_TRUE(kernel::vfs_stat(NODE, &ni));
  EXPECT_EQ(MINOR(ni.devt), 0u);
  expect_log_since(mark, {"driver for Tavrel_Led.1 (" + std::to_string(MAJOR(ni.devt)) + ",0) registered"});
  // One read-modify-write per pin: GPN9, then GPN10, then GPN11.
  EXPECT_EQ(kernel().trace().writes("GPNCON"), (std::vector<u32>{0xAAA6AAAA, 0xAA96AAAA, 0xAA56AAAA}));
  EXPECT_TRUE(kernel().trace().writes("GPNDAT").empty());
  EXPECT_TRUE(kernel().trace().writes("GPNPUD").empty());
  // The pins show the latches they already had.
  EXPECT_EQ(levels(), (std::vector<bool>{true, false, true}));

  const int fd = open(NODE, O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(close(fd), 0);
  expect_log_line("TAVREL Led,bye 1");
  const std::size_t mark2 = log_mark();
  ASSERT_EQ(rmmod(MOD), 0);
  expect_log_since(mark2, {"Tavrel_Led0 removed!", "unregister driver Tavrel_Led"});
  EXPECT_FALSE(has_node());
  // The pins stay outputs at their levels.
  EXPECT_EQ(levels(), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(board().gpio().is_output(Port::N, 11));
}

struct StateCase {
  std::vector<u8> bytes;
  long result;
  std::vector<bool> levels;  // GPN9, GPN10, GPN11
  bool refused;
};

TEST_F(LedTest, StateByteDrivesThePinsOneAtATimeAndKeepsEveryOtherBit) {
  const StateCase cases[] = {
      {{3}, 1, {false, true, true}, false}, {{7}, 1, {true, true, true}, false},
      {{5}, 1, {true, false, true}, false}, {{6}, 1, {true, true, false}, false},
      {{4}, 1, {true, true, true}, true},   {{3}, 1, {false, true, true}, false},
      {{0}, 1, {true, true, true}, true},   {{6}, 1, {true, true, false}, false},
      {{255}, 1, {true, true, true}, true}, {{5, 3}, 2, {true, false, true}, false},
      {{6}, 1, {true, true, false}, false}, {{1, 2, 3}, 3, {true, true, true}, true},
      {{8}, 1, {true, true, true}, true},
  };
  // GPN0 and GPN15 are outputs of other users at 1 and 0; the reset key
  // holds GPN2 (an input) high.
  ASSERT_TRUE(board().reg_write("GPNCON", 0x40000001));
  ASSERT_TRUE(board().reg_write("GPNDAT", 0x00000001));
  board().gpio().drive(Port::N, 2, true);
  load();
  const u32 others = reg("GPNDAT") & ~LED_BITS;
  ASSERT_EQ(others, 0x00000005u);
  const int fd = open(NODE, O_WRONLY);
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    trace_on();
    const u32 before = reg("GPNDAT");
    const std::size_t mark = log_mark();
    EXPECT_EQ(write(fd, c.bytes), c.result);
    expect_log_since(mark, c.refused ? std::vector<std::string>{REFUSED} : std::vector<std::string>{});
    EXPECT_EQ(levels(), c.levels);
    // Three writes, each changing only its own pin's bit, GPN9 first.
    const auto w = kernel().trace().writes("GPNDAT");
    ASSERT_EQ(w.size(), 3u);
    u32 prev = before;
    for (unsigned i = 0; i < 3; ++i) {
      EXPECT_EQ((w[i] ^ prev) & ~(1u << (9 + i)), 0u) << "write " << i;
      EXPECT_EQ(bool(w[i] & (1u << (9 + i))), c.levels[i]) << "write " << i;
      prev = w[i];
    }
    EXPECT_EQ(reg("GPNDAT") & ~LED_BITS, others);
  }
  EXPECT_EQ(close(fd), 0);
}

TEST_F(LedTest, NoByteOrAnUnreadableBufferChangesNoPin) {
  load();
  const int fd = open(NODE, O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, std::vector<u8>{6}), 1);
  trace_on();
  const std::size_t mark = log_mark();
  EXPECT_EQ(write(fd, std::vector<u8>{}), 0);
  EXPECT_EQ(console().write(fd, BAD_USER_ADDR, 1), -EFAULT);
  EXPECT_EQ(console().write(fd, BAD_USER_ADDR, 2), -EFAULT);
  expect_log_since(mark, {});
  EXPECT_TRUE(kernel().trace().writes("GPNDAT").empty());
  EXPECT_EQ(levels(), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(close(fd), 0);
}

TEST_F(LedTest, DeviceRemovedWhileOpenKeepsItsFileUntilRelease) {
  load();
  const int fd = open(NODE, O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(unbind(), 0);
  expect_log_line("Tavrel_Led0 removed!");
  EXPECT_FALSE(has_node());
  EXPECT_EQ(write(fd, std::vector<u8>{3}), 1);
  EXPECT_EQ(levels(), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(close(fd), 0);
  expect_log_line("TAVREL Led,bye 1");
  // Bound again, the device takes index 1 and its slot: open finds it.
  EXPECT_EQ(bind(), 0);
  const int fd2 = open(NODE, O_WRONLY);
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(close(fd2), 0);
  ASSERT_EQ(rmmod(MOD), 0);
}

// A failed load gives back what it took before the failing step: the same
// numbering on the next load shows the region was returned (a leaked one
// would push the dynamic major down), and anything the ledger still held
// at the failed init would be a BUG report, which fails the test.
TEST_F(LedTest, LoadFailuresReturnTheErrorAndLeaveNothingBehind) {
  // No load message and no probe: the pins are not touched.
  expect_failed_loads_leave_nothing(MOD, NODE, "Tavrel_Led.0", {"GPNCON", "GPNDAT"}, [](std::uint32_t devt) {
    return "driver for Tavrel_Led.1 (" + std::to_string(MAJOR(devt)) + ",0) registered";
  });
}

struct ProbeFailure {
  const char* service;
  std::vector<std::string> lines;
  int error;
};

TEST_F(LedTest, EveryProbeFailureGivesBackWhatItTookAndTheIndex) {
  const std::string bus = "Tavrel_Led: probe of Tavrel_Led.0 failed with error ";
  const ProbeFailure cases[] = {
      {"kmalloc", {"Tavrel_Led Tavrel_Led.0: no memory for device data", bus + "-12"}, -ENOMEM},
      {"cdev_add", {"fail to register driver for Tavrel_Led!", bus + "-12"}, -ENOMEM},
      {"device_create", {bus + "-12"}, -ENOMEM},
  };
  load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    ASSERT_EQ(unbind(), 0);
    trace_on();
    kernel().faults().arm(c.service, 1);
    const std::size_t mark = log_mark();
    EXPECT_EQ(bind(), c.error);
    kernel().faults().clear();
    EXPECT_EQ(log_since(mark), c.lines);
    EXPECT_FALSE(has_node());
    EXPECT_EQ(led_device()->dev.driver_data, nullptr);
    EXPECT_EQ(led_device()->dev.devt, 0u);
    EXPECT_TRUE(kernel().trace().writes("GPNCON").empty());
    for (const auto& e : kernel::ledger_of(kernel::find_loaded(MOD)))
      EXPECT_TRUE(e.kind == kernel::Res::ChrdevRegion || e.kind == kernel::Res::Class || e.kind == kernel::Res::Driver)
          << e.what;
    // The next probe gets index 1 again.
    const std::size_t mark2 = log_mark();
    ASSERT_EQ(bind(), 0);
    const auto lines = log_since(mark2);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("driver for Tavrel_Led.1 (", 0), 0u) << lines[0];
    EXPECT_TRUE(has_node());
  }
  // Any leftover at unload would be a BUG report, which fails the test.
  ASSERT_EQ(rmmod(MOD), 0);
}

}  // namespace
