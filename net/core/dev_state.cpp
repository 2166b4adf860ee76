// Device state and settings: up and down, the flags user space sees,
// promiscuous and all-multicast mode by reference count, the receive-filter
// update drivers get, MTU and hardware address, the aggregating master,
// the stacked operational state, feature checks and the statistics view.
#include <net/ethtool.h>
#include <net/netdevice.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <net/socket.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/printk.h>

#include "dev_internal.h"

// Bits user space sets directly, and those the device keeps.
#define IFF_USER_SETTABLE 0xF0A4u
// The two masks share no bit. dev_change_flags takes the first set from the caller and the second
// from the device, so a bit in neither mask is cleared by the next change.
#define IFF_DEVICE_KEPT 0x70F5Bu

// Only a device that is up hears of the change; for one that is down the call does nothing.
extern "C" void dev_notify_rx_flags(net_device *dev, int flags) {
    if ((dev->flags & IFF_UP) && dev->dev_ops && dev->dev_ops->change_rx_flags)
        dev->dev_ops->change_rx_flags(dev, flags);
}

// Called with addr_list_lock held.
extern "C" void dev_update_rx_filter(net_device *dev) {
    // A device that is down is skipped without loss, because dev_open refreshes the filter once
    // IFF_UP is set.
    if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
        return;
    const netdev_operations *ops = dev->dev_ops;
    // A driver with set_rx_mode handles the whole filter itself, so the promiscuity fallback below
    // is not used for it.
    if (ops && ops->set_rx_mode) {
        ops->set_rx_mode(dev);
        return;
    }
    // Secondary unicast addresses need promiscuity without the slot.
    if (dev->unicast_list.count > 0 && !dev->unicast_promisc) {
        // This has to be dev_adjust_promiscuity: dev_set_promiscuity would refresh the filter and
        // take addr_list_lock again, which the caller already holds. unicast_promisc records that
        // one reference is held, so repeated updates with a filled list count it once and the
        // emptied list gives it back once.
        dev_adjust_promiscuity(dev, 1);
        dev->unicast_promisc = 1;
    } else if (dev->unicast_list.count == 0 && dev->unicast_promisc) {
        dev_adjust_promiscuity(dev, -1);
        dev->unicast_promisc = 0;
    }
    if (ops && ops->set_multicast_list)
        ops->set_multicast_list(dev);
}

// Takes addr_list_lock itself, so it must not be called with that lock held.
extern "C" void dev_refresh_rx_filter(net_device *dev) {
    spin_lock_bh(&dev->addr_list_lock);
    dev_update_rx_filter(dev);
    spin_unlock_bh(&dev->addr_list_lock);
}
EXPORT_KSYM(dev_refresh_rx_filter);

extern "C" int dev_open(net_device *dev) {
    ASSERT_RTNL();
    if (dev->flags & IFF_UP)
        return 0;
    if (!netif_device_present(dev))
        return -ENODEV;
    // A listener can refuse the opening here. Nothing has been changed yet, so there is nothing to
    // undo.
    int ret = notifier_to_errno(netdev_notify(NETDEV_PRE_UP, dev));
    if (ret)
        return ret;
    // Set before the driver's open runs, and taken back below if the address check or open fails.
    // A failed address check also keeps open from being called.
    set_bit(LINK_STATE_START, &dev->link_state);
    const netdev_operations *ops = dev->dev_ops;
    if (ops && ops->validate_addr)
        ret = ops->validate_addr(dev);
    if (!ret && ops && ops->open)
        ret = ops->open(dev);
    if (ret) {
        clear_bit(LINK_STATE_START, &dev->link_state);
        return ret;
    }
    // IFF_UP has to precede the refresh, since dev_update_rx_filter ignores a device that is not
    // up.
    dev->flags |= IFF_UP;
    dev_refresh_rx_filter(dev);
    qdisc_activate_device(dev);
    netdev_notify(NETDEV_UP, dev);
    return 0;
}
EXPORT_KSYM(dev_open);

