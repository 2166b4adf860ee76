// Named caches: slot layouts, constructors, merging, the life of slabs on
// the partial list, shrinking, exhaustion of memory and recovery, pointer
// validation, and the checks of debug slabs on bad frees.
#include <xumel/kernel.h>
#include <xumel/irqflags.h>
#include <xumel/mm.h>
#include <xumel/rcupdate.h>
#include <xumel/vmstat.h>
#include "tests/kernel/kernel/task_fixture.h"
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <mm/slab_internal.h>

static long cache_slabs(kmem_cache *s) { return s->node.nr_slabs.counter; }

// Slot layouts with the default tunables.
static void ctor_nop(void *) {}

static void slab_layouts(xtest *t) {
    static const struct {
        size_t size;
        unsigned long flags;
        bool ctor;
        int slab_size, free_offset, meta_offset;
        unsigned order, objects;
    } cases[] = {
        { 4, 0, false, 8, 0, 4, 0, 512 },
        { 100, 0, false, 104, 0, 100, 0, 39 },
        { 100, 0, true, 104, 100, 100, 0, 39 },
        { 100, CACHE_POISON, false, 104, 100, 100, 0, 39 },
        { 100, CACHE_RED_ZONE | CACHE_POISON | CACHE_STORE_USER, false, 144, 104, 104, 0, 28 },
        { 20, CACHE_HWCACHE_ALIGN, false, 32, 0, 20, 0, 128 },
        { 3000, 0, false, 3000, 0, 3000, 3, 10 },
        { 70000, 0, false, 70000, 0, 70000, 5, 1 },
    };
    for (const auto &c : cases) {
        kmem_cache *s = kmem_cache_create("xt_layout", c.size, 0, c.flags | CACHE_NO_LEAK_TRACE,
                                          c.ctor ? ctor_nop : nullptr);
        XT_ASSERT(t, s);
        XT_EXPECT_EQ(t, s->slab_size, c.slab_size);
        XT_EXPECT_EQ(t, s->free_offset, c.free_offset);
        XT_EXPECT_EQ(t, s->meta_offset, c.meta_offset);
        XT_EXPECT_EQ(t, oo_order(s->order_objects), c.order);
        XT_EXPECT_EQ(t, oo_objects(s->order_objects), c.objects);
        kmem_cache_destroy(s);
    }
    // The general classes' orders, objects and partial minimum.
    static const struct {
        const char *name;
        unsigned order, objects, min_partial;
    } classes[] = {
        { "kmalloc-8", 0, 512, 5 },    { "kmalloc-32", 0, 128, 5 },
        { "kmalloc-96", 0, 42, 6 },    { "kmalloc-192", 0, 21, 7 },
        { "kmalloc-1024", 1, 8, 10 },  { "kmalloc-2048", 2, 8, 10 },
        { "kmalloc-4096", 3, 8, 10 },  { "kmalloc-8192", 3, 4, 10 },
    };
    for (const auto &c : classes) {
        kmem_cache *found = nullptr, *s;
        list_for_each_entry(s, &slab_caches, list)
            if (!strcmp(s->name, c.name))
                found = s;
        XT_ASSERT(t, found);
        XT_EXPECT_EQ(t, oo_order(found->order_objects), c.order);
        XT_EXPECT_EQ(t, oo_objects(found->order_objects), c.objects);
        XT_EXPECT_EQ(t, found->min_partial, c.min_partial);
    }
}

// A constructor runs once per slot of a new slab, never on reuse.
static int ctor_calls;
static void ctor_mark(void *obj) {
    ctor_calls++;
    memset(obj, 0x3c, 24);
}

static void slab_constructor(xtest *t) {
    ctor_calls = 0;
    kmem_cache *s = kmem_cache_create("xt_ctor", 24, 0, 0, ctor_mark);
    XT_ASSERT(t, s);
    unsigned per_slab = oo_objects(s->order_objects);
    u8 *a = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
    XT_ASSERT(t, a);
    XT_EXPECT_EQ(t, ctor_calls, (int)per_slab);
    XT_EXPECT(t, a[0] == 0x3c && a[23] == 0x3c); // the free pointer lies after the object
    a[5] = 1;
    kmem_cache_free(s, a);
    u8 *b = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
    XT_EXPECT(t, b == a && b[5] == 1);
    XT_EXPECT_EQ(t, ctor_calls, (int)per_slab);
    kmem_cache_free(s, b);
    kmem_cache_free(s, nullptr);
    kmem_cache_destroy(s);
}

