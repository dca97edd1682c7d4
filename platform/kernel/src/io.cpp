// The kernel's virtual address space for I/O and the MMIO accessors.
//
// Three fixed mappings of the machine's static map are always present (GPIO,
// PWM timers, SROM controller, 4 KB each). ioremap hands out page-aligned
// windows from the vmalloc area (VMALLOC_START 0xC8800000, first fit, one
// guard page after each window as get_vm_area leaves), keeping the page
// offset of the physical address. Every accessor decodes virtual ->
// physical -> the model's bus window, records the access in the register
// trace when tracing is on, charges the bus cost when the cost model is on
// and is a preemption point. An access that no mapping covers, or whose
// physical address no model decodes, is a paging oops; reads then return 0.
#include "impl.h"

#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <soc/map.h>
#include <kernel/core.h>
#include <kernel/net.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

constexpr u32 PAGE_SIZE = 0x1000;
constexpr u32 PAGE_MASK = ~(PAGE_SIZE - 1);
constexpr u32 VMALLOC_START = 0xC8800000;
constexpr u32 VMALLOC_END = 0xE0000000;

struct Window {
  u32 va;         // page-aligned start
  u32 pages_len;  // bytes mapped (whole pages)
  u32 pa;         // page-aligned physical start
  u32 req_phys;   // as asked for
  u32 req_size;
  ::module* owner;
  bool fixed;
};

struct IoState {
  std::map<u32, Window> windows;  // by va; every change calls twin::decode_changed
  IoState() {
    add_fixed(soc::VA_GPIO, soc::PA_GPIO);
    add_fixed(soc::VA_PWM, soc::PA_PWM);
    add_fixed(soc::VA_SROMC, soc::PA_SROMC);
    twin::decode_changed();
  }
  ~IoState() { twin::decode_changed(); }
  IoState(const IoState&) = delete;
  void add_fixed(u32 va, u32 pa) { windows.emplace(va, Window{va, soc::SZ_4K, pa, pa, soc::SZ_4K, nullptr, true}); }
  const Window* find(u32 va) const {
    auto it = windows.upper_bound(va);
    if (it == windows.begin()) return nullptr;
    --it;
    const Window& w = it->second;
    return va - w.va < w.pages_len ? &w : nullptr;
  }
  // Lowest free range of `len` bytes plus a guard page in the vmalloc area.
  u32 place(u32 len) const {
    u64 candidate = VMALLOC_START;
    for (const auto& [va, w] : windows) {
      if (w.fixed || va < VMALLOC_START) continue;
      if (candidate + len + PAGE_SIZE <= va) break;
      candidate = std::max<u64>(candidate, u64(va) + w.pages_len + PAGE_SIZE);
    }
    return candidate + len + PAGE_SIZE <= VMALLOC_END ? u32(candidate) : 0;
  }
};

IoState& io() { return kernel::state<IoState>(); }

const void* mapping_key(u32 va) { return reinterpret_cast<const void*>(uintptr_t(va)); }

// The preemption point after each access, with its common case (nothing
// could be taken here) inline.
inline void after_access() { kernel::preempt_check(); }

using ksim_io::Decoded;

// What the slow path needs besides an entry of ksim_io::table, by slot.
struct DecodedWindow {
  const twin::BusWindow* window;
  u32 pa;
  // The bus time of one access per width (index bytes >> 1), from the
  // window's timing when the board charges it; 0 otherwise.
  twin::ns_t cost[3];
};
DecodedWindow decoded_window[ksim_io::kSlots];

inline unsigned width_index(unsigned width) { return width >> 1; }

