// The packet generator (see <kernel/pktgen.h>).
//
// One record a board: the run's parameters, its counters and its timer. The
// timer is the kernel's (armed under no module), runs every tick in softirq
// context while a run goes, and queues each frame due since the last tick
// through dev_queue_xmit, so the frames meet the transmit queue, its limit
// and the driver exactly as the stack's own would. A device being
// unregistered ends the run at once (netdev.cpp calls pktgen_netdev_gone),
// so the timer never touches a device that is gone.
#include <kernel/pktgen.h>

#include <linux/errno.h>
#include <linux/if_ether.h>
#include <linux/jiffies.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/timer.h>
#include <kernel/core.h>

#include "net_internal.h"

#include <algorithm>
#include <cstring>

namespace {

struct PktgenState {
  timer_list timer{};
  net_device* dev = nullptr;  // while running
  kernel::PktgenStatus st;
  // The frame every buffer starts as: addresses, type, the header's magic.
  unsigned char frame[ETH_FRAME_LEN] = {};
  PktgenState() {
    init_timer(&timer);
    timer.function = tick;
  }
  static void tick(unsigned long);
};

PktgenState& gen() { return kernel::state<PktgenState>(); }

void put_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Frames due by board time `now`: those whose due time (interval * i,
// i from 1) has come, at most the count.
std::uint64_t due_by(const kernel::PktgenStatus& s, twin::ns_t now) {
  const auto elapsed_ps = static_cast<unsigned __int128>(now - s.start_ns) * 1000;
  auto due = static_cast<std::uint64_t>(elapsed_ps / s.params.interval_ps);
  if (s.params.count) due = std::min(due, s.params.count);
  return due;
}

void finish(PktgenState& g, kernel::PktgenEnd why, twin::ns_t end) {
  g.st.running = false;
  g.st.end = why;
  g.st.end_ns = end;
  g.dev = nullptr;
  del_timer(&g.timer);
}

// Runs in softirq context.
void PktgenState::tick(unsigned long) {
  PktgenState& g = gen();
  if (!g.st.running) return;
  net_device* dev = g.dev;
  kernel::PktgenStatus& s = g.st;
  const twin::ns_t now = kernel::K().now();
  if (!(dev->flags & IFF_UP) || !netif_running(dev)) return finish(g, kernel::PktgenEnd::Down, now);
  if (!netif_carrier_ok(dev)) return finish(g, kernel::PktgenEnd::NoCarrier, now);
  const unsigned size = s.params.size;
  for (const std::uint64_t due = due_by(s, now); s.offered < due;) {
    sk_buff* skb = alloc_skb(size, GFP_ATOMIC);
    ++s.offered;
    if (!skb) {
      ++s.errors;
      continue;
    }
    unsigned char* p = skb_put(skb, size);
    std::memcpy(p, g.frame, size);
    unsigned char* h = p + kernel::PKTGEN_HDR_OFFSET;
    put_be32(h + 4, static_cast<std::uint32_t>(s.offered));
    put_be32(h + 8, static_cast<std::uint32_t>(now / twin::NS_PER_S));
    put_be32(h + 12, static_cast<std::uint32_t>(now % twin::NS_PER_S / 1000));
    skb->dev = dev;
    skb->protocol = u16(kernel::PKTGEN_ETHERTYPE >> 8 | (kernel::PKTGEN_ETHERTYPE & 0xff) << 8);
    switch (dev_queue_xmit(skb)) {
      case NET_XMIT_SUCCESS: ++s.queued; break;
      case NET_XMIT_DROP: ++s.dropped; break;
      default: ++s.errors; break;
    }
  }
  if (s.params.count && s.offered == s.params.count) {
    const auto span_ps = static_cast<unsigned __int128>(s.params.count) * s.params.interval_ps;
    return finish(g, kernel::PktgenEnd::Count, s.start_ns + static_cast<twin::ns_t>(span_ps / 1000));
  }
  mod_timer(&g.timer, jiffies + 1);
}

}  // namespace

namespace kernel {

const char* pktgen_end_name(PktgenEnd e) {
  switch (e) {
    case PktgenEnd::Running: return "running";
    case PktgenEnd::Count: return "done";
    case PktgenEnd::Stopped: return "stopped";
    case PktgenEnd::Down: return "stopped (the interface went down)";
    case PktgenEnd::NoCarrier: return "stopped (the interface lost its carrier)";
    case PktgenEnd::Gone: return "stopped (the interface went away)";
  }
  return "?";
}

double PktgenStatus::pps() const {
  const twin::ns_t span = end_ns - start_ns;
  return span > 0 ? double(queued) * 1e9 / double(span) : 0.0;
}

int pktgen_start(net_device* dev, const PktgenParams& p) {
  PktgenState& g = gen();
  if (g.st.running) return -EBUSY;
  if (!dev || dev->reg_state != NETREG_REGISTERED) return -ENODEV;
  if (p.size < ETH_ZLEN || p.size > ETH_FRAME_LEN || p.interval_ps == 0) return -EINVAL;
  if (!(dev->flags & IFF_UP) || !netif_running(dev)) return -ENETDOWN;
  if (!netif_carrier_ok(dev)) return -ENOLINK;
  PktgenStatus s;
  s.run = g.st.run + 1;
  s.running = true;
  s.dev = dev->name;
  s.params = p;
  if (std::all_of(p.src.begin(), p.src.end(), [](std::uint8_t b) { return b == 0; }))
    std::memcpy(s.params.src.data(), dev->dev_addr, 6);
  s.start_ns = s.end_ns = K().now();
  g.st = s;
  g.dev = dev;
  std::memset(g.frame, 0, sizeof g.frame);
  std::memcpy(g.frame, s.params.dst.data(), 6);
  std::memcpy(g.frame + 6, s.params.src.data(), 6);
  g.frame[12] = PKTGEN_ETHERTYPE >> 8;
  g.frame[13] = PKTGEN_ETHERTYPE & 0xff;
  put_be32(g.frame + PKTGEN_HDR_OFFSET, PKTGEN_MAGIC);
  // The generator's timer is the kernel's, whoever starts it.
  ModuleScope scope(nullptr);
  mod_timer(&g.timer, jiffies + 1);
  return 0;
}

int pktgen_stop() {
  PktgenState& g = gen();
  if (!g.st.running) return -ESRCH;
  finish(g, PktgenEnd::Stopped, K().now());
  return 0;
}

PktgenStatus pktgen_status() {
  PktgenState& g = gen();
  PktgenStatus s = g.st;
  if (s.running) s.end_ns = K().now();
  return s;
}

void pktgen_netdev_gone(net_device* dev) {
  PktgenState& g = gen();
  if (g.st.running && g.dev == dev) finish(g, PktgenEnd::Gone, K().now());
}

}  // namespace kernel
