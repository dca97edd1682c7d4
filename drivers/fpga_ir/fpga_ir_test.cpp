// FPGA_Tavrel_ir on a whole board: load, probe and their failures, open,
// close and port selection, learning from receiver edges on GPM2 and sending
// on GPL8, checked against the register trace, the pins and the virtual
// clock.
#include "board/board.h"
#include "board/devices.h"
#include "tests/support/testing.h"

#include <hw/fpga/ir.h>
#include <hw/fpga/uart.h>
#include <world/serial.h>
#include <world/ir_observer.h>
#include <world/ir/protocol.h>
#include <world/ir_remote.h>
#include <kernel/core.h>
#include <linux/fs.h>
#include <hw/s3c6410/gpio.h>
#include <hw/s3c6410/pwm.h>
#include <twin/trace.h>
#include <soc/pwm.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "fpga_ir.h"
#include "fpga_uart.h"

namespace {

using board::testing::BoardTest;
using board::testing::ReadResult;
using hw::s3c6410::Port;

constexpr const char* MOD = "FPGA_Tavrel_ir";
constexpr const char* NODE = "/dev/FPGA_Tavrel11";
constexpr twin::ns_t COUNT_NS_X1000 = 30303;  // one count is 30.303 ns
constexpr std::uint32_t TCON_T0_START = soc::pwm::tcon_start(0), TCON_T0_UPDATE = soc::pwm::tcon_update(0),
                        TCON_T0_RELOAD = soc::pwm::tcon_reload(0);
constexpr std::uint32_t TCON_T1_START = soc::pwm::tcon_start(1), TCON_T1_UPDATE = soc::pwm::tcon_update(1),
                        TCON_T1_RELOAD = soc::pwm::tcon_reload(1);

// Counts at 33 MHz in an interval, as timer 1 sees it: whole counts elapsed.
std::uint32_t counts(twin::ns_t ns) { return std::uint32_t((ns * 33) / 1000); }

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
      if (p == Port::F && pin == 14 && level) ++tout0_pulses;
    });
  }
  void load() { ASSERT_EQ(insmod(MOD), 0); }
  int open_ir(twin::Process* p = nullptr) { return open(NODE, O_RDWR, p); }
  void trace_on() {
    kernel().trace().clear();
    kernel().trace().set_enabled(true);
  }
  // Receiver edges: GPM2 low (burst) at `start`, then a change after each
  // duration but the last; after the last, high again (an odd count ends
  // with a burst: one more edge) unless `end_high` is false. N durations
  // make N + 1 edges when N is odd, N when N is even (or end_high is false).
  void play(twin::ns_t start, const std::vector<twin::ns_t>& durations, bool end_high = true) {
    twin::ns_t t = start;
    bool level = false;
    for (std::size_t i = 0; i < durations.size(); ++i) {
      kernel().events().at(t, [this, level] { board().gpio().drive(Port::M, 2, level); });
      t += durations[i];
      level = !level;
    }
    if (end_high && durations.size() % 2 == 1)
      kernel().events().at(t, [this] { board().gpio().drive(Port::M, 2, true); });
  }
  bool has_node() {
    kernel::NodeInfo ni;
    return kernel::vfs_stat(NODE, &ni);
  }
  std::vector<kernel::LedgerEntry> held() { return kernel::ledger_of(kernel::find_loaded(MOD)); }
  // Only what load took: the region, the class and the driver.
  void expect_only_load_resources() {
    for (const auto& e : held())
      EXPECT_TRUE(e.kind == kernel::Res::ChrdevRegion || e.kind == kernel::Res::Class || e.kind == kernel::Res::Driver)
          << e.what;
  }
  int irq_handlers(const std::string& name) {
    int n = 0;
    for (const auto& e : held())
      if (e.kind == kernel::Res::Irq && e.what.find(name) != std::string::npos) ++n;
    return n;
  }
  std::uint32_t tcon() { return reg("TCON"); }
  // Port 0 at `baud` with a reader blocked on it and a far end sending
  // without a pause, through a 9-second learn with no IR edge.
  void sim_serial_case(std::uint32_t baud, std::uint64_t arrived, std::uint64_t lost) {
    twin::Process& reader = spawn("reader" + std::to_string(baud));
    const int sfd = open("/dev/FPGA_Tavrel00", O_RDWR, &reader);
    ASSERT_GE(sfd, 0);
    fpga_uart::FPGA_uart rec{baud, 8, 0, 1, 0};
    ASSERT_EQ(reader.ioctl(sfd, fpga_uart::FPGA_IOCTL_SET_LINE, reader.put(&rec, sizeof rec)), 0);
    world::SerialPeer& peer = board().serial().peer(0);
    const std::vector<std::uint8_t> chunk(4096, 0x55);
    auto feed = [&] {
      while (peer.send_pending() < 2 * chunk.size()) peer.send(chunk);
    };
    // The reader takes everything until the learn starts.
    const std::uint64_t rbuf = reader.alloc(4096);
    std::uint64_t got = 0;
    bool stop = false;
    auto reading = reader.start([&] {
      file* f = reader.fget(sfd);
      while (!stop) {
        const long r = kernel::vfs_read(f, user_ptr<char>(rbuf), 4096);
        if (r < 0) return r;
        got += std::uint64_t(r);
      }
      return 0L;
    });
    for (int i = 0; i < 5; ++i) {
      feed();
      run_for(twin::ms(100));
    }
    const hw::fpga::UartStats before = board().uart(0).stats();
    const std::size_t level_before = board().uart(0).rx_fifo_level();
    const std::uint64_t got_before = got;
    const int ifd = open_ir();
    twin::Process& learner = spawn("learner" + std::to_string(baud));
    const int lfd = open_ir(&learner);
    const std::uint64_t lbuf = learner.alloc(300);
    auto learn = learner.read_async(lfd, lbuf, 300);
    const twin::ns_t t0 = now();
    while (!learn.done()) {
      feed();
      run_for(twin::ms(1));
    }
    EXPECT_EQ(learn.result(), 0);
    EXPECT_GE(now() - t0, twin::sec(9));
    EXPECT_LT(now() - t0, twin::sec(9) + twin::ms(2));
    const hw::fpga::UartStats during = board().uart(0).stats();
    // Characters that arrived in the 9 s (give or take the one in flight at
    // each end), and all of them lost but what the FIFO had room for.
    const std::uint64_t in = during.rx_bytes - before.rx_bytes;
    EXPECT_LE(in > arrived ? in - arrived : arrived - in, baud / 10 / 500) << in;
    const std::size_t depth = board().uart(0).config().rx_fifo_depth;
    EXPECT_EQ(level_before, 0u) << "the reader kept up before the learn";
    EXPECT_EQ(during.rx_fifo_overruns - before.rx_fifo_overruns, lost);
    EXPECT_EQ(lost, arrived - depth);
    // The line is back: the reader drains the FIFO and goes on receiving.
    feed();
    run_for(twin::ms(200));
    EXPECT_GE(got - got_before, std::uint64_t(depth));
    EXPECT_EQ(board().uart(0).stats().rx_fifo_overruns, during.rx_fifo_overruns) << "nothing more is lost";
    stop = true;
    reader.kill(SIGINT);
    reading.wait(twin::sec(1));
    EXPECT_EQ(close(lfd, &learner), 0);
    EXPECT_EQ(close(ifd), 0);
    EXPECT_EQ(close(sfd, &reader), 0);
  }
  struct Edge {
    twin::ns_t t;
    bool level;
  };
  std::vector<Edge> gpl8;  // GPL8 pad changes
  int tout0_pulses = 0;    // rising edges on GPF14
};

