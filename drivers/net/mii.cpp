// The MII library for drivers that reach their clause-22 PHY through their
// own read and write functions: ethtool settings, negotiation restart, link
// and duplex checks, the MII ioctls.
#include <net/netdevice.h>
#include <net/sch_generic.h>
#include <xumel/export.h>
#include <xumel/mii.h>
#include <xumel/phy.h>
#include <xumel/printk.h>

// PHY registers are reached through the driver's read and write callbacks, and what they say is
// translated to and from ethtool settings, carrier state and ioctl data. The functions share state
// in mii_link_if: forced tells whether negotiation is off, full holds the last known duplex, and
// adv_cache holds the advertisement. mii_ethtool_sset and generic_mii_ioctl update these as they
// write registers, and mii_check_media relies on them to decide whether there is anything to do.
// No lock is taken here, so callers must serialise access to the structure themselves.
static int mii_rd(mii_link_if *mii, int reg) { return mii->read(mii->netdev, mii->addr, reg); }
static void mii_wr(mii_link_if *mii, int reg, int val) { mii->write(mii->netdev, mii->addr, reg, val); }

// Serves both our own advertisement and the partner's, since MII_ADVERTISE and MII_LPA place the
// 10 and 100 Mbps bits alike. Gigabit modes live in other registers, so callers add them. A value
// of 0x4081, for example, yields 100baseT_Half and Autoneg.
static u32 mii_read_advertisement(mii_link_if *mii, int reg) {
    int v = mii_rd(mii, reg);
    u32 modes = 0;
    if (v & ADVERTISE_10HALF)
        modes |= SUPPORTED_10baseT_Half;
    if (v & ADVERTISE_10FULL)
        modes |= SUPPORTED_10baseT_Full;
    if (v & ADVERTISE_100HALF)
        modes |= SUPPORTED_100baseT_Half;
    if (v & ADVERTISE_100FULL)
        modes |= SUPPORTED_100baseT_Full;
    if (v & LPA_LPACK)
        modes |= SUPPORTED_Autoneg;
    return modes;
}

