// Socket buffers: allocation, the bounds-checked data operations, and the
// registry of live buffers that lets the string I/O primitives check a block
// read straight into a buffer.
//
// Each buffer's data area is host memory of the size asked for plus
// NET_SKB_PAD (dev_alloc_skb's headroom), followed by a guard area filled
// with a pattern. Nothing inside the guard is ever the caller's: a write
// there is reported (at once by check_kernel_write, or by kfree_skb finding
// the pattern changed) and a write that would go beyond the guard is cut
// off, so a faulty driver never corrupts the twin itself.
//
// Storage. A buffer is made and freed for every frame, so buffers come
// from a pool, as the kernel's skbuff caches do: one size class per power
// of two of the data area (128 bytes to the 64 KiB limit), each a set of
// slots in chunks aligned to their own size. A slot holds its header (the
// size asked for), the sk_buff record, the data area and the guard. Freed
// slots go back to their class's free list and are kept until the board
// goes.
//
// check_kernel_write finds the buffer that holds a pointer without a search:
// the chunk from the pointer's address (a hash table of chunk addresses
// says whether it is one of ours), the slot from the offset in it, and the
// slot's record tells whether it is live. A freed record keeps no magic, so
// kfree_skb of a buffer freed already is still reported, and a write into a
// freed slot is not taken as a write into a buffer.
//
// Buffers are the kernel's, not a module's: a buffer handed to the stack is
// freed by the stack. The registry counts the live ones (skb_live_count), so
// tests see a buffer that nobody frees.
#include <linux/errno.h>
#include <linux/etherdevice.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <kernel/core.h>
#include <kernel/net.h>

#include <algorithm>
#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace {

constexpr u32 SKB_MAGIC = KSIM_SKB_MAGIC;
constexpr std::size_t SKB_GUARD = 64;
constexpr unsigned char GUARD_BYTE = 0xa5;
constexpr unsigned int SKB_MAX_ALLOC = 64u << 10;  // no frame of this board is larger

// A slot: its header, the record, then the data area (16-byte aligned, as a
// buffer of its own would be) and the guard right after the size asked for.
struct SlotHead {
  std::uint32_t size;   // the data area asked for, [head, end)
  std::uint32_t klass;  // size class
  std::uint64_t pad;
};
constexpr std::size_t HEAD_SIZE = sizeof(SlotHead);
constexpr std::size_t RECORD = (sizeof(sk_buff) + 15) & ~std::size_t(15);
constexpr std::size_t DATA_OFFSET = HEAD_SIZE + RECORD;  // from the slot's start
static_assert(HEAD_SIZE % 16 == 0 && DATA_OFFSET % 16 == 0);

// Size classes of the data area: 128 bytes << k.
constexpr std::size_t MIN_CLASS_SIZE = 128;
constexpr unsigned N_CLASSES = 10;  // up to 64 KiB
static_assert((MIN_CLASS_SIZE << (N_CLASSES - 1)) == SKB_MAX_ALLOC);
constexpr std::size_t CHUNK = std::size_t(1) << 18;  // 256 KiB, aligned to its size, all slots

constexpr std::size_t slot_size(unsigned klass) {
  return (DATA_OFFSET + (MIN_CLASS_SIZE << klass) + SKB_GUARD + 63) & ~std::size_t(63);
}
constexpr std::size_t slots_in_chunk(unsigned klass) { return CHUNK / slot_size(klass); }
static_assert(slots_in_chunk(N_CLASSES - 1) >= 2);

// The slot of an offset in a chunk without a division: off * m >> 40 with
// m = 2^40 / slot + 1 is off / slot for every offset of a chunk (the error
// is below off / 2^40 < 2^-22, less than 1 / slot).
constexpr unsigned SLOT_SHIFT = 40;
constexpr std::uint64_t slot_reciprocal(std::size_t slot) { return (std::uint64_t(1) << SLOT_SHIFT) / slot + 1; }
constexpr bool reciprocals_exact() {
  for (unsigned k = 0; k < N_CLASSES; ++k) {
    const std::size_t slot = slot_size(k);
    const std::uint64_t m = slot_reciprocal(slot);
    for (std::size_t i = 0; i * slot < CHUNK; ++i)
      for (const std::size_t off : {i * slot, i * slot + slot - 1})
        if (off < CHUNK && (off * m) >> SLOT_SHIFT != i) return false;
  }
  return true;
}
static_assert(reciprocals_exact());

