// The inet socket tables: port buckets, the established and TIME-WAIT
// chains, the listening chains, lookups without a lock and the port
// search of an outgoing connection.
#include <asm/leaf_branch.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/secure_seq.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/socket.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/jhash.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>

// Places sockets in port buckets, in hashed chains for connections and TIME-WAIT sockets, and in
// listening chains. An outgoing connection chooses a port under a bind bucket lock, then has its
// 4-tuple checked and linked under the chain's lock; where both are held, the bind lock is taken
// first. Lookups take no lock: they match, take a reference, match again, and use the chain's end
// marker to notice that they strayed onto another chain. Writers need softirqs off, which some
// functions arrange themselves and others leave to their callers.
static inet_hash_tables *sk_tables(const sock *sk) {
    return (inet_hash_tables *)sk->protocol_ops->hash_tables;
}

extern "C" u32 inet_ehashfn(const net_namespace *net, __be32 laddr, u16 lport, __be32 faddr,
                            __be16 fport) {
    // The local port fills the upper half of the third word, the reverse of ports_word. The
    // namespace is mixed in to spread equal 4-tuples, but matches must still compare it.
    return jhash_3words(be32_to_cpu(laddr), be32_to_cpu(faddr),
                        ((u32)lport << 16) | be16_to_cpu(fport),
                        inet_ehash_secret + inet_net_mix(net));
}
EXPORT_KSYM(inet_ehashfn);

static u32 inet_sk_ehashfn(const sock *sk) {
    const inet_sock *inet = inet_sk(sk);
    return inet_ehashfn(sock_net(sk), inet->bound_addr, inet->local_port, inet->peer_addr,
                        inet->peer_port);
}

// Packs both ports so that one comparison covers them: remote port 443 and local port 50000 give
// 0x01BBC350.
static inline u32 ports_word(__be16 rport, u16 lport) {
    return ((u32)be16_to_cpu(rport) << 16) | lport;
}

// A full socket of the 4-tuple, from the socket's view: remote then local.
static inline bool established_match(const sock *sk, const net_namespace *net, u32 hash,
                                     __be32 raddr, __be32 laddr, u32 ports, int dif) {
    const inet_sock *inet = inet_sk(sk);
    // The stored hash is compared first as a cheap filter; equal hashes do not prove equal tuples,
    // so the rest is still checked. A socket without a bound interface accepts any dif, while one
    // bound to interface 3 matches only dif 3.
    return sk->lookup_hash == hash && sock_net(sk) == net && inet->peer_addr == raddr &&
           inet->bound_addr == laddr && inet_sk_ports(sk) == ports &&
           (!sk->bound_ifindex || sk->bound_ifindex == dif);
}
static inline bool tw_match(const inet_twsk *tw, const net_namespace *net, u32 hash,
                            __be32 raddr, __be32 laddr, u32 ports, int dif) {
    return tw->lookup_hash == hash && tw->netns == net && tw->daddr == raddr &&
           tw->rcv_saddr == laddr && inet_twsk_ports(tw) == ports &&
           (!tw->bound_ifindex || tw->bound_ifindex == dif);
}

extern "C" void inet_hashinfo_init(inet_hash_tables *h) {
    atomic_set(&h->bsockets, 0);
    for (u32 i = 0; i < INET_LHTABLE_SIZE; i++) {
        __spin_lock_init(&h->listening_hash[i].lock, "&(&h->listening_hash[i].lock)->rlock");
        // Each chain ends in a marker holding its own slot plus a base, which
        // __inet_lookup_listener compares to learn where its walk ended.
        INIT_HLIST_NULLS_HEAD(&h->listening_hash[i].head, i + INET_LISTEN_NULLS_BASE);
    }
}
EXPORT_KSYM(inet_hashinfo_init);

// Call with head's lock held. The chain is not searched for an existing bucket of this port, so
// the caller must do that first. GFP_ATOMIC is needed because the allocation happens under a
// spinlock; null means it failed.
extern "C" inet_port_bucket *inet_bind_bucket_new(kmem_cache *cachep, net_namespace *net,
                                                  inet_bind_hashbucket *head, u16 port) {
    auto *tb = (inet_port_bucket *)kmem_cache_alloc(cachep, GFP_ATOMIC);
    if (!tb)
        return nullptr;
    tb->netns = net;
    tb->port = port;
    tb->fastreuse = 0;
    tb->num_owners = 0;
    INIT_HLIST_HEAD(&tb->owners);
    hlist_add_head(&tb->node, &head->chain);
    return tb;
}
EXPORT_KSYM(inet_bind_bucket_new);

