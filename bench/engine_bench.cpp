// Throughput of the twin's engine: clock events, kernel timers, interrupt
// delivery into a handler, and a task wake-to-run switch.
#include <benchmark/benchmark.h>

#include <linux/interrupt.h>
#include <linux/sched.h>
#include <linux/timer.h>
#include <linux/wait.h>
#include <twin/kernel.h>
#include <twin/process.h>

#include <string>
#include <vector>

namespace {

void BM_ClockEvents(benchmark::State& state) {
  twin::Kernel k;
  std::uint64_t n = 0;
  // A device that re-arms itself every microsecond.
  std::function<void()> tick = [&] {
    ++n;
    k.events().after(1000, tick);
  };
  k.events().after(1000, tick);
  for (auto _ : state) k.run_for(twin::ms(1));  // 1000 events an iteration
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClockEvents)->Unit(benchmark::kMicrosecond);

struct TimerRec {
  timer_list t;
  std::uint64_t fired = 0;
};

void BM_KernelTimers(benchmark::State& state) {
  twin::Kernel k;
  twin::Process& p = k.spawn("bench");
  constexpr int N = 64;
  std::vector<TimerRec> recs(N);
  p.call([&] {
    for (int i = 0; i < N; ++i) {
      setup_timer(
          &recs[i].t,
          [](unsigned long d) {
            auto* r = reinterpret_cast<TimerRec*>(d);
            ++r->fired;
            mod_timer(&r->t, jiffies + 1);
          },
          reinterpret_cast<unsigned long>(&recs[i]));
      recs[i].t.expires = jiffies + 1 + (i % 4);
      add_timer(&recs[i].t);
    }
    return 0L;
  });
  for (auto _ : state) k.run_for(twin::sec(1));
  std::uint64_t n = 0;
  for (auto& r : recs) n += r.fired;
  state.counters["timers/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  p.call([&] {
    for (auto& r : recs) del_timer(&r.t);
    return 0L;
  });
}
BENCHMARK(BM_KernelTimers)->Unit(benchmark::kMillisecond);

class PulseChip : public twin::IrqChip {
 public:
  PulseChip(twin::Kernel& k, unsigned irq) : k_(k), irq_(irq) { k.set_irq_chip(irq, this); }
  const char* chip_name() const override { return "pulse"; }
  void irq_mask(unsigned) override {
    masked_ = true;
    update();
  }
  void irq_unmask(unsigned) override {
    masked_ = false;
    update();
  }
  void irq_ack(unsigned) override {
    pend_ = false;
    update();
  }
  void pulse() {
    pend_ = true;
    update();
  }

 private:
  void update() { k_.irq_set_level(irq_, pend_ && !masked_); }
  twin::Kernel& k_;
  unsigned irq_;
  bool pend_ = false, masked_ = true;
};

irqreturn_t bench_isr(int, void* cookie) {
  ++*static_cast<std::uint64_t*>(cookie);
  return IRQ_HANDLED;
}

// A device raising its line every `period_ns`; each request runs the
// handler. Taking an interrupt costs Options::irq_entry_ns (2 us) before the
// handler runs, so a 10 us period is one the CPU keeps up with (a fifth of
// its time in interrupt entry). At 2 us the line is requested again during
// every entry and the CPU does nothing else: an interrupt storm, which the
// kernel reports and this benchmark shows as its error. board_ms_per_run
// shows that every 1 ms run ended where it was asked to.
void BM_InterruptDelivery(benchmark::State& state) {
  const twin::ns_t period = state.range(0);
  std::vector<std::string> reports;
  twin::Kernel::report_hook() = [&](const std::string& r) { reports.push_back(r); };
  {
    twin::Kernel k;
    twin::Process& p = k.spawn("bench");
    PulseChip chip(k, 119);
    std::uint64_t handled = 0;
    p.call([&] { return long(request_irq(119, bench_isr, IRQF_SHARED, "bench", &handled)); });
    std::function<void()> fire = [&] {
      chip.pulse();
      k.events().after(period, fire);
    };
    k.events().after(period, fire);
    const twin::ns_t t0 = k.now();
    std::int64_t runs = 0;
    for (auto _ : state) {
      k.run_for(twin::ms(1));
      ++runs;
      if (!reports.empty()) {
        state.SkipWithError(("kernel report: " + reports.front()).c_str());
        break;
      }
    }
    state.counters["irqs/s"] = benchmark::Counter(static_cast<double>(handled), benchmark::Counter::kIsRate);
    state.counters["board_ms_per_run"] = runs ? static_cast<double>(k.now() - t0) / 1e6 / static_cast<double>(runs) : 0;
    p.call([&] {
      free_irq(119, &handled);
      return 0L;
    });
  }
  twin::Kernel::report_hook() = nullptr;
}
BENCHMARK(BM_InterruptDelivery)->ArgName("period_ns")->Arg(10000)->Arg(2000)->Unit(benchmark::kMicrosecond);

// Two tasks hand a token back and forth through wait queues: every
// hand-over is one wake-to-run switch from one task's stack to the other's.
// Each iteration is one system call per task with 1000 switches.
void BM_WakeToRun(benchmark::State& state) {
  twin::Kernel k;
  twin::Process& a = k.spawn("ping");
  twin::Process& b = k.spawn("pong");
  wait_queue_head_t wq_a, wq_b;
  init_waitqueue_head(&wq_a);
  init_waitqueue_head(&wq_b);
  int turn = 0;
  std::uint64_t switches = 0;
  constexpr int ROUNDS = 500;
  for (auto _ : state) {
    turn = 0;
    auto ca = a.start([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        wait_event(wq_a, turn == 0);
        turn = 1;
        ++switches;
        wake_up(&wq_b);
      }
      return 0L;
    });
    auto cb = b.start([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        wait_event(wq_b, turn == 1);
        turn = 0;
        ++switches;
        wake_up(&wq_a);
      }
      return 0L;
    });
    ca.wait();
    cb.wait();
  }
  // Wall time per switch (printed with an SI prefix: "3u" = 3 us).
  state.counters["per_switch"] =
      benchmark::Counter(static_cast<double>(switches), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WakeToRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
