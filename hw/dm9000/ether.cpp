#include "ether.h"

#include <linux/crc32.h>

namespace hw::dm9000 {

std::uint32_t fcs_of(std::span<const std::uint8_t> data) { return ~crc32_le(~0u, data.data(), data.size()); }

void append_fcs(std::vector<std::uint8_t>& frame) {
  const std::uint32_t f = fcs_of(frame);
  for (int i = 0; i < 4; ++i) frame.push_back(std::uint8_t(f >> (8 * i)));
}

bool fcs_ok(std::span<const std::uint8_t> frame) {
  if (frame.size() < FCS_BYTES) return false;
  const std::size_t n = frame.size() - FCS_BYTES;
  const std::uint32_t f = fcs_of(frame.first(n));
  for (int i = 0; i < 4; ++i)
    if (frame[n + std::size_t(i)] != std::uint8_t(f >> (8 * i))) return false;
  return true;
}

}  // namespace hw::dm9000
