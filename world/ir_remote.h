// An infra-red remote control pointed at the board's IR receiver.
//
// The board's receiver is a demodulating module (38 kHz class, of the TSOP
// kind): its output, wired to pad GPM2, is high while no carrier arrives and
// low while it does. The remote plays a code, a list of mark (carrier) and
// space durations in microseconds beginning with a mark, as that output:
// GPM2 goes low for each mark and high for each space, each edge a receiver
// delay after the light changes.
//
// Receiver delay. Such a module reacts to a burst after some carrier periods
// and holds its output a little past the burst's end; its data sheets give a
// delay of 7 to 15 periods and an output pulse of the burst's length -5 to +6
// periods. The defaults are 9 periods (237 us at 38 kHz) at the start of a
// mark and 10 (263 us) at its end, so a mark comes out one period longer and
// a space as much shorter. The options are given for a 38 kHz carrier; a
// code that names its carrier (an encoder's) has them scaled to its periods.
// In chaos mode every edge is delayed by up to jitter_ns_max more (default 2
// periods), from the board's seeded generator; edges never cross: each comes
// at least 1 ns after the one before.
//
// Codes queue: a code starts when the one before it has ended (after its
// last duration, a final space included) or now, whichever is later. At most
// CODES_MAX codes wait, and a code has at most DURATIONS_MAX durations.
//
// The pad is driven from construction on (high: nothing received). All
// changes are events on the board's event queue; destroy the remote before
// the kernel whose queue it uses. Call it from the board's thread.
#pragma once
#include <hw/s3c6410/gpio.h>
#include <twin/events.h>
#include <twin/kernel.h>
#include <twin/time.h>
#include <world/ir/code.h>

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace world {

struct IrRemoteOptions {
  twin::ns_t mark_start_delay_ns = 237'000;  // 9 periods of 38 kHz
  twin::ns_t mark_end_delay_ns = 263'000;    // 10 periods
  twin::ns_t jitter_ns_max = 52'000;         // chaos mode only: 2 periods
};

class IrRemote {
 public:
  static constexpr unsigned PIN = 2;  // GPM2
  static constexpr std::size_t DURATIONS_MAX = 4096;
  static constexpr std::size_t CODES_MAX = 64;
  static constexpr std::uint32_t DURATION_US_MAX = 16'777'215;
  static constexpr std::uint32_t CARRIER_HZ = 38'000;  // what the options are given for

  IrRemote(twin::Kernel& k, hw::s3c6410::Gpio& gpio, IrRemoteOptions opts = {});
  ~IrRemote();
  IrRemote(const IrRemote&) = delete;
  IrRemote& operator=(const IrRemote&) = delete;

  // Queues a code: mark, space, mark, ... in microseconds. False (nothing
  // queued) when it is empty, too long, has a duration of 0 or above
  // DURATION_US_MAX, or CODES_MAX codes wait already.
  bool play(std::span<const std::uint32_t> us, std::uint32_t carrier_hz = CARRIER_HZ);
  bool play(const world::ir::Code& code) { return play(code.us, code.carrier_hz.value_or(CARRIER_HZ)); }
  void cancel();  // what has not been played yet; the pad goes high
  bool playing() const { return !pending_.empty(); }
  std::size_t queued() const { return codes_; }
  // When the light of the last queued code ends (its last duration over);
  // now when nothing is queued.
  twin::ns_t busy_until() const;
  const IrRemoteOptions& options() const { return opts_; }
  void set_options(const IrRemoteOptions& o) { opts_ = o; }

  // The edges of every code played since construction (or the last
  // clear_history()), as the pad shows them: time and level (false: mark).
  struct PinEdge {
    twin::ns_t t;
    bool level;
  };
  const std::vector<PinEdge>& history() const { return history_; }
  void clear_history() { history_.clear(); }

 private:
  struct Pending {
    twin::ns_t t;
    bool level;
    bool code_end;  // the last edge of a code
    twin::EventId id;
  };
  void drive(bool level);
  void fire();  // the earliest pending edge is due
  void arm();

  twin::Kernel& k_;
  hw::s3c6410::Gpio& gpio_;
  IrRemoteOptions opts_;
  std::deque<Pending> pending_;  // in time order; only the first is an armed event
  twin::EventId armed_;
  twin::ns_t light_end_ = 0;    // when the last queued code's light ends
  twin::ns_t last_pin_t_ = -1;  // time of the last scheduled pin edge
  std::size_t codes_ = 0;       // codes not fully played
  std::vector<PinEdge> history_;
};

}  // namespace world
