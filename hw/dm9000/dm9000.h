// Davicom DM9000 10/100 Ethernet controller with its internal PHY and serial
// EEPROM, on a static-memory bank.
//
// Bus window: two ports selected by the chip's CMD pin, which the board
// wires to one address line (Config::cmd_addr_bit; ADDR2 on this board, so
// the index port is at +0 and the data port at +4): the window is
// 2 << cmd_addr_bit bytes, the lower half the index port, the upper half the
// data port; each port answers at the start of its half only.
//  - Index port: a write selects the chip register (low 8 bits); a read
//    returns the current selection. Any access width (8/16/32 bits).
//  - Data port: each access is one data-bus cycle of the chip's strapped
//    width (Config::io_width: 1, 2 or 4 bytes; ISR bits 7-6 show it). A
//    register moves in the low byte; through MRCMD/MWCMD the cycle moves
//    io_width bytes of packet memory, whatever part of them the CPU access
//    takes (an 8-bit read in 16-bit mode still advances the pointer by 2).
//    An access wider than the chip's bus is that many cycles, low part
//    first. The bank's byte lanes and the SROM controller's bus width are
//    not modelled: the bus is taken to be as wide as the strapping.
//  - Access widths: 8, 16 and 32 bits on both ports, at the start of each
//    port's half of the window only (access_sizes(): the two named
//    registers); the bus refuses and reports other offsets, and the model
//    reports them too when it is accessed directly.
//  - Access time: from the board (SROM_BC5) when the bus-cost model is on.
//
// Registers (index, reset value; "s" = also set by the software reset
// NCR.RST, which otherwise keeps PAR, MAR, GPCR and GPR):
//   00 NCR  00 s   RST (bit 0) resets the MAC and reads 1 for 10 us;
//                  FDX (bit 3) shows the link's duplex; EXT_PHY, WAKEEN,
//                  FCOL stored; LBK (bits 2-1) loopback not modelled
//   01 NSR  00 s   SPEED (7, 1 = 10 Mbit/s) and LINKST (6) from the PHY;
//                  WAKEST (5), TX2END (3), TX1END (2) cleared by a read or by
//                  writing 1; RXOV (1) set while frames are being lost to a
//                  full receive memory
//   02 TCR  00 s   TXREQ (0) starts sending TXPLH:TXPLL bytes and clears
//                  itself when the frame has left; CRC_DIS1/PAD_DIS1 (1, 2)
//                  and CRC_DIS2/PAD_DIS2 (3, 4) for the two packet indexes;
//                  EXCECM, TJDIS stored
//   03,04 TSR I/II 00 s  status of packet 1/2: NC (5) when sent without link
//   05 RCR  00 s   RXEN (0), PRMSC (1), RUNT (2) keep runts, ALL (3) all
//                  multicast, DIS_CRC (4), DIS_LONG (5, over 1522 bytes),
//                  WTDIS (6, no receive watchdog at 2048 bytes)
//   06 RSR  00 s   status of the last frame stored
//   07 ROCR 00 s   frames lost to overflow (bits 6-0), RXFU (7) when it
//                  wrapped; cleared by reading
//   08 BPTR 37 s, 09 FCTR 38 s, 0A FCR 00 s: flow control, storage only (no
//                  pause or back-pressure frames)
//   0B EPCR 00 s   ERPRR (2) read / ERPRW (1) write of EEPROM (EPOS 0) or
//                  PHY (EPOS 1) register EPAR; ERRE (0) busy for the
//                  command's time; WEP (4) EEPROM write enable; REEP (5)
//                  not modelled. Clearing the command before ERRE falls
//                  abandons it (reported).
//   0C EPAR 40 s   PHY address (7-6), register or word (5-0)
//   0D,0E EPDRL/H  00 s
//   0F WCR  00 s   storage (wake-up not modelled)
//   10-15 PAR      station address; from EEPROM words 0-2 at power-on
//   16-1D MAR      multicast hash; 00 at power-on
//   1E GPCR 01, 1F GPR 01: GPR bit 0 powers the internal PHY down (1)
//   22,23 TRPAL/H, 24,25 RWPAL/H: the transmit read and receive write
//                  pointers (read only)
//   28-2B VIDL/H, PIDL/H  0A46, 9000 (Config); 2C CHIPR 19
//   2F SMCR 00 s   storage; special modes not modelled
//   F0 MRCMDX, F2 MRCMD: receive memory read without / with increment;
//                  MRCMDX returns the word prefetched at the previous
//                  MRCMDX access or index selection, then prefetches again
//                  (the first read after selecting it is a dummy)
//   F4,F5 MRRL/H, FA,FB MWRL/H: read and write pointers
//   F6 MWCMDX, F8 MWCMD: transmit memory write without / with increment
//   FC,FD TXPLL/H  length of the frame to send
//   FE ISR  IOMODE in 7-6 (read only), PRS (0), PTS (1), ROS (2), ROOS (3),
//           UDRUN (4) write one to clear
//   FF IMR  00 s   PRI, PTI, ROI, ROOI, UDRUNI (0-4); PAR (7) makes the
//           pointers wrap inside their areas (and sets the read pointer to
//           0x0C00 when it goes on)
//
// Memory: 16 KB. 0x0000-0x0BFF transmit: frames are written back to back
// (each rounded up to the bus width) and sent in order, so the 3 KB hold two
// full-size frames; the chip's read pointer follows the frames sent.
// 0x0C00-0x3FFF receive ring: each frame stored as a 4-byte header (ready
// byte 01, RSR status, length with FCS, little-endian), the frame with its
// FCS, then up to the next bus-width boundary; the byte after the last frame
// (the next ready byte) is 00. A frame that does not fit (one bus word is
// kept free between the write pointer and the read pointer) is lost: ROS,
// RXOV and ROCR count it. Without IMR.PAR the pointers run through all 16 KB.
//
// Transmit: TXREQ takes TXPL bytes at the transmit read pointer, pads them
// to 60 and appends the FCS (unless disabled for that packet index), and
// sends after the interframe gap at the link's rate; at the frame's last bit
// TX1END or TX2END (packet indexes alternate from 1) and ISR.PTS are set.
// Without link the frame still takes its time and is lost (TSR NC); with the
// PHY powered down the request waits for it.
//
// Receive: a frame arriving complete from the wire is dropped while RXEN is
// off, then filtered (PRMSC; our unicast PAR; a multicast or broadcast by
// ALL or its hash bit: CRC-32 of the destination, low 6 bits, MAR byte
// bit/8 bit bit%8 - the broadcast address hashes to 63), then dropped for a
// CRC error with DIS_CRC, a runt without RUNT, a length over 1522 with
// DIS_LONG; cut at 2048 bytes without WTDIS (RWTO). RSR: FOE (0), CE (1), AE
// (2, dribble bits and a bad FCS), RWTO (4), MF (6), RF (7). ISR.PRS.
//
// Interrupt: the INT pin (active high) is (ISR & IMR & 0x1F) != 0, computed
// in update_irq() only.
//
// Not modelled: half-duplex collisions, flow control, wake-up frames, the
// external MII, the EEPROM's auto-load of anything but PAR, UDRUN.
#pragma once
#include "eeprom.h"
#include "ether.h"
#include "phy.h"

