// Device address lists: the device's own hardware addresses (the first is
// the current one), the secondary unicast addresses and the multicast
// addresses, each counted by reference, copied down to a lower device and
// taken back, and pushed to the driver through the receive filter.
#include <net/netdevice.h>
#include <net/rtnetlink.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "dev_internal.h"

// Hardware address lists.

static int hw_addr_add(netdev_hw_addr_list *list, const u8 *addr, int addr_len, u8 type) {
    if (addr_len > MAX_ADDR_LEN)
        return -EINVAL;
    netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (!memcmp(ha->addr, addr, (size_t)addr_len) && ha->type == type) {
            ha->refcount++;
            return 0;
        }
    }
    ha = (netdev_hw_addr *)kmalloc(sizeof(*ha), GFP_ATOMIC);
    if (!ha)
        return -ENOMEM;
    memcpy(ha->addr, addr, (size_t)addr_len);
    ha->type = type;
    ha->refcount = 1;
    ha->synced = 0;
    list_add_tail_rcu(&ha->list, &list->list);
    list->count++;
    return 0;
}

static void hw_addr_free_rcu(rcu_head *head) { kfree(container_of(head, netdev_hw_addr, rcu_head)); }

static void hw_addr_unlink(netdev_hw_addr_list *list, netdev_hw_addr *ha) {
    list_del_rcu(&ha->list);
    call_rcu(&ha->rcu_head, hw_addr_free_rcu);
    list->count--;
}

static int hw_addr_del(netdev_hw_addr_list *list, const u8 *addr, int addr_len, u8 type) {
    netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (!memcmp(ha->addr, addr, (size_t)addr_len) && (ha->type == type || !type)) {
            if (--ha->refcount)
                return 0;
            hw_addr_unlink(list, ha);
            return 0;
        }
    }
    return -ENOENT;
}

static void hw_addr_flush(netdev_hw_addr_list *list) {
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list)
        hw_addr_unlink(list, ha);
    list->count = 0;
}

static void hw_addr_init(netdev_hw_addr_list *list) {
    INIT_LIST_HEAD(&list->list);
    list->count = 0;
}

extern "C" int dev_addr_init(net_device *dev) {
    hw_addr_init(&dev->hw_addr_list);
    u8 zero[MAX_ADDR_LEN] = {};
    int err = hw_addr_add(&dev->hw_addr_list, zero, MAX_ADDR_LEN, NETDEV_HW_ADDR_T_LAN);
    if (!err)
        dev->hw_addr = list_first_entry(&dev->hw_addr_list.list, netdev_hw_addr, list)->addr;
    return err;
}

extern "C" void dev_addr_flush(net_device *dev) {
    hw_addr_flush(&dev->hw_addr_list);
    dev->hw_addr = nullptr;
}

extern "C" int dev_addr_add(net_device *dev, const u8 *addr, u8 addr_type) {
    ASSERT_RTNL();
    int err = hw_addr_add(&dev->hw_addr_list, addr, dev->addr_len, addr_type);
    if (!err)
        netdev_notify(NETDEV_CHANGEADDR, dev);
    return err;
}
EXPORT_KSYM(dev_addr_add);

extern "C" int dev_addr_del(net_device *dev, const u8 *addr, u8 addr_type) {
    ASSERT_RTNL();
    // The current address keeps its last reference.
    netdev_hw_addr *first = list_first_entry(&dev->hw_addr_list.list, netdev_hw_addr, list);
    if (!memcmp(first->addr, addr, dev->addr_len) && first->type == addr_type &&
        first->refcount == 1)
        return -ENOENT;
    int err = hw_addr_del(&dev->hw_addr_list, addr, dev->addr_len, addr_type);
    if (!err)
        netdev_notify(NETDEV_CHANGEADDR, dev);
    return err;
}
EXPORT_KSYM(dev_addr_del);

extern "C" int dev_addr_add_multiple(net_device *to, net_device *from, u8 addr_type) {
    ASSERT_RTNL();
    if (from->addr_len != to->addr_len)
        return -EINVAL;
    netdev_hw_addr *ha;
    int err = 0;
    list_for_each_entry(ha, &from->hw_addr_list.list, list) {
        err = hw_addr_add(&to->hw_addr_list, ha->addr, to->addr_len,
                          addr_type ? addr_type : ha->type);
        if (err)
            break;
    }
    if (err) {
        // Undo this call's additions, the failed one excluded.
        netdev_hw_addr *done;
        list_for_each_entry(done, &from->hw_addr_list.list, list) {
            if (done == ha)
                break;
            hw_addr_del(&to->hw_addr_list, done->addr, to->addr_len,
                        addr_type ? addr_type : done->type);
        }
        return err;
    }
    netdev_notify(NETDEV_CHANGEADDR, to);
    return 0;
}
EXPORT_KSYM(dev_addr_add_multiple);

