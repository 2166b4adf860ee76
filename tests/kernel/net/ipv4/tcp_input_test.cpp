// TCP input on connections of TCP's own record whose segments are kept
// instead of sent: header prediction, PAWS, RST and SYN in the window, the
// window-scale clamp, ACK processing and the RTT estimate, the receive and
// out-of-order queues with their SACK blocks, pruning, and the states
// other than ESTABLISHED.
#include <net/snmp.h>
#include <xumel/softirq.h>
#include <xumel/time.h>
#include <net/ipv4/tcp_internal.h>
#include "tcp_fixture.h"

namespace {

u32 xt_ext(int field) { return snmp_fold_field(init_net.ipv4_ext_mib, field); }
u32 xt_tcpmib(int field) { return snmp_fold_field(init_net.ipv4_tcp_mib, field); }

// One arriving segment, described.
struct xt_seg {
    u32 seq;
    u32 ack;
    u8 flags = TCPHDR_ACK;
    u32 len = 0;
    u16 window = 65535;
    bool ts = false;
    u32 tsval = 0;
    u32 tsecr = 0;
    u8 reserved = 0;    // the low nibble of the data-offset byte
    u8 extra_words = 0; // NOP words after the other options
    u16 urg_ptr = 0;
};

// An established connection of TCP's record: MSS 1460, rcv_nxt 5000,
// snd_una 1000, the peer's window 65535 unscaled, header prediction on.
struct xt_tcp_rx : xt_tcp_v4_sock {
    tcp_sock *tp = nullptr;
    xt_tcp_rx(bool timestamps = false) {
        skb_queue_head_init(&xt_tcp_kept);
        xt_tcp_xmit_result = 0;
        if (!sk)
            return;
        tp = tcp_sk(sk);
        inet_csk *icsk = tcp_csk(sk);
        icsk->af_ops = &xt_tcp_af_ops;
        icsk->ca_ops = &tcp_reno_ops;
        icsk->rto = HZ;
        icsk->ack.rcv_mss = 536;
        icsk->ack.ato = TCP_ATO_MIN;
        icsk->ack.lrcvtime = tcp_time_stamp();
        tp->write_seq = tp->snd_nxt = tp->snd_una = tp->snd_up = tp->pushed_seq = 1000;
        tp->snd_wl1 = 5000;
        tp->rcv_nxt = tp->copied_seq = tp->rcv_wup = 5000;
        tp->rcv_wnd = 65535;
        tp->window_clamp = tp->rcv_ssthresh = 65535;
        tp->snd_wnd = tp->max_window = 65535;
        tp->mss_cache = 1460;
        tp->advmss = 1460;
        tp->rx_opt.mss_clamp = 1460;
        tp->snd_cwnd = 10;
        tp->tcp_header_len = sizeof(tcphdr);
        sk->rcvbuf_limit = 1 << 20;
        sk->sk_state = TCP_ESTABLISHED;
        // Memory reserved up front, as earlier traffic would have left it.
        __sk_mem_schedule(sk, 256 * 1024, SK_MEM_RECV);
        if (timestamps) {
            tp->rx_opt.tstamp_ok = 1;
            tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
            tp->rx_opt.ts_recent = 1000;
            tp->rx_opt.ts_recent_stamp = (u32)get_seconds();
        }
        predict();
    }
    ~xt_tcp_rx() {
        if (!sk)
            return;
        skb_queue_purge(&xt_tcp_kept);
        __skb_queue_purge(&sk->rx_queue);
        __skb_queue_purge(&tp->out_of_order_queue);
    }
    void predict() {
        tp->pred_flags = htonl(((u32)tp->tcp_header_len << 26) | 0x00100000u | tp->snd_wnd);
    }
    static skbuff *make(const xt_seg &s) {
        unsigned opts = (s.ts ? TCPOLEN_TSTAMP_ALIGNED : 0) + 4u * s.extra_words;
        unsigned hl = (unsigned)sizeof(tcphdr) + opts;
        skbuff *skb = alloc_skb(MAX_TCP_HEADER + hl + s.len, GFP_KERNEL);
        if (!skb)
            return nullptr;
        skb_reserve(skb, MAX_TCP_HEADER);
        skb_reset_transport_header(skb);
        tcphdr *th = (tcphdr *)skb_put(skb, hl);
        memset(th, 0, hl);
        th->source = htons(80);
        th->dest = htons(5001);
        th->seq = htonl(s.seq);
        th->ack_seq = htonl(s.ack);
        th->doff_res = (u8)((hl / 4) << 4 | s.reserved);
        th->flags = s.flags;
        th->window = htons(s.window);
        th->urg_ptr = htons(s.urg_ptr);
        __be32 *p = (__be32 *)(th + 1);
        if (s.ts) {
            *p++ = htonl(0x0101080au);
            *p++ = htonl(s.tsval);
            *p++ = htonl(s.tsecr);
        }
        for (unsigned i = 0; i < s.extra_words; i++)
            *p++ = htonl(0x01010101u);
        memset(skb_put(skb, s.len), 'a', s.len);
        skb->ip_summed = csum_verified;
        tcp_segment_cb *cb = TCP_SKB_CB(skb);
        cb->seq = s.seq;
        cb->end_seq = s.seq + s.len + ((s.flags & TCPHDR_SYN) ? 1 : 0) + ((s.flags & TCPHDR_FIN) ? 1 : 0);
        cb->ack_seq = s.ack;
        cb->when = 0;
        cb->flags = 0;
        cb->sacked = 0;
        return skb;
    }
    // Hands the segment to the path its state takes; the result says
    // whether the caller would answer with a reset.
    int rcv(const xt_seg &s) {
        skbuff *skb = make(s);
        if (!skb)
            return -1;
        local_bh_disable();
        int r = sk->sk_state == TCP_ESTABLISHED ? tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len)
                                                : tcp_rcv_state_process(sk, skb, tcp_hdr(skb), skb->len);
        local_bh_enable();
        // A segment to answer with a reset is the caller's to free.
        if (r == 1)
            kfree_skb(skb);
        return r;
    }
    // Queues len bytes as one sent segment.
    skbuff *sent(u32 len, unsigned mss) {
        skbuff *skb = tcp_segment_alloc(sk, (int)len, GFP_KERNEL);
        if (!skb)
            return nullptr;
        memset(skb_put(skb, len), 'b', len);
        skb->ip_summed = csum_offload;
        tcp_segment_cb *tcb = TCP_SKB_CB(skb);
        tcb->seq = tp->write_seq;
        tcb->end_seq = tp->write_seq + len;
        tcb->flags = TCPHDR_ACK;
        tcb->sacked = 0;
        tcb->when = tcp_time_stamp();
        tcp_segment_tso_count_set(sk, skb, mss);
        tcp_add_write_queue_tail(sk, skb);
        sk->wmem_queued += (int)skb->mem_charge;
        sk->fwd_alloc -= (int)skb->mem_charge;
        tp->write_seq = tcb->end_seq;
        local_bh_disable();
        tcp_new_data_sent(sk, skb);
        local_bh_enable();
        return skb;
    }
};

