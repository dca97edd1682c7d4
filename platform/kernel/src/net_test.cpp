// The network layer: device records and names, socket-buffer bounds, the
// transmit queue with busy retries and its watchdog, the receive backlog in
// softirq context, carrier and presence, the multicast list and interface
// flags, the MII link messages and the CRC.
#include <gtest/gtest.h>

#include <linux/crc32.h>
#include <linux/delay.h>
#include <linux/etherdevice.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/mii.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/platform_device.h>
#include <linux/skbuff.h>
#include <kernel/core.h>
#include <kernel/net.h>
#include <twin/bus.h>
#include <twin/kernel.h>
#include <twin/process.h>

#include "ktest.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ktest_net {
MODULE_DEFINE(ktest_net);

// What the fake driver saw; one per test.
struct Seen {
  int slots = 2;  // frames the "chip" takes before it stops the queue
  int inflight = 0;
  std::vector<std::vector<u8>> sent;
  int busy = 0;
  int timeouts = 0;
  int mc_calls = 0;
  std::vector<int> mc_counts;
  int opens = 0, stops = 0;
  bool force_busy = false;  // answer busy without stopping the queue
  bool xmit_in_softirq_or_bh = true;
};
Seen* seen = nullptr;

int kt_open(net_device* dev) {
  ++seen->opens;
  netif_start_queue(dev);
  return 0;
}
int kt_stop(net_device* dev) {
  ++seen->stops;
  netif_stop_queue(dev);
  return 0;
}
int kt_xmit(sk_buff* skb, net_device* dev) {
  seen->xmit_in_softirq_or_bh &= in_softirq();
  if (seen->force_busy || seen->inflight >= seen->slots) {
    ++seen->busy;
    return NETDEV_TX_BUSY;
  }
  seen->sent.emplace_back(skb->data, skb->data + skb->len);
  if (++seen->inflight == seen->slots) netif_stop_queue(dev);
  dev->trans_start = jiffies;
  kfree_skb(skb);
  return NETDEV_TX_OK;
}
void kt_timeout(net_device* dev) {
  ++seen->timeouts;
  seen->inflight = 0;
  dev->trans_start = jiffies;
  netif_wake_queue(dev);
}
void kt_mc(net_device* dev) {
  ++seen->mc_calls;
  seen->mc_counts.push_back(dev->mc_count);
}

// The "chip" finished one frame (as a driver's completion interrupt would).
void complete_one(net_device* dev) {
  --seen->inflight;
  netif_wake_queue(dev);
}
}  // namespace ktest_net

namespace {
using namespace ktest_net;

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override { seen = &s; }
  void TearDown() override { seen = nullptr; }

  template <typename F>
  long run(F fn) {
    return p.call([&]() -> long {
      kernel::ModuleScope scope(&ktest_net::__this_module);
      return long(fn());
    });
  }
  net_device* make(bool do_register = true) {
    net_device* dev = nullptr;
    run([&] {
      dev = alloc_etherdev(64);
      if (!dev) return -ENOMEM;
      dev->open = kt_open;
      dev->stop = kt_stop;
      dev->hard_start_xmit = kt_xmit;
      dev->tx_timeout = kt_timeout;
      dev->set_multicast_list = kt_mc;
      dev->watchdog_timeo = 200;  // 1 s
      const u8 addr[6] = {0x00, 0x0c, 0x29, 1, 2, 3};
      std::memcpy(dev->dev_addr, addr, 6);
      return do_register ? register_netdev(dev) : 0;
    });
    return dev;
  }
  void destroy(net_device* dev) {
    run([&] {
      if (dev->reg_state == NETREG_REGISTERED) unregister_netdev(dev);
      free_netdev(dev);
      return 0;
    });
  }
  // A frame of n bytes with a recognisable first byte.
  long send(net_device* dev, u8 tag, unsigned n = 60) {
    return run([&] {
      sk_buff* skb = alloc_skb(n, GFP_KERNEL);
      std::memset(skb_put(skb, n), tag, n);
      skb->dev = dev;
      return dev_queue_xmit(skb);
    });
  }
  std::vector<u8> tags() const {
    std::vector<u8> t;
    for (const auto& f : s.sent) t.push_back(f.at(0));
    return t;
  }
  bool has_line(const std::string& text) { return k.log().contains(text); }

  ktest::KernelReports reports;
  Seen s;
  twin::Kernel k;
  twin::Process& p = k.spawn("tester");
};

TEST_F(NetTest, DevicesAreNamedInOrderAndANameComesBackWhenFreed) {
  net_device* a = make();
  net_device* b = make();
  EXPECT_STREQ("eth0", a->name);
  EXPECT_STREQ("eth1", b->name);
  EXPECT_NE(a->ifindex, b->ifindex);
  // Ethernet defaults and the zeroed private area 32-byte aligned after the record.
  EXPECT_EQ(1000u, a->tx_queue_len);
  EXPECT_EQ(unsigned(IFF_BROADCAST | IFF_MULTICAST), a->flags);
  auto* priv = static_cast<const u8*>(netdev_priv(a));
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(priv) % 32);
  EXPECT_GE(priv, reinterpret_cast<const u8*>(a) + sizeof(net_device));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(0, priv[i]);
  destroy(a);
  net_device* c = make();
  EXPECT_STREQ("eth0", c->name) << "the lowest free number";
  EXPECT_EQ(2u, kernel::netdevs().size());
  destroy(b);
  destroy(c);
  EXPECT_TRUE(kernel::ledger_of(&ktest_net::__this_module).empty()) << "free_netdev gives the record back";
}

