// Page reclaim: an allocation loop that outruns free memory is served by
// reclaiming clean page-cache pages; what the page-list pass does with
// clean, dirty, locked, mapped and unevictable pages; shrinkers asked in
// proportion to the pages scanned, with the dentry cache among them; the
// unevictable rescans and their settings; and a one-try request that
// never kills.
#include <mm/mm_internal.h>
#include <mm/oom_internal.h>
#include <mm/vmscan_internal.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/dcache.h>
#include <xumel/mman.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/rmap.h>
#include <xumel/rwsem.h>
#include <xumel/shrinker.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <xumel/sysdev.h>
#include <xumel/uaccess.h>
#include <xumel/vmstat.h>

#include "disk_fixture.h"
#include "drain_fixture.h"
#include "mm_fixture.h"
#include <mm/swap_internal.h>

static const unsigned long P = PAGE_SIZE;

static unsigned long zone_events(int first) {
    unsigned long n = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++)
        n += vm_event_counts[first + i];
    return n;
}

static unsigned long free_pages_now(void) { return (unsigned long)global_page_state(vm_nr_free_pages); }

// Reads every page of a file of the test disk into the page cache.
static bool cache_file(disk_fixture &fs, dentry *d, unsigned long pages) {
    i_size_write(d->d_inode, (loff_t)(pages * P));
    file *f = fs.open(d, file_can_read);
    if (!f)
        return false;
    static char buf[16 * PAGE_SIZE];
    loff_t pos = 0;
    bool ok = true;
    for (unsigned long done = 0; ok && done < pages; done += 16)
        ok = vfs_read(f, buf, sizeof(buf), &pos) == (ssize_t)sizeof(buf);
    fput(f);
    lru_drain_this_cpu();
    return ok;
}

// Allocating more than is free takes the clean cache pages back: every
// request is served, the scans and frees are counted, and kswapd ran.
static void reclaim_serves_allocations(xtest *t) {
    run_in_thread([&]() {
        const unsigned long cached = 4096;
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = fs.make_file("cache");
        XT_ASSERT(t, d && cache_file(fs, d, cached));
        address_space *m = d->d_inode->i_mapping;
        XT_EXPECT_EQ(t, m->nrpages, cached);

        unsigned long scanned = zone_events(vm_pgscan_kswapd_dma) + zone_events(vm_pgscan_direct_dma);
        unsigned long stolen = zone_events(vm_pgsteal_dma);
        unsigned long runs = vm_event_counts[vm_pageoutrun];
        int oom_events = oom_statistics.event_count;
        unsigned long want = free_pages_now() + cached / 2;
        LIST_HEAD(held);
        unsigned long got = 0;
        for (; got < want; got++) {
            page *p = alloc_pages(GFP_HIGHUSER, 0);
            if (!p)
                break;
            list_add(&p->lru, &held);
        }
        XT_EXPECT_EQ(t, got, want);
        XT_EXPECT(t, m->nrpages <= cached - cached / 2);
        unsigned long steals = zone_events(vm_pgsteal_dma) - stolen;
        XT_EXPECT(t, steals >= cached / 2);
        XT_EXPECT(t, zone_events(vm_pgscan_kswapd_dma) + zone_events(vm_pgscan_direct_dma) -
                         scanned >= steals);
        XT_EXPECT(t, vm_event_counts[vm_pageoutrun] > runs);
        XT_EXPECT_EQ(t, oom_statistics.event_count, oom_events);
        put_pages_list(&held);
        XT_EXPECT(t, contig_page_data.kswapd != nullptr);
        XT_EXPECT_STREQ(t, contig_page_data.kswapd->comm, "kswapd0");
    });
}

// One page of a disk file, isolated from its LRU list as reclaim takes
// it, in the state a case sets up.
struct list_case {
    const char *what;
    void (*setup)(page *p, mm_struct *mm);
    int write_ok;
    bool freed, active, unevictable;
    int writes;
};

static const unsigned long MAP = 0x30000000;

static int touch_map(void *arg) {
    u32 v;
    return get_user(v, (const u32 *)MAP);
}

static void set_dirty(page *p, mm_struct *mm) { set_page_dirty(p); }
static void set_locked(page *p, mm_struct *mm) { lock_page(p); }
static void map_young(page *p, mm_struct *mm) { mm_fixture_run_thread(mm, touch_map, nullptr); }
static void map_old(page *p, mm_struct *mm) {
    mm_fixture_run_thread(mm, touch_map, nullptr);
    unsigned long flags;
    rmap_referenced(p, 0, nullptr, &flags); // ages the entry
}
static void no_evict(page *p, mm_struct *mm) { mapping_set_unevictable(p->mapping); }

