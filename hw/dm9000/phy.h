// The DM9000's internal 10/100 PHY at MII address 1, reached through the
// chip's EPCR/EPAR/EPDR interface.
//
// Registers (IEEE 802.3 clause 22 and the chip's own):
//   0 BMCR    reset 0x3100: 100 Mbit/s, auto-negotiation on, full duplex.
//             RESET (bit 15) and ANRESTART (bit 9) clear themselves; PDOWN
//             (bit 11) powers the PHY down as the chip's GPR bit 0 does.
//   1 BMSR    0x7849 (100/10 full/half capable, preamble suppression,
//             auto-negotiation able, extended registers) plus ANC (bit 5)
//             once negotiation completed and LSTATUS (bit 2), which latches
//             low: after the link fell it reads 0 once, even if the link is
//             back, as a clause-22 PHY does.
//   2,3 PHYID1/PHYID2  0x0181 (Davicom's OUI) / 0xB8C0 (this model).
//   4 ANAR    reset 0x01E1: every mode, selector 802.3.
//   5 ANLPAR  the partner's advertisement with its acknowledge bit, once
//             negotiation completed; 0 without a link.
//   6 ANER    bit 0 (partner able to negotiate) with a link.
//   16 DSCR, 18 10BTCSR: storage.
//   17 DSCSR  bits 15-12 the negotiated mode (100FDX, 100HDX, 10FDX,
//             10HDX), bits 8-4 the PHY address.
// Other registers read 0 and are reported.
//
// Link: up `link_up_ns` after the last of (power-up, reset, restart of
// negotiation, the cable coming up), while powered and cabled to a partner
// with a mode in common; with negotiation off (BMCR bit 12 clear) the link
// uses BMCR's speed and duplex and needs a partner that can do that speed.
// Down at once when any of these goes. The negotiated mode is the best of
// ANAR & partner: 100 full, 100 half, 10 full, 10 half.
//
// Not modelled: loopback (BMCR bit 14, reported), isolate (stored), link
// pulses, the 10BASE-T jabber and polarity bits, next pages.
#pragma once
#include "ether.h"

#include <twin/kernel.h>

#include <array>
#include <cstdint>
#include <functional>

namespace hw::dm9000 {

class Phy {
 public:
  static constexpr unsigned ADDRESS = 1;
  enum Reg : unsigned {
    BMCR = 0,
    BMSR = 1,
    PHYID1 = 2,
    PHYID2 = 3,
    ANAR = 4,
    ANLPAR = 5,
    ANER = 6,
    DSCR = 16,
    DSCSR = 17,
    TENBTCSR = 18
  };
  static constexpr std::uint16_t BMCR_RESET = 0x8000, BMCR_LOOPBACK = 0x4000, BMCR_SPEED100 = 0x2000,
                                 BMCR_ANENABLE = 0x1000, BMCR_PDOWN = 0x0800, BMCR_ISOLATE = 0x0400,
                                 BMCR_ANRESTART = 0x0200, BMCR_FULLDPLX = 0x0100;
  static constexpr std::uint16_t BMSR_BASE = 0x7849, BMSR_ANC = 0x0020, BMSR_LSTATUS = 0x0004;
  static constexpr std::uint16_t AN_10HALF = 0x0020, AN_10FULL = 0x0040, AN_100HALF = 0x0080, AN_100FULL = 0x0100,
                                 AN_MODES = 0x01E0, AN_ACK = 0x4000;

  // What is at the other end of the cable.
  struct Partner {
    bool present = false;  // cable in and the far end powered
    // The far end's advertisement (ANAR bits: modes, pause, selector).
    std::uint16_t advertise = 0x05E1;
  };

  Phy(twin::Kernel& k, twin::ns_t link_up_ns);
  ~Phy();
  Phy(const Phy&) = delete;

  std::uint16_t read(unsigned reg);  // as the management interface reads it (clears the latch)
  void write(unsigned reg, std::uint16_t value);
  std::uint16_t peek(unsigned reg) const;  // no side effects

  // The power-down input (the chip's GPR bit 0): true powers the PHY down.
  void set_power_down(bool down);
  void set_partner(const Partner& p);
  const Partner& partner() const { return partner_; }
  bool powered() const { return !pin_down_ && !(r_[BMCR] & BMCR_PDOWN); }

  bool link_up() const { return link_; }
  LinkMode mode() const { return mode_; }
  // Called after every change of link_up(), mode() or powered().
  void on_link_change(std::function<void()> fn) { link_fn_ = std::move(fn); }
  void reset();  // power-on values; the link renegotiates

 private:
  bool can_link(LinkMode* mode) const;
  void restart();     // conditions changed: link down, negotiate again
  void link_event();  // the negotiation time has passed
  void set_link(bool up, LinkMode mode);

  twin::Kernel& k_;
  twin::ns_t link_up_ns_;
  std::array<std::uint16_t, 32> r_{};  // the registers (BMSR, ANLPAR, ANER, DSCSR computed)
  // Hidden state.
  bool pin_down_ = true;     // GPR bit 0 at power-on: powered down
  bool latched_ok_ = false;  // BMSR.LSTATUS has not latched a fall since the last read
  bool link_ = false;
  LinkMode mode_{};
  Partner partner_{};
  twin::EventId ev_;
  std::function<void()> link_fn_;
};

}  // namespace hw::dm9000
