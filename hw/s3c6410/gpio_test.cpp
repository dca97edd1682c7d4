#include "gpio.h"

#include <gtest/gtest.h>
#include <linux/gpio.h>
#include <linux/interrupt.h>
#include <twin/process.h>
#include <soc/gpio.h>
#include <soc/map.h>

#include <iterator>
#include <map>
#include <random>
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
  void rmw(std::uint32_t off, std::uint32_t mask, std::uint32_t bits) { write(off, (read(off) & ~mask) | bits); }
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
      {g::GPFCON, 0x00000000},  {g::GPFDAT, 0x00000000}, {g::GPFPUD, 0x55555555}, {g::GPLCON0, 0x22222222},
      {g::GPLCON1, 0x02222222}, {g::GPLPUD, 0x15555555}, {g::GPMCON, 0x00222222}, {g::GPMPUD, 0x000002AA},
      {g::GPNCON, 0x00000000},  {g::GPNDAT, 0x00000000}, {g::GPNPUD, 0x55555555}, {g::EINT0CON0, 0},
      {g::EINT0CON1, 0},        {g::EINT0FLTCON0, 0},    {g::EINT0FLTCON3, 0},    {g::EINT0MASK, 0x0FFFFFFF},
      {g::EINT0PEND, 0},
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
    unsigned fn;   // GPNCON field of GPN5
    unsigned pud;  // GPNPUD field
    int drive;     // -1 not driven, else level
    unsigned dat;  // latch bit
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
  EXPECT_TRUE(gpio.pad_level(Port::L, 10));                 // floating: keeps the last level
  rmw(g::GPLPUD, g::pud_mask(10), 1u << g::pud_shift(10));  // pull-down takes it
  EXPECT_FALSE(gpio.pad_level(Port::L, 10));
  // An output whose latch changes is a change of the pad too.
  rmw(g::GPNCON, g::con2_mask(9), 1u << g::con2_shift(9));
  write(g::GPNDAT, 1u << 9);
  write(g::GPNDAT, 1u << 9);  // no change, no report
  using T = std::tuple<Port, unsigned, bool>;
  EXPECT_EQ(seen, (std::vector<T>{{Port::L, 10, true}, {Port::L, 10, false}, {Port::N, 9, true}}));
}

// A watcher of some pins hears only their changes, through a single drive
// and through a port's settle alike (several pads of a port at once), in
// its place among the watchers of every pin.
TEST_F(GpioTest, PinWatcherSeesOnlyItsPins) {
  using T = std::tuple<int, Port, unsigned, bool>;
  std::vector<T> seen;
  gpio.watch([&](Port p, unsigned pin, bool level) { seen.emplace_back(0, p, pin, level); });
  gpio.watch_pins(Port::N, (1u << 3) | (1u << 9),
                  [&](Port p, unsigned pin, bool level) { seen.emplace_back(1, p, pin, level); });
  gpio.watch([&](Port p, unsigned pin, bool level) { seen.emplace_back(2, p, pin, level); });
  gpio.drive(Port::N, 3, true);  // pulled down at reset: a change
  gpio.drive(Port::N, 4, true);
  gpio.drive(Port::L, 3, true);  // GPL3 is not GPN3
  // GPN8 and GPN9 outputs at once, one write: a settle of the whole port.
  rmw(g::GPNCON, g::con2_mask(8) | g::con2_mask(9), (1u << g::con2_shift(8)) | (1u << g::con2_shift(9)));
  write(g::GPNDAT, (1u << 8) | (1u << 9));
  EXPECT_EQ(seen, (std::vector<T>{{0, Port::N, 3, true},
                                  {1, Port::N, 3, true},
                                  {2, Port::N, 3, true},
                                  {0, Port::N, 4, true},
                                  {2, Port::N, 4, true},
                                  {0, Port::L, 3, true},
                                  {2, Port::L, 3, true},
                                  {0, Port::N, 8, true},
                                  {2, Port::N, 8, true},
                                  {0, Port::N, 9, true},
                                  {1, Port::N, 9, true},
                                  {2, Port::N, 9, true}}));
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
      {0, true, true, false, true},                                    // low level: pends while low
      {1, false, true, true, true},                                    // high level: cannot be cleared while high
      {2, false, false, false, true},                                  // 01x falling
      {3, false, false, false, true}, {4, false, true, false, false},  // 10x rising
      {5, false, true, false, false}, {6, false, true, false, true},   // 11x both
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
  p.call([&] {
    free_irq(Gpio::IRQ_EINT0 + 2, &isr);
    return 0L;
  });
  EXPECT_EQ(read(g::EINT0MASK) & 0x04, 0x04u);
}

