// Loadable modules.
//
// Every module of the twin is linked in and registers itself by name during
// static initialisation; its parameters link themselves to it. Loading runs
// the module's init under the module (so that what it takes is counted as
// the module's), unloading its exit. Each load starts with the parameters'
// values as compiled in (a fresh copy of the module, as insmod gives), then
// applies "name=value" arguments. A module is refused unloading while its
// reference count is held (an open file of one of its devices), and when it
// has an init but no exit. Whatever the module still holds after its exit,
// or after a failed init, is a BUG report per resource, and forgotten.
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <kernel/core.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kernel {
enum class ModuleLife { Coming, Live, Going };
struct ModuleState {
  ModuleLife life = ModuleLife::Coming;
  int refcount = 0;
};
}  // namespace kernel

namespace {

// Filled during static initialisation: plain pointers, constant-initialised.
::module* g_registered = nullptr;

// A parameter's compiled-in value and the storage of its string values.
struct ParamSaved {
  long long num = 0;
  const char* str = nullptr;
  std::string value;  // the string a charp parameter points to
};
std::map<const kernel::kernel_param*, ParamSaved>& saved_params() {
  static std::map<const kernel::kernel_param*, ParamSaved> m;
  return m;
}

void save_default(const kernel::kernel_param* kp) {
  ParamSaved& s = saved_params()[kp];
  switch (kp->type) {
    case kernel::ParamType::Int: s.num = *static_cast<int*>(kp->var); break;
    case kernel::ParamType::UInt: s.num = *static_cast<unsigned*>(kp->var); break;
    case kernel::ParamType::Long: s.num = *static_cast<long*>(kp->var); break;
    case kernel::ParamType::Bool: s.num = *static_cast<bool*>(kp->var); break;
    case kernel::ParamType::CharP: s.str = *static_cast<const char**>(kp->var); break;
  }
}

void restore_default(const kernel::kernel_param* kp) {
  const ParamSaved& s = saved_params()[kp];
  switch (kp->type) {
    case kernel::ParamType::Int: *static_cast<int*>(kp->var) = int(s.num); break;
    case kernel::ParamType::UInt: *static_cast<unsigned*>(kp->var) = unsigned(s.num); break;
    case kernel::ParamType::Long: *static_cast<long*>(kp->var) = long(s.num); break;
    case kernel::ParamType::Bool: *static_cast<bool*>(kp->var) = s.num != 0; break;
    case kernel::ParamType::CharP: *static_cast<const char**>(kp->var) = s.str; break;
  }
}

// strict_strtol: base from the prefix, the whole text (a trailing newline
// allowed), in range.
bool parse_number(const char* val, bool is_signed, long long lo, long long hi, long long* out) {
  if (!val || !*val) return false;
  std::string text(val);
  if (text.back() == '\n') text.pop_back();
  if (text.empty() || (!is_signed && text[0] == '-')) return false;
  errno = 0;
  char* end = nullptr;
  long long v;
  if (is_signed) {
    v = std::strtoll(text.c_str(), &end, 0);
  } else {
    const unsigned long long u = std::strtoull(text.c_str(), &end, 0);
    if (u > (unsigned long long)hi) return false;
    v = (long long)u;
  }
  if (errno || *end || end == text.c_str() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Sets one parameter; 0 or the errno of the kernel's param_set_* routines.
int set_param(const char* modname, kernel::kernel_param* kp, const char* val) {
  long long v = 0;
  switch (kp->type) {
    case kernel::ParamType::Int:
      if (!parse_number(val, true, INT_MIN, INT_MAX, &v)) break;
      *static_cast<int*>(kp->var) = int(v);
      return 0;
    case kernel::ParamType::UInt:
      if (!parse_number(val, false, 0, UINT_MAX, &v)) break;
      *static_cast<unsigned*>(kp->var) = unsigned(v);
      return 0;
    case kernel::ParamType::Long:
      if (!parse_number(val, true, LONG_MIN, LONG_MAX, &v)) break;
      *static_cast<long*>(kp->var) = long(v);
      return 0;
    case kernel::ParamType::Bool: {
      const char c = val ? val[0] : '1';
      if (c == 'y' || c == 'Y' || c == '1') {
        *static_cast<bool*>(kp->var) = true;
        return 0;
      }
      if (c == 'n' || c == 'N' || c == '0') {
        *static_cast<bool*>(kp->var) = false;
        return 0;
      }
      break;
    }
    case kernel::ParamType::CharP: {
      if (!val) {
        printk(KERN_ERR "%s: string parameter expected\n", kp->name);
        return -EINVAL;
      }
      if (std::strlen(val) > 1024) {
        printk(KERN_ERR "%s: string parameter too long\n", kp->name);
        printk(KERN_ERR "%s: `%s' too large for parameter `%s'\n", modname, val, kp->name);
        return -ENOSPC;
      }
      ParamSaved& s = saved_params()[kp];
      s.value = val;
      *static_cast<const char**>(kp->var) = s.value.c_str();
      return 0;
    }
  }
  printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", modname, val ? val : "", kp->name);
  return -EINVAL;
}

// Parameter names compare with '-' and '_' as the same character.
bool param_eq(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] && i < b.size(); ++i) {
    const char x = a[i] == '-' ? '_' : a[i];
    const char y = b[i] == '-' ? '_' : b[i];
    if (x != y) return false;
  }
  return !a[i] && i == b.size();
}

struct ModuleRegistry {
  std::vector<::module*> loaded;  // load order
  ~ModuleRegistry() {
    for (::module* m : loaded) {
      delete m->state;
      m->state = nullptr;
    }
  }
  void forget(::module* m) {
    loaded.erase(std::remove(loaded.begin(), loaded.end(), m), loaded.end());
    delete m->state;
    m->state = nullptr;
  }
};
ModuleRegistry& reg() { return kernel::state<ModuleRegistry>(); }

::module* find_registered(const std::string& name) {
  for (::module* m = g_registered; m; m = m->next_registered)
    if (m->name && name == m->name) return m;
  return nullptr;
}

// Every resource the module still holds is reported and dropped.
void report_leaks(::module* m) {
  for (const kernel::LedgerEntry& e : kernel::ledger_of(m)) {
    const std::string kind = std::string("module ") + m->name + " unloaded while holding " + kernel::res_name(e.kind);
    kernel::bug(kind.c_str(), "%s", e.what.c_str());
    kernel::ledger_remove(e.kind, e.key);
  }
}

void set_err(std::string* err, std::string text) {
  if (err) *err = std::move(text);
}

}  // namespace

