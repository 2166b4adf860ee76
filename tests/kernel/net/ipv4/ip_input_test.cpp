// IPv4 receive: the header checks with the counter each failure moves,
// padding trimmed, frames for other hosts dropped before any counter,
// shared packets cloned and release hooks run before delivery,
// delivery to the protocol table with re-delivery, unknown protocols,
// the group counters by route type, the namespace-ready flag, fragments
// delivered once whole, the protocol table's registration and the
// router-alert chain's.
#include <net/sock.h>
#include <tests/kernel/framework/log_text.h>
#include "../net_fixture.h"
#include "ip_fixture.h"
#include "route_fixture.h"

namespace {

enum class rx_fault {
    none, version6, ihl4, checksum, checksum_last_word, options, options_checksum, long_total, short_total,
    padding, other_host, shared, release_hook
};

struct rx_case {
    const char *name;
    rx_fault fault;
    int counter;   // the counter that moves, or 0
    bool delivered;
};

const rx_case rx_cases[] = {
    { "good", rx_fault::none, IPSTATS_MIB_INDELIVERS, true },
    { "version 6", rx_fault::version6, IPSTATS_MIB_INHDRERRORS, false },
    { "header length 4", rx_fault::ihl4, IPSTATS_MIB_INHDRERRORS, false },
    { "bad checksum", rx_fault::checksum, IPSTATS_MIB_INHDRERRORS, false },
    { "bad checksum, last word", rx_fault::checksum_last_word, IPSTATS_MIB_INHDRERRORS, false },
    { "options", rx_fault::options, IPSTATS_MIB_INDELIVERS, true },
    { "options, bad checksum", rx_fault::options_checksum, IPSTATS_MIB_INHDRERRORS, false },
    { "total beyond the buffer", rx_fault::long_total, IPSTATS_MIB_INTRUNCATEDPKTS, false },
    { "total below the header", rx_fault::short_total, IPSTATS_MIB_INHDRERRORS, false },
    { "padding", rx_fault::padding, IPSTATS_MIB_INDELIVERS, true },
    { "other host", rx_fault::other_host, 0, false },
    { "shared", rx_fault::shared, IPSTATS_MIB_INDELIVERS, true },
    { "release hook", rx_fault::release_hook, IPSTATS_MIB_INDELIVERS, true },
};

int rx_releases;
void rx_note_release(skbuff *) { rx_releases++; }

skbuff *rx_faulty_packet(net_device *dev, rt_cache_entry *rt, rx_fault f) {
    static const u8 nops[4] = { 1, 1, 1, 1 };
    xt_ip_spec s;
    s.payload = 40;
    if (f == rx_fault::options || f == rx_fault::options_checksum) {
        s.opts = nops;
        s.optlen = 4;
    }
    skbuff *skb = xt_ip_packet(dev, s);
    iphdr *iph = ip_hdr(skb);
    switch (f) {
    case rx_fault::none:
    case rx_fault::options:
        break;
    case rx_fault::checksum_last_word:
        skb->route = dst_clone(&rt->u);
        iph->daddr ^= htonl(0x100);
        return skb;
    case rx_fault::options_checksum:
        skb->route = dst_clone(&rt->u);
        ((u8 *)iph)[23] = 0; // the last option byte, after the checksum
        return skb;
    case rx_fault::version6:
        iph->version_ihl = 0x65;
        break;
    case rx_fault::ihl4:
        iph->version_ihl = 0x44;
        break;
    case rx_fault::checksum:
        iph->check ^= 1;
        return skb;
    case rx_fault::long_total:
        iph->tot_len = htons(61);
        break;
    case rx_fault::short_total:
        iph->tot_len = htons(19);
        break;
    case rx_fault::padding:
        memset(skb_put(skb, 10), 0xee, 10);
        break;
    case rx_fault::other_host:
        skb->rx_class = PACKET_OTHERHOST;
        break;
    case rx_fault::shared:
        skb_get(skb);
        break;
    case rx_fault::release_hook:
        skb->release_hook = rx_note_release;
        break;
    }
    ip_send_check(iph);
    skb->route = dst_clone(&rt->u);
    return skb;
}

void ip_receive_header_checks(xtest *t) {
    xt_ip_dev d(60);
    XT_ASSERT(t, d.dev);
    rt_cache_entry *rt = xt_ip_route(d.dev, RTN_LOCAL, ip_deliver_local, dst_discard, 1500);
    XT_ASSERT(t, rt);
    xt_ip_proto_guard<253> proto;
    // With the image's hooks and with none at pre-routing and local-in,
    // where a packet takes the common path unless a case leaves it.
    auto run_cases = [&] {
        for (const rx_case &c : rx_cases) {
            xt_ip_counters before;
            int hits = proto.p.hits;
            rx_releases = 0;
            skbuff *skb = rx_faulty_packet(d.dev, rt, c.fault);
            ip_receive(skb, d.dev, &ip_packet_type, d.dev);
            if (c.fault == rx_fault::shared) {
                // The test's reference: the receive pulled its clone's header.
                XT_CASE_EQ(t, c.name, skb->len, 60u);
                kfree_skb(skb);
            }
            XT_CASE_EQ(t, c.name, rx_releases, c.fault == rx_fault::release_hook ? 1 : 0);
            XT_CASE_EQ(t, c.name, proto.p.hits - hits, c.delivered ? 1 : 0);
            XT_CASE_EQ(t, c.name, before.delta(IPSTATS_MIB_INRECEIVES),
                       c.fault == rx_fault::other_host ? 0u : 1u);
            if (c.counter)
                XT_CASE_EQ(t, c.name, before.delta(c.counter), 1u);
            if (c.delivered)
                XT_CASE_EQ(t, c.name, proto.p.last_len, 40u); // padding trimmed, header pulled
        }
    };
    run_cases();
    {
        xt_ipv4_hooks_aside aside;
        run_cases();
    }
    xt_ip_route_put(rt);
}

// A handler's -p hands the packet to protocol p; a protocol nobody
// registered counts as unknown.
void ip_local_delivery(xtest *t) {
    xt_ip_dev d(61);
    XT_ASSERT(t, d.dev);
    rt_cache_entry *rt = xt_ip_route(d.dev, RTN_LOCAL, ip_deliver_local, dst_discard, 1500);
    XT_ASSERT(t, rt);
    xt_ip_proto_guard<253> first(-254);
    xt_ip_proto_guard<254> second;
    xt_ip_counters before;
    skbuff *skb = xt_ip_packet(d.dev, {});
    skb->route = dst_clone(&rt->u);
    ip_receive(skb, d.dev, &ip_packet_type, d.dev);
    XT_EXPECT_EQ(t, first.p.hits, 1);
    XT_EXPECT_EQ(t, second.p.hits, 1);
    XT_EXPECT_EQ(t, second.p.last_len, 64u);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_INDELIVERS), 1u);

    xt_ip_spec s;
    s.protocol = 252;
    skb = xt_ip_packet(d.dev, s);
    skb->route = dst_clone(&rt->u);
    ip_receive(skb, d.dev, &ip_packet_type, d.dev);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_INUNKNOWNPROTOS), 1u);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_INDELIVERS), 1u);
    xt_ip_route_put(rt);
}

