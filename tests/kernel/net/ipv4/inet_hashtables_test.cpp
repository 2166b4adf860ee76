// The inet tables: lookups of connections, TIME-WAIT sockets and scored
// listeners, the connect port search with its 4-tuple check, and the port
// bucket a listener shares with its accepted child.
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <xumel/errno.h>
#include <xumel/softirq.h>
#include <tests/kernel/net/ipv4/inet_fixture.h>

// Exercises the inet tables in three cases, each on a fixture of its own. The first fills them
// with connections, a TIME-WAIT socket and listeners and compares lookups with expected results.
// The second cuts the local port range to a single port, so that a connect stands or falls by the
// bucket and the 4-tuple. The third follows a port bucket's owner count. A successful lookup
// returns a reference to drop, sockets go before inet_fixture_fini, and a final bsockets of 0
// shows that the ports came back.
static const __be32 LOCAL = xt_ip(10, 0, 0, 1), PEER = xt_ip(10, 0, 0, 2);

// The established lookup may return a TIME-WAIT socket typed as a sock. It shares only the leading
// fields, so the state is read first and the matching put is chosen from it.
static void put_found(sock *sk) {
    if (sk->sk_state == 6)
        inet_twsk_put(inet_twsk_of(sk));
    else
        sock_put(sk);
}

