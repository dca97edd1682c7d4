#include "world/capture_reader.h"

#include <errno.h>
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace world {
namespace {
constexpr std::uint32_t kMagicUs = 0xa1b2c3d4, kMagicNs = 0xa1b23c4d;
constexpr std::size_t kFileHeader = 24, kRecordHeader = 16;
constexpr std::uint32_t kLinkEthernet = 1;
// The largest record libpcap takes in an Ethernet capture.
constexpr std::uint32_t kMaxCaplen = 262144;
// What has been read is given back in pieces this large.
constexpr std::size_t kGiveBack = 4 << 20;

std::uint32_t u32(const std::uint8_t* p, bool swapped) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return swapped ? __builtin_bswap32(v) : v;
}
std::uint16_t u16(const std::uint8_t* p, bool swapped) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return swapped ? __builtin_bswap16(v) : v;
}
}  // namespace

CaptureReader::~CaptureReader() {
  unmap();
  if (p_) pcap_close(p_);
  if (fd_ >= 0) ::close(fd_);
}

void CaptureReader::unmap() {
  if (map_) ::munmap(const_cast<std::uint8_t*>(map_), size_);
  map_ = nullptr;
}

util::Status CaptureReader::open_libpcap(std::uint64_t skip) {
  const int fd = ::dup(fd_);
  std::FILE* fp = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
  if (!fp || std::fseek(fp, 0, SEEK_SET) != 0) {
    util::Error e = util::error("cannot read " + path_ + ": " + std::strerror(errno));
    if (fp) std::fclose(fp);
    else if (fd >= 0) ::close(fd);
    return e;
  }
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  p_ = pcap_fopen_offline_with_tstamp_precision(fp, PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (!p_) {
    std::fclose(fp);
    return util::error(path_ + ": " + errbuf);
  }
  // The records taken here already, which libpcap reads as they were read.
  pcap_pkthdr* h;
  const u_char* d;
  for (std::uint64_t i = 0; i < skip; ++i)
    if (pcap_next_ex(p_, &h, &d) != 1) break;
  unmap();
  return {};
}

util::Status CaptureReader::open(int fd, const std::string& path) {
  fd_ = fd;
  path_ = path;
  std::uint8_t h[kFileHeader];
  const ssize_t n = ::pread(fd_, h, sizeof h, 0);
  bool ours = n == static_cast<ssize_t>(sizeof h);
  if (ours) {
    const std::uint32_t magic = u32(h, false);
    swapped_ = magic == __builtin_bswap32(kMagicUs) || magic == __builtin_bswap32(kMagicNs);
    nano_ = magic == kMagicNs || magic == __builtin_bswap32(kMagicNs);
    ours = (magic == kMagicUs || magic == kMagicNs || swapped_) && u16(h + 4, swapped_) == 2 &&
           u16(h + 6, swapped_) == 4 && u32(h + 20, swapped_) == kLinkEthernet;
    snaplen_ = u32(h + 16, swapped_);
    if (snaplen_ == 0 || snaplen_ > kMaxCaplen) snaplen_ = kMaxCaplen;
  }
  struct stat st;
  void* m = MAP_FAILED;
  if (ours && ::fstat(fd_, &st) == 0 && st.st_size > 0)
    m = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd_, 0);
  if (m == MAP_FAILED) return open_libpcap(0);
  map_ = static_cast<const std::uint8_t*>(m);
  size_ = static_cast<std::size_t>(st.st_size);
  ::madvise(m, size_, MADV_SEQUENTIAL);
  pos_ = kFileHeader;
  return {};
}

int CaptureReader::datalink() const { return p_ ? pcap_datalink(p_) : DLT_EN10MB; }

int CaptureReader::next(std::int64_t* ts_ns, const std::uint8_t** data, std::size_t* caplen) {
  if (!p_) {
    const std::size_t left = size_ - pos_;
    if (left == 0) return 0;  // the end, between records
    if (left >= kRecordHeader) {
      const std::uint8_t* h = map_ + pos_;
      const std::uint32_t cap = u32(h + 8, swapped_);
      if (cap <= snaplen_ && cap <= left - kRecordHeader) {
        const std::uint32_t sec = u32(h, swapped_), frac = u32(h + 4, swapped_);
        *ts_ns = std::int64_t(sec) * 1'000'000'000 + std::int64_t(frac) * (nano_ ? 1 : 1000);
        *data = h + kRecordHeader;
        *caplen = cap;
        pos_ += kRecordHeader + cap;
        ++records_;
        // The pages behind the record before this one are not looked at again.
        if (pos_ - dropped_ >= 2 * kGiveBack) {
          const std::size_t upto = (pos_ - kGiveBack) & ~std::size_t(4095);
          ::madvise(const_cast<std::uint8_t*>(map_) + dropped_, upto - dropped_, MADV_DONTNEED);
          dropped_ = upto;
        }
        return 1;
      }
    }
    // Not plainly well formed: libpcap says what it is, from here on.
    if (util::Status s = open_libpcap(records_); !s) {
      err_ = s.error().message;
      return -1;
    }
  }
  pcap_pkthdr* h = nullptr;
  const u_char* d = nullptr;
  const int r = pcap_next_ex(p_, &h, &d);
  if (r == PCAP_ERROR_BREAK) return 0;
  if (r != 1) {
    err_ = pcap_geterr(p_);
    return -1;
  }
  ++records_;
  *ts_ns = std::int64_t(h->ts.tv_sec) * 1'000'000'000 + std::int64_t(h->ts.tv_usec);
  *data = d;
  *caplen = h->caplen;
  return 1;
}

std::string CaptureReader::error() const { return err_; }

}  // namespace world