// The decode table entry for kernel virtual address `va`, filled when it is
// not there; null when nothing is mapped or attached there. The bus time of
// an access is read here, from the window's timing: its owner empties the
// table whenever the timing changes.
[[gnu::noinline]] const Decoded* decode_fill(u32 va) {
  twin::Kernel& k = kernel::K();
  IoState& s = io();
  const Window* w = s.find(va);
  if (!w) return nullptr;
  const u32 pa = w->pa + (va - w->va);
  const twin::BusWindow* bw = k.bus().find(pa);
  if (!bw) return nullptr;
  const u32 off = pa - bw->base;
  const twin::Options& o = k.options();
  const bool per_access = o.chaos || k.trace().enabled();  // work of every access: the slow path
  const unsigned index = ksim_io::slot_index(va);
  const u32 miss = ksim_io::no_hit(index);
  DecodedWindow where{bw, pa, {0, 0, 0}};
  Decoded h{{miss, miss, miss}, {0, 0, 0}, off, va, bw->dev, 0};
  for (unsigned width : {1u, 2u, 4u}) {
    // A refused access is a bus cycle too: it costs its time.
    const unsigned i = width_index(width);
    twin::ns_t& cost = where.cost[i];
    if (o.bus_cost && bw->timing) cost = std::clamp<twin::ns_t>(bw->timing->access_ns(width), 0, UINT32_MAX);
    if (!twin::Bus::accepts(*bw, off, width)) continue;
    h.accepted |= u8(1u << width);
    if (per_access) continue;
    h.hit[i] = va;
    h.cost[i] = u32(cost);
  }
  decoded_window[index] = where;
  return &(ksim_io::table[index] = h);
}

// Bus time of an access, as kernel::spin_for charges it, with its common
// case inline: no event due by its end.
inline void charge(twin::ns_t cost) {
  if (cost <= 0) return;
  twin::EventQueue& ev = kernel::running_impl->k.events();
  const twin::ns_t end = ev.now() + cost, next = ev.next_time();
  if (next >= 0 && next <= end) return kernel::spin_for(cost);
  ev.advance_to(end);
  kernel::preempt_check();
}

// Address 0 is never mapped (the vmalloc area and the fixed mappings lie
// far above it), so an empty entry (va 0) is never taken for it.
inline const Decoded* decode(u32 va) {
  const Decoded& h = ksim_io::slot(va);
  if (h.va == va && va != 0) [[likely]]
    return &h;
  return decode_fill(va);
}

}  // namespace

namespace ksim_io {
// Decoded accesses by exact virtual address (drivers touch a few registers
// over and over), direct-mapped. An entry holds until twin::decode_changed
// empties the table: every change of the mappings or of a bus, of the
// trace, of a window's bus timing, and the end of a board, so a filled entry
// also means a board is running. With each, the widths its block accepts
// there (a block's accepted accesses are fixed while it is attached), and,
// when nothing but bus time is charged per access (no chaos: options are
// fixed for a board's life; the trace off), those widths go straight to the
// block, each with its bus time.
// Empty from the start (no_hit is 0 in every slot but the first).
Decoded table[kSlots] = {Decoded{{no_hit(0), no_hit(0), no_hit(0)}, {0, 0, 0}, 0, 0, nullptr, 0}};
bool preempt_hint = false;
twin::EventQueue* running_events = nullptr;

void preempt_point() { kernel::preempt_hinted(); }

namespace {
// The single-access path's general case: a refused width, the trace, chaos.
[[gnu::noinline]] u32 access_other(const Decoded* h, unsigned width, bool write, u32 value) {
  twin::Kernel& k = kernel::K();
  const DecodedWindow& where = decoded_window[h - ksim_io::table];
  const twin::BusWindow* bw = where.window;
  const u32 pa = where.pa, off = h->off;
  if (h->accepted & (1u << width)) {
    if (write) bw->dev->mmio_write(off, value, width);
    else value = bw->dev->mmio_read(off, width);
  } else if (write) {
    k.bus().write(*bw, off, value, width);
  } else {
    value = k.bus().read(*bw, off, width);
  }
  if (k.trace().enabled()) {
    std::string reg = bw->dev->reg_name(off);
    if (reg.empty()) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", pa);
      reg = hex;
    }
    k.trace().record(twin::TraceEntry{k.now(), kernel::context_name(), std::move(reg), pa, value, width, write,
                                      bw->dev->selected_name(off)});
  }
  charge(where.cost[width_index(width)] + k.chaos_jitter(k.options().chaos_bus_jitter_ns_max));
  after_access();
  return value;
}
}  // namespace

