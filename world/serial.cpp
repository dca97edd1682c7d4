// Serial peers, wires and null-modem cables (see serial.h).
#include "serial.h"

#include <algorithm>

namespace world {

using hw::fpga::Parity;

// ---- Wire ----

void Wire::line_char(const LineChar& c) {
  ++chars_;
  for (const auto& t : taps_) t(c);
  if (target_) target_->line_char(c);
  else ++unconnected_;
}

// ---- PeerSettings ----

namespace {
bool valid(std::uint32_t baud, unsigned bits, unsigned parity, unsigned stop_code) {
  return baud > 0 && bits >= 5 && bits <= 8 && parity <= 4 && (stop_code == 1 || stop_code == 2 || stop_code == 32);
}
}  // namespace

LineFormat PeerSettings::format() const {
  static constexpr Parity parities[] = {Parity::None, Parity::Odd, Parity::Even, Parity::Mark, Parity::Space};
  unsigned stop_halves = stop_code == 2 ? 4 : stop_code == 32 ? 3 : 2;
  return LineFormat::from_baud(baud, data_bits, parities[parity <= 4 ? parity : 0], stop_halves);
}

std::optional<PeerSettings> PeerSettings::from_format(const LineFormat& f) {
  unsigned __int128 num = static_cast<unsigned __int128>(1'000'000'000ull) * f.bit_den;
  if (num % f.bit_num) return std::nullopt;
  PeerSettings s;
  s.baud = static_cast<std::uint32_t>(num / f.bit_num);
  s.data_bits = f.data_bits;
  s.parity = static_cast<std::uint8_t>(f.parity);
  s.stop_code = f.stop_halves == 4 ? 2 : f.stop_halves == 3 ? 32 : 1;
  return s;
}

// ---- SerialPeer ----

SerialPeer::SerialPeer(twin::Kernel& k, const hw::fpga::Uart& port)
    : k_(k),
      port_(port),
      tx_(k.events(), SEND_QUEUE_MAX),
      rx_(k.events(), [this](const hw::fpga::RxChar& c) { received(c); }) {
  tx_.set_lookahead(LOOKAHEAD);
  tx_.set_format_source([this] { return std::optional<LineFormat>(format()); });
  tx_.set_output([this](const LineChar& c) {
    ++stats_.bytes_sent;
    if (out_) out_->line_char(c);
    else ++stats_.sent_unconnected;
  });
  rx_.set_format(format());
}

SerialPeer::~SerialPeer() = default;

bool SerialPeer::set_settings(std::uint32_t baud, unsigned bits, unsigned parity, unsigned stop_code) {
  if (!valid(baud, bits, parity, stop_code)) return false;
  fixed_ = PeerSettings{baud, static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(parity),
                        static_cast<std::uint8_t>(stop_code)};
  rx_.set_format(format());
  return true;
}

void SerialPeer::follow_port() {
  fixed_.reset();
  rx_.set_format(format());
}

LineFormat SerialPeer::format() const {
  if (fixed_) return fixed_->format();
  if (const auto& f = port_.line_format()) return *f;
  return PeerSettings{}.format();  // the port has no rate yet: 115200 8N1
}

std::size_t SerialPeer::send(std::span<const std::uint8_t> bytes) {
  std::size_t n = 0;
  for (std::uint8_t b : bytes) {
    if (!tx_.push(b)) break;
    ++n;
  }
  return n;
}

std::size_t SerialPeer::send(std::string_view text) {
  return send(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SerialPeer::post_send(std::vector<std::uint8_t> bytes) {
  k_.post([this, b = std::move(bytes)] { send(b); });
}

void SerialPeer::line_char(const LineChar& c) {
  // A peer following its port picks up the port's settings as they are
  // when a character begins.
  if (!fixed_) rx_.set_format(format());
  rx_.line_char(c);
}

void SerialPeer::received(const hw::fpga::RxChar& c) {
  ReceivedByte r{k_.now(), c.value, c.framing_error, c.parity_error};
  ++stats_.bytes_received;
  if (c.framing_error) ++stats_.framing_errors;
  if (c.parity_error) ++stats_.parity_errors;
  if (received_.size() >= RECEIVED_MAX) received_.erase(received_.begin(), received_.begin() + RECEIVED_MAX / 8);
  received_.push_back(r);
  if (on_byte_) on_byte_(r);
}

std::string SerialPeer::received_text() const {
  std::string s;
  s.reserve(received_.size());
  for (const ReceivedByte& r : received_) s.push_back(static_cast<char>(r.byte));
  return s;
}

// ---- SerialLine, SerialWorld ----

SerialLine::SerialLine(twin::Kernel& k, hw::fpga::Uart& p) : port(p), peer(k, p) {}

SerialWorld::SerialWorld(twin::Kernel& k, std::span<hw::fpga::Uart* const> ports) {
  for (hw::fpga::Uart* u : ports) lines_.push_back(std::make_unique<SerialLine>(k, *u));
  partner_.resize(lines_.size());
  for (unsigned n = 0; n < lines_.size(); ++n) wire_to_peer(n);
}

SerialWorld::~SerialWorld() {
  for (auto& l : lines_)
    if (l->port.tx_sink() == &l->to_far) l->port.set_tx_sink(nullptr);
}

void SerialWorld::wire_to_peer(unsigned n) {
  SerialLine& l = *lines_[n];
  l.port.set_tx_sink(&l.to_far);
  l.to_far.set_target(&l.peer);
  l.to_board.set_target(&l.port);
  l.peer.set_output(&l.to_board);
}

bool SerialWorld::connect(unsigned a, unsigned b) {
  if (a >= size() || b >= size() || a == b) return false;
  disconnect(a);
  disconnect(b);
  lines_[a]->to_far.set_target(&lines_[b]->to_board);
  lines_[b]->to_far.set_target(&lines_[a]->to_board);
  lines_[a]->peer.set_output(nullptr);
  lines_[b]->peer.set_output(nullptr);
  partner_[a] = b;
  partner_[b] = a;
  return true;
}

void SerialWorld::disconnect(unsigned n) {
  if (n >= size() || !partner_[n]) return;
  unsigned p = *partner_[n];
  partner_[n].reset();
  partner_[p].reset();
  wire_to_peer(n);
  wire_to_peer(p);
}

std::optional<unsigned> SerialWorld::partner(unsigned n) const {
  return n < partner_.size() ? partner_[n] : std::nullopt;
}

}  // namespace world
