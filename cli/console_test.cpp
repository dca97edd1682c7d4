#include "cli/console.h"

#include "tests/support/testing.h"

#include <kernel/core.h>
#include <linux/kernel.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include "tests/support/host.h"

namespace board {
namespace {

using Words = std::vector<std::string>;

bool have_module(const std::string& name) {
  const auto m = kernel::available_modules();
  return std::find(m.begin(), m.end(), name) != m.end();
}

TEST(ConsoleParse, SplitAndTokenize) {
  struct Case {
    const char* line;
    std::vector<Words> cmds;
  };
  const Case cases[] = {
      {"a b; c", {{"a", "b"}, {"c"}}},
      {"write 3 \"a;b # c\" # comment; not a command", {{"write", "3", "a;b # c"}}},
      {"x \"\\x41\\n\\t\\\\\\\"\"", {{"x", "A\n\t\\\""}}},
      {"x \"\\0\"", {{"x", std::string(1, '\0')}}},
      {"  ;; \t", {}},
      {"# only a comment", {}},
      {"a\"b c\"d e", {{"ab cd", "e"}}},
      {"x \"\"", {{"x", ""}}},
  };
  for (const auto& c : cases) {
    std::vector<Words> got;
    for (const auto& cmd : Console::split_commands(c.line)) {
      Words w;
      std::string err;
      ASSERT_TRUE(Console::tokenize(cmd, &w, &err)) << c.line << ": " << err;
      got.push_back(w);
    }
    EXPECT_EQ(got, c.cmds) << c.line;
  }
  const char* bad[] = {"x \"abc", "x \"\\q\"", "x \"\\x4\"", "x \"\\x4g\"", "x \"\\"};
  for (const char* line : bad) {
    Words w;
    std::string err;
    EXPECT_FALSE(Console::tokenize(line, &w, &err)) << line;
    EXPECT_FALSE(err.empty()) << line;
  }
}

TEST(ConsoleParse, Numbers) {
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"0", 0}, {"42", 42}, {"-5", -5}, {"0x1F", 31}, {"0xffffffff", 0xffffffffll},
      {"", std::nullopt}, {"0x", std::nullopt}, {"12a", std::nullopt}, {"-", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"0x10000000000000000", std::nullopt}, {"1 2", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(Console::parse_int(text), want) << text;
}

class ConsoleTest : public testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    Console::Settings s;
    s.show_log = false;
    con = std::make_unique<Console>(board(), out, s);
  }
  void TearDown() override {
    con.reset();
    BoardTest::TearDown();
  }
  // Runs one line; returns what it printed.
  std::string run(const std::string& line, bool* ok = nullptr) {
    out.str("");
    const bool r = con->run_line(line);
    if (ok) *ok = r;
    return out.str();
  }
  std::ostringstream out;
  std::unique_ptr<Console> con;
};

TEST_F(ConsoleTest, BadInputGivesOneErrorLine) {
  const char* lines[] = {
      "frobnicate", "insmod", "insmod no_such_module", "insmod x =1", "rmmod no_such_module", "sleep",
      "sleep 5parsecs", "sleep -1", "sleep 100000h", "reg NOPE", "reg 0x12345678", "reg GPNDAT=0x1ffffffff",
      "reg SROM_BW=-1", "reg", "open", "open /dev/nothing", "open /dev/x rwx", "close 77", "read 99 4",
      "read x 4", "read 0 -1", "read 0 99999999", "write 0", "write 0 zz", "write 0 \"a\" \"b\"",
      "ioctl 0 FOO", "ioctl 0 1 bytes", "ioctl 0 1 bytes 1ff", "poll 0 later", "poll", "serial 9 sent",
      "serial 0 peer 9600,9,0,1", "serial 0 peer 9600,8,0", "serial 0 peer 0,8,0,1", "serial connect 1 1",
      "serial 0 send", "serial x sent", "fail nothing", "fail kmalloc 0", "fail kmalloc x", "device add",
      "device add X mem=1", "device add X mem=0xffffffff,2", "device add X irq=99999", "device add X id=x",
      "device remove X", "bind nothing", "unbind", "trace show a b", "trace", "ls /tmp", "dmesg -x",
      "x \"unterminated", "help nothing", "!", "relay 1", "leds on",
      "wave x", "wave off", "wave on", "wave limit 0", "wave on /nonexistent-dir/w.vcd", "wave on /tmp/w.vcd NOPE"};
  for (const char* line : lines) {
    bool ok = true;
    const std::string text = run(line, &ok);
    EXPECT_FALSE(ok) << line;
    EXPECT_EQ(text.rfind("error: ", 0), 0u) << line << " printed: " << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << line << " printed: " << text;
  }
  EXPECT_TRUE(con->failed());
  // The board is untouched by all of it.
  EXPECT_EQ(now(), 0);
}

