// Connections with segments already sent, for the scoreboard and the
// congestion states, and ACKs carrying SACK blocks.
#pragma once

#include <net/ipv4/tcp_internal.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <xumel/byteorder.h>
#include "tcp_fixture.h"

namespace {

// n sent segments of len bytes (MSS 1000) from sequence 1000, the SACK
// mode given (0 none, 1 SACK, 3 with FACK); TSO on when asked.
struct xt_sent_sock : xt_tcp_sock {
    xt_sent_sock(int n, unsigned len, u8 sack_mode, bool tso = false) {
        if (!sk)
            return;
        if (tso) {
            sk->seg_type_needed = SKB_GSO_TCPV4;
            sk->route_caps = NETIF_F_TSO;
        }
        tp->mss_cache = 1000;
        tp->rx_opt.sack_ok = sack_mode;
        tp->snd_cwnd = 100;
        for (int i = 0; i < n; i++)
            sent_segment(len);
    }
    skbuff *nth(int i) const {
        skbuff *skb = tcp_write_queue_head(sk);
        while (skb && i-- > 0)
            skb = tcp_skb_is_last(sk, skb) ? nullptr : skb->queue_next;
        return skb;
    }
    int queued() const { return (int)skb_queue_len(&sk->tx_queue); }
    u8 tags(int i) const { return TCP_SKB_CB(nth(i))->sacked; }
    // The peer acknowledges the first n segments.
    void ack_head(int n) {
        while (n-- > 0) {
            skbuff *skb = tcp_write_queue_head(sk);
            u8 sacked = TCP_SKB_CB(skb)->sacked;
            u32 pcount = (u32)tcp_skb_pcount(skb);
            tp->snd_una = TCP_SKB_CB(skb)->end_seq;
            tp->packets_out -= pcount;
            if (sacked & TCPCB_SACKED_ACKED)
                tp->sacked_out -= pcount;
            if (sacked & TCPCB_LOST)
                tp->lost_out -= pcount;
            if (sacked & TCPCB_SACKED_RETRANS)
                tp->retrans_out -= pcount;
            tp->fackets_out -= min(tp->fackets_out, pcount);
            if (tp->highest_sack == skb)
                tp->highest_sack = tcp_skb_is_last(sk, skb) ? nullptr : skb->queue_next;
            if (tp->retransmit_skb_hint == skb)
                tp->retransmit_skb_hint = nullptr;
            if (tp->lost_skb_hint == skb)
                tp->lost_skb_hint = nullptr;
            tp->scoreboard_skb_hint = nullptr;
            tcp_segment_free(sk, skb);
        }
    }
    // The timer's retransmission of segment i, snd_nxt at that time given.
    void retransmitted(int i, u32 snd_nxt_then) {
        tcp_segment_cb *tcb = TCP_SKB_CB(nth(i));
        tcb->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
        tcb->ack_seq = snd_nxt_then;
        tp->retrans_out += (u32)tcp_skb_pcount(nth(i));
        tp->undo_retrans++;
        if (!tp->retrans_stamp)
            tp->retrans_stamp = tcp_time_stamp();
    }
};

// An ACK with up to four SACK blocks after two NOPs.
struct xt_sack_ack {
    skbuff *skb = nullptr;
    xt_sack_ack(u32 ack, const u32 (*blocks)[2], int n) {
        skb = alloc_skb(64, GFP_KERNEL);
        if (!skb)
            return;
        skb_reset_transport_header(skb);
        unsigned len = sizeof(tcphdr) + 4 + 8 * (unsigned)n;
        u8 *p = (u8 *)skb_put(skb, len);
        memset(p, 0, len);
        tcphdr *th = (tcphdr *)p;
        th->doff_res = (u8)((len / 4) << 4);
        th->flags = TCPHDR_ACK;
        put_unaligned_be32(ack, &th->ack_seq);
        u8 *o = p + sizeof(tcphdr);
        o[0] = o[1] = TCPOPT_NOP;
        o[2] = TCPOPT_SACK;
        o[3] = (u8)(2 + 8 * n);
        for (int i = 0; i < n; i++) {
            put_unaligned_be32(blocks[i][0], o + 4 + 8 * i);
            put_unaligned_be32(blocks[i][1], o + 8 + 8 * i);
        }
        TCP_SKB_CB(skb)->sacked = (u8)(sizeof(tcphdr) + 2);
        TCP_SKB_CB(skb)->ack_seq = ack;
    }
    ~xt_sack_ack() {
        if (skb)
            kfree_skb(skb);
    }
};

// Runs the scoreboard on one ACK at the current snd_una.
int xt_sack(xt_sent_sock &s, const u32 (*blocks)[2], int n) {
    xt_sack_ack a(s.tp->snd_una, blocks, n);
    return a.skb ? tcp_sack_process(s.sk, a.skb, s.tp->snd_una) : -1;
}

u32 xt_mib(int field) { return snmp_fold_field(init_net.ipv4_ext_mib, field); }

} // namespace
