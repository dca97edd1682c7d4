// Davicom DM9000 Ethernet controller (see dm9000.h).
#include "dm9000.h"

#include <linux/crc32.h>
#include <util/hex.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace hw::dm9000 {

// ---- register map ----

enum class Dm9000::Kind {
  Plain,    // storage (writable bits)
  RO,       // status the chip sets; writes are reported
  NCR,      // RST starts the software reset; FDX from the PHY
  NSR,      // status from the PHY and transmitter; TX1END/TX2END/WAKEST clear on read or by 1
  TCR,      // TXREQ starts a transmission
  ROCR,     // cleared by reading
  EPCR,     // EEPROM/PHY commands
  ISR,      // IOMODE read only, status bits write one to clear
  IMR,      // PAR resets the read pointer when it goes on
  GPR,      // bit 0 powers the PHY down
  Pointer,  // a byte of one of the memory pointers
  Const,    // identification
  Memory,   // MRCMDX/MRCMD/MWCMDX/MWCMD: the data port moves packet memory
};

struct Dm9000::RegInfo {
  std::uint8_t index;
  const char* name;
  std::uint8_t Regs::*field;  // nullptr: computed
  std::uint8_t writable;      // bits a write changes (or clears, for W1C)
  std::uint8_t reset;         // value at power-on and software reset
  Kind kind;
  bool sw_reset;  // NCR.RST sets it to `reset` too
};

// Reset values: DM9000 datasheet, register descriptions. PAR's power-on
// value comes from the EEPROM (see reset_registers); the pointers are the
// chip's hidden state and reset with it.
std::span<const Dm9000::RegInfo> Dm9000::reg_table() {
  static const RegInfo table[] = {
      {NCR, "NCR", &Regs::NCR, 0xD7, 0x00, Kind::NCR, true},
      {NSR, "NSR", &Regs::NSR, 0x2C, 0x00, Kind::NSR, true},
      {TCR, "TCR", &Regs::TCR, 0x7F, 0x00, Kind::TCR, true},
      {TSR1, "TSR1", &Regs::TSR1, 0x00, 0x00, Kind::RO, true},
      {TSR2, "TSR2", &Regs::TSR2, 0x00, 0x00, Kind::RO, true},
      {RCR, "RCR", &Regs::RCR, 0x7F, 0x00, Kind::Plain, true},
      {RSR, "RSR", &Regs::RSR, 0x00, 0x00, Kind::RO, true},
      {ROCR, "ROCR", &Regs::ROCR, 0x00, 0x00, Kind::ROCR, true},
      {BPTR, "BPTR", &Regs::BPTR, 0xFF, 0x37, Kind::Plain, true},
      {FCTR, "FCTR", &Regs::FCTR, 0xFF, 0x38, Kind::Plain, true},
      {FCR, "FCR", &Regs::FCR, 0xF9, 0x00, Kind::Plain, true},
      {EPCR, "EPCR", &Regs::EPCR, 0x3E, 0x00, Kind::EPCR, true},
      {EPAR, "EPAR", &Regs::EPAR, 0xFF, 0x40, Kind::Plain, true},
      {EPDRL, "EPDRL", &Regs::EPDRL, 0xFF, 0x00, Kind::Plain, true},
      {EPDRH, "EPDRH", &Regs::EPDRH, 0xFF, 0x00, Kind::Plain, true},
      {WCR, "WCR", &Regs::WCR, 0x38, 0x00, Kind::Plain, true},
      {PAR0 + 0, "PAR0", &Regs::PAR0, 0xFF, 0x00, Kind::Plain, false},
      {PAR0 + 1, "PAR1", &Regs::PAR1, 0xFF, 0x00, Kind::Plain, false},
      {PAR0 + 2, "PAR2", &Regs::PAR2, 0xFF, 0x00, Kind::Plain, false},
      {PAR0 + 3, "PAR3", &Regs::PAR3, 0xFF, 0x00, Kind::Plain, false},
      {PAR0 + 4, "PAR4", &Regs::PAR4, 0xFF, 0x00, Kind::Plain, false},
      {PAR0 + 5, "PAR5", &Regs::PAR5, 0xFF, 0x00, Kind::Plain, false},
      {MAR0 + 0, "MAR0", &Regs::MAR0, 0xFF, 0x00, Kind::Plain, false},
      {MAR0 + 1, "MAR1", &Regs::MAR1, 0xFF, 0x00, Kind::Plain, false},
      {MAR0 + 2, "MAR2", &Regs::MAR2, 0xFF, 0x00, Kind::Plain, false},
      {MAR0 + 3, "MAR3", &Regs::MAR3, 0xFF, 0x00, Kind::Plain, false},
      {MAR0 + 4, "MAR4", &Regs::MAR4, 0xFF, 0x00, Kind::Plain, false},
      {MAR0 + 5, "MAR5", &Regs::MAR5, 0xFF, 0x00, Kind::Plain, false},
      {MAR0 + 6, "MAR6", &Regs::MAR6, 0xFF, 0x00, Kind::Plain, false},
      {MAR0 + 7, "MAR7", &Regs::MAR7, 0xFF, 0x00, Kind::Plain, false},
      {GPCR, "GPCR", &Regs::GPCR, 0x0F, 0x01, Kind::Plain, false},
      {GPR, "GPR", &Regs::GPR, 0x0F, 0x01, Kind::GPR, false},
      {TRPAL, "TRPAL", nullptr, 0x00, 0x00, Kind::Pointer, true},
      {TRPAH, "TRPAH", nullptr, 0x00, 0x00, Kind::Pointer, true},
      {RWPAL, "RWPAL", nullptr, 0x00, 0x00, Kind::Pointer, true},
      {RWPAH, "RWPAH", nullptr, 0x00, 0x0C, Kind::Pointer, true},
      {VIDL, "VIDL", nullptr, 0x00, 0x46, Kind::Const, false},
      {VIDH, "VIDH", nullptr, 0x00, 0x0A, Kind::Const, false},
      {PIDL, "PIDL", nullptr, 0x00, 0x00, Kind::Const, false},
      {PIDH, "PIDH", nullptr, 0x00, 0x90, Kind::Const, false},
      {CHIPR, "CHIPR", nullptr, 0x00, 0x19, Kind::Const, false},
      {SMCR, "SMCR", &Regs::SMCR, 0x87, 0x00, Kind::Plain, true},
      {MRCMDX, "MRCMDX", nullptr, 0x00, 0x00, Kind::Memory, true},
      {MRCMD, "MRCMD", nullptr, 0x00, 0x00, Kind::Memory, true},
      {MRRL, "MRRL", nullptr, 0xFF, 0x00, Kind::Pointer, true},
      {MRRH, "MRRH", nullptr, 0x3F, 0x0C, Kind::Pointer, true},
      {MWCMDX, "MWCMDX", nullptr, 0x00, 0x00, Kind::Memory, true},
      {MWCMD, "MWCMD", nullptr, 0x00, 0x00, Kind::Memory, true},
      {MWRL, "MWRL", nullptr, 0xFF, 0x00, Kind::Pointer, true},
      {MWRH, "MWRH", nullptr, 0x3F, 0x00, Kind::Pointer, true},
      {TXPLL, "TXPLL", &Regs::TXPLL, 0xFF, 0x00, Kind::Plain, true},
      {TXPLH, "TXPLH", &Regs::TXPLH, 0xFF, 0x00, Kind::Plain, true},
      {ISR, "ISR", &Regs::ISR, 0x1F, 0x00, Kind::ISR, true},
      {IMR, "IMR", &Regs::IMR, 0xBF, 0x00, Kind::IMR, true},
  };
  return table;
}

