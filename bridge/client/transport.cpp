// The library's state, the control connection to the twin (one request
// and its reply at a time, signals handled as a blocked system call would),
// and attaching a new process or image to the bridge.
#include "bridge/client/client.h"
#include "util/fdpass.h"

using namespace bridge::proto;

namespace bridge::client {

// --------------------------------------------------------------- state ----
std::atomic<std::uint64_t> g_fd_ino[kFdMax];  // board file behind each descriptor, 0: none

bool g_active = false;  // the bridge's environment is present
int g_ctl = -1;         // control connection
int g_sfd = -1;         // signalfd used while waiting for a reply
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
bool recv_reply(Reply* rep, void* pay, std::size_t cap, std::size_t* plen, int* fd, int flags = MSG_DONTWAIT) {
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
  do r = recvmsg(g_ctl, &mh, flags);
  while (r < 0 && errno == EINTR);
  if (r < static_cast<ssize_t>(sizeof *rep)) return false;
  if (plen) *plen = static_cast<std::size_t>(r) - sizeof *rep;
  if (fd) *fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int got;
      memcpy(&got, CMSG_DATA(c), sizeof got);
      if (fd) *fd = got;
      else R.close(got);
    }
  }
  return true;
}

// ---------------------------------------------------------------- lane ----
// The lane's state; `refused`: the twin could not make one (the control
// connection is used then).
struct Lane {
  LaneArea* area = nullptr;
  int req = -1, rep = -1;
  bool refused = false;
};
Lane g_lane;

void drop_lane() {
  if (g_lane.area) munmap(g_lane.area, kLaneBytes);
  if (g_lane.req >= 0) R.close(g_lane.req);
  if (g_lane.rep >= 0) R.close(g_lane.rep);
  g_lane = Lane{};
}

bool is_lane_fd(int fd) { return fd >= 0 && (fd == g_lane.req || fd == g_lane.rep); }

// Gives the lane up if one of its descriptors lies in [first, last].
bool lane_closed_in(unsigned first, unsigned last) {
  auto in = [&](int fd) { return fd >= 0 && unsigned(fd) >= first && unsigned(fd) <= last; };
  if (!in(g_lane.req) && !in(g_lane.rep)) return false;
  pthread_mutex_lock(&g_lock);
  const bool ours = in(g_lane.req) || in(g_lane.rep);
  if (ours) drop_lane();
  pthread_mutex_unlock(&g_lock);
  return ours;
}

bool lane_fd_closed(int fd) { return fd >= 0 && lane_closed_in(unsigned(fd), unsigned(fd)); }
void lane_range_closed(unsigned first, unsigned last) { lane_closed_in(first, last); }

// The lane's descriptors sit at the top of the descriptor table, out of the
// way of a program's own numbers: one that closes descriptors behind the
// library's back (raw system calls) is unlikely to open a file that gets
// one of these numbers.
int out_of_the_way(int fd) {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur < 256) return fd;
  // Not past 1024: a large limit would grow the table to it.
  const rlim_t top = rl.rlim_cur == RLIM_INFINITY ? 1024 : std::min<rlim_t>(rl.rlim_cur, 1024);
  const int high = R.fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(top - 64));
  if (high < 0) return fd;
  R.close(fd);
  return high;
}