// Each class's slot geometry, so that finding a slot reads nothing in the
// chunk but the record itself.
struct ClassGeometry {
  std::size_t slot[N_CLASSES];
  std::uint64_t reciprocal[N_CLASSES];
  std::size_t nslots[N_CLASSES];
  constexpr ClassGeometry() : slot{}, reciprocal{}, nslots{} {
    for (unsigned k = 0; k < N_CLASSES; ++k) {
      slot[k] = slot_size(k);
      reciprocal[k] = slot_reciprocal(slot[k]);
      nslots[k] = slots_in_chunk(k);
    }
  }
};
constexpr ClassGeometry geometry;

unsigned class_of(std::size_t size) {
  unsigned k = 0;
  while ((MIN_CLASS_SIZE << k) < size) ++k;
  return k;
}

SlotHead* head_of(sk_buff* skb) { return reinterpret_cast<SlotHead*>(reinterpret_cast<char*>(skb) - HEAD_SIZE); }
const SlotHead* head_of(const sk_buff* skb) {
  return reinterpret_cast<const SlotHead*>(reinterpret_cast<const char*>(skb) - HEAD_SIZE);
}
unsigned char* data_of(sk_buff* skb) { return reinterpret_cast<unsigned char*>(skb) + RECORD; }

// The chunks, each as its address with its class in the low bits (zero in
// an address aligned to CHUNK), in a table with open addressing and linear
// probing. Chunks are only added (they stay until the board goes), so no
// entry is ever removed.
class ChunkSet {
 public:
  static constexpr std::uintptr_t CLASS_BITS = CHUNK - 1;
  void add(void* chunk, unsigned klass) {
    if ((count_ + 1) * 2 > table_.size()) grow();
    const auto base = reinterpret_cast<std::uintptr_t>(chunk);
    insert(base | klass);
    ++count_;
    lowest_ = std::min(lowest_, base);
    highest_ = std::max(highest_, base);
  }
  // The entry of the chunk at base, or 0.
  std::uintptr_t find(std::uintptr_t base) const {
    // Outside the span of the chunks (a driver's own memory, the stack): no
    // need to look.
    if (base < lowest_ || base > highest_) return 0;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash(base) & mask;; i = (i + 1) & mask) {
      const std::uintptr_t e = table_[i];
      if (!e || (e & ~CLASS_BITS) == base) return e;
    }
  }
  template <typename F>
  void each(F f) const {
    for (const std::uintptr_t e : table_)
      if (e) f(reinterpret_cast<void*>(e & ~CLASS_BITS));
  }

 private:
  static std::size_t hash(std::uintptr_t base) { return std::size_t((base / CHUNK) * 0x9E3779B97F4A7C15ull >> 32); }
  void insert(std::uintptr_t e) {
    const std::size_t mask = table_.size() - 1;
    std::size_t i = hash(e & ~CLASS_BITS) & mask;
    while (table_[i]) i = (i + 1) & mask;
    table_[i] = e;
  }
  void grow() {
    std::vector<std::uintptr_t> old(table_.empty() ? 16 : table_.size() * 2, 0);
    old.swap(table_);
    for (const std::uintptr_t e : old)
      if (e) insert(e);
  }
  std::vector<std::uintptr_t> table_;
  std::size_t count_ = 0;
  std::uintptr_t lowest_ = UINTPTR_MAX, highest_ = 0;  // of the chunks' addresses
};
static_assert(N_CLASSES <= ChunkSet::CLASS_BITS);

struct SkbState {
  // Free slots of each class, linked through their records' `next`.
  std::array<sk_buff*, N_CLASSES> free{};
  ChunkSet chunks;
  // Storage handed out for puts that did not fit: the caller writes there
  // instead of past the buffer. Kept until the board goes.
  std::vector<std::unique_ptr<unsigned char[]>> scratch;
  std::size_t live = 0;
  std::uint64_t allocated = 0, freed = 0;
  // The buffer allocated last: a driver reads a frame into the buffer it
  // has just allocated, so check_kernel_write looks at it first.
  const sk_buff* last = nullptr;
  ~SkbState() {
    chunks.each([](void* c) { std::free(c); });  // the records in it are trivially destructible
  }
};
SkbState& skbs() { return kernel::state<SkbState>(); }

// A new chunk of one class, its slots on the class's free list (the lowest
// address first out).
bool add_chunk(SkbState& s, unsigned klass) {
  void* mem = std::aligned_alloc(CHUNK, CHUNK);
  if (!mem) return false;
  s.chunks.add(mem, klass);
  char* base = static_cast<char*>(mem);
  for (std::size_t i = geometry.nslots[klass]; i-- > 0;) {
    auto* skb = new (base + i * geometry.slot[klass] + HEAD_SIZE) sk_buff();
    skb->next = s.free[klass];
    s.free[klass] = skb;
  }
  return true;
}

