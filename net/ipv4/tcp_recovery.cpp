// TCP's congestion states and loss recovery: the state machine every
// dubious ACK runs (Open, Disorder, CWR, Recovery, Loss), which queued
// segments are lost, how far the window shrinks and when a reduction is
// undone; entering Loss and F-RTO from the retransmit timer, the reduced
// window for ECN and local congestion, and the window decay after an
// application-limited period.
#include "tcp_internal.h"

#include <net/snmp.h>
#include <xumel/export.h>
#include <xumel/kernel.h>

int sysctl_tcp_frto = 2;
int sysctl_tcp_frto_response;

static inline void tcp_count(sock *sk, int field) { NET_INC_STATS_BH(sock_net(sk), field); }

static inline void tcp_ecn_queue_cwr(tcp_sock *tp) {
    if (tp->ecn_flags & TCP_ECN_OK)
        tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
}

static inline void tcp_moderate_cwnd(tcp_sock *tp) {
    tp->snd_cwnd = min(tp->snd_cwnd, tcp_packets_in_flight(tp) + tp->reordering);
    tp->snd_cwnd_stamp = tcp_time_stamp();
}

static inline void tcp_clear_hints(tcp_sock *tp) {
    tp->lost_skb_hint = nullptr;
    tp->scoreboard_skb_hint = nullptr;
    tp->retransmit_skb_hint = nullptr;
}

static inline bool tcp_skb_timed_out(const sock *sk, const skbuff *skb) {
    return tcp_time_stamp() - TCP_SKB_CB(skb)->when > tcp_csk(sk)->rto;
}

static inline bool tcp_head_timed_out(const sock *sk) {
    return tcp_sk(sk)->packets_out && tcp_skb_timed_out(sk, tcp_write_queue_head(sk));
}

// An ACK of new data may undo the reduction: no retransmission is left
// unproven, or the echo shows the data left before the first one.
static bool tcp_may_undo(const tcp_sock *tp) {
    if (!tp->undo_marker)
        return false;
    if (!tp->undo_retrans || !tp->retrans_stamp)
        return true;
    return tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && before(tp->rx_opt.rcv_tsecr, tp->retrans_stamp);
}

// Segments before the send head, in order.
#define tcp_for_sent_queue(skb, sk)                                                               \
    for (skb = tcp_write_queue_head(sk); skb && skb != skb_queue_end(&(sk)->tx_queue) && skb != tcp_send_head(sk); \
         skb = skb->queue_next)

extern "C" void tcp_zero_retrans_counts(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    tp->sacked_out = 0;
    tp->retrans_out = 0;
    tp->lost_out = 0;
    tp->undo_marker = 0;
    tp->undo_retrans = 0;
    tp->fackets_out = 0;
}

extern "C" void tcp_open_or_disorder(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    u8 state = TCP_CA_Open;
    if (tp->lost_out + tp->sacked_out || tp->retrans_out || tp->undo_marker)
        state = TCP_CA_Disorder;
    if (tcp_csk(sk)->ca_state != state) {
        tcp_set_ca_state(sk, state);
        tp->high_seq = tp->snd_nxt;
    }
}

extern "C" void tcp_restore_cwnd(sock *sk, int undo_ssthresh) {
    tcp_sock *tp = tcp_sk(sk);
    if (tp->prior_ssthresh) {
        const tcp_cong_ops *ops = tcp_csk(sk)->ca_ops;
        if (ops->undo_cwnd)
            tp->snd_cwnd = ops->undo_cwnd(sk);
        else
            tp->snd_cwnd = max(tp->snd_cwnd, tp->snd_ssthresh << 1);
        if (undo_ssthresh && tp->prior_ssthresh > tp->snd_ssthresh) {
            tp->snd_ssthresh = tp->prior_ssthresh;
            tp->ecn_flags &= (u8)~TCP_ECN_DEMAND_CWR;
        }
    } else {
        tp->snd_cwnd = max(tp->snd_cwnd, tp->snd_ssthresh);
    }
    tcp_moderate_cwnd(tp);
}

// Every retransmission of the episode proved unnecessary by D-SACK.
static void tcp_dsack_try_undo(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    if (tp->undo_marker && !tp->undo_retrans) {
        tcp_restore_cwnd(sk, 1);
        tp->undo_marker = 0;
        tcp_count(sk, EXT_MIB_TCPDSACKUNDO);
    }
}

