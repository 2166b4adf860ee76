// TCP transmission on sockets whose segments are kept instead of sent: the
// initial window and scale, MSS from the MTU and the peer's window, the
// SYN's option block, the offered window's right edge, the send loop's
// congestion, Nagle and cork tests, a lone FIN, the MTU probe and the
// split of a queued segment.
#include <net/dst.h>
#include <net/route.h>
#include <net/sch_generic.h>
#include <net/snmp.h>
#include "tcp_fixture.h"

namespace {

u32 word_at(const skbuff *skb, unsigned off) {
    const u8 *p = skb->data + off;
    return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
}

struct window_case {
    u32 mss;
    int space;
    u32 clamp;
    int rmem_max; // tcp_rmem[2] for the scale
    u32 wnd, out_clamp;
    u8 wscale;
};

void tcp_output_initial_window(xtest *t) {
    const window_case cases[] = {
        { 1460, 65535, 0, 131072, 5840, 65535u << 2, 2 },
        { 1461, 65535, 0, 131072, 4383, 65535u << 2, 2 },
        { 4381, 65535, 0, 131072, 8762, 65535u << 2, 2 },
        // Space below one MSS is offered whole; a given clamp bounds it.
        { 1460, 1000, 0, 131072, 1000, 65535u << 2, 2 },
        { 536, 65535, 3000, 131072, 2144, 3000, 0 },
        // A clamp of 0 with a huge buffer reaches the largest scale, whose
        // unit is above the MSS: no initial-window limit.
        { 1460, 65535, 0, 0x7fffffff, 64240, 65535u << 14, 14 },
        // Negative space counts as none.
        { 1460, -5, 0, 131072, 0, 65535u << 2, 2 },
    };
    int saved = sysctl_tcp_rmem[2];
    for (const window_case &c : cases) {
        sysctl_tcp_rmem[2] = c.rmem_max;
        u32 wnd = 0, clamp = c.clamp;
        u8 ws = 0xff;
        tcp_select_initial_window(c.space, c.mss, &wnd, &clamp, 1, &ws);
        XT_EXPECT_EQ(t, wnd, c.wnd);
        XT_EXPECT_EQ(t, clamp, c.out_clamp);
        XT_EXPECT_EQ(t, ws, c.wscale);
    }
    sysctl_tcp_rmem[2] = saved;
    // Without scaling the scale stays 0 and the clamp 65535.
    u32 wnd = 0, clamp = 0;
    u8 ws = 9;
    tcp_select_initial_window(1 << 20, 1460, &wnd, &clamp, 0, &ws);
    XT_EXPECT_EQ(t, ws, 0);
    XT_EXPECT_EQ(t, clamp, 65535u);
    XT_EXPECT_EQ(t, wnd, 5840u);
}

struct mss_case {
    int mtu;
    u16 header_len, ext_hdr_len, mss_clamp;
    int mss;
};

void tcp_output_mss_for_mtu(xtest *t) {
    const mss_case cases[] = {
        { 1500, 20, 0, 1460, 1460 },
        { 1500, 32, 0, 1460, 1448 },
        { 1500, 20, 8, 1460, 1452 },
        { 1500, 20, 0, 536, 536 },
        // Never below 48 before the options come off.
        { 68, 20, 0, 1460, 48 },
        { 68, 32, 0, 1460, 36 },
        { 60, 20, 12, 1460, 48 },
    };
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    for (const mss_case &c : cases) {
        s.tp->tcp_header_len = c.header_len;
        s.icsk->ext_hdr_len = c.ext_hdr_len;
        s.tp->rx_opt.mss_clamp = c.mss_clamp;
        XT_EXPECT_EQ(t, tcp_mss_for_mtu(s.sk, c.mtu), c.mss);
        XT_EXPECT_EQ(t, tcp_mtu_for_mss(s.sk, 1000), 1000 + c.header_len + c.ext_hdr_len + 20);
    }
}

void tcp_output_sync_mss_peer_window(xtest *t) {
    // A peer window of at most 511 bounds the MSS to itself, above to half.
    const struct {
        u32 max_window;
        unsigned mss;
    } cases[] = { { 0, 1460 }, { 300, 300 }, { 511, 511 }, { 512, 256 }, { 2000, 1000 }, { 40, 48 } };
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    for (auto &c : cases) {
        s.tp->max_window = c.max_window;
        XT_EXPECT_EQ(t, tcp_sync_mss(s.sk, 1500), c.mss);
        XT_EXPECT_EQ(t, s.tp->mss_cache, (u32)c.mss);
        XT_EXPECT_EQ(t, s.icsk->pmtu_cookie, 1500u);
    }
    // Probing keeps the MSS at the search floor; the search top follows
    // the path MTU down.
    sysctl_tcp_mtu_probing = 2;
    s.tp->max_window = 0;
    tcp_mtup_init(s.sk);
    XT_EXPECT_EQ(t, s.icsk->mtup.enabled, 1);
    XT_EXPECT_EQ(t, s.icsk->mtup.search_high, 1500);
    XT_EXPECT_EQ(t, s.icsk->mtup.search_low, 552);
    XT_EXPECT_EQ(t, tcp_sync_mss(s.sk, 1400), 512u);
    XT_EXPECT_EQ(t, s.icsk->mtup.search_high, 1400);
    sysctl_tcp_mtu_probing = 0;
}

void tcp_output_syn_options(xtest *t) {
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    s.tp->rx_opt.rcv_wscale = 7;
    s.tp->rx_opt.ts_recent = 0x11223344;
    s.tp->rcv_wnd = 100000;
    skbuff *syn = s.queue(0, TCPHDR_SYN);
    XT_ASSERT(t, syn);
    TCP_SKB_CB(syn)->end_seq = TCP_SKB_CB(syn)->seq + 1;
    TCP_SKB_CB(syn)->when = 0x55667788;
    XT_EXPECT_EQ(t, tcp_segment_xmit(s.sk, syn, 1, GFP_KERNEL), 0);
    skbuff *out = xt_tcp_sock::sent();
    XT_ASSERT(t, out);
    tcphdr *th = (tcphdr *)out->data;
    // 20 bytes of options: MSS, SACK-permitted riding on the timestamp
    // word, window scale.
    XT_EXPECT_EQ(t, tcp_hdr_bytes(th), 40u);
    XT_EXPECT_EQ(t, word_at(out, 20), 0x020405b4u);
    XT_EXPECT_EQ(t, word_at(out, 24), 0x0402080au);
    XT_EXPECT_EQ(t, word_at(out, 28), 0x55667788u);
    XT_EXPECT_EQ(t, word_at(out, 32), 0x11223344u);
    XT_EXPECT_EQ(t, word_at(out, 36), 0x01030307u);
    XT_EXPECT_EQ(t, ntohs(th->window), 65535);
    XT_EXPECT_EQ(t, th->flags, TCPHDR_SYN);
    XT_EXPECT_EQ(t, ntohs(th->source), 5001);
    XT_EXPECT_EQ(t, ntohs(th->dest), 80);
    kfree_skb(out);

    // Without timestamps SACK-permitted takes its own word.
    sysctl_tcp_timestamps = 0;
    XT_EXPECT_EQ(t, tcp_segment_xmit(s.sk, syn, 1, GFP_KERNEL), 0);
    out = xt_tcp_sock::sent();
    sysctl_tcp_timestamps = 1;
    XT_ASSERT(t, out);
    XT_EXPECT_EQ(t, tcp_hdr_bytes((tcphdr *)out->data), 32u);
    XT_EXPECT_EQ(t, word_at(out, 24), 0x01010402u);
    XT_EXPECT_EQ(t, word_at(out, 28), 0x01030307u);
    kfree_skb(out);
}

void tcp_output_established_options(xtest *t) {
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    s.tp->rx_opt.tstamp_ok = 1;
    s.tp->rx_opt.ts_recent = 77;
    s.tp->rx_opt.num_sacks = 4;
    s.tp->rx_opt.dsack = 1;
    // Timestamps leave room for three SACK blocks: 12 + 4 + 24.
    tcp_out_options opts = {};
    XT_EXPECT_EQ(t, tcp_data_options_size(s.sk, nullptr, &opts), 40u);
    XT_EXPECT_EQ(t, opts.num_sack_blocks, 3);
    XT_EXPECT_EQ(t, opts.tsval, 0u);
    // The MSS of the next segment gives the SACK blocks' room back.
    XT_EXPECT_EQ(t, tcp_mss_now(s.sk), 1460u - 40);

    s.tp->duplicate_sack[0] = { 10, 20 };
    s.tp->selective_acks[0] = { 30, 40 };
    s.tp->selective_acks[1] = { 50, 60 };
    skbuff *skb = s.queue(100);
    XT_ASSERT(t, skb);
    TCP_SKB_CB(skb)->when = 1234;
    XT_EXPECT_EQ(t, tcp_segment_xmit(s.sk, skb, 1, GFP_KERNEL), 0);
    skbuff *out = xt_tcp_sock::sent();
    XT_ASSERT(t, out);
    XT_EXPECT_EQ(t, tcp_hdr_bytes((tcphdr *)out->data), 60u);
    XT_EXPECT_EQ(t, word_at(out, 20), 0x0101080au);
    XT_EXPECT_EQ(t, word_at(out, 24), 1234u);
    XT_EXPECT_EQ(t, word_at(out, 28), 77u);
    XT_EXPECT_EQ(t, word_at(out, 32), 0x0101051au);
    XT_EXPECT_EQ(t, word_at(out, 36), 10u); // the duplicate block first
    XT_EXPECT_EQ(t, word_at(out, 44), 30u);
    XT_EXPECT_EQ(t, word_at(out, 52), 50u);
    // The duplicate block goes out once.
    XT_EXPECT_EQ(t, s.tp->rx_opt.dsack, 0);
    kfree_skb(out);
}

struct edge_case {
    u8 wscale;
    u32 rcv_wnd;     // the last offer
    u32 advanced;    // bytes received since
    int rcvbuf;      // receive buffer after
    int rmem;        // of it in use
    u16 field;       // the window field sent
    u32 new_rcv_wnd; // the offer remembered
};

void tcp_output_window_right_edge(xtest *t) {
    const edge_case cases[] = {
        // Room enough: the offer follows the free space, in MSS units.
        { 0, 5840, 0, 87380, 0, 64240, 64240 },
        // The buffer shrank: what is left of the last offer is offered
        // again, the right edge stays.
        { 0, 20000, 1000, 4000, 0, 19000, 19000 },
        // Scaled: rounded up to the unit.
        { 2, 20000, 1001, 4000, 0, 19000 / 4, 19000 },
        // Nothing left of the last offer and no room: a zero window.
        { 0, 1000, 1000, 4000, 3000, 0, 0 },
    };
    for (const edge_case &c : cases) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        s.tp->rx_opt.rcv_wscale = c.wscale;
        s.tp->rcv_wnd = c.rcv_wnd;
        s.tp->rcv_nxt = s.tp->rcv_wup + c.advanced;
        s.tp->window_clamp = 65535u << c.wscale;
        s.tp->rcv_ssthresh = 65535;
        s.tp->pred_flags = 0xdeadbeef;
        s.sk->rcvbuf_limit = c.rcvbuf;
        atomic_set(&s.sk->rmem_charged, c.rmem);
        skbuff *skb = s.queue(0);
        XT_ASSERT(t, skb);
        XT_EXPECT_EQ(t, tcp_segment_xmit(s.sk, skb, 1, GFP_KERNEL), 0);
        skbuff *out = xt_tcp_sock::sent();
        XT_ASSERT(t, out);
        XT_EXPECT_EQ(t, ntohs(((tcphdr *)out->data)->window), c.field);
        XT_EXPECT_EQ(t, s.tp->rcv_wnd, c.new_rcv_wnd);
        XT_EXPECT_EQ(t, s.tp->rcv_wup, s.tp->rcv_nxt);
        // A zero window leaves the fast path.
        XT_EXPECT_EQ(t, s.tp->pred_flags, c.field ? 0xdeadbeefu : 0u);
        atomic_set(&s.sk->rmem_charged, 0);
        kfree_skb(out);
    }
}

