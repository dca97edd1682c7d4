// Asynchronous serial frames, transmitter and receiver (see serial_line.h).
#include "serial_line.h"

#include <algorithm>
#include <bit>
#include <numeric>

namespace hw::fpga {

namespace {
LineFormat make(std::uint64_t num, std::uint64_t den, unsigned data_bits, Parity parity, unsigned stop_halves) {
  std::uint64_t g = std::gcd(num, den);
  LineFormat f;
  f.bit_num = num / g;
  f.bit_den = den / g;
  f.data_bits = static_cast<std::uint8_t>(std::clamp(data_bits, 5u, 8u));
  f.parity = parity;
  f.stop_halves = static_cast<std::uint8_t>(std::clamp(stop_halves, 2u, 4u));
  return f;
}

std::uint8_t data_mask(const LineFormat& f) { return static_cast<std::uint8_t>((1u << f.data_bits) - 1); }

// Level of bit k of a frame (0 start, 1..n data, then parity, then stop).
bool bit_level(const LineChar& c, std::uint64_t k) {
  if (k == 0) return false;
  if (k <= c.fmt.data_bits) return (c.value >> (k - 1)) & 1u;
  if (k == c.fmt.data_bits + 1u && c.fmt.parity != Parity::None) return parity_bit(c.fmt.parity, c.value);
  return true;  // stop bits
}
}  // namespace

LineFormat LineFormat::from_baud(std::uint32_t baud, unsigned data_bits, Parity parity, unsigned stop_halves) {
  return make(1'000'000'000ull, baud ? baud : 1, data_bits, parity, stop_halves);
}

LineFormat LineFormat::from_divisor(std::uint32_t clock_hz, std::uint32_t divisor, unsigned data_bits, Parity parity,
                                    unsigned stop_halves) {
  return make(1'000'000'000ull * (divisor ? divisor : 1), clock_hz, data_bits, parity, stop_halves);
}

twin::ns_t LineFormat::halves_ns(std::uint64_t halves) const {
  std::uint64_t p;
  if (!__builtin_mul_overflow(halves, bit_num, &p)) return static_cast<twin::ns_t>(p / (2u * bit_den));
  unsigned __int128 v = static_cast<unsigned __int128>(halves) * bit_num / (2u * bit_den);
  return static_cast<twin::ns_t>(v);
}

bool parity_bit(Parity p, std::uint8_t data) {
  bool odd_ones = std::popcount(data) & 1;
  switch (p) {
    case Parity::Odd: return !odd_ones;  // total number of ones odd
    case Parity::Even: return odd_ones;  // total number of ones even
    case Parity::Mark: return true;
    case Parity::Space: return false;
    case Parity::None: break;
  }
  return true;
}

std::uint64_t LineChar::bit_at(twin::ns_t t) const {
  if (t < start) return 0;
  // The bit whose start (start + floor(k * num / den)) is the last one at or
  // before t.
  std::uint64_t off = static_cast<std::uint64_t>(t - start);
  std::uint64_t p;
  if (!__builtin_mul_overflow(off + 1, fmt.bit_den, &p)) return (p - 1) / fmt.bit_num;
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(off + 1) * fmt.bit_den - 1) / fmt.bit_num);
}

bool LineChar::level_at(twin::ns_t t) const {
  if (t < start) return true;
  return bit_level(*this, bit_at(t));
}

// ---- Transmitter ----

Transmitter::Transmitter(twin::EventQueue& q, std::size_t capacity) : q_(q), capacity_(capacity) {}

Transmitter::~Transmitter() {
  if (done_ev_) q_.cancel(done_ev_);
}

bool Transmitter::push(std::uint8_t b) {
  if (queue_.size() >= capacity_) return false;
  queue_.push_back(b);
  if (!shifting_) start_next();
  return true;
}

void Transmitter::clear_queue() { queue_.clear(); }

void Transmitter::kick() {
  if (!shifting_) start_next();
}

void Transmitter::reset() {
  if (done_ev_) q_.cancel(done_ev_);
  done_ev_ = {};
  shifting_ = false;
  queue_.clear();
  run_end_ = -1;
}

void Transmitter::start_next() {
  if (shifting_ || queue_.empty()) return;
  std::optional<LineFormat> fmt = format_ ? format_() : std::nullopt;
  if (!fmt) return;  // line stopped: the queue waits
  twin::ns_t now = q_.now();
  if (run_end_ != now || !run_fmt_.same_rate(*fmt)) {
    run_origin_ = now;
    run_halves_ = 0;
  }
  run_fmt_ = *fmt;
  const std::uint8_t mask = data_mask(*fmt);
  // The first character starts now; with look-ahead, the next ones are
  // committed to the wire now with their later start times.
  for (std::size_t i = 0; i < lookahead_ && !queue_.empty(); ++i) {
    LineChar c{run_origin_ + run_fmt_.halves_ns(run_halves_), *fmt, static_cast<std::uint8_t>(queue_.front() & mask)};
    queue_.pop_front();
    run_halves_ += fmt->frame_halves();
    run_end_ = run_origin_ + run_fmt_.halves_ns(run_halves_);
    if (out_) out_(c);
  }
  shifting_ = true;
  done_ev_ = q_.at(run_end_, [this] { char_done(); });
}

void Transmitter::char_done() {
  done_ev_ = {};
  shifting_ = false;
  start_next();
}

// ---- Receiver ----

Receiver::Receiver(twin::EventQueue& q, DeliverFn deliver, std::function<twin::ns_t(twin::ns_t)> jitter)
    : q_(q), deliver_(std::move(deliver)), jitter_(std::move(jitter)) {}

Receiver::~Receiver() {
  if (done_ev_) q_.cancel(done_ev_);
}

void Receiver::reset() {
  if (done_ev_) q_.cancel(done_ev_);
  done_ev_ = {};
  busy_ = false;
  wave_.clear();
  fmt_.reset();
}

void Receiver::set_format(const std::optional<LineFormat>& f) {
  if (f == fmt_) return;
  if (done_ev_) q_.cancel(done_ev_);
  done_ev_ = {};
  busy_ = false;
  fmt_ = f;
  if (!fmt_) {
    wave_.clear();
    return;
  }
  go_idle_from(q_.now());
}

void Receiver::line_char(const LineChar& c) {
  if (!fmt_) {
    ++ignored_;
    return;
  }
  // Bound the history: a receiver always moves on, so this only trims
  // characters long past.
  if (wave_.size() >= 1024) wave_.pop_front();
  wave_.push_back({c, c.end()});
  if (busy_) return;
  begin_frame(c.start, fmt_->decodes(c.fmt), c.value);
}

bool Receiver::level_at(twin::ns_t t) const {
  for (const Wave& w : wave_) {
    if (t < w.c.start) return true;
    if (t < w.end) return w.c.level_at(t);
  }
  return true;  // idle line
}

std::optional<twin::ns_t> Receiver::falling_edge_after(twin::ns_t t) const {
  for (const Wave& w : wave_) {
    const LineChar& c = w.c;
    if (c.start >= t) return c.start;  // the line is high before a start bit
    if (w.end <= t) continue;
    // Only bit boundaries at or after t, from the bit that holds t.
    for (std::uint64_t k = std::max<std::uint64_t>(1, c.bit_at(t)); k < c.fmt.head_bits(); ++k) {
      twin::ns_t b = c.start + c.fmt.halves_ns(2 * k);
      if (b >= t && bit_level(c, k - 1) && !bit_level(c, k)) return b;
    }
  }
  return std::nullopt;
}

void Receiver::prune(twin::ns_t t) {
  while (!wave_.empty() && wave_.front().end <= t) wave_.pop_front();
}

void Receiver::go_idle_from(twin::ns_t t) {
  prune(t);
  std::optional<twin::ns_t> e = falling_edge_after(t);
  if (!e) return;
  // A character announced with our frame whose start bit is this edge needs
  // no sampling.
  for (const Wave& w : wave_) {
    if (w.c.start > *e) break;
    if (w.c.start == *e && fmt_->decodes(w.c.fmt)) {
      begin_frame(*e, true, w.c.value);
      return;
    }
  }
  begin_frame(*e, false, 0);
}

void Receiver::begin_frame(twin::ns_t edge, bool fast, std::uint8_t fast_value) {
  busy_ = true;
  fast_ = fast;
  fast_value_ = fast_value;
  edge_ = edge;
  stop_t_ = edge + fmt_->halves_ns(2 * fmt_->head_bits() + 1);
  twin::ns_t t = stop_t_;
  // The hand-over happens within the 16x sampling clock's tolerance.
  if (jitter_) t += jitter_(fmt_->halves_ns(2) / 16);
  done_ev_ = q_.at(std::max(t, q_.now()), [this] { frame_done(); });
}

void Receiver::frame_done() {
  done_ev_ = {};
  busy_ = false;
  const LineFormat& f = *fmt_;
  const twin::ns_t stop_t = stop_t_;
  RxChar r;
  if (fast_) {
    r.value = fast_value_;
  } else {
    ++sampled_;
    twin::ns_t start_t = edge_ + f.halves_ns(1);
    if (level_at(start_t)) {  // false start: back to looking for an edge
      go_idle_from(start_t);
      return;
    }
    for (unsigned i = 0; i < f.data_bits; ++i)
      if (level_at(edge_ + f.halves_ns(2 * (1 + i) + 1))) r.value |= static_cast<std::uint8_t>(1u << i);
    bool pbit = false;
    if (f.parity != Parity::None) {
      pbit = level_at(edge_ + f.halves_ns(2 * (1 + f.data_bits) + 1));
      r.parity_error = pbit != parity_bit(f.parity, r.value);
    }
    bool stop = level_at(stop_t);
    r.framing_error = !stop;
    r.break_ = !stop && r.value == 0 && !pbit;
  }
  go_idle_from(stop_t);
  if (deliver_) deliver_(r);
}

}  // namespace hw::fpga