// A packet that comes without a route gets one from the input lookup; one
// the lookup refuses is dropped, the refusal's counter moved: no route
// where the port does not forward counts as an address error, a martian
// source as neither that nor a missing route. The port's own address is
// delivered.
void ip_receive_input_route(xtest *t) {
    route_ports ports;
    XT_ASSERT(t, ports.ok());
    ports.forwarding(ports.a, 0);
    route_cache_flush(&init_net, 0);
    xt_ip_proto_guard<253> proto;
    static const struct {
        const char *name;
        __be32 saddr, daddr;
        int counter; // the counter that moves, or 0
        bool delivered;
    } cases[] = {
        { "local", xt_ip(10, 1, 0, 2), xt_ip(10, 1, 0, 1), IPSTATS_MIB_INDELIVERS, true },
        { "no route", xt_ip(10, 1, 0, 2), xt_ip(10, 9, 9, 9), IPSTATS_MIB_INADDRERRORS, false },
        { "martian source", xt_ip(127, 0, 0, 1), xt_ip(10, 1, 0, 1), 0, false },
    };
    for (auto &c : cases) {
        xt_ip_counters before;
        int hits = proto.p.hits;
        xt_ip_spec spec;
        spec.saddr = c.saddr;
        spec.daddr = c.daddr;
        skbuff *skb = xt_ip_packet(ports.a, spec);
        XT_ASSERT(t, skb);
        ip_receive(skb, ports.a, &ip_packet_type, ports.a);
        XT_CASE_EQ(t, c.name, proto.p.hits - hits, c.delivered ? 1 : 0);
        XT_CASE_EQ(t, c.name, before.delta(IPSTATS_MIB_INRECEIVES), 1u);
        if (c.counter)
            XT_CASE_EQ(t, c.name, before.delta(c.counter), 1u);
        if (!c.delivered) {
            XT_CASE_EQ(t, c.name, before.delta(IPSTATS_MIB_INDELIVERS), 0u);
            if (c.counter != IPSTATS_MIB_INADDRERRORS)
                XT_CASE_EQ(t, c.name, before.delta(IPSTATS_MIB_INADDRERRORS), 0u);
            XT_CASE_EQ(t, c.name, before.delta(IPSTATS_MIB_INNOROUTES), 0u);
        }
    }
}