inline const Dm9000::RegInfo* Dm9000::reg_info(std::uint8_t index) {
  // One lookup table built from reg_table (each chip keeps a copy at hand,
  // info_, for the register accesses of its hot path).
  static const auto lookup = [] {
    std::array<const RegInfo*, 256> t{};
    for (const RegInfo& ri : reg_table()) t[ri.index] = &ri;
    return t;
  }();
  return lookup[index];
}

const char* Dm9000::register_name(std::uint8_t index) {
  const RegInfo* ri = reg_info(index);
  return ri ? ri->name : nullptr;
}

namespace {
// Bus widths are powers of two (1, 2, 4): rounding and counting words by
// masks and shifts, as every received frame does.
constexpr std::uint32_t align_up(std::uint32_t n, std::uint32_t w) { return (n + w - 1) & ~(w - 1); }
inline std::uint32_t words_in(std::uint32_t bytes, std::uint32_t w) { return bytes >> __builtin_ctz(w); }
// The part of a data cycle a CPU access of 1 to 4 bytes takes.
constexpr std::uint32_t WIDTH_MASK[5] = {0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF};
}  // namespace

// ---- construction, reset ----

Dm9000::Dm9000(twin::Kernel& k, Config cfg) : k_(k), cfg_(cfg), phy_(k, cfg.link_up_ns), eeprom_(cfg.eeprom) {
  if (cfg_.io_width != 1 && cfg_.io_width != 2 && cfg_.io_width != 4) cfg_.io_width = 2;
  if (cfg_.cmd_addr_bit > 8) cfg_.cmd_addr_bit = 2;
  data_off_ = 1u << cfg_.cmd_addr_bit;
  iomode_ = std::uint8_t((cfg_.io_width == 2 ? 0 : cfg_.io_width == 4 ? 1 : 2) << 6);
  for (unsigned i = 0; i < info_.size(); ++i) {
    const RegInfo* ri = info_[i] = reg_info(std::uint8_t(i));
    if (!ri) continue;
    const Kind kind = ri->kind;
    if (kind == Kind::Plain || kind == Kind::RO || kind == Kind::GPR || kind == Kind::IMR)
      read_cycle_[i] = Cycle::Field;
    if (kind == Kind::ISR) read_cycle_[i] = Cycle::Isr;
    if (kind == Kind::NSR) read_cycle_[i] = Cycle::Nsr;
    if (kind == Kind::TCR) write_cycle_[i] = Cycle::Tcr;
    if (kind == Kind::Plain) write_cycle_[i] = Cycle::Field;
    if (kind == Kind::ISR) write_cycle_[i] = Cycle::Isr;
    if (kind == Kind::IMR) write_cycle_[i] = Cycle::Imr;
    if (i == MWCMD || i == MWCMDX) write_cycle_[i] = Cycle::TxMem;
  }
  phy_.on_link_change([this] { phy_changed(); });
  reset();
}

Dm9000::~Dm9000() {
  for (twin::EventId* ev : {&reset_ev_, &ep_ev_, &tx_ev_})
    if (*ev) k_.events().cancel(*ev);
}

