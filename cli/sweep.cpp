// tavrel-sim sweep: see sweep.h.
#include "cli/sweep.h"

#include "cli/console.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace board::sweep {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// FNV-1a, 64 bits: a run's output in one number, the same on every host
// (the cluster client counts distinct outputs across machines by it).
struct Fnv64 {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void add(std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  }
};

// A kernel log line that is a report (BUG, oops, panic), as the kernel
// services print them.
bool is_report_line(const std::string& l) {
  for (const char* p :
       {"BUG: ", "Unable to handle kernel paging request", "Internal error: Oops", "Kernel panic - not syncing"})
    if (l.find(p) != std::string::npos) return true;
  return false;
}

std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> v;
  while (!s.empty()) {
    const auto nl = s.find('\n');
    v.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return v;
}

std::optional<json> parse_record(std::string_view line) {
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string string_field(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> strings_field(const json& j, const char* key) {
  std::vector<std::string> v;
  const auto it = j.find(key);
  if (it != j.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) v.push_back(e.get<std::string>());
  return v;
}

std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

std::string format_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", s);
  return buf;
}

}  // namespace

std::string hex64(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

RunReport read_run(std::string_view out) {
  RunReport r;
  Fnv64 hash;
  std::string first_report;  // a report line, when no command failed before it
  unsigned reports_seen = 0;
  for (std::string_view line : lines_of(out)) {
    const auto rec = parse_record(line);
    const std::string type = rec ? string_field(*rec, "type") : "";
    if (type == "start") continue;  // the seed and the version: not the scenario's output
    if (type == "end") {
      json e = *rec;
      e.erase("seed");
      hash.add(e.dump(-1, ' ', false, json::error_handler_t::replace));
      hash.add("\n");
      r.have_end = true;
      r.status = e.value("status", -1);
      r.kernel_reports = e.value("kernel_reports", 0u);
      if (r.first_error.empty() && first_report.empty())
        for (std::string_view l : lines_of(string_field(e, "output")))
          if (is_report_line(std::string(l))) {
            first_report = l;
            break;
          }
      continue;
    }
    hash.add(line);
    hash.add("\n");
    if (type != "command") continue;
    r.last_command = string_field(*rec, "command");
    const auto log = strings_field(*rec, "log");
    std::string report;
    for (const auto& l : log)
      if (is_report_line(l)) {
        ++reports_seen;
        if (report.empty()) report = l;
      }
    if (!r.first_error.empty()) continue;
    // A kernel report comes first: it is why the command failed, or a
    // failure of its own when the command went on.
    if (!report.empty()) {
      r.first_error = report;
    } else if (!rec->value("ok", true)) {
      const auto errors = strings_field(*rec, "errors");
      r.first_error = errors.empty() ? "command failed: " + r.last_command : "error: " + errors.front();
    }
  }
  if (r.first_error.empty()) r.first_error = first_report;
  if (!r.have_end) r.kernel_reports = reports_seen;
  r.output_hash = hash.h;
  return r;
}

SeedResult judge(std::uint64_t seed, const RunReport& r, const RunEnd& e) {
  SeedResult s;
  s.seed = seed;
  s.kernel_reports = r.kernel_reports;
  s.output_hash = r.output_hash;
  const int st = e.wait_status;
  const std::string during = r.last_command.empty() ? "" : " after '" + r.last_command + "'";
  if (e.timed_out) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", e.timeout_s);
    s.error = std::string("killed at the wall-clock limit of ") + buf + " s" + during;
  } else if (WIFSIGNALED(st)) {
    s.error = "tavrel-sim ended by " + signal_name(WTERMSIG(st)) + during;
  } else if (WIFEXITED(st) && WEXITSTATUS(st) == 0 && r.have_end && r.status == 0) {
    s.passed = true;
  } else if (!r.first_error.empty()) {
    s.error = r.first_error;
  } else if (!e.stderr_first.empty()) {
    s.error = e.stderr_first;
  } else {
    s.error = "exit status " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) +
              (r.have_end ? "" : ", no end record" + during);
  }
  return s;
}

