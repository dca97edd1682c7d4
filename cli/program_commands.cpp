// The board's programs on the console: real host processes started through
// the session's device bridge, known by board pids (see Session::board_pid).
// Failures print "CMD: why" (after the program's own output, for exec) and
// fail the command.
#include "cli/command_groups.h"
#include "cli/network.h"
#include "cli/session.h"

#include "bridge/server/programs.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>

namespace board {

namespace {

using Args = Console::Args;

// A board pid as typed: decimal, positive, at most 9 digits.
bool parse_pid(const std::string& s, int* out) {
  if (s.empty() || s.size() > 9) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  *out = std::stoi(s);
  return *out > 0;
}

class ProgramCommands final : public CommandGroup {
 public:
  explicit ProgramCommands(Session& s) : s_(s) {}
  std::vector<Command> commands() override;
  void new_board(Console&) override { output_cursors_.clear(); }

 private:
  bool logread(Console& c, const Args& a);
  // exec and spawn.
  bool start(Console& c, const Args& a, bool wait_for_exit);
  bool wait(Console& c, const Args& a);
  bool ps(Console& c, const Args& a);
  bool kill(Console& c, const Args& a);
  bool output(Console& c, const Args& a);
  bool output_expect(Console& c, const Args& a);

  Session& s_;
  // Where `output expect PID` matched last in the program's output.
  std::map<int, std::size_t> output_cursors_;
};

bool ProgramCommands::logread(Console& c, const Args& a) {
  unsigned back = 0;
  if (a.size() == 3 && a[1] == "--boot") {
    if (!board::boot_number(c, a[2], s_.earlier_boots(), &back)) return false;
  } else if (a.size() != 1) {
    return c.usage_error();
  }
  std::string text;
  s_.syslog_text(back, &text);
  c.out() << text;
  return true;
}

bool ProgramCommands::start(Console& c, const Args& a, bool wait_for_exit) {
  bridge::Programs& progs = s_.programs();
  std::size_t i = 1;
  std::optional<std::string> input;
  if (i < a.size() && a[i] == "--stdin") {
    if (i + 1 >= a.size()) return c.fail("--stdin needs a text");
    input = bridge::Programs::unescape(a[i + 1]);
    i += 2;
  }
  if (i >= a.size()) return c.usage_error();
  const std::vector<std::string> argv(a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
  std::string err;
  const pid_t host = progs.start(argv, input, &err);
  if (host < 0) return c.fail(err);
  const int pid = s_.board_pid(host);
  if (!wait_for_exit) {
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
    if (Network* net = s_.network()) {
      // Its sockets are the host's: paced by the wall clock while it waits.
      net->run_paced(
          s_.server(), s_.board().kernel(),
          [&] { return exited() || s_.interrupted() || s_.restart_pending() || s_.board().kernel().panicked(); },
          max_ns, -1);
      return exited();
    }
    return s_.server().run_until([&] { return exited() || s_.interrupted(); }, max_ns, bridge::Server::WhenIdle::kWait),
           exited();
  };
  bool done = wait(-1);
  if (!done && s_.interrupted()) {
    // ^C: the program gets it, as the foreground program of a terminal.
    progs.signal(host, SIGINT);
    s_.clear_interrupt();
    done = wait(twin::sec(1));
    s_.interrupt();
  }
  const bridge::Program* p = progs.find(host);
  std::string text = p->output;
  if (!text.empty() && text.back() != '\n') text += '\n';
  c.out() << text;
  if (!done) return c.fail(argv[0] + ": still running as pid " + std::to_string(pid));
  c.out() << p->state() << "\n";
  return p->exit_code() == 0;
}

// wait PID [TIMEOUT]: until a program started from the console ends; its
// state as exec's last line, failing as exec does. A wait that times out
// takes its whole time, as the expect commands do.
bool ProgramCommands::wait(Console& c, const Args& a) {
  bridge::Programs& progs = s_.programs();
  int v;
  if (a.size() < 2 || a.size() > 3) return c.usage_error();
  if (!parse_pid(a[1], &v)) return c.fail("bad pid " + a[1]);
  const pid_t host = s_.host_pid(v);
  if (!host || !progs.find(host)) return c.fail("no program with pid " + a[1] + " started from the console");
  twin::ns_t timeout;
  if (!c.expect_timeout(a, 2, &timeout)) return false;
  const twin::ns_t t0 = s_.board().now();
  auto exited = [&] { return progs.find(host)->exited; };
  if (!c.wait_for(exited, timeout))
    return c.fail("pid " + a[1] + " still running after " + std::to_string((s_.board().now() - t0) / 1'000'000) +
                  " ms" + (s_.interrupted() ? " (stopped by ^C)" : ""));
  const bridge::Program* p = progs.find(host);
  c.out() << "pid " << v << ": " << p->state() << "\n";
  return p->exit_code() == 0;
}

bool ProgramCommands::ps(Console& c, const Args& a) {
  bridge::Programs& progs = s_.programs();
  if (a.size() != 1) return c.usage_error();
  c.out() << "  PID STATE                 COMMAND\n";
  char head[64];
  std::vector<pid_t> listed;
  for (const auto& p : progs.all()) {
    std::string line = p->argv[0];
    for (std::size_t k = 1; k < p->argv.size(); ++k) line += " " + p->argv[k];
    std::snprintf(head, sizeof head, "%5d %-21s ", s_.board_pid(p->pid), p->state().c_str());
    c.out() << head << line << "\n";
    listed.push_back(p->pid);
  }
  // Programs that attached on their own (a daemon's child, `attach`).
  s_.number_clients();
  for (const auto& cl : s_.server().clients()) {
    if (!cl.connected || std::find(listed.begin(), listed.end(), cl.pid) != listed.end()) continue;
    std::snprintf(head, sizeof head, "%5d %-21s ", s_.board_pid(cl.pid), "running");
    c.out() << head << cl.name << "\n";
  }
  return true;
}

bool ProgramCommands::kill(Console& c, const Args& a) {
  bridge::Programs& progs = s_.programs();
  s_.number_clients();
  int pid = progs.last() ? s_.board_pid(progs.last()) : 0;
  int sig = SIGTERM;
  std::size_t i = 1;
  int v;
  // One number is the pid when a program has it or it is no signal.
  if (i < a.size() && parse_pid(a[i], &v) &&
      (a.size() > 2 || s_.host_pid(v) || !bridge::Programs::parse_signal(a[i]))) {
    pid = v;
    ++i;
  }
  if (i < a.size()) {
    sig = bridge::Programs::parse_signal(a[i]);
    if (!sig) return c.fail("unknown signal " + a[i]);
    ++i;
  }
  if (i < a.size()) return c.usage_error();
  if (!pid) return c.fail("no program spawned");
  const pid_t host = s_.host_pid(pid);
  if (!host) return c.fail("no program with pid " + std::to_string(pid));
  const int r = progs.signal(host, sig);
  if (r < 0) return c.fail("pid " + std::to_string(pid) + ": " + std::strerror(-r));
  // Let the program take the signal (a board call it is blocked in ends)
  // before the next command, without moving virtual time.
  s_.server().step(s_.board().now(), 20'000'000);
  return true;
}

// output expect PID TEXT [TIMEOUT]: what the program printed after the
// last match.
bool ProgramCommands::output_expect(Console& c, const Args& a) {
  bridge::Programs& progs = s_.programs();
  int v;
  if (a.size() < 4 || a[3].empty()) return c.usage_error({"expect"});
  if (!parse_pid(a[2], &v)) return c.fail("bad pid " + a[2]);
  const pid_t host = s_.host_pid(v);
  const bridge::Program* p = host ? progs.find(host) : nullptr;
  if (!p) return c.fail("no program with pid " + a[2] + " started from the console");
  twin::ns_t timeout;
  if (!c.expect_timeout(a, 4, &timeout)) return false;
  std::size_t& cursor = output_cursors_[v];
  std::size_t end = 0;
  auto found = [&] {
    progs.pump();
    if (cursor > p->output.size()) cursor = 0;
    const auto at = p->output.find(a[3], cursor);
    if (at == std::string::npos) return false;
    end = at + a[3].size();
    return true;
  };
  const twin::ns_t t0 = s_.board().now();
  if (!c.wait_for(found, timeout))
    return c.expect_failed(a[3], s_.board().now() - t0, p->output.substr(std::min(cursor, p->output.size())));
  cursor = end;
  c.out() << "pid " << v << ": " << Console::quote(a[3]) << " at " << twin::format_timestamp(s_.board().now()) << "\n";
  return true;
}

// output [PID]
bool ProgramCommands::output(Console& c, const Args& a) {
  if (a.size() >= 2 && a[1] == "expect") return output_expect(c, a);
  bridge::Programs& progs = s_.programs();
  if (a.size() > 2) return c.usage_error();
  pid_t host = progs.last();
  if (a.size() == 2) {
    int v;
    if (!parse_pid(a[1], &v)) return c.fail("bad pid " + a[1]);
    host = s_.host_pid(v);
    if (!host) return c.fail("no program with pid " + a[1]);
  }
  if (!host) return c.fail("no program spawned");
  progs.pump();
  const bridge::Program* p = progs.find(host);
  if (!p) return c.fail("pid " + std::to_string(s_.board_pid(host)) + " was not started from the console");
  c.out() << p->output;
  return true;
}

std::vector<std::string> signal_names(Console&, const Args&) {
  std::vector<std::string> out;
  for (const char* sig :
       {"HUP", "INT", "QUIT", "KILL", "USR1", "USR2", "PIPE", "ALRM", "TERM", "CHLD", "CONT", "STOP", "TSTP"})
    out.push_back(std::string("SIG") + sig);
  return out;
}

std::vector<Command> ProgramCommands::commands() {
  auto member = [this](bool (ProgramCommands::*fn)(Console&, const Args&)) {
    return [this, fn](Console& c, const Args& a) { return (this->*fn)(c, a); };
  };
  return {
      {"logread",
       "logread [--boot N]",
       "the board's syslog (what its programs logged), in board time; --boot -1: the boot before the last restart",
       member(&ProgramCommands::logread),
       false,
       {}},
      {"exec",
       "exec [--stdin TEXT] PROGRAM [ARGS...]",
       "run a program on the board and wait for it (its output, then its exit status); --stdin TEXT is what "
       "its terminal gets, then end-of-file: the answers to its prompts, each ended by \\n",
       [this](Console& c, const Args& a) { return start(c, a, true); },
       true,
       {}},
      {"spawn",
       "spawn [--stdin TEXT] PROGRAM [ARGS...]",
       "start a program on the board in the background; prints its pid (--stdin TEXT as for exec)",
       [this](Console& c, const Args& a) { return start(c, a, false); },
       true,
       {}},
      {"wait",
       "wait PID [TIMEOUT]",
       "run the board until a program started from the console ends (default at most 10 s); its exit status, "
       "failing as exec does",
       member(&ProgramCommands::wait),
       true,
       {}},
      {"ps", "ps", "the board's programs", member(&ProgramCommands::ps), false, {}},
      {"kill", "kill [PID] [SIGNAL]",
       "send a signal (default SIGTERM) to a program by its board pid (default: the one started last)",
       member(&ProgramCommands::kill), true, signal_names},
      {"output",
       "output [PID] | output expect PID TEXT [TIMEOUT]",
       "what a program printed so far (default: the one spawned last), or wait until it prints TEXT (default 10 s)",
       member(&ProgramCommands::output),
       false,
       {}},
  };
}

}  // namespace

std::unique_ptr<CommandGroup> program_commands(Session& s) { return std::make_unique<ProgramCommands>(s); }

}  // namespace board
