// S3C6410 PWM timers 0-4.
//
// Register window: physical 0x7F006000 (fixed kernel mapping 0xF4300000):
// TCFG0 0x00, TCFG1 0x04, TCON 0x08, TCNTB0/TCMPB0/TCNTO0 0x0C-0x14,
// TCNTB1/TCMPB1/TCNTO1 0x18-0x20, TCNTB2/TCMPB2/TCNTO2 0x24-0x2C,
// TCNTB3/TCMPB3/TCNTO3 0x30-0x38, TCNTB4 0x3C, TCNTO4 0x40, TINT_CSTAT 0x44.
// Interrupt lines: timer n is IRQ 96 + n. Pins: TOUT0 and TOUT1 (GPF14,
// GPF15 in function 2) through a callback.
//
// Modelled:
//  - Timer clock from PCLK 66 MHz: PCLK / (prescaler + 1) / divider, with
//    prescaler 0 (TCFG0 [7:0]) for timers 0 and 1 and prescaler 1
//    (TCFG0 [15:8]) for timers 2-4; divider from TCFG1 MUXn (0000 1/1,
//    0001 1/2, 0010 1/4, 0011 1/8, 0100 1/16).
//  - 32-bit down-counters in virtual time. TCNTBn/TCMPBn are buffers, loaded
//    into the counter and the compare register by the manual-update bit and
//    by auto-reload only. What stop, start and manual update do follows the
//    S3C6410X RISC microprocessor user's manual (PWM timer chapter, "basic
//    timer operation" and "timer initialization using manual update bit and
//    inverter bit"), whose timer block is the one of the S3C24xx family with
//    32-bit counters:
//     - The counter is loaded from TCNTBn when it reaches 0 with auto-reload
//       on; "if the timer stops, for example by clearing the timer enable bit
//       of TCON during the timer running mode, the value of TCNTBn will not be
//       reloaded into the counter". So clearing the start bit holds the count
//       where it is, and setting it again continues from the held value; a
//       stop and start does not restart the period.
//     - A new starting value is loaded only by a manual update: "if the timer
//       is stopped by force, TCNTn retains the counter value and is not
//       reloaded from TCNTBn; if a new value has to be set, perform manual
//       update". The recommended sequence writes TCNTBn/TCMPBn, sets the
//       manual-update bit, then sets the start bit and clears the
//       manual-update bit in the next TCON write. The manual says no more
//       about the bit while the timer runs; this model loads the buffers
//       whenever the bit is set (also while running) and holds the counter
//       at TCNTBn until the bit is cleared, so a timer counts only while its
//       start bit is set and its manual-update bit is clear.
//    The counter shows TCNTBn, TCNTBn-1, ..., 0, one timer-clock period each;
//    the period after 0 ends the count: the interrupt status
//    is set and, with auto-reload, the buffers are loaded again, so one
//    period is TCNTBn + 1 timer clocks (434 counts, 13.15 us at 33 MHz, for
//    TCNTB0 = 433). Without auto-reload the counter stops at 0. TCNTOn reads
//    the counter computed from the virtual time.
//  - TINT_CSTAT: enable bits [4:0], status bits [9:5] (write one to
//    clear). A status bit is set at the end of a count only while its
//    enable bit is set. The output of timer n is status && enable.
//  - IrqChip for IRQs 96-100: mask clears the enable bit, unmask sets it,
//    ack clears the status bit.
//  - TOUT0/TOUT1: high while TCNTn <= TCMPn, low while TCNTn > TCMPn,
//    flipped by the inverter bit; reported on every change (the board shows
//    them on GPF14/GPF15 while GPFCON selects function 2).
//  - Reset values: S3C6410X user's manual, PWM timer register summary:
//    TCFG0 0x00000101 (both prescalers 1), every other register 0.
//
// Not modelled (reported through Kernel::model_warning() when selected):
// external clocks TCLK (TCFG1 MUX values 0101-0111; the timer does not
// count), the dead zone (TCON bit 4, TCFG0 [23:16]), DMA requests (TCFG1
// [23:20]). A change of prescaler or divider while a timer runs takes effect
// from the current count (the part of a timer period already elapsed is
// lost). Only 32-bit register accesses are implemented; others are reported.
#pragma once
#include <twin/bus.h>
#include <twin/events.h>
#include <twin/kernel.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace hw::s3c6410 {

