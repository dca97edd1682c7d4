// Network devices of <linux/netdevice.h>, shaped as in Linux 2.6.28: the
// driver fills the operations of the device record itself (open, stop,
// hard_start_xmit, tx_timeout, set_multicast_list), its private area follows
// the record in the same allocation (netdev_priv), and the stack's side is
// the transmit queue with its watchdog, the receive backlog run in softirq
// context, carrier and presence, and the multicast list.
//
// What the stack does here (see netdev.cpp for the details):
//  - dev_queue_xmit puts a buffer on the device's queue (tx_queue_len deep)
//    and runs the queue: hard_start_xmit is called for each buffer while
//    the driver's queue is not stopped; NETDEV_TX_BUSY puts the buffer back
//    at the head, and netif_wake_queue runs the queue again from the
//    transmit softirq.
//  - The queue runs only while the interface is up and has its carrier;
//    buffers offered otherwise are dropped and counted.
//  - The watchdog runs every watchdog_timeo ticks while the interface is up
//    and calls tx_timeout when the queue has been stopped for longer than
//    watchdog_timeo since trans_start.
//  - netif_rx queues a received buffer (at most 1000 waiting) for the receive
//    softirq, which hands it to the stack's receivers.
#pragma once
#include <linux/bottom_half.h>
#include <linux/device.h>
#include <linux/if.h>
#include <linux/if_ether.h>
#include <linux/kernel.h>
#include <linux/skbuff.h>
#include <linux/timer.h>
#include <linux/types.h>

struct module;

#define MAX_ADDR_LEN 32

#define NETDEV_TX_OK 0
#define NETDEV_TX_BUSY 1
#define NETDEV_TX_LOCKED (-1)

#define NET_XMIT_SUCCESS 0
#define NET_XMIT_DROP 1
#define NET_XMIT_CN 2

#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

// Message classes of a driver's msg_enable.
#define NETIF_MSG_DRV 0x0001
#define NETIF_MSG_PROBE 0x0002
#define NETIF_MSG_LINK 0x0004
#define NETIF_MSG_TIMER 0x0008
#define NETIF_MSG_IFDOWN 0x0010
#define NETIF_MSG_IFUP 0x0020
#define NETIF_MSG_RX_ERR 0x0040
#define NETIF_MSG_TX_ERR 0x0080

struct net_device_stats {
  unsigned long rx_packets;
  unsigned long tx_packets;
  unsigned long rx_bytes;
  unsigned long tx_bytes;
  unsigned long rx_errors;
  unsigned long tx_errors;
  unsigned long rx_dropped;
  unsigned long tx_dropped;
  unsigned long multicast;
  unsigned long collisions;
  unsigned long rx_length_errors;
  unsigned long rx_over_errors;
  unsigned long rx_crc_errors;
  unsigned long rx_frame_errors;
  unsigned long rx_fifo_errors;
  unsigned long rx_missed_errors;
  unsigned long tx_aborted_errors;
  unsigned long tx_carrier_errors;
  unsigned long tx_fifo_errors;
  unsigned long tx_heartbeat_errors;
  unsigned long tx_window_errors;
  unsigned long rx_compressed;
  unsigned long tx_compressed;
};

// One address of the interface's multicast list (newest first).
struct dev_addr_list {
  struct dev_addr_list* next;
  u8 da_addr[MAX_ADDR_LEN];
  u8 da_addrlen;
  u8 da_synced;
  int da_users;
  int da_gusers;
};
#define dev_mc_list dev_addr_list
#define dmi_addr da_addr
#define dmi_addrlen da_addrlen
#define dmi_users da_users
#define dmi_gusers da_gusers

// dev->state bits
enum netdev_state_t {
  __LINK_STATE_START,
  __LINK_STATE_PRESENT,
  __LINK_STATE_NOCARRIER,
  __LINK_STATE_LINKWATCH_PENDING,
  __LINK_STATE_DORMANT,
};
// transmit queue state bits
enum netdev_queue_state_t { __QUEUE_STATE_XOFF, __QUEUE_STATE_FROZEN };

enum netdev_reg_state {
  NETREG_UNINITIALIZED = 0,
  NETREG_REGISTERED,
  NETREG_UNREGISTERING,
  NETREG_UNREGISTERED,
  NETREG_RELEASED,
};

namespace kernel {
struct NetdevState;
}

struct net_device {
  char name[IFNAMSIZ] = {};
  unsigned long mem_end = 0;
  unsigned long mem_start = 0;
  unsigned long base_addr = 0;
  unsigned int irq = 0;
  unsigned long state = 0;
  int ifindex = 0;
  struct net_device_stats stats = {};
  unsigned int flags = 0;
  unsigned short gflags = 0;
  unsigned int mtu = 0;
  unsigned short type = 0;
  unsigned short hard_header_len = 0;
  unsigned char addr_len = 0;
  unsigned char perm_addr[MAX_ADDR_LEN] = {};
  struct dev_addr_list* mc_list = nullptr;
  int mc_count = 0;
  unsigned int promiscuity = 0;
  unsigned int allmulti = 0;
  unsigned char dev_addr[MAX_ADDR_LEN] = {};
  unsigned char broadcast[MAX_ADDR_LEN] = {};
  unsigned int num_tx_queues = 1;
  unsigned long tx_queue_len = 0;
  unsigned long txq_state = 0;  // the one transmit queue's state bits
  unsigned long trans_start = 0;
  int watchdog_timeo = 0;
  struct timer_list watchdog_timer;
  unsigned long last_rx = 0;