// Asks the twin for the lane once (called with g_lock held).
bool lane_ready() {
  if (g_lane.area) return true;
  if (g_lane.refused || g_ctl < 0) return false;
  g_lane.refused = true;  // until it is made
  Request req;
  req.op = Op::Lane;
  if (!send_msg(req, nullptr, 0)) return false;
  Reply rep;
  int fds[3] = {-1, -1, -1};
  int got = 0;
  const ssize_t r = util::recv_fds(g_ctl, &rep, sizeof rep, fds, 3, &got);
  void* area = MAP_FAILED;
  if (r == static_cast<ssize_t>(sizeof rep) && rep.result == 0 && got == 3)
    area = mmap(nullptr, kLaneBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
  if (fds[0] >= 0) R.close(fds[0]);
  if (area == MAP_FAILED) {
    for (int i = 1; i < got; ++i) R.close(fds[i]);
    if (r < 0) errno = EIO;
    return false;
  }
  g_lane.area = static_cast<LaneArea*>(area);
  g_lane.req = out_of_the_way(fds[1]);
  g_lane.rep = out_of_the_way(fds[2]);
  g_lane.refused = false;
  return true;
}

bool lane_send(const Call& c) {
  memcpy(&g_lane.area->req, &c.req, sizeof c.req);
  if (c.plen) memcpy(g_lane.area->req_pay, c.payload, c.plen);
  __atomic_store_n(&g_lane.area->req_len, std::uint64_t(c.plen), __ATOMIC_RELEASE);
  const std::uint64_t one = 1;
  ssize_t r;
  do r = R.write(g_lane.req, &one, sizeof one);
  while (r < 0 && errno == EINTR);
  return r == static_cast<ssize_t>(sizeof one);
}

// The reply from the lane's pipe (waited for: the server writes it whole). A read's bytes go straight into the caller's
// buffer; if that fails (a bad buffer) the rest is taken off the pipe and the read fails with EFAULT, as the copy into
// the buffer would have.
bool lane_recv(const Request& req, Reply* rep, void* pay, std::size_t cap, std::size_t* plen, int* fd) {
  LaneReply head;
  const bool read_op = req.op == Op::Read;
  char* dst = read_op ? reinterpret_cast<char*>(static_cast<std::uintptr_t>(req.a[0])) : static_cast<char*>(pay);
  const std::size_t dcap = read_op ? static_cast<std::size_t>(req.a[1]) : cap;
  std::size_t got_head = 0, got = 0;
  bool fault = false;
  char scratch[512];
  for (;;) {
    iovec v[2];
    int cnt = 0;
    if (got_head < sizeof head) v[cnt++] = {reinterpret_cast<char*>(&head) + got_head, sizeof head - got_head};
    const std::size_t want = got_head < sizeof head ? dcap : std::min<std::size_t>(head.len, dcap);
    if (got < want && !fault) v[cnt++] = {dst + got, want - got};
    else if (got_head == sizeof head && got < head.len)
      v[cnt++] = {scratch, std::min<std::size_t>(sizeof scratch, head.len - got)};
    if (cnt == 0) break;
    const ssize_t r = readv(g_lane.rep, v, cnt);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EFAULT && !fault) {
      // Nothing was taken off the pipe (a pipe read that fails part-way
      // through a piece keeps it): the head again, then the rest drained.
      fault = true;
      continue;
    }
    if (r <= 0) return false;
    std::size_t n = static_cast<std::size_t>(r);
    const std::size_t h = std::min(n, sizeof head - got_head);
    got_head += h;
    got += n - h;
    if (got_head == sizeof head && got >= head.len) break;
  }
  *rep = head.rep;
  if (read_op && fault) rep->result = -EFAULT;
  if (plen) *plen = read_op ? 0 : std::min<std::size_t>(head.len, cap);
  if (fd) *fd = -1;
  return true;
}

bool default_ignored(int sig) { return sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH || sig == SIGCONT; }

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

