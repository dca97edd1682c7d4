// The DM9000 model on its own, driven as a bus master would: reset values
// and identification in each strapping, the index port, transmit with
// padding, FCS and wire time, the receive ring with its headers, wrap and
// overflow, the receive filter, EEPROM and PHY commands, link negotiation
// and the interrupt pin.
#include "dm9000.h"

#include <linux/crc32.h>
#include <twin/kernel.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using hw::dm9000::Dm9000;
using hw::dm9000::Phy;
using hw::dm9000::WireFrame;
using twin::ms;
using twin::us;
using Bytes = std::vector<std::uint8_t>;

struct Sent {
  Bytes bytes;
  twin::ns_t start, end;
};

class Capture : public hw::dm9000::Medium {
 public:
  void frame_from_chip(const WireFrame& f, twin::ns_t start, twin::ns_t end) override {
    sent.push_back({f.bytes, start, end});
  }
  void link_changed(bool, hw::dm9000::LinkMode) override {}
  std::vector<Sent> sent;
};

class ChipTest : public ::testing::Test {
 protected:
  explicit ChipTest(hw::dm9000::Config cfg = {}) : chip(k, cfg) {
    chip.set_medium(&wire);
    chip.irq().connect([this](bool l) { irq_edges.push_back(l); });
  }
  static constexpr std::uint32_t DATA = 4;  // CMD on ADDR2
  void iow(std::uint8_t reg, std::uint8_t v) {
    chip.mmio_write(0, reg, 1);
    chip.mmio_write(DATA, v, 1);
  }
  std::uint8_t ior(std::uint8_t reg) {
    chip.mmio_write(0, reg, 1);
    return std::uint8_t(chip.mmio_read(DATA, 1));
  }
  unsigned width() const { return chip.config().io_width; }
  // A frame into transmit memory through MWCMD, one bus cycle per word.
  void write_tx(const Bytes& f) {
    chip.mmio_write(0, Dm9000::MWCMD, 1);
    const unsigned w = width();
    for (std::size_t i = 0; i < f.size(); i += w) {
      std::uint32_t v = 0;
      for (unsigned b = 0; b < w && i + b < f.size(); ++b) v |= std::uint32_t(f[i + b]) << (8 * b);
      chip.mmio_write(DATA, v, w);
    }
  }
  void send(std::size_t len) {
    iow(Dm9000::TXPLL, std::uint8_t(len));
    iow(Dm9000::TXPLH, std::uint8_t(len >> 8));
    iow(Dm9000::TCR, Dm9000::TCR_TXREQ);
  }
  // n bytes of receive memory through MRCMD.
  Bytes read_rx(std::size_t n) {
    chip.mmio_write(0, Dm9000::MRCMD, 1);
    Bytes out;
    const unsigned w = width();
    for (std::size_t i = 0; i < n; i += w) {
      const std::uint32_t v = chip.mmio_read(DATA, w);
      for (unsigned b = 0; b < w; ++b) out.push_back(std::uint8_t(v >> (8 * b)));
    }
    out.resize(n);
    return out;
  }
  // The ready byte as a driver reads it: MRCMDX twice, the second counts.
  std::uint8_t ready() {
    ior(Dm9000::MRCMDX);
    return std::uint8_t(chip.mmio_read(DATA, 1));
  }
  void link_up(std::uint16_t partner = 0x05E1) {
    chip.phy().set_partner({true, partner});
    iow(Dm9000::GPR, 0);
    k.run_for(chip.config().link_up_ns);
  }
  // The driver's receive set-up: PAR, broadcast hash, receiver on, PAR wrap.
  void receiver_on(std::uint8_t rcr = 0x31) {
    for (int i = 0; i < 6; ++i) iow(std::uint8_t(Dm9000::PAR0 + i), MAC[i]);
    for (int i = 0; i < 8; ++i) iow(std::uint8_t(Dm9000::MAR0 + i), i == 7 ? 0x80 : 0);
    iow(Dm9000::RCR, rcr);
    iow(Dm9000::IMR, 0x83);
  }
  static Bytes frame(const Bytes& dst, std::size_t len, std::uint8_t fill = 0x11) {
    Bytes f = dst;
    for (std::uint8_t b : {0x02, 0, 0, 0, 0, 9}) f.push_back(b);
    f.push_back(0x08);
    f.push_back(0x00);
    while (f.size() < len) f.push_back(std::uint8_t(fill + f.size()));
    hw::dm9000::append_fcs(f);
    return f;
  }
  bool log_has(const std::string& needle) {
    for (const auto& l : k.log().texts())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  static inline const Bytes MAC = {0x00, 0x0c, 0x29, 0x11, 0x22, 0x33};
  static inline const Bytes BCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

  twin::Kernel k;
  Capture wire;
  Dm9000 chip;
  std::vector<bool> irq_edges;
};

template <unsigned W>
class ChipWidthTest : public ChipTest {
 protected:
  static hw::dm9000::Config cfg() {
    hw::dm9000::Config c;
    c.io_width = W;
    return c;
  }
  ChipWidthTest() : ChipTest(cfg()) {}
};
using Chip8Test = ChipWidthTest<1>;
using Chip32Test = ChipWidthTest<4>;

TEST_F(ChipTest, PowerOnValuesIdentificationAndStationAddressFromTheEeprom) {
  struct {
    std::uint8_t reg, value;
  } regs[] = {
      {Dm9000::NCR, 0x00},      {Dm9000::NSR, 0x00},      {Dm9000::TCR, 0x00},      {Dm9000::RCR, 0x00},
      {Dm9000::BPTR, 0x37},     {Dm9000::FCTR, 0x38},     {Dm9000::FCR, 0x00},      {Dm9000::EPAR, 0x40},
      {Dm9000::GPCR, 0x01},     {Dm9000::GPR, 0x01},      {Dm9000::VIDL, 0x46},     {Dm9000::VIDH, 0x0A},
      {Dm9000::PIDL, 0x00},     {Dm9000::PIDH, 0x90},     {Dm9000::ISR, 0x00},      {Dm9000::IMR, 0x00},
      {Dm9000::PAR0, 0x00},     {Dm9000::PAR0 + 1, 0x60}, {Dm9000::PAR0 + 2, 0x6E}, {Dm9000::PAR0 + 3, 0x90},
      {Dm9000::PAR0 + 4, 0x00}, {Dm9000::PAR0 + 5, 0x01}, {Dm9000::MAR0 + 7, 0x00},
  };
  for (const auto& r : regs) EXPECT_EQ(r.value, ior(r.reg)) << Dm9000::register_name(r.reg);
  EXPECT_FALSE(chip.irq_output());
  EXPECT_FALSE(chip.phy().powered()) << "GPR bit 0 powers the PHY down at reset";
}

TEST_F(ChipTest, IndexPortReadsBackAndRegistersMoveInTheLowByte) {
  chip.mmio_write(0, Dm9000::EPAR, 1);
  EXPECT_EQ(Dm9000::EPAR, chip.mmio_read(0, 1));
  EXPECT_EQ(Dm9000::EPAR, chip.mmio_read(0, 2));
  chip.mmio_write(DATA, 0xAB55, 2);  // a 16-bit cycle: the register takes the low byte
  EXPECT_EQ(0x55u, chip.mmio_read(DATA, 2));
  chip.mmio_read(2, 1);  // inside the index port's half, not at its start
  EXPECT_TRUE(log_has("neither port answers"));
}

TEST_F(ChipTest, SoftwareResetKeepsAddressFilterAndPhyPowerAndClearsTheRest) {
  receiver_on();
  iow(Dm9000::GPR, 0);
  iow(Dm9000::BPTR, 0x11);
  iow(Dm9000::NCR, Dm9000::NCR_RST);
  EXPECT_EQ(Dm9000::NCR_RST, ior(Dm9000::NCR) & Dm9000::NCR_RST);
  k.run_for(us(10));
  EXPECT_EQ(0, ior(Dm9000::NCR) & Dm9000::NCR_RST) << "RST clears itself after 10 us";
  EXPECT_EQ(0x00, ior(Dm9000::RCR));
  EXPECT_EQ(0x00, ior(Dm9000::IMR));
  EXPECT_EQ(0x37, ior(Dm9000::BPTR));
  EXPECT_EQ(MAC[5], ior(Dm9000::PAR0 + 5));
  EXPECT_EQ(0x80, ior(Dm9000::MAR0 + 7));
  EXPECT_EQ(0x00, ior(Dm9000::GPR));
}

TEST_F(ChipTest, TransmitPadsAddsTheFcsAndTakesItsWireTime) {
  link_up();
  iow(Dm9000::IMR, 0x83);
  const Bytes f = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};  // 15 bytes: padded to 60
  write_tx(f);
  const twin::ns_t t0 = k.now();
  send(f.size());
  EXPECT_EQ(Dm9000::TCR_TXREQ, ior(Dm9000::TCR));
  // 8 + 64 octets at 100 Mbit/s.
  k.run_for(5760 - 1);
  EXPECT_TRUE(wire.sent.empty());
  EXPECT_FALSE(chip.irq_output());
  k.run_for(1);
  ASSERT_EQ(1u, wire.sent.size());
  Bytes expect = f;
  expect.resize(60, 0);
  hw::dm9000::append_fcs(expect);
  EXPECT_EQ(expect, wire.sent[0].bytes);
  EXPECT_EQ(t0, wire.sent[0].start);
  EXPECT_EQ(0, ior(Dm9000::TCR)) << "TXREQ clears itself";
  EXPECT_TRUE(chip.irq_output());
  EXPECT_EQ(Dm9000::ISR_PTS, ior(Dm9000::ISR) & 0x3F);
  EXPECT_EQ(Dm9000::NSR_TX1END, ior(Dm9000::NSR) & 0x0C);
  EXPECT_EQ(0, ior(Dm9000::NSR) & 0x0C) << "the read cleared TX1END";
  iow(Dm9000::ISR, Dm9000::ISR_PTS);
  EXPECT_FALSE(chip.irq_output());
  // The second frame is packet index 2, sent after the interframe gap; the
  // transmit read pointer has followed the first frame, rounded to the bus.
  EXPECT_EQ(16u, chip.tx_read_ptr());
  const Bytes g(100, 0x77);
  write_tx(g);
  send(g.size());
  k.run_for(us(20));
  ASSERT_EQ(2u, wire.sent.size());
  EXPECT_EQ(104u, wire.sent[1].bytes.size());
  EXPECT_GE(wire.sent[1].start, wire.sent[0].end + 960) << "the interframe gap";
  EXPECT_EQ(Dm9000::NSR_TX2END, ior(Dm9000::NSR) & 0x0C);
}

