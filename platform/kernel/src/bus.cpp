#include <sim/bus.h>

#include <stdexcept>

namespace sim {

void Bus::attach(std::uint32_t base, std::uint32_t size, MmioDevice* dev, std::string block) {
  if (size == 0 || dev == nullptr) throw std::invalid_argument("bus window: empty");
  const std::uint64_t end = std::uint64_t(base) + size;
  for (const auto& [b, w] : windows_) {
    const std::uint64_t wend = std::uint64_t(w.base) + w.size;
    if (base < wend && b < end) throw std::invalid_argument("bus window overlaps " + w.block);
  }
  windows_[base] = BusWindow{base, size, dev, std::move(block)};
  ++generation_;
}

void Bus::detach(MmioDevice* dev) {
  ++generation_;
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (it->second.dev == dev) it = windows_.erase(it);
    else ++it;
  }
}

const BusWindow* Bus::find(std::uint32_t phys) const {
  auto it = windows_.upper_bound(phys);
  if (it == windows_.begin()) return nullptr;
  --it;
  const BusWindow& w = it->second;
  return phys - w.base < w.size ? &w : nullptr;
}

}  // namespace sim
