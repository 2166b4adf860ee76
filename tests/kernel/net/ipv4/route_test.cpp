// The IPv4 route cache: input and output resolution with their classes
// and errors, hits and misses, the product's hooks, interning, eviction
// and emergency rebuilds, invalidation and flushing, collection and
// ageing, and the tunables and /proc files.
#include <net/arp.h>
#include <net/neighbour.h>
#include <xumel/err.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/net/ipv4/route_fixture.h>
#include <tests/kernel/net/net_fixture.h>
#include <net/ipv4/route_internal.h>

hook_recorder route_hooks_seen;

static void route_input_local_and_hit(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    rt_cache_entry *rt, *again;
    u32 slow = route_stats.in_slow_tot, hits = route_stats.in_hit;
    XT_ASSERT(t, route_input(p.a, IP(10, 1, 0, 7), IP(10, 1, 0, 1), 0, &rt) == 0);
    XT_EXPECT_EQ(t, rt->route_type, RTN_LOCAL);
    XT_EXPECT(t, rt->route_flags & RF_LOCAL);
    XT_EXPECT(t, rt->route_flags & RF_DIRECTSRC);
    XT_EXPECT(t, rt->u.net_dev == init_net.loopback_dev);
    XT_EXPECT_EQ(t, rt->route_prefsrc, IP(10, 1, 0, 1));
    XT_EXPECT_EQ(t, rt->route_iif, p.a->ifindex);
    XT_EXPECT_EQ(t, route_stats.in_slow_tot, slow + 1);
    // The TOS is masked to its routing bits before the cache is asked.
    XT_ASSERT(t, route_input(p.a, IP(10, 1, 0, 7), IP(10, 1, 0, 1), 0x03, &again) == 0);
    XT_EXPECT(t, again == rt);
    XT_EXPECT_EQ(t, route_stats.in_hit, hits + 1);
    XT_EXPECT_EQ(t, route_stats.in_slow_tot, slow + 1);
    ip_rt_put(again);
    ip_rt_put(rt);
}

// Two entries of one key but their TOS share a bucket, the newer at its
// head: each is found as a hit, the older one behind the head.
static void route_input_hit_behind_head(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    rt_cache_entry *plain, *marked, *again;
    XT_ASSERT(t, route_input(p.a, IP(10, 1, 0, 9), IP(10, 1, 0, 1), 0, &plain) == 0);
    XT_ASSERT(t, route_input(p.a, IP(10, 1, 0, 9), IP(10, 1, 0, 1), 0x10, &marked) == 0);
    XT_ASSERT(t, marked != plain);
    rt_cache_entry *chain[32];
    int n = route_chain(route_hash(IP(10, 1, 0, 1), IP(10, 1, 0, 9), p.a->ifindex,
                                   (u32)atomic_read(&init_net.route_generation)),
                        chain, 32);
    XT_ASSERT(t, n >= 2);
    XT_EXPECT(t, chain[0] == marked);
    u32 slow = route_stats.in_slow_tot, hits = route_stats.in_hit, searched = route_stats.in_hlist_search;
    const struct {
        u8 tos;
        rt_cache_entry *want;
        u32 passed;
    } cases[] = { { 0x10, marked, 0 }, { 0, plain, 1 }, { 0x13, marked, 0 }, { 0x01, plain, 1 } };
    for (const auto &c : cases) {
        XT_ASSERT(t, route_input(p.a, IP(10, 1, 0, 9), IP(10, 1, 0, 1), c.tos, &again) == 0);
        XT_EXPECT(t, again == c.want);
        ip_rt_put(again);
        XT_EXPECT_EQ(t, route_stats.in_hlist_search - searched, c.passed);
        searched = route_stats.in_hlist_search;
    }
    XT_EXPECT_EQ(t, route_stats.in_hit, hits + 4);
    XT_EXPECT_EQ(t, route_stats.in_slow_tot, slow);
    ip_rt_put(marked);
    ip_rt_put(plain);
}

// The classes of received packets and the martians, as a table.
static void route_input_classes(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    struct {
        const char *what;
        __be32 src, dst;
        int forwarding;
        u16 proto;
        int err;
        u16 type;
        u32 flags_set, flags_clear;
    } cases[] = {
        { "loopback source from Ethernet", IP(127, 0, 0, 1), IP(10, 1, 0, 1), 1, 0x0800, -EINVAL, 0, 0, 0 },
        { "multicast source", IP(224, 0, 0, 9), IP(10, 1, 0, 1), 1, 0x0800, -EINVAL, 0, 0, 0 },
        { "zero-net destination", IP(10, 1, 0, 7), IP(0, 1, 2, 3), 1, 0x0800, -EHOSTUNREACH, 0, 0, 0 },
        { "loopback destination", IP(10, 1, 0, 7), IP(127, 0, 0, 1), 1, 0x0800, -EHOSTUNREACH, 0, 0, 0 },
        { "zero-net source to unicast", IP(0, 0, 0, 9), IP(10, 1, 0, 1), 1, 0x0800, -EINVAL, 0, 0, 0 },
        { "DHCP broadcast from 0.0.0.0", 0, 0xffffffff, 1, 0x0800, 0, RTN_BROADCAST, RF_BROADCAST | RF_LOCAL, 0 },
        { "broadcast asked by ARP", 0, 0xffffffff, 1, 0x0806, -EINVAL, 0, 0, 0 },
        { "subnet broadcast", IP(10, 1, 0, 7), IP(10, 1, 0, 255), 1, 0x0800, 0, RTN_BROADCAST, RF_BROADCAST, 0 },
        { "forwarded via the gateway", IP(10, 1, 0, 7), IP(10, 3, 4, 5), 1, 0x0800, 0, RTN_UNICAST,
          RF_DIRECTSRC, RF_LOCAL | RF_DOREDIRECT },
        { "not forwarding", IP(10, 1, 0, 7), IP(10, 3, 4, 5), 0, 0x0800, -EHOSTUNREACH, 0, 0, 0 },
        { "no route, forwarding", IP(10, 1, 0, 7), IP(192, 0, 2, 1), 1, 0x0800, 0, RTN_UNREACHABLE, 0, RF_LOCAL },
        { "no route, not forwarding", IP(10, 1, 0, 7), IP(192, 0, 2, 1), 0, 0x0800, -EHOSTUNREACH, 0, 0, 0 },
        { "back out of its own port", IP(10, 1, 0, 7), IP(10, 1, 0, 9), 1, 0x0800, 0, RTN_UNICAST,
          RF_DOREDIRECT | RF_DIRECTSRC, 0 },
        { "ARP question back out of its port", IP(10, 1, 0, 7), IP(10, 1, 0, 9), 1, 0x0806, -EINVAL, 0, 0, 0 },
        { "multicast group not joined", IP(10, 1, 0, 7), IP(224, 0, 0, 5), 1, 0x0800, -EINVAL, 0, 0, 0 },
    };
    // The martians are logged.
    int_override log(&IPV4_DEVCONF(__in_dev_get_rtnl(p.a)->cnf, LOG_MARTIANS), 1);
    for (auto &c : cases) {
        p.forwarding(p.a, c.forwarding);
        route_cache_flush(&init_net, 0);
        rt_cache_entry *rt;
        u32 martians = route_stats.in_martian_src + route_stats.in_martian_dst;
        int err = route_input(p.a, c.src, c.dst, 0, &rt, c.proto);
        XT_EXPECT_MSG(t, err == c.err, "%s: %d", c.what, err);
        if (err == -EINVAL && c.proto == 0x0800 && c.dst != IP(224, 0, 0, 5))
            XT_EXPECT_MSG(t, route_stats.in_martian_src + route_stats.in_martian_dst == martians + 1, "%s", c.what);
        if (err || !rt)
            continue;
        XT_EXPECT_MSG(t, rt->route_type == c.type, "%s: type %d", c.what, rt->route_type);
        XT_EXPECT_MSG(t, (rt->route_flags & c.flags_set) == c.flags_set, "%s: flags %x", c.what, rt->route_flags);
        XT_EXPECT_MSG(t, !(rt->route_flags & c.flags_clear), "%s: flags %x", c.what, rt->route_flags);
        ip_rt_put(rt);
    }
    p.forwarding(p.a, 1);
}

