// The IPv4 FIB: hash zones as a table, shared route attributes and next-hop
// checks, the rules over the tables, route messages with their bad forms,
// the lookup socket and /proc/net/route.
#include <net/fib_rules.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <xumel/string.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/drivers/net/xt_netdev.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/net/rtnl_client.h>
#include <net/ipv4/fib_internal.h>

#define IP(a, b, c, d) (((u32)(a) << 24) | ((u32)(b) << 16) | ((u32)(c) << 8) | (u32)(d))

static fib_route_spec reject_route(__be32 dst, int len, u32 prio = 0, u8 tos = 0) {
    fib_route_spec c = {};
    c.dst = dst;
    c.dst_len = (u8)len;
    c.tos = tos;
    c.priority = prio;
    c.type = RTN_UNREACHABLE;
    c.scope = RT_SCOPE_UNIVERSE;
    c.nlflags = NLM_F_CREATE;
    c.net = &init_net;
    return c;
}

// A table of its own, not in the namespace's set.
struct private_table {
    fib_routing_table *tb = fib_zones_new_table(1000);
    int add(fib_route_spec c) { return tb->insert(tb, &c); }
    int del(fib_route_spec c) { return tb->remove(tb, &c); }
    ~private_table() {
        for (fib_mask_zone *fz = tb->zone_list; fz; fz = fz->fz_next)
            for (int h = 0; h < fz->fz_divisor; h++)
                while (fz->fz_hash[h].first) {
                    fib_key_node *f = hlist_entry(fz->fz_hash[h].first, fib_key_node, fn_hash);
                    fib_route_alias *fa = list_first_entry(&f->fn_alias, fib_route_alias, fa_list);
                    fib_route_spec c = reject_route(f->fn_key, fz->fz_order, fa->fa_info->priority,
                                                    fa->fa_tos);
                    c.type = 0;
                    c.scope = RT_SCOPE_NOWHERE;
                    if (tb->remove(tb, &c))
                        return;
                }
        fib_zones_free_table(tb);
    }
};

static void fib_zone_growth(xtest *t) {
    run_in_thread([t] {
        rtnl_lock();
        {
            private_table p;
            XT_ASSERT(t, p.tb != nullptr);
            for (u32 prio = 0; prio < 40; prio++)
                XT_ASSERT(t, p.add(reject_route(0, 0, prio)) == 0);
            for (u32 n = 0; n < 16; n++)
                XT_ASSERT(t, p.add(reject_route(n << 28, 4)) == 0);
            for (u32 n = 0; n < 256; n++)
                XT_ASSERT(t, p.add(reject_route(n << 24, 8)) == 0);
            for (u32 n = 0; n < 600; n++)
                XT_ASSERT(t, p.add(reject_route(IP(10, 200, n >> 8, n), 32)) == 0);
            struct {
                int len, nent, divisor;
            } want[] = { { 0, 1, 1 }, { 4, 16, 16 }, { 8, 256, 256 }, { 32, 600, 1024 } };
            for (auto &w : want) {
                fib_mask_zone *fz = p.tb->zones[w.len];
                XT_ASSERT(t, fz != nullptr);
                XT_EXPECT_EQ(t, fz->fz_nent, w.nent);
                XT_EXPECT_EQ(t, fz->fz_divisor, w.divisor);
            }
            // Longest prefix first.
            XT_EXPECT_EQ(t, p.tb->zone_list->fz_order, 32);
            flow_key fl = {};
            fl.dst_ip = IP(10, 200, 1, 5);
            fib_lookup_result res = {};
            XT_EXPECT_EQ(t, p.tb->lookup(p.tb, &fl, &res), -EHOSTUNREACH);
        }
        rtnl_unlock();
    });
}

