// Wait queues and the sleep_on family.
#include "impl.h"

#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/wait.h>

#include <algorithm>
#include <limits>
#include <memory>

using kernel::KI;

namespace {
constexpr u32 WQ_MAGIC = 0x57a17u;

void check_head(wait_queue_head_t* q, const char* op) {
  if (q->ksim_magic != WQ_MAGIC) {
    kernel::bug("wait queue", "%s on a wait queue that was never initialised", op);
    q->first = q->last = nullptr;
    q->ksim_magic = WQ_MAGIC;
  }
}

void link(wait_queue_head_t* q, wait_queue_t* w) {
  w->prev = q->last;
  w->next = nullptr;
  if (q->last) q->last->next = w;
  else q->first = w;
  q->last = w;
  w->queued = true;
}

void unlink(wait_queue_head_t* q, wait_queue_t* w) {
  if (!w->queued) return;
  if (w->prev) w->prev->next = w->next;
  else q->first = w->next;
  if (w->next) w->next->prev = w->prev;
  else q->last = w->prev;
  w->prev = w->next = nullptr;
  w->queued = false;
}

void wake_all(wait_queue_head_t* q, bool interruptible_only) {
  check_head(q, "wake_up");
  auto& I = KI();
  for (wait_queue_t* w = q->first; w; w = w->next) {
    task_struct* t = w->task;
    if (!t) continue;
    if (t->state == TASK_INTERRUPTIBLE || (!interruptible_only && t->state == TASK_UNINTERRUPTIBLE)) I.wake(t);
  }
}
}  // namespace

void init_waitqueue_head(wait_queue_head_t* q) {
  q->first = q->last = nullptr;
  q->ksim_magic = WQ_MAGIC;
}

void init_waitqueue_entry(wait_queue_t* w, struct task_struct* p) {
  w->task = p;
  w->prev = w->next = nullptr;
  w->queued = false;
}

void add_wait_queue(wait_queue_head_t* q, wait_queue_t* w) {
  check_head(q, "add_wait_queue");
  if (!w->queued) link(q, w);
}

void remove_wait_queue(wait_queue_head_t* q, wait_queue_t* w) { unlink(q, w); }

void prepare_to_wait(wait_queue_head_t* q, wait_queue_t* w, int state) {
  check_head(q, "prepare_to_wait");
  if (!w->queued) link(q, w);
  set_current_state(state);
}

void finish_wait(wait_queue_head_t* q, wait_queue_t* w) {
  set_current_state(TASK_RUNNING);
  unlink(q, w);
}

void wake_up_interruptible(wait_queue_head_t* q) { wake_all(q, true); }
void wake_up(wait_queue_head_t* q) { wake_all(q, false); }
bool waitqueue_active(const wait_queue_head_t* q) { return q->first != nullptr; }

namespace {
long sleep_on_common(wait_queue_head_t* q, int state, long timeout) {
  kernel::might_sleep("sleep_on");
  wait_queue_t w;
  init_waitqueue_entry(&w, current);
  set_current_state(state);
  add_wait_queue(q, &w);
  struct Unlink {
    wait_queue_head_t* q;
    wait_queue_t* w;
    ~Unlink() { unlink(q, w); }
  } guard{q, &w};
  timeout = schedule_timeout(timeout);
  return timeout;
}
}  // namespace

void interruptible_sleep_on(wait_queue_head_t* q) { sleep_on_common(q, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

long interruptible_sleep_on_timeout(wait_queue_head_t* q, long timeout) {
  return sleep_on_common(q, TASK_INTERRUPTIBLE, timeout);
}

void sleep_on(wait_queue_head_t* q) { sleep_on_common(q, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

int kernel::sleep_ns(twin::ns_t ns, twin::ns_t* left) {
  struct Sleeper {
    wait_queue_head_t wq;
    bool fired = false;
  };
  // Shared with the event: a sleep ended by a signal cancels it, but the
  // record must not depend on that.
  auto s = std::make_shared<Sleeper>();
  init_waitqueue_head(&s->wq);
  // A sleep past the end of the clock's range ends there (no overflow for
  // any length a caller asks for).
  const twin::ns_t room = std::numeric_limits<twin::ns_t>::max() - K().now();
  const twin::ns_t deadline = K().now() + std::min(std::max<twin::ns_t>(0, ns), room);
  twin::EventId ev = K().events().at(deadline, [s] {
    s->fired = true;
    wake_up_interruptible(&s->wq);
  });
  if (left) *left = 0;
  if (wait_event_interruptible(s->wq, s->fired)) {
    K().events().cancel(ev);
    if (left) *left = std::max<twin::ns_t>(0, deadline - K().now());
    return -EINTR;
  }
  return 0;
}
