// The general allocator by size: the class of every boundary size, the
// zero-size block, whole page blocks above the classes, zero-fill, and
// krealloc; then fill-and-check patterns over every class, and the
// instruction count of an alloc/free pair.
#include <asm/reg.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <mm/slab_internal.h>

// A request whose size is known where it is made, as kmalloc sees such
// a request, with and without zero-fill.
template <size_t N> static void *kmalloc_known(bool zero) {
    return zero ? kzalloc(N, GFP_KERNEL) : kmalloc(N, GFP_KERNEL);
}

// Sizes at the edges of the classes: the class name, or none for a page
// block, and the usable size; the same for a request of a size known where
// it is made, which also clears the whole block it is given.
static void kmalloc_size_classes(xtest *t) {
    static const struct {
        size_t size;
        const char *cache;
        size_t usable;
        void *(*known)(bool);
    } cases[] = {
        { 1, "kmalloc-8", 8, kmalloc_known<1> },
        { 8, "kmalloc-8", 8, kmalloc_known<8> },
        { 9, "kmalloc-16", 16, kmalloc_known<9> },
        { 17, "kmalloc-32", 32, kmalloc_known<17> },
        { 33, "kmalloc-64", 64, kmalloc_known<33> },
        { 64, "kmalloc-64", 64, kmalloc_known<64> },
        { 65, "kmalloc-96", 96, kmalloc_known<65> },
        { 96, "kmalloc-96", 96, kmalloc_known<96> },
        { 97, "kmalloc-128", 128, kmalloc_known<97> },
        { 100, "kmalloc-128", 128, kmalloc_known<100> },
        { 129, "kmalloc-192", 192, kmalloc_known<129> },
        { 192, "kmalloc-192", 192, kmalloc_known<192> },
        { 193, "kmalloc-256", 256, kmalloc_known<193> },
        { 1000, "kmalloc-1024", 1024, kmalloc_known<1000> },
        { 4097, "kmalloc-8192", 8192, kmalloc_known<4097> },
        { 8192, "kmalloc-8192", 8192, kmalloc_known<8192> },
        { 8193, nullptr, 16384, kmalloc_known<8193> },
        { 20000, nullptr, 32768, kmalloc_known<20000> },
    };
    for (const auto &c : cases) {
        for (int known = 0; known < 2; known++) {
            void *p = known ? c.known(false) : kmalloc(c.size, GFP_KERNEL);
            XT_ASSERT(t, p != nullptr);
            XT_EXPECT(t, IS_ALIGNED((unsigned long)p, 8));
            XT_EXPECT_EQ(t, ksize(p), c.usable);
            page *pg = virt_to_head_page(p);
            if (c.cache) {
                XT_EXPECT(t, PageSlab(pg));
                XT_EXPECT_STREQ(t, slab_cache(pg)->name, c.cache);
            } else {
                XT_EXPECT(t, !PageSlab(pg) && PageHead(pg));
                XT_EXPECT_EQ(t, PAGE_SIZE << compound_order(pg), c.usable);
            }
            kfree(p);
        }
        if (!c.cache)
            continue;
        // Dirtied and freed, the block comes back from the slot cleared.
        u8 *d = (u8 *)kmalloc(c.size, GFP_KERNEL);
        XT_ASSERT(t, d != nullptr);
        memset(d, 0xa5, c.usable);
        kfree(d);
        u8 *z = (u8 *)c.known(true);
        XT_EXPECT(t, z == d);
        size_t dirty = 0;
        for (size_t i = 0; i < c.usable; i++)
            dirty += z[i] != 0;
        XT_EXPECT_EQ(t, dirty, 0u);
        kfree(z);
    }
}

// Size 0 and null are no blocks; requests no page block can hold fail.
static void kmalloc_odd_requests(xtest *t) {
    XT_EXPECT(t, kmalloc(0, GFP_KERNEL) == KMALLOC_ZERO_BLOCK);
    XT_EXPECT(t, kzalloc(0, GFP_KERNEL) == KMALLOC_ZERO_BLOCK);
    XT_EXPECT_EQ(t, ksize(KMALLOC_ZERO_BLOCK), 0u);
    XT_EXPECT_EQ(t, ksize(nullptr), 0u);
    kfree(nullptr);
    kfree(KMALLOC_ZERO_BLOCK);
    kfree((void *)8);
    XT_EXPECT(t, kmalloc(1UL << 30, GFP_KERNEL | __GFP_NOWARN) == nullptr);
    XT_EXPECT(t, kmalloc(~0UL, GFP_KERNEL | __GFP_NOWARN) == nullptr);
}

