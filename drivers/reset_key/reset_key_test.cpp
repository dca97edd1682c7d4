// Tavrel_uart_convert_reset on a whole board with the reset key on GPN2:
// probe set-up, the press timing on the tick, the one-byte read and its
// wake-ups, open and read restarting the count, a key held at load, probe
// failures and removal with the key timer armed.
#include "board/board.h"
#include "tests/support/testing.h"
#include "world/key.h"

#include <kernel/core.h>
#include <linux/fs.h>
#include <linux/platform_device.h>
#include <hw/s3c6410/gpio.h>
#include <twin/trace.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using board::testing::BoardTest;
using twin::ms;
using twin::ns_t;
using twin::us;

constexpr const char* MOD = "Tavrel_uart_convert_reset";
constexpr const char* NODE = "/dev/Tavrel_UART_Reset";

// A process blocked (or not) in a read of the node.
struct Reader {
  twin::Process* p = nullptr;
  int fd = -1;
  std::uint64_t buf = 0;
  twin::Process::Call call;
  void start(std::size_t n = 1) {
    buf = p->alloc(n ? n : 1);
    call = p->read_async(fd, buf, n);
  }
  void start_at(std::uint64_t addr, std::size_t n) {
    buf = addr;
    call = p->read_async(fd, addr, n);
  }
  bool done() const { return call.st && call.done(); }
  // Ends a read still in flight (with a signal), then closes the file.
  int finish() {
    if (call.st && !call.done()) {
      p->kill(SIGUSR1);
      if (!call.wait(twin::ms(1))) return -1;
    }
    return p->close(fd);
  }
  int byte() { return p->get(buf, 1)[0]; }
};

class ResetKeyTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    key_ = std::make_unique<world::ResetKey>(kernel(), board().gpio());
  }
  void TearDown() override {
    key_.reset();
    BoardTest::TearDown();
  }
  world::ResetKey& key() { return *key_; }

  void load() { ASSERT_EQ(insmod(MOD), 0); }
  bool has_node() {
    kernel::NodeInfo ni;
    return kernel::vfs_stat(NODE, &ni);
  }
  // Found by name: the bus id is cut to the kernel's 19 characters.
  platform_device* key_device() {
    for (platform_device* p : board().devices())
      if (std::string(p->name) == "Tavrel_UART_Convert_Reset") return p;
    return nullptr;
  }
  long bind() {
    return console().call([&] { return long(kernel::device_bind(key_device())); });
  }
  long unbind() {
    return console().call([&] { return long(kernel::device_unbind(key_device())); });
  }
  void trace_on() {
    kernel().trace().clear();
    kernel().trace().set_enabled(true);
  }

  Reader reader(const std::string& name, int flags = O_RDONLY) {
    Reader r;
    r.p = &spawn(name);
    r.fd = r.p->open(NODE, flags);
    EXPECT_GE(r.fd, 0);
    return r;
  }

  // Runs to the next tick boundary: a press there has its interrupt in
  // tick 0 of the timing table.
  ns_t align() {
    kernel().run_until_time((now() / twin::TICK_NS + 1) * twin::TICK_NS);
    return now();
  }
  void run_to(ns_t t) { kernel().run_until_time(t); }

  unsigned gpn2_function() { return (reg("GPNCON") >> 4) & 3; }
  // Expiry tick of the module's armed key timer, -1 when none is armed.
  long timer_expires() {
    for (const auto& e : kernel::ledger_of(kernel::find_loaded(MOD))) {
      unsigned long exp;
      if (e.kind == kernel::Res::Timer && std::sscanf(e.what.c_str(), "%*[^(](expires %lu)", &exp) == 1)
        return long(exp);
    }
    return -1;
  }
  static long tick_of(ns_t t) { return long(t / twin::TICK_NS); }

  // Times (ms after t0) at which the GPN2 field of GPNCON was written with
  // `fn`, from the trace.
  std::vector<long> gpn2_writes(ns_t t0, unsigned fn) {
    std::vector<long> out;
    for (const auto& e : kernel().trace().select("GPNCON"))
      if (e.write && e.t >= t0 && ((e.value >> 4) & 3) == fn) out.push_back(long((e.t - t0) / ms(1)));
    return out;
  }

  // Lets r read again at once after every answer until `end`; returns the
  // times (ms after t0) of the answers, each of which must be 1 byte '1'.
  std::vector<long> collect(Reader& r, ns_t t0, ns_t end) {
    std::vector<long> wakes;
    while (now() < end) {
      if (!run_until([&] { return r.done(); }, end - now())) break;
      EXPECT_EQ(r.call.result(), 1);
      EXPECT_EQ(r.byte(), 0x31);
      // Woken on the tick itself.
      EXPECT_EQ((now() - t0) % ms(5), 0) << now() - t0;
      wakes.push_back(long((now() - t0) / ms(1)));
      r.start();
    }
    return wakes;
  }

  std::unique_ptr<world::ResetKey> key_;
};