extern "C" void tcp_data_send_check(sock *sk);

// After an ACK: data still unsent goes out, and a queue the ACK shrank
// tells a writer waiting for room, once; the shrunk mark is cleared
// either way, and nothing happens with neither.
void tcp_input_ack_send_check(xtest *t) {
    static int woken;
    static const struct {
        const char *what;
        bool unsent, shrunk, nospace;
        unsigned sent;
        int wakes;
    } cases[] = {
        { "nothing to do", false, false, true, 0, 0 },
        { "shrunk, no writer waiting", false, true, false, 0, 0 },
        { "shrunk, a writer waiting", false, true, true, 0, 1 },
        { "unsent data, not shrunk", true, false, true, 1, 0 },
        { "unsent data, shrunk, a writer waiting", true, true, true, 1, 1 },
    };
    for (const auto &c : cases) {
        xt_tcp_rx r;
        XT_ASSERT(t, r.sk);
        socket file_sock = {};
        r.sk->file_socket = &file_sock;
        if (c.nospace)
            set_bit(SOCK_NOSPACE, &file_sock.flags);
        woken = 0;
        r.sk->on_write_space = [](sock *) { woken++; };
        if (c.unsent) {
            skbuff *skb = tcp_segment_alloc(r.sk, 1000, GFP_KERNEL);
            XT_ASSERT(t, skb);
            memset(skb_put(skb, 1000), 'c', 1000);
            skb->ip_summed = csum_offload;
            tcp_segment_cb *tcb = TCP_SKB_CB(skb);
            tcb->seq = r.tp->write_seq;
            tcb->end_seq = r.tp->write_seq + 1000;
            tcb->flags = TCPHDR_ACK;
            tcb->sacked = 0;
            tcp_segment_tso_count_set(r.sk, skb, 1460);
            tcp_add_write_queue_tail(r.sk, skb);
            r.sk->wmem_queued += (int)skb->mem_charge;
            r.sk->fwd_alloc -= (int)skb->mem_charge;
            r.tp->write_seq = tcb->end_seq;
            XT_ASSERT(t, tcp_send_head(r.sk) == skb);
        }
        if (c.shrunk)
            sock_set_flag(r.sk, SOCK_QUEUE_SHRUNK);
        local_bh_disable();
        tcp_data_send_check(r.sk);
        local_bh_enable();
        XT_CASE_EQ(t, c.what, skb_queue_len(&xt_tcp_kept), c.sent);
        XT_CASE_EQ(t, c.what, (bool)tcp_send_head(r.sk), false);
        XT_CASE_EQ(t, c.what, woken, c.wakes);
        XT_CASE_EQ(t, c.what, sock_flag(r.sk, SOCK_QUEUE_SHRUNK), false);
        r.sk->file_socket = nullptr;
    }
}

// Header prediction keeps PSH and the reserved bits; URG, a new window or
// another header length leave it.
void tcp_input_header_prediction(xtest *t) {
    static const struct {
        const char *name;
        u8 flags;
        u8 reserved;
        u16 window;
        u8 extra_words;
        bool fast;
    } cases[] = {
        {"plain", TCPHDR_ACK, 0, 65535, 0, true},
        {"push", TCPHDR_ACK | TCPHDR_PSH, 0, 65535, 0, true},
        {"reserved bits", TCPHDR_ACK, 0x0f, 65535, 0, true},
        {"urgent", TCPHDR_ACK | TCPHDR_URG, 0, 65535, 0, false},
        {"window change", TCPHDR_ACK, 0, 30000, 0, false},
        {"header length", TCPHDR_ACK, 0, 65535, 1, false},
    };
    for (const auto &c : cases) {
        xt_tcp_rx r;
        XT_ASSERT(t, r.sk);
        u32 hits = xt_ext(EXT_MIB_TCPHPHITS);
        xt_seg s{.seq = 5000, .ack = 1000, .flags = c.flags, .len = 100, .window = c.window,
                 .reserved = c.reserved, .extra_words = c.extra_words, .urg_ptr = 50};
        XT_EXPECT_EQ(t, r.rcv(s), 0);
        if ((xt_ext(EXT_MIB_TCPHPHITS) - hits == 1) != c.fast)
            xtest_fail(t, __FILE__, __LINE__, "%s: fast path %d", c.name, !c.fast);
        XT_EXPECT_EQ(t, r.tp->rcv_nxt, 5100u);
        XT_EXPECT_EQ(t, skb_queue_len(&r.sk->rx_queue), 1u);
    }
}

// The established path's body, which the frameless entry hands each
// segment it does not finish itself.
extern "C" int tcp_rcv_established_full(sock *sk, skbuff *skb, const tcphdr *th, unsigned len,
                                        void (*reply)(sock *, skbuff *));

int xt_ready_calls;
void xt_count_ready(sock *, int) { xt_ready_calls++; }

// What an in-order segment leaves on the connection, its times from now.
struct xt_rx_state {
    u32 rcv_nxt, rcv_wup, ts_recent, ts_recent_stamp, rcv_tsval, rcv_tsecr, saw_tstamp;
    u32 ato, lrcvtime, rcv_mss, last_seg_size, pending, quick, ack_timeout, timer, expires;
    u32 rcv_ssthresh, rtt, rtt_seq, rtt_time, queued, rmem, fwd_alloc, acks, ack_seq, ready, hits;
    bool operator==(const xt_rx_state &) const = default;
};

xt_rx_state xt_rx_snapshot(const xt_tcp_rx &r, u32 now, u32 hits) {
    const inet_csk *icsk = tcp_csk(r.sk);
    const tcp_sock *tp = r.tp;
    skbuff *ack = skb_peek_tail(&xt_tcp_kept);
    bool armed = timer_pending(&icsk->delack_timer);
    return xt_rx_state{tp->rcv_nxt, tp->rcv_wup, tp->rx_opt.ts_recent, tp->rx_opt.ts_recent_stamp,
                       tp->rx_opt.rcv_tsval, tp->rx_opt.rcv_tsecr, tp->rx_opt.saw_tstamp, icsk->ack.ato,
                       icsk->ack.lrcvtime - now, icsk->ack.rcv_mss, icsk->ack.last_seg_size, icsk->ack.pending,
                       icsk->ack.quick, (u32)icsk->ack.timeout - now, armed,
                       armed ? (u32)icsk->delack_timer.expires - now : 0, tp->rcv_ssthresh, tp->rcv_rtt_est.rtt,
                       tp->rcv_rtt_est.seq, tp->rcv_rtt_est.time - now, skb_queue_len(&r.sk->rx_queue),
                       (u32)atomic_read(&r.sk->rmem_charged), (u32)r.sk->fwd_alloc, skb_queue_len(&xt_tcp_kept),
                       ack ? ntohl(tcp_hdr(ack)->ack_seq) : 0, (u32)xt_ready_calls, xt_ext(EXT_MIB_TCPHPHITS) - hits};
}

