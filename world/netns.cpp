/*
 * Sets up and drives two network namespaces through descriptors that were opened inside them.
 * NetNamespaces fills a KeeperPlan and start_keeper forks a child, which enters or makes the
 * namespace, creates the tap and sockets, and passes them back over a socket pair with a
 * KeeperReport. The results land in a NetSide, and the interface methods then work on that side's
 * ctl, tap or query descriptor without the caller changing namespace. create has to come before
 * make_board, because the board's keeper may join the user namespace the LAN keeper made.
 * close_side undoes a side: it closes the descriptors, then kills and reaps the keeper.
 */
#include "world/netns.h"

#include "util/fdpass.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace world {

namespace {

// Where the keeper's set-up stopped (for the message).
enum Step : int {
  // Numbering starts at 1, so a report's default step of 0 names no step and step_text falls
  // through to its general wording.
  kNamespace = 1,
  kUserMap,
  kTun,
  kSockets,
  kLoopback,
};

// Crosses the socket as raw bytes between a process and its own fork, so it has to stay plain data
// without pointers.
struct KeeperReport {
  int err = 0;  // 0: the descriptors follow
  int step = 0;
};

// What a keeper child does, prepared before the fork (the child only makes
// system calls).
struct KeeperPlan {
  const char* ifname;
  // Enters the namespace to use instead of making one (0 or -errno): the
  // board's, made by its sandbox.
  int (*enter)(const void* ctx) = nullptr;
  const void* enter_ctx = nullptr;
  // Looked at only when enter is null; -1 means make a plain network namespace instead.
  int join_userns = -1;     // a user namespace to join first (the LAN keeper of an unprivileged twin)
  bool try_userns = false;  // make a user namespace if a plain network namespace is refused
  char uid_map[64];
  char gid_map[64];
  // Second choice for ping_group_range, written when the range of every group is refused.
  char own_group_range[48];
  // The tap's neighbour settings: path, value, ..., nullptr.
  const char* neigh[8];
  // Storage for the paths that neigh points to.
  char neigh_path[3][96];
};

// Needs p.ifname set beforehand. The entries of neigh point into p.neigh_path, so the plan must
// not be copied or moved afterwards. Three path and value pairs plus the closing nullptr take 7 of
// the 8 slots. The values are one day: 86400 seconds, or 86400000 for the setting counted in
// milliseconds.
void plan_neigh(KeeperPlan& p) {
  static const char* const names[] = {"base_reachable_time_ms", "delay_first_probe_time", "gc_stale_time"};
  static const char* const values[] = {"86400000", "86400", "86400"};
  int k = 0;
  for (int i = 0; i < 3; ++i) {
    std::snprintf(p.neigh_path[i], sizeof p.neigh_path[i], "/proc/sys/net/ipv4/neigh/%s/%s", p.ifname, names[i]);
    p.neigh[k++] = p.neigh_path[i];
    p.neigh[k++] = values[i];
  }
  p.neigh[k] = nullptr;
}

// The user namespace comes last because it is the optional one: a keeper that made none sends only
// the first five.
constexpr int kFds = 6;  // tap, ctl, rtnl monitor, rtnl query, net ns, user ns

// Makes a single write and counts a short one as failure, since the kernel takes a uid or gid map
// in one write only. There is no O_CREAT: a setting the host lacks gives false, which callers may
// ignore.
bool write_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, text, strlen(text));
  ::close(fd);
  return n == static_cast<ssize_t>(strlen(text));
}

void send_fds(int sock, const KeeperReport& r, const int* fds, int n) { util::send_fds(sock, &r, sizeof r, fds, n); }

[[noreturn]] void keeper_fail(int sock, int step) {
  // A report with err 0 means success, so a failure that left errno at 0 is sent as EINVAL. errno
  // must still be that of the failed call when this runs.
  KeeperReport r{errno ? errno : EINVAL, step};
  send_fds(sock, r, nullptr, 0);
  _exit(1);
}

// Reads the flags first and adds IFF_UP, so that the flags already set survive. Returns -1 with
// errno set, unlike io, which returns -errno.
int if_up(int ctl, const char* name) {
  ifreq ifr{};
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(ctl, SIOCGIFFLAGS, &ifr) < 0) return -1;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ioctl(ctl, SIOCSIFFLAGS, &ifr);
}

