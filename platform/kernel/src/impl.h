// Private state of one simulated kernel: the CPU, its tasks, the irq layer
// and the timer list. Only the engine's own files include this.
#pragma once
#include <linux/interrupt.h>
#include <linux/io.h>
#include <twin/cpu.h>
#include <linux/irq.h>
#include <linux/timer.h>
#include <linux/wait.h>
#include <kernel/core.h>
#include <twin/kernel.h>
#include <twin/process.h>

#include <boost/context/fiber.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

// Thrown through a task's stack when the task must end (board shut down or
// panic); caught at the bottom of the task's stack.
struct KsimTaskExit {};

namespace kernel {
// A place where the CPU runs code: the board thread's own stack (the idle
// task) or a fiber with a stack of its own that runs one task at a time.
// Only the context that is running has an empty `ctx`; every other one is
// suspended in cpu_switch (or, for a fresh fiber, at its start).
struct CpuContext {
  boost::context::fiber ctx;
  task_struct* task = nullptr;  // a fiber's task, while it has one
  // Stack bounds and switch state for the sanitizers (unused otherwise).
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  void* asan_fake_stack = nullptr;
  void* tsan_fiber = nullptr;
};
}  // namespace kernel

// The CPU state that travels with the task (thread_info: pid, hardirq,
// softirq, preempt, irqs_off) is the ksim_task_cpu it starts with.
struct task_struct : ksim_task_cpu {
  std::string comm;
  int state = TASK_RUNNING;
  bool on_rq = false;
  bool is_idle = false;
  bool killed = false;
  bool finished = false;  // has run and its stack has unwound for good
  ::module* cur_module = nullptr;
  // Pending signals (bit n = signal n) and the ones taken at return to user.
  std::uint64_t sigpending = 0;
  std::vector<int> delivered;
  // A system call handed to the task.
  std::function<long()> work;
  std::shared_ptr<twin::Process::Call::State> call;
  twin::Process* proc = nullptr;
  // Where the task runs: a fiber taken from the pool when the task first
  // runs (the idle task: the board thread's own context).
  kernel::CpuContext* cpu = nullptr;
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
  int depth = 1;              // disabled until the first handler is installed
  bool level = false;         // request asserted by the chip or source
  bool edge_latched = false;  // chipless lines: a request not yet taken
  bool active = false;        // counted in Impl::asserted: a request to deliver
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
  explicit Impl(Kernel& k) : k(k) {
    current = &idle;
    idle.cpu = &idle_cpu;
  }
  Kernel& k;
  kernel::CpuContext idle_cpu;
  task_struct idle;
  task_struct*& current = ::current;  // the CPU's current task
  std::deque<task_struct*> runq;
  bool halted = false;
  int next_pid = 1;

  // irq layer
  std::array<kernel::IrqDesc, NR_IRQS> irqs;
  int asserted = 0;  // lines with a request to deliver (IrqDesc::active)
  int takeable = 0;  // of those, the lines whose handler is not running (not in_progress)
  std::array<std::uint64_t, (NR_IRQS + 63) / 64> active_bits{};  // the same, one bit a line
  bool softirq_pending = false;
  // End of the current run of the idle loop: the idle task takes no new
  // interrupt past it (the rest waits for the next run).
  ns_t run_limit = INT64_MAX;
  // Storm watch: deliveries of one line back to back, each begun the
  // instant the previous one ended.
  unsigned storm_irq = NR_IRQS;
  ns_t storm_end = -1;
  std::uint64_t storm_count = 0;

  // kernel timers
  std::map<kernel::TimerKey, timer_list*> timers;
  std::uint64_t timer_seq = 1;
  EventId timer_event;
  ns_t timer_event_time = -1;

  // per-service state: by service index, and in order of creation
  struct Slot {
    void* p;
    void (*destroy)(void*);
  };
  std::vector<void*> slot_by_index;
  std::vector<Slot> slots;

  // resource ledger
  struct LedgerKey {
    kernel::Res kind;
    const void* key;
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
  std::atomic<bool> posted{false};  // set with posts under post_mu; read first without it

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
extern twin::Kernel::Impl* running_impl;  // of running_kernel
inline twin::Kernel::Impl& KI() {
  if (!running_impl) [[unlikely]]
    no_board_running();
  return *running_impl;
}
// Whether a preemption point here could do anything: interrupts are
// enabled and a line waits that is not being handled, or a softirq is
// pending outside interrupt context. preempt_point() does nothing otherwise.
inline bool preempt_due(const twin::Kernel::Impl& I, const task_struct* t) {
  return !t->irqs_off && (I.takeable > 0 || (I.softirq_pending && t->hardirq == 0 && t->softirq == 0));
}
// The same, kept in ksim_io::preempt_hint for the inline accessors and the
// engine's preemption points, which look no further when it is clear.
// Called after every change of what preempt_due reads: Impl::takeable,
// Impl::softirq_pending, the current task, and its irqs_off, hardirq and
// softirq.
inline void update_preempt_hint(const twin::Kernel::Impl& I) { ksim_io::set_preempt_hint(preempt_due(I, I.current)); }
// What a preemption point does once it is due (sched.cpp).
void preempt_take();
// A preemption point with the hint set: preempt_take if it is due
// (sched.cpp).
void preempt_hinted();
// kernel::preempt_point with its test inline, for the engine's own files.
// The hint is clear whenever no board runs.
inline void preempt_check() {
#ifdef TAVREL_CHECK_PREEMPT_HINT
  ksim_io::check_preempt_hint();
#endif
  if (ksim_io::preempt_hint) [[unlikely]]
    preempt_hinted();
}
// irq.cpp
void do_pending_irqs();
void irq_update_active(unsigned irq);
// timer.cpp
void run_timer_softirq();
// sched.cpp
void run_softirqs_if_due();
void stop_task(task_struct* t);
void task_main(task_struct* t);  // a task's life on its fiber; returns once unwound
// cpu.cpp
void cpu_switch(CpuContext* from, CpuContext* to);
CpuContext* cpu_take_fiber(task_struct* t);
}  // namespace kernel