// Mirrors dev_open. Listeners hear NETDEV_GOING_DOWN while the device still works and NETDEV_DOWN
// once IFF_UP is gone. The result is 0 in every case: a device already down is left alone, and
// what the driver's stop returns is not looked at.
extern "C" int dev_close(net_device *dev) {
    ASSERT_RTNL();
    if (!(dev->flags & IFF_UP))
        return 0;
    netdev_notify(NETDEV_GOING_DOWN, dev);
    clear_bit(LINK_STATE_START, &dev->link_state);
    qdisc_deactivate_device(dev);
    if (dev->dev_ops && dev->dev_ops->stop)
        dev->dev_ops->stop(dev);
    dev->flags &= ~IFF_UP;
    netdev_notify(NETDEV_DOWN, dev);
    return 0;
}
EXPORT_KSYM(dev_close);

extern "C" unsigned dev_get_flags(const net_device *dev) { return netdev_flags_of(dev); }
EXPORT_KSYM(dev_get_flags);

// Applies the directly settable bits first, then up or down, then the counted modes. A failed open
// or close does not end the function: the later steps still run and the error is returned at the
// end.
extern "C" int dev_change_flags(net_device *dev, unsigned flags) {
    ASSERT_RTNL();
    unsigned old = dev->flags;
    // IFF_UP, IFF_PROMISC and IFF_ALLMULTI keep their present value here; a request for them is
    // carried out below through the functions that own them.
    dev->flags = (flags & IFF_USER_SETTABLE) | (dev->flags & IFF_DEVICE_KEPT);
    if ((old ^ flags) & IFF_MULTICAST)
        dev_notify_rx_flags(dev, IFF_MULTICAST);
    dev_refresh_rx_filter(dev);
    int ret = 0;
    if ((old ^ flags) & IFF_UP) {
        ret = (old & IFF_UP) ? dev_close(dev) : dev_open(dev);
        if (!ret)
            dev_refresh_rx_filter(dev);
    }
    if ((dev->flags & IFF_UP) && ((old ^ dev->flags) & ~(unsigned)IFF_DEVICE_KEPT))
        netdev_notify(NETDEV_CHANGE, dev);
    // user_flags holds what was last asked for through this function, so user space owns at most
    // one reference. Asking for IFF_PROMISC twice counts 1 the first time and nothing the second,
    // and clearing it leaves the references of other holders in place.
    if ((flags ^ dev->user_flags) & IFF_PROMISC) {
        int inc = (flags & IFF_PROMISC) ? 1 : -1;
        dev->user_flags ^= IFF_PROMISC;
        dev_set_promiscuity(dev, inc);
    }
    if ((flags ^ dev->user_flags) & IFF_ALLMULTI) {
        int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
        dev->user_flags ^= IFF_ALLMULTI;
        dev_set_allmulti(dev, inc);
    }
    unsigned changes = (old ^ dev->flags) & ~(unsigned)(IFF_UP | IFF_RUNNING);
    if (changes)
        rtnl_announce_link(RTM_NEWLINK, dev, changes);
    return ret;
}
EXPORT_KSYM(dev_change_flags);

// Changes the count and the flag, tells the driver, but leaves the receive filter to the caller.
// The flag is set first and cleared only when the count falls to zero: going from 2 to 1 leaves
// the flags equal to old, so nothing is logged or passed on, while going from 1 to 0 does both.
extern "C" int dev_adjust_promiscuity(net_device *dev, int inc) {
    unsigned old = dev->flags;
    dev->flags |= IFF_PROMISC;
    dev->promisc_count += inc;
    if (dev->promisc_count == 0) {
        if (inc < 0) {
            dev->flags &= ~IFF_PROMISC;
        } else {
            // A count of zero after a positive step means the counter wrapped. The step is undone
            // and the mode stays on for the references already held.
            dev->promisc_count -= inc;
            printk(KERN_WARNING "%s: promiscuity touches roof, set promiscuity failed, "
                                "promiscuity feature of device might be broken.\n",
                   dev->name);
            return -EOVERFLOW;
        }
    }
    if (dev->flags != old) {
        printk(KERN_INFO "device %s %s promiscuous mode\n", dev->name,
               (dev->flags & IFF_PROMISC) ? "entered" : "left");
        dev_notify_rx_flags(dev, IFF_PROMISC);
    }
    return 0;
}

extern "C" int dev_set_promiscuity(net_device *dev, int inc) {
    unsigned old = dev->flags;
    int err = dev_adjust_promiscuity(dev, inc);
    if (err < 0)
        return err;
    // Only the first reference taken or the last one dropped alters the flags, so the steps
    // between do not touch the hardware filter.
    if (dev->flags != old)
        dev_refresh_rx_filter(dev);
    return 0;
}
EXPORT_KSYM(dev_set_promiscuity);

