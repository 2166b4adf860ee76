// IPv4 interface addresses: each device's IPv4 state and its addresses,
// primaries and secondaries with promotion, the address notifier chain,
// source-address selection, the address messages and ioctls, and the
// reaction to device events.
#include <net/arp.h>
#include <net/fib_rules.h>
#include <net/in.h>
#include <net/inetdevice.h>
#include <net/if.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/notifier.h>
#include <xumel/printk.h>
#include <xumel/random.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <asm/uaccess.h>

#include "igmp_internal.h"
#include "devinet_internal.h"

static BLOCKING_NOTIFIER_HEAD(inetaddr_chain);

extern "C" int register_inetaddr_notifier(notifier_entry *nb) {
    return blocking_notifier_chain_register(&inetaddr_chain, nb);
}
EXPORT_KSYM(register_inetaddr_notifier);

extern "C" int unregister_inetaddr_notifier(notifier_entry *nb) {
    return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}
EXPORT_KSYM(unregister_inetaddr_notifier);

static void rtmsg_ifa(int event, in_ifaddr *ifa, nlmsghdr *nlh, u32 portid);

// Records.

static in_ifaddr *inet_alloc_ifa(void) { return (in_ifaddr *)kzalloc(sizeof(in_ifaddr), GFP_KERNEL); }

static void inet_rcu_free_ifa(rcu_head *head) {
    in_ifaddr *ifa = container_of(head, in_ifaddr, rcu);
    if (ifa->ifa_dev)
        in_dev_put(ifa->ifa_dev);
    kfree(ifa);
}

static void inet_free_ifa(in_ifaddr *ifa) { call_rcu(&ifa->rcu, inet_rcu_free_ifa); }

extern "C" void in_dev_finish_destroy(in_device *idev) {
    net_device *dev = idev->dev;
    WARN_ON(idev->ifa_list);
    WARN_ON(idev->mc_list);
    dev_put(dev);
    if (!idev->dead)
        printk("Freeing alive in_device %p\n", idev);
    else
        kfree(idev);
}
EXPORT_KSYM(in_dev_finish_destroy);

extern "C" in_device *in_dev_get(const net_device *dev) {
    rcu_read_lock();
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (in_dev)
        in_dev_hold(in_dev);
    rcu_read_unlock();
    return in_dev;
}
EXPORT_KSYM(in_dev_get);

extern "C" in_device *inetdev_by_index(net_namespace *net, int ifindex) {
    in_device *in_dev = nullptr;
    read_guard g(&dev_base_lock);
    net_device *dev = __dev_get_by_index(net, ifindex);
    if (dev)
        in_dev = in_dev_get(dev);
    return in_dev;
}
EXPORT_KSYM(inetdev_by_index);

static in_device *inetdev_create(net_device *dev) {
    ASSERT_RTNL();
    in_device *in_dev = (in_device *)kzalloc(sizeof(*in_dev), GFP_KERNEL);
    if (!in_dev)
        return (in_device *)ERR_PTR(-ENOMEM);
    memcpy(&in_dev->cnf, dev_net(dev)->devconf_dflt, sizeof(in_dev->cnf));
    in_dev->cnf.sysctl = nullptr;
    in_dev->dev = dev;
    in_dev->arp_parms = neigh_parms_alloc(dev, &arp_neigh_table);
    if (!in_dev->arp_parms) {
        kfree(in_dev);
        return (in_device *)ERR_PTR(-ENOMEM);
    }
    dev_hold(dev);
    if (IN_DEV_CONF_GET(in_dev, FORWARDING))
        dev_disable_lro(dev);
    atomic_set(&in_dev->refcnt, 1);
    devinet_sysctl_add(in_dev);
    ip_mc_dev_setup(in_dev);
    rcu_assign_pointer(dev->ip_ptr, (void *)in_dev);
    return in_dev;
}

static void inetdev_destroy(in_device *in_dev) {
    ASSERT_RTNL();
    net_device *dev = in_dev->dev;
    in_dev->dead = 1;
    ip_mc_dev_destroy(in_dev);
    in_ifaddr *ifa;
    while ((ifa = in_dev->ifa_list) != nullptr) {
        inet_ifa_delete(in_dev, &in_dev->ifa_list, 0, nullptr, 0);
        inet_free_ifa(ifa);
    }
    dev->ip_ptr = nullptr;
    devinet_sysctl_remove(in_dev);
    neigh_parms_release(&arp_neigh_table, in_dev->arp_parms);
    arp_device_down(dev);
    // The device's reference goes once readers and the addresses' frees
    // are done, so that an unregistration does not wait on it.
    synchronize_rcu();
    rcu_barrier();
    in_dev_put(in_dev);
}

