#include "world/ir_observer.h"

#include <hw/fpga/ir.h>

#include <gtest/gtest.h>

#include <vector>

namespace world {
namespace {

class IrObserverTest : public ::testing::Test {
 protected:
  IrObserverTest() {
    twin::Kernel::report_hook() = [](const std::string& r) { ADD_FAILURE() << "kernel report: " << r; };
    obs.on_envelope([this](bool level) { envelope.push_back({k.now(), level}); });
  }
  ~IrObserverTest() override { twin::Kernel::report_hook() = nullptr; }
  void run_to(twin::ns_t t) {
    while (k.events().run_next(t)) {
    }
    k.events().advance_to(t);
  }
  // `cycles` of a square wave from t: high for `high` ns of every `period`.
  twin::ns_t carrier(twin::ns_t t, unsigned cycles, twin::ns_t period, twin::ns_t high) {
    for (unsigned c = 0; c < cycles; ++c) {
      k.events().at(t + c * period, [this] { obs.light(true); });
      k.events().at(t + c * period + high, [this] { obs.light(false); });
    }
    return t + (cycles - 1) * period + high;  // the last fall
  }
  twin::Kernel k;
  IrObserver obs{k, 3};
  struct Change {
    twin::ns_t t;
    bool level;
  };
  std::vector<Change> envelope;
};

TEST_F(IrObserverTest, MeasuresBurstsPausesCarrierAndDuty) {
  // 38,018 Hz at 50 % (the module's software carrier), then 1 ms dark, then
  // 40 kHz at 1/3 with a 60 us hole inside it (still one burst).
  const twin::ns_t end1 = carrier(1'000'000, 20, 26'303, 13'151);
  const twin::ns_t start2 = end1 + 1'000'000;
  const twin::ns_t mid = carrier(start2, 10, 25'000, 8'333);
  const twin::ns_t end2 = carrier(mid + 60'000, 10, 25'000, 8'333);
  run_to(end2 + IrObserver::BURST_GAP_NS - 1);
  EXPECT_EQ(obs.take().segments.size(), 2u) << "the second burst is not over yet";
  run_to(end2 + IrObserver::BURST_GAP_NS);
  const auto s = obs.take().segments;
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].burst);
  EXPECT_EQ(s[0].start, start2);
  EXPECT_EQ(s[0].length, end2 - start2);
  EXPECT_EQ(s[0].cycles, 20u);
  EXPECT_TRUE(obs.take().segments.empty());
}

TEST_F(IrObserverTest, SegmentsInOrderWithTheirMeasures) {
  const twin::ns_t end1 = carrier(1'000'000, 20, 26'303, 13'151);
  const twin::ns_t start2 = end1 + 2'000'000;
  const twin::ns_t end2 = carrier(start2, 8, 25'000, 8'333);
  run_to(end2 + twin::ms(1));
  const auto s = obs.take().segments;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_TRUE(s[0].burst);
  EXPECT_EQ(s[0].start, 1'000'000);
  EXPECT_EQ(s[0].length, end1 - 1'000'000);
  EXPECT_EQ(s[0].cycles, 20u);
  EXPECT_NEAR(s[0].carrier_hz, 38'018.5, 1.0);
  EXPECT_NEAR(s[0].duty, 0.5, 0.001);
  EXPECT_FALSE(s[1].burst);
  EXPECT_EQ(s[1].start, end1);
  EXPECT_EQ(s[1].length, 2'000'000);
  EXPECT_NEAR(s[2].carrier_hz, 40'000.0, 0.5);
  EXPECT_NEAR(s[2].duty, 1.0 / 3, 0.001);
  // The envelope: low from each burst's start to its end, both a gap later.
  const twin::ns_t g = IrObserver::BURST_GAP_NS;
  ASSERT_EQ(envelope.size(), 4u);
  EXPECT_EQ(envelope[0].t, 1'000'000 + g);
  EXPECT_FALSE(envelope[0].level);
  EXPECT_EQ(envelope[1].t, end1 + g);
  EXPECT_TRUE(envelope[1].level);
  EXPECT_EQ(envelope[2].t, start2 + g);
  EXPECT_EQ(envelope[3].t, end2 + g);
}

TEST_F(IrObserverTest, SteadyLightAndShortBursts) {
  k.events().at(1000, [this] { obs.light(true); });
  k.events().at(900'000, [this] { obs.light(false); });  // 0.9 ms of steady light
  carrier(2'000'000, 1, 26'303, 13'151);                 // a single cycle
  run_to(twin::ms(5));
  const auto s = obs.take().segments;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].length, 899'000);
  EXPECT_EQ(s[0].cycles, 1u);
  EXPECT_EQ(s[0].carrier_hz, 0.0) << "no frequency from one cycle";
  EXPECT_EQ(s[2].length, 13'151);
  ASSERT_EQ(envelope.size(), 4u);
  EXPECT_EQ(envelope[2].t, 2'000'000 + IrObserver::BURST_GAP_NS);
  EXPECT_EQ(envelope[3].t, 2'013'151 + IrObserver::BURST_GAP_NS);
}

// Codes end at a 100 ms dark gap and are decoded; an NEC frame with two
// repeat codes sent as a 38 kHz carrier decodes to its message.
TEST_F(IrObserverTest, CodesAreCutAtSilencesAndDecoded) {
  world::ir::Message m{world::ir::Protocol::NEC, 0x04, 0x08, false, 2};
  const auto code = world::ir::encode(m);
  ASSERT_TRUE(code.ok());
  const twin::ns_t t0 = 1'000'000;
  twin::ns_t t = t0;
  for (std::size_t i = 0; i < code->us.size(); ++i) {
    const twin::ns_t d = twin::ns_t(code->us[i]) * 1000;
    if (i % 2 == 0) carrier(t, unsigned(d / 26'316), 26'316, 13'158);
    t += d;
  }
  // A second, different code 200 ms later.
  const auto other = world::ir::encode({world::ir::Protocol::NEC, 0x10, 0x20});
  ASSERT_TRUE(other.ok());
  twin::ns_t t2 = t + twin::ms(200);
  for (std::size_t i = 0; i < other->us.size(); ++i) {
    const twin::ns_t d = twin::ns_t(other->us[i]) * 1000;
    if (i % 2 == 0) carrier(t2, unsigned(d / 26'316), 26'316, 13'158);
    t2 += d;
  }
  run_to(t + twin::ms(50));
  EXPECT_TRUE(obs.take().codes.empty()) << "the first code has not been silent for 100 ms yet";
  run_to(t2 + twin::ms(150));
  const auto r = obs.take();
  ASSERT_EQ(r.codes.size(), 2u);
  EXPECT_EQ(r.codes[0].start, t0);
  ASSERT_TRUE(r.codes[0].message.has_value()) << r.codes[0].why;
  EXPECT_EQ(*r.codes[0].message, m);
  ASSERT_TRUE(r.codes[1].message.has_value()) << r.codes[1].why;
  EXPECT_EQ(r.codes[1].message->address, 0x10u);
  EXPECT_EQ(r.codes[1].message->command, 0x20u);
  EXPECT_EQ(r.codes[0].code.us.size(), code->us.size());
}

TEST(IrObserversTest, EachPortSeesOnlyItsOwnLight) {
  twin::Kernel k;
  hw::fpga::IrPorts ports{k};
  IrObservers obs{k, ports};
  ports.mmio_write(2 * hw::fpga::IrPorts::PORT_STRIDE, hw::fpga::IrPorts::SELECT, 2);  // port 3
  for (int i = 0; i < 10; ++i) {
    k.events().at(1000 + i * 26'000, [&] { ports.set_emitter(true); });
    k.events().at(14'000 + i * 26'000, [&] { ports.set_emitter(false); });
  }
  while (k.events().run_next(twin::ms(2))) {
  }
  for (unsigned p = 1; p <= IrObservers::PORTS; ++p)
    EXPECT_EQ(obs.port(p).take().segments.size(), p == 3 ? 1u : 0u) << p;
}

}  // namespace
}  // namespace world
