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

constexpr const char* kUsage =
    "usage: tavrel-sim [OPTIONS] [run FILE | run - | run -e 'CMD; CMD' | shell]\n"
    "       tavrel-sim attach [--board NAME | --dir DIR] -- PROGRAM [ARGS...]\n"
    "       tavrel-sim lan [--board NAME] -- PROGRAM [ARGS...]\n"
    "       tavrel-sim [OPTIONS] sweep [--seeds A-B | --count N] [-j N] [--twice] [--json] [--keep DIR]\n"
    "                  [--timeout S] [SCRIPT | -e 'CMD; CMD']\n"
    "       tavrel-sim list\n"
    "       tavrel-sim help [COMMAND]\n";

struct CommandLine {
  std::string seed = "1";
  bool bare = false, bus_cost = false, chaos = false, keep_root = false, unconfined = false, quiet = false;
  std::string mac;
  std::string root;
  long long grace_ms = 20;
  // run
  std::string file;
  std::string inline_cmds;
  bool json = false;
  std::string end_mark;
  // attach
  std::string dir, board;
  std::vector<std::string> program;
  // shell
  std::string name;
  std::string panel;  // shell --panel [ADDR:]PORT
  // help
  std::string help_topic;
  // the board's network
  bool net = false;
  std::string net_board = "192.168.1.10", net_lan = "192.168.1.1";
  int net_prefix = 24;
};

// Trees of the host's own system: a board root is never one of them or in
// one (the board writes /server and /var under its root, and removes what
// it made there).
constexpr const char* kSystemTrees[] = {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32",
                                        "/proc", "/sbin", "/sys", "/usr"};

// Why `root` may not be a board root because of where it lies on the host,
// or "". Symbolic links and ".." are resolved first (a link to / is /).
std::string system_tree_problem(const std::string& root) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(root, ec);
  if (ec) return ec.message();
  std::filesystem::path real = std::filesystem::weakly_canonical(abs, ec);
  if (ec) return ec.message();
  if (!real.has_filename() && real.has_relative_path()) real = real.parent_path();  // "/a/b/" is /a/b
  const std::string shown = real.string() == root ? "" : " (" + real.string() + ")";
  if (real == "/") return "the host's root directory" + shown + "; a board root is a directory of its own";
  for (const char* tree : kSystemTrees) {
    const std::filesystem::path t = tree;
    auto [end, _] = std::mismatch(t.begin(), t.end(), real.begin(), real.end());
    if (end == t.end()) return "in the host's system tree " + t.string() + shown;
  }
  // The host's top-level directories (/var, /home, /tmp...) themselves.
  if (real.parent_path() == "/") return "a top-level directory of the host" + shown + "; use a directory in it";
  return "";
}

