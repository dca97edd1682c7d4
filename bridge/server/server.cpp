// The twin's side of the device bridge (see server.h): the board loop, the
// clients' connections and their board files. The requests themselves are
// served in handlers.cpp.
#include "bridge/server/server.h"

#include "util/token.h"
#include "bridge/server/installed.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <utility>

// Kernel headers last: they define `current`.
#include <kernel/core.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/poll.h>
#include <linux/sched.h>

#include "bridge/server/hostmem.h"
#include "bridge/server/hostproc.h"
#include "bridge/server/server_state.h"
#include "bridge/common/paths.h"
#include "bridge/common/protocol.h"

#ifndef TAVREL_PRELOAD_PATH
#define TAVREL_PRELOAD_PATH ""
#endif

namespace bridge {
using namespace proto;

namespace {
const char* op_name(Op op) {
  switch (op) {
    case Op::Hello: return "hello";
    case Op::Open: return "open";
    case Op::Close: return "close";
    case Op::Read: return "read";
    case Op::Write: return "write";
    case Op::Ioctl: return "ioctl";
    case Op::Poll: return "poll";
    case Op::GetFl: return "fcntl";
    case Op::SetFl: return "fcntl";
    case Op::Stat: return "stat";
    case Op::Fstat: return "fstat";
    case Op::Sleep: return "sleep";
    case Op::Clock: return "clock";
    case Op::Syslog: return "syslog";
    case Op::Sync: return "sync";
    case Op::Reboot: return "reboot";
    case Op::Forked: return "fork";
    case Op::Exec: return "exec";
    case Op::Interrupt: return "signal";
    case Op::ListDev: return "readdir";
    case Op::Lane: return "lane";
  }
  return "?";
}

}  // namespace

Server::Server(twin::Kernel& k, ServerOptions opts) : k_(k), opts_(std::move(opts)) {
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string tmpl = base + "/tavrel-bridge-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("bridge: cannot make a private directory in " + base);
  dir_ = buf.data();  // mkdtemp makes it 0700
  sock_path_ = dir_ + "/bridge.sock";

  if (opts_.root.empty()) {
    std::string r = base + "/tavrel-root-XXXXXX";
    std::vector<char> rb(r.begin(), r.end());
    rb.push_back('\0');
    if (!mkdtemp(rb.data())) throw std::runtime_error("bridge: cannot make a board root in " + base);
    root_ = rb.data();
    chmod(root_.c_str(), 0755);
  } else {
    mkdir(opts_.root.c_str(), 0755);
    char* real = realpath(opts_.root.c_str(), nullptr);
    if (!real) throw std::runtime_error("bridge: board root " + opts_.root + " is not usable");
    root_ = real;
    free(real);
  }
  make_dirs();

  preload_ = opts_.preload;
  if (preload_.empty()) {
    const char* env = getenv("TAVREL_PRELOAD");
    const std::string installed = installed_preload();
    preload_ = env && *env ? env : !installed.empty() ? installed : TAVREL_PRELOAD_PATH;
  }

  token_ = util::random_hex_token();
  if (token_.empty()) throw std::runtime_error("bridge: no random token");

  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (sock_path_.size() >= sizeof sa.sun_path)
    throw std::runtime_error("bridge: no socket for " + sock_path_ + ": the path is longer than a Unix socket's " +
                             std::to_string(sizeof sa.sun_path - 1) + " bytes (a shorter TMPDIR helps)");
  if (listen_fd_ < 0) throw std::runtime_error("bridge: no socket for " + sock_path_ + ": " + std::strerror(errno));
  std::memcpy(sa.sun_path, sock_path_.c_str(), sock_path_.size() + 1);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(listen_fd_, 64) < 0)
    throw std::runtime_error("bridge: cannot listen on " + sock_path_);
  chmod(sock_path_.c_str(), 0600);

