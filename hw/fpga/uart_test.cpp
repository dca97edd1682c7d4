// The FPGA UART through its port register: command words, FIFOs, timing and
// the interrupt output.
#include "uart.h"

#include <gtest/gtest.h>

#include <vector>

namespace hw::fpga {
namespace {

// 9.5 bits at 115200 (8N1): a character is handed over this long after its
// start bit begins.
constexpr twin::ns_t HANDOVER_115200 = 82465;
constexpr twin::ns_t CHAR_115200 = 86805;  // 10 bits, rounded down

struct Sink : LineSink {
  std::vector<LineChar> got;
  void line_char(const LineChar& c) override { got.push_back(c); }
};

class UartTest : public ::testing::Test {
 protected:
  explicit UartTest(UartConfig cfg = {}) : u(k, 3, cfg) {
    twin::Kernel::report_hook() = [](const std::string& r) { ADD_FAILURE() << r; };
    u.set_tx_sink(&line);
    u.irq().connect([this](bool level) { irq.push_back({k.now(), level}); });
    far.set_format_source([this] { return far_fmt; });
    far.set_output([this](const LineChar& c) { u.line_char(c); });
  }
  void cmd(unsigned sel, unsigned v) { u.mmio_write(0, sel << 8 | v, 2); }
  std::uint32_t rd() { return u.mmio_read(0, 2); }
  // The command words of a line configuration, as the serial driver writes
  // them (without its pauses).
  void configure(std::uint16_t divisor, std::uint8_t lcr) {
    for (unsigned w :
         {0x0383u, 0x0000u | (divisor & 0xFFu), 0x0100u | (divisor >> 8), 0x0300u | lcr, 0x0207u, 0x0101u, 0x0401u})
      u.mmio_write(0, w, 2);
  }
  void send(std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) ASSERT_TRUE(far.push(b));
  }
  std::vector<std::uint8_t> drain() {
    std::vector<std::uint8_t> v;
    for (std::uint32_t w; (w = rd()) != 0;) v.push_back(static_cast<std::uint8_t>(w));
    return v;
  }

