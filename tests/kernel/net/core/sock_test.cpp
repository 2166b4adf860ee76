// The generic socket layers in the kernel: the protocol registry's
// counter indexes, kernel sockets of the test family with peeking, option
// memory, the owner lock, the filter interpreter's loads and the stamps.
#include <net/dst.h>
#include <net/filter.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/sock.h>
#include <net/socket.h>
#include <xumel/errno.h>
#include <xumel/kthread.h>
#include <xumel/poll.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include "xtdgram_family.h"

// Indexes 0 to 62 taken, the next protocol shares 63; giving it back
// leaves the map as it was.
static void proto_index_exhausted(xtest *t) {
    static proto protos[64];
    int n = 0;
    for (; n < 64; n++) {
        protos[n] = {};
        protos[n].record_size = sizeof(sock);
        strcpy(protos[n].name, "XTIDX");
        XT_ASSERT(t, proto_register(&protos[n], 0) == 0);
        if (protos[n].counter_index == 63)
            break;
    }
    XT_ASSERT(t, n < 64);
    proto extra = {};
    extra.record_size = sizeof(sock);
    strcpy(extra.name, "XTIDX2");
    XT_ASSERT(t, proto_register(&extra, 0) == 0);
    XT_EXPECT_EQ(t, extra.counter_index, 63u);
    proto_unregister(&extra);
    proto_unregister(&protos[n]);
    // The last one before 63 gave its index back; the next gets it again.
    proto_unregister(&protos[n - 1]);
    XT_ASSERT(t, proto_register(&extra, 0) == 0);
    XT_EXPECT_EQ(t, extra.counter_index, protos[n - 1].counter_index);
    proto_unregister(&extra);
    for (int i = n - 2; i >= 0; i--)
        proto_unregister(&protos[i]);
}

struct kernel_pair {
    socket *a = nullptr, *b = nullptr;
    kernel_pair(u32 pa, u32 pb) {
        if (sock_create_kern(XTDGRAM_FAMILY, SOCK_DGRAM, 0, &a) ||
            sock_create_kern(XTDGRAM_FAMILY, SOCK_DGRAM, 0, &b))
            return;
        bind_port(a, pa);
        bind_port(b, pb);
    }
    static void bind_port(socket *s, u32 port) {
        u8 addr[XTDGRAM_ADDR_LEN] = {};
        addr[1] = XTDGRAM_FAMILY;
        memcpy(addr + 4, &port, 4);
        kernel_bind(s, (sockaddr *)addr, sizeof(addr));
    }
    int send(u32 port, const void *data, size_t len) {
        u8 addr[XTDGRAM_ADDR_LEN] = {};
        addr[1] = XTDGRAM_FAMILY;
        memcpy(addr + 4, &port, 4);
        msghdr m = {};
        m.msg_name = addr;
        m.msg_namelen = sizeof(addr);
        kvec v = { (void *)data, len };
        return kernel_sendmsg(b, &m, &v, 1, len);
    }
    ~kernel_pair() {
        if (a)
            sock_release(a);
        if (b)
            sock_release(b);
    }
};

// Two peeks return the same buffer, the second marked; a kill after
// another reader took it answers -ENOENT.
static void kernel_peeks(xtest *t) {
    kernel_pair p(8101, 8102);
    XT_ASSERT(t, p.a && p.b);
    XT_ASSERT(t, p.send(8101, "abcd", 4) == 4);
    int peeked = -1, err;
    sock *sk = p.a->sk;
    skbuff *s1 = __skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &err);
    XT_ASSERT(t, s1);
    XT_EXPECT_EQ(t, peeked, 0);
    skbuff *s2 = __skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &err);
    XT_EXPECT(t, s2 == s1);
    XT_EXPECT_EQ(t, peeked, 1);
    skbuff *taken = __skb_recv_datagram(sk, MSG_DONTWAIT, &peeked, &err);
    XT_EXPECT(t, taken == s1);
    XT_EXPECT_EQ(t, skb_kill_datagram(sk, s2, MSG_PEEK), -ENOENT);
    XT_EXPECT_EQ(t, skb_kill_datagram(sk, s1, MSG_PEEK), -ENOENT);
    skb_free_datagram(sk, taken);
    XT_EXPECT(t, !__skb_recv_datagram(sk, MSG_DONTWAIT, &peeked, &err));
    XT_EXPECT_EQ(t, err, -EAGAIN);
    // The kernel receive of the same family.
    XT_ASSERT(t, p.send(8101, "wxyz", 4) == 4);
    char buf[8] = {};
    kvec v = { buf, sizeof(buf) };
    msghdr m = {};
    XT_EXPECT_EQ(t, kernel_recvmsg(p.a, &m, &v, 1, sizeof(buf), MSG_DONTWAIT), 4);
    XT_EXPECT(t, !memcmp(buf, "wxyz", 4));
    int val = 4096, got = 0, len = sizeof(got);
    XT_EXPECT_EQ(t, kernel_setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, (char *)&val, sizeof(val)), 0);
    XT_EXPECT_EQ(t, kernel_getsockopt(p.a, SOL_SOCKET, SO_SNDBUF, (char *)&got, &len), 0);
    XT_EXPECT_EQ(t, got, 8192);
    XT_EXPECT_EQ(t, kernel_listen(p.a, 100000), -EOPNOTSUPP);
}