static void inet_hash_lookups(xtest *t) {
    inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_inet_lookup"));
    net_namespace *net = &init_net;
    sock *est = inet_fixture_sock(&f, net, LOCAL, 80, PEER, 1000);
    sock *dev_est = inet_fixture_sock(&f, net, LOCAL, 81, PEER, 1001);
    sock *closing = inet_fixture_sock(&f, net, LOCAL, 82, PEER, 1002);
    dev_est->bound_ifindex = 3;
    sock *any90 = inet_fixture_sock(&f, net, 0, 90, 0, 0);
    sock *addr90 = inet_fixture_sock(&f, net, LOCAL, 90, 0, 0);
    sock *old91 = inet_fixture_sock(&f, net, 0, 91, 0, 0);
    sock *new91 = inet_fixture_sock(&f, net, 0, 91, 0, 0);
    sock *v4_92 = inet_fixture_sock(&f, net, 0, 92, 0, 0);
    sock *v6_92 = inet_fixture_sock(&f, net, 0, 92, 0, 0);
    sock *dev93 = inet_fixture_sock(&f, net, 0, 93, 0, 0);
    XT_ASSERT(t, est && dev_est && closing && any90 && addr90 && old91 && new91 && v4_92 &&
                     v6_92 && dev93);
    v6_92->addr_family = XT_AF_INET6;
    dev93->bound_ifindex = 3;
    sock *connected[] = { est, dev_est, closing };
    // The want numbers of the listens table index this array, so its order matters: 1 is addr90, 3
    // is new91 and 6 is dev93.
    sock *listeners[] = { any90, addr90, old91, new91, v4_92, v6_92, dev93 };
    for (sock *sk : connected)
        XT_ASSERT(t, inet_fixture_bind_hash(sk, TCP_ESTABLISHED) == 0);
    // Lookups need no port bucket: listeners go on their chains alone.
    for (sock *sk : listeners) {
        // The state comes first, since inet_hash uses it to pick the listening chains. old91 is
        // hashed before new91, which makes new91 the newest for the equal-score row.
        sk->sk_state = TCP_LISTEN;
        inet_hash(sk);
    }
    inet_twsk *tw = inet_fixture_timewait(&f, closing);
    XT_ASSERT(t, tw);
    // One reference each for the established table, the port bucket and the caller.
    XT_EXPECT_EQ(t, atomic_read(&tw->sock_refs), 3);

    static const struct {
        __be32 saddr;
        u16 sport, dport;
        int dif;
        int want; // 0 est, 1 dev_est, 2 tw, -1 none
    } lookups[] = {
        { PEER, 1000, 80, 7, 0 },
        { PEER, 1001, 80, 7, -1 },           // another remote port
        { xt_ip(10, 0, 0, 3), 1000, 80, 7, -1 },
        { PEER, 1001, 81, 3, 1 },            // bound device matches
        { PEER, 1001, 81, 4, -1 },           // arrived on another device
        { PEER, 1002, 82, 7, 2 },            // only a TIME-WAIT socket has it
    };
    void *want_of[] = { est, dev_est, tw };
    for (auto &c : lookups) {
        // The remote port goes in network order, the local one in host order.
        sock *sk = __inet_lookup_established(net, &f.h, c.saddr, cpu_to_be16(c.sport), LOCAL,
                                             c.dport, c.dif);
        void *want = c.want < 0 ? nullptr : want_of[c.want];
        if ((void *)sk != want)
            xtest_fail(t, __FILE__, __LINE__, "port %u from %u dif %d: %p, want %p", c.dport,
                       c.sport, c.dif, sk, want);
        // The three references from before plus the one this lookup took.
        if (sk && c.want == 2)
            XT_EXPECT_EQ(t, atomic_read(&tw->sock_refs), 4);
        if (sk)
            put_found(sk);
    }

    static const struct {
        __be32 daddr;
        u16 port;
        int dif;
        int want;
    } listens[] = {
        { LOCAL, 90, 1, 1 },              // the bound address beats the wildcard
        { xt_ip(10, 0, 0, 9), 90, 1, 0 }, // another address: the wildcard only
        { LOCAL, 91, 1, 3 },              // equal scores: the newest
        { LOCAL, 92, 1, 4 },              // IPv4 beats IPv6 that takes IPv4
        { LOCAL, 93, 3, 6 },
        { LOCAL, 93, 4, -1 },             // bound to another device
        { LOCAL, 94, 1, -1 },
        { LOCAL, 80, 1, -1 },             // connections are not listeners
    };
    for (auto &c : listens) {
        sock *sk = __inet_lookup_listener(net, &f.h, c.daddr, c.port, c.dif);
        sock *want = c.want < 0 ? nullptr : listeners[c.want];
        if (sk != want)
            xtest_fail(t, __FILE__, __LINE__, "listener of %u dif %d: %p, want %p", c.port, c.dif,
                       sk, want);
        if (sk) {
            // The creator's and the lookup's; being hashed takes no reference on a full socket.
            XT_EXPECT_EQ(t, atomic_read(&sk->sock_refs), 2);
            sock_put(sk);
        }
    }
    // A namespace of its own sees none of them.
    XT_EXPECT(t, !__inet_lookup_listener((net_namespace *)&f, &f.h, 0, 90, 1));

    local_bh_disable();
    inet_twsk_kill_links(tw, &f.h);
    local_bh_enable();
    // The table's and the bucket's references are gone, 3 - 2 = 1, and the put below frees the
    // socket and runs the destructor.
    XT_EXPECT_EQ(t, atomic_read(&tw->sock_refs), 1);
    inet_twsk_put(tw);
    XT_EXPECT_EQ(t, f.tw_destroyed, 1);
    XT_EXPECT(t, !__inet_lookup_established(net, &f.h, PEER, cpu_to_be16(1002), LOCAL, 82, 7));
    // Includes closing, which is already unhashed but still holds its port.
    for (sock *sk : connected)
        inet_fixture_release(sk);
    for (sock *sk : listeners)
        inet_fixture_release(sk);
    XT_EXPECT_EQ(t, atomic_read(&f.h.bsockets), 0);
    inet_fixture_fini(&f);
}

// Connects from a fresh socket to raddr:rport with the death row's search.
static int connect_from(inet_fixture *f, sock **out, __be32 raddr, u16 rport) {
    // Local port 0 makes inet_hash_connect search the range for one.
    sock *sk = inet_fixture_sock(f, &init_net, LOCAL, 0, raddr, rport);
    if (!sk)
        return -ENOMEM;
    sk->sk_state = TCP_SYN_SENT;
    *out = sk;
    // The socket is handed out before the result is known, so the caller can and must release it
    // after a failed connect too. Only -ENOMEM leaves out unset.
    return inet_hash_connect(&f->dr, sk);
}

