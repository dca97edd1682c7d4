// Spin locks on a uniprocessor with spinlock debugging: taking a lock
// disables preemption (sleeping while holding one is a BUG report), taking
// one twice on one path is a recursion BUG report (it would hang the board).
#pragma once
#include <linux/types.h>
#include <linux/irqflags.h>

struct spinlock {
  u32 magic = 0;
  int owner_task = -1;  // id of the holder, -1 when free
  const char* name = nullptr;
};
typedef struct spinlock spinlock_t;
// magic of an initialised lock.
inline constexpr u32 KSIM_SPINLOCK_MAGIC = 0xdead4eadu;

void ksim_spin_lock_init(spinlock_t* lock, const char* name);
#define spin_lock_init(lock) ksim_spin_lock_init((lock), #lock)
#define DEFINE_SPINLOCK(x) spinlock_t x = {KSIM_SPINLOCK_MAGIC, -1, #x}
// Taking and releasing a lock that is in order are inline; everything the
// checks report is out of line (spinlock.cpp).
void ksim_spin_lock_checked(spinlock_t* lock);
void ksim_spin_unlock_checked(spinlock_t* lock);
inline void ksim_spin_acquire(spinlock_t* lock) {
  ksim_task_cpu* t = ksim_cpu();
  if (lock->magic != KSIM_SPINLOCK_MAGIC || lock->owner_task != -1) [[unlikely]] {
    ksim_spin_lock_checked(lock);
    return;
  }
  ++t->preempt;
  lock->owner_task = t->pid;
}
inline void ksim_spin_release(spinlock_t* lock) {
  if (lock->magic != KSIM_SPINLOCK_MAGIC || lock->owner_task == -1) [[unlikely]] {
    ksim_spin_unlock_checked(lock);
    return;
  }
  lock->owner_task = -1;
  ksim_task_cpu* t = ksim_cpu();
  if (t->preempt > 0) --t->preempt;
}
inline void spin_lock(spinlock_t* lock) { ksim_spin_acquire(lock); }
inline void spin_unlock(spinlock_t* lock) {
  ksim_spin_release(lock);
  ksim_io::preempt_here();
}
void spin_lock_irq(spinlock_t* lock);
void spin_unlock_irq(spinlock_t* lock);
inline void ksim_spin_lock_irqsave(spinlock_t* lock, unsigned long* flags) {
  ksim_local_irq_save(flags);
  ksim_spin_acquire(lock);
}
inline void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags) {
  ksim_spin_release(lock);
  ksim_local_irq_restore(flags);
}
#define spin_lock_irqsave(lock, flags) ksim_spin_lock_irqsave((lock), &(flags))
void spin_lock_bh(spinlock_t* lock);
void spin_unlock_bh(spinlock_t* lock);
int spin_is_locked(spinlock_t* lock);
