// Runs inside the preload library too: raw system calls only, so that
// nothing here re-enters the library's own open or close.
#include "bridge/common/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace bridge {

std::string normalize_path(const char* path) {
  if (!path || path[0] != '/') return path ? path : "";
  std::vector<std::string> parts;
  const char* p = path;
  while (*p) {
    while (*p == '/') ++p;
    const char* s = p;
    while (*p && *p != '/') ++p;
    std::string c(s, p - s);
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(c));
  }
  std::string out;
  for (const auto& c : parts) out += "/" + c;
  return out.empty() ? "/" : out;
}

bool is_board_path(const char* path) {
  if (!path || path[0] != '/') return false;
  std::string n = normalize_path(path);
  for (const char* d : kBoardDirs) {
    std::size_t len = std::strlen(d);
    if (n.compare(1, len, d) == 0 && (n.size() == len + 1 || n[len + 1] == '/')) return true;
  }
  return false;
}

namespace {
int openat2_in_root(int dirfd, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<unsigned>(flags);
  how.mode = open_takes_mode(flags) ? (mode & 07777) : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}
}  // namespace

BoardRoot::BoardRoot(const std::string& host_dir) : dir_(host_dir) {
  dirfd_ = static_cast<int>(syscall(SYS_openat, AT_FDCWD, host_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

BoardRoot::~BoardRoot() {
  if (dirfd_ >= 0) syscall(SYS_close, dirfd_);
}

int BoardRoot::open(const char* board_path, int flags, mode_t mode) const {
  if (dirfd_ < 0) {
    errno = ENOENT;
    return -1;
  }
  std::string n = normalize_path(board_path);
  return openat2_in_root(dirfd_, n.c_str(), flags, mode);
}

int BoardRoot::open_parent(const char* board_path, std::string* last) const {
  const std::string n = normalize_path(board_path);
  const std::size_t slash = n.rfind('/');  // normalized paths start with '/'
  const std::string dir = slash == 0 || slash == std::string::npos ? std::string("/") : n.substr(0, slash);
  std::string name = slash == std::string::npos ? n : n.substr(slash + 1);
  last->assign(name.empty() ? std::string(".") : name);
  return open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
}

std::string BoardRoot::host_path(const char* board_path) const {
  int fd = open(board_path, O_PATH | O_CLOEXEC, 0);
  if (fd < 0) return {};
  char link[64], buf[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = syscall(SYS_readlink, link, buf, sizeof buf - 1);
  syscall(SYS_close, fd);
  if (n < 0) return {};
  return std::string(buf, n);
}

}  // namespace bridge
