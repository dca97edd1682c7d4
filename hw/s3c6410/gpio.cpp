// S3C6410 GPIO ports F, L, M, N and external interrupt group 0 (see gpio.h).
#include "gpio.h"

#include <soc/gpio.h>

#include <cstdio>

namespace hw::s3c6410 {

namespace g = soc::gpio;

// ---- register map ----

enum class Kind { Plain, Dat, Pend };

struct Gpio::RegInfo {
  std::uint32_t offset;
  const char* name;
  std::uint32_t Regs::*field;
  std::uint32_t writable;  // bits a write changes; the others read 0
  std::uint32_t reset;     // value after reset
  Kind kind;
  Port port;               // for Kind::Dat
};

// Reset values: S3C6410X RISC microprocessor user's manual, GPIO chapter,
// register summary tables. GPxDAT is "undefined" at reset there; the model
// starts the latches at 0. EINT0MASK resets with all 28 lines masked.
std::span<const Gpio::RegInfo> Gpio::reg_table() {
  static const RegInfo table[] = {
      {g::GPFCON, "GPFCON", &Regs::GPFCON, 0xFFFFFFFF, 0x00000000, Kind::Plain, Port::F},
      {g::GPFDAT, "GPFDAT", &Regs::GPFDAT, 0x0000FFFF, 0x00000000, Kind::Dat, Port::F},
      {g::GPFPUD, "GPFPUD", &Regs::GPFPUD, 0xFFFFFFFF, 0x55555555, Kind::Plain, Port::F},
      {g::GPLCON0, "GPLCON0", &Regs::GPLCON0, 0xFFFFFFFF, 0x22222222, Kind::Plain, Port::L},
      {g::GPLCON1, "GPLCON1", &Regs::GPLCON1, 0x0FFFFFFF, 0x02222222, Kind::Plain, Port::L},
      {g::GPLDAT, "GPLDAT", &Regs::GPLDAT, 0x00007FFF, 0x00000000, Kind::Dat, Port::L},
      {g::GPLPUD, "GPLPUD", &Regs::GPLPUD, 0x3FFFFFFF, 0x15555555, Kind::Plain, Port::L},
      {g::GPMCON, "GPMCON", &Regs::GPMCON, 0x00FFFFFF, 0x00222222, Kind::Plain, Port::M},
      {g::GPMDAT, "GPMDAT", &Regs::GPMDAT, 0x0000003F, 0x00000000, Kind::Dat, Port::M},
      {g::GPMPUD, "GPMPUD", &Regs::GPMPUD, 0x00000FFF, 0x000002AA, Kind::Plain, Port::M},
      {g::GPNCON, "GPNCON", &Regs::GPNCON, 0xFFFFFFFF, 0x00000000, Kind::Plain, Port::N},
      {g::GPNDAT, "GPNDAT", &Regs::GPNDAT, 0x0000FFFF, 0x00000000, Kind::Dat, Port::N},
      {g::GPNPUD, "GPNPUD", &Regs::GPNPUD, 0xFFFFFFFF, 0x55555555, Kind::Plain, Port::N},
      {g::EINT0CON0, "EINT0CON0", &Regs::EINT0CON0, 0x77777777, 0x00000000, Kind::Plain, Port::N},
      {g::EINT0CON1, "EINT0CON1", &Regs::EINT0CON1, 0x00777777, 0x00000000, Kind::Plain, Port::N},
      {g::EINT0FLTCON0, "EINT0FLTCON0", &Regs::EINT0FLTCON0, 0xFFFFFFFF, 0x00000000, Kind::Plain, Port::N},
      {g::EINT0FLTCON1, "EINT0FLTCON1", &Regs::EINT0FLTCON1, 0xFFFFFFFF, 0x00000000, Kind::Plain, Port::N},
      {g::EINT0FLTCON2, "EINT0FLTCON2", &Regs::EINT0FLTCON2, 0xFFFFFFFF, 0x00000000, Kind::Plain, Port::N},
      {g::EINT0FLTCON3, "EINT0FLTCON3", &Regs::EINT0FLTCON3, 0xFFFFFFFF, 0x00000000, Kind::Plain, Port::N},
      {g::EINT0MASK, "EINT0MASK", &Regs::EINT0MASK, 0x0FFFFFFF, 0x0FFFFFFF, Kind::Plain, Port::N},
      {g::EINT0PEND, "EINT0PEND", &Regs::EINT0PEND, 0x0FFFFFFF, 0x00000000, Kind::Pend, Port::N},
  };
  return table;
}

const Gpio::RegInfo* Gpio::reg_info(std::uint32_t offset) {
  for (const RegInfo& ri : reg_table())
    if (ri.offset == offset) return &ri;
  return nullptr;
}

namespace {

constexpr std::uint32_t EINT_ALL = (1u << Gpio::EINT_LINES) - 1;
constexpr unsigned FN_INPUT = 0, FN_OUTPUT = 1;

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
constexpr Port ports[] = {Port::F, Port::L, Port::M, Port::N};
const char* port_name(Port p) {
  static const char* names[] = {"GPF", "GPL", "GPM", "GPN"};
  return names[index(p)];
}

// The pin of EINT line n and the function value that makes it the source.
struct EintPin {
  Port port;
  unsigned pin;
  unsigned function;
};
constexpr EintPin eint_pin(unsigned line) {
  if (line < 16) return {Port::N, line, 2};
  if (line < 23) return {Port::L, line - 8, 3};
  return {Port::M, line - 23, 3};
}
// The EINT line on a pin, or -1.
constexpr int eint_line(Port p, unsigned pin) {
  switch (p) {
    case Port::N: return int(pin);
    case Port::L: return pin >= 8 && pin <= 14 ? int(pin + 8) : -1;
    case Port::M: return pin <= 4 ? int(pin + 23) : -1;
    case Port::F: return -1;
  }
  return -1;
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

}  // namespace

// ---- helpers ----

Gpio::Gpio(sim::Kernel& k) : k_(k) {
  reset();
  for (unsigned n = 0; n < EINT_LINES; ++n) k_.set_irq_chip(IRQ_EINT0 + n, this);
}

Gpio::~Gpio() {
  for (unsigned n = 0; n < EINT_LINES; ++n) k_.set_irq_chip(IRQ_EINT0 + n, nullptr);
}

unsigned Gpio::pin_count(Port p) { return shape(p).pins; }

bool Gpio::check_pin(Port p, unsigned pin, const char* what) const {
  if (pin < shape(p).pins) return true;
  k_.model_warning(std::string("GPIO: ") + what + " on " + port_name(p) + std::to_string(pin) +
                   ", which does not exist");
  return false;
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

static std::uint32_t dat_of(Port p, std::uint32_t f, std::uint32_t l, std::uint32_t m, std::uint32_t n) {
  switch (p) {
    case Port::F: return f;
    case Port::L: return l;
    case Port::M: return m;
    case Port::N: return n;
  }
  return 0;
}

bool Gpio::compute_pad(Port p, unsigned pin) const {
  const std::uint32_t bit = 1u << pin;
  if (is_output(p, pin))
    return dat_of(p, r_.GPFDAT, r_.GPLDAT, r_.GPMDAT, r_.GPNDAT) & bit;
  const Pads& pad = pads_[index(p)];
  if (pad.driven & bit) return pad.drive_level & bit;
  std::uint32_t pud = dat_of(p, r_.GPFPUD, r_.GPLPUD, r_.GPMPUD, r_.GPNPUD);
  switch ((pud & g::pud_mask(pin)) >> g::pud_shift(pin)) {
    case 1: return false;  // pull-down
    case 2: return true;   // pull-up
    default: return pad.level & bit;  // floating: keeps its level
  }
}

bool Gpio::pad_level(Port p, unsigned pin) const {
  if (pin >= shape(p).pins) return false;
  return pads_[index(p)].level & (1u << pin);
}

// GPxDAT as read: the latch for output pins, the pad for all others.
std::uint32_t Gpio::dat_read(Port p) const {
  std::uint32_t latch = dat_of(p, r_.GPFDAT, r_.GPLDAT, r_.GPMDAT, r_.GPNDAT);
  std::uint32_t v = 0;
  for (unsigned pin = 0; pin < shape(p).pins; ++pin) {
    const std::uint32_t bit = 1u << pin;
    bool level = is_output(p, pin) ? (latch & bit) : (pads_[index(p)].level & bit);
    if (level) v |= bit;
  }
  return v;
}

void Gpio::drive(Port p, unsigned pin, bool level) {
  if (!check_pin(p, pin, "drive")) return;
  Pads& pad = pads_[index(p)];
  pad.driven |= 1u << pin;
  if (level) pad.drive_level |= 1u << pin;
  else pad.drive_level &= ~(1u << pin);
  settle_pin(p, pin);
}

void Gpio::undrive(Port p, unsigned pin) {
  if (!check_pin(p, pin, "undrive")) return;
  pads_[index(p)].driven &= ~(1u << pin);
  settle_pin(p, pin);
}

void Gpio::watch(Watcher w) { watchers_.push_back(std::move(w)); }

bool Gpio::line_output(unsigned n) const {
  if (n >= EINT_LINES) return false;
  return (r_.EINT0PEND & ~r_.EINT0MASK) & (1u << n);
}

// Brings the pads up to date with the registers and the outside world, then
// the pending flags (edges seen on the way, active levels), then the
// interrupt outputs, and only then tells the watchers, so a watcher that
// reacts by driving a pin finds the model consistent.
void Gpio::settle() { settle_pads(nullptr, 0); }

// One pad driven from outside: no other pad can have moved.
void Gpio::settle_pin(Port only, unsigned pin) { settle_pads(&only, pin); }

void Gpio::settle_pads(const Port* only, unsigned only_pin) {
  struct Change {
    Port port;
    unsigned pin;
    bool level;
  };
  std::array<Change, 64> changes;
  unsigned nchanges = 0;

  auto visit = [&](Port p, unsigned pin) {
    Pads& pad = pads_[index(p)];
    const std::uint32_t bit = 1u << pin;
    const bool old_level = pad.level & bit;
    const bool new_level = compute_pad(p, pin);
    if (old_level == new_level) return;
    if (new_level) pad.level |= bit;
    else pad.level &= ~bit;
    changes[nchanges++] = {p, pin, new_level};

    const int line = eint_line(p, pin);
    if (line < 0) return;
    const EintPin ep = eint_pin(unsigned(line));
    if (pin_function(p, pin) != ep.function) return;
    const std::uint32_t con = line < 16 ? r_.EINT0CON0 : r_.EINT0CON1;
    const std::uint32_t trig = (con & g::eint_con_mask(line)) >> g::eint_con_shift(line);
    const bool fires = (trig >> 1) == 1 ? !new_level                // 01x falling
                       : (trig >> 1) == 2 ? new_level               // 10x rising
                       : (trig >> 1) == 3;                          // 11x both
    if (fires) r_.EINT0PEND |= g::eint_bit(line);
  };
  if (only) {
    visit(*only, only_pin);
  } else {
    for (Port p : ports)
      for (unsigned pin = 0; pin < shape(p).pins; ++pin) visit(p, pin);
  }

  repend_levels();
  update_irq();

  const std::size_t nwatchers = watchers_.size();
  for (unsigned i = 0; i < nchanges; ++i)
    for (std::size_t w = 0; w < nwatchers; ++w) watchers_[w](changes[i].port, changes[i].pin, changes[i].level);
}

// Level triggers pend for as long as their level holds.
void Gpio::repend_levels() {
  for (unsigned line = 0; line < EINT_LINES; ++line) {
    const EintPin ep = eint_pin(line);
    if (pin_function(ep.port, ep.pin) != ep.function) continue;
    const std::uint32_t con = line < 16 ? r_.EINT0CON0 : r_.EINT0CON1;
    const std::uint32_t trig = (con & g::eint_con_mask(line)) >> g::eint_con_shift(line);
    if (trig > g::EINT_HIGH_LEVEL) continue;
    const bool level = pads_[index(ep.port)].level & (1u << ep.pin);
    if (level == (trig == g::EINT_HIGH_LEVEL)) r_.EINT0PEND |= g::eint_bit(line);
  }
}

// The one function that computes the EINT outputs into the irq layer.
void Gpio::update_irq() {
  const std::uint32_t out = r_.EINT0PEND & ~r_.EINT0MASK & EINT_ALL;
  const std::uint32_t changed = out ^ out_;
  out_ = out;
  for (unsigned n = 0; n < EINT_LINES; ++n)
    if (changed & (1u << n)) k_.irq_set_level(IRQ_EINT0 + n, out & (1u << n));
}

// ---- read / write ----

std::uint32_t Gpio::read_reg(const RegInfo& ri) const {
  if (ri.kind == Kind::Dat) return dat_read(ri.port);
  return r_.*ri.field;
}

void Gpio::write_reg(const RegInfo& ri, std::uint32_t value) {
  if (ri.kind == Kind::Pend) {
    r_.EINT0PEND &= ~(value & ri.writable);  // write one to clear
  } else {
    r_.*ri.field = value & ri.writable;
  }
  settle();
}

std::uint32_t Gpio::reg(std::uint32_t offset) const {
  const RegInfo* ri = reg_info(offset);
  return ri ? read_reg(*ri) : 0;
}

std::string Gpio::reg_name(std::uint32_t offset) const {
  const RegInfo* ri = reg_info(offset);
  return ri ? ri->name : std::string();
}

std::uint32_t Gpio::mmio_read(std::uint32_t offset, unsigned width) {
  const RegInfo* ri = reg_info(offset & ~3u);
  if (!ri) {
    k_.model_warning("GPIO: read of unimplemented offset " + hex(offset));
    return 0;
  }
  const std::uint32_t v = read_reg(*ri);
  if (width == 4 && (offset & 3) == 0) return v;
  k_.model_warning("GPIO: " + std::to_string(width * 8) + "-bit read of " + ri->name +
                   " (only 32-bit accesses are implemented)");
  const unsigned lane = (offset & 3) * 8;
  const std::uint32_t mask = width >= 4 ? 0xFFFFFFFFu : ((1u << (width * 8)) - 1);
  return (v >> lane) & mask;
}

void Gpio::mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  const RegInfo* ri = reg_info(offset & ~3u);
  if (!ri) {
    k_.model_warning("GPIO: write of " + hex(value) + " to unimplemented offset " + hex(offset));
    return;
  }
  if (width != 4 || (offset & 3) != 0) {
    k_.model_warning("GPIO: " + std::to_string(width * 8) + "-bit write to " + ri->name +
                     " dropped (only 32-bit accesses are implemented)");
    return;
  }
  write_reg(*ri, value);
}

// ---- IrqChip (the irq layer's view of EINT0MASK/EINT0PEND) ----

bool Gpio::irq_line(unsigned irq, const char* what, unsigned* line) {
  if (irq >= IRQ_EINT0 && irq < IRQ_EINT0 + EINT_LINES) {
    *line = irq - IRQ_EINT0;
    return true;
  }
  k_.model_warning(std::string("EINT0: ") + what + " of irq " + std::to_string(irq) +
                   ", which is not an EINT group 0 line");
  return false;
}

void Gpio::irq_mask(unsigned irq) {
  unsigned line;
  if (!irq_line(irq, "mask", &line)) return;
  r_.EINT0MASK |= g::eint_bit(line);
  settle_interrupts();
}

void Gpio::irq_unmask(unsigned irq) {
  unsigned line;
  if (!irq_line(irq, "unmask", &line)) return;
  r_.EINT0MASK &= ~g::eint_bit(line);
  settle_interrupts();
}

void Gpio::irq_ack(unsigned irq) {
  unsigned line;
  if (!irq_line(irq, "ack", &line)) return;
  r_.EINT0PEND &= ~g::eint_bit(line);  // the write of the line's bit alone
  settle_interrupts();
}

// After a change of EINT0MASK or EINT0PEND alone: no pad moves, so only
// the level triggers and the outputs need bringing up to date.
void Gpio::settle_interrupts() {
  repend_levels();
  update_irq();
}

// ---- reset ----

// Every register to its reset value (table above). The outside world's
// drivers are not part of the SoC and stay as they are; a floating pad keeps
// its level.
void Gpio::reset() {
  for (const RegInfo& ri : reg_table()) r_.*ri.field = ri.reset;
  settle();
}

}  // namespace hw::s3c6410