// Option memory: exactly the maximum always fails, one byte less fits an
// empty socket.
static void option_memory(xtest *t) {
    kernel_pair p(8201, 8202);
    XT_ASSERT(t, p.a);
    sock *sk = p.a->sk;
    XT_EXPECT(t, !sock_kmalloc(sk, sysctl_optmem_max, GFP_KERNEL));
    void *m = sock_kmalloc(sk, sysctl_optmem_max - 1, GFP_KERNEL);
    XT_ASSERT(t, m);
    XT_EXPECT(t, !sock_kmalloc(sk, 1, GFP_KERNEL));
    sock_kfree_s(sk, m, sysctl_optmem_max - 1);
    XT_EXPECT_EQ(t, atomic_read(&sk->optmem_charged), 0);
    // No packet read yet: no stamp.
    XT_EXPECT_EQ(t, sock_get_timestamp(sk, nullptr), -ENOENT);
}

// The send buffer's release hook: a waiter on the socket is woken with
// the writable key once the charge left is at most half the limit, and
// not before; with nobody waiting the release still gives the whole
// charge back.
static int writer_wakes;
static unsigned long writer_key;
static int writer_wake(wait_queue *, unsigned, int, void *key) {
    writer_wakes++;
    writer_key = (unsigned long)key;
    return 0;
}

