// IPsec for IPv4: the policy family operations (flow decoding, routes,
// bundle reuse and filling), the bundle entries' destination operations,
// and the start-up that registers the family with both databases.
#include <net/icmp.h>
#include <net/inetdevice.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_sysctl.h>
#include <net/route.h>
#include <net/xfrm.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/string.h>

#include "xfrm4_internal.h"

static dst *xfrm4_route_lookup(net_namespace *net, int tos, const xfrm_address *saddr,
                               const xfrm_address *daddr) {
    flow_key fl = {};
    fl.dst_ip = daddr->a4;
    fl.tos_bits = (u8)tos;
    if (saddr)
        fl.src_ip = saddr->a4;
    rt_cache_entry *rt = nullptr;
    int err = __ip_route_output_key(net, &rt, &fl);
    if (err)
        return (dst *)ERR_PTR(err);
    return &rt->u;
}

static int xfrm4_source_for(net_namespace *net, xfrm_address *saddr, const xfrm_address *daddr) {
    dst *d = xfrm4_route_lookup(net, 0, nullptr, daddr);
    if (IS_ERR(d))
        return -EHOSTUNREACH;
    saddr->a4 = ((rt_cache_entry *)d)->route_src;
    dst_release(d);
    return 0;
}

static int xfrm4_flow_tos(const flow_key *fl) { return fl->tos_bits & 0x1c; }

static dst *xfrm4_bundle_find(const flow_key *fl, xfrm_policy *policy) {
    dst *found = nullptr;
    read_lock_bh(&policy->lock);
    for (dst *d = policy->bundles; d; d = d->chain_next) {
        xfrm_dst *x = (xfrm_dst *)d;
        const flow_key &k = x->rt.route_key;
        if (k.out_ifindex == fl->out_ifindex && k.dst_ip == fl->dst_ip && k.src_ip == fl->src_ip &&
            (k.tos_bits & 0x1c) == (fl->tos_bits & 0x1c) && xfrm_bundle_ok(policy, x, fl, 2, 0)) {
            dst_hold(d);
            found = d;
            break;
        }
    }
    read_unlock_bh(&policy->lock);
    return found;
}

static void xfrm4_flow_from_packet(skbuff *skb, flow_key *fl, int reverse) {
    const iphdr *iph = ip_hdr(skb);
    memset(fl, 0, sizeof(*fl));
    if (!(iph->frag_off & htons(IP_MF | IP_OFFSET))) {
        unsigned off = (unsigned)(skb_network_header(skb) - skb->data) + ip_hdr_words(iph) * 4u;
        switch (iph->protocol) {
        case 17:
        case 136:
        case 6:
        case 132:
        case 33:
            if (pskb_may_pull(skb, off + 4)) {
                const __be16 *ports = (const __be16 *)(skb->data + off);
                fl->src_port = ports[reverse ? 1 : 0];
                fl->dst_port = ports[reverse ? 0 : 1];
            }
            break;
        case 1:
            if (pskb_may_pull(skb, off + 2)) {
                const u8 *ic = skb->data + off;
                u8 *tc = (u8 *)&fl->src_port;
                tc[0] = ic[0];
                tc[1] = ic[1];
            }
            break;
        case 50:
            if (pskb_may_pull(skb, off + 4))
                memcpy(&fl->src_port, skb->data + off, 4);
            break;
        case 51:
            if (pskb_may_pull(skb, off + 8))
                memcpy(&fl->src_port, skb->data + off + 4, 4);
            break;
        case 108:
            if (pskb_may_pull(skb, off + 4)) {
                __be32 spi = htonl(ntohs(*(const __be16 *)(skb->data + off + 2)));
                memcpy(&fl->src_port, &spi, 4);
            }
            break;
        default:
            break;
        }
        iph = ip_hdr(skb);
    }
    fl->ip_proto = iph->protocol;
    fl->dst_ip = reverse ? iph->saddr : iph->daddr;
    fl->src_ip = reverse ? iph->daddr : iph->saddr;
    fl->tos_bits = iph->tos;
}

static int xfrm4_path_init(xfrm_dst *, dst *, int) { return 0; }

static int xfrm4_bundle_fill(xfrm_dst *xdst, net_device *dev) {
    rt_cache_entry *rt = (rt_cache_entry *)xdst->route;
    xdst->rt.route_key = rt->route_key;
    xdst->rt.u.net_dev = dev;
    dev_hold(dev);
    xdst->rt.route_idev = in_dev_get(dev);
    if (!xdst->rt.route_idev)
        return -ENODEV;
    xdst->rt.route_peer = rt->route_peer;
    if (rt->route_peer)
        atomic_inc(&rt->route_peer->peer_refcount);
    xdst->rt.route_flags = rt->route_flags & (RF_BROADCAST | RF_MULTICAST | RF_LOCAL);
    xdst->rt.route_type = rt->route_type;
    xdst->rt.route_dst = rt->route_dst;
    xdst->rt.route_src = rt->route_src;
    xdst->rt.route_iif = rt->route_iif;
    xdst->rt.route_gateway = rt->route_gateway;
    xdst->rt.route_prefsrc = rt->route_prefsrc;
    return 0;
}

static void xfrm4_bundle_destroy(dst *d) {
    xfrm_dst *xdst = (xfrm_dst *)d;
    if (xdst->rt.route_idev)
        in_dev_put(xdst->rt.route_idev);
    if (xdst->rt.route_peer)
        inet_peer_release(xdst->rt.route_peer);
    dst_release(xdst->route);
    if (xfrm_state *x = dst_xfrm(d))
        xfrm_state_put(x);
}

