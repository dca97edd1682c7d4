// Network devices and the stack around them (see <linux/netdevice.h>).
//
// Records. alloc_netdev_mq takes one zeroed block from the kernel allocator
// under the caller's module: the record, then the private area at the next
// 32-byte boundary. register_netdev names it (a "%d" in the name takes the
// lowest free number), gives it an index, sets up its watchdog and marks it
// present with its carrier on, as a new Linux device is. A registered device
// is a resource of its module until unregister_netdev, which closes it first
// when it is up and drops its multicast list. free_netdev of a registered
// device is a BUG report and the record is kept.
//
// Operations of the driver run under the device's module (the one that
// allocated it), as the platform bus runs probe.
//
// Transmit. Each device has one queue of buffers (tx_queue_len deep) that
// runs while the interface is up, present and has its carrier. Running it
// hands buffers to hard_start_xmit under the device's transmit lock until
// the driver stops its queue, the queue is empty, or 64 buffers went (then
// the transmit softirq goes on). A buffer the driver refuses with
// NETDEV_TX_BUSY goes back to the head and is tried again when the driver
// wakes its queue (or at the next dev_queue_xmit). Carrier loss and close
// reset the queue: the waiting buffers are dropped and counted. Link events
// take effect at once (Linux defers them to its link-watch work).
//
// Watchdog. While the queue runs, a timer every watchdog_timeo ticks
// (rounded to the second as round_jiffies does, 5 s when unset) checks
// whether the driver's queue has been stopped for longer than watchdog_timeo
// since trans_start; then it logs "NETDEV WATCHDOG: %s (%s): transmit timed
// out" and calls tx_timeout under the transmit lock.
//
// Receive. netif_rx puts a buffer on the backlog (dropped when more than
// 1000 wait) and raises the receive softirq, which hands up to 300 buffers a
// round to the stack: the receivers (taps) see the frame, the stack keeps
// the last 64 for inspection, and frees the buffer (there is no protocol
// above the device yet).
#include <linux/errno.h>
#include <linux/etherdevice.h>
#include <linux/jiffies.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <kernel/core.h>
#include <kernel/net.h>
#include <twin/ring.h>

#include "impl.h"
#include "net_internal.h"
#include "softirq.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kernel {
namespace {
// A FIFO of buffer pointers that may also take one back at its head (a
// buffer the driver refused), growing when full and keeping its storage.
using SkbRing = twin::Ring<sk_buff*>;
}  // namespace

struct NetdevState {
  ::module* owner = nullptr;
  void* block = nullptr;  // the allocation (record + private area, at net_device::ksim_priv)
  SkbRing txq;
  bool qdisc_running = false;
  bool tx_scheduled = false;
  spinlock_t xmit_lock;
  NetdevCounters c;
};
}  // namespace kernel

namespace {

using kernel::NetdevState;

constexpr std::size_t NETDEV_ALIGN = 32;
constexpr std::size_t BACKLOG_MAX = 1000;  // netdev_max_backlog
constexpr int RX_BUDGET = 300;             // netdev_budget
constexpr int TX_QUOTA = 64;
constexpr std::size_t RECENT_RX = 64;

// The last frames delivered, oldest first: a ring of RECENT_RX records
// whose storage is reused, so recording a frame copies its bytes and
// allocates nothing once the ring is full.
class RecentRx {
 public:
  // The record the next frame goes into (the oldest one when the ring is
  // full), to be filled and then kept with push().
  kernel::RxFrame& next() { return ring_[(first_ + count_) % RECENT_RX]; }
  void push() {
    if (count_ < RECENT_RX) ++count_;
    else first_ = (first_ + 1) % RECENT_RX;
  }
  // Puts f in; f takes the storage of the record it replaces.
  void take(kernel::RxFrame& f) {
    kernel::RxFrame& slot = next();
    slot.t = f.t;
    slot.dev.swap(f.dev);
    slot.bytes.swap(f.bytes);
    slot.protocol = f.protocol;
    slot.pkt_type = f.pkt_type;
    push();
  }
  std::vector<kernel::RxFrame> list() const {
    std::vector<kernel::RxFrame> v;
    v.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) v.push_back(ring_[(first_ + i) % RECENT_RX]);
    return v;
  }