  // The env file lets `attach` start a host program against this board.
  std::string env_path = dir_ + "/env";
  int efd = ::open(env_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (efd >= 0) {
    std::string text;
    for (const auto& e : client_env()) text += e + "\n";
    if (::write(efd, text.data(), text.size()) < 0) {
    }
    ::close(efd);
  }

  helper_ = std::make_unique<Runner>();
  helper_->proc = make_process(0, "bridge", false);
}

Server::~Server() {
  // Files still open: give them back as their holders' exit would.
  for (auto& [ino, f] : files_) {
    if (!f->eof && f->f) {
      ::file* fp = f->f;
      f->eof = true;
      submit(
          *helper_,
          [fp] {
            kernel::fput(fp);
            return 0L;
          },
          nullptr);
    }
  }
  run_jobs();
  for (auto& [ino, f] : files_)
    if (f->conn >= 0) ::close(f->conn);
  files_.clear();
  for (auto& c : clients_) {
    if (c->runner.busy && c->runner.proc) c->runner.proc->kill(SIGKILL);
  }
  run_jobs();
  for (auto& c : clients_) {
    if (c->fd >= 0) ::close(c->fd);
    if (c->pidfd >= 0) ::close(c->pidfd);
  }
  clients_.clear();
  for (auto& [pid, t] : tracked_)
    if (t.pidfd >= 0) ::close(t.pidfd);
  tracked_.clear();
  helper_.reset();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  unlink(sock_path_.c_str());
  unlink((dir_ + "/env").c_str());
  rmdir(dir_.c_str());
}

void Server::make_dirs() {
  for (const char* d : kBoardDirs) mkdir((root_ + "/" + d).c_str(), 0755);
}

std::vector<std::string> Server::client_env() const {
  return {
      "LD_PRELOAD=" + preload_,
      std::string(kEnvSocket) + "=" + sock_path_,
      std::string(kEnvToken) + "=" + token_,
      std::string(kEnvRoot) + "=" + root_,
  };
}

std::unique_ptr<twin::Process> Server::make_process(pid_t pid, const std::string& name, bool host_memory) {
  std::unique_ptr<twin::UserMemory> mem;
  if (host_memory) mem = std::make_unique<HostMemory>(pid);
  return std::make_unique<twin::Process>(k_, pid, name, std::move(mem));
}

void Server::set_pump(std::function<void()> fn, std::function<void(std::vector<int>&)> fds) {
  pump_ = std::move(fn);
  pump_fds_ = std::move(fds);
}

int Server::watch(int fd, short events, std::function<void(short)> ready, std::function<std::int64_t()> hold) {
  const int id = next_watch_++;
  watches_.push_back(Watch{id, fd, events, std::move(ready), std::move(hold)});
  return id;
}

void Server::unwatch(int id) {
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [id](const Watch& w) { return w.id == id; }),
                 watches_.end());
}

// ------------------------------------------------------------- the loop ---

// Who holds the clock now. Looks at the host only for programs that have
// been outside the board longer than the grace, or starting for a while.
Server::Hold Server::holding() {
  const std::int64_t now = twin::wall_now_ns();
  Hold h;
  auto held_for = [&](std::int64_t dt) {
    h.held = true;
    h.look_in = std::min(h.look_in, std::max<std::int64_t>(dt, 0));
  };
  std::int64_t dt = 0;
  for (auto& c : clients_) {
    if (c->exited) continue;
    if (!c->hello) {
      // A new connection whose hello is on its way.
      if (!c->dead && starting_holds(c->pid, c->outside_since, c->look, now, &dt)) held_for(dt);
      continue;
    }
    if (c->starting && !c->dead) {
      if (starting_holds(c->pid, c->starting_since, c->look, now, &dt)) held_for(dt);
      else h.outside = true;
      continue;
    }
    if (c->pending && !c->dead && !c->held) continue;  // waiting inside the board
    // Outside: between a reply and its next request, ending (its
    // connection is gone, the process not yet), or taking a signal.
    const std::int64_t since = c->held && !c->dead ? std::max(c->held_since, c->outside_since) : c->outside_since;
    if (outside_holds(c->pid, since, c->look, now, &dt)) {
      held_for(dt);
    } else if (!c->dead && c->look.children_at != c->look.last) {
      // Idle at a new look: a child nobody announced may be what it waits for.
      c->look.children_at = c->look.last;
      if (announce_children(c->pid)) held_for(0);
      else h.outside = true;
    } else {
      h.outside = true;
    }
  }
  for (auto& [pid, t] : tracked_) {
    if (t.ended || live_client(pid)) continue;
    const bool held =
        t.detached ? outside_holds(pid, t.since, t.look, now, &dt) : starting_holds(pid, t.since, t.look, now, &dt);
    if (held) held_for(dt);
    else h.outside = true;
  }
  // A watched descriptor's far end that may answer at any moment: the loop
  // looks at it often, and waits for it while it says so.
  for (auto& w : watches_) {
    if (!w.hold) continue;  // looked at whenever the loop looks
    const std::int64_t left = w.hold();
    if (left > 0) held_for(left);
    else h.outside = true;
  }
  return h;
}

// One look at a program: true while it is busy, or idle for fewer than
// kIdleLooks looks in a row, `every` apart, with its CPU time unchanged
// (the host's view can flicker for an instant: one idle reading between
// busy ones proves nothing).
bool Server::still_busy(pid_t pid, Look& look, std::int64_t now, std::int64_t every, std::int64_t* look_in) {
  if (look.last >= 0 && now - look.last < every) {
    *look_in = look.last + every - now;
    return look.idle < kIdleLooks;  // the last look's verdict
  }
  const HostLook l = look_at(pid);
  if (!l.alive) return false;  // ended: its pidfd tells the loop
  look.last = now;
  *look_in = every;
  const std::int64_t cpu = static_cast<std::int64_t>(l.cpu_ns);
  if (look.cpu_base < 0) look.cpu_base = cpu;
  if (l.running || l.cpu_ns != look.cpu || look.idle < 0) {
    look.cpu = l.cpu_ns;
    look.idle = 0;
    return true;
  }
  return ++look.idle < kIdleLooks;
}

bool Server::outside_holds(pid_t pid, std::int64_t since, Look& look, std::int64_t now, std::int64_t* look_in) {
  if (now - since < opts_.grace_wall_ns) {
    *look_in = since + opts_.grace_wall_ns - now;
    return true;
  }
  const std::int64_t every = std::max<std::int64_t>(1'000'000, opts_.grace_wall_ns / 4);
  if (!still_busy(pid, look, now, every, look_in)) return false;
  // A loop that never comes back does not freeze the board.
  return static_cast<std::int64_t>(look.cpu) - look.cpu_base <= kBusyCpuMaxNs;
}

