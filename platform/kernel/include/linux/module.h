// Loadable modules of the simulated kernel. Every module is linked into the
// twin and registered by name; insmod runs its init, rmmod its exit (refused
// while its reference count is held by an open file). At unload, everything
// the module still holds is a BUG report.
#pragma once
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/moduleparam.h>

struct module;
namespace kernel {
struct ModuleState;
}

struct module {
  const char* name = nullptr;
  int (*init)() = nullptr;
  void (*exit)() = nullptr;
  kernel::kernel_param* params = nullptr;  // singly linked
  kernel::ModuleState* state = nullptr;    // kernel's bookkeeping while loaded
  module* next_registered = nullptr;
  explicit module(const char* n);
};

bool try_module_get(struct module* m);
void module_put(struct module* m);

// Defines the module record of this translation unit's namespace; a driver
// writes MODULE_DEFINE(name) once, inside its namespace, and then uses
// THIS_MODULE, module_init, module_exit and module_param.
#define MODULE_DEFINE(modname) ::module __this_module(#modname)
#define THIS_MODULE (&__this_module)
#define module_init(fn) static const ::kernel::ModuleHook ksim_init_hook_(&__this_module, &fn, nullptr)
#define module_exit(fn) static const ::kernel::ModuleHook ksim_exit_hook_(&__this_module, nullptr, &fn)
#define MODULE_LICENSE(x)
#define MODULE_AUTHOR(x)
#define MODULE_DESCRIPTION(x)
#define MODULE_ALIAS(x)
#define EXPORT_SYMBOL(x)

namespace kernel {
struct ModuleHook {
  ModuleHook(::module* m, int (*init)(), void (*exit)());
};
}  // namespace kernel
