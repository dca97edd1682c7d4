// S3C6410 PWM timers (see pwm.h).
#include "pwm.h"

#include <soc/pwm.h>

#include <cstdio>

namespace hw::s3c6410 {

namespace p = soc::pwm;

namespace {
using p::TCMPB2;
using p::TCMPB3;

using p::tcfg0_prescaler_mask;
using p::tcfg0_prescaler_shift;
using p::tcfg1_mux_mask;
using p::tcfg1_mux_shift;
using p::tcon_invert;
using p::tcon_reload;
using p::tcon_start;
using p::tcon_update;

// Writable bits.
constexpr std::uint32_t TCFG0_WRITABLE = 0x00FFFFFF;
constexpr std::uint32_t TCFG1_WRITABLE = 0x00FFFFFF;
constexpr std::uint32_t TCON_WRITABLE = 0x007FFF1F;
constexpr std::uint32_t CSTAT_ENABLE = 0x1F;
constexpr std::uint32_t CSTAT_STATUS_SHIFT = 5;

// Reset values: S3C6410X user's manual, PWM timer register summary: TCFG0
// 0x00000101 (both prescalers 1); TCFG1, TCON, TCNTBn, TCMPBn, TCNTOn and
// TINT_CSTAT 0.
constexpr std::uint32_t TCFG0_RESET = 0x00000101;

constexpr bool has_tout(unsigned n) { return n < 2; }

}  // namespace

// ---- register map ----

Pwm::Reg Pwm::decode(std::uint32_t off, unsigned* n) {
  *n = 0;
  switch (off) {
    case p::TCFG0: return Reg::TCFG0;
    case p::TCFG1: return Reg::TCFG1;
    case p::TCON: return Reg::TCON;
    case p::TINT_CSTAT: return Reg::TINT_CSTAT;
    case p::TCNTB4: *n = 4; return Reg::TCNTB;
    case p::TCNTO4: *n = 4; return Reg::TCNTO;
    default: break;
  }
  // Timers 0-3: TCNTBn, TCMPBn, TCNTOn at 0x0C + 12n.
  if (off >= p::TCNTB0 && off < p::TCNTB4 && (off - p::TCNTB0) % 4 == 0) {
    *n = (off - p::TCNTB0) / 12;
    switch ((off - p::TCNTB0) % 12) {
      case 0: return Reg::TCNTB;
      case 4: return Reg::TCMPB;
      case 8: return Reg::TCNTO;
    }
  }
  return Reg::None;
}

std::string Pwm::reg_name(std::uint32_t offset) const {
  unsigned n;
  switch (decode(offset, &n)) {
    case Reg::TCFG0: return "TCFG0";
    case Reg::TCFG1: return "TCFG1";
    case Reg::TCON: return "TCON";
    case Reg::TINT_CSTAT: return "TINT_CSTAT";
    case Reg::TCNTB: return "TCNTB" + std::to_string(n);
    case Reg::TCMPB: return "TCMPB" + std::to_string(n);
    case Reg::TCNTO: return "TCNTO" + std::to_string(n);
    case Reg::None: break;
  }
  return {};
}

// ---- helpers ----

Pwm::Pwm(twin::Kernel& k) : k_(k) {
  static_assert(p::TCNTB2 + 4 == TCMPB2 && p::TCNTB3 + 4 == TCMPB3);
  reset();
  for (unsigned n = 0; n < TIMERS; ++n) k_.set_irq_chip(IRQ_TIMER0 + n, this);
}

Pwm::~Pwm() {
  for (auto& c : c_)
    if (c.event) k_.events().cancel(c.event);
  for (unsigned n = 0; n < TIMERS; ++n) k_.set_irq_chip(IRQ_TIMER0 + n, nullptr);
}

// PCLK-ns per timer period: (prescaler + 1) * divider * 1e9; 0 when the
// selected clock is not modelled.
std::uint64_t Pwm::tick_scale(unsigned n) const {
  const std::uint32_t pre = (r_.TCFG0 & tcfg0_prescaler_mask(n)) >> tcfg0_prescaler_shift(n);
  const std::uint32_t mux = (r_.TCFG1 & tcfg1_mux_mask(n)) >> tcfg1_mux_shift(n);
  if (mux > 4) return 0;
  return std::uint64_t(pre + 1) * (1u << mux) * 1'000'000'000ull;
}

std::int64_t Pwm::timer_clock_hz(unsigned n) const {
  if (n >= TIMERS) return 0;
  const std::uint64_t s = tick_scale(n);
  return s ? std::int64_t(std::uint64_t(PCLK_HZ) * 1'000'000'000ull / s) : 0;
}

std::int64_t Pwm::tick_at(const Counter& c, twin::ns_t t) const {
  if (!c.tick_scale || t <= c.epoch) return 0;
  const __int128 num = __int128(t - c.epoch) * PCLK_HZ;
  return std::int64_t(num / c.tick_scale);
}

// The first ns at or after which tick `tick` has begun.
twin::ns_t Pwm::time_of_tick(const Counter& c, std::int64_t tick) const {
  const __int128 num = __int128(tick) * c.tick_scale;
  return c.epoch + twin::ns_t((num + PCLK_HZ - 1) / PCLK_HZ);
}

std::uint32_t Pwm::count_now(unsigned n) const {
  const Counter& c = c_[n];
  if (!c.counting) return c.tcnt;
  const std::int64_t elapsed = tick_at(c, k_.now()) - c.load_tick;
  if (elapsed >= std::int64_t(c.tcnt)) return 0;  // the end of the count is an event
  return c.tcnt - std::uint32_t(elapsed);
}

bool Pwm::line_output(unsigned n) const {
  if (n >= TIMERS) return false;
  return (r_.TINT_CSTAT & (r_.TINT_CSTAT >> CSTAT_STATUS_SHIFT)) & (1u << n);
}

bool Pwm::tout(unsigned n) const { return has_tout(n) && c_[n].tout; }

// Brings timer n's counter to the state TCON and TCFG0/1 ask for. `load`:
// the buffers are loaded (manual update). A timer whose counting and clock
// do not change is left alone, so an unrelated TCON write costs it nothing.
void Pwm::sync_timer(unsigned n, bool load) {
  Counter& c = c_[n];
  const std::uint64_t scale = tick_scale(n);
  const bool wants = (r_.TCON & tcon_start(n)) && !(r_.TCON & tcon_update(n));
  const bool counting = wants && scale != 0;
  if (wants && scale == 0 && !c.tclk_reported) {
    k_.model_warning("PWM: timer " + std::to_string(n) + " clocked from TCLK, which is not modelled");
    c.tclk_reported = true;
  }
  if (scale != 0) c.tclk_reported = false;
  if (!load && counting == c.counting && scale == c.tick_scale) return;

  c.tcnt = count_now(n);
  if (load) {
    c.tcnt = r_.TCNTB[n];
    c.tcmp = n < 4 ? r_.TCMPB[n] : 0;
  }
  c.counting = counting;
  c.tick_scale = scale;
  c.epoch = k_.now();
  c.load_tick = 0;
  schedule(n);
  update_tout(n);
}

// Arms the next event of timer n: the compare match (TOUT goes high) or the
// end of the count, whichever comes first.
void Pwm::schedule(unsigned n) {
  Counter& c = c_[n];
  if (c.event) k_.events().cancel(c.event);
  c.event = {};
  c.event_tick = -1;
  if (!c.counting) return;
  std::int64_t next = c.load_tick + std::int64_t(c.tcnt) + 1;  // end of the count
  const std::int64_t now_tick = tick_at(c, k_.now());
  if (has_tout(n) && c.tcmp < c.tcnt) {
    const std::int64_t match = c.load_tick + std::int64_t(c.tcnt - c.tcmp);
    if (match > now_tick && match < next) next = match;
  }
  c.event_tick = next;
  c.event = k_.events().at(time_of_tick(c, next), [this, n] { on_event(n); });
}

void Pwm::on_event(unsigned n) {
  Counter& c = c_[n];
  c.event = {};
  const std::int64_t tick = c.event_tick;
  if (tick == c.load_tick + std::int64_t(c.tcnt) + 1) {
    // End of the count.
    if (r_.TINT_CSTAT & (1u << n)) r_.TINT_CSTAT |= 1u << (n + CSTAT_STATUS_SHIFT);
    if (r_.TCON & tcon_reload(n)) {
      c.tcnt = r_.TCNTB[n];
      c.tcmp = n < 4 ? r_.TCMPB[n] : 0;
      c.load_tick = tick;
    } else {
      c.counting = false;
      c.tcnt = 0;
    }
    update_irq();
  }
  schedule(n);
  update_tout(n);
}

void Pwm::update_tout(unsigned n) {
  if (!has_tout(n)) return;
  Counter& c = c_[n];
  const bool level = (count_now(n) <= c.tcmp) != bool(r_.TCON & tcon_invert(n));
  if (level == c.tout) return;
  c.tout = level;
  if (tout_fn_) tout_fn_(n, level);
}

// The one function that computes the timer interrupt outputs.
void Pwm::update_irq() {
  std::uint32_t out = 0;
  for (unsigned n = 0; n < TIMERS; ++n)
    if (line_output(n)) out |= 1u << n;
  const std::uint32_t changed = out ^ out_;
  out_ = out;
  for (unsigned n = 0; n < TIMERS; ++n)
    if (changed & (1u << n)) k_.irq_set_level(IRQ_TIMER0 + n, out & (1u << n));
}

// ---- read / write ----

std::uint32_t Pwm::reg(std::uint32_t offset) const {
  unsigned n;
  switch (decode(offset, &n)) {
    case Reg::TCFG0: return r_.TCFG0;
    case Reg::TCFG1: return r_.TCFG1;
    case Reg::TCON: return r_.TCON;
    case Reg::TINT_CSTAT: return r_.TINT_CSTAT;
    case Reg::TCNTB: return r_.TCNTB[n];
    case Reg::TCMPB: return r_.TCMPB[n];
    case Reg::TCNTO: return count_now(n);
    case Reg::None: break;
  }
  return 0;
}

// The bus passes only aligned 32-bit accesses to named registers
// (access_sizes()).
std::uint32_t Pwm::mmio_read(std::uint32_t offset, unsigned width) { return reg(offset); }

void Pwm::mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  unsigned n;
  const Reg r = decode(offset, &n);
  if (r != Reg::None) write_reg(r, n, value);
}

void Pwm::write_reg(Reg r, unsigned n, std::uint32_t value) {
  switch (r) {
    case Reg::TCFG0:
    case Reg::TCFG1:
      if (r == Reg::TCFG0) {
        r_.TCFG0 = value & TCFG0_WRITABLE;
        if (r_.TCFG0 & p::TCFG0_DEADZONE)
          k_.model_warning("PWM: dead zone length set in TCFG0; the dead zone is not modelled");
      } else {
        r_.TCFG1 = value & TCFG1_WRITABLE;
        if (r_.TCFG1 & p::TCFG1_DMA) k_.model_warning("PWM: DMA mode selected in TCFG1; DMA requests are not modelled");
      }
      for (unsigned t = 0; t < TIMERS; ++t) sync_timer(t, false);
      break;
    case Reg::TCON:
      r_.TCON = value & TCON_WRITABLE;
      if (r_.TCON & p::TCON_DEADZONE) k_.model_warning("PWM: dead zone enabled in TCON; the dead zone is not modelled");
      for (unsigned t = 0; t < TIMERS; ++t) {
        sync_timer(t, r_.TCON & tcon_update(t));
        update_tout(t);  // the inverter may have changed
      }
      break;
    case Reg::TCNTB:
      r_.TCNTB[n] = value;
      if (r_.TCON & tcon_update(n)) sync_timer(n, true);
      break;
    case Reg::TCMPB:
      r_.TCMPB[n] = value;
      if (r_.TCON & tcon_update(n)) sync_timer(n, true);
      break;
    case Reg::TCNTO: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "PWM: write of 0x%08x to read-only TCNTO%u ignored", value, n);
      k_.model_warning(buf);
      break;
    }
    case Reg::TINT_CSTAT: {
      const std::uint32_t clear = value & (CSTAT_ENABLE << CSTAT_STATUS_SHIFT);  // write one to clear
      r_.TINT_CSTAT = ((r_.TINT_CSTAT & ~clear) & ~CSTAT_ENABLE) | (value & CSTAT_ENABLE);
      update_irq();
      break;
    }
    case Reg::None: break;
  }
}

