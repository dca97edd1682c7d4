// tavrel-sim with real host programs on the board: the console's program
// commands, relay and LED writes from a shell and from Python, reboot
// restarting the board with the root's files kept, the reset key through
// the daemon to a restored database and a restarted board, and same-seed
// output without host programs.
//
// The grace period is long: virtual time never moves on without a program,
// so what the assertions see does not depend on the machine's load.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <signal.h>
#include <utility>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <cstddef>
#include <unistd.h>
#include "tests/support/host.h"

namespace {
namespace fs = std::filesystem;

struct SimRun {
  int status = -1;
  std::string out;
};

using testsupport::count;
using testsupport::slurp;

// Parts of the board built with this tree (",fpga_uart,relay,...,").
bool built(const char* what) {
  return std::string(TAVREL_BUILT).find("," + std::string(what) + ",") != std::string::npos;
}

class TwinCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::temp_directory_path() / ("twin-test-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    root_ = dir_ / "root";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `script` with tavrel-sim; the bridge's directories go below dir_.
  SimRun run(const std::string& script, const std::string& flags = "") {
    const fs::path file = dir_ / "script";
    std::ofstream(file) << script;
    const std::string cmd = "TMPDIR=" + (dir_ / "tmp").string() + " " TAVREL_SIM " --grace 30000 --root " +
                            root_.string() + " " + flags + " run " + file.string() + " </dev/null 2>&1";
    const testsupport::CommandResult c = testsupport::run_command(cmd);
    SimRun r;
    r.out = c.out;
    r.status = c.status;
    return r;
  }

  fs::path dir_, root_;
};

TEST_F(TwinCli, ProgramCommands) {
  const SimRun r =
      run("!exec sh -c \"echo out; echo err >&2; exit 3\"\n"
          "!exec no-such-program-here\n"
          "exec --stdin \"abc\\n\" cat\n"
          "spawn sh -c \"echo first; sleep 10; echo second\"\n"
          "sleep 2s\n"
          "output\n"
          "sleep 10s\n"
          "output\n"
          "spawn sleep 100\n"
          "ps\n"
          "kill\n"
          "sleep 1s\n"
          "ps\n"
          "spawn sleep 100\n"
          "kill 105 KILL\n"
          "sleep 1s\n"
          "!kill 2147483\n"
          "!output 2147483\n"
          "ps\n",
          "--bare");
  const std::string& o = r.out;
  EXPECT_EQ(r.status, 0) << o;
  EXPECT_NE(o.find("out\nerr\nexit status 3\n"), std::string::npos) << o;
  EXPECT_NE(o.find("exec: no-such-program-here: program not found\n"), std::string::npos) << o;
  EXPECT_NE(o.find("> exec --stdin \"abc\\n\" cat\nabc\nexit status 0\n"), std::string::npos) << o;
  // output: what was printed so far, then all of it.
  // Board pids from 100 in the order the board meets its programs (the
  // shell's own `sleep 10` child is 103); a failed start takes none.
  EXPECT_NE(o.find("> output\nfirst\n> sleep 10s\n> output\nfirst\nsecond\n> spawn sleep 100\npid 104\n"),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("  104 running               sleep 100\n"), std::string::npos) << o;
  EXPECT_NE(o.find("  104 killed by signal 15 (SIGTERM) sleep 100\n"), std::string::npos) << o;
  EXPECT_NE(o.find("> spawn sleep 100\npid 105\n> kill 105 KILL\n"), std::string::npos) << o;
  EXPECT_NE(o.find("  105 killed by signal 9 (SIGKILL) sleep 100\n"), std::string::npos) << o;
  EXPECT_NE(o.find("error: kill: no program with pid 2147483\n"), std::string::npos) << o;
  EXPECT_NE(o.find("error: output: no program with pid 2147483\n"), std::string::npos) << o;
  EXPECT_NE(o.find("  102 exit status 0         sh -c echo first; sleep 10; echo second\n"), std::string::npos) << o;
}

TEST_F(TwinCli, RelayAndLedsFromRealPrograms) {
  if (!built("relay") || !built("led")) GTEST_SKIP() << "relay or LED module not built";
  const SimRun r =
      run("relay\n"
          "exec sh -c \"printf '\\\\245' > /dev/FPGA_Tavrel19\"\n"
          "relay\n"
          "exec sh -c \"printf '\\\\005\\\\003' > /dev/Tavrel_Led\"\n"
          "leds\n"
          "exec /usr/bin/python3 -c \"import os; fd = os.open('/dev/Tavrel_Led', os.O_WRONLY); print(os.write(fd, "
          "bytes([3])))\"\n"
          "leds\n");
  const std::string& o = r.out;
  EXPECT_EQ(r.status, 0) << o;
  EXPECT_NE(o.find("> relay\nrelay 0x00: out0=0 out1=0 out2=0 out3=0 out4=0 out5=0 out6=0 out7=0\n"), std::string::npos)
      << o;
  EXPECT_NE(o.find("relay 0xa5: out0=1 out1=0 out2=1 out3=0 out4=0 out5=1 out6=0 out7=1\n"), std::string::npos) << o;
  // Two bytes in one write: the first one is the state, the count is 2.
  EXPECT_NE(o.find("> leds\nleds: GPN9=1 GPN10=0 GPN11=1\n"), std::string::npos) << o;
  EXPECT_NE(o.find("\n1\nexit status 0\n"), std::string::npos) << o;
  EXPECT_NE(o.find("> leds\nleds: GPN9=0 GPN10=1 GPN11=1\n"), std::string::npos) << o;
}

TEST_F(TwinCli, RebootRestartsTheBoardAndKeepsTheRoot) {
  const SimRun r =
      run("exec sh -c \"echo kept > /var/note\"\n"
          "sleep 3s\n"
          "!exec /usr/bin/python3 -c \"import ctypes; ctypes.CDLL(None).reboot(0x01234567); print('returned')\"\n"
          "time\n"
          "exec cat /var/note\n"
          "ps\n");
  const std::string& o = r.out;
  EXPECT_EQ(r.status, 0) << o;
  EXPECT_NE(o.find(" reboot(RB_AUTOBOOT) by pid "), std::string::npos) << o;
  EXPECT_NE(o.find(": the board restarts\nboard restarted (1 restart)\n"), std::string::npos) << o;
  EXPECT_EQ(o.find("\nreturned\n"), std::string::npos) << o;  // the call never returns
  EXPECT_NE(o.find("killed by signal 9 (SIGKILL)\n"), std::string::npos) << o;
  // A fresh board: its clock starts again, the boot script ran twice.
  EXPECT_NE(o.find("> time\n[    0."), std::string::npos) << o;
  if (built("fpga_uart")) {
    EXPECT_EQ(count(o, "> insmod FPGA_Tavrel_uart\n"), 2u) << o;
  }
  if (built("reset_watch_daemon")) {
    EXPECT_EQ(count(o, "> exec reset_watch_daemon\nexit status 0\n"), 2u) << o;
    // Only the new board's daemon is running.
    EXPECT_EQ(count(o.substr(o.rfind("> ps\n")), "running               reset_watch_daemon"), 1u) << o;
  }
  EXPECT_NE(o.find("> exec cat /var/note\nkept\nexit status 0\n"), std::string::npos) << o;
  EXPECT_EQ(slurp(root_ / "var/note"), "kept\n");
}

// A raw reboot system call of a statically linked program (no preload
// library to catch it) restarts the board as libc's reboot does; the host
// never sees it.
TEST_F(TwinCli, RawRebootOfAStaticProgramRestartsTheBoard) {
  const SimRun r =
      run("sleep 1s\n"
          "!exec " TAVREL_SYSCALL_PROBE
          " reboot\n"
          "time\n");
  const std::string& o = r.out;
  EXPECT_EQ(r.status, 0) << o;
  EXPECT_NE(o.find("rebooting\n"), std::string::npos) << o;
  EXPECT_EQ(o.find("reboot -1"), std::string::npos) << o;  // the call never returns
  EXPECT_NE(o.find(" reboot(RB_AUTOBOOT) by pid "), std::string::npos) << o;
  EXPECT_NE(o.find(": the board restarts\nboard restarted (1 restart)\n"), std::string::npos) << o;
  EXPECT_NE(o.find("> time\n[    0."), std::string::npos) << o;
}

// The whole chain: key held past the threshold, the driver's answer, the
// daemon's restore and reboot, the board restarted with the daemon again.
TEST_F(TwinCli, KeyHoldRestoresTheDatabaseAndRestartsTheBoard) {
  if (!built("reset_watch_daemon") || !built("reset_key")) GTEST_SKIP() << "reset key module or daemon not built";
  fs::create_directories(root_ / "server/backups");
  std::ofstream(root_ / "server/backups/velm-config.db") << "backup copy\n";
  std::ofstream(root_ / "server/velm-config.db") << "live copy\n";
  const SimRun r =
      run("key hold 5s\n"
          "sleep 6s\n"
          "exec cat /server/velm-config.db\n"
          "key hold 8s\n"
          "sleep 10s\n"
          "exec cat /server/velm-config.db\n"
          "key\n"
          "dmesg --boot -1\n"
          "logread --boot -1\n"
          "!dmesg --boot -2\n");
  const std::string& o = r.out;
  EXPECT_EQ(r.status, 0) << o;
  // Five seconds are not enough; eight are.
  EXPECT_NE(o.find("> exec cat /server/velm-config.db\nlive copy\n"), std::string::npos) << o;
  EXPECT_EQ(count(o, "board restarted (1 restart)\n"), 1u) << o;
  EXPECT_NE(o.find("> exec cat /server/velm-config.db\nbackup copy\n"), std::string::npos) << o;
  EXPECT_EQ(count(o, "> exec reset_watch_daemon\nexit status 0\n"), 2u) << o;
  EXPECT_EQ(slurp(root_ / "server/velm-config.db"), "backup copy\n");
  EXPECT_FALSE(slurp(root_ / "var/out").empty());
  // The new board's key is a new key, released.
  EXPECT_NE(o.find("> key\nkey released, GPN2=0"), std::string::npos) << o;
  // The restore is told once, before the restart it led to (the daemon
  // says nothing of it); the boot before keeps its kernel log and syslog.
  const std::string told =
      "board: /server/velm-config.db replaced by a copy of /server/backups/velm-config.db (the factory restore)\n";
  EXPECT_EQ(count(o, told), 1u) << o;
  EXPECT_LT(o.find(told), o.find(" reboot(RB_AUTOBOOT) by pid ")) << o;
  const std::string before = o.substr(o.find("> dmesg --boot -1\n"));
  EXPECT_NE(before.find("] TAVREL reset,bye "), std::string::npos) << before;
  const std::string syslog = before.substr(before.find("> logread --boot -1\n"));
  EXPECT_NE(syslog.find(" tavrel mydaemon[101]: daemonize() successed!\n"), std::string::npos) << syslog;
  EXPECT_NE(o.find("> !dmesg --boot -2\nerror: dmesg: no boot '-2' (0 this boot, -1 to -1 the earlier ones kept)\n"),
            std::string::npos)
      << o;
}

// With board programs waiting inside the board, a console read that nothing
// will satisfy ends at once, as on the bare board: the clock stays.
TEST_F(TwinCli, BlockedCallWithProgramsEndsWithoutMovingTheClock) {
  if (!built("fpga_uart")) GTEST_SKIP() << "serial module not built";
  const SimRun r =
      run("spawn sh -c \"exec cat /dev/FPGA_Tavrel01\"\n"
          "sleep 1s\n"
          "open /dev/FPGA_Tavrel00\n"
          "!read 0 1\n"
          "time\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("error: read: would block forever (nothing left to happen); interrupted with SIGINT, "
                       "returned -512 (ERESTARTSYS)\n> time\n[    1."),
            std::string::npos)
      << r.out;
}

