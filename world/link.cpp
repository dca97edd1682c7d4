// The Ethernet link partner (see link.h).
#include "world/link.h"
#include "world/capture_reader.h"

#include "world/host_files.h"

#include <pcap/pcap.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace world {

using hw::dm9000::frame_time_ns;
using hw::dm9000::ifg_ns;

LinkPartner::LinkPartner(twin::Kernel& k, hw::dm9000::Dm9000& chip) : k_(k), chip_(chip) {
  chip_.set_medium(this);
  chip_.phy().set_partner({cable_, advertise_});
}

LinkPartner::~LinkPartner() {
  for (twin::EventId* ev : {&tx_ev_, &kick_ev_, &rep_ev_})
    if (*ev) k_.events().cancel(*ev);
  (void)capture_stop();  // nobody is left to tell
  replay_stop();
  chip_.set_medium(nullptr);
}

// ---- containers ----

void RecentFrames::push(LinkFrame& f) {
  LinkFrame& slot = ring_.push_back();
  std::swap(slot.start, f.start);
  std::swap(slot.end, f.end);
  std::swap(slot.from_board, f.from_board);
  slot.bytes.swap(f.bytes);
}

// ---- link ----

void LinkPartner::set_link(bool up, unsigned mbps, int duplex) {
  std::uint16_t adv = 0x0001;  // selector: IEEE 802.3
  if (mbps == 0 && duplex == 0) {
    adv = ALL_MODES;
  } else {
    const bool fast = mbps != 10, slow = mbps != 100, half = duplex != 2, full = duplex != 1;
    if (fast && full) adv |= hw::dm9000::Phy::AN_100FULL;
    if (fast && half) adv |= hw::dm9000::Phy::AN_100HALF;
    if (slow && full) adv |= hw::dm9000::Phy::AN_10FULL;
    if (slow && half) adv |= hw::dm9000::Phy::AN_10HALF;
  }
  cable_ = up;
  advertise_ = adv;
  chip_.phy().set_partner({cable_, advertise_});
}

void LinkPartner::link_changed(bool up, hw::dm9000::LinkMode mode) {
  const bool fell = link_ && !up;
  link_ = up;
  mode_ = mode;
  if (fell) drop_queue();
  if (up) kick();
}

void LinkPartner::drop_queue() {
  stats_.tx_lost_link += queue_.size() + (busy_ ? 1 : 0);
  queue_.clear();
  if (busy_) {
    k_.events().cancel(tx_ev_);
    tx_ev_ = {};
    busy_ = false;
  }
}

// ---- partner -> board ----

bool LinkPartner::send(std::span<const std::uint8_t> frame, bool bad_fcs, bool pad) {
  if (frame.empty() || frame.size() + hw::dm9000::FCS_BYTES > FRAME_MAX) return false;
  if (queue_.size() >= QUEUE_MAX) {
    ++stats_.tx_queue_full;
    return false;
  }
  const std::size_t n = pad ? std::max(frame.size(), MIN_DATA) : frame.size();  // padded as a MAC pads
  // The FCS of the caller's bytes where they are the whole frame: read there,
  // before the queue's slot (which may have left the cache) is written.
  const bool whole = n == frame.size();
  const std::uint32_t fcs = whole ? fcs_memo_.fcs_of(frame) : 0;
  hw::dm9000::WireFrame& p = queue_.push_back();
  p.bytes.resize(n + hw::dm9000::FCS_BYTES);
  std::uint8_t* b = p.bytes.data();
  std::memcpy(b, frame.data(), frame.size());
  std::memset(b + frame.size(), 0, n - frame.size());
  p.dribble = false;
  p.fcs_known = true;
  p.fcs = whole ? fcs : fcs_memo_.fcs_of(std::span<const std::uint8_t>(b, n));
  hw::dm9000::put_fcs(b + n, p.fcs);
  if (bad_fcs) p.bytes.back() ^= 0xFF;
  // A generator sends many frames in a row: the slots the next ones fill,
  // into the cache meanwhile (the next one's buffer, the one after's record).
  if (const hw::dm9000::WireFrame* next = queue_.spare(1)) __builtin_prefetch(next->bytes.data(), 1);
  if (const hw::dm9000::WireFrame* after = queue_.spare(2)) __builtin_prefetch(after, 1);
  kick();
  return true;
}

void LinkPartner::set_generator(std::function<std::vector<std::uint8_t>()> gen) {
  gen_ = std::move(gen);
  kick();
}

