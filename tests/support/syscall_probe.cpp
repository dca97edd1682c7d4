// tavrel_syscall_probe ACTION...: raw system calls that the board programs'
// system-call filter must keep from the host, for the tests (built dynamic
// and static). Prints "ACTION RESULT" per action: the call's return value,
// or -1 and the errno's name.
//
// Actions: kexec_load, kexec_file_load, init_module, finit_module,
// delete_module, reboot-cad-off (RB_DISABLE_CAD), reboot-bad-cmd (an
// unknown command), reboot-bad-magic, reboot (RB_AUTOBOOT: prints
// "rebooting" first, never returns on the board), fork-reboot (a child
// makes the RB_AUTOBOOT call; the parent waits for it), create PATH (a
// raw open with O_CREAT), rename FROM TO (a raw rename).
//
// It makes none of these calls unless it runs under one more seccomp filter
// than its parent process: started anywhere else (by hand, or by a runner
// that installs no filter) it prints "no filter" and exits with 2 instead
// of restarting the machine it runs on.
#include <errno.h>
#include <fcntl.h>
#include <linux/reboot.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// "Seccomp_filters:" of /proc/PID/status; -1 if unknown.
long filters_of(const char* pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%s/status", pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  long n = -1, mode = -1;
  while (fgets(line, sizeof line, f)) {
    sscanf(line, "Seccomp: %ld", &mode);
    sscanf(line, "Seccomp_filters: %ld", &n);
  }
  fclose(f);
  return mode == 2 ? n : 0;
}

bool filtered() {
  char parent[32];
  snprintf(parent, sizeof parent, "%ld", static_cast<long>(getppid()));
  const long mine = filters_of("self"), theirs = filters_of(parent);
  return getppid() > 1 && mine > 0 && theirs >= 0 && mine > theirs;
}

const char* err_name(int e) {
  switch (e) {
    case EPERM: return "EPERM";
    case EINVAL: return "EINVAL";
    case ENOSYS: return "ENOSYS";
    case EFAULT: return "EFAULT";
    case ENOENT: return "ENOENT";
    case EBADF: return "EBADF";
    case EROFS: return "EROFS";
    case EACCES: return "EACCES";
  }
  return "other";
}

void report(const char* action, long r) {
  if (r < 0) printf("%s -1 %s\n", action, err_name(errno));
  else printf("%s %ld\n", action, r);
  fflush(stdout);
}

long raw_reboot(unsigned magic1, unsigned cmd) {
  return syscall(SYS_reboot, magic1, LINUX_REBOOT_MAGIC2, cmd, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (!filtered()) {
    puts("no filter");
    return 2;
  }
  static const char image[] = "not a module";
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "kexec_load") == 0) {
      report(a, syscall(SYS_kexec_load, 0ul, 0ul, nullptr, 0ul));
    } else if (strcmp(a, "kexec_file_load") == 0) {
      report(a, syscall(SYS_kexec_file_load, -1, -1, 0ul, "", 0ul));
    } else if (strcmp(a, "init_module") == 0) {
      report(a, syscall(SYS_init_module, image, sizeof image, ""));
    } else if (strcmp(a, "finit_module") == 0) {
      report(a, syscall(SYS_finit_module, -1, "", 0));
    } else if (strcmp(a, "delete_module") == 0) {
      report(a, syscall(SYS_delete_module, "tavrel_no_such_module", O_NONBLOCK));
    } else if (strcmp(a, "reboot-cad-off") == 0) {
      report(a, raw_reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_CMD_CAD_OFF));
    } else if (strcmp(a, "reboot-bad-cmd") == 0) {
      report(a, raw_reboot(LINUX_REBOOT_MAGIC1, 0x12345678));
    } else if (strcmp(a, "reboot-bad-magic") == 0) {
      report(a, raw_reboot(0x12345678, LINUX_REBOOT_CMD_RESTART));
    } else if (strcmp(a, "reboot") == 0) {
      puts("rebooting");
      fflush(stdout);
      report(a, raw_reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_CMD_RESTART));
    } else if (strcmp(a, "fork-reboot") == 0) {
      const pid_t child = fork();
      if (child == 0) {
        puts("child rebooting");
        fflush(stdout);
        report(a, raw_reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_CMD_RESTART));
        _exit(0);
      }
      int st = 0;
      waitpid(child, &st, 0);
      printf("child %s\n", WIFSIGNALED(st) ? "killed" : "exited");
      fflush(stdout);
    } else if (strcmp(a, "create") == 0 && i + 1 < argc) {
      const long fd = syscall(SYS_openat, AT_FDCWD, argv[++i], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      report(a, fd < 0 ? fd : 0);
      if (fd >= 0) close(static_cast<int>(fd));
    } else if (strcmp(a, "rename") == 0 && i + 2 < argc) {
      report(a, syscall(SYS_renameat2, AT_FDCWD, argv[i + 1], AT_FDCWD, argv[i + 2], 0));
      i += 2;
    } else {
      printf("%s unknown\n", a);
      return 1;
    }
  }
  return 0;
}
