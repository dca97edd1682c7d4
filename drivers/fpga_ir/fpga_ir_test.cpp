// FPGA_Tavrel_ir on a whole board: load, probe and their failures, open,
// close and port selection, learning from receiver edges on GPM2 and sending
// on GPL8, checked against the register trace, the pins and the virtual
// clock.
#include "board/board.h"
#include "board/devices.h"
#include "board/testing.h"

#include <fpga/ir.h>
#include <ksim/core.h>
#include <linux/fs.h>
#include <s3c6410/gpio.h>
#include <s3c6410/pwm.h>
#include <sim/trace.h>
#include <soc/pwm.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "fpga_ir.h"

namespace {

using board::testing::BoardTest;
using hw::s3c6410::Port;

constexpr const char* MOD = "FPGA_Tavrel_ir";
constexpr const char* NODE = "/dev/FPGA_Tavrel11";
constexpr sim::ns_t COUNT_NS_X1000 = 30303;  // one count is 30.303 ns
constexpr std::uint32_t TCON_T0_START = 1u << 0, TCON_T0_UPDATE = 1u << 1, TCON_T0_RELOAD = 1u << 3;
constexpr std::uint32_t TCON_T1_START = 1u << 8, TCON_T1_UPDATE = 1u << 9, TCON_T1_RELOAD = 1u << 11;

// Counts at 33 MHz in an interval, as timer 1 sees it: whole counts elapsed.
std::uint32_t counts(sim::ns_t ns) { return std::uint32_t((ns * 33) / 1000); }

std::vector<std::uint8_t> stream(const std::vector<std::uint32_t>& durations) {
  std::vector<std::uint8_t> b;
  for (std::uint32_t d : durations) {
    b.push_back(std::uint8_t(d >> 16));
    b.push_back(std::uint8_t(d >> 8));
    b.push_back(std::uint8_t(d));
  }
  return b;
}

std::vector<std::uint32_t> durations_of(const std::vector<std::uint8_t>& b) {
  std::vector<std::uint32_t> d;
  for (std::size_t i = 0; i + 2 < b.size(); i += 3) d.push_back((b[i] << 16) | (b[i + 1] << 8) | b[i + 2]);
  return d;
}

class IrTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    // The receiver idles high (no carrier).
    board().gpio().drive(Port::M, 2, true);
    board().gpio().watch([this](Port p, unsigned pin, bool level) {
      if (p == Port::L && pin == 8) gpl8.push_back({now(), level});
    });
  }
  void load() { ASSERT_EQ(insmod(MOD), 0); }
  int open_ir(sim::Process* p = nullptr) { return open(NODE, O_RDWR, p); }
  void trace_on() {
    kernel().trace().clear();
    kernel().trace().set_enabled(true);
  }
  // Receiver edges: GPM2 low (burst) at `start`, then alternating after
  // each duration; high again after the last.
  void play(sim::ns_t start, const std::vector<sim::ns_t>& durations) {
    sim::ns_t t = start;
    bool level = false;
    for (sim::ns_t d : durations) {
      kernel().events().at(t, [this, level] { board().gpio().drive(Port::M, 2, level); });
      t += d;
      level = !level;
    }
    kernel().events().at(t, [this] { board().gpio().drive(Port::M, 2, true); });
  }
  bool has_node() {
    ksim::NodeInfo ni;
    return ksim::vfs_stat(NODE, &ni);
  }
  std::vector<ksim::LedgerEntry> held() { return ksim::ledger_of(ksim::find_loaded(MOD)); }
  // Only what load took: the region, the class and the driver.
  void expect_only_load_resources() {
    for (const auto& e : held())
      EXPECT_TRUE(e.kind == ksim::Res::ChrdevRegion || e.kind == ksim::Res::Class || e.kind == ksim::Res::Driver)
          << e.what;
  }
  int irq_handlers(const std::string& name) {
    int n = 0;
    for (const auto& e : held())
      if (e.kind == ksim::Res::Irq && e.what.find(name) != std::string::npos) ++n;
    return n;
  }
  std::uint32_t tcon() { return reg("TCON"); }
  struct Edge {
    sim::ns_t t;
    bool level;
  };
  std::vector<Edge> gpl8;  // GPL8 pad changes
};

// ---- load, probe, remove ----

