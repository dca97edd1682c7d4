// Console commands for the Ethernet side of the board: the interface
// (ifconfig, ip maddr), the link partner and its frames, pcap capture and
// replay, and suspend/resume of platform devices.
//
// The interface's own operations (up, down, flags, multicast list, a frame
// to send) run as system calls of the console process, as ifconfig and ip
// would make them; the link partner is the world's and is driven directly.
#include "cli/command_groups.h"

#include <hw/dm9000/dm9000.h>
#include <kernel/core.h>
#include <kernel/net.h>
#include <kernel/pktgen.h>
#include <linux/errno.h>
#include <linux/if.h>
#include <linux/netdevice.h>
#include <linux/platform_device.h>
#include <linux/skbuff.h>
#include <twin/time.h>
#include <world/link.h>
#include <world/net_bridge.h>
#include <world/netns.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace board {

namespace {

using Args = Console::Args;
constexpr std::size_t SEND_MAX = 1518;  // a frame of the stack: header, 1500 bytes, a VLAN tag
constexpr std::size_t SHOW_BYTES = 32;  // of a frame in listings

std::string mac_text(const unsigned char* a, bool upper = false) {
  char b[18];
  std::snprintf(b, sizeof b, upper ? "%02X:%02X:%02X:%02X:%02X:%02X" : "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1],
                a[2], a[3], a[4], a[5]);
  return b;
}

std::optional<std::vector<std::uint8_t>> parse_mac(const std::string& s) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (out.size() < 6) {
    if (i + 2 > s.size() || !std::isxdigit(static_cast<unsigned char>(s[i])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 1])))
      return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
    if (out.size() < 6) {
      if (i >= s.size() || (s[i] != ':' && s[i] != '-')) return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::string hex_bytes(const std::vector<std::uint8_t>& d, std::size_t max) {
  std::string out;
  char b[4];
  for (std::size_t i = 0; i < d.size() && i < max; ++i) {
    std::snprintf(b, sizeof b, "%s%02x", i ? " " : "", d[i]);
    out += b;
  }
  if (d.size() > max) out += " ...";
  return out;
}

std::string seconds(twin::ns_t t) {
  char b[32];
  std::snprintf(b, sizeof b, "%lld.%09lld", static_cast<long long>(t / twin::NS_PER_S),
                static_cast<long long>(t % twin::NS_PER_S));
  return b;
}

net_device* find_dev(Console& c, const std::string& name) {
  net_device* d = kernel::netdev_by_name(name);
  if (!d)
    c.fail("no network interface '" + name + "'" + (kernel::netdevs().empty() ? " (is dm9000_board loaded?)" : ""));
  return d;
}

// Runs fn as a system call of the console process; false (reported) when
// the call could not complete, else the result in *r.
bool kernel_call(Console& c, const std::string& what, const std::function<long()>& fn, long* r) {
  return c.console_call(
      what, [&] { return c.board().console().start(fn); }, r);
}

void show_interface(Console& c, net_device* d) {
  const net_device_stats& s = d->stats;
  const bool running = netif_running(d) && netif_carrier_ok(d);
  std::string flags;
  const struct {
    unsigned bit;
    const char* name;
  } names[] = {{IFF_UP, "UP"},
               {IFF_BROADCAST, "BROADCAST"},
               {IFF_PROMISC, "PROMISC"},
               {IFF_ALLMULTI, "ALLMULTI"},
               {IFF_MULTICAST, "MULTICAST"}};
  for (const auto& n : names) {
    if (d->flags & n.bit) flags += std::string(flags.empty() ? "" : " ") + n.name;
    if (n.bit == IFF_BROADCAST && running) flags += " RUNNING";
  }
  c.out() << d->name << std::string(d->name[4] ? 1 : 10 - std::strlen(d->name), ' ') << "Link encap:Ethernet  HWaddr "
          << mac_text(d->dev_addr, true) << "\n";
  if (world::NetBridge* n = c.board().network(); n && std::strcmp(d->name, world::NetNamespaces::BOARD_IF) == 0) {
    // The board's stack holds the addresses.
    std::string mask;
    const std::string addr = n->namespaces().addr(n->namespaces().board(), &mask);
    if (!addr.empty()) c.out() << "          inet addr:" << addr << "  Mask:" << mask << "\n";
  }
  c.out() << "          " << flags << "  MTU:" << d->mtu
          << "  Metric:1\n"
          // The counts as net-tools' ifconfig shows them: the columns of
          // /proc/net/dev, where frame sums the receive format errors and
          // carrier the transmit line errors.
          << "          RX packets:" << s.rx_packets << " errors:" << s.rx_errors
          << " dropped:" << s.rx_dropped + s.rx_missed_errors << " overruns:" << s.rx_fifo_errors
          << " frame:" << s.rx_length_errors + s.rx_over_errors + s.rx_crc_errors + s.rx_frame_errors << "\n"
          << "          TX packets:" << s.tx_packets << " errors:" << s.tx_errors << " dropped:" << s.tx_dropped
          << " overruns:" << s.tx_fifo_errors
          << " carrier:" << s.tx_carrier_errors + s.tx_aborted_errors + s.tx_window_errors + s.tx_heartbeat_errors
          << "\n"
          << "          collisions:" << s.collisions << " txqueuelen:" << d->tx_queue_len << "\n"
          << "          RX bytes:" << s.rx_bytes << "  TX bytes:" << s.tx_bytes << "\n"
          << "          Interrupt:" << d->irq << "\n";
}

// The flags as SIOCGIFFLAGS gives them, changed by one word of ifconfig;
// false for a word that is no flag.
bool change_flag(const std::string& op, unsigned* flags) {
  if (op == "up") *flags |= IFF_UP;
  else if (op == "down") *flags &= ~unsigned(IFF_UP);
  else if (op == "promisc") *flags |= IFF_PROMISC;
  else if (op == "-promisc") *flags &= ~unsigned(IFF_PROMISC);
  else if (op == "allmulti") *flags |= IFF_ALLMULTI;
  else if (op == "-allmulti") *flags &= ~unsigned(IFF_ALLMULTI);
  else return false;
  return true;
}

bool is_ipv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// With the board's stack on the host (--net), the board's eth0 is
// configured there, as ifconfig on the board would, and the twin's
// interface follows it before the command returns (the driver's open,
// stop and multicast-list operations run now).
bool follow_namespace(Console& c, world::NetBridge& n, const std::string& what) {
  long r = 0;
  if (!c.console_call(
          what, [&] { return n.sync_now(); }, &r))
    return false;
  for (const auto& note : n.take_notices()) c.out() << note << "\n";
  const int open_err = n.take_open_error();
  if (open_err) return c.syscall_result(world::NetNamespaces::BOARD_IF, open_err);
  return true;
}

// Before a command shows the interface or the chip: the twin catches up
// with what the board's programs did to the namespace's eth0.
bool catch_up(Console& c, const std::string& what) {
  world::NetBridge* n = c.board().network();
  return !n || follow_namespace(c, *n, what);
}

bool ifconfig_ns(Console& c, world::NetBridge& n, const Args& a) {
  world::NetNamespaces& ns = n.namespaces();
  const world::NetSide& side = ns.board();
  std::string addr, mask;
  unsigned flags = 0;
  int r = ns.get_flags(side, &flags);
  if (r) return c.syscall_result(a[1], r);
  const unsigned before = flags;
  for (std::size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "netmask") {
      if (i + 1 >= a.size() || !is_ipv4(a[i + 1])) return c.usage_error();
      mask = a[++i];
    } else if (is_ipv4(a[i]) && addr.empty()) {
      addr = a[i];
    } else if (!change_flag(a[i], &flags)) {
      return c.usage_error();
    }
  }
  if (!mask.empty() && addr.empty()) addr = ns.addr(side);
  if (!addr.empty()) {
    r = ns.set_addr(side, addr, mask);
    if (r) return c.syscall_result(a[1] + " " + addr, r);
  }
  if (flags != before) {
    r = ns.set_flags(side, flags);
    if (r) return c.syscall_result(a[1], r);
  }
  return follow_namespace(c, n, "ifconfig");
}

