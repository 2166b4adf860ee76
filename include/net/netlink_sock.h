// Netlink sockets inside: the protocol socket of family 16 and its flag and
// state bits, the protocol table, and the unicast in line that routing
// netlink's answers share with the family's send (net/netlink/af_netlink.cpp).
#pragma once

#include <net/filter.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <xumel/jhash.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/wait.h>

// flags.
enum : u32 {
    NETLINK_KERNEL_SOCKET = 0x1,
    NETLINK_RECV_PKTINFO = 0x2,
    NETLINK_BROADCAST_SEND_ERROR = 0x4,
    NETLINK_RECV_NO_ENOBUFS = 0x8,
};
// state bits.
enum : unsigned { NETLINK_CONGESTED = 0 };
// sk_state.
enum : u8 { NETLINK_UNCONNECTED = 0, NETLINK_CONNECTED = 1 };

struct netlink_socket_state {
    sock sk;
    u32 portid;
    u32 dst_portid;
    u32 dst_group;
    u32 flags;
    u32 subscriptions;
    u32 ngroups;
    unsigned long *groups; // bit n-1 for group n
    unsigned long state;
    wait_queue_head_t wait; // senders waiting for room
    netlink_dump_state *cb;
    mutex *cb_mutex;
    mutex cb_def_mutex;
    void (*netlink_rcv)(skbuff *skb);
    module *module;
    hlist_node node;    // in the protocol's port hash
    hlist_node mc_node; // in the protocol's multicast list
};

static inline netlink_socket_state *nlk_sk(const sock *sk) { return (netlink_socket_state *)sk; }


// Protocol table.

struct nl_portid_hash {
    hlist_head *table;
    unsigned long rehash_time;
    u32 mask;
    u32 shift;
    u32 entries;
    u32 max_shift;
    u32 rnd;
    u32 port0_hash; // port 0's hash with rnd: every kernel socket's port
};

struct netlink_listeners {
    rcu_head rcu;
    unsigned long masks[];
};

struct netlink_protocol_entry {
    nl_portid_hash hash;
    hlist_head mc_list;
    netlink_listeners *listeners; // under RCU for readers
    unsigned nl_nonroot;
    unsigned groups;
    mutex *cb_mutex;
    module *module;
    int registered;
};

extern netlink_protocol_entry *nl_table;
extern rwlock_t nl_table_lock;

extern "C" {
// The slow steps of a unicast (af_netlink.cpp).
skbuff *netlink_trim_tail(skbuff *skb, unsigned delta, gfp_t allocation);
int netlink_unicast_wait(sock *ssk, skbuff *skb, u32 portid, int nonblock, sock *full);
}

static inline bool netlink_is_kernel(const sock *sk) { return nlk_sk(sk)->flags & NETLINK_KERNEL_SOCKET; }

static inline hlist_head *nl_portid_hashfn(const nl_portid_hash *hash, u32 portid) {
    u32 h = portid ? jhash_1word(portid, hash->rnd) : hash->port0_hash;
    return &hash->table[h & hash->mask];
}

// A new seed, and port 0's hash with it.
static inline void nl_portid_hash_seed(nl_portid_hash *hash, u32 rnd) {
    hash->rnd = rnd;
    hash->port0_hash = jhash_1word(0, rnd);
}

static __always_inline sock *netlink_lookup_locked(net_namespace *net, int protocol,
                                                   u32 portid) {
    nl_portid_hash *hash = &nl_table[protocol].hash;
    netlink_socket_state *nlk;
    hlist_for_each_entry(nlk, nl_portid_hashfn(hash, portid), node)
        if (net_eq(sock_net(&nlk->sk), net) && nlk->portid == portid)
            return &nlk->sk;
    return nullptr;
}

// A reference dropped without the counter's barriers: one processor, so
// the compiler barrier keeps every access to the object before the drop,
// and the last drop frees it.
static __always_inline bool netlink_ref_drop(atomic_t *v) {
    barrier();
    return __atomic_sub_fetch(&v->counter, 1, __ATOMIC_RELAXED) == 0;
}

// Removes a receive charge without running the destructor. A packet has
// sock_rfree for its hook only while it has an owner to give back to.
static inline void netlink_skb_uncharge(skbuff *skb) {
    if (skb->owner_sock) {
        sock_rfree(skb);
        skb->owner_sock = nullptr;
        if (skb->release_hook == sock_rfree)
            skb->release_hook = nullptr;
    }
}

