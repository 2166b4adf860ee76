// The IPv4 route cache: one hash table of resolved routes for all
// namespaces, read without locks by the input and output lookups and
// changed under 256 bucket locks; the slow input and output resolvers
// that fill it, its ageing and collection, the product's route hooks,
// the tunables of net/ipv4/route and /proc/net/rt_cache.
#include <asm/leaf_branch.h>
#include <net/arp.h>
#include <net/dst.h>
#include <net/icmp.h>
#include <net/in.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/netlink.h>
#include <net/netdevice.h>
#include <net/route.h>
#include <net/socket.h>
#include <net/rtnetlink.h>
#include <net/utils.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/export.h>
#include <xumel/cmdline.h>
#include <xumel/init.h>
#include <xumel/int_sqrt.h>
#include <xumel/jhash.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/math64.h>
#include <xumel/mm.h>
#include <xumel/preempt.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/random.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/seq_file_net.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/sysctl.h>
#include <xumel/timer.h>
#include <xumel/workqueue.h>
#include <asm/uaccess.h>
#include <net/xfrm.h>
#include "xfrm4_internal.h"

#include "route_internal.h"
#include "devinet_internal.h"
#include "fib_internal.h"

// Keeps the three type-of-service bits that take part in routing; both lookups mask with it, so a
// packet with 0xb8 shares the entry of one with 0x18.
#define IPTOS_RT_MASK 0x1c
// Upper bound that route_set_nexthop puts on an entry's MTU, whatever the route or the device
// says.
#define IP_MAX_MTU 65520
#define ETH_P_IP 0x0800
// Has to stay a power of two, because route_hash_lock picks a lock by masking with this value less
// one.
#define ROUTE_HASH_LOCKS 256

// Tunables.
int route_max_size;
// In jiffies. Besides spacing the collector's runs, it is the step by which route_gc_expire grows
// again after a run that met its goal.
int route_gc_min_interval = HZ / 2;
// Idle time after which the ageing work drops an ordinary entry at the front of its chain; also
// the ceiling of route_gc_expire and the period in which ageing goes once round the table.
int route_gc_timeout = 300 * HZ;
int route_gc_interval = 60 * HZ;
// The base of the redirect back-off: route_send_redirect shifts it left by the number of redirects
// already sent.
int route_redirect_load = HZ / 50;
int route_redirect_number = 9;
// Longer than the longest back-off step: with nine redirects allowed the last wait is the load
// shifted by 8, and this is the load shifted by 10. The count therefore starts again only after a
// real pause.
int route_redirect_silence = (HZ / 50) << 10;
// Price of one ICMP error in route_error_input, where an entry earns one token per jiffy. With a
// burst of 5 * HZ, five errors may go out together and then one a second.
int route_error_cost = HZ;
int route_error_burst = 5 * HZ;
// Chain length that is tolerated. Interning evicts beyond it, the collector multiplies it by the
// bucket count for its target, and ageing uses it as the floor of route_chain_max.
int route_gc_elasticity = 8;
int route_mtu_expires = 10 * 60 * HZ;
// Comes to 552. A smaller path MTU is raised to this in route_store_mtu and then locked.
int route_min_pmtu = 512 + 20 + 20;
int route_min_adv_mss = 256;
// Time between two changes of a namespace's generation by its timer; 0 means that no timer is
// started.
int route_secret_interval = 10 * 60 * HZ;
// Only the starting value matters here: route_cache_expire_work computes it anew from the chain
// lengths it samples. Interning compares it with a chain in which no entry can be evicted.
int route_chain_max = 20;
// The collector's present idle limit, not a fixed setting: it is halved when a turn of the table
// frees too little and grows back towards route_gc_timeout when the goal is met.
int route_gc_expire = 300 * HZ;
EXPORT_KSYM(route_max_size);
EXPORT_KSYM(route_gc_min_interval);
EXPORT_KSYM(route_gc_timeout);
EXPORT_KSYM(route_gc_interval);
EXPORT_KSYM(route_redirect_load);
EXPORT_KSYM(route_redirect_number);
EXPORT_KSYM(route_redirect_silence);
EXPORT_KSYM(route_error_cost);
EXPORT_KSYM(route_error_burst);
EXPORT_KSYM(route_gc_elasticity);
EXPORT_KSYM(route_mtu_expires);
EXPORT_KSYM(route_min_pmtu);
EXPORT_KSYM(route_min_adv_mss);
EXPORT_KSYM(route_secret_interval);
EXPORT_KSYM(route_chain_max);
EXPORT_KSYM(route_gc_expire);

// The table.
rt_cache_entry **route_hash_table;
// Number of buckets less one. It is used both as a mask and as the last index, so loops over the
// table run up to and including it.
unsigned route_hash_mask;
// Base-2 logarithm of the bucket count; shifting left by it multiplies by the number of buckets.
unsigned route_hash_log;
route_cache_stats route_stats;
EXPORT_KSYM(route_hash_table);
EXPORT_KSYM(route_hash_mask);
EXPORT_KSYM(route_hash_log);
EXPORT_KSYM(route_stats);
// Each lock guards the chains of all buckets whose low eight index bits agree, such as 5 and 261.
// Code holding one must not take another bucket's lock, which may be the same one.
static spinlock_t route_hash_locks[ROUTE_HASH_LOCKS];
// Table size asked for on the kernel command line; 0 leaves the sizing to route_cache_start.
static unsigned long rhash_entries;

// Collection and ageing state.
int route_gc_equilibrium;
u32 route_gc_last;
// Bucket at which the last collection stopped. The next one goes on behind it, so that short runs
// do not keep emptying the same part of the table.
static unsigned route_gc_rover;
u32 route_age_last;
unsigned route_age_rover;
// Queued first by route_cache_start; afterwards each run queues the next.
static delayed_work route_expire_work;

// Answers null whatever the entry or cookie, so validation through these operations never confirms
// an entry.
static dst *ipv4_dst_check(dst *, u32) { return nullptr; }

// The limit of 0 and the null entry cache are placeholders until route_cache_start fills them in,
// which has to happen before the first entry is allocated. The live entry count kept here is what
// the collector measures the table by.
dst_family_ops ipv4_dst_ops = {
    .addr_family = AF_INET,
    .proto_id = ETH_P_IP,
    .gc_limit = 0,
    .collect = route_cache_collect,
    .validate = ipv4_dst_check,
    .release_private = route_release_private,
    .device_gone = route_device_gone,
    .advise_negative = route_negative_advice,
    .report_link_failure = route_link_failure,
    .lower_pmtu = route_lower_pmtu,
    .send_local = ip_local_out_hook,
    .live_entries = ATOMIC_INIT(0),
    .entry_cache = nullptr,
};
EXPORT_KSYM(ipv4_dst_ops);

static inline spinlock_t *route_hash_lock(unsigned hash) { return &route_hash_locks[hash & (ROUTE_HASH_LOCKS - 1)]; }
// Read once, since lookups walk the chain without the bucket lock while writers relink it. The
// cast relies on the dst being the first member of rt_cache_entry, as do the casts in the
// destination operations below.
static inline rt_cache_entry *route_next(const rt_cache_entry *rt) {
    return (rt_cache_entry *)READ_ONCE(rt->u.chain_next);
}
// Address of the link that leads to the following entry. Walks that remove entries keep such an
// address, so the bucket head and a link inside the chain are unlinked by the same store.
static inline rt_cache_entry **route_next_slot(rt_cache_entry *rt) { return (rt_cache_entry **)&rt->u.chain_next; }
static inline net_namespace *route_net(const rt_cache_entry *rt) { return dev_net(rt->u.net_dev); }
static inline u32 route_genid(const net_namespace *net) { return (u32)atomic_read(&net->route_generation); }
// An entry goes stale when its namespace's generation moves on, without being touched itself.
// Stale entries may stay linked for a while, so each walk of a chain has to test for them.
static inline bool route_expired(const rt_cache_entry *rt) { return rt->route_genid != route_genid(route_net(rt)); }

// The count may reach the limit but not pass it: with the limit of 4 set at namespace start, the
// fifth emergency rebuild turns caching off. From then on each lookup resolves its route afresh.
extern "C" bool route_caching_on(const net_namespace *net) {
    return net->route_rebuild_count <= net->route_rebuild_limit;
}
EXPORT_KSYM(route_caching_on);

// idx is the incoming interface for an input key and the outgoing one for an output key. The
// generation is part of the hash, so after an invalidation the same key generally lands in another
// bucket; a caller has to hash with the generation it compares entries against.
extern "C" unsigned route_hash(__be32 daddr, __be32 saddr, int idx, u32 genid) {
    return jhash_3words(daddr, saddr, (u32)idx, genid) & route_hash_mask;
}
EXPORT_KSYM(route_hash);

// Hooks.

extern "C" rt_cache_entry *route_lookup_hook_default(int, int, __be32, __be32, u8) { return nullptr; }
EXPORT_KSYM(route_lookup_hook_default);

// Null when no hook is installed, as is the delete hook; their callers test for it. The lookup
// hook below is never null and has a default to compare with instead.
route_add_hook_t *route_add_hook;
route_delete_hook_t *route_delete_hook;
route_lookup_hook_t *route_lookup_hook = route_lookup_hook_default;
EXPORT_KSYM(route_add_hook);
EXPORT_KSYM(route_delete_hook);
EXPORT_KSYM(route_lookup_hook);

// Replaces all three hooks at once; add and del may be null.
extern "C" void route_hook_register(route_add_hook_t *add, route_delete_hook_t *del, route_lookup_hook_t *lookup) {
    route_add_hook = add;
    route_delete_hook = del;
    // The input path calls the lookup hook unconditionally: a module that
    // gives none gets the default.
    route_lookup_hook = lookup ? lookup : route_lookup_hook_default;
}
EXPORT_KSYM(route_hook_register);

extern "C" void route_hook_unregister(void) {
    // The pointers are cleared before the wait. The other way round, a lookup that began after the
    // wait could still pick up the old hook.
    route_add_hook = nullptr;
    route_delete_hook = nullptr;
    route_lookup_hook = route_lookup_hook_default;
    // Lookups run with bottom halves off, interning and removal under
    // bucket locks taken with them off: one grace period covers both.
    synchronize_rcu_bh();
}
EXPORT_KSYM(route_hook_unregister);

// Narrows an interface index to a signed 16-bit value for the hooks: up to 32767 it passes
// unchanged, while 65537 would arrive as 1.
static inline int hook_index(s32 idx) { return (s16)idx; }

extern "C" void _route_hook_add(rt_cache_entry *rt) {
    // One local copy serves both the test and the call, so a hook that is unregistered in between
    // is not called through a null pointer.
    route_add_hook_t *add = route_add_hook;
    if (!add)
        return;
    const flow_key *k = &rt->route_key;
    // The hook gets the key's interfaces, addresses and type of service, but not its mark. A
    // negative answer is only logged; the entry stays in use either way.
    int err = add(hook_index(k->in_ifindex), hook_index(k->out_ifindex), k->dst_ip, k->src_ip, k->tos_bits, rt);
    if (err < 0)
        printk(KERN_DEBUG "%s: add fail: %d %d %u %u %u\n", "_route_hook_add", k->in_ifindex, k->out_ifindex,
               k->dst_ip, k->src_ip, k->tos_bits);
}
EXPORT_KSYM(_route_hook_add);

static void route_hook_delete(const rt_cache_entry *rt) {
    route_delete_hook_t *del = route_delete_hook;
    if (!del)
        return;
    const flow_key *k = &rt->route_key;
    // Takes the same five values in the same order as the add hook, so that a module can find what
    // it stored for the key.
    del(hook_index(k->in_ifindex), hook_index(k->out_ifindex), k->dst_ip, k->src_ip, k->tos_bits);
}

// Freeing: after a bottom-half grace period, destroyed when unused, else
// left to the destination cache's sweep.

static_assert(sizeof(((dst *)nullptr)->free_link) == sizeof(rcu_head));

static void route_rcu_free(rcu_head *head) {
    // The entry's free_link doubles as the RCU head, which the assertion above keeps possible;
    // this goes back from the link to the entry around it.
    dst *d = container_of((void **)head, dst, free_link[0]);
    // An entry retired beyond 1 is left alone here and not freed a second time.
    if (d->retired > 1)
        return;
    if (!atomic_read(&d->refcount)) {
        // dst_destroy may hand back a destination that cannot go yet; that one is passed on to the
        // sweep instead of being lost.
        d = dst_destroy(d);
        if (d)
            __dst_free(d);
    } else {
        // Somebody still holds the entry. It is out of the table already, and the sweep frees it
        // once the last reference is gone.
        __dst_free(d);
    }
}

// Unlinking is not enough to free an entry: a lookup running with bottom halves off may still
// stand on it and follow its link. The bottom-half grace period waits for those readers.
static void route_free(rt_cache_entry *rt) { call_rcu_bh((rcu_head *)rt->u.free_link, route_rcu_free); }

// An entry that was in the cache: the delete hook sees its key first.
static void route_unhash_free(rt_cache_entry *rt) {
    // Comes before the freeing because the hook is given the key out of the entry.
    route_hook_delete(rt);
    route_free(rt);
}

// For an entry that was never linked into the table. The maker's reference goes first, so that
// route_rcu_free finds the count at 0 and destroys the entry at once; no delete hook runs, as none
// was told of it.
static void route_drop(rt_cache_entry *rt) {
    dst_release(&rt->u);
    route_free(rt);
}

// Marks a hit and takes the reference that the caller of the lookup will own. It has to run under
// the bucket lock or with bottom halves off, while the entry cannot yet be freed. The time stored
// here is what eviction and ageing judge idleness by.
static inline void route_use(rt_cache_entry *rt, u32 now) {
    rt->u.last_use = now;
    dst_hold(&rt->u);
    rt->u.use_count++;
}

static bool route_keys_equal(const flow_key *a, const flow_key *b) {
    // Does not look at the namespace. Interface indexes and addresses repeat between namespaces,
    // so the caller has to compare that too.
    return a->dst_ip == b->dst_ip && a->src_ip == b->src_ip && a->fw_mark == b->fw_mark &&
           a->tos_bits == b->tos_bits && a->scope_limit == b->scope_limit && a->out_ifindex == b->out_ifindex &&
           a->in_ifindex == b->in_ifindex;
}

// Lower scores are evicted first.
static u32 route_score(const rt_cache_entry *rt, u32 now) {
    // The low 30 bits fall as idle time grows: an entry used in this tick scores 0x3fffffff, one
    // idle for 100 ticks 0x3fffff9b. The subtraction is unsigned and so survives a wrap of
    // jiffies.
    u32 score = ~(now - rt->u.last_use) & ((1u << 30) - 1);
    // Entries with learned state, such as a redirect or a path MTU with its expiry, get the top
    // bit. They outrank every entry without it, however recently that was used.
    if ((rt->route_flags & (RF_REDIRECTED | RF_NOTIFY)) || rt->u.expires_at)
        score |= 1u << 31;
    // Output entries and forwarding entries come next; input entries for broadcast, multicast or
    // local delivery lack this bit and are the first to go.
    if (!rt->route_key.in_ifindex || !(rt->route_flags & (RF_BROADCAST | RF_MULTICAST | RF_LOCAL)))
        score |= 1u << 30;
    return score;
}

// Gives the entry the neighbour its packets go to. An input entry of any type but unicast is not
// sent on and needs none, so 0 is returned without binding; output entries are bound whatever
// their type.
static int route_bind_neighbour(rt_cache_entry *rt) {
    // A redirected copy comes bound already.
    if (rt->u.next_hop || (rt->route_type != RTN_UNICAST && rt->route_key.in_ifindex))
        return 0;
    // Its error goes back to route_cache_intern, which treats -ENOBUFS differently from all
    // others.
    return arp_bind_gateway(rt);
}

static void route_secret_restart(net_namespace *net);