// The keeper: enters its namespaces, makes the tap and the sockets, hands
// them over on `sock`, then sits there until the twin closes its end (or
// dies: PR_SET_PDEATHSIG).
[[noreturn]] void keeper(int sock, const KeeperPlan& p, pid_t twin) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the twin died between the fork and the prctl, the death signal would not come any more. A
  // changed parent pid reveals that case.
  if (getppid() != twin) _exit(1);
  bool made_userns = false;
  // Three ways in: the caller's function, a user namespace that exists already, or a fresh network
  // namespace. Only the last may fall back to making a user namespace.
  if (p.enter) {
    const int r = p.enter(p.enter_ctx);
    if (r < 0) {
      errno = -r;
      keeper_fail(sock, kNamespace);
    }
  } else if (p.join_userns >= 0) {
    // The user namespace comes first: joining it gives the capabilities that the following unshare
    // needs.
    if (setns(p.join_userns, CLONE_NEWUSER) < 0) keeper_fail(sock, kNamespace);
    if (unshare(CLONE_NEWNET) < 0) keeper_fail(sock, kNamespace);
  } else if (unshare(CLONE_NEWNET) < 0) {
    // Only EPERM says that privilege is lacking; other errors would not be cured by a user
    // namespace and are reported at once.
    if (errno != EPERM || !p.try_userns) keeper_fail(sock, kNamespace);
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) < 0) keeper_fail(sock, kNamespace);
    // The order of the writes below matters: an unprivileged process may write gid_map only after
    // setgroups has been set to "deny".
    made_userns = true;
    // The twin's uid is root in it (and so are the tools run there).
    if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", p.uid_map) ||
        !write_file("/proc/self/gid_map", p.gid_map))
      keeper_fail(sock, kUserMap);
  }
  // Only what the scenario sends: no IPv6 traffic of its own, no neighbour
  // probes on the wall clock (see netns.h). /proc/sys/net is this
  // namespace's. IPv6 may be absent from the host: then it is off anyway.
  write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  // New interfaces take their settings from "default", so this has to be written before the tap is
  // created.
  write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");

  // A tap belongs to the network namespace its opener is in, so this must follow the namespace
  // steps above.
  const int tap = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (tap < 0) keeper_fail(sock, kTun);
  ifreq ifr{};
  strncpy(ifr.ifr_name, p.ifname, IFNAMSIZ - 1);
  // IFF_NO_PI leaves out the packet information header: each read or write on the tap is one bare
  // Ethernet frame.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (ioctl(tap, TUNSETIFF, &ifr) < 0) keeper_fail(sock, kTun);
  // The neigh directory of an interface exists only once the interface does, hence after
  // TUNSETIFF. Failures are ignored here, and the kernel's defaults then stay.
  for (const char* const* w = p.neigh; *w; w += 2) write_file(w[0], w[1]);
  // Programs without CAP_NET_RAW (an ordinary user's sandbox) may ping, as
  // with ICMP datagram sockets on most systems: every group, else ours.
  if (!write_file("/proc/sys/net/ipv4/ping_group_range", "0 2147483647"))
    write_file("/proc/sys/net/ipv4/ping_group_range", p.own_group_range);

  // A socket stays in the network namespace it was created in, which lets the twin use these from
  // outside.
  const int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int mon = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  const int query = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (ctl < 0 || mon < 0 || query < 0) keeper_fail(sock, kSockets);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // Only the monitor subscribes to link changes. The query socket stays out of the group, so
  // notifications do not mix with the replies that counts reads.
  sa.nl_groups = RTMGRP_LINK;
  if (bind(mon, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) keeper_fail(sock, kSockets);
  if (if_up(ctl, "lo") < 0) keeper_fail(sock, kLoopback);
  const int ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  // Passed on only when this keeper made the user namespace; in the joining case the twin holds a
  // descriptor of it already.
  const int user = made_userns ? ::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC) : -1;
  if (ns < 0 || (made_userns && user < 0)) keeper_fail(sock, kSockets);
  int fds[kFds] = {tap, ctl, mon, query, ns, user};
  send_fds(sock, KeeperReport{}, fds, made_userns ? kFds : kFds - 1);
  // The twin receives duplicates, so closing these does not affect it. The process itself still
  // keeps the namespace reachable through its /proc entry.
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  char b;
  // A read of 0 means the other end is closed and ends the wait; an interrupted read is tried
  // again.
  while (::read(sock, &b, 1) != 0 && errno == EINTR) {
  }
  _exit(0);
}

