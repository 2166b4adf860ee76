// Destination entries: where a packet goes, shared by the families that
// extend them (net/core/dst.cpp).
#pragma once

#include <net/netdevice.h>
#include <net/skbuff.h>
#include <net/sock.h>
#include <xumel/atomic.h>
#include <xumel/notifier.h>
#include <xumel/types.h>

struct neighbour;
struct header_cache_entry;
struct dst_family_ops;
struct kmem_cache;

// Not in any hash: the entry dies with its parent.
#define DSTF_UNHASHED 8

#define DST_METRIC_COUNT 13
#define DST_METRIC_MTU 2

// Netevents.
enum {
    NETEVENT_NEIGH_UPDATE = 1,
    NETEVENT_PMTU_UPDATE = 2,
    NETEVENT_REDIRECT = 3,
};

struct dst {
    void *free_link[2];
    dst *child_entry;
    net_device *net_dev;
    s16 error_code;
    s16 retired;
    u32 entry_flags;
    u32 expires_at;
    u16 header_room;
    u16 trailer_room;
    u32 icmp_tokens;
    u32 icmp_refill_at;
    dst *path_entry;
    neighbour *next_hop;
    header_cache_entry *header_cache;
    void *transform;
    int (*input_handler)(skbuff *skb);
    int (*output_handler)(skbuff *skb);
    dst_family_ops *family_ops;
    u32 metric_values[DST_METRIC_COUNT];
    atomic_t refcount;
    int use_count;
    u32 last_use;
    dst *chain_next;
};

struct dst_family_ops {
    u16 addr_family;
    __be16 proto_id;
    u32 gc_limit;
    int (*collect)(dst_family_ops *ops);
    dst *(*validate)(dst *d, u32 cookie);
    void (*release_private)(dst *d);
    void (*device_gone)(dst *d, net_device *dev, int unregistering);
    dst *(*advise_negative)(dst *d);
    void (*report_link_failure)(skbuff *skb);
    void (*lower_pmtu)(dst *d, u32 mtu);
    int (*send_local)(skbuff *skb);
    atomic_t live_entries;
    kmem_cache *entry_cache;
};

// What a redirect reports: the route it replaced and the new one.
struct netevent_redirect {
    dst *old_dst;
    dst *new_dst;
};

extern "C" {
void *dst_alloc(dst_family_ops *ops);
int dst_discard(skbuff *skb);
void __dst_free(dst *d);
dst *dst_destroy(dst *d);
dst *dst_clone(dst *d);
void dst_release(dst *d);
int register_netevent_notifier(notifier_entry *nb);
int unregister_netevent_notifier(notifier_entry *nb);
int call_netevent_notifiers(unsigned long event, void *data);
int dst_on_device_change(notifier_entry *nb, unsigned long event, void *data);
}

// A reference taken publishes nothing: the increment needs no barrier.
static inline void dst_hold(dst *d) { __atomic_fetch_add(&d->refcount.counter, 1, __ATOMIC_RELAXED); }

// dst_release of a route known to be there, in line: the count lowered
// unless it is 0 or below, tested inside the reservation (one processor:
// no barrier); a count at or below zero is a caller's bug, reported and
// left as it was.
static inline void dst_release_held(dst *d) {
    int old = atomic_dec_above<0>(&d->refcount);
    WARN_ON(old <= 0);
}

// A buffer's route, if it has one, released and cleared.
static inline void skb_route_drop(skbuff *skb) {
    if (skb->route) {
        dst_release_held(skb->route);
        skb->route = nullptr;
    }
}

static inline u32 dst_metric(const dst *d, int type) { return d->metric_values[type - 1]; }

// A socket's cached route, kept with a reference; the __ forms are for
// the socket's owner, the others take sk_dst_lock.
static inline void __sk_dst_set(sock *sk, dst *d) {
    dst *old = sk->route_cache;
    sk->route_cache = d;
    dst_release(old);
}
static inline void __sk_dst_reset(sock *sk) { __sk_dst_set(sk, nullptr); }
static inline void sk_dst_reset(sock *sk) {
    write_guard g(&sk->sk_dst_lock);
    __sk_dst_reset(sk);
}
// The cached route while it is current, with a reference for the caller;
// a retired one is dropped unless its family's check keeps it (IPv4
// routes are never kept, live IPsec bundles are).
static __always_inline dst *sk_dst_check(sock *sk, u32 cookie) {
    dst *d;
    {
        read_guard g(&sk->sk_dst_lock);
        d = sk->route_cache;
        if (!d)
            return nullptr;
        dst_hold(d);
    }
    if (likely(!d->retired) || (d->family_ops->validate && d->family_ops->validate(d, cookie)))
        return d;
    sk_dst_reset(sk);
    dst_release(d);
    return nullptr;
}