// Counts as dev_adjust_promiscuity does, but refreshes the filter too, so addr_list_lock must not
// be held.
extern "C" int dev_set_allmulti(net_device *dev, int inc) {
    ASSERT_RTNL();
    unsigned old = dev->flags;
    dev->flags |= IFF_ALLMULTI;
    dev->allmulti_count += inc;
    if (dev->allmulti_count == 0) {
        if (inc < 0) {
            dev->flags &= ~IFF_ALLMULTI;
        } else {
            dev->allmulti_count -= inc;
            printk(KERN_WARNING "%s: allmulti touches roof, set allmulti failed, allmulti "
                                "feature of device might be broken.\n",
                   dev->name);
            return -EOVERFLOW;
        }
    }
    if (dev->flags != old) {
        dev_notify_rx_flags(dev, IFF_ALLMULTI);
        dev_refresh_rx_filter(dev);
    }
    return 0;
}
EXPORT_KSYM(dev_set_allmulti);

// Sets the mark alone; promisc_count is not adjusted to match.
extern "C" void dev_promisc_mf(net_device *dev, int value) { dev->unicast_promisc = value; }
EXPORT_KSYM(dev_promisc_mf);

extern "C" int dev_set_mtu(net_device *dev, int new_mtu) {
    ASSERT_RTNL();
    if (new_mtu == (int)dev->mtu)
        return 0;
    if (new_mtu < 0)
        return -EINVAL;
    if (!netif_device_present(dev))
        return -ENODEV;
    int err = 0;
    // With a change_mtu hook, storing the new value is left to the driver; nothing here writes
    // dev->mtu in that case.
    if (dev->dev_ops && dev->dev_ops->change_mtu)
        err = dev->dev_ops->change_mtu(dev, new_mtu);
    else
        dev->mtu = (u32)new_mtu;
    if (!err && (dev->flags & IFF_UP))
        netdev_notify(NETDEV_CHANGEMTU, dev);
    return err;
}
EXPORT_KSYM(dev_set_mtu);

extern "C" int dev_set_mac_address(net_device *dev, sockaddr *sa) {
    ASSERT_RTNL();
    if (!dev->dev_ops || !dev->dev_ops->set_mac_address)
        return -EOPNOTSUPP;
    // The family field carries the hardware type here, not a protocol family, and must match the
    // device's.
    if (sa->sa_family != dev->type)
        return -EINVAL;
    if (!netif_device_present(dev))
        return -ENODEV;
    int err = dev->dev_ops->set_mac_address(dev, sa);
    if (!err)
        netdev_notify(NETDEV_CHANGEADDR, dev);
    return err;
}
EXPORT_KSYM(dev_set_mac_address);

// A slave with a master must first be released with a null master; naming another one directly
// gives -EBUSY. The new master's reference is taken before the pointer is published.
extern "C" int netdev_set_master(net_device *slave, net_device *master) {
    ASSERT_RTNL();
    net_device *old = slave->master_dev;
    if (master) {
        if (old)
            return -EBUSY;
        dev_hold(master);
    }
    slave->master_dev = master;
    // The receive path reads master_dev without taking a reference, so the old master's is dropped
    // only after this wait.
    synchronize_net();
    if (old)
        dev_put(old);
    if (master)
        slave->flags |= IFF_SLAVE;
    else
        slave->flags &= ~IFF_SLAVE;
    rtnl_announce_link(RTM_NEWLINK, slave, IFF_SLAVE);
    return 0;
}
EXPORT_KSYM(netdev_set_master);

// Copies the dormant and carrier states of rootdev to dev, acting only where they differ, so a
// repeated call with nothing new raises no event.
extern "C" void netif_stacked_transfer_operstate(const net_device *rootdev, net_device *dev) {
    bool dormant = rootdev->operstate == IF_OPER_DORMANT;
    if (dormant != netif_dormant(dev)) {
        if (dormant)
            set_bit(LINK_STATE_DORMANT, &dev->link_state);
        else
            clear_bit(LINK_STATE_DORMANT, &dev->link_state);
        linkwatch_fire_event(dev);
    }
    if (netif_carrier_ok(rootdev)) {
        if (!netif_carrier_ok(dev))
            netif_carrier_on(dev);
    } else if (netif_carrier_ok(dev)) {
        netif_carrier_off(dev);
    }
}
EXPORT_KSYM(netif_stacked_transfer_operstate);

