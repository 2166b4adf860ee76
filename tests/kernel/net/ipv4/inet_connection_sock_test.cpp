// The connection socket: port choice and the reuse rules, listen and its
// refusal, accept's waits and errors, the SYN table's requests aged by the
// prune, clones and their destruction, and listen stopped with children
// waiting.
#include <net/in.h>
#include <net/net_namespace.h>
#include <net/xfrm.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/jiffies.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/workqueue.h>
#include <tests/kernel/kernel/sync_fixture.h>
#include <tests/kernel/net/ipv4/inet_fixture.h>

// Calls the connection socket's functions directly, so no packet is sent: small helpers put
// sockets, requests and the accept queue by hand into the state that a bind or a handshake would
// leave. Each case has a fixture of its own, whose hash table counts the bound sockets and whose
// protocol counts disconnects and orphans. The callbacks of the test requests report through
// file-level counters, which a case resets before it reads them again. A case stops its listeners
// and gives its requests back before it ends the fixture, since the request slab is destroyed on
// leaving the case.
static const __be32 LOCAL = xt_ip(10, 0, 2, 1), OTHER = xt_ip(10, 0, 2, 9),
                    PEER = xt_ip(10, 0, 2, 2);


// Reuse flag, device and state are set before the port is asked for, because the conflict test
// reads them from the socket. Null means either no socket or a refused port; on refusal the socket
// holds no port, so a plain put is enough. On success the caller owns the socket and gives it back
// with inet_fixture_release().
static sock *bound(inet_fixture *f, __be32 addr, u16 port, bool reuse, int dev = 0,
                   u8 state = TCP_CLOSE) {
    sock *sk = inet_fixture_sock(f, &init_net, addr, port, 0, 0);
    if (!sk)
        return nullptr;
    sk->reuse_addr = reuse;
    sk->bound_ifindex = dev;
    sk->sk_state = state; // a listener binds as one
    if (inet_csk_get_port(sk, port)) {
        sock_put(sk);
        return nullptr;
    }
    return sk;
}

static void inet_csk_port_choice(xtest *t) {
    inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_csk_ports"));
    sock *socks[16];
    int n = 0;
    {
        // A free port first.
        range_guard r(45000, 45003);
        // The range includes both ends, so taking 45000 to 45002 leaves 45003 as the one port that
        // a bind to port 0 can find.
        for (u16 p = 45000; p < 45003; p++)
            XT_ASSERT(t, (socks[n++] = bound(&f, LOCAL, p, false)));
        sock *sk = bound(&f, LOCAL, 0, false);
        XT_ASSERT(t, sk);
        XT_EXPECT_EQ(t, inet_sk(sk)->local_port, 45003);
        socks[n++] = sk;
        XT_EXPECT(t, !bound(&f, LOCAL, 0, false)); // every port held
        // Reuse has to be set on both sides: the flag of the newcomer alone does not open ports
        // whose owners lack it.
        XT_EXPECT(t, !bound(&f, LOCAL, 0, true));  // held without reuse
    }
    {
        // Every port reusably owned: the fewest owners, while there are
        // fewer bound sockets than ports; else the first reusable port met.
        range_guard r(46000, 46002);
        // 46001 and 46002 both have one owner, but 46002's does not allow reuse, so the fewest
        // owners that can be joined are at 46001.
        static const struct {
            u16 port;
            int owners;
            bool reuse;
        } owners[] = { { 46000, 2, true }, { 46001, 1, true }, { 46002, 1, false } };
        for (auto &o : owners)
            for (int i = 0; i < o.owners; i++)
                XT_ASSERT(t, (socks[n++] = bound(&f, LOCAL, o.port, o.reuse)));
        // Eight sockets are really bound by now, four from each block, which is more than the
        // three ports in range. The count is forced down to 3 so that the search still compares
        // owners.
        int real = atomic_read(&f.h.bsockets);
        atomic_set(&f.h.bsockets, 3);
        sock *sk = bound(&f, LOCAL, 0, true);
        XT_ASSERT(t, sk);
        XT_EXPECT_EQ(t, inet_sk(sk)->local_port, 46001);
        XT_EXPECT_EQ(t, inet_csk_of(sk)->bind_hash->num_owners, 2);
        socks[n++] = sk;
        // Puts back the eight real sockets plus the one just bound, nine in all. That is above the
        // three ports, so the next search stops at the first reusable port, and which of the two
        // that is depends on where it starts. The true count also has to be back for the final
        // check against 0.
        atomic_set(&f.h.bsockets, real + 1);
        sk = bound(&f, LOCAL, 0, true);
        XT_ASSERT(t, sk);
        XT_EXPECT(t, inet_sk(sk)->local_port == 46000 || inet_sk(sk)->local_port == 46001);
        socks[n++] = sk;
    }
    while (n)
        inet_fixture_release(socks[--n]);
    XT_EXPECT_EQ(t, atomic_read(&f.h.bsockets), 0);
    inet_fixture_fini(&f);
}

