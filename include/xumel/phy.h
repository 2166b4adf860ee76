// The PHY layer: MDIO buses and their address scan, PHY devices, the PHY
// driver registry with the "Generic PHY" fallback, attachment to network
// devices and the link state machine (drivers/net/phy/mdio_bus.cpp,
// drivers/net/phy/phy_device.cpp, drivers/net/phy/phy.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/device.h>
#include <xumel/mii.h>
#include <xumel/mutex.h>
#include <xumel/types.h>
#include <xumel/workqueue.h>

struct net_device;
struct of_node;
struct ethtool_cmd;

#define PHY_MAX_ADDR 32
#define MII_BUS_ID_SIZE 17
#define PHY_ID_FMT "%s:%02x"
#define PHY_POLL -1
#define PHY_STATE_PERIOD 1000 // jiffies between state-machine runs
#define PHY_ANEG_TIMEOUT 10

// Ethtool mode bits of supported and advertised sets.
enum : u32 {
    SUPPORTED_10baseT_Half = 0x1,
    SUPPORTED_10baseT_Full = 0x2,
    SUPPORTED_100baseT_Half = 0x4,
    SUPPORTED_100baseT_Full = 0x8,
    SUPPORTED_1000baseT_Half = 0x10,
    SUPPORTED_1000baseT_Full = 0x20,
    SUPPORTED_Autoneg = 0x40,
    SUPPORTED_TP = 0x80,
    SUPPORTED_AUI = 0x100,
    SUPPORTED_MII = 0x200,
    SUPPORTED_FIBRE = 0x400,
    SUPPORTED_BNC = 0x800,
    SUPPORTED_10000baseT_Full = 0x1000,
    SUPPORTED_Pause = 0x2000,
    SUPPORTED_Asym_Pause = 0x4000,
    PHY_BASIC_FEATURES = 0x2CF,
    PHY_GBIT_FEATURES = 0x2FF,
};

// Interface modes between MAC and PHY.
enum : int {
    PHY_INTERFACE_MODE_MII = 0,
    PHY_INTERFACE_MODE_GMII = 1,
    PHY_INTERFACE_MODE_SGMII = 2,
    PHY_INTERFACE_MODE_TBI = 3,
    PHY_INTERFACE_MODE_RMII = 4,
    PHY_INTERFACE_MODE_RGMII = 5,
    PHY_INTERFACE_MODE_RGMII_ID = 6,
    PHY_INTERFACE_MODE_RGMII_RXID = 7,
    PHY_INTERFACE_MODE_RGMII_TXID = 8,
    PHY_INTERFACE_MODE_RTBI = 9,
};

enum : int {
    phy_off = 0,
    phy_attaching = 1,
    phy_idle = 2,
    phy_start_wait = 3,
    phy_wake = 4,
    phy_negotiating = 5,
    phy_link_up = 6,
    phy_link_down = 7,
    phy_forced = 8,
    phy_link_check = 9,
    phy_stopped = 10,
    phy_restarting = 11,
};

// Bus registration states.
enum : int {
    MDIOBUS_ALLOCATED = 1,
    MDIOBUS_REGISTERED = 2,
    MDIOBUS_UNREGISTERED = 3,
    MDIOBUS_RELEASED = 4,
};

// phy_driver flags.
enum : u32 {
    PHY_HAS_INTERRUPT = 0x1,
    PHY_HAS_MAGICANEG = 0x2, // restart negotiation rather than force on a timeout
};

#define PHY_INTERRUPT_ENABLED 0x80000000u
#define PHY_INTERRUPT_DISABLED 0
#define PHY_ANY_ID "MATCH ANY PHY"
#define PHY_ANY_UID 0xffffffffu
#define MII_ADDR_C45 0x40000000

struct phy_device;

struct mii_bus {
    const char *name;
    char id[MII_BUS_ID_SIZE];
    void *priv;
    int (*read)(mii_bus *bus, int addr, int regnum);
    int (*write)(mii_bus *bus, int addr, int regnum, u16 val);
    int (*reset)(mii_bus *bus);
    struct mutex mdio_lock;
    device *parent;
    int state;
    device dev;
    phy_device *phy_table[PHY_MAX_ADDR];
    u32 scan_skip;
    int *irq_table;
};

struct phy_driver {
    u32 phy_id;
    const char *name;
    u32 phy_id_mask;
    u32 features;
    u32 flags;
    int (*init_hw)(phy_device *phydev);
    int (*probe)(phy_device *phydev);
    int (*suspend)(phy_device *phydev);
    int (*resume)(phy_device *phydev);
    int (*aneg_setup)(phy_device *phydev);
    int (*status_read)(phy_device *phydev);
    int (*irq_ack)(phy_device *phydev);
    int (*irq_config)(phy_device *phydev);
    int (*irq_is_ours)(phy_device *phydev);
    void (*remove)(phy_device *phydev);
    int (*aneg_complete)(phy_device *phydev);
    device_driver driver;
};