// ---- load, probe, remove ----

TEST_F(IrTest, LoadProbesTheDeviceWithItsMessagesAndRegisters) {
  ASSERT_TRUE(board().reg_write("SROM_BW", 0x00FF000F));
  trace_on();
  const std::size_t mark = log_mark();
  load();
  char base[64];
  kernel::Mapping first{};
  for (const auto& m : kernel::mappings())
    if (m.phys == board::pa::IR) first = m;
  ASSERT_NE(first.virt, 0u);
  std::snprintf(base, sizeof base, "irda_dev->base_addr = %08x", first.virt);
  expect_log_since(mark, {"FPGA Tavrel irDA driver", "FPGA_Tavrel_irDA initialized", base,
                          "irda_dev->irq_irda = 126;IRQ_EINT(3)= 104", "irda_dev->irq_uart = 119;IRQ_EINT(18)= 119"});
  EXPECT_TRUE(has_node());
  kernel::NodeInfo ni;
  ASSERT_TRUE(kernel::vfs_stat(NODE, &ni));
  EXPECT_EQ(MINOR(ni.devt), 0u);
  EXPECT_EQ(kernel().trace().writes("SROM_BC4"), std::vector<u32>{0x00011000});
  expect_reg("SROM_BW", 0x00F1000F);
  // Eight 16-byte windows, 8 bytes apart.
  std::vector<u32> windows;
  for (const auto& m : kernel::mappings())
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
  EXPECT_EQ(kernel::clk_usage("timers"), 2);
  // The timers are not set up before the first read or write.
  EXPECT_TRUE(kernel().trace().writes("TCON").empty());

  const std::size_t mark2 = log_mark();
  ASSERT_EQ(rmmod(MOD), 0);
  expect_log_since(mark2, {"FPGA_Tavrel_irDA11 removed!"});
  EXPECT_FALSE(has_node());
  EXPECT_EQ(kernel::clk_usage("timers"), 1);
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
    EXPECT_EQ(kernel::find_loaded(MOD), nullptr);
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
      {"cdev_add",
       1,
       -1,
       {"Error -12 adding FPGA_Tavrel_irDA11<4>FPGA_Tavrel_irDA: probe of FPGA_Tavrel_irDA.11 failed with error -1"},
       false},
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
    EXPECT_EQ(kernel::clk_usage("timers"), 1);
    // A later bind probes cleanly.
    auto* pdev = kernel::find_platform_device("FPGA_Tavrel_irDA.11");
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(console().call([&] { return long(kernel::device_bind(pdev)); }), 0);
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
  auto* board_dev = kernel::find_platform_device("FPGA_Tavrel_irDA.11");
  console().call([&] { return long(kernel::device_unbind(board_dev)); });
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
      pdev = kernel::platform_device_create("FPGA_Tavrel_irDA", id, c.mems, c.irqs);
      return 0L;
    });
    ASSERT_NE(pdev, nullptr);
    const auto got = log_since(mark);
    ASSERT_FALSE(got.empty());
    const std::string line = "FPGA_Tavrel_irDA FPGA_Tavrel_irDA." + std::to_string(id) + ": " + c.message;
    EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << line;
    kernel::NodeInfo ni;
    EXPECT_FALSE(kernel::vfs_stat(("/dev/FPGA_Tavrel" + std::to_string(id)).c_str(), &ni));
    expect_only_load_resources();
    ++id;
  }
  EXPECT_EQ(console().call([&] { return long(kernel::device_bind(board_dev)); }), 0);
  EXPECT_TRUE(has_node());
}

// ---- removal while the node is open ----