static void inet_csk_reuse_conflicts(xtest *t) {
    inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_csk_reuse"));
    enum { CLOSED, LISTENING, TIMEWAIT };
    // The first four fields describe the socket that holds the port, the next four the one that
    // asks for it, and the last the expected outcome. Address 0 is the wildcard and device 0 means
    // any device: owners on devices 2 and 3 can share, while 2 and 0 collide.
    static const struct {
        int owner_state;
        bool owner_reuse;
        __be32 owner_addr;
        int owner_dev;
        bool reuse, listen;
        __be32 addr;
        int dev;
        bool bound;
    } cases[] = {
        { LISTENING, true, 0, 0, true, false, 0, 0, false },         // a listener never shares
        { LISTENING, true, LOCAL, 0, true, false, LOCAL, 0, false },
        { LISTENING, true, LOCAL, 0, true, false, OTHER, 0, true },  // other addresses
        { CLOSED, true, LOCAL, 0, true, false, LOCAL, 0, true },
        { CLOSED, true, LOCAL, 0, true, true, LOCAL, 0, true },      // a listener over reusers
        { CLOSED, false, LOCAL, 0, true, false, LOCAL, 0, false },
        { CLOSED, false, LOCAL, 2, false, false, LOCAL, 3, true },   // other devices
        { CLOSED, false, LOCAL, 2, false, false, LOCAL, 0, false },
        { CLOSED, false, LOCAL, 0, false, false, OTHER, 0, true },
        { CLOSED, false, 0, 0, false, false, LOCAL, 0, false },      // the wildcard covers all
        { TIMEWAIT, true, LOCAL, 0, true, false, LOCAL, 0, true },
        { TIMEWAIT, false, LOCAL, 0, true, false, LOCAL, 0, false },
    };
    u16 port = 50000;
    for (auto &c : cases) {
        // Each case has a port of its own, 50001 for the first, so that nothing left in an earlier
        // bucket can decide a later case.
        port++;
        sock *owner = bound(&f, c.owner_addr, port, c.owner_reuse, c.owner_dev,
                            c.owner_state == LISTENING ? TCP_LISTEN : TCP_CLOSE);
        XT_ASSERT(t, owner);
        inet_twsk *tw = nullptr;
        // The timewait socket is made while the owner still has the port; then the owner gives the
        // port up, so that the timewait socket alone decides the conflict.
        if (c.owner_state == TIMEWAIT) {
            tw = inet_fixture_timewait(&f, owner);
            XT_ASSERT(t, tw);
            inet_put_port(owner);
        }
        // Built here and not with bound(), whose null would not tell a failed allocation from the
        // refusal being tested.
        sock *sk = inet_fixture_sock(&f, &init_net, c.addr, port, 0, 0);
        XT_ASSERT(t, sk);
        sk->reuse_addr = c.reuse;
        sk->bound_ifindex = c.dev;
        if (c.listen)
            sk->sk_state = TCP_LISTEN;
        bool ok = inet_csk_get_port(sk, port) == 0;
        if (ok != c.bound)
            xtest_fail(t, __FILE__, __LINE__, "port %u: bound %d, want %d", port, ok, c.bound);
        inet_fixture_release(sk);
        if (tw) {
            local_bh_disable();
            inet_twsk_kill_links(tw, &f.h);
            local_bh_enable();
            inet_twsk_put(tw);
        }
        inet_fixture_release(owner);
    }
    XT_EXPECT_EQ(t, atomic_read(&f.h.bsockets), 0);
    inet_fixture_fini(&f);
}

