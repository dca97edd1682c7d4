// The console's own commands: help, echo, time, sleep, exit and quit.
#include "cli/command_groups.h"

namespace board {

namespace {

using Args = Console::Args;
}  // namespace

// The usage's first line, the summary (without its pointer to this very
// help), then the usage's detail lines.
std::string command_help(const Command& cmd) {
  const std::string& usage = cmd.usage;
  const auto nl = usage.find('\n');
  std::string summary = cmd.summary;
  const std::string pointer = " (help " + cmd.name + ")";
  if (const auto at = summary.find(pointer); at != std::string::npos) summary.erase(at, pointer.size());
  std::string text = usage.substr(0, nl) + "\n    " + summary + "\n";
  if (nl != std::string::npos) text += usage.substr(nl + 1) + "\n";
  return text;
}

namespace {

bool help_cmd(Console& c, const Args& a) {
  if (a.size() > 2) return c.usage_error();
  if (a.size() == 2) {
    const Command* cmd = c.find_command(a[1]);
    if (!cmd) return c.fail("unknown command '" + a[1] + "'");
    c.out() << command_help(*cmd);
    return true;
  }
  for (auto& [name, cmd] : c.commands()) {
    std::string u = cmd.usage.substr(0, cmd.usage.find('\n'));
    if (u.size() < 44) u.resize(44, ' ');
    c.out() << u << " " << cmd.summary.substr(0, cmd.summary.find('\n')) << "\n";
  }
  c.out() << "A command may be prefixed with '!' to expect it to fail; ';' separates commands.\n";
  return true;
}

bool quit_cmd(Console& c, const Args&) {
  c.request_quit();
  return true;
}

bool echo_cmd(Console& c, const Args& a) {
  for (std::size_t i = 1; i < a.size(); ++i) c.out() << (i > 1 ? " " : "") << a[i];
  c.out() << "\n";
  return true;
}

bool time_cmd(Console& c, const Args& a) {
  if (a.size() != 1) return c.usage_error();
  c.out() << twin::format_timestamp(c.board().now()) << " " << c.board().now() << " ns\n";
  return true;
}

bool sleep_cmd(Console& c, const Args& a) {
  if (a.size() != 2) return c.usage_error();
  auto d = twin::parse_duration(a[1]);
  if (!d) return c.fail("bad duration '" + a[1] + "' (like 20ms, 7.3s, 150us, 3ticks)");
  if (*d > Console::SLEEP_MAX_NS) return c.fail("duration too long (at most 24 h)");
  const twin::ns_t t0 = c.board().now();
  if (c.host()) c.host()->run_for(*d);
  else c.board().run_for(*d);
  if (c.host() && c.host()->interrupted())
    return c.fail("stopped by ^C after " + Console::seconds_text(c.board().now() - t0) + " s");
  return true;
}

class ConsoleCommands final : public CommandGroup {
 public:
  std::vector<Command> commands() override {
    const auto command_names = [](Console& c, const Args&) { return c.command_names(); };
    return {
        {"help", "help [COMMAND]", "list the commands, or show one", help_cmd, false, command_names},
        {"exit", "exit", "end the console", quit_cmd, false, {}},
        {"quit", "quit", "end the console", quit_cmd, false, {}},
        {"echo", "echo [TEXT]...", "print the words", echo_cmd, false, {}},
        {"time", "time", "print the board's virtual time", time_cmd, false, {}},
        {"sleep", "sleep DURATION", "advance virtual time (20ms, 7.3s, 150us, 3ticks)", sleep_cmd, true, {}},
    };
  }
};

}  // namespace

std::unique_ptr<CommandGroup> console_commands() { return std::make_unique<ConsoleCommands>(); }

}  // namespace board
