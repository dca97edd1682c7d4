// dm9000_board on a whole board with the DM9000 model: register cycles and
// block widths from the trace, the address filter, the PHY accessors,
// reset, initialisation and shutdown, the transmit slots and their
// completion, the receive loop's good and bad frames, the error path of a
// corrupt ready byte, the transmit time-out, probe in both layouts with
// every failure, the interface address, suspend and resume, and unloading
// with the interface up.
#include "bench/net_gen.h"
#include "board/board.h"
#include "tests/support/testing.h"
#include "dm9000.h"

#include <hw/dm9000/dm9000.h>
#include <kernel/core.h>
#include <hw/s3c6410/gpio.h>
#include <kernel/net.h>
#include <linux/dm9000.h>
#include <linux/errno.h>
#include <linux/etherdevice.h>
#include <linux/io.h>
#include <linux/irqflags.h>
#include <linux/mii.h>
#include <linux/netdevice.h>
#include <linux/platform_device.h>
#include <linux/delay.h>
#include <twin/trace.h>
#include <world/link.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using board::testing::BoardTest;
using hw::dm9000::Dm9000;
using Bytes = std::vector<std::uint8_t>;
using twin::ms;
using twin::us;

constexpr const char* MOD = "dm9000_board";
constexpr std::uint32_t INDEX_PA = 0x38000000;
constexpr std::uint32_t DATA_PA = 0x38000004;
constexpr int IRQ = 104;

// One access to the chip, decoded from the register trace: the index port
// selects, the data port moves the selected register or memory.
struct Op {
  bool write;
  bool index;  // an access to the index port
  unsigned width;
  std::string reg;  // the chip register selected (data port accesses)
  std::uint32_t value;
  std::string text() const {
    char b[64];
    if (index) std::snprintf(b, sizeof b, "%s IDX %02x", write ? "w" : "r", value);
    else std::snprintf(b, sizeof b, "%s%u %s %0*x", write ? "w" : "r", width * 8, reg.c_str(), int(width * 2), value);
    return b;
  }
};

// What the far end of the cable received from the board.
struct Frames {
  std::vector<Bytes> sent;
};

// A frame from the far end: destination, source, type, payload to `len`
// bytes, then the FCS.
Bytes frame(const u8* dst, std::size_t len, std::uint8_t fill = 0x40) {
  Bytes f(dst, dst + 6);
  for (std::uint8_t b : {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc, 0x08, 0x00}) f.push_back(b);
  while (f.size() < len) f.push_back(std::uint8_t(fill + f.size()));
  f.resize(len);
  hw::dm9000::append_fcs(f);
  return f;
}

class Dm9000Test : public BoardTest {
 protected:
  board::BoardOptions board_options() override {
    board::BoardOptions o = BoardTest::board_options();
    o.dm9000 = chip_config();
    o.register_devices = board_devices();
    return o;
  }
  virtual hw::dm9000::Config chip_config() { return {}; }
  virtual bool board_devices() { return true; }

  void SetUp() override {
    BoardTest::SetUp();
    board().link().on_board_frame([this](const world::LinkFrame& f) { wire.sent.push_back(f.bytes); });
  }

  Dm9000& chip() { return board().dm9000(); }
  net_device* dev() { return kernel::netdev_by_name("eth0"); }
  dm9000::board_info_t* db() { return static_cast<dm9000::board_info_t*>(netdev_priv(dev())); }
  template <typename F>
  long kcall(F fn) {
    return console().call([&]() -> long { return long(fn()); });
  }
  void load(const std::vector<std::string>& params = {}) { ASSERT_EQ(0, insmod(MOD, params)); }
  int up() {
    return int(kcall([&] { return dev_open(dev()); }));
  }
  int down() {
    return int(kcall([&] { return dev_close(dev()); }));
  }
  // Loaded, up, with the link established and reported.
  void ready() {
    load();
    ASSERT_NE(nullptr, dev());
    ASSERT_EQ(0, up());
    run_until([&] { return netif_carrier_ok(dev()) && chip().phy().link_up(); }, twin::sec(5));
    run_for(twin::sec(2));
    ASSERT_TRUE(netif_carrier_ok(dev()));
  }
  long send(const Bytes& data) {
    return kcall([&] {
      sk_buff* skb = alloc_skb(unsigned(data.size()), GFP_KERNEL);
      std::memcpy(skb_put(skb, unsigned(data.size())), data.data(), data.size());
      skb->dev = dev();
      return dev_queue_xmit(skb);
    });
  }
  // A frame addressed to the interface, long `len` bytes without its FCS.
  Bytes to_us(std::size_t len, std::uint8_t fill = 0x40) { return frame(dev()->dev_addr, len, fill); }

  void trace_on() {
    kernel().trace().set_enabled(false);
    kernel().trace().set_enabled(true);
    trace_index_ = chip().index();
  }
  std::vector<Op> ops() {
    std::vector<Op> out;
    std::uint8_t idx = trace_index_;
    for (const auto& e : kernel().trace().entries()) {
      if (e.reg == "DM9000_INDEX") {
        if (e.write) idx = std::uint8_t(e.value);
        out.push_back({e.write, true, e.width, "", e.value});
      } else if (e.reg == "DM9000_DATA") {
        const char* n = Dm9000::register_name(idx);
        out.push_back({e.write, false, e.width, n ? n : "?", e.value});
      }
    }
    return out;
  }
  std::vector<std::string> texts(const std::vector<Op>& v) {
    std::vector<std::string> t;
    for (const auto& o : v) t.push_back(o.text());
    return t;
  }
  // The values written to one chip register, in order.
  std::vector<std::uint32_t> writes(const std::string& reg) {
    std::vector<std::uint32_t> v;
    for (const auto& o : ops())
      if (o.write && !o.index && o.reg == reg) v.push_back(o.value);
    return v;
  }
  Bytes mar() {
    Bytes m;
    for (int i = 0; i < 8; ++i) m.push_back(chip().peek(std::uint8_t(Dm9000::MAR0 + i)));
    return m;
  }
  const net_device_stats& stats() { return dev()->stats; }

  Frames wire;
  std::uint8_t trace_index_ = 0;
};

// ---------------------------------------------------------------- 6.1

