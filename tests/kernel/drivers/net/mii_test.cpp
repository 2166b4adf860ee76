// The MII library over a register file: the link-up report of a 100BASE-T4
// partner, negotiation restart with negotiation off, refused settings, and
// the ioctl's masks and duplex tracking.
#include <net/etherdevice.h>
#include <net/sch_generic.h>
#include <tests/kernel/framework/log_text.h>
#include <xumel/mii.h>
#include <xumel/phy.h>
#include <tests/kernel/framework/xtest.h>

#include "xt_netdev.h"

// Each test clears this one register array, sets the registers it needs and calls the library on a
// link whose accessors read and write the array. Results are judged by return codes, link fields,
// registers, log text and carrier state. The array outlives a test, so the clearing must come
// before any register is set.
static u16 mii_regs[32];
static int mii_writes;

// Any address but 1 reads all ones, as an empty MDIO address does.
static int xt_mii_read(net_device *dev, int addr, int reg) { return addr == 1 ? mii_regs[reg & 31] : 0xffff; }
// The count rises before the address is checked, so zero means no write was tried at any address.
static void xt_mii_write(net_device *dev, int addr, int reg, int val) {
    mii_writes++;
    if (addr == 1)
        mii_regs[reg & 31] = val;
}

static mii_link_if xt_mii(net_device *dev) {
    // Zeroing leaves gmii, forced and full at 0, the starting state the tests rely on.
    mii_link_if m = {};
    m.addr = 1;
    m.addr_mask = 0x1f;
    m.reg_mask = 0x1f;
    m.netdev = dev;
    m.read = xt_mii_read;
    m.write = xt_mii_write;
    return m;
}

static void mii_media_t4_partner(xtest *t) {
    net_device *dev = xt_netdev_create("xtmii%d", 1, 1, nullptr);
    XT_ASSERT(t, dev);
    memset(mii_regs, 0, sizeof(mii_regs));
    mii_regs[MII_BMSR] = BMSR_LSTATUS;
    mii_regs[MII_ADVERTISE] = ADVERTISE_100BASE4 | ADVERTISE_10HALF;
    mii_regs[MII_LPA] = ADVERTISE_100BASE4;
    mii_link_if m = xt_mii(dev);
    // The carrier must start off, or the link bit set above would be no change and nothing would
    // be logged.
    netif_carrier_off(dev);
    u32 mark = log_mark();
    // The result is 1 although full stays 0, because the last argument asks for a first-time
    // report.
    XT_EXPECT_EQ(t, mii_check_media(&m, 1, 1), 1u);
    XT_EXPECT(t, log_contains(mark, ": link up, 10Mbps, half-duplex, lpa 0x0200\n"));
    XT_EXPECT(t, netif_carrier_ok(dev));
    XT_EXPECT_EQ(t, (int)m.full, 0);
    // Unchanged link, no report.
    XT_EXPECT_EQ(t, mii_check_media(&m, 1, 0), 0u);
    mii_regs[MII_BMSR] = 0;
    mark = log_mark();
    // Losing the link drops the carrier yet returns 0, since the result tells of duplex only.
    XT_EXPECT_EQ(t, mii_check_media(&m, 1, 0), 0u);
    XT_EXPECT(t, log_contains(mark, ": link down\n"));
    XT_EXPECT(t, !netif_carrier_ok(dev));
    xt_netdev_destroy(dev);
}

static void mii_refusals(xtest *t) {
    net_device *dev = xt_netdev_create("xtmii%d", 1, 1, nullptr);
    XT_ASSERT(t, dev);
    memset(mii_regs, 0, sizeof(mii_regs));
    mii_link_if m = xt_mii(dev);
    mii_writes = 0;
    // BMCR is zero, so its negotiation enable bit is clear and the restart is refused before any
    // write.
    XT_EXPECT_EQ(t, mii_nway_restart(&m), -EINVAL);
    XT_EXPECT_EQ(t, mii_writes, 0);
    ethtool_cmd cmd = {};
    cmd.speed = SPEED_1000;
    cmd.duplex = DUPLEX_FULL;
    cmd.port = PORT_MII;
    cmd.phy_address = 1;
    cmd.autoneg = AUTONEG_DISABLE;
    XT_EXPECT_EQ(t, mii_ethtool_sset(&m, &cmd), -EINVAL);
    // The same command now passes, gmii being all that changed.
    m.gmii = 1;
    XT_EXPECT_EQ(t, mii_ethtool_sset(&m, &cmd), 0);
    XT_EXPECT_EQ(t, (int)mii_regs[MII_BMCR], (int)(BMCR_SPEED1000 | BMCR_FULLDPLX));
    XT_EXPECT_EQ(t, (int)m.forced, 1);
    ethtool_cmd got = {};
    XT_EXPECT_EQ(t, mii_ethtool_gset(&m, &got), 0);
    XT_EXPECT_EQ(t, (int)got.speed, SPEED_1000);
    XT_EXPECT_EQ(t, (int)got.duplex, (int)DUPLEX_FULL);
    XT_EXPECT_EQ(t, got.supported, 0x2ffu);
    xt_netdev_destroy(dev);
}

static void mii_ioctl_masks(xtest *t) {
    net_device *dev = xt_netdev_create("xtmii%d", 1, 1, nullptr);
    XT_ASSERT(t, dev);
    memset(mii_regs, 0, sizeof(mii_regs));
    mii_regs[5] = 0xbeef;
    mii_link_if m = xt_mii(dev);
    // Masked with 0x1f, 0x21 becomes address 1 and 0x25 register 5; an unmasked address would read
    // 0xffff.
    mii_ioctl_data d = { .phy_id = 0x21, .reg_num = 0x25 };
    // Starts nonzero so that the 0 expected below must have been stored by the call.
    unsigned changed = 7;
    XT_EXPECT_EQ(t, generic_mii_ioctl(&m, &d, SIOCGMIIREG, &changed), 0);
    XT_EXPECT_EQ(t, d.val_out, 0xbeef);
    XT_EXPECT_EQ(t, changed, 0u);
    d = { .phy_id = 1, .reg_num = MII_BMCR, .val_in = BMCR_FULLDPLX };
    XT_EXPECT_EQ(t, generic_mii_ioctl(&m, &d, SIOCSMIIREG, &changed), 0);
    // Full duplex without the negotiation bit forces the mode, and full going from 0 to 1 is the
    // change reported.
    XT_EXPECT_EQ(t, changed, 1u);
    XT_EXPECT_EQ(t, (int)m.full, 1);
    XT_EXPECT_EQ(t, (int)m.forced, 1);
    XT_EXPECT_EQ(t, generic_mii_ioctl(&m, &d, 0x8946, nullptr), -EOPNOTSUPP);
    xt_netdev_destroy(dev);
}

XTEST_SUITE(drivers_net_mii, XTEST_CASE(mii_media_t4_partner), XTEST_CASE(mii_refusals),
            XTEST_CASE(mii_ioctl_masks));
