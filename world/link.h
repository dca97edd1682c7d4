// The far end of the board's Ethernet cable: a link partner (a switch port,
// say) that negotiates with the DM9000's PHY, sends frames into the chip at
// the link's rate and takes the frames the board sends, with a capture of
// everything that crosses the link and a replay of a capture into the board.
//
// Link: the partner advertises the modes it is set to (all of 10/100,
// half/full, with pause, by default); the PHY negotiates with it. Taking the
// cable away (set_link(false)) drops the link at once.
//
// Frames from the partner: sent one after the other in the partner-to-board
// direction, each taking its wire time at the negotiated rate plus the
// interframe gap; a frame reaches the chip at its last bit. Frames are given
// without their FCS, which the partner appends (or corrupts, on request).
// The queue holds QUEUE_MAX frames; what waits or is on the wire when the
// link goes is lost and counted. Half-duplex collisions are not modelled:
// the two directions never disturb each other.
//
// Capture (pcap through libpcap, Ethernet link type, nanosecond stamps of
// virtual time): every frame that completes on the wire, both directions,
// in the order they complete, stamped with the time of its last bit, without
// the FCS (as capture tools show frames). Bounded by a size limit like the
// waveform recorder; an existing file is replaced only when it is a pcap.
//
// Replay: the frames of a capture are sent by the partner so that they end
// at their recorded spacing, the first one as soon as it can; frames that
// would overlap are sent back to back instead. The file is read a frame at a
// time. Captures and replays belong to the board: they end with it.
#pragma once
#include <hw/dm9000/dm9000.h>
#include <hw/dm9000/ether.h>
#include <twin/kernel.h>
#include <twin/ring.h>
#include <util/result.h>

#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <string>
#include <vector>

struct pcap;
struct pcap_dumper;
namespace world {
class CaptureReader;
}
typedef struct pcap_dumper pcap_dumper_t;

namespace world {

struct LinkFrame {
  twin::ns_t start = 0, end = 0;
  bool from_board = false;          // board -> partner, else partner -> board
  std::vector<std::uint8_t> bytes;  // with the FCS
};

// The last frames that crossed the link, oldest first: a ring of a fixed
// number of slots whose buffers are reused, so that recording a frame
// allocates nothing once the ring is full.
class RecentFrames {
 public:
  explicit RecentFrames(std::size_t capacity) : ring_(capacity, twin::Ring<LinkFrame>::WhenFull::DropOldest) {}
  std::size_t size() const { return ring_.size(); }
  bool empty() const { return ring_.empty(); }
  const LinkFrame& operator[](std::size_t i) const { return ring_[i]; }
  const LinkFrame& front() const { return ring_.front(); }
  const LinkFrame& back() const { return ring_.back(); }
  // Takes f as the newest frame (the oldest makes way when full); f gets
  // back a slot's old contents, whose buffer the caller may reuse.
  void push(LinkFrame& f);

 private:
  twin::Ring<LinkFrame> ring_;
};

// The partner's queue of frames to send, first in first out, in a ring that
// grows as needed: push_back() is the slot at the back for the caller to
// fill (it holds an old frame, whose buffer the new one reuses).
using FrameQueue = twin::Ring<hw::dm9000::WireFrame>;

struct LinkStats {
  std::uint64_t tx_frames = 0, tx_bytes = 0;  // partner -> board, completed on the wire
  std::uint64_t rx_frames = 0, rx_bytes = 0;  // board -> partner
  std::uint64_t tx_lost_link = 0;             // queued or on the wire when the link went, or sent without link
  std::uint64_t tx_queue_full = 0;
};

class LinkPartner : public hw::dm9000::Medium {
 public:
  static constexpr std::size_t QUEUE_MAX = 4096;
  static constexpr std::size_t FRAME_MAX = 9018;  // with the FCS
  static constexpr std::size_t RECENT = 256;      // frames kept for inspection
  static constexpr std::uint64_t CAPTURE_LIMIT_DEFAULT = std::uint64_t(256) << 20;
  static constexpr std::uint16_t ALL_MODES = 0x05E1;
  static constexpr std::size_t MIN_DATA = 60;  // without the FCS

  LinkPartner(twin::Kernel& k, hw::dm9000::Dm9000& chip);
  ~LinkPartner() override;  // closes a capture, stops a replay
  LinkPartner(const LinkPartner&) = delete;
  LinkPartner& operator=(const LinkPartner&) = delete;

  // ---- link ----
  // Cable in (up) or out. mbps 0: both speeds; duplex: 0 both, 1 half, 2 full.
  void set_link(bool up, unsigned mbps = 0, int duplex = 0);
  bool cable() const { return cable_; }
  std::uint16_t advertise() const { return advertise_; }
  bool link_up() const { return link_; }  // negotiated with the PHY
  hw::dm9000::LinkMode mode() const { return mode_; }

