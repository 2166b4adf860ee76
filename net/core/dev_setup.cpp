// Moves of registered devices between namespaces (the general move with
// its name and index checks, and the in-place VRF move), what becomes of
// a dying namespace's devices, the boot-time I/O settings of "netdev=" and
// "ether=", and the start-up of the device core.
#include <net/if.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <net/soft_netdev.h>
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "dev_internal.h"

// Namespace moves.

static int netdev_move_allowed(net_device *dev, net_namespace *net) {
    if ((dev->features & NETIF_F_NETNS_LOCAL) || dev->reg_state != NETREG_REGISTERED)
        return -EINVAL;
    return net_eq(dev_net(dev), net) ? 0 : 1;
}

// Out of its namespace: closed, unlinked, its discipline and multicast
// list gone, the listeners told it went.
static void netdev_leave_net(net_device *dev, bool batch) {
    dev_close(dev);
    netdev_unlink_from_net(dev);
    synchronize_net();
    qdisc_shutdown_device(dev);
    netdev_notify(NETDEV_UNREGISTER, dev);
    if (batch) {
        netdev_notify(NETDEV_UNREGISTER_BATCH, dev);
        dev_unicast_flush(dev);
    }
    __dev_addr_discard(dev);
}

// Name and index lookups of a VRF namespace search every VRF namespace, so
// the device finds itself there: that is no collision.
static bool netdev_name_taken(net_namespace *net, net_device *dev) {
    net_device *other = __dev_get_by_name(net, dev->name);
    return other && other != dev;
}

static bool netdev_index_taken(net_namespace *net, net_device *dev) {
    net_device *other = __dev_get_by_index(net, dev->ifindex);
    return other && other != dev;
}

extern "C" int dev_change_net_namespace(net_device *dev, net_namespace *net, const char *pattern) {
    ASSERT_RTNL();
    int ret = netdev_move_allowed(dev, net);
    if (ret <= 0)
        return ret;
    char name[IFNAMSIZ];
    memcpy(name, dev->name, IFNAMSIZ);
    if (netdev_name_taken(net, dev)) {
        if (!pattern || netdev_claim_name(net, pattern, name, true) < 0)
            return -EEXIST;
    }
    netdev_leave_net(dev, true);
    memcpy(dev->name, name, IFNAMSIZ);
    dev->owner_net = net;
    if (netdev_index_taken(net, dev)) {
        int old = dev->ifindex;
        dev->ifindex = netdev_next_ifindex(net);
        if (dev->iflink == old)
            dev->iflink = dev->ifindex;
    }
    int err = device_rename(&dev->parent_dev, dev->name);
    WARN_ON(err);
    netdev_link_into_net(dev);
    netdev_notify(NETDEV_REGISTER, dev);
    rtnl_announce_link(RTM_NEWLINK, dev, ~0u);
    synchronize_net();
    return 0;
}
EXPORT_KSYM(dev_change_net_namespace);

extern "C" int dev_move_to_net(net_device *dev, net_namespace *net) {
    ASSERT_RTNL();
    int ret = netdev_move_allowed(dev, net);
    if (ret <= 0)
        return ret;
    netdev_leave_net(dev, false);
    dev->owner_net = net;
    netdev_link_into_net(dev);
    netdev_notify(NETDEV_REGISTER, dev);
    synchronize_net();
    return 0;
}
EXPORT_KSYM(dev_move_to_net);

// Per-namespace device lists and hashes.

static hlist_head *netdev_hash_alloc(void) {
    hlist_head *h = (hlist_head *)kmalloc(sizeof(hlist_head) * NETDEV_HASHENTRIES, GFP_KERNEL);
    if (h)
        for (int i = 0; i < NETDEV_HASHENTRIES; i++)
            INIT_HLIST_HEAD(&h[i]);
    return h;
}

static int netdev_net_init(net_namespace *net) {
    INIT_LIST_HEAD(&net->dev_list);
    net->dev_name_hash = netdev_hash_alloc();
    net->dev_index_hash = netdev_hash_alloc();
    if (!net->dev_name_hash || !net->dev_index_hash) {
        kfree(net->dev_name_hash);
        kfree(net->dev_index_hash);
        return -ENOMEM;
    }
    return 0;
}

static void netdev_net_exit(net_namespace *net) {
    kfree(net->dev_name_hash);
    kfree(net->dev_index_hash);
    net->dev_name_hash = net->dev_index_hash = nullptr;
}

static pernet_ops netdev_net_ops = { .init = netdev_net_init, .exit = netdev_net_exit };