// Lookups and address selection.

extern "C" int inet_on_link(in_device *in_dev, __be32 a, __be32 b) {
    for (in_ifaddr *ifa = in_dev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY);
         ifa = ifa->ifa_next) {
        if (inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa)))
            return 1;
    }
    return 0;
}
EXPORT_KSYM(inet_on_link);

extern "C" in_ifaddr *inet_primary_for_prefix(in_device *in_dev, __be32 prefix, __be32 mask) {
    ASSERT_RTNL();
    for (in_ifaddr *ifa = in_dev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY);
         ifa = ifa->ifa_next) {
        if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
            return ifa;
    }
    return nullptr;
}
EXPORT_KSYM(inet_primary_for_prefix);

extern "C" __be32 inet_select_addr(const net_device *dev, __be32 dst, int scope) {
    __be32 addr = 0;
    rcu_read_lock();
    in_device *in_dev = dev ? __in_dev_get_rcu(dev) : nullptr;
    if (in_dev) {
        for (in_ifaddr *ifa = in_dev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY);
             ifa = ifa->ifa_next) {
            if (ifa->ifa_scope > scope)
                continue;
            if (!dst || inet_ifa_match(dst, ifa)) {
                addr = ifa->ifa_local;
                break;
            }
            if (!addr)
                addr = ifa->ifa_local;
        }
    }
    if (!addr && dev) {
        net_device *d;
        for_each_netdev(dev_net(dev), d) {
            in_device *idev = __in_dev_get_rcu(d);
            if (!idev)
                continue;
            for (in_ifaddr *ifa = idev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY);
                 ifa = ifa->ifa_next) {
                if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope) {
                    addr = ifa->ifa_local;
                    goto out;
                }
            }
        }
    }
out:
    rcu_read_unlock();
    return addr;
}
EXPORT_KSYM(inet_select_addr);

static __be32 inet_confirm_scan(in_device *in_dev, __be32 dst, __be32 local, int scope) {
    int same = 0;
    __be32 addr = 0;
    for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        if (!addr && (local == ifa->ifa_local || !local) && ifa->ifa_scope <= scope) {
            addr = ifa->ifa_local;
            if (same)
                break;
        }
        if (!same) {
            same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
            if (same && addr) {
                if (local || !dst)
                    break;
                if (inet_ifa_match(addr, ifa))
                    break;
                if (ifa->ifa_scope <= scope) {
                    addr = ifa->ifa_local;
                    break;
                }
                same = 0;
            }
        }
    }
    return same ? addr : 0;
}

extern "C" __be32 inet_address_confirm(in_device *in_dev, __be32 dst, __be32 local, int scope) {
    if (scope != RT_SCOPE_LINK)
        return inet_confirm_scan(in_dev, dst, local, scope);
    __be32 addr = 0;
    rcu_read_lock();
    net_device *dev;
    for_each_netdev(dev_net(in_dev->dev), dev) {
        in_device *idev = __in_dev_get_rcu(dev);
        if (idev && (addr = inet_confirm_scan(idev, dst, local, scope)) != 0)
            break;
    }
    rcu_read_unlock();
    return addr;
}
EXPORT_KSYM(inet_address_confirm);

// Address changes.

