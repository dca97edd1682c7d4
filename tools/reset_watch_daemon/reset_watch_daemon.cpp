// reset_watch_daemon: waits in a read of the reset key's node for a long
// press, then writes a line to /var/out, restores the configuration
// database from its backup, flushes the file systems and restarts the board.
//
// Exit statuses: 0 when the node cannot be opened (nothing else happens),
// 0 in the parent after the fork, 1 when detaching or opening the log file
// fails. Otherwise the daemon ends with the restart of the board.
//
// At its start the daemon first finishes a restore that a crash cut short
// (restore.h), whatever comes next.
//
// A restart request that fails (the process lacks the privilege, say)
// returns here: the daemon then opens its log file again and waits for the
// next press, so the next event is logged through an open stream, never
// through the one closed before the request.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/reboot.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "restore.h"

namespace {

const char* const device_name[] = {
    "/dev/Tavrel_study_Led_v2",
    "/dev/Tavrel_UART_Reset",
    "/dev/Tavrel_irDA_study",
};

const char* const kBackupPath = "/server/backups/velm-config.db";
const char* const kLivePath = "/server/velm-config.db";
const char* const kLogPath = "/var/out";

// Detaches from the terminal and the session that started the daemon.
// Returns 0 in the child, -1 if fork fails, -2 if /dev/null cannot be
// opened; the parent exits with 0.
int daemonize() {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) exit(0);

  int fd = open("/dev/null", O_RDWR);
  if (fd < 0) return -2;
  dup2(fd, 0);
  dup2(fd, 1);
  dup2(fd, 2);
  if (fd > 2) close(fd);

  // Results not checked: the daemon names every file by its absolute path.
  setsid();
  chdir("/");
  return 0;
}

// Returns only when the restart request fails, with reboot's result.
int my_reboot() { return reboot(RB_AUTOBOOT); }

FILE* open_log() {
  FILE* out = fopen(kLogPath, "a");
  if (out == nullptr) {
    syslog(LOG_ERR, "fopen():%s", strerror(errno));
    exit(1);
  }
  syslog(LOG_INFO, "%s was opened.", kLogPath);
  return out;
}

}  // namespace

int main() {
  // A restore cut short by a crash or a power cut is finished (or its
  // unfinished copy removed) before anything else runs.
  finish_restore(kLivePath);

  int fd = open(device_name[1], O_RDWR);
  if (fd < 0) {
    printf("Can not Open %s device !\n", device_name[1]);
    return 0;
  }

  openlog("mydaemon", LOG_PID, LOG_DAEMON);
  if (daemonize() != 0) {
    syslog(LOG_ERR, "daemonize() failed!");
    exit(1);
  }
  syslog(LOG_INFO, "daemonize() successed!");

  FILE* out = open_log();

  // The daemon's start time, once: every log line carries it.
  char stamp[1024];
  time_t now = time(nullptr);
  struct tm* tm = localtime(&now);
  if (tm == nullptr || strftime(stamp, sizeof stamp, "%x\t%X", tm) == 0) stamp[0] = '\0';

  char answer[10];
  for (;;) {
    memset(answer, 0, sizeof answer);
    ssize_t n = read(fd, answer, sizeof answer);

    // Neither the byte nor the count matters: any completed read is a press.
    fprintf(out, "interrupt retun value:\t%d\t%s\n", static_cast<int>(n), stamp);
    cp_config(kBackupPath, kLivePath);
    // The line must reach the file system before the sync: the restart
    // that follows does not sync, and fclose comes after it.
    fflush(out);
    sync();
    fclose(out);
    my_reboot();

    // The restart was refused: keep watching with the log open again.
    out = open_log();
  }
}
