// FPGA_Tavrel_uart: the eight serial ports of the board's FPGA.
//
// Each port is a 16550-style UART behind one 16-bit register on SROM bank 4.
// Writing the register sends a command word (upper byte: the 16550 register,
// lower byte: the value); reading it takes one received byte (upper byte
// nonzero) or reports an empty receiver (upper byte 0). All ports share
// EINT18 on GPL10; every port installs its own handler on it.
//
// Nodes /dev/FPGA_Tavrel00.. in probe order. ioctl 1 sets the line and the
// write pacing, write sends paced bytes, the handler fills a 4096-byte
// receive ring that exists while the port is open, read/poll/FIONREAD
// consume and inspect it.
//
// Choices of this driver:
//  - Baud rates 1 to 6 divide 460800 but need a divisor above 65535, which
//    the two divisor bytes cannot carry (the port would run at an unrelated
//    rate). They are refused like any other invalid rate, with the same
//    message, before the pacing changes.
//  - A port is opened by one file at a time: a second open gets -EBUSY.
//    Open and release build and tear down the one ring of the port's
//    record, so a second open would replace the ring under the first
//    file's reader and the two releases would free it twice. One file also
//    means one consumer of the ring's tail.
//  - Rates outside the pacing table (every accepted rate but 1200, 2400,
//    4800 and 9600) send 11 bytes a pause, and the pause is long enough
//    for 12 frames of 12 bits at that rate, at least 7 ms: 7 ms from 14400
//    up, 20 ms at 7200, 480 ms at 300, 2880 ms at 50 baud. A fixed 7 ms
//    would overrun the 16-byte transmit FIFO below about 9600 baud (at 300
//    baud a 200-byte write put 25 bytes on the line).
//  - Writes and line configurations of a port are serialised by a per-port
//    transmit gate (tx_busy, tx_wq): a write's bytes stay together, and a
//    configuration never changes line or pacing in the middle of a write.
//    Waiting for the gate is interruptible (-ERESTARTSYS).
//  - No memory for the ring at open: -ENOMEM, the port stays closed.
//  - A probe whose index has no slot in FPGA_devs (cur_dev_num at 27) fails
//    with -ENOSPC, one whose slot is still taken (after a device other than
//    the last was removed) with -EBUSY; both after the bank-4 set-up and
//    before the record is allocated.
//  - A probe failing at or after the numbering gives back everything it
//    took (node, cdev, mappings, claim, record, slot, devt, driver data);
//    only its index stays used: cur_dev_num is not stepped back, so the
//    next device probed gets the index after it.
//  - EINT18 is a level request of the FPGA, up while any port with its
//    receive interrupt enabled (IER bit 0) holds a byte. A port's receive
//    interrupt is on only while the port is open: open turns it on, so the
//    bytes that waited in the FPGA come in at once, release turns it off
//    again. A closed port's bytes then wait without holding the line up,
//    which would run the handlers for ever (a closed port's handler does
//    not drain it).
//  - A device removed while its node is open (unbind): remove takes the
//    node and the cdev away, but the record, its mappings, its claim and
//    its interrupt handler stay until the open file is released, which
//    frees them. The open file keeps working on its own record, receiving
//    included: its port must not hold EINT18 with no handler to drain it.
#include <linux/cdev.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/init.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/irqflags.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/types.h>
#include <linux/uaccess.h>
#include <linux/wait.h>
#include <soc/gpio.h>
#include <soc/bank.h>

#include "fpga_uart.h"
#include "frame.h"

