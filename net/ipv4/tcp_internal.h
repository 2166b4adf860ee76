// What TCP's own files share and nothing outside TCP calls.
#pragma once

#include <net/tcp.h>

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

// Arms the retransmit timer (a retransmission or a window probe, one at a
// time) or the delayed-ACK timer, at most TCP_RTO_MAX from now.
static inline void tcp_xmit_timer_arm(sock *sk, u8 what, unsigned long when) {
    inet_csk *icsk = tcp_csk(sk);
    if (when > TCP_RTO_MAX)
        when = TCP_RTO_MAX;
    if (what == ICSK_TIME_DACK) {
        icsk->ack.pending |= ICSK_ACK_TIMER;
        icsk->ack.timeout = jiffies + when;
        sk_reset_timer(sk, &icsk->delack_timer, icsk->ack.timeout);
        return;
    }
    icsk->pending = what;
    icsk->timeout = jiffies + when;
    sk_reset_timer(sk, &icsk->retransmit_timer, icsk->timeout);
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

extern "C" {
int tcp_send_synack(sock *sk);
void tcp_ack_schedule_delayed(sock *sk);
int tcp_probe_segment_send(sock *sk, int urgent);
int tcp_window_probe_send(sock *sk);
void tcp_zero_window_probe(sock *sk);
int tcp_segment_retransmit(sock *sk, skbuff *skb);
void tcp_retransmit_queue_run(sock *sk);

void tcp_timeout_abort(sock *sk);
int tcp_orphan_resources_check(sock *sk, int do_reset);

// The congestion state machine (net/ipv4/tcp_recovery.cpp).
void tcp_begin_loss(sock *sk, int how);
int tcp_frto_allowed(sock *sk);
void tcp_begin_frto(sock *sk);
void tcp_zero_retrans_counts(sock *sk);
}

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

extern "C" {
// The SACK scoreboard (tcp_sack.cpp): the ACK flags the blocks add; the
// Reno reordering check for a peer without SACK; a reordering seen, by
// source (0 the scoreboard, 1 timestamps).
int tcp_sack_process(sock *sk, skbuff *ack_skb, u32 prior_snd_una);
void tcp_reno_reorder_check(sock *sk, int addend);
void tcp_reorder_update(sock *sk, int metric, int ts);

// The congestion states (tcp_recovery.cpp).
void tcp_ca_alert(sock *sk, int pkts_acked, int flag);
void tcp_open_or_disorder(sock *sk);
int tcp_frto_step(sock *sk, int flag);
}
