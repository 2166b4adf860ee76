// Per-device IPv4 configuration: the 24-value vectors of each device and
// of each namespace's "all" and "default", the conf sysctl directories,
// "ip_forward", and the propagation of "default" to devices.
#include <net/inetdevice.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/netdevice.h>
#include <net/rtnetlink.h>
#include <net/route.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>

#define CONF_INIT(attr, v) [IPV4_DEVCONF_##attr - 1] = (v)

ipv4_devconf ipv4_devconf_all = {
    .sysctl = nullptr,
    .data = { CONF_INIT(ACCEPT_REDIRECTS, 1), CONF_INIT(SEND_REDIRECTS, 1),
              CONF_INIT(SECURE_REDIRECTS, 1), CONF_INIT(SHARED_MEDIA, 1) },
    .state = 0,
};
EXPORT_KSYM(ipv4_devconf_all);

ipv4_devconf ipv4_devconf_dflt = {
    .sysctl = nullptr,
    .data = { CONF_INIT(ACCEPT_REDIRECTS, 1), CONF_INIT(SEND_REDIRECTS, 1),
              CONF_INIT(SECURE_REDIRECTS, 1), CONF_INIT(SHARED_MEDIA, 1),
              CONF_INIT(ACCEPT_SOURCE_ROUTE, 1) },
    .state = 0,
};
EXPORT_KSYM(ipv4_devconf_dflt);

static u32 conf_bit(int i) { return 1u << (i - 1); }

// The entry's vector is in extra_a, its namespace in extra_b.
static ipv4_devconf *entry_conf(sysctl_table *t) { return (ipv4_devconf *)t->extra_a; }
static net_namespace *entry_net(sysctl_table *t) { return (net_namespace *)t->extra_b; }
static int entry_index(sysctl_table *t) {
    return (int)((int *)t->data - entry_conf(t)->data) + 1;
}

extern "C" void devinet_conf_mark_all_set(in_device *idev) {
    idev->cnf.state = (1u << IPV4_DEVCONF_MAX) - 1;
}
EXPORT_KSYM(devinet_conf_mark_all_set);

static void devinet_copy_default(net_namespace *net, int i) {
    net_device *dev;
    read_guard g(&dev_base_lock);
    for_each_netdev(net, dev) {
        in_device *in_dev = __in_dev_get_rtnl(dev);
        if (in_dev && !(in_dev->cnf.state & conf_bit(i)))
            in_dev->cnf.data[i - 1] = net->devconf_dflt->data[i - 1];
    }
}

static void devinet_conf_changed(sysctl_table *t) {
    ipv4_devconf *cnf = entry_conf(t);
    net_namespace *net = entry_net(t);
    int i = entry_index(t);
    cnf->state |= conf_bit(i);
    if (cnf == net->devconf_dflt)
        devinet_copy_default(net, i);
}

static int devinet_conf_handler(sysctl_table *t, int write, void *buffer, size_t *lenp,
                                loff_t *ppos) {
    int ret = proc_dointvec(t, write, buffer, lenp, ppos);
    if (write && !ret)
        devinet_conf_changed(t);
    return ret;
}

// 1 when a new value was stored.
static int devinet_conf_binary_store(sysctl_table *t, void *oldval, size_t *oldlenp,
                                     void *newval, size_t newlen) {
    if (!newval || !newlen)
        return 0;
    if (newlen != sizeof(int))
        return -EINVAL;
    int value;
    if (get_user(value, (int *)newval))
        return -EFAULT;
    if (value == *(int *)t->data)
        return 0;
    if (oldval && oldlenp) {
        size_t len;
        if (get_user(len, oldlenp))
            return -EFAULT;
        if (len) {
            if (len > (size_t)t->max_length)
                len = (size_t)t->max_length;
            if (copy_to_user(oldval, t->data, len) || put_user(len, oldlenp))
                return -EFAULT;
        }
    }
    *(int *)t->data = value;
    return 1;
}

static int devinet_conf_binary(sysctl_table *t, void *oldval, size_t *oldlenp, void *newval,
                               size_t newlen) {
    int ret = devinet_conf_binary_store(t, oldval, oldlenp, newval, newlen);
    if (ret == 1)
        devinet_conf_changed(t);
    return ret;
}

extern "C" int devinet_flush_handler(sysctl_table *t, int write, void *buffer, size_t *lenp,
                                     loff_t *ppos) {
    int old = *(int *)t->data;
    int ret = proc_dointvec(t, write, buffer, lenp, ppos);
    if (write && *(int *)t->data != old)
        route_cache_flush(entry_net(t), 0);
    return ret;
}
EXPORT_KSYM(devinet_flush_handler);

extern "C" int devinet_flush_binary(sysctl_table *t, void *oldval, size_t *oldlenp, void *newval,
                                    size_t newlen) {
    int ret = devinet_conf_binary_store(t, oldval, oldlenp, newval, newlen);
    if (ret == 1)
        route_cache_flush(entry_net(t), 0);
    return ret;
}
EXPORT_KSYM(devinet_flush_binary);

