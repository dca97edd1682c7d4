// The sweep's reading of a run's records and its verdicts, on records
// written here; the sweep itself, with real runs, is tested in
// tests/sweep_test.cpp.
#include "cli/sweep.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

using board::sweep::judge;
using board::sweep::judge_twice;
using board::sweep::read_run;
using board::sweep::RunEnd;

// Builds the start record, one JSON object on a line of its own. Its version is fixed, so two
// start records differ in nothing but the seed.
std::string start(int seed) {
  return R"({"type":"start","seed":)" + std::to_string(seed) +
         R"(,"version":"0.1"})"
         "\n";
}
// The seed stands in this record too, so a hash that skips only the start record would still
// change with it. The output is pasted in as it is and must already be escaped for JSON: "\\n" in
// the C++ source is a backslash and an n in the record, which the reader turns into a newline.
std::string end(int seed, int status, int reports, const std::string& output = "") {
  return R"({"type":"end","status":)" + std::to_string(status) + R"(,"kernel_reports":)" + std::to_string(reports) +
         R"(,"seed":)" + std::to_string(seed) + R"(,"output":")" + output + "\"}\n";
}
// Unlike output, which gets its quotes here, errors and log are pasted between the brackets as
// they are: each is a ready list of quoted JSON strings with commas between them, and "" makes an
// empty list.
std::string cmd(const std::string& c, bool ok, const std::string& output, const std::string& errors = "",
                const std::string& log = "") {
  return R"({"type":"command","command":")" + c + R"(","ok":)" + (ok ? "true" : "false") + R"(,"output":")" + output +
         R"(","errors":[)" + errors + R"(],"log":[)" + log +
         R"(],"start_ns":0,"end_ns":5})"
         "\n";
}

TEST(SweepRecords, FirstErrorReportsAndEnd) {
  struct Case {
    const char* why;
    std::string out;
    bool have_end;
    int status;
    unsigned reports;
    std::string first_error;
    std::string last_command;
  };
  // The inner quotes belong to the value, since it goes into a log list. The expected first_error
  // has the same text without them.
  const std::string bug = R"("[    0.5] BUG: scheduling while atomic: insmod")";
  // A command's error is expected with "error: " before it, a kernel line without. The first of
  // either kind wins, so the BUG line of insmod hides the later failure of frob. In the torn case
  // the half record counts for nothing: last_command stays "insmod x" and status keeps its -1.
  const Case cases[] = {
      {"clean", start(1) + cmd("time", true, "1 ns\\n") + end(1, 0, 0), true, 0, 0, "", "time"},
      {"a failed command's first error",
       start(1) + cmd("echo a", true, "a\\n") + cmd("read 0 1", false, "", R"("read: EAGAIN","read: second")") +
           cmd("frob", false, "", R"("frob: x")") + end(1, 1, 0),
       true, 1, 0, "error: read: EAGAIN", "frob"},
      {"an expected failure is no error",
       start(1) + cmd("!frob", true, "", R"("unknown command 'frob'")") + end(1, 0, 0), true, 0, 0, "", "!frob"},
      {"a kernel report in a command that went on",
       start(1) + cmd("insmod x", true, "", "", R"("[ 0.1] ok",)" + bug) + cmd("frob", false, "", R"("frob: x")") +
           end(1, 1, 1),
       true, 1, 1, "[    0.5] BUG: scheduling while atomic: insmod", "frob"},
      {"a report only at the end",
       start(1) + cmd("time", true, "") +
           end(1, 1, 1, "board halted: kernel panic: x\\n[ 1.0] Kernel panic - not syncing: x\\n"),
       true, 1, 1, "[ 1.0] Kernel panic - not syncing: x", "time"},
      {"cut short: reports counted from the log, a torn last line",
       start(1) + cmd("insmod x", true, "", "", bug) + R"({"type":"command","comm)", false, -1, 1,
       "[    0.5] BUG: scheduling while atomic: insmod", "insmod x"},
      {"nothing at all", "", false, -1, 0, "", ""},
  };
  for (const auto& c : cases) {
    const auto r = read_run(c.out);
    EXPECT_EQ(r.have_end, c.have_end) << c.why;
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(r.kernel_reports, c.reports) << c.why;
    EXPECT_EQ(r.first_error, c.first_error) << c.why;
    EXPECT_EQ(r.last_command, c.last_command) << c.why;
  }
}

