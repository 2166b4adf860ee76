// The IPv4 FIB front end: each namespace's routing tables, route
// messages and ioctls, the FIB lookup socket, address types, source
// validation, and the kernel routes that follow addresses and devices.
#include <net/arp.h>
#include <net/fib_rules.h>
#include <net/in.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/socket.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/notifier.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <asm/uaccess.h>

#include "fib_internal.h"

// Netlink protocol number on which fib_namespace_init opens the lookup socket, one socket for each
// namespace.
#define NETLINK_FIB_LOOKUP 10

// Tables.

extern "C" fib_routing_table *fib_table_by_id(net_namespace *net, u32 id) { return fib_table_find(net, id); }
EXPORT_KSYM(fib_table_by_id);

// Finds table id or creates it empty. Nothing here locks the search and the link together, so
// callers must be serialised, or two of them could each add a table with the same id;
// fib_route_ioctl holds the rtnl lock for this.
extern "C" fib_routing_table *fib_table_by_id_or_new(net_namespace *net, u32 id) {
    // Requests that name no table leave the id at 0, as the ioctl path does after its memset, and
    // so land in the main table.
    if (id == 0)
        id = RT_TABLE_MAIN;
    fib_routing_table *tb = fib_table_by_id(net, id);
    if (tb)
        return tb;
    tb = fib_zones_new_table(id);
    if (!tb)
        return nullptr;
    // The mask picks a bucket properly only while FIB_TABLE_HASHSZ is a power of two. The table is
    // fully set up before this point, since a reader may find it as soon as it is linked.
    hlist_add_head_rcu(&tb->link, &net->fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)]);
    return tb;
}
EXPORT_KSYM(fib_table_by_id_or_new);

// Each table's flush drops the aliases whose fib_info is flagged RTNH_F_DEAD and returns how many
// went. Code that marks next hops or source addresses dead calls this afterwards to get rid of the
// routes.
extern "C" void fib_flush_tables(net_namespace *net) {
    int flushed = 0;
    for (unsigned h = 0; h < FIB_TABLE_HASHSZ; h++) {
        fib_routing_table *tb;
        hlist_for_each_entry(tb, &net->fib_table_hash[h], link)
            flushed += tb->flush(tb);
    }
    // Cached routes are thrown away once for the whole pass, and not at all if no table lost
    // anything.
    if (flushed)
        route_cache_flush(net, -1);
}
EXPORT_KSYM(fib_flush_tables);

// Lets the table swap res for another default route whose gateway looks alive. The prefix length
// is not checked here, while select_default walks only the zone of length 0.
extern "C" void fib_choose_default(net_namespace *net, const flow_key *fl, fib_lookup_result *res) {
    if (!res->r || res->r->rule_action != FR_ACT_TO_TBL)
        return;
    // Only a gateway that is itself on the link has a neighbour state to compare, so other next
    // hops keep the result they came with.
    if (res->fi->nh.gw && res->fi->nh.scope == RT_SCOPE_LINK) {
        fib_routing_table *tb = fib_table_by_id(net, res->r->table_id);
        if (tb)
            tb->select_default(tb, fl, res);
    }
}
EXPORT_KSYM(fib_choose_default);

// Address types.

static unsigned fib_addr_type(net_namespace *net, const net_device *dev, __be32 addr) {
    u8 first = (u8)(addr >> 24);
    if (first == 0 || addr == 0xffffffff)
        return RTN_BROADCAST;
    if ((addr & 0xf0000000) == 0xe0000000)
        return RTN_MULTICAST;
    fib_routing_table *local = fib_table_by_id(net, RT_TABLE_LOCAL);
    if (!local)
        return RTN_BROADCAST;
    flow_key fl = {};
    fl.dst_ip = addr;
    fib_lookup_result res = {};
    unsigned ret = RTN_UNICAST;
    // A lookup returns 0 on a match and then holds a reference in res, which has to be released; a
    // failed lookup leaves nothing to release.
    if (!local->lookup(local, &fl, &res)) {
        if (!dev || dev == res.fi->nh.dev)
            ret = res.type;
        fib_result_release(&res);
    }
    return ret;
}