static void send_buffer_release(xtest *t) {
    kernel_pair p(8301, 8302);
    XT_ASSERT(t, p.a && p.a->sk->waitq);
    sock *sk = p.a->sk;
    int base = atomic_read(&sk->wmem_charged);
    skbuff *big = sock_wmalloc(sk, (unsigned long)sk->sndbuf_limit / 2, 1, GFP_KERNEL);
    skbuff *small = sock_wmalloc(sk, 64, 1, GFP_KERNEL);
    XT_ASSERT(t, big && small);
    XT_ASSERT(t, 2 * atomic_read(&sk->wmem_charged) > sk->sndbuf_limit);
    wait_queue w = {};
    w.wake_fn = writer_wake;
    INIT_LIST_HEAD(&w.wq_link);
    add_wait_queue(sk->waitq, &w);
    writer_wakes = 0;
    // The small one leaves more than half the limit charged: no wake-up.
    kfree_skb(small);
    XT_EXPECT_EQ(t, writer_wakes, 0);
    kfree_skb(big);
    XT_EXPECT_EQ(t, writer_wakes, 1);
    XT_EXPECT_EQ(t, writer_key, (unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
    remove_wait_queue(sk->waitq, &w);
    XT_EXPECT_EQ(t, atomic_read(&sk->wmem_charged), base);
    // Nobody waiting: the charge still comes back whole.
    kfree_skb(sock_wmalloc(sk, 512, 1, GFP_KERNEL));
    XT_EXPECT_EQ(t, atomic_read(&sk->wmem_charged), base);
    XT_EXPECT_EQ(t, writer_wakes, 1);
}

// The owner lock: taken and released with the bottom-half count as it
// was; a backlog queued while owned runs in its order at the release; a
// task that finds the socket owned waits and takes it once it is released.
static unsigned backlog_lens[4], backlog_runs;
static int owner_backlog(sock *sk, skbuff *skb) {
    if (backlog_runs < 4)
        backlog_lens[backlog_runs] = skb->len;
    backlog_runs++;
    kfree_skb(skb);
    return 0;
}

static struct {
    sock *sk;
    int state; // 1: started, 2: owned the socket, 3: released it
} owner_waiter;

static int owner_wait_fn(void *) {
    owner_waiter.state = 1;
    lock_sock(owner_waiter.sk);
    owner_waiter.state = 2;
    release_sock(owner_waiter.sk);
    owner_waiter.state = 3;
    return 0;
}

static void owner_lock(xtest *t) {
    kernel_pair p(8303, 8304);
    XT_ASSERT(t, p.a);
    sock *sk = p.a->sk;
    const s32 count = current_thread_info()->preempt_count;
    lock_sock(sk);
    XT_EXPECT_EQ(t, sk->sk_lock.owned_by_user, 1);
    XT_EXPECT_EQ(t, current_thread_info()->preempt_count, count);
    release_sock(sk);
    XT_EXPECT_EQ(t, sk->sk_lock.owned_by_user, 0);
    XT_EXPECT_EQ(t, current_thread_info()->preempt_count, count);

    // Two frames queued while owned, as the receive does it.
    int (*saved)(sock *, skbuff *) = sk->on_backlog;
    sk->on_backlog = owner_backlog;
    backlog_runs = 0;
    lock_sock(sk);
    for (unsigned len = 10; len <= 20; len += 10) {
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        XT_ASSERT(t, skb);
        skb_put(skb, len);
        spin_lock_bh(&sk->sk_lock.slock);
        sk_add_backlog(sk, skb);
        spin_unlock_bh(&sk->sk_lock.slock);
    }
    XT_EXPECT(t, sk->backlog_len > 0);
    release_sock(sk);
    XT_EXPECT_EQ(t, backlog_runs, 2u);
    XT_EXPECT(t, backlog_lens[0] == 10 && backlog_lens[1] == 20);
    XT_EXPECT(t, !sk->backlog_head && !sk->backlog_tail);
    XT_EXPECT_EQ(t, sk->backlog_len, 0u);
    XT_EXPECT_EQ(t, sk->sk_lock.owned_by_user, 0);
    XT_EXPECT_EQ(t, current_thread_info()->preempt_count, count);
    sk->on_backlog = saved;

    // Another task waits while this one owns the socket.
    owner_waiter.sk = sk;
    owner_waiter.state = 0;
    lock_sock(sk);
    task_struct *k = kthread_create(owner_wait_fn, nullptr, "xt-owner");
    XT_ASSERT(t, !IS_ERR(k));
    wake_up_process(k);
    for (int i = 0; i < 100 && !waitqueue_active(&sk->sk_lock.wq); i++)
        msleep(10);
    XT_EXPECT(t, waitqueue_active(&sk->sk_lock.wq));
    XT_EXPECT_EQ(t, owner_waiter.state, 1);
    release_sock(sk);
    for (int i = 0; i < 100 && owner_waiter.state != 3; i++)
        msleep(10);
    XT_EXPECT_EQ(t, owner_waiter.state, 3);
    XT_EXPECT_EQ(t, sk->sk_lock.owned_by_user, 0);
    XT_EXPECT(t, !waitqueue_active(&sk->sk_lock.wq));
    XT_EXPECT_EQ(t, current_thread_info()->preempt_count, count);
}

static skbuff *filter_packet(unsigned len) {
    skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    u8 *p = skb_put(skb, len);
    for (unsigned i = 0; i < len; i++)
        p[i] = (u8)i;
    skb_reset_network_header(skb);
    return skb;
}

struct filter_case {
    const char *what;
    sock_filter prog[4];
    int len;
    unsigned want;
};

// Loads at the packet's end, unwritten scratch words, the ancillary
// values and the attribute searches that stop at a short or overlong
// attribute.
static void filter_loads(xtest *t) {
    static const filter_case cases[] = {
        { "keep all", { { 0x06, 0, 0, 0xffffffff } }, 1, 0xffffffff },
        { "word at 56", { { 0x20, 0, 0, 56 }, { 0x16, 0, 0, 0 } }, 2, 0x38393a3b },
        { "word at 58", { { 0x20, 0, 0, 58 }, { 0x16, 0, 0, 0 } }, 2, 0 },
        { "M[3] unset", { { 0x00, 0, 0, 7 }, { 0x60, 0, 0, 3 }, { 0x16, 0, 0, 0 } }, 3, 0 },
        { "x / 0", { { 0x01, 0, 0, 0 }, { 0x00, 0, 0, 9 }, { 0x3c, 0, 0, 0 }, { 0x16, 0, 0, 0 } },
          4, 0 },
        { "shift 33", { { 0x00, 0, 0, 1 }, { 0x64, 0, 0, 33 }, { 0x16, 0, 0, 0 } }, 3, 0 },
        { "network header", { { 0x30, 0, 0, (u32)-0x100000 + 5 }, { 0x16, 0, 0, 0 } }, 2, 5 },
        { "ancillary 20", { { 0x20, 0, 0, (u32)-0x1000 + 20 }, { 0x06, 0, 0, 1 } }, 2, 0 },
        { "msh ancillary", { { 0xb1, 0, 0, (u32)-0x1000 }, { 0x06, 0, 0, 1 } }, 2, 0 },
        // Bytes 0x00 0x01 at offset 0 read as an attribute of length 1: the
        // search stops.
        { "attr search", { { 0x01, 0, 0, 3 }, { 0x00, 0, 0, 0 }, { 0x20, 0, 0, (u32)-0x1000 + 12 },
                           { 0x16, 0, 0, 0 } }, 4, 0 },
        { "attr past end", { { 0x00, 0, 0, 57 }, { 0x20, 0, 0, (u32)-0x1000 + 12 },
                             { 0x06, 0, 0, 1 } }, 3, 0 },
    };
    for (const filter_case &c : cases) {
        sock_filter prog[4];
        memcpy(prog, c.prog, sizeof(prog));
        if (sk_chk_filter(prog, c.len)) {
            xtest_fail(t, __FILE__, __LINE__, "%s: refused", c.what);
            continue;
        }
        skbuff *skb = filter_packet(60);
        XT_ASSERT(t, skb);
        unsigned got = sk_run_filter(skb, prog, c.len);
        if (got != c.want)
            xtest_fail(t, __FILE__, __LINE__, "%s: %u, want %u", c.what, got, c.want);
        kfree_skb(skb);
    }
}

// Generated programs that pass the check never read outside the packet:
// loads at random offsets end with 0 or a value of the packet's bytes.
static void filter_generated(xtest *t) {
    static const u16 codes[] = { 0x00, 0x01, 0x02, 0x03, 0x04, 0x0c, 0x14, 0x24, 0x34, 0x3c,
                                 0x54, 0x64, 0x74, 0x84, 0x05, 0x15, 0x25, 0x35, 0x45, 0x07,
                                 0x87, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x60, 0x61, 0x80,
                                 0xb1 };
    u32 seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245 + 12345; };
    int accepted = 0;
    for (int round = 0; round < 300; round++) {
        sock_filter prog[16];
        int len = 2 + (int)(next() % 14);
        for (int i = 0; i < len - 1; i++) {
            prog[i].code = codes[next() % ARRAY_SIZE(codes)];
            prog[i].jt = (u8)(next() % 4);
            prog[i].jf = (u8)(next() % 4);
            u32 r = next();
            prog[i].k = (r & 3) == 0 ? r : (r & 3) == 1 ? (u32)-0x1000 + (r >> 8) % 24 : (r >> 8) % 80;
        }
        prog[len - 1] = { 0x16, 0, 0, 0 };
        if (sk_chk_filter(prog, len))
            continue;
        accepted++;
        skbuff *skb = filter_packet(40);
        XT_ASSERT(t, skb);
        sk_run_filter(skb, prog, len);
        kfree_skb(skb);
    }
    XT_EXPECT(t, accepted > 50);
}

// A route's capabilities for a TCP socket: a device that segments in
// software takes the super-packets with scatter-gather and checksums; a
// route that puts headers in front loses every segmentation bit and
// only those; a device without segmentation gives its features as they
// are. The old route is released.
static void setup_caps(xtest *t) {
    const u32 etsec = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_HIGHDMA | NETIF_F_GSO;
    const u32 soft = NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6;
    static const struct {
        u32 features;
        u16 header_room;
        u32 caps, max_size;
    } cases[] = {
        { etsec, 0, etsec | soft | NETIF_F_HW_CSUM, 65536 },
        { etsec, 36, etsec, 0 },
        { etsec | NETIF_F_UFO | NETIF_F_FCOE_CRC, 16, etsec | NETIF_F_FCOE_CRC, 0 },
        { NETIF_F_IP_CSUM, 0, NETIF_F_IP_CSUM, 0 },
        { NETIF_F_SG | NETIF_F_NO_CSUM | NETIF_F_TSO, 0, NETIF_F_SG | NETIF_F_NO_CSUM | NETIF_F_TSO | NETIF_F_HW_CSUM,
          65536 },
    };
    static net_device dev;
    static sock sk;
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        memset(&sk, 0, sizeof(sk));
        sk.seg_type_needed = SKB_GSO_TCPV4;
        dev.features = cases[i].features;
        dev.gso_max_size = 65536;
        dst old = {}, route = {};
        atomic_set(&old.refcount, 1);
        atomic_set(&route.refcount, 1);
        route.net_dev = &dev;
        route.header_room = cases[i].header_room;
        sk.route_cache = &old;
        sk_setup_caps(&sk, &route);
        XT_EXPECT(t, sk.route_cache == &route);
        XT_EXPECT_EQ(t, atomic_read(&old.refcount), 0);
        XT_EXPECT_EQ(t, atomic_read(&route.refcount), 1);
        XT_EXPECT_EQ(t, sk.route_caps, cases[i].caps);
        XT_EXPECT_EQ(t, sk.seg_max_size, cases[i].max_size);
    }
}

XTEST_SUITE(net_sock, XTEST_CASE(proto_index_exhausted), XTEST_CASE(kernel_peeks), XTEST_CASE(owner_lock),
            XTEST_CASE(option_memory), XTEST_CASE(send_buffer_release), XTEST_CASE(filter_loads),
            XTEST_CASE(filter_generated), XTEST_CASE(setup_caps));
