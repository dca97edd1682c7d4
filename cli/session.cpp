#include "cli/session.h"
#include "cli/command_groups.h"

#include "bridge/common/paths.h"
#include "bridge/server/programs.h"
#include "cli/network.h"
#include "world/net_bridge.h"

#include <csignal>
#include <fcntl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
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
  console_->add_group(program_commands(*this));
  if (opts_.net) {
    // The board's network namespace is its sandbox's.
    opts_.programs.sandbox.net.fresh = true;
    std::string err;
    net_ = Network::create(opts_.net_config, &err);
    if (!net_) throw std::runtime_error("--net: " + err);
  }
  console_->add_group(lan_commands(*this));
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
  programs_ = std::make_unique<bridge::Programs>(*server_, opts_.programs);
  numbered_at_ = ~0ull;
  install_pump();
  check_database();
  if (first || restarts_ == 0) notes() << "board root: " << root_ << "\n";
  notes() << "bridge: " << server_->private_dir() << "\n";
  if (on_board) on_board();
  // After on_board: the shell has put the board in real time by now.
  if (net_) {
    std::string err;
    if (!net_->attach(*board_, *server_, programs_->sandbox(), &err)) throw std::runtime_error("--net: " + err);
    // Unconfined programs join the board's namespace themselves.
    if (!programs_->sandbox()) {
      const world::NetNamespaces& ns = net_->namespaces();
      programs_->set_namespaces(ns.userns_fd(), ns.board().ns);
    }
  }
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
        programs_->round();
        // Programs that attach on their own (a daemon's child, `attach`)
        // get their board pids as they arrive.
        if (server_->hellos() != numbered_at_) number_clients();
        if (net_) net_->pump();
        if (extra_pump_) extra_pump_();
      },
      [this](std::vector<int>& fds) {
        if (net_)
          for (int fd : net_->fds()) fds.push_back(fd);
        if (extra_fds_)
          for (int fd : extra_fds_()) fds.push_back(fd);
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
    net_->run_paced(
        *server_, board_->kernel(), [&] { return pred() || reboot_.has_value() || interrupt_; }, max_ns, -1);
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
      net_->run_paced(
          *server_, board_->kernel(), [&] { return reboot_.has_value() || interrupt_; }, left, -1);
    else server_->run_until([&] { return reboot_.has_value() || interrupt_; }, left);
    if (!reboot_) return;
    left -= board_->now() - t0;
    restart_if_requested();
    if (left <= 0) return;
  }
}

// Every program settled (none starting, none outside the board): a program
// that attached on its own (the daemon's child) has its board pid, and what
// a killed one's end does on the board is done, before the next command.
void Session::before_command() {
  if (!server_) return;
  server_->settle([this] { return reboot_.has_value() || interrupt_; });
  number_clients();
}

bool Session::restart_if_requested() {
  if (!reboot_) return false;
  const bridge::Server::RebootRequest rq = *reboot_;
  reboot_.reset();
  // The server has already ended every board program; collect them. Their
  // files are released on the old board now at the latest, so the release
  // messages come before the restart line however fast the host ended them.
  if (server_) server_->await_programs_gone(5'000'000'000);
  const bool halt = rq.cmd != RB_AUTOBOOT;
  // The syslog outlives the bridge: a halted board's goes on with the next
  // bridge, a restarted board's is kept as an earlier boot's.
  std::string syslog;
  syslog_text(0, &syslog);
  syslog_carried_.clear();
  if (halt) {
    syslog_carried_ = syslog;
  } else {
    syslog_boots_.push_back(std::move(syslog));
    if (syslog_boots_.size() > BOOTS_KEPT) syslog_boots_.pop_front();
  }
  if (net_) net_->detach();
  programs_.reset();
  server_.reset();
  console_->flush_log();
  check_database();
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

bool Session::syslog_text(unsigned back, std::string* text) {
  if (back > 0) {
    if (back > syslog_boots_.size()) return false;
    *text = syslog_boots_[syslog_boots_.size() - back];
    return true;
  }
  *text = syslog_carried_;
  if (server_) *text += server_->syslog_text([this](pid_t host) { return long(board_pid(host)); });
  return true;
}

namespace {
constexpr const char* DB_PATH = "/server/velm-config.db";
constexpr const char* DB_BACKUP_PATH = "/server/backups/velm-config.db";

// Whether two open files hold the same bytes (bounded reads, either size).
bool same_bytes(int a, int b) {
  char x[65536], y[65536];
  for (;;) {
    const ssize_t n = ::read(a, x, sizeof x);
    if (n < 0) return false;
    ssize_t got = 0;
    while (got < n) {
      const ssize_t m = ::read(b, y + got, std::size_t(n - got));
      if (m <= 0) return false;
      got += m;
    }
    if (n == 0) return ::read(b, y, 1) == 0;
    if (std::memcmp(x, y, std::size_t(n)) != 0) return false;
  }
}
}  // namespace

void Session::check_database() {
  if (root_.empty()) return;
  const bridge::BoardRoot root(root_);
  if (!root.valid()) return;
  FileId now;
  const int fd = root.open(DB_PATH, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) now = {true, st.st_dev, st.st_ino};
  const bool first = !db_seen_;
  const bool replaced = !first && now.exists && !(now == *db_seen_);
  db_seen_ = now;
  if (replaced) {
    console_->flush_log();
    bool restored = false;
    const int backup = root.open(DB_BACKUP_PATH, O_RDONLY | O_NONBLOCK, 0);
    struct stat bst {};
    if (backup >= 0 && ::fstat(backup, &bst) == 0 && S_ISREG(bst.st_mode) && bst.st_size == st.st_size)
      restored = same_bytes(fd, backup);
    if (backup >= 0) ::close(backup);
    out_ << "board: " << DB_PATH << " replaced"
         << (restored ? std::string(" by a copy of ") + DB_BACKUP_PATH + " (the factory restore)" : std::string())
         << "\n";
  }
  if (fd >= 0) ::close(fd);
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
  numbered_at_ = server_->hellos();
  for (const auto& cl : server_->clients())
    if (cl.connected) board_pid(cl.pid);
}

}  // namespace board
