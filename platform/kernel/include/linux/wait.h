// Wait queues. A sleeping task is TASK_INTERRUPTIBLE: a signal ends the sleep.
#pragma once
#include <linux/types.h>
#include <linux/spinlock.h>

struct task_struct;
struct wait_queue_entry {
  struct task_struct* task = nullptr;
  struct wait_queue_entry* prev = nullptr;
  struct wait_queue_entry* next = nullptr;
  bool queued = false;
};
typedef struct wait_queue_entry wait_queue_t;

struct wait_queue_head {
  struct wait_queue_entry* first = nullptr;
  struct wait_queue_entry* last = nullptr;
  u32 ksim_magic = 0;
};
typedef struct wait_queue_head wait_queue_head_t;

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2

void init_waitqueue_head(wait_queue_head_t* q);
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = {nullptr, nullptr, 0x57a17u}
void init_waitqueue_entry(wait_queue_t* w, struct task_struct* p);
void add_wait_queue(wait_queue_head_t* q, wait_queue_t* w);
void remove_wait_queue(wait_queue_head_t* q, wait_queue_t* w);
void prepare_to_wait(wait_queue_head_t* q, wait_queue_t* w, int state);
void finish_wait(wait_queue_head_t* q, wait_queue_t* w);
void wake_up_interruptible(wait_queue_head_t* q);
void wake_up(wait_queue_head_t* q);
bool waitqueue_active(const wait_queue_head_t* q);

void interruptible_sleep_on(wait_queue_head_t* q);
long interruptible_sleep_on_timeout(wait_queue_head_t* q, long timeout);
void sleep_on(wait_queue_head_t* q);

struct task_struct* ksim_current();
bool signal_pending(struct task_struct* p);
void set_current_state(int state);
void schedule();
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);

#define wait_event_interruptible(wq, condition)                  \
  ({                                                             \
    int ksim_ret_ = 0;                                           \
    if (!(condition)) {                                          \
      wait_queue_t ksim_wait_;                                   \
      init_waitqueue_entry(&ksim_wait_, ksim_current());         \
      for (;;) {                                                 \
        prepare_to_wait(&(wq), &ksim_wait_, TASK_INTERRUPTIBLE); \
        if (condition) break;                                    \
        if (signal_pending(ksim_current())) {                    \
          ksim_ret_ = -ERESTARTSYS;                              \
          break;                                                 \
        }                                                        \
        schedule();                                              \
      }                                                          \
      finish_wait(&(wq), &ksim_wait_);                           \
    }                                                            \
    ksim_ret_;                                                   \
  })

#define wait_event(wq, condition)                                  \
  do {                                                             \
    if (!(condition)) {                                            \
      wait_queue_t ksim_wait_;                                     \
      init_waitqueue_entry(&ksim_wait_, ksim_current());           \
      for (;;) {                                                   \
        prepare_to_wait(&(wq), &ksim_wait_, TASK_UNINTERRUPTIBLE); \
        if (condition) break;                                      \
        schedule();                                                \
      }                                                            \
      finish_wait(&(wq), &ksim_wait_);                             \
    }                                                              \
  } while (0)

#define wait_event_interruptible_timeout(wq, condition, timeout) \
  ({                                                             \
    long ksim_ret_ = (timeout);                                  \
    if (!(condition)) {                                          \
      wait_queue_t ksim_wait_;                                   \
      init_waitqueue_entry(&ksim_wait_, ksim_current());         \
      for (;;) {                                                 \
        prepare_to_wait(&(wq), &ksim_wait_, TASK_INTERRUPTIBLE); \
        if (condition) break;                                    \
        if (signal_pending(ksim_current())) {                    \
          ksim_ret_ = -ERESTARTSYS;                              \
          break;                                                 \
        }                                                        \
        ksim_ret_ = schedule_timeout(ksim_ret_);                 \
        if (!ksim_ret_) break;                                   \
      }                                                          \
      finish_wait(&(wq), &ksim_wait_);                           \
    }                                                            \
    ksim_ret_;                                                   \
  })