extern "C" int mii_ethtool_gset(mii_link_if *mii, ethtool_cmd *cmd) {
    cmd->supported = mii->gmii ? PHY_GBIT_FEATURES : PHY_BASIC_FEATURES;
    cmd->port = PORT_MII;
    cmd->transceiver = XCVR_INTERNAL;
    cmd->phy_address = mii->addr;
    cmd->mdio_support = ETH_MDIO_SUPPORTS_C22;
    cmd->advertising = SUPPORTED_TP | SUPPORTED_MII;
    int bmcr = mii_rd(mii, MII_BMCR), bmsr = mii_rd(mii, MII_BMSR);
    int ctrl1000 = 0, stat1000 = 0;
    // The gigabit registers are read only when the driver says the PHY has them; otherwise both
    // values stay 0 and the tests below add no gigabit mode.
    if (mii->gmii) {
        ctrl1000 = mii_rd(mii, MII_CTRL1000);
        stat1000 = mii_rd(mii, MII_STAT1000);
    }
    if (bmcr & BMCR_ANENABLE) {
        cmd->advertising |= SUPPORTED_Autoneg | mii_read_advertisement(mii, MII_ADVERTISE);
        if (ctrl1000 & ADVERTISE_1000HALF)
            cmd->advertising |= SUPPORTED_1000baseT_Half;
        if (ctrl1000 & ADVERTISE_1000FULL)
            cmd->advertising |= SUPPORTED_1000baseT_Full;
        cmd->autoneg = AUTONEG_ENABLE;
        if (bmsr & BMSR_ANEGCOMPLETE) {
            u32 lp = mii_read_advertisement(mii, MII_LPA);
            if (stat1000 & LPA_1000HALF)
                lp |= SUPPORTED_1000baseT_Half;
            if (stat1000 & LPA_1000FULL)
                lp |= SUPPORTED_1000baseT_Full;
            // Only modes offered by both ends count, and the fastest wins, with full duplex
            // preferred within a speed. If we offer 10 and 100 in both duplexes and the partner
            // offers 100 half and 10 full, the result is 100 half.
            u32 common = lp & cmd->advertising;
            if (common & (SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full)) {
                cmd->speed = SPEED_1000;
                cmd->duplex = (common & SUPPORTED_1000baseT_Full) ? DUPLEX_FULL : DUPLEX_HALF;
            } else if (common & (SUPPORTED_100baseT_Half | SUPPORTED_100baseT_Full)) {
                cmd->speed = SPEED_100;
                cmd->duplex = (common & SUPPORTED_100baseT_Full) ? DUPLEX_FULL : DUPLEX_HALF;
            } else {
                cmd->speed = SPEED_10;
                cmd->duplex = (common & SUPPORTED_10baseT_Full) ? DUPLEX_FULL : DUPLEX_HALF;
            }
        } else {
            // Until negotiation completes the partner's abilities are not used, so the lowest
            // setting is reported as a placeholder.
            cmd->speed = SPEED_10;
            cmd->duplex = DUPLEX_HALF;
        }
    } else {
        cmd->autoneg = AUTONEG_DISABLE;
        // The two speed bits form one code: SPEED1000 alone means 1000, SPEED100 means 100,
        // neither means 10.
        cmd->speed = ((bmcr & BMCR_SPEED1000) && !(bmcr & BMCR_SPEED100)) ? SPEED_1000
                     : (bmcr & BMCR_SPEED100)                             ? SPEED_100
                                                                          : SPEED_10;
        cmd->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
    }
    // A query also refreshes the duplex that mii_check_media compares against, so a duplex change
    // seen here first is not reported as a change there.
    mii->full = cmd->duplex == DUPLEX_FULL;
    return 0;
}
EXPORT_KSYM(mii_ethtool_gset);

// The checks on the command's own fields come before any register access, so a request refused by
// them leaves the PHY and the cached state untouched. Port, transceiver and address cannot be
// changed: they must equal what mii_ethtool_gset reports.
extern "C" int mii_ethtool_sset(mii_link_if *mii, ethtool_cmd *cmd) {
    if (cmd->speed != SPEED_10 && cmd->speed != SPEED_100 && cmd->speed != SPEED_1000)
        return -EINVAL;
    if (cmd->duplex != DUPLEX_HALF && cmd->duplex != DUPLEX_FULL)
        return -EINVAL;
    if (cmd->port != PORT_MII || cmd->transceiver != XCVR_INTERNAL || cmd->phy_address != mii->addr)
        return -EINVAL;
    if (cmd->autoneg != AUTONEG_DISABLE && cmd->autoneg != AUTONEG_ENABLE)
        return -EINVAL;
    if (cmd->speed == SPEED_1000 && !mii->gmii)
        return -EINVAL;
    if (cmd->autoneg == AUTONEG_ENABLE) {
        u32 adv = cmd->advertising;
        // At least one of the low six mode bits must be set, or there would be nothing to
        // negotiate.
        if (!(adv & 0x3f))
            return -EINVAL;
        int old = mii_rd(mii, MII_ADVERTISE);
        // The speed and duplex bits are replaced while the others, such as pause, are carried over
        // from the old value.
        int v = (old & ~(ADVERTISE_ALL | ADVERTISE_100BASE4)) | mii_advertise_modes(adv);
        // The register is written only on a change, and adv_cache follows it so that
        // mii_check_media resolves the link with the new advertisement.
        if (v != old) {
            mii_wr(mii, MII_ADVERTISE, v);
            mii->adv_cache = v;
        }
        if (mii->gmii) {
            int o1000 = mii_rd(mii, MII_CTRL1000);
            int n1000 = o1000 & ~(ADVERTISE_1000HALF | ADVERTISE_1000FULL);
            if (adv & SUPPORTED_1000baseT_Half)
                n1000 |= ADVERTISE_1000HALF;
            if (adv & SUPPORTED_1000baseT_Full)
                n1000 |= ADVERTISE_1000FULL;
            if (n1000 != o1000)
                mii_wr(mii, MII_CTRL1000, n1000);
        }
        // Comes after both advertisement registers are set, because the restart makes the PHY
        // negotiate with what they hold. It is done even if neither changed.
        mii_wr(mii, MII_BMCR, mii_rd(mii, MII_BMCR) | BMCR_ANENABLE | BMCR_ANRESTART);
        mii->forced = 0;
    } else {
        int old = mii_rd(mii, MII_BMCR);
        // Speed, duplex and negotiation bits are cleared first, so 10 Mbps half duplex is simply
        // the state with none of them set. From 0x1140, a request for 100 full gives 0x2100.
        int v = old & ~(BMCR_ANENABLE | BMCR_SPEED100 | BMCR_SPEED1000 | BMCR_FULLDPLX);
        if (cmd->speed == SPEED_1000)
            v |= BMCR_SPEED1000;
        else if (cmd->speed == SPEED_100)
            v |= BMCR_SPEED100;
        if (cmd->duplex == DUPLEX_FULL) {
            v |= BMCR_FULLDPLX;
            mii->full = 1;
        } else {
            mii->full = 0;
        }
        if (v != old)
            mii_wr(mii, MII_BMCR, v);
        // From here on mii_check_media returns at once, as there is no negotiation result to
        // follow.
        mii->forced = 1;
    }
    return 0;
}
EXPORT_KSYM(mii_ethtool_sset);

