// Small kernel services: clocks, random bytes, and the S3C64xx GPIO helpers.
#include "impl.h"

#include <linux/clk.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/gpio.h>
#include <linux/io.h>
#include <linux/random.h>
#include <soc/gpio.h>

#include <cstring>

struct clk {
  const char* name;
  unsigned long rate;
  int enabled;
};

namespace {
// PCLK of the board: 66 MHz (the PWM timers count from it).
clk g_clocks[] = {{"timers", 66000000, 0}, {"pclk", 66000000, 0}, {"hclk", 133000000, 0}};
}  // namespace

struct clk* clk_get(struct device* dev, const char* id) {
  if (kernel::fail("clk_get")) return ERR_PTR<struct clk>(-ENOENT);
  for (auto& c : g_clocks)
    if (id && std::strcmp(c.name, id) == 0) return &c;
  return ERR_PTR<struct clk>(-ENOENT);
}

void clk_put(struct clk* c) {}

int clk_enable(struct clk* c) {
  if (IS_ERR_OR_NULL(c)) return -EINVAL;
  ++c->enabled;
  return 0;
}

void clk_disable(struct clk* c) {
  if (!IS_ERR_OR_NULL(c) && c->enabled > 0) --c->enabled;
}

unsigned long clk_get_rate(struct clk* c) { return IS_ERR_OR_NULL(c) ? 0 : c->rate; }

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