static void fib_zone_requests(xtest *t) {
    run_in_thread([t] {
        rtnl_lock();
        {
            private_table p;
            XT_EXPECT_EQ(t, p.add(reject_route(IP(10, 0, 0, 1), 8)), -EINVAL);
            XT_EXPECT_EQ(t, p.del(reject_route(IP(10, 0, 0, 1), 8)), -EINVAL);
            __be32 net = IP(10, 1, 0, 0);
            XT_ASSERT(t, p.add(reject_route(net, 16, 10)) == 0);
            XT_ASSERT(t, p.add(reject_route(net, 16, 5)) == 0);
            XT_ASSERT(t, p.add(reject_route(net, 16, 0, 8)) == 0);
            fib_key_node *f = hlist_entry(p.tb->zones[16]->fz_hash[0].first, fib_key_node, fn_hash);
            for (fib_mask_zone *fz = p.tb->zones[16]; fz; fz = nullptr)
                for (int h = 0; h < fz->fz_divisor; h++)
                    if (fz->fz_hash[h].first)
                        f = hlist_entry(fz->fz_hash[h].first, fib_key_node, fn_hash);
            u32 order[3][2];
            int i = 0;
            fib_route_alias *fa;
            list_for_each_entry(fa, &f->fn_alias, fa_list) {
                if (i < 3) {
                    order[i][0] = fa->fa_tos;
                    order[i][1] = fa->fa_info->priority;
                }
                i++;
            }
            XT_ASSERT(t, i == 3);
            XT_EXPECT(t, order[0][0] == 8 && order[1][1] == 5 && order[2][1] == 10);
            // The same route again: -EEXIST without REPLACE, 0 with it.
            XT_EXPECT_EQ(t, p.add(reject_route(net, 16, 5)), -EEXIST);
            fib_route_spec c = reject_route(net, 16, 5);
            c.nlflags |= NLM_F_REPLACE;
            XT_EXPECT_EQ(t, p.add(c), 0);
            // A new prefix without CREATE leaves no node.
            c = reject_route(IP(10, 2, 0, 0), 16);
            c.nlflags = 0;
            XT_EXPECT_EQ(t, p.add(c), -ENOENT);
            XT_EXPECT_EQ(t, p.tb->zones[16]->fz_nent, 1);
            // The last route of a prefix frees the node; the zone stays.
            XT_ASSERT(t, p.add(reject_route(IP(10, 3, 0, 0), 16)) == 0);
            XT_EXPECT_EQ(t, p.tb->zones[16]->fz_nent, 2);
            XT_EXPECT_EQ(t, p.del(reject_route(IP(10, 3, 0, 0), 16)), 0);
            XT_EXPECT_EQ(t, p.tb->zones[16]->fz_nent, 1);
            XT_EXPECT_EQ(t, p.del(reject_route(IP(10, 3, 0, 0), 16)), -ESRCH);
        }
        rtnl_unlock();
    });
}

// A test device, up, with an address of a /24 configured by rtnetlink.
struct addressed_dev {
    net_device *dev;
    rtnl_client nl;
    addressed_dev(const char *name, u8 n) {
        dev = xt_netdev_create(name, 1, n, nullptr);
        nl.open();
        if (dev)
            xt_netdev_up(dev);
    }
    ~addressed_dev() {
        if (dev)
            xt_netdev_destroy(dev);
    }
    int addr(int type, __be32 local, int plen, const char *label = nullptr, u8 scope = 0) {
        ifaddrmsg m = { AF_INET, (u8)plen, 0, scope, (u32)dev->ifindex };
        rtnl_request r(type, 0, &m, sizeof(m));
        r.u32_attr(IFA_LOCAL, local);
        if (plen < 31 && type == RTM_NEWADDR)
            r.u32_attr(IFA_BROADCAST, local | ~inet_make_mask(plen));
        if (label)
            r.str_attr(IFA_LABEL, label);
        return nl.call(r);
    }
};

static int table_lookup(u32 table, __be32 dst, fib_lookup_result *res) {
    fib_routing_table *tb = fib_table_by_id(&init_net, table);
    if (!tb)
        return -ENOENT;
    flow_key fl = {};
    fl.dst_ip = dst;
    *res = {};
    return tb->lookup(tb, &fl, res);
}

