// IPv4 reassembly: any order, duplicates and overlaps both ways give the
// same datagram; impossible fragments are refused; a datagram above
// 65535 bytes is refused with its message; queues expire and are evicted
// oldest first above the high threshold.
#include <xumel/jiffies.h>
#include <xumel/timer.h>
#include "ip_fixture.h"

namespace {

constexpr unsigned total = 120;

struct piece {
    unsigned offset, len;
    bool more;
    bool spoiled; // its first 8 bytes are wrong: another piece must win over them
};

struct order_case {
    const char *name;
    piece pieces[6];
    int n;
};

const order_case order_cases[] = {
    { "in order", { { 0, 48, true }, { 48, 48, true }, { 96, 24, false } }, 3 },
    { "reversed", { { 96, 24, false }, { 48, 48, true }, { 0, 48, true } }, 3 },
    { "duplicates", { { 48, 48, true }, { 48, 48, true }, { 96, 24, false }, { 96, 24, false }, { 0, 48, true } }, 5 },
    // A later fragment covering queued ones from their start wins.
    { "new covers old", { { 8, 16, true, true }, { 48, 48, true }, { 96, 24, false }, { 0, 48, true } }, 4 },
    { "new covers several", { { 16, 8, true, true }, { 32, 8, true, true }, { 96, 24, false }, { 0, 96, true } }, 4 },
    // Queued bytes before a new fragment's start stay.
    { "old keeps its bytes", { { 0, 48, true }, { 40, 56, true, true }, { 96, 24, false } }, 3 },
    { "old front cut", { { 40, 56, true }, { 96, 24, false }, { 0, 48, true } }, 3 },
};

skbuff *frag_packet(net_device *dev, u16 id, const piece &p) {
    xt_ip_spec s;
    s.id = id;
    s.offset = p.offset;
    s.payload = p.len;
    s.frag = (u16)((p.offset / 8) | (p.more ? IP_MF : 0));
    skbuff *skb = xt_ip_packet(dev, s);
    if (p.spoiled) {
        u8 *pl = skb_network_header(skb) + 20;
        for (int i = 0; i < 8; i++)
            pl[i] ^= 0xff;
    }
    return skb;
}

void ip_reassembly_orders(xtest *t) {
    xt_ip_dev d(70);
    XT_ASSERT(t, d.dev);
    u16 id = 0x100;
    for (const order_case &c : order_cases) {
        xt_ip_counters before;
        skbuff *done = nullptr;
        for (int i = 0; i < c.n; i++) {
            skbuff *skb = frag_packet(d.dev, id, c.pieces[i]);
            int ret = ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER);
            XT_CASE_EQ(t, c.name, ret == 0, i == c.n - 1);
            if (ret == 0)
                done = skb;
        }
        id++;
        if (!done)
            continue;
        iphdr *iph = ip_hdr(done);
        XT_CASE_EQ(t, c.name, done->len, 20 + total);
        XT_CASE_EQ(t, c.name, ntohs(iph->tot_len), 20 + total);
        XT_CASE_EQ(t, c.name, iph->frag_off, 0);
        XT_CASE_EQ(t, c.name, ip_fast_csum(iph, 5), 0);
        XT_CASE_EQ(t, c.name, xt_ip_payload_ok(done, 20, total, 0), true);
        XT_CASE_EQ(t, c.name, done->dev == d.dev, true);
        XT_CASE_EQ(t, c.name, before.delta(IPSTATS_MIB_REASMOKS), 1u);
        XT_CASE_EQ(t, c.name, before.delta(IPSTATS_MIB_REASMFAILS), 0u);
        kfree_skb(done);
        XT_CASE_EQ(t, c.name, ip_frag_queue_count(&init_net), 0);
        XT_CASE_EQ(t, c.name, ip_frag_memory(&init_net), 0);
    }
}

// Sets the namespace's reassembly time for a case and lets what the case
// left expire at its end.
struct short_frag_time {
    int saved = init_net.ipv4_frags.timeout;
    explicit short_frag_time(int ticks) { init_net.ipv4_frags.timeout = ticks; }
    ~short_frag_time() {
        for (int i = 0; i < 100 && ip_frag_queue_count(&init_net); i++)
            msleep(10);
        init_net.ipv4_frags.timeout = saved;
    }
};

struct refusal_case {
    const char *name;
    piece queued[2];
    int nqueued;
    piece refused;
};

const refusal_case refusal_cases[] = {
    { "empty fragment", { { 0, 48, true } }, 1, { 48, 0, true } },
    { "a second last fragment elsewhere", { { 96, 24, false } }, 1, { 96, 32, false } },
    { "a last fragment before data seen", { { 0, 48, true }, { 48, 48, true } }, 2, { 0, 40, false } },
    { "data beyond the last fragment", { { 96, 24, false } }, 1, { 120, 16, true } },
    { "covered by what is queued", { { 0, 48, true } }, 1, { 8, 16, true } },
};

void ip_reassembly_refusals(xtest *t) {
    xt_ip_dev d(71);
    XT_ASSERT(t, d.dev);
    short_frag_time time(20);
    u16 id = 0x200;
    for (const refusal_case &c : refusal_cases) {
        for (int i = 0; i < c.nqueued; i++)
            XT_CASE_EQ(t, c.name, ip_defrag(frag_packet(d.dev, id, c.queued[i]), 0), -EINPROGRESS);
        int mem = ip_frag_memory(&init_net);
        XT_CASE_EQ(t, c.name, ip_defrag(frag_packet(d.dev, id, c.refused), 0), -EINVAL);
        XT_CASE_EQ(t, c.name, ip_frag_memory(&init_net), mem);
        id++;
    }
}