SeedResult judge_twice(std::uint64_t seed, std::string_view out1, const RunReport& r1, const RunEnd& e1,
                       std::string_view out2, const RunReport& r2, const RunEnd& e2) {
  SeedResult a = judge(seed, r1, e1);
  const SeedResult b = judge(seed, r2, e2);
  a.kernel_reports = std::max(a.kernel_reports, b.kernel_reports);
  // A run cut short (killed, crashed) differs from the other for that
  // reason alone: its own error says more.
  const bool both_ran = !e1.timed_out && !e2.timed_out && !WIFSIGNALED(e1.wait_status) && !WIFSIGNALED(e2.wait_status);
  if (both_ran && out1 != out2) {
    const auto l1 = lines_of(out1), l2 = lines_of(out2);
    std::size_t i = 0;
    while (i < l1.size() && i < l2.size() && l1[i] == l2[i]) ++i;
    std::string where;
    for (const auto& l : {i < l1.size() ? l1[i] : std::string_view(), i < l2.size() ? l2[i] : std::string_view()}) {
      const auto rec = parse_record(l);
      if (rec && string_field(*rec, "type") == "command") {
        where = " in the output of '" + string_field(*rec, "command") + "'";
        break;
      }
      if (rec && string_field(*rec, "type") == "end") where = " at the end";
    }
    a.passed = false;
    a.error = "the two runs' outputs differ" + where + " (line " + std::to_string(i + 1) + ")";
  } else if (a.passed && !b.passed) {
    a.passed = false;
    a.error = "second run: " + b.error;
  }
  return a;
}

std::string shell_quote(const std::string& w) {
  if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./=:,+@%") ==
                        std::string::npos)
    return w;
  std::string q = "'";
  for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string reproduce_command(const Options& o, std::uint64_t seed) {
  std::string c = "tavrel-sim --seed " + std::to_string(seed);
  if (o.chaos) c += " --chaos";
  if (o.bare) c += " --bare";
  if (o.bus_cost) c += " --bus-cost";
  if (o.unconfined) c += " --unconfined";
  if (o.grace_ms) c += " --grace " + std::to_string(*o.grace_ms);
  c += o.inline_cmds ? " run -e " + shell_quote(*o.inline_cmds) : " run " + shell_quote(o.script_path);
  return c;
}

