// The inet table suites' fixture: a protocol record of their own with its
// tables, death row and sockets.
#include <net/net_namespace.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <tests/kernel/net/ipv4/inet_fixture.h>

// Builds a small protocol inside one structure: the proto record sits next to the tables, handlers
// and counters it uses, so the callbacks get from a socket back to its fixture with container_of.
// The fixture must therefore outlive its sockets. Setup prepares the tables, fills the operation
// records and registers the protocol, and only then can sockets be made, bound, hashed and turned
// into TIME-WAIT ones. Teardown runs once they are gone.
static inet_fixture *fixture_of(const sock *sk) {
    return container_of((proto *)sk->protocol_ops, inet_fixture, prot);
}

// A yes comes with a reference on tw for the connect path, which drops it after taking over the
// 4-tuple. A no takes none.
static int xt_twsk_unique(sock *sk, inet_twsk *tw, void *twp) {
    if (!fixture_of(sk)->unique_answer)
        return 0;
    atomic_inc(&tw->sock_refs);
    return 1;
}

static void xt_twsk_destructor(inet_twsk *tw) {
    container_of(tw->protocol_ops, inet_fixture, prot)->tw_destroyed++;
}

static int xt_disconnect(sock *sk, int flags) {
    fixture_of(sk)->disconnects++;
    sk->sk_state = TCP_CLOSE;
    return 0;
}

static void xt_timer_fired(unsigned long) {}

// What the protocol's destroy does for the tables: give the port back.
static void xt_destroy(sock *sk) {
    // The port may have been given back already, by inet_fixture_release or by a test.
    if (inet_csk_of(sk)->bind_hash)
        inet_put_port(sk);
}

bool inet_fixture_init(inet_fixture *f, const char *name) {
    memset(f, 0, sizeof(*f));
    for (u32 i = 0; i < XT_INET_EHASH; i++) {
        // Each chain ends in a marker that carries its own index instead of null, so a lockless
        // lookup that strayed onto another chain notices and starts again.
        INIT_HLIST_NULLS_HEAD(&f->ehash[i].chain, i);
        INIT_HLIST_NULLS_HEAD(&f->ehash[i].twchain, i);
    }
    for (auto &l : f->ehash_locks)
        spin_lock_init(&l);
    for (auto &b : f->bhash) {
        spin_lock_init(&b.lock);
        INIT_HLIST_HEAD(&b.chain);
    }
    f->h.ehash = f->ehash;
    f->h.ehash_locks = f->ehash_locks;
    // Masks work only while both sizes are powers of two. Hash 77 falls in bucket 77 & 63 = 13 and
    // under lock 77 & 7 = 5.
    f->h.ehash_mask = XT_INET_EHASH - 1;
    f->h.ehash_locks_mask = ARRAY_SIZE(f->ehash_locks) - 1;
    f->h.bhash = f->bhash;
    f->h.bhash_size = XT_INET_BHASH;
    f->h.bind_bucket_cachep = kmem_cache_create(name, sizeof(inet_port_bucket), 0, 0, nullptr);
    if (!f->h.bind_bucket_cachep)
        return false;
    inet_hashinfo_init(&f->h);

    f->tw_ops.obj_size = sizeof(inet_twsk);
    f->tw_ops.unique = xt_twsk_unique;
    f->tw_ops.destructor = xt_twsk_destructor;
    f->af.net_header_len = 20;
    f->af.sockaddr_len = 16;
    f->af.addr2sockaddr = inet_csk_addr2sockaddr;
    f->af.bind_conflict = inet_csk_bind_conflict;
    strlcpy(f->prot.name, name, sizeof(f->prot.name));
    // The size of the whole xt_inet_sock, since sockets from this slab are cast to it for their
    // wait queue.
    f->prot.record_size = sizeof(xt_inet_sock);
    f->prot.hash = inet_hash;
    f->prot.unhash = inet_unhash;
    f->prot.get_port = inet_csk_get_port;
    f->prot.disconnect = xt_disconnect;
    f->prot.destroy = xt_destroy;
    f->prot.accept = inet_csk_accept;
    f->prot.orphans = &f->orphans;
    f->prot.timewait_handlers = &f->tw_ops;
    f->prot.hash_tables = &f->h;
    if (proto_register(&f->prot, 1)) {
        kmem_cache_destroy(f->h.bind_bucket_cachep);
        return false;
    }
    inet_twdr_init(&f->dr, &f->h, 7500);
    f->dr.sysctl_max_tw_buckets = 16384;
    return true;
}

void inet_fixture_fini(inet_fixture *f) {
    // Timers stop first, because tw_timer can queue twkill_work. Flushing before that could leave
    // work running on a dead fixture.
    del_timer_sync(&f->dr.tw_timer);
    del_timer_sync(&f->dr.twcal_timer);
    flush_work(&f->dr.twkill_work);
    proto_unregister(&f->prot);
    kmem_cache_destroy(f->h.bind_bucket_cachep);
}

sock *inet_fixture_sock(inet_fixture *f, net_namespace *net, __be32 laddr, u16 lport,
                        __be32 raddr, u16 rport) {
    sock *sk = sk_alloc(net, AF_INET, GFP_KERNEL, &f->prot);
    if (!sk)
        return nullptr;
    sock_init_data(nullptr, sk);
    auto *xs = (xt_inet_sock *)sk;
    init_waitqueue_head(&xs->wq);
    // Set after sock_init_data, which has no struct socket here to take a wait queue from.
    sk->waitq = &xs->wq;
    inet_sock *inet = inet_sk(sk);
    inet->bound_addr = inet->saddr = laddr;
    inet->local_port = lport;
    inet->peer_addr = raddr;
    inet->peer_port = cpu_to_be16(rport);
    inet_csk_of(sk)->af_ops = &f->af;
    inet_csk_init_xmit_timers(sk, xt_timer_fired, xt_timer_fired, xt_timer_fired);
    return sk;
}

int inet_fixture_bind_hash(sock *sk, u8 state) {
    if (sk->protocol_ops->get_port(sk, inet_sk(sk)->local_port))
        return -EADDRINUSE;
    inet_sk(sk)->source_port = cpu_to_be16(inet_sk(sk)->local_port);
    // Must precede inet_hash, which goes by the state: a listener goes on the listening chains, a
    // connection into the established table, and a TCP_CLOSE socket stays bound but unhashed.
    sk->sk_state = state;
    inet_hash(sk);
    return 0;
}

void inet_fixture_release(sock *sk) {
    // Also fits sockets that were never hashed or bound, such as those of a failed connect.
    inet_unhash(sk);
    if (inet_csk_of(sk)->bind_hash)
        inet_put_port(sk);
    sk->sk_state = TCP_CLOSE;
    sock_put(sk);
}

inet_twsk *inet_fixture_timewait(inet_fixture *f, sock *sk) {
    inet_twsk *tw = inet_twsk_alloc(sk, 6);
    if (!tw)
        return nullptr;
    local_bh_disable();
    __inet_twsk_hashdance(tw, sk, &f->h);
    local_bh_enable();
    sk->sk_state = TCP_CLOSE;
    return tw;
}
