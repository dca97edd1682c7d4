#pragma once
#include <linux/wait.h>
#include <linux/jiffies.h>
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL
// The task running simulated code now (one CPU: a plain variable, updated
// by the scheduler at every switch).
extern struct task_struct* current;
