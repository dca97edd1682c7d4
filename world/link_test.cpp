// The link partner against the DM9000 model: negotiation, frames into the
// chip at their wire time, frames from the chip, a pcap capture read back
// by libpcap and by tshark, and a replay at the recorded spacing.
#include "world/link.h"

#include "tests/support/host.h"

#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using hw::dm9000::Dm9000;
using Bytes = std::vector<std::uint8_t>;

const Bytes MAC = {0x00, 0x0c, 0x29, 0x11, 0x22, 0x33};

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() : chip(k), partner(k, chip) {}
  void iow(std::uint8_t reg, std::uint8_t v) {
    chip.mmio_write(0, reg, 1);
    chip.mmio_write(4, v, 1);
  }
  // The chip's receiver on for MAC and broadcasts, the PHY powered.
  void chip_on() {
    for (int i = 0; i < 6; ++i) iow(std::uint8_t(Dm9000::PAR0 + i), MAC[i]);
    iow(Dm9000::MAR0 + 7, 0x80);
    iow(Dm9000::RCR, 0x31);
    iow(Dm9000::IMR, 0x80);
    iow(Dm9000::GPR, 0);
    k.run_for(chip.config().link_up_ns);
  }
  void chip_send(const Bytes& f) {
    chip.mmio_write(0, Dm9000::MWCMD, 1);
    for (std::size_t i = 0; i < f.size(); i += 2)
      chip.mmio_write(4, f[i] | (i + 1 < f.size() ? f[i + 1] << 8 : 0), 2);
    iow(Dm9000::TXPLL, std::uint8_t(f.size()));
    iow(Dm9000::TXPLH, std::uint8_t(f.size() >> 8));
    iow(Dm9000::TCR, 1);
  }
  static Bytes frame(std::size_t len, std::uint8_t tag) {
    Bytes f = MAC;
    for (std::uint8_t b : {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc, 0x88, 0xb5}) f.push_back(b);
    while (f.size() < len) f.push_back(tag);
    return f;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/tavrel-link-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path(const char* name) { return (dir / name).string(); }

  twin::Kernel k;
  Dm9000 chip;
  world::LinkPartner partner;
  std::filesystem::path dir;
};

TEST_F(LinkTest, NegotiatesTheAdvertisedModesAndDropsWithTheCable) {
  struct Case {
    unsigned mbps;
    int duplex;
    hw::dm9000::LinkMode mode;
  } cases[] = {{0, 0, {100, true}}, {100, 1, {100, false}}, {10, 2, {10, true}}, {10, 1, {10, false}}, {10, 0, {10, true}}};
  iow(Dm9000::GPR, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mbps) + "/" + std::to_string(c.duplex));
    partner.set_link(true, c.mbps, c.duplex);
    k.run_for(chip.config().link_up_ns);
    ASSERT_TRUE(partner.link_up());
    EXPECT_EQ(c.mode, partner.mode());
    partner.set_link(false);
    EXPECT_FALSE(partner.link_up());
  }
}

TEST_F(LinkTest, PartnerFramesArriveAtTheirLastBitBackToBack) {
  chip_on();
  const twin::ns_t t0 = k.now();
  ASSERT_TRUE(partner.send(frame(40, 1)));  // padded to 60: 64 on the wire
  ASSERT_TRUE(partner.send(frame(100, 2)));
  ASSERT_TRUE(partner.send(frame(60, 3), true));
  k.run_until_time(t0 + 5760 - 1);
  EXPECT_EQ(0u, chip.stats().rx_frames);
  k.run_until_time(t0 + 5760);
  EXPECT_EQ(1u, chip.stats().rx_frames) << "8 + 64 octets at 100 Mbit/s";
  // The second starts after the 960 ns gap: 8 + 104 octets.
  k.run_until_time(t0 + 5760 + 960 + 8960);
  EXPECT_EQ(2u, chip.stats().rx_frames);
  k.run_for(twin::us(20));
  EXPECT_EQ(1u, chip.stats().rx_crc) << "the bad FCS";
  ASSERT_EQ(3u, partner.recent().size());
  EXPECT_EQ(64u, partner.recent()[0].bytes.size());
  EXPECT_TRUE(hw::dm9000::fcs_ok(partner.recent()[1].bytes));
  EXPECT_EQ(3u, partner.stats().tx_frames);
  // At 10 Mbit/s the same frame takes ten times as long.
  partner.set_link(true, 10, 0);
  k.run_for(chip.config().link_up_ns);
  const twin::ns_t t1 = k.now();
  partner.send(frame(60, 4));
  k.run_until_time(t1 + 57600 - 1);
  EXPECT_EQ(2u, chip.stats().rx_frames);
  k.run_until_time(t1 + 57600);
  EXPECT_EQ(3u, chip.stats().rx_frames);
}

TEST_F(LinkTest, FramesWaitingWhenTheLinkGoesAreLost) {
  chip_on();
  for (int i = 0; i < 5; ++i) partner.send(frame(60, std::uint8_t(i)));
  k.run_for(twin::us(7));  // the first is in, the second on the wire
  partner.set_link(false);
  k.run_for(twin::ms(1));
  EXPECT_EQ(1u, chip.stats().rx_frames);
  EXPECT_EQ(4u, partner.stats().tx_lost_link);
  EXPECT_EQ(0u, partner.queued());
}

