// uart_read_test: configure one serial port, then print every byte it
// receives on a line of its own, until killed.
//
// A read interrupted by a signal is simply repeated; any other failed read
// ends the tool with status 255 after a perror line. The terminating zero
// is only ever stored at an index from 0 to the count read, inside buf.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "uart_setup.h"

int main() {
  int fd = uart_setup();
  if (fd < 0) return -1;

  char buf[1024];
  for (;;) {
    ssize_t n = read(fd, buf, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("read");
      return -1;
    }
    buf[n] = '\0';
    puts(buf);
  }
}
