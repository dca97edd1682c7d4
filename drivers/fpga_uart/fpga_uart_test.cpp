// FPGA_Tavrel_uart on a whole board: registration and numbering, every probe
// failure path, line settings and paced transmit against the register trace
// and the virtual clock, and the receive path from a peer's bytes on the
// wire through FIFO, EINT18, handler and ring to read.
#include "fpga_uart.h"

#include "board/board.h"
#include "board/devices.h"
#include "tests/support/testing.h"
#include "world/serial.h"

#include <hw/fpga/uart.h>
#include <kernel/core.h>
#include <linux/fs.h>
#include <hw/s3c6410/gpio.h>
#include <twin/trace.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <signal.h>
#include <string>
#include <vector>

namespace {

using board::testing::BoardTest;
using fpga_uart::FPGA_uart;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

constexpr const char* MOD = "FPGA_Tavrel_uart";
constexpr twin::ns_t MS = twin::NS_PER_MS;
constexpr u32 EINT18 = 1u << 18;

std::string node(unsigned idx) {
  char b[32];
  std::snprintf(b, sizeof b, "/dev/FPGA_Tavrel%02u", idx);
  return b;
}

std::string uart_reg(unsigned port) { return "UART" + std::to_string(port); }

// Pauses of a write: the gaps between consecutive port writes (and after the
// last one, up to the return at t_end) longer than a burst of bus accesses.
// Position p means "after the p-th byte" (0: before the first, for a write
// with no bytes). Lengths in the same order.
struct Pauses {
  std::vector<std::size_t> after;
  std::vector<twin::ns_t> lengths;
};
Pauses find_pauses(const std::vector<twin::TraceEntry>& w, twin::ns_t t0, twin::ns_t t_end) {
  constexpr twin::ns_t burst_max = 100 * twin::NS_PER_US;
  Pauses out;
  twin::ns_t prev = t0;
  for (std::size_t p = 0; p <= w.size(); ++p) {
    const twin::ns_t t = p < w.size() ? w[p].t : t_end;
    if (t - prev > burst_max) {
      out.after.push_back(p);
      out.lengths.push_back(t - prev);
    }
    prev = t;
  }
  return out;
}

class FpgaUartTest : public BoardTest {
 protected:
  void load() { ASSERT_EQ(insmod(MOD), 0); }

  bool has_node(const std::string& path) {
    kernel::NodeInfo ni;
    return kernel::vfs_stat(path.c_str(), &ni);
  }

  // ioctl 1 with a settings record in the console's user memory.
  long set_line(int fd, u32 baud, u8 bits = 8, u8 parity = 0, u8 stop = 1) {
    FPGA_uart rec{baud, bits, parity, stop, 0};
    const u8* p = reinterpret_cast<const u8*>(&rec);
    std::vector<u8> buf(p, p + sizeof rec);
    return ioctl_buf(fd, fpga_uart::FPGA_IOCTL_SET_LINE, &buf);
  }

  long fionread(int fd) {
    std::vector<u8> buf(4, 0xEE);
    const long r = ioctl_buf(fd, FIONREAD, &buf);
    if (r) return r;
    int n;
    std::memcpy(&n, buf.data(), sizeof n);
    return n;
  }

  // Writes to one port register recorded in the trace since `from`.
  std::vector<twin::TraceEntry> port_writes(unsigned port, std::size_t from = 0) {
    std::vector<twin::TraceEntry> out;
    const auto& all = kernel().trace().entries();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].write && all[i].reg == uart_reg(port)) out.push_back(all[i]);
    return out;
  }
  std::size_t trace_mark() { return kernel().trace().entries().size(); }
  void trace_on() {
    kernel().trace().clear();
    kernel().trace().set_enabled(true);
  }

  // Bytes sent by port n's peer at the peer's settings (it follows the port).
  void peer_send(unsigned n, const std::vector<u8>& bytes) {
    ASSERT_EQ(board().serial().peer(n).send(std::span<const u8>(bytes)), bytes.size());
  }
  void peer_send(unsigned n, const std::string& text) { peer_send(n, std::vector<u8>(text.begin(), text.end())); }
  // Runs until the peer's queue is empty and the last character is in.
  void run_until_sent(unsigned n) {
    ASSERT_TRUE(run_until([&] { return board().serial().peer(n).send_pending() == 0; }, 60 * twin::NS_PER_S));
    run_for(MS);
  }

  unsigned module_refs_irq(const std::string& name) {
    unsigned n = 0;
    for (const auto& e : kernel::ledger_of(kernel::find_loaded(MOD)))
      if (e.kind == kernel::Res::Irq && e.what.find("\"" + name + "\"") != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> module_irq_names() {
    std::vector<std::string> out;
    for (const auto& e : kernel::ledger_of(kernel::find_loaded(MOD)))
      if (e.kind == kernel::Res::Irq) out.push_back(e.what);
    return out;
  }

  // A serial-port device declared at run time (probed at once when the
  // driver is loaded); returns the device.
  platform_device* add_port(int id, std::vector<std::pair<u32, u32>> mems, std::vector<int> irqs) {
    platform_device* pdev = nullptr;
    console().call([&] {
      pdev = kernel::platform_device_create(MOD, id, mems, irqs);
      return 0L;
    });
    return pdev;
  }
  // Spare port windows in the FPGA bank for devices beyond the board's eight.
  static u32 spare(unsigned n) { return board::pa::FPGA + 0x400 + 0x20 * n; }
  platform_device* add_full_port(int id, unsigned n) {
    return add_port(id, {{spare(n), 0x10}, {spare(n) + 0x10, 0x10}}, {board::irq::UART});
  }
};

// ---- registration and numbering ----

TEST_F(FpgaUartTest, LoadProbesEightPortsInOrderOnOneSharedLine) {
  trace_on();
  const std::size_t mark = log_mark();
  load();

  kernel::NodeInfo ni;
  ASSERT_TRUE(kernel::vfs_stat("/dev/FPGA_Tavrel00", &ni));
  const unsigned major = MAJOR(ni.devt);
  std::vector<std::string> expected;
  for (unsigned i = 0; i < 8; ++i) {
    expected.push_back("Fdev->io_res->start=" + [&] {
      char b[16];
      std::snprintf(b, sizeof b, "%08x", board::pa::uart_second(i));
      return std::string(b);
    }());
    expected.push_back("interrupt no 119");
    expected.push_back("driver for FPGA_Tavrel." + std::to_string(i) + " (" + std::to_string(major) + "," +
                       std::to_string(i) + ") registered");
    ASSERT_TRUE(kernel::vfs_stat(node(i).c_str(), &ni)) << node(i);
    EXPECT_EQ(ni.devt, MKDEV(major, i));
  }
  expected.push_back("FPGA uart" + std::to_string(int(MKDEV(major, 0))) + " init done.");
  expect_log_since(mark, expected);
  EXPECT_FALSE(has_node(node(8)));

  std::vector<std::string> names;
  for (unsigned i = 0; i < 8; ++i) names.push_back("irq 119 \"FPGA_UART" + std::to_string(i) + "\"");
  EXPECT_THAT(module_irq_names(), UnorderedElementsAreArray(names));

  // Every probe rewrote bank 4 and the EINT18 set-up, and masked EINT18.
  EXPECT_EQ(kernel().trace().writes("SROM_BC4"), std::vector<u32>(8, 0x02080200));
  EXPECT_EQ(kernel().trace().writes("EINT0PEND"), std::vector<u32>(8, EINT18));
  EXPECT_EQ(kernel().trace().writes("GPLCON1").size(), 8u);
  EXPECT_EQ(kernel().trace().writes("EINT0CON1").size(), 8u);
  EXPECT_TRUE(reg("EINT0MASK") & EINT18);
}

TEST_F(FpgaUartTest, ProbeSetUpKeepsOtherFields) {
  // Other banks' widths, other pins' functions and pulls, the EINT16/17
  // trigger field and other lines' masks belong to other drivers.
  ASSERT_TRUE(board().reg_write("SROM_BW", 0x00F0000F));
  ASSERT_TRUE(board().reg_write("GPLCON1", 0x0FFFF0FF));  // GPL8..14: 28 bits
  ASSERT_TRUE(board().reg_write("GPLPUD", 0x3FFFFFFF));   // GPL0..14: 30 bits
  ASSERT_TRUE(board().reg_write("EINT0CON1", 0x00000067));
  ASSERT_TRUE(board().reg_write("EINT0MASK", 0x00000004));
  load();
  expect_reg("SROM_BW", 0x00F1000F);
  expect_reg("SROM_BC4", 0x02080200);
  expect_reg("GPLCON1", 0x0FFFF3FF);
  expect_reg("GPLPUD", 0x3FCFFFFF);
  expect_reg("EINT0CON1", 0x00000017);
  expect_reg("EINT0MASK", 0x00040004);
}

TEST_F(FpgaUartTest, NinthPortGetsNodeButNoInterrupt) {
  load();
  const std::size_t mark = log_mark();
  ASSERT_NE(add_full_port(8, 0), nullptr);
  EXPECT_TRUE(has_node(node(8)));
  EXPECT_EQ(module_irq_names().size(), 8u);
  EXPECT_EQ(module_refs_irq("FPGA_UART8"), 0u);
  const auto lines = log_since(mark);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::MatchesRegex("driver for FPGA_Tavrel\\.8 \\([0-9]+,8\\) registered"));
  // The ninth port opens and closes like the others.
  const int fd = open(node(8), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read(fd, 4).result, -EAGAIN);
  EXPECT_EQ(close(fd), 0);
  expect_log_line("bye 8");
}

