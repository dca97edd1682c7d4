// One board's simulated kernel: the virtual clock and event queue, the one
// CPU and its tasks, the interrupt layer as seen from hardware models, the
// kernel log and its BUG accounting, and the physical bus. Exactly one
// Kernel exists at a time in a process (Kernel::current()); the drivers'
// kernel services act on it.
#pragma once
#include <twin/bus.h>
#include <twin/events.h>
#include <twin/time.h>
#include <twin/trace.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

struct task_struct;
struct module;

namespace twin {
class Process;
class UserMemory;

// Fault and jitter settings of a board; units last.
struct Options {
  std::uint64_t seed = 1;
  bool chaos = false;  // vary device event times within tolerance
  std::int64_t chaos_jitter_ns_max = 2000;
  // Chaos mode: extra time of each bus access, so that interrupts land at
  // other instructions of the drivers from seed to seed.
  std::int64_t chaos_bus_jitter_ns_max = 300;
  bool bus_cost = false;  // charge SROM bank access times
  // CPU time of taking an interrupt (vector, irq_enter, chip mask/ack) before
  // the first handler runs: virtual time passes, devices go on meanwhile.
  // About 1000 cycles of the 532 MHz ARM1176.
  std::int64_t irq_entry_ns = 2000;
  std::size_t log_lines_max = 200'000;
  std::int64_t run_guard_ns = std::int64_t(3600) * 1'000'000'000;  // run_until default bound
};

struct LogLine {
  ns_t t;
  int level;         // 0..7, 4 (default) when the text had no prefix
  std::string text;  // without the level prefix and the newline
};

// The kernel log with printk's line semantics.
class KernelLog {
 public:
  void emit(ns_t now, const char* text);  // printk's formatted text
  const std::vector<LogLine>& lines() const { return lines_; }
  // The current unfinished line (text printed without a newline yet).
  const std::string& partial() const { return partial_; }
  std::vector<std::string> texts() const;        // text of every line, partial last
  bool contains(const std::string& text) const;  // exact line text
  std::size_t count(const std::string& text) const;
  std::string dmesg() const;        // "[    0.000000] text" lines
  void clear() { lines_.clear(); }  // dmesg -c
  std::size_t max_lines = 200'000;
  // Called for every completed line (console echo, tests).
  std::function<void(const LogLine&)> on_line;

 private:
  void finish_line();
  std::vector<LogLine> lines_;
  std::string partial_;
  int partial_level_ = 4;
  ns_t partial_t_ = 0;
  bool partial_open_ = false;
};

// Interrupt controller operations for a range of lines (the EINT group's
// EINT0MASK/EINT0PEND, the VIC for timers).
class IrqChip {
 public:
  virtual ~IrqChip() = default;
  virtual const char* chip_name() const = 0;
  virtual void irq_mask(unsigned irq) = 0;
  virtual void irq_unmask(unsigned irq) = 0;
  virtual void irq_ack(unsigned irq) = 0;
  // The flow handler's entry: mask, then ack. A chip may do both in one.
  virtual void irq_mask_ack(unsigned irq) {
    irq_mask(irq);
    irq_ack(irq);
  }
};

// Fault injection: make the Nth next call of a named kernel service fail.
class Faults {
 public:
  // nth = 1 fails the very next call.
  void arm(const std::string& service, unsigned nth = 1);
  void clear();
  // Called by each service on entry; true when this call must fail.
  bool should_fail(const char* service) { return !armed_.empty() && armed_fail(service); }
  std::vector<std::string> armed() const;
  // Services that check this table (for the console's help and errors).
  static const std::vector<std::string>& services();

 private:
  struct Armed {
    std::string service;
    unsigned countdown;
  };
  bool armed_fail(const char* service);
  std::vector<Armed> armed_;
};

class Kernel {
 public:
  explicit Kernel(Options opts = {});
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;
  static Kernel* current();

  const Options& options() const { return opts_; }
  std::mt19937_64& rng() { return rng_; }
  EventQueue& events() { return events_; }
  ns_t now() const { return events_.now(); }
  Bus& bus() { return bus_; }
  Trace& trace() { return trace_; }
  KernelLog& log() { return log_; }
  Faults& faults() { return faults_; }