extern "C" void inet_ifa_delete(in_device *in_dev, in_ifaddr **ifap, int destroy, nlmsghdr *nlh,
                                u32 portid) {
    ASSERT_RTNL();
    in_ifaddr *ifa1 = *ifap, *promote = nullptr, *prev_prom = nullptr;
    // The promoted address goes after the last primary of at least its
    // scope, starting from the first address.
    in_ifaddr *last_prim = in_dev->ifa_list;
    int do_promote = IN_DEV_ORCONF(in_dev, PROMOTE_SECONDARIES);

    if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
        in_ifaddr **ifap1 = &ifa1->ifa_next;
        in_ifaddr *ifa;
        while ((ifa = *ifap1) != nullptr) {
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
                last_prim = ifa;
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
                !inet_ifa_match(ifa1->ifa_address, ifa)) {
                ifap1 = &ifa->ifa_next;
                prev_prom = ifa;
                continue;
            }
            if (!do_promote) {
                *ifap1 = ifa->ifa_next;
                rtmsg_ifa(RTM_DELADDR, ifa, nlh, portid);
                blocking_notifier_call_chain(&inetaddr_chain, NETDEV_ADDR_DOWN, ifa);
                inet_free_ifa(ifa);
            } else {
                promote = ifa;
                break;
            }
        }
    }

    *ifap = ifa1->ifa_next;
    rtmsg_ifa(RTM_DELADDR, ifa1, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_ADDR_DOWN, ifa1);

    if (promote) {
        if (prev_prom) {
            prev_prom->ifa_next = promote->ifa_next;
            // The deleted address itself cannot take it: it is off the list.
            in_ifaddr **link = last_prim == ifa1 ? ifap : &last_prim->ifa_next;
            promote->ifa_next = *link;
            *link = promote;
        }
        promote->ifa_flags &= ~IFA_F_SECONDARY;
        rtmsg_ifa(RTM_NEWADDR, promote, nlh, portid);
        blocking_notifier_call_chain(&inetaddr_chain, NETDEV_ADDR_UP, promote);
        for (in_ifaddr *ifa = promote->ifa_next; ifa; ifa = ifa->ifa_next) {
            if (ifa1->ifa_mask != ifa->ifa_mask || !inet_ifa_match(ifa1->ifa_address, ifa))
                continue;
            fib_add_ifaddr(ifa);
        }
    }
    if (destroy)
        inet_free_ifa(ifa1);
}
EXPORT_KSYM(inet_ifa_delete);

extern "C" int inet_ifa_insert(in_ifaddr *ifa, nlmsghdr *nlh, u32 portid) {
    ASSERT_RTNL();
    in_device *in_dev = ifa->ifa_dev;
    if (!ifa->ifa_local) {
        inet_free_ifa(ifa);
        return 0;
    }
    ifa->ifa_flags &= ~IFA_F_SECONDARY;
    in_ifaddr **last_primary = &in_dev->ifa_list, **ifap;
    in_ifaddr *ifa1;
    for (ifap = &in_dev->ifa_list; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
        if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
            last_primary = &ifa1->ifa_next;
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
            if (ifa1->ifa_local == ifa->ifa_local) {
                inet_free_ifa(ifa);
                return -EEXIST;
            }
            if (ifa1->ifa_scope != ifa->ifa_scope) {
                inet_free_ifa(ifa);
                return -EINVAL;
            }
            ifa->ifa_flags |= IFA_F_SECONDARY;
        }
    }
    if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
        srandom32(ifa->ifa_local);
        ifap = last_primary;
    }
    ifa->ifa_next = *ifap;
    rcu_assign_pointer(*ifap, ifa);
    rtmsg_ifa(RTM_NEWADDR, ifa, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_ADDR_UP, ifa);
    return 0;
}
EXPORT_KSYM(inet_ifa_insert);

extern "C" void inet_ifa_delete_all(in_device *in_dev) {
    ASSERT_RTNL();
    while (in_dev->ifa_list)
        inet_ifa_delete(in_dev, &in_dev->ifa_list, 1, nullptr, 0);
}
EXPORT_KSYM(inet_ifa_delete_all);

static int inet_set_ifa(net_device *dev, in_ifaddr *ifa) {
    in_device *in_dev = __in_dev_get_rtnl(dev);
    ASSERT_RTNL();
    if (!in_dev) {
        inet_free_ifa(ifa);
        return -ENOBUFS;
    }
    devinet_conf_mark_all_set(in_dev);
    if (ifa->ifa_dev != in_dev) {
        WARN_ON(ifa->ifa_dev);
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
    }
    if ((ifa->ifa_local >> 24) == 127)
        ifa->ifa_scope = RT_SCOPE_HOST;
    return inet_ifa_insert(ifa, nullptr, 0);
}

// Address messages.

static const nla_policy ifa_attr_policy[IFA_MAX + 1] = {
    [IFA_ADDRESS] = { NLA_U32, 0 },
    [IFA_LOCAL] = { NLA_U32, 0 },
    [IFA_LABEL] = { NLA_STRING, IFNAMSIZ - 1 },
    [IFA_BROADCAST] = { NLA_U32, 0 },
};

