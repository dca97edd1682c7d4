// S3C6410 SROM controller (see srom.h).
#include "srom.h"

#include <soc/srom.h>

#include <cstdio>

namespace hw::s3c6410 {

namespace s = soc::srom;

namespace {
// Writable bits.
constexpr std::uint32_t BW_WRITABLE = 0x00FFFFFF;  // 4 bits x 6 banks
constexpr std::uint32_t BC_WRITABLE = 0xFF1FFFF3;  // 23:21 and 3:2 reserved

// Reset values: S3C6410X user's manual, SROM controller register summary:
// SROM_BW 0x00000008 (bank 0 ByteEnable set), SROM_BCn 0x000F0000 (Tacc 15,
// that is 16 cycles; every other field 0).
constexpr std::uint32_t BW_RESET = 0x00000008;
constexpr std::uint32_t BC_RESET = 0x000F0000;

constexpr unsigned field(std::uint32_t v, unsigned shift, unsigned bits) { return (v >> shift) & ((1u << bits) - 1); }

}  // namespace

Srom::Srom(twin::Kernel& k) : k_(k) {
  for (unsigned b = 0; b < BANKS; ++b) {
    timings_[b][0] = BankTiming{this, b, Charge::PerAccess};
    timings_[b][1] = BankTiming{this, b, Charge::PerBusWord};
  }
  reset();
}

int Srom::decode(std::uint32_t offset) {
  if (offset == s::SROM_BW) return 0;
  for (unsigned b = 0; b < BANKS; ++b)
    if (offset == s::srom_bc(b)) return int(b) + 1;
  return -1;
}

unsigned Srom::access_cycles(unsigned bank) const {
  if (bank >= BANKS) return 0;
  const std::uint32_t bc = r_.SROM_BC[bank];
  return field(bc, s::BC_TACS_SHIFT, 4) + field(bc, s::BC_TCOS_SHIFT, 4) + (field(bc, s::BC_TACC_SHIFT, 5) + 1) +
         field(bc, s::BC_TCOH_SHIFT, 4) + field(bc, s::BC_TCAH_SHIFT, 4);
}

std::int64_t Srom::access_ns(unsigned bank) const {
  const std::int64_t cycles = access_cycles(bank);
  return (cycles * 1'000'000'000 + HCLK_HZ / 2) / HCLK_HZ;
}

unsigned Srom::data_width(unsigned bank) const {
  if (bank >= BANKS) return 0;
  return (r_.SROM_BW >> s::bw_shift(bank)) & s::BW_DATAWIDTH ? 16 : 8;
}

std::int64_t Srom::transfer_ns(unsigned bank, unsigned width) const {
  const unsigned bus_bytes = data_width(bank) / 8;
  if (bus_bytes == 0) return 0;
  const unsigned words = (width + bus_bytes - 1) / bus_bytes;
  const std::int64_t cycles = std::int64_t(access_cycles(bank)) * words;
  return (cycles * 1'000'000'000 + HCLK_HZ / 2) / HCLK_HZ;
}

std::uint32_t Srom::reg(std::uint32_t offset) const {
  const int r = decode(offset);
  if (r < 0) return 0;
  return r == 0 ? r_.SROM_BW : r_.SROM_BC[r - 1];
}

std::string Srom::reg_name(std::uint32_t offset) const {
  const int r = decode(offset);
  if (r < 0) return {};
  if (r == 0) return "SROM_BW";
  return "SROM_BC" + std::to_string(r - 1);
}

// The bus passes only aligned 32-bit accesses to named registers
// (access_sizes()).
std::uint32_t Srom::mmio_read(std::uint32_t offset, unsigned width) { return reg(offset); }

void Srom::mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  const int r = decode(offset);
  if (r == 0) r_.SROM_BW = value & BW_WRITABLE;
  else if (r > 0) r_.SROM_BC[r - 1] = value & BC_WRITABLE;
  twin::decode_changed();  // the banks' bus timing
}

void Srom::reset() {
  r_.SROM_BW = BW_RESET;
  for (auto& bc : r_.SROM_BC) bc = BC_RESET;
  twin::decode_changed();
}

const twin::BusTiming& Srom::timing(unsigned bank, Charge charge) const {
  return timings_[bank % BANKS][charge == Charge::PerAccess ? 0 : 1];
}

}  // namespace hw::s3c6410