TEST_F(Dm9000Test, ProbeResetsTheChipAloneAndRegistersEth0) {
  trace_on();
  const std::size_t mark = log_mark();
  load();
  ASSERT_NE(nullptr, dev());
  char mac[18];
  print_mac(mac, dev()->dev_addr);
  expect_log_since(mark, {"dm9000 Ethernet Driver", "dm9000: 16bit mode",
                          std::string("eth0: dm9000 at c8800000,c8802004 IRQ 104 MAC: ") + mac});
  EXPECT_EQ(0, std::memcmp(dev()->dev_addr, "\x00\x0c\x29", 3));
  // The reset's set-up, in order, and no address filter: PAR keeps what the
  // chip loaded from the EEPROM (the board's carries no address: all ones),
  // MAR its zeros.
  const std::vector<std::string> reset_seq = {
      "w IDX 00",   "w8 NCR 01", "w IDX fe",  "r8 ISR 00",  "w IDX 1f",  "w8 GPR 00", "w IDX 1e",
      "w8 GPCR 01", "w IDX 1f",  "w8 GPR 00", "w IDX 02",   "w8 TCR 00", "w IDX 08",  "w8 BPTR 3f",
      "w IDX 0a",   "w8 FCR ff", "w IDX 2f",  "w8 SMCR 00", "w IDX 01",  "w8 NSR 2c", "w IDX fe",
      "w8 ISR 0f",  "w IDX 05",  "w8 RCR 31", "w IDX ff",   "w8 IMR 83"};
  const auto t = texts(ops());
  ASSERT_GE(t.size(), reset_seq.size());
  EXPECT_EQ(reset_seq, std::vector<std::string>(t.begin(), t.begin() + long(reset_seq.size())));
  EXPECT_EQ(0x31, chip().peek(Dm9000::RCR));
  EXPECT_EQ(0x83, chip().peek(Dm9000::IMR));
  EXPECT_TRUE(writes("PAR0").empty());
  EXPECT_TRUE(writes("MAR7").empty());
  EXPECT_EQ(0xFF, chip().peek(Dm9000::PAR0 + 1));
  EXPECT_EQ(Bytes(8, 0), mar());
  // 64 EEPROM words, each an 8 ms wait, kept little-endian.
  EXPECT_EQ(64u, writes("EPCR").size() / 2);
  EXPECT_EQ(0xFF, db()->srom[0]);
  EXPECT_EQ(0xFF, db()->srom[1]);
  EXPECT_EQ(0x46, db()->srom[8]);
  EXPECT_EQ(0x0A, db()->srom[9]);
  EXPECT_GE(now(), ms(512));
  // The SoC: bank 5 16-bit with byte enable and its timing, GPN3 as EINT3
  // on a high level, unmasked.
  EXPECT_EQ(0x9u, (reg("SROM_BW") >> 20) & 0xF);
  EXPECT_EQ(0x02042200u, reg("SROM_BC5"));
  EXPECT_EQ(2u, (reg("GPNCON") >> 6) & 3);
  EXPECT_EQ(0u, (reg("GPNPUD") >> 6) & 3);
  EXPECT_EQ(1u, (reg("EINT0CON0") >> 4) & 7);
  EXPECT_EQ(0u, reg("EINT0MASK") & 0x08);
  EXPECT_EQ(1000, dev()->watchdog_timeo) << "watchdog=5000 ms";
  EXPECT_EQ(NETIF_MSG_LINK, db()->msg_enable);
  EXPECT_EQ(0, db()->io_mode);
}

TEST_F(Dm9000Test, WatchdogParameterIsConvertedToTicks) {
  load({"watchdog=1000"});
  EXPECT_EQ(200, dev()->watchdog_timeo);
  ASSERT_EQ(0, rmmod(MOD));
  load({"watchdog=7"});
  EXPECT_EQ(2, dev()->watchdog_timeo) << "rounded up to whole ticks";
}

TEST_F(Dm9000Test, OpenProgramsTheFilterAndReportsTheLinkAsItComes) {
  load();
  trace_on();
  const std::size_t mark = log_mark();
  ASSERT_EQ(0, up());
  // The PHY was powered up by probe's reset half a second ago: still
  // negotiating.
  expect_log_since(mark, {"eth0: link down"});
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}), mar()) << "broadcast only";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(dev()->dev_addr[i], chip().peek(std::uint8_t(Dm9000::PAR0 + i)));
  // PAR, then MAR0..MAR7, between the ISR write and the RCR write; twice:
  // once by the initialisation, once by the stack as the interface comes up.
  EXPECT_EQ(2u, writes("MAR7").size());
  EXPECT_EQ((std::vector<std::uint32_t>{0x31, 0x31}), writes("RCR"));
  run_for(twin::sec(2));
  expect_log_since(mark, {"eth0: link down", "eth0: link up, 100Mbps, full-duplex, lpa 0x45E1"});
  EXPECT_TRUE(netif_carrier_ok(dev()));
}

TEST_F(Dm9000Test, MulticastHashAndPromiscuousFlagsAsTheChipSeesThem) {
  ready();
  u8 allhosts[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  ASSERT_EQ(0, kcall([&] { return dev_mc_add(dev(), allhosts, 6, 1); }));
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0, 0, 0xC0}), mar()) << "hash 62 and broadcast's 63";
  ASSERT_EQ(0, kcall([&] { return dev_mc_delete(dev(), allhosts, 6, 1); }));
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}), mar());
  trace_on();
  kcall([&] { return dev_change_flags(dev(), dev()->flags | IFF_PROMISC); });
  expect_log_line("device eth0 entered promiscuous mode");
  EXPECT_TRUE(writes("RCR").empty());
  EXPECT_EQ(0x31, chip().peek(Dm9000::RCR)) << "the flag has no effect on the chip";
  kcall([&] { return dev_change_flags(dev(), dev()->flags | IFF_ALLMULTI); });
  EXPECT_EQ(0x31, chip().peek(Dm9000::RCR));
  // So a frame for another station still does not arrive.
  const u8 other[6] = {0x00, 0x1b, 0x21, 1, 2, 3};
  chip().receive({frame(other, 60)});
  EXPECT_EQ(1u, chip().stats().rx_filtered);
}

TEST_F(Dm9000Test, PhyAccessorsUseAddressOneAndRestoreTheIndexPort) {
  load();
  for (int phy_id : {0, 1, 31}) {
    SCOPED_TRACE(phy_id);
    kcall([&] {
      writeb(Dm9000::CHIPR, db()->io_addr);  // a pair in progress elsewhere
      return 0;
    });
    trace_on();
    const int v = int(kcall([&] { return db()->mii.mdio_read(dev(), phy_id, MII_PHYSID1); }));
    EXPECT_EQ(0x0181, v);
    EXPECT_EQ(
        (std::vector<std::string>{"r IDX 2c", "w IDX 0c", "w8 EPAR 42", "w IDX 0b", "w8 EPCR 0c", "w IDX 0b",
                                  "w8 EPCR 00", "w IDX 0e", "r8 EPDRH 01", "w IDX 0d", "r8 EPDRL 81", "w IDX 2c"}),
        texts(ops()));
  }
  trace_on();
  const twin::ns_t t0 = now();
  kcall([&] {
    db()->mii.mdio_write(dev(), 0, MII_ADVERTISE, 0x0061);
    return 0;
  });
  EXPECT_EQ(0x0061, chip().phy().peek(MII_ADVERTISE));
  EXPECT_EQ((std::vector<std::uint32_t>{0x44}), writes("EPAR"));
  EXPECT_EQ((std::vector<std::uint32_t>{0x61}), writes("EPDRL"));
  EXPECT_EQ((std::vector<std::uint32_t>{0x00}), writes("EPDRH"));
  EXPECT_EQ((std::vector<std::uint32_t>{0x0A, 0x00}), writes("EPCR"));
  EXPECT_EQ(us(500), now() - t0);
}