// Requests of the fixture's own slab.
static int rtx_calls, rtx_answer, req_destroyed;
// Reached through the request's handlers when the prune resends. A negative rtx_answer plays a
// resend that failed.
static int xt_rtx_syn_ack(sock *, request_sock *) {
    rtx_calls++;
    return rtx_answer;
}
static void xt_req_destructor(request_sock *) { req_destroyed++; }

// A request type with its own slab and counting callbacks. The slab goes with the object, so
// requests must be back in it by then, whether freed by the listener or by the test. A constructor
// cannot report failure, hence the check of ops.slab after each construction.
struct request_fixture {
    request_sock_handlers ops = {};
    request_fixture() {
        ops.family = AF_INET;
        ops.obj_size = sizeof(inet_request_sock);
        ops.slab = kmem_cache_create("xt_csk_request", sizeof(inet_request_sock), 0, 0, nullptr);
        ops.rtx_syn_ack = xt_rtx_syn_ack;
        ops.destructor = xt_req_destructor;
    }
    ~request_fixture() { kmem_cache_destroy(ops.slab); }
    // Slab memory comes uninitialised, so the whole request is cleared before the fields are set.
    // The local port is 8080 whatever port the listener has; the lookups in these tests tell
    // requests apart by peer port and the two addresses.
    request_sock *make(u16 rport, sock *child = nullptr) {
        auto *ireq = (inet_request_sock *)kmem_cache_alloc(ops.slab, GFP_KERNEL);
        if (!ireq)
            return nullptr;
        memset(ireq, 0, sizeof(*ireq));
        ireq->req.rsk_ops = &ops;
        ireq->req.child = child;
        ireq->loc_addr = LOCAL;
        ireq->rmt_addr = PEER;
        ireq->loc_port = cpu_to_be16(8080);
        ireq->rmt_port = cpu_to_be16(rport);
        return &ireq->req;
    }
};

// Binds to the wildcard address. If listening is refused the socket has neither port nor table,
// and a put disposes of it.
static sock *listener(inet_fixture *f, u16 port, int backlog) {
    sock *l = inet_fixture_sock(f, &init_net, 0, port, 0, 0);
    if (l && inet_csk_listen_start(l, backlog)) {
        sock_put(l);
        return nullptr;
    }
    return l;
}

// The stop comes first: it empties the SYN table and the accept queue, which still refer to the
// listener's requests and children.
static void stop_listener(sock *l) {
    inet_csk_listen_stop(l);
    inet_fixture_release(l);
}

// Does what the end of a handshake does to the queue. Requests join at the tail and accept takes
// from the head, so children come out in order. A null tail is the sign of an empty queue, which
// is why accept has to clear both ends when it takes the last one.
static void queue_child(sock *l, request_sock *req) {
    request_sock_queue *q = &inet_csk_of(l)->accept_queue;
    req->dl_next = nullptr;
    if (q->accept_tail)
        q->accept_tail->dl_next = req;
    else
        q->accept_head = req;
    q->accept_tail = req;
    l->accept_backlog++;
}