// Last resort when a chain is too long and all its entries are in use: a new generation gives the
// hash another salt and makes every entry of the namespace stale. Runs under a bucket lock, so
// nothing in it may wait.
static void route_emergency_rebuild(net_namespace *net, const rt_cache_entry *rt) {
    // Counted before the test, so that the rebuild that passes the limit already finds caching off
    // and says so.
    net->route_rebuild_count++;
    if (!route_caching_on(net))
        printk(KERN_WARNING "%s: %d rebuilds is over limit, route caching disabled\n", rt->u.net_dev->name,
               net->route_rebuild_count);
    if (net_ratelimit()) {
        printk(KERN_WARNING "Route hash chain too long!\n");
        printk(KERN_WARNING "Adjust your secret_interval!\n");
    }
    // The timer only invalidates: a handler running meanwhile is harmless,
    // so it is not waited for under the bucket lock.
    del_timer(&net->route_secret_timer);
    route_cache_invalidate(net);
    // The timer was taken off above, because add_timer must not be given a pending one. Starting
    // it anew puts off the next regular invalidation, as one has just happened.
    route_secret_restart(net);
}

// Passes the reference held on rt to the receiver: to *rp for callers with a result pointer, else
// to the packet. skb is looked at only when rp is null, so output callers may pass a null packet.
static void route_hand_out(rt_cache_entry *rt, rt_cache_entry **rp, skbuff *skb) {
    if (rp)
        *rp = rt;
    else
        skb->route = &rt->u;
}

// Puts a freshly resolved entry into bucket hash and hands it out, or hands out an equal entry
// that is already there. The caller's reference on rt is used up in every case: it goes with the
// result on 0, and is dropped on an error. The caller must not touch rt afterwards, but only what
// *rp or the packet points at.
extern "C" int route_cache_intern(unsigned hash, rt_cache_entry *rt, rt_cache_entry **rp, skbuff *skb) {
    net_namespace *net = route_net(rt);
    u32 now = (u32)jiffies;
    // One retry after a forced collection, and only outside softirq context. With bottom halves
    // off this is 0, and a full neighbour table fails the call straight away.
    int attempts = !in_softirq();
restart:
    // Tested again after each restart, since another processor's or an earlier emergency rebuild
    // may have turned caching off meanwhile.
    if (!route_caching_on(net)) {
        int err = route_bind_neighbour(rt);
        if (err) {
            if (net_ratelimit())
                printk(KERN_WARNING "Neighbour table failure & not caching routes.\n");
            route_drop(rt);
            return err;
        }
        // The entry is never linked, so its freeing is queued now. The reference handed out below
        // keeps it alive: if that is still held when the grace period ends, route_rcu_free leaves
        // the entry to the sweep.
        route_unhash_free(rt);
        route_hand_out(rt, rp, skb);
        _route_hook_add(rt);
        return 0;
    }
    spinlock_t *lock = route_hash_lock(hash);
    // Released by the guard at scope exit or earlier by unlock. The walk, the eviction and the
    // insertion have to happen under one hold of the lock, or two makers of the same key could
    // both link their entry.
    bh_spin_guard g(lock);
    // slot is the link that led to the current entry; cand_slot below remembers the one before the
    // eviction candidate, so that no second walk is needed to unlink it.
    rt_cache_entry **slot = &route_hash_table[hash], *rth;
    rt_cache_entry *cand = nullptr, **cand_slot = nullptr;
    u32 min_score = ~0u;
    int length = 0;
    while ((rth = *slot)) {
        // Stale entries are removed in passing, so inserting into a bucket also cleans it and they
        // do not count towards its length.
        if (route_expired(rth)) {
            *slot = route_next(rth);
            route_unhash_free(rth);
            continue;
        }
        // Another processor may have resolved the same key between this caller's miss and the
        // lock. Its entry wins and rt is discarded, which keeps a key from being cached twice.
        if (route_keys_equal(&rth->route_key, &rt->route_key) && net_eq(route_net(rth), net)) {
            *slot = route_next(rth);
            // Moves the found entry to the head of its chain, the only place where the quick path
            // of ip_route_input looks. The entry's own link is set first; a reader who was
            // standing on it merely walks part of the chain again.
            rth->u.chain_next = route_hash_table[hash] ? &route_hash_table[hash]->u : nullptr;
            rcu_assign_pointer(route_hash_table[hash], rth);
            // Taken before the lock is released, since an entry without a reference could be
            // evicted by the next caller.
            route_use(rth, now);
            g.unlock();
            route_drop(rt);
            route_hand_out(rth, rp, skb);
            return 0;
        }
        // Only entries nobody holds are candidates for eviction.
        if (!atomic_read(&rth->u.refcount)) {
            u32 score = route_score(rth, now);
            // Among equal scores the later one is taken, so the entry furthest down the chain
            // goes.
            if (score <= min_score) {
                cand = rth;
                cand_slot = slot;
                min_score = score;
            }
        }
        length++;
        slot = route_next_slot(rth);
    }
    if (cand) {
        // With an elasticity of 8 and nine live entries, the candidate goes and the new entry
        // takes its place: the chain stays at nine. Shorter chains keep even their idle entries.
        if (length > route_gc_elasticity) {
            *cand_slot = route_next(cand);
            route_unhash_free(cand);
        }
    } else if (length > route_chain_max) {
        // Reached only when no entry could be evicted, that is when each one in the chain is
        // referenced.
        route_emergency_rebuild(net, rt);
    }
    // Bound before the entry is linked, so that a lookup never finds one that has yet to get its
    // neighbour.
    int err = route_bind_neighbour(rt);
    if (err) {
        // Released before anything else is done about the failure: the collector below takes the
        // bucket locks itself and would hang on this one.
        g.unlock();
        if (err != -ENOBUFS) {
            route_drop(rt);
            return err;
        }
        if (attempts-- > 0) {
            // Routes hold neighbours, so freeing routes frees places in the neighbour table. An
            // elasticity of 1 and an interval of 0 make the collector work now and aim at one
            // entry per bucket; both settings are put back right after.
            int elasticity = route_gc_elasticity, interval = route_gc_min_interval;
            route_gc_elasticity = 1;
            route_gc_min_interval = 0;
            route_cache_collect(&ipv4_dst_ops);
            route_gc_min_interval = interval;
            route_gc_elasticity = elasticity;
            // The collection may have taken a while; scores and use times of the second attempt
            // need the present time.
            now = (u32)jiffies;
            goto restart;
        }
        if (net_ratelimit())
            printk(KERN_WARNING "Neighbour table overflow.\n");
        route_drop(rt);
        return -ENOBUFS;
    }
    // The link to the old head is set before the entry is published. A reader that sees the new
    // head therefore also sees the rest of the chain.
    rt->u.chain_next = route_hash_table[hash] ? &route_hash_table[hash]->u : nullptr;
    rcu_assign_pointer(route_hash_table[hash], rt);
    g.unlock();
    route_hand_out(rt, rp, skb);

    _route_hook_add(rt);
    return 0;
}
EXPORT_KSYM(route_cache_intern);

// Takes rt out of bucket hash and gives back the caller's reference on it, whether or not it is
// found there. hash should be the one rt was linked under; if the generation has changed since,
// the entry is stale and whoever next walks its real bucket removes it.
extern "C" void route_cache_delete(unsigned hash, rt_cache_entry *rt) {
    spinlock_t *lock = route_hash_lock(hash);
    spin_lock_bh(lock);
    ip_rt_put(rt);
    rt_cache_entry **slot = &route_hash_table[hash], *aux;
    // Does not stop at rt but goes through the whole chain, dropping stale entries on the way.
    // After the put above, rt is only compared as a pointer.
    while ((aux = *slot)) {
        if (aux == rt || route_expired(aux)) {
            *slot = route_next(aux);
            route_unhash_free(aux);
            continue;
        }
        slot = route_next_slot(aux);
    }
    spin_unlock_bh(lock);
}
EXPORT_KSYM(route_cache_delete);

// Makes all cached routes of a namespace stale by one atomic addition, without a lock or a walk,
// so it can be called from a timer and under a bucket lock. The entries themselves are unlinked
// later, by interning, ageing, collection or a flush.
extern "C" void route_cache_invalidate(net_namespace *net) {
    u8 shuffle;
    get_random_bytes(&shuffle, sizeof(shuffle));
    // The random byte gives a step of 1 to 256: never 0, so the generation does change, and not
    // predictable, so neither is the next hash salt.
    atomic_add(shuffle + 1, &net->route_generation);
}
EXPORT_KSYM(route_cache_invalidate);

// Unlinks every expired entry of every bucket.
static void route_cache_flush_chains(void) {
    // Sleeping is allowed only in process context with preemption on; flushes may also come from
    // elsewhere.
    bool may_sleep = !in_softirq() && !preempt_count();
    for (unsigned i = 0; i <= route_hash_mask; i++) {
        if (may_sleep)
            cond_resched();
        // Looked at without the lock, which spares locking for empty buckets. An entry linked just
        // after the look is left for a later walk.
        if (!READ_ONCE(route_hash_table[i]))
            continue;
        spinlock_t *lock = route_hash_lock(i);
        spin_lock_bh(lock);
        // The stale entries at the front are cut off together by moving the head to the first live
        // one, or to null when there is none. They are freed below, after the lock is released.
        rt_cache_entry *run = route_hash_table[i], *live = run;
        while (live && route_expired(live))
            live = route_next(live);
        rcu_assign_pointer(route_hash_table[i], live);
        // Stale entries behind a live one go singly. p stays where it is after a removal, so in
        // live, stale, stale both stale ones are taken before p moves.
        for (rt_cache_entry *p = live; p;) {
            rt_cache_entry *n = route_next(p);
            if (n && route_expired(n)) {
                p->u.chain_next = n->u.chain_next;
                route_unhash_free(n);
            } else {
                p = n;
            }
        }
        spin_unlock_bh(lock);
        // This run is unlinked and belongs to this function alone. The next entry is read before
        // the current one is handed over for freeing.
        while (run != live) {
            rt_cache_entry *n = route_next(run);
            route_unhash_free(run);
            run = n;
        }
    }
}

// Invalidation alone is enough for correctness, as lookups skip stale entries. A negative delay
// stops there; any other value also frees them now, and its size makes no difference.
extern "C" void route_cache_flush(net_namespace *net, int delay) {
    route_cache_invalidate(net);
    if (delay >= 0)
        route_cache_flush_chains();
}
EXPORT_KSYM(route_cache_flush);

// Removes only what is stale already. Without an invalidation beforehand, current entries stay.
extern "C" void route_cache_flush_now(void) { route_cache_flush_chains(); }
EXPORT_KSYM(route_cache_flush_now);

// Entries are not indexed by device, so all routes of the device's namespace are given up.
extern "C" void route_cache_flush_for_in_device(in_device *in_dev) { route_cache_flush(dev_net(in_dev->dev), 0); }
EXPORT_KSYM(route_cache_flush_for_in_device);

// Ageing and collection.

static bool route_may_expire(const rt_cache_entry *rt, u32 t1, u32 t2, u32 now) {
    // Says whether an entry may be dropped, with t1 as the idle limit for ordinary entries and t2
    // for those with learned state. A referenced entry is never offered.
    if (atomic_read(&rt->u.refcount))
        return false;
    // Past its expiry an entry goes no matter how recently it was used.
    if (rt->u.expires_at && time_after_eq(now, rt->u.expires_at))
        return true;
    u32 age = now - rt->u.last_use;
    // Input entries for broadcast and multicast are cheap to make again, so the limit t1 does not
    // protect them. The last entry of a chain is left out of this.
    bool fast_clean = (rt->route_flags & (RF_BROADCAST | RF_MULTICAST)) && rt->route_key.in_ifindex &&
                      rt->u.chain_next;
    bool valuable = (rt->route_flags & (RF_REDIRECTED | RF_NOTIFY)) || rt->u.expires_at;
    // With t1 at 75 seconds and t2 at 300, an ordinary entry idle for 100 seconds goes, while one
    // that carries a redirect stays until 300.
    if ((age <= t1 && !fast_clean) || (age <= t2 && valuable))
        return false;
    return true;
}

// 8 for an entry whose (destination, source, input interface) no earlier
// entry of the chain has, else 0.
static unsigned route_noalias_length(const rt_cache_entry *head, const rt_cache_entry *rt) {
    // Entries that differ only in type of service, mark or output interface share a bucket by
    // design, since the hash leaves type of service and mark out. Counting them once keeps such
    // aliases from being taken for a badly spread hash. rt has to be on the chain of head, or the
    // loop would not end there.
    for (const rt_cache_entry *aux = head; aux != rt; aux = route_next(aux))
        if (aux->route_key.dst_ip == rt->route_key.dst_ip && aux->route_key.src_ip == rt->route_key.src_ip &&
            aux->route_key.in_ifindex == rt->route_key.in_ifindex)
            return 0;
    // One entry is counted as 8, which leaves three fraction bits for the average and deviation in
    // route_cache_expire_work.
    return 8;
}

// Periodic ageing. Each run covers the share of the table that matches the time since the last
// one, drops what is stale or idle, and measures the chains to set route_chain_max.
extern "C" void route_cache_expire_work(work_item *) {
    u32 now = (u32)jiffies;
    // Elapsed time times bucket count, divided by the timeout below: after 60 of 300 seconds a
    // table of 32768 buckets has 6553 visited. 64 bits are needed, as the product soon exceeds 32.
    u64 goal = (u64)(now - route_age_last) << route_hash_log;
    route_age_last = now;
    if (route_gc_timeout > 1)
        do_div(goal, (u32)route_gc_timeout);
    // At most one turn of the table. This also bounds the undivided product when the timeout is 0
    // or 1.
    if (goal > route_hash_mask)
        goal = route_hash_mask + 1;
    unsigned i = route_age_rover, samples = 0;
    unsigned long sum = 0, sum2 = 0;
    for (; goal > 0; goal--) {
        // Starts at the full timeout for each bucket and is halved for each entry that stays: 300
        // seconds, then 150, then 75. The longer the chain, the sooner its rear entries go.
        u32 tmo = (u32)route_gc_timeout;
        unsigned length = 0;
        i = (i + 1) & route_hash_mask;
        cond_resched();
        // Empty buckets count as samples of length 0; leaving them out would make the average too
        // high.
        samples++;
        if (!READ_ONCE(route_hash_table[i]))
            continue;
        spinlock_t *lock = route_hash_lock(i);
        spin_lock_bh(lock);
        rt_cache_entry **slot = &route_hash_table[i], *rth;
        now = (u32)jiffies;
        while ((rth = *slot)) {
            bool stays;
            // Three cases: a stale entry goes; one with an expiry goes once that has passed, even
            // if it is referenced, and is then left to the sweep; the rest are judged by idle
            // time.
            if (route_expired(rth))
                stays = false;
            else if (rth->u.expires_at)
                stays = time_before_eq(now, rth->u.expires_at);
            else
                stays = !route_may_expire(rth, tmo, (u32)route_gc_timeout, now);
            if (stays) {
                tmo >>= 1;
                // Counted from the current head, after removals, so only entries that stay enter
                // the statistics.
                length += route_noalias_length(route_hash_table[i], rth);
                slot = route_next_slot(rth);
                continue;
            }
            *slot = route_next(rth);
            route_unhash_free(rth);
        }
        spin_unlock_bh(lock);
        sum += length;
        sum2 += (unsigned long)length * length;
    }
    if (samples) {
        // Mean and deviation in eighths of an entry. Rounding the mean down keeps the difference
        // under the root from going below zero. Lengths 16, 16, 0 and 0 give a mean of 8 and a
        // deviation of 8, so (8 + 32) >> 3 = 5 entries, and an elasticity of 8 wins.
        unsigned long avg = sum / samples;
        unsigned long sd = int_sqrt(sum2 / samples - avg * avg);
        route_chain_max = max(route_gc_elasticity, (int)((avg + 4 * sd) >> 3));
    }
    route_age_rover = i;
    // The interval is read at each run, so a changed setting takes effect from the next one.
    schedule_delayed_work(&route_expire_work, route_gc_interval);
}
EXPORT_KSYM(route_cache_expire_work);

