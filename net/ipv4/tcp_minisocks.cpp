// TCP's TIME-WAIT sockets and the children of listeners: the death row of
// every TCP TIME-WAIT socket, the answers a TIME-WAIT socket gives, the move
// of a closing connection into TIME-WAIT, the check of the segment that
// completes a handshake and the child it makes.
#include <net/inet_hashtables.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <net/utils.h>
#include <xumel/export.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/time.h>

// Handles the two ends of a TCP connection's life. At the close, tcp_enter_time_wait copies what
// late segments need from the full socket into a small one on tcp_death_row, and
// tcp_timewait_state_process then judges each arriving segment against that copy. At the open,
// tcp_check_req judges a segment against a pending request, and a good final ACK yields a child
// whose TCP state tcp_create_openreq_child fills in; tcp_child_process then runs the segment
// through that child. Both judges share the same timestamp and window tests.
#define TCP_TIMEWAIT_LEN (60 * HZ)
#define TCP_TIMEOUT_INIT (3 * HZ)
// A recent timestamp older than 24 days no longer rejects (seconds).
#define TCP_PAWS_24DAYS (60 * 60 * 24 * 24)
// An RST is not held to a timestamp older than this (seconds).
#define TCP_PAWS_MSL 60

inet_twdr tcp_death_row;
EXPORT_KSYM(tcp_death_row);

int sysctl_tcp_syncookies;
EXPORT_KSYM(sysctl_tcp_syncookies);
// When non-zero, an RST at the expected sequence no longer ends TIME_WAIT; it restarts the timer
// like a duplicate of the last segment.
int sysctl_tcp_rfc1337;
EXPORT_KSYM(sysctl_tcp_rfc1337);
int sysctl_tcp_abort_on_overflow;
EXPORT_KSYM(sysctl_tcp_abort_on_overflow);

// Whether a segment's timestamp is older than the remembered one.
static bool tcp_paws_reject(const tcp_rx_options *rx, bool rst) {
    if (!rx->saw_tstamp)
        return false;
    // The signed difference keeps the order right when the timestamp clock wraps: with 5
    // remembered and 0xfffffff0 arriving, the result is 21, so the segment is older. An equal
    // timestamp passes.
    if ((s32)(rx->ts_recent - rx->rcv_tsval) <= 0)
        return false;
    unsigned long now = get_seconds();
    if (now >= (unsigned long)rx->ts_recent_stamp + TCP_PAWS_24DAYS)
        return false;
    if (rst && now >= (unsigned long)rx->ts_recent_stamp + TCP_PAWS_MSL)
        return false;
    return true;
}

// Whether [seq, end_seq) touches the window [s_win, e_win].
static bool tcp_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win) {
    // Accepts a segment at the left edge whatever its length, so one still passes when the window
    // is zero.
    if (seq == s_win)
        return true;
    if (after(end_seq, s_win) && before(seq, e_win))
        return true;
    // A segment of no length may sit exactly on the right edge. For the window 100 to 200, an
    // empty segment at 200 passes, while one from 200 to 201 does not.
    return seq == e_win && seq == end_seq;
}

// Also drops the caller's reference, so the socket must not be touched afterwards.
static void tcp_tw_kill(inet_twsk *tw) {
    inet_twsk_deschedule(tw, &tcp_death_row);
    inet_twsk_put(tw);
}

