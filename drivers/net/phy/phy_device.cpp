// PHY devices: discovery by identifier, creation and registration, the
// fixup list, the driver registry and binding, attachment to a network
// device, the "Generic PHY" driver and its clause-22 operations, and the
// layer's start-up.
#include <net/netdevice.h>
#include <asm/qel_board.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/phy.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

// Turns an answering MDIO address into a device and ties it to a driver and a network device.
// get_phy_device reads the identifier and creates the PHY, and phy_device_register enters it in
// the bus table, runs the fixups and adds it to the driver core, which may bind a driver through
// phy_bind_driver. Connecting falls back to the generic driver if none is bound, then starts
// polling and interrupts; disconnecting undoes this in reverse. The genphy functions work on the
// standard registers and also serve as that driver's callbacks. Fixups sit in one list guarded by
// phy_fixup_lock.
static LIST_HEAD(phy_fixup_list);
static DEFINE_MUTEX(phy_fixup_lock);

extern "C" int phy_register_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask,
                                  int (*run)(phy_device *)) {
    phy_fixup *f = (phy_fixup *)kzalloc(sizeof(*f), GFP_KERNEL);
    if (!f)
        return -ENOMEM;
    // The name is copied, cut to the field's size if longer, so the caller's string need not
    // outlive the call.
    strlcpy(f->bus_id, bus_id, sizeof(f->bus_id));
    f->phy_uid = phy_uid;
    f->phy_uid_mask = phy_uid_mask;
    f->run = run;
    mutex_guard g(&phy_fixup_lock);
    // Added at the tail, so fixups run in the order they were registered.
    list_add_tail(&f->list, &phy_fixup_list);
    return 0;
}
EXPORT_KSYM(phy_register_fixup);

// Applies to each PHY whose identifier matches under the mask, on whichever bus it sits.
extern "C" int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *)) {
    return phy_register_fixup(PHY_ANY_ID, phy_uid, phy_uid_mask, run);
}
EXPORT_KSYM(phy_register_fixup_for_uid);

// Applies to the PHY with this device name whatever its identifier, since phy_fixup_applies
// accepts PHY_ANY_UID before it looks at the mask.
extern "C" int phy_register_fixup_for_id(const char *bus_id, int (*run)(phy_device *)) {
    return phy_register_fixup(bus_id, PHY_ANY_UID, 0xffffffff, run);
}
EXPORT_KSYM(phy_register_fixup_for_id);

static bool phy_fixup_applies(phy_device *phydev, const phy_fixup *f) {
    // strcmp gives nonzero for a difference, so the fixup is refused only if its name is neither
    // this device's nor the wildcard.
    if (strcmp(f->bus_id, dev_name(&phydev->dev)) && strcmp(f->bus_id, PHY_ANY_ID))
        return false;
    // Both sides are masked: 0x1230 with mask 0xfff0 applies to an identifier of 0x1234, but not
    // to 0x1240.
    return f->phy_uid == PHY_ANY_UID || (f->phy_uid & f->phy_uid_mask) == (phydev->phy_id & f->phy_uid_mask);
}

extern "C" int phy_scan_fixups(phy_device *phydev) {
    // Held while the callbacks run, so a fixup must not register another fixup or it would wait
    // for itself.
    mutex_guard g(&phy_fixup_lock);
    phy_fixup *f;
    list_for_each_entry(f, &phy_fixup_list, list) {
        if (!phy_fixup_applies(phydev, f))
            continue;
        int err = f->run(phydev);
        // The first failure ends the scan, and later fixups are not run.
        if (err < 0)
            return err;
    }
    return 0;
}
EXPORT_KSYM(phy_scan_fixups);

// Called by the driver core when the last reference goes; the device is embedded in the
// phy_device, so this frees the whole structure.
static void phy_device_release(device *dev) { kfree(to_phy_device(dev)); }