struct SetupCase {
  const char* name;
  u32 gpncon, gpnpud, eint0con0, eint0mask;
  bool stale_request;  // GPN2 already EINT2 and a request of an earlier press pending
  std::vector<std::pair<std::string, u32>> writes;
};

TEST_F(ResetKeyTest, ProbeSetsUpEint2InOrderAfterTheNodeKeepingOtherBits) {
  const SetupCase cases[] = {
      {"other users' bits",
       0x5555555F,
       0xFFFFFFFF,
       0x77777777,
       0x0FFFFFFB,
       false,
       {{"GPNCON", 0x5555556F},
        {"GPNPUD", 0xFFFFFFCF},
        {"EINT0CON0", 0x77777717},
        {"EINT0PEND", 0x4},
        {"EINT0MASK", 0x0FFFFFFF}}},
      {"stale request cleared",
       0x000000A0,
       0x00000000,
       0x00000010,
       0x0FFFFFFF,
       true,
       {{"GPNCON", 0x000000A0},
        {"GPNPUD", 0x00000000},
        {"EINT0CON0", 0x00000010},
        {"EINT0PEND", 0x4},
        {"EINT0MASK", 0x0FFFFFFF}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(board().reg_write("EINT0CON0", c.eint0con0));
    ASSERT_TRUE(board().reg_write("EINT0MASK", c.eint0mask));
    ASSERT_TRUE(board().reg_write("GPNCON", c.gpncon));
    ASSERT_TRUE(board().reg_write("GPNPUD", c.gpnpud));
    if (c.stale_request) {
      key().hold(ms(1));
      run_for(ms(2));
      ASSERT_TRUE(reg("EINT0PEND") & 0x4);
    }
    trace_on();
    const std::size_t mark = log_mark();
    load();
    kernel::NodeInfo ni;
    ASSERT_TRUE(kernel::vfs_stat(NODE, &ni));
    EXPECT_EQ(MINOR(ni.devt), 0u);
    expect_log_since(mark, {"driver for Tavrel_UART_Reset.1 (" + std::to_string(MAJOR(ni.devt)) + ",0) registered"});
    std::vector<std::pair<std::string, u32>> writes;
    for (const auto& e : kernel().trace().entries())
      if (e.write) writes.push_back({e.reg, e.value});
    EXPECT_EQ(writes, c.writes);
    // request_irq unmasked the line; nothing was pending, so nothing fired.
    EXPECT_EQ(reg("EINT0MASK"), c.eint0mask & ~0x4u);
    run_for(ms(100));
    EXPECT_EQ(gpn2_function(), 2u);
    EXPECT_EQ(timer_expires(), -1);
    bool irq = false;
    for (const auto& e : kernel::ledger_of(kernel::find_loaded(MOD))) irq |= e.kind == kernel::Res::Irq;
    EXPECT_TRUE(irq);

    const int fd = open(NODE, O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(close(fd), 0);
    expect_log_line("TAVREL reset,bye 1");
    const std::size_t mark2 = log_mark();
    ASSERT_EQ(rmmod(MOD), 0);
    expect_log_since(mark2, {"Tavrel_UART_Convert_Reset0 removed!", "unregister driver Tavrel_UART_Convert_Reset"});
    EXPECT_FALSE(has_node());
    kernel().trace().set_enabled(false);
  }
}

TEST_F(ResetKeyTest, InterruptSwitchesToInputAndTheTimerRunsAt4Then40Ticks) {
  load();
  Reader r = reader("daemon");
  r.start();
  const ns_t T = align();
  trace_on();
  key().press();
  run_for(us(100));
  // The handler: GPN2 to input, timer 4 ticks on, EINT2 request cleared.
  std::vector<std::string> irq_writes;
  for (const auto& e : kernel().trace().entries())
    if (e.write && e.context == "irq") irq_writes.push_back(e.reg);
  EXPECT_EQ(irq_writes, (std::vector<std::string>{"GPNCON", "EINT0PEND"}));
  EXPECT_EQ(gpn2_function(), 0u);
  EXPECT_EQ(timer_expires(), tick_of(T) + 4);
  EXPECT_FALSE(reg("EINT0PEND") & 0x4);
  run_to(T + ms(20) + us(1));
  EXPECT_EQ(timer_expires(), tick_of(T) + 44);
  run_to(T + ms(220) + us(1));
  EXPECT_EQ(timer_expires(), tick_of(T) + 84);
  // The first answer comes at tick 1444, not a nanosecond earlier.
  run_to(T + ms(7220) - 1);
  EXPECT_FALSE(r.done());
  EXPECT_EQ(gpn2_function(), 0u);
  ASSERT_TRUE(run_until([&] { return r.done(); }, ms(1)));
  EXPECT_EQ(now(), T + ms(7220));
  EXPECT_EQ(r.call.result(), 1);
  EXPECT_EQ(r.byte(), 0x31);
  key().release();
  run_for(ms(300));
  EXPECT_EQ(gpn2_function(), 2u);
  EXPECT_EQ(timer_expires(), -1);
  EXPECT_EQ(r.p->close(r.fd), 0);
}

struct PressCase {
  long hold_ms;
  long idle_ms;             // when the timer sees the release and GPN2 is EINT2 again
  std::vector<long> wakes;  // answers '1' to a reader that reads again at once
};

TEST_F(ResetKeyTest, PressTimingTableOnTheTick) {
  std::vector<long> ten_s;
  for (long t = 7220; t < 10000; t += 200) ten_s.push_back(t);
  // Rows run one after another on one board: no row may inherit a count.
  const PressCase cases[] = {
      {1, 20, {}},                             // shorter than the first expiry: idle again at tick 4
      {19, 20, {}},         {21, 220, {}},     // confirmed at tick 4, release seen at tick 44
      {5000, 5020, {}},                        // two 5 s presses do not add up
      {5000, 5020, {}},     {7021, 7220, {}},  // long press reached at 7020, release seen first at 7220
      {7219, 7220, {}},     {7221, 7420, {7220}},
      {7300, 7420, {7220}}, {10000, 10020, ten_s},  // about every 200 ms until the release
  };
  load();
  Reader r = reader("daemon");
  r.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hold_ms);
    run_for(ms(500));
    const ns_t T = align();
    trace_on();
    key().hold(ms(c.hold_ms));
    const auto wakes = collect(r, T, T + ms(c.hold_ms) + ms(500));
    EXPECT_EQ(wakes, c.wakes);
    EXPECT_EQ(gpn2_writes(T, 0), std::vector<long>{0});
    EXPECT_EQ(gpn2_writes(T, 2), std::vector<long>{c.idle_ms});
    EXPECT_EQ(timer_expires(), -1);
    EXPECT_FALSE(r.done());
  }
  EXPECT_EQ(r.finish(), 0);
}

TEST_F(ResetKeyTest, BouncingContactsNeitherAddNorLosePresses) {
  // Chatter shorter than the first expiry: only the first rise interrupts
  // (GPN2 is an input from then on); the release's chatter may start new
  // presses that end at their first expiry.
  const PressCase cases[] = {
      {15, 0, {}},
      {5000, 0, {}},
      {7300, 0, {7220}},
      {9000, 0, {7220, 7420, 7620, 7820, 8020, 8220, 8420, 8620, 8820}},
  };
  load();
  key().set_bounce(ms(8));
  Reader r = reader("daemon");
  r.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hold_ms);
    run_for(ms(500));
    const ns_t T = align();
    trace_on();
    key().hold(ms(c.hold_ms));
    EXPECT_EQ(collect(r, T, T + ms(c.hold_ms) + ms(500)), c.wakes);
    EXPECT_EQ(gpn2_writes(T, 0).front(), 0);
    EXPECT_EQ(gpn2_function(), 2u);
    EXPECT_EQ(timer_expires(), -1);
  }
  EXPECT_EQ(r.finish(), 0);
}