// An address's local, broadcast and network routes.
static void fib_address_routes(xtest *t) {
    addressed_dev d("xtfib%d", 0x41);
    XT_ASSERT(t, d.dev != nullptr);
    XT_ASSERT(t, d.addr(RTM_NEWADDR, IP(10, 9, 0, 1), 24) == 0);
    struct {
        u32 table;
        __be32 dst;
        u8 type, prefixlen;
    } want[] = {
        { 255, IP(10, 9, 0, 1), RTN_LOCAL, 32 },      { 255, IP(10, 9, 0, 255), RTN_BROADCAST, 32 },
        { 255, IP(10, 9, 0, 0), RTN_BROADCAST, 32 },  { 254, IP(10, 9, 0, 77), RTN_UNICAST, 24 },
    };
    for (auto &w : want) {
        fib_lookup_result res;
        XT_ASSERT(t, table_lookup(w.table, w.dst, &res) == 0);
        XT_EXPECT_EQ(t, res.type, w.type);
        XT_EXPECT_EQ(t, res.prefixlen, w.prefixlen);
        XT_EXPECT(t, res.fi->nh.dev == d.dev);
        XT_EXPECT_EQ(t, res.fi->prefsrc, IP(10, 9, 0, 1));
        fib_result_release(&res);
    }
    XT_EXPECT_EQ(t, inet_addr_type(&init_net, IP(10, 9, 0, 1)), (unsigned)RTN_LOCAL);
    XT_EXPECT_EQ(t, inet_addr_type(&init_net, IP(0, 1, 2, 3)), (unsigned)RTN_BROADCAST);
    XT_EXPECT_EQ(t, inet_addr_type(&init_net, IP(239, 1, 1, 1)), (unsigned)RTN_MULTICAST);
    XT_EXPECT_EQ(t, inet_addr_type(&init_net, IP(10, 99, 0, 1)), (unsigned)RTN_UNICAST);
    // /proc/net/route lists the network route in 128 bytes.
    run_in_thread([t, &d] {
        static char text[4096];
        XT_ASSERT(t, proc_read_text("net/route", text, sizeof(text)) > 0);
        XT_EXPECT(t, strncmp(text, "Iface\tDestination\tGateway \tFlags", 32) == 0);
        XT_EXPECT_EQ(t, (int)(strchr(text, '\n') - text), 127);
        char want_line[64];
        snprintf(want_line, sizeof(want_line), "\n%s\t0A090000\t00000000\t0001\t0\t0\t0\tFFFFFF00",
                 d.dev->name);
        char *line = strstr(text, want_line);
        XT_ASSERT(t, line != nullptr);
        XT_EXPECT_EQ(t, (int)(strchr(line + 1, '\n') - line), 128);
    });
    XT_ASSERT(t, d.addr(RTM_DELADDR, IP(10, 9, 0, 1), 24) == 0);
    fib_lookup_result res;
    XT_EXPECT_EQ(t, table_lookup(255, IP(10, 9, 0, 1), &res), 1);
    XT_EXPECT_EQ(t, table_lookup(254, IP(10, 9, 0, 77), &res), 1);
}