// The route's type decides the group counters: a broadcast or multicast
// route counts its packet and octets, the others neither; each delivers.
void ip_local_delivery_group_counts(xtest *t) {
    xt_ip_dev d(63);
    XT_ASSERT(t, d.dev);
    xt_ip_proto_guard<253> proto;
    static const struct {
        u16 type;
        u32 bcast, mcast;
    } cases[] = {
        { RTN_LOCAL, 0, 0 },     { RTN_BROADCAST, 1, 0 },   { RTN_ANYCAST, 0, 0 },
        { RTN_MULTICAST, 0, 1 }, { RTN_UNREACHABLE, 0, 0 }, { RTN_UNICAST, 0, 0 },
    };
    for (const auto &c : cases) {
        rt_cache_entry *rt = xt_ip_route(d.dev, c.type, ip_deliver_local, dst_discard, 1500);
        XT_ASSERT(t, rt);
        xt_ip_counters before;
        skbuff *skb = xt_ip_packet(d.dev, {});
        unsigned len = skb->len;
        skb->route = dst_clone(&rt->u);
        ip_receive(skb, d.dev, &ip_packet_type, d.dev);
        XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_INBCASTPKTS), c.bcast);
        XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_INBCASTOCTETS), c.bcast * len);
        XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_INMCASTPKTS), c.mcast);
        XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_INMCASTOCTETS), c.mcast * len);
        XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_INDELIVERS), 1u);
        xt_ip_route_put(rt);
    }
    XT_EXPECT_EQ(t, proto.p.hits, 6);
}

// A protocol without the namespace-ready flag takes packets of the
// initial namespace only; one of another namespace is dropped and said.
void ip_local_delivery_netns_ready(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    xt_ip_dev d(64);
    XT_ASSERT(t, d.dev);
    net_device *lo = g.net->loopback_dev;
    static const struct {
        bool ready, other;
        int hits;
    } cases[] = { { false, false, 1 }, { false, true, 0 }, { true, true, 1 }, { true, false, 1 } };
    for (const auto &c : cases) {
        xt_ip_proto_guard<253> proto;
        if (!c.ready)
            proto.p.h.flags &= ~INET_PROTO_NETNS_READY;
        net_device *dev = c.other ? lo : d.dev;
        rt_cache_entry *rt = xt_ip_route(dev, RTN_LOCAL, ip_deliver_local, dst_discard, 1500);
        XT_ASSERT(t, rt);
        u32 mark = log_mark();
        skbuff *skb = xt_ip_packet(dev, {});
        skb->route = dst_clone(&rt->u);
        ip_receive(skb, dev, &ip_packet_type, dev);
        XT_EXPECT_EQ(t, proto.p.hits, c.hits);
        static char log[256];
        XT_EXPECT_EQ(t, strstr(log_since(mark, log, sizeof(log)), "proto 253 isn't netns-ready") != nullptr,
                     !c.hits);
        xt_ip_route_put(rt);
    }
}

