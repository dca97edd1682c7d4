// Tracked kernel allocator: every block records its owner module and call
// site; unknown and double frees, and frees of memory that holds an armed
// timer, are BUG reports.
#pragma once
#include <linux/types.h>

#define GFP_KERNEL 0xd0u
#define GFP_ATOMIC 0x20u

void* ksim_kmalloc(size_t size, gfp_t flags, bool zero, const char* file, int line);
void kfree(const void* p);
#define kmalloc(size, flags) ksim_kmalloc((size), (flags), false, __FILE__, __LINE__)
#define kzalloc(size, flags) ksim_kmalloc((size), (flags), true, __FILE__, __LINE__)
