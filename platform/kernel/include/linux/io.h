// MMIO accessors. Addresses are bus addresses in the kernel's virtual space:
// the fixed mappings (GPIO 0xF4500000, PWM 0xF4300000, SROM 0xF5100000) and
// windows from ioremap. Each access is decoded to the model that owns the
// physical address, traced, and is a preemption point. An access outside
// every mapping, or through an unmapped window, is an oops.
#pragma once
#include <linux/types.h>

u8 readb(iomem_ptr addr);
u16 readw(iomem_ptr addr);
u32 readl(iomem_ptr addr);
void writeb(u8 v, iomem_ptr addr);
void writew(u16 v, iomem_ptr addr);
void writel(u32 v, iomem_ptr addr);
#define __raw_readb readb
#define __raw_readw readw
#define __raw_readl readl
#define __raw_writeb writeb
#define __raw_writew writew
#define __raw_writel writel
#define ioread8 readb
#define ioread16 readw
#define ioread32 readl
#define iowrite8 writeb
#define iowrite16 writew
#define iowrite32 writel
// The repeated reads store into kernel memory; a destination inside a socket
// buffer is checked against the buffer's end (a BUG report naming the
// caller's file and line when the block would run past it).
void __raw_readsb(iomem_ptr addr, void* data, int count, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE());
void __raw_readsw(iomem_ptr addr, void* data, int count, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE());
void __raw_readsl(iomem_ptr addr, void* data, int count, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE());
void __raw_writesb(iomem_ptr addr, const void* data, int count);
void __raw_writesw(iomem_ptr addr, const void* data, int count);
void __raw_writesl(iomem_ptr addr, const void* data, int count);
#define readsb __raw_readsb
#define readsw __raw_readsw
#define readsl __raw_readsl
#define writesb __raw_writesb
#define writesw __raw_writesw
#define writesl __raw_writesl

iomem_ptr ioremap(phys_addr_t phys, size_t size);
void iounmap(iomem_ptr addr);
