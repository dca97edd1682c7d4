// The console's lan commands: host programs in the LAN namespace of the
// board's network (cli/network.h), the far end of the board's cable.
#include "cli/command_groups.h"
#include "cli/network.h"
#include "cli/session.h"

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace board {

namespace {

using Args = Command::Args;

class LanCommands final : public CommandGroup {
 public:
  explicit LanCommands(Session& s) : s_(s) {}
  std::vector<Command> commands() override {
    return {{"lan",
             "lan exec|spawn PROGRAM [ARGS...]\n"
             "lan exec PROGRAM [ARGS...]    run it in the LAN namespace and wait: its output, then its exit status\n"
             "lan spawn PROGRAM [ARGS...]   start it there; it runs until it ends or the session does",
             "host programs at the far end of the board's cable (needs --net)",
             [this](Console& c, const Args& a) { return lan(c, a); },
             true,
             {}}};
  }

 private:
  bool lan(Console& c, const Args& a);
  Session& s_;
};

bool LanCommands::lan(Console& c, const Args& a) {
  if (a.size() < 3 || (a[1] != "exec" && a[1] != "spawn")) return c.usage_error();
  Network* n = s_.network();
  if (!n) return c.fail("the board has no network (start tavrel-sim with --net)");
  bridge::Server& s = s_.server();
  const std::vector<std::string> argv(a.begin() + 2, a.end());
  std::string err;
  // exec's program holds the clock until it first talks to the board.
  const pid_t pid = n->start_lan(argv, a[1] == "exec", &err);
  if (pid < 0) return c.fail(err);
  if (a[1] == "spawn") return true;
  auto done = [&] {
    n->pump();
    const LanProgram* p = n->lan_program(pid);
    return !p || p->exited;
  };
  // As exec: the program holds the clock while it is busy on the host;
  // while it waits, the board runs at most at the wall clock's pace.
  auto run = [&](const std::function<bool()>& until, std::int64_t wall_max_ns) {
    return n->run_paced(
               s, c.board().kernel(), [&] { return until() || c.board().kernel().panicked() || s_.restart_pending(); },
               -1, wall_max_ns) &&
           until();
  };
  run([&] { return done() || s_.interrupted(); }, -1);
  if (!done() && s_.interrupted()) {
    ::kill(pid, SIGINT);
    run(done, 1'000'000'000);
  }
  LanProgram* p = n->lan_program(pid);
  std::string text = p->output;
  if (!text.empty() && text.back() != '\n') text += '\n';
  c.out() << text;
  if (!p->exited) return c.fail(argv[0] + ": still running");
  c.out() << p->state() << "\n";
  return WIFEXITED(p->wait_status) && WEXITSTATUS(p->wait_status) == 0;
}

}  // namespace

std::unique_ptr<CommandGroup> lan_commands(Session& s) { return std::make_unique<LanCommands>(s); }

}  // namespace board
