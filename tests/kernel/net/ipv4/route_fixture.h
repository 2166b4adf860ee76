// What the route-cache suites share: two capturing devices with
// addresses and a gateway route, received buffers with an IPv4 header,
// route entries made by hand for a chosen bucket, and a recorder of the
// route hooks.
#pragma once

#include <net/in.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <xumel/jiffies.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/drivers/net/xt_netdev.h>
#include <tests/kernel/net/rtnl_client.h>

#define XT_EXPECT_MSG(t, cond, ...)                                                \
    do {                                                                           \
        if (!(cond))                                                               \
            xtest_fail((t), __FILE__, __LINE__, __VA_ARGS__);                      \
    } while (0)

#define IP(a, b, c, d) (((u32)(a) << 24) | ((u32)(b) << 16) | ((u32)(c) << 8) | (u32)(d))

// Port a: 10.1.0.1/24; port b: 10.2.0.1/24 with 10.3.0.0/16 via
// 10.2.0.254; both forwarding.
struct route_ports {
    net_device *a = nullptr, *b = nullptr;
    rtnl_client nl;
    int saved_forwarding[2];
    route_ports() {
        nl.open();
        a = xt_netdev_create("xtrt%d", 1, 0x41, nullptr);
        b = xt_netdev_create("xtrt%d", 1, 0x42, nullptr);
        if (!a || !b)
            return;
        xt_netdev_up(a);
        xt_netdev_up(b);
        addr(a, IP(10, 1, 0, 1), 24);
        addr(b, IP(10, 2, 0, 1), 24);
        route(IP(10, 3, 0, 0), 16, IP(10, 2, 0, 254), b);
        forwarding(a, 1);
        forwarding(b, 1);
        route_cache_flush(&init_net, 0);
    }
    ~route_ports() {
        route_cache_flush(&init_net, 0);
        if (a)
            xt_netdev_destroy(a);
        if (b)
            xt_netdev_destroy(b);
        route_cache_flush(&init_net, 0);
    }
    bool ok() const { return a && b && __in_dev_get_rtnl(a) && __in_dev_get_rtnl(b); }
    int addr(net_device *dev, __be32 local, int plen) {
        ifaddrmsg m = { AF_INET, (u8)plen, 0, 0, (u32)dev->ifindex };
        rtnl_request r(RTM_NEWADDR, NLM_F_CREATE, &m, sizeof(m));
        r.u32_attr(IFA_LOCAL, local);
        return nl.call(r);
    }
    int route(__be32 dst, int plen, __be32 gw, net_device *dev) {
        rtmsg m = {};
        m.rtm_family = AF_INET;
        m.rtm_dst_len = (u8)plen;
        m.rtm_table = RT_TABLE_MAIN;
        m.rtm_protocol = 3;
        m.rtm_scope = RT_SCOPE_UNIVERSE;
        m.rtm_type = RTN_UNICAST;
        rtnl_request r(RTM_NEWROUTE, NLM_F_CREATE, &m, sizeof(m));
        r.u32_attr(RTA_DST, dst).u32_attr(RTA_GATEWAY, gw).u32_attr(RTA_OIF, (u32)dev->ifindex);
        return nl.call(r);
    }
    void forwarding(net_device *dev, int on) {
        IPV4_DEVCONF(__in_dev_get_rtnl(dev)->cnf, FORWARDING) = on;
    }
};

// A received buffer on dev of protocol proto whose IPv4 header carries
// the addresses and protocol ipproto.
static inline skbuff *route_rx_skb(net_device *dev, __be32 saddr, __be32 daddr, u16 proto = 0x0800,
                                   u8 ipproto = 17) {
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 16);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    u8 *h = skb_put(skb, 20);
    memset(h, 0, 20);
    h[0] = 0x45;
    h[8] = 64;
    h[9] = ipproto;
    memcpy(h + 12, &saddr, 4);
    memcpy(h + 16, &daddr, 4);
    skb->dev = dev;
    skb->protocol = htons(proto);
    return skb;
}

