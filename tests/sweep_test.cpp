// tavrel-sim sweep through the real program: the seeds it fails are the
// seeds whose own runs fail, its reproduce lines reproduce, --twice catches
// a run that is not repeatable, a hang or a crash is one seed's failure, and
// no process of a seed outlives the sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <pty.h>
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/host.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A read that races the arrival of one byte: its stop bit comes about
// 82.7 us after the far end starts to send it, give or take what chaos
// adds to the bus and device times, so the read finds it on some seeds and
// fails (EAGAIN) on others.
constexpr const char* kRace =
    "open /dev/FPGA_Tavrel00 rw nonblock\n"
    "ioctl 0 1 bytes 00 c2 01 00 08 00 01 00\n"
    "serial 0 send \"x\"\n"
    "sleep 82.7us\n"
    "read 0 1\n";
// The same exchange with time to spare, and a reply: passes on every seed.
constexpr const char* kExchange =
    "open /dev/FPGA_Tavrel00 rw nonblock\n"
    "ioctl 0 1 bytes 00 c2 01 00 08 00 01 00\n"
    "serial 0 send \"hello\"\n"
    "sleep 2ms\n"
    "read 0 16\n"
    "write 0 \"bye\"\n"
    "serial 0 expect \"bye\" 5ms\n";

struct Result {
  int status = -1;  // exit status; 128+N when ended by signal N
  std::string out, err;
};

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// /proc/PID/stat: the parent's pid and the state, or nullopt when gone.
struct Stat {
  pid_t ppid;
  char state;
};
std::optional<Stat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  const auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(s.substr(close + 2));
  Stat st{};
  rest >> st.state >> st.ppid;
  return st;
}

std::string cmdline(pid_t pid) {
  std::string s = testsupport::slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// Live (not zombie) board programs `sh -c "...text..."`.
std::vector<pid_t> programs_with(const std::string& text) {
  std::vector<pid_t> v;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == getpid()) continue;
    const auto st = proc_stat(pid);
    const std::string c = cmdline(pid);
    if (st && st->state != 'Z' && c.rfind("sh -c ", 0) == 0 && c.find(text) != std::string::npos) v.push_back(pid);
  }
  return v;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> v;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto st = proc_stat(std::stoi(name));
    if (st && st->ppid == parent && st->state != 'Z') v.push_back(std::stoi(name));
  }
  return v;
}

template <class Pred>
bool wait_until(Pred p, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the runs' bridge sockets are made under it.
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("tavrel-swt-" + std::to_string(getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
  }
  void TearDown() override {
    // A sweep a failed assertion left running goes, and its runs with it.
    for (pid_t p : started_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  fs::path file(const std::string& name, const std::string& text) {
    testsupport::put(dir_ / name, text);
    return dir_ / name;
  }

  // Starts `tavrel-sim ARGS` (shell words) in the test's directory, with a
  // $TMPDIR of the test's own, standard input from /dev/null.
  pid_t start(const std::string& args) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      const std::string cmd = "TMPDIR=" + (dir_ / "tmp").string() + " exec " + TAVREL_SIM + " " + args +
                              " </dev/null >" + (dir_ / "stdout").string() + " 2>" + (dir_ / "stderr").string();
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    started_.push_back(pid);
    return pid;
  }
  Result finish(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
    Result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = testsupport::slurp(dir_ / "stdout");
    r.err = testsupport::slurp(dir_ / "stderr");
    return r;
  }
  Result sim(const std::string& args) { return finish(start(args)); }

  // What the test's $TMPDIR holds: a sweep and its runs leave nothing.
  std::vector<std::string> left_in_tmp() {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) v.push_back(e.path().filename());
    return v;
  }

  fs::path dir_;
  std::vector<pid_t> started_;
};

// "seed N failed: ERROR" and its "  reproduce with: COMMAND" line.
struct Failure {
  std::string error, reproduce;
};
std::map<std::uint64_t, Failure> failures_of(const std::string& out) {
  std::map<std::uint64_t, Failure> f;
  const auto ls = lines(out);
  static const std::regex failed("^seed ([0-9]+) failed: (.*)$");
  for (std::size_t i = 0; i < ls.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(ls[i], m, failed)) continue;
    Failure x{m[2], ""};
    const std::string prefix = "  reproduce with: ";
    if (i + 1 < ls.size() && ls[i + 1].rfind(prefix, 0) == 0) x.reproduce = ls[i + 1].substr(prefix.size());
    f[std::stoull(m[1])] = x;
  }
  return f;
}

std::vector<json> records(const std::string& out) {
  std::vector<json> v;
  for (const auto& l : lines(out)) v.push_back(json::parse(l));
  return v;
}

