// The board on a network (tavrel-sim --net): the session's namespaces
// (world/netns.h), the bridge of the board of the moment (world/net_bridge.h),
// and the host programs run in the LAN namespace (`lan exec`, `tavrel-sim lan`).
//
// The clock in scripted runs: after a frame went into a tap, the board
// programs and LAN programs it may have woken are looked at until they are
// idle again (or for at most kAnswerWaitNs of wall time; one still busy is
// then left to the bridge's own policy), so that their answers are
// taken at the virtual time the frame arrived, however slow the host is.
#pragma once
#include "world/netns.h"

#include <twin/time.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

namespace bridge {
class Server;
class Sandbox;
}  // namespace bridge
namespace twin {
class Kernel;
}
namespace world {
class NetBridge;
}

namespace board {
class Board;
class Console;

struct LanProgram {
  pid_t pid = 0;
  std::vector<std::string> argv;
  int out = -1;  // its standard output and error, until end of file
  std::string output;
  bool exited = false;
  bool starting = false;  // holds the clock until its first frame on the LAN (lan exec)
  int wait_status = 0;
  std::string state() const;  // "exit status N", "killed by signal N", "running"
};

class Network {
 public:
  static constexpr std::int64_t kAnswerWaitNs = 200'000'000;

  // nullptr with *err saying what the host lacks.
  static std::unique_ptr<Network> create(const world::NetConfig& cfg, std::string* err);
  ~Network();

  world::NetNamespaces& namespaces() { return *ns_; }
  world::NetBridge* bridge() { return bridge_.get(); }
  // A new board (and its bridge loop): the board's namespace is made (in
  // the board programs' sandbox, if there is one: its network namespace is
  // the board's) and its eth0 joined to the twin's. False with *err.
  bool attach(Board& b, bridge::Server& s, const bridge::Sandbox* sandbox, std::string* err);
  // Before the board goes.
  void detach();
  // One round of the bridge's loop, and what it waits on.
  void pump();
  std::vector<int> fds() const;
  // The boot script's line that brings eth0 up with the board's address.
  std::string boot_command() const;

  // A board program is outside the board (waiting on the host: its
  // sockets) or a LAN program runs.
  bool waiting_on_host() const;
  // Runs the board loop until until() holds, `max_ns` of virtual time (-1:
  // no bound) or `wall_max_ns` of wall time (-1: none) pass. While programs
  // hold the clock it stands; while one waits on the host (waiting_on_host)
  // the board runs what is due but no faster than the wall clock, since the
  // namespaces' own timers (ARP retries, socket time-outs, TCP's) are the
  // host's: a program waiting for an answer does not see hours of board
  // time go by in a second. False when a bound ended it.
  bool run_paced(bridge::Server& s, twin::Kernel& k, const std::function<bool()>& until, twin::ns_t max_ns,
                 std::int64_t wall_max_ns);

  // ---- LAN programs ----
  // `starting`: the clock waits for it until its first frame reaches the
  // LAN tap (or its end), as for a board program until it reaches the
  // board, so that where in board time it starts talking does not depend
  // on how fast the host starts it.
  pid_t start_lan(const std::vector<std::string>& argv, bool starting, std::string* err);
  LanProgram* lan_program(pid_t pid);
  // Ends the LAN programs still running (the session ends).
  void end_lan_programs();

 private:
  Network() = default;
  void after_delivery();
  void drain(LanProgram& p);

  std::unique_ptr<world::NetNamespaces> ns_;
  std::unique_ptr<world::NetBridge> bridge_;
  Board* board_ = nullptr;
  bridge::Server* server_ = nullptr;
  std::vector<std::unique_ptr<LanProgram>> lan_;
  std::uint64_t from_lan_seen_ = 0;
};

struct BoardEntry;
// For attach (single-threaded): joins the board namespace of the running
// board `e`, if it is on a network. 1 when it is not, 0 when joined, -1
// with *why.
int join_board_network(const BoardEntry& e, std::string* why);

// `tavrel-sim lan`: runs argv in the LAN namespace of a running shell (the
// one named `board`, else the only one). Returns only on failure.
int lan_exec(const std::string& board, const std::vector<std::string>& argv, std::ostream& err);

}  // namespace board