std::string render_run(std::string_view out) {
  std::string text;
  for (std::string_view line : lines_of(out)) {
    const auto rec = parse_record(line);
    if (!rec) {
      text += std::string(line) + "\n";
      continue;
    }
    const std::string type = string_field(*rec, "type");
    if (type == "start") {
      text += "tavrel-sim: seed " + std::to_string(rec->value("seed", 0ull)) + "\n";
    } else if (type == "command") {
      text += "> " + string_field(*rec, "command") + "\n";
      for (const auto& l : strings_field(*rec, "log")) text += l + "\n";
      text += string_field(*rec, "output");
      for (const auto& e : strings_field(*rec, "errors")) text += "error: " + e + "\n";
    } else if (type == "end") {
      text += string_field(*rec, "output");
      text += "tavrel-sim: exit status " + std::to_string(rec->value("status", -1)) + ", " +
              std::to_string(rec->value("kernel_reports", 0u)) + " kernel reports\n";
    }
  }
  return text;
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One `tavrel-sim run` child.
struct Run {
  std::uint64_t seed = 0;
  int attempt = 0;  // 0, or 1 for the second run of --twice
  pid_t pid = -1;
  int out_fd = -1;  // its standard output (a pipe), -1 once at its end
  std::string out;
  fs::path dir;  // its $TMPDIR; the board root and stderr.txt are in it
  Clock::time_point start;
  bool timed_out = false;
  int wait_status = 0;
  double wall_s = 0;
};

// What a seed waits for: its run or its two runs.
struct Pending {
  std::vector<Run> runs;
};

class Sweep {
 public:
  Sweep(const Options& o, std::ostream& out, std::ostream& err, bool progress)
      : o_(o), out_(out), err_(err), progress_(progress) {}
  int go();

 private:
  bool prepare();
  bool start_next();
  bool start(std::uint64_t seed, int attempt);
  void read_output(Run& r);
  void reap();
  void finish(Run&& r);
  void finish_ended();
  void settle(std::uint64_t seed, Pending& p);
  void keep(const SeedResult& s, const Pending& p, std::string* where);
  void emit_ready(bool all);
  void show_progress(bool force);
  void clear_progress();
  void summary();
  std::vector<std::string> child_args(const Run& r) const;

  const Options& o_;
  std::ostream& out_;
  std::ostream& err_;
  bool progress_;
  fs::path work_, script_copy_;
  int sigfd_ = -1;
  sigset_t old_mask_{};
  std::vector<Run> running_;
  std::vector<Run> ended_;                       // reaped, their verdicts still to make (after the next runs started)
  std::map<std::uint64_t, Pending> pending_;     // seeds with a run still going
  std::map<std::uint64_t, SeedResult> settled_;  // done, waiting for earlier seeds to print
  std::uint64_t next_seed_ = 0;
  int next_attempt_ = 0;
  bool all_started_ = false;
  std::uint64_t next_emit_ = 0;
  bool interrupted_ = false;
  int interrupt_sig_ = 0;
  Clock::time_point t0_, last_progress_{};
  bool progress_shown_ = false;
  // Totals.
  std::uint64_t done_ = 0, passed_ = 0, failed_ = 0, reports_ = 0;
  std::unordered_set<std::uint64_t> outputs_;
  std::optional<SeedResult> slowest_;
  std::vector<SeedResult> failures_;
};

std::uint64_t total_seeds(const Options& o) { return o.last - o.first + 1; }

// A run's $TMPDIR is work/N, and its bridge's socket
// work/N/tavrel-bridge-XXXXXX/bridge.sock must fit a Unix socket's address.
constexpr std::size_t kSocketPathMax = sizeof(sockaddr_un{}.sun_path) - 1;
constexpr std::size_t kBridgeSocketTail = sizeof("/tavrel-bridge-XXXXXX/bridge.sock") - 1;

fs::path run_dir(const fs::path& work, std::uint64_t seed, int attempt) {
  return work / (std::to_string(seed) + (attempt ? ".2" : ""));
}

bool Sweep::prepare() {
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  const std::size_t longest =
      sizeof("/tavrel-sweep-XXXXXX/") - 1 + std::to_string(o_.last).size() + 2 + kBridgeSocketTail;
  if (base.size() + longest > kSocketPathMax) {
    err_ << "tavrel-sim: sweep: $TMPDIR " << base << " is too long for the runs' bridge sockets; using /tmp\n";
    base = "/tmp";
  }
  std::string tmpl = base + "/tavrel-sweep-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    err_ << "tavrel-sim: sweep: cannot make a work directory " << tmpl << ": " << std::strerror(errno) << "\n";
    return false;
  }
  work_ = tmpl;
  if (!o_.inline_cmds) {
    // Every seed runs the script as it was at the start, whatever happens
    // to the file meanwhile.
    script_copy_ = work_ / "script";
    std::ofstream s(script_copy_, std::ios::binary);
    s << o_.script_text;
    if (!s.flush()) {
      err_ << "tavrel-sim: sweep: cannot write " << script_copy_ << "\n";
      return false;
    }
  }
  // The signals come through a descriptor, so that the loop waits on the
  // children's output, their ends and the user's ^C in one poll.
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask, s);
  sigprocmask(SIG_BLOCK, &mask, &old_mask_);
  sigfd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd_ < 0) {
    err_ << "tavrel-sim: sweep: signalfd: " << std::strerror(errno) << "\n";
    return false;
  }
  return true;
}

std::vector<std::string> Sweep::child_args(const Run& r) const {
  std::vector<std::string> a{"tavrel-sim", "--seed", std::to_string(r.seed)};
  if (o_.chaos) a.push_back("--chaos");
  if (o_.bare) a.push_back("--bare");
  if (o_.bus_cost) a.push_back("--bus-cost");
  if (o_.unconfined) a.push_back("--unconfined");
  if (o_.grace_ms) a.insert(a.end(), {"--grace", std::to_string(*o_.grace_ms)});
  a.insert(a.end(), {"--root", (r.dir / "root").string(), "run", "--json"});
  if (o_.inline_cmds) a.insert(a.end(), {"-e", *o_.inline_cmds});
  else a.push_back(script_copy_.string());
  return a;
}

// The scheduler slice this process asks for (sched_setattr's sched_runtime
// under SCHED_OTHER: EEVDF's slice request, Linux 6.12 and later); 0: the
// default. Only system calls: the child of start() calls it. Older kernels
// ignore it.
void request_slice(std::uint64_t ns) {
  // struct sched_attr of <linux/sched/types.h> (its first version), which
  // cannot be included beside glibc's <sched.h>.
  struct {
    std::uint32_t size, sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime, sched_deadline, sched_period;
  } a{};
  static_assert(sizeof a == 48);
  a.size = sizeof a;
  a.sched_policy = SCHED_OTHER;
  a.sched_runtime = ns;
  syscall(SYS_sched_setattr, 0, &a, 0);
}

