// TCP's calls that move no data, on sockets of TCP's own record whose
// segments are kept instead of sent: close with unread data, with a FIN
// and from FIN-WAIT-2 at 60 and 61 s, shutdown, disconnect, the queue
// ioctls and poll.
#include <asm/uaccess.h>
#include <net/snmp.h>
#include <xumel/poll.h>
#include <xumel/sched.h>
#include "tcp_fixture.h"

namespace {

// An established connection of TCP's record, its segments kept.
struct xt_tcp_conn : xt_tcp_v4_sock {
    xt_tcp_conn() {
        skb_queue_head_init(&xt_tcp_kept);
        xt_tcp_xmit_result = 0;
        if (!sk)
            return;
        tcp_csk(sk)->af_ops = &xt_tcp_af_ops;
        tcp_csk(sk)->ca_ops = &tcp_reno_ops;
        tcp_sock *tp = tcp_sk(sk);
        tp->write_seq = tp->snd_nxt = tp->snd_una = tp->snd_up = 1000;
        tp->rcv_nxt = tp->copied_seq = tp->rcv_wup = 5000;
        tp->snd_wnd = tp->max_window = 65535;
        tp->mss_cache = 1460;
        tp->rx_opt.mss_clamp = 1460;
        tp->tcp_header_len = sizeof(tcphdr);
        tcp_csk(sk)->ack.rcv_mss = 536;
        sk->sk_state = TCP_ESTABLISHED;
    }
    ~xt_tcp_conn() { skb_queue_purge(&xt_tcp_kept); }
    // Ends an orphan the way the timers or input would.
    void finish() {
        local_bh_disable();
        tcp_done(sk);
        local_bh_enable();
        sk = nullptr;
    }
    // A received buffer of len bytes at rcv_nxt, queued for reading.
    void receive(u32 len, bool fin) {
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        tcp_segment_cb *tcb = TCP_SKB_CB(skb);
        tcb->seq = tcp_sk(sk)->rcv_nxt;
        tcb->end_seq = tcb->seq + len + (fin ? 1 : 0);
        tcb->flags = TCPHDR_ACK | (fin ? TCPHDR_FIN : 0);
        tcp_sk(sk)->rcv_nxt = tcb->end_seq;
        __skb_queue_tail(&sk->rx_queue, skb);
    }
};

u32 xt_ext(int field) { return snmp_fold_field(init_net.ipv4_ext_mib, field); }

void tcp_calls_close_unread_sends_reset(xtest *t) {
    xt_tcp_conn c;
    XT_ASSERT(t, c.sk);
    c.receive(100, false);
    // A linger time does not change it.
    sock_set_flag(c.sk, SOCK_LINGER);
    c.sk->linger_time = 5 * HZ;
    u32 aborts = xt_ext(EXT_MIB_TCPABORTONCLOSE);
    sock *sk = c.sk;
    sock_hold(sk);
    int orphans = atomic_read(&tcp_orphan_count);
    tcp_close(sk, 0);
    c.sk = nullptr;
    skbuff *rst = xt_tcp_sock::sent();
    XT_ASSERT(t, rst);
    tcphdr *th = (tcphdr *)rst->data;
    XT_EXPECT_EQ(t, th->flags, TCPHDR_ACK | TCPHDR_RST);
    XT_EXPECT_EQ(t, ntohl(th->seq), 1000u);
    XT_EXPECT_EQ(t, xt_ext(EXT_MIB_TCPABORTONCLOSE), aborts + 1);
    XT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
    XT_EXPECT(t, sock_flag(sk, SOCK_DEAD));
    XT_EXPECT_EQ(t, atomic_read(&tcp_orphan_count), orphans);
    XT_EXPECT(t, skb_queue_empty(&sk->rx_queue));
    kfree_skb(rst);
    sock_put(sk);
}

void tcp_calls_close_sends_fin(xtest *t) {
    xt_tcp_conn c;
    XT_ASSERT(t, c.sk);
    int orphans = atomic_read(&tcp_orphan_count);
    tcp_close(c.sk, 0);
    skbuff *fin = xt_tcp_sock::sent();
    XT_ASSERT(t, fin);
    XT_EXPECT_EQ(t, ((tcphdr *)fin->data)->flags, TCPHDR_ACK | TCPHDR_FIN);
    kfree_skb(fin);
    XT_EXPECT_EQ(t, c.sk->sk_state, TCP_FIN_WAIT1);
    XT_EXPECT(t, sock_flag(c.sk, SOCK_DEAD));
    XT_EXPECT(t, c.sk->file_socket == nullptr);
    XT_EXPECT_EQ(t, atomic_read(&tcp_orphan_count), orphans + 1);
    c.finish();
    XT_EXPECT_EQ(t, atomic_read(&tcp_orphan_count), orphans);
}

void tcp_calls_fin_wait2_handoff(xtest *t) {
    // With an RTO far below 17 s: 60 s goes to TIME-WAIT at once, 61 s
    // waits one second on the keep-alive timer first.
    const int timeouts[] = { 60, 61 };
    int saved = sysctl_tcp_fin_timeout;
    // The test's sockets own no port: no TIME-WAIT record is made for them.
    int saved_buckets = tcp_death_row.sysctl_max_tw_buckets;
    tcp_death_row.sysctl_max_tw_buckets = 0;
    for (int secs : timeouts) {
        xt_tcp_conn c;
        XT_ASSERT(t, c.sk);
        c.sk->sk_state = TCP_FIN_WAIT2;
        tcp_csk(c.sk)->rto = HZ;
        sysctl_tcp_fin_timeout = secs * HZ;
        sock *sk = c.sk;
        sock_hold(sk);
        unsigned long before = jiffies;
        tcp_close(sk, 0);
        if (secs == 60) {
            XT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
            c.sk = nullptr;
        } else {
            XT_EXPECT_EQ(t, sk->sk_state, TCP_FIN_WAIT2);
            XT_EXPECT(t, timer_pending(&sk->sock_timer));
            long wait = (long)(sk->sock_timer.expires - before);
            XT_EXPECT(t, wait >= HZ && wait <= HZ + 50);
            c.finish();
        }
        sock_put(sk);
    }
    sysctl_tcp_fin_timeout = saved;
    tcp_death_row.sysctl_max_tw_buckets = saved_buckets;
    // A negative FIN-WAIT-2 time resets at once.
    xt_tcp_conn c;
    XT_ASSERT(t, c.sk);
    c.sk->sk_state = TCP_FIN_WAIT2;
    tcp_sk(c.sk)->linger2 = -1;
    u32 lingers = xt_ext(EXT_MIB_TCPABORTONLINGER);
    sock *sk = c.sk;
    sock_hold(sk);
    tcp_close(sk, 0);
    c.sk = nullptr;
    XT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
    XT_EXPECT_EQ(t, xt_ext(EXT_MIB_TCPABORTONLINGER), lingers + 1);
    skbuff *rst = xt_tcp_sock::sent();
    XT_EXPECT(t, rst && (((tcphdr *)rst->data)->flags & TCPHDR_RST));
    kfree_skb(rst);
    sock_put(sk);
}

void tcp_calls_shutdown(xtest *t) {
    const struct {
        u8 state;
        int how;
        u8 after;
        bool fin;
    } cases[] = {
        { TCP_ESTABLISHED, RCV_SHUTDOWN, TCP_ESTABLISHED, false },
        { TCP_ESTABLISHED, SEND_SHUTDOWN, TCP_FIN_WAIT1, true },
        { TCP_CLOSE_WAIT, SHUTDOWN_MASK, TCP_LAST_ACK, true },
        { TCP_FIN_WAIT2, SEND_SHUTDOWN, TCP_FIN_WAIT2, false },
    };
    for (auto &k : cases) {
        xt_tcp_conn c;
        XT_ASSERT(t, c.sk);
        c.sk->sk_state = k.state;
        tcp_shutdown(c.sk, k.how);
        XT_EXPECT_EQ(t, c.sk->sk_state, k.after);
        XT_EXPECT_EQ(t, xt_tcp_sock::sent_count(), k.fin ? 1u : 0u);
        c.sk->sk_state = TCP_CLOSE;
    }
}

void tcp_calls_disconnect(xtest *t) {
    xt_tcp_conn c;
    XT_ASSERT(t, c.sk);
    // The next connection starts past the largest window, never at 0.
    tcp_sk(c.sk)->write_seq = tcp_sk(c.sk)->snd_nxt = 0u - 65537;
    tcp_sk(c.sk)->snd_una = tcp_sk(c.sk)->snd_up = 0u - 65537;
    inet_sk(c.sk)->peer_port = htons(80);
    XT_EXPECT_EQ(t, tcp_disconnect(c.sk, 0), 0);
    XT_EXPECT_EQ(t, c.sk->sk_state, TCP_CLOSE);
    XT_EXPECT_EQ(t, tcp_sk(c.sk)->write_seq, 1u);
    XT_EXPECT_EQ(t, c.sk->pending_err, ECONNRESET);
    XT_EXPECT_EQ(t, inet_sk(c.sk)->peer_port, 0);
    XT_EXPECT_EQ(t, tcp_sk(c.sk)->snd_cwnd, 2u);
    skbuff *rst = xt_tcp_sock::sent();
    XT_EXPECT(t, rst && ((tcphdr *)rst->data)->flags == (TCPHDR_ACK | TCPHDR_RST));
    kfree_skb(rst);
    // From SYN_SENT: the error without a reset.
    c.sk->sk_state = TCP_SYN_SENT;
    c.sk->pending_err = 0;
    tcp_disconnect(c.sk, 0);
    XT_EXPECT_EQ(t, c.sk->pending_err, ECONNRESET);
    XT_EXPECT_EQ(t, xt_tcp_sock::sent_count(), 0u);
}

int xt_ioctl(sock *sk, int cmd, int *answer) {
    unsigned long saved = current->thread.addr_limit;
    current->thread.addr_limit = KERNEL_ADDR_LIMIT;
    int err = tcp_ioctl(sk, cmd, (unsigned long)answer);
    current->thread.addr_limit = saved;
    return err;
}

void tcp_calls_ioctl(xtest *t) {
    xt_tcp_conn c;
    XT_ASSERT(t, c.sk);
    tcp_sock *tp = tcp_sk(c.sk);
    int answ = -1;
    // A queued FIN takes sequence space, but is no byte to read.
    c.receive(10, true);
    XT_EXPECT_EQ(t, xt_ioctl(c.sk, 0x4004667f, &answ), 0);
    XT_EXPECT_EQ(t, answ, 10);
    // With an urgent mark ahead, only the bytes before it.
    tp->urg_data = TCP_URG_VALID | 'x';
    tp->urg_seq = tp->copied_seq + 4;
    XT_EXPECT_EQ(t, xt_ioctl(c.sk, 0x4004667f, &answ), 0);
    XT_EXPECT_EQ(t, answ, 4);
    XT_EXPECT_EQ(t, xt_ioctl(c.sk, 0x8905, &answ), 0);
    XT_EXPECT_EQ(t, answ, 0);
    tp->urg_seq = tp->copied_seq;
    XT_EXPECT_EQ(t, xt_ioctl(c.sk, 0x8905, &answ), 0);
    XT_EXPECT_EQ(t, answ, 1);
    tp->write_seq = tp->snd_una + 300;
    XT_EXPECT_EQ(t, xt_ioctl(c.sk, 0x40047473, &answ), 0);
    XT_EXPECT_EQ(t, answ, 300);
    XT_EXPECT_EQ(t, xt_ioctl(c.sk, 0x1234, &answ), -ENOIOCTLCMD);
    // A user address that maps nothing.
    XT_EXPECT_EQ(t, tcp_ioctl(c.sk, 0x40047473, 0x10), -EFAULT);
    c.sk->sk_state = TCP_SYN_SENT;
    XT_EXPECT_EQ(t, xt_ioctl(c.sk, 0x4004667f, &answ), 0);
    XT_EXPECT_EQ(t, answ, 0);
    c.sk->sk_state = TCP_LISTEN;
    XT_EXPECT_EQ(t, xt_ioctl(c.sk, 0x4004667f, &answ), -EINVAL);
    XT_EXPECT_EQ(t, xt_ioctl(c.sk, 0x40047473, &answ), -EINVAL);
    c.sk->sk_state = TCP_CLOSE;
    __skb_queue_purge(&c.sk->rx_queue);
}

void tcp_calls_poll(xtest *t) {
    xt_tcp_conn c;
    XT_ASSERT(t, c.sk);
    socket sock = {};
    sock.sk = c.sk;
    XT_EXPECT_EQ(t, tcp_poll(nullptr, &sock, nullptr), (unsigned)(POLLOUT | POLLWRNORM));
    c.receive(5, false);
    XT_EXPECT_EQ(t, tcp_poll(nullptr, &sock, nullptr), (unsigned)(POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM));
    // Half closed on the send side: still writable.
    c.sk->shutdown_bits = SEND_SHUTDOWN;
    c.sk->sndbuf_limit = 0;
    c.sk->wmem_queued = 4096;
    XT_EXPECT(t, tcp_poll(nullptr, &sock, nullptr) & POLLOUT);
    c.sk->wmem_queued = 0;
    c.sk->shutdown_bits = SHUTDOWN_MASK;
    XT_EXPECT(t, tcp_poll(nullptr, &sock, nullptr) & POLLHUP);
    c.sk->shutdown_bits = 0;
    c.sk->sk_state = TCP_LISTEN;
    XT_EXPECT_EQ(t, tcp_poll(nullptr, &sock, nullptr), 0u);
    c.sk->sk_state = TCP_CLOSE;
    __skb_queue_purge(&c.sk->rx_queue);
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_calls, XTEST_CASE(tcp_calls_close_unread_sends_reset), XTEST_CASE(tcp_calls_close_sends_fin),
            XTEST_CASE(tcp_calls_fin_wait2_handoff), XTEST_CASE(tcp_calls_shutdown), XTEST_CASE(tcp_calls_disconnect),
            XTEST_CASE(tcp_calls_ioctl), XTEST_CASE(tcp_calls_poll));