TEST_F(NetTest, InjectedFaultsFailAllocationAndRegistration) {
  k.faults().arm("alloc_etherdev");
  EXPECT_EQ(nullptr, make(false));
  net_device* dev = make(false);
  ASSERT_NE(nullptr, dev);
  k.faults().arm("register_netdev");
  EXPECT_EQ(-ENOMEM, run([&] { return register_netdev(dev); }));
  EXPECT_EQ(NETREG_UNINITIALIZED, dev->reg_state);
  EXPECT_TRUE(kernel::netdevs().empty());
  EXPECT_EQ(0, run([&] { return register_netdev(dev); }));
  EXPECT_STREQ("eth0", dev->name);
  destroy(dev);
}

TEST_F(NetTest, UnregisterClosesARunningInterfaceAndFreeingARegisteredOneIsABug) {
  net_device* dev = make();
  ASSERT_EQ(0, run([&] { return dev_open(dev); }));
  u8 mc[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
  run([&] { return dev_mc_add(dev, mc, 6, 0); });
  run([&] {
    free_netdev(dev);
    return 0;
  });
  reports.expect("free_netdev");
  EXPECT_EQ(NETREG_REGISTERED, dev->reg_state) << "the record is kept";
  run([&] {
    unregister_netdev(dev);
    return 0;
  });
  EXPECT_EQ(1, s.stops) << "closed before it went";
  EXPECT_EQ(0u, dev->flags & IFF_UP);
  EXPECT_EQ(0, dev->mc_count);
  EXPECT_FALSE(timer_pending(&dev->watchdog_timer));
  run([&] {
    free_netdev(dev);
    return 0;
  });
  EXPECT_TRUE(kernel::ledger_of(&ktest_net::__this_module).empty());
}

TEST_F(NetTest, SkbBoundsAreCheckedWithTheCaller) {
  run([&] {
    sk_buff* skb = dev_alloc_skb(20);
    EXPECT_EQ(unsigned(NET_SKB_PAD), skb_headroom(skb));
    EXPECT_EQ(20, skb_tailroom(skb));
    skb_reserve(skb, 2);
    unsigned char* t = skb_put(skb, 18);
    EXPECT_EQ(skb->data, t);
    unsigned char* tail = skb->tail;
    const int line = __LINE__ + 1;
    unsigned char* over = skb_put(skb, 1);  // one byte too many
    EXPECT_EQ(tail, skb->tail) << "a refused put moves nothing";
    EXPECT_EQ(18u, skb->len);
    over[0] = 1;  // goes to scratch memory, not past the buffer
    EXPECT_NE(std::string::npos, reports.back().find("skb_over_panic: text:net_test.cpp:" + std::to_string(line) +
                                                     " len:18 put:1 head:0 data:18 tail:0x24 end:0x24 dev:<NULL>"))
        << reports.back();
    // Below the head and past the end: refused and reported the same way.
    const int push_line = __LINE__ + 1;
    unsigned char* under = skb_push(skb, 19);
    under[18] = 1;
    EXPECT_EQ(18u, skb_headroom(skb));
    EXPECT_NE(std::string::npos, reports.back().find("skb_under_panic: text:net_test.cpp:" + std::to_string(push_line) +
                                                     " len:18 put:19 head:0 data:18 tail:0x24 end:0x24 dev:<NULL>"))
        << reports.back();
    const int reserve_line = __LINE__ + 1;
    skb_reserve(skb, 1);
    EXPECT_EQ(18u, skb_headroom(skb));
    EXPECT_NE(std::string::npos, reports.back().find("skb_reserve: text:net_test.cpp:" + std::to_string(reserve_line) +
                                                     " reserve:1 head:0 data:18 tail:0x24 end:0x24 dev:<NULL>"))
        << reports.back();
    EXPECT_EQ(3u, reports.size());
    reports.accept_all();
    kfree_skb(skb);
    return 0;
  });
  EXPECT_EQ(0u, kernel::skb_live_count());
}

TEST_F(NetTest, PutReserveAndPullAtTheirLimitsAndOnAFreedBuffer) {
  run([&] {
    sk_buff* skb = alloc_skb(32, GFP_KERNEL);
    skb_reserve(skb, 8);
    skb_reserve(skb, -8);  // back into the headroom: allowed
    EXPECT_EQ(0u, skb_headroom(skb));
    skb_reserve(skb, 4);
    EXPECT_EQ(skb->data + 28, skb_put(skb, 28) + 28);  // exactly to the end
    EXPECT_EQ(0, skb_tailroom(skb));
    EXPECT_EQ(28u, skb->len);
    EXPECT_EQ(skb->head + 4 + 28, skb_pull(skb, 28));  // all of it
    EXPECT_EQ(0u, skb->len);
    EXPECT_EQ(nullptr, skb_pull(skb, 1));  // nothing left: refused, not reported
    EXPECT_EQ(0u, reports.size());
    kfree_skb(skb);
    // A freed buffer is nobody's: each operation is reported and moves nothing.
    EXPECT_EQ(nullptr, skb_pull(skb, 0));
    skb_reserve(skb, 0);
    unsigned char* put = skb_put(skb, 1);
    put[0] = 1;  // scratch memory
    EXPECT_EQ(3u, reports.size());
    for (const std::string& r : {reports[0], reports[1], reports[2]})
      EXPECT_NE(std::string::npos, r.find("not a live socket buffer")) << r;
    reports.accept_all();
    return 0;
  });
  EXPECT_EQ(0u, kernel::skb_live_count());
}

// A block read from a device register straight into a buffer: the string
// I/O primitive checks the destination, and kfree_skb the guard.
class FakePort : public twin::MmioDevice {
 public:
  std::uint32_t mmio_read(std::uint32_t, unsigned) override { return 0xAB; }
  void mmio_write(std::uint32_t, std::uint32_t, unsigned) override {}
  std::string reg_name(std::uint32_t) const override { return "PORT"; }
};

TEST_F(NetTest, BlockReadPastTheEndOfABufferIsABugNamingTheCaller) {
  FakePort port;
  k.bus().attach(0x20000000, 4, &port, "FAKE");
  run([&] {
    iomem_ptr io = ioremap(0x20000000, 4);
    sk_buff* skb = dev_alloc_skb(10);
    __raw_readsw(io, skb->data, 5);  // exactly 10 bytes: fine
    EXPECT_TRUE(reports.empty());
    const int line = __LINE__ + 1;
    __raw_readsl(io, skb->data, 3);  // 12 bytes into 10
    EXPECT_EQ(1u, reports.size());
    EXPECT_NE(std::string::npos, reports.back().find("__raw_readsl of 12 bytes at data+0 by net_test.cpp:" +
                                                     std::to_string(line) + " runs 2 bytes past the end"))
        << reports.back();
    kfree_skb(skb);  // the guard caught the 2 bytes too
    EXPECT_EQ(2u, reports.size());
    EXPECT_NE(std::string::npos, reports.back().find("found at kfree_skb")) << reports.back();
    reports.accept_all();
    iounmap(io);
    return 0;
  });
}

// The buffer allocated last is looked at first: a write is still checked
// against the buffer that holds it, older or newer, and not once it is freed.
TEST_F(NetTest, BlockWritesAreCheckedAgainstTheBufferThatHoldsThem) {
  run([&] {
    sk_buff* a = alloc_skb(100, GFP_ATOMIC);
    sk_buff* b = alloc_skb(60, GFP_ATOMIC);
    EXPECT_EQ(101u, kernel::check_kernel_write(a->data, 101, "fill", "x/a.c", 1));
    EXPECT_EQ(61u, kernel::check_kernel_write(b->data, 61, "fill", "x/b.c", 2));
    EXPECT_EQ(2u, reports.size());
    EXPECT_NE(std::string::npos, reports[0].find("the 100-byte buffer")) << reports[0];
    EXPECT_NE(std::string::npos, reports[1].find("the 60-byte buffer")) << reports[1];
    unsigned char* b_data = b->data;
    kfree_skb(b);
    EXPECT_EQ(61u, kernel::check_kernel_write(b_data, 61, "fill", "x/b.c", 3));
    EXPECT_EQ(2u, reports.size());
    EXPECT_EQ(100u, kernel::check_kernel_write(a->data, 100, "fill", "x/a.c", 4));
    EXPECT_EQ(2u, reports.size());
    // The freed slot taken again by a buffer of another size: its own end.
    sk_buff* c = alloc_skb(40, GFP_ATOMIC);
    EXPECT_EQ(41u, kernel::check_kernel_write(c->data, 41, "fill", "x/c.c", 5));
    EXPECT_EQ(3u, reports.size());
    EXPECT_NE(std::string::npos, reports[2].find("the 40-byte buffer")) << reports[2];
    EXPECT_EQ(101u, kernel::check_kernel_write(a->data, 101, "fill", "x/a.c", 6));
    EXPECT_EQ(4u, reports.size());
    reports.accept_all();
    kfree_skb(a);
    kfree_skb(c);
    return 0;
  });
  EXPECT_EQ(0u, kernel::skb_live_count());
}

// Every byte of the 64-byte guard counts, at any alignment of the end.
TEST_F(NetTest, AChangeToAnyGuardByteIsFoundAtKfree) {
  run([&] {
    for (const unsigned size : {60u, 61u, 62u, 63u, 64u, 71u}) {
      for (unsigned i = 0; i < 64; ++i) {
        sk_buff* skb = alloc_skb(size, GFP_ATOMIC);
        skb->end[i] = 0;
        const std::size_t r0 = reports.size();
        kfree_skb(skb);
        EXPECT_EQ(r0 + 1, reports.size()) << "size " << size << ", guard byte " << i;
      }
      sk_buff* skb = alloc_skb(size, GFP_ATOMIC);
      std::memset(skb_put(skb, size), 0, size);  // all of the data, none of the guard
      const std::size_t r0 = reports.size();
      kfree_skb(skb);
      EXPECT_EQ(r0, reports.size()) << "size " << size;
    }
    reports.accept_all();
    return 0;
  });
  EXPECT_EQ(0u, kernel::skb_live_count());
}

// Buffers are recycled: a buffer in storage that held a bigger one has its
// own end and guard, a freed buffer is no buffer any more, and sizes above
// the usual frames up to the largest allowed are checked the same way.
TEST_F(NetTest, RecycledAndLargeBuffersKeepEveryCheck) {
  for (const unsigned size : {20u, 128u, 129u, 1000u, 2048u, 2049u, 5000u, 65536u}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::size_t r0 = reports.size();
    run([&] {
      sk_buff* before = alloc_skb(size * 2 > 65536 ? size : size * 2, GFP_ATOMIC);
      std::memset(skb_put(before, skb_tailroom(before)), 0, unsigned(skb_tailroom(before)));
      kfree_skb(before);
      const int line = __LINE__ + 1;
      sk_buff* skb = alloc_skb(size, GFP_ATOMIC);
      EXPECT_EQ(1u, kernel::skb_live_count());
      EXPECT_EQ(0x5a, skb->data[size - 1]) << "the bytes a driver never wrote are not what the last user left";
      // Up to the end: fine; one byte over: reported, and the guard takes it.
      EXPECT_EQ(size, kernel::check_kernel_write(skb->data, size, "fill", "x/here.c", 7));
      EXPECT_EQ(r0, reports.size());
      EXPECT_EQ(size + 1, kernel::check_kernel_write(skb->data, size + 1, "fill", "x/here.c", 8));
      EXPECT_EQ(r0 + 1, reports.size());
      EXPECT_NE(std::string::npos,
                reports.back().find("fill of " + std::to_string(size + 1) +
                                    " bytes at data+0 by here.c:8 runs 1 bytes "
                                    "past the end of the " +
                                    std::to_string(size) + "-byte buffer from net_test.cpp:" + std::to_string(line)))
          << reports.back();
      // From inside the guard, only the rest of the guard may be written.
      EXPECT_EQ(54u, kernel::check_kernel_write(skb->data + size + 10, 4096, "fill", "x/here.c", 9));
      EXPECT_EQ(r0 + 2, reports.size());
      // The record is no part of the data.
      EXPECT_EQ(4096u, kernel::check_kernel_write(skb, 4096, "fill", "x/here.c", 10));
      skb->end[0] = 0;  // past the end without a check: the guard shows it
      unsigned char* data = skb->data;
      kfree_skb(skb);
      EXPECT_EQ(r0 + 3, reports.size());
      EXPECT_NE(std::string::npos, reports.back().find("a write past the end of the " + std::to_string(size) +
                                                       "-byte buffer from net_test.cpp:" + std::to_string(line) +
                                                       " (dev <NULL>) was found at kfree_skb"))
          << reports.back();
      EXPECT_EQ(0u, kernel::skb_live_count());
      // Freed: a second free is reported, and its storage is nobody's buffer.
      kfree_skb(skb);
      EXPECT_EQ(r0 + 4, reports.size());
      EXPECT_NE(std::string::npos, reports.back().find("kfree_skb: not a live socket buffer")) << reports.back();
      EXPECT_EQ(size + 1, kernel::check_kernel_write(data, size + 1, "fill", "x/here.c", 11));
      EXPECT_EQ(r0 + 4, reports.size());
      reports.accept_all();
      return 0;
    });
  }
}

// Thousands of buffers live at once, of several sizes and so in many blocks
// of storage: each is still found from any address inside it.
TEST_F(NetTest, EveryLiveBufferIsFoundAmongThousands) {
  run([&] {
    std::vector<sk_buff*> live;
    for (int i = 0; i < 4000; ++i) live.push_back(alloc_skb(i % 3 == 0 ? 2000 : i % 3 == 1 ? 60 : 3000, GFP_ATOMIC));
    EXPECT_EQ(4000u, kernel::skb_live_count());
    // Every other one freed, in an order that is not the allocation's.
    for (std::size_t i = 1; i < live.size(); i += 2) kfree_skb(std::exchange(live[live.size() - i], nullptr));
    EXPECT_EQ(2000u, kernel::skb_live_count());
    std::size_t reported = 0;
    for (sk_buff* skb : live) {
      if (!skb) continue;
      const unsigned size = unsigned(skb->end - skb->head);
      EXPECT_EQ(size - 5, kernel::check_kernel_write(skb->head + 5, size - 5, "fill", "x/here.c", 1));
      EXPECT_EQ(size - 4, kernel::check_kernel_write(skb->head + 5, size - 4, "fill", "x/here.c", 2));
      EXPECT_EQ(++reported, reports.size());
    }
    reports.accept_all();
    for (sk_buff* skb : live) kfree_skb(skb);
    return 0;
  });
  EXPECT_EQ(0u, kernel::skb_live_count());
}

TEST_F(NetTest, TransmitQueueHoldsFramesUntilTheDriverWakesItAndRetriesBusy) {
  net_device* dev = make();
  run([&] { return dev_open(dev); });
  for (u8 tag = 1; tag <= 4; ++tag) EXPECT_EQ(NET_XMIT_SUCCESS, send(dev, tag));
  EXPECT_EQ((std::vector<u8>{1, 2}), tags()) << "the driver stopped its queue after two";
  EXPECT_TRUE(s.xmit_in_softirq_or_bh);
  EXPECT_EQ(2u, kernel::netdev_counters(dev).txq_len);
  run([&] {
    local_bh_disable();
    complete_one(dev);
    EXPECT_EQ(2u, s.sent.size()) << "the wake only schedules the transmit softirq";
    local_bh_enable();  // it runs here
    return 0;
  });
  EXPECT_EQ((std::vector<u8>{1, 2, 3}), tags());
  // A busy answer from a running queue: the frame waits at the head.
  s.force_busy = true;
  run([&] {
    complete_one(dev);
    return 0;
  });
  EXPECT_EQ(1, s.busy);
  EXPECT_EQ(1u, kernel::netdev_counters(dev).tx_requeued);
  s.force_busy = false;
  s.inflight = 0;
  run([&] {
    netif_stop_queue(dev);
    netif_wake_queue(dev);
    return 0;
  });
  EXPECT_EQ((std::vector<u8>{1, 2, 3, 4}), tags()) << "retried in order once woken";
  destroy(dev);
}

TEST_F(NetTest, FramesAreDroppedWhenTheQueueIsFullDownOrWithoutCarrier) {
  net_device* dev = make();
  EXPECT_EQ(NET_XMIT_CN, send(dev, 1)) << "down";
  run([&] { return dev_open(dev); });
  s.slots = 0;  // the driver takes nothing
  s.force_busy = true;
  dev->tx_queue_len = 3;
  for (u8 tag = 1; tag <= 5; ++tag) send(dev, tag);
  auto c = kernel::netdev_counters(dev);
  EXPECT_EQ(6u, c.tx_offered);
  EXPECT_EQ(1u, c.tx_dropped_down);
  EXPECT_EQ(2u, c.tx_dropped_queue);
  EXPECT_EQ(3u, c.txq_len);
  run([&] {
    netif_carrier_off(dev);
    return 0;
  });
  c = kernel::netdev_counters(dev);
  EXPECT_EQ(3u, c.tx_dropped_reset) << "carrier loss resets the queue";
  EXPECT_EQ(NET_XMIT_CN, send(dev, 9));
  EXPECT_EQ(0u, kernel::skb_live_count());
  destroy(dev);
}

TEST_F(NetTest, WatchdogCallsTxTimeoutOnlyForAQueueStoppedTooLong) {
  net_device* dev = make();
  run([&] { return dev_open(dev); });
  // Opened at jiffies 0: the watchdog runs at round_jiffies(200) = 200.
  send(dev, 1);
  k.run_for(twin::sec(3));
  EXPECT_EQ(0, s.timeouts) << "one frame out, queue running";
  send(dev, 2);  // the second stops the queue at about 3 s
  const unsigned long stopped_at = (unsigned long)(k.now() / twin::TICK_NS);
  k.run_until_time(twin::ticks(long(stopped_at) + 200));
  EXPECT_EQ(0, s.timeouts) << "not yet longer than watchdog_timeo";
  k.run_for(twin::sec(2));
  EXPECT_EQ(1, s.timeouts);
  EXPECT_TRUE(has_line("NETDEV WATCHDOG: eth0 (): transmit timed out"));
  EXPECT_EQ(1u, kernel::netdev_counters(dev).tx_timeouts);
  EXPECT_FALSE(netif_queue_stopped(dev));
  run([&] { return dev_close(dev); });
  EXPECT_FALSE(timer_pending(&dev->watchdog_timer));
  destroy(dev);
}

// netif_rx from a hard interrupt: the frame reaches the stack in the
// receive softirq after the handler, with its header parsed.
struct RxIrq {
  net_device* dev;
  std::vector<std::vector<u8>> frames;
  int handled = 0;
};
irqreturn_t rx_isr(int irq, void* cookie) {
  auto* r = static_cast<RxIrq*>(cookie);
  for (const auto& f : r->frames) {
    sk_buff* skb = dev_alloc_skb(f.size() + 2);
    skb_reserve(skb, 2);
    std::memcpy(skb_put(skb, f.size()), f.data(), f.size());
    skb->protocol = eth_type_trans(skb, r->dev);
    netif_rx(skb);
  }
  r->handled = int(kernel::net_recent_rx().size());
  twin::Kernel::current()->irq_set_level(irq, false);
  return IRQ_HANDLED;
}

TEST_F(NetTest, ReceivedFramesReachTheStackInSoftirqWithTheirType) {
  net_device* dev = make();
  std::vector<std::string> contexts;
  const int tap =
      kernel::net_add_rx_tap([&](const kernel::RxFrame&) { contexts.push_back(in_softirq() ? "softirq" : "?"); });
  auto frame = [](std::vector<u8> dst, u16 proto) {
    std::vector<u8> f = dst;
    for (u8 b : {0x00, 0x0c, 0x29, 9, 9, 9}) f.push_back(b);
    f.push_back(u8(proto >> 8));
    f.push_back(u8(proto));
    f.resize(60, 0xEE);
    return f;
  };
  RxIrq r{dev,
          {frame({0x00, 0x0c, 0x29, 1, 2, 3}, 0x0800), frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x0806),
           frame({0x01, 0x00, 0x5e, 0, 0, 1}, 0x0800), frame({0x00, 0x0c, 0x29, 7, 7, 7}, 0x0800),
           frame({0x00, 0x0c, 0x29, 1, 2, 3}, 0x0040)},
          0};
  run([&] { return request_irq(150, rx_isr, 0, "ktnet", &r); });
  k.irq_set_level(150, true);
  k.run_for(twin::ms(1));
  EXPECT_EQ(0, r.handled) << "nothing is handed up inside the handler";
  const auto got = kernel::net_recent_rx();
  ASSERT_EQ(5u, got.size());
  const u8 types[] = {PACKET_HOST, PACKET_BROADCAST, PACKET_MULTICAST, PACKET_OTHERHOST, PACKET_HOST};
  const u16 protos[] = {0x0800, 0x0806, 0x0800, 0x0800, ETH_P_802_2};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(r.frames[i], got[i].bytes) << i;
    EXPECT_EQ(types[i], got[i].pkt_type) << i;
    EXPECT_EQ(protos[i], got[i].protocol) << i;
    EXPECT_EQ("eth0", got[i].dev);
  }
  EXPECT_EQ(std::vector<std::string>(5, "softirq"), contexts);
  EXPECT_EQ(5u, kernel::netdev_counters(dev).rx_delivered);
  EXPECT_EQ(0u, kernel::skb_live_count());
  kernel::net_remove_rx_tap(tap);
  run([&] {
    free_irq(150, &r);
    return 0;
  });
  destroy(dev);
}