namespace fpga_uart {

MODULE_DEFINE(FPGA_Tavrel_uart);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Tavrel board FPGA serial ports");

#define FPGA_DEV_NUM 27    // numbers in the region, slots in FPGA_devs
#define FPGA_IRQ_PORTS 8   // indexes 0..7 have a handler on EINT18
#define FPGA_ISR_BATCH 64  // bytes one handler run takes from its port
#define FPGA_WRITE_CHUNK 1024
#define FPGA_READ_MASK (FPGA_READ_BUF_SIZE - 1)

// The UART clock: the line runs at FPGA_UART_CLOCK / divisor baud.
#define FPGA_UART_CLOCK 460800u
#define FPGA_DIVISOR_MAX 0xFFFFu

// Command words: register select in bits 15-8, value in bits 7-0.
#define FPGA_SEL_DLL 0  // THR with the divisor latch closed
#define FPGA_SEL_DLM 1  // IER with the divisor latch closed
#define FPGA_SEL_FCR 2
#define FPGA_SEL_LCR 3
#define FPGA_SEL_MCR 4
#define FPGA_CMD(sel, val) (u16)(((sel) << 8) | ((val)&0xFF))

#define UART_LCR_DLAB 0x80
#define UART_LCR_EPAR 0x10
#define UART_LCR_PARITY 0x08
#define UART_LCR_STOP 0x04
#define UART_LCR_WLEN8 0x03
#define UART_FCR_ENABLE_FIFO 0x01
#define UART_FCR_CLEAR_RCVR 0x02
#define UART_FCR_CLEAR_XMIT 0x04
#define UART_IER_RDI 0x01
#define UART_MCR_DTR 0x01

// Read side of the port register: a received byte is present when the
// upper byte is nonzero.
#define FPGA_RX_PRESENT 0xFF00u
#define FPGA_RX_DATA 0x00FFu

// Write pacing of the rates outside the pacing table: 11 bytes a pause, and
// a pause that lasts as long as one byte more than that takes on the line
// (the bytes between two pauses are one more than N where a 1024-byte
// chunk ends) at the longest frame: start, 8 data, parity and 2 stop bits.
// 7 ms is the shortest pause: msleep(7) lasts more than two ticks (10 ms),
// which covers the rates from 14400 up.
#define FPGA_PACE_BYTES 11
#define FPGA_PACE_MIN_MS 7
#define FPGA_FRAME_BITS_MAX 12

// Stop codes of the settings record.
#define FPGA_STOP_1 1
#define FPGA_STOP_2 2
#define FPGA_STOP_1_5 32

// Bank 4: Tacs 0, Tcos 2, Tacc 8, Tcoh 0, Tcah 2, Tacp 0, PMC 0; 16-bit bus.
#define FPGA_SROM_BANK 4
#define FPGA_SROM_BC4 soc::srom::bc(0, 2, 8, 0, 2, 0, 0)

// EINT18 on GPL10.
#define FPGA_EINT_PIN 10
#define FPGA_EINT_LINE 18
#define GPL10_FUNC_EINT18 3u

typedef struct FPGA_dev {
  ksim_dev_t dev_id;
  struct cdev chrdev;
  unsigned int dev_idx;
  unsigned char* read_buf;  // the receive ring while the port is open
  unsigned int read_head;   // written by the handler only
  unsigned int read_tail;   // written by read only
  unsigned int read_size;   // changed by both; read's updates under disable_irq
  unsigned int write_char_numbers_once;
  unsigned int write_delay_times;
  struct resource* regs_claim;
  iomem_ptr regs;
  iomem_ptr base_addr;  // the port register
  wait_queue_head_t wq;
  struct resource* io_res;
  struct resource* mem_res;
  unsigned int irq;
  // Transmit gate: a write or a line configuration in progress.
  int tx_busy;
  wait_queue_head_t tx_wq;
  // The open file (at most one), and whether the device was removed under it.
  struct frame::frame_opens opens;
} FPGA_dev_t;

static struct class_* FPGA_class;
static ksim_dev_t FPGA_base_id;
static FPGA_dev_t* FPGA_devs[FPGA_DEV_NUM];
static int cur_dev_num;

static const char* const FPGA_irq_names[FPGA_IRQ_PORTS] = {
    "FPGA_UART0", "FPGA_UART1", "FPGA_UART2", "FPGA_UART3", "FPGA_UART4", "FPGA_UART5", "FPGA_UART6", "FPGA_UART7",
};

static int FPGA_probe(struct platform_device* pdev);
static int FPGA_remove(struct platform_device* pdev);
static int FPGA_open(struct inode* inode, struct file* filp);
static int FPGA_close(struct inode* inode, struct file* filp);
static ssize_t FPGA_read(struct file* filp, user_ptr<char> buff, size_t count, loff_t* offp);
static ssize_t FPGA_write(struct file* filp, user_ptr<const char> buff, size_t count, loff_t* offp);
static unsigned int FPGA_poll(struct file* filp, poll_table* wait);
static int FPGA_ioctl(struct inode* inode, struct file* filp, unsigned int cmd, unsigned long arg);
static irqreturn_t FPGA_isr(int irq, void* dev_id);
static struct device* FPGA_node_create(struct class_* cls, ksim_dev_t devt, struct platform_device* pdev, int idx);
static void FPGA_cdev_add_failed(struct platform_device* pdev, int err);

static const struct file_operations FPGA_fops = {
    .owner = THIS_MODULE,
    .read = FPGA_read,
    .write = FPGA_write,
    .poll = FPGA_poll,
    .ioctl = FPGA_ioctl,
    .open = FPGA_open,
    .release = FPGA_close,
};

static struct platform_driver FPGA_driver = {
    .probe = FPGA_probe,
    .remove = FPGA_remove,
    .driver =
        {
            .name = "FPGA_Tavrel_uart",
            .owner = THIS_MODULE,
        },
};

static const struct frame::chrdev_frame FPGA_frame = {
    .name = "FPGA_Tavrel_uart",
    .region_size = FPGA_DEV_NUM,
    .first_index = 0,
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
    .keep_failed_index = true,
};

// ---- transmit gate ----

// Process context; may sleep. 0, or -ERESTARTSYS when a signal came first.
static int FPGA_tx_lock(FPGA_dev_t* Fdev) {
  // Uniprocessor, non-preemptive: nothing runs between the condition
  // holding and tx_busy being set.
  if (wait_event_interruptible(Fdev->tx_wq, !Fdev->tx_busy)) return -ERESTARTSYS;
  Fdev->tx_busy = 1;
  return 0;
}

static void FPGA_tx_unlock(FPGA_dev_t* Fdev) {
  Fdev->tx_busy = 0;
  wake_up_interruptible(&Fdev->tx_wq);
}

// ---- SoC set-up ----

// EINT0MASK is also changed by the interrupt layer when it handles a line,
// so its read-modify-write runs with interrupts off.
static void FPGA_eint18_mask(bool masked) {
  unsigned long flags;
  u32 mask;

  local_irq_save(flags);
  mask = readl(S3C64XX_EINT0MASK);
  if (masked) mask |= soc::gpio::eint_bit(FPGA_EINT_LINE);
  else mask &= ~soc::gpio::eint_bit(FPGA_EINT_LINE);
  writel(mask, S3C64XX_EINT0MASK);
  local_irq_restore(flags);
}

// GPL10 becomes EINT18, no pull, high level; a stale request is cleared and
// the line is left masked until a port is opened.
static void FPGA_eint18_setup(void) {
  u32 v;

  v = readl(S3C64XX_GPLCON1);
  v &= ~soc::gpio::con4_mask(FPGA_EINT_PIN);
  v |= GPL10_FUNC_EINT18 << soc::gpio::con4_shift(FPGA_EINT_PIN);
  writel(v, S3C64XX_GPLCON1);

  v = readl(S3C64XX_GPLPUD);
  v &= ~soc::gpio::pud_mask(FPGA_EINT_PIN);
  writel(v, S3C64XX_GPLPUD);

  v = readl(S3C64XX_EINT0CON1);
  v &= ~soc::gpio::eint_con_mask(FPGA_EINT_LINE);
  v |= soc::gpio::EINT_HIGH_LEVEL << soc::gpio::eint_con_shift(FPGA_EINT_LINE);
  writel(v, S3C64XX_EINT0CON1);

  writel(soc::gpio::eint_bit(FPGA_EINT_LINE), S3C64XX_EINT0PEND);
  FPGA_eint18_mask(true);
}

// The port's receive interrupt (IER bit 0), which makes it request EINT18
// while it holds bytes. Only ports with a handler on the line have it on.
// Called from open and release, never during a configuration (one file per
// port; release comes after its last ioctl), so the divisor latch is closed
// and select 1 reaches IER.
static void FPGA_rx_irq(FPGA_dev_t* Fdev, bool on) {
  if (Fdev->dev_idx < FPGA_IRQ_PORTS) writew(FPGA_CMD(FPGA_SEL_DLM, on ? UART_IER_RDI : 0), Fdev->base_addr);
}

// Gives back the claim and the mappings of a record.
static void FPGA_put_resources(FPGA_dev_t* Fdev) {
  soc::srom::release_window(&Fdev->regs_claim, {&Fdev->base_addr, &Fdev->regs});
}

static void FPGA_free(FPGA_dev_t* Fdev) {
  FPGA_put_resources(Fdev);
  kfree(Fdev);
}

// ---- probe and remove ----

static struct device* FPGA_node_create(struct class_* cls, ksim_dev_t devt, struct platform_device* pdev, int idx) {
  return device_create(cls, nullptr, devt, &pdev->dev, "FPGA_Tavrel%02d", idx);
}

static void FPGA_cdev_add_failed(struct platform_device* pdev, int err) {
  printk("fail to register driver for FPGA_Tavrel%d!\n", pdev->id);
}

static int FPGA_probe(struct platform_device* pdev) {
  FPGA_dev_t* Fdev;
  int irq;
  int ret;

  soc::srom::bank_setup(FPGA_SROM_BANK, FPGA_SROM_BC4, soc::srom::BW_DATAWIDTH);

  Fdev = frame::frame_alloc(&FPGA_frame, FPGA_devs, pdev);
  if (IS_ERR(Fdev)) return static_cast<int>(PTR_ERR(Fdev));

  irq = platform_get_irq(pdev, 0);
  if (irq < 0) {
    dev_err(&pdev->dev, "failed to get irq resource\n");
    ret = irq;
    goto err_free;
  }
  Fdev->irq = unsigned(irq);

  Fdev->io_res = platform_get_resource(pdev, IORESOURCE_MEM, 1);
  Fdev->mem_res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  if (!Fdev->io_res || !Fdev->mem_res) {
    dev_err(&pdev->dev, "failed to get IO resource\n");
    ret = -ENOENT;
    goto err_free;
  }

  Fdev->regs_claim = request_mem_region(Fdev->mem_res->start, 1, "FPGA_uart");
  if (!Fdev->regs_claim) {
    dev_err(&pdev->dev, "cannot claim registers 1\n");
    ret = -EBUSY;
    goto err_free;
  }

  platform_set_drvdata(pdev, Fdev);

  Fdev->regs = ioremap(Fdev->io_res->start, 1);
  printk(KERN_DEBUG "Fdev->io_res->start=%08lx\n", (unsigned long)Fdev->io_res->start);

  Fdev->base_addr = ioremap(Fdev->mem_res->start, 1);
  if (!Fdev->regs || !Fdev->base_addr) {
    dev_err(&pdev->dev, "cannot remap registers\n");
    ret = -EIO;
    goto err_resources;
  }

  // The wait queues must be ready before the node can be opened. From the
  // numbering on, a failure leaves the index used (keep_failed_index);
  // everything else goes back.
  init_waitqueue_head(&Fdev->wq);
  init_waitqueue_head(&Fdev->tx_wq);
  ret = frame::frame_add(&FPGA_frame, Fdev, pdev);
  if (ret) goto err_resources;

  FPGA_eint18_setup();

  // The trigger is set by hand above, so no trigger flags here.
  if (Fdev->dev_idx < FPGA_IRQ_PORTS) {
    ret = request_irq(Fdev->irq, FPGA_isr, IRQF_SHARED, FPGA_irq_names[Fdev->dev_idx], Fdev);
    if (ret) {
      printk("%s: could not register interrupt\n", "FPGA_Tavrel");
      goto err_node;
    }
  }

  printk(KERN_DEBUG "interrupt no %d\n", irq);
  printk("driver for FPGA_Tavrel.%d (%d,%d) registered\n", int(Fdev->dev_idx), int(MAJOR(Fdev->dev_id)),
         int(MINOR(Fdev->dev_id)));
  return 0;

err_node:
  frame::frame_del(&FPGA_frame, Fdev, pdev);
err_resources:
  FPGA_put_resources(Fdev);
  // The driver data was set before the mappings were made: it must not
  // keep pointing at the record freed below.
  platform_set_drvdata(pdev, nullptr);
err_free:
  frame::frame_discard(&FPGA_frame, FPGA_devs, Fdev);
  return ret;
}

static int FPGA_remove(struct platform_device* pdev) {
  FPGA_dev_t* Fdev = frame::frame_remove_dev<FPGA_dev_t>(&FPGA_frame, pdev);
  if (!Fdev) return 0;

  // Still open: the handler stays for the open file (see the top of the
  // file) and goes with its release.
  if (Fdev->dev_idx < FPGA_IRQ_PORTS && !Fdev->opens.users) free_irq(Fdev->irq, Fdev);

  frame::frame_forget(&FPGA_frame, FPGA_devs, Fdev, pdev);
  // Still open: the file's release gives the rest back.
  frame::frame_put_remove(Fdev, FPGA_free);
  return 0;
}

// ---- open and release ----

static int FPGA_open(struct inode* inode, struct file* filp) {
  FPGA_dev_t* Fdev;
  unsigned char* buf;

  Fdev = frame::frame_open(&FPGA_frame, FPGA_devs, inode, filp);
  if (!Fdev) return -ENODEV;

  if (Fdev->read_buf) goto busy;

  buf = static_cast<unsigned char*>(kzalloc(FPGA_READ_BUF_SIZE, GFP_KERNEL));
  if (!buf) {
    filp->private_data = nullptr;
    return -ENOMEM;
  }
  // The allocation may sleep; another open may have won meanwhile.
  if (Fdev->read_buf) {
    kfree(buf);
    goto busy;
  }

  Fdev->read_head = 0;
  Fdev->read_tail = 0;
  Fdev->read_size = 0;
  Fdev->write_delay_times = 0;
  // From here on the handler fills the ring.
  Fdev->read_buf = buf;
  frame::frame_get_open(Fdev);

  // Bytes that waited in the FPGA while the port was closed raise EINT18
  // now (at the unmask, for the first port opened).
  FPGA_rx_irq(Fdev, true);
  FPGA_eint18_mask(false);
  return 0;

busy:
  filp->private_data = nullptr;
  return -EBUSY;
}

static int FPGA_close(struct inode* inode, struct file* filp) {
  FPGA_dev_t* Fdev = static_cast<FPGA_dev_t*>(filp->private_data);
  unsigned char* buf;

  // First the port stops requesting the line: its handler stops draining it.
  FPGA_rx_irq(Fdev, false);
  // disable_irq waits for a running handler, so none writes into the ring
  // once it is detached. EINT18 stays unmasked: other ports may be open.
  disable_irq(Fdev->irq);
  buf = Fdev->read_buf;
  Fdev->read_buf = nullptr;
  enable_irq(Fdev->irq);
  kfree(buf);
  // The last file of a device removed under it takes the handler away.
  if (Fdev->opens.removed && Fdev->opens.users == 1 && Fdev->dev_idx < FPGA_IRQ_PORTS) free_irq(Fdev->irq, Fdev);

  int idx = frame::frame_put_release(&FPGA_frame, filp, FPGA_free);

  printk("bye %d\n", idx);
  return 0;
}

// ---- receive ----

// Hard-interrupt context, one call per port on every EINT18 interrupt.
static irqreturn_t FPGA_isr(int irq, void* dev_id) {
  FPGA_dev_t* Fdev = static_cast<FPGA_dev_t*>(dev_id);
  unsigned char buf[FPGA_ISR_BATCH];
  unsigned int n = 0;
  unsigned int first, second;
  u16 word;

  // Closed port: its bytes wait in the FPGA, the pending flag is left.
  if (!Fdev->read_buf) return IRQ_HANDLED;

  while (n < FPGA_ISR_BATCH) {
    word = readw(Fdev->base_addr);
    if (!(word & FPGA_RX_PRESENT)) break;
    buf[n++] = (unsigned char)(word & FPGA_RX_DATA);
  }

  if (n == 0) {
    writel(soc::gpio::eint_bit(FPGA_EINT_LINE), S3C64XX_EINT0PEND);
    return IRQ_HANDLED;
  }

  // Only free space is written; what does not fit is dropped, newest first.
  first = min(min(FPGA_READ_BUF_SIZE - Fdev->read_head, FPGA_READ_BUF_SIZE - Fdev->read_size), n);
  memcpy(Fdev->read_buf + Fdev->read_head, buf, first);
  Fdev->read_head = (Fdev->read_head + first) & FPGA_READ_MASK;
  Fdev->read_size += first;

  second = min(min(n - first, FPGA_READ_BUF_SIZE - Fdev->read_head), FPGA_READ_BUF_SIZE - Fdev->read_size);
  memcpy(Fdev->read_buf + Fdev->read_head, buf + first, second);
  Fdev->read_head = (Fdev->read_head + second) & FPGA_READ_MASK;
  Fdev->read_size += second;

  wake_up_interruptible(&Fdev->wq);
  writel(soc::gpio::eint_bit(FPGA_EINT_LINE), S3C64XX_EINT0PEND);
  return IRQ_HANDLED;
}

// Moves one contiguous piece of the ring, from read_tail at most to the end
// of the buffer, to *b; advances *b and *count by what was copied and
// returns the bytes of the piece left uncopied. The handler never writes
// the waiting bytes, so the copy itself runs with the interrupt enabled;
// only the index arithmetic holds it off.
static int copy_from_read_buf(FPGA_dev_t* Fdev, user_ptr<char>* b, size_t* count) {
  unsigned int min_len;
  unsigned long uncopied;
  unsigned int copied;

  disable_irq(Fdev->irq);
  min_len = min(min(FPGA_READ_BUF_SIZE - Fdev->read_tail, Fdev->read_size),
                (unsigned int)min(*count, (size_t)FPGA_READ_BUF_SIZE));
  enable_irq(Fdev->irq);

  if (!min_len) return 0;

  if (!access_ok(VERIFY_WRITE, *b, min_len)) uncopied = min_len;
  else uncopied = copy_to_user(*b, Fdev->read_buf + Fdev->read_tail, min_len);
  copied = min_len - (unsigned int)uncopied;

  disable_irq(Fdev->irq);
  Fdev->read_tail = (Fdev->read_tail + copied) & FPGA_READ_MASK;
  Fdev->read_size -= copied;
  enable_irq(Fdev->irq);

  *b += copied;
  *count -= copied;
  return int(uncopied);
}

static ssize_t FPGA_read(struct file* filp, user_ptr<char> buff, size_t count, loff_t* offp) {
  FPGA_dev_t* Fdev = static_cast<FPGA_dev_t*>(filp->private_data);
  user_ptr<char> b = buff;
  size_t left = count;

  if (Fdev->read_size == 0) {
    if (filp->f_flags & O_NONBLOCK) return -EAGAIN;
    if (wait_event_interruptible(Fdev->wq, Fdev->read_size > 0)) return -ERESTARTSYS;
  }

  // First from read_tail to the end of the buffer, then from its start.
  if (copy_from_read_buf(Fdev, &b, &left) || copy_from_read_buf(Fdev, &b, &left)) return -EFAULT;

  return b - buff;
}

static unsigned int FPGA_poll(struct file* filp, poll_table* wait) {
  FPGA_dev_t* Fdev = static_cast<FPGA_dev_t*>(filp->private_data);

  poll_wait(filp, &Fdev->wq, wait);
  return Fdev->read_size > 0 ? (POLLIN | POLLRDNORM) : 0;
}

// ---- line settings and transmit ----

// The configuration sequence; 100 ms after each of the first six words.
static void FPGA_init_uart(FPGA_dev_t* Fdev, u16 DIVLSB, u16 DIVMSB, u16 LCR) {
  const u16 words[] = {
      FPGA_CMD(FPGA_SEL_LCR, UART_LCR_DLAB | UART_LCR_WLEN8),
      FPGA_CMD(FPGA_SEL_DLL, DIVLSB),
      FPGA_CMD(FPGA_SEL_DLM, DIVMSB),
      LCR,
      FPGA_CMD(FPGA_SEL_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT),
      FPGA_CMD(FPGA_SEL_DLM, UART_IER_RDI),
      FPGA_CMD(FPGA_SEL_MCR, UART_MCR_DTR),
  };

  for (unsigned int i = 0; i < ARRAY_SIZE(words); i++) {
    writew(words[i], Fdev->base_addr);
    if (i + 1 < ARRAY_SIZE(words)) msleep(100);
  }
}

// Pause length in ms for a rate outside the pacing table, so that the
// FPGA's 16-byte transmit FIFO never overflows: msleep(D) lasts more than
// ceil(D / 5) ticks, that is at least D ms.
static unsigned int FPGA_pace_ms(unsigned int baud) {
  unsigned int frames = FPGA_PACE_BYTES + 1;
  unsigned int need = (frames * FPGA_FRAME_BITS_MAX * 1000 + baud - 1) / baud;

  // msleep(FPGA_PACE_MIN_MS) lasts more than ceil(7 / 5) * 5 ms.
  if (need <= (FPGA_PACE_MIN_MS + 4) / 5 * 5) return FPGA_PACE_MIN_MS;
  return need;
}

// Called with the transmit gate held.
static int FPGA_set_line(FPGA_dev_t* Fdev, const struct FPGA_uart* uart) {
  unsigned int divisor;
  u16 lcr;

  if (uart->baud == 0 || FPGA_UART_CLOCK % uart->baud || FPGA_UART_CLOCK / uart->baud > FPGA_DIVISOR_MAX) {
    printk("invalid baud rate.");
    return -EINVAL;
  }

  // The pacing changes even if the frame format below is refused.
  switch (uart->baud) {
    case 1200:
      Fdev->write_char_numbers_once = 2;
      Fdev->write_delay_times = 14;
      break;
    case 2400:
      Fdev->write_char_numbers_once = 2;
      Fdev->write_delay_times = 2;
      break;
    case 4800:
      Fdev->write_char_numbers_once = 2;
      Fdev->write_delay_times = 1;
      break;
    case 9600:
      Fdev->write_char_numbers_once = 11;
      Fdev->write_delay_times = 8;
      break;
    default:
      Fdev->write_char_numbers_once = FPGA_PACE_BYTES;
      Fdev->write_delay_times = FPGA_pace_ms(uart->baud);
      break;
  }

  if (uart->data_bits < 5 || uart->data_bits > 8) return -EINVAL;
  lcr = FPGA_CMD(FPGA_SEL_LCR, uart->data_bits - 5);

  switch (uart->data_stop_bits) {
    case FPGA_STOP_1: break;
    case FPGA_STOP_2:
      if (uart->data_bits == 5) return -EINVAL;
      lcr |= UART_LCR_STOP;
      break;
    case FPGA_STOP_1_5:
      if (uart->data_bits != 5) return -EINVAL;
      lcr |= UART_LCR_STOP;
      break;
    default: return -EINVAL;
  }

  switch (uart->parity) {
    case 0: break;
    case 1: lcr |= UART_LCR_PARITY; break;
    case 2: lcr |= UART_LCR_PARITY | UART_LCR_EPAR; break;
    default: return -EINVAL;
  }

  divisor = FPGA_UART_CLOCK / uart->baud;
  FPGA_init_uart(Fdev, u16(divisor & 0xFF), u16(divisor >> 8), lcr);
  printk("FPGA_init_uart done.\n");
  return 0;
}

static int FPGA_ioctl(struct inode* inode, struct file* filp, unsigned int cmd, unsigned long arg) {
  FPGA_dev_t* Fdev = static_cast<FPGA_dev_t*>(filp->private_data);
  user_ptr<void> uarg = ioctl_user_arg(arg);
  struct FPGA_uart uart;
  int ret;

  switch (cmd) {
    case FPGA_IOCTL_SET_LINE:
      if (!access_ok(VERIFY_READ, uarg, sizeof(uart)) || copy_from_user(&uart, uarg, sizeof(uart))) return -EFAULT;
      ret = FPGA_tx_lock(Fdev);
      if (ret) return ret;
      ret = FPGA_set_line(Fdev, &uart);
      FPGA_tx_unlock(Fdev);
      return ret;

    case FIONREAD: {
      int waiting = int(Fdev->read_size);
      if (!access_ok(VERIFY_WRITE, uarg, sizeof(waiting)) || copy_to_user(uarg, &waiting, sizeof(waiting)))
        return -EFAULT;
      return 0;
    }

    default: return -EINVAL;
  }
}

// Sends the caller's bytes, one command word each, pausing msleep(D) after
// every position p of a 1024-byte chunk with p mod N = N - 1, and once more
// at the end when N > 2. The pauses are the only flow control: nothing is
// read back from the port.
static ssize_t FPGA_write(struct file* filp, user_ptr<const char> buff, size_t count, loff_t* offp) {
  FPGA_dev_t* Fdev = static_cast<FPGA_dev_t*>(filp->private_data);
  unsigned char* kbuf;
  size_t left, chunk, p;
  ssize_t ret = ssize_t(count);
  unsigned int n;

  kbuf = static_cast<unsigned char*>(kmalloc(FPGA_WRITE_CHUNK, GFP_KERNEL));
  if (!kbuf) return -ENOMEM;

  if (FPGA_tx_lock(Fdev)) {
    kfree(kbuf);
    return -ERESTARTSYS;
  }

  for (left = count; left > 0; left -= chunk) {
    user_ptr<const char> from = buff + ptrdiff_t(count - left);

    chunk = min(left, (size_t)FPGA_WRITE_CHUNK);
    if (!access_ok(VERIFY_READ, from, chunk) || copy_from_user(kbuf, from, chunk)) {
      printk("Copy data to kernel error!\n");
      ret = -EFAULT;
      goto out;
    }

    for (p = 1; p <= chunk; p++) {
      writew(FPGA_CMD(FPGA_SEL_DLL, kbuf[p - 1]), Fdev->base_addr);
      n = Fdev->write_char_numbers_once;
      if (n > 0 && p % n == n - 1) msleep(Fdev->write_delay_times);
    }
  }

  if (Fdev->write_char_numbers_once > 2) msleep(Fdev->write_delay_times);

out:
  FPGA_tx_unlock(Fdev);
  kfree(kbuf);
  return ret;
}

// ---- load and unload ----

static int FPGA_init(void) {
  int ret = frame::frame_init(&FPGA_frame, FPGA_devs);

  if (ret) return ret;
  printk("FPGA uart%d init done.\n", static_cast<int>(FPGA_base_id));
  return 0;
}

static void FPGA_exit(void) {
  frame::frame_exit(&FPGA_frame);
  printk("unregister driver FPGA_Tavrel_uart\n");
}

module_init(FPGA_init);
module_exit(FPGA_exit);

}  // namespace fpga_uart
