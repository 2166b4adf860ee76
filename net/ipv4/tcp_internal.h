// What TCP's own files share and nothing outside TCP calls.
#pragma once

#include <asm/uaccess.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <xumel/fs.h>
#include <xumel/seq_file.h>

// len bytes at offset of a segment to the reader's vector, consuming it:
// one copy when they lie in the head and the vector's first entry holds
// them, else through the buffer walk. 0 or -EFAULT. checked: the caller
// found the first entry's whole range within the address limit, so the
// one copy, which lies in it, needs no range check of its own.
static inline int tcp_copy_to_iovec(const skbuff *skb, int offset, iovec *iov, int len,
                                    bool checked = false) {
    if ((unsigned)(offset + len) <= skb_headlen(skb) && iov->iov_len >= (size_t)len) {
        if (checked ? __copy_tofrom_user(iov->iov_base, skb->data + offset, (unsigned long)len)
                    : copy_to_user(iov->iov_base, skb->data + offset, (unsigned long)len))
            return -EFAULT;
        iov->iov_len -= (size_t)len;
        iov->iov_base = (u8 *)iov->iov_base + len;
        return 0;
    }
    return skb_copy_datagram_iovec(skb, offset, iov, len);
}

// After an ACK's processing (net/ipv4/tcp_input.cpp): the data-send
// check's ways, unsent data pushed with the room test after it, and the
// room test alone; tcp_data_send_unsent (net/ipv4/tcp_output.cpp) goes on
// to one or the other.
extern "C" void tcp_data_send_pending(sock *sk);
extern "C" void tcp_data_send_room(sock *sk);
extern "C" void tcp_data_send_unsent(sock *sk);

// Retransmission, ACK and probe segments, the timers
// (net/ipv4/tcp_output.cpp, net/ipv4/tcp_timer.cpp).

// Timer lengths, in jiffies.
#define TCP_RTO_MIN (HZ / 5)
#define TCP_TIMEOUT_INIT (3 * HZ)
#define TCP_DELACK_MIN (HZ / 25)
#define TCP_DELACK_MAX (HZ / 5)
#define TCP_RESOURCE_PROBE_INTERVAL (HZ / 2)
#define TCP_SYNQ_INTERVAL (HZ / 5)
#define TCP_TIMEWAIT_LEN (60 * HZ)

// Sets a socket's timer to expire at when; one already pending at that
// expiry is left alone without the calls, as mod_timer would leave it.
static inline void tcp_timer_set(sock *sk, timer_list *timer, unsigned long when) {
    if (!timer_pending(timer) || timer->expires != when)
        sk_reset_timer(sk, timer, when);
}

// Arms the retransmit timer (a retransmission or a window probe, one at a
// time) or the delayed-ACK timer, at most TCP_RTO_MAX from now. The ACKs
// of a flight, which come within a tick, find the retransmit timer at
// the expiry they would set.
static inline void tcp_xmit_timer_arm(sock *sk, u8 what, unsigned long when) {
    inet_csk *icsk = tcp_csk(sk);
    if (when > TCP_RTO_MAX)
        when = TCP_RTO_MAX;
    if (what == ICSK_TIME_DACK) {
        icsk->ack.pending |= ICSK_ACK_TIMER;
        icsk->ack.timeout = jiffies + when;
        tcp_timer_set(sk, &icsk->delack_timer, icsk->ack.timeout);
        return;
    }
    icsk->pending = what;
    icsk->timeout = jiffies + when;
    tcp_timer_set(sk, &icsk->retransmit_timer, icsk->timeout);
}

// Stops a timer armed by tcp_xmit_timer_arm.
static inline void tcp_xmit_timer_clear(sock *sk, u8 what) {
    inet_csk *icsk = tcp_csk(sk);
    if (what == ICSK_TIME_DACK) {
        icsk->ack.pending = icsk->ack.blocked = 0;
        sk_stop_timer(sk, &icsk->delack_timer);
        return;
    }
    icsk->pending = 0;
    sk_stop_timer(sk, &icsk->retransmit_timer);
}