static void inet_hash_connect_search_cases(xtest *t) {
    inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_inet_connect"));
    range_guard one_port(40000, 40000);

    // The only port of the range, held by an explicit bind.
    sock *holder = inet_fixture_sock(&f, &init_net, LOCAL, 40000, 0, 0);
    // In TCP_CLOSE the holder is bound but not hashed. The bucket of an explicit bind has a
    // fastreuse of 0 or more, and the connect search passes over such buckets.
    XT_ASSERT(t, holder && inet_fixture_bind_hash(holder, TCP_CLOSE) == 0);
    sock *a;
    XT_EXPECT_EQ(t, connect_from(&f, &a, PEER, 2000), -EADDRNOTAVAIL);
    // A failed search must leave no trace on the socket: unhashed, without a port and without a
    // bucket.
    XT_EXPECT(t, !sk_hashed(a) && !inet_sk(a)->local_port && !inet_csk_of(a)->bind_hash);
    inet_fixture_release(a);
    inet_fixture_release(holder);

    // Free: the search makes the bucket and shares it between 4-tuples.
    XT_EXPECT_EQ(t, connect_from(&f, &a, PEER, 2000), 0);
    XT_EXPECT_EQ(t, inet_sk(a)->local_port, 40000);
    XT_EXPECT_EQ(t, be16_to_cpu(inet_sk(a)->source_port), 40000);
    XT_EXPECT(t, sk_hashed(a));
    // The value -1 marks a bucket made by the connect search, which later searches may share as
    // long as the 4-tuples differ.
    XT_EXPECT_EQ(t, inet_csk_of(a)->bind_hash->fastreuse, -1);
    sock *b, *c;
    XT_EXPECT_EQ(t, connect_from(&f, &b, xt_ip(10, 0, 0, 3), 2000), 0);
    XT_EXPECT_EQ(t, inet_csk_of(b)->bind_hash, inet_csk_of(a)->bind_hash);
    XT_EXPECT_EQ(t, connect_from(&f, &c, PEER, 2000), -EADDRNOTAVAIL); // taken 4-tuple
    inet_fixture_release(c);
    inet_fixture_release(b);

    // a closes into TIME-WAIT: a new connection takes it over only when
    // the protocol's test agrees.
    local_bh_disable();
    inet_twsk *tw = inet_fixture_timewait(&f, a);
    XT_ASSERT(t, tw);
    // The death row takes a reference of its own, so the put below gives up only the caller's and
    // tw lives on in the tables.
    inet_twsk_schedule(tw, &f.dr, 60000, 60000);
    local_bh_enable();
    inet_twsk_put(tw);
    // a leaves the port, but tw still keeps the bucket in use, so the next connect meets the old
    // 4-tuple there.
    inet_put_port(a);
    sock_put(a);
    XT_EXPECT_EQ(t, f.dr.tw_count, 1);
    f.unique_answer = 0;
    // The protocol's no makes the 4-tuple count as taken, and tw stays untouched.
    XT_EXPECT_EQ(t, connect_from(&f, &c, PEER, 2000), -EADDRNOTAVAIL);
    inet_fixture_release(c);
    XT_EXPECT_EQ(t, f.tw_destroyed, 0);
    f.unique_answer = 1;
    // The counter belongs to init_net and may already be above 0, so the check compares with the
    // value from before.
    u32 recycled = snmp_fold_field(init_net.ipv4_ext_mib, EXT_MIB_TIMEWAITRECYCLED);
    XT_EXPECT_EQ(t, connect_from(&f, &c, PEER, 2000), 0);
    XT_EXPECT_EQ(t, snmp_fold_field(init_net.ipv4_ext_mib, EXT_MIB_TIMEWAITRECYCLED), recycled + 1);
    XT_EXPECT_EQ(t, inet_sk(c)->local_port, 40000);
    // Taking over removes tw from the tables and the death row, and dropping its last reference
    // runs the destructor.
    XT_EXPECT_EQ(t, f.tw_destroyed, 1);
    XT_EXPECT_EQ(t, f.dr.tw_count, 0);
    XT_EXPECT_EQ(t, inet_csk_of(c)->bind_hash->num_owners, 1);
    sock *found = __inet_lookup_established(&init_net, &f.h, PEER, cpu_to_be16(2000), LOCAL,
                                            40000, 1);
    XT_EXPECT_EQ(t, found, c);
    if (found)
        sock_put(found);
    inet_fixture_release(c);

    // Sockets that share an explicitly bound port: the 4-tuple decides.
    sock *s1 = inet_fixture_sock(&f, &init_net, LOCAL, 5000, PEER, 3000);
    sock *s2 = inet_fixture_sock(&f, &init_net, LOCAL, 5000, PEER, 3000);
    XT_ASSERT(t, s1 && s2);
    // Both need reuse_addr, or the second bind to port 5000 would be refused.
    s1->reuse_addr = s2->reuse_addr = 1;
    XT_ASSERT(t, inet_fixture_bind_hash(s1, TCP_CLOSE) == 0 && inet_fixture_bind_hash(s2, TCP_CLOSE) == 0);
    // Bound in TCP_CLOSE, the sockets are not hashed yet. Changing the state first lets the
    // connect put them in the established table.
    s1->sk_state = s2->sk_state = TCP_SYN_SENT;
    XT_EXPECT_EQ(t, inet_hash_connect(&f.dr, s1), 0);
    XT_EXPECT_EQ(t, inet_hash_connect(&f.dr, s2), -EADDRNOTAVAIL);
    // With s1 hashed, 5000 to 3000 is taken. Remote port 3001 makes another 4-tuple on the same
    // bucket, and the connect passes.
    inet_sk(s2)->peer_port = cpu_to_be16(3001);
    XT_EXPECT_EQ(t, inet_hash_connect(&f.dr, s2), 0);
    inet_fixture_release(s1);
    inet_fixture_release(s2);
    XT_EXPECT_EQ(t, atomic_read(&f.h.bsockets), 0);
    inet_fixture_fini(&f);
}

