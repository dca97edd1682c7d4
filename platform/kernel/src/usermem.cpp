#include <twin/usermem.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace twin {

bool UserMemory::range_ok(std::uint64_t addr, std::size_t n) const {
  return addr <= TASK_SIZE && n <= TASK_SIZE - addr;
}

PagedUserMemory::Page* PagedUserMemory::page(std::uint64_t addr) {
  auto it = pages_.find(addr & ~(PAGE - 1));
  return it == pages_.end() ? nullptr : &it->second;
}

const PagedUserMemory::Page* PagedUserMemory::page(std::uint64_t addr) const {
  auto it = pages_.find(addr & ~(PAGE - 1));
  return it == pages_.end() ? nullptr : &it->second;
}

std::uint64_t PagedUserMemory::map(std::size_t n, int prot) {
  const std::uint64_t len = std::max<std::uint64_t>(PAGE, (n + PAGE - 1) & ~(PAGE - 1));
  const std::uint64_t addr = next_;
  map_at(addr, len, prot);
  // Leave an unmapped guard page after every mapping, so that overruns fault.
  next_ = addr + len + PAGE;
  return addr;
}

void PagedUserMemory::map_at(std::uint64_t addr, std::size_t n, int prot) {
  if (addr & (PAGE - 1)) throw std::invalid_argument("map_at: unaligned");
  for (std::uint64_t a = addr; a < addr + n; a += PAGE) pages_[a] = Page{std::vector<std::uint8_t>(PAGE, 0), prot};
  if (addr + n + PAGE > next_) next_ = ((addr + n + PAGE - 1) & ~(PAGE - 1)) + PAGE;
}

void PagedUserMemory::unmap(std::uint64_t addr, std::size_t n) {
  for (std::uint64_t a = addr & ~(PAGE - 1); a < addr + n; a += PAGE) pages_.erase(a);
}

void PagedUserMemory::protect(std::uint64_t addr, std::size_t n, int prot) {
  for (std::uint64_t a = addr & ~(PAGE - 1); a < addr + n; a += PAGE)
    if (Page* p = page(a)) p->prot = prot;
}

std::size_t PagedUserMemory::copy_out(std::uint64_t addr, void* dst, std::size_t n) {
  std::size_t done = 0;
  auto* d = static_cast<std::uint8_t*>(dst);
  while (done < n) {
    const Page* p = page(addr + done);
    if (!p || !(p->prot & READ)) break;
    const std::uint64_t off = (addr + done) & (PAGE - 1);
    const std::size_t chunk = std::min<std::size_t>(n - done, PAGE - off);
    std::memcpy(d + done, p->bytes.data() + off, chunk);
    done += chunk;
  }
  return done;
}

std::size_t PagedUserMemory::copy_in(std::uint64_t addr, const void* src, std::size_t n) {
  std::size_t done = 0;
  const auto* s = static_cast<const std::uint8_t*>(src);
  while (done < n) {
    Page* p = page(addr + done);
    if (!p || !(p->prot & WRITE)) break;
    const std::uint64_t off = (addr + done) & (PAGE - 1);
    const std::size_t chunk = std::min<std::size_t>(n - done, PAGE - off);
    std::memcpy(p->bytes.data() + off, s + done, chunk);
    done += chunk;
  }
  return done;
}

void PagedUserMemory::poke(std::uint64_t addr, const void* src, std::size_t n) {
  const auto* s = static_cast<const std::uint8_t*>(src);
  for (std::size_t i = 0; i < n; ++i) {
    Page* p = page(addr + i);
    if (!p) throw std::out_of_range("poke: unmapped user address");
    p->bytes[(addr + i) & (PAGE - 1)] = s[i];
  }
}

void PagedUserMemory::peek(std::uint64_t addr, void* dst, std::size_t n) const {
  auto* d = static_cast<std::uint8_t*>(dst);
  for (std::size_t i = 0; i < n; ++i) {
    const Page* p = page(addr + i);
    if (!p) throw std::out_of_range("peek: unmapped user address");
    d[i] = p->bytes[(addr + i) & (PAGE - 1)];
  }
}

}  // namespace twin