struct phy_device {
    phy_driver *drv;
    mii_bus *bus;
    device dev;
    u32 phy_id;
    int state;
    u32 attach_flags;
    u16 pinned; // bit 0: identity and link fixed by the board
    u16 fiber;
    bool is_c45;
    int interface;
    int addr;
    int speed;
    int duplex;
    int pause;
    int asym_pause;
    int link;
    u32 intr_state;
    u32 supported_modes;
    u32 advertised_modes;
    int autoneg;
    int aneg_countdown;
    int phy_irq;
    void *priv;
    work_item irq_work;
    delayed_work poll_work;
    atomic_t irq_nesting;
    struct mutex lock;
    net_device *netdev;
    void (*link_handler)(net_device *dev);
    void (*state_hook)(phy_device *phydev);
};

struct phy_fixup {
    list_head list;
    char bus_id[20];
    u32 phy_uid;
    u32 phy_uid_mask;
    int (*run)(phy_device *phydev);
};

static inline phy_device *to_phy_device(device *d) { return container_of(d, phy_device, dev); }
static inline phy_driver *to_phy_driver(device_driver *d) { return container_of(d, phy_driver, driver); }

extern "C" {
extern bus_type mdio_bus_type;
extern device_class mdio_bus_class;
extern phy_driver genphy_driver;

// Buses.
mii_bus *mdiobus_alloc(void);
[[nodiscard]] int mdiobus_register(mii_bus *bus);
void mdiobus_unregister(mii_bus *bus);
void mdiobus_free(mii_bus *bus);
phy_device *mdiobus_scan(mii_bus *bus, int addr);
int mdiobus_read(mii_bus *bus, int addr, u32 regnum);
int mdiobus_write(mii_bus *bus, int addr, u32 regnum, u16 val);

// Devices and drivers.
int get_phy_id(mii_bus *bus, int addr, u32 *phy_id);
phy_device *get_phy_device(mii_bus *bus, int addr);
phy_device *phy_device_create(mii_bus *bus, int addr, u32 phy_id);
int phy_device_register(phy_device *phydev);
void phy_device_free(phy_device *phydev);
int phy_driver_register(phy_driver *drv);
void phy_driver_unregister(phy_driver *drv);
int phy_register_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *));
int phy_register_fixup_for_id(const char *bus_id, int (*run)(phy_device *));
int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *));
int phy_scan_fixups(phy_device *phydev);

// Attachment.
int phy_attach_direct(net_device *dev, phy_device *phydev, u32 flags, int interface);
phy_device *phy_attach(net_device *dev, const char *bus_id, u32 flags, int interface);
int phy_connect_direct(net_device *dev, phy_device *phydev, void (*handler)(net_device *),
                       u32 flags, int interface);
phy_device *phy_connect(net_device *dev, const char *bus_id, void (*handler)(net_device *),
                        u32 flags, int interface);
void phy_detach(phy_device *phydev);
void phy_disconnect(phy_device *phydev);

// Control.
void phy_start(phy_device *phydev);
void phy_stop(phy_device *phydev);
int phy_start_aneg(phy_device *phydev);
int phy_start_interrupts(phy_device *phydev);
int phy_stop_interrupts(phy_device *phydev);
int phy_enable_interrupts(phy_device *phydev);
int phy_disable_interrupts(phy_device *phydev);
void phy_sanitize_settings(phy_device *phydev);
int phy_ethtool_gset(phy_device *phydev, ethtool_cmd *cmd);
int phy_ethtool_sset(phy_device *phydev, ethtool_cmd *cmd);
int phy_mii_ioctl(phy_device *phydev, mii_ioctl_data *mii_data, int cmd);
void phy_print_status(phy_device *phydev);
void phy_poll_start(phy_device *phydev, void (*hook)(phy_device *));
void phy_poll_stop(phy_device *phydev);
void phy_raise_error(phy_device *phydev);
void phy_state_run(work_item *work);

// The generic driver's operations.
int genphy_probe_modes(phy_device *phydev);
int genphy_config_aneg(phy_device *phydev);
int genphy_config_advert(phy_device *phydev);
int genphy_setup_forced(phy_device *phydev);
int genphy_restart_aneg(phy_device *phydev);
int genphy_update_link(phy_device *phydev);
int genphy_read_status(phy_device *phydev);
int genphy_suspend(phy_device *phydev);
int genphy_resume(phy_device *phydev);
}

static inline int phy_read(phy_device *phydev, u32 regnum) {
    return mdiobus_read(phydev->bus, phydev->addr, regnum);
}
static inline int phy_write(phy_device *phydev, u32 regnum, u16 val) {
    return mdiobus_write(phydev->bus, phydev->addr, regnum, val);
}

// The vendor drivers' tables, in registration order (drivers/net/phy/marvell.cpp,
// drivers/net/phy/vitesse.cpp); the last Vitesse record is not registered.
extern "C" {
extern phy_driver marvell_drivers[];
extern const int marvell_driver_count;
extern phy_driver vitesse_drivers[];
}
