// The TCP tracker over segments tracked at pre-routing in a namespace of
// their own, the test logger bound: the handshake to an assured
// connection, window scaling, the four out-of-window reasons, picking up
// a connection on and off, an invalid RST, an out-of-step SYN-ACK, a SYN
// after TIME_WAIT, the timeout caps, bad headers and flags, good and bad
// sums in the head and in a page, and options that run past the header.
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/netfilter/nf_conntrack_acct.h>
#include <net/netfilter/nf_conntrack_tcp.h>
#include <net/tcp.h>
#include <asm/checksum.h>
#include <xumel/errno.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/jiffies.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/net/net_fixture.h>
#include <tests/kernel/net/netfilter/nf_fixture.h>
#include <tests/kernel/net/netfilter/nf_packet_fixture.h>
#include <tests/kernel/net/netfilter/nf_test_objects.h>

namespace {

using namespace nf_fixture;

constexpr __be32 CLIENT = 0x0a000302; // 10.0.3.2
constexpr __be32 SERVER = 0x0a000402; // 10.0.4.2
constexpr int ORIG = 0, REPLY = 1;
constexpr u8 SYN = TCPHDR_SYN, ACK = TCPHDR_ACK, FIN = TCPHDR_FIN, RST = TCPHDR_RST, URG = TCPHDR_URG;

// The tracker's state of a connection.
const tcp_ct_state *view(const nf_conn *ct) { return (const tcp_ct_state *)ct->proto.area; }

// Segments of one connection between CLIENT:4000 and SERVER:80.
struct conv {
    net_namespace *net;
    u16 cport = 4000;

    // A segment in direction dir; opts is the option bytes (a multiple of
    // 4 unless doff says otherwise), data payload bytes of 0x07.
    tracked seg(int dir, u32 seq, u32 ack, u8 flags, u16 win = 1000, const u8 *opts = nullptr,
                unsigned olen = 0, unsigned data = 0, int doff = -1) {
        u8 buf[128] = {};
        tcphdr *th = (tcphdr *)buf;
        th->source = htons(dir == ORIG ? cport : 80);
        th->dest = htons(dir == ORIG ? 80 : cport);
        th->seq = htonl(seq);
        th->ack_seq = htonl(ack);
        th->doff_res = (u8)((doff >= 0 ? (unsigned)doff : (20 + olen) / 4) << 4);
        th->flags = flags;
        th->window = htons(win);
        if (olen)
            memcpy(buf + 20, opts, olen);
        memset(buf + 20 + olen, 0x07, data);
        unsigned len = 20 + olen + data;
        skbuff *skb = v4_packet(net->loopback_dev, dir == ORIG ? CLIENT : SERVER,
                                dir == ORIG ? SERVER : CLIENT, IPPROTO_TCP, buf, len);
        if (!skb)
            return tracked{ 99, -1, nullptr };
        iphdr *iph = ip_hdr(skb);
        tcphdr *sth = (tcphdr *)(iph + 1);
        sth->check = csum_tcpudp_magic(iph->saddr, iph->daddr, (u16)len, IPPROTO_TCP,
                                       csum_partial(sth, (int)len, 0));
        return track(net, skb);
    }