static void route_input_entries(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    rt_cache_entry *rt;
    // A forwarded packet: the next hop and the output device.
    XT_ASSERT(t, route_input(p.a, IP(10, 1, 0, 7), IP(10, 3, 4, 5), 0, &rt) == 0);
    XT_EXPECT(t, rt->u.net_dev == p.b);
    XT_EXPECT_EQ(t, rt->route_gateway, IP(10, 2, 0, 254));
    XT_EXPECT_EQ(t, rt->route_dst, IP(10, 3, 4, 5));
    XT_EXPECT_EQ(t, rt->route_prefsrc, IP(10, 1, 0, 1));
    XT_EXPECT_EQ(t, dst_metric(&rt->u, RTAX_MTU), p.b->mtu);
    XT_EXPECT_EQ(t, dst_metric(&rt->u, RTAX_HOPLIMIT), 64u);
    XT_EXPECT_EQ(t, dst_metric(&rt->u, RTAX_ADVMSS), p.b->mtu - 40);
    XT_EXPECT(t, rt->route_idev == __in_dev_get_rtnl(p.b));
    ip_rt_put(rt);
    // A DHCP request from 0.0.0.0: the port's address is the specific
    // destination.
    XT_ASSERT(t, route_input(p.a, 0, 0xffffffff, 0, &rt) == 0);
    XT_EXPECT_EQ(t, rt->route_prefsrc, IP(10, 1, 0, 1));
    ip_rt_put(rt);
    // An unroutable destination on a forwarding port keeps its error.
    XT_ASSERT(t, route_input(p.a, IP(10, 1, 0, 7), IP(192, 0, 2, 1), 0, &rt) == 0);
    XT_EXPECT_EQ(t, rt->u.error_code, ENETUNREACH);
    XT_EXPECT(t, rt->u.input_handler == route_error_input);
    ip_rt_put(rt);
}

// A locked MTU on a route over a gateway without an MTU of its own caps
// the entry at 576.
static void route_nexthop_locked_mtu(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    fib_info fi = {};
    fi.nh.gw = IP(10, 2, 0, 254);
    fi.nh.scope = RT_SCOPE_LINK;
    fi.metrics[RTAX_LOCK - 1] = 1u << RTAX_MTU;
    fib_lookup_result res = {};
    res.fi = &fi;
    res.type = RTN_UNICAST;
    rt_cache_entry *rt = route_handmade(IP(10, 3, 0, 1), (u32)jiffies);
    XT_ASSERT(t, rt != nullptr);
    dev_put(rt->u.net_dev);
    dev_hold(p.b);
    rt->u.net_dev = p.b;
    rt->route_gateway = rt->route_dst;
    route_set_nexthop(rt, &res);
    XT_EXPECT_EQ(t, rt->route_gateway, IP(10, 2, 0, 254));
    XT_EXPECT_EQ(t, dst_metric(&rt->u, RTAX_MTU), 576u);
    XT_EXPECT_EQ(t, rt->route_type, RTN_UNICAST);
    dst_release(&rt->u);
    dst_destroy(&rt->u);
}

