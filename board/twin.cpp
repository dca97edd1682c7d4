#include "board/twin.h"

#include "bridge/programs.h"

#include <csignal>
#include <sys/reboot.h>
#include <unistd.h>

#include <cstdio>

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

Twin::Twin(TwinOptions o, std::ostream& out) : opts_(std::move(o)), out_(out) {
  root_ = opts_.root;
  board_ = std::make_unique<Board>(opts_.board);
  console_ = std::make_unique<Console>(*board_, out_, opts_.console);
  console_->set_host(this);
  add_program_commands();
}

Twin::~Twin() {
  end_programs();
  programs_.reset();
  server_.reset();
  console_.reset();
  board_.reset();
}

void Twin::start_bridge() {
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
  install_pump();
  if (first || restarts_ == 0) out_ << "board root: " << root_ << "\n";
  out_ << "bridge: " << server_->private_dir() << "\n";
  if (on_board) on_board();
}

bridge::Server& Twin::server() {
  if (!server_) start_bridge();
  return *server_;
}

bridge::Programs& Twin::programs() {
  server();
  return *programs_;
}

void Twin::set_extra_pump(std::function<void()> fn, std::function<std::vector<int>()> fds) {
  extra_pump_ = std::move(fn);
  extra_fds_ = std::move(fds);
  install_pump();
}

void Twin::install_pump() {
  if (!server_ || !programs_) return;
  server_->set_pump(
      [this] {
        programs_->pump();
        if (extra_pump_) extra_pump_();
      },
      [this] {
        std::vector<int> fds = programs_->fds();
        if (extra_fds_)
          for (int fd : extra_fds_()) fds.push_back(fd);
        return fds;
      });
}

bool Twin::boot() {
  if (opts_.bare) return true;
  std::vector<std::string> then;
  // The daemon runs only where its program was built with this tree.
  if (!bridge::Programs::built(DAEMON).empty()) {
    server();
    then.push_back(std::string("exec ") + DAEMON);
  }
  return console_->boot(then);
}

void Twin::end_programs() {
  if (!server_) return;
  // Take in what the programs have said so far (a fork just announced, a
  // new connection), so that every one of them is known and ended.
  for (int i = 0; i < 3; ++i) server_->step(board_->now(), 0);
  server_->signal_all(SIGKILL);
  if (programs_) programs_->pump();
}

bool Twin::run_until(const std::function<bool()>& pred, sim::ns_t max_ns) {
  if (!server_) return board_->run_until(pred, max_ns);
  server_->run_until([&] { return pred() || reboot_.has_value(); }, max_ns);
  return pred();
}

void Twin::run_for(sim::ns_t dt) {
  if (!server_) {
    board_->run_for(dt);
    return;
  }
  // A restart during the wait: the rest of it runs on the new board.
  sim::ns_t left = dt;
  for (;;) {
    const sim::ns_t t0 = board_->now();
    server_->run_until([&] { return reboot_.has_value(); }, left);
    if (!reboot_) return;
    left -= board_->now() - t0;
    restart_if_requested();
    if (left <= 0) return;
  }
}

bool Twin::restart_if_requested() {
  if (!reboot_) return false;
  const bridge::Server::RebootRequest rq = *reboot_;
  reboot_.reset();
  console_->flush_log();
  const bool halt = rq.cmd != RB_AUTOBOOT;
  out_ << sim::format_timestamp(rq.t) << " reboot(" << reboot_name(rq.cmd) << ") by pid " << rq.pid
       << (halt ? ": the board halts; its programs end\n" : ": the board restarts\n");
  // The server has already ended every board program; collect them.
  programs_.reset();
  server_.reset();
  if (halt) {
    // The board stays as it is, with nothing running on it; a program
    // command starts a new bridge.
    return true;
  }
  console_->leave_board();
  board_.reset();
  board_ = std::make_unique<Board>(opts_.board);
  console_->set_board(*board_);
  ++restarts_;
  out_ << "board restarted (" << restarts_ << (restarts_ == 1 ? " restart" : " restarts") << ")\n";
  start_bridge();
  boot();
  console_->flush_log();
  return true;
}

void Twin::add_program_commands() {
  auto program_cmd = [this](Console& c, const Console::Args& a) {
    std::string text;
    int status = 0;
    programs().command(a, &text, &status);
    c.out() << text;
    return status == 0;
  };
  console_->add_command("exec", "exec [--stdin TEXT] PROGRAM [ARGS...]",
                        "run a program on the board and wait for it (its output, then its exit status)",
                        program_cmd);
  console_->add_command("spawn", "spawn [--stdin TEXT] PROGRAM [ARGS...]",
                        "start a program on the board in the background; prints its pid", program_cmd);
  console_->add_command("ps", "ps", "the board's programs", program_cmd, false);
  console_->add_command("kill", "kill [PID] [SIGNAL]",
                        "send a signal (default SIGTERM) to a program (default: the one spawned last)",
                        program_cmd);
  console_->add_command("output", "output [PID]",
                        "what a program printed so far (default: the one spawned last)", program_cmd, false);
}

}  // namespace board