void Dm9000::warn(const std::string& what) { k_.model_warning("DM9000: " + what); }
void Dm9000::warn(const char* what) { warn(std::string(what)); }

void Dm9000::bad_read(std::uint8_t index) {
  const RegInfo* ri = reg_info(index);
  if (ri) warn(std::string("read of ") + ri->name + " (transmit memory is write only; reads 0)");
  else warn("read of unimplemented register " + util::hex(index, 2) + " (reads 0)");
}

void Dm9000::bad_length(std::uint32_t len) { warn("transmit length " + std::to_string(len) + " outside 1 to 3072"); }

void Dm9000::bad_write(std::uint8_t index, std::uint8_t v) {
  const RegInfo* ri = reg_info(index);
  if (!ri) warn("write of " + util::hex(v, 2) + " to unimplemented register " + util::hex(index, 2) + " dropped");
  else if (ri->kind == Kind::Memory)
    warn("write to " + std::string(ri->name) + " (receive memory is read only) dropped");
  else warn(std::string("write of ") + util::hex(v, 2) + " to read-only register " + ri->name + " dropped");
}

void Dm9000::reset_registers(bool power_on) {
  for (const RegInfo& ri : reg_table())
    if (ri.field && (power_on || ri.sw_reset)) r_.*ri.field = ri.reset;
  if (power_on) {
    // The station address is loaded from EEPROM words 0-2, low byte first.
    std::uint8_t* par[] = {&r_.PAR0, &r_.PAR1, &r_.PAR2, &r_.PAR3, &r_.PAR4, &r_.PAR5};
    for (unsigned i = 0; i < 6; ++i) *par[i] = std::uint8_t(eeprom_.read(i / 2) >> (8 * (i % 2)));
  }
  r_.ISR = 0;  // IOMODE is not stored: it is the strapping
  index_ = 0;
  mrr_ = RX_START;
  rx_wr_ = RX_START;
  mwr_ = 0;
  tx_rd_ = 0;
  prefetch_ = 0;
  sram_[RX_START] = 0;  // no frame waiting
  for (twin::EventId* ev : {&ep_ev_, &tx_ev_})
    if (*ev) k_.events().cancel(*ev);
  ep_ev_ = {};
  if (tx_busy_) ++stats_.tx_aborted;
  tx_busy_ = tx_waiting_ = false;
  tx_ev_ = {};
  tx_index_ = 1;
  tx_overwrite_warned_ = false;
}

void Dm9000::reset() {
  eeprom_ = Eeprom(cfg_.eeprom);
  reset_registers(true);
  if (reset_ev_) k_.events().cancel(reset_ev_);
  reset_ev_ = {};
  reset_busy_ = false;
  phy_.reset();
  phy_.set_power_down(r_.GPR & GPR_PHYPD);
  update_irq();
}

void Dm9000::software_reset() {
  reset_registers(false);
  reset_busy_ = true;
  if (reset_ev_) k_.events().cancel(reset_ev_);
  reset_ev_ = k_.events().after(RESET_NS, [this] {
    reset_ev_ = {};
    reset_busy_ = false;
  });
  update_irq();
}

// ---- interrupt ----

void Dm9000::update_irq() { irq_.set((r_.ISR & r_.IMR & IMR_IRQS) != 0); }

// ---- memory ----

inline std::uint32_t Dm9000::mem_word(std::uint32_t addr) const {
  if (addr + cfg_.io_width <= SRAM_SIZE) [[likely]] {
    // Little-endian, as the chip's bus.
    switch (cfg_.io_width) {
      case 1: return sram_[addr];
      case 2: {
        std::uint16_t v;
        std::memcpy(&v, &sram_[addr], 2);
        return v;
      }
      default: {
        std::uint32_t v;
        std::memcpy(&v, &sram_[addr], 4);
        return v;
      }
    }
  }
  return mem_word_wrapped(addr);
}

std::uint32_t Dm9000::mem_word_wrapped(std::uint32_t addr) const {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < cfg_.io_width; ++i) v |= std::uint32_t(sram_[(addr + i) % SRAM_SIZE]) << (8 * i);
  return v;
}

inline std::uint32_t Dm9000::rx_advance(std::uint32_t ptr, std::uint32_t n) const {
  ptr += n;
  if (r_.IMR & IMR_PAR) {
    if (ptr >= SRAM_SIZE) ptr = RX_START + (ptr - SRAM_SIZE) % RX_SIZE;
  } else {
    ptr %= SRAM_SIZE;
  }
  return ptr;
}

std::uint32_t Dm9000::tx_advance(std::uint32_t ptr, std::uint32_t n) const {
  ptr += n;
  return (r_.IMR & IMR_PAR) ? ptr % TX_AREA : ptr % SRAM_SIZE;
}

std::size_t Dm9000::rx_used() const {
  const std::uint32_t rd = mrr_ >= RX_START ? mrr_ : RX_START;
  return (rx_wr_ + RX_SIZE - rd) % RX_SIZE;
}

// ---- registers ----

// One function per register behaviour: the register switches below and the
// data port's fast cycles (mmio_read, mmio_write) both call these.

inline std::uint8_t Dm9000::nsr() const {
  std::uint8_t v = r_.NSR & (NSR_RXOV | NSR_TX1END | NSR_TX2END | NSR_WAKEST);
  if (phy_.link_up()) v |= NSR_LINKST;
  if (phy_.link_up() && phy_.mode().mbps == 10) v |= NSR_SPEED;
  return v;
}

