// libtavrel_faultinject.so: makes one chosen file-system call of a program
// fail, or ends the program right before that call takes effect, so that a
// test can stop a program at every step of an update and look at what it
// leaves on disk.
//
// Load it in front of everything else (LD_PRELOAD="this.so:libtavrel_preload.so"
// for a board program, or alone for a host program). Every call it does not
// act on goes on to the next definition (the bridge's or libc's).
//
// Environment:
//   TAVREL_FAULT         rules, separated by commas: OP:N:ACTION
//     OP      write, read, fsync, fdatasync, rename, renameat, unlink,
//             open (an open-family call with O_CREAT, or an fopen whose mode
//             creates: "w" or "a"), reboot, sync, ioctl
//     N       1 for the first counted call of OP, 2 for the second...
//     ACTION  fail=ERRNO   return -1 with errno ERRNO (a name: EIO, ENOSPC...,
//                          or a number); the call is not made
//             exit[=CODE]  _exit(CODE) (default 86) instead of the call
//             kill         SIGKILL to itself instead of the call
//             short=BYTES  (read, write) make the call with at most BYTES
//   TAVREL_FAULT_PREFIX  count only calls on paths that start with this
//                        prefix: the path named in the call, or for read,
//                        write, fsync, fdatasync and ioctl the path the
//                        descriptor was opened with (by this process, or by
//                        its parent before a fork). Unset: every call counts.
//   TAVREL_FAULT_LOG     a host file to which each counted call appends one
//                        line "OP N PATH [ARG] -> RESULT", RESULT being the
//                        return value, "-1 ENAME", "exit" or "kill".
// Counters live in the process and are copied by fork, so a daemon's child
// goes on counting from where its parent stopped. A rule that cannot be
// parsed ends the program at load with status 125 and a message on stderr.
//
// Limits: calls libc makes internally (stdio's own read and write, fclose's
// close) are not seen; descriptors above kMaxFd have no path (they match
// no prefix); paths are compared as written, without resolving "." or "..".
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

enum Op { kWrite, kRead, kFsync, kFdatasync, kRename, kRenameat, kUnlink, kOpen, kReboot, kSync, kIoctl, kOpCount };
const char* const kOpNames[kOpCount] = {"write",  "read", "fsync",  "fdatasync", "rename", "renameat",
                                        "unlink", "open", "reboot", "sync",      "ioctl"};

enum class Action { kNone, kFail, kExit, kKill, kShort };

struct Rule {
  Op op;
  unsigned long nth;
  Action action;
  long value;  // errno, exit code or byte limit
};

constexpr int kMaxRules = 16;
constexpr int kMaxFd = 1024;
constexpr std::size_t kMaxPath = 512;
constexpr int kDefaultExitCode = 86;

Rule g_rules[kMaxRules];
int g_nrules = 0;
std::atomic<unsigned long> g_count[kOpCount];
char g_prefix[kMaxPath];
std::size_t g_prefix_len = 0;
bool g_use_prefix = false;
char g_log[kMaxPath];
bool g_use_log = false;
char g_fd_path[kMaxFd][kMaxPath];