TEST_F(SweepTest, PassingSweepTextAndJson) {
  const fs::path script = file("exchange.tsim", kExchange);
  const Result twice = sim("--chaos sweep --count 12 -j 4 --twice " + script.string());
  ASSERT_EQ(twice.status, 0) << twice.out << twice.err;
  EXPECT_NE(twice.out.find("seeds run: 12 (each twice)\npassed: 12\nfailed: 0\nkernel reports: 0\ndistinct outputs: "),
            std::string::npos)
      << twice.out;
  EXPECT_NE(twice.out.find("slowest seed: "), std::string::npos) << twice.out;
  EXPECT_TRUE(failures_of(twice.out).empty()) << twice.out;

  const Result j = sim("--chaos sweep --seeds 5-16 -j 3 --json " + script.string());
  ASSERT_EQ(j.status, 0) << j.out << j.err;
  const auto recs = records(j.out);
  ASSERT_EQ(recs.size(), 13u) << j.out;
  std::set<std::string> hashes;
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(recs[i]["type"], "seed");
    EXPECT_EQ(recs[i]["seed"], 5 + i) << "in seed order";
    EXPECT_EQ(recs[i]["passed"], true) << recs[i].dump();
    hashes.insert(recs[i]["output_hash"].get<std::string>());
  }
  const json& sum = recs.back();
  EXPECT_EQ(sum["type"], "summary");
  EXPECT_EQ(sum["seeds"], 12);
  EXPECT_EQ(sum["passed"], 12);
  EXPECT_EQ(sum["failed"], 0);
  EXPECT_EQ(sum["failed_seeds"], json::array());
  EXPECT_EQ(sum["distinct_outputs"], hashes.size());
  // Chaos changes the board times a run reports from seed to seed.
  EXPECT_GT(hashes.size(), 1u);
  EXPECT_TRUE(left_in_tmp().empty()) << left_in_tmp().front();
}

// The seeds the sweep fails are those whose own runs fail, found here one
// by one with plain `tavrel-sim --seed N --chaos run`; each reproduce line
// fails with the same error, and --keep holds exactly the failed seeds'
// outputs, the very output of their own runs.
TEST_F(SweepTest, FailsExactlyTheSeedsWhoseRunsFail) {
  const fs::path script = file("race.tsim", kRace);
  constexpr int kSeeds = 24;
  std::set<std::uint64_t> expected;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    const Result r = sim("--seed " + std::to_string(seed) + " --chaos run " + script.string());
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.out << r.err;
    if (r.status == 1) expected.insert(seed);
  }
  ASSERT_FALSE(expected.empty()) << "no seed loses the race: the scenario no longer tests anything";
  ASSERT_LT(expected.size(), static_cast<std::size_t>(kSeeds)) << "every seed loses the race";
  fs::remove_all(dir_ / "tmp");  // the failed runs' board roots
  fs::create_directory(dir_ / "tmp");

  const fs::path keep = dir_ / "kept";
  const Result r =
      sim("--chaos sweep --seeds 1-" + std::to_string(kSeeds) + " --keep " + keep.string() + " " + script.string());
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  const auto failures = failures_of(r.out);
  std::set<std::uint64_t> got;
  for (const auto& [seed, f] : failures) got.insert(seed);
  EXPECT_EQ(got, expected) << r.out;
  EXPECT_NE(r.out.find("passed: " + std::to_string(kSeeds - expected.size()) +
                       "\nfailed: " + std::to_string(expected.size()) + "\n"),
            std::string::npos)
      << r.out;

  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(keep)) kept.insert(e.path().filename());
  std::set<std::string> want_kept;
  for (auto s : expected) want_kept.insert("seed-" + std::to_string(s));
  EXPECT_EQ(kept, want_kept);

  for (const auto& [seed, f] : failures) {
    EXPECT_EQ(f.error, "error: read: read returned -11 (EAGAIN)") << seed;
    ASSERT_EQ(f.reproduce, "tavrel-sim --seed " + std::to_string(seed) + " --chaos run " + script.string());
    // The line as a user would paste it, with this build's tavrel-sim.
    const Result again = sim(f.reproduce.substr(std::string("tavrel-sim ").size()));
    EXPECT_EQ(again.status, 1) << f.reproduce;
    // The console's errors go to standard error.
    EXPECT_NE(again.err.find(f.error + "\n"), std::string::npos) << again.err;
    const fs::path k = keep / ("seed-" + std::to_string(seed));
    EXPECT_TRUE(fs::is_directory(k / "root")) << k;
    EXPECT_NE(testsupport::slurp(k / "output.txt").find(f.error + "\n"), std::string::npos);
    EXPECT_NE(testsupport::slurp(k / "stderr.txt").find("board root: "), std::string::npos);
  }
  const std::uint64_t first = *expected.begin();
  const Result own = sim("--seed " + std::to_string(first) + " --chaos run --json " + script.string());
  EXPECT_EQ(testsupport::slurp(keep / ("seed-" + std::to_string(first)) / "output.jsonl"), own.out)
      << "a sweep's run is the same run as the seed's own";

  const Result j = sim("--chaos sweep --count " + std::to_string(kSeeds) + " -j 5 --json " + script.string());
  ASSERT_EQ(j.status, 1);
  const json sum = records(j.out).back();
  EXPECT_EQ(sum["failed_seeds"].get<std::set<std::uint64_t>>(), expected);
  EXPECT_EQ(sum["seeds"], kSeeds);
}