extern "C" int mii_check_gmii_support(mii_link_if *mii) {
    // BMSR has to announce the extended status register before its contents mean anything.
    if (!(mii_rd(mii, MII_BMSR) & BMSR_ESTATEN))
        return 0;
    return (mii_rd(mii, MII_ESTATUS) & (ESTATUS_1000_TFULL | ESTATUS_1000_THALF)) ? 1 : 0;
}
EXPORT_KSYM(mii_check_gmii_support);

extern "C" int mii_link_ok(mii_link_if *mii) {
    mii_rd(mii, MII_BMSR); // clears a latched failure
    return (mii_rd(mii, MII_BMSR) & BMSR_LSTATUS) ? 1 : 0;
}
EXPORT_KSYM(mii_link_ok);

extern "C" int mii_nway_restart(mii_link_if *mii) {
    int bmcr = mii_rd(mii, MII_BMCR);
    // With negotiation disabled there is nothing to restart, and setting the bit would not switch
    // it on.
    if (!(bmcr & BMCR_ANENABLE))
        return -EINVAL;
    mii_wr(mii, MII_BMCR, bmcr | BMCR_ANRESTART);
    return 0;
}
EXPORT_KSYM(mii_nway_restart);

// Touches the carrier only when it disagrees with the PHY, so repeated polling causes no repeated
// transitions. Unlike mii_check_media it ignores duplex and forced mode.
extern "C" void mii_check_link(mii_link_if *mii) {
    int up = mii_link_ok(mii);
    if (up && !netif_carrier_ok(mii->netdev))
        netif_carrier_on(mii->netdev);
    else if (!up && netif_carrier_ok(mii->netdev))
        netif_carrier_off(mii->netdev);
}
EXPORT_KSYM(mii_check_link);

