#include "pwm.h"

#include <gtest/gtest.h>
#include <soc/pwm.h>

#include <utility>
#include <vector>

namespace hw::s3c6410 {
namespace {

namespace p = soc::pwm;

// TCON bits of timers 0 and 1.
constexpr std::uint32_t T0_START = 1u << 0, T0_UPDATE = 1u << 1, T0_INVERT = 1u << 2, T0_RELOAD = 1u << 3;
constexpr std::uint32_t T1_START = 1u << 8, T1_UPDATE = 1u << 9, T1_RELOAD = 1u << 11;

class PwmTest : public ::testing::Test {
 protected:
  PwmTest() {
    twin::Kernel::report_hook() = [](const std::string& r) { ADD_FAILURE() << "kernel report: " << r; };
  }
  ~PwmTest() override { twin::Kernel::report_hook() = nullptr; }

  void write(std::uint32_t off, std::uint32_t v) { pwm.mmio_write(off, v, 4); }
  std::uint32_t read(std::uint32_t off) { return pwm.mmio_read(off, 4); }
  // Runs the model's own events up to absolute time t (the irq layer is not
  // run, so the outputs stay as the model computes them).
  void run_to(twin::ns_t t) {
    while (k.events().run_next(t)) {
    }
    k.events().advance_to(t);
  }
  // Timer 0 (or 1) at 33 MHz (prescaler 1, divider 1/1), loaded with tcnt,
  // not started.
  void setup(unsigned n, std::uint32_t tcnt, std::uint32_t tcmp, std::uint32_t extra_tcon) {
    write(p::TCFG0, (read(p::TCFG0) & ~0xFFu) | 1);
    write(p::TCFG1, read(p::TCFG1) & ~(0xFu << (4 * n)));
    write(n == 0 ? p::TCNTB0 : p::TCNTB1, tcnt);
    write(n == 0 ? p::TCMPB0 : p::TCMPB1, tcmp);
    write(p::TCON, read(p::TCON) | extra_tcon | (n == 0 ? T0_UPDATE : T1_UPDATE));
  }
  void start(unsigned n) {
    const std::uint32_t s = n == 0 ? T0_START : T1_START, u = n == 0 ? T0_UPDATE : T1_UPDATE;
    write(p::TCON, (read(p::TCON) | s) & ~u);
  }
  bool status(unsigned n) { return read(p::TINT_CSTAT) & (1u << (5 + n)); }

