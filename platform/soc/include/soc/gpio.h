// GPIO ports F, L, M, N and external interrupt group 0 of the S3C6410.
#pragma once
#include <soc/map.h>

namespace soc::gpio {
// Offsets in the GPIO block.
constexpr u32 GPFCON = 0x0A0, GPFDAT = 0x0A4, GPFPUD = 0x0A8;
constexpr u32 GPLCON0 = 0x810, GPLCON1 = 0x814, GPLDAT = 0x818, GPLPUD = 0x81C;
constexpr u32 GPMCON = 0x820, GPMDAT = 0x824, GPMPUD = 0x828;
constexpr u32 GPNCON = 0x830, GPNDAT = 0x834, GPNPUD = 0x838;
constexpr u32 EINT0CON0 = 0x900, EINT0CON1 = 0x904;
constexpr u32 EINT0FLTCON0 = 0x910, EINT0FLTCON1 = 0x914, EINT0FLTCON2 = 0x918, EINT0FLTCON3 = 0x91C;
constexpr u32 EINT0MASK = 0x920, EINT0PEND = 0x924;

// GPxCON fields: 2 bits a pin (ports F, N), 4 bits a pin (ports L, M).
constexpr u32 con2_shift(unsigned pin) { return pin * 2; }
constexpr u32 con2_mask(unsigned pin) { return 0x3u << con2_shift(pin); }
constexpr u32 con4_shift(unsigned pin) { return (pin % 8) * 4; }
constexpr u32 con4_mask(unsigned pin) { return 0xFu << con4_shift(pin); }
constexpr u32 pud_shift(unsigned pin) { return pin * 2; }
constexpr u32 pud_mask(unsigned pin) { return 0x3u << pud_shift(pin); }

// EINT0CON0/1 trigger fields: one 3-bit field per pair of lines.
// EINT0CON0 holds lines 0-15, EINT0CON1 lines 16-27; the field of line n
// starts at bit ((n % 16) / 2) * 4.
constexpr u32 eint_con_shift(unsigned line) { return ((line % 16) / 2) * 4; }
constexpr u32 eint_con_mask(unsigned line) { return 0x7u << eint_con_shift(line); }
enum EintTrigger : u32 {
  EINT_LOW_LEVEL = 0,
  EINT_HIGH_LEVEL = 1,
  EINT_FALLING = 2,
  EINT_RISING = 4,
  EINT_BOTH = 6,
};
constexpr u32 eint_bit(unsigned line) { return 1u << line; }
}  // namespace soc::gpio

// Register addresses for drivers, through the fixed mapping.
#define S3C64XX_GPIOREG(off) (iomem_ptr(::soc::VA_GPIO + (off)))
#define S3C64XX_GPFCON S3C64XX_GPIOREG(::soc::gpio::GPFCON)
#define S3C64XX_GPFDAT S3C64XX_GPIOREG(::soc::gpio::GPFDAT)
#define S3C64XX_GPFPUD S3C64XX_GPIOREG(::soc::gpio::GPFPUD)
#define S3C64XX_GPLCON1 S3C64XX_GPIOREG(::soc::gpio::GPLCON1)
#define S3C64XX_GPLDAT S3C64XX_GPIOREG(::soc::gpio::GPLDAT)
#define S3C64XX_GPLPUD S3C64XX_GPIOREG(::soc::gpio::GPLPUD)
#define S3C64XX_GPMCON S3C64XX_GPIOREG(::soc::gpio::GPMCON)
#define S3C64XX_GPMDAT S3C64XX_GPIOREG(::soc::gpio::GPMDAT)
#define S3C64XX_GPMPUD S3C64XX_GPIOREG(::soc::gpio::GPMPUD)
#define S3C64XX_GPNCON S3C64XX_GPIOREG(::soc::gpio::GPNCON)
#define S3C64XX_GPNDAT S3C64XX_GPIOREG(::soc::gpio::GPNDAT)
#define S3C64XX_GPNPUD S3C64XX_GPIOREG(::soc::gpio::GPNPUD)
#define S3C64XX_EINT0CON0 S3C64XX_GPIOREG(::soc::gpio::EINT0CON0)
#define S3C64XX_EINT0CON1 S3C64XX_GPIOREG(::soc::gpio::EINT0CON1)
#define S3C64XX_EINT0MASK S3C64XX_GPIOREG(::soc::gpio::EINT0MASK)
#define S3C64XX_EINT0PEND S3C64XX_GPIOREG(::soc::gpio::EINT0PEND)