// A program that prints a fresh random number: each run differs from the
// last. --twice fails every seed for it; without --twice each seed passes
// and gives an output of its own, where a repeatable bare scenario gives
// one output for every seed.
TEST_F(SweepTest, TwiceCatchesARunThatDoesNotRepeat) {
  const std::string random = "-e 'exec cat /proc/sys/kernel/random/uuid'";
  const Result twice = sim("--bare sweep --count 4 --twice " + random);
  ASSERT_EQ(twice.status, 1) << twice.out << twice.err;
  const auto f = failures_of(twice.out);
  ASSERT_EQ(f.size(), 4u) << twice.out;
  for (const auto& [seed, x] : f)
    EXPECT_EQ(x.error, "the two runs' outputs differ in the output of 'exec cat /proc/sys/kernel/random/uuid' (line 2)")
        << seed;
  EXPECT_EQ(f.at(3).reproduce, "tavrel-sim --seed 3 --bare run -e 'exec cat /proc/sys/kernel/random/uuid'");

  const Result once = sim("--bare sweep --count 4 " + random);
  EXPECT_EQ(once.status, 0) << once.out;
  EXPECT_NE(once.out.find("distinct outputs: 4\n"), std::string::npos) << once.out;
  const Result same = sim("--bare sweep --count 4 --twice -e 'exec echo same; time'");
  EXPECT_EQ(same.status, 0) << same.out;
  EXPECT_NE(same.out.find("distinct outputs: 1\n"), std::string::npos) << same.out;
  EXPECT_TRUE(left_in_tmp().empty());
}

// A run that never ends is killed at --timeout, one that crashes (here: a
// SIGSEGV from outside) is reported so; both are their seed's failure, the
// other seeds go on, and the board programs of the killed runs end too.
TEST_F(SweepTest, HangAndCrashAreTheirSeedsFailures) {
  const std::string marker = "tavrel-sweep-test-hang-" + std::to_string(getpid());
  const pid_t sweep =
      start("sweep --count 3 -j 3 --timeout 3 -e 'exec sh -c \"while :; do :; done; : " + marker + "\"'");
  ASSERT_TRUE(wait_until([&] { return programs_with(marker).size() == 3; }, 20)) << "the seeds' programs never ran";
  pid_t victim = -1;
  for (pid_t c : children_of(sweep))
    if (cmdline(c).find("--seed 2 ") != std::string::npos) victim = c;
  ASSERT_GT(victim, 0);
  kill(victim, SIGSEGV);
  const Result r = finish(sweep);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto f = failures_of(r.out);
  ASSERT_EQ(f.size(), 3u) << r.out;
  EXPECT_EQ(f.at(1).error, "killed at the wall-clock limit of 3 s after 'exec reset_watch_daemon'");
  EXPECT_EQ(f.at(2).error, "tavrel-sim ended by SIGSEGV after 'exec reset_watch_daemon'");
  EXPECT_EQ(f.at(3).error, f.at(1).error);
  EXPECT_TRUE(wait_until([&] { return programs_with(marker).empty(); }, 5)) << "a seed's program outlived its run";
}

