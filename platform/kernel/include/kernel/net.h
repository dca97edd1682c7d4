// The network stack as the rest of the twin sees it: the registered
// interfaces, what the stack counted on each, the frames it received, and
// the checks the socket-buffer layer offers to other kernel services.
// Drivers never include this.
#pragma once
#include <twin/time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct net_device;
struct sk_buff;
struct platform_device;

namespace kernel {

// Registered interfaces, in registration order.
std::vector<net_device*> netdevs();
net_device* netdev_by_name(const std::string& name);

// What the stack did with one interface's traffic (counters since it was
// allocated), beside the driver's own `stats` block.
struct NetdevCounters {
  std::uint64_t tx_offered = 0;          // buffers given to dev_queue_xmit
  std::uint64_t tx_dropped_down = 0;     // offered while down, detached or without carrier
  std::uint64_t tx_dropped_queue = 0;    // the transmit queue held tx_queue_len buffers already
  std::uint64_t tx_dropped_reset = 0;    // waiting in the queue when it was reset (carrier lost, down)
  std::uint64_t tx_requeued = 0;         // the driver answered NETDEV_TX_BUSY
  std::uint64_t tx_timeouts = 0;         // watchdog calls of tx_timeout
  std::uint64_t rx_delivered = 0;        // handed to the stack's receivers
  std::uint64_t rx_dropped_backlog = 0;  // netif_rx with the backlog full
  std::size_t txq_len = 0;               // waiting in the transmit queue now
};
NetdevCounters netdev_counters(const net_device* dev);

// A frame the stack received: the bytes from the destination address on
// (the FCS is not part of it), when the receive softirq handed it over.
struct RxFrame {
  twin::ns_t t = 0;
  std::string dev;
  std::vector<std::uint8_t> bytes;
  std::uint16_t protocol = 0;  // host order
  std::uint8_t pkt_type = 0;
};
// Receivers of the stack (as packet sockets are): called in softirq context
// for every frame delivered. Returns an id for net_remove_rx_tap.
int net_add_rx_tap(std::function<void(const RxFrame&)> fn);
void net_remove_rx_tap(int id);
// The last frames delivered (at most 64 are kept), oldest first.
std::vector<RxFrame> net_recent_rx();

// Socket buffers allocated and not freed.
std::size_t skb_live_count();
// A write of n bytes at p by kernel code (a block read straight into a
// buffer): when p lies in a socket buffer and the write would run past its
// end, a BUG report naming `what` and the caller, and the count that may be
// written without leaving the buffer's guard area. Otherwise n.
std::size_t check_kernel_write(void* p, std::size_t n, const char* what, const char* file, int line);

// Power management of a bound platform device (the driver's suspend and
// resume). -ENODEV when nothing is bound; 0 when the driver has no such
// operation.
int device_suspend(platform_device* pdev);
int device_resume(platform_device* pdev);

}  // namespace kernel
