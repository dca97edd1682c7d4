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
//  - timing(bank, charge): either of them as the bus timing of the windows
//    on the bank (twin::BusTiming); every write of SROM_BW or SROM_BCn, and
//    reset(), call twin::decode_changed(), so that the accesses decoded
//    before are charged the new time.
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
  // The bus timing of the windows on bank n: each access one cycle of the
  // bank whatever its width (access_ns), or one cycle per word of the
  // bank's data bus (transfer_ns).
  enum class Charge { PerAccess, PerBusWord };
  const twin::BusTiming& timing(unsigned bank, Charge charge) const;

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

  class BankTiming final : public twin::BusTiming {
   public:
    BankTiming() = default;
    BankTiming(const Srom* s, unsigned b, Charge c) : srom(s), bank(b), charge(c) {}
    const Srom* srom = nullptr;
    unsigned bank = 0;
    Charge charge = Charge::PerAccess;
    std::int64_t access_ns(unsigned width) const override {
      return charge == Charge::PerAccess ? srom->access_ns(bank) : srom->transfer_ns(bank, width);
    }
  };

  twin::Kernel& k_;
  Regs r_{};
  BankTiming timings_[BANKS][2];  // by bank and Charge
};

}  // namespace hw::s3c6410
