// tavrel-sim: boots a Tavrel board twin and gives its console.
//
//   tavrel-sim [OPTIONS]                    boot; on a terminal the interactive shell,
//                                           else print the boot log and the nodes
//   tavrel-sim [OPTIONS] run FILE           run console commands from FILE ("-": stdin)
//   tavrel-sim [OPTIONS] run -e 'CMD; CMD'
//   tavrel-sim [OPTIONS] run [--json] --end-mark TEXT -
//                                           each answer ends with a line TEXT (a pipe client)
//   tavrel-sim [OPTIONS] shell              real time, console on stdin, serial lines on ptys
//   tavrel-sim [--name NAME] shell          ... published as NAME (default: its pid)
//   tavrel-sim attach [--board NAME | --dir DIR] -- PROGRAM [ARGS...]
//                                           run a host program against a running shell's board
//   tavrel-sim list                         the running shells' boards
//   tavrel-sim [OPTIONS] sweep [--seeds A-B | --count N] [-j N] [--twice] [--json] [--keep DIR] SCRIPT
//                                           SCRIPT once per seed on every core (cli/sweep.h)
//   tavrel-sim help [COMMAND]               this help, a command's, or a console command's
//
// Options may come before or after the command, as --seed 3 or --seed=3.
// --quiet leaves only the answers; outside the shell and --json, errors go
// to standard error.
// Exit status: 0, or 1 when a command failed or the kernel reported a BUG,
// an oops or a panic; 2 for a bad command line (the message names the bad
// word, then the usage).
//
// Standard output holds only what the board determines: the same seed and
// commands give the same bytes (with board programs too, as long as they
// stay within --grace). The host directories of the device bridge go to
// standard error (the shell prints them with its serial ptys).
#include "board/board.h"
#include "cli/command_groups.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/network.h"
#include "cli/panel.h"
#include "cli/shell.h"
#include "cli/session.h"
#include "cli/sweep.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TAVREL_VERSION
#define TAVREL_VERSION "0"
#endif

namespace {

using board::cmdline::kUsage;
using board::cmdline::root_problem;

// Output that can be held back for a while (--quiet: the boot and the
// end), then let through or dropped.
class GateBuf final : public std::streambuf {
 public:
  explicit GateBuf(std::streambuf* to) : to_(to) {}
  void hold() { open_ = false; }
  // Opens again, writing what was held when `keep`.
  void open(bool keep) {
    if (keep) to_->sputn(held_.data(), static_cast<std::streamsize>(held_.size()));
    held_.clear();
    open_ = true;
  }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (open_) return to_->sputc(traits_type::to_char_type(c));
    held_ += traits_type::to_char_type(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (open_) return to_->sputn(s, n);
    held_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override { return open_ ? to_->pubsync() : 0; }

 private:
  std::streambuf* to_;
  std::string held_;
  bool open_ = true;
};

int usage_error(const std::string& what) {
  std::cerr << "tavrel-sim: " << what << "\n" << kUsage << "Run 'tavrel-sim --help' for more.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  board::cmdline::Parser parser;
  board::cmdline::CommandLine& cl = parser.cl;
  board::sweep::CommandLine& sweep_cl = parser.sweep_cl;
  CLI::App& app = parser.app;
  CLI::App *run = parser.run, *shell = parser.shell, *attach = parser.attach, *lan = parser.lan, *sweep = parser.sweep,
           *list = parser.list, *help = parser.help;

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    return usage_error(e.what());
  }

