// A board program that reads a command's output through popen(3) and
// sleeps on the board right after starting it, then prints what it read and
// the board time: a child that is not waited for while it starts shows as a
// later time (the clock tests).
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: tavrel_popen_probe COMMAND\n");
    return 2;
  }
  FILE* p = popen(argv[1], "r");
  if (!p) {
    perror("popen");
    return 1;
  }
  usleep(100000);
  char line[256];
  while (fgets(line, sizeof line, p)) fputs(line, stdout);
  const int st = pclose(p);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  printf("status %d at %ld.%03ld\n", st, static_cast<long>(ts.tv_sec), ts.tv_nsec / 1000000);
  return 0;
}