static void reclaim_page_outcomes(xtest *t) {
    run_in_thread([&]() {
        static const list_case cases[] = {
            { "clean", nullptr, 1, true, false, false, 0 },
            { "dirty, written at once", set_dirty, 1, true, false, false, 1 },
            { "dirty, no writing yet", set_dirty, 0, false, false, false, 0 },
            { "locked by someone", set_locked, 1, false, false, false, 0 },
            { "mapped and young", map_young, 1, false, true, false, 0 },
            { "mapped, aged", map_old, 1, true, false, false, 0 },
            { "unevictable mapping", no_evict, 1, false, false, true, 0 },
        };
        for (const list_case &c : cases) {
            disk_fixture fs;
            XT_ASSERT(t, fs.mount_disk() == 0);
            dentry *d = fs.make_file("one");
            XT_ASSERT(t, d && cache_file(fs, d, 16));
            address_space *m = d->d_inode->i_mapping;
            file *f = fs.open(d, file_can_read | file_can_write);
            mm_struct *mm = mm_fixture_create();
            XT_ASSERT(t, f && mm);
            {
                mm_switch_guard g(mm);
                anon_down_write(&mm->mmap_sem);
                long r = (long)do_mmap_pgoff(f, MAP, P, PROT_READ, MAP_SHARED | MAP_FIXED, 0);
                anon_up_write(&mm->mmap_sem);
                XT_ASSERT(t, r == (long)MAP);
            }
            page *p = find_get_page(m, 0);
            XT_ASSERT(t, p);
            // The read referenced it once; reclaim starts from a cold page.
            clear_bit(pgf_referenced, &p->flags);
            if (c.setup)
                c.setup(p, mm);
            XT_ASSERT(t, lru_page_isolate(p) == 0);
            put_page(p); // find_get_page's: the isolation holds it now
            LIST_HEAD(list);
            list_add(&p->lru, &list);
            reclaim_control rc = {};
            rc.gfp_mask = GFP_KERNEL;
            rc.write_ok = c.write_ok;
            rc.unmap_ok = 1;
            rc.swap_ok = 1;
            rc.scan_batch = RECLAIM_BATCH;
            rc.isolate = lru_pages_isolate;
            int writes = disk.writes;
            unsigned long freed = reclaim_page_list(&list, &rc, 0);
            // Kept pages come back on the list; culled ones went to theirs.
            bool kept = !list_empty(&list);
            if ((freed == 1) != c.freed || kept != (!c.freed && !c.unevictable) ||
                disk.writes - writes != c.writes || (kept && PageActive(p) != c.active) ||
                (!c.freed && PageUnevictable(p) != c.unevictable))
                xtest_fail(t, __FILE__, __LINE__, "%s: freed %lu, writes %d, flags %lx", c.what,
                           freed, disk.writes - writes, freed ? 0 : p->flags);
            page *again = find_get_page(m, 0);
            XT_EXPECT(t, again == (c.freed ? nullptr : p));
            if (again)
                put_page(again);
            if (kept) {
                list_del(&p->lru);
                if (PageLocked(p))
                    unlock_page(p);
                lru_page_putback(p);
            }
            if (c.unevictable)
                m->flags &= ~(1UL << AS_UNEVICTABLE);
            mm_fixture_destroy(mm);
            fput(f);
        }
    });
}

// A shrinker is asked for its share: 4 × scanned / cost of its objects
// per LRU page, credited until a batch of 128 is due.
static int xt_objects = 100;
static int xt_batches;
static int xt_shrink(int nr, gfp_t gfp) {
    if (nr) {
        xt_batches++;
        xt_objects -= min(nr, xt_objects);
    }
    return xt_objects;
}

static void shrinkers_in_proportion(xtest *t) {
    shrinker s = { xt_shrink, 2, {}, 0 };
    register_shrinker(&s);
    // 100 objects, cost 2, 64 of 6399 pages scanned: 2 objects a pass.
    shrink_slab(64, GFP_KERNEL, 6399);
    XT_EXPECT_EQ(t, s.nr, 2L);
    XT_EXPECT_EQ(t, xt_batches, 0);
    for (int i = 1; i < 64; i++)
        shrink_slab(64, GFP_KERNEL, 6399);
    XT_EXPECT_EQ(t, xt_batches, 1);
    XT_EXPECT_EQ(t, s.nr, 0L);
    // The credit is capped at twice what there is.
    xt_objects = 100;
    xt_batches = 0;
    shrink_slab(100000, GFP_KERNEL, 1);
    XT_EXPECT_EQ(t, xt_batches, 1);
    XT_EXPECT_EQ(t, s.nr, 200L - 128);
    unregister_shrinker(&s);
}