// The result is initialised but not yet visible to the driver core; phy_device_register adds it.
// Failure gives an error pointer, not null.
extern "C" phy_device *phy_device_create(mii_bus *bus, int addr, u32 phy_id) {
    phy_device *phydev = (phy_device *)kzalloc(sizeof(*phydev), GFP_KERNEL);
    if (!phydev)
        return (phy_device *)ERR_PTR(-ENOMEM);
    device_initialize(&phydev->dev);
    phydev->dev.release = phy_device_release;
    phydev->speed = 0;
    // Neither half nor full, so it marks the duplex as not yet known.
    phydev->duplex = -1;
    phydev->autoneg = AUTONEG_ENABLE;
    phydev->link = 1;
    phydev->interface = PHY_INTERFACE_MODE_GMII;
    phydev->is_c45 = addr & MII_ADDR_C45;
    // The clause-45 flag is stripped before the address is used as an index into irq_table and in
    // the device name below.
    phydev->addr = addr & ~MII_ADDR_C45;
    phydev->phy_id = phy_id;
    phydev->bus = bus;
    phydev->phy_irq = bus->irq_table ? bus->irq_table[phydev->addr] : PHY_POLL;
    phydev->dev.parent = bus->parent;
    phydev->dev.bus = &mdio_bus_type;
    dev_set_name(&phydev->dev, PHY_ID_FMT, bus->id, phydev->addr);
    phydev->state = phy_off;
    mutex_init(&phydev->lock);
    // Just prepares the work item; nothing runs until phy_poll_start queues it.
    INIT_DELAYED_WORK(&phydev->poll_work, phy_state_run);
    return phydev;
}
EXPORT_KSYM(phy_device_create);

// Joins two 16-bit registers, the first in the upper half: 0x0022 and 0x1555 give 0x00221555. If
// either read fails the result is -EIO and *phy_id is left alone.
extern "C" int get_phy_id(mii_bus *bus, int addr, u32 *phy_id) {
    u32 r2 = MII_PHYSID1, r3 = MII_PHYSID2;
    if (addr & MII_ADDR_C45) {
        addr &= ~MII_ADDR_C45;
        r2 = 0x40040002;
        r3 = 0x40040003;
    }
    int hi = mdiobus_read(bus, addr, r2);
    if (hi < 0)
        return -EIO;
    int lo = mdiobus_read(bus, addr, r3);
    if (lo < 0)
        return -EIO;
    *phy_id = ((u32)(hi & 0xffff) << 16) | (lo & 0xffff);
    return 0;
}
EXPORT_KSYM(get_phy_id);

// The route processor's PHY at address 1 of the SoC bus is not read: its
// identity and link are fixed.
static bool phy_is_pinned(mii_bus *bus, int addr) {
    return brov_bdtype == BOARD_TYPE_RP && addr == 1 && !strcmp(bus->name, "Freescale PowerQUICC MII Bus");
}

// Returns null for an address where nothing answers, an error pointer for a failed read or
// allocation, else a new device that is not yet registered.
extern "C" phy_device *get_phy_device(mii_bus *bus, int addr) {
    u32 phy_id = 0;
    bool pinned = phy_is_pinned(bus, addr);
    if (pinned) {
        phy_id = 0x01410cc1;
    } else {
        int r = get_phy_id(bus, addr, &phy_id);
        if (r)
            return (phy_device *)ERR_PTR(r);
        // An address with no PHY usually reads as all ones: 0xffff twice gives 0xffffffff, whose
        // low 29 bits are all set. The top three bits are ignored.
        if ((phy_id & 0x1fffffff) == 0x1fffffff)
            return nullptr;
    }
    phy_device *phydev = phy_device_create(bus, addr, phy_id);
    // The mark makes the state machine take the link as up without relying on the status register.
    if (!IS_ERR(phydev) && pinned)
        phydev->pinned = 1;
    return phydev;
}
EXPORT_KSYM(get_phy_device);