// One bus access at kernel virtual address `va` that is not a plain hit:
// decoded, checked, traced and charged. Returns the value read (or `value`
// for a write). An access the block does not take goes through the bus's
// check, which reports it. An address decoded here for the first time
// whose access goes straight to the block is made as the inline accessors
// make it.
u32 access_slow(u32 va, unsigned width, bool write, u32 value) {
  const Decoded* h = decode(va);
  if (!h) [[unlikely]] {
    kernel::oops_paging(va, write ? "write" : "read");
    return 0;
  }
  if (h->hit[width_index(width)] != va) [[unlikely]]
    return access_other(h, width, write, value);
  const u32 cost = h->cost[width_index(width)];
  if (write) h->dev->mmio_write(h->off, value, width);
  else value = h->dev->mmio_read(h->off, width);
  charge(cost);
  after_access();
  return value;
}

void charge_access(u32 cost_ns) {
  charge(cost_ns);
  after_access();
}
}  // namespace ksim_io

void twin::decode_changed() {
  for (unsigned i = 0; i < ksim_io::kSlots; ++i) {
    const u32 miss = ksim_io::no_hit(i);
    ksim_io::table[i] = ksim_io::Decoded{{miss, miss, miss}, {0, 0, 0}, 0, 0, nullptr, 0};
  }
}