struct MissingCase {
  const char* what;
  int id;
  bool mem0, mem1, irq;
  std::vector<std::string> lines;
};

TEST_F(FpgaUartTest, DeviceMissingAResourceGetsNoNodeAndTheNextTakesItsIndex) {
  const MissingCase cases[] = {
      {"no irq",
       20,
       true,
       true,
       false,
       // -ENXIO: the bus does not report it, as Linux's really_probe does not
       {"FPGA_Tavrel_uart FPGA_Tavrel_uart.20: failed to get irq resource"}},
      {"no mem 0",
       21,
       false,
       true,
       true,
       {"FPGA_Tavrel_uart FPGA_Tavrel_uart.21: failed to get IO resource",
        "FPGA_Tavrel_uart: probe of FPGA_Tavrel_uart.21 failed with error -2"}},
      {"no mem 1",
       22,
       true,
       false,
       true,
       {"FPGA_Tavrel_uart FPGA_Tavrel_uart.22: failed to get IO resource",
        "FPGA_Tavrel_uart: probe of FPGA_Tavrel_uart.22 failed with error -2"}},
  };
  load();
  unsigned spare_n = 0;
  unsigned next_idx = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<u32, u32>> mems;
    // Memory resources are numbered by position: a missing resource 0 with
    // resource 1 present cannot be declared, so "no mem 0" has none at all.
    if (c.mem0) mems.push_back({spare(spare_n), 0x10});
    if (c.mem1 && c.mem0) mems.push_back({spare(spare_n) + 0x10, 0x10});
    std::vector<int> irqs;
    if (c.irq) irqs.push_back(board::irq::UART);
    const std::size_t mark = log_mark();
    ASSERT_NE(add_port(c.id, mems, irqs), nullptr);
    expect_log_since(mark, c.lines);
    EXPECT_FALSE(has_node(node(next_idx)));
    // The next device probed takes the index the failed one did not use.
    const std::size_t mark2 = log_mark();
    ASSERT_NE(add_full_port(30 + int(spare_n), spare_n + 10), nullptr);
    EXPECT_TRUE(has_node(node(next_idx)));
    const auto lines = log_since(mark2);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("driver for FPGA_Tavrel." + std::to_string(next_idx) + " (", 0), 0u);
    ++next_idx;
    ++spare_n;
  }
}

TEST_F(FpgaUartTest, ReloadRestartsNumbering) {
  load();
  ASSERT_NE(add_full_port(8, 0), nullptr);
  ASSERT_TRUE(has_node(node(8)));
  const std::size_t mark = log_mark();
  ASSERT_EQ(rmmod(MOD), 0);
  expect_log_since(mark, {"unregister driver FPGA_Tavrel_uart"});
  for (unsigned i = 0; i <= 8; ++i) EXPECT_FALSE(has_node(node(i)));
  load();
  // The board's eight ports and the run-time one, numbered from 0 again.
  for (unsigned i = 0; i <= 8; ++i) EXPECT_TRUE(has_node(node(i))) << i;
  expect_log_line("driver for FPGA_Tavrel.0 (" + [&] {
    kernel::NodeInfo ni;
    kernel::vfs_stat("/dev/FPGA_Tavrel00", &ni);
    return std::to_string(MAJOR(ni.devt));
  }() + ",0) registered");
}