// Shared attribute records and next-hop checks.
static void fib_route_semantics(xtest *t) {
    addressed_dev d("xtfib%d", 0x42);
    XT_ASSERT(t, d.dev != nullptr);
    rtnl_lock();
    fib_routing_table *tb = fib_table_by_id_or_new(&init_net, 1001);
    fib_route_spec c = reject_route(IP(10, 20, 0, 0), 16);
    c.type = RTN_UNICAST;
    c.scope = RT_SCOPE_LINK;
    c.oif = d.dev->ifindex;
    XT_ASSERT(t, tb->insert(tb, &c) == 0);
    c.dst = IP(10, 21, 0, 0);
    XT_ASSERT(t, tb->insert(tb, &c) == 0);
    fib_lookup_result a, b;
    XT_ASSERT(t, table_lookup(1001, IP(10, 20, 0, 1), &a) == 0);
    XT_ASSERT(t, table_lookup(1001, IP(10, 21, 0, 1), &b) == 0);
    XT_EXPECT(t, a.fi == b.fi);
    XT_EXPECT_EQ(t, a.fi->treeref, 2);
    // A metric makes another record.
    alignas(4) u8 mx[8] = {};
    nlattr *m = (nlattr *)mx;
    m->nla_len = 8;
    m->nla_type = RTAX_WINDOW;
    *(u32 *)(mx + 4) = 1000;
    c.dst = IP(10, 22, 0, 0);
    c.mx = m;
    c.mx_len = 8;
    XT_ASSERT(t, tb->insert(tb, &c) == 0);
    fib_lookup_result e;
    XT_ASSERT(t, table_lookup(1001, IP(10, 22, 0, 1), &e) == 0);
    XT_EXPECT(t, e.fi != a.fi);
    XT_EXPECT_EQ(t, e.fi->metrics[RTAX_WINDOW - 1], 1000u);
    fib_result_release(&e);
    // A metric shorter than 4 bytes, or above 13, is refused.
    m->nla_len = 6;
    c.dst = IP(10, 23, 0, 0);
    XT_EXPECT_EQ(t, tb->insert(tb, &c), -EINVAL);
    m->nla_len = 8;
    m->nla_type = 14;
    XT_EXPECT_EQ(t, tb->insert(tb, &c), -EINVAL);
    c.mx = nullptr;
    c.mx_len = 0;
    // Removing one route keeps the shared record alive.
    c.dst = IP(10, 20, 0, 0);
    XT_ASSERT(t, tb->remove(tb, &c) == 0);
    XT_EXPECT_EQ(t, a.fi->treeref, 1);
    XT_EXPECT(t, !a.fi->dead);
    fib_result_release(&a);
    fib_result_release(&b);
    // A blackhole with a device is refused; without one it answers -EINVAL.
    fib_route_spec bh = reject_route(IP(10, 30, 0, 0), 16);
    bh.type = RTN_BLACKHOLE;
    bh.oif = d.dev->ifindex;
    XT_EXPECT_EQ(t, tb->insert(tb, &bh), -EINVAL);
    bh.oif = 0;
    XT_ASSERT(t, tb->insert(tb, &bh) == 0);
    XT_EXPECT_EQ(t, table_lookup(1001, IP(10, 30, 0, 9), &a), -EINVAL);
    // A preferred source that is not local yet: only its own local route.
    fib_route_spec loc = reject_route(IP(10, 7, 0, 1), 32);
    loc.type = RTN_LOCAL;
    loc.scope = RT_SCOPE_HOST;
    loc.oif = d.dev->ifindex;
    loc.prefsrc = IP(10, 7, 0, 1);
    fib_route_spec uni = reject_route(IP(10, 8, 0, 0), 16);
    uni.type = RTN_UNICAST;
    uni.scope = RT_SCOPE_LINK;
    uni.oif = d.dev->ifindex;
    uni.prefsrc = IP(10, 7, 0, 1);
    XT_EXPECT_EQ(t, tb->insert(tb, &uni), -EINVAL);
    XT_EXPECT_EQ(t, tb->insert(tb, &loc), 0);
    // Host scope with a gateway, scope nowhere.
    loc.gw = IP(10, 7, 0, 2);
    XT_EXPECT_EQ(t, tb->insert(tb, &loc), -EINVAL);
    loc.gw = 0;
    loc.scope = RT_SCOPE_NOWHERE;
    XT_EXPECT_EQ(t, tb->insert(tb, &loc), -EINVAL);
    rtnl_unlock();
}

