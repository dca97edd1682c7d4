// Chaos mode: bus accesses and device hand-overs take seed-drawn extra
// time, so interrupts land at other instructions of the drivers from seed
// to seed. Whatever the interleaving, no byte may be lost, duplicated or
// reordered, and no kernel report may appear; and the seeds must really
// give different timings, or the test would prove nothing.
#include "board/board.h"
#include "tests/support/testing.h"

#include <drivers/fpga_uart/fpga_uart.h>
#include <kernel/core.h>
#include <linux/fs.h>
#include <world/serial.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> pattern(std::size_t n, unsigned salt) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + salt + (i >> 8));
  return v;
}

int configure(twin::Process& p, int fd, std::uint32_t baud) {
  const fpga_uart::FPGA_uart r{baud, 8, 0, 1, 0};
  return static_cast<int>(p.ioctl(fd, fpga_uart::FPGA_IOCTL_SET_LINE, p.put(&r, sizeof r)));
}

TEST(ChaosTest, SerialTrafficSurvivesEveryInterleaving) {
  board::testing::install_report_hook();
  constexpr std::uint64_t kSeeds = 12;
  // Per seed: when each byte reached the writer's peer, and when each read
  // returned.
  std::set<std::vector<twin::ns_t>> timings;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("reproduce with --seed " + std::to_string(seed) + " --chaos");
    board::BoardOptions o;
    o.sim.seed = seed;
    o.sim.chaos = true;
    board::Board b(o);
    ASSERT_EQ(b.insmod("FPGA_Tavrel_uart"), 0);
    // Two readers on two ports sharing EINT18, a writer on a third port.
    twin::Process& r0 = b.spawn("reader0");
    twin::Process& r1 = b.spawn("reader1");
    twin::Process& w = b.spawn("writer");
    const int fd0 = r0.open("/dev/FPGA_Tavrel00", O_RDWR);
    const int fd1 = r1.open("/dev/FPGA_Tavrel01", O_RDWR);
    const int fdw = w.open("/dev/FPGA_Tavrel02", O_RDWR);
    ASSERT_GE(fd0, 0);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fdw, 0);
    ASSERT_EQ(configure(r0, fd0, 115200), 0);
    ASSERT_EQ(configure(r1, fd1, 230400), 0);
    ASSERT_EQ(configure(w, fdw, 115200), 0);

    const auto in0 = pattern(700, 1), in1 = pattern(900, 2), out = pattern(300, 3);
    b.serial().peer(0).send(std::span<const std::uint8_t>(in0));
    b.serial().peer(1).send(std::span<const std::uint8_t>(in1));
    const std::uint64_t wbuf = w.put(out.data(), out.size());
    auto wc = w.write_async(fdw, wbuf, out.size());

    std::vector<std::uint8_t> got0, got1;
    std::vector<twin::ns_t> timing;
    const std::uint64_t b0 = r0.alloc(4096), b1 = r1.alloc(4096);
    // Reads of odd sizes, so that the ring's two-piece copies come up.
    struct Reader {
      twin::Process& p;
      int fd;
      std::uint64_t buf;
      std::size_t chunk, want;
      std::vector<std::uint8_t>& got;
      std::vector<twin::ns_t>& timing;
      board::Board& b;
      twin::Process::Call call;
      void poll() {
        if (!call.done()) return;
        timing.push_back(b.now());
        if (call.result() > 0) {
          auto bytes = p.get(buf, static_cast<std::size_t>(call.result()));
          got.insert(got.end(), bytes.begin(), bytes.end());
        }
        call = {};
        if (got.size() < want) call = p.read_async(fd, buf, chunk);
      }
      bool finished() const { return got.size() >= want && !call.st; }
    };
    Reader rd0{r0, fd0, b0, 37, in0.size(), got0, timing, b, r0.read_async(fd0, b0, 37)};
    Reader rd1{r1, fd1, b1, 101, in1.size(), got1, timing, b, r1.read_async(fd1, b1, 101)};
    const bool done = b.run_until(
        [&] {
          rd0.poll();
          rd1.poll();
          return rd0.finished() && rd1.finished() && wc.done() && b.serial().peer(2).received().size() >= out.size();
        },
        twin::sec(10));
    ASSERT_TRUE(done) << "got " << got0.size() << "/" << in0.size() << " and " << got1.size() << "/" << in1.size();
    EXPECT_EQ(got0, in0);
    EXPECT_EQ(got1, in1);
    EXPECT_EQ(wc.result(), static_cast<long>(out.size()));
    std::vector<std::uint8_t> sent;
    for (const auto& rb : b.serial().peer(2).received()) {
      EXPECT_FALSE(rb.framing_error || rb.parity_error);
      sent.push_back(rb.byte);
      timing.push_back(rb.time_ns);
    }
    EXPECT_EQ(sent, out);
    EXPECT_EQ(b.kernel().bug_count() + b.kernel().oops_count(), 0u);
    timings.insert(timing);
  }
  EXPECT_EQ(timings.size(), kSeeds) << "seeds that gave the same timing: chaos mode varies nothing";
}

}  // namespace
