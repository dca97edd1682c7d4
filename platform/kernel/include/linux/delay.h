#pragma once
// msleep(ms) sleeps msecs_to_jiffies(ms) + 1 ticks; udelay and mdelay spin on
// the virtual clock (time passes, devices act, no task switch).
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void ssleep(unsigned int secs);
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
void mdelay(unsigned long msecs);
