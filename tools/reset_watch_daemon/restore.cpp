// cp_config: replace the live configuration database with its backup copy
// without ever leaving the live file truncated or partly written, in steps
// that the daemon's next start (finish_restore) completes or cleans up
// after a crash (power cut, kill) at any point.
//
// Names beside the live file D, in its directory:
//   .D.restore-PID-N  a copy being made: unfinished, removed by the next
//                     start;
//   .D.new            a complete, durable copy: the restore is decided and
//                     only goes forward from here; the next start finishes
//                     it.
//
// The steps, in the order that makes that hold:
//   1. open the backup (a missing or unreadable backup stops here, before
//      anything beside the live database has been touched);
//   2. create .D.restore-PID-N (O_EXCL, a name no other file has), copy the
//      backup into it in 1024-byte reads, each read written out completely,
//      however many writes that takes;
//   3. give it the live file's owner, group and permission bits (0674 less
//      the umask when there is no live file yet), fsync it and close it: the
//      program that keeps the database must still own and reach it;
//   4. mark it complete: rename it to .D.new and fsync the directory. A
//      failure up to here removes the copy again and leaves the live
//      database and its journals as they were;
//   5. remove the rollback journal, write-ahead log and shared-memory index
//      ("-journal", "-wal", "-shm") of the old database: they describe the
//      old file's pages, and SQLite would otherwise replay them into the
//      restored one on its next open. fsync the directory, so that no
//      removal can come undone once the rename below is durable;
//   6. rename .D.new over D (atomic: the path names either the old file or
//      the complete copy) and fsync the directory, so that the rename
//      itself survives a power cut.
// Steps 5 and 6 are what finish_restore does with a .D.new it finds. A
// crash between them leaves the old file without its journal (unsound if a
// transaction was half written into it) until the next start renames the
// copy over it; a failure in 5 or 6 leaves .D.new for the next start too.
#include "restore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kNewFileMode = 0674;  // a live database made by the restore
constexpr int kTempNameTries = 100;    // other restores' leftovers with our pid
const char* const kJournalSuffixes[] = {"-journal", "-wal", "-shm"};
const char* const kCopyInfix = ".restore-";  // .D.restore-PID-N
const char* const kMarkedSuffix = ".new";    // .D.new

// The live file's directory and the names beside it.
struct Names {
  char dir[PATH_MAX];     // for opendir and fsync ("/" for a file in the root)
  char prefix[PATH_MAX];  // what a sibling's name is appended to ("" in the root)
  const char* base;       // the live file's last component
  char marked[PATH_MAX];  // .D.new
};

