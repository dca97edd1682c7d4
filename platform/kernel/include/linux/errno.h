// Kernel error numbers: the C library's, plus the kernel-internal ones.
#pragma once
#include_next <linux/errno.h>
#include <cerrno>
#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ENOIOCTLCMD 515