  // ---- from hardware models ----
  void set_irq_chip(unsigned irq, IrqChip* chip);
  // The level of an interrupt request into the irq layer (a chip's output).
  // Delivered at the next preemption point while asserted and enabled.
  void irq_set_level(unsigned irq, bool asserted);
  // Observers of the interrupt requests into the irq layer (waveforms):
  // called with the line and its new level whenever a level changes while
  // the observer is on. Returns the observer's handle for set_irq_watch.
  std::size_t watch_irq(std::function<void(unsigned irq, bool level)> fn, bool on = true) {
    irq_watchers_.push_back({std::move(fn), on});
    irq_watchers_on_ += on;
    return irq_watchers_.size() - 1;
  }
  // Turns an observer on or off; one may turn itself off from its call.
  void set_irq_watch(std::size_t handle, bool on) {
    if (handle >= irq_watchers_.size() || irq_watchers_[handle].on == on) return;
    irq_watchers_[handle].on = on;
    irq_watchers_on_ += on ? 1 : -1;
  }
  bool irq_level(unsigned irq) const;
  // A model saw an access it does not implement.
  void model_warning(const std::string& text);
  // Jitter in [0, max] ns from the seed when chaos mode is on, else 0.
  ns_t chaos_jitter(ns_t max);

  // ---- running the board (from the thread that owns the board) ----
  // Runs tasks, interrupts, timers and events until virtual time `until`.
  void run_until_time(ns_t until);
  void run_for(ns_t dt) { run_until_time(now() + dt); }
  // Runs until pred() holds (checked whenever the CPU is idle) or `max_ns`
  // of virtual time pass; returns pred().
  bool run_until(const std::function<bool()>& pred, ns_t max_ns = -1);
  // Runs whatever is runnable now without advancing the clock.
  void settle();
  // Work from other host threads (bridge connections, real-time input):
  // queued and run by the board's thread with the CPU held.
  void post(std::function<void()> fn);
  // Real-time mode: the clock is held to the wall clock while running.
  void set_realtime(bool on);
  bool realtime() const { return realtime_; }
  // Blocks the board thread until posted work arrives or `wall_ns` pass
  // (real-time and bridge use).
  void wait_for_posts(std::int64_t wall_ns);

  // ---- reports ----
  unsigned bug_count() const { return bugs_; }
  unsigned oops_count() const { return oopses_; }
  bool panicked() const { return panicked_; }
  const std::string& panic_message() const { return panic_msg_; }
  void note_bug() { ++bugs_; }
  void note_oops() { ++oopses_; }
  void note_panic(const std::string& msg);
  // Called for every BUG, oops and panic of any board in this process (the
  // test harness turns each into a test failure).
  static std::function<void(const std::string& report)>& report_hook();
  std::uint64_t irq_deliveries() const { return irq_deliveries_; }
  // System calls of processes that have returned to user mode so far: a
  // loop serving processes from outside the board (the device bridge) runs
  // the board on until this changes.
  std::uint64_t calls_returned() const { return calls_returned_; }

  // ---- processes (test harness, console, bridge) ----
  Process& spawn(const std::string& name);
  // A process whose user memory is not simulated (a real host process seen
  // through the device bridge).
  Process& spawn(const std::string& name, std::unique_ptr<UserMemory> mem);
  void reap(Process& p);  // closes its files, ends its task
  std::vector<Process*> processes();

  // ---- /dev ----
  std::vector<std::string> dev_nodes() const;
  // Called whenever the device manager makes (made) or removes a node
  // ("/dev/NAME", its number as the board's MKDEV gives it, its mode), in
  // whatever context made it; nullptr: nobody. One watcher at a time.
  using DevNodeWatch = std::function<void(const std::string& path, std::uint32_t devt, unsigned mode, bool made)>;
  void watch_dev_nodes(DevNodeWatch fn);

  struct Impl;
  Impl& impl() { return *impl_; }
  std::uint64_t irq_deliveries_ = 0;
  std::uint64_t calls_returned_ = 0;

 private:
  Options opts_;
  std::mt19937_64 rng_;
  EventQueue events_;
  Bus bus_;
  Trace trace_;
  KernelLog log_;
  Faults faults_;
  unsigned bugs_ = 0, oopses_ = 0;
  bool panicked_ = false;
  std::string panic_msg_;
  bool realtime_ = false;
  struct IrqWatcher {
    std::function<void(unsigned, bool)> fn;
    bool on;
  };
  std::vector<IrqWatcher> irq_watchers_;
  unsigned irq_watchers_on_ = 0;
  [[gnu::noinline]] void notify_irq_watchers(unsigned irq, bool asserted);
  std::unique_ptr<Impl> impl_;
};
}  // namespace twin
