// The CPU's execution contexts: every task runs on a fiber (a stack of its
// own, Boost.Context) switched on the board's one host thread; the idle task
// runs on that thread's own stack. A switch is a user-level jump: no host
// thread, lock or system call is involved.
//
// Fibers are kept in a pool and reused: a task that has ended (its stack
// unwound by KsimTaskExit) leaves its fiber parked in cpu_switch, and the
// next task to run for the first time takes it. A fiber therefore never
// returns from its entry function, which keeps the sanitizers' view of the
// stacks exact: every jump between contexts goes through cpu_switch, which
// tells AddressSanitizer and ThreadSanitizer about it.
#include "impl.h"

#include <boost/context/protected_fixedsize_stack.hpp>

#include <cassert>

#if defined(__SANITIZE_ADDRESS__)
#define KSIM_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define KSIM_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(KSIM_ASAN)
#define KSIM_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(KSIM_TSAN)
#define KSIM_TSAN 1
#endif
#endif

#ifdef KSIM_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef KSIM_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace kernel {
namespace {

namespace ctx = boost::context;

// Kernel paths are shallow (no recursion, small locals); the sanitizers'
// redzones and shadow frames make frames several times larger. The guard
// page below each stack turns an overflow into a fault at once.
#if defined(KSIM_ASAN) || defined(KSIM_TSAN)
constexpr std::size_t kStackSize = std::size_t(4) << 20;
#else
constexpr std::size_t kStackSize = std::size_t(1) << 20;
#endif

// The context that is switching away; the one it switches to stores the
// suspended fiber it receives there.
CpuContext* g_from = nullptr;

// Parked fibers, ready for a new task. Never freed: a fiber parked here is
// suspended mid-function and is only ever resumed by a new task.
std::vector<CpuContext*>& pool() {
  static auto* p = new std::vector<CpuContext*>();
  return *p;
}

// Protected stack that records its bounds for the sanitizers.
struct FiberStack {
  CpuContext* c;
  ctx::protected_fixedsize_stack inner;
  ctx::stack_context allocate() {
    ctx::stack_context sc = inner.allocate();
    c->stack_bottom = static_cast<char*>(sc.sp) - sc.size;
    c->stack_size = sc.size;
    return sc;
  }
  void deallocate(ctx::stack_context& sc) noexcept { inner.deallocate(sc); }
};

// Runs on `self` right after a jump to it: completes the sanitizers' switch
// and keeps the suspended context of the one that jumped.
void arrive(CpuContext* self, ctx::fiber&& from) {
#ifdef KSIM_ASAN
  const void* bottom = nullptr;
  std::size_t size = 0;
  __sanitizer_finish_switch_fiber(self->asan_fake_stack, &bottom, &size);
  // The board thread's stack is learned here, the first time idle leaves it.
  g_from->stack_bottom = bottom;
  g_from->stack_size = size;
#else
  (void)self;
#endif
  g_from->ctx = std::move(from);
}

[[noreturn]] void fiber_main(CpuContext* self, ctx::fiber&& from) {
  arrive(self, std::move(from));
  for (;;) {
    task_struct* t = self->task;
    task_main(t);  // returns once the task's stack has unwound
    t->finished = true;
    t->cpu = nullptr;
    self->task = nullptr;
    pool().push_back(self);
    auto& I = KI();
    I.current = &I.idle;
    update_preempt_hint(I);
    cpu_switch(self, &I.idle_cpu);
    // Resumed by a new task.
  }
}

CpuContext* new_fiber() {
  auto* c = new CpuContext();
#ifdef KSIM_TSAN
  // Making the fiber enters its entry function once and comes straight
  // back: let ThreadSanitizer see that on the new fiber's own shadow stack.
  c->tsan_fiber = __tsan_create_fiber(0);
  void* here = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(c->tsan_fiber, 0);
#endif
  c->ctx = ctx::fiber(std::allocator_arg, FiberStack{c, ctx::protected_fixedsize_stack(kStackSize)},
                      [c](ctx::fiber&& from) -> ctx::fiber { fiber_main(c, std::move(from)); });
#ifdef KSIM_TSAN
  __tsan_switch_to_fiber(here, 0);
#endif
  return c;
}

}  // namespace

void cpu_switch(CpuContext* from, CpuContext* to) {
  assert(to->ctx && "switch to a context that is not suspended");
  g_from = from;
#ifdef KSIM_TSAN
  if (!from->tsan_fiber) from->tsan_fiber = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(to->tsan_fiber, 0);
#endif
#ifdef KSIM_ASAN
  __sanitizer_start_switch_fiber(&from->asan_fake_stack, to->stack_bottom, to->stack_size);
#endif
  ctx::fiber back = std::move(to->ctx).resume();
  arrive(from, std::move(back));
}

CpuContext* cpu_take_fiber(task_struct* t) {
  auto& p = pool();
  CpuContext* c;
  if (p.empty()) {
    c = new_fiber();
  } else {
    c = p.back();
    p.pop_back();
  }
  c->task = t;
  t->cpu = c;
#ifdef KSIM_TSAN
  __tsan_set_fiber_name(c->tsan_fiber, t->comm.c_str());
#endif
  return c;
}

}  // namespace kernel
