// Neighbour tables: a protocol address on a device mapped to its
// link-layer address, with the reachability state kept current
// (net/core/neighbour.cpp).
#pragma once

#include <net/netdevice.h>
#include <net/skbuff.h>
#include <xumel/atomic.h>
#include <xumel/byteorder.h>
#include <xumel/neighbour-abi.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/seq_file_net.h>
#include <xumel/sysctl.h>
#include <xumel/time.h>
#include <xumel/timer.h>
#include <xumel/workqueue.h>

struct net_namespace;
struct sysctl_table;
struct kmem_cache;
struct neigh_table;

// A link-layer header kept for a neighbour: the header ends the 16-byte
// slot.
struct hh_cache {
    __be16 hh_type;
    u16 hh_len;
    u32 hh_data[4];
};

// A neighbour's prebuilt link-layer header for one protocol, shared with
// the destination entries that hold it: hh carries the protocol, the
// header's length and its bytes, written by the device's header
// operations under hh_lock.
struct header_cache_entry {
    header_cache_entry *cache_next;
    atomic_t cache_refs;
    hh_cache hh;
    int (*cache_output)(skbuff *skb);
    seqlock_t hh_lock;
};

// The cached header copied in front of the frame's data under the cache's
// sequence lock, in the 16-byte multiples the cache keeps it in, with its
// length read in the same pass. False, and nothing written, when room is
// short of the aligned copy.
static __always_inline bool hh_copy_aligned(const header_cache_entry *hh, skbuff *skb, unsigned room,
                                            unsigned *lenp) {
    unsigned len, hh_alen;
    u32 seq;
    do {
        seq = read_seqbegin(&hh->hh_lock);
        len = hh->hh.hh_len;
        hh_alen = (len + 15u) & ~15u;
        if (unlikely(room < hh_alen))
            return false;
        const u8 *from = (const u8 *)hh->hh.hh_data + sizeof(hh->hh.hh_data) - hh_alen;
        // A header of 1-16 bytes, all the cache holds: four words moved
        // in place.
        if (likely(hh_alen == sizeof(hh->hh.hh_data)))
            __builtin_memcpy(skb->data - sizeof(hh->hh.hh_data), from, sizeof(hh->hh.hh_data));
        else
            memcpy(skb->data - hh_alen, from, hh_alen);
    } while (read_seqretry(&hh->hh_lock, seq));
    *lenp = len;
    return true;
}

// Reachability states.
enum : u8 {
    NUD_INCOMPLETE = 0x01,
    NUD_REACHABLE = 0x02,
    NUD_STALE = 0x04,
    NUD_DELAY = 0x08,
    NUD_PROBE = 0x10,
    NUD_FAILED = 0x20,
    NUD_NOARP = 0x40,
    NUD_PERMANENT = 0x80,
    NUD_IN_TIMER = 0x1b,
    NUD_VALID = 0xde,
    NUD_CONNECTED = 0xc2,
};


// neigh_update flags.
#define NEIGH_UPDATE_F_OVERRIDE 0x1u
#define NEIGH_UPDATE_F_WEAK_OVERRIDE 0x2u
#define NEIGH_UPDATE_F_OVERRIDE_ISROUTER 0x4u
#define NEIGH_UPDATE_F_ISROUTER 0x40000000u
#define NEIGH_UPDATE_F_ADMIN 0x80000000u

struct neighbour;

struct neigh_output_ops {
    int addr_family;
    void (*solicit)(neighbour *n, skbuff *skb);
    void (*report_error)(neighbour *n, skbuff *skb);
    int (*slow_output)(skbuff *skb);
    int (*fast_output)(skbuff *skb);
    int (*cached_header_output)(skbuff *skb);
    int (*transmit)(skbuff *skb);
};

struct neigh_parms {
    net_namespace *net;
    net_device *net_dev;
    neigh_parms *parms_next;
    int (*device_setup)(neighbour *n);
    void (*entry_cleanup)(neighbour *n);
    neigh_table *table;
    void *sysctl_table;
    int released;
    atomic_t refcount;
    void *free_link[2];
    u32 base_reachable_time;
    u32 retrans_time;
    u32 gc_stale_time;
    u32 reachable_now;
    u32 delay_first_probe_time;
    u32 unres_qlen;
    u32 ucast_solicit;
    u32 app_solicit;
    u32 mcast_solicit;
    u32 anycast_delay;
    u32 proxy_delay;
    u32 proxy_qlen;
    u32 locktime;
};

struct neighbour {
    neighbour *hash_next;
    neigh_table *table;
    neigh_parms *tunables;
    net_device *net_dev;
    unsigned long used_at;
    unsigned long confirmed_at;
    unsigned long updated_at;
    u8 entry_flags;
    u8 state;
    u8 addr_type;
    u8 is_dead;
    atomic_t probe_count;
    rwlock_t lock;
    u8 link_addr[MAX_ADDR_LEN];
    header_cache_entry *header_caches;
    atomic_t refcount;
    int (*output_handler)(skbuff *skb);
    skb_queue pending_queue;
    timer_list state_timer;
    const neigh_output_ops *output_ops;
    u8 key[0];
};

struct neigh_table_stats {
    u32 allocs;
    u32 destroys;
    u32 hash_grows;
    u32 res_failed;
    u32 lookups;
    u32 hits;
    u32 rcv_probes_mcast;
    u32 rcv_probes_ucast;
    u32 periodic_gc_runs;
    u32 forced_gc_runs;
    u32 unresolved_discards;
};

struct proxy_entry {
    proxy_entry *proxy_next;
    net_namespace *net;
    net_device *net_dev;
    u8 entry_flags;
    u8 key[0];
};

#define PNEIGH_BUCKETS 16

