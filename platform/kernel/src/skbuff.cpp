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
// Buffers are the kernel's, not a module's: a buffer handed to the stack is
// freed by the stack. The registry counts the live ones (skb_live_count), so
// tests see a buffer that nobody frees.
#include <linux/crc32.h>
#include <linux/errno.h>
#include <linux/etherdevice.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <kernel/core.h>
#include <kernel/net.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr u32 SKB_MAGIC = 0x534b4221u;
constexpr std::size_t SKB_GUARD = 64;
constexpr unsigned char GUARD_BYTE = 0xa5;
constexpr unsigned int SKB_MAX_ALLOC = 64u << 10;  // no frame of this board is larger

struct Buffer {
  sk_buff* skb;
  std::size_t size;  // data area [head, end)
};

// The registry's nodes come from a free list of their own: a buffer is
// made and freed for every frame, and the nodes are all of one size. The
// list keeps what it was given until the process ends.
template <typename T>
struct NodeAlloc {
  using value_type = T;
  NodeAlloc() = default;
  template <typename U>
  NodeAlloc(const NodeAlloc<U>&) {}
  T* allocate(std::size_t n) {
    if (n == 1 && free_list) {
      void* p = free_list;
      free_list = *static_cast<void**>(p);
      return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (n != 1) return ::operator delete(p);
    *reinterpret_cast<void**>(p) = free_list;
    free_list = p;
  }
  template <typename U>
  bool operator==(const NodeAlloc<U>&) const { return true; }
  static_assert(sizeof(T) >= sizeof(void*));
  static inline thread_local void* free_list = nullptr;
};

struct SkbState {
  // by head
  std::map<const unsigned char*, Buffer, std::less<const unsigned char*>,
           NodeAlloc<std::pair<const unsigned char* const, Buffer>>>
      live;
  // Storage handed out for puts that did not fit: the caller writes there
  // instead of past the buffer. Kept until the board goes.
  std::vector<std::unique_ptr<unsigned char[]>> scratch;
  std::uint64_t allocated = 0, freed = 0;
  ~SkbState() {
    for (auto& [head, b] : live) {
      b.skb->~sk_buff();
      std::free(b.skb);  // with its data
    }
  }
};
SkbState& skbs() { return kernel::state<SkbState>(); }

const char* base_name(const char* path) {
  if (!path) return "?";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

struct GuardPattern {
  unsigned char bytes[SKB_GUARD];
  GuardPattern() { std::memset(bytes, GUARD_BYTE, SKB_GUARD); }
};
const GuardPattern guard_pattern;

bool guard_intact(const sk_buff* skb) { return std::memcmp(skb->end, guard_pattern.bytes, SKB_GUARD) == 0; }

bool valid(const sk_buff* skb, const char* op) {
  if (skb && skb->ksim_magic == SKB_MAGIC) return true;
  kernel::bug(op, "not a live socket buffer");
  return false;
}

const char* dev_name_of(const sk_buff* skb) { return skb->dev ? skb->dev->name : "<NULL>"; }

unsigned char* scratch_for(unsigned int len) {
  auto& s = skbs().scratch;
  s.push_back(std::make_unique<unsigned char[]>(len ? len : 1));
  return s.back().get();
}

}  // namespace

struct sk_buff* ksim_alloc_skb(unsigned int size, gfp_t gfp, const char* file, int line) {
  if (size > SKB_MAX_ALLOC) return nullptr;
  // The record and its data (with the guard after it) in one block.
  // The data starts 16-byte aligned, as a buffer of its own would.
  constexpr std::size_t record = (sizeof(sk_buff) + 15) & ~std::size_t(15);
  void* mem = std::malloc(record + size + SKB_GUARD);
  if (!mem) return nullptr;
  auto* data = static_cast<unsigned char*>(mem) + record;
  std::memset(data, 0x5a, size);  // not conveniently zero
  std::memset(data + size, GUARD_BYTE, SKB_GUARD);
  sk_buff* skb = new (mem) sk_buff();
  skb->head = skb->data = skb->tail = data;
  skb->end = data + size;
  skb->truesize = size + sizeof(sk_buff);
  skb->ksim_file = base_name(file);
  skb->ksim_line = line;
  skb->ksim_magic = SKB_MAGIC;
  SkbState& s = skbs();
  s.live.emplace(data, Buffer{skb, size});
  ++s.allocated;
  return skb;
}

struct sk_buff* ksim_dev_alloc_skb(unsigned int length, const char* file, int line) {
  if (kernel::fail("dev_alloc_skb")) return nullptr;
  sk_buff* skb = ksim_alloc_skb(length + NET_SKB_PAD, GFP_ATOMIC, file, line);
  if (skb) {
    skb->data += NET_SKB_PAD;
    skb->tail += NET_SKB_PAD;
  }
  return skb;
}

void kfree_skb(struct sk_buff* skb) {
  if (!skb) return;
  if (!valid(skb, "kfree_skb")) return;
  if (--skb->users > 0) return;
  SkbState& s = skbs();
  if (!guard_intact(skb))
    kernel::bug("skb_over", "a write past the end of the %u-byte buffer from %s:%d (dev %s) was found at kfree_skb",
              unsigned(skb->end - skb->head), skb->ksim_file, skb->ksim_line, dev_name_of(skb));
  s.live.erase(skb->head);
  ++s.freed;
  skb->ksim_magic = 0;
  skb->~sk_buff();
  std::free(skb);  // with its data
}

unsigned char* ksim_skb_put(struct sk_buff* skb, unsigned int len, const char* file, int line) {
  if (!valid(skb, "skb_put")) return scratch_for(len);
  unsigned char* tmp = skb->tail;
  if (len > unsigned(skb->end - skb->tail)) {
    // skb_over_panic: the offsets instead of host addresses keep the log the
    // same from run to run.
    kernel::bug("skb_over_panic", "text:%s:%d len:%u put:%u head:0 data:%u tail:%#x end:%#x dev:%s",
              base_name(file), line, skb->len, len, unsigned(skb->data - skb->head),
              unsigned(skb->tail - skb->head), unsigned(skb->end - skb->head), dev_name_of(skb));
    return scratch_for(len);
  }
  skb->tail += len;
  skb->len += len;
  return tmp;
}

unsigned char* ksim_skb_push(struct sk_buff* skb, unsigned int len, const char* file, int line) {
  if (!valid(skb, "skb_push")) return scratch_for(len);
  if (len > unsigned(skb->data - skb->head)) {
    kernel::bug("skb_under_panic", "text:%s:%d len:%u put:%u head:0 data:%u tail:%#x end:%#x dev:%s",
              base_name(file), line, skb->len, len, unsigned(skb->data - skb->head),
              unsigned(skb->tail - skb->head), unsigned(skb->end - skb->head), dev_name_of(skb));
    return scratch_for(len);
  }
  skb->data -= len;
  skb->len += len;
  return skb->data;
}

void ksim_skb_reserve(struct sk_buff* skb, int len, const char* file, int line) {
  if (!valid(skb, "skb_reserve")) return;
  const long room = long(skb->end - skb->tail);
  const long below = long(skb->data - skb->head);
  if (len > room || -len > below) {
    kernel::bug("skb_reserve", "text:%s:%d reserve:%d head:0 data:%u tail:%#x end:%#x dev:%s", base_name(file), line,
              len, unsigned(skb->data - skb->head), unsigned(skb->tail - skb->head),
              unsigned(skb->end - skb->head), dev_name_of(skb));
    return;
  }
  skb->data += len;
  skb->tail += len;
}

unsigned char* skb_pull(struct sk_buff* skb, unsigned int len) {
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

namespace kernel {

std::size_t check_kernel_write(void* p, std::size_t n, const char* what, const char* file, int line) {
  SkbState& s = skbs();
  if (s.live.empty() || n == 0) return n;
  const auto* q = static_cast<const unsigned char*>(p);
  auto it = s.live.upper_bound(q);
  if (it == s.live.begin()) return n;
  --it;
  const sk_buff* skb = it->second.skb;
  if (q >= skb->end + SKB_GUARD) return n;  // not inside this buffer
  const std::size_t room = q < skb->end ? std::size_t(skb->end - q) : 0;
  if (n <= room) return n;
  kernel::bug("skb_over", "%s of %zu bytes at data+%ld by %s:%d runs %zu bytes past the end of the %zu-byte buffer from %s:%d (dev %s)",
            what, n, long(q - skb->data), base_name(file), line, n - room, it->second.size, skb->ksim_file,
            skb->ksim_line, dev_name_of(skb));
  // The guard takes what fits in it; nothing goes beyond.
  const std::size_t to_guard_end = std::size_t(skb->end + SKB_GUARD - q);
  return n < to_guard_end ? n : to_guard_end;
}

std::size_t skb_live_count() { return skbs().live.size(); }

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

int eth_validate_addr(struct net_device* dev) {
  return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

char* print_mac(char* buf, const unsigned char* addr) {
  std::snprintf(buf, 18, MAC_FMT, addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
  return buf;
}

// ---- CRC-32 (polynomial 0x04C11DB7) ----

namespace {
// le[0] is the byte table; le[k] advances a byte through k more zero
// bytes, so eight bytes go at once (slicing by 8).
struct CrcTables {
  u32 le[8][256];
  u32 be[256];
  CrcTables() {
    for (u32 i = 0; i < 256; ++i) {
      u32 c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (c & 1 ? 0xEDB88320u : 0);
      le[0][i] = c;
      u32 b = i << 24;
      for (int k = 0; k < 8; ++k) b = (b << 1) ^ (b & 0x80000000u ? 0x04C11DB7u : 0);
      be[i] = b;
    }
    for (int k = 1; k < 8; ++k)
      for (u32 i = 0; i < 256; ++i) le[k][i] = (le[k - 1][i] >> 8) ^ le[0][le[k - 1][i] & 0xFF];
  }
};
const CrcTables& crc_tables() {
  static const CrcTables t;
  return t;
}
}  // namespace

u32 crc32_le(u32 crc, unsigned char const* p, size_t len) {
  const auto& t = crc_tables().le;
  for (; len >= 8; len -= 8, p += 8) {
    u32 lo, hi;
    std::memcpy(&lo, p, 4);  // little-endian host
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
          t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  while (len--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

u32 crc32_be(u32 crc, unsigned char const* p, size_t len) {
  const u32* t = crc_tables().be;
  while (len--) crc = (crc << 8) ^ t[((crc >> 24) ^ *p++) & 0xFF];
  return crc;
}

u32 bitrev32(u32 x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
  return (x >> 16) | (x << 16);
}
