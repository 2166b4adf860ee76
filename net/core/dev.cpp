// The network-device registry: allocation and freeing of devices, names
// and interface indexes under the VRF rule (every namespace with a VRF id
// shares one name and index space), registration and unregistration with
// the wait for the last holder, the device notifier chain and the lookups.
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/cmdline.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/kmod.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/timer.h>

#include "dev_internal.h"

DEFINE_RWLOCK(dev_base_lock);
EXPORT_KSYM(dev_base_lock);

static RAW_NOTIFIER_HEAD(netdev_chain);

// Set until netdev_core_init ends it: no registration runs before.
bool netdev_boot_phase = true;

// Unregistrations to finish when the routing-netlink mutex goes.
LIST_HEAD(net_todo_list);

static unsigned int dev_name_hash_of(const char *name) {
    u32 h = 0;
    for (int i = 0; i < IFNAMSIZ && name[i]; i++) {
        u32 c = (u8)name[i];
        h = (h + (c << 4) + (c >> 4)) * 11;
    }
    return (h * 0x9E370001u) >> (32 - NETDEV_HASHBITS);
}

static hlist_head *dev_name_bucket(net_namespace *net, const char *name) {
    return &net->dev_name_hash[dev_name_hash_of(name)];
}

static hlist_head *dev_index_bucket(net_namespace *net, int ifindex) {
    return &net->dev_index_hash[ifindex & (NETDEV_HASHENTRIES - 1)];
}

// The namespaces a lookup from net searches: its own when it has no VRF
// id, else every namespace that has one, in list order.
template <typename Fn>
static net_device *dev_vrf_search(net_namespace *net, Fn &&in_one) {
    if (net->vrfid == NETNS_VRFID_NONE)
        return in_one(net);
    net_namespace *n;
    list_for_each_entry_rcu(n, &net_namespace_list, list) {
        if (n->vrfid == NETNS_VRFID_NONE || !n->dev_name_hash)
            continue;
        net_device *dev = in_one(n);
        if (dev)
            return dev;
    }
    return nullptr;
}

void netdev_link_into_net(net_device *dev) {
    net_namespace *net = dev_net(dev);
    write_lock_bh(&dev_base_lock);
    list_add_tail_rcu(&dev->dev_list_link, &net->dev_list);
    net->dev_list_seq++;
    hlist_add_head_rcu(&dev->name_hash_link, dev_name_bucket(net, dev->name));
    hlist_add_head_rcu(&dev->index_hash_link, dev_index_bucket(net, dev->ifindex));
    write_unlock_bh(&dev_base_lock);
}

void netdev_unlink_from_net(net_device *dev) {
    write_lock_bh(&dev_base_lock);
    list_del_rcu(&dev->dev_list_link);
    dev_net(dev)->dev_list_seq++;
    hlist_del_rcu(&dev->name_hash_link);
    hlist_del_rcu(&dev->index_hash_link);
    write_unlock_bh(&dev_base_lock);
}

// Lookups.

extern "C" net_device *__dev_get_by_name(net_namespace *net, const char *name) {
    return dev_vrf_search(net, [&](net_namespace *n) -> net_device * {
        net_device *dev;
        hlist_for_each_entry_rcu(dev, dev_name_bucket(n, name), name_hash_link)
            if (!strncmp(dev->name, name, IFNAMSIZ))
                return dev;
        return nullptr;
    });
}
EXPORT_KSYM(__dev_get_by_name);

extern "C" net_device *dev_get_by_name_rcu(net_namespace *net, const char *name) {
    return __dev_get_by_name(net, name);
}
EXPORT_KSYM(dev_get_by_name_rcu);

extern "C" net_device *dev_get_by_name(net_namespace *net, const char *name) {
    rcu_read_lock();
    net_device *dev = dev_get_by_name_rcu(net, name);
    if (dev)
        dev_hold(dev);
    rcu_read_unlock();
    return dev;
}
EXPORT_KSYM(dev_get_by_name);