// TCR's PAD_DIS and CRC_DIS bits of the packet index being sent decide the
// padding and the FCS; a short frame after a long one is padded with zeros.
TEST_F(ChipTest, PaddingAndFcsFollowTheDisableBitsOfThePacketIndex) {
  link_up();
  iow(Dm9000::IMR, 0x83);
  write_tx(Bytes(100, 0x77));
  send(100);  // packet index 1
  k.run_for(us(20));
  ASSERT_EQ(1u, wire.sent.size());
  const Bytes f = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  struct Case {
    std::uint8_t tcr;
    bool pad, fcs;
  };
  const Case cases[] = {
      {Dm9000::TCR_PAD_DIS2, false, true},                          // index 2
      {Dm9000::TCR_CRC_DIS1, true, false},                          // index 1
      {Dm9000::TCR_PAD_DIS2 | Dm9000::TCR_CRC_DIS2, false, false},  // 2
      {Dm9000::TCR_PAD_DIS2 | Dm9000::TCR_CRC_DIS2, true, true},    // 1: the other index's bits
      {Dm9000::TCR_PAD_DIS1 | Dm9000::TCR_CRC_DIS1, true, true},    // 2
      {Dm9000::TCR_PAD_DIS1, false, true},                          // 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("TCR " + std::to_string(c.tcr));
    write_tx(f);
    iow(Dm9000::TXPLL, std::uint8_t(f.size()));
    iow(Dm9000::TXPLH, 0);
    iow(Dm9000::TCR, c.tcr | Dm9000::TCR_TXREQ);
    k.run_for(us(20));
    Bytes expect = f;
    if (c.pad) expect.resize(60, 0);
    if (c.fcs) hw::dm9000::append_fcs(expect);
    EXPECT_EQ(expect, wire.sent.back().bytes);
    iow(Dm9000::ISR, Dm9000::ISR_PTS);
  }
  EXPECT_EQ(1u + std::size(cases), wire.sent.size());
}