extern "C" int tcp_recovery_end_undo(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    if (tcp_may_undo(tp)) {
        tcp_restore_cwnd(sk, 1);
        tcp_count(sk, tcp_csk(sk)->ca_state == TCP_CA_Loss ? EXT_MIB_TCPLOSSUNDO : EXT_MIB_TCPFULLUNDO);
        tp->undo_marker = 0;
    }
    // Without SACK a duplicate ACK at the recovery point cannot be told from
    // a new loss: hold the state until data above it is acknowledged.
    if (tp->snd_una == tp->high_seq && tcp_is_reno(tp)) {
        tcp_moderate_cwnd(tp);
        return 1;
    }
    tcp_set_ca_state(sk, TCP_CA_Open);
    return 0;
}

static u32 tcp_cwnd_min(const sock *sk) {
    const tcp_cong_ops *ops = tcp_csk(sk)->ca_ops;
    return ops->min_cwnd ? ops->min_cwnd(sk) : tcp_sk(sk)->snd_ssthresh;
}

// Rate halving: one segment less for every second ACK.
extern "C" void tcp_recovery_cwnd_step(sock *sk, int flag) {
    tcp_sock *tp = tcp_sk(sk);
    if (!((flag & (TCP_ACK_ANY_PROGRESS | TCP_ACK_DSACKING)) ||
          (tcp_is_reno(tp) && !(flag & TCP_ACK_NOT_DUP))))
        return;
    u32 decr = tp->snd_cwnd_cnt + 1;
    tp->snd_cwnd_cnt = decr & 1;
    decr >>= 1;
    if (decr && tp->snd_cwnd > tcp_cwnd_min(sk))
        tp->snd_cwnd -= decr;
    tp->snd_cwnd = min(tp->snd_cwnd, tcp_packets_in_flight(tp) + 1);
    tp->snd_cwnd_stamp = tcp_time_stamp();
}

static void tcp_complete_cwr(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    tp->snd_cwnd = min(tp->snd_cwnd, tp->snd_ssthresh);
    tp->snd_cwnd_stamp = tcp_time_stamp();
    tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

extern "C" void tcp_begin_cwr(sock *sk, int set_ssthresh) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    tp->prior_ssthresh = 0;
    tp->bytes_acked = 0;
    if (icsk->ca_state > TCP_CA_Disorder)
        return;
    tp->undo_marker = 0;
    if (set_ssthresh)
        tp->snd_ssthresh = icsk->ca_ops->ssthresh(sk);
    tp->snd_cwnd = min(tp->snd_cwnd, tcp_packets_in_flight(tp) + 1);
    tp->snd_cwnd_cnt = 0;
    tp->high_seq = tp->snd_nxt;
    tp->snd_cwnd_stamp = tcp_time_stamp();
    tcp_ecn_queue_cwr(tp);
    tcp_set_ca_state(sk, TCP_CA_CWR);
}

extern "C" void tcp_cwnd_idle_decay(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    if (tcp_csk(sk)->ca_state == TCP_CA_Open &&
        !(sk->file_socket && test_bit(SOCK_NOSPACE, &sk->file_socket->flags))) {
        u32 init_win = min(tcp_route_initial_cwnd(sk, sk->route_cache), tp->snd_cwnd_clamp);
        u32 win_used = max(tp->snd_cwnd_used, init_win);
        if (win_used < tp->snd_cwnd) {
            tp->snd_ssthresh = max(tp->snd_ssthresh, (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2));
            tp->snd_cwnd = (tp->snd_cwnd + win_used) >> 1;
        }
        tp->snd_cwnd_used = 0;
    }
    tp->snd_cwnd_stamp = tcp_time_stamp();
}