static void devinet_forward_all(net_namespace *net, int on) {
    IPV4_DEVCONF_ALL(net, ACCEPT_REDIRECTS) = !on;
    IPV4_DEVCONF(*net->devconf_dflt, FORWARDING) = on;
    net_device *dev;
    for_each_netdev(net, dev) {
        in_device *in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev)
            continue;
        if (on)
            dev_disable_lro(dev);
        IN_DEV_CONF_GET(in_dev, FORWARDING) = on;
        in_dev->cnf.state |= conf_bit(IPV4_DEVCONF_FORWARDING);
    }
}

static int devinet_forward_handler(sysctl_table *t, int write, void *buffer, size_t *lenp,
                                   loff_t *ppos) {
    int *valp = (int *)t->data;
    int val = *valp;
    loff_t pos = *ppos;
    int ret = proc_dointvec(t, write, buffer, lenp, ppos);
    net_namespace *net = entry_net(t);
    if (!write || ret || *valp == val || valp == &IPV4_DEVCONF(*net->devconf_dflt, FORWARDING))
        return ret;
    if (!rtnl_trylock()) {
        // Restart the call rather than wait: rtnl holders may be reading.
        *valp = val;
        *ppos = pos;
        ti_flags_set(task_stack_info(current), _TIF_SIGPENDING);
        return -ERESTARTNOINTR;
    }
    if (valp == &IPV4_DEVCONF_ALL(net, FORWARDING)) {
        devinet_forward_all(net, *valp);
    } else if (*valp) {
        ipv4_devconf *cnf = entry_conf(t);
        in_device *idev = container_of(cnf, in_device, cnf);
        dev_disable_lro(idev->dev);
    }
    rtnl_unlock();
    route_cache_flush(net, 0);
    return ret;
}

#define DEVINET_ENTRY(attr, name_, mode_, handler, strategy)                             \
    { .binary_id = IPV4_DEVCONF_##attr, .name = (name_),                                  \
      .data = &ipv4_devconf_all.data[IPV4_DEVCONF_##attr - 1], .max_length = sizeof(int), \
      .mode = (mode_), .text_handler = (handler), .binary_strategy = (strategy),          \
      .extra_a = &ipv4_devconf_all, .extra_b = &init_net }
#define DEVINET_RW(attr, name) \
    DEVINET_ENTRY(attr, name, 0644, devinet_conf_handler, devinet_conf_binary)
#define DEVINET_RO(attr, name) \
    DEVINET_ENTRY(attr, name, 0444, devinet_conf_handler, devinet_conf_binary)
#define DEVINET_FLUSH(attr, name) \
    DEVINET_ENTRY(attr, name, 0644, devinet_flush_handler, devinet_flush_binary)

#define DEVINET_VARS 23

// The template: entries point into ipv4_devconf_all and are moved to
// their own vector when registered.
static const sysctl_table devinet_vars_template[DEVINET_VARS + 1] = {
    DEVINET_ENTRY(FORWARDING, "forwarding", 0644, devinet_forward_handler, devinet_conf_binary),
    DEVINET_RO(MC_FORWARDING, "mc_forwarding"),
    DEVINET_RW(ACCEPT_REDIRECTS, "accept_redirects"),
    DEVINET_RW(SECURE_REDIRECTS, "secure_redirects"),
    DEVINET_RW(SHARED_MEDIA, "shared_media"),
    DEVINET_RW(RP_FILTER, "rp_filter"),
    DEVINET_RW(SEND_REDIRECTS, "send_redirects"),
    DEVINET_RW(ACCEPT_SOURCE_ROUTE, "accept_source_route"),
    DEVINET_RW(SRC_VMARK, "src_valid_mark"),
    DEVINET_RW(PROXY_ARP, "proxy_arp"),
    DEVINET_RW(MEDIUM_ID, "medium_id"),
    DEVINET_RW(BOOTP_RELAY, "bootp_relay"),
    DEVINET_RW(LOG_MARTIANS, "log_martians"),
    DEVINET_RW(TAG, "tag"),
    DEVINET_RW(ARPFILTER, "arp_filter"),
    DEVINET_RW(ARP_ANNOUNCE, "arp_announce"),
    DEVINET_RW(ARP_IGNORE, "arp_ignore"),
    DEVINET_RW(ARP_ACCEPT, "arp_accept"),
    DEVINET_RW(ARP_NOTIFY, "arp_notify"),
    DEVINET_FLUSH(NOXFRM, "disable_xfrm"),
    DEVINET_FLUSH(NOPOLICY, "disable_policy"),
    DEVINET_FLUSH(FORCE_IGMP_VERSION, "force_igmp_version"),
    DEVINET_FLUSH(PROMOTE_SECONDARIES, "promote_secondaries"),
    {},
};

// One registered directory: its entries and its name.
struct devinet_sysctl_copy {
    sysctl_table vars[DEVINET_VARS + 1];
    char name[IFNAMSIZ];
};

static int devinet_sysctl_add_vars(net_namespace *net, const char *dev_name, int binary_id,
                                   ipv4_devconf *p) {
    devinet_sysctl_copy *t = (devinet_sysctl_copy *)kzalloc(sizeof(*t), GFP_KERNEL);
    if (!t)
        return -ENOBUFS;
    memcpy(t->vars, devinet_vars_template, sizeof(devinet_vars_template));
    for (int i = 0; i < DEVINET_VARS; i++) {
        t->vars[i].data = (u8 *)t->vars[i].data - (u8 *)&ipv4_devconf_all + (u8 *)p;
        t->vars[i].extra_a = p;
        t->vars[i].extra_b = net;
    }
    strncpy(t->name, dev_name, IFNAMSIZ - 1);
    const sysctl_path path[] = { { "net", 3 }, { "ipv4", 5 }, { "conf", 16 }, { t->name, binary_id }, {} };
    p->sysctl = register_net_sysctl_table(net, path, t->vars);
    if (!p->sysctl) {
        kfree(t);
        return -ENOBUFS;
    }
    return 0;
}

static void devinet_sysctl_remove_vars(ipv4_devconf *cnf) {
    sysctl_table_header *h = cnf->sysctl;
    if (!h)
        return;
    cnf->sysctl = nullptr;
    sysctl_table *t = h->caller_table;
    unregister_net_sysctl_table(h);
    kfree(t);
}

extern "C" int devinet_sysctl_add(in_device *idev) {
    net_device *dev = idev->dev;
    if (idev->arp_parms)
        neigh_sysctl_register(dev, idev->arp_parms, 5, 17, "ipv4", nullptr, nullptr);
    return devinet_sysctl_add_vars(dev_net(dev), dev->name, dev->ifindex, &idev->cnf);
}
EXPORT_KSYM(devinet_sysctl_add);

extern "C" void devinet_sysctl_remove(in_device *idev) {
    if (idev->arp_parms)
        neigh_sysctl_unregister(idev->arp_parms);
    devinet_sysctl_remove_vars(&idev->cnf);
}
EXPORT_KSYM(devinet_sysctl_remove);

// "ip_forward" under net/ipv4: the "all" forwarding value.
static sysctl_table ip_forward_template[] = {
    { .binary_id = 8, .name = "ip_forward",
      .data = &ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1], .max_length = sizeof(int),
      .mode = 0644, .text_handler = devinet_forward_handler,
      .binary_strategy = devinet_conf_binary, .extra_a = &ipv4_devconf_all, .extra_b = &init_net },
    {},
};

