#include "cli/network.h"

#include "board/board.h"
#include "bridge/server/hostproc.h"
#include "bridge/server/sandbox.h"
#include "bridge/server/server.h"
#include "cli/console.h"
#include "cli/shell.h"
#include "world/net_bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>

namespace board {

std::string LanProgram::state() const {
  if (!exited) return "running";
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "killed by signal " + std::to_string(WTERMSIG(wait_status));
  return "ended";
}

std::unique_ptr<Network> Network::create(const world::NetConfig& cfg, std::string* err) {
  std::unique_ptr<Network> n(new Network());
  n->ns_ = world::NetNamespaces::create(cfg, err);
  if (!n->ns_) return nullptr;
  return n;
}

Network::~Network() {
  end_lan_programs();
  detach();
}

namespace {
int join_sandbox_net(const void* sandbox) { return static_cast<const bridge::Sandbox*>(sandbox)->join(CLONE_NEWNET); }
}  // namespace

bool Network::attach(Board& b, bridge::Server& s, const bridge::Sandbox* sandbox, std::string* err) {
  detach();
  if (!ns_->make_board(sandbox ? join_sandbox_net : nullptr, sandbox, err)) return false;
  board_ = &b;
  server_ = &s;
  bridge_ = std::make_unique<world::NetBridge>(b.kernel(), b.link(), *ns_);
  from_lan_seen_ = 0;
  bridge_->on_delivered = [this] { after_delivery(); };
  b.set_network(bridge_.get());
  if (b.kernel().realtime()) bridge_->start_realtime();
  return true;
}

void Network::detach() {
  if (board_) board_->set_network(nullptr);
  bridge_.reset();
  ns_->drop_board();
  board_ = nullptr;
  server_ = nullptr;
}

std::string Network::boot_command() const {
  const world::NetConfig& c = ns_->config();
  return std::string("ifconfig ") + world::NetNamespaces::BOARD_IF + " " + c.board_addr + " netmask " + c.netmask() +
         " up";
}

void Network::pump() {
  if (bridge_) {
    bridge_->pump();
    // The LAN has spoken: the programs started for it have got so far.
    if (bridge_->stats().from_lan != from_lan_seen_) {
      from_lan_seen_ = bridge_->stats().from_lan;
      for (auto& p : lan_)
        if (p->starting && !p->exited) {
          p->starting = false;
          if (server_) server_->host_reached(p->pid);
        }
    }
  }
  for (auto& p : lan_) {
    if (p->exited) continue;
    drain(*p);
    int st = 0;
    const pid_t r = waitpid(p->pid, &st, WNOHANG);
    if (r == p->pid) {
      drain(*p);
      p->exited = true;
      p->wait_status = st;
      if (p->out >= 0) ::close(p->out);
      p->out = -1;
      if (server_) server_->gone(p->pid);
    }
  }
}

std::vector<int> Network::fds() const {
  std::vector<int> v;
  if (bridge_) v = bridge_->fds();
  for (const auto& p : lan_)
    if (!p->exited && p->out >= 0) v.push_back(p->out);
  return v;
}

void Network::drain(LanProgram& p) {
  if (p.out < 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(p.out, buf, sizeof buf);
    if (n <= 0) return;
    if (p.output.size() < (16u << 20)) p.output.append(buf, static_cast<std::size_t>(n));
  }
}

pid_t Network::start_lan(const std::vector<std::string>& argv, bool starting, std::string* err) {
  if (argv.empty()) {
    *err = "no program";
    return -1;
  }
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) < 0) {
    *err = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t twin = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *err = std::string("fork: ") + std::strerror(errno);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return -1;
  }
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != twin) _exit(127);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int r = ns_->enter(ns_->lan());
    if (r < 0) {
      const char msg[] = "lan: cannot enter the LAN namespace\n";
      if (::write(2, msg, sizeof msg - 1) < 0) {
      }
      _exit(127);
    }
    execvp(args[0], args.data());
    const char* e = strerror(errno);
    if (::write(2, args[0], strlen(args[0])) < 0 || ::write(2, ": ", 2) < 0 || ::write(2, e, strlen(e)) < 0 ||
        ::write(2, "\n", 1) < 0) {
    }
    _exit(127);
  }
  ::close(pipefd[1]);
  fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  auto p = std::make_unique<LanProgram>();
  p->pid = pid;
  p->argv = argv;
  p->out = pipefd[0];
  p->starting = starting;
  lan_.push_back(std::move(p));
  if (server_) server_->expect_host(pid, starting);
  return pid;
}

