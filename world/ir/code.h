// Infra-red codes as the board's IR tools and the twin's remote and observer
// see them: a list of mark and space durations in microseconds.
//
// A code is what a demodulating receiver gives: duration 0 is a mark (carrier
// on), duration 1 a space (carrier off), and so on, alternately. The carrier
// frequency is kept when the source names it (a Pronto or Flipper file, an
// encoder); a code learnt by the board's IR module has none.
//
// The board's IR module counts durations with PWM timer 1 at 33,000,000
// counts per second, that is exactly 33 counts per microsecond:
//   - microseconds to counts is exact: counts = us * 33;
//   - counts to microseconds rounds to the nearest microsecond:
//     us = (counts + 16) / 33 (integer division). 33 is odd, so a count is
//     never exactly half-way between two microseconds and the rounding has
//     no tie to break; the error is at most 16 counts (0.485 us).
//   So us -> counts -> us gives the same microseconds back, and
//   counts -> us -> counts is within 16 counts of where it started.
//
// Edges. The twin's remote plays a code as edges on a pin and the observer
// measures edges; edges() and from_edges() turn a code into edge times in
// nanoseconds and back. Edge 0 starts duration 0 (a mark); edge k (k >= 1)
// ends duration k - 1. Edge times are rounded to the microsecond relative to
// edge 0, half up, and the durations are their differences, so the total
// length of a measured code is kept to within half a microsecond.
//
// Bounds: at most MAX_DURATIONS durations, each at most MAX_DURATION_US.
// Every reader of this library refuses more instead of cutting.
#pragma once
#include <util/result.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace world::ir {

inline constexpr std::size_t MAX_DURATIONS = 4096;
inline constexpr std::uint32_t MAX_DURATION_US = 16'777'215;  // 24 bits, as LIRC's mode2 caps it
inline constexpr std::uint32_t MIN_CARRIER_HZ = 10'000;
inline constexpr std::uint32_t MAX_CARRIER_HZ = 500'000;

// The IR module's count rate and limits.
inline constexpr std::uint32_t COUNTS_PER_SECOND = 33'000'000;
inline constexpr std::uint32_t COUNTS_PER_US = COUNTS_PER_SECOND / 1'000'000;  // 33
inline constexpr std::uint32_t MAX_COUNTS = 0xFF'FFFF;                         // 24 bits per duration
inline constexpr std::uint32_t MAX_MODULE_US = MAX_COUNTS / COUNTS_PER_US;     // 508,400 us
inline constexpr std::size_t MODULE_MAX_DURATIONS = 1000;                      // 3000 bytes per write

struct Code {
  std::vector<std::uint32_t> us;            // us[0] is a mark, then space, mark, ...
  std::optional<std::uint32_t> carrier_hz;  // when the source names it

  static bool is_mark(std::size_t index) { return index % 2 == 0; }
  std::uint64_t total_us() const;
  bool operator==(const Code&) const = default;
};

// Errors in the libraries' one style (util/result.h).
using util::Error;
using util::error;
using util::Result;

// Checks the bounds above (count, each duration, carrier range).
std::optional<Error> validate(const Code& code);

// Counts of the IR module <-> microseconds (rounding: see the header).
constexpr std::uint32_t counts_to_us(std::uint32_t counts) {
  return static_cast<std::uint32_t>((std::uint64_t{counts} + COUNTS_PER_US / 2) / COUNTS_PER_US);
}
// Fails above MAX_MODULE_US (the count would not fit the module's 24 bits).
Result<std::uint32_t> us_to_counts(std::uint32_t us);

// Edges (see the header). An edge's level is the one after it: mark is
// carrier on, which a demodulating receiver module (active low) shows as its
// output pulled low.
struct Edge {
  std::int64_t t_ns;
  bool mark;
  bool operator==(const Edge&) const = default;
};
// N + 1 edges for N durations, the first at t0_ns.
std::vector<Edge> edges(const Code& code, std::int64_t t0_ns = 0);
// From measured edges: they must alternate, start with a mark and come in
// time order. A trailing edge to mark (a code cut short) is refused.
Result<Code> from_edges(std::span<const Edge> edges);

// Collects edges as a receiver sees them and cuts them into codes at
// silences: a code ends when the line has been a space for gap_ns after its
// last edge. Edges must come in time order; a second edge to the level the
// line already has is ignored (a glitch the demodulator already smoothed).
class CodeRecorder {
 public:
  explicit CodeRecorder(std::int64_t gap_ns = 100'000'000) : gap_ns_(gap_ns) {}
  void edge(std::int64_t t_ns, bool mark);
  // The code finished by now_ns, if any (each code is returned once).
  std::optional<Code> take(std::int64_t now_ns);
  // The code being recorded, up to its last complete mark, before its
  // closing silence (nothing when none is), with the edges `more` after
  // what was recorded; it stays to be taken.
  std::optional<Code> so_far(const std::vector<Edge>& more = {}) const;
  // Edges dropped because a code grew past MAX_DURATIONS (the rest of such a
  // code is dropped up to the next silence).
  std::size_t dropped_edges() const { return dropped_; }

 private:
  Code finish();

  std::int64_t gap_ns_;
  std::vector<Edge> edges_;
  std::vector<Code> pending_;  // finished by an edge after a silence, not yet taken
  bool mark_ = false;
  bool full_ = false;
  std::size_t dropped_ = 0;
};

// Learnt code against a reference: each duration matches when it is within
// 100 us or within 30 % of the reference's duration (either suffices), as a
// receiver tolerates. A final space present in only one of the two (a
// lead-out, which a receiver never measures) is left out of the comparison.
struct Difference {
  std::size_t index;                       // 0-based duration index
  std::optional<std::uint32_t> learnt;     // absent: only the reference has it
  std::optional<std::uint32_t> reference;  // absent: only the learnt code has it
};
struct Comparison {
  std::size_t learnt_durations = 0;
  std::size_t reference_durations = 0;
  std::size_t compared = 0;    // durations compared one to one
  std::size_t mismatched = 0;  // of those, how many differ
  bool lead_out_ignored = false;
  std::vector<Difference> differences;  // at most MAX_DIFFERENCES listed
  std::size_t more_differences = 0;     // beyond those listed
  bool same() const { return differences.empty(); }
  std::string report() const;  // one line per difference, then a summary line
  static constexpr std::size_t MAX_DIFFERENCES = 64;
};
bool within_tolerance(std::uint32_t learnt_us, std::uint32_t reference_us);
Comparison compare(const Code& learnt, const Code& reference);

// "mark 9000, space 4500, ..." shortened to at most max_durations.
std::string describe(const Code& code, std::size_t max_durations = 8);

}  // namespace world::ir
