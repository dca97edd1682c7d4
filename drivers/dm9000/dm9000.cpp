// dm9000_board: the board's Ethernet driver for the Davicom DM9000 on SROM
// bank 5.
//
// The chip is reached through two ports: the index port selects a chip
// register, the data port moves that register (always in 8-bit cycles) or
// packet memory (in block transfers of the bus width, 8, 16 or 32 bits).
// Transmit keeps at most two frames in the chip: one on the wire and one
// waiting in its memory, started from the completion interrupt. The
// interrupt handler drains every received frame into the stack. A timer
// checks the PHY's link every 2 s.
//
// Locking: db->lock serialises the index/data pairs of transmit, the PHY
// accessors, the address filter and the transmit timeout (with interrupts
// off) and of the interrupt handler. The paths that can interrupt another
// path's pair (the handler, the PHY accessors called from the link timer,
// the transmit timeout) save the index port on entry and restore it on
// exit; open, stop, suspend and resume rely on that and take no lock.
//
// Choices of this driver:
//  - A received frame's buffer has room for the block read's rounding: the
//    read moves whole bus words, so up to 3 bytes beyond RxLen land in the
//    buffer's tail room (RxLen + 5 bytes: 2 reserved, RxLen read, 3 of
//    rounding).
//  - The SoC set-up of probe changes GPNCON, EINT0CON0 and EINT0MASK by
//    read-modify-write with interrupts off, so that the reset key's
//    handler, which changes GPNCON at run time, is not written back over.
//  - The address filter walks at most mc_count entries of the list and
//    stops at its end.
//  - The transmit counters add up: tx_bytes grows with tx_packets, at the
//    completion, by the length of the frame that completed (not when the
//    frame is copied in); frames in the chip when it stops sending them
//    (ifconfig down, suspend, transmit timeout) count in tx_dropped. Every
//    frame the driver took is then in tx_packets, in tx_dropped or still
//    in the chip (tx_pkt_cnt).
//  - The interface address is the EEPROM's (words 0-2) when that is a valid
//    unicast address, so that a board keeps its address from boot to boot
//    and from load to load; only an EEPROM without one (erased, all ones)
//    leaves it to be made up from 00:0C:29 and three random bytes.
//  - A transmit completion while no frame is in the chip changes nothing:
//    it is of a frame that ended after a stop, which open's handler can see
//    before the chip is reset (counting it would take tx_pkt_cnt below 0
//    and start a frame that is not there).
#include <linux/byteorder.h>
#include <linux/crc32.h>
#include <linux/delay.h>
#include <linux/dm9000.h>
#include <linux/errno.h>
#include <linux/etherdevice.h>
#include <linux/init.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/irqflags.h>
#include <linux/kernel.h>
#include <linux/mii.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/platform_device.h>
#include <linux/random.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/timer.h>
#include <linux/types.h>
#include <soc/gpio.h>
#include <soc/srom.h>

#include "dm9000.h"