extern "C" unsigned inet_addr_type(net_namespace *net, __be32 addr) {
    return fib_addr_type(net, nullptr, addr);
}
EXPORT_KSYM(inet_addr_type);

extern "C" unsigned inet_dev_addr_type(net_namespace *net, const net_device *dev, __be32 addr) {
    return fib_addr_type(net, dev, addr);
}
EXPORT_KSYM(inet_dev_addr_type);

// Returns the device that owns the local address addr, with a reference the caller must drop, or
// nullptr when addr is not local.
extern "C" net_device *ip_dev_find(net_namespace *net, __be32 addr) {
    fib_routing_table *local = fib_table_by_id(net, RT_TABLE_LOCAL);
    if (!local)
        return nullptr;
    flow_key fl = {};
    fl.dst_ip = addr;
    fib_lookup_result res = {};
    if (local->lookup(local, &fl, &res))
        return nullptr;
    net_device *dev = nullptr;
    if (res.type == RTN_LOCAL && res.fi->nh.dev) {
        dev = res.fi->nh.dev;
        // The device is held before the result is released, because that result is what keeps the
        // fib_info and its device pointer valid.
        dev_hold(dev);
    }
    fib_result_release(&res);
    return dev;
}
EXPORT_KSYM(ip_dev_find);

// Source validation of input routes.

extern "C" int fib_check_source(__be32 src, __be32 dst, u8 tos, int oif, net_device *dev,
                                __be32 *spec_dst, u32 *itag, u32 mark) {
    net_namespace *net = dev_net(dev);
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return -EINVAL;
    // The larger of the global and the device setting counts. 1 demands that the way back uses
    // dev; any other nonzero value only demands that a route back exists.
    int rpf = IN_DEV_MAXCONF(in_dev, RP_FILTER);
    bool no_addr = !in_dev->ifa_list;
    // Unless the device asks for it, the packet's mark must not steer the reverse lookup to
    // another rule.
    if (!IN_DEV_ORCONF(in_dev, SRC_VMARK))
        mark = 0;
    // Source and destination change places, and the interface passed as oif becomes the input
    // side, since this key describes the reply.
    flow_key fl = {};
    fl.dst_ip = src;
    fl.src_ip = dst;
    fl.tos_bits = tos;
    fl.in_ifindex = oif;
    fl.fw_mark = mark;
    fib_lookup_result res = {};
    int ret;
    if (ipv4_rules_lookup(net, &fl, &res))
        goto last_resort;
    // A source that resolves to a local, broadcast or unreachable route cannot be a genuine remote
    // sender, whatever the filter setting.
    if (res.type != RTN_UNICAST) {
        fib_result_release(&res);
        return -EINVAL;
    }
    *spec_dst = res.fi->prefsrc ? res.fi->prefsrc : fib_result_prefsrc(&res);
    *itag = 0;
    if (res.fi->nh.dev == dev) {
        // RT_SCOPE_HOST is 254. A gateway on the link has scope 253 and gives 0; a directly
        // connected source gives 1.
        ret = res.fi->nh.scope >= RT_SCOPE_HOST;
        fib_result_release(&res);
        return ret;
    }
    fib_result_release(&res);
    // A device with no address yet cannot be expected to have routes pointing at it, so a mismatch
    // is judged like a missing route.
    if (no_addr)
        goto last_resort;
    if (rpf == 1)
        return -EINVAL;
    // The way back uses another device, which loose mode permits. The second lookup, tied to dev,
    // only tries to find a better spec_dst; if it fails, the values from the first lookup stand
    // and the source is still accepted.
    fl.out_ifindex = dev->ifindex;
    ret = 0;
    if (!ipv4_rules_lookup(net, &fl, &res)) {
        if (res.type == RTN_UNICAST) {
            *spec_dst = res.fi->prefsrc ? res.fi->prefsrc : fib_result_prefsrc(&res);
            ret = res.fi->nh.scope >= RT_SCOPE_HOST;
        }
        fib_result_release(&res);
    }
    return ret;
// No route leads back, or dev has no addresses. With filtering off the packet is accepted, and an
// address of dev serves as the preferred one.
last_resort:
    if (rpf)
        return -EINVAL;
    *spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
    *itag = 0;
    return 0;
}
EXPORT_KSYM(fib_check_source);

