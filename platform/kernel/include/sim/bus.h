// The physical bus of the board: register-level models attach a window of
// physical addresses; the kernel's io accessors decode through it.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace sim {
class Kernel;

// A register block. Offsets are relative to the block's base; width is 1, 2
// or 4 bytes. Models report accesses they do not implement through
// Kernel::model_warning(), never silently.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual std::uint32_t mmio_read(std::uint32_t offset, unsigned width) = 0;
  virtual void mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) = 0;
  // Register name at `offset` for the trace ("GPNDAT", "UART3"); empty when
  // the offset names no register.
  virtual std::string reg_name(std::uint32_t offset) const = 0;
  // Extra cost of one access in ns (bus timing), 0 by default.
  virtual std::int64_t access_cost_ns(std::uint32_t offset, unsigned width) const { return 0; }
};

struct BusWindow {
  std::uint32_t base;
  std::uint32_t size;
  MmioDevice* dev;
  std::string block;  // "GPIO", "SROMC", "FPGA", ...
};

class Bus {
 public:
  // Attaches dev at [base, base+size). Windows must not overlap.
  void attach(std::uint32_t base, std::uint32_t size, MmioDevice* dev, std::string block);
  void detach(MmioDevice* dev);
  // The window holding phys, or nullptr.
  const BusWindow* find(std::uint32_t phys) const;
  const std::map<std::uint32_t, BusWindow>& windows() const { return windows_; }
  // Changes with every attach and detach (for caches of find()).
  std::uint64_t generation() const { return generation_; }

 private:
  std::map<std::uint32_t, BusWindow> windows_;  // by base
  std::uint64_t generation_ = 0;
};
}  // namespace sim
