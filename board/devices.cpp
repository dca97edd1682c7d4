// Board support: the platform devices of the Tavrel main board.
//
// Physical layout (SROM bank 4 = FPGA, 16-bit bus; bank 5 = DM9000):
//
//   device                       resource  start        size  meaning
//   FPGA_Tavrel_uart.0 .. .7     MEM 0     0x30000000   0x10  port n register at 0x30000000 + 0x10*n
//                                MEM 1     0x30000080   0x10  port n second window at 0x30000080 + 0x10*n
//                                IRQ 0     119                EINT18 (GPL10), shared by all ports
//   FPGA_Tavrel_irDA.11          MEM 0     0x30000100   0x48  IR port windows 1..8, 8 bytes apart
//                                IRQ 0     126                EINT25 (GPM2), IR receiver
//                                IRQ 1     119                EINT18, the serial ports' line
//   FPGA_Tavrel_relay.19         MEM 0     0x30000200   0x02  relay register
//   Tavrel_UART_Convert_Reset.0  -                            (the key is GPN2/EINT2, fixed in the driver)
//   Tavrel_Led.0                 -                            (GPN9..GPN11, fixed in the driver)
//   dm8000                       MEM 0     0x38000000   0x02  DM9000 index port (CMD = ADDR2 low)
//                                MEM 1     0x38000004   0x02  DM9000 data port (16-bit)
//                                IRQ 0     104                EINT3 (GPN3)
//
// Devices are registered in this order; the platform bus probes them in it,
// so the first serial port probed becomes /dev/FPGA_Tavrel00.
#include "board/devices.h"

#include <cstdio>
#include <cstring>

namespace board {

struct BoardDevices::Entry {
  platform_device pdev;
  std::vector<resource> res;
};

namespace {
resource mem(u32 start, u32 size) {
  resource r;
  r.start = start;
  r.end = start + size - 1;
  r.flags = IORESOURCE_MEM;
  return r;
}

resource irq_res(int n) {
  resource r;
  r.start = static_cast<resource_size_t>(n);
  r.end = static_cast<resource_size_t>(n);
  r.flags = IORESOURCE_IRQ;
  return r;
}
}  // namespace

platform_device* BoardDevices::add(const char* name, int id, std::vector<resource> res) {
  auto e = std::make_unique<Entry>();
  e->res = std::move(res);
  e->pdev.name = name;
  e->pdev.id = id;
  e->pdev.num_resources = static_cast<u32>(e->res.size());
  e->pdev.resource = e->res.empty() ? nullptr : e->res.data();
  platform_device* p = &e->pdev;
  entries_.push_back(std::move(e));
  order_.push_back(p);
  return p;
}

BoardDevices::BoardDevices() {
  for (unsigned n = 0; n < pa::UART_PORTS; ++n)
    add("FPGA_Tavrel_uart", static_cast<int>(n),
        {mem(pa::uart_port(n), pa::UART_WINDOW), mem(pa::uart_second(n), pa::UART_WINDOW), irq_res(irq::UART)});
  add("FPGA_Tavrel_irDA", devid::IR, {mem(pa::IR, pa::IR_SIZE), irq_res(irq::IR_RX), irq_res(irq::UART)});
  add("FPGA_Tavrel_relay", devid::RELAY, {mem(pa::RELAY, pa::RELAY_SIZE)});
  add("Tavrel_UART_Convert_Reset", devid::RESET_KEY, {});
  add("Tavrel_Led", devid::LED, {});
  add("dm8000", devid::DM9000,
      {mem(pa::DM9000_INDEX, pa::DM9000_PORT_SIZE), mem(pa::DM9000_DATA, pa::DM9000_PORT_SIZE), irq_res(irq::DM9000)});
}

BoardDevices::~BoardDevices() = default;

int BoardDevices::register_all() {
  for (platform_device* p : order_) {
    int err = platform_device_register(p);
    if (err) return err;
  }
  return 0;
}

}  // namespace board