extern "C" net_device *__dev_get_by_index(net_namespace *net, int ifindex) {
    return dev_vrf_search(net, [&](net_namespace *n) -> net_device * {
        net_device *dev;
        hlist_for_each_entry_rcu(dev, dev_index_bucket(n, ifindex), index_hash_link)
            if (dev->ifindex == ifindex)
                return dev;
        return nullptr;
    });
}
EXPORT_KSYM(__dev_get_by_index);

extern "C" net_device *dev_get_by_index_rcu(net_namespace *net, int ifindex) {
    return __dev_get_by_index(net, ifindex);
}
EXPORT_KSYM(dev_get_by_index_rcu);

extern "C" net_device *dev_get_by_index(net_namespace *net, int ifindex) {
    rcu_read_lock();
    net_device *dev = dev_get_by_index_rcu(net, ifindex);
    if (dev)
        dev_hold(dev);
    rcu_read_unlock();
    return dev;
}
EXPORT_KSYM(dev_get_by_index);

static net_device *dev_opqindex_walk(u32 opqindex) {
    net_namespace *net;
    list_for_each_entry_rcu(net, &net_namespace_list, list) {
        if (net->vrfid == NETNS_VRFID_NONE)
            continue;
        net_device *dev;
        list_for_each_entry(dev, &net->dev_list, dev_list_link)
            if (dev->opaque_index == opqindex)
                return dev;
    }
    return nullptr;
}

// The product's modules call this form, which takes no reference: the
// device stays valid only while the caller holds the routing-netlink lock
// or an RCU read side around the call and its use of the result.
extern "C" net_device *dev_get_by_opqindex(u32 opqindex) {
    read_guard g(&dev_base_lock);
    return dev_opqindex_walk(opqindex);
}
EXPORT_KSYM(dev_get_by_opqindex);

// ... and this one takes a reference the caller drops.
extern "C" net_device *dev_get_by_opqindex_ref(u32 opqindex) {
    read_guard g(&dev_base_lock);
    net_device *dev = dev_opqindex_walk(opqindex);
    if (dev)
        dev_hold(dev);
    return dev;
}
EXPORT_KSYM(dev_get_by_opqindex_ref);

extern "C" net_device *dev_getbyhwaddr(net_namespace *net, unsigned short type, const u8 *ha) {
    ASSERT_RTNL();
    net_device *dev;
    for_each_netdev(net, dev)
        if (dev->type == type && !memcmp(dev->hw_addr, ha, dev->addr_len))
            return dev;
    return nullptr;
}
EXPORT_KSYM(dev_getbyhwaddr);

extern "C" net_device *__dev_getfirstbyhwtype(net_namespace *net, unsigned short type) {
    ASSERT_RTNL();
    net_device *dev;
    for_each_netdev(net, dev)
        if (dev->type == type)
            return dev;
    return nullptr;
}
EXPORT_KSYM(__dev_getfirstbyhwtype);

extern "C" net_device *dev_getfirstbyhwtype(net_namespace *net, unsigned short type) {
    rtnl_lock();
    net_device *dev = __dev_getfirstbyhwtype(net, type);
    if (dev)
        dev_hold(dev);
    rtnl_unlock();
    return dev;
}
EXPORT_KSYM(dev_getfirstbyhwtype);

extern "C" net_device *dev_get_by_flags(net_namespace *net, unsigned short flags,
                                        unsigned short mask) {
    read_guard g(&dev_base_lock);
    net_device *dev;
    for_each_netdev(net, dev) {
        if (((dev->flags ^ flags) & mask) == 0) {
            dev_hold(dev);
            return dev;
        }
    }
    return nullptr;
}
EXPORT_KSYM(dev_get_by_flags);

extern "C" char *netdev_parent_driver_name(net_device *dev, char *buf, size_t len) {
    buf[0] = 0;
    device *parent = dev->parent_dev.parent;
    if (parent && parent->driver && parent->driver->name)
        strlcpy(buf, parent->driver->name, len);
    return buf;
}

