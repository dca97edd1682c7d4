// module_param: integer, bool and string parameters set at load
// ("insmod NAME watchdog=5000").
#pragma once
#include <linux/types.h>
struct module;
namespace kernel {
enum class ParamType { Int, UInt, Long, Bool, CharP };
struct kernel_param {
  const char* name;
  ParamType type;
  void* var;
  unsigned perm;
  kernel_param* next;
  kernel_param(::module* m, const char* name, ParamType t, void* var, unsigned perm);
};
template <typename T>
constexpr ParamType param_type_of();
template <>
constexpr ParamType param_type_of<int>() {
  return ParamType::Int;
}
template <>
constexpr ParamType param_type_of<unsigned int>() {
  return ParamType::UInt;
}
template <>
constexpr ParamType param_type_of<long>() {
  return ParamType::Long;
}
template <>
constexpr ParamType param_type_of<bool>() {
  return ParamType::Bool;
}
template <>
constexpr ParamType param_type_of<char*>() {
  return ParamType::CharP;
}
template <>
constexpr ParamType param_type_of<const char*>() {
  return ParamType::CharP;
}
}  // namespace kernel
#define module_param(var, type, perm)                                                                                  \
  static ::kernel::kernel_param ksim_param_##var(&__this_module, #var, ::kernel::param_type_of<decltype(var)>(), &var, \
                                                 perm)
#define MODULE_PARM_DESC(var, desc)