#include <twin/bus.h>
#include <twin/irq_output.h>
#include <twin/kernel.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace hw::dm9000 {

struct Config {
  unsigned io_width = 2;      // bytes per data cycle: 1, 2 or 4 (the strap pins)
  unsigned cmd_addr_bit = 2;  // address line wired to CMD
  Eeprom::Image eeprom = Eeprom::default_image();
  std::uint16_t vendor_id = 0x0A46;
  std::uint16_t product_id = 0x9000;
  // From power-up, reset or cable to link (auto-negotiation).
  twin::ns_t link_up_ns = twin::ms(1500);
  // One PHY register access through EPCR (the management frame).
  twin::ns_t phy_access_ns = twin::us(12);
};

struct ChipStats {
  std::uint64_t tx_frames = 0, tx_bytes = 0;           // put on the wire (with padding and FCS)
  std::uint64_t tx_no_link = 0;                        // sent while the link was down: lost
  std::uint64_t tx_aborted = 0;                        // cut off by a software reset
  std::uint64_t rx_frames = 0, rx_bytes = 0;           // stored in the receive memory
  std::uint64_t rx_off = 0;                            // arrived while RXEN was off
  std::uint64_t rx_filtered = 0;                       // not for us
  std::uint64_t rx_crc = 0, rx_runt = 0, rx_long = 0;  // discarded by DIS_CRC, RUNT, DIS_LONG
  std::uint64_t rx_overflow = 0;                       // no room in the receive memory
  std::uint64_t rx_no_link = 0;
};