// The input lookup of a fresh buffer: its error, and the referenced
// entry in *rt (null on error).
static inline int route_input(net_device *dev, __be32 saddr, __be32 daddr, u8 tos, rt_cache_entry **rt,
                              u16 proto = 0x0800) {
    skbuff *skb = route_rx_skb(dev, saddr, daddr, proto);
    *rt = nullptr;
    if (!skb)
        return -ENOMEM;
    local_bh_disable();
    int err = ip_route_input(skb, daddr, saddr, tos, dev);
    local_bh_enable();
    if (!err) {
        *rt = skb_rtable(skb);
        dst_hold(&(*rt)->u);
    }
    kfree_skb(skb);
    return err;
}

static inline int route_output(__be32 daddr, __be32 saddr, int oif, rt_cache_entry **rt, u8 tos = 0,
                               u8 key_flags = 0) {
    flow_key fl = {};
    fl.dst_ip = daddr;
    fl.src_ip = saddr;
    fl.out_ifindex = oif;
    fl.tos_bits = tos;
    fl.key_flags = key_flags;
    *rt = nullptr;
    return ip_route_output_key(&init_net, rt, &fl);
}

// An output entry on the loopback device made by hand, unreferenced once
// interned and released.
static inline rt_cache_entry *route_handmade(__be32 daddr, u32 last_use) {
    rt_cache_entry *rt = (rt_cache_entry *)dst_alloc(&ipv4_dst_ops);
    if (!rt)
        return nullptr;
    atomic_set(&rt->u.refcount, 1);
    net_device *lo = init_net.loopback_dev;
    dev_hold(lo);
    rt->u.net_dev = lo;
    rt->route_key.dst_ip = daddr;
    rt->route_dst = daddr;
    rt->route_type = RTN_LOCAL;
    rt->route_genid = (u32)atomic_read(&init_net.route_generation);
    rt->u.last_use = last_use;
    return rt;
}

// The entries of a bucket, in chain order.
static inline int route_chain(unsigned hash, rt_cache_entry **out, int max) {
    int n = 0;
    for (rt_cache_entry *r = route_hash_table[hash]; r; r = (rt_cache_entry *)r->u.chain_next)
        if (n < max)
            out[n++] = r;
    return n;
}

// The hooks' calls, in order: 'a' add, 'd' delete, 'l' lookup.
struct hook_recorder {
    char calls[64];
    int n;
    __be32 last_dst;
    rt_cache_entry *answer; // what the lookup hook returns
    int add_result;
};
extern hook_recorder route_hooks_seen;

static inline void hook_note(char c, __be32 dst) {
    hook_recorder &r = route_hooks_seen;
    if (r.n < 63)
        r.calls[r.n++] = c;
    r.calls[r.n] = 0;
    r.last_dst = dst;
}
static inline int hook_add(int, int, __be32 dst, __be32, u8, rt_cache_entry *) {
    hook_note('a', dst);
    return route_hooks_seen.add_result;
}
static inline void hook_delete(int, int, __be32 dst, __be32, u8) { hook_note('d', dst); }
static inline rt_cache_entry *hook_lookup(int, int, __be32 dst, __be32, u8) {
    hook_note('l', dst);
    return route_hooks_seen.answer;
}

// Installs the recorder for a scope.
struct hook_guard {
    hook_guard(bool lookup = true) {
        memset(&route_hooks_seen, 0, sizeof(route_hooks_seen));
        route_hook_register(hook_add, hook_delete, lookup ? hook_lookup : nullptr);
    }
    ~hook_guard() { route_hook_unregister(); }
    void clear() {
        route_hooks_seen.n = 0;
        route_hooks_seen.calls[0] = 0;
    }
    const char *calls() const { return route_hooks_seen.calls; }
};

// Sets an integer for a scope.
struct int_override {
    int *slot;
    int saved;
    int_override(int *s, int v) : slot(s), saved(*s) { *s = v; }
    ~int_override() { *slot = saved; }
};
