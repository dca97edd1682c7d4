#include "bridge/server/hostmem.h"

#include <sys/uio.h>

#include <algorithm>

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
  return copy_pages(addr, static_cast<char*>(dst), n,
                    [this](iovec* l, iovec* r, int cnt) { return process_vm_readv(pid_, l, 1, r, cnt, 0); });
}

std::size_t HostMemory::copy_in(std::uint64_t addr, const void* src, std::size_t n) {
  if (!range_ok(addr, n)) return 0;
  return copy_pages(addr, const_cast<char*>(static_cast<const char*>(src)), n,
                    [this](iovec* l, iovec* r, int cnt) { return process_vm_writev(pid_, l, 1, r, cnt, 0); });
}

bool HostMemory::range_ok(std::uint64_t addr, std::size_t n) const { return addr + n >= addr && addr + n <= kUserTop; }

}  // namespace bridge
