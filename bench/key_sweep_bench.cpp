// The reset key's long-press threshold, measured end to end on the board:
// a reader blocked in read of /dev/Tavrel_UART_Reset (as the reset watch
// daemon is) and the key held for 0 to 10 s in 10 ms steps, with clean
// contacts and with contact bounce. A completed read is what makes the
// daemon restore; the figures are the shortest hold that completes one, the
// holds that complete one although shorter than that threshold or that
// fail to although longer (false triggers, misses), and the speed of the
// sweep in board seconds per wall second.
#ifdef TAVREL_HAVE_TAVREL_BOARD
#include <benchmark/benchmark.h>

#include <board/board.h>
#include <world/key.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <vector>

namespace {

struct SweepResult {
  long threshold_ms = -1;
  int false_triggers = 0;
  int misses = 0;
  double board_s = 0;
};

SweepResult sweep(twin::ns_t bounce) {
  SweepResult res;
  board::Board b;
  if (b.insmod("Tavrel_uart_convert_reset") != 0) return res;
  twin::Process& reader = b.spawn("reader");
  const int fd = reader.open("/dev/Tavrel_UART_Reset", O_RDONLY);
  if (fd < 0) return res;
  const std::uint64_t buf = reader.alloc(16);
  b.key().set_bounce(bounce);
  const twin::ns_t start = b.now();
  std::vector<bool> triggered;
  for (int step = 0; step <= 1000; ++step) {
    const twin::ns_t hold = twin::ms(10) * step;
    // Each press starts 1 ms into a tick, after the key has been idle long
    // enough for the detector to be back in its idle state.
    const twin::ns_t at = (b.now() / twin::TICK_NS + 1) * twin::TICK_NS + twin::ms(1);
    b.run_for(at - b.now());
    auto call = reader.read_async(fd, buf, 1);
    if (hold > 0) b.key().hold(hold);
    b.run_for(hold + twin::ms(400));
    bool got = false;
    if (call.done()) {
      got = call.result() == 1 && reader.get(buf, 1)[0] == 0x31;
    } else {
      reader.kill(SIGINT);  // ends the sleep: the read returns '0'
      call.wait(twin::sec(1));
    }
    triggered.push_back(got);
  }
  res.board_s = static_cast<double>(b.now() - start) / 1e9;
  for (std::size_t i = 0; i < triggered.size(); ++i)
    if (triggered[i]) {
      res.threshold_ms = static_cast<long>(i) * 10;
      break;
    }
  // The detector samples the key at its 37th timer expiry, 7219 ms after a
  // press made 1 ms into a tick: a hold shorter than that must not trigger,
  // a longer one must.
  constexpr long NOMINAL_MS = 7219;
  for (std::size_t i = 0; i < triggered.size(); ++i) {
    const long ms = static_cast<long>(i) * 10;
    if (ms < NOMINAL_MS && triggered[i]) ++res.false_triggers;
    if (ms >= NOMINAL_MS && !triggered[i]) ++res.misses;
  }
  reader.close(fd);
  return res;
}

void BM_KeyHoldSweep(benchmark::State& state) {
  const twin::ns_t bounce = twin::ms(state.range(0));
  SweepResult r;
  double wall = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    r = sweep(bounce);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["bounce_ms"] = static_cast<double>(state.range(0));
  state.counters["threshold_ms"] = static_cast<double>(r.threshold_ms);
  state.counters["false_triggers"] = r.false_triggers;
  state.counters["misses"] = r.misses;
  state.counters["board_s_per_wall_s"] = wall > 0 ? r.board_s * static_cast<double>(state.iterations()) / wall : 0;
}
BENCHMARK(BM_KeyHoldSweep)->Arg(0)->Arg(5)->Arg(15)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
#endif
