// One-shot kernel timers; they expire on tick boundaries and run in softirq
// context. add_timer on a pending timer is fatal (a BUG report).
#pragma once
#include <linux/jiffies.h>

struct module;
struct timer_list {
  unsigned long expires = 0;
  void (*function)(unsigned long) = nullptr;
  unsigned long data = 0;
  // kernel bookkeeping
  bool ksim_pending = false;
  u64 ksim_seq = 0;
  struct module* ksim_owner = nullptr;
  u32 ksim_magic = 0;
};

void init_timer(struct timer_list* timer);
inline void setup_timer(struct timer_list* t, void (*fn)(unsigned long), unsigned long data) {
  init_timer(t);
  t->function = fn;
  t->data = data;
}
void add_timer(struct timer_list* timer);
int mod_timer(struct timer_list* timer, unsigned long expires);
int del_timer(struct timer_list* timer);
int del_timer_sync(struct timer_list* timer);
inline int timer_pending(const struct timer_list* t) { return t->ksim_pending; }