TEST_F(ChipTest, WritingOverTheFrameBeingSentIsReported) {
  link_up();
  iow(Dm9000::IMR, 0x80);
  const Bytes f(60, 0x5A);
  write_tx(f);
  send(f.size());
  iow(Dm9000::MWRH, 0);
  iow(Dm9000::MWRL, 0);
  write_tx(Bytes(60, 0xA5));  // over the frame on the wire
  EXPECT_TRUE(log_has("DM9000: transmit memory written over the frame being sent"));
  k.run_for(us(10));
  ASSERT_EQ(1u, wire.sent.size());
  EXPECT_EQ(Bytes(f.begin(), f.end()), Bytes(wire.sent[0].bytes.begin(), wire.sent[0].bytes.begin() + 60))
      << "the frame left as it was when its transmission started";
}

TEST_F(ChipTest, TransmitWithoutLinkIsLostAndWithThePhyPoweredDownWaits) {
  write_tx(Bytes(60, 1));
  send(60);
  k.run_for(ms(1));
  EXPECT_EQ(Dm9000::TCR_TXREQ, ior(Dm9000::TCR)) << "no transmit clock while the PHY is powered down";
  iow(Dm9000::GPR, 0);  // powered, but no partner: no link
  k.run_for(ms(1));
  EXPECT_EQ(0, ior(Dm9000::TCR));
  EXPECT_EQ(Dm9000::TSR_NC, ior(Dm9000::TSR1));
  EXPECT_TRUE(wire.sent.empty());
  EXPECT_EQ(1u, chip.stats().tx_no_link);
}

TEST_F(ChipTest, ReceiveRingHeadersReadyBytesAndAlignment) {
  link_up();
  receiver_on();
  const Bytes a = frame(MAC, 61);  // 65 with FCS: odd
  const Bytes b = frame(BCAST, 60);
  chip.receive({a});
  chip.receive({b});
  EXPECT_TRUE(chip.irq_output());
  EXPECT_EQ(1, ready());
  Bytes hdr = read_rx(4);
  EXPECT_EQ((Bytes{0x01, 0x00, 65, 0}), hdr);
  EXPECT_EQ(a, read_rx(a.size()));
  EXPECT_EQ(1, ready()) << "the next header starts at the next 16-bit boundary";
  hdr = read_rx(4);
  EXPECT_EQ((Bytes{0x01, Dm9000::RSR_MF, 64, 0}), hdr);
  EXPECT_EQ(b, read_rx(b.size()));
  EXPECT_EQ(0, ready()) << "nothing more";
  EXPECT_EQ(0u, chip.rx_used());
}

TEST_F(Chip8Test, EightBitStrappingShowsInIsrAndMovesOneByteACycle) {
  EXPECT_EQ(0x80, ior(Dm9000::ISR));
  link_up();
  receiver_on();
  const Bytes a = frame(MAC, 61);
  chip.receive({a});
  EXPECT_EQ(1, ready());
  EXPECT_EQ((Bytes{0x01, 0x00, 65, 0}), read_rx(4));
  EXPECT_EQ(a, read_rx(a.size()));
  EXPECT_EQ(Dm9000::RX_START + 4 + 65, chip.rx_read_ptr()) << "no rounding at 8 bits";
}