// The result tells who owns the reference the caller came with. TCP_TW_SUCCESS and TCP_TW_RST
// return with it dropped; TCP_TW_ACK and TCP_TW_SYN return with it still held, for the caller to
// use the socket and then release it.
extern "C" int tcp_timewait_state_process(inet_twsk *tw, skbuff *skb, const tcphdr *th) {
    tcp_timewait *tcptw = (tcp_timewait *)tw;
    const tcp_segment_cb *tcb = TCP_SKB_CB(skb);
    tcp_rx_options tmp_opt = {};
    bool paws_reject = false;
    bool rst = th->flags & TCPHDR_RST, syn = th->flags & TCPHDR_SYN, ack = th->flags & TCPHDR_ACK;
    // A data offset of 5 words is a bare header with no options. When parsing is skipped,
    // saw_tstamp stays false, which also keeps the later branches from storing a timestamp.
    if ((th->doff_res >> 4) > 5 && tcptw->tw_ts_recent_stamp) {
        tcp_parse_options(skb, &tmp_opt, 0);
        if (tmp_opt.saw_tstamp) {
            tmp_opt.ts_recent = tcptw->tw_ts_recent;
            tmp_opt.ts_recent_stamp = (u32)tcptw->tw_ts_recent_stamp;
            paws_reject = tcp_paws_reject(&tmp_opt, rst);
        }
    }

    if (tw->substate == TCP_FIN_WAIT2) {
        // The orphan's FIN is out; the peer's is awaited.
        if (paws_reject ||
            !tcp_in_window(tcb->seq, tcb->end_seq, tcptw->tw_rcv_nxt, tcptw->tw_rcv_nxt + tcptw->tw_rcv_wnd))
            return TCP_TW_ACK;
        if (rst) {
            tcp_tw_kill(tw);
            return TCP_TW_SUCCESS;
        }
        if (syn && !before(tcb->seq, tcptw->tw_rcv_nxt))
            goto kill_with_rst;
        // Without an ACK, or with nothing beyond what was already received, the segment is dropped
        // silently and the timer is left alone.
        if (!ack || !after(tcb->end_seq, tcptw->tw_rcv_nxt) || tcb->end_seq == tcb->seq) {
            inet_twsk_put(tw);
            return TCP_TW_SUCCESS;
        }
        // Only the FIN may come; new data resets.
        if (!(th->flags & TCPHDR_FIN) || tcb->end_seq != tcptw->tw_rcv_nxt + 1) {
        kill_with_rst:
            tcp_tw_kill(tw);
            return TCP_TW_RST;
        }
        // With 1000 expected, a bare FIN ends at 1001 and gets here. Moving tw_rcv_nxt past it
        // makes a retransmitted FIN fall below the window later, where the last branch answers it
        // with an ACK and restarts the timer.
        tw->substate = TCP_TIME_WAIT;
        tcptw->tw_rcv_nxt = tcb->end_seq;
        if (tmp_opt.saw_tstamp) {
            tcptw->tw_ts_recent_stamp = (long)get_seconds();
            tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
        }
        // With recycling on and the peer's timestamp remembered, the wait is tw->timeout, which
        // tcp_enter_time_wait set; otherwise it is the full minute.
        if (tw->addr_family == AF_INET && tcp_death_row.sysctl_tw_recycle && tcptw->tw_ts_recent_stamp &&
            tcp_v4_tw_peer_stamp(tw))
            inet_twsk_schedule(tw, &tcp_death_row, tw->timeout, TCP_TIMEWAIT_LEN);
        else
            inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
        return TCP_TW_ACK;
    }

    // TIME_WAIT proper: a duplicate of the last segment, or an RST, in
    // the window.
    if (!paws_reject && tcb->seq == tcptw->tw_rcv_nxt && (tcb->seq == tcb->end_seq || rst)) {
        if (rst && !sysctl_tcp_rfc1337) {
            tcp_tw_kill(tw);
            return TCP_TW_SUCCESS;
        }
        inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
        if (tmp_opt.saw_tstamp) {
            tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
            tcptw->tw_ts_recent_stamp = (long)get_seconds();
        }
        inet_twsk_put(tw);
        return TCP_TW_SUCCESS;
    }

    // Out of window. A new connection's SYN past the old sequence space,
    // or with a newer timestamp, may take the pair over.
    if (syn && !rst && !ack && !paws_reject &&
        (after(tcb->seq, tcptw->tw_rcv_nxt) ||
         (tmp_opt.saw_tstamp && (s32)(tcptw->tw_ts_recent - tmp_opt.rcv_tsval) < 0))) {
        // Starts the new connection beyond the largest unscaled window of the old one: a
        // tw_snd_nxt of 1000 gives 66537. The sum may wrap to zero, which is replaced by 1. The
        // value travels to the caller in the buffer's control block.
        u32 isn = tcptw->tw_snd_nxt + 65535 + 2;
        if (isn == 0)
            isn = 1;
        TCP_SKB_CB(skb)->when = isn;
        return TCP_TW_SYN;
    }
    if (paws_reject)
        NET_INC_STATS_BH(tw->netns, EXT_MIB_PAWSESTABREJECTED);
    // An RST gets no answer. Other segments are acknowledged, but only an old timestamp or an ACK
    // flag extends the wait, so a stray SYN does not.
    if (!rst) {
        if (paws_reject || ack)
            inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
        return TCP_TW_ACK;
    }
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
}
EXPORT_KSYM(tcp_timewait_state_process);

