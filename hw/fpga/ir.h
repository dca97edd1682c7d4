// FPGA infra-red output ports: the emitter's port selection on SROM bank 4.
//
// The SoC makes the IR emitter signal itself, on its pin GPL8 (the driver
// switches it by software at the carrier rate). The FPGA passes that signal
// to one of its eight IR output ports, each an LED driver with its own
// emitter. Which port gets it is chosen through eight 16-bit registers.
//
// Register window: 72 bytes (the board places it at 0x30000100). Port n
// (1 to 8) has one register, IR_PORTn, at offset 8 * (n - 1). The driver maps
// each port as a 16-byte window starting at its register, so a window also
// covers the next port's register (neighbouring windows overlap by 8 bytes)
// and window 8 ends at offset 72. The other offsets hold no register.
//
// Behaviour (the FPGA design is the board's own and not documented; this is
// the model's choice, made so that a code sent on the wrong port is seen on
// that port):
//  - Writing 0x00FF to IR_PORTn selects port n: from that write on, the
//    emitter signal reaches port n and no other, until another port is
//    selected. Writing 0x00FF to the selected port again changes nothing.
//  - Any other value is stored (it reads back) but selects nothing; it is
//    reported through Kernel::model_warning() as a value whose meaning is
//    not modelled.
//  - Reads return the register's last value.
//  - At reset every register is 0 and no port is selected: the emitter
//    reaches no output until the first selection.
// A port's output follows the emitter at once (the LED driver's delay is not
// modelled): output(n) = emitter && selected() == n. Watchers see every
// change of a port's output with the time, including the ones a new
// selection makes while the emitter is on.
//
// Accesses: 8- and 16-bit at a register's offset (access_sizes()); an 8-bit
// access reaches the register's low byte (a write clears its upper byte, as
// the FPGA latches the whole data bus). The bus reports and refuses others
// (reads 0, writes dropped).
//
// Not modelled: anything else the FPGA's IR block might do.
#pragma once
#include <twin/bus.h>
#include <twin/kernel.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hw::fpga {

class IrPorts : public twin::MmioDevice {
 public:
  static constexpr std::uint32_t WINDOW_SIZE = 72;
  static constexpr unsigned PORTS = 8;  // numbered 1 to 8
  static constexpr std::uint32_t PORT_STRIDE = 8;
  static constexpr std::uint16_t SELECT = 0x00FF;
  using Watcher = std::function<void(unsigned port, bool level)>;

  explicit IrPorts(twin::Kernel& k);

  // The emitter signal from the SoC's GPL8.
  void set_emitter(bool level);
  bool emitter() const { return emitter_; }
  unsigned selected() const { return selected_; }  // 0: none
  bool output(unsigned port) const { return emitter_ && port != 0 && port == selected_; }
  std::uint16_t reg(unsigned port) const { return port >= 1 && port <= PORTS ? regs_[port - 1] : 0; }
  void watch(Watcher w) { watchers_.push_back(std::move(w)); }
  std::uint64_t selections() const { return selections_; }  // writes of 0x00FF
  void reset();

  std::uint32_t mmio_read(std::uint32_t offset, unsigned width) override;
  void mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) override;
  std::string reg_name(std::uint32_t offset) const override;
  twin::AccessSizes access_sizes() const override { return {twin::ACCESS_8 | twin::ACCESS_16, twin::NAMED_REGS}; }

 private:
  // The port whose register sits at `offset`, or 0.
  static unsigned port_at(std::uint32_t offset);
  void select(unsigned port);
  void notify(unsigned port, bool level);

  twin::Kernel& k_;
  std::array<std::uint16_t, PORTS> regs_{};  // IR_PORT1..8
  unsigned selected_ = 0;                    // hidden: the routing
  bool emitter_ = false;                     // input from GPL8
  std::uint64_t selections_ = 0;
  std::vector<Watcher> watchers_;
};

}  // namespace hw::fpga