// The delayed ACK's expiry, due within the ACK timeout bounded by the mode
// and the RTT, or the armed timer's when that is earlier; marked pending
// with it. False, with nothing changed, where the ACK is to go now: the
// armed timer was blocked once already or is nearly due. now: the time of
// the decision.
static __always_inline bool tcp_ack_delay_mark(sock *sk, unsigned long now, unsigned long *due) {
    inet_csk *icsk = tcp_csk(sk);
    unsigned long ato = icsk->ack.ato;
    if (ato > TCP_DELACK_MIN) {
        const tcp_sock *tp = tcp_sk(sk);
        unsigned long max_ato = HZ / 2;
        if (icsk->ack.pingpong || (icsk->ack.pending & ICSK_ACK_PUSHED))
            max_ato = TCP_DELACK_MAX;
        // Never later than the peer's RTT would make it wait, never below
        // the minimum.
        if (tp->srtt) {
            unsigned long rtt = max((unsigned long)(tp->srtt >> 3), (unsigned long)TCP_DELACK_MIN);
            if (rtt < max_ato)
                max_ato = rtt;
        }
        ato = min(ato, max_ato);
    }
    unsigned long timeout = now + ato;
    if (icsk->ack.pending & ICSK_ACK_TIMER) {
        if (icsk->ack.blocked || time_before_eq(icsk->ack.timeout, now + (ato >> 2)))
            return false;
        if (!time_before(timeout, icsk->ack.timeout))
            timeout = icsk->ack.timeout;
    }
    icsk->ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    icsk->ack.timeout = timeout;
    *due = timeout;
    return true;
}

// The delayed ACK: sent now, or its timer set to the expiry. A timer
// already pending at that expiry is left alone (the receive path's common
// case).
static inline void tcp_ack_delay(sock *sk, unsigned long now) {
    unsigned long timeout;
    if (!tcp_ack_delay_mark(sk, now, &timeout)) {
        tcp_ack_now(sk);
        return;
    }
    tcp_timer_set(sk, &tcp_csk(sk)->delack_timer, timeout);
}

// The next window-probe interval: RTO doubled per backoff, at most limit.
static inline unsigned long tcp_probe_interval(const inet_csk *icsk, unsigned long limit) {
    if (icsk->backoff >= 32)
        return limit;
    u64 when = (u64)icsk->rto << icsk->backoff;
    return when < limit ? (unsigned long)when : limit;
}

static inline int tcp_fin_time(const sock *sk) {
    const tcp_sock *tp = tcp_sk(sk);
    int fin_timeout = tp->linger2 ? tp->linger2 : sysctl_tcp_fin_timeout;
    int rto = (int)tcp_csk(sk)->rto;
    if (fin_timeout < (rto << 2) - (rto >> 1))
        fin_timeout = (rto << 2) - (rto >> 1);
    return fin_timeout;
}

// The receive window to offer from the free and the whole buffer's
// windows (tcp_space, tcp_full_space).
static __always_inline u32 tcp_window_from_spaces(sock *sk, int free_space, int full) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    int mss = icsk->ack.rcv_mss;
    int full_space = min((int)tp->window_clamp, full);
    if (mss > full_space)
        mss = full_space;
    if (free_space < full_space / 2) {
        icsk->ack.quick = 0;
        if (tcp_memory_pressure)
            tp->rcv_ssthresh = min(tp->rcv_ssthresh, 4u * tp->advmss);
        if (free_space < mss)
            return 0;
    }
    if (free_space > (int)tp->rcv_ssthresh)
        free_space = (int)tp->rcv_ssthresh;

    u32 window = tp->rcv_wnd;
    if (tp->rx_opt.rcv_wscale) {
        window = (u32)free_space;
        u32 unit = 1u << tp->rx_opt.rcv_wscale;
        window = ALIGN(window, unit);
    } else if (mss <= 0) {
        // No estimate of the peer's segments yet: nothing to round to.
        window = (u32)free_space;
    } else if ((int)window <= free_space - mss || (int)window > free_space) {
        window = (u32)((free_space / mss) * mss);
    } else if (mss == full_space && free_space > (int)window + full_space / 2) {
        window = (u32)free_space;
    }
    return window;
}