// Two fragments through the receive path: one delivery of the whole.
void ip_local_delivery_reassembles(xtest *t) {
    xt_ip_dev d(62);
    XT_ASSERT(t, d.dev);
    rt_cache_entry *rt = xt_ip_route(d.dev, RTN_LOCAL, ip_deliver_local, dst_discard, 1500);
    XT_ASSERT(t, rt);
    xt_ip_proto_guard<253> proto;
    xt_ip_counters before;
    xt_ip_spec a, b;
    a.id = b.id = 0x4242;
    a.frag = IP_MF;
    a.payload = 104;
    b.frag = 104 / 8;
    b.offset = 104;
    b.payload = 30;
    const xt_ip_spec *order[] = { &b, &a };
    for (const xt_ip_spec *s : order) {
        skbuff *skb = xt_ip_packet(d.dev, *s);
        skb->route = dst_clone(&rt->u);
        ip_receive(skb, d.dev, &ip_packet_type, d.dev);
    }
    XT_EXPECT_EQ(t, proto.p.hits, 1);
    XT_EXPECT_EQ(t, proto.p.last_len, 134u);
    bool same = true;
    for (unsigned i = 0; i < 134; i++)
        same &= proto.p.last_bytes[i] == xt_ip_pattern(i);
    XT_EXPECT(t, same);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_REASMREQDS), 2u);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_REASMOKS), 1u);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_INDELIVERS), 1u);
    XT_EXPECT_EQ(t, ip_frag_queue_count(&init_net), 0);
    xt_ip_route_put(rt);
}

void ip_protocol_table(xtest *t) {
    static const inet_protocol_handler a = {}, b = {};
    XT_EXPECT_EQ(t, inet_add_protocol(&a, 250), 0);
    XT_EXPECT_EQ(t, inet_add_protocol(&b, 250), -1);
    XT_EXPECT(t, ipv4_protocol_table[250] == &a);
    XT_EXPECT_EQ(t, inet_del_protocol(&b, 250), -1);
    XT_EXPECT_EQ(t, inet_del_protocol(&a, 250), 0);
    XT_EXPECT(t, !ipv4_protocol_table[250]);
}

// Only raw sockets of a real protocol; on twice is refused, off for a
// socket not on the chain has nothing to remove.
void ip_router_alert_registration(xtest *t) {
    static inet_sock raw, dgram, raw255;
    raw.sk.sock_type = SOCK_RAW;
    raw.local_port = 253;
    raw255 = raw;
    raw255.local_port = IPPROTO_RAW;
    dgram.sk.sock_type = SOCK_DGRAM;
    atomic_set(&raw.sk.sock_refs, 1);
    int destructed = 0;
    static int *destructed_at;
    destructed_at = &destructed;
    auto destructor = [](sock *) { (*destructed_at)++; };
    XT_EXPECT_EQ(t, ip_router_alert_control(&dgram.sk, 1, nullptr), -EINVAL);
    XT_EXPECT_EQ(t, ip_router_alert_control(&raw255.sk, 1, nullptr), -EINVAL);
    XT_EXPECT_EQ(t, ip_router_alert_control(&raw.sk, 0, nullptr), -ENOBUFS);
    XT_EXPECT_EQ(t, ip_router_alert_control(&raw.sk, 1, destructor), 0);
    XT_EXPECT_EQ(t, atomic_read(&raw.sk.sock_refs), 2);
    XT_EXPECT_EQ(t, ip_router_alert_control(&raw.sk, 1, destructor), -EADDRINUSE);
    XT_EXPECT_EQ(t, ip_router_alert_control(&raw.sk, 0, nullptr), 0);
    XT_EXPECT_EQ(t, destructed, 1);
    XT_EXPECT_EQ(t, atomic_read(&raw.sk.sock_refs), 1);
}

} // namespace

XTEST_SUITE(net_ipv4_input, XTEST_CASE(ip_receive_header_checks), XTEST_CASE(ip_receive_input_route),
            XTEST_CASE(ip_local_delivery),
            XTEST_CASE(ip_local_delivery_group_counts), XTEST_CASE(ip_local_delivery_netns_ready),
            XTEST_CASE(ip_local_delivery_reassembles), XTEST_CASE(ip_protocol_table),
            XTEST_CASE(ip_router_alert_registration));
