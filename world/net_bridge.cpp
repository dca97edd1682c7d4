#include "world/net_bridge.h"

#include "world/link.h"
#include "world/netns.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

// Kernel headers last: they define `current`.
#include <kernel/net.h>
#include <linux/errno.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>

namespace world {

namespace {
constexpr std::size_t kFrameMax = 1536;     // the largest frame the chip takes (and more than the tap's MTU gives)
constexpr std::size_t kPendingMax = 256;    // frames read from the board tap and not yet transmitted
constexpr std::size_t kTwinQueueMax = 512;  // the twin's transmit queue length above which the tap waits
constexpr int kReadsPerRound = 256;
constexpr std::int64_t kMulticastLookNs = 1'000'000;  // wall time between looks at the multicast list
}  // namespace

NetBridge::NetBridge(twin::Kernel& k, LinkPartner& link, NetNamespaces& ns)
    : k_(k), link_(link), ns_(ns), proc_(k.spawn("netstack")), alive_(std::make_shared<std::atomic<bool>>(true)) {
  rx_tap_id_ = kernel::net_add_rx_tap([this](const kernel::RxFrame& f) {
    if (f.dev != NetNamespaces::BOARD_IF) return;
    deliver_to_board_ns(f.bytes.data(), f.bytes.size());
  });
  link_.on_board_frame([this](const LinkFrame& f) {
    if (f.bytes.size() < 4 + 14) return;
    const std::size_t n = f.bytes.size() - 4;  // without the FCS
    if (::write(ns_.lan().tap, f.bytes.data(), n) != static_cast<ssize_t>(n)) {
      ++stats_.write_errors;
      return;
    }
    ++stats_.to_lan;
    if (on_delivered && !k_.realtime()) on_delivered();
  });
  // The board's eth0 starts down, without a carrier, until the twin has one.
  unsigned flags = 0;
  if (ns_.get_flags(ns_.board(), &flags) == 0 && (flags & IFF_UP))
    ns_.set_flags(ns_.board(), flags & ~unsigned(IFF_UP));
  ns_.set_carrier(ns_.board(), false);
  ns_.set_carrier(ns_.lan(), false);
  carrier_known_ = lan_carrier_known_ = true;
  follow_twin();
  look_at_namespace();
}

NetBridge::~NetBridge() {
  *alive_ = false;
  if (poller_.joinable()) {
    const std::uint64_t one = 1;
    if (::write(stop_fd_, &one, sizeof one) < 0) {
    }
    poller_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  kernel::net_remove_rx_tap(rx_tap_id_);
  link_.on_board_frame(nullptr);
  // The board goes: so does its interface, for the namespace.
  unsigned flags = 0;
  if (ns_.get_flags(ns_.board(), &flags) == 0 && (flags & IFF_UP))
    ns_.set_flags(ns_.board(), flags & ~unsigned(IFF_UP));
  ns_.set_carrier(ns_.board(), false);
  ns_.set_carrier(ns_.lan(), false);
}

net_device* NetBridge::device() const { return kernel::netdev_by_name(NetNamespaces::BOARD_IF); }

std::vector<int> NetBridge::fds() const {
  std::vector<int> v{ns_.lan().tap, ns_.board().rtnl};
  // The board's tap is read only while there is room for its frames.
  if (pending_.size() < kPendingMax) v.push_back(ns_.board().tap);
  return v;
}

void NetBridge::deliver_to_board_ns(const std::uint8_t* p, std::size_t n) {
  if (::write(ns_.board().tap, p, n) != static_cast<ssize_t>(n)) {
    ++stats_.write_errors;
    return;
  }
  ++stats_.to_board_ns;
  if (on_delivered && !k_.realtime()) on_delivered();
}

void NetBridge::read_lan() {
  std::uint8_t buf[kFrameMax + 64];
  for (int i = 0; i < kReadsPerRound && link_.queued() < LinkPartner::QUEUE_MAX / 2; ++i) {
    const ssize_t n = ::read(ns_.lan().tap, buf, sizeof buf);
    if (n <= 0) return;
    if (static_cast<std::size_t>(n) < 14) continue;
    if (link_.send({buf, static_cast<std::size_t>(n)})) ++stats_.from_lan;
    else ++stats_.lan_refused;
  }
}

void NetBridge::read_board() {
  const net_device* dev = device();
  for (int i = 0; i < kReadsPerRound && pending_.size() < kPendingMax; ++i) {
    if (dev && kernel::netdev_counters(dev).txq_len + pending_.size() >= kTwinQueueMax) break;
    std::vector<std::uint8_t> f;
    if (!spare_.empty()) {
      f = std::move(spare_.back());
      spare_.pop_back();
    }
    f.resize(kFrameMax + 64);
    const ssize_t n = ::read(ns_.board().tap, f.data(), f.size());
    if (n <= 0) {
      spare_.push_back(std::move(f));
      break;
    }
    f.resize(static_cast<std::size_t>(n));
    if (!dev || f.size() < 14) {
      ++stats_.board_ns_dropped;
      spare_.push_back(std::move(f));
      continue;
    }
    pending_.push_back(std::move(f));
  }
}

// The namespace's eth0 as it is now: flags, the counts behind them, MAC,
// multicast list. What differs from the last look is for the twin to follow.
void NetBridge::look_at_namespace() {
  TapState s;
  const NetSide& b = ns_.board();
  if (ns_.get_flags(b, &s.flags) != 0) return;
  if (ns_.counts(b, &s.promiscuity, &s.allmulti) != 0) {
    s.promiscuity = (s.flags & IFF_PROMISC) ? 1 : 0;
    s.allmulti = (s.flags & IFF_ALLMULTI) ? 1 : 0;
  }
  ns_.get_mac(b, s.mac.data());
  for (const auto& m : ns_.multicast(b)) s.mc.insert(m);
  s.valid = true;
  mc_looked_ns_ = twin::wall_now_ns();
  mc_looked_at_ = k_.now();
  const bool changed = !tap_.valid || s.flags != tap_.flags || s.promiscuity != tap_.promiscuity ||
                       s.allmulti != tap_.allmulti || s.mac != tap_.mac || s.mc != tap_.mc;
  tap_ = std::move(s);
  if (changed) {
    ctl_dirty_ = true;
    kick();
  }
}

// The twin's eth0 to the namespace: its presence, MAC and carrier.
void NetBridge::follow_twin() {
  net_device* dev = device();
  const NetSide& b = ns_.board();
  if (dev != dev_) {
    if (!dev && dev_) {
      // The driver went (or unbound): the namespace's eth0 goes down.
      unsigned flags = 0;
      if (ns_.get_flags(b, &flags) == 0 && (flags & IFF_UP)) ns_.set_flags(b, flags & ~unsigned(IFF_UP));
    }
    dev_ = dev;
    mc_added_.clear();
    if (dev) {
      // A new interface: the tap carries its address.
      ns_.set_mac(b, dev->dev_addr);
    }
    look_at_namespace();
  }
  const bool carrier = dev && netif_carrier_ok(dev) && netif_running(dev);
  if (!carrier_known_ || carrier != carrier_) {
    ns_.set_carrier(b, carrier);
    carrier_ = carrier;
    carrier_known_ = true;
  }
  const bool lan = link_.link_up();
  if (!lan_carrier_known_ || lan != lan_carrier_) {
    ns_.set_carrier(ns_.lan(), lan);
    lan_carrier_ = lan;
    lan_carrier_known_ = true;
  }
}

void NetBridge::pump() {
  // Link changes the namespace reports.
  bool event = false;
  char buf[8192];
  while (::recv(ns_.board().rtnl, buf, sizeof buf, MSG_DONTWAIT) > 0) event = true;
  follow_twin();
  // The multicast list changes without a report: looked at every
  // millisecond of board time and of wall time.
  if (event || twin::wall_now_ns() - mc_looked_ns_ >= kMulticastLookNs || k_.now() - mc_looked_at_ >= twin::ms(1))
    look_at_namespace();
  read_lan();
  read_board();
  if (!pending_.empty()) kick();
}

void NetBridge::kick() {
  if (call_.st && !call_.done()) return;  // the running call takes it
  call_ = proc_.start([this] { return work(); });
}

twin::Process::Call NetBridge::sync_now() {
  follow_twin();
  look_at_namespace();
  ctl_dirty_ = true;
  kick();
  return call_;
}

int NetBridge::take_open_error() {
  const int e = open_error_;
  open_error_ = 0;
  return e;
}

std::vector<std::string> NetBridge::take_notices() {
  std::vector<std::string> n;
  n.swap(notices_);
  return n;
}

// The netstack process's call (process context): the twin's eth0 follows
// the namespace's, then the waiting frames go out.
long NetBridge::work() {
  for (;;) {
    net_device* dev = device();
    if (ctl_dirty_) {
      ctl_dirty_ = false;
      if (dev) apply_control(dev);
      continue;
    }
    if (pending_.empty()) break;
    std::vector<std::uint8_t> f = std::move(pending_.front());
    pending_.pop_front();
    if (!dev) {
      ++stats_.board_ns_dropped;
    } else if (sk_buff* skb = alloc_skb(unsigned(f.size()), GFP_KERNEL)) {
      std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
      skb->dev = dev;
      skb->protocol = u16(f[12] | f[13] << 8);
      dev_queue_xmit(skb);
      ++stats_.from_board_ns;
    }
    spare_.push_back(std::move(f));
  }
  return 0;
}

void NetBridge::apply_control(net_device* dev) {
  if (!tap_.valid) return;
  const NetSide& b = ns_.board();
  // The address first: it may change only while the interface is down.
  if (std::memcmp(tap_.mac.data(), dev->dev_addr, 6) != 0) {
    if (!netif_running(dev) && !(tap_.mac[0] & 1) && std::memcmp(tap_.mac.data(), "\0\0\0\0\0\0", 6) != 0) {
      std::memcpy(dev->dev_addr, tap_.mac.data(), 6);
    } else {
      notices_.push_back(std::string("net: ") + dev->name + ": the address cannot change while it is up (EBUSY)");
      ns_.set_mac(b, dev->dev_addr);
      tap_.mac = {};
      std::memcpy(tap_.mac.data(), dev->dev_addr, 6);
    }
  }
  const bool up = tap_.flags & IFF_UP;
  unsigned flags = (dev->flags & ~unsigned(IFF_UP | IFF_PROMISC | IFF_ALLMULTI)) | (up ? IFF_UP : 0u) |
                   (tap_.promiscuity ? IFF_PROMISC : 0u) | (tap_.allmulti ? IFF_ALLMULTI : 0u);
  const unsigned now = (dev->flags & IFF_UP) | (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
  if ((flags & (IFF_UP | IFF_PROMISC | IFF_ALLMULTI)) != now) {
    const int r = dev_change_flags(dev, flags);
    if (up && !(dev->flags & IFF_UP)) {
      open_error_ = r ? r : -EIO;
      notices_.push_back(std::string("net: ") + dev->name + ": the driver's open failed (error " +
                         std::to_string(open_error_) + "); " + dev->name + " is down");
      unsigned tf = 0;
      if (ns_.get_flags(b, &tf) == 0) ns_.set_flags(b, tf & ~unsigned(IFF_UP));
      tap_.flags &= ~unsigned(IFF_UP);
    }
  }
  // The multicast list: what the namespace has that the bridge did not add
  // yet, and what it dropped.
  for (const auto& m : tap_.mc)
    if (!mc_added_.count(m) && dev_mc_add(dev, const_cast<std::uint8_t*>(m.data()), 6, 0) == 0) mc_added_.insert(m);
  for (auto it = mc_added_.begin(); it != mc_added_.end();) {
    if (tap_.mc.count(*it)) {
      ++it;
      continue;
    }
    dev_mc_delete(dev, const_cast<std::uint8_t*>(it->data()), 6, 0);
    it = mc_added_.erase(it);
  }
}

void NetBridge::start_realtime() {
  if (poller_.joinable()) return;
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (stop_fd_ < 0 || ep < 0) {
    if (ep >= 0) ::close(ep);
    return;
  }
  for (int fd : {ns_.board().tap, ns_.lan().tap, ns_.board().rtnl, stop_fd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN | (fd == stop_fd_ ? 0u : unsigned(EPOLLET));
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  auto alive = alive_;
  poller_ = std::thread([this, ep, alive] {
    for (;;) {
      epoll_event evs[4];
      const int n = epoll_wait(ep, evs, 4, 100);
      bool stop = false;
      for (int i = 0; i < n; ++i) stop |= evs[i].data.fd == stop_fd_;
      if (stop) break;
      // A tap that stayed readable (the board took only part of it) is
      // looked at again by the board's own rounds; each new arrival wakes it.
      if (n > 0 && !posted_.exchange(true)) {
        k_.post([this, alive] {
          if (!*alive) return;
          posted_ = false;
          pump();
        });
      }
    }
    ::close(ep);
  });
}

}  // namespace world