bool Server::starting_holds(pid_t pid, std::int64_t since, Look& look, std::int64_t now, std::int64_t* look_in) {
  // It holds whatever the grace; the host is asked only after a while,
  // for one that never reaches the board.
  const std::int64_t every = std::max(kStartIdleMinNs, opts_.grace_wall_ns) / kIdleLooks;
  if (now - since < every) {
    *look_in = since + every - now;
    return true;
  }
  if (!still_busy(pid, look, now, every, look_in)) return false;
  return static_cast<std::int64_t>(look.cpu) - look.cpu_base <= kBusyCpuMaxNs;
}

bool Server::announce_children(pid_t pid) {
  bool any = false;
  for (pid_t child : host_children(pid)) {
    if (live_client(child) || tracked_.count(child)) continue;
    if (std::find(ended_.begin(), ended_.end(), child) != ended_.end()) continue;
    bool known = false;  // a connection of its own (dead or before hello)
    for (auto& c : clients_) known |= c->pid == child && !c->exited;
    if (known) continue;
    track(child, false, pid);
    any |= tracked_.count(child) > 0;
  }
  return any;
}

bool Server::time_may_advance() { return !holding().held; }

void Server::settle(const std::function<bool()>& stop) {
  for (;;) {
    const std::uint64_t before = activity_;
    serve(-1, true);
    if (stop && stop()) return;
    if (activity_ != before) continue;
    const Hold h = holding();
    if (!h.held) return;
    const std::int64_t wait = std::clamp<std::int64_t>(h.look_in, 0, 50'000'000);
    const std::uint64_t waited = activity_;
    poll_io(static_cast<int>((wait + 999'999) / 1'000'000), -1, nullptr);
    if (activity_ != waited) run_jobs();
  }
}

bool Server::serve(int extra_fd, bool quiet, bool look) {
  bool extra = false;
  const std::uint64_t before = activity_;
  if (look) poll_io(0, extra_fd, &extra);
  looked_ = look;
  // Quiet: the board runs only for what came in (an interrupt left pending
  // at the end of the last run waits for the next run of the board).
  if (!quiet || activity_ != before) run_jobs();
  collect();
  if (pump_ && !in_pump_) {
    in_pump_ = true;
    pump_();
    in_pump_ = false;
  }
  return extra;
}

namespace {
// How often (wall time) the board loop looks at the bridge while it runs the
// board on its own: with every program waiting inside the board only the
// host can bring anything (a signal, a program killed), and that may wait a
// little; with a program idle outside the board (on a pipe, its terminal)
// or a watched descriptor, a request may come at any moment.
constexpr std::int64_t kLookInsideNs = 20'000'000;
constexpr std::int64_t kLookOutsideNs = 1'000'000;
// Steps of the kernel's loop between two readings of the wall clock.
constexpr unsigned kStepsPerClockRead = 64;
}  // namespace

void Server::run_board(twin::ns_t limit, const std::function<bool()>* pred, std::int64_t look_ns) {
  const std::uint64_t calls = k_.calls_returned();
  const std::int64_t deadline = twin::wall_now_ns() + look_ns;
  unsigned n = 0;
  // The kernel's own loop, as a board without programs runs: the board does
  // not behave otherwise because a program is attached. It stops as soon as
  // a call has returned (a reply for a program), pred() holds, or the
  // bridge is due a look.
  k_.run_until(
      [&] {
        if (k_.calls_returned() != calls || k_.panicked()) return true;
        if (pred && (*pred)()) return true;
        return ++n % kStepsPerClockRead == 0 && twin::wall_now_ns() >= deadline;
      },
      limit - k_.now());
}

Server::Moved Server::move_on(twin::ns_t limit, std::int64_t wall_wait_ns, int extra_fd, WhenIdle idle, bool* extra,
                              const std::function<bool()>* pred) {
  const Hold h = holding();
  bool wait_for_programs = false;
  if (!h.held) {
    // A program found idle may be waiting for the answer to a request it
    // sent before the look: take those first. And the clock moves only
    // after a look in this round.
    if (h.outside || !looked_) {
      const std::uint64_t before = activity_;
      if (serve(extra_fd)) *extra = true;
      if (*extra || activity_ != before) return Moved::kActivity;
    }
    if (k_.now() >= limit) return Moved::kNothingLeft;
    const twin::ns_t t = k_.events().next_time();
    const bool due = t >= 0 && t <= limit;
    // In real time input from the host (the serial ptys) may still come.
    wait_for_programs = !due && idle == WhenIdle::kWait && h.outside;
    if (!due && idle != WhenIdle::kAdvance && !wait_for_programs && !k_.realtime()) return Moved::kNothingLeft;
    if (!wait_for_programs) {
      if (due && !k_.realtime()) {
        // Nothing can reach the bridge that the board has to wait for:
        // the board runs on until it has something for a program.
        run_board(limit, pred, h.outside || extra_fd >= 0 ? kLookOutsideNs : kLookInsideNs);
        run_jobs();
        return Moved::kTime;
      }
      twin::ns_t target = due ? std::max(t, k_.now()) : limit;
      // In real time the kernel waits for the wall clock: keep each slice
      // short so that requests are not held up behind it.
      if (k_.realtime()) target = std::min(target, k_.now() + twin::ms(10));
      k_.run_until_time(target);
      run_jobs();
      return Moved::kTime;
    }
  }
  // Wait for a client, at most until the answer of holding() may change.
  std::int64_t wait = wall_wait_ns;
  if (h.held) wait = std::min(wait, h.look_in);
  if (wait < 0) wait = 0;
  const int ms = static_cast<int>((wait + 999'999) / 1'000'000);
  const std::uint64_t before = activity_;
  poll_io(ms, extra_fd, extra);
  run_jobs();
  // What this wait brought was served (a request answered, most often): the
  // next round goes straight to its wait, which looks at everything as well.
  skip_look_ = activity_ != before && !*extra;
  return Moved::kWaited;
}

bool Server::step(twin::ns_t limit, std::int64_t wall_wait_ns, int extra_fd) {
  const std::uint64_t before = activity_;
  bool extra = false;
  extra = serve(extra_fd, false, !std::exchange(skip_look_, false));
  // Something happened: let the caller look (a program may have ended)
  // before the clock moves.
  if (extra || activity_ != before) return extra;
  move_on(limit, wall_wait_ns, extra_fd, WhenIdle::kAdvance, &extra);
  return extra;
}

void Server::run_until_time(twin::ns_t until) {
  while (k_.now() < until) step(until, 50'000'000);
  step(until, 0);
}

bool Server::run_until(const std::function<bool()>& pred, twin::ns_t max_ns, WhenIdle idle) {
  const twin::ns_t limit = k_.now() + (max_ns < 0 ? k_.options().run_guard_ns : max_ns);
  for (;;) {
    const std::uint64_t before = activity_;
    serve(-1, false, !std::exchange(skip_look_, false));
    if (pred()) return true;
    if (activity_ != before) continue;
    if (k_.now() >= limit) return false;
    bool extra = false;
    if (move_on(limit, 50'000'000, -1, idle, &extra, &pred) == Moved::kNothingLeft) return pred();
  }
}

void Server::poll_io(int timeout_ms, int extra_fd, bool* extra_ready) {
  // The vectors are kept from look to look; a look from inside another
  // (a handler that serves the bridge again) gets its own.
  PollSet nested;
  PollSet& ps = poll_depth_ == 0 ? poll_set_ : nested;
  ++poll_depth_;
  struct Depth {
    int& d;
    ~Depth() { --d; }
  } depth{poll_depth_};
  auto& pf = ps.fds;
  pf.clear();
  ps.ctl.clear();
  ps.lanes.clear();
  ps.exits.clear();
  ps.tracked.clear();
  ps.files.clear();
  ps.pumped.clear();
  ps.watched.clear();
  pf.push_back({listen_fd_, POLLIN, 0});
  for (auto& c : clients_)
    if (!c->dead) {
      pf.push_back({c->fd, POLLIN, 0});
      ps.ctl.push_back(c.get());
    }
  const std::size_t lane_base = pf.size();
  for (auto& c : clients_)
    if (!c->dead && c->lane) {
      pf.push_back({c->lane_req, POLLIN, 0});
      ps.lanes.push_back(c.get());
    }
  const std::size_t exit_base = pf.size();
  for (auto& c : clients_)
    if (c->dead && !c->exited && c->pidfd >= 0) {
      pf.push_back({c->pidfd, POLLIN, 0});
      ps.exits.push_back(c.get());
    }
  const std::size_t tracked_base = pf.size();
  for (auto& [pid, t] : tracked_)
    if (!t.ended && t.pidfd >= 0) {
      pf.push_back({t.pidfd, POLLIN, 0});
      ps.tracked.push_back(pid);
    }
  const std::size_t file_base = pf.size();
  for (auto& [ino, f] : files_)
    if (!f->eof) {
      pf.push_back({f->conn, POLLIN, 0});
      ps.files.push_back(ino);
    }
  if (pump_fds_) pump_fds_(ps.pumped);
  for (int fd : ps.pumped) pf.push_back({fd, POLLIN, 0});
  const std::size_t watch_base = pf.size();
  for (auto& w : watches_) {
    pf.push_back({w.fd, w.events, 0});
    ps.watched.push_back(w.id);
  }
  const std::size_t extra_idx = pf.size();
  if (extra_fd >= 0) pf.push_back({extra_fd, POLLIN, 0});

  int r = ::poll(pf.data(), pf.size(), timeout_ms);
  if (r <= 0) return;
  if (extra_fd >= 0 && pf[extra_idx].revents) *extra_ready = true;
  if (pf[0].revents & POLLIN) accept_clients();
  // A lane's request before the control connection's messages: a signal
  // that interrupts it comes by the latter, after it.
  for (std::size_t i = 0; i < ps.lanes.size(); ++i)
    if (pf[lane_base + i].revents && !ps.lanes[i]->dead) on_lane(*ps.lanes[i]);
  for (std::size_t i = 0; i < ps.ctl.size(); ++i)
    if (pf[1 + i].revents) on_ctl(*ps.ctl[i]);
  for (std::size_t i = 0; i < ps.exits.size(); ++i)
    if (pf[exit_base + i].revents) on_exit(*ps.exits[i]);
  for (std::size_t i = 0; i < ps.tracked.size(); ++i)
    if (pf[tracked_base + i].revents) {
      // Ended before it reached the board (or after its connection went).
      auto it = tracked_.find(ps.tracked[i]);
      if (it == tracked_.end()) continue;
      ++activity_;
      it->second.ended = true;
      const pid_t parent = it->second.parent;
      if (!it->second.started_here) untrack(it);
      child_ended(parent);
    }
  for (std::size_t i = 0; i < ps.files.size(); ++i) {
    const short ev = pf[file_base + i].revents;
    // By its inode: a release that ran meanwhile may have ended the record.
    if (File* f = ev ? file_of(ps.files[i]) : nullptr) on_conn(*f, ev & (POLLHUP | POLLERR));
  }
  for (std::size_t i = 0; i < ps.watched.size(); ++i) {
    const short ev = pf[watch_base + i].revents;
    if (!ev) continue;
    // A callback may unwatch itself or others: find it by its id.
    for (auto& w : watches_)
      if (w.id == ps.watched[i]) {
        ++activity_;
        auto fn = w.ready;  // the record may move while it runs
        fn(ev);
        break;
      }
  }
}

// The process has ended (a zombie now): a parent waiting for its children
// is woken from the board side at once, so that the clock does not run on
// while the host delivers its SIGCHLD.
void Server::on_exit(Client& c) {
  ++activity_;
  c.exited = true;
  if (c.pidfd >= 0) ::close(c.pidfd);
  c.pidfd = -1;
  child_ended(c.parent);
}

void Server::child_ended(pid_t parent) {
  if (parent <= 0) return;
  // The parent's wait may have come in the same batch as this end and not
  // be running yet: start it, so that the cancel reaches it.
  run_jobs();
  for (auto& p : clients_) {
    if (p->pid != parent || !p->hello || p->dead) continue;
    // A wait that starts later has not seen this end (serve_poll).
    ++p->child_ends;
    // The end wakes a parent waiting on the host (a pipe's end of file,
    // SIGCHLD) a moment later than the host shows it: it is outside afresh.
    if (!p->pending) {
      p->outside_since = twin::wall_now_ns();
      p->look = Look{};
    }
    if (p->pending && p->child_wait && p->runner.proc && p->runner.busy) {
      p->runner.proc->kill(kCancelSignal);
      p->child_ends_seen = p->child_ends;
    }
  }
  run_jobs();
}

void Server::accept_clients() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cr{};
    socklen_t len = sizeof cr;
    // Only this user's processes; the token in Hello then picks this board.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) < 0 || cr.uid != geteuid()) {
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    c->pid = cr.pid;
    c->outside_since = twin::wall_now_ns();
    clients_.push_back(std::move(c));
    ++activity_;  // its hello comes next: the clock waits for it
  }
}

// One message per readiness: poll reports the next one (no read that only
// finds the queue empty).
void Server::on_ctl(Client& c) {
  {
    std::vector<char>& msg = rx_;
    msg.resize(sizeof(Request) + kPayloadMax);
    union {
      cmsghdr h;
      char buf[CMSG_SPACE(sizeof(int) * 4)];
    } cm;
    iovec iov{msg.data(), msg.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cm.buf;
    mh.msg_controllen = sizeof cm.buf;
    const ssize_t n = recvmsg(c.fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // Descriptors are never accepted from clients.
    for (cmsghdr* h = CMSG_FIRSTHDR(&mh); h; h = CMSG_NXTHDR(&mh, h))
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
        int cnt = static_cast<int>((h->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < cnt; ++i) {
          int got;
          std::memcpy(&got, CMSG_DATA(h) + i * sizeof(int), sizeof got);
          ::close(got);
        }
      }
    if (n <= 0) {
      drop_client(c);
      return;
    }
    msg.resize(static_cast<std::size_t>(n));
    c.held = false;
    handle(c, msg, -1);
  }
}

// The lane's request eventfd was counted up: the request is copied out of
// the shared area (the client may write it meanwhile) and handled as one
// from the control connection.
bool Server::on_lane(Client& c) {
  std::uint64_t count;
  if (!c.lane || ::read(c.lane_req, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return false;
  const std::uint64_t plen = __atomic_load_n(&c.lane->req_len, __ATOMIC_ACQUIRE);
  if (plen > kPayloadMax) {
    drop_client(c);
    return true;
  }
  std::vector<char>& msg = rx_;
  msg.resize(sizeof(Request) + plen);
  std::memcpy(msg.data(), &c.lane->req, sizeof(Request));
  std::memcpy(msg.data() + sizeof(Request), c.lane->req_pay, plen);
  // handle() checks the rest; what the lane may not carry is checked here.
  Op op;
  std::memcpy(&op, msg.data() + offsetof(Request, op), sizeof op);
  if (!lane_op(op)) {
    drop_client(c);
    return true;
  }
  c.held = false;
  c.reply_by_lane = true;
  ++lane_requests_;
  handle(c, msg, -1);
  return true;
}

void Server::close_lane(Client& c) {
  if (c.lane) munmap(c.lane, kLaneBytes);
  if (c.lane_req >= 0) ::close(c.lane_req);
  if (c.lane_rep >= 0) ::close(c.lane_rep);
  if (c.lane_rep_read >= 0) ::close(c.lane_rep_read);
  c.lane = nullptr;
  c.lane_req = c.lane_rep = c.lane_rep_read = -1;
}

// A client process has gone (its control connection ended): a call it was
// blocked in ends as for a fatal signal; its files go when their
// connections end, which the host kernel does as the process dies.
void Server::drop_client(Client& c) {
  if (c.dead) return;
  ++activity_;
  c.dead = true;
  c.outside_since = twin::wall_now_ns();
  if (c.pidfd < 0) c.exited = true;
  else {
    pollfd pf{c.pidfd, POLLIN, 0};
    if (::poll(&pf, 1, 0) == 1) on_exit(c);
  }
  if (c.hello) {
    ended_.push_back(c.pid);
    if (ended_.size() > 256) ended_.erase(ended_.begin());
  }
  c.starting = false;
  // A program started here stays on the clock's list, outside, until its
  // exit is collected: the connection ends a moment before the process.
  auto it = tracked_.find(c.pid);
  if (it != tracked_.end()) {
    if (it->second.started_here) {
      it->second.since = twin::wall_now_ns();
      it->second.detached = true;
      it->second.look = Look{};
    } else {
      untrack(it);
    }
  }
  if (c.runner.proc && !c.runner.idle()) c.runner.proc->kill(SIGKILL);
}

void Server::gone(pid_t pid) {
  ++activity_;
  auto it = tracked_.find(pid);
  if (it != tracked_.end()) untrack(it);
  for (auto& c : clients_)
    if (c->pid == pid && !c->dead) {
      // Its connection may still be open in a child it left behind.
      drop_client(*c);
    }
  // A process closes its files before its end can be collected: the ends
  // of file it made are there to be read now, and the releases they start
  // belong before whatever follows its end.
  poll_io(0, -1, nullptr);
  run_jobs();
}

void Server::hold(pid_t pid) {
  for (auto& c : clients_)
    if (c->pid == pid && c->hello && !c->dead) {
      c->held = true;
      c->held_since = twin::wall_now_ns();
      ++activity_;
    }
}

void Server::expect(pid_t pid, const std::string& name) {
  track(pid, true, 0);
  (void)name;
}

void Server::expect_host(pid_t pid, bool starting) {
  track(pid, true, 0);
  auto it = tracked_.find(pid);
  if (it != tracked_.end()) it->second.detached = !starting;
}

void Server::host_reached(pid_t pid) {
  auto it = tracked_.find(pid);
  if (it == tracked_.end() || it->second.detached) return;
  it->second.detached = true;
  it->second.since = twin::wall_now_ns();
  it->second.look = Look{};
  ++activity_;
}

void Server::announce(pid_t pid, pid_t parent) {
  if (live_client(pid) || tracked_.count(pid)) return;
  if (std::find(ended_.begin(), ended_.end(), pid) != ended_.end()) return;
  track(pid, false, parent);
}

void Server::track(pid_t pid, bool started_here, pid_t parent) {
  auto old = tracked_.find(pid);
  if (old != tracked_.end()) untrack(old);
  Tracked t;
  t.since = twin::wall_now_ns();
  t.started_here = started_here;
  t.parent = parent;
  t.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (t.pidfd >= 0) {
    fcntl(t.pidfd, F_SETFD, FD_CLOEXEC);
  } else if (errno == ESRCH && !started_here) {
    return;  // gone already (reaped by its parent)
  }
  tracked_[pid] = t;
  ++activity_;
}

void Server::untrack(std::map<pid_t, Tracked>::iterator it) {
  if (it->second.pidfd >= 0) ::close(it->second.pidfd);
  tracked_.erase(it);
}

bool Server::live_client(pid_t pid) const {
  for (auto& c : clients_)
    if (c->pid == pid && c->hello && !c->dead) return true;
  return false;
}

// Clients that are gone and have nothing left running in the board.
void Server::collect() {
  for (std::size_t i = 0; i < clients_.size();) {
    Client& c = *clients_[i];
    if (c.dead && c.exited && c.runner.idle()) {
      ::close(c.fd);
      close_lane(c);
      if (c.pidfd >= 0) ::close(c.pidfd);
      clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
}

Server::File* Server::file_of(std::uint64_t ino) {
  auto it = files_.find(ino);
  return it == files_.end() || it->second->eof ? nullptr : it->second.get();
}

Server::Runner& Server::runner_for(Client& c) { return c.runner; }

void Server::submit(Runner& r, std::function<long()> fn, std::function<void(long)> done) {
  r.queue.push_back(Job{std::move(fn), std::move(done)});
}

void Server::run_jobs() {
  k_.settle();  // tasks woken meanwhile (a signal, a cancel) run first
  bool progress = true;
  while (progress) {
    progress = false;
    auto service = [&](Runner& r) {
      if (r.busy && r.call.done()) {
        auto done = std::move(r.done);
        r.done = nullptr;
        r.busy = false;
        long res = r.call.result();
        if (done) done(res);
        progress = true;
      }
      if (!r.busy && !r.queue.empty() && r.proc) {
        Job j = std::move(r.queue.front());
        r.queue.pop_front();
        r.call = r.proc->start(std::move(j.fn));
        r.done = std::move(j.done);
        r.busy = true;
        progress = true;
      }
    };
    for (std::size_t i = 0; i < clients_.size(); ++i) service(clients_[i]->runner);
    if (helper_) service(*helper_);
    if (progress) k_.settle();
  }
}

// ----------------------------------------------------------- replying ---

void Server::reply(Client& c, long result, const std::int64_t* a, const void* pay, std::size_t plen, int fd) {
  reply(c, result, a, pay, plen, &fd, fd >= 0 ? 1 : 0);
}

void Server::reply(Client& c, long result, const std::int64_t* a, const void* pay, std::size_t plen, const int* fds,
                   int nfd) {
  ++activity_;
  c.pending = false;
  c.outside_since = twin::wall_now_ns();
  c.look = Look{};
  const bool by_lane = std::exchange(c.reply_by_lane, false);
  if (c.dead) return;
  Reply rep;
  rep.result = result;
  if (a)
    for (int i = 0; i < 3; ++i) rep.a[i] = a[i];
  if (by_lane && c.lane && nfd == 0 && plen <= kLaneDataMax) {
    // The pipe is empty (the client took the last reply before it asked
    // again): the whole reply goes in at once.
    LaneReply head{rep, plen};
    iovec v[2] = {{&head, sizeof head}, {const_cast<void*>(pay), plen}};
    const ssize_t want = static_cast<ssize_t>(sizeof head + plen);
    if (::writev(c.lane_rep, v, plen ? 2 : 1) != want) drop_client(c);
    return;
  }
  iovec iov[2] = {{&rep, sizeof rep}, {const_cast<void*>(pay), plen}};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = plen ? 2 : 1;
  constexpr int kFdsMax = 3;
  union {
    cmsghdr h;
    char buf[CMSG_SPACE(sizeof(int) * kFdsMax)];
  } cm;
  if (nfd > 0 && nfd <= kFdsMax) {
    std::memset(cm.buf, 0, sizeof cm.buf);
    mh.msg_control = cm.buf;
    mh.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(nfd));
    cmsghdr* h = CMSG_FIRSTHDR(&mh);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(nfd));
    std::memcpy(CMSG_DATA(h), fds, sizeof(int) * static_cast<std::size_t>(nfd));
  }
  if (sendmsg(c.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) drop_client(c);
}

// ---------------------------------------------------------- file conns ---

// Bytes that arrive on a file's connection were written straight into the
// descriptor (stdio inside libc): they are written to the file, in order.
// End-of-file means the last descriptor is gone: the file is released.
void Server::on_conn(File& f, bool hup) {
  for (;;) {
    std::vector<char> data(kStrayMax);
    ssize_t n = recv(f.conn, data.data(), data.size(), MSG_DONTWAIT);
    if (n > 0) {
      data.resize(static_cast<std::size_t>(n));
      ::file* fp = f.f;
      kernel::fget(fp);
      twin::Process* hp = helper_->proc.get();
      submit(
          *helper_,
          [fp, hp, data = std::move(data)]() -> long {
            std::uint64_t buf = hp->put(data.data(), data.size());
            std::size_t off = 0;
            while (off < data.size()) {
              long r = kernel::vfs_write(fp, user_ptr<const char>(buf + off), data.size() - off);
              if (r <= 0) break;
              off += static_cast<std::size_t>(r);
            }
            hp->paged().unmap(buf, data.size());
            kernel::fput(fp);
            return 0;
          },
          nullptr);
      continue;
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      release_if_unheld(f, *helper_, nullptr);
      return;
    }
    (void)hup;
    return;
  }
}

// Releases the file once no descriptor holds it (called when one was
// closed or its connection reported end-of-file); `done` runs afterwards,
// or at once when the file is still held.
void Server::release_if_unheld(File& f, Runner& r, std::function<void()> done) {
  if (f.eof) {
    if (done) done();
    return;
  }
  char b;
  ssize_t n = recv(f.conn, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n != 0 && !(n < 0 && errno != EAGAIN && errno != EINTR)) {
    if (done) done();
    return;
  }
  f.eof = true;
  ::file* fp = f.f;
  std::uint64_t ino = f.ino;
  submit(
      r,
      [fp] {
        kernel::fput(fp);
        return 0L;
      },
      [this, ino, done](long) {
        auto it = files_.find(ino);
        if (it != files_.end()) {
          ::close(it->second->conn);
          files_.erase(it);
        }
        if (done) done();
      });
  (void)r;
}

// ------------------------------------------------------------ requests ---

void Server::handle(Client& c, const std::vector<char>& msg, int) {
  if (msg.size() < sizeof(Request)) {
    drop_client(c);
    return;
  }
  Request req;
  std::memcpy(&req, msg.data(), sizeof req);
  const char* pay = msg.data() + sizeof req;
  const std::size_t plen = msg.size() - sizeof req;
  if (req.magic != kMagic) {
    drop_client(c);
    return;
  }
  if (req.op == Op::Interrupt) {
    // A signal (or, with 0, a host descriptor) ended the client's wait; a
    // negative number is a signal that had no effect on it.
    ++activity_;
    // The request it interrupts may have come by the lane just after poll
    // looked at the lane's eventfd: it is taken first (it reuses rx_; only
    // `req` is used below).
    if (!c.pending && c.lane) on_lane(c);
    // The request it interrupts may have come in the same batch and still
    // be queued: start it first, or the signal would be lost and the call
    // sleep on.
    if (req.a[0] >= 0 && c.pending) run_jobs();
    if (req.a[0] >= 0 && c.pending && c.runner.busy && c.runner.proc) {
      int sig = static_cast<int>(req.a[0]);
      c.runner.proc->kill(sig > 0 && sig < 64 ? sig : kCancelSignal);
      run_jobs();
    }
    return;
  }
  if (c.pending) {  // one request at a time per process
    drop_client(c);
    return;
  }
  if (!c.hello && req.op != Op::Hello) {
    drop_client(c);
    return;
  }
  ++requests_;
  ++activity_;
  c.pending = true;
  c.pending_op = req.op;
  c.child_wait = req.op == Op::Poll && req.a[2] == 1;

  const Message m{req, pay, plen};
  switch (req.op) {
    case Op::Hello: return serve_hello(c, m);
    case Op::Open: return serve_open(c, m);
    case Op::Close: return serve_close(c, m);
    case Op::Read:
    case Op::Write:
    case Op::Ioctl:
    case Op::SetFl: return serve_file_call(c, m);
    case Op::GetFl: return serve_getfl(c, m);
    case Op::Fstat:
    case Op::Stat: return serve_stat(c, m);
    case Op::Poll: return serve_poll(c, m);
    case Op::Sleep: return serve_sleep(c, m);
    case Op::Clock: return serve_clock(c, m);
    case Op::Syslog: return serve_syslog(c, m);
    case Op::Sync: return serve_sync(c, m);
    case Op::Reboot: return serve_reboot(c, m);
    case Op::Forked: return serve_forked(c, m);
    case Op::Exec: return serve_exec(c, m);
    case Op::ListDev: return serve_list_dev(c, m);
    case Op::Lane: return serve_lane(c, m);
    case Op::Interrupt: return;  // handled above
  }
}

void Server::signal_all(int sig) {
  const pid_t self = getpid();
  for (auto& c : clients_)
    if (c->hello && !c->dead && c->pid != self && c->pid > 0) ::kill(c->pid, sig);
  for (auto& [pid, t] : tracked_)
    if (pid != self && pid > 0 && !t.ended && !live_client(pid)) ::kill(pid, sig);
}

void Server::await_programs_gone(std::int64_t wall_max_ns) {
  const std::int64_t end = twin::wall_now_ns() + wall_max_ns;
  const twin::ns_t board_end = k_.now() + twin::sec(1);
  for (;;) {
    collect();
    bool left = false;
    for (auto& c : clients_) left |= c->hello && !(c->dead && c->exited && c->runner.idle());
    for (auto& [ino, f] : files_) left |= !f->eof;
    const std::int64_t now = twin::wall_now_ns();
    if (!left || now >= end) return;
    // An ended program whose call is still in the board (a paced write
    // asleep in msleep, say) gives its file back only when that call
    // returns. Once every program left is gone from the host and only such
    // calls remain, the board runs on to its next event, up to 1 s in all:
    // what happens then depends on the board's events alone.
    bool board_only = !k_.realtime();
    bool in_board = false;
    for (auto& c : clients_) {
      if (!c->hello || (c->dead && c->exited && c->runner.idle())) continue;
      if (c->dead && c->exited) in_board = true;
      else board_only = false;
    }
    if (board_only && in_board) {
      const twin::ns_t t = k_.events().next_time();
      if (t >= 0 && t <= board_end) {
        k_.run_until_time(std::max(t, k_.now()));
        run_jobs();
        continue;
      }
    }
    poll_io(static_cast<int>(std::min<std::int64_t>(10, (end - now + 999'999) / 1'000'000)), -1, nullptr);
    run_jobs();
  }
}

std::vector<ClientInfo> Server::clients() const {
  std::vector<ClientInfo> out;
  for (auto& c : clients_)
    if (c->hello && !c->dead)
      out.push_back({c->pid, c->name, true, c->pending, c->pending ? op_name(c->pending_op) : ""});
  for (auto& [pid, t] : tracked_)
    if (!t.ended && !live_client(pid)) out.push_back({pid, "", false, false, ""});
  return out;
}

std::string Server::syslog_text(const std::function<long(pid_t)>& pid_of) const {
  std::string out;
  for (const auto& r : syslog_) {
    time_t secs = static_cast<time_t>(opts_.realtime_epoch_s + r.t / twin::NS_PER_S);
    tm t{};
    gmtime_r(&secs, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &t);
    out += stamp;
    out += " tavrel ";
    out += r.ident;
    if (r.option & 0x01) out += "[" + std::to_string(pid_of ? pid_of(r.pid) : r.pid) + "]";  // LOG_PID
    out += ": " + r.text + "\n";
  }
  return out;
}

}  // namespace bridge
