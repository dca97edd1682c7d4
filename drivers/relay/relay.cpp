// FPGA_Tavrel_relay: the board's relay outputs.
//
// The relays hang off one register of the FPGA on SROM bank 4. A write to
// /dev/FPGA_Tavrel19 puts its first byte, zero-extended, into the register
// with one 16-bit store; which relay each bit drives is the FPGA's business.
// Nothing is read back and no copy is kept.
//
// Choices of this driver:
//  - A write of zero bytes returns 0 and touches nothing: there is no byte
//    to fetch, so no log line and no register store.
//  - A probe whose index has no slot in FPGA_devs fails with -ENOSPC, one
//    whose slot is still taken (after a device other than the last was
//    removed) with -EBUSY; both after the bank-4 set-up.
//  - A probe failing after the numbering (cdev_add or device_create) gives
//    back everything it took: node, cdev, mapping, claim, record, slot,
//    devt, driver data, and the index too, so that a later bind of the same
//    device gets /dev/FPGA_Tavrel19 again.
//  - A device removed while its node is open (unbind): remove takes the
//    node and the cdev away; the record, its mapping and its claim stay
//    until the last open file is released, which frees them. The open file
//    keeps writing to the register until then.
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/init.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/types.h>
#include <linux/uaccess.h>
#include <soc/bank.h>

#include "frame.h"

