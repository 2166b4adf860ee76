// The metadata-block cache: insertion and lookups, shared and exclusive
// holds with their waits, entries removed under a waiter, reclaim by
// device and by the shrinker, the free callback, and destroying a cache.
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/xtest.h>
#include <xumel/blkdev.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/kthread.h>
#include <xumel/mbcache.h>
#include <xumel/sched.h>
#include <xumel/timer.h>
#include <fs/fs_internal.h>

// Only the devices' identities matter.
static block_device devs[2];

struct cache_fixture {
    mb_cache *c;
    explicit cache_fixture(mb_cache_free_fn free = nullptr)
        : c(mb_cache_create("xt_mbcache", free, sizeof(mb_cache_entry) + sizeof(mb_cache_entry_index), 1, 6)) {}
    ~cache_fixture() {
        if (c)
            mb_cache_destroy(c);
    }
    // A new unused entry for block on dev with key.
    int add(int dev, u64 block, unsigned key) {
        mb_cache_entry *ce = mb_cache_entry_alloc(c, GFP_KERNEL);
        if (!ce)
            return -ENOMEM;
        int err = mb_cache_entry_insert(ce, &devs[dev], block, &key);
        if (err)
            mb_cache_entry_free(ce);
        else
            mb_cache_entry_release(ce);
        return err;
    }
    int count() { return atomic_read(&c->c_entry_count); }
};

static void mbcache_create_sizes(xtest *t) {
    XT_EXPECT(t, !mb_cache_create("xt_small", nullptr, sizeof(mb_cache_entry), 1, 6));
    mb_cache *c = mb_cache_create("xt_big", nullptr, sizeof(mb_cache_entry) + sizeof(mb_cache_entry_index) + 40, 1, 6);
    XT_ASSERT(t, c);
    XT_EXPECT_EQ(t, c->c_bucket_bits, 6);
    mb_cache_destroy(c);
}

static void mbcache_insert_get_find(xtest *t) {
    cache_fixture f;
    XT_ASSERT(t, f.c);
    XT_EXPECT_EQ(t, f.add(0, 100, 7), 0);
    XT_EXPECT_EQ(t, f.add(0, 100, 8), -EBUSY);
    XT_EXPECT_EQ(t, f.add(1, 100, 7), 0);
    XT_EXPECT_EQ(t, f.add(0, 164, 7), 0);
    XT_EXPECT_EQ(t, f.count(), 3);

    mb_cache_entry *ce = mb_cache_entry_get(f.c, &devs[0], 100);
    XT_ASSERT(t, ce);
    XT_EXPECT_EQ(t, ce->e_used, (u16)0x8000);
    XT_EXPECT(t, list_empty(&ce->e_lru_list));
    mb_cache_entry_release(ce);
    XT_EXPECT(t, !list_empty(&ce->e_lru_list));
    XT_EXPECT(t, !mb_cache_entry_get(f.c, &devs[0], 101));

    // Two finds of one key hold it shared at once; the chain gives both
    // blocks of device 0, not device 1's.
    mb_cache_entry *a = mb_cache_entry_find_first(f.c, 0, &devs[0], 7);
    mb_cache_entry *b = mb_cache_entry_find_first(f.c, 0, &devs[0], 7);
    XT_ASSERT(t, a && !IS_ERR(a) && a == b);
    XT_EXPECT_EQ(t, a->e_used, (u16)2);
    mb_cache_entry_release(b);
    u64 seen = a->e_block;
    mb_cache_entry *n = mb_cache_entry_find_next(a, 0, &devs[0], 7);
    XT_ASSERT(t, n && !IS_ERR(n));
    XT_EXPECT_EQ(t, seen + n->e_block, 264ull);
    XT_EXPECT(t, n->e_bdev == &devs[0]);
    XT_EXPECT(t, !mb_cache_entry_find_next(n, 0, &devs[0], 7));
    XT_EXPECT(t, !mb_cache_entry_find_first(f.c, 0, &devs[0], 9));
    // Re-inserting moves an entry to its new block and key.
    ce = mb_cache_entry_get(f.c, &devs[1], 100);
    XT_ASSERT(t, ce);
    unsigned key = 9;
    XT_EXPECT_EQ(t, mb_cache_entry_insert(ce, &devs[1], 200, &key), 0);
    mb_cache_entry_release(ce);
    XT_EXPECT(t, !mb_cache_entry_get(f.c, &devs[1], 100));
    n = mb_cache_entry_find_first(f.c, 0, &devs[1], 9);
    XT_ASSERT(t, n && !IS_ERR(n));
    XT_EXPECT_EQ(t, n->e_block, 200ull);
    mb_cache_entry_release(n);
}

