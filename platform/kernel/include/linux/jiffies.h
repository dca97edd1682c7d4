#pragma once
#include <linux/types.h>
#define HZ 200
// The tick count, derived from the virtual clock (5 ms a tick).
unsigned long ksim_jiffies();
#define jiffies (ksim_jiffies())
unsigned long msecs_to_jiffies(unsigned int m);
unsigned long usecs_to_jiffies(unsigned int u);
unsigned int jiffies_to_msecs(unsigned long j);
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
