// Basic kernel types of the simulated Linux 2.6.28 services.
#pragma once
// The C library's kernel headers include <linux/types.h> too: give them theirs.
#include_next <linux/types.h>
extern "C++" {
#include <cstddef>
#include <cstdint>
#include <type_traits>
}
#include <sys/types.h>

typedef std::uint8_t u8;
typedef std::uint16_t u16;
typedef std::uint32_t u32;
typedef std::uint64_t u64;
typedef std::int8_t s8;
typedef std::int16_t s16;
typedef std::int32_t s32;
typedef std::int64_t s64;
typedef u32 kdev_t;
typedef unsigned int gfp_t;
typedef u32 resource_size_t;
typedef u32 phys_addr_t;

// Device numbers: major in bits 20-31, minor in bits 0-19.
typedef u32 ksim_dev_t;
#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev)&MINORMASK))
#define MKDEV(ma, mi) ((ksim_dev_t)(((ma) << MINORBITS) | (mi)))

extern "C++" {
// A bus address in the kernel's virtual address space (the fixed mappings and
// the ioremap windows). Opaque: only the io accessors decode it.
struct iomem_ptr {
  u32 bus = 0;
  constexpr iomem_ptr() = default;
  constexpr explicit iomem_ptr(u32 a) : bus(a) {}
  constexpr explicit operator bool() const { return bus != 0; }
  constexpr iomem_ptr operator+(u32 off) const { return iomem_ptr(bus + off); }
  constexpr bool operator==(const iomem_ptr&) const = default;
};
#define __iomem

// An address in the calling process's user address space. A distinct type so
// that a user pointer is never dereferenced by kernel code.
template <typename T>
struct user_ptr {
  u64 addr = 0;
  constexpr user_ptr() = default;
  constexpr explicit user_ptr(u64 a) : addr(a) {}
  template <typename U>
  constexpr user_ptr(user_ptr<U> o) requires(std::is_void_v<T> ||
                                             std::is_same_v<std::remove_const_t<T>, std::remove_const_t<U>>)
      : addr(o.addr) {}
  constexpr user_ptr operator+(std::ptrdiff_t n) const { return user_ptr(addr + n * elem()); }
  constexpr std::ptrdiff_t operator-(user_ptr o) const {
    return std::ptrdiff_t(addr - o.addr) / std::ptrdiff_t(elem());
  }
  user_ptr& operator+=(std::ptrdiff_t n) {
    addr += n * elem();
    return *this;
  }
  constexpr explicit operator bool() const { return addr != 0; }
  static constexpr u64 elem() {
    if constexpr (std::is_void_v<T>) return 1;
    else return sizeof(T);
  }
};
}  // extern "C++"
#define __user
#define __devinit
#define __devexit
#define __devexit_p(x) x
