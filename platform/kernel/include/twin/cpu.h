// The CPU state the inline accessors, interrupt-flag and lock operations of
// <linux/io.h>, <linux/irqflags.h> and <linux/spinlock.h> read and write
// without calling into the engine.
#pragma once

// The share of a task's CPU state (thread_info) that those operations use;
// every task_struct starts with it.
struct ksim_task_cpu {
  int pid = 0;
  int hardirq = 0;
  int softirq = 0;
  int preempt = 0;
  bool irqs_off = false;
};

// The task running simulated code now (one CPU: a plain variable, updated
// by the scheduler at every switch).
// Kernel code running with no board is a fatal error, as everywhere else in
// the engine (kernel::no_board_running).
extern struct task_struct* current;
[[noreturn]] void ksim_no_board_running();
inline ksim_task_cpu* ksim_cpu() {
  if (!current) [[unlikely]]
    ksim_no_board_running();
  return reinterpret_cast<ksim_task_cpu*>(current);
}

namespace ksim_io {
// Set exactly while a preemption point could do something: interrupts are
// on and a line waits that is not being handled, or a softirq is pending
// outside interrupt context (kept by the engine at every change of those,
// through set_preempt_hint only).
extern bool preempt_hint;
// The hint's one setter: the engine's kernel::update_preempt_hint gives it
// the exact test; the inline interrupts-off paths give it false (nothing
// can be taken with interrupts off).
inline void set_preempt_hint(bool due) { preempt_hint = due; }
// The preemption point, called when the hint is set.
void preempt_point();
#ifdef TAVREL_CHECK_PREEMPT_HINT
// The sanitizer builds check at every preemption point that the hint equals
// the exact test; a difference is a BUG report.
void check_preempt_hint();
#endif
// A preemption point, as the inline accessors and lock operations make it.
inline void preempt_here() {
#ifdef TAVREL_CHECK_PREEMPT_HINT
  check_preempt_hint();
#endif
  if (preempt_hint) [[unlikely]]
    preempt_point();
}
}  // namespace ksim_io
