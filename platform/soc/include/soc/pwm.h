// PWM timers of the S3C6410.
#pragma once
#include <soc/map.h>

namespace soc::pwm {
constexpr u32 TCFG0 = 0x00, TCFG1 = 0x04, TCON = 0x08;
constexpr u32 TCNTB0 = 0x0C, TCMPB0 = 0x10, TCNTO0 = 0x14;
constexpr u32 TCNTB1 = 0x18, TCMPB1 = 0x1C, TCNTO1 = 0x20;
constexpr u32 TCNTB2 = 0x24, TCMPB2 = 0x28, TCNTO2 = 0x2C, TCNTB3 = 0x30, TCMPB3 = 0x34, TCNTO3 = 0x38;
constexpr u32 TCNTB4 = 0x3C, TCNTO4 = 0x40, TINT_CSTAT = 0x44;
constexpr u32 WINDOW_SIZE = 0x48;

// TCON: per timer n a start, manual-update, output-inverter and auto-reload
// bit; timer 0 in bits 3-0, timer n (1-3) from bit 4 + 4n, timer 4 from
// bit 20 with no inverter (its auto-reload is bit 22); bit 4 enables the
// dead zone.
constexpr u32 tcon_shift(unsigned n) { return n == 0 ? 0 : 4 + 4 * n; }
constexpr u32 tcon_start(unsigned n) { return 1u << tcon_shift(n); }
constexpr u32 tcon_update(unsigned n) { return 2u << tcon_shift(n); }
constexpr u32 tcon_invert(unsigned n) { return n == 4 ? 0 : 4u << tcon_shift(n); }
constexpr u32 tcon_reload(unsigned n) { return (n == 4 ? 4u : 8u) << tcon_shift(n); }
constexpr u32 TCON_DEADZONE = 1u << 4;

// TCFG0: prescaler 0 (timers 0 and 1) in bits 7-0, prescaler 1 (timers 2-4)
// in bits 15-8, the dead zone length in bits 23-16.
constexpr u32 tcfg0_prescaler_shift(unsigned n) { return n < 2 ? 0 : 8; }
constexpr u32 tcfg0_prescaler_mask(unsigned n) { return 0xFFu << tcfg0_prescaler_shift(n); }
constexpr u32 TCFG0_DEADZONE = 0x00FF0000;

// TCFG1: the divider select MUXn of timer n in bits 4n+3..4n (0000 1/1,
// 0001 1/2, 0010 1/4, 0011 1/8, 0100 1/16, 0101-0111 TCLK), the DMA request
// select in bits 23-20.
constexpr u32 tcfg1_mux_shift(unsigned n) { return 4 * n; }
constexpr u32 tcfg1_mux_mask(unsigned n) { return 0xFu << tcfg1_mux_shift(n); }
constexpr u32 TCFG1_DMA = 0x00F00000;
}  // namespace soc::pwm

#define S3C_TIMERREG(off) (iomem_ptr(::soc::VA_PWM + (off)))
#define S3C_TCFG0 S3C_TIMERREG(::soc::pwm::TCFG0)
#define S3C_TCFG1 S3C_TIMERREG(::soc::pwm::TCFG1)
#define S3C_TCON S3C_TIMERREG(::soc::pwm::TCON)
#define S3C_TCNTB(n) S3C_TIMERREG(0x0C + (n)*0x0C)
#define S3C_TCMPB(n) S3C_TIMERREG(0x10 + (n)*0x0C)
#define S3C_TCNTO(n) S3C_TIMERREG(((n) == 4) ? 0x40 : (0x14 + (n)*0x0C))
#define S3C_TINT_CSTAT S3C_TIMERREG(::soc::pwm::TINT_CSTAT)
