// The interrupt layer: descriptors, handlers, the level flow handler of the
// S3C64xx interrupt chips, disable/enable with lazy masking, and the local
// interrupt flag of the one CPU.
#include "impl.h"

#include <linux/errno.h>
#include <linux/slab.h>

using kernel::IrqAction;
using kernel::IrqDesc;
using kernel::KI;

namespace {
// Whether line `irq` has a request to deliver now, kept in the counts and
// bits of the irq layer.
inline void update_active(twin::Kernel::Impl& I, unsigned irq) {
  IrqDesc& d = I.irqs[irq];
  const bool now = d.chip ? d.level : ((d.level || d.edge_latched) && !d.masked_by_flow);
  if (now != d.active) {
    d.active = now;
    I.asserted += now ? 1 : -1;
    if (!d.in_progress) I.takeable += now ? 1 : -1;
    I.active_bits[irq / 64] ^= std::uint64_t(1) << (irq % 64);
    kernel::update_preempt_hint(I);
  }
}
}  // namespace

namespace twin {

void Kernel::set_irq_chip(unsigned irq, IrqChip* chip) {
  if (irq < NR_IRQS) impl_->irqs[irq].chip = chip;
}

void Kernel::irq_set_level(unsigned irq, bool asserted) {
  if (irq >= NR_IRQS) return;
  IrqDesc& d = impl_->irqs[irq];
  // A line with no chip (no mask or pending register of its own) takes a
  // rising request as an edge and remembers it until it is handled.
  if (d.chip == nullptr && asserted && !d.level) d.edge_latched = true;
  const bool changed = d.level != asserted;
  d.level = asserted;
  update_active(*impl_, irq);
  if (changed && irq_watchers_on_ > 0) [[unlikely]]
    notify_irq_watchers(irq, asserted);
}

void Kernel::notify_irq_watchers(unsigned irq, bool asserted) {
  for (const IrqWatcher& w : irq_watchers_)
    if (w.on) w.fn(irq, asserted);
}

bool Kernel::irq_level(unsigned irq) const { return irq < NR_IRQS && impl_->irqs[irq].level; }

}  // namespace twin

namespace kernel {

void irq_update_active(unsigned irq) { update_active(KI(), irq); }

namespace {

// Only with interrupts off (the flow handler's entry and exit), where the
// preemption hint is clear whatever the count of takeable lines.
void set_in_progress(twin::Kernel::Impl& I, IrqDesc& d, bool on) {
  d.in_progress = on;
  if (d.active) I.takeable += on ? -1 : 1;
}

// The lowest line with a request that is not being handled already.
unsigned first_deliverable(const twin::Kernel::Impl& I) {
  for (unsigned w = 0; w < I.active_bits.size(); ++w) {
    for (std::uint64_t bits = I.active_bits[w]; bits; bits &= bits - 1) {
      const unsigned irq = w * 64 + unsigned(__builtin_ctzll(bits));
      if (!I.irqs[irq].in_progress) return irq;
    }
  }
  return NR_IRQS;
}

void handle_level_irq(twin::Kernel::Impl& I, task_struct* t, unsigned irq, IrqDesc& d) {
  if (d.chip) d.chip->irq_mask_ack(irq);
  if (d.action == nullptr || d.depth > 0) {
    // Disabled (or nobody listens): leave it masked; enable_irq unmasks,
    // and a request still pending (in the chip, or latched) comes then.
    d.masked_by_flow = true;
    update_active(I, irq);
    return;
  }
  if (!d.chip) {
    d.edge_latched = false;
    update_active(I, irq);
  }
  set_in_progress(I, d, true);
  // Taking the interrupt costs CPU time; a short request pulse from a
  // device ends meanwhile, as it would on the board.
  if (I.k.options().irq_entry_ns > 0) spin_for(I.k.options().irq_entry_ns);
  ++d.count;
  ++I.k.irq_deliveries_;
  ++t->hardirq;
  if (!(d.action->flags & IRQF_DISABLED)) t->irqs_off = false;
  update_preempt_hint(I);
  bool handled = false;
  for (IrqAction* a = d.action; a; a = a->next) {
    ModuleScope scope(a->owner);
    handled |= a->handler(static_cast<int>(irq), a->dev_id) != IRQ_NONE;
  }
  t->irqs_off = true;
  update_preempt_hint(I);  // interrupts off
  --t->hardirq;
  set_in_progress(I, d, false);
  (void)handled;
  if (d.depth == 0) {
    if (d.chip) d.chip->irq_unmask(irq);
  } else {
    d.masked_by_flow = true;
  }
}

}  // namespace

// Interrupt entry at a preemption point (interrupts enabled).
//
// A line that is requested again before its handler has returned (its
// device re-raises it faster than the CPU can take it) is taken again at
// once, and the CPU does nothing else: that is an interrupt storm, reported
// once it has lasted kStormDeliveries deliveries in a row. The idle task
// takes no new interrupt once the clock has passed the end of the current
// run, so that a storm cannot carry the clock past what was asked for (by
// more than the interrupt it is in).
void do_pending_irqs() {
  constexpr std::uint64_t kStormDeliveries = 100000;
  auto& I = KI();
  task_struct* t = I.current;
  const bool bounded = t->is_idle && t->hardirq == 0 && t->softirq == 0;
  while (I.asserted > 0 && !I.halted) {
    const twin::ns_t now = I.k.now();
    if (bounded && now > I.run_limit) return;
    const unsigned irq = first_deliverable(I);
    if (irq == NR_IRQS) break;
    if (irq == I.storm_irq && now == I.storm_end) {
      ++I.storm_count;
    } else {
      I.storm_irq = irq;
      I.storm_count = 1;
    }
    t->irqs_off = true;
    update_preempt_hint(I);  // interrupts off
    handle_level_irq(I, t, irq, I.irqs[irq]);
    t->irqs_off = false;
    update_preempt_hint(I);
    I.storm_end = I.k.now();
    if (I.storm_count >= kStormDeliveries) {
      I.storm_count = 0;
      bug("irq storm", "interrupt %u keeps firing", irq);
      break;  // the line stays pending; the next preemption point goes on
    }
  }
  run_softirqs_if_due();
}

}  // namespace kernel

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id) {
  auto& I = KI();
  if (irq >= NR_IRQS || handler == nullptr) return -EINVAL;
  if ((flags & IRQF_SHARED) && dev_id == nullptr) return -EINVAL;
  kernel::might_sleep("request_irq");
  if (kernel::fail("request_irq")) return -ENOMEM;
  IrqDesc& d = I.irqs[irq];
  if (d.action) {
    if (!(d.action->flags & flags & IRQF_SHARED)) {
      printk(KERN_ERR "IRQ handler type mismatch for IRQ %u\n", irq);
      return -EBUSY;
    }
  }
  auto* a = new IrqAction{handler, flags, name, dev_id, kernel::current_module(), nullptr};
  IrqAction** pp = &d.action;
  while (*pp) pp = &(*pp)->next;
  const bool first = d.action == nullptr;
  *pp = a;
  char what[96];
  std::snprintf(what, sizeof what, "irq %u \"%s\"", irq, name ? name : "");
  kernel::ledger_add(kernel::Res::Irq, a, a->owner, what);
  if (first) {
    d.depth = 0;
    d.masked_by_flow = false;
    if (d.chip) d.chip->irq_unmask(irq);
    kernel::irq_update_active(irq);
  }
  kernel::preempt_check();
  return 0;
}

