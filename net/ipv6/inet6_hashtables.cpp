// IPv6 sockets in the connection tables the IPv4 sockets use: insertion,
// the connect-time port check and search, and the lookups of listeners and
// of established and TIME-WAIT sockets, without a lock.
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/ipv6.h>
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
#include <xumel/softirq.h>

// Places IPv6 sockets in hash tables shared with IPv4 and finds them again by namespace, addresses
// and ports. Insertion and the connect-time check hold a bucket's lock, while lookups walk under
// RCU, take a reference, compare again and restart if the chain's end marker is not their own. A
// connect passes the port search both the check and the insertion routine; a general lookup tries
// established and TIME-WAIT sockets before listeners. All of these must build the hash and the
// ports word the same way, or a socket in the table will not be found.
#define AF_INET6 10

static inet_hash_tables *sk_tables(const sock *sk) {
    return (inet_hash_tables *)sk->protocol_ops->hash_tables;
}

static inline bool in6_equal(const in6_addr *a, const in6_addr *b) {
    return a->s6_addr32[0] == b->s6_addr32[0] && a->s6_addr32[1] == b->s6_addr32[1] &&
           a->s6_addr32[2] == b->s6_addr32[2] && a->s6_addr32[3] == b->s6_addr32[3];
}
static inline bool in6_any(const in6_addr *a) {
    return !(a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]);
}

static inline const ipv6_sock_record *sk6(const sock *sk) { return inet_sk(sk)->pinet6; }
// A TIME-WAIT socket has no pinet6; its IPv6 addresses lie ipv6_offset bytes from its own start.
static inline const inet6_twsk_addrs *tw6(const inet_twsk *tw) {
    return (const inet6_twsk_addrs *)((const u8 *)tw + tw->ipv6_offset);
}

// The established hash of a bound address and local port against a remote
// address and port.
static u32 inet6_ehashfn(const net_namespace *net, const in6_addr *laddr, u16 lport,
                         const in6_addr *faddr, __be16 fport) {
    // Just the last 32 bits of each address are hashed, so different addresses can share a hash
    // and the match functions must compare them in full.
    return jhash_3words(be32_to_cpu(laddr->s6_addr32[3]), be32_to_cpu(faddr->s6_addr32[3]),
                        (u32)lport ^ be16_to_cpu(fport), inet_ehash_secret + inet_net_mix(net));
}

// Reads the addresses and ports from the socket itself, so they must be final before it is hashed.
static u32 inet6_sk_ehashfn(const sock *sk) {
    const inet_sock *inet = inet_sk(sk);
    return inet6_ehashfn(sock_net(sk), &sk6(sk)->rcv_saddr, inet->local_port, &sk6(sk)->daddr,
                         inet->peer_port);
}

// Remote port 443 and local port 40000 give 0x01BB9C40. The layout must agree with inet_sk_ports
// and inet_twsk_ports, which it is compared with.
static inline u32 ports_word(__be16 rport, u16 lport) {
    return ((u32)be16_to_cpu(rport) << 16) | lport;
}

// A full socket of the 4-tuple, from the socket's view: remote then local.
static inline bool established6_match(const sock *sk, const net_namespace *net, u32 hash,
                                      const in6_addr *raddr, const in6_addr *laddr, u32 ports,
                                      int dif) {
    // The stored hash rejects most non-matches cheaply. The family is tested before the IPv6
    // addresses are read, because IPv4 sockets share these chains. An unbound socket (ifindex 0)
    // matches on any interface.
    return sk->lookup_hash == hash && sock_net(sk) == net && sk->addr_family == AF_INET6 &&
           inet_sk_ports(sk) == ports && in6_equal(&sk6(sk)->daddr, raddr) &&
           in6_equal(&sk6(sk)->rcv_saddr, laddr) && (!sk->bound_ifindex || sk->bound_ifindex == dif);
}
static inline bool tw6_match(const inet_twsk *tw, const net_namespace *net, u32 hash,
                             const in6_addr *raddr, const in6_addr *laddr, u32 ports, int dif) {
    // The family test must likewise come before tw6, whose offset has meaning for IPv6 entries.
    return tw->lookup_hash == hash && tw->netns == net && tw->addr_family == AF_INET6 &&
           inet_twsk_ports(tw) == ports && in6_equal(&tw6(tw)->daddr, raddr) &&
           in6_equal(&tw6(tw)->rcv_saddr, laddr) && (!tw->bound_ifindex || tw->bound_ifindex == dif);
}