// The rules over tables 255, 254 and 253.
static void fib_rules_ipv4(xtest *t) {
    addressed_dev d("xtfib%d", 0x43);
    XT_ASSERT(t, d.dev != nullptr);
    XT_ASSERT(t, d.addr(RTM_NEWADDR, IP(10, 11, 0, 1), 24) == 0);
    rtnl_lock();
    fib_routing_table *dflt = fib_table_by_id_or_new(&init_net, RT_TABLE_DEFAULT);
    fib_route_spec bh = reject_route(IP(10, 50, 0, 0), 16);
    bh.type = RTN_BLACKHOLE;
    XT_ASSERT(t, dflt->insert(dflt, &bh) == 0);
    rtnl_unlock();
    struct {
        __be32 dst;
        int err;
        u32 table;
        u8 type;
    } cases[] = {
        { IP(10, 11, 0, 1), 0, 255, RTN_LOCAL },
        { IP(10, 11, 0, 9), 0, 254, RTN_UNICAST },
        { IP(10, 50, 1, 1), -EINVAL, 253, 0 },
        { IP(10, 60, 1, 1), -ESRCH, 0, 0 },
    };
    for (auto &c : cases) {
        flow_key fl = {};
        fl.dst_ip = c.dst;
        fib_lookup_result res = {};
        XT_EXPECT_EQ(t, ipv4_rules_lookup(&init_net, &fl, &res), c.err);
        if (c.table) {
            XT_ASSERT(t, res.r != nullptr);
            XT_EXPECT_EQ(t, res.r->table_id, c.table);
        }
        if (!c.err)
            XT_EXPECT_EQ(t, res.type, c.type);
        fib_result_release(&res);
    }
    // Action 7 ends the walk; table 0 gets a new table; TOS 0x01 refused.
    fib_rule_hdr h = { .family = AF_INET, .action = FR_ACT_UNREACHABLE };
    rtnl_request unreach(RTM_NEWRULE, NLM_F_CREATE, &h, sizeof(h));
    unreach.u32_attr(FRA_PRIORITY, 100);
    XT_ASSERT(t, d.nl.call(unreach) == 0);
    flow_key fl = {};
    fl.dst_ip = IP(10, 11, 0, 9);
    fib_lookup_result res = {};
    XT_EXPECT_EQ(t, ipv4_rules_lookup(&init_net, &fl, &res), -ENETUNREACH);
    fib_result_release(&res);
    rtnl_request del(RTM_DELRULE, 0, &h, sizeof(h));
    del.u32_attr(FRA_PRIORITY, 100);
    XT_EXPECT_EQ(t, d.nl.call(del), 0);
    u32 id = 1;
    while (fib_table_by_id(&init_net, id))
        id++;
    h.action = FR_ACT_TO_TBL;
    rtnl_request fresh(RTM_NEWRULE, NLM_F_CREATE, &h, sizeof(h));
    XT_ASSERT(t, d.nl.call(fresh) == 0);
    XT_EXPECT(t, fib_table_by_id(&init_net, id) != nullptr);
    policy_rule *r;
    bool found = false;
    list_for_each_entry(r, &init_net.ipv4_rules_ops->rule_list, rule_link)
        if (r->table_id == id && r->priority == 32765)
            found = true;
    XT_EXPECT(t, found);
    rtnl_request del_fresh(RTM_DELRULE, 0, &h, sizeof(h));
    del_fresh.u32_attr(FRA_PRIORITY, 32765);
    XT_EXPECT_EQ(t, d.nl.call(del_fresh), 0);
    h.tos = 0x01;
    rtnl_request badtos(RTM_NEWRULE, NLM_F_CREATE, &h, sizeof(h));
    XT_EXPECT_EQ(t, d.nl.call(badtos), -EINVAL);
    rtnl_lock();
    dflt->remove(dflt, &bh);
    rtnl_unlock();
}

