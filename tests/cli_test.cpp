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
  std::string err;                // standard error, when kept apart
  std::string tmp;                // the run's $TMPDIR (removed)
  std::vector<std::string> left;  // what the run left in its $TMPDIR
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
  for (const auto& e : std::filesystem::directory_iterator(r.tmp))
    if (e.path().filename() != "stderr") r.left.push_back(e.path().filename().string());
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
      {"--bare run -e 'echo a; frob; echo b'",
       1,
       {"> echo a\na\n", "error: unknown command 'frob' (try help)\n", "> echo b\nb\n", "reproduce with --seed 1"}},
      {"--bare run -e '!frob'", 0, {"error: unknown command 'frob'"}},
      {"--bare run -e 'sleep 1s; reg SROM_BW'", 0, {"SROM_BW (0x70000000) = 0x"}},
      // Options before or after the command, with '=' or a separate word.
      {"--bare run -e time --seed=3", 0, {"tavrel-sim: seed 3\n"}},
      {"run --seed 0x10 --bare -e time", 0, {"tavrel-sim: seed 16\n"}},
      {"help", 0, {"Usage: tavrel-sim [OPTIONS]", "run", "shell", "attach"}},
      {"help run", 0, {"Usage: tavrel-sim run [OPTIONS] [FILE]", "-e CMDS"}},
      {"run --help", 0, {"Usage: tavrel-sim run [OPTIONS] [FILE]"}},
      {"--help", 0, {"Usage: tavrel-sim [OPTIONS]"}},
      {"--version", 0, {"tavrel-sim 0."}},
      // Usage errors: the bad word, then the usage; exit status 2.
      {"--bare run /nonexistent/script", 2, {"cannot read /nonexistent/script", "usage: tavrel-sim"}},
      {"--bare run /tmp", 2, {"run: /tmp is a directory", "usage: tavrel-sim"}},
      {"--bare run", 2, {"run needs one of FILE", "usage: tavrel-sim"}},
      {"--bare run -e time extra", 2, {"run needs one of FILE", "usage: tavrel-sim"}},
      {"--seed", 2, {"--seed", "usage: tavrel-sim"}},
      {"--seed -3 run -e time", 2, {"'-3' is not a number", "usage: tavrel-sim"}},
      {"--grace 9999999999 run -e time", 2, {"--grace", "usage: tavrel-sim"}},
      {"--frob", 2, {"not expected: --frob", "usage: tavrel-sim"}},
      {"frob", 2, {"not expected: frob", "usage: tavrel-sim"}},
      {"help frob", 2, {"help: no command 'frob'"}},
      {"--root /nonexistent/x run -e time", 2, {"--root /nonexistent/x: no such directory", "usage: tavrel-sim"}},
      {"--root /etc/passwd run -e time", 2, {"--root /etc/passwd: not a directory", "usage: tavrel-sim"}},
      // The host's root and system trees, after symbolic links and "..".
      {"--root / --bare run -e time", 2, {"--root /: the host's root directory", "usage: tavrel-sim"}},
      {"--root /tmp/.. --bare run -e time", 2, {"--root /tmp/..: the host's root directory (/)"}},
      {"--root /proc/self/root --bare run -e time", 2, {"--root /proc/self/root: the host's root directory (/)"}},
      {"--root /proc --bare run -e time", 2, {"--root /proc: in the host's system tree /proc"}},
      {"--root /sys/kernel --bare run -e time", 2, {"in the host's system tree /sys"}},
      {"--root /dev/ --bare run -e time", 2, {"in the host's system tree /dev"}},
      {"--root /usr/share --bare run -e time", 2, {"in the host's system tree /usr"}},
      {"--root /tmp/../etc --bare run -e time", 2, {"in the host's system tree /etc (/etc)"}},
      {"--root /var --bare run -e time", 2, {"--root /var: a top-level directory of the host"}},
  };
  for (const auto& c : cases) {
    const SimRun r = sim(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    for (const char* s : c.contains)
      EXPECT_NE(r.out.find(s), std::string::npos) << c.args << ": " << s << "\n" << r.out;
  }
}