void LinkPartner::kick() {
  if (busy_) return;
  if (queue_.empty() && gen_ && link_) {
    std::vector<std::uint8_t> f = gen_();
    if (!f.empty()) send(f);
    return;  // send() kicked again
  }
  if (queue_.empty()) return;
  if (!link_) {
    // Nobody hears a frame sent without a link.
    stats_.tx_lost_link += queue_.size();
    queue_.clear();
    return;
  }
  const twin::ns_t now = k_.now();
  if (free_at_ > now) {
    // The interframe gap of the previous frame.
    if (!kick_ev_)
      kick_ev_ = k_.events().at(free_at_, [this] {
        kick_ev_ = {};
        kick();
      });
    return;
  }
  std::swap(cur_, queue_.front());
  queue_.pop_front();
  // The frame's bytes are read when it has arrived, the next frame's record
  // when it goes: into the cache meanwhile (the queue is long and its slots
  // have left it).
  __builtin_prefetch(cur_.bytes.data());
  if (!queue_.empty()) __builtin_prefetch(&queue_.front(), 1);
  busy_ = true;
  cur_start_ = now;
  tx_ev_ = k_.events().at(now + frame_time_ns(cur_.bytes.size(), mode_.mbps), [this] { tx_done(); });
}

void LinkPartner::tx_done() {
  tx_ev_ = {};
  busy_ = false;
  const twin::ns_t now = k_.now();
  free_at_ = now + ifg_ns(mode_.mbps);
  ++stats_.tx_frames;
  stats_.tx_bytes += cur_.bytes.size();
  std::swap(done_, cur_);
  chip_.receive(done_);
  rec_.start = cur_start_;
  rec_.end = now;
  rec_.from_board = false;
  std::swap(rec_.bytes, done_.bytes);
  record(rec_);
  kick();
}

// ---- board -> partner ----

void LinkPartner::frame_from_chip(const hw::dm9000::WireFrame& wf, twin::ns_t start, twin::ns_t end) {
  ++stats_.rx_frames;
  stats_.rx_bytes += wf.bytes.size();
  rec_.start = start;
  rec_.end = end;
  rec_.from_board = true;
  rec_.bytes.assign(wf.bytes.begin(), wf.bytes.end());
  if (board_fn_) board_fn_(rec_);
  record(rec_);
}

void LinkPartner::record(LinkFrame& f) {
  if (dumper_) capture(f);
  recent_.push(f);
}

// ---- capture ----

namespace {
constexpr std::uint32_t PCAP_MAGIC_US = 0xa1b2c3d4, PCAP_MAGIC_NS = 0xa1b23c4d;
// A pcapng file starts with a section header block, whose type reads the
// same in either byte order.
constexpr std::uint32_t PCAPNG_SHB = 0x0a0d0d0a;
constexpr std::uint64_t PCAP_FILE_HEADER = 24, PCAP_RECORD_HEADER = 16;

// A capture file (pcap or pcapng): the kind `net capture` may replace.
bool is_pcap(const std::string& path) {
  std::uint32_t magic = 0;
  std::size_t got = 0;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    got = std::fread(&magic, 1, sizeof magic, f);
    std::fclose(f);
  }
  const std::uint32_t swapped = __builtin_bswap32(magic);
  return got == 4 && (magic == PCAP_MAGIC_US || magic == PCAP_MAGIC_NS || swapped == PCAP_MAGIC_US ||
                      swapped == PCAP_MAGIC_NS || magic == PCAPNG_SHB);
}
}  // namespace

util::Status LinkPartner::capture_start(const std::string& path) {
  if (dumper_) {
    return util::error("already capturing to " + cap_path_ + " (net capture off first)");
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return util::error(path + " exists and is not a regular file; not overwritten");
    }
    if (st.st_size > 0 && !is_pcap(path)) {
      return util::error(path + " exists and is not a pcap or pcapng file; not overwritten");
    }
  }
  cap_ = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, int(FRAME_MAX), PCAP_TSTAMP_PRECISION_NANO);
  if (!cap_) {
    return util::error("libpcap could not make a capture handle");
  }
  dumper_ = pcap_dump_open(cap_, path.c_str());
  if (!dumper_) {
    util::Error e = util::error(pcap_geterr(cap_));
    pcap_close(cap_);
    cap_ = nullptr;
    return e;
  }
  cap_path_ = path;
  cap_frames_ = 0;
  cap_bytes_ = PCAP_FILE_HEADER;
  return {};
}

void LinkPartner::capture(const LinkFrame& f) {
  if (!dumper_) return;
  const std::size_t n = f.bytes.size() >= hw::dm9000::FCS_BYTES ? f.bytes.size() - hw::dm9000::FCS_BYTES : 0;
  if (cap_bytes_ + PCAP_RECORD_HEADER + n > cap_limit_) {
    end_capture("size limit of " + std::to_string(cap_limit_) + " bytes reached");
    return;
  }
  pcap_pkthdr h{};
  h.ts.tv_sec = f.end / twin::NS_PER_S;
  h.ts.tv_usec = f.end % twin::NS_PER_S;  // nanoseconds: the handle's precision
  h.caplen = h.len = unsigned(n);
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, f.bytes.data());
  ++cap_frames_;
  cap_bytes_ += PCAP_RECORD_HEADER + n;
}