// Route messages refused with nothing changed.
static void fib_route_messages_bad(xtest *t) {
    addressed_dev d("xtfib%d", 0x44);
    XT_ASSERT(t, d.dev != nullptr);
    rtmsg m = { AF_INET, 16, 0, 0, RT_TABLE_MAIN, RTPROT_STATIC, RT_SCOPE_UNIVERSE, RTN_UNICAST, 0 };
    struct {
        nlattr a;
        u32 v;
    } short_metric = { { 6, RTAX_WINDOW }, 0x01020000 }, high_metric = { { 8, 14 }, 1 };
    u32 mp[2] = { 0x00080000, 0 };
    struct {
        const char *what;
        u8 type;
        int attr;
        const void *data;
        unsigned len;
        unsigned body;
    } cases[] = {
        { "short header", RTN_UNICAST, 0, nullptr, 0, 8 },
        { "type 12", 12, 0, nullptr, 0, sizeof(rtmsg) },
        { "short table", RTN_UNICAST, RTA_TABLE, "\x03\xe8", 2, sizeof(rtmsg) },
        { "short metric", RTN_UNICAST, RTA_METRICS, &short_metric, 8, sizeof(rtmsg) },
        { "metric 14", RTN_UNICAST, RTA_METRICS, &high_metric, 8, sizeof(rtmsg) },
        { "multipath", RTN_UNICAST, RTA_MULTIPATH, mp, 8, sizeof(rtmsg) },
    };
    for (auto &c : cases) {
        m.rtm_type = c.type;
        rtnl_request r(RTM_NEWROUTE, NLM_F_CREATE, &m, c.body);
        if (c.body == sizeof(rtmsg))
            r.u32_attr(RTA_DST, IP(10, 40, 0, 0)).u32_attr(RTA_OIF, (u32)d.dev->ifindex);
        if (c.attr)
            r.attr(c.attr, c.data, c.len);
        XT_EXPECT_EQ(t, d.nl.call(r), -EINVAL);
    }
    fib_lookup_result res;
    XT_EXPECT_EQ(t, table_lookup(254, IP(10, 40, 0, 1), &res) == 0, false);
    // A table attribute of 32 bits takes the route to table 1000; the
    // message shows 252 in the header.
    m.rtm_type = RTN_UNICAST;
    m.rtm_table = 10;
    m.rtm_scope = RT_SCOPE_LINK;
    rtnl_request ok(RTM_NEWROUTE, NLM_F_CREATE, &m, sizeof(m));
    ok.u32_attr(RTA_DST, IP(10, 40, 0, 0)).u32_attr(RTA_OIF, (u32)d.dev->ifindex);
    ok.u32_attr(RTA_TABLE, 1000);
    rtnl_client listener;
    XT_ASSERT(t, listener.open(1u << (RTNLGRP_IPV4_ROUTE - 1)) == 0);
    XT_ASSERT(t, d.nl.call(ok) == 0);
    XT_ASSERT(t, table_lookup(1000, IP(10, 40, 0, 1), &res) == 0);
    fib_result_release(&res);
    XT_ASSERT(t, listener.recv() > 0);
    nlmsghdr *n = (nlmsghdr *)listener.rx;
    XT_EXPECT_EQ(t, n->nlmsg_type, RTM_NEWROUTE);
    XT_EXPECT_EQ(t, ((rtmsg *)nlmsg_data(n))->rtm_table, 252);
    nlattr *tab = rtnl_msg_attr(n, sizeof(rtmsg), RTA_TABLE);
    XT_EXPECT(t, tab && nla_get_u32(tab) == 1000);
    rtnl_request gone(RTM_DELROUTE, 0, &m, sizeof(m));
    gone.u32_attr(RTA_DST, IP(10, 40, 0, 0)).u32_attr(RTA_TABLE, 1000);
    XT_EXPECT_EQ(t, d.nl.call(gone), 0);
    XT_EXPECT_EQ(t, d.nl.call(gone), -ESRCH);
}

// The lookup socket answers -2 for a table that does not exist.
static void fib_lookup_socket(xtest *t) {
    net_device *lo = init_net.loopback_dev;
    rtnl_lock();
    dev_change_flags(lo, lo->flags | IFF_UP);
    rtnl_unlock();
    socket *s;
    XT_ASSERT(t, sock_create_kern(AF_NETLINK, SOCK_RAW, 10, &s) == 0);
    struct {
        nlmsghdr h;
        __be32 addr;
        u32 mark;
        u8 tos, scope, tb_in, tb, plen, nh, type, rscope;
        int err;
    } req = {}, rep = {};
    static_assert(sizeof(req) == 36);
    struct {
        u8 table;
        int err;
        u8 type;
    } cases[] = { { 77, -ENOENT, 0 }, { 255, 0, RTN_LOCAL } };
    for (auto &c : cases) {
        req.h.nlmsg_len = sizeof(req);
        req.h.nlmsg_flags = NLM_F_REQUEST;
        req.addr = IP(127, 0, 0, 1);
        req.tb_in = c.table;
        kvec v = { &req, sizeof(req) };
        msghdr m = {};
        XT_ASSERT(t, kernel_sendmsg(s, &m, &v, 1, sizeof(req)) == (int)sizeof(req));
        kvec rv = { &rep, sizeof(rep) };
        msghdr rm = {};
        XT_ASSERT(t, kernel_recvmsg(s, &rm, &rv, 1, sizeof(rep), MSG_DONTWAIT) == (int)sizeof(rep));
        XT_EXPECT_EQ(t, rep.err, c.err);
        XT_EXPECT_EQ(t, rep.type, c.type);
    }
    sock_release(s);
}

XTEST_SUITE(net_ipv4_fib, XTEST_CASE(fib_zone_growth), XTEST_CASE(fib_zone_requests),
            XTEST_CASE(fib_address_routes), XTEST_CASE(fib_route_semantics),
            XTEST_CASE(fib_rules_ipv4), XTEST_CASE(fib_route_messages_bad),
            XTEST_CASE(fib_lookup_socket));