TEST_F(FpgaUartTest, UnbindOfTheLastPortGivesItsIndexBack) {
  load();
  auto* pdev = kernel::find_platform_device("FPGA_Tavrel_uart.7");
  ASSERT_NE(pdev, nullptr);
  console().call([&] { return long(kernel::device_unbind(pdev)); });
  EXPECT_FALSE(has_node(node(7)));
  EXPECT_EQ(pdev->dev.devt, 0u);
  const std::size_t mark = log_mark();
  console().call([&] { return long(kernel::device_bind(pdev)); });
  EXPECT_TRUE(has_node(node(7)));
  const auto lines = log_since(mark);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::MatchesRegex("driver for FPGA_Tavrel\\.7 \\([0-9]+,7\\) registered"));
  const int fd = open(node(7), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(close(fd), 0);
}

TEST_F(FpgaUartTest, RmmodRefusedWhileANodeIsOpen) {
  load();
  const int fd = open(node(3), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rmmod(MOD), -EBUSY);
  EXPECT_TRUE(has_node(node(3)));
  EXPECT_EQ(close(fd), 0);
  expect_log_line("bye 3");
  EXPECT_EQ(rmmod(MOD), 0);
}

TEST_F(FpgaUartTest, LoadFailuresGiveEverythingBack) {
  for (const char* service : {"alloc_chrdev_region", "class_create", "platform_driver_register"}) {
    SCOPED_TRACE(service);
    kernel().faults().arm(service, 1);
    EXPECT_NE(insmod(MOD), 0);
    EXPECT_FALSE(has_node(node(0)));
    kernel().faults().clear();
  }
  // And the module loads cleanly afterwards.
  load();
  EXPECT_TRUE(has_node(node(7)));
}

struct ProbeFault {
  const char* service;
  unsigned nth;
  const char* message;  // the probe's own message ("" when it has none)
  int error;
  bool index_used;  // from the numbering on, the index stays used
};

// A board whose serial ports are not declared: the devices of a test are
// the only ones the driver sees.
class FpgaUartBareTest : public FpgaUartTest {
 protected:
  board::BoardOptions board_options() override {
    board::BoardOptions o = FpgaUartTest::board_options();
    o.register_devices = false;
    return o;
  }
};

TEST_F(FpgaUartBareTest, EveryProbeFailurePathGivesBackWhatItTook) {
  const ProbeFault cases[] = {
      {"kmalloc", 1, "FPGA_Tavrel_uart FPGA_Tavrel_uart.40: no memory for device data", -ENOMEM, false},
      {"request_mem_region", 1, "FPGA_Tavrel_uart FPGA_Tavrel_uart.40: cannot claim registers 1", -EBUSY, false},
      {"ioremap", 1, "FPGA_Tavrel_uart FPGA_Tavrel_uart.40: cannot remap registers", -EIO, false},
      {"ioremap", 2, "FPGA_Tavrel_uart FPGA_Tavrel_uart.40: cannot remap registers", -EIO, false},
      {"cdev_add", 1, "fail to register driver for FPGA_Tavrel40!", -ENOMEM, true},
      {"device_create", 1, "", -ENOMEM, true},
      {"request_irq", 1, "FPGA_Tavrel: could not register interrupt", -ENOMEM, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " #" + std::to_string(c.nth));
    load();
    trace_on();
    kernel().faults().arm(c.service, c.nth);
    const std::size_t mark = log_mark();
    platform_device* pdev = add_port(40, {{spare(0), 0x10}, {spare(0) + 0x10, 0x10}}, {board::irq::UART});
    kernel().faults().clear();
    ASSERT_NE(pdev, nullptr);
    std::vector<std::string> expected;
    if (*c.message) expected.push_back(c.message);
    expected.push_back("FPGA_Tavrel_uart: probe of FPGA_Tavrel_uart.40 failed with error " + std::to_string(c.error));
    // Before the numbering there is no other line; after it the debug line
    // of the mapping comes first.
    auto lines = log_since(mark);
    if (!lines.empty() && lines.front().rfind("Fdev->io_res->start=", 0) == 0) lines.erase(lines.begin());
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(has_node(node(0)));
    EXPECT_EQ(pdev->dev.driver_data, nullptr);
    EXPECT_EQ(pdev->dev.devt, 0u);
    // Bank 4 is set up before anything can fail.
    EXPECT_EQ(kernel().trace().writes("SROM_BC4"), std::vector<u32>{0x02080200});
    // Nothing of the failed probe is still held by the module: only the
    // region and the class of the load, and the driver.
    for (const auto& e : kernel::ledger_of(kernel::find_loaded(MOD)))
      EXPECT_TRUE(e.kind == kernel::Res::ChrdevRegion || e.kind == kernel::Res::Class || e.kind == kernel::Res::Driver)
          << e.what;
    // The next device takes index 0 again, or 1 after a numbered failure.
    ASSERT_NE(add_full_port(41, 1), nullptr);
    EXPECT_TRUE(has_node(node(c.index_used ? 1 : 0)));
    EXPECT_FALSE(has_node(node(c.index_used ? 0 : 1)));
    // Unload: any leftover would be a BUG report, which fails the test. The
    // two devices stay declared; the next load probes them again, so
    // unregister them first.
    ASSERT_EQ(rmmod(MOD), 0);
    console().call([&] {
      platform_device_unregister(pdev);
      platform_device_unregister(kernel::find_platform_device("FPGA_Tavrel_uart.41"));
      return 0L;
    });
  }
}

TEST_F(FpgaUartTest, ProbeBeyondTheTableIsRefused) {
  load();
  for (unsigned n = 0; n < 19; ++n)
    ASSERT_NE(add_full_port(50 + int(n), n), nullptr) << n << "\n" << ::testing::PrintToString(log_lines());
  ASSERT_TRUE(has_node("/dev/FPGA_Tavrel26"));
  const std::size_t mark = log_mark();
  add_port(90, {{spare(40), 0x10}, {spare(40) + 0x10, 0x10}}, {board::irq::UART});
  expect_log_since(mark, {"FPGA_Tavrel_uart FPGA_Tavrel_uart.90: no free device slot",
                          "FPGA_Tavrel_uart: probe of FPGA_Tavrel_uart.90 failed with error -28"});
  EXPECT_FALSE(has_node("/dev/FPGA_Tavrel27"));
  ASSERT_EQ(rmmod(MOD), 0);
}

// ---- line settings ----

struct LineCase {
  u32 baud;
  u8 bits, parity, stop;
  std::vector<u32> words;
};

