#include "gpio.h"

#include <gtest/gtest.h>
#include <linux/interrupt.h>
#include <twin/process.h>
#include <soc/gpio.h>

#include <tuple>
#include <vector>

namespace hw::s3c6410 {
namespace {

namespace g = soc::gpio;

class GpioTest : public ::testing::Test {
 protected:
  GpioTest() {
    twin::Kernel::report_hook() = [](const std::string& r) { ADD_FAILURE() << "kernel report: " << r; };
  }
  ~GpioTest() override { twin::Kernel::report_hook() = nullptr; }

  void write(std::uint32_t off, std::uint32_t v) { gpio.mmio_write(off, v, 4); }
  std::uint32_t read(std::uint32_t off) { return gpio.mmio_read(off, 4); }
  void rmw(std::uint32_t off, std::uint32_t mask, std::uint32_t bits) {
    write(off, (read(off) & ~mask) | bits);
  }
  // Line n configured as a source with `trigger`, its pin with no pull,
  // nothing pending.
  void setup_line(unsigned line, std::uint32_t trigger) {
    if (line < 16) {
      rmw(g::GPNCON, g::con2_mask(line), 2u << g::con2_shift(line));
      rmw(g::GPNPUD, g::pud_mask(line), 0);
    } else if (line < 23) {
      const unsigned pin = line - 8;
      rmw(pin < 8 ? g::GPLCON0 : g::GPLCON1, g::con4_mask(pin), 3u << g::con4_shift(pin));
      rmw(g::GPLPUD, g::pud_mask(pin), 0);
    } else {
      const unsigned pin = line - 23;
      rmw(g::GPMCON, g::con4_mask(pin), 3u << g::con4_shift(pin));
      rmw(g::GPMPUD, g::pud_mask(pin), 0);
    }
    const std::uint32_t con = line < 16 ? g::EINT0CON0 : g::EINT0CON1;
    rmw(con, g::eint_con_mask(line), trigger << g::eint_con_shift(line));
    write(g::EINT0PEND, g::eint_bit(line));
  }
  static std::pair<Port, unsigned> line_pin(unsigned line) {
    if (line < 16) return {Port::N, line};
    if (line < 23) return {Port::L, line - 8};
    return {Port::M, line - 23};
  }
  bool pending(unsigned line) { return read(g::EINT0PEND) & g::eint_bit(line); }

