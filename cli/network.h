// The board on a network (tavrel-sim --net): the session's namespaces
// (world/netns.h), the bridge of the board of the moment (world/net_bridge.h),
// and the host programs run in the LAN namespace (`lan exec`, `tavrel-sim lan`).
//
// The clock in scripted runs: after a frame went into a tap, the board
// programs and LAN programs it may have woken are looked at until they are
// idle again (or for at most kAnswerWaitNs of wall time; one still busy is
// then held as a program outside the board), so that their answers are
// taken at the virtual time the frame arrived, however slow the host is.
#pragma once
#include "world/netns.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

namespace bridge { class Server; }
namespace world { class NetBridge; }

namespace board {
class Board;
class Console;

struct LanProgram {
  pid_t pid = 0;
  std::vector<std::string> argv;
  int out = -1;  // its standard output and error, until end of file
  std::string output;
  bool exited = false;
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
  // A new board (and its bridge loop): its eth0 is joined to the namespace.
  void attach(Board& b, bridge::Server& s);
  // Before the board goes.
  void detach();
  // One round of the bridge's loop, and what it waits on.
  void pump();
  std::vector<int> fds() const;
  // The boot script's line that brings eth0 up with the board's address.
  std::string boot_command() const;

  // ---- LAN programs ----
  pid_t start_lan(const std::vector<std::string>& argv, std::string* err);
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
};

// The console's `lan` commands (`lan exec PROGRAM [ARGS...]`), on the
// session's network; `net_of` gives it (nullptr: the twin runs without --net).
void add_lan_commands(Console& c, std::function<Network*()> net_of, std::function<bridge::Server&()> server_of);

// `tavrel-sim lan`: runs argv in the LAN namespace of a running shell (the
// one named `board`, else the only one). Returns only on failure.
int lan_exec(const std::string& board, const std::vector<std::string>& argv, std::ostream& err);

}  // namespace board
