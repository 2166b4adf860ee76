// The SACK scoreboard on sent segments: blocks in any order tag the queue
// in ascending order, partly covered TSO segments split at packet
// boundaries, D-SACKs detected, counted and trusted by the undo rules,
// blocks outside what is outstanding refused, the previous ACK's blocks
// not walked again, reordering measured up to 127, the counting for peers
// without SACK, and retransmissions lost again.
#include "tcp_sack_fixture.h"

namespace {

void tcp_sack_block_order(xtest *t) {
    xt_sent_sock s(10, 1000, TCP_SACK_ON | TCP_SACK_FACK);
    XT_ASSERT(t, s.queued() == 10);
    const u32 blocks[4][2] = { { 9000, 10000 }, { 7000, 8000 }, { 5000, 6000 }, { 3000, 4000 } };
    int flag = xt_sack(s, blocks, 4);
    XT_EXPECT(t, flag & TCP_ACK_DATA_SACKED);
    for (int i = 0; i < 10; i++)
        XT_EXPECT_EQ(t, s.tags(i) & TCPCB_SACKED_ACKED, (i == 2 || i == 4 || i == 6 || i == 8) ? 1 : 0);
    XT_EXPECT_EQ(t, s.tp->sacked_out, 4u);
    XT_EXPECT_EQ(t, s.tp->fackets_out, 9u);
    XT_EXPECT(t, s.tp->highest_sack == s.nth(9));
    // Cached in ascending order; no reordering seen.
    XT_EXPECT_EQ(t, s.tp->recv_sack_cache[0].start_seq, 3000u);
    XT_EXPECT_EQ(t, s.tp->recv_sack_cache[3].start_seq, 9000u);
    XT_EXPECT_EQ(t, s.tp->reordering, 3);
    // Two blocks later: the cache holds them after two empty entries.
    const u32 two[2][2] = { { 9000, 10000 }, { 3000, 6000 } };
    xt_sack(s, two, 2);
    XT_EXPECT_EQ(t, s.tp->recv_sack_cache[0].end_seq, 0u);
    XT_EXPECT_EQ(t, s.tp->recv_sack_cache[2].start_seq, 3000u);
    XT_EXPECT_EQ(t, s.tp->sacked_out, 5u);
}

void tcp_sack_split(xtest *t) {
    static const struct {
        u32 start, end;
        int queued; // segments afterwards
        int sacked_index; // -1: none
    } cases[] = {
        // The middle packet of three: split before and after it.
        { 2000, 3000, 4, 1 },
        // The last two packets.
        { 2000, 4000, 3, 1 },
        // Not on a packet boundary at either end: split once, nothing tagged.
        { 1500, 2500, 3, -1 },
    };
    for (const auto &c : cases) {
        xt_sent_sock s(0, 0, TCP_SACK_ON, true);
        XT_ASSERT(t, s.sk);
        s.sent_segment(3000);
        s.sent_segment(1000);
        XT_ASSERT(t, tcp_skb_pcount(s.nth(0)) == 3);
        const u32 block[1][2] = { { c.start, c.end } };
        xt_sack(s, block, 1);
        XT_EXPECT_EQ(t, s.queued(), c.queued);
        XT_EXPECT_EQ(t, s.tp->packets_out, 4u);
        u32 pkts = 0;
        for (int i = 0; i < s.queued(); i++) {
            pkts += (u32)tcp_skb_pcount(s.nth(i));
            XT_EXPECT_EQ(t, s.tags(i) & TCPCB_SACKED_ACKED, i == c.sacked_index ? 1 : 0);
        }
        XT_EXPECT_EQ(t, pkts, 4u);
        XT_EXPECT_EQ(t, s.tp->sacked_out, c.sacked_index < 0 ? 0u : (u32)(c.end - c.start) / 1000);
    }
}

void tcp_sack_dsack(xtest *t) {
    static const struct {
        const char *row;
        u32 undo_marker;
        int nblocks;
        u32 blocks[2][2];
        int recv, ofo, ignored_old, ignored_noundo;
        int undo_retrans_after;
    } cases[] = {
        // Below the cumulative ACK: counted, and an undo retransmission
        // proven unnecessary; the block itself lies below what is queued.
        { "below", 1500, 1, { { 1500, 3000 } }, 1, 0, 1, 0, 0 },
        { "below, no undo", 0, 1, { { 1500, 3000 } }, 1, 0, 0, 1, 0 },
        // Below the undo mark: ignored as old.
        { "below the mark", 2500, 1, { { 1000, 2000 } }, 1, 0, 1, 0, 1 },
        // Across snd_una and the undo mark within a window: trusted.
        { "straddling", 2500, 1, { { 2000, 3500 } }, 1, 0, 0, 0, 1 },
        // Inside the second block: a duplicate of out-of-order data.
        { "inside", 2500, 2, { { 5000, 6000 }, { 4000, 7000 } }, 0, 1, 0, 0, 1 },
    };
    for (const auto &c : cases) {
        xt_sent_sock s(8, 1000, TCP_SACK_ON);
        XT_ASSERT(t, s.queued() == 8);
        s.ack_head(2);
        s.tp->undo_marker = c.undo_marker;
        s.tp->undo_retrans = 1;
        u32 recv = xt_mib(EXT_MIB_TCPDSACKRECV), ofo = xt_mib(EXT_MIB_TCPDSACKOFORECV);
        u32 old = xt_mib(EXT_MIB_TCPDSACKIGNOREDOLD), noundo = xt_mib(EXT_MIB_TCPDSACKIGNOREDNOUNDO);
        int flag = xt_sack(s, c.blocks, c.nblocks);
        bool ok = (flag & TCP_ACK_DSACKING) && xt_mib(EXT_MIB_TCPDSACKRECV) - recv == (u32)c.recv &&
                  xt_mib(EXT_MIB_TCPDSACKOFORECV) - ofo == (u32)c.ofo &&
                  xt_mib(EXT_MIB_TCPDSACKIGNOREDOLD) - old == (u32)c.ignored_old &&
                  xt_mib(EXT_MIB_TCPDSACKIGNOREDNOUNDO) - noundo == (u32)c.ignored_noundo &&
                  s.tp->undo_retrans == c.undo_retrans_after && (s.tp->rx_opt.sack_ok & TCP_SACK_DSACK_SEEN);
        if (!ok)
            xtest_fail(t, __FILE__, __LINE__, "%s: flag %x undo_retrans %d", c.row, flag, s.tp->undo_retrans);
    }
    // The duplicate block of out-of-order data is walked as a duplicate:
    // a retransmitted segment in it proves one retransmission unneeded.
    xt_sent_sock s(8, 1000, TCP_SACK_ON);
    s.retransmitted(4, 9000);
    s.tp->undo_marker = 1000;
    const u32 blocks[2][2] = { { 5000, 6000 }, { 4000, 7000 } };
    xt_sack(s, blocks, 2);
    XT_EXPECT_EQ(t, s.tp->undo_retrans, 0);
    XT_EXPECT_EQ(t, s.tp->retrans_out, 0u);
    XT_EXPECT_EQ(t, s.tp->sacked_out, 3u);
}

void tcp_sack_refused_blocks(xtest *t) {
    static const struct {
        const char *row;
        bool old_ack; // the ACK fell behind snd_una
        int nblocks;
        u32 blocks[2][2];
        int discards;
        u32 sacked;
    } cases[] = {
        { "past snd_nxt", false, 1, { { 9000, 12000 } }, 1, 0 },
        { "reversed", false, 1, { { 6000, 5000 } }, 1, 0 },
        { "below snd_una", false, 2, { { 5000, 6000 }, { 1000, 2000 } }, 1, 1 },
        // A reordered old ACK repeating a block now acknowledged: silent.
        { "below snd_una, old ACK", true, 2, { { 5000, 6000 }, { 1000, 2000 } }, 0, 1 },
    };
    for (const auto &c : cases) {
        xt_sent_sock s(10, 1000, TCP_SACK_ON);
        XT_ASSERT(t, s.queued() == 10);
        s.ack_head(2);
        u32 before = xt_mib(EXT_MIB_TCPSACKDISCARD);
        xt_sack_ack a(c.old_ack ? 2000 : s.tp->snd_una, c.blocks, c.nblocks);
        XT_ASSERT(t, a.skb);
        tcp_sack_process(s.sk, a.skb, s.tp->snd_una);
        if (xt_mib(EXT_MIB_TCPSACKDISCARD) - before != (u32)c.discards || s.tp->sacked_out != c.sacked)
            xtest_fail(t, __FILE__, __LINE__, "%s: sacked %u", c.row, s.tp->sacked_out);
    }
    // Nothing outstanding: only the D-SACK test runs.
    xt_sent_sock s(2, 1000, TCP_SACK_ON);
    s.ack_head(2);
    const u32 block[1][2] = { { 2000, 3000 } };
    XT_EXPECT_EQ(t, xt_sack(s, block, 1), TCP_ACK_DSACKING);
}

void tcp_sack_cache(xtest *t) {
    xt_sent_sock s(10, 1000, TCP_SACK_ON | TCP_SACK_FACK);
    XT_ASSERT(t, s.queued() == 10);
    const u32 first[1][2] = { { 3000, 5000 } };
    xt_sack(s, first, 1);
    XT_EXPECT_EQ(t, s.tp->sacked_out, 2u);
    // A tag taken away by hand shows whether a block is walked again.
    TCP_SKB_CB(s.nth(2))->sacked = 0;
    xt_sack(s, first, 1);
    XT_EXPECT_EQ(t, s.tags(2), 0);
    XT_EXPECT_EQ(t, s.tp->sacked_out, 2u);
    // A grown block: only its new tail is walked.
    const u32 grown[1][2] = { { 3000, 7000 } };
    xt_sack(s, grown, 1);
    XT_EXPECT_EQ(t, s.tags(2), 0);
    XT_EXPECT_EQ(t, s.tags(4) & TCPCB_SACKED_ACKED, 1);
    XT_EXPECT_EQ(t, s.tags(5) & TCPCB_SACKED_ACKED, 1);
    XT_EXPECT_EQ(t, s.tp->sacked_out, 4u);
    XT_EXPECT_EQ(t, s.tp->fackets_out, 6u);
    // A new block below the cached one is walked; the cached one is not.
    const u32 below[2][2] = { { 3000, 7000 }, { 2000, 3000 } };
    xt_sack(s, below, 2);
    XT_EXPECT_EQ(t, s.tags(1) & TCPCB_SACKED_ACKED, 1);
    XT_EXPECT_EQ(t, s.tags(2), 0);
    TCP_SKB_CB(s.nth(2))->sacked = TCPCB_SACKED_ACKED;
}

void tcp_sack_reordering(xtest *t) {
    static const struct {
        u8 mode;
        int metric, source;
        u8 reordering;
        int field; // -1: none counted
        bool fack_after;
    } cases[] = {
        { TCP_SACK_ON | TCP_SACK_FACK, 5, TCP_REORDER_SACK, 5, EXT_MIB_TCPFACKREORDER, false },
        { TCP_SACK_ON, 200, TCP_REORDER_SACK, 127, EXT_MIB_TCPSACKREORDER, false },
        { 0, 10, TCP_REORDER_SACK, 10, EXT_MIB_TCPRENOREORDER, false },
        { TCP_SACK_ON | TCP_SACK_FACK, 9, TCP_REORDER_TS, 9, EXT_MIB_TCPTSREORDER, false },
        // Not above the current measure: nothing changes.
        { TCP_SACK_ON | TCP_SACK_FACK, 3, TCP_REORDER_SACK, 3, -1, true },
    };
    for (const auto &c : cases) {
        xt_sent_sock s(0, 0, c.mode);
        XT_ASSERT(t, s.sk);
        u32 before = c.field >= 0 ? xt_mib(c.field) : 0;
        tcp_reorder_update(s.sk, c.metric, c.source);
        XT_EXPECT_EQ(t, s.tp->reordering, c.reordering);
        if (c.field >= 0)
            XT_EXPECT_EQ(t, xt_mib(c.field) - before, 1u);
        XT_EXPECT_EQ(t, tcp_is_fack(s.tp), c.fack_after);
    }
    // Measured by the scoreboard: a segment SACKed below the highest one.
    xt_sent_sock s(6, 1000, TCP_SACK_ON | TCP_SACK_FACK);
    const u32 high[1][2] = { { 6000, 7000 } };
    xt_sack(s, high, 1);
    XT_EXPECT_EQ(t, s.tp->fackets_out, 6u);
    const u32 low[2][2] = { { 6000, 7000 }, { 2000, 3000 } };
    xt_sack(s, low, 2);
    XT_EXPECT_EQ(t, s.tp->reordering, 5);
    XT_EXPECT(t, !tcp_is_fack(s.tp));
}

void tcp_sack_reno_counting(xtest *t) {
    xt_sent_sock s(5, 1000, 0);
    XT_ASSERT(t, s.queued() == 5);
    u32 before = xt_mib(EXT_MIB_TCPRENOREORDER);
    for (int i = 0; i < 4; i++)
        tcp_reno_dupack_count(s.sk);
    XT_EXPECT_EQ(t, s.tp->sacked_out, 4u);
    XT_EXPECT_EQ(t, s.tp->reordering, 3);
    // One more than can be SACKed with a hole left: that is reordering.
    tcp_reno_dupack_count(s.sk);
    XT_EXPECT_EQ(t, s.tp->sacked_out, 4u);
    XT_EXPECT_EQ(t, s.tp->reordering, 5);
    XT_EXPECT_EQ(t, xt_mib(EXT_MIB_TCPRENOREORDER) - before, 1u);
    // With two lost, two holes stay.
    s.tp->lost_out = 2;
    tcp_reno_reorder_check(s.sk, 1);
    XT_EXPECT_EQ(t, s.tp->sacked_out, 3u);
    XT_EXPECT_EQ(t, s.tp->reordering, 6);
    s.tp->lost_out = 0;
}

void tcp_sack_lost_retransmit(xtest *t) {
    static const struct {
        u8 tags; // besides the retransmission
        u32 lost_after;
        int counted;
    } cases[] = {
        { 0, 1, 1 },
        // Still marked lost: only the retransmission is taken back.
        { TCPCB_LOST, 1, 0 },
    };
    for (const auto &c : cases) {
        xt_sent_sock s(10, 1000, TCP_SACK_ON | TCP_SACK_FACK);
        XT_ASSERT(t, s.queued() == 10);
        s.icsk->ca_state = TCP_CA_Recovery;
        s.tp->high_seq = s.tp->snd_nxt;
        TCP_SKB_CB(s.nth(1))->sacked = c.tags;
        s.tp->lost_out = c.tags ? 1 : 0;
        s.retransmitted(1, 6000);
        s.tp->lost_retrans_low = 6000;
        u32 before = xt_mib(EXT_MIB_TCPLOSTRETRANSMIT);
        // Data sent after the retransmission arrived: it was lost again.
        const u32 block[1][2] = { { 8000, 9000 } };
        xt_sack(s, block, 1);
        XT_EXPECT_EQ(t, s.tp->retrans_out, 0u);
        XT_EXPECT_EQ(t, s.tags(1) & (TCPCB_LOST | TCPCB_SACKED_RETRANS), TCPCB_LOST);
        XT_EXPECT_EQ(t, s.tp->lost_out, c.lost_after);
        XT_EXPECT_EQ(t, xt_mib(EXT_MIB_TCPLOSTRETRANSMIT) - before, (u32)c.counted);
    }
    // Data sent before it: the retransmission may still arrive.
    xt_sent_sock s(10, 1000, TCP_SACK_ON | TCP_SACK_FACK);
    s.icsk->ca_state = TCP_CA_Recovery;
    s.tp->high_seq = s.tp->snd_nxt;
    s.retransmitted(1, 9500);
    s.tp->lost_retrans_low = 9500;
    const u32 block[1][2] = { { 8000, 9000 } };
    xt_sack(s, block, 1);
    XT_EXPECT_EQ(t, s.tp->retrans_out, 1u);
    XT_EXPECT_EQ(t, s.tp->lost_out, 0u);
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_sack, XTEST_CASE(tcp_sack_block_order), XTEST_CASE(tcp_sack_split),
            XTEST_CASE(tcp_sack_dsack), XTEST_CASE(tcp_sack_refused_blocks), XTEST_CASE(tcp_sack_cache),
            XTEST_CASE(tcp_sack_reordering), XTEST_CASE(tcp_sack_reno_counting),
            XTEST_CASE(tcp_sack_lost_retransmit));
