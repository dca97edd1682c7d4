// The board clock with real programs on a loaded host: the same commands
// with the same seed print the same bytes, the reset watch daemon running,
// with fork-heavy programs (shell loops, a wrapper script that forks,
// python3, a program that never reaches the board), whether or not
// anything is due on the board; a console call that returns at once and
// unbind, bind and device add take no virtual time.
//
// The test keeps the host busy itself: spinning processes on two CPUs,
// where every run of tavrel-sim (three at once) and its programs run too.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/host.h"

namespace {
namespace fs = std::filesystem;
using testsupport::count;

// The default boot without the IR and Ethernet modules, whose probes take
// board time of their own (the DM9000's EEPROM reads: 512 ms): the clock
// these tests look at starts at 0 with the daemon waiting in its read.
const std::string kBoot =
    "insmod FPGA_Tavrel_uart\ninsmod Tavrel_uart_convert_reset\ninsmod FPGA_Tavrel_relay\ninsmod Tavrel_Led\n"
    "exec reset_watch_daemon\n";

bool built(const char* what) {
  return std::string(TAVREL_BUILT).find("," + std::string(what) + ",") != std::string::npos;
}

class ClockUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::temp_directory_path() / ("clock-test-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    // A launcher as many are: it forks before it runs the program.
    wrapper_ = dir_ / "wrap";
    std::ofstream(wrapper_) << "#!/bin/sh\n/bin/true\n\"$@\"\n";
    fs::permissions(wrapper_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `script` `n` times at once (standard output only: the bridge's
  // random directories go to standard error), on the loaded host. Each run's
  // board root holds the daemon's backup database.
  std::vector<std::string> run_at_once(const std::string& script, int n, const std::string& flags = "") {
    const fs::path file = dir_ / "script";
    std::ofstream(file) << script;
    for (int i = 0; i < n; ++i) {
      const fs::path root = dir_ / ("root" + std::to_string(i));
      fs::remove_all(root);
      fs::create_directories(root / "server/backups");
      std::ofstream(root / "server/backups/velm-config.db") << "backup database\n";
    }
    testsupport::HostLoad load(2, 6, 240);
    std::vector<FILE*> runs;
    for (int i = 0; i < n; ++i) {
      const std::string cmd = "TMPDIR=" + (dir_ / "tmp").string() + " " TAVREL_SIM " --seed 3 " + flags + " --root " +
                              (dir_ / ("root" + std::to_string(i))).string() + " run " + file.string() +
                              " </dev/null 2>" + (dir_ / ("stderr" + std::to_string(i))).string();
      runs.push_back(popen(cmd.c_str(), "r"));
    }
    std::vector<std::string> outs;
    for (FILE* p : runs) {
      std::string out;
      char buf[4096];
      std::size_t got;
      while (p && (got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
      const int st = p ? pclose(p) : -1;
      out += "(exit " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) + ")\n";
      // The console's errors, from standard error (without the bridge's
      // notes, whose directories differ from run to run).
      std::ifstream err(dir_ / ("stderr" + std::to_string(outs.size())));
      for (std::string line; std::getline(err, line);)
        if (line.rfind("error: ", 0) == 0) out += line + "\n";
      outs.push_back(out);
    }
    return outs;
  }

  fs::path dir_, wrapper_;
};

TEST_F(ClockUnderLoad, ConsoleCallsTakeOnlyTheTimeTheyTake) {
  if (!built("relay") || !built("led") || !built("fpga_uart") || !built("reset_key") || !built("reset_watch_daemon"))
    GTEST_SKIP() << "serial, relay, LED, reset-key module or daemon not built";
  std::string script = "open /dev/FPGA_Tavrel19 wo\n";
  for (int i = 0; i < 8; ++i) script += "write 0 01\n";
  for (int i = 0; i < 8; ++i) script += "!read 4 8\n";  // a bad descriptor
  script +=
      "time\n"
      "close 0\n"
      "sleep 1s\n"
      "unbind Tavrel_Led.0\n"
      "bind Tavrel_Led.0\n"
      "unbind FPGA_Tavrel_relay.19\n"
      "bind FPGA_Tavrel_relay.19\n"
      "device add extra id=3\n"
      "time\n"
      // Calls that wait for the board: bytes on their way, then none.
      "open /dev/FPGA_Tavrel02\n"
      "ioctl 0 1 bytes 00 c2 01 00 08 00 01 00\n"
      "serial 2 send \"abc\"\n"
      "poll 0 100\n"
      "sleep 1ms\n"
      "read 0 8\n"
      "!read 0 8\n"
      "time\n"
      "poll 0 250\n"
      "time\n";
  const auto outs = run_at_once(kBoot + script, 3, "--bare");
  const std::string& o = outs[0];
  // The daemon waits in its read all along.
  EXPECT_NE(o.find("> exec reset_watch_daemon\nexit status 0\n"), std::string::npos) << o;
  EXPECT_NE(o.find("> time\n[    0.000000] 0 ns\n"), std::string::npos) << o;
  EXPECT_NE(o.find("> time\n[    1.000000] 1000000000 ns\n"), std::string::npos) << o;
  EXPECT_NE(o.find("device extra.3 added\n"), std::string::npos) << o;
  EXPECT_NE(o.find("read 3: 61 62 63  \"abc\"\n"), std::string::npos) << o;
  // Nothing is on its way: the call returns at once, as on a bare board.
  EXPECT_NE(o.find("would block forever (nothing left to happen)"), std::string::npos) << o;
  EXPECT_NE(o.find("(exit 0)"), std::string::npos) << o;
  for (const auto& other : outs) EXPECT_EQ(other, o);
  // The same calls without the daemon (a bare board, no bridge) take the
  // same virtual time.
  const auto time_lines = [](const std::string& out) {
    std::string t;
    for (std::size_t p = out.find("> time\n"); p != std::string::npos; p = out.find("> time\n", p + 1))
      t += out.substr(p, out.find('\n', p + 7) - p) + "\n";
    return t;
  };
  const std::string bare = "insmod FPGA_Tavrel_uart\ninsmod FPGA_Tavrel_relay\ninsmod Tavrel_Led\n" + script;
  const auto bare_outs = run_at_once(bare, 1, "--bare");
  EXPECT_EQ(time_lines(bare_outs[0]), time_lines(o)) << bare_outs[0];
}

// The board does what it does whether a program is attached or not: the
// Ethernet load both ways at line rate (the partner's replay, the packet
// generator) leaves the same counters with the reset daemon waiting in its
// read as on a board with no program at all (a board loop that ran the
// board an instant at a time took some interrupts later, and more of them).
TEST_F(ClockUnderLoad, SameBoardWithOrWithoutAProgram) {
  if (!built("dm9000") || !built("reset_watch_daemon")) GTEST_SKIP() << "Ethernet module or daemon not built";
  // Half a second of minimum-size frames at line rate, as a capture.
  const fs::path pcap = dir_ / "rx.pcap";
  {
    std::ofstream f(pcap, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    u32(0xa1b23c4d);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(1);
    std::string frame(60, '\0');
    for (int i = 0; i < 6; ++i) frame[i] = '\xff';
    frame[12] = 0x08;
    for (std::uint64_t i = 0; i < 74404; ++i) {
      const std::uint64_t t = 4'000'000'000 + i * 6720;
      u32(std::uint32_t(t / 1'000'000'000));
      u32(std::uint32_t(t % 1'000'000'000));
      u32(60);
      u32(60);
      f << frame;
    }
  }
  const std::string script = "insmod dm9000_board\nifconfig eth0 up\nsleep 3s\nnet replay " + pcap.string() +
                             "\nnet pktgen eth0 count 0\nsleep 500ms\nnet pktgen off\nnet stats eth0\ntime\n";
  const auto stats = [](const std::string& out) {
    const std::size_t p = out.find("> net pktgen off\n");
    return p == std::string::npos ? out : out.substr(p, out.find("> time", p) - p);
  };
  const std::string with = run_at_once(kBoot + script, 1, "--bare")[0];
  const std::string without = run_at_once(script, 1, "--bare")[0];
  EXPECT_NE(with.find("> exec reset_watch_daemon\nexit status 0\n"), std::string::npos) << with;
  EXPECT_NE(stats(with).find("rx_packets 74404 "), std::string::npos) << with;
  EXPECT_EQ(stats(with), stats(without));
}

TEST_F(ClockUnderLoad, ForkHeavyProgramsRepeatByteForByte) {
  if (!built("relay") || !built("led") || !built("fpga_uart") || !built("reset_key") || !built("reset_watch_daemon"))
    GTEST_SKIP() << "serial, relay, LED, reset-key module or daemon not built";
  const std::string loop = "for i in 1 2 3 4 5 6 7 8; do x=$(/bin/echo a); done; echo $x ok";
  const std::string py = "/usr/bin/python3 -c \"import time; print('py', time.monotonic())\"";
  const std::string script =
      // Nothing due on the board but the programs (the daemon waits in its
      // read): exec waits for them however slow the host is.
      "exec bash -c \"" + loop + "\"\n" + "exec " + wrapper_.string() + " " + py + "\n" +
      "exec python3 -c \"print('python3')\"\n"
      "time\n"
      // From here a board program always has a timer due: the clock would
      // move whenever the programs let it.
      "spawn sh -c \"while :; do /bin/sleep 0.25; done\"\n"
      "exec bash -c \"" +
      loop + "\"\n" + "exec " + wrapper_.string() + " " + py + "\n" +
      "exec python3 -c \"print('python3')\"\n"
      "exec sh -c \"" TAVREL_HOST_SLEEPER
      " 200 slept; date +%s\"\n"
      "time\n"
      "sleep 1s\n"
      "time\n"
      "exec " +
      py + "\n";
  const auto outs = run_at_once(kBoot + script, 3, "--bare");
  const std::string& o = outs[0];
  EXPECT_EQ(count(o, "a ok\nexit status 0\n"), 2u) << o;
  EXPECT_EQ(count(o, "py 0.0\nexit status 0\n"), 2u) << o;
  EXPECT_EQ(count(o, "python3\nexit status 0\n"), 2u) << o;
  EXPECT_NE(o.find("slept\n0\nexit status 0\n"), std::string::npos) << o;
  EXPECT_EQ(count(o, "> time\n[    0.000000] 0 ns\n"), 2u) << o;
  EXPECT_NE(o.find("> time\n[    1.000000] 1000000000 ns\n"), std::string::npos) << o;
  EXPECT_NE(o.find("py 1.0\nexit status 0\n"), std::string::npos) << o;
  EXPECT_EQ(o.find("still running"), std::string::npos) << o;
  EXPECT_NE(o.find("(exit 0)"), std::string::npos) << o;
  for (const auto& other : outs) EXPECT_EQ(other, o);
}

// What users run, the default boot with the reset watch daemon, repeats
// byte for byte on a loaded host: board pids (the daemon's child numbered
// before any later command), where a killed program's release shows, a
// popen child's start, shell scripts, python3, IR, Ethernet and a long key
// press that restores and restarts the board.
TEST_F(ClockUnderLoad, ScenarioTableRepeatsByteForByte) {
  for (const char* part : {"fpga_uart", "relay", "led", "reset_key", "fpga_ir", "dm9000", "reset_watch_daemon"})
    if (!built(part)) GTEST_SKIP() << part << " not built";
  std::string ir_code;
  for (int i = 0; i < 12; ++i) ir_code += " 00 8c a0 00 46 50";
  struct Scenario {
    const char* name;
    std::string script;
    std::vector<std::string> expect;  // texts every run prints
  };
  const std::vector<Scenario> table = {
      {"daemon",
       "ps\nspawn true\nsleep 10ms\nps\n",
       {"  101 running               reset_watch_daemon\n", "> spawn true\npid 102\n"}},
      {"release",
       "spawn --stdin \"0\\n2\\n\" uart_write_test\nsleep 1500ms\nkill\necho marker\nps\n",
       // The killed program's file is given back before the next command.
       {"pid 102\n", "] bye 0\n> echo marker\nmarker\n"}},
      {"shell",
       "exec sh -c \"for i in 1 2 3; do x=$(/bin/echo a$i); done; y=$(printf '\\\\245' > /dev/FPGA_Tavrel19; echo b); "
       "echo $x $y\"\nrelay\n",
       {"a3 b\nexit status 0\n"}},
      {"popen",
       "exec " TAVREL_POPEN_PROBE " \"/bin/sleep 0.05; echo done\"\nps\n",
       // The child held the clock while it started: the parent's 100 ms
       // on the board (from 0.5124 s, the end of the boot) ran beside its 50.
       {"done\nstatus 0 at 0.612\nexit status 0\n"}},
      {"python3",
       "exec python3 -c \"import os, time; time.sleep(0.02); print(os.popen('/bin/echo hi').read().strip(), "
       "time.monotonic())\"\nps\n",
       {"hi 0.5324"}},
      {"ir", "open /dev/FPGA_Tavrel11 rw\nioctl 0 3\nwrite 0" + ir_code + "\nir seen 3\nps\n", {"wrote 72\n"}},
      {"ethernet",
       "ifconfig eth0 up\nsleep 2.5s\nnet inject ff ff ff ff ff ff 00 0c 29 00 00 01 08 06 01 02\nsleep 1ms\n"
       "net stats eth0\nps\n",
       {}},
      {"restore",
       "key hold 8s\nsleep 10s\nps\nlogread\n",
       {"reboot(RB_AUTOBOOT) by pid 101: the board restarts\nboard restarted (1 restart)\n"}},
  };
  for (const auto& sc : table) {
    SCOPED_TRACE(sc.name);
    const auto outs = run_at_once(sc.script, 8);
    const std::string& o = outs[0];
    EXPECT_NE(o.find("(exit 0)"), std::string::npos) << o;
    EXPECT_EQ(o.find("BUG"), std::string::npos) << o;
    for (const auto& text : sc.expect) EXPECT_NE(o.find(text), std::string::npos) << text << "\n" << o;
    for (const auto& other : outs) EXPECT_EQ(other, o);
  }
}

}  // namespace
