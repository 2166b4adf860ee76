// NAT payload mangling: a TCP payload 3 bytes longer shifts the later
// sequence numbers of its direction by 3 and the other direction's
// acknowledgements and SACK edges by -3, a retransmission keeps the old
// offset, malformed options fail; UDP payloads with and without a
// checksum; a packet that would outgrow 65535 bytes.
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_nat_helper.h>
#include <net/tcp.h>
#include <xumel/err.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/net/net_fixture.h>
#include <tests/kernel/net/netfilter/nf_fixture.h>
#include <tests/kernel/net/netfilter/nf_packet_fixture.h>

namespace {

using namespace nf_fixture;

constexpr __be32 HOST = 0x0a00020f, PEER = 0x0a000202;

// A TCP segment with options and payload and a good checksum.
skbuff *segment(net_device *dev, bool reply, u32 seq, u32 ack, const u8 *opts, unsigned optlen,
                const char *payload) {
    u8 buf[128] = {};
    unsigned plen = (unsigned)strlen(payload), hlen = 20 + optlen;
    auto *th = (tcphdr *)buf;
    th->source = htons(reply ? 80 : 5000);
    th->dest = htons(reply ? 5000 : 80);
    th->seq = htonl(seq);
    th->ack_seq = htonl(ack);
    th->doff_res = (u8)((hlen / 4) << 4);
    th->flags = 0x10;
    th->window = htons(1000);
    memcpy(buf + 20, opts, optlen);
    memcpy(buf + hlen, payload, plen);
    skbuff *skb = v4_packet(dev, reply ? PEER : HOST, reply ? HOST : PEER, IPPROTO_TCP, buf,
                            hlen + plen);
    if (!skb)
        return nullptr;
    iphdr *iph = ip_hdr(skb);
    th = (tcphdr *)(iph + 1);
    th->check = csum_tcpudp_magic(iph->saddr, iph->daddr, (u16)(hlen + plen), 6,
                                  csum_partial(th, (int)(hlen + plen), 0));
    return skb;
}

bool sums_ok(const skbuff *skb) {
    const iphdr *iph = ip_hdr(skb);
    unsigned len = ntohs(iph->tot_len) - 20;
    return ip_fast_csum(iph, 5) == 0 && len + 20 == skb->len &&
           csum_tcpudp_magic(iph->saddr, iph->daddr, (u16)len, iph->protocol,
                             csum_partial((const u8 *)iph + 20, (int)len, 0)) == 0;
}

const tcphdr *tcp_of(const skbuff *skb) { return (const tcphdr *)(skb->data + 20); }

// A connection with NAT's record, as the hooks leave it.
nf_conn *nat_conn(net_namespace *net, u8 proto) {
    nf_ct_tuple o = {}, r = {};
    o.src.l3num = r.src.l3num = AF_INET;
    o.dst.protonum = r.dst.protonum = proto;
    o.src.u3.ip = r.dst.u3.ip = HOST;
    o.dst.u3.ip = r.src.u3.ip = PEER;
    o.src.u.port = r.dst.u.port = htons(5000);
    o.dst.u.port = r.src.u.port = htons(80);
    nf_conn *ct = nf_conntrack_alloc(net, &o, &r, GFP_KERNEL);
    if (IS_ERR(ct))
        return nullptr;
    if (!__nf_ct_ext_add(ct, NF_CT_EXT_NAT, GFP_KERNEL)) {
        nf_conntrack_free(ct);
        return nullptr;
    }
    return ct;
}

void mangle_tcp_offsets(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_device *lo = g.net->loopback_dev;
    nf_conn *ct = nat_conn(g.net, IPPROTO_TCP);
    XT_ASSERT(t, ct);
    // The first data segment grows by three bytes.
    skbuff *skb = segment(lo, false, 1000, 500, nullptr, 0, "say hello now");
    XT_ASSERT(t, skb);
    XT_EXPECT_EQ(t, nf_nat_mangle_tcp_packet(skb, ct, IP_CT_ESTABLISHED, 4, 5, "HELLO!!!", 8), 1);
    XT_EXPECT_EQ(t, skb->len, 20u + 20 + 16);
    XT_EXPECT(t, !memcmp(skb->data + 40, "say HELLO!!! now", 16));
    XT_EXPECT(t, sums_ok(skb));
    XT_EXPECT(t, ct->status & IPS_SEQ_ADJUST);
    kfree_skb(skb);

    static const u8 no_opts[1] = {};
    // SACK of two blocks (length 18) after a NOP pair; one of 12 bytes is
    // not a whole number of blocks.
    static const u8 sack18[20] = { 1, 1, 5, 18, 0, 0, 0x04, 0x00, 0, 0, 0x04, 0x10,
                                   0, 0, 0x03, 0x00, 0, 0, 0x03, 0x10 };
    static const u8 sack12[12] = { 5, 12, 0, 0, 0x04, 0x00, 0, 0, 0x04, 0x10, 1, 1 };
    static const u8 bad_len[4] = { 8, 1, 0, 0 };
    static const u8 past_end[4] = { 1, 1, 8, 10 };
    static const struct {
        const char *name;
        bool reply;
        u32 seq, ack;
        const u8 *opts;
        unsigned optlen;
        int verdict;
        u32 want_seq, want_ack;
        u32 edges[4]; // SACK edges after (0: none checked)
    } cases[] = {
        { "later segment", false, 1013, 500, no_opts, 0, 1, 1016, 500, {} },
        { "retransmission", false, 1000, 500, no_opts, 0, 1, 1000, 500, {} },
        { "reply acknowledging", true, 500, 1016, no_opts, 0, 1, 500, 1013, {} },
        { "reply below the change", true, 500, 1000, no_opts, 0, 1, 500, 1000, {} },
        { "SACK of 18", true, 500, 1016, sack18, 20, 1, 500, 1013, { 1021, 1037, 768, 784 } },
        { "SACK of 12", true, 500, 1016, sack12, 12, 1, 500, 1013, { 1024, 1040 } },
        { "option length 1", true, 500, 1016, bad_len, 4, 0, 0, 0, {} },
        { "option past the end", true, 500, 1016, past_end, 4, 0, 0, 0, {} },
    };
    for (const auto &c : cases) {
        skbuff *s = segment(lo, c.reply, c.seq, c.ack, c.opts, c.optlen, "x");
        XT_ASSERT(t, s);
        int v = nat_seq_adjust(s, ct, c.reply ? IP_CT_ESTABLISHED_REPLY : IP_CT_ESTABLISHED);
        XT_CASE_EQ(t, c.name, v, c.verdict);
        if (v) {
            XT_CASE_EQ(t, c.name, ntohl(tcp_of(s)->seq), c.want_seq);
            XT_CASE_EQ(t, c.name, ntohl(tcp_of(s)->ack_seq), c.want_ack);
            XT_CASE_EQ(t, c.name, sums_ok(s), 1);
            const u8 *o = s->data + 40 + (c.opts == sack18 ? 4 : 2);
            for (unsigned i = 0; i < 4 && c.edges[i]; i++) {
                u32 e = (u32)o[4 * i] << 24 | o[4 * i + 1] << 16 | o[4 * i + 2] << 8 | o[4 * i + 3];
                XT_CASE_EQ(t, c.name, e, c.edges[i]);
            }
        }
        kfree_skb(s);
    }
    XT_EXPECT_EQ(t, nf_nat_get_offset(ct, IP_CT_DIR_ORIGINAL, 1013), 3);
    XT_EXPECT_EQ(t, nf_nat_get_offset(ct, IP_CT_DIR_ORIGINAL, 999), 0);
    XT_EXPECT_EQ(t, nf_nat_get_offset(ct, IP_CT_DIR_REPLY, 600), 0);
    // A connection without NAT's record has no offsets.
    nf_conn *plain = nf_conntrack_alloc(g.net, &ct->tuplehash[0].tuple, &ct->tuplehash[1].tuple,
                                        GFP_KERNEL);
    XT_ASSERT(t, !IS_ERR(plain));
    XT_EXPECT_EQ(t, nf_nat_get_offset(plain, IP_CT_DIR_ORIGINAL, 1013), 0);
    nf_conntrack_free(plain);
    nf_conntrack_free(ct);
}

void mangle_udp_and_limits(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_device *lo = g.net->loopback_dev;
    nf_conn *ct = nat_conn(g.net, IPPROTO_UDP);
    XT_ASSERT(t, ct);
    for (int with_sum = 0; with_sum < 2; with_sum++) {
        u8 udp[8 + 10];
        udp_header(udp, 5000, 80, 10);
        memcpy(udp + 8, "0123456789", 10);
        skbuff *skb = v4_packet(lo, HOST, PEER, IPPROTO_UDP, udp, sizeof(udp));
        XT_ASSERT(t, skb);
        if (with_sum)
            udp_checksum(skb);
        XT_EXPECT_EQ(t, nf_nat_mangle_udp_packet(skb, ct, IP_CT_NEW, 2, 2, "abcde", 5), 1);
        XT_EXPECT_EQ(t, skb->len, 20u + 8 + 13);
        XT_EXPECT(t, !memcmp(skb->data + 28, "01abcde456789", 13));
        XT_EXPECT_EQ(t, skb->data[24] << 8 | skb->data[25], 21);
        if (with_sum)
            XT_EXPECT(t, sums_ok(skb));
        else
            XT_EXPECT_EQ(t, skb->data[26] | skb->data[27], 0);
        XT_EXPECT_EQ(t, ip_fast_csum(skb->data, 5), 0);
        // A match running past the datagram.
        XT_EXPECT_EQ(t, nf_nat_mangle_udp_packet(skb, ct, IP_CT_NEW, 10, 9, "x", 1), 0);
        kfree_skb(skb);
    }
    // Growth past 65535 bytes fails and leaves the packet.
    static char big[1500];
    memset(big, 'b', sizeof(big));
    u8 *payload = (u8 *)kmalloc(65535 - 20, GFP_KERNEL);
    XT_ASSERT(t, payload);
    memset(payload, 0, 65535 - 20);
    udp_header(payload, 5000, 80, 65535 - 28);
    skbuff *skb = v4_packet(lo, HOST, PEER, IPPROTO_UDP, payload, 65535 - 20 - 10);
    kfree(payload);
    XT_ASSERT(t, skb);
    skb->data[24] = (65535 - 30) >> 8;
    skb->data[25] = (65535 - 30) & 0xff;
    XT_EXPECT_EQ(t, nf_nat_mangle_udp_packet(skb, ct, IP_CT_NEW, 0, 1, big, 12), 0);
    XT_EXPECT_EQ(t, skb->len, 65535u - 10);
    XT_EXPECT_EQ(t, nf_nat_mangle_udp_packet(skb, ct, IP_CT_NEW, 0, 1, big, 11), 1);
    XT_EXPECT_EQ(t, skb->len, 65535u);
    kfree_skb(skb);
    nf_conntrack_free(ct);
}

} // namespace

XTEST_SUITE(net_nf_nat_helper, XTEST_CASE(mangle_tcp_offsets), XTEST_CASE(mangle_udp_and_limits));
