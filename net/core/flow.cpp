// The flow cache: one table of 1024 chains hashed by a seed redrawn every
// ten minutes, trimmed above its high water mark, entries stamped with the
// generation they were resolved in.
#include "flow_internal.h"
#include <xumel/bug.h>
#include <xumel/completion.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/init.h>
#include <xumel/jhash.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/mutex.h>
#include <xumel/printk.h>
#include <xumel/random.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/string.h>

// Counted in jiffies, so it makes ten minutes at 1000 ticks a second.
#define FLOW_RESEED_INTERVAL 600000ul

// Changing this makes the cached entries stale without touching them. Lookups test for equality,
// not order, so a wrap of the counter needs no special care.
atomic_t flow_cache_genid = ATOMIC_INIT(0);
EXPORT_KSYM(flow_cache_genid);

flow_cache_table flow_table = {.lock = __SPIN_LOCK_UNLOCKED(&flow_table.lock)};
static kmem_cache *flow_cachep;
static DEFINE_MUTEX(flow_flush_sem);

static u32 flow_buckets(void) { return 1u << flow_table.hash_shift; }

// The mask works because the bucket count is a power of two. The chain depends on the seed, so
// entries hashed under an old seed can't be found under a new one.
static u32 flow_hash(const u32 *key) {
    return jhash2(key, FLOW_KEY_WORDS, flow_table.flow_seed) & (flow_buckets() - 1);
}

