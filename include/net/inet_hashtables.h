// The tables that find connection-oriented IPv4 sockets: by local port
// (bind buckets of port buckets), by 4-tuple (established and TIME-WAIT
// chains) and by local port for listeners (net/ipv4/inet_hashtables.cpp).
// Lookups take no lock; writers lock a bucket.
#pragma once

#include <net/ip.h>
#include <net/ipv6.h>
#include <net/sock.h>
#include <xumel/atomic.h>
#include <xumel/list.h>
#include <xumel/list_nulls.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct inet_twsk;
struct inet_twdr;
struct kmem_cache;
struct net_namespace;

// One established bucket: full sockets, then TIME-WAIT sockets, both ended
// by the marker of the bucket's index.
struct inet_ehash_bucket {
    hlist_nulls_head chain;
    hlist_nulls_head twchain;
};

// The owners of one local port in one namespace.
struct inet_port_bucket {
    net_namespace *netns;
    u16 port;          // host order
    s16 fastreuse;     // 1 every owner reuses and none listens, 0 check, -1 made by connect
    s32 num_owners;    // full sockets only
    hlist_node node;   // in its bind bucket's chain
    hlist_head owners; // sockets and TIME-WAIT sockets, newest first
};

struct inet_bind_hashbucket {
    spinlock_t lock;
    hlist_head chain;
};

#define INET_LHTABLE_SIZE 32
// Listening chains end with the marker of index + 2^29.
#define INET_LISTEN_NULLS_BASE (1u << 29)

struct inet_listen_hashbucket {
    spinlock_t lock;
    hlist_nulls_head head;
};

struct inet_hash_tables {
    inet_ehash_bucket *ehash;
    spinlock_t *ehash_locks;
    u32 ehash_mask;
    u32 ehash_locks_mask;
    inet_bind_hashbucket *bhash;
    u32 bhash_size;
    kmem_cache *bind_bucket_cachep;
    inet_listen_hashbucket listening_hash[INET_LHTABLE_SIZE];
    atomic_t bsockets; // sockets holding a port bucket of this table
};

// The per-namespace mix of every hash.
static inline u32 inet_net_mix(const net_namespace *net) { return (u32)(uintptr_t)net >> 5; }

static inline u32 inet_bhashfn(const net_namespace *net, u16 port, u32 size) {
    return (port + inet_net_mix(net)) & (size - 1);
}
static inline u32 inet_lhashfn(const net_namespace *net, u16 port) {
    return (port + inet_net_mix(net)) & (INET_LHTABLE_SIZE - 1);
}
static inline inet_ehash_bucket *inet_ehash_bucket_of(inet_hash_tables *h, u32 hash) {
    return &h->ehash[hash & h->ehash_mask];
}
static inline spinlock_t *inet_ehash_lockp(inet_hash_tables *h, u32 hash) {
    return &h->ehash_locks[hash & h->ehash_locks_mask];
}

// The remote port and the local port number as one word, as compared.
static_assert(offsetof(inet_sock, local_port) == offsetof(inet_sock, peer_port) + 2);
static inline u32 inet_sk_ports(const sock *sk) {
    return *(const u32 *)&inet_sk(sk)->peer_port;
}

// An IPv6 socket that takes no IPv4 traffic and keeps no IPv4 port.
static inline bool inet_sk_ipv6only(const sock *sk) {
    const ipv6_sock_record *np = inet_sk(sk)->pinet6;
    return sk->addr_family == 10 && np && (np->flags & IPV6_SOCK_V6ONLY);
}

// The chain and owner links of a socket's common part.
static inline hlist_nulls_node *sk_nulls_node(sock *sk) { return &sk->hash_link; }
static inline sock *sk_nulls_entry(hlist_nulls_node *n) { return container_of(n, sock, hash_link); }
static inline bool sk_hashed(const sock *sk) { return sk->hash_link.pprev; }

extern "C" {
u32 inet_ehashfn(const net_namespace *net, __be32 laddr, u16 lport, __be32 faddr, __be16 fport);
void inet_hashinfo_init(inet_hash_tables *h);

inet_port_bucket *inet_bind_bucket_new(kmem_cache *cachep, net_namespace *net,
                                       inet_bind_hashbucket *head, u16 port);
void inet_bind_bucket_release(kmem_cache *cachep, inet_port_bucket *tb);
void inet_bind_owner_add(sock *sk, inet_port_bucket *tb, u16 port);
void inet_put_port(sock *sk);
void __inet_inherit_port(sock *listener, sock *child);

void inet_hash(sock *sk);
int __inet_hash_nolisten(sock *sk, inet_twsk *tw);
void inet_unhash(sock *sk);

sock *__inet_lookup_established(net_namespace *net, inet_hash_tables *h, __be32 saddr,
                                __be16 sport, __be32 daddr, u16 hnum, int dif);
sock *__inet_lookup_listener(net_namespace *net, inet_hash_tables *h, __be32 daddr, u16 hnum,
                             int dif);

int inet_hash_connect(inet_twdr *death_row, sock *sk);
int inet_hash_connect_search(inet_twdr *death_row, sock *sk, u32 port_offset,
                             int (*check)(inet_twdr *, sock *, u16, inet_twsk **),
                             int (*hash)(sock *, inet_twsk *));
int inet_check_established_unique(inet_twdr *death_row, sock *sk, u16 lport, inet_twsk **twp);
void inet_ehash_claim(inet_twdr *death_row, sock *sk, u16 lport, u32 hash, inet_ehash_bucket *head,
                      spinlock_t *lock, inet_twsk *tw, inet_twsk **twp) RELEASE(lock);
}

// A segment's socket: a connection first, then a listener.
static __always_inline sock *__inet_lookup(net_namespace *net, inet_hash_tables *h, __be32 saddr,
                                           __be16 sport, __be32 daddr, __be16 dport, int dif) {
    u16 hnum = be16_to_cpu(dport);
    sock *sk = __inet_lookup_established(net, h, saddr, sport, daddr, hnum, dif);
    return sk ? sk : __inet_lookup_listener(net, h, daddr, hnum, dif);
}
