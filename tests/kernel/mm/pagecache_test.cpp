// The LRU lists with their batches of eight, and the page cache: insertion
// of one page or a batch, lookups alone and in runs, tags, removal, lookups
// racing with both, waits on page bits, and the recorded write-back errors.
#include <tests/kernel/fs/fs_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/delay.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kthread.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/pagevec.h>
#include <xumel/swap.h>
#include <xumel/timer.h>
#include <xumel/vmstat.h>
#include <mm/mm_internal.h>
#include <mm/swap_internal.h>

static long nr(int item) { return global_page_state(item); }

static void lru_batches_of_eight(xtest *t) {
    lru_drain_this_cpu();
    page *pages[9];
    for (page *&p : pages) {
        p = alloc_page(GFP_KERNEL);
        XT_ASSERT(t, p);
    }
    long inactive = nr(vm_nr_inactive_file);
    for (int i = 0; i < 7; i++)
        lru_queue_page(pages[i], lru_inactive_file);
    // Seven wait in the batch, each with the batch's reference.
    for (int i = 0; i < 7; i++)
        XT_EXPECT(t, page_count(pages[i]) == 2 && !PageLRU(pages[i]));
    XT_EXPECT_EQ(t, nr(vm_nr_inactive_file), inactive);
    // Access while batched only marks the page, however often.
    for (int k = 0; k < 3; k++)
        mark_page_accessed(pages[0]);
    XT_EXPECT(t, PageReferenced(pages[0]) && !PageActive(pages[0]));
    // The eighth moves all eight and drops the batch's references.
    lru_queue_page(pages[7], lru_inactive_file);
    for (int i = 0; i < 8; i++)
        XT_EXPECT(t, page_count(pages[i]) == 1 && PageLRU(pages[i]) && !PageActive(pages[i]));
    XT_EXPECT_EQ(t, nr(vm_nr_inactive_file), inactive + 8);

    // A referenced page on the list is activated by its next access.
    long active = nr(vm_nr_active_file);
    mark_page_accessed(pages[0]);
    XT_EXPECT(t, PageActive(pages[0]) && !PageReferenced(pages[0]));
    XT_EXPECT_EQ(t, nr(vm_nr_active_file), active + 1);
    XT_EXPECT_EQ(t, nr(vm_nr_inactive_file), inactive + 7);
    mark_page_accessed(pages[1]);
    XT_EXPECT(t, PageReferenced(pages[1]) && !PageActive(pages[1]));

    // Rotation: clean inactive pages go to the tail; others are left.
    zone *z = page_zone(pages[2]);
    SetPageDirty(pages[3]);
    XT_ASSERT(t, trylock_page(pages[4]));
    lru_rotate_page(pages[0]); // active
    lru_rotate_page(pages[3]); // dirty
    lru_rotate_page(pages[4]); // locked
    lru_rotate_page(pages[8]); // on no list
    XT_EXPECT_EQ(t, page_count(pages[3]), 1);
    lru_rotate_page(pages[2]);
    lru_drain_this_cpu();
    list_head *tail = z->lru[lru_inactive_file].list.prev;
    XT_EXPECT(t, tail == &pages[2]->lru);
    ClearPageDirty(pages[3]);
    unlock_page(pages[4]);

    // The last reference of an active page takes it off its list first.
    active = nr(vm_nr_active_file);
    inactive = nr(vm_nr_inactive_file);
    put_page(pages[0]);
    XT_EXPECT_EQ(t, nr(vm_nr_active_file), active - 1);
    pages_release(pages + 1, 7, 0);
    XT_EXPECT_EQ(t, nr(vm_nr_inactive_file), inactive - 7);
    put_page(pages[8]);
}