// In-order timestamped segments through the frameless entry leave the
// connection as the body leaves it, on each way the entry takes or
// hands on: queued with the delayed-ACK timer left, set or sent, and each
// test that sends the segment to the body. Two connections set up alike
// take the same segments, one through each; a case whose runs straddle a
// tick is run again.
void tcp_input_fast_queue_ways(xtest *t) {
    enum : u8 { plain, buffer, low_rto, grows, first_data, ecn, reader, acks_data, blocked, quick, small, no_room };
    static const struct {
        const char *name;
        u8 setup;
        u32 len;
        u32 gap; // since the last data, in jiffies
    } cases[] = {
        {"queued, ACKs delayed and sent", plain, 1448, 10},
        {"the ACK timeout from the gap", plain, 1448, 30},
        {"a gap beyond the RTO", plain, 1448, 3 * HZ},
        {"the window short of the one offered", buffer, 1448, 10},
        {"the ACK timeout capped at the RTO", low_rto, 1448, 30},
        {"the window may grow", grows, 1448, 10},
        {"no ACK timeout yet", first_data, 1448, 10},
        {"ECN", ecn, 1448, 10},
        {"a reader's callback", reader, 1448, 10},
        {"acknowledging data", acks_data, 1448, 10},
        {"the delayed ACK blocked", blocked, 1448, 10},
        {"quick-ACK mode", quick, 1448, 10},
        {"below the segment size", small, 600, 10},
        {"beyond the forward allocation", no_room, 1448, 10},
    };
    const int SEGS = 4;
    for (const auto &c : cases) {
        xt_rx_state got[SEGS], want[SEGS];
        bool same_tick = false;
        for (int attempt = 0; attempt < 3 && !same_tick; attempt++) {
            same_tick = true;
            for (int way = 0; way < 2; way++) {
                xt_tcp_rx r(true);
                XT_ASSERT(t, r.sk);
                inet_csk *icsk = tcp_csk(r.sk);
                icsk->ack.rcv_mss = 1448;
                icsk->ack.ato = 100;
                icsk->ack.lrcvtime = tcp_time_stamp() - c.gap;
                u32 ack = 1000;
                switch (c.setup) {
                case buffer: r.sk->rcvbuf_limit = 87380; break; // its space is 65535
                case low_rto: icsk->rto = 60; break;
                case grows: r.tp->rcv_ssthresh = 20000; break;
                case first_data: icsk->ack.ato = 0; break;
                case ecn: r.tp->ecn_flags = TCP_ECN_OK; break;
                case reader: r.sk->on_data = xt_count_ready; break;
                case acks_data: XT_ASSERT(t, r.sent(100, 1460)); ack = 1100; break;
                case blocked: icsk->ack.blocked = 1; break;
                case quick: icsk->ack.quick = 2; break;
                case no_room: r.sk->fwd_alloc = 0; break;
                }
                xt_ready_calls = 0;
                u32 hits = xt_ext(EXT_MIB_TCPHPHITS);
                for (int i = 0; i < SEGS; i++) {
                    // The blocked mark as a send that found the socket owned leaves it.
                    if (c.setup == blocked && i == 1)
                        icsk->ack.blocked = 1;
                    xt_seg s{.seq = 5000 + (u32)i * c.len, .ack = ack, .len = c.len, .ts = true,
                             .tsval = 2000 + (u32)i, .tsecr = tcp_time_stamp() - 5};
                    skbuff *skb = r.make(s);
                    XT_ASSERT(t, skb);
                    u32 now = tcp_time_stamp();
                    local_bh_disable();
                    int res = way == 0 ? tcp_rcv_established(r.sk, skb, tcp_hdr(skb), skb->len)
                                       : tcp_rcv_established_full(r.sk, skb, tcp_hdr(skb), skb->len, nullptr);
                    local_bh_enable();
                    XT_EXPECT_EQ(t, res, 0);
                    same_tick = same_tick && tcp_time_stamp() == now;
                    (way == 0 ? got : want)[i] = xt_rx_snapshot(r, now, hits);
                }
                sk_stop_timer(r.sk, &icsk->delack_timer);
            }
        }
        for (int i = 0; i < SEGS; i++)
            if (!(got[i] == want[i]))
                xtest_fail(t, __FILE__, __LINE__, "%s: segment %d: rcv_nxt %u/%u ato %u/%u pending %u/%u "
                           "timer %u/%u at %u/%u ACKs %u/%u ssthresh %u/%u quick %u/%u ready %u/%u hits %u/%u",
                           c.name, i, got[i].rcv_nxt, want[i].rcv_nxt, got[i].ato, want[i].ato, got[i].pending,
                           want[i].pending, got[i].timer, want[i].timer, got[i].expires, want[i].expires,
                           got[i].acks, want[i].acks, got[i].rcv_ssthresh, want[i].rcv_ssthresh, got[i].quick,
                           want[i].quick, got[i].ready, want[i].ready, got[i].hits, want[i].hits);
        // The plain run's way: hits for every segment, the ACK of the
        // second sent at once and the others' timer armed.
        if (c.setup == plain && c.gap == 10) {
            XT_EXPECT_EQ(t, got[SEGS - 1].hits, (u32)SEGS);
            XT_EXPECT_EQ(t, got[SEGS - 1].acks, 2u);
            XT_EXPECT_EQ(t, got[0].timer, 1u);
        }
    }
}

