// A process's user address space as the kernel's copy routines see it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace twin {
class UserMemory {
 public:
  virtual ~UserMemory() = default;
  // Copy n bytes; stop at the first byte that is not mapped (or, for
  // writes, not writable). Return the number of bytes copied.
  virtual std::size_t copy_out(std::uint64_t addr, void* dst, std::size_t n) = 0;
  virtual std::size_t copy_in(std::uint64_t addr, const void* src, std::size_t n) = 0;
  // access_ok: the range lies in the user part of the address space.
  virtual bool range_ok(std::uint64_t addr, std::size_t n) const;
  static constexpr std::uint64_t TASK_SIZE = 0xBF000000ull;  // 3 GB user space (ARM)
};

// Simulated memory for in-process processes: page-granular mappings with
// read/write protection.
class PagedUserMemory : public UserMemory {
 public:
  static constexpr std::uint64_t PAGE = 4096;
  enum Prot { NONE = 0, READ = 1, WRITE = 2, RW = 3 };
  // Maps n bytes (rounded up to pages) at a fresh address; returns it.
  std::uint64_t map(std::size_t n, int prot = RW);
  // Maps at a fixed page-aligned address.
  void map_at(std::uint64_t addr, std::size_t n, int prot = RW);
  void unmap(std::uint64_t addr, std::size_t n);
  void protect(std::uint64_t addr, std::size_t n, int prot);
  std::size_t copy_out(std::uint64_t addr, void* dst, std::size_t n) override;
  std::size_t copy_in(std::uint64_t addr, const void* src, std::size_t n) override;
  // Direct access for the harness (ignores protection; the pages must exist).
  void poke(std::uint64_t addr, const void* src, std::size_t n);
  void peek(std::uint64_t addr, void* dst, std::size_t n) const;
  std::size_t mapped_bytes() const { return pages_.size() * PAGE; }

 private:
  struct Page {
    std::vector<std::uint8_t> bytes;
    int prot;
  };
  Page* page(std::uint64_t addr);
  const Page* page(std::uint64_t addr) const;
  std::map<std::uint64_t, Page> pages_;  // by page address
  std::uint64_t next_ = 0x00010000;
};
}  // namespace twin
