// The board programs' system-call filter (see syscall_filter.h).
#include "syscall_filter.h"

#include <errno.h>
#include <linux/filter.h>
#include <linux/reboot.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace bridge {

namespace {

// System calls that would change the host's kernel: refused with EPERM.
const char* const kRefused[] = {"kexec_load",    "kexec_file_load", "init_module", "finit_module",
                                "delete_module", "create_module",   "query_module"};
// The ones every architecture of the filter must have a rule for.
const char* const kRequired[] = {"reboot", "kexec_load", "init_module", "finit_module", "delete_module"};

bool required(const char* name) {
  for (const char* r : kRequired)
    if (strcmp(r, name) == 0) return true;
  return false;
}

// The compatibility architectures a process of the native one can call.
std::vector<std::uint32_t> compat_arches(std::uint32_t native) {
  switch (native) {
    case SCMP_ARCH_X86_64: return {SCMP_ARCH_X86, SCMP_ARCH_X32};
    case SCMP_ARCH_AARCH64: return {SCMP_ARCH_ARM};
    default: return {};
  }
}

// The filter as a BPF program, with `reboot_action` for reboot. Empty, with
// *err set, when it cannot be built.
std::vector<sock_filter> build(std::uint32_t reboot_action, std::string* err) {
  std::vector<sock_filter> out;
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) {
    *err = "seccomp_init failed";
    return out;
  }
  int r = 0;
  for (std::uint32_t arch : compat_arches(seccomp_arch_native())) {
    r = seccomp_arch_add(ctx, arch);
    if (r != 0 && r != -EEXIST) {
      *err = std::string("seccomp_arch_add: ") + strerror(-r);
      seccomp_release(ctx);
      return out;
    }
  }
  auto rule = [&](const char* name, std::uint32_t action) {
    const int nr = seccomp_syscall_resolve_name(name);
    const int rr = nr == __NR_SCMP_ERROR ? -ENOSYS : seccomp_rule_add(ctx, action, nr, 0);
    if (rr != 0 && required(name)) {
      *err = std::string("rule for ") + name + ": " + strerror(-rr);
      return false;
    }
    return true;
  };
  bool ok = rule("reboot", reboot_action);
  for (const char* name : kRefused) ok = ok && rule(name, SCMP_ACT_ERRNO(EPERM));
  int fd = ok ? memfd_create("board-syscall-filter", MFD_CLOEXEC) : -1;
  if (ok && fd < 0) *err = std::string("memfd_create: ") + strerror(errno);
  if (fd >= 0) {
    r = seccomp_export_bpf(ctx, fd);
    const off_t size = r == 0 ? lseek(fd, 0, SEEK_END) : -1;
    if (r != 0 || size <= 0 || size % off_t(sizeof(sock_filter)) != 0) {
      *err = "seccomp_export_bpf failed";
    } else {
      out.resize(std::size_t(size) / sizeof(sock_filter));
      if (pread(fd, out.data(), std::size_t(size), 0) != size) {
        *err = "reading the exported filter failed";
        out.clear();
      }
    }
    close(fd);
  }
  seccomp_release(ctx);
  return out;
}

}  // namespace

struct SyscallFilter::Programs {
  std::vector<sock_filter> notify;  // reboot to a listener
  std::vector<sock_filter> refuse;  // reboot fails with EPERM
};

SyscallFilter::SyscallFilter() : progs_(std::make_unique<Programs>()) {
  std::string ignored;
  // The listener flavour is optional: a kernel or libseccomp without user
  // notification still gets the refusing one.
  progs_->notify = build(SCMP_ACT_NOTIFY, &ignored);
  progs_->refuse = build(SCMP_ACT_ERRNO(EPERM), &error_);
  if (progs_->refuse.empty() && error_.empty()) error_ = "empty filter";
}

SyscallFilter::~SyscallFilter() = default;

const SyscallFilter& SyscallFilter::instance() {
  static const SyscallFilter filter;
  return filter;
}

int SyscallFilter::install(bool notify) const {
  if (progs_->refuse.empty()) {
    errno = ENOSYS;
    return -2;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -2;
  if (notify && !progs_->notify.empty()) {
    sock_fprog p{static_cast<unsigned short>(progs_->notify.size()), const_cast<sock_filter*>(progs_->notify.data())};
    const long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &p);
    if (fd >= 0) return static_cast<int>(fd);
    // No listener possible here (EBUSY: a filter above has one; EINVAL: an
    // older kernel): the refusing filter instead.
  }
  sock_fprog p{static_cast<unsigned short>(progs_->refuse.size()), const_cast<sock_filter*>(progs_->refuse.data())};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &p) != 0) return -2;
  return -1;
}

bool SyscallFilter::answer(int listener, const RebootFn& reboot) {
  seccomp_notif* req = nullptr;
  seccomp_notif_resp* resp = nullptr;
  if (seccomp_notify_alloc(&req, &resp) != 0) return false;
  if (seccomp_notify_receive(listener, req) != 0) {
    seccomp_notify_free(req, resp);
    return false;
  }
  int result = -EPERM;
  bool gone = false;
  const int nr = seccomp_syscall_resolve_name_arch(req->data.arch, "reboot");
  if (nr != __NR_SCMP_ERROR && req->data.nr == nr && req->pid > 0) {
    // As the kernel reads them: 32-bit magic numbers and command.
    const auto magic1 = static_cast<std::uint32_t>(req->data.args[0]);
    const auto magic2 = static_cast<std::uint32_t>(req->data.args[1]);
    const auto cmd = static_cast<std::uint32_t>(req->data.args[2]);
    if (magic1 != std::uint32_t(LINUX_REBOOT_MAGIC1) ||
        (magic2 != std::uint32_t(LINUX_REBOOT_MAGIC2) && magic2 != std::uint32_t(LINUX_REBOOT_MAGIC2A) &&
         magic2 != std::uint32_t(LINUX_REBOOT_MAGIC2B) && magic2 != std::uint32_t(LINUX_REBOOT_MAGIC2C))) {
      result = -EINVAL;
    } else {
      result = reboot(static_cast<pid_t>(req->pid), cmd);
      gone = result > 0;
    }
  }
  if (gone) {
    // The board went down: its programs are being ended, the caller too.
    kill(static_cast<pid_t>(req->pid), SIGKILL);
  } else {
    resp->id = req->id;
    resp->flags = 0;
    resp->val = 0;
    resp->error = result < 0 ? result : 0;
    seccomp_notify_respond(listener, resp);  // the caller may have died meanwhile
  }
  seccomp_notify_free(req, resp);
  return true;
}

}  // namespace bridge
