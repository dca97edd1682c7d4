// FPGA_Tavrel_ir: the board's infra-red port.
//
// One IR receiver, whose demodulated output reaches the SoC on GPM2 as
// EINT25 (both edges), and eight IR output ports in the FPGA on SROM bank 4.
// The emitter signal is GPL8, switched by software: PWM timer 0 interrupts
// every half carrier period and its handler toggles the pin. PWM timer 1
// measures the intervals between receiver edges while learning and paces
// the durations of a code while sending. /dev/FPGA_Tavrel11: read learns a
// code, write sends one on the port selected by ioctl (1 to 8). Codes pass
// as 3 bytes per duration, big-endian, in timer counts at 33,000,000 a
// second (PCLK 66 MHz, prescaler 1, divider 1/1).
//
// Timer facts this driver relies on (S3C6410 PWM block): clearing a timer's
// start bit holds its count, and setting it again continues from the held
// count; only the manual-update bit (or auto-reload at zero) loads TCNTBn
// into the counter. A period lasts TCNTBn + 1 counts, so the carrier timer
// at 433 interrupts every 434 counts (13.15 us): the carrier is
// 33,000,000 / 868 = 38,018 Hz at 50 % duty.
//
// Choices of this driver:
//  - Timer 1 restart at a receiver edge: a stop and start alone would let
//    timer 1 continue from its held count, and every stored value would be
//    the time since the start of the read (less the handler time) instead
//    of the time since the previous edge. The edge handler therefore stops
//    timer 1 with its manual-update bit set, which reloads the count from
//    TCNTB1 (still 33,000,000, loaded by the read), and starts it again:
//    each stored value is the interval since the previous edge, and the
//    one-second end of a code counts from the last edge.
//  - Edges are captured only while a read waits for its code: from just
//    before timer 1 starts until the wake-up that ends the code (or the
//    9-second limit, or a signal). Edges outside a read leave the learnt
//    code and timer 1 alone, so after a send cut short they cannot make the
//    timer-1 handler send the rest of that code, and edges during the
//    conversion cannot change the code being copied.
//  - A write of fewer than 3 bytes holds no duration: 0 bytes return 0, 1
//    or 2 bytes -EINVAL, and nothing is sent (the buffer's fill bytes would
//    otherwise make a 24-second burst, cut at 9 s). A write of more than
//    3000 bytes (1000 durations) is refused with -EINVAL before anything is
//    copied: the code buffer holds 3000 bytes, and a code cut short would
//    go out as a different code.
//  - Reads and writes run one at a time (a second waits, interruptibly):
//    they share the code buffers and the two timers.
//  - The "timers" clock is obtained and enabled once at probe and given
//    back at remove (its failure fails the probe), instead of a clk_get at
//    every timer set-up that panics when it fails.
//  - The node may be opened more than once. Every open sets up EINT25 and
//    tries to install the receiver's handler; a second one finds it
//    installed and logs "<1> IRQ %d busy\n", as written. The handler stays
//    until the last file is closed, which frees it; it is freed exactly
//    once whatever the order of opens and closes.
//  - Load and probe give back what they took when a later step fails
//    (number region, class, record, cdev, node, windows, clock, timer
//    interrupts). A failed platform_driver_register fails the load. Probe
//    still goes on without timer 0's interrupt ("<1> IR0 busy\n") and fails
//    without timer 1's ("<1> IR1 busy\n", after GPL8 became an output).
//  - A device removed (unbound) while its node is open keeps its record
//    until the last close; reads, writes and ioctls on it then return
//    -ENODEV. Remove first ends the calls on it: a read or write waiting
//    for its turn gives up with -ENODEV, and the one in progress is woken
//    from its wait, stops the timers, enables the lines it disabled and
//    returns -ENODEV: its code was cut short, its learning unfinished (a
//    call whose code had ended just before returns as usual).
//    Remove waits for that before it frees the interrupts and unmaps the
//    windows, so the lines' disable counts are balanced before they are
//    freed and a device bound again starts from a clean line.
//  - The carrier handler steps the emitter only while the carrier is on
//    (between s3c6410_timer_start(0) and s3c6410_timer_stop(0)). A timer-0
//    interrupt that became pending while the timer-1 handler ran (interrupts
//    off) is taken right after it, when that handler has just stopped the
//    carrier for a pause: stepping then would turn the emitter on, steadily
//    and without carrier, for the whole pause (about one burst end in ten
//    at 38 kHz with 2 us of interrupt entry).
//  - The read-modify-writes of TCON, GPLDAT and EINT0MASK from process
//    context run with local interrupts off: the timer handlers and the
//    interrupt layer change the same registers.
#include <linux/cdev.h>
#include <linux/clk.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/gpio.h>
#include <linux/init.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/irqflags.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/types.h>
#include <linux/uaccess.h>
#include <linux/wait.h>
#include <soc/gpio.h>
#include <soc/pwm.h>
#include <soc/bank.h>
#include <soc/srom.h>

