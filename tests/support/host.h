// Host-side helpers for tests: whole files in and out, running a shell
// command with its output captured, and a loaded host.
#pragma once
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// How many times `needle` occurs in `hay` (overlapping occurrences count).
inline std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

struct CommandResult {
  std::string out;  // what the command wrote on standard output
  int status = -1;  // exit status, -1 when it did not exit normally
};

// Runs `cmd` with /bin/sh and collects its standard output.
inline CommandResult run_command(const std::string& cmd) {
  CommandResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A loaded host for the duration of a test: `spinners` processes spinning
// on the last `cpus` CPUs this process may use, and this process (so every
// program it starts from now on) kept to the same CPUs, so that what the
// test runs competes with them as on a busy CI machine, without taking the
// other CPUs of a shared machine. Each spinner ends by itself after
// `bound_s` seconds should the test never end it.
class HostLoad {
 public:
  HostLoad(int cpus, int spinners, unsigned bound_s) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t mine;
    CPU_ZERO(&mine);
    int left = cpus;
    for (int c = CPU_SETSIZE - 1; c >= 0 && left > 0; --c)
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &mine);
        --left;
      }
    sched_setaffinity(0, sizeof mine, &mine);
    for (int i = 0; i < spinners; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        alarm(bound_s);
        for (;;) asm volatile("" ::: "memory");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~HostLoad() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
    sched_setaffinity(0, sizeof saved_, &saved_);
  }
  HostLoad(const HostLoad&) = delete;
  HostLoad& operator=(const HostLoad&) = delete;
  std::size_t spinners() const { return pids_.size(); }

 private:
  cpu_set_t saved_;
  std::vector<pid_t> pids_;
};

}  // namespace testsupport