void LinkPartner::end_capture(const std::string& why) {
  const std::uint64_t frames = cap_frames_;
  const util::Status s = capture_stop();
  notices_.push_back("net: capture " + cap_path_ + " ended: " + why + ", " + std::to_string(frames) + " frames" +
                     (s ? "" : " (" + s.error().message + ")"));
}

util::Status LinkPartner::capture_stop() {
  if (!dumper_) return {};
  pcap_dumper_t* d = dumper_;
  bool ok = pcap_dump_flush(d) == 0;
  std::FILE* f = pcap_dump_file(d);
  ok = ok && f && !std::ferror(f);
  pcap_dump_close(d);
  pcap_close(cap_);
  dumper_ = nullptr;
  cap_ = nullptr;
  if (!ok) return util::error("could not write " + cap_path_ + " completely");
  return {};
}

// ---- replay ----

util::Status LinkPartner::replay_start(const std::string& path) {
  if (replay_) {
    return util::error("already replaying " + rep_path_ + " (net replay off first)");
  }
  // A FIFO or a device would hold the board in libpcap's reads.
  std::string err;
  const int fd = open_regular_file(path, &err);
  if (fd < 0) return util::error(err);
  auto reader = std::make_unique<CaptureReader>();
  if (util::Status s = reader->open(fd, path); !s) return s;
  if (reader->datalink() != DLT_EN10MB)
    return util::error(path + " is not an Ethernet capture (link type " + std::to_string(reader->datalink()) + ")");
  replay_ = std::move(reader);
  rep_path_ = path;
  rep_frames_ = rep_cut_ = rep_refused_ = 0;
  rep_lost_base_ = stats_.tx_lost_link;
  rep_have_first_ = false;
  replay_next();
  return {};
}

void LinkPartner::replay_next() {
  std::int64_t ts = 0;
  const std::uint8_t* data = nullptr;
  std::size_t caplen = 0;
  int r;
  for (;;) {
    r = replay_->next(&ts, &data, &caplen);
    if (r != 1 || caplen > 0) break;  // skip empty records
  }
  if (r != 1) {
    const std::string why = r == 0 ? "done" : "read error: " + replay_->error();
    notices_.push_back("net: replay of " + rep_path_ + " " + why + ", " + replay_summary());
    replay_stop();
    return;
  }
  // The partner sends at most FRAME_MAX bytes with the FCS: a longer
  // record goes out cut to that, and is counted as cut.
  const std::size_t n = std::min<std::size_t>(caplen, FRAME_MAX - hw::dm9000::FCS_BYTES);
  if (n < caplen) ++rep_cut_;
  rep_frame_.assign(data, data + n);
  const twin::ns_t now = k_.now();
  const unsigned mbps = link_ ? mode_.mbps : 100;
  const twin::ns_t dur =
      frame_time_ns(std::max<std::size_t>(n + hw::dm9000::FCS_BYTES, hw::dm9000::MIN_FRAME_BYTES), mbps);
  if (!rep_have_first_) {
    rep_have_first_ = true;
    rep_first_ts_ = ts;
    rep_base_ = now + dur;  // the first frame ends as soon as it can
  }
  // Start so that the frame ends at its recorded offset; a frame that
  // would start in the past goes now (and waits for the wire if need be).
  const twin::ns_t start = std::max(now, rep_base_ + (ts - rep_first_ts_) - dur);
  rep_ev_ = k_.events().at(start, [this] { replay_send(); });
}

void LinkPartner::replay_send() {
  rep_ev_ = {};
  if (send(rep_frame_)) ++rep_frames_;
  else ++rep_refused_;
  replay_next();
}

std::string LinkPartner::replay_summary() const {
  std::string s = std::to_string(rep_frames_) + " frames";
  if (rep_cut_)
    s += ", " + std::to_string(rep_cut_) + " of them cut to " + std::to_string(FRAME_MAX - hw::dm9000::FCS_BYTES) +
         " bytes";
  if (rep_refused_) s += ", " + std::to_string(rep_refused_) + " refused (the partner's queue was full)";
  // Sent while the cable has no link: nobody heard them.
  const std::uint64_t lost = std::min(stats_.tx_lost_link - rep_lost_base_, rep_frames_);
  if (lost) s += ", " + (lost == rep_frames_ ? std::string("all") : std::to_string(lost)) + " lost (no link)";
  return s;
}

void LinkPartner::replay_stop() {
  if (rep_ev_) k_.events().cancel(rep_ev_);
  rep_ev_ = {};
  replay_.reset();
}

std::vector<std::string> LinkPartner::take_notices() {
  std::vector<std::string> out;
  out.swap(notices_);
  return out;
}

}  // namespace world
