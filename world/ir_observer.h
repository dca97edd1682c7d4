// Instruments on the board's eight IR output ports: what each port's
// emitter sends, as a photodiode and a counter would measure it.
//
// A port's light is the FPGA's output for that port (hw::fpga::IrPorts),
// which follows the emitter signal GPL8 while the port is selected. Per port
// the observer cuts the light into bursts and pauses:
//  - a burst runs from the first rising edge of the light to its last
//    falling edge before a dark gap of more than BURST_GAP_NS (100 us, four
//    periods of a 38 kHz carrier; no remote-control protocol has pauses that
//    short);
//  - for each burst: its length, the number of carrier cycles (rising
//    edges), the carrier frequency from the first to the last rising edge
//    ((cycles - 1) / time), and the duty cycle over the same whole cycles
//    (time lit before the last rising edge over that time; the last step
//    may be cut short). A burst of one cycle (steady light) has neither;
//  - a pause is the dark time between two bursts of one code (shorter than
//    CODE_GAP_NS, below); a longer silence separates codes and is not one.
// take() hands out what was measured since the last take(); a burst is
// complete BURST_GAP_NS after its last falling edge (or when the light goes
// out for good), and the pause before it is known when it begins.
//
// Envelope. Each port also shows what a receiver module pointed at it would
// output: high while dark, low during a burst, shifted by BURST_GAP_NS (the
// time it takes to know a burst has ended), so that every burst and pause
// keeps its length exactly. The board records it as the waveform signal
// ir_portN, which sigrok's IR decoders read like a receiver's output.
//
// Decoding. The bursts and pauses are also cut into codes at a dark gap of
// CODE_GAP_NS (100 ms: longer than the gaps between the frames of a key held
// down in every protocol of world/ir, shorter than the pause between two
// presses) and each code is decoded with world::ir::decode(); take() gives
// the codes complete by then with their decode, when one protocol matches.
//
// Bounds: at most SEGMENTS_MAX segments and CODES_MAX codes wait for take();
// more are counted in dropped() and not kept. Events are on the board's
// queue; destroy the observers before the kernel. Call from the board's
// thread.
#pragma once
#include <twin/events.h>
#include <world/ir/code.h>
#include <world/ir/protocol.h>
#include <twin/kernel.h>
#include <twin/time.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hw::fpga {
class IrPorts;
}

namespace world {

class IrObserver {
 public:
  static constexpr twin::ns_t BURST_GAP_NS = 100'000;
  static constexpr twin::ns_t CODE_GAP_NS = 100'000'000;
  static constexpr std::size_t SEGMENTS_MAX = 65536;
  static constexpr std::size_t CODES_MAX = 256;

  struct Segment {
    bool burst;             // else a pause
    twin::ns_t start;       // ns since power-on
    twin::ns_t length;      // ns
    unsigned cycles = 0;    // bursts: rising edges
    double carrier_hz = 0;  // bursts of two cycles or more
    double duty = 0;        // 0..1, bursts of two cycles or more
  };

  struct SeenCode {
    twin::ns_t start;                           // its first burst
    world::ir::Code code;                       // bursts and pauses in microseconds
    std::optional<world::ir::Message> message;  // when a protocol matches
    std::string why;                            // else the decoder's reason
  };
  struct Report {
    std::vector<Segment> segments;
    std::vector<SeenCode> codes;
  };

  IrObserver(twin::Kernel& k, unsigned port);
  ~IrObserver();
  IrObserver(const IrObserver&) = delete;
  IrObserver& operator=(const IrObserver&) = delete;

  unsigned port() const { return port_; }
  // The port's light changes now.
  void light(bool on);
  // What was measured since the last take(), in time order, and the codes
  // that have ended since.
  Report take();
  // The code whose closing silence has not come yet, as far as its bursts
  // are complete, with its decode when that matches already; take() gives it
  // once it has ended.
  std::optional<SeenCode> in_progress() const;
  // The receiver-style envelope (true: high, no burst).
  bool envelope() const { return envelope_; }
  void on_envelope(std::function<void(bool level)> fn) { envelope_fn_ = std::move(fn); }
  // Called with every code once it has ended (its closing silence seen),
  // beside keeping it for take(); a front panel follows the ports this way
  // without taking what the console's `ir seen` shows.
  void on_code(std::function<void(const SeenCode&)> fn) { code_fn_ = std::move(fn); }
  // Hands the codes that have ended by now to on_code (take() does too).
  void collect() { collect_codes(k_.now()); }
  std::uint64_t bursts_seen() const { return bursts_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  void check_end();  // the armed event: has the burst ended?
  void finish_burst();
  void set_envelope(bool level);
  void keep(const Segment& s);
  void collect_codes(twin::ns_t now);  // from the recorder into codes_

  twin::Kernel& k_;
  unsigned port_;
  bool on_ = false;
  // The burst in progress (in_burst_), measured so far.
  bool in_burst_ = false;
  twin::ns_t first_rise_ = 0, last_rise_ = 0, last_fall_ = 0, lit_since_ = 0;
  twin::ns_t lit_ns_ = 0;  // light time so far
  twin::ns_t lit_at_last_rise_ = 0;
  unsigned cycles_ = 0;
  twin::ns_t prev_end_ = -1;  // end of the previous burst, for the pause
  twin::EventId end_check_;
  twin::EventId envelope_low_;
  bool envelope_ = true;
  std::function<void(bool)> envelope_fn_;
  std::function<void(const SeenCode&)> code_fn_;
  std::vector<Segment> segments_;
  world::ir::CodeRecorder recorder_{CODE_GAP_NS};
  std::deque<twin::ns_t> code_starts_;  // first bursts of the codes the recorder holds
  twin::ns_t last_edge_ = -1;           // the recorder's last edge
  std::vector<SeenCode> codes_;
  std::uint64_t bursts_ = 0;
  std::uint64_t dropped_ = 0;
};

// One observer per output port of the FPGA, fed by its outputs.
class IrObservers {
 public:
  static constexpr unsigned PORTS = 8;  // 1 to 8
  IrObservers(twin::Kernel& k, hw::fpga::IrPorts& ports);
  IrObserver& port(unsigned n) { return *obs_.at(n - 1); }

 private:
  std::array<std::unique_ptr<IrObserver>, PORTS> obs_;
};

}  // namespace world