// A predicted segment for a reader waiting in its receive call, the socket
// its own, goes straight into the reader's buffer: with its sum verified,
// or unverified and good (checked by the copy), from a bottom half or not,
// and the bottom-half count is as it was. An unverified bad sum takes
// nothing: the segment is counted as an error and dropped, the buffer and
// the sequence untouched.
void tcp_input_reader_copy(xtest *t) {
    enum : u8 { verified, good, bad };
    static const struct {
        const char *name;
        u8 sum;
        bool bh;
    } cases[] = {
        {"verified, in a bottom half", verified, true}, {"verified, in task context", verified, false},
        {"good sum, in a bottom half", good, true},     {"good sum, in task context", good, false},
        {"bad sum, in a bottom half", bad, true},
    };
    static u8 buf[2048];
    for (const auto &c : cases) {
        xt_tcp_rx r(true);
        XT_ASSERT(t, r.sk);
        tcp_csk(r.sk)->ack.rcv_mss = 1448;
        memset(buf, 0, sizeof(buf));
        iovec iov{buf, sizeof(buf)};
        unsigned long limit = current->thread.addr_limit;
        current->thread.addr_limit = KERNEL_ADDR_LIMIT;
        r.tp->ucopy.task = current;
        r.tp->ucopy.iov = &iov;
        r.tp->ucopy.len = sizeof(buf);
        r.sk->sk_lock.owned_by_user = 1;
        xt_seg s{.seq = 5000, .ack = 1000, .len = 1448, .ts = true, .tsval = 2000, .tsecr = tcp_time_stamp() - 5};
        skbuff *skb = r.make(s);
        XT_ASSERT(t, skb);
        if (c.sum != verified) {
            skb->ip_summed = csum_none;
            skb->csum = csum_fold(csum_partial(skb->data, (int)skb->len, 0)) ^ (c.sum == bad);
        }
        u32 to_user = xt_ext(EXT_MIB_TCPHPHITSTOUSER), errors = xt_tcpmib(TCP_MIB_INERRS);
        if (c.bh)
            local_bh_disable();
        unsigned long count = softirq_count();
        int res = tcp_rcv_established(r.sk, skb, tcp_hdr(skb), skb->len);
        unsigned long after = softirq_count();
        if (c.bh)
            local_bh_enable();
        r.sk->sk_lock.owned_by_user = 0;
        r.tp->ucopy.task = nullptr;
        current->thread.addr_limit = limit;
        sk_stop_timer(r.sk, &tcp_csk(r.sk)->delack_timer);
        bool taken = c.sum != bad;
        unsigned copied = taken ? 1448 : 0;
        if (res != 0 || after != count || r.tp->rcv_nxt != 5000 + copied || r.tp->copied_seq != 5000 + copied ||
            r.tp->ucopy.len != sizeof(buf) - copied || iov.iov_len != sizeof(buf) - copied ||
            xt_ext(EXT_MIB_TCPHPHITSTOUSER) - to_user != (taken ? 1u : 0u) ||
            xt_tcpmib(TCP_MIB_INERRS) - errors != (taken ? 0u : 1u) || !skb_queue_empty(&r.sk->rx_queue) ||
            buf[0] != (taken ? 'a' : 0) || buf[1447] != (taken ? 'a' : 0) || buf[1448] != 0)
            xtest_fail(t, __FILE__, __LINE__, "%s: result %d, bottom halves %lx/%lx, rcv_nxt %u, copied_seq %u, "
                       "left %u, to user %u, errors %u", c.name, res, after, count, r.tp->rcv_nxt,
                       r.tp->copied_seq, r.tp->ucopy.len, xt_ext(EXT_MIB_TCPHPHITSTOUSER) - to_user,
                       xt_tcpmib(TCP_MIB_INERRS) - errors);
    }
}

// The peer's segment size estimate from in-order data: a segment at
// least the estimate raises it at once; a smaller one counts only when it
// is full-sized for a 536-byte MSS, or at least 88 bytes without PSH, and
// the same size twice running; any other smaller segment forgets the
// last one's size.
void tcp_input_rcv_mss_estimate(xtest *t) {
    static const struct {
        u32 len;
        u8 flags;
        u16 rcv_mss, last_seg_size;
    } steps[] = {
        {1000, TCPHDR_ACK, 1000, 0},
        {600, TCPHDR_ACK, 1000, 600},
        {600, TCPHDR_ACK, 600, 600},
        {700, TCPHDR_ACK, 700, 0},
        {100, TCPHDR_ACK, 700, 100},
        // Too small to count: the size kept from the last one goes.
        {50, TCPHDR_ACK, 700, 0},
        {100, TCPHDR_ACK, 700, 100},
        {100, TCPHDR_ACK | TCPHDR_PSH, 700, 0},
        {100, TCPHDR_ACK, 700, 100},
        {100, TCPHDR_ACK, 100, 100},
    };
    xt_tcp_rx r;
    XT_ASSERT(t, r.sk);
    u32 seq = 5000;
    for (const auto &s : steps) {
        XT_EXPECT_EQ(t, r.rcv(xt_seg{.seq = seq, .ack = 1000, .flags = s.flags, .len = s.len}), 0);
        seq += s.len;
        XT_EXPECT_EQ(t, r.tp->rcv_nxt, seq);
        XT_EXPECT_EQ(t, tcp_csk(r.sk)->ack.rcv_mss, s.rcv_mss);
        XT_EXPECT_EQ(t, tcp_csk(r.sk)->ack.last_seg_size, s.last_seg_size);
    }
}

// The ACK decision for full segments onto the receive queue: the second
// sends an ACK at once only when the window it would offer is no smaller
// than the one last offered. Each queued segment's charge lowers a window
// the buffer bounds, so the ACK waits for the read that takes data; a
// window the threshold bounds stays, and the ACK goes at once.
void tcp_input_ack_decision(xtest *t) {
    static const struct {
        const char *name;
        u32 threshold; // rcv_ssthresh, the clamp and the window offered
        unsigned at_once;
    } cases[] = {
        {"window of the buffer", 65535, 0},
        {"window of the threshold", 32768, 1},
    };
    for (const auto &c : cases) {
        xt_tcp_rx r;
        XT_ASSERT(t, r.sk);
        inet_csk *icsk = tcp_csk(r.sk);
        r.sk->rcvbuf_limit = 87380; // its space is 65535
        r.tp->rcv_ssthresh = r.tp->window_clamp = r.tp->rcv_wnd = c.threshold;
        icsk->ack.rcv_mss = 1448;
        for (u32 seq = 5000; seq < 5000 + 2 * 1448; seq += 1448)
            XT_EXPECT_EQ(t, r.rcv(xt_seg{.seq = seq, .ack = 1000, .len = 1448}), 0);
        XT_EXPECT_EQ(t, skb_queue_len(&r.sk->rx_queue), 2u);
        if (skb_queue_len(&xt_tcp_kept) != c.at_once)
            xtest_fail(t, __FILE__, __LINE__, "%s: %u ACKs at once", c.name, skb_queue_len(&xt_tcp_kept));
        if (c.at_once)
            continue;
        XT_EXPECT(t, icsk->ack.pending & ICSK_ACK_SCHED);
        // The reader takes the first segment; its call sends the ACK of both.
        kfree_skb(__skb_dequeue(&r.sk->rx_queue));
        r.tp->copied_seq += 1448;
        tcp_ack_after_read(r.sk, 1448);
        XT_ASSERT(t, skb_queue_len(&xt_tcp_kept) == 1);
        XT_EXPECT_EQ(t, ntohl(tcp_hdr(skb_peek(&xt_tcp_kept))->ack_seq), 5000u + 2 * 1448);
        XT_EXPECT(t, !(icsk->ack.pending & ICSK_ACK_SCHED));
    }
}

