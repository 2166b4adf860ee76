// The Vitesse VSC82xx PHYs: set-up of the auxiliary and extended control
// registers and their interrupts.
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/phy.h>

enum : u32 {
    MII_VSC8244_EXT_CON1 = 23,
    MII_VSC8244_IMASK = 25,
    MII_VSC8244_ISTAT = 26,
    MII_VSC8244_AUX_CONSTAT = 28,
    PHY_ID_VSC8244 = 0x000fc6c0,
};

static int vsc824x_hw_init(phy_device *phydev) {
    int err = phy_write(phydev, MII_VSC8244_AUX_CONSTAT, 0);
    if (err < 0)
        return err;
    int v = phy_read(phydev, MII_VSC8244_EXT_CON1);
    if (v < 0)
        return v;
    v &= 0xf0ff;
    if (phydev->interface == PHY_INTERFACE_MODE_RGMII_ID)
        v |= 0x0a00;
    return phy_write(phydev, MII_VSC8244_EXT_CON1, v);
}

static int vsc8221_hw_init(phy_device *phydev) { return phy_write(phydev, MII_VSC8244_AUX_CONSTAT, 4); }

static int vsc_irq_config(phy_device *phydev) {
    if (phydev->intr_state == PHY_INTERRUPT_ENABLED)
        return phy_write(phydev, MII_VSC8244_IMASK, phydev->drv->phy_id == PHY_ID_VSC8244 ? 0xf000 : 0xa000);
    // Reading the status clears what is pending.
    int v = phy_read(phydev, MII_VSC8244_ISTAT);
    if (v < 0)
        return v;
    return phy_write(phydev, MII_VSC8244_IMASK, 0);
}

static int vsc_irq_ack(phy_device *phydev) {
    if (phydev->intr_state != PHY_INTERRUPT_ENABLED)
        return 0;
    int v = phy_read(phydev, MII_VSC8244_ISTAT);
    return v < 0 ? v : 0;
}

#define VSC_DRIVER(id, mask, nm, init)                                                              \
    {                                                                                               \
        .phy_id = id, .name = nm, .phy_id_mask = mask, .features = PHY_GBIT_FEATURES,               \
        .flags = PHY_HAS_INTERRUPT, .init_hw = init, .aneg_setup = genphy_config_aneg,              \
        .status_read = genphy_read_status, .irq_ack = vsc_irq_ack, .irq_config = vsc_irq_config,    \
    }

// The VSC8641 record is defined for modules but not registered: no board
// carries it.
extern "C" phy_driver vitesse_drivers[] = {
    VSC_DRIVER(PHY_ID_VSC8244, 0x000fffc0, "Vitesse VSC8244", vsc824x_hw_init),
    VSC_DRIVER(0x000fc550, 0x000ffff0, "Vitesse VSC8221", vsc8221_hw_init),
    VSC_DRIVER(0x00070430, 0x000ffff0, "Vitesse VSC8641", vsc824x_hw_init),
};

static int vsc82xx_init(void) {
    int err = phy_driver_register(&vitesse_drivers[0]);
    if (err)
        return err;
    err = phy_driver_register(&vitesse_drivers[1]);
    if (err)
        phy_driver_unregister(&vitesse_drivers[0]);
    return err;
}
device_initcall_ranked(vsc82xx_init, 101);