const char* step_text(int step) {
  switch (step) {
    case kNamespace: return "a network namespace";
    case kUserMap: return "the user namespace's uid map";
    case kTun: return "a tap device (/dev/net/tun)";
    case kSockets: return "sockets in the namespace";
    case kLoopback: return "the namespace's loopback";
  }
  return "the namespace";
}

// Adds a hint only where the error points to a known cause. Step kTun with ENOENT, for example,
// gives "cannot make a tap device (/dev/net/tun): No such file or directory" followed by the
// modprobe advice.
std::string missing_text(int step, int err) {
  std::string why = std::string("cannot make ") + step_text(step) + ": " + strerror(err);
  if (step == kNamespace && (err == EPERM || err == EACCES || err == ENOSPC || err == EINVAL)) {
    why += " (needs root, or unprivileged user namespaces: sysctl user.max_user_namespaces > 0";
    struct stat st {};
    // These two switches exist only on some kernels, so each is mentioned only if its file is
    // there.
    if (stat("/proc/sys/kernel/unprivileged_userns_clone", &st) == 0) why += ", kernel.unprivileged_userns_clone=1";
    if (stat("/proc/sys/kernel/apparmor_restrict_unprivileged_userns", &st) == 0)
      why += ", kernel.apparmor_restrict_unprivileged_userns=0";
    why += ")";
  } else if (step == kTun && err == ENOENT) {
    why += " (the host has no tun driver: modprobe tun)";
  }
  return why;
}

// Starts a keeper for `side` and takes its descriptors.
bool start_keeper(NetSide& side, const KeeperPlan& plan, int* userns, std::string* err) {
  int sv[2];
  // SOCK_SEQPACKET keeps message boundaries, so a report arrives as one unit, and still signals
  // the end when the peer closes.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) {
    *err = std::string("socketpair: ") + strerror(errno);
    return false;
  }
  // Taken before the fork so that the child can compare it with its parent's pid.
  const pid_t twin = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *err = std::string("fork: ") + strerror(errno);
    ::close(sv[0]);
    ::close(sv[1]);
    return false;
  }
  if (pid == 0) {
    ::close(sv[0]);
    keeper(sv[1], plan, twin);
  }
  ::close(sv[1]);
  side.keeper = pid;
  KeeperReport r;
  int fds[kFds] = {-1, -1, -1, -1, -1, -1};
  int got = 0;
  // The twin's copy of sv[1] has to be closed by now: otherwise a keeper that died without
  // reporting would leave this waiting instead of seeing the end of the channel.
  const ssize_t n = util::recv_fds(sv[0], &r, sizeof r, fds, kFds, &got);
  // Five descriptors are enough, six come with a new user namespace. On failure whatever did
  // arrive is closed and the child is reaped, so the side is left without a keeper.
  if (n != static_cast<ssize_t>(sizeof r) || r.err != 0 || got < kFds - 1) {
    *err = n == static_cast<ssize_t>(sizeof r) && r.err ? missing_text(r.step, r.err)
                                                        : std::string("the namespace keeper ended early");
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    ::close(sv[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    side.keeper = -1;
    return false;
  }
  // sv[0] stays open: closing it ends the keeper (or the twin's end does).
  side.tap = fds[0];
  side.ctl = fds[1];
  side.rtnl = fds[2];
  side.query = fds[3];
  side.ns = fds[4];
  side.channel = sv[0];
  // Left untouched when no user namespace was handed over, so the caller's initial -1 keeps its
  // meaning.
  if (fds[5] >= 0) *userns = fds[5];
  side.ifname = plan.ifname;
  ifreq ifr{};
  strncpy(ifr.ifr_name, plan.ifname, IFNAMSIZ - 1);
  // 0 marks an unknown index, as no interface has that number.
  side.ifindex = ioctl(side.ctl, SIOCGIFINDEX, &ifr) == 0 ? ifr.ifr_ifindex : 0;
  return true;
}

void close_side(NetSide& s) {
  // Each descriptor becomes -1 once closed, so closing a side twice, or one that was never
  // started, does nothing.
  for (int* fd : {&s.tap, &s.ctl, &s.rtnl, &s.query, &s.ns, &s.channel}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  // The guard is vital: kill with pid -1 would signal every process the twin may signal. waitpid
  // then keeps the killed child from staying as a zombie.
  if (s.keeper > 0) {
    kill(s.keeper, SIGKILL);
    waitpid(s.keeper, nullptr, 0);
  }
  s.keeper = -1;
}

bool parse_ipv4(const std::string& s, in_addr* out) { return inet_pton(AF_INET, s.c_str(), out) == 1; }

// Gives a zeroed request with only the name filled in. The other fields of ifreq share a union, so
// each ioctl starts from a fresh one.
ifreq named(const NetSide& side) {
  ifreq ifr{};
  strncpy(ifr.ifr_name, side.ifname.c_str(), IFNAMSIZ - 1);
  return ifr;
}

int io(int fd, unsigned long req, ifreq* ifr) { return ioctl(fd, req, ifr) < 0 ? -errno : 0; }

}  // namespace

std::string NetConfig::check() const {
  in_addr b{}, l{};
  if (!parse_ipv4(board_addr, &b)) return "the board's address '" + board_addr + "' is no IPv4 address";
  if (!parse_ipv4(lan_addr, &l)) return "the LAN side's address '" + lan_addr + "' is no IPv4 address";
  if (prefix_len < 1 || prefix_len > 30) return "the prefix length is 1 to 30, not " + std::to_string(prefix_len);
  if (b.s_addr == l.s_addr) return "the board and the LAN side need different addresses";
  const std::uint32_t mask = prefix_len == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix_len);
  const std::uint32_t hb = ntohl(b.s_addr), hl = ntohl(l.s_addr);
  if ((hb & mask) != (hl & mask)) return "the board's and the LAN side's addresses are on different networks";
  for (std::uint32_t h : {hb, hl})
    if ((h & ~mask) == 0 || (h & ~mask) == ~mask) return "an address is the network's own or its broadcast address";
  return "";
}

