// The execution model: virtual time, tasks, sleeping, interrupts, timers,
// and the BUG checks that turn driver mistakes into reports.
#include <gtest/gtest.h>

#include <linux/bottom_half.h>
#include <linux/delay.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/uaccess.h>
#include <linux/wait.h>
#include <kernel/core.h>
#include <twin/kernel.h>
#include <twin/process.h>

#include "impl.h"
#include "ktest.h"
#include "softirq.h"

#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Any report a test did not ask for fails it.
class EngineTest : public ::testing::Test {
 protected:
  void expect_report(const std::string& needle) { reports.expect(needle); }
  ktest::KernelReports reports;
  twin::Kernel k;
  twin::Process& p = k.spawn("test");
};

// A chip standing in for an interrupt controller: a request register whose
// output is pending && !masked, recomputed in one place.
class FakeChip : public twin::IrqChip {
 public:
  FakeChip(twin::Kernel& k, unsigned irq) : k_(k), irq_(irq) { k.set_irq_chip(irq, this); }
  const char* chip_name() const override { return "fake"; }
  void irq_mask(unsigned) override {
    masked = true;
    update();
  }
  void irq_unmask(unsigned) override {
    masked = false;
    update();
  }
  void irq_ack(unsigned) override {
    pending = level;
    update();
  }
  // Level-triggered source: the request follows the level.
  void set_source(bool l) {
    level = l;
    pending = l;
    update();
  }
  void update() { k_.irq_set_level(irq_, pending && !masked); }
  bool level = false, pending = false, masked = true;

 private:
  twin::Kernel& k_;
  unsigned irq_;
};

TEST_F(EngineTest, EventsRunInTimeThenInsertionOrder) {
  std::string order;
  k.events().at(twin::ms(2), [&] { order += 'c'; });
  k.events().at(twin::ms(1), [&] { order += 'a'; });
  k.events().at(twin::ms(1), [&] { order += 'b'; });
  auto dead = k.events().at(twin::ms(1), [&] { order += 'x'; });
  EXPECT_TRUE(k.events().cancel(dead));
  EXPECT_FALSE(k.events().cancel(dead));
  k.run_for(twin::ms(5));
  EXPECT_EQ("abc", order);
  EXPECT_EQ(twin::ms(5), k.now());
}

TEST_F(EngineTest, MsleepSleepsMsecsToJiffiesPlusOneTicks) {
  struct Case {
    unsigned ms;
    long ticks;
  };
  const Case cases[] = {{0, 1}, {1, 2}, {2, 2}, {5, 2}, {7, 3}, {8, 3}, {14, 4}, {100, 21}};
  for (const Case& c : cases) {
    // Start exactly on a tick boundary and 2 ms into a tick.
    for (twin::ns_t phase : {twin::ns_t(0), twin::ms(2)}) {
      const twin::ns_t start = (k.now() / twin::TICK_NS + 1) * twin::TICK_NS + phase;
      k.run_until_time(start);
      const unsigned long j0 = jiffies;
      twin::ns_t woke = -1;
      EXPECT_EQ(0, p.call([&] {
        msleep(c.ms);
        woke = k.now();
        return 0L;
      }));
      EXPECT_EQ(static_cast<twin::ns_t>(j0 + c.ticks) * twin::TICK_NS, woke) << "msleep(" << c.ms << ")";
      EXPECT_GT(woke - start, twin::ms(c.ms)) << "msleep(" << c.ms << ") too short";
    }
  }
}