TEST_F(FpgaUartTest, LineSettingsWriteTheSevenCommandWordsWithPauses) {
  const LineCase cases[] = {
      {9600, 5, 0, 32, {0x0383, 0x0030, 0x0100, 0x0304, 0x0207, 0x0101, 0x0401}},
      {115200, 7, 2, 1, {0x0383, 0x0004, 0x0100, 0x031A, 0x0207, 0x0101, 0x0401}},
      {1200, 8, 1, 2, {0x0383, 0x0080, 0x0101, 0x030F, 0x0207, 0x0101, 0x0401}},
      {300, 6, 0, 2, {0x0383, 0x0000, 0x0106, 0x0305, 0x0207, 0x0101, 0x0401}},
      {460800, 8, 0, 1, {0x0383, 0x0001, 0x0100, 0x0303, 0x0207, 0x0101, 0x0401}},
      {14400, 8, 0, 1, {0x0383, 0x0020, 0x0100, 0x0303, 0x0207, 0x0101, 0x0401}},
  };
  load();
  const int fd = open(node(2), O_RDWR);
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.baud) + " baud, " + std::to_string(c.bits) + " bits");
    trace_on();
    const std::size_t mark = log_mark();
    ASSERT_EQ(set_line(fd, c.baud, c.bits, c.parity, c.stop), 0);
    const auto w = port_writes(2);
    std::vector<u32> words;
    for (const auto& e : w) words.push_back(e.value);
    EXPECT_EQ(words, c.words);
    ASSERT_EQ(w.size(), 7u);
    // msleep(100): more than 100 ms, at most 105 ms (plus one bus access).
    for (std::size_t i = 1; i < w.size(); ++i) {
      EXPECT_GT(w[i].t - w[i - 1].t, 100 * MS) << i;
      EXPECT_LE(w[i].t - w[i - 1].t, 105 * MS + twin::NS_PER_US) << i;
    }
    expect_log_since(mark, {"FPGA_init_uart done."});
    // The model took the line: divisor, frame and the receive interrupt.
    EXPECT_EQ(board().uart(2).divisor(), 460800 / c.baud);
    EXPECT_EQ(board().uart(2).regs().lcr, c.words[3] & 0xFF);
    EXPECT_EQ(board().uart(2).regs().ier, 0x01);
  }
  EXPECT_EQ(close(fd), 0);
}

struct RefusedCase {
  const char* what;
  u32 baud;
  u8 bits, parity, stop;
  bool message;
  std::vector<std::size_t> pauses_after;  // of a later 3-byte write
  int pause_ms_above, pause_ms_at_most;   // length of each of those pauses (D)
};

TEST_F(FpgaUartTest, RefusedLineSettingsLeaveThePortAlone) {
  // The port runs at 2400 (N 2, D 2) before each refused record. A refused
  // rate keeps that pacing; a refused frame already has the new rate's.
  const RefusedCase cases[] = {
      // 2400 keeps N 2, D 2 (2 ticks); 9600 stores N 11, D 8 (3 ticks); 1200 N 2, D 14 (4 ticks).
      {"56000", 56000, 8, 0, 1, true, {1, 3}, 5, 10},
      {"baud 0", 0, 8, 0, 1, true, {1, 3}, 5, 10},
      {"divisor above 16 bits", 3, 8, 0, 1, true, {1, 3}, 5, 10},
      {"5 bits, 2 stop", 9600, 5, 0, 2, false, {3}, 10, 15},
      {"9 bits", 9600, 9, 0, 1, false, {3}, 10, 15},
      {"4 bits", 9600, 4, 0, 1, false, {3}, 10, 15},
      {"8 bits, 1.5 stop", 9600, 8, 0, 32, false, {3}, 10, 15},
      {"stop code 3", 9600, 8, 0, 3, false, {3}, 10, 15},
      {"parity 3", 9600, 8, 3, 1, false, {3}, 10, 15},
      {"1200 with parity 5", 1200, 8, 5, 1, false, {1, 3}, 15, 20},
  };
  load();
  const int fd = open(node(0), O_RDWR);
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(set_line(fd, 2400), 0);
    const auto before = board().uart(0).regs();
    const u16 div_before = board().uart(0).divisor();
    trace_on();
    EXPECT_EQ(set_line(fd, c.baud, c.bits, c.parity, c.stop), -EINVAL);
    EXPECT_TRUE(port_writes(0).empty());
    EXPECT_EQ(board().uart(0).divisor(), div_before);
    EXPECT_EQ(board().uart(0).regs().lcr, before.lcr);
    // The message has no newline: it stays the log's open line.
    EXPECT_EQ(kernel().log().partial(), c.message ? "invalid baud rate." : "");
    if (c.message) printk("\n");

    trace_on();
    const twin::ns_t t0 = now();
    ASSERT_EQ(write(fd, std::string("abc")), 3);
    const twin::ns_t t_end = now();
    const auto w = port_writes(0);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_GE(w[0].t, t0);
    const Pauses pauses = find_pauses(w, t0, t_end);
    EXPECT_EQ(pauses.after, c.pauses_after);
    for (const twin::ns_t len : pauses.lengths) {
      EXPECT_GT(len, twin::ms(c.pause_ms_above));
      EXPECT_LE(len, twin::ms(c.pause_ms_at_most));
    }
  }
  EXPECT_EQ(close(fd), 0);
}

// ---- paced transmit ----

struct WriteCase {
  const char* what;
  u32 baud;     // 0: never configured
  bool reopen;  // closed and opened again after the configuration
  std::size_t count;
  std::vector<std::size_t> pauses_after;  // byte positions (1-based over the whole write)
  twin::ns_t pause_min, pause_max;        // each pause: > min, <= max
};

std::vector<std::size_t> positions_every_chunk(std::size_t count, std::size_t n, bool final_pause) {
  std::vector<std::size_t> out;
  for (std::size_t base = 0; base < count; base += 1024) {
    const std::size_t chunk = std::min<std::size_t>(1024, count - base);
    for (std::size_t p = 1; p <= chunk; ++p)
      if (p % n == n - 1) out.push_back(base + p);
  }
  if (final_pause && (out.empty() || out.back() != count)) out.push_back(count);
  return out;
}