TEST_F(IrTest, LoadProbesTheDeviceWithItsMessagesAndRegisters) {
  ASSERT_TRUE(board().reg_write("SROM_BW", 0x00FF000F));
  trace_on();
  const std::size_t mark = log_mark();
  load();
  char base[64];
  ksim::Mapping first{};
  for (const auto& m : ksim::mappings())
    if (m.phys == board::pa::IR) first = m;
  ASSERT_NE(first.virt, 0u);
  std::snprintf(base, sizeof base, "irda_dev->base_addr = %08x", first.virt);
  expect_log_since(mark, {"FPGA Tavrel irDA driver", "FPGA_Tavrel_irDA initialized", base,
                          "irda_dev->irq_irda = 126;IRQ_EINT(3)= 104", "irda_dev->irq_uart = 119;IRQ_EINT(18)= 119"});
  EXPECT_TRUE(has_node());
  ksim::NodeInfo ni;
  ASSERT_TRUE(ksim::vfs_stat(NODE, &ni));
  EXPECT_EQ(MINOR(ni.devt), 0u);
  EXPECT_EQ(kernel().trace().writes("SROM_BC4"), std::vector<u32>{0x00011000});
  expect_reg("SROM_BW", 0x00F1000F);
  // Eight 16-byte windows, 8 bytes apart.
  std::vector<u32> windows;
  for (const auto& m : ksim::mappings())
    if (m.owner == std::string(MOD)) {
      EXPECT_EQ(m.size, 16u);
      windows.push_back(m.phys);
    }
  std::vector<u32> expect;
  for (unsigned n = 0; n < 8; ++n) expect.push_back(board::pa::IR + 8 * n);
  EXPECT_EQ(windows, expect);
  // GPL8 an output with both pull bits set; nothing written to the FPGA.
  EXPECT_EQ(reg("GPLCON1") & 0xF, 1u);
  EXPECT_EQ((reg("GPLPUD") >> 16) & 3, 3u);
  EXPECT_TRUE(board().gpio().is_output(Port::L, 8));
  EXPECT_EQ(board().ir_ports().selections(), 0u);
  EXPECT_EQ(irq_handlers("irq 96 \"FPGA_Tavrel_irDA_timer0\""), 1);
  EXPECT_EQ(irq_handlers("irq 97 \"FPGA_Tavrel_irDA_timer1\""), 1);
  EXPECT_EQ(irq_handlers("irq 126"), 0) << "the receiver's handler comes with open";
  EXPECT_EQ(ksim::clk_usage("timers"), 2);
  // The timers are not set up before the first read or write.
  EXPECT_TRUE(kernel().trace().writes("TCON").empty());

  const std::size_t mark2 = log_mark();
  ASSERT_EQ(rmmod(MOD), 0);
  expect_log_since(mark2, {"FPGA_Tavrel_irDA11 removed!"});
  EXPECT_FALSE(has_node());
  EXPECT_EQ(ksim::clk_usage("timers"), 1);
  // A second load gets the same node and works the same.
  load();
  EXPECT_TRUE(has_node());
}

