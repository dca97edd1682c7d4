// The device bridge's cost: a one-byte read of a serial node from a real
// process, with the byte already waiting in the port's ring, against a
// native round trip between two processes over a pipe on the same machine
// in the same run. Goal: bridge_ns / native_ns <= 3. umockdev's mocked
// read is the outside peer (bench/umockdev_peer.sh, bench/README.md).
//
// The client is a forked child that loads the preload library with dlopen
// and calls its read and open directly (the very code a board program runs
// through LD_PRELOAD); the parent runs the board loop meanwhile.
#if defined(TAVREL_HAVE_BRIDGE_SERVER) && defined(TAVREL_HAVE_TAVREL_BOARD)
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "board/board.h"
#include "bridge/server/server.h"
#include "drivers/fpga_uart/fpga_uart.h"
#include "world/serial.h"

namespace {

std::int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool read_full(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n) {
    ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

struct Cmd {
  char op;
  std::int32_t n;
};  // 'r': n bridge reads; 'p': n pipe echoes; 'q': quit

// The child: answers each command with the time it took (ns).
[[noreturn]] void client(const bridge::Server& s, int cmd_fd, int res_fd, int ping_fd, int pong_fd) {
  for (const auto& e : s.client_env()) putenv(strdup(e.c_str()));
  void* h = dlopen(s.preload_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  auto b_open = h ? reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(h, "open")) : nullptr;
  auto b_read = h ? reinterpret_cast<ssize_t (*)(int, void*, size_t)>(dlsym(h, "read")) : nullptr;
  int fd = b_open ? b_open("/dev/FPGA_Tavrel00", O_RDWR) : -1;
  std::int64_t opened = fd >= 0 ? 0 : -1;  // the port's ring exists from here on
  if (::write(res_fd, &opened, sizeof opened) != sizeof opened) _exit(1);
  for (;;) {
    Cmd c;
    if (!read_full(cmd_fd, &c, sizeof c) || c.op == 'q') _exit(0);
    std::int64_t t0 = mono_ns();
    bool ok = true;
    for (int i = 0; i < c.n && ok; ++i) {
      char b;
      if (c.op == 'r') ok = fd >= 0 && b_read(fd, &b, 1) == 1;
      else ok = ::read(ping_fd, &b, 1) == 1 && ::write(pong_fd, &b, 1) == 1;
    }
    std::int64_t dt = ok ? mono_ns() - t0 : -1;
    if (::write(res_fd, &dt, sizeof dt) != sizeof dt) _exit(1);
  }
}

void BM_BridgeOneByteRead(benchmark::State& state) {
  constexpr int kBatch = 2000;
  board::Board b;
  std::string err;
  if (b.insmod("FPGA_Tavrel_uart", {}, &err) != 0) {
    state.SkipWithError(("insmod: " + err).c_str());
    return;
  }
  // 115200 8N1 on port 0, from the console.
  int cfd = b.console().open("/dev/FPGA_Tavrel00", O_RDWR);
  const fpga_uart::FPGA_uart rec{115200, 8, 0, 1, 0};
  b.console().ioctl(cfd, fpga_uart::FPGA_IOCTL_SET_LINE, b.console().put(&rec, sizeof rec));
  b.console().close(cfd);

  auto server = std::make_unique<bridge::Server>(b.kernel());
  int cmd[2], res[2], ping[2], pong[2];
  if (pipe(cmd) || pipe(res) || pipe(ping) || pipe(pong)) {
    state.SkipWithError("pipe");
    return;
  }
  pid_t child = fork();
  if (child == 0) client(*server, cmd[0], res[1], ping[0], pong[1]);
  server->expect(child, "bench");

  // Runs the board until the child answers.
  auto ask = [&](char op, int n) -> std::int64_t {
    Cmd c{op, n};
    if (::write(cmd[1], &c, sizeof c) != sizeof c) return -1;
    while (!server->step(b.now() + twin::sec(1), 50'000'000, res[0])) {
    }
    std::int64_t dt;
    return read_full(res[0], &dt, sizeof dt) ? dt : -1;
  };
  std::int64_t opened = -1;
  while (!server->step(b.now() + twin::sec(1), 50'000'000, res[0])) {
  }
  if (!read_full(res[0], &opened, sizeof opened) || opened < 0) {
    state.SkipWithError("the client could not open the port");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return;
  }
  auto fill = [&] {
    b.serial().peer(0).send(std::string(kBatch, 'x'));
    b.run_for(twin::ms(250));  // 2000 characters at 115200 baud
  };

  std::int64_t bridge_total = 0, native_total = 0, reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fill();
    state.ResumeTiming();
    std::int64_t dt = ask('r', kBatch);
    if (dt < 0) {
      state.SkipWithError("bridge read failed");
      break;
    }
    state.SetIterationTime(double(dt) / 1e9);
    bridge_total += dt;
    reads += kBatch;

    // The native round trip, in the same run.
    state.PauseTiming();
    Cmd c{'p', kBatch};
    std::int64_t t0 = 0;
    if (::write(cmd[1], &c, sizeof c) == sizeof c) {
      t0 = mono_ns();
      for (int i = 0; i < kBatch; ++i) {
        char ch = 'p';
        if (::write(ping[1], &ch, 1) != 1 || ::read(pong[0], &ch, 1) != 1) break;
      }
      native_total += mono_ns() - t0;
      std::int64_t ignored;
      read_full(res[0], &ignored, sizeof ignored);
    }
    state.ResumeTiming();
  }
  Cmd q{'q', 0};
  if (::write(cmd[1], &q, sizeof q) != sizeof q) kill(child, SIGKILL);
  int st;
  while (waitpid(child, &st, WNOHANG) == 0) server->step(b.now(), 10'000'000);
  server->gone(child);
  if (reads) {
    const double bridge_ns = double(bridge_total) / double(reads);
    const double native_ns = double(native_total) / double(reads);
    state.counters["bridge_ns"] = bridge_ns;
    state.counters["native_pipe_rtt_ns"] = native_ns;
    state.counters["ratio"] = bridge_ns / native_ns;
    state.SetItemsProcessed(reads);
  }
  for (int fd : {cmd[0], cmd[1], res[0], res[1], ping[0], ping[1], pong[0], pong[1]}) ::close(fd);
}
BENCHMARK(BM_BridgeOneByteRead)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
#endif