void tcp_output_window_without_mss_estimate(xtest *t) {
    // Before the input path knows the peer's segment size the offer is the
    // free space, unrounded (the estimate is a divisor).
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    s.icsk->ack.rcv_mss = 0;
    s.tp->rcv_wnd = 0;
    s.tp->rcv_ssthresh = 10001;
    XT_EXPECT_EQ(t, tcp_window_offer(s.sk), 10001u);
}

// The window offered from the free space under each sign of
// tcp_adv_win_scale: the free 32000 of a 40000-byte buffer less its
// 1/2^scale, or shifted right by -scale; the same from the header's field
// and from tcp_window_offer.
void tcp_output_window_scale_sign(xtest *t) {
    static const struct {
        const char *name;
        int scale;
        u32 offer;
    } cases[] = {
        { "3", 3, 28000 }, { "2", 2, 24000 }, { "0", 0, 32000 }, { "-2", -2, 8000 }, { "-3", -3, 4000 },
    };
    int saved = sysctl_tcp_adv_win_scale;
    for (const auto &c : cases) {
        sysctl_tcp_adv_win_scale = c.scale;
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        s.icsk->ack.rcv_mss = 1000;
        s.tp->rx_opt.rcv_wscale = 0;
        s.tp->rcv_wnd = 0;
        s.tp->window_clamp = s.tp->rcv_ssthresh = 65535;
        s.sk->rcvbuf_limit = 40000;
        atomic_set(&s.sk->rmem_charged, 8000);
        XT_CASE_EQ(t, c.name, tcp_window_offer(s.sk), c.offer);
        skbuff *skb = s.queue(0);
        XT_ASSERT(t, skb);
        XT_CASE_EQ(t, c.name, tcp_segment_xmit(s.sk, skb, 1, GFP_KERNEL), 0);
        skbuff *out = xt_tcp_sock::sent();
        XT_ASSERT(t, out);
        XT_CASE_EQ(t, c.name, (u32)ntohs(((tcphdr *)out->data)->window), c.offer);
        atomic_set(&s.sk->rmem_charged, 0);
        kfree_skb(out);
    }
    sysctl_tcp_adv_win_scale = saved;
}

