/*
 * Answers reads of an unpopulated SROM bank with all ones and drops writes, passing both through
 * one counter that bounds the warnings.
 */
#include "empty_bank.h"

#include <cstdio>

namespace hw::s3c6410 {

EmptyBank::EmptyBank(twin::Kernel& k, unsigned bank, std::uint32_t base) : k_(k), bank_(bank), base_(base) {}

void EmptyBank::report(const std::string& what) {
  ++accesses_;
  // With REPORTED at 8, accesses 1 to 8 are described, the 9th gives the closing line, later ones
  // only count.
  if (accesses_ > REPORTED + 1) return;
  char buf[160];
  if (accesses_ == REPORTED + 1)
    std::snprintf(buf, sizeof buf, "SROM bank %u: further accesses to the empty bank not reported", bank_);
  else std::snprintf(buf, sizeof buf, "SROM bank %u: %s: no device on the bank", bank_, what.c_str());
  k_.model_warning(buf);
}

std::uint32_t EmptyBank::mmio_read(std::uint32_t offset, unsigned width) {
  // Width 4 is split off because shifting a 32-bit value by 32 is undefined; width 2 gives 0x10000
  // - 1 = 0xffff.
  const std::uint32_t v = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%u-bit read at 0x%08x reads 0x%0*x", 8 * width, base_ + offset, int(2 * width), v);
  report(buf);
  return v;
}

void EmptyBank::mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%u-bit write of 0x%0*x at 0x%08x goes nowhere", 8 * width, int(2 * width), value,
                base_ + offset);
  report(buf);
}

}  // namespace hw::s3c6410
