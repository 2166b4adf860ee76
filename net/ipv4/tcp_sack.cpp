// TCP's SACK scoreboard: the peer's selective and duplicate
// acknowledgements checked, sorted and applied to the write queue; lost
// retransmissions found, SACKed segments merged, reordering measured; and
// the counting that stands in for SACK with peers that have none.
#include "tcp_internal.h"

#include <net/snmp.h>
#include <xumel/byteorder.h>
#include <xumel/export.h>
#include <xumel/kernel.h>

namespace {

// What one walk over the queue gathers.
struct sack_walk {
    int flag;
    int reord; // lowest FACK count of a segment SACKed out of order
    int fack_count; // packets from the queue head to the current segment
};

} // namespace

static inline void tcp_count(sock *sk, int field) { NET_INC_STATS_BH(sock_net(sk), field); }

static inline bool tcp_sent(const sock *sk, const skbuff *skb) {
    return skb && skb != skb_queue_end(&sk->tx_queue) && skb != tcp_send_head(sk);
}

static inline skbuff *tcp_sack_successor(const sock *sk, skbuff *skb) {
    return tcp_skb_is_last(sk, skb) ? nullptr : skb->queue_next;
}

extern "C" void tcp_reorder_update(sock *sk, int metric, int ts) {
    tcp_sock *tp = tcp_sk(sk);
    if (metric <= (int)tp->reordering)
        return;
    tp->reordering = (u8)min(metric, TCP_MAX_REORDERING);
    int field;
    if (ts == TCP_REORDER_TS)
        field = EXT_MIB_TCPTSREORDER;
    else if (tcp_is_reno(tp))
        field = EXT_MIB_TCPRENOREORDER;
    else if (tcp_is_fack(tp))
        field = EXT_MIB_TCPFACKREORDER;
    else
        field = EXT_MIB_TCPSACKREORDER;
    tcp_count(sk, field);
    tcp_fack_disable(tp);
}

extern "C" void tcp_reno_reorder_check(sock *sk, int addend) {
    tcp_sock *tp = tcp_sk(sk);
    if (tcp_reno_sacked_limit(tp))
        tcp_reorder_update(sk, (int)tp->packets_out + addend, TCP_REORDER_SACK);
}

extern "C" void tcp_reno_dupack_count(sock *sk) {
    tcp_sk(sk)->sacked_out++;
    tcp_reno_reorder_check(sk, 0);
}

// A block is trusted when it lies in what is outstanding, or, as a D-SACK
// while undo is possible, reaches into it from at most a window below.
static bool tcp_sack_block_valid(const tcp_sock *tp, bool dup, u32 start, u32 end) {
    if (after(end, tp->snd_nxt) || !before(start, end) || !before(start, tp->snd_nxt))
        return false;
    if (after(start, tp->snd_una))
        return true;
    if (!dup || !tp->undo_marker || !after(end, tp->snd_una))
        return false;
    if (!before(start, tp->undo_marker))
        return true;
    if (!after(end, tp->undo_marker))
        return false;
    return !before(start, end - tp->max_window);
}

// Tags one segment SACKed (or as a duplicate); returns its new tags.
static u8 tcp_sack_mark_one(sock *sk, sack_walk *st, skbuff *skb, bool dup, int pcount) {
    tcp_sock *tp = tcp_sk(sk);
    tcp_segment_cb *tcb = TCP_SKB_CB(skb);
    u8 sacked = tcb->sacked;
    int fack_count = st->fack_count;

    if (dup && (sacked & (TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS))) {
        if (after(tcb->end_seq, tp->undo_marker))
            tp->undo_retrans--;
        if (sacked & TCPCB_SACKED_ACKED)
            st->reord = min(fack_count, st->reord);
    }
    if (!after(tcb->end_seq, tp->snd_una))
        return sacked;

    if (!(sacked & TCPCB_SACKED_ACKED)) {
        if (sacked & TCPCB_SACKED_RETRANS) {
            // A retransmission still in flight stays counted there.
            if (sacked & TCPCB_LOST) {
                sacked &= (u8)~(TCPCB_LOST | TCPCB_SACKED_RETRANS);
                tp->lost_out -= (u32)pcount;
                tp->retrans_out -= (u32)pcount;
            }
        } else {
            if (!(sacked & TCPCB_EVER_RETRANS)) {
                if (before(tcb->seq, tcp_highest_sacked_seq(tp)))
                    st->reord = min(fack_count, st->reord);
                if (!after(tcb->end_seq, tp->frto_highmark))
                    st->flag |= TCP_ACK_ONLY_ORIG_SACKED;
            }
            if (sacked & TCPCB_LOST) {
                sacked &= (u8)~TCPCB_LOST;
                tp->lost_out -= (u32)pcount;
            }
        }
        sacked |= TCPCB_SACKED_ACKED;
        st->flag |= TCP_ACK_DATA_SACKED;
        tp->sacked_out += (u32)pcount;
        fack_count += pcount;
        if (!tcp_is_fack(tp) && tp->lost_skb_hint && before(tcb->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq))
            tp->lost_cnt_hint += pcount;
        if (fack_count > (int)tp->fackets_out)
            tp->fackets_out = (u32)fack_count;
    }
    if (dup && (sacked & TCPCB_SACKED_RETRANS)) {
        sacked &= (u8)~TCPCB_SACKED_RETRANS;
        tp->retrans_out -= (u32)pcount;
    }
    return sacked;
}

