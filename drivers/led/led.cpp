// Tavrel_Led: the board's three status LEDs on GPN9, GPN10 and GPN11.
//
// Probe makes the three pins outputs; a write to /dev/Tavrel_Led takes one
// state byte and drives the pins from a fixed table, one read-modify-write
// of GPNDAT per pin in the order GPN9, GPN10, GPN11. The output latches are
// the only state: nothing is kept in the driver, and remove and unload leave
// the pins as they are.
//
// Choices of this driver:
//  - The single device shows index 1 (node messages, cur_dev_num) but sits
//    at minor 0 of the one-number region and in slot 0 of the one-slot
//    table (the frame's index_base 1), which is where open looks for it.
//  - A write of zero bytes returns 0 and changes no pin: there is no state
//    byte to fetch.
//  - A probe whose index has no slot (a second LED device while the first
//    is bound) fails with -ENOSPC before anything is allocated.
//  - A probe failing after the numbering (cdev_add or device_create) gives
//    back everything it took: cdev, driver data, record, slot, devt and the
//    index, so a later bind of the device gets index 1 and its slot again.
//  - GPNCON is also changed by the reset key's interrupt handler at run
//    time; each read-modify-write of it here runs with interrupts off so
//    that the handler's change of GPN2 is not written back over.
//  - A device removed while its node is open (unbind): the record stays
//    until the last open file is released, which frees it.
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/init.h>
#include <linux/io.h>
#include <linux/irqflags.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/types.h>
#include <linux/uaccess.h>
#include <soc/gpio.h>

#include "frame.h"