TEST_F(FpgaUartTest, WritePacesBytesAsTheLineSettingsSay) {
  const WriteCase cases[] = {
      {"\"123\" at 115200", 115200, false, 3, {3}, 10 * MS, 15 * MS},
      {"3 bytes at 2400", 2400, false, 3, {1, 3}, 5 * MS, 10 * MS},
      {"4 bytes at 1200", 1200, false, 4, {1, 3}, 15 * MS, 20 * MS},
      {"12 bytes at 9600", 9600, false, 12, {10, 12}, 10 * MS, 15 * MS},
      {"5 bytes at 4800", 4800, false, 5, {1, 3, 5}, 5 * MS, 10 * MS},
      {"0 bytes at 115200", 115200, false, 0, {0}, 10 * MS, 15 * MS},
      {"0 bytes at 2400", 2400, false, 0, {}, 0, 0},
      {"unconfigured", 0, false, 40, {}, 0, 0},
      {"reopened after 115200: msleep(0)", 115200, true, 12, {10, 12}, 100 * twin::NS_PER_US, 5 * MS},
      {"2500 bytes at 115200", 115200, false, 2500, positions_every_chunk(2500, 11, true), 10 * MS, 15 * MS},
      // Rates outside the table: 11 bytes a pause, the pause as long as
      // 12 frames of 12 bits take (7 ms from 14400 up).
      {"12 bytes at 14400", 14400, false, 12, {10, 12}, 10 * MS, 15 * MS},
      {"12 bytes at 7200", 7200, false, 12, {10, 12}, 20 * MS, 25 * MS},
      {"12 bytes at 300", 300, false, 12, {10, 12}, 480 * MS, 485 * MS},
      {"12 bytes at 50", 50, false, 12, {10, 12}, 2880 * MS, 2885 * MS},
  };
  load();
  unsigned next_port = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Port 7 is never configured (N stays 0 from probe on); the others are
    // configured by their case.
    const unsigned port = c.baud ? next_port++ % 7 : 7;
    int fd = open(node(port), O_RDWR);
    ASSERT_GE(fd, 0);
    if (c.baud) {
      ASSERT_EQ(set_line(fd, c.baud), 0);
    }
    if (c.reopen) {
      ASSERT_EQ(close(fd), 0);
      fd = open(node(port), O_RDWR);
      ASSERT_GE(fd, 0);
    }
    std::vector<u8> data(c.count);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = u8('0' + i % 43);
    if (c.count == 3) data = {'1', '2', '3'};
    trace_on();
    const twin::ns_t t0 = now();
    EXPECT_EQ(write(fd, data), long(c.count));
    const twin::ns_t t_end = now();

    const auto w = port_writes(port);
    std::vector<u32> words;
    for (const auto& e : w) words.push_back(e.value);
    EXPECT_EQ(words, std::vector<u32>(data.begin(), data.end()));
    const Pauses pauses = find_pauses(w, t0, t_end);
    EXPECT_EQ(pauses.after, c.pauses_after);
    // The msleep rounding, measured between bus accesses (plus their cost).
    for (twin::ns_t len : pauses.lengths) {
      EXPECT_GT(len, c.pause_min);
      EXPECT_LE(len, c.pause_max + twin::NS_PER_US);
    }
    // What the port put on the wire reaches the peer.
    if (c.baud && c.count) {
      ASSERT_TRUE(
          run_until([&] { return board().serial().peer(port).received().size() >= c.count; }, 20 * twin::NS_PER_S));
      std::string got = board().serial().peer(port).received_text();
      EXPECT_EQ(got.substr(got.size() - c.count), std::string(data.begin(), data.end()));
    }
    EXPECT_EQ(close(fd), 0);
  }
}

// The pauses are the only flow control: at every rate the port accepts, a
// long write at the longest frame (8 data bits, parity, 2 stop bits) and at
// 8N1 must never find the 16-byte transmit FIFO full. 2100 bytes cross two
// chunk boundaries, where 12 bytes go between two pauses.
TEST_F(FpgaUartTest, PacedWriteNeverOverrunsTheTransmitFifo) {
  const u32 rates[] = {460800, 230400, 115200, 57600, 38400, 19200, 14400, 9600, 7200, 4800,
                       3600,   2400,   1800,   1200,  900,   600,   300,   150,  75,   50};
  struct Frame {
    const char* name;
    u8 bits, parity, stop;
  };
  const Frame frames[] = {{"8N1", 8, 0, 1}, {"8E2", 8, 2, 2}};
  constexpr std::size_t count = 2100;
  load();
  std::vector<u8> data(count);
  for (std::size_t i = 0; i < count; ++i) data[i] = u8(i * 31 + (i >> 7));
  unsigned next_port = 0;
  for (const u32 baud : rates) {
    for (const Frame& f : frames) {
      SCOPED_TRACE(std::to_string(baud) + " " + f.name);
      const unsigned port = next_port++ % 8;
      const int fd = open(node(port), O_RDWR);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(set_line(fd, baud, f.bits, f.parity, f.stop), 0);
      board().uart(port).clear_stats();
      world::SerialPeer& peer = board().serial().peer(port);
      peer.clear_received();
      auto wr = console().write_async(fd, console().put(data.data(), data.size()), data.size());
      // 2100 frames of 12 bits at 50 baud: 504 s on the line.
      ASSERT_TRUE(wr.wait(700 * twin::NS_PER_S));
      EXPECT_EQ(wr.result(), long(count));
      const bool all = run_until([&] { return peer.received().size() >= count; }, 10 * twin::NS_PER_S);
      EXPECT_EQ(board().uart(port).stats().tx_fifo_overruns, 0u);
      ASSERT_TRUE(all) << peer.received().size() << " of " << count << " bytes on the line";
      std::vector<u8> got;
      for (const auto& rb : peer.received()) {
        EXPECT_FALSE(rb.framing_error || rb.parity_error);
        got.push_back(rb.byte);
      }
      EXPECT_EQ(got, data);
      EXPECT_EQ(close(fd), 0);
    }
  }
}

