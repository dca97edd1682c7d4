// The tavrel-sim program: modes, exit status, seed banner.
#include <gtest/gtest.h>

#include <kernel/core.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include "tests/support/host.h"

namespace {

struct SimRun {
  int status = -1;
  std::string out;
  std::string err;  // standard error, when kept apart
  std::string tmp;  // the run's $TMPDIR (removed)
};

bool have_module(const std::string& name) {
  const auto m = kernel::available_modules();
  return std::find(m.begin(), m.end(), name) != m.end();
}

using testsupport::count;

// Runs tavrel-sim with `args` (shell words), standard input from /dev/null.
// The bridge's directories and a fresh board root (when a board program
// runs at boot) go to a directory of the test's own, removed afterwards.
// Standard error joins the output unless `split`.
SimRun sim(const std::string& args, bool split = false) {
  SimRun r;
  char tmp[] = "/tmp/tavrel-cli-XXXXXX";
  if (!mkdtemp(tmp)) return r;
  r.tmp = tmp;
  const std::string errfile = r.tmp + "/stderr";
  const std::string cmd = "TMPDIR=" + r.tmp + " " + TAVREL_SIM + " " + args + " </dev/null " +
                          (split ? "2>" + errfile : std::string("2>&1"));
  const testsupport::CommandResult c = testsupport::run_command(cmd);
  r.out = c.out;
  r.status = c.status;
  if (split) {
    std::ifstream in(errfile);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove_all(tmp);
  return r;
}

TEST(TavrelSim, ExitStatusAndOutput) {
  struct Case {
    const char* args;
    int status;
    std::vector<const char*> contains;
  };
  const Case cases[] = {
      {"", 0, {"tavrel-sim: seed 1\n"}},
      {"--seed 42 --bare run -e 'time; ls /dev'", 0, {"tavrel-sim: seed 42\n", "> time\n[    0.000000] 0 ns\n"}},
      {"--bare run -e 'echo a; frob; echo b'", 1,
       {"> echo a\na\n", "error: unknown command 'frob' (try help)\n", "> echo b\nb\n", "reproduce with --seed 1"}},
      {"--bare run -e '!frob'", 0, {"error: unknown command 'frob'"}},
      {"--bare run -e 'sleep 1s; reg SROM_BW'", 0, {"SROM_BW (0x70000000) = 0x"}},
      {"--bare run /nonexistent/script", 2, {"cannot read /nonexistent/script"}},
      {"--seed", 2, {"--seed needs a number"}},
      {"--frob", 2, {"unknown argument '--frob'"}},
      {"--help", 0, {"usage: tavrel-sim"}},
  };
  for (const auto& c : cases) {
    const SimRun r = sim(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    for (const char* s : c.contains) EXPECT_NE(r.out.find(s), std::string::npos) << c.args << ": " << s << "\n" << r.out;
  }
}

TEST(TavrelSim, ScriptFileAndNonInteractiveBoot) {
  char path[] = "/tmp/tavrel-script-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string script = "# a comment\necho one\n\nsleep 7.3s ; time\n";
  ASSERT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(fd);
  const SimRun r = sim(std::string("--bare run ") + path);
  unlink(path);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("> echo one\none\n> sleep 7.3s\n> time\n[    7.300000] 7300000000 ns\n"), std::string::npos) << r.out;

  // Without a terminal and without a command: boot log and nodes, then exit.
  const SimRun boot = sim("");
  EXPECT_EQ(boot.status, 0) << boot.out;
  if (boot.out.find("init done.") != std::string::npos) {
    EXPECT_NE(boot.out.find("> insmod FPGA_Tavrel_uart\n"), std::string::npos) << boot.out;
    EXPECT_NE(boot.out.find("/dev/FPGA_Tavrel00\n"), std::string::npos) << boot.out;
  }
  // What the boot script's programs print follows the command that ran them.
  EXPECT_EQ(count(boot.out, "exit status"), count(boot.out, "> exec reset_watch_daemon\nexit status 0\n")) << boot.out;
}

// The default boot (the daemon started through the bridge) twice with one
// seed: the same bytes on standard output, the bridge's random directories
// on standard error only, programs known by board pids (a spawn, a kill of
// the last one, the daemon's restart of the board when the reset key is
// held).
TEST(TavrelSim, DefaultBootRepeatsByteForByte) {
  const std::string args =
      "--seed 5 --grace 30000 run -e 'sleep 1s; ps; spawn sleep 100; kill; sleep 1s; ps; key hold 8s; sleep 9s; ps'";
  const SimRun a = sim(args, true);
  const SimRun b = sim(args, true);
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out.find("> spawn sleep 100\npid 10"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find(" killed by signal 15 (SIGTERM) sleep 100\n"), std::string::npos) << a.out;
  EXPECT_EQ(a.out.find(a.tmp), std::string::npos) << a.out;
  EXPECT_EQ(a.out.find("bridge:"), std::string::npos) << a.out;
  EXPECT_NE(a.err.find("board root: " + a.tmp + "/"), std::string::npos) << a.err;
  EXPECT_NE(a.err.find("bridge: " + a.tmp + "/"), std::string::npos) << a.err;
}

// A kernel oops makes the exit status non-zero even when every command
// succeeded. The console reaches one by declaring a serial device at an
// address nothing decodes and writing to its node. (No console input can
// make a BUG or a panic on a sound driver.)
TEST(TavrelSim, KernelOopsFailsTheRun) {
  if (!have_module("FPGA_Tavrel_uart")) GTEST_SKIP() << "serial module not built";
  const SimRun r = sim(
      "--bare run -e 'device add FPGA_Tavrel_uart id=20 mem=0x3f000000,0x10 mem=0x3f000080,0x10 irq=120; "
      "insmod FPGA_Tavrel_uart; open /dev/FPGA_Tavrel08; write 0 \"ab\"; echo done'");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.find("\nerror: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("] Internal error: Oops: 805 [#1] (write, console)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("> echo done\ndone\ntavrel-sim: failed ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" kernel reports); reproduce with --seed 1\n"), std::string::npos) << r.out;
}

}  // namespace
