// The PHY state machine that follows negotiation and link once a second or
// on PHY interrupts, start and stop, forced settings, PHY interrupts and the
// ethtool and MII ioctl operations.
#include <net/netdevice.h>
#include <net/sch_generic.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/interrupt.h>
#include <xumel/phy.h>
#include <xumel/printk.h>

// Drives each PHY through its states from a delayed work item. phy_state_run takes phydev->lock,
// lets phy_state_step look at the hardware, starts negotiation on a positive result, halts the PHY
// on a negative one and queues itself again. phy_start and phy_stop set the state and the
// power-down bit, and the next run does the rest. An interrupt is split into a handler that
// silences the line and a work item that talks to the PHY and then brings the next run forward.
// State changes here are made under phydev->lock.
struct phy_setting {
    int speed;
    int duplex;
    u32 mode;
};

// Best first.
static const phy_setting phy_settings[] = {
    { SPEED_10000, DUPLEX_FULL, SUPPORTED_10000baseT_Full },
    { SPEED_1000, DUPLEX_FULL, SUPPORTED_1000baseT_Full },
    { SPEED_1000, DUPLEX_HALF, SUPPORTED_1000baseT_Half },
    { SPEED_100, DUPLEX_FULL, SUPPORTED_100baseT_Full },
    { SPEED_100, DUPLEX_HALF, SUPPORTED_100baseT_Half },
    { SPEED_10, DUPLEX_FULL, SUPPORTED_10baseT_Full },
    { SPEED_10, DUPLEX_HALF, SUPPORTED_10baseT_Half },
};
#define PHY_SETTINGS_COUNT ((int)ARRAY_SIZE(phy_settings))

// Gives the index of an exact speed and duplex pair. An unknown pair, such as the speed 0 and
// duplex -1 of a new device, gives the last entry, 10/half.
static int phy_find_setting(int speed, int duplex) {
    for (int i = 0; i < PHY_SETTINGS_COUNT; i++)
        if (phy_settings[i].speed == speed && phy_settings[i].duplex == duplex)
            return i;
    return PHY_SETTINGS_COUNT - 1;
}

// From idx on, the first setting the PHY supports; else the slowest.
static int phy_find_valid(int idx, u32 supported) {
    for (; idx < PHY_SETTINGS_COUNT; idx++)
        if (phy_settings[idx].mode & supported)
            return idx;
    return PHY_SETTINGS_COUNT - 1;
}

// Moves the requested pair to one the PHY supports, searching towards slower entries only. A
// request for 1000/half starts at index 2; if the PHY has just the 100 and 10 modes, index 3 is
// the first hit and the result is 100/full. With no hit the pair becomes 10/half, supported or
// not.
extern "C" void phy_sanitize_settings(phy_device *phydev) {
    if (!(phydev->supported_modes & SUPPORTED_Autoneg))
        phydev->autoneg = AUTONEG_DISABLE;
    int idx = phy_find_valid(phy_find_setting(phydev->speed, phydev->duplex), phydev->supported_modes);
    phydev->speed = phy_settings[idx].speed;
    phydev->duplex = phy_settings[idx].duplex;
}
EXPORT_KSYM(phy_sanitize_settings);

static int phy_drv_irq_ack(phy_device *phydev) {
    return phydev->drv->irq_ack ? phydev->drv->irq_ack(phydev) : 0;
}

static int phy_drv_irq_config(phy_device *phydev, u32 state) {
    // Stored first, because the driver's callback gets just the device and has to find the wanted
    // state there.
    phydev->intr_state = state;
    return phydev->drv->irq_config ? phydev->drv->irq_config(phydev) : 0;
}

extern "C" int phy_enable_interrupts(phy_device *phydev) {
    // Acknowledged before enabling, so that an event left over from earlier does not raise an
    // interrupt at once.
    int err = phy_drv_irq_ack(phydev);
    if (err)
        return err;
    return phy_drv_irq_config(phydev, PHY_INTERRUPT_ENABLED);
}
EXPORT_KSYM(phy_enable_interrupts);