bool ifconfig_cmd(Console& c, const Args& a) {
  if (a.size() <= 2 && !catch_up(c, "ifconfig")) return false;
  if (a.size() == 1) {
    for (net_device* d : kernel::netdevs()) show_interface(c, d);
    return true;
  }
  // The words after IFACE: an address, "netmask MASK", flags.
  for (std::size_t i = 2; i < a.size(); ++i) {
    unsigned scratch = 0;
    if (a[i] == "netmask" && i + 1 < a.size() && is_ipv4(a[i + 1])) ++i;
    else if (!is_ipv4(a[i]) && !change_flag(a[i], &scratch)) return c.usage_error();
  }
  net_device* d = find_dev(c, a[1]);
  if (!d) return false;
  if (a.size() == 2) {
    show_interface(c, d);
    return true;
  }
  world::NetBridge* n = c.board().network();
  if (n && a[1] == world::NetNamespaces::BOARD_IF) return ifconfig_ns(c, *n, a);
  for (std::size_t i = 2; i < a.size(); ++i)
    if (is_ipv4(a[i]) || a[i] == "netmask")
      return c.fail(a[1] + " has no IP stack here: addresses need the board's network (tavrel-sim --net)");
  // The flags as SIOCGIFFLAGS gives them (the user's promiscuous and
  // all-multicast requests are the ones in gflags), changed, then set.
  unsigned flags = (d->flags & ~unsigned(IFF_PROMISC | IFF_ALLMULTI)) | (d->gflags & (IFF_PROMISC | IFF_ALLMULTI));
  for (std::size_t i = 2; i < a.size(); ++i)
    if (!change_flag(a[i], &flags)) return c.usage_error();
  long r = 0;
  if (!kernel_call(
          c, "ifconfig", [d, flags] { return long(dev_change_flags(d, flags)); }, &r))
    return false;
  return c.syscall_result(std::string(d->name), r);
}

