// Serial peers and null-modem cables on the board's UARTs.
#include "serial.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <thread>

namespace world {
namespace {

using hw::fpga::Uart;

class SerialWorldTest : public ::testing::Test {
 protected:
  SerialWorldTest() {
    twin::Kernel::report_hook() = [](const std::string& r) { ADD_FAILURE() << r; };
    for (unsigned n = 0; n < 8; ++n) {
      ports[n] = std::make_unique<Uart>(k, n);
      raw[n] = ports[n].get();
    }
    w = std::make_unique<SerialWorld>(k, std::span<Uart* const>(raw));
  }
  // The driver's configuration words for a port.
  void configure(unsigned port, std::uint16_t divisor, std::uint8_t lcr) {
    for (unsigned v : {0x0383u, divisor & 0xFFu, 0x0100u | (divisor >> 8), 0x0300u | lcr, 0x0207u, 0x0101u, 0x0401u})
      ports[port]->mmio_write(0, v, 2);
  }
  void board_sends(unsigned port, std::string_view s) {
    for (char c : s) ports[port]->mmio_write(0, static_cast<std::uint8_t>(c), 2);
  }
  std::string drain(unsigned port) {
    std::string s;
    for (std::uint32_t v; (v = ports[port]->mmio_read(0, 2)) != 0;) s.push_back(static_cast<char>(v & 0xFF));
    return s;
  }

  twin::Kernel k;
  std::array<std::unique_ptr<Uart>, 8> ports;
  std::array<Uart*, 8> raw{};
  std::unique_ptr<SerialWorld> w;
};

TEST_F(SerialWorldTest, PeerFollowingThePortExchangesBytesWithTimes) {
  configure(2, 4, 0x1A);  // 115200 7E1
  twin::ns_t t0 = k.now();
  EXPECT_EQ(w->peer(2).send("123"), 3u);
  board_sends(2, "ok");
  k.run_for(twin::ms(1));
  EXPECT_EQ(drain(2), "123");
  // 7E1 is 10 bits: the peer hands a byte over 9.5 bits after its start.
  const auto& got = w->peer(2).received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (ReceivedByte{t0 + 82465, 'o', false, false}));
  EXPECT_EQ(got[1], (ReceivedByte{t0 + 86805 + 82465, 'k', false, false}));
  EXPECT_EQ(w->peer(2).stats().bytes_sent, 3u);
  EXPECT_EQ(ports[2]->stats().framing_errors + ports[2]->stats().parity_errors, 0u);
  // Other lines saw nothing.
  EXPECT_TRUE(w->peer(1).received().empty());
  EXPECT_EQ(ports[1]->rx_fifo_level(), 0u);
}

TEST_F(SerialWorldTest, PeerWithOtherSettingsSeesErrorsAndSoDoesThePort) {
  struct Case {
    const char* what;
    std::uint32_t baud;
    unsigned bits, parity, stop;
  } cases[] = {
      {"rate", 9600, 8, 0, 1},
      // (Words of even weight like "Hello" pass 8O1 into 8N1 and 7E1 into
      // 8N1 unharmed, as on a real line, so the cases avoid those.)
      {"parity", 115200, 8, 2, 1},
      {"data bits", 115200, 7, 1, 1},
  };
  configure(0, 4, 0x03);  // 115200 8N1
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SerialPeer& p = w->peer(0);
    ports[0]->clear_stats();
    p.clear_received();
    p.clear_stats();
    ASSERT_TRUE(p.set_settings(c.baud, c.bits, c.parity, c.stop));
    p.send("Hello");
    board_sends(0, "Hello");
    k.run_for(twin::ms(20));
    const hw::fpga::UartStats st = ports[0]->stats();
    EXPECT_FALSE(drain(0) == "Hello" && st.framing_errors + st.parity_errors == 0);
    EXPECT_FALSE(p.received_text() == "Hello" && p.stats().framing_errors + p.stats().parity_errors == 0);
  }
  // Back to following: clean again.
  w->peer(0).follow_port();
  w->peer(0).clear_received();
  w->peer(0).send("Hello");
  board_sends(0, "Hello");
  k.run_for(twin::ms(20));
  EXPECT_EQ(drain(0), "Hello");
  EXPECT_EQ(w->peer(0).received_text(), "Hello");
  EXPECT_FALSE(w->peer(0).set_settings(0, 8, 0, 1));
  EXPECT_FALSE(w->peer(0).set_settings(9600, 9, 0, 1));
  EXPECT_FALSE(w->peer(0).set_settings(9600, 8, 0, 3));
  EXPECT_TRUE(w->peer(0).following());
}