// The sweep's end, by ^C or by SIGKILL, is its runs' end and their
// programs'.
TEST_F(SweepTest, RunsEndWithTheSweep) {
  struct Case {
    int sig;
    int status;
    const char* says;
  };
  const Case cases[] = {{SIGINT, 130, "interrupted: 0 of 4 seeds run\n"},
                        {SIGTERM, 143, "interrupted: 0 of 4 seeds run\n"},
                        {SIGKILL, 128 + SIGKILL, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    const std::string marker = "tavrel-sweep-test-end-" + std::to_string(getpid()) + "-" + std::to_string(c.sig);
    const pid_t sweep =
        start("sweep --count 4 -j 2 --timeout 60 -e 'exec sh -c \"while :; do :; done; : " + marker + "\"'");
    ASSERT_TRUE(wait_until([&] { return programs_with(marker).size() == 2; }, 20));
    const std::vector<pid_t> runs = children_of(sweep);
    ASSERT_EQ(runs.size(), 2u);
    kill(sweep, c.sig);
    const Result r = finish(sweep);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_TRUE(wait_until([&] { return programs_with(marker).empty(); }, 5)) << "a board program outlived the sweep";
    for (pid_t run : runs)
      EXPECT_TRUE(wait_until([&] { return cmdline(run).find("--seed") == std::string::npos; }, 5))
          << "run " << run << " outlived the sweep";
  }
  EXPECT_TRUE(wait_until([&] { return left_in_tmp().size() <= 1; }, 1));
}

TEST_F(SweepTest, CommandLine) {
  const fs::path script = file("exchange.tsim", kExchange);
  const std::string s = script.string();
  struct Case {
    std::string args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"sweep", 2, "sweep needs one of SCRIPT or -e"},
      {"sweep -e time " + s, 2, "sweep needs one of SCRIPT or -e"},
      {"sweep /nonexistent/x", 2, "sweep: cannot read /nonexistent/x"},
      {"sweep /tmp", 2, "sweep: /tmp is a directory"},
      {"sweep -", 2, "SCRIPT cannot be standard input"},
      {"sweep --seeds 5-3 " + s, 2, "--seeds 5-3: not a range"},
      {"sweep --seeds x " + s, 2, "--seeds x: not a range"},
      {"sweep --seeds 1-2 --count 3 " + s, 2, "--seeds and --count cannot both"},
      {"--seed 3 sweep --seeds 1-2 " + s, 2, "--seed and --seeds cannot both"},
      {"sweep --count 0 " + s, 2, "--count 0: not a number of seeds"},
      {"--seed 0x7fffffffffffffff sweep --count 2 " + s, 2, "runs past the last seed"},
      {"sweep -j 0 " + s, 2, "-j 0: not a number of jobs"},
      {"sweep --timeout -1 " + s, 2, "--timeout"},
      {"--root /tmp sweep " + s, 2, "--root cannot be given"},
      {"sweep --keep-root " + s, 2, "--keep-root cannot be given"},
      {"--net sweep " + s, 2, "--net cannot be given"},
      {"sweep --keep /etc/passwd " + s, 2, "--keep /etc/passwd: not a directory"},
      {"sweep --frob " + s, 2, "usage: tavrel-sim"},
  };
  for (const auto& c : cases) {
    const Result r = sim(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
  }
  // Options in either place and form, as the other commands take them;
  // --count starts at --seed.
  const Result forms = sim("--seed=0x10 sweep --count=2 --json --jobs=1 -e 'time' --bare --grace=5");
  ASSERT_EQ(forms.status, 0) << forms.err;
  const auto recs = records(forms.out);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["seed"], 16);
  EXPECT_EQ(recs[1]["seed"], 17);
  EXPECT_EQ(recs[2]["jobs"], 1);
}

// The board options reach every run and its reproduce line: the kept
// output is the output of the reproduce line's own run.
TEST_F(SweepTest, BoardOptionsReachTheRuns) {
  const fs::path keep = dir_ / "kept";
  const Result r = sim("--bare --bus-cost --unconfined --grace=7 --chaos sweep --seeds 4-4 --keep " + keep.string() +
                       " -e 'reg SROM_BC4; lsmod; frob'");
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  const auto f = failures_of(r.out);
  ASSERT_EQ(f.size(), 1u) << r.out;
  const std::string line = f.at(4).reproduce;
  EXPECT_EQ(line,
            "tavrel-sim --seed 4 --chaos --bare --bus-cost --unconfined --grace 7 run -e 'reg SROM_BC4; lsmod; frob'");
  EXPECT_EQ(f.at(4).error, "error: unknown command 'frob' (try help)");
  const std::string args = line.substr(std::string("tavrel-sim ").size());
  const Result own = sim(args.substr(0, args.find(" run ")) + " run --json" + args.substr(args.find(" run ") + 4));
  EXPECT_EQ(testsupport::slurp(keep / "seed-4" / "output.jsonl"), own.out);
}

// On a terminal the sweep shows how far it is; the summary follows.
TEST_F(SweepTest, ProgressOnATerminal) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    execl(TAVREL_SIM, "tavrel-sim", "--bare", "sweep", "--count", "40", "-j", "2", "-e", "sleep 1ms; exec true",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the sweep has ended
    seen.append(buf, static_cast<std::size_t>(n));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  close(master);
  EXPECT_EQ(WEXITSTATUS(st), 0) << seen;
  EXPECT_TRUE(std::regex_search(
      seen, std::regex("sweep: [0-9]+/40 done, 0 failed, [0-9.]+ seeds/s, ([0-9]+:[0-9]{2} left|time left unknown)")))
      << seen;
  EXPECT_NE(seen.find("passed: 40"), std::string::npos) << seen;
}

}  // namespace
