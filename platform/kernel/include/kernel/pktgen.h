// The kernel's packet generator, as Linux's pktgen is to a board engineer:
// one interface, a number of frames, their size, the time between them and
// their addresses; start, stop, and a result (frames offered, queued by the
// stack, dropped, errors, the rate reached). Frames go through the stack's
// own transmit path (dev_queue_xmit), so the queue's drops, the driver's
// hard_start_xmit and its completion interrupts run as for any frame.
//
// Pacing is in board time: frame i (from 1) is due `interval_ps * i` after
// the start, and a kernel timer queues, every tick, each frame due by then
// (as a pktgen thread catching up after a sleep would). A run ends when its
// count is reached, when it is stopped, or when the interface goes down,
// loses its carrier or goes away (Linux's pktgen stops a device that is
// offline as well).
//
// The frames: destination and source address, EtherType 0x88B5 (the IEEE
// local experimental type: no stack above the partner takes it for its
// own), then pktgen's header (magic 0xbe9be955, the frame's sequence number
// from 1, the board time it was queued in seconds and microseconds, each
// 32 bits big-endian) and zeros up to the size. Nothing is random: the same
// run gives the same frames at the same times.
//
// One generator a board. Drivers never include this.
#pragma once
#include <twin/time.h>

#include <array>
#include <cstdint>
#include <string>

struct net_device;

namespace kernel {

struct PktgenParams {
  std::uint64_t count = 0;        // frames to offer; 0: until stopped
  unsigned size = 60;             // bytes of a frame without its FCS: ETH_ZLEN to ETH_FRAME_LEN
  std::uint64_t interval_ps = 0;  // between two frames' due times; more than 0
  std::array<std::uint8_t, 6> dst{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  std::array<std::uint8_t, 6> src{};  // all zero: the interface's own address
};

constexpr std::uint16_t PKTGEN_ETHERTYPE = 0x88b5;
constexpr std::uint32_t PKTGEN_MAGIC = 0xbe9be955;
// Where pktgen's header starts in a frame (after the Ethernet header).
constexpr unsigned PKTGEN_HDR_OFFSET = 14;

// The time one frame of `size` bytes (without the FCS) takes on the wire
// at `mbps` megabits a second: the FCS, the preamble and start delimiter
// and the inter-frame gap included (84 byte times for a 60-byte frame:
// 6.72 us at 100 Mbit/s, 148,809 frames a second).
constexpr std::uint64_t pktgen_wire_ps(unsigned size, unsigned mbps) {
  return (std::uint64_t(size) + 4 + 8 + 12) * 8 * 1'000'000 / (mbps ? mbps : 1);
}

enum class PktgenEnd {
  Running,    // not ended yet
  Count,      // every frame asked for was offered
  Stopped,    // pktgen_stop
  Down,       // the interface went down
  NoCarrier,  // the interface lost its carrier
  Gone,       // the interface was unregistered
};
// "running", "done", "stopped", "stopped (the interface went down)", ...
const char* pktgen_end_name(PktgenEnd e);

struct PktgenStatus {
  std::uint64_t run = 0;  // runs started on this board (0: none yet)
  bool running = false;
  std::string dev;
  PktgenParams params;  // as the run used them (src filled in)
  twin::ns_t start_ns = 0;
  // When the run ended: the last frame's due time for a run that reached
  // its count, else the moment it was stopped. While running, now.
  twin::ns_t end_ns = 0;
  std::uint64_t offered = 0;  // buffers given to dev_queue_xmit
  std::uint64_t queued = 0;   // taken by the transmit queue (NET_XMIT_SUCCESS)
  std::uint64_t dropped = 0;  // refused: the transmit queue was full
  std::uint64_t errors = 0;   // refused otherwise (down, no carrier) or no buffer
  PktgenEnd end = PktgenEnd::Running;
  // Frames queued a second of board time over the run so far.
  double pps() const;
};

// Starts a run on dev. 0; -EBUSY while a run is going; -ENODEV for a device
// that is not registered; -ENETDOWN when it is not up; -ENOLINK without
// carrier; -EINVAL for a size out of range or no interval. Any context.
int pktgen_start(net_device* dev, const PktgenParams& p);
// Ends the running run. 0; -ESRCH when none is running.
int pktgen_stop();
// The running run, or the last one.
PktgenStatus pktgen_status();

}  // namespace kernel