extern "C" int phy_disable_interrupts(phy_device *phydev) {
    // The reverse order of enabling: interrupts are turned off first, so no new event can be
    // raised after the acknowledge.
    int err = phy_drv_irq_config(phydev, PHY_INTERRUPT_DISABLED);
    if (err)
        return err;
    return phy_drv_irq_ack(phydev);
}
EXPORT_KSYM(phy_disable_interrupts);

// Programs the PHY through its driver and picks the state that waits for the result. The caller
// holds the lock, as phy_state_run does; others use phy_start_aneg.
static int phy_start_aneg_locked(phy_device *phydev) REQUIRES(phydev->lock) {
    if (phydev->autoneg == AUTONEG_DISABLE)
        phy_sanitize_settings(phydev);
    int err = phydev->drv->aneg_setup(phydev);
    if (err < 0)
        return err;
    // A stopped PHY takes the new settings but stays stopped until phy_start.
    if (phydev->state != phy_stopped) {
        phydev->aneg_countdown = PHY_ANEG_TIMEOUT;
        phydev->state = phydev->autoneg == AUTONEG_ENABLE ? phy_negotiating : phy_forced;
    }
    return err;
}

extern "C" int phy_start_aneg(phy_device *phydev) {
    mutex_guard g(&phydev->lock);
    return phy_start_aneg_locked(phydev);
}
EXPORT_KSYM(phy_start_aneg);

// Picks the state from which the next run continues: a PHY that was idle goes on to negotiate, a
// stopped one is restarted. In the other states just the power-down bit is cleared.
extern "C" void phy_start(phy_device *phydev) {
    mutex_guard g(&phydev->lock);
    switch (phydev->state) {
    case phy_attaching:
        phydev->state = phy_start_wait;
        break;
    case phy_idle:
        phydev->state = phy_wake;
        break;
    case phy_stopped:
        phydev->state = phy_restarting;
        break;
    default:
        break;
    }
    int ctl = phy_read(phydev, MII_BMCR);
    // Skipped when the read failed, as a negative error code would otherwise be written back as
    // register bits.
    if (ctl >= 0)
        phy_write(phydev, MII_BMCR, ctl & ~BMCR_PDOWN);
}
EXPORT_KSYM(phy_start);

// phydev->link is left as it is, so the next run in phy_stopped still sees the old link and
// reports its loss.
extern "C" void phy_stop(phy_device *phydev) {
    mutex_guard g(&phydev->lock);
    if (phydev->state == phy_stopped)
        return;
    int ctl = phy_read(phydev, MII_BMCR);
    if (ctl >= 0)
        phy_write(phydev, MII_BMCR, ctl | BMCR_PDOWN);
    if (phydev->netdev)
        netif_carrier_off(phydev->netdev);
    if (phydev->phy_irq != PHY_POLL)
        phy_disable_interrupts(phydev);
    phydev->state = phy_stopped;
}
EXPORT_KSYM(phy_stop);

// Takes phydev->lock itself, so callers must not hold it.
extern "C" void phy_raise_error(phy_device *phydev) {
    mutex_guard g(&phydev->lock);
    phydev->state = phy_stopped;
}
EXPORT_KSYM(phy_raise_error);

extern "C" void phy_print_status(phy_device *phydev) {}
EXPORT_KSYM(phy_print_status);

static void phy_carrier(phy_device *phydev, bool on) {
    if (!phydev->netdev)
        return;
    if (on)
        netif_carrier_on(phydev->netdev);
    else
        netif_carrier_off(phydev->netdev);
}

// The handler gets the net device, not the PHY, so nothing is reported while none is attached.
static void phy_report(phy_device *phydev) {
    if (phydev->link_handler && phydev->netdev)
        phydev->link_handler(phydev->netdev);
}