  if (*help) {
    if (cl.help_topic.empty()) {
      // app.help() would show the selected subcommand's, that is help's own.
      std::cout << app.get_formatter()->make_help(&app, "tavrel-sim", CLI::AppFormatMode::Normal);
      return 0;
    }
    for (CLI::App* sub : {run, shell, attach, lan, sweep, list, help})
      if (sub->get_name() == cl.help_topic) {
        std::cout << sub->help("tavrel-sim");
        return 0;
      }
    // A console command: its help as the console's `help CMD` gives it,
    // from the command table of a session that is never booted.
    {
      board::SessionOptions so;
      so.bare = true;
      std::ostringstream unused;
      so.notes = &unused;
      board::Session session(so, unused);
      if (const board::Command* cmd = session.console().find_command(cl.help_topic)) {
        std::cout << board::command_help(*cmd);
        return 0;
      }
    }
    return usage_error("help: no command '" + cl.help_topic + "'");
  }
  if (*list) return board::list_boards(std::cout);
  if (*attach) {
    if (!cl.program.empty() && cl.program.front() == "--") cl.program.erase(cl.program.begin());
    if (cl.program.empty()) return usage_error("attach needs a program (attach [--board NAME] -- PROGRAM [ARGS...])");
    return board::attach(cl.dir, cl.board, cl.program, std::cerr);
  }
  if (*lan) {
    if (!cl.program.empty() && cl.program.front() == "--") cl.program.erase(cl.program.begin());
    if (cl.program.empty()) return usage_error("lan needs a program (lan [--board NAME] -- PROGRAM [ARGS...])");
    return board::lan_exec(cl.board, cl.program, std::cerr);
  }
  if (*sweep) {
    board::sweep::BoardFlags f;
    if (app.count("--seed")) f.seed = cl.seed;
    if (app.count("--grace")) f.grace_ms = cl.grace_ms;
    f.chaos = cl.chaos;
    f.bare = cl.bare;
    f.bus_cost = cl.bus_cost;
    f.unconfined = cl.unconfined;
    f.root = !cl.root.empty();
    f.keep_root = cl.keep_root;
    f.net = cl.net;
    return board::sweep::main(*sweep, sweep_cl, f, usage_error);
  }
  world::NetConfig net_config;
  net_config.board_addr = cl.net_board;
  net_config.lan_addr = cl.net_lan;
  net_config.prefix_len = cl.net_prefix;
  if (cl.net) {
    const std::string why = net_config.check();
    if (!why.empty()) return usage_error("--net: " + why);
  }
  if (!cl.root.empty()) {
    const std::string why = root_problem(cl.root);
    if (!why.empty()) return usage_error("--root " + cl.root + ": " + why);
  }

  if (!cl.panel.empty()) {
    board::PanelOptions po;
    if (!board::parse_panel_address(cl.panel, &po)) return usage_error("--panel " + cl.panel + ": not [ADDR:]PORT");
  }

