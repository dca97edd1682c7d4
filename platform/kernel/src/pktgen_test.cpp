// The packet generator: which frame goes at which tick of board time, the
// frames' bytes, the transmit queue's drops counted, stop, the refusals of
// start, and the ends a run can have (interface down, carrier lost, device
// unregistered) without the timer touching the device afterwards.
#include <gtest/gtest.h>

#include <linux/errno.h>
#include <linux/etherdevice.h>
#include <linux/jiffies.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <kernel/core.h>
#include <kernel/net.h>
#include <kernel/pktgen.h>
#include <twin/kernel.h>
#include <twin/process.h>

#include "ktest.h"

#include <cstring>
#include <vector>

namespace ktest_pktgen {
MODULE_DEFINE(ktest_pktgen);

struct Frame {
  twin::ns_t t;
  std::vector<u8> bytes;
  u16 protocol;
};
// What the fake driver saw.
struct Wire {
  bool stall = false;  // take one frame, then stop the queue for good
  std::vector<Frame> frames;
};
Wire* wire = nullptr;

int pg_open(net_device* dev) {
  netif_start_queue(dev);
  return 0;
}
int pg_stop(net_device* dev) {
  netif_stop_queue(dev);
  return 0;
}
int pg_xmit(sk_buff* skb, net_device* dev) {
  wire->frames.push_back({kernel::K().now(), {skb->data, skb->data + skb->len}, skb->protocol});
  if (wire->stall) netif_stop_queue(dev);
  kfree_skb(skb);
  return NETDEV_TX_OK;
}
}  // namespace ktest_pktgen

namespace {
using namespace ktest_pktgen;
using kernel::PktgenEnd;
using kernel::PktgenParams;

constexpr u8 MAC[6] = {0x00, 0x0c, 0x29, 0x11, 0x22, 0x33};

u32 be32(const std::vector<u8>& b, std::size_t at) {
  return u32(b[at]) << 24 | u32(b[at + 1]) << 16 | u32(b[at + 2]) << 8 | b[at + 3];
}

class PktgenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wire = &w;
    run([&] {
      dev = alloc_etherdev(0);
      dev->open = pg_open;
      dev->stop = pg_stop;
      dev->hard_start_xmit = pg_xmit;
      std::memcpy(dev->dev_addr, MAC, 6);
      return register_netdev(dev);
    });
    ASSERT_EQ(0, run([&] { return dev_open(dev); }));
  }
  void TearDown() override {
    run([&] {
      if (dev->reg_state == NETREG_REGISTERED) unregister_netdev(dev);
      free_netdev(dev);
      return 0;
    });
    EXPECT_EQ(0u, kernel::skb_live_count());
    wire = nullptr;
  }
  template <typename F>
  long run(F fn) {
    return p.call([&]() -> long {
      kernel::ModuleScope scope(&ktest_pktgen::__this_module);
      return long(fn());
    });
  }
  int start(const PktgenParams& pp) {
    return int(run([&] { return kernel::pktgen_start(dev, pp); }));
  }
  void carrier(bool on) {
    run([&] {
      on ? netif_carrier_on(dev) : netif_carrier_off(dev);
      return 0;
    });
  }
  static PktgenParams params(std::uint64_t count, unsigned size, std::uint64_t interval_ps) {
    PktgenParams pp;
    pp.count = count;
    pp.size = size;
    pp.interval_ps = interval_ps;
    return pp;
  }

  ktest::KernelReports reports;
  Wire w;
  twin::Kernel k;
  twin::Process& p = k.spawn("tester");
  net_device* dev = nullptr;
};

TEST(PktgenWire, TheTimeOfAFrameOnTheWire) {
  EXPECT_EQ(6'720'000u, kernel::pktgen_wire_ps(60, 100)) << "148,809 frames a second";
  EXPECT_EQ(67'200'000u, kernel::pktgen_wire_ps(60, 10));
  EXPECT_EQ(123'040'000u, kernel::pktgen_wire_ps(1514, 100)) << "1514 + FCS, preamble, gap: 1538 byte times";
}