static int route_live_entries(void) { return atomic_read(&ipv4_dst_ops.live_entries); }

// Frees idle entries when the cache has outgrown its target. Reached through ipv4_dst_ops and from
// route_cache_intern. Returns 0 when there is room for more and 1 when the table is still at
// route_max_size or above after all that could be done. It takes bucket locks, so the caller must
// hold none.
extern "C" int route_cache_collect(dst_family_ops *ops) {
    u32 now = (u32)jiffies;
    int buckets = (int)route_hash_mask + 1;
    int entries = route_live_entries();
    route_stats.gc_total++;
    // Calls within the minimum interval are turned away, unless the cache is full: then room has
    // to be made at any cost.
    if ((int)(now - route_gc_last) < route_gc_min_interval && entries < route_max_size) {
        route_stats.gc_ignored++;
        return 0;
    }
    // What exceeds the tolerated chain length over all buckets. With 32768 buckets and an
    // elasticity of 8 the line is at 262144 entries.
    int goal = entries - (route_gc_elasticity << route_hash_log);
    if (goal <= 0) {
        // Below that line only the growth over the equilibrium counts, and the equilibrium is not
        // allowed below gc_limit.
        if (route_gc_equilibrium < (int)ops->gc_limit)
            route_gc_equilibrium = (int)ops->gc_limit;
        goal = entries - route_gc_equilibrium;
        if (goal > 0) {
            // Half of the growth, at most one entry per bucket, is accepted as the new normal.
            // With 100000 entries, an equilibrium of 32768 and as many buckets, it rises to 65536
            // and 34464 entries are left to free.
            route_gc_equilibrium += min(goal / 2, buckets);
            goal = entries - route_gc_equilibrium;
        }
    } else {
        // Over the line at least one entry per bucket is to go, or half of the excess if that is
        // more: 300000 entries exceed 262144 by 37856, so the goal is 32768 and the equilibrium
        // becomes 267232.
        goal = max(goal / 2, buckets);
        route_gc_equilibrium = entries - goal;
    }
    // A run forced by a full table within the interval does not move this time, so it does not put
    // off the next regular run.
    if ((int)(now - route_gc_last) >= route_gc_min_interval)
        route_gc_last = now;
    if (goal <= 0) {
        // The goal is zero or negative here, and adding it lowers the equilibrium to the present
        // entry count.
        route_gc_equilibrium += goal;
        goto work_done;
    }
    // Each pass is one turn of the table from the rover, left early when enough has been freed.
    do {
        unsigned k = route_gc_rover;
        for (int n = buckets; n > 0; n--) {
            // As in the ageing work, the limit is halved for every entry that stays, so long
            // chains lose more than short ones.
            u32 tmo = (u32)route_gc_expire;
            k = (k + 1) & route_hash_mask;
            spinlock_t *lock = route_hash_lock(k);
            spin_lock_bh(lock);
            rt_cache_entry **slot = &route_hash_table[k], *rth;
            while ((rth = *slot)) {
                // Stale entries go even while referenced; current ones only when route_may_expire
                // allows it.
                if (!route_expired(rth) && !route_may_expire(rth, tmo, (u32)route_gc_expire, (u32)jiffies)) {
                    tmo >>= 1;
                    slot = route_next_slot(rth);
                    continue;
                }
                *slot = route_next(rth);
                route_unhash_free(rth);
                goal--;
            }
            spin_unlock_bh(lock);
            if (goal <= 0)
                break;
        }
        // Saved on both outcomes, so the next turn begins behind the last bucket visited.
        route_gc_rover = k;
        if (goal <= 0)
            goto work_done;
        route_stats.gc_goal_miss++;
        // At a limit of 0 every idle entry has already been offered, and a further turn would gain
        // nothing.
        if (route_gc_expire == 0)
            break;
        // The next turn, or the next call, is stricter. If the cache is below its maximum, the
        // shortfall is accepted and the rest is left to that call.
        route_gc_expire >>= 1;
        if (route_live_entries() < route_max_size)
            return 0;
    } while (!in_softirq() && time_before_eq((u32)jiffies, now));
    // The loop ends here after a single turn in softirq context, otherwise when the clock has
    // ticked. What decides now is only whether the table is still full.
    if (route_live_entries() < route_max_size)
        return 0;
    if (net_ratelimit())
        printk(KERN_WARNING "dst cache overflow\n");
    route_stats.gc_dst_overflow++;
    return 1;
work_done:
    // A met goal relaxes the idle limit step by step up to route_gc_timeout; a cache below
    // gc_limit gets the full timeout back at once.
    route_gc_expire += route_gc_min_interval;
    if (route_gc_expire > route_gc_timeout || route_live_entries() < (int)ops->gc_limit)
        route_gc_expire = route_gc_timeout;
    return 0;
}
EXPORT_KSYM(route_cache_collect);

// Destination operations.

extern "C" void route_release_private(dst *d) {
    // Gives back the references that the entry holds besides its device and neighbour. The
    // pointers are cleared so that a second call releases nothing twice.
    rt_cache_entry *rt = (rt_cache_entry *)d;
    if (rt->route_peer) {
        inet_peer_release(rt->route_peer);
        rt->route_peer = nullptr;
    }
    if (rt->route_idev) {
        in_dev_put(rt->route_idev);
        rt->route_idev = nullptr;
    }
}
EXPORT_KSYM(route_release_private);

// An entry in use can outlive its device. Its reference on that device's IPv4 data is exchanged
// for one on the loopback device's, so that the former can be freed.
extern "C" void route_device_gone(dst *d, net_device *dev, int) {
    rt_cache_entry *rt = (rt_cache_entry *)d;
    net_device *lo = dev_net(dev)->loopback_dev;
    in_device *idev = rt->route_idev;
    // Nothing is done for an entry that belongs to another device, or when the loopback device
    // itself is the one going.
    if (!idev || idev->dev != dev || !lo || dev == lo)
        return;
    // The new reference is taken before the old one is given back; without one the entry is left
    // as it was.
    in_device *lo_idev = in_dev_get(lo);
    if (!lo_idev)
        return;
    rt->route_idev = lo_idev;
    in_dev_put(idev);
}
EXPORT_KSYM(route_device_gone);

// Input resolution.

// A new entry, held by its maker.
static rt_cache_entry *route_alloc(void) {
    rt_cache_entry *rt = (rt_cache_entry *)dst_alloc(&ipv4_dst_ops);
    if (rt)
        atomic_set(&rt->u.refcount, 1);
    return rt;
}

static int route_default_ttl(void) { return sysctl_ip_default_ttl; }

// Fills in gateway, metrics and type. The caller has to have set net_dev, route_dst and
// route_gateway already, the latter to the destination. res may be null or carry no fib_info, and
// then the metrics come from the device and the defaults.
extern "C" void route_set_nexthop(rt_cache_entry *rt, fib_lookup_result *res) {
    // Metric identifiers start at 1 and the array at 0, hence the "- 1" at each use.
    u32 *m = rt->u.metric_values;
    net_device *dev = rt->u.net_dev;
    fib_info *fi = res ? res->fi : nullptr;
    if (fi) {
        // Only a gateway that is itself on the link replaces the default; otherwise the
        // destination stays its own next hop.
        if (fi->nh.gw && fi->nh.scope == RT_SCOPE_LINK)
            rt->route_gateway = fi->nh.gw;
        // The entry gets its own copy, so a path MTU learned later changes this entry and not the
        // shared route.
        memcpy(m, fi->metrics, sizeof(rt->u.metric_values));
        if (!fi->metrics[RTAX_MTU - 1]) {
            m[RTAX_MTU - 1] = dev->mtu;
            // A locked MTU switches path MTU discovery off. With nothing known about the way
            // behind a gateway, a 1500-byte device then gets 576.
            if (route_mtu_locked(rt) && rt->route_gateway != rt->route_dst && dev->mtu > 576)
                m[RTAX_MTU - 1] = 576;
        }
    } else {
        m[RTAX_MTU - 1] = dev->mtu;
    }
    if (!m[RTAX_HOPLIMIT - 1])
        m[RTAX_HOPLIMIT - 1] = (u32)route_default_ttl();
    if (m[RTAX_MTU - 1] > IP_MAX_MTU)
        m[RTAX_MTU - 1] = IP_MAX_MTU;
    // 40 bytes are taken for the IPv4 and TCP headers: an MTU of 1500 gives 1460. A tiny MTU of
    // 276 would give 236 and is raised to route_min_adv_mss.
    if (!m[RTAX_ADVMSS - 1])
        m[RTAX_ADVMSS - 1] = (u32)max((int)dev->mtu - 40, route_min_adv_mss);
    if (m[RTAX_ADVMSS - 1] > 65535 - 40)
        m[RTAX_ADVMSS - 1] = 65535 - 40;
    if (res)
        rt->route_type = res->type;
}
EXPORT_KSYM(route_set_nexthop);

// Output handler of entries made for local delivery, which nothing should send through. It logs
// the addresses, found at offsets 12 and 16 of the IPv4 header, and consumes the packet; 0 is
// returned although nothing was sent.
extern "C" int ip_rt_bug(skbuff *skb) {
    const u8 *h = skb_network_header(skb);
    __be32 saddr = 0, daddr = 0;
    if (h) {
        memcpy(&saddr, h + 12, 4);
        memcpy(&daddr, h + 16, 4);
    }
    printk(KERN_DEBUG "ip_rt_bug: %pI4 -> %pI4, %s\n", &saddr, &daddr, skb->dev ? skb->dev->name : "?");
    kfree_skb(skb);
    return 0;
}
EXPORT_KSYM(ip_rt_bug);