// Pages whose other holders let go while they were batched are left with
// the batch's reference only: the move frees them without listing them,
// and the others stay listed with their own reference.
static void lru_batch_holds_last_reference(xtest *t) {
    lru_drain_this_cpu();
    page *pages[8];
    for (page *&p : pages) {
        p = alloc_page(GFP_KERNEL);
        XT_ASSERT(t, p);
    }
    long active = nr(vm_nr_active_file);
    for (int i = 0; i < 7; i++)
        lru_queue_page(pages[i], lru_active_file);
    put_page(pages[2]);
    put_page(pages[5]);
    lru_queue_page(pages[7], lru_active_file);
    for (int i = 0; i < 8; i++) {
        bool gone = i == 2 || i == 5;
        XT_EXPECT_EQ(t, page_count(pages[i]), gone ? 0 : 1);
        XT_EXPECT_EQ(t, PageLRU(pages[i]) && PageActive(pages[i]), !gone);
    }
    XT_EXPECT_EQ(t, nr(vm_nr_active_file), active + 6);
    // Freed hot: the next allocation takes one of them back.
    page *again = alloc_page(GFP_KERNEL);
    XT_EXPECT(t, again == pages[2] || again == pages[5]);
    if (again)
        put_page(again);
    for (int i = 0; i < 8; i++)
        if (i != 2 && i != 5)
            put_page(pages[i]);
    XT_EXPECT_EQ(t, nr(vm_nr_active_file), active);
}

// A batch whose pages lie in two zones, in runs, lists and counts each run
// under its own zone's lock: every page on its zone's list, each zone's
// count raised by its pages. The board's memory is one zone: some pages are
// relabelled into another for the test, and back before they go.
static void lru_batch_across_zones(xtest *t) {
    lru_drain_this_cpu();
    static const bool moved[8] = { false, true, true, false, false, true, false, false };
    page *pages[8];
    for (page *&p : pages) {
        p = alloc_page(GFP_KERNEL);
        XT_ASSERT(t, p);
    }
    zone *zs = contig_page_data.node_zones;
    const int home = page_zonenum(pages[0]), other = home == zone_type_dma ? zone_type_normal : zone_type_dma;
    const long home_before = zone_page_state(&zs[home], vm_nr_inactive_file);
    const long other_before = zone_page_state(&zs[other], vm_nr_inactive_file);
    for (int i = 0; i < 8; i++)
        if (moved[i])
            set_page_zone(pages[i], other);
    for (page *p : pages)
        lru_queue_page(p, lru_inactive_file);
    XT_EXPECT_EQ(t, zone_page_state(&zs[home], vm_nr_inactive_file), home_before + 5);
    XT_EXPECT_EQ(t, zone_page_state(&zs[other], vm_nr_inactive_file), other_before + 3);
    for (int i = 0; i < 8; i++) {
        page *p = pages[i];
        XT_EXPECT(t, PageLRU(p) && page_count(p) == 1);
        list_head *list = &zs[moved[i] ? other : home].lru[lru_inactive_file].list;
        bool listed = false;
        for (list_head *pos = list->next; pos != list && !listed; pos = pos->next)
            listed = pos == &p->lru;
        XT_EXPECT(t, listed);
    }
    for (int i = 0; i < 8; i++) {
        page *p = pages[i];
        if (moved[i]) {
            XT_ASSERT(t, lru_page_isolate(p) == 0);
            set_page_zone(p, home);
            put_page(p);
        }
        put_page(p);
    }
    XT_EXPECT_EQ(t, zone_page_state(&zs[other], vm_nr_inactive_file), other_before);
}

// A drain that finds one page batched (as each swap-in fault's does) moves
// it as a full batch would: listed and counted with its own reference, or,
// when its other holders let go meanwhile, counted and freed unlisted.
static void lru_batch_of_one(xtest *t) {
    static const struct {
        int lru;
        bool dropped;
    } cases[] = {
        { lru_inactive_file, false },
        { lru_active_file, false },
        { lru_active_file, true },
    };
    for (const auto &c : cases) {
        lru_drain_this_cpu();
        page *p = alloc_page(GFP_KERNEL);
        XT_ASSERT(t, p);
        zone *z = page_zone(p);
        int file = lru_is_file(c.lru);
        long listed = nr(vm_nr_inactive_anon + c.lru);
        unsigned long scanned = z->recent_scanned[file], rotated = z->recent_rotated[file];
        lru_queue_page(p, c.lru);
        if (c.dropped)
            put_page(p);
        lru_drain_this_cpu();
        XT_EXPECT_EQ(t, page_count(p), c.dropped ? 0 : 1);
        XT_EXPECT_EQ(t, PageLRU(p), !c.dropped);
        XT_EXPECT_EQ(t, PageActive(p), !c.dropped && lru_is_active(c.lru));
        XT_EXPECT_EQ(t, nr(vm_nr_inactive_anon + c.lru), listed + (c.dropped ? 0 : 1));
        XT_EXPECT_EQ(t, z->recent_scanned[file], scanned + 1);
        XT_EXPECT_EQ(t, z->recent_rotated[file], rotated + (lru_is_active(c.lru) ? 1 : 0));
        if (c.dropped) {
            // Freed hot: the next allocation takes it back.
            page *again = alloc_page(GFP_KERNEL);
            XT_EXPECT(t, again == p);
            if (again)
                put_page(again);
        } else {
            XT_EXPECT(t, z->lru[c.lru].list.next == &p->lru);
            put_page(p);
            XT_EXPECT_EQ(t, nr(vm_nr_inactive_anon + c.lru), listed);
        }
    }
}

