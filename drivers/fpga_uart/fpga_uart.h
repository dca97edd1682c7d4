// What user space passes to the FPGA serial ports (/dev/FPGA_Tavrel00..07):
// the line-settings record of ioctl command 1. Plain integer types only, so
// that the programs and the tests share it with the module.
#pragma once
#include <cstdint>

namespace fpga_uart {

// ioctl command of the serial-port nodes (the other one, FIONREAD, is the
// kernel's: <linux/fs.h> on the module side, <sys/ioctl.h> in programs).
constexpr unsigned FPGA_IOCTL_SET_LINE = 1;  // arg: user address of a FPGA_uart

// Line settings, 8 bytes, little-endian.
struct FPGA_uart {
  std::uint32_t baud;           // bit/s; must divide 460800 into a 16-bit divisor
  std::uint8_t data_bits;       // 5..8
  std::uint8_t parity;          // 0 none, 1 odd, 2 even
  std::uint8_t data_stop_bits;  // 1: one; 2: two (6..8 data bits); 32: one and a half (5 data bits)
  std::uint8_t reserved;
};
static_assert(sizeof(FPGA_uart) == 8, "the record is 8 bytes on the wire");

// The port's receive ring.
constexpr unsigned FPGA_READ_BUF_SIZE = 4096;
}  // namespace fpga_uart
