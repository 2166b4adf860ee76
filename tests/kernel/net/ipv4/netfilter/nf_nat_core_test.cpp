// The NAT core: the port a second client of the same source port gets,
// source reuse, random ports leaving the rover, destination translation
// keeping its port, ranges that end the search at once, packets rewritten
// with valid checksums, ICMP errors translated inside and out, redirects
// about translated connections dropped.
#include <net/icmp.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <net/utils.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack_ipv4.h>
#include <net/netfilter/nf_nat.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/net/net_fixture.h>
#include <tests/kernel/net/netfilter/nf_fixture.h>
#include <tests/kernel/net/netfilter/nf_packet_fixture.h>
#include <net/ipv4/netfilter/nf_nat_internal.h>

namespace {

using namespace nf_fixture;

constexpr __be32 LAN_A = 0xc0a80102, LAN_B = 0xc0a80103; // 192.168.1.2, .3
constexpr __be32 HOST = 0x0a00020f;                       // 10.0.2.15
constexpr __be32 PEER = 0x0a000202, PEER2 = 0x0a000203;   // 10.0.2.2, .3

nat_range single(__be32 addr, u32 flags = 0, u16 lo = 0, u16 hi = 0) {
    nat_range r = {};
    r.flags = NAT_RANGE_MAP_IPS | flags;
    r.min_ip = r.max_ip = addr;
    r.min = htons(lo);
    r.max = htons(hi);
    return r;
}

// A new connection for the packet, translated by the range and
// confirmed; the packet is kept when keep is given.
nf_conn *translated(net_namespace *net, skbuff *skb, const nat_range &range, nat_manip_type m,
                    skbuff **keep = nullptr) {
    if (!skb)
        return nullptr;
    if (nf_conntrack_in(net, AF_INET, NF_INET_PRE_ROUTING, skb) != NF_ACCEPT ||
        !skb->conntrack_ref) {
        kfree_skb(skb);
        return nullptr;
    }
    nf_conn *ct = (nf_conn *)skb->conntrack_ref;
    nf_nat_setup_info(ct, &range, m);
    __nf_conntrack_confirm(skb);
    if (keep)
        *keep = skb;
    else
        kfree_skb(skb);
    return ct;
}

const nf_ct_tuple &reply_of(const nf_conn *ct) { return ct->tuplehash[IP_CT_DIR_REPLY].tuple; }

void nat_second_client_port(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    // Two clients on one source port behind one address: the second gets
    // another port of the same class.
    static const struct {
        u16 port, lo, hi;
    } classes[] = { { 1025, 1024, 65535 }, { 700, 600, 1023 }, { 100, 1, 511 } };
    for (const auto &c : classes) {
        char name[32];
        snprintf(name, sizeof(name), "port %u", c.port);
        nat_range r = single(HOST);
        nf_conn *a = translated(net, udp_datagram(lo, LAN_A, c.port, PEER, 53), r, NAT_MANIP_SRC);
        nf_conn *b = translated(net, udp_datagram(lo, LAN_B, c.port, PEER, 53), r, NAT_MANIP_SRC);
        XT_ASSERT(t, a && b);
        XT_CASE_EQ(t, name, reply_of(a).dst.u3.ip, HOST);
        XT_CASE_EQ(t, name, ntohs(reply_of(a).dst.u.port), c.port);
        XT_CASE_EQ(t, name, reply_of(b).dst.u3.ip, HOST);
        u16 got = ntohs(reply_of(b).dst.u.port);
        XT_CASE_EQ(t, name, got != c.port, 1);
        XT_CASE_EQ(t, name, got >= c.lo && got <= c.hi, 1);
        XT_CASE_EQ(t, name, (b->status & (IPS_SRC_NAT | IPS_SRC_NAT_DONE)),
                   IPS_SRC_NAT | IPS_SRC_NAT_DONE);
    }
    nf_conntrack_flush_report(net, 0, 0);
}

void nat_source_reuse(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    // Over a range of 101 addresses the hash picks one; a second
    // connection of the same client and port keeps it, whatever the
    // destination.
    nat_range r = {};
    r.flags = NAT_RANGE_MAP_IPS;
    r.min_ip = 0x0a000264; // 10.0.2.100
    r.max_ip = 0x0a0002c8; // 10.0.2.200
    nf_conn *first = translated(net, udp_datagram(lo, LAN_A, 2000, PEER, 53), r, NAT_MANIP_SRC);
    XT_ASSERT(t, first);
    __be32 chosen = reply_of(first).dst.u3.ip;
    XT_EXPECT(t, ntohl(chosen) >= 0x0a000264 && ntohl(chosen) <= 0x0a0002c8);
    for (u32 d = 3; d < 20; d++) {
        nf_conn *next =
            translated(net, udp_datagram(lo, LAN_A, 2000, 0x0a000200 | d, 53), r, NAT_MANIP_SRC);
        XT_ASSERT(t, next);
        XT_EXPECT_EQ(t, reply_of(next).dst.u3.ip, chosen);
        XT_EXPECT_EQ(t, ntohs(reply_of(next).dst.u.port), 2000);
    }
    // Outside the range it is not reused: a range of one other address.
    nf_conn *other =
        translated(net, udp_datagram(lo, LAN_A, 2000, PEER2, 54), single(HOST), NAT_MANIP_SRC);
    XT_ASSERT(t, other);
    XT_EXPECT_EQ(t, reply_of(other).dst.u3.ip, HOST);
    nf_conntrack_flush_report(net, 0, 0);
}

void nat_random_and_ranges(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    // The first client holds HOST:3000.
    XT_ASSERT(t, translated(net, udp_datagram(lo, LAN_A, 3000, PEER, 53), single(HOST),
                            NAT_MANIP_SRC));
    static const struct {
        const char *name;
        u32 flags;
        u16 lo, hi;
        int port; // expected; -1: any but 3000 within [lo, hi]
        bool rover_moves;
    } cases[] = {
        { "rover search", NAT_RANGE_PROTO_SPECIFIED, 3000, 3010, -1, true },
        { "random ports", NAT_RANGE_PROTO_SPECIFIED | NAT_RANGE_PROTO_RANDOM, 3000, 3010, -1, false },
        { "highest one below lowest", NAT_RANGE_PROTO_SPECIFIED, 3000, 2999, 3000, false },
        { "single taken port", NAT_RANGE_PROTO_SPECIFIED, 3000, 3000, 3000, false },
    };
    u32 client = 10;
    for (const auto &c : cases) {
        nat_udp_rover = 0; // the first candidate is the taken 3000
        nf_conn *ct = translated(net, udp_datagram(lo, 0xc0a80100 | client++, 3000, PEER, 53),
                                 single(HOST, c.flags, c.lo, c.hi), NAT_MANIP_SRC);
        XT_ASSERT(t, ct);
        u16 got = ntohs(reply_of(ct).dst.u.port);
        if (c.port >= 0)
            XT_CASE_EQ(t, c.name, got, c.port);
        else
            XT_CASE_EQ(t, c.name, got != 3000 && got >= c.lo && got <= c.hi, 1);
        XT_CASE_EQ(t, c.name, nat_udp_rover != 0, c.rover_moves);
    }
    // A reversed range is bounded: the search ends with a port.
    nf_conn *rev = translated(net, udp_datagram(lo, 0xc0a80150, 3000, PEER, 53),
                              single(HOST, NAT_RANGE_PROTO_SPECIFIED, 5000, 100), NAT_MANIP_SRC);
    XT_ASSERT(t, rev);
    XT_EXPECT(t, ntohs(reply_of(rev).dst.u.port) != 3000);
    nf_conntrack_flush_report(net, 0, 0);
}

void nat_dnat_keeps_port(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    constexpr __be32 SERVER = 0xc0a80164; // 192.168.1.100
    // The server's own tuple from the same client is taken already.
    XT_ASSERT(t, translated(net, udp_datagram(lo, PEER, 4000, SERVER, 80), single(SERVER),
                            NAT_MANIP_DST));
    nf_conn *ct =
        translated(net, udp_datagram(lo, PEER, 4000, HOST, 80), single(SERVER), NAT_MANIP_DST);
    XT_ASSERT(t, ct);
    XT_EXPECT_EQ(t, reply_of(ct).src.u3.ip, SERVER);
    XT_EXPECT_EQ(t, ntohs(reply_of(ct).src.u.port), 80);
    XT_EXPECT(t, ct->status & IPS_DST_NAT);
    XT_EXPECT(t, !(ct->status & IPS_SRC_NAT_DONE));
    nf_conntrack_flush_report(net, 0, 0);
}

bool udp_sum_ok(const skbuff *skb) {
    const iphdr *iph = ip_hdr(skb);
    unsigned len = ntohs(iph->tot_len) - 20;
    return csum_tcpudp_magic(iph->saddr, iph->daddr, (u16)len, 17,
                             csum_partial((const u8 *)iph + 20, (int)len, 0)) == 0;
}

void nat_packets_and_icmp_errors(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    // The LAN client's datagram leaves as HOST:1900 (port 1900 is taken by
    // nobody, so only the address changes) ...
    skbuff *out = nullptr;
    nf_conn *ct = translated(net, udp_datagram(lo, LAN_A, 1900, PEER, 53), single(HOST),
                             NAT_MANIP_SRC, &out);
    XT_ASSERT(t, ct && out);
    XT_EXPECT_EQ(t, nf_nat_packet(ct, IP_CT_NEW, NF_INET_POST_ROUTING, out), NF_ACCEPT);
    const iphdr *iph = ip_hdr(out);
    XT_EXPECT_EQ(t, iph->saddr, HOST);
    XT_EXPECT_EQ(t, ip_fast_csum(iph, 5), 0);
    XT_EXPECT(t, udp_sum_ok(out));
    u8 quote[28];
    memcpy(quote, out->data, 28);
    kfree_skb(out);
    // ... and is translated back at pre-routing when answered.
    skbuff *back = udp_datagram(lo, PEER, 53, HOST, 1900);
    XT_ASSERT(t, back);
    XT_EXPECT_EQ(t, nf_conntrack_in(net, AF_INET, NF_INET_PRE_ROUTING, back), NF_ACCEPT);
    XT_EXPECT(t, back->conntrack_ref == &ct->ct_general);
    XT_EXPECT_EQ(t, nf_nat_packet(ct, back->conntrack_info, NF_INET_PRE_ROUTING, back), NF_ACCEPT);
    XT_EXPECT_EQ(t, ip_hdr(back)->daddr, LAN_A);
    XT_EXPECT(t, udp_sum_ok(back));
    kfree_skb(back);

    // A port unreachable quoting the translated datagram: related in the
    // reply direction, its outer destination and quoted source both back
    // to the client, every checksum good.
    u8 m[64];
    unsigned n = icmp_msg(m, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, quote, sizeof(quote));
    skbuff *err = v4_packet(lo, PEER, HOST, IPPROTO_ICMP, m, n);
    XT_ASSERT(t, err);
    XT_EXPECT_EQ(t, nf_conntrack_in(net, AF_INET, NF_INET_PRE_ROUTING, err), NF_ACCEPT);
    XT_EXPECT(t, err->conntrack_ref == &ct->ct_general);
    XT_EXPECT_EQ(t, err->conntrack_info, (unsigned)IP_CT_RELATED_REPLY);
    XT_EXPECT_EQ(t, nf_nat_icmp_reply_translation(ct, IP_CT_RELATED_REPLY, NF_INET_PRE_ROUTING, err),
                 1);
    iph = ip_hdr(err);
    XT_EXPECT_EQ(t, iph->daddr, LAN_A);
    XT_EXPECT_EQ(t, iph->saddr, PEER);
    XT_EXPECT_EQ(t, ip_fast_csum(iph, 5), 0);
    const u8 *icmp = err->data + 20;
    XT_EXPECT_EQ(t, csum_fold(csum_partial(icmp, (int)(err->len - 20), 0)), 0);
    const iphdr *inner = (const iphdr *)(icmp + 8);
    XT_EXPECT_EQ(t, inner->saddr, LAN_A);
    XT_EXPECT_EQ(t, inner->daddr, PEER);
    XT_EXPECT_EQ(t, ip_fast_csum(inner, 5), 0);
    XT_EXPECT_EQ(t, icmp[28] << 8 | icmp[29], 1900);
    kfree_skb(err);

    // A redirect about it, and one with a bad sum, are dropped.
    n = icmp_msg(m, ICMP_REDIRECT, 1, 0, quote, sizeof(quote));
    skbuff *redirect = v4_packet(lo, PEER, HOST, IPPROTO_ICMP, m, n);
    XT_ASSERT(t, redirect);
    XT_EXPECT_EQ(t, nf_nat_icmp_reply_translation(ct, IP_CT_RELATED_REPLY, NF_INET_PRE_ROUTING,
                                                  redirect),
                 0);
    kfree_skb(redirect);
    n = icmp_msg(m, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, quote, sizeof(quote));
    m[2] ^= 0x40;
    skbuff *bad = v4_packet(lo, PEER, HOST, IPPROTO_ICMP, m, n);
    XT_ASSERT(t, bad);
    XT_EXPECT_EQ(t, nf_nat_icmp_reply_translation(ct, IP_CT_RELATED_REPLY, NF_INET_PRE_ROUTING, bad),
                 0);
    kfree_skb(bad);
    nf_conntrack_flush_report(net, 0, 0);
}

// A TCP SYN of sport to dport with its checksum.
skbuff *tcp_syn(net_device *dev, __be32 saddr, u16 sport, __be32 daddr, u16 dport) {
    u8 tcp[20] = {};
    tcp[0] = (u8)(sport >> 8), tcp[1] = (u8)sport, tcp[2] = (u8)(dport >> 8), tcp[3] = (u8)dport;
    tcp[7] = 1;                    // sequence number
    tcp[12] = 5 << 4, tcp[13] = 2; // header words, SYN
    tcp[14] = tcp[15] = 0xff;      // window
    skbuff *skb = v4_packet(dev, saddr, daddr, IPPROTO_TCP, tcp, sizeof(tcp));
    if (!skb)
        return nullptr;
    u8 *th = skb->data + 20;
    u16 sum = csum_tcpudp_magic(saddr, daddr, 20, IPPROTO_TCP, csum_partial(th, 20, 0));
    memcpy(th + 16, &sum, 2);
    return skb;
}

// The translated packet's in-line rewrite gives, byte for byte, what the
// general rewrite gives a twin, for UDP and TCP, with a checksum of none,
// on a packet whose data is shared (the other holder's bytes untouched)
// and on one whose sum the device completed (its running sum updated).
void nat_rewrite_forms(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    enum form { plain, no_sum, shared, completed };
    static const struct {
        const char *name;
        u8 proto;
        form f;
    } cases[] = {
        { "udp", IPPROTO_UDP, plain },          { "udp without a sum", IPPROTO_UDP, no_sum },
        { "udp shared", IPPROTO_UDP, shared },  { "udp completed", IPPROTO_UDP, completed },
        { "tcp", IPPROTO_TCP, plain },          { "tcp shared", IPPROTO_TCP, shared },
        { "tcp completed", IPPROTO_TCP, completed },
    };
    u16 port = 2000;
    for (const auto &c : cases) {
        port++;
        auto make = [&]() {
            return c.proto == IPPROTO_UDP ? udp_datagram(lo, LAN_A, port, PEER, 53)
                                          : tcp_syn(lo, LAN_A, port, PEER, 80);
        };
        nf_conn *ct = translated(net, make(), single(HOST), NAT_MANIP_SRC);
        XT_ASSERT(t, ct);
        skbuff *skb = make(), *twin = make();
        XT_ASSERT(t, skb && twin);
        if (c.f == no_sum)
            skb->data[26] = skb->data[27] = twin->data[26] = twin->data[27] = 0;
        if (c.f == completed) {
            skb->ip_summed = twin->ip_summed = csum_complete;
            skb->csum = twin->csum = 0x12345678;
        }
        skbuff *holder = nullptr;
        u8 before[40];
        memcpy(before, skb->data, skb->len);
        if (c.f == shared) {
            holder = skb;
            skb = skb_clone(holder, GFP_KERNEL);
            XT_ASSERT(t, skb);
        }
        const nf_ct_tuple *o = &ct->tuplehash[IP_CT_DIR_REPLY].tuple;
        XT_CASE_EQ(t, c.name, nat_l4_rewrite(twin, c.proto, o->dst.u3.ip, o->dst.u.all,
                                             NAT_MANIP_SRC),
                   true);
        XT_CASE_EQ(t, c.name, nf_nat_packet(ct, IP_CT_NEW, NF_INET_POST_ROUTING, skb), NF_ACCEPT);
        XT_CASE_EQ(t, c.name, ip_hdr(skb)->saddr, HOST);
        XT_CASE_EQ(t, c.name, skb->len, twin->len);
        XT_CASE_EQ(t, c.name, memcmp(skb->data, twin->data, twin->len), 0);
        XT_CASE_EQ(t, c.name, skb->csum, twin->csum);
        if (c.f == completed)
            XT_CASE_EQ(t, c.name, skb->csum != 0x12345678, true);
        if (holder) {
            XT_CASE_EQ(t, c.name, memcmp(holder->data, before, holder->len), 0);
            kfree_skb(holder);
        }
        kfree_skb(skb);
        kfree_skb(twin);
    }
    nf_conntrack_flush_report(net, 0, 0);
}

// Two pings with one identifier behind one address: the second gets
// another identifier, and its echo reply comes back with the first.
void nat_icmp_identifiers(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    u8 m[16];
    unsigned n = icmp_msg(m, ICMP_ECHO, 0, 0x4242);
    nf_conn *a = translated(net, v4_packet(lo, LAN_A, PEER, IPPROTO_ICMP, m, n), single(HOST),
                            NAT_MANIP_SRC);
    skbuff *out = nullptr;
    nf_conn *b = translated(net, v4_packet(lo, LAN_B, PEER, IPPROTO_ICMP, m, n), single(HOST),
                            NAT_MANIP_SRC, &out);
    XT_ASSERT(t, a && b && out);
    XT_EXPECT_EQ(t, ntohs(reply_of(a).dst.u.icmp.type == 0 ? reply_of(a).src.u.icmp.id : 0),
                 0x4242);
    u16 id = ntohs(reply_of(b).src.u.icmp.id);
    XT_EXPECT(t, id != 0x4242);
    XT_EXPECT_EQ(t, nf_nat_packet(b, IP_CT_NEW, NF_INET_POST_ROUTING, out), NF_ACCEPT);
    const u8 *icmp = out->data + 20;
    XT_EXPECT_EQ(t, icmp[4] << 8 | icmp[5], id);
    XT_EXPECT_EQ(t, csum_fold(csum_partial(icmp, (int)(out->len - 20), 0)), 0);
    kfree_skb(out);
    nf_conntrack_flush_report(net, 0, 0);
}

} // namespace