// The receive window to offer now: tcp_window_offer, in line for the
// receive path's ACK decision and the segments' headers. Both spaces'
// windows with one test of the scale's sign: a scale of 0 or below
// (not the default) goes out of line.
static __always_inline u32 __tcp_window_offer(sock *sk) {
    int limit = sk->rcvbuf_limit, space = limit - atomic_read(&sk->rmem_charged);
    int scale = sysctl_tcp_adv_win_scale;
    if (unlikely(scale <= 0))
        return tcp_window_offer(sk);
    return tcp_window_from_spaces(sk, space - (space >> scale), limit - (limit >> scale));
}

// An ACK now whose window field comes from offered, what tcp_window_offer
// gave just before with nothing changed since.
void tcp_ack_now_offered(sock *sk, u32 offered);

extern "C" {
// tcp_ack_now_offered, then the reader woken as sk_data_ready does; 0.
int tcp_ack_offered_ready(sock *sk, u32 offered);
// The receive body; tcp_rcv_established and tcp_v4_do_rcv branch to it.
int tcp_rcv_established_reply(sock *sk, skbuff *skb, const tcphdr *th, unsigned len,
                              void (*reply)(sock *, skbuff *));
int tcp_send_synack(sock *sk);
void tcp_ack_schedule_delayed(sock *sk);
int tcp_probe_segment_send(sock *sk, int urgent);
int tcp_window_probe_send(sock *sk);
void tcp_zero_window_probe(sock *sk);
int tcp_segment_retransmit(sock *sk, skbuff *skb);
void tcp_retransmit_queue_run(sock *sk);

void tcp_timeout_abort(sock *sk);
int tcp_orphan_resources_check(sock *sk, int do_reset);

}

// The SACK scoreboard and the congestion state machine
// (net/ipv4/tcp_sack.cpp, net/ipv4/tcp_recovery.cpp).

// What one ACK did, as ACK processing builds it for the scoreboard and the
// congestion states.
enum : int {
    TCP_ACK_DATA = 0x0001,
    TCP_ACK_WIN_UPDATE = 0x0002,
    TCP_ACK_DATA_ACKED = 0x0004,
    TCP_ACK_RETRANS_ACKED = 0x0008,
    TCP_ACK_SYN_ACKED = 0x0010,
    TCP_ACK_DATA_SACKED = 0x0020,
    TCP_ACK_ECE = 0x0040,
    TCP_ACK_DATA_LOST = 0x0080,
    TCP_ACK_SLOWPATH = 0x0100,
    TCP_ACK_ONLY_ORIG_SACKED = 0x0200,
    TCP_ACK_UNA_ADVANCED = 0x0400,
    TCP_ACK_DSACKING = 0x0800,
    TCP_ACK_NONHEAD_RETRANS = 0x1000,
    TCP_ACK_RENEGING = 0x2000,
    TCP_ACK_ACKED = TCP_ACK_DATA_ACKED | TCP_ACK_SYN_ACKED,
    TCP_ACK_NOT_DUP = TCP_ACK_DATA | TCP_ACK_WIN_UPDATE | TCP_ACK_ACKED,
    TCP_ACK_CA_ALERT = TCP_ACK_DATA_SACKED | TCP_ACK_ECE,
    TCP_ACK_FORWARD_PROGRESS = TCP_ACK_ACKED | TCP_ACK_DATA_SACKED,
    TCP_ACK_ANY_PROGRESS = TCP_ACK_FORWARD_PROGRESS | TCP_ACK_UNA_ADVANCED,
};

// rx_opt.sack_ok: SACK agreed, FACK on, a D-SACK seen.
enum : u8 { TCP_SACK_ON = 1, TCP_SACK_FACK = 2, TCP_SACK_DSACK_SEEN = 4 };