// The charge of a packet that carries none (netlink_trim took it off).
static inline void netlink_skb_set_owner(skbuff *skb, sock *sk) {
    skb->owner_sock = sk;
    sk_charge_raise(&sk->rmem_charged, (int)skb->mem_charge);
    if (!skb->release_hook)
        skb->release_hook = sock_rfree;
}

static inline skbuff *netlink_trim(skbuff *skb, gfp_t allocation) {
    netlink_skb_uncharge(skb);
    unsigned delta = (unsigned)(skb->end - skb->tail);
    if (likely(delta * 2 < skb->mem_charge))
        return skb;
    return netlink_trim_tail(skb, delta, allocation);
}

// Whether the receiver's filter drops the packet; most sockets have none.
static inline bool netlink_filtered(sock *sk, skbuff *skb) {
    return READ_ONCE(sk->filter) && sk_filter(sk, skb);
}

// A reference on a socket found under the table lock, and its drop, without
// the counter's barriers: one processor, so the compiler barrier keeps
// every access to the socket before the drop, and the last drop frees it.
static __always_inline void netlink_sock_hold(sock *sk) {
    __atomic_fetch_add(&sk->sock_refs.counter, 1, __ATOMIC_RELAXED);
}

static __always_inline void netlink_sock_put(sock *sk) {
    if (unlikely(netlink_ref_drop(&sk->sock_refs)))
        sk_free(sk);
}

// The receiver bound to portid, with a reference, tested under the table
// lock; none (refused) when nobody is bound there or the socket is
// connected elsewhere.
static __always_inline sock *netlink_getsockbyportid(sock *ssk, u32 portid) {
    read_guard g(&nl_table_lock);
    sock *sk = netlink_lookup_locked(sock_net(ssk), ssk->ip_protocol, portid);
    if (!sk || (sk->sk_state == NETLINK_CONNECTED &&
                nlk_sk(sk)->dst_portid != nlk_sk(ssk)->portid))
        return nullptr;
    netlink_sock_hold(sk);
    return sk;
}

static inline bool netlink_rcv_full(const sock *sk) {
    return atomic_read(&sk->rmem_charged) > sk->rcvbuf_limit ||
           test_bit(NETLINK_CONGESTED, &nlk_sk(sk)->state);
}

static inline int netlink_sendskb(sock *sk, skbuff *skb) {
    int len = (int)skb->len;
    skb_queue_tail(&sk->rx_queue, skb);
    sk->on_data(sk, len);
    netlink_sock_put(sk);
    return len;
}

static inline int netlink_unicast_kernel(sock *sk, skbuff *skb) {
    netlink_socket_state *nlk = nlk_sk(sk);
    int ret = -ECONNREFUSED;
    if (nlk->netlink_rcv) {
        ret = (int)skb->len;
        netlink_skb_set_owner(skb, sk);
        nlk->netlink_rcv(skb);
    }
    kfree_skb(skb);
    netlink_sock_put(sk);
    return ret;
}

// One try: the receiver's answer, or, when the receiver is full, *full set
// to it with its reference and the packet still the caller's.
static __always_inline int netlink_unicast_try(sock *ssk, skbuff *skb, u32 portid, sock **full) {
    sock *sk = netlink_getsockbyportid(ssk, portid);
    if (!sk) {
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    if (netlink_is_kernel(sk))
        return netlink_unicast_kernel(sk, skb);
    if (netlink_filtered(sk, skb)) {
        int err = (int)skb->len;
        kfree_skb(skb);
        sock_put(sk);
        return err;
    }
    if (unlikely(netlink_rcv_full(sk))) {
        *full = sk;
        return 0;
    }
    netlink_skb_set_owner(skb, sk);
    return netlink_sendskb(sk, skb);
}

// In line in the family's send and in routing netlink's answers; a full
// receiver is waited for out of line.
static __always_inline int netlink_unicast_in_line(sock *ssk, skbuff *skb, u32 portid,
                                                   int nonblock) {
    skb = netlink_trim(skb, GFP_ATOMIC);
    sock *full = nullptr;
    int ret = netlink_unicast_try(ssk, skb, portid, &full);
    if (unlikely(full))
        return netlink_unicast_wait(ssk, skb, portid, nonblock, full);
    return ret;
}