namespace {

// The repeated forms access one register count times. With nothing to
// record or charge per access (no trace, no bus cost, no chaos) and an
// access the block accepts, the address is decoded and checked once. The
// clock does not move during them, so when no interrupt can be taken in
// between (see fast_path) the model does them as one block; otherwise each
// access goes straight to the model with the preemption point after it, so
// interrupts are taken where they would be. Accesses that cost bus time and
// nothing else are done the same way, with their time charged at once, for
// as many of them as end before the next event is due (nothing could happen
// in between); the others, one at a time as single accesses. Anything else
// (a refused access, an unmapped address, the trace, chaos) takes the
// single-access path, which reports each one as the hardware would see it.
struct Fast {
  twin::MmioDevice* dev = nullptr;  // null: take the single-access path
  u32 off = 0;
  bool block = false;
  twin::ns_t cost = 0;  // bus time of each access
};
// The fast path's decode when the address is not a direct hit: decoded now,
// and taken one access at a time unless it goes straight to the block.
[[gnu::noinline]] Fast decode_direct(u32 va, unsigned width) {
  const Decoded* h = decode(va);
  if (!h || h->hit[width_index(width)] != va) return {};
  return {h->dev, h->off, false, h->cost[width_index(width)]};
}

// No preemption point in between could do anything: interrupts are off, or
// nothing waits to be taken (no request, no softirq that may run here) and
// the accesses raise nothing.
[[gnu::always_inline]] inline bool quiet(const twin::MmioDevice* dev, u32 off) {
  const auto& I = *kernel::running_impl;  // a filled entry means a board is running
  const task_struct* t = I.current;
  return t->irqs_off ||
         (I.asserted == 0 && (!I.softirq_pending || t->hardirq > 0 || t->softirq > 0) && dev->repeat_is_quiet(off));
}

[[gnu::always_inline]] inline Fast fast_path(u32 va, unsigned width) {
  const Decoded* h = &ksim_io::slot(va);
  Fast f{h->dev, h->off, false, h->cost[width_index(width)]};
  if (h->hit[width_index(width)] != va) [[unlikely]] {
    f = decode_direct(va, width);
    if (!f.dev) return f;
  }
  f.block = quiet(f.dev, f.off);
  return f;
}

template <typename F>
void repeat(const Fast& f, u32 va, unsigned width, bool write, int count, F each) {
  if (!f.dev) {
    for (int i = 0; i < count; ++i) each(i, [&](u32 v) { return ksim_io::access_slow(va, width, write, v); });
    return;
  }
  for (int i = 0; i < count; ++i) {
    each(i, [&](u32 v) {
      if (write) f.dev->mmio_write(f.off, v, width);
      else v = f.dev->mmio_read(f.off, width);
      after_access();
      return v;
    });
  }
}

// The reads one at a time, storing what may be stored.
[[gnu::noinline]] void read_each(const Fast& f, u32 va, unsigned width, u8* d, int count, std::size_t room) {
  repeat(f, va, width, false, count, [&](int i, auto&& acc) {
    const u32 v = acc(0);
    const std::size_t at = width * std::size_t(i);
    if (at < room) std::memcpy(d + at, &v, std::min<std::size_t>(width, room - at));  // little-endian
  });
}

[[gnu::noinline]] void write_each(const Fast& f, u32 va, unsigned width, const u8* d, int count) {
  repeat(f, va, width, true, count, [&](int i, auto&& acc) {
    u32 v = 0;
    std::memcpy(&v, d + width * std::size_t(i), width);
    acc(v);
  });
}

// How many of `count` accesses of `cost` each, from now, end before the
// next event is due: those may be made as one block and charged at once,
// the clock running past no event.
std::size_t before_next_event(twin::ns_t cost, std::size_t count) {
  const twin::EventQueue& ev = kernel::running_impl->k.events();
  const twin::ns_t next = ev.next_time();
  if (next < 0) return count;
  const twin::ns_t room = next - ev.now() - 1;  // an access ending at `next` would run its event
  if (room < cost) return 0;
  twin::ns_t all;  // the common case, the whole block in the room, needs no division
  if (!__builtin_mul_overflow(cost, twin::ns_t(count), &all) && all <= room) return count;
  return std::min<std::size_t>(count, std::size_t(room / cost));
}

// Accesses that cost bus time: blocks charged at once while nothing can
// happen in between, single accesses around each event (the address decoded
// again after it: the event may have changed the timing or the mapping).
template <bool Write, unsigned width, typename Bytes>
[[gnu::noinline]] void charged(u32 va, Bytes* d, std::size_t count, std::size_t room) {
  while (count > 0) {
    const Fast f = fast_path(va, width);
    std::size_t n = f.dev && f.cost > 0 && f.block ? before_next_event(f.cost, count) : 0;
    if (!Write) n = std::min(n, room / width);
    if (n > 0) {
      if constexpr (Write) f.dev->mmio_write_repeat(f.off, width, d, n);
      else f.dev->mmio_read_repeat(f.off, width, d, n);
      charge(f.cost * twin::ns_t(n));
      after_access();
    } else {
      n = 1;
      u32 v = 0;
      if (Write) std::memcpy(&v, d, width);
      v = ksim_io::access_slow(va, width, Write, v);
      if constexpr (!Write)
        if (room > 0) std::memcpy(d, &v, std::min<std::size_t>(width, room));  // little-endian
    }
    d += n * width;
    count -= n;
    room = room > n * width ? room - n * width : 0;
  }
}

template <unsigned W>
[[gnu::always_inline]] inline void read_repeat(iomem_ptr a, void* data, int count, const char* what, const char* file,
                                               int line) {
  if (count <= 0) return;
  auto* d = static_cast<u8*>(data);
  const std::size_t size = W * std::size_t(count);
  const std::size_t room = kernel::check_kernel_write(data, size, what, file, line);
  const Fast f = fast_path(a.bus, W);
  if (f.cost > 0) return charged<false, W>(a.bus, d, std::size_t(count), room);
  if (f.block && room == size) [[likely]] {
    f.dev->mmio_read_repeat(f.off, W, d, std::size_t(count));
    kernel::preempt_check();
    return;
  }
  read_each(f, a.bus, W, d, count, room);
}

template <unsigned W>
[[gnu::always_inline]] inline void write_repeat(iomem_ptr a, const void* data, int count) {
  if (count <= 0) return;
  const auto* d = static_cast<const u8*>(data);
  const Fast f = fast_path(a.bus, W);
  if (f.cost > 0) return charged<true, W>(a.bus, d, std::size_t(count), 0);
  if (f.block) [[likely]] {
    f.dev->mmio_write_repeat(f.off, W, d, std::size_t(count));
    kernel::preempt_check();
    return;
  }
  write_each(f, a.bus, W, d, count);
}

}  // namespace