  twin::Kernel k;
  Pwm pwm{k};
};

TEST_F(PwmTest, ResetValues) {
  const std::uint32_t offsets[] = {p::TCFG0,  p::TCFG1,  p::TCON,   p::TCNTB0, p::TCMPB0,    p::TCNTB1,
                                   p::TCMPB1, p::TCNTB2, p::TCNTB3, p::TCNTB4, p::TINT_CSTAT};
  for (std::uint32_t off : offsets) write(off, 0xFFFFFFFF);
  pwm.reset();
  for (std::uint32_t off : offsets) EXPECT_EQ(pwm.reg(off), off == p::TCFG0 ? 0x101u : 0u) << pwm.reg_name(off);
  for (std::uint32_t off : {p::TCNTO0, p::TCNTO1, p::TCNTO2, p::TCNTO3, p::TCNTO4})
    EXPECT_EQ(read(off), 0u) << pwm.reg_name(off);
  EXPECT_EQ(pwm.reg_name(0x28), "TCMPB2");
  EXPECT_EQ(pwm.reg_name(0x40), "TCNTO4");
  EXPECT_EQ(pwm.timer_clock_hz(0), 33'000'000);
  EXPECT_EQ(pwm.timer_clock_hz(2), 33'000'000);
}

TEST_F(PwmTest, ClockFromPrescalerAndDivider) {
  struct Case {
    std::uint32_t tcfg0, tcfg1;
    std::int64_t hz0, hz1, hz4;
  };
  const Case cases[] = {
      {0x00000001, 0x00000000, 33'000'000, 33'000'000, 66'000'000},
      {0x00000000, 0x00000010, 66'000'000, 33'000'000, 66'000'000},
      {0x00000A05, 0x00040003, 1'375'000, 11'000'000, 375'000},
      {0x000000FF, 0x00000040, 257'812, 16'113, 66'000'000},
  };
  for (const Case& c : cases) {
    write(p::TCFG0, c.tcfg0);
    write(p::TCFG1, c.tcfg1);
    EXPECT_EQ(pwm.timer_clock_hz(0), c.hz0) << std::hex << c.tcfg0 << " " << c.tcfg1;
    EXPECT_EQ(pwm.timer_clock_hz(1), c.hz1) << std::hex << c.tcfg0 << " " << c.tcfg1;
    EXPECT_EQ(pwm.timer_clock_hz(4), c.hz4) << std::hex << c.tcfg0 << " " << c.tcfg1;
  }
}

TEST_F(PwmTest, CountsDownAndInterruptsAtTheEndOfEachPeriod) {
  write(p::TINT_CSTAT, 0x01);  // timer 0 interrupt enabled
  setup(0, 99, 0, T0_RELOAD);
  EXPECT_EQ(read(p::TCNTO0), 99u);
  start(0);
  run_to(303);  // 9.999 periods of 30.303 ns
  EXPECT_EQ(read(p::TCNTO0), 90u);
  run_to(304);
  EXPECT_EQ(read(p::TCNTO0), 89u);
  // 100 periods end at 3030.3 ns: the interrupt comes at 3031, not before.
  run_to(3030);
  EXPECT_EQ(read(p::TCNTO0), 0u);
  EXPECT_FALSE(status(0));
  EXPECT_FALSE(pwm.line_output(0));
  run_to(3031);
  EXPECT_TRUE(status(0));
  EXPECT_TRUE(pwm.line_output(0));
  EXPECT_EQ(read(p::TCNTO0), 99u);  // reloaded
  // Status is write-one-to-clear; a write of the enable alone keeps it.
  write(p::TINT_CSTAT, 0x01);
  EXPECT_TRUE(status(0));
  write(p::TINT_CSTAT, 0x21);
  EXPECT_FALSE(status(0));
  EXPECT_FALSE(pwm.line_output(0));
  // The second period ends exactly 200 timer periods after the start: no drift.
  run_to(6060);
  EXPECT_FALSE(status(0));
  run_to(6061);
  EXPECT_TRUE(status(0));
}

TEST_F(PwmTest, OneShotStopsAtZero) {
  write(p::TINT_CSTAT, 0x02);
  setup(1, 9, 0, 0);  // no auto-reload
  start(1);
  run_to(10'000);
  EXPECT_TRUE(status(1));
  EXPECT_EQ(read(p::TCNTO1), 0u);
  write(p::TINT_CSTAT, 0x02 | (1u << 6));
  run_to(20'000);
  EXPECT_FALSE(status(1));
  EXPECT_EQ(k.events().size(), 0u);  // nothing left counting
}

TEST_F(PwmTest, StopPausesAndStartContinues) {
  setup(1, 33'000'000, 0, T1_RELOAD);
  start(1);
  run_to(twin::ms(1));
  EXPECT_EQ(read(p::TCNTO1), 32'967'000u);  // 33,000 counts in 1 ms
  write(p::TCON, read(p::TCON) & ~T1_START);
  run_to(twin::ms(5));
  EXPECT_EQ(read(p::TCNTO1), 32'967'000u);
  start(1);
  run_to(twin::ms(6));
  EXPECT_EQ(read(p::TCNTO1), 32'934'000u);
  // Timer 0 set-up and start leave timer 1 counting undisturbed.
  setup(0, 1000, 0, T0_RELOAD);
  start(0);
  run_to(twin::ms(7));
  EXPECT_EQ(read(p::TCNTO1), 32'901'000u);
  // Manual update reloads while held.
  write(p::TCON, read(p::TCON) | T1_UPDATE);
  EXPECT_EQ(read(p::TCNTO1), 33'000'000u);
  run_to(twin::ms(8));
  EXPECT_EQ(read(p::TCNTO1), 33'000'000u);
}

// Stop with the manual-update bit set, then start with it cleared: the
// count starts again from TCNTBn (a plain stop and start would continue from
// the held count, as the test above shows).
TEST_F(PwmTest, ManualUpdateRestartsTheCountFromTheBuffer) {
  setup(1, 33'000'000, 0, T1_RELOAD);
  start(1);
  run_to(twin::ms(2));
  ASSERT_EQ(read(p::TCNTO1), 32'934'000u);
  write(p::TCON, (read(p::TCON) & ~T1_START) | T1_UPDATE);
  EXPECT_EQ(read(p::TCNTO1), 33'000'000u);
  start(1);
  run_to(twin::ms(3));
  EXPECT_EQ(read(p::TCNTO1), 32'967'000u);
  // A new buffer value with the bit set while running: loaded at once, held
  // while the bit stays set, counted from once it is cleared.
  write(p::TCON, read(p::TCON) | T1_UPDATE);
  write(p::TCNTB1, 1000);
  EXPECT_EQ(read(p::TCNTO1), 1000u);
  run_to(twin::ms(4));
  EXPECT_EQ(read(p::TCNTO1), 1000u);
  start(1);
  run_to(twin::ms(4) + 10'000);  // 330 counts
  EXPECT_EQ(read(p::TCNTO1), 670u);
}

// The carrier timer of the infra-red port: TCNTB0 = 433 at 33 MHz ends a
// period every 434 counts (13151.5 ns), so two periods make 38,018 Hz.
TEST_F(PwmTest, PeriodIsTheBufferPlusOneCount) {
  std::vector<twin::ns_t> ends;
  write(p::TINT_CSTAT, 0x01);
  setup(0, 433, 0, T0_RELOAD);
  start(0);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(k.events().size() > 0);
    while (!status(0)) ASSERT_TRUE(k.events().run_next(twin::ms(1)));
    ends.push_back(k.now());
    write(p::TINT_CSTAT, 0x01 | (1u << 5));
  }
  EXPECT_EQ(ends, (std::vector<twin::ns_t>{13152, 26304, 39455, 52607}));  // no drift: ceil(k * 13151.5)
}

TEST_F(PwmTest, MaskedTimerSetsNoStatus) {
  setup(0, 9, 0, T0_RELOAD);
  pwm.irq_unmask(Pwm::IRQ_TIMER0);
  EXPECT_EQ(read(p::TINT_CSTAT), 0x01u);
  start(0);
  run_to(1000);
  EXPECT_TRUE(pwm.line_output(0));
  pwm.irq_ack(Pwm::IRQ_TIMER0);
  EXPECT_FALSE(status(0));
  pwm.irq_mask(Pwm::IRQ_TIMER0);
  run_to(2000);
  EXPECT_FALSE(status(0));
  EXPECT_EQ(read(p::TINT_CSTAT), 0u);
}

TEST_F(PwmTest, ToutFollowsCompare) {
  std::vector<std::pair<twin::ns_t, bool>> edges;
  pwm.on_tout([&](unsigned n, bool level) {
    if (n == 0) edges.emplace_back(k.now(), level);
  });
  setup(0, 99, 49, T0_RELOAD);  // low for 50 periods, high for 50
  start(0);
  EXPECT_FALSE(pwm.tout(0));
  run_to(6100);
  // High at 50 periods (1515.2 ns), low at the reload (3030.3), and again.
  const std::vector<std::pair<twin::ns_t, bool>> expect = {
      {0, false}, {1516, true}, {3031, false}, {4546, true}, {6061, false}};
  EXPECT_EQ(edges, expect);
  write(p::TCON, read(p::TCON) | T0_INVERT);
  EXPECT_TRUE(pwm.tout(0));
}

TEST_F(PwmTest, UnimplementedAccessesAreReported) {
  k.bus().attach(0x7F006000, Pwm::WINDOW_SIZE, &pwm, "PWM");
  EXPECT_EQ(k.bus().read(*k.bus().find(0x7F006000), 0x48, 4), 0u);
  EXPECT_TRUE(k.log().contains("hw: PWM: read of unimplemented offset 0x00000048"));
  write(p::TCNTO1, 5);
  EXPECT_TRUE(k.log().contains("hw: PWM: write of 0x00000005 to read-only TCNTO1 ignored"));
  write(p::TCFG1, 0x5);  // timer 0 from TCLK
  setup(1, 10, 0, 0);
  write(p::TCON, T0_START);
  EXPECT_TRUE(k.log().contains("hw: PWM: timer 0 clocked from TCLK, which is not modelled"));
  EXPECT_EQ(pwm.timer_clock_hz(0), 0);
}

}  // namespace
}  // namespace hw::s3c6410
