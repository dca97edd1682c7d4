// tavrel-sim sweep: one scenario over a range of seeds, on every core.
//
// Each seed runs as a child `tavrel-sim --seed N ... run --json SCRIPT` of
// its own, in a process group of its own, with a board root and $TMPDIR of
// its own: a crash, a hang or a kernel report of one seed is that seed's
// failure and nothing else's. (One process cannot hold two boards at once:
// the kernel-services layer keeps the running kernel in a process-wide
// pointer, and the device bridge's programs, signals and system-call
// filter are per process.) The children end with the sweep: each is asked
// for SIGKILL when its parent dies (PR_SET_PDEATHSIG), and the sweep kills
// their groups when it is interrupted or a run passes its wall limit.
//
// The summary counts seeds run, passed, failed, kernel reports, distinct
// outputs (a run's output but its seed) and names the slowest seed; each
// failure gets its first error line and the command that reproduces it.
// --json prints one object a seed, in seed order, and a summary object:
// the form tools/sweep (a sweep over a cluster) reads back.
#pragma once
#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace board::sweep {

// What the user asked for.
struct Options {
  std::uint64_t first = 1, last = 100;  // the seeds, both included
  unsigned jobs = 1;                    // runs at once
  bool twice = false;                   // every seed twice; outputs must match
  bool json = false;
  std::string keep;        // failing seeds' outputs go under it ("": nowhere)
  double timeout_s = 300;  // wall-clock limit of one run; 0: none
  // The scenario: a file (script_path as the user named it, script_text
  // read once at start) or inline commands.
  std::string script_path, script_text;
  std::optional<std::string> inline_cmds;
  // The board options every run gets.
  bool chaos = false, bare = false, bus_cost = false, unconfined = false;
  std::optional<long long> grace_ms;
};

// One run's standard output (`run --json`), read back.
struct RunReport {
  bool have_end = false;  // the end record came: the run finished its script
  int status = -1;        // the end record's exit status
  unsigned kernel_reports = 0;
  std::string first_error;        // the first error or kernel report line; "" when none
  std::string last_command;       // the command of the last command record
  std::uint64_t output_hash = 0;  // of everything but the seed (start record, end's seed)
};
RunReport read_run(std::string_view out);

// How one run ended on the host.
struct RunEnd {
  int wait_status = 0;     // as waitpid gives it
  bool timed_out = false;  // killed at the wall-clock limit
  double timeout_s = 0;
  std::string stderr_first;  // its first line of standard error
};

struct SeedResult {
  std::uint64_t seed = 0;
  bool passed = false;
  unsigned kernel_reports = 0;
  std::string error;  // the first error line of a failed seed
  double wall_s = 0;  // of its slowest run
  std::uint64_t output_hash = 0;
  std::string kept;  // where its outputs were kept
};

// A seed's verdict from its run (or, with --twice, its two runs; `out` are
// the runs' standard outputs).
SeedResult judge(std::uint64_t seed, const RunReport& r, const RunEnd& e);
SeedResult judge_twice(std::uint64_t seed, std::string_view out1, const RunReport& r1, const RunEnd& e1,
                       std::string_view out2, const RunReport& r2, const RunEnd& e2);

// "tavrel-sim --seed N --chaos run SCRIPT": the board options that change
// a run (--chaos, --bare, --bus-cost, --unconfined, --grace), the script as
// the user named it (shell-quoted where needed).
std::string reproduce_command(const Options& o, std::uint64_t seed);
std::string shell_quote(const std::string& word);
// A run's records as text: each command after "> ", its log, output and
// errors (what `run` without --json shows, in that order).
std::string render_run(std::string_view out);
// "0123456789abcdef"
std::string hex64(std::uint64_t v);

// Runs the sweep; the summary (or the JSON records) on `out`, progress on
// `err` when `progress` (a terminal). 0 when every seed passed, 1 when one
// failed, 130 when interrupted.
int run(const Options& o, std::ostream& out, std::ostream& err, bool progress);

// The command line: `sweep` as a subcommand of tavrel-sim's app, and its
// check once parsed (the global board options are passed in).
struct CommandLine {
  std::string seeds, count, jobs, keep, file, inline_cmds;
  bool twice = false, json = false;
  double timeout_s = 300;
};
struct BoardFlags {
  std::optional<std::string> seed;  // --seed, when given
  bool chaos = false, bare = false, bus_cost = false, unconfined = false;
  std::optional<long long> grace_ms;
  bool root = false, keep_root = false;  // given: refused, every seed has its own
  bool net = false;                      // given: refused (a network per seed is not built)
};
CLI::App* add_command(CLI::App& app, CommandLine& cl);
// Checks the command line and runs the sweep; usage_error(what) reports a
// bad command line (and returns 2).
int main(CLI::App& sweep, const CommandLine& cl, const BoardFlags& flags,
         const std::function<int(const std::string&)>& usage_error);

}  // namespace board::sweep