// The field's bounds, on a data segment and a bare ACK: a last offer
// larger than the field holds, with no room now, is offered again, scaled
// and cut to 65535, or to 32767 unscaled for the peers that read the field
// signed.
void tcp_output_window_field_bound(xtest *t) {
    static const struct {
        const char *name;
        u8 wscale;
        u32 rcv_wnd; // the last offer
        int signed_windows;
        u16 field;
    } cases[] = {
        { "unscaled, cut", 0, 100000, 0, 65535 },
        { "unscaled, signed", 0, 100000, 1, 32767 },
        { "signed, just over", 0, 32768, 1, 32767 },
        { "signed, at it", 0, 32767, 1, 32767 },
        { "signed, under", 0, 30000, 1, 30000 },
        { "unscaled, fits", 0, 65535, 0, 65535 },
        { "scaled, signed", 1, 100000, 1, 50000 },
        { "scaled, cut", 2, 300000, 0, 65535 },
    };
    int saved = sysctl_tcp_workaround_signed_windows;
    for (const auto &c : cases) {
        sysctl_tcp_workaround_signed_windows = c.signed_windows;
        for (int ack = 0; ack < 2; ack++) {
            xt_tcp_sock s;
            XT_ASSERT(t, s.sk);
            s.tp->rx_opt.rcv_wscale = c.wscale;
            s.tp->rcv_wnd = c.rcv_wnd;
            s.tp->rcv_nxt = s.tp->rcv_wup;
            s.sk->rcvbuf_limit = 4000;
            if (ack) {
                tcp_ack_now(s.sk);
            } else {
                skbuff *skb = s.queue(0);
                XT_ASSERT(t, skb);
                XT_CASE_EQ(t, c.name, tcp_segment_xmit(s.sk, skb, 1, GFP_KERNEL), 0);
            }
            skbuff *out = xt_tcp_sock::sent();
            XT_ASSERT(t, out);
            XT_CASE_EQ(t, c.name, (u32)ntohs(((tcphdr *)out->data)->window), (u32)c.field);
            // The remembered offer is the one before the cut.
            XT_CASE_EQ(t, c.name, s.tp->rcv_wnd, c.rcv_wnd);
            kfree_skb(out);
        }
    }
    sysctl_tcp_workaround_signed_windows = saved;
}

void tcp_output_fin_with_cwnd_full(xtest *t) {
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    s.tp->snd_cwnd = 2;
    s.tp->packets_out = 2;
    s.tp->snd_nxt = s.tp->write_seq = 3920;
    // Data waits for the window...
    skbuff *data = s.queue(100);
    XT_ASSERT(t, data);
    tcp_push_pending(s.sk, 1460, 0);
    XT_EXPECT_EQ(t, xt_tcp_sock::sent_count(), 0u);
    // ... a FIN-only segment goes.
    skbuff *skb;
    while ((skb = __skb_dequeue(&s.sk->tx_queue)))
        kfree_skb(skb);
    s.sk->send_head = nullptr;
    s.tp->write_seq = s.tp->snd_nxt;
    tcp_fin_queue(s.sk);
    XT_ASSERT(t, xt_tcp_sock::sent_count() == 1);
    skbuff *out = xt_tcp_sock::sent();
    tcphdr *th = (tcphdr *)out->data;
    XT_EXPECT_EQ(t, th->flags, TCPHDR_ACK | TCPHDR_FIN);
    XT_EXPECT_EQ(t, ntohl(th->seq), 3920u);
    XT_EXPECT_EQ(t, s.tp->write_seq, 3921u);
    XT_EXPECT_EQ(t, s.tp->snd_nxt, 3921u);
    XT_EXPECT_EQ(t, s.tp->packets_out, 3u);
    kfree_skb(out);
}

struct nagle_case {
    u8 nonagle;
    u32 packets_out;
    bool small_unacked; // the last small segment is not yet acknowledged
    bool sent;
};