extern "C" int phy_device_register(phy_device *phydev) {
    int addr = phydev->addr;
    // One PHY per address: a second one is refused and the table keeps the first.
    if (phydev->bus->phy_table[addr])
        return -EINVAL;
    phydev->bus->phy_table[addr] = phydev;
    // Run before device_add, which may bind a driver at once, so the driver finds the PHY already
    // corrected.
    phy_scan_fixups(phydev);
    int err = device_add(&phydev->dev);
    if (err) {
        printk(KERN_ERR "phy %d failed to register\n", addr);
        // Clears the slot, as mdiobus_scan frees the device after a failure and the table would
        // otherwise point at freed memory.
        phydev->bus->phy_table[addr] = nullptr;
    }
    return err;
}
EXPORT_KSYM(phy_device_register);

extern "C" void phy_device_free(phy_device *phydev) { kfree(phydev); }
EXPORT_KSYM(phy_device_free);

// Gigabit only at the board's first three addresses.
static bool phy_gbit_only(const phy_device *phydev) { return phydev->addr <= 2; }

// Called by the driver core after a match, and directly by phy_attach_direct for the generic
// driver.
static int phy_bind_driver(device *dev) {
    phy_device *phydev = to_phy_device(dev);
    phy_driver *phydrv = to_phy_driver(dev->driver);
    phydev->drv = phydrv;
    // A driver that does not declare interrupt support gets polling, even if the bus supplied an
    // interrupt number.
    if (!(phydrv->flags & PHY_HAS_INTERRUPT))
        phydev->phy_irq = PHY_POLL;
    // Stays held through the driver's own probe, which therefore must not take phydev->lock, for
    // example through genphy_suspend.
    mutex_guard g(&phydev->lock);
    phydev->supported_modes = phydev->advertised_modes = phydrv->features;
    // Addresses 0 to 2 lose the 10 and 100 modes from both masks; other bits of the driver's
    // features stay.
    if (phy_gbit_only(phydev)) {
        u32 slow = SUPPORTED_10baseT_Half | SUPPORTED_10baseT_Full | SUPPORTED_100baseT_Half |
                   SUPPORTED_100baseT_Full;
        phydev->supported_modes &= ~slow;
        phydev->advertised_modes &= ~slow;
    }
    printk(KERN_INFO "QEL: phy %d feat %08x supported %08x advert %08x\n", phydev->addr,
           phydrv->features, phydev->supported_modes, phydev->advertised_modes);
    // The state machine does nothing in this state until phy_start moves it to phy_wake.
    phydev->state = phy_idle;
    if (phydrv->probe)
        return phydrv->probe(phydev);
    return 0;
}

static int phy_unbind_driver(device *dev) {
    phy_device *phydev = to_phy_device(dev);
    {
        mutex_guard g(&phydev->lock);
        // Done first, so a run of the state machine finds nothing to do while the driver is being
        // removed.
        phydev->state = phy_off;
    }
    if (phydev->drv && phydev->drv->remove)
        phydev->drv->remove(phydev);
    // Cleared last, because the driver's remove is reached through it.
    phydev->drv = nullptr;
    return 0;
}

// Fills in the driver core's part from the PHY driver. This must precede driver_register, which
// may call the probe for PHYs already present.
extern "C" int phy_driver_register(phy_driver *drv) {
    drv->driver.name = drv->name;
    drv->driver.bus = &mdio_bus_type;
    drv->driver.probe = phy_bind_driver;
    drv->driver.remove = phy_unbind_driver;
    int err = driver_register(&drv->driver);
    if (err)
        printk(KERN_ERR "%s: Error %d in registering driver\n", drv->name, err);
    return err;
}
EXPORT_KSYM(phy_driver_register);

extern "C" void phy_driver_unregister(phy_driver *drv) { driver_unregister(&drv->driver); }
EXPORT_KSYM(phy_driver_unregister);