// Frames of two interfaces, one after the other: each frame names its own
// interface, to a receiver and in the frames kept, with and without a
// receiver (the frame storage is reused from frame to frame).
struct RxTwo {
  std::vector<net_device*> from;  // one frame from each, in order
};
irqreturn_t rx_two_isr(int irq, void* cookie) {
  auto* r = static_cast<RxTwo*>(cookie);
  for (net_device* dev : r->from) {
    sk_buff* skb = dev_alloc_skb(62);
    skb_reserve(skb, 2);
    std::memset(skb_put(skb, 60), 0x11, 60);
    skb->protocol = eth_type_trans(skb, dev);
    netif_rx(skb);
  }
  twin::Kernel::current()->irq_set_level(irq, false);
  return IRQ_HANDLED;
}

TEST_F(NetTest, EachReceivedFrameNamesItsOwnInterface) {
  net_device* a = make();
  net_device* b = make();
  RxTwo r{{a, b, b, a, a, b}};
  const std::vector<std::string> want = {"eth0", "eth1", "eth1", "eth0", "eth0", "eth1"};
  run([&] { return request_irq(151, rx_two_isr, 0, "ktnet2", &r); });
  // Enough rounds each way that every kept frame's storage is reused.
  for (int round = 0; round < 60; ++round) {
    const bool with_tap = round / 20 == 1;
    std::vector<std::string> tapped;
    const int tap = with_tap ? kernel::net_add_rx_tap([&](const kernel::RxFrame& f) { tapped.push_back(f.dev); }) : -1;
    k.irq_set_level(151, true);
    k.run_for(twin::ms(1));
    if (with_tap) {
      EXPECT_EQ(want, tapped) << round;
      kernel::net_remove_rx_tap(tap);
    }
    const auto got = kernel::net_recent_rx();
    ASSERT_GE(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(want[i], got[got.size() - want.size() + i].dev) << round << " " << i;
  }
  run([&] {
    free_irq(151, &r);
    return 0;
  });
  destroy(b);
  destroy(a);
}

TEST_F(NetTest, TheBacklogTakesAtMost1001FramesBeforeTheSoftirqRuns) {
  net_device* dev = make();
  // Frame i: 60 to 99 bytes, each byte i's low 8 bits.
  auto offer = [&](int from, int to) {
    run([&] {
      local_bh_disable();
      for (int i = from; i < to; ++i) {
        const unsigned len = 60 + unsigned(i % 40);
        sk_buff* skb = dev_alloc_skb(len);
        std::memset(skb_put(skb, len), i & 0xff, len);
        skb->protocol = eth_type_trans(skb, dev);
        netif_rx(skb);
      }
      local_bh_enable();
      return 0;
    });
  };
  // The stack keeps the last 64 delivered, oldest first, each as it was.
  auto expect_recent = [&](int last) {
    const auto got = kernel::net_recent_rx();
    ASSERT_EQ(64u, got.size());
    for (int j = 0; j < 64; ++j) {
      const int i = last - 63 + j;
      EXPECT_EQ(std::vector<u8>(60 + unsigned(i % 40), u8(i & 0xff)), got[std::size_t(j)].bytes) << "frame " << i;
    }
  };
  offer(0, 1005);
  const auto c = kernel::netdev_counters(dev);
  EXPECT_EQ(1001u, c.rx_delivered);
  EXPECT_EQ(4u, c.rx_dropped_backlog);
  expect_recent(1000);
  // With a receiver, the receiver sees each frame and the stack keeps it too.
  std::vector<std::size_t> lengths;
  const int tap = kernel::net_add_rx_tap([&](const kernel::RxFrame& f) { lengths.push_back(f.bytes.size()); });
  offer(1001, 1031);
  kernel::net_remove_rx_tap(tap);
  EXPECT_EQ(30u, lengths.size());
  expect_recent(1030);
  offer(1031, 1040);
  expect_recent(1039);
  EXPECT_EQ(0u, kernel::skb_live_count());
  destroy(dev);
}

TEST_F(NetTest, DetachStopsTheQueueAndAttachWakesIt) {
  net_device* dev = make();
  run([&] { return dev_open(dev); });
  run([&] {
    netif_device_detach(dev);
    return 0;
  });
  EXPECT_TRUE(netif_queue_stopped(dev));
  EXPECT_FALSE(netif_device_present(dev));
  send(dev, 1);
  EXPECT_TRUE(s.sent.empty()) << "a detached device is given nothing";
  run([&] {
    netif_device_attach(dev);
    return 0;
  });
  EXPECT_EQ((std::vector<u8>{1}), tags());
  destroy(dev);
}

TEST_F(NetTest, MulticastListAndFlagsCallTheDriversListOperation) {
  net_device* dev = make();
  u8 a[6] = {0x01, 0x00, 0x5e, 0, 0, 1}, b[6] = {0x01, 0x00, 0x5e, 0, 0, 2};
  run([&] { return dev_mc_add(dev, a, 6, 0); });
  EXPECT_EQ(0, s.mc_calls) << "a down interface's filter is not programmed";
  run([&] { return dev_open(dev); });
  EXPECT_EQ(1, s.mc_calls) << "open programs it";
  run([&] {
    dev_mc_add(dev, b, 6, 0);
    return dev_mc_add(dev, a, 6, 0);
  });
  EXPECT_EQ(2, dev->mc_count) << "an address already on the list is counted once";
  EXPECT_EQ(0, std::memcmp(b, dev->mc_list->dmi_addr, 6)) << "newest first";
  EXPECT_EQ(0, run([&] { return dev_mc_delete(dev, a, 6, 0); }));
  EXPECT_EQ(2, dev->mc_count) << "still used once";
  EXPECT_EQ(0, run([&] { return dev_mc_delete(dev, a, 6, 0); }));
  EXPECT_EQ(-ENOENT, run([&] { return dev_mc_delete(dev, a, 6, 0); }));
  EXPECT_EQ(1, dev->mc_count);
  const int calls = s.mc_calls;
  run([&] { return dev_change_flags(dev, dev->flags | IFF_PROMISC); });
  EXPECT_TRUE(dev->flags & IFF_PROMISC);
  EXPECT_TRUE(has_line("device eth0 entered promiscuous mode"));
  EXPECT_EQ(calls + 2, s.mc_calls) << "the flags change and the promiscuity change each program the filter";
  run([&] { return dev_change_flags(dev, dev->flags & ~IFF_PROMISC); });
  EXPECT_TRUE(has_line("device eth0 left promiscuous mode"));
  run([&] { return dev_change_flags(dev, dev->flags | IFF_ALLMULTI); });
  EXPECT_TRUE(dev->flags & IFF_ALLMULTI);
  run([&] { return dev_change_flags(dev, dev->flags & ~IFF_UP); });
  EXPECT_EQ(1, s.stops);
  destroy(dev);
}

// mii_check_media against a table of PHY states.
struct FakePhy {
  int bmsr_reads = 0;
  bool link = false;
  bool latched_fall = false;  // BMSR reads the link down once
  int lpa = 0x45E1;
  int adv = 0x01E1;
};
FakePhy* phy = nullptr;
int phy_read(net_device*, int, int reg) {
  switch (reg) {
    case MII_BMSR: {
      ++phy->bmsr_reads;
      const bool up = phy->link && !phy->latched_fall;
      phy->latched_fall = false;
      return 0x7809 | (up ? BMSR_LSTATUS : 0);
    }
    case MII_ADVERTISE: return phy->adv;
    case MII_LPA: return phy->lpa;
  }
  return 0;
}

TEST_F(NetTest, MiiCheckMediaSetsTheCarrierAndLogsAs2628Does) {
  net_device* dev = make();
  FakePhy fp;
  phy = &fp;
  mii_if_info mii{};
  mii.dev = dev;
  mii.mdio_read = phy_read;
  auto check = [&](unsigned init) { return run([&] { return int(mii_check_media(&mii, 1, init)); }); };
  struct Case {
    int lpa, adv;
    const char* line;
  } cases[] = {
      {0x45E1, 0x01E1, "eth0: link up, 100Mbps, full-duplex, lpa 0x45E1"},
      {0x4081, 0x01E1, "eth0: link up, 100Mbps, half-duplex, lpa 0x4081"},
      {0x4041, 0x01E1, "eth0: link up, 10Mbps, full-duplex, lpa 0x4041"},
      {0x4021, 0x01E1, "eth0: link up, 10Mbps, half-duplex, lpa 0x4021"},
      {0x45E1, 0x0061, "eth0: link up, 10Mbps, full-duplex, lpa 0x45E1"},
  };
  fp.link = true;
  for (const auto& c : cases) {
    fp.lpa = c.lpa;
    fp.adv = c.adv;
    k.log().clear();
    EXPECT_EQ(1, check(1)) << c.line;
    EXPECT_EQ((std::vector<std::string>{c.line}), k.log().texts());
    EXPECT_TRUE(netif_carrier_ok(dev));
  }
  k.log().clear();
  EXPECT_EQ(0, check(0)) << "no change: nothing";
  EXPECT_TRUE(k.log().texts().empty());
  fp.latched_fall = true;  // the dummy read clears the latch
  check(0);
  EXPECT_TRUE(k.log().texts().empty());
  fp.link = false;
  fp.bmsr_reads = 0;
  check(0);
  EXPECT_EQ(2, fp.bmsr_reads);
  EXPECT_EQ((std::vector<std::string>{"eth0: link down"}), k.log().texts());
  EXPECT_FALSE(netif_carrier_ok(dev));
  phy = nullptr;
  destroy(dev);
}

TEST(NetCrcTest, Crc32AndTheMulticastHashBits) {
  const unsigned char check[] = "123456789";
  EXPECT_EQ(0xCBF43926u, ~crc32_le(~0u, check, 9));
  EXPECT_EQ(0xFC891918u, ~crc32_be(~0u, check, 9));
  const unsigned char bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const unsigned char allhosts[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  EXPECT_EQ(63u, crc32_le(~0u, bcast, 6) & 0x3f);
  EXPECT_EQ(62u, crc32_le(~0u, allhosts, 6) & 0x3f);
  // Every length (short ones by table, long ones folded) and any starting
  // value against the bit-at-a-time definition; a frame followed by its FCS
  // leaves the CRC's residue.
  auto bitwise = [](u32 crc, const unsigned char* p, size_t len) {
    while (len--) {
      crc ^= *p++;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320u : 0);
    }
    return crc;
  };
  std::vector<unsigned char> data(1518);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 167 + 13);
  for (const u32 seed : {~0u, 0u, 0x12345678u})
    for (size_t len : {0, 1, 7, 8, 15, 16, 31, 32, 33, 60, 63, 64, 65, 100, 255, 256, 1514}) {
      const unsigned char* p = data.data() + (len % 3);  // not aligned either
      EXPECT_EQ(bitwise(seed, p, len), crc32_le(seed, p, len)) << "len " << len << " seed " << seed;
      const size_t half = len / 3;  // in two pieces, the first one's result as the second's seed
      EXPECT_EQ(bitwise(seed, p, len), crc32_le(crc32_le(seed, p, half), p + half, len - half)) << "len " << len;
    }
  const u32 fcs = ~crc32_le(~0u, data.data(), 60);
  for (int i = 0; i < 4; ++i) data[60 + i] = static_cast<unsigned char>(fcs >> (8 * i));
  EXPECT_EQ(0xDEBB20E3u, crc32_le(~0u, data.data(), 64));
  char buf[18];
  EXPECT_STREQ("00:0c:29:ab:cd:ef", print_mac(buf, (const unsigned char[]){0x00, 0x0c, 0x29, 0xab, 0xcd, 0xef}));
}

}  // namespace

TEST(NetEtherTest, CompareEtherAddrSeesADifferenceInAnyByteAtAnyAlignment) {
  unsigned char buf[16];
  for (unsigned off = 0; off < 4; ++off) {
    for (unsigned i = 0; i < 16; ++i) buf[i] = static_cast<unsigned char>(0x10 + i % 6);
    unsigned char* a = buf + off;
    const unsigned char b[6] = {a[0], a[1], a[2], a[3], a[4], a[5]};
    EXPECT_EQ(0u, compare_ether_addr(a, b));
    for (unsigned i = 0; i < 6; ++i)
      for (const unsigned char bit : {0x01, 0x80}) {
        a[i] ^= bit;
        EXPECT_EQ(1u, compare_ether_addr(a, b)) << "byte " << i << " offset " << off;
        EXPECT_EQ(1u, compare_ether_addr(b, a)) << "byte " << i << " offset " << off;
        a[i] ^= bit;
      }
  }
}