// Caches of like slots share one record, unless merging is off.
static kmem_cache *cache_named(const char *name) {
    kmem_cache *s;
    list_for_each_entry(s, &slab_caches, list)
        if (!strcmp(s->name, name))
            return s;
    return nullptr;
}

static void slab_merging(xtest *t) {
    bool merge = !slub_nomerge;
    kmem_cache *a = kmem_cache_create("xt_merge_a", 100, 0, 0, nullptr);
    kmem_cache *b = kmem_cache_create("xt_merge_b", 102, 0, 0, nullptr);
    kmem_cache *c = kmem_cache_create("xt_merge_c", 60, 0, 0, nullptr);
    kmem_cache *d = kmem_cache_create("xt_merge_d", 100, 0, 0, ctor_nop);
    kmem_cache *e = kmem_cache_create("xt_merge_e", 100, 0, CACHE_RED_ZONE, nullptr);
    XT_ASSERT(t, a && b && c && d && e);
    XT_EXPECT_EQ(t, b == a, merge);
    XT_EXPECT_EQ(t, c == cache_named("kmalloc-64"), merge);
    XT_EXPECT(t, d != a && e != a && d != e);
    if (merge) {
        XT_EXPECT_EQ(t, a->refcount, 2);
        XT_EXPECT_EQ(t, a->object_size, 102);
        XT_EXPECT_EQ(t, a->cpu.object_size, 102u);
    }
    kmem_cache_destroy(b);
    void *x = kmem_cache_alloc(a, GFP_KERNEL); // still alive after one destroy
    XT_EXPECT(t, x != nullptr);
    kmem_cache_free(a, x);
    kmem_cache *rest[] = { a, c, d, e };
    for (kmem_cache *s : rest)
        kmem_cache_destroy(s);
    XT_EXPECT(t, !cache_named("xt_merge_a") && !cache_named("xt_merge_e"));
    XT_EXPECT(t, cache_named("kmalloc-64") != nullptr);
}

// An empty slab that is not current goes at once; one released from the
// slot stays while the partial list is short; shrink drops the current
// slab and frees nothing full.
static void slab_partial_life(xtest *t) {
    kmem_cache *s = kmem_cache_create("xt_life", 512, 0, CACHE_NO_LEAK_TRACE, nullptr);
    XT_ASSERT(t, s);
    unsigned per = oo_objects(s->order_objects); // 8
    void *objs[24];
    for (unsigned i = 0; i < 3 * per; i++) {
        objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
        XT_ASSERT(t, objs[i]);
    }
    XT_EXPECT_EQ(t, cache_slabs(s), 3);
    XT_EXPECT(t, virt_to_head_page(objs[0]) != s->cpu.page);
    for (unsigned i = 0; i < per; i++) // the first slab empties: freed at once
        kmem_cache_free(s, objs[i]);
    XT_EXPECT_EQ(t, cache_slabs(s), 2);
    XT_EXPECT_EQ(t, cache_partial_count(&s->node), 0u);

    XT_EXPECT_EQ(t, kmem_cache_shrink(s), 0);
    XT_EXPECT(t, s->cpu.page == nullptr);
    XT_EXPECT_EQ(t, cache_slabs(s), 2);
    XT_EXPECT_EQ(t, cache_partial_count(&s->node), 0u);

    kmem_cache_free(s, objs[per]); // a full slab becomes partial
    XT_EXPECT_EQ(t, cache_partial_count(&s->node), 1u);
    void *again = kmem_cache_alloc(s, GFP_KERNEL); // taken back from the partial list
    XT_EXPECT(t, again == objs[per]);
    XT_EXPECT_EQ(t, cache_partial_count(&s->node), 0u);
    for (unsigned i = per; i < 3 * per; i++)
        kmem_cache_free(s, objs[i]);
    cpu_slab_flush(s); // the current slab, now empty, stays: the list is short
    XT_EXPECT_EQ(t, cache_partial_count(&s->node), 1u);
    XT_EXPECT_EQ(t, cache_slabs(s), 1);
    XT_EXPECT_EQ(t, kmem_cache_shrink(s), 0);
    XT_EXPECT_EQ(t, cache_slabs(s), 0);
    kmem_cache_destroy(s);
}