std::string NetConfig::netmask() const {
  const std::uint32_t mask = ~std::uint32_t(0) << (32 - prefix_len);
  in_addr a{htonl(mask)};
  char b[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

std::unique_ptr<NetNamespaces> NetNamespaces::create(const NetConfig& cfg, std::string* err) {
  const std::string bad = cfg.check();
  if (!bad.empty()) {
    *err = bad;
    return nullptr;
  }
  // From here each early return destroys the object, whose destructor closes the side and ends its
  // keeper.
  std::unique_ptr<NetNamespaces> n(new NetNamespaces());
  n->cfg_ = cfg;
  KeeperPlan lp{};
  lp.ifname = LAN_IF;
  lp.try_userns = true;
  // One line of a map: id 0 inside, the caller's id outside, one id long. For uid 1000 that is "0
  // 1000 1".
  std::snprintf(lp.uid_map, sizeof lp.uid_map, "0 %u 1\n", static_cast<unsigned>(geteuid()));
  std::snprintf(lp.gid_map, sizeof lp.gid_map, "0 %u 1\n", static_cast<unsigned>(getegid()));
  plan_neigh(lp);
  if (!start_keeper(n->lan_, lp, &n->userns_, err)) return nullptr;
  // The LAN side is addressed and up from the start, with an address of
  // its own that does not change from run to run; the board's eth0 is the
  // board's start-up's business.
  int r = n->set_mac(n->lan_, LAN_MAC);
  // Each step runs only if the ones before it succeeded, so r ends up holding the first error.
  if (r == 0) r = n->set_addr(n->lan_, cfg.lan_addr, cfg.netmask());
  unsigned flags = 0;
  if (r == 0) r = n->get_flags(n->lan_, &flags);
  if (r == 0) r = n->set_flags(n->lan_, flags | IFF_UP);
  if (r != 0) {
    *err = std::string("cannot set up the LAN side's ") + LAN_IF + ": " + strerror(-r);
    return nullptr;
  }
  char path[64];
  // /proc/PID/net shows the namespace of that process, so the twin can read the LAN side's list
  // without joining it. A failed open is not an error here; multicast() then returns an empty
  // list.
  std::snprintf(path, sizeof path, "/proc/%d/net/dev_mcast", static_cast<int>(n->lan_.keeper));
  n->mcast_lan_fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
  return n;
}

bool NetNamespaces::make_board(int (*enter)(const void* ctx), const void* ctx, std::string* err) {
  // Replaces an earlier board: its tap and keeper are gone before the new ones are made.
  drop_board();
  KeeperPlan bp{};
  bp.ifname = BOARD_IF;
  bp.enter = enter;
  bp.enter_ctx = ctx;
  bp.join_userns = enter ? -1 : userns_;
  plan_neigh(bp);
  std::snprintf(bp.own_group_range, sizeof bp.own_group_range, "%u %u", static_cast<unsigned>(getegid()),
                static_cast<unsigned>(getegid()));
  // With try_userns left false the keeper makes no user namespace, so this is expected to stay -1.
  int unused = -1;
  if (!start_keeper(board_, bp, &unused, err)) return false;
  if (unused >= 0) ::close(unused);
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/net/dev_mcast", static_cast<int>(board_.keeper));
  mcast_fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
  return true;
}

void NetNamespaces::drop_board() {
  close_side(board_);
  if (mcast_fd_ >= 0) ::close(mcast_fd_);
  mcast_fd_ = -1;
}

NetNamespaces::~NetNamespaces() {
  close_side(board_);
  close_side(lan_);
  for (int* fd : {&userns_, &mcast_fd_, &mcast_lan_fd_})
    if (*fd >= 0) ::close(*fd);
}

int NetNamespaces::enter(const NetSide& side) const {
  // The user namespace has to be joined first, since entering a network namespace it owns needs
  // capabilities in it. This moves the calling process itself, and a failure of the second step
  // leaves it in the user namespace.
  if (userns_ >= 0 && setns(userns_, CLONE_NEWUSER) < 0) return -errno;
  if (setns(side.ns, CLONE_NEWNET) < 0) return -errno;
  return 0;
}

int NetNamespaces::get_flags(const NetSide& side, unsigned* flags) const {
  ifreq ifr = named(side);
  const int r = io(side.ctl, SIOCGIFFLAGS, &ifr);
  // ifr_flags is a signed short; going through unsigned short keeps a set top bit from spreading
  // into the upper half of the result.
  if (r == 0) *flags = static_cast<unsigned short>(ifr.ifr_flags);
  return r;
}

int NetNamespaces::set_flags(const NetSide& side, unsigned flags) const {
  ifreq ifr = named(side);
  ifr.ifr_flags = static_cast<short>(flags);
  return io(side.ctl, SIOCSIFFLAGS, &ifr);
}

int NetNamespaces::set_mac(const NetSide& side, const std::uint8_t mac[6]) const {
  ifreq ifr = named(side);
  ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
  return io(side.ctl, SIOCSIFHWADDR, &ifr);
}

int NetNamespaces::get_mac(const NetSide& side, std::uint8_t mac[6]) const {
  ifreq ifr = named(side);
  const int r = io(side.ctl, SIOCGIFHWADDR, &ifr);
  if (r == 0) memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return r;
}

int NetNamespaces::set_addr(const NetSide& side, const std::string& addr, const std::string& netmask) const {
  ifreq ifr = named(side);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  if (!parse_ipv4(addr, &sin->sin_addr)) return -EINVAL;
  int r = io(side.ctl, SIOCSIFADDR, &ifr);
  if (r != 0 || netmask.empty()) return r;
  // sin still points into ifr after this reset, and ifr_netmask shares its place in the union with
  // ifr_addr.
  ifr = named(side);
  sin->sin_family = AF_INET;
  if (!parse_ipv4(netmask, &sin->sin_addr)) return -EINVAL;
  return io(side.ctl, SIOCSIFNETMASK, &ifr);
}

std::string NetNamespaces::addr(const NetSide& side, std::string* netmask) const {
  ifreq ifr = named(side);
  char b[INET_ADDRSTRLEN] = "";
  if (io(side.ctl, SIOCGIFADDR, &ifr) != 0) return "";
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr, b, sizeof b);
  std::string a = b;
  if (netmask) {
    ifr = named(side);
    netmask->clear();
    if (io(side.ctl, SIOCGIFNETMASK, &ifr) == 0) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ifr.ifr_netmask)->sin_addr, b, sizeof b);
      *netmask = b;
    }
  }
  return a;
}

