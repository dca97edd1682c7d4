#include "world/ir/protocol.h"

#include <util/hex.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <vector>

namespace world::ir {

namespace {

// ------------------------------------------------------------ timings ----
// Nominal lengths in microseconds (fractions where the protocol has them).
constexpr double NEC_UNIT = 562.5;
constexpr double NEC_PERIOD = 108'000;
constexpr double RC5_UNIT = 1e6 * 32 / 36'000;  // 888.9
constexpr double RC5_PERIOD = 114'000;
constexpr double RC6_UNIT = 1e6 * 16 / 36'000;  // 444.4
constexpr double RC6_PERIOD = 107'000;
constexpr double SIRC_UNIT = 600;
constexpr double SIRC_PERIOD = 45'000;

constexpr std::uint32_t NEC_MIN_GAP = 10'000;
constexpr std::uint32_t RC5_MIN_GAP = 5'000;
constexpr std::uint32_t RC6_MIN_GAP = 2'000;
constexpr std::uint32_t SIRC_MIN_GAP = 4'000;

constexpr double PD_TOLERANCE = 0.30;       // pulse distance / width, relative
constexpr double PD_TOLERANCE_MIN = 180;    // ... but never tighter, us
constexpr double BIPHASE_TOLERANCE = 0.40;  // of one unit

bool near(std::uint32_t d, double nominal) {
  const double tol = std::max(PD_TOLERANCE * nominal, PD_TOLERANCE_MIN);
  return std::fabs(static_cast<double>(d) - nominal) <= tol;
}

std::string us_text(double v) { return std::to_string(static_cast<long long>(std::floor(v + 0.5))) + " us"; }

std::string dur(const Code& c, std::size_t i) {
  return "duration " + std::to_string(i) + " (" + (Code::is_mark(i) ? "mark" : "space") + " of " +
         std::to_string(c.us[i]) + " us)";
}

// Codes are written in upper-case hex, as the IR tools write them.
constexpr util::HexCase HEX = util::HexCase::Upper;

// A failed decoding: where it stopped (the furthest duration it reached) and why.
struct Failure {
  std::size_t at = 0;
  std::string why;
  bool leader = false;  // the code does not even start like this protocol
};

// A decoder's outcome: a message, or a failure.
struct Outcome {
  std::optional<Message> message;
  Failure failure;
};

Outcome fail(std::size_t at, std::string why) { return {std::nullopt, {at, std::move(why), false}}; }
// The code does not start with this protocol's leader.
Outcome not_leader(std::string why) { return {std::nullopt, {0, std::move(why), true}}; }

// -------------------------------------------------------------- frames ---
// Where a frame ends: the end of the code, or a gap, after which the next
// frame starts at `next`.
struct FrameEnd {
  bool code_ended = false;
  std::size_t next = 0;
};

// After a frame whose last mark ends before duration i. `rest_us` >= 0 is the
// part of duration i - 1 (a space) left over after the frame; else the gap is
// duration i.
std::optional<Failure> gap_after(const Code& c, std::size_t i, double rest_us, std::uint32_t min_gap, const char* proto,
                                 FrameEnd& end) {
  const std::size_t n = c.us.size();
  double gap;
  std::size_t at;
  if (rest_us >= 0) {
    gap = rest_us;
    at = i - 1;
  } else {
    if (i >= n) {
      end.code_ended = true;
      return std::nullopt;
    }
    gap = c.us[i];
    at = i;
    ++i;
  }
  if (i >= n) {  // a final space: silence after the last frame
    end.code_ended = true;
    return std::nullopt;
  }
  if (gap < min_gap)
    return Failure{at, dur(c, at) + " leaves " + us_text(gap) + " after the " + proto +
                           " frame, too short for a gap between frames (at least " + std::to_string(min_gap) + " us)"};
  end.next = i;
  return std::nullopt;
}

// Pulse-distance bits (NEC, Samsung32): a mark of one unit, then a space of
// one unit (0) or three (1); lsb first; then the stop mark.
std::optional<Failure> read_pd_bits(const Code& c, std::size_t& i, std::uint8_t (&bytes)[4], const char* proto) {
  const std::size_t n = c.us.size();
  for (int k = 0; k < 32; ++k) {
    if (i >= n) return Failure{i, "the code ends in bit " + std::to_string(k) + " of the " + proto + " frame"};
    if (!near(c.us[i], NEC_UNIT))
      return Failure{i, dur(c, i) + " is not a bit mark of " + proto + " (" + us_text(NEC_UNIT) + ")"};
    if (++i >= n) return Failure{i, "the code ends in bit " + std::to_string(k) + " of the " + proto + " frame"};
    int bit;
    if (near(c.us[i], NEC_UNIT)) bit = 0;
    else if (near(c.us[i], 3 * NEC_UNIT)) bit = 1;
    else
      return Failure{i, dur(c, i) + " is neither a 0 (" + us_text(NEC_UNIT) + ") nor a 1 (" + us_text(3 * NEC_UNIT) +
                            ") space of bit " + std::to_string(k)};
    if (bit) bytes[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
    ++i;
  }
  if (i >= n) return Failure{i, std::string("the code ends before the stop mark of the ") + proto + " frame"};
  if (!near(c.us[i], NEC_UNIT))
    return Failure{i, dur(c, i) + " is not the stop mark of " + proto + " (" + us_text(NEC_UNIT) + ")"};
  ++i;
  return std::nullopt;
}

Message nec_message(const std::uint8_t (&b)[4]) {
  Message m;
  if (b[1] == static_cast<std::uint8_t>(~b[0]) && b[3] == static_cast<std::uint8_t>(~b[2])) {
    m.protocol = Protocol::NEC;
    m.address = b[0];
    m.command = b[2];
  } else {
    m.protocol = Protocol::NECext;
    m.address = b[0] | (b[1] << 8);
    m.command = b[2] | (b[3] << 8);
  }
  return m;
}

bool same_data(const Message& a, const Message& b) {
  return a.protocol == b.protocol && a.address == b.address && a.command == b.command && a.toggle == b.toggle;
}

std::string frame_text(const Message& m) {
  Message one = m;
  one.repeats = 0;
  one.full_repeats = false;
  return to_string(one);
}

// A later frame that does not repeat the first one `m`: `what` says what it carries.
Outcome differs(std::size_t start, const std::string& what, const Message& m) {
  return fail(start, "the frame at duration " + std::to_string(start) + " (" + what + ") differs from the first (" +
                         frame_text(m) + ")");
}

// A frame's leader: a mark and a space of these nominal lengths. The space is
// judged to `space_tolerance` us where that is above 0, else as near() does.
struct Leader {
  const char* what;  // the protocol with its article, for messages: "a SIRC"
  double mark_us;
  double space_us;
  double space_tolerance = 0;
};

// Reads the leader of the frame at i, leaving i on the duration after its
// space (which may be past the end). A first frame that does not start with
// it means the code is not of this protocol; a later one fails where it is.
std::optional<Outcome> read_leader(const Code& c, std::size_t& i, bool first, const Leader& l) {
  auto wrong = [&](const char* part, double nominal) {
    std::string why = dur(c, i) + " is not " + l.what + " leader " + part + " (" + us_text(nominal) + ")";
    return first ? not_leader(std::move(why)) : fail(i, std::move(why));
  };
  if (!near(c.us[i], l.mark_us)) return wrong("mark", l.mark_us);
  if (++i >= c.us.size()) return fail(i, std::string("the code ends after ") + l.what + " leader mark");
  const bool space_ok =
      l.space_tolerance > 0 ? std::fabs(c.us[i] - l.space_us) <= l.space_tolerance : near(c.us[i], l.space_us);
  if (!space_ok) return wrong("space", l.space_us);
  ++i;
  return std::nullopt;
}

// How a frame read by a decoder ended (see expand_units): `rest_us` >= 0 is
// what is left of its last space, `code_ended` that the code ended in it.
struct FrameTail {
  double rest_us = -1;
  bool code_ended = false;
};

// The frames of a code one after the other, each read by `read_frame(i, first,
// tail)` from duration i (an Outcome: the frame's data or why it is none),
// with a gap of at least `min_gap` us between frames. Every frame must carry
// the first one's data; `what(frame)` says what a differing one carries.
template <class ReadFrame, class What>
Outcome decode_frames(const Code& c, std::uint32_t min_gap, const char* proto, ReadFrame read_frame, What what) {
  if (c.us.empty()) return fail(0, "the code is empty");
  Message m;
  std::size_t i = 0;
  for (bool first = true;; first = false) {
    const std::size_t start = i;
    FrameTail tail;
    Outcome o = read_frame(i, first, tail);
    if (!o.message) return o;
    if (first) m = *o.message;
    else if (!same_data(*o.message, m)) return differs(start, what(*o.message), m);
    else ++m.repeats;
    if (tail.code_ended) break;
    FrameEnd end;
    if (auto f = gap_after(c, i, tail.rest_us, min_gap, proto, end)) return {std::nullopt, *f};
    if (end.code_ended) break;
    i = end.next;
  }
  return {m, {}};
}

template <class ReadFrame>
Outcome decode_frames(const Code& c, std::uint32_t min_gap, const char* proto, ReadFrame read_frame) {
  return decode_frames(c, min_gap, proto, read_frame, frame_text);
}

Outcome decode_nec(const Code& c) {
  const std::size_t n = c.us.size();
  if (n == 0) return fail(0, "the code is empty");
  if (!near(c.us[0], 16 * NEC_UNIT)) return not_leader(dur(c, 0) + " is not an NEC leader mark (9000 us)");
  if (n < 2) return fail(1, "the code ends after the NEC leader mark");
  if (near(c.us[1], 4 * NEC_UNIT))
    return fail(1,
                "the code starts with an NEC repeat code (9000/2250 us), without a frame before it: "
                "its address and command are unknown");
  if (!near(c.us[1], 8 * NEC_UNIT)) return not_leader(dur(c, 1) + " is not an NEC leader space (4500 us)");
  std::size_t i = 2;
  std::uint8_t b[4] = {};
  if (auto f = read_pd_bits(c, i, b, "NEC")) return {std::nullopt, *f};
  Message m = nec_message(b);
  enum { NONE, CODES, FRAMES } mode = NONE;
  for (;;) {
    FrameEnd end;
    if (auto f = gap_after(c, i, -1, NEC_MIN_GAP, "NEC", end)) return {std::nullopt, *f};
    if (end.code_ended) break;
    i = end.next;
    const std::size_t start = i;
    if (!near(c.us[i], 16 * NEC_UNIT)) return fail(i, dur(c, i) + " after the gap is not an NEC leader mark (9000 us)");
    if (++i >= n) return fail(i, "the code ends after an NEC leader mark");
    if (near(c.us[i], 4 * NEC_UNIT)) {
      if (mode == FRAMES)
        return fail(start, "an NEC repeat code at duration " + std::to_string(start) + " after repeated whole frames");
      if (++i >= n) return fail(i, "the code ends before the mark of an NEC repeat code");
      if (!near(c.us[i], NEC_UNIT))
        return fail(i, dur(c, i) + " is not the mark of an NEC repeat code (" + us_text(NEC_UNIT) + ")");
      ++i;
      mode = CODES;
    } else if (near(c.us[i], 8 * NEC_UNIT)) {
      if (mode == CODES)
        return fail(start, "a whole NEC frame at duration " + std::to_string(start) +
                               " after repeat codes (a second key press?)");
      ++i;
      std::uint8_t b2[4] = {};
      if (auto f = read_pd_bits(c, i, b2, "NEC")) return {std::nullopt, *f};
      const Message again = nec_message(b2);
      if (!same_data(again, m)) return differs(start, frame_text(again), m);
      mode = FRAMES;
    } else {
      return fail(i, dur(c, i) + " is neither an NEC leader space (4500 us) nor a repeat code's (2250 us)");
    }
    ++m.repeats;
  }
  m.full_repeats = mode == FRAMES;
  return {m, {}};
}

Outcome decode_samsung(const Code& c) {
  return decode_frames(
      c, NEC_MIN_GAP, "Samsung32",
      [&](std::size_t& i, bool first, FrameTail&) -> Outcome {
        const std::size_t start = i;
        if (auto o = read_leader(c, i, first, {"a Samsung32", 8 * NEC_UNIT, 8 * NEC_UNIT})) return *o;
        std::uint8_t b[4] = {};
        if (auto f = read_pd_bits(c, i, b, "Samsung32")) return {std::nullopt, *f};
        if (b[1] != b[0])
          return fail(start, "the Samsung32 frame at duration " + std::to_string(start) +
                                 " has two different address bytes (" + util::hex(b[0], 2, HEX) + " and " +
                                 util::hex(b[1], 2, HEX) + ")");
        if (b[3] != static_cast<std::uint8_t>(~b[2]))
          return fail(start, "in the Samsung32 frame at duration " + std::to_string(start) + " the fourth byte " +
                                 util::hex(b[3], 2, HEX) + " is not the inverse of the command " +
                                 util::hex(b[2], 2, HEX));
        Message f;
        f.protocol = Protocol::Samsung32;
        f.address = b[0];
        f.command = b[2];
        return {f, {}};
      },
      [](const Message& f) { return "command " + util::hex(f.command, 2, HEX); });
}

Outcome decode_sirc(const Code& c) {
  const std::size_t n = c.us.size();
  return decode_frames(c, SIRC_MIN_GAP, "SIRC", [&](std::size_t& i, bool first, FrameTail&) -> Outcome {
    const std::size_t start = i;
    if (auto o = read_leader(c, i, first, {"a SIRC", 4 * SIRC_UNIT, SIRC_UNIT})) return *o;
    if (i >= n) return fail(i, "the code ends after a SIRC leader");
    std::uint32_t bits = 0;
    unsigned nb = 0;
    for (;;) {
      if (nb == 20) return fail(i, dur(c, i) + " would be bit 21 of a SIRC frame (at most 20)");
      unsigned bit;
      if (near(c.us[i], SIRC_UNIT)) bit = 0;
      else if (near(c.us[i], 2 * SIRC_UNIT)) bit = 1;
      else return fail(i, dur(c, i) + " is neither a SIRC 0 (600 us) nor a 1 (1200 us) mark");
      bits |= bit << nb++;
      if (++i >= n) break;
      if (near(c.us[i], SIRC_UNIT) && i + 1 < n) {
        ++i;
        continue;
      }
      if (c.us[i] >= SIRC_MIN_GAP || i + 1 == n) break;  // gap, or the final space
      return fail(i, dur(c, i) + " is neither a SIRC bit space (600 us) nor a gap between frames (at least " +
                         std::to_string(SIRC_MIN_GAP) + " us)");
    }
    Protocol p;
    if (nb == 12) p = Protocol::SIRC;
    else if (nb == 15) p = Protocol::SIRC15;
    else if (nb == 20) p = Protocol::SIRC20;
    else
      return fail(i - 1, "the SIRC frame at duration " + std::to_string(start) + " has " + std::to_string(nb) +
                             " bits (SIRC frames have 12, 15 or 20)");
    Message f;
    f.protocol = p;
    f.command = bits & 0x7F;
    f.address = bits >> 7;
    return {f, {}};
  });
}

// Bi-phase: expands durations from index i into one level per unit until
// `need` levels are there. A space that runs on past the frame (by more than
// the tolerance) ends it: at most one unit of it belongs to the frame, and
// `rest_us` gets what is left. The end of the code ends the frame too: the
// line is idle (space) from there on.
std::optional<Failure> expand_units(const Code& c, std::size_t& i, double unit, std::size_t need, unsigned max_run,
                                    const char* proto, std::vector<std::uint8_t>& lv, double& rest_us,
                                    bool& code_ended) {
  const std::size_t n = c.us.size();
  rest_us = -1;
  code_ended = false;
  while (lv.size() < need) {
    if (i >= n) {
      lv.resize(need, 0);
      code_ended = true;
      return std::nullopt;
    }
    const double d = c.us[i];
    const bool mark = Code::is_mark(i);
    const std::size_t r = need - lv.size();
    if (!mark && d > (static_cast<double>(r) + BIPHASE_TOLERANCE) * unit) {
      if (r > 1)
        return Failure{i, dur(c, i) + " breaks off the " + proto + " frame with " + std::to_string(r) + " units of " +
                              us_text(unit) + " still to come"};
      lv.resize(need, 0);
      rest_us = d - static_cast<double>(r) * unit;
      ++i;
      return std::nullopt;
    }
    const long k = std::lround(d / unit);
    if (k < 1 || k > static_cast<long>(max_run) ||
        std::fabs(d - static_cast<double>(k) * unit) > BIPHASE_TOLERANCE * unit) {
      std::string whole = max_run == 2 ? "1 or 2" : "1 to " + std::to_string(max_run);
      return Failure{i, dur(c, i) + " is not " + whole + " " + proto + " units of " + us_text(unit)};
    }
    if (static_cast<std::size_t>(k) > r) return Failure{i, dur(c, i) + " runs past the end of the " + proto + " frame"};
    lv.insert(lv.end(), static_cast<std::size_t>(k), mark ? 1 : 0);
    ++i;
  }
  return std::nullopt;
}

// One bi-phase bit from two unit levels: `one` is the pair that means 1.
int biphase_bit(std::uint8_t a, std::uint8_t b, bool one_is_space_mark) {
  if (a == b) return -1;
  const bool space_mark = a == 0;
  return space_mark == one_is_space_mark ? 1 : 0;
}

Outcome decode_rc5(const Code& c) {
  return decode_frames(c, RC5_MIN_GAP, "RC5", [&](std::size_t& i, bool first, FrameTail& tail) -> Outcome {
    const std::size_t start = i;
    std::vector<std::uint8_t> lv{0};  // the first half of the start bit: a space, not seen
    if (auto f = expand_units(c, i, RC5_UNIT, 28, 2, "RC5", lv, tail.rest_us, tail.code_ended)) {
      f->leader = first && f->at == 0;  // not even the first mark is one or two half-bits
      return {std::nullopt, *f};
    }
    unsigned bits = 0;
    for (int k = 0; k < 14; ++k) {
      const int b = biphase_bit(lv[2 * k], lv[2 * k + 1], true);
      if (b < 0)
        return fail(i ? i - 1 : 0, "bit " + std::to_string(k) + " of the RC5 frame at duration " +
                                       std::to_string(start) + " has no edge in its middle");
      bits = (bits << 1) | static_cast<unsigned>(b);
    }
    Message f;
    const bool field = bits & (1u << 12);
    f.protocol = field ? Protocol::RC5 : Protocol::RC5X;
    f.toggle = bits & (1u << 11);
    f.address = (bits >> 6) & 0x1F;
    f.command = (bits & 0x3F) | (field ? 0 : 0x40);
    return {f, {}};
  });
}

Outcome decode_rc6(const Code& c) {
  return decode_frames(c, RC6_MIN_GAP, "RC6", [&](std::size_t& i, bool first, FrameTail& tail) -> Outcome {
    const std::size_t start = i;
    if (auto o = read_leader(c, i, first, {"an RC6", 6 * RC6_UNIT, 2 * RC6_UNIT, BIPHASE_TOLERANCE * RC6_UNIT}))
      return *o;
    // Start bit, 3 mode bits, the double-width trailer, 16 data bits.
    std::vector<std::uint8_t> lv;
    if (auto f = expand_units(c, i, RC6_UNIT, 2 + 6 + 4 + 32, 3, "RC6", lv, tail.rest_us, tail.code_ended))
      return {std::nullopt, *f};
    const std::size_t last = i ? i - 1 : 0;
    if (biphase_bit(lv[0], lv[1], false) != 1)
      return fail(start + 2,
                  "the RC6 frame at duration " + std::to_string(start) + " has no start bit 1 after its leader");
    unsigned mode = 0;
    for (int k = 0; k < 3; ++k) {
      const int b = biphase_bit(lv[2 + 2 * k], lv[3 + 2 * k], false);
      if (b < 0)
        return fail(last, "mode bit " + std::to_string(k) + " of the RC6 frame at duration " + std::to_string(start) +
                              " has no edge in its middle");
      mode = (mode << 1) | static_cast<unsigned>(b);
    }
    if (mode != 0)
      return fail(start + 2, "the RC6 frame at duration " + std::to_string(start) + " is of mode " +
                                 std::to_string(mode) + "; only mode 0 is decoded");
    bool toggle;
    if (lv[8] == 1 && lv[9] == 1 && lv[10] == 0 && lv[11] == 0) toggle = true;
    else if (lv[8] == 0 && lv[9] == 0 && lv[10] == 1 && lv[11] == 1) toggle = false;
    else return fail(last, "the RC6 frame at duration " + std::to_string(start) + " has no double-width trailer bit");
    unsigned data = 0;
    for (int k = 0; k < 16; ++k) {
      const int b = biphase_bit(lv[12 + 2 * k], lv[13 + 2 * k], false);
      if (b < 0)
        return fail(last, "data bit " + std::to_string(k) + " of the RC6 frame at duration " + std::to_string(start) +
                              " has no edge in its middle");
      data = (data << 1) | static_cast<unsigned>(b);
    }
    Message f;
    f.protocol = Protocol::RC6;
    f.toggle = toggle;
    f.address = data >> 8;
    f.command = data & 0xFF;
    return {f, {}};
  });
}

enum class Family { NEC, Samsung, RC5, RC6, SIRC };
constexpr Family FAMILIES[] = {Family::NEC, Family::Samsung, Family::RC5, Family::RC6, Family::SIRC};

Family family(Protocol p) {
  switch (p) {
    case Protocol::NEC:
    case Protocol::NECext: return Family::NEC;
    case Protocol::Samsung32: return Family::Samsung;
    case Protocol::RC5:
    case Protocol::RC5X: return Family::RC5;
    case Protocol::RC6: return Family::RC6;
    case Protocol::SIRC:
    case Protocol::SIRC15:
    case Protocol::SIRC20: return Family::SIRC;
  }
  return Family::NEC;
}

const char* family_name(Family f) {
  switch (f) {
    case Family::NEC: return "NEC";
    case Family::Samsung: return "Samsung32";
    case Family::RC5: return "RC5";
    case Family::RC6: return "RC6";
    case Family::SIRC: return "SIRC";
  }
  return "?";
}

Outcome run(Family f, const Code& c) {
  switch (f) {
    case Family::NEC: return decode_nec(c);
    case Family::Samsung: return decode_samsung(c);
    case Family::RC5: return decode_rc5(c);
    case Family::RC6: return decode_rc6(c);
    case Family::SIRC: return decode_sirc(c);
  }
  return fail(0, "unknown protocol");
}

// ------------------------------------------------------------ encoding ---
// Runs of one level on an exact time line (microseconds, fractional).
class Timeline {
 public:
  void mark(double us) { add(true, us); }
  void space(double us) { add(false, us); }
  double now() const { return t_; }
  // Silence until `t` (the next frame's start), or at least `min_us`.
  void space_until(double t, double min_us) { space(std::max(t - t_, min_us)); }
  std::size_t runs() const { return runs_.size(); }

  // The code: from the first mark to the end of the last mark, with the edge
  // times rounded to the microsecond (half up).
  Code finish(std::uint32_t carrier) const {
    Code c;
    c.carrier_hz = carrier;
    std::size_t b = 0, e = runs_.size();
    double origin = 0;
    if (b < e && !runs_[b].mark) origin = runs_[b++].us;
    if (e > b && !runs_[e - 1].mark) --e;
    double t = origin;
    long long prev = 0;
    for (std::size_t k = b; k < e; ++k) {
      t += runs_[k].us;
      const long long edge = static_cast<long long>(std::floor(t - origin + 0.5));
      c.us.push_back(static_cast<std::uint32_t>(edge - prev));
      prev = edge;
    }
    return c;
  }

 private:
  struct Run {
    bool mark;
    double us;
  };
  void add(bool mark, double us) {
    if (!runs_.empty() && runs_.back().mark == mark) runs_.back().us += us;
    else runs_.push_back({mark, us});
    t_ += us;
  }
  std::vector<Run> runs_;
  double t_ = 0;
};

void pd_bits(Timeline& t, const std::uint8_t (&b)[4]) {
  for (int k = 0; k < 32; ++k) {
    t.mark(NEC_UNIT);
    t.space((b[k / 8] >> (k % 8)) & 1 ? 3 * NEC_UNIT : NEC_UNIT);
  }
  t.mark(NEC_UNIT);
}

void rc5_frame(Timeline& t, const Message& m) {
  const unsigned field = m.command < 64 ? 1 : 0;
  const unsigned bits =
      (1u << 13) | (field << 12) | ((m.toggle ? 1u : 0u) << 11) | (m.address << 6) | (m.command & 0x3F);
  for (int k = 13; k >= 0; --k) {
    if ((bits >> k) & 1) {
      t.space(RC5_UNIT);
      t.mark(RC5_UNIT);
    } else {
      t.mark(RC5_UNIT);
      t.space(RC5_UNIT);
    }
  }
}

void rc6_bit(Timeline& t, bool one, double unit) {
  if (one) {
    t.mark(unit);
    t.space(unit);
  } else {
    t.space(unit);
    t.mark(unit);
  }
}

void rc6_frame(Timeline& t, const Message& m) {
  t.mark(6 * RC6_UNIT);
  t.space(2 * RC6_UNIT);
  rc6_bit(t, true, RC6_UNIT);
  for (int k = 0; k < 3; ++k) rc6_bit(t, false, RC6_UNIT);
  rc6_bit(t, m.toggle, 2 * RC6_UNIT);
  const unsigned data = (m.address << 8) | m.command;
  for (int k = 15; k >= 0; --k) rc6_bit(t, (data >> k) & 1, RC6_UNIT);
}

void sirc_frame(Timeline& t, const Message& m, unsigned address_bits) {
  t.mark(4 * SIRC_UNIT);
  t.space(SIRC_UNIT);
  const std::uint32_t bits = (m.command & 0x7F) | (m.address << 7);
  for (unsigned k = 0; k < 7 + address_bits; ++k) {
    t.mark((bits >> k) & 1 ? 2 * SIRC_UNIT : SIRC_UNIT);
    t.space(SIRC_UNIT);
  }
}

}  // namespace

// ---------------------------------------------------------------- names --

std::string_view name(Protocol p) {
  switch (p) {
    case Protocol::NEC: return "NEC";
    case Protocol::NECext: return "NECext";
    case Protocol::Samsung32: return "Samsung32";
    case Protocol::RC5: return "RC5";
    case Protocol::RC5X: return "RC5X";
    case Protocol::RC6: return "RC6";
    case Protocol::SIRC: return "SIRC";
    case Protocol::SIRC15: return "SIRC15";
    case Protocol::SIRC20: return "SIRC20";
  }
  return "?";
}

std::optional<Protocol> protocol_from_name(std::string_view s) {
  auto eq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (Protocol p : ALL_PROTOCOLS)
    if (eq(s, name(p))) return p;
  if (eq(s, "SIRC12")) return Protocol::SIRC;
  return std::nullopt;
}

std::string protocol_names() {
  std::string s;
  for (Protocol p : ALL_PROTOCOLS) {
    if (!s.empty()) s += ", ";
    s += name(p);
  }
  return s;
}

FieldLimits limits(Protocol p) {
  switch (p) {
    case Protocol::NEC: return {0xFF, 0xFF};
    case Protocol::NECext: return {0xFFFF, 0xFFFF};
    case Protocol::Samsung32: return {0xFF, 0xFF};
    case Protocol::RC5: return {0x1F, 0x3F};
    case Protocol::RC5X: return {0x1F, 0x7F};
    case Protocol::RC6: return {0xFF, 0xFF};
    case Protocol::SIRC: return {0x1F, 0x7F};
    case Protocol::SIRC15: return {0xFF, 0x7F};
    case Protocol::SIRC20: return {0x1FFF, 0x7F};
  }
  return {0, 0};
}

std::uint32_t carrier_hz(Protocol p) {
  switch (family(p)) {
    case Family::NEC:
    case Family::Samsung: return 38'000;
    case Family::RC5:
    case Family::RC6: return 36'000;
    case Family::SIRC: return 40'000;
  }
  return 38'000;
}

unsigned default_repeats(Protocol p) {
  return p == Protocol::SIRC || p == Protocol::SIRC15 || p == Protocol::SIRC20 ? 2 : 0;
}

std::string to_string(const Message& m) {
  const FieldLimits l = limits(m.protocol);
  const int ad = l.max_address > 0xFF ? 4 : 2;
  const int cd = l.max_command > 0xFF ? 4 : 2;
  std::string s = std::string(name(m.protocol)) + " address " + util::hex(m.address, ad, HEX) + " command " +
                  util::hex(m.command, cd, HEX);
  const Family f = family(m.protocol);
  if (f == Family::RC5 || f == Family::RC6) s += m.toggle ? " toggle 1" : " toggle 0";
  if (m.repeats) {
    s += " repeats " + std::to_string(m.repeats);
    if (f == Family::NEC && m.full_repeats) s += " (whole frames)";
  }
  return s;
}

// ------------------------------------------------------------- encode ----

Result<Code> encode(const Message& m) {
  const FieldLimits l = limits(m.protocol);
  if (m.address > l.max_address)
    return error(std::string(name(m.protocol)) + " address " + util::hex(m.address, 2, HEX) +
                 " is above its largest, " + util::hex(l.max_address, 2, HEX));
  if (m.command > l.max_command)
    return error(std::string(name(m.protocol)) + " command " + util::hex(m.command, 2, HEX) +
                 " is above its largest, " + util::hex(l.max_command, 2, HEX));
  if (m.repeats > MAX_REPEATS)
    return error(std::to_string(m.repeats) + " repeats are more than the " + std::to_string(MAX_REPEATS) + " allowed");
  Timeline t;
  const Family f = family(m.protocol);
  for (unsigned frame = 0; frame <= m.repeats; ++frame) {
    const double start = t.now();
    switch (f) {
      case Family::NEC: {
        std::uint8_t b[4];
        if (m.protocol == Protocol::NEC) {
          b[0] = static_cast<std::uint8_t>(m.address);
          b[1] = static_cast<std::uint8_t>(~m.address);
          b[2] = static_cast<std::uint8_t>(m.command);
          b[3] = static_cast<std::uint8_t>(~m.command);
        } else {
          b[0] = static_cast<std::uint8_t>(m.address);
          b[1] = static_cast<std::uint8_t>(m.address >> 8);
          b[2] = static_cast<std::uint8_t>(m.command);
          b[3] = static_cast<std::uint8_t>(m.command >> 8);
        }
        t.mark(16 * NEC_UNIT);
        if (frame == 0 || m.full_repeats) {
          t.space(8 * NEC_UNIT);
          pd_bits(t, b);
        } else {
          t.space(4 * NEC_UNIT);
          t.mark(NEC_UNIT);
        }
        if (frame < m.repeats) t.space_until(start + NEC_PERIOD, NEC_MIN_GAP);
        break;
      }
      case Family::Samsung: {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(m.address), static_cast<std::uint8_t>(m.address),
                                   static_cast<std::uint8_t>(m.command), static_cast<std::uint8_t>(~m.command)};
        t.mark(8 * NEC_UNIT);
        t.space(8 * NEC_UNIT);
        pd_bits(t, b);
        if (frame < m.repeats) t.space_until(start + NEC_PERIOD, NEC_MIN_GAP);
        break;
      }
      case Family::RC5:
        rc5_frame(t, m);
        if (frame < m.repeats) t.space_until(start + RC5_PERIOD, RC5_MIN_GAP);
        break;
      case Family::RC6:
        rc6_frame(t, m);
        if (frame < m.repeats) t.space_until(start + RC6_PERIOD, RC6_MIN_GAP);
        break;
      case Family::SIRC: {
        const unsigned abits = m.protocol == Protocol::SIRC ? 5 : m.protocol == Protocol::SIRC15 ? 8 : 13;
        sirc_frame(t, m, abits);
        if (frame < m.repeats) t.space_until(start + SIRC_PERIOD, SIRC_MIN_GAP);
        break;
      }
    }
    if (t.runs() > MAX_DURATIONS + 2)
      return error(std::to_string(m.repeats) + " repeats of " + std::string(name(m.protocol)) + " make more than the " +
                   std::to_string(MAX_DURATIONS) + " durations allowed");
  }
  Code c = t.finish(carrier_hz(m.protocol));
  if (c.us.size() > MAX_DURATIONS)
    return error(std::to_string(m.repeats) + " repeats of " + std::string(name(m.protocol)) + " make more than the " +
                 std::to_string(MAX_DURATIONS) + " durations allowed");
  return c;
}

// ------------------------------------------------------------- decode ----

Result<Message> decode(const Code& code) {
  if (auto e = validate(code)) return *e;
  if (code.us.empty()) return error("the code is empty");
  std::vector<std::pair<Family, Outcome>> outcomes;
  std::vector<Message> found;
  for (Family f : FAMILIES) {
    Outcome o = run(f, code);
    if (o.message) found.push_back(*o.message);
    outcomes.emplace_back(f, std::move(o));
  }
  if (found.size() == 1) return found[0];
  if (found.size() > 1) {
    std::string s = "ambiguous: the code decodes as";
    for (std::size_t k = 0; k < found.size(); ++k) s += (k ? " and as " : " ") + to_string(found[k]);
    return error(s);
  }
  // The failure of the protocol that got furthest, among those whose start
  // the code matched.
  const std::pair<Family, Outcome>* best = nullptr;
  for (const auto& o : outcomes)
    if (!o.second.failure.leader && (!best || o.second.failure.at > best->second.failure.at)) best = &o;
  if (!best) {
    std::string s = "no protocol matches: the code starts with a mark of " + std::to_string(code.us[0]) + " us";
    if (code.us.size() > 1) s += " and a space of " + std::to_string(code.us[1]) + " us";
    s += " (leaders: NEC 9000/4500, Samsung32 4500/4500, SIRC 2400/600, RC6 2667/889, RC5 a first mark of 889 or 1778)";
    return error(s);
  }
  return error(std::string("not ") + family_name(best->first) + ": " + best->second.failure.why);
}

Result<Message> decode(const Code& code, Protocol p) {
  if (auto e = validate(code)) return *e;
  Outcome o = run(family(p), code);
  if (!o.message) return error(std::string("not ") + std::string(name(p)) + ": " + o.failure.why);
  Message m = *o.message;
  if (m.protocol == p) return m;
  if (p == Protocol::NECext && m.protocol == Protocol::NEC) {
    m.protocol = Protocol::NECext;
    m.address |= (~m.address & 0xFF) << 8;
    m.command |= (~m.command & 0xFF) << 8;
    return m;
  }
  if (p == Protocol::RC5X && m.protocol == Protocol::RC5) {
    m.protocol = Protocol::RC5X;
    return m;
  }
  std::string why;
  if (p == Protocol::NEC)
    why = "the second address or command byte is not the inverse of the first: an NECext frame, " + to_string(m);
  else if (p == Protocol::RC5) why = "the field bit is 0 (command above 63): an RC5X frame, " + to_string(m);
  else why = "a " + std::string(name(m.protocol)) + " frame, " + to_string(m);
  return error(std::string("not ") + std::string(name(p)) + ": " + why);
}

}  // namespace world::ir
