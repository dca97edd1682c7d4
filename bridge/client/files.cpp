// libtavrel_preload.so: makes a board twin's device nodes, file tree, clock,
// syslog, sync and reboot real for an ordinary dynamically linked program.
// Loaded with LD_PRELOAD into every board program; inactive (every call goes
// straight to libc) unless the bridge's environment is present.
//
// What is intercepted, and how:
//  - /dev/<node> in the open family and fopen: asked of the twin; a board
//    node comes back as a descriptor of its own (a socket the twin made for
//    this open file), anything else is opened on the host. read, write,
//    readv, writev, ioctl, fcntl (F_GETFL, F_SETFL), fstat, poll, ppoll,
//    select and pselect on such a descriptor are forwarded; the twin copies
//    to and from this process's memory during the call. dup, dup2, dup3,
//    F_DUPFD, fork and exec share the descriptor like a kernel file; the
//    twin releases the file when the last descriptor is closed.
//  - Board paths (/server, /var; see paths.h) in open, fopen, stat, lstat,
//    access, mkdir, rmdir, unlink, rename, chdir, opendir, truncate, chmod,
//    readlink and symlink resolve inside the board root. chdir("/") enters
//    the board root.
//  - sleep, usleep, nanosleep, clock_nanosleep, clock_gettime, gettimeofday
//    and time use the board's virtual clock, as do the timeouts of poll and
//    select.
//  - openlog, syslog, vsyslog, closelog go to the twin's syslog; sync is
//    recorded; reboot asks the twin to restart the board (never the host).
// What cannot be intercepted: calls made inside libc itself (stdio's own
// reads, system() and posix_spawn's internal exec), raw system calls, and
// statically linked programs. Bytes that stdio writes straight into a board
// descriptor still reach the file (the twin writes what arrives on the
// socket); reads through stdio use fopencookie for fopen'd board nodes.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "bridge/common/paths.h"
#include "bridge/common/protocol.h"

using namespace bridge::proto;

extern char** environ;

namespace {

// ---------------------------------------------------------------- libc ----
struct Real {
  int (*openat)(int, const char*, int, ...);
  int (*close)(int);
  ssize_t (*read)(int, void*, size_t);
  ssize_t (*write)(int, const void*, size_t);
  ssize_t (*readv)(int, const iovec*, int);
  ssize_t (*writev)(int, const iovec*, int);
  int (*ioctl)(int, unsigned long, ...);
  int (*fcntl)(int, int, ...);
  int (*dup)(int);
  int (*dup2)(int, int);
  int (*dup3)(int, int, int);
  int (*poll)(pollfd*, nfds_t, int);
  int (*ppoll)(pollfd*, nfds_t, const timespec*, const sigset_t*);
  int (*select)(int, fd_set*, fd_set*, fd_set*, timeval*);
  int (*pselect)(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*);
  pid_t (*fork)();
  pid_t (*wait4)(pid_t, int*, int, struct rusage*);
  int (*waitid)(idtype_t, id_t, siginfo_t*, int);
  int (*execve)(const char*, char* const[], char* const[]);
  int (*execvpe)(const char*, char* const[], char* const[]);
  int (*fexecve)(int, char* const[], char* const[]);
  int (*posix_spawn)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                     char* const[], char* const[]);
  int (*posix_spawnp)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                      char* const[], char* const[]);
  FILE* (*fopen)(const char*, const char*);
  int (*stat)(const char*, struct stat*);
  int (*lstat)(const char*, struct stat*);
  int (*fstat)(int, struct stat*);
  int (*fstatat)(int, const char*, struct stat*, int);
  int (*statx)(int, const char*, int, unsigned, struct statx*);
  int (*faccessat)(int, const char*, int, int);
  int (*mkdirat)(int, const char*, mode_t);
  int (*unlinkat)(int, const char*, int);
  int (*renameat)(int, const char*, int, const char*);
  int (*chdir)(const char*);
  DIR* (*opendir)(const char*);
  int (*truncate)(const char*, off_t);
  int (*fchmodat)(int, const char*, mode_t, int);
  ssize_t (*readlinkat)(int, const char*, char*, size_t);
  int (*symlinkat)(const char*, int, const char*);
  int (*nanosleep)(const timespec*, timespec*);
  int (*clock_nanosleep)(clockid_t, int, const timespec*, timespec*);
  int (*clock_gettime)(clockid_t, timespec*);
  int (*gettimeofday)(timeval*, void*);
  time_t (*time)(time_t*);
  void (*sync)();
  int (*reboot)(int);
  void (*openlog)(const char*, int, int);
  void (*vsyslog)(int, const char*, va_list);
  void (*closelog)();
};
Real R;
std::atomic<bool> g_resolved{false};

template <typename F>
void resolve(F& slot, const char* name) {
  slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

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

// --------------------------------------------------------------- state ----
constexpr int kFdMax = 16384;
std::atomic<std::uint64_t> g_fd_ino[kFdMax];  // board file behind each descriptor, 0: none

bool g_active = false;   // the bridge's environment is present
int g_ctl = -1;          // control connection
int g_sfd = -1;          // signalfd used while waiting for a reply
sigset_t g_sfd_mask;
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
char g_sock[108];
char g_token[kTokenMax + 1];
bridge::BoardRoot* g_root = nullptr;
alignas(bridge::BoardRoot) unsigned char g_root_storage[sizeof(bridge::BoardRoot)];

// syslog settings of openlog
char g_ident[64];
int g_log_option = 0;
int g_log_facility = LOG_USER;
int g_log_mask = 0xff;

std::uint64_t ino_of(int fd) {
  if (fd < 0 || fd >= kFdMax) return 0;
  return g_fd_ino[fd].load(std::memory_order_relaxed);
}
void set_ino(int fd, std::uint64_t ino) {
  if (fd >= 0 && fd < kFdMax) g_fd_ino[fd].store(ino, std::memory_order_relaxed);
}

void self_name(char* out, std::size_t cap) {
  const char* n = program_invocation_short_name ? program_invocation_short_name : "?";
  snprintf(out, cap, "%s", n);
}

// ----------------------------------------------------------- transport ----
int connect_ctl() {
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, g_sock, sizeof sa.sun_path);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    R.close(s);
    return -1;
  }
  return s;
}

bool send_msg(const Request& req, const void* payload, std::size_t plen) {
  iovec iov[2] = {{const_cast<Request*>(&req), sizeof req}, {const_cast<void*>(payload), plen}};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = plen ? 2 : 1;
  for (;;) {
    ssize_t r = sendmsg(g_ctl, &mh, MSG_NOSIGNAL);
    if (r >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Receives one reply; *fd gets a descriptor passed with it (or -1).
bool recv_reply(Reply* rep, void* pay, std::size_t cap, std::size_t* plen, int* fd) {
  iovec iov[2] = {{rep, sizeof *rep}, {pay, cap}};
  union {
    cmsghdr h;
    char buf[CMSG_SPACE(sizeof(int))];
  } cm;
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = cap ? 2 : 1;
  mh.msg_control = cm.buf;
  mh.msg_controllen = sizeof cm.buf;
  ssize_t r;
  do r = recvmsg(g_ctl, &mh, MSG_DONTWAIT);
  while (r < 0 && errno == EINTR);
  if (r < static_cast<ssize_t>(sizeof *rep)) return false;
  if (plen) *plen = static_cast<std::size_t>(r) - sizeof *rep;
  if (fd) *fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int got;
      memcpy(&got, CMSG_DATA(c), sizeof got);
      if (fd) *fd = got; else R.close(got);
    }
  }
  return true;
}

bool default_ignored(int sig) {
  return sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH || sig == SIGCONT;
}

void requeue(const signalfd_siginfo& si) {
  siginfo_t info{};
  info.si_signo = static_cast<int>(si.ssi_signo);
  info.si_code = si.ssi_code;
  info.si_pid = static_cast<pid_t>(si.ssi_pid);
  info.si_uid = si.ssi_uid;
  info.si_value.sival_ptr = reinterpret_cast<void*>(si.ssi_ptr);
  if (syscall(SYS_rt_tgsigqueueinfo, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), info.si_signo, &info) < 0)
    raise(info.si_signo);
}

