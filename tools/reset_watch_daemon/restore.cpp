// cp_config: replace the live configuration database with its backup copy
// without ever leaving the live file truncated or partly written.
//
// The order of the steps is what makes a crash (power cut, kill) at any
// point harmless:
//   1. open the backup (a missing or unreadable backup stops here, before
//      anything beside the live database has been touched);
//   2. create a new file in the live file's directory (O_EXCL, a name no
//      other file has), copy the backup into it in 1024-byte reads, each
//      read written out completely, however many writes that takes;
//   3. give it the live file's owner, group and permission bits (0674 less
//      the umask when there is no live file yet), fsync it and close it: the
//      program that keeps the database must still own and reach it;
//   4. remove the rollback journal, write-ahead log and shared-memory index
//      ("-journal", "-wal", "-shm") of the old database: they describe the
//      old file's pages, and SQLite would otherwise replay them into the
//      restored one on its next open;
//   5. rename the new file over the live one (atomic: the path names either
//      the old file or the complete copy) and fsync the directory, so that
//      the rename itself survives a power cut.
// A failure in steps 2 and 3 removes the new file again and leaves the live
// database and its journals as they were. A crash before step 5 leaves at
// most the new file behind, under its own name.
#include "restore.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kNewFileMode = 0674;     // a live database made by the restore
constexpr int kTempNameTries = 100;       // other restores' leftovers with our pid
const char* const kJournalSuffixes[] = {"-journal", "-wal", "-shm"};

// Writes all `n` bytes, going on after short writes. -1 with errno set on
// failure; a write that stores nothing counts as a failure (no space).
int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (w == 0) {
      errno = ENOSPC;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// The owner and group the restored file must have: the live file's. False
// when there is no live file (the new file keeps the daemon's own).
bool target_owner(const char* dst, uid_t* uid, gid_t* gid) {
  struct stat st;
  if (stat(dst, &st) != 0) return false;
  *uid = st.st_uid;
  *gid = st.st_gid;
  return true;
}

// The permission bits the restored file must have.
mode_t target_mode(const char* dst) {
  struct stat st;
  if (stat(dst, &st) == 0) return st.st_mode & 07777;
  mode_t mask = umask(0);
  umask(mask);
  return kNewFileMode & ~mask;
}

// Creates the new file beside dst; its name goes to `tmp`. -1 on failure.
int create_temp(const char* dir, const char* base, char* tmp, size_t cap) {
  for (int i = 0; i < kTempNameTries; ++i) {
    int len = snprintf(tmp, cap, "%s/.%s.restore-%ld-%d", dir, base, static_cast<long>(getpid()), i);
    if (len < 0 || static_cast<size_t>(len) >= cap) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

// Opens and fsyncs a directory. -1 with errno set on failure.
int sync_dir(const char* dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  int r = fsync(fd);
  int saved = errno;
  close(fd);
  errno = saved;
  return r;
}

// Removes the journals of the database at `db`. -1 if one exists and cannot
// be removed.
int remove_journals(const char* db) {
  char path[PATH_MAX];
  for (const char* suffix : kJournalSuffixes) {
    int len = snprintf(path, sizeof path, "%s%s", db, suffix);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (unlink(path) < 0 && errno != ENOENT) return -1;
  }
  return 0;
}

}  // namespace

int cp_config(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) return -1;

  int in = open(src, O_RDONLY);
  if (in < 0) {
    perror("open src");
    return -1;
  }

  // The directory and the last component of dst.
  char dir[PATH_MAX];
  const char* slash = strrchr(dst, '/');
  const char* base = slash ? slash + 1 : dst;
  size_t dir_len = slash ? static_cast<size_t>(slash - dst) : 1;
  if (*base == '\0' || dir_len >= sizeof dir) {
    errno = *base == '\0' ? EISDIR : ENAMETOOLONG;
    perror("open des");
    close(in);
    return -1;
  }
  if (!slash)
    strcpy(dir, ".");
  else if (dir_len == 0)
    strcpy(dir, "/");
  else {
    memcpy(dir, dst, dir_len);
    dir[dir_len] = '\0';
  }

  const mode_t mode = target_mode(dst);
  uid_t uid = 0;
  gid_t gid = 0;
  const bool keep_owner = target_owner(dst, &uid, &gid);
  char tmp[PATH_MAX];
  int out = create_temp(dir_len == 0 ? "" : dir, base, tmp, sizeof tmp);
  if (out < 0) {
    perror("open des");
    close(in);
    return -1;
  }

  const char* failed = nullptr;
  char buf[1024];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = "read";
      break;
    }
    if (n == 0) break;
    if (write_all(out, buf, static_cast<size_t>(n)) < 0) {
      failed = "write";
      break;
    }
  }
  // Owner first: a change of owner may clear set-id bits that chmod sets.
  if (!failed && keep_owner && (uid != geteuid() || gid != getegid()) && fchown(out, uid, gid) < 0)
    failed = "chown";
  if (!failed && fchmod(out, mode) < 0) failed = "chmod";
  if (!failed && fsync(out) < 0) failed = "fsync";
  if (failed) perror(failed);
  // close reports delayed write errors of some file systems.
  if (close(out) < 0 && !failed) {
    failed = "close";
    perror(failed);
  }
  close(in);
  if (!failed && remove_journals(dst) < 0) {
    failed = "unlink";
    perror(failed);
  }
  if (!failed && rename(tmp, dst) < 0) {
    failed = "rename";
    perror(failed);
  }
  if (failed) {
    unlink(tmp);
    return -1;
  }
  if (sync_dir(dir) < 0) {
    perror("fsync");
    return -1;
  }
  return 0;
}