// The order matters, as each check sees what the earlier ones removed: SG and TSO without any
// checksum feature lose SG first and then TSO. A null name drops features silently.
extern "C" u32 netdev_fix_features(u32 features, const char *name) {
    if ((features & NETIF_F_SG) && !(features & NETIF_F_ALL_CSUM)) {
        if (name)
            printk(KERN_NOTICE "%s: Dropping NETIF_F_SG since no checksum feature.\n", name);
        features &= ~NETIF_F_SG;
    }
    if ((features & NETIF_F_TSO) && !(features & NETIF_F_SG)) {
        if (name)
            printk(KERN_NOTICE "%s: Dropping NETIF_F_TSO since no SG feature.\n", name);
        features &= ~NETIF_F_TSO;
    }
    if (features & NETIF_F_UFO) {
        // Stricter than the SG check: NETIF_F_IP_CSUM alone is enough to keep SG but not UFO.
        if (!(features & (NETIF_F_HW_CSUM | NETIF_F_NO_CSUM))) {
            if (name)
                printk(KERN_ERR "%s: Dropping NETIF_F_UFO since no NETIF_F_HW_CSUM feature.\n",
                       name);
            features &= ~NETIF_F_UFO;
        }
        if (!(features & NETIF_F_SG)) {
            if (name)
                printk(KERN_ERR "%s: Dropping NETIF_F_UFO since no NETIF_F_SG feature.\n", name);
            features &= ~NETIF_F_UFO;
        }
    }
    return features;
}
EXPORT_KSYM(netdev_fix_features);

// The features one device contributes to a device stacked on several.
#define NETIF_F_ONE_FOR_ALL 0x1D0061u
// Folds one device's features into the running set all, to be called once per lower device. The
// checksum bits are settled first, then the rest is intersected, except for features that a single
// device is enough to provide.
extern "C" u32 netdev_increment_features(u32 all, u32 one, u32 mask) {
    // NO_CSUM survives only if every device has it. With all holding NO_CSUM and one holding
    // HW_CSUM, the exclusive-or removes the first and puts in the second.
    if ((all & NETIF_F_NO_CSUM) && !(one & NETIF_F_NO_CSUM))
        all ^= NETIF_F_NO_CSUM | (one & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM));
    else if (mask & NETIF_F_ALL_CSUM) {
        const u32 gen = NETIF_F_HW_CSUM | NETIF_F_NO_CSUM;
        if ((one & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) && !(all & gen)) {
            all &= ~NETIF_F_ALL_CSUM;
            all |= one & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
        }
        if ((one & gen) && !(all & gen)) {
            all &= ~NETIF_F_ALL_CSUM;
            all |= NETIF_F_HW_CSUM;
        }
    }
    // Filling in all checksum bits keeps the intersection below from undoing the choice just made.
    // The next line does the same for one-for-all features that all already has.
    one |= NETIF_F_ALL_CSUM;
    one |= all & NETIF_F_ONE_FOR_ALL;
    // An ordinary feature that one lacks is dropped here; LLTX and GSO stay regardless.
    all &= one | NETIF_F_LLTX | NETIF_F_GSO;
    all |= one & mask & NETIF_F_ONE_FOR_ALL;
    return all;
}
EXPORT_KSYM(netdev_increment_features);

extern "C" void dev_txq_stats_fold(const net_device *dev, net_device_stats *stats) {
    dev_txq_stats_fold_in_line(dev, stats);
}
EXPORT_KSYM(dev_txq_stats_fold);

extern "C" const net_device_stats *dev_get_stats(net_device *dev) { return netdev_stats_of(dev); }
EXPORT_KSYM(dev_get_stats);

// Large-receive offload off, for devices that forward.
extern "C" void dev_disable_lro(net_device *dev) {
    const ethtool_operations *ops = dev->tool_ops;
    if (ops && ops->get_flags && ops->set_flags) {
        u32 flags = ops->get_flags(dev);
        if (flags & NETIF_F_LRO)
            ops->set_flags(dev, flags & ~NETIF_F_LRO);
    }
    // Still set if the driver lacks either hook or did not clear the feature, so the warning
    // reports that the offload remains on.
    WARN_ON(dev->features & NETIF_F_LRO);
}
EXPORT_KSYM(dev_disable_lro);
