// The records of a capture file, in order, for the link partner's replay.
//
// A classic pcap file (microsecond or nanosecond stamps, either byte order,
// version 2.4, Ethernet link type) is mapped and its records are taken
// where they lie: libpcap reads every record with two stdio reads, which at
// line rate is a good share of the board's run. What has been read is given
// back to the page cache as the replay goes, so a long capture does not
// stay resident.
// Anything else (pcapng, other versions or link types), and any record that
// is not plainly well formed (a file that ends inside a record, a length past
// the snapshot length), is left to libpcap from that record on, so that the
// replay reads, ends or fails exactly as libpcap would have it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/result.h"

struct pcap;

namespace world {

class CaptureReader {
 public:
  CaptureReader() = default;
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  // Takes `fd` (a regular file, open for reading); the error says what
  // libpcap says of a file it cannot read.
  util::Status open(int fd, const std::string& path);
  // The file's link type as libpcap names it (DLT_*).
  int datalink() const;
  // 1: the next record (`data` valid until the next call; `ts_ns` the stamp
  // in nanoseconds); 0: the end of the file; -1: a read error (error()).
  int next(std::int64_t* ts_ns, const std::uint8_t** data, std::size_t* caplen);
  std::string error() const;
  // Whether libpcap reads the records (tests).
  bool through_libpcap() const { return p_ != nullptr; }

 private:
  util::Status open_libpcap(std::uint64_t skip);
  void unmap();
  int fd_ = -1;
  std::string path_;
  pcap* p_ = nullptr;
  const std::uint8_t* map_ = nullptr;
  std::size_t size_ = 0, pos_ = 0;
  std::size_t dropped_ = 0;  // bytes before this were given back
  bool swapped_ = false, nano_ = false;
  std::uint32_t snaplen_ = 0;
  std::uint64_t records_ = 0;  // taken so far
  std::string err_;
};

}  // namespace world
