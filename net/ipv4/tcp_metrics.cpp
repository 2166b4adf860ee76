// TCP's use of the route's metrics: a new connection seeded from what the
// route learned (RTT and its variance, ssthresh, cwnd, reordering), and
// what an ending connection learned written back to a host route. Values
// the administrator locked are never learned over.
#include <net/dst.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/route.h>
#include <net/tcp.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include "tcp_internal.h"

#define RTAX_SSTHRESH 6
#define RTAX_CWND 7
#define RTAX_REORDERING 9
#define RTAX_RTO_MIN 13

int sysctl_tcp_nometrics_save;
EXPORT_KSYM(sysctl_tcp_nometrics_save);

static inline bool tcp_metric_locked(const dst *d, int type) {
    return dst_metric(d, RTAX_LOCK) & (1u << type);
}
static inline void tcp_metric_set(dst *d, int type, u32 value) { d->metric_values[type - 1] = value; }

static void tcp_neighbour_confirm(dst *d) {
    if (d && d->next_hop)
        d->next_hop->confirmed_at = jiffies;
}

// The RTO's floor: the route's locked minimum, else 200 ms.
static u32 tcp_route_rto_min(const dst *d) {
    if (d && tcp_metric_locked(d, RTAX_RTO_MIN) && dst_metric(d, RTAX_RTO_MIN))
        return dst_metric(d, RTAX_RTO_MIN);
    return TCP_RTO_MIN;
}

extern "C" void tcp_metrics_load(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    dst *d = sk->route_cache;
    if (!d)
        goto reset;
    tcp_neighbour_confirm(d);
    if (tcp_metric_locked(d, RTAX_CWND))
        tp->snd_cwnd_clamp = dst_metric(d, RTAX_CWND);
    if (dst_metric(d, RTAX_SSTHRESH))
        tp->snd_ssthresh = min(dst_metric(d, RTAX_SSTHRESH), tp->snd_cwnd_clamp);
    if (dst_metric(d, RTAX_REORDERING) && tp->reordering != dst_metric(d, RTAX_REORDERING)) {
        // Reordering seen on the path: no forward acknowledgement.
        if (tp->rx_opt.sack_ok & 2)
            tp->lost_skb_hint = nullptr;
        tp->rx_opt.sack_ok &= (u8)~2;
        tp->reordering = (u8)dst_metric(d, RTAX_REORDERING);
    }
    if (!dst_metric(d, RTAX_RTT))
        goto reset;
    // An estimate no better than the initial RTO is no estimate.
    if (!tp->srtt && dst_metric(d, RTAX_RTT) < (TCP_TIMEOUT_INIT << 3))
        goto reset;
    if (dst_metric(d, RTAX_RTT) > tp->srtt) {
        tp->srtt = dst_metric(d, RTAX_RTT);
        tp->rtt_seq = tp->snd_nxt;
    }
    if (dst_metric(d, RTAX_RTTVAR) > tp->mdev) {
        tp->mdev = dst_metric(d, RTAX_RTTVAR);
        tp->mdev_max = tp->rttvar = max(tp->mdev, tcp_route_rto_min(d));
    }
    icsk->rto = tcp_bound_rto((tp->srtt >> 3) + tp->rttvar);
    // Without timestamps a short cached RTO cannot be checked again.
    if (icsk->rto < TCP_TIMEOUT_INIT && !tp->rx_opt.saw_tstamp)
        goto reset;
    goto cwnd;
reset:
    if (!tp->rx_opt.saw_tstamp && tp->srtt) {
        tp->srtt = 0;
        tp->mdev = tp->mdev_max = tp->rttvar = TCP_TIMEOUT_INIT;
        icsk->rto = TCP_TIMEOUT_INIT;
    }
cwnd:
    tp->snd_cwnd = tcp_route_initial_cwnd(sk, d);
    tp->snd_cwnd_stamp = tcp_time_stamp();
}
EXPORT_KSYM(tcp_metrics_load);

extern "C" void tcp_metrics_store(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    dst *d = sk->route_cache;
    if (sysctl_tcp_nometrics_save)
        return;
    tcp_neighbour_confirm(d);
    if (!d || !(d->entry_flags & DSTF_HOST))
        return;

    // Backed off, or never measured: what the route holds is stale.
    if (icsk->backoff || !tp->srtt) {
        if (!tcp_metric_locked(d, RTAX_RTT))
            tcp_metric_set(d, RTAX_RTT, 0);
        return;
    }
    u32 rtt = dst_metric(d, RTAX_RTT);
    int m = (int)rtt - (int)tp->srtt;
    if (!tcp_metric_locked(d, RTAX_RTT))
        tcp_metric_set(d, RTAX_RTT, m <= 0 ? tp->srtt : rtt - (u32)(m >> 3));
    if (!tcp_metric_locked(d, RTAX_RTTVAR)) {
        u32 v = (u32)(m < 0 ? -m : m) >> 1;
        if (v < tp->mdev)
            v = tp->mdev;
        u32 var = dst_metric(d, RTAX_RTTVAR);
        var = v >= var ? v : var - ((var - v) >> 2);
        tcp_metric_set(d, RTAX_RTTVAR, var);
    }

    u32 cwnd = tp->snd_cwnd, ssthresh = tp->snd_ssthresh;
    u32 m_ssthresh = dst_metric(d, RTAX_SSTHRESH), m_cwnd = dst_metric(d, RTAX_CWND);
    bool ssthresh_locked = tcp_metric_locked(d, RTAX_SSTHRESH), cwnd_locked = tcp_metric_locked(d, RTAX_CWND);
    if (tcp_in_initial_slowstart(tp)) {
        if (m_ssthresh && !ssthresh_locked && (cwnd >> 1) > m_ssthresh)
            tcp_metric_set(d, RTAX_SSTHRESH, cwnd >> 1);
        if (!cwnd_locked && cwnd > m_cwnd)
            tcp_metric_set(d, RTAX_CWND, cwnd);
    } else if (cwnd > ssthresh && icsk->ca_state == TCP_CA_Open) {
        // Still growing: it could take at least this much again.
        if (!ssthresh_locked)
            tcp_metric_set(d, RTAX_SSTHRESH, max(cwnd >> 1, ssthresh));
        if (!cwnd_locked)
            tcp_metric_set(d, RTAX_CWND, (m_cwnd + cwnd) >> 1);
    } else {
        if (!cwnd_locked)
            tcp_metric_set(d, RTAX_CWND, (m_cwnd + ssthresh) >> 1);
        if (m_ssthresh && !ssthresh_locked && ssthresh > m_ssthresh)
            tcp_metric_set(d, RTAX_SSTHRESH, ssthresh);
    }
    if (!tcp_metric_locked(d, RTAX_REORDERING) && dst_metric(d, RTAX_REORDERING) < tp->reordering &&
        tp->reordering != sysctl_tcp_reordering)
        tcp_metric_set(d, RTAX_REORDERING, tp->reordering);
}
EXPORT_KSYM(tcp_metrics_store);