// How a reordering was measured.
enum : int { TCP_REORDER_SACK = 0, TCP_REORDER_TS = 1 };

// The largest reordering measure kept.
#define TCP_MAX_REORDERING 127

static inline bool tcp_is_sack(const tcp_sock *tp) { return tp->rx_opt.sack_ok; }
static inline bool tcp_is_reno(const tcp_sock *tp) { return !tcp_is_sack(tp); }
static inline bool tcp_is_fack(const tcp_sock *tp) { return tp->rx_opt.sack_ok & TCP_SACK_FACK; }
static inline void tcp_fack_enable(tcp_sock *tp) { tp->rx_opt.sack_ok |= TCP_SACK_FACK; }
static inline void tcp_fack_disable(tcp_sock *tp) {
    if (tcp_is_fack(tp))
        tp->lost_skb_hint = nullptr;
    tp->rx_opt.sack_ok &= (u8)~TCP_SACK_FACK;
}

// The sequence below which every SACKed segment lies.
static inline u32 tcp_highest_sacked_seq(const tcp_sock *tp) {
    if (!tp->sacked_out)
        return tp->snd_una;
    if (!tp->highest_sack)
        return tp->snd_nxt;
    return TCP_SKB_CB(tp->highest_sack)->seq;
}

// Duplicate-ACK measure: packets up to the highest SACK with FACK, else
// SACKed packets plus the one the duplicate ACK stands for.
static inline u32 tcp_dupack_heuristic(const tcp_sock *tp) {
    return tcp_is_fack(tp) ? tp->fackets_out : tp->sacked_out + 1;
}

static inline void tcp_set_ca_state(sock *sk, u8 state) {
    inet_csk *icsk = tcp_csk(sk);
    if (icsk->ca_ops->set_state)
        icsk->ca_ops->set_state(sk, state);
    icsk->ca_state = state;
}

// Without SACK, duplicate ACKs stand for SACKed segments: at least one
// hole stays. True when the count had to be lowered.
static inline bool tcp_reno_sacked_limit(tcp_sock *tp) {
    u32 holes = min(max(tp->lost_out, 1u), tp->packets_out);
    if (tp->sacked_out + holes <= tp->packets_out)
        return false;
    tp->sacked_out = tp->packets_out - holes;
    return true;
}

// Marks a segment lost unless it is already lost or SACKed; the
// retransmission restarts no later than it.
static inline void tcp_skb_mark_lost(tcp_sock *tp, skbuff *skb) {
    tcp_segment_cb *tcb = TCP_SKB_CB(skb);
    if (tcb->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))
        return;
    if (tp->retransmit_skb_hint && before(tcb->seq, TCP_SKB_CB(tp->retransmit_skb_hint)->seq))
        tp->retransmit_skb_hint = skb;
    if (!tp->lost_out || after(tcb->end_seq, tp->retransmit_high))
        tp->retransmit_high = tcb->end_seq;
    tp->lost_out += (u32)tcp_skb_pcount(skb);
    tcb->sacked |= TCPCB_LOST;
}

// Unlinks a queued segment and gives its memory back.
static inline void tcp_segment_free(sock *sk, skbuff *skb) {
    tcp_unlink_write_queue(skb, sk);
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    sk->wmem_queued -= (s32)skb->mem_charge;
    if (sk_has_account(sk))
        sk->fwd_alloc += (int)skb->mem_charge;
    __kfree_skb(skb);
}

// The length of one packet of a segment.
static inline unsigned tcp_skb_seglen(const skbuff *skb) {
    return tcp_skb_pcount(skb) == 1 ? skb->len : (unsigned)tcp_skb_mss(skb);
}

