// Whole boards driven through the console, as a user of tavrel-sim drives
// them: boot, the boot log and the nodes, scripts that touch every layer
// (peer, line, FIFO, EINT18, handler, ring, read; write, pacing, wire), and
// byte-identical output for one seed.
#include "cli/console.h"
#include "tests/support/testing.h"

#include <kernel/core.h>
#include <linux/types.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

using board::Board;
using board::BoardOptions;
using board::Console;

bool have_module(const std::string& name) {
  const auto m = kernel::available_modules();
  return std::find(m.begin(), m.end(), name) != m.end();
}

// Boots a fresh board, runs `script` in the console, returns the output.
std::string run_board(const std::string& script, std::uint64_t seed, bool chaos, bool* ok = nullptr) {
  BoardOptions o;
  o.sim.seed = seed;
  o.sim.chaos = chaos;
  Board b(o);
  std::ostringstream out;
  Console::Settings s;
  s.echo = true;
  Console c(b, out, s);
  c.boot();
  c.run_script(script);
  c.flush_log();
  if (ok) *ok = !c.failed();
  return out.str();
}

// Runs `script` twice with one seed: both runs end well and print the same
// bytes. Returns the output.
std::string run_twice(const std::string& script, std::uint64_t seed, bool chaos) {
  bool ok_a = false, ok_b = false;
  const std::string a = run_board(script, seed, chaos, &ok_a);
  const std::string b = run_board(script, seed, chaos, &ok_b);
  EXPECT_TRUE(ok_a) << a;
  EXPECT_TRUE(ok_b) << b;
  EXPECT_EQ(a, b) << "seed " << seed;
  return a;
}

class ScenarioTest : public board::testing::BoardTest {};

TEST_F(ScenarioTest, BootLoadsTheModulesAndMakesTheNodes) {
  if (!have_module("FPGA_Tavrel_uart")) GTEST_SKIP() << "serial module not built";
  std::ostringstream out;
  Console c(board(), out);
  ASSERT_TRUE(c.boot()) << out.str();
  std::vector<std::string> nodes;
  ksim_dev_t first = 0;
  for (const auto& n : kernel::dev_nodes()) {
    nodes.push_back(n.path);
    if (n.path == "/dev/FPGA_Tavrel00") first = n.devt;
  }
  for (unsigned i = 0; i < 8; ++i) {
    char path[32], line[64];
    std::snprintf(path, sizeof path, "/dev/FPGA_Tavrel%02u", i);
    EXPECT_NE(std::find(nodes.begin(), nodes.end(), path), nodes.end()) << path;
    std::snprintf(line, sizeof line, "driver for FPGA_Tavrel.%u (%u,%u) registered", i, MAJOR(first), i);
    expect_log_line(line);
  }
  expect_log_line("FPGA uart" + std::to_string(static_cast<int>(first)) + " init done.");
  // The console showed the boot log as it happened.
  EXPECT_NE(out.str().find("] driver for FPGA_Tavrel.7 ("), std::string::npos) << out.str();
  EXPECT_FALSE(c.failed());
}

