// printk and the kernel's reports: BUG, oops and panic.
#include "impl.h"

#include <linux/kernel.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
std::string vformat(const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return {};
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    va_end(ap2);
    return std::string(small, static_cast<std::size_t>(n));
  }
  // printk's buffer is 1 KB a call; keep that bound.
  std::vector<char> big(static_cast<std::size_t>(std::min(n, 1023)) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, ap2);
  va_end(ap2);
  return std::string(big.data());
}

void report(const std::string& text) {
  auto& hook = twin::Kernel::report_hook();
  if (hook) hook(text);
}

// The kernel's %p: the pointer in lower-case hex, zero-padded to the width
// of a pointer of the board's 32-bit ARM (8 digits), without "0x". Other
// conversions are the C library's.
std::string kernel_format(const char* fmt) {
  static_assert(sizeof(void*) == sizeof(unsigned long), "%p is read as an unsigned long");
  std::string out;
  for (const char* p = fmt; *p; ++p) {
    out += *p;
    if (*p != '%') continue;
    if (p[1] == '%') {
      out += *++p;
    } else if (p[1] == 'p') {
      out += "08lx";
      ++p;
    }
  }
  return out;
}
}  // namespace

int vprintk(const char* fmt, va_list args) {
  const std::string s = vformat(std::strchr(fmt, '%') ? kernel_format(fmt).c_str() : fmt, args);
  auto& k = kernel::K();
  k.log().emit(k.now(), s.c_str());
  return static_cast<int>(s.size());
}

int printk(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vprintk(fmt, ap);
  va_end(ap);
  return n;
}

void panic(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string msg = vformat(fmt, ap);
  va_end(ap);
  auto& k = kernel::K();
  // End any unfinished line first, as the console driver would.
  if (!k.log().partial().empty()) k.log().emit(k.now(), "\n");
  std::string line = "<0>Kernel panic - not syncing: " + msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  k.log().emit(k.now(), line.c_str());
  k.note_panic(msg);
  report("Kernel panic - not syncing: " + msg);
  // The CPU stops here: unwind the running task (or the idle loop).
  throw KsimTaskExit{};
}

void ksim_bug(const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string what = vformat(fmt, ap);
  va_end(ap);
  auto& k = kernel::K();
  printk(KERN_ALERT "kernel BUG at %s:%d! (%s)\n", file, line, what.c_str());
  k.note_bug();
  report("kernel BUG at " + std::string(file) + ":" + std::to_string(line) + ": " + what);
}

bool ksim_warn_on(bool cond, const char* file, int line, const char* text) {
  if (cond) {
    printk(KERN_WARNING "WARNING: at %s:%d (%s)\n", file, line, text);
    kernel::K().note_bug();
    report(std::string("WARNING: at ") + file + ":" + std::to_string(line) + " " + text);
  }
  return cond;
}

namespace kernel {

void bug(const char* kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string what = vformat(fmt, ap);
  va_end(ap);
  auto& k = K();
  if (!k.log().partial().empty()) k.log().emit(k.now(), "\n");
  printk(KERN_ALERT "BUG: %s: %s\n", kind, what.c_str());
  k.note_bug();
  report(std::string("BUG: ") + kind + ": " + what);
}

void oops_paging(u32 vaddr, const char* what) {
  auto& k = K();
  if (!k.log().partial().empty()) k.log().emit(k.now(), "\n");
  printk(KERN_ALERT "Unable to handle kernel paging request at virtual address %08x\n", vaddr);
  printk(KERN_ALERT "Internal error: Oops: 805 [#%u] (%s, %s)\n", k.oops_count() + 1, what, context_name().c_str());
  k.note_oops();
  char buf[96];
  std::snprintf(buf, sizeof buf, "Oops: paging request at virtual address %08x (%s)", vaddr, what);
  report(buf);
}

}  // namespace kernel
