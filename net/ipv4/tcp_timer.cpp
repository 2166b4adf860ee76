// TCP timers: the transmit timer (retransmission or zero-window probe),
// the delayed-ACK timer and the socket timer (keep-alive, the SYN-ACK
// timer of a listener, FIN-WAIT-2 of an orphan); the retry limits that
// end a connection, the orphan and memory checks and the keep-alive
// switch of the socket-level option.
#include <net/dst.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <net/utils.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include "tcp_internal.h"

int sysctl_tcp_syn_retries = 5;
EXPORT_KSYM(sysctl_tcp_syn_retries);
int sysctl_tcp_retries1 = 3;
EXPORT_KSYM(sysctl_tcp_retries1);
int sysctl_tcp_retries2 = 15;
EXPORT_KSYM(sysctl_tcp_retries2);
int sysctl_tcp_orphan_retries;
EXPORT_KSYM(sysctl_tcp_orphan_retries);
int sysctl_tcp_keepalive_time = 7200 * HZ;
EXPORT_KSYM(sysctl_tcp_keepalive_time);
int sysctl_tcp_keepalive_probes = 9;
EXPORT_KSYM(sysctl_tcp_keepalive_probes);
int sysctl_tcp_keepalive_intvl = 75 * HZ;
EXPORT_KSYM(sysctl_tcp_keepalive_intvl);

// A timer that finds the socket owned by a process tries again this soon.
#define TCP_BUSY_RETRY (HZ / 20)

static unsigned keepalive_time_of(const tcp_sock *tp) {
    return tp->keepalive_time ? tp->keepalive_time : (unsigned)sysctl_tcp_keepalive_time;
}
static unsigned keepalive_intvl_of(const tcp_sock *tp) {
    return tp->keepalive_intvl ? tp->keepalive_intvl : (unsigned)sysctl_tcp_keepalive_intvl;
}
static int keepalive_probes_of(const tcp_sock *tp) {
    return tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes;
}

extern "C" void tcp_timeout_abort(sock *sk) {
    sk->pending_err = sk->soft_err ? sk->soft_err : ETIMEDOUT;
    sk->on_error(sk);
    tcp_done(sk);
    NET_INC_STATS_BH(sock_net(sk), EXT_MIB_TCPABORTONTIMEOUT);
}

extern "C" int tcp_orphan_resources_check(sock *sk, int do_reset) {
    tcp_sock *tp = tcp_sk(sk);
    int orphans = atomic_read(&tcp_orphan_count);
    s32 idle = (s32)(tcp_time_stamp() - tp->lsndtime);
    int shift = 0;
    // Long silent or given up on: count it double, a soft error double again.
    if (idle > 2 * TCP_RTO_MAX || !do_reset)
        shift++;
    if (sk->soft_err)
        shift++;
    if ((orphans << shift) <= sysctl_tcp_max_orphans &&
        !(sk->wmem_queued > 2048 && atomic_read(&tcp_memory_allocated) > sysctl_tcp_mem[2]))
        return 0;
    if (net_ratelimit())
        printk(KERN_INFO "Out of socket memory\n");
    // A peer that heard from us lately, or cannot answer, is told.
    if (idle <= TCP_TIMEWAIT_LEN || (!tp->snd_wnd && !tp->packets_out))
        do_reset = 1;
    if (do_reset)
        tcp_reset_active_send(sk, GFP_ATOMIC);
    tcp_done(sk);
    NET_INC_STATS_BH(sock_net(sk), EXT_MIB_TCPABORTONMEMORY);
    return 1;
}

// The retries an orphan gets: none once it is dying with an error.
static int tcp_orphan_retries(const sock *sk, bool alive) {
    int retries = sysctl_tcp_orphan_retries;
    if (sk->soft_err && !alive)
        retries = 0;
    if (!retries && alive)
        retries = 8;
    return retries;
}