extern "C" void inet_bind_bucket_release(kmem_cache *cachep, inet_port_bucket *tb) {
    // A bucket lives as long as it has owners; call this under the bucket's chain lock after
    // removing one.
    if (!hlist_empty(&tb->owners))
        return;
    __hlist_del(&tb->node);
    kmem_cache_free(cachep, tb);
}
EXPORT_KSYM(inet_bind_bucket_release);

extern "C" void inet_bind_owner_add(sock *sk, inet_port_bucket *tb, u16 port) {
    atomic_inc(&sk_tables(sk)->bsockets);
    inet_sk(sk)->local_port = port;
    hlist_add_head(&sk->bind_link, &tb->owners);
    tb->num_owners++;
    inet_csk_of(sk)->bind_hash = tb;
}
EXPORT_KSYM(inet_bind_owner_add);

static inet_bind_hashbucket *bind_head(inet_hash_tables *h, const net_namespace *net, u16 port) {
    return &h->bhash[inet_bhashfn(net, port, h->bhash_size)];
}

extern "C" void inet_put_port(sock *sk) {
    inet_hash_tables *h = sk_tables(sk);
    // The chain is found from local_port, so this must come before the port is cleared below. The
    // socket must be bound, as its bucket is used without a null test.
    inet_bind_hashbucket *head = bind_head(h, sock_net(sk), inet_sk(sk)->local_port);
    local_bh_disable();
    atomic_dec(&h->bsockets);
    spin_lock(&head->lock);
    inet_port_bucket *tb = inet_csk_of(sk)->bind_hash;
    hlist_del_init(&sk->bind_link);
    tb->num_owners--;
    inet_csk_of(sk)->bind_hash = nullptr;
    inet_sk(sk)->local_port = 0;
    inet_bind_bucket_release(h->bind_bucket_cachep, tb);
    spin_unlock(&head->lock);
    local_bh_enable();
}
EXPORT_KSYM(inet_put_port);

extern "C" void __inet_inherit_port(sock *listener, sock *child) {
    inet_hash_tables *h = sk_tables(listener);
    // The child's local_port must already be set, since it selects the lock. The child becomes one
    // more owner of the listener's bucket, which then outlives the listener's own release of the
    // port.
    inet_bind_hashbucket *head = bind_head(h, sock_net(child), inet_sk(child)->local_port);
    spin_lock(&head->lock);
    inet_port_bucket *tb = inet_csk_of(listener)->bind_hash;
    hlist_add_head(&child->bind_link, &tb->owners);
    tb->num_owners++;
    atomic_inc(&h->bsockets);
    inet_csk_of(child)->bind_hash = tb;
    spin_unlock(&head->lock);
}
EXPORT_KSYM(__inet_inherit_port);

// Returns how many references to tw the unlinking freed up, for the caller to drop once the locks
// are released. Softirqs must already be off, and sk must not be hashed yet, as this is not tested
// here.
extern "C" int __inet_hash_nolisten(sock *sk, inet_twsk *tw) {
    inet_hash_tables *h = sk_tables(sk);
    int twrefs = 0;
    sk->lookup_hash = inet_sk_ehashfn(sk);
    inet_ehash_bucket *head = inet_ehash_bucket_of(h, sk->lookup_hash);
    spinlock_t *lock = inet_ehash_lockp(h, sk->lookup_hash);
    spin_lock(lock);
    hlist_nulls_add_head_rcu(&sk->hash_link, &head->chain);
    if (tw) {
        // The lock was chosen by sk's hash, so it covers tw's chain only if both hashes agree.
        WARN_ON(sk->lookup_hash != tw->lookup_hash);
        twrefs = inet_twsk_established_unlink(tw);
    }
    spin_unlock(lock);
    sock_prot_inuse_add(sock_net(sk), sk->protocol_ops, 1);
    return twrefs;
}
EXPORT_KSYM(__inet_hash_nolisten);