struct RestartCase {
  const char* name;
  bool by_open;  // else a read of another process, ended by a signal
};

TEST_F(ResetKeyTest, OpenOrReadInTheMiddleOfAPressRestartsItsCount) {
  const RestartCase cases[] = {{"open", true}, {"signalled read", false}};
  load();
  Reader r = reader("daemon");
  r.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second process's own open comes before the press.
    Reader o = reader("other");
    run_for(ms(500));
    const ns_t T = align();
    key().hold(ms(11000));
    // Between the expiries of 2820 and 3020 ms: 14 periods counted so far.
    run_to(T + ms(2900));
    if (c.by_open) {
      const int fd = o.p->open(NODE, O_RDONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(o.p->close(fd), 0);
    } else {
      o.start();
      run_for(ms(1));
      o.p->kill(SIGUSR1);
      ASSERT_TRUE(run_until([&] { return o.done(); }, ms(1)));
      EXPECT_EQ(o.call.result(), 1);
      EXPECT_EQ(o.byte(), 0x30);
    }
    // Long press at the 35th expiry after 2900 ms (9820), the first answer
    // one period later.
    const auto wakes = collect(r, T, T + ms(10100));
    EXPECT_EQ(wakes, std::vector<long>{10020});
    key().release();
    run_for(ms(300));
    EXPECT_EQ(o.finish(), 0);
  }
  EXPECT_EQ(r.finish(), 0);
}