// A teardown's pass over the batches frees the pages only their batch
// still holds, counted as added, and leaves the others batched in their
// order, each with its batch's reference. A pass that finds none to free
// lists the held ones, as a drain does, so that they are not looked at
// again at every teardown.
static void lru_teardown_frees_unheld(xtest *t) {
    lru_drain_this_cpu();
    page *pages[5];
    for (page *&p : pages) {
        p = alloc_page(GFP_KERNEL);
        XT_ASSERT(t, p);
    }
    zone *z = page_zone(pages[0]);
    long active = nr(vm_nr_active_file);
    unsigned long scanned = z->recent_scanned[1], rotated = z->recent_rotated[1];
    for (page *p : pages)
        lru_queue_page(p, lru_active_file);
    put_page(pages[0]);
    put_page(pages[3]);
    lru_free_unheld_batched();
    XT_EXPECT_EQ(t, page_count(pages[0]), 0);
    XT_EXPECT_EQ(t, page_count(pages[3]), 0);
    XT_EXPECT_EQ(t, z->recent_scanned[1], scanned + 2);
    XT_EXPECT_EQ(t, z->recent_rotated[1], rotated + 2);
    XT_EXPECT_EQ(t, nr(vm_nr_active_file), active);
    static const int kept[] = { 1, 2, 4 };
    for (int i : kept) {
        XT_EXPECT_EQ(t, page_count(pages[i]), 2);
        XT_EXPECT(t, !PageLRU(pages[i]));
    }
    // Nothing left to free: the held pages are listed.
    lru_free_unheld_batched();
    for (int i : kept) {
        XT_EXPECT_EQ(t, page_count(pages[i]), 1);
        XT_EXPECT(t, PageLRU(pages[i]) && PageActive(pages[i]));
    }
    // Listed in their batch's order, each at the head.
    list_head *l = z->lru[lru_active_file].list.next;
    for (int k = 2; k >= 0; k--, l = l->next)
        XT_EXPECT(t, l == &pages[kept[k]]->lru);
    XT_EXPECT_EQ(t, nr(vm_nr_active_file), active + 3);
    XT_EXPECT_EQ(t, z->recent_scanned[1], scanned + 5);
    for (int i : kept)
        put_page(pages[i]);
    XT_EXPECT_EQ(t, nr(vm_nr_active_file), active);
}

// A batch holding pages of two zones, low and high memory where the board
// has both (its 1 GB boot): each freed page is counted in its own zone.
static void lru_teardown_frees_across_zones(xtest *t) {
    lru_drain_this_cpu();
    page *pages[3] = { alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL | __GFP_HIGHMEM),
                       alloc_page(GFP_KERNEL) };
    for (page *p : pages)
        XT_ASSERT(t, p);
    zone *low = page_zone(pages[0]), *high = page_zone(pages[1]);
    unsigned long low_scanned = low->recent_scanned[1], high_scanned = high->recent_scanned[1];
    for (page *p : pages)
        lru_queue_page(p, lru_active_file);
    for (page *p : pages)
        put_page(p);
    lru_free_unheld_batched();
    for (page *p : pages)
        XT_EXPECT_EQ(t, page_count(p), 0);
    if (low != high) {
        XT_EXPECT_EQ(t, low->recent_scanned[1], low_scanned + 2);
        XT_EXPECT_EQ(t, high->recent_scanned[1], high_scanned + 1);
    } else {
        XT_EXPECT_EQ(t, low->recent_scanned[1], low_scanned + 3);
    }
}

