// Runs the Ethernet load of the benchmark (net_gen.h) for a fixed number of
// 20 ms board slices and prints what it did: the counters of the chip, the
// link partner and the interface, the interrupts taken, the events run, and
// a hash of every frame that reached the partner and every frame the stack
// received, with their times. Two builds that print the same lines behaved
// the same, frame for frame and nanosecond for nanosecond; the wall time of
// the run is printed last (it is not part of the fingerprint).
//
//   tavrel-net-fingerprint [--slices N] [--rx PCT] [--tx PCT] [--bus-cost]
#include "net_gen.h"

#include <CLI/CLI.hpp>
#include <hw/dm9000/dm9000.h>

#include <chrono>
#include <cstdio>

namespace {

struct Hash {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  }
  template <typename T>
  void value(const T& v) {
    bytes(&v, sizeof v);
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Ethernet load fingerprint"};
  int slices = 50;
  double rx_pct = 100, tx_pct = 100;
  bool bus_cost = false;
  app.add_option("--slices", slices, "20 ms board slices to run")->check(CLI::PositiveNumber);
  app.add_option("--rx", rx_pct, "partner to board, percent of line rate")->check(CLI::Range(0.0, 100.0));
  app.add_option("--tx", tx_pct, "board to partner, percent of line rate")->check(CLI::Range(0.0, 100.0));
  app.add_flag("--bus-cost", bus_cost, "charge bank 5's access time");
  CLI11_PARSE(app, argc, argv);

  board::BoardOptions o;
  o.sim.bus_cost = bus_cost;
  board::Board b(o);
  netbench::Gen gen;
  if (const std::string err = gen.start(b, rx_pct, tx_pct); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  Hash to_partner, to_stack;
  std::uint64_t partner_frames = 0, stack_frames = 0;
  b.link().on_board_frame([&](const world::LinkFrame& f) {
    ++partner_frames;
    to_partner.value(f.start);
    to_partner.value(f.end);
    to_partner.bytes(f.bytes.data(), f.bytes.size());
  });
  const int tap = kernel::net_add_rx_tap([&](const kernel::RxFrame& f) {
    ++stack_frames;
    to_stack.value(f.t);
    to_stack.value(f.protocol);
    to_stack.bytes(f.bytes.data(), f.bytes.size());
  });

  const auto wall0 = std::chrono::steady_clock::now();
  for (int i = 0; i < slices; ++i) b.run_for(twin::ms(20));
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  gen.stop(b);
  kernel::net_remove_rx_tap(tap);

  const auto& c = b.dm9000().stats();
  const auto& l = b.link().stats();
  const auto n = kernel::netdev_counters(gen.dev);
  std::printf("now %lld\n", static_cast<long long>(b.now()));
  std::printf("offered rx %llu tx %llu\n", (unsigned long long)gen.rx_offered, (unsigned long long)gen.tx_offered);
  std::printf(
      "chip tx %llu/%llu no_link %llu aborted %llu rx %llu/%llu off %llu filtered %llu crc %llu runt %llu "
      "long %llu overflow %llu no_link %llu\n",
      (unsigned long long)c.tx_frames, (unsigned long long)c.tx_bytes, (unsigned long long)c.tx_no_link,
      (unsigned long long)c.tx_aborted, (unsigned long long)c.rx_frames, (unsigned long long)c.rx_bytes,
      (unsigned long long)c.rx_off, (unsigned long long)c.rx_filtered, (unsigned long long)c.rx_crc,
      (unsigned long long)c.rx_runt, (unsigned long long)c.rx_long, (unsigned long long)c.rx_overflow,
      (unsigned long long)c.rx_no_link);
  std::printf("link tx %llu/%llu rx %llu/%llu lost_link %llu queue_full %llu\n", (unsigned long long)l.tx_frames,
              (unsigned long long)l.tx_bytes, (unsigned long long)l.rx_frames, (unsigned long long)l.rx_bytes,
              (unsigned long long)l.tx_lost_link, (unsigned long long)l.tx_queue_full);
  std::printf(
      "netdev tx_offered %llu dropped_down %llu dropped_queue %llu dropped_reset %llu requeued %llu "
      "timeouts %llu rx_delivered %llu dropped_backlog %llu txq %zu\n",
      (unsigned long long)n.tx_offered, (unsigned long long)n.tx_dropped_down, (unsigned long long)n.tx_dropped_queue,
      (unsigned long long)n.tx_dropped_reset, (unsigned long long)n.tx_requeued, (unsigned long long)n.tx_timeouts,
      (unsigned long long)n.rx_delivered, (unsigned long long)n.rx_dropped_backlog, n.txq_len);
  std::printf("stats rx %lu/%lu tx %lu/%lu\n", gen.dev->stats.rx_packets, gen.dev->stats.rx_bytes,
              gen.dev->stats.tx_packets, gen.dev->stats.tx_bytes);
  std::printf("irqs %llu events %llu\n", (unsigned long long)b.kernel().irq_deliveries(),
              (unsigned long long)b.kernel().events().executed());
  std::printf("to_partner %llu %016llx to_stack %llu %016llx\n", (unsigned long long)partner_frames,
              (unsigned long long)to_partner.h, (unsigned long long)stack_frames, (unsigned long long)to_stack.h);
  std::fprintf(stderr, "wall %.3f s, %.2f board s per wall s\n", wall_s, double(slices) * 0.02 / wall_s);
  return 0;
}
