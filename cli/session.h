// A tavrel-sim session: the board twin as the command runs it, one board,
// its console, and the device bridge with the board programs (real host
// processes). A program's reboot restarts the board here: the programs end,
// a fresh board is built (the board root's files stay), and the boot script
// runs again.
//
// The bridge starts on first use (a program command, the reset watch
// daemon at boot, the shell). Its host directories are random; they are
// reported on a stream of their own (SessionOptions::notes), so that the
// console output stays the same for the same seed and commands. Programs
// are known on the console by board pids (see Session::board_pid), never by
// their host pids, for the same reason.
#pragma once
#include "board/board.h"
#include "cli/console.h"
#include "bridge/server/programs.h"
#include "bridge/server/server.h"
#include "world/netns.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include <sys/types.h>

namespace board {
class Network;

struct SessionOptions {
  BoardOptions board;
  Console::Settings console;
  bool bare = false;  // the boot script loads no module and starts no program
  std::string root;   // the board root on the host; empty: a fresh directory
  // How long (wall clock) virtual time waits for a board program idle
  // outside the board (bridge::ServerOptions::grace_wall_ns).
  std::int64_t grace_wall_ns = 20'000'000;
  // How board programs run: in the board's sandbox, or unconfined.
  bridge::ProgramsOptions programs;
  // Where the host directories of the bridge are reported ("board root:
  // DIR", "bridge: DIR"); nullptr: the console's output.
  std::ostream* notes = nullptr;
  // The board on a network (--net): its stack in a namespace of the host,
  // joined to eth0, the far end of the cable in a LAN namespace.
  bool net = false;
  world::NetConfig net_config;
};

class Session final : public ConsoleHost {
 public:
  static constexpr const char* DAEMON = "reset_watch_daemon";
  // The first board pid of each board. Above every signal number, so that
  // the one number of `kill N` is never both a pid and a signal.
  static constexpr int FIRST_PID = 100;

  Session(SessionOptions o, std::ostream& out);
  ~Session() override;
  Session(const Session&) = delete;

  Board& board() { return *board_; }
  Console& console() { return *console_; }
  // The bridge, started on first use; its start is reported on the notes
  // stream ("board root: DIR", "bridge: DIR").
  bridge::Server& server();
  bridge::Server* server_if_started() { return server_.get(); }
  bridge::Programs& programs();
  // The board root (known once the bridge has started).
  const std::string& root() const { return root_; }
  // The twin made the board root itself (no root was given).
  bool made_root() const { return opts_.root.empty() && !root_.empty(); }
  // The board root the twin made goes when the session ends.
  void remove_made_root_at_exit() { remove_root_ = made_root(); }

  // The boot script: the modules in board order (unless bare), then the
  // reset watch daemon when it is built.
  bool boot();
  // Ends every board program (before the twin exits).
  void end_programs();

  // Restarts carried out so far.
  unsigned restarts() const { return restarts_; }

  // The syslog of this boot ("Jan  1 00:00:07 tavrel mydaemon[101]: text"
  // lines, board pids): what the board's programs logged since it started,
  // a halt included. `back` 1 is the boot before, and so on; BOOTS_KEPT of
  // them are kept. False when that boot is not kept.
  static constexpr std::size_t BOOTS_KEPT = 8;
  bool syslog_text(unsigned back, std::string* text);
  std::size_t earlier_boots() const { return syslog_boots_.size(); }
  // Carries out a restart a program asked for; true if there was one.
  bool restart_if_requested();

  // The board pid of a host process of the board (a program started from
  // the console, or one that attached on its own): numbered from FIRST_PID
  // in the order the console first meets them, anew for each board.
  int board_pid(pid_t host);
  // The host pid of a board pid; 0 if there is none.
  pid_t host_pid(int board) const;
  // Gives the programs that attached on their own (a daemon's child) their
  // board pids, in the bridge's order.
  void number_clients();

  // Called whenever a board or a bridge is new (first start and after each
  // restart), before the boot script runs: the shell wires its terminals to
  // the new board and re-publishes the bridge here.
  std::function<void()> on_board;
  // Extra work for each round of the bridge's loop, and descriptors it waits
  // on (the shell's serial terminals).
  void set_extra_pump(std::function<void()> fn, std::function<std::vector<int>()> fds);

  // The board's network (nullptr without --net).
  Network* network() { return net_.get(); }

  // ---- ConsoleHost
  bool run_until(const std::function<bool()>& pred, twin::ns_t max_ns) override;
  void run_for(twin::ns_t dt) override;
  bool restart_pending() const override { return reboot_.has_value(); }
  void after_command() override {
    check_database();
    restart_if_requested();
  }
  void before_command() override;
  bool interrupted() const override { return interrupt_; }

  // ^C: the running command stops (its waits end, a program it waits for
  // gets SIGINT); cleared before the next line.
  void interrupt() { interrupt_ = true; }
  void clear_interrupt() { interrupt_ = false; }

 private:
  void start_bridge();
  void install_pump();
  // The configuration database of the board root: a notice when it has been
  // replaced (the factory restore renames a copy of the backup over it),
  // since the daemon says nothing of it.
  void check_database();
  std::ostream& notes() { return opts_.notes ? *opts_.notes : out_; }

  SessionOptions opts_;
  std::ostream& out_;
  std::unique_ptr<Board> board_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<bridge::Server> server_;
  std::unique_ptr<bridge::Programs> programs_;
  std::string root_;
  std::optional<bridge::Server::RebootRequest> reboot_;
  unsigned restarts_ = 0;
  bool remove_root_ = false;
  bool interrupt_ = false;
  std::map<pid_t, int> board_pids_;  // host pid -> board pid, of this board
  std::map<int, pid_t> host_pids_;
  int next_pid_ = FIRST_PID;
  // The board root's database as last seen: its file's identity (a
  // replacement by rename is a new inode), absent while there is none.
  struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
  };
  std::optional<FileId> db_seen_;
  std::deque<std::string> syslog_boots_;  // earlier boots' syslogs, the last one last
  std::string syslog_carried_;            // this boot's syslog from a bridge that ended with a halt
  std::uint64_t numbered_at_ = ~0ull;     // the bridge's hellos when clients were last numbered
  std::function<void()> extra_pump_;
  std::function<std::vector<int>()> extra_fds_;
  std::unique_ptr<Network> net_;
};

}  // namespace board