// Isolation takes a page off its list with a reference; putting it back
// sends an mlocked page to the unevictable list and a cleared one back.
static void lru_isolate_and_putback(xtest *t) {
    page *p = alloc_page(GFP_KERNEL);
    XT_ASSERT(t, p);
    lru_queue_page(p, lru_active_file);
    XT_EXPECT_EQ(t, lru_page_isolate(p), -EBUSY); // still batched
    lru_drain_this_cpu();
    long active = nr(vm_nr_active_file), unevictable = nr(vm_nr_unevictable);
    XT_ASSERT(t, lru_page_isolate(p) == 0);
    XT_EXPECT(t, !PageLRU(p) && page_count(p) == 2);
    XT_EXPECT_EQ(t, nr(vm_nr_active_file), active - 1);
    XT_EXPECT_EQ(t, lru_page_isolate(p), -EBUSY);
    set_bit(pgf_mlocked, &p->flags);
    lru_page_putback(p);
    XT_EXPECT(t, PageLRU(p) && PageUnevictable(p) && page_count(p) == 1);
    XT_EXPECT_EQ(t, nr(vm_nr_unevictable), unevictable + 1);
    clear_bit(pgf_mlocked, &p->flags);
    XT_ASSERT(t, lru_page_isolate(p) == 0);
    lru_page_putback(p);
    lru_drain_this_cpu();
    XT_EXPECT(t, PageLRU(p) && !PageUnevictable(p));
    XT_EXPECT_EQ(t, nr(vm_nr_unevictable), unevictable);
    put_page(p);
}

// A ramfs file whose mapping the page-cache cases use directly.
struct cache_fixture {
    ramfs_fixture fs;
    address_space *m = nullptr;
    bool setup() {
        if (fs.mount())
            return false;
        dentry *d = fs.make(fs.root(), "cache", S_IFREG | 0644);
        if (d)
            m = d->d_inode->i_mapping;
        return m;
    }
    page *add(unsigned long index) {
        page *p = alloc_page(GFP_KERNEL);
        if (p && add_to_page_cache_lru(p, m, index, GFP_KERNEL)) {
            put_page(p);
            return nullptr;
        }
        return p;
    }
};

static void pagecache_insert_lookup_delete(xtest *t) {
    run_in_thread([&]() {
        cache_fixture x;
        XT_ASSERT(t, x.setup());
        long file_pages = nr(vm_nr_file_pages);
        page *p10 = x.add(10), *p11 = x.add(11), *p13 = x.add(13);
        XT_ASSERT(t, p10 && p11 && p13);
        XT_EXPECT(t, PageLocked(p10) && p10->mapping == x.m && p10->index == 10);
        // Ours, the cache's, and the LRU batch's until it is drained.
        XT_EXPECT_EQ(t, page_count(p10), 3);
        lru_drain_this_cpu();
        XT_EXPECT_EQ(t, page_count(p10), 2);
        XT_EXPECT_EQ(t, x.m->nrpages, 3UL);
        XT_EXPECT_EQ(t, nr(vm_nr_file_pages), file_pages + 3);
        page *made[] = { p10, p11, p13 };
        for (page *p : made)
            unlock_page(p);

        // An occupied index: refused, the new page left unlocked, unlisted.
        page *dup = alloc_page(GFP_KERNEL);
        XT_ASSERT(t, dup);
        XT_EXPECT_EQ(t, add_to_page_cache_lru(dup, x.m, 11, GFP_KERNEL), -EEXIST);
        lru_drain_this_cpu();
        XT_EXPECT(t, !PageLocked(dup) && !PageLRU(dup) && !dup->mapping);
        XT_EXPECT_EQ(t, page_count(dup), 1);
        put_page(dup);

        page *got[8];
        XT_EXPECT(t, find_get_page(x.m, 12) == nullptr);
        page *f = find_get_page(x.m, 13);
        XT_EXPECT(t, f == p13);
        XT_EXPECT_EQ(t, page_count(p13), 3);
        put_page(f);
        XT_EXPECT_EQ(t, find_get_pages_contig(x.m, 10, 8, got), 2u);
        XT_EXPECT(t, got[0] == p10 && got[1] == p11);
        put_page(got[0]), put_page(got[1]);
        XT_EXPECT_EQ(t, find_get_pages_contig(x.m, 12, 8, got), 0u);
        XT_EXPECT_EQ(t, pagecache_gather_pages(x.m, 0, 8, got), 3u);
        XT_EXPECT(t, got[2] == p13);
        for (int i = 0; i < 3; i++)
            put_page(got[i]);

        // Tags: only the tagged page is found, and the index moves past it.
        {
            irq_spin_guard g(&x.m->tree_lock);
            radix_tree_tag_set(&x.m->page_tree, 11, PAGECACHE_TAG_DIRTY);
        }
        XT_EXPECT(t, mapping_tagged(x.m, PAGECACHE_TAG_DIRTY));
        XT_EXPECT(t, !mapping_tagged(x.m, PAGECACHE_TAG_WRITEBACK));
        unsigned long index = 0;
        XT_EXPECT_EQ(t, find_get_pages_tag(x.m, &index, PAGECACHE_TAG_DIRTY, 8, got), 1u);
        XT_EXPECT(t, got[0] == p11);
        XT_EXPECT_EQ(t, index, 12UL);
        put_page(got[0]);
        XT_EXPECT_EQ(t, find_get_pages_tag(x.m, &index, PAGECACHE_TAG_DIRTY, 8, got), 0u);

        // Removal: the tag goes with the page.
        lock_page(p11);
        pagecache_remove(p11);
        unlock_page(p11);
        XT_EXPECT(t, !p11->mapping && !find_get_page(x.m, 11));
        XT_EXPECT(t, !mapping_tagged(x.m, PAGECACHE_TAG_DIRTY));
        XT_EXPECT_EQ(t, x.m->nrpages, 2UL);
        XT_EXPECT_EQ(t, page_count(p11), 2); // the cache's reference is the remover's now
        put_page(p11);
        for (page *p : made)
            put_page(p);
        // The cache's own references go with the file.
    });
}

