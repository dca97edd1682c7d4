#include "cli/console.h"

#include "cli/console_fixture.h"
#include "tests/support/testing.h"

#include <kernel/core.h>
#include <linux/kernel.h>
#include <world/serial.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <memory>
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
      // '...' as a shell has it: one word as it is, no escapes, no ';' or '#'.
      {"x 'a \"b\" \\n; c # d' e", {{"x", "a \"b\" \\n; c # d", "e"}}},
      {"x a'b c'd 'e'\"f\" ''", {{"x", "ab cd", "ef", ""}}},
      {"x \"it's\"; y", {{"x", "it's"}, {"y"}}},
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
  const char* bad[] = {"x \"abc", "x \"\\q\"", "x \"\\x4\"", "x \"\\x4g\"", "x \"\\", "x 'abc", "x don't"};
  for (const char* line : bad) {
    Words w;
    std::string err;
    EXPECT_FALSE(Console::tokenize(line, &w, &err)) << line;
    EXPECT_FALSE(err.empty()) << line;
  }
}

TEST(ConsoleParse, Numbers) {
  const std::pair<const char*, std::optional<long long>> cases[] = {{"0", 0},
                                                                    {"42", 42},
                                                                    {"-5", -5},
                                                                    {"0x1F", 31},
                                                                    {"0xffffffff", 0xffffffffll},
                                                                    {"", std::nullopt},
                                                                    {"0x", std::nullopt},
                                                                    {"12a", std::nullopt},
                                                                    {"-", std::nullopt},
                                                                    {"99999999999999999999", std::nullopt},
                                                                    {"0x10000000000000000", std::nullopt},
                                                                    {"1 2", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(Console::parse_int(text), want) << text;
}

using ConsoleTest = testing::ConsoleFixture;

TEST_F(ConsoleTest, BadInputGivesOneErrorLine) {
  const char* lines[] = {"frobnicate",
                         "insmod",
                         "insmod no_such_module",
                         "insmod x =1",
                         "rmmod no_such_module",
                         "sleep",
                         "sleep 5parsecs",
                         "sleep -1",
                         "sleep 100000h",
                         "reg NOPE",
                         "reg 0x02345678",
                         "reg GPNDAT=0x1ffffffff",
                         "reg SROM_BW=-1",
                         "reg",
                         "open",
                         "open /dev/nothing",
                         "open /dev/x rwx",
                         "close 77",
                         "read 99 4",
                         "read x 4",
                         "read 0 -1",
                         "read 0 99999999",
                         "write 0",
                         "write 0 zz",
                         "write 0 \"a\" \"b\"",
                         "ioctl 0 FOO",
                         "ioctl 0 1 bytes",
                         "ioctl 0 1 bytes 1ff",
                         "poll 0 later",
                         "poll",
                         "serial 9 sent",
                         "serial 0 peer 9600,9,0,1",
                         "serial 0 peer 9600,8,0",
                         "serial 0 peer 0,8,0,1",
                         "serial connect 1 1",
                         "serial 0 send",
                         "serial x sent",
                         "fail nothing",
                         "fail kmalloc 0",
                         "fail kmalloc x",
                         "device add",
                         "device add X mem=1",
                         "device add X mem=0xffffffff,2",
                         "device add X irq=99999",
                         "device add X id=x",
                         "device remove X",
                         "bind nothing",
                         "unbind",
                         "trace show a b",
                         "trace",
                         "ls /tmp",
                         "dmesg -x",
                         "x \"unterminated",
                         "help nothing",
                         "!",
                         "relay 1",
                         "leds on",
                         "wave x",
                         "wave off",
                         "wave on",
                         "wave limit 0",
                         "wave on /nonexistent-dir/w.vcd",
                         "wave on /tmp/w.vcd NOPE"};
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
  EXPECT_NE(devs.find("FPGA_Tavrel_relay.19  driver=FPGA_Tavrel_relay mem=0x30000200,0x2\n"), std::string::npos)
      << devs;
  EXPECT_NE(devs.find("FPGA_Tavrel_relay.20  driver=- irq=120\n"), std::string::npos) << devs;
  EXPECT_NE(devs.find("spare.3  driver=- mem=0x3f000000,0x10 mem=0x3f000080,0x8 irq=5 irq=6\n"), std::string::npos)
      << devs;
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

// Completion of the word under the cursor, from what the console knows.
// A group added later: its command completes from its usage and from its
// completer.
class FrobGroup final : public CommandGroup {
 public:
  std::vector<Command> commands() override {
    return {{"frob", "frob on|off [--hard] [WHO]", "a command added later",
             [](Console&, const Console::Args&) { return true; }, false,
             [](Console&, const Console::Args& words) {
               return words.size() >= 2 ? Words{"alice", "bob"} : Words{};
             }}};
  }
};

TEST_F(ConsoleTest, CompletesCommandsPathsRegistersSignalsAndSubcommands) {
  if (have_module("FPGA_Tavrel_uart")) run("insmod FPGA_Tavrel_uart");
  con->add_group(std::make_unique<FrobGroup>());
  struct Case {
    const char* before;
    Words want;
  };
  std::vector<Case> cases = {
      {"sl", {"sleep"}},
      {"echo a; tr", {"trace"}},
      {"!rea", {"read"}},
      {"help ke", {"key"}},
      {"reg GPNC", {"GPNCON"}},
      {"reg SROM_BC", {"SROM_BC0", "SROM_BC1", "SROM_BC2", "SROM_BC3", "SROM_BC4", "SROM_BC5"}},
      {"serial 0 s", {"send", "sent", "stats"}},
      {"serial 0 peer f", {"follow"}},
      {"trace ", {"clear", "off", "on", "show"}},
      {"open /dev/x ", {"nonblock", "ro", "rw", "wo"}},
      {"dmesg -", {"--boot", "-c"}},
      {"frob on a", {"alice"}},
      {"frob ", {"--hard", "off", "on"}},
      {"insmod FPGA_Tavrel_re", {"FPGA_Tavrel_relay"}},
      {"rmmod Tavrel_L", {}},
      {"fail request_i", {"request_irq"}},
      {"fail cle", {"clear"}},
      {"help wa", {"wave"}},
      {"wave decode GPM", {"GPM2_ir_rx"}},
      {"wave of", {"off"}},
      {"wave off G", {}},
      {"bind FPGA_Tavrel_uart.",
       {"FPGA_Tavrel_uart.0", "FPGA_Tavrel_uart.1", "FPGA_Tavrel_uart.2", "FPGA_Tavrel_uart.3", "FPGA_Tavrel_uart.4",
        "FPGA_Tavrel_uart.5", "FPGA_Tavrel_uart.6", "FPGA_Tavrel_uart.7"}},
      {"wave on t.vcd uart3_", {"uart3_rx", "uart3_tx"}},
      {"unbind dm", {"dm8000"}},
      {"frob o", {"off", "on"}},
      {"frob on --", {"--hard"}},
      {"nosuch x", {}},
  };
  if (have_module("FPGA_Tavrel_uart")) cases.push_back({"rmmod FPGA_Tavrel_u", {"FPGA_Tavrel_uart"}});
  if (have_module("FPGA_Tavrel_uart"))
    cases.push_back({"open /dev/FPGA_Tavrel0",
                     {"/dev/FPGA_Tavrel00", "/dev/FPGA_Tavrel01", "/dev/FPGA_Tavrel02", "/dev/FPGA_Tavrel03",
                      "/dev/FPGA_Tavrel04", "/dev/FPGA_Tavrel05", "/dev/FPGA_Tavrel06", "/dev/FPGA_Tavrel07"}});
  for (const auto& c : cases) EXPECT_EQ(con->completions(c.before), c.want) << c.before;
  // The first word: every command, the later one included.
  const auto all = con->completions("");
  EXPECT_NE(std::find(all.begin(), all.end(), "frob"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "insmod"), all.end());
}

// The expect commands wait on the board's clock for text that has not been
// matched yet, and fail at their timeout with what came instead.
TEST_F(ConsoleTest, ExpectWaitsForTextOnTheVirtualClock) {
  if (!have_module("FPGA_Tavrel_uart")) GTEST_SKIP() << "serial module not built";
  run("insmod FPGA_Tavrel_uart; open /dev/FPGA_Tavrel02; ioctl 0 1 bytes 80 25 00 00 08 00 01 00");  // 9600 8N1
  // Text that came before the wait counts: no time passes.
  EXPECT_EQ(run("write 0 \"ab\\nlogin: \""), "wrote 10\n");
  const twin::ns_t t0 = now();
  const std::string got = run("serial 2 expect \"login:\" 1s");
  const auto& rx = board().serial().peer(2).received();
  ASSERT_GE(rx.size(), 9u);  // up to the colon at least
  EXPECT_EQ(got, "serial 2: \"login:\" at " + twin::format_timestamp(rx[8].time_ns) + "\n");
  EXPECT_EQ(now(), t0);
  // Matched text is used up; the rest (" ") is what the next wait sees.
  bool ok = true;
  const twin::ns_t t1 = now();
  EXPECT_EQ(run("serial 2 expect \"login:\" 250ms", &ok),
            "error: serial: no \"login:\"; timed out after 0.250000 s; seen: \" \"\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(now() - t1, twin::ms(250));

  // dmesg expect: a line with the text, after the last line it matched.
  const std::string line = run("dmesg expect \"init done\"");
  EXPECT_EQ(line.rfind("[    0.000000] FPGA uart", 0), 0u) << line;
  EXPECT_NE(line.find(" init done.\n"), std::string::npos) << line;
  EXPECT_EQ(run("dmesg expect \"init done\" 1s", &ok)
                .rfind("error: dmesg: no \"init done\"; timed out after 1.000000 s; seen: ", 0),
            0u);
  run("dmesg -c");
  if (have_module("FPGA_Tavrel_relay")) {
    EXPECT_EQ(run("insmod FPGA_Tavrel_relay; dmesg expect mem_res 1ms"),
              twin::format_timestamp(now()) + " Fdev->mem_res 30000200\n");
  }

  const char* bad[] = {
      "serial 2 expect",         "serial 2 expect \"\"", "serial 2 expect x 0s", "serial 2 expect x 5parsecs",
      "serial 2 expect x 1s 2s", "dmesg expect",         "dmesg expect x later"};
  for (const char* line : bad) {
    const std::string text = run(line, &ok);
    EXPECT_FALSE(ok) << line;
    EXPECT_EQ(text.rfind("error: ", 0), 0u) << line << ": " << text;
  }
}

// A port nobody configured keeps its line stopped, as on the board; the
// console says so: `serial N` and one notice at the first write of a stop.
TEST_F(ConsoleTest, StoppedSerialLineIsShownAndToldOnceAStop) {
  if (!have_module("FPGA_Tavrel_uart")) GTEST_SKIP() << "serial module not built";
  run("insmod FPGA_Tavrel_uart; open /dev/FPGA_Tavrel01");
  EXPECT_EQ(run("serial 1"),
            "serial 1: port not configured (divisor 0: the line is stopped until ioctl 1 sets it), rx fifo 0/4096, "
            "tx fifo 0/16\n"
            "serial 1: peer 115200 8N1, follows the port (its default while the port has no rate)\n");
  const std::string notice =
      "serial 1: written to while not configured: its line is stopped (divisor 0) and sends nothing until ioctl 1 "
      "sets it (for 115200 8N1: ioctl FD 1 bytes 00 c2 01 00 08 00 01 00); the first 16 bytes wait in the transmit "
      "FIFO, the rest is lost\n";
  EXPECT_EQ(run("write 0 \"hello\""), "wrote 5\n" + notice);
  EXPECT_EQ(run("write 0 \"again\""), "wrote 5\n");  // once a stop
  EXPECT_EQ(run("serial 1 send 31").find("(the port is not configured: its stopped line takes none)"),
            std::string("serial 1: peer sends 1 bytes at 115200 8N1 ").size());
  // Another port's first write is told on its own.
  run("open /dev/FPGA_Tavrel02");
  EXPECT_EQ(run("write 1 \"x\""), "wrote 1\n" + std::string("serial 2") + notice.substr(8));

  // Configured: `serial 1` shows the settings, writes are sent and not
  // told.
  run("ioctl 0 1 bytes 80 25 00 00 07 02 02 00");  // 9600 7E2
  EXPECT_EQ(run("write 0 \"!\""), "wrote 1\n");
  run("sleep 50ms");
  EXPECT_EQ(run("serial 1"),
            "serial 1: port 9600 7E2, rx fifo 0/4096, tx fifo 0/16\nserial 1: peer 9600 7E2, follows the port\n");
  std::string sent;
  for (const auto& b : board().serial().peer(1).received()) sent += static_cast<char>(b.byte);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), '!') << sent;
  EXPECT_NE(run("serial 1 stats").find(" tx_line_stopped=10 "), std::string::npos);
  bool ok = true;
  EXPECT_EQ(run("serial 9", &ok), "error: serial: bad port '9' (0 to 7)\n");
  EXPECT_FALSE(ok);
}

// Words as a shell has them: '...' is text as DATA is ("31" in quotes is
// two characters, not a byte), and a negative number is a number.
TEST_F(ConsoleTest, SingleQuotesAndNegativeNumbers) {
  EXPECT_EQ(run("echo 'a  \\n  b' '' x"), "a  \\n  b  x\n");
  EXPECT_EQ(run("serial 0 send '31'").rfind("serial 0: peer sends 2 bytes", 0), 0u);
  EXPECT_EQ(run("serial 0 send 31").rfind("serial 0: peer sends 1 bytes", 0), 0u);
  EXPECT_EQ(run("!echo 'open"), "error: unterminated quote\n");
  // CMD -1 is the unsigned 0xffffffff, as a C caller's -1: the call is made.
  const std::pair<const char*, const char*> ioctls[] = {
      {"!ioctl 99 -1", "error: ioctl: ioctl returned -9 (EBADF)\n"},
      {"!ioctl 99 -0x80000000 -1", "error: ioctl: ioctl returned -9 (EBADF)\n"},
      {"!ioctl 99 -0x80000001",
       "error: ioctl: bad CMD '-0x80000001' (a number or FIONREAD, FIONBIO, FIOCLEX, FIONCLEX, FIOASYNC)\n"},
      {"!ioctl 99 1 -0x80000001", "error: ioctl: bad argument '-0x80000001'\n"},
  };
  for (const auto& [line, want] : ioctls) EXPECT_EQ(run(line), want) << line;
}

// A usage error prints the usage the command was registered with: the
// whole first line, or the forms that the given words choose.
TEST_F(ConsoleTest, UsageErrorsPrintTheRegisteredUsage) {
  con->add_command(
      "frob", "frob on|off\nfrob on WHO   switch on\nfrob off      switch off", "a test command",
      [](Console& c, const Console::Args& a) { return c.usage_error({a.size() > 1 ? a[1] : "on"}); }, false);
  const std::pair<const char*, const char*> cases[] = {
      {"time x", "error: time: usage: time\n"},
      {"dmesg expect", "error: dmesg: usage: dmesg expect TEXT [TIMEOUT]\n"},
      {"serial 0 peer", "error: serial: usage: serial N peer BAUD,BITS,PARITY,STOP | serial N peer follow\n"},
      {"serial", "error: serial: usage: serial N [send|peer|sent|expect|stats ...] (help serial)\n"},
      {"ir remote nec 1", "error: ir: usage: ir remote nec ADDR CMD [repeats N]\n"},
      {"net capture", "error: net: usage: net capture FILE | off\n"},
      {"ifconfig a b c",
       "error: ifconfig: usage: ifconfig [IFACE [ADDRESS [netmask MASK]] "
       "[up|down|promisc|-promisc|allmulti|-allmulti]...]\n"},
      {"frob off", "error: frob: usage: frob off\n"},
      {"frob nosuch", "error: frob: usage: frob on|off (help frob)\n"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(run(line), want) << line;
  // Every usage starts with its command's name, as its errors do.
  for (const auto& [name, cmd] : con->commands())
    EXPECT_EQ(cmd.usage.rfind(name + " ", 0) == 0 || cmd.usage == name, true) << name;
}

// `help CMD` shows a command's summary once, without pointing at itself.
TEST_F(ConsoleTest, HelpOfOneCommand) {
  const std::string key = run("help key");
  EXPECT_EQ(key.rfind("key [press | release | hold DURATION | bounce MS]\n    the reset key on GPN2\nkey  ", 0), 0u)
      << key;
  EXPECT_EQ(testsupport::count(key, "the reset key on GPN2"), 1u) << key;
  EXPECT_EQ(key.find("(help key)"), std::string::npos) << key;
  EXPECT_NE(key.find("\nkey hold DURATION     press it now"), std::string::npos) << key;
  EXPECT_EQ(run("help time"), "time\n    print the board's virtual time\n");
  // The list keeps each command's pointer to its own help.
  EXPECT_NE(run("help").find("the reset key on GPN2 (help key)\n"), std::string::npos);
}

// A call that returns a count after the console's SIGINT (what it did
// before the signal) has succeeded: the count is no errno.
TEST_F(ConsoleTest, CallEndedBySigintWithACount) {
  con->add_command("nap", "nap", "an interruptible sleep that returns 1", [](Console& c, const Console::Args&) {
    long r = 0;
    if (!c.console_call(
            "nap",
            [&] {
              return c.board().console().start([]() -> long {
                kernel::sleep_ns(twin::sec(3600), nullptr);
                return 1;
              });
            },
            &r))
      return false;
    c.out() << "nap " << r << "\n";
    return true;
  });
  bool ok = false;
  EXPECT_EQ(run("nap", &ok), "nap: still blocked after 60.000000 s; interrupted with SIGINT, returned 1\nnap 1\n");
  EXPECT_TRUE(ok);
  EXPECT_FALSE(con->failed());
}

// The calls' buffers come from the console process's user memory and go
// back after each command: memory stays flat over any number of commands.
TEST_F(ConsoleTest, CommandsGiveTheirUserBuffersBack) {
  if (!have_module("FPGA_Tavrel_relay")) GTEST_SKIP() << "relay module not built";
  run("insmod FPGA_Tavrel_relay; open /dev/FPGA_Tavrel19 rw");
  const twin::PagedUserMemory& mem = console().paged();
  const std::size_t base = mem.mapped_bytes();
  for (const char* cmd : {"read 0 1", "read 0 100000", "write 0 01", "write 0 \"\"", "ioctl 0 FIONREAD",
                          "ioctl 0 5 bytes 01 02 03", "ioctl 0 5 7", "read 9 1"}) {
    for (int i = 0; i < 20; ++i) run(cmd);
    EXPECT_EQ(mem.mapped_bytes(), base) << cmd;
  }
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
  EXPECT_EQ(closed, "wave: " + file + " closed, " + std::to_string(text.size()) +
                        " bytes\n"
                        "wave: view: pulseview -I vcd:downsample=1000 -i " +
                        file + "\n");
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

// wave off names the sigrok-cli and PulseView commands for what was
// recorded; wave decode runs sigrok-cli, or says how to install it.
TEST_F(ConsoleTest, WaveDecodeWithSigrok) {
  if (!have_module("FPGA_Tavrel_uart")) GTEST_SKIP() << "serial module not built";
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "console_decode";
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  const std::string file = (dir / "line.vcd").string();
  run("insmod FPGA_Tavrel_uart; open /dev/FPGA_Tavrel01; ioctl 0 1 bytes 80 25 00 00 07 02 02 00");  // 9600 7E2
  bool ok = false;
  const std::string off = run("wave on " + file + " uart1 GPN9; sleep 1ms; write 0 \"hi\"; sleep 10ms; wave off", &ok);
  EXPECT_TRUE(ok) << off;
  // 9600 baud: 104 us a bit, 1 us samples keep 104 of them.
  const std::string uart = "uart:rx=uart1_tx:baudrate=9600:data_bits=7:parity=even:stop_bits=2";
  EXPECT_NE(
      off.find("\nwave: decode: sigrok-cli -I vcd:downsample=1000 -i " + file + " -P " + uart + " -A uart=rx-data\n"),
      std::string::npos)
      << off;
  EXPECT_NE(off.find("uart:rx=uart1_rx:baudrate=9600"), std::string::npos) << off;
  EXPECT_NE(off.find("\nwave: view: pulseview -I vcd:downsample=1000 -i " + file + "\n"), std::string::npos) << off;

  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Not installed: how to install it, and the command to run then.
  setenv("PATH", (dir / "bin").c_str(), 1);
  EXPECT_EQ(run("wave decode uart1", &ok),
            "error: wave: sigrok-cli is not installed (Debian: apt-get install sigrok-cli); "
            "then: sigrok-cli -I vcd:downsample=1000 -i " +
                file + " -P " + uart + " -A uart=rx-data\n");
  EXPECT_FALSE(ok);
  // A stand-in shows what sigrok-cli is given, and its failure fails the command.
  testsupport::put(dir / "bin/sigrok-cli", "#!/bin/sh\necho \"$@\"\nexit ${FAKE_STATUS:-0}\n");
  fs::permissions(dir / "bin/sigrok-cli", fs::perms::owner_all);
  EXPECT_EQ(run("wave decode uart1_tx", &ok),
            "-I vcd:downsample=1000 -i " + file + " -P " + uart + " -A uart=rx-data\n");
  EXPECT_TRUE(ok);
  setenv("FAKE_STATUS", "3", 1);
  EXPECT_NE(run("wave decode uart1", &ok).find("error: wave: sigrok-cli failed (exit status 3): sigrok-cli "),
            std::string::npos);
  EXPECT_FALSE(ok);
  unsetenv("FAKE_STATUS");
  setenv("PATH", saved_path.c_str(), 1);

  // The real one decodes the line, when it is there.
  if (std::system("command -v sigrok-cli >/dev/null 2>&1") == 0) {
    EXPECT_EQ(run("wave decode uart1", &ok), "uart-1: 68\nuart-1: 69\n");
    EXPECT_TRUE(ok);
  }
  for (const char* bad : {"wave decode GPN9", "wave decode relay0", "wave decode uart1_tx ir_nec", "wave decode"}) {
    EXPECT_EQ(run(bad, &ok).rfind("error: wave: ", 0), 0u) << bad;
    EXPECT_FALSE(ok) << bad;
  }
  run("wave on " + file + " uart1");
  EXPECT_EQ(run("wave decode uart1"), "error: wave: still recording; wave off first\n");
  run("wave off");
  fs::remove_all(dir);
}

// Random lines built from command words, numbers and junk: the console must
// answer each one and leave a working board behind.
TEST_F(ConsoleTest, FuzzedLinesNeverCrash) {
  const char* words[] = {"insmod",
                         "rmmod",
                         "lsmod",
                         "dmesg",
                         "ls",
                         "/dev",
                         "devices",
                         "device",
                         "add",
                         "reg",
                         "sleep",
                         "trace",
                         "on",
                         "show",
                         "off",
                         "open",
                         "close",
                         "read",
                         "write",
                         "ioctl",
                         "poll",
                         "serial",
                         "send",
                         "peer",
                         "sent",
                         "stats",
                         "connect",
                         "relay",
                         "leds",
                         "help",
                         "echo",
                         "time",
                         "0",
                         "1",
                         "7",
                         "8",
                         "-1",
                         "0x30000000",
                         "GPNDAT",
                         "SROM_BW",
                         "=",
                         ",",
                         ";",
                         "\"",
                         "\\",
                         "\"x\"",
                         "ro",
                         "nonblock",
                         "bytes",
                         "ff",
                         "mem=0x30000000,2",
                         "irq=119",
                         "id=3",
                         "9600,8,0,1",
                         "10ms",
                         "FIONREAD",
                         "/dev/FPGA_Tavrel00",
                         "!",
                         "#",
                         "\"\\x",
                         "\t",
                         "FPGA_Tavrel_uart",
                         "dm8000"};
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
