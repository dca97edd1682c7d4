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
#include <pty.h>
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

bool built(const char* what) {
  return std::string(TAVREL_BUILT).find("," + std::string(what) + ",") != std::string::npos;
}

// A running `tavrel-sim shell` with pipes on its standard input and output.
class Shell {
 public:
  explicit Shell(const fs::path& dir, const std::vector<std::string>& options = {}, const std::string& root = "root",
                 bool terminal = false)
      : dir_(dir) {
    std::vector<std::string> args = {TAVREL_SIM, "--root", (dir / root).string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("shell");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment(dir);
    env.push_back("TERM=xterm");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (terminal) {
      // On a terminal of its own, as a user runs it: line editing on.
      winsize ws{};
      ws.ws_row = 40;
      ws.ws_col = 200;
      int master = -1;
      pid_ = forkpty(&master, nullptr, nullptr, &ws);
      if (pid_ == 0) {
        execve(TAVREL_SIM, argv.data(), envp.data());
        _exit(127);
      }
      in_ = master;
      out_ = dup(master);
      return;
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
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
    env.push_back("XDG_STATE_HOME=" + (dir / "state").string());
    return env;
  }

  void send(const std::string& line) { keys(line + "\n"); }
  // Bytes as typed on the terminal.
  void keys(const std::string& text) {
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
  pid_t pid() const { return pid_; }

 private:
  bool read_some(int ms) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO: the terminal's other side has gone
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
  const std::string pts = sh.expect("serial 3: (/dev/pts/[0-9]+) ", &at)[1];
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
  const fs::path entry = dir_ / "run/tavrel-sim" / std::to_string(sh.pid());
  EXPECT_TRUE(fs::exists(entry / "bridge"));

  // Through the published entry (the only board), then through --dir.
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

  // A program attached in the background shows in ps with a board pid, and
  // the console's kill reaches it.
  std::string env;
  for (const auto& e : Shell::environment(dir_))
    if (e.rfind("TMPDIR=", 0) == 0 || e.rfind("XDG_RUNTIME_DIR=", 0) == 0) env += e + " ";
  FILE* bg =
      popen(("env " + env + TAVREL_SIM " attach -- sleep 300 </dev/null 2>&1; echo \"attach ended $?\"").c_str(), "r");
  ASSERT_NE(bg, nullptr);
  sh.send("sleep 500ms; ps");
  const std::string pid = sh.expect("\n *(1[0-9][0-9]) running +sleep\r?\n", &at)[1];
  sh.send("kill " + pid + " KILL");
  std::string ended;
  char line[128];
  while (ended.rfind("attach ended", 0) != 0 && fgets(line, sizeof line, bg)) ended = line;
  EXPECT_EQ(ended, "attach ended 137\n");  // 128 + SIGKILL
  pclose(bg);

  sh.send("exit");
  int status = -1;
  ASSERT_TRUE(sh.wait_exit(std::chrono::seconds(10), &status)) << sh.output();
  EXPECT_EQ(status, 0) << sh.output();
  // The entry goes with the shell.
  EXPECT_FALSE(fs::exists(entry));
  auto [st4, out4] = attach(dir_, "-- true");
  EXPECT_EQ(st4, 2) << out4;
}

}  // namespace

namespace {
// tavrel-sim list, as a user runs it next to the shells.
std::string list(const fs::path& dir) {
  std::string env;
  for (const auto& e : Shell::environment(dir))
    if (e.rfind("XDG_RUNTIME_DIR=", 0) == 0) env += e + " ";
  return testsupport::run_command("env " + env + TAVREL_SIM " list </dev/null 2>&1").out;
}

// Two shells side by side: each publishes its own entry with links to its
// serial ptys, `list` shows both, `attach --board` picks one, and the first
// one's exit leaves the second one's entry alone.
TEST_F(ShellTest, TwoShellsEachWithItsOwnEntry) {
  if (!built("relay")) GTEST_SKIP() << "relay module not built";
  Shell a(dir_, {"--name", "left"}, "root-a");
  Shell b(dir_, {"--name=right"}, "root-b");
  ASSERT_TRUE(a.running() && b.running());
  std::size_t at_a = 0, at_b = 0;
  const fs::path left = dir_ / "run/tavrel-sim/left", right = dir_ / "run/tavrel-sim/right";
  // Stable names for the ptys: the entry's links lead to the printed paths.
  const std::string pts = a.expect("serial 2: (/dev/pts/[0-9]+) \\(" + left.string() + "/serial2\\)\n", &at_a)[1];
  EXPECT_EQ(fs::read_symlink(left / "serial2").string(), pts);
  a.expect("tavrel> ", &at_a);
  b.expect("tavrel> ", &at_b);
  const std::string l = list(dir_);
  EXPECT_NE(l.find("left "), std::string::npos) << l;
  EXPECT_NE(l.find("right "), std::string::npos) << l;

  // With two boards, attach wants a name.
  auto [st0, out0] = attach(dir_, "-- true");
  EXPECT_EQ(st0, 2) << out0;
  EXPECT_NE(out0.find("2 boards are running (left, right); name one with --board NAME"), std::string::npos) << out0;
  auto [st1, out1] = attach(dir_, "--board right -- sh -c \"printf '\\\\201' > /dev/FPGA_Tavrel19\"");
  EXPECT_EQ(st1, 0) << out1;
  b.send("relay");
  b.expect("relay 0x81:", &at_b);
  a.send("relay");
  a.expect("relay 0x00:", &at_a);

  // A second shell cannot take a running one's name.
  Shell c(dir_, {"--name", "left"}, "root-c");
  int cst = -1;
  ASSERT_TRUE(c.wait_exit(std::chrono::seconds(10), &cst)) << c.output();
  EXPECT_EQ(cst, 2) << c.output();
  EXPECT_NE(c.output().find("board name 'left' is taken by the shell with pid " + std::to_string(a.pid())),
            std::string::npos)
      << c.output();

  a.send("exit");
  ASSERT_TRUE(a.wait_exit(std::chrono::seconds(10))) << a.output();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(right / "bridge"));
  // The one board left is found without a name.
  auto [st2, out2] = attach(dir_, "-- sh -c \"printf '\\\\003' > /dev/FPGA_Tavrel19\"");
  EXPECT_EQ(st2, 0) << out2;
  b.send("relay");
  b.expect("relay 0x03:", &at_b);
  auto [st3, out3] = attach(dir_, "--board left -- true");
  EXPECT_EQ(st3, 2) << out3;
  EXPECT_NE(out3.find("no running board named 'left'"), std::string::npos) << out3;
  b.send("exit");
  ASSERT_TRUE(b.wait_exit(std::chrono::seconds(10))) << b.output();
  EXPECT_EQ(list(dir_), "no running board (in " + (dir_ / "run/tavrel-sim").string() + ")\n");
}
}  // namespace

namespace {
std::string regex_quote(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// The shell on a terminal: line editing with completion and history kept
// across sessions, ^C for the running command and for the line being
// edited, output of the board placed above the prompt, and an exit status
// that failed commands do not set.
TEST_F(ShellTest, LineEditingOnATerminal) {
  if (!built("relay") || !built("fpga_uart")) GTEST_SKIP() << "relay or serial module not built";
  {
    Shell sh(dir_, {}, "root", true);
    ASSERT_TRUE(sh.running());
    std::size_t at = 0;
    sh.expect("tavrel> ", &at);
    // Completion: a command, a register, a /dev path, a sub-command.
    // (The effect shows it: an uncompleted word is no command.)
    sh.keys("ec\t");
    sh.keys("first-line\r");
    sh.expect("\nfirst-line\r\n", &at);
    sh.keys("reg GPNC\t\r");
    sh.expect("GPNCON \\(0x7f008830\\) = 0x", &at);
    sh.keys("open /dev/Tavrel_L\t\r");
    sh.expect("fd 0\r\n", &at);
    sh.keys("help tr\t\r");
    sh.expect("trace on\\|off\\|clear\\|show", &at);
    sh.keys("serial 0 st\t\r");
    sh.expect("serial 0: port ", &at);
    // History: the up arrow brings the first line back.
    sh.keys("\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\r");
    sh.expect("\nfirst-line\r\n", &at);
    sh.keys("frob\r");
    sh.expect("error: unknown command 'frob'", &at);

    // ^C stops a sleep, a blocked read and a program at once (each would
    // take far longer than the wait for its answer).
    // (Each after its prompt: keys typed while a command still runs go to
    // the terminal's own line, which a ^C throws away.)
    sh.expect("tavrel> ", &at);
    sh.keys("sleep 300s\r");
    sh.expect("sleep 300s\r\n", &at);
    sh.keys("\x03");
    sh.expect("error: sleep: stopped by \\^C after [0-9.]+ s\r\n", &at);
    sh.expect("tavrel> ", &at);
    sh.keys("open /dev/FPGA_Tavrel00\r");
    sh.expect("fd 1\r\n", &at);
    sh.expect("tavrel> ", &at);
    sh.keys("read 1 1\r");
    sh.expect("read 1 1\r\n", &at);
    sh.keys("\x03");
    sh.expect("error: read: stopped by \\^C after [0-9.]+ s; interrupted with SIGINT, returned -512 \\(ERESTARTSYS\\)",
              &at);
    sh.expect("tavrel> ", &at);
    sh.keys("exec sleep 300\r");
    sh.expect("exec sleep 300\r\n", &at);
    sh.keys("\x03");
    sh.expect("killed by signal 2 \\(SIGINT\\)", &at);
    // ^C while editing drops the line.
    sh.expect("tavrel> ", &at);
    sh.keys("garbage");
    sh.expect("garbage", &at);
    sh.keys("\x03");
    sh.expect("\\^C\r\ntavrel> ", &at);
    sh.keys("echo clean\r");
    sh.expect("\nclean\r\n", &at);

    // The kernel's log of a program's write lands above the prompt, and
    // the line being typed is drawn again after it.
    sh.keys("spawn sh -c \"sleep 0.5; printf '\\\\001' > /dev/FPGA_Tavrel19\"\r");
    sh.expect("pid [0-9]+\r\n", &at);
    sh.expect("tavrel> ", &at);
    sh.keys("echo half");
    sh.expect("\r\x1b\\[K\\[ *[0-9.]+\\] buff\\[0\\] 1\r\ntavrel> echo half", &at);
    sh.keys("-done\r");
    sh.expect("\nhalf-done\r\n", &at);

    // A board restart shows above the prompt, and the prompt comes back.
    sh.keys(
        "spawn /usr/bin/python3 -c \"import ctypes, time; time.sleep(0.3); ctypes.CDLL(None).reboot(0x01234567)\"\r");
    sh.expect("pid [0-9]+\r\n", &at);
    sh.expect("board restarted \\(1 restart\\)\r\n", &at);
    sh.expect("tavrel> $", &at);
    sh.keys("echo last-one\r");
    sh.expect("\nlast-one\r\ntavrel> ", &at);

    // ^D ends the session: status 0 although commands failed, and no
    // reproduce line (a real-time session does not repeat).
    sh.keys("\x04");
    int status = -1;
    ASSERT_TRUE(sh.wait_exit(std::chrono::seconds(10), &status)) << sh.output();
    EXPECT_EQ(status, 0) << sh.output();
    EXPECT_EQ(sh.output().find("reproduce with"), std::string::npos) << sh.output();
    EXPECT_EQ(sh.output().find("garbageecho"), std::string::npos) << sh.output();
  }
  // The history is kept across sessions.
  Shell again(dir_, {}, "root", true);
  std::size_t at = 0;
  again.expect("tavrel> ", &at);
  again.keys("\x1b[A");
  again.expect(regex_quote("echo last-one"), &at);
  again.keys("\r");
  again.expect("\nlast-one\r\n", &at);
  again.keys("exit\r");
  int status = -1;
  ASSERT_TRUE(again.wait_exit(std::chrono::seconds(10), &status)) << again.output();
  EXPECT_EQ(status, 0);
}
}  // namespace
