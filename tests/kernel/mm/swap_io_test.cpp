// Swap I/O on a test disk: a page written to its slot and read back, and
// failed writes and reads reported with the page kept.
#include <xumel/errno.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/kdev_t.h>
#include <xumel/mm.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/radix-tree.h>
#include <xumel/rmap.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/swapfile.h>
#include <xumel/vmalloc.h>
#include <xumel/writeback.h>
#include <asm/uaccess.h>
#include <tests/kernel/fs/bdev_disk_fixture.h>
#include <tests/kernel/framework/xtest.h>

#include "mm_fixture.h"
#include "swap_fixture.h"
#include <mm/mm_internal.h>
#include <mm/swap_internal.h>

// A 256-page disk with a native header, switched on as /xtswap.
struct swap_disk {
    bdev_disk_fixture x{2048, "xtswap"};
    kernel_paths kp;
    bool on = false;

    swap_disk() {
        if (!x.ok)
            return;
        static u8 hdr[4096];
        memset(hdr, 0, sizeof(hdr));
        u32 v[2] = { 1, 256 };
        memcpy(hdr + 1024, v, sizeof(v));
        memcpy(hdr + 4086, "SWAPSPACE2", 10);
        td_poke(&x.f.d, 0, hdr, sizeof(hdr));
        sys_unlink("/xtswap");
        on = !sys_mknod("/xtswap", S_IFBLK | 0600, new_encode_dev(x.devt())) &&
             !sys_swapon("/xtswap", 0);
    }
    ~swap_disk() {
        if (on)
            sys_swapoff("/xtswap");
        sys_unlink("/xtswap");
    }
};

// A locked, up-to-date anonymous page of fill, in the swap cache with one
// user of its slot, as reclaim leaves it after unmapping.
static page *swap_page(u8 fill) {
    page *p = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (!p)
        return nullptr;
    void *a = kmap(p);
    memset(a, fill, PAGE_SIZE);
    kunmap(p);
    page_flag_set(p, pgf_locked);
    page_flag_set(p, pgf_swapbacked);
    SetPageUptodate(p);
    if (!swap_out_prepare(p)) {
        unlock_page(p);
        put_page(p);
        return nullptr;
    }
    swap_slot_dup(p->private_data);
    return p;
}

static int write_page(page *p) {
    clear_page_dirty_for_io(p);
    writeback_request wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    int r = swap_page_write(p, &wbc);
    wait_on_page_writeback(p);
    return r;
}

// Takes the page out of the swap cache and drops it.
static void drop(page *p) {
    lock_page(p);
    if (PageSwapCache(p))
        swap_cache_remove(p);
    unlock_page(p);
    put_page(p);
}

static int cache_tag(swp_entry_t e, int tag) {
    return radix_tree_tag_get(&swap_cache_space.page_tree, e, (unsigned)tag);
}

static void swap_io_round_trip(xtest *t) {
    swap_disk d;
    XT_ASSERT(t, d.on);
    page *p = swap_page(0x3c);
    XT_ASSERT(t, p);
    swp_entry_t e = p->private_data;
    // Prepared for swap-out, the page is dirty in the cache's tree too.
    XT_EXPECT(t, PageDirty(p));
    XT_EXPECT_EQ(t, cache_tag(e, PAGECACHE_TAG_DIRTY), 1);
    XT_EXPECT_EQ(t, write_page(p), 0);
    XT_EXPECT(t, !PageError(p) && !PageDirty(p));
    XT_EXPECT_EQ(t, cache_tag(e, PAGECACHE_TAG_DIRTY) | cache_tag(e, PAGECACHE_TAG_WRITEBACK), 0);
    XT_EXPECT_EQ(t, radix_tree_tagged(&swap_cache_space.page_tree, PAGECACHE_TAG_DIRTY), 0);
    u8 b = 0;
    td_peek(&d.x.f.d, swp_offset(e) * 8 + 1, &b, 1);
    XT_EXPECT_EQ(t, b, 0x3c);
    drop(p);
    page *r = swap_cache_read_async(e, GFP_KERNEL, nullptr, 0);
    XT_ASSERT(t, r);
    wait_on_page_locked(r);
    XT_EXPECT(t, PageUptodate(r));
    u8 *a = (u8 *)kmap(r);
    XT_EXPECT_EQ(t, a[100], 0x3c);
    kunmap(r);
    // A slot with no user left frees its page at the write, with no I/O.
    drop(r);
    p = swap_page(0x77);
    XT_ASSERT(t, p);
    swap_slot_put(p->private_data);
    XT_EXPECT_EQ(t, write_page(p), 0);
    XT_EXPECT(t, !PageSwapCache(p) && !PageWriteback(p));
    put_page(p);
    swap_slot_put(e);
}

