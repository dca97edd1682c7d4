// Cost of the serial models alone: eight ports receiving back to back at
// 460800 baud from their peers, one port transmitting at 115200, every
// interrupt request drained at once the way a driver's handler would. Reports
// board seconds per wall second (items = board seconds).
#include "serial.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

namespace {

void configure(hw::fpga::Uart& u, std::uint16_t divisor) {
  for (unsigned v : {0x0383u, divisor & 0xFFu, 0x0100u | (divisor >> 8), 0x0303u, 0x0207u, 0x0101u, 0x0401u})
    u.mmio_write(0, v, 2);
}

void BM_EightPortsReceiving(benchmark::State& state) {
  twin::Kernel k;
  std::array<std::unique_ptr<hw::fpga::Uart>, 8> ports;
  std::array<hw::fpga::Uart*, 8> raw{};
  std::uint64_t drained = 0;
  hw::fpga::UartIrqLine line;
  for (unsigned n = 0; n < 8; ++n) {
    ports[n] = std::make_unique<hw::fpga::Uart>(k, n);
    raw[n] = ports[n].get();
    line.attach(*ports[n]);
    configure(*ports[n], n == 7 ? 4 : 1);
  }
  line.out().connect([&](bool level) {
    if (!level) return;
    for (auto& p : ports)
      while (p->mmio_read(0, 2)) ++drained;
  });
  world::SerialWorld w(k, std::span<hw::fpga::Uart* const>(raw));
  std::vector<std::uint8_t> chunk(46080, 0x55);
  for (auto _ : state) {
    for (unsigned n = 0; n < 8; ++n) w.peer(n).send(chunk);            // one board second each
    for (int i = 0; i < 11520; ++i) ports[7]->mmio_write(0, 0x41, 2);  // FIFO-limited: most are lost
    k.run_for(twin::sec(1));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_drained"] = benchmark::Counter(double(drained));
  state.counters["events"] = benchmark::Counter(double(k.events().executed()));
}
BENCHMARK(BM_EightPortsReceiving)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