struct SignalCase {
  const char* name;
  long press_ms;  // pressed this long when the signal comes; 0: key idle
  bool bad_buffer;
  long result;
  int byte;
};

TEST_F(ResetKeyTest, ASignalEndsTheReadWithOneByteOfTheStateAtThatMoment) {
  const SignalCase cases[] = {
      {"idle", 0, false, 1, 0x30},
      {"counting", 3000, false, 1, 0x30},
      {"long press between wake-ups", 7300, false, 1, 0x31},
      {"unwritable buffer", 3000, true, -EFAULT, -1},
  };
  load();
  Reader r = reader("daemon");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ns_t T = align();
    if (c.press_ms) key().press();
    // In state 3 the read starts between two wake-ups.
    run_to(T + ms(c.press_ms) + ms(1));
    if (c.bad_buffer) r.start_at(BoardTest::BAD_USER_ADDR, 1);
    else r.start();
    run_for(ms(1));
    ASSERT_FALSE(r.done());
    r.p->kill(SIGUSR1);
    ASSERT_TRUE(run_until([&] { return r.done(); }, ms(1)));
    EXPECT_EQ(r.call.result(), c.result);
    if (c.byte >= 0) {
      EXPECT_EQ(r.byte(), c.byte);
    }
    key().release();
    run_for(ms(300));
  }
  EXPECT_EQ(r.p->close(r.fd), 0);
}

TEST_F(ResetKeyTest, NonBlockingIsEagainEvenInTheLongPressAndZeroBytesReturnAtOnce) {
  load();
  Reader nb = reader("nonblocking", O_RDONLY | O_NONBLOCK);
  Reader r = reader("daemon");
  r.start();
  const ns_t T = align();
  key().press();
  const auto wakes = collect(r, T, T + ms(7300));
  ASSERT_EQ(wakes, std::vector<long>{7220});
  for (std::size_t n : {1u, 0u, 8u}) {
    nb.start(n);
    ASSERT_TRUE(nb.call.wait(0)) << n;
    EXPECT_EQ(nb.call.result(), -EAGAIN) << n;
  }
  // A zero-byte read has no room for the answer: 0 without sleeping.
  Reader z = reader("zero");
  z.start(0);
  ASSERT_TRUE(z.call.wait(0));
  EXPECT_EQ(z.call.result(), 0);
  // A larger read still gets exactly one byte.
  Reader big = reader("big");
  big.start(16);
  ASSERT_TRUE(run_until([&] { return big.done(); }, ms(200)));
  EXPECT_EQ(big.call.result(), 1);
  EXPECT_EQ(big.byte(), 0x31);
  // Every sleeper wakes at the same period.
  EXPECT_TRUE(r.done());
  key().release();
  run_for(ms(300));
  for (Reader* x : {&nb, &r, &z, &big}) EXPECT_EQ(x->p->close(x->fd), 0);
}