static void route_output_resolution(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    rt_cache_entry *rt, *again;
    u32 slow = route_stats.out_slow_tot, hits = route_stats.out_hit;
    XT_ASSERT(t, route_output(IP(10, 2, 0, 9), 0, 0, &rt) == 0);
    XT_EXPECT(t, rt->u.net_dev == p.b);
    XT_EXPECT_EQ(t, rt->route_src, IP(10, 2, 0, 1));
    XT_EXPECT_EQ(t, rt->route_gateway, IP(10, 2, 0, 9));
    XT_EXPECT_EQ(t, rt->route_iif, p.b->ifindex);
    XT_EXPECT_EQ(t, rt->route_key.in_ifindex, 0);
    XT_EXPECT_EQ(t, route_stats.out_slow_tot, slow + 1);
    XT_ASSERT(t, route_output(IP(10, 2, 0, 9), 0, 0, &again) == 0);
    XT_EXPECT(t, again == rt);
    XT_EXPECT_EQ(t, route_stats.out_hit, hits + 1);
    ip_rt_put(again);
    // Another TOS is another entry; the bit outside the routing mask is not.
    XT_ASSERT(t, route_output(IP(10, 2, 0, 9), 0, 0, &again, 0x02) == 0);
    XT_EXPECT(t, again == rt);
    ip_rt_put(again);
    XT_ASSERT(t, route_output(IP(10, 2, 0, 9), 0, 0, &again, 0x10) == 0);
    XT_EXPECT(t, again != rt);
    ip_rt_put(again);
    ip_rt_put(rt);

    struct {
        const char *what;
        __be32 dst, src;
        int oif; // 1: port a, 2: port b, -1: no such device
        u8 key_flags;
        int err;
        __be32 want_dst, want_src;
        int dev; // 0 loopback, 1 a, 2 b
        u32 flags_set, flags_clear;
    } cases[] = {
        { "bound to 127.0.0.1, sent out", IP(10, 2, 0, 9), IP(127, 0, 0, 1), 0, 0, -EINVAL, 0, 0, 0, 0, 0 },
        { "send to 0", 0, 0, 0, 0, 0, IP(127, 0, 0, 1), IP(127, 0, 0, 1), 0, RF_LOCAL, 0 },
        { "send to 0 from an address", 0, IP(10, 1, 0, 1), 0, 0, 0, IP(10, 1, 0, 1), IP(10, 1, 0, 1), 0, RF_LOCAL, 0 },
        { "own address", IP(10, 2, 0, 1), 0, 0, 0, 0, IP(10, 2, 0, 1), IP(10, 2, 0, 1), 0, RF_LOCAL, 0 },
        { "no route", IP(192, 0, 2, 1), 0, 0, 0, -ENETUNREACH, 0, 0, 0, 0, 0 },
        { "no route, interface named", IP(192, 0, 2, 1), 0, 2, 0, 0, IP(192, 0, 2, 1), IP(10, 2, 0, 1), 2, 0,
          RF_LOCAL },
        { "source not ours", IP(10, 2, 0, 9), IP(10, 9, 9, 9), 0, 0, -EINVAL, 0, 0, 0, 0, 0 },
        { "source not ours, any source", IP(10, 2, 0, 9), IP(10, 9, 9, 9), 0, KEY_ANY_SOURCE, 0, IP(10, 2, 0, 9),
          IP(10, 9, 9, 9), 2, 0, 0 },
        { "multicast source", IP(10, 2, 0, 9), IP(224, 1, 1, 1), 0, 0, -EINVAL, 0, 0, 0, 0, 0 },
        { "no such interface", IP(10, 2, 0, 9), 0, -1, 0, -ENODEV, 0, 0, 0, 0, 0 },
        { "multicast from a source, no interface", IP(224, 1, 2, 3), IP(10, 1, 0, 1), 0, 0, 0, IP(224, 1, 2, 3),
          IP(10, 1, 0, 1), 1, RF_MULTICAST, RF_LOCAL },
        { "local multicast on an interface", IP(224, 0, 0, 9), 0, 1, 0, 0, IP(224, 0, 0, 9), IP(10, 1, 0, 1), 1,
          RF_MULTICAST, 0 },
        { "limited broadcast on an interface", 0xffffffff, 0, 2, 0, 0, 0xffffffff, IP(10, 2, 0, 1), 2,
          RF_BROADCAST | RF_LOCAL, 0 },
        { "via the gateway", IP(10, 3, 7, 7), 0, 0, 0, 0, IP(10, 3, 7, 7), IP(10, 2, 0, 1), 2, 0, RF_LOCAL },
    };
    net_device *devs[] = { init_net.loopback_dev, p.a, p.b };
    for (auto &c : cases) {
        int oif = c.oif == 1 ? p.a->ifindex : c.oif == 2 ? p.b->ifindex : c.oif < 0 ? 9999 : 0;
        int err = route_output(c.dst, c.src, oif, &rt, 0, c.key_flags);
        XT_EXPECT_MSG(t, err == c.err, "%s: %d", c.what, err);
        if (err)
            continue;
        XT_EXPECT_MSG(t, rt->route_dst == c.want_dst, "%s: dst %08x", c.what, rt->route_dst);
        XT_EXPECT_MSG(t, rt->route_src == c.want_src, "%s: src %08x", c.what, rt->route_src);
        XT_EXPECT_MSG(t, rt->u.net_dev == devs[c.dev], "%s: dev %s", c.what, rt->u.net_dev->name);
        XT_EXPECT_MSG(t, (rt->route_flags & c.flags_set) == c.flags_set, "%s: flags %x", c.what, rt->route_flags);
        XT_EXPECT_MSG(t, !(rt->route_flags & c.flags_clear), "%s: flags %x", c.what, rt->route_flags);
        ip_rt_put(rt);
    }
    // A transport's key gets the addresses the route chose.
    flow_key fl = {};
    fl.dst_ip = IP(10, 2, 0, 9);
    fl.ip_proto = 17;
    XT_ASSERT(t, ip_route_output_flow(&init_net, &rt, &fl, nullptr, 0) == 0);
    XT_EXPECT_EQ(t, fl.src_ip, IP(10, 2, 0, 1));
    ip_rt_put(rt);
}

// Every output entry point, with caching on and off and with and without
// a transport protocol, answers a first lookup and a second (a hit while
// caching) and leaves bottom halves as it found them.
static void route_output_entry_points(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    static const char *const names[] = { "ip_route_output_key", "ip_route_output_flow",
                                         "__ip_route_output_key" };
    u8 host = 20;
    for (int e = 0; e < 3; e++)
        for (int caching = 1; caching >= 0; caching--)
            for (u8 proto = 0; proto <= 17; proto += 17) {
                int_override off(&init_net.route_rebuild_limit,
                                 caching ? init_net.route_rebuild_limit : init_net.route_rebuild_count - 1);
                XT_ASSERT(t, route_caching_on(&init_net) == (caching != 0));
                __be32 dst = IP(10, 2, 0, host++);
                for (int round = 0; round < 2; round++) {
                    // The same key each round: a transport's gets the
                    // chosen source written into it.
                    flow_key fl = {};
                    fl.dst_ip = dst;
                    fl.ip_proto = proto;
                    u32 hits = route_stats.out_hit;
                    unsigned long bh = softirq_count();
                    rt_cache_entry *rt = nullptr;
                    int err = e == 0   ? ip_route_output_key(&init_net, &rt, &fl)
                              : e == 1 ? ip_route_output_flow(&init_net, &rt, &fl, nullptr, 0)
                                       : __ip_route_output_key(&init_net, &rt, &fl);
                    XT_EXPECT_MSG(t, err == 0 && rt && rt->u.net_dev == p.b, "%s caching %d proto %u round %d: %d",
                                  names[e], caching, proto, round, err);
                    XT_EXPECT_MSG(t, softirq_count() == bh, "%s caching %d proto %u round %d: bottom halves",
                                  names[e], caching, proto, round);
                    XT_EXPECT_MSG(t, route_stats.out_hit == hits + (caching && round),
                                  "%s caching %d proto %u round %d: hits", names[e], caching, proto, round);
                    if (rt)
                        ip_rt_put(rt);
                }
            }
}

// After an invalidation no old entry is found, before any walker runs;
// a flush unlinks them.
static void route_invalidate_and_flush(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    rt_cache_entry *old, *fresh;
    XT_ASSERT(t, route_output(IP(10, 2, 0, 9), 0, 0, &old) == 0);
    unsigned old_hash = route_hash(IP(10, 2, 0, 9), 0, 0, old->route_genid);
    u32 gen = (u32)atomic_read(&init_net.route_generation);
    route_cache_invalidate(&init_net);
    u32 step = (u32)atomic_read(&init_net.route_generation) - gen;
    XT_EXPECT(t, step >= 1 && step <= 256);
    XT_ASSERT(t, route_output(IP(10, 2, 0, 9), 0, 0, &fresh) == 0);
    XT_EXPECT(t, fresh != old);
    rt_cache_entry *chain[32];
    int n = route_chain(old_hash, chain, 32);
    bool still = false;
    for (int i = 0; i < n; i++)
        still |= chain[i] == old;
    XT_EXPECT(t, still);
    route_cache_flush(&init_net, 0);
    n = route_chain(old_hash, chain, 32);
    for (int i = 0; i < n; i++)
        XT_EXPECT(t, chain[i] != old);
    ip_rt_put(fresh);
    ip_rt_put(old);
}

