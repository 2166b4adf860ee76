// IPv6 sockets in a private set of connection tables: the established
// lookup by 4-tuple (an IPv4 socket of the same ports not taken), listener
// scoring (a bound address above ::, the newest among equals), the lookup
// that tries established sockets first, and the connect-time port search
// and check with a one-port range; IPv6-only sockets apart from IPv4 ones.
#include <net/ipv6.h>
#include <tests/kernel/net/ipv4/inet_fixture.h>

// Each case builds its own tables in an inet_fixture, fills them with sockets from sock6, runs
// lookups or binds against them, then releases the sockets before the fixture is torn down. v6
// gives addresses that differ only in their last word, so a row can name one by a small number.
// The IPv6 side of each socket lives in the static records array, which the cases share by slot
// number. A slot may be used again only once its earlier socket has been released.
static in6_addr v6(u16 last) {
    in6_addr a = {};
    a.s6_addr16[0] = cpu_to_be16(0x2001);
    a.s6_addr16[1] = cpu_to_be16(0x0db8);
    a.s6_addr16[7] = cpu_to_be16(last);
    return a;
}

// The IPv6 records of the suite's sockets.
static ipv6_sock_record records[8];

// Makes an IPv4 fixture socket with zero addresses and turns it into an IPv6 one by changing its
// family and pointing pinet6 at records[i]. A laddr or raddr of 0 leaves that address as ::. The
// slot is cleared first, so flags from an earlier case do not carry over, and any flags a case
// needs must be set after this call. Sockets alive together need different values of i, from 0 to
// 7.
static sock *sock6(inet_fixture *f, int i, u16 laddr, u16 lport, u16 raddr, u16 rport) {
    sock *sk = inet_fixture_sock(f, &init_net, 0, lport, 0, rport);
    if (!sk)
        return nullptr;
    sk->addr_family = XT_AF_INET6;
    records[i] = {};
    if (laddr)
        records[i].rcv_saddr = records[i].saddr = v6(laddr);
    if (raddr)
        records[i].daddr = v6(raddr);
    inet_sk(sk)->pinet6 = &records[i];
    return sk;
}

// Connections and listeners go through the same call, so the state has to be set before it.
static void hash6(sock *sk, u8 state) {
    sk->sk_state = state;
    local_bh_disable();
    __inet6_hash(sk, nullptr);
    local_bh_enable();
}

static void release6(sock *sk) {
    inet_fixture_release(sk);
}

static void inet6_table_lookups(xtest *t) {
    inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_inet6_lookup"));
    net_namespace *net = &init_net;
    in6_addr local = v6(1), peer = v6(2), other = v6(9);
    sock *est = sock6(&f, 0, 1, 80, 2, 1000);
    sock *any90 = sock6(&f, 1, 0, 90, 0, 0);
    sock *addr90 = sock6(&f, 2, 1, 90, 0, 0);
    sock *old91 = sock6(&f, 3, 0, 91, 0, 0);
    sock *new91 = sock6(&f, 4, 0, 91, 0, 0);
    // It has the ports of est, but listens as an IPv4 socket, for the last row of the table below.
    sock *v4_80 = inet_fixture_sock(&f, net, 0, 80, 0, 1000);
    XT_ASSERT(t, est && any90 && addr90 && old91 && new91 && v4_80);
    hash6(est, TCP_ESTABLISHED);
    // The order matters: old91 is hashed before new91, which makes new91 the newest of the two
    // equals.
    sock *listeners[] = { any90, addr90, old91, new91 };
    for (sock *l : listeners)
        hash6(l, TCP_LISTEN);
    v4_80->sk_state = TCP_LISTEN;
    inet_hash(v4_80);

    // The remote port is passed big-endian but the local one in host order; inet6_lookup below
    // takes both big-endian.
    sock *sk = __inet6_lookup_established(net, &f.h, &peer, cpu_to_be16(1000), &local, 80, 0);
    XT_EXPECT_EQ(t, sk, est);
    // A socket found by a lookup comes with a reference that the caller must drop.
    if (sk)
        sock_put(sk);
    XT_EXPECT(t, !__inet6_lookup_established(net, &f.h, &peer, cpu_to_be16(1001), &local, 80, 0));
    XT_EXPECT(t, !__inet6_lookup_established(net, &f.h, &other, cpu_to_be16(1000), &local, 80, 0));

    // A null want means no listener may be found. Port 90 has two candidates: for 2001:db8::1 both
    // match and the bound one wins, while for 2001:db8::9 only the one on :: matches.
    static const struct {
        const char *row;
        u16 daddr, port;
        sock **want;
    } rows[] = {
        { "bound address beats ::", 1, 90, &addr90 },
        { "another address: ::", 9, 90, &any90 },
        { "equal scores: the newest", 1, 91, &new91 },
        { "only an IPv4 listener", 1, 80, nullptr },
    };
    for (const auto &r : rows) {
        in6_addr d = v6(r.daddr);
        sock *got = inet6_lookup_listener(net, &f.h, &d, r.port, 0);
        if (got != (r.want ? *r.want : nullptr))
            xtest_fail(t, __FILE__, __LINE__, "%s: the wrong listener", r.row);
        if (got)
            sock_put(got);
    }
    // The full lookup: the connection, else the listener.
    sk = inet6_lookup(net, &f.h, &peer, cpu_to_be16(1000), &local, cpu_to_be16(80), 0);
    XT_EXPECT_EQ(t, sk, est);
    if (sk)
        sock_put(sk);
    // No connection has local port 90, so the lookup falls through to the listeners.
    sk = inet6_lookup(net, &f.h, &peer, cpu_to_be16(1000), &local, cpu_to_be16(90), 0);
    XT_EXPECT_EQ(t, sk, addr90);
    if (sk)
        sock_put(sk);
    sock *all[] = { est, any90, addr90, old91, new91, v4_80 };
    for (sock *s : all)
        release6(s);
    inet_fixture_fini(&f);
}

