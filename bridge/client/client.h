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
//  - Board paths: in the board's sandbox (server/sandbox.h) the kernel
//    shows /server, /var and /dev as the board's to every call, and the
//    library maps nothing. Only unconfined (no sandbox: /server is not the
//    board root's) do board paths (/server, /var; see paths.h) in open,
//    fopen, stat, lstat, access, mkdir, rmdir, unlink, rename, chdir,
//    opendir, truncate, chmod, readlink and symlink resolve inside the board
//    root (chdir("/") enters it), and opendir("/dev") lists the board's
//    nodes (readdir, readdir64, rewinddir, closedir).
//  - sleep, usleep, nanosleep, clock_nanosleep, clock_gettime, gettimeofday
//    and time use the board's virtual clock, as do the timeouts of poll and
//    select.
//  - openlog, syslog, vsyslog, closelog go to the twin's syslog; sync is
//    recorded; reboot asks the twin to restart the board (never the host).
//  - popen's child is announced to the twin as popen returns; sigaction and
//    signal tell the library whether a handler can meet a call (without one
//    a request is a send and a blocking receive).
// What cannot be intercepted: calls made inside libc itself (stdio's own
// reads, system() and posix_spawn's internal exec), raw system calls, and
// statically linked programs. Bytes that stdio writes straight into a board
// descriptor still reach the file (the twin writes what arrives on the
// socket); reads through stdio use fopencookie for fopen'd board nodes.
//
// This header holds what the library's files share: the real libc entry
// points, the library's state and the transport to the twin. Everything in
// it has hidden visibility; only the interposed calls are exported.
#pragma once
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
#include <sys/mman.h>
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

extern char** environ;

namespace bridge::client {
// ---- the real libc (libc.cpp) ----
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
  int (*posix_spawn)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                     char* const[]);
  int (*posix_spawnp)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                      char* const[]);
  FILE* (*fopen)(const char*, const char*);
  FILE* (*popen)(const char*, const char*);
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
  struct dirent* (*readdir)(DIR*);
  struct dirent64* (*readdir64)(DIR*);
  int (*closedir)(DIR*);
  void (*rewinddir)(DIR*);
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
extern Real R;
// Resolves R once; every interposed call starts with it.
void resolve_all();

// ---- state (transport.cpp) ----
constexpr int kFdMax = 16384;  // descriptors tracked
extern bool g_active;          // the bridge's environment is present
extern int g_ctl;              // control connection
extern bridge::BoardRoot* g_root;
extern pthread_mutex_t g_lock;  // one request at a time on the control connection
// syslog settings of openlog
extern char g_ident[64];
extern int g_log_option;
extern int g_log_facility;
extern int g_log_mask;
// The board file behind a descriptor (its socket's inode), 0: none.
std::uint64_t ino_of(int fd);
void set_ino(int fd, std::uint64_t ino);
void self_name(char* out, std::size_t cap);

// ---- transport (transport.cpp) ----
struct Wait {
  bool interrupted = false;   // a caught signal arrived during the call
  bool restart = true;        // ...and every such signal's handler has SA_RESTART
  bool host_ready = false;    // one of the host descriptors became ready first
  bool end_on_child = false;  // a SIGCHLD ends the wait (waitpid)
  bool child_event = false;   // ...and one came
};

struct Call {
  proto::Request req;
  const void* payload = nullptr;
  std::size_t plen = 0;
  void* rpay = nullptr;
  std::size_t rcap = 0;
  std::size_t rlen = 0;
  int fd = -1;
  proto::Reply rep;
  Wait w;
  const sigset_t* mask = nullptr;
  pollfd* host = nullptr;
  nfds_t nhost = 0;
};

// One request and its reply; false when the twin cannot be reached (then
// errno is EIO).
bool rpc(Call& c);
// A forwarded system call with Linux's result conventions: a restart
// result repeats the call when every interrupting handler asked for
// restarts, otherwise it becomes EINTR.
long forward(proto::Request req, const void* payload = nullptr, std::size_t plen = 0, proto::Reply* out = nullptr,
             void* rpay = nullptr, std::size_t rcap = 0);

// ---- the lane (transport.cpp; protocol.h) ----
// The program closed `fd` (close, dup2 onto it, a range): if it is one of
// the lane's descriptors the lane is given up (the next call asks for a new
// one) and true is returned: the descriptor is closed already.
bool lane_fd_closed(int fd);
bool is_lane_fd(int fd);
void lane_range_closed(unsigned first, unsigned last);
// In a forked child: the lane is the parent's; the child's copies go.
void drop_lane();

// ---- attaching (transport.cpp) ----
// A new control connection to the twin, or -1.
int connect_ctl();
// Introduces this process to the twin (its parent, or an exec'ed image).
bool hello(pid_t parent, bool exec);
// Lets the twin copy to and from this process's memory.
void allow_twin_to_copy();

// ---- shared helpers of the other files ----
std::int64_t ts_ns(const timespec* ts);  // poll.cpp
}  // namespace bridge::client
