// Interactive mode of tavrel-sim: the board in real time, the console on
// the terminal, and the far end of each serial line on a host pty, so that
// picocom, pyserial or a shell redirection can talk to a port. The shell
// publishes its bridge directory for `tavrel-sim attach`.
#pragma once
#include "cli/session.h"

#include <array>
#include <ostream>
#include <string>
#include <vector>

namespace board {

// The far ends of the eight serial lines on host ptys: bytes written to a
// pty are sent by the line's peer; bytes the board transmits on the line
// appear on the pty. The twin keeps each pty's terminal side open itself,
// so a user program may come and go.
class SerialTerminals {
 public:
  SerialTerminals() = default;
  ~SerialTerminals();
  SerialTerminals(const SerialTerminals&) = delete;

  bool open(std::string* err);
  const std::string& path(unsigned port) const { return ports_.at(port).path; }
  // Hooks the peers of (a new) board to the ptys.
  void wire(Board& b);
  // Moves what was written to the ptys to the peers (board thread).
  void pump(Board& b);
  std::vector<int> fds() const;

 private:
  struct Port {
    int master = -1;
    int slave = -1;
    std::string path;
  };
  std::array<Port, 8> ports_;
};

// The file where a running shell names its bridge directory:
// $XDG_RUNTIME_DIR/tavrel-sim/board, else /tmp/tavrel-sim-UID/board. With
// `make_dir`, its directory is made (mode 0700) and checked to be the
// user's own; "" when that fails.
std::string published_board_file(bool make_dir);

// Runs the interactive console on `in_fd` until end of input or `exit`;
// returns the exit status. `publish`: write the bridge directory to
// published_board_file() (and take it away at the end).
int run_shell(Session& twin, int in_fd, std::ostream& out, bool publish);

// `tavrel-sim attach`: runs argv with the environment of the running board
// whose bridge directory is `dir` ("" : the published one). Returns only on
// failure, with a message on `err`.
int attach(const std::string& dir, const std::vector<std::string>& argv, std::ostream& err);

}  // namespace board