void tcp_output_nagle_and_cork(xtest *t) {
    const nagle_case cases[] = {
        { 0, 0, false, true },
        { 0, 1, false, true },
        { 0, 1, true, false },
        { TCP_NAGLE_OFF, 1, true, true },
        { TCP_NAGLE_CORK, 0, false, false },
        { TCP_NAGLE_CORK | TCP_NAGLE_PUSH, 0, false, true },
        { TCP_NAGLE_PUSH, 1, true, true },
    };
    for (const nagle_case &c : cases) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        s.tp->packets_out = c.packets_out;
        s.tp->snd_una = s.tp->snd_up = 900;
        s.tp->snd_sml = c.small_unacked ? 950 : 900;
        XT_ASSERT(t, s.queue(100));
        // Held with nothing in flight answers 1: the caller probes.
        XT_EXPECT_EQ(t, tcp_send_pending(s.sk, 1460, c.nonagle, 0, GFP_KERNEL),
                     (!c.sent && !c.packets_out ? 1 : 0));
        XT_EXPECT_EQ(t, xt_tcp_sock::sent_count(), (c.sent ? 1u : 0u));
        if (c.sent)
            XT_EXPECT_EQ(t, s.tp->snd_sml, 1100u);
    }
    // A full segment is never held; nothing in flight and a shut peer
    // window answers 1 (probe it).
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    XT_ASSERT(t, s.queue(1460));
    s.tp->snd_wnd = 0;
    XT_EXPECT_EQ(t, tcp_head_sendable(s.sk), 0);
    XT_EXPECT_EQ(t, tcp_send_pending(s.sk, 1460, TCP_NAGLE_CORK, 0, GFP_KERNEL), 1);
    s.tp->snd_wnd = 1460;
    XT_EXPECT_EQ(t, tcp_head_sendable(s.sk), 10);
    XT_EXPECT_EQ(t, tcp_send_pending(s.sk, 1460, TCP_NAGLE_CORK, 0, GFP_KERNEL), 0);
    XT_EXPECT_EQ(t, xt_tcp_sock::sent_count(), 1u);
    XT_EXPECT_EQ(t, s.icsk->pending, ICSK_TIME_RETRANS);
}

void tcp_output_congestion_quota(xtest *t) {
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    s.tp->snd_cwnd = 3;
    for (int i = 0; i < 5; i++)
        XT_ASSERT(t, s.queue(1460));
    tcp_push_pending(s.sk, 1460, 0);
    XT_EXPECT_EQ(t, xt_tcp_sock::sent_count(), 3u);
    XT_EXPECT_EQ(t, s.tp->packets_out, 3u);
    XT_EXPECT_EQ(t, s.tp->snd_nxt, 1000u + 3 * 1460);
    skbuff *fourth = s.sk->tx_queue.queue_next->queue_next->queue_next->queue_next;
    XT_EXPECT(t, s.sk->send_head == fourth);
    // The window validated: cwnd full, nothing more used.
    XT_EXPECT_EQ(t, s.tp->snd_cwnd_used, 0u);
    // Local congestion reduces the window and counts as sent.
    s.tp->snd_cwnd = 6;
    xt_tcp_xmit_result = NET_XMIT_CN;
    tcp_push_pending(s.sk, 1460, 0);
    XT_EXPECT_EQ(t, s.icsk->ca_state, TCP_CA_CWR);
    XT_EXPECT_EQ(t, s.tp->snd_ssthresh, 3u);
    XT_EXPECT_EQ(t, s.tp->snd_cwnd, 4u);
    XT_EXPECT_EQ(t, s.tp->packets_out, 4u);
    XT_EXPECT_EQ(t, xt_tcp_sock::sent_count(), 4u);
}

void tcp_output_mtu_probe(xtest *t) {
    // Probing on, 536-byte segments and plenty queued: 10 segments of
    // window are not enough, 11 are.
    const u32 windows[] = { 10, 11 };
    for (u32 cwnd : windows) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        sysctl_tcp_mtu_probing = 2;
        tcp_mtup_init(s.sk);
        sysctl_tcp_mtu_probing = 0;
        s.tp->mss_cache = 536;
        s.icsk->pmtu_cookie = 0;
        s.tp->snd_cwnd = cwnd;
        for (int i = 0; i < 8; i++)
            XT_ASSERT(t, s.queue(536));
        tcp_send_pending(s.sk, 536, 0, 0, GFP_KERNEL);
        skbuff *first = xt_tcp_sock::sent();
        XT_ASSERT(t, first);
        u32 first_len = first->len - tcp_hdr_bytes((tcphdr *)first->data);
        if (cwnd == 10) {
            XT_EXPECT_EQ(t, first_len, 536u);
            XT_EXPECT_EQ(t, s.icsk->mtup.probe_size, 0);
            XT_EXPECT_EQ(t, xt_tcp_sock::sent_count(), 7u);
        } else {
            XT_EXPECT_EQ(t, first_len, 1072u);
            XT_EXPECT_EQ(t, s.icsk->mtup.probe_size, 1072 + 40);
            XT_EXPECT_EQ(t, s.tp->mtu_probe.probe_seq_start, 1000u);
            XT_EXPECT_EQ(t, s.tp->mtu_probe.probe_seq_end, 1000u + 1072);
            // Two queued segments became the probe; the window paid one.
            XT_EXPECT_EQ(t, skb_queue_len(&s.sk->tx_queue), 7u);
            XT_EXPECT_EQ(t, s.tp->snd_cwnd, 10u);
        }
        kfree_skb(first);
    }
}