static void inet_hash_shared_bucket(xtest *t) {
    inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_inet_shared"));
    sock *l = inet_fixture_sock(&f, &init_net, 0, 6000, 0, 0);
    sock *child = inet_fixture_sock(&f, &init_net, LOCAL, 6000, PEER, 7000);
    XT_ASSERT(t, l && child && inet_fixture_bind_hash(l, TCP_LISTEN) == 0);
    inet_port_bucket *tb = inet_csk_of(l)->bind_hash;
    XT_EXPECT_EQ(t, tb->num_owners, 1);
    local_bh_disable();
    // The child joins the listener's bucket directly, without asking get_port, as an accepted
    // connection does. It has the listener's port, 6000.
    __inet_inherit_port(l, child);
    local_bh_enable();
    XT_EXPECT_EQ(t, inet_csk_of(child)->bind_hash, tb);
    XT_EXPECT_EQ(t, tb->num_owners, 2);
    XT_EXPECT_EQ(t, atomic_read(&f.h.bsockets), 2);
    // Found from the port number, so the chain can still be checked after the bucket itself is
    // freed.
    inet_bind_hashbucket *head = &f.bhash[inet_bhashfn(&init_net, 6000, XT_INET_BHASH)];
    inet_put_port(child);
    XT_EXPECT_EQ(t, tb->num_owners, 1);
    XT_EXPECT_EQ(t, inet_sk(child)->local_port, 0);
    XT_EXPECT(t, !hlist_empty(&head->chain));
    // The listener is the last owner, so this frees the bucket, and tb must not be read
    // afterwards.
    inet_fixture_release(l);
    XT_EXPECT(t, hlist_empty(&head->chain));
    XT_EXPECT_EQ(t, atomic_read(&f.h.bsockets), 0);
    // The child was never hashed and its port is already back, so dropping the reference is all
    // that remains.
    sock_put(child);
    inet_fixture_fini(&f);
}

XTEST_SUITE(net_ipv4_inet_hash, XTEST_CASE(inet_hash_lookups),
            XTEST_CASE(inet_hash_connect_search_cases), XTEST_CASE(inet_hash_shared_bucket));