// The slabs of the partial list in order, as their first objects' slab
// indexes in heads[]; the count found.
static unsigned partial_order(kmem_cache *s, page *const *heads, unsigned nheads, int *out) {
    irq_off_guard g;
    unsigned n = 0;
    page *p;
    list_for_each_entry(p, &s->node.partial, lru) {
        int k = -1;
        for (unsigned i = 0; i < nheads; i++)
            if (heads[i] == p)
                k = (int)i;
        out[n++] = k;
    }
    return n;
}

static void free_by_cache_free(kmem_cache *s, void *x) { kmem_cache_free(s, x); }
static void free_by_kfree(kmem_cache *s, void *x) { kfree(x); }
static void free_by_fast(kmem_cache *s, void *x) { kmem_cache_free_fast(s, x); }

// A full slab that a free reaches goes to the partial list's tail, and the
// slot takes the list's head when its own runs out, frozen, with every
// object counted in use; a partial slab that empties leaves the list and
// goes back. The same through each free's road.
static void slab_partial_order(xtest *t) {
    static const struct {
        const char *name;
        void (*free)(kmem_cache *, void *);
    } roads[] = {
        { "kmem_cache_free", free_by_cache_free },
        { "kfree", free_by_kfree },
        { "kmem_cache_free_fast", free_by_fast },
    };
    for (const auto &r : roads) {
        // kfree finds the cache from the slab.
        kmem_cache *s = kmem_cache_create("xt_order", 512, 0, CACHE_NO_LEAK_TRACE, nullptr);
        XT_ASSERT(t, s);
        unsigned per = oo_objects(s->order_objects); // 8
        XT_ASSERT(t, per == 8);
        void *objs[4][8];
        page *heads[4];
        for (unsigned k = 0; k < 4; k++) {
            for (unsigned i = 0; i < per; i++) {
                objs[k][i] = kmem_cache_alloc(s, GFP_KERNEL);
                XT_ASSERT(t, objs[k][i]);
            }
            heads[k] = virt_to_head_page(objs[k][0]);
            for (unsigned i = 1; i < per; i++)
                XT_ASSERT(t, virt_to_head_page(objs[k][i]) == heads[k]);
        }
        XT_EXPECT(t, s->cpu.page == heads[3] && !s->cpu.freelist);
        // Slabs 1, 0 and 2 become partial in that order; a second free to
        // slab 0 changes no list.
        r.free(s, objs[1][3]);
        r.free(s, objs[0][5]);
        r.free(s, objs[2][2]);
        r.free(s, objs[0][6]);
        int order[8];
        unsigned n = partial_order(s, heads, 4, order);
        XT_EXPECT_EQ(t, n, 3u);
        XT_EXPECT_EQ(t, order[0], 1);
        XT_EXPECT_EQ(t, order[1], 0);
        XT_EXPECT_EQ(t, order[2], 2);
        for (unsigned k = 0; k < 3; k++)
            XT_EXPECT(t, !PageActive(heads[k]));
        // The slot runs out: slab 1 from the head, frozen, all in use.
        void *x = kmem_cache_alloc(s, GFP_KERNEL);
        XT_EXPECT(t, x == objs[1][3]);
        XT_EXPECT(t, s->cpu.page == heads[1] && PageActive(heads[1]) && !PageActive(heads[3]));
        XT_EXPECT_EQ(t, slab_inuse(heads[1]), per);
        XT_EXPECT(t, !slab_freelist(heads[1]));
        XT_EXPECT_EQ(t, cache_partial_count(&s->node), 2u);
        // Then slab 0, its last free first, and slab 2.
        void *y = kmem_cache_alloc(s, GFP_KERNEL), *z = kmem_cache_alloc(s, GFP_KERNEL);
        XT_EXPECT(t, y == objs[0][6] && z == objs[0][5]);
        XT_EXPECT(t, s->cpu.page == heads[0] && !PageActive(heads[1]));
        void *w = kmem_cache_alloc(s, GFP_KERNEL);
        XT_EXPECT(t, w == objs[2][2]);
        XT_EXPECT_EQ(t, cache_partial_count(&s->node), 0u);
        // Slab 1, full and not current, goes partial and then empties: off
        // the list and back to the page allocator.
        long slabs = cache_slabs(s);
        for (unsigned i = 0; i < per; i++)
            r.free(s, objs[1][i]);
        XT_EXPECT_EQ(t, cache_partial_count(&s->node), 0u);
        XT_EXPECT_EQ(t, cache_slabs(s), slabs - 1);
        for (unsigned k = 0; k < 4; k++)
            for (unsigned i = 0; k != 1 && i < per; i++)
                r.free(s, objs[k][i]);
        XT_EXPECT_EQ(t, cache_slabs(s), 1); // the current one
        XT_EXPECT_EQ(t, kmem_cache_shrink(s), 0);
        XT_EXPECT_EQ(t, cache_slabs(s), 0);
        kmem_cache_destroy(s);
    }
}