// The repeated forms read or write one register `count` times (a FIFO port).
// Each read happens on the bus; only the bytes that may be stored are (see
// kernel::check_kernel_write).
void __raw_readsb(iomem_ptr a, void* data, int count, const char* file, int line) {
  read_repeat<1>(a, data, count, "__raw_readsb", file, line);
}
void __raw_readsw(iomem_ptr a, void* data, int count, const char* file, int line) {
  read_repeat<2>(a, data, count, "__raw_readsw", file, line);
}
void __raw_readsl(iomem_ptr a, void* data, int count, const char* file, int line) {
  read_repeat<4>(a, data, count, "__raw_readsl", file, line);
}
void __raw_writesb(iomem_ptr a, const void* data, int count) { write_repeat<1>(a, data, count); }
void __raw_writesw(iomem_ptr a, const void* data, int count) { write_repeat<2>(a, data, count); }
void __raw_writesl(iomem_ptr a, const void* data, int count) { write_repeat<4>(a, data, count); }

iomem_ptr ioremap(phys_addr_t phys, size_t size) {
  if (kernel::fail("ioremap")) return iomem_ptr();
  const u64 last = u64(phys) + size - 1;
  if (!size || last > 0xFFFFFFFFull) return iomem_ptr();  // zero size or wraparound
  const u32 offset = phys & ~PAGE_MASK;
  const u64 len64 = (u64(offset) + size + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
  if (len64 > VMALLOC_END - VMALLOC_START) return iomem_ptr();
  const u32 len = u32(len64);
  IoState& s = io();
  const u32 va = s.place(len);
  if (!va) return iomem_ptr();
  ::module* owner = kernel::current_module();
  s.windows.emplace(va, Window{va, len, phys & PAGE_MASK, phys, u32(size), owner, false});
  twin::decode_changed();
  char what[96];
  std::snprintf(what, sizeof what, "ioremap of %zu bytes at 0x%08x (virtual 0x%08x)", size, phys, va + offset);
  kernel::ledger_add(kernel::Res::Mapping, mapping_key(va), owner, what);
  return iomem_ptr(va + offset);
}

void iounmap(iomem_ptr addr) {
  if (!addr) return;
  IoState& s = io();
  const u32 va = addr.bus & PAGE_MASK;
  auto it = s.windows.find(va);
  if (it == s.windows.end() || it->second.fixed) {
    kernel::bug("bad iounmap", "iounmap of 0x%08x, which ioremap did not return", addr.bus);
    return;
  }
  s.windows.erase(it);
  twin::decode_changed();
  kernel::ledger_remove(kernel::Res::Mapping, mapping_key(va));
}

std::vector<kernel::Mapping> kernel::mappings() {
  std::vector<Mapping> out;
  for (const auto& [va, w] : io().windows) {
    const u32 offset = w.req_phys - w.pa;
    out.push_back(Mapping{va + offset, w.req_phys, w.req_size,
                          w.fixed ? "kernel" : (w.owner && w.owner->name ? w.owner->name : "kernel"), w.fixed});
  }
  return out;
}

bool kernel::virt_to_phys(u32 virt, u32* phys) {
  const Window* w = io().find(virt);
  if (!w) return false;
  if (phys) *phys = w->pa + (virt - w->va);
  return true;
}