extern "C" int phy_attach_direct(net_device *dev, phy_device *phydev, u32 flags, int interface) {
    device *d = &phydev->dev;
    if (!d->driver) {
        // The generic driver uses clause-22 registers, so a clause-45 PHY needs a driver of its
        // own.
        if (phydev->is_c45) {
            printk(KERN_ERR "No driver for phy %x\n", phydev->phy_id);
            return -ENODEV;
        }
        // This reference is dropped below if binding fails, else by phy_detach.
        d->driver = get_driver(&genphy_driver.driver);
        // Probed by hand, because device_bind_driver links the device to the driver without
        // calling its probe.
        int err = d->driver->probe(d);
        if (err >= 0)
            err = device_bind_driver(d);
        if (err) {
            d->driver = nullptr;
            put_driver(&genphy_driver.driver);
            return err;
        }
    }
    // A PHY serves one net device at a time.
    if (phydev->netdev) {
        printk(KERN_ERR "%s %s: PHY already attached\n", dev_driver_string(d), dev->name);
        return -EBUSY;
    }
    phydev->netdev = dev;
    phydev->attach_flags = flags;
    phydev->interface = interface;
    // Fixups go before init_hw here too. For the generic driver, init_hw is what fills in the
    // supported modes, as its feature mask is empty.
    if (phydev->drv->init_hw) {
        int err = phy_scan_fixups(phydev);
        if (err < 0)
            return err;
        err = phydev->drv->init_hw(phydev);
        if (err < 0)
            return err;
    }
    return 0;
}
EXPORT_KSYM(phy_attach_direct);

static phy_device *phy_find_by_name(const char *bus_id) {
    device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, bus_id);
    if (!d) {
        printk(KERN_ERR "PHY %s not found\n", bus_id);
        return nullptr;
    }
    return to_phy_device(d);
}

// Looks the PHY up by device name. Failure comes back as an error pointer, not null, so callers
// have to test with IS_ERR.
extern "C" phy_device *phy_attach(net_device *dev, const char *bus_id, u32 flags, int interface) {
    phy_device *phydev = phy_find_by_name(bus_id);
    if (!phydev)
        return (phy_device *)ERR_PTR(-ENODEV);
    int err = phy_attach_direct(dev, phydev, flags, interface);
    return err ? (phy_device *)ERR_PTR(err) : phydev;
}
EXPORT_KSYM(phy_attach);

// Attaches and starts the polling, but a freshly bound PHY stays idle until phy_start is called.
extern "C" int phy_connect_direct(net_device *dev, phy_device *phydev, void (*handler)(net_device *),
                                  u32 flags, int interface) {
    int err = phy_attach_direct(dev, phydev, flags, interface);
    if (err)
        return err;
    // Set before polling starts, so that the first report already finds the handler.
    phydev->link_handler = handler;
    phy_poll_start(phydev, nullptr);
    // If the interrupt can't be had, phy_start_interrupts switches the PHY to polling.
    if (phydev->phy_irq > 0)
        phy_start_interrupts(phydev);
    return 0;
}
EXPORT_KSYM(phy_connect_direct);

extern "C" phy_device *phy_connect(net_device *dev, const char *bus_id, void (*handler)(net_device *),
                                   u32 flags, int interface) {
    phy_device *phydev = phy_find_by_name(bus_id);
    if (!phydev)
        return (phy_device *)ERR_PTR(-ENODEV);
    int err = phy_connect_direct(dev, phydev, handler, flags, interface);
    return err ? (phy_device *)ERR_PTR(err) : phydev;
}
EXPORT_KSYM(phy_connect);

// A specific driver stays bound to the PHY and serves the next attach; just the generic one is
// released.
extern "C" void phy_detach(phy_device *phydev) {
    phydev->netdev = nullptr;
    // The generic driver was bound by the attach, which holds a reference.
    if (phydev->drv == &genphy_driver) {
        device_release_driver(&phydev->dev);
        put_driver(&genphy_driver.driver);
    }
}
EXPORT_KSYM(phy_detach);

