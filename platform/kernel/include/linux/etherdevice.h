// Ethernet helpers of <linux/etherdevice.h>.
#pragma once
#include <linux/if_ether.h>
#include <linux/netdevice.h>
#include <linux/random.h>
#include <linux/types.h>

struct net_device* alloc_etherdev_mq(int sizeof_priv, unsigned int queue_count);
#define alloc_etherdev(sizeof_priv) alloc_etherdev_mq((sizeof_priv), 1)
// Sets skb->dev, the MAC header and the packet type, pulls the header and
// returns the protocol (network byte order).
u16 eth_type_trans(struct sk_buff* skb, struct net_device* dev);
int eth_validate_addr(struct net_device* dev);

inline int is_zero_ether_addr(const u8* addr) { return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]); }
inline int is_multicast_ether_addr(const u8* addr) { return 0x01 & addr[0]; }
inline int is_local_ether_addr(const u8* addr) { return 0x02 & addr[0]; }
inline int is_broadcast_ether_addr(const u8* addr) {
  return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}
inline int is_valid_ether_addr(const u8* addr) { return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr); }
inline void random_ether_addr(u8* addr) {
  get_random_bytes(addr, ETH_ALEN);
  addr[0] &= 0xfe;  // clear multicast bit
  addr[0] |= 0x02;  // set local assignment bit
}
// 0 when equal.
inline unsigned compare_ether_addr(const u8* a, const u8* b) {
  // As one 4-byte and one 2-byte word (any alignment).
  u32 a0, b0;
  u16 a1, b1;
  __builtin_memcpy(&a0, a, 4);
  __builtin_memcpy(&b0, b, 4);
  __builtin_memcpy(&a1, a + 4, 2);
  __builtin_memcpy(&b1, b + 4, 2);
  return ((a0 ^ b0) | unsigned(a1 ^ b1)) != 0;
}
inline struct ethhdr* eth_hdr(const struct sk_buff* skb) { return reinterpret_cast<struct ethhdr*>(skb->mac_header); }
