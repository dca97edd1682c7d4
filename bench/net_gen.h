// The Ethernet load of the benchmarks: minimum-size frames (60 bytes and
// the FCS: 148,809 a second at 100 Mbit/s line rate) from the link partner
// into the stack and from the stack out of the board, as packet generators
// would offer them. A kernel timer queues, every tick, the frames due since
// the start in each direction at the rate asked for.
#pragma once
#include <board/board.h>
#include <kernel/core.h>
#include <kernel/net.h>
#include <linux/jiffies.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/timer.h>
#include <world/link.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace netbench {

constexpr double LINE_RATE = 1e9 / 6720.0;  // frames a second: 8 + 64 octets and a 12-octet gap at 10 ns a bit

struct Gen {
  timer_list timer;
  net_device* dev = nullptr;
  world::LinkPartner* link = nullptr;
  twin::Kernel* k = nullptr;
  twin::ns_t t0 = 0;
  double rx_rate = 0, tx_rate = 0;  // frames a second
  std::uint64_t tx_offered = 0, rx_offered = 0;
  std::vector<std::uint8_t> rx_frame;
  bool on = true;

  static void tick(unsigned long data) {
    auto* g = reinterpret_cast<Gen*>(data);
    if (!g->on) return;
    const double t = double(g->k->now() - g->t0) / 1e9;
    static const unsigned char frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00,
                                            0x0c, 0x29, 0x00, 0x00, 0x01, 0x08, 0x06};
    for (const auto due = std::uint64_t(t * g->tx_rate); g->tx_offered < due; ++g->tx_offered) {
      sk_buff* skb = alloc_skb(60, GFP_ATOMIC);
      std::memcpy(skb_put(skb, 60), frame, 60);
      skb->dev = g->dev;
      dev_queue_xmit(skb);
    }
    for (const auto due = std::uint64_t(t * g->rx_rate); g->rx_offered < due; ++g->rx_offered)
      g->link->send(g->rx_frame);
    mod_timer(&g->timer, jiffies + 1);
  }

  // Loads dm9000_board, brings eth0 up, waits for the link and starts the
  // generator at the given percentages of line rate. Empty on success, else
  // what failed.
  std::string start(board::Board& b, double rx_pct, double tx_pct) {
    if (b.insmod("dm9000_board") != 0) return "insmod failed";
    dev = kernel::netdev_by_name("eth0");
    if (!dev || b.console().call([&] { return long(dev_open(dev)); }) != 0) return "open failed";
    b.run_for(twin::sec(3));  // negotiation and the first link check
    if (!netif_carrier_ok(dev)) return "no carrier";
    link = &b.link();
    k = &b.kernel();
    rx_rate = LINE_RATE * rx_pct / 100;
    tx_rate = LINE_RATE * tx_pct / 100;
    rx_frame.assign(60, 0);
    std::memcpy(rx_frame.data(), dev->dev_addr, 6);
    const unsigned char src[8] = {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc, 0x08, 0x00};
    std::memcpy(rx_frame.data() + 6, src, 8);
    t0 = b.now();
    b.console().call([&] {
      setup_timer(&timer, Gen::tick, reinterpret_cast<unsigned long>(this));
      return long(mod_timer(&timer, jiffies + 1));
    });
    return {};
  }

  void stop(board::Board& b) {
    on = false;
    b.console().call([&] { return long(del_timer(&timer)); });
  }
};

}  // namespace netbench
