// TCP's timers on sockets whose segments are kept: the SYN retransmissions
// and their limit, the retry budgets of connections and orphans, a window
// the peer shrank, the orphan and memory check, the zero-window probe
// limit, the delayed-ACK timer and keep-alive.
#include "tcp_output_fixture.h"
#include <net/ipv4/tcp_internal.h>

namespace {

void xt_no_unhash(sock *) {}
void xt_purge_on_destroy(sock *sk) { tcp_write_queue_purge(sk); }

// The fixture's socket with TCP's own timer handlers, which tcp_done may
// close.
struct timer_sock : xt_tcp_sock {
    timer_sock() {
        xt_tcp_proto.unhash = xt_no_unhash;
        xt_tcp_proto.destroy = xt_purge_on_destroy;
        if (sk)
            tcp_init_xmit_timers(sk);
    }
    ~timer_sock() {
        if (sk)
            inet_csk_clear_xmit_timers(sk);
        drain();
    }
    // Runs a timer's handler as its expiry would, with the reference the
    // arming takes.
    void fire(timer_list *timer) {
        sk_stop_timer(sk, timer);
        sock_hold(sk);
        timer->function(timer->data);
    }
};

void tcp_timer_syn_schedule(xtest *t) {
    // Unanswered: retransmitted at 3 s and 9 s, ended at 21 s.
    struct {
        u32 at;
        bool aborted;
        u32 rto_after;
    } const steps[] = {
        { 3000, false, 6000 },
        { 9000, false, 12000 },
        { 21000, true, 0 },
    };
    timer_sock s;
    XT_ASSERT(t, s.sk);
    s.sk->sk_state = TCP_SYN_SENT;
    XT_EXPECT_EQ(t, tcp_connect(s.sk), 0);
    XT_EXPECT_EQ(t, drain(), 1u);
    unsigned long aborts = ext_stat(EXT_MIB_TCPABORTONTIMEOUT);
    unsigned retries = 0;
    for (const auto &step : steps) {
        s.tp->retrans_stamp = tcp_time_stamp() - step.at;
        TCP_SKB_CB(tcp_write_queue_head(s.sk))->when = s.tp->retrans_stamp;
        tcp_retransmit_expired(s.sk);
        if (step.aborted) {
            XT_EXPECT_EQ(t, s.sk->sk_state, TCP_CLOSE);
            XT_EXPECT_EQ(t, s.sk->pending_err, ETIMEDOUT);
            XT_EXPECT_EQ(t, ext_stat(EXT_MIB_TCPABORTONTIMEOUT), aborts + 1);
            XT_EXPECT_EQ(t, drain(), 0u);
            break;
        }
        retries++;
        skbuff *syn = xt_tcp_sock::sent();
        XT_ASSERT(t, syn);
        XT_EXPECT_EQ(t, hdr_of(syn)->flags, TCPHDR_SYN);
        XT_EXPECT_EQ(t, ntohl(hdr_of(syn)->seq), 1000u);
        kfree_skb(syn);
        XT_EXPECT_EQ(t, s.icsk->retransmits, retries);
        XT_EXPECT_EQ(t, s.icsk->rto, step.rto_after);
        XT_EXPECT_EQ(t, s.icsk->pending, ICSK_TIME_RETRANS);
        XT_EXPECT(t, s.icsk->timeout - jiffies <= step.rto_after);
    }
}

void tcp_timer_retry_budget(xtest *t) {
    struct {
        u8 state;
        bool dead;
        u32 rto;
        int soft_err;
        u32 elapsed;
        bool aborted;
    } const cases[] = {
        // tcp_syn_retries 5: 63 * 200 ms.
        { TCP_SYN_SENT, false, 3000, 0, 12599, false },
        { TCP_SYN_SENT, false, 3000, 0, 12600, true },
        // tcp_retries2 15: 1023 * 200 ms and six times 120 s.
        { TCP_ESTABLISHED, false, 120000, 0, 924599, false },
        { TCP_ESTABLISHED, false, 120000, 0, 924600, true },
        // An orphan at the largest RTO with an error: no retries left.
        { TCP_ESTABLISHED, true, 120000, EHOSTUNREACH, 199, false },
        { TCP_ESTABLISHED, true, 120000, EHOSTUNREACH, 200, true },
        // Alive, it gets 8.
        { TCP_ESTABLISHED, true, 1000, 0, 102199, false },
        { TCP_ESTABLISHED, true, 1000, 0, 102200, true },
    };
    for (const auto &c : cases) {
        timer_sock s;
        XT_ASSERT(t, s.sk);
        XT_ASSERT(t, s.sent_segment(100));
        s.sk->sk_state = c.state;
        s.icsk->rto = c.rto;
        s.icsk->retransmits = 1;
        s.sk->soft_err = c.soft_err;
        s.tp->retrans_stamp = tcp_time_stamp() - c.elapsed;
        if (c.dead) {
            sock_set_flag(s.sk, SOCK_DEAD);
            sock_hold(s.sk); // the one tcp_done's destruction drops
        }
        tcp_retransmit_expired(s.sk);
        XT_EXPECT_EQ(t, s.sk->sk_state, c.aborted ? TCP_CLOSE : c.state);
        XT_EXPECT_EQ(t, drain(), c.aborted ? 0u : 1u);
        if (c.aborted)
            XT_EXPECT_EQ(t, s.sk->pending_err, c.soft_err ? c.soft_err : ETIMEDOUT);
        else
            XT_EXPECT_EQ(t, s.icsk->retransmits, 2);
        if (c.dead && !c.aborted)
            sock_put(s.sk);
    }
}

void tcp_timer_shrunk_window(xtest *t) {
    // The peer shrank its window to nothing but keeps ACKing: repaired by
    // a retransmission; silent for over 120 s: ended.
    struct {
        u32 silent;
        bool aborted;
    } const cases[] = { { 0, false }, { 120000, false }, { 120001, true } };
    for (const auto &c : cases) {
        timer_sock s;
        XT_ASSERT(t, s.sk);
        XT_ASSERT(t, s.sent_segment(100));
        s.tp->snd_wnd = 0;
        s.tp->rcv_tstamp = tcp_time_stamp() - c.silent;
        s.icsk->rto = 200;
        tcp_retransmit_expired(s.sk);
        XT_EXPECT_EQ(t, s.sk->sk_state, c.aborted ? TCP_CLOSE : TCP_ESTABLISHED);
        XT_EXPECT_EQ(t, drain(), c.aborted ? 0u : 1u);
        if (!c.aborted) {
            XT_EXPECT_EQ(t, s.icsk->ca_state, TCP_CA_Loss);
            XT_EXPECT_EQ(t, s.icsk->rto, 400u);
            XT_EXPECT_EQ(t, s.icsk->pending, ICSK_TIME_RETRANS);
        }
    }
}

void tcp_timer_orphan_resources(xtest *t) {
    struct {
        int orphans;
        int do_reset;
        u32 idle;
        int soft_err;
        u32 snd_wnd;
        bool killed, reset;
    } const cases[] = {
        { 20, 1, 0, 0, 65535, false, false },
        { 21, 1, 0, 0, 65535, true, true },
        // Given up on, or long silent with an error: counted double or
        // four times.
        { 11, 0, 0, 0, 65535, true, true },
        { 10, 0, 0, 0, 65535, false, false },
        { 6, 1, 300000, EPIPE, 65535, true, true },
        { 5, 1, 300000, EPIPE, 65535, false, false },
        // Killed quietly when long silent, unless the peer cannot answer.
        { 11, 0, 100000, 0, 65535, true, false },
        { 11, 0, 100000, 0, 0, true, true },
    };
    int saved_max = sysctl_tcp_max_orphans, saved_count = atomic_read(&tcp_orphan_count);
    sysctl_tcp_max_orphans = 20;
    for (const auto &c : cases) {
        timer_sock s;
        XT_ASSERT(t, s.sk);
        atomic_set(&tcp_orphan_count, c.orphans);
        s.tp->lsndtime = tcp_time_stamp() - c.idle;
        s.sk->soft_err = c.soft_err;
        s.tp->snd_wnd = c.snd_wnd;
        unsigned long aborts = ext_stat(EXT_MIB_TCPABORTONMEMORY);
        XT_EXPECT_EQ(t, tcp_orphan_resources_check(s.sk, c.do_reset), c.killed ? 1 : 0);
        XT_EXPECT_EQ(t, s.sk->sk_state, c.killed ? TCP_CLOSE : TCP_ESTABLISHED);
        XT_EXPECT_EQ(t, ext_stat(EXT_MIB_TCPABORTONMEMORY), aborts + (c.killed ? 1 : 0));
        skbuff *rst = xt_tcp_sock::sent();
        XT_EXPECT_EQ(t, rst != nullptr, c.reset);
        if (rst) {
            XT_EXPECT_EQ(t, hdr_of(rst)->flags, TCPHDR_RST | TCPHDR_ACK);
            kfree_skb(rst);
        }
    }
    atomic_set(&tcp_orphan_count, saved_count);
    sysctl_tcp_max_orphans = saved_max;
}

void tcp_timer_zero_window_limit(xtest *t) {
    // The probe timer probes until the probes exceed tcp_retries2.
    struct {
        u8 probes;
        bool aborted;
    } const cases[] = { { 0, false }, { 15, false }, { 16, true } };
    for (const auto &c : cases) {
        timer_sock s;
        XT_ASSERT(t, s.sk);
        s.tp->snd_wnd = 0;
        XT_ASSERT(t, s.queue(100));
        s.icsk->probes_out = c.probes;
        s.icsk->pending = ICSK_TIME_PROBE0;
        s.icsk->timeout = jiffies;
        s.fire(&s.icsk->retransmit_timer);
        XT_EXPECT_EQ(t, s.sk->sk_state, c.aborted ? TCP_CLOSE : TCP_ESTABLISHED);
        XT_EXPECT_EQ(t, drain(), c.aborted ? 0u : 1u);
        if (!c.aborted) {
            XT_EXPECT_EQ(t, s.icsk->probes_out, c.probes + 1);
            XT_EXPECT_EQ(t, s.icsk->pending, ICSK_TIME_PROBE0);
        }
    }
    // Not yet due: armed again for its time, nothing sent.
    timer_sock s;
    XT_ASSERT(t, s.sk);
    s.tp->snd_wnd = 0;
    XT_ASSERT(t, s.queue(100));
    s.icsk->pending = ICSK_TIME_PROBE0;
    s.icsk->timeout = jiffies + 1000;
    s.fire(&s.icsk->retransmit_timer);
    XT_EXPECT_EQ(t, drain(), 0u);
    XT_EXPECT_EQ(t, s.icsk->pending, ICSK_TIME_PROBE0);
    XT_EXPECT(t, timer_pending(&s.icsk->retransmit_timer));
}

void tcp_timer_delayed_ack(xtest *t) {
    struct {
        u8 pingpong;
        u32 ato, rto;
        u32 ato_after;
    } const cases[] = {
        // Missed outside interactive mode: twice as long, up to the RTO.
        { 0, 40, 1000, 80 },
        { 0, 800, 1000, 1000 },
        { 0, 800, 200, 200 },
        // Missed in interactive mode: leaves it.
        { 1, 200, 1000, 40 },
    };
    for (const auto &c : cases) {
        timer_sock s;
        XT_ASSERT(t, s.sk);
        s.icsk->ack.pingpong = c.pingpong;
        s.icsk->ack.ato = c.ato;
        s.icsk->rto = c.rto;
        s.icsk->ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
        s.icsk->ack.timeout = jiffies;
        unsigned long acks = ext_stat(EXT_MIB_DELAYEDACKS);
        s.fire(&s.icsk->delack_timer);
        XT_EXPECT_EQ(t, drain(), 1u);
        XT_EXPECT_EQ(t, s.icsk->ack.ato, c.ato_after);
        XT_EXPECT_EQ(t, s.icsk->ack.pingpong, 0);
        XT_EXPECT_EQ(t, ext_stat(EXT_MIB_DELAYEDACKS), acks + 1);
    }
    // Owned by a process: marked blocked and tried again in 40 ms.
    timer_sock s;
    XT_ASSERT(t, s.sk);
    s.icsk->ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    s.icsk->ack.timeout = jiffies;
    s.sk->sk_lock.owned_by_user = 1;
    unsigned long locked = ext_stat(EXT_MIB_DELAYEDACKLOCKED);
    s.fire(&s.icsk->delack_timer);
    XT_EXPECT_EQ(t, drain(), 0u);
    XT_EXPECT_EQ(t, s.icsk->ack.blocked, 1);
    XT_EXPECT_EQ(t, ext_stat(EXT_MIB_DELAYEDACKLOCKED), locked + 1);
    XT_EXPECT(t, s.icsk->delack_timer.expires - jiffies <= 40);
    inet_csk_clear_xmit_timers(s.sk);
    s.sk->sk_lock.owned_by_user = 0;
}

void tcp_timer_keepalive(xtest *t) {
    struct {
        unsigned time, intvl;
        u8 probes_max;
        u32 idle;
        u8 probes;
        unsigned sent;
        bool aborted;
        unsigned long next;
    } const cases[] = {
        // The defaults: the first probe after 7200 s, then every 75 s,
        // reset after 9.
        { 0, 0, 0, 7200000, 0, 1, false, 75000 },
        { 0, 0, 0, 7199000, 0, 0, false, 1000 },
        { 0, 0, 0, 7200000 + 8 * 75000, 8, 1, false, 75000 },
        { 0, 0, 0, 7200000 + 9 * 75000, 9, 1, true, 0 },
        // The socket's own settings.
        { 1000, 100, 2, 1000, 0, 1, false, 100 },
        { 1000, 100, 2, 1200, 2, 1, true, 0 },
    };
    for (const auto &c : cases) {
        timer_sock s;
        XT_ASSERT(t, s.sk);
        sock_set_flag(s.sk, SOCK_KEEPOPEN);
        s.tp->keepalive_time = c.time;
        s.tp->keepalive_intvl = c.intvl;
        s.tp->keepalive_probes = c.probes_max;
        s.tp->rcv_tstamp = tcp_time_stamp() - c.idle;
        s.icsk->probes_out = c.probes;
        s.fire(&s.sk->sock_timer);
        XT_EXPECT_EQ(t, s.sk->sk_state, c.aborted ? TCP_CLOSE : TCP_ESTABLISHED);
        skbuff *skb = xt_tcp_sock::sent();
        XT_EXPECT_EQ(t, skb != nullptr, c.sent == 1);
        if (skb) {
            // A probe a byte left of snd_una, or the reset.
            XT_EXPECT_EQ(t, hdr_of(skb)->flags, c.aborted ? TCPHDR_RST | TCPHDR_ACK : TCPHDR_ACK);
            XT_EXPECT_EQ(t, ntohl(hdr_of(skb)->seq), c.aborted ? 1000u : 999u);
            kfree_skb(skb);
        }
        if (c.aborted) {
            XT_EXPECT_EQ(t, s.sk->pending_err, ETIMEDOUT);
        } else {
            XT_EXPECT_EQ(t, s.icsk->probes_out, c.probes + c.sent);
            unsigned long next = s.sk->sock_timer.expires - jiffies;
            XT_EXPECT(t, next <= c.next && next + 2 >= c.next);
        }
    }
    // Data in flight: no probe, the timer waits a full interval.
    timer_sock s;
    XT_ASSERT(t, s.sk);
    XT_ASSERT(t, s.sent_segment(100));
    sock_set_flag(s.sk, SOCK_KEEPOPEN);
    s.tp->rcv_tstamp = tcp_time_stamp() - 8000000;
    s.fire(&s.sk->sock_timer);
    XT_EXPECT_EQ(t, drain(), 0u);
    XT_EXPECT(t, s.sk->sock_timer.expires - jiffies > 7199000);
}

// Arming takes the socket's reference once, when the timer was idle; arming
// it again, at the same expiry or another, keeps that one reference and
// leaves the timer at the last expiry asked for; the clear gives it back.
void tcp_timer_arm_reference(xtest *t) {
    struct {
        u8 what;
        unsigned long first, again;
    } const cases[] = {
        { ICSK_TIME_RETRANS, 200, 200 },
        { ICSK_TIME_RETRANS, 200, 300 },
        { ICSK_TIME_DACK, 40, 40 },
        { ICSK_TIME_DACK, 40, 10 },
    };
    for (const auto &c : cases) {
        timer_sock s;
        XT_ASSERT(t, s.sk);
        timer_list *timer = c.what == ICSK_TIME_DACK ? &s.icsk->delack_timer : &s.icsk->retransmit_timer;
        const unsigned long &due = c.what == ICSK_TIME_DACK ? s.icsk->ack.timeout : s.icsk->timeout;
        int refs = atomic_read(&s.sk->sock_refs);
        XT_EXPECT(t, !timer_pending(timer));
        tcp_xmit_timer_arm(s.sk, c.what, c.first);
        XT_EXPECT(t, timer_pending(timer));
        XT_EXPECT_EQ(t, timer->expires, due);
        XT_EXPECT_EQ(t, atomic_read(&s.sk->sock_refs), refs + 1);
        tcp_xmit_timer_arm(s.sk, c.what, c.again);
        tcp_xmit_timer_arm(s.sk, c.what, c.again);
        XT_EXPECT(t, timer_pending(timer));
        XT_EXPECT_EQ(t, timer->expires, due);
        XT_EXPECT(t, due - jiffies <= c.again);
        XT_EXPECT_EQ(t, atomic_read(&s.sk->sock_refs), refs + 1);
        tcp_xmit_timer_clear(s.sk, c.what);
        XT_EXPECT(t, !timer_pending(timer));
        XT_EXPECT_EQ(t, atomic_read(&s.sk->sock_refs), refs);
    }
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_timer, XTEST_CASE(tcp_timer_syn_schedule), XTEST_CASE(tcp_timer_retry_budget),
            XTEST_CASE(tcp_timer_shrunk_window), XTEST_CASE(tcp_timer_orphan_resources),
            XTEST_CASE(tcp_timer_zero_window_limit), XTEST_CASE(tcp_timer_delayed_ack),
            XTEST_CASE(tcp_timer_keepalive), XTEST_CASE(tcp_timer_arm_reference));