extern "C" void dev_load(net_namespace *net, const char *name) {
    rcu_read_lock();
    net_device *dev = dev_get_by_name_rcu(net, name);
    rcu_read_unlock();
    if (dev)
        return;
    int no_module = 1;
    if (capable(CAP_NET_ADMIN))
        no_module = __request_module(true, "netdev-%s", name);
    if (no_module && capable(CAP_SYS_MODULE) && !__request_module(true, "%s", name))
        printk(KERN_ERR "Loading kernel module for a network device with CAP_SYS_MODULE "
                        "(deprecated).  Use CAP_NET_ADMIN and alias netdev-%s instead\n",
               name);
}
EXPORT_KSYM(dev_load);

// Names.

extern "C" int dev_valid_name(const char *name) {
    if (*name == '\0')
        return 0;
    if (strnlen(name, IFNAMSIZ) == IFNAMSIZ)
        return 0;
    if (!strcmp(name, ".") || !strcmp(name, ".."))
        return 0;
    for (; *name; name++)
        if (*name == '/' || *name == ' ' || *name == '\t' || *name == '\n' || *name == '\r' ||
            *name == '\v' || *name == '\f')
            return 0;
    return 1;
}
EXPORT_KSYM(dev_valid_name);

#define NETDEV_MAX_UNITS 32768

extern "C" int netdev_alloc_unit(net_namespace *net, const char *name, char *buf) {
    const char *p = strnchr(name, IFNAMSIZ - 1, '%');
    int unit = 0;
    if (p) {
        // One conversion, and it must be %d.
        if (p[1] != 'd' || strchr(p + 2, '%'))
            return -EINVAL;
        unsigned long *inuse = (unsigned long *)get_zeroed_page(GFP_ATOMIC);
        if (!inuse)
            return -ENOMEM;
        net_device *d;
        for_each_netdev(net, d) {
            int i;
            if (!sscanf(d->name, name, &i) || i < 0 || i >= NETDEV_MAX_UNITS)
                continue;
            char check[IFNAMSIZ];
            snprintf(check, IFNAMSIZ, name, i);
            if (!strncmp(check, d->name, IFNAMSIZ))
                __set_bit(i, inuse);
        }
        unit = (int)find_first_zero_bit(inuse, NETDEV_MAX_UNITS);
        free_page((unsigned long)inuse);
    }
    snprintf(buf, IFNAMSIZ, name, unit);
    if (!__dev_get_by_name(net, buf))
        return unit;
    return -ENFILE;
}

extern "C" int dev_alloc_name(net_device *dev, const char *name) {
    char buf[IFNAMSIZ];
    int ret = netdev_alloc_unit(dev_net(dev), name, buf);
    if (ret >= 0)
        strlcpy(dev->name, buf, IFNAMSIZ);
    return ret;
}
EXPORT_KSYM(dev_alloc_name);

extern "C" int netdev_claim_name(net_namespace *net, const char *name, char *buf,
                                 bool allow_pattern) {
    if (!dev_valid_name(name))
        return -EINVAL;
    if (allow_pattern && strchr(name, '%'))
        return netdev_alloc_unit(net, name, buf);
    if (__dev_get_by_name(net, name))
        return -EEXIST;
    if (buf != name)
        strlcpy(buf, name, IFNAMSIZ);
    return 0;
}

extern "C" int netdev_rename(net_device *dev, const char *newname) {
    ASSERT_RTNL();
    if (dev->flags & IFF_UP)
        return -EBUSY;
    if (!strncmp(newname, dev->name, IFNAMSIZ))
        return 0;
    char oldname[IFNAMSIZ];
    memcpy(oldname, dev->name, IFNAMSIZ);
    int err = netdev_claim_name(dev_net(dev), newname, dev->name, true);
    if (err < 0)
        return err;
    int ret = err;
    int first_err = 0;
    for (bool rollback = false;; rollback = true) {
        err = device_rename(&dev->parent_dev, dev->name);
        if (err) {
            memcpy(dev->name, oldname, IFNAMSIZ);
            return err;
        }
        write_lock_bh(&dev_base_lock);
        hlist_del_rcu(&dev->name_hash_link);
        write_unlock_bh(&dev_base_lock);
        synchronize_rcu();
        write_lock_bh(&dev_base_lock);
        hlist_add_head_rcu(&dev->name_hash_link, dev_name_bucket(dev_net(dev), dev->name));
        write_unlock_bh(&dev_base_lock);
        err = notifier_to_errno(netdev_notify(NETDEV_CHANGENAME, dev));
        if (!err)
            return rollback ? first_err : ret;
        if (rollback) {
            printk(KERN_ERR "%s: name change rollback failed: %d.\n", dev->name, err);
            return first_err;
        }
        first_err = err;
        memcpy(dev->name, oldname, IFNAMSIZ);
    }
}
EXPORT_KSYM(netdev_rename);