// The record of the live buffer whose slot holds address a, or null (a
// free slot, the unused end of a chunk, memory that is no chunk of ours).
const sk_buff* pooled_at(const SkbState& s, std::uintptr_t a) {
  const std::uintptr_t e = s.chunks.find(a & ~(CHUNK - 1));
  if (!e) return nullptr;
  const unsigned k = unsigned(e & ChunkSet::CLASS_BITS);
  const std::uintptr_t base = e & ~ChunkSet::CLASS_BITS;
  const std::size_t i = std::size_t(((a - base) * geometry.reciprocal[k]) >> SLOT_SHIFT);
  if (i >= geometry.nslots[k]) return nullptr;
  const auto* skb = reinterpret_cast<const sk_buff*>(base + i * geometry.slot[k] + HEAD_SIZE);
  return skb->ksim_magic == SKB_MAGIC ? skb : nullptr;
}

// The caller's file as the reports name it. Kept as given (a __FILE__
// literal) and shortened only when a report needs it.
const char* base_name(const char* path) {
  if (!path) return "?";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// A new record: all zero but its one user. Cleared with 16-byte stores,
// which are much cheaper for a record this size than the string store
// (rep stos) the compiler makes of value-initialisation.
static_assert(std::is_trivially_copyable_v<sk_buff> && std::is_trivially_destructible_v<sk_buff>);
sk_buff* new_record(void* at) {
#if defined(__SSE2__)
  static_assert(sizeof(sk_buff) % 16 == 0 && alignof(sk_buff) <= 16);
  const __m128i zero = _mm_setzero_si128();
  auto* p = static_cast<__m128i*>(at);
#pragma GCC unroll 16
  for (std::size_t i = 0; i < sizeof(sk_buff) / 16; ++i) _mm_store_si128(p + i, zero);
  auto* skb = static_cast<sk_buff*>(at);  // an all-zero sk_buff is a valid one (trivially copyable)
  skb->users = 1;
  return std::launder(skb);
#else
  return new (at) sk_buff();
#endif
}

struct GuardPattern {
  unsigned char bytes[SKB_GUARD];
  GuardPattern() { std::memset(bytes, GUARD_BYTE, SKB_GUARD); }
};
const GuardPattern guard_pattern;

bool guard_intact(const sk_buff* skb) {
#if defined(__SSE2__)
  // Four 16-byte compares instead of a call to memcmp (the guard follows
  // the caller's size, so it has any alignment).
  static_assert(SKB_GUARD == 64);
  const __m128i pattern = _mm_set1_epi8(char(GUARD_BYTE));
  const auto* g = reinterpret_cast<const __m128i*>(skb->end);
  __m128i same = _mm_cmpeq_epi8(_mm_loadu_si128(g), pattern);
  same = _mm_and_si128(same, _mm_cmpeq_epi8(_mm_loadu_si128(g + 1), pattern));
  same = _mm_and_si128(same, _mm_cmpeq_epi8(_mm_loadu_si128(g + 2), pattern));
  same = _mm_and_si128(same, _mm_cmpeq_epi8(_mm_loadu_si128(g + 3), pattern));
  return _mm_movemask_epi8(same) == 0xffff;
#else
  return std::memcmp(skb->end, guard_pattern.bytes, SKB_GUARD) == 0;
#endif
}

[[gnu::cold, gnu::noinline]] void not_live(const char* op) { kernel::bug(op, "not a live socket buffer"); }

bool valid(const sk_buff* skb, const char* op) {
  if (skb && skb->ksim_magic == SKB_MAGIC) [[likely]]
    return true;
  not_live(op);
  return false;
}

const char* dev_name_of(const sk_buff* skb) { return skb->dev ? skb->dev->name : "<NULL>"; }

[[gnu::cold, gnu::noinline]] void guard_broken(const sk_buff* skb) {
  kernel::bug("skb_over", "a write past the end of the %u-byte buffer from %s:%d (dev %s) was found at kfree_skb",
              unsigned(skb->end - skb->head), base_name(skb->ksim_file), skb->ksim_line, dev_name_of(skb));
}

// skb_over_panic and skb_under_panic: the offsets instead of host addresses
// keep the log the same from run to run. The caller writes the len bytes to
// the storage returned instead of past the buffer.
[[gnu::cold, gnu::noinline]] unsigned char* put_panic(const char* kind, const sk_buff* skb, unsigned int len,
                                                      const char* file, int line);

unsigned char* scratch_for(unsigned int len) {
  auto& s = skbs().scratch;
  s.push_back(std::make_unique<unsigned char[]>(len ? len : 1));
  return s.back().get();
}

unsigned char* put_panic(const char* kind, const sk_buff* skb, unsigned int len, const char* file, int line) {
  kernel::bug(kind, "text:%s:%d len:%u put:%u head:0 data:%u tail:%#x end:%#x dev:%s", base_name(file), line, skb->len,
              len, unsigned(skb->data - skb->head), unsigned(skb->tail - skb->head), unsigned(skb->end - skb->head),
              dev_name_of(skb));
  return scratch_for(len);
}

[[gnu::cold, gnu::noinline]] void reserve_panic(const sk_buff* skb, int len, const char* file, int line) {
  kernel::bug("skb_reserve", "text:%s:%d reserve:%d head:0 data:%u tail:%#x end:%#x dev:%s", base_name(file), line, len,
              unsigned(skb->data - skb->head), unsigned(skb->tail - skb->head), unsigned(skb->end - skb->head),
              dev_name_of(skb));
}

}  // namespace

