// S3C6410 GPIO block: ports F, L, M and N, and external interrupt group 0.
//
// Register window: physical 0x7F008000, 4 KB (fixed kernel mapping
// 0xF4500000). Offsets and field helpers are those of <soc/gpio.h>.
//
// Modelled:
//  - GPFCON/GPFDAT/GPFPUD (16 pins, 2-bit function fields),
//    GPLCON0/GPLCON1/GPLDAT/GPLPUD (15 pins, 4-bit fields; GPLCON0 holds
//    GPL0-7, GPLCON1 GPL8-14), GPMCON/GPMDAT/GPMPUD (6 pins, 4-bit fields),
//    GPNCON/GPNDAT/GPNPUD (16 pins, 2-bit fields).
//  - The level on every pad of these ports: an output pin (function 1)
//    drives its GPxDAT latch; a pin in the function of an on-chip output
//    that another model drives (function_drive(): PWM TOUT0/TOUT1 on
//    GPF14/GPF15 in function 2) shows that output; any other pin shows what
//    the outside world drives (drive()/undrive()), or else its pull (GPxPUD
//    field 01 pull-down: 0, 10 pull-up: 1, 00 disabled or 11 reserved: the
//    pad keeps its last level, 0 after reset). A pin driven by the SoC wins
//    over an outside driver (contention is not modelled). Peripheral
//    functions nobody drives (the camera interface on GPF, the host
//    interface on GPM, ...) behave as inputs.
//  - GPxDAT reads: the manual gives the pin state for input pins and the
//    latch for output pins; for pins in a peripheral function it says the
//    value is undefined, and this model returns the pad level for them.
//    Writes always go to the latch, which an input pin shows once it
//    becomes an output.
//  - External interrupt group 0, lines 0-27: EINT0-15 on GPN0-15 (function
//    2), EINT16-22 on GPL8-14 (function 3), EINT23-27 on GPM0-4 (function
//    3). A line is a source only while its pin has that function. Trigger
//    fields in EINT0CON0/EINT0CON1 (one 3-bit field per pair of lines: 000
//    low level, 001 high level, 01x falling edge, 10x rising edge, 11x both
//    edges). EINT0PEND is set regardless of EINT0MASK and is
//    write-one-to-clear; a level trigger sets its bit again for as long as
//    the level holds, so clearing it under an active level re-pends at once.
//    The output of line n is EINT0PEND[n] && !EINT0MASK[n], into the irq
//    layer as IRQ_EINT(n) = 101 + n.
//  - IrqChip for IRQs 101-128: mask sets the EINT0MASK bit, unmask clears
//    it, ack writes the line's EINT0PEND bit; mask_ack does both with one
//    update of the outputs.
//
// Not modelled:
//  - EINT0FLTCON0-3 are storage only: the digital/analog noise filters do
//    not delay or suppress edges.
//  - Ports A-E, G-K and O-Q, the sleep-mode registers (GPxCONSLP,
//    GPxPUDSLP), SPCON, the other external interrupt groups and the
//    EINT0 priority/service registers: accesses are reported through
//    Kernel::model_warning() and read as 0.
//  - Drive strength and pad electrical behaviour.
//  - Narrow accesses: the block takes aligned 32-bit accesses to the
//    registers of its table (access_sizes()); the bus reports and refuses
//    others (reads 0, writes dropped).
//
// Cost: every change recomputes only what it can affect, a port's 16 pads
// at once as bit masks (a write to a port's registers, or a pin driven
// from outside, settles that port alone; EINT0CON/MASK/PEND and the irq
// layer's mask, unmask and ack settle no pad and re-pend only the level
// triggers held at the last settle), so a carrier toggled on GPL8 at 76 kHz
// costs a few dozen instructions per toggle.
#pragma once
#include <twin/bus.h>
#include <twin/kernel.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace hw::s3c6410 {

enum class Port { F, L, M, N };

class Gpio : public twin::MmioDevice, public twin::IrqChip {
 public:
  static constexpr std::uint32_t WINDOW_SIZE = 0x1000;
  static constexpr unsigned EINT_LINES = 28;
  static constexpr unsigned IRQ_EINT0 = 101;  // IRQ_EINT(n) = 101 + n

  explicit Gpio(twin::Kernel& k);
  ~Gpio() override;

  void drive(Port p, unsigned pin, bool level);  // the outside world drives the pad
  void undrive(Port p, unsigned pin);            // stops driving (pull or output applies)
  // An on-chip output of another block (PWM TOUTn) on pin `pin`: while the
  // pin's GPxCON field is `function`, the pad shows `level`.
  void function_drive(Port p, unsigned pin, unsigned function, bool level);
  bool pad_level(Port p, unsigned pin) const;  // level on the pad now
  bool is_output(Port p, unsigned pin) const;
  unsigned pin_function(Port p, unsigned pin) const;  // the GPxCON field value
  using Watcher = std::function<void(Port, unsigned pin, bool level)>;
  void watch(Watcher w);  // pad level changes (any cause)
  // Changes of the pads of port p in `pins` (pin bits) only; called in the
  // order of watch() and watch_pins() among the others.
  void watch_pins(Port p, std::uint32_t pins, Watcher w);
  std::uint32_t reg(std::uint32_t offset) const;  // register state (no side effects)
  void reset();