struct waiter {
    mb_cache *c;
    bool get; // a get, else a find of key 7
    mb_cache_entry *got;
    volatile int done;
};

static int waiter_body(void *data) {
    waiter *w = (waiter *)data;
    w->got = w->get ? mb_cache_entry_get(w->c, &devs[0], 100) : mb_cache_entry_find_first(w->c, 0, &devs[0], 7);
    w->done = 1;
    return 0;
}

static task_struct *start_waiter(waiter *w) {
    task_struct *p = kthread_create(waiter_body, w, "xt-mbcache");
    if (IS_ERR(p))
        return nullptr;
    get_task_struct(p);
    wake_up_process(p);
    return p;
}

static void end_waiter(task_struct *p, waiter *w) {
    for (int i = 0; i < 2000 && !w->done; i++)
        msleep(1);
    kthread_stop(p);
    put_task_struct(p);
}

// A get waits for the readers, a find for the writer.
static void mbcache_holds_wait(xtest *t) {
    cache_fixture f;
    XT_ASSERT(t, f.c && f.add(0, 100, 7) == 0);
    mb_cache_entry *r1 = mb_cache_entry_find_first(f.c, 0, &devs[0], 7);
    mb_cache_entry *r2 = mb_cache_entry_find_first(f.c, 0, &devs[0], 7);
    XT_ASSERT(t, r1 && r2 && !IS_ERR(r1));
    static waiter w;
    w = {f.c, true, nullptr, 0};
    task_struct *p = start_waiter(&w);
    XT_ASSERT(t, p);
    msleep(20);
    XT_EXPECT_EQ(t, w.done, 0);
    XT_EXPECT_EQ(t, r1->e_queued, (u16)1);
    mb_cache_entry_release(r1);
    msleep(20);
    XT_EXPECT_EQ(t, w.done, 0);
    mb_cache_entry_release(r2);
    end_waiter(p, &w);
    XT_EXPECT_EQ(t, w.done, 1);
    XT_ASSERT(t, w.got == r1);
    // Now a writer holds it: a find waits.
    static waiter fw;
    fw = {f.c, false, nullptr, 0};
    p = start_waiter(&fw);
    XT_ASSERT(t, p);
    msleep(20);
    XT_EXPECT_EQ(t, fw.done, 0);
    mb_cache_entry_release(w.got);
    end_waiter(p, &fw);
    XT_ASSERT(t, fw.got == r1);
    XT_EXPECT_EQ(t, fw.got->e_used, (u16)1);
    mb_cache_entry_release(fw.got);
}

// An entry removed while one waits: a get answers none, a find -EAGAIN;
// the last hold discards it.
static void mbcache_freed_under_waiter(xtest *t) {
    for (int get = 0; get < 2; get++) {
        cache_fixture f;
        XT_ASSERT(t, f.c && f.add(0, 100, 7) == 0);
        // A find waits for a writer, a get for a reader.
        mb_cache_entry *held = get ? mb_cache_entry_find_first(f.c, 0, &devs[0], 7)
                                   : mb_cache_entry_get(f.c, &devs[0], 100);
        XT_ASSERT(t, held && !IS_ERR(held));
        static waiter w;
        w = {f.c, get == 1, nullptr, 0};
        task_struct *p = start_waiter(&w);
        XT_ASSERT(t, p);
        msleep(20);
        XT_EXPECT_EQ(t, w.done, 0);
        mb_cache_entry_free(held);
        end_waiter(p, &w);
        XT_EXPECT_EQ(t, w.done, 1);
        if (get)
            XT_EXPECT(t, w.got == nullptr);
        else
            XT_EXPECT_EQ(t, PTR_ERR(w.got), (long)-EAGAIN);
        XT_EXPECT_EQ(t, f.count(), 0);
    }
    // Going on from an entry removed under the caller's hold: it is in no
    // chain any more, so the search starts again.
    cache_fixture f;
    XT_ASSERT(t, f.c && f.add(0, 100, 7) == 0 && f.add(0, 101, 7) == 0);
    mb_cache_entry *a = mb_cache_entry_find_first(f.c, 0, &devs[0], 7);
    mb_cache_entry *b = mb_cache_entry_find_first(f.c, 0, &devs[0], 7);
    XT_ASSERT(t, a && !IS_ERR(a) && a == b);
    mb_cache_entry_free(b);
    XT_EXPECT_EQ(t, PTR_ERR(mb_cache_entry_find_next(a, 0, &devs[0], 7)), (long)-EAGAIN);
    XT_EXPECT_EQ(t, f.count(), 1);
}