// A symbolic link to a system tree is that tree; a link to a directory of
// the user's is a usable board root.
TEST(TavrelSim, BoardRootLinksAreFollowed) {
  char dir[] = "/tmp/tavrel-rootlink-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::filesystem::path d = dir;
  std::filesystem::create_directory(d / "mine");
  std::filesystem::create_symlink("/", d / "to-root");
  std::filesystem::create_symlink("/etc", d / "to-etc");
  std::filesystem::create_symlink(d / "mine", d / "to-mine");
  const SimRun root = sim("--root " + (d / "to-root").string() + " --bare run -e time");
  EXPECT_EQ(root.status, 2) << root.out;
  EXPECT_NE(root.out.find("the host's root directory (/)"), std::string::npos) << root.out;
  const SimRun etc = sim("--root " + (d / "to-etc").string() + " --bare run -e time");
  EXPECT_EQ(etc.status, 2) << etc.out;
  EXPECT_NE(etc.out.find("in the host's system tree /etc (/etc)"), std::string::npos) << etc.out;
  const SimRun mine = sim("--root " + (d / "to-mine").string() + " --bare run -e time");
  EXPECT_EQ(mine.status, 0) << mine.out;
  std::filesystem::remove_all(d);
}

// `tavrel-sim help CMD` of a console command prints what the console's
// `help CMD` prints, and leaves nothing behind.
TEST(TavrelSim, HelpOfAConsoleCommand) {
  for (const char* name : {"net", "ioctl", "serial", "exec", "kill", "dmesg"}) {
    const SimRun cli = sim(std::string("help ") + name, true);
    const SimRun con = sim(std::string("--bare run -e 'help ") + name + "'", true);
    const std::string echo = std::string("tavrel-sim: seed 1\n> help ") + name + "\n";
    ASSERT_EQ(con.out.rfind(echo, 0), 0u) << con.out;
    EXPECT_EQ(cli.status, 0) << name << ": " << cli.out << cli.err;
    EXPECT_EQ(cli.out, con.out.substr(echo.size())) << name;
    EXPECT_EQ(cli.err, "") << name;
    EXPECT_TRUE(cli.left.empty()) << name;
  }
}

// A board root the twin made itself goes at exit unless --keep-root, or the
// run failed: then it stays and standard error says where.
TEST(TavrelSim, MadeBoardRootGoesAtExit) {
  const SimRun ok = sim("--bare run -e 'exec true'", true);
  ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
  ASSERT_NE(ok.err.find("board root: " + ok.tmp + "/tavrel-root-"), std::string::npos) << ok.err;
  EXPECT_TRUE(ok.left.empty()) << ok.left.front();

  const SimRun kept = sim("--bare --keep-root run -e 'exec true'", true);
  ASSERT_EQ(kept.left.size(), 1u) << kept.err;
  EXPECT_EQ(kept.left[0].rfind("tavrel-root-", 0), 0u) << kept.left[0];

  const SimRun failed = sim("--bare run -e 'exec false'", true);
  EXPECT_EQ(failed.status, 1) << failed.out;
  ASSERT_EQ(failed.left.size(), 1u) << failed.err;
  EXPECT_NE(failed.err.find("the board root stays: " + failed.tmp + "/" + failed.left[0] + "\n"), std::string::npos)
      << failed.err;
}

