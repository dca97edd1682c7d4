#include "bridge/server/programs.h"

#include "util/fdpass.h"
#include "bridge/server/installed.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <twin/kernel.h>
#include <kernel/core.h>

#include <algorithm>

#include "bridge/server/server.h"
#include "bridge/server/installed.h"
#include "bridge/common/syscall_filter.h"

extern char** environ;

#ifndef TAVREL_BOARD_PROGRAMS
#define TAVREL_BOARD_PROGRAMS ""
#endif

namespace bridge {
namespace {
constexpr std::size_t kOutputMax = 16u << 20;  // what one program's output may grow to
constexpr char kEof = 4;                       // VEOF

struct SigName {
  int sig;
  const char* name;
};
const SigName kSignals[] = {
    {SIGHUP, "HUP"},   {SIGINT, "INT"},   {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},     {SIGABRT, "ABRT"},
    {SIGBUS, "BUS"},   {SIGFPE, "FPE"},   {SIGKILL, "KILL"}, {SIGUSR1, "USR1"},   {SIGSEGV, "SEGV"},
    {SIGUSR2, "USR2"}, {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"}, {SIGTERM, "TERM"},   {SIGCHLD, "CHLD"},
    {SIGCONT, "CONT"}, {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"}, {SIGWINCH, "WINCH"},
};

const char* sig_name(int sig) {
  for (const auto& s : kSignals)
    if (s.sig == sig) return s.name;
  return "?";
}

bool executable(const std::string& p) { return access(p.c_str(), X_OK) == 0; }

// What the child of start() reports on its socket before exec: the filter
// is in place (with its listener's descriptor attached, if it has one), or
// a step failed with `err`. After a report of success, end-of-file means
// that exec succeeded; a second report, that it failed.
struct ChildReport {
  enum Kind : int { kConfined = 1, kFailed = 2 } kind;
  int err;
  int step;  // kFailed: 0 terminal, 1 directory, 2 filter, 3 exec, 4 sandbox
};
const char* const kSteps[] = {"terminal", "working directory", "system-call filter", "exec", "sandbox"};
constexpr int kStepCount = sizeof kSteps / sizeof kSteps[0];

// Async-signal-safe: runs in the child between fork and exec.
void send_report(int sock, ChildReport::Kind kind, int err, int step, int fd) {
  const ChildReport r{kind, err, step};
  util::send_fds(sock, &r, sizeof r, &fd, fd >= 0 ? 1 : 0);
}

// One report from the child; 0 at end-of-file, -1 on error. A passed
// descriptor goes to *fd.
ssize_t take_report(int sock, ChildReport* r, int* fd) { return util::recv_fds(sock, r, sizeof *r, fd, 1, nullptr); }

// The child of start(), between fork and exec: only async-signal-safe
// calls. Its terminal on 0, 1 and 2, the board's sandbox (unless
// unconfined), the board root as working directory, every signal at its
// default and unblocked, a process group of its own, ended with the twin
// (`twin` is its pid), the system-call filter; then exec.
[[noreturn]] void exec_child(int sock, int slave, const Sandbox* sandbox, const char* root, const SyscallFilter& filter,
                             const char* path, char* const* args, char* const* envp, pid_t twin, int userns,
                             int netns) {
  setpgid(0, 0);
  // A program does not outlive its board: if the twin dies without ending
  // it (killed), the host ends it. Its detached descendants end at their
  // next board call (the preload library).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != twin) _exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  for (int fd = 0; fd < 3; ++fd) {
    if (dup2(slave, fd) < 0 || (slave == fd && fcntl(fd, F_SETFD, 0) < 0)) {
      send_report(sock, ChildReport::kFailed, errno, 0, -1);
      _exit(127);
    }
  }
  if (sandbox) {
    const int e = sandbox->enter();
    if (e != 0) {
      send_report(sock, ChildReport::kFailed, -e, 4, -1);
      _exit(127);
    }
  } else if ((userns >= 0 && setns(userns, CLONE_NEWUSER) < 0) || (netns >= 0 && setns(netns, CLONE_NEWNET) < 0)) {
    // Unconfined on a network: its sockets are still on the board's stack.
    send_report(sock, ChildReport::kFailed, errno, 4, -1);
    _exit(127);
  }
  if (chdir(root) != 0) {
    send_report(sock, ChildReport::kFailed, errno, 1, -1);
    _exit(127);
  }
  const int listener = filter.install(true);
  if (listener == -2) {
    send_report(sock, ChildReport::kFailed, errno, 2, -1);
    _exit(127);
  }
  send_report(sock, ChildReport::kConfined, 0, 0, listener);
  if (listener >= 0) close(listener);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(path, args, envp);
  send_report(sock, ChildReport::kFailed, errno, 3, -1);
  _exit(127);
}

bool parse_pid(const std::string& s, pid_t* out) {
  if (s.empty() || s.size() > 9) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  *out = static_cast<pid_t>(std::stol(s));
  return *out > 0;
}
}  // namespace

std::string Program::state() const {
  if (!exited) return "running";
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int s = WTERMSIG(wait_status);
    return "killed by signal " + std::to_string(s) + " (SIG" + sig_name(s) + ")";
  }
  return "ended";
}

int Program::exit_code() const {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

namespace {
// "name=path,name=path" of the board programs built with this tree.
std::map<std::string, std::string> built_programs() {
  std::map<std::string, std::string> out;
  std::string list = TAVREL_BOARD_PROGRAMS;
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(pos, end - pos);
    std::size_t eq = item.find('=');
    if (eq != std::string::npos) {
      // An installed twin runs the programs installed beside it.
      const std::string name = item.substr(0, eq), installed = installed_program(name);
      out[name] = installed.empty() ? item.substr(eq + 1) : installed;
    }
    pos = end + 1;
  }
  return out;
}
}  // namespace

std::string Programs::built(const std::string& name) {
  const auto all = built_programs();
  auto it = all.find(name);
  return it != all.end() && executable(it->second) ? it->second : std::string();
}

Programs::Programs(Server& s, ProgramsOptions opts) : s_(s), opts_(std::move(opts)) {
  for (const auto& [name, path] : built_programs()) add(name, path);
  s_.set_pump([this] { round(); }, nullptr);
  if (opts_.unconfined) return;
  SandboxConfig config = opts_.sandbox;
  config.root = s_.root();
  config.dir = s_.private_dir();
  sandbox_ = Sandbox::make(config, &sandbox_err_);
  if (!sandbox_) return;
  // The board's /dev follows the device manager from now on.
  for (const auto& n : kernel::dev_nodes()) node_changed(n.path, n.devt, n.mode, true);
  s_.kernel().watch_dev_nodes([this](const std::string& path, std::uint32_t devt, unsigned mode, bool made) {
    node_changed(path, devt, mode, made);
  });
}

void Programs::node_changed(const std::string& path, std::uint32_t devt, unsigned mode, bool made) {
  if (!sandbox_ || path.compare(0, 5, "/dev/") != 0) return;
  const std::string name = path.substr(5);
  if (made) sandbox_->node_made(name, MAJOR(devt), MINOR(devt), mode);
  else sandbox_->node_removed(name);
}

Programs::~Programs() {
  if (sandbox_) s_.kernel().watch_dev_nodes(nullptr);
  s_.set_pump(nullptr, nullptr);
  for (auto& p : progs_) {
    for (int w = 0; w < 3; ++w) unwatch(*p, w);
    if (p->pidfd >= 0) ::close(p->pidfd);
    if (!p->exited) {
      ::kill(p->pid, SIGKILL);
      waitpid(p->pid, &p->wait_status, 0);
      p->exited = true;
      s_.gone(p->pid);
    }
    if (p->master >= 0) ::close(p->master);
    if (p->listener >= 0) ::close(p->listener);
  }
}

void Programs::add(const std::string& name, const std::string& path) { names_[name] = path; }

std::string Programs::resolve(const std::string& name) const {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return executable(name) ? name : std::string();
  auto it = names_.find(name);
  if (it != names_.end()) return it->second;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t pos = 0;
  while (pos <= dirs.size()) {
    std::size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    std::string d = dirs.substr(pos, end - pos);
    if (!d.empty() && executable(d + "/" + name)) return d + "/" + name;
    pos = end + 1;
  }
  return {};
}

pid_t Programs::start(const std::vector<std::string>& argv, const std::optional<std::string>& input, std::string* err) {
  if (argv.empty()) {
    *err = "no program";
    return -1;
  }
  std::string path = resolve(argv[0]);
  if (path.empty()) {
    *err = argv[0] + ": program not found";
    return -1;
  }

  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
    *err = std::string("no terminal: ") + strerror(errno);
    if (master >= 0) ::close(master);
    return -1;
  }
  char name[128];
  int slave = ptsname_r(master, name, sizeof name) == 0 ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (slave < 0) {
    *err = std::string("no terminal: ") + strerror(errno);
    ::close(master);
    return -1;
  }
  // Line input with end-of-file, no echo, output passed through unchanged.
  termios t{};
  tcgetattr(slave, &t);
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = ICANON;
  t.c_cflag = CS8 | CREAD | CLOCAL;
  t.c_cc[VEOF] = kEof;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(slave, TCSANOW, &t);
  fcntl(master, F_SETFL, O_NONBLOCK);

  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    bool ours = false;
    for (const auto& mine : s_.client_env())
      if (entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0) ours = true;
    if (!ours) env_store.push_back(entry);
  }
  for (const auto& mine : s_.client_env()) env_store.push_back(mine);
  std::vector<char*> envp, args;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_store = argv;
  for (auto& a : arg_store) args.push_back(a.data());
  args.push_back(nullptr);

  // A board program runs in the board's sandbox, or (asked for) unconfined:
  // never on the host because the sandbox could not be made.
  if (!sandbox_ && !opts_.unconfined) {
    *err = argv[0] + ": not started: board programs cannot be confined here (" + sandbox_err_ +
           "); --unconfined runs them on the host";
    ::close(slave);
    ::close(master);
    return -1;
  }
  // fork and exec rather than posix_spawn: the filter must be installed in
  // the child itself. Everything the child uses is made before the fork.
  const SyscallFilter& filter = SyscallFilter::instance();
  if (!filter.error().empty()) {
    *err = argv[0] + ": no system-call filter: " + filter.error();
    ::close(slave);
    ::close(master);
    return -1;
  }
  int sock[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock) < 0) {
    *err = argv[0] + ": " + strerror(errno);
    ::close(slave);
    ::close(master);
    return -1;
  }
  const std::string& root = s_.root();
  const pid_t twin = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(sock[0]);
    exec_child(sock[1], slave, sandbox_.get(), root.c_str(), filter, path.c_str(), args.data(), envp.data(), twin,
               userns_fd_, netns_fd_);
  }
  const int fork_errno = errno;
  ::close(sock[1]);
  ::close(slave);
  if (pid < 0) {
    *err = argv[0] + ": " + strerror(fork_errno);
    ::close(sock[0]);
    ::close(master);
    return -1;
  }
  // The filter's report, then end-of-file at the exec (or its failure).
  ChildReport rep{};
  int listener = -1;
  ssize_t n = take_report(sock[0], &rep, &listener);
  bool started = false;
  if (n == static_cast<ssize_t>(sizeof rep) && rep.kind == ChildReport::kConfined) {
    int stray = -1;
    n = take_report(sock[0], &rep, &stray);
    if (stray >= 0) ::close(stray);
    started = n == 0;
  }
  ::close(sock[0]);
  if (!started) {
    if (n == static_cast<ssize_t>(sizeof rep) && rep.kind == ChildReport::kFailed && rep.step >= 0 &&
        rep.step < kStepCount)
      *err =
          argv[0] + (rep.step == 3 ? std::string() : std::string(": ") + kSteps[rep.step]) + ": " + strerror(rep.err);
    else *err = argv[0] + ": the program ended before it started";
    if (listener >= 0) ::close(listener);
    ::close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    return -1;
  }
  s_.expect(pid, argv[0]);

  auto p = std::make_unique<Program>();
  p->pid = pid;
  p->argv = argv;
  p->master = master;
  p->listener = listener;
  p->input = input ? *input : std::string();
  // End of input: after a partial last line one EOF ends the line, the
  // next one is end-of-file.
  if (!p->input.empty() && p->input.back() != '\n') p->input += kEof;
  p->input += kEof;
  p->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (p->pidfd >= 0) fcntl(p->pidfd, F_SETFD, FD_CLOEXEC);
  else unwatched_ends_ = true;
  progs_.push_back(std::move(p));
  last_ = pid;
  watch(*progs_.back());
  pump();
  return pid;
}