extern "C" void tcp_mark_lost_from_head(sock *sk, int packets) {
    tcp_sock *tp = tcp_sk(sk);
    skbuff *skb;
    int cnt;
    if (tp->lost_skb_hint) {
        skb = tp->lost_skb_hint;
        cnt = tp->lost_cnt_hint;
    } else {
        skb = tcp_write_queue_head(sk);
        cnt = 0;
    }
    for (; skb && skb != skb_queue_end(&sk->tx_queue) && skb != tcp_send_head(sk); skb = skb->queue_next) {
        tcp_segment_cb *tcb = TCP_SKB_CB(skb);
        tp->lost_skb_hint = skb;
        tp->lost_cnt_hint = cnt;
        if (after(tcb->end_seq, tp->high_seq))
            break;
        int oldcnt = cnt;
        if (tcp_is_fack(tp) || tcp_is_reno(tp) || (tcb->sacked & TCPCB_SACKED_ACKED))
            cnt += tcp_skb_pcount(skb);
        if (cnt > packets) {
            if (tcp_is_sack(tp) || oldcnt >= packets)
                break;
            unsigned mss = (unsigned)tcp_skb_mss(skb);
            if (tcp_segment_split(sk, skb, (u32)(packets - oldcnt) * mss, mss) < 0)
                break;
            cnt = packets;
        }
        tcp_skb_mark_lost(tp, skb);
    }
}

// Marks what the duplicate ACKs and timeouts say is lost.
static void tcp_scoreboard_update(sock *sk, int fast_rexmit) {
    tcp_sock *tp = tcp_sk(sk);
    if (tcp_is_reno(tp)) {
        tcp_mark_lost_from_head(sk, 1);
    } else if (tcp_is_fack(tp)) {
        int lost = (int)tp->fackets_out - (int)tp->reordering;
        tcp_mark_lost_from_head(sk, max(lost, 1));
    } else {
        int upto = (int)tp->sacked_out - (int)tp->reordering;
        tcp_mark_lost_from_head(sk, max(upto, fast_rexmit));
    }

    if (tcp_is_fack(tp) && tcp_head_timed_out(sk)) {
        skbuff *skb = tp->scoreboard_skb_hint ? tp->scoreboard_skb_hint : tcp_write_queue_head(sk);
        for (; skb && skb != skb_queue_end(&sk->tx_queue) && skb != tcp_send_head(sk); skb = skb->queue_next) {
            if (!tcp_skb_timed_out(sk, skb))
                break;
            tcp_skb_mark_lost(tp, skb);
        }
        tp->scoreboard_skb_hint = skb == skb_queue_end(&sk->tx_queue) ? nullptr : skb;
    }
}

static bool tcp_time_to_recover(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    if (tp->frto_counter)
        return false;
    if (tp->lost_out)
        return true;
    if (tcp_dupack_heuristic(tp) > tp->reordering)
        return true;
    if (tcp_is_fack(tp) && tcp_head_timed_out(sk))
        return true;
    u32 out = tp->packets_out;
    // Too few segments out to see three duplicates: recover once half of
    // them are SACKed and nothing new can go.
    if (out <= tp->reordering && tp->sacked_out >= max(out / 2, (u32)sysctl_tcp_reordering) && !tcp_head_sendable(sk))
        return true;
    return false;
}

static void tcp_try_to_open(sock *sk, int flag) {
    tcp_sock *tp = tcp_sk(sk);
    if (!tp->frto_counter && !tp->retrans_out)
        tp->retrans_stamp = 0;
    if (flag & TCP_ACK_ECE)
        tcp_begin_cwr(sk, 1);
    if (tcp_csk(sk)->ca_state != TCP_CA_CWR) {
        tcp_open_or_disorder(sk);
        tcp_moderate_cwnd(tp);
    } else {
        tcp_recovery_cwnd_step(sk, flag);
    }
}

// A partial ACK in Recovery: undo when the retransmissions were not needed.
// Returns whether more segments must be marked lost.
static int tcp_partial_undo(sock *sk, int acked) {
    tcp_sock *tp = tcp_sk(sk);
    int failed = tcp_is_reno(tp) || tcp_dupack_heuristic(tp) > tp->reordering;
    if (tcp_may_undo(tp)) {
        if (!tp->retrans_out)
            tp->retrans_stamp = 0;
        tcp_reorder_update(sk, (int)tcp_dupack_heuristic(tp) + acked, TCP_REORDER_TS);
        tcp_restore_cwnd(sk, 0);
        tcp_count(sk, EXT_MIB_TCPPARTIALUNDO);
        failed = 0;
    }
    return failed;
}

