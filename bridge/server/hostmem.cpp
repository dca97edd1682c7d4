#include "bridge/server/hostmem.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace bridge {
namespace {
constexpr std::uint64_t kPage = 4096;
constexpr int kIovMax = 64;

// One remote iovec per page: the kernel transfers whole iovecs only, so this
// makes a partial copy end exactly at the first page that faults.
template <typename Xfer>
std::size_t copy_pages(std::uint64_t addr, char* local, std::size_t n, Xfer xfer) {
  std::size_t done = 0;
  while (done < n) {
    iovec remote[kIovMax];
    int cnt = 0;
    std::size_t batch = 0;
    std::uint64_t a = addr + done;
    while (cnt < kIovMax && done + batch < n) {
      std::size_t in_page = kPage - (a % kPage);
      std::size_t len = std::min<std::size_t>(in_page, n - done - batch);
      remote[cnt].iov_base = reinterpret_cast<void*>(a);
      remote[cnt].iov_len = len;
      ++cnt;
      batch += len;
      a += len;
    }
    iovec loc{local + done, batch};
    ssize_t r = xfer(&loc, remote, cnt);
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
    if (static_cast<std::size_t>(r) < batch) break;
  }
  return done;
}
}  // namespace

std::size_t HostMemory::copy_out(std::uint64_t addr, void* dst, std::size_t n) {
  if (!range_ok(addr, n)) return 0;
  const std::size_t got = copy_pages(addr, static_cast<char*>(dst), n, [this](iovec* l, iovec* r, int cnt) {
    return process_vm_readv(pid_, l, 1, r, cnt, 0);
  });
  // What was staged is what the process will hold there.
  if (win_open_ && !staged_.empty()) {
    const std::uint64_t lo = std::max(addr, win_), hi = std::min(addr + got, win_ + staged_.size());
    if (lo < hi) std::memcpy(static_cast<char*>(dst) + (lo - addr), staged_.data() + (lo - win_), hi - lo);
  }
  return got;
}

std::size_t HostMemory::copy_in(std::uint64_t addr, const void* src, std::size_t n) {
  if (!range_ok(addr, n)) return 0;
  const char* from = static_cast<const char*>(src);
  if (win_open_ && addr < win_end_ && addr + n > win_) {
    // The window's part is staged; what lies before or after it goes to the
    // process now. A copy stops at the first byte that fails, as a kernel
    // copy does: before the window, that ends it there.
    if (addr < win_) {
      const std::size_t head = win_ - addr;
      const std::size_t got = copy_in(addr, from, head);
      if (got < head) return got;
    }
    const std::uint64_t lo = std::max(addr, win_), hi = std::min(addr + n, win_end_);
    if (lo > win_ + staged_.size()) {
      // A gap: the staged bytes would cover bytes the driver never wrote.
      // They go now, and the rest of the call copies straight.
      flush_window();
      return copy_in(addr, src, n);
    }
    if (staged_.size() < hi - win_) staged_.resize(hi - win_);
    std::memcpy(staged_.data() + (lo - win_), from + (lo - addr), hi - lo);
    if (addr + n <= win_end_) return n;
    return (win_end_ - addr) + copy_in(win_end_, from + (win_end_ - addr), addr + n - win_end_);
  }
  return copy_pages(addr, const_cast<char*>(from), n,
                    [this](iovec* l, iovec* r, int cnt) { return process_vm_writev(pid_, l, 1, r, cnt, 0); });
}

void HostMemory::read_maps() {
  writable_.clear();
  looked_ = true;
  misses_ = 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(pid_));
  FILE* f = std::fopen(path, "re");
  if (!f) return;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long lo, hi;
    char perms[8];
    if (std::sscanf(line, "%llx-%llx %7s", &lo, &hi, perms) != 3 || perms[1] != 'w') continue;
    if (!writable_.empty() && writable_.back().second == lo) writable_.back().second = hi;
    else writable_.emplace_back(lo, hi);
  }
  std::fclose(f);
}

bool HostMemory::writable(std::uint64_t addr, std::size_t n) {
  if (!range_ok(addr, n) || n == 0) return false;
  auto inside = [&] {
    auto it = std::upper_bound(writable_.begin(), writable_.end(), std::make_pair(addr, ~std::uint64_t(0)));
    if (it == writable_.begin()) return false;
    --it;
    return addr >= it->first && addr + n <= it->second;
  };
  if (inside()) return true;
  // A buffer outside every writable mapping is most often a bad one (it
  // takes the exact path); one in a new mapping is found at the next look.
  constexpr unsigned kMissesPerLook = 16;
  if (!looked_ || ++misses_ >= kMissesPerLook) {
    read_maps();
    return inside();
  }
  return false;
}

void HostMemory::open_window(std::uint64_t addr, std::size_t n) {
  win_ = addr;
  win_end_ = addr + std::min(n, kWindowMax);
  win_open_ = true;
  staged_.clear();
}

void HostMemory::flush_window() {
  win_open_ = false;
  if (!staged_.empty())
    copy_pages(win_, staged_.data(), staged_.size(),
               [this](iovec* l, iovec* r, int cnt) { return process_vm_writev(pid_, l, 1, r, cnt, 0); });
  staged_.clear();
}

bool HostMemory::range_ok(std::uint64_t addr, std::size_t n) const { return addr + n >= addr && addr + n <= kUserTop; }

}  // namespace bridge
