// printk, panic, BUG and the small helpers of <linux/kernel.h>.
#pragma once
#include <cstddef>
#include <cstdarg>
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/err.h>

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char* fmt, va_list args);
[[noreturn]] void panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Kernel BUG report: logged with a recognisable header, counted by the
// kernel; the simulated CPU carries on so that a test can see the report.
void ksim_bug(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define BUG() ksim_bug(__FILE__, __LINE__, "BUG()")
#define BUG_ON(cond)                                             \
  do {                                                           \
    if (cond) ksim_bug(__FILE__, __LINE__, "BUG_ON(%s)", #cond); \
  } while (0)
#define WARN_ON(cond) ksim_warn_on((cond), __FILE__, __LINE__, #cond)
bool ksim_warn_on(bool cond, const char* file, int line, const char* text);

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define container_of(ptr, type, member) (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))

template <typename A, typename B>
constexpr auto min(A a, B b) {
  return a < b ? a : b;
}
template <typename A, typename B>
constexpr auto max(A a, B b) {
  return a > b ? a : b;
}
#define min_t(type, a, b) ((type)(a) < (type)(b) ? (type)(a) : (type)(b))
#define max_t(type, a, b) ((type)(a) > (type)(b) ? (type)(a) : (type)(b))

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
