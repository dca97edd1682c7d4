// Spin locks of a uniprocessor kernel with spinlock debugging: a lock only
// disables preemption, so the checks are the whole story.
#include "impl.h"

#include <linux/spinlock.h>

using kernel::KI;

namespace {
constexpr u32 SPINLOCK_MAGIC = KSIM_SPINLOCK_MAGIC;

// The reports, out of the way of the checks.
[[gnu::cold, gnu::noinline]] void bad_magic(spinlock_t* lock, const char* op) {
  kernel::bug("spinlock bad magic", "%s on lock %s that was never initialised", op, lock->name ? lock->name : "?");
  lock->magic = SPINLOCK_MAGIC;
  lock->owner_task = -1;
}
[[gnu::cold, gnu::noinline]] void recursion(spinlock_t* lock, const task_struct* t) {
  kernel::bug("spinlock recursion", "lock: %s, owner pid %d, current %s/%d", lock->name ? lock->name : "?",
              lock->owner_task, t->comm.c_str(), t->pid);
}
[[gnu::cold, gnu::noinline]] void already_unlocked(spinlock_t* lock, const task_struct* t) {
  kernel::bug("spinlock already unlocked", "lock: %s, %s/%d", lock->name ? lock->name : "?", t->comm.c_str(), t->pid);
}

inline void check_magic(spinlock_t* lock, const char* op) {
  if (lock->magic != SPINLOCK_MAGIC) [[unlikely]]
    bad_magic(lock, op);
}

inline void lock_common(spinlock_t* lock) {
  check_magic(lock, "spin_lock");
  task_struct* t = KI().current;
  ++t->preempt;
  if (lock->owner_task != -1) [[unlikely]] {
    // On one CPU a held lock can only be ours (or the task's we
    // interrupted): spinning would hang the board.
    recursion(lock, t);
    return;
  }
  lock->owner_task = t->pid;
}

inline void unlock_common(spinlock_t* lock) {
  check_magic(lock, "spin_unlock");
  task_struct* t = KI().current;
  if (lock->owner_task == -1) [[unlikely]]
    already_unlocked(lock, t);
  lock->owner_task = -1;
  if (t->preempt > 0) --t->preempt;
}
}  // namespace

void ksim_spin_lock_init(spinlock_t* lock, const char* name) {
  lock->magic = SPINLOCK_MAGIC;
  lock->owner_task = -1;
  lock->name = name;
}

void ksim_spin_lock_checked(spinlock_t* lock) { lock_common(lock); }
void ksim_spin_unlock_checked(spinlock_t* lock) { unlock_common(lock); }
void spin_lock_irq(spinlock_t* lock) {
  local_irq_disable();
  lock_common(lock);
}
void spin_unlock_irq(spinlock_t* lock) {
  unlock_common(lock);
  local_irq_enable();
}
void spin_lock_bh(spinlock_t* lock) {
  auto& I = KI();
  ++I.current->softirq;  // bottom halves off
  kernel::update_preempt_hint(I);
  lock_common(lock);
}
void spin_unlock_bh(spinlock_t* lock) {
  unlock_common(lock);
  auto& I = KI();
  task_struct* t = I.current;
  if (t->softirq > 0) --t->softirq;
  kernel::update_preempt_hint(I);
  kernel::preempt_check();
}
int spin_is_locked(spinlock_t* lock) { return lock->owner_task != -1; }
