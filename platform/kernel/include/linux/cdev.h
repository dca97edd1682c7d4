#pragma once
#include <linux/fs.h>

struct cdev {
  struct module* owner = nullptr;
  const struct file_operations* ops = nullptr;
  ksim_dev_t dev = 0;
  unsigned count = 0;
  bool added = false;
};

void cdev_init(struct cdev* cdev, const struct file_operations* fops);
int cdev_add(struct cdev* cdev, ksim_dev_t dev, unsigned count);
void cdev_del(struct cdev* cdev);