extern "C" void route_martian_source_log(net_device *dev, in_device *in_dev, skbuff *skb, __be32 daddr,
                                         __be32 saddr) {
    // Counted before the checks, so the counter also covers those that logging or its rate limit
    // leaves out.
    route_stats.in_martian_src++;
    if (!IN_DEV_ORCONF(in_dev, LOG_MARTIANS) || !net_ratelimit())
        return;
    printk(KERN_WARNING "martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
    if (dev->hard_hdr_len && skb_mac_header(skb)) {
        const u8 *p = skb_mac_header(skb);
        printk(KERN_WARNING "ll header: ");
        for (unsigned i = 0; i < dev->hard_hdr_len; i++)
            printk(KERN_CONT "%02x%s", p[i], i + 1 < dev->hard_hdr_len ? ":" : "");
        printk(KERN_CONT "\n");
    }
}
EXPORT_KSYM(route_martian_source_log);

// The fields every input entry shares.
static rt_cache_entry *route_input_entry(skbuff *skb, in_device *in_dev, __be32 daddr, __be32 saddr, u8 tos,
                                         net_device *dev, net_device *out_dev, in_device *out_idev) {
    // Allocates the entry and fills its key from the packet. The result carries one reference for
    // the caller and references of its own on out_dev and out_idev, so the caller keeps and
    // releases those it had.
    rt_cache_entry *rt = route_alloc();
    if (!rt)
        return nullptr;
    rt->u.entry_flags = DSTF_HOST;
    if (IN_DEV_CONF_GET(in_dev, NOPOLICY))
        rt->u.entry_flags |= DSTF_NOPOLICY;
    rt->route_key.dst_ip = daddr;
    rt->route_key.src_ip = saddr;
    // Has to be masked with IPTOS_RT_MASK by now, as the input lookups compare it with a masked
    // value.
    rt->route_key.tos_bits = tos;
    rt->route_key.fw_mark = skb->pkt_mark;
    // A non-zero incoming interface marks an input entry. Output entries have 0 here, so neither
    // lookup can hit the other's entries although they share the table.
    rt->route_key.in_ifindex = dev->ifindex;
    rt->route_genid = route_genid(dev_net(dev));
    rt->route_dst = daddr;
    // Stands for "directly on the link" until route_set_nexthop puts in a gateway.
    rt->route_gateway = daddr;
    rt->route_src = saddr;
    rt->route_iif = dev->ifindex;
    dev_hold(out_dev);
    rt->u.net_dev = out_dev;
    in_dev_hold(out_idev);
    rt->route_idev = out_idev;
    return rt;
}

// An input entry delivered on the loopback device lo_idev belongs to.
static rt_cache_entry *route_local_entry(skbuff *skb, in_device *in_dev, __be32 daddr, __be32 saddr, u8 tos,
                                         net_device *dev, in_device *lo_idev, __be32 spec_dst) {
    // Delivery goes through the loopback device, while the key keeps the device the packet came in
    // on.
    rt_cache_entry *rt = route_input_entry(skb, in_dev, daddr, saddr, tos, dev, lo_idev->dev, lo_idev);
    if (!rt)
        return nullptr;
    rt->route_prefsrc = spec_dst;
    rt->u.metric_values[RTAX_HOPLIMIT - 1] = (u32)route_default_ttl();
    rt->u.input_handler = ip_deliver_local;
    // The entry is for receiving only; an attempt to send through it ends in ip_rt_bug's log line.
    rt->u.output_handler = ip_rt_bug;
    return rt;
}

// Resolves a multicast destination seen on dev and caches it for local delivery. our says whether
// the device accepts the group; without it the answer is -EINVAL. The entry goes to the packet.
static int route_input_multicast(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev, bool our) {
    in_device *in_dev = in_dev_get(dev);
    if (!in_dev)
        return -EINVAL;
    net_namespace *net = dev_net(dev);
    int err = -EINVAL;
    __be32 spec_dst;
    u32 itag = 0;
    // No real sender has a multicast, broadcast or loopback address, and only IPv4 packets are
    // delivered this way.
    if (!our || ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || ipv4_is_loopback(saddr) ||
        skb->protocol != htons(ETH_P_IP))
        goto out;
    // A sender without an address is allowed for link-local groups only. The preferred source is
    // then one of the device's own link addresses, as there is no sender to look up.
    if (ipv4_is_zeronet(saddr)) {
        if (!ipv4_is_local_multicast(daddr))
            goto out;
        spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
    } else if (fib_check_source(saddr, 0, tos, 0, dev, &spec_dst, &itag, 0) < 0) {
        goto out;
    }
    {
        // Borrowed without a reference; route_input_entry takes the one that the entry keeps.
        in_device *lo_idev = __in_dev_get_rcu(net->loopback_dev);
        err = -ENOBUFS;
        if (!lo_idev)
            goto out;
        rt_cache_entry *rt = route_local_entry(skb, in_dev, daddr, saddr, tos, dev, lo_idev, spec_dst);
        if (!rt)
            goto out;
        rt->route_flags = RF_MULTICAST | RF_LOCAL;
        rt->route_type = RTN_MULTICAST;
        route_stats.in_slow_mc++;
        // The entry holds the loopback device's data and not this one, so the reference has to go
        // back on success as well.
        in_dev_put(in_dev);
        return route_cache_intern(route_hash(daddr, saddr, dev->ifindex, route_genid(net)), rt, nullptr, skb);
    }
out:
    in_dev_put(in_dev);
    return err;
}

static void route_martian_destination(net_device *dev, in_device *in_dev, __be32 daddr, __be32 saddr) {
    route_stats.in_martian_dst++;
    if (IN_DEV_ORCONF(in_dev, LOG_MARTIANS) && net_ratelimit())
        printk(KERN_WARNING "martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
}

// A forwarding entry for res's next hop.
static int route_input_forward(skbuff *skb, fib_lookup_result *res, in_device *in_dev, __be32 daddr,
                               __be32 saddr, u8 tos) {
    // The entry built here keeps the caller's res untouched; ip_route_input_slow releases it.
    // Returns 0 with the route on the packet or a negative error.
    net_device *dev = in_dev->dev;
    in_device *out_dev = in_dev_get(res->fi->nh.dev);
    if (!out_dev) {
        if (net_ratelimit())
            printk(KERN_CRIT "Bug in ip_route_input_slow(). Please, report\n");
        return -EINVAL;
    }
    __be32 spec_dst;
    u32 itag = 0, flags = 0;
    // Checks that the source may come in by this device. Negative means no, and positive is
    // recorded as a directly reachable source, which the redirect test below builds on.
    int err = fib_check_source(saddr, daddr, tos, res->fi->nh.oif, dev, &spec_dst, &itag, skb->pkt_mark);
    if (err < 0) {
        route_martian_source_log(dev, in_dev, skb, daddr, saddr);
        err = -EINVAL;
        goto out;
    }
    if (err)
        flags |= RF_DIRECTSRC;
    // A redirect is worth advising when the packet would leave by the device it came in on, the
    // sender is directly reachable, and the sender can reach the gateway itself: on shared media,
    // or because both are on one subnet.
    if (out_dev == in_dev && err &&
        (IN_DEV_ORCONF(out_dev, SHARED_MEDIA) || inet_on_link(out_dev, saddr, res->fi->nh.gw)))
        flags |= RF_DOREDIRECT;
    if (skb->protocol != htons(ETH_P_IP) && out_dev == in_dev) {
        // An address-resolution question for a route back out of the
        // device it came in on: not this router's to answer.
        err = -EINVAL;
        goto out;
    }
    {
        rt_cache_entry *rt = route_input_entry(skb, in_dev, daddr, saddr, tos, dev, res->fi->nh.dev, out_dev);
        err = -ENOBUFS;
        if (!rt)
            goto out;
        if (IN_DEV_CONF_GET(out_dev, NOXFRM))
            rt->u.entry_flags |= DSTF_NOXFRM;
        rt->route_prefsrc = spec_dst;
        rt->u.input_handler = ip_forward;
        rt->u.output_handler = ip_send_routed;
        // Has to follow route_input_entry, which sets the device and the default gateway that the
        // metrics depend on.
        route_set_nexthop(rt, res);
        rt->route_flags = flags;
        // The entry has taken its own reference on the outgoing device's data.
        in_dev_put(out_dev);
        net_namespace *net = dev_net(dev);
        return route_cache_intern(route_hash(daddr, saddr, dev->ifindex, route_genid(net)), rt, nullptr, skb);
    }
out:
    in_dev_put(out_dev);
    return err;
}

// Resolves an input route without the cache and interns the result, which ends up in skb->route.
// Returns 0 or a negative error, and does not consume the packet. An unreachable destination on a
// forwarding device also returns 0: it gets an entry whose input handler answers with the ICMP
// error.
extern "C" int ip_route_input_slow(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev) {
    in_device *in_dev = in_dev_get(dev);
    if (!in_dev)
        return -EINVAL;
    net_namespace *net = dev_net(dev);
    fib_lookup_result res = {};
    flow_key fl = {};
    fl.dst_ip = daddr;
    fl.src_ip = saddr;
    fl.tos_bits = tos;
    fl.scope_limit = RT_SCOPE_UNIVERSE;
    fl.fw_mark = skb->pkt_mark;
    fl.in_ifindex = dev->ifindex;
    u32 flags = 0, itag = 0;
    __be32 spec_dst = 0;
    int err;
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || ipv4_is_loopback(saddr))
        goto martian_source;
    if (ipv4_is_lbcast(daddr) || (!saddr && !daddr))
        goto brd_input;
    if (ipv4_is_zeronet(saddr))
        goto martian_source;
    if (ipv4_is_zeronet(daddr) || ipv4_is_loopback(daddr))
        goto martian_destination;
    err = ipv4_rules_lookup(net, &fl, &res);
    if (err) {
        fib_result_release(&res);
        // A host that does not forward just fails the packet. A forwarding one goes on to cache
        // the failure, so that later packets to the same place are answered without another
        // lookup.
        if (!IN_DEV_CONF_GET(in_dev, FORWARDING))
            goto hostunreach;
        route_stats.in_no_route++;
        spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
        res.type = RTN_UNREACHABLE;
        // "No matching rule" becomes the error that route_error_input can turn into an ICMP code.
        if (err == -ESRCH)
            err = -ENETUNREACH;
        goto local_input;
    }
    route_stats.in_slow_tot++;
    if (res.type == RTN_BROADCAST)
        goto brd_input;
    if (res.type == RTN_LOCAL) {
        // Local destinations are checked as if leaving by the loopback device; a source that fails
        // is logged as a martian.
        err = fib_check_source(saddr, daddr, tos, net->loopback_dev->ifindex, dev, &spec_dst, &itag,
                               skb->pkt_mark);
        if (err < 0)
            goto martian_source;
        if (err)
            flags |= RF_DIRECTSRC;
        // Overwrites what the source check put there: replies are to come from the address that
        // was asked for.
        spec_dst = daddr;
        goto local_input;
    }
    if (!IN_DEV_CONF_GET(in_dev, FORWARDING))
        goto hostunreach;
    // Only unicast routes are forwarded; by now local and broadcast ones have been dealt with.
    if (res.type != RTN_UNICAST)
        goto martian_destination;
    err = route_input_forward(skb, &res, in_dev, daddr, saddr, tos);
    goto done;

brd_input:
    // Address-resolution packets take this function too, but have no business with a broadcast
    // destination.
    if (skb->protocol != htons(ETH_P_IP))
        goto inval;
    if (ipv4_is_zeronet(saddr)) {
        spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
    } else {
        // A destination of 0 leaves only the source to be checked.
        err = fib_check_source(saddr, 0, tos, 0, dev, &spec_dst, &itag, skb->pkt_mark);
        if (err < 0)
            goto martian_source;
        if (err)
            flags |= RF_DIRECTSRC;
    }
    flags |= RF_BROADCAST;
    res.type = RTN_BROADCAST;
    route_stats.in_brd++;

local_input: {
    net_device *lo = net->loopback_dev;
    in_device *lo_idev = lo ? __in_dev_get_rcu(lo) : nullptr;
    // Saved because err is preset to -ENOBUFS for the two failures below. It matters only for the
    // unreachable type, where it holds the lookup's error.
    int code = err;
    err = -ENOBUFS;
    if (!lo_idev)
        goto done;
    rt_cache_entry *rt = route_local_entry(skb, in_dev, daddr, saddr, tos, dev, lo_idev, spec_dst);
    if (!rt)
        goto done;
    rt->route_flags = flags | RF_LOCAL;
    // The error is stored as a positive number, so -ENETUNREACH becomes ENETUNREACH, and the entry
    // no longer counts as local.
    if (res.type == RTN_UNREACHABLE) {
        rt->u.input_handler = route_error_input;
        rt->u.error_code = (s16)-code;
        rt->route_flags &= ~RF_LOCAL;
    }
    rt->route_type = res.type;
    err = route_cache_intern(route_hash(daddr, saddr, dev->ifindex, route_genid(net)), rt, nullptr, skb);
    goto done;
}

hostunreach:
    err = -EHOSTUNREACH;
    goto done;
inval:
    err = -EINVAL;
    goto done;
martian_destination:
    route_martian_destination(dev, in_dev, daddr, saddr);
    err = -EHOSTUNREACH;
    goto done;
martian_source:
    route_martian_source_log(dev, in_dev, skb, daddr, saddr);
    err = -EINVAL;
// Every way out ends here and gives back the device's data and the lookup result; the entry has
// taken references of its own.
done:
    in_dev_put(in_dev);
    fib_result_release(&res);
    return err;
}
EXPORT_KSYM(ip_route_input_slow);

// The input lookup's general way: the hooks, the whole chain, multicast
// and the slow resolution.
static __attribute__((noinline, used)) int route_input_search(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos,
                                                              net_device *dev) asm("route_input_search");
// Takes over whatever ip_route_input could not answer from the head of a chain: a registered hook,
// a match further down, multicast and misses. Same arguments and same result as that function.
static int route_input_search(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev) {
    net_namespace *net = dev_net(dev);
    if (route_caching_on(net)) {
        int iif = dev->ifindex;
        u32 now = (u32)jiffies;
        tos &= IPTOS_RT_MASK;
        // Covers the walk and the taking of the reference; the freeing of entries waits for
        // exactly this kind of reader.
        rcu_read_lock_bh();
        // The default hook finds nothing: no call.
        route_lookup_hook_t *lookup = READ_ONCE(route_lookup_hook);
        rt_cache_entry *rt = lookup != route_lookup_hook_default ? lookup(hook_index(iif), 0, daddr, saddr, tos)
                                                                 : nullptr;
        if (unlikely(rt)) {
            // The hook's entry is trusted as a match without comparing its key; the reference is
            // taken here, so the hook must not take one for the caller.
            route_use(rt, now);
            route_stats.in_hit++;
            rcu_read_unlock_bh();
            skb->route = &rt->u;
            return 0;
        }
        // Read once, for both the hash and the comparison. If the generation moves during the
        // walk, the lookup is still consistent with the one it started with.
        u32 genid = route_genid(net);
        for (rt = rcu_dereference(route_hash_table[route_hash(daddr, saddr, iif, genid)]); rt;
             rt = route_next(rt)) {
            const flow_key *k = &rt->route_key;
            if (k->dst_ip == daddr && k->src_ip == saddr && k->in_ifindex == iif && k->out_ifindex == 0 &&
                k->fw_mark == skb->pkt_mark && k->tos_bits == tos && route_net(rt) == net && rt->route_genid == genid) {
                route_use(rt, now);
                route_stats.in_hit++;
                rcu_read_unlock_bh();
                skb->route = &rt->u;
                // No hook registered, nothing to tell: no call.
                if (READ_ONCE(route_add_hook))
                    _route_hook_add(rt);
                return 0;
            }
            // Entries passed over are counted, which shows how long the chains searched are, and
            // are also told to the add hook.
            route_stats.in_hlist_search++;
            if (READ_ONCE(route_add_hook))
                _route_hook_add(rt);
        }
        rcu_read_unlock_bh();
    }
    // Asked only after the cache, so that an interned multicast route is found above like any
    // other.
    if (ipv4_is_multicast(daddr)) {
        in_device *in_dev = __in_dev_get_rcu(dev);
        if (!in_dev)
            return -EINVAL;
        const u8 *h = skb_network_header(skb);
        // Offset 9 of the IPv4 header is the protocol; 0 stands in when the packet has no network
        // header.
        bool our = ip_mc_dev_accepts(in_dev, daddr, saddr, h ? h[9] : 0);
        return route_input_multicast(skb, daddr, saddr, tos, dev, our);
    }
    return ip_route_input_slow(skb, daddr, saddr, tos, dev);
}

// A hit at the head of its chain with no hook registered, as a leaf with
// no frame; any other way goes on to route_input_search by a branch, with
// the arguments in place. The key's fields are loaded again after the
// hash, so that the hash has the registers. The 0 is made opaque, as the
// output lookup's: the branch looks unreachable to the compiler, which
// would otherwise take the lookup to answer 0 always in its callers here.
extern "C" __noinline int ip_route_input(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev) {
    // Takes no read lock of its own, so the caller has to have bottom halves off, as
    // route_netlink_get arranges. Returns 0 with a held route in skb->route, or a negative error.
    const net_namespace *net = dev_net(dev);
    if (likely(route_caching_on(net) && READ_ONCE(route_lookup_hook) == route_lookup_hook_default &&
               !READ_ONCE(route_add_hook))) {
        unsigned h = route_hash(daddr, saddr, dev->ifindex, route_genid(net));
        barrier();
        net = dev_net(dev);
        rt_cache_entry *rt = rcu_dereference(route_hash_table[h]);
        if (likely(rt)) {
            const flow_key *k = &rt->route_key;
            // Only the head is compared. Interning puts new and re-found entries there, so a busy
            // flow tends to be met at once.
            if (likely(k->dst_ip == daddr && k->src_ip == saddr && k->in_ifindex == dev->ifindex &&
                       k->out_ifindex == 0 && k->fw_mark == skb->pkt_mark &&
                       k->tos_bits == (tos & IPTOS_RT_MASK) && route_net(rt) == net &&
                       rt->route_genid == route_genid(net))) {
                route_use(rt, (u32)jiffies);
                route_stats.in_hit++;
                skb->route = &rt->u;
                int ok = 0;
                asm("" : "+r"(ok));
                return ok;
            }
        }
    }
    LEAF_BRANCH5(route_input_search, skb, daddr, saddr, tos, dev);
}
EXPORT_KSYM(ip_route_input);

// Output resolution.

static int route_output_entry(net_namespace *net, rt_cache_entry **rp, const flow_key *oldfl, const flow_key *fl,
                              fib_lookup_result *res, net_device *dev_out, u32 flags) {
    // oldfl is the key as the caller asked, fl the same key as resolved. The entry is cached under
    // the former, so that the same question hits again, and carries the addresses of the latter as
    // its answer. A loopback source may leave by a loopback device only.
    if (ipv4_is_loopback(fl->src_ip) && !(dev_out->flags & IFF_LOOPBACK))
        return -EINVAL;
    // The address decides over the type the lookup gave; a destination that is still zero network
    // at this point cannot be sent to.
    if (ipv4_is_lbcast(fl->dst_ip))
        res->type = RTN_BROADCAST;
    else if (ipv4_is_multicast(fl->dst_ip))
        res->type = RTN_MULTICAST;
    else if (ipv4_is_zeronet(fl->dst_ip))
        return -EINVAL;
    if (dev_out->flags & IFF_LOOPBACK)
        flags |= RF_LOCAL;
    // This reference passes to the entry further down; only a failed allocation has to give it
    // back here.
    in_device *in_dev = in_dev_get(dev_out);
    if (!in_dev)
        return -EINVAL;
    if (res->type == RTN_BROADCAST) {
        flags |= RF_BROADCAST | RF_LOCAL;
        // A broadcast goes straight to the link, so the route's gateway and metrics must not
        // apply. The pointer is cleared because the caller releases res again.
        if (res->fi) {
            fib_info_put(res->fi);
            res->fi = nullptr;
        }
    } else if (res->type == RTN_MULTICAST) {
        flags |= RF_MULTICAST | RF_LOCAL;
        // The sender gets its own copy only if the device accepts the group.
        if (!ip_mc_dev_accepts(in_dev, oldfl->dst_ip, oldfl->src_ip, oldfl->ip_proto))
            flags &= ~RF_LOCAL;
        if (res->fi && res->prefixlen < 4) {
            fib_info_put(res->fi);
            res->fi = nullptr;
        }
    }
    rt_cache_entry *rt = route_alloc();
    if (!rt) {
        in_dev_put(in_dev);
        return -ENOBUFS;
    }
    rt->u.entry_flags = DSTF_HOST;
    if (IN_DEV_CONF_GET(in_dev, NOXFRM))
        rt->u.entry_flags |= DSTF_NOXFRM;
    if (IN_DEV_CONF_GET(in_dev, NOPOLICY))
        rt->u.entry_flags |= DSTF_NOPOLICY;
    rt->route_key.dst_ip = oldfl->dst_ip;
    rt->route_key.src_ip = oldfl->src_ip;
    // The link-only bit stays in the key, as the answer with it can differ from the one without.
    // route_output_find compares the same bits.
    rt->route_key.tos_bits = oldfl->tos_bits & (IPTOS_RT_MASK | RTO_LINK_ONLY);
    rt->route_key.out_ifindex = oldfl->out_ifindex;
    rt->route_key.fw_mark = oldfl->fw_mark;
    rt->route_dst = fl->dst_ip;
    rt->route_src = fl->src_ip;
    // Without an interface in the question, the one chosen is recorded.
    rt->route_iif = oldfl->out_ifindex ? oldfl->out_ifindex : dev_out->ifindex;
    dev_hold(dev_out);
    rt->u.net_dev = dev_out;
    rt->route_idev = in_dev;
    rt->route_gateway = fl->dst_ip;
    rt->route_prefsrc = fl->src_ip;
    rt->u.output_handler = ip_send_routed;
    rt->route_genid = route_genid(net);
    route_stats.out_slow_tot++;
    // Packets for this host come back in with the same entry, so it needs an input handler too.
    if (flags & RF_LOCAL) {
        rt->u.input_handler = ip_deliver_local;
        rt->route_prefsrc = fl->dst_ip;
    }
    if (flags & (RF_BROADCAST | RF_MULTICAST)) {
        rt->route_prefsrc = fl->src_ip;
        // Sends and also delivers a copy here. The loopback device is left out, because what is
        // sent there comes back in anyway.
        if ((flags & RF_LOCAL) && !(dev_out->flags & IFF_LOOPBACK)) {
            rt->u.output_handler = ip_send_multicast;
            route_stats.out_slow_mc++;
        }
    }
    route_set_nexthop(rt, res);
    rt->route_flags = flags;
    // The hash uses the question's values, the same three that route_output_find hashes.
    return route_cache_intern(route_hash(oldfl->dst_ip, oldfl->src_ip, oldfl->out_ifindex, route_genid(net)), rt,
                              rp, nullptr);
}

// Resolves an output route without the cache, in three parts: settle source and device from what
// the caller gave, look the destination up unless it is already decided, then build and intern the
// entry. dev_out holds one reference whenever it is set, and the exit gives it back.
static __attribute__((noinline)) int ip_route_output_slow(net_namespace *net, rt_cache_entry **rp,
                                                          const flow_key *oldfl) {
    net_device *lo = net->loopback_dev;
    flow_key fl = {};
    fl.dst_ip = oldfl->dst_ip;
    fl.src_ip = oldfl->src_ip;
    fl.tos_bits = oldfl->tos_bits & IPTOS_RT_MASK;
    // A link-only request may be answered only by routes whose destination is on the link itself.
    fl.scope_limit = (oldfl->tos_bits & RTO_LINK_ONLY) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    fl.fw_mark = oldfl->fw_mark;
    // Traffic that starts on this host counts as coming in by the loopback device for the routing
    // rules.
    fl.in_ifindex = lo->ifindex;
    fl.out_ifindex = oldfl->out_ifindex;
    fib_lookup_result res = {};
    net_device *dev_out = nullptr;
    u32 flags = 0;
    int err;
    if (fl.src_ip) {
        err = -EINVAL;
        if (ipv4_is_multicast(fl.src_ip) || ipv4_is_lbcast(fl.src_ip) || ipv4_is_zeronet(fl.src_ip))
            goto out;
        // With a source address but no interface, multicast and broadcast leave by the device that
        // owns the address. This needs no route lookup, and err is already -EINVAL if no device
        // has it.
        if (!oldfl->out_ifindex && (ipv4_is_multicast(fl.dst_ip) || ipv4_is_lbcast(fl.dst_ip))) {
            dev_out = ip_dev_find(net, fl.src_ip);
            if (!dev_out)
                goto out;
            fl.out_ifindex = dev_out->ifindex;
            goto make_route;
        }
        // The source has to be one of this host's addresses unless the caller asked to be excused.
        // The device found is not used otherwise, so its reference goes back at once.
        if (!(oldfl->key_flags & KEY_ANY_SOURCE)) {
            net_device *owner = ip_dev_find(net, fl.src_ip);
            if (!owner)
                goto out;
            dev_put(owner);
        }
    }
    if (oldfl->out_ifindex) {
        dev_out = dev_get_by_index(net, oldfl->out_ifindex);
        err = -ENODEV;
        if (!dev_out)
            goto out;
        // A device without IPv4 data cannot send; the answer is the same as for a device that does
        // not exist.
        if (!__in_dev_get_rtnl(dev_out))
            goto out;
        // Link-local groups and broadcast never leave the link, so the interface alone decides and
        // no route is looked up.
        if (ipv4_is_local_multicast(oldfl->dst_ip) || ipv4_is_lbcast(oldfl->dst_ip)) {
            if (!fl.src_ip)
                fl.src_ip = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            goto make_route;
        }
        if (!fl.src_ip) {
            if (ipv4_is_multicast(oldfl->dst_ip))
                fl.src_ip = inet_select_addr(dev_out, 0, fl.scope_limit);
            else if (!oldfl->dst_ip)
                fl.src_ip = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
        }
    }
    if (!fl.dst_ip) {
        fl.dst_ip = fl.src_ip;
        if (!fl.dst_ip)
            fl.dst_ip = fl.src_ip = htonl(INADDR_LOOPBACK);
        if (dev_out)
            dev_put(dev_out);
        dev_out = lo;
        dev_hold(dev_out);
        fl.out_ifindex = lo->ifindex;
        res.type = RTN_LOCAL;
        flags |= RF_LOCAL;
        goto make_route;
    }
    if (ipv4_rules_lookup(net, &fl, &res)) {
        fib_result_release(&res);
        if (oldfl->out_ifindex) {
            // No route: with an interface named the destination is taken
            // to be on its link.
            if (!fl.src_ip)
                fl.src_ip = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            res.type = RTN_UNICAST;
            goto make_route;
        }
        err = -ENETUNREACH;
        goto out;
    }
    // An address of this host is reached through loopback whatever device the route names. Without
    // a given source the packet comes from the address it goes to.
    if (res.type == RTN_LOCAL) {
        if (!fl.src_ip)
            fl.src_ip = fl.dst_ip;
        if (dev_out)
            dev_put(dev_out);
        dev_out = lo;
        dev_hold(dev_out);
        fl.out_ifindex = lo->ifindex;
        // Dropped and cleared so that the route's metrics do not apply to loopback traffic and the
        // exit does not release it again.
        if (res.fi)
            fib_info_put(res.fi);
        res.fi = nullptr;
        flags |= RF_LOCAL;
        goto make_route;
    }
    // Only a default route (prefix length 0) reached without a named interface leaves a choice
    // between several gateways.
    if (!res.prefixlen && res.type == RTN_UNICAST && !fl.out_ifindex)
        fib_choose_default(net, &fl, &res);
    if (!fl.src_ip)
        fl.src_ip = res.fi->prefsrc ? res.fi->prefsrc : fib_result_prefsrc(&res);
    // The next hop's device replaces the one the caller named, and the reference moves with it.
    if (dev_out)
        dev_put(dev_out);
    dev_out = res.fi->nh.dev;
    dev_hold(dev_out);
    fl.out_ifindex = dev_out->ifindex;
make_route:
    err = route_output_entry(net, rp, oldfl, &fl, &res, dev_out, flags);
out:
    // Reached on success too: the interned entry has its own references on the device and what
    // else it needs.
    fib_result_release(&res);
    if (dev_out)
        dev_put(dev_out);
    return err;
}

// The cache's entry for an output key, used and held, or null; called and
// left with bottom halves off. In line in each output lookup, whose calls
// then come last (bottom halves turned on in the callee), so that the hit
// path keeps nothing in saved registers.
static __always_inline rt_cache_entry *route_output_find(net_namespace *net, const flow_key *key) {
    u32 genid = route_genid(net);
    for (rt_cache_entry *rt = rcu_dereference(
             route_hash_table[route_hash(key->dst_ip, key->src_ip, key->out_ifindex, genid)]);
         rt; rt = route_next(rt)) {
        const flow_key *k = &rt->route_key;
        // The incoming interface has to be 0, which keeps input entries out. The type of service
        // is compared by exclusive or, so that bits outside the mask may differ.
        if (k->dst_ip == key->dst_ip && k->src_ip == key->src_ip && k->in_ifindex == 0 &&
            k->out_ifindex == key->out_ifindex && k->fw_mark == key->fw_mark &&
            !((k->tos_bits ^ key->tos_bits) & (IPTOS_RT_MASK | RTO_LINK_ONLY)) && route_net(rt) == net &&
            rt->route_genid == genid) {
            route_use(rt, (u32)jiffies);
            route_stats.out_hit++;
            return rt;
        }
        route_stats.out_hlist_search++;
    }
    return nullptr;
}

// A miss of the cache: bottom halves on, the slow resolution.
static __attribute__((noinline)) int route_output_miss(net_namespace *net, rt_cache_entry **rp,
                                                      flow_key *key) {
    // Turned on before the resolution, which takes bucket locks and may run a collection outside
    // softirq context.
    local_bh_enable();
    return ip_route_output_slow(net, rp, key);
}

// Finds or resolves an output route without the transform step. On 0, *rp holds a reference that
// the caller gives back with ip_rt_put; on a miss the key itself is left as it was.
extern "C" int __ip_route_output_key(net_namespace *net, rt_cache_entry **rp, flow_key *key) {
    if (!route_caching_on(net))
        return ip_route_output_slow(net, rp, key);
    local_bh_disable();
    rt_cache_entry *rt = route_output_find(net, key);
    if (!rt)
        return route_output_miss(net, rp, key);
    *rp = rt;
    local_bh_enable();
    return 0;
}
EXPORT_KSYM(__ip_route_output_key);

// Ignores the new MTU: a copy that discards its packets has no path to measure.
static void route_blackhole_lower_pmtu(dst *, u32) {}

static dst_family_ops route_blackhole_ops = {
    .addr_family = AF_INET,
    .proto_id = ETH_P_IP,
    .gc_limit = 0,
    .collect = nullptr,
    .validate = ipv4_dst_check,
    .release_private = route_release_private,
    .device_gone = nullptr,
    .advise_negative = nullptr,
    .report_link_failure = nullptr,
    .lower_pmtu = route_blackhole_lower_pmtu,
    .send_local = nullptr,
    .live_entries = ATOMIC_INIT(0),
    .entry_cache = nullptr,
};

// A copy of the entry that discards what it is given, never hashed.
static int route_blackhole_copy(rt_cache_entry **rp) {
    rt_cache_entry *ort = *rp;
    // Copied at each use because the cache is created only at start-up, after these operations
    // were laid out.
    route_blackhole_ops.entry_cache = ipv4_dst_ops.entry_cache;
    rt_cache_entry *rt = (rt_cache_entry *)dst_alloc(&route_blackhole_ops);
    dst_release(&ort->u);
    *rp = rt;
    // The caller finds *rp null along with -ENOMEM, and so has nothing to release.
    if (!rt)
        return -ENOMEM;
    dst *d = &rt->u;
    atomic_set(&d->refcount, 1);
    d->use_count = 1;
    memcpy(d->metric_values, ort->u.metric_values, sizeof(d->metric_values));
    d->net_dev = ort->u.net_dev;
    dev_hold(d->net_dev);
    rt->route_key = ort->route_key;
    rt->route_idev = ort->route_idev;
    if (rt->route_idev)
        in_dev_hold(rt->route_idev);
    rt->route_flags = ort->route_flags;
    rt->route_type = ort->route_type;
    rt->route_dst = ort->route_dst;
    rt->route_src = ort->route_src;
    rt->route_iif = ort->route_iif;
    rt->route_gateway = ort->route_gateway;
    rt->route_prefsrc = ort->route_prefsrc;
    rt->route_peer = ort->route_peer;
    if (rt->route_peer)
        atomic_inc(&rt->route_peer->peer_refcount);
    rt->route_genid = route_genid(route_net(ort));
    // The copy is in no chain, so no later walk would free it. It is given to the sweep right
    // away, and the reference counted above keeps it until the holder is done.
    __dst_free(d);
    return 0;
}

// No output policy on the socket or in the namespace: the transform
// lookup would find none and keep the route.
static inline bool route_output_no_policy(net_namespace *net, sock *sk) {
    // Both places have to be empty: a socket can carry its own output policy while the namespace
    // has none.
    return !(sk && sk->xfrm_policies[XFRM_POLICY_OUT]) && !net->xfrm.policy_count[XFRM_POLICY_OUT];
}

// Puts the addresses that routing chose into the fields the caller left 0. Callers use the
// completed key, and policies are matched against it.
static inline void route_output_key_addrs(rt_cache_entry *rt, flow_key *key) {
    if (!key->src_ip)
        key->src_ip = rt->route_src;
    if (!key->dst_ip)
        key->dst_ip = rt->route_dst;
}

// The transform lookup of a routed flow with a transport protocol.
static int route_output_xfrm(net_namespace *net, rt_cache_entry **rp, flow_key *key, sock *sk,
                             int flags) {
    // Done before the policy test, so the key is completed even when no transform applies.
    route_output_key_addrs(*rp, key);
    if (route_output_no_policy(net, sk))
        return 0;
    // Hashed whole by the flow cache; IPv4 callers need not clear it.
    __builtin_memset(key->ipv6_space, 0, sizeof(key->ipv6_space));
    int err = __xfrm_lookup(net, (dst **)rp, key, sk, flags ? XFRM_LOOKUP_WAIT : 0);
    // Instead of failing, the lookup then succeeds with a copy of the route that discards packets.
    if (err == -EREMOTE)
        return route_blackhole_copy(rp);
    return err;
}

// A hit whose key names a transport protocol with a policy somewhere:
// the enable's pending softirqs run, then the transform lookup.
static __attribute__((noinline, used)) int route_output_hit_policy(net_namespace *net, rt_cache_entry **rp,
                                                            flow_key *key, sock *sk, int flags,
                                                            bool pending) asm("route_output_hit_policy");
static int route_output_hit_policy(net_namespace *net, rt_cache_entry **rp, flow_key *key, sock *sk, int flags,
                                   bool pending) {
    // The count was already lowered by the caller, so only the pending work remains to be run.
    if (unlikely(pending))
        local_bh_enable_pending();
    return route_output_xfrm(net, rp, key, sk, flags);
}

// Without a hit of the cache (bottom halves off when it was searched): the
// slow resolution, then the transform lookup for a key with a protocol.
static __attribute__((noinline, used)) int route_output_resolve(net_namespace *net, rt_cache_entry **rp,
                                                         flow_key *key, sock *sk, int flags,
                                                         bool searched) asm("route_output_resolve");
static int route_output_resolve(net_namespace *net, rt_cache_entry **rp, flow_key *key, sock *sk, int flags,
                                bool searched) {
    // Only a caller that searched the cache comes with bottom halves off; when caching is off the
    // search, and the disabling, were skipped.
    if (searched)
        local_bh_enable();
    int err = ip_route_output_slow(net, rp, key);
    // Without a protocol in the key no policy can be asked about, so the route is the final
    // answer.
    if (err || !key->ip_proto)
        return err;
    return route_output_xfrm(net, rp, key, sk, flags);
}

// A hit's enable that found softirqs pending: they run, and the lookup
// answers 0.
static __attribute__((noinline, used)) int route_output_hit_pending(void) asm("route_output_hit_pending");
static int route_output_hit_pending(void) {
    local_bh_enable_pending();
    return 0;
}


// The enable after a hit: a pending softirq's run is reached by a branch.
// The 0 is made opaque: the branches' ways look unreachable to the
// compiler, which would otherwise take the lookup to answer 0 always in
// its callers here.
static __always_inline int route_output_hit_enable(void) {
    if (unlikely(__local_bh_enable_lowered())) {
        // A plain branch leaves the return address as it was, so route_output_hit_pending returns
        // its 0 straight to the caller of the lookup. This holds only while the function it is
        // expanded in keeps no frame.
        asm volatile("b route_output_hit_pending" ::: "memory");
        __builtin_unreachable();
    }
    int ok = 0;
    asm("" : "+r"(ok));
    return ok;
}

// A hit whose key names a transport protocol: bottom halves on, the
// transform lookup, in line when no policy asks for one. Without a
// policy nothing waits across the enable's rare call.
static __always_inline int route_output_hit_xfrm(net_namespace *net, rt_cache_entry **rp, flow_key *key,
                                                 sock *sk, int flags) {
    // Lowers the count first and remembers whether softirqs wait; they run at the end of either
    // way.
    bool pending = __local_bh_enable_lowered();
    if (likely(route_output_no_policy(net, sk))) {
        route_output_key_addrs(*rp, key);
        if (unlikely(pending))
            local_bh_enable_pending();
        return 0;
    }
    return route_output_hit_policy(net, rp, key, sk, flags, pending);
}

// The output lookups with the transform step: __ip_route_output_key's
// steps in place, then the transform lookup for a key with a protocol.
static __always_inline int route_output_flow(net_namespace *net, rt_cache_entry **rp, flow_key *key,
                                             sock *sk, int flags) {
    // With caching off nothing is searched, so the last argument tells the resolver that bottom
    // halves are still on.
    if (!route_caching_on(net))
        return route_output_resolve(net, rp, key, sk, flags, false);
    local_bh_disable();
    rt_cache_entry *rt = route_output_find(net, key);
    if (!rt)
        return route_output_resolve(net, rp, key, sk, flags, true);
    *rp = rt;
    // Bottom halves are still off here; each of the two ways turns them on exactly once.
    if (key->ip_proto)
        return route_output_hit_xfrm(net, rp, key, sk, flags);
    local_bh_enable();
    return 0;
}

// route_output_flow without a socket, its rare ways left by a branch with
// the arguments in place, so that the hit keeps no frame; with no policy
// anywhere a hit with a protocol needs no transform lookup.
static __always_inline int route_output_key_flow(net_namespace *net, rt_cache_entry **rp, flow_key *key) {
    // Control does not come back from these branches: the function branched to returns to this
    // lookup's caller.
    if (!route_caching_on(net))
        LEAF_BRANCH6(route_output_resolve, net, rp, key, nullptr, 0, false);
    local_bh_disable();
    rt_cache_entry *rt = route_output_find(net, key);
    if (!rt)
        LEAF_BRANCH6(route_output_resolve, net, rp, key, nullptr, 0, true);
    *rp = rt;
    if (key->ip_proto) {
        // Lowering the bottom-half count is part of the argument list, so it has happened by the
        // time the branch is taken.
        if (unlikely(!route_output_no_policy(net, nullptr)))
            LEAF_BRANCH6(route_output_hit_policy, net, rp, key, nullptr, 0, __local_bh_enable_lowered());
        route_output_key_addrs(rt, key);
    }
    return route_output_hit_enable();
}

extern "C" int ip_route_output_flow(net_namespace *net, rt_cache_entry **rp, flow_key *key, sock *sk, int flags) {
    return route_output_flow(net, rp, key, sk, flags);
}
EXPORT_KSYM(ip_route_output_flow);

// ip_route_output_flow without a socket.
extern "C" __noinline int ip_route_output_key(net_namespace *net, rt_cache_entry **rp, flow_key *key) {
    return route_output_key_flow(net, rp, key);
}
EXPORT_KSYM(ip_route_output_key);

// Writes the four bytes of the address this host should show in an IPv4 option for a packet routed
// by rt. addr may be unaligned, hence the copy at the end.
extern "C" void route_source_for_option(u8 *addr, rt_cache_entry *rt) {
    __be32 src;
    if (!rt->route_key.in_ifindex) {
        src = rt->route_src;
    } else {
        // For an input entry the stored source is the remote sender, so the route is looked up
        // again for the local address it prefers. Without a route, an address of the outgoing
        // device that suits the gateway is taken.
        fib_lookup_result res = {};
        if (!ipv4_rules_lookup(route_net(rt), &rt->route_key, &res))
            src = res.fi->prefsrc ? res.fi->prefsrc : fib_result_prefsrc(&res);
        else
            src = inet_select_addr(rt->u.net_dev, rt->route_gateway, RT_SCOPE_UNIVERSE);
        fib_result_release(&res);
    }
    memcpy(addr, &src, 4);
}
EXPORT_KSYM(route_source_for_option);

// Route errors.

extern "C" int route_error_input(skbuff *skb) {
    rt_cache_entry *rt = skb_rtable(skb);
    // Stays negative for error codes with no ICMP counterpart; such packets are dropped without an
    // answer.
    int code = -1;
    switch (rt->u.error_code) {
    case EHOSTUNREACH:
        code = ICMP_HOST_UNREACH;
        break;
    case ENETUNREACH:
        code = ICMP_NET_UNREACH;
        break;
    case EACCES:
        code = ICMP_PKT_FILTERED;
        break;
    }
    if (code >= 0) {
        u32 now = (u32)jiffies;
        // A token bucket kept in the entry: one token per jiffy since the last packet, capped at
        // the burst. After a long silence five errors can go at the default settings, and from
        // then on one for each HZ tokens earned.
        u32 tokens = rt->u.icmp_tokens + (now - rt->u.icmp_refill_at);
        if (tokens > (u32)route_error_burst)
            tokens = (u32)route_error_burst;
        rt->u.icmp_refill_at = now;
        if (tokens >= (u32)route_error_cost) {
            tokens -= (u32)route_error_cost;
            icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
        }
        // Stored even if no error was sent, so that the time credited above is not lost.
        rt->u.icmp_tokens = tokens;
    }
    // The packet is consumed in every case, whether or not an error went out.
    kfree_skb(skb);
    return 0;
}
EXPORT_KSYM(route_error_input);

// Redirects.

extern "C" void route_send_redirect(skbuff *skb) {
    rt_cache_entry *rt = skb_rtable(skb);
    // Sends a redirect to the packet's source if the outgoing device permits it and the back-off
    // allows it. The packet stays the caller's.
    in_device *in_dev = __in_dev_get_rcu(rt->u.net_dev);
    if (!in_dev || !IN_DEV_ORCONF(in_dev, SEND_REDIRECTS))
        return;
    u32 now = (u32)jiffies;
    dst *d = &rt->u;
    // icmp_tokens counts the redirects sent, icmp_refill_at is the last.
    if (time_after(now, d->icmp_refill_at + (u32)route_redirect_silence))
        d->icmp_tokens = 0;
    if (d->icmp_tokens >= (u32)route_redirect_number) {
        // The host ignores them: stay silent until it has heard none for
        // a while.
        d->icmp_refill_at = now;
        return;
    }
    // The wait doubles with each redirect sent. At 100 ticks a second the load is 2 jiffies: the
    // second redirect waits more than 4, the third more than 8 and the ninth more than 512.
    if (d->icmp_tokens == 0 || time_after(now, d->icmp_refill_at + ((u32)route_redirect_load << d->icmp_tokens))) {
        icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, rt->route_gateway);
        d->icmp_refill_at = now;
        d->icmp_tokens++;
        // Logged once, at the moment the last permitted redirect has gone out.
        if (IN_DEV_ORCONF(in_dev, LOG_MARTIANS) && d->icmp_tokens == (u32)route_redirect_number && net_ratelimit())
            printk(KERN_WARNING "host %pI4/if%d ignores redirects for %pI4 to %pI4.\n", &rt->route_src,
                   rt->route_iif, &rt->route_dst, &rt->route_gateway);
    }
}
EXPORT_KSYM(route_send_redirect);