// Zero-fill clears the whole object, even one that was dirtied before.
static void kmalloc_zero_fill(xtest *t) {
    static const size_t sizes[] = { 8, 100, 4000, 8192, 10000 };
    for (size_t size : sizes) {
        u8 *p = (u8 *)kmalloc(size, GFP_KERNEL);
        XT_ASSERT(t, p);
        memset(p, 0xee, ksize(p));
        kfree(p);
        u8 *z = (u8 *)kzalloc(size, GFP_KERNEL);
        XT_ASSERT(t, z);
        bool zero = true;
        for (size_t i = 0; i < size; i++)
            zero = zero && !z[i];
        XT_EXPECT(t, zero);
        kfree(z);
    }
}

static void kmalloc_realloc(xtest *t) {
    char *p = (char *)kmalloc(10, GFP_KERNEL);
    XT_ASSERT(t, p);
    strcpy(p, "xumel");
    XT_EXPECT(t, krealloc(p, 16, GFP_KERNEL) == p); // fits the 16-byte slot
    char *q = (char *)krealloc(p, 300, GFP_KERNEL);
    XT_ASSERT(t, q && q != p);
    XT_EXPECT_STREQ(t, q, "xumel");
    XT_EXPECT_EQ(t, ksize(q), 512u);
    char *r = (char *)krealloc(q, 9000, GFP_KERNEL); // to a page block
    XT_ASSERT(t, r);
    XT_EXPECT_STREQ(t, r, "xumel");
    XT_EXPECT(t, krealloc(r, 0, GFP_KERNEL) == KMALLOC_ZERO_BLOCK);
    char *n = (char *)krealloc(nullptr, 20, GFP_KERNEL);
    XT_EXPECT(t, n && ksize(n) == 32);
    kfree(n);
}

// Objects of every class, enough for several slabs: each filled with its
// own byte, checked after all neighbours were written, freed in an
// interleaved order and taken again.
static bool fill_check(u8 *p, size_t size, u8 v) {
    for (size_t i = 0; i < size; i++)
        if (p[i] != v)
            return false;
    return true;
}

static void kmalloc_fill_patterns(xtest *t) {
    const int count = 40;
    static u8 *objs[count];
    for (int cls = 3; cls <= 15; cls++) {
        size_t size = cls == 14 ? 96 : cls == 15 ? 192 : 1UL << cls;
        for (int i = 0; i < count; i++) {
            objs[i] = (u8 *)kmalloc(size, GFP_KERNEL);
            XT_ASSERT(t, objs[i] && IS_ALIGNED((unsigned long)objs[i], 8));
            memset(objs[i], i + 1, size);
        }
        int bad = 0;
        for (int i = 0; i < count; i++)
            bad += !fill_check(objs[i], size, (u8)(i + 1));
        XT_EXPECT_EQ(t, bad, 0);
        for (int i = 0; i < count; i += 2)
            kfree(objs[i]);
        for (int i = 0; i < count; i += 2) {
            objs[i] = (u8 *)kmalloc(size, GFP_KERNEL);
            XT_ASSERT(t, objs[i]);
            memset(objs[i], 0xa0 + (i & 0xf), size);
        }
        for (int i = 0; i < count; i++)
            bad += !fill_check(objs[i], size, i % 2 ? (u8)(i + 1) : (u8)(0xa0 + (i & 0xf)));
        XT_EXPECT_EQ(t, bad, 0);
        for (int i = count - 1; i >= 0; i--)
            kfree(objs[i]);
    }
}

