// The Tavrel board's platform devices: the one place that says where the
// FPGA windows and the DM9000 ports sit on the SoC's static-memory bus.
#pragma once
#include <linux/ioport.h>
#include <linux/platform_device.h>
#include <soc/map.h>

#include <memory>
#include <string>
#include <vector>

namespace board {

// Physical address map of the board's off-chip peripherals. Bank 4
// (0x30000000) is the FPGA, bank 5 (0x38000000) the DM9000. The table in
// devices.cpp and docs/architecture.md describe the same layout.
namespace pa {
constexpr u32 FPGA = soc::pa_srom_bank(4);  // 0x30000000
constexpr u32 FPGA_SIZE = 0x1000;           // decoded part of bank 4
constexpr u32 UART_WINDOW = 0x10;
constexpr unsigned UART_PORTS = 8;
// Port n's register window (memory resource 0; the port register is its
// first half-word) and its second window (memory resource 1).
constexpr u32 uart_port(unsigned n) { return FPGA + 0x000 + n * UART_WINDOW; }
constexpr u32 uart_second(unsigned n) { return FPGA + 0x080 + n * UART_WINDOW; }
constexpr u32 IR = FPGA + 0x100;  // eight port windows, 8 bytes apart
constexpr u32 IR_SIZE = 0x48;     // 72 bytes: window 8 is 16 bytes at +56
constexpr u32 RELAY = FPGA + 0x200;
constexpr u32 RELAY_SIZE = 2;  // one 16-bit register

constexpr u32 DM9000 = soc::pa_srom_bank(5);  // 0x38000000
// The chip's CMD pin is wired to ADDR2: index port at +0, data port at +4.
constexpr u32 DM9000_INDEX = DM9000;
constexpr u32 DM9000_DATA = DM9000 + 4;
constexpr u32 DM9000_PORT_SIZE = 2;  // 16-bit bus: 16-bit transfers
}  // namespace pa

// Interrupt numbers of the board's lines (IRQ_EINT(n) = 101 + n).
namespace irq {
constexpr int EINT_BASE = 101;
constexpr int eint(int n) { return EINT_BASE + n; }
constexpr int UART = eint(18);      // 119, GPL10, all eight serial ports
constexpr int IR_RX = eint(25);     // 126, GPM2
constexpr int DM9000 = eint(3);     // 104, GPN3
constexpr int RESET_KEY = eint(2);  // 103, GPN2 (the driver requests it itself)
}  // namespace irq

// Platform device ids. The serial ports are numbered by port; the relay
// carries the number of its node (19) so that the frame's id-bearing
// messages name the same number as the node; the single reset-key and LED
// devices are id 0; the DM9000 is the only one of its kind (-1).
namespace devid {
constexpr int IR = 11;
constexpr int RELAY = 19;
constexpr int RESET_KEY = 0;
constexpr int LED = 0;
constexpr int DM9000 = -1;
}  // namespace devid

// The board's device records with their resources; the board owns them for
// the life of its kernel.
class BoardDevices {
 public:
  BoardDevices();
  ~BoardDevices();
  BoardDevices(const BoardDevices&) = delete;
  // platform_device_register for every device, in board order. Returns 0 or
  // the first error (devices registered before it stay registered).
  int register_all();
  const std::vector<platform_device*>& devices() const { return order_; }

 private:
  struct Entry;
  platform_device* add(const char* name, int id, std::vector<resource> res);
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<platform_device*> order_;
};

}  // namespace board
