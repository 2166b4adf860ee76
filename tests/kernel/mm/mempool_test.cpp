// Memory pools over a test allocator that can be made to fail: creation
// with a full reserve (and its undoing), the allocator first and the
// reserve second, frees refilling the reserve, resizing both ways, a
// sleeping allocation served by a free, and the standard callback pairs.
#include <xumel/gfp.h>
#include <xumel/mempool.h>
#include <xumel/mm.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <tests/kernel/framework/xtest.h>

#include <xumel/completion.h>
#include <xumel/err.h>
#include <xumel/kthread.h>

// Elements are slots of a table; allocation fails once `fail_at` calls
// have succeeded (never while it is negative).
struct test_allocator {
    int made, freed, fail_at;
    gfp_t last_gfp;
    char slots[32];
};

static void *test_alloc(gfp_t gfp, void *arg) {
    test_allocator *a = (test_allocator *)arg;
    a->last_gfp = gfp;
    if (a->fail_at >= 0 && a->made >= a->fail_at)
        return nullptr;
    return &a->slots[a->made++];
}

static void test_free(void *element, void *arg) { ((test_allocator *)arg)->freed++; }

static void mempool_create_fills_or_undoes(xtest *t) {
    test_allocator a = {};
    a.fail_at = 2;
    XT_EXPECT(t, mempool_create(4, test_alloc, test_free, &a) == nullptr);
    XT_EXPECT_EQ(t, a.freed, 2);

    a = {};
    a.fail_at = -1;
    mempool *pool = mempool_create(4, test_alloc, test_free, &a);
    XT_ASSERT(t, pool);
    XT_EXPECT_EQ(t, pool->cur_count, 4);
    XT_EXPECT_EQ(t, a.last_gfp, (gfp_t)GFP_KERNEL);
    mempool_destroy(pool);
    XT_EXPECT_EQ(t, a.freed, 4);
}

// The allocator serves first, without sleeping; the reserve when it fails,
// last in first out; then nothing for a caller that may not sleep. Frees
// refill the reserve before anything goes back to the allocator.
static void mempool_drain_and_refill(xtest *t) {
    test_allocator a = {};
    a.fail_at = -1;
    mempool *pool = mempool_create(3, test_alloc, test_free, &a);
    XT_ASSERT(t, pool);
    void *fresh = mempool_alloc(pool, GFP_KERNEL);
    XT_EXPECT(t, fresh == &a.slots[3]);
    XT_EXPECT_EQ(t, a.last_gfp, (gfp_t)((GFP_KERNEL | 0x11200) & ~(__GFP_WAIT | __GFP_IO)));
    XT_EXPECT_EQ(t, pool->cur_count, 3);

    a.fail_at = 0;
    void *got[3];
    for (void *&g : got)
        g = mempool_alloc(pool, GFP_ATOMIC);
    XT_EXPECT(t, got[0] == &a.slots[2] && got[1] == &a.slots[1] && got[2] == &a.slots[0]);
    XT_EXPECT(t, mempool_alloc(pool, GFP_ATOMIC) == nullptr);

    mempool_free(got[0], pool);
    mempool_free(nullptr, pool);
    XT_EXPECT_EQ(t, pool->cur_count, 1);
    mempool_free(got[1], pool);
    mempool_free(got[2], pool);
    XT_EXPECT_EQ(t, a.freed, 0);
    mempool_free(fresh, pool); // the reserve is full: back to the allocator
    XT_EXPECT_EQ(t, a.freed, 1);
    XT_EXPECT_EQ(t, pool->cur_count, 3);
    mempool_destroy(pool);
}

// Growing fills what the allocator gives and stays short when it fails;
// shrinking gives the surplus back.
static void mempool_resizes(xtest *t) {
    test_allocator a = {};
    a.fail_at = -1;
    mempool *pool = mempool_create(2, test_alloc, test_free, &a);
    XT_ASSERT(t, pool);
    a.fail_at = 4;
    XT_EXPECT_EQ(t, mempool_resize(pool, 5, GFP_KERNEL), 0);
    XT_EXPECT_EQ(t, pool->min_count, 5);
    XT_EXPECT_EQ(t, pool->cur_count, 4);
    XT_EXPECT_EQ(t, mempool_resize(pool, 1, GFP_KERNEL), 0);
    XT_EXPECT_EQ(t, pool->min_count, 1);
    XT_EXPECT_EQ(t, pool->cur_count, 1);
    XT_EXPECT_EQ(t, a.freed, 3);
    mempool_destroy(pool);
}

// A caller that may sleep waits until an element comes back.
struct pool_waiter {
    mempool *pool;
    void *got;
    completion done;
};

static int pool_waiter_body(void *arg) {
    pool_waiter *w = (pool_waiter *)arg;
    w->got = mempool_alloc(w->pool, GFP_KERNEL);
    complete(&w->done);
    return 0;
}

static void mempool_waits_for_a_free(xtest *t) {
    test_allocator a = {};
    a.fail_at = -1;
    mempool *pool = mempool_create(1, test_alloc, test_free, &a);
    XT_ASSERT(t, pool);
    a.fail_at = 0;
    void *held = mempool_alloc(pool, GFP_KERNEL);
    XT_ASSERT(t, held);
    pool_waiter w = { pool, nullptr, {} };
    init_completion(&w.done);
    task_struct *p = kthread_create(pool_waiter_body, &w, "pool_waiter");
    XT_ASSERT(t, !IS_ERR(p));
    get_task_struct(p); // it ends on its own
    wake_up_process(p);
    // The boot task runs the others until they sleep.
    for (int i = 0; i < 100 && p->run_state != RS_UNINTERRUPTIBLE; i++)
        schedule();
    XT_EXPECT_EQ(t, p->run_state, (long)RS_UNINTERRUPTIBLE);
    XT_EXPECT(t, w.got == nullptr);
    mempool_free(held, pool);
    wait_for_completion(&w.done);
    XT_EXPECT(t, w.got == held);
    kthread_stop(p);
    put_task_struct(p);
    mempool_free(w.got, pool);
    mempool_destroy(pool);
}

static void mempool_standard_pairs(xtest *t) {
    mempool *km = mempool_create(2, mempool_kmalloc, mempool_kfree, (void *)100);
    XT_ASSERT(t, km);
    void *b = mempool_alloc(km, GFP_KERNEL);
    XT_EXPECT(t, b && ksize(b) >= 100);
    mempool_free(b, km);
    mempool_destroy(km);

    mempool *pages = mempool_create(1, mempool_alloc_pages, mempool_free_pages, (void *)1);
    XT_ASSERT(t, pages);
    page *p = (page *)mempool_alloc(pages, GFP_KERNEL);
    XT_EXPECT(t, p && compound_order(p) <= 1);
    mempool_free(p, pages);
    mempool_destroy(pages);

    kmem_cache *c = kmem_cache_create("xtest_pool", 40, 0, 0, nullptr);
    XT_ASSERT(t, c);
    mempool *objs = mempool_create(3, mempool_alloc_slab, mempool_free_slab, c);
    XT_ASSERT(t, objs);
    mempool_free(mempool_alloc(objs, GFP_KERNEL), objs);
    mempool_destroy(objs);
    kmem_cache_destroy(c);
}

XTEST_SUITE(mm_mempool, XTEST_CASE(mempool_create_fills_or_undoes),
            XTEST_CASE(mempool_drain_and_refill), XTEST_CASE(mempool_resizes),
            XTEST_CASE(mempool_waits_for_a_free), XTEST_CASE(mempool_standard_pairs));