extern "C" int netdev_set_ifalias(net_device *dev, const char *alias, size_t len) {
    ASSERT_RTNL();
    if (len >= IFALIASZ)
        return -EINVAL;
    if (!len) {
        kfree(dev->ifalias);
        dev->ifalias = nullptr;
        return 0;
    }
    char *a = (char *)krealloc(dev->ifalias, len + 1, GFP_KERNEL);
    if (!a)
        return -ENOMEM;
    dev->ifalias = a;
    memcpy(a, alias, len);
    a[len] = 0;
    return (int)len;
}
EXPORT_KSYM(netdev_set_ifalias);

// Allocation.

extern "C" net_device *alloc_netdev_mq(int sizeof_priv, const char *name,
                                       void (*setup)(net_device *), unsigned int queue_count) {
    BUG_ON(strlen(name) >= IFNAMSIZ);
    size_t alloc_size = ALIGN(sizeof(net_device), (size_t)NETDEV_ALIGN) + (size_t)sizeof_priv +
                        NETDEV_ALIGN - 1;
    char *p = (char *)kzalloc(alloc_size, GFP_KERNEL);
    if (!p) {
        printk(KERN_ERR "alloc_netdev: Unable to allocate device.\n");
        return nullptr;
    }
    dev_queue *tx = nullptr;
    if (queue_count <= 0xffffffffu / sizeof(dev_queue))
        tx = (dev_queue *)kzalloc(sizeof(dev_queue) * queue_count, GFP_KERNEL);
    if (!tx) {
        printk(KERN_ERR "alloc_netdev: Unable to allocate tx qdiscs.\n");
        kfree(p);
        return nullptr;
    }
    net_device *dev = (net_device *)ALIGN((unsigned long)p, (unsigned long)NETDEV_ALIGN);
    dev->alloc_pad = (u16)((char *)dev - p);
    if (dev_addr_init(dev)) {
        kfree(tx);
        kfree(p);
        return nullptr;
    }
    dev_unicast_init(dev);
    INIT_LIST_HEAD(&dev->napi_list);
    INIT_LIST_HEAD(&dev->unreg_link);
    INIT_LIST_HEAD(&dev->link_watch_link);
    dev->owner_net = &init_net;
    dev->gso_max_size = 65536;
    dev->tx_queues = tx;
    dev->tx_queue_count = dev->tx_queue_active = queue_count;
    for (unsigned i = 0; i < queue_count; i++)
        tx[i].dev = dev;
    dev->private_flags = IFF_XMIT_DST_RELEASE;
    __raw_spin_lock_init(&dev->tx_global_lock, "&(&dev->tx_global_lock)->rlock", nullptr);
    setup(dev);
    strlcpy(dev->name, name, IFNAMSIZ);
    return dev;
}
EXPORT_KSYM(alloc_netdev_mq);

static void netdev_free_memory(net_device *dev) { kfree((char *)dev - dev->alloc_pad); }

extern "C" void free_netdev(net_device *dev) {
    kfree(dev->tx_queues);
    dev->tx_queues = nullptr;
    dev_addr_flush(dev);
    napi *n, *tmp;
    list_for_each_entry_safe(n, tmp, &dev->napi_list, dev_napi_link)
        netif_napi_del(n);
    if (dev->reg_state == NETREG_UNINITIALIZED) {
        kfree(dev->ifalias);
        netdev_free_memory(dev);
        return;
    }
    BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
    dev->reg_state = NETREG_RELEASED;
    // The class's release frees the memory with the last reference.
    put_device(&dev->parent_dev);
}
EXPORT_KSYM(free_netdev);