// The tagged look-up across a leaf's two tag words, across leaves and past
// a level: batches cut short by their count, the index past the last page
// found, untagged pages passed over.
static void pagecache_tagged_batches(xtest *t) {
    run_in_thread([&]() {
        cache_fixture x;
        XT_ASSERT(t, x.setup());
        static const unsigned long tagged[] = { 3, 31, 32, 63, 64, 65, 200, 4100 };
        static const unsigned long plain[] = { 4, 33, 66 };
        page *made[11];
        unsigned n = 0;
        for (unsigned long i : tagged)
            XT_ASSERT(t, (made[n++] = x.add(i)));
        for (unsigned long i : plain)
            XT_ASSERT(t, (made[n++] = x.add(i)));
        lru_drain_this_cpu();
        {
            irq_spin_guard g(&x.m->tree_lock);
            for (unsigned long i : tagged)
                radix_tree_tag_set(&x.m->page_tree, i, PAGECACHE_TAG_DIRTY);
        }
        static const struct {
            unsigned long start;
            unsigned nr;
            unsigned long want[8];
            unsigned found;
        } cases[] = {
            { 0, 8, { 3, 31, 32, 63, 64, 65, 200, 4100 }, 8 },
            { 0, 3, { 3, 31, 32 }, 3 },
            { 4, 2, { 31, 32 }, 2 },
            { 32, 1, { 32 }, 1 },
            { 33, 3, { 63, 64, 65 }, 3 },
            { 64, 8, { 64, 65, 200, 4100 }, 4 },
            { 66, 1, { 200 }, 1 },
            { 201, 8, { 4100 }, 1 },
            { 4101, 8, {}, 0 },
        };
        for (const auto &c : cases) {
            page *got[8];
            unsigned long index = c.start;
            unsigned found = find_get_pages_tag(x.m, &index, PAGECACHE_TAG_DIRTY, c.nr, got);
            XT_EXPECT_EQ(t, found, c.found);
            for (unsigned i = 0; i < found && i < c.found; i++) {
                XT_EXPECT_EQ(t, got[i]->index, c.want[i]);
                XT_EXPECT_EQ(t, page_count(got[i]), 3); // ours, the cache's, the look-up's
            }
            for (unsigned i = 0; i < found; i++)
                put_page(got[i]);
            XT_EXPECT_EQ(t, index, c.found ? c.want[c.found - 1] + 1 : c.start);
        }
        {
            irq_spin_guard g(&x.m->tree_lock);
            for (unsigned long i : tagged)
                radix_tree_tag_clear(&x.m->page_tree, i, PAGECACHE_TAG_DIRTY);
        }
        for (unsigned i = 0; i < n; i++) {
            unlock_page(made[i]);
            put_page(made[i]);
        }
    });
}