static void inet_csk_listen_and_accept(xtest *t) {
    inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_csk_accept"));
    request_fixture rf;
    XT_ASSERT(t, rf.ops.slab);
    int err = 0;

    sock *l = listener(&f, 8080, 16);
    XT_ASSERT(t, l);
    XT_EXPECT_EQ(t, l->sk_state, TCP_LISTEN);
    XT_EXPECT(t, sk_hashed(l) && inet_csk_of(l)->bind_hash);
    XT_EXPECT_EQ(t, be16_to_cpu(inet_sk(l)->source_port), 8080);
    sock *l2 = inet_fixture_sock(&f, &init_net, 0, 8080, 0, 0);
    XT_ASSERT(t, l2);
    // A refused listen must undo what it had begun: state back to closed, no SYN table, not
    // hashed. Accept on such a socket then fails at once with -EINVAL and does not wait.
    XT_EXPECT_EQ(t, inet_csk_listen_start(l2, 16), -EADDRINUSE);
    XT_EXPECT_EQ(t, l2->sk_state, TCP_CLOSE);
    XT_EXPECT(t, !inet_csk_of(l2)->accept_queue.listen_opt && !sk_hashed(l2));
    XT_EXPECT(t, !inet_csk_accept(l2, 0, &err));
    XT_EXPECT_EQ(t, err, -EINVAL);
    sock_put(l2);

    // Times are in ticks. A row with min_wait 0 has to return within 10 ticks, the row with 20 no
    // sooner than 20. A signal gives -ERESTARTSYS when the wait has no limit, but -EINTR when it
    // has one, as a restarted call would begin its timeout afresh.
    static const struct {
        int flags;
        s32 timeo;
        bool signal;
        int err;
        unsigned long min_wait;
    } waits[] = {
        { O_NONBLOCK, MAX_SCHEDULE_TIMEOUT_SOCK, false, -EAGAIN, 0 },
        { 0, 0, false, -EAGAIN, 0 },
        { 0, 20, false, -EAGAIN, 20 },
        { 0, MAX_SCHEDULE_TIMEOUT_SOCK, true, -ERESTARTSYS, 0 },
        { 0, 1000, true, -EINTR, 0 },
    };
    for (auto &w : waits) {
        l->rcv_timeout = w.timeo;
        unsigned long start = jiffies;
        err = 0;
        sock *child;
        if (w.signal) {
            sigpending_guard s;
            child = inet_csk_accept(l, w.flags, &err);
        } else {
            child = inet_csk_accept(l, w.flags, &err);
        }
        XT_EXPECT(t, !child);
        // Unsigned subtraction keeps the elapsed time right even if jiffies wraps during the wait.
        if (err != w.err || jiffies - start < w.min_wait || (!w.min_wait && jiffies - start > 10))
            xtest_fail(t, __FILE__, __LINE__, "timeout %d signal %d: %d after %lu ticks", w.timeo,
                       w.signal, err, jiffies - start);
    }

    // Children in order; the request goes back to its slab.
    sock *c1 = inet_fixture_sock(&f, &init_net, LOCAL, 8080, PEER, 1), *c2 =
        inet_fixture_sock(&f, &init_net, LOCAL, 8080, PEER, 2);
    XT_ASSERT(t, c1 && c2);
    c1->sk_state = c2->sk_state = TCP_ESTABLISHED;
    queue_child(l, rf.make(1, c1));
    queue_child(l, rf.make(2, c2));
    XT_EXPECT_EQ(t, inet_csk_accept(l, O_NONBLOCK, &err), c1);
    XT_EXPECT_EQ(t, inet_csk_accept(l, O_NONBLOCK, &err), c2);
    XT_EXPECT_EQ(t, l->accept_backlog, 0);
    XT_EXPECT(t, !inet_csk_of(l)->accept_queue.accept_head && !inet_csk_of(l)->accept_queue.accept_tail);
    // Accept hands the child's reference to its caller. These two never inherited the port, so a
    // put is all they need.
    sock_put(c1);
    sock_put(c2);

    // Listen stops with two children still waiting: each is disconnected,
    // orphaned and destroyed with its port.
    int disconnects = f.disconnects;
    for (u16 rport = 3; rport <= 4; rport++) {
        sock *c = inet_fixture_sock(&f, &init_net, LOCAL, 8080, PEER, rport);
        XT_ASSERT(t, c);
        c->sk_state = TCP_ESTABLISHED;
        // __inet_inherit_port() leaves turning bottom halves off to its caller.
        local_bh_disable();
        __inet_inherit_port(l, c);
        local_bh_enable();
        queue_child(l, rf.make(rport, c));
    }
    // The listener and its two children share one bucket.
    XT_EXPECT_EQ(t, inet_csk_of(l)->bind_hash->num_owners, 3);
    stop_listener(l);
    XT_EXPECT_EQ(t, f.disconnects - disconnects, 2);
    XT_EXPECT_EQ(t, atomic_read(&f.orphans), 0);
    XT_EXPECT_EQ(t, atomic_read(&f.h.bsockets), 0);
    inet_fixture_fini(&f);
}