extern "C" void inet_hash(sock *sk) {
    if (sk->sk_state == TCP_CLOSE)
        return;
    local_bh_disable();
    if (sk->sk_state != TCP_LISTEN) {
        __inet_hash_nolisten(sk, nullptr);
    } else {
        inet_hash_tables *h = sk_tables(sk);
        inet_listen_hashbucket *ilb =
            &h->listening_hash[inet_lhashfn(sock_net(sk), inet_sk(sk)->local_port)];
        spin_lock(&ilb->lock);
        // Linking a node twice would tie its chain into a loop.
        if (!WARN_ON(sk_hashed(sk))) {
            hlist_nulls_add_head_rcu(&sk->hash_link, &ilb->head);
            sock_prot_inuse_add(sock_net(sk), sk->protocol_ops, 1);
        }
        spin_unlock(&ilb->lock);
    }
    local_bh_enable();
}
EXPORT_KSYM(inet_hash);

extern "C" void inet_unhash(sock *sk) {
    if (!sk_hashed(sk))
        return;
    inet_hash_tables *h = sk_tables(sk);
    // A listener's lock comes from its port, a connection's from its stored hash, so state and
    // port must still be those it was hashed with.
    spinlock_t *lock = sk->sk_state == TCP_LISTEN
                           ? &h->listening_hash[inet_lhashfn(sock_net(sk), inet_sk(sk)->local_port)].lock
                           : inet_ehash_lockp(h, sk->lookup_hash);
    local_bh_disable();
    spin_lock(lock);
    // The test outside the lock is only a shortcut. Another CPU may have unhashed the socket
    // since, and repeating the removal would lower the in-use count twice.
    if (sk_hashed(sk)) {
        hlist_nulls_del_init_rcu(&sk->hash_link);
        sock_prot_inuse_add(sock_net(sk), sk->protocol_ops, -1);
    }
    spin_unlock(lock);
    local_bh_enable();
}
EXPORT_KSYM(inet_unhash);

// What the full walk starts with: the established chain again, the
// TIME-WAIT chain, or any other value a socket whose re-check failed.
#define LOOKUP_RESTART ((uintptr_t)0)
#define LOOKUP_TIMEWAIT ((uintptr_t)1)

// The whole lookup, restarts and the TIME-WAIT chain included; ports
// holds the remote port over the local one, as the sockets' words do.
static __attribute__((noinline, used, cold)) sock *lookup_established_slow(
    net_namespace *net, inet_hash_tables *h, __be32 saddr, u32 ports, __be32 daddr, int dif,
    uintptr_t from) asm("lookup_established_slow");
static sock *lookup_established_slow(net_namespace *net, inet_hash_tables *h, __be32 saddr, u32 ports,
                                     __be32 daddr, int dif, uintptr_t from) {
    u16 hnum = (u16)ports;
    u32 hash = inet_ehashfn(net, daddr, hnum, saddr, cpu_to_be16((u16)(ports >> 16)));
    u32 slot = hash & h->ehash_mask;
    inet_ehash_bucket *head = &h->ehash[slot];
    hlist_nulls_node *node;
    sock *sk;
    inet_twsk *tw;
    if (from == LOOKUP_TIMEWAIT)
        goto begintw;
    // The fast pass left a reference on this socket after its second match failed; it is dropped
    // before the chain is walked again.
    if (from != LOOKUP_RESTART)
        sock_put((sock *)from);
begin:
    hlist_nulls_for_each_entry_rcu(sk, node, &head->chain, hash_link) {
        if (!established_match(sk, net, hash, saddr, daddr, ports, dif))
            continue;
        // A count of zero means the socket is on its way out. Its connection may live on as a
        // TIME-WAIT socket, so the search moves to that chain.
        if (unlikely(!atomic_inc_not_zero(&sk->sock_refs)))
            goto begintw;
        if (unlikely(!established_match(sk, net, hash, saddr, daddr, ports, dif))) {
            sock_put(sk);
            goto begin;
        }
        return sk;
    }
    // A socket freed and reused during the walk can lead the reader onto another chain. A walk
    // begun in slot 5 that ends at marker 9 may have missed entries, so it starts over.
    if (get_nulls_value(node) != slot)
        goto begin;
begintw:
    hlist_nulls_for_each_entry_rcu(tw, node, &head->twchain, hash_link) {
        if (!tw_match(tw, net, hash, saddr, daddr, ports, dif))
            continue;
        if (unlikely(!atomic_inc_not_zero(&tw->sock_refs)))
            return nullptr;
        if (unlikely(!tw_match(tw, net, hash, saddr, daddr, ports, dif))) {
            inet_twsk_put(tw);
            goto begintw;
        }
        // The result may be a TIME-WAIT socket behind a sock pointer, so callers must tell the two
        // apart before using fields of a full socket.
        return (sock *)tw;
    }
    if (get_nulls_value(node) != slot)
        goto begintw;
    return nullptr;
}