TEST_F(Dm9000Test, StopShutsTheChipDown) {
  ready();
  trace_on();
  ASSERT_EQ(0, down());
  EXPECT_EQ((std::vector<std::uint32_t>{0x40}), writes("EPAR"));
  EXPECT_EQ((std::vector<std::uint32_t>{0x00}), writes("EPDRL"));
  EXPECT_EQ((std::vector<std::uint32_t>{0x80}), writes("EPDRH"));
  EXPECT_EQ(0x80, chip().peek(Dm9000::IMR));
  EXPECT_EQ(0x00, chip().peek(Dm9000::RCR));
  EXPECT_EQ(0x01, chip().peek(Dm9000::GPR));
  EXPECT_FALSE(chip().phy().powered());
  EXPECT_FALSE(netif_carrier_ok(dev()));
  EXPECT_FALSE(timer_pending(&db()->timer));
  for (const auto& e : kernel::ledger_of(kernel::find_loaded(MOD))) EXPECT_NE(kernel::Res::Irq, e.kind) << e.what;
  // Up again: reset and initialised, the PHY negotiates anew.
  const std::size_t mark = log_mark();
  ASSERT_EQ(0, up());
  run_for(twin::sec(2));
  expect_log_since(mark, {"eth0: link down", "eth0: link up, 100Mbps, full-duplex, lpa 0x45E1"});
}

// ---------------------------------------------------------------- 6.2

TEST_F(Dm9000Test, FramesCrossTheDriverByteForByte) {
  ready();
  std::vector<Bytes> got;
  const int tap = kernel::net_add_rx_tap([&](const kernel::RxFrame& f) { got.push_back(f.bytes); });
  const Bytes in = to_us(100);
  chip().receive({in});
  run_for(ms(1));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(Bytes(in.begin(), in.end() - 4), got[0]) << "without the FCS";
  EXPECT_EQ(1ul, stats().rx_packets);
  EXPECT_EQ(104ul, stats().rx_bytes) << "rx_bytes counts the FCS";
  kernel::net_remove_rx_tap(tap);
  // A short frame from the stack goes out padded, with the chip's FCS.
  Bytes out = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 0x08, 0x06, 0xAA};
  ASSERT_EQ(NET_XMIT_SUCCESS, send(out));
  run_for(ms(1));
  ASSERT_EQ(1u, wire.sent.size());
  Bytes expect = out;
  expect.resize(60, 0);
  hw::dm9000::append_fcs(expect);
  EXPECT_EQ(expect, wire.sent[0]);
  EXPECT_EQ(1ul, stats().tx_packets);
  EXPECT_EQ(15ul, stats().tx_bytes) << "the frame as the stack gave it";
  EXPECT_EQ(0u, kernel::skb_live_count());
}

TEST_F(Dm9000Test, TwoFramesInTheChipTheThirdIsBusyAndTheQueuedLengthIsUsed) {
  ready();
  chip().set_tx_stall(true);
  const u8 bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  Bytes a = frame(bc, 100), b = frame(bc, 70), c = frame(bc, 80);
  a.resize(100);
  b.resize(70);
  c.resize(80);
  trace_on();
  send(a);
  send(b);
  EXPECT_EQ(2, db()->tx_pkt_cnt);
  EXPECT_EQ(70, db()->queue_pkt_len);
  EXPECT_TRUE(netif_queue_stopped(dev()));
  EXPECT_EQ((std::vector<std::uint32_t>{100}), writes("TXPLL")) << "only the first is started";
  // The stack holds a third in its queue; offered to the driver directly it
  // is refused without touching the chip.
  send(c);
  EXPECT_EQ(1u, kernel::netdev_counters(dev()).txq_len);
  const std::size_t before = kernel().trace().entries().size();
  const long r = kcall([&] {
    sk_buff* skb = alloc_skb(80, GFP_KERNEL);
    std::memcpy(skb_put(skb, 80), c.data(), 80);
    const int ret = dev()->hard_start_xmit(skb, dev());
    kfree_skb(skb);
    return ret;
  });
  EXPECT_EQ(NETDEV_TX_BUSY, r);
  EXPECT_EQ(before, kernel().trace().entries().size());
  // The chip finishes A: the handler starts B with B's own length, then the
  // stack gives C.
  chip().set_tx_stall(false);
  run_for(ms(1));
  EXPECT_EQ((std::vector<std::uint32_t>{100, 70, 80}), writes("TXPLL"));
  ASSERT_EQ(3u, wire.sent.size());
  EXPECT_EQ(104u, wire.sent[0].size());
  EXPECT_EQ(74u, wire.sent[1].size());
  EXPECT_EQ(84u, wire.sent[2].size());
  EXPECT_EQ(3ul, stats().tx_packets);
  EXPECT_EQ(0, db()->tx_pkt_cnt);
  EXPECT_FALSE(netif_queue_stopped(dev()));
}

