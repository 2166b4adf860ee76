// Socket diagnostics inside the kernel: prefix matching and the bytecode
// run as tables (the IPv4-mapped form, conditions wider than an IPv4
// address), handler registration, and the replies for a connection with
// its retransmit timer and for a TIME-WAIT socket of a private table.
#include <net/inet_diag.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <xumel/jiffies.h>
#include <xumel/string.h>
#include <net/ipv4/inet_diag_internal.h>
#include <tests/kernel/net/ipv4/inet_fixture.h>

// Checks socket diagnostics from the smallest piece up. The first two cases run tables through the
// prefix matcher and through hand-built bytecode, with entries made by hand instead of sockets.
// The third claims and frees handler slots by type number. The last builds private tables through
// the fixture, has a connection and then its TIME-WAIT socket written as netlink messages into a
// buffer, and reads each message back from the buffer's start. The callback xt_diag_info serves
// the last two cases.
static void inet_diag_prefix(xtest *t) {
    const u32 a[4] = {xt_ip(10, 1, 2, 3), xt_ip(192, 168, 0, 1), 0, 0};
    static const struct {
        u32 b0, b1;
        int bits;
        bool match;
    } cases[] = {
        {xt_ip(10, 9, 9, 9), 0, 8, true},
        {xt_ip(10, 9, 9, 9), 0, 9, true},
        {xt_ip(10, 9, 9, 9), 0, 12, true},
        {xt_ip(10, 9, 9, 9), 0, 13, false},
        {xt_ip(10, 1, 2, 3), 0, 32, true},
        {xt_ip(10, 1, 2, 3), xt_ip(192, 168, 0, 0), 48, true},
        {xt_ip(10, 1, 2, 3), xt_ip(192, 168, 0, 0), 64, false},
        {xt_ip(11, 1, 2, 3), 0, 0, true},
    };
    for (const auto &c : cases) {
        const u32 b[4] = {c.b0, c.b1, 0, 0};
        if (inetdiag_prefix_match(a, b, c.bits) != c.match)
            xtest_fail(t, __FILE__, __LINE__, "prefix %d of %08x", c.bits, c.b0);
    }
}

// A bytecode of one host condition over the local end.
struct cond_bc {
    inetdiag_op op;
    struct {
        u8 family, prefix_len, pad[2];
        s32 port;
    } cond;
    u32 addr[4];
};
// The program is handed over as raw bytes and its offsets are literals, so padding would break
// them: 4 bytes of operation, 8 of condition and 16 of address make 28.
static_assert(sizeof(cond_bc) == sizeof(inetdiag_op) + sizeof(inetdiag_host_cond) + 16);

static void inet_diag_conditions(xtest *t) {
    const u32 v4[1] = {xt_ip(127, 0, 0, 1)};
    const u32 mapped[4] = {0, 0, htonl(0xffff), xt_ip(127, 0, 0, 1)};
    const u32 v6[4] = {htonl(0x20010db8), 0, 0, 1};
    const u32 peer[4] = {};
    static const struct {
        int family; // of the entry
        // Port -1 leaves the port unchecked. Against the entry's local port 80, a condition on 80
        // passes and one on 81 fails although the address matches.
        int cond_family, prefix, port;
        u32 addr0;
        bool pass;
    } cases[] = {
        {2, 2, 8, -1, xt_ip(127, 0, 0, 0), true},
        {2, 2, 8, 80, xt_ip(127, 0, 0, 0), true},
        {2, 2, 8, 81, xt_ip(127, 0, 0, 0), false},
        {2, 2, 16, -1, xt_ip(10, 0, 0, 0), false},
        {2, 2, 0, -1, 0, true},
        // Wider than an IPv4 address: no match, nothing read past it.
        {2, 10, 64, -1, xt_ip(127, 0, 0, 1), false},
        // An IPv4 condition on an IPv4-mapped address: its last word.
        {10, 2, 32, -1, xt_ip(127, 0, 0, 1), true},
        {10, 2, 32, -1, xt_ip(127, 0, 0, 2), false},
        {10, 10, 32, -1, htonl(0x20010db8), true},
    };
    for (const auto &c : cases) {
        cond_bc bc = {};
        // A match jumps 28 bytes, exactly to the end, which accepts. A mismatch jumps 32, four
        // bytes beyond the end, which rejects.
        bc.op = {INET_DIAG_BC_S_COND, 28, 32};
        bc.cond.family = (u8)c.cond_family;
        bc.cond.prefix_len = (u8)c.prefix;
        bc.cond.port = c.port;
        bc.addr[0] = c.addr0;
        if (c.family == 10 && c.cond_family == 2)
            bc.addr[0] = c.addr0;
        // The audit judges form alone: the 64-bit condition on an IPv4 entry is well formed and
        // passes here, then fails to match in the run.
        XT_ASSERT(t, inetdiag_bc_audit(&bc, sizeof(bc)) == 0);
        const u32 *saddr = c.family == 2 ? v4 : (c.cond_family == 2 ? mapped : v6);
        inetdiag_match_entry e = {saddr, peer, 80, 5000, (u16)c.family, 0};
        if (inetdiag_bc_exec(&bc, sizeof(bc), &e) != c.pass)
            xtest_fail(t, __FILE__, __LINE__, "family %d condition %d/%d port %d", c.family, c.cond_family, c.prefix,
                       c.port);
    }
    // Port ranges: local >= 80 and remote <= 5000, else jump past the end.
    struct {
        // Each port test takes two 4-byte slots, the second holding the port in its last field. A
        // yes of 8 leads from byte 0 to the second test and from there to the end at 16. The no
        // jumps, 0 + 20 and 8 + 12, both land on 20, four past the end.
        inetdiag_op a, a_arg, b, b_arg;
    } range = {{INET_DIAG_BC_S_GE, 8, 20}, {0, 0, 80}, {INET_DIAG_BC_D_LE, 8, 12}, {0, 0, 5000}};
    XT_ASSERT(t, inetdiag_bc_audit(&range, sizeof(range)) == 0);
    inetdiag_match_entry e = {v4, peer, 80, 5000, 2, 0};
    XT_EXPECT(t, inetdiag_bc_exec(&range, sizeof(range), &e));
    e.dport = 5001;
    XT_EXPECT(t, !inetdiag_bc_exec(&range, sizeof(range), &e));
    // Remote port 100 would satisfy the second test, so a rejection here can come only from the
    // first, where 79 is below 80.
    e.dport = 100;
    e.sport = 79;
    XT_EXPECT(t, !inetdiag_bc_exec(&range, sizeof(range), &e));
}