static int inet_ifa_fill(skbuff *skb, in_ifaddr *ifa, u32 portid, u32 seq, int event,
                         unsigned flags) {
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    ifaddrmsg *ifm = (ifaddrmsg *)nlmsg_data(nlh);
    memset(ifm, 0, sizeof(*ifm));
    ifm->ifa_family = AF_INET;
    ifm->ifa_prefixlen = ifa->ifa_prefixlen;
    ifm->ifa_flags = ifa->ifa_flags | IFA_F_PERMANENT;
    ifm->ifa_scope = ifa->ifa_scope;
    ifm->ifa_index = (u32)ifa->ifa_dev->dev->ifindex;
    if ((ifa->ifa_address && nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address) < 0) ||
        (ifa->ifa_local && nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local) < 0) ||
        (ifa->ifa_broadcast && nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast) < 0) ||
        (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label) < 0)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    return nlmsg_end(skb, nlh);
}

static void rtmsg_ifa(int event, in_ifaddr *ifa, nlmsghdr *nlh, u32 portid) {
    net_namespace *net = dev_net(ifa->ifa_dev->dev);
    u32 seq = nlh ? nlh->nlmsg_seq : 0;
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(NLMSG_ALIGN(sizeof(ifaddrmsg)) + nla_total_size(IFNAMSIZ) +
                                nla_total_size(4) * 3,
                            GFP_KERNEL);
    if (skb) {
        err = inet_ifa_fill(skb, ifa, portid, seq, event, 0);
        if (err >= 0) {
            rtnl_notify(skb, net, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
            return;
        }
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    rtnl_set_sk_err(net, RTNLGRP_IPV4_IFADDR, err);
}

// The address header and attributes of a request; its error.
static int ifa_parse(nlmsghdr *nlh, nlattr **tb, ifaddrmsg **ifm) {
    ASSERT_RTNL();
    int err = nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_attr_policy);
    *ifm = (ifaddrmsg *)nlmsg_data(nlh);
    return err < 0 ? err : 0;
}

static int inet_rtm_newaddr_handler(skbuff *skb, nlmsghdr *nlh, void *attrs) {
    net_namespace *net = sock_net(skb->owner_sock);
    nlattr *tb[IFA_MAX + 1];
    ifaddrmsg *ifm;
    int err = ifa_parse(nlh, tb, &ifm);
    if (err)
        return err;
    if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
        return -EINVAL;
    net_device *dev = __dev_get_by_index(net, (int)ifm->ifa_index);
    if (!dev)
        return -ENODEV;
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return -ENOBUFS;
    in_ifaddr *ifa = inet_alloc_ifa();
    if (!ifa)
        return -ENOBUFS;
    devinet_conf_mark_all_set(in_dev);
    in_dev_hold(in_dev);
    if (!tb[IFA_ADDRESS])
        tb[IFA_ADDRESS] = tb[IFA_LOCAL];
    ifa->ifa_prefixlen = ifm->ifa_prefixlen;
    ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
    ifa->ifa_flags = ifm->ifa_flags;
    ifa->ifa_scope = ifm->ifa_scope;
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
    ifa->ifa_address = nla_get_u32(tb[IFA_ADDRESS]);
    if (tb[IFA_BROADCAST])
        ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
    if (tb[IFA_LABEL])
        nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
    else
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    return inet_ifa_insert(ifa, nlh, NETLINK_CB(skb)->portid);
}

static int inet_rtm_deladdr_handler(skbuff *skb, nlmsghdr *nlh, void *attrs) {
    net_namespace *net = sock_net(skb->owner_sock);
    nlattr *tb[IFA_MAX + 1];
    ifaddrmsg *ifm;
    int err = ifa_parse(nlh, tb, &ifm);
    if (err)
        return err;
    in_device *in_dev = inetdev_by_index(net, (int)ifm->ifa_index);
    if (!in_dev)
        return -ENODEV;
    err = -EADDRNOTAVAIL;
    in_ifaddr *ifa, **ifap;
    for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
        if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(tb[IFA_LOCAL]))
            continue;
        if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
            continue;
        if (tb[IFA_ADDRESS] && (ifm->ifa_prefixlen != ifa->ifa_prefixlen ||
                                !inet_ifa_match(nla_get_u32(tb[IFA_ADDRESS]), ifa)))
            continue;
        inet_ifa_delete(in_dev, ifap, 1, nlh, NETLINK_CB(skb)->portid);
        err = 0;
        break;
    }
    in_dev_put(in_dev);
    return err;
}

