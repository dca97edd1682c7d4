// FPGA_Tavrel_relay on a whole board: numbering from 19, the bank-4 set-up,
// the write of the first byte against the relay model and the bus trace,
// and every probe failure path with nothing left behind.
#include "board/board.h"
#include "board/devices.h"
#include "tests/support/testing.h"

#include <hw/fpga/relay.h>
#include <kernel/core.h>
#include <linux/fs.h>
#include <linux/ioport.h>
#include <twin/trace.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <vector>

namespace {

using board::testing::BoardTest;

constexpr const char* MOD = "FPGA_Tavrel_relay";
constexpr const char* NODE = "/dev/FPGA_Tavrel19";

class RelayTest : public BoardTest {
 protected:
  void load() { ASSERT_EQ(insmod(MOD), 0); }
  bool has_node(const char* path) {
    kernel::NodeInfo ni;
    return kernel::vfs_stat(path, &ni);
  }
  unsigned major() {
    kernel::NodeInfo ni;
    EXPECT_TRUE(kernel::vfs_stat(NODE, &ni));
    return MAJOR(ni.devt);
  }
  void trace_on() {
    kernel().trace().clear();
    kernel().trace().set_enabled(true);
  }
  std::vector<twin::TraceEntry> relay_writes() {
    std::vector<twin::TraceEntry> out;
    for (const auto& e : kernel().trace().entries())
      if (e.write && e.reg == "RELAY") out.push_back(e);
    return out;
  }
  // Only what load took: the region, the class and the driver.
  void expect_only_load_resources() {
    for (const auto& e : kernel::ledger_of(kernel::find_loaded(MOD)))
      EXPECT_TRUE(e.kind == kernel::Res::ChrdevRegion || e.kind == kernel::Res::Class || e.kind == kernel::Res::Driver)
          << e.what;
  }
  std::string registered_line() { return "driver for FPGA_Tavrel.19 (" + std::to_string(major()) + ",19) registered"; }
};

TEST_F(RelayTest, ProbeSetsUpBank4ClaimsAndNumbersFrom19WithoutTouchingTheRegister) {
  ASSERT_TRUE(board().reg_write("SROM_BW", 0x00FF000F));  // other banks' bits must stay
  trace_on();
  const std::size_t mark = log_mark();
  load();
  kernel::NodeInfo ni;
  ASSERT_TRUE(kernel::vfs_stat(NODE, &ni));
  EXPECT_EQ(MINOR(ni.devt), 19u);
  char start[32];
  std::snprintf(start, sizeof start, "Fdev->mem_res %x", board::pa::RELAY);
  // The blank after the address's newline opens the next line.
  expect_log_since(mark, {start, " " + registered_line()});
  EXPECT_EQ(kernel().trace().writes("SROM_BC4"), std::vector<u32>{0x02080200});
  expect_reg("SROM_BW", 0x00F1000F);
  EXPECT_EQ(board().relay().writes(), 0u);
  bool claimed = false;
  for (const auto& e : kernel::ledger_of(kernel::find_loaded(MOD)))
    if (e.kind == kernel::Res::Region && e.what.find("FPGA_relay") != std::string::npos) claimed = true;
  EXPECT_TRUE(claimed);

  const int fd = open(NODE, O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(close(fd), 0);
  expect_log_line("bye 19");
  const std::size_t mark2 = log_mark();
  ASSERT_EQ(rmmod(MOD), 0);
  expect_log_since(mark2, {"FPGA_Tavrel_relay19 removed!", "unregister driver FPGA_Tavrel_relay"});
  EXPECT_FALSE(has_node(NODE));
  EXPECT_EQ(board().relay().writes(), 0u);
}

struct WriteCase {
  const char* what;
  std::vector<u8> bytes;
  long result;
  std::vector<u32> bus;  // 16-bit values stored at the register
  std::vector<std::string> log;
};

TEST_F(RelayTest, WriteStoresOnlyTheFirstByteAndTakesTheWholeBuffer) {
  const WriteCase cases[] = {
      {"0xA5", {0xA5}, 1, {0x00A5}, {"buff[0] 165"}},
      {"three bytes", {0x01, 0x02, 0x03}, 3, {0x0001}, {"buff[0] 1"}},
      {"0xFF", {0xFF}, 1, {0x00FF}, {"buff[0] 255"}},
      {"zero", {0x00}, 1, {0x0000}, {"buff[0] 0"}},
      {"no bytes", {}, 0, {}, {}},
  };
  load();
  const int fd = open(NODE, O_WRONLY);
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    board().phys_write(board::pa::RELAY, 0x5A, 2);
    trace_on();
    const std::size_t mark = log_mark();
    EXPECT_EQ(write(fd, c.bytes), c.result);
    expect_log_since(mark, c.log);
    const auto w = relay_writes();
    ASSERT_EQ(w.size(), c.bus.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
      EXPECT_EQ(w[i].value, c.bus[i]);
      EXPECT_EQ(w[i].width, 2u);
    }
    EXPECT_EQ(board().relay().state(), c.bus.empty() ? 0x5A : u8(c.bus.back()));
  }
  EXPECT_EQ(close(fd), 0);
}

TEST_F(RelayTest, UnreadableBufferIsEfaultAndLeavesTheRegister) {
  load();
  const int fd = open(NODE, O_WRONLY);
  ASSERT_GE(fd, 0);
  board().phys_write(board::pa::RELAY, 0x3C, 2);
  const auto writes = board().relay().writes();
  const std::size_t mark = log_mark();
  EXPECT_EQ(console().write(fd, BAD_USER_ADDR, 1), -EFAULT);
  EXPECT_EQ(console().write(fd, BAD_USER_ADDR, 5), -EFAULT);
  expect_log_since(mark, {});
  EXPECT_EQ(board().relay().writes(), writes);
  EXPECT_EQ(board().relay().state(), 0x3C);
  EXPECT_EQ(close(fd), 0);
}

TEST_F(RelayTest, DeviceRemovedWhileOpenKeepsItsFileWorkingUntilRelease) {
  load();
  const int fd = open(NODE, O_WRONLY);
  ASSERT_GE(fd, 0);
  auto* pdev = kernel::find_platform_device("FPGA_Tavrel_relay.1");
  ASSERT_NE(pdev, nullptr);
  console().call([&] { return long(kernel::device_unbind(pdev)); });
  expect_log_line("FPGA_Tavrel_relay19 removed!");
  EXPECT_FALSE(has_node(NODE));
  EXPECT_EQ(write(fd, std::vector<u8>{0x42}), 1);
  EXPECT_EQ(board().relay().state(), 0x42);
  EXPECT_EQ(close(fd), 0);
  expect_only_load_resources();
  // Bound again, the device gets the same node.
  console().call([&] { return long(kernel::device_bind(pdev)); });
  EXPECT_TRUE(has_node(NODE));
  ASSERT_EQ(rmmod(MOD), 0);
}

// A failed load gives back what it took before the failing step: the same
// numbering on the next load shows the region was returned (a leaked one
// would push the dynamic major down), and anything the ledger still held
// at the failed init would be a BUG report, which fails the test.
TEST_F(RelayTest, LoadFailuresReturnTheErrorAndLeaveNothingBehind) {
  // No load message and no probe: neither its line nor the bank-4 set-up.
  // The registered line follows the "Fdev->mem_res %x\n " blank.
  expect_failed_loads_leave_nothing(MOD, NODE, "FPGA_Tavrel_relay.1", {"SROM_BC4", "SROM_BW"}, [](std::uint32_t devt) {
    return " driver for FPGA_Tavrel.19 (" + std::to_string(MAJOR(devt)) + ",19) registered";
  });
}

// A board without its platform devices: each test declares the relay device.
class RelayBareTest : public RelayTest {
 protected:
  board::BoardOptions board_options() override {
    board::BoardOptions o = RelayTest::board_options();
    o.register_devices = false;
    return o;
  }
  platform_device* add_relay(bool with_mem) {
    platform_device* pdev = nullptr;
    std::vector<std::pair<u32, u32>> mems;
    if (with_mem) mems.push_back({board::pa::RELAY, board::pa::RELAY_SIZE});
    console().call([&] {
      pdev = kernel::platform_device_create(MOD, 19, mems, {});
      return 0L;
    });
    return pdev;
  }
  void remove_device(platform_device* pdev) {
    console().call([&] {
      platform_device_unregister(pdev);
      return 0L;
    });
  }
};

struct ProbeFailure {
  const char* what;
  const char* fault;  // service made to fail, or nullptr
  bool with_mem;
  bool claimed;  // another holder has the register's address
  std::vector<std::string> lines;
};

// The platform device's name is cut to the bus id's 20 bytes
// ("FPGA_Tavrel_relay.1"). The blank that follows the address line opens
// the next line, so a level prefix printed after it is plain text there.
TEST_F(RelayBareTest, EveryProbeFailureAfterBank4GivesBackWhatItTook) {
  char start_buf[32];
  std::snprintf(start_buf, sizeof start_buf, "Fdev->mem_res %x", board::pa::RELAY);
  const std::string start = start_buf;
  const std::string dev = "FPGA_Tavrel_relay FPGA_Tavrel_relay.1: ";
  const std::string bus = "FPGA_Tavrel_relay: probe of FPGA_Tavrel_relay.1 failed with error ";
  const ProbeFailure cases[] = {
      {"no memory", "kmalloc", true, false, {dev + "no memory for device data", bus + "-12"}},
      {"no memory resource", nullptr, false, false, {dev + "failed to get IO resource", bus + "-2"}},
      {"claim refused",
       "request_mem_region",
       true,
       false,
       {start, " <3>" + dev + "cannot claim registers 1", bus + "-16"}},
      {"region held elsewhere", nullptr, true, true, {start, " <3>" + dev + "cannot claim registers 1", bus + "-16"}},
      {"no mapping", "ioremap", true, false, {start, " <3>" + dev + "cannot remap registers", bus + "-5"}},
      {"cdev_add", "cdev_add", true, false, {start, " fail to register driver for FPGA_Tavrel19!", bus + "-12"}},
      {"device_create", "device_create", true, false, {start, " <4>" + bus + "-12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    load();
    resource* other = nullptr;
    if (c.claimed) {
      console().call([&] {
        other = request_mem_region(board::pa::RELAY, 1, "other");
        return 0L;
      });
      ASSERT_NE(other, nullptr);
    }
    trace_on();
    if (c.fault) kernel().faults().arm(c.fault, 1);
    const std::size_t mark = log_mark();
    platform_device* pdev = add_relay(c.with_mem);
    kernel().faults().clear();
    ASSERT_NE(pdev, nullptr);

    // Bank 4 is set up before anything can fail.
    EXPECT_EQ(kernel().trace().writes("SROM_BC4"), std::vector<u32>{0x02080200});
    EXPECT_EQ(reg("SROM_BW") & 0x000F0000u, 0x00010000u);
    EXPECT_EQ(log_since(mark), c.lines);
    EXPECT_FALSE(has_node(NODE));
    EXPECT_EQ(pdev->dev.driver_data, nullptr);
    EXPECT_EQ(pdev->dev.devt, 0u);
    expect_only_load_resources();
    EXPECT_EQ(board().relay().writes(), 0u);

    if (other) {
      console().call([&] {
        release_mem_region(board::pa::RELAY, 1);
        return 0L;
      });
    }
    // A good device afterwards gets index 19 again.
    remove_device(pdev);
    pdev = add_relay(true);
    ASSERT_NE(pdev, nullptr);
    EXPECT_TRUE(has_node(NODE));
    EXPECT_FALSE(has_node("/dev/FPGA_Tavrel20"));
    // Any leftover at unload would be a BUG report, which fails the test.
    ASSERT_EQ(rmmod(MOD), 0);
    remove_device(pdev);
  }
}

}  // namespace