// The board loop drains a program's terminal, answers its filter and
// collects its end when their descriptors are ready.
void Programs::watch(Program& p) {
  Program* raw = &p;
  if (p.master >= 0)
    p.watches[0] = s_.watch(p.master, static_cast<short>(POLLIN | (p.input.empty() ? 0 : POLLOUT)),
                            [this, raw](short) { drain(*raw); });
  if (p.listener >= 0) p.watches[1] = s_.watch(p.listener, POLLIN, [this, raw](short) { serve_listener(*raw); });
  if (p.pidfd >= 0) p.watches[2] = s_.watch(p.pidfd, POLLIN, [this, raw](short) { reap(*raw); });
}

void Programs::unwatch(Program& p, int which) {
  if (p.watches[which]) s_.unwatch(p.watches[which]);
  p.watches[which] = 0;
}

void Programs::round() {
  if (!unwatched_ends_) return;
  for (auto& p : progs_)
    if (p->pidfd < 0) reap(*p);
}

// Collects the program's end, if it has ended.
void Programs::reap(Program& p) {
  if (p.exited) return;
  int st = 0;
  if (waitpid(p.pid, &st, WNOHANG) != p.pid) return;
  p.exited = true;
  p.wait_status = st;
  drain(p);
  unwatch(p, 2);
  if (p.pidfd >= 0) ::close(p.pidfd);
  p.pidfd = -1;
  s_.gone(p.pid);
}