  twin::Kernel k;
  Gpio gpio{k};
};

TEST_F(GpioTest, ResetValues) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expect = {
      {g::GPFCON, 0x00000000}, {g::GPFDAT, 0x00000000}, {g::GPFPUD, 0x55555555},
      {g::GPLCON0, 0x22222222}, {g::GPLCON1, 0x02222222}, {g::GPLPUD, 0x15555555},
      {g::GPMCON, 0x00222222}, {g::GPMPUD, 0x000002AA}, {g::GPNCON, 0x00000000},
      {g::GPNDAT, 0x00000000}, {g::GPNPUD, 0x55555555}, {g::EINT0CON0, 0},
      {g::EINT0CON1, 0}, {g::EINT0FLTCON0, 0}, {g::EINT0FLTCON3, 0},
      {g::EINT0MASK, 0x0FFFFFFF}, {g::EINT0PEND, 0},
  };
  // Scribble over everything first: reset() must bring each value back.
  for (auto [off, v] : expect) write(off, 0xFFFFFFFF);
  gpio.reset();
  for (auto [off, v] : expect) EXPECT_EQ(gpio.reg(off), v) << gpio.reg_name(off);
  // GPM0-4 come out of reset pulled up.
  EXPECT_EQ(read(g::GPMDAT), 0x1Fu);
  EXPECT_EQ(gpio.pin_function(Port::L, 10), 2u);
}

TEST_F(GpioTest, ReservedBitsReadZero) {
  write(g::GPLCON1, 0xFFFFFFFF);
  write(g::GPMCON, 0xFFFFFFFF);
  write(g::EINT0CON1, 0xFFFFFFFF);
  write(g::EINT0MASK, 0xFFFFFFFF);
  EXPECT_EQ(read(g::GPLCON1), 0x0FFFFFFFu);
  EXPECT_EQ(read(g::GPMCON), 0x00FFFFFFu);
  EXPECT_EQ(read(g::EINT0CON1), 0x00777777u);
  EXPECT_EQ(read(g::EINT0MASK), 0x0FFFFFFFu);
}

TEST_F(GpioTest, PadLevels) {
  struct Case {
    const char* what;
    unsigned fn;       // GPNCON field of GPN5
    unsigned pud;      // GPNPUD field
    int drive;         // -1 not driven, else level
    unsigned dat;      // latch bit
    bool pad;
  };
  const Case cases[] = {
      {"output shows its latch 1", 1, 1, -1, 1, true},
      {"output shows its latch 0", 1, 2, -1, 0, false},
      {"output wins over an outside driver", 1, 0, 1, 0, false},
      {"input driven high", 0, 1, 1, 0, true},
      {"input driven low against pull-up", 0, 2, 0, 1, false},
      {"input pulled up", 0, 2, -1, 0, true},
      {"input pulled down", 0, 1, -1, 1, false},
      {"EINT function reads the driven pad", 2, 0, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gpio.undrive(Port::N, 5);
    rmw(g::GPNDAT, 1u << 5, c.dat << 5);
    rmw(g::GPNPUD, g::pud_mask(5), c.pud << g::pud_shift(5));
    rmw(g::GPNCON, g::con2_mask(5), c.fn << g::con2_shift(5));
    if (c.drive >= 0) gpio.drive(Port::N, 5, c.drive);
    EXPECT_EQ(gpio.pad_level(Port::N, 5), c.pad);
    EXPECT_EQ(gpio.is_output(Port::N, 5), c.fn == 1);
    // GPNDAT reads the latch for an output and the pad otherwise.
    EXPECT_EQ(bool(read(g::GPNDAT) & (1u << 5)), c.fn == 1 ? bool(c.dat) : c.pad);
  }
}

TEST_F(GpioTest, FloatingPadKeepsLevelAndWatchersSeeChanges) {
  std::vector<std::tuple<Port, unsigned, bool>> seen;
  gpio.watch([&](Port p, unsigned pin, bool level) { seen.emplace_back(p, pin, level); });
  write(g::GPLPUD, read(g::GPLPUD) & ~g::pud_mask(10));  // GPL10 no pull, still 0
  gpio.drive(Port::L, 10, true);
  gpio.undrive(Port::L, 10);
  EXPECT_TRUE(gpio.pad_level(Port::L, 10));  // floating: keeps the last level
  rmw(g::GPLPUD, g::pud_mask(10), 1u << g::pud_shift(10));  // pull-down takes it
  EXPECT_FALSE(gpio.pad_level(Port::L, 10));
  // An output whose latch changes is a change of the pad too.
  rmw(g::GPNCON, g::con2_mask(9), 1u << g::con2_shift(9));
  write(g::GPNDAT, 1u << 9);
  write(g::GPNDAT, 1u << 9);  // no change, no report
  using T = std::tuple<Port, unsigned, bool>;
  EXPECT_EQ(seen, (std::vector<T>{{Port::L, 10, true}, {Port::L, 10, false}, {Port::N, 9, true}}));
}

TEST_F(GpioTest, PendIsWriteOneToClear) {
  setup_line(2, g::EINT_RISING);
  setup_line(3, g::EINT_RISING);
  gpio.drive(Port::N, 2, true);
  gpio.drive(Port::N, 3, true);
  ASSERT_EQ(read(g::EINT0PEND), 0x0Cu);
  write(g::EINT0PEND, 0);  // zeros leave flags alone
  EXPECT_EQ(read(g::EINT0PEND), 0x0Cu);
  write(g::EINT0PEND, 0x04);
  EXPECT_EQ(read(g::EINT0PEND), 0x08u);
  write(g::EINT0PEND, 0xFFFFFFFF);
  EXPECT_EQ(read(g::EINT0PEND), 0u);
}

TEST_F(GpioTest, LevelTriggerRependsWhileHeldAndOutputFollowsMask) {
  setup_line(2, g::EINT_HIGH_LEVEL);
  EXPECT_FALSE(pending(2));
  gpio.drive(Port::N, 2, true);
  EXPECT_TRUE(pending(2));
  EXPECT_FALSE(gpio.line_output(2));  // masked from reset
  gpio.irq_unmask(Gpio::IRQ_EINT0 + 2);
  EXPECT_EQ(read(g::EINT0MASK) & 0x04, 0u);
  EXPECT_TRUE(gpio.line_output(2));
  write(g::EINT0PEND, 0x04);  // the level still holds: pending again at once
  EXPECT_TRUE(pending(2));
  gpio.irq_ack(Gpio::IRQ_EINT0 + 2);
  EXPECT_TRUE(gpio.line_output(2));
  gpio.irq_mask(Gpio::IRQ_EINT0 + 2);
  EXPECT_FALSE(gpio.line_output(2));
  EXPECT_TRUE(pending(2));  // masking does not stop pending
  gpio.irq_unmask(Gpio::IRQ_EINT0 + 2);
  gpio.drive(Port::N, 2, false);
  EXPECT_TRUE(gpio.line_output(2));  // released, but the flag stays until cleared
  write(g::EINT0PEND, 0x04);
  EXPECT_FALSE(pending(2));
  EXPECT_FALSE(gpio.line_output(2));
}

TEST_F(GpioTest, Triggers) {
  // Pad low after set-up, then: flag cleared and the pad raised; flag
  // cleared while high; the pad lowered.
  struct Case {
    std::uint32_t trigger;
    bool at_low, after_rise, cleared_high, after_fall;
  };
  const Case cases[] = {
      {0, true, true, false, true},    // low level: pends while low
      {1, false, true, true, true},    // high level: cannot be cleared while high
      {2, false, false, false, true},  // 01x falling
      {3, false, false, false, true},
      {4, false, true, false, false},  // 10x rising
      {5, false, true, false, false},
      {6, false, true, false, true},   // 11x both
      {7, false, true, false, true},
  };
  for (unsigned line : {2u, 15u, 16u, 18u, 22u, 23u, 25u, 27u}) {
    const auto [port, pin] = line_pin(line);
    for (const Case& c : cases) {
      SCOPED_TRACE("EINT" + std::to_string(line) + " trigger " + std::to_string(c.trigger));
      gpio.drive(port, pin, false);
      setup_line(line, c.trigger);
      EXPECT_EQ(pending(line), c.at_low);
      write(g::EINT0PEND, g::eint_bit(line));
      gpio.drive(port, pin, true);
      EXPECT_EQ(pending(line), c.after_rise);
      write(g::EINT0PEND, g::eint_bit(line));
      EXPECT_EQ(pending(line), c.cleared_high);
      gpio.drive(port, pin, false);
      EXPECT_EQ(pending(line), c.after_fall);
      // Only this line's flag ever moves.
      EXPECT_EQ(read(g::EINT0PEND) & ~g::eint_bit(line), 0u);
    }
    // Lines pair up in the trigger fields: take this one out of the way
    // before its partner is tested.
    if (line < 16) rmw(g::GPNCON, g::con2_mask(pin), 0);
    else if (port == Port::L) rmw(pin < 8 ? g::GPLCON0 : g::GPLCON1, g::con4_mask(pin), 0);
    else rmw(g::GPMCON, g::con4_mask(pin), 0);
    write(g::EINT0PEND, g::eint_bit(line));
  }
}

TEST_F(GpioTest, OnlyTheEintFunctionIsASource) {
  setup_line(2, g::EINT_HIGH_LEVEL);
  gpio.drive(Port::N, 2, true);
  ASSERT_TRUE(pending(2));
  rmw(g::GPNCON, g::con2_mask(2), 0);  // GPN2 a plain input
  write(g::EINT0PEND, 0x04);
  EXPECT_FALSE(pending(2));
  EXPECT_EQ(read(g::GPNDAT) & 0x04, 0x04u);  // the pin still reads the key
  gpio.drive(Port::N, 2, false);
  gpio.drive(Port::N, 2, true);
  EXPECT_FALSE(pending(2));
  rmw(g::GPNCON, g::con2_mask(2), 2u << g::con2_shift(2));  // back to EINT2
  EXPECT_TRUE(pending(2));

  // GPL10 in its reset function (2) and GPM5 (no line) raise nothing.
  rmw(g::EINT0CON1, g::eint_con_mask(18), g::EINT_BOTH << g::eint_con_shift(18));
  gpio.drive(Port::L, 10, true);
  gpio.drive(Port::M, 5, true);
  gpio.drive(Port::M, 5, false);
  EXPECT_EQ(read(g::EINT0PEND), 0x04u);
}

// Through the kernel's irq layer: the flow handler masks and acks through
// this chip, and a level still held fires again until the handler takes the
// pin away from its EINT function and clears the flag (as the reset key
// does).
struct KeyIsr {
  Gpio* gpio;
  int runs = 0;
  int runs_before_release;
};
irqreturn_t key_isr(int, void* cookie) {
  auto* r = static_cast<KeyIsr*>(cookie);
  if (++r->runs == r->runs_before_release) {
    const std::uint32_t con = r->gpio->mmio_read(g::GPNCON, 4);
    r->gpio->mmio_write(g::GPNCON, con & ~g::con2_mask(2), 4);
    // The flow handler's ack came before this, while the level still
    // pended: without this clear the line would fire once more.
    r->gpio->mmio_write(g::EINT0PEND, g::eint_bit(2), 4);
  }
  return IRQ_HANDLED;
}

TEST_F(GpioTest, HeldLevelRefiresThroughTheIrqLayer) {
  twin::Process& p = k.spawn("test");
  setup_line(2, g::EINT_HIGH_LEVEL);
  KeyIsr isr{&gpio, 0, 3};
  ASSERT_EQ(0, p.call([&] { return long(request_irq(Gpio::IRQ_EINT0 + 2, key_isr, 0, "key", &isr)); }));
  EXPECT_EQ(read(g::EINT0MASK) & 0x04, 0u) << "request_irq unmasks EINT2";
  gpio.drive(Port::N, 2, true);
  k.run_for(twin::ms(1));
  EXPECT_EQ(isr.runs, 3);
  EXPECT_FALSE(pending(2));
  EXPECT_EQ(read(g::EINT0MASK) & 0x04, 0u) << "unmasked again after the handler";
  isr.runs_before_release = isr.runs + 1;
  rmw(g::GPNCON, g::con2_mask(2), 2u << g::con2_shift(2));  // the key still held
  k.run_for(twin::ms(1));
  EXPECT_EQ(isr.runs, 4);
  p.call([&] { free_irq(Gpio::IRQ_EINT0 + 2, &isr); return 0L; });
  EXPECT_EQ(read(g::EINT0MASK) & 0x04, 0x04u);
}

// The bus refuses what the block does not declare (aligned 32-bit accesses
// to the registers of its table) and says so.
TEST_F(GpioTest, UnimplementedAccessesAreReported) {
  k.bus().attach(0x7F008000, Gpio::WINDOW_SIZE, &gpio, "GPIO");
  const twin::BusWindow& w = *k.bus().find(0x7F008000);
  EXPECT_EQ(k.bus().read(w, 0x000, 4), 0u);  // GPACON: port A is not modelled
  EXPECT_TRUE(k.log().contains("hw: GPIO: read of unimplemented offset 0x00000000"));
  k.bus().write(w, 0x940, 1, 4);
  EXPECT_TRUE(k.log().contains("hw: GPIO: write of 0x00000001 to unimplemented offset 0x00000940"));
  k.bus().write(w, g::GPNDAT, 0xFF, 1);
  EXPECT_EQ(gpio.reg(g::GPNDAT), 0u);
  EXPECT_TRUE(k.log().contains("hw: GPIO: 8-bit write 0xff to GPNDAT dropped (aligned 32-bit accesses only)"));
  EXPECT_EQ(k.bus().read(w, g::GPNPUD + 1, 1), 0u);
  EXPECT_TRUE(k.log().contains("hw: GPIO: 8-bit read of GPNPUD+1 not made (aligned 32-bit accesses only; reads 0)"));
  EXPECT_EQ(k.bus().read(w, g::GPNPUD, 4), 0x55555555u);
  gpio.drive(Port::M, 6, true);
  EXPECT_TRUE(k.log().contains("hw: GPIO: drive on GPM6, which does not exist"));
  EXPECT_EQ(gpio.reg_name(g::EINT0PEND), "EINT0PEND");
  EXPECT_EQ(gpio.reg_name(0x000), "");
}

}  // namespace
}  // namespace hw::s3c6410