// The redirected copy of an output entry, through new_gw.
static rt_cache_entry *route_redirected_copy(const rt_cache_entry *rth, __be32 new_gw) {
    rt_cache_entry *rt = (rt_cache_entry *)dst_alloc(&ipv4_dst_ops);
    if (!rt)
        return nullptr;
    *rt = *rth;
    // The assignment above copied everything, including counts and links that belong to the old
    // entry alone. From here on these are reset, and each pointer that stays shared gets a
    // reference of its own.
    dst *d = &rt->u;
    d->use_count = 1;
    atomic_set(&d->refcount, 1);
    d->child_entry = nullptr;
    dev_hold(d->net_dev);
    if (rt->route_idev)
        in_dev_hold(rt->route_idev);
    d->retired = 0;
    d->last_use = (u32)jiffies;
    d->path_entry = d;
    // Cleared so that arp_bind_gateway looks for the new gateway's neighbour; with the old one
    // left in place, packets would still go to the old gateway.
    d->next_hop = nullptr;
    d->header_cache = nullptr;
    d->transform = nullptr;
    d->chain_next = nullptr;
    // The present generation, since the copy would otherwise count as stale if the original had
    // become so.
    rt->route_genid = route_genid(route_net(rth));
    rt->route_flags |= RF_REDIRECTED;
    rt->route_gateway = new_gw;
    if (rt->route_peer)
        atomic_inc(&rt->route_peer->peer_refcount);
    return rt;
}

