// The system-call filter every board program runs under (seccomp, built
// with libseccomp): no system call of a board program may restart, replace
// or extend the host's kernel, whether it comes through libc, as a raw
// system call or from a statically linked program.
//
//  - reboot(2) never reaches the host. It goes to a listener held by the
//    twin (SECCOMP_RET_USER_NOTIF), which treats it as the bridge treats
//    libc's reboot(): RB_AUTOBOOT, RB_HALT_SYSTEM and RB_POWER_OFF restart
//    or halt the board and end its programs, the Ctrl-Alt-Del switches
//    return 0, anything else EINVAL (so does a call without the kernel's
//    magic numbers). Where the kernel cannot hand it to a listener (older
//    than 5.0, or a filter with a listener already above the program),
//    reboot fails with EPERM.
//  - kexec_load, kexec_file_load, init_module, finit_module, delete_module
//    and the obsolete create_module and query_module fail with EPERM.
//  - The filter covers the native system calls and the compatibility ones
//    (i386 and x32 on x86-64), and is inherited by every child and kept
//    across exec. It sets no_new_privs: set-user-ID programs started by a
//    board program do not gain privileges.
// This file is plain C++ against libc and libseccomp (no twin code).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bridge {

class SyscallFilter {
 public:
  // The filters, built once (this allocates: call it before fork).
  static const SyscallFilter& instance();
  ~SyscallFilter();

  // Why the filters could not be built ("" when they were).
  const std::string& error() const { return error_; }

  // Installs the filter in the calling process. Async-signal-safe (raw
  // system calls only), for a child between fork and exec. With `notify`,
  // reboot goes to a listener whose descriptor is returned (>= 0); without
  // it, or where the kernel cannot notify, reboot fails with EPERM and -1 is
  // returned. -2 with errno set when no filter could be installed.
  int install(bool notify) const;

  // A restart request caught by the filter: decides the request of `pid`
  // (its command, with the magic numbers already checked) as the board
  // does; returns -errno, 0 (the call returns 0), or 1 when the board goes
  // down (the caller is ended, its call never returns).
  using RebootFn = std::function<int(pid_t pid, std::uint32_t cmd)>;
  // Takes one pending request from `listener` and answers it. False when
  // nothing could be taken (none pending, or every program under the
  // filter is gone).
  static bool answer(int listener, const RebootFn& reboot);

 private:
  SyscallFilter();
  struct Programs;
  std::unique_ptr<Programs> progs_;
  std::string error_;
};

}  // namespace bridge