// A batch: each page goes in locked, on the inactive file list at once
// without a batch reference, our reference passing to the cache; the one
// whose index is taken is released and its slot made null, the page there
// untouched. Indexes 20-22 share a leaf node, 64 the next one.
static void pagecache_batch_insert(xtest *t) {
    run_in_thread([&]() {
        cache_fixture x;
        XT_ASSERT(t, x.setup());
        page *old = x.add(21);
        XT_ASSERT(t, old);
        unlock_page(old);
        lru_drain_this_cpu();
        long file_pages = nr(vm_nr_file_pages), inactive = nr(vm_nr_inactive_file);
        page *batch[5];
        const unsigned long index[] = { 20, 21, 22, 64, 65 };
        for (unsigned i = 0; i < 5; i++) {
            batch[i] = alloc_page(GFP_KERNEL);
            XT_ASSERT(t, batch[i]);
            batch[i]->index = index[i];
        }
        page *in[] = { batch[0], batch[2], batch[3], batch[4] };
        XT_EXPECT_EQ(t, add_to_page_cache_lru_batch(batch, 5, x.m, GFP_KERNEL), 4u);
        XT_EXPECT(t, batch[0] == in[0] && !batch[1] && batch[2] == in[1]);
        for (page *p : in) {
            XT_EXPECT(t, PageLocked(p) && PageLRU(p) && !PageActive(p) && p->mapping == x.m);
            XT_EXPECT_EQ(t, page_count(p), 1); // the cache's, ours before
        }
        XT_EXPECT_EQ(t, x.m->nrpages, 5UL);
        XT_EXPECT_EQ(t, nr(vm_nr_file_pages), file_pages + 4);
        XT_EXPECT_EQ(t, nr(vm_nr_inactive_file), inactive + 4);
        page *got[4];
        XT_EXPECT_EQ(t, find_get_pages_contig(x.m, 20, 4, got), 3u);
        XT_EXPECT(t, got[0] == in[0] && got[1] == old && got[2] == in[1]);
        for (int i = 0; i < 3; i++)
            put_page(got[i]);
        XT_EXPECT_EQ(t, find_get_pages_contig(x.m, 64, 4, got), 2u);
        XT_EXPECT(t, got[0] == in[2] && got[1] == in[3]);
        for (int i = 0; i < 2; i++)
            put_page(got[i]);
        for (page *p : in)
            unlock_page(p);
        put_page(old);
    });
}

struct racer {
    address_space *m;
    volatile int stop;
    int found, missed, wrong;
};

static int lookup_loop(void *arg) {
    racer *r = (racer *)arg;
    while (!r->stop) {
        page *p = find_get_page(r->m, 20);
        if (!p) {
            r->missed++;
        } else {
            if (p->index != 20)
                r->wrong++;
            r->found++;
            put_page(p);
        }
        yield();
    }
    return 0;
}

// Lookups without the tree lock race with insertion and removal: they
// find the page or nothing, and every reference they took is given back.
static void pagecache_concurrent_lookups(xtest *t) {
    run_in_thread([&]() {
        cache_fixture x;
        XT_ASSERT(t, x.setup());
        static racer r;
        r = { x.m, 0, 0, 0, 0 };
        task_struct *k = kthread_create(lookup_loop, &r, "xt-lookup");
        XT_ASSERT(t, !IS_ERR(k));
        get_task_struct(k); // it ends on its own
        wake_up_process(k);
        long free_before = nr(vm_nr_free_pages);
        for (int i = 0; i < 500; i++) {
            page *p = alloc_page(GFP_KERNEL);
            XT_ASSERT(t, p);
            XT_ASSERT(t, add_to_page_cache_lru(p, x.m, 20, GFP_KERNEL) == 0);
            unlock_page(p);
            // Each state lasts until the lookups have seen it (or a bound
            // of sleeps): whether a yield lets the other thread in depends
            // on where the tick falls.
            for (int k = 0, seen = r.found; k < 8 && r.found == seen; k++)
                msleep(1);
            lock_page(p);
            pagecache_remove(p);
            unlock_page(p);
            put_page(p); // the cache's reference
            put_page(p);
            for (int k = 0, seen = r.missed; k < 8 && r.missed == seen; k++)
                msleep(1);
        }
        r.stop = 1;
        kthread_stop(k);
        put_task_struct(k);
        lru_drain_this_cpu();
        XT_EXPECT(t, r.found > 0 && r.missed > 0);
        XT_EXPECT_EQ(t, r.wrong, 0);
        // Every page went back: no reference was kept.
        XT_EXPECT(t, nr(vm_nr_free_pages) >= free_before - 8);
    });
}