// A cache destroyed by RCU keeps an emptied slab a slab page until a grace
// period has passed, and its destruction waits for those slabs.
static void slab_destroy_by_rcu(xtest *t) {
    kmem_cache *s = kmem_cache_create("xt_rcu", 512, 0, CACHE_NO_LEAK_TRACE | CACHE_DESTROY_BY_RCU,
                                      nullptr);
    XT_ASSERT(t, s);
    unsigned per = oo_objects(s->order_objects);
    void *objs[64];
    XT_ASSERT(t, 2 * per <= ARRAY_SIZE(objs));
    for (unsigned i = 0; i < 2 * per; i++) {
        objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
        XT_ASSERT(t, objs[i]);
    }
    page *first = virt_to_head_page(objs[0]);
    XT_ASSERT(t, first != s->cpu.page);
    // A thread of the kind below first, so that its records' caches have
    // their slabs before the count is taken.
    run_in_thread([] {});
    long free_before = global_page_state(vm_nr_free_pages);
    for (unsigned i = 0; i < per; i++)
        kmem_cache_free(s, objs[i]);
    XT_EXPECT_EQ(t, cache_slabs(s), 1);
    // Readers that found an object may still look at it.
    XT_EXPECT(t, page_flag(first, pgf_slab));
    XT_EXPECT_EQ(t, global_page_state(vm_nr_free_pages), free_before);
    // The helper thread's own stack goes back only after a grace period of
    // its own: kernel stacks count as free here.
    long stacks_before = global_page_state(vm_nr_kernel_stack);
    run_in_thread([] { rcu_barrier(); });
    XT_EXPECT(t, !page_flag(first, pgf_slab));
    long stacks_now = global_page_state(vm_nr_kernel_stack);
    XT_EXPECT(t, global_page_state(vm_nr_free_pages) +
                         (stacks_now - stacks_before) * (long)(THREAD_SIZE / PAGE_SIZE) >
                     free_before);

    // The last slab goes with the cache; the record outlives its callback.
    page *last = virt_to_head_page(objs[per]);
    for (unsigned i = per; i < 2 * per; i++)
        kmem_cache_free(s, objs[i]);
    run_in_thread([s] { kmem_cache_destroy(s); });
    XT_EXPECT(t, !page_flag(last, pgf_slab));
}

// Shrink sorts the partial list from the fullest slab to the emptiest.
static void slab_shrink_order(xtest *t) {
    kmem_cache *s = kmem_cache_create("xt_sort", 1024, 0, CACHE_NO_LEAK_TRACE, nullptr);
    XT_ASSERT(t, s);
    unsigned per = oo_objects(s->order_objects);
    void *objs[4][16];
    for (int k = 0; k < 4; k++)
        for (unsigned i = 0; i < per; i++)
            XT_ASSERT(t, (objs[k][i] = kmem_cache_alloc(s, GFP_KERNEL)) != nullptr);
    cpu_slab_flush(s);
    // Slab k keeps k + 1 objects, freed so that the list order is 0..2.
    for (int k = 0; k < 3; k++)
        for (unsigned i = k + 1; i < per; i++)
            kmem_cache_free(s, objs[k][i]);
    XT_EXPECT_EQ(t, cache_partial_count(&s->node), 3u);
    XT_EXPECT_EQ(t, kmem_cache_shrink(s), 0);
    unsigned last = ~0u;
    bool sorted = true;
    page *p;
    list_for_each_entry(p, &s->node.partial, lru) {
        sorted = sorted && slab_inuse(p) <= last;
        last = slab_inuse(p);
    }
    XT_EXPECT(t, sorted);
    for (int k = 0; k < 4; k++)
        for (unsigned i = 0; i < (k < 3 ? (unsigned)k + 1 : per); i++)
            kmem_cache_free(s, objs[k][i]);
    kmem_cache_shrink(s);
    XT_EXPECT_EQ(t, cache_slabs(s), 0);
    kmem_cache_destroy(s);
}

