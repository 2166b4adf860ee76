// The inet peer store: an AVL tree of long-lived records, one per remote
// IPv4 address, under a reader-writer lock; records nobody holds wait on
// the unused list, oldest first, until the cleaning timer or a full store
// reaps them. IP identification numbers come from the records.
#include <net/inetpeer.h>
#include <net/route.h>
#include <net/secure_seq.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/mm.h>
#include <xumel/printk.h>
#include <xumel/random.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/sysctl.h>
#include <xumel/timer.h>

#include "inetpeer_internal.h"

// Deeper than any AVL tree of 2^32 records.
#define PEER_MAXDEPTH 40

// The shared empty node. Its height is 0 and its children are itself, so peer_rebalance can read
// heights and children without null tests; a new leaf has two of these below it and height 1.
inet_peer inet_peer_sentinel = {
    .peer_left = &inet_peer_sentinel,
    .peer_right = &inet_peer_sentinel,
};
#define peer_avl_empty (&inet_peer_sentinel)

inet_peer *inet_peer_root = peer_avl_empty;
// Guards the tree's links and heights. References from inet_peer_get are added under it, which
// lets peer_unlink trust the count while it holds the write side.
static DEFINE_RWLOCK(peer_pool_lock);
LIST_HEAD(inet_peer_unused);
// Guards the unused list and the release times. It is taken with peer_pool_lock released, not
// inside it.
static DEFINE_SPINLOCK(peer_unused_lock);
// ip_select_ident_df takes it in line too (ip_output_internal.h).
DEFINE_SPINLOCK(peer_ident_lock);
static DEFINE_SPINLOCK(route_peer_lock);
static DEFINE_SPINLOCK(ident_fallback_lock);
static u32 ident_fallback;
static kmem_cache *peer_cache;
static timer_list peer_timer;

int inet_peer_total;
// 65664 records, before inet_peer_start scales it down. From here on an insertion in inet_peer_get
// also tries to reap a record.
int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;
int inet_peer_gc_mintime = 10 * HZ;
int inet_peer_gc_maxtime = 120 * HZ;
EXPORT_KSYM(inet_peer_total);
EXPORT_KSYM(inet_peer_threshold);
EXPORT_KSYM(inet_peer_minttl);
EXPORT_KSYM(inet_peer_maxttl);
EXPORT_KSYM(inet_peer_gc_mintime);
EXPORT_KSYM(inet_peer_gc_maxtime);

static inline int peer_height(const inet_peer *p) { return p->peer_height; }

// Descends to daddr, recording the slots passed in stack; *end is one past
// the last. The record, or the sentinel.
static inet_peer *peer_lookup(__be32 daddr, inet_peer ***stack, inet_peer ****end) {
    inet_peer ***sp = stack;
    *sp++ = &inet_peer_root;
    inet_peer *u = inet_peer_root;
    while (u != peer_avl_empty) {
        if (daddr == u->remote_addr)
            break;
        // Addresses are compared as stored, in network order. The order means nothing as a number,
        // but search and insertion agree on it.
        inet_peer **v = daddr < u->remote_addr ? &u->peer_left : &u->peer_right;
        *sp++ = v;
        u = *v;
    }
    // The last slot recorded holds the record found or, for an absent address, is the empty slot
    // where inet_peer_get hangs the new one.
    if (end)
        *end = sp;
    return u;
}

