// The far ends of the board's eight serial lines.
//
// Each board port has a SerialLine: two wires, board-to-far-end and
// far-end-to-board. The far end is normally the port's SerialPeer, a device
// with its own frame settings that sends bytes and records what it
// receives. A null-modem cable between two ports replaces both peers: A's
// transmit wire ends in B's receiver and B's in A's, each UART decoding with
// its own settings.
//
// A peer either follows its port (the default: it frames its characters
// with the port's current divisor and LCR, taken when it commits them to the
// wire, at most LOOKAHEAD characters ahead; while the port's divisor is 0 it
// uses 115200 8N1) or has fixed settings. What it receives is decoded
// with those settings, so a mismatch of rate or frame shows up as framing
// and parity errors or wrong bytes.
//
// Hooks for a host bridge: on_byte() sees every byte the peer receives, on
// the board's thread; post_send() queues bytes from any thread (through
// Kernel::post).
#pragma once
#include <hw/fpga/serial_line.h>
#include <hw/fpga/uart.h>
#include <twin/kernel.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace world {

using hw::fpga::LineChar;
using hw::fpga::LineFormat;
using hw::fpga::LineSink;

// One wire: forwards characters to whatever it ends in, and lets observers
// (waveform writers, tests) see every character.
class Wire : public LineSink {
 public:
  void set_target(LineSink* t) { target_ = t; }
  LineSink* target() const { return target_; }
  void tap(std::function<void(const LineChar&)> fn) { taps_.push_back(std::move(fn)); }
  void line_char(const LineChar& c) override;
  std::uint64_t chars() const { return chars_; }
  std::uint64_t unconnected() const { return unconnected_; }  // characters that ended nowhere

 private:
  LineSink* target_ = nullptr;
  std::vector<std::function<void(const LineChar&)>> taps_;
  std::uint64_t chars_ = 0;
  std::uint64_t unconnected_ = 0;
};

// The settings as the serial settings record spells them: baud, data bits
// 5-8, parity 0 none / 1 odd / 2 even (3 mark, 4 space), stop code 1 (one
// stop bit), 2 (two) or 32 (one and a half).
struct PeerSettings {
  std::uint32_t baud = 115200;
  std::uint8_t data_bits = 8;
  std::uint8_t parity = 0;
  std::uint8_t stop_code = 1;
  LineFormat format() const;
  static std::optional<PeerSettings> from_format(const LineFormat& f);  // when the rate is whole
};

struct ReceivedByte {
  twin::ns_t time_ns;  // when the receiver handed it over (middle of the stop bit)
  std::uint8_t byte;
  bool framing_error;
  bool parity_error;
  bool operator==(const ReceivedByte&) const = default;
};

struct PeerStats {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t framing_errors = 0;
  std::uint64_t parity_errors = 0;
  std::uint64_t sent_unconnected = 0;  // sent while a null-modem cable replaced the peer
};

class SerialPeer : public LineSink {
 public:
  static constexpr std::size_t SEND_QUEUE_MAX = 1 << 20;
  static constexpr std::size_t RECEIVED_MAX = 1 << 20;  // oldest records dropped beyond this
  // Characters the peer puts on the wire in one go; a change of settings
  // (or of the port it follows) applies after those already committed.
  static constexpr std::size_t LOOKAHEAD = 64;

  // `port` is the board UART whose line this peer sits on (followed by
  // default).
  SerialPeer(twin::Kernel& k, const hw::fpga::Uart& port);
  // Where the peer's transmitter is connected (nullptr: nowhere; the bytes
  // are counted in stats().sent_unconnected).
  void set_output(LineSink* out) { out_ = out; }
  ~SerialPeer() override;
  SerialPeer(const SerialPeer&) = delete;

  // Fixed settings; false (nothing changed) when they are not a valid frame.
  bool set_settings(std::uint32_t baud, unsigned bits, unsigned parity, unsigned stop_code);
  bool set_settings(const PeerSettings& s) { return set_settings(s.baud, s.data_bits, s.parity, s.stop_code); }
  void follow_port();
  bool following() const { return !fixed_; }
  // Settings in use now (the port's, when following).
  LineFormat format() const;

  // Queues bytes, sent back to back at the peer's rate from now on (or
  // after what is already queued). Returns how many were queued (the queue
  // holds at most SEND_QUEUE_MAX).
  std::size_t send(std::span<const std::uint8_t> bytes);
  std::size_t send(std::string_view text);
  // Thread-safe: queues the bytes from the board's thread.
  void post_send(std::vector<std::uint8_t> bytes);
  std::size_t send_pending() const { return tx_.queued() + (tx_.shifting() ? 1 : 0); }

  const std::vector<ReceivedByte>& received() const { return received_; }
  void clear_received() { received_.clear(); }
  // Bytes received, as a string (errors included as decoded).
  std::string received_text() const;
  void on_byte(std::function<void(const ReceivedByte&)> fn) { on_byte_ = std::move(fn); }
  const PeerStats& stats() const { return stats_; }
  void clear_stats() { stats_ = {}; }

  // The board's transmit wire ends here.
  void line_char(const LineChar& c) override;

 private:
  void received(const hw::fpga::RxChar& c);

  twin::Kernel& k_;
  const hw::fpga::Uart& port_;
  LineSink* out_ = nullptr;
  std::optional<PeerSettings> fixed_;
  hw::fpga::Transmitter tx_;
  hw::fpga::Receiver rx_;
  std::vector<ReceivedByte> received_;
  std::function<void(const ReceivedByte&)> on_byte_;
  PeerStats stats_;
};

// One port's line: its two wires and its peer. to_board always ends in
// the port's receiver; to_far ends in the peer, or in the other port's
// to_board while a null-modem cable is in.
struct SerialLine {
  SerialLine(twin::Kernel& k, hw::fpga::Uart& port);
  hw::fpga::Uart& port;
  Wire to_far;    // the port transmits on it
  Wire to_board;  // the peer (or the cable) transmits on it
  SerialPeer peer;
};

class SerialWorld {
 public:
  static constexpr unsigned PORTS = 8;
  // Wires each port to its own peer. The ports must outlive the world.
  SerialWorld(twin::Kernel& k, std::span<hw::fpga::Uart* const> ports);
  ~SerialWorld();
  SerialWorld(const SerialWorld&) = delete;

  unsigned size() const { return static_cast<unsigned>(lines_.size()); }
  SerialPeer& peer(unsigned n) { return lines_.at(n)->peer; }
  SerialLine& line(unsigned n) { return *lines_.at(n); }
  // Null-modem cable between ports a and b (a != b); any cable either of
  // them had is taken away first. False for bad port numbers.
  bool connect(unsigned a, unsigned b);
  // Takes away n's cable; n and its partner get their peers back.
  void disconnect(unsigned n);
  std::optional<unsigned> partner(unsigned n) const;

 private:
  void wire_to_peer(unsigned n);
  std::vector<std::unique_ptr<SerialLine>> lines_;
  std::vector<std::optional<unsigned>> partner_;
};

}  // namespace world
