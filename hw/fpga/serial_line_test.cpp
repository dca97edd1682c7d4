// Frames on the wire, the transmitter's pacing and the receiver's sampling.
#include "serial_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace hw::fpga {
namespace {

constexpr std::uint32_t CLK = 460800;

LineFormat fmt(std::uint32_t baud, unsigned bits, Parity p, unsigned stop_halves) {
  return LineFormat::from_baud(baud, bits, p, stop_halves);
}

TEST(LineFormat, CharacterTimes) {
  struct Case {
    LineFormat f;
    twin::ns_t char_ns;
  } cases[] = {
      // 10 bits of 1/115200 s: 86805.55 ns
      {LineFormat::from_divisor(CLK, 4, 8, Parity::None, 2), 86805},
      // 7.5 bits of 1/9600 s
      {LineFormat::from_divisor(CLK, 48, 5, Parity::None, 3), 781250},
      // 1 + 7 + parity + 2 stop = 11 bits at 115200
      {LineFormat::from_divisor(CLK, 4, 7, Parity::Even, 4), 95486},
      {LineFormat::from_divisor(CLK, 1, 8, Parity::None, 2), 21701},
      {fmt(56000, 8, Parity::None, 2), 178571},
  };
  for (const Case& c : cases) EXPECT_EQ(c.f.char_ns(), c.char_ns) << c.f.baud();
  // A rate given as a divisor equals the same rate given in bit/s.
  EXPECT_EQ(LineFormat::from_divisor(CLK, 4, 8, Parity::None, 2), fmt(115200, 8, Parity::None, 2));
  EXPECT_FALSE(fmt(115200, 8, Parity::None, 2).same_rate(fmt(57600, 8, Parity::None, 2)));
}

TEST(LineFormat, LevelsOfAFrame) {
  // 0x41 = 0100 0001, even parity bit 0, at one bit per 1000 ns.
  LineChar c{0, fmt(1'000'000, 8, Parity::Even, 2), 0x41};
  std::vector<bool> want = {0, 1, 0, 0, 0, 0, 0, 1, 0, /*parity*/ 0, /*stop*/ 1, 1};
  for (unsigned k = 0; k < want.size(); ++k) EXPECT_EQ(c.level_at(k * 1000 + 500), want[k]) << "bit " << k;
  EXPECT_FALSE(c.level_at(0));       // start bit begins at once
  EXPECT_TRUE(c.level_at(999 + 1));  // data bit 0 at 1000
  EXPECT_EQ(c.end(), 11000);
  EXPECT_TRUE(parity_bit(Parity::Odd, 0x41));
  EXPECT_TRUE(parity_bit(Parity::Even, 0x43));
}

// A transmitter wired to a receiver over a bare event queue.
struct Link {
  twin::EventQueue q;
  Transmitter tx{q, 4096};
  std::vector<std::pair<twin::ns_t, RxChar>> got;
  std::vector<LineChar> sent;
  Receiver rx{q, [this](const RxChar& c) { got.push_back({q.now(), c}); }};
  Link(LineFormat txf, LineFormat rxf) {
    tx.set_format_source([txf] { return std::optional<LineFormat>(txf); });
    tx.set_output([this](const LineChar& c) {
      sent.push_back(c);
      rx.line_char(c);
    });
    rx.set_format(rxf);
  }
  void run(twin::ns_t until) {
    while (q.run_next(until)) {
    }
    q.advance_to(until);
  }
};

TEST(Receiver, MatchingFrameHandsOverAtTheMiddleOfTheStopBit) {
  LineFormat f = LineFormat::from_divisor(CLK, 4, 8, Parity::None, 2);
  Link l(f, f);
  l.tx.push(0x5A);
  l.run(82464);
  EXPECT_TRUE(l.got.empty());
  l.run(82465);  // 9.5 bits of 8680.55 ns
  ASSERT_EQ(l.got.size(), 1u);
  EXPECT_EQ(l.got[0].first, 82465);
  EXPECT_EQ(l.got[0].second.value, 0x5A);
  EXPECT_FALSE(l.got[0].second.framing_error || l.got[0].second.parity_error);
  EXPECT_EQ(l.rx.sampled_frames(), 0u);  // character-level path
}

TEST(Transmitter, BackToBackWithoutDrift) {
  LineFormat f = LineFormat::from_divisor(CLK, 4, 8, Parity::None, 2);
  Link l(f, f);
  for (int i = 0; i < 1000; ++i) l.tx.push(static_cast<std::uint8_t>(i));
  l.run(twin::sec(1));
  ASSERT_EQ(l.sent.size(), 1000u);
  // 90 bits at 115200 are exactly 781250 ns.
  EXPECT_EQ(l.sent[9].start, 781250);
  EXPECT_EQ(l.sent[900].start, 78125000);
  ASSERT_EQ(l.got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(l.got[i].second.value, static_cast<std::uint8_t>(i));
}

TEST(Transmitter, HoldsWhileStoppedAndKeepsItsCapacity) {
  twin::EventQueue q;
  Transmitter tx(q, 2);
  std::optional<LineFormat> f;
  std::vector<LineChar> out;
  tx.set_format_source([&] { return f; });
  tx.set_output([&](const LineChar& c) { out.push_back(c); });
  EXPECT_TRUE(tx.push(1));
  EXPECT_TRUE(tx.push(2));
  EXPECT_FALSE(tx.push(3));  // full, and nothing in the shift register
  EXPECT_TRUE(out.empty());
  f = fmt(9600, 8, Parity::None, 2);
  tx.kick();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(tx.push(3));
  while (q.run_next(twin::sec(1))) {
  }
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].value, 3);
}