 private:
  std::vector<kernel::RxFrame> ring_ = std::vector<kernel::RxFrame>(RECENT_RX);
  std::size_t first_ = 0, count_ = 0;
};

struct NetState {
  std::vector<net_device*> registered;
  std::map<const net_device*, std::unique_ptr<NetdevState>> all;
  kernel::SkbRing backlog;
  std::vector<net_device*> tx_scheduled;
  std::vector<net_device*> tx_spare;  // storage for the next transmit softirq's list
  std::map<int, std::function<void(const kernel::RxFrame&)>> taps;
  int next_tap = 1;
  RecentRx recent;
  kernel::RxFrame rx_frame;  // the frame being delivered (its storage reused)
  bool delivering = false;
  int next_ifindex = 1;
  NetState();
};

void net_tx_action();
void net_rx_action();

NetState::NetState() {
  kernel::open_softirq(kernel::NET_TX_SOFTIRQ, net_tx_action);
  kernel::open_softirq(kernel::NET_RX_SOFTIRQ, net_rx_action);
}

NetState& net() { return kernel::state<NetState>(); }

NetdevState* st(const net_device* dev) { return dev ? dev->ksim : nullptr; }

bool test_bit(int nr, const unsigned long* w) { return (*w >> nr) & 1; }
void set_bit(int nr, unsigned long* w) { *w |= 1ul << nr; }
void clear_bit(int nr, unsigned long* w) { *w &= ~(1ul << nr); }
bool test_and_set_bit(int nr, unsigned long* w) {
  const bool old = test_bit(nr, w);
  set_bit(nr, w);
  return old;
}
bool test_and_clear_bit(int nr, unsigned long* w) {
  const bool old = test_bit(nr, w);
  clear_bit(nr, w);
  return old;
}

bool known(const net_device* dev, const char* op) {
  if (dev && dev->ksim && net().all.count(dev)) return true;
  kernel::bug(op, "not a network device from alloc_netdev");
  return false;
}

// Runs a driver operation under the device's module.
template <typename F>
auto as_driver(const net_device* dev, F fn) {
  kernel::ModuleScope scope(dev->ksim->owner);
  return fn();
}

// round_jiffies on CPU 0: to the whole second, down when less than a
// quarter past it, and never to now or before.
unsigned long round_jiffies(unsigned long j) {
  const unsigned long original = j;
  const unsigned long rem = j % HZ;
  j = rem < HZ / 4 ? j - rem : j - rem + HZ;
  return time_after(j, jiffies) ? j : original;
}

bool qdisc_active(const net_device* dev) {
  return (dev->flags & IFF_UP) && netif_running(dev) && netif_carrier_ok(dev) && dev->reg_state == NETREG_REGISTERED;
}

// Drops what waits in the queue (the kernel's qdisc_reset).
void qdisc_reset(net_device* dev) {
  NetdevState* s = st(dev);
  while (!s->txq.empty()) {
    sk_buff* skb = s->txq.pop_front();
    ++s->c.tx_dropped_reset;
    kfree_skb(skb);
  }
}

void dev_watchdog(unsigned long data);

void dev_watchdog_up(net_device* dev) {
  if (!dev->tx_timeout) return;
  if (dev->watchdog_timeo <= 0) dev->watchdog_timeo = 5 * HZ;
  // The watchdog is the kernel's timer, whoever's path arms it.
  kernel::ModuleScope scope(nullptr);
  mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + dev->watchdog_timeo));
}

void dev_watchdog_down(net_device* dev) { del_timer(&dev->watchdog_timer); }

void dev_activate(net_device* dev) {
  if (!netif_carrier_ok(dev)) return;  // activation waits for the carrier
  dev->trans_start = jiffies;
  dev_watchdog_up(dev);
}

void dev_deactivate(net_device* dev) {
  qdisc_reset(dev);
  dev_watchdog_down(dev);
}

void schedule_tx(net_device* dev) {
  NetdevState* s = st(dev);
  if (s->tx_scheduled) return;
  s->tx_scheduled = true;
  net().tx_scheduled.push_back(dev);
  kernel::raise_softirq(kernel::NET_TX_SOFTIRQ);
}