namespace {
// A buffer of `size` bytes whose data starts `headroom` bytes in (at most
// size): the record is written once, with its final pointers.
[[gnu::always_inline]] inline sk_buff* alloc_buffer(unsigned int size, unsigned int headroom, const char* file,
                                                    int line) {
  if (size > SKB_MAX_ALLOC) return nullptr;
  SkbState& s = skbs();
  const unsigned klass = class_of(size);
  if (!s.free[klass] && !add_chunk(s, klass)) return nullptr;
  sk_buff* skb = s.free[klass];
  s.free[klass] = skb->next;
  // The next buffer of the class is read (its link) and written (its
  // record) at the next allocation, which may come soon (a frame a few
  // hundred nanoseconds of the host's time): into the cache meanwhile.
  if (const sk_buff* next = s.free[klass]) {
    __builtin_prefetch(next, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(next) + 64, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(next) + 128, 1);
  }
  skb = new_record(skb);
  SlotHead* h = head_of(skb);
  h->size = size;
  h->klass = klass;
  unsigned char* data = data_of(skb);
  std::memset(data, 0x5a, size);  // not conveniently zero
  std::memset(data + size, GUARD_BYTE, SKB_GUARD);
  skb->head = data;
  skb->data = skb->tail = data + headroom;
  skb->end = data + size;
  skb->truesize = size + sizeof(sk_buff);
  skb->ksim_file = file;
  skb->ksim_line = line;
  skb->ksim_magic = SKB_MAGIC;
  ++s.live;
  ++s.allocated;
  s.last = skb;
  return skb;
}
}  // namespace

struct sk_buff* ksim_alloc_skb(unsigned int size, gfp_t, const char* file, int line) {
  return alloc_buffer(size, 0, file, line);
}

// NET_SKB_PAD of headroom, as the kernel's.
struct sk_buff* ksim_dev_alloc_skb(unsigned int length, const char* file, int line) {
  if (kernel::fail("dev_alloc_skb")) return nullptr;
  return alloc_buffer(length + NET_SKB_PAD, NET_SKB_PAD, file, line);
}

void kfree_skb(struct sk_buff* skb) {
  if (!skb) return;
  if (!valid(skb, "kfree_skb")) return;
  if (--skb->users > 0) return;
  SkbState& s = skbs();
  if (!guard_intact(skb)) [[unlikely]]
    guard_broken(skb);
  --s.live;
  ++s.freed;
  const std::uint32_t klass = head_of(skb)->klass;
  // The record stays (trivially destructible): without its magic it is no
  // buffer, so a second free or a stale pointer is still reported.
  skb->ksim_magic = 0;
  skb->next = s.free[klass];
  s.free[klass] = skb;
}

unsigned char* ksim_skb_put(struct sk_buff* skb, unsigned int len, const char* file, int line) {
  if (!valid(skb, "skb_put")) return scratch_for(len);
  unsigned char* tmp = skb->tail;
  if (len > unsigned(skb->end - skb->tail)) [[unlikely]]
    return put_panic("skb_over_panic", skb, len, file, line);
  skb->tail += len;
  skb->len += len;
  return tmp;
}

unsigned char* ksim_skb_push(struct sk_buff* skb, unsigned int len, const char* file, int line) {
  if (!valid(skb, "skb_push")) return scratch_for(len);
  if (len > unsigned(skb->data - skb->head)) [[unlikely]]
    return put_panic("skb_under_panic", skb, len, file, line);
  skb->data -= len;
  skb->len += len;
  return skb->data;
}