// Restores the balance of every node on the recorded path, deepest first.
static void peer_rebalance(inet_peer ***stack, inet_peer ***end) {
    // The path records slots rather than nodes, so a rotation can put another node in place
    // through *nodep without knowing the parent.
    while (end > stack) {
        inet_peer **nodep = *--end;
        inet_peer *node = *nodep, *l = node->peer_left, *r = node->peer_right;
        int lh = peer_height(l), rh = peer_height(r);
        if (lh > rh + 1) {
            inet_peer *ll = l->peer_left, *lr = l->peer_right;
            int lrh = peer_height(lr);
            // The outer grandchild is at least as tall, so one rotation will do. With rh 1, ll 2
            // and lr 1, node drops to height 2 and l takes its place with height 3.
            if (lrh <= peer_height(ll)) {
                node->peer_left = lr;
                node->peer_height = (u16)(lrh + 1);
                l->peer_right = node;
                l->peer_height = (u16)(node->peer_height + 1);
                *nodep = l;
            } else {
                // The inner grandchild is taller, so lr rises above both l and node and its two
                // subtrees are shared between them. With rh 1 and lr 2, l and node end at height 2
                // and lr at 3.
                node->peer_left = lr->peer_right;
                node->peer_height = (u16)(rh + 1);
                l->peer_right = lr->peer_left;
                l->peer_height = (u16)(rh + 1);
                lr->peer_left = l;
                lr->peer_right = node;
                lr->peer_height = (u16)(rh + 2);
                *nodep = lr;
            }
        } else if (rh > lh + 1) {
            // The mirror image of the left-heavy case.
            inet_peer *rr = r->peer_right, *rl = r->peer_left;
            int rlh = peer_height(rl);
            if (rlh <= peer_height(rr)) {
                node->peer_right = rl;
                node->peer_height = (u16)(rlh + 1);
                r->peer_left = node;
                r->peer_height = (u16)(node->peer_height + 1);
                *nodep = r;
            } else {
                node->peer_right = rl->peer_left;
                node->peer_height = (u16)(lh + 1);
                r->peer_left = rl->peer_right;
                r->peer_height = (u16)(lh + 1);
                rl->peer_right = r;
                rl->peer_left = node;
                rl->peer_height = (u16)(lh + 2);
                *nodep = rl;
            }
        } else {
            node->peer_height = (u16)((lh > rh ? lh : rh) + 1);
        }
    }
}

// list_del_init leaves the link pointing to itself, so calling this for a record that is not on
// the list does no harm.
static void peer_unused_take(inet_peer *p) {
    spin_lock_bh(&peer_unused_lock);
    list_del_init(&p->peer_unused_link);
    spin_unlock_bh(&peer_unused_lock);
}

// The record stays in the tree, where a later inet_peer_get can revive it. Adding at the tail
// keeps the list in order of release, so peer_clean_one need look no further than the first entry.
extern "C" void inet_peer_release(inet_peer *p) {
    spin_lock_bh(&peer_unused_lock);
    if (atomic_dec_and_test(&p->peer_refcount)) {
        list_add_tail(&p->peer_unused_link, &inet_peer_unused);
        p->peer_release_time = (u32)jiffies;
    }
    spin_unlock_bh(&peer_unused_lock);
}
EXPORT_KSYM(inet_peer_release);

// Removes p, which the caller holds one reference to, when nobody else
// holds it; else lets go of that reference.
static void peer_unlink(inet_peer *p) {
    bool do_free = false;
    write_lock_bh(&peer_pool_lock);
    // A count of 1 is the caller's own reference. inet_peer_get adds its references under this
    // lock, so none can appear while the write side is held.
    if (atomic_read(&p->peer_refcount) == 1) {
        inet_peer **stack[PEER_MAXDEPTH], ***sp;
        BUG_ON(peer_lookup(p->remote_addr, stack, &sp) != p);
        inet_peer ***delp = sp - 1; // *delp[0] == p
        // The right subtree moves up and is balanced already, so its slot is taken off the path.
        if (p->peer_left == peer_avl_empty) {
            *delp[0] = p->peer_right;
            --sp;
        } else {
            // The rightmost node of the left subtree takes p's place.
            inet_peer **v = &p->peer_left, *t;
            *sp++ = v;
            // t has the largest address below p's, so the order holds when it moves up; its left
            // child fills the gap it leaves.
            for (t = *v; t->peer_right != peer_avl_empty; t = *v) {
                v = &t->peer_right;
                *sp++ = v;
            }
            **--sp = t->peer_left;
            *delp[0] = t;
            t->peer_left = p->peer_left;
            t->peer_right = p->peer_right;
            t->peer_height = p->peer_height;
            // The recorded slot lay inside p, which is about to be freed; the rebalancing must go
            // through t instead.
            delp[1] = &t->peer_left;
        }
        peer_rebalance(stack, sp);
        inet_peer_total--;
        do_free = true;
    }
    write_unlock_bh(&peer_pool_lock);
    if (do_free)
        kmem_cache_free(peer_cache, p);
    else
        inet_peer_release(p);
}

