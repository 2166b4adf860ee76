// TCP sockets of the test's own protocol record whose segments are kept
// on a queue instead of being sent, with the data queued by hand.
#pragma once

#include <net/tcp.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/xtest.h>

namespace {

// Gives TCP tests sockets that need no network: segments handed to the address family's output
// operation land on one shared queue, where a test takes them off and inspects them. One fixture
// builds an established connection by filling in its fields and can place data on the write queue,
// unsent or marked as in flight. Another runs TCP's own socket setup and teardown. The queue and
// the transmit result are globals, so fixtures that use them must not overlap.
skb_queue xt_tcp_kept;
// What the output operation reports; the segment is kept even when a test sets an error here.
int xt_tcp_xmit_result;

int xt_tcp_keep(skbuff *skb, int) {
    __skb_queue_tail(&xt_tcp_kept, skb);
    return xt_tcp_xmit_result;
}
void xt_tcp_no_check(sock *, int, skbuff *) {}

const inet_csk_af_ops xt_tcp_af_ops = {
    .queue_xmit = xt_tcp_keep,
    .send_check = xt_tcp_no_check,
    .net_header_len = 20,
};

proto xt_tcp_proto;

// Serves both timers: expiry resends nothing and sends no ACK, it only drops a socket reference.
void xt_tcp_timer_done(unsigned long data) { sock_put((sock *)data); }

struct xt_tcp_sock {
    sock *sk = nullptr;
    tcp_sock *tp = nullptr;
    inet_csk *icsk = nullptr;

    // An established connection: MSS 1460, window 10, the peer's window
    // 64 KB, nothing sent yet.
    xt_tcp_sock() {
        // Resets the list head without freeing anything, so an earlier user must have purged its
        // segments.
        skb_queue_head_init(&xt_tcp_kept);
        xt_tcp_xmit_result = 0;
        xt_tcp_proto.record_size = sizeof(tcp_sock);
        xt_tcp_proto.max_hdr_len = MAX_TCP_HEADER;
        xt_tcp_proto.on_memory_pressure = tcp_enter_memory_pressure;
        sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &xt_tcp_proto);
        // On failure sk, tp and icsk all stay null; a test checks sk before using the others.
        if (!sk)
            return;
        sock_init_data(nullptr, sk);
        sk->sock_type = SOCK_STREAM;
        sk->ip_protocol = IPPROTO_TCP;
        sk->sk_state = TCP_ESTABLISHED;
        tp = tcp_sk(sk);
        icsk = tcp_csk(sk);
        icsk->af_ops = &xt_tcp_af_ops;
        icsk->ca_ops = &tcp_reno_ops;
        icsk->rto = HZ;
        icsk->ack.rcv_mss = 1460;
        icsk->ack.ato = TCP_ATO_MIN;
        setup_timer(&icsk->retransmit_timer, xt_tcp_timer_done, (unsigned long)sk);
        setup_timer(&icsk->delack_timer, xt_tcp_timer_done, (unsigned long)sk);
        inet_sk(sk)->source_port = htons(5001);
        inet_sk(sk)->peer_port = htons(80);
        tp->tcp_header_len = sizeof(tcphdr);
        tp->rx_opt.mss_clamp = 1460;
        tp->advmss = 1460;
        tp->mss_cache = 1460;
        tp->snd_cwnd = 10;
        tp->snd_cwnd_clamp = ~0u;
        tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
        tp->reordering = 3;
        // Equal sequence numbers mean nothing is queued, in flight or urgent.
        tp->write_seq = tp->snd_nxt = tp->snd_una = tp->pushed_seq = tp->snd_up = 1000;
        tp->snd_wnd = tp->max_window = 65535;
        tp->rcv_nxt = tp->rcv_wup = 5000;
        tp->rcv_wnd = 5840;
        tp->window_clamp = 65535;
        tp->rcv_ssthresh = 65535;
        tp->lsndtime = tcp_time_stamp();
        tp->snd_cwnd_stamp = tcp_time_stamp();
        icsk->ack.lrcvtime = tcp_time_stamp() - HZ;
    }
    ~xt_tcp_sock() {
        if (!sk)
            return;
        // The timers carry the bare socket pointer, so they are stopped before the socket is
        // freed.
        sk_stop_timer(sk, &icsk->retransmit_timer);
        sk_stop_timer(sk, &icsk->delack_timer);
        // Kept segments can still be charged to the socket, and freeing them lowers that charge,
        // so they go before sk_free.
        skb_queue_purge(&xt_tcp_kept);
        __skb_queue_purge(&sk->tx_queue);
        // It could still point at a segment the purge just freed.
        sk->send_head = nullptr;
        sk_free(sk);
    }

