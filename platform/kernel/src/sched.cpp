// The one simulated CPU: tasks switched on the board's thread, the idle loop
// that advances virtual time, contexts, and the preemption points.
//
// Every task runs on a fiber of its own (cpu.cpp); the one whose task is
// `current` runs, the others are suspended. A task gives the CPU away only
// by sleeping (schedule) or by returning to user mode; the next task is the
// head of the run queue (FIFO in wake-up order), or the idle task, which
// runs on the board thread's own stack (the caller of Kernel::run_*). The
// idle task runs due events, which is the only place where virtual time
// moves, apart from udelay-style spinning.
#include "impl.h"

#include <linux/sched.h>
#include <linux/errno.h>
#include <linux/kernel.h>

#include <cassert>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace kernel {

Ctx context() {
  auto& I = KI();
  const task_struct* t = I.current;
  if (t->hardirq > 0) return Ctx::HardIrq;
  if (t->softirq > 0) return Ctx::SoftIrq;
  return t->is_idle ? Ctx::Idle : Ctx::Task;
}

std::string context_name() {
  switch (context()) {
    case Ctx::HardIrq: return "irq";
    case Ctx::SoftIrq: return "softirq";
    case Ctx::Idle: return "idle";
    case Ctx::Task: return KI().current->comm;
  }
  return "?";
}

task_struct* cur_task() { return KI().current; }
int task_pid(const task_struct* t) { return t ? t->pid : -1; }
const char* task_name(const task_struct* t) { return t ? t->comm.c_str() : "?"; }
twin::Process* task_process(const task_struct* t) { return t ? t->proc : nullptr; }

::module* current_module() { return KI().current->cur_module; }

ModuleScope::ModuleScope(::module* m) {
  task_struct* t = KI().current;
  saved_ = t->cur_module;
  t->cur_module = m;
}
ModuleScope::~ModuleScope() { KI().current->cur_module = saved_; }

void run_softirqs_if_due() {
  auto& I = KI();
  task_struct* t = I.current;
  if (!I.softirq_pending || t->hardirq > 0 || t->softirq > 0 || t->irqs_off) return;
  // Timer functions run in softirq context with interrupts enabled; hard
  // interrupts may arrive in between.
  ++t->softirq;
  update_preempt_hint(I);  // interrupts on, in softirq context: a takeable line
  while (I.softirq_pending) {
    I.softirq_pending = false;  // the hint stands: preempt_due reads it only outside softirq context
    run_timer_softirq();
  }
  --t->softirq;
  update_preempt_hint(I);
}

// Only called when preempt_due(): with no line that could be taken (every
// requested one is being handled underneath us) do_pending_irqs would only
// run the softirqs, and a pending softirq in interrupt context would find
// it may not run.
void preempt_take() {
  auto& I = KI();
  if (I.takeable > 0) do_pending_irqs();
  if (I.softirq_pending) run_softirqs_if_due();
}

void preempt_hinted() {
  auto& I = KI();
  if (preempt_due(I, I.current)) preempt_take();
}

void preempt_point() { preempt_check(); }

}  // namespace kernel

#ifdef TAVREL_CHECK_PREEMPT_HINT
void ksim_io::check_preempt_hint() {
  const auto* I = kernel::running_impl;
  const bool due = I && kernel::preempt_due(*I, I->current);
  if (due == preempt_hint) return;
  set_preempt_hint(due);  // in step again before the report, which has preemption points of its own
  if (!I) {
    std::fprintf(stderr, "preemption hint set with no board running\n");
    std::abort();
  }
  kernel::bug("preemption hint out of step", "the hint says %d where a preemption point %s", due ? 0 : 1,
              due ? "would take a line or run softirqs" : "has nothing to do");
}
#endif

namespace kernel {

void might_sleep(const char* where) {
  task_struct* t = KI().current;
  if (t->hardirq > 0 || t->softirq > 0 || t->preempt > 0 || t->irqs_off || t->is_idle) {
    bug("sleeping function called from invalid context",
        "at %s: in_atomic(): %d, irqs_disabled(): %d, pid: %d, name: %s", where,
        (t->hardirq || t->softirq || t->preempt) ? 1 : 0, t->irqs_off ? 1 : 0, t->pid, t->comm.c_str());
  }
}

void spin_for(twin::ns_t dt) {
  auto& I = KI();
  auto& ev = I.k.events();
  if (dt <= 0) {
    preempt_check();
    return;
  }
  const twin::ns_t target = ev.now() + dt;
  while (!I.halted && ev.run_next(target)) preempt_check();
  ev.advance_to(target);
  preempt_check();
}

void task_main(task_struct* t) {
  try {
    for (;;) {
      if (t->killed) throw KsimTaskExit{};
      if (t->work) {
        auto fn = std::move(t->work);
        t->work = nullptr;
        long r = fn();
        // Return to user mode: a preemption point; pending signals are
        // taken (the in-process harness records them).
        preempt_check();
        if (t->sigpending) {
          for (int s = 1; s < 64; ++s)
            if (t->sigpending & (1ull << s)) t->delivered.push_back(s);
          t->sigpending = 0;
        }
        if (t->call) {
          t->call->result = r;
          t->call->done = true;
          t->call.reset();
          ++KI().k.calls_returned_;
        }
      }
      // In user mode now: not runnable until the next system call.
      t->state = TASK_INTERRUPTIBLE;
      auto& I = KI();
      I.switch_to(I.pick_next());
    }
  } catch (const KsimTaskExit&) {
  }
}

void stop_task(task_struct* t) {
  auto& I = KI();
  t->killed = true;
  I.runq.erase(std::remove(I.runq.begin(), I.runq.end(), t), I.runq.end());
  t->on_rq = false;
  // A task that never ran has nothing on a stack; one that has ended has
  // unwound already.
  if (t->finished || !t->cpu) {
    t->finished = true;
    return;
  }
  // Run it once more (from the idle task): it unwinds and hands back.
  task_struct* self = I.current;
  I.current = t;
  update_preempt_hint(I);
  cpu_switch(self->cpu, t->cpu);
}

}  // namespace kernel

