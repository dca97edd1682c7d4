// Asynchronous serial line: the character frames a transmitter puts on a
// wire and the receiver that samples them, shared by the FPGA UART model and
// the serial peers of the outside world.
//
// A wire carries characters, not bit events: a transmitter announces each
// character when its start bit begins, or earlier when it cannot take the
// character back (LineChar: start time, the frame it is sent with, the
// byte). The line level at any time follows from the
// characters announced so far (idle and stop bits high, start bit low, data
// LSB first, then the parity bit).
//
// The receiver works like a 16550 receiver: it waits for a falling edge,
// samples the middle of the start bit (a high level there is a false start),
// then the middle of every data bit, the parity bit and the first stop bit,
// and hands the character over at the middle of the first stop bit. A low
// stop bit is a framing error, a wrong parity bit a parity error, an all-zero
// frame with a low stop bit a break. When a character is announced with the
// receiver's own frame and the receiver is idle, the result is known at once
// (fast path, one event per character); otherwise the receiver samples the
// line level bit by bit at its own rate (one event per received frame too,
// the samples are computed from the announced characters).
//
// Not modelled: noise, the 16550's majority voting over three samples, line
// capacitance; a receiver whose frame changes while it is inside a frame
// abandons that frame and looks for the next falling edge.
#pragma once
#include <twin/events.h>
#include <twin/time.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace hw::fpga {

enum class Parity : std::uint8_t { None, Odd, Even, Mark, Space };

// The frame of a character: bit time as the exact fraction bit_num/bit_den
// ns (kept reduced, so two formats with the same rate compare equal), data
// bits 5-8, parity, stop bits in half bits (2: 1, 3: 1.5, 4: 2).
struct LineFormat {
  std::uint64_t bit_num = 1;
  std::uint64_t bit_den = 1;
  std::uint8_t data_bits = 8;
  Parity parity = Parity::None;
  std::uint8_t stop_halves = 2;

  // A format from a rate in bit/s (nonzero).
  static LineFormat from_baud(std::uint32_t baud, unsigned data_bits, Parity parity, unsigned stop_halves);
  // A format from a clock divided by `divisor` (rate = clock_hz / divisor).
  static LineFormat from_divisor(std::uint32_t clock_hz, std::uint32_t divisor, unsigned data_bits, Parity parity,
                                 unsigned stop_halves);
  bool same_rate(const LineFormat& o) const { return bit_num == o.bit_num && bit_den == o.bit_den; }
  // Frames a receiver with this format reads from a transmitter with `o`
  // exactly as sent: same rate, data bits and parity (the receiver checks
  // one stop bit only, so the stop bits may differ).
  bool decodes(const LineFormat& o) const { return same_rate(o) && data_bits == o.data_bits && parity == o.parity; }
  bool operator==(const LineFormat&) const = default;
  // Bits of one frame before the stop bits (start, data, parity).
  unsigned head_bits() const { return 1u + data_bits + (parity == Parity::None ? 0u : 1u); }
  unsigned frame_halves() const { return 2 * head_bits() + stop_halves; }
  // Time from a frame's start to the point `halves` half bits into it.
  twin::ns_t halves_ns(std::uint64_t halves) const;
  twin::ns_t char_ns() const { return halves_ns(frame_halves()); }
  double baud() const { return 1e9 * double(bit_den) / double(bit_num); }
};

// The level of the parity bit for `data` (masked to the data bits).
bool parity_bit(Parity p, std::uint8_t data);

struct LineChar {
  twin::ns_t start = 0;
  LineFormat fmt;
  std::uint8_t value = 0;
  twin::ns_t end() const { return start + fmt.char_ns(); }
  // Line level at time t within [start, end()).
  bool level_at(twin::ns_t t) const;
  // Index of the bit on the line at time t >= start (0 start bit, 1.. data).
  std::uint64_t bit_at(twin::ns_t t) const;
};

// Anything a wire ends in.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // A character is committed to the wire; its start bit begins at c.start,
  // now or later. Characters of one wire come in order of start.
  virtual void line_char(const LineChar& c) = 0;
};

// A received character as the receiver hands it over.
struct RxChar {
  std::uint8_t value = 0;
  bool framing_error = false;
  bool parity_error = false;
  bool break_ = false;
};