TEST_F(SerialWorldTest, NullModemBothWaysEachUartWithItsOwnSettings) {
  configure(1, 4, 0x03);
  configure(6, 4, 0x03);
  ASSERT_TRUE(w->connect(1, 6));
  EXPECT_EQ(w->partner(6), 1u);
  board_sends(1, "ping");
  board_sends(6, "pong");
  w->peer(1).send("x");  // the cable replaced the peer
  k.run_for(twin::ms(1));
  EXPECT_EQ(drain(6), "ping");
  EXPECT_EQ(drain(1), "pong");
  EXPECT_TRUE(w->peer(1).received().empty());
  EXPECT_TRUE(w->peer(6).received().empty());
  EXPECT_EQ(w->peer(1).stats().sent_unconnected, 1u);

  // Port 6 at another rate: port 6 decodes garbage, port 1 too.
  configure(6, 8, 0x03);  // 57600
  ports[1]->clear_stats();
  ports[6]->clear_stats();
  board_sends(1, "ping");
  board_sends(6, "pong");
  k.run_for(twin::ms(2));
  for (auto [port, sent] : {std::pair{6u, "ping"}, std::pair{1u, "pong"}}) {
    const hw::fpga::UartStats st = ports[port]->stats();
    EXPECT_FALSE(drain(port) == sent && st.framing_errors + st.parity_errors == 0) << port;
  }

  w->disconnect(6);
  EXPECT_FALSE(w->partner(1));
  board_sends(1, "A");
  k.run_for(twin::ms(1));
  EXPECT_EQ(w->peer(1).received_text(), "A");
  EXPECT_EQ(ports[6]->rx_fifo_level(), 0u);
  EXPECT_FALSE(w->connect(3, 3));
  EXPECT_FALSE(w->connect(3, 8));
}

TEST_F(SerialWorldTest, HooksForAHostBridge) {
  configure(4, 4, 0x03);
  std::string seen;
  w->peer(4).on_byte([&](const ReceivedByte& r) { seen.push_back(static_cast<char>(r.byte)); });
  std::thread t([&] { w->peer(4).post_send({'h', 'i'}); });
  t.join();
  board_sends(4, "yo");
  k.run_for(twin::ms(1));
  EXPECT_EQ(seen, "yo");
  EXPECT_EQ(drain(4), "hi");
}

TEST_F(SerialWorldTest, WireTapSeesEveryCharacter) {
  configure(5, 48, 0x04);  // 9600 5N1.5
  std::vector<LineChar> tapped;
  w->line(5).to_far.tap([&](const LineChar& c) { tapped.push_back(c); });
  board_sends(5, "\x01\x1F\x3F");  // 5 data bits: the top bits do not go out
  k.run_for(twin::ms(5));
  ASSERT_EQ(tapped.size(), 3u);
  EXPECT_EQ(tapped[2].value, 0x1F);
  EXPECT_EQ(tapped[1].start - tapped[0].start, 781250);
  EXPECT_EQ(w->peer(5).received_text(), "\x01\x1F\x1F");
  ASSERT_TRUE(PeerSettings::from_format(w->peer(5).format()));
  EXPECT_EQ(PeerSettings::from_format(w->peer(5).format())->stop_code, 32);
  EXPECT_EQ(PeerSettings::from_format(w->peer(5).format())->baud, 9600u);
}

}  // namespace
}  // namespace world
