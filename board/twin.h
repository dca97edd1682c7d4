// The whole board twin as tavrel-sim runs it: one board, its console, and
// the device bridge with the board programs (real host processes). A
// program's reboot restarts the board here: the programs end, a fresh board
// is built (the board root's files stay), and the boot script runs again.
//
// The bridge starts on first use (a program command, the reset watch
// daemon at boot, the shell), so that a session that runs no host program
// gives the same console output for the same seed and commands.
#pragma once
#include "board/board.h"
#include "board/console.h"
#include "bridge/server.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bridge { class Programs; }

namespace board {

struct TwinOptions {
  BoardOptions board;
  Console::Settings console;
  bool bare = false;   // the boot script loads no module and starts no program
  std::string root;    // the board root on the host; empty: a fresh directory
  // How long a board program may stay outside the board (wall clock) before
  // virtual time moves on without it.
  std::int64_t grace_wall_ns = 50'000'000;
};

class Twin final : public ConsoleHost {
 public:
  static constexpr const char* DAEMON = "reset_watch_daemon";

  Twin(TwinOptions o, std::ostream& out);
  ~Twin() override;
  Twin(const Twin&) = delete;

  Board& board() { return *board_; }
  Console& console() { return *console_; }
  // The bridge, started on first use; its start is reported on the console
  // ("board root: DIR", "bridge: DIR").
  bridge::Server& server();
  bridge::Server* server_if_started() { return server_.get(); }
  bridge::Programs& programs();
  // The board root (known once the bridge has started).
  const std::string& root() const { return root_; }

  // The boot script: the modules in board order (unless bare), then the
  // reset watch daemon when it is built.
  bool boot();
  // Ends every board program (before the twin exits).
  void end_programs();

  // Restarts carried out so far.
  unsigned restarts() const { return restarts_; }
  // Carries out a restart a program asked for; true if there was one.
  bool restart_if_requested();

  // Called whenever a board or a bridge is new (first start and after each
  // restart), before the boot script runs: the shell wires its terminals to
  // the new board and re-publishes the bridge here.
  std::function<void()> on_board;
  // Extra work for each round of the bridge's loop, and descriptors it waits
  // on (the shell's serial terminals).
  void set_extra_pump(std::function<void()> fn, std::function<std::vector<int>()> fds);

  // ---- ConsoleHost
  bool run_until(const std::function<bool()>& pred, sim::ns_t max_ns) override;
  void run_for(sim::ns_t dt) override;
  bool restart_pending() const override { return reboot_.has_value(); }
  void after_command() override { restart_if_requested(); }

 private:
  void start_bridge();
  void install_pump();
  void add_program_commands();

  TwinOptions opts_;
  std::ostream& out_;
  std::unique_ptr<Board> board_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<bridge::Server> server_;
  std::unique_ptr<bridge::Programs> programs_;
  std::string root_;
  std::optional<bridge::Server::RebootRequest> reboot_;
  unsigned restarts_ = 0;
  std::function<void()> extra_pump_;
  std::function<std::vector<int>()> extra_fds_;
};

}  // namespace board