static void inet_csk_prune(xtest *t) {
    inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_csk_prune"));
    request_fixture rf;
    XT_ASSERT(t, rf.ops.slab);
    int saved_backlog = sysctl_max_syn_backlog;
    // The SYN table's size is limited by this sysctl as well as by the backlog, so it is raised
    // out of the way: backlog 511 gives 512 entries, and 8 gives 16.
    sysctl_max_syn_backlog = 1024;

    // 512 chains, timeout 3000, interval 200: 2 x (512 / 15) chains a pass.
    sock *l = listener(&f, 8081, 511);
    XT_ASSERT(t, l);
    listen_sock *lopt = inet_csk_of(l)->accept_queue.listen_opt;
    XT_EXPECT_EQ(t, lopt->nr_table_entries, 512u);
    request_sock *req = rf.make(1);
    XT_ASSERT(t, req);
    inet_csk_reqsk_queue_hash_add(l, req, 3000);
    XT_EXPECT(t, timer_pending(&l->sock_timer));
    // 3000 / 200 is 15 passes per timeout and 512 / 15 is 34 chains, doubled to 68. The hand stays
    // where a pass ended, so the second reaches 136. The request is 3000 ticks from due, and both
    // passes leave it alone.
    inet_csk_reqsk_queue_prune(l, 200, 3000, 120000);
    XT_EXPECT_EQ(t, lopt->clock_hand, 68);
    inet_csk_reqsk_queue_prune(l, 200, 3000, 120000);
    XT_EXPECT_EQ(t, lopt->clock_hand, 136);
    request_sock **prev = nullptr;
    // A match needs peer port, peer address and local address together. The prev result is the
    // link that points at the request, which is what a caller needs to unlink it.
    XT_EXPECT_EQ(t, inet_csk_search_req(l, &prev, cpu_to_be16(1), PEER, LOCAL), req);
    XT_EXPECT(t, prev && *prev == req);
    XT_EXPECT(t, !inet_csk_search_req(l, &prev, cpu_to_be16(2), PEER, LOCAL));
    XT_EXPECT(t, !inet_csk_search_req(l, &prev, cpu_to_be16(1), PEER, OTHER));
    stop_listener(l);
    XT_EXPECT_EQ(t, req_destroyed, 1);

    // One due request at a time, through a table the pass covers whole.
    static const struct {
        // With 3 deferred, an acknowledged request gets no resend at retrans 0 but gets one at 2,
        // one short of the count. With 7 deferred it outlives the usual limit of 5 retries.
        u8 defer;
        u8 retrans;
        bool acked;
        int rtx_answer;
        bool kept;
        int rtx; // SYN-ACKs resent
    } cases[] = {
        { 0, 0, false, 0, true, 1 },
        { 0, 4, false, 0, true, 1 },
        { 0, 5, false, 0, false, 0 },  // retries used up
        { 0, 0, false, -1, false, 1 }, // the resend failed
        { 0, 0, true, -1, true, 1 },   // failed, but acknowledged
        { 3, 0, true, 0, true, 0 },    // defer-accept: no resend yet
        { 3, 2, true, 0, true, 1 },
        { 3, 5, true, 0, false, 0 },   // past the deferred count too
        { 7, 5, true, 0, true, 0 },    // acknowledged, deferred count not reached
    };
    for (auto &c : cases) {
        // Timeout and interval are both 200 below, so a pass covers 2 x 16 chains and meets the
        // request twice. It is resent once only, because the first meeting moves its expiry into
        // the future.
        l = listener(&f, 8082, 8);
        XT_ASSERT(t, l);
        inet_csk_of(l)->accept_queue.defer_accept = c.defer;
        req = rf.make(2);
        XT_ASSERT(t, req);
        inet_csk_reqsk_queue_hash_add(l, req, 3000);
        req->retrans = c.retrans;
        // Adding the request counted it as young. Setting retrans by hand skips the step that
        // would take it off that count, and the checks below want 0.
        if (c.retrans) // retried before: no longer young
            inet_csk_of(l)->accept_queue.listen_opt->qlen_young = 0;
        inet_rsk(req)->acked = c.acked;
        // Adding set the expiry 3000 ticks ahead; this makes the request due now.
        req->expires = jiffies - 1;
        rtx_calls = 0;
        rtx_answer = c.rtx_answer;
        req_destroyed = 0;
        unsigned long now = jiffies;
        inet_csk_reqsk_queue_prune(l, 200, 200, 120000);
        lopt = inet_csk_of(l)->accept_queue.listen_opt;
        bool kept = lopt->qlen == 1;
        if (kept != c.kept || rtx_calls != c.rtx)
            xtest_fail(t, __FILE__, __LINE__, "defer %u retrans %u acked %d: kept %d resent %d",
                       c.defer, c.retrans, c.acked, kept, rtx_calls);
        if (kept) {
            XT_EXPECT_EQ(t, req->retrans, c.retrans + 1);
            unsigned long want = min(200ul << req->retrans, 120000ul);
            // The prune reads the clock somewhere between now and this line, so the expiry may
            // exceed now + want by at most the ticks gone by. One that is too early wraps to a
            // huge unsigned value and fails too. From retrans 0, want is 200 << 1 = 400.
            XT_EXPECT(t, req->expires - now - want <= jiffies - now);
            XT_EXPECT_EQ(t, lopt->qlen_young, 0);
        } else {
            // The request has been freed here, so only the counters may be read.
            XT_EXPECT_EQ(t, req_destroyed, 1);
            XT_EXPECT_EQ(t, lopt->qlen_young, 0);
        }
        stop_listener(l);
    }

    // Half full with no young requests: the threshold comes down to 2.
    static const struct {
        int young;
        bool kept;
    } fill[] = { { 8, true }, { 0, false } };
    for (auto &c : fill) {
        l = listener(&f, 8083, 8);
        XT_ASSERT(t, l);
        lopt = inet_csk_of(l)->accept_queue.listen_opt;
        XT_EXPECT_EQ(t, lopt->nr_table_entries, 16u);
        for (u16 i = 0; i < 8; i++) {
            req = rf.make(100 + i);
            XT_ASSERT(t, req);
            inet_csk_reqsk_queue_hash_add(l, req, 3000);
            req->retrans = 2;
            req->expires = jiffies - 1;
        }
        lopt->qlen_young = c.young;
        // Resends must succeed, or requests would be dropped for that and not for the threshold.
        rtx_answer = 0;
        inet_csk_reqsk_queue_prune(l, 200, 200, 120000);
        XT_EXPECT_EQ(t, lopt->qlen, c.kept ? 8 : 0);
        stop_listener(l);
    }
    sysctl_max_syn_backlog = saved_backlog;
    inet_fixture_fini(&f);
}