bool ip_cmd(Console& c, const Args& a) {
  if (a.size() < 2 || (a[1] != "maddr" && a[1] != "maddress")) return c.usage_error();
  if (a.size() == 2 || a[2] == "show") {
    if (a.size() > 4) return c.usage_error();
    if (!catch_up(c, "ip maddr")) return false;
    for (net_device* d : kernel::netdevs()) {
      if (a.size() == 4 && a[3] != d->name) continue;
      c.out() << d->ifindex << ":\t" << d->name << "\n";
      for (dev_addr_list* m = d->mc_list; m; m = m->next)
        c.out() << "\tlink  " << mac_text(m->dmi_addr) << " users " << m->dmi_users << "\n";
    }
    return true;
  }
  if (a.size() != 5 || (a[2] != "add" && a[2] != "del")) return c.usage_error();
  net_device* d = find_dev(c, a[3]);
  if (!d) return false;
  auto mac = parse_mac(a[4]);
  if (!mac) return c.fail("bad address '" + a[4] + "' (six hex bytes, 01:00:5e:00:00:01)");
  if (!((*mac)[0] & 1)) return c.fail(a[4] + " is not a multicast address");
  const bool add = a[2] == "add";
  std::vector<std::uint8_t> m = *mac;
  if (world::NetBridge* n = c.board().network(); n && a[3] == world::NetNamespaces::BOARD_IF) {
    // On the board's stack; the twin's list follows it.
    const int e = n->namespaces().add_multi(n->namespaces().board(), m.data(), add);
    if (e) return c.syscall_result("ip maddr " + a[2] + " " + a[3], e);
    return follow_namespace(c, *n, "ip maddr");
  }
  long r = 0;
  if (!kernel_call(
          c, "ip maddr",
          [d, m, add]() mutable {
            return long(add ? dev_mc_add(d, m.data(), 6, 1) : dev_mc_delete(d, m.data(), 6, 1));
          },
          &r))
    return false;
  return c.syscall_result("ip maddr " + a[2] + " " + a[3], r);
}

bool link_sub(Console& c, const Args& a) {
  world::LinkPartner& p = c.board().link();
  if (a.size() == 2) {
    c.out() << "net link: cable " << (p.cable() ? "in" : "out");
    char adv[8];
    std::snprintf(adv, sizeof adv, "%04x", p.advertise());
    c.out() << ", partner advertises 0x" << adv;
    if (p.link_up()) c.out() << ", up " << p.mode().mbps << " " << (p.mode().full_duplex ? "full" : "half");
    else c.out() << ", down";
    c.out() << "\n";
    return true;
  }
  bool up;
  if (a[2] == "up") up = true;
  else if (a[2] == "down") up = false;
  else return c.usage_error({"link"});
  unsigned mbps = 0;
  int duplex = 0;
  for (std::size_t i = 3; i < a.size(); ++i) {
    if (a[i] == "10" || a[i] == "100") {
      if (mbps) return c.usage_error({"link"});
      mbps = a[i] == "10" ? 10 : 100;
    } else if (a[i] == "half" || a[i] == "full") {
      if (duplex) return c.usage_error({"link"});
      duplex = a[i] == "half" ? 1 : 2;
    } else {
      return c.usage_error({"link"});
    }
  }
  if (!up && (mbps || duplex)) return c.usage_error({"link"});
  p.set_link(up, mbps, duplex);
  c.out() << "net link: cable " << (up ? "in" : "out");
  if (up) {
    char adv[8];
    std::snprintf(adv, sizeof adv, "%04x", p.advertise());
    c.out() << ", partner advertises 0x" << adv;
  }
  c.out() << "\n";
  return true;
}