// Whether the retransmissions since the first took as long as retries
// timeouts would, doubling from the minimum RTO up to the maximum.
static bool tcp_retries_elapsed(const sock *sk, unsigned retries) {
    if (!tcp_csk(sk)->retransmits)
        return false;
    const tcp_sock *tp = tcp_sk(sk);
    u32 start = tp->retrans_stamp ? tp->retrans_stamp : TCP_SKB_CB(tcp_write_queue_head(sk))->when;
    u32 budget;
    if (retries <= 9)
        budget = ((2u << retries) - 1) * TCP_RTO_MIN;
    else
        budget = ((2u << 9) - 1) * TCP_RTO_MIN + (retries - 9) * TCP_RTO_MAX;
    return tcp_time_stamp() - start >= budget;
}

static void tcp_route_negative_advice(sock *sk) {
    dst *d = sk->route_cache;
    if (d && d->family_ops && d->family_ops->advise_negative)
        sk->route_cache = d->family_ops->advise_negative(d);
}

// Segments that vanish on the path: probe for a smaller MTU.
static void tcp_mtu_black_hole(sock *sk) {
    inet_csk *icsk = tcp_csk(sk);
    if (!sysctl_tcp_mtu_probing)
        return;
    if (!icsk->mtup.enabled) {
        icsk->mtup.enabled = 1;
    } else {
        int mss = tcp_mss_for_mtu(sk, icsk->mtup.search_low) >> 1;
        mss = min(sysctl_tcp_base_mss, mss);
        mss = max(mss, 68 - (int)tcp_sk(sk)->tcp_header_len);
        icsk->mtup.search_low = tcp_mtu_for_mss(sk, mss);
    }
    tcp_sync_mss(sk, icsk->pmtu_cookie);
}

// 1 when the connection was ended for its retries.
static int tcp_write_timeout(sock *sk) {
    inet_csk *icsk = tcp_csk(sk);
    int limit;
    if ((1u << sk->sk_state) & (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV))) {
        if (icsk->retransmits)
            tcp_route_negative_advice(sk);
        limit = icsk->syn_retries ? icsk->syn_retries : sysctl_tcp_syn_retries;
    } else {
        if (tcp_retries_elapsed(sk, (unsigned)sysctl_tcp_retries1)) {
            tcp_mtu_black_hole(sk);
            tcp_route_negative_advice(sk);
        }
        limit = sysctl_tcp_retries2;
        if (sock_flag(sk, SOCK_DEAD)) {
            bool alive = icsk->rto < TCP_RTO_MAX;
            limit = tcp_orphan_retries(sk, alive);
            if (tcp_orphan_resources_check(sk, alive || !tcp_retries_elapsed(sk, (unsigned)limit)))
                return 1;
        }
    }
    if (tcp_retries_elapsed(sk, (unsigned)limit)) {
        tcp_timeout_abort(sk);
        return 1;
    }
    return 0;
}

extern "C" void tcp_retransmit_expired(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    if (!tp->packets_out)
        return;
    BUG_ON(!tcp_write_queue_head(sk));

    if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) &&
        !((1u << sk->sk_state) & (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV)))) {
        // The peer took back window it had offered. It is alive while it
        // keeps ACKing.
        inet_sock *inet = inet_sk(sk);
        if (net_msg_warn && net_ratelimit())
            printk(KERN_DEBUG "TCP: Peer %pI4:%u/%u unexpectedly shrunk window %u:%u (repaired)\n",
                   &inet->peer_addr, ntohs(inet->peer_port), inet->local_port, tp->snd_una, tp->snd_nxt);
        if (tcp_time_stamp() - tp->rcv_tstamp > TCP_RTO_MAX) {
            tcp_timeout_abort(sk);
            return;
        }
        tcp_begin_loss(sk, 0);
        tcp_segment_retransmit(sk, tcp_write_queue_head(sk));
        __sk_dst_reset(sk);
        goto reset_timer;
    }

    if (tcp_write_timeout(sk))
        return;

    if (!icsk->retransmits) {
        bool sack = tp->rx_opt.sack_ok;
        int mib;
        switch (icsk->ca_state) {
        case TCP_CA_Disorder:
            mib = sack ? EXT_MIB_TCPSACKFAILURES : EXT_MIB_TCPRENOFAILURES;
            break;
        case TCP_CA_Recovery:
            mib = sack ? EXT_MIB_TCPSACKRECOVERYFAIL : EXT_MIB_TCPRENORECOVERYFAIL;
            break;
        case TCP_CA_Loss:
            mib = EXT_MIB_TCPLOSSFAILURES;
            break;
        default:
            mib = EXT_MIB_TCPTIMEOUTS;
            break;
        }
        NET_INC_STATS_BH(sock_net(sk), mib);
    }

    if (tcp_frto_allowed(sk))
        tcp_begin_frto(sk);
    else
        tcp_begin_loss(sk, 0);

    if (tcp_segment_retransmit(sk, tcp_write_queue_head(sk)) > 0) {
        // Held back here: retry soon, without backoff.
        if (!icsk->retransmits)
            icsk->retransmits = 1;
        tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, min(icsk->rto, (u32)TCP_RESOURCE_PROBE_INTERVAL));
        return;
    }
    icsk->backoff++;
    icsk->retransmits++;

