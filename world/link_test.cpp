// The link partner against the DM9000 model: negotiation, frames into the
// chip at their wire time, frames from the chip, a pcap capture read back
// by libpcap and by tshark, and a replay at the recorded spacing.
#include "world/link.h"

#include "tests/support/host.h"

#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

// A status as the tests read it: whether it succeeded, and its message in
// *err when it did not.
bool ok(const util::Status& s, std::string* err = nullptr) {
  if (!s && err) *err = s.error().message;
  return bool(s);
}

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
    for (std::size_t i = 0; i < f.size(); i += 2) chip.mmio_write(4, f[i] | (i + 1 < f.size() ? f[i + 1] << 8 : 0), 2);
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
  } cases[] = {
      {0, 0, {100, true}}, {100, 1, {100, false}}, {10, 2, {10, true}}, {10, 1, {10, false}}, {10, 0, {10, true}}};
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

// Frames of changing lengths through the queue (which grows while its
// first frame is not in its first slot) and the record of recent frames
// (whose slots are reused): every frame arrives whole, in order, with its
// own FCS, and the bad ones are the chip's CRC errors.
TEST_F(LinkTest, ReusedQueueAndRecentSlotsKeepEveryFrameIntact) {
  chip_on();
  auto sized = [](int i) {
    Bytes f = frame(std::size_t(14 + (i * 577) % 1500), std::uint8_t(i));
    f[13] = std::uint8_t(i >> 8);
    return f;
  };
  std::vector<Bytes> want;
  std::uint64_t bad = 0;
  auto send = [&](int i) {
    const bool bad_fcs = i % 7 == 3;
    ASSERT_TRUE(partner.send(sized(i), bad_fcs));
    Bytes f = sized(i);
    if (f.size() < world::LinkPartner::MIN_DATA) f.resize(world::LinkPartner::MIN_DATA, 0);
    hw::dm9000::append_fcs(f);
    if (bad_fcs) f.back() ^= 0xFF;
    want.push_back(f);
    bad += bad_fcs;
  };
  for (int i = 0; i < 5; ++i) send(i);
  k.run_until([&] { return partner.stats().tx_frames == 3; }, twin::ms(10));
  const int total = int(world::LinkPartner::RECENT) + 60;
  for (int i = 5; i < total; ++i) send(i);
  EXPECT_EQ(std::size_t(total - 3), partner.queued()) << "the third's gap: none on the wire";
  k.run_until([&] { return partner.queued() == 0 && partner.stats().tx_frames == std::uint64_t(total); }, twin::sec(1));
  ASSERT_EQ(std::uint64_t(total), partner.stats().tx_frames);
  EXPECT_EQ(bad, chip.stats().rx_crc);
  const auto& r = partner.recent();
  ASSERT_EQ(world::LinkPartner::RECENT, r.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    const std::size_t n = want.size() - r.size() + i;
    ASSERT_EQ(want[n], r[i].bytes) << "frame " << n;
    EXPECT_FALSE(r[i].from_board);
    if (i > 0) {
      EXPECT_LT(r[i - 1].end, r[i].end);
    }
  }
  EXPECT_EQ(r[r.size() - 1].end, r.back().end);
}

// A generator's frames: the same bytes again and again (whose FCS the
// partner remembers), one byte changed, the same short frame padded, a runt,
// a bad FCS among them. Each arrives with the FCS of its own bytes, and
// only the bad ones are CRC errors.
TEST_F(LinkTest, RepeatedFramesEachCarryTheFcsOfTheirOwnBytes) {
  chip_on();
  const Bytes a = frame(60, 0x11);
  Bytes a2 = a;
  a2[59] ^= 0x01;
  const Bytes shorter = frame(20, 0x22);
  struct Send {
    const Bytes* f;
    bool bad_fcs, pad;
  };
  const Send sends[] = {{&a, false, true},       {&a, false, true},       {&a, true, true},
                        {&a, false, true},       {&a2, false, true},      {&a, false, true},
                        {&shorter, false, true}, {&shorter, false, true}, {&shorter, false, false},
                        {&shorter, true, true},  {&a, false, true}};
  std::vector<Bytes> want;
  std::uint64_t bad = 0;
  for (const Send& s : sends) {
    ASSERT_TRUE(partner.send(*s.f, s.bad_fcs, s.pad));
    Bytes w = *s.f;
    if (s.pad) w.resize(std::max(w.size(), world::LinkPartner::MIN_DATA), 0);
    hw::dm9000::append_fcs(w);
    if (s.bad_fcs) w.back() ^= 0xFF;
    want.push_back(w);
    bad += s.bad_fcs;
  }
  const std::uint64_t n = std::size(sends);
  k.run_until([&] { return partner.stats().tx_frames == n; }, twin::ms(10));
  ASSERT_EQ(n, partner.stats().tx_frames);
  const auto& r = partner.recent();
  ASSERT_EQ(n, r.size());
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(want[i], r[i].bytes) << "frame " << i;
  EXPECT_EQ(bad, chip.stats().rx_crc);
}

