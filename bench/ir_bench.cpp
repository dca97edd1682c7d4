// Infra-red figures: board seconds per wall second of
//  - a 9-second send with the software carrier: timer 0 interrupts every
//    13.15 us (about 76,000 times a board second), each toggling GPL8
//    through the GPIO block, the FPGA's port routing and the port's
//    instrument; timer 1 paces the durations;
//  - the learn of a long code: 999 durations from the remote on GPM2, one
//    receiver interrupt per edge, then the second of silence that ends it.
#ifdef TAVREL_HAVE_TAVREL_BOARD
#include <benchmark/benchmark.h>

#include <board/board.h>
#include <kernel/core.h>
#include <linux/fs.h>
#include <world/ir_observer.h>
#include <world/ir_remote.h>

#include <fcntl.h>
#include <cstdint>
#include <vector>

namespace {

std::vector<std::uint8_t> stream(const std::vector<std::uint32_t>& counts) {
  std::vector<std::uint8_t> b;
  for (std::uint32_t d : counts) {
    b.push_back(std::uint8_t(d >> 16));
    b.push_back(std::uint8_t(d >> 8));
    b.push_back(std::uint8_t(d));
  }
  return b;
}

// Loads the IR driver on `b` and opens its device in the console process;
// -1, with the benchmark skipped, where either fails.
int open_ir(board::Board& b, benchmark::State& state) {
  if (b.insmod("FPGA_Tavrel_ir") != 0) {
    state.SkipWithError("insmod failed");
    return -1;
  }
  const int fd = b.console().open("/dev/FPGA_Tavrel11", O_RDWR);
  if (fd < 0) state.SkipWithError("open failed");
  return fd;
}

void BM_IrSendNineSeconds(benchmark::State& state) {
  board::Board b;
  const int fd = open_ir(b, state);
  if (fd < 0) return;
  twin::Process& p = b.console();
  if (p.ioctl(fd, 3, 0) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  // Bursts of 0.5 s with 1 ms pauses: longer than 9 s, cut at 9 s.
  std::vector<std::uint32_t> code;
  for (int i = 0; i < 20; ++i) {
    code.push_back(16'500'000);
    code.push_back(33'000);
  }
  const auto bytes = stream(code);
  const std::uint64_t buf = p.put(bytes.data(), bytes.size());
  double board_s = 0;
  std::uint64_t irqs = 0;
  for (auto _ : state) {
    const std::uint64_t irq0 = b.kernel().irq_deliveries();
    const twin::ns_t t0 = b.now();
    if (p.write(fd, buf, bytes.size()) != long(bytes.size())) {
      state.SkipWithError("write failed");
      return;
    }
    board_s += double(b.now() - t0) / 1e9;
    irqs += b.kernel().irq_deliveries() - irq0;
    b.ir_observers().port(3).take();
  }
  state.counters["board_s_per_wall_s"] = benchmark::Counter(board_s, benchmark::Counter::kIsRate);
  state.counters["irqs_per_board_s"] = double(irqs) / board_s;
}
BENCHMARK(BM_IrSendNineSeconds)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_IrLearnLongCode(benchmark::State& state) {
  board::Board b;
  const int fd = open_ir(b, state);
  if (fd < 0) return;
  twin::Process& p = b.console();
  const std::uint64_t buf = p.alloc(3000);
  // 999 durations of 560 and 1690 us, as a long run of NEC-like bits.
  std::vector<std::uint32_t> us;
  for (int i = 0; i < 999; ++i) us.push_back(i % 2 == 0 ? 560 : (i % 4 == 1 ? 560 : 1690));
  double board_s = 0;
  for (auto _ : state) {
    if (!b.ir_remote().play(us)) {
      state.SkipWithError("play failed");
      return;
    }
    const twin::ns_t t0 = b.now();
    if (p.read(fd, buf, 3000) != 2997) {
      state.SkipWithError("read failed");
      return;
    }
    board_s += double(b.now() - t0) / 1e9;
  }
  state.counters["board_s_per_wall_s"] = benchmark::Counter(board_s, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IrLearnLongCode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
#endif
