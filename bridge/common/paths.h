// Board paths: the board's own file tree (/server, /var) lives in a host
// directory, the board root. A board path is resolved inside the root as
// if the root were "/": ".." stops at the root and symbolic links, absolute
// or relative, are followed within it, so nothing outside the root is
// reached through a board path. Everything else stays a host path.
#pragma once
#include <fcntl.h>
#include <sys/types.h>

#include <string>

namespace bridge {

// The top-level board directories mapped into the root.
constexpr const char* kBoardDirs[] = {"server", "var"};

// Whether open(2) with these flags takes a mode argument: O_CREAT, or
// O_TMPFILE, whose value includes O_DIRECTORY's bit, so that a plain
// O_DIRECTORY open must not be mistaken for it (it has no mode, and openat2
// refuses a mode without O_CREAT or O_TMPFILE).
constexpr bool open_takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// Lexical form of an absolute path: no "//", "." or ".." (".." above "/"
// stays at "/"). Relative paths come back unchanged.
std::string normalize_path(const char* path);

// True for an absolute path whose normalized form lies in a board
// directory.
bool is_board_path(const char* path);

class BoardRoot {
 public:
  BoardRoot() = default;
  explicit BoardRoot(const std::string& host_dir);
  ~BoardRoot();
  BoardRoot(const BoardRoot&) = delete;
  BoardRoot& operator=(const BoardRoot&) = delete;
  bool valid() const { return dirfd_ >= 0; }
  const std::string& host_dir() const { return dir_; }
  int dirfd() const { return dirfd_; }

  // open(2) of a board path inside the root; -1 with errno on failure.
  int open(const char* board_path, int flags, mode_t mode) const;
  // The directory holding the last component (O_PATH) and that component,
  // for the *at calls that must not follow a final symbolic link.
  int open_parent(const char* board_path, std::string* last) const;
  // Host path of a board path, resolved inside the root (for callers that
  // need a name, such as realpath); empty on failure.
  std::string host_path(const char* board_path) const;

 private:
  std::string dir_;
  int dirfd_ = -1;
};

}  // namespace bridge