TEST(RecentFrames, KeepsTheNewestOldestFirstAndHandsBackTheOneThatMadeWay) {
  world::RecentFrames r(4);
  EXPECT_TRUE(r.empty());
  for (int i = 0; i < 10; ++i) {
    world::LinkFrame f{i, i + 1, i % 2 == 0, Bytes(std::size_t(i + 1), std::uint8_t(i))};
    r.push(f);
    if (i < 4) {
      EXPECT_TRUE(f.bytes.empty()) << "an unused slot";
    } else {
      EXPECT_EQ(Bytes(std::size_t(i - 3), std::uint8_t(i - 4)), f.bytes) << "the oldest made way";
      EXPECT_EQ(i - 4, f.start);
    }
    ASSERT_EQ(std::size_t(std::min(i + 1, 4)), r.size());
    EXPECT_EQ(i, r.back().start);
    EXPECT_EQ(std::max(0, i - 3), r.front().start);
    for (std::size_t k = 0; k < r.size(); ++k) {
      const int tag = std::max(0, i - 3) + int(k);
      EXPECT_EQ(Bytes(std::size_t(tag + 1), std::uint8_t(tag)), r[k].bytes);
      EXPECT_EQ(tag % 2 == 0, r[k].from_board);
    }
  }
}

TEST(FrameQueue, FirstInFirstOutThroughGrowthWhileWrappedAndClear) {
  world::FrameQueue q;
  int next_in = 0, next_out = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i, ++next_in)
      q.push_back().bytes.assign(std::size_t(next_in % 50 + 1), std::uint8_t(next_in));
  };
  auto pop = [&](int n) {
    for (int i = 0; i < n; ++i, ++next_out) {
      ASSERT_FALSE(q.empty());
      ASSERT_EQ(Bytes(std::size_t(next_out % 50 + 1), std::uint8_t(next_out)), q.front().bytes) << next_out;
      q.pop_front();
    }
  };
  push(6);
  pop(5);
  push(7);  // the ring of 8 wraps
  EXPECT_EQ(8u, q.size());
  push(13);  // full while wrapped: grows
  EXPECT_EQ(21u, q.size());
  pop(10);
  push(40);
  pop(51);
  EXPECT_TRUE(q.empty());
  push(3);
  q.clear();
  EXPECT_EQ(0u, q.size());
  next_out = next_in;
  push(30);
  pop(30);
  EXPECT_TRUE(q.empty());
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
  ASSERT_TRUE(ok(partner.capture_start(file), &err)) << err;
  const Bytes in = frame(70, 7);
  partner.send(in);
  k.run_for(twin::us(20));
  const twin::ns_t in_end = partner.recent().back().end;
  const Bytes out = frame(80, 8);
  chip_send(out);
  k.run_for(twin::us(20));
  const twin::ns_t out_end = partner.recent().back().end;
  ASSERT_TRUE(ok(partner.capture_stop(), &err)) << err;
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
  EXPECT_FALSE(ok(partner.capture_start(text), &err));
  EXPECT_NE(std::string::npos, err.find("is not a pcap or pcapng file")) << err;
  chip_on();
  const std::string file = path("small.pcap");
  partner.set_capture_limit(24 + 2 * (16 + 60));
  ASSERT_TRUE(ok(partner.capture_start(file), &err)) << err;
  for (int i = 0; i < 3; ++i) partner.send(frame(60, std::uint8_t(i)));
  k.run_for(twin::us(50));
  EXPECT_FALSE(partner.capturing());
  const auto notes = partner.take_notices();
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ("net: capture " + file + " ended: size limit of 176 bytes reached, 2 frames", notes[0]);
  EXPECT_EQ(2u, read_pcap(file).size());
  ASSERT_TRUE(ok(partner.capture_start(file), &err)) << "a pcap may be replaced: " << err;
  (void)partner.capture_stop();
}