// A dying namespace gives its hardware devices back to the initial one,
// named after their index.
static void default_device_exit(net_namespace *net) {
    rtnl_lock();
    net_device *dev, *tmp;
    for_each_netdev_safe(net, dev, tmp) {
        if ((dev->features & NETIF_F_NETNS_LOCAL) || dev->link_kind_ops)
            continue;
        char fallback[IFNAMSIZ];
        snprintf(fallback, IFNAMSIZ, "dev%d", dev->ifindex);
        int err = dev_change_net_namespace(dev, &init_net, fallback);
        if (err) {
            printk(KERN_EMERG "%s: failed to move %s to init_net: %d\n", "default_device_exit",
                   dev->name, err);
            BUG();
        }
    }
    rtnl_unlock();
}

// What is left goes in one batch, through its link kind where it has one.
static void netdev_exit_batch_unregister(list_head *net_list) {
    LIST_HEAD(dev_kill_list);
    rtnl_lock();
    net_namespace *net;
    list_for_each_entry(net, net_list, exit_list) {
        net_device *dev, *tmp;
        for_each_netdev_safe(net, dev, tmp) {
            if (dev->link_kind_ops)
                dev->link_kind_ops->dellink(dev, &dev_kill_list);
            else
                unregister_netdevice_queue(dev, &dev_kill_list);
        }
    }
    unregister_netdevice_many(&dev_kill_list);
    // The loopback went with the rest.
    list_for_each_entry(net, net_list, exit_list)
        net->loopback_dev = nullptr;
    rtnl_unlock();
}

static pernet_ops loopback_net_ops = { .init = loopback_net_init };

static pernet_ops netdev_exit_ops = {
    .exit = default_device_exit,
    .exit_batch = netdev_exit_batch_unregister,
};

// Boot settings.

static netdev_boot_slot netdev_boot_map[NETDEV_BOOT_SETUP_MAX];

static bool boot_slot_free(const netdev_boot_slot *s) { return !s->name[0] || s->name[0] == ' '; }

int netdev_boot_store(netdev_boot_slot *map, const char *text) {
    int ints[5] = {};
    const char *name = get_options(text, ARRAY_SIZE(ints), ints);
    for (int i = 0; i < NETDEV_BOOT_SETUP_MAX; i++) {
        netdev_boot_slot *s = &map[i];
        if (!boot_slot_free(s))
            continue;
        memset(s, 0, sizeof(*s));
        strlcpy(s->name, name, IFNAMSIZ);
        s->map.irq = (u8)ints[1];
        s->map.base_addr = (u16)ints[2];
        s->map.mem_start = (u32)ints[3];
        s->map.mem_end = (u32)ints[4];
        return 1;
    }
    return 0;
}

int netdev_boot_check(const netdev_boot_slot *map, net_device *dev) {
    for (int i = 0; i < NETDEV_BOOT_SETUP_MAX; i++) {
        const netdev_boot_slot *s = &map[i];
        if (boot_slot_free(s) || strncmp(dev->name, s->name, IFNAMSIZ))
            continue;
        dev->irq_line = s->map.irq;
        dev->io_base = s->map.base_addr;
        dev->shared_mem_start = s->map.mem_start;
        dev->shared_mem_end = s->map.mem_end;
        return 1;
    }
    return 0;
}

extern "C" int netdev_boot_setup_check(net_device *dev) { return netdev_boot_check(netdev_boot_map, dev); }
EXPORT_KSYM(netdev_boot_setup_check);

extern "C" unsigned long netdev_boot_probe_base(const char *prefix, int unit) {
    char name[IFNAMSIZ];
    snprintf(name, IFNAMSIZ, "%s%d", prefix, unit);
    if (__dev_get_by_name(&init_net, name))
        return 1;
    for (int i = 0; i < NETDEV_BOOT_SETUP_MAX; i++)
        if (!strcmp(name, netdev_boot_map[i].name))
            return netdev_boot_map[i].map.base_addr;
    return 0;
}
EXPORT_KSYM(netdev_boot_probe_base);

static int __init netdev_boot_setup(char *text) { return netdev_boot_store(netdev_boot_map, text); }
__setup_param("netdev=", netdev, netdev_boot_setup, 0);
__setup_param("ether=", ether, netdev_boot_setup, 0);

// Start-up.

extern "C" int __init netdev_core_init(void) {
    BUG_ON(!netdev_boot_phase);
    if (dev_proc_init())
        return -ENOMEM;
    if (netdev_sysfs_init())
        return -ENOMEM;
    netdev_handlers_init();
    linkwatch_init();
    if (register_pernet_subsys(&netdev_net_ops))
        return -ENOMEM;
    netdev_rx_start();
    netdev_boot_phase = false;
    // The loopback comes first: it is every namespace's first device, and
    // the device-exit entry, run before it at a namespace's end, removes it
    // with the rest.
    if (register_pernet_device(&loopback_net_ops) || register_pernet_device(&netdev_exit_ops))
        return -ENOMEM;
    netdev_tx_start();
    if (dev_mcast_init())
        return -ENOMEM;
    return 0;
}
subsys_initcall(netdev_core_init);