// Unused dentries go back through the dentry cache's shrinker.
static void dentry_cache_shrinks(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        for (int i = 0; i < 300; i++) {
            char name[8];
            snprintf(name, sizeof(name), "n%d", i);
            dentry *d = d_alloc_name(fs.root(), name);
            XT_ASSERT(t, d);
            d_rehash(d); // a negative entry, unused once put
            dput(d);
        }
        int unused = dentry_stat.nr_unused;
        XT_EXPECT(t, unused >= 300);
        for (int i = 0; i < 8 && dentry_stat.nr_unused > unused - 256; i++)
            shrink_slab(100000, GFP_KERNEL, 100);
        XT_EXPECT(t, dentry_stat.nr_unused <= unused - 256);
    });
}

// A page parked as unevictable comes back to its list once its mapping
// may be evicted again, by the setting and by the node attribute; the
// attribute takes one byte and ignores what is no non-zero number; the
// swappiness setting keeps to 0 to 100.
static void unevictable_rescans(xtest *t) {
    run_in_thread([&]() {
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = fs.make_file("parked");
        XT_ASSERT(t, d && cache_file(fs, d, 16));
        address_space *m = d->d_inode->i_mapping;
        page *p = find_get_page(m, 0);
        XT_ASSERT(t, p);
        sysdev_device node = {};
        char buf[8];
        XT_EXPECT_EQ(t, scan_unevictable_node_show(&node, buf), 2);
        XT_EXPECT_STREQ(t, buf, "0\n");
        struct {
            const char *text;
            bool rescued;
        } writes[] = { { "0", false }, { "x1", false }, { "", false }, { "7\n", true } };
        for (auto &w : writes) {
            mapping_set_unevictable(m);
            XT_ASSERT(t, lru_page_isolate(p) == 0);
            lru_page_putback(p);
            XT_ASSERT(t, PageUnevictable(p));
            m->flags &= ~(1UL << AS_UNEVICTABLE);
            XT_EXPECT_EQ(t, scan_unevictable_node_store(&node, w.text, strlen(w.text)), 1);
            if (PageUnevictable(p) == w.rescued)
                xtest_fail(t, __FILE__, __LINE__, "\"%s\": rescued %d", w.text, !w.rescued);
            if (PageUnevictable(p)) {
                XT_EXPECT_EQ(t, proc_write_text("sys/vm/scan_unevictable_pages", "1"), 1);
                XT_EXPECT(t, !PageUnevictable(p) && PageLRU(p));
            }
        }
        XT_EXPECT_EQ(t, proc_read_text("sys/vm/scan_unevictable_pages", buf, sizeof(buf)), 2);
        XT_EXPECT_STREQ(t, buf, "0\n");
        put_page(p);

        struct {
            const char *text;
            ssize_t ret;
            int now;
        } sw[] = { { "0", 1, 0 }, { "100", 3, 100 }, { "101", -EINVAL, 100 },
                   { "-1", -EINVAL, 100 }, { "60", 2, 60 } };
        for (auto &c : sw) {
            XT_EXPECT_EQ(t, proc_write_text("sys/vm/swappiness", c.text), c.ret);
            XT_EXPECT_EQ(t, vm_swappiness, c.now);
        }
    });
}

// With nothing to reclaim, a one-try request fails without a kill; so does
// every request while the killer is off.
static void one_try_never_kills(xtest *t) {
    run_in_thread([&]() {
        int events = oom_statistics.event_count;
        memory_drain drain;
        struct {
            int killer_off;
            gfp_t gfp;
        } cases[] = { { 0, GFP_KERNEL | __GFP_NORETRY }, { 1, GFP_KERNEL } };
        for (auto &c : cases) {
            oom_killer_off = c.killer_off;
            // Reclaim may find a page somewhere; what matters is no kill.
            page *p = alloc_pages(c.gfp | __GFP_NOWARN, 0);
            if (p)
                __free_page(p);
        }
        drain.release();
        XT_EXPECT_EQ(t, oom_statistics.event_count, events);
    });
}

XTEST_SUITE(mm_vmscan, XTEST_CASE(reclaim_serves_allocations), XTEST_CASE(reclaim_page_outcomes),
            XTEST_CASE(shrinkers_in_proportion), XTEST_CASE(dentry_cache_shrinks),
            XTEST_CASE(unevictable_rescans), XTEST_CASE(one_try_never_kills));
