// The board programs' sandbox (see sandbox.h).
//
// make() plans every step in the twin (paths, the host's top-level
// entries, the uid map) and forks the keeper, which only carries the plan
// out: the twin may hold locks of its allocator at the fork, so the
// keeper makes system calls and nothing else. The keeper's steps, in order
// (the same as bubblewrap's):
//  1. a user namespace (not as root) and a mount namespace, every mount a
//     slave of the host's, so that nothing done here reaches the host;
//  2. a tmpfs on /tmp as a scaffold, the host's root moved under it to
//     /oldroot (pivot_root), a tmpfs /newroot for the board's root;
//  3. the plan's mounts from /oldroot into /newroot;
//  4. /oldroot made private and detached, /newroot made the root (a second
//     pivot_root onto itself, the scaffold detached from above);
//  5. the namespaces' descriptors and a writable clone of /dev sent to the
//     twin, then it serves join_board's requests until the twin goes.
#include "bridge/server/sandbox.h"

#include "util/fdpass.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace bridge {
namespace {

// What root keeps in the sandbox: owning and changing files where it may
// write (the board root, /tmp), signals, its own ids, sockets and the like.
// Not kept, because each reaches past the sandbox: SYS_ADMIN (mounts,
// namespaces), SYS_CHROOT, SYS_PTRACE, DAC_READ_SEARCH (open_by_handle_at
// opens a host file by its handle, past every mount), MKNOD (a disk's
// node), SYS_RAWIO, SYS_MODULE, SYS_BOOT, SYS_TIME (the host's clock),
// NET_ADMIN (the host's network, unless the board has its own), SYSLOG,
// the audit and MAC controls, LINUX_IMMUTABLE, BPF, PERFMON and the rest.
// Dropping any of root's capabilities also closes /proc/PID/root and
// /proc/PID/mem of the host's root processes (whose capabilities are not a
// subset of the program's).
constexpr int kKeptCaps[] = {CAP_CHOWN,        CAP_DAC_OVERRIDE,     CAP_FOWNER,  CAP_FSETID,
                             CAP_KILL,         CAP_SETGID,           CAP_SETUID,  CAP_SETPCAP,
                             CAP_SETFCAP,      CAP_NET_BIND_SERVICE, CAP_NET_RAW, CAP_IPC_LOCK,
                             CAP_SYS_RESOURCE, CAP_SYS_NICE,         CAP_LEASE,   CAP_AUDIT_WRITE};

// Names of the board's /dev that are the host's (or links): the device
// manager cannot take them.
constexpr const char* kHostDevFiles[] = {"null", "zero", "full", "random", "urandom", "tty", "ptmx"};
constexpr const char* kReservedDev[] = {"null", "zero", "full", "random", "urandom", "tty",   "ptmx",
                                        "pts",  "shm",  "fd",   "stdin",  "stdout",  "stderr"};

// What the keeper reports once (after its steps or at the first failing
// one), and what it answers join_board with.
struct Report {
  int ok;  // 1: built; 0: step `step` failed with `err`
  int step;
  int err;
  int root;  // programs are root (no user namespace)
  std::uint64_t keep_caps;
  int cap_last;
  int nfds;  // descriptors passed: mnt, [user], [net], [dev]
  int has_user, has_net, has_dev;
};

// One step of the keeper's plan.
struct Step {
  enum Kind {
    kMkdir,     // dst
    kFile,      // an empty file dst (a mount point)
    kSymlink,   // dst -> src
    kBind,      // src on dst, with its submounts when rec
    kTmpfs,     // a tmpfs on dst, options src
    kSysfs,     // a sysfs on dst (the board's network namespace)
    kAttr,      // mount attributes `attr` on dst (with its submounts when rec)
    kDevClone,  // a detached writable clone of the mount at dst: the twin's /dev
    kEpoch,     // dst's times (not a link's target's) set to the epoch
  } kind;
  std::string src, dst;
  bool rec = false;
  std::uint64_t attr = 0;
  bool optional = false;  // a failure is not the sandbox's
  std::string what;       // for the report
};

bool under(const std::string& path, const char* dir) {
  const std::size_t n = strlen(dir);
  return path.compare(0, n, dir) == 0 && (path.size() == n || path[n] == '/');
}

// Directories of the host that a program can never be given to write.
bool never_writable(const std::string& p) {
  return p == "/" || under(p, "/proc") || under(p, "/sys") || under(p, "/dev") || under(p, "/server") ||
         under(p, "/var");
}

std::string real_dir(const std::string& p) {
  if (p.empty() || p[0] != '/') return {};
  char* r = realpath(p.c_str(), nullptr);
  if (!r) return {};
  std::string out = r;
  free(r);
  struct stat st;
  if (stat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return out;
}

// ---- async-signal-safe helpers of the children ----

int write_file(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const ssize_t n = write(fd, text, strlen(text));
  const int e = errno;
  close(fd);
  return n == static_cast<ssize_t>(strlen(text)) ? 0 : -(n < 0 ? e : EIO);
}

int set_attr(const char* path, std::uint64_t attr, bool rec) {
  mount_attr a{};
  a.attr_set = attr;
  return static_cast<int>(syscall(SYS_mount_setattr, AT_FDCWD, path, rec ? AT_RECURSIVE : 0, &a, sizeof a));
}

int run_step(const Step& s, int* dev_fd) {
  switch (s.kind) {
    case Step::kMkdir: return mkdir(s.dst.c_str(), 0755) == 0 || errno == EEXIST ? 0 : -1;
    case Step::kFile: {
      const int fd = open(s.dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return -1;
      close(fd);
      return 0;
    }
    case Step::kSymlink: return symlink(s.src.c_str(), s.dst.c_str());
    case Step::kBind: return mount(s.src.c_str(), s.dst.c_str(), nullptr, MS_BIND | (s.rec ? MS_REC : 0), nullptr);
    case Step::kTmpfs: return mount("tmpfs", s.dst.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, s.src.c_str());
    case Step::kSysfs:
      if (mount("sysfs", s.dst.c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) return 0;
      // Not allowed here: the host's, read-only.
      if (mount(s.src.c_str(), s.dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return -1;
      return set_attr(s.dst.c_str(), MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, true);
    case Step::kAttr: return set_attr(s.dst.c_str(), s.attr, s.rec);
    case Step::kEpoch: {
      const timespec zero[2] = {{0, 0}, {0, 0}};
      return utimensat(AT_FDCWD, s.dst.c_str(), zero, AT_SYMLINK_NOFOLLOW);
    }
    case Step::kDevClone:
      *dev_fd = static_cast<int>(syscall(SYS_open_tree, AT_FDCWD, s.dst.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
      return *dev_fd >= 0 ? 0 : -1;
  }
  return -1;
}

void send_fds(int sock, const void* body, std::size_t len, const int* fds, int nfds) {
  util::send_fds(sock, body, len, fds, nfds);
}

// A report and its descriptors; the number of descriptors, or -1.
int recv_fds(int sock, Report* r, int* fds, int max) {
  int got = 0;
  const ssize_t n = util::recv_fds(sock, r, sizeof *r, fds, max, &got);
  if (n != static_cast<ssize_t>(sizeof *r)) {
    for (int i = 0; i < got; ++i) close(fds[i]);
    return -1;
  }
  return got;
}

// Root's capabilities outside `keep`, gone for good: from the bounding set
// (so that no exec gives them back), the ambient, permitted and effective
// sets.
int drop_caps(std::uint64_t keep, int cap_last) {
  for (int c = 0; c <= cap_last && c < 64; ++c)
    if (!((keep >> c) & 1) && prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0 && errno != EINVAL) return -errno;
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2]{};
  // Only what the process has can be kept (a host may withhold some of
  // root's capabilities from everyone).
  if (syscall(SYS_capget, &h, d) != 0) return -errno;
  keep &= d[0].permitted | (std::uint64_t{d[1].permitted} << 32);
  d[0].inheritable = d[1].inheritable = 0;
  d[0].effective = d[0].permitted = static_cast<std::uint32_t>(keep);
  d[1].effective = d[1].permitted = static_cast<std::uint32_t>(keep >> 32);
  return syscall(SYS_capset, &h, d) == 0 ? 0 : -errno;
}

// user, mnt, net as enter() takes them; -errno at the first failure.
int enter_fds(int user, int mnt, int net, bool root, std::uint64_t keep, int cap_last) {
  if (user >= 0 && setns(user, CLONE_NEWUSER) != 0) return -errno;
  if (mnt >= 0 && setns(mnt, CLONE_NEWNS) != 0) return -errno;
  if (net >= 0 && setns(net, CLONE_NEWNET) != 0) return -errno;
  if (chdir("/") != 0) return -errno;
  return root ? drop_caps(keep, cap_last) : 0;
}

struct Plan {
  bool user_ns;
  int unshare_flags;
  std::string uid_map, gid_map;
  std::vector<Step> steps;
  Report base;  // root, caps
};

// The keeper: never returns. `fds`: ctl, listen, devnull, net (or -1).
[[noreturn]] void run_keeper(const Plan& plan, int ctl, int lis, int devnull, int net, pid_t twin) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != twin) _exit(1);
  // Nothing of the twin's but what the keeper needs.
  int keep[4] = {ctl, lis, devnull, net};
  std::sort(keep, keep + 4);
  unsigned from = 3;
  for (int k : keep) {
    if (k < 0) continue;
    if (static_cast<unsigned>(k) > from) syscall(SYS_close_range, from, static_cast<unsigned>(k) - 1, 0);
    from = static_cast<unsigned>(k) + 1;
  }
  syscall(SYS_close_range, from, ~0U, 0);
  for (int fd = 0; fd < 3; ++fd) dup2(devnull, fd);
  close(devnull);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  Report r = plan.base;
  r.ok = 0;
  int step = -1;  // the fixed steps before the plan's
  auto fail = [&](int at) {
    r.step = at;
    r.err = errno;
    send_fds(ctl, &r, sizeof r, nullptr, 0);
    _exit(1);
  };
  if (unshare(plan.unshare_flags) != 0) fail(step);
  --step;
  if (plan.user_ns) {
    if (write_file("/proc/self/setgroups", "deny") != 0 && errno != ENOENT) fail(step);
    if (write_file("/proc/self/uid_map", plan.uid_map.c_str()) != 0) fail(step);
    if (write_file("/proc/self/gid_map", plan.gid_map.c_str()) != 0) fail(step);
  }
  --step;
  if (net >= 0 && setns(net, CLONE_NEWNET) != 0) fail(step);
  --step;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) fail(step);
  --step;
  if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 || chdir("/tmp") != 0 ||
      mkdir("newroot", 0755) != 0 || mkdir("oldroot", 0755) != 0 ||
      mount("tmpfs", "newroot", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
      syscall(SYS_pivot_root, ".", "oldroot") != 0 || chdir("/") != 0)
    fail(step);
  int dev_fd = -1;
  for (std::size_t i = 0; i < plan.steps.size(); ++i)
    if (run_step(plan.steps[i], &dev_fd) != 0 && !plan.steps[i].optional) fail(static_cast<int>(i));
  step = -6;
  if (mount("oldroot", "oldroot", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || umount2("oldroot", MNT_DETACH) != 0)
    fail(step);
  --step;
  const int scaffold = open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (scaffold < 0 || chdir("/newroot") != 0 || syscall(SYS_pivot_root, ".", ".") != 0 || fchdir(scaffold) != 0 ||
      umount2(".", MNT_DETACH) != 0 || chdir("/") != 0)
    fail(step);
  close(scaffold);
  --step;
  int fds[4], n = 0;
  if ((fds[n] = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)) < 0) fail(step);
  ++n;
  if (plan.user_ns) {
    if ((fds[n] = open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC)) < 0) fail(step);
    ++n;
    r.has_user = 1;
  }
  if (net >= 0 || (plan.unshare_flags & CLONE_NEWNET)) {
    if ((fds[n] = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) < 0) fail(step);
    ++n;
    r.has_net = 1;
  }
  const int nns = n;
  if (dev_fd >= 0) {
    fds[n++] = dev_fd;
    r.has_dev = 1;
  }
  r.ok = 1;
  r.nfds = n;
  send_fds(ctl, &r, sizeof r, fds, n);
  if (dev_fd >= 0) close(dev_fd);
  if (net >= 0) close(net);

  // Serves join_board until the twin closes its end (or dies).
  Report answer = r;
  answer.nfds = nns;
  answer.has_dev = 0;
  const uid_t uid = getuid();
  for (;;) {
    pollfd p[2] = {{ctl, POLLIN, 0}, {lis, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (p[0].revents) _exit(0);
    if (!(p[1].revents & POLLIN)) continue;
    const int c = accept4(lis, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cr{};
    socklen_t len = sizeof cr;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0 && (cr.uid == uid || cr.uid == 0))
      send_fds(c, &answer, sizeof answer, fds, nns);
    close(c);
  }
}

std::vector<std::string> host_top() {
  std::vector<std::string> out;
  DIR* d = opendir("/");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

int read_cap_last() {
  std::ifstream f("/proc/sys/kernel/cap_last_cap");
  int n = CAP_LAST_CAP;
  if (!(f >> n) || n < 0 || n > 63) n = CAP_LAST_CAP;
  return n;
}

const char* const kSetup[] = {"the namespaces",        "the user map",
                              "the network namespace", "the mounts' propagation",
                              "the scaffold root",     "the host's root detached",
                              "the board's root",      "the namespaces' descriptors"};
}  // namespace

std::vector<std::string> SandboxConfig::default_writable() {
  std::vector<std::string> out = {"/tmp"};
  const char* tmp = getenv("TMPDIR");
  if (tmp && *tmp) out.push_back(tmp);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) out.push_back(cwd);
  return out;
}

std::unique_ptr<Sandbox> Sandbox::make(const SandboxConfig& config, std::string* err) {
  std::unique_ptr<Sandbox> sb(new Sandbox());
  sb->config_ = config;
  const std::string root = real_dir(config.root), dir = real_dir(config.dir);
  if (root.empty() || dir.empty()) {
    *err = "sandbox: the board root or the bridge directory is not a directory";
    return nullptr;
  }
  if (never_writable(root) || never_writable(dir)) {
    *err = "sandbox: the board root and the bridge directory cannot be under /var, /server, /dev, /proc or /sys";
    return nullptr;
  }
  sb->root_ = geteuid() == 0 && !config.force_user_ns;
  sb->cap_last_ = read_cap_last();
  const bool own_net = !config.net.path.empty() || config.net.fresh;
  if (sb->root_) {
    for (int c : kKeptCaps) sb->keep_caps_ |= std::uint64_t{1} << c;
    if (own_net) sb->keep_caps_ |= std::uint64_t{1} << CAP_NET_ADMIN;
  }
  if (!config.net.path.empty() && !sb->root_) {
    *err = "sandbox: a network namespace by path needs the twin to run as root (use a fresh one)";
    return nullptr;
  }

  Plan plan;
  plan.user_ns = !sb->root_;
  plan.unshare_flags = CLONE_NEWNS | (plan.user_ns ? CLONE_NEWUSER : 0) |
                       (config.net.fresh && config.net.path.empty() ? CLONE_NEWNET : 0);
  plan.uid_map = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1\n";
  plan.gid_map = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1\n";
  plan.base = Report{};
  plan.base.root = sb->root_ ? 1 : 0;
  plan.base.keep_caps = sb->keep_caps_;
  plan.base.cap_last = sb->cap_last_;
  auto& st = plan.steps;
  auto add = [&](Step::Kind k, std::string src, std::string dst, std::string what, bool optional = false) -> Step& {
    st.push_back(Step{k, std::move(src), std::move(dst), false, 0, optional, std::move(what)});
    return st.back();
  };
  const std::uint64_t ro = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
  const std::uint64_t rw = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
  const std::string O = "/oldroot", N = "/newroot";

  // The host's top level, read-only, but for what the board has of its own.
  for (const std::string& name : host_top()) {
    if (name == "dev" || name == "proc" || name == "sys" || name == "tmp" || name == "server" || name == "var")
      continue;
    const std::string host = "/" + name;
    struct stat hs;
    if (lstat(host.c_str(), &hs) != 0) continue;
    if (S_ISLNK(hs.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
      if (n > 0) add(Step::kSymlink, std::string(target, n), N + host, "the link " + host, true);
      continue;
    }
    if (!S_ISDIR(hs.st_mode) && !S_ISREG(hs.st_mode)) continue;
    add(S_ISDIR(hs.st_mode) ? Step::kMkdir : Step::kFile, "", N + host, host);
    add(Step::kBind, O + host, N + host, host + " from the host").rec = true;
    Step& a = add(Step::kAttr, "", N + host, host + " read-only");
    a.attr = ro;
    a.rec = true;
  }
  // Writable host directories, outer ones first, and the board root; /tmp
  // is one of them unless the config leaves it out.
  std::vector<std::string> writable;
  for (const auto& w : config.writable) {
    const std::string r = real_dir(w);
    if (!r.empty() && !never_writable(r)) writable.push_back(r);
  }
  writable.push_back(root);
  std::sort(writable.begin(), writable.end());
  writable.erase(std::unique(writable.begin(), writable.end()), writable.end());
  const bool tmp_writable = std::find(writable.begin(), writable.end(), "/tmp") != writable.end();
  add(Step::kMkdir, "", N + "/tmp", "/tmp");
  add(Step::kBind, O + "/tmp", N + "/tmp", "/tmp from the host").rec = true;
  {
    Step& a = add(Step::kAttr, "", N + "/tmp", tmp_writable ? "/tmp without devices" : "/tmp read-only");
    a.attr = tmp_writable ? rw : ro;
    a.rec = true;
  }
  // The board's own directories.
  for (const char* d : {"server", "var"}) {
    const std::string b = std::string("/") + d;
    add(Step::kMkdir, "", N + b, b);
    add(Step::kBind, O + root + b, N + b, b + " from the board root");
    add(Step::kAttr, "", N + b, b + " without devices").attr = rw;
  }
  std::vector<std::string> bound;
  for (const auto& w : writable) {
    if (std::any_of(bound.begin(), bound.end(), [&](const std::string& b) { return under(w, b.c_str()); }))
      continue;  // writable already
    bound.push_back(w);
    if (w == "/tmp") continue;
    add(Step::kBind, O + w, N + w, w + " writable").rec = true;
    Step& a = add(Step::kAttr, "", N + w, w + " without devices");
    a.attr = rw;
    a.rec = true;
  }
  // /proc: the host's (no pid namespace), its kernel settings read-only.
  add(Step::kMkdir, "", N + "/proc", "/proc");
  add(Step::kBind, O + "/proc", N + "/proc", "/proc from the host").rec = true;
  for (const char* p : {"sys", "sysrq-trigger", "irq", "bus"}) {
    const std::string d = N + "/proc/" + p;
    add(Step::kBind, d, d, std::string("/proc/") + p, true).rec = true;
    Step& a = add(Step::kAttr, "", d, std::string("/proc/") + p + " read-only", true);
    a.attr = ro;
    a.rec = true;
  }
  // /sys read-only: the board network's own sysfs when it has one.
  add(Step::kMkdir, "", N + "/sys", "/sys");
  if (own_net) {
    add(Step::kSysfs, O + "/sys", N + "/sys", "/sys of the board's network");
  } else {
    add(Step::kBind, O + "/sys", N + "/sys", "/sys from the host").rec = true;
    Step& a = add(Step::kAttr, "", N + "/sys", "/sys read-only");
    a.attr = ro;
    a.rec = true;
  }
  // The board's /dev.
  const std::string D = N + "/dev";
  add(Step::kMkdir, "", D, "/dev");
  add(Step::kTmpfs, "mode=0755", D, "the board's /dev");
  std::vector<std::string> nodes;
  for (const char* f : kHostDevFiles) nodes.push_back(std::string("/dev/") + f);
  for (const auto& d : config.devices)
    if (under(d, "/dev") && d.find("/../") == std::string::npos) nodes.push_back(d);
  for (const auto& n : nodes) {
    struct stat ds;
    if (stat(n.c_str(), &ds) != 0) continue;
    for (std::size_t at = n.find('/', 5); at != std::string::npos; at = n.find('/', at + 1))
      add(Step::kMkdir, "", N + n.substr(0, at), n.substr(0, at));
    add(Step::kFile, "", N + n, n);
    add(Step::kBind, O + n, N + n, n + " from the host");
  }
  add(Step::kMkdir, "", D + "/pts", "/dev/pts");
  add(Step::kBind, O + "/dev/pts", D + "/pts", "/dev/pts from the host").rec = true;
  add(Step::kMkdir, "", D + "/shm", "/dev/shm");
  add(Step::kTmpfs, "mode=1777", D + "/shm", "/dev/shm");
  add(Step::kSymlink, "/proc/self/fd", D + "/fd", "/dev/fd");
  add(Step::kSymlink, "/proc/self/fd/0", D + "/stdin", "/dev/stdin");
  add(Step::kSymlink, "/proc/self/fd/1", D + "/stdout", "/dev/stdout");
  add(Step::kSymlink, "/proc/self/fd/2", D + "/stderr", "/dev/stderr");
  // The entries made here show no time of their own (the board's nodes
  // neither): the same listing in every run.
  for (const char* e : {"fd", "stdin", "stdout", "stderr", "shm", ""})
    add(Step::kEpoch, "", *e ? D + "/" + e : D, std::string("/dev/") + e + "'s time", true);
  add(Step::kDevClone, "", D, "the twin's hold on /dev");
  add(Step::kAttr, "", D, "/dev read-only").attr = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC;
  add(Step::kEpoch, "", N, "the root's time", true);
  add(Step::kAttr, "", N, "the root read-only").attr = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;

  // The keeper's socket for join_board, made here in the host's tree.
  sb->sock_path_ = dir + "/sandbox.sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (sb->sock_path_.size() >= sizeof sa.sun_path) {
    *err = "sandbox: the bridge directory's path is too long for a socket";
    return nullptr;
  }
  memcpy(sa.sun_path, sb->sock_path_.c_str(), sb->sock_path_.size() + 1);
  unlink(sb->sock_path_.c_str());
  int lis = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lis < 0 || bind(lis, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lis, 16) != 0) {
    *err = std::string("sandbox: no socket in the bridge directory: ") + strerror(errno);
    if (lis >= 0) close(lis);
    return nullptr;
  }
  chmod(sb->sock_path_.c_str(), 0600);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    *err = std::string("sandbox: ") + strerror(errno);
    close(lis);
    unlink(sb->sock_path_.c_str());
    return nullptr;
  }
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int net = config.net.path.empty() ? -1 : open(config.net.path.c_str(), O_RDONLY | O_CLOEXEC);
  auto lift = [](int& fd) {  // the keeper keeps 0..2 for /dev/null
    if (fd >= 0 && fd < 3) {
      const int up = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      close(fd);
      fd = up;
    }
  };
  lift(lis);
  lift(pair[1]);
  lift(devnull);
  lift(net);
  auto cleanup = [&] {
    for (int fd : {lis, pair[0], pair[1], devnull, net})
      if (fd >= 0) close(fd);
    unlink(sb->sock_path_.c_str());
  };
  if (devnull < 0 || (!config.net.path.empty() && net < 0)) {
    *err = "sandbox: cannot open " + std::string(devnull < 0 ? "/dev/null" : config.net.path) + ": " + strerror(errno);
    cleanup();
    return nullptr;
  }
  const pid_t twin = getpid();
  const pid_t pid = fork();
  if (pid == 0) run_keeper(plan, pair[1], lis, devnull, net, twin);
  if (pid < 0) {
    *err = std::string("sandbox: fork: ") + strerror(errno);
    cleanup();
    return nullptr;
  }
  sb->keeper_ = pid;
  close(pair[1]);
  pair[1] = -1;
  for (int fd : {lis, devnull, net})
    if (fd >= 0) close(fd);
  lis = devnull = net = -1;
  sb->ctl_ = pair[0];
  pair[0] = -1;

  Report r{};
  int fds[4] = {-1, -1, -1, -1};
  pollfd p{sb->ctl_, POLLIN, 0};
  const int got = poll(&p, 1, 20'000) == 1 ? recv_fds(sb->ctl_, &r, fds, 4) : -1;
  if (got < 0 || r.ok != 1 || got != r.nfds) {
    for (int fd : fds)
      if (fd >= 0) close(fd);
    if (got < 0) {
      *err = "sandbox: the keeper ended before it reported";
    } else if (r.ok != 1) {
      const char* what = nullptr;
      std::string step;
      if (r.step >= 0 && r.step < static_cast<int>(plan.steps.size())) step = plan.steps[r.step].what;
      else if (r.step < 0 && -r.step - 1 < static_cast<int>(sizeof kSetup / sizeof kSetup[0]))
        what = kSetup[-r.step - 1];
      *err = "sandbox: " + (what ? std::string(what) : step) + ": " + strerror(r.err);
    } else {
      *err = "sandbox: the keeper passed too few descriptors";
    }
    return nullptr;  // the destructor ends the keeper
  }
  int at = 0;
  sb->mnt_fd_ = fds[at++];
  if (r.has_user) sb->user_fd_ = fds[at++];
  if (r.has_net) sb->net_fd_ = fds[at++];
  if (r.has_dev) sb->dev_fd_ = fds[at++];
  return sb;
}

Sandbox::~Sandbox() {
  if (ctl_ >= 0) close(ctl_);
  if (keeper_ > 0) {
    // It ends at the hang-up; a keeper still there after a second is ended.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, keeper_, 0));
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd < 0 || poll(&p, 1, 1000) != 1) kill(keeper_, SIGKILL);
    if (pidfd >= 0) close(pidfd);
    int st;
    while (waitpid(keeper_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : {user_fd_, mnt_fd_, net_fd_, dev_fd_})
    if (fd >= 0) close(fd);
  if (!sock_path_.empty()) unlink(sock_path_.c_str());
}

std::string Sandbox::unavailable() {
  static const std::string why = [] {
    // The first steps of a keeper, in a child: namespaces, a tmpfs, a
    // read-only bind.
    const bool user = geteuid() != 0;
    const std::string uid_map = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1\n";
    const std::string gid_map = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1\n";
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return std::string("no pipe: ") + strerror(errno);
    const pid_t pid = fork();
    if (pid == 0) {
      close(pipefd[0]);
      int step = 0;
      auto fail = [&] {
        const int e[2] = {step, errno};
        ssize_t w = write(pipefd[1], e, sizeof e);
        (void)w;
        _exit(1);
      };
      if (unshare(CLONE_NEWNS | (user ? CLONE_NEWUSER : 0)) != 0) fail();
      ++step;
      if (user && ((write_file("/proc/self/setgroups", "deny") != 0 && errno != ENOENT) ||
                   write_file("/proc/self/uid_map", uid_map.c_str()) != 0 ||
                   write_file("/proc/self/gid_map", gid_map.c_str()) != 0))
        fail();
      ++step;
      if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
          mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 || mkdir("/tmp/d", 0755) != 0 ||
          mount("/proc", "/tmp/d", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
          set_attr("/tmp/d", MOUNT_ATTR_RDONLY, true) != 0)
        fail();
      _exit(0);
    }
    close(pipefd[1]);
    int e[2] = {0, 0};
    const ssize_t n = pid > 0 ? read(pipefd[0], e, sizeof e) : -1;
    close(pipefd[0]);
    int st = 0;
    if (pid > 0) waitpid(pid, &st, 0);
    if (pid < 0) return std::string("fork: ") + strerror(errno);
    if (n == static_cast<ssize_t>(sizeof e)) {
      const char* what[] = {user ? "no user namespace" : "no mount namespace", "no user map", "no mounts"};
      return std::string(what[e[0] < 3 ? e[0] : 2]) + ": " + strerror(e[1]);
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? std::string() : std::string("the trial ended badly");
  }();
  return why;
}

int Sandbox::enter() const { return enter_fds(user_fd_, mnt_fd_, net_fd_, root_, keep_caps_, cap_last_); }

int Sandbox::join(int nstypes) const {
  if (user_fd_ >= 0 && setns(user_fd_, CLONE_NEWUSER) != 0) return -errno;
  if ((nstypes & CLONE_NEWNS) && setns(mnt_fd_, CLONE_NEWNS) != 0) return -errno;
  if ((nstypes & CLONE_NEWNET) && net_fd_ >= 0 && setns(net_fd_, CLONE_NEWNET) != 0) return -errno;
  return 0;
}

namespace {
bool dev_name_ok(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  for (const char* r : kReservedDev)
    if (name == r) return false;
  return true;
}
}  // namespace

int Sandbox::node_made(const std::string& name, unsigned major, unsigned minor, unsigned mode) {
  if (dev_fd_ < 0) return -EBADF;
  if (!dev_name_ok(name)) return -EINVAL;
  unlinkat(dev_fd_, name.c_str(), 0);  // a node of the same name made before goes
  // As root, the board's character device with its own number (the mount
  // is nodev: only the bridge opens it); otherwise an empty file of mode 0,
  // which nobody can open either.
  const int r = root_ ? mknodat(dev_fd_, name.c_str(), S_IFCHR | (mode & 0777), makedev(major, minor))
                      : mknodat(dev_fd_, name.c_str(), S_IFREG, 0);
  if (r != 0) return -errno;
  const timespec zero[2] = {{0, 0}, {0, 0}};
  utimensat(dev_fd_, name.c_str(), zero, AT_SYMLINK_NOFOLLOW);
  return 0;
}

int Sandbox::node_removed(const std::string& name) {
  if (dev_fd_ < 0) return -EBADF;
  if (!dev_name_ok(name)) return -EINVAL;
  return unlinkat(dev_fd_, name.c_str(), 0) == 0 ? 0 : -errno;
}

int Sandbox::join_board(const std::string& dir, std::string* err) {
  const std::string path = dir + "/sandbox.sock";
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return 1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    *err = "the bridge directory's path is too long";
    return -1;
  }
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *err = "the board's sandbox does not answer: " + std::string(strerror(errno));
    if (s >= 0) close(s);
    return -1;
  }
  Report r{};
  int fds[4] = {-1, -1, -1, -1};
  const int got = recv_fds(s, &r, fds, 4);
  close(s);
  if (got < 1 || got != r.nfds) {
    for (int fd : fds)
      if (fd >= 0) close(fd);
    *err = "the board's sandbox gave no namespaces";
    return -1;
  }
  int at = 0;
  const int mnt = fds[at++];
  const int user = r.has_user ? fds[at++] : -1;
  const int net = r.has_net ? fds[at++] : -1;
  const int e = enter_fds(user, mnt, net, r.root != 0, r.keep_caps, r.cap_last);
  for (int fd : fds)
    if (fd >= 0) close(fd);
  if (e != 0) {
    *err = "cannot enter the board's sandbox: " + std::string(strerror(-e));
    return -1;
  }
  return 0;
}

}  // namespace bridge
