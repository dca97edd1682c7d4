// Internal interfaces of the simulated kernel, shared by its service files,
// the board support, the console and the device bridge. Drivers never
// include this.
#pragma once
#include <linux/types.h>
#include <twin/kernel.h>
#include <twin/process.h>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

struct module;
struct task_struct;
struct file;
struct poll_table_struct;
struct platform_device;

namespace kernel {
// The current board's kernel; no board running is a fatal error.
extern twin::Kernel* running_kernel;
[[noreturn]] void no_board_running();
inline twin::Kernel& K() {
  if (!running_kernel) [[unlikely]]
    no_board_running();
  return *running_kernel;
}

// ---- CPU context ----
enum class Ctx { Task, HardIrq, SoftIrq, Idle };
Ctx context();
// "console", "irq", "softirq", "idle" or the task's name (trace column).
std::string context_name();
task_struct* cur_task();
int task_pid(const task_struct* t);
const char* task_name(const task_struct* t);
twin::Process* task_process(const task_struct* t);
// A preemption point: delivers pending interrupts if the CPU has them
// enabled, then runs due softirqs when leaving the last interrupt level.
void preempt_point();
// Sleeping in atomic context is a BUG report; call at every sleep.
void might_sleep(const char* where);
// Advances virtual time on the spot (udelay, bus costs): events due in the
// meantime run, interrupts are delivered, no task switch happens.
void spin_for(twin::ns_t dt);

// ---- module accounting ----
// The module whose code the CPU is executing (nullptr: core kernel).
::module* current_module();
class ModuleScope {
 public:
  explicit ModuleScope(::module* m);
  ~ModuleScope();
  ModuleScope(const ModuleScope&) = delete;

 private:
  ::module* saved_;
};

// Resources a module holds; whatever is left at unload is a BUG report.
enum class Res {
  Memory,
  Region,
  Mapping,
  Irq,
  Timer,
  Cdev,
  Class,
  ChrdevRegion,
  Device,
  Driver,
  Clock,
  ClockEnable,
  Netdev
};
const char* res_name(Res r);
struct LedgerEntry {
  Res kind;
  const void* key;
  ::module* owner;
  std::string what;
};
void ledger_add(Res kind, const void* key, ::module* owner, std::string what);
bool ledger_remove(Res kind, const void* key);
const LedgerEntry* ledger_find(Res kind, const void* key);
std::vector<LedgerEntry> ledger_of(::module* owner);

// ---- reports ----
// "BUG: <kind>: <text>" in the log at level <1>, counted.
void bug(const char* kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// "Unable to handle kernel paging request at virtual address %08x" + Oops.
void oops_paging(u32 vaddr, const char* what);
// Fault injection check, counted per call.
inline bool fail(const char* service) { return K().faults().should_fail(service); }

// ---- per-board state of a service file ----
// One T per Kernel, made on first use and destroyed with the Kernel. Each
// service type gets a small index once per process, when the program starts
// (no board runs before main, so no lookup comes earlier); the lookup is an
// array access.
std::size_t state_index_new();
template <typename T>
inline const std::size_t state_index_v = state_index_new();
template <typename T>
std::size_t state_index() {
  return state_index_v<T>;
}
void* state_slot(std::size_t index, void* (*make)(), void (*destroy)(void*));
// The running kernel's slots of the first kStateFast indices (null: not
// made yet, or no board), for the inline lookup of a slot already made;
// state_slot makes the missing ones and holds the rest.
constexpr std::size_t kStateFast = 64;
extern void* running_slots[kStateFast];
template <typename T>
[[gnu::noinline]] T& state_make(std::size_t index) {
  return *static_cast<T*>(state_slot(
      index, [] { return static_cast<void*>(new T()); }, [](void* p) { delete static_cast<T*>(p); }));
}
template <typename T>
inline T& state() {
  const std::size_t index = state_index<T>();
  if (index < kStateFast) [[likely]]
    if (void* p = running_slots[index]) [[likely]]
      return *static_cast<T*>(p);
  return state_make<T>(index);
}

// ---- modules (module.cpp) ----
int load_module(const std::string& name, const std::vector<std::string>& params, std::string* err);
// -EBUSY while in use, -ENOENT when not loaded.
int unload_module(const std::string& name, std::string* err);
struct ModuleInfo {
  std::string name;
  int refcount;
  std::vector<std::string> holders;
};
std::vector<ModuleInfo> loaded_modules();
std::vector<std::string> available_modules();
::module* find_loaded(const std::string& name);

// ---- platform bus (driver_core.cpp) ----
std::vector<platform_device*> platform_devices();
platform_device* find_platform_device(const std::string& bus_id);  // "FPGA_Tavrel_uart.3"
int device_unbind(platform_device* pdev);
int device_bind(platform_device* pdev);
// A device declared at run time (the console's `device add`); the kernel owns it.
platform_device* platform_device_create(const std::string& name, int id, const std::vector<std::pair<u32, u32>>& mems,
                                        const std::vector<int>& irqs);

// ---- VFS (vfs.cpp), in task context ----
file* vfs_open(const char* path, int flags, int* err);
void fget(file* f);
void fput(file* f);  // release at the last put
long vfs_read(file* f, user_ptr<char> buf, size_t n);
long vfs_write(file* f, user_ptr<const char> buf, size_t n);
long vfs_ioctl(file* f, unsigned cmd, unsigned long arg);
int vfs_fcntl_setfl(file* f, unsigned flags);
struct PollItem {
  file* f;
  short events;
  short revents;
};
// Waits up to timeout_ms (-1: forever) for any item; interruptible.
int vfs_poll(PollItem* items, unsigned n, long timeout_ms);
struct NodeInfo {
  std::string path;
  ksim_dev_t devt;
  unsigned mode;
};
bool vfs_stat(const char* path, NodeInfo* out);
std::vector<NodeInfo> dev_nodes();
// The device manager's watcher (twin::Kernel::watch_dev_nodes).
void set_devnode_watch(std::function<void(const std::string&, ksim_dev_t, unsigned, bool)> fn);

// ---- sleeping on the board's clock (wait.cpp), in task context ----
// An interruptible sleep of exactly `ns` of virtual time, not rounded to
// ticks (an event and a wait queue, no kernel timer). 0 once the time has
// passed; -EINTR when a signal came first, with *left (if given) the time
// that was still to go.
int sleep_ns(twin::ns_t ns, twin::ns_t* left);

// ---- timers (timer.cpp) ----
// An armed timer_list lies inside [p, p+n): kfree of such memory is a BUG.
bool armed_timer_within(const void* p, size_t n, std::string* what);

// ---- clocks (misc.cpp) ----
// Enable count of the named clock (-1: no such clock).
int clk_usage(const char* name);

// ---- io (io.cpp) ----
struct Mapping {
  u32 virt;
  u32 phys;
  u32 size;
  std::string owner;
  bool fixed;
};
std::vector<Mapping> mappings();
// Physical address behind a kernel virtual address, or false.
bool virt_to_phys(u32 virt, u32* phys);
}  // namespace kernel