  twin::Kernel k;
  Uart u;
  Sink line;
  std::vector<std::pair<twin::ns_t, bool>> irq;
  // The far end of the port's receive wire.
  Transmitter far{k.events(), 1 << 20};
  std::optional<LineFormat> far_fmt = LineFormat::from_baud(115200, 8, Parity::None, 2);
};

TEST_F(UartTest, ConfigurationWordsSetRateAndFrame) {
  struct Case {
    std::uint16_t divisor;
    std::uint8_t lcr;
    std::uint32_t baud;
    unsigned bits;
    Parity parity;
    unsigned stop_halves;
    twin::ns_t char_ns;
  } cases[] = {
      {4, 0x03, 115200, 8, Parity::None, 2, CHAR_115200},
      {48, 0x04, 9600, 5, Parity::None, 3, 781250},  // 5 data bits, 1.5 stop bits
      {4, 0x1A, 115200, 7, Parity::Even, 2, 86805},  // 7E1
      {4, 0x0B, 115200, 8, Parity::Odd, 2, 95486},   // 8O1
      {4, 0x05, 115200, 6, Parity::None, 4, 78125},  // 6N2: 9 bits
      {32, 0x03, 14400, 8, Parity::None, 2, 694444},
      {384, 0x2B, 1200, 8, Parity::Mark, 2, 9166666},    // stick parity, EPS 0
      {1536, 0x3B, 300, 8, Parity::Space, 2, 36666666},  // stick parity, EPS 1
  };
  for (const Case& c : cases) {
    configure(c.divisor, c.lcr);
    ASSERT_TRUE(u.line_format());
    EXPECT_EQ(*u.line_format(), LineFormat::from_baud(c.baud, c.bits, c.parity, c.stop_halves)) << c.baud;
    EXPECT_EQ(u.line_format()->char_ns(), c.char_ns) << c.baud;
    EXPECT_EQ(u.regs().ier, 0x01);
    EXPECT_EQ(u.regs().mcr, 0x01);
  }
  EXPECT_FALSE(k.log().contains("hw: UART3: FCR FIFO enable 0 not modelled (FIFOs stay enabled)"));
}

TEST_F(UartTest, ReceivedByteLandsInTheFifoAtTheMiddleOfItsStopBit) {
  configure(4, 0x03);
  twin::ns_t t0 = k.now();
  send({0x41});
  k.run_until_time(t0 + HANDOVER_115200 - 1);
  EXPECT_EQ(u.rx_fifo_level(), 0u);
  EXPECT_EQ(rd(), 0u);
  k.run_until_time(t0 + HANDOVER_115200);
  EXPECT_EQ(u.rx_fifo_level(), 1u);
  // DR | THRE | TEMT, then the byte.
  EXPECT_EQ(rd(), 0x6141u);
  EXPECT_EQ(rd(), 0u);
  EXPECT_EQ(u.stats().rx_bytes, 1u);
}

TEST_F(UartTest, MismatchedPeerShowsUpAsErrorsNotCleanBytes) {
  configure(4, 0x1B);  // 8E1
  far_fmt = LineFormat::from_baud(115200, 8, Parity::Odd, 2);
  send({0x41});
  k.run_for(twin::ms(1));
  std::uint32_t w = rd();
  EXPECT_EQ(w & 0xFF, 0x41u);
  EXPECT_TRUE((w >> 8) & Uart::LSR_PE);
  EXPECT_EQ(u.stats().parity_errors, 1u);

  far_fmt = LineFormat::from_baud(9600, 8, Parity::None, 2);  // far end too slow
  send({'x', 'y'});
  k.run_for(twin::ms(3));
  EXPECT_GT(u.stats().framing_errors, 0u);
  std::vector<std::uint8_t> got = drain();
  EXPECT_NE(got, (std::vector<std::uint8_t>{'x', 'y'}));
}

TEST_F(UartTest, DivisorZeroStopsTheLine) {
  // After reset the divisor is 0: nothing is received, nothing is sent;
  // the FIFO holds what is written, the rest is lost, and both count.
  send({1, 2});
  for (int i = 0; i < 20; ++i) cmd(Uart::THR, 0x40 + i);
  k.run_for(twin::ms(1));
  EXPECT_EQ(u.rx_fifo_level(), 0u);
  EXPECT_EQ(u.stats().rx_line_stopped, 2u);
  EXPECT_TRUE(line.got.empty());
  EXPECT_EQ(u.tx_fifo_level(), 16u);
  EXPECT_EQ(u.stats().tx_line_stopped, 20u);
  EXPECT_EQ(u.stats().tx_fifo_overruns, 4u);
  // The divisor's first byte gives the line a rate: the oldest held byte
  // starts out at once; the set-up's FCR then clears the rest. Later
  // writes are not counted as stopped.
  configure(4, 0x03);
  cmd(Uart::THR, 0x55);
  k.run_for(twin::ms(3));
  ASSERT_EQ(line.got.size(), 2u);
  EXPECT_EQ(line.got[0].value, 0x40);
  EXPECT_EQ(line.got[1].value, 0x55);
  EXPECT_EQ(u.stats().tx_line_stopped, 20u);
}

class SmallFifoUart : public UartTest {
 protected:
  SmallFifoUart() : UartTest(UartConfig{.tx_fifo_depth = 16, .rx_fifo_depth = 8}) {}
};

TEST_F(SmallFifoUart, FullReceiveFifoLosesTheNewestAndFlagsOverrun) {
  configure(4, 0x03);
  send({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  k.run_for(twin::ms(2));
  EXPECT_EQ(u.rx_fifo_level(), 8u);
  EXPECT_EQ(u.stats().rx_fifo_overruns, 2u);
  EXPECT_EQ(u.stats().rx_bytes, 10u);
  std::uint32_t first = rd();
  EXPECT_TRUE((first >> 8) & Uart::LSR_OE);
  EXPECT_EQ(first & 0xFF, 0u);
  std::vector<std::uint8_t> rest = drain();
  EXPECT_EQ(rest, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  // One request from the first character on, held while the FIFO was full
  // and until the drain emptied it.
  EXPECT_EQ(u.stats().irq_raises, 1u);
  EXPECT_FALSE(u.irq_output());
}

TEST_F(UartTest, FcrClearsEachFifo) {
  configure(4, 0x03);
  send({1, 2, 3});
  k.run_for(twin::ms(1));
  EXPECT_EQ(u.rx_fifo_level(), 3u);
  for (int i = 0; i < 10; ++i) cmd(Uart::THR, 0x30 + i);
  cmd(Uart::FCR, 0x03);  // receive FIFO only
  EXPECT_EQ(u.rx_fifo_level(), 0u);
  EXPECT_EQ(rd(), 0u);
  EXPECT_EQ(u.tx_fifo_level(), 9u);
  cmd(Uart::FCR, 0x05);  // transmit FIFO; the character being sent finishes
  EXPECT_EQ(u.tx_fifo_level(), 0u);
  k.run_for(twin::ms(2));
  ASSERT_EQ(line.got.size(), 1u);
  EXPECT_EQ(line.got[0].value, 0x30);
}

TEST_F(UartTest, TransmitDrainsAtTheCharacterRateAndCountsOverflow) {
  configure(4, 0x03);
  twin::ns_t t0 = k.now();
  for (int i = 0; i < 20; ++i) cmd(Uart::THR, i);
  // Shift register + 16 in the FIFO.
  EXPECT_EQ(u.stats().tx_fifo_overruns, 3u);
  EXPECT_EQ(u.tx_fifo_level(), 16u);
  EXPECT_EQ(rd(), 0u);
  k.run_until_time(t0 + 16 * CHAR_115200);
  EXPECT_EQ(line.got.size(), 16u);
  k.run_for(twin::ms(2));
  ASSERT_EQ(line.got.size(), 17u);
  for (unsigned i = 0; i < 17; ++i) {
    EXPECT_EQ(line.got[i].value, i);
    // k characters of 10 bits at 115200: k * 781250 / 9 ns, no drift.
    EXPECT_EQ(line.got[i].start, t0 + static_cast<twin::ns_t>(i) * 781250 / 9) << i;
  }
  EXPECT_EQ(u.stats().tx_bytes, 17u);
  // With the transmitter done, a read of an empty FIFO is still 0.
  EXPECT_EQ(rd(), 0u);
}

// The request is a level: up from the first waiting byte while ERBFI is
// set, down with the read that empties the FIFO, with ERBFI cleared or with
// the FIFO cleared; a read that leaves bytes behind leaves it up.
TEST_F(UartTest, InterruptOutputIsHighWhileBytesWaitWithErbfiSet) {
  configure(4, 0x03);
  const twin::ns_t t0 = k.now();
  send({1, 2, 3});
  k.run_for(twin::ms(1));
  ASSERT_EQ(irq.size(), 1u);
  EXPECT_EQ(irq[0], (std::pair<twin::ns_t, bool>{t0 + HANDOVER_115200, true}));
  rd();
  rd();
  EXPECT_TRUE(u.irq_output());
  EXPECT_EQ(rd() & 0xFF, 3u);
  EXPECT_FALSE(u.irq_output());
  ASSERT_EQ(irq.size(), 2u);

  // Receive interrupt off: bytes wait and raise nothing.
  cmd(Uart::IER, 0x00);
  send({4, 5});
  k.run_for(twin::ms(1));
  EXPECT_EQ(u.rx_fifo_level(), 2u);
  EXPECT_EQ(irq.size(), 2u);
  // On again: the waiting bytes raise the request at once.
  cmd(Uart::IER, 0x01);
  ASSERT_EQ(irq.size(), 3u);
  EXPECT_TRUE(irq.back().second);
  cmd(Uart::IER, 0x00);
  EXPECT_FALSE(u.irq_output());
  cmd(Uart::IER, 0x01);
  EXPECT_TRUE(u.irq_output());
  // Clearing the receive FIFO takes the request down.
  cmd(Uart::FCR, 0x03);
  EXPECT_FALSE(u.irq_output());
  EXPECT_EQ(u.rx_fifo_level(), 0u);
  EXPECT_EQ(u.stats().irq_raises, 3u);
}

TEST_F(UartTest, UndrainedPortAt115200Loses99584BytesIn9Seconds) {
  // 9 s of back-to-back 8N1 at 115200 is 103680 characters; the default
  // 4096-byte FIFO keeps the first 4096.
  configure(4, 0x03);
  for (int i = 0; i < 103680; ++i) far.push(static_cast<std::uint8_t>(i));
  k.run_for(twin::sec(9) + twin::ms(1));
  EXPECT_EQ(u.stats().rx_bytes, 103680u);
  EXPECT_EQ(u.rx_fifo_level(), 4096u);
  EXPECT_EQ(u.stats().rx_fifo_overruns, 99584u);
}

TEST_F(UartTest, LoopbackConnectsTransmitterToReceiver) {
  configure(4, 0x03);
  cmd(Uart::MCR, 0x11);
  cmd(Uart::THR, 0x7E);
  send({0x01});  // the pin is disconnected in loopback
  k.run_for(twin::ms(1));
  EXPECT_TRUE(line.got.empty());
  EXPECT_EQ(drain(), (std::vector<std::uint8_t>{0x7E}));
}

TEST_F(UartTest, UnimplementedAccessesAreReported) {
  struct Case {
    std::uint32_t offset, value;
    unsigned width;
    const char* warning;
  } cases[] = {
      {0, 0x41, 1, "hw: UART3: 8-bit write 0x41 to UART3 dropped (aligned 16-bit accesses only)"},
      {2, 0x0041, 2, "hw: UART3: write of 0x00000041 to unimplemented offset 0x00000002"},
      {0, 0x0541, 2, "hw: UART3: write 0x41 to register select 5 not implemented (dropped)"},
      {0, 0x0340, 2, "hw: UART3: LCR break control not modelled"},
      {0, 0x0206, 2, "hw: UART3: FCR FIFO enable 0 not modelled (FIFOs stay enabled)"},
      {0, 0x0103, 2, "hw: UART3: IER bits 0x02 (transmit, line-status, modem interrupts) not modelled"},
  };
  // Widths and offsets are the bus's to refuse (the port declares aligned
  // 16-bit accesses to its one register).
  k.bus().attach(0x30000030, Uart::WINDOW_SIZE, &u, "UART3");
  const twin::BusWindow& w = *k.bus().find(0x30000030);
  for (const Case& c : cases) {
    k.bus().write(w, c.offset, c.value, c.width);
    EXPECT_TRUE(k.log().contains(c.warning)) << c.warning;
  }
  EXPECT_EQ(k.bus().read(w, 0, 4), 0u);
  EXPECT_TRUE(k.log().contains("hw: UART3: 32-bit read of UART3 not made (aligned 16-bit accesses only; reads 0)"));
  EXPECT_EQ(u.reg_name(0), "UART3");
  EXPECT_EQ(u.reg_name(2), "");
  EXPECT_EQ(u.stats().tx_fifo_overruns + u.tx_fifo_level(), 0u);
}

TEST(UartIrqLine, OrsThePortsAndReportsChanges) {
  std::vector<bool> out;
  UartIrqLine line;
  line.out().connect([&](bool l) { out.push_back(l); });
  line.set_input(0, true);
  line.set_input(5, true);
  line.set_input(0, false);
  EXPECT_TRUE(line.level());
  line.set_input(5, false);
  EXPECT_EQ(out, (std::vector<bool>{true, false}));
  EXPECT_EQ(line.rising_edges(), 1u);
}

}  // namespace
}  // namespace hw::fpga
