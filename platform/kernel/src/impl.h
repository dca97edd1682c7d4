// Private state of one simulated kernel: the CPU, its tasks, the irq layer
// and the timer list. Only the engine's own files include this.
#pragma once
#include <linux/interrupt.h>
#include <linux/irq.h>
#include <linux/timer.h>
#include <linux/wait.h>
#include <kernel/core.h>
#include <twin/kernel.h>
#include <twin/process.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

// Thrown through a task's stack when the task must end (board shut down or
// panic); caught at the bottom of the task's host thread.
struct KsimTaskExit {};

struct task_struct {
  int pid = 0;
  std::string comm;
  int state = TASK_RUNNING;
  bool on_rq = false;
  bool is_idle = false;
  bool killed = false;
  bool finished = false;  // host thread has left its loop
  // CPU state that travels with the task (thread_info).
  int hardirq = 0;
  int softirq = 0;
  int preempt = 0;
  bool irqs_off = false;
  ::module* cur_module = nullptr;
  // Pending signals (bit n = signal n) and the ones taken at return to user.
  std::uint64_t sigpending = 0;
  std::vector<int> delivered;
  // A system call handed to the task.
  std::function<long()> work;
  std::shared_ptr<twin::Process::Call::State> call;
  twin::Process* proc = nullptr;
  std::binary_semaphore go{0};
  std::thread thread;
};

extern struct task_struct* current;

struct twin::Process::Call::State {
  bool done = false;
  long result = 0;
};

namespace kernel {
struct IrqAction {
  irq_handler_t handler;
  unsigned long flags;
  const char* name;
  void* dev_id;
  ::module* owner;
  IrqAction* next;
};

struct IrqDesc {
  twin::IrqChip* chip = nullptr;
  IrqAction* action = nullptr;
  int depth = 1;            // disabled until the first handler is installed
  bool level = false;       // request asserted by the chip or source
  bool edge_latched = false;  // chipless lines: a request not yet taken
  bool active = false;      // counted in Impl::asserted: a request to deliver
  bool in_progress = false;
  bool masked_by_flow = false;  // fired while disabled: left masked at the chip
  std::uint64_t count = 0;
};

struct TimerKey {
  unsigned long expires;
  std::uint64_t seq;
  bool operator<(const TimerKey& o) const { return expires != o.expires ? expires < o.expires : seq < o.seq; }
};
}  // namespace kernel

struct twin::Kernel::Impl {
  explicit Impl(Kernel& k) : k(k) { current = &idle; }
  Kernel& k;
  task_struct idle;
  task_struct*& current = ::current;  // the CPU's current task
  std::deque<task_struct*> runq;
  bool halted = false;
  int next_pid = 1;

  // irq layer
  std::array<kernel::IrqDesc, NR_IRQS> irqs;
  int asserted = 0;  // lines with level set
  bool softirq_pending = false;

  // kernel timers
  std::map<kernel::TimerKey, timer_list*> timers;
  std::uint64_t timer_seq = 1;
  EventId timer_event;
  ns_t timer_event_time = -1;

  // per-service state
  struct Slot { void* p; void (*destroy)(void*); };
  std::unordered_map<std::type_index, std::size_t> slot_index;
  std::vector<Slot> slots;

  // resource ledger
  struct LedgerKey {
    kernel::Res kind; const void* key;
    bool operator==(const LedgerKey& o) const { return kind == o.kind && key == o.key; }
  };
  struct LedgerHash {
    std::size_t operator()(const LedgerKey& k) const {
      return std::hash<const void*>()(k.key) ^ (std::size_t(k.kind) * 0x9e3779b97f4a7c15ull);
    }
  };
  std::unordered_map<LedgerKey, kernel::LedgerEntry, LedgerHash> ledger;
  std::uint64_t ledger_seq = 0;

  // processes
  std::vector<std::unique_ptr<Process>> procs;

  // work from other host threads
  std::mutex post_mu;
  std::condition_variable post_cv;
  std::vector<std::function<void()>> posts;
  bool posted = false;

  // real-time mode
  std::int64_t rt_wall_origin = 0;
  ns_t rt_virt_origin = 0;

  // scheduling helpers (sched.cpp)
  void switch_to(task_struct* next);
  task_struct* pick_next();
  void wake(task_struct* t);
  void run_posts();
  bool idle_step(ns_t limit);  // one step of the idle loop; false when nothing is due by limit
};

namespace kernel {
twin::Kernel::Impl& KI();
// irq.cpp
void do_pending_irqs();
void irq_update_active(unsigned irq);
// timer.cpp
void run_timer_softirq();
// sched.cpp
void run_softirqs_if_due();
void start_task_thread(task_struct* t);
void stop_task(task_struct* t);
}  // namespace kernel