using namespace kernel;

void twin::Kernel::Impl::wake(task_struct* t) {
  if (t->is_idle || t->killed) return;
  t->state = TASK_RUNNING;
  if (!t->on_rq && t != current) {
    t->on_rq = true;
    runq.push_back(t);
  }
}

task_struct* twin::Kernel::Impl::pick_next() {
  while (!runq.empty()) {
    task_struct* t = runq.front();
    runq.pop_front();
    t->on_rq = false;
    if (!t->killed) return t;
  }
  return &idle;
}

void twin::Kernel::Impl::switch_to(task_struct* next) {
  task_struct* prev = current;
  if (next == prev) {
    prev->state = TASK_RUNNING;
    return;
  }
  if (!next->cpu) kernel::cpu_take_fiber(next);
  current = next;
  kernel::update_preempt_hint(*this);
  kernel::cpu_switch(prev->cpu, next->cpu);
  // Resumed: whoever switched to us has set current = prev.
  if (prev->killed && !prev->is_idle) throw KsimTaskExit{};
}

void twin::Kernel::Impl::run_posts() {
  if (!posted.load(std::memory_order_acquire)) return;
  std::vector<std::function<void()>> todo;
  {
    std::lock_guard<std::mutex> g(post_mu);
    todo.swap(posts);
    posted = false;
  }
  for (auto& fn : todo) fn();
}

// One step of the idle loop: run posted work, interrupts and softirqs, then
// the first runnable task, else the next event due by `limit`. Returns false
// when there was nothing to do before `limit`.
bool twin::Kernel::Impl::idle_step(ns_t limit) {
  run_posts();
  if (halted) return false;
  preempt_check();
  if (!runq.empty()) {
    switch_to(pick_next());
    return true;
  }
  ns_t t = k.events().next_time();
  if (t < 0 || t > limit) return false;
  if (k.realtime()) {
    // Hold the clock to the wall clock: wait until the event's wall time,
    // or until posted work arrives.
    const auto wall_now = twin::wall_now_ns();
    const std::int64_t due = rt_wall_origin + (t - rt_virt_origin);
    if (due > wall_now) {
      k.wait_for_posts(due - wall_now);
      return true;
    }
  }
  k.events().run_next(limit);
  preempt_check();
  return true;
}

namespace {
// The end of one run of the idle loop, for the interrupt layer.
struct RunLimit {
  twin::Kernel::Impl& I;
  twin::ns_t saved;
  RunLimit(twin::Kernel::Impl& i, twin::ns_t limit) : I(i), saved(i.run_limit) { I.run_limit = limit; }
  ~RunLimit() { I.run_limit = saved; }
  RunLimit(const RunLimit&) = delete;
};
}  // namespace

