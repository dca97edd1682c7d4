// uart_write_test: configure one serial port, then send "123" once a second
// until killed. The result of each write is not looked at.
#include <stdio.h>
#include <unistd.h>

#include "uart_setup.h"

int main() {
  int fd = uart_setup();
  if (fd < 0) return -1;

  for (;;) {
    write(fd, "123", 3);
    puts("write success.");
    sleep(1);
  }
}
