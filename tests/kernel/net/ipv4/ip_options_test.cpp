// IPv4 options: what parsing accepts and refuses in received packets, the
// state it leaves; a user's source route moved to its first hop and
// written back with the destination; the reply to a packet that came over
// a loose source route; restoring what the sender sent; source routes on
// receive refused unless both settings allow them.
#include <net/inetdevice.h>
#include "ip_fixture.h"

namespace {

struct parse_case {
    const char *name;
    u8 opts[16];
    u8 len;
    int result;
    // after a successful parse
    u8 rr_off, ts_off, srr_off, ra_off;
    u8 pointer_at_22; // the third option byte after parsing
};

const parse_case parse_cases[] = {
    { "record route", { 7, 7, 4, 0, 0, 0, 0, 0 }, 8, 0, 20, 0, 0, 0, 8 },
    { "record route full", { 7, 7, 8, 1, 2, 3, 4, 0 }, 8, 0, 20, 0, 0, 0, 8 },
    { "length below 2", { 7, 1, 4, 0 }, 4, -EINVAL },
    { "length overruns", { 7, 12, 4, 0, 0, 0, 0, 0 }, 8, -EINVAL },
    { "pointer below 4", { 7, 7, 3, 0, 0, 0, 0, 0 }, 8, -EINVAL },
    { "two source routes", { 131, 3, 4, 131, 3, 4, 0, 0 }, 8, -EINVAL },
    { "two record routes", { 7, 3, 4, 7, 3, 4, 0, 0 }, 8, -EINVAL },
    { "source route pointer below 4", { 131, 7, 3, 0, 0, 0, 0, 0 }, 8, -EINVAL },
    { "loose source route", { 131, 7, 4, 10, 0, 0, 5, 0 }, 8, 0, 0, 0, 20, 0, 4 },
    { "timestamp", { 68, 8, 5, 0, 0, 0, 0, 0 }, 8, 0, 0, 20, 0, 0, 9 },
    { "timestamp full counts overflow", { 68, 8, 9, 0xe0, 0, 0, 0, 0 }, 8, 0, 0, 20, 0, 0, 9 },
    { "timestamp overflow at 15", { 68, 8, 9, 0xf0, 0, 0, 0, 0 }, 8, -EINVAL },
    { "timestamp pointer below 5", { 68, 8, 4, 0, 0, 0, 0, 0 }, 8, -EINVAL },
    { "router alert", { 148, 4, 0, 0 }, 4, 0, 0, 0, 0, 20, 0 },
    { "CIPSO", { 134, 6, 0, 0, 0, 1, 0, 0 }, 8, -EINVAL },
    { "garbage after the end", { 1, 0, 7, 9 }, 4, 0 },
};

void ip_options_parsing(xtest *t) {
    xt_ip_dev d(100);
    XT_ASSERT(t, d.dev);
    rt_cache_entry *rt = xt_ip_route(d.dev, RTN_LOCAL, ip_deliver_local, dst_discard, 1500);
    XT_ASSERT(t, rt);
    for (const parse_case &c : parse_cases) {
        xt_ip_spec s;
        s.opts = c.opts;
        s.optlen = c.len;
        skbuff *skb = xt_ip_packet(d.dev, s);
        skb->route = dst_clone(&rt->u);
        ip_option_state *opt = &IPCB(skb)->opt;
        memset(opt, 0, sizeof(*opt));
        opt->opt_len = c.len;
        XT_CASE_EQ(t, c.name, ip_options_parse(&init_net, opt, skb), c.result);
        if (c.result == 0) {
            const u8 *o = skb_network_header(skb) + 20;
            XT_CASE_EQ(t, c.name, opt->rr_off, c.rr_off);
            XT_CASE_EQ(t, c.name, opt->ts_off, c.ts_off);
            XT_CASE_EQ(t, c.name, opt->srr_off, c.srr_off);
            XT_CASE_EQ(t, c.name, opt->ra_off, c.ra_off);
            if (c.pointer_at_22)
                XT_CASE_EQ(t, c.name, o[2], c.pointer_at_22);
            if (c.ts_off && c.opts[2] > c.opts[1])
                XT_CASE_EQ(t, c.name, o[3] >> 4, (c.opts[3] >> 4) + 1);
            if (c.rr_off && c.opts[2] == 4)
                XT_CASE_EQ(t, c.name, !memcmp(o + 3, &rt->route_prefsrc, 4), true);
            if (c.opts[0] == 1)
                XT_CASE_EQ(t, c.name, o[2] == 0 && o[3] == 0 && opt->opts_changed, true);
        }
        kfree_skb(skb);
    }
    xt_ip_route_put(rt);
}

// A user's source route of three addresses: sent to the first, the
// header listing the other two and then the destination.
void ip_options_user_source_route(xtest *t) {
    const __be32 a1 = xt_ip(10, 1, 0, 1), a2 = xt_ip(10, 2, 0, 1), a3 = xt_ip(10, 3, 0, 1), dst = xt_ip(10, 9, 0, 9);
    u8 user[15] = { IPOPT_LSRR, 15, 4 };
    memcpy(user + 3, &a1, 4);
    memcpy(user + 7, &a2, 4);
    memcpy(user + 11, &a3, 4);
    ip_option_buf *slot = nullptr;
    XT_ASSERT(t, ip_options_set_from_kernel(&init_net, &slot, user, sizeof(user)) == 0);
    XT_EXPECT_EQ(t, slot->opt.opt_len, 16);
    XT_EXPECT_EQ(t, slot->opt.first_hop, a1);
    XT_EXPECT_EQ(t, slot->opt.srr_off, 20);

    xt_ip_dev d(101);
    XT_ASSERT(t, d.dev);
    rt_cache_entry *rt = xt_ip_route(d.dev, RTN_UNICAST, dst_discard, dst_discard, 1500);
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 64);
    skb_put(skb, 36);
    skb_reset_network_header(skb);
    ip_options_write(skb, &slot->opt, dst, rt, 0);
    const u8 *o = skb_network_header(skb) + 20;
    XT_EXPECT(t, !memcmp(o + 3, &a2, 4) && !memcmp(o + 7, &a3, 4) && !memcmp(o + 11, &dst, 4));
    XT_EXPECT_EQ(t, o[15], IPOPT_END);
    // Back to what the user gave.
    ip_options_restore(&slot->opt);
    XT_EXPECT(t, !memcmp(slot->opt.bytes, user, sizeof(user)));
    kfree_skb(skb);

