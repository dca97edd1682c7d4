// twin::Kernel: construction and teardown of one board's kernel, per-service
// state, processes, and the kernel log.
#include "impl.h"

#include <linux/io.h>
#include <linux/kernel.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kernel {
twin::Kernel* running_kernel = nullptr;
twin::Kernel::Impl* running_impl = nullptr;
void* running_slots[kStateFast] = {};

void no_board_running() {
  std::fprintf(stderr, "tavrel: kernel service called with no board running\n");
  std::abort();
}

std::size_t state_index_new() {
  static std::size_t next = 0;
  return next++;
}

void* state_slot(std::size_t index, void* (*make)(), void (*destroy)(void*)) {
  auto& I = KI();
  if (index < I.slot_by_index.size() && I.slot_by_index[index]) return I.slot_by_index[index];
  void* p = make();
  if (index >= I.slot_by_index.size()) I.slot_by_index.resize(index + 1, nullptr);
  I.slot_by_index[index] = p;
  if (index < kStateFast) running_slots[index] = p;
  I.slots.push_back({p, destroy});
  return p;
}
}  // namespace kernel

namespace {
twin::Kernel*& g_current = kernel::running_kernel;
}

namespace twin {

Kernel::Kernel(Options opts) : opts_(opts), rng_(opts.seed) {
  if (g_current) {
    std::fprintf(stderr, "tavrel: only one board may run in a process at a time\n");
    std::abort();
  }
  g_current = this;
  log_.max_lines = opts.log_lines_max;
  bus_.set_report([this](const std::string& text) { model_warning(text); });
  impl_ = std::make_unique<Impl>(*this);
  kernel::running_impl = impl_.get();
  ksim_io::running_events = &events_;
  kernel::update_preempt_hint(*impl_);
  impl_->idle.is_idle = true;
  impl_->idle.pid = 0;
  impl_->idle.comm = "swapper";
}

Kernel::~Kernel() {
  auto& I = *impl_;
  // End every task from the idle task; their stacks unwind.
  I.current = &I.idle;
  kernel::update_preempt_hint(I);
  for (auto& p : I.procs) {
    if (p->task_) {
      kernel::stop_task(p->task_);
      delete p->task_;
      p->task_ = nullptr;
    }
  }
  I.procs.clear();
  // Handlers still installed (modules left loaded) go with the board.
  for (auto& d : I.irqs) {
    while (d.action) {
      kernel::IrqAction* a = d.action;
      d.action = a->next;
      delete a;
    }
  }
  for (auto it = I.slots.rbegin(); it != I.slots.rend(); ++it) it->destroy(it->p);
  I.slots.clear();
  I.slot_by_index.clear();
  g_current = nullptr;
  kernel::running_impl = nullptr;
  ksim_io::running_events = nullptr;
  ksim_io::set_preempt_hint(false);  // no board: nothing to take
  std::fill(std::begin(kernel::running_slots), std::end(kernel::running_slots), nullptr);
  ::current = nullptr;
}

Kernel* Kernel::current() { return g_current; }

std::function<void(const std::string&)>& Kernel::report_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void Kernel::note_panic(const std::string& msg) {
  panicked_ = true;
  panic_msg_ = msg;
  impl_->halted = true;
}

void Kernel::model_warning(const std::string& text) { printk(KERN_WARNING "hw: %s\n", text.c_str()); }

ns_t Kernel::chaos_jitter(ns_t max) {
  if (!opts_.chaos || max <= 0) return 0;
  return static_cast<ns_t>(rng_() % static_cast<std::uint64_t>(max + 1));
}

Process& Kernel::spawn(const std::string& name) {
  auto& I = *impl_;
  const int pid = I.next_pid++;
  I.procs.push_back(std::make_unique<Process>(*this, pid, name));
  return *I.procs.back();
}

Process& Kernel::spawn(const std::string& name, std::unique_ptr<UserMemory> mem) {
  auto& I = *impl_;
  const int pid = I.next_pid++;
  I.procs.push_back(std::make_unique<Process>(*this, pid, name, std::move(mem)));
  return *I.procs.back();
}

void Kernel::reap(Process& p) {
  auto& I = *impl_;
  if (!p.exited()) p.exit();
  auto it = std::find_if(I.procs.begin(), I.procs.end(), [&](auto& q) { return q.get() == &p; });
  if (it == I.procs.end()) return;
  if (p.task_) {
    if (I.current == &I.idle) {
      kernel::stop_task(p.task_);
      delete p.task_;
      p.task_ = nullptr;
    }
  }
  if (!p.task_) I.procs.erase(it);
}

std::vector<Process*> Kernel::processes() {
  std::vector<Process*> out;
  for (auto& p : impl_->procs) out.push_back(p.get());
  return out;
}

std::vector<std::string> Kernel::dev_nodes() const {
  std::vector<std::string> out;
  for (const auto& n : kernel::dev_nodes()) out.push_back(n.path);
  return out;
}

void Kernel::watch_dev_nodes(DevNodeWatch fn) { kernel::set_devnode_watch(std::move(fn)); }

// ---- KernelLog ----

void KernelLog::finish_line() {
  LogLine line{partial_t_, partial_level_, std::move(partial_)};
  partial_.clear();
  partial_open_ = false;
  partial_level_ = 4;
  if (lines_.size() >= max_lines) lines_.erase(lines_.begin(), lines_.begin() + lines_.size() / 2);
  lines_.push_back(std::move(line));
  if (on_line) on_line(lines_.back());
}

void KernelLog::emit(ns_t now, const char* text) {
  const char* p = text;
  while (*p) {
    if (!partial_open_) {
      partial_open_ = true;
      partial_t_ = now;
      partial_level_ = 4;
      // A level prefix counts only at the start of a line.
      if (p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>') {
        partial_level_ = p[1] - '0';
        p += 3;
      }
    }
    const char* nl = std::strchr(p, '\n');
    if (!nl) {
      partial_ += p;
      break;
    }
    partial_.append(p, static_cast<std::size_t>(nl - p));
    finish_line();
    p = nl + 1;
  }
}

std::vector<std::string> KernelLog::texts() const {
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(l.text);
  if (partial_open_) out.push_back(partial_);
  return out;
}

bool KernelLog::contains(const std::string& text) const { return count(text) > 0; }

std::size_t KernelLog::count(const std::string& text) const {
  std::size_t n = 0;
  for (const auto& l : lines_) n += l.text == text;
  if (partial_open_ && partial_ == text) ++n;
  return n;
}

std::string KernelLog::dmesg() const {
  std::string out;
  for (const auto& l : lines_) out += format_timestamp(l.t) + " " + l.text + "\n";
  if (partial_open_) out += format_timestamp(partial_t_) + " " + partial_ + "\n";
  return out;
}

}  // namespace twin

void ksim_no_board_running() { kernel::no_board_running(); }