    // Queues len bytes of data as one segment (whole TSO sizes allowed).
    skbuff *queue(unsigned len, u8 flags = TCPHDR_ACK) {
        skbuff *skb = tcp_segment_alloc(sk, (int)len, GFP_KERNEL);
        if (!skb)
            return nullptr;
        memset(skb_put(skb, len), 0x5a, len);
        skb->ip_summed = csum_offload;
        tcp_segment_cb *tcb = TCP_SKB_CB(skb);
        tcb->seq = tp->write_seq;
        // A FIN takes one sequence number: 100 bytes queued at 1000 end at 1100, or at 1101 with
        // FIN.
        tcb->end_seq = tp->write_seq + len + ((flags & TCPHDR_FIN) ? 1 : 0);
        tcb->flags = flags;
        tcb->sacked = 0;
        // Counts packets by MSS, so 4380 bytes at 1460 make one buffer of three packets.
        tcp_segment_tso_count_set(sk, skb, tp->mss_cache);
        tcp_add_write_queue_tail(sk, skb);
        sk->wmem_queued += (int)skb->mem_charge;
        tp->write_seq = tcb->end_seq;
        return skb;
    }
    // One segment of len bytes sent and not acknowledged.
    skbuff *sent_segment(unsigned len) {
        skbuff *skb = queue(len);
        if (!skb)
            return nullptr;
        // Only the bookkeeping of a send: the segment stays on the write queue and never reaches
        // the kept queue. Segments queued earlier and still unsent would be passed over uncounted.
        tcp_advance_send_head(sk, skb);
        tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
        tp->packets_out += (u32)tcp_skb_pcount(skb);
        TCP_SKB_CB(skb)->when = tcp_time_stamp();
        return skb;
    }
    // The segments kept so far, taken off the kept queue one at a time.
    static skbuff *sent() { return __skb_dequeue(&xt_tcp_kept); }
    static unsigned sent_count() { return skb_queue_len(&xt_tcp_kept); }
};

// Runs with CAP_NET_ADMIN lowered while it lives.
struct xt_without_net_admin {
    xt_without_net_admin() { set(false); }
    // Raises the capability instead of restoring a saved value, so the end of a nested instance
    // already gives it back.
    ~xt_without_net_admin() { set(true); }
    static void set(bool on) {
        // Credentials are changed on a private copy, which commit_creds then installs.
        cred *n = prepare_creds();
        if (!n)
            return;
        if (on)
            cap_raise(n->cap_effective, CAP_NET_ADMIN);
        else
            cap_lower(n->cap_effective, CAP_NET_ADMIN);
        commit_creds(n);
    }
};

// A socket of TCP's own record as creation leaves it.
struct xt_tcp_v4_sock {
    sock *sk;
    xt_tcp_v4_sock() {
        sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &tcp_prot);
        if (!sk)
            return;
        sock_init_data(nullptr, sk);
        sk->sock_type = SOCK_STREAM;
        sk->ip_protocol = IPPROTO_TCP;
        tcp_v4_sock_setup(sk);
    }
    ~xt_tcp_v4_sock() {
        if (!sk)
            return;
        // Tests write sk_state directly, so the socket can arrive here in many states; one already
        // closed skips the transition.
        if (sk->sk_state != TCP_CLOSE)
            tcp_set_state(sk, TCP_CLOSE);
        tcp_v4_destroy_sock(sk);
        // The options and the route are released while the record holding their pointers still
        // exists.
        kfree(inet_sk(sk)->ip_options_set);
        if (sk->route_cache)
            dst_release(sk->route_cache);
        sk->route_cache = nullptr;
        sk_free(sk);
    }
};

} // namespace