TEST_F(GpioTest, OnChipOutputShowsOnlyInItsFunction) {
  std::vector<std::tuple<Port, unsigned, bool>> seen;
  gpio.watch([&](Port p, unsigned pin, bool level) { seen.emplace_back(p, pin, level); });
  rmw(g::GPFPUD, g::pud_mask(14), 1u << g::pud_shift(14));  // pull-down
  gpio.function_drive(Port::F, 14, 2, true);                // TOUT0 high
  EXPECT_FALSE(gpio.pad_level(Port::F, 14)) << "GPF14 is still an input";
  rmw(g::GPFCON, g::con2_mask(14), 2u << g::con2_shift(14));
  EXPECT_TRUE(gpio.pad_level(Port::F, 14));
  EXPECT_EQ(read(g::GPFDAT) & (1u << 14), 1u << 14) << "GPFDAT reads the pad in a peripheral function";
  gpio.drive(Port::F, 14, false);  // the SoC's output wins over the outside
  EXPECT_TRUE(gpio.pad_level(Port::F, 14));
  gpio.function_drive(Port::F, 14, 2, false);
  EXPECT_FALSE(gpio.pad_level(Port::F, 14));
  gpio.function_drive(Port::F, 14, 2, true);
  rmw(g::GPFCON, g::con2_mask(14), 3u << g::con2_shift(14));  // CLKOUT0: not driven, the outside shows
  EXPECT_FALSE(gpio.pad_level(Port::F, 14));
  gpio.undrive(Port::F, 14);
  EXPECT_FALSE(gpio.pad_level(Port::F, 14)) << "pulled down";
  using T = std::tuple<Port, unsigned, bool>;
  EXPECT_EQ(seen,
            (std::vector<T>{{Port::F, 14, true}, {Port::F, 14, false}, {Port::F, 14, true}, {Port::F, 14, false}}));
  // A pin already in the function when its output first appears shows it at once.
  rmw(g::GPFCON, g::con2_mask(15), 2u << g::con2_shift(15));
  gpio.function_drive(Port::F, 15, 2, true);
  EXPECT_TRUE(gpio.pad_level(Port::F, 15));
}

// The model settles only what a change can affect. Against a reference that
// recomputes every pin of every port per pin (the plain reading of the
// manual), random register writes, outside drives and on-chip outputs give
// the same pads, pending flags, outputs and watcher reports, change by change.
// The irq layer's mask, unmask and ack of a line come in between (from a
// second generator), as the flow handler's do: they move no pad, but a level
// trigger that holds pends again at once.
class GpioReference {
 public:
  std::map<std::uint32_t, std::uint32_t> regs;
  std::uint32_t level[4] = {0, 0, 0, 0};
  std::uint32_t driven[4] = {0, 0, 0, 0}, drive_level[4] = {0, 0, 0, 0};
  bool tout[2] = {false, false};
  std::vector<std::tuple<Port, unsigned, bool>> changes;