struct ErrName {
  const char* name;
  int value;
};
const ErrName kErrNames[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EIO", EIO},       {"EBADF", EBADF},
    {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EBUSY", EBUSY},   {"EEXIST", EEXIST},
    {"EXDEV", EXDEV},   {"EISDIR", EISDIR}, {"EINVAL", EINVAL}, {"EMFILE", EMFILE}, {"EFBIG", EFBIG},
    {"ENOSPC", ENOSPC}, {"EROFS", EROFS},   {"EDQUOT", EDQUOT}, {"ENODEV", ENODEV}, {"ENOTTY", ENOTTY},
};

const char* errno_name(int e) {
  for (const auto& n : kErrNames)
    if (n.value == e) return n.name;
  return nullptr;
}

// ---------------------------------------------------------- output ----
// Raw system calls: this library's own output must not pass through the
// interposed functions (its own or the bridge's).
void raw_write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    long w = syscall(SYS_write, fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

[[noreturn]] void bad_rule(const char* text) {
  char msg[kMaxPath + 64];
  int len = snprintf(msg, sizeof msg, "tavrel_faultinject: bad rule in TAVREL_FAULT: '%s'\n", text);
  if (len > 0) raw_write_all(2, msg, static_cast<std::size_t>(len) < sizeof msg ? len : sizeof msg - 1);
  _exit(125);
}

void log_line(const char* line) {
  if (!g_use_log) return;
  int saved = errno;
  long fd = syscall(SYS_openat, AT_FDCWD, g_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    raw_write_all(static_cast<int>(fd), line, strlen(line));
    syscall(SYS_close, fd);
  }
  errno = saved;
}

// ----------------------------------------------------------- rules ----
bool parse_long(const char* s, long* out) {
  if (*s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

void parse_rule(char* text) {
  char copy[kMaxPath];
  snprintf(copy, sizeof copy, "%s", text);
  if (g_nrules == kMaxRules) bad_rule(copy);
  char* op = text;
  char* nth = strchr(op, ':');
  if (!nth) bad_rule(copy);
  *nth++ = '\0';
  char* act = strchr(nth, ':');
  if (!act) bad_rule(copy);
  *act++ = '\0';
  char* val = strchr(act, '=');
  if (val) *val++ = '\0';

  Rule r{};
  int found = -1;
  for (int i = 0; i < kOpCount; ++i)
    if (strcmp(op, kOpNames[i]) == 0) found = i;
  if (found < 0) bad_rule(copy);
  r.op = static_cast<Op>(found);
  long n = 0;
  if (!parse_long(nth, &n) || n < 1) bad_rule(copy);
  r.nth = static_cast<unsigned long>(n);

  if (strcmp(act, "fail") == 0 && val) {
    r.action = Action::kFail;
    r.value = 0;
    for (const auto& e : kErrNames)
      if (strcmp(val, e.name) == 0) r.value = e.value;
    if (r.value == 0 && (!parse_long(val, &r.value) || r.value <= 0)) bad_rule(copy);
  } else if (strcmp(act, "exit") == 0) {
    r.action = Action::kExit;
    r.value = kDefaultExitCode;
    if (val && (!parse_long(val, &r.value) || r.value < 0 || r.value > 255)) bad_rule(copy);
  } else if (strcmp(act, "kill") == 0 && !val) {
    r.action = Action::kKill;
  } else if (strcmp(act, "short") == 0 && val && (r.op == kRead || r.op == kWrite)) {
    r.action = Action::kShort;
    if (!parse_long(val, &r.value) || r.value < 0) bad_rule(copy);
  } else {
    bad_rule(copy);
  }
  g_rules[g_nrules++] = r;
}

__attribute__((constructor)) void load_rules() {
  const char* rules = getenv("TAVREL_FAULT");
  if (rules && *rules) {
    char buf[4096];
    if (strlen(rules) >= sizeof buf) bad_rule(rules);
    strcpy(buf, rules);
    char* save = nullptr;
    for (char* tok = strtok_r(buf, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) parse_rule(tok);
  }
  const char* prefix = getenv("TAVREL_FAULT_PREFIX");
  if (prefix && *prefix && strlen(prefix) < kMaxPath) {
    strcpy(g_prefix, prefix);
    g_prefix_len = strlen(prefix);
    g_use_prefix = true;
  }
  const char* log = getenv("TAVREL_FAULT_LOG");
  if (log && *log && strlen(log) < kMaxPath) {
    strcpy(g_log, log);
    g_use_log = true;
  }
}

// ------------------------------------------------------ descriptors ----
void remember(int fd, const char* path) {
  if (fd < 0 || fd >= kMaxFd) return;
  snprintf(g_fd_path[fd], kMaxPath, "%s", path ? path : "");
}
void forget(int fd) {
  if (fd >= 0 && fd < kMaxFd) g_fd_path[fd][0] = '\0';
}
void copy_path(int from, int to) {
  if (to < 0 || to >= kMaxFd) return;
  if (from >= 0 && from < kMaxFd) memcpy(g_fd_path[to], g_fd_path[from], kMaxPath);
  else g_fd_path[to][0] = '\0';
}
const char* path_of(int fd) { return fd >= 0 && fd < kMaxFd ? g_fd_path[fd] : ""; }

bool under_prefix(const char* path) {
  if (!g_use_prefix) return true;
  return path && strncmp(path, g_prefix, g_prefix_len) == 0;
}

// ---------------------------------------------------------- one call ----
// What a counted call does. In the functions below `path2` (rename) may be
// null, and `arg` < 0 means no argument to log.
struct Decision {
  bool counted = false;
  unsigned long n = 0;
  const Rule* rule = nullptr;
};

Decision decide(Op op, const char* path, const char* path2) {
  Decision d;
  const bool pathless = op == kReboot || op == kSync;
  if (!pathless && !under_prefix(path) && !(path2 && under_prefix(path2))) return d;
  d.counted = true;
  d.n = ++g_count[op];
  for (int i = 0; i < g_nrules; ++i)
    if (g_rules[i].op == op && g_rules[i].nth == d.n) d.rule = &g_rules[i];
  return d;
}

void log_call(Op op, const Decision& d, const char* path, const char* path2, long arg, const char* result) {
  if (!g_use_log || !d.counted) return;
  char line[3 * kMaxPath];
  char argtext[32] = "";
  if (arg >= 0) snprintf(argtext, sizeof argtext, " %ld", arg);
  snprintf(line, sizeof line, "%s %lu %s%s%s%s -> %s\n", kOpNames[op], d.n, path ? path : "", path2 ? " " : "",
           path2 ? path2 : "", argtext, result);
  log_line(line);
}

void log_result(Op op, const Decision& d, const char* path, const char* path2, long arg, long r, int err) {
  if (!g_use_log || !d.counted) return;
  char result[48];
  if (r < 0) {
    const char* name = errno_name(err);
    if (name) snprintf(result, sizeof result, "-1 %s", name);
    else snprintf(result, sizeof result, "-1 errno %d", err);
  } else {
    snprintf(result, sizeof result, "%ld", r);
  }
  log_call(op, d, path, path2, arg, result);
}

// Acts on an exit, kill or fail rule before the call. Returns true when the
// call must not be made (fail: errno is set).
bool pre_act(Op op, const Decision& d, const char* path, const char* path2, long arg) {
  if (!d.rule) return false;
  switch (d.rule->action) {
    case Action::kExit: log_call(op, d, path, path2, arg, "exit"); _exit(static_cast<int>(d.rule->value));
    case Action::kKill:
      log_call(op, d, path, path2, arg, "kill");
      syscall(SYS_kill, getpid(), SIGKILL);
      _exit(137);  // not reached
    case Action::kFail:
      log_result(op, d, path, path2, arg, -1, static_cast<int>(d.rule->value));
      errno = static_cast<int>(d.rule->value);
      return true;
    default: return false;
  }
}

template <typename F>
F* next(F*, const char* name) {
  return reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
}
#define NEXT(fn)                       \
  static auto real = next(&::fn, #fn); \
  if (!real) {                         \
    errno = ENOSYS;                    \
    return -1;                         \
  }

// One counted call: acts on its rule, makes the call (`call(decision)`, which
// may look at the rule, as a short read does) unless a fail rule stands in
// for it, and logs the result, leaving errno as the call left it.
template <typename Call>
auto counted(Op op, const char* path, const char* path2, long arg, Call call) {
  Decision d = decide(op, path, path2);
  if (pre_act(op, d, path, path2, arg)) return decltype(call(d)){-1};
  auto r = call(d);
  int err = errno;
  log_result(op, d, path, path2, arg, r, err);
  errno = err;
  return r;
}

// At most the byte count of a short rule.
size_t short_count(const Decision& d, size_t count) {
  if (d.rule && d.rule->action == Action::kShort && count > static_cast<size_t>(d.rule->value))
    return static_cast<size_t>(d.rule->value);
  return count;
}

// The open family: remembers the path of the new descriptor; a creating
// open is counted.
template <typename Open>
int counted_open(int flags, const char* path, Open open) {
  auto opened = [&](const Decision&) {
    int fd = open();
    int err = errno;
    if (fd >= 0) remember(fd, path);
    errno = err;
    return fd;
  };
  if (!(flags & O_CREAT)) return opened(Decision{});
  return counted(kOpen, path, nullptr, -1, opened);
}

bool has_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

// ---------------------------------------------------------------- open ----
#define OPEN_AT(NAME, DIRFD)                                                                      \
  int NAME(const char* path, int flags, ...) {                                                    \
    mode_t mode = 0;                                                                              \
    if (has_mode(flags)) {                                                                        \
      va_list ap;                                                                                 \
      va_start(ap, flags);                                                                        \
      mode = va_arg(ap, mode_t);                                                                  \
      va_end(ap);                                                                                 \
    }                                                                                             \
    static auto real = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, #NAME)); \
    if (!real) {                                                                                  \
      errno = ENOSYS;                                                                             \
      return -1;                                                                                  \
    }                                                                                             \
    return counted_open(flags, path, [&] { return real(path, flags, mode); });                    \
  }
OPEN_AT(open, 0)
OPEN_AT(open64, 0)
#undef OPEN_AT

#define OPENAT(NAME)                                                                                   \
  int NAME(int dirfd, const char* path, int flags, ...) {                                              \
    mode_t mode = 0;                                                                                   \
    if (has_mode(flags)) {                                                                             \
      va_list ap;                                                                                      \
      va_start(ap, flags);                                                                             \
      mode = va_arg(ap, mode_t);                                                                       \
      va_end(ap);                                                                                      \
    }                                                                                                  \
    static auto real = reinterpret_cast<int (*)(int, const char*, int, ...)>(dlsym(RTLD_NEXT, #NAME)); \
    if (!real) {                                                                                       \
      errno = ENOSYS;                                                                                  \
      return -1;                                                                                       \
    }                                                                                                  \
    return counted_open(flags, path, [&] { return real(dirfd, path, flags, mode); });                  \
  }
OPENAT(openat)
OPENAT(openat64)
#undef OPENAT

// The fortified forms (no mode argument: O_CREAT is refused by their callers).
#define OPEN_2(NAME)                                                                         \
  int NAME(const char* path, int flags) {                                                    \
    static auto real = reinterpret_cast<int (*)(const char*, int)>(dlsym(RTLD_NEXT, #NAME)); \
    if (!real) {                                                                             \
      errno = ENOSYS;                                                                        \
      return -1;                                                                             \
    }                                                                                        \
    return counted_open(flags, path, [&] { return real(path, flags); });                     \
  }
OPEN_2(__open_2)
OPEN_2(__open64_2)
#undef OPEN_2

#define OPENAT_2(NAME)                                                                            \
  int NAME(int dirfd, const char* path, int flags) {                                              \
    static auto real = reinterpret_cast<int (*)(int, const char*, int)>(dlsym(RTLD_NEXT, #NAME)); \
    if (!real) {                                                                                  \
      errno = ENOSYS;                                                                             \
      return -1;                                                                                  \
    }                                                                                             \
    return counted_open(flags, path, [&] { return real(dirfd, path, flags); });                   \
  }
OPENAT_2(__openat_2)
OPENAT_2(__openat64_2)
#undef OPENAT_2

#define CREAT(NAME)                                                                             \
  int NAME(const char* path, mode_t mode) {                                                     \
    static auto real = reinterpret_cast<int (*)(const char*, mode_t)>(dlsym(RTLD_NEXT, #NAME)); \
    if (!real) {                                                                                \
      errno = ENOSYS;                                                                           \
      return -1;                                                                                \
    }                                                                                           \
    return counted_open(O_CREAT, path, [&] { return real(path, mode); });                       \
  }
CREAT(creat)
CREAT(creat64)
#undef CREAT

#define FOPEN(NAME)                                                                                    \
  FILE* NAME(const char* path, const char* mode) {                                                     \
    static auto real = reinterpret_cast<FILE* (*)(const char*, const char*)>(dlsym(RTLD_NEXT, #NAME)); \
    if (!real) {                                                                                       \
      errno = ENOSYS;                                                                                  \
      return nullptr;                                                                                  \
    }                                                                                                  \
    const bool creates = mode && (strchr(mode, 'w') || strchr(mode, 'a'));                             \
    FILE* f = nullptr;                                                                                 \
    counted_open(creates ? O_CREAT : 0, path, [&] {                                                    \
      f = real(path, mode);                                                                            \
      return f ? fileno(f) : -1;                                                                       \
    });                                                                                                \
    return f;                                                                                          \
  }
FOPEN(fopen)
FOPEN(fopen64)
#undef FOPEN

int fclose(FILE* f) {
  static auto real = next(&::fclose, "fclose");
  if (!real) {
    errno = ENOSYS;
    return EOF;
  }
  if (f) forget(fileno(f));
  return real(f);
}

// ------------------------------------------------------- descriptors ----
int close(int fd) {
  NEXT(close);
  forget(fd);
  return real(fd);
}

int dup(int fd) {
  NEXT(dup);
  int r = real(fd);
  if (r >= 0) copy_path(fd, r);
  return r;
}

int dup2(int fd, int to) {
  NEXT(dup2);
  int r = real(fd, to);
  if (r >= 0 && fd != to) copy_path(fd, r);
  return r;
}

int dup3(int fd, int to, int flags) {
  NEXT(dup3);
  int r = real(fd, to, flags);
  if (r >= 0) copy_path(fd, r);
  return r;
}

// ------------------------------------------------------- data calls ----
ssize_t write(int fd, const void* buf, size_t count) {
  NEXT(write);
  return counted(kWrite, path_of(fd), nullptr, static_cast<long>(count),
                 [&](const Decision& d) { return real(fd, buf, short_count(d, count)); });
}

ssize_t read(int fd, void* buf, size_t count) {
  NEXT(read);
  return counted(kRead, path_of(fd), nullptr, static_cast<long>(count),
                 [&](const Decision& d) { return real(fd, buf, short_count(d, count)); });
}

// The request is logged as the argument; the third argument is passed on
// as it came (a number or a pointer).
int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  NEXT(ioctl);
  return counted(kIoctl, path_of(fd), nullptr, static_cast<long>(request & 0x7fffffffUL),
                 [&](const Decision&) { return real(fd, request, arg); });
}

int fsync(int fd) {
  NEXT(fsync);
  return counted(kFsync, path_of(fd), nullptr, -1, [&](const Decision&) { return real(fd); });
}

int fdatasync(int fd) {
  NEXT(fdatasync);
  return counted(kFdatasync, path_of(fd), nullptr, -1, [&](const Decision&) { return real(fd); });
}

// ------------------------------------------------------------ names ----
int rename(const char* from, const char* to) {
  NEXT(rename);
  return counted(kRename, from, to, -1, [&](const Decision&) { return real(from, to); });
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  NEXT(renameat);
  return counted(kRenameat, from, to, -1, [&](const Decision&) { return real(fromfd, from, tofd, to); });
}

int unlink(const char* path) {
  NEXT(unlink);
  return counted(kUnlink, path, nullptr, -1, [&](const Decision&) { return real(path); });
}

int reboot(int cmd) {
  NEXT(reboot);
  Decision d = decide(kReboot, nullptr, nullptr);
  if (pre_act(kReboot, d, "", nullptr, cmd)) return -1;
  log_call(kReboot, d, "", nullptr, cmd, "called");
  return real(cmd);
}

void sync(void) {
  static auto real = next(&::sync, "sync");
  Decision d = decide(kSync, nullptr, nullptr);
  if (pre_act(kSync, d, "", nullptr, -1)) return;
  if (real) real();
  log_call(kSync, d, "", nullptr, -1, "called");
}

}  // extern "C"
#pragma GCC visibility pop