// saddr/sport are the segment's source, the socket's remote end. A leaf
// with no frame: the first pass over the established chain calls
// nothing, and everything else goes on to the slow walk by a branch.
extern "C" __noinline sock *__inet_lookup_established(net_namespace *net, inet_hash_tables *h,
                                                      __be32 saddr, __be16 sport, __be32 daddr, u16 hnum,
                                                      int dif) {
    u32 hash = inet_ehashfn(net, daddr, hnum, saddr, sport);
    u32 ports = ports_word(sport, hnum);
    hlist_nulls_node *node;
    sock *sk;
    uintptr_t from;
    hlist_nulls_for_each_entry_rcu(sk, node, &h->ehash[hash & h->ehash_mask].chain, hash_link) {
        if (!established_match(sk, net, hash, saddr, daddr, ports, dif))
            continue;
        from = LOOKUP_TIMEWAIT;
        if (likely(atomic_inc_not_zero(&sk->sock_refs))) {
            // Freed and reused for another 4-tuple before the reference.
            if (likely(established_match(sk, net, hash, saddr, daddr, ports, dif)))
                return sk;
            from = (uintptr_t)sk;
        }
        goto slow;
    }
    // The TIME-WAIT chain is next only if the walk ended on its own chain; otherwise the
    // established chain must be walked again.
    from = get_nulls_value(node) == (hash & h->ehash_mask) ? LOOKUP_TIMEWAIT : LOOKUP_RESTART;
slow:
    LEAF_BRANCH7(lookup_established_slow, net, h, saddr, ports, daddr, dif, from);
}
EXPORT_KSYM(__inet_lookup_established);


// Returns -1 for no match, otherwise higher for a closer one. An AF_INET listener scores 1, plus 2
// for a matching bound address and 2 for a matching interface, so 5 at most. A wildcard listener
// of another family scores 0 and still beats the starting -1.
static inline int listener_score(sock *sk, net_namespace *net, u16 hnum, __be32 daddr, int dif) {
    const inet_sock *inet = inet_sk(sk);
    if (sock_net(sk) != net || inet->local_port != hnum || inet_sk_ipv6only(sk))
        return -1;
    int score = sk->addr_family == AF_INET ? 1 : 0;
    if (inet->bound_addr) {
        if (inet->bound_addr != daddr)
            return -1;
        score += 2;
    }
    if (sk->bound_ifindex) {
        if (sk->bound_ifindex != dif)
            return -1;
        score += 2;
    }
    return score;
}

extern "C" sock *__inet_lookup_listener(net_namespace *net, inet_hash_tables *h, __be32 daddr,
                                        u16 hnum, int dif) {
    u32 slot = inet_lhashfn(net, hnum);
    inet_listen_hashbucket *ilb = &h->listening_hash[slot];
    hlist_nulls_node *node;
    sock *sk, *result;
    int hiscore;
begin:
    result = nullptr;
    hiscore = -1;
    hlist_nulls_for_each_entry_rcu(sk, node, &ilb->head, hash_link) {
        int score = listener_score(sk, net, hnum, daddr, dif);
        // Only a strictly higher score replaces the result, so among equals the first on the chain
        // wins.
        if (score > hiscore) {
            result = sk;
            hiscore = score;
        }
    }
    if (get_nulls_value(node) != slot + INET_LISTEN_NULLS_BASE)
        goto begin;
    if (!result)
        return nullptr;
    if (unlikely(!atomic_inc_not_zero(&result->sock_refs)))
        return nullptr;
    // Before the reference was taken, the socket could have been reused for something else. A
    // score below the one it won with means the choice no longer holds, so the search is repeated.
    if (unlikely(listener_score(result, net, hnum, daddr, dif) < hiscore)) {
        sock_put(result);
        goto begin;
    }
    return result;
}
EXPORT_KSYM(__inet_lookup_listener);