bool send_sub(Console& c, const Args& a) {
  if (a.size() < 4) return c.usage_error({"send"});
  net_device* d = find_dev(c, a[2]);
  if (!d) return false;
  std::string err;
  auto data = c.data_words(a, 3, &err);
  if (!data) return c.fail(err);
  if (data->size() < ETH_HLEN || data->size() > SEND_MAX)
    return c.fail("a frame is " + std::to_string(ETH_HLEN) + " to " + std::to_string(SEND_MAX) + " bytes, not " +
                  std::to_string(data->size()));
  const std::vector<std::uint8_t> bytes = *data;
  long r = 0;
  if (!kernel_call(
          c, "net send",
          [d, bytes]() -> long {
            sk_buff* skb = alloc_skb(unsigned(bytes.size()), GFP_KERNEL);
            if (!skb) return -ENOMEM;
            std::memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
            skb->dev = d;
            skb->protocol = u16(bytes[12] | bytes[13] << 8);
            return dev_queue_xmit(skb);
          },
          &r))
    return false;
  if (r < 0) return c.syscall_result("net send", r);
  static const char* const results[] = {"queued", "dropped (transmit queue full)",
                                        "dropped (interface down or without carrier)"};
  c.out() << "net: " << d->name << " " << (r >= 0 && r <= 2 ? results[r] : "?") << ", " << bytes.size() << " bytes\n";
  return true;
}

bool inject_sub(Console& c, const Args& a) {
  std::size_t i = 2;
  bool runt = false, badfcs = false;
  for (; i < a.size(); ++i) {
    if (a[i] == "runt") runt = true;
    else if (a[i] == "badfcs") badfcs = true;
    else break;
  }
  if (i >= a.size()) return c.usage_error({"inject"});
  std::string err;
  auto data = c.data_words(a, i, &err);
  if (!data) return c.fail(err);
  world::LinkPartner& p = c.board().link();
  if (data->empty() || data->size() + 4 > world::LinkPartner::FRAME_MAX)
    return c.fail("a frame is 1 to " + std::to_string(world::LinkPartner::FRAME_MAX - 4) + " bytes");
  if (!p.send(*data, badfcs, !runt)) return c.fail("the partner's queue is full");
  c.out() << "net: partner sends " << std::max<std::size_t>(data->size(), runt ? 0 : 60) << " bytes and the FCS"
          << (badfcs ? " (wrong)" : "") << (p.link_up() ? "" : "; no link: the frame is lost") << "\n";
  return true;
}

bool stats_sub(Console& c, const Args& a) {
  if (a.size() > 3) return c.usage_error({"stats"});
  for (net_device* d : kernel::netdevs()) {
    if (a.size() == 3 && a[2] != d->name) continue;
    const net_device_stats& s = d->stats;
    const kernel::NetdevCounters n = kernel::netdev_counters(d);
    c.out() << d->name << ": rx_packets " << s.rx_packets << " rx_bytes " << s.rx_bytes << " rx_crc_errors "
            << s.rx_crc_errors << " rx_length_errors " << s.rx_length_errors << " rx_fifo_errors " << s.rx_fifo_errors
            << " tx_packets " << s.tx_packets << " tx_bytes " << s.tx_bytes << "\n"
            << d->name << " stack: tx offered " << n.tx_offered << ", queued now " << n.txq_len << ", dropped: down "
            << n.tx_dropped_down << ", queue full " << n.tx_dropped_queue << ", queue reset " << n.tx_dropped_reset
            << "; busy retries " << n.tx_requeued << ", timeouts " << n.tx_timeouts << "; rx delivered "
            << n.rx_delivered << ", backlog drops " << n.rx_dropped_backlog << "\n";
  }
  if (a.size() == 3 && !kernel::netdev_by_name(a[2])) return find_dev(c, a[2]) != nullptr;
  const hw::dm9000::ChipStats& k = c.board().dm9000().stats();
  c.out() << "chip: tx " << k.tx_frames << " frames " << k.tx_bytes << " bytes, lost without link " << k.tx_no_link
          << ", cut by reset " << k.tx_aborted << "; rx " << k.rx_frames << " frames " << k.rx_bytes
          << " bytes, dropped: receiver off " << k.rx_off << ", filter " << k.rx_filtered << ", crc " << k.rx_crc
          << ", runt " << k.rx_runt << ", long " << k.rx_long << ", overflow " << k.rx_overflow << ", no link "
          << k.rx_no_link << "\n";
  const world::LinkStats& l = c.board().link().stats();
  c.out() << "partner: sent " << l.tx_frames << " frames " << l.tx_bytes << " bytes, lost " << l.tx_lost_link
          << " (link down), refused " << l.tx_queue_full << " (queue full); received " << l.rx_frames << " frames "
          << l.rx_bytes << " bytes\n";
  return true;
}