    // Refused user options leave the slot as it was.
    static const u8 bad[4] = { IPOPT_LSRR, 7, 4, 0 };
    ip_option_buf *old = slot;
    XT_EXPECT_EQ(t, ip_options_set_from_kernel(&init_net, &slot, bad, 4), -EINVAL);
    XT_EXPECT(t, slot == old);
    XT_EXPECT_EQ(t, ip_options_set_from_kernel(&init_net, &slot, user, 44), -EINVAL);
    kfree(slot);
    xt_ip_route_put(rt);
}

// A packet that came over a loose route through r1, r2 and r3: the reply
// goes to r3 first, then r2 and r1, and this host's own address ends the
// route; a first hop that is the sender itself is left out (RFC 1812).
void ip_options_reply_reverses_route(xtest *t) {
    const __be32 r1 = xt_ip(10, 1, 0, 1), r2 = xt_ip(10, 2, 0, 1), r3 = xt_ip(10, 3, 0, 1);
    xt_ip_dev d(102);
    XT_ASSERT(t, d.dev);
    rt_cache_entry *rt = xt_ip_route(d.dev, RTN_LOCAL, ip_deliver_local, dst_discard, 1500);
    u8 opts[16] = { IPOPT_LSRR, 15, 16 };
    memcpy(opts + 3, &r1, 4);
    memcpy(opts + 7, &r2, 4);
    memcpy(opts + 11, &r3, 4);
    opts[15] = IPOPT_END;
    xt_ip_spec s;
    s.opts = opts;
    s.optlen = sizeof(opts);
    skbuff *skb = xt_ip_packet(d.dev, s);
    skb->route = dst_clone(&rt->u);
    ip_option_state *opt = &IPCB(skb)->opt;
    opt->opt_len = sizeof(opts);
    XT_ASSERT(t, ip_options_parse(&init_net, opt, skb) == 0);
    ip_option_buf reply;
    XT_ASSERT(t, ip_options_reply(&reply.opt, skb) == 0);
    XT_EXPECT_EQ(t, reply.opt.first_hop, r3);
    XT_EXPECT_EQ(t, reply.opt.opt_len, 16);
    XT_EXPECT_EQ(t, reply.opt.srr_off, 20);
    const u8 *o = reply.opt.bytes;
    XT_EXPECT(t, o[0] == IPOPT_LSRR && o[1] == 15 && o[2] == 4);
    XT_EXPECT(t, !memcmp(o + 3, &r2, 4) && !memcmp(o + 7, &r1, 4) && !memcmp(o + 11, &rt->route_prefsrc, 4));
    // A route whose first hop is the sender lists it once.
    memcpy(skb_network_header(skb) + 23, &s.saddr, 4);
    XT_ASSERT(t, ip_options_reply(&reply.opt, skb) == 0);
    XT_EXPECT_EQ(t, reply.opt.opt_len, 12);
    XT_EXPECT(t, o[1] == 11 && !memcmp(o + 3, &r2, 4) && !memcmp(o + 7, &rt->route_prefsrc, 4));
    kfree_skb(skb);
    xt_ip_route_put(rt);
}

