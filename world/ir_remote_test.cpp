#include "world/ir_remote.h"

#include <world/ir/protocol.h>

#include <gtest/gtest.h>

#include <vector>

namespace world {
namespace {

using hw::s3c6410::Port;

class IrRemoteTest : public ::testing::Test {
 protected:
  explicit IrRemoteTest(twin::Options o = {}) : k(o) {
    twin::Kernel::report_hook() = [](const std::string& r) { ADD_FAILURE() << "kernel report: " << r; };
    gpio.watch([this](Port p, unsigned pin, bool level) {
      if (p == Port::M && pin == IrRemote::PIN) seen.push_back({k.now(), level});
    });
  }
  ~IrRemoteTest() override { twin::Kernel::report_hook() = nullptr; }
  void run_to(twin::ns_t t) {
    while (k.events().run_next(t)) {
    }
    k.events().advance_to(t);
  }
  twin::Kernel k;
  hw::s3c6410::Gpio gpio{k};
  IrRemote remote{k, gpio};
  std::vector<IrRemote::PinEdge> seen;
};

TEST_F(IrRemoteTest, PlaysMarksLowWithTheReceiverDelays) {
  EXPECT_TRUE(gpio.pad_level(Port::M, IrRemote::PIN)) << "idle high from the start";
  const std::vector<std::uint32_t> code = {9000, 4500, 560, 560, 560};
  ASSERT_TRUE(remote.play(code));
  EXPECT_TRUE(remote.playing());
  EXPECT_EQ(remote.busy_until(), 15'180'000);
  run_to(twin::ms(50));
  using E = IrRemote::PinEdge;
  const std::vector<E> expect = {{237'000, false},   {9'263'000, true},   {13'737'000, false},
                                 {14'323'000, true}, {14'857'000, false}, {15'443'000, true}};
  ASSERT_EQ(seen.size(), expect.size());
  for (std::size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(seen[i].t, expect[i].t) << i;
    EXPECT_EQ(seen[i].level, expect[i].level) << i;
  }
  EXPECT_EQ(remote.history().size(), expect.size());
  EXPECT_FALSE(remote.playing());
}

TEST_F(IrRemoteTest, CodesQueueAfterTheOneBefore) {
  const std::vector<std::uint32_t> a = {1000, 2000};  // ends with a space: 3 ms in all
  const std::vector<std::uint32_t> b = {500};
  ASSERT_TRUE(remote.play(a));
  ASSERT_TRUE(remote.play(b));
  EXPECT_EQ(remote.queued(), 2u);
  run_to(twin::ms(10));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].t, 3'000'000 + 237'000) << "b starts when a's final space is over";
  EXPECT_EQ(seen[3].t, 3'500'000 + 263'000);
  // Later codes start now when the remote is idle.
  ASSERT_TRUE(remote.play(b));
  run_to(twin::ms(20));
  EXPECT_EQ(seen[4].t, twin::ms(10) + 237'000);
}

TEST_F(IrRemoteTest, EncodedCodesHaveTheDelaysInTheirCarrierPeriods) {
  const auto rc5 = world::ir::encode({world::ir::Protocol::RC5, 5, 12});
  ASSERT_TRUE(rc5.ok());
  ASSERT_EQ(rc5->carrier_hz.value_or(0), 36'000u);
  ASSERT_TRUE(remote.play(*rc5));
  run_to(twin::sec(1));
  ASSERT_EQ(seen.size(), rc5->us.size() + 1);
  // 9 and 10 periods of 36 kHz.
  EXPECT_EQ(seen[0].t, 237'000 * 38 / 36);
  EXPECT_EQ(seen[1].t, twin::ns_t(rc5->us[0]) * 1000 + 263'000 * 38 / 36);
}

TEST_F(IrRemoteTest, RefusesBadCodesAndCancels) {
  EXPECT_FALSE(remote.play(std::vector<std::uint32_t>{}));
  EXPECT_FALSE(remote.play(std::vector<std::uint32_t>{100, 0, 100}));
  EXPECT_FALSE(remote.play(std::vector<std::uint32_t>{16'777'216}));
  EXPECT_FALSE(remote.play(std::vector<std::uint32_t>(IrRemote::DURATIONS_MAX + 1, 10)));
  for (std::size_t i = 0; i < IrRemote::CODES_MAX; ++i) ASSERT_TRUE(remote.play(std::vector<std::uint32_t>{100}));
  EXPECT_FALSE(remote.play(std::vector<std::uint32_t>{100}));
  run_to(500'000);  // in the second mark
  EXPECT_FALSE(gpio.pad_level(Port::M, IrRemote::PIN));
  remote.cancel();
  EXPECT_TRUE(gpio.pad_level(Port::M, IrRemote::PIN));
  EXPECT_FALSE(remote.playing());
  const std::size_t n = seen.size();
  run_to(twin::sec(1));
  EXPECT_EQ(seen.size(), n);
  ASSERT_TRUE(remote.play(std::vector<std::uint32_t>{100}));
  run_to(twin::sec(2));
  EXPECT_EQ(seen.size(), n + 2);
}

// A whole chaos-mode run of one code: the pin edges.
std::vector<IrRemote::PinEdge> chaos_run(std::uint64_t seed, const std::vector<std::uint32_t>& code) {
  twin::Options o;
  o.chaos = true;
  o.seed = seed;
  twin::Kernel k(o);
  hw::s3c6410::Gpio gpio{k};
  IrRemote remote{k, gpio};
  EXPECT_TRUE(remote.play(code));
  while (k.events().run_next(twin::sec(1))) {
  }
  return remote.history();
}

TEST(IrRemoteChaosTest, JitterStaysWithinItsBoundAndRepeatsFromTheSeed) {
  std::vector<std::uint32_t> code;
  for (int i = 0; i < 201; ++i) code.push_back(i % 2 ? 30 : 560);  // spaces shorter than the jitter
  const auto seen = chaos_run(7, code);
  ASSERT_EQ(seen.size(), code.size() + 1);
  twin::ns_t light = 0;
  bool jittered = false;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const twin::ns_t nominal = light + (seen[i].level ? 263'000 : 237'000);
    EXPECT_GE(seen[i].t, nominal) << i;
    if (i > 0) {
      EXPECT_GT(seen[i].t, seen[i - 1].t) << "edges never cross";
      // Later than its bound only when pushed by the edge before.
      if (seen[i].t > nominal + 52'000) {
        EXPECT_EQ(seen[i].t, seen[i - 1].t + 1) << i;
      }
    }
    if (seen[i].t != nominal) jittered = true;
    EXPECT_EQ(seen[i].level, i % 2 == 1);
    if (i < code.size()) light += twin::ns_t(code[i]) * 1000;
  }
  EXPECT_TRUE(jittered);
  const auto again = chaos_run(7, code);
  ASSERT_EQ(again.size(), seen.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(again[i].t, seen[i].t) << "same seed, same edges";
  const auto other = chaos_run(8, code);
  bool differs = false;
  for (std::size_t i = 0; i < seen.size(); ++i) differs |= other[i].t != seen[i].t;
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace world