TEST_F(Chip32Test, ThirtyTwoBitStrappingRoundsFramesToWords) {
  EXPECT_EQ(0x40, ior(Dm9000::ISR));
  link_up();
  receiver_on();
  const Bytes a = frame(MAC, 61);
  chip.receive({a});
  chip.receive({a});
  EXPECT_EQ(1, ready());
  read_rx(4 + 65);
  EXPECT_EQ(Dm9000::RX_START + 72, chip.rx_read_ptr());
  EXPECT_EQ(1, ready());
  // A byte read of MRCMD still takes a whole 32-bit cycle.
  chip.mmio_write(0, Dm9000::MRCMD, 1);
  EXPECT_EQ(0x01u, chip.mmio_read(DATA, 1));
  EXPECT_EQ(Dm9000::RX_START + 76, chip.rx_read_ptr());
}

TEST_F(ChipTest, MrcmdxFirstReadIsThePrefetchedWord) {
  link_up();
  receiver_on();
  chip.mmio_write(0, Dm9000::MRCMDX, 1);
  chip.receive({frame(MAC, 60)});  // arrives after the index was selected
  EXPECT_EQ(0u, chip.mmio_read(DATA, 1)) << "the dummy read shows the word prefetched before";
  EXPECT_EQ(1u, chip.mmio_read(DATA, 1));
  EXPECT_EQ(Dm9000::RX_START, chip.rx_read_ptr()) << "MRCMDX does not move the pointer";
}

TEST_F(ChipTest, RingWrapsWithParAndOverflowsWhenFull) {
  link_up();
  receiver_on();
  const Bytes big = frame(MAC, 1514);  // 1518 + 4 = 1522 bytes a slot
  for (int i = 0; i < 10; ++i) chip.receive({big});
  EXPECT_EQ(8u, chip.stats().rx_frames) << "13 KB hold eight full frames";
  EXPECT_EQ(2u, chip.stats().rx_overflow);
  EXPECT_EQ(Dm9000::ISR_ROS, ior(Dm9000::ISR) & Dm9000::ISR_ROS);
  EXPECT_EQ(Dm9000::NSR_RXOV, ior(Dm9000::NSR) & Dm9000::NSR_RXOV);
  EXPECT_EQ(2, ior(Dm9000::ROCR));
  EXPECT_EQ(0, ior(Dm9000::ROCR)) << "cleared by reading";
  // Read six frames, then two more fit, the second across the ring's end.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(1, ready());
    read_rx(4 + big.size());
  }
  chip.receive({big});
  chip.receive({big});
  EXPECT_EQ(10u, chip.stats().rx_frames);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(1, ready()) << i;
    EXPECT_EQ((Bytes{0x01, 0x00, 0xEE, 0x05}), read_rx(4)) << i;
    EXPECT_EQ(big, read_rx(big.size())) << i;
  }
  EXPECT_EQ(0, ready());
  EXPECT_GE(chip.rx_read_ptr(), Dm9000::RX_START) << "the read pointer wrapped into the receive area";
}

TEST_F(ChipTest, WithoutParTheReadPointerRunsIntoTransmitMemory) {
  iow(Dm9000::MRRH, 0x3F);
  iow(Dm9000::MRRL, 0xFE);
  read_rx(4);
  EXPECT_EQ(0x0002u, chip.rx_read_ptr());
  iow(Dm9000::IMR, Dm9000::IMR_PAR);
  EXPECT_EQ(Dm9000::RX_START, chip.rx_read_ptr()) << "PAR going on returns the pointer to 0x0C00";
}