std::vector<int> Programs::fds() const {
  std::vector<int> out;
  append_fds(out);
  return out;
}

void Programs::append_fds(std::vector<int>& out) const {
  for (const auto& p : progs_) {
    if (p->master >= 0) out.push_back(p->master);
    if (p->listener >= 0) out.push_back(p->listener);
  }
}

// Answers the reboot calls the program's filter holds (the program's, or a
// descendant's), and closes the listener once nobody is left under the
// filter.
void Programs::serve_listener(Program& p) {
  while (p.listener >= 0) {
    pollfd f{p.listener, POLLIN, 0};
    if (poll(&f, 1, 0) <= 0) return;
    if (f.revents & POLLIN) {
      if (SyscallFilter::answer(p.listener, [this](pid_t pid, std::uint32_t cmd) { return s_.reboot_from(pid, cmd); }))
        continue;
    }
    if (!(f.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
    unwatch(p, 1);
    ::close(p.listener);
    p.listener = -1;
  }
}

void Programs::drain(Program& p) {
  if (p.master < 0) return;
  if (!p.input.empty()) {
    ssize_t n = ::write(p.master, p.input.data(), p.input.size());
    if (n > 0) p.input.erase(0, static_cast<std::size_t>(n));
    // All of it taken: the terminal is watched for output only.
    if (p.input.empty() && p.watches[0]) {
      unwatch(p, 0);
      Program* raw = &p;
      p.watches[0] = s_.watch(p.master, POLLIN, [this, raw](short) { drain(*raw); });
    }
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p.master, buf, sizeof buf);
    if (n > 0) {
      if (p.output.size() < kOutputMax) p.output.append(buf, std::min<std::size_t>(n, kOutputMax - p.output.size()));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // EIO: every holder of the terminal's other side is gone.
    unwatch(p, 0);
    ::close(p.master);
    p.master = -1;
    return;
  }
}

void Programs::pump() {
  for (auto& p : progs_) {
    serve_listener(*p);
    drain(*p);
    reap(*p);
  }
}

bool Programs::wait(pid_t pid, twin::ns_t max_ns) {
  const Program* p = find(pid);
  if (!p) return false;
  // With nothing due on the board there is nothing to wait for but the
  // programs: however slow the host is, the clock does not run to the
  // limit while one of them is still outside the board.
  return s_.run_until([this, pid] { return find(pid)->exited; }, max_ns, Server::WhenIdle::kWait);
}

const Program* Programs::find(pid_t pid) const {
  for (const auto& p : progs_)
    if (p->pid == pid) return p.get();
  return nullptr;
}

Program* Programs::find_mut(pid_t pid) {
  for (auto& p : progs_)
    if (p->pid == pid) return p.get();
  return nullptr;
}

int Programs::signal(pid_t pid, int sig) {
  bool ours = false;
  if (const Program* p = find(pid)) ours = !p->exited;
  for (const auto& c : s_.clients())
    if (c.pid == pid) ours = true;
  if (!ours) return -ESRCH;
  if (::kill(pid, sig) != 0) return -errno;
  s_.hold(pid);
  return 0;
}

std::string Programs::unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch != '\\' || i + 1 == text.size()) {
      out += ch;
      continue;
    }
    char e = text[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '0': out += '\0'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        int v = 0, k = 0;
        while (k < 2 && i + 1 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1]))) {
          char h = text[++i];
          v = v * 16 + (isdigit(static_cast<unsigned char>(h)) ? h - '0' : (tolower(h) - 'a' + 10));
          ++k;
        }
        if (k == 0) out += "\\x";
        else out += static_cast<char>(v);
        break;
      }
      default:
        out += '\\';
        out += e;
        break;
    }
  }
  return out;
}

int Programs::parse_signal(const std::string& text) {
  pid_t n;
  if (parse_pid(text, &n)) return n < 65 ? static_cast<int>(n) : 0;
  std::string s = text;
  for (auto& ch : s) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  if (s.compare(0, 3, "SIG") == 0) s = s.substr(3);
  for (const auto& e : kSignals)
    if (s == e.name) return e.sig;
  return 0;
}

}  // namespace bridge
