// An SROM bank with no device on its chip select (nGCSn): what the bus
// reads there when nothing drives the data lines.
//
// Window: a whole bank (128 MB from 0x10000000 + n * 0x08000000); the
// board attaches one to each bank it leaves empty. No registers, no
// interrupt lines, no pins.
//
// Behaviour: the cycle runs on the bus as for any device (no abort: the
// SROM controller has no time-out and nothing answers with an error), a
// read returns all ones at its width (0xff, 0xffff, 0xffffffff: the data
// lines as their pull-ups leave them; a floating bus is undefined on a real
// board, and all ones is what most read), a write goes nowhere. Each access
// is reported as a model warning (the first REPORTED of a bank, then
// one line saying the rest are not), since software reaching an empty bank
// has a wrong address: a driver probing a chip there sees an absent chip
// (wrong ID) and fails as on a board, instead of faulting.
#pragma once
#include <twin/bus.h>
#include <twin/kernel.h>

#include <cstdint>
#include <string>

namespace hw::s3c6410 {

class EmptyBank : public twin::MmioDevice {
 public:
  static constexpr unsigned REPORTED = 8;  // accesses reported per bank, then one line

  EmptyBank(twin::Kernel& k, unsigned bank, std::uint32_t base);
  unsigned bank() const { return bank_; }
  std::uint64_t accesses() const { return accesses_; }

  std::uint32_t mmio_read(std::uint32_t offset, unsigned width) override;
  void mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) override;
  std::string reg_name(std::uint32_t) const override { return {}; }

 private:
  void report(const std::string& what);

  twin::Kernel& k_;
  unsigned bank_;
  std::uint32_t base_;
  std::uint64_t accesses_ = 0;  // hidden state: for the reports' bound
};

}  // namespace hw::s3c6410