extern "C" void phy_disconnect(phy_device *phydev) {
    // Interrupts go first, because their work item queues poll_work and could start it again after
    // phy_poll_stop. Handler and net device are cleared once no run can use them.
    if (phydev->phy_irq > 0)
        phy_stop_interrupts(phydev);
    phy_poll_stop(phydev);
    phydev->link_handler = nullptr;
    phy_detach(phydev);
}
EXPORT_KSYM(phy_disconnect);

// The generic driver.

extern "C" int genphy_config_advert(phy_device *phydev) {
    // Modes the PHY lacks are dropped from the stored mask as well, not just from the register.
    phydev->advertised_modes &= phydev->supported_modes;
    u32 adv = phydev->advertised_modes;
    bool changed = false;
    int old = phy_read(phydev, MII_ADVERTISE);
    if (old < 0)
        return old;
    // Clears bits 5 to 11, which hold the 10/100 and pause abilities, and fills them from the
    // mask; the remaining bits keep their old value.
    int v = (old & ~0xfe0) | mii_advertise_modes(adv);
    if (adv & SUPPORTED_Pause)
        v |= ADVERTISE_PAUSE_CAP;
    if (adv & SUPPORTED_Asym_Pause)
        v |= ADVERTISE_PAUSE_ASYM;
    // On fibre the 1000BASE-X abilities are advertised in this same register.
    if (phydev->fiber) {
        if (adv & SUPPORTED_1000baseT_Half)
            v |= ADVERTISE_1000XHALF;
        if (adv & SUPPORTED_1000baseT_Full)
            v |= ADVERTISE_1000XFULL;
    }
    // Written just when something differs, so an unchanged advertisement does not lead to a new
    // negotiation.
    if (v != old) {
        int err = phy_write(phydev, MII_ADVERTISE, v);
        if (err < 0)
            return err;
        changed = true;
    }
    // The gigabit control register is touched only if the PHY has a gigabit mode.
    if (phydev->supported_modes & (SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full)) {
        old = phy_read(phydev, MII_CTRL1000);
        if (old < 0)
            return old;
        v = old & ~(ADVERTISE_1000HALF | ADVERTISE_1000FULL);
        if (adv & SUPPORTED_1000baseT_Half)
            v |= ADVERTISE_1000HALF;
        if (adv & SUPPORTED_1000baseT_Full)
            v |= ADVERTISE_1000FULL;
        if (v != old) {
            int err = phy_write(phydev, MII_CTRL1000, v);
            if (err < 0)
                return err;
            changed = true;
        }
    }
    // 1 if a register was rewritten, 0 if not; genphy_config_aneg uses this to decide on a
    // restart.
    return changed;
}
EXPORT_KSYM(genphy_config_advert);

// Builds the control register from zero, which also turns off negotiation, power-down and
// isolation. 100/full gives 0x2000 | 0x0100 = 0x2100; 10/half leaves 0.
extern "C" int genphy_setup_forced(phy_device *phydev) {
    phydev->pause = phydev->asym_pause = 0;
    int ctl = 0;
    if (phydev->speed == SPEED_1000)
        ctl = BMCR_SPEED1000;
    else if (phydev->speed == SPEED_100)
        ctl = BMCR_SPEED100;
    if (phydev->duplex == DUPLEX_FULL)
        ctl |= BMCR_FULLDPLX;
    return phy_write(phydev, MII_BMCR, ctl);
}
EXPORT_KSYM(genphy_setup_forced);

extern "C" int genphy_restart_aneg(phy_device *phydev) {
    int ctl = phy_read(phydev, MII_BMCR);
    if (ctl < 0)
        return ctl;
    // Isolation is cleared too, as an isolated PHY is cut off from the MAC's data interface.
    ctl = (ctl & ~BMCR_ISOLATE) | BMCR_ANENABLE | BMCR_ANRESTART;
    return phy_write(phydev, MII_BMCR, ctl);
}
EXPORT_KSYM(genphy_restart_aneg);