// A packet on a table's proxy queue: when its answer is due, and that it
// came back from the queue.
struct neigh_proxy_cb {
    unsigned long due;
    u32 requeued;
};
static inline neigh_proxy_cb *NEIGH_PROXY_CB(skbuff *skb) { return (neigh_proxy_cb *)skb->control_block; }

struct neigh_table {
    neigh_table *table_next;
    int addr_family;
    int entry_bytes;
    int key_bytes;
    u32 (*hash_fn)(const void *key, const net_device *dev);
    int (*construct)(neighbour *n);
    int (*proxy_construct)(proxy_entry *p);
    void (*proxy_destruct)(proxy_entry *p);
    void (*proxy_reply)(skbuff *skb);
    const char *name;
    neigh_parms defaults;
    int gc_interval;
    int gc_thresh1;
    int gc_thresh2;
    int gc_thresh3;
    unsigned long last_forced_gc;
    delayed_work sweep_work;
    timer_list proxy_wait_timer;
    skb_queue proxy_backlog;
    atomic_t entries;
    rwlock_t lock;
    unsigned long last_reshuffle;
    kmem_cache *entry_cache;
    neigh_table_stats counters;
    neighbour **buckets;
    u32 bucket_mask;
    u32 hash_seed;
    proxy_entry **proxy_buckets;
};

extern "C" {
void neigh_table_init_no_netlink(neigh_table *tbl);
void neigh_table_init(neigh_table *tbl);
int neigh_table_clear(neigh_table *tbl);
neighbour *neigh_lookup(neigh_table *tbl, const void *key, net_device *dev);
neighbour *neigh_lookup_nodev(neigh_table *tbl, net_namespace *net, const void *key);
neighbour *neigh_create(neigh_table *tbl, const void *key, net_device *dev);
void neigh_destroy(neighbour *n);
int neigh_update(neighbour *n, const u8 *lladdr, u8 state, u32 flags);
int __neigh_event_send(neighbour *n, skbuff *skb);
neighbour *neigh_event_ns(neigh_table *tbl, u8 *lladdr, void *key, net_device *dev);
int neigh_ifdown(neigh_table *tbl, net_device *dev);
void neigh_changeaddr(neigh_table *tbl, net_device *dev);
void neigh_for_each(neigh_table *tbl, void (*cb)(neighbour *, void *), void *cookie);
void __neigh_for_each_release(neigh_table *tbl, int (*cb)(neighbour *));
neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl);
void neigh_parms_release(neigh_table *tbl, neigh_parms *parms);
unsigned long neigh_rand_reach_time(unsigned long base);
proxy_entry *__pneigh_lookup(neigh_table *tbl, net_namespace *net, const void *key, net_device *dev);
proxy_entry *pneigh_lookup(neigh_table *tbl, net_namespace *net, const void *key, net_device *dev,
                           int create);
int pneigh_entry_remove(neigh_table *tbl, net_namespace *net, const void *key, net_device *dev);
void pneigh_enqueue(neigh_table *tbl, neigh_parms *p, skbuff *skb);
int neigh_drop_output(skbuff *skb);
// Output paths: resolving first (building the destination's header cache
// when the device can), for a confirmed entry, and for devices that
// resolve themselves.
int neigh_resolve_output(skbuff *skb);
int neigh_connected_output(skbuff *skb);
int neigh_compat_output(skbuff *skb);

// The routing-netlink side (net/core/neighbour_netlink.cpp): notices to
// group 3, the sysctl directories of parameter sets, and the walk a
// protocol's /proc file makes.
void neigh_send_notification(neighbour *n, int type);
int neigh_sysctl_register(net_device *dev, neigh_parms *p, int p_id, int pdev_id, const char *p_name,
                          proc_handler_t *handler, sysctl_strategy_t *strategy);
void neigh_sysctl_unregister(neigh_parms *p);
}

// The walk state of a protocol's /proc file over a table, first in its
// sequential file's private record.
struct neigh_walk_state;
typedef void *(*neigh_sub_iter_t)(neigh_walk_state *state, neighbour *n, loff_t *pos);

#define NEIGH_SEQ_NEIGH_ONLY 0x1
#define NEIGH_SEQ_IS_PNEIGH 0x2 // walking the proxy entries now
#define NEIGH_SEQ_SKIP_NOARP 0x4

struct neigh_walk_state {
    net_seq_private p;
    neigh_table *tbl;
    neigh_sub_iter_t neigh_sub_iter;
    unsigned bucket;
    unsigned flags;
};

#define NEIGH_SEQ_START_TOKEN ((void *)1)

extern "C" {
// Takes the table lock (read, bottom halves off) until neigh_seq_stop.
void *neigh_seq_start(seq_file *seq, loff_t *pos, neigh_table *tbl, unsigned flags);
void *neigh_seq_next(seq_file *seq, void *v, loff_t *pos);
void neigh_seq_stop(seq_file *seq, void *v);
}

// A reference taken publishes nothing: the increment needs no barrier.
static inline void neigh_hold(neighbour *n) { __atomic_fetch_add(&n->refcount.counter, 1, __ATOMIC_RELAXED); }
// One processor: the destroy sees the entry as this context left it, in
// program order; only the compiler's order is kept.
static inline void neigh_release(neighbour *n) {
    barrier();
    if (__atomic_sub_fetch(&n->refcount.counter, 1, __ATOMIC_RELAXED) == 0)
        neigh_destroy(n);
}

// For output: 0 when the packet may go now, 1 when it was queued or dropped.
static inline int neigh_event_send(neighbour *n, skbuff *skb) {
    n->used_at = jiffies;
    if (!(n->state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
        return __neigh_event_send(n, skb);
    return 0;
}
