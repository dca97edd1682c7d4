// S3C6410 SROM controller: bus width and access timing of the six
// static-memory banks (nGCS0-5).
//
// Register window: physical 0x70000000 (fixed kernel mapping 0xF5100000);
// SROM_BW at 0x00, SROM_BC0-5 at 0x04-0x18 (<soc/srom.h>). No interrupt
// lines, no pins modelled.
//
// Modelled:
//  - SROM_BW: per bank n, 4 bits from bit 4n: DataWidth (0 8-bit, 1 16-bit),
//    AddrMode, WaitEnable, ByteEnable; bits 24-31 reserved (read 0).
//  - SROM_BCn: Tacs [31:28], Tcos [27:24], Tacc [20:16], Tcoh [15:12],
//    Tcah [11:8], Tacp [7:4], PMC [1:0]; bits 23:21 and 3:2 reserved.
//  - access_ns(bank): the duration of one read or write cycle of the bank,
//    Tacs + Tcos + (Tacc + 1) + Tcoh + Tcah HCLK cycles (Tacc n means n + 1
//    cycles, the other fields n cycles), at HCLK 133 MHz, rounded to the
//    nearest ns. transfer_ns() adds the extra cycles of an access wider
//    than the bank's data bus (a 32-bit access on a 16-bit bank is two
//    cycles).
//
// Not modelled: nWAIT (WaitEnable), page mode (PMC, Tacp), the boot-pin
// strapping of bank 0's width, byte-enable signalling. The block takes
// aligned 32-bit accesses to its registers (access_sizes()); the bus reports
// and refuses others.
#pragma once
#include <twin/bus.h>
#include <twin/kernel.h>

#include <cstdint>
#include <string>

namespace hw::s3c6410 {

class Srom : public twin::MmioDevice {
 public:
  static constexpr std::uint32_t WINDOW_SIZE = 0x1000;
  static constexpr unsigned BANKS = 6;
  static constexpr std::int64_t HCLK_HZ = 133'000'000;

  explicit Srom(twin::Kernel& k);

  // Time one access cycle to bank n takes, from SROM_BCn.
  std::int64_t access_ns(unsigned bank) const;
  // 8 or 16, from SROM_BW.
  unsigned data_width(unsigned bank) const;
  // Time of one access of `width` bytes to bank n: one cycle per bus word.
  std::int64_t transfer_ns(unsigned bank, unsigned width) const;
  // HCLK cycles of one access cycle to bank n.
  unsigned access_cycles(unsigned bank) const;

  std::uint32_t reg(std::uint32_t offset) const;  // register state (no side effects)
  void reset();

  // MmioDevice
  std::uint32_t mmio_read(std::uint32_t offset, unsigned width) override;
  void mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) override;
  std::string reg_name(std::uint32_t offset) const override;
  twin::AccessSizes access_sizes() const override { return {twin::ACCESS_32, twin::NAMED_REGS}; }

 private:
  struct Regs {
    std::uint32_t SROM_BW;
    std::uint32_t SROM_BC[BANKS];  // SROM_BC0..SROM_BC5
  };
  // Which register an offset names: 0 SROM_BW, 1..6 SROM_BC0..5, -1 none.
  static int decode(std::uint32_t offset);

  twin::Kernel& k_;
  Regs r_{};
};

}  // namespace hw::s3c6410
