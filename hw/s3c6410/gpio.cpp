// S3C6410 GPIO ports F, L, M, N and external interrupt group 0 (see gpio.h).
#include "gpio.h"

#include <soc/gpio.h>

#include <cstdio>

namespace hw::s3c6410 {

namespace g = soc::gpio;

// ---- register map ----

// What a register's write can change: Con and Pud a port's pads (Con also
// which pins are EINT sources), Dat a port's output latches, EintCon the
// triggers; Plain and Pend no pad.
enum class Kind { Con, Pud, Dat, EintCon, Plain, Pend };

struct Gpio::RegInfo {
  std::uint32_t offset;
  const char* name;
  std::uint32_t Regs::*field;
  std::uint32_t writable;  // bits a write changes; the others read 0
  std::uint32_t reset;     // value after reset
  Kind kind;
  Port port;  // for Con, Pud and Dat
};

// Reset values: S3C6410X RISC microprocessor user's manual, GPIO chapter,
// register summary tables. GPxDAT is "undefined" at reset there; the model
// starts the latches at 0. EINT0MASK resets with all 28 lines masked.
std::span<const Gpio::RegInfo> Gpio::reg_table() {
  static const RegInfo table[] = {
      {g::GPFCON, "GPFCON", &Regs::GPFCON, 0xFFFFFFFF, 0x00000000, Kind::Con, Port::F},
      {g::GPFDAT, "GPFDAT", &Regs::GPFDAT, 0x0000FFFF, 0x00000000, Kind::Dat, Port::F},
      {g::GPFPUD, "GPFPUD", &Regs::GPFPUD, 0xFFFFFFFF, 0x55555555, Kind::Pud, Port::F},
      {g::GPLCON0, "GPLCON0", &Regs::GPLCON0, 0xFFFFFFFF, 0x22222222, Kind::Con, Port::L},
      {g::GPLCON1, "GPLCON1", &Regs::GPLCON1, 0x0FFFFFFF, 0x02222222, Kind::Con, Port::L},
      {g::GPLDAT, "GPLDAT", &Regs::GPLDAT, 0x00007FFF, 0x00000000, Kind::Dat, Port::L},
      {g::GPLPUD, "GPLPUD", &Regs::GPLPUD, 0x3FFFFFFF, 0x15555555, Kind::Pud, Port::L},
      {g::GPMCON, "GPMCON", &Regs::GPMCON, 0x00FFFFFF, 0x00222222, Kind::Con, Port::M},
      {g::GPMDAT, "GPMDAT", &Regs::GPMDAT, 0x0000003F, 0x00000000, Kind::Dat, Port::M},
      {g::GPMPUD, "GPMPUD", &Regs::GPMPUD, 0x00000FFF, 0x000002AA, Kind::Pud, Port::M},
      {g::GPNCON, "GPNCON", &Regs::GPNCON, 0xFFFFFFFF, 0x00000000, Kind::Con, Port::N},
      {g::GPNDAT, "GPNDAT", &Regs::GPNDAT, 0x0000FFFF, 0x00000000, Kind::Dat, Port::N},
      {g::GPNPUD, "GPNPUD", &Regs::GPNPUD, 0xFFFFFFFF, 0x55555555, Kind::Pud, Port::N},
      {g::EINT0CON0, "EINT0CON0", &Regs::EINT0CON0, 0x77777777, 0x00000000, Kind::EintCon, Port::N},
      {g::EINT0CON1, "EINT0CON1", &Regs::EINT0CON1, 0x00777777, 0x00000000, Kind::EintCon, Port::N},
      {g::EINT0FLTCON0, "EINT0FLTCON0", &Regs::EINT0FLTCON0, 0xFFFFFFFF, 0x00000000, Kind::Plain, Port::N},
      {g::EINT0FLTCON1, "EINT0FLTCON1", &Regs::EINT0FLTCON1, 0xFFFFFFFF, 0x00000000, Kind::Plain, Port::N},
      {g::EINT0FLTCON2, "EINT0FLTCON2", &Regs::EINT0FLTCON2, 0xFFFFFFFF, 0x00000000, Kind::Plain, Port::N},
      {g::EINT0FLTCON3, "EINT0FLTCON3", &Regs::EINT0FLTCON3, 0xFFFFFFFF, 0x00000000, Kind::Plain, Port::N},
      {g::EINT0MASK, "EINT0MASK", &Regs::EINT0MASK, 0x0FFFFFFF, 0x0FFFFFFF, Kind::Plain, Port::N},
      {g::EINT0PEND, "EINT0PEND", &Regs::EINT0PEND, 0x0FFFFFFF, 0x00000000, Kind::Pend, Port::N},
  };
  return table;
}

// Offsets are word-aligned and below the window size: a direct index.
const Gpio::RegInfo* Gpio::reg_info(std::uint32_t offset) {
  static const auto index = [] {
    std::array<std::int8_t, WINDOW_SIZE / 4> idx;
    idx.fill(-1);
    const auto t = reg_table();
    for (std::size_t i = 0; i < t.size(); ++i) idx[t[i].offset / 4] = static_cast<std::int8_t>(i);
    return idx;
  }();
  if (offset >= WINDOW_SIZE || (offset & 3) != 0) return nullptr;
  const int i = index[offset / 4];
  return i < 0 ? nullptr : &reg_table()[std::size_t(i)];
}

namespace {

constexpr unsigned FN_OUTPUT = 1;

struct PortShape {
  unsigned pins;
  bool wide;  // 4-bit function fields
};
constexpr PortShape shape(Port p) {
  switch (p) {
    case Port::F: return {16, false};
    case Port::L: return {15, true};
    case Port::M: return {6, true};
    case Port::N: return {16, false};
  }
  return {0, false};
}
constexpr unsigned index(Port p) { return static_cast<unsigned>(p); }
constexpr unsigned bit(Port p) { return 1u << index(p); }
constexpr Port ports[] = {Port::F, Port::L, Port::M, Port::N};
constexpr unsigned ALL_PORTS = 0xF;
constexpr std::uint32_t pin_mask(Port p) { return (1u << shape(p).pins) - 1; }
const char* port_name(Port p) {
  static const char* names[] = {"GPF", "GPL", "GPM", "GPN"};
  return names[index(p)];
}

// EINT lines on pins: EINT0-15 on GPN0-15 (function 2), EINT16-22 on
// GPL8-14 and EINT23-27 on GPM0-4 (function 3). As masks: line bits from a
// port's pin bits.
constexpr unsigned EINT_FN_N = 2, EINT_FN_LM = 3;
constexpr std::uint32_t lines_of_n(std::uint32_t pins) { return pins & 0xFFFFu; }
constexpr std::uint32_t lines_of_l(std::uint32_t pins) { return ((pins >> 8) & 0x7Fu) << 16; }
constexpr std::uint32_t lines_of_m(std::uint32_t pins) { return (pins & 0x1Fu) << 23; }

}  // namespace

// ---- helpers ----

Gpio::Gpio(twin::Kernel& k) : k_(k) {
  reset();
  for (unsigned n = 0; n < EINT_LINES; ++n) k_.set_irq_chip(IRQ_EINT0 + n, this);
}

Gpio::~Gpio() {
  for (unsigned n = 0; n < EINT_LINES; ++n) k_.set_irq_chip(IRQ_EINT0 + n, nullptr);
}

unsigned Gpio::pin_count(Port p) { return shape(p).pins; }

inline bool Gpio::check_pin(Port p, unsigned pin, const char* what) const {
  static constexpr unsigned pins[] = {shape(Port::F).pins, shape(Port::L).pins, shape(Port::M).pins,
                                      shape(Port::N).pins};
  if (pin < pins[index(p)]) [[likely]]
    return true;
  bad_pin(p, pin, what);
  return false;
}

void Gpio::bad_pin(Port p, unsigned pin, const char* what) const {
  k_.model_warning(std::string("GPIO: ") + what + " on " + port_name(p) + std::to_string(pin) +
                   ", which does not exist");
}

unsigned Gpio::pin_function(Port p, unsigned pin) const {
  if (pin >= shape(p).pins) return 0;
  switch (p) {
    case Port::F: return (r_.GPFCON & g::con2_mask(pin)) >> g::con2_shift(pin);
    case Port::N: return (r_.GPNCON & g::con2_mask(pin)) >> g::con2_shift(pin);
    case Port::L: {
      std::uint32_t con = pin < 8 ? r_.GPLCON0 : r_.GPLCON1;
      return (con & g::con4_mask(pin)) >> g::con4_shift(pin);
    }
    case Port::M: return (r_.GPMCON & g::con4_mask(pin)) >> g::con4_shift(pin);
  }
  return 0;
}

bool Gpio::is_output(Port p, unsigned pin) const { return pin_function(p, pin) == FN_OUTPUT; }

std::uint32_t Gpio::latch(Port p) const {
  switch (p) {
    case Port::F: return r_.GPFDAT;
    case Port::L: return r_.GPLDAT;
    case Port::M: return r_.GPMDAT;
    case Port::N: return r_.GPNDAT;
  }
  return 0;
}

// The port's masks from its GPxCON fields and GPxPUD.
void Gpio::derive_port(Port p) {
  Pads& pad = pads_[index(p)];
  pad.output = pad.chip = pad.pull_up = pad.pull_down = 0;
  std::uint32_t pud = 0;
  switch (p) {
    case Port::F: pud = r_.GPFPUD; break;
    case Port::L: pud = r_.GPLPUD; break;
    case Port::M: pud = r_.GPMPUD; break;
    case Port::N: pud = r_.GPNPUD; break;
  }
  for (unsigned pin = 0; pin < shape(p).pins; ++pin) {
    const std::uint32_t b = 1u << pin;
    const unsigned fn = pin_function(p, pin);
    if (fn == FN_OUTPUT) pad.output |= b;
    else if ((pad.chip_pins & b) && fn == pad.chip_function[pin]) pad.chip |= b;
    switch ((pud & g::pud_mask(pin)) >> g::pud_shift(pin)) {
      case 1: pad.pull_down |= b; break;
      case 2: pad.pull_up |= b; break;
      default: break;  // disabled or reserved: the pad floats
    }
  }
}

// Which lines are sources (their pin in the EINT function), and the
// trigger of each line as masks.
void Gpio::derive_eint() {
  EintMasks e;
  for (unsigned line = 0; line < EINT_LINES; ++line) {
    const std::uint32_t b = g::eint_bit(line);
    const bool src = line < 16   ? pin_function(Port::N, line) == EINT_FN_N
                     : line < 23 ? pin_function(Port::L, line - 8) == EINT_FN_LM
                                 : pin_function(Port::M, line - 23) == EINT_FN_LM;
    if (src) e.source |= b;
    const std::uint32_t con = line < 16 ? r_.EINT0CON0 : r_.EINT0CON1;
    const std::uint32_t trig = (con & g::eint_con_mask(line)) >> g::eint_con_shift(line);
    switch (trig >> 1) {
      case 0: (trig == g::EINT_HIGH_LEVEL ? e.high : e.low) |= b; break;  // 000 low, 001 high
      case 1: e.falling |= b; break;                                      // 01x
      case 2: e.rising |= b; break;                                       // 10x
      default:
        e.rising |= b;
        e.falling |= b;
        break;  // 11x both
    }
  }
  eint_ = e;
  update_level_pend();
}

void Gpio::update_level_pend() { level_pend_ = eint_.source & ((eint_.high & lines_) | (eint_.low & ~lines_)); }

// Every pad of port p from the registers, the on-chip outputs and the
// outside world, as pin bits.
std::uint32_t Gpio::compute_levels(Port p) const {
  static constexpr std::uint32_t Regs::*latches[] = {&Regs::GPFDAT, &Regs::GPLDAT, &Regs::GPMDAT, &Regs::GPNDAT};
  static constexpr std::uint32_t masks[] = {pin_mask(Port::F), pin_mask(Port::L), pin_mask(Port::M), pin_mask(Port::N)};
  const Pads& pad = pads_[index(p)];
  const std::uint32_t soc = pad.output | pad.chip;
  const std::uint32_t outside = pad.driven & ~soc;
  const std::uint32_t pulled = (pad.pull_up | pad.pull_down) & ~soc & ~pad.driven;
  const std::uint32_t floating = ~soc & ~pad.driven & ~pulled;
  return ((pad.output & r_.*latches[index(p)]) | (pad.chip & pad.chip_level) | (outside & pad.drive_level) |
          (pulled & pad.pull_up) | (floating & pad.level)) &
         masks[index(p)];
}

std::uint32_t Gpio::line_levels() const {
  return lines_of_n(pads_[index(Port::N)].level) | lines_of_l(pads_[index(Port::L)].level) |
         lines_of_m(pads_[index(Port::M)].level);
}

bool Gpio::pad_level(Port p, unsigned pin) const {
  if (pin >= shape(p).pins) return false;
  return pads_[index(p)].level & (1u << pin);
}

// GPxDAT as read: the latch for output pins, the pad for all others.
std::uint32_t Gpio::dat_read(Port p) const {
  const Pads& pad = pads_[index(p)];
  return ((latch(p) & pad.output) | (pad.level & ~pad.output)) & pin_mask(p);
}

void Gpio::drive(Port p, unsigned pin, bool level) {
  if (!check_pin(p, pin, "drive")) return;
  Pads& pad = pads_[index(p)];
  const std::uint32_t b = 1u << pin;
  const std::uint32_t dl = level ? (pad.drive_level | b) : (pad.drive_level & ~b);
  if ((pad.driven & b) && dl == pad.drive_level) return;  // nothing changes
  pad.driven |= b;
  pad.drive_level = dl;
  // Only this pad can move (every pad is at compute_levels() between
  // settles): to the driven level, unless the SoC drives the pin.
  settle_port(p, (pad.output | pad.chip) & b ? pad.level : level ? pad.level | b : pad.level & ~b);
}

void Gpio::undrive(Port p, unsigned pin) {
  if (!check_pin(p, pin, "undrive")) return;
  Pads& pad = pads_[index(p)];
  if (!(pad.driven & (1u << pin))) return;
  pad.driven &= ~(1u << pin);
  settle(bit(p));
}

void Gpio::function_drive(Port p, unsigned pin, unsigned function, bool level) {
  if (!check_pin(p, pin, "function_drive")) return;
  Pads& pad = pads_[index(p)];
  const std::uint32_t b = 1u << pin;
  const bool known = (pad.chip_pins & b) && pad.chip_function[pin] == function;
  pad.chip_pins |= b;
  pad.chip_function[pin] = static_cast<std::uint8_t>(function);
  if (level) pad.chip_level |= b;
  else pad.chip_level &= ~b;
  if (!known) derive_port(p);
  settle(bit(p));
}

void Gpio::watch(Watcher w) { watchers_.push_back({{~0u, ~0u, ~0u, ~0u}, std::move(w)}); }

void Gpio::watch_pins(Port p, std::uint32_t pins, Watcher w) {
  Watch x{{0, 0, 0, 0}, std::move(w)};
  x.pins[index(p)] = pins;
  watchers_.push_back(std::move(x));
}

// The watchers of one pad's change. Index loop: a watcher may add watchers.
void Gpio::notify(Port p, unsigned pin, bool level) {
  const std::uint32_t b = 1u << pin;
  for (std::size_t w = 0; w < watchers_.size(); ++w)
    if (watchers_[w].pins[index(p)] & b) watchers_[w].fn(p, pin, level);
}

bool Gpio::line_output(unsigned n) const {
  if (n >= EINT_LINES) return false;
  return (r_.EINT0PEND & ~r_.EINT0MASK) & (1u << n);
}

// After pads moved (`moved`: the EINT lines whose pad changed): edges on
// source lines pend, then the level triggers, which pend for as long as
// their level holds, then the outputs. With no line moved, the line levels
// and so the level triggers that hold are those of the last settle.
inline void Gpio::pend_moved(std::uint32_t moved) {
  if (moved) {
    lines_ = line_levels();
    update_level_pend();
    const EintMasks& e = eint_;
    r_.EINT0PEND |= moved & e.source & ((e.rising & lines_) | (e.falling & ~lines_));
  }
  settle_levels();
}

// Brings the pads of the named ports up to date with the registers and the
// outside world, then the pending flags (edges seen on the way, active
// levels), then the interrupt outputs, and only then tells the watchers, so
// a watcher that reacts by driving a pin finds the model consistent. Ports
// not named cannot have changed: only their registers or their drivers move
// their pads.
void Gpio::settle(unsigned dirty) {
  std::uint32_t changed[4] = {0, 0, 0, 0};
  std::uint32_t any = 0;
  for (unsigned d = dirty & ALL_PORTS; d; d &= d - 1) {
    const unsigned i = unsigned(__builtin_ctz(d));
    Pads& pad = pads_[i];
    const std::uint32_t now = compute_levels(ports[i]);
    changed[i] = now ^ pad.level;
    any |= changed[i];
    pad.level = now;
  }

  pend_moved(lines_of_n(changed[index(Port::N)]) | lines_of_l(changed[index(Port::L)]) |
             lines_of_m(changed[index(Port::M)]));

  if (!any || watchers_.empty()) return;
  for (Port p : ports) {
    for (std::uint32_t c = changed[index(p)]; c; c &= c - 1) {
      const unsigned pin = unsigned(__builtin_ctz(c));
      notify(p, pin, pads_[index(p)].level & (1u << pin));
    }
  }
}

// settle() of one port whose new levels the caller knows, in the same
// order: pads, pending flags, outputs, watchers.
void Gpio::settle_port(Port p, std::uint32_t now) {
  Pads& pad = pads_[index(p)];
  const std::uint32_t changed = now ^ pad.level;
  pad.level = now;
  pend_moved(p == Port::N   ? lines_of_n(changed)
             : p == Port::L ? lines_of_l(changed)
             : p == Port::M ? lines_of_m(changed)
                            : 0);

  for (std::uint32_t c = changed; c; c &= c - 1) {
    const unsigned pin = unsigned(__builtin_ctz(c));
    notify(p, pin, pad.level & (1u << pin));
  }
}

// The outputs computed by update_irq() into the irq layer, line by line.
void Gpio::set_outputs(std::uint32_t out) {
  const std::uint32_t changed = out ^ out_;
  out_ = out;
  if ((changed & (changed - 1)) == 0) [[likely]] {  // one line (the flow handler's, a device's)
    const unsigned n = unsigned(__builtin_ctz(changed));
    return k_.irq_set_level(IRQ_EINT0 + n, out & changed);
  }
  for (std::uint32_t c = changed; c; c &= c - 1) {
    const unsigned n = unsigned(__builtin_ctz(c));
    k_.irq_set_level(IRQ_EINT0 + n, out & (1u << n));
  }
}

// ---- read / write ----

std::uint32_t Gpio::read_reg(const RegInfo& ri) const {
  if (ri.kind == Kind::Dat) return dat_read(ri.port);
  return r_.*ri.field;
}

void Gpio::write_reg(const RegInfo& ri, std::uint32_t value) {
  if (ri.kind == Kind::Pend) {
    r_.EINT0PEND &= ~(value & ri.writable);  // write one to clear
    settle_levels();
    return;
  }
  r_.*ri.field = value & ri.writable;
  switch (ri.kind) {
    case Kind::Con:
      derive_port(ri.port);
      derive_eint();
      settle(bit(ri.port));
      break;
    case Kind::Pud:
      derive_port(ri.port);
      settle(bit(ri.port));
      break;
    case Kind::Dat: settle(bit(ri.port)); break;
    case Kind::EintCon:
      derive_eint();
      settle_levels();
      break;
    case Kind::Plain:
    case Kind::Pend: settle_levels(); break;
  }
}

std::uint32_t Gpio::reg(std::uint32_t offset) const {
  const RegInfo* ri = reg_info(offset);
  return ri ? read_reg(*ri) : 0;
}

std::string Gpio::reg_name(std::uint32_t offset) const {
  const RegInfo* ri = reg_info(offset);
  return ri ? ri->name : std::string();
}

// The bus passes only aligned 32-bit accesses to registers of the table
// (access_sizes()).
std::uint32_t Gpio::mmio_read(std::uint32_t offset, unsigned width) {
  const RegInfo* ri = reg_info(offset);
  return ri ? read_reg(*ri) : 0;
}

void Gpio::mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  if (const RegInfo* ri = reg_info(offset)) write_reg(*ri, value);
}

