#pragma once
#include <linux/wait.h>
#include <linux/jiffies.h>
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL
// The task running simulated code now.
#define current (ksim_current())