// The hooks: the lookup hook answers before the cache, a new entry is
// offered once to the add hook, a found one is not, and a null lookup
// hook is replaced by the default.
static void route_hooks(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    rt_cache_entry *rt, *again;
    {
        hook_guard h;
        XT_ASSERT(t, route_output(IP(10, 2, 0, 9), 0, 0, &rt) == 0);
        XT_EXPECT_STREQ(t, h.calls(), "a");
        h.clear();
        XT_ASSERT(t, route_output(IP(10, 2, 0, 9), 0, 0, &again) == 0);
        XT_EXPECT_STREQ(t, h.calls(), "");
        ip_rt_put(again);
        // Input: the lookup hook first, then every entry the chain walk
        // passes over (what shares the bucket depends on the boot's
        // generation), then the new entry once through the buffer.
        rt_cache_entry *chain[32];
        int passed = route_chain(route_hash(IP(10, 1, 0, 7), IP(10, 1, 0, 1), p.a->ifindex,
                                            (u32)atomic_read(&init_net.route_generation)),
                                 chain, 32);
        char want[40] = "l";
        for (int i = 0; i <= passed && i < 32; i++)
            strcat(want, "a");
        h.clear();
        XT_ASSERT(t, route_input(p.a, IP(10, 1, 0, 7), IP(10, 1, 0, 1), 0, &again) == 0);
        XT_EXPECT_STREQ(t, h.calls(), want);
        ip_rt_put(again);
        // The hook's own entry is taken as a hit, without the add hook.
        route_hooks_seen.answer = rt;
        h.clear();
        u32 hits = route_stats.in_hit;
        XT_ASSERT(t, route_input(p.a, IP(10, 1, 0, 8), IP(10, 1, 0, 1), 0, &again) == 0);
        XT_EXPECT(t, again == rt);
        XT_EXPECT_STREQ(t, h.calls(), "l");
        XT_EXPECT_EQ(t, route_stats.in_hit, hits + 1);
        ip_rt_put(again);
        route_hooks_seen.answer = nullptr;
        // A failing add hook is only logged.
        route_hooks_seen.add_result = -5;
        route_cache_flush(&init_net, 0);
        XT_EXPECT_EQ(t, route_output(IP(10, 2, 0, 10), 0, 0, &again), 0);
        ip_rt_put(again);
        route_hooks_seen.add_result = 0;
        // Flushing gives the delete hook every cached entry.
        h.clear();
        route_cache_flush(&init_net, 0);
        XT_EXPECT(t, strchr(h.calls(), 'd') != nullptr);
        XT_EXPECT(t, strchr(h.calls(), 'a') == nullptr);
    }
    XT_EXPECT(t, route_lookup_hook == route_lookup_hook_default);
    XT_EXPECT(t, route_add_hook == nullptr && route_delete_hook == nullptr);
    {
        hook_guard h(false);
        XT_EXPECT(t, route_lookup_hook == route_lookup_hook_default);
        XT_EXPECT_EQ(t, route_input(p.a, IP(10, 1, 0, 7), IP(10, 1, 0, 1), 0, &again), 0);
        ip_rt_put(again);
    }
    ip_rt_put(rt);
}

// With caching off a resolved route is still handed out, the delete hook
// seeing its key before the add hook sees it, and nothing is hashed.
static void route_not_caching(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    hook_guard h;
    int_override off(&init_net.route_rebuild_limit, init_net.route_rebuild_count - 1);
    XT_EXPECT(t, !route_caching_on(&init_net));
    rt_cache_entry *rt, *again;
    XT_ASSERT(t, route_output(IP(10, 2, 0, 9), 0, 0, &rt) == 0);
    XT_EXPECT_STREQ(t, h.calls(), "da");
    XT_ASSERT(t, route_output(IP(10, 2, 0, 9), 0, 0, &again) == 0);
    XT_EXPECT(t, again != rt);
    rt_cache_entry *chain[32];
    int n = route_chain(route_hash(IP(10, 2, 0, 9), 0, 0, rt->route_genid), chain, 32);
    for (int i = 0; i < n; i++)
        XT_EXPECT(t, chain[i] != rt && chain[i] != again);
    // Input asks no lookup hook while not caching.
    h.clear();
    rt_cache_entry *in;
    XT_ASSERT(t, route_input(p.a, IP(10, 1, 0, 7), IP(10, 1, 0, 1), 0x03, &in) == 0);
    XT_EXPECT_STREQ(t, h.calls(), "da");
    XT_EXPECT_EQ(t, in->route_key.tos_bits, 0x03);
    ip_rt_put(in);
    ip_rt_put(again);
    ip_rt_put(rt);
}

