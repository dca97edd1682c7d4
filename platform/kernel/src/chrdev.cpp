// Character-device number regions and the cdev map.
//
// Regions: a major number's ranges of minors, owned by name. A dynamic
// region takes the highest major from 254 down that no region uses yet; a
// fixed region may share a major with others as long as its minors do not
// overlap theirs. unregister_chrdev_region gives back exactly the ranges it
// names (anything else stays registered, and so shows at module unload).
//
// The cdev map answers "which cdev serves this device number" for open: the
// smallest added range that contains the number (the newest of equals).
#include <linux/cdev.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <kernel/core.h>

#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace kernel {
cdev* chrdev_lookup(ksim_dev_t devt);
bool chrdev_added_within(const void* p, size_t n, std::string* what);
}  // namespace kernel

namespace {

constexpr unsigned CHRDEV_MAJOR_DYN_MAX = 254;
constexpr unsigned MAJOR_MAX = (1u << (32 - MINORBITS)) - 1;

struct Region {
  unsigned major;
  unsigned baseminor;
  unsigned minorct;
  std::string name;
};

struct ChrdevState {
  std::list<std::unique_ptr<Region>> regions;
  std::vector<cdev*> map;  // added cdevs, oldest first
};
ChrdevState& cs() { return kernel::state<ChrdevState>(); }

bool mapped(const ChrdevState& s, const cdev* p) {
  for (const cdev* c : s.map)
    if (c == p) return true;
  return false;
}

bool major_used(const ChrdevState& s, unsigned major) {
  for (const auto& r : s.regions)
    if (r->major == major) return true;
  return false;
}

// One region within one major; 0 on success with *out the record.
int register_one(unsigned major, unsigned baseminor, unsigned minorct, const char* name, Region** out) {
  ChrdevState& s = cs();
  if (major == 0) {
    unsigned i = CHRDEV_MAJOR_DYN_MAX;
    for (; i > 0; --i)
      if (!major_used(s, i)) break;
    if (i == 0) return -EBUSY;
    major = i;
  }
  if (major > MAJOR_MAX || minorct == 0 || u64(baseminor) + minorct > (1u << MINORBITS)) return -EINVAL;
  for (const auto& r : s.regions) {
    if (r->major != major) continue;
    const u64 a0 = baseminor, a1 = u64(baseminor) + minorct;
    const u64 b0 = r->baseminor, b1 = u64(r->baseminor) + r->minorct;
    if (a0 < b1 && b0 < a1) return -EBUSY;
  }
  auto rec = std::make_unique<Region>(Region{major, baseminor, minorct, name ? name : ""});
  Region* r = rec.get();
  s.regions.push_back(std::move(rec));
  char what[128];
  std::snprintf(what, sizeof what, "char device region %u:%u-%u \"%s\"", major, baseminor, baseminor + minorct - 1,
                r->name.c_str());
  kernel::ledger_add(kernel::Res::ChrdevRegion, r, kernel::current_module(), what);
  *out = r;
  return 0;
}

void unregister_one(unsigned major, unsigned baseminor, unsigned minorct) {
  ChrdevState& s = cs();
  for (auto it = s.regions.begin(); it != s.regions.end(); ++it) {
    Region* r = it->get();
    if (r->major == major && r->baseminor == baseminor && r->minorct == minorct) {
      kernel::ledger_remove(kernel::Res::ChrdevRegion, r);
      s.regions.erase(it);
      return;
    }
  }
}

}  // namespace

int alloc_chrdev_region(ksim_dev_t* dev, unsigned baseminor, unsigned count, const char* name) {
  if (kernel::fail("alloc_chrdev_region")) return -ENOMEM;
  Region* r = nullptr;
  const int err = register_one(0, baseminor, count, name, &r);
  if (err) return err;
  *dev = MKDEV(r->major, r->baseminor);
  return 0;
}

// A range that crosses majors is registered as one region per major.
int register_chrdev_region(ksim_dev_t from, unsigned count, const char* name) {
  const u64 to = u64(from) + count;
  if (count == 0 || MAJOR(from) == 0) return -EINVAL;
  for (u64 n = from; n < to;) {
    const u64 next = std::min<u64>(u64(MAJOR(u32(n)) + 1) << MINORBITS, to);
    Region* r = nullptr;
    const int err = register_one(MAJOR(u32(n)), MINOR(u32(n)), unsigned(next - n), name, &r);
    if (err) {
      for (u64 m = from; m < n;) {
        const u64 mnext = std::min<u64>(u64(MAJOR(u32(m)) + 1) << MINORBITS, to);
        unregister_one(MAJOR(u32(m)), MINOR(u32(m)), unsigned(mnext - m));
        m = mnext;
      }
      return err;
    }
    n = next;
  }
  return 0;
}

void unregister_chrdev_region(ksim_dev_t from, unsigned count) {
  const u64 to = u64(from) + count;
  for (u64 n = from; n < to;) {
    const u64 next = std::min<u64>(u64(MAJOR(u32(n)) + 1) << MINORBITS, to);
    unregister_one(MAJOR(u32(n)), MINOR(u32(n)), unsigned(next - n));
    n = next;
  }
}

void cdev_init(struct cdev* p, const struct file_operations* fops) {
  if (mapped(cs(), p)) {
    // Re-initialising a mapped cdev would leave the map pointing at it.
    kernel::bug("cdev_init", "cdev for %u:%u initialised again while added", MAJOR(p->dev), MINOR(p->dev));
    cdev_del(p);
  }
  *p = cdev{};
  p->ops = fops;
}

int cdev_add(struct cdev* p, ksim_dev_t dev, unsigned count) {
  if (kernel::fail("cdev_add")) return -ENOMEM;
  if (mapped(cs(), p)) {
    kernel::bug("cdev_add", "cdev for %u:%u added twice", MAJOR(p->dev), MINOR(p->dev));
    return -EBUSY;
  }
  p->dev = dev;
  p->count = count;
  p->added = true;
  cs().map.push_back(p);
  char what[96];
  std::snprintf(what, sizeof what, "cdev %u:%u (%u numbers)", MAJOR(dev), MINOR(dev), count);
  kernel::ledger_add(kernel::Res::Cdev, p, kernel::current_module(), what);
  return 0;
}

void cdev_del(struct cdev* p) {
  auto& map = cs().map;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (*it == p) {
      map.erase(it);
      kernel::ledger_remove(kernel::Res::Cdev, p);
      break;
    }
  }
  p->added = false;
}

cdev* kernel::chrdev_lookup(ksim_dev_t devt) {
  cdev* best = nullptr;
  for (cdev* c : cs().map) {
    if (devt - c->dev < c->count && (!best || c->count <= best->count)) best = c;
  }
  return best;
}

bool kernel::chrdev_added_within(const void* p, size_t n, std::string* what) {
  const auto* lo = static_cast<const char*>(p);
  for (cdev* c : cs().map) {
    const auto* at = reinterpret_cast<const char*>(c);
    if (at >= lo && at < lo + n) {
      if (what) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "cdev %u:%u still added", MAJOR(c->dev), MINOR(c->dev));
        *what = buf;
      }
      return true;
    }
  }
  return false;
}