static bool flow_key_equal(const u32 *a, const u32 *b) {
    for (int i = 0; i < FLOW_KEY_WORDS; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

// Gives up the cache's own reference. Clearing the pointer makes a second call harmless, and
// cached_refcount is read only while cached_object is set.
static void flow_entry_put_object(flow_entry *fle) {
    if (fle->cached_object)
        atomic_dec(fle->cached_refcount);
    fle->cached_object = nullptr;
}

// Table lock held.
extern "C" void flow_cache_trim(u32 keep) {
    // New entries go in at the head, so the first keep entries of a chain are the newest and the
    // tail is freed; 0 empties the table. fp points at the link itself, so unlinking needs no case
    // for the head.
    for (u32 i = 0; i < flow_buckets(); i++) {
        flow_entry **fp = &flow_table.buckets[i];
        for (u32 k = 0; *fp && k < keep; k++)
            fp = &(*fp)->flow_next;
        while (flow_entry *fle = *fp) {
            *fp = fle->flow_next;
            flow_entry_put_object(fle);
            kmem_cache_free(flow_cachep, fle);
            flow_table.flow_count--;
        }
    }
}

// Only sets a flag; the next lookup redraws the seed under the table lock. The timer then arms
// itself again.
static void flow_reseed_tick(unsigned long) {
    flow_table.flow_reseed_due = 1;
    mod_timer(&flow_table.reseed_timer, jiffies + FLOW_RESEED_INTERVAL);
}

static void *flow_resolve_into(flow_entry *fle, net_namespace *net, const flow_key *key, u16 family,
                               u8 dir, flow_resolve_t resolver) {
    void *obj = nullptr;
    atomic_t *obj_ref = nullptr;
    int err = resolver(net, key, family, dir, &obj, &obj_ref);
    // The entry keeps its old generation, so it stays stale and the next lookup calls the resolver
    // again: errors are not cached.
    if (err < 0)
        return ERR_PTR(err);
    if (fle) {
        // Still there: trims run only inside lookups, and none runs while
        // bottom halves are off on this one processor. A second processor
        // would have to hold the entry across the resolver.
        fle->generation = (u32)atomic_read(&flow_cache_genid);
        // The cache takes a reference of its own, apart from the one the caller gets with the
        // returned object. A null result is stored too, and later hits return null without
        // resolving.
        flow_entry_put_object(fle);
        fle->cached_object = obj;
        fle->cached_refcount = obj_ref;
        if (obj)
            atomic_inc(obj_ref);
    }
    return obj;
}

// A new seed strands the existing entries, so all are freed. The caller must do this before it
// computes the chain.
static __attribute__((noinline)) void flow_cache_reseed(void) {
    get_random_bytes(&flow_table.flow_seed, sizeof(flow_table.flow_seed));
    flow_table.flow_reseed_due = 0;
    flow_cache_trim(0);
}

// The miss, or a stale entry: an entry made or reused, the lock dropped
// and the resolver called with bottom halves still off.
static __attribute__((noinline)) void *flow_cache_miss(net_namespace *net, const flow_key *key, u16 family,
                                                       u8 dir, flow_resolve_t resolver, flow_entry **head,
                                                       flow_entry *fle) RELEASE(flow_table.lock) {
    const u32 *words = (const u32 *)key;
    // With no head there is no table yet, and the result is returned uncached. A stale entry skips
    // this block and is reused in place.
    if (!fle && head) {
        // Trimming comes before the insertion, so the new entry survives it. At 4097 entries, 2048
        // >> 10 keeps 2 per chain, at most 2048 in all.
        if (flow_table.flow_count > flow_table.high_water)
            flow_cache_trim((u32)flow_table.low_water >> flow_table.hash_shift);
        // The spinlock is held, so the allocation can't sleep. If it fails, the lookup still
        // resolves but caches nothing.
        fle = (flow_entry *)kmem_cache_alloc(flow_cachep, GFP_ATOMIC);
        if (fle) {
            fle->flow_next = *head;
            *head = fle;
            fle->addr_family = family;
            fle->direction = dir;
            memcpy(fle->key, words, sizeof(fle->key));
            // One behind the current generation, so the entry counts as stale until the resolver
            // has succeeded.
            fle->generation = (u32)atomic_read(&flow_cache_genid) - 1;
            fle->cached_object = nullptr;
            fle->cached_refcount = nullptr;
            flow_table.flow_count++;
        }
    }
    spin_unlock(&flow_table.lock);
    void *obj = flow_resolve_into(fle, net, key, family, dir, resolver);
    local_bh_enable();
    return obj;
}

extern "C" void *flow_cache_lookup(net_namespace *net, const flow_key *key, u16 family, u8 dir,
                                   flow_resolve_t resolver) {
    const u32 *words = (const u32 *)key;
    bh_spin_guard g(&flow_table.lock);
    if (unlikely(!flow_table.buckets)) {
        // flow_cache_miss releases the lock and turns bottom halves on itself, so the guard must
        // give up both first.
        g.hand_over();
        return flow_cache_miss(net, key, family, dir, resolver, nullptr, nullptr);
    }
    if (unlikely(flow_table.flow_reseed_due))
        flow_cache_reseed();
    flow_entry **head = &flow_table.buckets[flow_hash(words)];
    for (flow_entry *fle = *head; fle; fle = fle->flow_next) {
        if (fle->addr_family != family || fle->direction != dir || !flow_key_equal(fle->key, words))
            continue;
        if (fle->generation != (u32)atomic_read(&flow_cache_genid)) {
            g.hand_over();
            return flow_cache_miss(net, key, family, dir, resolver, head, fle);
        }
        // The reference for the caller is taken under the lock, so a flush or trim can't drop the
        // cache's one in between.
        void *obj = fle->cached_object;
        if (obj)
            atomic_inc(fle->cached_refcount);
        return obj;
    }
    g.hand_over();
    return flow_cache_miss(net, key, family, dir, resolver, head, nullptr);

}
EXPORT_KSYM(flow_cache_lookup);

// Releases the objects but leaves the stale entries linked; a later lookup of the same key
// resolves into them again.
static void flow_cache_flush_worker(completion *done) {
    u32 genid = (u32)atomic_read(&flow_cache_genid);
    spin_lock(&flow_table.lock);
    for (u32 i = 0; flow_table.buckets && i < flow_buckets(); i++)
        for (flow_entry *fle = flow_table.buckets[i]; fle; fle = fle->flow_next)
            if (fle->generation != genid)
                flow_entry_put_object(fle);
    spin_unlock(&flow_table.lock);
    complete(done);
}

// May sleep on the mutex, so it needs process context. The completion lives on this stack and must
// be finished before returning.
extern "C" void flow_cache_drop_stale(void) {
    completion done;
    mutex_lock(&flow_flush_sem);
    init_completion(&done);
    local_bh_disable();
    flow_cache_flush_worker(&done);
    local_bh_enable();
    wait_for_completion(&done);
    mutex_unlock(&flow_flush_sem);
}
EXPORT_KSYM(flow_cache_drop_stale);

static int __init flow_cache_setup(void) {
    flow_cachep = kmem_cache_create("flow_cache", sizeof(flow_entry), 0, CACHE_PANIC, nullptr);
    flow_table.hash_shift = 10;
    flow_table.low_water = 2048;
    flow_table.high_water = 4096;
    setup_timer(&flow_table.reseed_timer, flow_reseed_tick, 0);
    mod_timer(&flow_table.reseed_timer, jiffies + FLOW_RESEED_INTERVAL);
    unsigned long order = 0;
    // Finds the smallest page order that holds the heads: with 8-byte pointers and 4096-byte
    // pages, 1024 heads take 8192 bytes, order 1.
    while ((PAGE_SIZE << order) < flow_buckets() * sizeof(flow_entry *))
        order++;
    flow_table.buckets = (flow_entry **)__get_free_pages(GFP_KERNEL | __GFP_ZERO, (unsigned)order);
    if (!flow_table.buckets)
        panic("NET: failed to allocate flow cache order %lu\n", order);
    // Makes the first lookup draw a seed before it hashes anything.
    flow_table.flow_reseed_due = 1;
    flow_table.flow_count = 0;
    return 0;
}
subsys_initcall(flow_cache_setup);
