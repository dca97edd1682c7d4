// The kernel's generic MII helpers (drivers/net/mii.c of 2.6.28).
#include <linux/kernel.h>
#include <linux/mii.h>
#include <linux/netdevice.h>

int mii_link_ok(struct mii_if_info* mii) {
  // A dummy read first: BMSR's link bit latches a fall until it is read.
  mii->mdio_read(mii->dev, mii->phy_id, MII_BMSR);
  return (mii->mdio_read(mii->dev, mii->phy_id, MII_BMSR) & BMSR_LSTATUS) ? 1 : 0;
}

unsigned int mii_check_media(struct mii_if_info* mii, unsigned int ok_to_print, unsigned int init_media) {
  if (mii->force_media) return 0;  // forced media: nothing to learn from the PHY

  const unsigned old_carrier = netif_carrier_ok(mii->dev) ? 1 : 0;
  const unsigned new_carrier = unsigned(mii_link_ok(mii));

  // Without init_media an unchanged carrier is a bounce: nothing to do.
  if (!init_media && old_carrier == new_carrier) return 0;

  if (!new_carrier) {
    netif_carrier_off(mii->dev);
    if (ok_to_print) printk(KERN_INFO "%s: link down\n", mii->dev->name);
    return 0;
  }

  netif_carrier_on(mii->dev);

  int advertise;
  if (!init_media && mii->advertising) {
    advertise = mii->advertising;
  } else {
    advertise = mii->mdio_read(mii->dev, mii->phy_id, MII_ADVERTISE);
    mii->advertising = advertise;
  }
  const int lpa = mii->mdio_read(mii->dev, mii->phy_id, MII_LPA);
  int lpa2 = 0;
  if (mii->supports_gmii) lpa2 = mii->mdio_read(mii->dev, mii->phy_id, MII_STAT1000);

  const unsigned media = mii_nway_result(unsigned(lpa & advertise));
  unsigned duplex = (media & ADVERTISE_FULL) ? 1 : 0;
  if (lpa2 & LPA_1000FULL) duplex = 1;

  if (ok_to_print)
    printk(KERN_INFO "%s: link up, %sMbps, %s-duplex, lpa 0x%04X\n", mii->dev->name,
           (lpa2 & (LPA_1000FULL | LPA_1000HALF))              ? "1000"
           : (media & (ADVERTISE_100FULL | ADVERTISE_100HALF)) ? "100"
                                                               : "10",
           duplex ? "full" : "half", lpa);

  if (init_media || mii->full_duplex != duplex) {
    mii->full_duplex = duplex;
    return 1;
  }
  return 0;
}
