// The UDP tracker: datagrams its error check leaves untracked, headers
// read from page fragments, the short timeout until a reply and the stream
// timeout with the assured bit after it; accounting off at a namespace's
// start and the counters of connections made once it is on.
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack_acct.h>
#include <net/netfilter/nf_conntrack_udp.h>
#include <xumel/jiffies.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/net/net_fixture.h>
#include <tests/kernel/net/netfilter/nf_fixture.h>
#include <tests/kernel/net/netfilter/nf_packet_fixture.h>

namespace {

using namespace nf_fixture;

constexpr __be32 HOST = 0x0a00020f; // 10.0.2.15
constexpr __be32 PEER = 0x0a000202; // 10.0.2.2

// A datagram of 4 payload bytes from sport to dport; length field and
// checksum as given (checksum 1: computed, 2: computed and spoiled).
skbuff *datagram(net_device *dev, __be32 saddr, __be32 daddr, u16 sport, u16 dport,
                 unsigned udplen = 12, int checksum = 0, unsigned cut = 0) {
    // The 12 bytes are the 8-byte UDP header and the payload. The length field is overwritten
    // afterwards, high byte first, so it can disagree with what is really there; cut drops bytes
    // from the end, and a cut of 6 leaves only 6 bytes of the header.
    u8 udp[12];
    udp_header(udp, sport, dport, 4);
    udp[4] = (u8)(udplen >> 8);
    udp[5] = (u8)udplen;
    memcpy(udp + 8, "data", 4);
    skbuff *skb = v4_packet(dev, saddr, daddr, IPPROTO_UDP, udp, sizeof(udp) - cut);
    // The checksum is computed last, over the length field as given, so that a wrong checksum is
    // the only thing wrong with a spoiled packet. Byte 27 is the low byte of the UDP checksum: 20
    // bytes of IP header and offset 7.
    if (skb && checksum) {
        udp_checksum(skb);
        if (checksum == 2)
            skb->data[27] ^= 0x5a;
    }
    return skb;
}

// The packet with every byte past its first keep moved into a page
// fragment.
skbuff *paged(skbuff *skb, unsigned keep) {
    // The packet passed in is taken over: it comes back changed, or is freed when no page can be
    // had. Null goes through, so a failed datagram can be passed straight in.
    if (!skb)
        return nullptr;
    page *pg = alloc_page(GFP_KERNEL);
    if (!pg) {
        kfree_skb(skb);
        return nullptr;
    }
    // keep must not exceed the packet's length. A datagram has 32 bytes, so a keep of 20 moves the
    // 12 bytes of UDP into the page.
    unsigned n = skb->len - keep;
    // The bytes must be copied before skb_trim cuts them off; adding the fragment then brings the
    // length back to what it was, and the page now belongs to the packet.
    memcpy(lowmem_page_address(pg), skb->data + keep, n);
    skb_trim(skb, keep);
    skb_add_rx_frag(skb, 0, pg, 0, (int)n);
    return skb;
}

// Remaining jiffies of a confirmed connection's timer.
long remaining(const nf_conn *ct) { return (long)(ct->timeout.expires - jiffies); }

void ct_udp_error(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    static const struct {
        const char *name;
        // A length of 7 is less than the UDP header's 8 bytes, and 13 is one more than the 12
        // present.
        unsigned udplen, cut;
        int checksum;
        // A bad checksum counts only at pre-routing with the switch on: the same packet is tracked
        // at local-out, or with the switch at 0.
        unsigned hook;
        int checksum_switch;
        bool tracked;
    } cases[] = {
        { "length 7", 7, 0, 0, NF_INET_PRE_ROUTING, 1, false },
        { "length past the end", 13, 0, 0, NF_INET_PRE_ROUTING, 1, false },
        { "header cut short", 12, 6, 0, NF_INET_PRE_ROUTING, 1, false },
        { "checksum 0", 12, 0, 0, NF_INET_PRE_ROUTING, 1, true },
        { "good checksum", 12, 0, 1, NF_INET_PRE_ROUTING, 1, true },
        { "bad checksum", 12, 0, 2, NF_INET_PRE_ROUTING, 1, false },
        { "bad checksum, switch off", 12, 0, 2, NF_INET_PRE_ROUTING, 0, true },
        { "bad checksum at local-out", 12, 0, 2, NF_INET_LOCAL_OUT, 1, true },
    };
    // Each case gets a source port of its own, so a tracked datagram opens a connection and its
    // state is IP_CT_NEW, not that of an earlier case.
    u16 port = 3000;
    for (const auto &c : cases) {
        net->ct.sysctl_checksum = c.checksum_switch;
        u32 invalid = net->ct.stat->invalid;
        tracked r = track(net, datagram(lo, PEER, HOST, port++, 53, c.udplen, c.checksum, c.cut),
                          c.hook);
        XT_CASE_EQ(t, c.name, r.verdict, NF_ACCEPT);
        XT_CASE_EQ(t, c.name, r.ct != nullptr, c.tracked);
        // An untracked datagram is still accepted; what tells it apart is the missing connection
        // and exactly one more invalid packet.
        XT_CASE_EQ(t, c.name, net->ct.stat->invalid - invalid, c.tracked ? 0u : 1u);
        if (r.ct)
            XT_CASE_EQ(t, c.name, r.state, (int)IP_CT_NEW);
    }
    net->ct.sysctl_checksum = 1;
    nf_conntrack_flush_report(net, 0, 0);
}

// Headers that leave the head, whole or split, are read from the
// fragment: the same tuple both ways and the same length check.
void ct_udp_paged(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    static const struct {
        const char *name;
        // keep is the number of bytes left in the head. With 16 the source address (bytes 12 to
        // 15) is in the head and the destination in the page; 20 is the end of the IP header; with
        // 24 the ports are in the head and the length field begins the page.
        unsigned keep, udplen;
        bool tracked;
    } cases[] = {
        { "addresses split", 16, 12, true },
        { "UDP header in the fragment", 20, 12, true },
        { "ports in the head, length split", 24, 12, true },
        { "length past the end, in the fragment", 20, 13, false },
    };
    u16 port = 3500;
    for (const auto &c : cases) {
        u32 invalid = net->ct.stat->invalid;
        tracked r = track(net, paged(datagram(lo, PEER, HOST, port, 53, c.udplen), c.keep));
        XT_CASE_EQ(t, c.name, r.verdict, NF_ACCEPT);
        XT_CASE_EQ(t, c.name, r.ct != nullptr, c.tracked);
        XT_CASE_EQ(t, c.name, net->ct.stat->invalid - invalid, c.tracked ? 0u : 1u);
        if (r.ct) {
            const nf_ct_tuple *o = &r.ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
            XT_CASE_EQ(t, c.name, o->src.u3.ip, PEER);
            XT_CASE_EQ(t, c.name, o->dst.u3.ip, HOST);
            XT_CASE_EQ(t, c.name, ntohs(o->src.u.port), port);
            XT_CASE_EQ(t, c.name, ntohs(o->dst.u.port), 53);
            // The reply is split at the same place, so its tuple is read from the fragment too,
            // and it has to match the inverted tuple of the first datagram.
            tracked back = track(net, paged(datagram(lo, HOST, PEER, 53, port), c.keep),
                                 NF_INET_LOCAL_OUT);
            XT_CASE_EQ(t, c.name, back.ct == r.ct, true);
            XT_CASE_EQ(t, c.name, back.state, (int)IP_CT_ESTABLISHED_REPLY);
        }
        // Advanced only here, because the reply and the checks above need the port of this case.
        port++;
    }
    nf_conntrack_flush_report(net, 0, 0);
}

void ct_udp_timeouts(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    tracked out = track(net, datagram(lo, HOST, PEER, 4000, 53), NF_INET_LOCAL_OUT);
    XT_ASSERT(t, out.ct);
    nf_conn *ct = out.ct;
    // The 100 jiffies below 30 s allow for the time that passes between tracking the packet and
    // reading the timer.
    XT_EXPECT(t, remaining(ct) > 30 * HZ - 100 && remaining(ct) <= 30 * HZ);
    // The first reply: seen from now on, still the short timeout.
    tracked back = track(net, datagram(lo, PEER, HOST, 53, 4000));
    XT_EXPECT(t, back.ct == ct);
    XT_EXPECT_EQ(t, back.state, (int)IP_CT_ESTABLISHED_REPLY);
    XT_EXPECT(t, test_bit(IPS_SEEN_REPLY_BIT, &ct->status));
    XT_EXPECT(t, !test_bit(IPS_ASSURED_BIT, &ct->status));
    // An upper bound is enough to show that the reply did not bring the 180 s timeout.
    XT_EXPECT(t, remaining(ct) <= 30 * HZ);
    // Any later packet: assured, 180 s.
    tracked again = track(net, datagram(lo, HOST, PEER, 4000, 53), NF_INET_LOCAL_OUT);
    XT_EXPECT(t, again.ct == ct);
    XT_EXPECT_EQ(t, again.state, (int)IP_CT_ESTABLISHED);
    XT_EXPECT(t, test_bit(IPS_ASSURED_BIT, &ct->status));
    // This third packet runs in the original direction: what lengthens the timeout is that a reply
    // had been seen before it, not that it is a reply itself.
    XT_EXPECT(t, remaining(ct) > 180 * HZ - 100 && remaining(ct) <= 180 * HZ);
    nf_conntrack_flush_report(net, 0, 0);
}

// What seq_print_acct writes for one direction.
const char *acct_text(char *buf, unsigned size, const nf_conn *ct, int dir) {
    // The seq_file is set up by hand over the caller's buffer. count is the length written, and
    // the terminator goes there or, when the buffer is full, over its last byte: 19 characters in
    // a buffer of 64 put it at buf[19]. With nothing written the text is empty.
    seq_file s = {};
    s.buf = buf;
    s.size = size;
    seq_print_acct(&s, ct, dir);
    buf[s.count < size ? s.count : size - 1] = '\0';
    return buf;
}

void ct_udp_accounting(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    // Off at the start: no counters.
    XT_EXPECT_EQ(t, (int)nf_ct_acct, 0);
    XT_EXPECT_EQ(t, net->ct.sysctl_acct, 0);
    XT_ASSERT(t, net->ct.acct_sysctl_header);
    tracked before = track(net, datagram(lo, HOST, PEER, 4100, 53), NF_INET_LOCAL_OUT);
    XT_ASSERT(t, before.ct);
    XT_EXPECT(t, !nf_conn_acct_find(before.ct));
    char buf[64];
    XT_EXPECT_STREQ(t, acct_text(buf, sizeof(buf), before.ct, 0), "");

    // Switched on: new connections only.
    net->ct.sysctl_acct = 1;
    track(net, datagram(lo, HOST, PEER, 4100, 53), NF_INET_LOCAL_OUT);
    // The datagram above has the ports of the first connection, so it found that one, which was
    // made without counters and gets none later.
    XT_EXPECT(t, !nf_conn_acct_find(before.ct));
    tracked r = track(net, datagram(lo, HOST, PEER, 4200, 53), NF_INET_LOCAL_OUT);
    XT_ASSERT(t, r.ct && r.ct != before.ct);
    track(net, datagram(lo, HOST, PEER, 4200, 53), NF_INET_LOCAL_OUT);
    track(net, datagram(lo, PEER, HOST, 53, 4200));
    const nf_ct_counters *acct = nf_conn_acct_find(r.ct);
    XT_ASSERT(t, acct);
    // Each datagram counts with its IP header: 20 + 8 + 4 = 32 bytes. The one that opened the
    // connection counts too, so the original direction has 2 packets and 64 bytes, and the single
    // reply 32 bytes.
    XT_EXPECT_EQ(t, acct[IP_CT_DIR_ORIGINAL].packets, 2ull);
    XT_EXPECT_EQ(t, acct[IP_CT_DIR_ORIGINAL].bytes, 64ull);
    XT_EXPECT_EQ(t, acct[IP_CT_DIR_REPLY].packets, 1ull);
    XT_EXPECT_EQ(t, acct[IP_CT_DIR_REPLY].bytes, 32ull);
    XT_EXPECT_STREQ(t, acct_text(buf, sizeof(buf), r.ct, 0), "packets=2 bytes=64 ");
    XT_EXPECT_STREQ(t, acct_text(buf, sizeof(buf), r.ct, 1), "packets=1 bytes=32 ");
    nf_conntrack_flush_report(net, 0, 0);
}

} // namespace

XTEST_SUITE(net_nf_conntrack_udp, XTEST_CASE(ct_udp_error), XTEST_CASE(ct_udp_paged),
            XTEST_CASE(ct_udp_timeouts),
            XTEST_CASE(ct_udp_accounting));