// The sweep does little at each wake-up (reap a run, start the next), but
// on a loaded host a wake-up with the default slice waits behind every
// other task's slice: with a load of 100 on 15 cores the ended runs waited
// to be reaped, and the sweep ran a third as many seeds a second as it does
// with short slices. A shorter slice changes when the sweep runs, not its share of
// the CPU (its weight stays that of nice 0); the runs get the default back.
constexpr std::uint64_t kSweepSliceNs = 100'000;

// What a run's child needs between its start and its exec.
struct ExecRun {
  pid_t parent;
  int null_fd, out_fd, err_fd;
  const sigset_t* mask;
  char* const* argv;
  char* const* envp;
};

// The child of start(), between fork and exec: only async-signal-safe
// calls. A process group of its own (the sweep kills the group),
// ended with the sweep, standard input from /dev/null, output to the pipe,
// errors to the run's file, the default scheduler slice, the signal mask the
// sweep started with.
[[noreturn]] void exec_run(const ExecRun& x) {
  setpgid(0, 0);
  request_slice(0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != x.parent) _exit(127);
  dup2(x.null_fd, 0);
  dup2(x.out_fd, 1);
  dup2(x.err_fd, 2);
  sigprocmask(SIG_SETMASK, x.mask, nullptr);
  // The same program as this one, even when its file was replaced since
  // the sweep started.
  execve("/proc/self/exe", x.argv, x.envp);
  const char msg[] = "tavrel-sim: sweep: cannot exec /proc/self/exe\n";
  (void)!write(2, msg, sizeof msg - 1);
  _exit(127);
}

bool Sweep::start(std::uint64_t seed, int attempt) {
  Run r;
  r.seed = seed;
  r.attempt = attempt;
  r.dir = run_dir(work_, seed, attempt);
  std::error_code ec;
  fs::create_directory(r.dir, ec);
  const int err_fd = open((r.dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int pipe_fds[2];
  if (err_fd < 0 || null_fd < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) {
    if (err_fd >= 0) close(err_fd);
    if (null_fd >= 0) close(null_fd);
    return false;
  }
  // Everything the child needs is made before it starts.
  const std::vector<std::string> args = child_args(r);
  std::vector<char*> argv;
  for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  const std::string tmpdir = "TMPDIR=" + r.dir.string();
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) envp.push_back(*e);
  envp.push_back(const_cast<char*>(tmpdir.c_str()));
  envp.push_back(nullptr);
  ExecRun x{getpid(), null_fd, pipe_fds[1], err_fd, &old_mask_, argv.data(), envp.data()};
  const pid_t pid = fork();
  if (pid == 0) exec_run(x);
  const int fork_errno = errno;
  close(err_fd);
  close(null_fd);
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    errno = fork_errno;
    return false;
  }
  setpgid(pid, pid);  // also here: a kill of the group may come before the child's own call
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  r.pid = pid;
  r.out_fd = pipe_fds[0];
  r.start = Clock::now();
  running_.push_back(std::move(r));
  return true;
}

// Starts the next run; false when none is left or it could not start.
bool Sweep::start_next() {
  if (all_started_) return false;
  const std::uint64_t seed = next_seed_;
  const int attempt = next_attempt_;
  if (!start(seed, attempt)) {
    if (!running_.empty()) return false;  // retried when a run ends
    // Nothing runs, so nothing will free what the start lacked: the seed fails.
    Run r;
    r.seed = seed;
    r.attempt = attempt;
    r.dir = run_dir(work_, seed, attempt);
    r.wait_status = 127 << 8;
    std::ofstream(r.dir / "stderr.txt", std::ios::app)
        << "tavrel-sim: sweep: cannot start a run: " << std::strerror(errno) << "\n";
    pending_[seed].runs.push_back(std::move(r));
  } else {
    pending_[seed];
  }
  if (o_.twice && attempt == 0) {
    next_attempt_ = 1;
  } else {
    next_attempt_ = 0;
    if (seed == o_.last) all_started_ = true;
    else next_seed_ = seed + 1;
  }
  auto it = pending_.find(seed);
  if (it != pending_.end() && it->second.runs.size() == (o_.twice ? 2u : 1u)) settle(seed, it->second);
  return true;
}