extern "C" int dev_addr_del_multiple(net_device *to, net_device *from, u8 addr_type) {
    ASSERT_RTNL();
    if (from->addr_len != to->addr_len)
        return -EINVAL;
    netdev_hw_addr *ha;
    list_for_each_entry(ha, &from->hw_addr_list.list, list)
        hw_addr_del(&to->hw_addr_list, ha->addr, to->addr_len, addr_type ? addr_type : ha->type);
    netdev_notify(NETDEV_CHANGEADDR, to);
    return 0;
}
EXPORT_KSYM(dev_addr_del_multiple);

// Secondary unicast addresses.

extern "C" void dev_unicast_init(net_device *dev) { hw_addr_init(&dev->unicast_list); }

extern "C" int dev_unicast_add(net_device *dev, const u8 *addr) {
    spin_lock_bh(&dev->addr_list_lock);
    int err = hw_addr_add(&dev->unicast_list, addr, dev->addr_len, NETDEV_HW_ADDR_T_UNICAST);
    if (!err)
        dev_update_rx_filter(dev);
    spin_unlock_bh(&dev->addr_list_lock);
    return err;
}
EXPORT_KSYM(dev_unicast_add);

extern "C" int dev_unicast_delete(net_device *dev, const u8 *addr) {
    spin_lock_bh(&dev->addr_list_lock);
    int err = hw_addr_del(&dev->unicast_list, addr, dev->addr_len, NETDEV_HW_ADDR_T_UNICAST);
    if (!err)
        dev_update_rx_filter(dev);
    spin_unlock_bh(&dev->addr_list_lock);
    return err;
}
EXPORT_KSYM(dev_unicast_delete);

extern "C" int dev_unicast_sync(net_device *to, net_device *from) {
    if (to->addr_len != from->addr_len)
        return -EINVAL;
    int err = 0;
    spin_lock_bh(&to->addr_list_lock);
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from->unicast_list.list, list) {
        if (!ha->synced) {
            err = hw_addr_add(&to->unicast_list, ha->addr, to->addr_len, ha->type);
            if (err)
                break;
            ha->synced = 1;
            ha->refcount++;
        } else if (ha->refcount == 1) {
            hw_addr_del(&to->unicast_list, ha->addr, to->addr_len, ha->type);
            hw_addr_del(&from->unicast_list, ha->addr, from->addr_len, ha->type);
        }
    }
    if (!err)
        dev_update_rx_filter(to);
    spin_unlock_bh(&to->addr_list_lock);
    return err;
}
EXPORT_KSYM(dev_unicast_sync);

extern "C" void dev_unicast_unsync(net_device *to, net_device *from) {
    if (to->addr_len != from->addr_len)
        return;
    spin_lock_bh(&from->addr_list_lock);
    spin_lock(&to->addr_list_lock);
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from->unicast_list.list, list) {
        if (!ha->synced)
            continue;
        hw_addr_del(&to->unicast_list, ha->addr, to->addr_len, ha->type);
        ha->synced = 0;
        hw_addr_del(&from->unicast_list, ha->addr, from->addr_len, ha->type);
    }
    dev_update_rx_filter(to);
    spin_unlock(&to->addr_list_lock);
    spin_unlock_bh(&from->addr_list_lock);
}
EXPORT_KSYM(dev_unicast_unsync);

extern "C" void dev_unicast_flush(net_device *dev) {
    spin_lock_bh(&dev->addr_list_lock);
    hw_addr_flush(&dev->unicast_list);
    spin_unlock_bh(&dev->addr_list_lock);
}

// Multicast addresses.

static int mc_addr_add(dev_addr_list **list, int *count, const u8 *addr, int alen, int glbl) {
    for (dev_addr_list *da = *list; da; da = da->next) {
        if (da->da_addrlen == alen && !memcmp(da->da_addr, addr, (size_t)alen)) {
            if (glbl) {
                if (da->da_gusers)
                    return 0;
                da->da_gusers = 1;
            }
            da->da_users++;
            return 0;
        }
    }
    if (alen > MAX_ADDR_LEN)
        return -EINVAL;
    dev_addr_list *da = (dev_addr_list *)kzalloc(sizeof(*da), GFP_ATOMIC);
    if (!da)
        return -ENOMEM;
    memcpy(da->da_addr, addr, (size_t)alen);
    da->da_addrlen = (u8)alen;
    da->da_users = 1;
    da->da_gusers = glbl ? 1 : 0;
    da->next = *list;
    *list = da;
    (*count)++;
    return 0;
}