// serial N expect waits on the board's clock until the far end has the
// text a program sends later.
TEST_F(TwinCli, SerialExpectWaitsForWhatAProgramSends) {
  if (!built("fpga_uart")) GTEST_SKIP() << "serial module not built";
  const SimRun r =
      run("open /dev/FPGA_Tavrel02\n"
          "ioctl 0 1 bytes 00 c2 01 00 08 00 01 00\n"
          "close 0\n"  // a port has one user at a time; its settings stay
          "time\n"
          "spawn sh -c \"sleep 1; printf 'login: ' > /dev/FPGA_Tavrel02\"\n"
          "serial 2 expect \"login:\" 5s\n"
          "time\n");
  EXPECT_EQ(r.status, 0) << r.out;
  // The text arrives a second (and the characters' time) after the spawn,
  // and the wait ends there, not at its timeout (the boot's length does not
  // matter).
  auto time_after = [&](const std::string& what, std::size_t from) {
    const std::size_t at = r.out.find(what, from);
    double t = -1;
    if (at != std::string::npos) std::sscanf(r.out.c_str() + at + what.size(), "%lf", &t);
    return std::pair{t, at == std::string::npos ? at : at + what.size()};
  };
  const auto [before, next] = time_after("> time\n[", 0);
  const auto [seen, seen_at] = time_after("> serial 2 expect \"login:\" 5s\nserial 2: \"login:\" at [", 0);
  ASSERT_GT(before, 0) << r.out;
  ASSERT_NE(seen_at, std::string::npos) << r.out;
  EXPECT_GE(seen - before, 1.0) << r.out;
  EXPECT_LT(seen - before, 1.1) << r.out;
  EXPECT_EQ(time_after("> time\n[", seen_at).first, seen) << r.out;
  // The run ends while the program's write still paces its last bytes: the
  // ended program's call returns on the board and gives the port back
  // before the twin goes (it waited 5 s of wall time twice, then left the
  // port unreleased).
  EXPECT_NE(r.out.find("] bye 2\n", seen_at), std::string::npos) << r.out;
}