TEST_F(EngineTest, PrintkKeepsLineSemantics) {
  k.run_for(twin::ms(1500));
  p.call([] {
    printk("<5>Error %d adding x%d", -12, 11);
    printk(" and more <3>not a level\n");
    printk(KERN_DEBUG "interrupt no %d\n", 119);
    printk("plain\n");
    return 0L;
  });
  const auto& lines = k.log().lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("Error -12 adding x11 and more <3>not a level", lines[0].text);
  EXPECT_EQ(5, lines[0].level);
  EXPECT_EQ("interrupt no 119", lines[1].text);
  EXPECT_EQ(7, lines[1].level);
  EXPECT_EQ(4, lines[2].level);
  EXPECT_EQ(0u, k.log().dmesg().find(
                    "[    1.500000] Error -12 adding x11 and more <3>not a level\n[    1.500000] interrupt no 119\n"));
}

struct IrqRecord {
  int runs = 0;
  bool in_irq_seen = false;
  FakeChip* chip = nullptr;
  int lower_after = 1;  // the handler clears its source on this run
};

irqreturn_t count_isr(int irq, void* cookie) {
  auto* r = static_cast<IrqRecord*>(cookie);
  ++r->runs;
  r->in_irq_seen = in_irq();
  if (r->chip && r->runs >= r->lower_after) r->chip->set_source(false);
  return IRQ_HANDLED;
}

TEST_F(EngineTest, LevelInterruptStillAssertedFiresAgain) {
  FakeChip chip(k, 119);
  IrqRecord a{0, false, &chip, 3};
  ASSERT_EQ(0, p.call([&] { return long(request_irq(119, count_isr, IRQF_SHARED, "a", &a)); }));
  EXPECT_FALSE(chip.masked) << "the first handler unmasks the line";
  chip.set_source(true);
  k.run_for(twin::ms(1));
  EXPECT_EQ(3, a.runs) << "the line fires until its handler lowers the level";
  EXPECT_TRUE(a.in_irq_seen);
  EXPECT_FALSE(chip.masked) << "the flow handler unmasks after the handlers ran";
  p.call([&] {
    free_irq(119, &a);
    return 0L;
  });
  EXPECT_TRUE(chip.masked) << "the last free_irq masks the line";
}

// A source that stays requested while its handler does nothing about it:
// the CPU takes the line again the moment each entry ends. A run still ends
// where it was asked to (within the interrupt it is in), and once the storm
// has gone on for 100000 deliveries it is reported.
TEST_F(EngineTest, InterruptStormEndsWithTheRunAndIsReported) {
  FakeChip chip(k, 119);
  IrqRecord a{0, false, &chip, 1 << 30};
  ASSERT_EQ(0, p.call([&] { return long(request_irq(119, count_isr, 0, "storm", &a)); }));
  const twin::ns_t entry = k.options().irq_entry_ns;
  ASSERT_GT(entry, 0);
  chip.set_source(true);
  const twin::ns_t t0 = k.now();
  k.run_for(twin::ms(1));
  EXPECT_GE(k.now(), t0 + twin::ms(1));
  EXPECT_LE(k.now(), t0 + twin::ms(1) + entry);
  EXPECT_NEAR(a.runs, twin::ms(1) / entry, 1);
  EXPECT_TRUE(reports.empty()) << "a 1 ms storm is not reported yet";
  // 100000 deliveries of 2 us: 200 ms, in slices as a console or bridge runs.
  while (a.runs < 100000 && reports.empty()) k.run_for(twin::ms(10));
  ASSERT_EQ(reports.size(), 1u);
  expect_report("irq storm");
  EXPECT_EQ(a.runs, 100000);
  chip.set_source(false);
  k.run_for(twin::ms(1));
  p.call([&] {
    free_irq(119, &a);
    return 0L;
  });
}

TEST_F(EngineTest, DisableIrqLatchesAndEnableDelivers) {
  FakeChip chip(k, 103);
  IrqRecord a{0, false, &chip, 1};
  p.call([&] { return long(request_irq(103, count_isr, 0, "a", &a)); });
  p.call([&] {
    disable_irq(103);
    chip.set_source(true);  // arrives while disabled
    udelay(10);             // preemption points pass: nothing may run
    EXPECT_EQ(0, a.runs);
    enable_irq(103);  // delivered here, before enable_irq returns
    EXPECT_EQ(1, a.runs);
    return 0L;
  });
  EXPECT_EQ(1, a.runs);
  p.call([&] {
    free_irq(103, &a);
    return 0L;
  });
}