// The rewrite's inline checksum updates give what the general one gives,
// one word or an address and a port at once, for sums at both ends of the
// range, words that cancel or wrap and carries chained through every add.
void nat_checksum_update(xtest *t) {
    static const struct {
        u16 check;
        u32 from, to;
        u16 port_from, port_to;
    } cases[] = {
        { 0x0000, 0x0a00020f, 0xc0a80164, 0x1388, 0xfa10 },
        { 0xffff, 0x0a00020f, 0xc0a80164, 0x0035, 0x0035 },
        { 0x1234, 0xc0a80164, 0xc0a80164, 0x0000, 0xffff },
        { 0xfffe, 0x00000000, 0xffffffff, 0xffff, 0x0000 },
        { 0x0001, 0xffffffff, 0x00000000, 0x0001, 0x0000 },
        { 0x8000, 0x00001388, 0x0000fa10, 0x8000, 0x7fff },
        { 0xedcb, 0x0000ffff, 0x00000000, 0xffff, 0xffff },
        { 0x0000, 0x00000000, 0x00000000, 0x0000, 0x0000 },
        { 0xffff, 0xffffffff, 0xffffffff, 0xffff, 0xffff },
        { 0x5a5a, 0x12345678, 0x9abcdef0, 0xfedc, 0x0123 },
        { 0x0000, 0x0000ffff, 0xffffffff, 0x0000, 0xffff },
        { 0xffff, 0xfffffffe, 0x00000001, 0xfffe, 0x0001 },
    };
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    XT_ASSERT(t, skb);
    skb->ip_summed = csum_none;
    for (const auto &c : cases) {
        char name[48];
        snprintf(name, sizeof(name), "%04x %08x -> %08x", c.check, c.from, c.to);
        u16 general = c.check;
        inet_proto_csum_replace4(&general, skb, c.from, c.to, 1);
        XT_CASE_EQ(t, name, nat_csum_replace4(c.check, c.from, c.to), general);
        inet_proto_csum_replace4(&general, skb, c.port_from, c.port_to, 0);
        XT_CASE_EQ(t, name,
                   nat_csum_replace4x2(c.check, c.from, c.to, c.port_from, c.port_to), general);
    }
    kfree_skb(skb);
}

XTEST_SUITE(net_nf_nat_core, XTEST_CASE(nat_second_client_port), XTEST_CASE(nat_source_reuse),
            XTEST_CASE(nat_random_and_ranges), XTEST_CASE(nat_dnat_keeps_port),
            XTEST_CASE(nat_packets_and_icmp_errors), XTEST_CASE(nat_icmp_identifiers),
            XTEST_CASE(nat_checksum_update), XTEST_CASE(nat_rewrite_forms));
