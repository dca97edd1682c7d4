// The board's network stack joined to the twin (see netns.h for the
// namespaces): one bridge a board.
//
// Frames:
//  - every frame the twin's stack receives on eth0 (what the driver handed
//    to netif_rx) is written into the board namespace's tap;
//  - every frame the board namespace sends on its eth0 is read from the tap
//    and given to dev_queue_xmit of the twin's eth0 by the board's network
//    process ("netstack", a simulated process of the twin), so it passes
//    the driver, the chip, the wire and the link partner;
//  - every frame the link partner receives is written into the LAN tap, and
//    every frame the LAN namespace sends on lan0 is sent by the partner.
//
// The interface is one: the namespace's eth0 is where it is configured (by
// the board's programs, by the console), and the twin's eth0 follows it, so
// the driver's operations run as they would under those requests:
//  - up/down -> dev_open/dev_close (the driver's open and stop); when the
//    driver's open fails, the namespace's eth0 is taken down again and a
//    notice says why;
//  - the user's promiscuous and all-multicast modes (the counts the
//    namespace keeps) -> dev_change_flags (the driver's multicast-list
//    operation, so the chip's filter follows);
//  - the link-layer multicast list (joins of programs, ip maddr) ->
//    dev_mc_add/dev_mc_delete;
//  - an address set while the twin's interface is down -> its dev_addr (as
//    eth_mac_addr); one set while it is up is refused (the tap's is put back).
// And back: the twin's eth0 gives the tap its MAC when it registers (the
// driver's random address), its carrier (the PHY's link, as mii_check_media
// sets it) is the tap's carrier, and when it goes (rmmod) the namespace's
// eth0 goes down. The LAN tap's carrier is the link partner's link.
//
// Time: pump() takes what the taps and the namespace have, once a round of
// the board loop. In real time a helper thread wakes the board as soon as
// a tap has a frame (start_realtime). In scripted runs `on_delivered` is
// called after each frame written into a tap: the session lets the programs
// the frame woke answer before the clock moves (the host kernel's own
// answers, ARP, ICMP, a TCP ACK, are in the tap before the write returns).
#pragma once
#include <twin/kernel.h>
#include <twin/process.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct net_device;

namespace world {
class LinkPartner;
class NetNamespaces;

struct NetBridgeStats {
  std::uint64_t to_board_ns = 0;       // frames written into the board tap
  std::uint64_t from_board_ns = 0;     // frames read from it, given to dev_queue_xmit
  std::uint64_t board_ns_dropped = 0;  // read while the twin had no eth0
  std::uint64_t to_lan = 0;            // frames the partner received, written into the LAN tap
  std::uint64_t from_lan = 0;          // frames read from the LAN tap, sent by the partner
  std::uint64_t lan_refused = 0;       // the partner refused them (queue full)
  std::uint64_t write_errors = 0;      // a tap refused a frame
};

class NetBridge {
 public:
  NetBridge(twin::Kernel& k, LinkPartner& link, NetNamespaces& ns);
  ~NetBridge();
  NetBridge(const NetBridge&) = delete;
  NetBridge& operator=(const NetBridge&) = delete;

  NetNamespaces& namespaces() { return ns_; }
  // The twin's eth0, or nullptr (driver not loaded).
  net_device* device() const;

  // One round of the board loop: frames from both taps, the namespace's
  // interface state to the twin's and back.
  void pump();
  // The descriptors pump() reads.
  std::vector<int> fds() const;
  // In real time: wake the board as soon as a tap or the namespace has
  // something (a thread that posts pump() to the kernel).
  void start_realtime();

  // Looks at the namespace's interface now (not at the next round) and
  // starts the twin's side following it; the call ends once the twin is in
  // step. The console waits for it after changing the interface.
  twin::Process::Call sync_now();
  // The error of the driver's open the last time the namespace brought
  // eth0 up (0: it opened), taken once.
  int take_open_error();

  // Called after each frame written into a tap (scripted runs only).
  std::function<void()> on_delivered;
  const NetBridgeStats& stats() const { return stats_; }
  std::vector<std::string> take_notices();

 private:
  struct TapState {
    bool valid = false;
    unsigned flags = 0;
    unsigned promiscuity = 0, allmulti = 0;
    std::array<std::uint8_t, 6> mac{};
    std::set<std::array<std::uint8_t, 6>> mc;
  };
  void read_lan();
  void read_board();
  void look_at_namespace();
  void follow_twin();
  void kick();
  long work();  // the netstack process's call: control changes, then frames
  void apply_control(net_device* dev);
  void deliver_to_board_ns(const std::uint8_t* p, std::size_t n);

  twin::Kernel& k_;
  LinkPartner& link_;
  NetNamespaces& ns_;
  twin::Process& proc_;
  twin::Process::Call call_;
  int rx_tap_id_ = 0;
  std::deque<std::vector<std::uint8_t>> pending_;  // from the board namespace, for dev_queue_xmit
  std::vector<std::vector<std::uint8_t>> spare_;   // buffers to reuse
  TapState tap_;
  bool ctl_dirty_ = false;
  std::int64_t mc_looked_ns_ = 0;  // wall time of the last look at the multicast list
  twin::ns_t mc_looked_at_ = 0;    // board time of it
  // The twin's side as last seen.
  net_device* dev_ = nullptr;
  bool carrier_ = false, carrier_known_ = false;
  bool lan_carrier_ = false, lan_carrier_known_ = false;
  std::set<std::array<std::uint8_t, 6>> mc_added_;  // what the bridge put on the twin's list
  int open_error_ = 0;
  std::vector<std::string> notices_;
  NetBridgeStats stats_;
  // Real time.
  std::thread poller_;
  int stop_fd_ = -1;
  std::atomic<bool> posted_{false};
  std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace world
