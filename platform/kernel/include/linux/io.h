// MMIO accessors. Addresses are bus addresses in the kernel's virtual space:
// the fixed mappings (GPIO 0xF4500000, PWM 0xF4300000, SROM 0xF5100000) and
// windows from ioremap. Each access is decoded to the model that owns the
// physical address, traced, and is a preemption point. An access outside
// every mapping, or through an unmapped window, is an oops.
#pragma once
#include <linux/types.h>
#include <twin/cpu.h>
#include <twin/events.h>
#include <twin/mmio.h>

// The accessors' common case is inline: an address decoded before (the
// table of io.cpp, emptied by twin::decode_changed) whose block takes the
// width with nothing to trace goes straight to the block, its bus time (when
// the board charges it) is charged after it, inline while no event falls
// due in it, and the preemption point after it calls out only when a line or
// a softirq waits. Everything else takes ksim_io::access_slow.
namespace ksim_io {
struct Decoded {
  // Per width (index bytes >> 1): the address while that width goes straight
  // to the block, otherwise a key that no address of this slot has (see
  // no_hit), so that a hit is one compare.
  u32 hit[3];
  u32 cost[3];  // per width: bus time of one access in ns, 0 when none is charged
  u32 off;      // in the block
  u32 va;       // exact kernel virtual address; 0: empty
  twin::MmioDevice* dev;
  u8 accepted;  // bit (1 << bytes) per width the block accepts here
};
inline constexpr unsigned kSlots = 256;
extern Decoded table[kSlots];
inline unsigned slot_index(u32 va) { return (va * 0x9E3779B1u) >> 24; }
inline Decoded& slot(u32 va) { return table[slot_index(va)]; }
// A key that hashes to another slot than `index` (address 0 to slot 0,
// address 1 elsewhere): no address looked up in that slot equals it.
inline constexpr u32 no_hit(unsigned index) { return index == 0 ? 1u : 0u; }
u32 access_slow(u32 va, unsigned width, bool write, u32 value);
// The bus time of an access just made, then its preemption point.
void charge_access(u32 cost_ns);
// The running board's event queue (null when none runs; a filled decode
// entry means one does).
extern twin::EventQueue* running_events;
// charge_access with its common case inline: no event due by the end of the
// access, so the clock moves on and nothing else happens. The same two
// preemption points as charge_access: the charge's and the access's.
inline void charge_inline(u32 cost_ns) {
  if (running_events->advance_if_none_due(cost_ns)) [[likely]] {
    preempt_here();
    preempt_here();
    return;
  }
  charge_access(cost_ns);
}

template <unsigned W>
inline u32 read(iomem_ptr a) {
  const Decoded& h = slot(a.bus);
  if (h.hit[W >> 1] == a.bus) [[likely]] {
    const u32 cost = h.cost[W >> 1];  // before the access, which may empty the table
    const u32 v = h.dev->mmio_read(h.off, W);
    if (cost) [[unlikely]]
      charge_inline(cost);
    else preempt_here();
    return v;
  }
  return access_slow(a.bus, W, false, 0);
}
template <unsigned W>
inline void write(u32 v, iomem_ptr a) {
  const Decoded& h = slot(a.bus);
  if (h.hit[W >> 1] == a.bus) [[likely]] {
    const u32 cost = h.cost[W >> 1];
    h.dev->mmio_write(h.off, v, W);
    if (cost) [[unlikely]]
      charge_inline(cost);
    else preempt_here();
    return;
  }
  access_slow(a.bus, W, true, v);
}
}  // namespace ksim_io

inline u8 readb(iomem_ptr addr) { return u8(ksim_io::read<1>(addr)); }
inline u16 readw(iomem_ptr addr) { return u16(ksim_io::read<2>(addr)); }
inline u32 readl(iomem_ptr addr) { return ksim_io::read<4>(addr); }
inline void writeb(u8 v, iomem_ptr addr) { ksim_io::write<1>(v, addr); }
inline void writew(u16 v, iomem_ptr addr) { ksim_io::write<2>(v, addr); }
inline void writel(u32 v, iomem_ptr addr) { ksim_io::write<4>(v, addr); }
#define __raw_readb readb
#define __raw_readw readw
#define __raw_readl readl
#define __raw_writeb writeb
#define __raw_writew writew
#define __raw_writel writel
#define ioread8 readb
#define ioread16 readw
#define ioread32 readl
#define iowrite8 writeb
#define iowrite16 writew
#define iowrite32 writel
// The repeated reads store into kernel memory; a destination inside a socket
// buffer is checked against the buffer's end (a BUG report naming the
// caller's file and line when the block would run past it).
void __raw_readsb(iomem_ptr addr, void* data, int count, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE());
void __raw_readsw(iomem_ptr addr, void* data, int count, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE());
void __raw_readsl(iomem_ptr addr, void* data, int count, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE());
void __raw_writesb(iomem_ptr addr, const void* data, int count);
void __raw_writesw(iomem_ptr addr, const void* data, int count);
void __raw_writesl(iomem_ptr addr, const void* data, int count);
#define readsb __raw_readsb
#define readsw __raw_readsw
#define readsl __raw_readsl
#define writesb __raw_writesb
#define writesw __raw_writesw
#define writesl __raw_writesl

iomem_ptr ioremap(phys_addr_t phys, size_t size);
void iounmap(iomem_ptr addr);
