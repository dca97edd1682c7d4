// dm9000_board: the DM9000's registers as the driver uses them, and the
// driver's per-device record.
#pragma once
#include <linux/ioport.h>
#include <linux/mii.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/types.h>

namespace dm9000 {

#define DM9000_ID 0x90000A46  // product 0x9000, vendor 0x0A46
#define DM9000_PKT_RDY 0x01   // the ready byte of a waiting frame

// Chip registers: the values written to the index port.
#define DM9000_NCR 0x00
#define DM9000_NSR 0x01
#define DM9000_TCR 0x02
#define DM9000_RCR 0x05
#define DM9000_BPTR 0x08
#define DM9000_FCR 0x0A
#define DM9000_EPCR 0x0B
#define DM9000_EPAR 0x0C
#define DM9000_EPDRL 0x0D
#define DM9000_EPDRH 0x0E
#define DM9000_PAR 0x10
#define DM9000_MAR 0x16
#define DM9000_GPCR 0x1E
#define DM9000_GPR 0x1F
#define DM9000_VIDL 0x28
#define DM9000_VIDH 0x29
#define DM9000_PIDL 0x2A
#define DM9000_PIDH 0x2B
#define DM9000_SMCR 0x2F
#define DM9000_MRCMDX 0xF0
#define DM9000_MRCMD 0xF2
#define DM9000_MWCMD 0xF8
#define DM9000_TXPLL 0xFC
#define DM9000_TXPLH 0xFD
#define DM9000_ISR 0xFE
#define DM9000_IMR 0xFF

#define NCR_RST (1 << 0)
#define NSR_WAKEST (1 << 5)
#define NSR_TX2END (1 << 3)
#define NSR_TX1END (1 << 2)
#define TCR_TXREQ (1 << 0)
#define RCR_DIS_LONG (1 << 5)
#define RCR_DIS_CRC (1 << 4)
#define RCR_RXEN (1 << 0)
#define EPCR_EPOS (1 << 3)
#define EPCR_ERPRR (1 << 2)
#define EPCR_ERPRW (1 << 1)
#define GPCR_GEP_CNTL (1 << 0)  // general-purpose pin 0 is an output
#define ISR_PRS (1 << 0)
#define ISR_PTS (1 << 1)
#define ISR_CLR_STATUS 0x0F  // PRS, PTS, ROS, ROOS
#define IMR_PAR (1 << 7)
#define IMR_PTM (1 << 1)
#define IMR_PRM (1 << 0)
// RSR, the status of a received frame, as its header's RxStatus carries it
// (the high byte).
#define RSR_FOE (1 << 0)   // FIFO overflow
#define RSR_CE (1 << 1)    // CRC error
#define RSR_AE (1 << 2)    // alignment error
#define RSR_PLE (1 << 3)   // physical layer error
#define RSR_RWTO (1 << 4)  // receive watchdog time-out
#define RSR_LCS (1 << 5)   // late collision
#define RSR_MF (1 << 6)    // multicast frame
#define RSR_RF (1 << 7)    // runt frame
#define RXSTATUS_RSR(bits) ((bits) << 8)
// The RSR bits that keep a frame from the stack (all but MF).
#define RXSTATUS_ERRORS RXSTATUS_RSR(RSR_FOE | RSR_CE | RSR_AE | RSR_PLE | RSR_RWTO | RSR_LCS | RSR_RF)

#define DM9000_PHY 0x40  // the internal PHY: address 1 in EPAR bits 7-6

// Bank 5's timing for the chip: Tacs 0, Tcos 2, Tacc 4, Tcoh 2, Tcah 2.
#define DM9000_SROM_BC5 0x02042200
#define DM9000_IRQ_PIN 3  // GPN3, EINT3

// Bytes a block read may move beyond its count: a 32-bit cycle rounds up.
#define DM9000_RX_ROUNDING 3

// The four bytes before each received frame in the chip's memory.
struct dm9000_rxhdr {
  u16 RxStatus;  // low byte: the ready byte; high byte: the chip's RSR
  u16 RxLen;     // with the FCS
} __attribute__((packed));

// The private area of the network device (netdev_priv), zeroed by probe.
typedef struct board_info {
  iomem_ptr io_addr;  // index port
  iomem_ptr io_data;  // data port
  u16 irq;            // not used: the interrupt number is the device's

  u16 tx_pkt_cnt;       // frames in the chip not yet reported sent (0 to 2)
  u16 queue_pkt_len;    // length of the frame waiting while tx_pkt_cnt is 2
  u16 sending_pkt_len;  // length of the frame being sent while tx_pkt_cnt > 0
  u16 queue_start_addr;
  u16 dbug_cnt;
  u8 io_mode;  // ISR bits 7-6 at the last reset: 0 16-bit, 1 32-bit, 2 8-bit
  u8 phy_addr;

  void (*inblk)(iomem_ptr port, void* data, int length);
  void (*outblk)(iomem_ptr port, void* data, int length);
  void (*dumpblk)(iomem_ptr port, int length);

  struct resource* addr_res;  // three-resource layout
  struct resource* data_res;
  struct resource* addr_req;  // claimed regions
  struct resource* data_req;
  struct resource* irq_res;

  struct timer_list timer;  // link check
  unsigned char srom[128];  // the EEPROM's 64 words, little-endian
  spinlock_t lock;          // the index/data port pairs

  struct mii_if_info mii;
  u32 msg_enable;
} board_info_t;

}  // namespace dm9000