// Replaces the cached output entries of (daddr, saddr) through old_gw on
// dev by copies through new_gw.
static void route_apply_redirect(net_namespace *net, __be32 old_gw, __be32 daddr, __be32 new_gw, __be32 saddr,
                                 net_device *dev) {
    // The same route may have been asked for with or without a source and with or without an
    // interface. The four combinations are four cache keys, each in its own bucket.
    const __be32 skeys[2] = { saddr, 0 };
    const int ikeys[2] = { dev->ifindex, 0 };
    for (__be32 skey : skeys)
        for (int ikey : ikeys) {
            unsigned hash = route_hash(daddr, skey, ikey, route_genid(net));
            rt_cache_entry *rth;
            rcu_read_lock_bh();
            for (rth = route_hash_table[hash]; rth; rth = route_next(rth)) {
                const flow_key *k = &rth->route_key;
                if (k->dst_ip == daddr && k->src_ip == skey && k->out_ifindex == ikey && !k->in_ifindex &&
                    !route_expired(rth) && route_net(rth) == net)
                    break;
            }
            // The key alone is not enough: the entry must have resolved to these addresses and go
            // through the gateway that sent the redirect, on the device it came in by. Anything
            // else is not that gateway's to change.
            if (rth && (rth->route_dst != daddr || rth->route_src != saddr || rth->u.error_code ||
                        rth->route_gateway != old_gw || rth->u.net_dev != dev))
                rth = nullptr;
            // Held before the read side ends, since the work below runs with no lock.
            if (rth)
                dst_hold(&rth->u);
            rcu_read_unlock_bh();
            if (!rth)
                continue;
            rt_cache_entry *rt = route_redirected_copy(rth, new_gw);
            if (!rt) {
                ip_rt_put(rth);
                return;
            }
            // The redirect itself shows that the old gateway is alive.
            if (rth->u.next_hop)
                rth->u.next_hop->confirmed_at = jiffies;
            neighbour *n = arp_bind_gateway(rt) ? nullptr : rt->u.next_hop;
            // A gateway whose link address is not known yet is not switched to. Its resolution is
            // started and the old route stays, so a later redirect can succeed.
            if (!n || !(n->state & NUD_VALID)) {
                if (n)
                    neigh_event_send(n, nullptr);
                ip_rt_put(rth);
                route_drop(rt);
                continue;
            }
            // Announced while both entries exist, as listeners get pointers to the two of them.
            netevent_redirect ev = { &rth->u, &rt->u };
            call_netevent_notifiers(NETEVENT_REDIRECT, &ev);
            // Also gives back the reference taken on rth above.
            route_cache_delete(hash, rth);
            // Interning returns a held entry, possibly not the one passed in. Nobody here uses it,
            // so the reference goes back at once; on failure it is already gone.
            if (!route_cache_intern(hash, rt, &rt, nullptr))
                ip_rt_put(rt);
        }
}

extern "C" void route_redirect_received(__be32 old_gw, __be32 daddr, __be32 new_gw, __be32 saddr,
                                        net_device *dev) {
    // Handles an ICMP redirect from old_gw that names new_gw for traffic from saddr to daddr. It
    // is either applied to the cached entries or, if logging is on, reported as ignored.
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return;
    net_namespace *net = dev_net(dev);
    // A forwarding device needs the global and the device setting to allow redirects; for a plain
    // host one of them is enough.
    bool accepts = IN_DEV_CONF_GET(in_dev, FORWARDING) ? IN_DEV_ANDCONF(in_dev, ACCEPT_REDIRECTS)
                                                       : IN_DEV_ORCONF(in_dev, ACCEPT_REDIRECTS);
    // Redirects live only in cached entries, so with caching off there is nothing they could
    // change.
    bool ok = new_gw != old_gw && accepts && !ipv4_is_multicast(new_gw) && !ipv4_is_lbcast(new_gw) &&
              !ipv4_is_zeronet(new_gw) && route_caching_on(net);
    // Off shared media the new gateway has to be on the same subnet as the old one. On shared
    // media subnets do not tell, and an ordinary unicast address is all that is asked.
    if (ok && !IN_DEV_ORCONF(in_dev, SHARED_MEDIA)) {
        if (!inet_on_link(in_dev, new_gw, old_gw))
            ok = false;
        else if (IN_DEV_ORCONF(in_dev, SECURE_REDIRECTS) && fib_gateway_in_use(new_gw, dev))
            ok = false;
    } else if (ok && inet_addr_type(net, new_gw) != RTN_UNICAST) {
        ok = false;
    }
    if (ok) {
        route_apply_redirect(net, old_gw, daddr, new_gw, saddr, dev);
        return;
    }
    // Reached only by refused redirects.
    if (IN_DEV_ORCONF(in_dev, LOG_MARTIANS) && net_ratelimit())
        printk(KERN_INFO "Redirect from %pI4 on %s about %pI4 ignored.\n  Advised path = %pI4 -> %pI4\n", &old_gw,
               dev->name, &new_gw, &saddr, &daddr);
}
EXPORT_KSYM(route_redirect_received);

// Path MTU.

static const u16 route_mtu_plateaus[] = { 32000, 17914, 8166, 4352, 2002, 1492, 576, 296, 216, 128 };

// The next lower common MTU, for routers that do not report theirs. The comparison is strict: 1500
// gives 1492, and 1492 gives 576. It relies on the table being in falling order; below its last
// value the answer is 68, the smallest MTU IPv4 allows.
static u16 route_guess_mtu(u16 old_mtu) {
    for (u16 p : route_mtu_plateaus)
        if (old_mtu > p)
            return p;
    return 68;
}

static void route_set_expires(dst *d, int timeout) {
    u32 expires = (u32)jiffies + (u32)timeout;
    // 0 in expires_at means that there is no expiry, so a sum that wraps to exactly 0 is moved by
    // one tick.
    if (!expires)
        expires = 1;
    // An earlier expiry stands; a later one never prolongs the entry's life.
    if (!d->expires_at || time_before(expires, d->expires_at))
        d->expires_at = expires;
}

// A new MTU below min_pmtu is raised to it and locked; the MTU stored.
static u32 route_store_mtu(rt_cache_entry *rt, u32 mtu) {
    // A reported 300 is stored as 552 at the default setting. The lock bit makes
    // route_pmtu_from_icmp and route_lower_pmtu leave the entry alone from then on.
    if (mtu < (u32)route_min_pmtu) {
        mtu = (u32)route_min_pmtu;
        rt->u.metric_values[RTAX_LOCK - 1] |= 1u << RTAX_MTU;
    }
    rt->u.metric_values[RTAX_MTU - 1] = mtu;
    // The way may improve again, so the learned value is kept for a limited time: the entry
    // expires, and the next lookup starts over with the route's own MTU.
    route_set_expires(&rt->u, route_mtu_expires);
    return mtu;
}