inline std::uint8_t Dm9000::nsr_read() {
  const std::uint8_t v = nsr();
  r_.NSR &= ~(NSR_TX1END | NSR_TX2END | NSR_WAKEST);  // cleared by the read
  return v;
}

inline std::uint8_t Dm9000::isr_read() const { return std::uint8_t(iomode_ | (r_.ISR & IMR_IRQS)); }

inline std::uint8_t Dm9000::field_read(const RegInfo* ri) const { return r_.*ri->field; }

inline void Dm9000::field_write(const RegInfo* ri, std::uint8_t v) {
  r_.*ri->field = v & ri->writable;
  if (ri->index == SMCR && (v & 0x80)) [[unlikely]]
    warn("special modes (SMCR bit 7) not modelled");
}

inline void Dm9000::tcr_write(std::uint8_t v) {
  r_.TCR = v & info_[TCR]->writable & ~TCR_TXREQ;
  if (v & TCR_TXREQ) tx_request();
}

std::uint8_t Dm9000::peek(std::uint8_t index) const {
  const RegInfo* ri = info_[index];
  if (!ri) return 0;
  switch (index) {
    case NCR: {
      std::uint8_t v = r_.NCR & ~(NCR_RST | NCR_FDX);
      if (reset_busy_) v |= NCR_RST;
      if (phy_.link_up() && phy_.mode().full_duplex) v |= NCR_FDX;
      return v;
    }
    case NSR: return nsr();
    case TCR: return std::uint8_t((r_.TCR & ~TCR_TXREQ) | (tx_busy_ || tx_waiting_ ? TCR_TXREQ : 0));
    case EPCR: return std::uint8_t((r_.EPCR & ~EPCR_ERRE) | (ep_ev_ ? EPCR_ERRE : 0));
    case ISR: return isr_read();
    case TRPAL: return std::uint8_t(tx_rd_);
    case TRPAH: return std::uint8_t(tx_rd_ >> 8);
    case RWPAL: return std::uint8_t(rx_wr_);
    case RWPAH: return std::uint8_t(rx_wr_ >> 8);
    case MRRL: return std::uint8_t(mrr_);
    case MRRH: return std::uint8_t(mrr_ >> 8);
    case MWRL: return std::uint8_t(mwr_);
    case MWRH: return std::uint8_t(mwr_ >> 8);
    case VIDL: return std::uint8_t(cfg_.vendor_id);
    case VIDH: return std::uint8_t(cfg_.vendor_id >> 8);
    case PIDL: return std::uint8_t(cfg_.product_id);
    case PIDH: return std::uint8_t(cfg_.product_id >> 8);
    case CHIPR: return ri->reset;
    case MRCMDX:
    case MRCMD: return std::uint8_t(mem_word(mrr_));
    case MWCMDX:
    case MWCMD: return 0;
    default: return ri->field ? r_.*ri->field : 0;
  }
}

std::uint8_t Dm9000::read_reg(std::uint8_t index) {
  const RegInfo* ri = info_[index];
  if (!ri) {
    bad_read(index);
    return 0;
  }
  switch (ri->kind) {
    case Kind::Plain:
    case Kind::RO:
    case Kind::GPR:
    case Kind::IMR: return field_read(ri);
    case Kind::NSR: return nsr_read();
    case Kind::ISR: return isr_read();
    case Kind::ROCR: {
      const std::uint8_t v = r_.ROCR;
      r_.ROCR = 0;
      return v;
    }
    case Kind::Memory: {
      const std::uint8_t v = peek(index);
      if (index == MWCMDX || index == MWCMD) bad_read(index);
      return v;
    }
    default: return peek(index);
  }
}

void Dm9000::write_reg(std::uint8_t index, std::uint8_t v) {
  const RegInfo* ri = info_[index];
  if (!ri) {
    bad_write(index, v);
    return;
  }
  switch (ri->kind) {
    case Kind::Plain: return field_write(ri, v);
    case Kind::RO:
    case Kind::ROCR:
    case Kind::Const: bad_write(index, v); return;
    case Kind::NCR: return ncr_write(v);
    case Kind::NSR:
      r_.NSR &= ~(v & ri->writable);  // write one to clear
      return;
    case Kind::TCR: return tcr_write(v);
    case Kind::EPCR: return epcr_write(v);
    case Kind::ISR: return isr_write(v);
    case Kind::IMR: return imr_write(v);
    case Kind::GPR: return gpr_write(v);
    case Kind::Pointer:
      switch (index) {
        case MRRL: mrr_ = (mrr_ & 0x3F00) | v; return;
        case MRRH: mrr_ = (mrr_ & 0x00FF) | std::uint32_t(v & 0x3F) << 8; return;
        case MWRL: mwr_ = (mwr_ & 0x3F00) | v; return;
        case MWRH: mwr_ = (mwr_ & 0x00FF) | std::uint32_t(v & 0x3F) << 8; return;
        default: return bad_write(index, v);
      }
    case Kind::Memory:
      // Reached only through the data port's memory cycles.
      return;
  }
}

inline void Dm9000::isr_write(std::uint8_t v) {
  r_.ISR &= ~(v & info_[ISR]->writable);  // write one to clear
  update_irq();
}

inline void Dm9000::imr_write(std::uint8_t v) {
  const bool par_on = !(r_.IMR & IMR_PAR) && (v & IMR_PAR);
  r_.IMR = v & info_[IMR]->writable;
  if (par_on) mrr_ = RX_START;
  update_irq();
}

