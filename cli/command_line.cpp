// tavrel-sim's command line (see command_line.h).
#include "cli/command_line.h"

#include "cli/console.h"
#include "cli/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#ifndef TAVREL_VERSION
// Builds the CLI11 parser behind tavrel-sim and judges whether a host directory can serve as the
// board root. The constructor ties options to fields of the parser's own records, so parsing argv
// writes straight into them. Validators run during that parse, and a non-empty string from one
// rejects the value and becomes the error text. The --root option has no such check: a caller has
// to pass its value to root_problem, which also answers with "" or a reason.
#define TAVREL_VERSION "0"
#endif

namespace board::cmdline {

namespace {

// A number as the console reads one (decimal or 0x hex), within [lo, hi].
CLI::Validator console_number(long long lo, long long hi) {
  // The bounds are captured by value because CLI11 calls the validator long after this function
  // has returned.
  return CLI::Validator(
      [lo, hi](std::string& s) -> std::string {
        auto v = board::Console::parse_int(s);
        // The test for no value comes first, so *v is read only after a successful parse. Both
        // bounds are inclusive: with 0 and 10, "0xa" passes and "11" is refused.
        if (!v || *v < lo || *v > hi)
          return "'" + s + "' is not a number from " + std::to_string(lo) + " to " + std::to_string(hi);
        return "";
      },
      "NUMBER");
}

}  // namespace

// Written by hand, not derived from the parser: a command or option changed in Parser has to be
// changed here too. The extern declaration in the header gives this const pointer external
// linkage.
const char* const kUsage =
    "usage: tavrel-sim [OPTIONS] [run FILE | run - | run -e 'CMD; CMD' | shell]\n"
    "       tavrel-sim attach [--board NAME | --dir DIR] -- PROGRAM [ARGS...]\n"
    "       tavrel-sim lan [--board NAME] -- PROGRAM [ARGS...]\n"
    "       tavrel-sim [OPTIONS] sweep [--seeds A-B | --count N] [-j N] [--twice] [--json] [--keep DIR]\n"
    "                  [--timeout S] [SCRIPT | -e 'CMD; CMD']\n"
    "       tavrel-sim list\n"
    "       tavrel-sim help [COMMAND]\n";

// Trees of the host's own system: a board root is never one of them or in
// one (the board writes /server and /var under its root, and removes what
// it made there).
constexpr const char* kSystemTrees[] = {"/bin",   "/boot",   "/dev",  "/etc",  "/lib", "/lib32",
                                        "/lib64", "/libx32", "/proc", "/sbin", "/sys", "/usr"};

// Why `root` may not be a board root because of where it lies on the host,
// or "". Symbolic links and ".." are resolved first (a link to / is /).
std::string system_tree_problem(const std::string& root) {
  // With an error_code the filesystem calls report failure here instead of throwing, and the
  // failure's text becomes the reason returned.
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(root, ec);
  if (ec) return ec.message();
  // The weak form accepts a path whose last parts do not exist yet, which a new board root needs;
  // plain canonical would fail on it.
  std::filesystem::path real = std::filesystem::weakly_canonical(abs, ec);
  if (ec) return ec.message();
  // A trailing slash leaves an empty last element, and the parent of "/srv/" is then "/srv", not
  // "/", so the top-level test below would miss it. "/" itself has no relative part and stays as
  // it is.
  if (!real.has_filename() && real.has_relative_path()) real = real.parent_path();  // "/a/b/" is /a/b
  // The resolved path is added to the message only when it differs from what the user typed, as
  // with a link or a relative path.
  const std::string shown = real.string() == root ? "" : " (" + real.string() + ")";
  if (real == "/") return "the host's root directory" + shown + "; a board root is a directory of its own";
  for (const char* tree : kSystemTrees) {
    const std::filesystem::path t = tree;
    // Compares whole path elements, not characters: "/usr/share/x" runs through both elements of
    // "/usr" and matches, while "/usrdata" differs at the second. The tree itself matches too.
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
  // A failed stat is no error yet, since the root may still have to be made.
  if (stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return "not a directory";
  if (std::string why = system_tree_problem(root); !why.empty()) return why;
  // Asked again because the filesystem calls in between may have changed errno, which the ENOENT
  // test below relies on.
  if (stat(root.c_str(), &st) == 0) {
    // Making entries in a directory takes both write and search permission.
    if (access(root.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    return "";
  }
  // Only a missing path goes on to the parent check; other failures, such as a denied search, are
  // reported as they are.
  if (errno != ENOENT) return std::strerror(errno);
  std::string parent = root;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const auto slash = parent.rfind('/');
  // "board" gives ".", "/x" gives "/" and "/srv/board" gives "/srv". The slashes stripped above
  // keep "/srv/board/" from naming itself as its parent.
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  // Just one level may be new: for "/srv/a/b" the directory "/srv/a" has to exist.
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "no such directory (its parent " + parent + " does not exist)";
  if (access(parent.c_str(), W_OK | X_OK) != 0) return "cannot be made in " + parent + ": " + std::strerror(errno);
  return "";
}

// CLI11 keeps references to the fields of cl, so this object has to stay in place while app is in
// use; a copy's options would still write to the first one's fields.
Parser::Parser() {
  app.set_version_flag("--version", std::string("tavrel-sim ") + TAVREL_VERSION);
  // The seed is checked as a number but stored as the text typed, so "0x10" stays "0x10" for its
  // reader to convert.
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
  // The upper limit of 3,600,000 ms is one hour.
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
  app.add_option("--net-lan", cl.net_lan, "the LAN side's address with --net (default 192.168.1.1)")->type_name("ADDR");
  // A prefix of 30 leaves two host bits, four addresses, of which two are usable: just enough for
  // the board and the LAN side.
  app.add_option("--net-prefix", cl.net_prefix, "the prefix length of both with --net (default 24)")
      ->check(CLI::Range(1, 30))
      ->type_name("LEN");
  run = app.add_subcommand("run", "run console commands from FILE ('-': standard input) or -e");
  run->add_option("FILE", cl.file, "a file of console commands; '-' reads standard input")->type_name("FILE");
  run->add_option("-e", cl.inline_cmds, "the commands given inline ('CMD; CMD')")->type_name("CMDS");
  run->add_flag("--json", cl.json,
                "print each command's result as one JSON object a line (command, ok, output, errors, log, "
                "board times), between a start and an end object");
  run->add_option("--end-mark", cl.end_mark,
                  "with run -: after the boot and after each input line's answer, a line TEXT (with --json, an "
                  "object {\"type\":\"mark\"}), so that a client knows the answer is complete")
      ->type_name("TEXT");
  shell = app.add_subcommand(
      "shell", "the board in real time: the console on this terminal, each serial line's far end on a host pty");
  shell
      ->add_option("--panel", cl.panel,
                   "serve the front panel in a browser at [ADDR:]PORT (loopback unless ADDR is given; 0: any "
                   "free port); the shell prints its address with the access token")
      ->type_name("[ADDR:]PORT");
  attach = app.add_subcommand("attach", "run PROGRAM as a board program of the running shell's board");
  attach->add_option("--board", cl.board, "the running board of that name (tavrel-sim list shows them)")
      ->type_name("NAME");
  attach->add_option("--dir", cl.dir, "the bridge directory a shell printed")->type_name("DIR");
  attach->add_option("PROGRAM", cl.program, "the program and its arguments")->take_all()->required();
  // Once PROGRAM is seen, the rest belongs to it: in "attach --board b1 prog --seed 5" the program
  // gets "--seed 5". Otherwise the fallthrough set below would let the simulator's own --seed take
  // it.
  attach->positionals_at_end();
  lan = app.add_subcommand("lan", "run PROGRAM in the LAN namespace of a running shell's board (--net)");
  lan->add_option("--board", cl.board, "the running board of that name (tavrel-sim list shows them)")
      ->type_name("NAME");
  // Shares cl.program and cl.board with attach, which works because one command at most is
  // accepted per run.
  lan->add_option("PROGRAM", cl.program, "the program and its arguments")->take_all()->required();
  lan->positionals_at_end();
  // The sweep command registers its own options and fills sweep_cl, apart from cl.
  sweep = board::sweep::add_command(app, sweep_cl);
  list = app.add_subcommand("list", "the running boards (shells) of this user");
  help = app.add_subcommand("help", "show this help, or a command's");
  // COMMAND is optional; help_topic stays empty without it.
  help->add_option("COMMAND", cl.help_topic, "run, shell, attach, lan, sweep, list, help or a console command");
  app.add_option("--name", cl.name, "the shell's board name, for attach --board and list (default: its pid)")
      ->type_name("NAME")
      ->check(CLI::Validator(
          [](std::string& s) -> std::string {
            return board::valid_board_name(s) ? "" : "'" + s + "' is no board name (letters, digits, . _ -)";
          },
          "NAME"));
  // Lets a command pass options it does not know up to app, so "run x.txt --seed 5" and "shell
  // --name b1" work. The loop needs all seven pointers set by now.
  for (CLI::App* sub : {run, shell, attach, lan, sweep, list, help}) sub->fallthrough();
  // Zero is allowed, so a bare call parses and the caller picks the default behaviour.
  app.require_subcommand(0, 1);
  app.footer(
      "With no command: the shell when standard input is a terminal, otherwise boot, print the\n"
      "boot log and the device nodes, and exit. 'help' in the console lists its commands;\n"
      "'tavrel-sim help CMD' shows one of them as the console's 'help CMD' does.");
}

}  // namespace board::cmdline
