// The metadata-block cache: entries hashed by device and block and by one
// key per index, reader and writer holds with waiting on one queue, the
// global least-recently-used list of unused entries and its shrinker.
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/mbcache.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/shrinker.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/wait.h>
#include "fs_internal.h"

// One lock for every cache's tables, every entry's counts and links, the
// LRU list and the list of caches.
static DEFINE_SPINLOCK(mb_cache_spinlock);
// Entries of every cache share this queue, so a wake-up may be meant for another entry: each
// sleeper must test its own entry's count again.
static DECLARE_WAIT_QUEUE_HEAD(mb_cache_queue);
static LIST_HEAD(mb_cache_lru_list); // under mb_cache_spinlock
static LIST_HEAD(mb_cache_list);     // under mb_cache_spinlock

// Multiplicative hash keeping the top bits of the 32-bit product: with 4 bits, v = 1 gives bucket
// 9 and v = 2 gives bucket 3. Zero bits means a single bucket, handled apart because shifting a
// 32-bit value by 32 is undefined.
static unsigned mb_hash(u32 v, int bits) { return bits ? (v * 0x9E370001u) >> (32 - bits) : 0; }

// Just the low 32 bits of the pointer and the block number are hashed, so blocks 2^32 apart share
// a bucket. Lookups therefore compare the full device and block.
static list_head *block_bucket(mb_cache *cache, block_device *bdev, u64 block) {
    return &cache->c_block_hash[mb_hash((u32)(unsigned long)bdev + (u32)block, cache->c_bucket_bits)];
}

static list_head *index_bucket(mb_cache *cache, int index, unsigned key) {
    return &cache->c_indexes_hash[index][mb_hash(key, cache->c_bucket_bits)];
}

// The block link doubles as the hashed flag. This holds because the link is initialised at
// allocation and removed with list_del_init, which leaves it pointing to itself.
static bool entry_hashed(const mb_cache_entry *ce) { return !list_empty(&ce->e_block_list); }

static void entry_unhash(mb_cache_entry *ce) REQUIRES(mb_cache_spinlock) {
    if (!entry_hashed(ce))
        return;
    list_del_init(&ce->e_block_list);
    for (int i = 0; i < ce->e_cache->c_indexes_count; i++)
        list_del_init(&ce->e_indexes[i].o_list);
}

// Call without the lock, on an entry that is unhashed, off the LRU list and without holds or
// waiters. The lock is taken here when the entry has to go back on the list.
static void entry_discard(mb_cache_entry *ce, gfp_t gfp) {
    mb_cache *cache = ce->e_cache;
    // A nonzero result from c_free means the entry can't go yet. It returns to the head of the LRU
    // list, where the next pass meets it first, and it stays in c_entry_count.
    if (cache->c_free && cache->c_free(ce, gfp)) {
        spin_guard g(&mb_cache_spinlock);
        list_add(&ce->e_lru_list, &mb_cache_lru_list);
        return;
    }
    kmem_cache_free(cache->c_entry_cache, ce);
    atomic_dec(&cache->c_entry_count);
}

// Works on a private list after the lock is dropped, since entry_discard may take that lock. The
// safe iterator is needed because the current entry may be freed or moved to the global list.
static void discard_all(list_head *list, gfp_t gfp) {
    mb_cache_entry *ce, *next;
    list_for_each_entry_safe(ce, next, list, e_lru_list) {
        list_del_init(&ce->e_lru_list);
        entry_discard(ce, gfp);
    }
}

// Gives up one hold; entered with the lock, returns without it.
static void entry_put_locked(mb_cache_entry *ce) RELEASE(mb_cache_spinlock) {
    if (ce->e_queued)
        wake_up_all(&mb_cache_queue);
    // While a writer holds the entry, this release must be the writer's, as readers that have
    // counted themselves are still waiting. With W for MB_CACHE_WRITER, a writer plus one waiting
    // reader is 2 + W, and the release leaves 1 for the reader.
    if (ce->e_used >= MB_CACHE_WRITER)
        ce->e_used -= MB_CACHE_WRITER;
    ce->e_used--;
    // A queued waiter keeps the entry alive even at zero holds: it is neither listed nor
    // discarded, and the waiter takes it over on waking.
    if (!ce->e_used && !ce->e_queued) {
        if (!entry_hashed(ce)) {
            // The lock goes first because entry_discard may take it again and hands c_free
            // GFP_KERNEL, which allows sleeping. Releasing a hold thus needs a context that may
            // sleep.
            spin_unlock(&mb_cache_spinlock);
            entry_discard(ce, GFP_KERNEL);
            return;
        }
        // Added at the tail, so the head is the entry unused for longest, where lru_take starts.
        list_add_tail(&ce->e_lru_list, &mb_cache_lru_list);
    }
    spin_unlock(&mb_cache_spinlock);
}