// A handler registered without IRQF_DISABLED runs with interrupts enabled,
// so another line can be taken at its next preemption point; with the flag
// the other line waits until the handler has returned.
TEST_F(EngineTest, IrqfDisabledKeepsOtherLinesOffDuringTheHandler) {
  struct Rec {
    FakeChip* self;
    FakeChip* other;
    std::string order;
    bool irqs_off_inside = false;
  };
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "IRQF_DISABLED" : "no IRQF_DISABLED");
    FakeChip a(k, 105), b(k, 106);
    Rec rec{&a, &b, "", false};
    irq_handler_t outer = [](int, void* c) -> irqreturn_t {
      auto* r = static_cast<Rec*>(c);
      r->irqs_off_inside = irqs_disabled();
      r->order += "a(";
      r->other->set_source(true);
      udelay(1);  // a preemption point inside the handler
      r->order += ")";
      r->self->set_source(false);
      return IRQ_HANDLED;
    };
    irq_handler_t inner = [](int, void* c) -> irqreturn_t {
      auto* r = static_cast<Rec*>(c);
      r->order += "b";
      r->other->set_source(false);
      return IRQ_HANDLED;
    };
    p.call([&] {
      request_irq(105, outer, disabled ? IRQF_DISABLED : 0, "a", &rec);
      request_irq(106, inner, 0, "b", &rec);
      a.set_source(true);
      udelay(5);  // both handlers run here
      free_irq(105, &rec);
      free_irq(106, &rec);
      return 0L;
    });
    EXPECT_EQ(disabled ? "a()b" : "a(b)", rec.order);
    EXPECT_EQ(disabled, rec.irqs_off_inside);
  }
}

// A line without a chip stays requested while its handler runs: it is not
// taken again underneath itself, another line is taken at the handler's
// preemption points, and a request still there when the handler returns is
// taken again at once.
TEST_F(EngineTest, ARequestStillThereAfterItsHandlerIsTakenAgainAndOthersNestInside) {
  struct Rec {
    twin::Kernel* k;
    int runs = 0;
    std::string order;
  };
  Rec rec{&k};
  irq_handler_t outer = [](int, void* c) -> irqreturn_t {
    auto* r = static_cast<Rec*>(c);
    r->order += "a(";
    if (++r->runs == 1) {
      r->k->irq_set_level(121, true);
      udelay(1);  // 120 is still requested here
    } else {
      r->k->irq_set_level(120, false);
    }
    r->order += ")";
    return IRQ_HANDLED;
  };
  irq_handler_t inner = [](int, void* c) -> irqreturn_t {
    auto* r = static_cast<Rec*>(c);
    r->order += "b";
    r->k->irq_set_level(121, false);
    return IRQ_HANDLED;
  };
  p.call([&] {
    request_irq(120, outer, 0, "a", &rec);
    request_irq(121, inner, 0, "b", &rec);
    k.irq_set_level(120, true);
    rec.order += "|";  // the request is taken at the next preemption point
    udelay(10);
    free_irq(120, &rec);
    free_irq(121, &rec);
    return 0L;
  });
  EXPECT_EQ("|a(b)a()", rec.order);
}