    // SYN (seq 100) and SYN-ACK (seq 500), both with the window scale and
    // SACK permitted unless told, then the ACK: established.
    nf_conn *open(u8 cscale = 2, u8 sscale = 3) {
        const u8 copts[8] = { 1, 3, 3, cscale, 1, 1, 4, 2 }, sopts[8] = { 1, 3, 3, sscale, 1, 1, 4, 2 };
        tracked a = seg(ORIG, 100, 0, SYN, 1000, copts, 8);
        seg(REPLY, 500, 101, SYN | ACK, 2000, sopts, 8);
        seg(ORIG, 101, 501, ACK, 1000);
        return a.ct;
    }
};

// The first prefix the test logger saw since the last reset, or "".
const char *logged() { return xt_log_count ? xt_log_prefix(0) : ""; }

// The timeout in whole seconds, as set: no tick or at most one gone by.
long seconds_left(const nf_conn *ct) {
    return ((long)(ct->timeout.expires - jiffies) + HZ / 2) / HZ;
}

// The test logger bound to IPv4 and TCP's messages asked for, with no
// rate limit on them.
struct logger_guard {
    net_namespace *net;
    explicit logger_guard(net_namespace *n) : net(n) {
        run_in_thread([] { proc_write_text("sys/net/core/message_cost", "0\n"); });
        if (nf_log_register(2, &xt_logger))
            return;
        net->ct.sysctl_log_invalid = 6;
        xt_log_reset();
    }
    ~logger_guard() {
        net->ct.sysctl_log_invalid = 0;
        nf_log_unregister(&xt_logger);
        run_in_thread([] { proc_write_text("sys/net/core/message_cost", "5\n"); });
    }
};

// An established connection with counters counts each segment in its
// direction even when its timer stays where it is; one without counters
// keeps none, and its timeout moves only as the state's own does.
void tcp_ct_counts(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    g.net->ct.sysctl_acct = 1;
    conv c{ g.net };
    nf_conn *ct = c.open();
    XT_ASSERT(t, ct);
    const nf_ct_counters *acct = nf_conn_acct_find(ct);
    XT_ASSERT(t, acct);
    u64 orig = acct[IP_CT_DIR_ORIGINAL].packets, reply = acct[IP_CT_DIR_REPLY].packets;
    c.seg(ORIG, 101, 501, ACK, 1000, nullptr, 0, 10);
    c.seg(ORIG, 111, 501, ACK, 1000, nullptr, 0, 10);
    c.seg(REPLY, 501, 121, ACK, 2000);
    XT_EXPECT_EQ(t, acct[IP_CT_DIR_ORIGINAL].packets, orig + 2);
    XT_EXPECT_EQ(t, acct[IP_CT_DIR_REPLY].packets, reply + 1);
    nf_conntrack_flush_report(g.net, 0, 0);
    g.net->ct.sysctl_acct = 0;
    c.cport = 4001;
    ct = c.open();
    XT_ASSERT(t, ct);
    XT_EXPECT(t, !nf_conn_acct_find(ct));
    // Data unacknowledged: the shorter timeout; acknowledged: the state's.
    c.seg(ORIG, 101, 501, ACK, 1000, nullptr, 0, 10);
    XT_EXPECT_EQ(t, seconds_left(ct), 300);
    c.seg(REPLY, 501, 111, ACK, 2000);
    XT_EXPECT_EQ(t, seconds_left(ct), 432000);
    c.seg(ORIG, 111, 501, ACK, 1000);
    XT_EXPECT_EQ(t, seconds_left(ct), 432000);
    nf_conntrack_flush_report(g.net, 0, 0);
}

void tcp_ct_handshake(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    logger_guard lg(g.net);
    conv c{ g.net };
    const u8 opts[8] = { 1, 3, 3, 15, 1, 1, 4, 2 };
    tracked syn = c.seg(ORIG, 100, 0, SYN, 1000, opts, 8);
    XT_ASSERT(t, syn.ct);
    nf_conn *ct = syn.ct;
    XT_EXPECT_EQ(t, syn.state, (int)IP_CT_NEW);
    XT_EXPECT_EQ(t, view(ct)->state, TCP_CT_SYN_SENT);
    XT_EXPECT_EQ(t, view(ct)->seen[0].end, 101u);
    XT_EXPECT_EQ(t, view(ct)->seen[0].scale, 14); // 15 is stored as 14
    XT_EXPECT_EQ(t, view(ct)->seen[0].flags, 0x03);
    XT_EXPECT_EQ(t, seconds_left(ct), 120);
    // The SYN-ACK's scale of 15 is 14 too.
    tracked sa = c.seg(REPLY, 500, 101, SYN | ACK, 2000, opts, 8);
    XT_EXPECT_EQ(t, sa.state, (int)IP_CT_ESTABLISHED_REPLY);
    XT_EXPECT_EQ(t, view(ct)->state, TCP_CT_SYN_RECV);
    XT_EXPECT_EQ(t, view(ct)->seen[1].scale, 14);
    XT_EXPECT_EQ(t, view(ct)->seen[1].maxwin, 2000u);
    XT_EXPECT(t, !test_bit(IPS_ASSURED_BIT, &ct->status));
    tracked a = c.seg(ORIG, 101, 501, ACK, 1000);
    XT_EXPECT_EQ(t, a.state, (int)IP_CT_ESTABLISHED);
    XT_EXPECT_EQ(t, view(ct)->state, TCP_CT_ESTABLISHED);
    XT_EXPECT(t, test_bit(IPS_ASSURED_BIT, &ct->status));
    XT_EXPECT_EQ(t, seconds_left(ct), 432000);
    // The window is scaled after the handshake: 1000 << 14.
    XT_EXPECT_EQ(t, view(ct)->seen[0].maxwin, 1000u << 14);
    XT_EXPECT_EQ(t, xt_log_count, 0u);
    nf_conntrack_flush_report(g.net, 0, 0);

    // Scaling only when both ends offered it.
    conv d{ g.net, 4001 };
    const u8 none[4] = { 1, 1, 1, 0 };
    tracked s2 = d.seg(ORIG, 100, 0, SYN, 1000, none, 4);
    XT_ASSERT(t, s2.ct);
    XT_EXPECT_EQ(t, view(s2.ct)->seen[0].scale, 0);
    XT_EXPECT_EQ(t, view(s2.ct)->seen[0].flags, 0);
    d.seg(REPLY, 500, 101, SYN | ACK, 2000, opts, 8);
    XT_EXPECT_EQ(t, view(s2.ct)->seen[1].scale, 0);
    nf_conntrack_flush_report(g.net, 0, 0);
}

// Segments after an established connection (client 101/1000 scale 2,
// server 501/2000 scale 3), each logged with its reason and passed
// untracked, the connection left as it was.
void tcp_ct_out_of_window(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    logger_guard lg(g.net);
    static const struct {
        const char *name;
        int dir;
        u32 seq, ack;
        unsigned data;
        const char *reason; // null: passes
    } cases[] = {
        { "in window", ORIG, 101, 501, 10, nullptr },
        // The server's window of 2000 from the SYN-ACK ends at 2101.
        { "one byte past the receiver's window", ORIG, 2102, 501, 1,
          "nf_ct_tcp: SEQ is over the upper bound (over the window of the receiver) " },
        { "old data", ORIG, 101u - 2000 * 8 - 100, 501, 10,
          "nf_ct_tcp: SEQ is under the lower bound (already ACKed data retransmitted) " },
        // An empty segment is taken at the sender's end, whatever its sequence.
        { "an empty segment from long ago", ORIG, 101u - 2000 * 8 - 100, 501, 0, nullptr },
        { "acknowledging unsent data", ORIG, 101, 600, 0,
          "nf_ct_tcp: ACK is over the upper bound (ACKed data not seen yet) " },
        { "an acknowledgement from long ago", ORIG, 101, 501u - 70000, 0,
          "nf_ct_tcp: ACK is under the lower bound (possible overly delayed ACK) " },
    };
    for (const auto &k : cases) {
        conv c{ g.net, 4100 };
        nf_conn *ct = c.open();
        XT_ASSERT(t, ct);
        xt_log_reset();
        u32 end_before = view(ct)->seen[0].end;
        tracked r = c.seg(k.dir, k.seq, k.ack, ACK, 1000, nullptr, 0, k.data);
        XT_CASE_EQ(t, k.name, r.verdict, NF_ACCEPT);
        if (k.reason) {
            XT_CASE_EQ(t, k.name, r.state, -1);
            XT_CASE_EQ(t, k.name, strcmp(logged(), k.reason), 0);
            XT_CASE_EQ(t, k.name, view(ct)->seen[0].end, end_before);
        } else {
            XT_CASE_EQ(t, k.name, r.state, (int)IP_CT_ESTABLISHED);
            XT_CASE_EQ(t, k.name, xt_log_count, 0);
        }
        nf_conntrack_flush_report(g.net, 0, 0);
    }
    // Not logged unless asked for: log-invalid 0, or another protocol.
    static const unsigned levels[] = { 0, 17, 255 };
    for (unsigned level : levels) {
        conv c{ g.net, 4200 };
        c.open();
        xt_log_reset();
        g.net->ct.sysctl_log_invalid = level;
        c.seg(ORIG, 101, 600, ACK);
        XT_CASE_EQ(t, "log-invalid", xt_log_count, level == 255 ? 1u : 0u);
        nf_conntrack_flush_report(g.net, 0, 0);
    }
    g.net->ct.sysctl_log_invalid = 6;
    // "nf_conntrack_tcp_be_liberal" lets them all through.
    run_in_thread([t] {
        XT_EXPECT(t, proc_write_text("sys/net/netfilter/nf_conntrack_tcp_be_liberal", "1\n") > 0);
    });
    conv c{ g.net, 4300 };
    c.open();
    xt_log_reset();
    XT_EXPECT_EQ(t, c.seg(ORIG, 101, 600, ACK).state, (int)IP_CT_ESTABLISHED);
    XT_EXPECT_EQ(t, xt_log_count, 0u);
    run_in_thread([t] {
        XT_EXPECT(t, proc_write_text("sys/net/netfilter/nf_conntrack_tcp_be_liberal", "0\n") > 0);
    });
    nf_conntrack_flush_report(g.net, 0, 0);
}

void tcp_ct_loose(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    logger_guard lg(g.net);
    // A bare ACK with no connection: picked up with liberal windows.
    conv c{ g.net, 4400 };
    tracked r = c.seg(ORIG, 7000, 9000, ACK, 500);
    XT_ASSERT(t, r.ct);
    XT_EXPECT_EQ(t, r.state, (int)IP_CT_NEW);
    XT_EXPECT_EQ(t, view(r.ct)->state, TCP_CT_ESTABLISHED);
    XT_EXPECT_EQ(t, view(r.ct)->seen[0].flags, 0x0a);
    XT_EXPECT_EQ(t, view(r.ct)->seen[1].flags, 0x0a);
    XT_EXPECT_EQ(t, view(r.ct)->seen[0].maxend, 7000u + 500);
    // Its other side's first packet, far off: liberal, so it passes.
    tracked back = c.seg(REPLY, 123456, 7000, ACK, 800);
    XT_EXPECT_EQ(t, back.state, (int)IP_CT_ESTABLISHED_REPLY);
    XT_EXPECT_EQ(t, xt_log_count, 0u);
    nf_conntrack_flush_report(g.net, 0, 0);
    // With "nf_conntrack_tcp_loose" 0 it passes untracked; a FIN never starts one.
    run_in_thread([t] {
        XT_EXPECT(t, proc_write_text("sys/net/netfilter/nf_conntrack_tcp_loose", "0\n") > 0);
    });
    unsigned count = (unsigned)atomic_read(&g.net->ct.count);
    XT_EXPECT_EQ(t, c.seg(ORIG, 7000, 9000, ACK).state, -1);
    run_in_thread([t] {
        XT_EXPECT(t, proc_write_text("sys/net/netfilter/nf_conntrack_tcp_loose", "1\n") > 0);
    });
    XT_EXPECT_EQ(t, c.seg(ORIG, 7000, 9000, FIN | ACK).state, -1);
    XT_EXPECT_EQ(t, (unsigned)atomic_read(&g.net->ct.count), count);
}

void tcp_ct_resets(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    logger_guard lg(g.net);
    // An RST before the highest acknowledgement the other side sent.
    conv c{ g.net, 4500 };
    nf_conn *ct = c.open();
    XT_ASSERT(t, ct);
    c.seg(ORIG, 101, 501, ACK, 1000, nullptr, 0, 10);
    c.seg(REPLY, 501, 111, ACK);
    xt_log_reset();
    tracked r = c.seg(ORIG, 105, 0, RST, 0);
    XT_EXPECT_EQ(t, r.state, -1);
    XT_EXPECT_STREQ(t, logged(), "nf_ct_tcp: invalid RST ");
    XT_EXPECT_EQ(t, view(ct)->state, TCP_CT_ESTABLISHED);
    // In window it closes the connection: 10 s.
    r = c.seg(ORIG, 111, 0, RST, 0);
    XT_EXPECT_EQ(t, r.state, (int)IP_CT_ESTABLISHED);
    XT_EXPECT_EQ(t, view(ct)->state, TCP_CT_CLOSE);
    XT_EXPECT_EQ(t, seconds_left(ct), 10);
    nf_conntrack_flush_report(g.net, 0, 0);

    // An RST as the first reply to a SYN ends the connection at once.
    conv d{ g.net, 4501 };
    tracked syn = d.seg(ORIG, 100, 0, SYN);
    XT_ASSERT(t, syn.ct);
    unsigned count = (unsigned)atomic_read(&g.net->ct.count);
    tracked rst = d.seg(REPLY, 0, 101, RST | ACK, 0);
    XT_EXPECT_EQ(t, rst.verdict, NF_ACCEPT);
    XT_EXPECT_EQ(t, (unsigned)atomic_read(&g.net->ct.count), count - 1);
    XT_EXPECT(t, d.seg(REPLY, 0, 101, RST | ACK, 0).state == -1);
}

void tcp_ct_out_of_sync(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    logger_guard lg(g.net);
    // The client restarted: its new SYN is ignored by the old connection,
    // and the server's SYN-ACK to it kills that connection.
    conv c{ g.net, 4600 };
    nf_conn *ct = c.open();
    XT_ASSERT(t, ct);
    tracked syn = c.seg(ORIG, 90000, 0, SYN);
    XT_EXPECT_EQ(t, syn.verdict, NF_ACCEPT);
    XT_EXPECT_STREQ(t, logged(), "nf_ct_tcp: invalid packet ignored ");
    XT_EXPECT_EQ(t, view(ct)->state, TCP_CT_ESTABLISHED);
    unsigned count = (unsigned)atomic_read(&g.net->ct.count);
    xt_log_reset();
    tracked sa = c.seg(REPLY, 70000, 90001, SYN | ACK, 2000);
    XT_EXPECT_EQ(t, sa.verdict, NF_DROP);
    XT_EXPECT_STREQ(t, logged(), "nf_ct_tcp: killing out of sync session ");
    XT_EXPECT_EQ(t, (unsigned)atomic_read(&g.net->ct.count), count - 1);
    // A SYN-ACK not answering the ignored SYN is only ignored.
    conv d{ g.net, 4601 };
    ct = d.open();
    d.seg(ORIG, 90000, 0, SYN);
    xt_log_reset();
    XT_EXPECT_EQ(t, d.seg(REPLY, 70000, 12345, SYN | ACK).verdict, NF_ACCEPT);
    XT_EXPECT_STREQ(t, logged(), "nf_ct_tcp: invalid packet ignored ");
    XT_EXPECT_EQ(t, view(ct)->state, TCP_CT_ESTABLISHED);
    nf_conntrack_flush_report(g.net, 0, 0);
}

void tcp_ct_time_wait_syn(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    conv c{ g.net, 4700 };
    nf_conn *ct = c.open();
    XT_ASSERT(t, ct);
    c.seg(ORIG, 101, 501, FIN | ACK);
    XT_EXPECT_EQ(t, view(ct)->state, TCP_CT_FIN_WAIT);
    XT_EXPECT(t, view(ct)->seen[0].flags & 0x04);
    c.seg(REPLY, 501, 102, FIN | ACK);
    XT_EXPECT_EQ(t, view(ct)->state, TCP_CT_LAST_ACK);
    c.seg(ORIG, 102, 502, ACK);
    XT_EXPECT_EQ(t, view(ct)->state, TCP_CT_TIME_WAIT);
    XT_EXPECT_EQ(t, seconds_left(ct), 120);
    // The new SYN ends the old connection (repeat) and then opens a new one.
    tracked syn = c.seg(ORIG, 5000, 0, SYN);
    XT_EXPECT_EQ(t, syn.verdict, NF_REPEAT);
    tracked again = c.seg(ORIG, 5000, 0, SYN);
    XT_EXPECT_EQ(t, again.state, (int)IP_CT_NEW);
    XT_ASSERT(t, again.ct);
    XT_EXPECT_EQ(t, view(again.ct)->state, TCP_CT_SYN_SENT);
    nf_conntrack_flush_report(g.net, 0, 0);
}

void tcp_ct_timeout_caps(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    // Four identical ACKs: three retransmissions cap ESTABLISHED at 300 s.
    conv c{ g.net, 4800 };
    nf_conn *ct = c.open();
    XT_ASSERT(t, ct);
    for (int i = 0; i < 3; i++) {
        c.seg(ORIG, 101, 501, ACK);
        XT_EXPECT_EQ(t, view(ct)->retrans, i + 1);
    }
    XT_EXPECT_EQ(t, view(ct)->retrans, 3);
    XT_EXPECT_EQ(t, seconds_left(ct), 300);
    // Something new resets the count and the full timeout returns.
    c.seg(REPLY, 501, 101, ACK, 2000);
    XT_EXPECT_EQ(t, view(ct)->retrans, 0);
    XT_EXPECT_EQ(t, seconds_left(ct), 432000);
    // Data not yet acknowledged caps it at 300 s until it is.
    c.seg(ORIG, 101, 501, ACK, 1000, nullptr, 0, 20);
    XT_EXPECT_EQ(t, seconds_left(ct), 300);
    c.seg(REPLY, 501, 121, ACK, 2000);
    XT_EXPECT_EQ(t, seconds_left(ct), 432000);
    nf_conntrack_flush_report(g.net, 0, 0);
}

// Segments no connection takes: bad headers, flag combinations outside
// the table, a bad checksum; none is tracked, each is logged.
void tcp_ct_bad_segments(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    logger_guard lg(g.net);
    static const struct {
        const char *name;
        u8 flags;
        int doff;
        const char *reason;
    } cases[] = {
        { "SYN and FIN", SYN | FIN, -1, "nf_ct_tcp: invalid TCP flag combination " },
        { "SYN and RST", SYN | RST, -1, "nf_ct_tcp: invalid TCP flag combination " },
        { "FIN alone", FIN, -1, "nf_ct_tcp: invalid TCP flag combination " },
        { "no flags", 0, -1, "nf_ct_tcp: invalid TCP flag combination " },
        { "all flags", 0x3f, -1, "nf_ct_tcp: invalid TCP flag combination " },
        { "header length 16", SYN, 4, "nf_ct_tcp: truncated/malformed packet " },
        { "header past the segment", SYN, 15, "nf_ct_tcp: truncated/malformed packet " },
    };
    for (const auto &k : cases) {
        xt_log_reset();
        conv c{ g.net, 4900 };
        unsigned count = (unsigned)atomic_read(&g.net->ct.count);
        tracked r = c.seg(ORIG, 100, 0, k.flags, 1000, nullptr, 0, 8, k.doff);
        XT_CASE_EQ(t, k.name, r.verdict, NF_ACCEPT);
        XT_CASE_EQ(t, k.name, r.state, -1);
        XT_CASE_EQ(t, k.name, (unsigned)atomic_read(&g.net->ct.count), count);
        XT_CASE_EQ(t, k.name, strcmp(logged(), k.reason), 0);
    }
    // PSH, ECE and CWR do not count; SYN+URG is valid.
    conv c{ g.net, 4901 };
    XT_EXPECT_EQ(t, c.seg(ORIG, 100, 0, SYN | TCPHDR_ECE | TCPHDR_CWR).state, (int)IP_CT_NEW);
    conv d{ g.net, 4902 };
    XT_EXPECT_EQ(t, d.seg(ORIG, 100, 0, SYN | TCPHDR_URG).state, (int)IP_CT_NEW);
    // Shorter than a header.
    xt_log_reset();
    u8 half[12] = {};
    tracked r = track(g.net, v4_packet(g.net->loopback_dev, CLIENT, SERVER, IPPROTO_TCP, half, 12));
    XT_EXPECT_EQ(t, r.state, -1);
    XT_EXPECT_STREQ(t, logged(), "nf_ct_tcp: short packet ");
    nf_conntrack_flush_report(g.net, 0, 0);
}

// Every flag byte against the valid combinations: PSH, ECE and CWR never
// matter, URG only beside SYN, ACK, or FIN and ACK.
void tcp_ct_flag_byte_table(xtest *t) {
    static const u8 valid[] = { SYN, SYN | URG, SYN | ACK, RST, RST | ACK, FIN | ACK,
                                FIN | ACK | URG, ACK, ACK | URG };
    for (unsigned f = 0; f < 256; f++) {
        bool want = false;
        for (u8 v : valid)
            want |= (f & 0x37) == v;
        char name[16];
        snprintf(name, sizeof(name), "flags 0x%02x", f);
        XT_CASE_EQ(t, name, nf_ct_tcp_valid_flags((u8)f), want);
    }
}

// The sum of a segment tracked at pre-routing, all in the head or with its
// last bytes in a page, long or all header (as an ACK is) on a word or a
// halfword: a good one verifies the packet, a bad one is logged and leaves
// it untracked.
void tcp_ct_checksum(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    logger_guard lg(g.net);
    static const struct {
        const char *name;
        unsigned paged, payload;
        int spoil; // the byte spoiled, or -1
        unsigned shift; // bytes the segment is moved from its word
    } cases[] = {
        { "head, good", 0, 1000, -1, 0 },
        { "head, bad", 0, 1000, 1019, 0 },
        { "paged, good", 301, 1000, -1, 0 },
        { "paged, bad", 301, 1000, 1019, 0 },
        { "header alone, good", 0, 0, -1, 0 },
        { "header alone, bad", 0, 0, 19, 0 },
        { "32 bytes on a halfword, good", 0, 12, -1, 2 },
        { "32 bytes on a halfword, bad first byte", 0, 12, 0, 2 },
        { "32 bytes on a halfword, bad last byte", 0, 12, 31, 2 },
        { "32 bytes on a halfword, bad middle", 0, 12, 17, 2 },
        { "60 bytes on a halfword, bad last byte", 0, 40, 59, 2 },
        { "60 bytes, good", 0, 40, -1, 0 },
        { "64 bytes on a halfword, good", 0, 44, -1, 2 },
        { "64 bytes on a halfword, bad", 0, 44, 63, 2 },
        { "33 bytes on a halfword, bad last byte", 0, 13, 32, 2 },
    };
    u16 port = 5100;
    for (const auto &k : cases) {
        xt_log_reset();
        u8 seg[20 + 1000];
        unsigned n = 20 + k.payload;
        memset(seg, 0, sizeof(seg));
        tcphdr *th = (tcphdr *)seg;
        th->source = htons(port++);
        th->dest = htons(80);
        th->seq = htonl(100);
        th->doff_res = 5 << 4;
        th->flags = SYN;
        th->window = htons(1000);
        for (unsigned i = 20; i < n; i++)
            seg[i] = (u8)(i * 7 + 1);
        th->check = csum_tcpudp_magic(CLIENT, SERVER, (u16)n, IPPROTO_TCP, csum_partial(seg, (int)n, 0));
        if (k.spoil >= 0)
            seg[k.spoil] ^= 0x10;
        skbuff *skb = v4_packet(g.net->loopback_dev, CLIENT, SERVER, IPPROTO_TCP, seg, n);
        XT_ASSERT(t, skb);
        if (k.shift) {
            memmove(skb->data + k.shift, skb->data, skb->len);
            skb->data += k.shift;
            skb->tail += k.shift;
            skb_reset_network_header(skb);
        }
        if (k.paged) {
            page *pg = alloc_page(GFP_KERNEL);
            XT_ASSERT(t, pg);
            memcpy(page_address(pg), skb->tail - k.paged, k.paged);
            skb_shared_area *sh = skb_shinfo(skb);
            sh->page_frags[0] = { pg, 0, k.paged };
            sh->frag_count = 1;
            skb->tail -= k.paged;
            skb->data_len = k.paged;
        }
        unsigned count = (unsigned)atomic_read(&g.net->ct.count);
        skb->ip_summed = csum_none;
        unsigned verdict = nf_conntrack_in(g.net, AF_INET, NF_INET_PRE_ROUTING, skb);
        bool ct = skb->conntrack_ref != nullptr;
        bool bad = k.spoil >= 0;
        XT_CASE_EQ(t, k.name, verdict, NF_ACCEPT);
        XT_CASE_EQ(t, k.name, ct, !bad);
        XT_CASE_EQ(t, k.name, skb->ip_summed == csum_verified, !bad);
        XT_CASE_EQ(t, k.name, strcmp(logged(), bad ? "nf_ct_tcp: bad TCP checksum " : ""), 0);
        if (ct)
            __nf_conntrack_confirm(skb);
        kfree_skb(skb);
        XT_CASE_EQ(t, k.name, (unsigned)atomic_read(&g.net->ct.count), count + !bad);
    }
    nf_conntrack_flush_report(g.net, 0, 0);
}

// Options cut off by the header's end are not read past it: a window
// scale whose length runs past the options, a SACK block whose right edge
// lies in the payload.
void tcp_ct_options_end(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    logger_guard lg(g.net);
    conv c{ g.net, 5000 };
    // Four option bytes: NOP, NOP, then window scale claiming 3 bytes; the
    // payload's first byte (7) would be the shift.
    const u8 cut[4] = { 1, 1, 3, 3 };
    tracked syn = c.seg(ORIG, 100, 0, SYN, 1000, cut, 4, 4);
    XT_ASSERT(t, syn.ct);
    XT_EXPECT_EQ(t, view(syn.ct)->seen[0].flags, 0);
    XT_EXPECT_EQ(t, view(syn.ct)->seen[0].scale, 0);
    nf_conntrack_flush_report(g.net, 0, 0);

    conv d{ g.net, 5001 };
    nf_conn *ct = d.open(0, 0);
    XT_ASSERT(t, ct);
    // Eight option bytes: NOP, NOP, SACK of 10 bytes: its right edge
    // would be the payload (0x07070707, far past what was sent).
    const u8 sack[8] = { 1, 1, 5, 10, 0, 0, 1, 0 };
    xt_log_reset();
    tracked r = d.seg(REPLY, 501, 101, ACK, 2000, sack, 8, 4);
    XT_EXPECT_EQ(t, r.state, (int)IP_CT_ESTABLISHED_REPLY);
    XT_EXPECT_EQ(t, xt_log_count, 0u);
    // A whole SACK block past what the client sent is refused; three
    // blocks count by their highest right edge.
    const u8 over[12] = { 1, 1, 5, 10, 0, 0, 0, 101, 0, 0, 0x10, 0 };
    xt_log_reset();
    XT_EXPECT_EQ(t, d.seg(REPLY, 501, 101, ACK, 2000, over, 12).state, -1);
    XT_EXPECT_STREQ(t, logged(), "nf_ct_tcp: ACK is over the upper bound (ACKed data not seen yet) ");
    d.seg(ORIG, 101, 501, ACK, 1000, nullptr, 0, 30); // the client sends 30 bytes
    const u8 three[28] = { 1, 1, 5, 26, 0, 0, 0, 105, 0, 0, 0, 110, 0, 0, 0, 115,
                           0, 0, 0, 131, 0, 0, 0, 111, 0, 0, 0, 112 };
    xt_log_reset();
    XT_EXPECT_EQ(t, d.seg(REPLY, 501, 101, ACK, 2000, three, 28).state,
                 (int)IP_CT_ESTABLISHED_REPLY);
    const u8 three_over[28] = { 1, 1, 5, 26, 0, 0, 0, 105, 0, 0, 0, 110, 0, 0, 0, 115,
                                0, 0, 0, 132, 0, 0, 0, 111, 0, 0, 0, 112 };
    XT_EXPECT_EQ(t, d.seg(REPLY, 501, 101, ACK, 2000, three_over, 28).state, -1);
    nf_conntrack_flush_report(g.net, 0, 0);
}

void tcp_ct_registered(xtest *t) {
    XT_EXPECT(t, __nf_ct_l4proto_find(AF_INET, IPPROTO_TCP) == &nf_conntrack_l4proto_tcp4);
    // A second TCP tracker for IPv4 is refused.
    XT_EXPECT_EQ(t, nf_conntrack_l4proto_register(&nf_conntrack_l4proto_tcp4), -EBUSY);
    run_in_thread([t] {
        static const struct {
            const char *name, *value;
        } cases[] = {
            { "nf_conntrack_tcp_timeout_syn_sent", "120\n" },
            { "nf_conntrack_tcp_timeout_syn_recv", "60\n" },
            { "nf_conntrack_tcp_timeout_established", "432000\n" },
            { "nf_conntrack_tcp_timeout_fin_wait", "120\n" },
            { "nf_conntrack_tcp_timeout_close_wait", "60\n" },
            { "nf_conntrack_tcp_timeout_last_ack", "30\n" },
            { "nf_conntrack_tcp_timeout_time_wait", "120\n" },
            { "nf_conntrack_tcp_timeout_close", "10\n" },
            { "nf_conntrack_tcp_timeout_max_retrans", "300\n" },
            { "nf_conntrack_tcp_timeout_unacknowledged", "300\n" },
            { "nf_conntrack_tcp_loose", "1\n" },
            { "nf_conntrack_tcp_be_liberal", "0\n" },
            { "nf_conntrack_tcp_max_retrans", "3\n" },
        };
        for (const auto &c : cases) {
            char path[96], buf[32] = {};
            snprintf(path, sizeof(path), "sys/net/netfilter/%s", c.name);
            proc_read_text(path, buf, sizeof(buf));
            XT_CASE_EQ(t, c.name, strcmp(buf, c.value), 0);
        }
    });
}

// The text after the timeout's seconds in a /proc/net/nf_conntrack line
// that starts with head, or null.
const char *after_seconds(const char *text, const char *head) {
    const char *p = strstr(text, head);
    if (!p)
        return nullptr;
    p += strlen(head);
    while (*p >= '0' && *p <= '9')
        p++;
    return *p == ' ' ? p + 1 : nullptr;
}

// The namespace's lines: a connection waiting for its reply, an assured
// one, an ICMP echo; the statistics file; the settings of the namespace.
void ct_proc_lines(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    conv c{ g.net, 5100 };
    c.open();
    conv d{ g.net, 5101 };
    d.seg(ORIG, 100, 0, SYN);
    u8 m[8];
    unsigned n = icmp_msg(m, 8, 0, 77);
    track(g.net, v4_packet(g.net->loopback_dev, CLIENT, SERVER, IPPROTO_ICMP, m, n));
    in_netns(g.net, [t] {
        static char buf[2048];
        memset(buf, 0, sizeof(buf));
        XT_ASSERT(t, proc_read_text("net/nf_conntrack", buf, sizeof(buf)) > 0);
        const char *assured = after_seconds(buf, "ipv4     2 tcp      6 ");
        XT_ASSERT(t, assured);
        static const char *const want[] = {
            "ESTABLISHED src=10.0.3.2 dst=10.0.4.2 sport=5100 dport=80 src=10.0.4.2 "
            "dst=10.0.3.2 sport=80 dport=5100 [ASSURED] mark=0 use=2\n",
            "SYN_SENT src=10.0.3.2 dst=10.0.4.2 sport=5101 dport=80 [UNREPLIED] src=10.0.4.2 "
            "dst=10.0.3.2 sport=80 dport=5101 mark=0 use=2\n",
            "src=10.0.3.2 dst=10.0.4.2 type=8 code=0 id=77 [UNREPLIED] src=10.0.4.2 "
            "dst=10.0.3.2 type=0 code=0 id=77 mark=0 use=2\n",
        };
        for (const char *line : want)
            XT_CASE_EQ(t, line, strstr(buf, line) != nullptr, 1);
        XT_EXPECT(t, strstr(buf, "ipv4     2 icmp     1 30 ") || strstr(buf, "ipv4     2 icmp     1 29 "));
        // Three connections, no more lines; no packets= while accounting is off.
        unsigned lines = 0;
        for (const char *p = buf; (p = strchr(p, '\n')); p++)
            lines++;
        XT_EXPECT_EQ(t, lines, 3u);
        XT_EXPECT(t, !strstr(buf, "packets="));

        memset(buf, 0, sizeof(buf));
        XT_ASSERT(t, proc_read_text("net/stat/nf_conntrack", buf, sizeof(buf)) > 0);
        static const char header[] = "entries  searched found new invalid ignore delete "
                                     "delete_list insert insert_failed drop early_drop "
                                     "icmp_error  expect_new expect_create expect_delete\n";
        XT_EXPECT(t, !strncmp(buf, header, sizeof(header) - 1));
        const char *line = buf + sizeof(header) - 1;
        XT_EXPECT(t, !strncmp(line, "00000003  ", 10));
        unsigned fields = 0;
        for (const char *p = line; *p && *p != '\n'; p++)
            if (*p != ' ' && (p == line || p[-1] == ' '))
                fields++;
        XT_EXPECT_EQ(t, fields, 16u);
        // Blanks: two after the count, eleven, two, two, then one before the newline.
        XT_EXPECT_EQ(t, strlen(line), 16u * 8 + 2 + 11 + 2 + 2 + 1 + 1);

        char v[32] = {};
        proc_read_text("sys/net/netfilter/nf_conntrack_count", v, sizeof(v));
        XT_EXPECT_STREQ(t, v, "3\n");
        proc_read_text("sys/net/netfilter/nf_conntrack_checksum", v, sizeof(v));
        XT_EXPECT_STREQ(t, v, "1\n");
        // The log-invalid protocol is 0 to 255; another value is refused.
        XT_EXPECT(t, proc_write_text("sys/net/netfilter/nf_conntrack_log_invalid", "6\n") > 0);
        XT_EXPECT(t, proc_write_text("sys/net/netfilter/nf_conntrack_log_invalid", "256\n") < 0);
        memset(v, 0, sizeof(v));
        proc_read_text("sys/net/netfilter/nf_conntrack_log_invalid", v, sizeof(v));
        XT_EXPECT_STREQ(t, v, "6\n");
    });
    XT_EXPECT_EQ(t, g.net->ct.sysctl_log_invalid, 6u);
    // The initial namespace counts its own; the limit is one for all.
    run_in_thread([t] {
        char a[32] = {}, b[32] = {}, cnt[32] = {};
        proc_read_text("sys/net/netfilter/nf_conntrack_max", a, sizeof(a));
        proc_read_text("sys/net/nf_conntrack_max", b, sizeof(b));
        XT_EXPECT_STREQ(t, a, b);
        char want[32];
        snprintf(want, sizeof(want), "%d\n", nf_conntrack_max);
        XT_EXPECT_STREQ(t, a, want);
        proc_read_text("sys/net/netfilter/nf_conntrack_count", cnt, sizeof(cnt));
        snprintf(want, sizeof(want), "%d\n", atomic_read(&init_net.ct.count));
        XT_EXPECT_STREQ(t, cnt, want);
        dentry *d = proc_path_lookup("net/nf_conntrack");
        XT_ASSERT(t, d);
        XT_EXPECT_EQ(t, d->d_inode->i_mode & 0777, 0440);
        dput(d);
    });
    nf_conntrack_flush_report(g.net, 0, 0);
}

} // namespace

XTEST_SUITE(net_nf_conntrack_proc, XTEST_CASE(ct_proc_lines));

XTEST_SUITE(net_nf_conntrack_tcp, XTEST_CASE(tcp_ct_registered), XTEST_CASE(tcp_ct_handshake), XTEST_CASE(tcp_ct_counts),
            XTEST_CASE(tcp_ct_out_of_window), XTEST_CASE(tcp_ct_loose), XTEST_CASE(tcp_ct_resets),
            XTEST_CASE(tcp_ct_out_of_sync), XTEST_CASE(tcp_ct_time_wait_syn),
            XTEST_CASE(tcp_ct_timeout_caps), XTEST_CASE(tcp_ct_bad_segments), XTEST_CASE(tcp_ct_flag_byte_table),
            XTEST_CASE(tcp_ct_checksum),
            XTEST_CASE(tcp_ct_options_end));