// Frames placed in the chip's memory with a given status, as the chip
// stores them: which are delivered and what they count.
TEST_F(Dm9000Test, ReceiveLoopDeliversGoodFramesAndCountsBadOnes) {
  ready();
  struct Case {
    const char* what;
    std::uint8_t status;
    std::size_t rxlen;  // with the FCS
    bool delivered;
    unsigned long fifo, crc, length;
  } cases[] = {
      {"RxLen 64", 0x00, 64, true, 0, 0, 0},
      {"RxLen 63", 0x00, 63, false, 0, 0, 0},
      {"MF only", 0x40, 80, true, 0, 0, 0},
      {"CE and RF", 0x82, 80, false, 0, 1, 1},
      {"AE only", 0x04, 80, false, 0, 0, 0},
      {"FOE", 0x01, 80, false, 1, 0, 0},
      {"PLE, RWTO and LCS", 0x38, 80, false, 0, 0, 0},
  };
  std::vector<kernel::RxFrame> got;
  const int tap = kernel::net_add_rx_tap([&](const kernel::RxFrame& f) { got.push_back(f); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    got.clear();
    const net_device_stats before = stats();
    const Bytes f = to_us(c.rxlen - 4);
    ASSERT_TRUE(chip().inject_rx(c.status, f));
    run_for(ms(1));
    EXPECT_EQ(c.delivered ? 1u : 0u, got.size());
    if (c.delivered) {
      EXPECT_EQ(c.rxlen - 4, got[0].bytes.size());
      EXPECT_EQ(Bytes(f.begin(), f.end() - 4), got[0].bytes);
    }
    EXPECT_EQ(before.rx_packets + (c.delivered ? 1 : 0), stats().rx_packets);
    EXPECT_EQ(before.rx_bytes + (c.delivered ? c.rxlen : 0), stats().rx_bytes);
    EXPECT_EQ(before.rx_fifo_errors + c.fifo, stats().rx_fifo_errors);
    EXPECT_EQ(before.rx_crc_errors + c.crc, stats().rx_crc_errors);
    EXPECT_EQ(before.rx_length_errors + c.length, stats().rx_length_errors);
    EXPECT_EQ(0u, chip().rx_used()) << "every frame is read out of the chip";
  }
  // One interrupt drains several frames.
  got.clear();
  trace_on();
  for (int i = 0; i < 5; ++i) chip().receive({to_us(60 + 100 * i)});
  run_for(ms(1));
  EXPECT_EQ(5u, got.size());
  int prs = 0;
  for (const auto& o : ops()) prs += !o.write && !o.index && o.reg == "ISR" && (o.value & 1);
  EXPECT_EQ(1, prs) << "the first interrupt took all five";
  kernel::net_remove_rx_tap(tap);
  EXPECT_EQ(0u, kernel::skb_live_count());
}

TEST_F(Dm9000Test, NoBufferForAFrameDropsItAndTheRingMovesOn) {
  ready();
  kernel().faults().arm("dev_alloc_skb");
  chip().receive({to_us(60)});
  chip().receive({to_us(61)});
  run_for(ms(1));
  EXPECT_EQ(1ul, stats().rx_packets);
  EXPECT_EQ(65ul, stats().rx_bytes) << "the second frame arrived";
  EXPECT_EQ(0u, chip().rx_used());
}

TEST_F(Dm9000Test, CorruptReadyByteStopsTheReceiverAndStillCompletesTheTransmit) {
  ready();
  const u8 bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  Bytes a = frame(bc, 60);
  a.resize(60);
  trace_on();
  const std::size_t mark = log_mark();
  // Both events wait for one interrupt: the frame leaves and the ring goes
  // out of step while interrupts are off.
  kcall([&] {
    unsigned long flags;
    local_irq_save(flags);
    sk_buff* skb = alloc_skb(60, GFP_ATOMIC);
    std::memcpy(skb_put(skb, 60), a.data(), 60);
    skb->dev = dev();
    dev_queue_xmit(skb);
    udelay(20);
    chip().corrupt_ready(2);
    local_irq_restore(flags);
    return 0;
  });
  expect_log_since(mark, {"status check failed: 2"});
  EXPECT_EQ(0x00, chip().peek(Dm9000::RCR));
  EXPECT_EQ(1ul, stats().tx_packets) << "the completion in the same interrupt";
  EXPECT_EQ(0, db()->tx_pkt_cnt);
  EXPECT_EQ(0x83, chip().peek(Dm9000::IMR));
  // The first run of the handler (the level EINT line may bring a second,
  // empty one): IMR masked and unmasked, ISR acknowledged, then 0x80 into
  // ISR on the error path.
  const auto imr = writes("IMR");
  ASSERT_GE(imr.size(), 2u);
  EXPECT_EQ(0x80u, imr[0]);
  EXPECT_EQ(0x83u, imr[1]);
  const auto isr = writes("ISR");
  ASSERT_GE(isr.size(), 2u);
  EXPECT_EQ(0x03u, isr[0]);
  EXPECT_EQ(0x80u, isr[1]);
  // The receiver stays off: frames are lost until the next initialisation.
  chip().receive({to_us(60)});
  EXPECT_EQ(1u, chip().stats().rx_off);
}

TEST_F(Dm9000Test, InterruptWithNothingPendingMasksAndUnmasksOnly) {
  ready();
  trace_on();
  // A request on EINT3 with the chip's ISR clear.
  board().gpio().drive(hw::s3c6410::Port::N, 3, true);
  board().gpio().drive(hw::s3c6410::Port::N, 3, false);
  run_for(ms(1));
  char saved[16];
  std::snprintf(saved, sizeof saved, "%02x", trace_index_);
  EXPECT_EQ((std::vector<std::string>{std::string("r IDX ") + saved, "w IDX ff", "w8 IMR 80", "w IDX fe", "r8 ISR 00",
                                      "w IDX fe", "w8 ISR 00", "w IDX ff", "w8 IMR 83", std::string("w IDX ") + saved}),
            texts(ops()));
}

TEST_F(Dm9000Test, TransmitTimeoutResetsTheChipAndRestoresTheIndexPort) {
  ready();
  chip().set_tx_stall(true);
  const u8 bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  Bytes a = frame(bc, 60);
  a.resize(60);
  send(a);
  send(a);
  ASSERT_TRUE(netif_queue_stopped(dev()));
  kcall([&] {
    writeb(Dm9000::CHIPR, db()->io_addr);
    return 0;
  });
  const std::size_t mark = log_mark();
  run_until([&] { return !netif_queue_stopped(dev()); }, twin::sec(12));
  expect_log_since(mark, {"NETDEV WATCHDOG: eth0 (dm8000): transmit timed out"});
  EXPECT_EQ(0, db()->tx_pkt_cnt);
  EXPECT_FALSE(netif_queue_stopped(dev()));
  EXPECT_EQ(Dm9000::CHIPR, chip().index());
  EXPECT_EQ(0x31, chip().peek(Dm9000::RCR));
  EXPECT_EQ(0x83, chip().peek(Dm9000::IMR));
  EXPECT_EQ(dev()->dev_addr[5], chip().peek(Dm9000::PAR0 + 5));
  EXPECT_EQ(0ul, stats().tx_packets) << "the frames in the chip are lost";
  EXPECT_EQ(2ul, stats().tx_dropped);
  EXPECT_EQ(1u, kernel::netdev_counters(dev()).tx_timeouts);
  // Sending works again.
  chip().set_tx_stall(false);
  send(a);
  run_for(ms(1));
  EXPECT_EQ(1ul, stats().tx_packets);
}

TEST_F(Dm9000Test, OpenWithTheInterruptLineTakenFailsWithoutTouchingTheChip) {
  load();
  trace_on();
  kernel().faults().arm("request_irq");
  EXPECT_EQ(-EAGAIN, up());
  EXPECT_TRUE(ops().empty());
  EXPECT_FALSE(dev()->flags & IFF_UP);
  EXPECT_EQ(0, up());
}

TEST_F(Dm9000Test, SuspendAndResumeOfARunningInterface) {
  platform_device* pdev = kernel::find_platform_device("dm8000");
  load();
  trace_on();
  EXPECT_EQ(0, kcall([&] { return kernel::device_suspend(pdev); }));
  EXPECT_EQ(0, kcall([&] { return kernel::device_resume(pdev); }));
  EXPECT_TRUE(ops().empty()) << "an interface that is down: nothing";
  ASSERT_EQ(0, up());
  run_for(twin::sec(3));
  EXPECT_EQ(0, kcall([&] { return kernel::device_suspend(pdev); }));
  EXPECT_FALSE(netif_device_present(dev()));
  EXPECT_EQ(0x80, chip().peek(Dm9000::IMR));
  EXPECT_EQ(0x00, chip().peek(Dm9000::RCR));
  EXPECT_TRUE(timer_pending(&db()->timer)) << "the link timer keeps running";
  EXPECT_EQ(NET_XMIT_SUCCESS, send(to_us(60)));
  EXPECT_EQ(0ul, stats().tx_packets) << "a detached interface gets no frames";
  EXPECT_EQ(0, kcall([&] { return kernel::device_resume(pdev); }));
  EXPECT_TRUE(netif_device_present(dev()));
  EXPECT_EQ(0x31, chip().peek(Dm9000::RCR));
  EXPECT_EQ(0x83, chip().peek(Dm9000::IMR));
}

// The counters add up after every operation, frames in flight included:
// every frame the stack was offered was dropped by the stack, waits in its
// queue, was sent, was dropped by the driver or is still in the chip; the
// bytes go with the packets; what the chip put on the wire is what the
// partner received; every frame the driver delivered reached the stack.
// All frames of a direction have one length, so the byte counters are
// that length times the packets.
TEST_F(Dm9000Test, CountersAddUpAfterEveryOperation) {
  ready();
  platform_device* pdev = kernel::find_platform_device("dm8000");
  world::LinkPartner& partner = board().link();
  const u8 bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  Bytes out = frame(bc, 100);
  out.resize(100);
  const std::size_t OUT_LEN = out.size();
  Bytes in = to_us(80);
  in.resize(in.size() - 4);  // the partner adds the FCS
  const std::uint64_t IN_BYTES = in.size() + 4;
  auto sends = [&](int n) {
    for (int i = 0; i < n; ++i) send(out);
  };
  auto pm = [&](bool suspend) {
    EXPECT_EQ(0, kcall([&] { return suspend ? kernel::device_suspend(pdev) : kernel::device_resume(pdev); }));
  };
  auto link_up = [&] { run_until([&] { return partner.link_up() && netif_carrier_ok(dev()); }, twin::sec(10)); };
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"three sends", [&] { sends(3); }},
      {"suspend with frames in flight", [&] { pm(true); }},
      {"a send while suspended", [&] { sends(1); }},
      {"resume", [&] { pm(false); }},
      {"settle", [&] { run_for(ms(5)); }},
      {"the link again", link_up},
      {"frames from the partner",
       [&] {
         for (int i = 0; i < 3; ++i) partner.send(in);
       }},
      {"settle", [&] { run_for(ms(5)); }},
      {"sends and frames both ways",
       [&] {
         sends(2);
         partner.send(in);
         sends(2);
       }},
      {"down with frames in flight", [&] { down(); }},
      {"a send while down", [&] { sends(1); }},
      {"up", [&] { up(); }},
      {"the link", link_up},
      {"a stalled transmitter",
       [&] {
         chip().set_tx_stall(true);
         sends(4);
       }},
      {"the watchdog", [&] { run_for(twin::sec(12)); }},
      {"the transmitter back",
       [&] {
         chip().set_tx_stall(false);
         run_for(ms(5));
       }},
      {"a full queue",
       [&] {
         chip().set_tx_stall(true);
         sends(int(dev()->tx_queue_len) + 5);
       }},
      {"the cable out", [&] { partner.set_link(false); }},
      {"the carrier gone", [&] { run_for(twin::sec(3)); }},
      {"a send without carrier", [&] { sends(1); }},
      {"the cable in",
       [&] {
         chip().set_tx_stall(false);
         partner.set_link(true);
         link_up();
       }},
      {"sends and a suspend at once",
       [&] {
         sends(3);
         pm(true);
         pm(false);
       }},
      {"settle", [&] { run_for(ms(5)); }},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    st.run();
    const net_device_stats& d = stats();
    const kernel::NetdevCounters n = kernel::netdev_counters(dev());
    EXPECT_EQ(n.tx_offered, n.tx_dropped_down + n.tx_dropped_queue + n.tx_dropped_reset + n.txq_len + d.tx_packets +
                                d.tx_dropped + db()->tx_pkt_cnt)
        << "offered " << n.tx_offered << ": dropped down " << n.tx_dropped_down << ", queue full " << n.tx_dropped_queue
        << ", queue reset " << n.tx_dropped_reset << ", queued " << n.txq_len << "; sent " << d.tx_packets
        << ", dropped by the driver " << d.tx_dropped << ", in the chip " << db()->tx_pkt_cnt;
    EXPECT_EQ(d.tx_bytes, OUT_LEN * d.tx_packets) << d.tx_packets << " packets";
    EXPECT_EQ(d.rx_bytes, IN_BYTES * d.rx_packets) << d.rx_packets << " packets";
    EXPECT_EQ(chip().stats().tx_frames, partner.stats().rx_frames);
    EXPECT_EQ(d.rx_packets, n.rx_delivered + n.rx_dropped_backlog);
  }
  // Everything was looked at: frames went both ways, and some of each kind
  // of loss happened.
  const kernel::NetdevCounters n = kernel::netdev_counters(dev());
  EXPECT_GT(stats().tx_packets, 0u);
  EXPECT_GT(stats().rx_packets, 0u);
  EXPECT_GT(stats().tx_dropped, 0u);
  EXPECT_GT(n.tx_dropped_queue, 0u);
  EXPECT_GT(n.tx_dropped_reset + n.tx_dropped_down, 0u);
  EXPECT_EQ(1u, n.tx_timeouts);
}