// Frame i (from 1) is due interval * i after the start and goes at the
// first tick at or after that; a run with a count ends at its last frame's
// due time, and nothing goes after it.
TEST_F(PktgenTest, EachFrameGoesAtTheFirstTickAfterItIsDue) {
  const struct {
    std::uint64_t count;
    unsigned size;
    std::uint64_t interval_ps;
    twin::ns_t run_ns;
  } cases[] = {
      {1000, 60, kernel::pktgen_wire_ps(60, 100), twin::ms(20)},        // line rate: 6.72 ms
      {50, 1514, kernel::pktgen_wire_ps(1514, 100) * 4, twin::ms(40)},  // a quarter of it
      {3, 100, 12'345'678'901, twin::ms(60)},                           // slower than the tick
      {7, 60, 1, twin::ms(10)},                                         // all due at once
      {0, 60, kernel::pktgen_wire_ps(60, 10), twin::ms(23)},            // no count: until stopped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " interval " << c.interval_ps);
    w.frames.clear();
    k.run_for(twin::us(1234));  // start between two ticks
    const twin::ns_t t0 = k.now();
    ASSERT_EQ(0, start(params(c.count, c.size, c.interval_ps)));
    k.run_for(c.run_ns);
    if (c.count == 0) {
      ASSERT_EQ(0, run([] { return kernel::pktgen_stop(); }));
    }
    const kernel::PktgenStatus s = kernel::pktgen_status();
    EXPECT_FALSE(s.running);
    // With no count, what was due after the last tick before the stop was
    // never offered.
    const twin::ns_t last_tick = (k.now() / twin::TICK_NS) * twin::TICK_NS;
    const std::uint64_t offered = c.count ? c.count : std::uint64_t((last_tick - t0) * 1000 / c.interval_ps);
    EXPECT_EQ(offered, s.offered);
    EXPECT_EQ(offered, s.queued);
    EXPECT_EQ(0u, s.dropped + s.errors);
    ASSERT_EQ(offered, w.frames.size());
    for (std::size_t i = 0; i < w.frames.size(); ++i) {
      const twin::ns_t due = t0 + twin::ns_t((i + 1) * c.interval_ps / 1000) + ((i + 1) * c.interval_ps % 1000 != 0);
      const twin::ns_t tick = (due + twin::TICK_NS - 1) / twin::TICK_NS * twin::TICK_NS;
      ASSERT_EQ(std::max(tick, (t0 / twin::TICK_NS + 1) * twin::TICK_NS), w.frames[i].t) << "frame " << i + 1;
      ASSERT_EQ(i + 1, be32(w.frames[i].bytes, 18)) << "sequence number";
    }
    if (c.count) {
      EXPECT_EQ(PktgenEnd::Count, s.end);
      EXPECT_EQ(t0 + twin::ns_t(c.count * c.interval_ps / 1000), s.end_ns);
      if (s.end_ns - s.start_ns >= twin::ms(1)) {  // the rate of the schedule
        EXPECT_NEAR(1e12 / double(c.interval_ps), s.pps(), 1e12 / double(c.interval_ps) * 1e-6);
      }
    } else {
      EXPECT_EQ(PktgenEnd::Stopped, s.end);
      EXPECT_EQ(k.now(), s.end_ns);
    }
  }
}

TEST_F(PktgenTest, FramesCarryTheAddressesTypeHeaderAndSize) {
  PktgenParams pp = params(3, 100, kernel::pktgen_wire_ps(100, 100));
  pp.dst = {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc};
  ASSERT_EQ(0, start(pp));
  k.run_for(twin::ms(10));
  ASSERT_EQ(3u, w.frames.size());
  for (std::size_t i = 0; i < 3; ++i) {
    const std::vector<u8>& f = w.frames[i].bytes;
    ASSERT_EQ(100u, f.size());
    EXPECT_EQ(0, std::memcmp(f.data(), pp.dst.data(), 6));
    EXPECT_EQ(0, std::memcmp(f.data() + 6, MAC, 6)) << "the interface's own address by default";
    EXPECT_EQ(0x88, f[12]);
    EXPECT_EQ(0xb5, f[13]);
    EXPECT_EQ(0x88b5, u16(w.frames[i].protocol << 8 | w.frames[i].protocol >> 8)) << "network order";
    EXPECT_EQ(kernel::PKTGEN_MAGIC, be32(f, 14));
    EXPECT_EQ(i + 1, be32(f, 18));
    // Queued at the tick: its board time in seconds and microseconds.
    EXPECT_EQ(u32(w.frames[i].t / twin::NS_PER_S), be32(f, 22));
    EXPECT_EQ(u32(w.frames[i].t % twin::NS_PER_S / 1000), be32(f, 26));
    for (std::size_t b = 30; b < f.size(); ++b) ASSERT_EQ(0, f[b]) << b;
  }
  // A source address given is used as it is.
  w.frames.clear();
  pp.src = {0x02, 0, 0, 0, 0, 9};
  ASSERT_EQ(0, start(pp));
  k.run_for(twin::ms(10));
  ASSERT_EQ(3u, w.frames.size());
  EXPECT_EQ(0, std::memcmp(w.frames[0].bytes.data() + 6, pp.src.data(), 6));
}

TEST_F(PktgenTest, AFullTransmitQueueDropsAndTheDropsAreCounted) {
  w.stall = true;  // the driver takes one frame, then its queue stays stopped
  dev->tx_queue_len = 10;
  ASSERT_EQ(0, start(params(100, 60, 1)));
  k.run_for(twin::ms(10));
  const kernel::PktgenStatus s = kernel::pktgen_status();
  EXPECT_EQ(100u, s.offered);
  EXPECT_EQ(11u, s.queued) << "one to the driver, ten waiting";
  EXPECT_EQ(89u, s.dropped);
  EXPECT_EQ(0u, s.errors);
  EXPECT_EQ(1u, w.frames.size());
  const kernel::NetdevCounters n = kernel::netdev_counters(dev);
  EXPECT_EQ(100u, n.tx_offered);
  EXPECT_EQ(89u, n.tx_dropped_queue);
  EXPECT_EQ(10u, n.txq_len);
}

TEST_F(PktgenTest, StopEndsTheRunAndNothingGoesAfterIt) {
  ASSERT_EQ(0, start(params(0, 60, kernel::pktgen_wire_ps(60, 100))));
  k.run_for(twin::ms(12));
  ASSERT_EQ(0, run([] { return kernel::pktgen_stop(); }));
  const std::size_t sent = w.frames.size();
  EXPECT_GT(sent, 0u);
  k.run_for(twin::ms(50));
  EXPECT_EQ(sent, w.frames.size());
  EXPECT_EQ(-ESRCH, run([] { return kernel::pktgen_stop(); }));
  EXPECT_EQ(PktgenEnd::Stopped, kernel::pktgen_status().end);
  EXPECT_EQ(1u, kernel::pktgen_status().run);
}

TEST_F(PktgenTest, StartIsRefusedWithTheReason) {
  const std::uint64_t line = kernel::pktgen_wire_ps(60, 100);
  EXPECT_EQ(-EINVAL, start(params(1, 59, line)));
  EXPECT_EQ(-EINVAL, start(params(1, 1515, line)));
  EXPECT_EQ(-EINVAL, start(params(1, 60, 0)));
  EXPECT_EQ(0, start(params(0, 1514, line)));
  EXPECT_EQ(-EBUSY, start(params(1, 60, line)));
  run([] { return kernel::pktgen_stop(); });
  carrier(false);
  EXPECT_EQ(-ENOLINK, start(params(1, 60, line)));
  carrier(true);
  run([&] { return dev_close(dev); });
  EXPECT_EQ(-ENETDOWN, start(params(1, 60, line)));
  EXPECT_EQ(1u, kernel::pktgen_status().run) << "refusals make no run";
}

// The run ends at the next tick after the interface went down or lost its
// carrier, and at once when it is unregistered: the timer never touches a
// device that is gone (a BUG report would fail the test).
TEST_F(PktgenTest, ARunEndsWhenItsInterfaceGoesDownLosesItsCarrierOrGoesAway) {
  const std::uint64_t line = kernel::pktgen_wire_ps(60, 100);
  ASSERT_EQ(0, start(params(0, 60, line)));
  k.run_for(twin::ms(7));
  run([&] { return dev_close(dev); });
  k.run_for(twin::ms(10));
  EXPECT_EQ(PktgenEnd::Down, kernel::pktgen_status().end);
  EXPECT_FALSE(kernel::pktgen_status().running);

  ASSERT_EQ(0, run([&] { return dev_open(dev); }));
  ASSERT_EQ(0, start(params(0, 60, line)));
  k.run_for(twin::ms(7));
  carrier(false);
  k.run_for(twin::ms(10));
  EXPECT_EQ(PktgenEnd::NoCarrier, kernel::pktgen_status().end);
  carrier(true);

  ASSERT_EQ(0, start(params(0, 60, line)));
  k.run_for(twin::ms(7));
  const twin::ns_t gone = k.now();
  run([&] {
    unregister_netdev(dev);
    return 0;
  });
  const kernel::PktgenStatus s = kernel::pktgen_status();
  EXPECT_EQ(PktgenEnd::Gone, s.end);
  EXPECT_EQ(gone, s.end_ns);
  k.run_for(twin::ms(20));
  EXPECT_EQ(3u, kernel::pktgen_status().run);
}

}  // namespace
