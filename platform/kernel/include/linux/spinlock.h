// Spin locks on a uniprocessor with spinlock debugging: taking a lock
// disables preemption (sleeping while holding one is a BUG report), taking
// one twice on one path is a recursion BUG report (it would hang the board).
#pragma once
#include <linux/types.h>
#include <linux/irqflags.h>

struct spinlock {
  u32 magic = 0;
  int owner_task = -1;   // id of the holder, -1 when free
  const char* name = nullptr;
};
typedef struct spinlock spinlock_t;

void ksim_spin_lock_init(spinlock_t* lock, const char* name);
#define spin_lock_init(lock) ksim_spin_lock_init((lock), #lock)
#define DEFINE_SPINLOCK(x) spinlock_t x = {0xdead4eadu, -1, #x}
void spin_lock(spinlock_t* lock);
void spin_unlock(spinlock_t* lock);
void spin_lock_irq(spinlock_t* lock);
void spin_unlock_irq(spinlock_t* lock);
void ksim_spin_lock_irqsave(spinlock_t* lock, unsigned long* flags);
void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags);
#define spin_lock_irqsave(lock, flags) ksim_spin_lock_irqsave((lock), &(flags))
void spin_lock_bh(spinlock_t* lock);
void spin_unlock_bh(spinlock_t* lock);
int spin_is_locked(spinlock_t* lock);