int NetNamespaces::add_multi(const NetSide& side, const std::uint8_t mac[6], bool add) const {
  ifreq ifr = named(side);
  // The kernel accepts these two requests only with AF_UNSPEC, unlike set_mac, which names the
  // hardware type.
  ifr.ifr_hwaddr.sa_family = AF_UNSPEC;
  memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
  return io(side.ctl, add ? SIOCADDMULTI : SIOCDELMULTI, &ifr);
}

int NetNamespaces::set_carrier(const NetSide& side, bool on) const {
  int v = on ? 1 : 0;
  // Carrier is a property of the tap, so this goes to the tap descriptor and not to ctl.
  return ioctl(side.tap, TUNSETCARRIER, &v) < 0 ? -errno : 0;
}

// Sends one RTM_GETLINK for the side's ifindex and reads one reply from the blocking query socket.
// The sequence number is not compared, so two calls for the same side must not overlap, or one
// could take the other's reply.
int NetNamespaces::counts(const NetSide& side, unsigned* promiscuity, unsigned* allmulti) const {
  struct {
    nlmsghdr nh;
    ifinfomsg ifi;
  } rq{};
  rq.nh.nlmsg_len = sizeof rq;
  rq.nh.nlmsg_type = RTM_GETLINK;
  rq.nh.nlmsg_flags = NLM_F_REQUEST;
  rq.nh.nlmsg_seq = 1;
  rq.ifi.ifi_family = AF_UNSPEC;
  rq.ifi.ifi_index = side.ifindex;
  if (send(side.query, &rq, sizeof rq, 0) < 0) return -errno;
  alignas(nlmsghdr) char buf[16384];
  ssize_t n = recv(side.query, buf, sizeof buf, 0);
  if (n < 0) return -errno;
  *promiscuity = 0;
  *allmulti = 0;
  for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, n); nh = NLMSG_NEXT(nh, n)) {
    if (nh->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
      // Netlink already carries the error as a negative errno, so it fits this method's return
      // value unchanged.
      if (e->error) return e->error;
      continue;
    }
    if (nh->nlmsg_type != RTM_NEWLINK) continue;
    auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(nh));
    int len = static_cast<int>(IFLA_PAYLOAD(nh));
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      // Both counters are 32 bits wide, so shorter attributes cannot be either of them; memcpy
      // avoids relying on the payload's alignment.
      if (RTA_PAYLOAD(a) < sizeof(std::uint32_t)) continue;
      std::uint32_t v;
      memcpy(&v, RTA_DATA(a), sizeof v);
      if (a->rta_type == IFLA_PROMISCUITY) *promiscuity = v;
      if (a->rta_type == IFLA_ALLMULTI) *allmulti = v;
    }
    return 0;
  }
  return -EIO;
}