TEST_F(ResetKeyTest, AKeyHeldWhileTheModuleLoadsIsDetectedWhenTheLineIsEnabled) {
  key().press();
  run_for(ms(100));
  trace_on();
  load();
  const ns_t L = now();
  // The interrupt came with request_irq: GPN2 is an input before the load
  // returns, and the handler's writes follow the probe's.
  std::vector<std::string> regs;
  for (const auto& e : kernel().trace().entries())
    if (e.write) regs.push_back(e.reg + (e.context == "irq" ? "@irq" : ""));
  EXPECT_EQ(regs, (std::vector<std::string>{"GPNCON", "GPNPUD", "EINT0CON0", "EINT0PEND", "EINT0MASK", "GPNCON@irq",
                                            "EINT0PEND@irq"}));
  EXPECT_EQ(gpn2_function(), 0u);
  const long first_expiry = timer_expires();
  EXPECT_EQ(first_expiry, tick_of(L) + 4);
  Reader r = reader("daemon");
  r.start();
  ASSERT_TRUE(run_until([&] { return r.done(); }, ms(7300)));
  EXPECT_EQ(tick_of(now()), first_expiry + 1440);
  EXPECT_EQ(r.byte(), 0x31);
  key().release();
  run_for(ms(300));
  EXPECT_EQ(r.p->close(r.fd), 0);
}

struct RemoveCase {
  long press_ms;  // how long the key has been held at rmmod
  long expires;   // ticks after the press at which the armed timer is due
};

TEST_F(ResetKeyTest, RmmodWithTheKeyTimerArmedStopsItBeforeTheRecordGoes) {
  const RemoveCase cases[] = {{10, 4}, {3000, 3020 / 5}, {7500, 7620 / 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.press_ms);
    load();
    const ns_t T = align();
    key().press();
    run_to(T + ms(c.press_ms));
    ASSERT_EQ(timer_expires(), tick_of(T) + c.expires);
    const std::size_t mark = log_mark();
    // An armed timer in the freed record would be a BUG report here.
    ASSERT_EQ(rmmod(MOD), 0);
    expect_log_since(mark, {"Tavrel_UART_Convert_Reset0 removed!", "unregister driver Tavrel_UART_Convert_Reset"});
    run_for(ms(500));
    // Loaded again with the key still held: a new press from tick 0.
    load();
    EXPECT_EQ(gpn2_function(), 0u);
    EXPECT_EQ(timer_expires(), tick_of(now()) + 4);
    key().release();
    run_for(ms(300));
    EXPECT_EQ(gpn2_function(), 2u);
    ASSERT_EQ(rmmod(MOD), 0);
  }
}