extern "C" void init_dummy_netdev(net_device *dev) {
    memset(dev, 0, sizeof(net_device));
    dev->reg_state = NETREG_DUMMY;
    atomic_set(&dev->ref_count, 1);
    INIT_LIST_HEAD(&dev->napi_list);
    set_bit(LINK_STATE_PRESENT, &dev->link_state);
    set_bit(LINK_STATE_START, &dev->link_state);
}
EXPORT_KSYM_GPL(init_dummy_netdev);

// Notifiers.

extern "C" int netdev_notify(unsigned long val, net_device *dev) {
    ASSERT_RTNL();
    return raw_notifier_call_chain(&netdev_chain, val, dev);
}
EXPORT_KSYM(netdev_notify);

extern "C" void netdev_state_change(net_device *dev) {
    if (dev->flags & IFF_UP) {
        netdev_notify(NETDEV_CHANGE, dev);
        rtnl_announce_link(RTM_NEWLINK, dev, 0);
    }
}
EXPORT_KSYM(netdev_state_change);

extern "C" void netdev_features_change(net_device *dev) { netdev_notify(NETDEV_FEAT_CHANGE, dev); }
EXPORT_KSYM(netdev_features_change);

extern "C" void netdev_bonding_change(net_device *dev, unsigned long event) {
    netdev_notify(event, dev);
}
EXPORT_KSYM(netdev_bonding_change);

extern "C" int register_netdevice_notifier(notifier_entry *nb) {
    rtnl_lock();
    int err = raw_notifier_chain_register(&netdev_chain, nb);
    if (err || netdev_boot_phase) {
        rtnl_unlock();
        return err;
    }
    net_namespace *net;
    net_device *dev, *last = nullptr;
    for_each_net(net) {
        for_each_netdev(net, dev) {
            err = notifier_to_errno(nb->notifier_call(nb, NETDEV_REGISTER, dev));
            if (err) {
                last = dev;
                goto rollback;
            }
            if (dev->flags & IFF_UP)
                nb->notifier_call(nb, NETDEV_UP, dev);
        }
    }
    rtnl_unlock();
    return 0;

rollback:
    // Exactly the devices announced before the failing one.
    for_each_net(net) {
        for_each_netdev(net, dev) {
            if (dev == last)
                goto undone;
            if (dev->flags & IFF_UP) {
                nb->notifier_call(nb, NETDEV_GOING_DOWN, dev);
                nb->notifier_call(nb, NETDEV_DOWN, dev);
            }
            nb->notifier_call(nb, NETDEV_UNREGISTER, dev);
            nb->notifier_call(nb, NETDEV_UNREGISTER_BATCH, dev);
        }
    }
undone:
    raw_notifier_chain_unregister(&netdev_chain, nb);
    rtnl_unlock();
    return err;
}
EXPORT_KSYM(register_netdevice_notifier);

extern "C" int unregister_netdevice_notifier(notifier_entry *nb) {
    rtnl_lock();
    int err = raw_notifier_chain_unregister(&netdev_chain, nb);
    rtnl_unlock();
    return err;
}
EXPORT_KSYM(unregister_netdevice_notifier);

// Registration.

static int ifindex_counter;

extern "C" int netdev_next_ifindex(net_namespace *net) {
    for (;;) {
        if (++ifindex_counter <= 0)
            ifindex_counter = 1;
        if (!__dev_get_by_index(net, ifindex_counter))
            return ifindex_counter;
    }
}