// Applies a "fragmentation needed" report to the cached output routes of the quoted datagram.
// quoted has to hold at least the 20 bytes of an IPv4 header. Returns the MTU the sender should
// use, or 0 when path MTU discovery is turned off.
extern "C" u16 route_pmtu_from_icmp(net_namespace *net, const void *quoted, u16 new_mtu, net_device *dev) {
    if (sysctl_ip_no_pmtu_disc)
        return 0;
    // The quoted header: version and length at 0, total length at 2,
    // source at 12, destination at 16.
    const u8 *h = (const u8 *)quoted;
    // Read byte by byte in network order, so neither the alignment of the quote nor the host's
    // byte order matters.
    u16 old_mtu = (u16)(h[2] << 8 | h[3]);
    unsigned hlen = (h[0] & 15) * 4u;
    __be32 saddr, daddr;
    memcpy(&saddr, h + 12, 4);
    memcpy(&daddr, h + 16, 4);
    // As for redirects, one flow can be cached under four keys; here every matching entry in each
    // chain is updated, not just the first.
    const int ikeys[2] = { dev->ifindex, 0 };
    const __be32 skeys[2] = { saddr, 0 };
    u16 est_mtu = 0;
    for (int ikey : ikeys)
        for (__be32 skey : skeys) {
            rcu_read_lock_bh();
            for (rt_cache_entry *rt = route_hash_table[route_hash(daddr, skey, ikey, route_genid(net))]; rt;
                 rt = route_next(rt)) {
                const flow_key *k = &rt->route_key;
                // Passes over input entries, entries resolved to other addresses, stale ones and
                // those whose MTU is locked.
                if (k->dst_ip != daddr || k->src_ip != skey || k->out_ifindex != ikey || k->in_ifindex ||
                    rt->route_dst != daddr || rt->route_src != saddr || route_mtu_locked(rt) ||
                    route_net(rt) != net || route_expired(rt))
                    continue;
                u32 cur = dst_metric(&rt->u, RTAX_MTU);
                u16 mtu = new_mtu;
                // A report under 68, or one not smaller than the datagram that did not fit, cannot
                // be right and is replaced by a guess. A report of 1500 about a 1500-byte datagram
                // gives 1492.
                if (new_mtu < 68 || new_mtu >= old_mtu) {
                    // A router that reports 0 may have quoted the length of
                    // the whole datagram as it left.
                    if (!mtu && old_mtu >= cur && old_mtu >= 68 + hlen)
                        old_mtu = (u16)(old_mtu - hlen);
                    mtu = route_guess_mtu(old_mtu);
                }
                // An equal value changes nothing in the entry but still counts as the estimate. A
                // larger one is ignored, as a report can only lower the MTU.
                if (mtu <= cur) {
                    if (mtu < cur) {
                        if (rt->u.next_hop)
                            rt->u.next_hop->confirmed_at = jiffies;
                        // The stored value may have been raised to the minimum, and that is the
                        // one to return.
                        mtu = (u16)route_store_mtu(rt, mtu);
                    }
                    est_mtu = mtu;
                }
            }
            rcu_read_unlock_bh();
        }
    // Without a matching entry the reported value goes back as it came.
    return est_mtu ? est_mtu : new_mtu;
}
EXPORT_KSYM(route_pmtu_from_icmp);

extern "C" void route_lower_pmtu(dst *d, u32 mtu) {
    rt_cache_entry *rt = (rt_cache_entry *)d;
    // Only a real decrease counts, to no less than 68 and not on a locked entry. Listeners are
    // told only when something was stored.
    if (dst_metric(d, RTAX_MTU) > mtu && mtu >= 68 && !route_mtu_locked(rt)) {
        route_store_mtu(rt, mtu);
        call_netevent_notifiers(NETEVENT_PMTU_UPDATE, d);
    }
}
EXPORT_KSYM(route_lower_pmtu);

extern "C" void route_link_failure(skbuff *skb) {
    // Sent before the route is touched, since icmp_send works from the packet and its route.
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
    rt_cache_entry *rt = skb_rtable(skb);
    if (rt)
        route_set_expires(&rt->u, 0);
}
EXPORT_KSYM(route_link_failure);

// Called with a reference on a route that does not seem to work. Returns the same entry, reference
// included, if there is no reason to doubt it. Otherwise the reference is given back and null is
// returned, and the caller has to look up again.
extern "C" dst *route_negative_advice(dst *d) {
    rt_cache_entry *rt = (rt_cache_entry *)d;
    if (!rt)
        return nullptr;
    if (d->retired > 0) {
        ip_rt_put(rt);
        return nullptr;
    }
    // Learned state, a redirect or a limited MTU, may be what went wrong, so such an entry is
    // removed from the cache and not merely released.
    if ((rt->route_flags & RF_REDIRECTED) || d->expires_at) {
        const flow_key *k = &rt->route_key;
        // The hash is that of an output key. If the generation has moved on, the entry is not
        // found in this bucket, but the reference is given back all the same.
        route_cache_delete(route_hash(k->dst_ip, k->src_ip, k->out_ifindex, route_genid(route_net(rt))), rt);
        return nullptr;
    }
    return d;
}
EXPORT_KSYM(route_negative_advice);

// The secret timer.

static void route_secret_fire(unsigned long data) {
    net_namespace *net = (net_namespace *)data;
    // The handler only moves the generation; the unlinking is left to later walks, which keeps the
    // time spent in the timer short.
    route_cache_invalidate(net);
    mod_timer(&net->route_secret_timer, jiffies + route_secret_interval);
}

// The timer must not be pending on entry. The new time counts from the previous expiry, so
// rebuilding early lengthens the wait by a full interval.
static void route_secret_restart(net_namespace *net) {
    if (!route_secret_interval)
        return;
    net->route_secret_timer.expires += route_secret_interval;
    add_timer(&net->route_secret_timer);
}

static int route_secret_timer_init(net_namespace *net) {
    u32 p = (u32)num_physpages, j = (u32)jiffies;
    // A starting point that differs between boots and namespaces, so that the hash salt does too;
    // later steps are random.
    atomic_set(&net->route_generation, (int)(p ^ (p >> 8) ^ j ^ (j >> 7)));
    net->route_rebuild_count = 0;
    // Deferrable, so an idle processor is not woken just to change the generation. It is set up
    // even when the interval is 0, as other functions here delete or re-time it without asking.
    init_timer_deferrable(&net->route_secret_timer);
    net->route_secret_timer.function = route_secret_fire;
    net->route_secret_timer.data = (unsigned long)net;
    if (route_secret_interval) {
        // The first run comes after one to two intervals, spread at random so that the namespaces
        // do not all invalidate at once.
        net->route_secret_timer.expires = jiffies + random32() % (u32)route_secret_interval + route_secret_interval;
        add_timer(&net->route_secret_timer);
    }
    return 0;
}

// Waits for a running handler, which would otherwise start the timer again inside a namespace that
// is going away.
static void route_secret_timer_exit(net_namespace *net) { del_timer_sync(&net->route_secret_timer); }

// A new secret interval re-times every namespace's timer.
static void route_secret_retime(int old_value, int new_value) {
    if (old_value == new_value)
        return;
    // Keeps the list of namespaces from changing during the walk.
    rtnl_lock();
    net_namespace *net;
    for_each_net(net) {
        timer_list *t = &net->route_secret_timer;
        // Both values are read before the timer is taken off, which would lose them.
        bool pending = timer_pending(t);
        long left = (long)(t->expires - jiffies);
        del_timer_sync(t);
        if (!new_value)
            continue;
        // A timer that was not running, as after an interval of 0, starts with the whole new
        // interval.
        long delay = new_value;
        // The time already waited counts. With 200 of 600 seconds left and a new interval of 500,
        // 100 remain; with 300 the sum is negative and the timer fires at once.
        if (pending)
            delay = left >= 1 ? max(left + new_value - old_value, 0L) : 0;
        mod_timer(t, jiffies + (unsigned long)delay);
    }
    rtnl_unlock();
}

static int route_secret_interval_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                         loff_t *ppos) {
    // Remembered before the handler overwrites the variable, as re-timing needs both values.
    int old_value = route_secret_interval;
    int err = proc_dointvec_jiffies(table, write, buffer, lenp, ppos);
    if (!err && write)
        route_secret_retime(old_value, route_secret_interval);
    return err;
}

static int route_secret_interval_strategy(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                                          size_t newlen) {
    int old_value = route_secret_interval;
    int err = sysctl_jiffies(table, oldval, oldlenp, newval, newlen);
    // Re-times only if a new value was really passed in and taken; a pure read goes through here
    // too.
    if (err > 0 && newval && newlen)
        route_secret_retime(old_value, route_secret_interval);
    return err;
}

// The flush entry, one per namespace.

static int route_flush_handler(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
    // Writing is the only operation; what is written is the delay for route_cache_flush.
    if (!write)
        return -EINVAL;
    int delay = 0;
    // The value is parsed into a local variable through a copy of the table entry, so two writers
    // at the same time do not share storage.
    sysctl_table value = *table;
    value.data = &delay;
    value.max_length = sizeof(delay);
    int err = proc_dointvec(&value, write, buffer, lenp, ppos);
    if (err)
        return err;
    // The entry's extra_a names the namespace, so a write flushes only the caller's own.
    route_cache_flush((net_namespace *)table->extra_a, delay);
    return 0;
}

static int route_flush_strategy(sysctl_table *table, void *, size_t *, void *newval, size_t newlen) {
    if (!newval)
        return -EINVAL;
    if (newlen != sizeof(int))
        return -EINVAL;
    int delay;
    if (copy_from_user(&delay, newval, sizeof(delay)))
        return -EFAULT;
    route_cache_flush((net_namespace *)table->extra_a, delay);
    // Tells the sysctl code that the value has been dealt with and needs no storing.
    return 1;
}

// Used directly by the initial namespace; the others get a copy with their own namespace in
// extra_a. The empty entry ends the table.
static sysctl_table route_flush_table[] = {
    { .binary_id = 1,
      .name = "flush",
      .mode = 0200,
      .text_handler = route_flush_handler,
      .binary_strategy = route_flush_strategy,
      .extra_a = &init_net },
    {},
};

static const sysctl_path net_ipv4_route_path[] = { { "net", 3 }, { "ipv4", 5 }, { "route", 18 }, {} };

static sysctl_table *route_table_copy(const sysctl_table *t, size_t size) {
    sysctl_table *c = (sysctl_table *)kmalloc(size, GFP_KERNEL);
    if (c)
        memcpy(c, t, size);
    return c;
}

static int route_flush_sysctl_init(net_namespace *net) {
    // The limit of emergency rebuilds before caching stops (the setting
    // "rt_cache_rebuild_count" of net/ipv4).
    net->route_rebuild_limit = 4;
    sysctl_table *flush = route_flush_table;
    // Every other namespace needs a table of its own, because extra_a differs.
    if (net != &init_net) {
        flush = route_table_copy(route_flush_table, sizeof(route_flush_table));
        if (!flush)
            return -ENOMEM;
        flush[0].extra_a = net;
    }
    net->route_flush_table = register_net_sysctl_table(net, net_ipv4_route_path, flush);
    if (!net->route_flush_table) {
        // Only a copy may be freed; the initial namespace uses the static table.
        if (net != &init_net)
            kfree(flush);
        return -ENOMEM;
    }
    return 0;
}

static void route_flush_sysctl_exit(net_namespace *net) {
    // Read before the unregistering, after which the header must not be used any more.
    sysctl_table *flush = net->route_flush_table->caller_table;
    unregister_net_sysctl_table(net->route_flush_table);
    if (net != &init_net)
        kfree(flush);
}

// The tunables.

#define ROUTE_INT(id, nm, var, handler, strategy)                                                         \
    { .binary_id = id, .name = nm, .data = &var, .max_length = sizeof(int), .mode = 0644,               \
      .text_handler = handler, .binary_strategy = strategy }

// One set of tunables for all namespaces, as the variables are global. gc_min_interval appears
// twice for one variable, once in seconds and once in milliseconds. The limit of entries,
// gc_thresh, lives in ipv4_dst_ops.
static sysctl_table route_tunables[] = {
    { .binary_id = 4,
      .name = "gc_thresh",
      .data = &ipv4_dst_ops.gc_limit,
      .max_length = sizeof(int),
      .mode = 0644,
      .text_handler = proc_dointvec },
    ROUTE_INT(5, "max_size", route_max_size, proc_dointvec, nullptr),
    ROUTE_INT(6, "gc_min_interval", route_gc_min_interval, proc_dointvec_jiffies, sysctl_jiffies),
    ROUTE_INT(19, "gc_min_interval_ms", route_gc_min_interval, proc_dointvec_ms_jiffies, sysctl_ms_jiffies),
    ROUTE_INT(7, "gc_timeout", route_gc_timeout, proc_dointvec_jiffies, sysctl_jiffies),
    ROUTE_INT(8, "gc_interval", route_gc_interval, proc_dointvec_jiffies, sysctl_jiffies),
    ROUTE_INT(9, "redirect_load", route_redirect_load, proc_dointvec, nullptr),
    ROUTE_INT(10, "redirect_number", route_redirect_number, proc_dointvec, nullptr),
    ROUTE_INT(11, "redirect_silence", route_redirect_silence, proc_dointvec, nullptr),
    ROUTE_INT(12, "error_cost", route_error_cost, proc_dointvec, nullptr),
    ROUTE_INT(13, "error_burst", route_error_burst, proc_dointvec, nullptr),
    ROUTE_INT(14, "gc_elasticity", route_gc_elasticity, proc_dointvec, nullptr),
    ROUTE_INT(15, "mtu_expires", route_mtu_expires, proc_dointvec_jiffies, sysctl_jiffies),
    ROUTE_INT(16, "min_pmtu", route_min_pmtu, proc_dointvec, nullptr),
    ROUTE_INT(17, "min_adv_mss", route_min_adv_mss, proc_dointvec, nullptr),
    ROUTE_INT(18, "secret_interval", route_secret_interval, route_secret_interval_handler,
              route_secret_interval_strategy),
    {},
};

// /proc/net/rt_cache: the reader's namespace's entries of the generation
// current when the listing began, bucket by bucket from the top, each
// bucket read with bottom halves off.

#define ROUTE_SEQ_START ((void *)1)

// State of one open listing. The namespace part has to come first, where seq_open_net expects it.
// The bucket number counts down, and the generation is fixed at the start so that one listing does
// not mix two.
struct route_seq_iter {
    net_seq_private p;
    int bucket;
    u32 genid;
};

static bool route_seq_shown(seq_file *seq, const rt_cache_entry *rt) {
    route_seq_iter *st = (route_seq_iter *)seq->private_data;
    return route_net(rt) == seq_file_net(seq) && rt->route_genid == st->genid;
}

// Returns the first entry to be shown, with bottom halves left off to protect it; when there is
// none, they are on again. All steps of the listing keep to this: off exactly while an entry is
// held in hand.
static rt_cache_entry *route_seq_first(seq_file *seq) {
    route_seq_iter *st = (route_seq_iter *)seq->private_data;
    for (st->bucket = (int)route_hash_mask; st->bucket >= 0; --st->bucket) {
        if (!READ_ONCE(route_hash_table[st->bucket]))
            continue;
        local_bh_disable();
        for (rt_cache_entry *r = rcu_dereference(route_hash_table[st->bucket]); r; r = route_next(r))
            if (route_seq_shown(seq, r))
                return r;
        local_bh_enable();
    }
    return nullptr;
}

static rt_cache_entry *route_seq_next_entry(seq_file *seq, rt_cache_entry *r) {
    route_seq_iter *st = (route_seq_iter *)seq->private_data;
    // Has to be called with bottom halves off. They are turned on between buckets, so a long
    // listing does not block softirqs throughout, and are on when null is returned.
    r = route_next(r);
    while (!r) {
        local_bh_enable();
        do {
            if (--st->bucket < 0)
                return nullptr;
        } while (!READ_ONCE(route_hash_table[st->bucket]));
        local_bh_disable();
        r = rcu_dereference(route_hash_table[st->bucket]);
    }
    return r;
}

static rt_cache_entry *route_seq_next_shown(seq_file *seq, rt_cache_entry *r) {
    while ((r = route_seq_next_entry(seq, r)))
        if (route_seq_shown(seq, r))
            return r;
    return nullptr;
}

static void *route_seq_start(seq_file *seq, loff_t *pos) {
    route_seq_iter *st = (route_seq_iter *)seq->private_data;
    // Position 0 is the heading and also the moment at which the generation is chosen; later reads
    // of the same file keep it.
    if (!*pos) {
        st->genid = route_genid(seq_file_net(seq));
        return ROUTE_SEQ_START;
    }
    rt_cache_entry *r = route_seq_first(seq);
    // Entry n of the listing is at position n, so position 3 takes the first entry and two steps
    // more. Each read walks from the beginning, and entries added or removed meanwhile shift the
    // rest.
    for (loff_t n = *pos - 1; r && n; n--)
        r = route_seq_next_shown(seq, r);
    return r;
}

static void *route_seq_next(seq_file *seq, void *v, loff_t *pos) {
    ++*pos;
    return v == ROUTE_SEQ_START ? route_seq_first(seq) : route_seq_next_shown(seq, (rt_cache_entry *)v);
}

static void route_seq_stop(seq_file *, void *v) {
    // With null the walk has already turned bottom halves on, and with the heading they were never
    // off.
    if (v && v != ROUTE_SEQ_START)
        local_bh_enable();
}