// `run -` driven over a pipe by a Python program that waits for each
// answer before it sends the next command: plain text, then --json.
TEST(TavrelSim, RunFromAPipeAnswersEachCommand) {
  char dir[] = "/tmp/tavrel-pipe-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/client.py";
  testsupport::put(script, R"PY(
import json, os, select, subprocess, sys
sim = sys.argv[1]

class Console:
    def __init__(self, *args):
        self.p = subprocess.Popen([sim, "--bare", "--seed", "7", "run", "-", *args], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buf = b""
    def send(self, line):
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()
    def until(self, text):
        # The answer must come while the pipe stays open: nothing is sent
        # before it has arrived.
        while text.encode() not in self.buf:
            r, _, _ = select.select([self.p.stdout], [], [], 20)
            chunk = os.read(self.p.stdout.fileno(), 65536) if r else b""
            if not chunk:
                sys.exit("no %r in %r" % (text, self.buf))
            self.buf += chunk
        at = self.buf.index(text.encode()) + len(text)
        seen, self.buf = self.buf[:at], self.buf[at:]
        return seen.decode()
    def record(self):
        return json.loads(self.until("\n"))
    def end(self):
        self.p.stdin.close()
        return self.p.wait(20)

plain = Console()
plain.until("tavrel-sim: seed 7\n")
plain.send("echo ping")
plain.until("> echo ping\nping\n")
plain.send("sleep 20ms; time")
plain.until("20000000 ns\n")
assert plain.end() == 0

js = Console("--json")
start = js.record()
assert start["type"] == "start" and start["seed"] == 7, start
js.send("echo ping")
r = js.record()
assert r == {"type": "command", "command": "echo ping", "ok": True, "output": "ping\n", "errors": [], "log": [],
             "start_ns": 0, "end_ns": 0, "kernel_reports": 0}, r
js.send("sleep 20ms; time")
assert js.record()["end_ns"] == 20000000
r = js.record()
assert r["command"] == "time" and r["output"] == "[    0.020000] 20000000 ns\n", r
js.send("!read 99 1")
r = js.record()
assert r["ok"] and r["errors"] == ["read: read returned -9 (EBADF)"], r
js.send("frob")
r = js.record()
assert not r["ok"] and r["errors"] == ["unknown command 'frob' (try help)"] and r["output"] == "", r
status = js.end()
end = js.record()
assert end["type"] == "end" and end["status"] == 1 and end["seed"] == 7 and status == 1, (end, status)
print("ok")
)PY");
  const testsupport::CommandResult r = testsupport::run_command("python3 " + script + " " TAVREL_SIM " 2>&1");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

// Kernel log lines a command brings go to its record, in order.
TEST(TavrelSim, JsonRecordsCarryTheKernelLog) {
  if (!have_module("FPGA_Tavrel_relay")) GTEST_SKIP() << "relay module not built";
  const SimRun r =
      sim("--bare run --json -e 'insmod FPGA_Tavrel_relay; open /dev/FPGA_Tavrel19; write 0 \"\\x05\"'", true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\"command\":\"insmod FPGA_Tavrel_relay\",\"ok\":true,\"output\":\"\",\"errors\":[],\"log\":"
                       "[\"[    0.000000] Fdev->mem_res 30000200\","),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"output\":\"wrote 1\\n\",\"errors\":[],\"log\":[\"[    0.000000] buff[0] 5\"]"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("> "), std::string::npos) << r.out;  // no echo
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
  EXPECT_NE(r.out.find("> echo one\none\n> sleep 7.3s\n> time\n[    7.300000] 7300000000 ns\n"), std::string::npos)
      << r.out;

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
  const SimRun r =
      sim("--bare run -e 'device add FPGA_Tavrel_uart id=20 mem=0x3f000000,0x10 mem=0x3f000080,0x10 irq=120; "
          "insmod FPGA_Tavrel_uart; open /dev/FPGA_Tavrel08; write 0 \"ab\"; echo done'");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.find("\nerror: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("] Internal error: Oops: 805 [#1] (write, console)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("> echo done\ndone\ntavrel-sim: failed ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" kernel reports); reproduce with --seed 1\n"), std::string::npos) << r.out;
}

}  // namespace
