#include "cli/session.h"

#include "bridge/server/programs.h"
#include "cli/network.h"
#include "world/net_bridge.h"

#include <csignal>
#include <sys/reboot.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

// Kernel headers last: they define `current`.
#include <kernel/core.h>

namespace board {

namespace {
const char* reboot_name(std::uint32_t cmd) {
  switch (cmd) {
    case RB_AUTOBOOT: return "RB_AUTOBOOT";
    case RB_HALT_SYSTEM: return "RB_HALT_SYSTEM";
    case RB_POWER_OFF: return "RB_POWER_OFF";
  }
  return "?";
}
}  // namespace

Session::Session(SessionOptions o, std::ostream& out) : opts_(std::move(o)), out_(out) {
  root_ = opts_.root;
  board_ = std::make_unique<Board>(opts_.board);
  console_ = std::make_unique<Console>(*board_, out_, opts_.console);
  console_->set_host(this);
  add_program_commands();
  if (opts_.net) {
    std::string err;
    net_ = Network::create(opts_.net_config, &err);
    if (!net_) throw std::runtime_error("--net: " + err);
  }
  add_lan_commands(*console_, [this] { return net_.get(); }, [this]() -> bridge::Server& { return server(); });
}

Session::~Session() {
  end_programs();
  if (net_) {
    net_->end_lan_programs();
    net_->detach();
  }
  programs_.reset();
  server_.reset();
  console_.reset();
  board_.reset();
  if (remove_root_) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

void Session::start_bridge() {
  bridge::ServerOptions so;
  so.root = root_;
  so.grace_wall_ns = opts_.grace_wall_ns;
  server_ = std::make_unique<bridge::Server>(board_->kernel(), so);
  const bool first = root_.empty();
  root_ = server_->root();
  server_->on_reboot = [this](const bridge::Server::RebootRequest& rq) {
    if (!reboot_) reboot_ = rq;
  };
  programs_ = std::make_unique<bridge::Programs>(*server_);
  if (net_) {
    const world::NetNamespaces& ns = net_->namespaces();
    programs_->set_namespaces(ns.userns_fd(), ns.board().ns);
  }
  install_pump();
  if (first || restarts_ == 0) notes() << "board root: " << root_ << "\n";
  notes() << "bridge: " << server_->private_dir() << "\n";
  if (on_board) on_board();
  // After on_board: the shell has put the board in real time by now.
  if (net_) net_->attach(*board_, *server_);
}

bridge::Server& Session::server() {
  if (!server_) start_bridge();
  return *server_;
}

bridge::Programs& Session::programs() {
  server();
  return *programs_;
}

void Session::set_extra_pump(std::function<void()> fn, std::function<std::vector<int>()> fds) {
  extra_pump_ = std::move(fn);
  extra_fds_ = std::move(fds);
  install_pump();
}

void Session::install_pump() {
  if (!server_ || !programs_) return;
  server_->set_pump(
      [this] {
        programs_->pump();
        // Programs that attach on their own (a daemon's child, `attach`)
        // get their board pids as they arrive.
        number_clients();
        if (net_) net_->pump();
        if (extra_pump_) extra_pump_();
      },
      [this] {
        std::vector<int> fds = programs_->fds();
        if (net_)
          for (int fd : net_->fds()) fds.push_back(fd);
        if (extra_fds_)
          for (int fd : extra_fds_()) fds.push_back(fd);
        return fds;
      });
}

bool Session::boot() {
  // The board's network runs in the bridge's loop.
  if (net_) server();
  if (opts_.bare) return true;
  std::vector<std::string> then;
  // As the board's start-up would: eth0 up with the board's address, once
  // its driver is there.
  if (net_) {
    const std::vector<std::string> mods = kernel::available_modules();
    if (std::find(mods.begin(), mods.end(), "dm9000_board") != mods.end()) then.push_back(net_->boot_command());
  }
  // The daemon runs only where its program was built with this tree.
  if (!bridge::Programs::built(DAEMON).empty()) {
    server();
    then.push_back(std::string("exec ") + DAEMON);
  }
  return console_->boot(then);
}

void Session::end_programs() {
  if (!server_) return;
  // Take in what the programs have said so far (a fork just announced, a
  // new connection), so that every one of them is known and ended.
  for (int i = 0; i < 3; ++i) server_->step(board_->now(), 0);
  server_->signal_all(SIGKILL);
  // Their files are given back on the board before the twin goes, as at a
  // restart: what the releases print comes however fast the host ended them.
  server_->await_programs_gone(5'000'000'000);
  if (programs_) programs_->pump();
}

// A console call: it returns at the virtual time it ended; with no program
// holding the clock and nothing due on the board, nothing is left to happen
// (as the kernel's own run_until without programs).
bool Session::run_until(const std::function<bool()>& pred, twin::ns_t max_ns) {
  if (!server_) return board_->run_until(pred, max_ns);
  if (net_ && net_->waiting_on_host()) {
    // A program waits on the board's network: the board runs at most at
    // the wall clock's pace meanwhile.
    net_->run_paced(*server_, board_->kernel(), [&] { return pred() || reboot_.has_value() || interrupt_; }, max_ns,
                    -1);
    return pred();
  }
  server_->run_until([&] { return pred() || reboot_.has_value() || interrupt_; }, max_ns,
                     bridge::Server::WhenIdle::kReturn);
  return pred();
}

void Session::run_for(twin::ns_t dt) {
  if (!server_) {
    board_->run_for(dt);
    return;
  }
  // A restart during the wait: the rest of it runs on the new board.
  twin::ns_t left = dt;
  for (;;) {
    const twin::ns_t t0 = board_->now();
    if (net_ && net_->waiting_on_host())
      net_->run_paced(*server_, board_->kernel(), [&] { return reboot_.has_value() || interrupt_; }, left, -1);
    else
      server_->run_until([&] { return reboot_.has_value() || interrupt_; }, left);
    if (!reboot_) return;
    left -= board_->now() - t0;
    restart_if_requested();
    if (left <= 0) return;
  }
}

bool Session::restart_if_requested() {
  if (!reboot_) return false;
  const bridge::Server::RebootRequest rq = *reboot_;
  reboot_.reset();
  // The server has already ended every board program; collect them. Their
  // files are released on the old board now at the latest, so the release
  // messages come before the restart line however fast the host ended them.
  if (server_) server_->await_programs_gone(5'000'000'000);
  if (net_) net_->detach();
  programs_.reset();
  server_.reset();
  console_->flush_log();
  const bool halt = rq.cmd != RB_AUTOBOOT;
  out_ << twin::format_timestamp(rq.t) << " reboot(" << reboot_name(rq.cmd) << ") by pid " << board_pid(rq.pid)
       << (halt ? ": the board halts; its programs end\n" : ": the board restarts\n");
  if (halt) {
    // The board stays as it is, with nothing running on it; a program
    // command starts a new bridge.
    return true;
  }
  console_->leave_board();
  board_.reset();
  board_ = std::make_unique<Board>(opts_.board);
  // A new board numbers its programs from the start again.
  board_pids_.clear();
  host_pids_.clear();
  next_pid_ = FIRST_PID;
  console_->set_board(*board_);
  ++restarts_;
  out_ << "board restarted (" << restarts_ << (restarts_ == 1 ? " restart" : " restarts") << ")\n";
  start_bridge();
  boot();
  console_->flush_log();
  return true;
}

int Session::board_pid(pid_t host) {
  auto it = board_pids_.find(host);
  if (it != board_pids_.end()) return it->second;
  const int n = next_pid_++;
  board_pids_[host] = n;
  host_pids_[n] = host;
  return n;
}

pid_t Session::host_pid(int board) const {
  auto it = host_pids_.find(board);
  return it != host_pids_.end() ? it->second : 0;
}

void Session::number_clients() {
  if (!server_) return;
  for (const auto& cl : server_->clients())
    if (cl.connected) board_pid(cl.pid);
}

namespace {
// A board pid as typed: decimal, positive, at most 9 digits.
bool parse_pid(const std::string& s, int* out) {
  if (s.empty() || s.size() > 9) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  *out = std::stoi(s);
  return *out > 0;
}
}  // namespace

// exec, spawn, ps, kill and output. Failures print "CMD: why" (after the
// program's own output, for exec) and fail the command.
bool Session::program_command(Console& c, const Console::Args& a) {
  const std::string& cmd = a[0];
  auto fail = [&](const std::string& why) { return c.fail(why); };
  bridge::Programs& progs = programs();

  if (cmd == "exec" || cmd == "spawn") {
    std::size_t i = 1;
    std::optional<std::string> input;
    if (i < a.size() && a[i] == "--stdin") {
      if (i + 1 >= a.size()) return fail("--stdin needs a text");
      input = bridge::Programs::unescape(a[i + 1]);
      i += 2;
    }
    if (i >= a.size()) return fail("usage: " + cmd + " [--stdin TEXT] PROGRAM [ARGS...]");
    const std::vector<std::string> argv(a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
    std::string err;
    const pid_t host = progs.start(argv, input, &err);
    if (host < 0) return fail(err);
    const int pid = board_pid(host);
    if (cmd == "spawn") {
      c.out() << "pid " << pid << "\n";
      return true;
    }
    // Until it ends (a restart it asks for ends it too), ^C, or nothing is
    // left to happen.
    auto exited = [&] { return progs.find(host)->exited; };
    auto wait = [&](twin::ns_t max_ns) {
      // While the program is outside the board there is nothing to wait
      // for but it, however slow the host (kWait); it ends, ^C, or it
      // waits inside the board with nothing left to happen.
      if (net_) {
        // Its sockets are the host's: paced by the wall clock while it waits.
        net_->run_paced(server(), board_->kernel(), [&] {
          return exited() || interrupt_ || reboot_.has_value() || board_->kernel().panicked();
        }, max_ns, -1);
        return exited();
      }
      return server().run_until([&] { return exited() || interrupt_; }, max_ns, bridge::Server::WhenIdle::kWait),
             exited();
    };
    bool done = wait(-1);
    if (!done && interrupt_) {
      // ^C: the program gets it, as the foreground program of a terminal.
      progs.signal(host, SIGINT);
      interrupt_ = false;
      done = wait(twin::sec(1));
      interrupt_ = true;
    }
    const bridge::Program* p = progs.find(host);
    std::string text = p->output;
    if (!text.empty() && text.back() != '\n') text += '\n';
    c.out() << text;
    if (!done) return fail(argv[0] + ": still running as pid " + std::to_string(pid));
    c.out() << p->state() << "\n";
    return p->exit_code() == 0;
  }

  if (cmd == "ps") {
    if (a.size() != 1) return fail("usage: ps");
    c.out() << "  PID STATE                 COMMAND\n";
    char head[64];
    std::vector<pid_t> listed;
    for (const auto& p : progs.all()) {
      std::string line = p->argv[0];
      for (std::size_t k = 1; k < p->argv.size(); ++k) line += " " + p->argv[k];
      std::snprintf(head, sizeof head, "%5d %-21s ", board_pid(p->pid), p->state().c_str());
      c.out() << head << line << "\n";
      listed.push_back(p->pid);
    }
    // Programs that attached on their own (a daemon's child, `attach`).
    number_clients();
    for (const auto& cl : server().clients()) {
      if (!cl.connected || std::find(listed.begin(), listed.end(), cl.pid) != listed.end()) continue;
      std::snprintf(head, sizeof head, "%5d %-21s ", board_pid(cl.pid), "running");
      c.out() << head << cl.name << "\n";
    }
    return true;
  }

  if (cmd == "kill") {
    number_clients();
    int pid = progs.last() ? board_pid(progs.last()) : 0;
    int sig = SIGTERM;
    std::size_t i = 1;
    int v;
    // One number is the pid when a program has it or it is no signal.
    if (i < a.size() && parse_pid(a[i], &v) &&
        (a.size() > 2 || host_pid(v) || !bridge::Programs::parse_signal(a[i]))) {
      pid = v;
      ++i;
    }
    if (i < a.size()) {
      sig = bridge::Programs::parse_signal(a[i]);
      if (!sig) return fail("unknown signal " + a[i]);
      ++i;
    }
    if (i < a.size()) return fail("usage: kill [PID] [SIGNAL]");
    if (!pid) return fail("no program spawned");
    const pid_t host = host_pid(pid);
    if (!host) return fail("no program with pid " + std::to_string(pid));
    const int r = progs.signal(host, sig);
    if (r < 0) return fail("pid " + std::to_string(pid) + ": " + std::strerror(-r));
    // Let the program take the signal (a board call it is blocked in ends)
    // before the next command, without moving virtual time.
    server().step(board_->now(), 20'000'000);
    return true;
  }

  if (a.size() >= 2 && a[1] == "expect") {
    // output expect PID TEXT [TIMEOUT]: what the program printed after the
    // last match.
    int v;
    if (a.size() < 4 || a[3].empty()) return fail("usage: output expect PID TEXT [TIMEOUT]");
    if (!parse_pid(a[2], &v)) return fail("bad pid " + a[2]);
    const pid_t host = host_pid(v);
    const bridge::Program* p = host ? progs.find(host) : nullptr;
    if (!p) return fail("no program with pid " + a[2] + " started from the console");
    twin::ns_t timeout;
    if (!c.expect_timeout(a, 4, &timeout)) return false;
    std::size_t& cursor = c.expect_cursor("output" + a[2]);
    std::size_t end = 0;
    auto found = [&] {
      progs.pump();
      if (cursor > p->output.size()) cursor = 0;
      const auto at = p->output.find(a[3], cursor);
      if (at == std::string::npos) return false;
      end = at + a[3].size();
      return true;
    };
    const twin::ns_t t0 = board_->now();
    if (!c.wait_for(found, timeout))
      return c.expect_failed(a[3], board_->now() - t0, p->output.substr(std::min(cursor, p->output.size())));
    cursor = end;
    c.out() << "pid " << v << ": " << Console::quote(a[3]) << " at " << twin::format_timestamp(board_->now()) << "\n";
    return true;
  }

  // output [PID]
  if (a.size() > 2) return fail("usage: output [PID] | output expect PID TEXT [TIMEOUT]");
  pid_t host = progs.last();
  if (a.size() == 2) {
    int v;
    if (!parse_pid(a[1], &v)) return fail("bad pid " + a[1]);
    host = host_pid(v);
    if (!host) return fail("no program with pid " + a[1]);
  }
  if (!host) return fail("no program spawned");
  progs.pump();
  const bridge::Program* p = progs.find(host);
  if (!p) return fail("pid " + std::to_string(board_pid(host)) + " was not started from the console");
  c.out() << p->output;
  return true;
}

void Session::add_program_commands() {
  auto program_cmd = [this](Console& c, const Console::Args& a) { return program_command(c, a); };
  console_->add_command("logread", "logread", "the board's syslog (what its programs logged), in board time",
                        [this](Console& c, const Console::Args& a) {
                          if (a.size() != 1) return c.fail("usage: logread");
                          if (!server_) return true;  // no program has run: nothing was logged
                          c.out() << server_->syslog_text([this](pid_t host) { return long(board_pid(host)); });
                          return true;
                        }, false);
  console_->add_command("exec", "exec [--stdin TEXT] PROGRAM [ARGS...]",
                        "run a program on the board and wait for it (its output, then its exit status)",
                        program_cmd);
  console_->add_command("spawn", "spawn [--stdin TEXT] PROGRAM [ARGS...]",
                        "start a program on the board in the background; prints its pid", program_cmd);
  console_->add_command("ps", "ps", "the board's programs", program_cmd, false);
  console_->add_command("kill", "kill [PID] [SIGNAL]",
                        "send a signal (default SIGTERM) to a program by its board pid (default: the one started last)",
                        program_cmd);
  console_->add_command("output", "output [PID] | output expect PID TEXT [TIMEOUT]",
                        "what a program printed so far (default: the one spawned last), or wait until it prints "
                        "TEXT (default 10 s)",
                        program_cmd, false);
}

}  // namespace board