module::module(const char* n) :name(n) {
  // Appended, so that registration order is link order.
  ::module** p = &g_registered;
  while (*p) p = &(*p)->next_registered;
  *p = this;
}

kernel::ModuleHook::ModuleHook(::module* m, int (*init)(), void (*exit)()) {
  if (init) m->init = init;
  if (exit) m->exit = exit;
}

kernel::kernel_param::kernel_param(::module* m, const char* n, ParamType t, void* v, unsigned p)
    : name(n), type(t), var(v), perm(p), next(nullptr) {
  kernel_param** q = &m->params;
  while (*q) q = &(*q)->next;
  *q = this;
  save_default(this);
}

bool try_module_get(struct module* m) {
  if (!m) return true;
  if (!m->state || m->state->life == kernel::ModuleLife::Going) return false;
  ++m->state->refcount;
  return true;
}

void module_put(struct module* m) {
  if (!m || !m->state) return;
  if (--m->state->refcount < 0) {
    kernel::bug("module_put", "reference count of module %s went below zero", m->name);
    m->state->refcount = 0;
  }
}

int kernel::load_module(const std::string& name, const std::vector<std::string>& params, std::string* err) {
  ::module* m = find_registered(name);
  if (!m) {
    set_err(err, "module " + name + " not found");
    return -ENOENT;
  }
  if (m->state) {
    set_err(err, "module " + name + " is already loaded");
    return -EEXIST;
  }
  for (kernel_param* kp = m->params; kp; kp = kp->next) restore_default(kp);
  for (const std::string& arg : params) {
    const size_t eq = arg.find('=');
    const std::string pname = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
    kernel_param* kp = m->params;
    while (kp && !param_eq(kp->name, pname)) kp = kp->next;
    if (!kp) {
      printk(KERN_ERR "%s: Unknown parameter `%s'\n", m->name, pname.c_str());
      set_err(err, "unknown parameter '" + pname + "' for module " + name);
      return -ENOENT;
    }
    const int ret = set_param(m->name, kp, eq == std::string::npos ? nullptr : value.c_str());
    if (ret) {
      set_err(err, "invalid value '" + value + "' for parameter '" + pname + "' of module " + name);
      return ret;
    }
  }
  ModuleRegistry& r = reg();
  m->state = new ModuleState();
  r.loaded.push_back(m);
  int ret = 0;
  if (m->init) {
    ModuleScope scope(m);
    ret = m->init();
  }
  if (ret < 0) {
    m->state->life = ModuleLife::Going;
    report_leaks(m);
    r.forget(m);
    set_err(err, "init of module " + name + " failed with error " + std::to_string(ret));
    return ret;
  }
  if (ret > 0) {
    printk(KERN_WARNING "sys_init_module: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n",
           m->name, ret);
    printk(KERN_WARNING "sys_init_module: loading module anyway...\n");
  }
  m->state->life = ModuleLife::Live;
  return 0;
}

int kernel::unload_module(const std::string& name, std::string* err) {
  ::module* m = find_loaded(name);
  if (!m) {
    set_err(err, "module " + name + " is not loaded");
    return -ENOENT;
  }
  if (m->state->life != ModuleLife::Live) {
    set_err(err, "module " + name + " is busy loading or unloading");
    return -EBUSY;
  }
  if (m->init && !m->exit) {
    set_err(err, "module " + name + " has no exit function and cannot be unloaded");
    return -EBUSY;
  }
  if (m->state->refcount > 0) {
    set_err(err, "module " + name + " is in use");
    return -EBUSY;
  }
  m->state->life = ModuleLife::Going;
  if (m->exit) {
    ModuleScope scope(m);
    m->exit();
  }
  report_leaks(m);
  reg().forget(m);
  return 0;
}

std::vector<kernel::ModuleInfo> kernel::loaded_modules() {
  std::vector<ModuleInfo> out;
  const auto& l = reg().loaded;
  for (auto it = l.rbegin(); it != l.rend(); ++it) out.push_back(ModuleInfo{(*it)->name, (*it)->state->refcount, {}});
  return out;
}

std::vector<std::string> kernel::available_modules() {
  std::vector<std::string> out;
  for (::module* m = g_registered; m; m = m->next_registered)
    if (m->name) out.push_back(m->name);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

::module* kernel::find_loaded(const std::string& name) {
  for (::module* m : reg().loaded)
    if (name == m->name) return m;
  return nullptr;
}