// Interning into a chosen bucket: an equal key returns the cached entry
// moved to the head, a chain longer than the elasticity loses its
// lowest-scoring unreferenced entry (ties: the later one), and a chain
// past the ceiling with nothing to evict rebuilds.
static void route_intern_rules(xtest *t) {
    route_cache_flush(&init_net, 0);
    const unsigned hash = 7;
    u32 now = (u32)jiffies;
    hook_guard h;
    rt_cache_entry *e[12];
    // Entry i was last used i jiffies before entry i + 1; entry 2 and
    // entry 3 the same and oldest.
    for (int i = 0; i < 9; i++) {
        u32 use = now - 100 + (u32)i * 10;
        if (i == 2 || i == 3)
            use = now - 500;
        e[i] = route_handmade(IP(10, 200, 0, (u8)(i + 1)), use);
        XT_ASSERT(t, e[i] && route_cache_intern(hash, e[i], &e[i], nullptr) == 0);
        e[i]->u.last_use = use;
        ip_rt_put(e[i]);
    }
    rt_cache_entry *chain[16];
    XT_ASSERT(t, route_chain(hash, chain, 16) == 9);
    // An equal key: the cached entry, at the head, no hook.
    h.clear();
    rt_cache_entry *dup = route_handmade(IP(10, 200, 0, 5), now), *got;
    XT_ASSERT(t, route_cache_intern(hash, dup, &got, nullptr) == 0);
    XT_EXPECT(t, got == e[4]);
    XT_EXPECT(t, route_hash_table[hash] == e[4]);
    XT_EXPECT_STREQ(t, h.calls(), "");
    got->u.last_use = now - 60;
    ip_rt_put(got);
    // A tenth: nine counted, over eight: the later of the two oldest goes.
    // In chain order (head first) entry 3 comes before entry 2, so entry 2
    // is the later.
    h.clear();
    rt_cache_entry *tenth = route_handmade(IP(10, 200, 0, 10), now);
    XT_ASSERT(t, route_cache_intern(hash, tenth, &tenth, nullptr) == 0);
    XT_EXPECT_STREQ(t, h.calls(), "da");
    XT_EXPECT_EQ(t, route_hooks_seen.last_dst, IP(10, 200, 0, 10));
    int n = route_chain(hash, chain, 16);
    XT_EXPECT_EQ(t, n, 9);
    bool has2 = false, has3 = false;
    for (int i = 0; i < n; i++) {
        has2 |= chain[i] == e[2];
        has3 |= chain[i] == e[3];
    }
    XT_EXPECT(t, !has2 && has3);
    // Every entry held and the chain past the ceiling: a rebuild.
    rt_cache_entry *held[16];
    for (int i = 0; i < n; i++) {
        held[i] = chain[i];
        dst_hold(&held[i]->u);
    }
    int_override ceiling(&route_chain_max, 4);
    int_override limit(&init_net.route_rebuild_limit, init_net.route_rebuild_count + 10);
    int rebuilds = init_net.route_rebuild_count;
    u32 gen = (u32)atomic_read(&init_net.route_generation);
    rt_cache_entry *more = route_handmade(IP(10, 200, 0, 11), now);
    XT_ASSERT(t, route_cache_intern(hash, more, &more, nullptr) == 0);
    XT_EXPECT_EQ(t, init_net.route_rebuild_count, rebuilds + 1);
    XT_EXPECT(t, (u32)atomic_read(&init_net.route_generation) != gen);
    ip_rt_put(more);
    ip_rt_put(tenth);
    for (int i = 0; i < n; i++)
        ip_rt_put(held[i]);
    init_net.route_rebuild_count = rebuilds;
    route_cache_flush(&init_net, 0);
}

// Collection: ignored within the minimum interval below the maximum, an
// overflow only at the maximum.
static void route_collection(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    rt_cache_entry *held[4];
    for (int i = 0; i < 4; i++)
        XT_ASSERT(t, route_output(IP(10, 2, 0, (u8)(i + 20)), 0, 0, &held[i]) == 0);
    int_override interval(&route_gc_min_interval, 1000 * HZ);
    int live = atomic_read(&ipv4_dst_ops.live_entries);
    {
        int_override max(&route_max_size, live + 1000);
        route_cache_collect(&ipv4_dst_ops);
        u32 ignored = route_stats.gc_ignored, total = route_stats.gc_total;
        XT_EXPECT_EQ(t, route_cache_collect(&ipv4_dst_ops), 0);
        XT_EXPECT_EQ(t, route_stats.gc_ignored, ignored + 1);
        XT_EXPECT_EQ(t, route_stats.gc_total, total + 1);
    }
    {
        // At the maximum with every entry held: the goal is missed, the age
        // limit halves (until it is 0 or the clock moves on), and the
        // overflow is reported.
        int_override max(&route_max_size, 1);
        int_override elasticity(&route_gc_elasticity, 0);
        int_override expire(&route_gc_expire, 4);
        u32 overflow = route_stats.gc_dst_overflow, miss = route_stats.gc_goal_miss;
        u32 ignored = route_stats.gc_ignored;
        XT_EXPECT_EQ(t, route_cache_collect(&ipv4_dst_ops), 1);
        XT_EXPECT_EQ(t, route_stats.gc_ignored, ignored);
        XT_EXPECT_EQ(t, route_stats.gc_dst_overflow, overflow + 1);
        XT_EXPECT(t, route_stats.gc_goal_miss > miss);
        XT_EXPECT(t, route_gc_expire < 4);
    }
    for (auto *rt : held)
        ip_rt_put(rt);
}

// The ageing pass: a pass late by more than gc_timeout visits every bucket
// once; old unused entries go, held ones stay, and the chain ceiling
// follows the measured lengths.
static void route_ageing(xtest *t) {
    route_cache_flush(&init_net, 0);
    u32 now = (u32)jiffies;
    rt_cache_entry *old = route_handmade(IP(10, 201, 0, 1), now - 400 * HZ);
    rt_cache_entry *kept = route_handmade(IP(10, 201, 0, 2), now - 400 * HZ);
    rt_cache_entry *young = route_handmade(IP(10, 201, 0, 3), now);
    XT_ASSERT(t, old && kept && young);
    XT_ASSERT(t, route_cache_intern(11, old, &old, nullptr) == 0);
    XT_ASSERT(t, route_cache_intern(12, kept, &kept, nullptr) == 0);
    XT_ASSERT(t, route_cache_intern(13, young, &young, nullptr) == 0);
    old->u.last_use = kept->u.last_use = now - 400 * HZ;
    young->u.last_use = now;
    ip_rt_put(old);
    ip_rt_put(young);
    int_override chain_max(&route_chain_max, 99);
    unsigned rover = route_age_rover;
    route_age_last = (u32)jiffies - 10 * (u32)route_gc_timeout;
    route_cache_expire_work(nullptr);
    XT_EXPECT_EQ(t, route_age_rover, rover);
    rt_cache_entry *chain[4];
    XT_EXPECT_EQ(t, route_chain(11, chain, 4), 0);
    XT_EXPECT(t, route_chain(12, chain, 4) == 1 && chain[0] == kept);
    XT_EXPECT(t, route_chain(13, chain, 4) == 1 && chain[0] == young);
    XT_EXPECT_EQ(t, route_chain_max, route_gc_elasticity);
    ip_rt_put(kept);
    route_cache_flush(&init_net, 0);
}