// Complete: status bit 0x20, else the driver's own test; negative on error.
static int phy_aneg_done(phy_device *phydev) {
    int st = phy_read(phydev, MII_BMSR);
    if (st < 0)
        return st;
    if (st & BMSR_ANEGCOMPLETE)
        return 1;
    return phydev->drv->aneg_complete ? phydev->drv->aneg_complete(phydev) : 0;
}

// Link up or down from a fresh status read, carrier and report.
static void phy_link_settle(phy_device *phydev, bool up) {
    // State and carrier are updated before the report, so the handler sees the new carrier.
    phydev->state = up ? phy_link_up : phy_link_down;
    phy_carrier(phydev, up);
    phy_report(phydev);
}

// One run of the machine; returns a negative error to halt the PHY, 1 when
// negotiation is due.
static int phy_state_step(phy_device *phydev) REQUIRES(phydev->lock) {
    int err;
    switch (phydev->state) {
    case phy_off:
    case phy_attaching:
    case phy_idle:
    case phy_start_wait:
        // Nothing to do until phy_start or a driver binding moves the PHY on.
        return 0;
    case phy_wake:
        phydev->aneg_countdown = PHY_ANEG_TIMEOUT;
        // The caller then runs phy_start_aneg_locked, which chooses between phy_negotiating and
        // phy_forced.
        return 1;
    case phy_negotiating:
        err = phydev->drv->status_read(phydev);
        if (err)
            return err;
        // Without a link there is no point in waiting for negotiation; phy_link_down keeps polling
        // for one.
        if (!phydev->link) {
            phy_link_settle(phydev, false);
            return 0;
        }
        err = phy_aneg_done(phydev);
        if (err < 0)
            return err;
        if (err > 0) {
            phy_link_settle(phydev, true);
            return 0;
        }
        // The old value is tested, so a count of 2 waits for two runs and the third one falls
        // through to the timeout.
        if (phydev->aneg_countdown-- > 0)
            return 0;
        // Such a driver gets negotiation started again with unchanged settings instead of a forced
        // mode.
        if (phydev->drv->flags & PHY_HAS_MAGICANEG)
            return 1;
        {
            // Negotiation timed out with a link present: take the best supported mode and force
            // it. With autoneg off, the restart asked for below ends in phy_forced.
            int idx = phy_find_valid(0, phydev->supported_modes);
            phydev->autoneg = AUTONEG_DISABLE;
            phydev->speed = phy_settings[idx].speed;
            phydev->duplex = phy_settings[idx].duplex;
            printk(KERN_INFO "Trying %d/%s\n", phydev->speed,
                   phydev->duplex == DUPLEX_FULL ? "FULL" : "HALF");
        }
        return 1;
    case phy_link_up:
        // When polling, phy_link_up and phy_link_check alternate, so the status is read on every
        // second run. With an interrupt the state stays here until phy_irq_bottom changes it. A
        // pinned PHY is not checked again.
        if (!(phydev->pinned & 1) && phydev->phy_irq == PHY_POLL)
            phydev->state = phy_link_check;
        return 0;
    case phy_link_down:
        err = phydev->drv->status_read(phydev);
        if (err)
            return err;
        // The link of a pinned PHY counts as up whatever the status read found.
        if (phydev->pinned & 1)
            phydev->link = 1;
        if (phydev->link)
            phy_link_settle(phydev, true);
        return 0;
    case phy_forced:
        // Reads just the link, so the forced speed and duplex stay as they were set.
        err = genphy_update_link(phydev);
        if (err)
            return err;
        if (phydev->pinned & 1)
            phydev->link = 1;
        if (phydev->link) {
            phydev->state = phy_link_up;
            phy_carrier(phydev, true);
        } else if (phydev->aneg_countdown-- == 0) {
            // Reached once per countdown, when the counter is exactly 0; it then turns negative.
            // The state stays phy_forced, so a link that comes up later is still noticed.
            phy_carrier(phydev, false);
        }
        phy_report(phydev);
        return 0;
    case phy_link_check:
        err = phydev->drv->status_read(phydev);
        if (err)
            return err;
        phy_link_settle(phydev, phydev->link);
        // With an interrupt the PHY is armed again after its status has been read; a failure here
        // halts it.
        if (phydev->phy_irq != PHY_POLL)
            return phy_enable_interrupts(phydev);
        return 0;
    case phy_stopped:
        // Clearing the link makes this a single report; later runs in phy_stopped do nothing.
        if (phydev->link) {
            phydev->link = 0;
            phy_carrier(phydev, false);
            phy_report(phydev);
        }
        return 0;
    case phy_restarting:
        // phy_stop may have turned the PHY's interrupts off, so they are acknowledged and enabled
        // again before the link is judged.
        err = phy_drv_irq_ack(phydev);
        if (!err)
            err = phy_drv_irq_config(phydev, PHY_INTERRUPT_ENABLED);
        if (err)
            return err;
        if (phydev->autoneg == AUTONEG_ENABLE) {
            err = phy_aneg_done(phydev);
            if (err < 0)
                return err;
            // Negotiation is still under way, so wait for it with a full countdown. If it is
            // complete, or autoneg is off, the link is settled at once below.
            if (err == 0) {
                phydev->state = phy_negotiating;
                phydev->aneg_countdown = PHY_ANEG_TIMEOUT;
                return 0;
            }
        }
        err = phydev->drv->status_read(phydev);
        if (err)
            return err;
        phy_link_settle(phydev, phydev->link);
        return 0;
    }
    return 0;
}

