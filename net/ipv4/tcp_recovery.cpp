// The congestion state machine: loss entry after a timeout.
#include <net/tcp.h>
#include "tcp_internal.h"

extern "C" void tcp_zero_retrans_counts(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    tp->retrans_out = tp->lost_out = tp->sacked_out = tp->fackets_out = 0;
}

extern "C" void tcp_begin_loss(sock *sk, int how) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    if (icsk->ca_state <= TCP_CA_Disorder || (icsk->ca_state == TCP_CA_Loss && !icsk->retransmits)) {
        tp->prior_ssthresh = tcp_current_ssthresh(sk);
        tp->snd_ssthresh = icsk->ca_ops->ssthresh(sk);
        tcp_ca_event(sk, CA_EVENT_LOSS);
    }
    tp->snd_cwnd = 1;
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd_stamp = tcp_time_stamp();
    if (!how)
        tp->undo_marker = tp->snd_una;
    icsk->ca_state = TCP_CA_Loss;
    tp->high_seq = tp->snd_nxt;
}

extern "C" int tcp_frto_allowed(sock *sk) { return 0; }

extern "C" void tcp_begin_frto(sock *sk) { tcp_begin_loss(sk, 0); }

extern "C" void tcp_ca_alert(sock *sk, int pkts_acked, int flag) {}
extern "C" void tcp_open_or_disorder(sock *sk) {}
extern "C" int tcp_frto_step(sock *sk, int flag) { return 0; }