// Character-level transmitter: a queue in front of a shift register. Each
// character takes its full frame time; characters leave back to back with
// no drift (times are computed from the start of a back-to-back run).
class Transmitter {
 public:
  using FormatFn = std::function<std::optional<LineFormat>()>;
  using OutFn = std::function<void(const LineChar&)>;
  Transmitter(twin::EventQueue& q, std::size_t capacity);
  ~Transmitter();
  Transmitter(const Transmitter&) = delete;

  // Where the format of the next character comes from (read when it starts;
  // nullopt holds the queue: the line is stopped).
  void set_format_source(FormatFn f) { format_ = std::move(f); }
  void set_output(OutFn out) { out_ = std::move(out); }
  void set_capacity(std::size_t n) { capacity_ = n; }
  // Characters committed to the wire at once (1: each when it starts). A
  // sender whose queue nothing can take back (a far-end device) announces
  // several ahead to save events; receivers accept characters whose start
  // lies in the future. Format changes apply from the next batch.
  void set_lookahead(std::size_t n) { lookahead_ = n ? n : 1; }
  std::size_t capacity() const { return capacity_; }
  // Queues a byte; false (and nothing queued) when the queue is full. When
  // the shift register is idle the byte goes straight into it.
  bool push(std::uint8_t b);
  // Drops the queue; a character being shifted out is finished.
  void clear_queue();
  // The format source may have a rate again: start the next character.
  void kick();
  // Stops at once (power-on reset): queue dropped, the character in progress
  // cut off.
  void reset();
  bool shifting() const { return shifting_; }
  std::size_t queued() const { return queue_.size(); }

 private:
  void start_next();
  void char_done();

  twin::EventQueue& q_;
  std::size_t capacity_;
  FormatFn format_;
  OutFn out_;
  std::deque<std::uint8_t> queue_;
  std::size_t lookahead_ = 1;
  bool shifting_ = false;  // a character (or a batch) is on the wire
  twin::EventId done_ev_;
  // Back-to-back run: origin time, its format and half bits sent since.
  twin::ns_t run_origin_ = 0;
  LineFormat run_fmt_;
  std::uint64_t run_halves_ = 0;
  twin::ns_t run_end_ = -1;  // end of the last character of the run
};

// 16550-style receiver (see the header comment).
class Receiver {
 public:
  using DeliverFn = std::function<void(const RxChar&)>;
  // jitter(max) returns extra delay in [0, max] for the hand-over (chaos
  // mode); may be empty.
  Receiver(twin::EventQueue& q, DeliverFn deliver, std::function<twin::ns_t(twin::ns_t)> jitter = {});
  ~Receiver();
  Receiver(const Receiver&) = delete;

  // nullopt: receiver stopped (no rate); characters on the wire are ignored.
  void set_format(const std::optional<LineFormat>& f);
  const std::optional<LineFormat>& format() const { return fmt_; }
  void line_char(const LineChar& c);
  void reset();
  // Characters that arrived while stopped.
  std::uint64_t ignored() const { return ignored_; }
  // Frames decoded bit by bit (the slow path), for tests and benchmarks.
  std::uint64_t sampled_frames() const { return sampled_; }

 private:
  bool level_at(twin::ns_t t) const;
  std::optional<twin::ns_t> falling_edge_after(twin::ns_t t) const;
  void begin_frame(twin::ns_t edge, bool fast, std::uint8_t fast_value);
  void frame_done();
  void go_idle_from(twin::ns_t t);
  void prune(twin::ns_t t);

  twin::EventQueue& q_;
  DeliverFn deliver_;
  std::function<twin::ns_t(twin::ns_t)> jitter_;
  std::optional<LineFormat> fmt_;
  struct Wave {
    LineChar c;
    twin::ns_t end;  // c.end(), computed once
  };
  std::deque<Wave> wave_;  // characters that may still be sampled
  // Frame in progress.
  bool busy_ = false;
  bool fast_ = false;
  std::uint8_t fast_value_ = 0;
  twin::ns_t edge_ = 0;
  twin::ns_t stop_t_ = 0;  // the stop-bit sample of the frame
  twin::EventId done_ev_;
  std::uint64_t ignored_ = 0;
  std::uint64_t sampled_ = 0;
};

}  // namespace hw::fpga