// Distinct outputs are counted by the hash: the seed must not make two
// equal scenarios' outputs differ, and anything else must.
TEST(SweepRecords, OutputHashLeavesOutOnlyTheSeed) {
  // Shared by all variants, so that each differs from the first run only in the part it changes.
  const std::string body = cmd("time", true, "7 ns\\n");
  const auto a = read_run(start(1) + body + end(1, 0, 0));
  EXPECT_EQ(a.output_hash, read_run(start(99) + body + end(99, 0, 0)).output_hash);
  // In turn: another command output, another end status, an output in the end record, no end
  // record, and the same command once more.
  for (const std::string& other :
       {start(1) + cmd("time", true, "8 ns\\n") + end(1, 0, 0), start(1) + body + end(1, 1, 0),
        start(1) + body + end(1, 0, 0, "x"), start(1) + body, start(1) + body + body + end(1, 0, 0)})
    EXPECT_NE(a.output_hash, read_run(other).output_hash) << other;
}

TEST(SweepVerdicts, HowARunEnded) {
  // torn has no end record, which is what a run that died midway leaves behind.
  const auto ok = read_run(start(3) + cmd("exec x", true, "") + end(3, 0, 0));
  const auto failed = read_run(start(3) + cmd("exec x", false, "", R"("exec: exit status 2")") + end(3, 1, 0));
  const auto torn = read_run(start(3) + cmd("exec x", true, ""));
  struct Case {
    const char* why;
    board::sweep::RunReport r;
    RunEnd e;
    bool passed;
    std::string error;
  };
  // The first number is a raw wait status as Linux encodes it: an exit code sits in the second
  // byte, so exit 2 is 2 << 8, while a death by signal is the bare signal number. A pass needs
  // both an end record and exit status 0; the third and fourth cases each lack one of them.
  const Case cases[] = {
      {"passed", ok, {0, false, 0, ""}, true, ""},
      {"a command failed", failed, {1 << 8, false, 0, ""}, false, "error: exec: exit status 2"},
      {"exit 0 without an end record", torn, {0, false, 0, ""}, false, "exit status 0, no end record after 'exec x'"},
      {"status 0 in the record, 1 on exit", ok, {1 << 8, false, 0, ""}, false, "exit status 1"},
      {"crashed", torn, {SIGSEGV, false, 0, ""}, false, "tavrel-sim ended by SIGSEGV after 'exec x'"},
      {"killed at the limit",
       torn,
       {SIGKILL, true, 2.5, ""},
       false,
       "killed at the wall-clock limit of 2.5 s after 'exec x'"},
      {"refused its command line",
       read_run(""),
       {2 << 8, false, 0, "tavrel-sim: run: cannot read x"},
       false,
       "tavrel-sim: run: cannot read x"},
  };
  for (const auto& c : cases) {
    const auto s = judge(3, c.r, c.e);
    EXPECT_EQ(s.passed, c.passed) << c.why;
    EXPECT_EQ(s.error, c.error) << c.why;
    EXPECT_EQ(s.seed, 3u);
  }
}

TEST(SweepVerdicts, TwoRunsOfASeed) {
  const std::string same = start(5) + cmd("time", true, "1 ns\\n") + cmd("exec date", true, "Mon\\n") + end(5, 0, 0);
  const std::string other = start(5) + cmd("time", true, "1 ns\\n") + cmd("exec date", true, "Tue\\n") + end(5, 0, 0);
  const std::string longer = start(5) + cmd("time", true, "1 ns\\n") + cmd("exec date", true, "Mon\\n") +
                             cmd("time", true, "2 ns\\n") + end(5, 0, 0);
  const std::string fails = start(5) + cmd("time", false, "", R"("time: no")") + end(5, 1, 0);
  const RunEnd exit0{0, false, 0, ""}, exit1{1 << 8, false, 0, ""}, killed{SIGKILL, true, 1, ""};
  struct Case {
    const char* why;
    std::string out1, out2;
    RunEnd e1, e2;
    bool passed;
    std::string error;
  };
  const Case cases[] = {
      {"the same", same, same, exit0, exit0, true, ""},
      {"one command's output differs", same, other, exit0, exit0, false,
       "the two runs' outputs differ in the output of 'exec date' (line 3)"},
      {"one run has more", same, longer, exit0, exit0, false,
       "the two runs' outputs differ in the output of 'time' (line 4)"},
      {"both fail alike", fails, fails, exit1, exit1, false, "error: time: no"},
      {"the second run was killed", same, same.substr(0, 40), exit0, killed, false,
       "second run: killed at the wall-clock limit of 1 s"},
  };
  for (const auto& c : cases) {
    const auto s = judge_twice(5, c.out1, read_run(c.out1), c.e1, c.out2, read_run(c.out2), c.e2);
    EXPECT_EQ(s.passed, c.passed) << c.why;
    EXPECT_EQ(s.error, c.error) << c.why;
  }
}

}  // namespace
