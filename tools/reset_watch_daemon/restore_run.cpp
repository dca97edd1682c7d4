// restore_run SRC DST: runs the daemon's restore once, as its own process,
// so that tests can stop it at any call (status 0: copied, 1: failed).
#include "restore.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  return cp_config(argv[1], argv[2]) == 0 ? 0 : 1;
}
