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
//    drives its GPxDAT latch; any other pin shows what the outside world
//    drives (drive()/undrive()), or else its pull (GPxPUD field 01
//    pull-down: 0, 10 pull-up: 1, 00 disabled or 11 reserved: the pad keeps
//    its last level, 0 after reset). A pin configured as output wins over an
//    outside driver (contention is not modelled).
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
//    it, ack writes the line's EINT0PEND bit.
//
// Not modelled:
//  - EINT0FLTCON0-3 are storage only: the digital/analog noise filters do
//    not delay or suppress edges.
//  - Ports A-E, G-K and O-Q, the sleep-mode registers (GPxCONSLP,
//    GPxPUDSLP), SPCON, the other external interrupt groups and the
//    EINT0 priority/service registers: accesses are reported through
//    Kernel::model_warning() and read as 0.
//  - Drive strength and pad electrical behaviour.
//  - Only 32-bit accesses are implemented; narrower ones are reported
//    (a narrower read returns the matching byte lane, a narrower write is
//    dropped).
#pragma once
#include <sim/bus.h>
#include <sim/kernel.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace hw::s3c6410 {

enum class Port { F, L, M, N };

class Gpio : public sim::MmioDevice, public sim::IrqChip {
 public:
  static constexpr std::uint32_t WINDOW_SIZE = 0x1000;
  static constexpr unsigned EINT_LINES = 28;
  static constexpr unsigned IRQ_EINT0 = 101;  // IRQ_EINT(n) = 101 + n

  explicit Gpio(sim::Kernel& k);
  ~Gpio() override;

  void drive(Port p, unsigned pin, bool level);  // the outside world drives the pad
  void undrive(Port p, unsigned pin);             // stops driving (pull or output applies)
  bool pad_level(Port p, unsigned pin) const;     // level on the pad now
  bool is_output(Port p, unsigned pin) const;
  unsigned pin_function(Port p, unsigned pin) const;  // the GPxCON field value
  using Watcher = std::function<void(Port, unsigned pin, bool level)>;
  void watch(Watcher w);                          // pad level changes (any cause)
  std::uint32_t reg(std::uint32_t offset) const;  // register state (no side effects)
  void reset();

  // The request of EINT line n into the irq layer (EINT0PEND[n] && !EINT0MASK[n]).
  bool line_output(unsigned n) const;
  static unsigned pin_count(Port p);

  // MmioDevice
  std::uint32_t mmio_read(std::uint32_t offset, unsigned width) override;
  void mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) override;
  std::string reg_name(std::uint32_t offset) const override;

  // IrqChip
  const char* chip_name() const override { return "EINT0"; }
  void irq_mask(unsigned irq) override;
  void irq_unmask(unsigned irq) override;
  void irq_ack(unsigned irq) override;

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
    std::uint32_t driven = 0;      // pins the outside world drives
    std::uint32_t drive_level = 0; // the levels it drives
    std::uint32_t level = 0;       // level on each pad now
  };

  struct RegInfo;
  static std::span<const RegInfo> reg_table();
  static const RegInfo* reg_info(std::uint32_t offset);
  std::uint32_t read_reg(const RegInfo& ri) const;
  void write_reg(const RegInfo& ri, std::uint32_t value);
  std::uint32_t dat_read(Port p) const;
  bool compute_pad(Port p, unsigned pin) const;
  void settle();       // pads, edges, level re-pend, outputs, watchers
  void settle_pin(Port p, unsigned pin);  // the same after one pad's outside driver changed
  void settle_pads(const Port* only, unsigned only_pin);
  void settle_interrupts();  // level re-pend and outputs (pads unchanged)
  void repend_levels();
  void update_irq();   // the one place that computes the EINT outputs
  bool check_pin(Port p, unsigned pin, const char* what) const;
  bool irq_line(unsigned irq, const char* what, unsigned* line);

  sim::Kernel& k_;
  Regs r_{};
  std::array<Pads, 4> pads_{};
  std::uint32_t out_ = 0;  // hidden: the levels last pushed to the irq layer
  std::vector<Watcher> watchers_;
  unsigned settle_depth_ = 0;
};

}  // namespace hw::s3c6410