static const sysctl_path net_ipv4_path[] = { { "net", 3 }, { "ipv4", 5 }, {} };

static int devinet_namespace_init(net_namespace *net) {
    ipv4_devconf *all = &ipv4_devconf_all, *dflt = &ipv4_devconf_dflt;
    sysctl_table *tbl = ip_forward_template;
    int err = -ENOMEM;
    if (net != &init_net) {
        all = (ipv4_devconf *)kmemdup(all, sizeof(*all), GFP_KERNEL);
        dflt = (ipv4_devconf *)kmemdup(dflt, sizeof(*dflt), GFP_KERNEL);
        tbl = (sysctl_table *)kmemdup(tbl, sizeof(ip_forward_template), GFP_KERNEL);
        if (!all || !dflt || !tbl)
            goto fail;
        all->sysctl = dflt->sysctl = nullptr;
        tbl[0].data = &all->data[IPV4_DEVCONF_FORWARDING - 1];
        tbl[0].extra_a = all;
        tbl[0].extra_b = net;
    }
    net->devconf_all = all;
    net->devconf_dflt = dflt;
    if (devinet_sysctl_add_vars(net, "all", -2, all))
        goto fail;
    if (devinet_sysctl_add_vars(net, "default", -3, dflt))
        goto fail_all;
    net->forw_hdr = register_net_sysctl_table(net, net_ipv4_path, tbl);
    if (!net->forw_hdr)
        goto fail_dflt;
    return 0;
fail_dflt:
    devinet_sysctl_remove_vars(dflt);
fail_all:
    devinet_sysctl_remove_vars(all);
fail:
    if (net != &init_net) {
        kfree(all);
        kfree(dflt);
        kfree(tbl);
    }
    net->devconf_all = net->devconf_dflt = nullptr;
    return err;
}

static void devinet_namespace_exit(net_namespace *net) {
    sysctl_table *tbl = net->forw_hdr->caller_table;
    unregister_net_sysctl_table(net->forw_hdr);
    devinet_sysctl_remove_vars(net->devconf_dflt);
    devinet_sysctl_remove_vars(net->devconf_all);
    if (net != &init_net) {
        kfree(tbl);
        kfree(net->devconf_dflt);
        kfree(net->devconf_all);
    }
}

static pernet_ops devinet_net_ops = { .init = devinet_namespace_init, .exit = devinet_namespace_exit };

extern "C" void devinet_conf_start(void) { register_pernet_subsys(&devinet_net_ops); }
EXPORT_KSYM(devinet_conf_start);