// Hands waiting buffers to the driver. Runs with bottom halves off.
void qdisc_run(net_device* dev) {
  NetdevState* s = st(dev);
  if (s->qdisc_running) return;
  s->qdisc_running = true;
  int quota = TX_QUOTA;
  while (!s->txq.empty() && qdisc_active(dev) && !netif_queue_stopped(dev) && netif_device_present(dev)) {
    if (quota-- == 0) {
      schedule_tx(dev);
      break;
    }
    sk_buff* skb = s->txq.pop_front();
    spin_lock(&s->xmit_lock);
    const int ret = as_driver(dev, [&] { return dev->hard_start_xmit(skb, dev); });
    spin_unlock(&s->xmit_lock);
    if (ret == NETDEV_TX_OK) continue;
    // Busy (or locked): the buffer waits at the head for the driver to
    // wake its queue.
    s->txq.push_front(skb);
    ++s->c.tx_requeued;
    break;
  }
  s->qdisc_running = false;
}

void net_tx_action() {
  NetState& n = net();
  // Devices scheduled while these run wait for the next round.
  std::vector<net_device*> todo = std::move(n.tx_spare);
  todo.clear();
  todo.swap(n.tx_scheduled);
  for (net_device* dev : todo) {
    NetdevState* s = st(dev);
    if (!s) continue;
    s->tx_scheduled = false;
    qdisc_run(dev);
  }
  todo.clear();
  n.tx_spare = std::move(todo);
}

void deliver(sk_buff* skb) {
  NetState& n = net();
  net_device* dev = skb->dev;
  if (NetdevState* s = st(dev)) ++s->c.rx_delivered;
  auto fill = [&](kernel::RxFrame& f) {
    f.t = kernel::K().now();
    // The storage is kept from frame to frame and mostly holds this name.
    const char* name = dev ? dev->name : "";
    if (f.dev.compare(name) != 0) f.dev.assign(name);
    const unsigned char* start = skb->mac_header ? skb->mac_header : skb->data;
    f.bytes.assign(start, static_cast<const unsigned char*>(skb->tail));
    f.protocol = u16(skb->protocol >> 8 | skb->protocol << 8);
    f.pkt_type = skb->pkt_type;
  };
  if (n.taps.empty()) {
    // Nobody looks before it is kept: built in its place in the ring.
    fill(n.recent.next());
    n.recent.push();
  } else {
    // Built in storage kept from frame to frame (a delivery from inside a
    // receiver gets one of its own), shown to the receivers, then kept.
    kernel::RxFrame nested;
    kernel::RxFrame& f = n.delivering ? nested : n.rx_frame;
    const bool outer = !n.delivering;
    n.delivering = true;
    fill(f);
    // A receiver must not add or remove receivers while it is called.
    for (auto& [id, fn] : n.taps) fn(f);
    n.recent.take(f);
    if (outer) n.delivering = false;
  }
  kfree_skb(skb);
}

void net_rx_action() {
  NetState& n = net();
  int budget = RX_BUDGET;
  while (!n.backlog.empty()) {
    if (budget-- == 0) {
      kernel::raise_softirq(kernel::NET_RX_SOFTIRQ);  // the rest in the next round
      return;
    }
    deliver(n.backlog.pop_front());
  }
}

void dev_watchdog(unsigned long data) {
  auto* dev = reinterpret_cast<net_device*>(data);
  NetdevState* s = st(dev);
  if (!s) return;
  spin_lock(&s->xmit_lock);
  if (qdisc_active(dev) && netif_device_present(dev)) {
    if (netif_queue_stopped(dev) && time_after(jiffies, dev->trans_start + dev->watchdog_timeo)) {
      const char* drv = dev->dev.parent && dev->dev.parent->driver && dev->dev.parent->driver->name
                            ? dev->dev.parent->driver->name
                            : "";
      printk(KERN_INFO "NETDEV WATCHDOG: %s (%s): transmit timed out\n", dev->name, drv);
      ++s->c.tx_timeouts;
      as_driver(dev, [&] {
        dev->tx_timeout(dev);
        return 0;
      });
    }
    dev_watchdog_up(dev);
  }
  spin_unlock(&s->xmit_lock);
}

bool name_taken(const char* name) {
  for (net_device* d : net().registered)
    if (std::strncmp(d->name, name, IFNAMSIZ) == 0) return true;
  return false;
}