// Moves pcount packets (shifted bytes) of skb onto its predecessor prev.
// Returns true when skb was eaten.
static bool tcp_sack_shift_account(sock *sk, skbuff *prev, skbuff *skb, sack_walk *st, int pcount,
                                   u32 shifted, unsigned mss, bool dup) {
    tcp_sock *tp = tcp_sk(sk);
    if (tcp_is_sack(tp) && !tcp_is_fack(tp) && tp->lost_skb_hint &&
        !before(TCP_SKB_CB(tp->lost_skb_hint)->seq, TCP_SKB_CB(skb)->seq))
        tp->lost_cnt_hint += pcount;

    TCP_SKB_CB(prev)->end_seq += shifted;
    TCP_SKB_CB(skb)->seq += shifted;
    skb_shinfo(prev)->seg_count = (u16)(skb_shinfo(prev)->seg_count + pcount);
    skb_shinfo(skb)->seg_count = (u16)(skb_shinfo(skb)->seg_count - pcount);
    if (!tcp_skb_mss(prev)) {
        skb_shinfo(prev)->seg_size = (u16)mss;
        skb_shinfo(prev)->seg_type = (u16)sk->seg_type_needed;
    }
    if (tcp_skb_pcount(skb) <= 1) {
        skb_shinfo(skb)->seg_size = 0;
        skb_shinfo(skb)->seg_type = 0;
    }
    // The counts follow the moved packets; prev already carries the tag.
    tcp_sack_mark_one(sk, st, skb, dup, pcount);
    TCP_SKB_CB(prev)->sacked |= (u8)(TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS);

    if (skb->len) {
        tcp_count(sk, EXT_MIB_SACKSHIFTED);
        return false;
    }
    if (skb == tp->retransmit_skb_hint)
        tp->retransmit_skb_hint = prev;
    if (skb == tp->scoreboard_skb_hint)
        tp->scoreboard_skb_hint = prev;
    if (skb == tp->lost_skb_hint) {
        tp->lost_skb_hint = prev;
        tp->lost_cnt_hint -= tcp_skb_pcount(prev);
    }
    TCP_SKB_CB(prev)->flags |= TCP_SKB_CB(skb)->flags;
    if (skb == tp->highest_sack)
        tp->highest_sack = tcp_sack_successor(sk, skb);
    tcp_segment_free(sk, skb);
    tcp_count(sk, EXT_MIB_SACKMERGED);
    return true;
}

