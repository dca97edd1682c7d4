// Small kernel services: clocks, random bytes, and the S3C64xx GPIO helpers.
#include "impl.h"

#include <linux/clk.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/gpio.h>
#include <linux/io.h>
#include <linux/random.h>
#include <soc/gpio.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

// Clocks of the S3C64xx clock tree that the board's drivers ask for, one
// set per board. `usage` is the enable count of the clock, as the platform
// clock code keeps it. The PWM block's clock "timers" starts enabled: the
// kernel's own system timer (PWM timer 4) holds it from boot, so a driver's
// clk_enable and clk_disable only move the count. Gating is therefore never
// seen by the models. Each module's references (clk_get) and enables are
// counted per clock and kept in the resource ledger, so a module unloaded
// while still holding either gets a BUG report, and an unbalanced
// clk_put or clk_disable is one at once.
struct clk {
  const char* name;
  unsigned long rate;
  int usage;
};

namespace {
struct ClockHold {
  int refs = 0;
  int enables = 0;
};

struct ClockState {
  clk clocks[3] = {{"timers", 66000000, 1}, {"pclk", 66000000, 1}, {"hclk", 133000000, 1}};
  std::map<std::pair<const ::module*, const clk*>, ClockHold> holds;  // nodes stay put: ledger keys

  bool owns(const clk* c) const { return c >= clocks && c < clocks + 3; }
  // The caller module's hold of c. Counts whose ledger entry is gone (a
  // module unloaded holding them was reported and its entries dropped)
  // start again from 0.
  ClockHold& hold(const clk* c) {
    ClockHold& h = holds[{kernel::current_module(), c}];
    if (h.refs && !kernel::ledger_find(kernel::Res::Clock, &h)) h.refs = 0;
    if (h.enables && !kernel::ledger_find(kernel::Res::ClockEnable, &h.enables)) h.enables = 0;
    return h;
  }
  static void note(kernel::Res kind, const void* key, int count, const clk* c, const char* what) {
    if (count == 0) {
      kernel::ledger_remove(kind, key);
      return;
    }
    char text[96];
    std::snprintf(text, sizeof text, "%s(\"%s\") x%d", what, c->name, count);
    kernel::ledger_add(kind, key, kernel::current_module(), text);
  }
};
ClockState& clocks() { return kernel::state<ClockState>(); }

// A pointer that clk_get of this board handed out, or a BUG report.
bool valid_clk(struct clk* c, const char* fn) {
  if (!IS_ERR_OR_NULL(c) && clocks().owns(c)) return true;
  kernel::bug(fn, "%s of %p, which clk_get did not return", fn, static_cast<void*>(c));
  return false;
}
}  // namespace

struct clk* clk_get(struct device* dev, const char* id) {
  (void)dev;  // the board's clocks are not per device
  if (kernel::fail("clk_get")) return ERR_PTR<struct clk>(-ENOENT);
  ClockState& s = clocks();
  for (auto& c : s.clocks) {
    if (!id || std::strcmp(c.name, id) != 0) continue;
    ClockHold& h = s.hold(&c);
    ++h.refs;
    ClockState::note(kernel::Res::Clock, &h, h.refs, &c, "clk_get");
    return &c;
  }
  return ERR_PTR<struct clk>(-ENOENT);
}

void clk_put(struct clk* c) {
  if (!valid_clk(c, "clk_put")) return;
  ClockHold& h = clocks().hold(c);
  if (h.refs == 0) {
    kernel::bug("clk_put", "clk_put of clock \"%s\", which this module does not hold", c->name);
    return;
  }
  --h.refs;
  ClockState::note(kernel::Res::Clock, &h, h.refs, c, "clk_get");
}

int clk_enable(struct clk* c) {
  if (IS_ERR_OR_NULL(c)) return -EINVAL;
  if (!valid_clk(c, "clk_enable")) return -EINVAL;
  ClockHold& h = clocks().hold(c);
  ++h.enables;
  ++c->usage;
  ClockState::note(kernel::Res::ClockEnable, &h.enables, h.enables, c, "clk_enable");
  return 0;
}