TEST_F(ConsoleTest, ExpectedFailureAndSequencing) {
  bool ok = false;
  EXPECT_EQ(run("!read 99 4", &ok), "error: read: read returned -9 (EBADF)\n");
  EXPECT_TRUE(ok);
  EXPECT_FALSE(con->failed());
  run("!echo hi", &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(con->failed());
  // The commands of one line run in order; a failed one does not stop the rest.
  EXPECT_EQ(run("echo a; frob; sleep 7.3s; time"),
            "a\nerror: unknown command 'frob' (try help)\n[    7.300000] 7300000000 ns\n");
}

TEST_F(ConsoleTest, RegistersByNameAndAddress) {
  EXPECT_EQ(run("reg SROM_BC4=0x02080200"), "SROM_BC4 (0x70000014) = 0x02080200\n");
  EXPECT_EQ(run("reg 0x70000014"), "SROM_BC4 (0x70000014) = 0x02080200\n");
  EXPECT_EQ(reg("SROM_BC4"), 0x02080200u);
  // The relay register is 16 bits wide on bank 4.
  EXPECT_EQ(run("reg 0x30000200=0xa5"), "RELAY (0x30000200) = 0x00a5\n");
  EXPECT_EQ(run("relay"), "relay 0xa5: out0=1 out1=0 out2=1 out3=0 out4=0 out5=1 out6=0 out7=1\n");
  // The console's accesses are a debugger's: the trace leaves them out, and
  // says so.
  const std::string gpndat = run("reg GPNDAT");
  EXPECT_EQ(run("trace on; reg SROM_BC4=0x1; reg GPNDAT; trace show"), "SROM_BC4 (0x70000014) = 0x00000001\n" + gpndat);
  EXPECT_NE(run("help trace").find("`reg` reads and writes are a debugger's and are not recorded"), std::string::npos);
}

// The device and module commands on a bare board, each checked by what the
// board shows afterwards: devices, nodes, the log, the armed faults.
TEST_F(ConsoleTest, DeviceModuleFaultAndLogCommands) {
  if (!have_module("FPGA_Tavrel_relay")) GTEST_SKIP() << "relay module not built";
  const std::string no_modules = "Module                       Used by\n";
  bool ok = true;
  // No board module takes parameters: an unknown one is refused by the
  // kernel, which says so in the log, and nothing stays loaded.
  EXPECT_EQ(run("insmod FPGA_Tavrel_relay speed=9600", &ok),
            "error: insmod: FPGA_Tavrel_relay: unknown parameter 'speed' for module FPGA_Tavrel_relay (-2 ENOENT)\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(run("lsmod"), no_modules);
  EXPECT_EQ(run("dmesg -c"), "[    0.000000] FPGA_Tavrel_relay: Unknown parameter `speed'\n");
  EXPECT_EQ(run("dmesg"), "");

  // A second relay declared without its memory: it is listed, its probe
  // fails and leaves it unbound, the first one gets its node.
  EXPECT_EQ(run("device add FPGA_Tavrel_relay id=20 irq=120"), "device FPGA_Tavrel_relay.20 added\n");
  EXPECT_EQ(run("device add spare id=3 mem=0x3f000000,0x10 mem=0x3f000080,8 irq=5 irq=6"), "device spare.3 added\n");
  run("insmod FPGA_Tavrel_relay", &ok);
  EXPECT_TRUE(ok);
  const std::string devs = run("devices");
  EXPECT_NE(devs.find("FPGA_Tavrel_relay.19  driver=FPGA_Tavrel_relay mem=0x30000200,0x2\n"), std::string::npos) << devs;
  EXPECT_NE(devs.find("FPGA_Tavrel_relay.20  driver=- irq=120\n"), std::string::npos) << devs;
  EXPECT_NE(devs.find("spare.3  driver=- mem=0x3f000000,0x10 mem=0x3f000080,0x8 irq=5 irq=6\n"), std::string::npos) << devs;
  EXPECT_EQ(run("ls /dev"), "/dev/FPGA_Tavrel19\n");
  const std::string boot_log = run("dmesg -c");
  EXPECT_NE(boot_log.find("probe of FPGA_Tavrel_relay."), std::string::npos) << boot_log;
  EXPECT_NE(boot_log.find("failed with error -2\n"), std::string::npos) << boot_log;
  EXPECT_EQ(run("dmesg"), "");

  // unbind removes the node; a bind whose allocation fails reports the
  // error and leaves the device unbound; the next bind succeeds.
  EXPECT_EQ(run("unbind FPGA_Tavrel_relay.19", &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(run("ls /dev"), "");
  EXPECT_NE(run("devices").find("FPGA_Tavrel_relay.19  driver=- mem="), std::string::npos);
  EXPECT_EQ(run("fail kzalloc 1; fail"), "kmalloc 1\n");
  EXPECT_EQ(run("bind FPGA_Tavrel_relay.19", &ok), "error: bind: bind FPGA_Tavrel_relay.19 returned -12 (ENOMEM)\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(run("fail"), "");  // the fault was used up by that probe
  EXPECT_EQ(run("ls /dev"), "");
  EXPECT_NE(run("devices").find("FPGA_Tavrel_relay.19  driver=- mem="), std::string::npos);
  run("bind FPGA_Tavrel_relay.19", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(run("ls /dev"), "/dev/FPGA_Tavrel19\n");
  const std::string log = run("dmesg");
  EXPECT_NE(log.find("removed!\n"), std::string::npos) << log;
  EXPECT_NE(log.find("failed with error -12\n"), std::string::npos) << log;
  EXPECT_NE(log.rfind(" driver for FPGA_Tavrel.19 ("), std::string::npos) << log;

  run("rmmod FPGA_Tavrel_relay", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(run("lsmod"), no_modules);
}

TEST_F(ConsoleTest, PanicHaltsTheBoard) {
  testing::ExpectReports reports;
  console().call([]() -> long { panic("test %d", 7); });
  const std::string text = run("sleep 1s; dmesg");
  EXPECT_NE(text.find("board halted: kernel panic: "), std::string::npos) << text;
  EXPECT_NE(text.find("error: sleep: the board is halted (kernel panic)"), std::string::npos) << text;
  EXPECT_NE(text.find("Kernel panic - not syncing: test 7"), std::string::npos) << text;
  EXPECT_TRUE(con->failed());
  EXPECT_FALSE(reports.reports().empty());
}

TEST_F(ConsoleTest, WaveRecordsSelectedSignalsAndKeepsOtherFiles) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "console_wave";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = (dir / "t.vcd").string();
  using testsupport::slurp;
  EXPECT_EQ(run("wave"), "wave: off\n");
  // GPN9 is declared first ('!'), then relay0 ('"') and relay1 ('#').
  EXPECT_EQ(run("wave on " + file + " relay GPN9"), "wave: recording 9 signals to " + file + " from [    0.000000]\n");
  EXPECT_EQ(run("sleep 1ms; reg 0x30000200=0x03"), "RELAY (0x30000200) = 0x0003\n");
  const std::string state = run("sleep 1ms; wave");
  EXPECT_EQ(state.rfind("wave: recording 9 signals to " + file + " since [    0.000000], ", 0), 0u) << state;
  const std::string closed = run("wave off");
  const std::string text = slurp(file);
  EXPECT_EQ(closed, "wave: " + file + " closed, " + std::to_string(text.size()) + " bytes\n");
  EXPECT_EQ(text.rfind("$timescale 1ns $end\n", 0), 0u);
  EXPECT_NE(text.find("$var wire 1 ! GPN9_led $end\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("uart"), std::string::npos) << text;
  EXPECT_NE(text.find("$end\n#1000000\n1\"\n1#\n#2000000\n"), std::string::npos) << text;
  EXPECT_NE(run("wave").find("wave: off (last: " + file), std::string::npos);
  // A file that is not a waveform stays as it is.
  const fs::path notes = dir / "notes.txt";
  std::ofstream(notes) << "keep me\n";
  bool ok = true;
  EXPECT_EQ(run("wave on " + notes.string(), &ok),
            "error: wave: " + notes.string() + " exists and is not a waveform file; not overwritten\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(slurp(notes), "keep me\n");
  fs::remove_all(dir);
}

// Random lines built from command words, numbers and junk: the console must
// answer each one and leave a working board behind.
TEST_F(ConsoleTest, FuzzedLinesNeverCrash) {
  const char* words[] = {"insmod", "rmmod", "lsmod", "dmesg", "ls", "/dev", "devices", "device", "add",
                         "reg", "sleep", "trace", "on", "show", "off", "open", "close", "read", "write",
                         "ioctl", "poll", "serial", "send", "peer", "sent", "stats", "connect", "relay",
                         "leds", "help", "echo", "time", "0", "1", "7", "8", "-1", "0x30000000", "GPNDAT",
                         "SROM_BW", "=", ",", ";", "\"", "\\", "\"x\"", "ro", "nonblock", "bytes", "ff",
                         "mem=0x30000000,2", "irq=119", "id=3", "9600,8,0,1", "10ms", "FIONREAD",
                         "/dev/FPGA_Tavrel00", "!", "#", "\"\\x", "\t", "FPGA_Tavrel_uart", "dm8000"};
  con->boot();
  run("open /dev/FPGA_Tavrel00; open /dev/FPGA_Tavrel01 nonblock");
  std::mt19937_64 rng(testing::test_seed());
  int succeeded = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string line;
    const int n = 1 + int(rng() % 6);
    for (int w = 0; w < n; ++w) {
      if (rng() % 10 == 0) {
        line += char(rng() % 256);  // raw byte
      } else {
        line += words[rng() % std::size(words)];
        line += ' ';
      }
    }
    bool line_ok = false;
    run(line, &line_ok);
    succeeded += line_ok;
  }
  // The lines reach real commands, not only the parser's errors.
  EXPECT_GT(succeeded, 100) << succeeded;
  bool ok = false;
  run("echo still here", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out.str(), "still here\n");
}

}  // namespace
}  // namespace board