// Large objects until memory runs out: null without a report, every page
// back after the frees, and as many objects again.
static void slab_exhaustion(xtest *t) {
    kmem_cache *s = kmem_cache_create("xt_big", 1 << 20, 0, CACHE_NO_LEAK_TRACE, nullptr);
    XT_ASSERT(t, s);
    kmem_cache_shrink(s); // its sorting lists come from kmalloc-8: a slab there first
    long free_before = global_page_state(vm_nr_free_pages);
    long slab_before = global_page_state(vm_nr_slab_unreclaimable);
    static void *objs[1024];
    int n = 0;
    while (n < 1024 && (objs[n] = kmem_cache_alloc(s, GFP_KERNEL | __GFP_NOWARN)))
        n++;
    XT_EXPECT(t, n > 16 && n < 1024);
    XT_EXPECT_EQ(t, global_page_state(vm_nr_slab_unreclaimable) - slab_before,
                 (long)n << oo_order(s->order_objects));
    for (int i = 0; i < n; i++)
        kmem_cache_free(s, objs[i]);
    kmem_cache_shrink(s);
    XT_EXPECT_EQ(t, cache_slabs(s), 0);
    XT_EXPECT_EQ(t, global_page_state(vm_nr_slab_unreclaimable), slab_before);
    XT_EXPECT(t, global_page_state(vm_nr_free_pages) >= free_before - 64);
    int m = 0;
    while (m < 1024 && (objs[m] = kmem_cache_alloc(s, GFP_KERNEL | __GFP_NOWARN)))
        m++;
    XT_EXPECT(t, m >= n - 1);
    for (int i = 0; i < m; i++)
        kmem_cache_free(s, objs[i]);
    kmem_cache_destroy(s);
    // Small objects still come after the pressure.
    void *p = kmalloc(64, GFP_KERNEL);
    XT_EXPECT(t, p != nullptr);
    kfree(p);
}

static void slab_ptr_validate(xtest *t) {
    kmem_cache *s = kmem_cache_create("xt_valid", 48, 0, CACHE_NO_LEAK_TRACE, nullptr);
    XT_ASSERT(t, s);
    char *a = (char *)kmem_cache_alloc(s, GFP_KERNEL);
    XT_ASSERT(t, a);
    XT_EXPECT_EQ(t, kmem_ptr_validate(s, a), 1);
    XT_EXPECT_EQ(t, kmem_ptr_validate(s, a + 8), 0);
    char *base = (char *)slab_address(virt_to_head_page(a));
    XT_EXPECT_EQ(t, kmem_ptr_validate(s, base + oo_objects(s->order_objects) * s->slab_size), 0);
    void *other = kmalloc(48, GFP_KERNEL);
    XT_EXPECT_EQ(t, kmem_ptr_validate(s, other), 0);
    XT_EXPECT_EQ(t, kmem_ptr_validate(s, &ctor_calls), 0);
    XT_EXPECT_EQ(t, kmem_cache_size(s), 48u);
    XT_EXPECT_STREQ(t, kmem_cache_name(s), "xt_valid");
    kfree(other);
    kmem_cache_free(s, a);
    kmem_cache_destroy(s);
}

XTEST_SUITE(slab_cache, XTEST_CASE(slab_layouts), XTEST_CASE(slab_constructor),
            XTEST_CASE(slab_destroy_by_rcu),
            XTEST_CASE(slab_merging), XTEST_CASE(slab_partial_life), XTEST_CASE(slab_partial_order),
            XTEST_CASE(slab_shrink_order), XTEST_CASE(slab_exhaustion),
            XTEST_CASE(slab_ptr_validate));

// Bad frees on a checked cache are reported and refused; the cache goes
// on handing out distinct objects.
static void slab_checked_frees(xtest *t) {
    kmem_cache *s = kmem_cache_create("xt_checked", 64, 0, CACHE_SANITY_CHECKS, nullptr);
    XT_ASSERT(t, s);
    char *a = (char *)kmem_cache_alloc(s, GFP_KERNEL);
    char *b = (char *)kmem_cache_alloc(s, GFP_KERNEL);
    XT_ASSERT(t, a && b && a != b);
    page *p = virt_to_head_page(a);
    XT_EXPECT(t, slab_debugged(p));
    unsigned inuse = slab_inuse(p);
    kmem_cache_free(s, a);
    XT_EXPECT_EQ(t, slab_inuse(p), inuse - 1);
    kmem_cache_free(s, a); // double free: refused
    XT_EXPECT_EQ(t, slab_inuse(p), inuse - 1);
    kmem_cache_free(s, b + 4); // inside a slot: refused
    XT_EXPECT_EQ(t, slab_inuse(p), inuse - 1);
    void *c = kmem_cache_alloc(s, GFP_KERNEL);
    void *d = kmem_cache_alloc(s, GFP_KERNEL);
    XT_EXPECT(t, c == a && d != a && d != b);
    kmem_cache_free(s, b);
    kmem_cache_free(s, c);
    kmem_cache_free(s, d);
    XT_EXPECT_EQ(t, slab_inuse(p), 0u);
    kmem_cache_shrink(s);
    XT_EXPECT_EQ(t, cache_slabs(s), 0);
    kmem_cache_destroy(s);
}