  // The request of EINT line n into the irq layer (EINT0PEND[n] && !EINT0MASK[n]).
  bool line_output(unsigned n) const;
  static unsigned pin_count(Port p);

  // MmioDevice
  std::uint32_t mmio_read(std::uint32_t offset, unsigned width) override;
  void mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) override;
  std::string reg_name(std::uint32_t offset) const override;
  twin::AccessSizes access_sizes() const override { return {twin::ACCESS_32, twin::NAMED_REGS}; }

  // IrqChip
  const char* chip_name() const override { return "EINT0"; }
  void irq_mask(unsigned irq) override;
  void irq_unmask(unsigned irq) override;
  void irq_ack(unsigned irq) override;
  void irq_mask_ack(unsigned irq) override;

 private:
  // Registers, named as in the manual.
  struct Regs {
    std::uint32_t GPFCON, GPFDAT, GPFPUD;
    std::uint32_t GPLCON0, GPLCON1, GPLDAT, GPLPUD;
    std::uint32_t GPMCON, GPMDAT, GPMPUD;
    std::uint32_t GPNCON, GPNDAT, GPNPUD;
    std::uint32_t EINT0CON0, EINT0CON1;
    std::uint32_t EINT0FLTCON0, EINT0FLTCON1, EINT0FLTCON2, EINT0FLTCON3;
    std::uint32_t EINT0MASK, EINT0PEND;
  };
  // Hidden state (not registers): the pads of each port.
  struct Pads {
    std::uint32_t driven = 0;       // pins the outside world drives
    std::uint32_t drive_level = 0;  // the levels it drives
    std::uint32_t level = 0;        // level on each pad now
    // Derived from GPxCON/GPxPUD (recomputed when they change).
    std::uint32_t output = 0;  // function 1
    std::uint32_t chip = 0;    // in the function of a driven on-chip output
    std::uint32_t pull_up = 0, pull_down = 0;
    // On-chip outputs (function_drive()).
    std::uint32_t chip_pins = 0;  // pins that have one
    std::uint32_t chip_level = 0;
    std::array<std::uint8_t, 16> chip_function{};
  };
  // Derived from the GPxCON fields and EINT0CON0/1 (recomputed when they
  // change): the lines whose pin has their EINT function, and each line's
  // trigger as masks.
  struct EintMasks {
    std::uint32_t source = 0;
    std::uint32_t rising = 0, falling = 0, high = 0, low = 0;
  };

  struct RegInfo;
  static std::span<const RegInfo> reg_table();
  static const RegInfo* reg_info(std::uint32_t offset);
  std::uint32_t read_reg(const RegInfo& ri) const;
  void write_reg(const RegInfo& ri, std::uint32_t value);
  std::uint32_t dat_read(Port p) const;
  std::uint32_t latch(Port p) const;
  void derive_port(Port p);  // Pads' masks from GPxCON/GPxPUD
  void derive_eint();        // EintMasks from the GPxCON fields and EINT0CON0/1
  std::uint32_t compute_levels(Port p) const;
  std::uint32_t line_levels() const;  // pad level of each line's pin, as line bits
  // Brings the pads of the ports in `ports` (bit per Port) up to date, then
  // pending flags, outputs and watchers.
  void settle(unsigned ports);
  // settle(bit of p) for one port whose pads are to be at `now` (an outside
  // drive of one pin).
  void settle_port(Port p, std::uint32_t now);
  void update_level_pend();                    // level_pend_ from lines_ and eint_
  void pend_moved(std::uint32_t moved_lines);  // the pending flags and outputs after pads moved
  // settle(0), for a change that moves no pad (EINT0MASK, EINT0PEND, the
  // triggers): the level triggers that hold pend again, then the outputs.
  void settle_levels() {
    r_.EINT0PEND |= level_pend_;
    update_irq();
  }
  // The one place that computes the EINT outputs; the lines that changed
  // go to the irq layer through set_outputs().
  void update_irq() {
    const std::uint32_t out = r_.EINT0PEND & ~r_.EINT0MASK & ((1u << EINT_LINES) - 1);
    if (out != out_) set_outputs(out);
  }
  void set_outputs(std::uint32_t out);
  bool check_pin(Port p, unsigned pin, const char* what) const;
  [[gnu::cold]] void bad_pin(Port p, unsigned pin, const char* what) const;
  bool irq_line(unsigned irq, const char* what, unsigned* line);
  [[gnu::cold]] void bad_irq(unsigned irq, const char* what);

  twin::Kernel& k_;
  Regs r_{};
  std::array<Pads, 4> pads_{};
  EintMasks eint_{};
  // Kept by settle(): line_levels() as of the last settle, and the lines
  // whose level trigger holds at those levels, so that a change of
  // EINT0MASK or EINT0PEND alone settles with no pad work.
  std::uint32_t lines_ = 0;
  std::uint32_t level_pend_ = 0;
  std::uint32_t out_ = 0;  // hidden: the levels last pushed to the irq layer
  // The pins each watcher follows, by port (all of them for watch()).
  struct Watch {
    std::array<std::uint32_t, 4> pins;
    Watcher fn;
  };
  void notify(Port p, unsigned pin, bool level);
  std::vector<Watch> watchers_;
};

}  // namespace hw::s3c6410