std::optional<std::size_t> count_arg(Console& c, const Args& a, std::size_t i, std::size_t def, std::size_t max) {
  if (a.size() <= i) return def;
  auto v = Console::parse_int(a[i]);
  if (!v || *v < 1 || *v > static_cast<long long>(max)) {
    c.fail("bad count '" + a[i] + "' (1 to " + std::to_string(max) + ")");
    return std::nullopt;
  }
  return static_cast<std::size_t>(*v);
}

bool wire_sub(Console& c, const Args& a) {
  if (a.size() > 3) return c.usage_error({"wire"});
  auto n = count_arg(c, a, 2, 16, world::LinkPartner::RECENT);
  if (!n) return false;
  const auto& r = c.board().link().recent();
  for (std::size_t i = r.size() > *n ? r.size() - *n : 0; i < r.size(); ++i)
    c.out() << seconds(r[i].end) << " " << (r[i].from_board ? "board->partner" : "partner->board") << " "
            << r[i].bytes.size() << " bytes: " << hex_bytes(r[i].bytes, SHOW_BYTES) << "\n";
  return true;
}

bool rx_sub(Console& c, const Args& a) {
  if (a.size() > 3) return c.usage_error({"rx"});
  auto n = count_arg(c, a, 2, 16, 64);
  if (!n) return false;
  const auto r = kernel::net_recent_rx();
  static const char* const types[] = {"host", "broadcast", "multicast", "otherhost", "outgoing"};
  for (std::size_t i = r.size() > *n ? r.size() - *n : 0; i < r.size(); ++i) {
    char proto[8];
    std::snprintf(proto, sizeof proto, "%04x", r[i].protocol);
    c.out() << seconds(r[i].t) << " " << r[i].dev << " " << (r[i].pkt_type < 5 ? types[r[i].pkt_type] : "?")
            << " proto 0x" << proto << " " << r[i].bytes.size() << " bytes: " << hex_bytes(r[i].bytes, SHOW_BYTES)
            << "\n";
  }
  return true;
}

// The chip's receive filter as its registers hold it (read without side
// effects): RCR, the individual address PAR0-5 and the multicast hash
// table MAR0-7.
bool filter_sub(Console& c, const Args& a) {
  if (a.size() != 2) return c.usage_error({"filter"});
  if (!catch_up(c, "net filter")) return false;
  using hw::dm9000::Dm9000;
  const Dm9000& chip = c.board().dm9000();
  const std::uint8_t rcr = chip.peek(Dm9000::RCR);
  char b[96];
  std::snprintf(b, sizeof b, "chip filter: RCR 0x%02x", rcr);
  c.out() << b;
  const struct {
    std::uint8_t bit;
    const char* name;
  } bits[] = {{Dm9000::RCR_RXEN, "RXEN"}, {Dm9000::RCR_PRMSC, "PRMSC"}, {Dm9000::RCR_ALL, "ALL"}};
  for (const auto& f : bits)
    if (rcr & f.bit) c.out() << " " << f.name;
  std::uint8_t par[6];
  for (int i = 0; i < 6; ++i) par[i] = chip.peek(static_cast<std::uint8_t>(Dm9000::PAR0 + i));
  c.out() << "; PAR " << mac_text(par) << "; MAR";
  for (int i = 0; i < 8; ++i) {
    std::snprintf(b, sizeof b, " %02x", chip.peek(static_cast<std::uint8_t>(Dm9000::MAR0 + i)));
    c.out() << b;
  }
  c.out() << "\n";
  return true;
}

bool capture_sub(Console& c, const Args& a) {
  world::LinkPartner& p = c.board().link();
  if (a.size() != 3) return c.usage_error({"capture"});
  if (a[2] == "off") {
    if (!p.capturing()) return c.fail("not capturing");
    const std::uint64_t frames = p.captured_frames();
    if (const util::Status s = p.capture_stop(); !s) return c.fail(s.error().message);
    c.out() << "net: " << p.capture_path() << " closed, " << frames << " frames\n";
    return true;
  }
  if (const util::Status s = p.capture_start(a[2]); !s) return c.fail(s.error().message);
  c.out() << "net: capturing to " << a[2] << "\n";
  return true;
}

