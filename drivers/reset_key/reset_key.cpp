// Tavrel_uart_convert_reset: the board's reset key on GPN2 (EINT2), a
// long-press detector.
//
// A press drives GPN2 high. The high level raises EINT2; the handler turns
// GPN2 into a plain input (so the level stops interrupting) and arms the key
// timer for 4 ticks. From then on the timer polls GPNDAT bit 2: the first
// expiry confirms the press, each later one (every 40 ticks) counts a period
// in `wait_seconds`; at 35 periods the key is in the long-press state, and
// every period after that wakes the readers of /dev/Tavrel_UART_Reset. A
// reader gets one byte: '1' when it was woken in the long-press state, '0'
// otherwise (a signal). A released key puts GPN2 back to EINT2 and the timer
// stops until the next press.
//
//   key_Status 0  idle          GPN2 = EINT2   timer idle
//              1  press seen    GPN2 = input   timer in 4 ticks
//              2  counting      GPN2 = input   timer every 40 ticks
//              3  long press    GPN2 = input   timer every 40 ticks, wakes readers
//
// Choices of this driver:
//  - The single device shows index 1 (node messages, cur_dev_num) but sits
//    at minor 0 of the one-number region and in slot 0 of the one-slot
//    table (the frame's index_base 1), which is where open looks for it.
//  - Remove frees interrupt 103 first, so nothing can arm the key timer any
//    more, then stops the timer with del_timer_sync before the record goes:
//    a press in progress at remove must not run its timer on freed memory.
//  - A read of zero bytes returns 0 at once, without sleeping: there is no
//    room for the answer byte, and a sleep that could only end in a byte
//    nobody can take would hold the caller for nothing. O_NONBLOCK is still
//    tested first, so a non-blocking read is -EAGAIN whatever its size.
//  - A read whose buffer cannot take the answer byte returns -EFAULT (after
//    resetting the count as any completed read does), not 1.
//  - A probe failing after the numbering (cdev_add, device_create or
//    request_irq) gives back everything it took: node, cdev, driver data,
//    record, slot, devt and the index. Left in place, the node would stay
//    registered while its device is unbound, and its cdev would live inside
//    a record nobody owns. The pin set-up of a failed request_irq stays as
//    it is: the line is masked and has no handler.
//  - A probe whose index has no slot (a second key device while the first
//    is bound) fails with -ENOSPC before anything is allocated.
//  - A device removed while its node is open (unbind): the record stays
//    until the last open file is released, which frees it. Remove does not
//    wake the sleeping readers: a completed read means the key was held (the
//    reset watch daemon restores the database on any), so they sleep on
//    until a signal or their close, and then get -ENODEV. A later read on
//    such a file returns -ENODEV at once instead of sleeping on a device
//    that can no longer wake it.
//  - `wait_seconds` is set to 0 at load: a module's variables outlive a
//    board in the twin, as they would outlive an unload on the board.
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/init.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/irq.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/timer.h>
#include <linux/types.h>
#include <linux/uaccess.h>
#include <linux/wait.h>
#include <soc/gpio.h>

#include "frame.h"

