// The DM9000's internal PHY (see phy.h).
#include "phy.h"

#include <util/hex.h>

#include <cstdio>

namespace hw::dm9000 {

namespace {
constexpr std::uint16_t BMCR_RESET_VALUE = 0x3100;
constexpr std::uint16_t ANAR_RESET_VALUE = 0x01E1;
constexpr std::uint16_t PHYID1_VALUE = 0x0181, PHYID2_VALUE = 0xB8C0;
constexpr std::uint16_t BMCR_WRITABLE = 0x7F80;  // RESET and ANRESTART act, bits 6-0 reserved

}  // namespace

Phy::Phy(twin::Kernel& k, twin::ns_t link_up_ns) : k_(k), link_up_ns_(link_up_ns) { reset(); }

Phy::~Phy() {
  if (ev_) k_.events().cancel(ev_);
}

// Power-on (and BMCR.RESET) values: IEEE 802.3 clause 22 defaults for a PHY
// with every mode and negotiation enabled.
void Phy::reset() {
  r_.fill(0);
  r_[BMCR] = BMCR_RESET_VALUE;
  r_[PHYID1] = PHYID1_VALUE;
  r_[PHYID2] = PHYID2_VALUE;
  r_[ANAR] = ANAR_RESET_VALUE;
  restart();
}

bool Phy::can_link(LinkMode* mode) const {
  if (!powered() || !partner_.present) return false;
  const std::uint16_t theirs = partner_.advertise & AN_MODES;
  if (r_[BMCR] & BMCR_ANENABLE) {
    const std::uint16_t common = r_[ANAR] & theirs;
    if (common & AN_100FULL) *mode = {100, true};
    else if (common & AN_100HALF) *mode = {100, false};
    else if (common & AN_10FULL) *mode = {10, true};
    else if (common & AN_10HALF) *mode = {10, false};
    else return false;
    return true;
  }
  // Forced mode: the partner must run the same speed (parallel detection).
  const bool fast = r_[BMCR] & BMCR_SPEED100;
  if (!(theirs & (fast ? (AN_100FULL | AN_100HALF) : (AN_10FULL | AN_10HALF)))) return false;
  *mode = {fast ? 100u : 10u, bool(r_[BMCR] & BMCR_FULLDPLX)};
  return true;
}

void Phy::restart() {
  if (ev_) k_.events().cancel(ev_);
  ev_ = {};
  const bool was = link_;
  set_link(false, mode_);
  LinkMode m;
  if (can_link(&m)) ev_ = k_.events().after(link_up_ns_, [this] { link_event(); });
  // Power may have changed without the link: the chip's transmitter follows it.
  if (!was && link_fn_) link_fn_();
}

void Phy::link_event() {
  ev_ = {};
  LinkMode m;
  if (can_link(&m)) set_link(true, m);
}

void Phy::set_link(bool up, LinkMode mode) {
  if (up == link_ && (!up || mode == mode_)) return;
  if (!up) latched_ok_ = false;  // the fall latches in BMSR
  link_ = up;
  if (up) mode_ = mode;
  if (link_fn_) link_fn_();
}

std::uint16_t Phy::peek(unsigned reg) const {
  reg &= 0x1F;
  switch (reg) {
    case BMSR: {
      std::uint16_t v = BMSR_BASE;
      if (link_ && (r_[BMCR] & BMCR_ANENABLE)) v |= BMSR_ANC;
      if (link_ && latched_ok_) v |= BMSR_LSTATUS;
      return v;
    }
    case ANLPAR: return link_ && (r_[BMCR] & BMCR_ANENABLE) ? std::uint16_t(partner_.advertise | AN_ACK) : 0;
    case ANER: return link_ && (r_[BMCR] & BMCR_ANENABLE) ? 1 : 0;
    case DSCSR: {
      std::uint16_t v = std::uint16_t(ADDRESS << 4);
      if (link_) {
        if (mode_.mbps == 100) v |= mode_.full_duplex ? 0x8000 : 0x4000;
        else v |= mode_.full_duplex ? 0x2000 : 0x1000;
      }
      return v;
    }
    default: return r_[reg];
  }
}

std::uint16_t Phy::read(unsigned reg) {
  reg &= 0x1F;
  switch (reg) {
    case BMCR:
    case BMSR:
    case PHYID1:
    case PHYID2:
    case ANAR:
    case ANLPAR:
    case ANER:
    case DSCR:
    case DSCSR:
    case TENBTCSR: break;
    default:
      k_.model_warning("DM9000 PHY: read of unimplemented register " + std::to_string(reg) + " (reads 0)");
      return 0;
  }
  const std::uint16_t v = peek(reg);
  if (reg == BMSR) latched_ok_ = true;  // reading releases the latch
  return v;
}

void Phy::write(unsigned reg, std::uint16_t value) {
  reg &= 0x1F;
  switch (reg) {
    case BMCR: {
      if (value & BMCR_RESET) {
        reset();  // the other bits of this write are lost in the reset
        return;
      }
      if (value & BMCR_LOOPBACK) k_.model_warning("DM9000 PHY: loopback (BMCR bit 14) not modelled");
      const std::uint16_t old = r_[BMCR];
      r_[BMCR] = value & BMCR_WRITABLE & ~BMCR_LOOPBACK;
      const std::uint16_t mode_bits = BMCR_SPEED100 | BMCR_ANENABLE | BMCR_PDOWN | BMCR_FULLDPLX;
      if ((value & BMCR_ANRESTART) || ((old ^ r_[BMCR]) & mode_bits)) restart();
      return;
    }
    case ANAR:
      r_[ANAR] = value & 0x2DFF;  // modes, pause, remote fault, selector
      return;
    case DSCR:
    case TENBTCSR: r_[reg] = value; return;
    case BMSR:
    case PHYID1:
    case PHYID2:
    case ANLPAR:
    case ANER:
    case DSCSR:
      k_.model_warning("DM9000 PHY: write of " + util::hex(value, 4) + " to read-only register " + std::to_string(reg) +
                       " dropped");
      return;
    default:
      k_.model_warning("DM9000 PHY: write of " + util::hex(value, 4) + " to unimplemented register " +
                       std::to_string(reg) + " dropped");
      return;
  }
}

void Phy::set_power_down(bool down) {
  if (down == pin_down_) return;
  pin_down_ = down;
  restart();
}

void Phy::set_partner(const Partner& p) {
  const bool changed = p.present != partner_.present || p.advertise != partner_.advertise;
  partner_ = p;
  if (changed) restart();
}

}  // namespace hw::dm9000