// Merges the SACKed part of skb into its SACKed predecessor. Returns the
// predecessor when bytes moved, skb when there was nothing to do, null
// when the segment must be tagged the ordinary way.
static skbuff *tcp_sack_shift(sock *sk, skbuff *skb, sack_walk *st, u32 start, u32 end, bool dup) {
    tcp_sock *tp = tcp_sk(sk);
    tcp_segment_cb *tcb = TCP_SKB_CB(skb);
    skbuff *prev;
    int pcount;
    u32 len;
    unsigned mss;

    if (!tcp_sk_can_gso(sk))
        goto fallback;
    if (!dup && (tcb->sacked & (TCPCB_SACKED_RETRANS | TCPCB_LOST)) == TCPCB_SACKED_RETRANS)
        goto fallback;
    if (skb_headlen(skb) || !skb->data_len)
        goto fallback;
    if (!after(tcb->end_seq, tp->snd_una))
        goto fallback;
    if (skb == tcp_write_queue_head(sk))
        goto fallback;
    prev = skb->queue_prev;
    if ((TCP_SKB_CB(prev)->sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS | TCPCB_LOST)) != TCPCB_SACKED_ACKED)
        goto fallback;

    if (!after(start, tcb->seq) && !before(end, tcb->end_seq)) {
        len = skb->len;
        pcount = tcp_skb_pcount(skb);
        mss = tcp_skb_seglen(skb);
        if (mss != tcp_skb_seglen(prev))
            goto fallback;
    } else {
        if (!after(tcb->end_seq, start) || tcp_skb_pcount(skb) <= 1)
            return skb;
        if (after(start, tcb->seq))
            goto fallback;
        len = end - tcb->seq;
        mss = (unsigned)tcp_skb_mss(skb);
        if (mss != tcp_skb_seglen(prev))
            goto fallback;
        if (len == mss) {
            pcount = 1;
        } else if (len < mss) {
            return skb;
        } else {
            pcount = (int)(len / mss);
            len = (u32)pcount * mss;
        }
    }
    if (!skb_shift_paged_bytes(prev, skb, (int)len))
        goto fallback;
    if (tcp_sack_shift_account(sk, prev, skb, st, pcount, len, mss, dup)) {
        // The hole closed: the next SACKed segment may join as well.
        skb = prev->queue_next;
        if (tcp_sent(sk, skb) && !skb_headlen(skb) &&
            (TCP_SKB_CB(skb)->sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS | TCPCB_LOST)) ==
                TCPCB_SACKED_ACKED &&
            tcp_skb_seglen(skb) == mss) {
            int more = tcp_skb_pcount(skb);
            len = skb->len;
            if (skb_shift_paged_bytes(prev, skb, (int)len)) {
                pcount += more;
                tcp_sack_shift_account(sk, prev, skb, st, more, len, mss, false);
            }
        }
    }
    st->fack_count += pcount;
    return prev;

fallback:
    tcp_count(sk, EXT_MIB_SACKSHIFTFALLBACK);
    return nullptr;
}

// 1 when the block covers the segment, 0 when not, a negative error when
// a split failed. A multi-packet segment partly covered is split at a
// packet boundary first.
static int tcp_sack_fit_segment(sock *sk, skbuff *skb, u32 start, u32 end) {
    tcp_segment_cb *tcb = TCP_SKB_CB(skb);
    int in_sack = !after(start, tcb->seq) && !before(end, tcb->end_seq);
    if (tcp_skb_pcount(skb) <= 1 || in_sack || !after(tcb->end_seq, start))
        return in_sack;

    unsigned mss = (unsigned)tcp_skb_mss(skb);
    u32 len;
    in_sack = !after(start, tcb->seq);
    if (!in_sack) {
        len = max(start - tcb->seq, (u32)mss);
        len = DIV_ROUND_UP(len, mss) * mss;
    } else {
        len = end - tcb->seq;
        if (len < mss)
            return -EINVAL;
        len = len / mss * mss;
    }
    // A split at the segment's end would leave an empty segment behind.
    if (len >= skb->len)
        return 0;
    int err = tcp_segment_split(sk, skb, len, mss);
    if (err < 0)
        return err;
    return in_sack;
}

static skbuff *tcp_sack_skip_to(sock *sk, skbuff *skb, sack_walk *st, u32 seq) {
    for (; tcp_sent(sk, skb); skb = skb->queue_next) {
        if (!before(TCP_SKB_CB(skb)->end_seq, seq))
            break;
        st->fack_count += tcp_skb_pcount(skb);
    }
    return skb;
}

static skbuff *tcp_sack_walk_range(sock *sk, skbuff *skb, const tcp_sack_block *next_dup, sack_walk *st,
                                   u32 start, u32 end, bool dup_in) {
    tcp_sock *tp = tcp_sk(sk);
    for (; tcp_sent(sk, skb); skb = skb->queue_next) {
        tcp_segment_cb *tcb = TCP_SKB_CB(skb);
        if (!before(tcb->seq, end))
            break;
        int in_sack = 0;
        bool dup = dup_in;
        if (next_dup && before(tcb->seq, next_dup->end_seq)) {
            in_sack = tcp_sack_fit_segment(sk, skb, next_dup->start_seq, next_dup->end_seq);
            if (in_sack > 0)
                dup = true;
        }
        if (in_sack <= 0) {
            skbuff *tmp = tcp_sack_shift(sk, skb, st, start, end, dup);
            if (tmp) {
                if (tmp != skb) {
                    skb = tmp;
                    continue;
                }
                in_sack = 0;
            } else {
                in_sack = tcp_sack_fit_segment(sk, skb, start, end);
            }
        }
        if (in_sack < 0)
            break;
        if (in_sack) {
            tcb->sacked = tcp_sack_mark_one(sk, st, skb, dup, tcp_skb_pcount(skb));
            if (!before(tcb->seq, tcp_highest_sacked_seq(tp)))
                tp->highest_sack = tcp_sack_successor(sk, skb);
        }
        st->fack_count += tcp_skb_pcount(skb);
    }
    return skb;
}