// Checksum features that contradict each other are dropped.
static u32 netdev_repair_features(net_device *dev, u32 features) {
    if ((features & NETIF_F_HW_CSUM) && (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
        printk(KERN_NOTICE "%s: mixed HW and IP checksum settings.\n", dev->name);
        features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    }
    if ((features & NETIF_F_NO_CSUM) &&
        (features & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
        printk(KERN_NOTICE "%s: mixed no checksumming and other settings.\n", dev->name);
        features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM);
    }
    features = netdev_fix_features(features, dev->name);
    if (features & NETIF_F_SG)
        features |= NETIF_F_GSO;
    return features;
}

static void netdev_init_queue_locks(net_device *dev) {
    for (unsigned i = 0; i < dev->tx_queue_count; i++) {
        dev_queue *q = &dev->tx_queues[i];
        __raw_spin_lock_init(&q->_xmit_lock, "&(&dev_queue->_xmit_lock)->rlock", nullptr);
        q->xmit_lock_owner = XMIT_OWNER_NONE;
    }
    dev_queue *rx = &dev->rx_queue_rec;
    rx->dev = dev;
    __raw_spin_lock_init(&rx->_xmit_lock, "&(&dev_queue->_xmit_lock)->rlock", nullptr);
    rx->xmit_lock_owner = XMIT_OWNER_NONE;
}

static void netdev_unregister_batch_core(list_head *head);

extern "C" int register_netdevice(net_device *dev) {
    BUG_ON(netdev_boot_phase);
    ASSERT_RTNL();
    BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
    net_namespace *net = dev_net(dev);
    BUG_ON(!net);

    __raw_spin_lock_init(&dev->addr_list_lock, "&(&dev->addr_list_lock)->rlock", nullptr);
    netdev_init_queue_locks(dev);
    dev->iflink = -1;
    if (dev->dev_ops && dev->dev_ops->init) {
        int ret = dev->dev_ops->init(dev);
        if (ret)
            return ret > 0 ? -EIO : ret;
    }
    int ret = netdev_claim_name(net, dev->name, dev->name, false);
    if (ret)
        goto err_uninit;
    dev->ifindex = netdev_next_ifindex(net);
    if (dev->iflink == -1)
        dev->iflink = dev->ifindex;
    dev->features = netdev_repair_features(dev, dev->features);

    ret = notifier_to_errno(netdev_notify(NETDEV_POST_INIT, dev));
    if (ret)
        goto err_uninit;
    ret = netdev_sysfs_add(dev);
    if (ret)
        goto err_uninit;

    dev->reg_state = NETREG_REGISTERED;
    set_bit(LINK_STATE_PRESENT, &dev->link_state);
    qdisc_init_device(dev);
    dev_hold(dev);
    netdev_link_into_net(dev);
    ret = notifier_to_errno(netdev_notify(NETDEV_REGISTER, dev));
    if (ret) {
        LIST_HEAD(single);
        list_add(&dev->unreg_link, &single);
        netdev_unregister_batch_core(&single);
        list_del_init(&dev->unreg_link);
        dev->reg_state = NETREG_UNREGISTERED;
        // The hold the sysfs removal took, which no finishing drops here.
        put_device(&dev->parent_dev);
    }
    rtnl_announce_link(RTM_NEWLINK, dev, ~0u);
    return ret;

err_uninit:
    if (dev->dev_ops && dev->dev_ops->uninit)
        dev->dev_ops->uninit(dev);
    return ret;
}
EXPORT_KSYM(register_netdevice);

extern "C" int register_netdev(net_device *dev) {
    rtnl_lock();
    int err = 0;
    if (strchr(dev->name, '%')) {
        err = dev_alloc_name(dev, dev->name);
        if (err > 0)
            err = 0;
    }
    if (err >= 0)
        err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}
EXPORT_KSYM(register_netdev);

extern "C" void synchronize_net(void) { synchronize_rcu(); }
EXPORT_KSYM(synchronize_net);

static void netdev_unregister_batch_core(list_head *head) {
    BUG_ON(netdev_boot_phase);
    net_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, head, unreg_link) {
        if (dev->reg_state == NETREG_UNINITIALIZED) {
            printk(KERN_DEBUG "unregister_netdevice: device %s/%p never was registered\n",
                   dev->name, dev);
            WARN_ON(1);
            list_del_init(&dev->unreg_link);
            continue;
        }
        BUG_ON(dev->reg_state != NETREG_REGISTERED);
        dev_close(dev);
        netdev_unlink_from_net(dev);
        dev->reg_state = NETREG_UNREGISTERING;
    }
    synchronize_net();
    list_for_each_entry(dev, head, unreg_link) {
        qdisc_shutdown_device(dev);
        netdev_notify(NETDEV_UNREGISTER, dev);
        dev_unicast_flush(dev);
        __dev_addr_discard(dev);
        if (dev->dev_ops && dev->dev_ops->uninit)
            dev->dev_ops->uninit(dev);
        WARN_ON(dev->master_dev);
        netdev_sysfs_remove(dev);
    }
    if (!list_empty(head)) {
        netdev_notify(NETDEV_UNREGISTER_BATCH, list_first_entry(head, net_device, unreg_link));
        synchronize_net();
        list_for_each_entry(dev, head, unreg_link)
            dev_put(dev);
    }
}