void tcp_output_split(xtest *t) {
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    skbuff *skb = s.queue(3000, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN);
    XT_ASSERT(t, skb);
    skb->ip_summed = csum_none;
    skb->csum = csum_partial(skb->data, (int)skb->len, 0);
    u32 whole = skb->csum;
    XT_EXPECT_EQ(t, tcp_segment_split(s.sk, skb, 1000, 1460), 0);
    skbuff *tail = skb->queue_next;
    XT_EXPECT_EQ(t, skb->len, 1000u);
    XT_EXPECT_EQ(t, tail->len, 2000u);
    XT_EXPECT_EQ(t, TCP_SKB_CB(skb)->end_seq, 2000u);
    XT_EXPECT_EQ(t, TCP_SKB_CB(tail)->seq, 2000u);
    XT_EXPECT_EQ(t, TCP_SKB_CB(tail)->end_seq, 4001u);
    XT_EXPECT_EQ(t, TCP_SKB_CB(skb)->flags, TCPHDR_ACK);
    XT_EXPECT_EQ(t, TCP_SKB_CB(tail)->flags, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN);
    // The two sums add up to the whole one.
    XT_EXPECT_EQ(t, csum_fold(csum_block_add(skb->csum, tail->csum, 1000)), csum_fold(whole));
    XT_EXPECT_EQ(t, csum_fold(skb->csum), csum_fold(csum_partial(skb->data, 1000, 0)));
    XT_EXPECT_EQ(t, skb_queue_len(&s.sk->tx_queue), 2u);
    // Trimming the front advances the sequence.
    XT_EXPECT_EQ(t, tcp_segment_trim_front(s.sk, tail, 500), 0);
    XT_EXPECT_EQ(t, TCP_SKB_CB(tail)->seq, 2500u);
    XT_EXPECT_EQ(t, tail->len, 1500u);
    XT_EXPECT(t, sock_flag(s.sk, SOCK_QUEUE_SHRUNK));
}

// The front trim of a segment whose bytes lie in pages: the linear part
// first, then whole fragments with their page references, the first kept
// fragment moved on; the bytes left are the segment's tail. A segment of
// several packets is counted anew; one whose area a clone shares gets its
// own first, the clone's left as it was.
void tcp_output_trim_paged(xtest *t) {
    static const struct {
        const char *name;
        u32 linear, trim, left, first_off, first_size;
        u32 mss, packets; // mss 0: one packet, left so
        bool cloned;
    } cases[] = {
        { "inside the first fragment", 0, 500, 3, 516, 500, 0, 1, false },
        { "the first fragment whole", 0, 1000, 2, 16, 1000, 0, 1, false },
        { "past the first fragment", 0, 1500, 2, 516, 500, 0, 1, false },
        { "two fragments whole", 0, 2000, 1, 16, 1000, 0, 1, false },
        { "inside the linear part", 100, 60, 3, 16, 1000, 0, 1, false },
        { "the linear part and into the first fragment", 100, 300, 3, 216, 800, 0, 1, false },
        { "the linear part and two fragments", 100, 2100, 1, 16, 1000, 0, 1, false },
        { "inside the first fragment, five packets", 0, 900, 3, 916, 100, 600, 4, false },
        { "past the first fragment, five packets", 0, 1500, 2, 516, 500, 600, 3, false },
        { "inside the first fragment, shared", 0, 500, 3, 516, 500, 0, 1, true },
        { "inside the first fragment, five packets, shared", 0, 900, 3, 916, 100, 600, 4, true },
    };
    auto pat = [](u32 pos) { return (u8)(pos * 7 + 3); };
    for (const auto &c : cases) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        skbuff *skb = s.queue(c.linear);
        XT_ASSERT(t, skb);
        for (u32 i = 0; i < c.linear; i++)
            skb->data[i] = pat(i);
        page *pages[3];
        for (u32 k = 0; k < 3; k++) {
            pages[k] = alloc_page(GFP_KERNEL);
            XT_ASSERT(t, pages[k]);
            u8 *va = (u8 *)lowmem_page_address(pages[k]);
            for (u32 i = 0; i < 1000; i++)
                va[16 + i] = pat(c.linear + 1000 * k + i);
            get_page(pages[k]); // the case's own reference
            skb_add_rx_frag(skb, (int)k, pages[k], 16, 1000);
        }
        TCP_SKB_CB(skb)->end_seq += 3000;
        s.tp->write_seq += 3000;
        s.sk->wmem_queued += 3000;
        if (c.mss) {
            s.sk->seg_type_needed = SKB_GSO_TCPV4;
            s.sk->route_caps = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO;
            s.tp->mss_cache = c.mss;
            tcp_segment_tso_count_set(s.sk, skb, c.mss);
            XT_CASE_EQ(t, c.name, tcp_skb_pcount(skb), 5);
        }
        skbuff *clone = c.cloned ? skb_clone(skb, GFP_KERNEL) : nullptr;
        XT_ASSERT(t, !c.cloned || clone);
        u32 seq = TCP_SKB_CB(skb)->seq, total = c.linear + 3000;
        int queued = s.sk->wmem_queued;
        XT_EXPECT_EQ(t, tcp_segment_trim_front(s.sk, skb, c.trim), 0);
        XT_CASE_EQ(t, c.name, TCP_SKB_CB(skb)->seq, seq + c.trim);
        XT_CASE_EQ(t, c.name, skb->len, total - c.trim);
        XT_CASE_EQ(t, c.name, s.sk->wmem_queued, queued - (int)c.trim);
        XT_CASE_EQ(t, c.name, tcp_skb_pcount(skb), (int)c.packets);
        XT_CASE_EQ(t, c.name, (u32)skb_shinfo(skb)->frag_count, c.left);
        XT_CASE_EQ(t, c.name, skb_shinfo(skb)->page_frags[0].page, pages[3 - c.left]);
        XT_CASE_EQ(t, c.name, skb_shinfo(skb)->page_frags[0].page_offset, c.first_off);
        XT_CASE_EQ(t, c.name, skb_shinfo(skb)->page_frags[0].size, c.first_size);
        if (clone) {
            XT_CASE_EQ(t, c.name, clone->len, total);
            XT_CASE_EQ(t, c.name, (u32)skb_shinfo(clone)->frag_count, 3u);
            XT_CASE_EQ(t, c.name, skb_shinfo(clone)->page_frags[0].page_offset, 16u);
            XT_CASE_EQ(t, c.name, skb_shinfo(clone)->page_frags[0].size, 1000u);
            kfree_skb(clone);
        }
        for (u32 k = 0; k < 3; k++)
            XT_CASE_EQ(t, c.name, page_count(pages[k]), k < 3 - c.left ? 1 : 2);
        static u8 out[3100];
        XT_ASSERT(t, skb_copy_bits(skb, 0, out, (int)skb->len) == 0);
        for (u32 i = 0; i < skb->len; i++)
            if (out[i] != pat(c.trim + i)) {
                xtest_fail(t, __FILE__, __LINE__, "%s: byte %u is %u", c.name, i, out[i]);
                break;
            }
        for (u32 k = 0; k < 3; k++)
            put_page(pages[k]);
    }
}

