// Regular files of the host, opened for reading (see host_files.h).
#include "world/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace world {

namespace {
const char* kind(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "a special file";
}
}  // namespace

int open_regular_file(const std::string& path, std::string* err) {
  struct stat st {};
  // A device is not even opened (an open may do something to it).
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *err = path + " is " + kind(st.st_mode) + ", not a regular file";
    return -1;
  }
  // The name may change between the look and the open: O_NONBLOCK makes
  // the open of a FIFO return at once instead of waiting for a writer, and
  // the type is told again from what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *err = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    *err = "cannot read " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = path + " is " + kind(st.st_mode) + ", not a regular file";
    ::close(fd);
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace world
