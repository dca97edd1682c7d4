// Board files: device nodes opened in the twin, board paths resolved
// inside the board root, and the descriptor calls on them (read, write,
// ioctl, fcntl, dup, stat, stdio).
#include "bridge/client/client.h"

using namespace bridge::proto;

namespace bridge::client {

// ---------------------------------------------------------- board files ---
bool is_dev_path(const char* path) { return path && strncmp(path, "/dev/", 5) == 0 && path[5] != '\0'; }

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
  return bridge::open_takes_mode(flags) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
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

// ------------------------------------------------------------ board /dev ---
// A directory stream of the board's /dev: a real stream of the host's /dev
// underneath (for dirfd and the like) and the board's names read from it.
struct BoardDir {
  DIR* real = nullptr;
  std::vector<std::string> names;  // ".", "..", then the nodes
  std::size_t next = 0;
  struct dirent64 entry;
};
constexpr int kBoardDirsMax = 64;
BoardDir* g_board_dirs[kBoardDirsMax];  // under g_lock

BoardDir* board_dir(DIR* d) {
  if (!d) return nullptr;
  pthread_mutex_lock(&g_lock);
  BoardDir* found = nullptr;
  for (BoardDir* b : g_board_dirs)
    if (b && b->real == d) found = b;
  pthread_mutex_unlock(&g_lock);
  return found;
}

// Unconfined only: in the sandbox /dev is the board's own directory.
bool is_board_dev_dir(const char* path) {
  return g_active && g_root && path && path[0] == '/' && bridge::normalize_path(path) == "/dev";
}

// The board's /dev, or nullptr with errno (the twin cannot be reached, or
// too many are open).
DIR* open_board_dev() {
  std::vector<char> names(kPayloadMax);
  Request req;
  req.op = Op::ListDev;
  Call c;
  c.req = req;
  c.rpay = names.data();
  c.rcap = names.size();
  if (!rpc(c)) return nullptr;
  auto* b = new BoardDir;
  b->names = {".", ".."};
  for (std::size_t at = 0; at < c.rlen;) {
    const std::size_t len = strnlen(names.data() + at, c.rlen - at);
    if (len) b->names.emplace_back(names.data() + at, len);
    at += len + 1;
  }
  b->real = R.opendir("/dev");
  if (!b->real) {
    delete b;
    return nullptr;
  }
  pthread_mutex_lock(&g_lock);
  bool kept = false;
  for (BoardDir*& slot : g_board_dirs)
    if (!slot && !kept) {
      slot = b;
      kept = true;
    }
  pthread_mutex_unlock(&g_lock);
  if (!kept) {
    R.closedir(b->real);
    delete b;
    errno = EMFILE;
    return nullptr;
  }
  return b->real;
}

struct dirent64* read_board_dir(BoardDir* b) {
  if (b->next >= b->names.size()) return nullptr;
  const std::string& n = b->names[b->next];
  memset(&b->entry, 0, sizeof b->entry);
  b->entry.d_ino = 1000 + b->next;  // never 0: that would mark a deleted entry
  b->entry.d_off = static_cast<off64_t>(b->next + 1);
  b->entry.d_reclen = sizeof b->entry;
  b->entry.d_type = b->next < 2 ? DT_DIR : DT_CHR;
  snprintf(b->entry.d_name, sizeof b->entry.d_name, "%s", n.c_str());
  ++b->next;
  return &b->entry;
}

// --------------------------------------------------------------- stdio ----
ssize_t cookie_read(void* c, char* buf, size_t n) {
  return read(static_cast<int>(reinterpret_cast<intptr_t>(c)), buf, n);
}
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

}  // namespace bridge::client

using namespace bridge::client;

#pragma GCC visibility push(default)
extern "C" {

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
  if (lane_fd_closed(fd)) return 0;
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
  if (oldfd != newfd && is_lane_fd(newfd) && R.fcntl(oldfd, F_GETFD) >= 0) lane_fd_closed(newfd);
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

int close_range(unsigned first, unsigned last, int flags) {
  resolve_all();
  if (!(flags & CLOSE_RANGE_CLOEXEC)) lane_range_closed(first, last);
  return static_cast<int>(syscall(SYS_close_range, first, last, flags));
}
void closefrom(int lowfd) {
  resolve_all();
  lane_range_closed(static_cast<unsigned>(std::max(lowfd, 0)), ~0u);
  static auto real = reinterpret_cast<void (*)(int)>(dlsym(RTLD_NEXT, "closefrom"));
  if (real) real(lowfd);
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
  resolve_all();
  if (is_board_dev_dir(path)) return open_board_dev();
  if (board_path(path)) {
    int fd = g_root->open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    DIR* d = fdopendir(fd);
    if (!d) R.close(fd);
    return d;
  }
  return R.opendir(path);
}
struct dirent64* readdir64(DIR* d) {
  resolve_all();
  if (BoardDir* b = board_dir(d)) return read_board_dir(b);
  return R.readdir64(d);
}
struct dirent* readdir(DIR* d) {
  resolve_all();
  // On this ABI the two records are one layout.
  static_assert(sizeof(struct dirent) == sizeof(struct dirent64));
  if (BoardDir* b = board_dir(d)) return reinterpret_cast<struct dirent*>(read_board_dir(b));
  return R.readdir(d);
}
void rewinddir(DIR* d) {
  resolve_all();
  if (BoardDir* b = board_dir(d)) b->next = 0;
  R.rewinddir(d);
}
int closedir(DIR* d) {
  resolve_all();
  if (BoardDir* b = board_dir(d)) {
    pthread_mutex_lock(&g_lock);
    for (BoardDir*& slot : g_board_dirs)
      if (slot == b) slot = nullptr;
    pthread_mutex_unlock(&g_lock);
    delete b;
  }
  return R.closedir(d);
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
  if (board_path(path))
    return at_board(path, [&](int d, const char* l) { return static_cast<int>(R.readlinkat(d, l, buf, n)); });
  return R.readlinkat(AT_FDCWD, path, buf, n);
}
int symlink(const char* target, const char* path) {
  if (board_path(path)) return at_board(path, [&](int d, const char* l) { return R.symlinkat(target, d, l); });
  return R.symlinkat(target, AT_FDCWD, path);
}

}  // extern "C"
#pragma GCC visibility pop
