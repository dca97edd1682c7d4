// The board's network on the host: two network namespaces of the host
// kernel, each with a tap device, and what the twin holds of them.
//
//  - The board namespace holds the board's protocol stack (the host
//    kernel's own): its tap is named eth0 and carries the board's MAC; the
//    frames the board's driver receives are written into it, the frames its
//    stack sends are read from it (world/net_bridge.h).
//  - The LAN namespace is the far end of the board's cable: its tap (lan0)
//    takes the frames the link partner receives and gives the frames the
//    partner sends. Host tools run there (ping, curl, tshark -i lan0).
//
// Nothing is attached to the host's own network: both namespaces are new
// and hold only their loopback and their tap. The LAN side lasts as long as
// this object; the board's side is made per board (make_board), in the
// namespace the board programs' sandbox made for it where there is one.
// Without CAP_SYS_ADMIN the LAN side is made inside a user namespace of the
// twin's (the caller's uid is root in it, so that tools run there may
// configure the interfaces); where the host refuses that, create() says
// what is missing.
//
// Each namespace is held by a keeper: a child process that sits in it until
// the twin ends (it dies with the twin), so that other processes can join it
// through /proc/KEEPER/ns/net (tavrel-sim lan, board programs of attach).
// The twin itself stays in the host's namespace and acts on the namespaces
// through descriptors made inside them (the taps, a socket for interface
// ioctls, a route netlink socket that reports link changes).
//
// Timers of the namespaces' stacks that would send frames on their own on
// the wall clock are kept out of the way: IPv6 is off (no router or
// neighbour solicitations, no MLD), and a neighbour entry stays usable for a
// day without a probe. IGMP reports of multicast joins and TCP's timers stay.
#pragma once
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace world {

struct NetConfig {
  std::string board_addr = "192.168.1.10";  // the board's address on eth0
  std::string lan_addr = "192.168.1.1";     // the LAN side's address on lan0
  int prefix_len = 24;                      // of both
  // The problem with the settings, or "" (the addresses are IPv4 dotted
  // quads, the prefix 1..30, the two addresses differ and share the net).
  std::string check() const;
  std::string netmask() const;  // dotted quad of prefix_len
};

// One namespace and what the twin holds of it.
struct NetSide {
  std::string ifname;  // the tap's name in the namespace
  pid_t keeper = -1;   // the process that sits in it
  int tap = -1;        // frames (non-blocking, no packet information)
  int ctl = -1;        // an AF_INET datagram socket made inside (interface ioctls)
  int rtnl = -1;       // route netlink, link group, made inside (non-blocking): readable on a change
  int query = -1;      // route netlink made inside, for requests
  int channel = -1;    // the keeper's end of the twin: closing it ends the keeper
  int ns = -1;         // the namespace itself (/proc/KEEPER/ns/net)
  int ifindex = 0;
};

class NetNamespaces {
 public:
  static constexpr const char* BOARD_IF = "eth0";
  static constexpr const char* LAN_IF = "lan0";
  // lan0's MAC (locally administered): the same in every run.
  static constexpr std::uint8_t LAN_MAC[6] = {0x02, 0x4c, 0x41, 0x4e, 0x00, 0x01};

  // Makes the LAN namespace and its tap, addressed and up. nullptr with
  // *err saying what is missing.
  static std::unique_ptr<NetNamespaces> create(const NetConfig& cfg, std::string* err);
  // Makes the board's side (one a board): its keeper enters the namespace
  // that enter(ctx) joins (the board's sandbox's; 0 or -errno), or, without
  // `enter`, a new one (in the user namespace of the LAN side, if any); then
  // the tap eth0 there. False with *err.
  bool make_board(int (*enter)(const void* ctx), const void* ctx, std::string* err);
  void drop_board();
  bool has_board() const { return board_.tap >= 0; }
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  const NetConfig& config() const { return cfg_; }
  NetSide& board() { return board_; }
  NetSide& lan() { return lan_; }
  const NetSide& board() const { return board_; }
  const NetSide& lan() const { return lan_; }
  // The namespaces are inside a user namespace of the twin's.
  bool in_user_ns() const { return userns_ >= 0; }
  int userns_fd() const { return userns_; }

  // For a child between fork and exec (async-signal-safe): joins the user
  // namespace, if any, then the side's network namespace. 0 or -errno.
  int enter(const NetSide& side) const;

  // ---- interface control (ioctls through the side's ctl socket) ----
  // 0 or -errno.
  int get_flags(const NetSide& side, unsigned* flags) const;
  int set_flags(const NetSide& side, unsigned flags) const;
  int set_mac(const NetSide& side, const std::uint8_t mac[6]) const;
  int get_mac(const NetSide& side, std::uint8_t mac[6]) const;
  int set_addr(const NetSide& side, const std::string& addr, const std::string& netmask) const;
  // The IPv4 address and netmask of the interface; "" when it has none.
  std::string addr(const NetSide& side, std::string* netmask = nullptr) const;
  int add_multi(const NetSide& side, const std::uint8_t mac[6], bool add) const;
  int set_carrier(const NetSide& side, bool on) const;
  // The interface's promiscuity and all-multicast counts (route netlink).
  int counts(const NetSide& side, unsigned* promiscuity, unsigned* allmulti) const;
  // The link-layer multicast addresses of the interface (its dev_mcast).
  std::vector<std::array<std::uint8_t, 6>> multicast(const NetSide& side) const;

  // Why namespaces cannot be made here, or "" (a quick look at the host,
  // for tests that skip).
  static std::string unavailable();

 private:
  NetNamespaces() = default;
  NetConfig cfg_;
  NetSide board_, lan_;
  int userns_ = -1;
  int mcast_fd_ = -1;  // /proc/KEEPER/net/dev_mcast of the board side
  int mcast_lan_fd_ = -1;
};

}  // namespace world