TEST_F(FpgaUartTest, BadUserAddressesGiveEfault) {
  load();
  const int fd = open(node(0), O_RDWR);
  ASSERT_GE(fd, 0);
  trace_on();
  EXPECT_EQ(ioctl(fd, fpga_uart::FPGA_IOCTL_SET_LINE, BAD_USER_ADDR), -EFAULT);
  EXPECT_EQ(ioctl(fd, FIONREAD, BAD_USER_ADDR), -EFAULT);
  EXPECT_TRUE(port_writes(0).empty());
  {
    const std::size_t mark = log_mark();
    EXPECT_EQ(console().write(fd, BAD_USER_ADDR, 10), -EFAULT);
    expect_log_since(mark, {"Copy data to kernel error!"});
    EXPECT_TRUE(port_writes(0).empty());
  }
  // A record that runs into an unmapped page: the copy falls short.
  {
    twin::PagedUserMemory& mem = console().paged();
    const std::uint64_t page = 0x50000000;
    mem.map_at(page, twin::PagedUserMemory::PAGE);
    FPGA_uart rec{9600, 8, 0, 1, 0};
    mem.poke(page + twin::PagedUserMemory::PAGE - 4, &rec, 4);
    EXPECT_EQ(ioctl(fd, fpga_uart::FPGA_IOCTL_SET_LINE, page + twin::PagedUserMemory::PAGE - 4), -EFAULT);
    EXPECT_TRUE(port_writes(0).empty());
    // 2000 bytes whose second chunk crosses into the unmapped page: the
    // first chunk is sent, then the copy fails.
    const std::uint64_t start = page + twin::PagedUserMemory::PAGE - 1024 - 10;
    std::vector<u8> bytes(1034, 'x');
    mem.poke(start, bytes.data(), bytes.size());
    const std::size_t mark = log_mark();
    EXPECT_EQ(console().write(fd, start, 2000), -EFAULT);
    expect_log_since(mark, {"Copy data to kernel error!"});
    EXPECT_EQ(port_writes(0).size(), 1024u);
  }
  EXPECT_EQ(ioctl(fd, 2, 0), -EINVAL);
  EXPECT_EQ(close(fd), 0);
}

TEST_F(FpgaUartTest, ConfigurationWaitsForAWriteInProgress) {
  load();
  const int fd = open(node(1), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(set_line(fd, 2400), 0);

  // A second process shares the open file (as after fork).
  twin::Process& other = spawn("configurer");
  file* f = console().fget(fd);
  ASSERT_NE(f, nullptr);
  int other_fd = -1;
  other.call([&] {
    kernel::fget(f);
    other_fd = other.install(f);
    return 0L;
  });
  ASSERT_GE(other_fd, 0);
  FPGA_uart rec{115200, 8, 0, 1, 0};
  const std::uint64_t rec_addr = other.put(&rec, sizeof rec);

  trace_on();
  const std::uint64_t buf = console().put(std::string(20, 'z'));
  auto wr = console().write_async(fd, buf, 20);
  run_for(30 * MS);  // a few bytes and pauses in
  ASSERT_FALSE(wr.done());
  auto io = other.ioctl_async(other_fd, fpga_uart::FPGA_IOCTL_SET_LINE, rec_addr);
  ASSERT_TRUE(wr.wait(5 * twin::NS_PER_S));
  EXPECT_EQ(wr.result(), 20);
  ASSERT_TRUE(io.wait(5 * twin::NS_PER_S));
  EXPECT_EQ(io.result(), 0);
  // All twenty data words first, then the seven command words.
  std::vector<u32> words;
  for (const auto& e : port_writes(1)) words.push_back(e.value);
  std::vector<u32> expected(20, 'z');
  for (u32 w : {0x0383u, 0x0004u, 0x0100u, 0x0303u, 0x0207u, 0x0101u, 0x0401u}) expected.push_back(w);
  EXPECT_EQ(words, expected);
  other.exit();
  EXPECT_EQ(close(fd), 0);
}

// ---- receive path ----

class FpgaUartRxTest : public FpgaUartTest {
 protected:
  // Port `port` open (flags) and its line at 460800 8N1; the peer follows.
  int open_rx(unsigned port, int flags = O_RDWR) {
    const int fd = open(node(port), flags);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(set_line(fd, 460800), 0);
    return fd;
  }
  static std::vector<u8> pattern(std::size_t n, unsigned seed = 0) {
    std::vector<u8> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = u8((i * 7 + seed) & 0xFF);
    return v;
  }
  // Handler runs that found bytes (each ends with its EINT0PEND write).
  std::size_t handler_clears(std::size_t from = 0) {
    std::size_t n = 0;
    const auto& all = kernel().trace().entries();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].write && all[i].reg == "EINT0PEND" && all[i].context == "irq") ++n;
    return n;
  }
  std::size_t port_reads(unsigned port) {
    std::size_t n = 0;
    for (const auto& e : kernel().trace().entries())
      if (!e.write && e.reg == uart_reg(port)) ++n;
    return n;
  }
};

TEST_F(FpgaUartRxTest, ByteFromThePeerArrivesThroughTheWholeChain) {
  load();
  const int fd = open_rx(4);
  EXPECT_FALSE(reg("EINT0MASK") & EINT18);  // open unmasked EINT18
  trace_on();
  peer_send(4, "hello");
  run_until_sent(4);
  EXPECT_EQ(fionread(fd), 5);
  const auto r = read(fd, 100);
  EXPECT_EQ(r.result, 5);
  EXPECT_EQ(r.text(), "hello");
  // Each byte's interrupt ran the handler, which read the port register and
  // cleared EINT18's pending flag.
  EXPECT_GE(handler_clears(), 1u);
  EXPECT_GE(port_reads(4), 6u);
  EXPECT_EQ(reg("EINT0PEND") & EINT18, 0u);
  EXPECT_EQ(close(fd), 0);
}

TEST_F(FpgaUartRxTest, EveryOpenPortGetsItsOwnBytesOnTheSharedLine) {
  load();
  int fds[8];
  for (unsigned p = 0; p < 8; ++p) fds[p] = open_rx(p);
  for (unsigned p = 0; p < 8; ++p) peer_send(p, "port" + std::to_string(p));
  for (unsigned p = 0; p < 8; ++p) run_until_sent(p);
  for (unsigned p = 0; p < 8; ++p) {
    EXPECT_EQ(read(fds[p], 64).text(), "port" + std::to_string(p));
    EXPECT_EQ(close(fds[p]), 0);
  }
}

TEST_F(FpgaUartRxTest, HundredBytesTakeTwoHandlerRuns) {
  load();
  const int fd = open_rx(0);
  // EINT18 held off while the bytes pile up in the FIFO (as while another
  // driver holds the line off); the FPGA's request stays up for the rest
  // after each handler run.
  ASSERT_TRUE(board().reg_write("EINT0MASK", reg("EINT0MASK") | EINT18));
  const auto bytes = pattern(100);
  peer_send(0, bytes);
  run_until_sent(0);
  ASSERT_EQ(board().uart(0).rx_fifo_level(), 100u);
  trace_on();
  ASSERT_TRUE(board().reg_write("EINT0MASK", reg("EINT0MASK") & ~EINT18));
  run_for(MS);
  // 64 reads in the first run (no read after the 64th byte), 36 bytes and
  // the empty word in the second.
  EXPECT_EQ(handler_clears(), 2u);
  std::vector<std::size_t> reads_per_run{0};
  for (const auto& e : kernel().trace().entries()) {
    if (!e.write && e.reg == uart_reg(0)) ++reads_per_run.back();
    if (e.write && e.reg == "EINT0PEND" && e.context == "irq") reads_per_run.push_back(0);
  }
  EXPECT_EQ(reads_per_run, (std::vector<std::size_t>{64, 37, 0}));
  EXPECT_EQ(fionread(fd), 100);
  const auto r = read(fd, 1000);
  EXPECT_EQ(r.result, 100);
  EXPECT_EQ(r.data, bytes);
  EXPECT_EQ(close(fd), 0);
}