// The state is TCP_TIME_WAIT or the substate to wait in, and timeo is in jiffies. If no small
// socket can be had, the connection closes at once without a wait. The full socket is finished in
// either case.
extern "C" void tcp_enter_time_wait(sock *sk, int state, int timeo) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    bool recycle_ok = false;
    if (tcp_death_row.sysctl_tw_recycle && tp->rx_opt.ts_recent_stamp)
        recycle_ok = icsk->af_ops->remember_stamp(sk);
    inet_twsk *tw = nullptr;
    // The hashes' and the death row's locks are taken by softirqs too.
    local_bh_disable();
    if (tcp_death_row.tw_count < tcp_death_row.sysctl_max_tw_buckets)
        tw = inet_twsk_alloc(sk, state);
    if (tw) {
        tcp_timewait *tcptw = (tcp_timewait *)tw;
        // 3.5 times the retransmission time-out.
        const int rto = (int)((icsk->rto << 2) - (icsk->rto >> 1));
        tw->rcv_wscale = tp->rx_opt.rcv_wscale;
        tcptw->tw_rcv_nxt = tp->rcv_nxt;
        tcptw->tw_snd_nxt = tp->snd_nxt;
        tcptw->tw_rcv_wnd = tcp_receive_window(tp);
        tcptw->tw_ts_recent = tp->rx_opt.ts_recent;
        tcptw->tw_ts_recent_stamp = tp->rx_opt.ts_recent_stamp;
        // Makes the small socket visible to lookups, so the sequence, window and timestamp fields
        // above must be filled in first.
        __inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
        // The wait is never shorter than 3.5 time-outs: an rto of 200 ticks gives 800 - 100 = 700.
        if (timeo < rto)
            timeo = rto;
        if (recycle_ok) {
            tw->timeout = rto;
        } else {
            tw->timeout = TCP_TIMEWAIT_LEN;
            if (state == TCP_TIME_WAIT)
                timeo = TCP_TIMEWAIT_LEN;
        }
        inet_twsk_schedule(tw, &tcp_death_row, timeo, TCP_TIMEWAIT_LEN);
        inet_twsk_put(tw);
    } else if (net_msg_warn && net_ratelimit()) {
        printk(KERN_INFO "TCP: time wait bucket table overflow\n");
    }
    local_bh_enable();
    // Reads the socket's route and its RTT and window estimates, so it comes before tcp_done.
    tcp_metrics_store(sk);
    tcp_done(sk);
}
EXPORT_KSYM(tcp_enter_time_wait);

extern "C" void tcp_twsk_destructor(inet_twsk *tw) {}
EXPORT_KSYM(tcp_twsk_destructor);

