// Ethernet frame constants and header of <linux/if_ether.h>.
#pragma once
#include <linux/types.h>

#define ETH_ALEN 6          // octets in one address
#define ETH_HLEN 14         // octets in the header
#define ETH_ZLEN 60         // shortest frame without the FCS
#define ETH_DATA_LEN 1500   // largest payload
#define ETH_FRAME_LEN 1514  // largest frame without the FCS
#define ETH_FCS_LEN 4

#define ETH_P_802_3 0x0001
#define ETH_P_802_2 0x0004
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_8021Q 0x8100
#define ETH_P_IPV6 0x86DD

struct ethhdr {
  unsigned char h_dest[ETH_ALEN];
  unsigned char h_source[ETH_ALEN];
  u16 h_proto;  // network byte order
} __attribute__((packed));

#define ARPHRD_ETHER 1