#include "fpga_ir.h"

namespace fpga_ir {

MODULE_DEFINE(FPGA_Tavrel_ir);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Tavrel board infra-red learn and send");

// Bank 4: Tacc 1, Tcoh 1, all else 0 (0x00011000); 16-bit bus.
#define IRDA_SROM_BC4 soc::srom::bc(0, 0, 1, 1, 0, 0, 0)
#define IRDA_SROM_BANK 4

#define IRDA_PORTS 8
#define IRDA_WINDOW_SIZE 16
#define IRDA_WINDOW_STRIDE 8
#define IRDA_PORT_SELECT 0x00FF

#define IRQ_TIMER0 96
#define IRQ_TIMER1 97
#define IRQ_EINT3_NR 104
#define IRQ_EINT18_NR 119

// GPL8: the emitter signal. GPM2: the receiver, EINT25.
#define IRDA_TX_PIN 8
#define IRDA_RX_PIN 2
#define IRDA_RX_LINE 25

// Timer counts at 33,000,000 a second.
#define IRDA_ONE_SECOND 33000000u
#define IRDA_CARRIER_HALF 433u
#define IRDA_WAIT_TICKS 1800  // 9 s at 200 ticks a second

// The TCON and TCFG fields of timers 0 and 1 (<soc/pwm.h>).
#define TCON_T0_START soc::pwm::tcon_start(0)
#define TCON_T0_UPDATE soc::pwm::tcon_update(0)
#define TCON_T0_INVERT soc::pwm::tcon_invert(0)
#define TCON_T0_RELOAD soc::pwm::tcon_reload(0)
#define TCON_T1_START soc::pwm::tcon_start(1)
#define TCON_T1_UPDATE soc::pwm::tcon_update(1)
#define TCON_T1_INVERT soc::pwm::tcon_invert(1)
#define TCON_T1_RELOAD soc::pwm::tcon_reload(1)
#define TCFG0_PRESCALER0 soc::pwm::tcfg0_prescaler_mask(0)
#define TCFG1_MUX0 soc::pwm::tcfg1_mux_mask(0)
#define TCFG1_MUX1 soc::pwm::tcfg1_mux_mask(1)

#define ACTION_LEARN 1
#define ACTION_SEND 2

typedef struct IRDA_DEV {
  ksim_dev_t dev_id;
  struct cdev chrdev;
  unsigned char action;
  struct resource* mem_res;
  iomem_ptr base_addr;  // one of base_addr1..8, the selected port
  iomem_ptr base_addr1;
  iomem_ptr base_addr2;
  iomem_ptr base_addr3;
  iomem_ptr base_addr4;
  iomem_ptr base_addr5;
  iomem_ptr base_addr6;
  iomem_ptr base_addr7;
  iomem_ptr base_addr8;
  unsigned int irq_irda;
  unsigned int irq_uart;
  // Held from probe to remove.
  struct clk* timer_clk;
  int timer0_irq;  // interrupt 96 was installed
  // The receiver's handler, installed by the first open and freed by the
  // last close.
  int rx_irq;
  int opens;
  // Set by remove: calls give up, and an open file's last close frees the
  // record.
  int removed;
} FPGA_dev_t;

static struct class_* irda_class;
static ksim_dev_t devno;
static FPGA_dev_t* irda_dev;
static unsigned char irda_port;
static const char banner[25] = "FPGA Tavrel irDA driver\n";

// Learning and sending.
static unsigned int codeBuf[IRDA_CODE_MAX];
static unsigned char byteCodeBuf[3 * IRDA_CODE_MAX];
static int learnIndex;
static int getLen;
static int sendIndex;
static int codeLen;
static volatile int flag = 1;
static DECLARE_WAIT_QUEUE_HEAD(Wait_Study);
static DECLARE_WAIT_QUEUE_HEAD(Wait_Transmit);
// The carrier is on: timer 0 started and not stopped since.
static volatile int irda_carrier;
// Receiver edges are captured only while this is set (see the header).
static volatile int irda_capturing;
// The timer-1 handler ended the code of the read or write in progress.
static volatile int irda_code_done;
// One read or write at a time; remove waits here too.
static int irda_busy;
static DECLARE_WAIT_QUEUE_HEAD(Wait_Busy);

static int irda_probe(struct platform_device* pdev);
static int irda_remove(struct platform_device* pdev);
static int FPGA_open(struct inode* inode, struct file* filp);
static int FPGA_close(struct inode* inode, struct file* filp);
static ssize_t irda_study(struct file* filp, user_ptr<char> buff, size_t count, loff_t* offp);
static ssize_t irda_send(struct file* filp, user_ptr<const char> buff, size_t count, loff_t* offp);
static int irda_ioctl(struct inode* inode, struct file* filp, unsigned int cmd, unsigned long arg);
static irqreturn_t pwm_irq_handle(int irq, void* dev_id);
static irqreturn_t Timer1_irq_handle(int irq, void* dev_id);
static irqreturn_t IRInput_irq_handle(int irq, void* dev_id);

static const struct file_operations irda_fops = {
    .owner = THIS_MODULE,
    .read = irda_study,
    .write = irda_send,
    .ioctl = irda_ioctl,
    .open = FPGA_open,
    .release = FPGA_close,
};

static struct platform_driver irda_driver = {
    .probe = irda_probe,
    .remove = irda_remove,
    .driver =
        {
            .name = "FPGA_Tavrel_irDA",
            .owner = THIS_MODULE,
        },
};

static iomem_ptr* irda_window(FPGA_dev_t* dev, unsigned int port) {
  iomem_ptr* w[IRDA_PORTS] = {&dev->base_addr1, &dev->base_addr2, &dev->base_addr3, &dev->base_addr4,
                              &dev->base_addr5, &dev->base_addr6, &dev->base_addr7, &dev->base_addr8};
  return w[port - 1];
}

// ---- PWM timers 0 and 1 ----
//
// Called from process context and from the timer and receiver handlers.

static int s3c6410_timer_setup(int channel, unsigned long g_tcnt) {
  unsigned long flags;
  u32 tcon, tcfg0, tcfg1;

  // The "timers" clock is held (and enabled) from probe on.
  local_irq_save(flags);
  tcon = readl(S3C_TCON);
  tcfg1 = readl(S3C_TCFG1);
  tcfg0 = readl(S3C_TCFG0);

  if (channel == 0) {
    s3c_gpio_cfgpin(S3C64XX_GPF(14), S3C64XX_GPF14_PWM_TOUT0);
    s3c_gpio_setpull(S3C64XX_GPF(14), S3C_GPIO_PULL_NONE);
    tcfg0 = (tcfg0 & ~TCFG0_PRESCALER0) | 1;
    tcfg1 &= ~TCFG1_MUX0;
    tcon &= ~(TCON_T0_START | TCON_T0_UPDATE | TCON_T0_INVERT);
    tcon |= TCON_T0_RELOAD;
  } else {
    s3c_gpio_cfgpin(S3C64XX_GPF(15), S3C64XX_GPF15_PWM_TOUT1);
    s3c_gpio_setpull(S3C64XX_GPF(15), S3C_GPIO_PULL_NONE);
    tcfg0 = (tcfg0 & ~TCFG0_PRESCALER0) | 1;
    tcfg1 &= ~TCFG1_MUX1;
    tcon &= ~(TCON_T1_START | TCON_T1_UPDATE | TCON_T1_INVERT);
    tcon |= TCON_T1_RELOAD;
  }

  writel(tcfg1, S3C_TCFG1);
  writel(tcfg0, S3C_TCFG0);
  writel(tcon, S3C_TCON);
  writel(u32(g_tcnt), S3C_TCNTB(channel));
  tcon |= channel == 0 ? TCON_T0_UPDATE : TCON_T1_UPDATE;
  writel(tcon, S3C_TCON);
  writel(u32(g_tcnt), S3C_TCNTB(channel));
  local_irq_restore(flags);
  return 0;
}

static int s3c6410_timer_start(int channel) {
  unsigned long flags;
  u32 tcon;

  local_irq_save(flags);
  tcon = readl(S3C_TCON);
  if (channel == 0) {
    tcon |= TCON_T0_START;
    tcon &= ~TCON_T0_UPDATE;
    irda_carrier = 1;
  } else {
    tcon |= TCON_T1_START;
    tcon &= ~TCON_T1_UPDATE;
  }
  writel(tcon, S3C_TCON);
  local_irq_restore(flags);
  return 0;
}

static int s3c6410_timer_stop(int channel) {
  unsigned long flags;
  u32 tcon;

  local_irq_save(flags);
  tcon = readl(S3C_TCON);
  if (channel == 0) {
    // The emitter goes off with the carrier.
    irda_carrier = 0;
    writel(readl(S3C64XX_GPLDAT) & ~(1u << IRDA_TX_PIN), S3C64XX_GPLDAT);
    tcon &= ~TCON_T0_START;
  } else {
    tcon &= ~TCON_T1_START;
  }
  writel(tcon, S3C_TCON);
  local_irq_restore(flags);
  return 0;
}

// Timer 1 counts again from TCNTB1: a stop with the manual-update bit set
// loads the count, the start clears the bit. Runs in the receiver's handler.
static void s3c6410_timer1_restart(void) {
  u32 tcon = readl(S3C_TCON);
  tcon &= ~TCON_T1_START;
  tcon |= TCON_T1_UPDATE;
  writel(tcon, S3C_TCON);
  s3c6410_timer_start(1);
}

// The carrier: one step of the square wave on GPL8 per timer-0 period.
// Hard-interrupt context.
static irqreturn_t pwm_irq_handle(int irq, void* dev_id) {
  if (!irda_carrier) return IRQ_HANDLED;  // late: the carrier has stopped since (see the header)
  if (flag % 2) {
    writel(readl(S3C64XX_GPLDAT) & ~(1u << IRDA_TX_PIN), S3C64XX_GPLDAT);
    flag = flag + 1;
  } else {
    writel(readl(S3C64XX_GPLDAT) | (1u << IRDA_TX_PIN), S3C64XX_GPLDAT);
    flag = 1;
  }
  return IRQ_HANDLED;
}

// ---- learning ----

// Every edge of the receiver's output while the node is open. Hard-interrupt
// context.
static irqreturn_t IRInput_irq_handle(int irq, void* dev_id) {
  int i = learnIndex;

  if (irda_capturing) {
    if (i == 0) {
      learnIndex = 1;
      getLen = 0;
    } else if (i < IRDA_CODE_MAX) {
      codeBuf[i - 1] = IRDA_ONE_SECOND - readl(S3C_TCNTO(1));
      learnIndex = i + 1;
      getLen = i;
    } else {
      getLen = getLen + 1;
    }
    s3c6410_timer1_restart();
  }

  writel(soc::gpio::eint_bit(IRDA_RX_LINE), S3C64XX_EINT0PEND);
  return IRQ_HANDLED;
}

// Waits until no other read or write is in progress, then takes the turn.
// A device removed meanwhile is gone for the waiter too. Process context;
// 0, -ERESTARTSYS or -ENODEV.
static int irda_get_turn(FPGA_dev_t* dev) {
  if (wait_event_interruptible(Wait_Busy, !irda_busy || dev->removed)) return -ERESTARTSYS;
  if (dev->removed) return -ENODEV;
  irda_busy = 1;
  return 0;
}

// Wakes the next caller and a remove waiting for the call to end.
static void irda_put_turn(void) {
  irda_busy = 0;
  wake_up(&Wait_Busy);
}

static ssize_t irda_study(struct file* filp, user_ptr<char> buff, size_t count, loff_t* offp) {
  FPGA_dev_t* dev = static_cast<FPGA_dev_t*>(filp->private_data);
  ssize_t ret;
  int j;

  if (!dev || dev->removed) return -ENODEV;
  ret = irda_get_turn(dev);
  if (ret) return ret;

  learnIndex = 0;
  codeLen = 0;
  dev->action = ACTION_LEARN;
  memset(codeBuf, 0x30, sizeof(codeBuf));
  memset(byteCodeBuf, 0x30, sizeof(byteCodeBuf));
  irda_code_done = 0;

  s3c6410_timer_setup(1, IRDA_ONE_SECOND);
  disable_irq(dev->irq_uart);
  irda_capturing = 1;
  s3c6410_timer_start(1);

  interruptible_sleep_on_timeout(&Wait_Study, IRDA_WAIT_TICKS);

  irda_capturing = 0;
  enable_irq(dev->irq_uart);
  codeLen = learnIndex - 1;

  if (dev->removed && !irda_code_done) {
    // Woken by remove: the code is unfinished and the device gone.
    ret = -ENODEV;
  } else if (learnIndex == 0) {
    printk("no data be studied\n");
    ret = 0;
  } else if (size_t(3 * codeLen) > count) {
    printk("user buffer too small\n");
    ret = -EFAULT;
  } else {
    if (getLen != codeLen) printk("irDA code too long,please unpress the remote-control unit.\n");
    for (j = 0; j < codeLen; j++) {
      byteCodeBuf[3 * j] = (unsigned char)(codeBuf[j] >> 16);
      byteCodeBuf[3 * j + 1] = (unsigned char)(codeBuf[j] >> 8);
      byteCodeBuf[3 * j + 2] = (unsigned char)codeBuf[j];
    }
    if (copy_to_user(buff, byteCodeBuf, size_t(3 * codeLen))) {
      printk("copy_to_user error\n");
      ret = -EFAULT;
    } else {
      ret = 3 * codeLen;
    }
  }

  s3c6410_timer_stop(1);
  irda_put_turn();
  return ret;
}

// ---- sending ----

static ssize_t irda_send(struct file* filp, user_ptr<const char> buff, size_t count, loff_t* offp) {
  FPGA_dev_t* dev = static_cast<FPGA_dev_t*>(filp->private_data);
  int ret;
  int j;

  if (!dev || dev->removed) return -ENODEV;
  if (count == 0) return 0;
  if (count < 3 || count > sizeof(byteCodeBuf)) return -EINVAL;
  ret = irda_get_turn(dev);
  if (ret) return ret;

  sendIndex = 0;
  dev->action = ACTION_SEND;
  memset(codeBuf, 0x30, sizeof(codeBuf));
  memset(byteCodeBuf, 0x30, sizeof(byteCodeBuf));

  if (copy_from_user(byteCodeBuf, buff, count)) {
    printk("cfu_ret = %d\n", -EFAULT);
    irda_put_turn();
    return -EFAULT;
  }

  for (j = 0; j < int(count / 3); j++)
    codeBuf[j] = byteCodeBuf[3 * j] * 65536u + byteCodeBuf[3 * j + 1] * 256u + byteCodeBuf[3 * j + 2];
  sendIndex = 0;
  codeLen = int(count / 3);
  irda_code_done = 0;

  s3c6410_timer_setup(1, codeBuf[0]);
  s3c6410_timer_setup(0, IRDA_CARRIER_HALF);
  disable_irq(dev->irq_irda);
  disable_irq(dev->irq_uart);

  writew(IRDA_PORT_SELECT, dev->base_addr);

  s3c6410_timer_start(1);
  s3c6410_timer_start(0);

  interruptible_sleep_on_timeout(&Wait_Transmit, IRDA_WAIT_TICKS);
  printk(KERN_DEBUG "send wait done\n");

  s3c6410_timer_stop(0);
  s3c6410_timer_stop(1);
  {
    unsigned long flags;
    local_irq_save(flags);
    writel(readl(S3C64XX_GPLDAT) & ~(1u << IRDA_TX_PIN), S3C64XX_GPLDAT);
    local_irq_restore(flags);
  }
  enable_irq(dev->irq_uart);
  enable_irq(dev->irq_irda);
  irda_put_turn();
  // Cut short by remove: the code did not go out whole.
  if (dev->removed && !irda_code_done) return -ENODEV;
  return (ssize_t)count;
}

// End of a duration (sending) or of a code (learning). Hard-interrupt
// context, interrupts off.
static irqreturn_t Timer1_irq_handle(int irq, void* dev_id) {
  FPGA_dev_t* dev = static_cast<FPGA_dev_t*>(dev_id);
  int k;

  if (dev->action == ACTION_LEARN) {
    if (learnIndex > 0) {
      // The code that woke the reader is the one it copies.
      irda_capturing = 0;
      irda_code_done = 1;
      wake_up_interruptible(&Wait_Study);
    }
  } else if (dev->action == ACTION_SEND) {
    if (sendIndex < codeLen - 1) {
      k = sendIndex;
      sendIndex = k + 1;
      if (k % 2 == 0) {
        // A burst has ended; a pause follows.
        s3c6410_timer_stop(0);
        s3c6410_timer_stop(1);
        s3c6410_timer_setup(1, codeBuf[k + 1]);
        s3c6410_timer_start(1);
      } else {
        // A pause has ended; a burst follows, timer 0 going on with its count.
        s3c6410_timer_stop(1);
        s3c6410_timer_setup(1, codeBuf[k + 1]);
        s3c6410_timer_start(1);
        s3c6410_timer_start(0);
      }
    } else {
      s3c6410_timer_stop(0);
      s3c6410_timer_stop(1);
      irda_code_done = 1;
      wake_up_interruptible(&Wait_Transmit);
    }
  }
  return IRQ_HANDLED;
}

// ---- port selection ----

static int irda_ioctl(struct inode* inode, struct file* filp, unsigned int cmd, unsigned long arg) {
  FPGA_dev_t* dev = static_cast<FPGA_dev_t*>(filp->private_data);

  if (!dev || dev->removed) return -ENODEV;
  if (cmd >= 1 && cmd <= IRDA_PORTS) {
    dev->base_addr = *irda_window(dev, cmd);
    irda_port = (unsigned char)(1u << (cmd - 1));
    printk("irda_port = %d\n", irda_port);
    return 0;
  }
  printk("err:You input port no is %d,should be 1,2,3,4,5,6,7,8.\n", cmd);
  irda_port = 1;
  printk("irda_port = %d\n", irda_port);
  return 0;
}

// ---- open and close ----

// EINT0MASK is also changed by the interrupt layer; its read-modify-write
// runs with interrupts off.
static void irda_rx_mask(bool masked) {
  unsigned long flags;
  u32 v;

  local_irq_save(flags);
  v = readl(S3C64XX_EINT0MASK);
  if (masked) v |= soc::gpio::eint_bit(IRDA_RX_LINE);
  else v &= ~soc::gpio::eint_bit(IRDA_RX_LINE);
  writel(v, S3C64XX_EINT0MASK);
  local_irq_restore(flags);
}

static int FPGA_open(struct inode* inode, struct file* filp) {
  FPGA_dev_t* dev = irda_dev;
  u32 v;
  int ret;

  filp->private_data = dev;
  if (!dev) return -ENODEV;

  // GPM2 becomes EINT25: bits 8 and 9 set, bits 10-11 as they are.
  v = readl(S3C64XX_GPMCON);
  v |= 0x3u << soc::gpio::con4_shift(IRDA_RX_PIN);
  writel(v, S3C64XX_GPMCON);

  v = readl(S3C64XX_GPMPUD);
  v &= ~soc::gpio::pud_mask(IRDA_RX_PIN);
  writel(v, S3C64XX_GPMPUD);

  // Both edges, in the field EINT24 and EINT25 share.
  v = readl(S3C64XX_EINT0CON1);
  v &= ~soc::gpio::eint_con_mask(IRDA_RX_LINE);
  v |= soc::gpio::EINT_BOTH << soc::gpio::eint_con_shift(IRDA_RX_LINE);
  writel(v, S3C64XX_EINT0CON1);

  writel(soc::gpio::eint_bit(IRDA_RX_LINE), S3C64XX_EINT0PEND);
  irda_rx_mask(true);

  ret = request_irq(dev->irq_irda, IRInput_irq_handle, IRQF_DISABLED, "FPGA_Tavrel_irDA_EINT", nullptr);
  if (ret) printk(KERN_ALERT " IRQ %d busy\n", dev->irq_irda);
  else dev->rx_irq = 1;

  irda_rx_mask(false);

  {
    unsigned long flags;
    local_irq_save(flags);
    writel(readl(S3C64XX_GPLDAT) & ~(1u << IRDA_TX_PIN), S3C64XX_GPLDAT);
    local_irq_restore(flags);
  }

  dev->opens += 1;
  return 0;
}

static void irda_free_record(FPGA_dev_t* dev) {
  if (irda_dev == dev) irda_dev = nullptr;
  kfree(dev);
}

static int FPGA_close(struct inode* inode, struct file* filp) {
  FPGA_dev_t* dev = static_cast<FPGA_dev_t*>(filp->private_data);

  filp->private_data = nullptr;
  if (dev) {
    dev->opens -= 1;
    if (dev->opens == 0 && dev->rx_irq) {
      free_irq(dev->irq_irda, nullptr);
      dev->rx_irq = 0;
    }
    if (dev->opens == 0 && dev->removed) irda_free_record(dev);
  }
  printk("bye irDA\n");
  return 0;
}

// ---- probe and remove ----

// Bank 4, where the FPGA sits: Tacc 1, Tcoh 1, everything else 0; 16-bit
// data width. The serial and relay probes write their own timing; the
// module probed last holds.
static void irda_bank4_setup(void) { soc::srom::bank_setup(IRDA_SROM_BANK, IRDA_SROM_BC4, soc::srom::BW_DATAWIDTH); }

static void irda_unmap_windows(FPGA_dev_t* dev) {
  unsigned int port;

  for (port = 1; port <= IRDA_PORTS; port++) {
    iomem_ptr* w = irda_window(dev, port);
    if (*w) iounmap(*w);
    *w = iomem_ptr();
  }
  dev->base_addr = iomem_ptr();
}

static int irda_probe(struct platform_device* pdev) {
  FPGA_dev_t* dev;
  unsigned int port;
  int irq;
  int ret;

  irda_bank4_setup();

  dev = static_cast<FPGA_dev_t*>(kmalloc(sizeof(*dev), GFP_KERNEL));
  if (!dev) return -ENOMEM;
  memset(static_cast<void*>(dev), 0, sizeof(*dev));
  irda_dev = dev;

  dev->dev_id = devno;
  cdev_init(&dev->chrdev, &irda_fops);
  dev->chrdev.owner = THIS_MODULE;
  ret = cdev_add(&dev->chrdev, dev->dev_id, 1);
  if (ret) {
    printk(KERN_NOTICE "Error %d adding FPGA_Tavrel_irDA%d", ret, pdev->id);
    ret = -1;
    goto err_record;
  }

  // The node carries the platform device's id: /dev/FPGA_Tavrel11.
  if (IS_ERR(device_create(irda_class, nullptr, dev->dev_id, nullptr, "FPGA_Tavrel%02d", pdev->id))) {
    printk("irda device file creat fail\n");
    ret = -1;
    goto err_cdev;
  }
  printk("FPGA_Tavrel_irDA initialized\n");

  dev->mem_res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  if (!dev->mem_res) {
    dev_err(&pdev->dev, "failed to get irda IO resource\n");
    ret = -ENOENT;
    goto err_node;
  }

  for (port = 1; port <= IRDA_PORTS; port++) {
    iomem_ptr w = ioremap(dev->mem_res->start + IRDA_WINDOW_STRIDE * (port - 1), IRDA_WINDOW_SIZE);
    if (!w) {
      dev_err(&pdev->dev, "cannot remap registers\n");
      ret = -EIO;
      goto err_windows;
    }
    *irda_window(dev, port) = w;
  }

  dev->base_addr = dev->base_addr1;
  printk("irda_dev->base_addr = %08x\n", dev->base_addr.bus);

  irq = platform_get_irq(pdev, 0);
  if (irq < 0) {
    dev_err(&pdev->dev, "failed to get irq resource\n");
    ret = irq;
    goto err_windows;
  }
  dev->irq_irda = unsigned(irq);
  printk("irda_dev->irq_irda = %d;IRQ_EINT(3)= %d\n", dev->irq_irda, IRQ_EINT3_NR);

  irq = platform_get_irq(pdev, 1);
  if (irq < 0) {
    dev_err(&pdev->dev, "failed to get irq resource\n");
    ret = irq;
    goto err_windows;
  }
  dev->irq_uart = unsigned(irq);
  printk("irda_dev->irq_uart = %d;IRQ_EINT(18)= %d\n", dev->irq_uart, IRQ_EINT18_NR);

  dev->timer_clk = clk_get(nullptr, "timers");
  if (IS_ERR(dev->timer_clk)) {
    dev_err(&pdev->dev, "failed to get clock for pwm timer\n");
    ret = static_cast<int>(PTR_ERR(dev->timer_clk));
    dev->timer_clk = nullptr;
    goto err_windows;
  }
  clk_enable(dev->timer_clk);

  if (request_irq(IRQ_TIMER0, pwm_irq_handle, IRQF_DISABLED, "FPGA_Tavrel_irDA_timer0", nullptr))
    printk(KERN_ALERT " IR0 busy\n");
  else dev->timer0_irq = 1;

  ret = request_irq(IRQ_TIMER1, Timer1_irq_handle, IRQF_DISABLED, "FPGA_Tavrel_irDA_timer1", dev);
  if (ret) printk(KERN_ALERT " IR1 busy\n");

  // GPL8 drives the emitter.
  {
    u32 v = readl(S3C64XX_GPLCON1);
    v = (v & ~soc::gpio::con4_mask(IRDA_TX_PIN)) | (1u << soc::gpio::con4_shift(IRDA_TX_PIN));
    writel(v, S3C64XX_GPLCON1);
    v = readl(S3C64XX_GPLPUD);
    v |= soc::gpio::pud_mask(IRDA_TX_PIN);
    writel(v, S3C64XX_GPLPUD);
  }

  if (ret) goto err_timer0;
  return 0;

err_timer0:
  if (dev->timer0_irq) free_irq(IRQ_TIMER0, nullptr);
  clk_disable(dev->timer_clk);
  clk_put(dev->timer_clk);
err_windows:
  irda_unmap_windows(dev);
err_node:
  device_destroy(irda_class, dev->dev_id);
err_cdev:
  cdev_del(&dev->chrdev);
err_record:
  irda_free_record(dev);
  return ret;
}

static int irda_remove(struct platform_device* pdev) {
  FPGA_dev_t* dev = irda_dev;

  if (!dev) return 0;

  // End the calls on the device: those waiting for their turn give up, the
  // one in progress is woken from its wait and finishes with the interrupts
  // and windows still there (it enables the lines it disabled).
  dev->removed = 1;
  wake_up(&Wait_Busy);
  wake_up_interruptible(&Wait_Study);
  wake_up_interruptible(&Wait_Transmit);
  wait_event(Wait_Busy, !irda_busy);

  if (dev->timer0_irq) free_irq(IRQ_TIMER0, nullptr);
  free_irq(IRQ_TIMER1, dev);
  if (dev->rx_irq) {
    free_irq(dev->irq_irda, nullptr);
    dev->rx_irq = 0;
  }
  // Nothing may run the timers for a device that is gone.
  s3c6410_timer_stop(0);
  s3c6410_timer_stop(1);
  clk_disable(dev->timer_clk);
  clk_put(dev->timer_clk);
  irda_unmap_windows(dev);

  device_destroy(irda_class, dev->dev_id);
  cdev_del(&dev->chrdev);
  if (dev->opens) {
    // Still open: the last close frees the record.
    irda_dev = nullptr;
  } else {
    irda_free_record(dev);
  }
  printk("FPGA_Tavrel_irDA%d removed!\n", pdev->id);
  return 0;
}

// ---- load and unload ----

static int irda_init(void) {
  int ret;

  // A load starts from the state of a freshly loaded module.
  irda_dev = nullptr;
  irda_port = 0;
  flag = 1;
  learnIndex = getLen = sendIndex = codeLen = 0;
  irda_capturing = 0;
  irda_code_done = 0;
  irda_carrier = 0;
  irda_busy = 0;
  init_waitqueue_head(&Wait_Study);
  init_waitqueue_head(&Wait_Transmit);
  init_waitqueue_head(&Wait_Busy);

  printk("%s", banner);

  if (alloc_chrdev_region(&devno, 0, 1, "FPGA_Tavrel_irDA") < 0) return -1;

  irda_class = class_create(THIS_MODULE, "FPGA_Tavrel_irDA");
  if (IS_ERR(irda_class)) {
    printk("Err:failed in irda class.\n");
    unregister_chrdev_region(devno, 1);
    return -1;
  }

  ret = platform_driver_register(&irda_driver);
  if (ret) {
    class_destroy(irda_class);
    unregister_chrdev_region(devno, 1);
    return ret;
  }
  return 0;
}

static void irda_exit(void) {
  platform_driver_unregister(&irda_driver);
  unregister_chrdev_region(devno, 1);
  class_destroy(irda_class);
}

module_init(irda_init);
module_exit(irda_exit);

}  // namespace fpga_ir
