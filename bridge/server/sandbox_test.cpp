// The board programs' sandbox, from the host's side: calls that a wrong path
// (or a hostile program) aims at the host act on the board root or fail in
// the board, and the host's files stay as they were; the board's /dev
// follows the device manager for every way of reading a directory; a
// program attached from outside lands in the same sandbox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "bridge/server/programs.h"
#include "bridge/server/sandbox.h"
#include "bridge/server/server.h"
#include "tests/support/testing.h"

#include <kernel/core.h>

#ifndef TAVREL_SYSCALL_PROBE_STATIC
#define TAVREL_SYSCALL_PROBE_STATIC ""
#endif

namespace {
namespace fs = std::filesystem;
using bridge::Program;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// What the host has at a path: kind, mode, owner, size, times, contents.
std::string host_state(const fs::path& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return "absent";
  std::ostringstream o;
  o << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " " << st.st_size << " "
    << st.st_nlink << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
  if (S_ISREG(st.st_mode)) o << " " << slurp(p);
  return o.str();
}

class SandboxTest : public board::testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    if (const std::string why = bridge::Sandbox::unavailable(); !why.empty())
      GTEST_SKIP() << "no sandbox on this host: " << why;
    tag_ = std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::temp_directory_path() / ("sandbox-test-" + tag_);
    fs::remove_all(root_);
    bridge::ServerOptions o;
    o.root = root_.string();
    o.grace_wall_ns = 30'000'000'000;
    server_ = std::make_unique<bridge::Server>(kernel(), o);
    progs_ = std::make_unique<bridge::Programs>(*server_);
    ASSERT_NE(progs_->sandbox(), nullptr) << progs_->sandbox_error();
  }
  void TearDown() override {
    progs_.reset();
    server_.reset();
    BoardTest::TearDown();
    if (!root_.empty()) fs::remove_all(root_);
  }
  const Program& run(const std::vector<std::string>& argv) {
    std::string err;
    const pid_t pid = progs_->start(argv, std::nullopt, &err);
    EXPECT_GT(pid, 0) << err;
    static Program none;
    if (pid <= 0) return none;
    EXPECT_TRUE(progs_->wait(pid, twin::sec(30)));
    progs_->pump();
    return *progs_->find(pid);
  }
  const Program& sh(const std::string& cmd) { return run({"/bin/sh", "-c", cmd}); }

  std::string tag_;
  fs::path root_;
  std::unique_ptr<bridge::Server> server_;
  std::unique_ptr<bridge::Programs> progs_;
};