void ksim_skb_reserve(struct sk_buff* skb, int len, const char* file, int line) {
  if (!valid(skb, "skb_reserve")) return;
  const long room = long(skb->end - skb->tail);
  const long below = long(skb->data - skb->head);
  if (len > room || -len > below) [[unlikely]] {
    reserve_panic(skb, len, file, line);
    return;
  }
  skb->data += len;
  skb->tail += len;
}

unsigned char* ksim_skb_pull(struct sk_buff* skb, unsigned int len) {
  if (!valid(skb, "skb_pull")) return nullptr;
  if (len > skb->len) return nullptr;
  skb->len -= len;
  return skb->data += len;
}

void skb_trim(struct sk_buff* skb, unsigned int len) {
  if (!valid(skb, "skb_trim")) return;
  if (skb->len > len) {
    skb->len = len;
    skb->tail = skb->data + len;
  }
}

namespace {
// The report of a block write that runs past a buffer's end, and the count
// that may be written (out of the hot path).
[[gnu::cold, gnu::noinline]] std::size_t write_past_end(const sk_buff* skb, const unsigned char* q, std::size_t n,
                                                        std::size_t room, const char* what, const char* file,
                                                        int line) {
  kernel::bug(
      "skb_over",
      "%s of %zu bytes at data+%ld by %s:%d runs %zu bytes past the end of the %zu-byte buffer from %s:%d (dev %s)",
      what, n, long(q - skb->data), base_name(file), line, n - room, std::size_t(head_of(skb)->size),
      base_name(skb->ksim_file), skb->ksim_line, dev_name_of(skb));
  // The guard takes what fits in it; nothing goes beyond.
  const std::size_t to_guard_end = std::size_t(skb->end + SKB_GUARD - q);
  return n < to_guard_end ? n : to_guard_end;
}
}  // namespace

namespace kernel {

std::size_t check_kernel_write(void* p, std::size_t n, const char* what, const char* file, int line) {
  const SkbState& s = skbs();
  if (s.live == 0 || n == 0) return n;
  const auto* q = static_cast<const unsigned char*>(p);
  // [head, end + guard) lies inside the buffer's slot, so an address there
  // is in the buffer the slot's record names (while the record is live).
  const sk_buff* skb = s.last;
  if (skb->ksim_magic != SKB_MAGIC || q < skb->head || q >= skb->end + SKB_GUARD) {
    skb = pooled_at(s, reinterpret_cast<std::uintptr_t>(q));
    if (!skb || q < skb->head || q >= skb->end + SKB_GUARD) return n;  // not inside this buffer
  }
  const std::size_t room = q < skb->end ? std::size_t(skb->end - q) : 0;
  if (n <= room) [[likely]]
    return n;
  return write_past_end(skb, q, n, room, what, file, line);
}

std::size_t skb_live_count() { return skbs().live; }

}  // namespace kernel

// ---- Ethernet helpers ----

u16 eth_type_trans(struct sk_buff* skb, struct net_device* dev) {
  skb->dev = dev;
  skb_reset_mac_header(skb);
  if (skb->len < ETH_HLEN) {
    kernel::bug("eth_type_trans", "a %u-byte buffer has no Ethernet header (dev %s)", skb->len, dev ? dev->name : "?");
    return 0;
  }
  skb_pull(skb, ETH_HLEN);
  const ethhdr* eth = eth_hdr(skb);
  if (is_multicast_ether_addr(eth->h_dest)) {
    skb->pkt_type = compare_ether_addr(eth->h_dest, dev->broadcast) == 0 ? PACKET_BROADCAST : PACKET_MULTICAST;
  } else if (compare_ether_addr(eth->h_dest, dev->dev_addr)) {
    skb->pkt_type = PACKET_OTHERHOST;
  }
  const u16 proto = u16(eth->h_proto >> 8 | eth->h_proto << 8);  // network order in memory
  if (proto >= 1536) return eth->h_proto;
  // Raw 802.3 frames (Novell) start their payload with 0xFFFF.
  if (skb->len >= 2 && skb->data[0] == 0xFF && skb->data[1] == 0xFF) return u16(ETH_P_802_3 << 8);
  return u16(ETH_P_802_2 << 8);
}

int eth_validate_addr(struct net_device* dev) { return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL; }

char* print_mac(char* buf, const unsigned char* addr) {
  std::snprintf(buf, 18, MAC_FMT, addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
  return buf;
}
