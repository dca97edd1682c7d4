// restore_run SRC DST: runs the daemon's restore once, as its own process,
// so that tests can stop it at any call (status 0: copied, 1: failed).
// restore_run --finish DST: what the daemon does at its start (status 0:
// nothing left to do or finished, 1: failed).
#include <string.h>

#include "restore.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (strcmp(argv[1], "--finish") == 0) return finish_restore(argv[2]) == 0 ? 0 : 1;
  return cp_config(argv[1], argv[2]) == 0 ? 0 : 1;
}