// Route messages.

static const nla_policy route_attr_policy[RTA_MAX + 1] = {
    [RTA_DST] = { NLA_U32, 0 },
    [RTA_SRC] = { NLA_U32, 0 },
    [RTA_IIF] = { NLA_U32, 0 },
    [RTA_OIF] = { NLA_U32, 0 },
    [RTA_GATEWAY] = { NLA_U32, 0 },
    [RTA_PRIORITY] = { NLA_U32, 0 },
    [RTA_PREFSRC] = { NLA_U32, 0 },
    [RTA_METRICS] = { NLA_NESTED, 0 },
    [RTA_MULTIPATH] = { NLA_BINARY, 0 },
    [RTA_FLOW] = { NLA_U32, 0 },
};

// Turns a route message into cfg. The metrics and multipath pointers, and cfg->nlh, point into the
// message itself, so cfg must not outlive it. Absent attributes stay 0, which fn_table_remove
// reads as a wildcard for type and protocol.
static int fib_rtm_parse(net_namespace *net, skbuff *skb, nlmsghdr *nlh, fib_route_spec *cfg) {
    nlattr *tb[RTA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, route_attr_policy);
    if (err < 0)
        return err;
    rtmsg *rtm = (rtmsg *)nlmsg_data(nlh);
    memset(cfg, 0, sizeof(*cfg));
    cfg->dst_len = rtm->rtm_dst_len;
    cfg->tos = rtm->rtm_tos;
    cfg->table = rtm->rtm_table;
    cfg->protocol = rtm->rtm_protocol;
    cfg->scope = rtm->rtm_scope;
    cfg->type = rtm->rtm_type;
    cfg->flags = rtm->rtm_flags;
    cfg->nlflags = nlh->nlmsg_flags;
    cfg->nlh = nlh;
    cfg->net = net;
    cfg->portid = NETLINK_CB(skb)->portid;
    if (cfg->type > RTN_MAX)
        return -EINVAL;
    // Multipath needs at least one next-hop record.
    if (tb[RTA_MULTIPATH] && nla_len(tb[RTA_MULTIPATH]) < 8)
        return -EINVAL;
    if (tb[RTA_DST])
        cfg->dst = nla_get_u32(tb[RTA_DST]);
    if (tb[RTA_OIF])
        cfg->oif = (s32)nla_get_u32(tb[RTA_OIF]);
    if (tb[RTA_GATEWAY])
        cfg->gw = nla_get_u32(tb[RTA_GATEWAY]);
    if (tb[RTA_PRIORITY])
        cfg->priority = nla_get_u32(tb[RTA_PRIORITY]);
    if (tb[RTA_PREFSRC])
        cfg->prefsrc = nla_get_u32(tb[RTA_PREFSRC]);
    if (tb[RTA_METRICS]) {
        cfg->mx = (nlattr *)nla_data(tb[RTA_METRICS]);
        cfg->mx_len = nla_len(tb[RTA_METRICS]);
    }
    if (tb[RTA_MULTIPATH]) {
        cfg->mp = (nlattr *)nla_data(tb[RTA_MULTIPATH]);
        cfg->mp_len = nla_len(tb[RTA_MULTIPATH]);
    }
    if (tb[RTA_FLOW])
        cfg->flow = nla_get_u32(tb[RTA_FLOW]);
    if (tb[RTA_TABLE]) {
        // A 32-bit id: a shorter attribute would be read past its end.
        if (nla_len(tb[RTA_TABLE]) < 4)
            return -EINVAL;
        // The header field rtm_table is only 8 bits wide, so this attribute overrides it: table
        // 1000 can be named only here.
        cfg->table = nla_get_u32(tb[RTA_TABLE]);
    }
    return 0;
}