void free_irq(unsigned int irq, void* dev_id) {
  auto& I = KI();
  if (irq >= NR_IRQS) {
    kernel::bug("free_irq", "invalid interrupt %u", irq);
    return;
  }
  IrqDesc& d = I.irqs[irq];
  IrqAction** pp = &d.action;
  while (*pp && (*pp)->dev_id != dev_id) pp = &(*pp)->next;
  if (!*pp) {
    kernel::bug("free_irq", "Trying to free already-free IRQ %u (the cookie matches no handler)", irq);
    return;
  }
  IrqAction* a = *pp;
  *pp = a->next;
  kernel::ledger_remove(kernel::Res::Irq, a);
  delete a;
  if (!d.action) {
    if (d.chip) d.chip->irq_mask(irq);
    d.depth = 1;
    d.masked_by_flow = false;
    d.edge_latched = false;
    kernel::irq_update_active(irq);
  }
}

void disable_irq_nosync(unsigned int irq) {
  if (irq >= NR_IRQS) return;
  IrqDesc& d = KI().irqs[irq];
  // Lazy disable: the line stays unmasked at the chip; if it fires while
  // disabled the flow handler masks it and enable_irq brings it back.
  ++d.depth;
}

void disable_irq(unsigned int irq) {
  disable_irq_nosync(irq);
  // synchronize_irq: on one CPU a handler of this line can only be running
  // underneath us, when we were called from a nested interrupt.
  if (irq < NR_IRQS && KI().irqs[irq].in_progress && kernel::context() == kernel::Ctx::HardIrq)
    kernel::bug("disable_irq", "waiting for handler of interrupt %u from its own stack would hang", irq);
}

void enable_irq(unsigned int irq) {
  if (irq >= NR_IRQS) return;
  auto& I = KI();
  IrqDesc& d = I.irqs[irq];
  if (d.depth == 0) {
    printk(KERN_WARNING "WARNING: Unbalanced enable for IRQ %u\n", irq);
    I.k.note_bug();
    auto& hook = twin::Kernel::report_hook();
    if (hook) hook("Unbalanced enable for IRQ " + std::to_string(irq));
    return;
  }
  if (--d.depth == 0 && d.action && d.masked_by_flow) {
    d.masked_by_flow = false;
    if (d.chip) d.chip->irq_unmask(irq);
    kernel::irq_update_active(irq);
  }
  kernel::preempt_check();
}

// ---- local interrupt flag ----

void local_irq_disable() {
  auto& I = KI();
  I.current->irqs_off = true;
  kernel::update_preempt_hint(I);  // interrupts off
}

void local_irq_enable() {
  auto& I = KI();
  I.current->irqs_off = false;
  kernel::update_preempt_hint(I);
  kernel::preempt_check();
}

bool irqs_disabled() { return KI().current->irqs_off; }
bool in_irq() { return KI().current->hardirq > 0; }
bool in_softirq() { return KI().current->softirq > 0; }
bool in_interrupt() { return in_irq() || in_softirq(); }
bool in_atomic() {
  task_struct* t = KI().current;
  return t->hardirq || t->softirq || t->preempt;
}