// PAWS: a timestamp older than the stored one by more than 1 is refused
// with a duplicate ACK, unless the segment is a pure in-order ACK within
// RTO*1024/1000 ticks; an RST in the window is taken anyway.
void tcp_input_paws(xtest *t) {
    static const struct {
        const char *name;
        u8 flags;
        u32 len;
        u32 tsval;
        bool taken;
        bool counted;
        u32 wl1 = 5000; // the sequence that last updated the send window
    } cases[] = {
        {"data older by 2", TCPHDR_ACK, 100, 998, false, true},
        {"data older by 1", TCPHDR_ACK, 100, 999, true, false},
        {"data newer", TCPHDR_ACK, 100, 1500, true, false},
        {"disordered ACK within the RTO", TCPHDR_ACK, 0, 1000u - 1024, true, false},
        {"disordered ACK past the RTO", TCPHDR_ACK, 0, 1000u - 1025, false, true},
        {"old ACK that would update the window", TCPHDR_ACK, 0, 1000u - 2, false, true, 4999},
        {"RST older by 2", TCPHDR_ACK | TCPHDR_RST, 0, 998, true, false},
    };
    for (const auto &c : cases) {
        xt_tcp_rx r(true);
        XT_ASSERT(t, r.sk);
        r.tp->snd_wl1 = c.wl1;
        u32 paws = xt_ext(EXT_MIB_PAWSESTABREJECTED);
        xt_seg s{.seq = 5000, .ack = 1000, .flags = c.flags, .len = c.len, .ts = true, .tsval = c.tsval};
        r.rcv(s);
        bool counted = xt_ext(EXT_MIB_PAWSESTABREJECTED) - paws == 1;
        bool taken;
        if (c.flags & TCPHDR_RST)
            taken = r.sk->sk_state == TCP_CLOSE && r.sk->pending_err == ECONNRESET;
        else if (c.len)
            taken = r.tp->rcv_nxt == 5000 + c.len;
        else
            taken = r.tp->rx_opt.ts_recent == 1000 && !counted;
        if (taken != c.taken || counted != c.counted)
            xtest_fail(t, __FILE__, __LINE__, "%s: taken %d counted %d", c.name, taken, counted);
    }
}

// Validation outside PAWS: the window decides for RST and SYN.
void tcp_input_rst_syn_window(xtest *t) {
    static const struct {
        const char *name;
        u8 flags;
        u32 seq;
        int result;
        u8 state;
        int err;
        bool abort_on_syn;
    } cases[] = {
        {"RST in the window", TCPHDR_RST | TCPHDR_ACK, 5000, 0, TCP_CLOSE, ECONNRESET, false},
        {"RST past the window", TCPHDR_RST | TCPHDR_ACK, 5000 + 70000, 0, TCP_ESTABLISHED, 0, false},
        {"SYN in the window", TCPHDR_SYN | TCPHDR_ACK, 5000, 1, TCP_CLOSE, ECONNRESET, true},
        {"SYN below the window", TCPHDR_SYN | TCPHDR_ACK, 4000, 0, TCP_ESTABLISHED, 0, false},
    };
    for (const auto &c : cases) {
        xt_tcp_rx r;
        XT_ASSERT(t, r.sk);
        u32 aborts = xt_ext(EXT_MIB_TCPABORTONSYN);
        u32 inerrs = xt_tcpmib(TCP_MIB_INERRS);
        int res = r.rcv(xt_seg{.seq = c.seq, .ack = 1000, .flags = c.flags});
        XT_EXPECT_EQ(t, res, c.result);
        if (r.sk->sk_state != c.state || r.sk->pending_err != c.err)
            xtest_fail(t, __FILE__, __LINE__, "%s: state %d error %d", c.name, r.sk->sk_state,
                       r.sk->pending_err);
        XT_EXPECT_EQ(t, xt_ext(EXT_MIB_TCPABORTONSYN) - aborts, c.abort_on_syn ? 1u : 0u);
        XT_EXPECT_EQ(t, xt_tcpmib(TCP_MIB_INERRS) - inerrs, c.abort_on_syn ? 1u : 0u);
    }
}

// A window-scale option of 15 is stored as 14.
void tcp_input_wscale_clamp(xtest *t) {
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    XT_ASSERT(t, skb);
    skb_reset_transport_header(skb);
    tcphdr *th = (tcphdr *)skb_put(skb, sizeof(tcphdr) + 4);
    memset(th, 0, sizeof(tcphdr));
    th->doff_res = 6 << 4;
    th->flags = TCPHDR_SYN;
    u8 *o = (u8 *)(th + 1);
    o[0] = TCPOPT_NOP;
    o[1] = TCPOPT_WINDOW;
    o[2] = 3;
    o[3] = 15;
    tcp_rx_options rx{};
    tcp_parse_options(skb, &rx, 0);
    XT_EXPECT_EQ(t, (int)rx.wscale_ok, 1);
    XT_EXPECT_EQ(t, (int)rx.snd_wscale, 14);
    kfree_skb(skb);
}

// An ACK covering part of a three-packet segment trims it and counts one
// whole packet; an ACK past snd_nxt is refused and an old one ignored.
void tcp_input_partial_ack(xtest *t) {
    xt_tcp_rx r;
    XT_ASSERT(t, r.sk);
    r.sk->seg_type_needed = SKB_GSO_TCPV4;
    r.sk->route_caps = SKB_GSO_TCPV4 << NETIF_F_GSO_SHIFT;
    skbuff *skb = r.sent(3 * 1460, 1460);
    XT_ASSERT(t, skb);
    XT_EXPECT_EQ(t, r.tp->packets_out, 3u);
    local_bh_disable();
    skbuff *ack = xt_tcp_rx::make(xt_seg{.seq = 5000, .ack = 1000 + 1460 + 100});
    XT_EXPECT_EQ(t, tcp_process_ack(r.sk, ack, TCP_ACK_SLOWPATH), 1);
    kfree_skb(ack);
    local_bh_enable();
    XT_EXPECT_EQ(t, r.tp->packets_out, 2u);
    XT_EXPECT_EQ(t, r.tp->snd_una, 1000u + 1560);
    XT_EXPECT_EQ(t, tcp_write_queue_head(r.sk), skb);
    XT_EXPECT_EQ(t, TCP_SKB_CB(skb)->seq, 1000u + 1560);
    XT_EXPECT_EQ(t, skb->len, 3u * 1460 - 1560);

    local_bh_disable();
    ack = xt_tcp_rx::make(xt_seg{.seq = 5000, .ack = 1000 + 3 * 1460 + 1});
    XT_EXPECT_EQ(t, tcp_process_ack(r.sk, ack, TCP_ACK_SLOWPATH), -1);
    kfree_skb(ack);
    ack = xt_tcp_rx::make(xt_seg{.seq = 5000, .ack = 1000});
    XT_EXPECT_EQ(t, tcp_process_ack(r.sk, ack, TCP_ACK_SLOWPATH), 0);
    kfree_skb(ack);
    // The rest acknowledged: the queue empties and the timer stops.
    ack = xt_tcp_rx::make(xt_seg{.seq = 5000, .ack = 1000 + 3 * 1460});
    XT_EXPECT_EQ(t, tcp_process_ack(r.sk, ack, TCP_ACK_SLOWPATH), 1);
    kfree_skb(ack);
    local_bh_enable();
    XT_EXPECT_EQ(t, r.tp->packets_out, 0u);
    XT_EXPECT(t, !tcp_write_queue_head(r.sk));
    XT_EXPECT_EQ(t, (int)tcp_csk(r.sk)->pending, 0);
}

