#pragma once
#include <linux/fs.h>
#include <linux/wait.h>
#include <poll.h>

#ifndef POLLRDNORM
#define POLLRDNORM 0x040
#endif
#ifndef POLLWRNORM
#define POLLWRNORM 0x100
#endif

typedef struct poll_table_struct poll_table;
// Adds the calling task to `wq` for the duration of the poll call.
void poll_wait(struct file* filp, wait_queue_head_t* wq, poll_table* p);
