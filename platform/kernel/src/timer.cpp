// Kernel timers on the tick (HZ = 200). A timer due at tick n fires when
// the tick count reaches n, in softirq context; a timer whose expiry is
// already past fires at the next tick. The list is kept ordered by
// (expires, arming order), and one clock event stands for the next tick
// at which some timer is due.
#include "impl.h"
#include "softirq.h"

#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/timer.h>

#include <linux/module.h>

#include <cstdio>
#include <string>

using kernel::KI;

namespace {
constexpr u32 TIMER_MAGIC = 0x4b54494du;  // set by init_timer

void reprogram() {
  auto& I = KI();
  auto& ev = I.k.events();
  if (I.timers.empty()) {
    if (I.timer_event) ev.cancel(I.timer_event);
    I.timer_event = {};
    I.timer_event_time = -1;
    return;
  }
  const unsigned long now_j = ksim_jiffies();
  unsigned long due = I.timers.begin()->first.expires;
  if (static_cast<long>(due - now_j) <= 0) due = now_j + 1;
  const twin::ns_t t = static_cast<twin::ns_t>(due) * twin::TICK_NS;
  if (I.timer_event && ev.pending(I.timer_event) && I.timer_event_time == t) return;
  if (I.timer_event) ev.cancel(I.timer_event);
  I.timer_event_time = t;
  I.timer_event = ev.at(t, [] {
    auto& J = KI();
    J.timer_event = {};
    J.timer_event_time = -1;
    // The tick interrupt raises the timer softirq.
    J.softirq_pending = true;
    kernel::update_preempt_hint(J);
  });
}

// Log text must not depend on host addresses (logs are byte-identical
// from run to run): name a timer by its owner and expiry.
std::string timer_desc(const timer_list* t) {
  const ::module* m = t->ksim_owner ? t->ksim_owner : kernel::current_module();
  char buf[96];
  std::snprintf(buf, sizeof buf, "timer of %s (expires %lu)", m && m->name ? m->name : "kernel", t->expires);
  return buf;
}

void enqueue(timer_list* timer) {
  auto& I = KI();
  timer->ksim_pending = true;
  timer->ksim_seq = I.timer_seq++;
  timer->ksim_owner = kernel::current_module();
  I.timers.emplace(kernel::TimerKey{timer->expires, timer->ksim_seq}, timer);
  kernel::ledger_add(kernel::Res::Timer, timer, timer->ksim_owner, timer_desc(timer));
  reprogram();
}

bool dequeue(timer_list* timer) {
  if (!timer->ksim_pending) return false;
  auto& I = KI();
  I.timers.erase(kernel::TimerKey{timer->expires, timer->ksim_seq});
  timer->ksim_pending = false;
  kernel::ledger_remove(kernel::Res::Timer, timer);
  reprogram();
  return true;
}
}  // namespace

unsigned long ksim_jiffies() { return static_cast<unsigned long>(kernel::K().now() / twin::TICK_NS); }

unsigned long msecs_to_jiffies(unsigned int m) { return (m + (1000 / HZ) - 1) / (1000 / HZ); }
unsigned long usecs_to_jiffies(unsigned int u) { return (u + 4999) / 5000; }
unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * (1000 / HZ)); }

void init_timer(struct timer_list* timer) {
  if (timer->ksim_magic == TIMER_MAGIC && timer->ksim_pending) {
    kernel::bug("init_timer", "re-initialising armed %s", timer_desc(timer).c_str());
    dequeue(timer);
  }
  timer->ksim_pending = false;
  timer->ksim_seq = 0;
  timer->ksim_owner = nullptr;
  timer->ksim_magic = TIMER_MAGIC;
}

void add_timer(struct timer_list* timer) {
  if (timer->ksim_magic != TIMER_MAGIC) {
    kernel::bug("add_timer", "%s was never initialised", timer_desc(timer).c_str());
    init_timer(timer);
  }
  if (timer->ksim_pending) {
    // kernel/timer.c: BUG_ON(timer_pending(timer)).
    kernel::bug("add_timer", "%s is already pending", timer_desc(timer).c_str());
    return;
  }
  if (timer->function == nullptr) {
    kernel::bug("add_timer", "%s has no function", timer_desc(timer).c_str());
    return;
  }
  enqueue(timer);
}

int mod_timer(struct timer_list* timer, unsigned long expires) {
  if (timer->ksim_magic != TIMER_MAGIC) {
    kernel::bug("mod_timer", "%s was never initialised", timer_desc(timer).c_str());
    init_timer(timer);
  }
  if (timer->ksim_pending && timer->expires == expires) return 1;
  const bool was = dequeue(timer);
  timer->expires = expires;
  enqueue(timer);
  return was ? 1 : 0;
}

int del_timer(struct timer_list* timer) { return dequeue(timer) ? 1 : 0; }
int del_timer_sync(struct timer_list* timer) { return del_timer(timer); }

namespace kernel {

bool armed_timer_within(const void* p, size_t n, std::string* what) {
  auto& I = KI();
  const char* lo = static_cast<const char*>(p);
  const char* hi = lo + n;
  for (const auto& [key, t] : I.timers) {
    const char* tp = reinterpret_cast<const char*>(t);
    if (tp >= lo && tp < hi) {
      if (what) {
        *what = timer_desc(t) + " is armed";
      }
      return true;
    }
  }
  return false;
}

// The timer softirq: runs every timer due by the current tick, in order.
void run_timer_softirq() {
  auto& I = KI();
  const unsigned long now_j = ksim_jiffies();
  int ran = 0;  // timers run (the loop's bound)
  for (; ran < 1000000 && !I.timers.empty() && !I.halted; ++ran) {
    auto it = I.timers.begin();
    if (static_cast<long>(it->first.expires - now_j) > 0) break;
    timer_list* t = it->second;
    I.timers.erase(it);
    t->ksim_pending = false;
    ledger_remove(Res::Timer, t);
    void (*fn)(unsigned long) = t->function;
    const unsigned long data = t->data;
    ModuleScope scope(t->ksim_owner);
    fn(data);
  }
  // With no timer run and the clock event still armed, the first timer is
  // the one it was armed for (every change of the list re-arms it), and it
  // is not due yet: nothing to re-arm.
  if (ran || I.halted || !I.timer_event) reprogram();
  // The other vectors (network transmit and receive) follow the timers.
  run_raised_softirqs();
}

}  // namespace kernel