// A trim of nine fragments of 60 to 140 bytes that leaves from eight to
// two of them: each one left keeps its page, offset and size, in order,
// and the bytes read back are the ones after the trim.
void tcp_output_trim_many_frags(xtest *t) {
    static const u32 trims[] = { 60, 130, 150, 350, 450, 700 };
    auto pat = [](u32 pos) { return (u8)(pos * 5 + 1); };
    auto size = [](u32 k) { return 60 + 10 * k; };
    for (u32 trim : trims) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        skbuff *skb = s.queue(0);
        XT_ASSERT(t, skb);
        page *pages[9];
        u32 pos = 0;
        for (u32 k = 0; k < 9; k++) {
            pages[k] = alloc_page(GFP_KERNEL);
            XT_ASSERT(t, pages[k]);
            u8 *va = (u8 *)lowmem_page_address(pages[k]);
            for (u32 i = 0; i < size(k); i++)
                va[8 * k + i] = pat(pos++);
            get_page(pages[k]);
            skb_add_rx_frag(skb, (int)k, pages[k], (int)(8 * k), (int)size(k));
        }
        TCP_SKB_CB(skb)->end_seq += 900;
        s.tp->write_seq += 900;
        s.sk->wmem_queued += 900;
        XT_EXPECT_EQ(t, tcp_segment_trim_front(s.sk, skb, trim), 0);
        u32 gone = 0, cut = trim;
        while (cut >= size(gone))
            cut -= size(gone++);
        u32 left = 9 - gone;
        XT_EXPECT_EQ(t, (u32)skb_shinfo(skb)->frag_count, left);
        for (u32 j = 0; j < left; j++) {
            const page_frag &f = skb_shinfo(skb)->page_frags[j];
            u32 k = gone + j, off = j ? 0 : cut;
            if (f.page != pages[k] || f.page_offset != 8 * k + off || f.size != size(k) - off)
                xtest_fail(t, __FILE__, __LINE__, "trim %u: fragment %u is not page %u at %u, %u bytes", trim,
                           j, k, 8 * k + off, size(k) - off);
        }
        static u8 out[900];
        XT_ASSERT(t, skb->len == 900 - trim && skb_copy_bits(skb, 0, out, (int)skb->len) == 0);
        for (u32 i = 0; i < skb->len; i++)
            if (out[i] != pat(trim + i)) {
                xtest_fail(t, __FILE__, __LINE__, "trim %u: byte %u is %u", trim, i, out[i]);
                break;
            }
        for (u32 k = 0; k < 9; k++)
            XT_EXPECT_EQ(t, page_count(pages[k]), k < gone ? 1 : 2);
        for (u32 k = 0; k < 9; k++)
            put_page(pages[k]);
    }
}

struct defer_case {
    int divisor;
    u8 reordering;
    u32 packets_out;
    u8 ca_state;
    u8 flags;
    int started_ago; // ticks since a deferral began; <0: none
    bool one_behind; // another segment queued after it
    unsigned sent;
    bool marked; // a deferral begun or kept
};

extern "C" void tcp_data_send_check(sock *sk);

// Each case by the send loop and by the data-send check after an ACK,
// which makes the same choice; the check then tells a writer waiting for
// room, once.
void tcp_output_tso_deferral(xtest *t) {
    const defer_case cases[] = {
        // Two segments of room out of ten, under a third: wait for more.
        { 3, 3, 8, TCP_CA_Open, TCPHDR_ACK, -1, false, 0, true },
        // Not Open, a FIN, or waiting two ticks already: go (the FIN's
        // part after the cut goes too, as a lone FIN does).
        { 3, 3, 8, TCP_CA_CWR, TCPHDR_ACK, -1, false, 1, false },
        { 3, 3, 8, TCP_CA_Open, TCPHDR_ACK | TCPHDR_FIN, -1, false, 2, false },
        { 3, 3, 8, TCP_CA_Open, TCPHDR_ACK, 2, false, 1, false },
        { 3, 3, 8, TCP_CA_Open, TCPHDR_ACK, 0, false, 0, true },
        // Room above a third of the window.
        { 3, 3, 6, TCP_CA_Open, TCPHDR_ACK, -1, false, 1, false },
        // Without the divisor the burst decides.
        { 0, 3, 8, TCP_CA_Open, TCPHDR_ACK, -1, false, 0, true },
        { 0, 1, 8, TCP_CA_Open, TCPHDR_ACK, -1, false, 1, false },
        // A segment in the middle of the queue that the room covers.
        { 3, 3, 8, TCP_CA_Open, TCPHDR_ACK, -1, true, 1, false },
        // No room at all: nothing sent and no deferral begun, or one
        // already begun kept.
        { 3, 3, 10, TCP_CA_Open, TCPHDR_ACK, -1, false, 0, false },
        { 3, 3, 10, TCP_CA_Open, TCPHDR_ACK, 1, false, 0, true },
    };
    static int woken;
    int saved = sysctl_tcp_tso_win_divisor;
    for (int by_check = 0; by_check < 2; by_check++) {
        for (const defer_case &c : cases) {
            xt_tcp_sock s;
            XT_ASSERT(t, s.sk);
            sysctl_tcp_tso_win_divisor = c.divisor;
            s.sk->seg_type_needed = SKB_GSO_TCPV4;
            s.sk->route_caps = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO;
            s.sk->seg_max_size = 65536;
            s.tp->reordering = c.reordering;
            s.tp->packets_out = c.packets_out;
            s.icsk->ca_state = c.ca_state;
            u32 mark = 0;
            if (c.started_ago >= 0)
                s.tp->tso_deferred = mark = 1 | ((u32)(jiffies - (unsigned long)c.started_ago) << 1);
            skbuff *skb = s.queue(c.one_behind ? 2920 : 4380, c.flags);
            XT_ASSERT(t, skb);
            XT_EXPECT_EQ(t, tcp_skb_pcount(skb), c.one_behind ? 2 : 3);
            if (c.one_behind)
                XT_ASSERT(t, s.queue(1460));
            socket file_sock = {};
            woken = 0;
            if (by_check) {
                s.sk->file_socket = &file_sock;
                set_bit(SOCK_NOSPACE, &file_sock.flags);
                s.sk->on_write_space = [](sock *) { woken++; };
                sock_set_flag(s.sk, SOCK_QUEUE_SHRUNK);
                local_bh_disable();
                tcp_data_send_check(s.sk);
                local_bh_enable();
            } else {
                tcp_send_pending(s.sk, 1460, 0, 0, GFP_KERNEL);
            }
            XT_EXPECT_EQ(t, xt_tcp_sock::sent_count(), c.sent);
            XT_EXPECT_EQ(t, (s.tp->tso_deferred != 0), c.marked);
            // With no room the deferral is left as it was.
            if (c.packets_out >= s.tp->snd_cwnd)
                XT_EXPECT_EQ(t, s.tp->tso_deferred, mark);
            XT_EXPECT_EQ(t, woken, by_check);
            XT_EXPECT(t, !sock_flag(s.sk, SOCK_QUEUE_SHRUNK));
            s.sk->file_socket = nullptr;
            if (c.sent) {
                // Cut to the congestion window's room.
                skbuff *out = xt_tcp_sock::sent();
                u32 room = (s.tp->snd_cwnd - c.packets_out) * 1460;
                u32 whole = c.one_behind ? 2920 : 4380;
                XT_EXPECT_EQ(t, out->len - tcp_hdr_bytes((tcphdr *)out->data), min(room, whole));
                kfree_skb(out);
            }
        }
    }
    sysctl_tcp_tso_win_divisor = saved;
}

