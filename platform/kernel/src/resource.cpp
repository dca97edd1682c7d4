// The iomem resource tree.
//
// Children of a resource are kept sorted by start address and never overlap.
// The board support inserts the platform devices' memory windows below the
// root (insert_resource), drivers claim ranges inside them
// (request_mem_region): a claim descends through non-busy resources that
// contain it and fails on a busy one or on a partial overlap.
//
// Claim records are allocated with the kernel allocator under the caller's
// module; a claim is also a Region entry of the resource ledger until it is
// released (release_resource or __release_region). release_resource only
// detaches: the caller frees the record.
#include <linux/ioport.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/module.h>
#include <kernel/core.h>

#include <cstdio>
#include <new>

struct resource iomem_resource = {0, 0xFFFFFFFFu, "PCI mem", IORESOURCE_MEM};

namespace kernel {
int insert_resource(struct resource* parent, struct resource* r);
}

namespace {

// The tree belongs to one board: a new board starts with an empty root.
struct ResourceState {
  ResourceState() { iomem_resource.child = nullptr; }
  ~ResourceState() { iomem_resource.child = nullptr; }
};
void use_tree() { (void)kernel::state<ResourceState>(); }

// Links r below root if it fits and overlaps no child; else the conflicting
// resource (root itself when r lies outside root).
resource* request_child(resource* root, resource* r) {
  if (r->end < r->start || r->start < root->start || r->end > root->end) return root;
  resource** p = &root->child;
  for (;;) {
    resource* tmp = *p;
    if (!tmp || tmp->start > r->end) {
      r->sibling = tmp;
      *p = r;
      r->parent = root;
      return nullptr;
    }
    p = &tmp->sibling;
    if (tmp->end < r->start) continue;
    return tmp;
  }
}

void claim_text(char* buf, size_t n, const resource* r) {
  std::snprintf(buf, n, "%s [%08x-%08x]", r->name ? r->name : "?", r->start, r->end);
}

}  // namespace

int request_resource(struct resource* root, struct resource* r) {
  use_tree();
  return request_child(root, r) ? -EBUSY : 0;
}

// Inserts r, adopting as children the resources it fully contains; used for
// the platform devices' windows. -EBUSY on a partial overlap.
int kernel::insert_resource(struct resource* parent, struct resource* r) {
  use_tree();
  resource* first;
  for (;; parent = first) {
    first = request_child(parent, r);
    if (!first) return 0;
    if (first == parent) return -EBUSY;
    if (first->start > r->start || first->end < r->end) break;  // r spans first
    if (first->start == r->start && first->end == r->end) break;
  }
  resource* next;
  for (next = first;; next = next->sibling) {
    if (next->start < r->start || next->end > r->end) return -EBUSY;  // partial overlap
    if (!next->sibling || next->sibling->start > r->end) break;
  }
  r->parent = parent;
  r->sibling = next->sibling;
  r->child = first;
  next->sibling = nullptr;
  for (next = first; next; next = next->sibling) next->parent = r;
  if (parent->child == first) {
    parent->child = r;
  } else {
    next = parent->child;
    while (next->sibling != first) next = next->sibling;
    next->sibling = r;
  }
  return 0;
}

struct resource* __request_region(struct resource* parent, resource_size_t start, resource_size_t n, const char* name,
                                  int flags) {
  use_tree();
  if (kernel::fail("request_mem_region")) return nullptr;
  void* mem = kzalloc(sizeof(resource), GFP_KERNEL);
  if (!mem) return nullptr;
  resource* res = new (mem) resource();
  res->name = name;
  res->start = start;
  res->end = start + n - 1;
  res->flags = IORESOURCE_BUSY | unsigned(flags);
  for (;;) {
    resource* conflict = request_child(parent, res);
    if (!conflict) break;
    if (conflict != parent) {
      parent = conflict;
      if (!(conflict->flags & IORESOURCE_BUSY)) continue;  // descend into a free window
    }
    kfree(res);
    return nullptr;
  }
  char what[160];
  claim_text(what, sizeof what, res);
  kernel::ledger_add(kernel::Res::Region, res, kernel::current_module(), what);
  return res;
}

int release_resource(struct resource* old) {
  use_tree();
  if (!old || !old->parent) {
    kernel::bug("release_resource", "resource %s is not in the resource tree", old && old->name ? old->name : "(null)");
    return -EINVAL;
  }
  for (resource** p = &old->parent->child; *p; p = &(*p)->sibling) {
    if (*p == old) {
      *p = old->sibling;
      old->parent = nullptr;
      old->sibling = nullptr;
      kernel::ledger_remove(kernel::Res::Region, old);
      return 0;
    }
  }
  return -EINVAL;
}

void __release_region(struct resource* parent, resource_size_t start, resource_size_t n) {
  use_tree();
  const resource_size_t end = start + n - 1;
  resource** p = &parent->child;
  for (;;) {
    resource* res = *p;
    if (!res) break;
    if (res->start <= start && res->end >= end) {
      if (!(res->flags & IORESOURCE_BUSY)) {
        p = &res->child;
        continue;
      }
      if (res->start != start || res->end != end) break;
      *p = res->sibling;
      kernel::ledger_remove(kernel::Res::Region, res);
      kfree(res);
      return;
    }
    p = &res->sibling;
  }
  printk(KERN_WARNING "Trying to free nonexistent resource <%08x-%08x>\n", start, end);
}