TEST_F(ChipTest, ReceiveFilterTable) {
  link_up();
  const Bytes allhosts = {0x01, 0x00, 0x5e, 0, 0, 1};  // hash bit 62: MAR7 bit 6
  const Bytes other = {0x00, 0x0c, 0x29, 0x44, 0x55, 0x66};
  struct Case {
    const char* what;
    std::uint8_t rcr;
    std::uint8_t mar7;
    Bytes frame;
    bool stored;
    std::uint8_t status;
  } cases[] = {
      {"our address", 0x31, 0x80, frame(MAC, 60), true, 0},
      {"another station", 0x31, 0x80, frame(other, 60), false, 0},
      {"another station, promiscuous", 0x33, 0x80, frame(other, 60), true, 0},
      {"broadcast with hash bit 63", 0x31, 0x80, frame(BCAST, 60), true, Dm9000::RSR_MF},
      {"broadcast without it", 0x31, 0x00, frame(BCAST, 60), false, 0},
      {"multicast, hash bit 62 set", 0x31, 0xC0, frame(allhosts, 60), true, Dm9000::RSR_MF},
      {"multicast, hash bit clear", 0x31, 0x80, frame(allhosts, 60), false, 0},
      {"multicast, all-multicast", 0x39, 0x00, frame(allhosts, 60), true, Dm9000::RSR_MF},
      {"receiver off", 0x30, 0x80, frame(MAC, 60), false, 0},
      {"runt dropped", 0x31, 0x80, frame(MAC, 40), false, 0},
      {"runt kept with RUNT", 0x35, 0x80, frame(MAC, 40), true, Dm9000::RSR_RF},
      {"long dropped", 0x31, 0x80, frame(MAC, 1600), false, 0},
      {"long kept without DIS_LONG", 0x11, 0x80, frame(MAC, 1600), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    receiver_on(c.rcr);
    iow(Dm9000::MAR0 + 7, c.mar7);
    const auto before = chip.stats().rx_frames;
    chip.receive({c.frame});
    EXPECT_EQ(c.stored, chip.stats().rx_frames == before + 1);
    if (c.stored) {
      EXPECT_EQ(c.status, ior(Dm9000::RSR));
      ASSERT_EQ(1, ready());
      read_rx(4 + c.frame.size());
    }
  }
  // A bad FCS: dropped with DIS_CRC, kept with CE (and AE for dribble bits) without.
  receiver_on(0x31);
  Bytes bad = frame(MAC, 60);
  bad.back() ^= 1;
  chip.receive({bad});
  EXPECT_EQ(1u, chip.stats().rx_crc);
  receiver_on(0x21);
  chip.receive({bad, true});
  EXPECT_EQ(Dm9000::RSR_CE | Dm9000::RSR_AE, ior(Dm9000::RSR));
}

TEST_F(ChipTest, PhyAndEepromCommandsTakeTheirTimeThroughEpcr) {
  // PHY read of BMCR at address 1.
  iow(Dm9000::EPAR, 0x40 | Phy::BMCR);
  iow(Dm9000::EPCR, 0x0C);
  EXPECT_EQ(Dm9000::EPCR_ERRE, ior(Dm9000::EPCR) & Dm9000::EPCR_ERRE);
  k.run_for(chip.config().phy_access_ns);
  EXPECT_EQ(0, ior(Dm9000::EPCR) & Dm9000::EPCR_ERRE);
  iow(Dm9000::EPCR, 0);
  EXPECT_EQ(0x31, ior(Dm9000::EPDRH));
  EXPECT_EQ(0x00, ior(Dm9000::EPDRL));
  // Another address: nobody answers.
  iow(Dm9000::EPAR, 0x00 | Phy::BMCR);
  iow(Dm9000::EPCR, 0x0C);
  k.run_for(us(100));
  iow(Dm9000::EPCR, 0);
  EXPECT_EQ(0xFF, ior(Dm9000::EPDRH));
  // PHY write: ANAR.
  iow(Dm9000::EPAR, 0x40 | Phy::ANAR);
  iow(Dm9000::EPDRL, 0x61);
  iow(Dm9000::EPDRH, 0x00);
  iow(Dm9000::EPCR, 0x0A);
  k.run_for(us(500));
  iow(Dm9000::EPCR, 0);
  EXPECT_EQ(0x0061, chip.phy().peek(Phy::ANAR));
  // EEPROM word 1, then a command cut short.
  iow(Dm9000::EPAR, 1);
  iow(Dm9000::EPCR, 0x04);
  k.run_for(ms(8));
  iow(Dm9000::EPCR, 0);
  EXPECT_EQ(0x906E, ior(Dm9000::EPDRL) | ior(Dm9000::EPDRH) << 8);
  iow(Dm9000::EPAR, 4);
  iow(Dm9000::EPCR, 0x04);
  k.run_for(us(10));
  iow(Dm9000::EPCR, 0);
  EXPECT_TRUE(log_has("EEPROM command ended before it completed"));
  EXPECT_EQ(0x906E, ior(Dm9000::EPDRL) | ior(Dm9000::EPDRH) << 8) << "the abandoned read changed nothing";
}

TEST_F(ChipTest, LinkNegotiatesWithThePartnerAndLatchesAFall) {
  struct Case {
    std::uint16_t partner;
    std::uint8_t nsr;  // LINKST and SPEED
    bool fdx;
  } cases[] = {
      {0x05E1, Dm9000::NSR_LINKST, true},
      {0x0081, Dm9000::NSR_LINKST, false},
      {0x0041, Dm9000::NSR_LINKST | Dm9000::NSR_SPEED, true},
      {0x0021, Dm9000::NSR_LINKST | Dm9000::NSR_SPEED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partner);
    chip.phy().set_partner({true, c.partner});
    iow(Dm9000::GPR, 0);
    k.run_for(chip.config().link_up_ns - 1);
    EXPECT_EQ(0, ior(Dm9000::NSR) & Dm9000::NSR_LINKST) << "still negotiating";
    k.run_for(1);
    EXPECT_EQ(c.nsr, ior(Dm9000::NSR) & 0xC0);
    EXPECT_EQ(c.fdx, bool(ior(Dm9000::NCR) & Dm9000::NCR_FDX));
    EXPECT_EQ(c.partner | 0x4000, chip.phy().read(Phy::ANLPAR));
    iow(Dm9000::GPR, 1);
  }
  link_up();
  chip.phy().read(Phy::BMSR);
  EXPECT_TRUE(chip.phy().read(Phy::BMSR) & Phy::BMSR_LSTATUS);
  chip.phy().set_partner({false, 0x05E1});
  chip.phy().set_partner({true, 0x05E1});
  k.run_for(chip.config().link_up_ns);
  EXPECT_FALSE(chip.phy().read(Phy::BMSR) & Phy::BMSR_LSTATUS) << "the fall is latched until read";
  EXPECT_TRUE(chip.phy().read(Phy::BMSR) & Phy::BMSR_LSTATUS);
  chip.phy().write(Phy::BMCR, 0x8000);
  EXPECT_FALSE(chip.phy().link_up()) << "a PHY reset drops the link and negotiates again";
  k.run_for(chip.config().link_up_ns);
  EXPECT_TRUE(chip.phy().link_up());
}

TEST_F(ChipTest, InterruptPinFollowsIsrAndImrAndTheCorruptRingHook) {
  link_up();
  receiver_on();
  iow(Dm9000::IMR, 0x80);  // all masked
  chip.receive({frame(MAC, 60)});
  EXPECT_FALSE(chip.irq_output());
  iow(Dm9000::IMR, 0x81);
  EXPECT_TRUE(chip.irq_output());
  iow(Dm9000::ISR, 0x0F);
  EXPECT_FALSE(chip.irq_output());
  EXPECT_EQ((std::vector<bool>{true, false}), irq_edges);
  read_rx(4 + 64);
  chip.corrupt_ready(2);
  EXPECT_TRUE(chip.irq_output());
  EXPECT_EQ(2, ready());
}

// The block forms the kernel's readsw/writesw use when nothing can happen
// between the accesses: the same bytes and pointers as one access after
// another, across the receive ring's end, at a width below the chip's, at
// the transmit area's end, and with the check against the frame being sent.
// A sender's FCS carried with the frame gives the check the frame's bytes
// give: the last four bytes against the FCS of the others.
TEST(WireFrameFcs, TheCarriedFcsChecksAsTheBytesDo) {
  for (std::size_t len : {0u, 1u, 3u, 60u, 61u, 1514u}) {
    WireFrame f;
    for (std::size_t i = 0; i < len; ++i) f.bytes.push_back(std::uint8_t(i * 13 + len));
    hw::dm9000::append_fcs(f);
    ASSERT_TRUE(f.fcs_known);
    ASSERT_EQ(len + 4, f.bytes.size());
    EXPECT_EQ(f.fcs, hw::dm9000::fcs_of(std::span(f.bytes).first(len)));
    EXPECT_TRUE(hw::dm9000::fcs_ok(f));
    EXPECT_TRUE(hw::dm9000::fcs_ok(std::span<const std::uint8_t>(f.bytes)));
    for (std::size_t at = len; at < len + 4; ++at)
      for (std::uint8_t bit = 1; bit; bit = std::uint8_t(bit << 1)) {
        WireFrame bad = f;
        bad.bytes[at] ^= bit;
        EXPECT_FALSE(hw::dm9000::fcs_ok(bad)) << len << " " << at;
        EXPECT_FALSE(hw::dm9000::fcs_ok(std::span<const std::uint8_t>(bad.bytes)));
        bad.fcs_known = false;
        EXPECT_FALSE(hw::dm9000::fcs_ok(bad));
      }
  }
  WireFrame tiny{{1, 2, 3}};
  tiny.fcs_known = true;
  EXPECT_FALSE(hw::dm9000::fcs_ok(tiny));
}

// The memo's FCS is the one computed from the bytes, whatever it was asked
// before (nothing, for a fresh one): the same data again, data that differs from the kept one in any
// one bit, a prefix or an extension of it, the empty data, data at and past
// the size it keeps, and kept data asked again after longer data went by.
TEST(WireFrameFcs, TheMemoGivesTheFcsOfTheBytesItIsGiven) {
  using hw::dm9000::FcsMemo;
  hw::dm9000::FcsMemo memo;
  std::size_t asked = 0;
  auto check = [&](const Bytes& d) {
    ++asked;
    ASSERT_EQ(hw::dm9000::fcs_of(d), memo.fcs_of(d)) << "request " << asked << ", " << d.size() << " bytes";
  };
  auto data = [](std::size_t n, std::uint8_t seed) {
    Bytes d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = std::uint8_t(i * 29 + seed);
    return d;
  };
  for (std::size_t n :
       {std::size_t(1), std::size_t(6), std::size_t(60), FcsMemo::MEMO_MAX, FcsMemo::MEMO_MAX + 1, std::size_t(1514)}) {
    const Bytes base = data(n, std::uint8_t(n));
    // A memo that has kept nothing yet, asked for these bytes, for as many
    // zeros, and for zeros with the length's low byte just past the kept
    // size (what a memo that compared past its copy would read there).
    Bytes past(n, 0);
    if (n > FcsMemo::MEMO_MAX) past[FcsMemo::MEMO_MAX] = std::uint8_t(n);
    for (const Bytes& first : {base, Bytes(n, 0), past}) {
      hw::dm9000::FcsMemo fresh;
      EXPECT_EQ(hw::dm9000::fcs_of(first), fresh.fcs_of(first)) << "a fresh memo, " << n << " bytes";
    }
    check(base);
    check(base);  // the same again
    for (std::size_t at = 0; at < n; ++at) {
      Bytes flipped = base;
      flipped[at] ^= std::uint8_t(1u << (at % 8));
      check(flipped);
      check(base);
    }
    Bytes longer = base;
    longer.push_back(0);
    check(longer);  // zeros after the kept bytes
    check(base);
    check(Bytes(base.begin(), base.end() - 1));  // a prefix
    check(base);
    check(data(1514, 1));
    check(base);  // kept before the long one went by
    check({});
    check(base);
  }
}

TEST_F(ChipTest, FramesWithTheSendersFcsAreCheckedAsTheirBytes) {
  link_up();
  receiver_on(0x01);  // no DIS_CRC: bad frames are stored with CE
  for (int n = 0; n < 3; ++n) {
    WireFrame f;
    f.bytes = frame(MAC, 60);
    f.bytes.resize(60);
    hw::dm9000::append_fcs(f);
    if (n == 1) f.bytes[62] ^= 0x10;
    if (n == 2) f.dribble = true, f.bytes[60] ^= 1;
    chip.receive(f);
    const std::uint8_t want = n == 0 ? 0 : n == 1 ? Dm9000::RSR_CE : Dm9000::RSR_CE | Dm9000::RSR_AE;
    EXPECT_EQ(want, chip.peek(Dm9000::RSR)) << n;
  }
  EXPECT_EQ(3u, chip.stats().rx_frames);
}

// The reports an access adds to the kernel's log.
template <typename F>
std::vector<std::string> reports_of(twin::Kernel& k, F&& access) {
  k.log().clear();
  access();
  std::vector<std::string> out;
  for (const twin::LogLine& l : k.log().lines()) out.push_back(l.text);
  return out;
}

// A single access of the data port does the common registers itself; a
// block access of one word goes through the chip's general cycle. The same
// random accesses both ways leave two chips alike: every value read, every
// register, the INT pin's edges and the reports.
TEST(ChipPaths, SingleAccessesAndOneWordBlockAccessesAgree) {
  twin::Kernel k;
  Dm9000 a(k), b(k);
  std::vector<bool> edges_a, edges_b;
  a.irq().connect([&](bool l) { edges_a.push_back(l); });
  b.irq().connect([&](bool l) { edges_b.push_back(l); });
  auto reports = [&](auto&& access) { return reports_of(k, access); };
  std::vector<std::uint8_t> indexes = {0x40, 0x80, 0xEF};  // no register there
  for (unsigned i = 0; i < 0x30; ++i) indexes.push_back(std::uint8_t(i));
  for (unsigned i = 0xF0; i < 0x100; ++i) indexes.push_back(std::uint8_t(i));
  std::mt19937 rng(4242);
  std::size_t reported = 0;
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::uint8_t index = indexes[rng() % indexes.size()];
    a.mmio_write(0, index, 1);
    b.mmio_write(0, index, 1);
    const bool memory = index == Dm9000::MRCMD || index == Dm9000::MWCMD;
    const unsigned width = memory || rng() % 2 ? 1 : 2;  // at the chip's width these two have block copies of their own
    if (rng() % 2) {
      const std::uint32_t v = rng() & (width == 1 ? 0xFF : 0xFFFF);
      const auto ra = reports([&] { a.mmio_write(4, v, width); });
      const auto rb = reports([&] { b.mmio_write_repeat(4, width, &v, 1); });
      ASSERT_EQ(ra, rb) << "index " << unsigned(index);
      reported += ra.size();
    } else {
      std::uint32_t va = 0, vb = 0;
      const auto ra = reports([&] { va = a.mmio_read(4, width); });
      const auto rb = reports([&] { b.mmio_read_repeat(4, width, &vb, 1); });
      ASSERT_EQ(va, vb) << "index " << unsigned(index);
      ASSERT_EQ(ra, rb) << "index " << unsigned(index);
      reported += ra.size();
    }
    if (step % 16 == 0) k.run_for(us(7));
    if (step % 64 == 0) {
      for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(a.peek(std::uint8_t(i)), b.peek(std::uint8_t(i))) << i;
    }
  }
  EXPECT_EQ(edges_a, edges_b);
  EXPECT_GT(edges_a.size(), 10u);
  EXPECT_GT(reported, 10u);
}

