// tavrel-sim: boots a Tavrel board twin and gives its console.
//
//   tavrel-sim [--seed N] [--bare] [--bus-cost] [--chaos]  boot; interactive on a terminal,
//                                                   else print the boot log and the nodes
//   tavrel-sim [--seed N] [--bare] run FILE         run console commands from FILE ("-": stdin)
//   tavrel-sim [--seed N] [--bare] run -e 'CMD; CMD'
//
// Exit status: 0, or 1 when a command failed or the kernel reported a BUG,
// an oops or a panic; 2 for a bad command line.
#include "board/board.h"
#include "board/console.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {
void usage(std::ostream& o) {
  o << "usage: tavrel-sim [--seed N] [--bare] [--bus-cost] [--chaos] [run FILE | run -e 'CMD; CMD']\n"
       "  --seed N    seed of every random choice (default 1)\n"
       "  --bare      register the platform devices, load no module\n"
       "  --bus-cost  charge SROM bank access times to FPGA and DM9000 accesses\n"
       "  --chaos     vary device event times within their tolerances (from the seed)\n"
       "  run FILE  run console commands from FILE ('-' for standard input)\n"
       "  run -e    run the commands given inline\n"
       "With no command: interactive when standard input is a terminal, otherwise boot,\n"
       "print the boot log and the device nodes, and exit. 'help' in the console lists\n"
       "its commands.\n";
}
}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  bool bare = false, bus_cost = false, chaos = false;
  std::string mode, file, inline_cmds;
  bool have_inline = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seed") {
      if (i + 1 >= argc) { std::cerr << "tavrel-sim: --seed needs a number\n"; return 2; }
      auto v = board::Console::parse_int(argv[++i]);
      if (!v || *v < 0) { std::cerr << "tavrel-sim: bad seed '" << argv[i] << "'\n"; return 2; }
      seed = static_cast<std::uint64_t>(*v);
    } else if (a == "--bare") {
      bare = true;
    } else if (a == "--bus-cost") {
      bus_cost = true;
    } else if (a == "--chaos") {
      chaos = true;
    } else if (a == "-h" || a == "--help") {
      usage(std::cout);
      return 0;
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

  const bool interactive = mode.empty() && isatty(STDIN_FILENO);
  std::cout << "tavrel-sim: seed " << seed << "\n";

  board::BoardOptions opts;
  opts.sim.seed = seed;
  opts.sim.bus_cost = bus_cost;
  opts.sim.chaos = chaos;
  board::Board b(opts);
  board::Console::Settings cs;
  cs.echo = mode == "run";
  board::Console con(b, std::cout, cs);
  if (!bare) con.boot();
  con.flush_log();

  if (mode == "run") {
    if (have_inline) con.run_line(inline_cmds);
    else con.run_script(script);
  } else if (interactive) {
    std::string line;
    while (!con.quit_requested()) {
      std::cout << "tavrel> " << std::flush;
      if (!std::getline(std::cin, line)) { std::cout << "\n"; break; }
      con.run_line(line);
    }
  } else {
    con.run_line("ls /dev");
  }
  con.flush_log();
  if (con.failed()) {
    sim::Kernel& k = b.kernel();
    std::cout << "tavrel-sim: failed (" << (k.bug_count() + k.oops_count()) << " kernel reports"
              << (k.panicked() ? ", panic" : "") << "); reproduce with --seed " << seed << "\n";
  }
  std::cout << std::flush;
  return con.exit_status();
}