static int inet_ifa_dump(skbuff *skb, netlink_dump_state *cb) {
    net_namespace *net = sock_net(skb->owner_sock);
    int s_idx = (int)cb->args[0], s_ip_idx = (int)cb->args[1];
    int idx = 0, ip_idx = 0;
    net_device *dev;
    for_each_netdev(net, dev) {
        if (idx < s_idx)
            goto cont;
        if (idx > s_idx)
            s_ip_idx = 0;
        {
            in_device *in_dev = __in_dev_get_rtnl(dev);
            if (!in_dev)
                goto cont;
            in_ifaddr *ifa;
            for (ifa = in_dev->ifa_list, ip_idx = 0; ifa; ifa = ifa->ifa_next, ip_idx++) {
                if (ip_idx < s_ip_idx)
                    continue;
                if (inet_ifa_fill(skb, ifa, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq,
                                  RTM_NEWADDR, NLM_F_MULTI) <= 0)
                    goto done;
            }
        }
    cont:
        idx++;
    }
done:
    cb->args[0] = idx;
    cb->args[1] = ip_idx;
    return (int)skb->len;
}

// Interface-address ioctls.


// The natural prefix length of an address, or -1 (multicast and above).
static int inet_abc_len(__be32 addr) {
    if ((addr >> 24) == 0)
        return 0;
    if (!(addr & 0x80000000))
        return 8;
    if ((addr & 0xc0000000) == 0x80000000)
        return 16;
    if ((addr & 0xe0000000) == 0xc0000000)
        return 24;
    return -1;
}