// A block write through MWCMD that runs over the transmit area's end (from
// every even start near it, of several lengths, while a frame from 0 is on
// the wire or not) leaves the memory, the write pointer and the reports as
// the same words written one at a time.
TEST(ChipPaths, TransmitBlockOverTheAreaEndIsTheSingleWrites) {
  twin::Kernel k;
  Dm9000 a(k), b(k);
  auto reports = [&](auto&& access) { return reports_of(k, access); };
  auto iow = [&](Dm9000& c, std::uint8_t reg, std::uint8_t v) {
    c.mmio_write(0, reg, 1);
    c.mmio_write(4, v, 1);
  };
  int warned = 0;
  for (Dm9000* c : {&a, &b}) {
    iow(*c, Dm9000::GPR, 0);  // PHY on: a requested frame goes on the wire
    iow(*c, Dm9000::IMR, Dm9000::IMR_PAR);
  }
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // A 1500-byte frame from 0 on the wire (no link: it still takes its time).
      for (Dm9000* c : {&a, &b}) {
        iow(*c, Dm9000::TXPLL, 1500 & 0xFF);
        iow(*c, Dm9000::TXPLH, 1500 >> 8);
        iow(*c, Dm9000::TCR, Dm9000::TCR_TXREQ);
      }
      ASSERT_TRUE(a.tx_busy());
    }
    for (std::uint32_t start = Dm9000::TX_AREA - 40; start < Dm9000::TX_AREA; start += 2) {
      for (std::size_t words : {1u, 10u, 20u, 21u, 40u}) {
        SCOPED_TRACE("start " + std::to_string(start) + ", " + std::to_string(words) + " words");
        Bytes data(words * 2);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(start + i * 13 + round);
        for (Dm9000* c : {&a, &b}) {
          iow(*c, Dm9000::MWRH, std::uint8_t(start >> 8));
          iow(*c, Dm9000::MWRL, std::uint8_t(start));
          c->mmio_write(0, Dm9000::MWCMD, 1);
        }
        const auto ra = reports([&] { a.mmio_write_repeat(4, 2, data.data(), words); });
        const auto rb = reports([&] {
          for (std::size_t i = 0; i < words; ++i) b.mmio_write(4, data[2 * i] | data[2 * i + 1] << 8, 2);
        });
        ASSERT_EQ(ra, rb);
        warned += int(ra.size());
        ASSERT_EQ(a.tx_write_ptr(), b.tx_write_ptr());
        for (std::uint32_t i = 0; i < Dm9000::TX_AREA; ++i) ASSERT_EQ(a.sram(i), b.sram(i)) << i;
      }
    }
  }
  EXPECT_EQ(1, warned) << "the first write over the frame on the wire, the same one both ways";
}

