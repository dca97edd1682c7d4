#include <twin/bus.h>

#include <cstdio>
#include <stdexcept>

namespace twin {

void Bus::attach(std::uint32_t base, std::uint32_t size, MmioDevice* dev, std::string block, const BusTiming* timing) {
  if (size == 0 || dev == nullptr) throw std::invalid_argument("bus window: empty");
  const std::uint64_t end = std::uint64_t(base) + size;
  for (const auto& [b, w] : windows_) {
    const std::uint64_t wend = std::uint64_t(w.base) + w.size;
    if (base < wend && b < end) throw std::invalid_argument("bus window overlaps " + w.block);
  }
  windows_[base] = BusWindow{base, size, dev, std::move(block), timing};
  decode_changed();
}

void Bus::detach(MmioDevice* dev) {
  decode_changed();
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

namespace {
// "32-bit", "8- and 16-bit": the widths a block accepts.
std::string widths_text(unsigned widths) {
  std::string out;
  int n = 0, count = 0;
  for (unsigned b : {1u, 2u, 4u})
    if (widths & (1u << b)) ++count;
  for (unsigned b : {1u, 2u, 4u}) {
    if (!(widths & (1u << b))) continue;
    ++n;
    out += std::to_string(b * 8);
    out += n == count ? "-bit" : n == count - 1 ? "- and " : "-, ";
  }
  return out.empty() ? std::string("no") : out;
}
}  // namespace

bool Bus::accepts(const BusWindow& w, std::uint32_t offset, unsigned width) {
  const AccessSizes a = w.dev->access_sizes();
  if (!a.accepts(width) || offset % width != 0) return false;
  return a.offsets == ANY_OFFSET || !w.dev->reg_name(offset).empty();
}

bool Bus::check(const BusWindow& w, std::uint32_t offset, unsigned width, bool write, std::uint32_t value) {
  if (accepts(w, offset, width)) return true;
  if (!report_) return false;
  const AccessSizes a = w.dev->access_sizes();
  char buf[160];
  // The register the access falls in, for the message.
  std::string reg = w.dev->reg_name(offset);
  const bool bad_width = !a.accepts(width) || offset % width != 0;
  if (reg.empty() && bad_width && (offset & 3u)) {
    reg = w.dev->reg_name(offset & ~3u);
    if (!reg.empty()) reg += "+" + std::to_string(offset & 3u);
  }
  if (reg.empty() && a.offsets == NAMED_REGS) {
    if (write)
      std::snprintf(buf, sizeof buf, "%s: write of 0x%08x to unimplemented offset 0x%08x", w.block.c_str(), value,
                    offset);
    else std::snprintf(buf, sizeof buf, "%s: read of unimplemented offset 0x%08x", w.block.c_str(), offset);
    report_(buf);
    return false;
  }
  if (reg.empty()) {
    std::snprintf(buf, sizeof buf, "offset 0x%x", offset);
    reg = buf;
  }
  const std::string sizes = widths_text(a.widths);
  if (write)
    std::snprintf(buf, sizeof buf, "%s: %u-bit write 0x%x to %s dropped (aligned %s accesses only)", w.block.c_str(),
                  width * 8, value, reg.c_str(), sizes.c_str());
  else
    std::snprintf(buf, sizeof buf, "%s: %u-bit read of %s not made (aligned %s accesses only; reads 0)",
                  w.block.c_str(), width * 8, reg.c_str(), sizes.c_str());
  report_(buf);
  return false;
}

std::uint32_t Bus::read(const BusWindow& w, std::uint32_t offset, unsigned width) {
  if (!check(w, offset, width, false, 0)) return 0;
  return w.dev->mmio_read(offset, width);
}

void Bus::write(const BusWindow& w, std::uint32_t offset, std::uint32_t value, unsigned width) {
  if (!check(w, offset, width, true, value)) return;
  w.dev->mmio_write(offset, value, width);
}

}  // namespace twin