namespace led {

MODULE_DEFINE(Tavrel_Led);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Tavrel board status LEDs");

#define TAVREL_DEV_NUM 1  // numbers in the region, slots in TAVREL_devs
#define TAVREL_FIRST_IDX 1

#define GPN_OUTPUT 1u
#define LED_PIN_FIRST 9  // GPN9, GPN10, GPN11
#define LED_PINS 3

typedef struct TAVREL_dev {
  ksim_dev_t dev_id;
  struct cdev chrdev;
  unsigned int dev_idx;
  struct frame::frame_opens opens;
} TAVREL_dev_t;

static struct class_* TAVREL_class;
static ksim_dev_t TAVREL_base_id;
static TAVREL_dev_t* TAVREL_devs[TAVREL_DEV_NUM];
static int cur_dev_num;

static int TAVREL_probe(struct platform_device* pdev);
static int TAVREL_remove(struct platform_device* pdev);
static int TAVREL_open(struct inode* inode, struct file* filp);
static int TAVREL_close(struct inode* inode, struct file* filp);
static ssize_t TAVREL_write(struct file* filp, user_ptr<const char> buff, size_t count, loff_t* offp);
static struct device* TAVREL_node_create(struct class_* cls, ksim_dev_t devt, struct platform_device* pdev, int idx);
static void TAVREL_cdev_add_failed(struct platform_device* pdev, int err);

static const struct file_operations FPGA_fops = {
    .owner = THIS_MODULE,
    .write = TAVREL_write,
    .open = TAVREL_open,
    .release = TAVREL_close,
};

static struct platform_driver TAVREL_driver = {
    .probe = TAVREL_probe,
    .remove = TAVREL_remove,
    .driver =
        {
            .name = "Tavrel_Led",
            .owner = THIS_MODULE,
        },
};

static const struct frame::chrdev_frame TAVREL_frame = {
    .name = "Tavrel_Led",
    .region_size = TAVREL_DEV_NUM,
    .first_index = TAVREL_FIRST_IDX,
    .table_size = TAVREL_DEV_NUM,
    .index_base = TAVREL_FIRST_IDX,
    .node_create = TAVREL_node_create,
    .cdev_add_failed = TAVREL_cdev_add_failed,
    .owner = THIS_MODULE,
    .driver = &TAVREL_driver,
    .fops = &FPGA_fops,
    .base_id = &TAVREL_base_id,
    .cls = &TAVREL_class,
    .cur_dev_num = &cur_dev_num,
};

// Levels of GPN9, GPN10, GPN11 for a state byte: bits 2, 1, 0 of the
// accepted values (at most one LED off). Anything else: all on, refused.
static bool TAVREL_led_levels(unsigned char state, bool levels[LED_PINS]) {
  switch (state) {
    case 3:
    case 5:
    case 6:
    case 7:
      for (int i = 0; i < LED_PINS; ++i) levels[i] = (state >> (LED_PINS - 1 - i)) & 1;
      return true;
    default:
      for (int i = 0; i < LED_PINS; ++i) levels[i] = true;
      return false;
  }
}

static void TAVREL_pin_output(unsigned int pin) {
  unsigned long flags;
  u32 con;

  local_irq_save(flags);
  con = readl(S3C64XX_GPNCON);
  con &= ~soc::gpio::con2_mask(pin);
  con |= GPN_OUTPUT << soc::gpio::con2_shift(pin);
  writel(con, S3C64XX_GPNCON);
  local_irq_restore(flags);
}

static void TAVREL_pin_set(unsigned int pin, bool level) {
  u32 dat = readl(S3C64XX_GPNDAT);
  if (level) dat |= 1u << pin;
  else dat &= ~(1u << pin);
  writel(dat, S3C64XX_GPNDAT);
}

// ---- probe and remove ----

static struct device* TAVREL_node_create(struct class_* cls, ksim_dev_t devt, struct platform_device* pdev, int idx) {
  return device_create(cls, nullptr, devt, &pdev->dev, "Tavrel_Led");
}

static void TAVREL_cdev_add_failed(struct platform_device* pdev, int err) {
  printk("fail to register driver for Tavrel_Led!\n");
}

static void TAVREL_free(TAVREL_dev_t* Tdev) { kfree(Tdev); }

static int TAVREL_probe(struct platform_device* pdev) {
  TAVREL_dev_t* Tdev;
  int ret;

  Tdev = frame::frame_alloc(&TAVREL_frame, TAVREL_devs, pdev);
  if (IS_ERR(Tdev)) return static_cast<int>(PTR_ERR(Tdev));

  // A failure here gives everything back, the index included.
  ret = frame::frame_add(&TAVREL_frame, Tdev, pdev);
  if (ret) {
    frame::frame_discard(&TAVREL_frame, TAVREL_devs, Tdev);
    return ret;
  }

  for (unsigned int i = 0; i < LED_PINS; ++i) TAVREL_pin_output(LED_PIN_FIRST + i);

  printk("driver for Tavrel_Led.%d (%d,%d) registered\n", int(Tdev->dev_idx), int(MAJOR(Tdev->dev_id)),
         int(MINOR(Tdev->dev_id)));
  return 0;
}

static int TAVREL_remove(struct platform_device* pdev) {
  TAVREL_dev_t* Tdev = frame::frame_remove_dev<TAVREL_dev_t>(&TAVREL_frame, pdev);
  if (!Tdev) return 0;

  frame::frame_forget(&TAVREL_frame, TAVREL_devs, Tdev, pdev);
  frame::frame_put_remove(Tdev, TAVREL_free);
  printk("Tavrel_Led%d removed!\n", pdev->id);
  return 0;
}

// ---- file operations ----

static int TAVREL_open(struct inode* inode, struct file* filp) {
  TAVREL_dev_t* Tdev = frame::frame_open(&TAVREL_frame, TAVREL_devs, inode, filp);
  if (!Tdev) return -ENODEV;
  frame::frame_get_open(Tdev);
  return 0;
}

static int TAVREL_close(struct inode* inode, struct file* filp) {
  int idx = frame::frame_put_release(&TAVREL_frame, filp, TAVREL_free);

  printk("TAVREL Led,bye %d\n", idx);
  return 0;
}

static ssize_t TAVREL_write(struct file* filp, user_ptr<const char> buff, size_t count, loff_t* offp) {
  unsigned char state;
  bool levels[LED_PINS];

  if (count == 0) return 0;

  if (copy_from_user(&state, buff, 1)) return -EFAULT;

  if (!TAVREL_led_levels(state, levels)) printk("Led status error! please check application.\n");

  for (unsigned int i = 0; i < LED_PINS; ++i) TAVREL_pin_set(LED_PIN_FIRST + i, levels[i]);
  return (ssize_t)count;
}

// ---- load and unload ----

static int TAVREL_init(void) { return frame::frame_init(&TAVREL_frame, TAVREL_devs); }

static void TAVREL_exit(void) {
  frame::frame_exit(&TAVREL_frame);
  printk("unregister driver Tavrel_Led\n");
}

module_init(TAVREL_init);
module_exit(TAVREL_exit);

}  // namespace led