bool replay_sub(Console& c, const Args& a) {
  world::LinkPartner& p = c.board().link();
  if (a.size() != 3) return c.usage_error({"replay"});
  if (a[2] == "off") {
    if (!p.replaying()) return c.fail("not replaying");
    const std::string sent = p.replay_summary();
    p.replay_stop();
    c.out() << "net: replay of " << p.replay_path() << " stopped after " << sent << "\n";
    return true;
  }
  if (const util::Status s = p.replay_start(a[2]); !s) return c.fail(s.error().message);
  c.out() << "net: replaying " << a[2] << "\n";
  return true;
}

// ---- the packet generator ----

constexpr std::uint64_t PKTGEN_COUNT_DEFAULT = 1000;  // pktgen's own default

// "6.720 us": the time between two frames.
std::string interval_text(std::uint64_t ps) {
  char b[48];
  std::snprintf(b, sizeof b, "%llu.%03llu us", static_cast<unsigned long long>(ps / 1'000'000),
                static_cast<unsigned long long>(ps % 1'000'000 / 1000));
  return b;
}

// What a run does: "eth0: 1000 frames of 60 bytes, DST from SRC, 148809 a
// second (one every 6.720 us)".
std::string pktgen_params_text(const kernel::PktgenStatus& s) {
  const kernel::PktgenParams& p = s.params;
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.0f", std::floor(1e12 / double(p.interval_ps)));
  return s.dev + ": " + (p.count ? std::to_string(p.count) : std::string("unlimited")) + " frames of " +
         std::to_string(p.size) + " bytes, " + mac_text(p.dst.data()) + " from " + mac_text(p.src.data()) + ", " +
         rate + " a second (one every " + interval_text(p.interval_ps) + ")";
}

// The run's result: "eth0 done after 3.000000 s: 446427 offered, 446427
// sent, 0 dropped (transmit queue full), 0 errors; 148809 frames a second,
// 100.0 Mbit/s on the wire". `how` replaces the state's word.
std::string pktgen_result_text(const kernel::PktgenStatus& s, const char* how = nullptr) {
  const double pps = s.pps();
  char rate[96];
  std::snprintf(rate, sizeof rate, "%.0f frames a second, %.1f Mbit/s on the wire", std::floor(pps),
                pps * double(s.params.size + 24) * 8 / 1e6);
  return s.dev + " " + (how ? how : kernel::pktgen_end_name(s.end)) + (s.running && !how ? " for " : " after ") +
         seconds(s.end_ns - s.start_ns) + " s: " + std::to_string(s.offered) + " offered, " + std::to_string(s.queued) +
         " sent, " + std::to_string(s.dropped) + " dropped (transmit queue full), " + std::to_string(s.errors) +
         " errors; " + rate;
}

// A percentage of line rate: a number above 0 and at most 100, with at
// most three decimals.
std::optional<double> parse_percent(const std::string& w) {
  std::size_t i = 0, digits = 0, decimals = 0;
  while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i, ++digits;
  if (i < w.size() && w[i] == '.')
    for (++i; i < w.size() && std::isdigit(static_cast<unsigned char>(w[i])); ++i) ++decimals;
  if (i != w.size() || digits == 0 || digits > 3 || decimals > 3) return std::nullopt;
  const double v = std::strtod(w.c_str(), nullptr);
  if (!(v > 0 && v <= 100)) return std::nullopt;
  return v;
}

