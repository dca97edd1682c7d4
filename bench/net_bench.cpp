// Ethernet at 100 Mbit/s with minimum-size frames (60 bytes and the FCS:
// 148,809 a second at line rate) from the link partner into the stack and
// from the stack out of the board, as packet generators would offer them: a
// kernel timer queues, every tick, the frames due in each direction at the
// rate asked for. Arguments: bus cost (0: accesses cost nothing, 1: each
// costs bank 5's cycle time from SROM_BC5), receive rate and transmit rate
// in percent of line rate.
//
// Counters: board seconds per wall second and per CPU second of the board's
// thread; frames a board second each way; where frames were lost: in the
// chip's receive memory (overflow), in the stack's receive backlog, in the
// stack's transmit queue (full).
//
// Both directions at line rate with the bus cost charged are not in the
// list: the driver then needs more CPU time per frame pair than the 6.72 us
// a frame takes on the wire, the CPU never gets back to the idle loop (it
// lives in the interrupt handler and the softirqs) and the board's clock
// never reaches the end of a slice.
#ifdef TAVREL_HAVE_TAVREL_BOARD
#include <benchmark/benchmark.h>

#include <board/board.h>
#include <dm9000/dm9000.h>
#include <kernel/core.h>
#include <kernel/net.h>
#include <linux/jiffies.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/timer.h>
#include <world/link.h>

#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr double LINE_RATE = 1e9 / 6720.0;  // frames a second: 8 + 64 octets and a 12-octet gap at 10 ns a bit

// Queues, every tick, the frames due since the start in each direction.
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
    static const unsigned char frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x0c, 0x29, 0x00, 0x00,
                                            0x01, 0x08, 0x06};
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
};

double thread_cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_Ethernet(benchmark::State& state) {
  board::BoardOptions o;
  o.sim.bus_cost = state.range(0) != 0;
  board::Board b(o);
  if (b.insmod("dm9000_board") != 0) {
    state.SkipWithError("insmod failed");
    return;
  }
  net_device* dev = kernel::netdev_by_name("eth0");
  if (b.console().call([&] { return long(dev_open(dev)); }) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  b.run_for(twin::sec(3));  // negotiation and the first link check
  if (!netif_carrier_ok(dev)) {
    state.SkipWithError("no carrier");
    return;
  }
  Gen gen;
  gen.dev = dev;
  gen.link = &b.link();
  gen.k = &b.kernel();
  gen.rx_rate = LINE_RATE * double(state.range(1)) / 100;
  gen.tx_rate = LINE_RATE * double(state.range(2)) / 100;
  gen.rx_frame.assign(60, 0);
  std::memcpy(gen.rx_frame.data(), dev->dev_addr, 6);
  const unsigned char src[8] = {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc, 0x08, 0x00};
  std::memcpy(gen.rx_frame.data() + 6, src, 8);
  gen.t0 = b.now();
  b.console().call([&] {
    setup_timer(&gen.timer, Gen::tick, reinterpret_cast<unsigned long>(&gen));
    return long(mod_timer(&gen.timer, jiffies + 1));
  });
  world::LinkPartner& link = b.link();

  const auto chip0 = b.dm9000().stats();
  const auto link0 = link.stats();
  const auto st0 = kernel::netdev_counters(dev);
  const twin::ns_t start = b.now();
  const twin::ns_t slice = twin::ms(20);
  double board_s = 0;
  const double cpu0 = thread_cpu_s();
  for (auto _ : state) {
    b.run_for(slice);
    board_s += double(slice) / 1e9;
  }
  const double cpu_s = thread_cpu_s() - cpu0;
  gen.on = false;
  b.console().call([&] { return long(del_timer(&gen.timer)); });

  const auto chip = b.dm9000().stats();
  const auto ls = link.stats();
  const auto st = kernel::netdev_counters(dev);
  const double s = double(b.now() - start) / 1e9;
  const double rx_delivered = double(st.rx_delivered - st0.rx_delivered);
  const double tx_on_wire = double(ls.rx_frames - link0.rx_frames);
  state.counters["board_s_per_wall_s"] = benchmark::Counter(board_s, benchmark::Counter::kIsRate);
  state.counters["board_s_per_cpu_s"] = board_s / cpu_s;
  state.counters["rx_fps"] = rx_delivered / s;
  state.counters["tx_fps"] = tx_on_wire / s;
  state.counters["rx_lost_chip_overflow"] = double(chip.rx_overflow - chip0.rx_overflow);
  state.counters["rx_lost_backlog"] = double(st.rx_dropped_backlog - st0.rx_dropped_backlog);
  state.counters["rx_offered_fps"] = double(gen.rx_offered) / s;
  state.counters["tx_offered_fps"] = double(gen.tx_offered) / s;
  state.counters["rx_lost_partner_queue"] = double(ls.tx_queue_full - link0.tx_queue_full);
  // What is neither delivered nor counted lost is on its way (the partner's
  // queue, the wire, the chip, the backlog) at the end.
  state.counters["rx_in_flight"] = double(gen.rx_offered) - rx_delivered - double(chip.rx_overflow - chip0.rx_overflow) -
                                   double(st.rx_dropped_backlog - st0.rx_dropped_backlog) -
                                   double(ls.tx_queue_full - link0.tx_queue_full);
  state.counters["tx_lost_queue_full"] = double(st.tx_dropped_queue - st0.tx_dropped_queue);
  state.counters["tx_in_flight"] = double(gen.tx_offered) - tx_on_wire -
                                  double(st.tx_dropped_queue - st0.tx_dropped_queue);
  state.counters["irqs_per_board_s"] = double(b.kernel().irq_deliveries()) / (double(b.now()) / 1e9);
}
BENCHMARK(BM_Ethernet)
    ->ArgNames({"bus_cost", "rx_pct", "tx_pct"})
    ->Args({0, 100, 100})
    ->Args({1, 100, 0})
    ->Args({1, 0, 100})
    ->Args({1, 50, 50})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
#endif
