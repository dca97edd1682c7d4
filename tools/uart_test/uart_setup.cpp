// Port and line-setting dialogue of uart_read_test and uart_write_test.
//
// Input that is not a number, or a port number outside the table, never
// indexes outside serial_name: such a port counts as one that cannot be
// opened (the perror line with ENOENT, and the ioctl on the invalid
// descriptor then fails). A setting that is not a number counts as "any
// other number" (115200,8,0,1).
#include "uart_setup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "fpga_uart.h"  // the module's line-settings record and ioctl command

namespace {

using fpga_uart::FPGA_uart;

const char* const serial_name[] = {
    "/dev/FPGA_Tavrel00", "/dev/FPGA_Tavrel01", "/dev/FPGA_Tavrel02", "/dev/FPGA_Tavrel03",
    "/dev/FPGA_Tavrel04", "/dev/FPGA_Tavrel05", "/dev/FPGA_Tavrel06", "/dev/FPGA_Tavrel07",
};
constexpr int kPorts = sizeof(serial_name) / sizeof(serial_name[0]);

struct Setting {
  int choice;
  FPGA_uart rec;
};
const Setting settings[] = {
    {1, {9600, 8, 0, 1, 0}},   {2, {115200, 8, 1, 1, 0}}, {3, {9600, 5, 0, 32, 0}}, {4, {115200, 7, 2, 1, 0}},
    {5, {115200, 6, 0, 2, 0}}, {6, {14400, 8, 0, 1, 0}},  {7, {19200, 8, 0, 1, 0}}, {8, {38400, 8, 0, 1, 0}},
    {9, {56000, 8, 0, 1, 0}},  {10, {57600, 8, 0, 1, 0}},
};
constexpr FPGA_uart kDefault = {115200, 8, 0, 1, 0};

FPGA_uart setting_for(int choice) {
  for (const Setting& s : settings)
    if (s.choice == choice) return s.rec;
  return kDefault;
}

}  // namespace

int uart_setup(void) {
  for (int i = 0; i < kPorts; i++) {
    char line[32];
    snprintf(line, sizeof line, "%d:%s", i, serial_name[i] + 5);  // without "/dev/"
    puts(line);
  }

  int port = -1;
  printf("please input the open serial:");
  scanf("%d", &port);

  int fd = -1;
  if (port >= 0 && port < kPorts) {
    fd = open(serial_name[port], O_RDWR);
  } else {
    errno = ENOENT;
  }
  if (fd < 0) perror("Cannot Open Serial Port !\n");

  puts("1: 9600,8,0,1  2: 115200,8,1,1   3: 9600,5,0,1.5 ");
  puts("4: 115200,7,2,1 5: 115200,6,0,2");
  puts("6: 14400,8,0,1");
  puts("7: 19200,8,0,1");
  puts("8: 38400,8,0,1");
  puts("9: 56000,8,0,1");
  puts("10: 57600,8,0,1");

  int choice = 0;
  printf("please input the serial setting:");
  scanf("%d", &choice);

  FPGA_uart rec = setting_for(choice);
  printf("%d,%d,%d,%d\n", (int)rec.baud, rec.data_bits, rec.parity, rec.data_stop_bits);

  if (ioctl(fd, fpga_uart::FPGA_IOCTL_SET_LINE, &rec) < 0) {
    puts("Call cmd IOCPRINT fail");
    return -1;
  }
  return fd;
}