// false with errno set when `dst` has no last component or is too long.
bool split(const char* dst, Names* n) {
  const char* slash = strrchr(dst, '/');
  n->base = slash ? slash + 1 : dst;
  size_t dir_len = slash ? static_cast<size_t>(slash - dst) : 1;
  if (*n->base == '\0') {
    errno = EISDIR;
    return false;
  }
  if (dir_len >= sizeof n->dir) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (!slash) {
    strcpy(n->dir, ".");
  } else if (dir_len == 0) {
    strcpy(n->dir, "/");
  } else {
    memcpy(n->dir, dst, dir_len);
    n->dir[dir_len] = '\0';
  }
  strcpy(n->prefix, slash && dir_len == 0 ? "" : n->dir);
  int len = snprintf(n->marked, sizeof n->marked, "%s/.%s%s", n->prefix, n->base, kMarkedSuffix);
  if (len < 0 || static_cast<size_t>(len) >= sizeof n->marked) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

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

// Creates the copy's file beside dst; its name goes to `tmp`. -1 on failure.
int create_temp(const Names& n, char* tmp, size_t cap) {
  for (int i = 0; i < kTempNameTries; ++i) {
    int len = snprintf(tmp, cap, "%s/.%s%s%ld-%d", n.prefix, n.base, kCopyInfix, static_cast<long>(getpid()), i);
    if (len < 0 || static_cast<size_t>(len) >= cap) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

// Opens and fsyncs a directory. -1 with errno set on failure. EINVAL says
// that the file system cannot sync a directory at all: there is nothing
// better to wait for, so that counts as done and the steps go on in order.
int sync_dir(const char* dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno == EINVAL ? 0 : -1;
  int r = fsync(fd);
  int saved = errno;
  close(fd);
  errno = saved;
  return r < 0 && saved == EINVAL ? 0 : r;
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

// Steps 5 and 6: the marked copy replaces dst. 0, or -1 after perror.
int replace_with_marked(const Names& n, const char* dst) {
  const char* failed = nullptr;
  if (remove_journals(dst) < 0) failed = "unlink";
  else if (sync_dir(n.dir) < 0) failed = "fsync";
  else if (rename(n.marked, dst) < 0) failed = "rename";
  else if (sync_dir(n.dir) < 0) failed = "fsync";
  if (failed) {
    perror(failed);
    return -1;
  }
  return 0;
}

// True for the name of a copy that a restore was making (.D.restore-...).
bool unfinished_copy(const char* name, const char* base) {
  size_t base_len = strlen(base), infix_len = strlen(kCopyInfix);
  return name[0] == '.' && strncmp(name + 1, base, base_len) == 0 &&
         strncmp(name + 1 + base_len, kCopyInfix, infix_len) == 0;
}

}  // namespace

int cp_config(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) return -1;

  int in = open(src, O_RDONLY);
  if (in < 0) {
    perror("open src");
    return -1;
  }

  Names n;
  if (!split(dst, &n)) {
    perror("open des");
    close(in);
    return -1;
  }

  const mode_t mode = target_mode(dst);
  uid_t uid = 0;
  gid_t gid = 0;
  const bool keep_owner = target_owner(dst, &uid, &gid);
  char tmp[PATH_MAX];
  int out = create_temp(n, tmp, sizeof tmp);
  if (out < 0) {
    perror("open des");
    close(in);
    return -1;
  }

  const char* failed = nullptr;
  char buf[1024];
  for (;;) {
    ssize_t got = read(in, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      failed = "read";
      break;
    }
    if (got == 0) break;
    if (write_all(out, buf, static_cast<size_t>(got)) < 0) {
      failed = "write";
      break;
    }
  }
  // Owner first: a change of owner may clear set-id bits that chmod sets.
  if (!failed && keep_owner && (uid != geteuid() || gid != getegid()) && fchown(out, uid, gid) < 0) failed = "chown";
  if (!failed && fchmod(out, mode) < 0) failed = "chmod";
  if (!failed && fsync(out) < 0) failed = "fsync";
  if (failed) perror(failed);
  // close reports delayed write errors of some file systems.
  if (close(out) < 0 && !failed) {
    failed = "close";
    perror(failed);
  }
  close(in);

  // The mark: a .D.new is always complete and durable.
  if (!failed && rename(tmp, n.marked) < 0) {
    failed = "rename";
    perror(failed);
  }
  if (failed) {
    unlink(tmp);
    return -1;
  }
  if (sync_dir(n.dir) < 0) {
    // Not known to be durable: undone, as if the copy had failed. Nothing
    // of the old database has been touched yet.
    perror("fsync");
    unlink(n.marked);
    return -1;
  }
  return replace_with_marked(n, dst);
}

int finish_restore(const char* dst) {
  if (dst == nullptr) return -1;
  Names n;
  if (!split(dst, &n)) {
    perror("restore");
    return -1;
  }

  int result = 0;
  struct stat st;
  if (lstat(n.marked, &st) == 0) {
    if (replace_with_marked(n, dst) < 0) result = -1;
  } else if (errno != ENOENT) {
    perror("stat");
    result = -1;
  }

  DIR* d = opendir(n.dir);
  if (d == nullptr) {
    perror("opendir");
    return -1;
  }
  char path[PATH_MAX];
  for (struct dirent* e; (e = readdir(d)) != nullptr;) {
    if (!unfinished_copy(e->d_name, n.base)) continue;
    int len = snprintf(path, sizeof path, "%s/%s", n.prefix, e->d_name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) continue;
    if (unlink(path) < 0 && errno != ENOENT) {
      perror("unlink");
      result = -1;
    }
  }
  closedir(d);
  return result;
}