// The table is created on demand, so adding the first route to an unused id works; fib_rtm_delete
// instead answers -ESRCH for a table that does not exist.
static int fib_rtm_add(skbuff *skb, nlmsghdr *nlh, void *attrs) {
    net_namespace *net = sock_net(skb->owner_sock);
    fib_route_spec cfg;
    int err = fib_rtm_parse(net, skb, nlh, &cfg);
    if (err < 0)
        return err;
    fib_routing_table *tb = fib_table_by_id_or_new(net, cfg.table);
    return tb ? tb->insert(tb, &cfg) : -ENOBUFS;
}

static int fib_rtm_delete(skbuff *skb, nlmsghdr *nlh, void *attrs) {
    net_namespace *net = sock_net(skb->owner_sock);
    fib_route_spec cfg;
    int err = fib_rtm_parse(net, skb, nlh, &cfg);
    if (err < 0)
        return err;
    fib_routing_table *tb = fib_table_by_id(net, cfg.table);
    return tb ? tb->remove(tb, &cfg) : -ESRCH;
}

// args[0] bucket, args[1] table within it; the tables' own from args[2].
static int fib_rtm_dump(skbuff *skb, netlink_dump_state *cb) {
    net_namespace *net = sock_net(skb->owner_sock);
    // The length is checked before the rtmsg is read, as a request may carry a shorter header. A
    // request for cloned routes is about the route cache, not these tables.
    if (cb->nlh->nlmsg_len >= (u32)nlmsg_msg_size(sizeof(rtmsg)) &&
        (((rtmsg *)nlmsg_data(cb->nlh))->rtm_flags & RTM_F_CLONED))
        return route_netlink_dump(skb, cb);
    unsigned s_h = (unsigned)cb->args[0];
    int s_e = (int)cb->args[1];
    unsigned h;
    for (h = s_h; h < FIB_TABLE_HASHSZ; h++, s_e = 0) {
        int e = 0;
        fib_routing_table *tb;
        hlist_for_each_entry(tb, &net->fib_table_hash[h], link) {
            if (e < s_e) {
                e++;
                continue;
            }
            // Slots from args[2] on hold the position inside the table where the last call
            // stopped. Any other table must start from zero, or it would skip its first zones and
            // buckets.
            if (h != s_h || e != s_e)
                memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
            if (tb->dump(tb, skb, cb) < 0) {
                // The skb is full. The bucket and table are saved while the table's own slots stay
                // as they are, so the next call resumes at the alias that did not fit.
                cb->args[0] = h;
                cb->args[1] = e;
                return (int)skb->len;
            }
            e++;
        }
    }
    cb->args[0] = h;
    cb->args[1] = 0;
    return (int)skb->len;
}

// Routing ioctls.


