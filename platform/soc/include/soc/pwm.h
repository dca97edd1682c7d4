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
}  // namespace soc::pwm

#define S3C_TIMERREG(off) (iomem_ptr(::soc::VA_PWM + (off)))
#define S3C_TCFG0 S3C_TIMERREG(::soc::pwm::TCFG0)
#define S3C_TCFG1 S3C_TIMERREG(::soc::pwm::TCFG1)
#define S3C_TCON S3C_TIMERREG(::soc::pwm::TCON)
#define S3C_TCNTB(n) S3C_TIMERREG(0x0C + (n) * 0x0C)
#define S3C_TCMPB(n) S3C_TIMERREG(0x10 + (n) * 0x0C)
#define S3C_TCNTO(n) S3C_TIMERREG(((n) == 4) ? 0x40 : (0x14 + (n) * 0x0C))
#define S3C_TINT_CSTAT S3C_TIMERREG(::soc::pwm::TINT_CSTAT)