  std::string mode = *run ? "run" : *shell ? "shell" : "";
  const bool have_inline = run->count("-e") > 0;
  std::ifstream script;  // read line by line as the commands run
  if (*run) {
    if (have_inline == !cl.file.empty()) return usage_error("run needs one of FILE, - or -e 'CMD; CMD'");
    if (!have_inline && cl.file != "-") {
      struct stat st {};
      if (stat(cl.file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return usage_error("run: " + cl.file + " is a directory");
      script.open(cl.file);
      if (!script) return usage_error("run: cannot read " + cl.file + ": " + std::strerror(errno));
    }
  }
  const bool from_stdin = *run && !have_inline && cl.file == "-";
  const bool marks = run->count("--end-mark") > 0;
  if (marks && !from_stdin) return usage_error("--end-mark is for run - (commands from standard input)");
  if (marks && (cl.end_mark.empty() || cl.end_mark.find_first_of("\r\n") != std::string::npos))
    return usage_error("--end-mark needs a text of one line");

  if (mode.empty() && isatty(STDIN_FILENO)) mode = "shell";
  const std::uint64_t seed = static_cast<std::uint64_t>(*board::Console::parse_int(cl.seed));
  if (cl.json)
    std::cout << nlohmann::ordered_json{{"type", "start"}, {"seed", seed}, {"version", TAVREL_VERSION}}.dump()
              << std::endl;
  else if (!cl.quiet) std::cout << "tavrel-sim: seed " << seed << "\n";

  // Board programs run in the board's sandbox; where none can be made they
  // are refused (not run unconfined) unless --unconfined asks for that.
  if (cl.unconfined) {
    std::cerr << "tavrel-sim: --unconfined: board programs run on the host as they are; only the preload library "
                 "maps their /server, /var and /dev, for the calls it intercepts\n";
  } else if (const std::string why = bridge::Sandbox::unavailable(); !why.empty()) {
    std::cerr << "tavrel-sim: board programs cannot be confined here (" << why
              << "): none will be started; --unconfined runs them on the host as they are\n";
  }

  board::SessionOptions opts;
  opts.programs.unconfined = cl.unconfined;
  opts.board.sim.seed = seed;
  opts.board.sim.bus_cost = cl.bus_cost;
  opts.board.sim.chaos = cl.chaos;
  if (!cl.mac.empty()) opts.board.mac = board::parse_station_address(cl.mac);
  opts.bare = cl.bare;
  opts.root = cl.root;
  opts.grace_wall_ns = cl.grace_ms * 1'000'000;
  opts.net = cl.net;
  opts.net_config = net_config;
  opts.console.echo = mode == "run" && !cl.json && !cl.quiet;
  // Outside the shell, errors go to standard error (the shell shows them
  // on its terminal; --json puts them in the records).
  if (mode != "shell" && !cl.json) opts.console.errors = &std::cerr;
  // The bridge's host directories are random: outside the shell they go to
  // standard error, so that standard output depends only on the seed and
  // the commands.
  if (mode != "shell") opts.notes = &std::cerr;
  int status;
  // With --json the console writes into `captured`, which each command's
  // record takes in turn.
  std::ostringstream captured;
  auto take = [&captured] {
    std::string text = captured.str();
    captured.str("");
    return text;
  };
  // --quiet: what the boot and the end print is shown only when the kernel
  // reported something meanwhile (errors go to standard error anyway, and
  // --json keeps the records of failed commands).
  GateBuf gate(cl.json ? captured.rdbuf() : std::cout.rdbuf());
  std::ostream gated(&gate);
  bool booting = false;
  int answered = 0;
  auto mark = [&] {
    if (!marks) return;
    if (cl.json)
      std::cout << nlohmann::ordered_json{{"type", "mark"}, {"mark", cl.end_mark}, {"line", answered}}.dump()
                << std::endl;
    else std::cout << cl.end_mark << std::endl;
  };
  try {
    // The shell redirects std::cout's buffer itself (the board's output
    // goes above the prompt): it gets std::cout.
    board::Session session(opts, mode == "shell" ? std::cout : gated);
    board::Console& con = session.console();
    if (cl.json) {
      con.on_command = [&](const board::Console::CommandRecord& r) {
        if (booting && cl.quiet && r.ok && con.kernel_reports() == 0) {
          take();
          return;
        }
        std::cout << nlohmann::ordered_json{{"type", "command"},
                                            {"command", r.command},
                                            {"ok", r.ok},
                                            {"output", take()},
                                            {"errors", r.errors},
                                            {"log", r.log},
                                            {"start_ns", r.start_ns},
                                            {"end_ns", r.end_ns},
                                            {"kernel_reports", con.kernel_reports()}}
                         .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                  << std::endl;
      };
    }
    if (mode == "shell") {
      board::ShellOptions so;
      so.name = cl.name;
      so.panel = cl.panel;
      status = board::run_shell(session, STDIN_FILENO, std::cout, so);
    } else {
      booting = true;
      if (cl.quiet) gate.hold();
      session.boot();
      con.flush_log();
      if (cl.quiet && cl.json && con.kernel_reports() == 0) take();
      gate.open(con.kernel_reports() > 0);
      booting = false;
      mark();
      if (mode == "run") {
        if (have_inline) {
          con.run_line(cl.inline_cmds);
        } else if (from_stdin) {
          // Each command is answered as it arrives, so that a program can
          // drive the console over a pipe.
          std::string line;
          while (!con.quit_requested() && std::getline(std::cin, line)) {
            con.run_line(line);
            gated << std::flush;
            ++answered;
            if (!con.quit_requested()) mark();
          }
        } else {
          con.run_stream(script);
        }
      } else {
        con.run_line("ls /dev");
      }
      const unsigned reports = con.kernel_reports();
      if (cl.quiet) gate.hold();
      session.end_programs();
      con.flush_log();
      gate.open(con.kernel_reports() > reports);
      status = con.exit_status();
      if (cl.json) {
        con.on_command = nullptr;
        con.flush_log();
        std::cout << nlohmann::ordered_json{{"type", "end"},
                                            {"status", status},
                                            {"kernel_reports", con.kernel_reports()},
                                            {"seed", seed},
                                            {"output", take()}}
                         .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                  << std::endl;
      } else if (con.failed()) {
        twin::Kernel& k = session.board().kernel();
        gated << std::flush;
        std::cerr << "tavrel-sim: failed (" << (k.bug_count() + k.oops_count()) << " kernel reports"
                  << (k.panicked() ? ", panic" : "") << "); reproduce with --seed " << seed << std::endl;
      }
    }
    // A board root the twin made itself goes with it, unless it is wanted
    // (--keep-root) or the run failed: then it stays for a look.
    if (session.made_root()) {
      if (cl.keep_root || status != 0) {
        std::cout << std::flush;
        std::cerr << "tavrel-sim: the board root stays: " << session.root() << "\n";
      } else {
        session.remove_made_root_at_exit();
      }
    }
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "tavrel-sim: " << e.what() << "\n";
    return 1;
  }
  std::cout << std::flush;
  return status;
}
