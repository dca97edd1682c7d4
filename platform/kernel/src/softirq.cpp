// Softirq vectors of the network code (see softirq.h). The timer softirq is
// the entry point of the softirq run (timer.cpp calls run_raised_softirqs
// after the timers), so these vectors run wherever timers run.
#include "softirq.h"

#include "impl.h"

#include <linux/bottom_half.h>
#include <linux/kernel.h>

namespace kernel {

void open_softirq(unsigned nr, void (*action)()) {
  if (nr < NR_SOFTIRQS) sirq().action[nr] = action;
}

void run_raised_softirqs() {
  SoftirqState& s = sirq();
  // A vector raised again by its own action (work left over) runs in the
  // next round; the caller loops while softirqs are pending.
  unsigned pending = s.pending;
  s.pending = 0;
  for (; pending; pending &= pending - 1) {
    const unsigned nr = unsigned(__builtin_ctz(pending));  // the lowest raised vector first
    if (s.action[nr]) s.action[nr]();
  }
}
}  // namespace kernel

void local_bh_disable() {
  auto& I = kernel::KI();
  ++I.current->softirq;
  kernel::update_preempt_hint(I);
}

void local_bh_enable() {
  task_struct* t = kernel::KI().current;
  if (t->softirq <= 0) {
    kernel::bug("local_bh_enable", "bottom halves enabled more often than disabled");
    return;
  }
  --t->softirq;
  kernel::update_preempt_hint(kernel::KI());
  // Raised work runs now unless interrupts are off or we are in a handler.
  kernel::preempt_point();
}