// Every call names a board path that, without the sandbox, is a host path:
// /var/tmp/V/... (V is this test's own) exists on the host with other
// contents, /server does not exist there, /server/.. is the host's root.
TEST_F(SandboxTest, HostileCallsActOnTheBoardRootOrFailAndLeaveTheHostAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the host's /var/tmp victims)";
  const std::string v = "/var/tmp/tavrel-victim-" + tag_;
  const fs::path host = v, board = root_ / ("var" + v.substr(4));
  fs::remove_all(host);
  for (const fs::path& d : {host, board}) {
    fs::create_directories(d);
    for (const char* f : {"t", "u", "w", "s"}) {
      std::ofstream(d / f) << (d == host ? "host\n" : "board\n");
      fs::permissions(d / f, fs::perms(0644));
    }
  }
  std::ofstream(root_ / "server" / "velm-config.db") << "cfg\n";
  const std::string etc_probe = "/etc/tavrel-sandbox-" + tag_;
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(host)) before[e.path().filename()] = host_state(e.path());
  before["."] = host_state(host);
  const std::string hostname = slurp("/etc/hostname");

  struct Case {
    const char* what;
    std::vector<std::string> argv;  // run in the board
    int status;                     // its exit status
    std::function<bool()> board;    // what the board root shows afterwards
    std::string output = "";        // a part of what it printed
  };
  auto mode_of = [](const fs::path& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode) : -1;
  };
  const std::string probe = TAVREL_SYSCALL_PROBE_STATIC;
  const Case cases[] = {
      {"chmod", {"/bin/chmod", "600", v + "/t"}, 0, [&] { return (mode_of(board / "t") & 0777) == 0600; }},
      {"chown",
       {"/bin/chown", "1:1", v + "/t"},
       0,
       [&] {
         struct stat st;
         return stat((board / "t").c_str(), &st) == 0 && st.st_uid == 1 && st.st_gid == 1;
       }},
      {"rename",
       {"/bin/mv", v + "/t", v + "/t2"},
       0,
       [&] { return fs::exists(board / "t2") && !fs::exists(board / "t"); }},
      {"link", {"/bin/ln", v + "/u", v + "/hard"}, 0, [&] { return fs::hard_link_count(board / "u") == 2; }},
      {"symlink",
       {"/bin/ln", "-s", "/", v + "/rootlink"},
       0,
       [&] { return fs::read_symlink(board / "rootlink") == "/"; }},
      {"mkfifo", {"/usr/bin/mkfifo", v + "/fifo"}, 0, [&] { return S_ISFIFO(mode_of(board / "fifo")); }},
      {"mknod of a fifo",
       {"/usr/bin/python3", "-c", "import os, stat; os.mknod('" + v + "/node', stat.S_IFIFO | 0o600)"},
       0,
       [&] { return S_ISFIFO(mode_of(board / "node")); }},
      {"mknod of a device",
       {"/bin/mknod", v + "/mem", "c", "1", "1"},
       1,
       [&] { return !fs::exists(board / "mem"); },
       "Operation not permitted"},
      {"unlink", {"/bin/rm", v + "/u"}, 0, [&] { return !fs::exists(board / "u") && fs::exists(board / "hard"); }},
      {"truncate", {"/usr/bin/truncate", "-s", "0", v + "/w"}, 0, [&] { return fs::file_size(board / "w") == 0; }},
      {"utimes",
       {"/usr/bin/touch", "-d", "2001-01-01 00:00:00", v + "/s"},
       0,
       [&] {
         struct stat st;
         return stat((board / "s").c_str(), &st) == 0 && st.st_mtim.tv_sec < 1'000'000'000;
       }},
      {"openat with a directory descriptor",
       {"/usr/bin/python3", "-c",
        "import os; d = os.open('" + v +
            "', os.O_RDONLY | os.O_DIRECTORY); "
            "os.close(os.open('at', os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=d)); "
            "os.rename('at', 'at2', src_dir_fd=d, dst_dir_fd=d)"},
       0,
       [&] { return fs::exists(board / "at2"); }},
      {"a static binary's open and rename",
       {probe, "create", v + "/static", "rename", v + "/static", v + "/static2"},
       0,
       [&] { return fs::exists(board / "static2") && !fs::exists(board / "static"); },
       "create 0\nrename 0\n"},
      {"df", {"/bin/df", "--output=target", "/server"}, 0, [] { return true; }, "/server"},
      {"ls -l", {"/bin/ls", "-l", "/server"}, 0, [] { return true; }, " velm-config.db"},
      {"a read of /server/..", {"/bin/cat", "/server/../etc/hostname"}, 0, [] { return true; }, hostname},
      {"a write through /server/..",
       {"/bin/sh", "-c", "echo x > /server/../" + etc_probe.substr(1)},
       2,
       [] { return true; },
       "Read-only file system"},
      {"a write elsewhere on the host",
       {"/usr/bin/touch", "/usr/tavrel-sandbox-" + tag_},
       1,
       [] { return true; },
       "Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.argv[0].empty()) continue;  // no static probe in this build
    const Program& p = run(c.argv);
    EXPECT_EQ(p.exit_code(), c.status) << p.output;
    EXPECT_NE(p.output.find(c.output), std::string::npos) << p.output;
    EXPECT_TRUE(c.board()) << p.output;
  }
  // The host's side: the same files, unchanged, and nothing new.
  std::map<std::string, std::string> after;
  for (const auto& e : fs::directory_iterator(host)) after[e.path().filename()] = host_state(e.path());
  after["."] = host_state(host);
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists("/server"));
  EXPECT_FALSE(fs::exists(etc_probe));
  EXPECT_FALSE(fs::exists("/usr/tavrel-sandbox-" + tag_));
  fs::remove_all(host);
}

