// The physical bus of the board: register-level models attach a window of
// physical addresses; the kernel's io accessors decode through it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <twin/mmio.h>

namespace twin {
class Kernel;

// To be called on everything that can change what a kernel virtual address
// decodes to, on any board of the process: a bus window attached or
// detached, a bus gone, an ioremap window made or removed, a board's
// address space made or torn down, the register trace turned on or off.
// It empties the io accessors' decode table (io.cpp).
void decode_changed();

// What one access through a bus window costs when the board charges bus
// time (Options::bus_cost): the bank timing of the memory controller the
// window sits behind (the SROM controller's SROM_BCn). Read when an address
// is decoded: whoever owns the timing calls decode_changed() whenever it
// changes.
class BusTiming {
 public:
  virtual std::int64_t access_ns(unsigned width) const = 0;

 protected:
  ~BusTiming() = default;
};

struct BusWindow {
  std::uint32_t base;
  std::uint32_t size;
  MmioDevice* dev;
  std::string block;                  // "GPIO", "SROMC", "FPGA", ...
  const BusTiming* timing = nullptr;  // null: accesses cost no bus time
};

class Bus {
 public:
  Bus() = default;
  ~Bus() { decode_changed(); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  // Attaches dev at [base, base+size), its accesses costing `timing` (which
  // outlives the window) when the board charges bus time. Windows must not
  // overlap.
  void attach(std::uint32_t base, std::uint32_t size, MmioDevice* dev, std::string block,
              const BusTiming* timing = nullptr);
  void detach(MmioDevice* dev);
  // The window holding phys, or nullptr.
  const BusWindow* find(std::uint32_t phys) const;
  // One access at `offset` of window w, checked against the block's
  // AccessSizes; a refused one is reported through `report` and not made
  // (a read gives 0). Returns the value read.
  std::uint32_t read(const BusWindow& w, std::uint32_t offset, unsigned width);
  void write(const BusWindow& w, std::uint32_t offset, std::uint32_t value, unsigned width);
  // Whether the block of w accepts that access (nothing is reported).
  static bool accepts(const BusWindow& w, std::uint32_t offset, unsigned width);
  // Where refused accesses are reported (the kernel's model_warning).
  void set_report(std::function<void(const std::string&)> fn) { report_ = std::move(fn); }
  const std::map<std::uint32_t, BusWindow>& windows() const { return windows_; }

 private:
  bool check(const BusWindow& w, std::uint32_t offset, unsigned width, bool write, std::uint32_t value);

  std::map<std::uint32_t, BusWindow> windows_;  // by base
  std::function<void(const std::string&)> report_;
};
}  // namespace twin
