// The kernel's tracked allocator (kmalloc, kzalloc, kfree).
//
// Every block records the module that allocated it, its size and its call
// site, and is entered in the resource ledger so that a module unloaded with
// blocks still allocated is reported. Freed blocks are poisoned and held in
// a bounded quarantine before their host memory is given back, so that a
// double free is recognised as such instead of hitting a reused address.
//
// A kfree that would corrupt the kernel (unknown pointer, double free, a block
// still holding an armed timer or a live character device) is a BUG report
// and the block is not freed: the twin carries on with the memory intact.
#include <linux/slab.h>
#include <linux/cdev.h>
#include <linux/module.h>
#include <kernel/core.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

namespace kernel {
// Defined in chrdev.cpp: an added cdev lies inside [p, p+n).
bool chrdev_added_within(const void* p, size_t n, std::string* what);
}  // namespace kernel

namespace {

constexpr unsigned GFP_WAIT = 0x10u;           // __GFP_WAIT: the caller may sleep
constexpr size_t KMALLOC_MAX_SIZE = 4u << 20;  // largest general cache (4 MB)
constexpr unsigned char POISON_FREE = 0x6b;
constexpr size_t QUARANTINE_BLOCKS_MAX = 1024;
constexpr size_t QUARANTINE_BYTES_MAX = 8u << 20;

struct Block {
  size_t size;
  ::module* owner;
  const char* file;
  int line;
};

struct SlabState {
  std::unordered_map<const void*, Block> live;
  // Freed, not yet returned to the host: address -> block as it was.
  std::unordered_map<const void*, Block> freed;
  std::deque<const void*> quarantine;  // oldest first
  // Blocks whose kfree was refused: a timer or cdev inside may still be
  // referenced while the board runs, so their memory goes with the board.
  std::unordered_map<const void*, Block> kept;
  size_t quarantine_bytes = 0;

  ~SlabState() {
    for (auto& [p, b] : live) std::free(const_cast<void*>(p));
    for (const void* p : quarantine) std::free(const_cast<void*>(p));
    for (auto& [p, b] : kept) std::free(const_cast<void*>(p));
  }

  void retire(const void* p, const Block& b) {
    std::memset(const_cast<void*>(p), POISON_FREE, b.size);
    freed.emplace(p, b);
    quarantine.push_back(p);
    quarantine_bytes += b.size;
    while (quarantine.size() > QUARANTINE_BLOCKS_MAX || quarantine_bytes > QUARANTINE_BYTES_MAX) {
      const void* old = quarantine.front();
      quarantine.pop_front();
      auto it = freed.find(old);
      quarantine_bytes -= it->second.size;
      freed.erase(it);
      std::free(const_cast<void*>(old));
    }
  }
};

SlabState& slab() { return kernel::state<SlabState>(); }

const char* owner_name(const ::module* m) { return m && m->name ? m->name : "kernel"; }

// "fpga_uart.cpp" of a __FILE__ path: log lines must not depend on where the
// tree was checked out.
const char* base_name(const char* path) {
  if (!path) return "?";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

void* ksim_kmalloc(size_t size, gfp_t flags, bool zero, const char* file, int line) {
  if (flags & GFP_WAIT) kernel::might_sleep(zero ? "kzalloc" : "kmalloc");
  if (kernel::fail("kmalloc")) return nullptr;  // kzalloc is the same service
  if (size > KMALLOC_MAX_SIZE) return nullptr;  // no general cache that large

  SlabState& s = slab();
  void* p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  if (zero) std::memset(p, 0, size);
  else std::memset(p, 0x5a, size);  // uninitialised memory is not conveniently zero
  ::module* owner = kernel::current_module();
  file = base_name(file);
  s.live.emplace(p, Block{size, owner, file, line});
  char what[256];
  std::snprintf(what, sizeof what, "%zu bytes from %s:%d", size, file, line);
  kernel::ledger_add(kernel::Res::Memory, p, owner, what);
  return p;
}

void kfree(const void* p) {
  if (!p) return;
  SlabState& s = slab();
  auto it = s.live.find(p);
  if (it == s.live.end()) {
    const Block* gone = nullptr;
    if (auto f = s.freed.find(p); f != s.freed.end()) gone = &f->second;
    else if (auto k = s.kept.find(p); k != s.kept.end()) gone = &k->second;
    if (gone)
      kernel::bug("bad kfree", "double free of %zu bytes from %s:%d (owner %s)", gone->size, gone->file, gone->line,
                  owner_name(gone->owner));
    else
      kernel::bug("bad kfree", "kfree of a pointer that kmalloc did not return (caller %s)",
                  owner_name(kernel::current_module()));
    return;
  }
  const Block b = it->second;
  std::string what;
  if (kernel::armed_timer_within(p, b.size, &what)) {
    kernel::bug("kfree of armed timer", "%s in %zu-byte block from %s:%d; block kept", what.c_str(), b.size, b.file,
                b.line);
  } else if (kernel::chrdev_added_within(p, b.size, &what)) {
    kernel::bug("kfree of live cdev", "%s in %zu-byte block from %s:%d; block kept", what.c_str(), b.size, b.file,
                b.line);
  } else {
    s.live.erase(it);
    kernel::ledger_remove(kernel::Res::Memory, p);
    s.retire(p, b);
    return;
  }
  // Refused: the block leaves the allocator's books but its memory stays.
  s.live.erase(it);
  kernel::ledger_remove(kernel::Res::Memory, p);
  s.kept.emplace(p, b);
}