  static unsigned pins(Port p) { return Gpio::pin_count(p); }
  unsigned fn(Port p, unsigned pin) {
    switch (p) {
      case Port::F: return (regs[g::GPFCON] >> (2 * pin)) & 3;
      case Port::N: return (regs[g::GPNCON] >> (2 * pin)) & 3;
      case Port::L: return ((pin < 8 ? regs[g::GPLCON0] : regs[g::GPLCON1]) >> (4 * (pin % 8))) & 0xF;
      case Port::M: return (regs[g::GPMCON] >> (4 * pin)) & 0xF;
    }
    return 0;
  }
  std::uint32_t reg_of(Port p, std::uint32_t f, std::uint32_t l, std::uint32_t m, std::uint32_t n) {
    return regs[p == Port::F ? f : p == Port::L ? l : p == Port::M ? m : n];
  }
  bool pad(Port p, unsigned pin) {
    const unsigned i = unsigned(p);
    const std::uint32_t b = 1u << pin;
    const unsigned f = fn(p, pin);
    if (f == 1) return reg_of(p, g::GPFDAT, g::GPLDAT, g::GPMDAT, g::GPNDAT) & b;
    if (p == Port::F && pin >= 14 && f == 2) return tout[pin - 14];
    if (driven[i] & b) return drive_level[i] & b;
    switch ((reg_of(p, g::GPFPUD, g::GPLPUD, g::GPMPUD, g::GPNPUD) >> (2 * pin)) & 3) {
      case 1: return false;
      case 2: return true;
      default: return level[i] & b;
    }
  }
  void settle() {
    const Port order[] = {Port::F, Port::L, Port::M, Port::N};
    for (Port p : order) {
      for (unsigned pin = 0; pin < pins(p); ++pin) {
        const bool now = pad(p, pin);
        const unsigned i = unsigned(p);
        if (now == bool(level[i] & (1u << pin))) continue;
        level[i] ^= 1u << pin;
        changes.emplace_back(p, pin, now);
        const int line = p == Port::N               ? int(pin)
                         : p == Port::L && pin >= 8 ? int(pin + 8)
                         : p == Port::M && pin <= 4 ? int(pin + 23)
                                                    : -1;
        if (line < 0 || fn(p, pin) != (p == Port::N ? 2u : 3u)) continue;
        const unsigned t = trig(unsigned(line));
        if ((t >= 2 && t <= 3 && !now) || (t >= 4 && t <= 5 && now) || t >= 6) regs[g::EINT0PEND] |= 1u << line;
      }
    }
    for (unsigned line = 0; line < 28; ++line) {
      const Port p = line < 16 ? Port::N : line < 23 ? Port::L : Port::M;
      const unsigned pin = line < 16 ? line : line < 23 ? line - 8 : line - 23;
      if (fn(p, pin) != (p == Port::N ? 2u : 3u)) continue;
      const unsigned t = trig(line);
      const bool l = level[unsigned(p)] & (1u << pin);
      if ((t == 0 && !l) || (t == 1 && l)) regs[g::EINT0PEND] |= 1u << line;
    }
  }
  unsigned trig(unsigned line) {
    return ((line < 16 ? regs[g::EINT0CON0] : regs[g::EINT0CON1]) >> (((line % 16) / 2) * 4)) & 7;
  }
};