// The caller passes in prev the link that points at req. The request itself is not freed here.
extern "C" void tcp_syn_table_unlink(sock *sk, request_sock *req, request_sock **prev) {
    request_sock_queue *queue = &tcp_csk(sk)->accept_queue;
    listen_sock *lopt = queue->listen_opt;
    {
        write_guard g(&queue->syn_wait_lock);
        *prev = req->dl_next;
    }
    // qlen_young counts only requests whose SYN-ACK was never retransmitted, so an older one must
    // not be taken off it again.
    if (req->retrans == 0)
        lopt->qlen_young--;
    // The listener's keepalive timer has no work left once the last pending request is gone.
    if (--lopt->qlen == 0)
        inet_csk_delete_keepalive_timer(sk);
}
EXPORT_KSYM(tcp_syn_table_unlink);

// Returns null if the clone fails, with the request unchanged. Otherwise it overwrites the cloned
// state with what the handshake agreed on.
extern "C" sock *tcp_create_openreq_child(sock *sk, request_sock *req, skbuff *skb) {
    sock *newsk = inet_csk_clone(sk, req, GFP_ATOMIC);
    if (!newsk)
        return nullptr;
    const inet_request_sock *ireq = inet_rsk(req);
    const tcp_request *treq = tcp_rsk(req);
    inet_csk *newicsk = tcp_csk(newsk);
    tcp_sock *newtp = tcp_sk(newsk);

    newtp->pred_flags = 0;
    // Each SYN takes one sequence number, so both directions start one past their initial
    // sequence: an snt_isn of 5000 makes 5001 the first byte to send.
    newtp->rcv_wup = newtp->copied_seq = newtp->rcv_nxt = treq->rcv_isn + 1;
    newtp->snd_sml = newtp->snd_una = newtp->snd_nxt = newtp->snd_up = treq->snt_isn + 1;
    skb_queue_head_init(&newtp->ucopy.prequeue);
    newtp->ucopy.task = nullptr;
    newtp->ucopy.memory = 0;
    newtp->snd_wl1 = treq->rcv_isn;
    newtp->srtt = 0;
    newtp->mdev = TCP_TIMEOUT_INIT;
    newicsk->rto = TCP_TIMEOUT_INIT;
    newtp->packets_out = 0;
    newtp->retrans_out = 0;
    newtp->sacked_out = 0;
    newtp->fackets_out = 0;
    newtp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    newtp->snd_cwnd = 2;
    newtp->snd_cwnd_cnt = 0;
    newtp->bytes_acked = 0;
    newtp->frto_counter = 0;
    newtp->frto_highmark = 0;
    newicsk->ca_ops = &tcp_init_congestion_ops;
    newicsk->ca_state = TCP_CA_Open;
    if (newicsk->ca_ops->set_state)
        newicsk->ca_ops->set_state(newsk, TCP_CA_Open);
    tcp_init_xmit_timers(newsk);
    skb_queue_head_init(&newtp->out_of_order_queue);
    newtp->write_seq = newtp->pushed_seq = treq->snt_isn + 1;
    newtp->rx_opt.saw_tstamp = 0;
    newtp->rx_opt.dsack = 0;
    newtp->rx_opt.num_sacks = 0;
    newtp->urg_data = 0;

    if (sock_flag(newsk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(newsk, newtp->keepalive_time ? newtp->keepalive_time
                                                                    : (unsigned)sysctl_tcp_keepalive_time);

    newtp->rx_opt.tstamp_ok = ireq->tstamp_ok;
    newtp->rx_opt.sack_ok = ireq->sack_ok;
    // Bit 2 marks forward acknowledgement; tcp_metrics_load clears it when the route has seen
    // reordering.
    if (newtp->rx_opt.sack_ok && sysctl_tcp_fack)
        newtp->rx_opt.sack_ok |= 2;
    newtp->window_clamp = treq->window_clamp;
    newtp->rcv_ssthresh = newtp->rcv_wnd = treq->rcv_wnd;
    newtp->rx_opt.wscale_ok = ireq->wscale_ok;
    if (newtp->rx_opt.wscale_ok) {
        newtp->rx_opt.snd_wscale = ireq->snd_wscale;
        newtp->rx_opt.rcv_wscale = ireq->rcv_wscale;
    } else {
        // Without scaling the 16-bit window field cannot offer more than 65535, so the clamp is
        // lowered to match.
        newtp->rx_opt.snd_wscale = newtp->rx_opt.rcv_wscale = 0;
        if (newtp->window_clamp > 65535)
            newtp->window_clamp = 65535;
    }
    // Needs snd_wscale settled above, as this segment's window is already scaled: a field of 502
    // with a shift of 7 means 64256 bytes.
    newtp->snd_wnd = (u32)ntohs(tcp_hdr(skb)->window) << newtp->rx_opt.snd_wscale;
    newtp->max_window = newtp->snd_wnd;

    if (newtp->rx_opt.tstamp_ok) {
        newtp->rx_opt.ts_recent = treq->ts_recent;
        newtp->rx_opt.ts_recent_stamp = (u32)get_seconds();
        newtp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
    } else {
        newtp->rx_opt.ts_recent_stamp = 0;
        newtp->tcp_header_len = sizeof(tcphdr);
    }
    // Takes the segment as a hint of the peer's segment size only if it carries at least
    // TCP_MSS_DEFAULT bytes after the header.
    if (skb->len >= TCP_MSS_DEFAULT + newtp->tcp_header_len)
        newicsk->ack.last_seg_size = (u16)(skb->len - newtp->tcp_header_len);
    newtp->rx_opt.mss_clamp = treq->mss;
    newtp->ecn_flags = ireq->ecn_ok ? TCP_ECN_OK : 0;
    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_PASSIVEOPENS);
    return newsk;
}
EXPORT_KSYM(tcp_create_openreq_child);

// Returns the new child when the handshake completes, the listener itself when the ACK number is
// wrong, and null when the segment has been dealt with. After null the request may have been
// freed, so the caller must not use it.
extern "C" sock *tcp_check_req(sock *sk, skbuff *skb, request_sock *req, request_sock **prev) {
    const tcphdr *th = tcp_hdr(skb);
    const tcp_segment_cb *tcb = TCP_SKB_CB(skb);
    tcp_request *treq = tcp_rsk(req);
    inet_csk *icsk = tcp_csk(sk);
    u8 flg = th->flags & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
    tcp_rx_options tmp_opt = {};
    bool paws_reject = false;
    if ((th->doff_res >> 4) > 5) {
        tcp_parse_options(skb, &tmp_opt, 0);
        if (tmp_opt.saw_tstamp) {
            tmp_opt.ts_recent = treq->ts_recent;
            // The request keeps no stamp: as old as its SYN-ACKs make it.
            tmp_opt.ts_recent_stamp = (u32)(get_seconds() - ((TCP_TIMEOUT_INIT / HZ) << req->retrans));
            // With two retransmissions the stamp lies 3 << 2 = 12 seconds back. From five on it is
            // 96 seconds, past the limit for an RST, which is then no longer rejected by its
            // timestamp.
            paws_reject = tcp_paws_reject(&tmp_opt, th->flags & TCPHDR_RST);
        }
    }

    // The SYN again: the SYN-ACK again.
    if (tcb->seq == treq->rcv_isn && flg == TCPHDR_SYN && !paws_reject) {
        req->rsk_ops->rtx_syn_ack(sk, req);
        return nullptr;
    }
    if ((flg & TCPHDR_ACK) && tcb->ack_seq != treq->snt_isn + 1)
        return sk;
    if (paws_reject || !tcp_in_window(tcb->seq, tcb->end_seq, treq->rcv_isn + 1, treq->rcv_isn + 1 + treq->rcv_wnd)) {
        if (!(flg & TCPHDR_RST))
            req->rsk_ops->send_ack(skb, req);
        if (paws_reject)
            NET_INC_STATS_BH(sock_net(sk), EXT_MIB_PAWSESTABREJECTED);
        return nullptr;
    }
    // Only a segment starting no later than the first expected byte updates the timestamp, so one
    // that arrives ahead of a gap cannot move it.
    if (tmp_opt.saw_tstamp && !after(tcb->seq, treq->rcv_isn + 1))
        treq->ts_recent = tmp_opt.rcv_tsval;
    // A SYN at rcv_isn lies just before the window and was already counted, so its flag is
    // ignored. Any other SYN still set below is in the window and resets the request.
    if (tcb->seq == treq->rcv_isn)
        flg &= (u8)~TCPHDR_SYN;
    if (flg & (TCPHDR_RST | TCPHDR_SYN)) {
        TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
        goto embryonic_reset;
    }
    if (!(flg & TCPHDR_ACK))
        return nullptr;
    // Deferred accept waits for data.
    if (req->retrans < icsk->accept_queue.defer_accept && tcb->end_seq == treq->rcv_isn + 1) {
        // The ACK ended at rcv_isn + 1, so it brought no data. The request stays queued, marked as
        // acknowledged, and no child is made yet.
        inet_rsk(req)->acked = 1;
        return nullptr;
    }
    if (sock *child = icsk->af_ops->syn_recv_sock(sk, skb, req, nullptr)) {
        request_sock_queue *queue = &icsk->accept_queue;
        // Must come before dl_next is cleared: the pending list and the accept queue use the same
        // link, and the unlink reads it to join the neighbours.
        tcp_syn_table_unlink(sk, req, prev);
        req->child = child;
        req->dl_next = nullptr;
        // A null tail means an empty queue, so whatever empties the queue must clear the tail too.
        if (queue->accept_tail)
            queue->accept_tail->dl_next = req;
        else
            queue->accept_head = req;
        queue->accept_tail = req;
        sk->accept_backlog++;
        return child;
    }
    // The accept queue is full: a later retransmission completes it.
    if (!sysctl_tcp_abort_on_overflow) {
        inet_rsk(req)->acked = 1;
        return nullptr;
    }

embryonic_reset:
    NET_INC_STATS_BH(sock_net(sk), EXT_MIB_EMBRYONICRSTS);
    // An RST is never answered with another RST.
    if (!(flg & TCPHDR_RST))
        req->rsk_ops->send_reset(sk, skb);
    // Reads the request's link and retransmission count, so it has to run before the request is
    // freed.
    tcp_syn_table_unlink(sk, req, prev);
    if (req->rsk_ops->destructor)
        req->rsk_ops->destructor(req);
    kmem_cache_free(req->rsk_ops->slab, req);
    return nullptr;
}
EXPORT_KSYM(tcp_check_req);

// Expects the child's spinlock held and one reference to the child, and releases both. Returns the
// result of the state processing, or 0 if the segment was queued.
extern "C" int tcp_child_process(sock *parent, sock *child, skbuff *skb) NO_THREAD_SAFETY_ANALYSIS {
    int ret = 0;
    int state = child->sk_state;
    if (!child->sk_lock.owned_by_user) {
        ret = tcp_rcv_state_process(child, skb, tcp_hdr(skb), skb->len);
        // Out of SYN_RECV: accept may take it.
        if (state == TCP_SYN_RECV && child->sk_state != state)
            parent->on_data(parent, 0);
    } else {
        // A process owns the child now, so the segment waits in the backlog instead of changing
        // state under it.
        sk_add_backlog(child, skb);
    }
    // Unlocks before dropping the reference, since the lock lies inside the child and that
    // reference may be the last.
    spin_unlock(&child->sk_lock.slock);
    sock_put(child);
    return ret;
}
EXPORT_KSYM(tcp_child_process);