extern "C" void unregister_netdevice_queue(net_device *dev, list_head *head) {
    ASSERT_RTNL();
    if (head) {
        list_move_tail(&dev->unreg_link, head);
        return;
    }
    LIST_HEAD(single);
    list_add(&dev->unreg_link, &single);
    netdev_unregister_batch_core(&single);
    list_del_init(&dev->unreg_link);
    if (dev->reg_state == NETREG_UNREGISTERING)
        list_add_tail(&dev->pending_link, &net_todo_list);
}
EXPORT_KSYM(unregister_netdevice_queue);

extern "C" void unregister_netdevice_many(list_head *head) {
    if (list_empty(head))
        return;
    netdev_unregister_batch_core(head);
    net_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, head, unreg_link) {
        list_del_init(&dev->unreg_link);
        list_add_tail(&dev->pending_link, &net_todo_list);
    }
}
EXPORT_KSYM(unregister_netdevice_many);

extern "C" void unregister_netdev(net_device *dev) {
    rtnl_lock();
    unregister_netdevice_queue(dev, nullptr);
    rtnl_unlock();
}
EXPORT_KSYM(unregister_netdev);

// Waits for the last holder, announcing the unregistration again every
// second and reporting every 10 s.
static void netdev_wait_allrefs(net_device *dev) {
    unsigned long rebroadcast_time = jiffies, warning_time = jiffies;
    linkwatch_drop_dev(dev);
    while (atomic_read(&dev->ref_count) != 0) {
        if (time_after(jiffies, rebroadcast_time + 1 * HZ)) {
            rtnl_lock();
            netdev_notify(NETDEV_UNREGISTER, dev);
            if (test_bit(LINK_STATE_LINKWATCH_PENDING, &dev->link_state))
                linkwatch_flush();
            rtnl_mutex_release();
            rebroadcast_time = jiffies;
        }
        msleep(250);
        if (time_after(jiffies, warning_time + 10 * HZ)) {
            printk(KERN_EMERG "unregister_netdevice: waiting for %s to become free. "
                              "Usage count = %d\n",
                   dev->name, atomic_read(&dev->ref_count));
            warning_time = jiffies;
        }
    }
}

extern "C" void netdev_finish_unregistrations(void) {
    LIST_HEAD(list);
    list_replace_init(&net_todo_list, &list);
    rtnl_mutex_release();
    while (!list_empty(&list)) {
        net_device *dev = list_first_entry(&list, net_device, pending_link);
        list_del(&dev->pending_link);
        if (dev->reg_state != NETREG_UNREGISTERING) {
            printk(KERN_ERR "network todo '%s' but state %d\n", dev->name, (int)dev->reg_state);
            dump_stack();
            continue;
        }
        dev->reg_state = NETREG_UNREGISTERED;
        netdev_backlog_flush(dev);
        netdev_wait_allrefs(dev);
        BUG_ON(atomic_read(&dev->ref_count));
        WARN_ON(dev->ip_ptr);
        WARN_ON(dev->ip6_ptr);
        WARN_ON(dev->packet_ptr);
        if (dev->dev_destructor)
            dev->dev_destructor(dev);
        // The hold the sysfs removal took.
        put_device(&dev->parent_dev);
    }
}