LanProgram* Network::lan_program(pid_t pid) {
  for (auto& p : lan_)
    if (p->pid == pid) return p.get();
  return nullptr;
}

void Network::end_lan_programs() {
  for (auto& p : lan_) {
    if (p->exited) continue;
    ::kill(-p->pid, SIGKILL);
    ::kill(p->pid, SIGKILL);
    waitpid(p->pid, &p->wait_status, 0);
    drain(*p);
    p->exited = true;
    if (p->out >= 0) ::close(p->out);
    p->out = -1;
    if (server_) server_->gone(p->pid);
  }
}

// A frame went into a tap (scripted runs): the programs it may have woken,
// board programs outside the board and LAN programs, are looked at until
// each is idle twice in a row, so that what they answer is in the taps
// before the clock moves. One still busy after kAnswerWaitNs is left to the
// bridge's policy (a program outside the board holds the clock while busy).
// A program in a poll is looked at too: its host socket may be what woke.
void Network::after_delivery() {
  std::vector<pid_t> pids;
  if (server_)
    for (const auto& c : server_->clients())
      if (c.connected && (!c.inside || c.op == "poll")) pids.push_back(c.pid);
  for (const auto& p : lan_)
    if (!p->exited) pids.push_back(p->pid);
  if (pids.empty()) return;
  struct Seen {
    std::uint64_t cpu = 0;
    int quiet = 0;
    bool alive = true;
  };
  std::map<pid_t, Seen> seen;
  const std::int64_t t0 = twin::wall_now_ns();
  for (;;) {
    bool busy = false;
    for (pid_t pid : pids) {
      Seen& s = seen[pid];
      if (!s.alive) continue;
      const bridge::HostLook l = bridge::look_at(pid);
      if (!l.alive) {
        s.alive = false;
        continue;
      }
      if (l.running || l.cpu_ns != s.cpu) s.quiet = 0;
      else ++s.quiet;
      s.cpu = l.cpu_ns;
      // The first look has nothing to compare with.
      busy |= s.quiet < 2;
    }
    if (!busy || twin::wall_now_ns() - t0 > kAnswerWaitNs) return;
    timespec ts{0, 100'000};
    nanosleep(&ts, nullptr);
  }
}

bool Network::waiting_on_host() const {
  if (server_)
    for (const auto& c : server_->clients())
      // Outside the board, or in a poll, which may be on host sockets too
      // (a socket time-out of python's, a server's select loop).
      if (c.connected && (!c.inside || c.op == "poll")) return true;
  for (const auto& p : lan_)
    if (!p->exited) return true;
  return false;
}

bool Network::run_paced(bridge::Server& s, twin::Kernel& k, const std::function<bool()>& until, twin::ns_t max_ns,
                        std::int64_t wall_max_ns) {
  const twin::ns_t v0 = k.now();
  const twin::ns_t limit = max_ns < 0 ? -1 : v0 + max_ns;
  const std::int64_t w0 = twin::wall_now_ns();
  while (!until()) {
    const std::int64_t w = twin::wall_now_ns() - w0;
    if (wall_max_ns >= 0 && w > wall_max_ns) return false;
    if (limit >= 0 && k.now() >= limit) return false;
    twin::ns_t cap = limit >= 0 ? limit : k.now() + twin::sec(3600);
    if (waiting_on_host()) {
      cap = std::min(cap, v0 + w);
      if (k.now() >= cap && s.time_may_advance()) {
        // Ahead of the wall clock: wait for it (and for the taps).
        s.step(k.now(), 0);
        timespec ts{0, 200'000};
        nanosleep(&ts, nullptr);
        continue;
      }
    }
    s.step(std::max(cap, k.now()), 1'000'000);
  }
  return true;
}

// ------------------------------------------------------- tavrel-sim lan

namespace {
std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// The parent pid of a process (0 if it is gone).
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  char state;
  int ppid = 0;
  if (std::sscanf(s.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

bool same_ns(int fd, const char* own) {
  struct stat a {
  }, b{};
  return fstat(fd, &a) == 0 && stat(own, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}
}  // namespace

namespace {
// Joins the namespaces the keeper in file `which` of the entry holds (its
// user namespace first, when it is not ours). 1: the entry has none.
int join_keeper(const BoardEntry& e, const char* which, std::string* why) {
  const std::string keeper_text = read_line(e.path + "/" + which);
  if (keeper_text.empty()) return 1;
  const pid_t keeper = static_cast<pid_t>(std::atol(keeper_text.c_str()));
  // The keeper is a child of that board's shell, or the entry is stale.
  if (keeper <= 0 || parent_of(keeper) != e.pid) {
    *why = "the network namespaces of board '" + e.name + "' are gone";
    return -1;
  }
  const std::string base = "/proc/" + std::to_string(keeper) + "/ns/";
  const int user = ::open((base + "user").c_str(), O_RDONLY | O_CLOEXEC);
  const int net = ::open((base + "net").c_str(), O_RDONLY | O_CLOEXEC);
  int r = 0;
  if (user < 0 || net < 0) {
    *why = std::string("cannot open the board's network namespace: ") + std::strerror(errno);
    r = -1;
  } else if (!same_ns(user, "/proc/self/ns/user") && setns(user, CLONE_NEWUSER) < 0) {
    *why = std::string("cannot join the board's user namespace: ") + std::strerror(errno);
    r = -1;
  } else if (setns(net, CLONE_NEWNET) < 0) {
    *why = std::string("cannot join the network namespace: ") + std::strerror(errno);
    r = -1;
  }
  if (user >= 0) ::close(user);
  if (net >= 0) ::close(net);
  return r;
}
}  // namespace

int join_board_network(const BoardEntry& e, std::string* why) { return join_keeper(e, "netns", why); }

int lan_exec(const std::string& board, const std::vector<std::string>& argv, std::ostream& err) {
  if (argv.empty()) {
    err << "tavrel-sim: lan needs a program (lan [--board NAME] -- PROGRAM [ARGS...])\n";
    return 2;
  }
  const auto boards = running_boards();
  const BoardEntry* e = nullptr;
  std::vector<const BoardEntry*> netted;
  for (const auto& b : boards)
    if (!read_line(b.path + "/lan").empty()) netted.push_back(&b);
  if (!board.empty()) {
    for (const auto& b : boards)
      if (b.name == board) e = &b;
    if (!e) {
      err << "tavrel-sim: lan: no running board named '" << board << "' (tavrel-sim list shows them)\n";
      return 2;
    }
  } else if (netted.size() == 1) {
    e = netted[0];
  } else if (netted.empty()) {
    err << "tavrel-sim: lan: no running board on a network (start `tavrel-sim --net shell`)\n";
    return 2;
  } else {
    std::string names;
    for (const auto* b : netted) names += (names.empty() ? "" : ", ") + b->name;
    err << "tavrel-sim: lan: " << netted.size() << " boards are on a network (" << names
        << "); name one with --board NAME\n";
    return 2;
  }
  std::string why;
  const int r = join_keeper(*e, "lan", &why);
  if (r == 1) {
    err << "tavrel-sim: lan: the board '" << e->name << "' has no network (its shell runs without --net)\n";
    return 2;
  }
  if (r < 0) {
    err << "tavrel-sim: lan: " << why << "\n";
    return 1;
  }
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  execvp(args[0], args.data());
  err << "tavrel-sim: lan: " << argv[0] << ": " << std::strerror(errno) << "\n";
  return 127;
}

}  // namespace board
