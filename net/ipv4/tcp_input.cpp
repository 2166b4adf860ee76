// TCP input processing: the services the sender calls (the route's initial
// window, entering the reduced-window state, the application-limited
// reduction).
//
// The receive path itself, ACK processing and the queues come with the
// rest of the input code.
#include <net/route.h>
#include <net/tcp.h>
#include <xumel/export.h>
#include <xumel/kernel.h>

#define RTAX_INITCWND 11

int sysctl_tcp_reordering = 3;
EXPORT_KSYM(sysctl_tcp_reordering);

extern "C" u32 tcp_route_initial_cwnd(const sock *sk, const dst *d) {
    const tcp_sock *tp = tcp_sk(sk);
    u32 cwnd = d ? dst_metric(d, RTAX_INITCWND) : 0;
    if (!cwnd) {
        if (tp->mss_cache > 1460)
            cwnd = 2;
        else
            cwnd = tp->mss_cache > 1095 ? 3 : 4;
    }
    return min(cwnd, tp->snd_cwnd_clamp);
}
EXPORT_KSYM(tcp_route_initial_cwnd);

extern "C" void tcp_cwr_enter(sock *sk, int set_ssthresh) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    tp->prior_ssthresh = 0;
    tp->bytes_acked = 0;
    if (icsk->ca_state < TCP_CA_CWR) {
        tp->undo_marker = 0;
        if (set_ssthresh)
            tp->snd_ssthresh = icsk->ca_ops->ssthresh(sk);
        tp->snd_cwnd = min(tp->snd_cwnd, tcp_packets_in_flight(tp) + 1);
        tp->snd_cwnd_cnt = 0;
        tp->high_seq = tp->snd_nxt;
        tp->snd_cwnd_stamp = tcp_time_stamp();
        if (tp->ecn_flags & TCP_ECN_OK)
            tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
        icsk->ca_state = TCP_CA_CWR;
        if (icsk->ca_ops->set_state)
            icsk->ca_ops->set_state(sk, TCP_CA_CWR);
    }
}
EXPORT_KSYM(tcp_cwr_enter);

extern "C" void tcp_cwnd_app_limited(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    if (tcp_csk(sk)->ca_state == TCP_CA_Open && !(sk->file_socket && test_bit(SOCK_NOSPACE, &sk->file_socket->flags))) {
        u32 win_used = max(tp->snd_cwnd_used, 2u);
        if (win_used < tp->snd_cwnd) {
            tp->snd_ssthresh = tcp_current_ssthresh(sk);
            tp->snd_cwnd = (tp->snd_cwnd + win_used) >> 1;
        }
        tp->snd_cwnd_used = 0;
    }
    tp->snd_cwnd_stamp = tcp_time_stamp();
}
EXPORT_KSYM(tcp_cwnd_app_limited);