// The idle loop takes no new interrupt past the end of its run; a request
// still there then is taken by the next run.
TEST_F(EngineTest, ARequestLeftAtTheEndOfARunIsTakenByTheNext) {
  struct Rec {
    twin::Kernel* k;
    int runs = 0;
  };
  Rec rec{&k};
  irq_handler_t handler = [](int, void* c) -> irqreturn_t {
    auto* r = static_cast<Rec*>(c);
    if (++r->runs == 1) udelay(20);  // past the end of the run, still requested
    else r->k->irq_set_level(120, false);
    return IRQ_HANDLED;
  };
  p.call([&] { return long(request_irq(120, handler, 0, "a", &rec)); });
  k.irq_set_level(120, true);
  k.run_for(twin::us(5));
  EXPECT_EQ(1, rec.runs);
  k.run_for(twin::us(5));
  EXPECT_EQ(2, rec.runs);
  EXPECT_FALSE(k.irq_level(120));
  p.call([&] {
    free_irq(120, &rec);
    return 0L;
  });
}

TEST_F(EngineTest, InterruptsWaitForLocalIrqRestore) {
  FakeChip chip(k, 104);
  IrqRecord a{0, false, &chip, 1};
  p.call([&] { return long(request_irq(104, count_isr, 0, "a", &a)); });
  p.call([&] {
    unsigned long flags;
    local_irq_save(flags);
    chip.set_source(true);
    mdelay(1);
    EXPECT_EQ(0, a.runs);
    local_irq_restore(flags);
    EXPECT_EQ(1, a.runs);
    free_irq(104, &a);
    return 0L;
  });
}

// The hint that the inline MMIO accessors test after each access must say
// exactly whether a preemption point could do anything here, through every
// change of what that depends on: requests, pending softirqs, interrupts
// off and on, hard and soft interrupt context, bottom halves, the task.
int hint_checks = 0;
void check_hint(const char* where) {
  auto& I = kernel::KI();
  ++hint_checks;
  EXPECT_EQ(kernel::preempt_due(I, I.current), ksim_io::preempt_hint) << where;
}

#ifdef TAVREL_CHECK_PREEMPT_HINT
// In the sanitizer builds every preemption point checks the hint: one left
// out of step, either way, is a BUG report there, and the point then does
// what the exact test says (a waiting line is taken).
TEST_F(EngineTest, APreemptionHintOutOfStepIsReportedAtTheNextPoint) {
  struct Rec {
    twin::Kernel* k;
    int runs = 0;
  } rec{&k};
  auto handler = [](int irq, void* c) -> irqreturn_t {
    auto* r = static_cast<Rec*>(c);
    ++r->runs;
    r->k->irq_set_level(unsigned(irq), false);  // acknowledged
    return IRQ_HANDLED;
  };
  p.call([&] {
    EXPECT_EQ(0, request_irq(122, handler, 0, "h", &rec));
    ksim_io::set_preempt_hint(true);  // with nothing to take
    ksim_io::preempt_here();
    EXPECT_FALSE(ksim_io::preempt_hint);
    EXPECT_EQ(0, rec.runs);
    unsigned long flags;
    local_irq_save(flags);
    k.irq_set_level(122, true);
    local_irq_restore(flags);  // taken here
    EXPECT_EQ(1, rec.runs);
    k.irq_set_level(122, true);        // interrupts on: the hint is set
    ksim_io::set_preempt_hint(false);  // and lost
    ksim_io::preempt_here();
    EXPECT_EQ(2, rec.runs);
    free_irq(122, &rec);
    return 0L;
  });
  expect_report("preemption hint out of step");
  expect_report("preemption hint out of step");
}
#endif