// Reaps the oldest unused record when it has waited ttl jiffies: 0, or -1
// when there was none to reap.
static int peer_clean_one(u32 ttl) {
    inet_peer *p = nullptr;
    spin_lock_bh(&peer_unused_lock);
    if (!list_empty(&inet_peer_unused)) {
        inet_peer *first = list_first_entry(&inet_peer_unused, inet_peer, peer_unused_link);
        // Unsigned 32-bit arithmetic survives a wrap of jiffies: released at 0xFFFFFFF0 and seen
        // at 0x10, the age is 0x20, or 32.
        if ((u32)jiffies - first->peer_release_time >= ttl) {
            p = first;
            list_del_init(&p->peer_unused_link);
            // The reaper's own reference. If inet_peer_get has found the record at the same time,
            // peer_unlink sees more than 1 and puts it back.
            atomic_inc(&p->peer_refcount);
        }
    }
    spin_unlock_bh(&peer_unused_lock);
    if (!p)
        return -1;
    peer_unlink(p);
    return 0;
}

// The caller owns one reference to the result and returns it with inet_peer_release. Null means
// the record is absent and create is 0, or that there was no memory.
extern "C" inet_peer *inet_peer_get(__be32 daddr, int create) {
    inet_peer **stack[PEER_MAXDEPTH], ***sp;
    read_lock_bh(&peer_pool_lock);
    inet_peer *p = peer_lookup(daddr, stack, nullptr);
    if (p != peer_avl_empty)
        atomic_inc(&p->peer_refcount);
    read_unlock_bh(&peer_pool_lock);
    if (p != peer_avl_empty) {
        // The count was raised under the pool lock, so the record cannot be freed before it leaves
        // the unused list here.
        peer_unused_take(p);
        return p;
    }
    if (!create)
        return nullptr;
    // The record is built with no lock held, which is why the search has to be repeated under the
    // write lock.
    inet_peer *n = (inet_peer *)kmem_cache_alloc(peer_cache, GFP_ATOMIC);
    if (!n)
        return nullptr;
    memset(n, 0, sizeof(*n));
    n->remote_addr = daddr;
    atomic_set(&n->peer_refcount, 1);
    atomic_set(&n->peer_frag_count, 0);
    n->peer_ident = (u16)secure_ipv4_ident(daddr);
    n->peer_tcp_ts_time = 0;
    bh_write_guard g(&peer_pool_lock);
    p = peer_lookup(daddr, stack, &sp);
    if (p != peer_avl_empty) {
        // Another caller inserted it meanwhile.
        atomic_inc(&p->peer_refcount);
        g.unlock();
        peer_unused_take(p);
        kmem_cache_free(peer_cache, n);
        return p;
    }
    n->peer_left = n->peer_right = peer_avl_empty;
    n->peer_height = 1;
    **(sp - 1) = n;
    peer_rebalance(stack, sp);
    INIT_LIST_HEAD(&n->peer_unused_link);
    inet_peer_total++;
    g.unlock();

    // An age limit of 0 accepts the oldest unused record whatever its age. n cannot be chosen, as
    // its reference keeps it off the list.
    if (inet_peer_total >= inet_peer_threshold)
        peer_clean_one(0);
    return n;
}
EXPORT_KSYM(inet_peer_get);

// The age limit, and the next run's delay, scaled between the
// configured bounds by how full the store is.
static u32 peer_scaled(int low, int high) {
    int n = inet_peer_total, t = inet_peer_threshold;
    // Also keeps a threshold of zero away from the division below.
    if (n >= t)
        return (u32)low;
    // With the default ttl bounds and a store half full (32832 of 65664), 480 * 32832 / 65664 =
    // 240, so the limit is 600 - 240 = 360 seconds. Dividing by HZ first keeps the product small.
    return (u32)(high - (high - low) / HZ * n / t * HZ);
}