// One ACK covering two whole segments and part of a three-packet one:
// the packets, the queued memory and the forward allocation of the two
// freed and of the trimmed bytes given back, the queue marked shrunk.
void tcp_input_ack_frees(xtest *t) {
    xt_tcp_rx r;
    XT_ASSERT(t, r.sk);
    r.sk->seg_type_needed = SKB_GSO_TCPV4;
    r.sk->route_caps = SKB_GSO_TCPV4 << NETIF_F_GSO_SHIFT;
    int queued0 = r.sk->wmem_queued, fwd0 = r.sk->fwd_alloc;
    skbuff *a = r.sent(1460, 1460), *b = r.sent(1460, 1460), *c = r.sent(3 * 1460, 1460);
    XT_ASSERT(t, a && b && c);
    XT_EXPECT_EQ(t, r.tp->packets_out, 5u);
    int charge_c = (int)c->mem_charge;
    sock_reset_flag(r.sk, SOCK_QUEUE_SHRUNK);
    local_bh_disable();
    skbuff *ack = xt_tcp_rx::make(xt_seg{.seq = 5000, .ack = 1000 + 2 * 1460 + 1460 + 100});
    XT_EXPECT_EQ(t, tcp_process_ack(r.sk, ack, TCP_ACK_SLOWPATH), 1);
    kfree_skb(ack);
    local_bh_enable();
    XT_EXPECT_EQ(t, r.tp->packets_out, 2u);
    XT_EXPECT_EQ(t, tcp_write_queue_head(r.sk), c);
    XT_EXPECT_EQ(t, (int)c->mem_charge, charge_c - 1560);
    XT_EXPECT_EQ(t, r.sk->wmem_queued - queued0, charge_c - 1560);
    XT_EXPECT_EQ(t, fwd0 - r.sk->fwd_alloc, charge_c - 1560);
    XT_EXPECT(t, sock_flag(r.sk, SOCK_QUEUE_SHRUNK));
}

// The RTO from the samples: a 200 ms floor on the deviation term, at
// most 120 s.
void tcp_input_rto(xtest *t) {
    static const struct {
        u32 samples[3];
        u32 rto;
    } cases[] = {
        {{100, 0, 0}, 300},
        {{1, 0, 0}, 201},
        {{0, 0, 0}, 201},
        {{100000, 0, 0}, TCP_RTO_MAX},
        {{100, 100, 100}, 300},
        {{400, 100, 0}, 1174},
    };
    for (const auto &c : cases) {
        xt_tcp_rx r;
        XT_ASSERT(t, r.sk);
        r.tp->srtt = 0;
        for (int i = 0; i < 3 && (i == 0 || c.samples[i]); i++)
            tcp_rtt_sample(r.sk, c.samples[i]);
        XT_EXPECT_EQ(t, tcp_csk(r.sk)->rto, c.rto);
    }
}

// A retransmitted segment gives no sample unless the timestamp echo does.
void tcp_input_retransmit_no_sample(xtest *t) {
    for (int echo = 0; echo < 2; echo++) {
        xt_tcp_rx r(echo);
        XT_ASSERT(t, r.sk);
        r.tp->srtt = 0;
        skbuff *skb = r.sent(1000, 1460);
        XT_ASSERT(t, skb);
        TCP_SKB_CB(skb)->sacked |= TCPCB_EVER_RETRANS;
        TCP_SKB_CB(skb)->when = tcp_time_stamp() - 50;
        local_bh_disable();
        skbuff *ack = xt_tcp_rx::make(xt_seg{.seq = 5000, .ack = 2000, .ts = (bool)echo, .tsval = 1001,
                                             .tsecr = tcp_time_stamp() - 30});
        tcp_parse_options(ack, &r.tp->rx_opt, 1);
        tcp_process_ack(r.sk, ack, TCP_ACK_SLOWPATH);
        kfree_skb(ack);
        local_bh_enable();
        XT_EXPECT_EQ(t, r.tp->srtt, echo ? 30u * 8 : 0u);
    }
}

// The sample the congestion module's packets-acked hook is given: from
// the segment's stamp for a module that asks for one, else from its send
// time in jiffies; none for a retransmitted segment. An ACK ending inside a
// three-packet segment gives the same sample for its one whole packet.
s32 xt_acked_rtt;
u32 xt_acked_pkts;
void xt_record_acked(sock *, u32 pkts, s32 rtt_us) {
    xt_acked_rtt = rtt_us;
    xt_acked_pkts = pkts;
}

void tcp_input_acked_rtt(xtest *t) {
    static const struct {
        const char *name;
        bool stamp, retrans, partial;
        s32 lo, hi;
    } cases[] = {
        { "send time", false, false, false, 50000, 51000 }, // a tick may fall between
        { "stamp", true, false, false, 7000, 9000 },
        { "retransmitted", false, true, false, -1, -1 },
        { "retransmitted, stamp", true, true, false, -1, -1 },
        { "partial, send time", false, false, true, 50000, 51000 },
        { "partial, stamp", true, false, true, 7000, 9000 },
        { "partial, retransmitted", false, true, true, -1, -1 },
    };
    for (const auto &c : cases) {
        xt_tcp_rx r;
        XT_ASSERT(t, r.sk);
        r.sk->seg_type_needed = SKB_GSO_TCPV4;
        r.sk->route_caps = SKB_GSO_TCPV4 << NETIF_F_GSO_SHIFT;
        tcp_cong_ops ops = tcp_reno_ops;
        ops.pkts_acked = xt_record_acked;
        if (c.stamp)
            ops.flags |= TCP_CONG_RTT_STAMP;
        tcp_csk(r.sk)->ca_ops = &ops;
        skbuff *skb = c.partial ? r.sent(3 * 1460, 1460) : r.sent(1000, 1460);
        XT_ASSERT(t, skb);
        TCP_SKB_CB(skb)->when = tcp_time_stamp() - 50;
        skb->stamp = ktime_sub_ns(ktime_get_real(), 7000000);
        if (c.retrans)
            TCP_SKB_CB(skb)->sacked |= TCPCB_EVER_RETRANS;
        xt_acked_rtt = -2;
        xt_acked_pkts = 0;
        local_bh_disable();
        skbuff *ack = xt_tcp_rx::make(xt_seg{.seq = 5000, .ack = c.partial ? 1000u + 1560 : 2000u});
        XT_EXPECT_EQ(t, tcp_process_ack(r.sk, ack, TCP_ACK_SLOWPATH), 1);
        kfree_skb(ack);
        local_bh_enable();
        tcp_csk(r.sk)->ca_ops = &tcp_reno_ops;
        if (xt_acked_rtt < c.lo || xt_acked_rtt > c.hi)
            xtest_fail(t, __FILE__, __LINE__, "%s: sample %d", c.name, xt_acked_rtt);
        if (xt_acked_pkts != 1 || r.tp->packets_out != (c.partial ? 2u : 0u))
            xtest_fail(t, __FILE__, __LINE__, "%s: %u acked, %u out", c.name, xt_acked_pkts, r.tp->packets_out);
        if (c.partial)
            XT_EXPECT_EQ(t, skb->len, 3u * 1460 - 1560);
        sk_stop_timer(r.sk, &tcp_csk(r.sk)->retransmit_timer);
    }
}