// The writes with more to them than storing bits, out of write_reg so that
// it stays a short function for the common registers.
void Dm9000::ncr_write(std::uint8_t v) {
  if (v & NCR_LBK) warn("loopback (NCR bits 2-1) not modelled");
  if (v & NCR_EXT_PHY) warn("external PHY (NCR bit 7) not modelled: the internal PHY stays in use");
  if (v & NCR_RST) {
    software_reset();
    return;
  }
  r_.NCR = v & reg_info(NCR)->writable & ~NCR_RST;
}

void Dm9000::gpr_write(std::uint8_t v) {
  r_.GPR = v & reg_info(GPR)->writable;
  phy_.set_power_down(r_.GPR & GPR_PHYPD);
}

// ---- EEPROM and PHY commands ----

void Dm9000::epcr_write(std::uint8_t v) {
  const std::uint8_t cmd = v & (EPCR_ERPRR | EPCR_ERPRW);
  if (v & EPCR_REEP) warn("EEPROM reload (EPCR bit 5) not modelled");
  if (ep_ev_) {
    if (!cmd) {
      warn(std::string(ep_cmd_ & EPCR_EPOS ? "PHY" : "EEPROM") + " command ended before it completed (abandoned)");
      k_.events().cancel(ep_ev_);
      ep_ev_ = {};
    }
    r_.EPCR = v & 0x3E;
    return;
  }
  const std::uint8_t was = r_.EPCR & (EPCR_ERPRR | EPCR_ERPRW);
  r_.EPCR = v & 0x3E;
  if (cmd == (EPCR_ERPRR | EPCR_ERPRW)) {
    warn("EPCR read and write at once (ignored)");
    return;
  }
  if (!cmd || cmd == was) return;  // a command starts when its bit goes to 1
  // The chip takes the address and data at the start of the command.
  ep_cmd_ = v & (EPCR_ERPRR | EPCR_ERPRW | EPCR_EPOS | EPCR_WEP);
  ep_addr_ = r_.EPAR;
  ep_data_ = std::uint16_t(r_.EPDRH << 8 | r_.EPDRL);
  twin::ns_t t = (ep_cmd_ & EPCR_EPOS) ? cfg_.phy_access_ns : (cmd & EPCR_ERPRW) ? Eeprom::WRITE_NS : Eeprom::READ_NS;
  ep_ev_ = k_.events().after(t, [this] { epcr_done(); });
}

void Dm9000::epcr_done() {
  ep_ev_ = {};
  const unsigned reg = ep_addr_ & 0x3F;
  const bool write = ep_cmd_ & EPCR_ERPRW;
  std::uint16_t result = ep_data_;
  if (ep_cmd_ & EPCR_EPOS) {
    // The internal PHY answers at its address only; nothing else is on the
    // management bus, whose data line then reads all ones.
    const bool ours = (ep_addr_ >> 6) == Phy::ADDRESS;
    if (write) {
      if (ours) phy_.write(reg, ep_data_);
    } else {
      result = ours ? phy_.read(reg) : 0xFFFF;
    }
  } else if (write) {
    if (ep_cmd_ & EPCR_WEP) eeprom_.write(reg, ep_data_);
    else warn("EEPROM write without EPCR.WEP (ignored)");
  } else {
    result = eeprom_.read(reg);
  }
  if (!write) {
    r_.EPDRL = std::uint8_t(result);
    r_.EPDRH = std::uint8_t(result >> 8);
  }
}

// ---- transmit ----

void Dm9000::tx_request() {
  if (tx_busy_ || tx_waiting_) {
    warn("TXREQ while a frame is being sent (ignored)");
    return;
  }
  tx_waiting_ = true;
  tx_start();
}

void Dm9000::tx_start() {
  if (!tx_waiting_ || tx_busy_ || tx_stall_ || !phy_.powered()) return;  // waits (no transmit clock)
  tx_waiting_ = false;
  const std::uint32_t len = std::uint32_t(r_.TXPLH) << 8 | r_.TXPLL;
  if (len == 0 || len > TX_AREA) [[unlikely]]
    bad_length(len);
  const std::uint32_t n = std::min<std::uint32_t>(len, TX_AREA);
  const bool second = tx_index_ == 2;
  const bool pad = !(r_.TCR & (second ? TCR_PAD_DIS2 : TCR_PAD_DIS1));
  const bool crc = !(r_.TCR & (second ? TCR_CRC_DIS2 : TCR_CRC_DIS1));
  // The frame at its final size at once: data, padding to 60, FCS.
  const std::uint32_t body = pad ? std::max<std::uint32_t>(n, 60) : n;
  std::vector<std::uint8_t>& b = tx_frame_.bytes;
  b.resize(body + (crc ? FCS_BYTES : 0));
  const std::uint32_t limit = (r_.IMR & IMR_PAR) ? TX_AREA : SRAM_SIZE;
  for (std::uint32_t i = 0, a = tx_rd_ % limit; i < n;) {
    const std::uint32_t run = std::min(n - i, limit - a);  // up to the wrap
    std::memcpy(&b[i], &sram_[a], run);
    i += run;
    a = (a + run) % limit;
  }
  if (body > n) std::memset(b.data() + n, 0, body - n);
  tx_frame_.dribble = false;
  tx_frame_.fcs_known = crc;
  if (crc) {
    tx_frame_.fcs = fcs_of(std::span<const std::uint8_t>(b).first(body));
    put_fcs(b.data() + body, tx_frame_.fcs);
  }
  tx_len_ = n;
  const unsigned mbps = phy_.link_up() ? phy_.mode().mbps : 10;
  tx_start_t_ = std::max(k_.now(), tx_free_at_);
  const twin::ns_t end = tx_start_t_ + frame_time_ns(tx_frame_.bytes.size(), mbps);
  tx_busy_ = true;
  tx_overwrite_warned_ = false;
  tx_ev_ = k_.events().at(end, [this] { tx_done(); });
}

