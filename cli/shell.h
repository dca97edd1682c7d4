// Interactive mode of tavrel-sim: the board in real time, the console on
// the terminal, and the far end of each serial line on a host pty, so that
// picocom, pyserial or a shell redirection can talk to a port. The shell
// publishes its bridge directory for `tavrel-sim attach`.
#pragma once
#include "cli/session.h"

#include <array>
#include <cstdint>
#include <functional>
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
  // Hooks the peers of (a new) board to the ptys; `also` sees every byte
  // a peer receives too (the front panel's terminals).
  void wire(Board& b, std::function<void(unsigned port, std::uint8_t byte)> also = {});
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

// Where running shells publish their boards: $XDG_RUNTIME_DIR/tavrel-sim,
// else /tmp/tavrel-sim-UID. Each shell has an entry NAME/ of its own there
// (NAME: --name, else the shell's pid) holding "pid", "bridge" (its bridge
// directory) and the links serial0 ... serial7 to its serial ptys. With
// `make_dir`, the directory is made (mode 0700) and checked to be the
// user's own; "" when that fails.
std::string boards_dir(bool make_dir);

struct BoardEntry {
  std::string name;
  pid_t pid = 0;
  std::string bridge_dir;
  std::string path;  // the entry's directory
};
// The boards of running shells, by name (entries of shells that are gone
// are left out).
std::vector<BoardEntry> running_boards();
// A board name: letters, digits, '.', '_', '-', at most 64, not starting
// with '.' or '-'.
bool valid_board_name(const std::string& name);

struct ShellOptions {
  bool publish = true;  // publish the board for `attach` and `list`
  std::string name;     // the board's name; empty: the shell's pid
  std::string panel;    // "[ADDR:]PORT" of the front panel; empty: none
};

// Runs the interactive console on `in_fd` until end of input or `exit`;
// returns the exit status (2 when the board's name is taken).
int run_shell(Session& twin, int in_fd, std::ostream& out, const ShellOptions& opts);

// `tavrel-sim list`: the running boards, one a line.
int list_boards(std::ostream& out);

// `tavrel-sim attach`: runs argv with the environment of a running board:
// the one whose bridge directory is `dir`, else the board named `board`,
// else the only one running. Returns only on failure, with a message on
// `err`.
int attach(const std::string& dir, const std::string& board, const std::vector<std::string>& argv, std::ostream& err);

}  // namespace board
