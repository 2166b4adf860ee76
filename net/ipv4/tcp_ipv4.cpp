// TCP over IPv4: the operation tables (the protocol record, the request and
// TIME-WAIT operations, the connection-socket operations of IPv4), the
// active open, the memory of peer timestamps, and the set-up and tear-down
// of a TCP socket; the checksum of outgoing segments.
#include <net/in.h>
#include <net/inetpeer.h>
#include <net/route.h>
#include <net/secure_seq.h>
#include <net/tcp.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/slab.h>
#include <xumel/time.h>

int sysctl_tcp_tw_reuse;
EXPORT_KSYM(sysctl_tcp_tw_reuse);

#define TCP_TIMEOUT_INIT (3 * HZ)
#define TCP_PAWS_MSL 60

extern "C" void tcp_v4_send_check(sock *sk, int len, skbuff *skb) {
    inet_sock *inet = inet_sk(sk);
    tcphdr *th = tcp_hdr(skb);
    if (skb->ip_summed == csum_offload) {
        th->check = (u16)~csum_tcpudp_magic(inet->saddr, inet->peer_addr, (u16)len, IPPROTO_TCP, 0);
        skb->csum_begin = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_field_off = offsetof(tcphdr, check);
    } else {
        u32 sum = csum_partial(th, (int)tcp_hdr_bytes(th), skb->csum);
        th->check = csum_tcpudp_magic(inet->saddr, inet->peer_addr, (u16)len, IPPROTO_TCP, sum);
    }
}
EXPORT_KSYM(tcp_v4_send_check);

// Least form until the receive path is built: the segment is dropped.
extern "C" int tcp_v4_do_rcv(sock *sk, skbuff *skb) {
    kfree_skb(skb);
    return 0;
}
EXPORT_KSYM(tcp_v4_do_rcv);

// Least form until the passive open is built: every SYN is dropped.
extern "C" int tcp_v4_conn_request(sock *sk, skbuff *skb) { return 0; }
EXPORT_KSYM(tcp_v4_conn_request);

// Least form until the passive open is built: no child is made.
extern "C" sock *tcp_v4_syn_recv_sock(sock *sk, skbuff *skb, request_sock *req, dst *d) {
    if (d)
        dst_release(d);
    return nullptr;
}
EXPORT_KSYM(tcp_v4_syn_recv_sock);

// Stores a recent timestamp and its stamp in the peer when they are newer
// than what it holds, or it has held them too long.
static void tcp_peer_stamp_update(inet_peer *peer, u32 ts_recent, u32 ts_recent_stamp) {
    if ((s32)(peer->peer_tcp_ts - ts_recent) <= 0 ||
        (peer->peer_tcp_ts_time + TCP_PAWS_MSL < get_seconds() && peer->peer_tcp_ts_time <= ts_recent_stamp)) {
        peer->peer_tcp_ts_time = ts_recent_stamp;
        peer->peer_tcp_ts = ts_recent;
    }
}

extern "C" int tcp_v4_remember_stamp(sock *sk) {
    inet_sock *inet = inet_sk(sk);
    tcp_sock *tp = tcp_sk(sk);
    rt_cache_entry *rt = (rt_cache_entry *)sk->route_cache;
    inet_peer *peer = nullptr;
    bool release = true;
    if (rt && rt->route_dst == inet->peer_addr) {
        if (!rt->route_peer)
            rt_bind_peer(rt, 1);
        peer = rt->route_peer;
        release = false;
    } else {
        peer = inet_peer_get(inet->peer_addr, 1);
    }
    if (!peer)
        return 0;
    tcp_peer_stamp_update(peer, tp->rx_opt.ts_recent, tp->rx_opt.ts_recent_stamp);
    if (release)
        inet_peer_release(peer);
    return 1;
}
EXPORT_KSYM(tcp_v4_remember_stamp);

extern "C" int tcp_v4_tw_peer_stamp(inet_twsk *tw) {
    inet_peer *peer = inet_peer_get(tw->daddr, 1);
    if (!peer)
        return 0;
    const tcp_timewait *tcptw = (const tcp_timewait *)tw;
    tcp_peer_stamp_update(peer, tcptw->tw_ts_recent, (u32)tcptw->tw_ts_recent_stamp);
    inet_peer_release(peer);
    return 1;
}
EXPORT_KSYM(tcp_v4_tw_peer_stamp);

