// Files, inodes and file operations; character-device number regions.
#pragma once
#include <linux/types.h>
#include <linux/kernel.h>
#include <fcntl.h>

struct module;
struct cdev;
struct poll_table_struct;
struct file;
struct inode;

struct inode {
  ksim_dev_t i_rdev = 0;
  struct cdev* i_cdev = nullptr;
  unsigned short i_mode = 0;
};

struct file_operations {
  struct module* owner = nullptr;
  loff_t (*llseek)(struct file*, loff_t, int) = nullptr;
  ssize_t (*read)(struct file*, user_ptr<char>, size_t, loff_t*) = nullptr;
  ssize_t (*write)(struct file*, user_ptr<const char>, size_t, loff_t*) = nullptr;
  unsigned int (*poll)(struct file*, struct poll_table_struct*) = nullptr;
  // The locked ioctl entry (called with the big kernel lock held).
  int (*ioctl)(struct inode*, struct file*, unsigned int, unsigned long) = nullptr;
  long (*unlocked_ioctl)(struct file*, unsigned int, unsigned long) = nullptr;
  int (*open)(struct inode*, struct file*) = nullptr;
  int (*release)(struct inode*, struct file*) = nullptr;
};

struct file {
  const struct file_operations* f_op = nullptr;
  unsigned int f_flags = 0;  // O_* flags as given to open, O_NONBLOCK changeable by fcntl
  unsigned int f_mode = 0;   // FMODE_READ | FMODE_WRITE
  loff_t f_pos = 0;
  void* private_data = nullptr;
  struct inode* f_inode = nullptr;
};

#define FMODE_READ 0x1
#define FMODE_WRITE 0x2

// An ioctl argument that carries a user address.
inline user_ptr<void> ioctl_user_arg(unsigned long arg) { return user_ptr<void>(arg); }

int alloc_chrdev_region(ksim_dev_t* dev, unsigned baseminor, unsigned count, const char* name);
int register_chrdev_region(ksim_dev_t from, unsigned count, const char* name);
void unregister_chrdev_region(ksim_dev_t from, unsigned count);

inline unsigned iminor(const struct inode* inode) { return MINOR(inode->i_rdev); }
inline unsigned imajor(const struct inode* inode) { return MAJOR(inode->i_rdev); }

// ioctls the VFS itself answers before the driver's.
#ifndef FIONREAD
#define FIONREAD 0x541B
#endif
#ifndef FIONBIO
#define FIONBIO 0x5421
#endif
#ifndef FIOCLEX
#define FIOCLEX 0x5451
#define FIONCLEX 0x5450
#endif
#ifndef FIOASYNC
#define FIOASYNC 0x5452
#endif