// Sleeps, counted as a waiter, until the entry's holds are below limit.
static void entry_wait(mb_cache_entry *ce, u16 limit) REQUIRES(mb_cache_spinlock) {
    if (ce->e_used < limit)
        return;
    DEFINE_WAIT(wait);
    // This count stops entry_put_locked from discarding or listing the entry while the lock is
    // dropped below, so ce stays valid across the sleep.
    ce->e_queued++;
    while (ce->e_used >= limit) {
        // Queued before the lock is dropped: a release that comes between the unlock and
        // schedule() then makes this task runnable again, and the wake-up isn't lost.
        prepare_to_wait(&mb_cache_queue, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock(&mb_cache_spinlock);
        schedule();
        spin_lock(&mb_cache_spinlock);
    }
    finish_wait(&mb_cache_queue, &wait);
    ce->e_queued--;
}

// Moves the LRU entries that match to a private list, unhashed; the
// number moved.
template <typename F> static int lru_take(list_head *to, int limit, F match) REQUIRES(mb_cache_spinlock) {
    int n = 0;
    mb_cache_entry *ce, *next;
    list_for_each_entry_safe(ce, next, &mb_cache_lru_list, e_lru_list) {
        if (limit >= 0 && n >= limit)
            break;
        if (!match(ce))
            continue;
        list_move_tail(&ce->e_lru_list, to);
        entry_unhash(ce);
        n++;
    }
    return n;
}

// The total covers entries in use as well and is read before anything is taken. With nr_to_scan
// zero nothing is freed and the call just reports.
extern "C" int mb_cache_shrinker_scan(int nr_to_scan, gfp_t gfp) {
    LIST_HEAD(free_list);
    int count = 0;
    {
        spin_guard g(&mb_cache_spinlock);
        mb_cache *cache;
        list_for_each_entry(cache, &mb_cache_list, c_cache_list)
            count += atomic_read(&cache->c_entry_count);
        lru_take(&free_list, nr_to_scan, [](mb_cache_entry *) { return true; });
    }
    discard_all(&free_list, gfp);
    // Dividing first rounds down to whole hundreds: 250 entries at a pressure of 100 report 200,
    // and fewer than 100 entries report 0.
    return count / 100 * sysctl_vfs_cache_pressure;
}

static shrinker mb_cache_shrinker = {
    .shrink = mb_cache_shrinker_scan,
    .seeks = DEFAULT_SEEKS,
};

// The name is kept by pointer and printed at destroy, so the string must outlive the cache.
// entry_size must have room for the entry followed by one mb_cache_entry_index for each index.
// Null is returned for bad arguments or failed allocation.
extern "C" mb_cache *mb_cache_create(const char *name, mb_cache_free_fn free, size_t entry_size,
                                     int indexes_count, int bucket_bits) {
    if (indexes_count < 0 || bucket_bits < 0 || bucket_bits > 16 ||
        entry_size < sizeof(mb_cache_entry) + (size_t)indexes_count * sizeof(mb_cache_entry_index))
        return nullptr;
    mb_cache *cache = (mb_cache *)kzalloc(sizeof(*cache), GFP_KERNEL);
    if (!cache)
        return nullptr;
    cache->c_name = name;
    cache->c_free = free;
    atomic_set(&cache->c_entry_count, 0);
    cache->c_bucket_bits = bucket_bits;
    cache->c_indexes_count = indexes_count;
    size_t buckets = (size_t)1 << bucket_bits;
    cache->c_block_hash = (list_head *)kmalloc(buckets * sizeof(list_head), GFP_KERNEL);
    // Zeroed so that the failure path can pass slots not yet filled to kfree, which ignores null.
    // The extra byte keeps the request above zero when there are no indexes.
    cache->c_indexes_hash = (list_head **)kzalloc((size_t)indexes_count * sizeof(list_head *) + 1, GFP_KERNEL);
    bool ok = cache->c_block_hash && cache->c_indexes_hash;
    for (int i = 0; ok && i < indexes_count; i++) {
        cache->c_indexes_hash[i] = (list_head *)kmalloc(buckets * sizeof(list_head), GFP_KERNEL);
        ok = cache->c_indexes_hash[i];
        for (size_t b = 0; ok && b < buckets; b++)
            INIT_LIST_HEAD(&cache->c_indexes_hash[i][b]);
    }
    for (size_t b = 0; ok && b < buckets; b++)
        INIT_LIST_HEAD(&cache->c_block_hash[b]);
    if (ok)
        cache->c_entry_cache = kmem_cache_create(name, entry_size, 0, CACHE_RECLAIM_ACCOUNT | CACHE_MEM_SPREAD,
                                                 nullptr);
    if (!ok || !cache->c_entry_cache) {
        for (int i = 0; cache->c_indexes_hash && i < indexes_count; i++)
            kfree(cache->c_indexes_hash[i]);
        kfree(cache->c_indexes_hash);
        kfree(cache->c_block_hash);
        kfree(cache);
        return nullptr;
    }
    // The cache joins the list last, fully built, because the shrinker may walk it as soon as the
    // lock is free.
    spin_guard g(&mb_cache_spinlock);
    list_add(&cache->c_cache_list, &mb_cache_list);
    return cache;
}
EXPORT_KSYM(mb_cache_create);

extern "C" void mb_cache_destroy(mb_cache *cache) {
    LIST_HEAD(free_list);
    {
        spin_guard g(&mb_cache_spinlock);
        lru_take(&free_list, -1, [cache](mb_cache_entry *ce) { return ce->e_cache == cache; });
        list_del(&cache->c_cache_list);
    }
    discard_all(&free_list, GFP_KERNEL);
    // Entries still held aren't on the LRU list, so they remain in this count, as do those c_free
    // refused. Callers must give up their holds before destroying the cache.
    int left = atomic_read(&cache->c_entry_count);
    if (left > 0)
        printk(KERN_ERR "cache %s: %d orphaned entries\n", cache->c_name, left);
    kmem_cache_destroy(cache->c_entry_cache);
    for (int i = 0; i < cache->c_indexes_count; i++)
        kfree(cache->c_indexes_hash[i]);
    kfree(cache->c_indexes_hash);
    kfree(cache->c_block_hash);
    kfree(cache);
}
EXPORT_KSYM(mb_cache_destroy);

// Drops the device's unused entries in every cache. Held ones aren't on the LRU list and stay
// hashed.
extern "C" void mb_cache_shrink(block_device *bdev) {
    LIST_HEAD(free_list);
    {
        spin_guard g(&mb_cache_spinlock);
        lru_take(&free_list, -1, [bdev](mb_cache_entry *ce) { return ce->e_bdev == bdev; });
    }
    discard_all(&free_list, GFP_KERNEL);
}
EXPORT_KSYM(mb_cache_shrink);

extern "C" mb_cache_entry *mb_cache_entry_alloc(mb_cache *cache, gfp_t gfp) {
    mb_cache_entry *ce = (mb_cache_entry *)kmem_cache_alloc(cache->c_entry_cache, gfp);
    if (!ce)
        return nullptr;
    atomic_inc(&cache->c_entry_count);
    INIT_LIST_HEAD(&ce->e_lru_list);
    INIT_LIST_HEAD(&ce->e_block_list);
    for (int i = 0; i < cache->c_indexes_count; i++)
        INIT_LIST_HEAD(&ce->e_indexes[i].o_list);
    ce->e_cache = cache;
    ce->e_queued = 0;
    // The new entry starts with the caller as its writer and in no hash chain. Releasing it
    // without an insert therefore discards it.
    ce->e_used = 1 + MB_CACHE_WRITER;
    ce->e_bdev = nullptr;
    ce->e_block = 0;
    return ce;
}
EXPORT_KSYM(mb_cache_entry_alloc);

// The caller must hold the entry, with one key for each of the cache's indexes. A device and block
// pair is hashed at most once per cache: a duplicate gives -EBUSY and leaves ce as it was, still
// held.
extern "C" int mb_cache_entry_insert(mb_cache_entry *ce, block_device *bdev, u64 block, const unsigned keys[]) {
    mb_cache *cache = ce->e_cache;
    list_head *bucket = block_bucket(cache, bdev, block);
    spin_guard g(&mb_cache_spinlock);
    mb_cache_entry *other;
    list_for_each_entry(other, bucket, e_block_list)
        if (other->e_bdev == bdev && other->e_block == block)
            return -EBUSY;
    // An entry hashed earlier leaves its old chains first, so it can be inserted again under a new
    // block or new keys.
    entry_unhash(ce);
    ce->e_bdev = bdev;
    ce->e_block = block;
    list_add(&ce->e_block_list, bucket);
    for (int i = 0; i < cache->c_indexes_count; i++) {
        ce->e_indexes[i].o_key = keys[i];
        list_add(&ce->e_indexes[i].o_list, index_bucket(cache, i, keys[i]));
    }
    return 0;
}
EXPORT_KSYM(mb_cache_entry_insert);

extern "C" void mb_cache_entry_release(mb_cache_entry *ce) {
    spin_lock(&mb_cache_spinlock);
    entry_put_locked(ce);
}
EXPORT_KSYM(mb_cache_entry_release);

// Gives up the caller's hold too. Other holders and waiters keep the memory alive, and the last of
// them to let go discards it.
extern "C" void mb_cache_entry_free(mb_cache_entry *ce) {
    spin_lock(&mb_cache_spinlock);
    entry_unhash(ce);
    entry_put_locked(ce);
}
EXPORT_KSYM(mb_cache_entry_free);

extern "C" mb_cache_entry *mb_cache_entry_get(mb_cache *cache, block_device *bdev, u64 block) {
    list_head *bucket = block_bucket(cache, bdev, block);
    spin_guard g(&mb_cache_spinlock);
    mb_cache_entry *ce;
    list_for_each_entry(ce, bucket, e_block_list) {
        if (ce->e_bdev != bdev || ce->e_block != block)
            continue;
        // Off the LRU list before any wait, or the shrinker could take the entry during the sleep.
        // For an entry already in use the link points to itself and this does nothing.
        list_del_init(&ce->e_lru_list);
        entry_wait(ce, 1);
        ce->e_used += 1 + MB_CACHE_WRITER;
        // The previous holder may have freed the entry during the wait. The hold just taken is
        // given back, which discards the entry if nobody else needs it; the guard hands over the
        // lock because entry_put_locked drops it.
        if (!entry_hashed(ce)) {
            g.hand_over();
            entry_put_locked(ce);
            return nullptr;
        }
        return ce;
    }
    return nullptr;

}
EXPORT_KSYM(mb_cache_entry_get);

// Steps back from a chain link to its entry: for index 2, the offset of e_indexes plus two
// elements. This relies on o_list being the first member of mb_cache_entry_index.
static mb_cache_entry *index_entry(list_head *l, int index) {
    return (mb_cache_entry *)((char *)l - __builtin_offsetof(mb_cache_entry, e_indexes) -
                              (size_t)index * sizeof(mb_cache_entry_index));
}

// Searches an index chain from l up to its head for a reader's hold: the
// entry, none, or -EAGAIN when it was unhashed while this waited. Entered
// and left with the lock held.
static mb_cache_entry *index_search(list_head *l, list_head *head, int index, block_device *bdev, unsigned key)
    REQUIRES(mb_cache_spinlock) {
    for (; l != head; l = l->next) {
        mb_cache_entry *ce = index_entry(l, index);
        if (ce->e_bdev != bdev || ce->e_indexes[index].o_key != key)
            continue;
        list_del_init(&ce->e_lru_list);
        // A reader counts before it waits for the writer.
        ce->e_used++;
        entry_wait(ce, MB_CACHE_WRITER);
        if (!entry_hashed(ce)) {
            entry_put_locked(ce);
            // entry_put_locked dropped the lock, but callers expect it held. The position in the
            // chain is lost with the entry, hence -EAGAIN to start over rather than null for no
            // match.
            spin_lock(&mb_cache_spinlock);
            return (mb_cache_entry *)ERR_PTR(-EAGAIN);
        }
        return ce;
    }
    return nullptr;
}

extern "C" mb_cache_entry *mb_cache_entry_find_first(mb_cache *cache, int index, block_device *bdev,
                                                     unsigned key) {
    list_head *bucket = index_bucket(cache, index, key);
    spin_guard g(&mb_cache_spinlock);
    return index_search(bucket->next, bucket, index, bdev, key);
}
EXPORT_KSYM(mb_cache_entry_find_first);

// Consumes the caller's hold on prev whatever the result, which may be an entry, null or an error
// pointer.
extern "C" mb_cache_entry *mb_cache_entry_find_next(mb_cache_entry *prev, int index, block_device *bdev,
                                                    unsigned key) {
    list_head *bucket = index_bucket(prev->e_cache, index, key);
    spin_lock(&mb_cache_spinlock);
    // An unhashed entry is in no chain to go on from.
    mb_cache_entry *ce = entry_hashed(prev)
                             ? index_search(prev->e_indexes[index].o_list.next, bucket, index, bdev, key)
                             : (mb_cache_entry *)ERR_PTR(-EAGAIN);
    // Released after the search, since prev's own link is where the search starts and the hold
    // keeps prev in memory until then.
    entry_put_locked(prev);
    return ce;
}
EXPORT_KSYM(mb_cache_entry_find_next);

static int __init mb_cache_init(void) {
    register_shrinker(&mb_cache_shrinker);
    return 0;
}
device_initcall_ranked(mb_cache_init, 135);