TEST_F(IrTest, FailedLoadsGiveBackWhatTheyTook) {
  struct Case {
    const char* service;
    int result;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"alloc_chrdev_region", -1, {"FPGA Tavrel irDA driver"}},
      {"class_create", -1, {"FPGA Tavrel irDA driver", "Err:failed in irda class."}},
      {"platform_driver_register", -ENOMEM, {"FPGA Tavrel irDA driver"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    kernel().faults().arm(c.service);
    const std::size_t mark = log_mark();
    EXPECT_EQ(insmod(MOD), c.result);
    kernel().faults().clear();
    expect_log_since(mark, c.log);
    EXPECT_FALSE(has_node());
    EXPECT_EQ(ksim::find_loaded(MOD), nullptr);
  }
  // Nothing left behind (a leak would be a BUG report): a clean load works.
  load();
  EXPECT_TRUE(has_node());
}

// Each probe step failing: its message, its result, everything the probe
// took given back, and the device bound again cleanly afterwards.
TEST_F(IrTest, FailedProbesGiveBackWhatTheyTook) {
  struct Case {
    const char* service;
    unsigned nth;
    int error;
    std::vector<std::string> log;  // after the banner; "..." stands for the lines of the steps that succeeded
    bool gpl8_output;
  };
  const std::string dev = "FPGA_Tavrel_irDA FPGA_Tavrel_irDA.11: ";
  const Case cases[] = {
      {"kmalloc", 1, -12, {}, false},
      // No newline after the cdev message: the driver core's line continues it.
      {"cdev_add", 1, -1, {"Error -12 adding FPGA_Tavrel_irDA11<4>FPGA_Tavrel_irDA: probe of FPGA_Tavrel_irDA.11 failed with error -1"}, false},
      {"device_create", 1, -1, {"irda device file creat fail"}, false},
      {"ioremap", 1, -5, {"FPGA_Tavrel_irDA initialized", dev + "cannot remap registers"}, false},
      {"ioremap", 8, -5, {"FPGA_Tavrel_irDA initialized", dev + "cannot remap registers"}, false},
      {"clk_get", 1, -2, {"...", dev + "failed to get clock for pwm timer"}, false},
      {"request_irq", 2, -12, {"...", " IR1 busy"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + std::to_string(c.nth));
    board().gpio().reset();
    kernel().faults().arm(c.service, c.nth);
    const std::size_t mark = log_mark();
    ASSERT_EQ(insmod(MOD), 0) << "a failed probe does not fail the load";
    kernel().faults().clear();
    std::vector<std::string> got = log_since(mark);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "FPGA Tavrel irDA driver");
    got.erase(got.begin());
    std::vector<std::string> expect = c.log;
    if (!expect.empty() && expect.front() == "...") {
      // Every step up to the clock logged its line.
      ASSERT_GE(got.size(), 5u);
      expect.erase(expect.begin());
      got.erase(got.begin(), got.begin() + 4);
    }
    if (expect.empty() || expect.back().find("probe of") == std::string::npos)
      expect.push_back("FPGA_Tavrel_irDA: probe of FPGA_Tavrel_irDA.11 failed with error " + std::to_string(c.error));
    EXPECT_EQ(got, expect);
    EXPECT_FALSE(has_node());
    EXPECT_EQ(board().gpio().is_output(Port::L, 8), c.gpl8_output);
    expect_only_load_resources();
    EXPECT_EQ(ksim::clk_usage("timers"), 1);
    // A later bind probes cleanly.
    auto* pdev = ksim::find_platform_device("FPGA_Tavrel_irDA.11");
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(console().call([&] { return long(ksim::device_bind(pdev)); }), 0);
    EXPECT_TRUE(has_node());
    ASSERT_EQ(rmmod(MOD), 0);
  }
}

TEST_F(IrTest, Timer0InterruptTakenLeavesAWorkingProbeWithoutCarrier) {
  kernel().faults().arm("request_irq", 1);
  load();
  expect_log_line(" IR0 busy");
  EXPECT_TRUE(has_node());
  EXPECT_EQ(irq_handlers("irq 96"), 0);
  EXPECT_EQ(irq_handlers("irq 97"), 1);
  // Remove frees only what probe got (a wrong free_irq would be a BUG).
  ASSERT_EQ(rmmod(MOD), 0);
}

TEST_F(IrTest, MissingResourcesFailTheProbe) {
  load();
  auto* board_dev = ksim::find_platform_device("FPGA_Tavrel_irDA.11");
  console().call([&] { return long(ksim::device_unbind(board_dev)); });
  struct Case {
    const char* what;
    std::vector<std::pair<u32, u32>> mems;
    std::vector<int> irqs;
    std::string message;
  };
  const Case cases[] = {
      {"no memory", {}, {126, 119}, "failed to get irda IO resource"},
      {"no receiver line", {{board::pa::IR, 72}}, {}, "failed to get irq resource"},
      {"no serial line", {{board::pa::IR, 72}}, {126}, "failed to get irq resource"},
  };
  int id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t mark = log_mark();
    platform_device* pdev = nullptr;
    console().call([&] {
      pdev = ksim::platform_device_create("FPGA_Tavrel_irDA", id, c.mems, c.irqs);
      return 0L;
    });
    ASSERT_NE(pdev, nullptr);
    const auto got = log_since(mark);
    ASSERT_FALSE(got.empty());
    const std::string line = "FPGA_Tavrel_irDA FPGA_Tavrel_irDA." + std::to_string(id) + ": " + c.message;
    EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << line;
    ksim::NodeInfo ni;
    EXPECT_FALSE(ksim::vfs_stat(("/dev/FPGA_Tavrel" + std::to_string(id)).c_str(), &ni));
    expect_only_load_resources();
    ++id;
  }
  EXPECT_EQ(console().call([&] { return long(ksim::device_bind(board_dev)); }), 0);
  EXPECT_TRUE(has_node());
}

// ---- open, close, ioctl ----