// The tunables and the files.
static void route_files(xtest *t) {
    static char buf[4096];
    struct {
        const char *path;
        const char *text;
    } defaults[] = {
        { "sys/net/ipv4/route/gc_min_interval_ms", "500\n" },
        { "sys/net/ipv4/route/gc_timeout", "300\n" },
        { "sys/net/ipv4/route/gc_interval", "60\n" },
        { "sys/net/ipv4/route/redirect_load", "20\n" },
        { "sys/net/ipv4/route/redirect_number", "9\n" },
        { "sys/net/ipv4/route/redirect_silence", "20480\n" },
        { "sys/net/ipv4/route/error_cost", "1000\n" },
        { "sys/net/ipv4/route/error_burst", "5000\n" },
        { "sys/net/ipv4/route/gc_elasticity", "8\n" },
        { "sys/net/ipv4/route/mtu_expires", "600\n" },
        { "sys/net/ipv4/route/min_pmtu", "552\n" },
        { "sys/net/ipv4/route/min_adv_mss", "256\n" },
        { "sys/net/ipv4/route/secret_interval", "600\n" },
        { "sys/net/ipv4/inet_peer_threshold", "65664\n" },
        { "sys/net/ipv4/inet_peer_minttl", "120\n" },
    };
    for (auto &d : defaults) {
        XT_EXPECT_MSG(t, proc_read_text(d.path, buf, sizeof(buf)) > 0 && !strcmp(buf, d.text), "%s: %s", d.path, buf);
    }
    char want[32];
    snprintf(want, sizeof(want), "%u\n", route_hash_mask + 1);
    XT_EXPECT(t, proc_read_text("sys/net/ipv4/route/gc_thresh", buf, sizeof(buf)) > 0 && !strcmp(buf, want));
    snprintf(want, sizeof(want), "%u\n", (route_hash_mask + 1) * 16);
    XT_EXPECT(t, proc_read_text("sys/net/ipv4/route/max_size", buf, sizeof(buf)) > 0 && !strcmp(buf, want));
    // "flush": write-only; a read is refused, a write flushes.
    u32 gen = (u32)atomic_read(&init_net.route_generation);
    XT_EXPECT_EQ(t, proc_write_text("sys/net/ipv4/route/flush", "0\n"), 2);
    XT_EXPECT(t, (u32)atomic_read(&init_net.route_generation) != gen);
    int err = 0;
    XT_EXPECT(t, proc_path_open("sys/net/ipv4/route/flush", 1, &err) == nullptr);
    XT_EXPECT_EQ(t, err, -EACCES);
    // A secret interval of 0 stops the timers for good; another starts them.
    XT_EXPECT(t, timer_pending(&init_net.route_secret_timer));
    XT_EXPECT_EQ(t, proc_write_text("sys/net/ipv4/route/secret_interval", "0\n"), 2);
    XT_EXPECT(t, !timer_pending(&init_net.route_secret_timer));
    XT_EXPECT_EQ(t, proc_write_text("sys/net/ipv4/route/secret_interval", "600\n"), 4);
    XT_EXPECT(t, timer_pending(&init_net.route_secret_timer));
    XT_EXPECT(t, time_after_eq(init_net.route_secret_timer.expires, jiffies + 599 * HZ));
    // /proc/net/stat/rt_cache: the header and one record.
    XT_ASSERT(t, proc_read_text("net/stat/rt_cache", buf, sizeof(buf)) > 0);
    const char *head = "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst "
                       "in_martian_src  out_hit out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss "
                       "gc_dst_overflow in_hlist_search out_hlist_search\n";
    XT_EXPECT(t, !strncmp(buf, head, strlen(head)));
    const char *rec = strchr(buf, '\n');
    XT_ASSERT(t, rec != nullptr);
    XT_EXPECT_EQ(t, strlen(rec + 1), (size_t)(8 + 2 + 7 * 9 + 1 + 9 * 9 + 1));
    // /proc/net/rt_cache: 128-byte lines, the cached routes of this
    // namespace.
    route_ports p;
    XT_ASSERT(t, p.ok());
    rt_cache_entry *rt;
    XT_ASSERT(t, route_output(IP(10, 2, 0, 9), 0, 0, &rt) == 0);
    ssize_t n = proc_read_text("net/rt_cache", buf, sizeof(buf));
    XT_ASSERT(t, n > 0);
    XT_EXPECT_EQ(t, n % 128, 0);
    XT_EXPECT(t, !strncmp(buf, "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource", 55));
    bool found = false;
    for (ssize_t off = 128; off + 128 <= n; off += 128) {
        XT_EXPECT(t, buf[off + 127] == '\n');
        if (!strncmp(buf + off, p.b->name, strlen(p.b->name)) && strstr(buf + off, "0A020009"))
            found = true;
    }
    XT_EXPECT(t, found);
    // Another namespace's reader sees only the header.
    netns_guard ns;
    XT_ASSERT(t, ns.net != nullptr);
    in_netns(ns.net, [&] { n = proc_read_text("net/rt_cache", buf, sizeof(buf)); });
    XT_EXPECT_EQ(t, n, 128);
    ip_rt_put(rt);
}

// Path MTU from fragmentation-needed reports, as a table: the estimate
// returned and the route's MTU and lock afterwards.
static void route_pmtu_reports(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    struct {
        const char *what;
        u32 route_mtu;
        u16 reported, quoted_len;
        u16 want;
        u32 mtu_after;
        bool locked;
    } cases[] = {
        { "MTU 0 on a 2000 route", 2000, 0, 1500, 1492, 1492, false },
        { "MTU 0 on a 1500 route: the header deducted first", 1500, 0, 1500, 576, 576, false },
        { "MTU 300 raised to min_pmtu and locked", 1500, 300, 1500, 552, 552, true },
        { "MTU 1400", 1500, 1400, 1500, 1400, 1400, false },
        { "MTU above the datagram's length", 1500, 1600, 1500, 1492, 1492, false },
        { "MTU above the route's", 1000, 1200, 1500, 1200, 1000, false },
    };
    for (auto &c : cases) {
        route_cache_flush(&init_net, 0);
        rt_cache_entry *rt;
        XT_ASSERT(t, route_output(IP(10, 2, 0, 9), 0, 0, &rt) == 0);
        rt->u.metric_values[RTAX_MTU - 1] = c.route_mtu;
        u8 h[20] = { 0x45 };
        h[2] = (u8)(c.quoted_len >> 8);
        h[3] = (u8)c.quoted_len;
        memcpy(h + 12, &rt->route_src, 4);
        memcpy(h + 16, &rt->route_dst, 4);
        u16 got = route_pmtu_from_icmp(&init_net, h, c.reported, p.b);
        XT_EXPECT_MSG(t, got == c.want, "%s: %u", c.what, got);
        XT_EXPECT_MSG(t, dst_metric(&rt->u, RTAX_MTU) == c.mtu_after, "%s: mtu %u", c.what,
                      dst_metric(&rt->u, RTAX_MTU));
        XT_EXPECT_MSG(t, route_mtu_locked(rt) == c.locked, "%s: lock", c.what);
        XT_EXPECT_MSG(t, (rt->u.expires_at != 0) == (c.mtu_after < c.route_mtu), "%s: expiry", c.what);
        if (c.locked) {
            // A locked MTU takes no later report.
            XT_EXPECT_EQ(t, route_pmtu_from_icmp(&init_net, h, 400, p.b), 400);
            XT_EXPECT_EQ(t, dst_metric(&rt->u, RTAX_MTU), 552u);
        }
        ip_rt_put(rt);
    }
    // With path-MTU discovery off the reports are ignored.
    route_cache_flush(&init_net, 0);
    rt_cache_entry *rt;
    XT_ASSERT(t, route_output(IP(10, 2, 0, 9), 0, 0, &rt) == 0);
    u8 h[20] = { 0x45, 0, 0x05, 0xdc };
    memcpy(h + 12, &rt->route_src, 4);
    memcpy(h + 16, &rt->route_dst, 4);
    {
        int_override off(&sysctl_ip_no_pmtu_disc, 1);
        XT_EXPECT_EQ(t, route_pmtu_from_icmp(&init_net, h, 1000, p.b), 0);
    }
    XT_EXPECT_EQ(t, dst_metric(&rt->u, RTAX_MTU), p.b->mtu);
    ip_rt_put(rt);
}