extern "C" void phy_state_run(work_item *work) {
    // The work item sits inside the delayed work, hence the member path poll_work.work.
    phy_device *phydev = container_of(work, phy_device, poll_work.work);
    {
        mutex_guard g(&phydev->lock);
        // The hook runs with phydev->lock held, so it must not call phy_start, phy_stop or
        // anything else that takes the lock.
        if (phydev->state_hook)
            phydev->state_hook(phydev);
        int r = phy_state_step(phydev);
        if (r > 0)
            r = phy_start_aneg_locked(phydev);
        if (r < 0)
            phydev->state = phy_stopped;
    }
    // Queued again even after an error or a stop, so a later phy_start is picked up without
    // restarting the polling. phy_poll_stop ends it.
    schedule_delayed_work(&phydev->poll_work, PHY_STATE_PERIOD);
}
EXPORT_KSYM(phy_state_run);

extern "C" void phy_poll_start(phy_device *phydev, void (*hook)(phy_device *)) {
    phydev->state_hook = hook;
    schedule_delayed_work(&phydev->poll_work, PHY_STATE_PERIOD);
}
EXPORT_KSYM(phy_poll_start);

// Waits for a running phy_state_run, which needs phydev->lock, so the caller must not hold that
// lock.
extern "C" void phy_poll_stop(phy_device *phydev) {
    cancel_delayed_work_sync(&phydev->poll_work);
    {
        mutex_guard g(&phydev->lock);
        // Relies on the order of the state values: those past phy_wake fall back to it, so polling
        // that starts again begins with a new negotiation, while earlier states are kept.
        if (phydev->state > phy_wake)
            phydev->state = phy_wake;
    }
    phydev->state_hook = nullptr;
}
EXPORT_KSYM(phy_poll_stop);

// Interrupts.

static irqreturn_t phy_irq_top(int irq, void *cookie) {
    phy_device *phydev = (phy_device *)cookie;
    // The line is shared, so a stopped PHY leaves the interrupt to the other handlers.
    if (phydev->state == phy_stopped)
        return IRQ_UNCLAIMED;
    // The nosync form is needed because waiting for the handler from inside it would hang. The
    // line stays off until the work item has dealt with the PHY, since register access may sleep.
    disable_irq_nosync(irq);
    // Counts the disables not yet undone, for phy_stop_interrupts to balance.
    atomic_inc(&phydev->irq_nesting);
    schedule_work(&phydev->irq_work);
    return IRQ_CLAIMED;
}