// output expect: a program's output on the board's clock; what it printed
// after the last match, and what it printed instead at the timeout.
TEST_F(TwinCli, OutputExpectWaitsForAProgram) {
  const SimRun r =
      run("spawn sh -c \"sleep 2; echo ready; sleep 1; echo again; sleep 100\"\n"
          "output expect 100 ready 5s\n"
          "time\n"
          "!output expect 100 ready 500ms\n"
          "time\n"
          "output expect 100 again\n"
          "!output expect 101 x\n"
          "!output expect 100\n",
          "--bare");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("> output expect 100 ready 5s\npid 100: \"ready\" at [    2.000000]\n> time\n[    2.000000]"),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("error: output: no \"ready\"; timed out after 0.500000 s; seen: \"\\n\"\n> time\n[    2.500000]"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("pid 100: \"again\" at [    3.000000]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("error: output: no program with pid 101 started from the console\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("error: output: usage: output expect PID TEXT [TIMEOUT]\n"), std::string::npos) << r.out;
}

// An ordinary user's board: the programs run in a user namespace of the
// twin's, as that user with no capability; a board path acts on the board
// root, the rest of the host's tree is read-only to them, another host
// process's root is closed, and the board's nodes still work.
TEST_F(TwinCli, AnOrdinaryUsersBoardProgramsStayInTheirSandbox) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  const uid_t nobody = 65534;
  const std::string tag = std::to_string(getpid());
  const fs::path shadowed = "/var/tmp/tavrel-user-" + tag, visible = "/run/tavrel-user-" + tag;
  for (const fs::path& d : {shadowed, visible}) {
    fs::remove_all(d);
    fs::create_directories(d);
    std::ofstream(d / "t") << "host\n";
    fs::permissions(d / "t", fs::perms(0644));
    ASSERT_EQ(chown(d.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown((d / "t").c_str(), nobody, nobody), 0);
  }
  for (const fs::path& d : {dir_, dir_ / "tmp"}) ASSERT_EQ(chown(d.c_str(), nobody, nobody), 0);
  const std::string before_shadowed = slurp(shadowed / "t"), before_visible = slurp(visible / "t");
  const fs::path file = dir_ / "script";
  std::ofstream(file) << "exec sh -c \"id -u; grep CapEff /proc/self/status; mkdir -p " + shadowed.string() +
                             "; echo board > " + shadowed.string() + "/t; chmod 600 " + shadowed.string() +
                             "/t; echo x > " + visible.string() +
                             "/t; ls /proc/1/root; true\"\n"
                             "insmod FPGA_Tavrel_relay\n"
                             "exec sh -c \"printf '\\\\245' > /dev/FPGA_Tavrel19\"\n"
                             "relay\n";
  const testsupport::CommandResult c = testsupport::run_command(
      "cd " + dir_.string() +
      " && setpriv --reuid=65534 --regid=65534 --clear-groups env TMPDIR=" + (dir_ / "tmp").string() +
      " " TAVREL_SIM " --bare --grace 30000 --root " + root_.string() + " run " + file.string() + " </dev/null 2>&1");
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_NE(c.out.find("\n65534\nCapEff:\t0000000000000000\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find(visible.string() + "/t: Read-only file system"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("/proc/1/root': Permission denied"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("relay 0xa5:"), std::string::npos) << c.out;
  EXPECT_EQ(slurp(root_ / ("var" + shadowed.string().substr(4)) / "t"), "board\n");
  // The host's files as they were.
  EXPECT_EQ(slurp(shadowed / "t"), before_shadowed);
  EXPECT_EQ(slurp(visible / "t"), before_visible);
  EXPECT_EQ(fs::status(shadowed / "t").permissions(), fs::perms(0644));
  fs::remove_all(shadowed);
  fs::remove_all(visible);
}

// Where the host lets no namespace be made (here: unshare refused to the
// twin by a filter), tavrel-sim says so at start and starts no board
// program, unless --unconfined asks for programs on the host.
TEST_F(TwinCli, WithoutNamespacesBoardProgramsAreRefusedUnlessUnconfined) {
  auto run_without_unshare = [&](const std::string& flags) {
    const fs::path file = dir_ / "script";
    std::ofstream(file) << "exec sh -c \"echo ran\"\n";
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      // unshare(2) fails with EPERM, every other call is allowed.
      sock_filter code[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        _exit(126);
      const std::string tmp = "TMPDIR=/tmp";  // a bridge socket's path must stay short
      putenv(const_cast<char*>(tmp.c_str()));
      execl("/bin/sh", "sh", "-c",
            (std::string(TAVREL_SIM) + " --bare --root " + root_.string() + " " + flags + " run " + file.string() +
             " </dev/null")
                .c_str(),
            nullptr);
      _exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return std::make_pair(WIFEXITED(st) ? WEXITSTATUS(st) : -1, text);
  };
  const auto [refused, said] = run_without_unshare("");
  EXPECT_EQ(refused, 1) << said;
  EXPECT_EQ(said.find("tavrel-sim: board programs cannot be confined here ("), said.find("tavrel-sim: board programs"))
      << said;
  EXPECT_NE(said.find("): none will be started; --unconfined runs them on the host as they are\n"), std::string::npos)
      << said;
  EXPECT_NE(said.find("error: exec: sh: not started: board programs cannot be confined here"), std::string::npos)
      << said;
  EXPECT_EQ(said.find("\nran\n"), std::string::npos) << said;
  const auto [ran, told] = run_without_unshare("--unconfined");
  EXPECT_EQ(ran, 0) << told;
  EXPECT_NE(told.find("tavrel-sim: --unconfined: board programs run on the host as they are;"), std::string::npos)
      << told;
  EXPECT_NE(told.find("\nran\nexit status 0\n"), std::string::npos) << told;
}

// A board program lists the board's /dev: its nodes, as the device manager
// makes them, and the host's ordinary entries (no other host node), and
// each node stats as the board's.
TEST_F(TwinCli, BoardProgramsListTheBoardsDev) {
  if (!built("relay")) GTEST_SKIP() << "relay module not built";
  const std::string ordinary =
      "'fd', 'full', 'null', 'ptmx', 'pts', 'random', 'shm', 'stderr', 'stdin', 'stdout', "
      "'tty', 'urandom', 'zero'";
  const SimRun r =
      run("exec ls /dev\n"
          "exec ls -l /dev\n"
          "exec /usr/bin/python3 -c \"import os; print(sorted(os.listdir('/dev/')))\"\n"
          "exec ls /dev/pts\n",
          "--bare");
  EXPECT_EQ(r.status, 0) << r.out;
  // Nothing loaded, no board node listed.
  EXPECT_EQ(r.out.find("FPGA_Tavrel"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ntotal 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n[" + ordinary + "]\nexit status 0\n"), std::string::npos) << r.out;
  const SimRun l =
      run("insmod FPGA_Tavrel_relay\n"
          "exec ls -1 /dev\n"
          "exec ls -l /dev\n"
          "exec /usr/bin/python3 -c \"import os; print(sorted(os.listdir('/dev/')))\"\n"
          "exec sh -c \"ls /dev/pts >/dev/null && echo host\"\n",
          "--bare");
  EXPECT_EQ(l.status, 0) << l.out;
  EXPECT_NE(l.out.find("\nFPGA_Tavrel19\nfd\nfull\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("total 0\ncrw-rw---- 1 "), std::string::npos) << l.out;
  EXPECT_NE(l.out.find(", 19 Jan  1  1970 FPGA_Tavrel19\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("\n['FPGA_Tavrel19', " + ordinary + "]\nexit status 0\n"), std::string::npos) << l.out;
  // Below /dev the host's directories stay the host's.
  EXPECT_NE(l.out.find("\nhost\nexit status 0\n"), std::string::npos) << l.out;
}

// logread: what the board's programs logged, busybox's format, board time
// and board pids.
TEST_F(TwinCli, LogreadShowsTheBoardsSyslog) {
  const SimRun r = run(
      "sleep 7s\n"
      "exec /usr/bin/python3 -c \"import syslog; syslog.openlog('probe', syslog.LOG_PID); syslog.syslog('hello')\"\n"
      "exec /usr/bin/python3 -c \"import syslog; syslog.openlog('quiet'); syslog.syslog('no pid')\"\n"
      "logread\n");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string log = r.out.substr(r.out.rfind("> logread\n"));
  EXPECT_NE(log.find("Jan  1 00:00:07 tavrel probe[" + std::to_string(built("reset_watch_daemon") ? 102 : 100) +
                     "]: hello\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(log.find("Jan  1 00:00:07 tavrel quiet: no pid\n"), std::string::npos) << r.out;
  if (built("reset_watch_daemon")) {
    EXPECT_EQ(log.rfind("> logread\nJan  1 00:00:00 tavrel mydaemon[101]: daemonize() successed!\n", 0), 0u) << r.out;
  }
}

TEST_F(TwinCli, SameSeedSameOutputWithoutHostPrograms) {
  const std::string script =
      "insmod FPGA_Tavrel_uart\n"
      "trace on\n"
      "open /dev/FPGA_Tavrel02\n"
      "ioctl 0 1 bytes 80 25 00 00 08 00 01 00\n"
      "serial 2 send \"abc\"\n"
      "key bounce 5\n"
      "key hold 300ms\n"
      "sleep 1s\n"
      "read 0 8\n"
      "key\n"
      "trace show UART2\n"
      "time\n";
  if (!built("fpga_uart")) GTEST_SKIP() << "serial module not built";
  const SimRun a = run(script, "--bare --seed 7 --chaos");
  const SimRun b = run(script, "--bare --seed 7 --chaos");
  EXPECT_EQ(a.status, 0) << a.out;
  EXPECT_EQ(a.out, b.out);
  // Another seed moves the handler's reads of the port (and the banner).
  const SimRun c = run(script, "--bare --seed 8 --chaos");
  EXPECT_EQ(c.status, 0) << c.out;
  const auto reads = [](const std::string& out) { return out.substr(out.find("> trace show UART2\n")); };
  EXPECT_NE(reads(a.out), reads(c.out)) << a.out << c.out;
  EXPECT_NE(a.out.find("read 3: 61 62 63  \"abc\"\n"), std::string::npos) << a.out;
  EXPECT_EQ(a.out.find("board root:"), std::string::npos) << a.out;  // no bridge was started
}

}  // namespace

// A twin that is killed cannot end its programs; each of them ends at its
// next board call instead of getting EIO for ever (a program looping on a
// node, as the reset daemon does, would spin against a board root nobody
// serves).
TEST_F(TwinCli, ProgramsEndWhenTheirTwinIsKilled) {
  if (!built("reset_key")) GTEST_SKIP() << "needs the reset-key node";
  const fs::path pidfile = dir_ / "pid";
  const fs::path script = dir_ / "script";
  // A detached child, as a daemon is (a direct child of the twin would be
  // ended by the host when the twin dies), loops on the reset-key node;
  // its parent waits outside the board. One console line: the console
  // turns the \n escapes into the lines of the program.
  std::ofstream(script) << "exec /usr/bin/python3 -c \"import os, signal\\n"
                           "open('"
                        << pidfile.string()
                        << ".parent', 'w').write(str(os.getpid()))\\n"
                           "if os.fork() == 0:\\n"
                           "    os.setsid()\\n"
                           "    fd = os.open('/dev/Tavrel_UART_Reset', os.O_RDONLY)\\n"
                           "    open('"
                        << pidfile.string()
                        << "', 'w').write(str(os.getpid()))\\n"
                           "    while True:\\n"
                           "        try: os.read(fd, 1)\\n"
                           "        except OSError: pass\\n"
                           "signal.pause()\"\n";
  const pid_t twin = fork();
  ASSERT_GE(twin, 0);
  if (twin == 0) {
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    freopen("/dev/null", "w", stdout);
    execl(TAVREL_SIM, TAVREL_SIM, "--grace", "30000", "--root", root_.c_str(), "run", script.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_t prog = 0;
  for (int i = 0; i < 3000 && prog <= 0; ++i) {
    std::ifstream in(pidfile);
    if (!(in >> prog)) {
      prog = 0;
      usleep(10'000);
    }
  }
  ASSERT_GT(prog, 0) << "the program never started";
  kill(twin, SIGKILL);
  waitpid(twin, nullptr, 0);
  pid_t parent = 0;
  std::ifstream(pidfile.string() + ".parent") >> parent;
  // Gone, or a zombie waiting for its new parent.
  auto gone = [](pid_t p) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  };
  for (pid_t p : {prog, parent}) {
    if (p <= 0) continue;
    bool ended = false;
    for (int i = 0; i < 2000 && !(ended = gone(p)); ++i) usleep(10'000);
    if (!ended) kill(p, SIGKILL);
    EXPECT_TRUE(ended) << "pid " << p << " outlived its twin";
  }
  EXPECT_GT(parent, 0);
}

// What the twin itself starts on the host (the decoder of `wave decode`)
// ends with the twin: killed, the twin leaves nothing running that holds
// its files.
TEST_F(TwinCli, AHostProgramOfTheTwinEndsWithIt) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path pidfile = dir_ / "decoder.pid";
  // A decoder that never finishes.
  std::ofstream(bin / "sigrok-cli") << "#!/bin/sh\necho $$ > " << pidfile.string() << "\nexec sleep 600\n";
  fs::permissions(bin / "sigrok-cli", fs::perms::owner_all);
  const fs::path script = dir_ / "script";
  std::ofstream(script) << "wave on " << (dir_ / "ir.vcd").string() << " GPM2\nsleep 1ms\nwave off\nwave decode GPM2\n";
  const std::string path = bin.string() + ":" + getenv("PATH");
  const pid_t twin = fork();
  ASSERT_GE(twin, 0);
  if (twin == 0) {
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    setenv("PATH", path.c_str(), 1);
    freopen("/dev/null", "w", stdout);
    execl(TAVREL_SIM, TAVREL_SIM, "--bare", "--root", root_.c_str(), "run", script.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_t decoder = 0;
  for (int i = 0; i < 3000 && decoder <= 0; ++i) {
    std::ifstream in(pidfile);
    if (!(in >> decoder)) {
      decoder = 0;
      usleep(10'000);
    }
  }
  kill(twin, SIGTERM);
  waitpid(twin, nullptr, 0);
  ASSERT_GT(decoder, 0) << "the decoder never started";
  auto gone = [](pid_t p) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  };
  bool ended = false;
  for (int i = 0; i < 500 && !(ended = gone(decoder)); ++i) usleep(10'000);
  if (!ended) kill(decoder, SIGKILL);
  EXPECT_TRUE(ended) << "the decoder (pid " << decoder << ") outlived its twin";
}