struct bit_waiter {
    page *p;
    int bit;
    volatile int woken;
};

// bit -1: takes the page lock itself.
static int wait_bit(void *arg) {
    bit_waiter *w = (bit_waiter *)arg;
    if (w->bit == -1) {
        lock_page(w->p);
        w->woken = 1;
        unlock_page(w->p);
        return 0;
    }
    if (w->bit == pgf_locked)
        wait_on_page_locked(w->p);
    else
        wait_on_page_writeback(w->p);
    w->woken = 1;
    return 0;
}

// A page's bits are waited for separately: unlocking wakes the lock's
// waiters, those that wait for it and one that takes it, not those of
// write-back.
static void pagecache_bit_waits(xtest *t) {
    run_in_thread([&]() {
        page *p = alloc_page(GFP_KERNEL);
        XT_ASSERT(t, p);
        XT_ASSERT(t, trylock_page(p));
        set_bit(pgf_writeback, &p->flags);
        static bit_waiter wl, ww, wt;
        wl = { p, pgf_locked, 0 };
        ww = { p, pgf_writeback, 0 };
        wt = { p, -1, 0 };
        task_struct *a = kthread_create(wait_bit, &wl, "xt-wait-lock");
        task_struct *b = kthread_create(wait_bit, &ww, "xt-wait-wb");
        task_struct *c = kthread_create(wait_bit, &wt, "xt-take-lock");
        XT_ASSERT(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
        get_task_struct(a); // they end on their own
        get_task_struct(b);
        get_task_struct(c);
        wake_up_process(a);
        wake_up_process(b);
        wake_up_process(c);
        msleep(10);
        XT_EXPECT(t, !wl.woken && !ww.woken && !wt.woken);
        unlock_page(p);
        msleep(10);
        XT_EXPECT(t, wl.woken && wt.woken && !ww.woken);
        XT_EXPECT(t, !PageLocked(p));
        end_page_writeback(p);
        msleep(10);
        XT_EXPECT(t, ww.woken);
        kthread_stop(a);
        put_task_struct(a);
        kthread_stop(b);
        put_task_struct(b);
        kthread_stop(c);
        put_task_struct(c);
        put_page(p);
    });
}

// A recorded write-back error is reported once; an empty mapping needs
// nothing written.
static void pagecache_writeback_errors(xtest *t) {
    run_in_thread([&]() {
        cache_fixture x;
        XT_ASSERT(t, x.setup());
        XT_EXPECT_EQ(t, filemap_write_and_wait(x.m), 0);
        // An empty file has nothing to wait for, whatever was recorded.
        set_bit(AS_ENOSPC, &x.m->flags);
        XT_EXPECT_EQ(t, filemap_fdatawait(x.m), 0);
        i_size_write(x.m->host, 8192);
        XT_EXPECT_EQ(t, filemap_fdatawait(x.m), -ENOSPC);
        XT_EXPECT_EQ(t, filemap_fdatawait(x.m), 0);
        set_bit(AS_ENOSPC, &x.m->flags);
        set_bit(AS_EIO, &x.m->flags);
        XT_EXPECT_EQ(t, filemap_fdatawait(x.m), -EIO);
        XT_EXPECT_EQ(t, filemap_fdatawait(x.m), 0);
    });
}

XTEST_SUITE(mm_lru, XTEST_CASE(lru_batches_of_eight), XTEST_CASE(lru_batch_holds_last_reference),
            XTEST_CASE(lru_batch_across_zones),
            XTEST_CASE(lru_batch_of_one), XTEST_CASE(lru_teardown_frees_unheld),
            XTEST_CASE(lru_teardown_frees_across_zones),
            XTEST_CASE(lru_isolate_and_putback));
XTEST_SUITE(mm_pagecache, XTEST_CASE(pagecache_insert_lookup_delete), XTEST_CASE(pagecache_batch_insert),
            XTEST_CASE(pagecache_tagged_batches),
            XTEST_CASE(pagecache_concurrent_lookups), XTEST_CASE(pagecache_bit_waits),
            XTEST_CASE(pagecache_writeback_errors));