class Dm9000 : public twin::MmioDevice {
 public:
  // Register indexes, as the datasheet names them.
  enum Index : std::uint8_t {
    NCR = 0x00,
    NSR = 0x01,
    TCR = 0x02,
    TSR1 = 0x03,
    TSR2 = 0x04,
    RCR = 0x05,
    RSR = 0x06,
    ROCR = 0x07,
    BPTR = 0x08,
    FCTR = 0x09,
    FCR = 0x0A,
    EPCR = 0x0B,
    EPAR = 0x0C,
    EPDRL = 0x0D,
    EPDRH = 0x0E,
    WCR = 0x0F,
    PAR0 = 0x10,
    MAR0 = 0x16,
    GPCR = 0x1E,
    GPR = 0x1F,
    TRPAL = 0x22,
    TRPAH = 0x23,
    RWPAL = 0x24,
    RWPAH = 0x25,
    VIDL = 0x28,
    VIDH = 0x29,
    PIDL = 0x2A,
    PIDH = 0x2B,
    CHIPR = 0x2C,
    SMCR = 0x2F,
    MRCMDX = 0xF0,
    MRCMD = 0xF2,
    MRRL = 0xF4,
    MRRH = 0xF5,
    MWCMDX = 0xF6,
    MWCMD = 0xF8,
    MWRL = 0xFA,
    MWRH = 0xFB,
    TXPLL = 0xFC,
    TXPLH = 0xFD,
    ISR = 0xFE,
    IMR = 0xFF,
  };
  // Fields.
  static constexpr std::uint8_t NCR_RST = 0x01, NCR_LBK = 0x06, NCR_FDX = 0x08, NCR_EXT_PHY = 0x80;
  static constexpr std::uint8_t NSR_RXOV = 0x02, NSR_TX1END = 0x04, NSR_TX2END = 0x08, NSR_WAKEST = 0x20,
                                NSR_LINKST = 0x40, NSR_SPEED = 0x80;
  static constexpr std::uint8_t TCR_TXREQ = 0x01, TCR_CRC_DIS1 = 0x02, TCR_PAD_DIS1 = 0x04, TCR_CRC_DIS2 = 0x08,
                                TCR_PAD_DIS2 = 0x10;
  static constexpr std::uint8_t TSR_NC = 0x20;
  static constexpr std::uint8_t RCR_RXEN = 0x01, RCR_PRMSC = 0x02, RCR_RUNT = 0x04, RCR_ALL = 0x08, RCR_DIS_CRC = 0x10,
                                RCR_DIS_LONG = 0x20, RCR_WTDIS = 0x40;
  static constexpr std::uint8_t RSR_FOE = 0x01, RSR_CE = 0x02, RSR_AE = 0x04, RSR_PLE = 0x08, RSR_RWTO = 0x10,
                                RSR_LCS = 0x20, RSR_MF = 0x40, RSR_RF = 0x80;
  static constexpr std::uint8_t EPCR_ERRE = 0x01, EPCR_ERPRW = 0x02, EPCR_ERPRR = 0x04, EPCR_EPOS = 0x08,
                                EPCR_WEP = 0x10, EPCR_REEP = 0x20;
  static constexpr std::uint8_t ISR_PRS = 0x01, ISR_PTS = 0x02, ISR_ROS = 0x04, ISR_ROOS = 0x08, ISR_UDRUN = 0x10,
                                ISR_IOMODE = 0xC0;
  static constexpr std::uint8_t IMR_PAR = 0x80, IMR_IRQS = 0x1F;
  static constexpr std::uint8_t GPR_PHYPD = 0x01;

  static constexpr std::uint32_t SRAM_SIZE = 0x4000;
  static constexpr std::uint32_t TX_AREA = 0x0C00;  // 0x0000-0x0BFF
  static constexpr std::uint32_t RX_START = 0x0C00;
  static constexpr std::uint32_t RX_SIZE = SRAM_SIZE - RX_START;
  static constexpr twin::ns_t RESET_NS = twin::us(10);  // NCR.RST reads 1 this long
  static constexpr std::size_t LONG_FRAME = 1522;
  static constexpr std::size_t WATCHDOG_FRAME = 2048;

  Dm9000(twin::Kernel& k, Config cfg = {});
  ~Dm9000() override;
  Dm9000(const Dm9000&) = delete;

  const Config& config() const { return cfg_; }
  std::uint32_t window_size() const { return 2u << cfg_.cmd_addr_bit; }