extern "C" {

// The scoreboard.
int tcp_sack_process(sock *sk, skbuff *ack_skb, u32 prior_snd_una);
void tcp_reno_dupack_count(sock *sk);
void tcp_reno_reorder_check(sock *sk, int addend);
void tcp_reorder_update(sock *sk, int metric, int ts);

// The state machine.
void tcp_ca_alert(sock *sk, int pkts_acked, int flag);
void tcp_begin_loss(sock *sk, int how);
int tcp_frto_allowed(sock *sk);
void tcp_begin_frto(sock *sk);
int tcp_frto_step(sock *sk, int flag);
void tcp_frto_to_loss(sock *sk, int allowed_segments, int flag);
void tcp_begin_cwr(sock *sk, int set_ssthresh);
void tcp_cwnd_idle_decay(sock *sk);
void tcp_open_or_disorder(sock *sk);
void tcp_restore_cwnd(sock *sk, int undo_ssthresh);
int tcp_recovery_end_undo(sock *sk);
void tcp_recovery_cwnd_step(sock *sk, int flag);
void tcp_mark_lost_from_head(sock *sk, int packets);
void tcp_zero_retrans_counts(sock *sk);
}

// CUBIC (tcp_cubic.cpp): its state in the congestion-control area.
struct cubic_state {
    u32 cnt; // ACKs per window increment
    u32 last_max_cwnd;
    u32 loss_cwnd;
    u32 last_cwnd;
    u32 last_time;
    u32 origin_point;
    u32 bic_K; // 1/1024 s
    u32 delay_min; // jiffies x 8
    u32 epoch_start; // 0: no epoch
    u32 ack_cnt;
    u32 tcp_cwnd; // what standard TCP would have
    u16 delayed_ack; // segments per ACK x 16
    u8 sample_cnt;
    u8 found;
    u32 round_start;
    u32 end_seq;
    u32 last_jiffies;
    u32 curr_rtt; // jiffies x 8
};
static_assert(sizeof(cubic_state) == 64);

extern "C" {
u32 cubic_cube_root(u64 a);
int cubic_module_init(void);
void cubic_module_exit(void);
}

// The receive buffer's tuning after the reader took data, with its
// measurement's wait tested in line: the call only once the wait is over.
static __always_inline void tcp_autotune_after_copy(sock *sk) {
    const tcp_sock *tp = tcp_sk(sk);
    if (tp->rcvq_space.time && (!tp->rcv_rtt_est.rtt ||
                                (s32)(tcp_time_stamp() - tp->rcvq_space.time) < (s32)(tp->rcv_rtt_est.rtt >> 3)))
        return;
    tcp_autotune_rcvbuf(sk);
}

// tcp_is_cwnd_limited and tcp_cong_avoid_ai (tcp_cong.cpp) in line, for
// a congestion module's leaf.
static __always_inline bool tcp_cwnd_limited(const sock *sk, u32 in_flight) {
    const tcp_sock *tp = tcp_sk(sk);
    if (in_flight >= tp->snd_cwnd)
        return true;
    u32 left = tp->snd_cwnd - in_flight;
    if (tcp_sk_can_gso(sk) && left * (u32)sysctl_tcp_tso_win_divisor < tp->snd_cwnd &&
        left * tp->mss_cache < sk->seg_max_size)
        return true;
    return left <= tp->reordering;
}

static __always_inline void tcp_cong_avoid_ai_step(tcp_sock *tp, u32 w) {
    if (tp->snd_cwnd_cnt >= w) {
        if (tp->snd_cwnd < tp->snd_cwnd_clamp)
            tp->snd_cwnd++;
        tp->snd_cwnd_cnt = 0;
    } else {
        tp->snd_cwnd_cnt++;
    }
}

// /proc/net/tcp (tcp_proc.cpp): the registration record of a family's file.
struct tcp_seq_afinfo {
    const char *name;
    u16 family;
    file_operations seq_fops;
    seq_iter_ops seq_ops;
};

extern "C" {
int tcp_proc_register(net_namespace *net, tcp_seq_afinfo *afinfo);
void tcp_proc_unregister(net_namespace *net, tcp_seq_afinfo *afinfo);
int tcp_proc_open(inode *ino, file *f);
int tcp4_proc_show(seq_file *seq, void *v);
// The namespaces' files, from the IPv4 start-up.
int tcp_proc_register_ops(void);
void tcp4_proc_pernet_unregister(void);
}
