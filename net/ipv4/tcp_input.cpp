// TCP input processing: option parsing, the first estimate of the peer's
// segment size, and the services the sender calls (the route's initial
// window, entering the reduced-window state, the application-limited
// reduction).
//
// The receive path itself, ACK processing and the queues come with the
// rest of the input code.
#include <net/route.h>
#include <net/tcp.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <net/utils.h>

#define RTAX_INITCWND 11

int sysctl_tcp_reordering = 3;
EXPORT_KSYM(sysctl_tcp_reordering);
int sysctl_tcp_ecn = 2;
EXPORT_KSYM(sysctl_tcp_ecn);

extern "C" void tcp_parse_options(skbuff *skb, tcp_rx_options *opt_rx, int estab) {
    const tcphdr *th = tcp_hdr(skb);
    int length = (int)tcp_hdr_bytes(th) - (int)sizeof(tcphdr);
    const u8 *ptr = (const u8 *)(th + 1);
    bool syn = th->flags & TCPHDR_SYN;
    opt_rx->saw_tstamp = 0;
    while (length > 0) {
        int opcode = *ptr++;
        if (opcode == 0)
            return;
        if (opcode == TCPOPT_NOP) {
            length--;
            continue;
        }
        if (length < 2)
            return;
        int opsize = *ptr++;
        if (opsize < 2 || opsize > length)
            return;
        switch (opcode) {
        case TCPOPT_MSS:
            if (opsize == 4 && syn && !estab) {
                u16 in_mss = (u16)(ptr[0] << 8 | ptr[1]);
                if (in_mss) {
                    if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
                        in_mss = opt_rx->user_mss;
                    opt_rx->mss_clamp = in_mss;
                }
            }
            break;
        case TCPOPT_WINDOW:
            if (opsize == 3 && syn && !estab && sysctl_tcp_window_scaling) {
                u8 wscale = *ptr;
                opt_rx->wscale_ok = 1;
                if (wscale > TCP_MAX_WSCALE) {
                    if (net_ratelimit())
                        printk(KERN_INFO "tcp_parse_options: Illegal window scaling value %d >14 received.\n",
                               wscale);
                    wscale = TCP_MAX_WSCALE;
                }
                opt_rx->snd_wscale = wscale;
            }
            break;
        case TCPOPT_SACK_PERM:
            if (opsize == 2 && syn && !estab && sysctl_tcp_sack) {
                opt_rx->sack_ok = 1;
                opt_rx->dsack = 0;
                opt_rx->num_sacks = 0;
            }
            break;
        case TCPOPT_SACK:
            // Where the blocks are, for the ACK processing.
            if (opsize >= 10 && (opsize - 2) % 8 == 0 && opt_rx->sack_ok)
                TCP_SKB_CB(skb)->sacked = (u8)((ptr - 2) - (const u8 *)th);
            break;
        case TCPOPT_TIMESTAMP:
            if (opsize == 10 && ((estab && opt_rx->tstamp_ok) || (!estab && sysctl_tcp_timestamps))) {
                opt_rx->saw_tstamp = 1;
                opt_rx->rcv_tsval = (u32)ptr[0] << 24 | (u32)ptr[1] << 16 | (u32)ptr[2] << 8 | ptr[3];
                opt_rx->rcv_tsecr = (u32)ptr[4] << 24 | (u32)ptr[5] << 16 | (u32)ptr[6] << 8 | ptr[7];
            }
            break;
        }
        ptr += opsize - 2;
        length -= opsize;
    }
}
EXPORT_KSYM(tcp_parse_options);

extern "C" void tcp_initialize_rcv_mss(sock *sk) {
    const tcp_sock *tp = tcp_sk(sk);
    u32 hint = min(tp->mss_cache, (u32)tp->advmss);
    hint = min(hint, tp->rcv_wnd / 2);
    hint = min(hint, 536u);
    tcp_csk(sk)->ack.rcv_mss = (u16)max(hint, 88u);
}
EXPORT_KSYM(tcp_initialize_rcv_mss);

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

extern "C" void tcp_autotune_rcvbuf(sock *sk) {}
EXPORT_KSYM(tcp_autotune_rcvbuf);

extern "C" void tcp_fast_path_check(sock *sk) {}
EXPORT_KSYM(tcp_fast_path_check);

extern "C" int tcp_rcv_established(sock *sk, skbuff *skb, const tcphdr *th, unsigned len) {
    kfree_skb(skb);
    return 0;
}
EXPORT_KSYM(tcp_rcv_established);

extern "C" int tcp_rcv_state_process(sock *sk, skbuff *skb, const tcphdr *th, unsigned len) {
    kfree_skb(skb);
    return 0;
}
EXPORT_KSYM(tcp_rcv_state_process);

extern "C" void tcp_simple_retransmit(sock *sk) {}
EXPORT_KSYM(tcp_simple_retransmit);