static void inet6_table_connect(xtest *t) {
    inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_inet6_connect"));
    range_guard one_port(40000, 40000);
    // The local port of 0 leaves the choice to the connect, and the range allows only 40000.
    sock *a = sock6(&f, 0, 1, 0, 2, 2000);
    XT_ASSERT(t, a);
    a->sk_state = TCP_SYN_SENT;
    XT_EXPECT_EQ(t, inet6_hash_connect(&f.dr, a), 0);
    XT_EXPECT_EQ(t, inet_sk(a)->local_port, 40000);
    XT_EXPECT(t, sk_hashed(a));
    in6_addr local = v6(1), peer = v6(2);
    // A socket still in TCP_SYN_SENT is already found by the established lookup.
    sock *found = __inet6_lookup_established(&init_net, &f.h, &peer, cpu_to_be16(2000), &local,
                                             40000, 0);
    XT_EXPECT_EQ(t, found, a);
    if (found)
        sock_put(found);
    // The same 4-tuple again: the only port fails the check.
    sock *b = sock6(&f, 1, 1, 0, 2, 2000);
    XT_ASSERT(t, b);
    b->sk_state = TCP_SYN_SENT;
    XT_EXPECT_EQ(t, inet6_hash_connect(&f.dr, b), -EADDRNOTAVAIL);
    // The failed connect leaves b out of the tables, so the same socket can try again below.
    XT_EXPECT(t, !sk_hashed(b));
    // Another remote port shares the local one.
    inet_sk(b)->peer_port = cpu_to_be16(2001);
    XT_EXPECT_EQ(t, inet6_hash_connect(&f.dr, b), 0);
    // Both sockets hang on the one bind bucket of port 40000; only the remote ports, 2000 and
    // 2001, tell the connections apart.
    XT_EXPECT_EQ(t, inet_csk_of(b)->bind_hash, inet_csk_of(a)->bind_hash);
    release6(a);
    release6(b);
    // Releasing both sockets must bring the count of bound sockets back to zero.
    XT_EXPECT_EQ(t, atomic_read(&f.h.bsockets), 0);
    inet_fixture_fini(&f);
}

// An IPv6-only socket is neither an IPv4 segment's listener nor an owner
// an IPv4 bind conflicts with; a dual-stack one is both.
static void inet6_table_v6only(xtest *t) {
    static const struct {
        const char *row;
        bool v6only;
    } rows[] = { { "IPv6-only", true }, { "dual-stack", false } };
    for (const auto &r : rows) {
        // Each row gets new tables, so ports 95 and 96 are free again for the second.
        inet_fixture f;
        XT_ASSERT(t, inet_fixture_init(&f, "xt_inet6_v6only"));
        sock *l = sock6(&f, 0, 0, 95, 0, 0);
        sock *owner = sock6(&f, 1, 0, 96, 0, 0);
        XT_ASSERT(t, l && owner);
        // Slots 0 and 1 are those given to sock6 above; the flag is set before either socket is
        // hashed or bound.
        records[0].flags = records[1].flags = r.v6only ? IPV6_SOCK_V6ONLY : 0;
        l->sk_state = TCP_LISTEN;
        inet_hash(l);
        sock *got = __inet_lookup_listener(&init_net, &f.h, xt_ip(10, 0, 0, 1), 95, 0);
        // The listener must be found exactly when the socket is not IPv6-only, so equal values
        // here are the failure.
        if ((got != nullptr) == r.v6only)
            xtest_fail(t, __FILE__, __LINE__, "%s: listener %s", r.row, got ? "found" : "missed");
        if (got)
            sock_put(got);
        XT_ASSERT(t, inet_fixture_bind_hash(owner, TCP_CLOSE) == 0);
        sock *v4 = inet_fixture_sock(&f, &init_net, xt_ip(10, 0, 0, 1), 96, 0, 0);
        XT_ASSERT(t, v4);
        int err = inet_fixture_bind_hash(v4, TCP_CLOSE);
        if ((err == 0) != r.v6only)
            xtest_fail(t, __FILE__, __LINE__, "%s: IPv4 bind gave %d", r.row, err);
        inet_fixture_release(v4);
        inet_fixture_release(owner);
        inet_fixture_release(l);
        inet_fixture_fini(&f);
    }
}

XTEST_SUITE(net_ipv6_inet6_hashtables, XTEST_CASE(inet6_table_lookups),
            XTEST_CASE(inet6_table_connect), XTEST_CASE(inet6_table_v6only));