// Walks the D-SACK block first when it lies below limit.
static skbuff *tcp_sack_dup_side_walk(sock *sk, skbuff *skb, const tcp_sack_block *next_dup, sack_walk *st,
                                      u32 limit) {
    if (next_dup && before(next_dup->start_seq, limit)) {
        skb = tcp_sack_skip_to(sk, skb, st, next_dup->start_seq);
        skb = tcp_sack_walk_range(sk, skb, nullptr, st, next_dup->start_seq, next_dup->end_seq, true);
    }
    return skb;
}

// Retransmissions sent before data the peer has since SACKed are lost too.
static void tcp_sack_lost_retrans(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    u32 received_upto = tcp_highest_sacked_seq(tp);
    u32 new_low = tp->snd_nxt;
    u32 cnt = 0;
    skbuff *skb;
    for (skb = tcp_write_queue_head(sk); tcp_sent(sk, skb); skb = skb->queue_next) {
        tcp_segment_cb *tcb = TCP_SKB_CB(skb);
        if (cnt == tp->retrans_out)
            break;
        if (!after(tcb->end_seq, tp->snd_una) || !(tcb->sacked & TCPCB_SACKED_RETRANS))
            continue;
        if (before(tcb->ack_seq, received_upto)) {
            tcb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
            tp->retrans_out -= (u32)tcp_skb_pcount(skb);
            if (tp->retransmit_skb_hint && before(tcb->seq, TCP_SKB_CB(tp->retransmit_skb_hint)->seq))
                tp->retransmit_skb_hint = skb;
            if (!(tcb->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
                tcp_skb_mark_lost(tp, skb);
                tcp_count(sk, EXT_MIB_TCPLOSTRETRANSMIT);
            }
        } else {
            if (before(tcb->ack_seq, new_low))
                new_low = tcb->ack_seq;
            cnt += (u32)tcp_skb_pcount(skb);
        }
    }
    if (tp->retrans_out)
        tp->lost_retrans_low = new_low;
}

static inline bool tcp_sack_cache_empty(const tcp_sack_block *b) { return !b->start_seq && !b->end_seq; }

extern "C" int tcp_sack_process(sock *sk, skbuff *ack_skb, u32 prior_snd_una) {
    tcp_sock *tp = tcp_sk(sk);
    const u8 *opt = (const u8 *)tcp_hdr(ack_skb) + TCP_SKB_CB(ack_skb)->sacked;
    const u8 *wire = opt + 2;
    int num_sacks = min(TCP_NUM_SACKS, (opt[1] - 2) >> 3);
    u32 ack = TCP_SKB_CB(ack_skb)->ack_seq;
    sack_walk st = {0, (int)tp->packets_out, 0};

    if (!tp->sacked_out) {
        if (WARN_ON(tp->fackets_out))
            tp->fackets_out = 0;
        tp->highest_sack = tcp_write_queue_head(sk);
    }

    // A first block below the cumulative ACK, or inside the second, reports
    // a segment received twice.
    bool found_dup = false;
    u32 start0 = get_unaligned_be32(wire), end0 = get_unaligned_be32(wire + 4);
    if (before(start0, ack)) {
        found_dup = true;
        tcp_count(sk, EXT_MIB_TCPDSACKRECV);
    } else if (num_sacks > 1) {
        u32 start1 = get_unaligned_be32(wire + 8), end1 = get_unaligned_be32(wire + 12);
        if (!after(end0, end1) && !before(start0, start1)) {
            found_dup = true;
            tcp_count(sk, EXT_MIB_TCPDSACKOFORECV);
        }
    }
    if (found_dup) {
        tp->rx_opt.sack_ok |= TCP_SACK_DSACK_SEEN;
        if (!after(end0, prior_snd_una) && after(end0, tp->undo_marker))
            tp->undo_retrans--;
        st.flag |= TCP_ACK_DSACKING;
    }

    // Too old to trust.
    if (before(ack, prior_snd_una - tp->max_window))
        return 0;
    if (!tp->packets_out)
        return st.flag;

    tcp_sack_block sp[TCP_NUM_SACKS];
    int used = 0, dup_index = -1;
    for (int i = 0; i < num_sacks; i++) {
        bool dup = found_dup && i == 0;
        u32 start = get_unaligned_be32(wire + 8 * i), end = get_unaligned_be32(wire + 8 * i + 4);
        if (!tcp_sack_block_valid(tp, dup, start, end)) {
            if (dup) {
                tcp_count(sk, tp->undo_marker ? EXT_MIB_TCPDSACKIGNOREDOLD : EXT_MIB_TCPDSACKIGNOREDNOUNDO);
            } else if (!(ack != tp->snd_una && !after(end, tp->snd_una))) {
                // Only an ACK that did not fall behind counts the discard.
                tcp_count(sk, EXT_MIB_TCPSACKDISCARD);
            }
            continue;
        }
        if (!after(end, prior_snd_una))
            continue;
        if (dup)
            dup_index = used;
        sp[used].start_seq = start;
        sp[used].end_seq = end;
        used++;
    }

    for (int i = used - 1; i > 0; i--) {
        for (int j = 0; j < i; j++) {
            if (after(sp[j].start_seq, sp[j + 1].start_seq)) {
                tcp_sack_block tmp = sp[j];
                sp[j] = sp[j + 1];
                sp[j + 1] = tmp;
                if (dup_index == j)
                    dup_index = j + 1;
                else if (dup_index == j + 1)
                    dup_index = j;
            }
        }
    }

    skbuff *skb = tcp_write_queue_head(sk);
    int cache = TCP_NUM_SACKS;
    if (tp->sacked_out) {
        for (cache = 0; cache < TCP_NUM_SACKS && tcp_sack_cache_empty(&tp->recv_sack_cache[cache]); cache++) {
        }
    }

    int i = 0;
    while (i < used) {
        u32 start = sp[i].start_seq, end = sp[i].end_seq;
        bool dup = dup_index == i;
        const tcp_sack_block *next_dup = dup_index == i + 1 ? &sp[i + 1] : nullptr;

        if (after(end, tp->high_seq))
            st.flag |= TCP_ACK_DATA_LOST;

        while (cache < TCP_NUM_SACKS && !after(tp->recv_sack_cache[cache].end_seq, start))
            cache++;

        if (cache < TCP_NUM_SACKS && before(tp->recv_sack_cache[cache].start_seq, end)) {
            const tcp_sack_block *c = &tp->recv_sack_cache[cache];
            // The head of the block is new.
            if (before(start, c->start_seq)) {
                skb = tcp_sack_skip_to(sk, skb, &st, start);
                skb = tcp_sack_walk_range(sk, skb, next_dup, &st, start, c->start_seq, dup);
            }
            // The rest was applied with the previous ACK.
            if (!after(end, c->end_seq)) {
                skb = tcp_sack_dup_side_walk(sk, skb, next_dup, &st, c->end_seq);
                goto advance;
            }
            skb = tcp_sack_dup_side_walk(sk, skb, next_dup, &st, c->end_seq);
            // The tail is new; start at the highest SACK when it lies there.
            if (tcp_highest_sacked_seq(tp) == c->end_seq) {
                skb = tp->highest_sack;
                if (!skb)
                    break;
                st.fack_count = (int)tp->fackets_out;
                cache++;
                goto walk;
            }
            skb = tcp_sack_skip_to(sk, skb, &st, c->end_seq);
            cache++;
            continue;
        }

        if (!before(start, tcp_highest_sacked_seq(tp))) {
            skb = tp->highest_sack;
            if (!skb)
                break;
            st.fack_count = (int)tp->fackets_out;
        }
        skb = tcp_sack_skip_to(sk, skb, &st, start);
    walk:
        skb = tcp_sack_walk_range(sk, skb, next_dup, &st, start, end, dup);
    advance:
        if (after(end, tp->frto_highmark))
            st.flag &= ~TCP_ACK_ONLY_ORIG_SACKED;
        i++;
    }

    for (i = 0; i < TCP_NUM_SACKS - used; i++)
        tp->recv_sack_cache[i] = {0, 0};
    for (int j = 0; j < used; j++)
        tp->recv_sack_cache[i++] = sp[j];

    if (tcp_is_fack(tp) && tp->retrans_out && before(tp->lost_retrans_low, tcp_highest_sacked_seq(tp)) &&
        tcp_csk(sk)->ca_state == TCP_CA_Recovery)
        tcp_sack_lost_retrans(sk);

    if (st.reord < (int)tp->fackets_out && (tcp_csk(sk)->ca_state != TCP_CA_Loss || tp->undo_marker) &&
        (!tp->frto_highmark || after(tp->snd_una, tp->frto_highmark)))
        tcp_reorder_update(sk, (int)tp->fackets_out - st.reord, TCP_REORDER_SACK);

    return st.flag;
}
