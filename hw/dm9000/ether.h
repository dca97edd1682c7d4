// What travels on the Ethernet cable between the DM9000's PHY and the far
// end: frames (destination address through FCS) with their wire time at
// the link's rate, and the link's negotiated mode.
#pragma once
#include <twin/time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hw::dm9000 {

struct WireFrame {
  std::vector<std::uint8_t> bytes;  // with the FCS
  // An odd number of bits after the last whole octet (dribble bits): with a
  // bad FCS the receiver reports an alignment error.
  bool dribble = false;
  // The sender's FCS of the bytes before the last four, when it computed
  // it on making the frame (those bytes unchanged since): a receiver checks
  // the frame's last four bytes against it instead of computing it again.
  bool fcs_known = false;
  std::uint32_t fcs = 0;
};

struct LinkMode {
  unsigned mbps = 100;  // 10 or 100
  bool full_duplex = true;
  bool operator==(const LinkMode&) const = default;
};

constexpr std::size_t PREAMBLE_BYTES = 8;  // 7 octets of preamble and the SFD
constexpr std::size_t FCS_BYTES = 4;
constexpr std::size_t MIN_FRAME_BYTES = 64;  // with the FCS
constexpr unsigned IFG_BITS = 96;

// Time a frame of `bytes` octets (FCS included) occupies the wire, preamble
// included; frames are not padded by the wire.
constexpr twin::ns_t frame_time_ns(std::size_t bytes, unsigned mbps) {
  const twin::ns_t bit_ns_per_mbps = twin::ns_t(PREAMBLE_BYTES + bytes) * 8 * 1000;
  // The link's two rates by their constants: a frame each way every few
  // hundred nanoseconds of the host's time has no time for a division.
  if (mbps == 100) return bit_ns_per_mbps / 100;
  if (mbps == 10 || mbps == 0) return bit_ns_per_mbps / 10;
  return bit_ns_per_mbps / twin::ns_t(mbps);
}
constexpr twin::ns_t ifg_ns(unsigned mbps) { return twin::ns_t(IFG_BITS) * 1000 / twin::ns_t(mbps ? mbps : 10); }

// The FCS of `data` as it follows the data on the wire (little-endian
// octets of the complemented CRC-32).
std::uint32_t fcs_of(std::span<const std::uint8_t> data);
// Stores an FCS at `at` as it goes on the wire (low octet first).
inline void put_fcs(std::uint8_t* at, std::uint32_t fcs) {
  for (std::size_t i = 0; i < FCS_BYTES; ++i) at[i] = std::uint8_t(fcs >> (8 * i));
}
void append_fcs(std::vector<std::uint8_t>& frame);
bool fcs_ok(std::span<const std::uint8_t> frame_with_fcs);
// The same check of a frame off the wire, with the sender's FCS if known.
bool fcs_ok(const WireFrame& f);
// Appends the FCS of the bytes to them and notes it as the sender's.
void append_fcs(WireFrame& f);

// fcs_of for a sender that often sends the same bytes again (a packet
// generator, a replay of one frame): the FCS of the last data of up to
// MEMO_MAX bytes is kept with a copy of that data, and data equal to it byte
// for byte gets that FCS without the CRC being computed again. Anything else
// is computed, so the result is always fcs_of(data). Longer data is never
// kept: its CRC costs little next to the copy and the compare.
class FcsMemo {
 public:
  static constexpr std::size_t MEMO_MAX = 128;
  std::uint32_t fcs_of(std::span<const std::uint8_t> data);

 private:
  std::array<std::uint8_t, MEMO_MAX> bytes_{};
  bool kept_ = false;
  std::size_t len_ = 0;  // of bytes_ while kept_
  std::uint32_t fcs_ = 0;
};

// The far end of the cable, as the chip's PHY sees it.
class Medium {
 public:
  virtual ~Medium() = default;
  // The chip put a frame on the wire: its first bit at `start`, its last
  // at `end` (called at `end`).
  virtual void frame_from_chip(const WireFrame& f, twin::ns_t start, twin::ns_t end) = 0;
  // The PHY's link came up (with its negotiated mode) or went down.
  virtual void link_changed(bool up, LinkMode mode) = 0;
};

}  // namespace hw::dm9000
