#include "bridge/server/programs.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <twin/kernel.h>

#include <algorithm>

#include "bridge/server/server.h"

extern char** environ;

#ifndef TAVREL_BOARD_PROGRAMS
#define TAVREL_BOARD_PROGRAMS ""
#endif

namespace bridge {
namespace {
constexpr std::size_t kOutputMax = 16u << 20;  // what one program's output may grow to
constexpr char kEof = 4;                       // VEOF

struct SigName { int sig; const char* name; };
const SigName kSignals[] = {
    {SIGHUP, "HUP"}, {SIGINT, "INT"}, {SIGQUIT, "QUIT"}, {SIGILL, "ILL"}, {SIGABRT, "ABRT"},
    {SIGBUS, "BUS"}, {SIGFPE, "FPE"}, {SIGKILL, "KILL"}, {SIGUSR1, "USR1"}, {SIGSEGV, "SEGV"},
    {SIGUSR2, "USR2"}, {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"}, {SIGTERM, "TERM"}, {SIGCHLD, "CHLD"},
    {SIGCONT, "CONT"}, {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"}, {SIGWINCH, "WINCH"},
};

const char* sig_name(int sig) {
  for (const auto& s : kSignals)
    if (s.sig == sig) return s.name;
  return "?";
}

bool executable(const std::string& p) { return access(p.c_str(), X_OK) == 0; }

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
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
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

Programs::Programs(Server& s) : s_(s) {
  for (const auto& [name, path] : built_programs()) add(name, path);
  s_.set_pump([this] { pump(); }, [this] { return fds(); });
}

Programs::~Programs() {
  s_.set_pump(nullptr, nullptr);
  for (auto& p : progs_) {
    if (!p->exited) {
      ::kill(p->pid, SIGKILL);
      waitpid(p->pid, &p->wait_status, 0);
      p->exited = true;
      s_.gone(p->pid);
    }
    if (p->master >= 0) ::close(p->master);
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

pid_t Programs::start(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                      std::string* err) {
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

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 0);
  posix_spawn_file_actions_adddup2(&fa, slave, 1);
  posix_spawn_file_actions_adddup2(&fa, slave, 2);
  posix_spawn_file_actions_addchdir_np(&fa, s_.root().c_str());
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setpgroup(&at, 0);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int r = posix_spawn(&pid, path.c_str(), &fa, &at, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(slave);
  if (r != 0) {
    *err = argv[0] + ": " + strerror(r);
    ::close(master);
    return -1;
  }
  s_.expect(pid, argv[0]);

  auto p = std::make_unique<Program>();
  p->pid = pid;
  p->argv = argv;
  p->master = master;
  p->input = input ? *input : std::string();
  // End of input: after a partial last line one EOF ends the line, the
  // next one is end-of-file.
  if (!p->input.empty() && p->input.back() != '\n') p->input += kEof;
  p->input += kEof;
  progs_.push_back(std::move(p));
  last_ = pid;
  pump();
  return pid;
}

std::vector<int> Programs::fds() const {
  std::vector<int> out;
  for (const auto& p : progs_)
    if (p->master >= 0) out.push_back(p->master);
  return out;
}

void Programs::drain(Program& p) {
  if (p.master < 0) return;
  if (!p.input.empty()) {
    ssize_t n = ::write(p.master, p.input.data(), p.input.size());
    if (n > 0) p.input.erase(0, static_cast<std::size_t>(n));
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
    ::close(p.master);
    p.master = -1;
    return;
  }
}

void Programs::pump() {
  for (auto& p : progs_) {
    drain(*p);
    if (!p->exited) {
      int st = 0;
      if (waitpid(p->pid, &st, WNOHANG) == p->pid) {
        p->exited = true;
        p->wait_status = st;
        drain(*p);
        s_.gone(p->pid);
      }
    }
  }
}

bool Programs::wait(pid_t pid, twin::ns_t max_ns) {
  const Program* p = find(pid);
  if (!p) return false;
  return s_.run_until([this, pid] { return find(pid)->exited; }, max_ns);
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
      default: out += '\\'; out += e; break;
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
