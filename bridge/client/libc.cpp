// The real libc entry points behind the interposed ones, resolved once
// with dlsym(RTLD_NEXT).
#include "bridge/client/client.h"

using namespace bridge::proto;

namespace bridge::client {

Real R;

namespace {
std::atomic<bool> g_resolved{false};

template <typename F>
void resolve(F& slot, const char* name) {
  slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

void resolve_all() {
  if (g_resolved.load(std::memory_order_acquire)) return;
  resolve(R.openat, "openat");
  resolve(R.close, "close");
  resolve(R.read, "read");
  resolve(R.write, "write");
  resolve(R.readv, "readv");
  resolve(R.writev, "writev");
  resolve(R.ioctl, "ioctl");
  resolve(R.fcntl, "fcntl");
  resolve(R.dup, "dup");
  resolve(R.dup2, "dup2");
  resolve(R.dup3, "dup3");
  resolve(R.poll, "poll");
  resolve(R.ppoll, "ppoll");
  resolve(R.select, "select");
  resolve(R.pselect, "pselect");
  resolve(R.fork, "fork");
  resolve(R.wait4, "wait4");
  resolve(R.waitid, "waitid");
  resolve(R.execve, "execve");
  resolve(R.execvpe, "execvpe");
  resolve(R.fexecve, "fexecve");
  resolve(R.posix_spawn, "posix_spawn");
  resolve(R.posix_spawnp, "posix_spawnp");
  resolve(R.fopen, "fopen");
  resolve(R.popen, "popen");
  resolve(R.stat, "stat");
  resolve(R.lstat, "lstat");
  resolve(R.fstat, "fstat");
  resolve(R.fstatat, "fstatat");
  resolve(R.statx, "statx");
  resolve(R.faccessat, "faccessat");
  resolve(R.mkdirat, "mkdirat");
  resolve(R.unlinkat, "unlinkat");
  resolve(R.renameat, "renameat");
  resolve(R.chdir, "chdir");
  resolve(R.opendir, "opendir");
  resolve(R.readdir, "readdir");
  resolve(R.readdir64, "readdir64");
  resolve(R.closedir, "closedir");
  resolve(R.rewinddir, "rewinddir");
  resolve(R.truncate, "truncate");
  resolve(R.fchmodat, "fchmodat");
  resolve(R.readlinkat, "readlinkat");
  resolve(R.symlinkat, "symlinkat");
  resolve(R.nanosleep, "nanosleep");
  resolve(R.clock_nanosleep, "clock_nanosleep");
  resolve(R.clock_gettime, "clock_gettime");
  resolve(R.gettimeofday, "gettimeofday");
  resolve(R.time, "time");
  resolve(R.sync, "sync");
  resolve(R.reboot, "reboot");
  resolve(R.openlog, "openlog");
  resolve(R.vsyslog, "vsyslog");
  resolve(R.closelog, "closelog");
  g_resolved.store(true, std::memory_order_release);
}

}  // namespace bridge::client
