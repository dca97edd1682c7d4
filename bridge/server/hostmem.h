// The user address space of a real host process, as the simulated kernel's
// copy routines see it: copies go straight to and from the process's memory
// with process_vm_readv/process_vm_writev, page by page, so a copy stops at
// the first unmapped (or, for writes, read-only) page exactly as a kernel
// copy_to_user/copy_from_user would.
//
// A read can instead be staged: while a window is open, what the driver
// copies into it is kept here and goes to the process with the reply, which
// the process reads straight into its buffer (see protocol.h's lane). A
// window is opened only over memory that the process's maps show writable,
// so a driver sees a copy fail where, and only where, it would fail on the
// process itself.
#pragma once
#include <twin/usermem.h>
#include "bridge/common/protocol.h"
#include <sys/types.h>

#include <utility>
#include <vector>

namespace bridge {

class HostMemory : public twin::UserMemory {
 public:
  explicit HostMemory(pid_t pid) : pid_(pid) {}
  std::size_t copy_out(std::uint64_t addr, void* dst, std::size_t n) override;
  std::size_t copy_in(std::uint64_t addr, const void* src, std::size_t n) override;
  // The user part of an x86-64 address space (47 bits).
  bool range_ok(std::uint64_t addr, std::size_t n) const override;
  static constexpr std::uint64_t kUserTop = 0x0000800000000000ull;

  // Whether [addr, addr + n) lies in writable mappings of the process, as
  // its maps showed at the last look; one that is not makes the next look
  // come sooner (a buffer in a mapping made since).
  bool writable(std::uint64_t addr, std::size_t n);
  // Opens the staging window [addr, addr + n); copies into it are kept,
  // after close_window() too, until the next window opens: staged() holds
  // the bytes from addr to the end of the last one (what has to reach the
  // process).
  void open_window(std::uint64_t addr, std::size_t n);
  void close_window() { win_open_ = false; }
  const std::vector<char>& staged() const { return staged_; }
  static constexpr std::size_t kWindowMax = proto::kLaneDataMax;

 private:
  void read_maps();
  void flush_window();
  pid_t pid_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> writable_;  // sorted [start, end)
  bool looked_ = false;
  unsigned misses_ = 0;  // since the last look
  std::uint64_t win_ = 0, win_end_ = 0;
  bool win_open_ = false;
  std::vector<char> staged_;
};

}  // namespace bridge