TEST_F(EngineTest, ThePreemptionHintFollowsEveryChangeOfTheCpuState) {
  hint_checks = 0;
  struct Rec {
    twin::Kernel* k;
    int runs = 0;
    timer_list t;
    bool timer_ran = false;
  } rec{&k};
  irq_handler_t handler = [](int, void* c) -> irqreturn_t {
    auto* r = static_cast<Rec*>(c);
    ++r->runs;
    check_hint("handler entry");
    kernel::raise_softirq(kernel::NET_RX_SOFTIRQ);
    check_hint("softirq raised in the handler");
    r->k->irq_set_level(122, false);
    check_hint("request lowered in the handler");
    return IRQ_HANDLED;
  };
  p.call([&] {
    check_hint("task start");
    EXPECT_EQ(0, request_irq(122, handler, 0, "h", &rec));
    unsigned long flags;
    local_irq_save(flags);
    k.irq_set_level(122, true);
    check_hint("request with interrupts off");
    local_irq_restore(flags);
    EXPECT_EQ(1, rec.runs);
    check_hint("after the handler");
    kernel::raise_softirq(kernel::NET_RX_SOFTIRQ);
    check_hint("softirq raised in the task");
    EXPECT_TRUE(ksim_io::preempt_hint);
    udelay(0);
    check_hint("softirqs run");
    EXPECT_FALSE(ksim_io::preempt_hint);
    local_bh_disable();
    kernel::raise_softirq(kernel::NET_RX_SOFTIRQ);
    check_hint("softirq raised, bottom halves off");
    spinlock_t lock;
    spin_lock_init(&lock);
    spin_lock_bh(&lock);
    check_hint("spin_lock_bh");
    spin_unlock_bh(&lock);
    check_hint("spin_unlock_bh, bottom halves still off");
    local_bh_enable();
    check_hint("bottom halves on");
    local_irq_disable();
    k.irq_set_level(122, true);
    check_hint("local_irq_disable");
    local_irq_enable();
    EXPECT_EQ(2, rec.runs);
    check_hint("local_irq_enable");
    setup_timer(
        &rec.t,
        [](unsigned long d) {
          auto* r = reinterpret_cast<Rec*>(d);
          r->timer_ran = true;
          check_hint("timer");
          r->k->irq_set_level(122, true);
          check_hint("request in softirq context");
          udelay(1);
          check_hint("after the handler in softirq context");
        },
        reinterpret_cast<unsigned long>(&rec));
    rec.t.expires = jiffies + 2;
    add_timer(&rec.t);
    msleep(20);
    check_hint("woken");
    EXPECT_TRUE(rec.timer_ran);
    EXPECT_EQ(3, rec.runs);
    free_irq(122, &rec);
    return 0L;
  });
  check_hint("idle");
  EXPECT_EQ(25, hint_checks);
}

TEST_F(EngineTest, TimersFireOnTicksInSoftirqContext) {
  struct T {
    timer_list t;
    std::vector<unsigned long> at;
    bool softirq = false;
    int rearm = 2;
  } rec;
  p.call([&] {
    setup_timer(
        &rec.t,
        [](unsigned long d) {
          auto* r = reinterpret_cast<T*>(d);
          r->at.push_back(jiffies);
          r->softirq = in_softirq();
          if (r->rearm-- > 0) mod_timer(&r->t, jiffies + 40);
        },
        reinterpret_cast<unsigned long>(&rec));
    rec.t.expires = jiffies + 4;
    add_timer(&rec.t);
    return 0L;
  });
  k.run_for(twin::sec(1));
  EXPECT_EQ((std::vector<unsigned long>{4, 44, 84}), rec.at);
  EXPECT_TRUE(rec.softirq);
}

TEST_F(EngineTest, WaitEventWakesOnConditionAndSignalGivesRestart) {
  wait_queue_head_t wq;
  init_waitqueue_head(&wq);
  int flag = 0;
  auto c = p.start([&] { return long(wait_event_interruptible(wq, flag != 0)); });
  k.run_for(twin::ms(50));
  EXPECT_FALSE(c.done());
  k.events().at(k.now() + twin::ms(10), [&] {
    flag = 1;
    wake_up_interruptible(&wq);
  });
  ASSERT_TRUE(c.wait(twin::sec(1)));
  EXPECT_EQ(0, c.result());
  EXPECT_EQ(twin::ms(60), k.now());

  flag = 0;
  c = p.start([&] { return long(wait_event_interruptible(wq, flag != 0)); });
  k.run_for(twin::ms(5));
  p.kill(SIGINT);
  ASSERT_TRUE(c.wait(twin::sec(1)));
  EXPECT_EQ(-ERESTARTSYS, c.result());
}