TEST_F(GpioTest, IncrementalSettleMatchesAFullRecomputation) {
  GpioReference ref;
  const std::uint32_t offsets[] = {g::GPFCON, g::GPFDAT,    g::GPFPUD,    g::GPLCON0,   g::GPLCON1,  g::GPLDAT,
                                   g::GPLPUD, g::GPMCON,    g::GPMDAT,    g::GPMPUD,    g::GPNCON,   g::GPNDAT,
                                   g::GPNPUD, g::EINT0CON0, g::EINT0CON1, g::EINT0MASK, g::EINT0PEND};
  for (std::uint32_t off : offsets) ref.regs[off] = gpio.reg(off);
  for (std::uint32_t off : {g::GPFDAT, g::GPLDAT, g::GPMDAT, g::GPNDAT}) ref.regs[off] = 0;  // latches at reset
  for (unsigned p = 0; p < 4; ++p)
    for (unsigned pin = 0; pin < Gpio::pin_count(Port(p)); ++pin)
      if (gpio.pad_level(Port(p), pin)) ref.level[p] |= 1u << pin;
  std::vector<std::tuple<Port, unsigned, bool>> seen;
  gpio.watch([&](Port p, unsigned pin, bool level) { seen.emplace_back(p, pin, level); });

  std::mt19937 rng(12345), irq_rng(678);
  auto pick = [&](unsigned n) { return unsigned(rng() % n); };
  for (int step = 0; step < 30000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const Port port = Port(pick(4));
    const unsigned pin = pick(Gpio::pin_count(port));
    switch (pick(6)) {
      case 0:
      case 1: {  // one field of a register set to a value that means something
        const std::uint32_t off = offsets[pick(std::size(offsets))];
        std::uint32_t v = gpio.reg(off);
        const bool wide = off == g::GPLCON0 || off == g::GPLCON1 || off == g::GPMCON;
        const bool eint = off == g::EINT0CON0 || off == g::EINT0CON1;
        if (off == g::EINT0PEND) {
          v = rng();
        } else if (wide || eint) {
          const unsigned shift = 4 * pick(8);
          v = (v & ~(0xFu << shift)) | ((eint ? pick(8) : pick(4)) << shift);
        } else if (off == g::EINT0MASK || off == g::GPFDAT || off == g::GPLDAT || off == g::GPMDAT ||
                   off == g::GPNDAT) {
          v ^= 1u << pick(28);
        } else {
          const unsigned shift = 2 * pick(16);
          v = (v & ~(0x3u << shift)) | (pick(4) << shift);
        }
        write(off, v);
        const bool dat = off == g::GPFDAT || off == g::GPLDAT || off == g::GPMDAT || off == g::GPNDAT;
        if (off == g::EINT0PEND) ref.regs[off] &= ~v;
        else if (dat) ref.regs[off] = v & (off == g::GPLDAT ? 0x7FFFu : off == g::GPMDAT ? 0x3Fu : 0xFFFFu);
        else ref.regs[off] = gpio.reg(off);  // the writable bits
        break;
      }
      case 2:
      case 3: {
        const bool l = pick(2);
        gpio.drive(port, pin, l);
        ref.driven[unsigned(port)] |= 1u << pin;
        if (l) ref.drive_level[unsigned(port)] |= 1u << pin;
        else ref.drive_level[unsigned(port)] &= ~(1u << pin);
        break;
      }
      case 4:
        gpio.undrive(port, pin);
        ref.driven[unsigned(port)] &= ~(1u << pin);
        break;
      case 5: {
        const unsigned t = pick(2);
        const bool l = pick(2);
        gpio.function_drive(Port::F, 14 + t, 2, l);
        ref.tout[t] = l;
        break;
      }
    }
    ref.settle();
    if (irq_rng() % 2) {
      const unsigned line = unsigned(irq_rng() % Gpio::EINT_LINES);
      const unsigned irq = Gpio::IRQ_EINT0 + line;
      switch (irq_rng() % 3) {
        case 0:
          gpio.irq_mask(irq);
          ref.regs[g::EINT0MASK] |= 1u << line;
          break;
        case 1:
          gpio.irq_unmask(irq);
          ref.regs[g::EINT0MASK] &= ~(1u << line);
          break;
        default:
          gpio.irq_ack(irq);
          ref.regs[g::EINT0PEND] &= ~(1u << line);
          break;
      }
    }
    ref.settle();
    for (unsigned p = 0; p < 4; ++p) {
      std::uint32_t lv = 0;
      for (unsigned q = 0; q < Gpio::pin_count(Port(p)); ++q)
        if (gpio.pad_level(Port(p), q)) lv |= 1u << q;
      ASSERT_EQ(lv, ref.level[p]) << "port " << p;
    }
    ASSERT_EQ(gpio.reg(g::EINT0PEND), ref.regs[g::EINT0PEND]);
    ASSERT_EQ(seen, ref.changes);
    for (unsigned n = 0; n < Gpio::EINT_LINES; ++n)
      ASSERT_EQ(k.irq_level(Gpio::IRQ_EINT0 + n), gpio.line_output(n)) << n;
  }
}