void tcp_output_urgent_pointer(xtest *t) {
    const struct {
        u32 snd_up;
        u16 urg_ptr;
        bool urg;
    } cases[] = {
        { 1100, 100, true },
        { 1000 + 0x20000, 0xffff, true },
        { 900, 0, false }, // urgent data already behind this segment
    };
    for (auto &c : cases) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        s.tp->snd_up = c.snd_up;
        skbuff *skb = s.queue(100);
        XT_ASSERT(t, skb);
        XT_EXPECT_EQ(t, tcp_segment_xmit(s.sk, skb, 1, GFP_KERNEL), 0);
        skbuff *out = xt_tcp_sock::sent();
        XT_ASSERT(t, out);
        tcphdr *th = (tcphdr *)out->data;
        XT_EXPECT_EQ(t, ntohs(th->urg_ptr), c.urg_ptr);
        XT_EXPECT_EQ(t, ((th->flags & TCPHDR_URG) != 0), c.urg);
        kfree_skb(out);
    }
}

void tcp_output_ecn_marks(xtest *t) {
    const struct {
        u8 ecn_flags;
        u32 snd_nxt; // before the segment: a retransmission
        unsigned len;
        u8 tos_after;
        u8 th_flags;
        bool ecn_gso;
    } cases[] = {
        { TCP_ECN_OK, 1000, 100, 2, TCPHDR_ACK, false },
        { TCP_ECN_OK | TCP_ECN_QUEUE_CWR, 1000, 100, 2, TCPHDR_ACK | TCPHDR_CWR, true },
        { TCP_ECN_OK | TCP_ECN_QUEUE_CWR, 1100, 100, 0, TCPHDR_ACK, false },
        { TCP_ECN_OK | TCP_ECN_DEMAND_CWR, 1000, 0, 0, TCPHDR_ACK | TCPHDR_ECE, false },
        { 0, 1000, 100, 3, TCPHDR_ACK, false },
    };
    for (auto &c : cases) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        s.tp->ecn_flags = c.ecn_flags;
        inet_sk(s.sk)->ip_tos = 3;
        skbuff *skb = s.queue(c.len);
        XT_ASSERT(t, skb);
        s.tp->snd_nxt = c.snd_nxt;
        XT_EXPECT_EQ(t, tcp_segment_xmit(s.sk, skb, 1, GFP_KERNEL), 0);
        skbuff *out = xt_tcp_sock::sent();
        XT_ASSERT(t, out);
        XT_EXPECT_EQ(t, inet_sk(s.sk)->ip_tos, c.tos_after);
        XT_EXPECT_EQ(t, ((tcphdr *)out->data)->flags, c.th_flags);
        XT_EXPECT_EQ(t, ((skb_shinfo(out)->seg_type & SKB_GSO_TCP_ECN) != 0), c.ecn_gso);
        // The queued CWR goes out once.
        if (c.ecn_gso)
            XT_EXPECT_EQ(t, (s.tp->ecn_flags & TCP_ECN_QUEUE_CWR), 0);
        kfree_skb(out);
    }
}

void tcp_output_restart_after_idle(xtest *t) {
    // Idle for five RTOs with nothing in flight: the window halves once a
    // further RTO down to the route's initial 3 segments.
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    s.tp->snd_cwnd = 20;
    s.tp->snd_ssthresh = 10;
    s.tp->lsndtime = tcp_time_stamp() - 5 * s.icsk->rto;
    skbuff *skb = s.queue(100);
    XT_ASSERT(t, skb);
    XT_EXPECT_EQ(t, tcp_segment_xmit(s.sk, skb, 1, GFP_KERNEL), 0);
    XT_EXPECT_EQ(t, s.tp->snd_cwnd, 3u);
    XT_EXPECT_EQ(t, s.tp->snd_ssthresh, 15u);
    XT_EXPECT_EQ(t, s.tp->snd_cwnd_used, 0u);
    XT_EXPECT(t, tcp_time_stamp() - s.tp->lsndtime < 10);
    // A recent send restarts nothing.
    s.tp->snd_cwnd = 20;
    XT_EXPECT_EQ(t, tcp_segment_xmit(s.sk, skb, 1, GFP_KERNEL), 0);
    XT_EXPECT_EQ(t, s.tp->snd_cwnd, 20u);
}

