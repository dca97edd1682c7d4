// FPGA infra-red output ports (see ir.h).
#include "ir.h"

#include <cstdio>

namespace hw::fpga {

IrPorts::IrPorts(twin::Kernel& k) : k_(k) { reset(); }

// Reset: every register 0, no port selected (see ir.h). An output that was
// on goes off, and its watchers see it.
void IrPorts::reset() {
  regs_.fill(0);
  select(0);
  selections_ = 0;
}

unsigned IrPorts::port_at(std::uint32_t offset) {
  if (offset % PORT_STRIDE != 0 || offset / PORT_STRIDE >= PORTS) return 0;
  return offset / PORT_STRIDE + 1;
}

void IrPorts::notify(unsigned port, bool level) {
  for (const Watcher& w : watchers_) w(port, level);
}

void IrPorts::select(unsigned port) {
  if (port == selected_) return;
  const unsigned old = selected_;
  selected_ = port;
  if (!emitter_) return;
  if (old) notify(old, false);
  if (port) notify(port, true);
}

void IrPorts::set_emitter(bool level) {
  if (level == emitter_) return;
  emitter_ = level;
  if (selected_) notify(selected_, level);
}

// The bus passes only 8- and 16-bit accesses at register offsets.
std::uint32_t IrPorts::mmio_read(std::uint32_t offset, unsigned width) {
  const unsigned port = port_at(offset);
  if (!port) return 0;
  const std::uint16_t v = regs_[port - 1];
  return width == 1 ? (v & 0xFFu) : v;
}

void IrPorts::mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  const unsigned port = port_at(offset);
  if (!port) return;
  const std::uint16_t v = static_cast<std::uint16_t>(width == 1 ? value & 0xFFu : value & 0xFFFFu);
  regs_[port - 1] = v;
  if (v == SELECT) {
    ++selections_;
    select(port);
    return;
  }
  char buf[112];
  std::snprintf(buf, sizeof buf, "IR: value 0x%04x written to IR_PORT%u selects nothing (only 0x00ff is modelled)", v,
                port);
  k_.model_warning(buf);
}

std::string IrPorts::reg_name(std::uint32_t offset) const {
  const unsigned port = port_at(offset);
  return port ? "IR_PORT" + std::to_string(port) : std::string();
}

}  // namespace hw::fpga