// The flow handler's mask_ack against mask then ack, on random lines under
// random triggers and pad levels: the same mask and pending flags (a level
// trigger that holds pends again), and the line's request falls once if it
// was up, no other line moving; an unmask brings a pending line back.
TEST_F(GpioTest, MaskAckIsMaskThenAck) {
  for (std::uint32_t off : {g::EINT0CON0, g::EINT0CON1}) write(off, 0);
  for (unsigned line = 0; line < Gpio::EINT_LINES; ++line) setup_line(line, g::EINT_HIGH_LEVEL);
  std::vector<std::pair<unsigned, bool>> changes;
  k.watch_irq([&](unsigned irq, bool level) { changes.emplace_back(irq, level); });
  std::mt19937 rng(4242);
  int fell = 0, refired = 0;
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const unsigned line = unsigned(rng() % Gpio::EINT_LINES);
    const unsigned irq = Gpio::IRQ_EINT0 + line;
    const auto [port, pin] = line_pin(line);
    switch (rng() % 4) {
      case 0: gpio.drive(port, pin, rng() % 2); break;
      case 1: {
        const std::uint32_t con = line < 16 ? g::EINT0CON0 : g::EINT0CON1;
        rmw(con, g::eint_con_mask(line), std::uint32_t(rng() % 8) << g::eint_con_shift(line));
        break;
      }
      case 2: {
        // What mask then ack leaves: the mask bit set, the pending bit
        // cleared and set again by the level trigger if its level holds.
        const unsigned t = (read(line < 16 ? g::EINT0CON0 : g::EINT0CON1) >> g::eint_con_shift(line)) & 7;
        const bool holds = t <= 1 && gpio.pad_level(port, pin) == (t == 1);
        const std::uint32_t b = g::eint_bit(line);
        const std::uint32_t mask = read(g::EINT0MASK) | b;
        const std::uint32_t pend = (read(g::EINT0PEND) & ~b) | (holds ? b : 0);
        const bool was = gpio.line_output(line);
        changes.clear();
        gpio.irq_mask_ack(irq);
        ASSERT_EQ(read(g::EINT0MASK), mask);
        ASSERT_EQ(read(g::EINT0PEND), pend);
        using Changes = std::vector<std::pair<unsigned, bool>>;
        const Changes expected = was ? Changes{{irq, false}} : Changes{};
        ASSERT_EQ(changes, expected);
        fell += was;
        break;
      }
      default: {
        const bool pend = read(g::EINT0PEND) & g::eint_bit(line);
        gpio.irq_unmask(irq);
        ASSERT_EQ(gpio.line_output(line), pend);
        refired += pend;
        break;
      }
    }
    for (unsigned n = 0; n < Gpio::EINT_LINES; ++n)
      ASSERT_EQ(k.irq_level(Gpio::IRQ_EINT0 + n), gpio.line_output(n)) << n;
  }
  EXPECT_GT(fell, 100);
  EXPECT_GT(refired, 100);
}

// The kernel's pin helpers on GPIO numbers, through the fixed mapping: each
// changes only its pin's field.
TEST_F(GpioTest, KernelPinHelpersChangeOnlyTheirField) {
  k.bus().attach(soc::PA_GPIO, Gpio::WINDOW_SIZE, &gpio, "GPIO");
  twin::Process& p = k.spawn("test");
  auto call = [&](auto fn) { return p.call([&] { return long(fn()); }); };
  struct Case {
    const char* what;
    unsigned gpio_nr, config, pull;
    std::uint32_t con_off, pud_off;
    std::uint32_t con, pud;  // expected after, from the reset values
  };
  const Case cases[] = {
      {"GPF14 TOUT0", S3C64XX_GPF(14), S3C64XX_GPF14_PWM_TOUT0, S3C_GPIO_PULL_NONE, g::GPFCON, g::GPFPUD, 0x20000000,
       0x45555555},
      {"GPF15 TOUT1", S3C64XX_GPF(15), S3C64XX_GPF15_PWM_TOUT1, S3C_GPIO_PULL_UP, g::GPFCON, g::GPFPUD, 0x80000000,
       0x95555555},
      {"GPL8 output", S3C64XX_GPL(8), 0x1, S3C_GPIO_PULL_NONE, g::GPLCON1, g::GPLPUD, 0x02222221, 0x15545555},
      {"GPM2 EINT25", S3C64XX_GPM(2), 0x3u << 8, S3C_GPIO_PULL_DOWN, g::GPMCON, g::GPMPUD, 0x00222322, 0x0000029A},
      {"GPN9 output", S3C64XX_GPN(9), 0x1u << 18, S3C_GPIO_PULL_NONE, g::GPNCON, g::GPNPUD, 0x00040000, 0x55515555},
  };
  EXPECT_EQ(S3C64XX_GPF(14), 52);
  EXPECT_EQ(S3C64XX_GPF(15), 53);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gpio.reset();
    EXPECT_EQ(call([&] { return s3c_gpio_cfgpin(c.gpio_nr, c.config); }), 0);
    EXPECT_EQ(call([&] { return s3c_gpio_setpull(c.gpio_nr, c.pull); }), 0);
    EXPECT_EQ(gpio.reg(c.con_off), c.con);
    EXPECT_EQ(gpio.reg(c.pud_off), c.pud);
  }
  EXPECT_EQ(call([] { return s3c_gpio_cfgpin(S3C64XX_GPIO_A_START, 1); }), -EINVAL) << "port A is not modelled";
  EXPECT_EQ(call([] { return s3c_gpio_setpull(S3C64XX_GPF(14), 3); }), -EINVAL);
  EXPECT_EQ(call([] { return s3c_gpio_setpull(S3C64XX_GPM(6), 0); }), -EINVAL) << "GPM has six pins";
  k.bus().detach(&gpio);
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