TEST_F(FpgaUartRxTest, FullRingKeepsTheOldestBytes) {
  load();
  const int fd = open_rx(1);
  const auto bytes = pattern(4096 + 300, 3);
  peer_send(1, bytes);
  run_until_sent(1);
  EXPECT_EQ(fionread(fd), 4096);
  std::vector<twin::PollFd> fds{{fd, POLLIN | POLLRDNORM | POLLOUT, 0}};
  EXPECT_EQ(console().poll(fds, 0), 1);
  EXPECT_EQ(fds[0].revents, POLLIN | POLLRDNORM);
  // The handler still drained the port: nothing waits in the FPGA.
  EXPECT_EQ(board().uart(1).rx_fifo_level(), 0u);
  const auto r = read(fd, 5000);
  ASSERT_EQ(r.result, 4096);
  EXPECT_EQ(r.data, std::vector<u8>(bytes.begin(), bytes.begin() + 4096));
  // The dropped bytes are gone; the next one is read.
  peer_send(1, "!");
  run_until_sent(1);
  EXPECT_EQ(read(fd, 10).text(), "!");
  EXPECT_EQ(close(fd), 0);
}

TEST_F(FpgaUartRxTest, ReadAcrossTheRingWrap) {
  load();
  const int fd = open_rx(2);
  peer_send(2, pattern(4090, 1));
  run_until_sent(2);
  ASSERT_EQ(read(fd, 4096).result, 4090);
  // read_head and read_tail are at 4090. Ten bytes pile up in the FIFO
  // while EINT18 is held off and come in one handler run: 6 go to the end
  // of the ring, 4 to its start; read takes them back in the same two pieces.
  ASSERT_TRUE(board().reg_write("EINT0MASK", reg("EINT0MASK") | EINT18));
  const auto ten = pattern(10, 99);
  peer_send(2, ten);
  run_until_sent(2);
  ASSERT_EQ(board().uart(2).rx_fifo_level(), 10u);
  trace_on();
  ASSERT_TRUE(board().reg_write("EINT0MASK", reg("EINT0MASK") & ~EINT18));
  run_for(MS);
  EXPECT_EQ(handler_clears(), 1u);
  EXPECT_EQ(fionread(fd), 10);
  const auto r = read(fd, 100);
  EXPECT_EQ(r.result, 10);
  EXPECT_EQ(r.data, ten);
  EXPECT_EQ(fionread(fd), 0);
  EXPECT_EQ(close(fd), 0);
}

TEST_F(FpgaUartRxTest, BlockingAndZeroByteReads) {
  load();
  const int fd = open_rx(3);
  const std::uint64_t buf = console().alloc(16);

  // One byte wanted: returns as soon as one has arrived.
  auto rd = console().read_async(fd, buf, 1);
  run_for(50 * MS);
  ASSERT_FALSE(rd.done());
  peer_send(3, "AB");
  ASSERT_TRUE(rd.wait(twin::NS_PER_S));
  EXPECT_EQ(rd.result(), 1);
  EXPECT_EQ(console().get(buf, 1)[0], 'A');
  run_until_sent(3);
  EXPECT_EQ(read(fd, 16).text(), "B");

  // Zero bytes wanted on an empty ring: waits for a byte, returns 0, leaves it.
  auto rd0 = console().read_async(fd, buf, 0);
  run_for(50 * MS);
  ASSERT_FALSE(rd0.done());
  peer_send(3, "C");
  ASSERT_TRUE(rd0.wait(twin::NS_PER_S));
  EXPECT_EQ(rd0.result(), 0);
  EXPECT_EQ(fionread(fd), 1);

  EXPECT_EQ(read(fd, 16).text(), "C");
  EXPECT_EQ(close(fd), 0);
}

TEST_F(FpgaUartRxTest, SignalEndsABlockingReadWithoutConsuming) {
  load();
  twin::Process& reader = spawn("reader");
  const int fd = open(node(4), O_RDWR, &reader);
  ASSERT_GE(fd, 0);
  const std::uint64_t buf = reader.alloc(16);
  auto rd = reader.read_async(fd, buf, 4);
  run_for(10 * MS);
  ASSERT_FALSE(rd.done());
  reader.kill(SIGUSR1);
  ASSERT_TRUE(rd.wait(twin::NS_PER_S));
  EXPECT_TRUE(rd.result() == -ERESTARTSYS || rd.result() == -EINTR) << rd.result();
  if (!reader.exited()) reader.exit();
  run_for(MS);
  expect_log_line("bye 4");
}

TEST_F(FpgaUartRxTest, NonBlockingReadAndFionread) {
  load();
  const int fd = open_rx(5, O_RDWR | O_NONBLOCK);
  EXPECT_EQ(fionread(fd), 0);
  EXPECT_EQ(read(fd, 8).result, -EAGAIN);
  peer_send(5, "0123456789");
  run_until_sent(5);
  EXPECT_EQ(fionread(fd), 10);
  EXPECT_EQ(read(fd, 4).text(), "0123");
  EXPECT_EQ(fionread(fd), 6);
  EXPECT_EQ(read(fd, 8).text(), "456789");
  EXPECT_EQ(read(fd, 8).result, -EAGAIN);
  EXPECT_EQ(close(fd), 0);
}