TEST_F(IrTest, OpenSetsUpTheReceiverLineAndTheEmitterOff) {
  load();
  ASSERT_TRUE(board().reg_write("GPLDAT", 1u << 8));
  ASSERT_TRUE(board().gpio().pad_level(Port::L, 8));
  ASSERT_TRUE(board().reg_write("EINT0CON1", 0x00000010));  // EINT18's field: high level (kept)
  trace_on();
  const int fd = open_ir();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(reg("GPMCON") & 0xF00, 0x300u) << "GPM2 function 3, EINT25";
  EXPECT_EQ((reg("GPMPUD") >> 4) & 3, 0u);
  EXPECT_EQ(reg("EINT0CON1"), 0x00060010u);
  EXPECT_EQ(kernel().trace().writes("EINT0PEND"), std::vector<u32>{1u << 25});
  const auto masks = kernel().trace().writes("EINT0MASK");
  ASSERT_GE(masks.size(), 2u);
  EXPECT_TRUE(masks.front() & (1u << 25)) << "masked while the handler is installed";
  EXPECT_FALSE(reg("EINT0MASK") & (1u << 25));
  EXPECT_EQ(irq_handlers("irq 126 \"FPGA_Tavrel_irDA_EINT\""), 1);
  EXPECT_FALSE(board().gpio().pad_level(Port::L, 8)) << "the emitter is off";
  const std::size_t mark = log_mark();
  EXPECT_EQ(close(fd), 0);
  expect_log_since(mark, {"bye irDA"});
  EXPECT_EQ(irq_handlers("irq 126"), 0);
}

TEST_F(IrTest, ReceiverInterruptFreedExactlyOnceWhateverTheOrderOfTwoOpens) {
  load();
  sim::Process& other = spawn("other");
  for (int order = 0; order < 2; ++order) {
    SCOPED_TRACE(order);
    const int a = open_ir();
    const std::size_t mark = log_mark();
    const int b = open_ir(&other);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    expect_log_since(mark, {"IRQ handler type mismatch for IRQ 126", " IRQ 126 busy"});
    EXPECT_EQ(irq_handlers("irq 126"), 1);
    // Whichever closes first, the line keeps its handler until the last.
    EXPECT_EQ(order == 0 ? close(a) : close(b, &other), 0);
    EXPECT_EQ(irq_handlers("irq 126"), 1);
    EXPECT_EQ(order == 0 ? close(b, &other) : close(a), 0);
    EXPECT_EQ(irq_handlers("irq 126"), 0);
  }
  // One open after the other: each installs and frees.
  for (int i = 0; i < 2; ++i) {
    const int fd = open_ir();
    EXPECT_EQ(irq_handlers("irq 126"), 1);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(irq_handlers("irq 126"), 0);
  }
}

TEST_F(IrTest, OpenWithoutTheReceiverInterruptStillSwitchesTheEmitterOff) {
  load();
  ASSERT_TRUE(board().reg_write("GPLDAT", 1u << 8));
  kernel().faults().arm("request_irq");
  const std::size_t mark = log_mark();
  const int fd = open_ir();
  EXPECT_GE(fd, 0);
  expect_log_since(mark, {" IRQ 126 busy"});
  EXPECT_FALSE(board().gpio().pad_level(Port::L, 8));
  EXPECT_EQ(close(fd), 0);  // nothing to free (a wrong free_irq is a BUG)
}

TEST_F(IrTest, IoctlSelectsThePortForTheNextSend) {
  load();
  const int fd = open_ir();
  const auto code = stream({3300});  // 100 us
  struct Case {
    unsigned cmd;
    std::vector<std::string> log;
    unsigned port_sent;  // where the next send goes
  };
  const Case cases[] = {
      {0, {}, 1},  // no ioctl at all: a fresh probe selects port 1
      {8, {"irda_port = 128"}, 8},
      {0, {"err:You input port no is 0,should be 1,2,3,4,5,6,7,8.", "irda_port = 1"}, 8},
      {9, {"err:You input port no is 9,should be 1,2,3,4,5,6,7,8.", "irda_port = 1"}, 8},
      {3, {"irda_port = 4"}, 3},
      {1, {"irda_port = 1"}, 1},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    const std::size_t mark = log_mark();
    if (!first) EXPECT_EQ(ioctl(fd, c.cmd, 0), 0);
    first = false;
    expect_log_since(mark, c.log);
    trace_on();
    ASSERT_EQ(write(fd, code), 3);
    std::vector<std::string> selects;
    for (const auto& e : kernel().trace().entries()) {
      if (e.reg.rfind("IR_PORT", 0) != 0) continue;
      EXPECT_TRUE(e.write);
      EXPECT_EQ(e.width, 2u);
      EXPECT_EQ(e.value, 0xFFu);
      selects.push_back(e.reg);
    }
    EXPECT_EQ(selects, std::vector<std::string>{"IR_PORT" + std::to_string(c.port_sent)});
    EXPECT_EQ(board().ir_ports().selected(), c.port_sent);
  }
  // The selection outlives the open file.
  ASSERT_EQ(ioctl(fd, 5, 0), 0);
  ASSERT_EQ(close(fd), 0);
  const int fd2 = open_ir();
  ASSERT_EQ(write(fd2, code), 3);
  EXPECT_EQ(board().ir_ports().selected(), 5u);
  EXPECT_EQ(close(fd2), 0);
}

}  // namespace