static void xfrm4_bundle_ifdown(dst *d, net_device *dev, int unregistering) {
    if (!unregistering)
        return;
    xfrm_dst *xdst = (xfrm_dst *)d;
    if (xdst->rt.route_idev && xdst->rt.route_idev->dev == dev) {
        net_device *lo = dev_net(dev)->loopback_dev;
        in_device *loi = lo ? in_dev_get(lo) : nullptr;
        BUG_ON(!loi);
        in_dev_put(loi);
        for (dst *e = d; e && dst_xfrm(e); e = e->child_entry) {
            xfrm_dst *xe = (xfrm_dst *)e;
            in_device *old = xe->rt.route_idev;
            xe->rt.route_idev = in_dev_get(lo);
            if (old)
                in_dev_put(old);
        }
    }
    xfrm_dst_ifdown(d, dev);
}

static void xfrm4_bundle_pmtu(dst *d, u32 mtu) {
    dst *route = ((xfrm_dst *)d)->route;
    if (route && route->family_ops->lower_pmtu)
        route->family_ops->lower_pmtu(route, mtu);
}

static int xfrm4_bundle_gc(dst_family_ops *ops);

static dst_family_ops xfrm4_dst_ops = {
    .addr_family = 2,
    .proto_id = htons(0x0800),
    .gc_limit = 1024,
    .collect = xfrm4_bundle_gc,
    .validate = nullptr,
    .release_private = xfrm4_bundle_destroy,
    .device_gone = xfrm4_bundle_ifdown,
    .advise_negative = nullptr,
    .report_link_failure = nullptr,
    .lower_pmtu = xfrm4_bundle_pmtu,
    .send_local = ip_local_out_hook,
    .live_entries = ATOMIC_INIT(0),
    .entry_cache = nullptr,
};

static xfrm_policy_family_ops xfrm4_policy_family = {
    .family = 2,
    .dst_ops = &xfrm4_dst_ops,
    .garbage_collect = nullptr,
    .dst_lookup = xfrm4_route_lookup,
    .get_saddr = xfrm4_source_for,
    .find_bundle = xfrm4_bundle_find,
    .decode_session = xfrm4_flow_from_packet,
    .get_tos = xfrm4_flow_tos,
    .init_path = xfrm4_path_init,
    .fill_dst = xfrm4_bundle_fill,
};

static int xfrm4_bundle_gc(dst_family_ops *ops) {
    net_namespace *net = xfrm_dst_ops_net(ops);
    xfrm4_policy_family.garbage_collect(net);
    return (u32)atomic_read(&ops->live_entries) > ops->gc_limit * 2;
}

static sysctl_table xfrm4_sysctl_table[] = {
    { .binary_id = 0,
      .name = "xfrm4_gc_thresh",
      .data = nullptr,
      .max_length = sizeof(int),
      .mode = 0644,
      .text_handler = proc_dointvec },
    {},
};
static const sysctl_path xfrm4_sysctl_path[] = { { "net", 3 }, { "ipv4", 5 }, {} };
static sysctl_table_header *xfrm4_sysctl_hdr;

// The route of an ICMP error about skb_in that its own flow found no
// bundle for: the packet's flow reversed, routed as the packet's answer
// would be (an input route on the device toward its destination when
// that is not local), through the bundle of a policy that lets ICMP
// errors pass. *rtp (the route so far, or null) is replaced on success;
// -EPERM when policy refuses the error, else 0 with *rtp kept.
extern "C" int xfrm4_icmp_reverse_route(net_namespace *net, skbuff *skb_in, rt_cache_entry **rtp) {
    // Without outbound policy the lookup can only answer -ENOENT.
    if (!net->xfrm.policy_count[XFRM_POLICY_OUT])
        return 0;
    flow_key fl;
    if (__xfrm_decode_session(skb_in, &fl, AF_INET, 1))
        return 0;
    fl.tos_bits = (u8)xfrm4_flow_tos(&fl);
    rt_cache_entry *rt = nullptr;
    if (inet_addr_type(net, fl.src_ip) == RTN_LOCAL) {
        if (__ip_route_output_key(net, &rt, &fl))
            return 0;
    } else {
        flow_key toward = {};
        toward.dst_ip = fl.src_ip;
        rt_cache_entry *via = nullptr;
        if (__ip_route_output_key(net, &via, &toward))
            return 0;
        dst *own = skb_in->route;
        skb_in->route = nullptr;
        int err = ip_route_input(skb_in, fl.dst_ip, fl.src_ip, fl.tos_bits, via->u.net_dev);
        rt = skb_rtable(skb_in);
        skb_in->route = own;
        ip_rt_put(via);
        if (err) {
            if (rt)
                ip_rt_put(rt);
            return 0;
        }
    }
    int err = xfrm_lookup(net, (dst **)&rt, &fl, nullptr, XFRM_LOOKUP_ICMP);
    if (err)
        return err == -EPERM ? -EPERM : 0;
    if (*rtp)
        ip_rt_put(*rtp);
    *rtp = rt;
    return 0;
}

extern "C" void __init xfrm4_family_init(int rt_hash_size) {
    xfrm4_dst_ops.gc_limit = (u32)rt_hash_size / 2;
    xfrm4_state_family_register();
    xfrm_policy_register_afinfo(&xfrm4_policy_family);
    xfrm4_sysctl_table[0].data = &init_net.xfrm.dst_ops4->gc_limit;
    xfrm4_sysctl_hdr = register_net_sysctl_table(&init_net, xfrm4_sysctl_path, xfrm4_sysctl_table);
}

extern "C" void xfrm4_family_exit(void) {
    if (xfrm4_sysctl_hdr)
        unregister_net_sysctl_table(xfrm4_sysctl_hdr);
    xfrm4_sysctl_hdr = nullptr;
    xfrm_policy_unregister_afinfo(&xfrm4_policy_family);
}