extern "C" int tcp_twsk_unique(sock *sk, inet_twsk *tw, void *twp) {
    const tcp_timewait *tcptw = (const tcp_timewait *)tw;
    tcp_sock *tp = tcp_sk(sk);
    if (tcptw->tw_ts_recent_stamp &&
        (!twp || (sysctl_tcp_tw_reuse && get_seconds() - (unsigned long)tcptw->tw_ts_recent_stamp > 1))) {
        // Past the old connection's sequence space by more than a window.
        tp->write_seq = tcptw->tw_snd_nxt + 65535 + 2;
        if (tp->write_seq == 0)
            tp->write_seq = 1;
        tp->rx_opt.ts_recent = tcptw->tw_ts_recent;
        tp->rx_opt.ts_recent_stamp = (u32)tcptw->tw_ts_recent_stamp;
        sock_hold((sock *)tw);
        return 1;
    }
    return 0;
}
EXPORT_KSYM(tcp_twsk_unique);

const inet_csk_af_ops ipv4_specific = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .conn_request = tcp_v4_conn_request,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .remember_stamp = tcp_v4_remember_stamp,
    .net_header_len = sizeof(iphdr),
    .sockaddr_len = sizeof(sockaddr_in),
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .addr2sockaddr = inet_csk_addr2sockaddr,
    .bind_conflict = inet_csk_bind_conflict,
};
EXPORT_KSYM(ipv4_specific);

extern "C" int tcp_v4_sock_setup(sock *sk) {
    inet_csk *icsk = tcp_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    skb_queue_head_init(&tp->out_of_order_queue);
    skb_queue_head_init(&tp->ucopy.prequeue);
    tp->ucopy.task = nullptr;
    tp->ucopy.memory = 0;
    tcp_init_xmit_timers(sk);
    icsk->rto = TCP_TIMEOUT_INIT;
    tp->mdev = TCP_TIMEOUT_INIT;
    tp->snd_cwnd = 2;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->snd_cwnd_clamp = ~0u;
    tp->mss_cache = TCP_MSS_DEFAULT;
    tp->reordering = (u8)sysctl_tcp_reordering;
    icsk->ca_ops = &tcp_init_congestion_ops;
    sk->sk_state = TCP_CLOSE;
    sk->on_write_space = sk_stream_write_space;
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    icsk->af_ops = &ipv4_specific;
    icsk->sync_mss = tcp_sync_mss;
    sk->sndbuf_limit = sysctl_tcp_wmem[1];
    sk->rcvbuf_limit = sysctl_tcp_rmem[1];
    local_bh_disable();
    tcp_sockets_allocated++;
    local_bh_enable();
    return 0;
}
EXPORT_KSYM(tcp_v4_sock_setup);

extern "C" void tcp_v4_destroy_sock(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk_clear_xmit_timers(sk);
    tcp_cong_socket_release(sk);
    tcp_write_queue_purge(sk);
    sk_mem_reclaim(sk);
    __skb_queue_purge(&tp->out_of_order_queue);
    __skb_queue_purge(&tp->ucopy.prequeue);
    if (tcp_csk(sk)->bind_hash)
        inet_put_port(sk);
    if (sk->send_page) {
        put_page(sk->send_page);
        sk->send_page = nullptr;
    }
    local_bh_disable();
    tcp_sockets_allocated--;
    local_bh_enable();
}
EXPORT_KSYM(tcp_v4_destroy_sock);

request_sock_handlers tcp_request_ops = {
    .family = AF_INET,
    .obj_size = sizeof(tcp_request),
};
EXPORT_KSYM(tcp_request_ops);

timewait_sock_handlers tcp_timewait_ops = {
    .obj_size = sizeof(tcp_timewait),
    .unique = tcp_twsk_unique,
};
EXPORT_KSYM(tcp_timewait_ops);

proto tcp_prot = {
    .init = tcp_v4_sock_setup,
    .destroy = tcp_v4_destroy_sock,
    .do_backlog = tcp_v4_do_rcv,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .get_port = inet_csk_get_port,
    .on_memory_pressure = tcp_enter_memory_pressure,
    .pages_charged = &tcp_memory_allocated,
    .socket_count = &tcp_sockets_allocated,
    .pressure_flag = &tcp_memory_pressure,
    .mem_limits = sysctl_tcp_mem,
    .wmem_limits = sysctl_tcp_wmem,
    .rmem_limits = sysctl_tcp_rmem,
    .max_hdr_len = MAX_TCP_HEADER,
    .record_size = sizeof(tcp_sock),
    .slab_mode = CACHE_DESTROY_BY_RCU,
    .orphans = &tcp_orphan_count,
    .request_handlers = &tcp_request_ops,
    .timewait_handlers = &tcp_timewait_ops,
    .hash_tables = &tcp_hashinfo,
    .name = "TCP",
};
EXPORT_KSYM(tcp_prot);