// A board root the twin can use: an existing directory it may write, or a
// new directory in one that exists. "" when usable, else why not.
std::string root_problem(const std::string& root) {
  struct stat st {};
  if (stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return "not a directory";
  if (std::string why = system_tree_problem(root); !why.empty()) return why;
  if (stat(root.c_str(), &st) == 0) {
    if (access(root.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    return "";
  }
  if (errno != ENOENT) return std::strerror(errno);
  std::string parent = root;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const auto slash = parent.rfind('/');
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "no such directory (its parent " + parent + " does not exist)";
  if (access(parent.c_str(), W_OK | X_OK) != 0) return "cannot be made in " + parent + ": " + std::strerror(errno);
  return "";
}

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

// A number as the console reads one (decimal or 0x hex), within [lo, hi].
CLI::Validator console_number(long long lo, long long hi) {
  return CLI::Validator(
      [lo, hi](std::string& s) -> std::string {
        auto v = board::Console::parse_int(s);
        if (!v || *v < lo || *v > hi)
          return "'" + s + "' is not a number from " + std::to_string(lo) + " to " + std::to_string(hi);
        return "";
      },
      "NUMBER");
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl;
  CLI::App app{"Boots a Tavrel board twin and gives its console.", "tavrel-sim"};
  app.set_version_flag("--version", std::string("tavrel-sim ") + TAVREL_VERSION);
  app.add_option("--seed", cl.seed, "seed of every random choice (default 1)")
      ->check(console_number(0, 0x7FFFFFFFFFFFFFFFll))
      ->type_name("N");
  app.add_flag("--bare", cl.bare, "register the platform devices, load no module, start no program");
  app.add_flag("--bus-cost", cl.bus_cost, "charge SROM bank access times to FPGA and DM9000 accesses");
  app.add_flag("--chaos", cl.chaos, "vary device event times within their tolerances (from the seed)");
  app.add_flag("--quiet", cl.quiet,
               "only the answers: no seed line, no command echo, nothing of the boot script or of the programs' "
               "end unless the kernel reported something there (errors go to standard error)");
  app.add_option("--root", cl.root, "the board root (/server, /var) on the host (default: a fresh directory)")
      ->type_name("DIR");
  app.add_flag("--keep-root", cl.keep_root, "keep the board root the twin made itself at exit");
  app.add_option("--mac", cl.mac,
                 "the station address in the DM9000's EEPROM, which eth0 takes (default: none, eth0 gets one "
                 "made up from the seed)")
      ->check([](const std::string& v) {
        return board::parse_station_address(v) ? std::string()
                                               : "'" + v + "' is not a unicast station address XX:XX:XX:XX:XX:XX";
      })
      ->type_name("XX:XX:XX:XX:XX:XX");
  app.add_flag("--unconfined", cl.unconfined,
               "run board programs on the host as they are, without the board's sandbox: only the preload "
               "library maps their /server, /var and /dev, and nothing keeps them from changing the host's files");
  app.add_option("--grace", cl.grace_ms,
                 "how long (wall clock, ms) board time waits for a board program that is idle outside the "
                 "board, asleep on the host (default 20)")
      ->check(CLI::Range(0LL, 3'600'000LL))
      ->type_name("MS");

  app.add_flag("--net", cl.net,
               "the board on a network: its IP stack in a network namespace of the host joined to eth0, the far "
               "end of its cable in a LAN namespace (needs root or unprivileged user namespaces)");
  app.add_option("--net-board", cl.net_board, "the board's address on eth0 with --net (default 192.168.1.10)")
      ->type_name("ADDR");
  app.add_option("--net-lan", cl.net_lan, "the LAN side's address with --net (default 192.168.1.1)")
      ->type_name("ADDR");
  app.add_option("--net-prefix", cl.net_prefix, "the prefix length of both with --net (default 24)")
      ->check(CLI::Range(1, 30))
      ->type_name("LEN");
  CLI::App* run = app.add_subcommand("run", "run console commands from FILE ('-': standard input) or -e");
  run->add_option("FILE", cl.file, "a file of console commands; '-' reads standard input")->type_name("FILE");
  run->add_option("-e", cl.inline_cmds, "the commands given inline ('CMD; CMD')")->type_name("CMDS");
  run->add_flag("--json", cl.json,
                "print each command's result as one JSON object a line (command, ok, output, errors, log, "
                "board times), between a start and an end object");
  run->add_option("--end-mark", cl.end_mark,
                  "with run -: after the boot and after each input line's answer, a line TEXT (with --json, an "
                  "object {\"type\":\"mark\"}), so that a client knows the answer is complete")
      ->type_name("TEXT");
  CLI::App* shell = app.add_subcommand(
      "shell", "the board in real time: the console on this terminal, each serial line's far end on a host pty");
  shell->add_option("--panel", cl.panel,
                    "serve the front panel in a browser at [ADDR:]PORT (loopback unless ADDR is given; 0: any "
                    "free port); the shell prints its address with the access token")
      ->type_name("[ADDR:]PORT");
  CLI::App* attach = app.add_subcommand("attach", "run PROGRAM as a board program of the running shell's board");
  attach->add_option("--board", cl.board, "the running board of that name (tavrel-sim list shows them)")
      ->type_name("NAME");
  attach->add_option("--dir", cl.dir, "the bridge directory a shell printed")->type_name("DIR");
  attach->add_option("PROGRAM", cl.program, "the program and its arguments")->take_all()->required();
  attach->positionals_at_end();
  CLI::App* lan = app.add_subcommand("lan", "run PROGRAM in the LAN namespace of a running shell's board (--net)");
  lan->add_option("--board", cl.board, "the running board of that name (tavrel-sim list shows them)")
      ->type_name("NAME");
  lan->add_option("PROGRAM", cl.program, "the program and its arguments")->take_all()->required();
  lan->positionals_at_end();
  board::sweep::CommandLine sweep_cl;
  CLI::App* sweep = board::sweep::add_command(app, sweep_cl);
  CLI::App* list = app.add_subcommand("list", "the running boards (shells) of this user");
  CLI::App* help = app.add_subcommand("help", "show this help, or a command's");
  help->add_option("COMMAND", cl.help_topic, "run, shell, attach, lan, sweep, list, help or a console command");
  app.add_option("--name", cl.name, "the shell's board name, for attach --board and list (default: its pid)")
      ->type_name("NAME")
      ->check(CLI::Validator(
          [](std::string& s) -> std::string {
            return board::valid_board_name(s) ? "" : "'" + s + "' is no board name (letters, digits, . _ -)";
          },
          "NAME"));
  for (CLI::App* sub : {run, shell, attach, lan, sweep, list, help}) sub->fallthrough();
  app.require_subcommand(0, 1);
  app.footer(
      "With no command: the shell when standard input is a terminal, otherwise boot, print the\n"
      "boot log and the device nodes, and exit. 'help' in the console lists its commands;\n"
      "'tavrel-sim help CMD' shows one of them as the console's 'help CMD' does.");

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
    std::cout << nlohmann::ordered_json{{"type", "start"}, {"seed", seed}, {"version", TAVREL_VERSION}}.dump() << std::endl;
  else if (!cl.quiet)
    std::cout << "tavrel-sim: seed " << seed << "\n";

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
    else
      std::cout << cl.end_mark << std::endl;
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
