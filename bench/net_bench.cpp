// Ethernet at 100 Mbit/s with minimum-size frames both ways (net_gen.h).
// Arguments: bus cost (0: accesses cost nothing, 1: each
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

#include "net_gen.h"

#include <hw/dm9000/dm9000.h>

#include <ctime>
#include <string>

namespace {

double thread_cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_Ethernet(benchmark::State& state) {
  board::BoardOptions o;
  o.sim.bus_cost = state.range(0) != 0;
  board::Board b(o);
  netbench::Gen gen;
  if (const std::string err = gen.start(b, double(state.range(1)), double(state.range(2))); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  net_device* dev = gen.dev;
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
  gen.stop(b);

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
  state.counters["rx_in_flight"] =
      double(gen.rx_offered) - rx_delivered - double(chip.rx_overflow - chip0.rx_overflow) -
      double(st.rx_dropped_backlog - st0.rx_dropped_backlog) - double(ls.tx_queue_full - link0.tx_queue_full);
  state.counters["tx_lost_queue_full"] = double(st.tx_dropped_queue - st0.tx_dropped_queue);
  state.counters["tx_in_flight"] =
      double(gen.tx_offered) - tx_on_wire - double(st.tx_dropped_queue - st0.tx_dropped_queue);
  state.counters["irqs_per_board_s"] = double(b.kernel().irq_deliveries()) / (double(b.now()) / 1e9);
}
BENCHMARK(BM_Ethernet)
    ->ArgNames({"bus_cost", "rx_pct", "tx_pct"})
    ->Args({0, 100, 100})
    ->Args({1, 100, 100})
    ->Args({1, 100, 0})
    ->Args({1, 0, 100})
    ->Args({1, 50, 50})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
#endif
