// ICMP: received requests answered or refused with their counters, the
// timestamp reply's clock, errors sent about packets and every refusal,
// the 576-byte cap and the precedence, the token bucket and the rate
// limit by type (none towards the loopback device), received errors
// reaching the quoted transport, and the diverter's two offers.
#include <net/dualstack.h>
#include <net/ipv4/icmp_internal.h>
#include <xumel/time.h>
#include "icmp_fixture.h"

namespace {

struct request_case {
    const char *name;
    u8 type;
    __be32 daddr;
    unsigned body;
    bool bad_sum;
    int reply; // type answered, or -1
    u32 in_errors;
};

const request_case request_cases[] = {
    { "echo", ICMP_ECHO, icmp_port::local, 56, false, ICMP_ECHOREPLY, 0 },
    { "empty echo", ICMP_ECHO, icmp_port::local, 0, false, ICMP_ECHOREPLY, 0 },
    { "echo to the broadcast", ICMP_ECHO, IP(255, 255, 255, 255), 56, false, -1, 1 },
    { "timestamp to the broadcast", ICMP_TIMESTAMP, IP(255, 255, 255, 255), 12, false, -1, 1 },
    { "echo reply to the broadcast", ICMP_ECHOREPLY, IP(255, 255, 255, 255), 8, false, -1, 1 },
    { "bad checksum", ICMP_ECHO, icmp_port::local, 56, true, -1, 1 },
    { "type 19", 19, icmp_port::local, 8, false, -1, 1 },
    { "type 255", 255, icmp_port::local, 8, false, -1, 1 },
    { "timestamp of 2 bytes", ICMP_TIMESTAMP, icmp_port::local, 2, false, -1, 1 },
    { "timestamp", ICMP_TIMESTAMP, icmp_port::local, 12, false, ICMP_TIMESTAMPREPLY, 0 },
    { "echo reply", ICMP_ECHOREPLY, icmp_port::local, 8, false, -1, 0 },
    { "address mask request", ICMP_ADDRESS, icmp_port::local, 4, false, -1, 0 },
    { "information request", ICMP_INFO_REQUEST, icmp_port::local, 0, false, -1, 0 },
};

void icmp_requests(xtest *t) {
    icmp_port fx;
    XT_ASSERT(t, fx.ready);
    u8 body[64], msg[80];
    for (unsigned i = 0; i < sizeof(body); i++)
        body[i] = (u8)(i * 7 + 3);
    for (const request_case &c : request_cases) {
        fx.drop_sent();
        icmp_counters before;
        const __be32 rest = htonl(0x12340000 | c.type);
        unsigned len = icmp_build(msg, c.type, 0, rest, body, c.body);
        if (c.bad_sum)
            msg[2] ^= 0x10;
        fx.receive(icmp_rx_packet(fx.p.a, icmp_port::peer, c.daddr, IPPROTO_ICMP, msg, len));
        XT_CASE_EQ(t, c.name, before.delta(ICMP_MIB_INMSGS), 1u);
        XT_CASE_EQ(t, c.name, before.delta(ICMP_MIB_INERRORS), c.in_errors);
        XT_CASE_EQ(t, c.name, before.in(c.type), c.bad_sum ? 0u : 1u);
        skbuff *skb = fx.sent();
        if (c.reply < 0) {
            XT_CASE_EQ(t, c.name, skb != nullptr, 0);
            XT_CASE_EQ(t, c.name, before.delta(ICMP_MIB_OUTMSGS), 0u);
            if (skb)
                kfree_skb(skb);
            continue;
        }
        XT_ASSERT(t, skb);
        XT_CASE_EQ(t, c.name, icmp_sent_sums_ok(skb), 1);
        const iphdr *iph = icmp_sent_ip(skb);
        const icmphdr *h = icmp_sent_icmp(skb);
        XT_CASE_EQ(t, c.name, iph->protocol, IPPROTO_ICMP);
        XT_CASE_EQ(t, c.name, iph->saddr, icmp_port::local);
        XT_CASE_EQ(t, c.name, iph->daddr, icmp_port::peer);
        XT_CASE_EQ(t, c.name, h->type, c.reply);
        XT_CASE_EQ(t, c.name, h->code, 0);
        XT_CASE_EQ(t, c.name, h->un.rest, rest);
        if (c.reply == ICMP_ECHOREPLY) {
            XT_CASE_EQ(t, c.name, ntohs(iph->tot_len), 28 + c.body);
            XT_CASE_EQ(t, c.name, memcmp(h + 1, body, c.body), 0);
        } else {
            XT_CASE_EQ(t, c.name, ntohs(iph->tot_len), 40u);
            XT_CASE_EQ(t, c.name, memcmp(h + 1, body, 4), 0);
        }
        XT_CASE_EQ(t, c.name, before.out(c.reply), 1u);
        XT_CASE_EQ(t, c.name, before.delta(ICMP_MIB_OUTMSGS), 1u);
        kfree_skb(skb);
        XT_CASE_EQ(t, c.name, fx.drop_sent(), 0);
    }
}

// Receive and transmit times are both milliseconds since midnight.
void icmp_timestamp_clock(xtest *t) {
    icmp_port fx;
    XT_ASSERT(t, fx.ready);
    const __be32 times[3] = { htonl(0x01020304), 0, 0 };
    u8 msg[32];
    unsigned len = icmp_build(msg, ICMP_TIMESTAMP, 0, htonl(0x00070001), times, sizeof(times));
    timespec before, after;
    getnstimeofday(&before);
    fx.receive(icmp_rx_packet(fx.p.a, icmp_port::peer, icmp_port::local, IPPROTO_ICMP, msg, len));
    getnstimeofday(&after);
    skbuff *skb = fx.sent();
    XT_ASSERT(t, skb);
    const __be32 *got = (const __be32 *)(icmp_sent_icmp(skb) + 1);
    u32 lo = (u32)((before.tv_sec % 86400) * 1000 + before.tv_nsec / 1000000);
    u32 hi = (u32)((after.tv_sec % 86400) * 1000 + after.tv_nsec / 1000000);
    XT_EXPECT_EQ(t, ntohl(got[0]), 0x01020304u);
    XT_EXPECT_EQ(t, got[1], got[2]);
    // Across midnight the reading may wrap to a small value.
    XT_EXPECT((t), (ntohl(got[1]) >= lo && ntohl(got[1]) <= hi) || hi < lo);
    kfree_skb(skb);
}

// An echo request carrying IP options is answered through the cork, with
// the options reversed in front of the request's header and data.
void icmp_echo_with_options(xtest *t) {
    icmp_port fx;
    XT_ASSERT(t, fx.ready);
    u8 body[36], msg[44];
    for (unsigned i = 0; i < sizeof(body); i++)
        body[i] = (u8)(i * 5 + 1);
    const __be32 rest = htonl(0x00090002);
    unsigned len = icmp_build(msg, ICMP_ECHO, 0, rest, body, sizeof(body));
    // The request from icmp_rx_packet, rebuilt with an 8-byte record-route
    // option (one free slot) between its header and its message.
    skbuff *skb = icmp_rx_packet(fx.p.a, icmp_port::peer, icmp_port::local, IPPROTO_ICMP, msg, len);
    XT_ASSERT(t, skb);
    static const u8 rr[8] = { IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_END };
    iphdr *iph = ip_hdr(skb);
    skb_put(skb, sizeof(rr));
    memmove((u8 *)(iph + 1) + sizeof(rr), iph + 1, len);
    memcpy(iph + 1, rr, sizeof(rr));
    iph->version_ihl = 0x47;
    iph->tot_len = htons((u16)(28 + len));
    ip_send_check(iph);
    icmp_counters before;
    fx.receive(skb);
    skbuff *out = fx.sent();
    XT_ASSERT(t, out);
    XT_EXPECT_EQ(t, icmp_sent_sums_ok(out), 1);
    const iphdr *oh = icmp_sent_ip(out);
    const icmphdr *h = icmp_sent_icmp(out);
    XT_EXPECT_EQ(t, ip_hdr_words(oh) > 5, 1);
    XT_EXPECT_EQ(t, ntohs(oh->tot_len), ip_hdr_bytes(oh) + 8 + (unsigned)sizeof(body));
    XT_EXPECT_EQ(t, oh->daddr, icmp_port::peer);
    XT_EXPECT_EQ(t, h->type, ICMP_ECHOREPLY);
    XT_EXPECT_EQ(t, h->un.rest, rest);
    XT_EXPECT_EQ(t, memcmp(h + 1, body, sizeof(body)), 0);
    XT_EXPECT_EQ(t, before.out(ICMP_ECHOREPLY), 1u);
    kfree_skb(out);
    XT_EXPECT_EQ(t, fx.drop_sent(), 0);
}

void icmp_echo_ignored(xtest *t) {
    icmp_port fx;
    XT_ASSERT(t, fx.ready);
    int_override ignore(&init_net.sysctl_icmp_echo_ignore_all, 1);
    u8 msg[16];
    unsigned len = icmp_build(msg, ICMP_ECHO, 0, htonl(1), "abcd", 4);
    icmp_counters before;
    fx.receive(icmp_rx_packet(fx.p.a, icmp_port::peer, icmp_port::local, IPPROTO_ICMP, msg, len));
    XT_EXPECT_EQ(t, fx.drop_sent(), 0);
    XT_EXPECT_EQ(t, before.delta(ICMP_MIB_INERRORS), 0u);
}

// Errors sent about a received packet.

enum class err_fault { none, first_fragment, later_fragment, link_broadcast, quoting_error, quoting_type19, quoting_echo };

struct refusal_case {
    const char *name;
    err_fault fault;
    bool sent;
};

const refusal_case refusal_cases[] = {
    { "plain", err_fault::none, true },
    { "first fragment", err_fault::first_fragment, true },
    { "later fragment", err_fault::later_fragment, false },
    { "link-level broadcast", err_fault::link_broadcast, false },
    { "about an ICMP error", err_fault::quoting_error, false },
    { "about ICMP type 19", err_fault::quoting_type19, false },
    { "about an echo request", err_fault::quoting_echo, true },
};

// A received packet of the peer's with its input route, as icmp_send is
// given it.
skbuff *routed_packet(icmp_port &fx, __be32 daddr, u8 protocol, const void *payload, unsigned len, u8 tos = 0,
                      u16 frag = 0) {
    skbuff *skb = icmp_rx_packet(fx.p.a, icmp_port::peer, daddr, protocol, payload, len, tos, frag);
    if (!skb)
        return nullptr;
    local_bh_disable();
    int err = ip_route_input(skb, daddr, icmp_port::peer, tos, fx.p.a);
    local_bh_enable();
    if (err) {
        kfree_skb(skb);
        return nullptr;
    }
    return skb;
}

void send_error(skbuff *skb, int type, int code, __be32 info) {
    local_bh_disable();
    icmp_send(skb, type, code, info);
    local_bh_enable();
}

void icmp_error_refusals(xtest *t) {
    icmp_port fx;
    XT_ASSERT(t, fx.ready);
    route_cache_flush(&init_net, 0);
    u8 payload[64];
    for (unsigned i = 0; i < sizeof(payload); i++)
        payload[i] = (u8)i;
    for (const refusal_case &c : refusal_cases) {
        fx.drop_sent();
        u8 protocol = 253;
        u16 frag = 0;
        u8 inner[16];
        const void *data = payload;
        unsigned len = sizeof(payload);
        switch (c.fault) {
        case err_fault::first_fragment:
            frag = IP_MF;
            break;
        case err_fault::later_fragment:
            frag = 8;
            break;
        case err_fault::quoting_error:
        case err_fault::quoting_type19:
        case err_fault::quoting_echo:
            protocol = IPPROTO_ICMP;
            len = icmp_build(inner,
                             c.fault == err_fault::quoting_error   ? ICMP_DEST_UNREACH
                             : c.fault == err_fault::quoting_echo ? ICMP_ECHO
                                                                   : 19,
                             0, 0, payload, 8);
            data = inner;
            break;
        default:
            break;
        }
        skbuff *skb = routed_packet(fx, icmp_port::local, protocol, data, len, 0x10, frag);
        XT_ASSERT(t, skb);
        if (c.fault == err_fault::link_broadcast)
            skb->rx_class = PACKET_BROADCAST;
        icmp_counters before;
        send_error(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
        skbuff *out = fx.sent();
        XT_CASE_EQ(t, c.name, out != nullptr, c.sent);
        XT_CASE_EQ(t, c.name, before.out(ICMP_DEST_UNREACH), c.sent ? 1u : 0u);
        if (out) {
            const iphdr *iph = icmp_sent_ip(out);
            const icmphdr *h = icmp_sent_icmp(out);
            XT_CASE_EQ(t, c.name, icmp_sent_sums_ok(out), 1);
            XT_CASE_EQ(t, c.name, h->type, ICMP_DEST_UNREACH);
            XT_CASE_EQ(t, c.name, h->code, ICMP_PORT_UNREACH);
            // Internetwork control with the packet's TOS bits.
            XT_CASE_EQ(t, c.name, iph->tos, 0xd0);
            XT_CASE_EQ(t, c.name, iph->saddr, icmp_port::local);
            XT_CASE_EQ(t, c.name, iph->daddr, icmp_port::peer);
            // The whole packet quoted from its IPv4 header on.
            XT_CASE_EQ(t, c.name, ntohs(iph->tot_len), 28 + 20 + len);
            XT_CASE_EQ(t, c.name, memcmp(h + 1, ip_hdr(skb), 20 + len), 0);
            kfree_skb(out);
        }
        kfree_skb(skb);
    }
}

// An error never carries more than 576 bytes; a route's own broadcast
// draws none.
void icmp_error_size(xtest *t) {
    icmp_port fx;
    XT_ASSERT(t, fx.ready);
    route_cache_flush(&init_net, 0);
    static u8 big[1400];
    skbuff *skb = routed_packet(fx, icmp_port::local, 253, big, sizeof(big));
    XT_ASSERT(t, skb);
    send_error(skb, ICMP_PARAMETERPROB, 0, htonl(9u << 24));
    skbuff *out = fx.sent();
    XT_ASSERT(t, out);
    XT_EXPECT_EQ(t, ntohs(icmp_sent_ip(out)->tot_len), 576);
    XT_EXPECT_EQ(t, icmp_sent_icmp(out)->un.rest, htonl(9u << 24));
    XT_EXPECT(t, icmp_sent_sums_ok(out));
    kfree_skb(out);
    kfree_skb(skb);
    skb = routed_packet(fx, IP(255, 255, 255, 255), 253, big, 8);
    XT_ASSERT(t, skb);
    send_error(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    XT_EXPECT_EQ(t, fx.drop_sent(), 0);
    kfree_skb(skb);
}

// The bucket: six intervals at most, one interval a message.
struct bucket_case {
    u32 tokens, elapsed, interval;
    int allowed;
    u32 tokens_after;
};
const bucket_case bucket_cases[] = {
    { 0, 100000, 1000, 1, 5000 }, // full after a long silence
    { 0, 999, 1000, 0, 999 },
    { 0, 1000, 1000, 1, 0 },
    { 5000, 0, 1000, 1, 4000 },
    { 999, 0, 1000, 0, 999 },
    { 4000, 5000, 1000, 1, 5000 }, // capped at six intervals first
    { 0, 0, 0, 1, 0 },
};

void icmp_token_bucket(xtest *t) {
    for (const bucket_case &c : bucket_cases) {
        dst d = {};
        // jiffies stands still meanwhile.
        unsigned long flags;
        local_irq_save(flags);
        d.icmp_tokens = c.tokens;
        d.icmp_refill_at = (u32)jiffies - c.elapsed;
        int got = xrlim_allow(&d, (int)c.interval);
        u32 refill = d.icmp_refill_at, now = (u32)jiffies;
        local_irq_restore(flags);
        XT_EXPECT_EQ(t, got, c.allowed);
        XT_EXPECT_EQ(t, d.icmp_tokens, c.tokens_after);
        XT_EXPECT_EQ(t, refill, now);
    }
}

// Unreachables to one destination: a burst of six, then one a second;
// fragmentation-needed errors are never limited.
void icmp_rate_limit(xtest *t) {
    icmp_port fx;
    XT_ASSERT(t, fx.ready);
    route_cache_flush(&init_net, 0);
    fx.drop_sent();
    u8 payload[8] = {};
    skbuff *skb = routed_packet(fx, icmp_port::local, 253, payload, sizeof(payload));
    XT_ASSERT(t, skb);
    for (int i = 0; i < 10; i++)
        send_error(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    XT_EXPECT_EQ(t, fx.drop_sent(), 6);
    for (int i = 0; i < 10; i++)
        send_error(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(1000));
    XT_EXPECT_EQ(t, fx.drop_sent(), 10);
    // Redirects are not in the mask either.
    for (int i = 0; i < 3; i++)
        send_error(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, IP(10, 1, 0, 9));
    XT_EXPECT_EQ(t, fx.drop_sent(), 3);
    msleep(1100);
    for (int i = 0; i < 3; i++)
        send_error(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
    XT_EXPECT_EQ(t, fx.drop_sent(), 1);
    kfree_skb(skb);
}

// Nothing is limited towards a loopback device.
void icmp_loopback_unlimited(xtest *t) {
    net_device *lo = init_net.loopback_dev;
    XT_ASSERT(t, lo);
    rtnl_lock();
    int opened = dev_open(lo);
    rtnl_unlock();
    XT_ASSERT(t, opened == 0);
    route_cache_flush(&init_net, 0);
    const __be32 self = IP(127, 0, 0, 1);
    u8 payload[8] = {};
    skbuff *skb = icmp_rx_packet(lo, self, self, 253, payload, sizeof(payload));
    XT_ASSERT(t, skb);
    // A looped-back packet keeps the route it was sent by.
    rt_cache_entry *rt;
    XT_ASSERT(t, route_output(self, self, 0, &rt) == 0);
    skb->route = &rt->u;
    // A burst well past the bucket's six.
    icmp_counters before;
    for (int i = 0; i < 10; i++)
        send_error(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    XT_EXPECT_EQ(t, before.out(ICMP_DEST_UNREACH), 10u);
    kfree_skb(skb);
}

// Received errors reach the quoted protocol's handler.

struct err_seen {
    int calls;
    u32 info;
    __be32 quoted_dst;
};
err_seen seen;

void record_error(skbuff *skb, u32 info) {
    seen.calls++;
    seen.info = info;
    seen.quoted_dst = ((const iphdr *)skb->data)->daddr;
}

struct err_case {
    const char *name;
    u8 type, code;
    __be32 rest;
    u8 quoted_ihl;
    unsigned quoted_after; // bytes after the quoted header
    int calls;
    u32 info;
    u32 in_errors;
};

const err_case err_cases[] = {
    { "port unreachable", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, 5, 8, 1, 0, 0 },
    { "host unreachable", ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, 5, 8, 1, 0, 0 },
    { "code 15", ICMP_DEST_UNREACH, 15, 0, 5, 8, 1, 0, 0 },
    { "code 16", ICMP_DEST_UNREACH, 16, 0, 5, 8, 0, 0, 0 },
    { "code 255", ICMP_DEST_UNREACH, 255, 0, 5, 8, 0, 0, 0 },
    { "fragmentation needed", ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(1000), 5, 8, 1, 1000, 0 },
    { "parameter problem", ICMP_PARAMETERPROB, 0, htonl(5u << 24), 5, 8, 1, 5, 0 },
    { "time exceeded", ICMP_TIME_EXCEEDED, 0, 0, 5, 8, 1, 0, 0 },
    { "source quench", ICMP_SOURCE_QUENCH, 0, 0, 5, 8, 1, 0, 0 },
    { "quoted header length 4", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, 4, 8, 0, 0, 1 },
    { "quoted header of 16 bytes", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, 5, 0, 0, 0, 1 },
    { "4 bytes after the quote", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, 5, 4, 0, 0, 0 },
    { "redirect", ICMP_REDIRECT, 4, IP(10, 1, 0, 9), 5, 8, 0, 0, 0 },
};

void icmp_errors_received(xtest *t) {
    icmp_port fx;
    XT_ASSERT(t, fx.ready);
    static inet_protocol_handler h = {};
    h.handler = [](skbuff *skb) {
        kfree_skb(skb);
        return 0;
    };
    h.err_handler = record_error;
    h.flags = INET_PROTO_NETNS_READY;
    XT_ASSERT(t, inet_add_protocol(&h, 253) == 0);
    for (const err_case &c : err_cases) {
        seen = {};
        u8 quoted[28] = {};
        quoted[0] = (u8)(0x40 | c.quoted_ihl);
        quoted[8] = 64;
        quoted[9] = 253;
        __be32 qsrc = icmp_port::local, qdst = IP(10, 1, 0, 77);
        memcpy(quoted + 12, &qsrc, 4);
        memcpy(quoted + 16, &qdst, 4);
        quoted[2] = 0x05;
        quoted[3] = 0xdc;
        // A header of 16 bytes is cut short of its addresses.
        unsigned qlen = c.quoted_after ? 20 + c.quoted_after : 16;
        u8 msg[64];
        unsigned len = icmp_build(msg, c.type, c.code, c.rest, quoted, qlen);
        icmp_counters before;
        fx.receive(icmp_rx_packet(fx.p.a, icmp_port::peer, icmp_port::local, IPPROTO_ICMP, msg, len));
        XT_CASE_EQ(t, c.name, seen.calls, c.calls);
        if (c.calls) {
            XT_CASE_EQ(t, c.name, seen.info, c.info);
            XT_CASE_EQ(t, c.name, seen.quoted_dst, qdst);
        }
        XT_CASE_EQ(t, c.name, before.delta(ICMP_MIB_INERRORS), c.in_errors);
        XT_CASE_EQ(t, c.name, before.in(c.type), 1u);
        XT_CASE_EQ(t, c.name, fx.drop_sent(), 0);
    }
    inet_del_protocol(&h, 253);
}

// The diverter sees every message first, and the types the stack has no
// use for a second time; one that takes a request leaves it unanswered.
struct divert_seen {
    int asked;
    int answer;
};
divert_seen diverted;

int divert_probe(int protocol, skbuff *skb) {
    if (protocol == IPPROTO_ICMP)
        diverted.asked++;
    return diverted.answer;
}

void icmp_diverter_offers(xtest *t) {
    icmp_port fx;
    XT_ASSERT(t, fx.ready);
    static dualstack_diverter d = {};
    d.divert_fn = divert_probe;
    XT_ASSERT(t, register_dualstack_diverter(&d) == 0);
    u8 msg[16];
    struct {
        const char *name;
        u8 type;
        int answer;
        int asked;
        int replies;
    } cases[] = {
        { "echo, not taken", ICMP_ECHO, 1, 1, 1 },
        { "echo, taken", ICMP_ECHO, 0, 1, 0 },
        { "echo reply, not taken", ICMP_ECHOREPLY, 1, 2, 0 },
        { "echo reply, taken", ICMP_ECHOREPLY, 0, 1, 0 },
        { "information reply", ICMP_INFO_REPLY, 1, 2, 0 },
    };
    for (auto &c : cases) {
        diverted = { 0, c.answer };
        unsigned len = icmp_build(msg, c.type, 0, htonl(1), "abcd", 4);
        fx.receive(icmp_rx_packet(fx.p.a, icmp_port::peer, icmp_port::local, IPPROTO_ICMP, msg, len));
        XT_CASE_EQ(t, c.name, diverted.asked, c.asked);
        XT_CASE_EQ(t, c.name, fx.drop_sent(), c.replies);
    }
    XT_EXPECT_EQ(t, deregister_dualstack_diverter(&d), 0);
}

// The destination-unreachable codes as the transports read them.
void icmp_error_numbers(xtest *t) {
    static const struct {
        int code, err;
        bool fatal;
    } cases[] = {
        { 0, ENETUNREACH, false }, { 1, EHOSTUNREACH, false }, { 2, ENOPROTOOPT, true },
        { 3, ECONNREFUSED, true }, { 4, EMSGSIZE, false },     { 5, EOPNOTSUPP, false },
        { 6, ENETUNREACH, true },  { 7, EHOSTDOWN, true },     { 8, ENONET, true },
        { 9, ENETUNREACH, true },  { 10, EHOSTUNREACH, true }, { 11, ENETUNREACH, false },
        { 12, EHOSTUNREACH, false }, { 13, EHOSTUNREACH, true }, { 14, EHOSTUNREACH, true },
        { 15, EHOSTUNREACH, true },
    };
    static_assert(sizeof(icmp_err_entry) == 8);
    for (auto &c : cases) {
        XT_EXPECT_EQ(t, icmp_err_convert[c.code].errno_value, c.err);
        XT_EXPECT_EQ(t, (icmp_err_convert[c.code].fatal & ICMP_ERR_FATAL) != 0, c.fatal);
    }
}

} // namespace

XTEST_SUITE(net_ipv4_icmp, XTEST_CASE(icmp_requests), XTEST_CASE(icmp_timestamp_clock), XTEST_CASE(icmp_echo_with_options),
            XTEST_CASE(icmp_echo_ignored),
            XTEST_CASE(icmp_error_refusals), XTEST_CASE(icmp_error_size), XTEST_CASE(icmp_token_bucket),
            XTEST_CASE(icmp_rate_limit), XTEST_CASE(icmp_loopback_unlimited), XTEST_CASE(icmp_errors_received), XTEST_CASE(icmp_diverter_offers),
            XTEST_CASE(icmp_error_numbers));