std::vector<std::array<std::uint8_t, 6>> NetNamespaces::multicast(const NetSide& side) const {
  std::vector<std::array<std::uint8_t, 6>> out;
  // The side is recognised by its address, so callers must pass the reference from board() or
  // lan(): a copy of the board's side would be looked up in the LAN's list.
  const int fd = &side == &board_ ? mcast_fd_ : mcast_lan_fd_;
  if (fd < 0) return out;
  std::string text;
  char buf[4096];
  // The descriptor is kept open between calls, so it is rewound to get the current list.
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // "IFINDEX NAME USERS GLOBAL-USERS HEXADDRESS" a line.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    int idx = 0, users = 0, global = 0;
    char name[IFNAMSIZ + 1] = "", hex[65] = "";
    if (std::sscanf(line.c_str(), "%d %16s %d %d %64s", &idx, name, &users, &global, hex) != 5) continue;
    // Twelve hex digits are six bytes. A line "2 eth0 1 0 01005e000001" on a side with ifindex 2
    // yields 01:00:5e:00:00:01.
    if (idx != side.ifindex || std::strlen(hex) != 12) continue;
    std::array<std::uint8_t, 6> mac{};
    bool ok = true;
    for (int i = 0; i < 6 && ok; ++i) {
      unsigned v;
      ok = std::sscanf(hex + 2 * i, "%2x", &v) == 1;
      mac[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    }
    if (ok) out.push_back(mac);
  }
  return out;
}

// Really makes both sides with the default settings and tears them down again on return, so the
// answer comes from the same steps a real run takes.
std::string NetNamespaces::unavailable() {
  std::string err;
  auto n = create(NetConfig{}, &err);
  if (n && !n->make_board(nullptr, nullptr, &err)) return err;
  return n ? "" : err;
}

}  // namespace world