// Nothing in flight and a send head beyond the window: the probe timer,
// backed off and capped at 120 s.
void tcp_input_zero_window_probe(xtest *t) {
    xt_tcp_rx r;
    XT_ASSERT(t, r.sk);
    skbuff *skb = tcp_segment_alloc(r.sk, 100, GFP_KERNEL);
    XT_ASSERT(t, skb);
    skb_put(skb, 100);
    TCP_SKB_CB(skb)->seq = 1000;
    TCP_SKB_CB(skb)->end_seq = 1100;
    TCP_SKB_CB(skb)->flags = TCPHDR_ACK;
    tcp_add_write_queue_tail(r.sk, skb);
    r.sk->wmem_queued += (int)skb->mem_charge;
    r.sk->fwd_alloc -= (int)skb->mem_charge;
    r.tp->write_seq = 1100;
    r.tp->snd_wl1 = 4000;
    tcp_csk(r.sk)->rto = 3000;
    tcp_csk(r.sk)->backoff = 6;
    local_bh_disable();
    skbuff *ack = xt_tcp_rx::make(xt_seg{.seq = 5000, .ack = 1000, .window = 0});
    XT_EXPECT_EQ(t, tcp_process_ack(r.sk, ack, TCP_ACK_SLOWPATH), 1);
    kfree_skb(ack);
    local_bh_enable();
    XT_EXPECT_EQ(t, r.tp->snd_wnd, 0u);
    XT_EXPECT_EQ(t, (int)tcp_csk(r.sk)->pending, (int)ICSK_TIME_PROBE0);
    XT_EXPECT_EQ(t, (long)(tcp_csk(r.sk)->timeout - jiffies) > (long)TCP_RTO_MAX - HZ, true);
    XT_EXPECT_EQ(t, (long)(tcp_csk(r.sk)->timeout - jiffies) <= (long)TCP_RTO_MAX, true);
    sk_stop_timer(r.sk, &tcp_csk(r.sk)->retransmit_timer);
}

// Out-of-order data: blocks most recent first, a fifth hole drops the
// oldest block, data continuing the last buffer extends the first block,
// a duplicate is reported as a D-SACK, and filling the holes empties the
// queue and the blocks.
void tcp_input_out_of_order(xtest *t) {
    xt_tcp_rx r;
    XT_ASSERT(t, r.sk);
    r.tp->rx_opt.sack_ok = 1;
    for (u32 i = 1; i <= 5; i++)
        r.rcv(xt_seg{.seq = 5000 + 1000 * i, .ack = 1000, .len = 100});
    XT_EXPECT_EQ(t, skb_queue_len(&r.tp->out_of_order_queue), 5u);
    XT_EXPECT_EQ(t, (int)r.tp->rx_opt.num_sacks, TCP_NUM_SACKS);
    XT_EXPECT_EQ(t, r.tp->selective_acks[0].start_seq, 10000u);
    XT_EXPECT_EQ(t, r.tp->selective_acks[3].start_seq, 7000u);
    XT_EXPECT_EQ(t, r.tp->pred_flags, 0u);

    // Continuing the last buffer.
    r.rcv(xt_seg{.seq = 10100, .ack = 1000, .len = 100});
    XT_EXPECT_EQ(t, r.tp->selective_acks[0].end_seq, 10200u);
    XT_EXPECT_EQ(t, (int)r.tp->rx_opt.num_sacks, TCP_NUM_SACKS);

    // A duplicate of queued data.
    u32 ofo_sent = xt_ext(EXT_MIB_TCPDSACKOFOSENT);
    r.rcv(xt_seg{.seq = 8000, .ack = 1000, .len = 100});
    XT_EXPECT_EQ(t, xt_ext(EXT_MIB_TCPDSACKOFOSENT) - ofo_sent, 1u);
    XT_EXPECT_EQ(t, r.tp->duplicate_sack[0].start_seq, 8000u);
    XT_EXPECT_EQ(t, r.tp->duplicate_sack[0].end_seq, 8100u);
    XT_EXPECT_EQ(t, r.tp->selective_acks[0].start_seq, 8000u);
    XT_EXPECT_EQ(t, skb_queue_len(&r.tp->out_of_order_queue), 6u);

    // One buffer that fills every hole and covers the queued ones.
    r.rcv(xt_seg{.seq = 5000, .ack = 1000, .len = 5200});
    XT_EXPECT_EQ(t, r.tp->rcv_nxt, 10200u);
    XT_EXPECT_EQ(t, skb_queue_len(&r.tp->out_of_order_queue), 0u);
    XT_EXPECT_EQ(t, (int)r.tp->rx_opt.num_sacks, 0);
    XT_EXPECT_EQ(t, (int)tcp_csk(r.sk)->ack.pingpong, 0);
}

// A retransmission below rcv_nxt: dropped, counted, D-SACK reported and
// quick ACKs on.
void tcp_input_old_retransmission(xtest *t) {
    xt_tcp_rx r;
    XT_ASSERT(t, r.sk);
    r.tp->rx_opt.sack_ok = 1;
    r.rcv(xt_seg{.seq = 5000, .ack = 1000, .len = 500});
    u32 lost = xt_ext(EXT_MIB_DELAYEDACKLOST), old = xt_ext(EXT_MIB_TCPDSACKOLDSENT);
    tcp_csk(r.sk)->ack.quick = 0;
    r.rcv(xt_seg{.seq = 5000, .ack = 1000, .len = 500});
    XT_EXPECT_EQ(t, xt_ext(EXT_MIB_DELAYEDACKLOST) - lost, 1u);
    XT_EXPECT_EQ(t, xt_ext(EXT_MIB_TCPDSACKOLDSENT) - old, 1u);
    XT_EXPECT_EQ(t, r.tp->duplicate_sack[0].start_seq, 5000u);
    XT_EXPECT_EQ(t, r.tp->duplicate_sack[0].end_seq, 5500u);
    XT_EXPECT_EQ(t, r.tp->rcv_nxt, 5500u);
    XT_EXPECT_EQ(t, skb_queue_len(&r.sk->rx_queue), 1u);
    XT_EXPECT(t, tcp_csk(r.sk)->ack.quick > 0);
}