// Waits for the pending request's reply as a process blocked in a system
// call would: signals are held off while waiting and looked at through a
// signalfd. A signal with a handler is reported to the twin (the driver sees
// a pending signal) and delivered after the reply, before the call returns,
// as Linux delivers it on the way back to user mode. A signal whose default
// action ends or stops the process takes effect at once. `mask` is the
// signal mask during the wait (ppoll/pselect give their own). `host` are
// descriptors of the host that also end the wait (mixed poll): the twin is
// then asked to give up the call, and its reply still comes.
//
// The caller has blocked every signal before it sent the request (`orig` is
// the mask from before): a signal sent once the twin has the request must
// reach the twin, not a handler that runs while the driver sleeps on.
bool wait_reply(const sigset_t& orig, const sigset_t* mask, pollfd* host, nfds_t nhost, const Request* req, Reply* rep,
                void* pay, std::size_t cap, std::size_t* plen, int* fd, Wait* w, bool by_lane) {
  sigset_t all;
  sigfillset(&all);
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
    pf[0] = {by_lane ? g_lane.rep : g_ctl, POLLIN, 0};
    pf[1] = {g_sfd, POLLIN, 0};
    nfds_t n = 2;
    if (!told)
      for (nfds_t i = 0; i < nhost && i < kHostMax; ++i) pf[n++] = {host[i].fd, host[i].events, 0};
    int r = R.poll(pf, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pf[0].revents & POLLNVAL) break;  // closed under the library (raw system calls): the twin is out of reach
    if (pf[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ok = by_lane ? lane_recv(*req, rep, pay, cap, plen, fd) : recv_reply(rep, pay, cap, plen, fd);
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

// The twin holding this program's board ended, or was killed, without
// ending the program: the board is gone, as if its power had gone, and its
// programs with it. Going on would turn every board call into EIO, and a
// program that loops on a node (the reset daemon restores after any
// completed read) would spin for ever against a board root nobody serves.
[[noreturn]] void board_gone() {
  static const char msg[] = "tavrel bridge: the board is gone; the program ends\n";
  ssize_t w = R.write(2, msg, sizeof msg - 1);
  (void)w;
  ::kill(getpid(), SIGKILL);
  _exit(128 + SIGKILL);
}

bool rpc_locked(Call& c);
std::size_t hello_request(pid_t parent, bool exec, Request* req, char* pay, std::size_t cap);

// The program closed the control connection under the library (a child that
// closes every descriptor before its exec, as Python's subprocess does): the
// process attaches afresh. Called with g_lock held.
bool reattach() {
  const int s = connect_ctl();
  if (s < 0) return false;
  g_ctl = s;
  drop_lane();  // the twin's record of the old connection has gone with it
  allow_twin_to_copy();
  Call h;
  char pay[kTokenMax + 1 + 64];
  h.plen = hello_request(getppid(), false, &h.req, pay, sizeof pay);
  h.payload = pay;
  return rpc_locked(h) && h.rep.result == 0;
}

// Whether a caught signal can meet a call: some signal has a handler (the
// library sees every sigaction and signal call of the program; those it
// cannot see, such as raw system calls, count from the start).
std::atomic<bool> g_handlers{true};

void note_handler(int sig, void (*handler)(int)) {
  (void)sig;
  if (handler != SIG_DFL && handler != SIG_IGN) g_handlers.store(true, std::memory_order_relaxed);
}

// At the start: handlers a constructor run before the library's installed.
void look_for_handlers() {
  bool any = false;
  for (int sig = 1; sig < NSIG && !any; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) continue;
    any = (sa.sa_flags & SA_SIGINFO) || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
  }
  g_handlers.store(any, std::memory_order_relaxed);
}

bool send_request(const Call& c) {
  if (send_msg(c.req, c.payload, c.plen)) return true;
  return (errno == EBADF || errno == ENOTSOCK) && c.req.op != Op::Hello && reattach() &&
         send_msg(c.req, c.payload, c.plen);
}

bool rpc_locked(Call& c) {
  if (g_ctl < 0) return false;
  // The lane when it can carry the call; a lane whose descriptors went
  // under the library (raw system calls) is given up for the connection.
  bool by_lane = lane_op(c.req.op) && c.plen <= kPayloadMax && lane_ready();
  auto send = [&] {
    if (by_lane && lane_send(c)) return true;
    if (by_lane) drop_lane();
    by_lane = false;
    return send_request(c);
  };
  if (!g_handlers.load(std::memory_order_relaxed) && !c.mask && !c.nhost && !c.w.end_on_child) {
    // No signal can run a handler during the call, and none is asked for:
    // one that ignores is ignored, one that ends or stops the process does
    // so at once, as it would in the middle of a system call. The reply is
    // simply waited for.
    if (!send()) return false;
    return by_lane ? lane_recv(c.req, &c.rep, c.rpay, c.rcap, &c.rlen, &c.fd)
                   : recv_reply(&c.rep, c.rpay, c.rcap, &c.rlen, &c.fd, 0);
  }
  // Signals are held off before the request goes: one sent once the twin
  // has it must reach the twin, not a handler that runs while the driver
  // sleeps on.
  sigset_t all, orig;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &orig);
  if (!send()) {
    pthread_sigmask(SIG_SETMASK, &orig, nullptr);
    return false;
  }
  return wait_reply(orig, c.mask, c.host, c.nhost, &c.req, &c.rep, c.rpay, c.rcap, &c.rlen, &c.fd, &c.w, by_lane);
}

// One request and its reply; false when the twin cannot be reached (then
// errno is EIO). A connection to the twin that breaks ends the program.
bool rpc(Call& c) {
  pthread_mutex_lock(&g_lock);
  const bool ok = rpc_locked(c);
  pthread_mutex_unlock(&g_lock);
  if (!ok && g_ctl >= 0) board_gone();
  if (!ok) errno = EIO;
  return ok;
}

// A forwarded system call with Linux's result conventions: a restart
// result repeats the call when every interrupting handler asked for
// restarts, otherwise it becomes EINTR.
long forward(Request req, const void* payload, std::size_t plen, Reply* out, void* rpay, std::size_t rcap) {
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
std::size_t hello_request(pid_t parent, bool exec, Request* req, char* pay, std::size_t cap) {
  req->op = Op::Hello;
  req->a[0] = getpid();
  req->a[1] = parent;
  req->a[2] = exec ? 1 : 0;
  const std::size_t tl = strlen(g_token);
  memcpy(pay, g_token, tl + 1);
  char name[64];
  self_name(name, sizeof name);
  const std::size_t nl = std::min(strlen(name), cap - tl - 2);
  memcpy(pay + tl + 1, name, nl);
  pay[tl + 1 + nl] = '\0';
  return tl + 1 + nl + 1;
}

bool hello(pid_t parent, bool exec) {
  char pay[kTokenMax + 1 + 64];
  Call c;
  c.plen = hello_request(parent, exec, &c.req, pay, sizeof pay);
  c.payload = pay;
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

// In the board's sandbox the kernel shows the board's own /server, /var and
// /dev (the board root's directories are mounted there) to every call:
// the library maps no path. Only a program run unconfined, on the host's
// tree, has its board paths mapped here, as far as the calls above go.
bool in_sandbox(const char* root) {
  struct stat here, board;
  const std::string server = std::string(root) + "/server";
  return R.stat("/server", &here) == 0 && R.stat(server.c_str(), &board) == 0 && here.st_dev == board.st_dev &&
         here.st_ino == board.st_ino;
}

void attach() {
  const char* sock = getenv(kEnvSocket);
  const char* token = getenv(kEnvToken);
  if (!sock || !token || strlen(sock) >= sizeof g_sock || strlen(token) > kTokenMax) return;
  snprintf(g_sock, sizeof g_sock, "%s", sock);
  snprintf(g_token, sizeof g_token, "%s", token);
  if (const char* root = getenv(kEnvRoot); root && !in_sandbox(root))
    g_root = new (g_root_storage) bridge::BoardRoot(root);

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
  look_for_handlers();
  attach();
}

}  // namespace bridge::client

using namespace bridge::client;

#pragma GCC visibility push(default)
extern "C" {

// Lets a program (or test helper) check that it runs under the bridge.
int tavrel_bridge_attached(void) { return g_active ? 1 : 0; }

// The library learns of every handler a program installs (see rpc).
int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  static auto real =
      reinterpret_cast<int (*)(int, const struct sigaction*, struct sigaction*)>(dlsym(RTLD_NEXT, "sigaction"));
  if (act) note_handler(sig, (act->sa_flags & SA_SIGINFO) ? reinterpret_cast<void (*)(int)>(1) : act->sa_handler);
  return real(sig, act, old);
}

sighandler_t signal(int sig, sighandler_t handler) {
  static auto real = reinterpret_cast<sighandler_t (*)(int, sighandler_t)>(dlsym(RTLD_NEXT, "signal"));
  note_handler(sig, handler);
  return real(sig, handler);
}

}  // extern "C"
#pragma GCC visibility pop