void tcp_output_counts_adjust(xtest *t) {
    const struct {
        u8 sacked;
        u8 sack_ok;
        int decr;
        u32 packets, sacked_out, retrans, lost;
    } cases[] = {
        { 0, 1, 2, 8, 2, 1, 1 },
        { TCPCB_SACKED_ACKED, 1, 2, 8, 0, 1, 1 },
        { TCPCB_SACKED_RETRANS | TCPCB_LOST, 1, 1, 9, 2, 0, 0 },
        // Without SACK the duplicate ACKs counted as SACKed go first.
        { 0, 0, 3, 7, 0, 1, 1 },
        { 0, 0, -1, 11, 2, 1, 1 },
    };
    for (auto &c : cases) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        s.tp->packets_out = 10;
        s.tp->sacked_out = 2;
        s.tp->retrans_out = 1;
        s.tp->lost_out = 1;
        s.tp->rx_opt.sack_ok = c.sack_ok;
        skbuff *skb = s.queue(100);
        XT_ASSERT(t, skb);
        TCP_SKB_CB(skb)->sacked = c.sacked;
        tcp_counts_adjust(s.sk, skb, c.decr);
        XT_EXPECT_EQ(t, s.tp->packets_out, c.packets);
        XT_EXPECT_EQ(t, s.tp->sacked_out, c.sacked_out);
        XT_EXPECT_EQ(t, s.tp->retrans_out, c.retrans);
        XT_EXPECT_EQ(t, s.tp->lost_out, c.lost);
    }
}

void tcp_output_out_segments(xtest *t) {
    // Counted: new data and segments without sequence space; not a
    // retransmission.
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    u32 before = snmp_fold_field(init_net.ipv4_tcp_mib, TCP_MIB_OUTSEGS);
    skbuff *data = s.queue(100);
    XT_ASSERT(t, data);
    XT_EXPECT_EQ(t, tcp_segment_xmit(s.sk, data, 1, GFP_KERNEL), 0);
    XT_EXPECT_EQ(t, snmp_fold_field(init_net.ipv4_tcp_mib, TCP_MIB_OUTSEGS), before + 1);
    s.tp->snd_nxt = TCP_SKB_CB(data)->end_seq;
    XT_EXPECT_EQ(t, tcp_segment_xmit(s.sk, data, 1, GFP_KERNEL), 0);
    XT_EXPECT_EQ(t, snmp_fold_field(init_net.ipv4_tcp_mib, TCP_MIB_OUTSEGS), before + 1);
    skbuff *ack = s.queue(0);
    XT_ASSERT(t, ack);
    XT_EXPECT_EQ(t, tcp_segment_xmit(s.sk, ack, 1, GFP_KERNEL), 0);
    XT_EXPECT_EQ(t, snmp_fold_field(init_net.ipv4_tcp_mib, TCP_MIB_OUTSEGS), before + 2);
    XT_EXPECT_EQ(t, xt_tcp_sock::sent_count(), 3u);
}

} // namespace

// The MSS of the next segment against the route's MTU: the cached one
// while the MTU is the one it was made for, or with no route; made again
// for a new MTU, which becomes the cookie; less the SACK blocks' room
// either way.
void tcp_output_mss_now_route_mtu(xtest *t) {
    static const struct {
        const char *name;
        bool route;
        u32 mtu, sacks;
        bool resync;
    } cases[] = {
        { "no route", false, 0, 0, false },
        { "route at the cookie's MTU", true, 1500, 0, false },
        { "route at the cookie's MTU, two SACK blocks", true, 1500, 2, false },
        { "route's MTU lowered", true, 1400, 0, true },
        { "route's MTU lowered, two SACK blocks", true, 1400, 2, true },
    };
    for (const auto &c : cases) {
        t->name = c.name;
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        dst route = {};
        route.metric_values[RTAX_MTU - 1] = c.mtu;
        if (c.route)
            s.sk->route_cache = &route;
        s.icsk->pmtu_cookie = 1500;
        s.tp->mss_cache = 1000;
        s.tp->rx_opt.num_sacks = (u8)c.sacks;
        u32 want = c.resync ? (u32)tcp_mss_for_mtu(s.sk, (int)c.mtu) : 1000u;
        XT_EXPECT_EQ(t, tcp_mss_now(s.sk), want - (c.sacks ? 4 + 8 * c.sacks : 0));
        XT_EXPECT_EQ(t, s.tp->mss_cache, want);
        XT_EXPECT_EQ(t, s.icsk->pmtu_cookie, c.resync ? c.mtu : 1500u);
        s.sk->route_cache = nullptr;
    }
    t->name = "tcp_output_mss_now_route_mtu";
}

XTEST_SUITE(net_ipv4_tcp_output, XTEST_CASE(tcp_output_initial_window), XTEST_CASE(tcp_output_mss_for_mtu),
            XTEST_CASE(tcp_output_sync_mss_peer_window), XTEST_CASE(tcp_output_syn_options),
            XTEST_CASE(tcp_output_established_options), XTEST_CASE(tcp_output_mss_now_route_mtu), XTEST_CASE(tcp_output_window_right_edge),
            XTEST_CASE(tcp_output_window_without_mss_estimate), XTEST_CASE(tcp_output_window_scale_sign),
            XTEST_CASE(tcp_output_window_field_bound),
            XTEST_CASE(tcp_output_fin_with_cwnd_full),
            XTEST_CASE(tcp_output_nagle_and_cork), XTEST_CASE(tcp_output_congestion_quota),
            XTEST_CASE(tcp_output_mtu_probe), XTEST_CASE(tcp_output_split), XTEST_CASE(tcp_output_trim_paged), XTEST_CASE(tcp_output_trim_many_frags),
            XTEST_CASE(tcp_output_tso_deferral), XTEST_CASE(tcp_output_urgent_pointer),
            XTEST_CASE(tcp_output_ecn_marks), XTEST_CASE(tcp_output_restart_after_idle),
            XTEST_CASE(tcp_output_counts_adjust), XTEST_CASE(tcp_output_out_segments));
