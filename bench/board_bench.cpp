// Whole-board figures: resident memory of a booted board with the serial
// module loaded, and serial receive throughput through the whole chain
// (peer, line, FPGA FIFO, EINT18, handlers, rings, blocked readers).
#ifdef TAVREL_HAVE_TAVREL_BOARD
#include <benchmark/benchmark.h>

#include <board/board.h>
#include <drivers/fpga_uart/fpga_uart.h>
#include <linux/fs.h>
#include <kernel/core.h>
#include <world/serial.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>

namespace {

long rss_kb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

int configure(twin::Process& p, int fd, std::uint32_t baud) {
  const fpga_uart::FPGA_uart r{baud, 8, 0, 1, 0};
  return static_cast<int>(p.ioctl(fd, fpga_uart::FPGA_IOCTL_SET_LINE, p.put(&r, sizeof r)));
}

void BM_BootedBoardMemory(benchmark::State& state) {
  for (auto _ : state) {
    const long before = rss_kb();
    auto b = std::make_unique<board::Board>();
    if (b->insmod("FPGA_Tavrel_uart") != 0) state.SkipWithError("insmod failed");
    b->run_for(twin::sec(1));
    const long after = rss_kb();
    state.counters["rss_MB"] = static_cast<double>(after) / 1024.0;
    state.counters["board_MB"] = static_cast<double>(after - before) / 1024.0;
  }
}
BENCHMARK(BM_BootedBoardMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Eight ports receiving continuously, each with a reader blocked in read,
// and port 7's transmitter busy as well. A port has one line rate for both
// directions: with argument 0 port 7 runs at 115200 (seven ports receive at
// 460800), with argument 1 all eight run at 460800 (port 7 transmits at
// 460800 too).
void BM_SerialEightPorts(benchmark::State& state) {
  const bool all_fast = state.range(0) != 0;
  board::Board b;
  if (b.insmod("FPGA_Tavrel_uart") != 0) {
    state.SkipWithError("insmod failed");
    return;
  }
  std::vector<twin::Process*> procs;
  std::vector<int> fds;
  std::vector<twin::Process::Call> readers;
  std::vector<std::uint64_t> got(8, 0);
  bool stop = false;
  for (unsigned n = 0; n < 8; ++n) {
    twin::Process& p = b.spawn("reader" + std::to_string(n));
    char path[32];
    std::snprintf(path, sizeof path, "/dev/FPGA_Tavrel%02u", n);
    const int fd = p.open(path, O_RDWR);
    if (fd < 0 || configure(p, fd, n == 7 && !all_fast ? 115200 : 460800) != 0) {
      state.SkipWithError("open/configure failed");
      return;
    }
    procs.push_back(&p);
    fds.push_back(fd);
  }
  // The transmitter of port 7 runs in its own process.
  twin::Process& tx = b.spawn("writer");
  const int txfd = tx.open("/dev/FPGA_Tavrel07", O_RDWR);
  const std::string chunk(1024, 'U');
  const std::uint64_t txbuf = tx.put(chunk);
  auto writer = tx.start([&] {
    file* f = tx.fget(txfd);
    while (!stop) {
      if (kernel::vfs_write(f, user_ptr<const char>(txbuf), chunk.size()) < 0) break;
    }
    return 0L;
  });
  for (unsigned n = 0; n < 8; ++n) {
    twin::Process* p = procs[n];
    const std::uint64_t buf = p->alloc(4096);
    const int fd = fds[n];
    readers.push_back(p->start([&, p, buf, fd, n] {
      file* f = p->fget(fd);
      for (;;) {
        const long r = kernel::vfs_read(f, user_ptr<char>(buf), 4096);
        if (r < 0 || stop) return r;
        got[n] += static_cast<std::uint64_t>(r);
      }
    }));
  }
  const std::vector<std::uint8_t> burst(4096, 0x5A);
  auto feed = [&] {
    for (unsigned n = 0; n < 8; ++n) {
      auto& peer = b.serial().peer(n);
      if (peer.send_pending() < burst.size()) peer.send(burst);
    }
  };
  const twin::ns_t slice = twin::ms(50);
  double board_s = 0;
  for (auto _ : state) {
    feed();
    b.run_for(slice);
    board_s += static_cast<double>(slice) / 1e9;
  }
  std::uint64_t total = 0;
  for (auto g : got) total += g;
  state.counters["board_s_per_wall_s"] = benchmark::Counter(board_s, benchmark::Counter::kIsRate);
  state.counters["rx_bytes_per_board_s"] = static_cast<double>(total) / board_s;
  stop = true;
  for (auto* p : procs) p->kill(SIGINT);
  tx.kill(SIGINT);
  for (auto& r : readers) r.wait(twin::sec(1));
  writer.wait(twin::sec(5));
}
BENCHMARK(BM_SerialEightPorts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
#endif