// ---- IrqChip (the irq layer's view of EINT0MASK/EINT0PEND) ----

inline bool Gpio::irq_line(unsigned irq, const char* what, unsigned* line) {
  if (irq >= IRQ_EINT0 && irq < IRQ_EINT0 + EINT_LINES) [[likely]] {
    *line = irq - IRQ_EINT0;
    return true;
  }
  bad_irq(irq, what);
  return false;
}

void Gpio::bad_irq(unsigned irq, const char* what) {
  k_.model_warning(std::string("EINT0: ") + what + " of irq " + std::to_string(irq) +
                   ", which is not an EINT group 0 line");
}

void Gpio::irq_mask(unsigned irq) {
  unsigned line;
  if (!irq_line(irq, "mask", &line)) return;
  r_.EINT0MASK |= g::eint_bit(line);
  settle_levels();
}

void Gpio::irq_unmask(unsigned irq) {
  unsigned line;
  if (!irq_line(irq, "unmask", &line)) return;
  r_.EINT0MASK &= ~g::eint_bit(line);
  settle_levels();
}

void Gpio::irq_ack(unsigned irq) {
  unsigned line;
  if (!irq_line(irq, "ack", &line)) return;
  r_.EINT0PEND &= ~g::eint_bit(line);  // the write of the line's bit alone
  settle_levels();
}

// irq_mask() then irq_ack(), with the outputs brought up to date once: the
// line's output falls with the mask whatever its pending flag, and no other
// line's output can move (the level triggers that hold are pending already).
void Gpio::irq_mask_ack(unsigned irq) {
  if (irq - IRQ_EINT0 >= EINT_LINES) [[unlikely]] {
    bad_irq(irq, "mask");
    bad_irq(irq, "ack");
    return;
  }
  const std::uint32_t b = g::eint_bit(irq - IRQ_EINT0);
  r_.EINT0MASK |= b;
  r_.EINT0PEND = (r_.EINT0PEND & ~b) | level_pend_;
  update_irq();
}

// ---- reset ----

// Every register to its reset value (table above). The outside world's
// drivers are not part of the SoC and stay as they are; a floating pad keeps
// its level.
void Gpio::reset() {
  for (const RegInfo& ri : reg_table()) r_.*ri.field = ri.reset;
  for (Port p : ports) derive_port(p);
  derive_eint();
  settle(ALL_PORTS);
}

}  // namespace hw::s3c6410