// Distinct values show in the reply that the fill called this. The TIME-WAIT fill gets no ops, so
// its queues stay 0.
static void xt_diag_info(sock *, inetdiag_sock_record *r, void *) {
    r->rqueue = 11;
    r->wqueue = 22;
}

static void inet_diag_registration(xtest *t) {
    inetdiag_proto_ops ops = {nullptr, xt_diag_info, 0, 20};
    XT_EXPECT_EQ(t, inet_diag_register(&ops), 0);
    XT_EXPECT_EQ(t, inet_diag_register(&ops), -EEXIST);
    inet_diag_unregister(&ops);
    // Succeeds only if the unregister above emptied the slot.
    XT_EXPECT_EQ(t, inet_diag_register(&ops), 0);
    inet_diag_unregister(&ops);
    // Type 24 lies outside the handler table, so it is refused as invalid rather than as taken.
    // Unregistering it afterwards must do no harm.
    inetdiag_proto_ops wide = {nullptr, xt_diag_info, 0, 24};
    XT_EXPECT_EQ(t, inet_diag_register(&wide), -EINVAL);
    inet_diag_unregister(&wide);
    // TCP's own is in its slot.
    inetdiag_proto_ops tcp = {nullptr, xt_diag_info, 0, TCPDIAG_GETSOCK};
    XT_EXPECT_EQ(t, inet_diag_register(&tcp), -EEXIST);
}

// Needs the reply at the very start of the buffer, hence the skb_trim before a buffer is reused. A
// length of 0 or a negative error gives null and leaves nlh as it was.
static const inetdiag_sock_record *reply_of(skbuff *skb, int len, nlmsghdr **nlh) {
    if (len <= 0)
        return nullptr;
    *nlh = (nlmsghdr *)skb->data;
    return (const inetdiag_sock_record *)nlmsg_data(*nlh);
}

