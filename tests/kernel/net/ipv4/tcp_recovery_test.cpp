// The congestion states on sent segments: fast retransmit after three
// duplicate ACKs with and without SACK, Recovery held at the recovery point
// without SACK, D-SACK undo and ECE against it, loss undo, F-RTO's spurious
// timeout and its response, entering Loss, a lost path-MTU probe, and
// marking lost by splitting.
#include "tcp_sack_fixture.h"

namespace {

// A retransmission the timer or recovery would have sent, unless the
// retransmission code already did.
void xt_head_retransmitted(xt_sent_sock &s) {
    if (!(TCP_SKB_CB(s.nth(0))->sacked & TCPCB_SACKED_RETRANS))
        s.retransmitted(0, s.tp->snd_nxt);
}

void tcp_recovery_three_dupacks(xtest *t) {
    static const struct {
        const char *row;
        u8 mode;
        int field;
    } cases[] = {
        { "reno", 0, EXT_MIB_TCPRENORECOVERY },
        { "sack", TCP_SACK_ON | TCP_SACK_FACK, EXT_MIB_TCPSACKRECOVERY },
    };
    for (const auto &c : cases) {
        xt_sent_sock s(10, 1000, c.mode);
        XT_ASSERT(t, s.queued() == 10);
        s.tp->snd_cwnd = 10;
        s.tp->snd_ssthresh = 20;
        u32 before = xt_mib(c.field);
        u8 states[3];
        for (int i = 0; i < 3; i++) {
            int flag = 0;
            if (c.mode) {
                // Each duplicate SACKs one more segment above the hole.
                const u32 block[1][2] = { { 2000, 3000 + 1000 * (u32)i } };
                flag = xt_sack(s, block, 1);
            }
            tcp_ca_alert(s.sk, 0, flag);
            states[i] = s.icsk->ca_state;
        }
        bool ok = states[0] == TCP_CA_Disorder && states[1] == TCP_CA_Disorder && states[2] == TCP_CA_Recovery &&
                  xt_mib(c.field) - before == 1 && (s.tags(0) & TCPCB_LOST) && !(s.tags(1) & TCPCB_LOST) &&
                  s.tp->snd_ssthresh == 5 && s.tp->prior_ssthresh == 20 && s.tp->high_seq == s.tp->snd_nxt &&
                  s.tp->undo_marker == 1000 && s.tp->snd_cwnd < 10;
        if (!ok)
            xtest_fail(t, __FILE__, __LINE__, "%s: states %d %d %d ssthresh %u cwnd %u lost %u", c.row, states[0],
                       states[1], states[2], s.tp->snd_ssthresh, s.tp->snd_cwnd, s.tp->lost_out);
    }
}

void tcp_recovery_held_without_sack(xtest *t) {
    xt_sent_sock s(4, 1000, 0);
    XT_ASSERT(t, s.queued() == 4);
    s.tp->snd_cwnd = 10;
    for (int i = 0; i < 3; i++)
        tcp_ca_alert(s.sk, 0, 0);
    XT_ASSERT(t, s.icsk->ca_state == TCP_CA_Recovery);
    xt_head_retransmitted(s);
    u32 point = s.tp->high_seq;
    s.sent_segment(1000);
    // Everything up to the recovery point: a duplicate ACK could still
    // follow, so Recovery holds.
    s.ack_head(4);
    XT_EXPECT_EQ(t, s.tp->snd_una, point);
    tcp_ca_alert(s.sk, 4, TCP_ACK_DATA_ACKED | TCP_ACK_UNA_ADVANCED);
    XT_EXPECT_EQ(t, s.icsk->ca_state, TCP_CA_Recovery);
    // Above it: out of Recovery, the window at the threshold; Disorder
    // while the retransmission may still prove unneeded.
    s.ack_head(1);
    tcp_ca_alert(s.sk, 1, TCP_ACK_DATA_ACKED | TCP_ACK_UNA_ADVANCED);
    XT_EXPECT_EQ(t, s.icsk->ca_state, TCP_CA_Disorder);
    XT_EXPECT(t, s.tp->snd_cwnd <= s.tp->snd_ssthresh);
    // With SACK the same point ends it at once.
    xt_sent_sock k(4, 1000, TCP_SACK_ON);
    k.icsk->ca_state = TCP_CA_Recovery;
    k.tp->high_seq = k.tp->snd_nxt;
    k.tp->undo_marker = 0;
    k.ack_head(4);
    tcp_ca_alert(k.sk, 4, TCP_ACK_DATA_ACKED | TCP_ACK_UNA_ADVANCED);
    XT_EXPECT_EQ(t, k.icsk->ca_state, TCP_CA_Open);
}

void tcp_recovery_dsack_undo(xtest *t) {
    static const struct {
        bool ece;
        bool restored;
    } cases[] = { { false, true }, { true, false } };
    for (const auto &c : cases) {
        xt_sent_sock s(20, 1000, TCP_SACK_ON);
        XT_ASSERT(t, s.queued() == 20);
        // After a reduction whose one retransmission is not yet proven.
        s.icsk->ca_state = TCP_CA_Disorder;
        s.tp->high_seq = s.tp->snd_una;
        s.tp->undo_marker = 500;
        s.tp->undo_retrans = 1;
        s.tp->prior_ssthresh = 20;
        s.tp->snd_ssthresh = 10;
        s.tp->snd_cwnd = 10;
        u32 before = xt_mib(EXT_MIB_TCPDSACKUNDO);
        // The peer reports the retransmitted data twice.
        const u32 block[1][2] = { { 500, 1000 } };
        int flag = xt_sack(s, block, 1);
        XT_EXPECT_EQ(t, s.tp->undo_retrans, 0);
        tcp_ca_alert(s.sk, 0, flag | (c.ece ? TCP_ACK_ECE : 0));
        XT_EXPECT_EQ(t, xt_mib(EXT_MIB_TCPDSACKUNDO) - before, 1u);
        XT_EXPECT_EQ(t, s.tp->undo_marker, 0u);
        if (c.restored) {
            XT_EXPECT_EQ(t, s.tp->snd_ssthresh, 20u);
            XT_EXPECT_EQ(t, s.tp->snd_cwnd, 20u);
            XT_EXPECT_EQ(t, s.icsk->ca_state, TCP_CA_Open);
        } else {
            // ECN's reduction stands: no threshold comes back.
            XT_EXPECT(t, s.tp->snd_ssthresh < 20);
            XT_EXPECT_EQ(t, s.icsk->ca_state, TCP_CA_CWR);
        }
    }
}

void tcp_recovery_loss_undo(xtest *t) {
    static const struct {
        u8 mode;
        u8 state_after;
    } cases[] = { { TCP_SACK_ON, TCP_CA_Open }, { 0, TCP_CA_Loss } };
    for (const auto &c : cases) {
        xt_sent_sock s(5, 1000, c.mode);
        XT_ASSERT(t, s.queued() == 5);
        s.tp->snd_cwnd = 10;
        s.tp->snd_ssthresh = 20;
        tcp_begin_loss(s.sk, 0);
        XT_ASSERT(t, s.icsk->ca_state == TCP_CA_Loss);
        XT_EXPECT_EQ(t, s.tp->snd_cwnd, 1u);
        XT_EXPECT_EQ(t, s.tp->lost_out, 5u);
        xt_head_retransmitted(s);
        u32 before = xt_mib(EXT_MIB_TCPLOSSUNDO);
        // The echo shows the original, not the retransmission, came back.
        s.tp->rx_opt.saw_tstamp = 1;
        s.tp->rx_opt.rcv_tsecr = s.tp->retrans_stamp - 10;
        s.ack_head(1);
        tcp_ca_alert(s.sk, 1, TCP_ACK_DATA_ACKED | TCP_ACK_UNA_ADVANCED | TCP_ACK_RETRANS_ACKED);
        XT_EXPECT_EQ(t, xt_mib(EXT_MIB_TCPLOSSUNDO) - before, 1u);
        XT_EXPECT_EQ(t, s.tp->snd_ssthresh, 20u);
        XT_EXPECT_EQ(t, s.tp->lost_out, 0u);
        XT_EXPECT_EQ(t, s.icsk->ca_state, c.state_after);
        for (int i = 0; i < s.queued(); i++)
            XT_EXPECT_EQ(t, s.tags(i) & TCPCB_LOST, 0);
        s.tp->rx_opt.saw_tstamp = 0;
    }
}

void tcp_recovery_frto(xtest *t) {
    static const struct {
        const char *row;
        int frto;
        u8 mode;
        bool spurious; // the second ACK acknowledges new data
        u8 state_after;
    } cases[] = {
        // Two ACKs of data never retransmitted: the timeout was spurious,
        // and response 0 only halves the window.
        { "sack, spurious", 2, TCP_SACK_ON, true, TCP_CA_CWR },
        { "basic, spurious", 1, 0, true, TCP_CA_CWR },
        // A duplicate after the first ACK: it was a loss after all.
        { "basic, lost", 1, 0, false, TCP_CA_Loss },
    };
    int saved = sysctl_tcp_frto;
    for (const auto &c : cases) {
        sysctl_tcp_frto = c.frto;
        xt_sent_sock s(10, 1000, c.mode);
        XT_ASSERT(t, s.queued() == 10);
        s.tp->nonagle = TCP_NAGLE_OFF;
        s.queue(1000); // new data waiting
        s.tp->snd_cwnd = 10;
        XT_ASSERT(t, tcp_frto_allowed(s.sk));
        tcp_begin_frto(s.sk);
        XT_EXPECT_EQ(t, s.icsk->ca_state, TCP_CA_Disorder);
        XT_EXPECT_EQ(t, s.tp->snd_ssthresh, 5u);
        xt_head_retransmitted(s);
        u32 before = xt_mib(EXT_MIB_TCPSPURIOUSRTOS);
        s.ack_head(1);
        int r1 = tcp_frto_step(s.sk, TCP_ACK_DATA_ACKED | TCP_ACK_UNA_ADVANCED | TCP_ACK_RETRANS_ACKED);
        int r2;
        if (c.spurious) {
            s.ack_head(1);
            r2 = tcp_frto_step(s.sk, TCP_ACK_DATA_ACKED | TCP_ACK_UNA_ADVANCED);
        } else {
            r2 = tcp_frto_step(s.sk, 0);
        }
        u32 in_flight = tcp_packets_in_flight(s.tp);
        bool ok = r1 == 1 && r2 == (c.spurious ? 0 : 1) && s.icsk->ca_state == c.state_after &&
                  xt_mib(EXT_MIB_TCPSPURIOUSRTOS) - before == (c.spurious ? 1u : 0u) && s.tp->frto_counter == 0 &&
                  (c.spurious ? s.tp->snd_cwnd == in_flight + 1 : s.tp->snd_cwnd == in_flight + 3);
        if (!ok)
            xtest_fail(t, __FILE__, __LINE__, "%s: %d %d state %d cwnd %u in flight %u", c.row, r1, r2,
                       s.icsk->ca_state, s.tp->snd_cwnd, in_flight);
    }
    sysctl_tcp_frto = saved;
    // Not with a path-MTU probe out, nor with F-RTO off.
    xt_sent_sock s(4, 1000, TCP_SACK_ON);
    s.icsk->mtup.probe_size = 1500;
    XT_EXPECT_EQ(t, tcp_frto_allowed(s.sk), 0);
    s.icsk->mtup.probe_size = 0;
    sysctl_tcp_frto = 0;
    XT_EXPECT_EQ(t, tcp_frto_allowed(s.sk), 0);
    sysctl_tcp_frto = saved;
}

void tcp_recovery_begin_loss(xtest *t) {
    static const struct {
        int how;
        u32 lost, sacked;
        bool undo_marked;
    } cases[] = {
        // A timeout keeps what the peer SACKed.
        { 0, 4, 2, true },
        // Reneging: nothing SACKed can be trusted.
        { 1, 6, 0, false },
    };
    for (const auto &c : cases) {
        xt_sent_sock s(6, 1000, TCP_SACK_ON | TCP_SACK_FACK);
        XT_ASSERT(t, s.queued() == 6);
        s.tp->snd_cwnd = 10;
        s.tp->reordering = 10;
        const u32 block[1][2] = { { 3000, 5000 } };
        xt_sack(s, block, 1);
        tcp_begin_loss(s.sk, c.how);
        XT_EXPECT_EQ(t, s.tp->lost_out, c.lost);
        XT_EXPECT_EQ(t, s.tp->sacked_out, c.sacked);
        XT_EXPECT_EQ(t, s.tp->undo_marker != 0, c.undo_marked);
        XT_EXPECT_EQ(t, s.tp->snd_cwnd, 1u);
        XT_EXPECT_EQ(t, s.tp->reordering, 3);
        XT_EXPECT_EQ(t, s.tp->retransmit_high, s.tp->snd_nxt);
        XT_EXPECT_EQ(t, s.icsk->ca_state, TCP_CA_Loss);
    }
}

void tcp_recovery_probe_lost(xtest *t) {
    xt_sent_sock s(6, 1000, 0);
    XT_ASSERT(t, s.queued() == 6);
    s.tp->snd_cwnd = 10;
    s.icsk->mtup.probe_size = 1100;
    s.tp->mtu_probe.probe_seq_start = s.tp->snd_una;
    u32 before = xt_mib(EXT_MIB_TCPRENORECOVERY);
    tcp_ca_alert(s.sk, 0, 0);
    tcp_ca_alert(s.sk, 0, 0);
    u32 cwnd = s.tp->snd_cwnd;
    tcp_ca_alert(s.sk, 0, 0);
    // Nothing above the lowered MSS: no segment lost, the state kept.
    XT_EXPECT_EQ(t, s.icsk->ca_state, TCP_CA_Disorder);
    XT_EXPECT_EQ(t, xt_mib(EXT_MIB_TCPRENORECOVERY) - before, 0u);
    XT_EXPECT_EQ(t, s.icsk->mtup.probe_size, 0);
    XT_EXPECT_EQ(t, s.icsk->mtup.search_high, 1099);
    XT_EXPECT_EQ(t, s.tp->snd_cwnd, cwnd + 1);
}

void tcp_recovery_mark_lost_split(xtest *t) {
    xt_sent_sock s(0, 0, 0, true);
    XT_ASSERT(t, s.sk);
    s.sent_segment(3000);
    s.sent_segment(1000);
    s.tp->high_seq = s.tp->snd_nxt;
    XT_ASSERT(t, tcp_skb_pcount(s.nth(0)) == 3);
    tcp_mark_lost_from_head(s.sk, 1);
    XT_EXPECT_EQ(t, s.queued(), 3);
    XT_EXPECT_EQ(t, tcp_skb_pcount(s.nth(0)), 1);
    XT_EXPECT_EQ(t, s.tags(0) & TCPCB_LOST, TCPCB_LOST);
    XT_EXPECT_EQ(t, s.tags(1) & TCPCB_LOST, 0);
    XT_EXPECT_EQ(t, s.tp->lost_out, 1u);
    XT_EXPECT_EQ(t, s.tp->packets_out, 4u);
    // Up to the recovery point only.
    s.tp->high_seq = TCP_SKB_CB(s.nth(1))->end_seq;
    tcp_mark_lost_from_head(s.sk, 10);
    XT_EXPECT_EQ(t, s.tp->lost_out, 3u);
    XT_EXPECT_EQ(t, s.tags(2) & TCPCB_LOST, 0);
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_recovery, XTEST_CASE(tcp_recovery_three_dupacks), XTEST_CASE(tcp_recovery_held_without_sack),
            XTEST_CASE(tcp_recovery_dsack_undo), XTEST_CASE(tcp_recovery_loss_undo), XTEST_CASE(tcp_recovery_frto),
            XTEST_CASE(tcp_recovery_begin_loss), XTEST_CASE(tcp_recovery_probe_lost),
            XTEST_CASE(tcp_recovery_mark_lost_split));