TEST_F(Dm9000Test, UnloadWithTheInterfaceUpClosesItFirst) {
  ready();
  trace_on();
  ASSERT_EQ(0, rmmod(MOD));
  EXPECT_EQ(nullptr, kernel::netdev_by_name("eth0"));
  EXPECT_EQ(0x80, chip().peek(Dm9000::IMR));
  EXPECT_EQ(0x00, chip().peek(Dm9000::RCR));
  EXPECT_EQ(0x01, chip().peek(Dm9000::GPR));
  for (const auto& m : kernel::mappings()) EXPECT_FALSE(m.phys == INDEX_PA || m.phys == DATA_PA) << m.owner;
  // The regions can be claimed again.
  EXPECT_EQ(0, kcall([&] {
              resource* r = request_mem_region(INDEX_PA, 2, "again");
              if (!r) return -EBUSY;
              release_resource(r);
              kfree(r);
              return 0;
            }));
}

TEST_F(Dm9000Test, TwoLoadsGiveDifferentAddressesOfTheSameForm) {
  load();
  Bytes a(dev()->dev_addr, dev()->dev_addr + 6);
  ASSERT_EQ(0, rmmod(MOD));
  load();
  Bytes b(dev()->dev_addr, dev()->dev_addr + 6);
  EXPECT_NE(a, b);
  for (const Bytes& m : {a, b}) {
    EXPECT_EQ((Bytes{0x00, 0x0c, 0x29}), Bytes(m.begin(), m.begin() + 3));
    EXPECT_NE((Bytes{0, 0, 0}), Bytes(m.begin() + 3, m.end()));
  }
  EXPECT_STREQ("eth0", dev()->name) << "the name is free again";
}