static void swap_io_errors(xtest *t) {
    swap_disk d;
    XT_ASSERT(t, d.on);
    page *p = swap_page(0x5a);
    XT_ASSERT(t, p);
    swp_entry_t e = p->private_data;
    d.x.f.d.fail_sector = swp_offset(e) * 8;
    d.x.f.d.fail_error = -EIO;
    XT_EXPECT_EQ(t, write_page(p), 0);
    // The page stays dirty in the swap cache, so reclaim keeps it.
    XT_EXPECT(t, PageError(p) && PageDirty(p) && PageSwapCache(p));
    XT_EXPECT_EQ(t, cache_tag(e, PAGECACHE_TAG_DIRTY), 1);
    drop(p);
    page *r = swap_cache_read_async(e, GFP_KERNEL, nullptr, 0);
    XT_ASSERT(t, r);
    wait_on_page_locked(r);
    XT_EXPECT(t, !PageUptodate(r) && PageError(r));
    drop(r);
    d.x.f.d.fail_error = 0;
    swap_slot_put(e);
}

// Swapoff with pages in each state a drain meets: one swapped out and
// still in the swap cache, one on the disk only, one faulted back in and
// mapped while the cache keeps its slot (no user but the cache), and a
// second address space with a page out. Every entry comes back, no page is
// left in the swap cache under the dead area's entries, and both spaces
// leave the list of spaces holding swap entries.
static const unsigned long DRAIN_BASE = 0x30000000;

static unsigned long drain_addr(int i) { return DRAIN_BASE + (unsigned long)i * PAGE_SIZE; }

static int drain_touch(void *arg) {
    int n = (int)(long)arg, bad = 0;
    for (int i = 0; i < n; i++)
        bad += put_user((u32)(0x5e00 + i), (u32 *)drain_addr(i)) != 0;
    return bad;
}

static int drain_check(void *arg) {
    int n = (int)(long)arg, bad = 0;
    for (int i = 0; i < n; i++) {
        u32 v = 0;
        bad += get_user(v, (const u32 *)drain_addr(i)) != 0 || v != (u32)(0x5e00 + i);
    }
    return bad;
}

static page *drain_page(mm_struct *mm, int i) {
    pte_t pte = mm_fixture_pte(mm, drain_addr(i));
    return pte_present(pte) ? pfn_to_page(pte_pfn(pte)) : nullptr;
}

// Reclaim's steps: the page gets a slot and the swap cache unless it is
// there already, is unmapped to its swap entry and written; it stays in
// the swap cache.
static bool drain_swap_out(page *p) {
    if (!trylock_page(p))
        return false;
    if ((!PageSwapCache(p) && !swap_out_prepare(p)) || rmap_try_unmap(p, TTU_UNMAP | TTU_IGNORE_ACCESS) != SWAP_SUCCESS) {
        unlock_page(p);
        return false;
    }
    return write_page(p) == 0;
}

static void swapoff_drains_every_state(xtest *t) {
    swap_disk d;
    XT_ASSERT(t, d.on);
    mm_struct *mm = mm_fixture_create(), *other = mm_fixture_create();
    XT_ASSERT(t, mm && other);
    const unsigned long flags = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;
    XT_ASSERT(t, mm_fixture_map(mm, DRAIN_BASE, drain_addr(3), flags, nullptr, nullptr, 0));
    XT_ASSERT(t, mm_fixture_map(other, DRAIN_BASE, drain_addr(1), flags, nullptr, nullptr, 0));
    XT_ASSERT(t, mm_fixture_run(mm, drain_touch, (void *)3L) == 0);
    XT_ASSERT(t, mm_fixture_run(other, drain_touch, (void *)1L) == 0);
    lru_drain_this_cpu();
    page *pages[4] = { drain_page(mm, 0), drain_page(mm, 1), drain_page(mm, 2), drain_page(other, 0) };
    for (page *p : pages) {
        XT_ASSERT(t, p);
        get_page(p);
        XT_EXPECT(t, drain_swap_out(p));
    }
    // The three come back from the swap cache, which keeps their slots
    // with no user but itself.
    XT_EXPECT_EQ(t, mm_fixture_run(mm, drain_check, (void *)3L), 0);
    for (int i = 0; i < 3; i++) {
        XT_EXPECT(t, drain_page(mm, i) == pages[i] && PageSwapCache(pages[i]));
        XT_EXPECT_EQ(t, swap_slot_refcount(pages[i]), 0);
    }
    // Page 0 goes out again and stays cached, page 1 goes out and leaves
    // the cache (on the disk only), page 2 stays mapped.
    XT_EXPECT(t, drain_swap_out(pages[0]) && drain_swap_out(pages[1]));
    lock_page(pages[1]);
    if (PageSwapCache(pages[1]))
        swap_cache_remove(pages[1]);
    unlock_page(pages[1]);
    for (page *p : pages)
        put_page(p);

    XT_EXPECT_EQ(t, sys_swapoff("/xtswap"), 0L);
    d.on = false;
    XT_EXPECT(t, mm_fixture_run(mm, drain_check, (void *)3L) == 0);
    XT_EXPECT(t, mm_fixture_run(other, drain_check, (void *)1L) == 0);
    for (int i = 0; i < 3; i++) {
        page *p = drain_page(mm, i);
        XT_EXPECT(t, p && !PageSwapCache(p));
    }
    page *p = drain_page(other, 0);
    XT_EXPECT(t, p && !PageSwapCache(p));
    XT_EXPECT(t, list_empty(&mm->swap_list_link) && list_empty(&other->swap_list_link));
    XT_EXPECT(t, list_empty(&kernel_mm.swap_list_link));
    mm_fixture_destroy(other);
    mm_fixture_destroy(mm);
}