class Pwm : public twin::MmioDevice, public twin::IrqChip {
 public:
  static constexpr std::uint32_t WINDOW_SIZE = 0x1000;
  static constexpr unsigned TIMERS = 5;
  static constexpr unsigned IRQ_TIMER0 = 96;  // timer n: 96 + n
  static constexpr std::int64_t PCLK_HZ = 66'000'000;

  explicit Pwm(twin::Kernel& k);
  ~Pwm() override;

  std::uint32_t reg(std::uint32_t offset) const;  // register state (no side effects)
  void reset();

  // The request of timer n into the irq layer.
  bool line_output(unsigned n) const;
  // Timer clock of timer n in Hz (0 when its clock is not modelled).
  std::int64_t timer_clock_hz(unsigned n) const;
  bool tout(unsigned n) const;  // TOUT0/TOUT1 level now
  using ToutFn = std::function<void(unsigned timer, bool level)>;
  void on_tout(ToutFn fn) { tout_fn_ = std::move(fn); }

  // MmioDevice
  std::uint32_t mmio_read(std::uint32_t offset, unsigned width) override;
  void mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) override;
  std::string reg_name(std::uint32_t offset) const override;
  twin::AccessSizes access_sizes() const override { return {twin::ACCESS_32, twin::NAMED_REGS}; }

  // IrqChip
  const char* chip_name() const override { return "TIMER"; }
  void irq_mask(unsigned irq) override;
  void irq_unmask(unsigned irq) override;
  void irq_ack(unsigned irq) override;

 private:
  struct Regs {
    std::uint32_t TCFG0, TCFG1, TCON;
    std::uint32_t TCNTB[TIMERS];
    std::uint32_t TCMPB[TIMERS];  // TCMPB0-3; timer 4 has none
    std::uint32_t TINT_CSTAT;
    // TCNTOn is computed from the counters below.
  };
  // Hidden state: the counter of each timer.
  struct Counter {
    bool counting = false;
    std::uint32_t tcnt = 0;        // counter value at load_tick (frozen value when not counting)
    std::uint32_t tcmp = 0;        // compare register
    std::uint64_t tick_scale = 0;  // one timer period = tick_scale / PCLK_HZ ns
    twin::ns_t epoch = 0;          // time of timer-clock tick 0
    std::int64_t load_tick = 0;    // tick at which tcnt was loaded
    std::int64_t event_tick = -1;
    twin::EventId event;
    bool tout = false;           // pin level last reported
    bool tclk_reported = false;  // the unmodelled TCLK selection was reported
  };
  enum class Reg { None, TCFG0, TCFG1, TCON, TCNTB, TCMPB, TCNTO, TINT_CSTAT };
  static Reg decode(std::uint32_t offset, unsigned* timer);

  std::uint64_t tick_scale(unsigned n) const;
  std::int64_t tick_at(const Counter& c, twin::ns_t t) const;
  twin::ns_t time_of_tick(const Counter& c, std::int64_t tick) const;
  std::uint32_t count_now(unsigned n) const;
  void sync_timer(unsigned n, bool load);
  void schedule(unsigned n);
  void on_event(unsigned n);
  void update_tout(unsigned n);
  void update_irq();  // the one place that computes the timer outputs
  void write_reg(Reg r, unsigned n, std::uint32_t value);
  bool irq_timer(unsigned irq, const char* what, unsigned* n);

  twin::Kernel& k_;
  Regs r_{};
  std::array<Counter, TIMERS> c_{};
  std::uint32_t out_ = 0;  // hidden: levels last pushed to the irq layer
  ToutFn tout_fn_;
};

}  // namespace hw::s3c6410
