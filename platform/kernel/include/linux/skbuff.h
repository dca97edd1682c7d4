// Socket buffers of <linux/skbuff.h>: one linear data area [head, end) with
// the data in [data, tail). The kernel checks the bounds: a put, push or
// reserve past the ends of the buffer is a BUG report naming the caller
// (skb_over_panic / skb_under_panic), and the buffer's pointers are left as
// they were, so the twin carries on without writing outside the buffer. A
// guard area after `end` catches writes that bypass skb_put (a block read
// straight into the buffer): the string I/O primitives check their
// destination, and kfree_skb checks the guard.
//
// `end` is where the size the caller asked for ends (the kernel's cache-line
// rounding of the data area is not given to the caller here): a driver that
// needs room beyond the data it puts asks for it.
#pragma once
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/slab.h>

struct net_device;

#define NET_SKB_PAD 16  // headroom dev_alloc_skb reserves
#define NET_IP_ALIGN 2

// skb->pkt_type
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4

#define CHECKSUM_NONE 0

struct sk_buff {
  struct sk_buff* next = nullptr;
  struct sk_buff* prev = nullptr;
  struct net_device* dev = nullptr;
  char cb[48] = {};
  unsigned int len = 0;
  unsigned int data_len = 0;
  u16 mac_len = 0;
  u8 pkt_type = 0;
  u8 ip_summed = 0;
  u16 protocol = 0;  // network byte order
  u16 queue_mapping = 0;
  unsigned char* head = nullptr;
  unsigned char* data = nullptr;
  unsigned char* tail = nullptr;
  unsigned char* end = nullptr;
  unsigned char* mac_header = nullptr;
  unsigned char* network_header = nullptr;
  unsigned int truesize = 0;
  int users = 1;
  // kernel bookkeeping: where it was allocated (__FILE__ and __LINE__)
  const char* ksim_file = nullptr;
  int ksim_line = 0;
  u32 ksim_magic = 0;
};

// ksim_magic of a live buffer.
inline constexpr u32 KSIM_SKB_MAGIC = 0x534b4221u;

struct sk_buff* ksim_alloc_skb(unsigned int size, gfp_t gfp, const char* file, int line);
struct sk_buff* ksim_dev_alloc_skb(unsigned int length, const char* file, int line);
#define alloc_skb(size, gfp) ksim_alloc_skb((size), (gfp), __FILE__, __LINE__)
#define __dev_alloc_skb(length, gfp) ksim_dev_alloc_skb((length), __FILE__, __LINE__)
#define dev_alloc_skb(length) ksim_dev_alloc_skb((length), __FILE__, __LINE__)
void kfree_skb(struct sk_buff* skb);
#define dev_kfree_skb(skb) kfree_skb(skb)
#define dev_kfree_skb_irq(skb) kfree_skb(skb)
#define dev_kfree_skb_any(skb) kfree_skb(skb)

unsigned char* ksim_skb_put(struct sk_buff* skb, unsigned int len, const char* file, int line);
unsigned char* ksim_skb_push(struct sk_buff* skb, unsigned int len, const char* file, int line);
void ksim_skb_reserve(struct sk_buff* skb, int len, const char* file, int line);
unsigned char* ksim_skb_pull(struct sk_buff* skb, unsigned int len);
// The operations on a live buffer that stay inside it are done here; the
// ksim_ functions check again and report the others.
inline unsigned char* skb_put(struct sk_buff* skb, unsigned int len, const char* file = __builtin_FILE(),
                              int line = __builtin_LINE()) {
  if (skb && skb->ksim_magic == KSIM_SKB_MAGIC && len <= unsigned(skb->end - skb->tail)) [[likely]] {
    unsigned char* tmp = skb->tail;
    skb->tail += len;
    skb->len += len;
    return tmp;
  }
  return ksim_skb_put(skb, len, file, line);
}
inline unsigned char* skb_push(struct sk_buff* skb, unsigned int len, const char* file = __builtin_FILE(),
                               int line = __builtin_LINE()) {
  return ksim_skb_push(skb, len, file, line);
}
inline void skb_reserve(struct sk_buff* skb, int len, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE()) {
  if (skb && skb->ksim_magic == KSIM_SKB_MAGIC && len >= 0 && long(len) <= long(skb->end - skb->tail)) [[likely]] {
    skb->data += len;
    skb->tail += len;
    return;
  }
  ksim_skb_reserve(skb, len, file, line);
}
// Removes len bytes from the start of the data; NULL (and nothing removed)
// when the buffer holds fewer.
inline unsigned char* skb_pull(struct sk_buff* skb, unsigned int len) {
  if (skb && skb->ksim_magic == KSIM_SKB_MAGIC && len <= skb->len) [[likely]] {
    skb->len -= len;
    return skb->data += len;
  }
  return ksim_skb_pull(skb, len);
}
void skb_trim(struct sk_buff* skb, unsigned int len);

inline unsigned char* skb_tail_pointer(const struct sk_buff* skb) { return skb->tail; }
inline unsigned int skb_headroom(const struct sk_buff* skb) { return unsigned(skb->data - skb->head); }
inline int skb_tailroom(const struct sk_buff* skb) { return int(skb->end - skb->tail); }
inline void skb_reset_mac_header(struct sk_buff* skb) { skb->mac_header = skb->data; }
inline unsigned char* skb_mac_header(const struct sk_buff* skb) { return skb->mac_header; }
inline void skb_reset_network_header(struct sk_buff* skb) { skb->network_header = skb->data; }
inline void skb_copy_to_linear_data(struct sk_buff* skb, const void* from, unsigned int len) {
  __builtin_memcpy(skb->data, from, len);
}