TEST_F(LinkTest, ReplayPlaysACaptureAtItsRecordedSpacing) {
  chip_on();
  std::string err;
  const std::string file = path("spaced.pcap");
  ASSERT_TRUE(ok(partner.capture_start(file), &err)) << err;
  std::vector<twin::ns_t> gaps = {twin::us(100), twin::us(7), twin::ms(3)};
  partner.send(frame(60, 0));
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    k.run_for(gaps[i]);
    partner.send(frame(60 + 10 * i, std::uint8_t(i + 1)));
  }
  k.run_for(twin::ms(1));
  (void)partner.capture_stop();
  const auto recs = read_pcap(file);
  ASSERT_EQ(4u, recs.size());
  const auto before = chip.stats().rx_frames;
  std::vector<twin::ns_t> ends;
  ASSERT_TRUE(ok(partner.replay_start(file), &err)) << err;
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
  EXPECT_FALSE(ok(partner.replay_start(path("missing.pcap")), &err));
}

// Writes a capture of `frames` records, each stamped `ts_ns` after the
// last one (the bytes as given, any length).
void write_pcap(const std::string& file, const std::vector<Bytes>& frames, twin::ns_t ts_ns) {
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_NANO);
  pcap_dumper_t* d = pcap_dump_open(dead, file.c_str());
  ASSERT_NE(nullptr, d) << pcap_geterr(dead);
  twin::ns_t t = twin::NS_PER_S;
  for (const Bytes& f : frames) {
    pcap_pkthdr h{};
    h.ts.tv_sec = t / twin::NS_PER_S;
    h.ts.tv_usec = t % twin::NS_PER_S;
    h.caplen = h.len = unsigned(f.size());
    pcap_dump(reinterpret_cast<u_char*>(d), &h, f.data());
    t += ts_ns;
  }
  pcap_dump_close(d);
  pcap_close(dead);
}

// A replay says what it could not send as recorded: records longer than
// the partner's largest frame go out cut, and frames that find the
// partner's queue full are refused; the counts add up to the records.
TEST_F(LinkTest, ReplaySaysWhatItCutAndWhatWasRefused) {
  chip_on();
  std::string err;
  const std::string jumbo = path("jumbo.pcap");
  write_pcap(jumbo, {frame(9014, 1), frame(9015, 2), frame(20000, 3), frame(60, 4)}, twin::ms(1));
  ASSERT_TRUE(ok(partner.replay_start(jumbo), &err)) << err;
  k.run_for(twin::ms(10));
  auto notes = partner.take_notices();
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ("net: replay of " + jumbo + " done, 4 frames, 2 of them cut to 9014 bytes", notes[0]);
  const auto& recent = partner.recent();
  ASSERT_GE(recent.size(), 4u);
  EXPECT_EQ(9018u, recent[recent.size() - 2].bytes.size()) << "cut, with the FCS";

  // All at one time stamp: more than the queue holds.
  const std::size_t n = world::LinkPartner::QUEUE_MAX + 100;
  const std::string burst = path("burst.pcap");
  write_pcap(burst, std::vector<Bytes>(n, frame(60, 5)), 0);
  const world::LinkStats before = partner.stats();
  ASSERT_TRUE(ok(partner.replay_start(burst), &err)) << err;
  k.run_for(twin::sec(1));
  notes = partner.take_notices();
  ASSERT_EQ(1u, notes.size());
  const std::uint64_t refused = partner.stats().tx_queue_full - before.tx_queue_full;
  const std::uint64_t sent = partner.stats().tx_frames - before.tx_frames;
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(n, sent + refused);
  EXPECT_EQ("net: replay of " + burst + " done, " + std::to_string(sent) + " frames, " + std::to_string(refused) +
                " refused (the partner's queue was full)",
            notes[0]);
}

// A replay reads regular files only: a FIFO (whose open would wait for a
// writer and whose reads for its data), a directory and a device are
// refused at once, saying what they are.
TEST_F(LinkTest, ReplayRefusesFilesThatAreNotRegular) {
  const std::string fifo = path("capture.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  struct Case {
    std::string file, said;
  } cases[] = {{fifo, fifo + " is a FIFO, not a regular file"},
               {dir.string(), dir.string() + " is a directory, not a regular file"},
               {"/dev/zero", "/dev/zero is a character device, not a regular file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string err;
    auto call = std::async(std::launch::async, [&] { return ok(partner.replay_start(c.file), &err); });
    if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting for the file after 10 s";
      // A writer that comes and goes lets the open (and the reads) end.
      const int w = ::open(c.file.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    EXPECT_FALSE(call.get());
    EXPECT_EQ(c.said, err);
    EXPECT_FALSE(partner.replaying());
  }
}

}  // namespace
