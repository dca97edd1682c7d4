// tavrel-sim shell as a user runs it: real time, the console on standard
// input, the serial lines' far ends on host ptys, and `attach` running a
// host program against the running board. Every wait is bounded (a few
// seconds of wall time) and looks for output, never for a time.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>
#include "tests/support/host.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);

bool built(const char* what) { return std::string(TAVREL_BUILT).find("," + std::string(what) + ",") != std::string::npos; }

// A running `tavrel-sim shell` with pipes on its standard input and output.
class Shell {
 public:
  Shell(const fs::path& dir) : dir_(dir) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<std::string> args = {TAVREL_SIM, "--root", (dir / "root").string(), "shell"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment(dir);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, TAVREL_SIM, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Shell() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      if (!wait_exit(std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) close(out_);
  }

  // The environment of the shell and of `attach`: bridge directories and the
  // attach notice below the test's directory.
  static std::vector<std::string> environment(const fs::path& dir) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0 && std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env.push_back(*e);
    env.push_back("TMPDIR=" + (dir / "tmp").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
    return env;
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waits until the output after `from` matches `re`; returns the match.
  std::smatch expect(const std::string& re, std::size_t* from = nullptr) {
    const std::regex r(re);
    std::smatch m;
    const auto end = Clock::now() + kWait;
    std::size_t start = from ? *from : 0;
    for (;;) {
      const std::string tail = out_text_.substr(start);
      if (std::regex_search(tail, m, r)) {
        if (from) *from = start + m.position(0) + m.length(0);
        // Keep the match valid after tail goes.
        matched_ = tail;
        std::regex_search(matched_, m, r);
        return m;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || !read_some(static_cast<int>(left))) break;
    }
    ADD_FAILURE() << "no /" << re << "/ in the shell's output:\n" << out_text_;
    return {};
  }
  bool wait_exit(std::chrono::seconds limit, int* status = nullptr) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      read_some(50);
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        while (read_some(0)) {
        }
        return true;
      }
    }
    return false;
  }
  void close_input() {
    close(in_);
    in_ = -1;
  }
  const std::string& output() const { return out_text_; }
  bool running() const { return pid_ > 0; }

 private:
  bool read_some(int ms) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    out_text_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  fs::path dir_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string out_text_, matched_;
};

// Runs `tavrel-sim attach ARGS` to its end; its exit status and output.
std::pair<int, std::string> attach(const fs::path& dir, const std::string& args) {
  std::string env;
  for (const auto& e : Shell::environment(dir))
    if (e.rfind("TMPDIR=", 0) == 0 || e.rfind("XDG_RUNTIME_DIR=", 0) == 0) env += e + " ";
  const std::string cmd = "env " + env + TAVREL_SIM " attach " + args + " </dev/null 2>&1";
  const testsupport::CommandResult r = testsupport::run_command(cmd);
  return {r.status, r.out};
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::temp_directory_path() / ("shell-test-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ShellTest, SerialPtyRoundTrip) {
  if (!built("fpga_uart")) GTEST_SKIP() << "serial module not built";
  Shell sh(dir_);
  ASSERT_TRUE(sh.running());
  std::size_t at = 0;
  const std::string pts = sh.expect("serial 3: (/dev/pts/[0-9]+)\n", &at)[1];
  ASSERT_FALSE(pts.empty());
  sh.expect("tavrel> ", &at);
  const int fd = open(pts.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << pts << ": " << std::strerror(errno);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);

  sh.send("open /dev/FPGA_Tavrel03");
  sh.send("ioctl 0 1 bytes 00 c2 01 00 08 00 01 00");  // 115200 8N1
  sh.expect("ioctl 0\n", &at);
  // Host to board: what is written on the pty arrives at the port.
  ASSERT_EQ(write(fd, "hi", 2), 2);
  sh.send("poll 0 5s");
  sh.send("sleep 100ms");
  sh.send("read 0 16");
  sh.expect("read 2: 68 69  \"hi\"\n", &at);
  // Board to host: what the port transmits appears on the pty.
  sh.send("write 0 \"ok\\n\"");
  sh.expect("wrote 3\n", &at);
  std::string got;
  const auto end = Clock::now() + kWait;
  while (got.size() < 3 && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      char buf[16];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
  }
  EXPECT_EQ(got, "ok\n");
  close(fd);
  sh.close_input();
  int status = -1;
  ASSERT_TRUE(sh.wait_exit(std::chrono::seconds(10), &status)) << sh.output();
  EXPECT_EQ(status, 0) << sh.output();
}

TEST_F(ShellTest, AttachRunsAHostProgramAgainstTheRunningBoard) {
  if (!built("relay") || !built("led")) GTEST_SKIP() << "relay or LED module not built";
  Shell sh(dir_);
  ASSERT_TRUE(sh.running());
  std::size_t at = 0;
  const std::string bridge_dir = sh.expect("bridge: (\\S+)\n", &at)[1];
  sh.expect("tavrel> ", &at);
  const fs::path notice = dir_ / "run/tavrel-sim/board";
  EXPECT_TRUE(fs::exists(notice));

  // Through the published notice, then through --dir.
  auto [st1, out1] = attach(dir_, "-- sh -c \"printf '\\\\245' > /dev/FPGA_Tavrel19 && echo written\"");
  EXPECT_EQ(st1, 0) << out1;
  EXPECT_EQ(out1, "written\n");
  auto [st2, out2] = attach(dir_, "--dir " + bridge_dir + " -- sh -c \"printf '\\\\006' > /dev/Tavrel_Led\"");
  EXPECT_EQ(st2, 0) << out2;
  sh.send("relay");
  sh.expect("relay 0xa5: out0=1 out1=0 out2=1 out3=0 out4=0 out5=1 out6=0 out7=1\n", &at);
  sh.send("leds");
  sh.expect("leds: GPN9=1 GPN10=1 GPN11=0\n", &at);

  // An attached program runs under the board programs' system-call filter:
  // its raw calls never reach the host's kernel.
  auto [stf, outf] = attach(dir_, "-- " TAVREL_SYSCALL_PROBE " delete_module kexec_load reboot");
  EXPECT_EQ(stf, 0) << outf;
  EXPECT_EQ(outf, "delete_module -1 EPERM\nkexec_load -1 EPERM\nrebooting\nreboot -1 EPERM\n");

  // Not a bridge directory of this user: refused before anything runs.
  auto [st3, out3] = attach(dir_, "--dir /tmp -- true");
  EXPECT_EQ(st3, 2) << out3;
  EXPECT_NE(out3.find("is not a board's bridge directory of this user"), std::string::npos) << out3;

  sh.send("exit");
  int status = -1;
  ASSERT_TRUE(sh.wait_exit(std::chrono::seconds(10), &status)) << sh.output();
  EXPECT_EQ(status, 0) << sh.output();
  // The notice goes with the shell.
  EXPECT_FALSE(fs::exists(notice));
  auto [st4, out4] = attach(dir_, "-- true");
  EXPECT_EQ(st4, 2) << out4;
}

}  // namespace