// The multicast list's add and delete (the kernel's __dev_addr_add/delete).
int addr_add(net_device* dev, const void* addr, int alen, int glbl) {
  for (dev_addr_list* da = dev->mc_list; da; da = da->next) {
    if (da->da_addrlen == alen && std::memcmp(da->da_addr, addr, std::size_t(alen)) == 0) {
      if (glbl) {
        const int old = da->da_gusers;
        da->da_gusers = 1;
        if (old) return 0;
      }
      ++da->da_users;
      return 0;
    }
  }
  // The list is the kernel's memory, not the caller's.
  kernel::ModuleScope scope(nullptr);
  auto* da = static_cast<dev_addr_list*>(kzalloc(sizeof(dev_addr_list), GFP_ATOMIC));
  if (!da) return -ENOMEM;
  std::memcpy(da->da_addr, addr, std::size_t(alen));
  da->da_addrlen = u8(alen);
  da->da_users = 1;
  da->da_gusers = glbl ? 1 : 0;
  da->next = dev->mc_list;
  dev->mc_list = da;
  ++dev->mc_count;
  return 0;
}

int addr_delete(net_device* dev, const void* addr, int alen, int glbl) {
  for (dev_addr_list** pp = &dev->mc_list; *pp; pp = &(*pp)->next) {
    dev_addr_list* da = *pp;
    if (da->da_addrlen != alen || std::memcmp(da->da_addr, addr, std::size_t(alen)) != 0) continue;
    if (glbl) {
      const int old = da->da_gusers;
      da->da_gusers = 0;
      if (old == 0) break;
    }
    if (--da->da_users) return 0;
    *pp = da->next;
    kfree(da);
    --dev->mc_count;
    return 0;
  }
  return -ENOENT;
}

void mc_discard(net_device* dev) {
  while (dev_addr_list* da = dev->mc_list) {
    dev->mc_list = da->next;
    kfree(da);
  }
  dev->mc_count = 0;
}

}  // namespace

// ---- records ----

struct net_device* alloc_netdev_mq(int sizeof_priv, const char* name, void (*setup)(struct net_device*),
                                   unsigned int queue_count) {
  if (sizeof_priv < 0 || queue_count == 0) return nullptr;
  const std::size_t priv_offset = (sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1);
  // The record starts at a 32-byte boundary inside the block (the kernel's
  // dev->padded), so the private area does too.
  void* block = kzalloc(priv_offset + std::size_t(sizeof_priv) + NETDEV_ALIGN - 1, GFP_KERNEL);
  if (!block) {
    printk(KERN_ERR "alloc_netdev: Unable to allocate device.\n");
    return nullptr;
  }
  const auto at = (reinterpret_cast<uintptr_t>(block) + NETDEV_ALIGN - 1) & ~uintptr_t(NETDEV_ALIGN - 1);
  auto* dev = new (reinterpret_cast<void*>(at)) net_device();
  auto s = std::make_unique<NetdevState>();
  s->owner = kernel::current_module();
  s->block = block;
  ksim_spin_lock_init(&s->xmit_lock, "_xmit_lock");
  dev->ksim = s.get();
  dev->ksim_priv = reinterpret_cast<char*>(dev) + priv_offset;
  net().all.emplace(dev, std::move(s));
  dev->num_tx_queues = queue_count;
  init_timer(&dev->watchdog_timer);
  dev->watchdog_timer.function = dev_watchdog;
  dev->watchdog_timer.data = reinterpret_cast<unsigned long>(dev);
  if (setup) setup(dev);
  std::snprintf(dev->name, IFNAMSIZ, "%s", name ? name : "");
  return dev;
}

struct net_device* alloc_etherdev_mq(int sizeof_priv, unsigned int queue_count) {
  if (kernel::fail("alloc_etherdev")) return nullptr;
  return alloc_netdev_mq(sizeof_priv, "eth%d", ether_setup, queue_count);
}

void ether_setup(struct net_device* dev) {
  dev->validate_addr = eth_validate_addr;
  dev->type = ARPHRD_ETHER;
  dev->hard_header_len = ETH_HLEN;
  dev->mtu = ETH_DATA_LEN;
  dev->addr_len = ETH_ALEN;
  dev->tx_queue_len = 1000;
  dev->flags = IFF_BROADCAST | IFF_MULTICAST;
  std::memset(dev->broadcast, 0xFF, ETH_ALEN);
}