// Forces the settings if autoneg is off. Otherwise negotiation restarts only when needed, so that
// a working link is not dropped for nothing.
extern "C" int genphy_config_aneg(phy_device *phydev) {
    if (phydev->autoneg != AUTONEG_ENABLE)
        return genphy_setup_forced(phydev);
    int r = genphy_config_advert(phydev);
    if (r < 0)
        return r;
    if (r == 0) {
        int ctl = phy_read(phydev, MII_BMCR);
        if (ctl < 0)
            return ctl;
        // An unchanged advertisement still needs a restart if negotiation is switched off or the
        // PHY is isolated.
        if (!(ctl & BMCR_ANENABLE) || (ctl & BMCR_ISOLATE))
            r = 1;
    }
    return r > 0 ? genphy_restart_aneg(phydev) : r;
}
EXPORT_KSYM(genphy_config_aneg);

extern "C" int genphy_update_link(phy_device *phydev) {
    // The link bit latches low, so the first read may show an old loss of link. It clears the
    // latch, and the second read gives the present state.
    int st = phy_read(phydev, MII_BMSR);
    if (st < 0)
        return st;
    st = phy_read(phydev, MII_BMSR);
    if (st < 0)
        return st;
    phydev->link = (st & BMSR_LSTATUS) ? 1 : 0;
    return 0;
}
EXPORT_KSYM(genphy_update_link);

