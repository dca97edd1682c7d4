#include "bridge/server/hostproc.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace bridge {
namespace {

// A small /proc file, whole; false if it cannot be read.
bool read_small(const char* path, char* buf, std::size_t cap) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t n = 0;
  while (n + 1 < cap) {
    const ssize_t r = ::read(fd, buf + n, cap - 1 - n);
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  ::close(fd);
  buf[n] = '\0';
  return n > 0;
}

// The fields of a stat line after "pid (comm) ": the state letter, then the
// rest. The command name may hold blanks and parentheses: the last ')' ends it.
const char* after_comm(const char* stat) {
  const char* p = strrchr(stat, ')');
  return p && p[1] == ' ' ? p + 2 : nullptr;
}

// Thread ids of `pid` (its /proc task directory); empty if it is gone.
std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> out;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* d = opendir(path);
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end;
    const long tid = strtol(e->d_name, &end, 10);
    if (*end == '\0' && tid > 0) out.push_back(static_cast<pid_t>(tid));
  }
  closedir(d);
  return out;
}

const long kTicksPerSecond = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;

}  // namespace

HostLook look_at(pid_t pid) {
  HostLook l;
  char path[96], buf[1024];
  for (pid_t tid : threads_of(pid)) {
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid), static_cast<int>(tid));
    if (!read_small(path, buf, sizeof buf)) continue;
    const char* f = after_comm(buf);
    if (!f) continue;
    const char state = f[0];
    if (state == 'Z' || state == 'X') continue;
    l.alive = true;
    if (state == 'R' || state == 'D' || state == 'W') l.running = true;
    // Nanoseconds on a CPU from schedstat; the clock ticks of utime and
    // stime where the kernel keeps no schedstat.
    snprintf(path, sizeof path, "/proc/%d/task/%d/schedstat", static_cast<int>(pid), static_cast<int>(tid));
    char sch[128];
    unsigned long long ns = 0;
    if (read_small(path, sch, sizeof sch) && sscanf(sch, "%llu", &ns) == 1) {
      l.cpu_ns += ns;
      continue;
    }
    // Fields after the state: ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime stime.
    unsigned long long ut = 0, st = 0;
    if (sscanf(f + 1, " %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2)
      l.cpu_ns += (ut + st) * (1'000'000'000ull / static_cast<unsigned long long>(kTicksPerSecond));
  }
  return l;
}

std::vector<pid_t> host_children(pid_t pid) {
  std::vector<pid_t> out;
  char path[96];
  std::vector<char> buf(4096);
  for (pid_t tid : threads_of(pid)) {
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid), static_cast<int>(tid));
    if (!read_small(path, buf.data(), buf.size())) continue;
    for (char* p = buf.data(); *p;) {
      char* end;
      const long child = strtol(p, &end, 10);
      if (end == p) break;
      p = end;
      if (child <= 0) continue;
      char st[512];
      char cpath[64];
      snprintf(cpath, sizeof cpath, "/proc/%ld/stat", child);
      const char* f = read_small(cpath, st, sizeof st) ? after_comm(st) : nullptr;
      if (f && f[0] != 'Z' && f[0] != 'X') out.push_back(static_cast<pid_t>(child));
    }
  }
  return out;
}

}  // namespace bridge