namespace dm9000 {

MODULE_DEFINE(dm9000_board);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Davicom DM9000 network driver");

#define CARDNAME "dm9000"
#define DM9000_TIMER_WUT (2 * HZ)  // link check every 2 s

static int watchdog = 5000;
module_param(watchdog, int, 0400);
MODULE_PARM_DESC(watchdog, "transmit timeout in milliseconds");

static int dm9000_probe(struct platform_device* pdev);
static int dm9000_drv_remove(struct platform_device* pdev);
static int dm9000_drv_suspend(struct platform_device* dev, pm_message_t state);
static int dm9000_drv_resume(struct platform_device* dev);
static int dm9000_open(struct net_device* dev);
static int dm9000_stop(struct net_device* dev);
static int dm9000_start_xmit(struct sk_buff* skb, struct net_device* dev);
static void dm9000_timeout(struct net_device* dev);
static void dm9000_timer(unsigned long data);
static irqreturn_t dm9000_interrupt(int irq, void* dev_id);
static void dm9000_hash_table(struct net_device* dev);
static void dm9000_release_board(struct platform_device* pdev, struct board_info* db);

static struct platform_driver dm9000_driver = {
    .probe = dm9000_probe,
    .remove = dm9000_drv_remove,
    .suspend = dm9000_drv_suspend,
    .resume = dm9000_drv_resume,
    .driver =
        {
            .name = "dm8000",
            .owner = THIS_MODULE,
        },
};

// ---- register access ----

static u8 ior(board_info_t* db, int reg) {
  writeb(u8(reg), db->io_addr);
  return readb(db->io_data);
}

static void iow(board_info_t* db, int reg, int value) {
  writeb(u8(reg), db->io_addr);
  writeb(u8(value), db->io_data);
}

// Block transfers: the data port is read or written count times, the
// buffer advances. Odd lengths move whole bus words: up to 1 (16-bit) or 3
// (32-bit) bytes beyond count.

static void dm9000_outblk_8bit(iomem_ptr reg, void* data, int count) { writesb(reg, data, count); }
static void dm9000_outblk_16bit(iomem_ptr reg, void* data, int count) { writesw(reg, data, (count + 1) >> 1); }
static void dm9000_outblk_32bit(iomem_ptr reg, void* data, int count) { writesl(reg, data, (count + 3) >> 2); }

static void dm9000_inblk_8bit(iomem_ptr reg, void* data, int count) { readsb(reg, data, count); }
static void dm9000_inblk_16bit(iomem_ptr reg, void* data, int count) { readsw(reg, data, (count + 1) >> 1); }
static void dm9000_inblk_32bit(iomem_ptr reg, void* data, int count) { readsl(reg, data, (count + 3) >> 2); }

static void dm9000_dumpblk_8bit(iomem_ptr reg, int count) {
  for (int i = 0; i < count; i++) (void)readb(reg);
}

static void dm9000_dumpblk_16bit(iomem_ptr reg, int count) {
  count = (count + 1) >> 1;
  for (int i = 0; i < count; i++) (void)readw(reg);
}

static void dm9000_dumpblk_32bit(iomem_ptr reg, int count) {
  count = (count + 3) >> 2;
  for (int i = 0; i < count; i++) (void)readl(reg);
}

// Installs the block transfers of one bus width (the last call wins).
static void dm9000_set_io(struct board_info* db, int byte_width) {
  switch (byte_width) {
    case 1:
      db->dumpblk = dm9000_dumpblk_8bit;
      db->outblk = dm9000_outblk_8bit;
      db->inblk = dm9000_inblk_8bit;
      printk("dm9000: 8bit mode\n");
      break;
    case 3:
      printk(KERN_ERR "dm9000: : 3 byte IO, falling back to 16bit\n");
      db->dumpblk = dm9000_dumpblk_16bit;
      db->outblk = dm9000_outblk_16bit;
      db->inblk = dm9000_inblk_16bit;
      break;
    case 2:
      db->dumpblk = dm9000_dumpblk_16bit;
      db->outblk = dm9000_outblk_16bit;
      db->inblk = dm9000_inblk_16bit;
      printk("dm9000: 16bit mode\n");
      break;
    default:
      db->dumpblk = dm9000_dumpblk_32bit;
      db->outblk = dm9000_outblk_32bit;
      db->inblk = dm9000_inblk_32bit;
      printk("dm9000: 32bit mode\n");
      break;
  }
}

// ---- chip set-up ----

// The basic register set-up after a reset.
static void dm9000_reinit_dm9000(board_info_t* db) {
  db->io_mode = u8(ior(db, DM9000_ISR) >> 6);  // ISR bits 7-6: the strapped bus mode
  iow(db, DM9000_GPR, 0);                      // power up the internal PHY
  iow(db, DM9000_GPCR, GPCR_GEP_CNTL);
  iow(db, DM9000_GPR, 0);
  iow(db, DM9000_TCR, 0);
  iow(db, DM9000_BPTR, 0x3f);
  iow(db, DM9000_FCR, 0xff);
  iow(db, DM9000_SMCR, 0);
  iow(db, DM9000_NSR, NSR_WAKEST | NSR_TX2END | NSR_TX1END);
  iow(db, DM9000_ISR, ISR_CLR_STATUS);
  iow(db, DM9000_RCR, RCR_DIS_LONG | RCR_DIS_CRC | RCR_RXEN);
  iow(db, DM9000_IMR, IMR_PAR | IMR_PTM | IMR_PRM);
  db->queue_pkt_len = 0;
  db->tx_pkt_cnt = 0;
}

// Software reset, then the basic set-up. The receiver and the receive and
// transmit interrupts are on afterwards; PAR and MAR are left as they are.
static void dm9000_reset(board_info_t* db) {
  writeb(DM9000_NCR, db->io_addr);
  udelay(200);
  writeb(NCR_RST, db->io_data);
  udelay(200);
  dm9000_reinit_dm9000(db);
}

// Station address and multicast hash. Called with db->lock held.
static void dm9000_hash_table_unlocked(struct net_device* dev) {
  board_info_t* db = static_cast<board_info_t*>(netdev_priv(dev));
  struct dev_mc_list* mcptr = dev->mc_list;
  int mc_cnt = dev->mc_count;
  u16 hash_table[4];
  u16 i, oft;

  for (i = 0, oft = DM9000_PAR; i < 6; i++, oft++) iow(db, oft, dev->dev_addr[i]);

  // Bit 63 is where broadcast frames hash to: broadcasts are always taken.
  for (i = 0; i < 4; i++) hash_table[i] = 0x0;
  hash_table[3] = 0x8000;

  for (i = 0; i < mc_cnt && mcptr; i++, mcptr = mcptr->next) {
    const u32 hash_val = ether_crc_le(6, mcptr->dmi_addr) & 0x3f;
    hash_table[hash_val / 16] |= u16(1u << (hash_val % 16));
  }

  for (i = 0, oft = DM9000_MAR; i < 4; i++) {
    iow(db, oft++, hash_table[i]);
    iow(db, oft++, hash_table[i] >> 8);
  }
}

// The multicast-list operation of the interface.
static void dm9000_hash_table(struct net_device* dev) {
  board_info_t* db = static_cast<board_info_t*>(netdev_priv(dev));
  unsigned long flags;

  spin_lock_irqsave(&db->lock, flags);
  dm9000_hash_table_unlocked(dev);
  spin_unlock_irqrestore(&db->lock, flags);
}

// Full initialisation after dm9000_reset; lock_held when the caller holds
// db->lock (the transmit timeout), so the filter step does not take it again.
static void dm9000_init_dm9000_common(struct net_device* dev, bool lock_held) {
  board_info_t* db = static_cast<board_info_t*>(netdev_priv(dev));

  db->io_mode = u8(ior(db, DM9000_ISR) >> 6);
  iow(db, DM9000_GPR, 0);
  iow(db, DM9000_GPCR, GPCR_GEP_CNTL);
  iow(db, DM9000_GPR, 0);
  iow(db, DM9000_TCR, 0);
  iow(db, DM9000_BPTR, 0x3f);
  iow(db, DM9000_FCR, 0xff);
  iow(db, DM9000_SMCR, 0);
  iow(db, DM9000_NSR, NSR_WAKEST | NSR_TX2END | NSR_TX1END);
  iow(db, DM9000_ISR, ISR_CLR_STATUS);

  if (lock_held) dm9000_hash_table_unlocked(dev);
  else dm9000_hash_table(dev);

  iow(db, DM9000_RCR, RCR_DIS_LONG | RCR_DIS_CRC | RCR_RXEN);
  iow(db, DM9000_IMR, IMR_PAR | IMR_PTM | IMR_PRM);

  db->queue_pkt_len = 0;
  db->tx_pkt_cnt = 0;
  dev->trans_start = 0;
}

static void dm9000_init_dm9000(struct net_device* dev) { dm9000_init_dm9000_common(dev, false); }

// ---- PHY and EEPROM ----

// The internal PHY at address 1, whatever phy_reg_unused says.
static int dm9000_phy_read(struct net_device* dev, int phy_reg_unused, int reg) {
  board_info_t* db = static_cast<board_info_t*>(netdev_priv(dev));
  unsigned long flags;
  u8 reg_save;
  int ret;

  spin_lock_irqsave(&db->lock, flags);
  reg_save = readb(db->io_addr);

  iow(db, DM9000_EPAR, DM9000_PHY | reg);
  iow(db, DM9000_EPCR, EPCR_EPOS | EPCR_ERPRR);
  udelay(100);  // the command's time; ERRE is not polled
  iow(db, DM9000_EPCR, 0x0);

  const int high = ior(db, DM9000_EPDRH);
  const int low = ior(db, DM9000_EPDRL);
  ret = (high << 8) | low;

  writeb(reg_save, db->io_addr);
  spin_unlock_irqrestore(&db->lock, flags);
  return ret;
}

static void dm9000_phy_write(struct net_device* dev, int phyaddr_unused, int reg, int value) {
  board_info_t* db = static_cast<board_info_t*>(netdev_priv(dev));
  unsigned long flags;
  u8 reg_save;

  spin_lock_irqsave(&db->lock, flags);
  reg_save = readb(db->io_addr);

  iow(db, DM9000_EPAR, DM9000_PHY | reg);
  iow(db, DM9000_EPDRL, value & 0xff);
  iow(db, DM9000_EPDRH, (value >> 8) & 0xff);
  iow(db, DM9000_EPCR, EPCR_EPOS | EPCR_ERPRW);
  udelay(500);
  iow(db, DM9000_EPCR, 0x0);

  writeb(reg_save, db->io_addr);
  spin_unlock_irqrestore(&db->lock, flags);
}

// One EEPROM word. Probe only: nobody else uses the chip yet, so neither
// the lock nor the index save is needed.
static u16 read_srom_word(board_info_t* db, int offset) {
  iow(db, DM9000_EPAR, offset);
  iow(db, DM9000_EPCR, EPCR_ERPRR);
  for (int i = 0; i < 8; i++) mdelay(1);
  iow(db, DM9000_EPCR, 0x0);
  const u8 low = ior(db, DM9000_EPDRL);
  const u8 high = ior(db, DM9000_EPDRH);
  return u16(low + 256 * high);
}

// PHY reset and powered down, interrupts masked, receiver off.
static void dm9000_shutdown(struct net_device* dev) {
  board_info_t* db = static_cast<board_info_t*>(netdev_priv(dev));

  dm9000_phy_write(dev, 0, MII_BMCR, BMCR_RESET);
  iow(db, DM9000_GPR, 0x01);
  iow(db, DM9000_IMR, IMR_PAR);
  iow(db, DM9000_RCR, 0x00);
}

// ---- transmit ----

static int dm9000_start_xmit(struct sk_buff* skb, struct net_device* dev) {
  board_info_t* db = static_cast<board_info_t*>(netdev_priv(dev));
  unsigned long flags;

  if (db->tx_pkt_cnt > 1) return NETDEV_TX_BUSY;

  spin_lock_irqsave(&db->lock, flags);

  writeb(DM9000_MWCMD, db->io_addr);
  (db->outblk)(db->io_data, skb->data, int(skb->len));

  db->tx_pkt_cnt++;
  if (db->tx_pkt_cnt == 1) {
    // Transmitter idle: send this one now.
    db->sending_pkt_len = u16(skb->len);
    iow(db, DM9000_TXPLL, int(skb->len));
    iow(db, DM9000_TXPLH, int(skb->len >> 8));
    iow(db, DM9000_TCR, TCR_TXREQ);
    dev->trans_start = jiffies;
  } else {
    // One on the wire: this one waits in the chip for the completion.
    db->queue_pkt_len = u16(skb->len);
    netif_stop_queue(dev);
  }

  spin_unlock_irqrestore(&db->lock, flags);
  dev_kfree_skb(skb);
  return NETDEV_TX_OK;
}

// A frame has left the chip. Runs in the handler with db->lock held. A
// completion with no frame outstanding is of a frame already counted lost
// (it ended after a stop, and open's handler saw it before the reset).
static void dm9000_tx_done(struct net_device* dev, board_info_t* db) {
  const int tx_status = ior(db, DM9000_NSR);

  if ((tx_status & (NSR_TX2END | NSR_TX1END)) && db->tx_pkt_cnt > 0) {
    db->tx_pkt_cnt--;
    dev->stats.tx_packets++;
    dev->stats.tx_bytes += db->sending_pkt_len;

    if (db->tx_pkt_cnt > 0) {
      // Start the frame that waits, with the length it was queued with.
      db->sending_pkt_len = db->queue_pkt_len;
      iow(db, DM9000_TXPLL, db->queue_pkt_len);
      iow(db, DM9000_TXPLH, db->queue_pkt_len >> 8);
      iow(db, DM9000_TCR, TCR_TXREQ);
      dev->trans_start = jiffies;
    }
    netif_wake_queue(dev);
  }
}

// The chip will not send the frames it holds (it is being shut down or
// reset): they are lost, and counted so.
static void dm9000_tx_lost(struct net_device* dev) {
  board_info_t* db = static_cast<board_info_t*>(netdev_priv(dev));
  unsigned long flags;

  spin_lock_irqsave(&db->lock, flags);
  dev->stats.tx_dropped += db->tx_pkt_cnt;
  db->tx_pkt_cnt = 0;
  spin_unlock_irqrestore(&db->lock, flags);
}

// ---- receive ----

// Drains every frame the chip holds. Runs in the handler with db->lock held.
static void dm9000_rx(struct net_device* dev) {
  board_info_t* db = static_cast<board_info_t*>(netdev_priv(dev));
  struct dm9000_rxhdr rxhdr;
  struct sk_buff* skb;
  u8 rxbyte;
  unsigned char* rdptr;
  int RxLen;

  for (;;) {
    ior(db, DM9000_MRCMDX);  // dummy read: the first one shows the prefetched word
    rxbyte = readb(db->io_data);

    if (rxbyte > DM9000_PKT_RDY) {
      printk("status check failed: %d\n", rxbyte);
      iow(db, DM9000_RCR, 0x00);  // receiver off until the next reset
      iow(db, DM9000_ISR, IMR_PAR);
      return;
    }
    if (rxbyte != DM9000_PKT_RDY) return;

    writeb(DM9000_MRCMD, db->io_addr);
    (db->inblk)(db->io_data, &rxhdr, int(sizeof(rxhdr)));
    const u16 status = le16_to_cpu(rxhdr.RxStatus);
    RxLen = le16_to_cpu(rxhdr.RxLen);

    // Every frame that is not handed up is still read out of the chip, so
    // the read pointer moves on to the next header.
    if (status & RXSTATUS_ERRORS) {
      if (status & RXSTATUS_RSR(RSR_FOE)) dev->stats.rx_fifo_errors++;
      if (status & RXSTATUS_RSR(RSR_CE)) dev->stats.rx_crc_errors++;
      if (status & RXSTATUS_RSR(RSR_RF)) dev->stats.rx_length_errors++;
      (db->dumpblk)(db->io_data, RxLen);
      continue;
    }
    if (RxLen < 0x40) {
      (db->dumpblk)(db->io_data, RxLen);
      continue;
    }
    skb = dev_alloc_skb(RxLen + 2 + DM9000_RX_ROUNDING);
    if (skb == NULL) {
      (db->dumpblk)(db->io_data, RxLen);
      continue;
    }
    skb_reserve(skb, 2);
    rdptr = skb_put(skb, RxLen - 4);
    // All RxLen bytes: the FCS and the bus-width rounding land in the tail room.
    (db->inblk)(db->io_data, rdptr, RxLen);
    dev->stats.rx_bytes += RxLen;

    skb->protocol = eth_type_trans(skb, dev);
    netif_rx(skb);
    dev->stats.rx_packets++;
  }
}

static irqreturn_t dm9000_interrupt(int irq, void* dev_id) {
  struct net_device* dev = static_cast<struct net_device*>(dev_id);
  board_info_t* db;
  int int_status;
  u8 reg_save;

  if (!dev) return IRQ_HANDLED;
  db = static_cast<board_info_t*>(netdev_priv(dev));

  // Runs in hard-interrupt context: the lock without disabling interrupts.
  spin_lock(&db->lock);
  reg_save = readb(db->io_addr);

  iow(db, DM9000_IMR, IMR_PAR);  // every chip interrupt masked meanwhile

  int_status = ior(db, DM9000_ISR);
  iow(db, DM9000_ISR, int_status);  // writing the set bits back clears them

  if (int_status & ISR_PRS) dm9000_rx(dev);
  if (int_status & ISR_PTS) dm9000_tx_done(dev, db);

  iow(db, DM9000_IMR, IMR_PAR | IMR_PTM | IMR_PRM);

  writeb(reg_save, db->io_addr);
  spin_unlock(&db->lock);
  return IRQ_HANDLED;
}

// ---- interface ----

static int dm9000_open(struct net_device* dev) {
  board_info_t* db = static_cast<board_info_t*>(netdev_priv(dev));

  if (request_irq(dev->irq, &dm9000_interrupt, IRQF_SAMPLE_RANDOM, dev->name, dev)) return -EAGAIN;

  // The receiver has been on since probe: the handler may run from here on.
  dm9000_reset(db);
  dm9000_init_dm9000(dev);

  db->dbug_cnt = 0;

  init_timer(&db->timer);
  db->timer.expires = DM9000_TIMER_WUT + jiffies;
  db->timer.data = reinterpret_cast<unsigned long>(dev);
  db->timer.function = &dm9000_timer;
  add_timer(&db->timer);

  mii_check_media(&db->mii, db->msg_enable & NETIF_MSG_LINK, 1);
  netif_start_queue(dev);
  return 0;
}

// The link check, in timer context.
static void dm9000_timer(unsigned long data) {
  struct net_device* dev = reinterpret_cast<struct net_device*>(data);
  board_info_t* db = static_cast<board_info_t*>(netdev_priv(dev));

  mii_check_media(&db->mii, db->msg_enable & NETIF_MSG_LINK, 0);
  mod_timer(&db->timer, jiffies + DM9000_TIMER_WUT);
}

static int dm9000_stop(struct net_device* ndev) {
  del_timer(&static_cast<board_info_t*>(netdev_priv(ndev))->timer);
  netif_stop_queue(ndev);
  netif_carrier_off(ndev);
  free_irq(ndev->irq, ndev);
  dm9000_shutdown(ndev);
  dm9000_tx_lost(ndev);
  return 0;
}

// Called by the stack's watchdog when a frame has not completed within
// watchdog_timeo: the chip starts over, the frames in it are lost.
static void dm9000_timeout(struct net_device* dev) {
  board_info_t* db = static_cast<board_info_t*>(netdev_priv(dev));
  u8 reg_save;
  unsigned long flags;

  reg_save = readb(db->io_addr);  // we may have interrupted a register pair
  spin_lock_irqsave(&db->lock, flags);

  netif_stop_queue(dev);
  dev->stats.tx_dropped += db->tx_pkt_cnt;  // the reset loses them
  dm9000_reset(db);
  dm9000_init_dm9000_common(dev, true);
  dev->trans_start = jiffies;
  netif_wake_queue(dev);

  writeb(reg_save, db->io_addr);
  spin_unlock_irqrestore(&db->lock, flags);
}

// ---- probe and release ----

// The SoC side of the chip: bank 5's width and timing, GPN3 as EINT3 at a
// high level, its stale request cleared and the line unmasked.
static void dm9000_soc_setup(void) {
  unsigned long flags;
  u32 tmp;

  local_irq_save(flags);
  tmp = readl(S3C64XX_SROM_BW);
  tmp &= ~soc::srom::bw_mask(5);
  tmp |= (soc::srom::BW_DATAWIDTH | soc::srom::BW_BYTEENABLE) << soc::srom::bw_shift(5);
  writel(tmp, S3C64XX_SROM_BW);

  writel(0, S3C64XX_SROM_BC5);
  writel(DM9000_SROM_BC5, S3C64XX_SROM_BC5);

  tmp = readl(S3C64XX_GPNCON);
  tmp &= ~soc::gpio::con2_mask(DM9000_IRQ_PIN);
  tmp |= 2u << soc::gpio::con2_shift(DM9000_IRQ_PIN);
  writel(tmp, S3C64XX_GPNCON);

  tmp = readl(S3C64XX_GPNPUD);
  tmp &= ~soc::gpio::pud_mask(DM9000_IRQ_PIN);
  writel(tmp, S3C64XX_GPNPUD);

  tmp = readl(S3C64XX_EINT0CON0);
  tmp &= ~soc::gpio::eint_con_mask(DM9000_IRQ_PIN);
  tmp |= soc::gpio::EINT_HIGH_LEVEL << soc::gpio::eint_con_shift(DM9000_IRQ_PIN);
  writel(tmp, S3C64XX_EINT0CON0);

  writel(soc::gpio::eint_bit(DM9000_IRQ_PIN), S3C64XX_EINT0PEND);

  tmp = readl(S3C64XX_EINT0MASK);
  tmp &= ~soc::gpio::eint_bit(DM9000_IRQ_PIN);
  writel(tmp, S3C64XX_EINT0MASK);
  local_irq_restore(flags);
}

static int dm9000_probe(struct platform_device* pdev) {
  struct dm9000_plat_data* pdata = static_cast<struct dm9000_plat_data*>(pdev->dev.platform_data);
  struct board_info* db;
  struct net_device* ndev;
  unsigned long base;
  int ret = 0;
  int iosize;
  int i;
  u32 id_val;
  DECLARE_MAC_BUF(mac);

  dm9000_soc_setup();

  ndev = alloc_etherdev(sizeof(struct board_info));
  if (!ndev) {
    printk("%s: could not allocate device.\n", CARDNAME);
    return -ENOMEM;
  }

  SET_NETDEV_DEV(ndev, &pdev->dev);

  db = static_cast<board_info_t*>(netdev_priv(ndev));
  memset(static_cast<void*>(db), 0, sizeof(*db));
  spin_lock_init(&db->lock);

  if (pdev->num_resources < 2) {
    ret = -ENODEV;
    goto out;
  } else if (pdev->num_resources == 2) {
    // The index port's address is usable as it is; the data port follows.
    base = pdev->resource[0].start;
    db->addr_req = __request_region(&iomem_resource, resource_size_t(base), 2, ndev->name, 0);
    if (!db->addr_req) {
      ret = -EBUSY;
      goto out;
    }
    ndev->base_addr = base;
    ndev->irq = pdev->resource[1].start;
    db->io_addr = iomem_ptr(u32(base));
    db->io_data = iomem_ptr(u32(base + 2));
    dm9000_set_io(db, 2);
  } else {
    db->addr_res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    db->data_res = platform_get_resource(pdev, IORESOURCE_MEM, 1);
    db->irq_res = platform_get_resource(pdev, IORESOURCE_IRQ, 0);

    if (db->addr_res == NULL || db->data_res == NULL || db->irq_res == NULL) {
      printk(KERN_ERR "dm9000: insufficient resources\n");
      ret = -ENOENT;
      goto out;
    }

    i = int(resource_size(db->addr_res));
    db->addr_req = request_mem_region(db->addr_res->start, i, pdev->name);
    if (db->addr_req == NULL) {
      printk(KERN_ERR "dm9000: cannot claim address reg area\n");
      ret = -EIO;
      goto out;
    }

    db->io_addr = ioremap(db->addr_res->start, i);
    if (!db->io_addr) {
      printk(KERN_ERR "failed to ioremap address reg\n");
      ret = -EINVAL;
      goto out;
    }

    iosize = int(resource_size(db->data_res));
    db->data_req = request_mem_region(db->data_res->start, iosize, pdev->name);
    if (db->data_req == NULL) {
      printk(KERN_ERR "dm9000: cannot claim data reg area\n");
      ret = -EIO;
      goto out;
    }

    db->io_data = ioremap(db->data_res->start, iosize);
    if (!db->io_data) {
      printk(KERN_ERR "failed to ioremap data reg\n");
      ret = -EINVAL;
      goto out;
    }

    ndev->base_addr = db->io_addr.bus;
    ndev->irq = db->irq_res->start;

    // The data port's size is the bus width.
    dm9000_set_io(db, iosize);
  }

  if (pdata != NULL) {
    if (pdata->flags & DM9000_PLATF_8BITONLY) dm9000_set_io(db, 1);
    if (pdata->flags & DM9000_PLATF_16BITONLY) dm9000_set_io(db, 2);
    if (pdata->flags & DM9000_PLATF_32BITONLY) dm9000_set_io(db, 4);
    if (pdata->inblk != NULL) db->inblk = pdata->inblk;
    if (pdata->outblk != NULL) db->outblk = pdata->outblk;
    if (pdata->dumpblk != NULL) db->dumpblk = pdata->dumpblk;
  }

  dm9000_reset(db);

  // Is the chip there?
  for (i = 0; i < 2; i++) {
    id_val = ior(db, DM9000_VIDL);
    id_val |= u32(ior(db, DM9000_VIDH)) << 8;
    id_val |= u32(ior(db, DM9000_PIDL)) << 16;
    id_val |= u32(ior(db, DM9000_PIDH)) << 24;
    if (id_val == DM9000_ID) break;
    printk("%s: read wrong id 0x%08x\n", CARDNAME, id_val);
  }
  if (id_val != DM9000_ID) {
    printk("%s: wrong id: 0x%08x\n", CARDNAME, id_val);
    ret = -ENODEV;
    goto out;
  }

  ether_setup(ndev);
  ndev->open = &dm9000_open;
  ndev->hard_start_xmit = &dm9000_start_xmit;
  ndev->tx_timeout = &dm9000_timeout;
  ndev->watchdog_timeo = int(msecs_to_jiffies(unsigned(watchdog)));
  ndev->stop = &dm9000_stop;
  ndev->set_multicast_list = &dm9000_hash_table;

  db->msg_enable = NETIF_MSG_LINK;
  db->mii.phy_id_mask = 0x1f;
  db->mii.reg_num_mask = 0x1f;
  db->mii.force_media = 0;
  db->mii.full_duplex = 0;
  db->mii.dev = ndev;
  db->mii.mdio_read = dm9000_phy_read;
  db->mii.mdio_write = dm9000_phy_write;

  // The EEPROM's words are kept; nothing reads them afterwards.
  for (i = 0; i < 64; i++) {
    const u16 w = read_srom_word(db, i);
    db->srom[2 * i] = u8(w);
    db->srom[2 * i + 1] = u8(w >> 8);
  }

  // The station address the board's EEPROM carries (words 0-2, low byte
  // first); an EEPROM without one leaves the address to be made up.
  for (i = 0; i < ETH_ALEN; i++) ndev->dev_addr[i] = db->srom[i];
  if (!is_valid_ether_addr(ndev->dev_addr)) {
    unsigned char random_num[3];
    do {
      get_random_bytes(random_num, 3);
    } while (!(random_num[0] | random_num[1] | random_num[2]));
    ndev->dev_addr[0] = 0x00;
    ndev->dev_addr[1] = 0x0c;
    ndev->dev_addr[2] = 0x29;
    ndev->dev_addr[3] = random_num[0];
    ndev->dev_addr[4] = random_num[1];
    ndev->dev_addr[5] = random_num[2];
  }

  platform_set_drvdata(pdev, ndev);
  ret = register_netdev(ndev);

  if (ret == 0) {
    printk("%s: dm9000 at %p,%p IRQ %d MAC: %s\n", ndev->name, reinterpret_cast<void*>(uintptr_t(db->io_addr.bus)),
           reinterpret_cast<void*>(uintptr_t(db->io_data.bus)), int(ndev->irq), print_mac(mac, ndev->dev_addr));
    return 0;
  }
  platform_set_drvdata(pdev, NULL);

out:
  printk("%s: not found (%d).\n", CARDNAME, ret);
  dm9000_release_board(pdev, db);
  free_netdev(ndev);
  return ret;
}

// Gives back the regions and mappings probe took.
static void dm9000_release_board(struct platform_device* pdev, struct board_info* db) {
  if (db->data_res == NULL) {
    // Two-resource layout: only the region at the index port.
    if (db->addr_req != NULL) {
      release_resource(db->addr_req);
      kfree(db->addr_req);
    }
    return;
  }

  if (db->io_addr) iounmap(db->io_addr);
  if (db->io_data) iounmap(db->io_data);

  if (db->data_req != NULL) {
    release_resource(db->data_req);
    kfree(db->data_req);
  }
  if (db->addr_req != NULL) {
    release_resource(db->addr_req);
    kfree(db->addr_req);
  }
}

static int dm9000_drv_remove(struct platform_device* pdev) {
  struct net_device* ndev = static_cast<struct net_device*>(platform_get_drvdata(pdev));

  platform_set_drvdata(pdev, NULL);
  unregister_netdev(ndev);  // closes it first when it is up
  dm9000_release_board(pdev, static_cast<board_info_t*>(netdev_priv(ndev)));
  free_netdev(ndev);
  return 0;
}

static int dm9000_drv_suspend(struct platform_device* dev, pm_message_t state) {
  struct net_device* ndev = static_cast<struct net_device*>(platform_get_drvdata(dev));

  if (ndev) {
    if (netif_running(ndev)) {
      netif_device_detach(ndev);
      dm9000_shutdown(ndev);
      dm9000_tx_lost(ndev);
    }
  }
  return 0;
}

static int dm9000_drv_resume(struct platform_device* dev) {
  struct net_device* ndev = static_cast<struct net_device*>(platform_get_drvdata(dev));

  if (ndev) {
    board_info_t* db = static_cast<board_info_t*>(netdev_priv(ndev));
    if (netif_running(ndev)) {
      dm9000_reset(db);
      dm9000_init_dm9000(ndev);
      netif_device_attach(ndev);
    }
  }
  return 0;
}

// ---- module ----

static int dm9000_init(void) {
  printk(KERN_INFO "%s Ethernet Driver\n", CARDNAME);
  return platform_driver_register(&dm9000_driver);
}

static void dm9000_cleanup(void) { platform_driver_unregister(&dm9000_driver); }

module_init(dm9000_init);
module_exit(dm9000_cleanup);

}  // namespace dm9000