namespace twin {

void Kernel::run_until_time(ns_t until) {
  auto& I = *impl_;
  if (I.current != &I.idle) {
    // Called from a task (e.g. a console command run inside a call): just
    // spin the clock.
    kernel::spin_for(until - now());
    return;
  }
  RunLimit scope(I, until);
  try {
    while (!I.halted && I.idle_step(until)) {
    }
  } catch (const KsimTaskExit&) {
    // panic() in the idle task: the board has halted.
  }
  if (!I.halted) {
    if (realtime_) {
      const auto wall_now = twin::wall_now_ns();
      const std::int64_t due = I.rt_wall_origin + (until - I.rt_virt_origin);
      if (due > wall_now) wait_for_posts(due - wall_now);
      const bool posted = I.posted.load();
      I.run_posts();
      // Work posted before `until` (a frame from the host) may have made
      // something due now: the clock goes no further than the wall clock,
      // else everything after it would wait for the rest of the slice.
      const ns_t wall_virt = I.rt_virt_origin + (twin::wall_now_ns() - I.rt_wall_origin);
      if (posted && wall_virt < until) {
        ns_t t = wall_virt;
        const ns_t next = events_.next_time();
        if (next >= 0 && next < t) t = next;
        events_.advance_to(t);
        return;
      }
    }
    events_.advance_to(until);
  }
}

bool Kernel::run_until(const std::function<bool()>& pred, ns_t max_ns) {
  auto& I = *impl_;
  const ns_t limit = now() + (max_ns < 0 ? opts_.run_guard_ns : max_ns);
  RunLimit scope(I, limit);
  try {
    while (!pred()) {
      if (I.halted) return pred();
      if (!I.idle_step(limit)) {
        // Nothing runnable and nothing due before the limit.
        if (realtime_ && events_.next_time() < 0 && now() < limit) {
          wait_for_posts(50 * 1000 * 1000);
          continue;
        }
        return pred();
      }
    }
  } catch (const KsimTaskExit&) {
    // panic() in the idle task: the board has halted.
    return pred();
  }
  return true;
}

void Kernel::settle() { run_until_time(now()); }

void Kernel::post(std::function<void()> fn) {
  auto& I = *impl_;
  {
    std::lock_guard<std::mutex> g(I.post_mu);
    I.posts.push_back(std::move(fn));
    I.posted = true;
  }
  I.post_cv.notify_all();
}

void Kernel::wait_for_posts(std::int64_t wall_ns) {
  auto& I = *impl_;
  std::unique_lock<std::mutex> g(I.post_mu);
  I.post_cv.wait_for(g, std::chrono::nanoseconds(wall_ns), [&] { return I.posted.load(); });
}

void Kernel::set_realtime(bool on) {
  auto& I = *impl_;
  realtime_ = on;
  I.rt_wall_origin = twin::wall_now_ns();
  I.rt_virt_origin = now();
}

}  // namespace twin

// ---- Linux scheduling API ----

struct task_struct* current = nullptr;
struct task_struct* ksim_current() {
  return KI().current;
}

bool signal_pending(struct task_struct* p) { return p && p->sigpending != 0; }

void set_current_state(int state) { KI().current->state = state; }

void schedule() {
  auto& I = KI();
  task_struct* t = I.current;
  if (t->is_idle) {
    bug("scheduling while atomic", "idle task tried to sleep");
    t->state = TASK_RUNNING;
    return;
  }
  if (t->hardirq || t->softirq || t->preempt || t->irqs_off) {
    bug("scheduling while atomic", "%s/%d/0x%08x", t->comm.c_str(), t->pid,
        (t->hardirq << 16) | (t->softirq << 8) | t->preempt);
    t->irqs_off = false;
    update_preempt_hint(I);
  }
  // An interruptible sleeper with a signal pending does not sleep.
  if (t->state == TASK_INTERRUPTIBLE && t->sigpending) t->state = TASK_RUNNING;
  if (t->state == TASK_RUNNING) {
    // Yield: go to the back of the run queue if anyone else is runnable.
    if (I.runq.empty()) return;
    t->on_rq = true;
    I.runq.push_back(t);
  }
  I.switch_to(I.pick_next());
  t->state = TASK_RUNNING;
}

static void process_timeout(unsigned long data) { KI().wake(reinterpret_cast<task_struct*>(data)); }

long schedule_timeout(long timeout) {
  if (timeout == MAX_SCHEDULE_TIMEOUT) {
    schedule();
    return timeout;
  }
  if (timeout < 0) {
    printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", timeout);
    KI().current->state = TASK_RUNNING;
    return 0;
  }
  const unsigned long expire = jiffies + static_cast<unsigned long>(timeout);
  struct OnStackTimer {
    timer_list timer;
    ~OnStackTimer() {
      kernel::ModuleScope core(nullptr);
      del_timer_sync(&timer);
    }
  } t;
  setup_timer(&t.timer, process_timeout, reinterpret_cast<unsigned long>(KI().current));
  t.timer.expires = expire;
  {
    kernel::ModuleScope core(nullptr);  // the kernel's own timer, not the caller's
    add_timer(&t.timer);
  }
  schedule();
  const long left = static_cast<long>(expire - jiffies);
  return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout) {
  set_current_state(TASK_INTERRUPTIBLE);
  return schedule_timeout(timeout);
}

void msleep(unsigned int msecs) {
  might_sleep("msleep");
  long timeout = static_cast<long>(msecs_to_jiffies(msecs)) + 1;
  while (timeout) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    timeout = schedule_timeout(timeout);
  }
}

unsigned long msleep_interruptible(unsigned int msecs) {
  might_sleep("msleep_interruptible");
  long timeout = static_cast<long>(msecs_to_jiffies(msecs)) + 1;
  while (timeout && !signal_pending(current)) timeout = schedule_timeout_interruptible(timeout);
  return jiffies_to_msecs(static_cast<unsigned long>(timeout));
}

void ssleep(unsigned int secs) { msleep(secs * 1000); }

void udelay(unsigned long usecs) { kernel::spin_for(static_cast<twin::ns_t>(usecs) * 1000); }
void ndelay(unsigned long nsecs) { kernel::spin_for(static_cast<twin::ns_t>(nsecs)); }
void mdelay(unsigned long msecs) { kernel::spin_for(static_cast<twin::ns_t>(msecs) * 1000000); }