int dev_alloc_name(struct net_device* dev, const char* name) {
  const char* pct = std::strchr(name, '%');
  if (!pct) {
    if (name_taken(name)) return -EEXIST;
    std::snprintf(dev->name, IFNAMSIZ, "%s", name);
    return 0;
  }
  if (pct[1] != 'd' || std::strchr(pct + 2, '%')) return -EINVAL;
  char buf[IFNAMSIZ];
  for (int i = 0; i < 32768; ++i) {
    std::snprintf(buf, sizeof buf, name, i);
    if (!name_taken(buf)) {
      std::memcpy(dev->name, buf, IFNAMSIZ);
      return i;
    }
  }
  return -ENFILE;
}

int register_netdev(struct net_device* dev) {
  kernel::might_sleep("register_netdev");
  if (!known(dev, "register_netdev")) return -EINVAL;
  if (dev->reg_state != NETREG_UNINITIALIZED) {
    kernel::bug("register_netdevice", "%s is already registered", dev->name);
    return -EINVAL;
  }
  if (kernel::fail("register_netdev")) return -ENOMEM;
  char name[IFNAMSIZ];
  std::memcpy(name, dev->name, IFNAMSIZ);
  name[IFNAMSIZ - 1] = '\0';
  const int r = dev_alloc_name(dev, name);
  if (r < 0) return r;
  if (dev->init) {
    const int err = as_driver(dev, [&] { return dev->init(dev); });
    if (err) return err > 0 ? -EIO : err;
  }
  NetState& n = net();
  dev->ifindex = n.next_ifindex++;
  set_bit(__LINK_STATE_PRESENT, &dev->state);
  dev->reg_state = NETREG_REGISTERED;
  n.registered.push_back(dev);
  char what[64];
  std::snprintf(what, sizeof what, "network device %s", dev->name);
  kernel::ledger_add(kernel::Res::Netdev, dev, dev->ksim->owner, what);
  return 0;
}

void unregister_netdev(struct net_device* dev) {
  kernel::might_sleep("unregister_netdev");
  if (!known(dev, "unregister_netdev")) return;
  if (dev->reg_state != NETREG_REGISTERED) {
    kernel::bug("unregister_netdevice", "device %s never was registered", dev->name);
    return;
  }
  kernel::pktgen_netdev_gone(dev);
  if (dev->flags & IFF_UP) dev_close(dev);
  dev->reg_state = NETREG_UNREGISTERING;
  qdisc_reset(dev);
  dev_watchdog_down(dev);
  mc_discard(dev);
  NetState& n = net();
  n.registered.erase(std::remove(n.registered.begin(), n.registered.end(), dev), n.registered.end());
  n.tx_scheduled.erase(std::remove(n.tx_scheduled.begin(), n.tx_scheduled.end(), dev), n.tx_scheduled.end());
  dev->ksim->tx_scheduled = false;
  kernel::ledger_remove(kernel::Res::Netdev, dev);
  dev->reg_state = NETREG_UNREGISTERED;
}

void free_netdev(struct net_device* dev) {
  if (!dev) return;
  if (!known(dev, "free_netdev")) return;
  if (dev->reg_state != NETREG_UNINITIALIZED && dev->reg_state != NETREG_UNREGISTERED) {
    kernel::bug("free_netdev", "%s is still registered; the record is kept", dev->name);
    return;
  }
  // Buffers received for this device and not yet handed up go with it.
  NetState& n = net();
  n.backlog.remove_if([dev](sk_buff* skb) {
    if (skb->dev != dev) return false;
    kfree_skb(skb);
    return true;
  });
  dev->reg_state = NETREG_RELEASED;
  void* block = dev->ksim->block;
  auto it = n.all.find(dev);
  std::unique_ptr<NetdevState> keep = std::move(it->second);
  n.all.erase(it);
  dev->ksim = nullptr;
  kfree(block);
}

struct net_device* __dev_get_by_name(const char* name) {
  for (net_device* d : net().registered)
    if (std::strncmp(d->name, name, IFNAMSIZ) == 0) return d;
  return nullptr;
}

struct net_device* dev_get_by_name(const char* name) {
  return __dev_get_by_name(name);
}