// In Loss: undo when the timeout proves spurious.
static bool tcp_loss_undo(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    if (!tcp_may_undo(tp))
        return false;
    skbuff *skb;
    tcp_for_sent_queue(skb, sk)
        TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_LOST;
    tcp_clear_hints(tp);
    tp->lost_out = 0;
    tcp_restore_cwnd(sk, 1);
    tcp_count(sk, EXT_MIB_TCPLOSSUNDO);
    tcp_csk(sk)->retransmits = 0;
    tp->undo_marker = 0;
    if (tcp_is_sack(tp))
        tcp_set_ca_state(sk, TCP_CA_Open);
    return true;
}

extern "C" void tcp_ca_alert(sock *sk, int pkts_acked, int flag) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    bool is_dupack = !(flag & (TCP_ACK_UNA_ADVANCED | TCP_ACK_NOT_DUP));
    int do_lost = is_dupack || ((flag & TCP_ACK_DATA_SACKED) && tcp_dupack_heuristic(tp) > tp->reordering);
    int fast_rexmit = 0;

    if (flag & TCP_ACK_ECE)
        tp->prior_ssthresh = 0;

    // The head of the queue was SACKed before: the peer dropped what it held.
    if (flag & TCP_ACK_RENEGING) {
        tcp_count(sk, EXT_MIB_TCPSACKRENEGING);
        tcp_begin_loss(sk, 1);
        icsk->retransmits++;
        tcp_segment_retransmit(sk, tcp_write_queue_head(sk));
        tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, icsk->rto);
        return;
    }

    if (tcp_is_fack(tp) && (flag & TCP_ACK_DATA_LOST) && before(tp->snd_una, tp->high_seq) &&
        icsk->ca_state != TCP_CA_Open && tp->fackets_out > tp->reordering) {
        tcp_mark_lost_from_head(sk, (int)(tp->fackets_out - tp->reordering));
        tcp_count(sk, EXT_MIB_TCPLOSS);
    }

    // Leaving the state once the recovery point is acknowledged.
    if (icsk->ca_state == TCP_CA_Open) {
        tp->retrans_stamp = 0;
    } else if (!before(tp->snd_una, tp->high_seq)) {
        switch (icsk->ca_state) {
        case TCP_CA_Loss:
            icsk->retransmits = 0;
            if (tcp_recovery_end_undo(sk))
                return;
            break;
        case TCP_CA_CWR:
            // Only something above the point ends it.
            if (tp->snd_una != tp->high_seq) {
                tcp_complete_cwr(sk);
                tcp_set_ca_state(sk, TCP_CA_Open);
            }
            break;
        case TCP_CA_Disorder:
            tcp_dsack_try_undo(sk);
            if (!tp->undo_marker || tcp_is_reno(tp) || tp->snd_una != tp->high_seq) {
                tp->undo_marker = 0;
                tcp_set_ca_state(sk, TCP_CA_Open);
            }
            break;
        case TCP_CA_Recovery:
            if (tcp_is_reno(tp))
                tp->sacked_out = 0;
            if (tcp_recovery_end_undo(sk))
                return;
            tcp_complete_cwr(sk);
            break;
        }
    }

    switch (icsk->ca_state) {
    case TCP_CA_Recovery:
        if (!(flag & TCP_ACK_UNA_ADVANCED)) {
            if (tcp_is_reno(tp) && is_dupack)
                tcp_reno_dupack_count(sk);
        } else {
            do_lost = tcp_partial_undo(sk, pkts_acked);
        }
        break;
    case TCP_CA_Loss:
        if (flag & TCP_ACK_DATA_ACKED)
            icsk->retransmits = 0;
        if (tcp_is_reno(tp) && (flag & TCP_ACK_UNA_ADVANCED))
            tp->sacked_out = 0;
        if (!tcp_loss_undo(sk)) {
            tcp_moderate_cwnd(tp);
            tcp_retransmit_queue_run(sk);
            return;
        }
        if (icsk->ca_state != TCP_CA_Open)
            return;
        [[fallthrough]];
    default:
        if (tcp_is_reno(tp)) {
            if (flag & TCP_ACK_UNA_ADVANCED)
                tp->sacked_out = 0;
            if (is_dupack)
                tcp_reno_dupack_count(sk);
        }
        if (icsk->ca_state == TCP_CA_Disorder)
            tcp_dsack_try_undo(sk);
        if (!tcp_time_to_recover(sk)) {
            tcp_try_to_open(sk, flag);
            return;
        }
        // A lost path-MTU probe: search lower instead of reducing.
        if (icsk->ca_state < TCP_CA_CWR && icsk->mtup.probe_size && tp->snd_una == tp->mtu_probe.probe_seq_start) {
            icsk->mtup.search_high = icsk->mtup.probe_size - 1;
            icsk->mtup.probe_size = 0;
            tp->snd_cwnd++;
            tcp_simple_retransmit(sk);
            return;
        }
        tcp_count(sk, tcp_is_reno(tp) ? EXT_MIB_TCPRENORECOVERY : EXT_MIB_TCPSACKRECOVERY);
        tp->high_seq = tp->snd_nxt;
        tp->prior_ssthresh = 0;
        tp->undo_marker = tp->snd_una;
        tp->undo_retrans = (int)tp->retrans_out;
        if (icsk->ca_state < TCP_CA_CWR) {
            if (!(flag & TCP_ACK_ECE))
                tp->prior_ssthresh = tcp_current_ssthresh(sk);
            tp->snd_ssthresh = icsk->ca_ops->ssthresh(sk);
            tcp_ecn_queue_cwr(tp);
        }
        tp->bytes_acked = 0;
        tp->snd_cwnd_cnt = 0;
        tcp_set_ca_state(sk, TCP_CA_Recovery);
        fast_rexmit = 1;
    }

    if (do_lost || (tcp_is_fack(tp) && tcp_head_timed_out(sk)))
        tcp_scoreboard_update(sk, fast_rexmit);
    tcp_recovery_cwnd_step(sk, flag);
    tcp_retransmit_queue_run(sk);
}