extern "C" int devinet_ioctl_handler(net_namespace *net, unsigned cmd, void *arg) {
    ifreq ifr;
    if (copy_from_user(&ifr, arg, sizeof(ifr)))
        return -EFAULT;
    ifr.ifr_name[IFNAMSIZ - 1] = 0;
    char label[IFNAMSIZ];
    memcpy(label, ifr.ifr_name, IFNAMSIZ);
    char *colon = strchr(ifr.ifr_name, ':');
    if (colon)
        *colon = 0;
    dev_load(net, ifr.ifr_name);
    sockaddr_in *sin = (sockaddr_in *)&ifr.ifr_addr;
    sockaddr_in sin_orig = *sin;
    bool tryaddrmatch = false;
    switch (cmd) {
    case SIOCGIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFNETMASK:
        tryaddrmatch = sin_orig.sin_family == AF_INET;
        memset(sin, 0, sizeof(*sin));
        sin->sin_family = AF_INET;
        break;
    case SIOCSIFFLAGS:
    case SIOCSIFADDR:
    case SIOCSIFBRDADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFNETMASK:
    case SIOCDIFADDRALL:
        if (!capable(CAP_NET_ADMIN))
            return -EACCES;
        if (cmd != SIOCSIFFLAGS && cmd != SIOCDIFADDRALL && sin->sin_family != AF_INET)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }

    rtnl_lock();
    int ret = -ENODEV;
    net_device *dev = __dev_get_by_name(net, ifr.ifr_name);
    in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
    in_ifaddr **ifap = nullptr, *ifa = nullptr;
    if (!dev)
        goto done;
    if (colon)
        *colon = ':';
    if (in_dev) {
        if (tryaddrmatch) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
                if (!strcmp(label, ifa->ifa_label) && sin_orig.sin_addr == ifa->ifa_local)
                    break;
        }
        if (!ifa) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
                if (!strcmp(label, ifa->ifa_label))
                    break;
        }
    }
    ret = -EADDRNOTAVAIL;
    if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS && cmd != SIOCDIFADDRALL)
        goto done;

    switch (cmd) {
    case SIOCGIFADDR:
        sin->sin_addr = ifa->ifa_local;
        goto rarok;
    case SIOCGIFBRDADDR:
        sin->sin_addr = ifa->ifa_broadcast;
        goto rarok;
    case SIOCGIFDSTADDR:
        sin->sin_addr = ifa->ifa_address;
        goto rarok;
    case SIOCGIFNETMASK:
        sin->sin_addr = ifa->ifa_mask;
        goto rarok;
    case SIOCDIFADDRALL:
        if (in_dev)
            inet_ifa_delete_all(in_dev);
        goto rarok;
    case SIOCSIFFLAGS:
        if (colon) {
            ret = -EADDRNOTAVAIL;
            if (!ifa)
                break;
            ret = 0;
            if (!(ifr.ifr_flags & IFF_UP))
                inet_ifa_delete(in_dev, ifap, 1, nullptr, 0);
            break;
        }
        ret = dev_change_flags(dev, (unsigned)(u16)ifr.ifr_flags);
        break;
    case SIOCSIFADDR: {
        int len = inet_abc_len(sin->sin_addr);
        ret = -EINVAL;
        if (len < 0)
            break;
        if (!ifa) {
            ret = -ENOBUFS;
            if (!(ifa = inet_alloc_ifa()))
                break;
            memcpy(ifa->ifa_label, colon ? label : dev->name, IFNAMSIZ);
        } else {
            ret = 0;
            if (ifa->ifa_local == sin->sin_addr)
                break;
            inet_ifa_delete(in_dev, ifap, 0, nullptr, 0);
            ifa->ifa_broadcast = 0;
            ifa->ifa_scope = 0;
        }
        ifa->ifa_address = ifa->ifa_local = sin->sin_addr;
        if (!(dev->flags & IFF_POINTOPOINT)) {
            ifa->ifa_prefixlen = (u8)len;
            ifa->ifa_mask = inet_make_mask(len);
            if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
                ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
        } else {
            ifa->ifa_prefixlen = 32;
            ifa->ifa_mask = inet_make_mask(32);
        }
        ret = inet_set_ifa(dev, ifa);
        break;
    }
    case SIOCSIFBRDADDR:
        ret = 0;
        if (ifa->ifa_broadcast != sin->sin_addr) {
            inet_ifa_delete(in_dev, ifap, 0, nullptr, 0);
            ifa->ifa_broadcast = sin->sin_addr;
            inet_ifa_insert(ifa, nullptr, 0);
        }
        break;
    case SIOCSIFDSTADDR:
        ret = 0;
        if (ifa->ifa_address == sin->sin_addr)
            break;
        ret = -EINVAL;
        if (inet_abc_len(sin->sin_addr) < 0)
            break;
        ret = 0;
        inet_ifa_delete(in_dev, ifap, 0, nullptr, 0);
        ifa->ifa_address = sin->sin_addr;
        inet_ifa_insert(ifa, nullptr, 0);
        break;
    case SIOCSIFNETMASK:
        ret = -EINVAL;
        if (bad_mask(sin->sin_addr, 0))
            break;
        ret = 0;
        if (ifa->ifa_mask != sin->sin_addr) {
            __be32 old_mask = ifa->ifa_mask;
            inet_ifa_delete(in_dev, ifap, 0, nullptr, 0);
            ifa->ifa_mask = sin->sin_addr;
            ifa->ifa_prefixlen = (u8)inet_mask_len(ifa->ifa_mask);
            if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
                ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
                ifa->ifa_broadcast = ifa->ifa_local | ~sin->sin_addr;
            inet_ifa_insert(ifa, nullptr, 0);
        }
        break;
    }
    goto done;
rarok:
    rtnl_unlock();
    return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
done:
    rtnl_unlock();
    return ret;
}
EXPORT_KSYM(devinet_ioctl_handler);

static int inet_gifconf(net_device *dev, void *buf, int len) {
    in_device *in_dev = __in_dev_get_rtnl(dev);
    int done = 0;
    if (!in_dev)
        return 0;
    for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        if (!buf) {
            done += (int)sizeof(ifreq);
            continue;
        }
        if (len < (int)sizeof(ifreq))
            break;
        ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        memcpy(ifr.ifr_name, ifa->ifa_label, IFNAMSIZ);
        sockaddr_in *sin = (sockaddr_in *)&ifr.ifr_addr;
        sin->sin_family = AF_INET;
        sin->sin_addr = ifa->ifa_local;
        if (copy_to_user((u8 *)buf + done, &ifr, sizeof(ifr)))
            return -EFAULT;
        done += (int)sizeof(ifreq);
        len -= (int)sizeof(ifreq);
    }
    return done;
}

// Device events.