static int pmtu_events;
static int pmtu_event(notifier_entry *, unsigned long event, void *) {
    pmtu_events += event == NETEVENT_PMTU_UPDATE;
    return 0;
}

// A transport's hint lowers an unlocked MTU of at least 68, raises the
// netevent and sets the expiry; negative advice drops expiring and
// redirected entries; a link failure expires the packet's route.
static void route_pmtu_hints_and_advice(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    notifier_entry nb = { .notifier_call = pmtu_event };
    register_netevent_notifier(&nb);
    rt_cache_entry *rt;
    XT_ASSERT(t, route_output(IP(10, 2, 0, 9), 0, 0, &rt) == 0);
    pmtu_events = 0;
    static const struct {
        u32 hint, mtu_after;
        int events;
    } hints[] = { { 2000, 1500, 0 }, { 60, 1500, 0 }, { 1000, 1000, 1 }, { 400, 552, 2 }, { 300, 552, 2 } };
    for (auto &h : hints) {
        ipv4_dst_ops.lower_pmtu(&rt->u, h.hint);
        XT_EXPECT_EQ(t, dst_metric(&rt->u, RTAX_MTU), h.mtu_after);
        XT_EXPECT_EQ(t, pmtu_events, h.events);
    }
    XT_EXPECT(t, rt->u.expires_at != 0);
    unregister_netevent_notifier(&nb);
    // An entry that expires: deleted, null returned.
    dst_hold(&rt->u);
    XT_EXPECT(t, ipv4_dst_ops.advise_negative(&rt->u) == nullptr);
    rt_cache_entry *again;
    XT_ASSERT(t, route_output(IP(10, 2, 0, 9), 0, 0, &again) == 0);
    XT_EXPECT(t, again != rt);
    ip_rt_put(rt);
    // A plain entry is kept; a retired one is let go.
    XT_EXPECT(t, ipv4_dst_ops.advise_negative(&again->u) == &again->u);
    XT_EXPECT(t, ipv4_dst_ops.advise_negative(nullptr) == nullptr);
    skbuff *skb = route_rx_skb(p.b, IP(10, 2, 0, 1), IP(10, 2, 0, 9));
    XT_ASSERT(t, skb != nullptr);
    dst_hold(&again->u);
    skb->route = &again->u;
    ipv4_dst_ops.report_link_failure(skb);
    XT_EXPECT(t, again->u.expires_at != 0 && !time_after(again->u.expires_at, (u32)jiffies));
    kfree_skb(skb);
    ip_rt_put(again);
}

// Redirects sent for a packet forwarded back out of its port: the count
// and the time of the last one, the intervals doubling from 40 jiffies,
// silence after the ninth until 20480 jiffies pass without one.
static void route_redirects_sent(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    rt_cache_entry *rt;
    XT_ASSERT(t, route_input(p.a, IP(10, 1, 0, 7), IP(10, 1, 0, 9), 0, &rt) == 0);
    XT_ASSERT(t, rt->route_flags & RF_DOREDIRECT);
    skbuff *skb = route_rx_skb(p.a, IP(10, 1, 0, 7), IP(10, 1, 0, 9));
    XT_ASSERT(t, skb != nullptr);
    dst_hold(&rt->u);
    skb->route = &rt->u;
    static const struct {
        const char *what;
        u32 count;
        int age; // jiffies since the last one
        bool sent;
        u32 count_after;
    } cases[] = {
        { "the first", 0, 0, true, 1 },
        { "the second before 40 jiffies", 1, 39, false, 1 },
        { "the second after 40 jiffies", 1, 41, true, 2 },
        { "the third before 80 jiffies", 2, 79, false, 2 },
        { "the third after 80", 2, 81, true, 3 },
        { "the ninth after 20 << 8", 8, (20 << 8) + 1, true, 9 },
        { "the tenth", 9, 10, false, 9 },
        { "after 20480 jiffies of silence", 9, 20481, true, 1 },
    };
    for (auto &c : cases) {
        u32 now = (u32)jiffies;
        rt->u.icmp_tokens = c.count;
        rt->u.icmp_refill_at = now - (u32)c.age;
        route_send_redirect(skb);
        bool sent = rt->u.icmp_tokens != c.count;
        XT_EXPECT_MSG(t, sent == c.sent, "%s: count %u", c.what, rt->u.icmp_tokens);
        XT_EXPECT_MSG(t, rt->u.icmp_tokens == c.count_after, "%s: count %u", c.what, rt->u.icmp_tokens);
        if (c.sent || c.count >= 9)
            XT_EXPECT_MSG(t, (u32)jiffies - rt->u.icmp_refill_at < 5, "%s: stamp", c.what);
    }
    // Not sent where send_redirects is off on the port and for all.
    int saved_all = IPV4_DEVCONF_ALL(&init_net, SEND_REDIRECTS);
    in_device *idev = __in_dev_get_rtnl(p.a);
    int saved = IN_DEV_CONF_GET(idev, SEND_REDIRECTS);
    IPV4_DEVCONF_ALL(&init_net, SEND_REDIRECTS) = 0;
    IPV4_DEVCONF(idev->cnf, SEND_REDIRECTS) = 0;
    rt->u.icmp_tokens = 0;
    route_send_redirect(skb);
    XT_EXPECT_EQ(t, rt->u.icmp_tokens, 0u);
    IPV4_DEVCONF_ALL(&init_net, SEND_REDIRECTS) = saved_all;
    IPV4_DEVCONF(idev->cnf, SEND_REDIRECTS) = saved;
    kfree_skb(skb);
    ip_rt_put(rt);
}

// Unreachable errors: one a second with bursts of five.
static void route_error_limit(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    rt_cache_entry *rt;
    XT_ASSERT(t, route_input(p.a, IP(10, 1, 0, 7), IP(192, 0, 2, 1), 0, &rt) == 0);
    rt->u.icmp_tokens = 0;
    rt->u.icmp_refill_at = (u32)jiffies - 100 * HZ;
    int sent = 0;
    for (int i = 0; i < 8; i++) {
        skbuff *skb = route_rx_skb(p.a, IP(10, 1, 0, 7), IP(192, 0, 2, 1));
        XT_ASSERT(t, skb != nullptr);
        dst_hold(&rt->u);
        skb->route = &rt->u;
        u32 before = min(rt->u.icmp_tokens + ((u32)jiffies - rt->u.icmp_refill_at), (u32)route_error_burst);
        rt->u.input_handler(skb);
        sent += rt->u.icmp_tokens < before;
    }
    XT_EXPECT_EQ(t, sent, 5);
    ip_rt_put(rt);
}