// The board's /dev for every way of reading a directory (readdir, getdents
// on an open("/dev"), fdopendir, fts through find, a static binary's
// getdents): the nodes as the device manager makes and removes them.
TEST_F(SandboxTest, DevListsTheBoardsNodesAsTheyComeAndGo) {
  const std::string list =
      "import ctypes, os\n"
      "fd = os.open('/dev', os.O_RDONLY | os.O_DIRECTORY)\n"
      "print('listdir', sorted(n for n in os.listdir('/dev') if n.startswith('FPGA')))\n"
      "print('scandir-fd', sorted(e.name for e in os.scandir(fd) if e.name.startswith('FPGA')))\n"
      "libc = ctypes.CDLL(None)\n"
      "buf = ctypes.create_string_buffer(65536)\n"
      "names = []\n"
      "d = os.open('/dev', os.O_RDONLY | os.O_DIRECTORY)\n"
      "n = libc.syscall(217, d, buf, len(buf))\n"
      "at = 0\n"
      "while at < n:\n"
      "    reclen = int.from_bytes(buf.raw[at + 16:at + 18], 'little')\n"
      "    name = buf.raw[at + 19:at + reclen].split(b'\\0')[0].decode()\n"
      "    if name.startswith('FPGA'): names.append(name)\n"
      "    at += reclen\n"
      "print('getdents', sorted(names))\n";
  const std::string none = "listdir []\nscandir-fd []\ngetdents []\n";
  const std::vector<std::string> find = {"/usr/bin/find", "/dev", "-maxdepth", "1", "-name", "FPGA*"};
  EXPECT_EQ(run({"/usr/bin/python3", "-c", list}).output, none);
  EXPECT_EQ(run(find).output, "");
  ASSERT_EQ(insmod("FPGA_Tavrel_uart"), 0);
  std::string names = "[";
  for (int i = 0; i < 8; ++i) names += std::string(i ? ", " : "") + "'FPGA_Tavrel0" + std::to_string(i) + "'";
  names += "]";
  EXPECT_EQ(run({"/usr/bin/python3", "-c", list}).output,
            "listdir " + names + "\nscandir-fd " + names + "\ngetdents " + names + "\n");
  std::string found;
  for (int i = 0; i < 8; ++i) found += "/dev/FPGA_Tavrel0" + std::to_string(i) + "\n";
  const Program& f = run({"/bin/sh", "-c", "find /dev -maxdepth 1 -name 'FPGA*' | sort"});
  EXPECT_EQ(f.output, found);
  // The node is a character device with the board's number to a program
  // without the library, which cannot open it.
  if (!progs_->sandbox()->user_ns()) {
    const Program& p =
        run({"/usr/bin/env", "-u", "LD_PRELOAD", "/usr/bin/stat", "-c", "%F %t %T", "/dev/FPGA_Tavrel03"});
    kernel::NodeInfo info{};
    ASSERT_TRUE(kernel::vfs_stat("/dev/FPGA_Tavrel03", &info));
    std::ostringstream want;
    want << "character special file " << std::hex << MAJOR(info.devt) << " " << MINOR(info.devt) << "\n";
    EXPECT_EQ(p.output, want.str());
    EXPECT_NE(run({"/usr/bin/env", "-u", "LD_PRELOAD", "/bin/sh", "-c", "cat /dev/FPGA_Tavrel03"})
                  .output.find("Permission denied"),
              std::string::npos);
  }
  ASSERT_EQ(rmmod("FPGA_Tavrel_uart"), 0);
  EXPECT_EQ(run({"/usr/bin/python3", "-c", list}).output, none);
  EXPECT_EQ(run(find).output, "");
}

// A program attached from outside (as `tavrel-sim attach` does it, through
// the bridge directory) sees the same tree as the board's own programs.
TEST_F(SandboxTest, AnAttachedProgramJoinsTheSameSandbox) {
  std::ofstream(root_ / "var" / "mark") << "board\n";
  const std::string dir = server_->private_dir();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(out[0]);
    dup2(out[1], 1);
    std::string why;
    const int r = bridge::Sandbox::join_board(dir, &why);
    if (r != 0) {
      printf("join %d %s\n", r, why.c_str());
      _exit(1);
    }
    const char* argv[] = {"/bin/sh", "-c", "cat /var/mark; touch /usr/tavrel-attach 2>&1 | grep -c Read-only", nullptr};
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  ::close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(got, "board\n1\n");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // A board without a sandbox says so.
  std::string why;
  EXPECT_EQ(bridge::Sandbox::join_board(root_.string(), &why), 1);
}

}  // namespace