struct net_device_stats* dev_get_stats(struct net_device* dev) {
  if (dev->get_stats) return as_driver(dev, [&] { return dev->get_stats(dev); });
  return &dev->stats;
}

// ---- interface control ----

void dev_set_rx_mode(struct net_device* dev) {
  if (!(dev->flags & IFF_UP) || !netif_device_present(dev)) return;
  if (!dev->set_multicast_list) return;
  local_bh_disable();
  as_driver(dev, [&] {
    dev->set_multicast_list(dev);
    return 0;
  });
  local_bh_enable();
}

int dev_open(struct net_device* dev) {
  kernel::might_sleep("dev_open");
  if (!known(dev, "dev_open")) return -ENODEV;
  if (dev->flags & IFF_UP) return 0;
  if (dev->reg_state != NETREG_REGISTERED || !netif_device_present(dev)) return -ENODEV;
  set_bit(__LINK_STATE_START, &dev->state);
  int ret = 0;
  if (dev->validate_addr) ret = dev->validate_addr(dev);
  if (!ret && dev->open) ret = as_driver(dev, [&] { return dev->open(dev); });
  if (ret) {
    clear_bit(__LINK_STATE_START, &dev->state);
    return ret;
  }
  dev->flags |= IFF_UP;
  dev_set_rx_mode(dev);
  dev_activate(dev);
  return 0;
}

int dev_close(struct net_device* dev) {
  kernel::might_sleep("dev_close");
  if (!known(dev, "dev_close")) return -ENODEV;
  if (!(dev->flags & IFF_UP)) return 0;
  clear_bit(__LINK_STATE_START, &dev->state);
  dev_deactivate(dev);
  if (dev->stop) as_driver(dev, [&] { return dev->stop(dev); });
  dev->flags &= ~IFF_UP;
  return 0;
}

int dev_set_promiscuity(struct net_device* dev, int inc) {
  const unsigned old_flags = dev->flags;
  dev->flags |= IFF_PROMISC;
  dev->promiscuity += unsigned(inc);
  if (dev->promiscuity == 0) {
    if (inc < 0) {
      dev->flags &= ~IFF_PROMISC;
    } else {
      dev->promiscuity -= unsigned(inc);
      printk(KERN_WARNING
             "%s: promiscuity touches roof, set promiscuity failed, promiscuity feature of device might be broken.\n",
             dev->name);
      return -EOVERFLOW;
    }
  }
  if (dev->flags != old_flags) {
    printk(KERN_INFO "device %s %s promiscuous mode\n", dev->name, (dev->flags & IFF_PROMISC) ? "entered" : "left");
    dev_set_rx_mode(dev);
  }
  return 0;
}

int dev_set_allmulti(struct net_device* dev, int inc) {
  const unsigned old_flags = dev->flags;
  dev->flags |= IFF_ALLMULTI;
  dev->allmulti += unsigned(inc);
  if (dev->allmulti == 0) {
    if (inc < 0) {
      dev->flags &= ~IFF_ALLMULTI;
    } else {
      dev->allmulti -= unsigned(inc);
      printk(KERN_WARNING
             "%s: allmulti touches roof, set allmulti failed, allmulti feature of device might be broken.\n",
             dev->name);
      return -EOVERFLOW;
    }
  }
  if (dev->flags != old_flags) dev_set_rx_mode(dev);
  return 0;
}

int dev_change_flags(struct net_device* dev, unsigned int flags) {
  if (!known(dev, "dev_change_flags")) return -ENODEV;
  const unsigned old_flags = dev->flags;
  constexpr unsigned SETTABLE =
      IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL | IFF_AUTOMEDIA;
  dev->flags = (flags & SETTABLE) | (dev->flags & (IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_BROADCAST));
  dev_set_rx_mode(dev);
  int ret = 0;
  if ((old_flags ^ flags) & IFF_UP) ret = (old_flags & IFF_UP) ? dev_close(dev) : dev_open(dev);
  if ((flags ^ dev->gflags) & IFF_PROMISC) {
    const int inc = (flags & IFF_PROMISC) ? 1 : -1;
    dev->gflags ^= IFF_PROMISC;
    dev_set_promiscuity(dev, inc);
  }
  if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
    const int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
    dev->gflags ^= IFF_ALLMULTI;
    dev_set_allmulti(dev, inc);
  }
  return ret;
}

