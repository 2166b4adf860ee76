// Clause-22 PHY registers, the MII ioctl record, the ethtool settings
// record, and the MII library for drivers that manage their own PHY
// (drivers/net/mii.cpp).
#pragma once

#include <xumel/types.h>

struct net_device;

// Registers.
enum : u32 {
    MII_BMCR = 0x00,
    MII_BMSR = 0x01,
    MII_PHYSID1 = 0x02,
    MII_PHYSID2 = 0x03,
    MII_ADVERTISE = 0x04,
    MII_LPA = 0x05,
    MII_CTRL1000 = 0x09,
    MII_STAT1000 = 0x0a,
    MII_ESTATUS = 0x0f,
};

// Control register.
enum : u32 {
    BMCR_SPEED1000 = 0x0040,
    BMCR_FULLDPLX = 0x0100,
    BMCR_ANRESTART = 0x0200,
    BMCR_ISOLATE = 0x0400,
    BMCR_PDOWN = 0x0800,
    BMCR_ANENABLE = 0x1000,
    BMCR_SPEED100 = 0x2000,
    BMCR_LOOPBACK = 0x4000,
    BMCR_RESET = 0x8000,
};

// Status register.
enum : u32 {
    BMSR_LSTATUS = 0x0004,
    BMSR_ANEGCAPABLE = 0x0008,
    BMSR_ANEGCOMPLETE = 0x0020,
    BMSR_ESTATEN = 0x0100,
    BMSR_10HALF = 0x0800,
    BMSR_10FULL = 0x1000,
    BMSR_100HALF = 0x2000,
    BMSR_100FULL = 0x4000,
};

// Advertisement and link-partner registers.
enum : u32 {
    ADVERTISE_10HALF = 0x0020,
    ADVERTISE_1000XFULL = 0x0020,
    ADVERTISE_10FULL = 0x0040,
    ADVERTISE_1000XHALF = 0x0040,
    ADVERTISE_100HALF = 0x0080,
    ADVERTISE_100FULL = 0x0100,
    ADVERTISE_100BASE4 = 0x0200,
    ADVERTISE_PAUSE_CAP = 0x0400,
    ADVERTISE_PAUSE_ASYM = 0x0800,
    ADVERTISE_ALL = 0x01e0,
    LPA_LPACK = 0x4000,
    ADVERTISE_1000HALF = 0x0100,
    ADVERTISE_1000FULL = 0x0200,
    LPA_1000HALF = 0x0400,
    LPA_1000FULL = 0x0800,
    ESTATUS_1000_THALF = 0x1000,
    ESTATUS_1000_TFULL = 0x2000,
};

// MII ioctls.
enum : int {
    SIOCGMIIPHY = 0x8947,
    SIOCGMIIREG = 0x8948,
    SIOCSMIIREG = 0x8949,
};

// The MII record of an interface request, after the 16-byte name.
struct mii_ioctl_data {
    u16 phy_id;
    u16 reg_num;
    u16 val_in;
    u16 val_out;
};
static_assert(sizeof(mii_ioctl_data) == 8);

// The ethtool settings record (44 bytes).
struct ethtool_cmd {
    u32 cmd;
    u32 supported;
    u32 advertising;
    u16 speed;
    u8 duplex;
    u8 port;
    u8 phy_address;
    u8 transceiver;
    u8 autoneg;
    u8 mdio_support;
    u32 maxtxpkt;
    u32 maxrxpkt;
    u16 speed_hi;
    u8 eth_tp_mdix;
    u8 reserved2;
    u32 lp_advertising;
    u32 reserved[2];
};
static_assert(sizeof(ethtool_cmd) == 44);

enum : u8 {
    DUPLEX_HALF = 0,
    DUPLEX_FULL = 1,
    PORT_MII = 2,
    XCVR_INTERNAL = 0,
    XCVR_EXTERNAL = 1,
    AUTONEG_DISABLE = 0,
    AUTONEG_ENABLE = 1,
    ETH_MDIO_SUPPORTS_C22 = 1,
};

enum : int { SPEED_10 = 10, SPEED_100 = 100, SPEED_1000 = 1000, SPEED_10000 = 10000 };

// The advertisement register's bits for the 10 and 100 Mb/s ethtool modes
// (0x1, 0x2, 0x4, 0x8).
static inline u32 mii_advertise_modes(u32 modes) {
    return ((modes & 0x1) ? ADVERTISE_10HALF : 0) | ((modes & 0x2) ? ADVERTISE_10FULL : 0) |
           ((modes & 0x4) ? ADVERTISE_100HALF : 0) | ((modes & 0x8) ? ADVERTISE_100FULL : 0);
}

// A driver's view of its own PHY.
struct mii_link_if {
    int addr;
    int adv_cache;
    int addr_mask;
    int reg_mask;
    unsigned full : 1;
    unsigned forced : 1;
    unsigned gmii : 1;
    net_device *netdev;
    int (*read)(net_device *dev, int addr, int reg);
    void (*write)(net_device *dev, int addr, int reg, int val);
};

extern "C" {
int mii_ethtool_gset(mii_link_if *mii, ethtool_cmd *cmd);
int mii_ethtool_sset(mii_link_if *mii, ethtool_cmd *cmd);
int mii_check_gmii_support(mii_link_if *mii);
int mii_link_ok(mii_link_if *mii);
int mii_nway_restart(mii_link_if *mii);
int generic_mii_ioctl(mii_link_if *mii, mii_ioctl_data *data, int cmd, unsigned *duplex_changed);
unsigned mii_check_media(mii_link_if *mii, unsigned ok_to_print, unsigned init_media);
void mii_check_link(mii_link_if *mii);
}
