// TCP's calls that move no data, on sockets of TCP's own record whose
// segments are kept instead of sent: close with unread data, with a FIN
// and from FIN-WAIT-2 at 60 and 61 s, shutdown, disconnect, the queue
// ioctls and poll; and the calls that move data: reads with peeking and
// urgent data, the in-kernel reader, writes into linear segments and into
// a cached page, and the options of a connection.
#include <asm/uaccess.h>
#include <net/snmp.h>
#include <xumel/highmem.h>
#include <xumel/mm.h>
#include <xumel/pipe.h>
#include <xumel/slab.h>
#include <xumel/poll.h>
#include <net/socket.h>
#include <xumel/sched.h>
#include "tcp_fixture.h"

namespace {

// A received buffer as input leaves it: the header read past, its flags
// there (the control block holds the TOS byte), room for room bytes.
skbuff *xt_received_header(unsigned room, bool fin) {
    skbuff *skb = alloc_skb(sizeof(tcphdr) + room, GFP_KERNEL);
    skb_reset_transport_header(skb);
    tcphdr *th = (tcphdr *)skb_put(skb, sizeof(tcphdr));
    memset(th, 0, sizeof(tcphdr));
    th->doff_res = 5 << 4;
    th->flags = TCPHDR_ACK | (fin ? TCPHDR_FIN : 0);
    __skb_pull(skb, sizeof(tcphdr));
    TCP_SKB_CB(skb)->flags = 0;
    return skb;
}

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
        skbuff *skb = xt_received_header(64, fin);
        tcp_segment_cb *tcb = TCP_SKB_CB(skb);
        tcb->seq = tcp_sk(sk)->rcv_nxt;
        tcb->end_seq = tcb->seq + len + (fin ? 1 : 0);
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


// Data moved by the calls: user buffers are the test's own, so the user
// copies run with the kernel's address limit.
struct xt_kernel_addresses {
    unsigned long saved = current->thread.addr_limit;
    xt_kernel_addresses() { current->thread.addr_limit = KERNEL_ADDR_LIMIT; }
    ~xt_kernel_addresses() { current->thread.addr_limit = saved; }
};

// Queues text as one received segment at rcv_nxt.
void xt_receive_text(sock *sk, const char *text, bool fin = false) {
    u32 len = (u32)strlen(text);
    skbuff *skb = xt_received_header(len + 16, fin);
    memcpy(skb_put(skb, len), text, len);
    tcp_segment_cb *tcb = TCP_SKB_CB(skb);
    tcb->seq = tcp_sk(sk)->rcv_nxt;
    tcb->end_seq = tcb->seq + len + (fin ? 1 : 0);
    tcp_sk(sk)->rcv_nxt = tcb->end_seq;
    __skb_queue_tail(&sk->rx_queue, skb);
}

// One non-blocking read into buf; the result, with the message flags.
int xt_recv(sock *sk, char *buf, size_t len, int flags, u32 *msg_flags = nullptr) {
    xt_kernel_addresses k;
    iovec iov = { buf, len };
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    int addr_len = 0;
    int n = tcp_recvmsg(nullptr, sk, &msg, len, 1, flags, &addr_len);
    if (msg_flags)
        *msg_flags = msg.msg_flags;
    return n;
}

void tcp_calls_recv_peek(xtest *t) {
    xt_tcp_conn c;
    XT_ASSERT(t, c.sk);
    tcp_sock *tp = tcp_sk(c.sk);
    xt_receive_text(c.sk, "hello");
    xt_receive_text(c.sk, " world", true);
    char buf[32];
    // Peeking twice gives the same bytes and consumes nothing.
    for (int i = 0; i < 2; i++) {
        memset(buf, 0, sizeof(buf));
        XT_EXPECT_EQ(t, xt_recv(c.sk, buf, 8, MSG_PEEK), 8);
        XT_EXPECT_STREQ(t, buf, "hello wo");
        XT_EXPECT_EQ(t, tp->copied_seq, 5000u);
        XT_EXPECT_EQ(t, skb_queue_len(&c.sk->rx_queue), 2u);
    }
    memset(buf, 0, sizeof(buf));
    XT_EXPECT_EQ(t, xt_recv(c.sk, buf, 3, 0), 3);
    XT_EXPECT_STREQ(t, buf, "hel");
    // The rest, up to and over the FIN, which ends the read.
    memset(buf, 0, sizeof(buf));
    XT_EXPECT_EQ(t, xt_recv(c.sk, buf, sizeof(buf), 0), 8);
    XT_EXPECT_STREQ(t, buf, "lo world");
    XT_EXPECT_EQ(t, tp->copied_seq, tp->rcv_nxt);
    XT_EXPECT(t, skb_queue_empty(&c.sk->rx_queue));
    // Nothing left and no FIN seen by the socket: try again.
    XT_EXPECT_EQ(t, xt_recv(c.sk, buf, sizeof(buf), 0), -EAGAIN);
    c.sk->shutdown_bits = RCV_SHUTDOWN;
    XT_EXPECT_EQ(t, xt_recv(c.sk, buf, sizeof(buf), 0), 0);
    c.sk->shutdown_bits = 0;
    // MSG_TRUNC reads without copying.
    xt_receive_text(c.sk, "skipped");
    memset(buf, 0, sizeof(buf));
    XT_EXPECT_EQ(t, xt_recv(c.sk, buf, sizeof(buf), MSG_TRUNC), 7);
    XT_EXPECT_STREQ(t, buf, "");
    c.sk->sk_state = TCP_LISTEN;
    XT_EXPECT_EQ(t, xt_recv(c.sk, buf, sizeof(buf), 0), -ENOTCONN);
    c.sk->sk_state = TCP_CLOSE;
}

// Reads into vectors: the segment's bytes in one entry, after an empty
// one, across two, and into an entry that faults, which leaves them queued.
void tcp_calls_recv_vectors(xtest *t) {
    static const struct {
        const char *name;
        size_t len[3]; // 0 with bad set: the faulting entry
        int bad;       // the entry at an unmapped address, or -1
        int want;
    } cases[] = {
        { "one entry", { 32, 0, 0 }, -1, 11 },
        { "exact entry", { 11, 0, 0 }, -1, 11 },
        { "empty first", { 0, 32, 0 }, -1, 11 },
        { "across two", { 4, 3, 20 }, -1, 11 },
        { "short entries", { 4, 3, 0 }, -1, 7 },
        { "faulting entry", { 32, 0, 0 }, 0, -EFAULT },
        { "fault after one", { 4, 32, 0 }, 1, -EFAULT },
    };
    for (const auto &k : cases) {
        xt_tcp_conn c;
        XT_ASSERT(t, c.sk);
        tcp_sock *tp = tcp_sk(c.sk);
        static const char text[] = "hello world";
        xt_receive_text(c.sk, text);
        char buf[64];
        memset(buf, 0, sizeof(buf));
        iovec iov[3];
        size_t total = 0, at = 0;
        // Two bytes apart, so that a copy past an entry shows.
        for (int i = 0; i < 3; i++) {
            iov[i] = { i == k.bad ? (void *)0x10 : buf + at, k.len[i] };
            at += k.len[i] + 2;
            total += k.len[i];
        }
        int n;
        {
            xt_kernel_addresses ka;
            msghdr msg = {};
            msg.msg_iov = iov;
            msg.msg_iovlen = 3;
            int addr_len = 0;
            n = tcp_recvmsg(nullptr, c.sk, &msg, total, 1, 0, &addr_len);
        }
        XT_CASE_EQ(t, k.name, n, k.want);
        int got = n > 0 ? n : 0;
        char joined[64] = {};
        for (int i = 0, j = 0, from = 0; i < 3; from += (int)k.len[i] + 2, i++)
            for (int b = 0; b < (int)k.len[i] && j < got; b++)
                joined[j++] = buf[from + b];
        XT_CASE_EQ(t, k.name, memcmp(joined, text, (size_t)got), 0);
        XT_CASE_EQ(t, k.name, buf[k.len[0]], 0);
        XT_CASE_EQ(t, k.name, tp->copied_seq, 5000u + (u32)got);
        // What the read left is still there for the next one.
        char rest[32] = {};
        XT_CASE_EQ(t, k.name, xt_recv(c.sk, rest, sizeof(rest), 0), got < 11 ? 11 - got : -EAGAIN);
        XT_CASE_EQ(t, k.name, strcmp(rest, &text[got]), 0);
        c.sk->sk_state = TCP_CLOSE;
    }
}

// Reads across queued segments: each read takes whole segments while it
// wants more, stops inside one or at its end, and leaves the rest queued.
void tcp_calls_recv_segments(xtest *t) {
    static const char *const texts[] = { "abc", "defg", "hi" };
    static const struct {
        const char *name;
        int sizes[3];       // the reads, 0 ending them
        const char *got[3]; // what each gives
        u32 left[3];        // segments queued after each
    } cases[] = {
        { "all at once", { 32 }, { "abcdefghi" }, { 0 } },
        { "ends inside the second", { 5, 32 }, { "abcde", "fghi" }, { 2, 0 } },
        { "ends at the first's end", { 3, 32 }, { "abc", "defghi" }, { 2, 0 } },
        { "ends at the second's end", { 7, 2 }, { "abcdefg", "hi" }, { 1, 0 } },
        { "inside one segment", { 1, 1, 32 }, { "a", "b", "cdefghi" }, { 3, 3, 0 } },
    };
    for (const auto &k : cases) {
        xt_tcp_conn c;
        XT_ASSERT(t, c.sk);
        tcp_sock *tp = tcp_sk(c.sk);
        for (const char *text : texts)
            xt_receive_text(c.sk, text);
        u32 read = 0;
        for (int i = 0; i < 3 && k.sizes[i]; i++) {
            char buf[40] = {};
            int n = xt_recv(c.sk, buf, (size_t)k.sizes[i], 0);
            XT_CASE_EQ(t, k.name, n, (int)strlen(k.got[i]));
            XT_CASE_EQ(t, k.name, strcmp(buf, k.got[i]), 0);
            read += (u32)(n > 0 ? n : 0);
            XT_CASE_EQ(t, k.name, tp->copied_seq, 5000u + read);
            XT_CASE_EQ(t, k.name, skb_queue_len(&c.sk->rx_queue), k.left[i]);
        }
        c.sk->sk_state = TCP_CLOSE;
    }
}

void tcp_calls_recv_urgent(xtest *t) {
    xt_tcp_conn c;
    XT_ASSERT(t, c.sk);
    tcp_sock *tp = tcp_sk(c.sk);
    xt_receive_text(c.sk, "abcXdef");
    tp->urg_seq = tp->copied_seq + 3;
    tp->urg_data = TCP_URG_VALID | 'X';
    char buf[16] = {};
    u32 fl = 0;
    // A read stops before the mark.
    XT_EXPECT_EQ(t, xt_recv(c.sk, buf, sizeof(buf), 0), 3);
    XT_EXPECT_STREQ(t, buf, "abc");
    // The byte itself only out of band; a zero length truncates, and marks
    // it read all the same.
    XT_EXPECT_EQ(t, xt_recv(c.sk, buf, 4, MSG_OOB | MSG_PEEK, &fl), 1);
    XT_EXPECT_EQ(t, buf[0], 'X');
    XT_EXPECT_EQ(t, fl, (u32)MSG_OOB);
    XT_EXPECT_EQ(t, xt_recv(c.sk, buf, 0, MSG_OOB, &fl), 0);
    XT_EXPECT_EQ(t, fl, (u32)(MSG_OOB | MSG_TRUNC));
    XT_EXPECT_EQ(t, xt_recv(c.sk, buf, 4, MSG_OOB), -EINVAL);
    // The next read skips the urgent byte.
    memset(buf, 0, sizeof(buf));
    XT_EXPECT_EQ(t, xt_recv(c.sk, buf, sizeof(buf), 0), 3);
    XT_EXPECT_STREQ(t, buf, "def");
    XT_EXPECT_EQ(t, tp->urg_data, 0);
    // Inline, the byte is data.
    sock_set_flag(c.sk, SOCK_URGINLINE);
    xt_receive_text(c.sk, "pq");
    tp->urg_seq = tp->copied_seq;
    tp->urg_data = TCP_URG_VALID | 'p';
    XT_EXPECT_EQ(t, xt_recv(c.sk, buf, 4, MSG_OOB), -EINVAL);
    memset(buf, 0, sizeof(buf));
    XT_EXPECT_EQ(t, xt_recv(c.sk, buf, sizeof(buf), 0), 2);
    XT_EXPECT_STREQ(t, buf, "pq");
    // None arrived yet: try again; none at all: refused.
    sock_reset_flag(c.sk, SOCK_URGINLINE);
    tp->urg_data = TCP_URG_NOTYET;
    XT_EXPECT_EQ(t, xt_recv(c.sk, buf, 4, MSG_OOB), -EAGAIN);
    tp->urg_data = 0;
    XT_EXPECT_EQ(t, xt_recv(c.sk, buf, 4, MSG_OOB), -EINVAL);
    c.sk->sk_state = TCP_CLOSE;
}

void tcp_calls_recv_window_update(xtest *t) {
    // A small pushed segment read to an empty receive buffer: ACK at once,
    // unless the connection is interactive and the window is still wide.
    const struct {
        u8 pingpong;
        bool acks;
    } rows[] = { { 0, true }, { 1, false } };
    for (auto &r : rows) {
        xt_tcp_conn c;
        XT_ASSERT(t, c.sk);
        tcp_sock *tp = tcp_sk(c.sk);
        tp->rcv_wnd = tp->window_clamp = 65535;
        tcp_csk(c.sk)->ack.pending = ICSK_ACK_SCHED | ICSK_ACK_PUSHED;
        tcp_csk(c.sk)->ack.pingpong = r.pingpong;
        xt_receive_text(c.sk, "small");
        skb_set_owner_r(skb_peek(&c.sk->rx_queue), c.sk);
        char buf[8];
        XT_EXPECT_EQ(t, xt_recv(c.sk, buf, sizeof(buf), 0), 5);
        XT_EXPECT_EQ(t, atomic_read(&c.sk->rmem_charged), 0);
        XT_EXPECT_EQ(t, xt_tcp_sock::sent_count(), r.acks ? 1u : 0u);
        if (skbuff *ack = xt_tcp_sock::sent()) {
            XT_EXPECT_EQ(t, ((tcphdr *)ack->data)->flags, TCPHDR_ACK);
            XT_EXPECT_EQ(t, ntohl(((tcphdr *)ack->data)->ack_seq), tp->rcv_nxt);
            kfree_skb(ack);
        }
        c.sk->sk_state = TCP_CLOSE;
    }
}

int xt_count_actor(tcp_read_desc *desc, skbuff *skb, u32 offset, size_t len) {
    size_t n = min(desc->count, len);
    *(size_t *)desc->data += n;
    desc->count -= n;
    return (int)n;
}

void tcp_calls_read_sock_and_splice(xtest *t) {
    xt_tcp_conn c;
    XT_ASSERT(t, c.sk);
    tcp_sock *tp = tcp_sk(c.sk);
    xt_receive_text(c.sk, "0123456789");
    xt_receive_text(c.sk, "abc", true);
    size_t seen = 0;
    // A consumer that wants 4 bytes takes 4 and leaves the buffer queued.
    tcp_read_desc desc = { 4, &seen };
    XT_EXPECT_EQ(t, tcp_read_sock(c.sk, &desc, xt_count_actor), 4);
    XT_EXPECT_EQ(t, tp->copied_seq, 5004u);
    XT_EXPECT_EQ(t, skb_queue_len(&c.sk->rx_queue), 2u);
    // The rest, the FIN included in the sequence.
    desc = { 100, &seen };
    XT_EXPECT_EQ(t, tcp_read_sock(c.sk, &desc, xt_count_actor), 9);
    XT_EXPECT_EQ(t, seen, 13u);
    XT_EXPECT_EQ(t, tp->copied_seq, tp->rcv_nxt);
    XT_EXPECT(t, skb_queue_empty(&c.sk->rx_queue));
    // A stream has no position to splice from.
    socket sock = {};
    sock.sk = c.sk;
    loff_t pos = 1;
    XT_EXPECT_EQ(t, tcp_splice_read(&sock, &pos, nullptr, 16, 0), -ESPIPE);
    c.sk->sk_state = TCP_LISTEN;
    desc = { 100, &seen };
    XT_EXPECT_EQ(t, tcp_read_sock(c.sk, &desc, xt_count_actor), -ENOTCONN);
    c.sk->sk_state = TCP_CLOSE;
}

// Splicing a received buffer: its linear bytes are copied into the
// socket's send page, which a second splice goes on filling; its page
// fragments are lent to the pipe, each page referenced until the pipe lets
// it go; at most 16 pipe pages go at once.
void tcp_calls_splice_pages(xtest *t) {
    xt_tcp_conn c;
    XT_ASSERT(t, c.sk);
    pipe_info *pipe = (pipe_info *)kzalloc(sizeof(*pipe), GFP_KERNEL);
    XT_ASSERT(t, pipe);
    init_waitqueue_head(&pipe->wait);
    pipe->readers = pipe->writers = 1;
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    XT_ASSERT(t, skb);
    memcpy(skb_put(skb, 10), "0123456789", 10);
    page *pages[18] = {};
    for (unsigned i = 0; i < 18; i++) {
        pages[i] = alloc_page(GFP_KERNEL);
        XT_ASSERT(t, pages[i]);
        memset(page_address(pages[i]), 'a' + (int)i, PAGE_SIZE);
        skb_add_rx_frag(skb, (int)i, pages[i], 100, 200); // the buffer owns the page
    }
    skb->owner_sock = c.sk;
    lock_sock(c.sk);
    XT_EXPECT_EQ(t, skb_splice_to_pipe(skb, 4, pipe, 3, 0), 3);
    page *send = c.sk->send_page;
    XT_ASSERT(t, send);
    XT_EXPECT_EQ(t, c.sk->send_page_off, 3u);
    XT_EXPECT_EQ(t, pipe->nrbufs, 1u);
    XT_EXPECT(t, !memcmp((u8 *)page_address(send) + pipe->bufs[0].offset, "456", 3));
    // The rest of the linear part and 15 fragments: 16 pipe pages, the
    // linear bytes after the first splice's in the send page.
    pipe->bufs[0].ops->release(pipe, &pipe->bufs[0]);
    pipe->nrbufs = 0;
    int taken = skb_splice_to_pipe(skb, 7, pipe, 3 + 18 * 200, 0);
    XT_EXPECT_EQ(t, taken, 3 + 15 * 200);
    XT_EXPECT_EQ(t, pipe->nrbufs, 16u);
    XT_EXPECT(t, c.sk->send_page == send && c.sk->send_page_off == 6u);
    XT_EXPECT_EQ(t, pipe->bufs[1].page, pages[0]);
    XT_EXPECT_EQ(t, pipe->bufs[1].offset, 100u);
    XT_EXPECT_EQ(t, pipe->bufs[1].len, 200u);
    XT_EXPECT_EQ(t, page_count(pages[0]), 2); // the buffer's and the pipe's
    release_sock(c.sk);
    for (unsigned i = 0; i < pipe->nrbufs; i++)
        pipe->bufs[i].ops->release(pipe, &pipe->bufs[i]);
    XT_EXPECT_EQ(t, page_count(pages[0]), 1);
    kfree_skb(skb);
    kfree(pipe);
}

// One write of the vectors; the result.
int xt_send(sock *sk, iovec *iov, u32 n, int flags) {
    xt_kernel_addresses k;
    socket sock = {};
    sock.sk = sk;
    msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    msg.msg_flags = (u32)flags;
    size_t size = 0;
    for (u32 i = 0; i < n; i++)
        size += iov[i].iov_len;
    return tcp_sendmsg(nullptr, &sock, &msg, size);
}

void tcp_calls_send_linear(xtest *t) {
    xt_tcp_conn c;
    XT_ASSERT(t, c.sk);
    tcp_sock *tp = tcp_sk(c.sk);
    // No scatter-gather: linear segments of at most the MSS, kept unsent
    // while the window is shut.
    tp->snd_wnd = 0;
    static char data[3000];
    memset(data, 'd', sizeof(data));
    iovec iov = { data, sizeof(data) };
    XT_EXPECT_EQ(t, xt_send(c.sk, &iov, 1, 0), 3000);
    XT_EXPECT_EQ(t, tp->write_seq, 4000u);
    const u32 lens[] = { 1460, 1460, 80 };
    skbuff *skb = tcp_write_queue_head(c.sk);
    for (u32 len : lens) {
        XT_ASSERT(t, skb);
        XT_EXPECT_EQ(t, skb->len, len);
        XT_EXPECT_EQ(t, skb->data_len, 0u);
        skb = tcp_skb_is_last(c.sk, skb) ? nullptr : skb->queue_next;
    }
    XT_EXPECT(t, !skb);
    // The last one is pushed.
    XT_EXPECT(t, TCP_SKB_CB(tcp_write_queue_tail(c.sk))->flags & TCPHDR_PSH);
    // Out of band: the urgent pointer at the end of the data.
    iov = { data, 10 };
    XT_EXPECT_EQ(t, xt_send(c.sk, &iov, 1, MSG_OOB), 10);
    XT_EXPECT_EQ(t, tp->snd_up, 4010u);
    // A fault after the first vector: the bytes before it.
    iovec two[2] = { { data, 100 }, { (void *)0x10, 100 } };
    XT_EXPECT_EQ(t, xt_send(c.sk, two, 2, 0), 100);
    XT_EXPECT_EQ(t, tp->write_seq, 4110u);
    iovec bad = { (void *)0x10, 100 };
    XT_EXPECT_EQ(t, xt_send(c.sk, &bad, 1, 0), -EFAULT);
    // The send side shut: a broken pipe.
    c.sk->shutdown_bits = SEND_SHUTDOWN;
    XT_EXPECT_EQ(t, xt_send(c.sk, &iov, 1, MSG_NOSIGNAL), -EPIPE);
    c.sk->shutdown_bits = 0;
    tcp_write_queue_purge(c.sk);
    c.sk->sk_state = TCP_CLOSE;
}

void tcp_calls_send_pages(xtest *t) {
    xt_tcp_conn c;
    XT_ASSERT(t, c.sk);
    tcp_sock *tp = tcp_sk(c.sk);
    // A route that segments and sums: no linear room, one cached page for
    // small writes.
    c.sk->route_caps = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO;
    c.sk->seg_type_needed = SKB_GSO_TCPV4;
    c.sk->seg_max_size = 65536;
    tp->snd_wnd = 0;
    char byte = 'b';
    iovec iov = { &byte, 1 };
    for (int i = 0; i < 3; i++)
        XT_EXPECT_EQ(t, xt_send(c.sk, &iov, 1, MSG_MORE), 1);
    skbuff *skb = tcp_write_queue_tail(c.sk);
    XT_ASSERT(t, skb && skb == tcp_write_queue_head(c.sk));
    XT_EXPECT_EQ(t, skb->len, 3u);
    XT_EXPECT_EQ(t, skb_headlen(skb), 0u);
    XT_EXPECT_EQ(t, skb_shinfo(skb)->frag_count, 1u);
    XT_EXPECT_EQ(t, skb_shinfo(skb)->page_frags[0].size, 3u);
    XT_EXPECT(t, skb_shinfo(skb)->page_frags[0].page == c.sk->send_page);
    XT_EXPECT_EQ(t, c.sk->send_page_off, 3u);
    // MSG_MORE, with no forced push due: not pushed.
    XT_EXPECT(t, !(TCP_SKB_CB(skb)->flags & TCPHDR_PSH));
    XT_EXPECT_EQ(t, xt_send(c.sk, &iov, 1, 0), 1);
    XT_EXPECT(t, TCP_SKB_CB(skb)->flags & TCPHDR_PSH);
    tcp_write_queue_purge(c.sk);
    c.sk->sk_state = TCP_CLOSE;
}

int xt_setopt(sock *sk, int opt, int val) {
    xt_kernel_addresses k;
    return tcp_setsockopt(sk, 6, opt, (char *)&val, sizeof(val));
}

void tcp_calls_options_connected(xtest *t) {
    xt_tcp_conn c;
    XT_ASSERT(t, c.sk);
    // A window clamp of 0 only before a connection.
    XT_EXPECT_EQ(t, xt_setopt(c.sk, 10, 0), -EINVAL);
    XT_EXPECT_EQ(t, xt_setopt(c.sk, 10, 50), 0);
    XT_EXPECT_EQ(t, tcp_sk(c.sk)->window_clamp, 128u);
    // TCP_INFO from the connection.
    tcp_info info;
    tcp_csk(c.sk)->rto = 200;
    tcp_sk(c.sk)->snd_cwnd = 10;
    tcp_sk(c.sk)->srtt = 80; // 10 ms
    tcp_get_info(c.sk, &info);
    XT_EXPECT_EQ(t, info.tcpi_state, TCP_ESTABLISHED);
    XT_EXPECT_EQ(t, info.tcpi_rto, 200000u);
    XT_EXPECT_EQ(t, info.tcpi_snd_mss, 1460u);
    XT_EXPECT_EQ(t, info.tcpi_rcv_mss, 536u);
    XT_EXPECT_EQ(t, info.tcpi_snd_cwnd, 10u);
    XT_EXPECT_EQ(t, info.tcpi_rtt, 10000u);
    c.sk->sk_state = TCP_CLOSE;
}
} // namespace

XTEST_SUITE(net_ipv4_tcp_calls, XTEST_CASE(tcp_calls_close_unread_sends_reset), XTEST_CASE(tcp_calls_close_sends_fin),
            XTEST_CASE(tcp_calls_fin_wait2_handoff), XTEST_CASE(tcp_calls_shutdown), XTEST_CASE(tcp_calls_disconnect),
            XTEST_CASE(tcp_calls_ioctl), XTEST_CASE(tcp_calls_poll), XTEST_CASE(tcp_calls_recv_peek), XTEST_CASE(tcp_calls_recv_vectors),
            XTEST_CASE(tcp_calls_recv_segments), XTEST_CASE(tcp_calls_recv_urgent), XTEST_CASE(tcp_calls_recv_window_update),
            XTEST_CASE(tcp_calls_read_sock_and_splice), XTEST_CASE(tcp_calls_splice_pages),
            XTEST_CASE(tcp_calls_send_linear), XTEST_CASE(tcp_calls_send_pages),
            XTEST_CASE(tcp_calls_options_connected));