static void inetdev_changename(net_device *dev, in_device *in_dev) {
    int named = 0;
    for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        char old[IFNAMSIZ];
        memcpy(old, ifa->ifa_label, IFNAMSIZ);
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        if (named++ == 0)
            goto notify;
        {
            char *dot = strchr(old, ':');
            if (!dot) {
                snprintf(old, IFNAMSIZ, ":%d", named);
                dot = old;
            }
            if (strlen(dot) + strlen(dev->name) < IFNAMSIZ)
                strcat(ifa->ifa_label, dot);
            else
                strcpy(ifa->ifa_label + (IFNAMSIZ - strlen(dot) - 1), dot);
        }
    notify:
        rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
    }
}

static int inetdev_event(notifier_entry *self, unsigned long event, void *ptr) {
    net_device *dev = (net_device *)ptr;
    in_device *in_dev = __in_dev_get_rtnl(dev);
    ASSERT_RTNL();
    if (!in_dev) {
        if (event == NETDEV_REGISTER) {
            in_dev = inetdev_create(dev);
            if (IS_ERR(in_dev))
                return notifier_from_errno(-ENOMEM);
            if (dev->flags & IFF_LOOPBACK) {
                IPV4_DEVCONF(in_dev->cnf, NOXFRM) = 1;
                IPV4_DEVCONF(in_dev->cnf, NOPOLICY) = 1;
                in_dev->cnf.state |= (1u << (IPV4_DEVCONF_NOXFRM - 1)) |
                                     (1u << (IPV4_DEVCONF_NOPOLICY - 1));
            }
        } else if (event == NETDEV_CHANGEMTU && dev->mtu >= 68) {
            in_dev = inetdev_create(dev);
            if (IS_ERR(in_dev))
                return notifier_from_errno(-ENOMEM);
        }
        return NOTIFY_DONE;
    }
    switch (event) {
    case NETDEV_REGISTER:
        printk(KERN_DEBUG "inetdev_event: bug\n");
        dev->ip_ptr = nullptr;
        break;
    case NETDEV_UP:
        if (dev->mtu < 68)
            break;
        if (dev->flags & IFF_LOOPBACK) {
            in_ifaddr *ifa = inet_alloc_ifa();
            if (ifa) {
                ifa->ifa_local = ifa->ifa_address = 0x7f000001;
                ifa->ifa_prefixlen = 24;
                ifa->ifa_mask = inet_make_mask(24);
                in_dev_hold(in_dev);
                ifa->ifa_dev = in_dev;
                ifa->ifa_scope = RT_SCOPE_HOST;
                memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
                inet_ifa_insert(ifa, nullptr, 0);
            }
        }
        ip_mc_dev_up(in_dev);
        break;
    case NETDEV_DOWN:
        ip_mc_dev_down(in_dev);
        break;
    case NETDEV_PRE_TYPE_CHANGE:
        ip_mc_dev_unmap_all(in_dev);
        break;
    case NETDEV_POST_TYPE_CHANGE:
        ip_mc_dev_remap_all(in_dev);
        break;
    case NETDEV_CHANGEMTU:
        if (dev->mtu >= 68)
            break;
        [[fallthrough]];
    case NETDEV_UNREGISTER:
        inetdev_destroy(in_dev);
        break;
    case NETDEV_CHANGEADDR:
        if (!IN_DEV_MAXCONF(in_dev, ARP_NOTIFY))
            break;
        [[fallthrough]];
    case NETDEV_NOTIFY_PEERS:
        // A gratuitous request from the first address.
        if (in_dev->ifa_list) {
            __be32 a = in_dev->ifa_list->ifa_local;
            arp_send(ARPOP_REQUEST, ETH_P_ARP, a, dev, a, nullptr, dev->hw_addr, nullptr);
        }
        break;
    case NETDEV_CHANGENAME:
        inetdev_changename(dev, in_dev);
        devinet_sysctl_remove(in_dev);
        devinet_sysctl_add(in_dev);
        break;
    }
    return NOTIFY_DONE;
}

static notifier_entry ip_netdev_notifier = { .notifier_call = inetdev_event };

extern "C" void devinet_start(void) {
    devinet_conf_start();
    register_gifconf(AF_INET, inet_gifconf);
    register_netdevice_notifier(&ip_netdev_notifier);
    rtnl_register(AF_INET, RTM_NEWADDR, inet_rtm_newaddr_handler, nullptr);
    rtnl_register(AF_INET, RTM_DELADDR, inet_rtm_deladdr_handler, nullptr);
    rtnl_register(AF_INET, RTM_GETADDR, nullptr, inet_ifa_dump);
}