TEST_F(ChipTest, BlockAccessesOfTheDataPortAreTheSingleAccesses) {
  link_up();
  receiver_on();
  auto block_rx = [&](std::size_t n, unsigned w) {
    chip.mmio_write(0, Dm9000::MRCMD, 1);
    Bytes out((n + w - 1) / w * w);
    chip.mmio_read_repeat(DATA, w, out.data(), out.size() / w);
    out.resize(n);
    return out;
  };
  const Bytes big = frame(MAC, 1514);
  for (int i = 0; i < 8; ++i) chip.receive({big});
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(1, ready());
    const Bytes got = block_rx(4 + big.size(), 2);
    EXPECT_EQ(big, Bytes(got.begin() + 4, got.end())) << i;
  }
  chip.receive({big});
  chip.receive({big});
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(1, ready()) << i;
    EXPECT_EQ((Bytes{0x01, 0x00, 0xEE, 0x05}), block_rx(4, 2)) << i;
    EXPECT_EQ(big, block_rx(big.size(), 2)) << i << ": across the ring's end for one of them";
  }
  EXPECT_GE(chip.rx_read_ptr(), Dm9000::RX_START);
  // 8-bit reads of a 16-bit chip: each still moves two bytes of memory.
  const Bytes small = frame(MAC, 60);
  chip.receive({small});
  chip.receive({small});
  Bytes one_by_one;
  ASSERT_EQ(1, ready());
  const std::uint32_t start = chip.rx_read_ptr();
  chip.mmio_write(0, Dm9000::MRCMD, 1);
  for (int i = 0; i < 20; ++i) one_by_one.push_back(std::uint8_t(chip.mmio_read(DATA, 1)));
  const std::uint32_t after_single = chip.rx_read_ptr();
  EXPECT_EQ(0x01, one_by_one[0]) << "the ready byte";
  iow(Dm9000::MRRH, std::uint8_t(start >> 8));
  iow(Dm9000::MRRL, std::uint8_t(start));
  EXPECT_EQ(one_by_one, block_rx(20, 1));
  EXPECT_EQ(after_single, chip.rx_read_ptr());

  // Transmit: the frame leaves as written; a block across the transmit
  // area's end wraps to 0 as single writes do.
  iow(Dm9000::IMR, 0x80);
  auto block_tx = [&](const Bytes& f) {
    chip.mmio_write(0, Dm9000::MWCMD, 1);
    chip.mmio_write_repeat(DATA, 2, f.data(), f.size() / 2);
  };
  Bytes f(60);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = std::uint8_t(i * 7);
  block_tx(f);
  send(f.size());
  k.run_for(us(10));
  ASSERT_EQ(1u, wire.sent.size());
  EXPECT_EQ(f, Bytes(wire.sent[0].bytes.begin(), wire.sent[0].bytes.begin() + 60));
  iow(Dm9000::MWRH, 0x0B);
  iow(Dm9000::MWRL, 0xF8);
  block_tx(Bytes(f.begin(), f.begin() + 20));
  EXPECT_EQ(12, ior(Dm9000::MWRL));
  EXPECT_EQ(0, ior(Dm9000::MWRH));
  iow(Dm9000::MRRH, 0x0B);
  iow(Dm9000::MRRL, 0xF8);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 8), block_rx(8, 2));
  iow(Dm9000::MRRH, 0);
  iow(Dm9000::MRRL, 0);
  EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 20), block_rx(12, 2));
  // Over the frame on the wire (it goes from the transmit read pointer):
  // reported, and the frame leaves intact.
  const std::uint32_t at = chip.tx_read_ptr();
  iow(Dm9000::MWRH, std::uint8_t(at >> 8));
  iow(Dm9000::MWRL, std::uint8_t(at));
  block_tx(f);
  send(f.size());
  EXPECT_FALSE(log_has("transmit memory written over the frame being sent"));
  iow(Dm9000::MWRH, std::uint8_t((at + 20) >> 8));
  iow(Dm9000::MWRL, std::uint8_t(at + 20));
  block_tx(Bytes(40, 0xA5));
  EXPECT_TRUE(log_has("DM9000: transmit memory written over the frame being sent"));
  k.run_for(us(10));
  ASSERT_EQ(2u, wire.sent.size());
  EXPECT_EQ(f, Bytes(wire.sent[1].bytes.begin(), wire.sent[1].bytes.begin() + 60));
}

}  // namespace