  // ---- frames ----
  // Queues a frame (without FCS; 1 to FRAME_MAX - 4 bytes). Shorter than 60
  // bytes it is padded with zeros as a MAC pads, unless pad is false (a
  // runt). bad_fcs sends a wrong FCS. False when the queue is full or the
  // frame too long.
  bool send(std::span<const std::uint8_t> frame, bool bad_fcs = false, bool pad = true);
  // Called when the partner's wire is idle and nothing is queued: returns
  // a frame to send next (empty: nothing). Keeps the partner's direction at
  // line rate for benchmarks.
  void set_generator(std::function<std::vector<std::uint8_t>()> gen);
  std::size_t queued() const { return queue_.size(); }
  // The last frames that crossed the link, both directions, oldest first.
  const RecentFrames& recent() const { return recent_; }
  // Called for every frame the board sends, at its last bit.
  void on_board_frame(std::function<void(const LinkFrame&)> fn) { board_fn_ = std::move(fn); }
  const LinkStats& stats() const { return stats_; }

  // ---- capture ----
  util::Status capture_start(const std::string& path);
  util::Status capture_stop();  // an error when the file could not be written fully
  bool capturing() const { return dumper_ != nullptr; }
  const std::string& capture_path() const { return cap_path_; }
  std::uint64_t captured_frames() const { return cap_frames_; }
  void set_capture_limit(std::uint64_t bytes) { cap_limit_ = bytes; }

  // ---- replay ----
  util::Status replay_start(const std::string& path);
  void replay_stop();
  bool replaying() const { return replay_ != nullptr; }
  const std::string& replay_path() const { return rep_path_; }
  std::uint64_t replayed_frames() const { return rep_frames_; }
  // The frames sent so far, and those cut to FRAME_MAX, refused at a full
  // queue or lost without a link while the replay ran:
  // "N frames[, C of them cut to 9014 bytes][, R refused (...)][, L lost (no link)]"
  // (L is "all" when every frame sent was lost).
  std::string replay_summary() const;

  // Notices of captures and replays that ended on their own (limit, write
  // error, end of file); the caller shows them once.
  std::vector<std::string> take_notices();

  // ---- Medium (the chip's side) ----
  void frame_from_chip(const hw::dm9000::WireFrame& f, twin::ns_t start, twin::ns_t end) override;
  void link_changed(bool up, hw::dm9000::LinkMode mode) override;

 private:
  void kick();  // starts the next frame if the wire is free
  void tx_done();
  void record(LinkFrame& f);  // f gets back a buffer to reuse
  void capture(const LinkFrame& f);
  void end_capture(const std::string& why);
  void replay_next();  // reads and schedules the next frame of the capture
  void replay_send();
  void drop_queue();

  twin::Kernel& k_;
  hw::dm9000::Dm9000& chip_;
  bool cable_ = true;
  std::uint16_t advertise_ = ALL_MODES;
  bool link_ = false;
  hw::dm9000::LinkMode mode_{};
  // Transmitter (partner -> board).
  FrameQueue queue_;
  hw::dm9000::FcsMemo fcs_memo_;  // a generator sends the same frame again and again
  bool busy_ = false;
  twin::ns_t free_at_ = 0;
  twin::ns_t cur_start_ = 0;
  hw::dm9000::WireFrame cur_;   // on the wire
  hw::dm9000::WireFrame done_;  // the frame the chip is being given
  LinkFrame rec_;               // a frame on its way into recent_ (and its buffer after)
  twin::EventId tx_ev_, kick_ev_;
  std::function<std::vector<std::uint8_t>()> gen_;
  std::function<void(const LinkFrame&)> board_fn_;
  RecentFrames recent_{RECENT};
  LinkStats stats_;
  // Capture.
  pcap* cap_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
  std::string cap_path_;
  std::uint64_t cap_frames_ = 0, cap_bytes_ = 0;
  std::uint64_t cap_limit_ = CAPTURE_LIMIT_DEFAULT;
  // Replay.
  std::unique_ptr<CaptureReader> replay_;
  std::string rep_path_;
  std::uint64_t rep_frames_ = 0;
  std::uint64_t rep_cut_ = 0, rep_refused_ = 0;
  std::uint64_t rep_lost_base_ = 0;  // tx_lost_link when the replay started
  bool rep_have_first_ = false;
  twin::ns_t rep_base_ = 0, rep_first_ts_ = 0;
  std::vector<std::uint8_t> rep_frame_;
  twin::EventId rep_ev_;
  std::vector<std::string> notices_;
};

}  // namespace world
