// tavrel_host_sleeper MS [TEXT]: sleeps MS milliseconds on the host, then
// prints TEXT (if given) and exits 0. Built statically for the tests: the
// bridge's library never enters it, so as a board program it never reaches
// the board, and its sleep is the host's, not the board's.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: tavrel_host_sleeper MS [TEXT]\n", stderr);
    return 2;
  }
  const long ms = strtol(argv[1], nullptr, 10);
  timespec t{ms / 1000, (ms % 1000) * 1'000'000};
  while (nanosleep(&t, &t) != 0) {
  }
  if (argc > 2) puts(argv[2]);
  return 0;
}