static int written_store(void *arg) {
    return put_user((u32)(unsigned long)arg, (u32 *)drain_addr(0)) != 0;
}

static int written_load(void *arg) {
    u32 v = 0;
    return get_user(v, (const u32 *)drain_addr(0)) != 0 || v != (u32)(unsigned long)arg;
}

// A write to a page read back from swap, still in the swap cache and
// mapped by this space alone: reused in place, out of the swap cache, when
// its slot has no user but the cache; copied, the page left in the cache,
// when another swap entry still names the slot.
static void swap_cache_page_written(xtest *t) {
    static const struct {
        bool other_user, reused;
    } cases[] = { { false, true }, { true, false } };
    const unsigned long flags = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;
    for (const auto &c : cases) {
        swap_disk d;
        XT_ASSERT(t, d.on);
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        XT_ASSERT(t, mm_fixture_map(mm, DRAIN_BASE, drain_addr(1), flags, nullptr, nullptr, 0));
        XT_ASSERT(t, mm_fixture_run(mm, drain_touch, (void *)1L) == 0);
        lru_drain_this_cpu();
        page *p = drain_page(mm, 0);
        XT_ASSERT(t, p);
        get_page(p);
        XT_ASSERT(t, drain_swap_out(p));
        swp_entry_t e = p->private_data;
        if (c.other_user)
            XT_EXPECT_EQ(t, swap_slot_dup(e), 0);
        // Read back: mapped from the cache without the write right.
        XT_EXPECT_EQ(t, mm_fixture_run(mm, drain_check, (void *)1L), 0);
        XT_EXPECT(t, drain_page(mm, 0) == p && PageSwapCache(p));
        XT_EXPECT_EQ(t, pte_low(mm_fixture_pte(mm, drain_addr(0))) & _PAGE_RW, 0u);

        XT_EXPECT_EQ(t, mm_fixture_run(mm, written_store, (void *)0x7a7aL), 0);
        XT_EXPECT_EQ(t, mm_fixture_run(mm, written_load, (void *)0x7a7aL), 0);
        XT_EXPECT_EQ(t, drain_page(mm, 0) == p, c.reused);
        XT_EXPECT_EQ(t, (bool)PageSwapCache(p), !c.reused);
        XT_EXPECT_EQ(t, page_mapcount(p), c.reused ? 1 : 0);
        XT_EXPECT_EQ(t, mm->anon_resident, 1l);
        if (c.other_user)
            swap_slot_put(e);
        drop(p);
        mm_fixture_destroy(mm);
    }
}

XTEST_SUITE(mm_swap_io, XTEST_CASE(swap_io_round_trip), XTEST_CASE(swap_io_errors),
            XTEST_CASE(swapoff_drains_every_state), XTEST_CASE(swap_cache_page_written));

// The region disk "xtbdev" left registered for the user programs (major
// 240, minor 0) with the sectors of slot 1000 failing every request.
static void leave_failing_region_disk(xtest *t) {
    test_disk *d = (test_disk *)vmalloc(sizeof(test_disk));
    XT_ASSERT(t, d);
    test_disk_config cfg = td_config(2048);
    cfg.region = "xtbdev";
    XT_ASSERT(t, !test_disk_create(d, &cfg) && !bdev_disk_attach(d, "xtbdev-user"));
    XT_EXPECT_EQ(t, disk_devt(&d->disk), MKDEV(240, 0));
    d->fail_sector = 1000 * 8 + 3;
    d->fail_error = -EIO;
}

XTEST_SUITE(swap_failing_region_disk, XTEST_CASE(leave_failing_region_disk));