bool pktgen_sub(Console& c, const Args& a, std::uint64_t* reported) {
  if (a.size() == 2) {
    const kernel::PktgenStatus s = kernel::pktgen_status();
    if (!s.run) {
      c.out() << "net: pktgen idle (no run on this board)\n";
      return true;
    }
    c.out() << "net: pktgen on " << pktgen_params_text(s) << "\n"
            << "net: pktgen on " << pktgen_result_text(s) << "\n";
    if (!s.running) *reported = s.run;
    return true;
  }
  if (a[2] == "off") {
    if (a.size() != 3) return c.usage_error({"pktgen"});
    long r = 0;
    if (!kernel_call(
            c, "net pktgen", [] { return long(kernel::pktgen_stop()); }, &r))
      return false;
    if (r == -ESRCH) return c.fail("pktgen is not running");
    if (r < 0) return c.syscall_result("net pktgen off", r);
    const kernel::PktgenStatus s = kernel::pktgen_status();
    *reported = s.run;
    c.out() << "net: pktgen on " << pktgen_result_text(s) << "\n";
    return true;
  }
  // IFACE, then KEY VALUE pairs, each key at most once.
  kernel::PktgenParams p;
  p.count = PKTGEN_COUNT_DEFAULT;
  double percent = 100;
  std::vector<std::string> seen;
  for (std::size_t i = 3; i < a.size(); i += 2) {
    const std::string& key = a[i];
    if (i + 1 >= a.size() || std::find(seen.begin(), seen.end(), key) != seen.end()) return c.usage_error({"pktgen"});
    seen.push_back(key);
    const std::string& val = a[i + 1];
    if (key == "count") {
      const auto v = Console::parse_int(val);
      if (!v || *v < 0) return c.fail("bad count '" + val + "' (0 for no limit, or a number of frames)");
      p.count = static_cast<std::uint64_t>(*v);
    } else if (key == "size") {
      const auto v = Console::parse_int(val);
      if (!v || *v < ETH_ZLEN || *v > ETH_FRAME_LEN)
        return c.fail("bad size '" + val + "' (" + std::to_string(ETH_ZLEN) + " to " + std::to_string(ETH_FRAME_LEN) +
                      " bytes, without the FCS)");
      p.size = static_cast<unsigned>(*v);
    } else if (key == "rate") {
      if (val == "line") {
        percent = 100;
      } else if (const auto v = parse_percent(val)) {
        percent = *v;
      } else {
        return c.fail("bad rate '" + val + "' (line, or a percentage of line rate above 0 and at most 100)");
      }
    } else if (key == "dst" || key == "src") {
      const auto mac = parse_mac(val);
      if (!mac) return c.fail("bad address '" + val + "' (six hex bytes, 00:1b:21:aa:bb:cc)");
      std::copy(mac->begin(), mac->end(), (key == "dst" ? p.dst : p.src).begin());
    } else {
      return c.usage_error({"pktgen"});
    }
  }
  if (!catch_up(c, "net pktgen")) return false;
  net_device* d = find_dev(c, a[2]);
  if (!d) return false;
  // Line rate at the link's speed (the chip's fastest while it is down:
  // the run is refused without carrier anyway).
  const world::LinkPartner& link = c.board().link();
  const unsigned mbps = link.link_up() ? link.mode().mbps : 100;
  p.interval_ps =
      static_cast<std::uint64_t>(std::llround(double(kernel::pktgen_wire_ps(p.size, mbps)) * 100 / percent));
  long r = 0;
  if (!kernel_call(
          c, "net pktgen", [d, p] { return long(kernel::pktgen_start(d, p)); }, &r))
    return false;
  const std::string name = d->name;
  if (r == -EBUSY) return c.fail("already running on " + kernel::pktgen_status().dev + " (net pktgen off stops it)");
  if (r == -ENETDOWN) return c.fail(name + " is down (ifconfig " + name + " up)");
  if (r == -ENOLINK) return c.fail(name + " has no carrier (the link is down: net link)");
  if (r < 0) return c.syscall_result("net pktgen " + name, r);
  c.out() << "net: pktgen on " << pktgen_params_text(kernel::pktgen_status()) << "\n";
  return true;
}

bool net_cmd(Console& c, const Args& a, std::uint64_t* pktgen_reported) {
  if (a.size() < 2) return c.usage_error();
  const std::string& sub = a[1];
  if (sub == "send") return send_sub(c, a);
  if (sub == "inject") return inject_sub(c, a);
  if (sub == "link") return link_sub(c, a);
  if (sub == "stats") return stats_sub(c, a);
  if (sub == "wire") return wire_sub(c, a);
  if (sub == "rx") return rx_sub(c, a);
  if (sub == "capture") return capture_sub(c, a);
  if (sub == "filter") return filter_sub(c, a);
  if (sub == "replay") return replay_sub(c, a);
  if (sub == "pktgen") return pktgen_sub(c, a, pktgen_reported);
  return c.usage_error();
}

Console::Handler pm_cmd(bool suspend) {
  return [suspend](Console& c, const Args& a) {
    if (a.size() != 2) return c.usage_error();
    platform_device* pdev = Console::find_device(a[1]);
    if (!pdev) return c.fail("no platform device '" + a[1] + "' (see devices)");
    long r = 0;
    if (!kernel_call(
            c, a[0],
            [pdev, suspend] { return long(suspend ? kernel::device_suspend(pdev) : kernel::device_resume(pdev)); }, &r))
      return false;
    return c.syscall_result(a[0] + " " + a[1], r);
  };
}