// A checked slab the slot takes back from the partial list still hands out
// its objects one at a time through the checks: the use count follows each
// allocation and free, and a double free is refused.
static void slab_checked_partial_take(xtest *t) {
    kmem_cache *s = kmem_cache_create("xt_checked_take", 512, 0, CACHE_SANITY_CHECKS, nullptr);
    XT_ASSERT(t, s);
    unsigned per = oo_objects(s->order_objects);
    void *objs[2][32];
    XT_ASSERT(t, per >= 2 && per <= ARRAY_SIZE(objs[0]));
    for (unsigned k = 0; k < 2; k++)
        for (unsigned i = 0; i < per; i++)
            XT_ASSERT(t, (objs[k][i] = kmem_cache_alloc(s, GFP_KERNEL)));
    page *a = virt_to_head_page(objs[0][0]), *b = virt_to_head_page(objs[1][0]);
    XT_ASSERT(t, a != b && s->cpu.page == b && slab_debugged(a));
    // Slab a goes partial with two objects free; the next allocation
    // takes it, first with the slot's full slab b current, then with the
    // slot emptied by a shrink, which gives a back to the list.
    kmem_cache_free(s, objs[0][1]);
    kmem_cache_free(s, objs[0][4]);
    for (int emptied = 0; emptied < 2; emptied++) {
        if (emptied) {
            kmem_cache_shrink(s);
            XT_EXPECT(t, !s->cpu.page);
        }
        XT_EXPECT_EQ(t, cache_partial_count(&s->node), 1u);
        void *x = kmem_cache_alloc(s, GFP_KERNEL);
        XT_EXPECT(t, (x == objs[0][1] || x == objs[0][4]) && s->cpu.page == a);
        XT_EXPECT_EQ(t, slab_inuse(a), per - 1);
        XT_EXPECT(t, !s->cpu.freelist);
        kmem_cache_free(s, x);
        XT_EXPECT_EQ(t, slab_inuse(a), per - 2);
        kmem_cache_free(s, x); // double free: refused
        XT_EXPECT_EQ(t, slab_inuse(a), per - 2);
    }
    for (unsigned k = 0; k < 2; k++)
        for (unsigned i = 0; i < per; i++)
            if (k || (i != 1 && i != 4))
                kmem_cache_free(s, objs[k][i]);
    XT_EXPECT_EQ(t, slab_inuse(a), 0u);
    kmem_cache_shrink(s);
    XT_EXPECT_EQ(t, cache_slabs(s), 0);
    kmem_cache_destroy(s);
}

// Destroying a cache with objects left reports them and keeps their slab.
static void slab_destroy_busy(xtest *t) {
    kmem_cache *s = kmem_cache_create("xt_leaky", 128, 0, CACHE_NO_LEAK_TRACE, nullptr);
    XT_ASSERT(t, s);
    void *a = kmem_cache_alloc(s, GFP_KERNEL);
    XT_ASSERT(t, a);
    page *p = virt_to_head_page(a);
    kmem_cache_destroy(s);
    XT_EXPECT(t, PageSlab(p)); // leaked, not freed under the object
}

XTEST_SUITE(slab_bad_free, XTEST_CASE(slab_checked_frees), XTEST_CASE(slab_checked_partial_take),
            XTEST_CASE(slab_destroy_busy));

// With "slub_max_order=20 slub_nomerge": the order is capped, and like
// caches stay apart.
static void slab_option_values(xtest *t) {
    XT_EXPECT_EQ(t, slub_max_order, 14);
    XT_EXPECT_EQ(t, slub_nomerge, 1);
    kmem_cache *s = kmem_cache_create("xt_opt", 3000, 0, 0, nullptr);
    XT_ASSERT(t, s);
    XT_EXPECT_EQ(t, oo_order(s->order_objects), 4u); // 21 objects waste 1/26
    kmem_cache_destroy(s);
}

XTEST_SUITE(slab_options, XTEST_CASE(slab_option_values), XTEST_CASE(slab_merging));
