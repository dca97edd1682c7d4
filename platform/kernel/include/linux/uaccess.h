// Copies between kernel memory and the calling process's user memory. A copy
// stops at the first unmapped (or, for writes, read-only) byte and returns
// the number of bytes not copied; a fault costs nothing else.
#pragma once
#include <linux/types.h>

#define VERIFY_READ 0
#define VERIFY_WRITE 1
bool access_ok(int type, user_ptr<const void> addr, unsigned long size);
unsigned long copy_to_user(user_ptr<void> to, const void* from, unsigned long n);
unsigned long copy_from_user(void* to, user_ptr<const void> from, unsigned long n);
unsigned long __copy_to_user(user_ptr<void> to, const void* from, unsigned long n);
unsigned long __copy_from_user(void* to, user_ptr<const void> from, unsigned long n);

template <typename T>
int ksim_put_user(T x, user_ptr<T> p) {
  return copy_to_user(p, &x, sizeof(T)) ? -14 : 0;
}
template <typename T>
int ksim_get_user(T& x, user_ptr<const T> p) {
  return copy_from_user(&x, p, sizeof(T)) ? -14 : 0;
}
#define put_user(x, p) ksim_put_user((x), (p))
#define get_user(x, p) ksim_get_user((x), (p))
