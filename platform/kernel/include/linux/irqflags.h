// Local interrupt enable state of the one simulated CPU. Enabling interrupts
// again is a preemption point: pending lines are delivered there.
#pragma once
void ksim_local_irq_save(unsigned long* flags);
void ksim_local_irq_restore(unsigned long flags);
void local_irq_disable();
void local_irq_enable();
bool irqs_disabled();
#define local_irq_save(flags) ksim_local_irq_save(&(flags))
#define local_irq_restore(flags) ksim_local_irq_restore(flags)