reset_timer:
    icsk->rto = min(icsk->rto << 1, (u32)TCP_RTO_MAX);
    tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, icsk->rto);
    if (tcp_retries_elapsed(sk, (unsigned)sysctl_tcp_retries1 + 1))
        __sk_dst_reset(sk);
}
EXPORT_KSYM(tcp_retransmit_expired);

// The zero-window probe timer: give up once the probes are spent.
static void tcp_probe_check(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    if (tp->packets_out || !tcp_send_head(sk)) {
        icsk->probes_out = 0;
        return;
    }
    int max_probes = sysctl_tcp_retries2;
    if (sock_flag(sk, SOCK_DEAD)) {
        bool alive = tcp_probe_interval(icsk, TCP_RTO_MAX) < TCP_RTO_MAX;
        max_probes = tcp_orphan_retries(sk, alive);
        if (tcp_orphan_resources_check(sk, alive || icsk->probes_out <= max_probes))
            return;
    }
    if (icsk->probes_out > max_probes)
        tcp_timeout_abort(sk);
    else
        tcp_zero_window_probe(sk);
}

static void tcp_xmit_timer_expired(unsigned long data) {
    sock *sk = (sock *)data;
    inet_csk *icsk = tcp_csk(sk);
    spin_lock(&sk->sk_lock.slock);
    if (sk->sk_lock.owned_by_user) {
        sk_reset_timer(sk, &icsk->retransmit_timer, jiffies + TCP_BUSY_RETRY);
        goto out;
    }
    if (sk->sk_state == TCP_CLOSE || !icsk->pending)
        goto out;
    if (time_after(icsk->timeout, jiffies)) {
        sk_reset_timer(sk, &icsk->retransmit_timer, icsk->timeout);
        goto out;
    }
    {
        u8 what = icsk->pending;
        icsk->pending = 0;
        if (what == ICSK_TIME_RETRANS)
            tcp_retransmit_expired(sk);
        else if (what == ICSK_TIME_PROBE0)
            tcp_probe_check(sk);
    }
out:
    sk_mem_reclaim(sk);
    spin_unlock(&sk->sk_lock.slock);
    sock_put(sk);
}