static int route_seq_show(seq_file *seq, void *v) {
    if (v == ROUTE_SEQ_START) {
        // Every line is padded to 127 characters and a newline, so the listing consists of records
        // of equal length.
        seq_printf(seq, "%-127s\n",
                   "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\t"
                   "HHUptod\tSpecDst");
        return 0;
    }
    rt_cache_entry *r = (rt_cache_entry *)v;
    const dst *d = &r->u;
    const header_cache_entry *hh = d->header_cache;
    u32 advmss = dst_metric(d, RTAX_ADVMSS);
    int len;
    // The MTU column is the advertised segment size plus 40 header bytes, or 0 when that is unset.
    // Without a cached link header the two columns about it show -1 and 0. The closing %n stores
    // the length written so far for the padding below.
    seq_printf(seq, "%s\t%08lX\t%08lX\t%8X\t%d\t%u\t%d\t%08lX\t%d\t%u\t%u\t%02X\t%d\t%1d\t%08X%n",
               d->net_dev ? d->net_dev->name : "*", (unsigned long)r->route_dst, (unsigned long)r->route_gateway,
               r->route_flags, atomic_read(&d->refcount), (unsigned)d->use_count, 0, (unsigned long)r->route_src,
               advmss ? (int)advmss + 40 : 0, dst_metric(d, RTAX_WINDOW),
               (dst_metric(d, RTAX_RTT) >> 3) + dst_metric(d, RTAX_RTTVAR), r->route_key.tos_bits,
               hh ? atomic_read(&hh->cache_refs) : -1, hh ? (hh->cache_output == dev_queue_xmit) : 0,
               r->route_prefsrc, &len);
    seq_printf(seq, "%*s\n", 127 - len, "");
    return 0;
}

static const seq_iter_ops route_seq_ops = {
    .start = route_seq_start,
    .stop = route_seq_stop,
    .next = route_seq_next,
    .show = route_seq_show,
};

static int route_seq_open(inode *ino, file *f) {
    return seq_open_net(ino, f, &route_seq_ops, sizeof(route_seq_iter));
}

static const file_operations route_seq_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = route_seq_open,
    .release = seq_release_net,
};

// /proc/net/stat/rt_cache: the entry count and the counters of the one
// processor.
static int route_stat_show(seq_file *seq, void *) {
    const route_cache_stats *s = &route_stats;
    // The headings, the format and the arguments below have to keep the same order, since nothing
    // but position ties a number to its name.
    seq_puts(seq, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst in_martian_src  "
                  "out_hit out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss gc_dst_overflow "
                  "in_hlist_search out_hlist_search\n");
    seq_printf(seq,
               "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
               route_live_entries(), s->in_hit, s->in_slow_tot, s->in_slow_mc, s->in_no_route, s->in_brd,
               s->in_martian_dst, s->in_martian_src, s->out_hit, s->out_slow_tot, s->out_slow_mc, s->gc_total,
               s->gc_ignored, s->gc_goal_miss, s->gc_dst_overflow, s->in_hlist_search, s->out_hlist_search);
    return 0;
}

static int route_stat_open(inode *, file *f) { return single_open(f, route_stat_show, nullptr); }

static const file_operations route_stat_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = route_stat_open,
    .release = single_release,
};

static int route_proc_init(net_namespace *net) {
    if (!proc_net_fops_create(net, "rt_cache", 0444, &route_seq_fops))
        return -ENOMEM;
    if (!proc_create("rt_cache", 0444, net->proc_net_stat, &route_stat_fops)) {
        // Takes back the first file, so a failed start leaves nothing behind.
        proc_net_remove(net, "rt_cache");
        return -ENOMEM;
    }
    return 0;
}

static void route_proc_exit(net_namespace *net) {
    remove_proc_entry("rt_cache", net->proc_net_stat);
    proc_net_remove(net, "rt_cache");
}

// Routing netlink's route query (type 26) and the dump of cached routes.

static bool route_is_input(const rt_cache_entry *rt) { return rt->route_key.in_ifindex != 0; }

// Writes the route in skb->route as one netlink message at the end of skb. Returns a positive
// length, or -EMSGSIZE with skb as it was before. The packet's reference on the route is only
// borrowed.
extern "C" int route_fill_message(skbuff *skb, u32 portid, u32 seq, unsigned flags) {
    rt_cache_entry *rt = skb_rtable(skb);
    if (skb_is_nonlinear(skb) || skb_tailroom(skb) < (int)(NLMSG_HDRLEN + sizeof(rtmsg)))
        return -EMSGSIZE;
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, RTM_NEWROUTE, sizeof(rtmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    rtmsg *r = (rtmsg *)nlmsg_data(nlh);
    memset(r, 0, sizeof(*r));
    r->rtm_family = AF_INET;
    // A cached route is for one single destination address.
    r->rtm_dst_len = 32;
    r->rtm_tos = rt->route_key.tos_bits;
    r->rtm_table = RT_TABLE_MAIN;
    r->rtm_type = (u8)rt->route_type;
    // Only the upper half of the entry's flags is passed on. The cloned flag tells the reader that
    // this is a cache entry and not a configured route.
    r->rtm_flags = (rt->route_flags & 0xffff0000) | RTM_F_CLONED;
    if (rt->route_flags & RF_NOTIFY)
        r->rtm_flags |= RTM_F_NOTIFY;
    dst *d = &rt->u;
    inet_peer *peer = rt->route_peer;
    u32 ts = 0, tsage = 0;
    if (peer && peer->peer_tcp_ts_time) {
        ts = peer->peer_tcp_ts;
        tsage = (u32)get_seconds() - peer->peer_tcp_ts_time;
    }
    // Time left until the expiry, negative once it has passed and 0 when there is none.
    long expires = d->expires_at ? (long)(d->expires_at - (u32)jiffies) : 0;
    if (nla_put_u32(skb, RTA_TABLE, RT_TABLE_MAIN) < 0 || nla_put_u32(skb, RTA_DST, rt->route_dst) < 0)
        goto full;
    if (rt->route_key.src_ip) {
        r->rtm_src_len = 32;
        if (nla_put_u32(skb, RTA_SRC, rt->route_key.src_ip) < 0)
            goto full;
    }
    if (d->net_dev && nla_put_u32(skb, RTA_OIF, (u32)d->net_dev->ifindex) < 0)
        goto full;
    // For an input route this is the local address chosen for replies. For an output route the
    // source is reported only when routing chose one the key did not ask for.
    if (route_is_input(rt)) {
        if (nla_put_u32(skb, RTA_PREFSRC, rt->route_prefsrc) < 0)
            goto full;
    } else if (rt->route_src != rt->route_key.src_ip && nla_put_u32(skb, RTA_PREFSRC, rt->route_src) < 0) {
        goto full;
    }
    // Equal addresses mean that the destination is on the link and there is no gateway to report.
    if (rt->route_gateway != rt->route_dst && nla_put_u32(skb, RTA_GATEWAY, rt->route_gateway) < 0)
        goto full;
    if (rtnetlink_put_metrics(skb, d->metric_values) < 0)
        goto full;
    if (rt->route_key.in_ifindex && nla_put_u32(skb, RTA_IIF, (u32)rt->route_key.in_ifindex) < 0)
        goto full;
    if (rtnl_put_cacheinfo(skb, d, peer ? peer->peer_ident : 0, ts, tsage, expires, d->error_code) < 0)
        goto full;
    return nlmsg_end(skb, nlh);
full:
    // Cuts the unfinished message off, so that a dump ends with its last complete entry.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}
EXPORT_KSYM(route_fill_message);

// Attributes 1-7 and 11 are 32-bit values, 8 nested, 9 at least 8 bytes.
static const nla_policy route_query_policy[RTA_MAX + 1] = {
    [RTA_DST] = { NLA_U32, 0 },      [RTA_SRC] = { NLA_U32, 0 },      [RTA_IIF] = { NLA_U32, 0 },
    [RTA_OIF] = { NLA_U32, 0 },      [RTA_GATEWAY] = { NLA_U32, 0 },  [RTA_PRIORITY] = { NLA_U32, 0 },
    [RTA_PREFSRC] = { NLA_U32, 0 },  [RTA_METRICS] = { NLA_NESTED, 0 }, [RTA_MULTIPATH] = { NLA_UNSPEC, 8 },
    [10] = {},                       [RTA_FLOW] = { NLA_U32, 0 },
};

// A missing attribute reads as 0, which the lookups take as "not given".
static u32 route_query_u32(nlattr **tb, int type) { return tb[type] ? nla_get_u32(tb[type]) : 0; }

// Answers one route query. The reply buffer also serves as the packet to be routed, and its route
// reference is released when the buffer is freed or sent.
extern "C" int route_netlink_get(skbuff *in_skb, nlmsghdr *nlh, void *) {
    net_namespace *net = sock_net(in_skb->owner_sock);
    if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(rtmsg))
        return -EINVAL;
    nlattr *tb[RTA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, route_query_policy);
    if (err < 0)
        return err;
    const rtmsg *req = (const rtmsg *)nlmsg_data(nlh);
    skbuff *skb = alloc_skb(3680, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    // The lookup for a multicast group reads the protocol from the header, so the empty packet
    // gets one.
    ip_hdr(skb)->protocol = IPPROTO_ICMP;
    skb_reserve(skb, 52); // link and IPv4 header room
    __be32 dst = route_query_u32(tb, RTA_DST), src = route_query_u32(tb, RTA_SRC);
    u32 iif = route_query_u32(tb, RTA_IIF);
    rt_cache_entry *rt = nullptr;
    // With an input interface the question is how a packet arriving there would be routed; without
    // one, how this host would send.
    if (iif) {
        net_device *dev = __dev_get_by_index(net, (int)iif);
        if (!dev) {
            err = -ENODEV;
            goto out;
        }
        skb->protocol = htons(ETH_P_IP);
        skb->dev = dev;
        // ip_route_input takes no lock itself and relies on this.
        local_bh_disable();
        err = ip_route_input(skb, dst, src, req->rtm_tos, dev);
        local_bh_enable();
        rt = skb_rtable(skb);
        // An unreachable destination was found as an entry with an error; the asker gets that
        // error instead of the entry.
        if (!err && rt->u.error_code)
            err = -rt->u.error_code;
    } else {
        flow_key key = {};
        key.out_ifindex = (s32)route_query_u32(tb, RTA_OIF);
        key.dst_ip = dst;
        key.src_ip = src;
        key.tos_bits = req->rtm_tos;
        err = ip_route_output_key(net, &rt, &key);
        if (!err)
            skb->route = &rt->u;
    }
    if (err)
        goto out;
    // Marks the cached entry itself, which then counts as one with learned state when entries are
    // evicted or aged.
    if (req->rtm_flags & RTM_F_NOTIFY)
        rt->route_flags |= RF_NOTIFY;
    err = route_fill_message(skb, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, 0);
    // The buffer belongs to rtnl_unicast from here on; the error ways below free it.
    if (err > 0)
        return rtnl_unicast(skb, net, NETLINK_CB(in_skb)->portid);
    if (!err)
        err = -EMSGSIZE;
out:
    kfree_skb(skb);
    return err;
}
EXPORT_KSYM(route_netlink_get);

// args[0] the bucket to resume at, args[1] the entry within it.
extern "C" int route_netlink_dump(skbuff *skb, netlink_dump_state *cb) {
    net_namespace *net = sock_net(skb->owner_sock);
    int s_h = max((int)cb->args[0], 0), s_idx = (int)cb->args[1];
    int h, idx = 0;
    // The entry index applies only to the bucket the last call stopped in; later buckets start at
    // 0.
    for (h = s_h; h <= (int)route_hash_mask; h++, s_idx = 0) {
        if (!READ_ONCE(route_hash_table[h]))
            continue;
        local_bh_disable();
        idx = 0;
        // idx counts all entries of the chain, also the ones passed over, so it names a place in
        // the chain. If the chain changes between two calls, an entry may be repeated or missed.
        for (rt_cache_entry *rt = rcu_dereference(route_hash_table[h]); rt; rt = route_next(rt), idx++) {
            if (route_net(rt) != net || idx < s_idx || route_expired(rt))
                continue;
            // route_fill_message takes the route from the buffer, so each entry is put there for
            // the call. It is taken out again afterwards, or freeing the buffer would release it
            // once more.
            dst_hold(&rt->u);
            skb->route = &rt->u;
            int err = route_fill_message(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI);
            skb->route = nullptr;
            dst_release(&rt->u);
            // The buffer is full. The saved position is that of the entry that did not fit, so the
            // next call begins with it.
            if (err <= 0) {
                local_bh_enable();
                goto done;
            }
        }
        local_bh_enable();
    }
done:
    // After the last bucket h lies beyond the mask; the next call then adds nothing and its length
    // of 0 ends the dump.
    cb->args[0] = (long)h;
    cb->args[1] = (long)idx;
    return (int)skb->len;
}
EXPORT_KSYM(route_netlink_dump);

static pernet_ops route_secret_ops = { .init = route_secret_timer_init, .exit = route_secret_timer_exit };
static pernet_ops route_flush_ops = { .init = route_flush_sysctl_init, .exit = route_flush_sysctl_exit };
static pernet_ops route_proc_ops = { .init = route_proc_init, .exit = route_proc_exit };

static int __init rhash_entries_setup(char *str) {
    // Base 0 accepts decimal, octal and hexadecimal notation.
    if (str)
        rhash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("rhash_entries=", rhash_entries_setup);

// Starts the cache once at boot. The entry cache, the table and its locks come first, as
// everything registered afterwards may ask for a route.
extern "C" void route_cache_start(void) {
    ipv4_dst_ops.entry_cache = kmem_cache_create("ip_dst_cache", sizeof(rt_cache_entry), 0, CACHE_HWCACHE_ALIGN, nullptr);
    if (!ipv4_dst_ops.entry_cache)
        panic("IP: failed to allocate ip_dst_cache\n");
    unsigned log, mask;
    // A size from the command line is taken without the upper bound of 512 * 1024 entries, which
    // applies only when the size is worked out here.
    route_hash_table = (rt_cache_entry **)boot_hash_table_alloc(
        "IP route cache", sizeof(rt_cache_entry *), rhash_entries, totalram_pages >= 128 * 1024 ? 15 : 17, 0,
        &log, &mask, rhash_entries ? 0 : 512 * 1024);
    route_hash_log = log;
    route_hash_mask = mask;
    // Null heads are what marks a bucket as empty for the walks.
    memset(route_hash_table, 0, (route_hash_mask + 1) * sizeof(rt_cache_entry *));
    for (spinlock_t &l : route_hash_locks)
        __spin_lock_init(&l, "&(&rt_hash_locks[i])->rlock");
    // One entry per bucket before the collector cares and sixteen as the maximum: 32768 buckets
    // give 32768 and 524288.
    ipv4_dst_ops.gc_limit = route_hash_mask + 1;
    route_max_size = (int)(route_hash_mask + 1) * 16;
    devinet_start();
    fib_start();
    rtnl_register(AF_INET, RTM_GETROUTE, route_netlink_get, nullptr);
    INIT_DELAYED_WORK(&route_expire_work, route_cache_expire_work);
    // Set before the first run, or the elapsed time would be counted from 0 and the whole table
    // visited at once.
    route_age_last = (u32)jiffies;
    // The first run comes one to two intervals from now, at a random moment; later ones follow at
    // the plain interval.
    schedule_delayed_work(&route_expire_work, random32() % (u32)route_gc_interval + route_gc_interval);
    // Sets the generation and the rebuild count of each namespace, present and future. A failure
    // is reported but does not stop the boot.
    if (register_pernet_subsys(&route_secret_ops))
        printk(KERN_ERR "Unable to setup rt_secret_timer\n");
    register_sysctl_paths(net_ipv4_route_path, route_tunables);
    register_pernet_subsys(&route_flush_ops);
    if (register_pernet_subsys(&route_proc_ops))
        printk(KERN_ERR "Unable to create route proc files\n");
    xfrm_core_init();
    xfrm4_family_init((int)(route_hash_mask + 1));
}
