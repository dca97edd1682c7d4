// The iomem resource tree and platform resources.
#pragma once
#include <linux/types.h>

#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_BUSY 0x80000000
#define IORESOURCE_IRQ_HIGHEDGE (1 << 0)
#define IORESOURCE_IRQ_LOWEDGE (1 << 1)
#define IORESOURCE_IRQ_HIGHLEVEL (1 << 2)
#define IORESOURCE_IRQ_LOWLEVEL (1 << 3)

struct resource {
  resource_size_t start = 0;
  resource_size_t end = 0;
  const char* name = nullptr;
  unsigned long flags = 0;
  struct resource* parent = nullptr;
  struct resource* sibling = nullptr;
  struct resource* child = nullptr;
};

inline resource_size_t resource_size(const struct resource* r) { return r->end - r->start + 1; }

extern struct resource iomem_resource;

// Claims [start, start+n) in the iomem tree; returns the claim record
// (allocated with kmalloc) or NULL when the range is busy.
struct resource* __request_region(struct resource* parent, resource_size_t start, resource_size_t n, const char* name,
                                  int flags);
void __release_region(struct resource* parent, resource_size_t start, resource_size_t n);
int release_resource(struct resource* old);
int request_resource(struct resource* root, struct resource* r);
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