// Receive memory past a locked limit: the out-of-order queue goes first;
// once it is gone, in-order data is dropped and counted.
void tcp_input_prune_order(xtest *t) {
    xt_tcp_rx r;
    XT_ASSERT(t, r.sk);
    r.rcv(xt_seg{.seq = 7000, .ack = 1000, .len = 1000});
    XT_EXPECT_EQ(t, skb_queue_len(&r.tp->out_of_order_queue), 1u);
    r.sk->user_locks |= SOCK_RCVBUF_LOCK;
    r.sk->rcvbuf_limit = 1;
    u32 ofo = xt_ext(EXT_MIB_OFOPRUNED), pruned = xt_ext(EXT_MIB_RCVPRUNED);
    u32 called = xt_ext(EXT_MIB_PRUNECALLED);
    r.rcv(xt_seg{.seq = 5000, .ack = 1000, .len = 1000});
    XT_EXPECT_EQ(t, skb_queue_len(&r.tp->out_of_order_queue), 0u);
    XT_EXPECT_EQ(t, xt_ext(EXT_MIB_OFOPRUNED) - ofo, 1u);
    XT_EXPECT_EQ(t, r.tp->rcv_nxt, 6000u);
    r.rcv(xt_seg{.seq = 6000, .ack = 1000, .len = 1000});
    XT_EXPECT_EQ(t, r.tp->rcv_nxt, 6000u);
    XT_EXPECT_EQ(t, xt_ext(EXT_MIB_RCVPRUNED) - pruned, 1u);
    XT_EXPECT_EQ(t, xt_ext(EXT_MIB_PRUNECALLED) - called, 2u);
    XT_EXPECT_EQ(t, skb_queue_len(&r.sk->rx_queue), 1u);
}

// The closing states: FIN and the ACK of ours move them.
void tcp_input_closing_states(xtest *t) {
    static const struct {
        const char *name;
        u8 from;
        bool our_fin_out;
        u8 flags;
        u32 len;
        u8 to;
        bool queued; // the FIN's buffer or the data on the receive queue
    } cases[] = {
        {"FIN in ESTABLISHED", TCP_ESTABLISHED, false, TCPHDR_ACK | TCPHDR_FIN, 0, TCP_CLOSE_WAIT, true},
        {"our FIN acknowledged", TCP_FIN_WAIT1, true, TCPHDR_ACK, 0, TCP_FIN_WAIT2, false},
        {"FIN in FIN-WAIT-1", TCP_FIN_WAIT1, true, TCPHDR_FIN, 0, TCP_CLOSING, true},
        {"data in FIN-WAIT-2", TCP_FIN_WAIT2, false, TCPHDR_ACK, 100, TCP_FIN_WAIT2, true},
        {"new data in CLOSE-WAIT", TCP_CLOSE_WAIT, false, TCPHDR_ACK, 100, TCP_CLOSE_WAIT, false},
        {"the last ACK", TCP_LAST_ACK, true, TCPHDR_ACK, 0, TCP_CLOSE, false},
    };
    for (const auto &c : cases) {
        xt_tcp_rx r;
        XT_ASSERT(t, r.sk);
        r.sk->sk_state = c.from;
        u32 ack = 1000;
        if (c.our_fin_out) {
            // The FIN went out: write_seq and snd_nxt one past it.
            r.tp->write_seq = r.tp->snd_nxt = 1001;
            ack = (c.flags & TCPHDR_ACK) ? 1001 : 1000;
        }
        u8 flags = c.flags;
        if (c.from == TCP_FIN_WAIT1 && (flags & TCPHDR_FIN))
            flags |= TCPHDR_ACK;
        r.rcv(xt_seg{.seq = 5000, .ack = ack, .flags = flags, .len = c.len});
        if (r.sk->sk_state != c.to)
            xtest_fail(t, __FILE__, __LINE__, "%s: state %d", c.name, r.sk->sk_state);
        XT_EXPECT_EQ(t, skb_queue_len(&r.sk->rx_queue), c.queued ? 1u : 0u);
    }
}

// SYN-SENT: a SYN-ACK for exactly snd_nxt opens the connection with its
// options; any other ACK answers with a reset and forgets them; a SYN
// alone moves to SYN-RECV.
void tcp_input_syn_sent(xtest *t) {
    static const struct {
        const char *name;
        u8 flags;
        u32 ack;
        int result;
        u8 to;
        bool ts_on;
    } cases[] = {
        {"SYN-ACK", TCPHDR_SYN | TCPHDR_ACK, 1001, 0, TCP_ESTABLISHED, true},
        {"SYN-ACK for other data", TCPHDR_SYN | TCPHDR_ACK, 1002, 1, TCP_SYN_SENT, false},
        {"RST with the ACK", TCPHDR_RST | TCPHDR_ACK, 1001, 0, TCP_CLOSE, false},
        {"simultaneous SYN", TCPHDR_SYN, 0, 0, TCP_SYN_RECV, true},
    };
    for (const auto &c : cases) {
        xt_tcp_rx r;
        XT_ASSERT(t, r.sk);
        r.sk->sk_state = TCP_SYN_SENT;
        r.tp->snd_nxt = r.tp->write_seq = 1001;
        r.tp->rcv_nxt = r.tp->rcv_wup = r.tp->copied_seq = 0;
        r.tp->retrans_stamp = tcp_time_stamp();
        r.tp->rx_opt.rcv_wscale = 7;
        int res = r.rcv(xt_seg{.seq = 8000, .ack = c.ack, .flags = c.flags, .window = 5000, .ts = true,
                               .tsval = 77, .tsecr = (c.flags & TCPHDR_ACK) ? tcp_time_stamp() : 0});
        XT_EXPECT_EQ(t, res, c.result);
        if (r.sk->sk_state != c.to || (bool)r.tp->rx_opt.tstamp_ok != c.ts_on)
            xtest_fail(t, __FILE__, __LINE__, "%s: state %d timestamps %d", c.name, r.sk->sk_state,
                       r.tp->rx_opt.tstamp_ok);
        if (c.to == TCP_ESTABLISHED) {
            XT_EXPECT_EQ(t, r.tp->rcv_nxt, 8001u);
            XT_EXPECT_EQ(t, r.tp->copied_seq, 8001u);
            XT_EXPECT_EQ(t, r.tp->snd_una, 1001u);
            XT_EXPECT_EQ(t, r.tp->snd_wnd, 5000u);
            XT_EXPECT_EQ(t, (int)r.tp->tcp_header_len, 32);
            XT_EXPECT_EQ(t, (int)r.tp->rx_opt.rcv_wscale, 0);
            XT_EXPECT_EQ(t, r.tp->rx_opt.ts_recent, 77u);
        }
    }
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_input, XTEST_CASE(tcp_input_header_prediction), XTEST_CASE(tcp_input_fast_queue_ways),
            XTEST_CASE(tcp_input_reader_copy), XTEST_CASE(tcp_input_rcv_mss_estimate), XTEST_CASE(tcp_input_ack_decision), XTEST_CASE(tcp_input_paws),
            XTEST_CASE(tcp_input_rst_syn_window), XTEST_CASE(tcp_input_wscale_clamp),
            XTEST_CASE(tcp_input_partial_ack), XTEST_CASE(tcp_input_ack_frees), XTEST_CASE(tcp_input_ack_send_check), XTEST_CASE(tcp_input_rto), XTEST_CASE(tcp_input_retransmit_no_sample), XTEST_CASE(tcp_input_acked_rtt),
            XTEST_CASE(tcp_input_zero_window_probe), XTEST_CASE(tcp_input_out_of_order),
            XTEST_CASE(tcp_input_old_retransmission), XTEST_CASE(tcp_input_prune_order),
            XTEST_CASE(tcp_input_closing_states), XTEST_CASE(tcp_input_syn_sent));