  // ---- wiring ----
  // The INT pin: connect its destination, told every change of level.
  twin::IrqOutput& irq() { return irq_; }
  bool irq_output() const { return irq_.level(); }
  void set_medium(Medium* m) { medium_ = m; }
  Phy& phy() { return phy_; }
  const Eeprom& eeprom() const { return eeprom_; }
  // A frame arriving complete from the wire (called at its last bit).
  void receive(const WireFrame& f);

  // ---- state, without side effects ----
  std::uint8_t peek(std::uint8_t index) const;  // a register as a read would show it
  std::uint8_t index() const { return index_; }
  std::uint8_t sram(std::uint32_t addr) const { return sram_[addr % SRAM_SIZE]; }
  std::uint32_t rx_read_ptr() const { return mrr_; }
  std::uint32_t rx_write_ptr() const { return rx_wr_; }
  std::uint32_t tx_write_ptr() const { return mwr_; }
  std::uint32_t tx_read_ptr() const { return tx_rd_; }
  bool tx_busy() const { return tx_busy_; }
  std::size_t rx_used() const;  // bytes of the ring holding unread frames
  const ChipStats& stats() const { return stats_; }
  static const char* register_name(std::uint8_t index);  // "NCR", "MRCMD"; nullptr when none

  // ---- test hooks (what a test of a driver needs beyond the wire) ----
  // Stores a frame in the receive memory with the given RSR status, as the
  // chip would have stored it (no filter, no checks).
  bool inject_rx(std::uint8_t status, std::span<const std::uint8_t> frame_with_fcs);
  // Receive memory out of step: the next ready byte reads `value`, and
  // ISR.PRS is set.
  void corrupt_ready(std::uint8_t value);
  // The transmitter hangs: TXREQ stays set and nothing is sent until
  // released (a frame then goes).
  void set_tx_stall(bool stall);

  void reset();  // power-on reset

