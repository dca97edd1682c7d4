// Copies between kernel memory and the current process's user memory.
#include "impl.h"

#include <linux/uaccess.h>

#include <cstring>

namespace {
twin::UserMemory* user_mm(const char* op) {
  task_struct* t = kernel::KI().current;
  if (t->hardirq > 0) {
    kernel::bug("user access in interrupt context", "%s", op);
    return nullptr;
  }
  if (!t->proc) {
    kernel::bug("user access without a process", "%s in %s", op, t->comm.c_str());
    return nullptr;
  }
  return &t->proc->mem();
}
}  // namespace

bool access_ok(int type, user_ptr<const void> addr, unsigned long size) {
  task_struct* t = kernel::KI().current;
  if (!t->proc) return false;
  return t->proc->mem().range_ok(addr.addr, size);
}

unsigned long __copy_to_user(user_ptr<void> to, const void* from, unsigned long n) {
  twin::UserMemory* mm = user_mm("copy_to_user");
  if (!mm || n == 0) return mm ? 0 : n;
  return n - mm->copy_in(to.addr, from, n);
}

unsigned long __copy_from_user(void* to, user_ptr<const void> from, unsigned long n) {
  twin::UserMemory* mm = user_mm("copy_from_user");
  if (!mm || n == 0) return mm ? 0 : n;
  const std::size_t got = mm->copy_out(from.addr, to, n);
  // Linux zero-fills the part of the kernel buffer that could not be read.
  if (got < n) std::memset(static_cast<char*>(to) + got, 0, n - got);
  return n - got;
}

unsigned long copy_to_user(user_ptr<void> to, const void* from, unsigned long n) {
  if (!access_ok(VERIFY_WRITE, to, n)) return n;
  return __copy_to_user(to, from, n);
}

unsigned long copy_from_user(void* to, user_ptr<const void> from, unsigned long n) {
  if (!access_ok(VERIFY_READ, from, n)) {
    std::memset(to, 0, n);
    return n;
  }
  return __copy_from_user(to, from, n);
}