// 65528 + 16 payload bytes with a 20-byte header: one byte too many.
void ip_reassembly_oversized(xtest *t) {
    xt_ip_dev d(72);
    XT_ASSERT(t, d.dev);
    xt_ip_counters before;
    const unsigned size = 65528 + 16, step = 1480;
    int last = 0;
    for (unsigned off = 0; off < size; off += step) {
        unsigned len = size - off < step ? size - off : step;
        last = ip_defrag(frag_packet(d.dev, 0x300, { off, len, off + len < size }), 0);
        if (off + len < size)
            XT_ASSERT(t, last == -EINPROGRESS);
    }
    XT_EXPECT_EQ(t, last, -E2BIG);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_REASMFAILS), 1u);
    XT_EXPECT_EQ(t, ip_frag_queue_count(&init_net), 0);
    XT_EXPECT_EQ(t, ip_frag_memory(&init_net), 0);
}

// A queue whose datagram never completes goes after the reassembly time
// (30 s unless set).
void ip_reassembly_expiry(xtest *t) {
    XT_EXPECT_EQ(t, init_net.ipv4_frags.timeout, 30 * HZ);
    xt_ip_dev d(73);
    XT_ASSERT(t, d.dev);
    xt_ip_counters before;
    {
        short_frag_time time(20);
        XT_EXPECT_EQ(t, ip_defrag(frag_packet(d.dev, 0x400, { 0, 48, true }), 0), -EINPROGRESS);
        XT_EXPECT_EQ(t, ip_frag_queue_count(&init_net), 1);
    }
    XT_EXPECT_EQ(t, ip_frag_queue_count(&init_net), 0);
    XT_EXPECT_EQ(t, ip_frag_memory(&init_net), 0);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_REASMTIMEOUT), 1u);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_REASMFAILS), 1u);
}

// Above the high threshold the oldest queues go until the low one holds.
void ip_reassembly_eviction(xtest *t) {
    XT_EXPECT_EQ(t, init_net.ipv4_frags.high_thresh, 262144);
    XT_EXPECT_EQ(t, init_net.ipv4_frags.low_thresh, 196608);
    xt_ip_dev d(74);
    XT_ASSERT(t, d.dev);
    short_frag_time time(20);
    xt_ip_counters before;
    for (u16 id = 0x500; id < 0x504; id++)
        XT_ASSERT(t, ip_defrag(frag_packet(d.dev, id, { 0, 48, true }), 0) == -EINPROGRESS);
    int per_queue = ip_frag_memory(&init_net) / 4;
    int high = init_net.ipv4_frags.high_thresh, low = init_net.ipv4_frags.low_thresh;
    init_net.ipv4_frags.high_thresh = 3 * per_queue + per_queue / 2;
    init_net.ipv4_frags.low_thresh = 2 * per_queue;
    // Four queues held: this fragment evicts the two oldest first.
    XT_EXPECT_EQ(t, ip_defrag(frag_packet(d.dev, 0x504, { 0, 48, true }), 0), -EINPROGRESS);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_REASMFAILS), 2u);
    XT_EXPECT_EQ(t, ip_frag_queue_count(&init_net), 3);
    // The newest survive: the datagram of 0x503 completes, that of 0x500
    // starts again.
    skbuff *skb = frag_packet(d.dev, 0x503, { 48, 72, false });
    XT_EXPECT_EQ(t, ip_defrag(skb, 0), 0);
    kfree_skb(skb);
    XT_EXPECT_EQ(t, ip_defrag(frag_packet(d.dev, 0x500, { 48, 72, false }), 0), -EINPROGRESS);
    init_net.ipv4_frags.high_thresh = high;
    init_net.ipv4_frags.low_thresh = low;
}

// When the source's fragment count moved by more than 64 since a
// datagram's last fragment (64 others between them, the new one counted
// too), its queue starts again and what it held is gone; with 63 between
// it completes.
void ip_reassembly_max_dist(xtest *t) {
    xt_ip_dev d(75);
    XT_ASSERT(t, d.dev);
    short_frag_time time(20);
    const int betweens[] = { 63, 64 };
    for (int between : betweens) {
        xt_ip_counters before;
        u16 id = (u16)(0x600 + between);
        XT_ASSERT(t, ip_defrag(frag_packet(d.dev, id, { 0, 48, true }), 0) == -EINPROGRESS);
        for (int i = 0; i < between; i++)
            XT_ASSERT(t, ip_defrag(frag_packet(d.dev, (u16)(0x700 + between * 100 + i), { 0, 8, true }), 0) == -EINPROGRESS);
        skbuff *skb = frag_packet(d.dev, id, { 48, 72, false });
        int ret = ip_defrag(skb, 0);
        XT_EXPECT_EQ(t, ret, between == 63 ? 0 : -EINPROGRESS);
        XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_REASMFAILS), between == 63 ? 0u : 1u);
        if (ret == 0)
            kfree_skb(skb);
    }
}

} // namespace

XTEST_SUITE(net_ipv4_fragment, XTEST_CASE(ip_reassembly_orders), XTEST_CASE(ip_reassembly_refusals),
            XTEST_CASE(ip_reassembly_oversized), XTEST_CASE(ip_reassembly_expiry),
            XTEST_CASE(ip_reassembly_eviction), XTEST_CASE(ip_reassembly_max_dist));