extern "C" void tcp_begin_loss(sock *sk, int how) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    if (icsk->ca_state <= TCP_CA_Disorder || tp->snd_una == tp->high_seq ||
        (icsk->ca_state == TCP_CA_Loss && !icsk->retransmits)) {
        tp->prior_ssthresh = tcp_current_ssthresh(sk);
        tp->snd_ssthresh = icsk->ca_ops->ssthresh(sk);
        tcp_ca_event(sk, CA_EVENT_LOSS);
    }
    tp->snd_cwnd = 1;
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd_stamp = tcp_time_stamp();
    tp->bytes_acked = 0;
    tp->retrans_out = tp->lost_out = 0;
    tp->undo_marker = 0;
    tp->undo_retrans = 0;
    if (tcp_is_reno(tp))
        tp->sacked_out = 0;
    if (!how)
        tp->undo_marker = tp->snd_una;
    else
        tp->sacked_out = tp->fackets_out = 0;
    tcp_clear_hints(tp);

    skbuff *skb;
    tcp_for_sent_queue(skb, sk) {
        tcp_segment_cb *tcb = TCP_SKB_CB(skb);
        if (tcb->sacked & (TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS))
            tp->undo_marker = 0;
        tcb->sacked &= (u8)~(TCPCB_LOST | TCPCB_SACKED_RETRANS);
        if (!(tcb->sacked & TCPCB_SACKED_ACKED) || how) {
            tcb->sacked &= (u8)~TCPCB_SACKED_ACKED;
            tcb->sacked |= TCPCB_LOST;
            tp->lost_out += (u32)tcp_skb_pcount(skb);
            tp->retransmit_high = tcb->end_seq;
        }
    }
    tp->reordering = (u8)min((u32)tp->reordering, (u32)sysctl_tcp_reordering);
    tcp_set_ca_state(sk, TCP_CA_Loss);
    tp->high_seq = tp->snd_nxt;
    tcp_ecn_queue_cwr(tp);
    tp->frto_counter = 0;
}

extern "C" int tcp_frto_allowed(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    if (!sysctl_tcp_frto || tcp_csk(sk)->mtup.probe_size)
        return 0;
    if (sysctl_tcp_frto == 2 && tcp_is_sack(tp))
        return 1;
    if (tp->retrans_out > 1)
        return 0;
    skbuff *skb = tcp_write_queue_head(sk);
    if (!skb)
        return 1;
    for (skb = skb->queue_next; skb != skb_queue_end(&sk->tx_queue) && skb != tcp_send_head(sk); skb = skb->queue_next) {
        u8 sacked = TCP_SKB_CB(skb)->sacked;
        if (sacked & (TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS))
            return 0;
        if (!(sacked & TCPCB_SACKED_ACKED))
            return 1;
    }
    return 1;
}