static void phy_irq_bottom(work_item *work) {
    phy_device *phydev = container_of(work, phy_device, irq_work);
    // Another device raised the interrupt: undo the handler's disable and leave the state machine
    // alone.
    if (phydev->drv->irq_is_ours && !phydev->drv->irq_is_ours(phydev)) {
        atomic_dec(&phydev->irq_nesting);
        enable_irq(phydev->phy_irq);
        return;
    }
    // On failure the line stays disabled and counted in irq_nesting, so it can't keep firing;
    // phy_stop_interrupts enables it later.
    if (phy_disable_interrupts(phydev)) {
        phy_raise_error(phydev);
        return;
    }
    {
        mutex_guard g(&phydev->lock);
        // Just the two settled states need a new check; the others, such as phy_negotiating, read
        // the PHY on their own.
        if (phydev->state == phy_link_up || phydev->state == phy_link_down)
            phydev->state = phy_link_check;
    }
    atomic_dec(&phydev->irq_nesting);
    enable_irq(phydev->phy_irq);
    if (phydev->state != phy_stopped && phy_enable_interrupts(phydev)) {
        disable_irq(phydev->phy_irq);
        atomic_inc(&phydev->irq_nesting);
        phy_raise_error(phydev);
        return;
    }
    // Replaces the pending periodic run with an immediate one, so the change is seen without
    // waiting out the period.
    cancel_delayed_work(&phydev->poll_work);
    schedule_delayed_work(&phydev->poll_work, 0);
}

extern "C" int phy_start_interrupts(phy_device *phydev) {
    // Counter and work item must be ready before request_irq, as the shared line may fire at once.
    atomic_set(&phydev->irq_nesting, 0);
    INIT_WORK(&phydev->irq_work, phy_irq_bottom);
    if (request_irq(phydev->phy_irq, phy_irq_top, IRQF_SHARABLE, "phy_interrupt", phydev) < 0) {
        printk(KERN_WARNING "%s: Can't get IRQ %d (PHY)\n", phydev->bus->name, phydev->phy_irq);
        // Without the interrupt the PHY is polled instead, which counts as success.
        phydev->phy_irq = PHY_POLL;
        return 0;
    }
    return phy_enable_interrupts(phydev);
}
EXPORT_KSYM(phy_start_interrupts);

extern "C" int phy_stop_interrupts(phy_device *phydev) {
    int err = phy_disable_interrupts(phydev);
    if (err)
        phy_raise_error(phydev);
    // After free_irq the handler can't queue work any more, and cancel_work_sync then waits for
    // the last item. From there on irq_nesting no longer changes and can be drained.
    free_irq(phydev->phy_irq, phydev);
    cancel_work_sync(&phydev->irq_work);
    // Enables the line once per outstanding disable: a count of 1 gives one enable, a count of 0
    // none. Other users of the shared line depend on this balance.
    while (atomic_dec_return(&phydev->irq_nesting) >= 0)
        enable_irq(phydev->phy_irq);
    return err;
}
EXPORT_KSYM(phy_stop_interrupts);

// Ethtool and MII.

extern "C" int phy_ethtool_gset(phy_device *phydev, ethtool_cmd *cmd) {
    cmd->supported = phydev->supported_modes;
    cmd->advertising = phydev->advertised_modes;
    cmd->speed = phydev->speed;
    cmd->duplex = phydev->duplex;
    cmd->port = PORT_MII;
    cmd->phy_address = phydev->addr;
    cmd->transceiver = XCVR_EXTERNAL;
    cmd->autoneg = phydev->autoneg;
    return 0;
}
EXPORT_KSYM(phy_ethtool_gset);