static void tcp_delack_expired(unsigned long data) {
    sock *sk = (sock *)data;
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    spin_lock(&sk->sk_lock.slock);
    if (sk->sk_lock.owned_by_user) {
        // The owner's next delayed-ACK decision sends at once.
        icsk->ack.blocked = 1;
        NET_INC_STATS_BH(sock_net(sk), EXT_MIB_DELAYEDACKLOCKED);
        sk_reset_timer(sk, &icsk->delack_timer, jiffies + TCP_DELACK_MIN);
        goto unlock;
    }
    sk_mem_reclaim(sk);
    if (sk->sk_state == TCP_CLOSE || !(icsk->ack.pending & ICSK_ACK_TIMER))
        goto out;
    if (time_after(icsk->ack.timeout, jiffies)) {
        sk_reset_timer(sk, &icsk->delack_timer, icsk->ack.timeout);
        goto out;
    }
    icsk->ack.pending &= (u8)~ICSK_ACK_TIMER;

    if (!skb_queue_empty(&tp->ucopy.prequeue)) {
        // The reader never came for these: process them now.
        skbuff *skb;
        NET_INC_STATS_BH(sock_net(sk), EXT_MIB_TCPSCHEDULERFAILED);
        while ((skb = __skb_dequeue(&tp->ucopy.prequeue)))
            sk->on_backlog(sk, skb);
        tp->ucopy.memory = 0;
    }
    if (icsk->ack.pending & ICSK_ACK_SCHED) {
        if (!icsk->ack.pingpong) {
            // Missed: wait longer next time, up to the RTO.
            icsk->ack.ato = min(icsk->ack.ato << 1, icsk->rto);
        } else {
            // Missed in interactive mode: leave it and ACK quickly.
            icsk->ack.pingpong = 0;
            icsk->ack.ato = TCP_ATO_MIN;
        }
        tcp_ack_now(sk);
        NET_INC_STATS_BH(sock_net(sk), EXT_MIB_DELAYEDACKS);
    }
out:
    if (tcp_memory_pressure)
        sk_mem_reclaim(sk);
unlock:
    spin_unlock(&sk->sk_lock.slock);
    sock_put(sk);
}

static void tcp_keepalive_expired(unsigned long data) {
    sock *sk = (sock *)data;
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    unsigned long next;
    spin_lock(&sk->sk_lock.slock);
    if (sk->sk_lock.owned_by_user) {
        inet_csk_reset_keepalive_timer(sk, TCP_BUSY_RETRY);
        goto out;
    }
    if (sk->sk_state == TCP_LISTEN) {
        inet_csk_reqsk_queue_prune(sk, TCP_SYNQ_INTERVAL, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
        goto out;
    }
    if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
        // An orphan whose FIN was acknowledged: the rest of its wait in
        // TIME-WAIT, or the end.
        if (tp->linger2 >= 0) {
            int rest = tcp_fin_time(sk) - TCP_TIMEWAIT_LEN;
            if (rest > 0) {
                tcp_enter_time_wait(sk, TCP_FIN_WAIT2, rest);
                goto out;
            }
        }
        tcp_reset_active_send(sk, GFP_ATOMIC);
        tcp_done(sk);
        goto out;
    }
    if (!sock_flag(sk, SOCK_KEEPOPEN) || sk->sk_state == TCP_CLOSE)
        goto out;

    next = keepalive_time_of(tp);
    if (!tp->packets_out && !tcp_send_head(sk)) {
        u32 idle = tcp_time_stamp() - tp->rcv_tstamp;
        if (idle >= keepalive_time_of(tp)) {
            if (icsk->probes_out >= keepalive_probes_of(tp)) {
                tcp_reset_active_send(sk, GFP_ATOMIC);
                tcp_timeout_abort(sk);
                goto out;
            }
            if (tcp_window_probe_send(sk) <= 0) {
                icsk->probes_out++;
                next = keepalive_intvl_of(tp);
            } else {
                next = TCP_RESOURCE_PROBE_INTERVAL;
            }
        } else {
            next = keepalive_time_of(tp) - idle;
        }
        sk_mem_reclaim(sk);
    }
    inet_csk_reset_keepalive_timer(sk, next);
out:
    spin_unlock(&sk->sk_lock.slock);
    sock_put(sk);
}

extern "C" void tcp_init_xmit_timers(sock *sk) {
    inet_csk_init_xmit_timers(sk, tcp_xmit_timer_expired, tcp_delack_expired, tcp_keepalive_expired);
}
EXPORT_KSYM(tcp_init_xmit_timers);

extern "C" void tcp_keepalive_toggle(sock *sk, int on) {
    if ((1u << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN)))
        return;
    if (on && !sock_flag(sk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(sk, keepalive_time_of(tcp_sk(sk)));
    else if (!on)
        inet_csk_delete_keepalive_timer(sk);
}
EXPORT_KSYM(tcp_keepalive_toggle);