// A completed read means the key was held: unbinding must not complete a
// sleeping read. The reader sleeps on, the key held past a long press,
// until a signal ends its sleep with -ENODEV.
TEST_F(ResetKeyTest, UnbindLeavesSleepingReadersAsleepAndKeepsTheFileUntilRelease) {
  load();
  Reader r = reader("daemon");
  r.start();
  const ns_t T = align();
  key().press();
  run_to(T + ms(3000));
  ASSERT_EQ(unbind(), 0);
  expect_log_line("Tavrel_UART_Convert_Reset0 removed!");
  EXPECT_FALSE(has_node());
  EXPECT_EQ(timer_expires(), -1);
  run_for(twin::sec(10));
  EXPECT_FALSE(r.done()) << "woken by the unbind with " << r.call.result();
  r.p->kill(SIGUSR1);
  ASSERT_TRUE(run_until([&] { return r.done(); }, ms(1)));
  EXPECT_EQ(r.call.result(), -ENODEV);
  r.start();
  ASSERT_TRUE(r.call.wait(0));
  EXPECT_EQ(r.call.result(), -ENODEV);
  EXPECT_EQ(r.p->close(r.fd), 0);
  expect_log_line("TAVREL reset,bye 1");
  // Bound again with the key held: index 1, its slot, a new press.
  EXPECT_EQ(bind(), 0);
  EXPECT_EQ(gpn2_function(), 0u);
  Reader r2 = reader("daemon2");
  r2.start();
  ASSERT_TRUE(run_until([&] { return r2.done(); }, ms(7300)));
  EXPECT_EQ(r2.byte(), 0x31);
  key().release();
  run_for(ms(300));
  EXPECT_EQ(r2.p->close(r2.fd), 0);
  ASSERT_EQ(rmmod(MOD), 0);
}

// A failed load gives back what it took before the failing step: the same
// numbering on the next load shows the region was returned (a leaked one
// would push the dynamic major down), and anything the ledger still held
// at the failed init would be a BUG report, which fails the test.
TEST_F(ResetKeyTest, LoadFailuresReturnTheErrorAndLeaveNothingBehind) {
  // No load message and no probe: GPN2 and EINT2 are not touched. (The
  // device's bus id is cut at 19 characters, as in 2.6.28.)
  expect_failed_loads_leave_nothing(MOD, NODE, "Tavrel_UART_Convert", {"GPNCON", "EINT0CON0"}, [](std::uint32_t devt) {
    return "driver for Tavrel_UART_Reset.1 (" + std::to_string(MAJOR(devt)) + ",0) registered";
  });
}

struct ProbeFailure {
  const char* service;
  std::vector<std::string> lines;
  int error;
};

TEST_F(ResetKeyTest, EveryProbeFailureGivesBackWhatItTookAndTheIndex) {
  // The device's name is its bus id, which the kernel cuts to 19 characters.
  const std::string bus = "Tavrel_UART_Convert_Reset: probe of Tavrel_UART_Convert failed with error ";
  load();
  kernel::NodeInfo ni;
  ASSERT_TRUE(kernel::vfs_stat(NODE, &ni));
  const std::string registered = "driver for Tavrel_UART_Reset.1 (" + std::to_string(MAJOR(ni.devt)) + ",0) registered";
  const ProbeFailure cases[] = {
      {"kmalloc", {"Tavrel_UART_Convert_Reset Tavrel_UART_Convert: no memory for device data", bus + "-12"}, -ENOMEM},
      {"cdev_add", {"fail to register driver for Tavrel_UART_Reset!", bus + "-12"}, -ENOMEM},
      {"device_create", {bus + "-12"}, -ENOMEM},
      {"request_irq", {registered, bus + "-12"}, -ENOMEM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    ASSERT_EQ(unbind(), 0);
    kernel().faults().arm(c.service, 1);
    const std::size_t mark = log_mark();
    EXPECT_EQ(bind(), c.error);
    kernel().faults().clear();
    EXPECT_EQ(log_since(mark), c.lines);
    EXPECT_FALSE(has_node());
    EXPECT_EQ(key_device()->dev.driver_data, nullptr);
    EXPECT_EQ(key_device()->dev.devt, 0u);
    for (const auto& e : kernel::ledger_of(kernel::find_loaded(MOD)))
      EXPECT_TRUE(e.kind == kernel::Res::ChrdevRegion || e.kind == kernel::Res::Class || e.kind == kernel::Res::Driver)
          << e.what;
    // A press meets a masked line without a handler.
    key().hold(ms(50));
    run_for(ms(100));
    // The next probe gets index 1 and its slot again: open finds the record.
    const std::size_t mark2 = log_mark();
    ASSERT_EQ(bind(), 0);
    EXPECT_EQ(log_since(mark2), std::vector<std::string>{registered});
    const int fd = open(NODE, O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(close(fd), 0);
  }
  // Any leftover at unload would be a BUG report, which fails the test.
  ASSERT_EQ(rmmod(MOD), 0);
}

}  // namespace
