// tavrel-sim: boots a Tavrel board twin and gives its console.
//
//   tavrel-sim [OPTIONS]                    boot; on a terminal the interactive shell,
//                                           else print the boot log and the nodes
//   tavrel-sim [OPTIONS] run FILE           run console commands from FILE ("-": stdin)
//   tavrel-sim [OPTIONS] run -e 'CMD; CMD'
//   tavrel-sim [OPTIONS] shell              real time, console on stdin, serial lines on ptys
//   tavrel-sim attach [--dir DIR] -- PROGRAM [ARGS...]
//                                           run a host program against a running shell's board
//
// Exit status: 0, or 1 when a command failed or the kernel reported a BUG,
// an oops or a panic; 2 for a bad command line.
//
// Standard output holds only what the board determines: the same seed and
// commands give the same bytes (with board programs too, as long as they
// stay within --grace). The host directories of the device bridge go to
// standard error (the shell prints them with its serial ptys).
#include "board/board.h"
#include "cli/console.h"
#include "cli/shell.h"
#include "cli/session.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {
void usage(std::ostream& o) {
  o << "usage: tavrel-sim [--seed N] [--bare] [--bus-cost] [--chaos] [--root DIR] [--grace MS]\n"
       "                  [run FILE | run -e 'CMD; CMD' | shell]\n"
       "       tavrel-sim attach [--dir DIR] -- PROGRAM [ARGS...]\n"
       "  --seed N    seed of every random choice (default 1)\n"
       "  --bare      register the platform devices, load no module, start no program\n"
       "  --bus-cost  charge SROM bank access times to FPGA and DM9000 accesses\n"
       "  --chaos     vary device event times within their tolerances (from the seed)\n"
       "  --root DIR  the board root (/server, /var) on the host (default: a fresh directory)\n"
       "  --grace MS  how long (wall clock) board time waits for a board program that is\n"
       "              busy outside the board (default 50)\n"
       "  run FILE  run console commands from FILE ('-' for standard input)\n"
       "  run -e    run the commands given inline\n"
       "  shell     the board in real time: the console on standard input, each serial\n"
       "            line's far end on a host pty (paths printed)\n"
       "  attach    run PROGRAM as a board program of the running shell's board (--dir:\n"
       "            the bridge directory the shell printed; default: the one it published)\n"
       "With no command: the shell when standard input is a terminal, otherwise boot,\n"
       "print the boot log and the device nodes, and exit. 'help' in the console lists\n"
       "its commands.\n";
}
}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  bool bare = false, bus_cost = false, chaos = false;
  std::string mode, file, inline_cmds, root;
  long long grace_ms = 50;
  bool have_inline = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "attach" && mode.empty()) {
      std::string dir;
      int j = i + 1;
      for (; j < argc; ++j) {
        const std::string w = argv[j];
        if (w == "--") { ++j; break; }
        if (w == "--dir" && j + 1 < argc) { dir = argv[++j]; continue; }
        std::cerr << "tavrel-sim: attach: unexpected '" << w << "' (attach [--dir DIR] -- PROGRAM [ARGS...])\n";
        return 2;
      }
      return board::attach(dir, std::vector<std::string>(argv + j, argv + argc), std::cerr);
    } else if (a == "--seed") {
      if (i + 1 >= argc) { std::cerr << "tavrel-sim: --seed needs a number\n"; return 2; }
      auto v = board::Console::parse_int(argv[++i]);
      if (!v || *v < 0) { std::cerr << "tavrel-sim: bad seed '" << argv[i] << "'\n"; return 2; }
      seed = static_cast<std::uint64_t>(*v);
    } else if (a == "--root") {
      if (i + 1 >= argc || !*argv[i + 1]) { std::cerr << "tavrel-sim: --root needs a directory\n"; return 2; }
      root = argv[++i];
    } else if (a == "--grace") {
      auto v = i + 1 < argc ? board::Console::parse_int(argv[i + 1]) : std::nullopt;
      if (!v || *v < 0 || *v > 3'600'000) { std::cerr << "tavrel-sim: --grace needs milliseconds (0 to 3600000)\n"; return 2; }
      grace_ms = *v;
      ++i;
    } else if (a == "--bare") {
      bare = true;
    } else if (a == "--bus-cost") {
      bus_cost = true;
    } else if (a == "--chaos") {
      chaos = true;
    } else if (a == "-h" || a == "--help") {
      usage(std::cout);
      return 0;
    } else if (a == "shell" && mode.empty()) {
      mode = "shell";
    } else if (a == "run" && mode.empty()) {
      mode = "run";
      if (i + 1 >= argc) { std::cerr << "tavrel-sim: run needs FILE or -e 'CMDS'\n"; return 2; }
      const std::string next = argv[++i];
      if (next == "-e") {
        if (i + 1 >= argc) { std::cerr << "tavrel-sim: -e needs commands\n"; return 2; }
        inline_cmds = argv[++i];
        have_inline = true;
      } else {
        file = next;
      }
    } else {
      std::cerr << "tavrel-sim: unknown argument '" << a << "'\n";
      usage(std::cerr);
      return 2;
    }
  }

  std::string script;
  if (mode == "run" && !have_inline) {
    std::ostringstream s;
    if (file == "-") {
      s << std::cin.rdbuf();
    } else {
      std::ifstream in(file);
      if (!in) { std::cerr << "tavrel-sim: cannot read " << file << "\n"; return 2; }
      s << in.rdbuf();
    }
    script = s.str();
  }

  if (mode.empty() && isatty(STDIN_FILENO)) mode = "shell";
  std::cout << "tavrel-sim: seed " << seed << "\n";

  board::SessionOptions opts;
  opts.board.sim.seed = seed;
  opts.board.sim.bus_cost = bus_cost;
  opts.board.sim.chaos = chaos;
  opts.bare = bare;
  opts.root = root;
  opts.grace_wall_ns = grace_ms * 1'000'000;
  opts.console.echo = mode == "run";
  // The bridge's host directories are random: outside the shell they go to
  // standard error, so that standard output depends only on the seed and
  // the commands.
  if (mode != "shell") opts.notes = &std::cerr;
  int status;
  {
    board::Session session(opts, std::cout);
    board::Console& con = session.console();
    if (mode == "shell") {
      status = board::run_shell(session, STDIN_FILENO, std::cout, true);
    } else {
      session.boot();
      con.flush_log();
      if (mode == "run") {
        if (have_inline) con.run_line(inline_cmds);
        else con.run_script(script);
      } else {
        con.run_line("ls /dev");
      }
      session.end_programs();
      con.flush_log();
      status = con.exit_status();
    }
    if (con.failed()) {
      twin::Kernel& k = session.board().kernel();
      std::cout << "tavrel-sim: failed (" << (k.bug_count() + k.oops_count()) << " kernel reports"
                << (k.panicked() ? ", panic" : "") << "); reproduce with --seed " << seed << "\n";
    }
  }
  std::cout << std::flush;
  return status;
}