  // Operations the driver sets.
  int (*open)(struct net_device* dev) = nullptr;
  int (*stop)(struct net_device* dev) = nullptr;
  int (*hard_start_xmit)(struct sk_buff* skb, struct net_device* dev) = nullptr;
  void (*set_multicast_list)(struct net_device* dev) = nullptr;
  void (*tx_timeout)(struct net_device* dev) = nullptr;
  int (*do_ioctl)(struct net_device* dev, void* ifr, int cmd) = nullptr;
  struct net_device_stats* (*get_stats)(struct net_device* dev) = nullptr;
  int (*validate_addr)(struct net_device* dev) = nullptr;
  int (*init)(struct net_device* dev) = nullptr;
  const void* ethtool_ops = nullptr;

  enum netdev_reg_state reg_state = NETREG_UNINITIALIZED;
  struct device dev;  // dev.parent: the bus device (SET_NETDEV_DEV)

  // kernel bookkeeping
  kernel::NetdevState* ksim = nullptr;
  void* ksim_priv = nullptr;  // the private area (drivers ask for it all the time)
};

#define SET_NETDEV_DEV(net, pdev) ((net)->dev.parent = (pdev))

// The private area allocated after the record (none once the record is
// freed).
inline void* netdev_priv(const struct net_device* dev) { return dev && dev->ksim ? dev->ksim_priv : nullptr; }

struct net_device* alloc_netdev_mq(int sizeof_priv, const char* name, void (*setup)(struct net_device*),
                                   unsigned int queue_count);
#define alloc_netdev(sizeof_priv, name, setup) alloc_netdev_mq((sizeof_priv), (name), (setup), 1)
void ether_setup(struct net_device* dev);
void free_netdev(struct net_device* dev);
int register_netdev(struct net_device* dev);
void unregister_netdev(struct net_device* dev);
int dev_alloc_name(struct net_device* dev, const char* name);
struct net_device* dev_get_by_name(const char* name);  // no reference counting: not dropped later
struct net_device* __dev_get_by_name(const char* name);
inline void dev_put(struct net_device*) {}
inline void dev_hold(struct net_device*) {}

// Interface control (process context).
int dev_open(struct net_device* dev);
int dev_close(struct net_device* dev);
int dev_change_flags(struct net_device* dev, unsigned int flags);
int dev_set_promiscuity(struct net_device* dev, int inc);
int dev_set_allmulti(struct net_device* dev, int inc);
int dev_mc_add(struct net_device* dev, void* addr, int alen, int newonly);
int dev_mc_delete(struct net_device* dev, void* addr, int alen, int all);
void dev_set_rx_mode(struct net_device* dev);
struct net_device_stats* dev_get_stats(struct net_device* dev);

// Transmit.
int dev_queue_xmit(struct sk_buff* skb);
// The state tests and the queue's stop and start are bit operations on the
// record, inline as in Linux: the stack and the driver ask them per frame.
inline void netif_start_queue(struct net_device* dev) { dev->txq_state &= ~(1ul << __QUEUE_STATE_XOFF); }
inline void netif_stop_queue(struct net_device* dev) { dev->txq_state |= 1ul << __QUEUE_STATE_XOFF; }
void netif_wake_queue(struct net_device* dev);
inline int netif_queue_stopped(const struct net_device* dev) { return int((dev->txq_state >> __QUEUE_STATE_XOFF) & 1); }
inline void netif_tx_start_all_queues(struct net_device* dev) { netif_start_queue(dev); }
inline void netif_tx_stop_all_queues(struct net_device* dev) { netif_stop_queue(dev); }
inline void netif_tx_wake_all_queues(struct net_device* dev) { netif_wake_queue(dev); }

// Receive.
int netif_rx(struct sk_buff* skb);
inline int netif_rx_ni(struct sk_buff* skb) { return netif_rx(skb); }

// Link and presence.
inline int netif_running(const struct net_device* dev) { return int((dev->state >> __LINK_STATE_START) & 1); }
inline int netif_carrier_ok(const struct net_device* dev) { return !((dev->state >> __LINK_STATE_NOCARRIER) & 1); }
void netif_carrier_on(struct net_device* dev);
void netif_carrier_off(struct net_device* dev);
inline int netif_device_present(const struct net_device* dev) { return int((dev->state >> __LINK_STATE_PRESENT) & 1); }
void netif_device_attach(struct net_device* dev);
void netif_device_detach(struct net_device* dev);

inline int netif_msg_link(unsigned int msg_enable) { return msg_enable & NETIF_MSG_LINK; }

#define DECLARE_MAC_BUF(var) char var[18]
#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
char* print_mac(char* buf, const unsigned char* addr);