// A byte a peer sends reaches the console's read through the whole chain,
// and what the console writes reaches the peer.
TEST(Scenario, SerialPortThroughTheConsole) {
  board::testing::install_report_hook();
  if (!have_module("FPGA_Tavrel_uart")) GTEST_SKIP() << "serial module not built";
  bool ok = false;
  const std::string out = run_board(
      "open /dev/FPGA_Tavrel03\n"
      "ioctl 0 1 bytes 00 c2 01 00 08 00 01 00\n"  // 115200 8N1
      "serial 3 send \"hello\"\n"
      "sleep 5ms\n"
      "ioctl 0 FIONREAD bytes 00 00 00 00\n"
      "ioctl 0 FIONREAD\n"
      "read 0 16\n"
      "write 0 \"ok\"\n"
      "sleep 5ms\n"
      "serial 3 sent\n"
      "close 0\n",
      board::testing::test_seed(), false, &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("bytes: 05 00 00 00"), std::string::npos) << out;
  // Without a buffer of the caller's, FIONREAD gets an int of its own.
  EXPECT_NE(out.find("> ioctl 0 FIONREAD\nioctl 0\nFIONREAD 5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("read 5: 68 65 6c 6c 6f  \"hello\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("wrote 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("serial 3: peer received 2 bytes\n"), std::string::npos) << out;
}

// A read that nothing will ever satisfy is interrupted instead of hanging
// the console, which then goes on working.
TEST(Scenario, BlockedReadIsInterrupted) {
  board::testing::install_report_hook();
  if (!have_module("FPGA_Tavrel_uart")) GTEST_SKIP() << "serial module not built";
  bool ok = true;
  const std::string out = run_board(
      "open /dev/FPGA_Tavrel01\n"
      "read 0 1\n"
      "ioctl 0 1 bytes 00 c2 01 00 08 00 01 00\n"
      "serial 1 send 5a\n"
      "read 0 1\n",
      board::testing::test_seed(), false, &ok);
  EXPECT_FALSE(ok);  // the interrupted read is a failed command
  EXPECT_NE(out.find("error: read: would block forever (nothing left to happen); interrupted with SIGINT, "
                     "returned -512 (ERESTARTSYS)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("read 1: 5a  \"Z\"\n"), std::string::npos) << out;
}

TEST(ScenarioDeterminism, SameSeedSameOutput) {
  board::testing::install_report_hook();
  const std::string script =
      "devices\n"
      "trace on\n"
      "open /dev/FPGA_Tavrel00\n"
      "ioctl 0 1 bytes 80 25 00 00 07 02 02 00\n"  // 9600 7E2
      "serial 0 send \"0123456789\"\n"
      "poll 0 -1\n"
      "sleep 20ms\n"
      "read 0 64\n"
      "write 0 \"abcdef\"\n"
      "sleep 50ms\n"
      "serial 0 sent\n"
      "serial 0 stats\n"
      "trace show UART0\n"
      "close 0\n"
      "lsmod\n"
      "dmesg\n"
      "time\n";
  for (bool chaos : {false, true}) {
    SCOPED_TRACE(chaos ? "chaos" : "no chaos");
    const std::uint64_t seed = board::testing::test_seed() + 11;
    const std::string a = run_twice(script, seed, chaos);
    EXPECT_NE(a.find("> time\n"), std::string::npos);
    EXPECT_NE(a.find("read 10: 30 31 32 33 34 35 36 37 38 39"), std::string::npos) << a;
    // In chaos mode the seed moves the bus accesses of the trace.
    if (chaos) {
      EXPECT_NE(a, run_board(script, seed + 1, chaos)) << "seeds " << seed << " and " << seed + 1;
    }
  }
}

// The packet generator against frames from the partner, with the chaos
// mode's varied bus costs: the same seed gives the same frames at the same
// times and the same counts.
TEST(ScenarioDeterminism, PacketGeneratorSameSeedSameOutput) {
  board::testing::install_report_hook();
  if (!have_module("dm9000_board")) GTEST_SKIP() << "Ethernet module not built";
  std::string script = "ifconfig eth0 up\nsleep 2.5s\nnet pktgen eth0 count 2000 size 200 rate 80\n";
  for (int i = 0; i < 20; ++i) script += "net inject ff ff ff ff ff ff 00 1b 21 aa bb cc 08 00 45\nsleep 1ms\n";
  script += "sleep 50ms\nnet pktgen\nnet wire 40\nnet stats eth0\n";
  for (bool chaos : {false, true}) {
    SCOPED_TRACE(chaos ? "chaos" : "no chaos");
    const std::uint64_t seed = board::testing::test_seed() + 5;
    const std::string a = run_twice(script, seed, chaos);
    EXPECT_NE(a.find("net: pktgen on eth0 done after 0.044800000 s: 2000 offered, 2000 sent"), std::string::npos) << a;
  }
}

}  // namespace
