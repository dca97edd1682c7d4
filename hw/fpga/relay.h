// FPGA relay register: one byte of relay outputs on SROM bank 4.
//
// Register window: one 16-bit register at offset 0 (the board chooses the
// address). A write's low byte is the new relay state, bit n driving relay
// output n; the upper byte has no storage behind it (a nonzero upper byte is
// reported and ignored). An 8-bit write at offset 0 puts its byte on the low
// data lane and sets the state the same way. Reads return the state in the
// low byte, upper byte 0 (the FPGA drives the register back onto the bus).
//
// Reset value: the FPGA's relay register comes up as 0 here (all relays
// released); the board's FPGA reset value is not documented.
//
// Observable outputs: state(), output(n), and watchers called on every
// change with the virtual time, the old and the new state.
//
// Not modelled: relay switching time and contact bounce. The block takes 8-
// and 16-bit accesses at offset 0 (access_sizes()); the bus reports and
// refuses others (reads 0, writes dropped).
#pragma once
#include <twin/bus.h>
#include <twin/kernel.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hw::fpga {

class Relay : public twin::MmioDevice {
 public:
  static constexpr std::uint32_t WINDOW_SIZE = 2;
  static constexpr unsigned OUTPUTS = 8;
  using Watcher = std::function<void(twin::ns_t t, std::uint8_t old_state, std::uint8_t new_state)>;

  explicit Relay(twin::Kernel& k);

  std::uint8_t state() const { return state_; }
  bool output(unsigned n) const { return n < OUTPUTS && ((state_ >> n) & 1u); }
  void watch(Watcher w) { watchers_.push_back(std::move(w)); }
  std::uint64_t writes() const { return writes_; }
  void reset();

  std::uint32_t mmio_read(std::uint32_t offset, unsigned width) override;
  void mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) override;
  std::string reg_name(std::uint32_t offset) const override;
  twin::AccessSizes access_sizes() const override { return {twin::ACCESS_8 | twin::ACCESS_16, twin::NAMED_REGS}; }

 private:
  void set_state(std::uint8_t v);

  twin::Kernel& k_;
  std::uint8_t state_ = 0;  // the register
  std::uint64_t writes_ = 0;
  std::vector<Watcher> watchers_;
};

}  // namespace hw::fpga