  // ---- MmioDevice ----
  std::uint32_t mmio_read(std::uint32_t offset, unsigned width) override;
  void mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) override;
  std::string reg_name(std::uint32_t offset) const override;
  // The data port reaches the register the index port selects: "NSR",
  // "MWCMD", "0x2a" for an index with no register.
  std::string selected_name(std::uint32_t offset) const override;
  // Packet memory through MRCMD(X)/MWCMD(X) never moves the INT pin.
  bool repeat_is_quiet(std::uint32_t offset) const override;
  void mmio_read_repeat(std::uint32_t offset, unsigned width, void* dst, std::size_t count) override;
  void mmio_write_repeat(std::uint32_t offset, unsigned width, const void* src, std::size_t count) override;
  twin::AccessSizes access_sizes() const override {
    return {twin::ACCESS_8 | twin::ACCESS_16 | twin::ACCESS_32, twin::NAMED_REGS};
  }

 private:
  struct Regs {
    std::uint8_t NCR, NSR, TCR, TSR1, TSR2, RCR, RSR, ROCR, BPTR, FCTR, FCR, EPCR, EPAR, EPDRL, EPDRH, WCR;
    std::uint8_t PAR0, PAR1, PAR2, PAR3, PAR4, PAR5;
    std::uint8_t MAR0, MAR1, MAR2, MAR3, MAR4, MAR5, MAR6, MAR7;
    std::uint8_t GPCR, GPR, SMCR, TXPLL, TXPLH, ISR, IMR;
  };
  enum class Kind;
  struct RegInfo;
  static std::span<const RegInfo> reg_table();
  static const RegInfo* reg_info(std::uint8_t index);

  [[gnu::cold]] void warn(const std::string& what);
  [[gnu::cold]] void warn(const char* what);
  // The reports of the register accesses that go nowhere, out of the hot
  // path: a read of an unimplemented or write-only register, a write to an
  // unimplemented or read-only one (or to receive memory).
  [[gnu::cold]] void bad_read(std::uint8_t index);
  [[gnu::cold]] void bad_write(std::uint8_t index, std::uint8_t v);
  [[gnu::cold]] void bad_length(std::uint32_t len);  // TXPL outside the transmit area
  [[gnu::cold]] void bad_offset(std::uint32_t offset, unsigned width, bool write);
  std::uint32_t data_read_cycle();
  // Out of mmio_read and mmio_write (kept free of a stack frame): the
  // accesses other than the common ones, and the MRCMDX selection's prefetch.
  [[gnu::noinline]] std::uint32_t read_other(std::uint32_t offset, unsigned width);
  [[gnu::noinline]] void write_other(std::uint32_t offset, std::uint32_t value, unsigned width);
  [[gnu::noinline]] void select_mrcmdx();
  std::uint32_t data_read(unsigned width);
  void data_write(std::uint32_t value, unsigned width);
  void data_write_cycle(std::uint32_t v);
  void tx_mem_write(std::uint32_t v);
  std::uint8_t read_reg(std::uint8_t index);
  std::uint8_t nsr() const;  // NSR as a read shows it
  // The register behaviours the data port's fast cycles share with
  // read_reg and write_reg.
  std::uint8_t nsr_read();
  std::uint8_t isr_read() const;
  std::uint8_t field_read(const RegInfo* ri) const;
  void field_write(const RegInfo* ri, std::uint8_t v);
  void tcr_write(std::uint8_t v);
  void check_tx_overwrite(std::uint32_t n);
  void write_reg(std::uint8_t index, std::uint8_t v);
  void ncr_write(std::uint8_t v);
  void isr_write(std::uint8_t v);
  void imr_write(std::uint8_t v);
  void gpr_write(std::uint8_t v);
  std::uint32_t mem_word(std::uint32_t addr) const;
  std::uint32_t mem_word_wrapped(std::uint32_t addr) const;            // one that runs past the end
  std::uint32_t rx_advance(std::uint32_t ptr, std::uint32_t n) const;  // the read pointer's wrap
  std::uint32_t tx_advance(std::uint32_t ptr, std::uint32_t n) const;
  void software_reset();
  void reset_registers(bool power_on);
  void epcr_write(std::uint8_t v);
  void epcr_done();
  void tx_request();
  void tx_start();
  void tx_done();
  bool store(std::uint8_t status, std::span<const std::uint8_t> frame);
  // n bytes into the receive ring from `at` (in the ring), wrapping at its
  // end; n is at most RX_SIZE.
  void rx_put(std::uint32_t at, const std::uint8_t* src, std::uint32_t n);
  bool hash_hit(const std::uint8_t* dest) const;
  bool unicast_hit(const std::uint8_t* dest) const;
  void phy_changed();
  void update_irq();  // the one place that computes the INT pin

  twin::Kernel& k_;
  Config cfg_;
  Regs r_{};
  Phy phy_;
  Eeprom eeprom_;
  std::array<std::uint8_t, SRAM_SIZE> sram_{};
  // Hidden state.
  std::uint8_t index_ = 0;          // the index port
  std::uint32_t mrr_ = RX_START;    // receive read pointer (MRRH:MRRL)
  std::uint32_t mwr_ = 0;           // transmit write pointer (MWRH:MWRL)
  std::uint32_t rx_wr_ = RX_START;  // where the next frame is stored
  std::uint32_t tx_rd_ = 0;         // start of the next frame to send
  std::uint32_t prefetch_ = 0;      // MRCMDX's prefetched word
  bool reset_busy_ = false;         // NCR.RST still reading 1
  twin::EventId reset_ev_;
  // EEPROM/PHY command in progress.
  twin::EventId ep_ev_;
  std::uint8_t ep_cmd_ = 0, ep_addr_ = 0;
  std::uint16_t ep_data_ = 0;
  // Transmitter.
  bool tx_busy_ = false;     // a frame on the wire (TXREQ reads 1)
  bool tx_waiting_ = false;  // TXREQ waiting for the PHY's power or a stall
  bool tx_stall_ = false;
  unsigned tx_index_ = 1;      // packet index of the next frame (1, 2)
  twin::ns_t tx_free_at_ = 0;  // end of the last frame plus the gap
  twin::EventId tx_ev_;
  WireFrame tx_frame_;
  twin::ns_t tx_start_t_ = 0;
  std::uint32_t tx_len_ = 0;
  bool tx_overwrite_warned_ = false;
  std::uint32_t data_off_ = 4;              // the data port: 1 << cmd_addr_bit
  std::uint8_t iomode_ = 0;                 // ISR bits 7-6: the strapped width
  std::array<const RegInfo*, 256> info_{};  // reg_info() of every index, at hand for the register accesses
  // What a data-port cycle of each register index is, decided once from the
  // register table: the common cases are done in mmio_read and mmio_write
  // themselves, the rest (General) through data_read_cycle and
  // data_write_cycle.
  enum class Cycle : std::uint8_t { General, Field, Isr, Imr, TxMem, Nsr, Tcr };
  std::array<Cycle, 256> read_cycle_{}, write_cycle_{};
  twin::IrqOutput irq_;
  Medium* medium_ = nullptr;
  bool link_seen_ = false;  // the link as the medium was last told
  LinkMode mode_seen_{};
  ChipStats stats_;
};

}  // namespace hw::dm9000