// The unique case of an established-table check, both families: the
// socket takes lport and goes into its bucket, and a TIME-WAIT socket it
// recycles (tw, or null) leaves it; then lock is released and tw is handed
// to the caller through twp, or descheduled.
extern "C" void inet_ehash_claim(inet_twdr *death_row, sock *sk, u16 lport, u32 hash,
                                 inet_ehash_bucket *head, spinlock_t *lock, inet_twsk *tw,
                                 inet_twsk **twp) {
    inet_sock *inet = inet_sk(sk);
    net_namespace *net = sock_net(sk);
    int twrefs = 0;
    inet->local_port = lport;
    inet->source_port = cpu_to_be16(lport);
    sk->lookup_hash = hash;
    WARN_ON(sk_hashed(sk));
    // The caller still holds the lock under which it found the tuple free, so no other socket can
    // take it between check and insertion.
    hlist_nulls_add_head_rcu(&sk->hash_link, &head->chain);
    if (tw) {
        twrefs = inet_twsk_established_unlink(tw);
        NET_INC_STATS_BH(net, EXT_MIB_TIMEWAITRECYCLED);
    }
    spin_unlock(lock);
    // The reference freed by unlinking is dropped only after the lock is released.
    if (twrefs)
        inet_twsk_put(tw);
    sock_prot_inuse_add(net, sk->protocol_ops, 1);
    if (twp) {
        *twp = tw;
    } else if (tw) {
        inet_twsk_deschedule(tw, death_row);
        inet_twsk_put(tw);
    }
}
EXPORT_KSYM(inet_ehash_claim);

// Returns 0 with sk already hashed under lport, or -EADDRNOTAVAIL with sk unchanged by this
// function. Call with softirqs off, since the lock is taken plainly.
extern "C" int inet_check_established_unique(inet_twdr *death_row, sock *sk, u16 lport,
                                             inet_twsk **twp) {
    inet_hash_tables *h = death_row->hashinfo;
    inet_sock *inet = inet_sk(sk);
    net_namespace *net = sock_net(sk);
    __be32 laddr = inet->bound_addr, raddr = inet->peer_addr;
    int dif = sk->bound_ifindex;
    u32 ports = ports_word(inet->peer_port, lport);
    u32 hash = inet_ehashfn(net, laddr, lport, raddr, inet->peer_port);
    inet_ehash_bucket *head = inet_ehash_bucket_of(h, hash);
    spinlock_t *lock = inet_ehash_lockp(h, hash);
    inet_twsk *tw = nullptr, *tw2;
    sock *sk2;
    hlist_nulls_node *node;

    spin_guard g(lock);
    hlist_nulls_for_each_entry(tw2, node, &head->twchain, hash_link) {
        if (!tw_match(tw2, net, hash, raddr, laddr, ports, dif))
            continue;
        const timewait_sock_handlers *ops = sk->protocol_ops->timewait_handlers;
        // A matching TIME-WAIT socket blocks the port unless the protocol's handler agrees to its
        // reuse. Without a handler the answer is always not unique.
        if (ops && ops->unique && ops->unique(sk, tw2, twp)) {
            tw = tw2;
            goto unique;
        }
        goto not_unique;
    }
    hlist_nulls_for_each_entry(sk2, node, &head->chain, hash_link) {
        if (established_match(sk2, net, hash, raddr, laddr, ports, dif))
            goto not_unique;
    }
unique:
    // The guard gives up its unlock here because inet_ehash_claim releases the lock itself.
    g.hand_over();
    inet_ehash_claim(death_row, sk, lport, hash, head, lock, tw, twp);
    return 0;
not_unique:
    return -EADDRNOTAVAIL;

}
EXPORT_KSYM(inet_check_established_unique);