// Reads a pcap with libpcap: (nanosecond stamp, bytes) of each record.
std::vector<std::pair<twin::ns_t, Bytes>> read_pcap(const std::string& path) {
  std::vector<std::pair<twin::ns_t, Bytes>> out;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, err);
  EXPECT_NE(nullptr, p) << err;
  if (!p) return out;
  EXPECT_EQ(DLT_EN10MB, pcap_datalink(p));
  pcap_pkthdr* h;
  const u_char* d;
  while (pcap_next_ex(p, &h, &d) == 1)
    out.push_back({twin::ns_t(h->ts.tv_sec) * twin::NS_PER_S + h->ts.tv_usec, Bytes(d, d + h->caplen)});
  pcap_close(p);
  return out;
}

TEST_F(LinkTest, CaptureHoldsBothDirectionsWithVirtualTimes) {
  chip_on();
  std::string err;
  const std::string file = path("link.pcap");
  ASSERT_TRUE(partner.capture_start(file, &err)) << err;
  const Bytes in = frame(70, 7);
  partner.send(in);
  k.run_for(twin::us(20));
  const twin::ns_t in_end = partner.recent().back().end;
  const Bytes out = frame(80, 8);
  chip_send(out);
  k.run_for(twin::us(20));
  const twin::ns_t out_end = partner.recent().back().end;
  ASSERT_TRUE(partner.capture_stop(&err)) << err;
  EXPECT_EQ(2u, partner.captured_frames());
  const auto recs = read_pcap(file);
  ASSERT_EQ(2u, recs.size());
  EXPECT_EQ(in_end, recs[0].first);
  EXPECT_EQ(in, recs[0].second) << "without the FCS";
  EXPECT_EQ(out_end, recs[1].first);
  EXPECT_EQ(out, recs[1].second);
  // tshark reads the file with the same frames and times.
  if (testsupport::run_command("command -v tshark >/dev/null 2>&1").status != 0) GTEST_SKIP() << "no tshark";
  const auto r = testsupport::run_command("tshark -r '" + file +
                                          "' -T fields -e frame.len -e frame.time_epoch -e eth.dst 2>/dev/null");
  ASSERT_EQ(0, r.status);
  char a[128], b[128];
  std::snprintf(a, sizeof a, "70\t%lld.%09lld\t00:0c:29:11:22:33", (long long)(in_end / twin::NS_PER_S),
                (long long)(in_end % twin::NS_PER_S));
  std::snprintf(b, sizeof b, "80\t%lld.%09lld\t00:0c:29:11:22:33", (long long)(out_end / twin::NS_PER_S),
                (long long)(out_end % twin::NS_PER_S));
  EXPECT_EQ(std::string(a) + "\n" + b + "\n", r.out);
}

TEST_F(LinkTest, CaptureReplacesOnlyAPcapAndEndsAtItsLimit) {
  std::string err;
  const std::string text = path("notes.txt");
  std::ofstream(text) << "keep me\n";
  EXPECT_FALSE(partner.capture_start(text, &err));
  EXPECT_NE(std::string::npos, err.find("is not a pcap file")) << err;
  chip_on();
  const std::string file = path("small.pcap");
  partner.set_capture_limit(24 + 2 * (16 + 60));
  ASSERT_TRUE(partner.capture_start(file, &err)) << err;
  for (int i = 0; i < 3; ++i) partner.send(frame(60, std::uint8_t(i)));
  k.run_for(twin::us(50));
  EXPECT_FALSE(partner.capturing());
  const auto notes = partner.take_notices();
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ("net: capture " + file + " ended: size limit of 176 bytes reached, 2 frames", notes[0]);
  EXPECT_EQ(2u, read_pcap(file).size());
  ASSERT_TRUE(partner.capture_start(file, &err)) << "a pcap may be replaced: " << err;
  partner.capture_stop();
}

TEST_F(LinkTest, ReplayPlaysACaptureAtItsRecordedSpacing) {
  chip_on();
  std::string err;
  const std::string file = path("spaced.pcap");
  ASSERT_TRUE(partner.capture_start(file, &err)) << err;
  std::vector<twin::ns_t> gaps = {twin::us(100), twin::us(7), twin::ms(3)};
  partner.send(frame(60, 0));
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    k.run_for(gaps[i]);
    partner.send(frame(60 + 10 * i, std::uint8_t(i + 1)));
  }
  k.run_for(twin::ms(1));
  partner.capture_stop();
  const auto recs = read_pcap(file);
  ASSERT_EQ(4u, recs.size());
  const auto before = chip.stats().rx_frames;
  std::vector<twin::ns_t> ends;
  ASSERT_TRUE(partner.replay_start(file, &err)) << err;
  EXPECT_TRUE(partner.replaying());
  k.run_for(twin::ms(10));
  EXPECT_FALSE(partner.replaying());
  EXPECT_EQ(before + 4, chip.stats().rx_frames);
  const auto& recent = partner.recent();
  ASSERT_GE(recent.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    const auto& a = recent[recent.size() - 5 + i];
    const auto& b = recent[recent.size() - 4 + i];
    EXPECT_EQ(recs[i].first - recs[i - 1].first, b.end - a.end) << i;
    EXPECT_EQ(recs[i].second, Bytes(b.bytes.begin(), b.bytes.end() - 4)) << i;
  }
  const auto notes = partner.take_notices();
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ("net: replay of " + file + " done, 4 frames", notes[0]);
  EXPECT_FALSE(partner.replay_start(path("missing.pcap"), &err));
}

}  // namespace