extern "C" int genphy_read_status(phy_device *phydev) {
    int err = genphy_update_link(phydev);
    if (err)
        return err;
    // In forced mode there is no partner ability to compare, so speed and duplex are read back
    // from the control register and pause is off.
    if (phydev->autoneg != AUTONEG_ENABLE) {
        int ctl = phy_read(phydev, MII_BMCR);
        if (ctl < 0)
            return ctl;
        phydev->duplex = (ctl & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
        phydev->speed = (ctl & BMCR_SPEED1000) ? SPEED_1000 : (ctl & BMCR_SPEED100) ? SPEED_100 : SPEED_10;
        phydev->pause = phydev->asym_pause = 0;
        return 0;
    }
    int gb = 0;
    if (phydev->supported_modes & (SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full)) {
        int stat = phy_read(phydev, MII_STAT1000);
        if (stat < 0)
            return stat;
        int ctl = phy_read(phydev, MII_CTRL1000);
        if (ctl < 0)
            return ctl;
        gb = (stat >> 8) & (ctl >> 6);
    }
    int lpa = phy_read(phydev, MII_LPA);
    if (lpa < 0)
        return lpa;
    int adv = phy_read(phydev, MII_ADVERTISE);
    if (adv < 0)
        return adv;
    // Keeps what both ends offer. A partner value of 0x45e1 and an own value of 0x01e1 leave
    // 0x01e1, which has the 100/full bit set but not the pause bit, since this side did not offer
    // pause.
    int common = lpa & adv;
    // The lowest mode is the starting value, kept if none of the tests below finds a better one.
    phydev->speed = SPEED_10;
    phydev->duplex = DUPLEX_HALF;
    phydev->pause = phydev->asym_pause = 0;
    if (phydev->pinned & 1) {
        phydev->speed = SPEED_1000;
        phydev->duplex = DUPLEX_FULL;
    }
    if (gb & (LPA_1000FULL | LPA_1000HALF)) {
        phydev->speed = SPEED_1000;
        if (gb & LPA_1000FULL)
            phydev->duplex = DUPLEX_FULL;
    } else if (common & (ADVERTISE_100FULL | ADVERTISE_100HALF)) {
        phydev->speed = SPEED_100;
        if (common & ADVERTISE_100FULL)
            phydev->duplex = DUPLEX_FULL;
    } else if (common & ADVERTISE_10FULL) {
        phydev->duplex = DUPLEX_FULL;
    }
    // Pause frames are defined for full duplex only, so at half duplex both flags stay 0.
    if (phydev->duplex == DUPLEX_FULL) {
        phydev->pause = (common & ADVERTISE_PAUSE_CAP) ? 1 : 0;
        phydev->asym_pause = (common & ADVERTISE_PAUSE_ASYM) ? 1 : 0;
    }
    return 0;
}
EXPORT_KSYM(genphy_read_status);

// Replaces the mode masks with what the status register reports. Both masks are stored at the end,
// so a failed read leaves them as they were.
extern "C" int genphy_probe_modes(phy_device *phydev) {
    u32 modes = SUPPORTED_TP | SUPPORTED_MII | SUPPORTED_AUI | SUPPORTED_FIBRE | SUPPORTED_BNC;
    int st = phy_read(phydev, MII_BMSR);
    if (st < 0)
        return st;
    if (st & BMSR_ANEGCAPABLE)
        modes |= SUPPORTED_Autoneg;
    if (st & BMSR_10HALF)
        modes |= SUPPORTED_10baseT_Half;
    if (st & BMSR_10FULL)
        modes |= SUPPORTED_10baseT_Full;
    if (st & BMSR_100HALF)
        modes |= SUPPORTED_100baseT_Half;
    if (st & BMSR_100FULL)
        modes |= SUPPORTED_100baseT_Full;
    // The extended status register is read only if the PHY says it has one; the gigabit modes come
    // from there.
    if (st & BMSR_ESTATEN) {
        int es = phy_read(phydev, MII_ESTATUS);
        if (es < 0)
            return es;
        if (es & ESTATUS_1000_TFULL)
            modes |= SUPPORTED_1000baseT_Full;
        if (es & ESTATUS_1000_THALF)
            modes |= SUPPORTED_1000baseT_Half;
    }
    phydev->supported_modes = phydev->advertised_modes = modes;
    return 0;
}
EXPORT_KSYM(genphy_probe_modes);

// Changes the power-down bit and keeps the rest of the control register. It takes phydev->lock, so
// callers must not hold it.
static int genphy_power(phy_device *phydev, bool down) {
    mutex_guard g(&phydev->lock);
    int v = phy_read(phydev, MII_BMCR);
    if (v < 0)
        return v;
    return phy_write(phydev, MII_BMCR, down ? (v | BMCR_PDOWN) : (v & ~BMCR_PDOWN));
}

extern "C" int genphy_suspend(phy_device *phydev) { return genphy_power(phydev, true); }
EXPORT_KSYM(genphy_suspend);
extern "C" int genphy_resume(phy_device *phydev) { return genphy_power(phydev, false); }
EXPORT_KSYM(genphy_resume);

// With a full mask this identifier matches just 0xffffffff, a value get_phy_device treats as an
// empty address. Scanned PHYs therefore get this driver through phy_attach_direct, not by
// matching.
extern "C" phy_driver genphy_driver = {
    .phy_id = 0xffffffff,
    .name = "Generic PHY",
    .phy_id_mask = 0xffffffff,
    .features = 0,
    .init_hw = genphy_probe_modes,
    .suspend = genphy_suspend,
    .resume = genphy_resume,
    .aneg_setup = genphy_config_aneg,
    .status_read = genphy_read_status,
};
EXPORT_KSYM(genphy_driver);

// The class and the bus type come first, since a driver can be registered only on a bus that
// exists. A failure undoes the earlier steps in reverse order.
static int phy_layer_init(void) {
    int err = class_register(&mdio_bus_class);
    if (err)
        return err;
    err = bus_register(&mdio_bus_type);
    if (err) {
        class_unregister(&mdio_bus_class);
        return err;
    }
    err = phy_driver_register(&genphy_driver);
    if (err) {
        bus_unregister(&mdio_bus_type);
        class_unregister(&mdio_bus_class);
    }
    return err;
}
// Runs before the ordinary device initcalls, so built-in PHY and network drivers find the bus type
// in place.
subsys_initcall(phy_layer_init);