// The same seed gives the same address; another seed another one.
TEST(Dm9000SeedTest, TheAddressFollowsTheBoardSeed) {
  board::testing::install_report_hook();
  auto mac_of = [](std::uint64_t seed) {
    board::BoardOptions o;
    o.sim.seed = seed;
    board::Board b(o);
    EXPECT_EQ(0, b.insmod(MOD));
    net_device* d = kernel::netdev_by_name("eth0");
    return d ? Bytes(d->dev_addr, d->dev_addr + 6) : Bytes{};
  };
  const Bytes a = mac_of(7), b = mac_of(7), c = mac_of(8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

// A station address programmed in the board's EEPROM is the interface's,
// whatever the seed and however often the module is loaded; the chip's PAR
// gets it at open.
TEST(Dm9000SeedTest, TheEepromAddressIsKeptAcrossSeedsAndLoads) {
  board::testing::install_report_hook();
  const Bytes want = {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc};
  for (std::uint64_t seed : {7u, 8u}) {
    SCOPED_TRACE(seed);
    board::BoardOptions o;
    o.sim.seed = seed;
    o.mac = std::array<std::uint8_t, 6>{0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc};
    board::Board b(o);
    for (int load = 0; load < 2; ++load) {
      ASSERT_EQ(0, b.insmod(MOD));
      net_device* d = kernel::netdev_by_name("eth0");
      ASSERT_NE(nullptr, d);
      EXPECT_EQ(want, Bytes(d->dev_addr, d->dev_addr + 6)) << "load " << load;
      const std::string log = b.kernel().log().dmesg();
      EXPECT_NE(std::string::npos, log.find(" MAC: 00:1b:21:aa:bb:cc\n")) << log;
      ASSERT_EQ(0, b.rmmod(MOD));
    }
  }
}

// With the bus-cost model each access takes bank 5's cycle time, which
// probe sets in SROM_BC5: Tacs 0 + Tcos 2 + Tacc 4+1 + Tcoh 2 + Tcah 2 =
// 11 HCLK cycles at 133 MHz, 83 ns; a 32-bit access on the 16-bit bank is
// two cycles.
class Dm9000BusCostTest : public Dm9000Test {
 protected:
  board::BoardOptions board_options() override {
    board::BoardOptions o = Dm9000Test::board_options();
    o.sim.bus_cost = true;
    return o;
  }
};

TEST_F(Dm9000BusCostTest, EachAccessTakesBankFivesCycleTime) {
  load();
  for (const auto& [width, ns] : {std::pair{1u, 83}, std::pair{2u, 83}, std::pair{4u, 165}}) {
    SCOPED_TRACE(width);
    const twin::ns_t t0 = now();
    kcall([&, width = width] {
      if (width == 1) (void)readb(db()->io_addr);
      else if (width == 2) (void)readw(db()->io_addr);
      else (void)readl(db()->io_addr);
      return 0;
    });
    EXPECT_EQ(ns, now() - t0);
  }
}

// With the bus cost a block transfer is charged at once between events; with
// the trace on every word of it is made and charged on its own. The same
// load both ways at line rate (the benchmark's, with interrupts, events and
// overflows inside the transfers) gives the same frames at the same
// nanoseconds, the same counters and the same end.
TEST(Dm9000BusCostPaths, BlockTransfersChargedAtOnceAreTheWordsOneByOne) {
  board::testing::install_report_hook();
  struct Seen {
    std::vector<std::uint64_t> to_partner, to_stack;  // time and a hash of the bytes, per frame
    twin::ns_t end = 0;
    std::uint64_t events = 0, irqs = 0, rx_overflow = 0, rx_frames = 0, tx_frames = 0, backlog_drops = 0, tx_drops = 0;
    bool operator==(const Seen&) const = default;
  };
  auto hash = [](const std::uint8_t* p, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
  };
  auto run = [&](bool one_by_one) {
    board::BoardOptions o;
    o.sim.bus_cost = true;
    board::Board b(o);
    b.kernel().trace().set_enabled(one_by_one);
    Seen seen;
    netbench::Gen gen;
    EXPECT_EQ("", gen.start(b, 100, 100));
    b.link().on_board_frame([&](const world::LinkFrame& f) {
      seen.to_partner.push_back(std::uint64_t(f.end));
      seen.to_partner.push_back(hash(f.bytes.data(), f.bytes.size()));
    });
    const int tap = kernel::net_add_rx_tap([&](const kernel::RxFrame& f) {
      seen.to_stack.push_back(std::uint64_t(f.t));
      seen.to_stack.push_back(hash(f.bytes.data(), f.bytes.size()));
    });
    b.run_for(twin::ms(15));
    gen.stop(b);
    kernel::net_remove_rx_tap(tap);
    seen.end = b.now();
    seen.events = b.kernel().events().executed();
    seen.irqs = b.kernel().irq_deliveries();
    seen.rx_overflow = b.dm9000().stats().rx_overflow;
    seen.rx_frames = b.dm9000().stats().rx_frames;
    seen.tx_frames = b.dm9000().stats().tx_frames;
    const auto n = kernel::netdev_counters(gen.dev);
    seen.backlog_drops = n.rx_dropped_backlog;
    seen.tx_drops = n.tx_dropped_queue;
    return seen;
  };
  const Seen block = run(false), words = run(true);
  EXPECT_GT(block.to_partner.size(), 200u);
  EXPECT_GT(block.to_stack.size(), 200u);
  EXPECT_GT(block.backlog_drops + block.tx_drops, 0u) << "the board is loaded past what it can take";
  EXPECT_EQ(words.end, block.end);
  EXPECT_EQ(words.events, block.events);
  EXPECT_EQ(words.irqs, block.irqs);
  EXPECT_EQ(words.rx_overflow, block.rx_overflow);
  EXPECT_EQ(words.rx_frames, block.rx_frames);
  EXPECT_EQ(words.tx_frames, block.tx_frames);
  EXPECT_EQ(words.backlog_drops, block.backlog_drops);
  EXPECT_EQ(words.tx_drops, block.tx_drops);
  EXPECT_TRUE(words.to_partner == block.to_partner);
  EXPECT_TRUE(words.to_stack == block.to_stack);
}

// ---------------------------------------------------------------- widths

// A board whose dm8000 device the test declares: the layout, the data
// port's size and platform data are the test's.
class Dm9000DeviceTest : public Dm9000Test {
 protected:
  bool board_devices() override { return false; }
  void TearDown() override {
    if (pdev_.name)
      kcall([&] {
        platform_device_unregister(&pdev_);
        return 0;
      });
    Dm9000Test::TearDown();
  }
  static resource mem(std::uint32_t start, std::uint32_t size) {
    resource r;
    r.start = start;
    r.end = start + size - 1;
    r.flags = IORESOURCE_MEM;
    return r;
  }
  static resource irq(int n) {
    resource r;
    r.start = r.end = resource_size_t(n);
    r.flags = IORESOURCE_IRQ;
    return r;
  }
  void declare(std::vector<resource> res, dm9000_plat_data* pdata = nullptr) {
    res_ = std::move(res);
    pdev_ = platform_device{};
    pdev_.name = "dm8000";
    pdev_.id = -1;
    pdev_.num_resources = u32(res_.size());
    pdev_.resource = res_.empty() ? nullptr : res_.data();
    pdev_.dev.platform_data = pdata;
    ASSERT_EQ(0, kcall([&] { return platform_device_register(&pdev_); }));
  }
  void declare_three(std::uint32_t data_size, dm9000_plat_data* pdata = nullptr) {
    declare({mem(INDEX_PA, 2), mem(DATA_PA, data_size), irq(IRQ)}, pdata);
  }
  platform_device pdev_{};
  std::vector<resource> res_;
};

struct WidthCase {
  unsigned width;  // the chip's strapping and the data port's size
  const char* line;
};

class Dm9000WidthTest : public Dm9000DeviceTest, public ::testing::WithParamInterface<WidthCase> {
 protected:
  hw::dm9000::Config chip_config() override {
    hw::dm9000::Config c;
    c.io_width = GetParam().width;
    return c;
  }
};

// Register access is 8 bits wide on both ports whatever the width; packet
// data moves in the width's cycles; a 5-byte discard takes 5, 3 or 2 reads.
TEST_P(Dm9000WidthTest, RegistersInByteCyclesAndBlocksInTheBusWidth) {
  const unsigned w = GetParam().width;
  declare_three(w);
  trace_on();
  const std::size_t mark = log_mark();
  load();
  expect_log_since(mark,
                   {"dm9000 Ethernet Driver", GetParam().line, "eth0: dm9000 at c8800000,c8802004 IRQ 104 MAC: " + [&] {
                      char m[18];
                      return std::string(print_mac(m, dev()->dev_addr));
                    }()});
  EXPECT_EQ(w == 2 ? 0 : w == 4 ? 1 : 2, db()->io_mode);
  ASSERT_EQ(0, up());
  run_for(twin::sec(3));
  std::vector<kernel::RxFrame> got;
  const int tap = kernel::net_add_rx_tap([&](const kernel::RxFrame& f) { got.push_back(f); });
  trace_on();
  chip().inject_rx(0x00, Bytes(5, 0xEE));  // RxLen 5: discarded
  // 65 bytes with the FCS: rounding of 1 (16-bit) or 3 (32-bit) bytes.
  const Bytes in = to_us(61);
  chip().receive({in});
  run_for(ms(1));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(Bytes(in.begin(), in.end() - 4), got[0].bytes);
  send(Bytes(in.begin(), in.end() - 4));
  run_for(ms(1));
  ASSERT_EQ(1u, wire.sent.size());
  EXPECT_EQ(in, wire.sent[0]) << "a 61-byte frame needs no padding; the FCS is the same";
  kernel::net_remove_rx_tap(tap);

  const auto all = ops();
  for (const auto& o : all) {
    if (o.index || (o.reg != "MRCMD" && o.reg != "MWCMD")) {
      EXPECT_EQ(1u, o.width) << o.text();
    } else {
      EXPECT_EQ(w, o.width) << o.text();
    }
  }
  // The first frame: the header, then the 5-byte discard.
  std::vector<unsigned> reads;
  for (const auto& o : all)
    if (!o.write && !o.index && o.reg == "MRCMD") reads.push_back(o.width);
  const unsigned header = 4 / w;
  const unsigned dump = (5 + w - 1) / w;
  const unsigned second = header + (65 + w - 1) / w;
  EXPECT_EQ(header + dump + second, reads.size());
}

INSTANTIATE_TEST_SUITE_P(Widths, Dm9000WidthTest,
                         ::testing::Values(WidthCase{1, "dm9000: 8bit mode"}, WidthCase{2, "dm9000: 16bit mode"},
                                           WidthCase{4, "dm9000: 32bit mode"}),
                         [](const auto& info) { return std::to_string(info.param.width * 8) + "bit"; });

TEST_F(Dm9000DeviceTest, DataPortSizeAndPlatformFlagsChooseTheBlockWidth) {
  struct Case {
    std::uint32_t size;
    unsigned flags;
    std::vector<std::string> lines;
    unsigned width;  // of the block cycles
  } cases[] = {
      {1, 0, {"dm9000: 8bit mode"}, 1},
      {2, 0, {"dm9000: 16bit mode"}, 2},
      {3, 0, {"dm9000: : 3 byte IO, falling back to 16bit"}, 2},
      {4, 0, {"dm9000: 32bit mode"}, 4},
      {8, 0, {"dm9000: 32bit mode"}, 4},
      {2, 5, {"dm9000: 16bit mode", "dm9000: 8bit mode", "dm9000: 32bit mode"}, 4},
      {4, 2, {"dm9000: 32bit mode", "dm9000: 16bit mode"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, flags " + std::to_string(c.flags));
    dm9000_plat_data pd{};
    pd.flags = c.flags;
    declare_three(c.size, c.flags ? &pd : nullptr);
    const std::size_t mark = log_mark();
    load();
    auto lines = log_since(mark);
    ASSERT_GE(lines.size(), 2u + c.lines.size());
    EXPECT_EQ(c.lines, std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + long(c.lines.size())));
    if (c.size == 3) {
      EXPECT_EQ(3, kernel().log().lines()[mark + 1].level);
    }
    ASSERT_EQ(0, up());
    trace_on();
    send(Bytes(60, 0x11));
    run_for(ms(1));
    for (const auto& o : ops()) {
      if (o.reg == "MWCMD" && !o.index) {
        EXPECT_EQ(c.width, o.width) << o.text();
      }
    }
    ASSERT_EQ(0, rmmod(MOD));
    kcall([&] {
      platform_device_unregister(&pdev_);
      return 0;
    });
    pdev_ = platform_device{};
  }
}

// The two-resource layout: the board gives the index port's address ready
// to use and wires CMD to ADDR1, so the data port is at +2.
class Dm9000TwoResourceTest : public Dm9000DeviceTest {
 protected:
  hw::dm9000::Config chip_config() override {
    hw::dm9000::Config c;
    c.cmd_addr_bit = 1;
    return c;
  }
  void SetUp() override {
    Dm9000DeviceTest::SetUp();
    kcall([&] {
      io_ = ioremap(INDEX_PA, 4);  // the board's own mapping
      return 0;
    });
  }
  void TearDown() override {
    kcall([&] {
      iounmap(io_);
      return 0;
    });
    Dm9000DeviceTest::TearDown();
  }
  iomem_ptr io_;
};

TEST_F(Dm9000TwoResourceTest, IndexPortAsGivenAndDataPortTwoBytesOn) {
  resource r0 = irq(0), r1 = irq(IRQ);  // the types are not looked at
  r0.start = io_.bus;
  r0.end = io_.bus + 1;
  declare({r0, r1});
  const std::size_t mark = log_mark();
  load();
  ASSERT_NE(nullptr, dev());
  char m[18];
  char line[96];
  std::snprintf(line, sizeof line, "eth0: dm9000 at %08x,%08x IRQ 104 MAC: %s", io_.bus, io_.bus + 2,
                print_mac(m, dev()->dev_addr));
  expect_log_since(mark, {"dm9000 Ethernet Driver", "dm9000: 16bit mode", line});
  EXPECT_EQ(io_.bus, dev()->base_addr);
  EXPECT_EQ(104u, dev()->irq);
  // The 2 bytes at the index port are claimed under the interface's name.
  EXPECT_EQ(0, kcall([&] { return request_mem_region(io_.bus, 2, "x") ? -1 : 0; }));
  ASSERT_EQ(0, up());
  run_for(twin::sec(3));
  const Bytes in = to_us(70);
  std::vector<Bytes> got;
  const int tap = kernel::net_add_rx_tap([&](const kernel::RxFrame& f) { got.push_back(f.bytes); });
  chip().receive({in});
  run_for(ms(1));
  kernel::net_remove_rx_tap(tap);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(Bytes(in.begin(), in.end() - 4), got[0]);
  ASSERT_EQ(0, rmmod(MOD));
  EXPECT_NE(0, kcall([&] {
              resource* r = request_mem_region(io_.bus, 2, "x");
              if (!r) return 0;
              release_resource(r);
              kfree(r);
              return 1;
            }))
      << "given back at unbind";
}

// ---------------------------------------------------------------- probe failures

struct FailCase {
  const char* what;
  int layout;         // resources: 0, 1, 2 (two-resource), 3, or 4 (three without the irq)
  const char* fault;  // kernel service made to fail, or nullptr
  unsigned nth;
  bool wrong_id;
  int result;
  std::vector<std::string> lines;  // after "dm9000 Ethernet Driver"
};

class Dm9000ProbeFailTest : public Dm9000DeviceTest, public ::testing::WithParamInterface<FailCase> {
 protected:
  hw::dm9000::Config chip_config() override {
    hw::dm9000::Config c;
    if (GetParam().layout == 2) c.cmd_addr_bit = 1;
    if (GetParam().wrong_id) c.vendor_id = c.product_id = 0;
    return c;
  }
};

TEST_P(Dm9000ProbeFailTest, EveryFailureLogsItsLinesAndGivesEverythingBack) {
  const FailCase& c = GetParam();
  iomem_ptr io;
  kcall([&] {
    io = ioremap(INDEX_PA, 4);
    return 0;
  });
  switch (c.layout) {
    case 0: declare({}); break;
    case 1: declare({mem(INDEX_PA, 2)}); break;
    case 2: {
      resource r0 = mem(io.bus, 2);
      declare({r0, irq(IRQ)});
      break;
    }
    case 3: declare_three(2); break;
    case 4: declare({mem(INDEX_PA, 2), mem(DATA_PA, 2), mem(0x38000100, 2)}); break;
  }
  if (c.fault) kernel().faults().arm(c.fault, c.nth);
  const std::size_t mark = log_mark();
  ASSERT_EQ(0, insmod(MOD)) << "the module loads; the device stays unbound";
  kernel().faults().clear();
  std::vector<std::string> lines = {"dm9000 Ethernet Driver"};
  lines.insert(lines.end(), c.lines.begin(), c.lines.end());
  // The bus's own line for every error but -ENODEV.
  if (c.result != -ENODEV) lines.push_back("dm8000: probe of dm8000 failed with error " + std::to_string(c.result));
  expect_log_since(mark, lines);
  EXPECT_EQ(nullptr, pdev_.dev.driver);
  EXPECT_EQ(nullptr, platform_get_drvdata(&pdev_));
  EXPECT_TRUE(kernel::netdevs().empty());
  for (const auto& e : kernel::ledger_of(kernel::find_loaded(MOD))) EXPECT_EQ(kernel::Res::Driver, e.kind) << e.what;
  ASSERT_EQ(0, rmmod(MOD));
  kcall([&] {
    iounmap(io);
    return 0;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Dm9000ProbeFailTest,
    ::testing::Values(
        FailCase{"allocation", 3, "alloc_etherdev", 1, false, -ENOMEM, {"dm9000: could not allocate device."}},
        FailCase{"no resources", 0, nullptr, 0, false, -ENODEV, {"dm9000: not found (-19)."}},
        FailCase{"one resource", 1, nullptr, 0, false, -ENODEV, {"dm9000: not found (-19)."}},
        FailCase{"two-resource region busy", 2, "request_mem_region", 1, false, -EBUSY, {"dm9000: not found (-16)."}},
        FailCase{"no interrupt resource",
                 4,
                 nullptr,
                 0,
                 false,
                 -ENOENT,
                 {"dm9000: insufficient resources", "dm9000: not found (-2)."}},
        FailCase{"address region busy",
                 3,
                 "request_mem_region",
                 1,
                 false,
                 -EIO,
                 {"dm9000: cannot claim address reg area", "dm9000: not found (-5)."}},
        FailCase{"address mapping",
                 3,
                 "ioremap",
                 1,
                 false,
                 -EINVAL,
                 {"failed to ioremap address reg", "dm9000: not found (-22)."}},
        FailCase{"data region busy",
                 3,
                 "request_mem_region",
                 2,
                 false,
                 -EIO,
                 {"dm9000: cannot claim data reg area", "dm9000: not found (-5)."}},
        FailCase{"data mapping",
                 3,
                 "ioremap",
                 2,
                 false,
                 -EINVAL,
                 {"failed to ioremap data reg", "dm9000: not found (-22)."}},
        FailCase{"identification",
                 3,
                 nullptr,
                 0,
                 true,
                 -ENODEV,
                 {"dm9000: 16bit mode", "dm9000: read wrong id 0x00000000", "dm9000: read wrong id 0x00000000",
                  "dm9000: wrong id: 0x00000000", "dm9000: not found (-19)."}},
        FailCase{"registration",
                 3,
                 "register_netdev",
                 1,
                 false,
                 -ENOMEM,
                 {"dm9000: 16bit mode", "dm9000: not found (-12)."}}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
