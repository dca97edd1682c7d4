// SROM controller: bus width and timing of the static-memory banks.
#pragma once
#include <soc/map.h>

namespace soc::srom {
constexpr u32 SROM_BW = 0x00;
constexpr u32 SROM_BC0 = 0x04;
constexpr u32 srom_bc(unsigned bank) { return SROM_BC0 + 4 * bank; }  // BC0..BC5
// SROM_BW: 4 bits a bank from bank n at bit 4n: DataWidth, AddrMode, WaitEnable, ByteEnable.
constexpr u32 bw_shift(unsigned bank) { return 4 * bank; }
constexpr u32 bw_mask(unsigned bank) { return 0xFu << bw_shift(bank); }
constexpr u32 BW_DATAWIDTH = 1u << 0, BW_ADDRMODE = 1u << 1, BW_WAITENABLE = 1u << 2, BW_BYTEENABLE = 1u << 3;
// SROM_BCn fields.
constexpr u32 BC_PMC_SHIFT = 0, BC_TACP_SHIFT = 4, BC_TCAH_SHIFT = 8, BC_TCOH_SHIFT = 12, BC_TACC_SHIFT = 16,
              BC_TCOS_SHIFT = 24, BC_TACS_SHIFT = 28;
}  // namespace soc::srom

#define S3C64XX_SROMREG(off) (iomem_ptr(::soc::VA_SROMC + (off)))
#define S3C64XX_SROM_BW S3C64XX_SROMREG(::soc::srom::SROM_BW)
#define S3C64XX_SROM_BC(n) S3C64XX_SROMREG(::soc::srom::srom_bc(n))
#define S3C64XX_SROM_BC4 S3C64XX_SROM_BC(4)
#define S3C64XX_SROM_BC5 S3C64XX_SROM_BC(5)