// Returns what unlinking tw yields, or 0 if there was none. A listening socket goes to the
// listener table, and tw is then ignored.
extern "C" int __inet6_hash(sock *sk, inet_twsk *tw) {
    inet_hash_tables *h = sk_tables(sk);
    int twrefs = 0;
    if (sk->sk_state == TCP_LISTEN) {
        inet_listen_hashbucket *ilb =
            &h->listening_hash[inet_lhashfn(sock_net(sk), inet_sk(sk)->local_port)];
        spin_lock(&ilb->lock);
        hlist_nulls_add_head_rcu(&sk->hash_link, &ilb->head);
        spin_unlock(&ilb->lock);
    } else {
        // The hash is stored before the socket is linked, since lock-free readers compare it as
        // soon as they can see the entry.
        sk->lookup_hash = inet6_sk_ehashfn(sk);
        inet_ehash_bucket *head = inet_ehash_bucket_of(h, sk->lookup_hash);
        spinlock_t *lock = inet_ehash_lockp(h, sk->lookup_hash);
        spin_lock(lock);
        hlist_nulls_add_head_rcu(&sk->hash_link, &head->chain);
        // The new socket is linked before the TIME-WAIT one is removed, under one lock, so the
        // 4-tuple does not vanish from the table in between. Both must have the same hash, because
        // the lock held was chosen by it.
        if (tw) {
            WARN_ON(sk->lookup_hash != tw->lookup_hash);
            twrefs = inet_twsk_established_unlink(tw);
        }
        spin_unlock(lock);
    }
    sock_prot_inuse_add(sock_net(sk), sk->protocol_ops, 1);
    return twrefs;
}
EXPORT_KSYM(__inet6_hash);

// Tests whether lport is free for this socket's remote end; returns 0 once the socket has claimed
// it, or -EADDRNOTAVAIL.
static int inet6_check_established(inet_twdr *death_row, sock *sk, u16 lport, inet_twsk **twp) {
    inet_hash_tables *h = death_row->hashinfo;
    inet_sock *inet = inet_sk(sk);
    net_namespace *net = sock_net(sk);
    const in6_addr *laddr = &sk6(sk)->rcv_saddr, *raddr = &sk6(sk)->daddr;
    int dif = sk->bound_ifindex;
    u32 ports = ports_word(inet->peer_port, lport);
    // The candidate port is hashed, not the socket's own local_port, as the port is still being
    // chosen.
    u32 hash = inet6_ehashfn(net, laddr, lport, raddr, inet->peer_port);
    inet_ehash_bucket *head = inet_ehash_bucket_of(h, hash);
    spinlock_t *lock = inet_ehash_lockp(h, hash);
    inet_twsk *tw = nullptr, *tw2;
    sock *sk2;
    hlist_nulls_node *node;

    // The lock covers both walks and the claim, so no other socket can insert the same 4-tuple
    // between check and insertion.
    spin_guard g(lock);
    hlist_nulls_for_each_entry(tw2, node, &head->twchain, hash_link) {
        if (!tw6_match(tw2, net, hash, raddr, laddr, ports, dif))
            continue;
        // A matching TIME-WAIT socket blocks the port unless the protocol's unique handler agrees
        // to its reuse; without a handler the answer is no.
        const timewait_sock_handlers *ops = sk->protocol_ops->timewait_handlers;
        if (ops && ops->unique && ops->unique(sk, tw2, twp)) {
            tw = tw2;
            goto unique;
        }
        goto not_unique;
    }
    hlist_nulls_for_each_entry(sk2, node, &head->chain, hash_link) {
        if (established6_match(sk2, net, hash, raddr, laddr, ports, dif))
            goto not_unique;
    }
unique:
    // The claim is passed the lock, so the guard must give it up here. The refusing path keeps the
    // guard, which unlocks on return.
    g.hand_over();
    inet_ehash_claim(death_row, sk, lport, hash, head, lock, tw, twp);
    return 0;
not_unique:
    return -EADDRNOTAVAIL;

}

extern "C" int inet6_hash_connect(inet_twdr *death_row, sock *sk) {
    const ipv6_sock_record *np = sk6(sk);
    // The search's starting offset depends on both addresses and the peer port, so different
    // destinations start at different ports.
    u32 offset = secure_ipv6_port_offset(np->rcv_saddr.s6_addr32, np->daddr.s6_addr32,
                                         inet_sk(sk)->peer_port);
    return inet_hash_connect_search(death_row, sk, offset, inet6_check_established, __inet6_hash);
}
EXPORT_KSYM(inet6_hash_connect);

// Returns -1 for no match, otherwise 1 plus one point each for a bound address and a bound
// interface. A wildcard listener scores 1, one bound to both scores 3.
static inline int listener6_score(sock *sk, net_namespace *net, u16 hnum, const in6_addr *daddr,
                                  int dif) {
    if (sock_net(sk) != net || inet_sk(sk)->local_port != hnum || sk->addr_family != AF_INET6)
        return -1;
    int score = 1;
    const in6_addr *bound = &sk6(sk)->rcv_saddr;
    if (!in6_any(bound)) {
        if (!in6_equal(bound, daddr))
            return -1;
        score++;
    }
    if (sk->bound_ifindex) {
        if (sk->bound_ifindex != dif)
            return -1;
        score++;
    }
    return score;
}