void Sweep::read_output(Run& r) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(r.out_fd, buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of file, or nothing more for now (EAGAIN).
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      close(r.out_fd);
      r.out_fd = -1;
    }
    return;
  }
}

void Sweep::reap() {
  for (;;) {
    siginfo_t si{};
    // WNOWAIT: the child stays a zombie, so its pid (its group's id) cannot
    // be reused while the rest of its group is killed.
    if (waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == 0) return;
    const pid_t pid = si.si_pid;
    kill(-pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    auto it = std::find_if(running_.begin(), running_.end(), [pid](const Run& r) { return r.pid == pid; });
    if (it == running_.end()) continue;
    Run r = std::move(*it);
    running_.erase(it);
    r.wait_status = st;
    r.wall_s = seconds_since(r.start);
    // What it wrote before it ended is in the pipe: read it all.
    if (r.out_fd >= 0) {
      read_output(r);
      if (r.out_fd >= 0) {
        close(r.out_fd);
        r.out_fd = -1;
      }
    }
    ended_.push_back(std::move(r));
  }
}

void Sweep::finish_ended() {
  std::vector<Run> ended;
  ended.swap(ended_);
  for (Run& r : ended) finish(std::move(r));
}

void Sweep::finish(Run&& r) {
  const std::uint64_t seed = r.seed;
  Pending& p = pending_[seed];
  p.runs.push_back(std::move(r));
  if (p.runs.size() == (o_.twice ? 2u : 1u)) settle(seed, p);
}

std::string first_line_of(const fs::path& p) {
  std::ifstream in(p);
  std::string l;
  std::getline(in, l);
  return l;
}

void Sweep::settle(std::uint64_t seed, Pending& p) {
  std::sort(p.runs.begin(), p.runs.end(), [](const Run& a, const Run& b) { return a.attempt < b.attempt; });
  std::vector<RunReport> reports;
  std::vector<RunEnd> ends;
  for (const Run& r : p.runs) {
    reports.push_back(read_run(r.out));
    ends.push_back(RunEnd{r.wait_status, r.timed_out, o_.timeout_s, first_line_of(r.dir / "stderr.txt")});
  }
  SeedResult s = o_.twice ? judge_twice(seed, p.runs[0].out, reports[0], ends[0], p.runs[1].out, reports[1], ends[1])
                          : judge(seed, reports[0], ends[0]);
  for (const Run& r : p.runs) s.wall_s = std::max(s.wall_s, r.wall_s);
  if (!s.passed && !o_.keep.empty()) keep(s, p, &s.kept);
  std::error_code ec;
  for (const Run& r : p.runs) fs::remove_all(r.dir, ec);
  pending_.erase(seed);

  ++done_;
  (s.passed ? passed_ : failed_)++;
  reports_ += s.kernel_reports;
  outputs_.insert(s.output_hash);
  if (!slowest_ || s.wall_s > slowest_->wall_s) slowest_ = s;
  if (!s.passed) {
    failures_.push_back(s);
    if (progress_) {
      clear_progress();
      err_ << "seed " << s.seed << " failed: " << s.error << "\n";
      show_progress(true);
    }
  }
  settled_.emplace(seed, std::move(s));
  emit_ready(false);
}

// A failed seed's outputs under --keep: DIR/seed-N (and DIR/seed-N.2 for
// the second run of --twice), each with output.jsonl (the run's records),
// output.txt (as text), stderr.txt and the board root. An earlier sweep's
// directory of the same name is replaced.
void Sweep::keep(const SeedResult& s, const Pending& p, std::string* where) {
  std::error_code ec;
  for (const Run& r : p.runs) {
    std::ofstream(r.dir / "output.jsonl", std::ios::binary) << r.out;
    std::ofstream(r.dir / "output.txt", std::ios::binary) << render_run(r.out);
    const fs::path to = fs::path(o_.keep) / ("seed-" + r.dir.filename().string());
    fs::remove_all(to, ec);
    fs::rename(r.dir, to, ec);
    if (ec) {  // another file system: copy
      ec.clear();
      fs::copy(r.dir, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    }
    if (ec)
      err_ << "tavrel-sim: sweep: seed " << s.seed << ": cannot keep " << r.dir << " in " << to << ": " << ec.message()
           << "\n";
    if (r.attempt == 0) *where = to.string();
  }
}

json seed_record(const Options& o, const SeedResult& s) {
  json j{{"type", "seed"},     {"seed", s.seed},
         {"passed", s.passed}, {"kernel_reports", s.kernel_reports},
         {"wall_s", s.wall_s}, {"output_hash", hex64(s.output_hash)}};
  if (!s.passed) {
    j["error"] = s.error;
    j["reproduce"] = reproduce_command(o, s.seed);
    if (!s.kept.empty()) j["kept"] = s.kept;
  }
  return j;
}

// Prints the settled seeds in seed order, as far as no earlier seed is
// still running (all: every settled one, at an interrupted sweep's end).
void Sweep::emit_ready(bool all) {
  while (!settled_.empty() && (all || settled_.begin()->first == next_emit_)) {
    auto node = settled_.extract(settled_.begin());
    next_emit_ = node.key() + 1;
    if (o_.json) {
      clear_progress();
      out_ << seed_record(o_, node.mapped()).dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
    }
  }
}

std::string clock_text(double s) {
  const long long t = std::llround(s);
  char buf[32];
  if (t >= 3600) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
  else std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
  return buf;
}

void Sweep::show_progress(bool force) {
  if (!progress_) return;
  const auto now = Clock::now();
  if (!force && now - last_progress_ < std::chrono::milliseconds(200)) return;
  last_progress_ = now;
  const double t = seconds_since(t0_);
  const double rate = t > 0 ? static_cast<double>(done_) / t : 0;
  const std::uint64_t total = total_seeds(o_);
  char buf[160];
  std::snprintf(buf, sizeof buf, "sweep: %llu/%llu done, %llu failed, %.1f seeds/s, ",
                static_cast<unsigned long long>(done_), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(failed_), rate);
  std::string line = buf;
  line += rate > 0 ? clock_text(static_cast<double>(total - done_) / rate) + " left" : "time left unknown";
  err_ << "\r\033[K" << line << std::flush;
  progress_shown_ = true;
}

void Sweep::clear_progress() {
  if (!progress_shown_) return;
  err_ << "\r\033[K" << std::flush;
  progress_shown_ = false;
}

void Sweep::summary() {
  const double wall = seconds_since(t0_);
  const std::uint64_t total = total_seeds(o_);
  std::sort(failures_.begin(), failures_.end(),
            [](const SeedResult& a, const SeedResult& b) { return a.seed < b.seed; });
  if (o_.json) {
    json fails = json::array();
    for (const auto& f : failures_) fails.push_back(f.seed);
    json j{{"type", "summary"},
           {"first", o_.first},
           {"last", o_.last},
           {"seeds", done_},
           {"passed", passed_},
           {"failed", failed_},
           {"kernel_reports", reports_},
           {"distinct_outputs", outputs_.size()},
           {"slowest", slowest_ ? json{{"seed", slowest_->seed}, {"wall_s", slowest_->wall_s}} : json(nullptr)},
           {"failed_seeds", fails},
           {"twice", o_.twice},
           {"jobs", o_.jobs},
           {"wall_s", wall},
           {"interrupted", interrupted_}};
    out_ << j.dump() << "\n" << std::flush;
    return;
  }
  if (interrupted_) out_ << "interrupted: " << done_ << " of " << total << " seeds run\n";
  out_ << "seeds run: " << done_ << (o_.twice ? " (each twice)" : "") << "\n"
       << "passed: " << passed_ << "\n"
       << "failed: " << failed_ << "\n"
       << "kernel reports: " << reports_ << "\n"
       << "distinct outputs: " << outputs_.size() << "\n";
  if (slowest_) out_ << "slowest seed: " << slowest_->seed << " (" << format_seconds(slowest_->wall_s) << ")\n";
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.1f", wall > 0 ? static_cast<double>(done_) / wall : 0.0);
  out_ << "wall time: " << format_seconds(wall) << ", " << rate << " seeds/s on " << o_.jobs << " jobs\n";
  for (const auto& f : failures_) {
    out_ << "seed " << f.seed << " failed: " << f.error << "\n"
         << "  reproduce with: " << reproduce_command(o_, f.seed) << "\n";
    if (!f.kept.empty()) out_ << "  kept in: " << f.kept << "\n";
  }
  out_ << std::flush;
}

int Sweep::go() {
  if (!prepare()) return 1;
  request_slice(kSweepSliceNs);
  t0_ = Clock::now();
  next_seed_ = o_.first;
  next_emit_ = o_.first;
  if (!o_.json) {
    out_ << "tavrel-sim: sweep of seeds " << o_.first << "-" << o_.last << (o_.twice ? ", each twice," : "") << " on "
         << o_.jobs << " jobs: " << reproduce_command(o_, o_.first) << "\n"
         << std::flush;
  }
  while (!interrupted_) {
    // The freed cores first, then the verdicts of the runs that freed them.
    while (running_.size() < o_.jobs && start_next()) {
    }
    finish_ended();
    if (running_.empty() && all_started_) break;
    std::vector<pollfd> fds{{sigfd_, POLLIN, 0}};
    for (const Run& r : running_)
      if (r.out_fd >= 0) fds.push_back({r.out_fd, POLLIN, 0});
    // Wake for the next progress line and the nearest wall-clock limit.
    int wait_ms = progress_ ? 200 : 1000;
    if (o_.timeout_s > 0)
      for (const Run& r : running_) {
        if (r.timed_out) continue;
        const double left = o_.timeout_s - seconds_since(r.start);
        wait_ms = std::min(wait_ms, std::max(0, static_cast<int>(std::ceil(left * 1000))));
      }
    if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      err_ << "tavrel-sim: sweep: poll: " << std::strerror(errno) << "\n";
      interrupted_ = true;
      break;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      for (Run& r : running_)
        if (r.out_fd == fds[i].fd) read_output(r);
    }
    signalfd_siginfo si;
    while (read(sigfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo != SIGCHLD) {
        interrupted_ = true;
        interrupt_sig_ = static_cast<int>(si.ssi_signo);
      }
    }
    reap();
    if (o_.timeout_s > 0)
      for (Run& r : running_)
        if (!r.timed_out && seconds_since(r.start) >= o_.timeout_s) {
          r.timed_out = true;
          kill(-r.pid, SIGKILL);
        }
    show_progress(false);
  }
  finish_ended();
  if (interrupted_) {
    // The runs still going are dropped: none of them counts.
    for (Run& r : running_) kill(-r.pid, SIGKILL);
    for (Run& r : running_) {
      while (waitpid(r.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      if (r.out_fd >= 0) close(r.out_fd);
    }
    running_.clear();
    emit_ready(true);
  }
  clear_progress();
  summary();
  close(sigfd_);
  sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  std::error_code ec;
  fs::remove_all(work_, ec);
  if (interrupted_) return 128 + (interrupt_sig_ ? interrupt_sig_ : SIGINT);
  return failed_ ? 1 : 0;
}

}  // namespace

int run(const Options& o, std::ostream& out, std::ostream& err, bool progress) {
  Sweep s(o, out, err, progress);
  return s.go();
}

// ---- the command line ----

namespace {

std::optional<std::uint64_t> seed_number(const std::string& s) {
  const auto v = Console::parse_int(s);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// A board root or --keep directory that can be used: an existing writable
// directory, or one to make in an existing one.
std::string dir_problem(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    return "";
  }
  if (errno != ENOENT) return std::strerror(errno);
  const fs::path parent = fs::path(dir).lexically_normal().parent_path();
  const std::string p = parent.empty() ? "." : parent.string();
  if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "no such directory (its parent " + p + " does not exist)";
  if (access(p.c_str(), W_OK | X_OK) != 0) return "cannot be made in " + p + ": " + std::strerror(errno);
  return "";
}

}  // namespace

CLI::App* add_command(CLI::App& app, CommandLine& cl) {
  CLI::App* s = app.add_subcommand(
      "sweep", "run SCRIPT (or -e) once per seed, on every core, each board in a board root of its own; a summary");
  s->add_option("SCRIPT", cl.file, "a file of console commands")->type_name("SCRIPT");
  s->add_option("-e", cl.inline_cmds, "the commands given inline ('CMD; CMD')")->type_name("CMDS");
  s->add_option("--seeds", cl.seeds, "the seeds A to B, both included (default 1-100)")->type_name("A-B");
  s->add_option("--count", cl.count, "N seeds, from --seed (default 1) on")->type_name("N");
  s->add_option("-j,--jobs", cl.jobs, "runs at once (default: every core)")->type_name("N");
  s->add_flag("--twice", cl.twice, "run every seed twice; a seed whose two outputs differ fails");
  s->add_flag("--json", cl.json, "one JSON object a seed (in seed order), then a summary object");
  s->add_option("--keep", cl.keep, "keep each failing seed's output, standard error and board root in DIR/seed-N")
      ->type_name("DIR");
  s->add_option("--timeout", cl.timeout_s,
                "wall-clock seconds one run may take before it is killed and fails "
                "(default 300; 0: no limit)")
      ->check(CLI::Range(0.0, 1e7))
      ->type_name("S");
  s->footer(
      "Every seed runs 'tavrel-sim --seed N [--chaos --bare --bus-cost --unconfined --grace MS] run SCRIPT' as a\n"
      "process of its own, in the current directory. The summary gives for each failing seed its first error line and "
      "the\n"
      "command that reproduces it. Exit status 0 when every seed passed, 1 when one failed, 2 for a bad\n"
      "command line, 128+N when ended by signal N (^C).");
  return s;
}

int main(CLI::App& sweep, const CommandLine& cl, const BoardFlags& f,
         const std::function<int(const std::string&)>& usage_error) {
  Options o;
  if (f.root) return usage_error("sweep: --root cannot be given: every seed's board has a board root of its own");
  if (f.net) return usage_error("sweep: --net cannot be given: the runs of a sweep have no network of their own");
  if (f.keep_root)
    return usage_error("sweep: --keep-root cannot be given: --keep DIR keeps the failing seeds' board roots");
  const bool have_inline = sweep.count("-e") > 0;
  if (have_inline == !cl.file.empty()) return usage_error("sweep needs one of SCRIPT or -e 'CMD; CMD'");
  if (have_inline) {
    o.inline_cmds = cl.inline_cmds;
  } else {
    if (cl.file == "-") return usage_error("sweep: SCRIPT cannot be standard input: every seed reads it");
    struct stat st {};
    if (stat(cl.file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return usage_error("sweep: " + cl.file + " is a directory");
    std::ifstream in(cl.file, std::ios::binary);
    if (!in) return usage_error("sweep: cannot read " + cl.file + ": " + std::strerror(errno));
    std::ostringstream s;
    s << in.rdbuf();
    o.script_text = s.str();
    o.script_path = cl.file;
  }

  constexpr std::uint64_t kMaxSeed = 0x7FFFFFFFFFFFFFFFull;
  if (sweep.count("--seeds") && sweep.count("--count"))
    return usage_error("sweep: --seeds and --count cannot both be given");
  if (sweep.count("--seeds")) {
    if (f.seed) return usage_error("sweep: --seed and --seeds cannot both be given (--count N starts at --seed)");
    const auto dash = cl.seeds.find('-', 1);
    const auto a = seed_number(cl.seeds.substr(0, dash));
    const auto b = dash == std::string::npos ? a : seed_number(cl.seeds.substr(dash + 1));
    if (!a || !b || *a > kMaxSeed || *b > kMaxSeed || *b < *a)
      return usage_error("sweep: --seeds " + cl.seeds + ": not a range A-B of seeds (0 <= A <= B)");
    o.first = *a;
    o.last = *b;
  } else {
    std::uint64_t first = 1, count = 100;
    if (f.seed) first = *seed_number(*f.seed);
    if (sweep.count("--count")) {
      const auto n = seed_number(cl.count);
      if (!n || *n == 0) return usage_error("sweep: --count " + cl.count + ": not a number of seeds (1 or more)");
      count = *n;
    }
    if (count - 1 > kMaxSeed - first) return usage_error("sweep: --count " + cl.count + ": runs past the last seed");
    o.first = first;
    o.last = first + (count - 1);
  }
  o.jobs = usable_cores();
  if (sweep.count("--jobs")) {
    const auto n = Console::parse_int(cl.jobs);
    if (!n || *n < 1 || *n > 4096) return usage_error("sweep: -j " + cl.jobs + ": not a number of jobs from 1 to 4096");
    o.jobs = static_cast<unsigned>(*n);
  }
  if (!cl.keep.empty()) {
    const std::string why = dir_problem(cl.keep);
    if (!why.empty()) return usage_error("sweep: --keep " + cl.keep + ": " + why);
    std::error_code ec;
    fs::create_directory(cl.keep, ec);
    o.keep = fs::absolute(cl.keep).lexically_normal().string();
  }
  o.twice = cl.twice;
  o.json = cl.json;
  o.timeout_s = cl.timeout_s;
  o.chaos = f.chaos;
  o.bare = f.bare;
  o.bus_cost = f.bus_cost;
  o.unconfined = f.unconfined;
  o.grace_ms = f.grace_ms;
  return run(o, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
}

}  // namespace board::sweep