int dev_mc_add(struct net_device* dev, void* addr, int alen, int glbl) {
  if (!known(dev, "dev_mc_add")) return -ENODEV;
  if (alen <= 0 || alen > MAX_ADDR_LEN) return -EINVAL;
  local_bh_disable();
  const int err = addr_add(dev, addr, alen, glbl);
  local_bh_enable();
  if (!err) dev_set_rx_mode(dev);
  return err;
}

int dev_mc_delete(struct net_device* dev, void* addr, int alen, int glbl) {
  if (!known(dev, "dev_mc_delete")) return -ENODEV;
  if (alen <= 0 || alen > MAX_ADDR_LEN) return -EINVAL;
  local_bh_disable();
  const int err = addr_delete(dev, addr, alen, glbl);
  local_bh_enable();
  if (!err) dev_set_rx_mode(dev);
  return err;
}

// ---- transmit queue ----

int dev_queue_xmit(struct sk_buff* skb) {
  if (!skb) return -EINVAL;
  net_device* dev = skb->dev;
  if (!dev || !dev->ksim || !net().all.count(dev)) {
    kernel::bug("dev_queue_xmit", "buffer without a network device");
    kfree_skb(skb);
    return -EINVAL;
  }
  NetdevState* s = st(dev);
  local_bh_disable();
  ++s->c.tx_offered;
  int rc = NET_XMIT_SUCCESS;
  if (!qdisc_active(dev)) {
    ++s->c.tx_dropped_down;
    kfree_skb(skb);
    rc = NET_XMIT_CN;
  } else if (s->txq.size() >= std::max<unsigned long>(dev->tx_queue_len, 1)) {
    ++s->c.tx_dropped_queue;
    kfree_skb(skb);
    rc = NET_XMIT_DROP;
  } else {
    s->txq.push_back(skb);
    qdisc_run(dev);
  }
  local_bh_enable();
  return rc;
}

void netif_wake_queue(struct net_device* dev) {
  if (test_and_clear_bit(__QUEUE_STATE_XOFF, &dev->txq_state) && st(dev)) schedule_tx(dev);
}

// ---- receive ----

int netif_rx(struct sk_buff* skb) {
  if (!skb) return NET_RX_DROP;
  NetState& n = net();
  unsigned long flags;
  local_irq_save(flags);
  int ret = NET_RX_SUCCESS;
  if (n.backlog.size() <= BACKLOG_MAX) {
    n.backlog.push_back(skb);
    kernel::raise_softirq(kernel::NET_RX_SOFTIRQ);
  } else {
    if (NetdevState* s = st(skb->dev)) ++s->c.rx_dropped_backlog;
    kfree_skb(skb);
    ret = NET_RX_DROP;
  }
  local_irq_restore(flags);
  return ret;
}

// ---- link and presence ----

void netif_carrier_on(struct net_device* dev) {
  if (!test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) return;
  if (netif_running(dev) && (dev->flags & IFF_UP)) dev_activate(dev);
}

void netif_carrier_off(struct net_device* dev) {
  if (test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) return;
  if (netif_running(dev) && dev->ksim) dev_deactivate(dev);
}

void netif_device_detach(struct net_device* dev) {
  if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) netif_stop_queue(dev);
}

void netif_device_attach(struct net_device* dev) {
  if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
    netif_wake_queue(dev);
    if (netif_carrier_ok(dev) && (dev->flags & IFF_UP)) dev_watchdog_up(dev);
  }
}

// ---- the twin's view ----

namespace kernel {

std::vector<net_device*> netdevs() { return net().registered; }

net_device* netdev_by_name(const std::string& name) { return __dev_get_by_name(name.c_str()); }

NetdevCounters netdev_counters(const net_device* dev) {
  const NetdevState* s = st(dev);
  if (!s) return {};
  NetdevCounters c = s->c;
  c.txq_len = s->txq.size();
  return c;
}

int net_add_rx_tap(std::function<void(const RxFrame&)> fn) {
  NetState& n = net();
  const int id = n.next_tap++;
  n.taps.emplace(id, std::move(fn));
  return id;
}

void net_remove_rx_tap(int id) { net().taps.erase(id); }

std::vector<RxFrame> net_recent_rx() { return net().recent.list(); }

}  // namespace kernel