void clk_disable(struct clk* c) {
  if (IS_ERR_OR_NULL(c)) return;
  if (!valid_clk(c, "clk_disable")) return;
  ClockHold& h = clocks().hold(c);
  if (h.enables == 0) {
    kernel::bug("clk_disable", "unbalanced clk_disable of clock \"%s\" (not enabled by this module)", c->name);
    return;
  }
  --h.enables;
  --c->usage;
  ClockState::note(kernel::Res::ClockEnable, &h.enables, h.enables, c, "clk_enable");
}

unsigned long clk_get_rate(struct clk* c) { return IS_ERR_OR_NULL(c) ? 0 : c->rate; }

namespace kernel {
int clk_usage(const char* name) {
  for (const auto& c : clocks().clocks)
    if (std::strcmp(c.name, name) == 0) return c.usage;
  return -1;
}
}  // namespace kernel

void get_random_bytes(void* buf, int nbytes) {
  auto& rng = kernel::K().rng();
  auto* p = static_cast<unsigned char*>(buf);
  for (int i = 0; i < nbytes; ++i) p[i] = static_cast<unsigned char>(rng());
}

namespace {
struct PinReg {
  u32 con;
  u32 pud;
  u32 mask;
  bool ok;
};

// The configuration field and pull field of a GPIO number.
PinReg pin_regs(unsigned int pin) {
  using namespace soc::gpio;
  if (pin >= S3C64XX_GPIO_F_START && pin < S3C64XX_GPIO_F_START + 16) {
    const unsigned n = pin - S3C64XX_GPIO_F_START;
    return {GPFCON, GPFPUD, con2_mask(n), true};
  }
  if (pin >= S3C64XX_GPIO_L_START && pin < S3C64XX_GPIO_L_START + 15) {
    const unsigned n = pin - S3C64XX_GPIO_L_START;
    return {n < 8 ? GPLCON0 : GPLCON1, GPLPUD, con4_mask(n), true};
  }
  if (pin >= S3C64XX_GPIO_M_START && pin < S3C64XX_GPIO_M_START + 6) {
    const unsigned n = pin - S3C64XX_GPIO_M_START;
    return {GPMCON, GPMPUD, con4_mask(n), true};
  }
  if (pin >= S3C64XX_GPIO_N_START && pin < S3C64XX_GPIO_N_START + 16) {
    const unsigned n = pin - S3C64XX_GPIO_N_START;
    return {GPNCON, GPNPUD, con2_mask(n), true};
  }
  return {0, 0, 0, false};
}

unsigned pin_index(unsigned int pin) {
  if (pin >= S3C64XX_GPIO_N_START) return pin - S3C64XX_GPIO_N_START;
  if (pin >= S3C64XX_GPIO_M_START) return pin - S3C64XX_GPIO_M_START;
  if (pin >= S3C64XX_GPIO_L_START) return pin - S3C64XX_GPIO_L_START;
  return pin - S3C64XX_GPIO_F_START;
}
}  // namespace

// The configuration comes already shifted into the pin's field.
int s3c_gpio_cfgpin(unsigned int pin, unsigned int config) {
  const PinReg r = pin_regs(pin);
  if (!r.ok) return -EINVAL;
  unsigned long flags;
  local_irq_save(flags);
  const iomem_ptr reg = S3C64XX_GPIOREG(r.con);
  u32 con = readl(reg);
  con = (con & ~r.mask) | (config & r.mask);
  writel(con, reg);
  local_irq_restore(flags);
  return 0;
}

int s3c_gpio_setpull(unsigned int pin, unsigned int pull) {
  const PinReg r = pin_regs(pin);
  if (!r.ok || pull > 2) return -EINVAL;
  const unsigned shift = soc::gpio::pud_shift(pin_index(pin));
  unsigned long flags;
  local_irq_save(flags);
  const iomem_ptr reg = S3C64XX_GPIOREG(r.pud);
  u32 pud = readl(reg);
  pud = (pud & ~(3u << shift)) | (pull << shift);
  writel(pud, reg);
  local_irq_restore(flags);
  return 0;
}