extern "C" void tcp_begin_frto(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    if ((!tp->frto_counter && icsk->ca_state <= TCP_CA_Disorder) || tp->snd_una == tp->high_seq ||
        ((icsk->ca_state == TCP_CA_Loss || tp->frto_counter) && !icsk->retransmits)) {
        tp->prior_ssthresh = tcp_current_ssthresh(sk);
        // A second timeout in F-RTO: the threshold from a window of two.
        if (tp->frto_counter) {
            u32 cwnd = tp->snd_cwnd;
            tp->snd_cwnd = 2;
            tp->snd_ssthresh = icsk->ca_ops->ssthresh(sk);
            tp->snd_cwnd = cwnd;
        } else {
            tp->snd_ssthresh = icsk->ca_ops->ssthresh(sk);
        }
        tcp_ca_event(sk, CA_EVENT_FRTO);
    }
    tp->undo_marker = tp->snd_una;
    tp->undo_retrans = 0;
    skbuff *skb = tcp_write_queue_head(sk);
    if (skb) {
        tcp_segment_cb *tcb = TCP_SKB_CB(skb);
        if (tcb->sacked & (TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS))
            tp->undo_marker = 0;
        if (tcb->sacked & TCPCB_SACKED_RETRANS) {
            tcb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
            tp->retrans_out -= (u32)tcp_skb_pcount(skb);
        }
    }
    tp->snd_cwnd = min(tp->snd_cwnd, tcp_packets_in_flight(tp) + 1);
    if (sysctl_tcp_frto == 2 && tcp_is_sack(tp) &&
        (tp->frto_counter || icsk->ca_state == TCP_CA_Recovery || icsk->ca_state == TCP_CA_Loss) &&
        after(tp->high_seq, tp->snd_una))
        tp->frto_highmark = tp->high_seq;
    else
        tp->frto_highmark = tp->snd_nxt;
    tcp_set_ca_state(sk, TCP_CA_Disorder);
    tp->high_seq = tp->snd_nxt;
    tp->frto_counter = 1;
}

extern "C" void tcp_frto_to_loss(sock *sk, int allowed_segments, int flag) {
    tcp_sock *tp = tcp_sk(sk);
    tp->lost_out = 0;
    tp->retrans_out = 0;
    if (tcp_is_reno(tp))
        tp->sacked_out = 0;
    skbuff *skb;
    tcp_for_sent_queue(skb, sk) {
        tcp_segment_cb *tcb = TCP_SKB_CB(skb);
        tcb->sacked &= (u8)~TCPCB_LOST;
        // The first segment stays in flight when nothing new was acknowledged
        // in the first phase: its retransmission is still out.
        if (tp->frto_counter == 1 && !(flag & TCP_ACK_DATA_ACKED)) {
            if (tcb->sacked & TCPCB_SACKED_RETRANS)
                tp->retrans_out += (u32)tcp_skb_pcount(skb);
            flag |= TCP_ACK_DATA_ACKED;
        } else {
            if (tcb->sacked & (TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS))
                tp->undo_marker = 0;
            tcb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
        }
        if (!(tcb->sacked & TCPCB_SACKED_ACKED)) {
            tcb->sacked |= TCPCB_LOST;
            tp->lost_out += (u32)tcp_skb_pcount(skb);
            tp->retransmit_high = tcb->end_seq;
        }
    }
    tp->snd_cwnd = tcp_packets_in_flight(tp) + (u32)allowed_segments;
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd_stamp = tcp_time_stamp();
    tp->frto_counter = 0;
    tp->bytes_acked = 0;
    tp->reordering = (u8)min((u32)tp->reordering, (u32)sysctl_tcp_reordering);
    tcp_set_ca_state(sk, TCP_CA_Loss);
    tp->high_seq = tp->snd_nxt;
    tcp_ecn_queue_cwr(tp);
    tcp_clear_hints(tp);
}