// A source-routed packet on receive: refused (and logged with
// "log_martians") while either the device's or the namespace-wide
// "accept_source_route" is off; a loose route on a forwarding route is
// taken then, a strict one is not.
void ip_options_source_route_receive(xtest *t) {
    xt_ip_dev d(103);
    XT_ASSERT(t, d.dev);
    in_device *in_dev = __in_dev_get_rtnl(d.dev);
    XT_ASSERT(t, in_dev);
    static int forwarded;
    forwarded = 0;
    auto count = [](skbuff *skb) {
        forwarded++;
        kfree_skb(skb);
        return 0;
    };
    rt_cache_entry *rt = xt_ip_route(d.dev, RTN_UNICAST, count, dst_discard, 1500);
    int saved_all = IPV4_DEVCONF_ALL(&init_net, ACCEPT_SOURCE_ROUTE);
    int saved_dev = IN_DEV_CONF_GET(in_dev, ACCEPT_SOURCE_ROUTE);
    struct src_case {
        u8 type;
        int all, dev, log;
        int forwarded;
    } cases[] = {
        { IPOPT_LSRR, 0, 1, 1, 0 }, { IPOPT_LSRR, 1, 0, 0, 0 }, { IPOPT_LSRR, 1, 1, 0, 1 }, { IPOPT_SSRR, 1, 1, 0, 0 },
    };
    for (const src_case &c : cases) {
        IPV4_DEVCONF_ALL(&init_net, ACCEPT_SOURCE_ROUTE) = c.all;
        IN_DEV_CONF_GET(in_dev, ACCEPT_SOURCE_ROUTE) = c.dev;
        IN_DEV_CONF_GET(in_dev, LOG_MARTIANS) = c.log;
        u8 opts[8] = { c.type, 7, 4, 10, 0, 1, 9, IPOPT_END };
        xt_ip_spec s;
        s.opts = opts;
        s.optlen = sizeof(opts);
        skbuff *skb = xt_ip_packet(d.dev, s);
        skb->route = dst_clone(&rt->u);
        forwarded = 0;
        ip_receive(skb, d.dev, &ip_packet_type, d.dev);
        XT_EXPECT_EQ(t, forwarded, c.forwarded);
    }
    IPV4_DEVCONF_ALL(&init_net, ACCEPT_SOURCE_ROUTE) = saved_all;
    IN_DEV_CONF_GET(in_dev, ACCEPT_SOURCE_ROUTE) = saved_dev;
    IN_DEV_CONF_GET(in_dev, LOG_MARTIANS) = 0;
    xt_ip_route_put(rt);
}

} // namespace

XTEST_SUITE(net_ipv4_options, XTEST_CASE(ip_options_parsing), XTEST_CASE(ip_options_user_source_route),
            XTEST_CASE(ip_options_reply_reverses_route), XTEST_CASE(ip_options_source_route_receive));