TEST_F(EngineTest, InterruptibleSleepOnEndsOnWakeSignalOrTimeout) {
  wait_queue_head_t wq;
  init_waitqueue_head(&wq);
  long left = -1;
  auto c = p.start([&] {
    left = interruptible_sleep_on_timeout(&wq, 40);
    return 0L;
  });
  ASSERT_TRUE(c.wait(twin::sec(1)));
  EXPECT_EQ(0, left);
  EXPECT_EQ(twin::ticks(40), k.now());
  c = p.start([&] {
    interruptible_sleep_on(&wq);
    return 7L;
  });
  k.run_for(twin::ms(100));
  EXPECT_FALSE(c.done());
  p.kill(SIGTERM);
  ASSERT_TRUE(c.wait(twin::sec(1)));
  EXPECT_EQ(7, c.result());
}

TEST_F(EngineTest, TwoTasksAlternateDeterministically) {
  twin::Process& q = k.spawn("other");
  std::string trace;
  auto a = p.start([&] {
    for (int i = 0; i < 3; ++i) {
      trace += 'a';
      msleep(10);
    }
    return 0L;
  });
  auto b = q.start([&] {
    for (int i = 0; i < 3; ++i) {
      trace += 'b';
      msleep(10);
    }
    return 0L;
  });
  ASSERT_TRUE(a.wait());
  ASSERT_TRUE(b.wait());
  EXPECT_EQ("ababab", trace);
}

// A task asleep when its board ends is unwound on its own stack: the locals
// of every frame down to the system call are destroyed, whatever the sleep.
// The next board's tasks run on the stacks given back.
TEST(TaskStackTest, SleepingTasksUnwindWhenTheBoardEnds) {
  struct Guard {
    int* n;
    ~Guard() { ++*n; }
  };
  int destroyed = 0;
  {
    ktest::KernelReports reports;
    twin::Kernel k;
    wait_queue_head_t never;
    init_waitqueue_head(&never);
    std::vector<twin::Process::Call> calls;
    const std::vector<std::function<void()>> sleeps = {
        [] {
          set_current_state(TASK_UNINTERRUPTIBLE);
          schedule();
        },
        [&] { wait_event(never, false); },
        [] { msleep(60000); },
    };
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
      twin::Process& p = k.spawn("sleeper" + std::to_string(i));
      calls.push_back(p.start([&, i] {
        Guard outer{&destroyed};
        [&] {
          Guard inner{&destroyed};
          sleeps[i]();
        }();
        return 0L;
      }));
    }
    k.run_for(twin::ms(10));
    for (const auto& c : calls) EXPECT_FALSE(c.done());
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 6);

  ktest::KernelReports reports;
  twin::Kernel k;
  std::string trace;
  twin::Process& a = k.spawn("a");
  twin::Process& b = k.spawn("b");
  auto ca = a.start([&] {
    for (int i = 0; i < 3; ++i) {
      trace += 'a';
      msleep(1);
    }
    return 1L;
  });
  auto cb = b.start([&] {
    for (int i = 0; i < 3; ++i) {
      trace += 'b';
      msleep(1);
    }
    return 2L;
  });
  ASSERT_TRUE(ca.wait());
  ASSERT_TRUE(cb.wait());
  EXPECT_EQ(ca.result() + cb.result(), 3);
  EXPECT_EQ(trace, "ababab");
}

// Each planted fault must give exactly one report with a recognisable text.
TEST_F(EngineTest, SleepingInAtomicContextIsABug) {
  DEFINE_SPINLOCK(lock);
  p.call([&] {
    spin_lock(&lock);
    msleep(1);
    spin_unlock(&lock);
    return 0L;
  });
  expect_report("sleeping function called from invalid context");
  expect_report("scheduling while atomic");  // schedule() reports the same sleep as well
  EXPECT_NE(reports.back().find("scheduling while atomic"), std::string::npos);
}