// The thread safety analysis is off because the test unlocks a socket that was locked inside
// inet_csk_clone().
static void inet_csk_clone_and_destroy(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_csk_clone"));
    request_fixture rf;
    XT_ASSERT(t, rf.ops.slab);
    sock *l = listener(&f, 8080, 8);
    XT_ASSERT(t, l);
    // Values other than zero in the listener, so that the zeros expected in the child show a reset
    // and not a plain copy.
    inet_csk_of(l)->retransmits = 3;
    inet_csk_of(l)->backoff = 2;
    request_sock *req = rf.make(5555);
    XT_ASSERT(t, req);
    sock *child = inet_csk_clone(l, req, GFP_KERNEL);
    XT_ASSERT(t, child);
    spin_unlock(&child->sk_lock.slock); // the clone comes back locked
    inet_csk *ic = inet_csk_of(child);
    XT_EXPECT_EQ(t, child->sk_state, TCP_SYN_RECV);
    XT_EXPECT(t, !ic->bind_hash && !sk_hashed(child));
    XT_EXPECT_EQ(t, be16_to_cpu(inet_sk(child)->peer_port), 5555);
    XT_EXPECT_EQ(t, inet_sk(child)->local_port, 8080);
    XT_EXPECT_EQ(t, be16_to_cpu(inet_sk(child)->source_port), 8080);
    XT_EXPECT(t, !ic->retransmits && !ic->backoff && !ic->probes_out);
    XT_EXPECT(t, !ic->accept_queue.listen_opt && !ic->accept_queue.accept_head);
    XT_EXPECT(t, child->on_write_space == sk_stream_write_space);
    XT_EXPECT_EQ(t, atomic_read(&child->sock_refs), 2);

    // The child takes the listener's port and gives it back when destroyed.
    local_bh_disable();
    __inet_inherit_port(l, child);
    local_bh_enable();
    XT_EXPECT_EQ(t, inet_csk_of(l)->bind_hash->num_owners, 2);
    sockaddr_in sin = {};
    // The ports came from the request; the peer address is filled in here for the conversion
    // below.
    inet_sk(child)->peer_addr = PEER;
    f.af.addr2sockaddr(child, (sockaddr *)&sin);
    XT_EXPECT(t, sin.sin_family == AF_INET && sin.sin_addr == PEER && be16_to_cpu(sin.sin_port) == 5555);
    // A socket policy of its own goes with it.
    xfrm_policy *xp = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    XT_ASSERT(t, xp);
    xp->family = AF_INET;
    // A reference for the test itself, so that the policy can still be read after the socket that
    // used it is gone.
    atomic_inc(&xp->refcnt);
    XT_EXPECT_EQ(t, xfrm_sk_policy_set(child, 0, xp), 0);
    // inet_csk_destroy_sock() expects a closed, dead socket and takes one off the orphan count, so
    // the test sets all three by hand. It also drops the last reference, so the clone's extra one
    // has to go before it.
    child->sk_state = TCP_CLOSE;
    sock_set_flag(child, SOCK_DEAD);
    atomic_inc(&f.orphans);
    sock_put(child); // the clone's second reference
    inet_csk_destroy_sock(child);
    XT_EXPECT_EQ(t, atomic_read(&f.orphans), 0);
    XT_EXPECT_EQ(t, inet_csk_of(l)->bind_hash->num_owners, 1);
    XT_EXPECT(t, xp->walk.dead);
    xfrm_pol_put(xp);
    flush_scheduled_work(); // the policy reaper
    // This request was never put in the SYN table or the accept queue, so stopping the listener
    // would not free it.
    kmem_cache_free(rf.ops.slab, req);
    stop_listener(l);
    XT_EXPECT_EQ(t, atomic_read(&f.h.bsockets), 0);
    inet_fixture_fini(&f);
}