// kfree keeps the slab rules of kmem_cache_free: a full slab that is not
// current becomes partial at its first free and, emptied, goes at once;
// a free into the current slab goes to the slot's list.
static void kmalloc_slab_life(xtest *t) {
    static void *objs[64];
    for (auto &o : objs)
        XT_ASSERT(t, (o = kmalloc(8192, GFP_KERNEL)) != nullptr);
    kmem_cache *s = slab_cache(virt_to_head_page(objs[0]));
    // A slab all of whose objects are here, not current.
    page *p = nullptr;
    for (int i = 0; i < 64 && !p; i++) {
        page *q = virt_to_head_page(objs[i]);
        unsigned mine = 0;
        for (void *o : objs)
            mine += virt_to_head_page(o) == q;
        if (q != s->cpu.page && mine == slab_objects(q))
            p = q;
    }
    XT_ASSERT(t, p);
    long slabs = atomic_read(&s->node.nr_slabs);
    u32 partial = cache_partial_count(&s->node);
    unsigned freed = 0;
    for (auto &o : objs) {
        if (virt_to_head_page(o) != p)
            continue;
        kfree(o);
        if (!freed++) {
            XT_EXPECT_EQ(t, slab_inuse(p), slab_objects(p) - 1);
            XT_EXPECT(t, slab_freelist(p) == o);
            XT_EXPECT_EQ(t, cache_partial_count(&s->node), partial + 1);
        }
        o = nullptr;
    }
    XT_EXPECT_EQ(t, atomic_read(&s->node.nr_slabs), slabs - 1);
    XT_EXPECT_EQ(t, cache_partial_count(&s->node), partial);

    for (auto &o : objs) {
        if (o && virt_to_head_page(o) == s->cpu.page) {
            kfree(o);
            XT_EXPECT(t, s->cpu.freelist == o);
            o = nullptr;
            break;
        }
    }
    for (void *o : objs)
        kfree(o);
}

XTEST_SUITE(slab_kmalloc, XTEST_CASE(kmalloc_size_classes), XTEST_CASE(kmalloc_odd_requests),
            XTEST_CASE(kmalloc_zero_fill), XTEST_CASE(kmalloc_realloc),
            XTEST_CASE(kmalloc_fill_patterns), XTEST_CASE(kmalloc_slab_life));

// An allocation and free pair on the fast path, the slab current.
//
// Floor 42 a pair: kmalloc finds the size class (4) and its cache (2),
// saves and disables interrupts around the pop of the slot's list (3 + 4),
// restores them (1) and tests the zero-fill flag (2: the allowed-flags mask
// always keeps zero-fill, so this path needs no masking; the slow path
// masks); kfree tests for the zero block (2), finds the page of the address
// and its compound head (7), tests the slab bit and loads the cache (3),
// saves and disables interrupts (3), compares the page with the slot's
// current slab and its debug state (4), pushes the object (3) and restores
// them (1); and the loop's count, test and branch (3). kmalloc and kfree
// are called directly, so their calls, returns and the arguments put in
// place price nothing. Without the loop, the kmalloc pair's floor is 39.
static void slab_bench_pairs(xtest *t) {
    const int rounds = 2000;
    static const struct {
        size_t size;
        const char *path;
    } sizes[] = { { 32, "kmalloc+kfree 32 bytes" }, { 512, "kmalloc+kfree 512 bytes" } };
    for (auto &sz : sizes) {
        kfree(kmalloc(sz.size, GFP_KERNEL)); // a current slab first
        u64 start = get_tb();
        for (int i = 0; i < rounds; i++)
            kfree(kmalloc(sz.size, GFP_KERNEL));
        xtest_bench(sz.path, get_tb() - start, rounds, 42);
    }
    XT_EXPECT(t, slab_allocator_ready());
}

XTEST_SUITE(slab_bench, XTEST_CASE(slab_bench_pairs));

// A block the allocator never gave out: a plain page is neither a slab nor
// a page block, and freeing it stops the system.
static void slab_kfree_stray(xtest *t) {
    unsigned long addr = __get_free_page(GFP_KERNEL);
    XT_ASSERT(t, addr);
    printk("xtest: freeing a plain page through kfree\n");
    kfree((void *)(addr + 64));
    xtest_fail(t, __FILE__, __LINE__, "kfree returned");
}

XTEST_SUITE(slab_kfree_stray, XTEST_CASE(slab_kfree_stray));