TEST_F(EngineTest, SpinlockRecursionIsABug) {
  spinlock_t lock;
  spin_lock_init(&lock);
  p.call([&] {
    unsigned long flags;
    spin_lock_irqsave(&lock, flags);
    spin_lock(&lock);
    spin_unlock(&lock);
    spin_unlock_irqrestore(&lock, flags);
    return 0L;
  });
  expect_report("spinlock recursion");
  expect_report("already unlocked");
  EXPECT_NE(reports.back().find("already unlocked"), std::string::npos);
}

// Locks taken and released inline keep the holder and the preemption count
// (sleeping while holding one is a BUG, not after), a lock never
// initialised is reported once and then works, and nested irqsave/restore
// keep interrupts off until the outer restore, where a waiting line is taken.
TEST_F(EngineTest, LocksKeepTheirHolderThePreemptCountAndTheInterruptFlag) {
  IrqRecord a{0, false, nullptr, 1};
  irq_handler_t handler = [](int irq, void* c) -> irqreturn_t {
    ++static_cast<IrqRecord*>(c)->runs;
    twin::Kernel::current()->irq_set_level(unsigned(irq), false);
    return IRQ_HANDLED;
  };
  spinlock_t outer, inner;
  spin_lock_init(&outer);
  spin_lock_init(&inner);
  spinlock_t never{};  // as in zeroed memory: no magic, no holder
  p.call([&] {
    EXPECT_EQ(0, request_irq(123, handler, 0, "a", &a));
    spin_lock(&outer);
    EXPECT_TRUE(spin_is_locked(&outer));
    EXPECT_TRUE(in_atomic());
    msleep(1);  // BUG: sleeping with a lock held, and scheduling while atomic
    spin_unlock(&outer);
    EXPECT_FALSE(spin_is_locked(&outer));
    EXPECT_FALSE(in_atomic());
    unsigned long f1, f2;
    spin_lock_irqsave(&outer, f1);
    spin_lock_irqsave(&inner, f2);
    k.irq_set_level(123, true);
    udelay(1);
    spin_unlock_irqrestore(&inner, f2);
    EXPECT_TRUE(irqs_disabled());
    udelay(1);
    EXPECT_EQ(0, a.runs);
    spin_unlock_irqrestore(&outer, f1);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(1, a.runs);
    EXPECT_FALSE(in_atomic());
    spin_lock(&never);  // BUG: never initialised
    EXPECT_TRUE(spin_is_locked(&never));
    spin_unlock(&never);
    EXPECT_FALSE(spin_is_locked(&never));
    EXPECT_FALSE(in_atomic());
    free_irq(123, &a);
    return 0L;
  });
  ASSERT_EQ(3u, reports.size());
  expect_report("sleeping function called from invalid context");
  expect_report("scheduling while atomic");
  expect_report("spinlock bad magic");
}

TEST_F(EngineTest, AddTimerOnPendingTimerIsABug) {
  timer_list t;
  p.call([&] {
    setup_timer(
        &t, [](unsigned long) {}, 0);
    t.expires = jiffies + 10;
    add_timer(&t);
    add_timer(&t);
    del_timer(&t);
    return 0L;
  });
  expect_report("add_timer");
}

TEST_F(EngineTest, KfreeOfMemoryHoldingArmedTimerIsABug) {
  struct Rec {
    int x;
    timer_list t;
  };
  p.call([&] {
    auto* r = static_cast<Rec*>(kzalloc(sizeof(Rec), GFP_KERNEL));
    setup_timer(
        &r->t, [](unsigned long) {}, 0);
    mod_timer(&r->t, jiffies + 10);
    kfree(r);
    return 0L;
  });
  expect_report("timer");
}