void Dm9000::tx_done() {
  tx_ev_ = {};
  tx_busy_ = false;
  const bool link = phy_.link_up();
  const unsigned mbps = link ? phy_.mode().mbps : 10;
  tx_free_at_ = k_.now() + ifg_ns(mbps);
  const std::uint8_t tsr = link ? 0 : TSR_NC;
  if (tx_index_ == 1) {
    r_.TSR1 = tsr;
    r_.NSR |= NSR_TX1END;
  } else {
    r_.TSR2 = tsr;
    r_.NSR |= NSR_TX2END;
  }
  tx_index_ = tx_index_ == 1 ? 2 : 1;
  tx_rd_ = tx_advance(tx_rd_, align_up(tx_len_, cfg_.io_width));
  r_.ISR |= ISR_PTS;
  if (link) {
    ++stats_.tx_frames;
    stats_.tx_bytes += tx_frame_.bytes.size();
  } else {
    ++stats_.tx_no_link;
  }
  update_irq();
  if (link && medium_) medium_->frame_from_chip(tx_frame_, tx_start_t_, k_.now());
}

void Dm9000::set_tx_stall(bool stall) {
  tx_stall_ = stall;
  if (!stall) tx_start();
}

// ---- receive ----

bool Dm9000::unicast_hit(const std::uint8_t* d) const {
  const std::uint8_t par[] = {r_.PAR0, r_.PAR1, r_.PAR2, r_.PAR3, r_.PAR4, r_.PAR5};
  return std::memcmp(d, par, 6) == 0;
}

bool Dm9000::hash_hit(const std::uint8_t* d) const {
  const std::uint8_t mar[] = {r_.MAR0, r_.MAR1, r_.MAR2, r_.MAR3, r_.MAR4, r_.MAR5, r_.MAR6, r_.MAR7};
  const unsigned bit = crc32_le(~0u, d, 6) & 0x3F;
  return mar[bit / 8] & (1u << (bit % 8));
}

void Dm9000::receive(const WireFrame& f) {
  if (!phy_.link_up()) {
    ++stats_.rx_no_link;
    return;
  }
  if (!(r_.RCR & RCR_RXEN)) {
    ++stats_.rx_off;
    return;
  }
  const std::size_t len = f.bytes.size();
  const std::uint8_t* d = f.bytes.data();
  const bool prmsc = r_.RCR & RCR_PRMSC;
  const bool multicast = len >= 6 && (d[0] & 1);
  if (!prmsc) {
    const bool ok = len >= 6 && (multicast ? ((r_.RCR & RCR_ALL) || hash_hit(d)) : unicast_hit(d));
    if (!ok) {
      ++stats_.rx_filtered;
      return;
    }
  }
  std::uint8_t status = multicast ? RSR_MF : 0;
  const bool crc_ok = fcs_ok(f);
  if (!crc_ok) status |= RSR_CE;
  if (!crc_ok && f.dribble) status |= RSR_AE;
  if (len < MIN_FRAME_BYTES) status |= RSR_RF;
  if ((status & RSR_CE) && (r_.RCR & RCR_DIS_CRC)) {
    ++stats_.rx_crc;
    return;
  }
  if ((status & RSR_RF) && !(r_.RCR & RCR_RUNT)) {
    ++stats_.rx_runt;
    return;
  }
  if (len > LONG_FRAME && (r_.RCR & RCR_DIS_LONG)) {
    ++stats_.rx_long;
    return;
  }
  std::span<const std::uint8_t> data(f.bytes);
  if (len > WATCHDOG_FRAME && !(r_.RCR & RCR_WTDIS)) {
    status |= RSR_RWTO;
    data = data.first(WATCHDOG_FRAME);
  }
  store(status, data);
}

bool Dm9000::store(std::uint8_t status, std::span<const std::uint8_t> frame) {
  const std::uint32_t w = cfg_.io_width;
  const std::uint32_t need = align_up(4 + std::uint32_t(frame.size()), w);
  if (rx_used() + need + w > RX_SIZE) {
    r_.ISR |= ISR_ROS;
    r_.NSR |= NSR_RXOV;
    if ((r_.ROCR & 0x7F) == 0x7F) {
      r_.ROCR = 0x80;  // the counter wrapped
      r_.ISR |= ISR_ROOS;
    } else {
      r_.ROCR = std::uint8_t((r_.ROCR & 0x80) | ((r_.ROCR & 0x7F) + 1));
    }
    ++stats_.rx_overflow;
    update_irq();
    return false;
  }
  const std::uint32_t len = std::uint32_t(frame.size());
  const std::uint32_t at = rx_wr_;
  const std::uint8_t header[4] = {0x01, status, std::uint8_t(len), std::uint8_t(len >> 8)};
  // Positions past the ring's end, less than one ring beyond it, wrap to
  // its start.
  auto ring = [](std::uint32_t p) { return p >= SRAM_SIZE ? p - RX_SIZE : p; };
  // The ready byte goes last, once the frame is in place.
  for (std::uint32_t i = 1; i < 4; ++i) sram_[ring(at + i)] = header[i];
  rx_put(ring(at + 4), frame.data(), len);
  const std::uint32_t next = ring(at + need);
  sram_[next] = 0x00;
  sram_[at] = header[0];
  rx_wr_ = next;
  r_.RSR = status;
  r_.NSR &= ~NSR_RXOV;
  r_.ISR |= ISR_PRS;
  ++stats_.rx_frames;
  stats_.rx_bytes += len;
  update_irq();
  return true;
}