namespace reset_key {

MODULE_DEFINE(Tavrel_uart_convert_reset);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Tavrel board reset key long-press detector");

#define TAVREL_DEV_NUM 1  // numbers in the region, slots in TAVREL_devs
#define TAVREL_FIRST_IDX 1

#define TAVREL_KEY_PIN 2                          // GPN2
#define TAVREL_KEY_LINE 2                         // EINT2
#define TAVREL_KEY_IRQ IRQ_EINT(TAVREL_KEY_LINE)  // 103

#define GPN_INPUT 0u
#define GPN_EINT 2u

#define KEY_CONFIRM_TICKS 4  // 20 ms after the interrupt
#define KEY_PERIOD_TICKS 40  // 200 ms while pressed
#define KEY_LONG_PERIODS 34  // long press once the count exceeds this

#define KEY_IDLE 0
#define KEY_SEEN 1
#define KEY_COUNTING 2
#define KEY_LONG 3

typedef struct TAVREL_dev {
  ksim_dev_t dev_id;
  struct cdev chrdev;
  unsigned int dev_idx;
  wait_queue_head_t wq;
  unsigned int key_Status;
  struct timer_list key_timer;
  struct frame::frame_opens opens;
} TAVREL_dev_t;

static struct class_* TAVREL_class;
static ksim_dev_t TAVREL_base_id;
static TAVREL_dev_t* TAVREL_devs[TAVREL_DEV_NUM];
static int cur_dev_num;
// 200 ms periods the key has stayed pressed in the counting state; one for
// the whole module. Written without a lock by the timer, open and read.
static int wait_seconds;

static int TAVREL_probe(struct platform_device* pdev);
static int TAVREL_remove(struct platform_device* pdev);
static int TAVREL_open(struct inode* inode, struct file* filp);
static int TAVREL_close(struct inode* inode, struct file* filp);
static ssize_t TAVREL_read(struct file* filp, user_ptr<char> buff, size_t count, loff_t* offp);
static struct device* TAVREL_node_create(struct class_* cls, ksim_dev_t devt, struct platform_device* pdev, int idx);
static void TAVREL_cdev_add_failed(struct platform_device* pdev, int err);

static const struct file_operations TAVREL_fops = {
    .owner = THIS_MODULE,
    .read = TAVREL_read,
    .open = TAVREL_open,
    .release = TAVREL_close,
};

static struct platform_driver TAVREL_driver = {
    .probe = TAVREL_probe,
    .remove = TAVREL_remove,
    .driver =
        {
            .name = "Tavrel_UART_Convert_Reset",
            .owner = THIS_MODULE,
        },
};

static const struct frame::chrdev_frame TAVREL_frame = {
    .name = "Tavrel_UART_Convert_Reset",
    .region_size = TAVREL_DEV_NUM,
    .first_index = TAVREL_FIRST_IDX,
    .table_size = TAVREL_DEV_NUM,
    .index_base = TAVREL_FIRST_IDX,
    .node_create = TAVREL_node_create,
    .cdev_add_failed = TAVREL_cdev_add_failed,
    .owner = THIS_MODULE,
    .driver = &TAVREL_driver,
    .fops = &TAVREL_fops,
    .base_id = &TAVREL_base_id,
    .cls = &TAVREL_class,
    .cur_dev_num = &cur_dev_num,
};

static void TAVREL_rmw(iomem_ptr reg, u32 mask, u32 bits) {
  u32 v = readl(reg);
  v &= ~mask;
  v |= bits;
  writel(v, reg);
}

static void TAVREL_key_function(u32 fn) {
  TAVREL_rmw(S3C64XX_GPNCON, soc::gpio::con2_mask(TAVREL_KEY_PIN), fn << soc::gpio::con2_shift(TAVREL_KEY_PIN));
}

static void TAVREL_key_clear_pending(void) { writel(soc::gpio::eint_bit(TAVREL_KEY_LINE), S3C64XX_EINT0PEND); }

// ---- interrupt and timer ----

// Runs in hard-interrupt context at the start of a press. GPN2 stops being
// an interrupt source here, so the level cannot fire again until the timer
// sees the release; the timer is therefore idle whenever this runs, and
// mod_timer arms it as add_timer would.
static irqreturn_t TAVREL_isr(int irq, void* dev_id) {
  TAVREL_dev_t* Tdev = static_cast<TAVREL_dev_t*>(dev_id);

  if (!Tdev) {
    printk("No device!!!\n");
    return IRQ_HANDLED;
  }
  TAVREL_key_function(GPN_INPUT);
  Tdev->key_Status = KEY_SEEN;
  mod_timer(&Tdev->key_timer, jiffies + KEY_CONFIRM_TICKS);
  TAVREL_key_clear_pending();
  return IRQ_HANDLED;
}

// Runs in softirq context; data is the record. The release test comes
// first in every state.
static void key_timer_handler(unsigned long data) {
  TAVREL_dev_t* Tdev = reinterpret_cast<TAVREL_dev_t*>(data);

  if (!Tdev) {
    printk("No device!!!\n");
    return;
  }

  if (!(readl(S3C64XX_GPNDAT) & (1u << TAVREL_KEY_PIN))) {
    wait_seconds = 0;
    Tdev->key_Status = KEY_IDLE;
    TAVREL_key_clear_pending();
    TAVREL_key_function(GPN_EINT);
    return;
  }

  switch (Tdev->key_Status) {
    case KEY_SEEN: Tdev->key_Status = KEY_COUNTING; break;
    case KEY_COUNTING:
      wait_seconds += 1;
      if (wait_seconds > KEY_LONG_PERIODS) Tdev->key_Status = KEY_LONG;
      break;
    case KEY_LONG: wake_up_interruptible(&Tdev->wq); break;
  }
  mod_timer(&Tdev->key_timer, jiffies + KEY_PERIOD_TICKS);
}

// ---- probe and remove ----

static struct device* TAVREL_node_create(struct class_* cls, ksim_dev_t devt, struct platform_device* pdev, int idx) {
  return device_create(cls, nullptr, devt, &pdev->dev, "Tavrel_UART_Reset");
}

static void TAVREL_cdev_add_failed(struct platform_device* pdev, int err) {
  printk("fail to register driver for Tavrel_UART_Reset!\n");
}

static void TAVREL_free(TAVREL_dev_t* Tdev) { kfree(Tdev); }

static int TAVREL_probe(struct platform_device* pdev) {
  TAVREL_dev_t* Tdev;
  int ret;

  Tdev = frame::frame_alloc(&TAVREL_frame, TAVREL_devs, pdev);
  if (IS_ERR(Tdev)) return static_cast<int>(PTR_ERR(Tdev));
  init_waitqueue_head(&Tdev->wq);
  setup_timer(&Tdev->key_timer, key_timer_handler, reinterpret_cast<unsigned long>(Tdev));

  ret = frame::frame_add(&TAVREL_frame, Tdev, pdev);
  if (ret) goto err_free;

  // GPN2 as EINT2 without pulls, high-level trigger (a field EINT3 shares),
  // no stale request, masked until request_irq unmasks it.
  TAVREL_key_function(GPN_EINT);
  TAVREL_rmw(S3C64XX_GPNPUD, soc::gpio::pud_mask(TAVREL_KEY_PIN), 0);
  TAVREL_rmw(S3C64XX_EINT0CON0, soc::gpio::eint_con_mask(TAVREL_KEY_LINE),
             u32(soc::gpio::EINT_HIGH_LEVEL) << soc::gpio::eint_con_shift(TAVREL_KEY_LINE));
  TAVREL_key_clear_pending();
  TAVREL_rmw(S3C64XX_EINT0MASK, 0, soc::gpio::eint_bit(TAVREL_KEY_LINE));

  ret = request_irq(TAVREL_KEY_IRQ, TAVREL_isr, IRQF_SHARED, "Tavrel_UART_Convert_Reset", Tdev);

  printk("driver for Tavrel_UART_Reset.%d (%d,%d) registered\n", int(Tdev->dev_idx), int(MAJOR(Tdev->dev_id)),
         int(MINOR(Tdev->dev_id)));
  if (ret) goto err_frame;
  return 0;

  // After the numbering everything goes back, the index included.
err_frame:
  frame::frame_del(&TAVREL_frame, Tdev, pdev);
err_free:
  frame::frame_discard(&TAVREL_frame, TAVREL_devs, Tdev);
  return ret;
}

static int TAVREL_remove(struct platform_device* pdev) {
  TAVREL_dev_t* Tdev = frame::frame_remove_dev<TAVREL_dev_t>(&TAVREL_frame, pdev);
  if (!Tdev) return 0;

  free_irq(TAVREL_KEY_IRQ, Tdev);
  // With the handler gone nothing arms the timer again.
  del_timer_sync(&Tdev->key_timer);
  frame::frame_forget(&TAVREL_frame, TAVREL_devs, Tdev, pdev);
  // Still open: the last release frees the record. Its sleeping readers
  // are not woken: no press can complete their read any more, and a wake
  // would hand them an answer byte as if the key had been held.
  frame::frame_put_remove(Tdev, TAVREL_free);
  printk("Tavrel_UART_Convert_Reset%d removed!\n", pdev->id);
  return 0;
}

// ---- file operations ----

static int TAVREL_open(struct inode* inode, struct file* filp) {
  TAVREL_dev_t* Tdev = frame::frame_open(&TAVREL_frame, TAVREL_devs, inode, filp);
  if (!Tdev) return -ENODEV;
  frame::frame_get_open(Tdev);
  wait_seconds = 0;
  return 0;
}

static int TAVREL_close(struct inode* inode, struct file* filp) {
  int idx = frame::frame_put_release(&TAVREL_frame, filp, TAVREL_free);

  printk("TAVREL reset,bye %d\n", idx);
  return 0;
}

// Sleeps until the next long-press period (or a signal) and answers one
// byte; `count` only matters when it is 0.
static ssize_t TAVREL_read(struct file* filp, user_ptr<char> buff, size_t count, loff_t* offp) {
  TAVREL_dev_t* Tdev = static_cast<TAVREL_dev_t*>(filp->private_data);
  char answer;
  unsigned long left;

  if (filp->f_flags & O_NONBLOCK) return -EAGAIN;
  if (count == 0) return 0;
  if (Tdev->opens.removed) return -ENODEV;

  interruptible_sleep_on(&Tdev->wq);
  // Only a signal ends the sleep of a reader whose device was removed
  // under it: that is no answer from the key.
  if (Tdev->opens.removed) return -ENODEV;

  answer = Tdev->key_Status == KEY_LONG ? 0x31 : 0x30;
  left = copy_to_user(buff, &answer, 1);
  wait_seconds = 0;
  if (left) return -EFAULT;
  return 1;
}

// ---- load and unload ----

static int TAVREL_init(void) {
  wait_seconds = 0;
  return frame::frame_init(&TAVREL_frame, TAVREL_devs);
}

static void TAVREL_exit(void) {
  frame::frame_exit(&TAVREL_frame);
  printk("unregister driver Tavrel_UART_Convert_Reset\n");
}

module_init(TAVREL_init);
module_exit(TAVREL_exit);

}  // namespace reset_key
