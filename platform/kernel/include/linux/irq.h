#pragma once
#include <linux/interrupt.h>
// External interrupt numbering of the S3C6410 kernel.
#define IRQ_EINT0_BASE 101
#define IRQ_EINT(x) (IRQ_EINT0_BASE + (x))
#define IRQ_TIMER0 96
#define IRQ_TIMER1 97
#define IRQ_TIMER2 98
#define IRQ_TIMER3 99
#define IRQ_TIMER4 100
#define NR_IRQS 160