// A request whose route cannot be made: null and "OutNoRoutes".
static void inet_csk_route_refused(xtest *t) {
    inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_csk_route"));
    request_fixture rf;
    XT_ASSERT(t, rf.ops.slab);
    sock *l = listener(&f, 8084, 8);
    XT_ASSERT(t, l);
    request_sock *req = rf.make(6000);
    XT_ASSERT(t, req);
    // Addresses no device of the board has, nor any route.
    inet_rsk(req)->loc_addr = xt_ip(198, 51, 100, 1);
    inet_rsk(req)->rmt_addr = xt_ip(198, 51, 100, 2);
    // The counter belongs to the whole namespace, so the test compares it with its earlier value
    // and not with a fixed number.
    u32 before = ip_mib_read(&init_net, IPSTATS_MIB_OUTNOROUTES);
    XT_EXPECT(t, !inet_csk_route_req(l, req));
    XT_EXPECT_EQ(t, ip_mib_read(&init_net, IPSTATS_MIB_OUTNOROUTES), before + 1);
    kmem_cache_free(rf.ops.slab, req);
    stop_listener(l);
    inet_fixture_fini(&f);
}

XTEST_SUITE(net_ipv4_inet_csk, XTEST_CASE(inet_csk_port_choice), XTEST_CASE(inet_csk_reuse_conflicts),
            XTEST_CASE(inet_csk_listen_and_accept), XTEST_CASE(inet_csk_prune),
            XTEST_CASE(inet_csk_clone_and_destroy), XTEST_CASE(inet_csk_route_refused));
