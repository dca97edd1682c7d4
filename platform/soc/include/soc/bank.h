// A device on a bank of the SROM controller, as the board's FPGA modules
// drive it: the bank's timing and bus width written at probe, and the claim
// and mappings of its register window given back at remove or on a failed
// probe. Driver-side helpers on top of the register map in srom.h.
#pragma once
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/slab.h>
#include <soc/srom.h>

#include <initializer_list>

namespace soc::srom {

// SROM_BCn from its fields, in HCLK cycles (PMC: page mode configuration).
constexpr u32 bc(unsigned tacs, unsigned tcos, unsigned tacc, unsigned tcoh, unsigned tcah, unsigned tacp,
                 unsigned pmc) {
  return u32(tacs) << BC_TACS_SHIFT | u32(tcos) << BC_TCOS_SHIFT | u32(tacc) << BC_TACC_SHIFT |
         u32(tcoh) << BC_TCOH_SHIFT | u32(tcah) << BC_TCAH_SHIFT | u32(tacp) << BC_TACP_SHIFT |
         u32(pmc) << BC_PMC_SHIFT;
}

// SROM_BCn := bc_value, a plain write of the whole register; then bank n's
// four SROM_BW bits := bw (BW_DATAWIDTH...) by read-modify-write that keeps
// the other banks' bits. Other modules change SROM_BW in their own probes,
// in process context, one at a time: no lock.
inline void bank_setup(unsigned bank, u32 bc_value, u32 bw) {
  u32 v;

  writel(bc_value, S3C64XX_SROM_BC(bank));
  v = readl(S3C64XX_SROM_BW);
  v &= ~bw_mask(bank);
  v |= (bw << bw_shift(bank)) & bw_mask(bank);
  writel(v, S3C64XX_SROM_BW);
}

// Gives back a register window: the claim of request_mem_region
// (release_resource, then its record), then each mapping in the order
// given. Absent parts are skipped; everything given back is cleared.
inline void release_window(struct resource** claim, std::initializer_list<iomem_ptr*> maps) {
  if (*claim) {
    release_resource(*claim);
    kfree(*claim);
    *claim = nullptr;
  }
  for (iomem_ptr* m : maps) {
    if (*m) iounmap(*m);
    *m = iomem_ptr();
  }
}

}  // namespace soc::srom