static void inet_diag_replies(xtest *t) {
    inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_diag"));
    const __be32 local = xt_ip(10, 0, 1, 1), peer = xt_ip(10, 0, 1, 2);
    sock *sk = inet_fixture_sock(&f, &init_net, local, 4000, peer, 9000);
    XT_ASSERT(t, sk);
    // Both the chain place and the port bucket are needed later, when the TIME-WAIT socket takes
    // over from sk.
    XT_ASSERT(t, inet_fixture_bind_hash(sk, TCP_ESTABLISHED) == 0);
    inetdiag_proto_ops ops = {&f.h, xt_diag_info, 0, 20};
    nlmsghdr req = {};
    req.nlmsg_type = 20;
    skbuff *skb = alloc_skb(512, GFP_KERNEL);
    XT_ASSERT(t, skb);

    // A connection with its retransmit timer: 200 ms, two retransmissions.
    inet_csk *icsk = inet_csk_of(sk);
    icsk->pending = ICSK_TIME_RETRANS;
    icsk->retransmits = 2;
    icsk->timeout = jiffies + 200;
    nlmsghdr *nlh = nullptr;
    const inetdiag_sock_record *r =
        reply_of(skb, inetdiag_fill_sock(sk, &ops, skb, 0, 77, 5, NLM_F_MULTI, &req), &nlh);
    XT_ASSERT(t, r);
    // The 16-byte netlink header and a 72-byte record, with no attributes behind them.
    XT_EXPECT_EQ(t, nlh->nlmsg_len, 88u);
    XT_EXPECT_EQ(t, nlh->nlmsg_type, 20);
    XT_EXPECT_EQ(t, nlh->nlmsg_flags, NLM_F_MULTI);
    XT_EXPECT_EQ(t, nlh->nlmsg_seq, 5u);
    XT_EXPECT_EQ(t, nlh->nlmsg_pid, 77u);
    XT_EXPECT_EQ(t, r->family, 2);
    XT_EXPECT_EQ(t, r->state, TCP_ESTABLISHED);
    XT_EXPECT_EQ(t, r->timer, INET_DIAG_TIMER_RETRANS);
    XT_EXPECT_EQ(t, r->retrans, 2);
    // The time left is counted when the reply is filled, so a few ticks may have gone since the
    // timeout was set.
    XT_EXPECT(t, r->expires > 190 && r->expires <= 200);
    XT_EXPECT_EQ(t, ntohs(r->id.sport), 4000);
    XT_EXPECT_EQ(t, ntohs(r->id.dport), 9000);
    XT_EXPECT_EQ(t, r->id.src[0], local);
    XT_EXPECT_EQ(t, r->id.dst[0], peer);
    // The cookie identifies the socket by its address.
    XT_EXPECT_EQ(t, r->id.cookie[0], (u32)(uintptr_t)sk);
    XT_EXPECT_EQ(t, r->id.cookie[1], 0u);
    XT_EXPECT_EQ(t, r->rqueue, 11u);
    XT_EXPECT_EQ(t, r->wqueue, 22u);
    // Only the fields were set and no timer was armed, so clearing pending is enough to undo it.
    icsk->pending = 0;

    // A full buffer adds nothing.
    skb_trim(skb, 0);
    // Leaves 80 bytes of tailroom, 8 short of the 88 a reply needs. The length must still be 0
    // afterwards, with no half-written message left behind.
    skb_reserve(skb, (int)skb_tailroom(skb) - 80);
    XT_EXPECT_EQ(t, inetdiag_fill_sock(sk, &ops, skb, 0, 77, 5, NLM_F_MULTI, &req), -EMSGSIZE);
    XT_EXPECT_EQ(t, skb->len, 0u);
    kfree_skb(skb);

    // Its TIME-WAIT socket: timer 3, the sub-state, no queues.
    skb = alloc_skb(512, GFP_KERNEL);
    XT_ASSERT(t, skb);
    // Comes after the connection's reply, because it leaves sk closed and unhashed.
    inet_twsk *tw = inet_fixture_timewait(&f, sk);
    XT_ASSERT(t, tw);
    tw->substate = TCP_TIME_WAIT;
    tw->ttd = (u32)jiffies + 30000;
    r = reply_of(skb, inetdiag_fill_timewait(tw, skb, 0, 77, 6, NLM_F_MULTI, &req), &nlh);
    XT_ASSERT(t, r);
    XT_EXPECT_EQ(t, nlh->nlmsg_len, 88u);
    XT_EXPECT_EQ(t, r->state, TCP_TIME_WAIT);
    XT_EXPECT_EQ(t, r->timer, INET_DIAG_TIMER_TIMEWAIT);
    XT_EXPECT_EQ(t, r->retrans, 0);
    XT_EXPECT(t, r->expires > 29000 && r->expires <= 30000);
    XT_EXPECT_EQ(t, ntohs(r->id.sport), 4000);
    XT_EXPECT_EQ(t, ntohs(r->id.dport), 9000);
    XT_EXPECT_EQ(t, r->id.src[0], local);
    XT_EXPECT_EQ(t, r->id.dst[0], peer);
    XT_EXPECT_EQ(t, r->id.cookie[0], (u32)(uintptr_t)tw);
    XT_EXPECT(t, !r->rqueue && !r->wqueue && !r->uid && !r->inode);
    // Past its time: 0.
    skb_trim(skb, 0);
    // Five ticks late: an unsigned difference would come out as 4294967291, so the fill has to
    // turn a passed deadline into 0.
    tw->ttd = (u32)jiffies - 5;
    r = reply_of(skb, inetdiag_fill_timewait(tw, skb, 0, 77, 6, NLM_F_MULTI, &req), &nlh);
    XT_ASSERT(t, r);
    XT_EXPECT_EQ(t, r->expires, 0u);
    kfree_skb(skb);

    local_bh_disable();
    // Never put on the death row, so no timer will remove it. This drops the tables' references
    // and the put below drops the caller's, the last.
    inet_twsk_kill_links(tw, &f.h);
    local_bh_enable();
    inet_twsk_put(tw);
    // sk kept its port through the change to TIME-WAIT and must return it before its last
    // reference goes.
    inet_put_port(sk);
    sock_put(sk);
    inet_fixture_fini(&f);
}

XTEST_SUITE(net_ipv4_inet_diag, XTEST_CASE(inet_diag_prefix), XTEST_CASE(inet_diag_conditions),
            XTEST_CASE(inet_diag_registration), XTEST_CASE(inet_diag_replies));
