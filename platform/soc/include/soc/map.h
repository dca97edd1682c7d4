// S3C6410 register blocks: physical bases and the kernel's fixed virtual
// mappings of the blocks the drivers use.
#pragma once
#include <linux/types.h>

namespace soc {
// Physical addresses (S3C6410 memory map).
constexpr u32 PA_SROM_BANK0 = 0x10000000;
constexpr u32 PA_SROM_BANK_SIZE = 0x08000000;
constexpr u32 pa_srom_bank(unsigned n) { return PA_SROM_BANK0 + n * PA_SROM_BANK_SIZE; }
constexpr u32 PA_SROMC = 0x70000000;
constexpr u32 PA_PWM = 0x7F006000;
constexpr u32 PA_GPIO = 0x7F008000;
constexpr u32 SZ_4K = 0x1000;

// Fixed virtual mappings (static map of the machine).
constexpr u32 VA_GPIO = 0xF4500000;
constexpr u32 VA_PWM = 0xF4300000;
constexpr u32 VA_SROMC = 0xF5100000;
}  // namespace soc