// Returns 1 only when the link is up and the caller must reprogram the MAC's duplex: on a change,
// or when init_media is set. Loss of link returns 0, with the carrier already turned off.
extern "C" unsigned mii_check_media(mii_link_if *mii, unsigned ok_to_print, unsigned init_media) {
    if (mii->forced)
        return 0;
    int old_carrier = netif_carrier_ok(mii->netdev);
    int new_carrier = mii_link_ok(mii);
    if (!init_media && old_carrier == new_carrier)
        return 0;
    if (!new_carrier) {
        netif_carrier_off(mii->netdev);
        if (ok_to_print)
            printk(KERN_INFO "%s: link down\n", mii->netdev->name);
        return 0;
    }
    netif_carrier_on(mii->netdev);
    int adv = mii->adv_cache;
    // The cached advertisement saves a register read; zero means nothing has been cached yet, and
    // init_media forces a fresh read.
    if (init_media || !adv) {
        adv = mii_rd(mii, MII_ADVERTISE);
        mii->adv_cache = adv;
    }
    int lpa = mii_rd(mii, MII_LPA);
    int stat1000 = mii->gmii ? mii_rd(mii, MII_STAT1000) : 0;
    // Advertisement 0x01e1 against partner 0x0081 leaves 0x0081, so best becomes 100 half and
    // duplex 0, unless the gigabit status reports full.
    int common = adv & lpa;
    int best = (common & ADVERTISE_100FULL)    ? ADVERTISE_100FULL
               : (common & ADVERTISE_100BASE4) ? ADVERTISE_100BASE4
               : (common & ADVERTISE_100HALF)  ? ADVERTISE_100HALF
               : (common & ADVERTISE_10FULL)   ? ADVERTISE_10FULL
                                               : ADVERTISE_10HALF;
    unsigned duplex = (best & (ADVERTISE_100FULL | ADVERTISE_10FULL)) || (stat1000 & LPA_1000FULL);
    if (ok_to_print)
        printk(KERN_INFO "%s: link up, %sMbps, %s-duplex, lpa 0x%04X\n", mii->netdev->name,
               (stat1000 & (LPA_1000FULL | LPA_1000HALF))                ? "1000"
               : (best & (ADVERTISE_100FULL | ADVERTISE_100HALF))        ? "100"
                                                                         : "10",
               duplex ? "full" : "half", lpa);
    if (init_media || mii->full != duplex) {
        mii->full = duplex;
        return 1;
    }
    return 0;
}
EXPORT_KSYM(mii_check_media);

extern "C" int generic_mii_ioctl(mii_link_if *mii, mii_ioctl_data *data, int cmd, unsigned *duplex_changed) {
    // Masking brings both numbers from the caller into the range the driver declared before they
    // reach its callbacks.
    data->phy_id &= mii->addr_mask;
    data->reg_num &= mii->reg_mask;
    if (duplex_changed)
        *duplex_changed = 0;
    switch (cmd) {
    case SIOCGMIIPHY:
        // Having filled in the address, this request goes on to read the register too, so the
        // caller gets both from one call.
        data->phy_id = mii->addr;
        [[fallthrough]];
    case SIOCGMIIREG:
        data->val_out = mii->read(mii->netdev, data->phy_id, data->reg_num);
        return 0;
    case SIOCSMIIREG: {
        u16 val = data->val_in;
        // Only writes to our own PHY alter the cached state; other addresses on the bus are
        // written without touching it.
        if (data->phy_id == mii->addr) {
            if (data->reg_num == MII_BMCR) {
                unsigned full = 0;
                // Setting reset or autoneg enable counts as leaving forced mode, and full then
                // drops to 0 until a later check resolves it. Writing 0x2100 gives forced 1 and
                // full 1; writing 0x1000 gives 0 and 0.
                if (val & (BMCR_RESET | BMCR_ANENABLE)) {
                    mii->forced = 0;
                } else {
                    mii->forced = 1;
                }
                if (mii->forced && (val & BMCR_FULLDPLX))
                    full = 1;
                if (mii->full != full) {
                    mii->full = full;
                    if (duplex_changed)
                        *duplex_changed = 1;
                }
            } else if (data->reg_num == MII_ADVERTISE) {
                mii->adv_cache = val;
            }
        }
        mii->write(mii->netdev, data->phy_id, data->reg_num, val);
        return 0;
    }
    default:
        return -EOPNOTSUPP;
    }
}
EXPORT_KSYM(generic_mii_ioctl);