// Changed under a bind bucket lock only; a lost update costs nothing.
static u32 connect_hint;

extern "C" int inet_hash_connect_search(inet_twdr *death_row, sock *sk, u32 port_offset,
                                        int (*check)(inet_twdr *, sock *, u16, inet_twsk **),
                                        int (*hash)(sock *, inet_twsk *)) {
    inet_hash_tables *h = death_row->hashinfo;
    net_namespace *net = sock_net(sk);
    u16 snum = inet_sk(sk)->local_port;
    inet_bind_hashbucket *head;
    inet_port_bucket *tb;

    if (snum) {
        head = bind_head(h, net, snum);
        tb = inet_csk_of(sk)->bind_hash;
        local_bh_disable();
        {
            spin_guard g(&head->lock);
            // With sk as the bucket's sole owner, no other socket is attached to this port, so it
            // is hashed without searching for a duplicate tuple.
            if (tb->owners.first == &sk->bind_link && !sk->bind_link.next) {
                hash(sk, nullptr);
                g.unlock();
                local_bh_enable();
                return 0;
            }
        }
        // With other owners on the port, the full check decides. The null twp makes
        // inet_ehash_claim dispose of a recycled TIME-WAIT socket itself.
        int ret = check(death_row, sk, snum, nullptr);
        local_bh_enable();
        return ret;
    }

    int low, high;
    inet_get_local_port_range(&low, &high);
    u32 remaining = (u32)(high - low) + 1;
    u32 offset = connect_hint + port_offset;
    inet_twsk *tw = nullptr;
    local_bh_disable();
    for (u32 i = 1; i <= remaining; i++) {
        // Visits the range from a shifted start and wraps. For ports 32768 to 61000, remaining is
        // 28233; with offset 0, the first try is 32769 and the last is 32768.
        u16 port = (u16)(low + (i + offset) % remaining);
        head = bind_head(h, net, port);
        spin_guard g(&head->lock);
        // Ports taken by an explicit bind are never shared with a chosen one.
        hlist_for_each_entry(tb, &head->chain, node)
            if (tb->netns == net && tb->port == port)
                break;
        if (tb) {
            // A value of -1 marks buckets created by this search, which several connections may
            // share if their tuples differ. A check result of 0 means the tuple was free and sk is
            // already hashed.
            if (tb->fastreuse >= 0 || check(death_row, sk, port, &tw))
                continue;
        } else {
            tb = inet_bind_bucket_new(h->bind_bucket_cachep, net, head, port);
            if (!tb)
                break;
            tb->fastreuse = -1;
        }

        // Counts the references to tw to drop at the end: one that comes with tw, plus those freed
        // by unlinking it from the hash and bind tables.
        int twrefs = 1;
        // Moves the next search past the ports just tried, so that it does not begin on the same
        // busy ones.
        connect_hint += i;
        inet_bind_owner_add(sk, tb, port);
        // After a successful check the socket is already hashed. Only a new bucket leads here
        // unhashed; its port had no other owner, so no check was needed.
        if (!sk_hashed(sk)) {
            inet_sk(sk)->source_port = cpu_to_be16(port);
            twrefs += hash(sk, tw);
        }
        if (tw)
            twrefs += inet_twsk_bind_unlink(tw, h);
        g.unlock();
        // Stopping the TIME-WAIT timer and dropping references wait until the bucket lock is
        // released.
        if (tw) {
            inet_twsk_deschedule(tw, death_row);
            while (twrefs--)
                inet_twsk_put(tw);
        }
        local_bh_enable();
        return 0;
    }
    local_bh_enable();
    return -EADDRNOTAVAIL;
}
EXPORT_KSYM(inet_hash_connect_search);

extern "C" int inet_hash_connect(inet_twdr *death_row, sock *sk) {
    inet_sock *inet = inet_sk(sk);
    // The offset depends on both addresses and the peer port, so different destinations start
    // their port search at different places. The two callbacks supply the IPv4 check and
    // insertion.
    return inet_hash_connect_search(
        death_row, sk, secure_ipv4_port_ephemeral(inet->bound_addr, inet->peer_addr, inet->peer_port),
        inet_check_established_unique, __inet_hash_nolisten);
}
EXPORT_KSYM(inet_hash_connect);