TEST_F(FpgaUartRxTest, PollWakesOnArrivalAndNeverReportsWritable) {
  load();
  const int fd = open_rx(6);
  std::vector<twin::PollFd> now_fds{{fd, POLLIN | POLLRDNORM | POLLOUT, 0}};
  EXPECT_EQ(console().poll(now_fds, 0), 0);
  EXPECT_EQ(now_fds[0].revents, 0);

  auto fds =
      std::make_shared<std::vector<twin::PollFd>>(std::vector<twin::PollFd>{{fd, POLLIN | POLLRDNORM | POLLOUT, 0}});
  auto pl = console().poll_async(fds, -1);
  run_for(200 * MS);
  ASSERT_FALSE(pl.done());
  const twin::ns_t sent_at = now();
  peer_send(6, "x");
  ASSERT_TRUE(pl.wait(twin::NS_PER_S));
  EXPECT_EQ(pl.result(), 1);
  EXPECT_EQ((*fds)[0].revents, POLLIN | POLLRDNORM);
  // Woken by the byte's interrupt: within a character time and a little.
  EXPECT_LT(now() - sent_at, 100 * twin::NS_PER_US);
  EXPECT_EQ(close(fd), 0);
}

// A closed port's bytes wait in the FPGA without holding EINT18 up (its
// handler would not drain them, and the line would fire for ever), while
// another port goes on receiving; opening the port again brings them all
// in at once, more than one handler run's worth.
TEST_F(FpgaUartRxTest, BytesWaitInTheFpgaWhileThePortIsClosed) {
  load();
  int fd = open_rx(7);
  const int other = open_rx(3);
  ASSERT_EQ(close(fd), 0);
  expect_log_line("bye 7");
  const auto early = pattern(100, 4);
  const std::uint64_t irqs = kernel().irq_deliveries();
  peer_send(7, early);
  run_until_sent(7);
  EXPECT_EQ(board().uart(7).rx_fifo_level(), 100u);
  EXPECT_FALSE(board().uart(7).irq_output());
  EXPECT_FALSE(board().gpio().pad_level(hw::s3c6410::Port::L, 10));
  EXPECT_EQ(kernel().irq_deliveries(), irqs);
  peer_send(3, "on");
  run_until_sent(3);
  EXPECT_EQ(read(other, 8).text(), "on");

  fd = open(node(7), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fionread(fd), 100);
  EXPECT_EQ(board().uart(7).rx_fifo_level(), 0u);
  peer_send(7, "X");
  run_until_sent(7);
  auto want = early;
  want.push_back('X');
  const auto r = read(fd, 1000);
  EXPECT_EQ(r.data, want);
  EXPECT_EQ(fionread(fd), 0);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(close(other), 0);
}

TEST_F(FpgaUartRxTest, FaultInTheReadBufferConsumesExactlyTheBytesCopied) {
  load();
  const int fd = open_rx(0);
  const auto bytes = pattern(20, 5);
  peer_send(0, bytes);
  run_until_sent(0);
  ASSERT_EQ(fionread(fd), 20);
  twin::PagedUserMemory& mem = console().paged();
  const std::uint64_t page = 0x60000000;
  mem.map_at(page, twin::PagedUserMemory::PAGE);
  const std::uint64_t dst = page + twin::PagedUserMemory::PAGE - 8;  // 8 bytes before a hole
  EXPECT_EQ(console().read(fd, dst, 20), -EFAULT);
  std::vector<u8> got(8);
  mem.peek(dst, got.data(), 8);
  EXPECT_EQ(got, std::vector<u8>(bytes.begin(), bytes.begin() + 8));
  EXPECT_EQ(fionread(fd), 12);
  EXPECT_EQ(read(fd, 64).data, std::vector<u8>(bytes.begin() + 8, bytes.end()));
  // A destination outside user space copies nothing and consumes nothing.
  peer_send(0, "zz");
  run_until_sent(0);
  EXPECT_EQ(console().read(fd, 0xC0000000ull, 2), -EFAULT);
  EXPECT_EQ(fionread(fd), 2);
  EXPECT_EQ(close(fd), 0);
}

// ---- open and release ----

TEST_F(FpgaUartRxTest, SecondOpenIsRefusedAndAFailedRingLeavesThePortClosed) {
  load();
  const int fd = open_rx(1);
  EXPECT_EQ(open(node(1), O_RDWR), -EBUSY);
  // The first file's ring is intact.
  peer_send(1, "ok");
  run_until_sent(1);
  EXPECT_EQ(read(fd, 8).text(), "ok");
  ASSERT_EQ(close(fd), 0);

  kernel().faults().arm("kzalloc", 1);
  EXPECT_EQ(open(node(1), O_RDWR), -ENOMEM);
  kernel().faults().clear();
  const int fd2 = open(node(1), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(read(fd2, 8).result, -EAGAIN);
  EXPECT_EQ(close(fd2), 0);
  EXPECT_EQ(kernel().log().count("bye 1"), 2u);
}

TEST_F(FpgaUartRxTest, DeviceUnboundWhileOpenIsFreedAtRelease) {
  load();
  const int fd = open_rx(0);
  auto* pdev = kernel::find_platform_device("FPGA_Tavrel_uart.0");
  ASSERT_NE(pdev, nullptr);
  console().call([&] { return long(kernel::device_unbind(pdev)); });
  EXPECT_FALSE(has_node(node(0)));
  // The open file still works on its record: writes reach the port, and
  // its bytes still come in (the handler stays while the port may request
  // the line).
  EXPECT_EQ(module_refs_irq("FPGA_UART0"), 1u);
  EXPECT_EQ(write(fd, std::string("hi")), 2);
  peer_send(0, "in");
  run_until_sent(0);
  EXPECT_EQ(read(fd, 8).text(), "in");
  // The index counter is back to 7, whose slot port 7 still holds: a
  // re-bind is refused rather than shadowing port 7's record.
  const std::size_t mark = log_mark();
  console().call([&] { return long(kernel::device_bind(pdev)); });
  expect_log_since(mark, {"FPGA_Tavrel_uart FPGA_Tavrel_uart.0: device index 7 still in use",
                          "FPGA_Tavrel_uart: probe of FPGA_Tavrel_uart.0 failed with error -16"});
  EXPECT_EQ(close(fd), 0);
  expect_log_line("bye 0");
  EXPECT_EQ(module_refs_irq("FPGA_UART0"), 0u);
  // Bytes reaching the removed port now wait without a request.
  peer_send(0, "late");
  run_until_sent(0);
  EXPECT_FALSE(board().uart(0).irq_output());
  // Port 7 is untouched.
  const int fd7 = open_rx(7);
  peer_send(7, "7");
  run_until_sent(7);
  EXPECT_EQ(read(fd7, 4).text(), "7");
  EXPECT_EQ(close(fd7), 0);
  // Record, claim and mappings went with the release: unloading finds
  // nothing left (a leftover is a BUG report).
  EXPECT_EQ(rmmod(MOD), 0);
}

}  // namespace
