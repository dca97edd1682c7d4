#include "ether.h"

#include <linux/crc32.h>

#include <cstring>

namespace hw::dm9000 {

std::uint32_t fcs_of(std::span<const std::uint8_t> data) { return ~crc32_le(~0u, data.data(), data.size()); }

namespace {
// Appends the FCS of the bytes; returns it.
std::uint32_t add_fcs(std::vector<std::uint8_t>& frame) {
  const std::uint32_t f = fcs_of(frame);
  const std::size_t n = frame.size();
  frame.resize(n + FCS_BYTES);
  put_fcs(frame.data() + n, f);
  return f;
}
}  // namespace

void append_fcs(std::vector<std::uint8_t>& frame) { add_fcs(frame); }

namespace {
bool fcs_is(std::span<const std::uint8_t> frame, std::uint32_t f) {
  const std::uint8_t* b = frame.data() + frame.size() - FCS_BYTES;  // little-endian octets
  return (std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24) == f;
}
}  // namespace

bool fcs_ok(std::span<const std::uint8_t> frame) {
  if (frame.size() < FCS_BYTES) return false;
  return fcs_is(frame, fcs_of(frame.first(frame.size() - FCS_BYTES)));
}

bool fcs_ok(const WireFrame& f) {
  if (!f.fcs_known) return fcs_ok(std::span<const std::uint8_t>(f.bytes));
  return f.bytes.size() >= FCS_BYTES && fcs_is(f.bytes, f.fcs);
}

void append_fcs(WireFrame& f) {
  f.fcs = add_fcs(f.bytes);
  f.fcs_known = true;
}

std::uint32_t FcsMemo::fcs_of(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  if (kept_ && n == len_ && (n == 0 || std::memcmp(data.data(), bytes_.data(), n) == 0)) return fcs_;
  const std::uint32_t f = hw::dm9000::fcs_of(data);
  if (n <= MEMO_MAX) {
    if (n) std::memcpy(bytes_.data(), data.data(), n);
    kept_ = true;
    len_ = n;
    fcs_ = f;
  }
  return f;
}

}  // namespace hw::dm9000