namespace relay {

MODULE_DEFINE(FPGA_Tavrel_relay);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Tavrel board relay outputs");

#define FPGA_DEV_NUM 27  // numbers in the region, slots in FPGA_devs
#define FPGA_FIRST_IDX 19

// Bank 4: Tacs 0, Tcos 2, Tacc 8, Tcoh 0, Tcah 2, Tacp 0, PMC 0; 16-bit bus.
#define FPGA_SROM_BANK 4
#define FPGA_SROM_BC4 soc::srom::bc(0, 2, 8, 0, 2, 0, 0)

typedef struct FPGA_dev {
  ksim_dev_t dev_id;
  struct cdev chrdev;
  unsigned int dev_idx;
  struct resource* regs_claim;
  iomem_ptr base_addr;  // the relay register
  struct resource* mem_res;
  struct frame::frame_opens opens;
} FPGA_dev_t;

static struct class_* FPGA_class;
static ksim_dev_t FPGA_base_id;
static FPGA_dev_t* FPGA_devs[FPGA_DEV_NUM];
static int cur_dev_num;

static int FPGA_probe(struct platform_device* pdev);
static int FPGA_remove(struct platform_device* pdev);
static int FPGA_open(struct inode* inode, struct file* filp);
static int FPGA_close(struct inode* inode, struct file* filp);
static ssize_t FPGA_write(struct file* filp, user_ptr<const char> buff, size_t count, loff_t* offp);
static struct device* FPGA_node_create(struct class_* cls, ksim_dev_t devt, struct platform_device* pdev, int idx);
static void FPGA_cdev_add_failed(struct platform_device* pdev, int err);

static const struct file_operations FPGA_fops = {
    .owner = THIS_MODULE,
    .write = FPGA_write,
    .open = FPGA_open,
    .release = FPGA_close,
};

static struct platform_driver FPGA_driver = {
    .probe = FPGA_probe,
    .remove = FPGA_remove,
    .driver =
        {
            .name = "FPGA_Tavrel_relay",
            .owner = THIS_MODULE,
        },
};

static const struct frame::chrdev_frame FPGA_frame = {
    .name = "FPGA_Tavrel_relay",
    .region_size = FPGA_DEV_NUM,
    .first_index = FPGA_FIRST_IDX,
    .table_size = FPGA_DEV_NUM,
    .index_base = 0,
    .node_create = FPGA_node_create,
    .cdev_add_failed = FPGA_cdev_add_failed,
    .owner = THIS_MODULE,
    .driver = &FPGA_driver,
    .fops = &FPGA_fops,
    .base_id = &FPGA_base_id,
    .cls = &FPGA_class,
    .cur_dev_num = &cur_dev_num,
};

// Gives back the claim and the mapping of a record.
static void FPGA_put_resources(FPGA_dev_t* Fdev) { soc::srom::release_window(&Fdev->regs_claim, {&Fdev->base_addr}); }

static void FPGA_free(FPGA_dev_t* Fdev) {
  FPGA_put_resources(Fdev);
  kfree(Fdev);
}

// ---- probe and remove ----

// /dev/FPGA_Tavrel19: the index, without a leading zero.
static struct device* FPGA_node_create(struct class_* cls, ksim_dev_t devt, struct platform_device* pdev, int idx) {
  return device_create(cls, nullptr, devt, &pdev->dev, "FPGA_Tavrel%d", idx);
}

static void FPGA_cdev_add_failed(struct platform_device* pdev, int err) {
  printk("fail to register driver for FPGA_Tavrel%d!\n", pdev->id);
}

static int FPGA_probe(struct platform_device* pdev) {
  FPGA_dev_t* Fdev;
  int ret;

  // Bank 4 first, whatever happens next.
  soc::srom::bank_setup(FPGA_SROM_BANK, FPGA_SROM_BC4, soc::srom::BW_DATAWIDTH);

  Fdev = frame::frame_alloc(&FPGA_frame, FPGA_devs, pdev);
  if (IS_ERR(Fdev)) return static_cast<int>(PTR_ERR(Fdev));

  Fdev->mem_res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  if (!Fdev->mem_res) {
    dev_err(&pdev->dev, "failed to get IO resource\n");
    ret = -ENOENT;
    goto err_free;
  }

  printk("Fdev->mem_res %x\n ", (unsigned int)Fdev->mem_res->start);

  Fdev->regs_claim = request_mem_region(Fdev->mem_res->start, 1, "FPGA_relay");
  if (!Fdev->regs_claim) {
    dev_err(&pdev->dev, "cannot claim registers 1\n");
    ret = -EBUSY;
    goto err_free;
  }

  platform_set_drvdata(pdev, Fdev);

  Fdev->base_addr = ioremap(Fdev->mem_res->start, 1);
  if (!Fdev->base_addr) {
    dev_err(&pdev->dev, "cannot remap registers\n");
    ret = -EIO;
    goto err_resources;
  }

  // A failure here gives back what it took, the index included.
  ret = frame::frame_add(&FPGA_frame, Fdev, pdev);
  if (ret) goto err_resources;

  printk("driver for FPGA_Tavrel.%d (%d,%d) registered\n", int(Fdev->dev_idx), int(MAJOR(Fdev->dev_id)),
         int(MINOR(Fdev->dev_id)));
  return 0;

err_resources:
  FPGA_put_resources(Fdev);
  platform_set_drvdata(pdev, nullptr);
err_free:
  frame::frame_discard(&FPGA_frame, FPGA_devs, Fdev);
  return ret;
}

static int FPGA_remove(struct platform_device* pdev) {
  FPGA_dev_t* Fdev = frame::frame_remove_dev<FPGA_dev_t>(&FPGA_frame, pdev);
  if (!Fdev) return 0;

  frame::frame_forget(&FPGA_frame, FPGA_devs, Fdev, pdev);
  // Still open: the last release gives the rest back.
  frame::frame_put_remove(Fdev, FPGA_free);
  printk("FPGA_Tavrel_relay%d removed!\n", pdev->id);
  return 0;
}

// ---- file operations ----

static int FPGA_open(struct inode* inode, struct file* filp) {
  FPGA_dev_t* Fdev = frame::frame_open(&FPGA_frame, FPGA_devs, inode, filp);
  if (!Fdev) return -ENODEV;
  frame::frame_get_open(Fdev);
  return 0;
}

static int FPGA_close(struct inode* inode, struct file* filp) {
  int idx = frame::frame_put_release(&FPGA_frame, filp, FPGA_free);

  printk("bye %d\n", idx);
  return 0;
}

static ssize_t FPGA_write(struct file* filp, user_ptr<const char> buff, size_t count, loff_t* offp) {
  FPGA_dev_t* Fdev = static_cast<FPGA_dev_t*>(filp->private_data);
  unsigned char val;

  if (count == 0) return 0;

  if (copy_from_user(&val, buff, 1)) return -EFAULT;

  printk("buff[0] %d\n", val);
  writew((u16)val, Fdev->base_addr);
  return (ssize_t)count;
}

// ---- load and unload ----

static int FPGA_init(void) { return frame::frame_init(&FPGA_frame, FPGA_devs); }

static void FPGA_exit(void) {
  frame::frame_exit(&FPGA_frame);
  printk("unregister driver FPGA_Tavrel_relay\n");
}

module_init(FPGA_init);
module_exit(FPGA_exit);

}  // namespace relay
