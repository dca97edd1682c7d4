/* The peer figures of the bridge benchmark (see bench/README.md), built and
 * run by umockdev_peer.sh, never by the build: umockdev is only a point of
 * comparison, not a dependency.
 *
 *   umockdev_peer read N   N one-byte reads of the mocked /dev/ttyMOCK0, each
 *                          byte already waiting (umockdev's script replay
 *                          sent them in blocks of 2000)
 *   umockdev_peer rtt N    N round trips on it: write one byte, read the
 *                          byte umockdev's replay answers with
 *   umockdev_peer pipe N   N one-byte round trips over two pipes with a
 *                          forked echo process (the native figure)
 *
 * Prints "NAME ns_per_op". */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { kBatch = 2000 };

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int open_mock(void) {
  int fd = open("/dev/ttyMOCK0", O_RDWR | O_NOCTTY);
  if (fd < 0) {
    perror("/dev/ttyMOCK0");
    exit(1);
  }
  struct termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: umockdev_peer read|rtt|pipe N\n");
    return 2;
  }
  const long n = strtol(argv[2], NULL, 10);
  char b = 0;
  long long t0, t1;
  if (strcmp(argv[1], "read") == 0) {
    /* In batches of kBatch bytes (a terminal holds 4 KiB), as the bridge
     * benchmark reads its port's ring: the client asks for a batch with one
     * byte ('s'), waits until it is all there, then reads it byte by byte
     * with the clock running. */
    int fd = open_mock();
    long long spent = 0;
    for (long done = 0; done < n; done += kBatch) {
      b = 's';
      if (write(fd, &b, 1) != 1) return 1;
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return 1;
      usleep(20000);
      const long k = n - done < kBatch ? n - done : kBatch;
      t0 = now_ns();
      for (long i = 0; i < k; ++i)
        if (read(fd, &b, 1) != 1) return 1;
      spent += now_ns() - t0;
    }
    t0 = 0;
    t1 = spent;
  } else if (strcmp(argv[1], "rtt") == 0) {
    int fd = open_mock();
    t0 = now_ns();
    for (long i = 0; i < n; ++i) {
      b = 'p';
      if (write(fd, &b, 1) != 1 || read(fd, &b, 1) != 1 || b != 'q') return 1;
    }
    t1 = now_ns();
  } else {
    int ping[2], pong[2];
    if (pipe(ping) || pipe(pong)) return 1;
    pid_t child = fork();
    if (child == 0) {
      close(ping[1]);
      close(pong[0]);
      while (read(ping[0], &b, 1) == 1 && write(pong[1], &b, 1) == 1) {
      }
      _exit(0);
    }
    close(ping[0]);
    close(pong[1]);
    t0 = now_ns();
    for (long i = 0; i < n; ++i)
      if (write(ping[1], &b, 1) != 1 || read(pong[0], &b, 1) != 1) return 1;
    t1 = now_ns();
    close(ping[1]);
    waitpid(child, NULL, 0);
  }
  printf("%s %.0f\n", argv[1], (double)(t1 - t0) / (double)n);
  return 0;
}
