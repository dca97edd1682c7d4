// The replay's capture reader against libpcap itself: for each file of a
// table (both stamp resolutions, both byte orders, files that end inside a
// record, records past the snapshot length, a pcapng file, other versions
// and link types) every record, the end and the error text must be libpcap's.
#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "world/capture_reader.h"

namespace {
namespace fs = std::filesystem;

struct Bytes {
  std::string s;
  bool big = false;
  Bytes& u32(std::uint32_t v) {
    if (big) v = __builtin_bswap32(v);
    s.append(reinterpret_cast<const char*>(&v), 4);
    return *this;
  }
  Bytes& u16(std::uint16_t v) {
    if (big) v = __builtin_bswap16(v);
    s.append(reinterpret_cast<const char*>(&v), 2);
    return *this;
  }
  Bytes& raw(const std::string& b) {
    s += b;
    return *this;
  }
};

Bytes header(std::uint32_t magic, bool big, std::uint16_t major = 2, std::uint16_t minor = 4,
             std::uint32_t snaplen = 65535, std::uint32_t link = 1) {
  Bytes b;
  b.big = big;
  b.u32(magic).u16(major).u16(minor).u32(0).u32(0).u32(snaplen).u32(link);
  return b;
}
void record(Bytes& b, std::uint32_t sec, std::uint32_t frac, const std::string& data, std::uint32_t caplen = ~0u) {
  b.u32(sec).u32(frac).u32(caplen == ~0u ? std::uint32_t(data.size()) : caplen).u32(std::uint32_t(data.size()));
  b.raw(data);
}

std::string frame(unsigned i, std::size_t n = 60) {
  std::string f(n, '\0');
  for (std::size_t k = 0; k < n; ++k) f[k] = char(i * 7 + k);
  return f;
}

// What a reader gives, as text: one line a record, then how it ended.
template <typename Next>
std::string drain(Next next) {
  std::string out;
  for (int n = 0; n < 100000; ++n) {
    std::int64_t ts;
    const std::uint8_t* d;
    std::size_t len;
    std::string err;
    const int r = next(&ts, &d, &len, &err);
    if (r != 1) return out + (r == 0 ? "end\n" : "error: " + err + "\n");
    out += std::to_string(ts) + " " + std::to_string(len) + " " + std::string(reinterpret_cast<const char*>(d), len) +
           "\n";
  }
  return out + "runaway\n";
}

class CaptureReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("capture-reader-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string by_libpcap(const std::string& path) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
    if (!p) return std::string("open: ") + errbuf + "\n";
    std::string out = drain([&](std::int64_t* ts, const std::uint8_t** d, std::size_t* len, std::string* err) {
      pcap_pkthdr* h;
      const u_char* data;
      const int r = pcap_next_ex(p, &h, &data);
      if (r == PCAP_ERROR_BREAK) return 0;
      if (r != 1) {
        *err = pcap_geterr(p);
        return -1;
      }
      *ts = std::int64_t(h->ts.tv_sec) * 1'000'000'000 + h->ts.tv_usec;
      *d = data;
      *len = h->caplen;
      return 1;
    });
    pcap_close(p);
    return out;
  }
  static std::string by_reader(const std::string& path, bool* libpcap) {
    world::CaptureReader r;
    util::Status s = r.open(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
    if (!s) {
      *libpcap = true;  // only libpcap refuses a file
      return "open: " + s.error().message.substr(path.size() + 2) + "\n";
    }
    *libpcap = r.through_libpcap();
    return drain([&](std::int64_t* ts, const std::uint8_t** d, std::size_t* len, std::string* err) {
      const int x = r.next(ts, d, len);
      if (x < 0) *err = r.error();
      *libpcap = *libpcap || r.through_libpcap();
      return x;
    });
  }
  fs::path dir_;
};

TEST_F(CaptureReaderTest, ReadsEveryFileAsLibpcapDoes) {
  struct Case {
    const char* name;
    std::string bytes;
    bool read_here;  // the records are taken without libpcap, to the end
  };
  std::vector<Case> cases;
  for (bool big : {false, true})
    for (std::uint32_t magic : {0xa1b2c3d4u, 0xa1b23c4du}) {
      Bytes b = header(magic, big);
      for (unsigned i = 0; i < 50; ++i) record(b, 4 + i / 10, 1000 * i + 7, frame(i, 14 + i * 29));
      cases.push_back(
          {big ? (magic == 0xa1b2c3d4u ? "us-big" : "ns-big") : (magic == 0xa1b2c3d4u ? "us" : "ns"), b.s, true});
    }
  {
    // A file of some 20 MB: the reader gives back what it has read as it
    // goes.
    Bytes b = header(0xa1b23c4d, false);
    for (unsigned i = 0; i < 30000; ++i) record(b, i / 1000, i, frame(i, 60 + i % 1400));
    cases.push_back({"blocks", b.s, true});
  }
  {
    Bytes b = header(0xa1b2c3d4, false);
    record(b, 1, 2, frame(1));
    record(b, 1, 3, "");
    b.raw(std::string(9, 'x'));  // a record header cut short
    cases.push_back({"cut-header", b.s, false});
  }
  {
    Bytes b = header(0xa1b2c3d4, false);
    record(b, 1, 2, frame(1));
    Bytes tail = b;
    record(tail, 1, 3, frame(2, 100));
    tail.s.resize(tail.s.size() - 40);  // the data cut short
    cases.push_back({"cut-data", tail.s, false});
  }
  {
    Bytes b = header(0xa1b2c3d4, false, 2, 4, 64);
    record(b, 1, 2, frame(1, 60));
    record(b, 1, 3, frame(2, 100));  // past the snapshot length
    record(b, 1, 4, frame(3, 60));
    cases.push_back({"past-snaplen", b.s, false});
  }
  {
    Bytes b = header(0xa1b2c3d4, false);
    record(b, 1, 2, frame(1, 60));
    b.u32(1).u32(3).u32(300000).u32(300000);  // past what libpcap takes at all
    cases.push_back({"huge", b.s, false});
  }
  {
    Bytes b = header(0xa1b2c3d4, false, 2, 2);
    record(b, 1, 2, frame(1));
    cases.push_back({"version-2.2", b.s, false});
  }
  {
    Bytes b = header(0xa1b2c3d4, false, 2, 4, 65535, 105);
    record(b, 1, 2, frame(1));
    cases.push_back({"wifi", b.s, false});
  }
  {
    // pcapng: a section header and an interface description, then one
    // enhanced packet block.
    Bytes b;
    b.u32(0x0a0d0d0a).u32(28).u32(0x1a2b3c4d).u16(1).u16(0).u32(0xffffffff).u32(0xffffffff).u32(28);
    b.u32(1).u32(20).u16(1).u16(0).u32(65535).u32(20);
    const std::string f = frame(5, 60);
    b.u32(6).u32(32 + 60).u32(0).u32(0).u32(1000).u32(60).u32(60).raw(f).u32(32 + 60);
    cases.push_back({"pcapng", b.s, false});
  }
  cases.push_back({"empty", "", false});
  cases.push_back({"not-a-capture", "hello, world, this is no capture file", false});
  cases.push_back({"header-only", header(0xa1b23c4d, true).s, true});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.bytes);
    bool libpcap = false;
    const std::string want = by_libpcap(path);
    EXPECT_EQ(by_reader(path, &libpcap), want);
    EXPECT_EQ(libpcap, !c.read_here);
  }
}

}  // namespace