void Dm9000::rx_put(std::uint32_t at, const std::uint8_t* src, std::uint32_t n) {
  const std::uint32_t first = std::min(n, SRAM_SIZE - at);  // up to the ring's end, the rest from its start
  std::memcpy(&sram_[at], src, first);
  if (first < n) std::memcpy(&sram_[RX_START], src + first, n - first);
}

bool Dm9000::inject_rx(std::uint8_t status, std::span<const std::uint8_t> frame) { return store(status, frame); }

void Dm9000::corrupt_ready(std::uint8_t value) {
  sram_[rx_wr_] = value;
  r_.ISR |= ISR_PRS;
  update_irq();
}

void Dm9000::phy_changed() {
  const bool up = phy_.link_up();
  if (up != link_seen_ || (up && !(phy_.mode() == mode_seen_))) {
    link_seen_ = up;
    mode_seen_ = phy_.mode();
    if (medium_) medium_->link_changed(up, phy_.mode());
  }
  // A powered PHY gives the transmitter its clock again.
  tx_start();
}

// ---- bus ----

// An offset that is neither port's: reported, the access goes nowhere.
void Dm9000::bad_offset(std::uint32_t offset, unsigned width, bool write) {
  char b[96];
  std::snprintf(b, sizeof b, "%u-bit %s at offset 0x%x, which neither port answers", width * 8,
                write ? "write" : "read", offset);
  warn(b);
}

inline std::uint32_t Dm9000::data_read_cycle() {
  switch (index_) {
    case MRCMDX: {
      const std::uint32_t v = prefetch_;
      prefetch_ = mem_word(mrr_);
      return v;
    }
    case MRCMD: {
      const std::uint32_t v = mem_word(mrr_);
      mrr_ = rx_advance(mrr_, cfg_.io_width);
      return v;
    }
    default: return read_reg(index_);
  }
}

void Dm9000::data_write_cycle(std::uint32_t v) {
  switch (index_) {
    case MWCMD:
    case MWCMDX: return tx_mem_write(v);
    case MRCMDX:
    case MRCMD: return bad_write(index_, std::uint8_t(v));
    default: return write_reg(index_, std::uint8_t(v));
  }
}

// Reports (once a frame) n bytes written from the write pointer that reach
// the frame being sent: its tx_len_ bytes from the transmit read pointer, in
// the memory both pointers wrap in.
void Dm9000::check_tx_overwrite(std::uint32_t n) {
  if (!tx_busy_ || tx_overwrite_warned_ || tx_len_ == 0) return;
  const std::uint32_t limit = (r_.IMR & IMR_PAR) ? TX_AREA : SRAM_SIZE;
  const std::uint32_t first = (mwr_ % limit + limit - tx_rd_ % limit) % limit;  // where in the frame the write starts
  if (first < tx_len_ || first + n > limit) {
    warn("transmit memory written over the frame being sent");
    tx_overwrite_warned_ = true;
  }
}

// One cycle of MWCMD(X): a bus word into transmit memory.
void Dm9000::tx_mem_write(std::uint32_t v) {
  const unsigned w = cfg_.io_width;
  if (tx_busy_) check_tx_overwrite(w);
  const std::uint32_t limit = (r_.IMR & IMR_PAR) ? TX_AREA : SRAM_SIZE;
  std::uint32_t a = mwr_ % limit;
  if (a + w <= limit) {
    std::memcpy(&sram_[a], &v, w);  // little-endian, as the chip's bus
    a = (a + w) % limit;
  } else {
    for (unsigned i = 0; i < w; ++i) {
      sram_[a] = std::uint8_t(v >> (8 * i));
      a = (a + 1) % limit;
    }
  }
  if (index_ == MWCMD) mwr_ = a;
}

// The data port first: nearly every read is one of its cycles, then the
// index port. The rest (an access wider than the chip's bus, a stray offset)
// out of line.
std::uint32_t Dm9000::mmio_read(std::uint32_t offset, unsigned width) {
  if (offset == data_off_ && width <= cfg_.io_width) [[likely]] {
    switch (read_cycle_[index_]) {
      case Cycle::Field: return field_read(info_[index_]);
      case Cycle::Isr: return isr_read();
      case Cycle::Nsr: return nsr_read();
      default: return data_read_cycle() & WIDTH_MASK[width];
    }
  }
  if (offset == 0) return index_;
  return read_other(offset, width);
}

std::uint32_t Dm9000::read_other(std::uint32_t offset, unsigned width) {
  if (offset == data_off_) return data_read(width);
  bad_offset(offset, width, false);
  return 0;
}

