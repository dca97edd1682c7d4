// Local interrupt enable state of the one simulated CPU. Enabling interrupts
// again is a preemption point: pending lines are delivered there.
#pragma once
#include <twin/cpu.h>

void local_irq_disable();
void local_irq_enable();
bool irqs_disabled();
// Saving and restoring to off are inline (nothing can be taken with
// interrupts off); restoring to on is local_irq_enable.
inline void ksim_local_irq_save(unsigned long* flags) {
  ksim_task_cpu* t = ksim_cpu();
  *flags = t->irqs_off ? 1 : 0;
  t->irqs_off = true;
  ksim_io::set_preempt_hint(false);
}
inline void ksim_local_irq_restore(unsigned long flags) {
  if (flags) {
    ksim_cpu()->irqs_off = true;
    ksim_io::set_preempt_hint(false);
  } else {
    local_irq_enable();
  }
}
#define local_irq_save(flags) ksim_local_irq_save(&(flags))
#define local_irq_restore(flags) ksim_local_irq_restore(flags)