class NetCommands final : public CommandGroup {
 public:
  std::vector<Command> commands() override {
    return {
        {"ifconfig",
         "ifconfig [IFACE [ADDRESS [netmask MASK]] [up|down|promisc|-promisc|allmulti|-allmulti]...]",
         "show a network interface or change its flags (and, with --net, its address)",
         ifconfig_cmd,
         true,
         {}},
        {"ip",
         "ip maddr [show [IFACE]] | ip maddr add|del IFACE MAC",
         "an interface's multicast addresses",
         ip_cmd,
         true,
         {}},
        {"net",
         "net send|inject|link|stats|wire|rx|filter|capture|replay|pktgen ...\n"
         "net send IFACE DATA               the stack transmits a frame (hex bytes or \"text\", 14 to 1518 bytes)\n"
         "net inject [runt] [badfcs] DATA   the link partner sends a frame (padded to 60 unless runt; FCS added)\n"
         "net link [up|down [10|100] [half|full]]  the cable and what the partner advertises (default: all modes)\n"
         "net stats [IFACE]                 the interface's counters, the stack's, the chip's and the partner's\n"
         "net wire [N]                      the last frames on the cable, both directions, with times\n"
         "net rx [N]                        the last frames the stack received\n"
         "net filter                        the chip's receive filter: RCR, PAR, the multicast hash MAR0-7\n"
         "net capture FILE | off            pcap of both directions (virtual-time stamps, no FCS)\n"
         "net replay FILE | off             the partner plays a capture's frames at their spacing\n"
         "net pktgen IFACE [count N] [size BYTES] [rate PERCENT|line] [dst MAC] [src MAC]  the kernel's packet "
         "generator transmits N frames (default 1000; 0: until off) of BYTES (60 to 1514, default 60) at PERCENT of "
         "line rate (default line), to dst (default broadcast) from src (default the interface's address)\n"
         "net pktgen [off]                  the generator's run and its result; off stops it",
         "the Ethernet link and its frames (help net)",
         [this](Console& c, const Args& a) { return net_cmd(c, a, &pktgen_reported_); }, true,
         [](Console&, const Args& w) {
           // An interface after the sub-commands that take one.
           std::vector<std::string> names;
           if (w.size() == 2 && (w[1] == "send" || w[1] == "stats" || w[1] == "pktgen"))
             for (net_device* d : kernel::netdevs()) names.push_back(d->name);
           return names;
         }},
        {"suspend", "suspend DEVICE", "suspend a bound platform device (dm8000)", pm_cmd(true), true, {}},
        {"resume", "resume DEVICE", "resume a bound platform device (dm8000)", pm_cmd(false), true, {}},
    };
  }

  std::vector<std::string> notices(Console& c) override {
    std::vector<std::string> n = c.board().link().take_notices();
    // A generator run that ended by itself since the last look.
    const kernel::PktgenStatus s = kernel::pktgen_status();
    if (s.run && !s.running && s.run != pktgen_reported_) {
      pktgen_reported_ = s.run;
      n.push_back("net: pktgen on " + pktgen_result_text(s));
    }
    if (world::NetBridge* b = c.board().network())
      for (auto& line : b->take_notices()) n.push_back(std::move(line));
    return n;
  }

  // Captures and replays belong to the board: a restart ends them, and the
  // file of a capture is complete.
  void leave_board(Console& c) override {
    world::LinkPartner& p = c.board().link();
    for (const auto& n : p.take_notices()) c.out() << n << "\n";
    if (p.capturing()) {
      const std::uint64_t frames = p.captured_frames();
      if (const util::Status s = p.capture_stop())
        c.out() << "net: " << p.capture_path() << " closed at the restart, " << frames << " frames\n";
      else c.out() << "net: " << s.error().message << "\n";
    }
    if (p.replaying()) {
      const std::string sent = p.replay_summary();
      p.replay_stop();
      c.out() << "net: replay of " << p.replay_path() << " stopped at the restart after " << sent << "\n";
    }
    if (const kernel::PktgenStatus s = kernel::pktgen_status(); s.running)
      c.out() << "net: pktgen on " << pktgen_result_text(s, "stopped at the restart") << "\n";
  }

  // The new board's generator has made no run yet.
  void new_board(Console&) override { pktgen_reported_ = 0; }

 private:
  std::uint64_t pktgen_reported_ = 0;  // the last run whose result was shown
};

}  // namespace

std::unique_ptr<CommandGroup> net_commands() { return std::make_unique<NetCommands>(); }

}  // namespace board