// Redirects received: the rules that refuse them leave the cached route
// as it was.
static void route_redirects_refused(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    in_device *idev = __in_dev_get_rtnl(p.b);
    int saved_accept = IN_DEV_CONF_GET(idev, ACCEPT_REDIRECTS), saved_all = IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS);
    const __be32 gw = IP(10, 2, 0, 254);
    struct {
        const char *what;
        __be32 new_gw;
        int accept, accept_all, forwarding;
    } cases[] = {
        { "the same gateway", gw, 1, 1, 0 },
        { "not accepted on the port nor for all", IP(10, 2, 0, 253), 0, 0, 0 },
        { "forwarding, accepted on the port only", IP(10, 2, 0, 253), 1, 0, 1 },
        { "a multicast gateway", IP(224, 0, 0, 1), 1, 1, 0 },
        { "a zero-net gateway", IP(0, 0, 0, 7), 1, 1, 0 },
        { "a gateway off the link", IP(10, 9, 0, 1), 1, 1, 0 },
    };
    int_override log(&IPV4_DEVCONF(idev->cnf, LOG_MARTIANS), 1);
    for (auto &c : cases) {
        route_cache_flush(&init_net, 0);
        rt_cache_entry *rt, *now;
        XT_ASSERT(t, route_output(IP(10, 3, 0, 5), 0, 0, &rt) == 0);
        XT_ASSERT(t, rt->route_gateway == gw);
        IPV4_DEVCONF(idev->cnf, ACCEPT_REDIRECTS) = c.accept;
        IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS) = c.accept_all;
        p.forwarding(p.b, c.forwarding);
        route_redirect_received(gw, IP(10, 3, 0, 5), c.new_gw, IP(10, 2, 0, 1), p.b);
        XT_ASSERT(t, route_output(IP(10, 3, 0, 5), 0, 0, &now) == 0);
        XT_EXPECT_MSG(t, now == rt && now->route_gateway == gw && !(now->route_flags & RF_REDIRECTED), "%s",
                      c.what);
        ip_rt_put(now);
        ip_rt_put(rt);
    }
    IPV4_DEVCONF(idev->cnf, ACCEPT_REDIRECTS) = saved_accept;
    IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS) = saved_all;
    p.forwarding(p.b, 1);
}

static int redirect_events;
static int redirect_event(notifier_entry *, unsigned long event, void *data) {
    redirect_events += event == NETEVENT_REDIRECT;
    return 0;
}

// An accepted redirect replaces the cached route by a copy through the
// new gateway once that gateway's neighbour is valid; negative advice
// then drops the copy.
static void route_redirect_accepted(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    in_device *idev = __in_dev_get_rtnl(p.b);
    int_override accept(&IPV4_DEVCONF(idev->cnf, ACCEPT_REDIRECTS), 1);
    int_override accept_all(&IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS), 1);
    int_override secure(&IPV4_DEVCONF(idev->cnf, SECURE_REDIRECTS), 0);
    int_override secure_all(&IPV4_DEVCONF_ALL(&init_net, SECURE_REDIRECTS), 0);
    const __be32 old_gw = IP(10, 2, 0, 254), new_gw = IP(10, 2, 0, 253), unresolved = IP(10, 2, 0, 252);
    neighbour *n = neigh_create(&arp_neigh_table, &new_gw, p.b);
    XT_ASSERT(t, !IS_ERR(n));
    static const u8 mac[6] = { 2, 0, 0, 0, 0, 0x53 };
    XT_ASSERT(t, neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN) == 0);
    neigh_release(n);
    notifier_entry nb = { .notifier_call = redirect_event };
    register_netevent_notifier(&nb);
    redirect_events = 0;
    rt_cache_entry *rt, *now;
    XT_ASSERT(t, route_output(IP(10, 3, 0, 5), 0, 0, &rt) == 0);
    // A gateway whose neighbour is not resolved yet: nothing changes.
    route_redirect_received(old_gw, IP(10, 3, 0, 5), unresolved, IP(10, 2, 0, 1), p.b);
    XT_ASSERT(t, route_output(IP(10, 3, 0, 5), 0, 0, &now) == 0);
    XT_EXPECT(t, now == rt);
    XT_EXPECT_EQ(t, redirect_events, 0);
    ip_rt_put(now);
    route_redirect_received(old_gw, IP(10, 3, 0, 5), new_gw, IP(10, 2, 0, 1), p.b);
    XT_EXPECT_EQ(t, redirect_events, 1);
    unregister_netevent_notifier(&nb);
    XT_ASSERT(t, route_output(IP(10, 3, 0, 5), 0, 0, &now) == 0);
    XT_EXPECT(t, now != rt);
    XT_EXPECT_EQ(t, now->route_gateway, new_gw);
    XT_EXPECT(t, now->route_flags & RF_REDIRECTED);
    XT_EXPECT(t, now->u.next_hop && now->u.next_hop->state == NUD_PERMANENT);
    XT_EXPECT_EQ(t, now->route_dst, rt->route_dst);
    XT_EXPECT(t, now->u.net_dev == p.b);
    ip_rt_put(rt);
    // Negative advice: a redirected route goes.
    XT_EXPECT(t, ipv4_dst_ops.advise_negative(&now->u) == nullptr);
    XT_ASSERT(t, route_output(IP(10, 3, 0, 5), 0, 0, &rt) == 0);
    XT_EXPECT_EQ(t, rt->route_gateway, old_gw);
    ip_rt_put(rt);
}

XTEST_SUITE(net_ipv4_route, XTEST_CASE(route_input_local_and_hit), XTEST_CASE(route_input_hit_behind_head),
            XTEST_CASE(route_input_classes),
            XTEST_CASE(route_input_entries), XTEST_CASE(route_nexthop_locked_mtu),
            XTEST_CASE(route_output_resolution), XTEST_CASE(route_invalidate_and_flush), XTEST_CASE(route_hooks),
            XTEST_CASE(route_not_caching), XTEST_CASE(route_output_entry_points), XTEST_CASE(route_intern_rules), XTEST_CASE(route_collection),
            XTEST_CASE(route_ageing), XTEST_CASE(route_files), XTEST_CASE(route_pmtu_reports),
            XTEST_CASE(route_pmtu_hints_and_advice), XTEST_CASE(route_redirects_sent), XTEST_CASE(route_error_limit),
            XTEST_CASE(route_redirects_refused), XTEST_CASE(route_redirect_accepted));