// Sender and receiver disagree: the receiver's bits show it, bit by bit.
TEST(Receiver, MismatchedFramesGiveErrorsOrWrongBytes) {
  struct Case {
    const char* what;
    LineFormat tx, rx;
    std::uint8_t sent;
    std::uint8_t first;  // first character handed over
    bool fe, pe;
  } cases[] = {
      {"8E1 read as 8O1", fmt(115200, 8, Parity::Even, 2), fmt(115200, 8, Parity::Odd, 2), 0x41, 0x41, false, true},
      {"8N1 read as 8E1: stop bit taken as parity", fmt(115200, 8, Parity::None, 2), fmt(115200, 8, Parity::Even, 2),
       0x41, 0x41, false, true},
      {"8E1 read as 8N1, parity bit 0 where the stop bit is expected", fmt(115200, 8, Parity::Even, 2),
       fmt(115200, 8, Parity::None, 2), 0x41, 0x41, true, false},
      {"8E1 read as 8N1, parity bit 1", fmt(115200, 8, Parity::Even, 2), fmt(115200, 8, Parity::None, 2), 0x43, 0x43,
       false, false},
      {"7N1 read as 8N1: stop bit in bit 7", fmt(115200, 7, Parity::None, 2), fmt(115200, 8, Parity::None, 2), 0x41,
       0xC1, false, false},
      {"9600 read at 115200: all samples in the start bit", fmt(9600, 8, Parity::None, 2),
       fmt(115200, 8, Parity::None, 2), 0x41, 0x00, true, false},
      // One bit at 38400 is three at 115200: data bits 0 and 1 sample bits 3
      // and 6 of the sender, the rest fall on the idle line.
      {"0x00 at 115200 read at 38400", fmt(115200, 8, Parity::None, 2), fmt(38400, 8, Parity::None, 2), 0x00, 0xFC,
       false, false},
      // False start (data bit 0 is high), then the edge after data bit 3.
      {"0x0F at 115200 read at 38400", fmt(115200, 8, Parity::None, 2), fmt(38400, 8, Parity::None, 2), 0x0F, 0xFF,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Link l(c.tx, c.rx);
    l.tx.push(c.sent);
    l.run(twin::ms(5));
    ASSERT_FALSE(l.got.empty());
    EXPECT_EQ(l.got[0].second.value, c.first);
    EXPECT_EQ(l.got[0].second.framing_error, c.fe);
    EXPECT_EQ(l.got[0].second.parity_error, c.pe);
    EXPECT_GT(l.rx.sampled_frames(), 0u);
  }
}

TEST(Receiver, SlowSenderGivesBreaksAndGarbageNeverCleanBytes) {
  Link l(fmt(9600, 8, Parity::None, 2), fmt(115200, 8, Parity::None, 2));
  const std::uint8_t text[] = {'h', 'e', 'l', 'l', 'o'};
  for (std::uint8_t b : text) l.tx.push(b);
  l.run(twin::ms(10));
  ASSERT_GE(l.got.size(), 5u);
  unsigned fe = 0;
  for (auto& g : l.got) fe += g.second.framing_error;
  EXPECT_GT(fe, 0u);
  EXPECT_TRUE(l.got[0].second.break_);
}

TEST(Receiver, FormatChangeAbandonsTheFrameAndStoppedIgnores) {
  LineFormat f = fmt(115200, 8, Parity::None, 2);
  Link l(f, f);
  l.tx.push(0x11);
  l.run(40000);  // inside the frame
  l.rx.set_format(std::nullopt);
  l.run(twin::ms(1));
  EXPECT_TRUE(l.got.empty());
  l.tx.push(0x22);
  l.run(twin::ms(2));
  EXPECT_EQ(l.rx.ignored(), 1u);
  l.rx.set_format(f);
  l.tx.push(0x33);
  l.run(twin::ms(3));
  ASSERT_EQ(l.got.size(), 1u);
  EXPECT_EQ(l.got[0].second.value, 0x33);
}

}  // namespace
}  // namespace hw::fpga
