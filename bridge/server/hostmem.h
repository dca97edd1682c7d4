// The user address space of a real host process, as the simulated kernel's
// copy routines see it: copies go straight to and from the process's memory
// with process_vm_readv/process_vm_writev, page by page, so a copy stops at
// the first unmapped (or, for writes, read-only) page exactly as a kernel
// copy_to_user/copy_from_user would.
#pragma once
#include <twin/usermem.h>
#include <sys/types.h>

namespace bridge {

class HostMemory : public twin::UserMemory {
 public:
  explicit HostMemory(pid_t pid) : pid_(pid) {}
  std::size_t copy_out(std::uint64_t addr, void* dst, std::size_t n) override;
  std::size_t copy_in(std::uint64_t addr, const void* src, std::size_t n) override;
  // The user part of an x86-64 address space (47 bits).
  bool range_ok(std::uint64_t addr, std::size_t n) const override;
  static constexpr std::uint64_t kUserTop = 0x0000800000000000ull;

 private:
  pid_t pid_;
};

}  // namespace bridge