// Unbinding the device while one read or write runs and another waits for
// its turn: the running one is cut short and the waiting one finds the
// device gone; both fail with -ENODEV at the unbind, and nothing of the
// removed device is touched afterwards (a freed record or an unmapped
// window would be an oops).
TEST_F(IrTest, UnbindEndsTheRunningCallAndTheOneWaitingForItsTurn) {
  load();
  auto* pdev = kernel::find_platform_device("FPGA_Tavrel_irDA.11");
  const auto code = stream(std::vector<std::uint32_t>(10, 0x100000));  // 10 x 31.8 ms
  struct Case {
    const char* what;
    bool first_reads, second_reads;
  };
  const Case cases[] = {
      {"write, then write", false, false}, {"read, then write", true, false}, {"write, then read", false, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    twin::Process& a = spawn("first" + std::to_string(n));
    twin::Process& b = spawn("second" + std::to_string(n++));
    const int fa = open_ir(&a), fb = open_ir(&b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    auto start = [&](twin::Process& p, int fd, bool reads) {
      return reads ? p.read_async(fd, p.alloc(3000), 3000)
                   : p.write_async(fd, p.put(code.data(), code.size()), code.size());
    };
    auto first = start(a, fa, c.first_reads);
    run_for(twin::ms(1));
    auto second = start(b, fb, c.second_reads);
    run_for(twin::ms(100));
    ASSERT_FALSE(first.done());
    ASSERT_FALSE(second.done()) << "waits for its turn";
    const std::size_t mark = log_mark();
    const twin::ns_t t0 = now();
    EXPECT_EQ(console().call([&] { return long(kernel::device_unbind(pdev)); }), 0);
    ASSERT_TRUE(first.wait(twin::sec(20)));
    ASSERT_TRUE(second.wait(twin::sec(20)));
    EXPECT_EQ(now() - t0, 0) << "both end with the unbind";
    EXPECT_EQ(first.result(), -ENODEV);
    EXPECT_EQ(second.result(), -ENODEV);
    const auto got = log_since(mark);
    EXPECT_NE(std::find(got.begin(), got.end(), "FPGA_Tavrel_irDA11 removed!"), got.end());
    EXPECT_FALSE(has_node());
    EXPECT_FALSE(board().gpio().pad_level(Port::L, 8));
    EXPECT_EQ(tcon() & (TCON_T0_START | TCON_T1_START), 0u);
    run_for(twin::sec(10));
    EXPECT_EQ(a.ioctl(fa, 2, 0), -ENODEV);
    EXPECT_EQ(close(fa, &a), 0);
    EXPECT_EQ(close(fb, &b), 0);
    ASSERT_EQ(console().call([&] { return long(kernel::device_bind(pdev)); }), 0);
  }
}

// Reads and writes take turns: a second call waits while the first runs
// (its code is not cut into), starts when the first ends, and a signal ends
// the wait alone, leaving the running call as it was.
TEST_F(IrTest, ReadsAndWritesTakeTurns) {
  load();
  const auto code = stream(std::vector<std::uint32_t>(10, 0x100000));  // 10 x 31.8 ms
  twin::Process& a = spawn("first");
  twin::Process& b = spawn("second");
  const int fa = open_ir(&a), fb = open_ir(&b);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  auto write = [&](twin::Process& p, int fd) {
    return p.write_async(fd, p.put(code.data(), code.size()), code.size());
  };

  // Write, then write: the second send starts where the first ended.
  const twin::ns_t t0 = now();
  auto first = write(a, fa);
  run_for(twin::ms(1));
  auto second = write(b, fb);
  ASSERT_TRUE(first.wait(twin::sec(2)));
  const twin::ns_t first_end = now();
  EXPECT_EQ(first.result(), long(code.size()));
  EXPECT_FALSE(second.done()) << "its code is still to be sent";
  EXPECT_GE(first_end - t0, twin::ms(300));
  ASSERT_TRUE(second.wait(twin::sec(2)));
  EXPECT_EQ(second.result(), long(code.size()));
  EXPECT_GE(now() - first_end, twin::ms(300)) << "a whole send of its own after the first";

  // Read (nothing comes), then write: SIGINT ends the waiting write only;
  // the read goes on until its own signal.
  auto reading = a.read_async(fa, a.alloc(3000), 3000);
  run_for(twin::ms(1));
  auto waiting = write(b, fb);
  run_for(twin::ms(50));
  ASSERT_FALSE(reading.done());
  ASSERT_FALSE(waiting.done());
  b.kill(SIGINT);
  ASSERT_TRUE(waiting.wait(twin::ms(1)));
  EXPECT_EQ(waiting.result(), -ERESTARTSYS);
  EXPECT_FALSE(reading.done()) << "the running read is not touched";
  // Once the read has ended, the next write runs at once.
  a.kill(SIGINT);
  ASSERT_TRUE(reading.wait(twin::ms(1)));
  auto after = write(b, fb);
  ASSERT_TRUE(after.wait(twin::sec(2)));
  EXPECT_EQ(after.result(), long(code.size()));
  EXPECT_EQ(close(fa, &a), 0);
  EXPECT_EQ(close(fb, &b), 0);
}

// A send cut short by an unbind fails at once, and the interrupt lines it
// disabled are balanced across the unbind, a bind and a new open: the
// rebound device sends and learns, the serial ports receive, and no
// enable is unbalanced.
TEST_F(IrTest, SendCutByUnbindFailsAndLeavesTheLinesBalanced) {
  ASSERT_EQ(insmod("FPGA_Tavrel_uart"), 0);
  load();
  auto* pdev = kernel::find_platform_device("FPGA_Tavrel_irDA.11");
  twin::Process& p = spawn("sender");
  const int pfd = open_ir(&p);
  const auto code = stream(std::vector<std::uint32_t>(10, 0x100000));
  auto send = p.write_async(pfd, p.put(code.data(), code.size()), code.size());
  run_for(twin::ms(100));
  ASSERT_FALSE(send.done());
  const twin::ns_t t0 = now();
  EXPECT_EQ(console().call([&] { return long(kernel::device_unbind(pdev)); }), 0);
  ASSERT_EQ(console().call([&] { return long(kernel::device_bind(pdev)); }), 0);
  const int fd = open_ir();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send.wait(twin::sec(10)));
  EXPECT_EQ(now() - t0, 0) << "the cut-off send returns with the unbind";
  EXPECT_EQ(send.result(), -ENODEV);
  EXPECT_EQ(close(pfd, &p), 0);
  expect_no_log_line("WARNING: Unbalanced enable for IRQ 126");
  expect_no_log_line("WARNING: Unbalanced enable for IRQ 119");

  EXPECT_EQ(write(fd, stream({297'000, 148'500, 20'000})), 9);
  play(now() + twin::ms(1), {twin::ms(2), twin::ms(1), twin::ms(2)});
  EXPECT_EQ(read(fd, 30).result, 9) << "the receiver's line is on";
  const int sfd = open("/dev/FPGA_Tavrel00", O_RDWR);
  ASSERT_GE(sfd, 0);
  fpga_uart::FPGA_uart line{115200, 8, 0, 1, 0};
  ASSERT_EQ(console().ioctl(sfd, fpga_uart::FPGA_IOCTL_SET_LINE, console().put(&line, sizeof line)), 0);
  board().serial().peer(0).send(std::vector<std::uint8_t>{'h', 'i'});
  run_for(twin::ms(2));
  const ReadResult r = read(sfd, 16);
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "hi") << "the serial ports' line is on";
  EXPECT_EQ(close(sfd), 0);
  EXPECT_EQ(close(fd), 0);
  expect_no_log_line("WARNING: Unbalanced enable");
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
  twin::Process& other = spawn("other");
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
    if (!first) {
      EXPECT_EQ(ioctl(fd, c.cmd, 0), 0);
    }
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

// ---- learning ----

// The durations a read learns from edges at the given intervals: the whole
// counts of each interval (timer 1 reloaded at every edge), 24 bits kept.
std::vector<std::uint32_t> learnt(const std::vector<twin::ns_t>& intervals) {
  std::vector<std::uint32_t> d;
  for (twin::ns_t i : intervals) d.push_back(counts(i) & 0xFFFFFF);
  return d;
}

TEST_F(IrTest, ReadLearnsTheIntervalsBetweenEdgesToTheCount) {
  load();
  const int fd = open_ir();
  // An NEC frame's start and first bits, as a receiver gives them.
  const std::vector<twin::ns_t> code = {9'000'000, 4'500'000, 562'500, 562'500, 562'500, 1'687'500, 562'500};
  const twin::ns_t t0 = now() + twin::ms(20);
  play(t0, code);
  trace_on();
  const ReadResult r = read(fd, 3000);
  ASSERT_EQ(r.result, long(3 * code.size()));
  EXPECT_EQ(durations_of(r.data), learnt(code));
  // 9 ms is 297,000 counts: the bytes 4, 136, 40.
  EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin(), r.data.begin() + 3), (std::vector<std::uint8_t>{4, 136, 40}));
  // The read ends one timer-1 period (33,000,001 counts) after the last
  // edge, plus the interrupt entry.
  twin::ns_t last = t0;
  for (twin::ns_t d : code) last += d;
  EXPECT_GE(now(), last + twin::sec(1));
  EXPECT_LT(now(), last + twin::sec(1) + twin::us(10));
  EXPECT_EQ(tcon() & TCON_T1_START, 0u) << "timer 1 stopped at the end of the read";
  // Timer 1 was set up once (one second, auto-reload) and restarted from its
  // buffer at every edge: a stop with the manual-update bit, then a start.
  EXPECT_EQ(kernel().trace().writes("TCNTB1"), (std::vector<u32>{33'000'000, 33'000'000}));
  int restarts = 0;
  for (const auto& e : kernel().trace().entries()) {
    if (e.context != "irq" || e.reg != "TCON" || !e.write) continue;
    if ((e.value & (TCON_T1_START | TCON_T1_UPDATE)) == TCON_T1_UPDATE) ++restarts;
  }
  EXPECT_EQ(restarts, int(code.size() + 1));
  EXPECT_EQ(close(fd), 0);
}

TEST_F(IrTest, SetUpAndStartWriteTheTimerRegistersInOrder) {
  load();
  const int fd = open_ir();
  ASSERT_TRUE(
      board().reg_write("TCON", TCON_T0_RELOAD | soc::pwm::tcon_start(4)));  // timer 0 and timer 4 bits must stay
  ASSERT_TRUE(board().reg_write("TCFG1", 0x00000F03));
  ASSERT_TRUE(board().reg_write("TCFG0", 0x00002207));
  trace_on();
  play(now() + twin::ms(1), {twin::ms(1)});
  ASSERT_EQ(read(fd, 30).result, 3);
  std::vector<std::string> seq;
  for (const auto& e : kernel().trace().entries()) {
    if (e.context == "irq") break;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %s %08x", e.write ? "w" : "r", e.reg.c_str(), e.value);
    seq.push_back(buf);
  }
  const std::vector<std::string> expect = {
      "r TCON 00100008",
      "r TCFG1 00000f03",
      "r TCFG0 00002207",
      "r GPFCON 00000000",
      "w GPFCON 80000000",
      "r GPFPUD 55555555",
      "w GPFPUD 15555555",
      "w TCFG1 00000f03",
      "w TCFG0 00002201",
      "w TCON 00100808",
      "w TCNTB1 01f78a40",
      "w TCON 00100a08",
      "w TCNTB1 01f78a40",
      // start: start bit set, manual update cleared in one write
      "r TCON 00100a08",
      "w TCON 00100908",
  };
  ASSERT_GE(seq.size(), expect.size());
  EXPECT_EQ(std::vector<std::string>(seq.begin(), seq.begin() + long(expect.size())), expect);
  EXPECT_EQ(close(fd), 0);
}

TEST_F(IrTest, ReadEdgeCases) {
  load();
  const int fd = open_ir();
  struct Case {
    const char* what;
    std::vector<twin::ns_t> code;  // intervals; empty: no edge at all
    bool one_edge;
    std::size_t count;
    long result;
    std::vector<std::string> log;
    twin::ns_t duration;  // of the read
  };
  const std::vector<twin::ns_t> three = {twin::ms(2), twin::ms(1), twin::ms(3)};
  const Case cases[] = {
      {"no edge", {}, false, 300, 0, {"no data be studied"}, twin::sec(9)},
      {"one edge", {}, true, 300, 0, {}, twin::sec(1)},
      {"count exactly 3N", three, false, 9, 9, {}, twin::sec(1)},
      {"count 3N - 1", three, false, 8, -EFAULT, {"user buffer too small"}, twin::sec(1)},
      {"count 0", three, false, 0, -EFAULT, {"user buffer too small"}, twin::sec(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const twin::ns_t start = now();
    if (c.one_edge) kernel().events().at(start + twin::ms(5), [this] { board().gpio().drive(Port::M, 2, false); });
    else if (!c.code.empty()) play(start + twin::ms(5), c.code);
    const std::size_t mark = log_mark();
    const ReadResult r = read(fd, c.count);
    EXPECT_EQ(r.result, c.result);
    expect_log_since(mark, c.log);
    if (c.result > 0) {
      EXPECT_EQ(durations_of(r.data), learnt(c.code));
    }
    const twin::ns_t took = now() - start;
    if (c.duration == twin::sec(9)) {
      EXPECT_EQ(took, twin::ms(9000)) << "1800 ticks";
    } else {
      EXPECT_GT(took, c.duration);
      EXPECT_LT(took, c.duration + twin::ms(20));
    }
    board().gpio().drive(Port::M, 2, true);
  }
  EXPECT_EQ(close(fd), 0);
}

// 1000 edges fill the buffer exactly; the 1001st is counted as too many.
TEST_F(IrTest, LongCodesKeepTheFirst999Durations) {
  load();
  const int fd = open_ir();
  for (int edges : {1000, 1001}) {
    SCOPED_TRACE(edges);
    std::vector<twin::ns_t> code;
    for (int i = 0; i < 1001; ++i) code.push_back(twin::us(500 + 7 * (i % 50)));
    code.resize(std::size_t(edges == 1000 ? 999 : 1001));
    play(now() + twin::ms(1), code, edges == 1000);  // 1001 edges: the line stays low
    const std::size_t mark = log_mark();
    const ReadResult r = read(fd, 4000);
    ASSERT_EQ(r.result, 2997);
    code.resize(999);
    EXPECT_EQ(durations_of(r.data), learnt(code));
    if (edges == 1000) expect_log_since(mark, {});
    else expect_log_since(mark, {"irDA code too long,please unpress the remote-control unit."});
  }
  EXPECT_EQ(close(fd), 0);
}

TEST_F(IrTest, IntervalsOf16777216CountsOrMoreLoseTheirTopBits) {
  load();
  const int fd = open_ir();
  const std::vector<twin::ns_t> code = {twin::ms(600), twin::ms(1), twin::ms(1)};  // 19,800,000 counts, then 33,000
  play(now() + twin::ms(1), code);
  const ReadResult r = read(fd, 30);
  ASSERT_EQ(r.result, 9);
  EXPECT_EQ(durations_of(r.data), (std::vector<std::uint32_t>{19'800'000 - 16'777'216, 33'000, 33'000}));
  EXPECT_EQ(close(fd), 0);
}

TEST_F(IrTest, UnwritableBufferIsEfault) {
  load();
  const int fd = open_ir();
  play(now() + twin::ms(1), {twin::ms(1), twin::ms(1)});
  const std::size_t mark = log_mark();
  EXPECT_EQ(console().read(fd, BAD_USER_ADDR, 100), -EFAULT);
  expect_log_since(mark, {"copy_to_user error"});
  EXPECT_EQ(tcon() & TCON_T1_START, 0u);
  EXPECT_EQ(close(fd), 0);
}

// A signal ends the wait at once; a code that never pauses for a second
// ends at 9 s. Either way the edges so far are returned and the serial
// ports' line is enabled again.
TEST_F(IrTest, ReadEndsAtASignalOrAfterNineSeconds) {
  load();
  const int fd = open_ir();
  std::vector<twin::ns_t> busy(200, twin::ms(100));  // 20 s without a quiet second
  play(now() + twin::ms(10), busy);
  const twin::ns_t start = now();
  const ReadResult r = read(fd, 3000);
  EXPECT_EQ(now() - start, twin::sec(9));
  // Edges at 10 ms, 110 ms, ..., 8910 ms: 90 edges, 89 intervals.
  EXPECT_EQ(r.result, 3 * 89);
  EXPECT_EQ(durations_of(r.data), learnt(std::vector<twin::ns_t>(89, twin::ms(100))));

  twin::Process& p = spawn("learner");
  const int pfd = open_ir(&p);
  const std::uint64_t buf = p.alloc(300);
  auto call = p.read_async(pfd, buf, 300);
  run_for(twin::ms(350));  // edges at 9.01, 9.11, 9.21 and 9.31 s
  p.kill(SIGINT);
  ASSERT_TRUE(call.wait(twin::ms(1)));
  EXPECT_EQ(call.result(), 3 * 3) << "the four edges seen so far";
  EXPECT_EQ(tcon() & TCON_T1_START, 0u);
  EXPECT_EQ(close(pfd, &p), 0);
  EXPECT_EQ(close(fd), 0);
}

// Edges while no read waits change nothing: neither timer 1 nor the code
// of the next read; edges after the code has ended are not in it.
TEST_F(IrTest, EdgesOutsideAReadAreIgnored) {
  load();
  const int fd = open_ir();
  // A send, then edges while nobody reads: timer 1 must stay stopped.
  ASSERT_EQ(write(fd, stream({33000, 33000, 33000})), 9);
  trace_on();
  play(now() + twin::ms(1), {twin::ms(1), twin::ms(2), twin::ms(3)});
  run_for(twin::ms(20));
  for (const auto& e : kernel().trace().entries())
    EXPECT_FALSE(e.reg == "TCON" && e.write) << "TCON written at " << e.t << " in " << e.context;
  EXPECT_EQ(tcon() & (TCON_T0_START | TCON_T1_START), 0u);
  EXPECT_FALSE(board().gpio().pad_level(Port::L, 8));
  // A code, a quiet second, then more edges before the reader has copied:
  // the copy is the code that ended.
  const std::vector<twin::ns_t> code = {twin::ms(4), twin::ms(2), twin::ms(1)};
  const twin::ns_t t0 = now() + twin::ms(5);
  play(t0, code);
  play(t0 + twin::ms(7) + twin::sec(1) + twin::us(3), {twin::ms(1)});
  const ReadResult r = read(fd, 300);
  ASSERT_EQ(r.result, 9);
  EXPECT_EQ(durations_of(r.data), learnt(code));
  run_for(twin::ms(10));
  EXPECT_EQ(close(fd), 0);
}

// ---- sending ----

// Bursts on GPL8 as the emitter draws them: from the first rising edge of a
// run of carrier steps to its last falling edge; steps closer than 20 us
// belong to one burst.
struct Burst {
  twin::ns_t start, end;
  int cycles;         // rising edges
  twin::ns_t period;  // from the first to the last rising edge, per cycle
};

class IrSendTest : public IrTest {
 protected:
  std::vector<Burst> bursts() {
    std::vector<Burst> out;
    twin::ns_t last_rise = -1;
    for (const Edge& e : gpl8) {
      if (e.level) {
        if (out.empty() || e.t - out.back().end > twin::us(20)) out.push_back({e.t, e.t, 0, 0});
        Burst& b = out.back();
        ++b.cycles;
        if (b.cycles > 1) b.period = (e.t - b.start) / (b.cycles - 1);
        last_rise = e.t;
      } else if (!out.empty()) {
        out.back().end = e.t;
      }
    }
    (void)last_rise;
    return out;
  }
};

TEST_F(IrSendTest, OneBurstOf297000CountsAt38kHz) {
  load();
  const int fd = open_ir();
  gpl8.clear();
  trace_on();
  tout0_pulses = 0;
  const twin::ns_t t0 = now();
  ASSERT_EQ(write(fd, std::vector<std::uint8_t>{4, 136, 40}), 3);
  const auto b = bursts();
  ASSERT_EQ(b.size(), 1u);
  // Timer 0 interrupts every 434 counts; the first step is low (flag starts
  // at 1), so the light comes at the second.
  const twin::ns_t step = 13'152;  // 434 counts, rounded
  EXPECT_NEAR(double(b[0].start - t0), double(2 * step + 2000), 2.0);
  // 38,018 Hz: two steps a cycle.
  EXPECT_NEAR(double(b[0].period), 2 * 13'151.5, 1.0);
  EXPECT_NEAR(1e9 / double(b[0].period), 38'018.4, 2.0);
  // The burst ends when timer 1 runs out, 297,001 counts after the start,
  // and its handler has run: after the interrupt entry (2 us), and after a
  // timer-0 handler that came first.
  const twin::ns_t t1_end = t0 + (297'001 * COUNT_NS_X1000 + 999) / 1000;
  EXPECT_GE(b[0].end, t1_end + 2000);
  EXPECT_LE(b[0].end, t1_end + 4200);
  // 50 % duty: every high step lasts one timer-0 period.
  for (std::size_t i = 1; i + 1 < gpl8.size(); ++i)
    if (gpl8[i].level && gpl8[i].t < b[0].end - step) {
      EXPECT_NEAR(double(gpl8[i + 1].t - gpl8[i].t), 13'151.5, 1.0);
    }
  EXPECT_FALSE(board().gpio().pad_level(Port::L, 8));
  EXPECT_EQ(tcon() & (TCON_T0_START | TCON_T1_START), 0u);
  EXPECT_EQ(kernel().trace().writes("TCNTB0"), (std::vector<u32>{433, 433}));
  // The port window got 255 before the timers started.
  std::size_t port_at = 0, start_at = 0;
  const auto& tr = kernel().trace().entries();
  for (std::size_t i = 0; i < tr.size(); ++i) {
    if (tr[i].reg == "IR_PORT1" && !port_at) port_at = i;
    if (tr[i].reg == "TCON" && tr[i].write && (tr[i].value & TCON_T1_START) && !start_at) start_at = i;
  }
  EXPECT_LT(port_at, start_at);
  // TOUT0 on GPF14 pulses once a timer-0 period (TCMPB0 is 0: high during
  // the count's last clock): once per carrier step.
  EXPECT_EQ(board().gpio().pin_function(Port::F, 14), 2u);
  int steps = 0;
  for (const auto& e : kernel().trace().entries())
    if (e.context == "irq" && e.reg == "GPLDAT" && e.write) ++steps;
  EXPECT_NEAR(tout0_pulses, steps, 2);
  EXPECT_NEAR(tout0_pulses, 297'001 / 434, 2);
  EXPECT_EQ(close(fd), 0);
}

// Each duration runs from the timer-1 start that begins it for its count + 1
// (the timer's period), and the next begins when the timer-1 handler has
// run: the interrupt entry, maybe after a timer-0 handler, is added to
// every duration. Carrier edges come only in even-numbered durations.
TEST_F(IrSendTest, BurstsAndPausesFollowTheDurations) {
  load();
  const int fd = open_ir();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> durations;  // what goes out
  };
  const Case cases[] = {
      {"count 6", stream({66'000, 33'000}), {66'000, 33'000}},
      {"count 7: the seventh byte is ignored",
       [] {
         auto b = stream({66'000, 33'000});
         b.push_back(9);
         return b;
       }(),
       {66'000, 33'000}},
      {"five durations", stream({33'000, 16'500, 49'500, 33'000, 66'000}), {33'000, 16'500, 49'500, 33'000, 66'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gpl8.clear();
    trace_on();
    ASSERT_EQ(write(fd, c.bytes), long(c.bytes.size()));
    // The starts of timer 1, and the stop that ends the code.
    std::vector<twin::ns_t> starts;
    twin::ns_t stop = -1;
    bool counting = false;
    for (const auto& e : kernel().trace().entries()) {
      if (e.reg != "TCON" || !e.write) continue;
      const bool now_counting = (e.value & (TCON_T1_START | TCON_T1_UPDATE)) == TCON_T1_START;
      if (now_counting && !counting) starts.push_back(e.t);
      if (!now_counting && counting) stop = e.t;
      counting = now_counting;
    }
    ASSERT_EQ(starts.size(), c.durations.size());
    ASSERT_GE(stop, 0);
    starts.push_back(stop);
    for (std::size_t k = 0; k < c.durations.size(); ++k) {
      const twin::ns_t end = starts[k] + (twin::ns_t(c.durations[k] + 1) * COUNT_NS_X1000 + 999) / 1000;
      EXPECT_GE(starts[k + 1], end + 2000) << "duration " << k;
      EXPECT_LE(starts[k + 1], end + 4200) << "duration " << k;
    }
    // Carrier only in the bursts; the emitter low in every pause and after.
    for (const Edge& e : gpl8) {
      std::size_t k = 0;
      while (k + 1 < starts.size() && e.t >= starts[k + 1]) ++k;
      if (e.level) {
        EXPECT_EQ(k % 2, 0u) << "a rising edge at " << e.t << " in duration " << k;
      }
    }
    EXPECT_EQ(bursts().size(), (c.durations.size() + 1) / 2);
    EXPECT_FALSE(board().gpio().pad_level(Port::L, 8));
    // The write returns when the last duration has ended.
    EXPECT_EQ(now(), stop);
  }
  EXPECT_EQ(close(fd), 0);
}

TEST_F(IrSendTest, ShortLongAndUnreadableWritesSendNothing) {
  load();
  const int fd = open_ir();
  struct Case {
    const char* what;
    std::size_t count;
    bool bad_buffer;
    long result;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"no bytes", 0, false, 0, {}},
      {"one byte", 1, false, -EINVAL, {}},
      {"two bytes", 2, false, -EINVAL, {}},
      {"3001 bytes", 3001, false, -EINVAL, {}},
      {"unreadable", 6, true, -EFAULT, {"cfu_ret = -14"}},
      {"partly unreadable", 3000, true, -EFAULT, {"cfu_ret = -14"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gpl8.clear();
    trace_on();
    std::uint64_t buf = 0;
    if (c.bad_buffer && c.count == 6) buf = BAD_USER_ADDR;
    else if (c.bad_buffer) buf = console().alloc(4096) + 4096 - 1000;  // runs off the end of the mapping
    else buf = console().put(std::vector<std::uint8_t>(c.count + 1, 0x10).data(), c.count + 1);
    if (c.bad_buffer && c.count != 6) {
      // A buffer whose last 2000 bytes lie on an unmapped page.
      buf = BAD_USER_ADDR - 1000;
    }
    const std::size_t mark = log_mark();
    const twin::ns_t t0 = now();
    EXPECT_EQ(console().write(fd, buf, c.count), c.result);
    expect_log_since(mark, c.log);
    EXPECT_EQ(now(), t0) << "returns at once";
    EXPECT_TRUE(gpl8.empty());
    EXPECT_TRUE(kernel().trace().writes("TCON").empty()) << "the timers are untouched";
    EXPECT_EQ(board().ir_ports().selections(), 0u);
  }
  EXPECT_EQ(close(fd), 0);
}

TEST_F(IrSendTest, ThreeThousandBytesSendAThousandDurations) {
  load();
  const int fd = open_ir();
  std::vector<std::uint32_t> d(1000, 3300);  // 100 us each
  gpl8.clear();
  const twin::ns_t t0 = now();
  ASSERT_EQ(write(fd, stream(d)), 3000);
  EXPECT_EQ(bursts().size(), 500u);
  EXPECT_GE(now() - t0, twin::ns_t(1000 * (3301 * 30.303 + 2000)));
  EXPECT_LE(now() - t0, twin::ns_t(1000 * (3301 * 30.303 + 4200)));
  EXPECT_EQ(close(fd), 0);
}

// A code longer than 9 s is cut at 1800 ticks; a signal cuts it at once.
// Both return the count, with the timers stopped, the emitter low and the
// receiver and serial lines enabled again.
TEST_F(IrSendTest, LongCodesAreCutAtNineSecondsOrBySignal) {
  load();
  const int fd = open_ir();
  std::vector<std::uint32_t> d(24, 16'000'000);  // 24 x 0.485 s = 11.6 s
  const std::size_t mark = log_mark();
  const twin::ns_t t0 = now();
  ASSERT_EQ(write(fd, stream(d)), 72);
  EXPECT_EQ(now() - t0, twin::sec(9));
  expect_log_since(mark, {"send wait done"});
  EXPECT_FALSE(board().gpio().pad_level(Port::L, 8));
  EXPECT_EQ(tcon() & (TCON_T0_START | TCON_T1_START), 0u);
  run_for(twin::sec(3));
  EXPECT_EQ(tcon() & (TCON_T0_START | TCON_T1_START), 0u) << "nothing goes on after the cut";

  twin::Process& p = spawn("sender");
  const int pfd = open_ir(&p);
  const auto bytes = stream(d);
  const std::uint64_t buf = p.put(bytes.data(), bytes.size());
  auto call = p.write_async(pfd, buf, bytes.size());
  run_for(twin::ms(700));
  p.kill(SIGINT);
  ASSERT_TRUE(call.wait(twin::ms(1)));
  EXPECT_EQ(call.result(), 72);
  EXPECT_FALSE(board().gpio().pad_level(Port::L, 8));
  // After a send cut short, receiver edges do not step through the rest
  // of the code.
  gpl8.clear();
  play(now() + twin::ms(1), {twin::ms(1), twin::ms(1), twin::ms(1)});
  run_for(twin::sec(2));
  EXPECT_TRUE(gpl8.empty());
  EXPECT_EQ(close(pfd, &p), 0);
  // The receiver works again: a read learns.
  play(now() + twin::ms(1), {twin::ms(2), twin::ms(1), twin::ms(2)});
  EXPECT_EQ(read(fd, 30).result, 9);
  EXPECT_EQ(close(fd), 0);
}

// The carrier's toggle state carries over from one send to the next: the
// first step after load is low, and a send whose last step was low makes
// the next send start with a high step. Each write sets timer 0 up anew, so
// its first step comes one period (434 counts) plus the interrupt entry
// after the start.
TEST_F(IrSendTest, CarrierStepsContinueFromTheLastSend) {
  struct Case {
    std::uint32_t first;      // duration of the first send, in counts
    int steps;                // carrier steps it takes
    twin::ns_t second_light;  // when the second send's light comes on
  };
  const twin::ns_t step = 13'152, entry = 2000;
  const Case cases[] = {
      {434 * 41 - 200, 40, 2 * step + entry},  // even: ends high, the next starts low
      {434 * 40 - 200, 39, step + entry},      // odd: ends low, the next starts high
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    load();
    const int fd = open_ir();
    gpl8.clear();
    const twin::ns_t t0 = now();
    ASSERT_EQ(write(fd, stream({c.first})), 3);
    ASSERT_FALSE(gpl8.empty());
    EXPECT_EQ(gpl8.front().level, true);
    EXPECT_NEAR(double(gpl8.front().t - t0), double(2 * step + entry), 2.0) << "the first step after load is low";
    int rises = 0;
    for (const Edge& e : gpl8) rises += e.level;
    EXPECT_EQ(rises, c.steps / 2);
    gpl8.clear();
    const twin::ns_t t1 = now();
    ASSERT_EQ(write(fd, stream({434 * 10})), 3);
    ASSERT_FALSE(gpl8.empty());
    EXPECT_NEAR(double(gpl8.front().t - t1), double(c.second_light), 2.0);
    EXPECT_EQ(close(fd), 0);
    ASSERT_EQ(rmmod(MOD), 0);
  }
}

// ---- with the world: the remote on the receiver, observers on the ports ----

// An NEC frame (address 0x04, command 0x08) as mark/space microseconds.
std::vector<std::uint32_t> nec_frame_us() {
  std::vector<std::uint32_t> us = {9000, 4500};
  const std::uint32_t bytes[4] = {0x04, 0xFB, 0x08, 0xF7};
  for (std::uint32_t b : bytes)
    for (int i = 0; i < 8; ++i) {
      us.push_back(563);
      us.push_back((b >> i) & 1 ? 1688 : 563);
    }
  us.push_back(563);
  return us;
}

// The learnt durations are the remote's pin edges (its light edges plus the
// receiver's delays) to within one count.
TEST_F(IrTest, CodeFromTheRemoteIsLearntToTheCountOfItsPinEdges) {
  load();
  const int fd = open_ir();
  world::IrRemote& remote = board().ir_remote();
  remote.clear_history();
  const auto code = nec_frame_us();
  ASSERT_TRUE(remote.play(code));
  const ReadResult r = read(fd, 3000);
  ASSERT_EQ(r.result, long(3 * code.size()));
  const auto& pin = remote.history();
  ASSERT_EQ(pin.size(), code.size() + 1);
  const auto learnt = durations_of(r.data);
  for (std::size_t k = 0; k < code.size(); ++k) {
    const std::int64_t expect = (pin[k + 1].t - pin[k].t) * 33 / 1000;
    EXPECT_LE(std::abs(std::int64_t(learnt[k]) - expect), 1) << "duration " << k;
    // The receiver lengthens marks by one carrier period and shortens spaces.
    const std::int64_t light = std::int64_t(code[k]) * 33 + (k % 2 == 0 ? 26'000 * 33 / 1000 : -26'000 * 33 / 1000);
    EXPECT_LE(std::abs(std::int64_t(learnt[k]) - light), 1) << "duration " << k;
  }
  EXPECT_EQ(close(fd), 0);
}

// A code played by the remote, learnt by a read, written back on port 3:
// port 3's instrument sees its bursts and pauses and decodes the same
// protocol, address and command; nothing reaches the other ports.
TEST_F(IrTest, LearnAndReplayOnPort3) {
  namespace ir = world::ir;
  load();
  const int fd = open_ir();
  ASSERT_EQ(ioctl(fd, 3, 0), 0);
  const ir::Message cases[] = {
      {ir::Protocol::NEC, 0x04, 0x08, false, 2},
      {ir::Protocol::NECext, 0x1234, 0xA25D},
      {ir::Protocol::RC5, 5, 12, true},
      {ir::Protocol::RC6, 0x10, 0x20},
      {ir::Protocol::SIRC, 1, 21, false, 2},
      {ir::Protocol::SIRC15, 0x4A, 0x31, false, 2},
      {ir::Protocol::SIRC20, 0x1A5A, 0x11, false, 2},
      {ir::Protocol::Samsung32, 0x07, 0x02},
  };
  for (const ir::Message& m : cases) {
    SCOPED_TRACE(ir::to_string(m));
    const auto code = ir::encode(m);
    ASSERT_TRUE(code.ok()) << code.error().text();
    ASSERT_TRUE(board().ir_remote().play(*code));
    const ReadResult r = read(fd, 3000);
    ASSERT_EQ(r.result, long(3 * code->us.size()));
    for (unsigned p = 1; p <= 8; ++p) board().ir_observers().port(p).take();
    ASSERT_EQ(write(fd, r.data), r.result);
    run_for(twin::ms(200));  // the code's silence ends it
    const auto seen = board().ir_observers().port(3).take();
    ASSERT_EQ(seen.segments.size(), code->us.size());
    const auto learnt = durations_of(r.data);
    for (std::size_t k = 0; k < code->us.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(seen.segments[k].burst, k % 2 == 0);
      const double sent_ns = double(learnt[k] + 1) * 30.303;
      // The light comes up to two carrier steps after a burst's duration
      // begins (timer 0 goes on from its held count, and every other step is
      // dark) and may go out one step before it ends (a dark last step); the
      // pause after it is as much longer. Every duration also carries the
      // timer-1 handler's latency (2 to 4 us).
      const double steps = 3 * 13'152, latency = 4'200;
      if (seen.segments[k].burst) {
        EXPECT_GE(double(seen.segments[k].length), sent_ns - steps - 100);
        EXPECT_LE(double(seen.segments[k].length), sent_ns + latency);
        EXPECT_NEAR(seen.segments[k].carrier_hz, 38'018.4, 2.0);
        EXPECT_NEAR(seen.segments[k].duty, 0.5, 0.001);
      } else {
        EXPECT_GE(double(seen.segments[k].length), sent_ns - 100);
        EXPECT_LE(double(seen.segments[k].length), sent_ns + steps + latency);
      }
    }
    ASSERT_EQ(seen.codes.size(), 1u);
    ASSERT_TRUE(seen.codes[0].message.has_value()) << seen.codes[0].why;
    EXPECT_EQ(*seen.codes[0].message, m);
    for (unsigned p = 1; p <= 8; ++p)
      if (p != 3) {
        EXPECT_TRUE(board().ir_observers().port(p).take().segments.empty()) << p;
      }
  }
  EXPECT_EQ(close(fd), 0);
}

// ---- what the serial ports lose while the IR port holds EINT18 off ----

// A 9-second learn keeps the serial ports' shared line disabled: a port
// whose far end sends without a pause keeps what its FPGA FIFO holds (4096
// bytes) and loses the rest. At 115200 8N1 (11,520 characters a second)
// 103,680 characters arrive in the 9 s and 99,584 are lost; at 460800
// (46,080 a second) 414,720 arrive and 410,624 are lost. After the learn the
// reader gets the FIFO's bytes and the line goes on.
TEST_F(IrTest, SerialPortsLoseAllButTheFifoDuringANineSecondLearn) {
  ASSERT_EQ(insmod("FPGA_Tavrel_uart"), 0);
  load();
  struct Case {
    std::uint32_t baud;
    std::uint64_t arrived, lost;
  };
  const Case cases[] = {{115200, 103'680, 99'584}, {460800, 414'720, 410'624}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    sim_serial_case(c.baud, c.arrived, c.lost);
  }
}

// ---- chaos mode ----

// With the remote's seeded jitter (up to 2 carrier periods an edge) and the
// bus accesses' jitter, a code learnt and sent again still decodes to the
// same message, seed after seed.
class IrChaosTest : public IrTest, public ::testing::WithParamInterface<std::uint64_t> {
 protected:
  board::BoardOptions board_options() override {
    board::BoardOptions o = IrTest::board_options();
    o.sim.chaos = true;
    o.sim.seed = GetParam();
    return o;
  }
};

TEST_P(IrChaosTest, LearnAndReplayDecodesUnderJitter) {
  namespace ir = world::ir;
  load();
  const int fd = open_ir();
  ASSERT_EQ(ioctl(fd, 6, 0), 0);
  for (const ir::Message& m : {ir::Message{ir::Protocol::NEC, 0x21, 0x43}, ir::Message{ir::Protocol::RC6, 0x05, 0x0C},
                               ir::Message{ir::Protocol::SIRC, 0x01, 0x15}}) {
    SCOPED_TRACE(ir::to_string(m));
    const auto code = ir::encode(m);
    ASSERT_TRUE(code.ok());
    ASSERT_TRUE(board().ir_remote().play(*code));
    const ReadResult r = read(fd, 3000);
    ASSERT_EQ(r.result, long(3 * code->us.size()));
    board().ir_observers().port(6).take();
    ASSERT_EQ(write(fd, r.data), r.result);
    run_for(twin::ms(200));
    const auto seen = board().ir_observers().port(6).take();
    ASSERT_EQ(seen.codes.size(), 1u);
    ASSERT_TRUE(seen.codes[0].message.has_value()) << seen.codes[0].why << " (seed " << GetParam() << ")";
    EXPECT_EQ(*seen.codes[0].message, m);
  }
  EXPECT_EQ(close(fd), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, IrChaosTest, ::testing::Range<std::uint64_t>(1, 9));

}  // namespace