static void peer_timer_fire(unsigned long) {
    unsigned long start = jiffies;
    u32 ttl = peer_scaled(inet_peer_minttl, inet_peer_maxttl);
    // Stops when a jiffy has passed, so a long list is spread over several runs.
    while (!peer_clean_one(ttl))
        if (jiffies != start)
            break;
    mod_timer(&peer_timer, jiffies + peer_scaled(inet_peer_gc_mintime, inet_peer_gc_maxtime));
}

// The lookup is done outside route_peer_lock, so two callers may each bring a reference. The first
// one's stays with the route and the other's is released.
extern "C" void rt_bind_peer(rt_cache_entry *rt, int create) {
    inet_peer *peer = inet_peer_get(rt->route_dst, create);
    spin_lock_bh(&route_peer_lock);
    if (!rt->route_peer) {
        rt->route_peer = peer;
        peer = nullptr;
    }
    spin_unlock_bh(&route_peer_lock);
    if (peer)
        inet_peer_release(peer);
}
EXPORT_KSYM(rt_bind_peer);

// The header's identification is at byte 4, its destination at byte 16.
static void ident_write(iphdr *iph, u16 id) {
    __be16 v = htons(id);
    __builtin_memcpy((u8 *)iph + 4, &v, 2);
}

// Takes more + 1 numbers at once: with peer_ident 100 and more 3, the header gets 100 and the next
// packet 104. The count wraps at 16 bits, so 65534 and more 2 lead to 1.
extern "C" void __ip_select_ident(iphdr *iph, dst *d, int more) {
    rt_cache_entry *rt = (rt_cache_entry *)d;
    if (rt) {
        if (!rt->route_peer)
            rt_bind_peer(rt, 1);
        inet_peer *p = rt->route_peer;
        if (p) {
            spin_lock_bh(&peer_ident_lock);
            u16 id = p->peer_ident;
            p->peer_ident = (u16)(p->peer_ident + more + 1);
            spin_unlock_bh(&peer_ident_lock);
            ident_write(iph, id);
            return;
        }
    } else {
        printk(KERN_DEBUG "rt_bind_peer(0) @%p\n", __builtin_return_address(0));
    }
    __be32 daddr;
    memcpy(&daddr, (const u8 *)iph + 16, 4);
    spin_lock_bh(&ident_fallback_lock);
    // Without a record the numbers form one chain: each result is mixed into the next input, and
    // the lock keeps two packets from using the same link.
    u32 salt = secure_ipv4_ident(daddr ^ ident_fallback);
    ident_write(iph, (u16)salt);
    ident_fallback = salt;
    spin_unlock_bh(&ident_fallback_lock);
}
EXPORT_KSYM(__ip_select_ident);

// Must run before the first inet_peer_get, which needs peer_cache. With 4096 pages of memory the
// threshold becomes 65664 >> 2 = 16416.
extern "C" void inet_peer_start(void) {
    // Less memory, fewer records.
    if (totalram_pages <= 2048)
        inet_peer_threshold >>= 4;
    else if (totalram_pages <= 4096)
        inet_peer_threshold >>= 2;
    else if (totalram_pages <= 8192)
        inet_peer_threshold >>= 1;
    peer_cache = kmem_cache_create("inet_peer_cache", sizeof(inet_peer), 0, CACHE_HWCACHE_ALIGN, nullptr);
    if (!peer_cache)
        panic("IP: failed to allocate inet_peer_cache\n");
    setup_timer(&peer_timer, peer_timer_fire, 0);
    // The first run comes between one and two inet_peer_gc_maxtime from now, 120 to 240 seconds by
    // default.
    peer_timer.expires = jiffies + random32() % (u32)inet_peer_gc_maxtime + inet_peer_gc_maxtime;
    add_timer(&peer_timer);
}
EXPORT_KSYM(inet_peer_start);
