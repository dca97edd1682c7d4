// Board programs started from the console: real host processes running
// under the device bridge, each on a terminal of its own (a pty whose
// input is the --stdin text followed by end-of-file, echo off, output
// unchanged), in the board root as working directory, and under the board
// programs' system-call filter (syscall_filter.h), installed before the
// program is executed, so that it holds for statically linked programs
// too. They run in the board's sandbox (sandbox.h), made with this class
// and gone with it; where it cannot be made, no program starts unless the
// options ask for unconfined programs. Each program's filter hands its reboot calls (and its children's)
// to this class, which decides them as the bridge decides libc's reboot.
//
// The console's exec, spawn, ps, kill and output commands (cli/session.cpp)
// are built on this class. Input text takes C escapes (\n, \t, \r, \\,
// \0, \xHH: unescape). A program is a board program's name
// (uart_read_test, uart_write_test, ...), else a host program found on
// $PATH, or a path.
#pragma once
#include "bridge/server/sandbox.h"

#include <twin/time.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bridge {
class Server;

struct Program {
  pid_t pid = 0;
  std::vector<std::string> argv;
  std::string output;  // everything it wrote on its terminal
  bool exited = false;
  int wait_status = 0;         // as waitpid gives it, once exited
  int master = -1;             // its terminal's master side, while open
  int listener = -1;           // its system-call filter's reboot requests, while any user is left
  int pidfd = -1;              // readable once it has ended (-1: none, its end is looked for every round)
  int watches[3] = {0, 0, 0};  // the board loop's watches of master, listener and pidfd
  std::string input;           // terminal input not yet taken by the terminal
  // "exit status N", "killed by signal N (NAME)" or "running".
  std::string state() const;
  int exit_code() const;  // exit status, or 128 + signal
};

struct ProgramsOptions {
  // Board programs run on the host as they are, without a sandbox: only
  // the preload library maps their /server, /var and /dev listing, for the
  // calls it intercepts.
  bool unconfined = false;
  // The sandbox: its root and directory are the server's.
  SandboxConfig sandbox;
};

class Programs {
 public:
  explicit Programs(Server& s, ProgramsOptions opts = {});
  ~Programs();  // ends the programs still running
  Programs(const Programs&) = delete;

  // The path of a board program built with this tree ("" if it is not).
  static std::string built(const std::string& name);
  // A board program by name.
  void add(const std::string& name, const std::string& path);
  std::string resolve(const std::string& name) const;

  // Starts a program; `input` (nullopt: none) goes to its terminal, then
  // end-of-file. Returns the pid, or -1 with *err set.
  pid_t start(const std::vector<std::string>& argv, const std::optional<std::string>& input, std::string* err);
  // Runs the board until the program has exited (or `max_ns` of virtual
  // time pass: -1 is the kernel's run guard); true if it exited. When
  // nothing is due on the board it waits for the programs outside the
  // board on the wall clock, without a bound.
  bool wait(pid_t pid, twin::ns_t max_ns = -1);
  const Program* find(pid_t pid) const;
  pid_t last() const { return last_; }
  const std::vector<std::unique_ptr<Program>>& all() const { return progs_; }
  // Sends a signal to a board program; 0 or -errno.
  int signal(pid_t pid, int sig);

  // Unconfined programs (no sandbox) started from now on run in these
  // namespaces (the board's network: its user namespace, -1 for none, then
  // its network namespace), joined between fork and exec; in a sandbox the
  // sandbox's network namespace is the board's. The descriptors stay the
  // caller's.
  void set_namespaces(int userns_fd, int netns_fd) {
    userns_fd_ = userns_fd;
    netns_fd_ = netns_fd;
  }

  // Drains output, collects exits and answers the filters' reboot requests.
  // The board loop does each of these when its descriptor is ready (its
  // watches); pump() does them all at once, for whoever needs them now.
  void pump();
  // What the board loop calls every round: the programs whose end cannot
  // be watched (no pidfd) are looked at.
  void round();
  // The terminals pump() reads (for whoever installs the server's pump).
  std::vector<int> fds() const;
  void append_fds(std::vector<int>& out) const;

  // The board's sandbox (nullptr: unconfined, or it could not be made:
  // sandbox_error() says why).
  const Sandbox* sandbox() const { return sandbox_.get(); }
  const std::string& sandbox_error() const { return sandbox_err_; }

  static std::string unescape(const std::string& text);
  static int parse_signal(const std::string& text);  // 0 if unknown

 private:
  Program* find_mut(pid_t pid);
  void node_changed(const std::string& path, std::uint32_t devt, unsigned mode, bool made);
  void drain(Program& p);
  void serve_listener(Program& p);
  void reap(Program& p);
  void watch(Program& p);
  void unwatch(Program& p, int which);
  bool unwatched_ends_ = false;  // a program without a pidfd

  Server& s_;
  ProgramsOptions opts_;
  std::unique_ptr<Sandbox> sandbox_;
  std::string sandbox_err_;
  std::map<std::string, std::string> names_;
  std::vector<std::unique_ptr<Program>> progs_;
  pid_t last_ = 0;
  int userns_fd_ = -1, netns_fd_ = -1;
};

}  // namespace bridge