TEST_F(EngineTest, FreeIrqWithWrongCookieIsABug) {
  FakeChip chip(k, 110);
  IrqRecord a{0, false, &chip, 1};
  int other = 0;
  p.call([&] {
    request_irq(110, count_isr, IRQF_SHARED, "a", &a);
    free_irq(110, &other);
    free_irq(110, &a);
    return 0L;
  });
  expect_report("free_irq");
}

TEST_F(EngineTest, PanicHaltsTheBoard) {
  auto c = p.start([] {
    panic("test %d", 42);
    return 0L;
  });
  c.wait(twin::sec(1));
  EXPECT_FALSE(c.done());
  EXPECT_TRUE(k.panicked());
  EXPECT_TRUE(k.log().contains("Kernel panic - not syncing: test 42"));
  expect_report("Kernel panic");
  const twin::ns_t t = k.now();
  k.run_for(twin::sec(1));
  EXPECT_EQ(t, k.now()) << "a halted board does not run";
}

TEST_F(EngineTest, FaultInjectionFailsTheNthCall) {
  k.faults().arm("kzalloc", 2);
  std::vector<bool> ok;
  p.call([&] {
    for (int i = 0; i < 3; ++i) {
      void* m = kmalloc(16, GFP_KERNEL);
      ok.push_back(m != nullptr);
      kfree(m);
    }
    return 0L;
  });
  EXPECT_EQ((std::vector<bool>{true, false, true}), ok);
}

TEST_F(EngineTest, CopyToUserStopsAtTheFirstUnmappedByte) {
  const std::uint64_t buf = p.alloc(4096);
  const char data[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  unsigned long left = 0;
  p.call([&] {
    left = copy_to_user(user_ptr<void>(buf + 4093), data, sizeof data);
    return 0L;
  });
  EXPECT_EQ(5u, left);
  EXPECT_EQ((std::vector<std::uint8_t>{'a', 'b', 'c'}), p.get(buf + 4093, 3));
}

// Per-board service state: each type has one object per board, made on first
// use; the next board starts without any, also for types numbered past the
// directly indexed ones.
template <int N>
struct ServiceState {
  int value = 0;
  static inline int made = 0, destroyed = 0;
  ServiceState() { ++made; }
  ~ServiceState() { ++destroyed; }
};

template <int... N>
void each_service_state(std::integer_sequence<int, N...>, const std::function<void(int, int&)>& fn) {
  (fn(N, kernel::state<ServiceState<N>>().value), ...);
}

TEST(ServiceStateTest, EachBoardHasItsOwnStateOfEachService) {
  constexpr auto kTypes = std::make_integer_sequence<int, 80>();  // more than kernel::kStateFast
  for (int board = 0; board < 2; ++board) {
    twin::Kernel k;
    each_service_state(kTypes, [&](int n, int& v) {
      EXPECT_EQ(0, v) << "service " << n << " on board " << board;
      v = 100 * board + n + 1;
    });
    each_service_state(kTypes, [&](int n, int& v) { EXPECT_EQ(100 * board + n + 1, v) << "service " << n; });
  }
  EXPECT_EQ(2, ServiceState<0>::made);
  EXPECT_EQ(2, ServiceState<0>::destroyed);
  EXPECT_EQ(2, ServiceState<79>::made);
  EXPECT_EQ(2, ServiceState<79>::destroyed);
}

}  // namespace

// Kernel code called with no board running stops the program with the
// engine's message, also where the operation is inline (locks, the
// interrupt flag, the MMIO accessors).
TEST(NoBoardDeathTest, InlineServicesStopWithTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* msg = "kernel service called with no board running";
  const auto lock = [] {
    DEFINE_SPINLOCK(l);
    spin_lock(&l);
  };
  const auto irq_save = [] {
    unsigned long f;
    local_irq_save(f);
  };
  EXPECT_DEATH(lock(), msg);
  EXPECT_DEATH(irq_save(), msg);
  EXPECT_DEATH((void)readl(iomem_ptr(0xF4500000u)), msg);
}