static void mbcache_shrink_device(xtest *t) {
    cache_fixture f;
    XT_ASSERT(t, f.c);
    for (u64 b = 0; b < 10; b++) {
        XT_EXPECT_EQ(t, f.add(0, b, 1), 0);
        XT_EXPECT_EQ(t, f.add(1, b, 1), 0);
    }
    mb_cache_entry *held = mb_cache_entry_get(f.c, &devs[0], 3);
    XT_ASSERT(t, held);
    mb_cache_shrink(&devs[0]);
    XT_EXPECT_EQ(t, f.count(), 11);
    XT_EXPECT(t, mb_cache_entry_get(f.c, &devs[0], 4) == nullptr);
    mb_cache_entry *other = mb_cache_entry_get(f.c, &devs[1], 4);
    XT_EXPECT(t, other);
    if (other)
        mb_cache_entry_release(other);
    mb_cache_entry_release(held);
    mb_cache_shrink(&devs[0]);
    XT_EXPECT_EQ(t, f.count(), 10);
}

static void mbcache_shrinker(xtest *t) {
    cache_fixture f;
    XT_ASSERT(t, f.c);
    for (u64 b = 0; b < 250; b++)
        XT_ASSERT(t, f.add(0, b, (unsigned)b) == 0);
    int pressure = sysctl_vfs_cache_pressure;
    sysctl_vfs_cache_pressure = 100;
    XT_EXPECT_EQ(t, mb_cache_shrinker_scan(0, GFP_KERNEL), 200);
    XT_EXPECT_EQ(t, f.count(), 250);
    // The oldest go first.
    XT_EXPECT_EQ(t, mb_cache_shrinker_scan(50, GFP_KERNEL), 200);
    XT_EXPECT_EQ(t, f.count(), 200);
    XT_EXPECT(t, !mb_cache_entry_get(f.c, &devs[0], 49));
    mb_cache_entry *ce = mb_cache_entry_get(f.c, &devs[0], 50);
    XT_EXPECT(t, ce);
    if (ce)
        mb_cache_entry_release(ce);
    sysctl_vfs_cache_pressure = pressure;
}

static int refusals;
static int refuse_once(mb_cache_entry *, gfp_t) { return refusals-- > 0; }

// A free callback that refuses keeps the entry, at the LRU's head.
static void mbcache_free_refused(xtest *t) {
    cache_fixture f(refuse_once);
    XT_ASSERT(t, f.c && f.add(0, 1, 1) == 0);
    refusals = 1;
    mb_cache_shrink(&devs[0]);
    XT_EXPECT_EQ(t, f.count(), 1);
    mb_cache_shrink(&devs[0]);
    XT_EXPECT_EQ(t, f.count(), 0);
}

// Unused entries go with their cache, silently.
static void mbcache_destroy_frees(xtest *t) {
    mb_cache *c = mb_cache_create("xt_mbcache", nullptr, sizeof(mb_cache_entry) + sizeof(mb_cache_entry_index), 1, 6);
    XT_ASSERT(t, c);
    for (unsigned b = 0; b < 20; b++) {
        mb_cache_entry *ce = mb_cache_entry_alloc(c, GFP_KERNEL);
        XT_ASSERT(t, ce && mb_cache_entry_insert(ce, &devs[0], b, &b) == 0);
        mb_cache_entry_release(ce);
    }
    u32 mark = log_mark();
    mb_cache_destroy(c);
    XT_EXPECT(t, !log_contains(mark, "orphaned entries"));
}

XTEST_SUITE(mbcache, XTEST_CASE(mbcache_create_sizes), XTEST_CASE(mbcache_insert_get_find),
            XTEST_CASE(mbcache_holds_wait), XTEST_CASE(mbcache_freed_under_waiter),
            XTEST_CASE(mbcache_shrink_device), XTEST_CASE(mbcache_shrinker), XTEST_CASE(mbcache_free_refused),
            XTEST_CASE(mbcache_destroy_frees));
