// MDIO buses: allocation, registration with the scan of the 32 addresses,
// serialised register access, the bus class and the bus type that matches
// PHY devices to their drivers.
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/of_platform.h>
#include <xumel/phy.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

// Carries an MDIO bus through its life as a state: allocated, registered, unregistered, released.
// Registering adds the bus device and then scans the addresses, and the PHYs found are kept in
// bus->phy_table, which unregistering empties. Register reads and writes take bus->mdio_lock
// around the controller's callbacks. The bus type at the end decides which driver gets a PHY and
// passes suspend and resume on to it.
extern "C" mii_bus *mdiobus_alloc(void) {
    mii_bus *bus = (mii_bus *)kzalloc(sizeof(*bus), GFP_KERNEL);
    if (bus)
        bus->state = MDIOBUS_ALLOCATED;
    return bus;
}
EXPORT_KSYM(mdiobus_alloc);

static void mdiobus_release(device *d) {
    mii_bus *bus = container_of(d, mii_bus, dev);
    BUG_ON(bus->state != MDIOBUS_RELEASED && bus->state != MDIOBUS_ALLOCATED);
    kfree(bus);
}

extern "C" device_class mdio_bus_class = {
    .name = "mdio_bus",
    .dev_release = mdiobus_release,
};
EXPORT_KSYM(mdio_bus_class);

// Drops the PHYs registered so far, the highest address first.
static void mdiobus_drop_phys(mii_bus *bus) {
    for (int i = PHY_MAX_ADDR - 1; i >= 0; i--) {
        phy_device *phydev = bus->phy_table[i];
        if (phydev) {
            bus->phy_table[i] = nullptr;
            device_unregister(&phydev->dev);
        }
    }
}

extern "C" int mdiobus_register(mii_bus *bus) {
    if (!bus || !bus->name || !bus->read || !bus->write)
        return -EINVAL;
    BUG_ON(bus->state != MDIOBUS_ALLOCATED && bus->state != MDIOBUS_UNREGISTERED);
    bus->dev.parent = bus->parent;
    bus->dev.class_ = &mdio_bus_class;
    bus->dev.groups = nullptr;
    dev_set_name(&bus->dev, "%s", bus->id);
    if (device_register(&bus->dev)) {
        printk(KERN_ERR "mii_bus %s failed to register\n", bus->id);
        return -EINVAL;
    }
    // The lock has to be ready before the scan, because reading the identifiers goes through
    // mdiobus_read, which takes it.
    mutex_init(&bus->mdio_lock);
    if (bus->reset)
        bus->reset(bus);
    for (int i = 0; i < PHY_MAX_ADDR; i++) {
        // One bit per address: a scan_skip of 0x5 leaves out addresses 0 and 2.
        if (bus->scan_skip & (1u << i))
            continue;
        phy_device *phydev = mdiobus_scan(bus, i);
        // A null result is an address without a usable PHY and the scan goes on; an error pointer
        // undoes the whole registration.
        if (IS_ERR(phydev)) {
            mdiobus_drop_phys(bus);
            device_del(&bus->dev);
            return PTR_ERR(phydev);
        }
    }
    bus->state = MDIOBUS_REGISTERED;
    printk(KERN_INFO "%s: probed\n", bus->name);
    return 0;
}
EXPORT_KSYM(mdiobus_register);

extern "C" void mdiobus_unregister(mii_bus *bus) {
    BUG_ON(bus->state != MDIOBUS_REGISTERED);
    bus->state = MDIOBUS_UNREGISTERED;
    // device_del keeps the reference to the bus, so it stays valid for the loop below and until
    // mdiobus_free.
    device_del(&bus->dev);
    for (int i = 0; i < PHY_MAX_ADDR; i++) {
        if (bus->phy_table[i])
            device_unregister(&bus->phy_table[i]->dev);
        bus->phy_table[i] = nullptr;
    }
}
EXPORT_KSYM(mdiobus_unregister);

extern "C" void mdiobus_free(mii_bus *bus) {
    if (bus->state == MDIOBUS_ALLOCATED) {
        kfree(bus);
        return;
    }
    BUG_ON(bus->state != MDIOBUS_UNREGISTERED);
    // Set before put_device, since dropping the last reference runs mdiobus_release, which checks
    // this state.
    bus->state = MDIOBUS_RELEASED;
    put_device(&bus->dev);
}
EXPORT_KSYM(mdiobus_free);

// Returns the registered PHY, null if none answered or registering it failed, or an error pointer
// if it could not be read or created.
extern "C" phy_device *mdiobus_scan(mii_bus *bus, int addr) {
    phy_device *phydev = get_phy_device(bus, addr);
    if (IS_ERR_OR_NULL(phydev))
        return phydev;
    if (phy_device_register(phydev)) {
        phy_device_free(phydev);
        return nullptr;
    }
    return phydev;
}
EXPORT_KSYM(mdiobus_scan);

// May sleep on the mutex, so it can't be called from interrupt context.
extern "C" int mdiobus_read(mii_bus *bus, int addr, u32 regnum) {
    mutex_guard g(&bus->mdio_lock);
    return bus->read(bus, addr, regnum);
}
EXPORT_KSYM(mdiobus_read);

extern "C" int mdiobus_write(mii_bus *bus, int addr, u32 regnum, u16 val) {
    mutex_guard g(&bus->mdio_lock);
    return bus->write(bus, addr, regnum, val);
}
EXPORT_KSYM(mdiobus_write);

// A device-tree match first, else the identifier under the driver's mask.
static int mdio_bus_match(device *dev, device_driver *drv) {
    phy_device *phydev = to_phy_device(dev);
    phy_driver *phydrv = to_phy_driver(drv);
    if (drv->of_match_table && of_match_device(drv->of_match_table, dev))
        return 1;
    // Bits that differ count only under the mask: 0x1234 against a driver's 0x1230 with mask
    // 0xfff0 differs by 0x4 and matches, while 0x1240 differs by 0x70 and does not.
    return ((phydrv->phy_id ^ phydev->phy_id) & phydrv->phy_id_mask) == 0;
}

static int mdio_bus_suspend(device *dev, pm_message_t state) {
    // A PHY without a driver has nothing to suspend and counts as success.
    phy_driver *phydrv = dev->driver ? to_phy_driver(dev->driver) : nullptr;
    if (phydrv && phydrv->suspend)
        return phydrv->suspend(to_phy_device(dev));
    return 0;
}

static int mdio_bus_resume(device *dev) {
    phy_driver *phydrv = dev->driver ? to_phy_driver(dev->driver) : nullptr;
    if (phydrv && phydrv->resume)
        return phydrv->resume(to_phy_device(dev));
    return 0;
}

extern "C" bus_type mdio_bus_type = {
    .name = "mdio_bus",
    .match = mdio_bus_match,
    .suspend = mdio_bus_suspend,
    .resume = mdio_bus_resume,
};
EXPORT_KSYM(mdio_bus_type);