static int rtentry_to_spec(net_namespace *net, unsigned cmd, rtentry_abi *rt, fib_route_spec *cfg,
                           u8 *mx, int *mx_len) {
    memset(cfg, 0, sizeof(*cfg));
    cfg->net = net;
    if (rt->dst.sin_family != AF_INET)
        return -EAFNOSUPPORT;
    __be32 addr = rt->dst.sin_addr;
    int plen = 32;
    // A host route ignores genmask and keeps length 32. Otherwise an all-zero genmask is accepted
    // even with its family unset, so a default route need not fill it in.
    if (!(rt->flags & RTF_HOST)) {
        __be32 mask = rt->genmask.sin_addr;
        if (rt->genmask.sin_family != AF_INET) {
            if (mask || rt->genmask.sin_family)
                return -EAFNOSUPPORT;
        }
        if (bad_mask(mask, addr))
            return -EINVAL;
        plen = inet_mask_len(mask);
    }
    cfg->dst_len = (u8)plen;
    cfg->dst = addr;
    if (cmd != SIOCDELRT) {
        cfg->nlflags = NLM_F_CREATE;
        cfg->protocol = RTPROT_BOOT;
    }
    // The ioctl metric is one higher than the stored priority: metric 5 becomes priority 4, and
    // both 0 and 1 give priority 0.
    if (rt->metric)
        cfg->priority = (u32)(rt->metric - 1);
    // A reject route needs neither device nor gateway, so those fields are not even looked at.
    if (rt->flags & RTF_REJECT) {
        cfg->scope = RT_SCOPE_HOST;
        cfg->type = RTN_UNREACHABLE;
        return 0;
    }
    // RT_SCOPE_NOWHERE marks the scope as undecided. A delete keeps it unless the gateway test
    // below sets a scope, and fn_table_remove then matches any scope; an add replaces it further
    // down.
    cfg->scope = RT_SCOPE_NOWHERE;
    cfg->type = RTN_UNICAST;
    if (rt->dev) {
        char devname[IFNAMSIZ] = {};
        if (copy_from_user(devname, (const void *)(unsigned long)rt->dev, IFNAMSIZ - 1))
            return -EFAULT;
        devname[IFNAMSIZ - 1] = 0;
        // A name such as eth0:1 is an address label. It is cut at the colon to find device eth0,
        // then restored to find the address with that label, whose local address becomes the
        // preferred source.
        char *colon = strchr(devname, ':');
        if (colon)
            *colon = 0;
        net_device *dev = __dev_get_by_name(net, devname);
        if (!dev)
            return -ENODEV;
        cfg->oif = dev->ifindex;
        if (colon) {
            *colon = ':';
            in_device *in_dev = __in_dev_get_rtnl(dev);
            if (!in_dev)
                return -ENODEV;
            in_ifaddr *ifa;
            for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
                if (!strcmp(ifa->ifa_label, devname))
                    break;
            if (!ifa)
                return -ENODEV;
            cfg->prefsrc = ifa->ifa_local;
        }
    }
    __be32 gw = rt->gateway.sin_addr;
    if (rt->gateway.sin_family == AF_INET && gw) {
        cfg->gw = gw;
        // A gateway that is a plain unicast address means the destination lies beyond the link,
        // hence universe scope. If the gateway is one of our own or a broadcast address, the scope
        // stays undecided and ends as link.
        if ((rt->flags & RTF_GATEWAY) && inet_addr_type(net, gw) == RTN_UNICAST)
            cfg->scope = RT_SCOPE_UNIVERSE;
    }
    if (cmd == SIOCDELRT)
        return 0;
    if ((rt->flags & RTF_GATEWAY) && !cfg->gw)
        return -EINVAL;
    if (cfg->scope == RT_SCOPE_NOWHERE)
        cfg->scope = RT_SCOPE_LINK;
    int len = 0;
    // Appends one metric as a netlink attribute, 4 bytes of header and 4 of value. At most three
    // are added, which is exactly the 24 bytes the caller provides.
    auto put = [&](int type, u32 v) {
        nlattr *a = (nlattr *)(mx + len);
        a->nla_type = (u16)type;
        a->nla_len = (u16)nla_attr_size(4);
        memcpy(a + 1, &v, 4);
        len += nla_total_size(4);
    };
    // The MTU is kept as a segment size, less 40 bytes of IP and TCP headers: 1500 becomes 1460.
    // The route listing in /proc adds the 40 back.
    if (rt->flags & RTF_MTU)
        put(RTAX_ADVMSS, rt->mtu - 40);
    if (rt->flags & RTF_WINDOW)
        put(RTAX_WINDOW, rt->window);
    // The round-trip time is stored in eighths, so 100 is kept as 800, and the route listing
    // shifts it back.
    if (rt->flags & RTF_IRTT)
        put(RTAX_RTT, (u32)rt->irtt << 3);
    if (len) {
        cfg->mx = (nlattr *)mx;
        cfg->mx_len = len;
    }
    *mx_len = len;
    return 0;
}

extern "C" int fib_route_ioctl(net_namespace *net, unsigned cmd, void *arg) {
    if (cmd != SIOCADDRT && cmd != SIOCDELRT)
        return -EINVAL;
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    rtentry_abi rt;
    if (copy_from_user(&rt, arg, sizeof(rt)))
        return -EFAULT;
    u8 mx[3 * 8];
    int mx_len = 0;
    fib_route_spec cfg;
    // Held from the device lookup until the route is in or out, so that neither the device nor the
    // table can change in between.
    rtnl_lock();
    int err = rtentry_to_spec(net, cmd, &rt, &cfg, mx, &mx_len);
    if (!err) {
        fib_routing_table *tb;
        if (cmd == SIOCDELRT) {
            tb = fib_table_by_id(net, cfg.table);
            err = tb ? tb->remove(tb, &cfg) : -ESRCH;
        } else {
            tb = fib_table_by_id_or_new(net, cfg.table);
            err = tb ? tb->insert(tb, &cfg) : -ENOBUFS;
        }
    }
    rtnl_unlock();
    return err;
}
EXPORT_KSYM(fib_route_ioctl);

