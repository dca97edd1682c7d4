// FPGA relay register (see relay.h).
#include "relay.h"

#include <cstdio>

namespace hw::fpga {

Relay::Relay(twin::Kernel& k) : k_(k) { reset(); }

// Reset: 0, all relays released (see relay.h). Watchers see the change.
void Relay::reset() { set_state(0); }

void Relay::set_state(std::uint8_t v) {
  if (v == state_) return;
  std::uint8_t old = state_;
  state_ = v;
  for (const Watcher& w : watchers_) w(k_.now(), old, v);
}

// The bus passes only 8- and 16-bit accesses at offset 0 (access_sizes()).
std::uint32_t Relay::mmio_read(std::uint32_t offset, unsigned width) { return state_; }

void Relay::mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  char buf[96];
  if (width == 2 && (value & 0xFF00)) {
    std::snprintf(buf, sizeof buf, "RELAY: upper byte 0x%02x of write 0x%04x ignored", (value >> 8) & 0xFF,
                  value & 0xFFFF);
    k_.model_warning(buf);
  }
  ++writes_;
  set_state(static_cast<std::uint8_t>(value));
}

std::string Relay::reg_name(std::uint32_t offset) const { return offset == 0 ? "RELAY" : std::string(); }

}  // namespace hw::fpga