// All checks come before the first write to phydev, so a refused request leaves the PHY's settings
// unchanged. The advertising mask in cmd is still cut to the supported modes.
extern "C" int phy_ethtool_sset(phy_device *phydev, ethtool_cmd *cmd) {
    if (cmd->phy_address != phydev->addr)
        return -EINVAL;
    cmd->advertising &= phydev->supported_modes;
    if (cmd->autoneg != AUTONEG_ENABLE && cmd->autoneg != AUTONEG_DISABLE)
        return -EINVAL;
    // Tested after the masking, so asking for nothing but unsupported modes is refused too.
    if (cmd->autoneg == AUTONEG_ENABLE && cmd->advertising == 0)
        return -EINVAL;
    if (cmd->autoneg == AUTONEG_DISABLE &&
        ((cmd->speed != SPEED_1000 && cmd->speed != SPEED_100 && cmd->speed != SPEED_10) ||
         (cmd->duplex != DUPLEX_HALF && cmd->duplex != DUPLEX_FULL)))
        return -EINVAL;
    phydev->autoneg = cmd->autoneg;
    phydev->speed = cmd->speed;
    // The Autoneg bit follows the chosen mode, whatever the caller passed in it.
    phydev->advertised_modes = cmd->autoneg == AUTONEG_ENABLE ? cmd->advertising | SUPPORTED_Autoneg
                                                              : cmd->advertising & ~SUPPORTED_Autoneg;
    phydev->duplex = cmd->duplex;
    phy_start_aneg(phydev);
    return 0;
}
EXPORT_KSYM(phy_ethtool_sset);

extern "C" int phy_mii_ioctl(phy_device *phydev, mii_ioctl_data *mii, int cmd) {
    // The address and register fields are 5 bits on the wire: wider values
    // would spill into each other's field of the controller's address word.
    u16 addr = mii->phy_id & 0x1f, reg = mii->reg_num & 0x1f;
    switch (cmd) {
    case SIOCGMIIPHY:
        // The caller's address is replaced by this PHY's own, and the fallthrough also returns the
        // requested register from it.
        mii->phy_id = addr = phydev->addr;
        [[fallthrough]];
    case SIOCGMIIREG: {
        int v = mdiobus_read(phydev->bus, addr, reg);
        if (v < 0)
            return v;
        mii->val_out = v;
        return 0;
    }
    case SIOCSMIIREG: {
        u16 val = mii->val_in;
        // The stored settings follow a write to this PHY only; a write to another address on the
        // bus goes straight through.
        if (addr == phydev->addr) {
            if (reg == MII_BMCR) {
                if (val & (BMCR_RESET | BMCR_ANENABLE)) {
                    phydev->autoneg = AUTONEG_ENABLE;
                    phydev->duplex = DUPLEX_HALF;
                } else {
                    phydev->autoneg = AUTONEG_DISABLE;
                    phydev->duplex = (val & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
                    if (val & BMCR_SPEED1000)
                        phydev->speed = SPEED_1000;
                    else if (val & BMCR_SPEED100)
                        phydev->speed = SPEED_100;
                }
            } else if (reg == MII_ADVERTISE) {
                phydev->advertised_modes = val;
            }
        }
        int err = mdiobus_write(phydev->bus, addr, reg, val);
        if (err < 0)
            return err;
        // A reset can undo earlier register setup, so the fixups and the driver's init_hw run
        // again, in the same order as at attach.
        if (addr == phydev->addr && reg == MII_BMCR && (val & BMCR_RESET) && phydev->drv->init_hw) {
            phy_scan_fixups(phydev);
            phydev->drv->init_hw(phydev);
        }
        return 0;
    }
    default:
        return -EOPNOTSUPP;
    }
}
EXPORT_KSYM(phy_mii_ioctl);