// The kernel routes of an address.

static void fib_kernel_route(int cmd, int type, __be32 dst, int dst_len, in_ifaddr *ifa) {
    net_namespace *net = dev_net(ifa->ifa_dev->dev);
    fib_route_spec cfg = {};
    cfg.dst = dst;
    cfg.dst_len = (u8)dst_len;
    cfg.type = (u8)type;
    cfg.protocol = RTPROT_KERNEL;
    cfg.prefsrc = ifa->ifa_local;
    cfg.oif = ifa->ifa_dev->dev->ifindex;
    cfg.nlflags = NLM_F_CREATE | NLM_F_APPEND;
    cfg.net = net;
    cfg.table = type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
    cfg.scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
    fib_routing_table *tb = fib_table_by_id_or_new(net, cfg.table);
    if (!tb)
        return;
    if (cmd == RTM_NEWROUTE)
        tb->insert(tb, &cfg);
    else
        tb->remove(tb, &cfg);
}

extern "C" void fib_add_ifaddr(in_ifaddr *ifa) {
    in_device *in_dev = ifa->ifa_dev;
    net_device *dev = in_dev->dev;
    __be32 mask = ifa->ifa_mask, addr = ifa->ifa_local, prefix = ifa->ifa_address & mask;
    in_ifaddr *prim = ifa;
    // Routes of a secondary address carry the primary's local address as preferred source, so the
    // primary has to be found first.
    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet_primary_for_prefix(in_dev, prefix, mask);
        if (!prim) {
            printk(KERN_WARNING "fib_add_ifaddr: bug: prim == NULL\n");
            return;
        }
    }
    fib_kernel_route(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim);
    // The address is local even while the device is down. The remaining routes wait for NETDEV_UP,
    // which calls this function again.
    if (!(dev->flags & IFF_UP))
        return;
    if (ifa->ifa_broadcast && ifa->ifa_broadcast != 0xffffffff)
        fib_kernel_route(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
    // No prefix route for a network in 0.x.x.x, for a secondary, whose primary already has it, or
    // for a /32 that equals the local route just made.
    if (!(prefix >> 24) || (ifa->ifa_flags & IFA_F_SECONDARY) ||
        (prefix == addr && ifa->ifa_prefixlen == 32))
        return;
    fib_kernel_route(RTM_NEWROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, prefix,
                     ifa->ifa_prefixlen, prim);
    // A /31 or /32 has no spare addresses at its ends to serve as broadcast.
    if (ifa->ifa_prefixlen < 31) {
        fib_kernel_route(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim);
        fib_kernel_route(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
    }
}
EXPORT_KSYM(fib_add_ifaddr);

// Undoes fib_add_ifaddr, but keeps routes that another address of the device still needs.
static void fib_del_ifaddr(in_ifaddr *ifa) {
    in_device *in_dev = ifa->ifa_dev;
    net_device *dev = in_dev->dev;
    __be32 brd = ifa->ifa_address | ~ifa->ifa_mask, any = ifa->ifa_address & ifa->ifa_mask;
    in_ifaddr *prim = ifa;
    // Each bit records that a remaining address still accounts for one route: the local one, the
    // configured broadcast, the network address, or the all-ones address.
    enum { LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8 };
    unsigned ok = 0;
    if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
        fib_kernel_route(RTM_DELROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, any,
                         ifa->ifa_prefixlen, prim);
    } else {
        prim = inet_primary_for_prefix(in_dev, any, ifa->ifa_mask);
        if (!prim) {
            printk(KERN_WARNING "fib_del_ifaddr: bug: prim == NULL\n");
            return;
        }
    }
    // Relies on ifa having left the list already; otherwise it would match itself, and its local
    // and broadcast routes would stay behind.
    for (in_ifaddr *ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
        if (ifa->ifa_local == ifa1->ifa_local)
            ok |= LOCAL_OK;
        if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
            ok |= BRD_OK;
        if (brd == ifa1->ifa_broadcast)
            ok |= BRD1_OK;
        if (any == ifa1->ifa_broadcast)
            ok |= BRD0_OK;
    }
    if (!(ok & BRD_OK))
        fib_kernel_route(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
    if (!(ok & BRD1_OK))
        fib_kernel_route(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim);
    if (!(ok & BRD0_OK))
        fib_kernel_route(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim);
    if (!(ok & LOCAL_OK)) {
        fib_kernel_route(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
        net_namespace *net = dev_net(dev);
        // Another device may hold the same address. Only when it is local nowhere in the namespace
        // are routes that use it as preferred source brought down and flushed.
        if (inet_addr_type(net, ifa->ifa_local) != RTN_LOCAL &&
            fib_infos_down_source(net, ifa->ifa_local))
            fib_flush_tables(net);
    }
}

// Kills the routes through dev, then clears cached routes and ARP entries. Callers pass force 0
// when the device goes down, 1 when its last address goes, and 2 when it is unregistered.
static void fib_device_off(net_device *dev, int force) {
    if (fib_nexthops_down_dev(dev, force))
        fib_flush_tables(dev_net(dev));
    route_cache_flush(dev_net(dev), 0);
    arp_device_down(dev);
}

static int fib_address_event(notifier_entry *self, unsigned long event, void *ptr) {
    in_ifaddr *ifa = (in_ifaddr *)ptr;
    net_device *dev = ifa->ifa_dev->dev;
    if (event == NETDEV_ADDR_UP) {
        fib_add_ifaddr(ifa);
        route_cache_flush(dev_net(dev), -1);
    } else if (event == NETDEV_ADDR_DOWN) {
        fib_del_ifaddr(ifa);
        // Without any address left the device can no longer carry IPv4 routes, so they go as if it
        // had been shut off.
        if (!ifa->ifa_dev->ifa_list)
            fib_device_off(dev, 1);
        else
            route_cache_flush(dev_net(dev), -1);
    }
    return NOTIFY_DONE;
}

static int fib_device_event(notifier_entry *self, unsigned long event, void *ptr) {
    net_device *dev = (net_device *)ptr;
    // Handled before the in_device lookup, so that routes are cleaned up even if the device's IPv4
    // state is already gone.
    if (event == NETDEV_UNREGISTER) {
        fib_device_off(dev, 2);
        return NOTIFY_DONE;
    }
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return NOTIFY_DONE;
    switch (event) {
    case NETDEV_UP:
        for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
            fib_add_ifaddr(ifa);
        route_cache_flush(dev_net(dev), -1);
        break;
    case NETDEV_DOWN:
        fib_device_off(dev, 0);
        break;
    case NETDEV_CHANGEMTU:
    case NETDEV_CHANGE:
        route_cache_flush(dev_net(dev), 0);
        break;
    case NETDEV_UNREGISTER_BATCH:
        route_cache_flush_now();
        break;
    }
    return NOTIFY_DONE;
}

static notifier_entry fib_device_notifier = { .notifier_call = fib_device_event };
static notifier_entry fib_address_notifier = { .notifier_call = fib_address_event };

// The FIB lookup socket.

struct fib_lookup_request {
    __be32 fl_addr;
    u32 fl_mark;
    u8 fl_tos;
    u8 fl_scope;
    u8 tb_id_in;
    u8 tb_id;
    u8 prefixlen;
    u8 nh_sel;
    u8 type;
    u8 scope;
    int err;
};
static_assert(sizeof(fib_lookup_request) == 20);

static void fib_lookup_socket_input(skbuff *skb) {
    net_namespace *net = sock_net(skb->owner_sock);
    nlmsghdr *nlh = (nlmsghdr *)skb->data;
    // The header length is tested first, because nlmsg_len may only be read once a whole header is
    // known to be there.
    if (skb->len < (u32)NLMSG_HDRLEN || skb->len < nlh->nlmsg_len ||
        nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(fib_lookup_request)))
        return;
    skbuff *c = skb_clone(skb, GFP_KERNEL);
    if (!c)
        return;
    nlh = (nlmsghdr *)c->data;
    fib_lookup_request *frn = (fib_lookup_request *)nlmsg_data(nlh);
    // Stands as the answer when the table does not exist; a lookup overwrites it.
    frn->err = -ENOENT;
    fib_routing_table *tb = fib_table_by_id(net, frn->tb_id_in);
    if (tb) {
        flow_key fl = {};
        fl.dst_ip = frn->fl_addr;
        fl.fw_mark = frn->fl_mark;
        fl.tos_bits = frn->fl_tos;
        fl.scope_limit = frn->fl_scope;
        fib_lookup_result res = {};
        local_bh_disable();
        frn->tb_id = (u8)tb->id;
        frn->err = tb->lookup(tb, &fl, &res);
        if (!frn->err) {
            frn->prefixlen = res.prefixlen;
            frn->nh_sel = res.nh_sel;
            frn->type = res.type;
            frn->scope = res.scope;
            fib_result_release(&res);
        }
        local_bh_enable();
    }
    u32 portid = NETLINK_CB(skb)->portid;
    NETLINK_CB(c)->portid = 0;
    NETLINK_CB(c)->dst_group = 0;
    netlink_unicast(net->fibnl, c, portid, MSG_DONTWAIT);
}

// Namespaces.

static int fib_namespace_init(net_namespace *net) {
    net->fib_table_hash = (hlist_head *)kzalloc(FIB_TABLE_HASHSZ * sizeof(hlist_head), GFP_KERNEL);
    if (!net->fib_table_hash)
        return -ENOMEM;
    int err = ipv4_rules_init(net);
    if (err)
        goto fail_hash;
    net->fibnl = netlink_kernel_create(net, NETLINK_FIB_LOOKUP, 0, fib_lookup_socket_input,
                                       nullptr, nullptr);
    err = -EAFNOSUPPORT;
    if (!net->fibnl)
        goto fail_rules;
    err = fib_route_proc_init(net);
    if (err)
        goto fail_sock;
    return 0;
fail_sock:
    netlink_kernel_release(net->fibnl);
fail_rules:
    ipv4_rules_exit(net);
fail_hash:
    kfree(net->fib_table_hash);
    net->fib_table_hash = nullptr;
    return err;
}

static void fib_namespace_exit(net_namespace *net) {
    // The proc file and the lookup socket go first, so that no reader can enter a table while the
    // tables are torn down.
    fib_route_proc_exit(net);
    netlink_kernel_release(net->fibnl);
    rtnl_lock();
    ipv4_rules_exit(net);
    for (unsigned h = 0; h < FIB_TABLE_HASHSZ; h++) {
        hlist_node *p = net->fib_table_hash[h].first;
        while (p) {
            // Read beforehand, because the table containing this link is freed below.
            hlist_node *next = p->next;
            fib_routing_table *tb = hlist_entry(p, fib_routing_table, link);
            hlist_del_rcu(&tb->link);
            tb->flush(tb);
            fib_zones_free_table(tb);
            p = next;
        }
    }
    rtnl_unlock();
    kfree(net->fib_table_hash);
    net->fib_table_hash = nullptr;
}

static pernet_ops fib_net_ops = { .init = fib_namespace_init, .exit = fib_namespace_exit };

// The caches come first, as inserting a route allocates from them. Registering the namespace
// operations runs fib_namespace_init for namespaces that already exist, and the notifiers come
// last because their events insert routes into the hash it allocates.
extern "C" void fib_start(void) {
    rtnl_register(AF_INET, RTM_NEWROUTE, fib_rtm_add, nullptr);
    rtnl_register(AF_INET, RTM_DELROUTE, fib_rtm_delete, nullptr);
    rtnl_register(AF_INET, RTM_GETROUTE, nullptr, fib_rtm_dump);
    fib_zones_start();
    register_pernet_subsys(&fib_net_ops);
    register_netdevice_notifier(&fib_device_notifier);
    register_inetaddr_notifier(&fib_address_notifier);
}