// Returns the most specific listener with a reference the caller must drop, or null. On equal
// scores the first in the chain wins.
extern "C" sock *inet6_lookup_listener(net_namespace *net, inet_hash_tables *h,
                                       const in6_addr *daddr, u16 hnum, int dif) {
    u32 slot = inet_lhashfn(net, hnum);
    inet_listen_hashbucket *ilb = &h->listening_hash[slot];
    hlist_nulls_node *node;
    sock *sk, *result;
    int hiscore;
    rcu_read_lock();
begin:
    result = nullptr;
    hiscore = 0;
    hlist_nulls_for_each_entry_rcu(sk, node, &ilb->head, hash_link) {
        int score = listener6_score(sk, net, hnum, daddr, dif);
        if (score > hiscore) {
            result = sk;
            hiscore = score;
        }
    }
    // The end marker names the chain. A socket moved during the walk can lead the reader onto
    // another chain, and the wrong marker shows that entries may have been missed.
    if (get_nulls_value(node) != slot + INET_LISTEN_NULLS_BASE)
        goto begin;
    if (result) {
        // A count of zero means the socket is already being freed and must not be revived.
        if (unlikely(!atomic_inc_not_zero(&result->sock_refs))) {
            // The socket may have changed between scoring and taking the reference, so a lower
            // score now drops it and starts over.
            result = nullptr;
        } else if (unlikely(listener6_score(result, net, hnum, daddr, dif) < hiscore)) {
            sock_put(result);
            goto begin;
        }
    }
    rcu_read_unlock();
    return result;
}
EXPORT_KSYM(inet6_lookup_listener);

extern "C" sock *__inet6_lookup_established(net_namespace *net, inet_hash_tables *h,
                                            const in6_addr *saddr, __be16 sport,
                                            const in6_addr *daddr, u16 hnum, int dif) {
    // The packet's destination is the socket's local side, so daddr and hnum take the local places
    // in the hash.
    u32 hash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
    u32 ports = ports_word(sport, hnum);
    u32 slot = hash & h->ehash_mask;
    inet_ehash_bucket *head = &h->ehash[slot];
    hlist_nulls_node *node;
    sock *sk;
    inet_twsk *tw;
    rcu_read_lock();
begin:
    hlist_nulls_for_each_entry_rcu(sk, node, &head->chain, hash_link) {
        if (!established6_match(sk, net, hash, saddr, daddr, ports, dif))
            continue;
        // A dying full socket may already have a TIME-WAIT successor, so the search goes on in
        // that chain.
        if (unlikely(!atomic_inc_not_zero(&sk->sock_refs)))
            goto begintw;
        // Until the reference was held, the memory could have become another socket; the second
        // comparison settles which one this is.
        if (unlikely(!established6_match(sk, net, hash, saddr, daddr, ports, dif))) {
            sock_put(sk);
            goto begin;
        }
        goto found;
    }
    if (get_nulls_value(node) != slot)
        goto begin;
begintw:
    hlist_nulls_for_each_entry_rcu(tw, node, &head->twchain, hash_link) {
        if (!tw6_match(tw, net, hash, saddr, daddr, ports, dif))
            continue;
        if (unlikely(!atomic_inc_not_zero(&tw->sock_refs))) {
            sk = nullptr;
            goto found;
        }
        if (unlikely(!tw6_match(tw, net, hash, saddr, daddr, ports, dif))) {
            inet_twsk_put(tw);
            goto begintw;
        }
        // The result may be a TIME-WAIT socket behind a sock pointer, so callers must check the
        // state before using full-socket fields. Either kind comes back with a reference held.
        sk = (sock *)tw;
        goto found;
    }
    if (get_nulls_value(node) != slot)
        goto begintw;
    sk = nullptr;
found:
    rcu_read_unlock();
    return sk;
}
EXPORT_KSYM(__inet6_lookup_established);

extern "C" sock *inet6_lookup(net_namespace *net, inet_hash_tables *h, const in6_addr *saddr,
                              __be16 sport, const in6_addr *daddr, __be16 dport, int dif) {
    u16 hnum = be16_to_cpu(dport);
    // Bottom halves stay off across both lookups. The port is converted once, as both take it in
    // host order.
    local_bh_disable();
    sock *sk = __inet6_lookup_established(net, h, saddr, sport, daddr, hnum, dif);
    if (!sk)
        sk = inet6_lookup_listener(net, h, daddr, hnum, dif);
    local_bh_enable();
    return sk;
}
EXPORT_KSYM(inet6_lookup);