extern "C" int tcp_frto_step(sock *sk, int flag) {
    tcp_sock *tp = tcp_sk(sk);
    if (flag & TCP_ACK_DATA_ACKED)
        tcp_csk(sk)->retransmits = 0;
    if ((flag & TCP_ACK_NONHEAD_RETRANS) ||
        (tp->frto_counter >= 2 && (flag & TCP_ACK_RETRANS_ACKED)))
        tp->undo_marker = 0;

    if (!before(tp->snd_una, tp->frto_highmark)) {
        tcp_frto_to_loss(sk, tp->frto_counter == 1 ? 2 : 3, flag);
        return 1;
    }

    if (!(sysctl_tcp_frto == 2 && tcp_is_sack(tp))) {
        // A window update alone neither confirms nor refutes.
        if (!(flag & TCP_ACK_ANY_PROGRESS) && (flag & TCP_ACK_NOT_DUP))
            return 1;
        if (!(flag & TCP_ACK_DATA_ACKED)) {
            tcp_frto_to_loss(sk, tp->frto_counter == 1 ? 0 : 3, flag);
            return 1;
        }
    } else {
        if (!(flag & TCP_ACK_DATA_ACKED) && tp->frto_counter == 1) {
            tp->snd_cwnd = min(tp->snd_cwnd, tcp_packets_in_flight(tp));
            return 1;
        }
        if ((tp->frto_counter >= 2 &&
             (!(flag & TCP_ACK_FORWARD_PROGRESS) ||
              ((flag & TCP_ACK_DATA_SACKED) && !(flag & TCP_ACK_ONLY_ORIG_SACKED))))) {
            if (!(flag & TCP_ACK_FORWARD_PROGRESS) && (flag & TCP_ACK_NOT_DUP))
                return 1;
            tcp_frto_to_loss(sk, 3, flag);
            return 1;
        }
    }

    if (tp->frto_counter == 1) {
        tp->snd_cwnd = tcp_packets_in_flight(tp) + 2;
        tp->frto_counter = 2;
        if (!tcp_head_sendable(sk))
            tcp_frto_to_loss(sk, 2, flag);
        return 1;
    }

    // Two new ACKs after the timeout: it was spurious.
    switch (sysctl_tcp_frto_response) {
    case 2:
        if (flag & TCP_ACK_ECE)
            tcp_begin_cwr(sk, 0);
        else
            tcp_restore_cwnd(sk, 1);
        break;
    case 1:
        tp->snd_cwnd = min(tp->snd_cwnd, tp->snd_ssthresh);
        tp->snd_cwnd_cnt = 0;
        tp->bytes_acked = 0;
        tcp_ecn_queue_cwr(tp);
        tcp_moderate_cwnd(tp);
        break;
    default:
        tcp_begin_cwr(sk, 0);
        break;
    }
    tp->frto_counter = 0;
    tp->undo_marker = 0;
    tcp_count(sk, EXT_MIB_TCPSPURIOUSRTOS);
    return 0;
}

extern "C" void tcp_simple_retransmit(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    unsigned mss = tcp_mss_now(sk);
    u32 prior_lost = tp->lost_out;
    skbuff *skb;
    tcp_for_sent_queue(skb, sk) {
        tcp_segment_cb *tcb = TCP_SKB_CB(skb);
        if (tcp_skb_seglen(skb) <= mss || (tcb->sacked & TCPCB_SACKED_ACKED))
            continue;
        if (tcb->sacked & TCPCB_SACKED_RETRANS) {
            tcb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
            tp->retrans_out -= (u32)tcp_skb_pcount(skb);
        }
        // Lost whatever its state: it no longer fits the path.
        if (!(tcb->sacked & TCPCB_LOST)) {
            tcb->sacked |= TCPCB_LOST;
            tp->lost_out += (u32)tcp_skb_pcount(skb);
            if (after(tcb->end_seq, tp->retransmit_high))
                tp->retransmit_high = tcb->end_seq;
        }
    }
    tp->retransmit_skb_hint = nullptr;
    tp->scoreboard_skb_hint = nullptr;
    if (prior_lost == tp->lost_out)
        return;
    if (tcp_is_reno(tp))
        tcp_reno_sacked_limit(tp);
    inet_csk *icsk = tcp_csk(sk);
    if (icsk->ca_state != TCP_CA_Loss) {
        tp->high_seq = tp->snd_nxt;
        tp->snd_ssthresh = tcp_current_ssthresh(sk);
        tp->prior_ssthresh = 0;
        tp->undo_marker = 0;
        tcp_set_ca_state(sk, TCP_CA_Loss);
    }
    tcp_retransmit_queue_run(sk);
}
EXPORT_KSYM(tcp_simple_retransmit);