struct Wait {
  bool interrupted = false;  // a caught signal arrived during the call
  bool restart = true;       // ...and every such signal's handler has SA_RESTART
  bool host_ready = false;   // one of the host descriptors became ready first
  bool end_on_child = false; // a SIGCHLD ends the wait (waitpid)
  bool child_event = false;  // ...and one came
};

// Waits for the pending request's reply as a process blocked in a system
// call would: signals are held off while waiting and looked at through a
// signalfd. A signal with a handler is reported to the twin (the driver sees
// a pending signal) and delivered after the reply, before the call returns,
// as Linux delivers it on the way back to user mode. A signal whose default
// action ends or stops the process takes effect at once. `mask` is the
// signal mask during the wait (ppoll/pselect give their own). `host` are
// descriptors of the host that also end the wait (mixed poll): the twin is
// then asked to give up the call, and its reply still comes.
bool wait_reply(const sigset_t* mask, pollfd* host, nfds_t nhost, Reply* rep, void* pay, std::size_t cap,
                std::size_t* plen, int* fd, Wait* w) {
  sigset_t all, orig;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &orig);
  const sigset_t* during = mask ? mask : &orig;
  sigset_t deliverable;
  sigfillset(&deliverable);
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(during, s) == 1) sigdelset(&deliverable, s);
  sigdelset(&deliverable, SIGKILL);
  sigdelset(&deliverable, SIGSTOP);
  if (w->end_on_child) sigaddset(&deliverable, SIGCHLD);
  if (g_sfd < 0 || memcmp(&deliverable, &g_sfd_mask, sizeof deliverable) != 0) {
    int s = signalfd(g_sfd, &deliverable, SFD_NONBLOCK | SFD_CLOEXEC);
    if (s >= 0) {
      g_sfd = s;
      g_sfd_mask = deliverable;
    }
  }

  signalfd_siginfo stash[8];
  int nstash = 0;
  bool told = false, ok = false;
  constexpr nfds_t kHostMax = 1024;
  pollfd pf[2 + kHostMax];
  for (;;) {
    pf[0] = {g_ctl, POLLIN, 0};
    pf[1] = {g_sfd, POLLIN, 0};
    nfds_t n = 2;
    if (!told)
      for (nfds_t i = 0; i < nhost && i < kHostMax; ++i) pf[n++] = {host[i].fd, host[i].events, 0};
    int r = R.poll(pf, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pf[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ok = recv_reply(rep, pay, cap, plen, fd);
      break;
    }
    if (pf[1].revents & POLLIN) {
      signalfd_siginfo si;
      while (R.read(g_sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        int sig = static_cast<int>(si.ssi_signo);
        struct sigaction sa;
        sigaction(sig, nullptr, &sa);
        if (sig == SIGCHLD && w->end_on_child) {
          // A child changed state: the waiter looks again.
          w->child_event = true;
          if (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN && nstash < 8) stash[nstash++] = si;
          if (!told) {
            Request cancel;
            cancel.op = Op::Interrupt;
            cancel.a[0] = 0;
            send_msg(cancel, nullptr, 0);
            told = true;
          }
          continue;
        }
        if (sa.sa_handler == SIG_IGN || (sa.sa_handler == SIG_DFL && default_ignored(sig))) {
          // No effect on the call; the twin only learns that it was taken.
          Request ack;
          ack.op = Op::Interrupt;
          ack.a[0] = -sig;
          send_msg(ack, nullptr, 0);
          continue;
        }
        if (sa.sa_handler == SIG_DFL) {
          // Ends or stops the process, as it would in the middle of a call.
          requeue(si);
          pthread_sigmask(SIG_SETMASK, during, nullptr);
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
          continue;
        }
        if (nstash < 8) stash[nstash++] = si;
        w->interrupted = true;
        if (!(sa.sa_flags & SA_RESTART)) w->restart = false;
        if (!told) {
          Request irq;
          irq.op = Op::Interrupt;
          irq.a[0] = sig;
          send_msg(irq, nullptr, 0);
          told = true;
        }
      }
    }
    if (!told) {
      for (nfds_t i = 2; i < n; ++i) {
        host[i - 2].revents = pf[i].revents;
        if (pf[i].revents) w->host_ready = true;
      }
      if (w->host_ready) {
        Request cancel;
        cancel.op = Op::Interrupt;
        cancel.a[0] = 0;
        send_msg(cancel, nullptr, 0);
        told = true;
      }
    }
  }
  for (int i = 0; i < nstash; ++i) requeue(stash[i]);
  pthread_sigmask(SIG_SETMASK, &orig, nullptr);  // handlers run here
  return ok;
}

struct Call {
  Request req;
  const void* payload = nullptr;
  std::size_t plen = 0;
  void* rpay = nullptr;
  std::size_t rcap = 0;
  std::size_t rlen = 0;
  int fd = -1;
  Reply rep;
  Wait w;
  const sigset_t* mask = nullptr;
  pollfd* host = nullptr;
  nfds_t nhost = 0;
};

// One request and its reply; false when the twin cannot be reached (then
// errno is EIO).
bool rpc(Call& c) {
  pthread_mutex_lock(&g_lock);
  bool ok = g_ctl >= 0 && send_msg(c.req, c.payload, c.plen) &&
            wait_reply(c.mask, c.host, c.nhost, &c.rep, c.rpay, c.rcap, &c.rlen, &c.fd, &c.w);
  pthread_mutex_unlock(&g_lock);
  if (!ok) errno = EIO;
  return ok;
}

// A forwarded system call with Linux's result conventions: a restart
// result repeats the call when every interrupting handler asked for
// restarts, otherwise it becomes EINTR.
long forward(Request req, const void* payload = nullptr, std::size_t plen = 0, Reply* out = nullptr,
             void* rpay = nullptr, std::size_t rcap = 0) {
  for (;;) {
    Call c;
    c.req = req;
    c.payload = payload;
    c.plen = plen;
    c.rpay = rpay;
    c.rcap = rcap;
    if (!rpc(c)) return -1;
    if (out) *out = c.rep;
    long r = c.rep.result;
    if (r == -kERESTARTNOINTR) continue;
    if (r <= -kERESTARTSYS && r >= -516) {
      if (c.w.interrupted && c.w.restart) continue;
      errno = EINTR;
      return -1;
    }
    if (r < 0) {
      errno = static_cast<int>(-r);
      return -1;
    }
    return r;
  }
}

// ---------------------------------------------------------------- attach ---
bool hello(pid_t parent, bool exec) {
  Request req;
  req.op = Op::Hello;
  req.a[0] = getpid();
  req.a[1] = parent;
  req.a[2] = exec ? 1 : 0;
  char pay[kTokenMax + 1 + 64];
  std::size_t tl = strlen(g_token);
  memcpy(pay, g_token, tl + 1);
  char name[64];
  self_name(name, sizeof name);
  std::size_t nl = strlen(name);
  memcpy(pay + tl + 1, name, nl + 1);
  Call c;
  c.req = req;
  c.payload = pay;
  c.plen = tl + 1 + nl + 1;
  return rpc(c) && c.rep.result == 0;
}

void allow_twin_to_copy() {
  // Under Yama's ptrace scope 1 the twin may read a process's memory only if
  // that process allows it (the twin is not always an ancestor: daemons).
  ucred cr;
  socklen_t len = sizeof cr;
  if (getsockopt(g_ctl, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0) prctl(PR_SET_PTRACER, cr.pid, 0, 0, 0);
}

// Board files inherited from the process before exec (or from a parent
// that spawned this one): "ino,ino,..." in the environment; every socket
// descriptor present with one of those inodes is that board file, whatever
// number it has now.
void adopt_fds(const char* list) {
  if (!list || !*list) return;
  std::uint64_t inos[256];
  int n = 0;
  for (const char* p = list; *p && n < 256;) {
    char* end;
    inos[n++] = strtoull(p, &end, 10);
    if (*end != ',') break;
    p = end + 1;
  }
  DIR* d = R.opendir("/proc/self/fd");
  if (!d) return;
  int self = dirfd(d);
  while (dirent* e = readdir(d)) {
    char* end;
    long fd = strtol(e->d_name, &end, 10);
    if (*end || fd == self || fd < 0 || fd >= kFdMax) continue;
    struct stat st;
    if (R.fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    for (int i = 0; i < n; ++i)
      if (inos[i] == st.st_ino) set_ino(static_cast<int>(fd), st.st_ino);
  }
  closedir(d);
}

void attach() {
  const char* sock = getenv(kEnvSocket);
  const char* token = getenv(kEnvToken);
  if (!sock || !token || strlen(sock) >= sizeof g_sock || strlen(token) > kTokenMax) return;
  snprintf(g_sock, sizeof g_sock, "%s", sock);
  snprintf(g_token, sizeof g_token, "%s", token);
  if (const char* root = getenv(kEnvRoot)) g_root = new (g_root_storage) bridge::BoardRoot(root);

  bool exec = false;
  if (const char* ctl = getenv(kEnvCtl)) {
    long pid = 0, fd = -1;
    if (sscanf(ctl, "%ld:%ld", &pid, &fd) == 2 && fd >= 0) {
      if (pid == getpid() && R.fcntl(static_cast<int>(fd), F_GETFD) >= 0) {
        g_ctl = static_cast<int>(fd);
        R.fcntl(g_ctl, F_SETFD, FD_CLOEXEC);
        exec = true;
      }
    }
  }
  adopt_fds(getenv(kEnvFds));
  if (!exec) {
    g_ctl = connect_ctl();
    if (g_ctl < 0) return;
  }
  g_active = true;
  allow_twin_to_copy();
  if (!hello(exec ? 0 : getppid(), exec)) {
    g_active = false;
    if (g_ctl >= 0) R.close(g_ctl);
    g_ctl = -1;
  }
}

__attribute__((constructor(101))) void init() {
  resolve_all();
  attach();
}

// ---------------------------------------------------------- board files ---
bool is_dev_path(const char* path) {
  return path && strncmp(path, "/dev/", 5) == 0 && path[5] != '\0';
}

// open of a /dev path: the twin's node, or kNotBoard.
long open_board_node(const char* path, int flags, bool* not_board) {
  *not_board = false;
  std::string n = bridge::normalize_path(path);
  Request req;
  req.op = Op::Open;
  req.a[0] = flags;
  for (;;) {
    Call c;
    c.req = req;
    c.payload = n.c_str();
    c.plen = n.size() + 1;
    if (!rpc(c)) return -1;
    long r = c.rep.result;
    if (r == kNotBoard) {
      *not_board = true;
      return -1;
    }
    if (r == 0 && c.fd >= 0) {
      if (flags & O_CLOEXEC) R.fcntl(c.fd, F_SETFD, FD_CLOEXEC);
      if (c.fd >= kFdMax) {  // cannot be tracked
        R.close(c.fd);
        errno = EMFILE;
        return -1;
      }
      set_ino(c.fd, static_cast<std::uint64_t>(c.rep.a[0]));
      return c.fd;
    }
    if (c.fd >= 0) R.close(c.fd);
    if (r == -kERESTARTNOINTR || ((r <= -kERESTARTSYS && r >= -516) && c.w.interrupted && c.w.restart)) continue;
    errno = (r <= -kERESTARTSYS && r >= -516) ? EINTR : (r < 0 ? static_cast<int>(-r) : EIO);
    return -1;
  }
}

int do_open(int dirfd, const char* path, int flags, mode_t mode) {
  resolve_all();
  if (g_active && path && path[0] == '/') {
    if (is_dev_path(path)) {
      bool not_board;
      long fd = open_board_node(path, flags, &not_board);
      if (!not_board) return static_cast<int>(fd);
    } else if (g_root && bridge::is_board_path(path)) {
      return g_root->open(path, flags, mode);
    }
  }
  return R.openat(dirfd, path, flags, mode);
}

// Closing one descriptor of a board file: the twin releases the file when
// this was the last one, in this call, as the kernel's close would.
void board_closed(std::uint64_t ino) {
  Request req;
  req.op = Op::Close;
  req.ino = ino;
  Call c;
  c.req = req;
  rpc(c);
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

void fill_stat(struct stat* st, std::int64_t mode, std::int64_t rdev) {
  memset(st, 0, sizeof *st);
  st->st_mode = static_cast<mode_t>(mode ? mode : (S_IFCHR | 0600));
  st->st_rdev = makedev(board_major(static_cast<std::uint64_t>(rdev)), board_minor(static_cast<std::uint64_t>(rdev)));
  st->st_nlink = 1;
  st->st_blksize = 4096;
  st->st_dev = makedev(0, 5);  // devtmpfs-like
}

// 0 and *st filled for a board node, 1 if the path is no board node, -1 error.
int stat_board_node(const char* path, struct stat* st) {
  std::string n = bridge::normalize_path(path);
  Request req;
  req.op = Op::Stat;
  Reply rep;
  long r = forward(req, n.c_str(), n.size() + 1, &rep);
  if (r < 0) return -1;
  if (r == kNotBoard) return 1;
  fill_stat(st, rep.a[0], rep.a[1]);
  return 0;
}

int fstat_board(std::uint64_t ino, struct stat* st) {
  Request req;
  req.op = Op::Fstat;
  req.ino = ino;
  Reply rep;
  if (forward(req, nullptr, 0, &rep) < 0) return -1;
  fill_stat(st, rep.a[0], rep.a[1]);
  return 0;
}

// Stat of an absolute path: board node, board path or host.
int do_stat(const char* path, struct stat* st, bool follow) {
  resolve_all();
  if (g_active && path) {
    if (is_dev_path(path)) {
      int r = stat_board_node(path, st);
      if (r <= 0) return r;
    } else if (g_root && bridge::is_board_path(path)) {
      if (follow) {
        int fd = g_root->open(path, O_PATH | O_CLOEXEC, 0);
        if (fd < 0) return -1;
        int r = R.fstat(fd, st);
        int e = errno;
        R.close(fd);
        errno = e;
        return r;
      }
      std::string last;
      int dfd = g_root->open_parent(path, &last);
      if (dfd < 0) return -1;
      int r = R.fstatat(dfd, last.c_str(), st, AT_SYMLINK_NOFOLLOW);
      int e = errno;
      R.close(dfd);
      errno = e;
      return r;
    }
  }
  return follow ? R.stat(path, st) : R.lstat(path, st);
}

// Runs fn(dirfd, last) for a board path's last component; -1 with errno.
template <typename F>
int at_board(const char* path, F fn) {
  std::string last;
  int dfd = g_root->open_parent(path, &last);
  if (dfd < 0) return -1;
  int r = fn(dfd, last.c_str());
  int e = errno;
  R.close(dfd);
  errno = e;
  return r;
}

bool board_path(const char* path) {
  resolve_all();
  return g_active && g_root && path && bridge::is_board_path(path);
}

// --------------------------------------------------------------- stdio ----
ssize_t cookie_read(void* c, char* buf, size_t n) { return read(static_cast<int>(reinterpret_cast<intptr_t>(c)), buf, n); }
ssize_t cookie_write(void* c, const char* buf, size_t n) {
  return write(static_cast<int>(reinterpret_cast<intptr_t>(c)), buf, n);
}
int cookie_close(void* c) { return close(static_cast<int>(reinterpret_cast<intptr_t>(c))); }

int fopen_flags(const char* mode) {
  int flags = 0;
  switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return -1;
  }
  for (const char* m = mode + 1; *m && *m != ','; ++m) {
    if (*m == '+') flags = (flags & ~O_ACCMODE) | O_RDWR;
    else if (*m == 'e') flags |= O_CLOEXEC;
    else if (*m == 'x') flags |= O_EXCL;
  }
  return flags;
}

FILE* do_fopen(const char* path, const char* mode) {
  resolve_all();
  if (g_active && path && mode && (is_dev_path(path) || (g_root && bridge::is_board_path(path)))) {
    int flags = fopen_flags(mode);
    if (flags < 0) {
      errno = EINVAL;
      return nullptr;
    }
    int fd = do_open(AT_FDCWD, path, flags, 0666);
    if (fd < 0) return nullptr;
    FILE* f;
    if (ino_of(fd)) {
      cookie_io_functions_t io{cookie_read, cookie_write, nullptr, cookie_close};
      f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, io);
    } else {
      f = fdopen(fd, mode);
    }
    if (!f) {
      int e = errno;
      close(fd);
      errno = e;
    }
    return f;
  }
  return R.fopen(path, mode);
}

// ---------------------------------------------------------------- poll ----
std::int64_t ts_ns(const timespec* ts) { return std::int64_t(ts->tv_sec) * 1'000'000'000 + ts->tv_nsec; }

// poll over board and host descriptors together. timeout_ns < 0: forever.
// *left_ns receives the board time left of the timeout.
int mixed_poll(pollfd* fds, nfds_t n, std::int64_t timeout_ns, const sigset_t* mask, std::int64_t* left_ns) {
  constexpr nfds_t kMax = 1024;
  if (n > kMax) {
    errno = EINVAL;
    return -1;
  }
  PollItem items[kMax];
  pollfd host[kMax];
  nfds_t nb = 0, nh = 0;
  int host_idx[kMax], board_idx[kMax];
  for (nfds_t i = 0; i < n; ++i) {
    fds[i].revents = 0;
    std::uint64_t ino = ino_of(fds[i].fd);
    if (ino) {
      items[nb] = {ino, fds[i].events, 0, 0};
      board_idx[nb++] = static_cast<int>(i);
    } else if (fds[i].fd >= 0) {
      host[nh] = {fds[i].fd, fds[i].events, 0};
      host_idx[nh++] = static_cast<int>(i);
    }
  }
  // Host descriptors already ready (or invalid) answer at once.
  int ready = 0;
  if (nh) {
    ready = R.poll(host, nh, 0);
    if (ready < 0) return -1;
  }
  std::int64_t tmo_ms = timeout_ns < 0 ? -1 : (timeout_ns + 999'999) / 1'000'000;
  Request req;
  req.op = Op::Poll;
  req.a[0] = static_cast<std::int64_t>(nb);
  req.a[1] = ready > 0 ? 0 : tmo_ms;
  Call c;
  c.req = req;
  c.payload = items;
  c.plen = nb * sizeof(PollItem);
  c.rpay = items;
  c.rcap = nb * sizeof(PollItem);
  c.mask = mask;
  if (ready == 0) {
    c.host = host;
    c.nhost = nh;
  }
  if (!rpc(c)) return -1;
  long r = c.rep.result;
  if (left_ns) *left_ns = c.rep.a[0];
  if (r == -EINTR || (r <= -kERESTARTSYS && r >= -516)) {
    // A signal ended the wait (poll is never restarted), or a host
    // descriptor did and the twin gave its wait up: then take the board
    // side's state as it is now.
    if (!c.w.host_ready) {
      errno = EINTR;
      return -1;
    }
    Call again;
    again.req = req;
    again.req.a[1] = 0;
    again.payload = items;
    again.plen = nb * sizeof(PollItem);
    again.rpay = items;
    again.rcap = nb * sizeof(PollItem);
    if (!rpc(again)) return -1;
    r = again.rep.result;
  }
  if (r < 0) {
    errno = r <= -kERESTARTSYS ? EINTR : static_cast<int>(-r);
    return -1;
  }
  if (nh && R.poll(host, nh, 0) < 0) return -1;
  int count = 0;
  for (nfds_t i = 0; i < nb; ++i) {
    fds[board_idx[i]].revents = items[i].revents;
    if (items[i].revents) ++count;
  }
  for (nfds_t i = 0; i < nh; ++i) {
    fds[host_idx[i]].revents = host[i].revents;
    if (host[i].revents) ++count;
  }
  return count;
}

bool any_board(const pollfd* fds, nfds_t n) {
  for (nfds_t i = 0; i < n; ++i)
    if (ino_of(fds[i].fd)) return true;
  return false;
}

int do_select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, std::int64_t timeout_ns, const sigset_t* mask,
              std::int64_t* left) {
  if (nfds < 0 || nfds > FD_SETSIZE) {
    errno = EINVAL;
    return -1;
  }
  pollfd pf[FD_SETSIZE];
  nfds_t n = 0;
  for (int fd = 0; fd < nfds; ++fd) {
    short ev = 0;
    if (rd && FD_ISSET(fd, rd)) ev |= POLLIN;
    if (wr && FD_ISSET(fd, wr)) ev |= POLLOUT;
    if (ex && FD_ISSET(fd, ex)) ev |= POLLPRI;
    if (ev) pf[n++] = {fd, ev, 0};
  }
  int r = mixed_poll(pf, n, timeout_ns, mask, left);
  if (r < 0) return -1;
  for (nfds_t i = 0; i < n; ++i)
    if (pf[i].revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
  if (rd) FD_ZERO(rd);
  if (wr) FD_ZERO(wr);
  if (ex) FD_ZERO(ex);
  int count = 0;
  for (nfds_t i = 0; i < n; ++i) {
    short rv = pf[i].revents;
    if (rd && (pf[i].events & POLLIN) && (rv & (POLLIN | POLLHUP | POLLERR))) FD_SET(pf[i].fd, rd), ++count;
    if (wr && (pf[i].events & POLLOUT) && (rv & (POLLOUT | POLLERR))) FD_SET(pf[i].fd, wr), ++count;
    if (ex && (pf[i].events & POLLPRI) && (rv & POLLPRI)) FD_SET(pf[i].fd, ex), ++count;
  }
  return count;
}

// ---------------------------------------------------------------- time ----
bool board_clock(clockid_t clk) {
  switch (clk) {
    case CLOCK_REALTIME: case CLOCK_REALTIME_COARSE: case CLOCK_MONOTONIC: case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE: case CLOCK_BOOTTIME: case CLOCK_TAI:
      return true;
    default:
      return false;
  }
}

bool board_now(clockid_t clk, std::int64_t* ns) {
  Request req;
  req.op = Op::Clock;
  req.a[0] = clk;
  Call c;
  c.req = req;
  if (!rpc(c) || c.rep.result < 0) return false;
  *ns = c.rep.a[0];
  return true;
}

// Sleeps `ns` of board time; 0, or -1 with EINTR and *left the time left.
int board_sleep(std::int64_t ns, std::int64_t* left) {
  Request req;
  req.op = Op::Sleep;
  req.a[0] = ns;
  Call c;
  c.req = req;
  if (!rpc(c)) return -1;
  if (left) *left = c.rep.a[0];
  if (c.rep.result < 0) {
    errno = c.rep.result <= -kERESTARTSYS ? EINTR : static_cast<int>(-c.rep.result);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- exec ----
// The environment of a new image: the caller's, with the bridge's entries
// (which a program may have dropped) and the state to re-attach with.
struct Env {
  char** v = nullptr;
  char ctl[64];
  char* fds = nullptr;
  ~Env() {
    free(v);
    free(fds);
  }
};

bool build_env(char* const envp[], Env* e) {
  std::size_t n = 0;
  for (char* const* p = envp; p && *p; ++p) ++n;
  e->v = static_cast<char**>(calloc(n + 8, sizeof(char*)));
  if (!e->v) return false;
  std::size_t k = 0;
  auto drop = [](const char* s, const char* name) {
    std::size_t l = strlen(name);
    return strncmp(s, name, l) == 0 && s[l] == '=';
  };
  bool has_sock = false, has_token = false, has_root = false, has_preload = false;
  for (char* const* p = envp; p && *p; ++p) {
    if (drop(*p, kEnvCtl) || drop(*p, kEnvFds)) continue;
    if (drop(*p, kEnvSocket)) has_sock = true;
    if (drop(*p, kEnvToken)) has_token = true;
    if (drop(*p, kEnvRoot)) has_root = true;
    if (drop(*p, "LD_PRELOAD")) has_preload = true;
    e->v[k++] = *p;
  }
  auto keep = [&](bool has, const char* name) {
    if (has) return;
    for (char** p = environ; p && *p; ++p)
      if (drop(*p, name)) {
        e->v[k++] = *p;
        return;
      }
  };
  keep(has_sock, kEnvSocket);
  keep(has_token, kEnvToken);
  keep(has_root, kEnvRoot);
  keep(has_preload, "LD_PRELOAD");
  snprintf(e->ctl, sizeof e->ctl, "%s=%d:%d", kEnvCtl, static_cast<int>(getpid()), g_ctl);
  e->v[k++] = e->ctl;
  std::size_t cap = strlen(kEnvFds) + 2 + 1;
  for (int fd = 0; fd < kFdMax; ++fd)
    if (ino_of(fd)) cap += 32;
  e->fds = static_cast<char*>(malloc(cap));
  if (!e->fds) return false;
  int len = snprintf(e->fds, cap, "%s=", kEnvFds);
  bool first = true;
  for (int fd = 0; fd < kFdMax; ++fd) {
    std::uint64_t ino = ino_of(fd);
    if (!ino) continue;
    len += snprintf(e->fds + len, cap - len, "%s%llu", first ? "" : ",", static_cast<unsigned long long>(ino));
    first = false;
  }
  e->v[k++] = e->fds;
  e->v[k] = nullptr;
  return true;
}

// Runs one of the exec calls with the control connection kept open across
// it; if the exec fails the connection is closed-on-exec again.
template <typename F>
int with_exec_env(char* const envp[], F exec) {
  resolve_all();
  if (!g_active) return exec(envp);
  Env e;
  if (!build_env(envp, &e)) {
    errno = ENOMEM;
    return -1;
  }
  R.fcntl(g_ctl, F_SETFD, 0);
  int r = exec(e.v);
  int err = errno;
  R.fcntl(g_ctl, F_SETFD, FD_CLOEXEC);
  errno = err;
  return r;
}

void tell_forked(pid_t child) {
  Request req;
  req.op = Op::Forked;
  req.a[0] = child;
  Call c;
  c.req = req;
  rpc(c);
}

std::vector<char*>* collect_args(const char* arg0, va_list ap, char*** envp_out) {
  auto* v = new std::vector<char*>;
  v->push_back(const_cast<char*>(arg0));
  while (char* a = va_arg(ap, char*)) v->push_back(a);
  v->push_back(nullptr);
  if (envp_out) *envp_out = va_arg(ap, char**);
  return v;
}

// Waiting for a child is waiting inside the board as far as the clock is
// concerned (the child is usually a board program itself): the process
// waits in the twin until a SIGCHLD, then looks again without blocking.
// `look` does the non-blocking wait: 0 means nothing yet.
template <typename F>
long wait_child(F look) {
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, &old);
  for (;;) {
    long r = look();
    if (r != 0) {
      int e = errno;
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      errno = e;
      return r;
    }
    Call c;
    c.req.op = Op::Poll;
    c.req.a[0] = 0;
    c.req.a[1] = -1;
    c.req.a[2] = 1;  // waiting for a child: the twin ends it when one exits
    c.mask = &old;
    c.w.end_on_child = true;
    if (!rpc(c)) break;
    if (c.w.child_event) continue;
    if (c.w.interrupted && !c.w.restart) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      errno = EINTR;
      return -1;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return -1;
}

}  // namespace

// ======================================================= interposed calls ==
#pragma GCC visibility push(default)
extern "C" {

// Lets a program (or test helper) check that it runs under the bridge.
int tavrel_bridge_attached(void) { return g_active ? 1 : 0; }

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open(AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open(dirfd, path, flags, mode);
}
int __open_2(const char* path, int flags) { return do_open(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return do_open(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return do_open(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return do_open(dirfd, path, flags, 0); }
int creat(const char* path, mode_t mode) { return do_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return do_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

FILE* fopen(const char* path, const char* mode) { return do_fopen(path, mode); }
FILE* fopen64(const char* path, const char* mode) { return do_fopen(path, mode); }

int close(int fd) {
  resolve_all();
  std::uint64_t ino = ino_of(fd);
  if (ino) set_ino(fd, 0);
  int r = R.close(fd);
  if (ino && g_active) {
    int e = errno;
    board_closed(ino);
    errno = e;
  }
  return r;
}

ssize_t read(int fd, void* buf, size_t n) {
  resolve_all();
  std::uint64_t ino = ino_of(fd);
  if (!ino || !g_active) return R.read(fd, buf, n);
  Request req;
  req.op = Op::Read;
  req.ino = ino;
  req.a[0] = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(buf));
  req.a[1] = static_cast<std::int64_t>(n);
  return forward(req);
}

ssize_t write(int fd, const void* buf, size_t n) {
  resolve_all();
  std::uint64_t ino = ino_of(fd);
  if (!ino || !g_active) return R.write(fd, buf, n);
  Request req;
  req.op = Op::Write;
  req.ino = ino;
  req.a[0] = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(buf));
  req.a[1] = static_cast<std::int64_t>(n);
  return forward(req);
}

// The board's files have no vectored operations: one call per segment,
// stopping at the first short transfer, as the kernel does then.
ssize_t readv(int fd, const iovec* iov, int cnt) {
  resolve_all();
  if (!ino_of(fd) || !g_active) return R.readv(fd, iov, cnt);
  ssize_t total = 0;
  for (int i = 0; i < cnt; ++i) {
    ssize_t r = read(fd, iov[i].iov_base, iov[i].iov_len);
    if (r < 0) return total ? total : -1;
    total += r;
    if (static_cast<size_t>(r) < iov[i].iov_len) break;
  }
  return total;
}

ssize_t writev(int fd, const iovec* iov, int cnt) {
  resolve_all();
  if (!ino_of(fd) || !g_active) return R.writev(fd, iov, cnt);
  ssize_t total = 0;
  for (int i = 0; i < cnt; ++i) {
    ssize_t r = write(fd, iov[i].iov_base, iov[i].iov_len);
    if (r < 0) return total ? total : -1;
    total += r;
    if (static_cast<size_t>(r) < iov[i].iov_len) break;
  }
  return total;
}

int ioctl(int fd, unsigned long cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  unsigned long arg = va_arg(ap, unsigned long);
  va_end(ap);
  resolve_all();
  std::uint64_t ino = ino_of(fd);
  // FIOCLEX/FIONCLEX change the descriptor, not the file.
  if (!ino || !g_active || cmd == FIOCLEX || cmd == FIONCLEX) return R.ioctl(fd, cmd, arg);
  Request req;
  req.op = Op::Ioctl;
  req.ino = ino;
  req.a[0] = static_cast<std::int64_t>(static_cast<unsigned>(cmd));
  req.a[1] = static_cast<std::int64_t>(arg);
  return static_cast<int>(forward(req));
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  long arg = va_arg(ap, long);
  va_end(ap);
  resolve_all();
  std::uint64_t ino = ino_of(fd);
  if (ino && g_active) {
    if (cmd == F_GETFL || cmd == F_SETFL) {
      Request req;
      req.op = cmd == F_GETFL ? Op::GetFl : Op::SetFl;
      req.ino = ino;
      req.a[0] = arg;
      return static_cast<int>(forward(req));
    }
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) {
      int r = R.fcntl(fd, cmd, arg);
      if (r >= 0) set_ino(r, ino);
      return r;
    }
  }
  return R.fcntl(fd, cmd, arg);
}
int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  long arg = va_arg(ap, long);
  va_end(ap);
  return fcntl(fd, cmd, arg);
}

int dup(int fd) {
  resolve_all();
  int r = R.dup(fd);
  if (r >= 0) set_ino(r, ino_of(fd));
  return r;
}

static int dup_onto(int oldfd, int newfd, int flags, bool three) {
  resolve_all();
  std::uint64_t old_ino = ino_of(oldfd), lost = ino_of(newfd);
  int r = three ? R.dup3(oldfd, newfd, flags) : R.dup2(oldfd, newfd);
  if (r < 0 || oldfd == newfd) return r;
  set_ino(newfd, old_ino);
  if (lost && lost != old_ino && g_active) {
    int e = errno;
    board_closed(lost);
    errno = e;
  }
  return r;
}
int dup2(int oldfd, int newfd) { return dup_onto(oldfd, newfd, 0, false); }
int dup3(int oldfd, int newfd, int flags) { return dup_onto(oldfd, newfd, flags, true); }

int poll(pollfd* fds, nfds_t n, int timeout) {
  resolve_all();
  // A wait on host descriptors alone goes through the board too (unless it
  // does not wait at all): the board's clock then knows the program waits,
  // and a time limit is board time.
  if (!g_active || (!any_board(fds, n) && (timeout == 0 || n > 1024))) return R.poll(fds, n, timeout);
  return mixed_poll(fds, n, timeout < 0 ? -1 : std::int64_t(timeout) * 1'000'000, nullptr, nullptr);
}
int __poll_chk(pollfd* fds, nfds_t n, int timeout, size_t) { return poll(fds, n, timeout); }

int ppoll(pollfd* fds, nfds_t n, const timespec* tmo, const sigset_t* mask) {
  resolve_all();
  if (!g_active || (!any_board(fds, n) && ((tmo && ts_ns(tmo) == 0) || n > 1024))) return R.ppoll(fds, n, tmo, mask);
  return mixed_poll(fds, n, tmo ? ts_ns(tmo) : -1, mask, nullptr);
}

static bool any_board_set(int nfds, fd_set* rd, fd_set* wr, fd_set* ex) {
  for (int fd = 0; fd < nfds && fd < FD_SETSIZE; ++fd)
    if (ino_of(fd) && ((rd && FD_ISSET(fd, rd)) || (wr && FD_ISSET(fd, wr)) || (ex && FD_ISSET(fd, ex))))
      return true;
  return false;
}

int select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, timeval* tv) {
  resolve_all();
  std::int64_t tmo = tv ? std::int64_t(tv->tv_sec) * 1'000'000'000 + std::int64_t(tv->tv_usec) * 1000 : -1;
  if (!g_active || (!any_board_set(nfds, rd, wr, ex) && tmo == 0)) return R.select(nfds, rd, wr, ex, tv);
  std::int64_t left = 0;
  int r = do_select(nfds, rd, wr, ex, tmo, nullptr, &left);
  if (tv && r >= 0) {
    if (r == 0 || left < 0) left = 0;
    tv->tv_sec = left / 1'000'000'000;
    tv->tv_usec = (left % 1'000'000'000) / 1000;
  }
  return r;
}

int pselect(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, const timespec* tmo, const sigset_t* mask) {
  resolve_all();
  std::int64_t t = tmo ? ts_ns(tmo) : -1;
  if (!g_active || (!any_board_set(nfds, rd, wr, ex) && t == 0)) return R.pselect(nfds, rd, wr, ex, tmo, mask);
  return do_select(nfds, rd, wr, ex, t, mask, nullptr);
}

// ------------------------------------------------------------- processes --
pid_t fork(void) {
  resolve_all();
  if (!g_active) return R.fork();
  pthread_mutex_lock(&g_lock);  // no request is half-way through the fork
  pid_t pid = R.fork();
  if (pid == 0) {
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    g_lock = fresh;
    // The inherited control connection is the parent's.
    R.close(g_ctl);
    g_ctl = connect_ctl();
    if (g_ctl < 0 || !hello(getppid(), false)) {
      if (g_ctl >= 0) R.close(g_ctl);
      g_ctl = -1;
      g_active = false;
    } else {
      allow_twin_to_copy();
    }
    return 0;
  }
  pthread_mutex_unlock(&g_lock);
  if (pid > 0) {
    int e = errno;
    tell_forked(pid);
    errno = e;
  }
  return pid;
}
pid_t vfork(void) { return fork(); }

pid_t wait4(pid_t pid, int* status, int options, struct rusage* ru) {
  resolve_all();
  if (!g_active || (options & WNOHANG)) return R.wait4(pid, status, options, ru);
  return static_cast<pid_t>(wait_child([&] { return static_cast<long>(R.wait4(pid, status, options | WNOHANG, ru)); }));
}
pid_t waitpid(pid_t pid, int* status, int options) { return wait4(pid, status, options, nullptr); }
pid_t wait(int* status) { return wait4(-1, status, 0, nullptr); }
pid_t wait3(int* status, int options, struct rusage* ru) { return wait4(-1, status, options, ru); }
int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  resolve_all();
  if (!g_active || (options & WNOHANG)) return R.waitid(type, id, info, options);
  return static_cast<int>(wait_child([&]() -> long {
    info->si_pid = 0;
    int r = R.waitid(type, id, info, options | WNOHANG);
    if (r < 0) return -1;
    return info->si_pid != 0 ? 1 : 0;
  })) < 0 ? -1 : 0;
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  return with_exec_env(envp, [&](char* const* env) { return R.execve(path, argv, env); });
}
int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }
int execvpe(const char* file, char* const argv[], char* const envp[]) {
  return with_exec_env(envp, [&](char* const* env) { return R.execvpe(file, argv, env); });
}
int execvp(const char* file, char* const argv[]) { return execvpe(file, argv, environ); }
int fexecve(int fd, char* const argv[], char* const envp[]) {
  return with_exec_env(envp, [&](char* const* env) { return R.fexecve(fd, argv, env); });
}
int execl(const char* path, const char* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  auto* v = collect_args(arg, ap, nullptr);
  va_end(ap);
  int r = execve(path, v->data(), environ);
  delete v;
  return r;
}
int execlp(const char* file, const char* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  auto* v = collect_args(arg, ap, nullptr);
  va_end(ap);
  int r = execvpe(file, v->data(), environ);
  delete v;
  return r;
}
int execle(const char* path, const char* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  char** envp = nullptr;
  auto* v = collect_args(arg, ap, &envp);
  va_end(ap);
  int r = execve(path, v->data(), envp);
  delete v;
  return r;
}

// A spawned child is a new process to the twin: it connects by itself.
int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* fa, const posix_spawnattr_t* at,
                char* const argv[], char* const envp[]) {
  resolve_all();
  if (!g_active) return R.posix_spawn(pid, path, fa, at, argv, envp);
  Env e;
  if (!build_env(envp, &e)) return ENOMEM;
  pid_t child = 0;
  int r = R.posix_spawn(&child, path, fa, at, argv, e.v);
  if (r == 0) tell_forked(child);
  if (pid) *pid = child;
  return r;
}
int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* fa, const posix_spawnattr_t* at,
                 char* const argv[], char* const envp[]) {
  resolve_all();
  if (!g_active) return R.posix_spawnp(pid, file, fa, at, argv, envp);
  Env e;
  if (!build_env(envp, &e)) return ENOMEM;
  pid_t child = 0;
  int r = R.posix_spawnp(&child, file, fa, at, argv, e.v);
  if (r == 0) tell_forked(child);
  if (pid) *pid = child;
  return r;
}

// ------------------------------------------------------------------ stat --
int stat(const char* path, struct stat* st) { return do_stat(path, st, true); }
int stat64(const char* path, struct stat64* st) { return do_stat(path, reinterpret_cast<struct stat*>(st), true); }
int lstat(const char* path, struct stat* st) { return do_stat(path, st, false); }
int lstat64(const char* path, struct stat64* st) { return do_stat(path, reinterpret_cast<struct stat*>(st), false); }
int fstat(int fd, struct stat* st) {
  resolve_all();
  std::uint64_t ino = ino_of(fd);
  if (ino && g_active) return fstat_board(ino, st);
  return R.fstat(fd, st);
}
int fstat64(int fd, struct stat64* st) { return fstat(fd, reinterpret_cast<struct stat*>(st)); }
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  resolve_all();
  if (g_active && path) {
    if (path[0] == '\0' && (flags & AT_EMPTY_PATH)) return fstat(dirfd, st);
    if (path[0] == '/') return do_stat(path, st, !(flags & AT_SYMLINK_NOFOLLOW));
  }
  return R.fstatat(dirfd, path, st, flags);
}
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  return fstatat(dirfd, path, reinterpret_cast<struct stat*>(st), flags);
}
// The versioned forms of older binaries (glibc before 2.33).
int __xstat(int, const char* path, struct stat* st) { return stat(path, st); }
int __xstat64(int, const char* path, struct stat64* st) { return stat64(path, st); }
int __lxstat(int, const char* path, struct stat* st) { return lstat(path, st); }
int __lxstat64(int, const char* path, struct stat64* st) { return lstat64(path, st); }
int __fxstat(int, int fd, struct stat* st) { return fstat(fd, st); }
int __fxstat64(int, int fd, struct stat64* st) { return fstat64(fd, st); }
int __fxstatat(int, int dirfd, const char* path, struct stat* st, int flags) { return fstatat(dirfd, path, st, flags); }
int __fxstatat64(int, int dirfd, const char* path, struct stat64* st, int flags) {
  return fstatat64(dirfd, path, st, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* sx) {
  resolve_all();
  if (g_active && path) {
    std::uint64_t ino = path[0] == '\0' && (flags & AT_EMPTY_PATH) ? ino_of(dirfd) : 0;
    bool node = ino || is_dev_path(path);
    if (node) {
      struct stat st;
      int r = ino ? fstat_board(ino, &st) : stat_board_node(path, &st);
      if (r < 0) return -1;
      if (r == 0) {
        memset(sx, 0, sizeof *sx);
        sx->stx_mask = STATX_TYPE | STATX_MODE | STATX_NLINK;
        sx->stx_mode = static_cast<std::uint16_t>(st.st_mode);
        sx->stx_nlink = 1;
        sx->stx_blksize = 4096;
        sx->stx_rdev_major = major(st.st_rdev);
        sx->stx_rdev_minor = minor(st.st_rdev);
        return 0;
      }
    } else if (path[0] == '/' && board_path(path)) {
      int o = O_PATH | O_CLOEXEC | ((flags & AT_SYMLINK_NOFOLLOW) ? O_NOFOLLOW : 0);
      int fd = g_root->open(path, o, 0);
      if (fd < 0) return -1;
      int r = R.statx(fd, "", flags | AT_EMPTY_PATH, mask, sx);
      int e = errno;
      R.close(fd);
      errno = e;
      return r;
    }
  }
  return R.statx(dirfd, path, flags, mask, sx);
}

int access(const char* path, int mode) { return faccessat(AT_FDCWD, path, mode, 0); }
int faccessat(int dirfd, const char* path, int mode, int flags) {
  resolve_all();
  if (g_active && path && path[0] == '/') {
    if (is_dev_path(path)) {
      struct stat st;
      int r = stat_board_node(path, &st);
      if (r <= 0) return r;  // the board's programs run as root
    } else if (board_path(path)) {
      int fd = g_root->open(path, O_PATH | O_CLOEXEC, 0);
      if (fd < 0) return -1;
      int r = R.faccessat(fd, "", mode, flags | AT_EMPTY_PATH);
      int e = errno;
      R.close(fd);
      errno = e;
      return r;
    }
  }
  return R.faccessat(dirfd, path, mode, flags);
}

// ------------------------------------------------------------ board paths --
int mkdir(const char* path, mode_t mode) {
  if (board_path(path)) return at_board(path, [&](int d, const char* l) { return R.mkdirat(d, l, mode); });
  return R.mkdirat(AT_FDCWD, path, mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  if (board_path(path)) return mkdir(path, mode);
  return R.mkdirat(dirfd, path, mode);
}
int rmdir(const char* path) {
  if (board_path(path)) return at_board(path, [&](int d, const char* l) { return R.unlinkat(d, l, AT_REMOVEDIR); });
  return R.unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
}
int unlink(const char* path) {
  if (board_path(path)) return at_board(path, [&](int d, const char* l) { return R.unlinkat(d, l, 0); });
  return R.unlinkat(AT_FDCWD, path, 0);
}
int unlinkat(int dirfd, const char* path, int flags) {
  if (board_path(path)) return at_board(path, [&](int d, const char* l) { return R.unlinkat(d, l, flags); });
  return R.unlinkat(dirfd, path, flags);
}
int renameat(int olddir, const char* from, int newdir, const char* to) {
  bool bf = board_path(from), bt = board_path(to);
  if (!bf && !bt) return R.renameat(olddir, from, newdir, to);
  std::string lf, lt;
  int df = bf ? g_root->open_parent(from, &lf) : olddir;
  int dt = bt ? g_root->open_parent(to, &lt) : newdir;
  int r = -1;
  if (df != -1 && dt != -1) r = R.renameat(df, bf ? lf.c_str() : from, dt, bt ? lt.c_str() : to);
  int e = errno;
  if (bf && df >= 0) R.close(df);
  if (bt && dt >= 0) R.close(dt);
  errno = e;
  return r;
}
int rename(const char* from, const char* to) { return renameat(AT_FDCWD, from, AT_FDCWD, to); }
int chdir(const char* path) {
  resolve_all();
  if (g_active && g_root && path &&
      (bridge::is_board_path(path) || (path[0] == '/' && bridge::normalize_path(path) == "/"))) {
    int fd = g_root->open(path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    int r = fchdir(fd);
    int e = errno;
    R.close(fd);
    errno = e;
    return r;
  }
  return R.chdir(path);
}
DIR* opendir(const char* path) {
  if (board_path(path)) {
    int fd = g_root->open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    DIR* d = fdopendir(fd);
    if (!d) R.close(fd);
    return d;
  }
  return R.opendir(path);
}
int truncate(const char* path, off_t len) {
  if (board_path(path)) {
    int fd = g_root->open(path, O_WRONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    int r = ftruncate(fd, len);
    int e = errno;
    R.close(fd);
    errno = e;
    return r;
  }
  return R.truncate(path, len);
}
int chmod(const char* path, mode_t mode) {
  if (board_path(path)) {
    int fd = g_root->open(path, O_PATH | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    int r = R.fchmodat(AT_FDCWD, proc, mode, 0);
    int e = errno;
    R.close(fd);
    errno = e;
    return r;
  }
  return R.fchmodat(AT_FDCWD, path, mode, 0);
}
ssize_t readlink(const char* path, char* buf, size_t n) {
  if (board_path(path)) return at_board(path, [&](int d, const char* l) { return static_cast<int>(R.readlinkat(d, l, buf, n)); });
  return R.readlinkat(AT_FDCWD, path, buf, n);
}
int symlink(const char* target, const char* path) {
  if (board_path(path)) return at_board(path, [&](int d, const char* l) { return R.symlinkat(target, d, l); });
  return R.symlinkat(target, AT_FDCWD, path);
}

// ------------------------------------------------------------------ time --
int clock_gettime(clockid_t clk, timespec* ts) {
  resolve_all();
  std::int64_t ns;
  if (g_active && board_clock(clk) && board_now(clk, &ns)) {
    ts->tv_sec = ns / 1'000'000'000;
    ts->tv_nsec = ns % 1'000'000'000;
    return 0;
  }
  return R.clock_gettime(clk, ts);
}
int gettimeofday(timeval* tv, void* tz) {
  resolve_all();
  std::int64_t ns;
  if (g_active && board_now(CLOCK_REALTIME, &ns)) {
    if (tv) {
      tv->tv_sec = ns / 1'000'000'000;
      tv->tv_usec = (ns % 1'000'000'000) / 1000;
    }
    if (tz) memset(tz, 0, sizeof(struct timezone));
    return 0;
  }
  return R.gettimeofday(tv, tz);
}
time_t time(time_t* t) {
  resolve_all();
  std::int64_t ns;
  if (g_active && board_now(CLOCK_REALTIME, &ns)) {
    time_t s = static_cast<time_t>(ns / 1'000'000'000);
    if (t) *t = s;
    return s;
  }
  return R.time(t);
}

int nanosleep(const timespec* req, timespec* rem) {
  resolve_all();
  if (!g_active) return R.nanosleep(req, rem);
  if (!req || req->tv_nsec < 0 || req->tv_nsec >= 1'000'000'000 || req->tv_sec < 0) {
    errno = EINVAL;
    return -1;
  }
  std::int64_t left = 0;
  int r = board_sleep(ts_ns(req), &left);
  if (r < 0 && errno == EINTR && rem) {
    rem->tv_sec = left / 1'000'000'000;
    rem->tv_nsec = left % 1'000'000'000;
  }
  return r;
}
int clock_nanosleep(clockid_t clk, int flags, const timespec* req, timespec* rem) {
  resolve_all();
  if (!g_active || !board_clock(clk)) return R.clock_nanosleep(clk, flags, req, rem);
  if (!req || req->tv_nsec < 0 || req->tv_nsec >= 1'000'000'000 || req->tv_sec < 0) return EINVAL;
  std::int64_t ns = ts_ns(req);
  if (flags & TIMER_ABSTIME) {
    std::int64_t now;
    if (!board_now(clk, &now)) return EIO;
    ns = ns > now ? ns - now : 0;
  }
  std::int64_t left = 0;
  int e = errno;
  int r = board_sleep(ns, &left);
  int err = r < 0 ? errno : 0;
  errno = e;
  if (err == EINTR && rem && !(flags & TIMER_ABSTIME)) {
    rem->tv_sec = left / 1'000'000'000;
    rem->tv_nsec = left % 1'000'000'000;
  }
  return err;
}
unsigned int sleep(unsigned int s) {
  timespec req{static_cast<time_t>(s), 0}, rem{0, 0};
  if (nanosleep(&req, &rem) < 0 && errno == EINTR) return static_cast<unsigned>(rem.tv_sec + (rem.tv_nsec > 0));
  return 0;
}
int usleep(useconds_t us) {
  timespec req{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
  return nanosleep(&req, nullptr);
}

// ---------------------------------------------------------------- syslog --
void openlog(const char* ident, int option, int facility) {
  resolve_all();
  if (!g_active) return R.openlog(ident, option, facility);
  snprintf(g_ident, sizeof g_ident, "%s", ident ? ident : "");
  g_log_option = option;
  if (facility && !(facility & ~LOG_FACMASK)) g_log_facility = facility;
}
void closelog(void) {
  resolve_all();
  if (!g_active) return R.closelog();
  g_ident[0] = '\0';
  g_log_option = 0;
  g_log_facility = LOG_USER;
}
int setlogmask(int mask) {
  int old = g_log_mask;
  if (mask) g_log_mask = mask;
  return old;
}
void vsyslog(int pri, const char* fmt, va_list ap) {
  resolve_all();
  if (!g_active) return R.vsyslog(pri, fmt, ap);
  if (!(LOG_MASK(LOG_PRI(pri)) & g_log_mask)) return;
  if (!(pri & LOG_FACMASK)) pri |= g_log_facility;
  char pay[2048];
  char name[64];
  const char* ident = g_ident;
  if (!ident[0]) {
    self_name(name, sizeof name);
    ident = name;
  }
  std::size_t il = strlen(ident);
  memcpy(pay, ident, il + 1);
  int tl = vsnprintf(pay + il + 1, sizeof pay - il - 1, fmt, ap);  // %m as syslog does
  std::size_t len = il + 1 + (tl < 0 ? 0 : std::min<std::size_t>(tl, sizeof pay - il - 2)) + 1;
  pay[sizeof pay - 1] = '\0';
  if (g_log_option & LOG_PERROR) dprintf(2, "%s: %s\n", ident, pay + il + 1);
  Request req;
  req.op = Op::Syslog;
  req.a[0] = pri;
  req.a[1] = g_log_option;
  int e = errno;
  Call c;
  c.req = req;
  c.payload = pay;
  c.plen = len;
  rpc(c);
  errno = e;
}
void syslog(int pri, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsyslog(pri, fmt, ap);
  va_end(ap);
}
void __syslog_chk(int pri, int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsyslog(pri, fmt, ap);
  va_end(ap);
}
void __vsyslog_chk(int pri, int, const char* fmt, va_list ap) { vsyslog(pri, fmt, ap); }

// ------------------------------------------------------- sync and reboot --
void sync(void) {
  resolve_all();
  if (!g_active) return R.sync();
  Request req;
  req.op = Op::Sync;
  Call c;
  c.req = req;
  rpc(c);
}

// The board twin restarts the board; the host is never asked. A restart
// request that the twin accepts does not return: the twin ends the board's
// programs as the restart would.
int reboot(int cmd) {
  resolve_all();
  if (!g_active) {
    errno = EPERM;  // a board program never reboots the machine it runs on
    return -1;
  }
  Request req;
  req.op = Op::Reboot;
  req.a[0] = static_cast<unsigned>(cmd);
  Call c;
  c.req = req;
  if (!rpc(c)) return -1;
  if (c.rep.result < 0) {
    errno = static_cast<int>(-c.rep.result);
    return -1;
  }
  if (c.rep.a[0]) {  // the board goes down
    for (;;) pause();
  }
  return 0;
}

}  // extern "C"
#pragma GCC visibility pop