// One CPU access of the data port: as many data-bus cycles as it is wide.
std::uint32_t Dm9000::data_read(unsigned width) {
  const unsigned w = cfg_.io_width;
  if (width <= w) {
    const std::uint32_t v = data_read_cycle();
    return width == 4 ? v : v & ((1u << (8 * width)) - 1);
  }
  std::uint32_t v = 0;
  for (unsigned i = 0; i * w < width; ++i) v |= data_read_cycle() << (8 * w * i);
  return v;
}

// The index port first (every register access selects its register), then
// the data port's common cycles; an access wider than the chip's bus and a
// stray offset go out of line, so that neither path needs a stack frame.
void Dm9000::mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  if (offset == 0) {
    index_ = std::uint8_t(value);
    if (index_ == MRCMDX) [[unlikely]]
      return select_mrcmdx();
    return;
  }
  if (offset == data_off_ && width <= cfg_.io_width) [[likely]] {
    const std::uint8_t v = std::uint8_t(value);  // a register moves in the low byte
    switch (write_cycle_[index_]) {
      case Cycle::Field: return field_write(info_[index_], v);
      case Cycle::Isr: return isr_write(v);
      case Cycle::Imr: return imr_write(v);
      case Cycle::TxMem: return tx_mem_write(value);
      case Cycle::Tcr: return tcr_write(v);
      default: return data_write_cycle(value);
    }
  }
  return write_other(offset, value, width);
}

// Selecting MRCMDX prefetches the word at the read pointer.
void Dm9000::select_mrcmdx() { prefetch_ = mem_word(mrr_); }

void Dm9000::write_other(std::uint32_t offset, std::uint32_t value, unsigned width) {
  if (offset == data_off_) return data_write(value, width);
  bad_offset(offset, width, true);
}

void Dm9000::data_write(std::uint32_t value, unsigned width) {
  const unsigned w = cfg_.io_width;
  if (width <= w) {
    data_write_cycle(value);
    return;
  }
  for (unsigned i = 0; i * w < width; ++i) data_write_cycle(value >> (8 * w * i));
}

bool Dm9000::repeat_is_quiet(std::uint32_t offset) const {
  return offset == data_off_ && (index_ == MRCMD || index_ == MRCMDX || index_ == MWCMD || index_ == MWCMDX);
}

// A block read of the data port (the driver's receive copy): the same
// cycles as one access after another. Through MRCMD at the chip's own width
// the words run straight out of packet memory up to its end, where the
// pointer wraps.
void Dm9000::mmio_read_repeat(std::uint32_t offset, unsigned width, void* dst, std::size_t count) {
  if (offset != data_off_) return MmioDevice::mmio_read_repeat(offset, width, dst, count);
  auto* d = static_cast<std::uint8_t*>(dst);
  const unsigned w = cfg_.io_width;
  while (count > 0) {
    if (index_ == MRCMD && width == w && mrr_ + w <= SRAM_SIZE) {
      const std::size_t n = std::min<std::size_t>(count, words_in(SRAM_SIZE - mrr_, w));
      std::memcpy(d, &sram_[mrr_], n * w);  // little-endian, as the chip's bus
      mrr_ = rx_advance(mrr_, std::uint32_t(n * w));
      d += n * w;
      count -= n;
      continue;
    }
    const std::uint32_t v = data_read(width);
    std::memcpy(d, &v, width);
    d += width;
    --count;
  }
}

void Dm9000::mmio_write_repeat(std::uint32_t offset, unsigned width, const void* src, std::size_t count) {
  if (offset != data_off_) return MmioDevice::mmio_write_repeat(offset, width, src, count);
  const auto* d = static_cast<const std::uint8_t*>(src);
  const unsigned w = cfg_.io_width;
  const std::size_t n = count * width;
  // The driver's transmit copy: MWCMD at the chip's width into the
  // transmit area without reaching its end goes in one piece, with the
  // check of each word against the frame being sent made for the range.
  if (index_ == MWCMD && width == w && (r_.IMR & IMR_PAR) && mwr_ + n <= TX_AREA) {
    if (tx_busy_ && n > 0) check_tx_overwrite(std::uint32_t(n));
    std::memcpy(&sram_[mwr_], d, n);  // little-endian, as the chip's bus
    mwr_ = std::uint32_t((mwr_ + n) % TX_AREA);
    return;
  }
  // One that runs over the area's end at a word boundary: the words up to
  // the end, then the rest from 0, each in one piece as above.
  if (index_ == MWCMD && width == w && (r_.IMR & IMR_PAR) && mwr_ < TX_AREA && (TX_AREA - mwr_) % w == 0) {
    const std::size_t first = (TX_AREA - mwr_) / w;
    mmio_write_repeat(offset, width, d, first);
    return mmio_write_repeat(offset, width, d + first * w, count - first);
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t v = 0;
    std::memcpy(&v, d + i * width, width);
    data_write(v, width);
  }
}

std::string Dm9000::reg_name(std::uint32_t offset) const {
  const std::uint32_t half = 1u << cfg_.cmd_addr_bit;
  if (offset == 0) return "DM9000_INDEX";
  if (offset == half) return "DM9000_DATA";
  return {};
}

std::string Dm9000::selected_name(std::uint32_t offset) const {
  if (offset != 1u << cfg_.cmd_addr_bit) return {};
  const char* name = register_name(index_);
  return name ? std::string(name) : util::hex(index_, 2);
}

}  // namespace hw::dm9000