static int mc_addr_delete(dev_addr_list **list, int *count, const u8 *addr, int alen, int glbl) {
    for (dev_addr_list **pp = list, *da; (da = *pp); pp = &da->next) {
        if (da->da_addrlen != alen || memcmp(da->da_addr, addr, (size_t)alen))
            continue;
        if (glbl) {
            if (!da->da_gusers)
                return -ENOENT;
            da->da_gusers = 0;
        }
        if (--da->da_users)
            return 0;
        *pp = da->next;
        kfree(da);
        (*count)--;
        return 0;
    }
    return -ENOENT;
}

extern "C" int dev_mc_add(net_device *dev, const u8 *addr, int alen, int glbl) {
    spin_lock_bh(&dev->addr_list_lock);
    int err = mc_addr_add(&dev->multicast_list, &dev->multicast_count, addr, alen, glbl);
    if (!err)
        dev_update_rx_filter(dev);
    spin_unlock_bh(&dev->addr_list_lock);
    return err;
}
EXPORT_KSYM(dev_mc_add);

extern "C" int dev_mc_delete(net_device *dev, const u8 *addr, int alen, int glbl) {
    spin_lock_bh(&dev->addr_list_lock);
    int err = mc_addr_delete(&dev->multicast_list, &dev->multicast_count, addr, alen, glbl);
    if (!err)
        dev_update_rx_filter(dev);
    spin_unlock_bh(&dev->addr_list_lock);
    return err;
}
EXPORT_KSYM(dev_mc_delete);

extern "C" int __dev_addr_sync(dev_addr_list **to, int *to_count, dev_addr_list **from,
                               int *from_count) {
    int err = 0;
    dev_addr_list *da = *from, *next;
    for (; da; da = next) {
        next = da->next;
        if (!da->da_synced) {
            err = mc_addr_add(to, to_count, da->da_addr, da->da_addrlen, 0);
            if (err < 0)
                break;
            da->da_synced = 1;
            da->da_users++;
        } else if (da->da_users == 1) {
            mc_addr_delete(to, to_count, da->da_addr, da->da_addrlen, 0);
            mc_addr_delete(from, from_count, da->da_addr, da->da_addrlen, 0);
        }
    }
    return err;
}
EXPORT_KSYM(__dev_addr_sync);

extern "C" void __dev_addr_unsync(dev_addr_list **to, int *to_count, dev_addr_list **from,
                                  int *from_count) {
    dev_addr_list *da = *from, *next;
    for (; da; da = next) {
        next = da->next;
        if (!da->da_synced)
            continue;
        mc_addr_delete(to, to_count, da->da_addr, da->da_addrlen, 0);
        da->da_synced = 0;
        mc_addr_delete(from, from_count, da->da_addr, da->da_addrlen, 0);
    }
}
EXPORT_KSYM(__dev_addr_unsync);

extern "C" int dev_mc_sync(net_device *to, net_device *from) {
    spin_lock_bh(&to->addr_list_lock);
    int err = __dev_addr_sync(&to->multicast_list, &to->multicast_count, &from->multicast_list,
                              &from->multicast_count);
    if (!err)
        dev_update_rx_filter(to);
    spin_unlock_bh(&to->addr_list_lock);
    return err;
}
EXPORT_KSYM(dev_mc_sync);

extern "C" void dev_mc_unsync(net_device *to, net_device *from) {
    spin_lock_bh(&from->addr_list_lock);
    spin_lock(&to->addr_list_lock);
    __dev_addr_unsync(&to->multicast_list, &to->multicast_count, &from->multicast_list,
                      &from->multicast_count);
    dev_update_rx_filter(to);
    spin_unlock(&to->addr_list_lock);
    spin_unlock_bh(&from->addr_list_lock);
}
EXPORT_KSYM(dev_mc_unsync);

extern "C" void __dev_addr_discard(net_device *dev) {
    spin_lock_bh(&dev->addr_list_lock);
    while (dev_addr_list *da = dev->multicast_list) {
        dev->multicast_list = da->next;
        if (da->da_users > da->da_gusers)
            printk("__dev_addr_discard: address leakage! da_users=%d\n", da->da_users);
        kfree(da);
    }
    dev->multicast_count = 0;
    spin_unlock_bh(&dev->addr_list_lock);
}