// ---- IrqChip (the irq layer's view of TINT_CSTAT) ----

bool Pwm::irq_timer(unsigned irq, const char* what, unsigned* n) {
  if (irq >= IRQ_TIMER0 && irq < IRQ_TIMER0 + TIMERS) {
    *n = irq - IRQ_TIMER0;
    return true;
  }
  k_.model_warning(std::string("TIMER: ") + what + " of irq " + std::to_string(irq) + ", which is not a timer line");
  return false;
}

void Pwm::irq_mask(unsigned irq) {
  unsigned n;
  if (!irq_timer(irq, "mask", &n)) return;
  r_.TINT_CSTAT &= ~(1u << n);
  update_irq();
}

void Pwm::irq_unmask(unsigned irq) {
  unsigned n;
  if (!irq_timer(irq, "unmask", &n)) return;
  r_.TINT_CSTAT |= 1u << n;
  update_irq();
}

void Pwm::irq_ack(unsigned irq) {
  unsigned n;
  if (!irq_timer(irq, "ack", &n)) return;
  r_.TINT_CSTAT &= ~(1u << (n + CSTAT_STATUS_SHIFT));
  update_irq();
}

// ---- reset ----

void Pwm::reset() {
  for (auto& c : c_)
    if (c.event) k_.events().cancel(c.event);
  r_ = Regs{};
  r_.TCFG0 = TCFG0_RESET;
  for (unsigned n = 0; n < TIMERS; ++n) {
    const bool tout = c_[n].tout;
    c_[n] = Counter{};
    c_[n].tout = tout;
    c_[n].tick_scale = tick_scale(n);
    c_[n].epoch = k_.now();
    update_tout(n);
  }
  update_irq();
}

}  // namespace hw::s3c6410
