// The VM counters' readers: the counter names, the event snapshot and the
// text of the vmstat, zoneinfo, buddyinfo and pagetypeinfo files.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/gfp.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/vmstat.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>

#include "mm_internal.h"

// Builds the text of four read-only proc files through seq_file. vmstat copies the counters into
// an allocated buffer at start, steps through it by position, one line each, and frees it at stop.
// The other three have a single record, the node, whose show function walks the populated zones
// under each zone's lock. The name table ties the two sides together: zone counters come first and
// events after them, in the order of their indexes, so a counter added or moved elsewhere must be
// added or moved here too.
extern "C" const char *const vmstat_names[NR_VMSTAT_ITEMS] = {
    "nr_free_pages",
    "nr_inactive_anon",
    "nr_active_anon",
    "nr_inactive_file",
    "nr_active_file",
    "nr_unevictable",
    "nr_mlock",
    "nr_anon_pages",
    "nr_mapped",
    "nr_file_pages",
    "nr_dirty",
    "nr_writeback",
    "nr_slab_reclaimable",
    "nr_slab_unreclaimable",
    "nr_page_table_pages",
    "nr_kernel_stack",
    "nr_unstable",
    "nr_bounce",
    "nr_vmscan_write",
    "nr_writeback_temp",
    "nr_isolated_anon",
    "nr_isolated_file",
    "nr_shmem",

    "pgpgin",
    "pgpgout",
    "pswpin",
    "pswpout",
    "pgalloc_dma",
    "pgalloc_normal",
    "pgalloc_high",
    "pgalloc_movable",
    "pgfree",
    "pgactivate",
    "pgdeactivate",
    "pgfault",
    "pgmajfault",
    "pgrefill_dma",
    "pgrefill_normal",
    "pgrefill_high",
    "pgrefill_movable",
    "pgsteal_dma",
    "pgsteal_normal",
    "pgsteal_high",
    "pgsteal_movable",
    "pgscan_kswapd_dma",
    "pgscan_kswapd_normal",
    "pgscan_kswapd_high",
    "pgscan_kswapd_movable",
    "pgscan_direct_dma",
    "pgscan_direct_normal",
    "pgscan_direct_high",
    "pgscan_direct_movable",
    "pginodesteal",
    "slabs_scanned",
    "kswapd_steal",
    "kswapd_inodesteal",
    "pageoutrun",
    "allocstall",
    "pgrotated",
    "unevictable_pgs_culled",
    "unevictable_pgs_scanned",
    "unevictable_pgs_rescued",
    "unevictable_pgs_mlocked",
    "unevictable_pgs_munlocked",
    "unevictable_pgs_cleared",
    "unevictable_pgs_stranded",
    "unevictable_pgs_mlockfreed",
};

// The caller supplies room for NR_VM_EVENT_ITEMS values. No lock is taken, so counters may advance
// while the copy runs.
extern "C" void all_vm_events(unsigned long *events) {
    // One processor: the sum over processors is its own counts.
    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
        events[i] = vm_event_counts[i];
}

// The node files: one record, the only node.

extern "C" void *node_seq_start(seq_file *, loff_t *pos) {
    // Position 0 is the node and any later position is the end, so a read resumed after the record
    // finds nothing more to show.
    return *pos == 0 ? NODE_DATA(0) : nullptr;
}

extern "C" void *node_seq_next(seq_file *, void *, loff_t *pos) {
    // The position must move even though no record follows; left at 0, the next start would return
    // the node again.
    ++*pos;
    return nullptr;
}

// The matching start takes no lock and no memory, so there is nothing to undo.
static void node_seq_stop(seq_file *, void *) {}

extern "C" void zone_walk_locked(seq_file *m, pglist_data *pgdat,
                                 void (*print)(seq_file *m, pglist_data *pgdat, zone *z)) {
    // The guard lives for one turn of the loop, so the lock is dropped between zones and figures
    // of different zones may come from different moments. The print callback runs with the zone's
    // lock held: it must not sleep or take that lock itself.
    for (zone &z : pgdat->node_zones) {
        if (!populated_zone(&z))
            continue;
        irq_spin_guard g(&z.lock);
        print(m, pgdat, &z);
    }
}

// /proc/vmstat: a snapshot of every counter taken at start.

extern "C" void *vmstat_file_start(seq_file *m, loff_t *pos) {
    // Past the last item nothing is allocated, and private_data keeps the null that the previous
    // stop left.
    if (*pos >= NR_VMSTAT_ITEMS)
        return nullptr;
    // Stored before the check, so after a failed allocation private_data is null and stop has
    // nothing to free.
    auto *v = (unsigned long *)kmalloc(NR_VMSTAT_ITEMS * sizeof(unsigned long), GFP_KERNEL);
    m->private_data = v;
    if (!v)
        return ERR_PTR(-ENOMEM);
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        v[i] = global_page_state(i);
    // Events follow the zone counters directly, the same layout as vmstat_names, so one index
    // serves both arrays. NR_VMSTAT_ITEMS has to cover both groups or this copy would run past the
    // buffer.
    unsigned long *e = v + NR_VM_ZONE_STAT_ITEMS;
    all_vm_events(e);
    // Only the snapshot is halved, the live counters stay in sectors. An odd count rounds down: 7
    // sectors show as 3.
    e[vm_pgpgin] /= 2; // sectors to kilobytes
    e[vm_pgpgout] /= 2;
    // A read that resumes at a later position gets a fresh snapshot, so lines of one long listing
    // may come from different moments.
    return v + *pos;
}

extern "C" void *vmstat_file_next(seq_file *m, void *, loff_t *pos) {
    ++*pos;
    if (*pos >= NR_VMSTAT_ITEMS)
        return nullptr;
    // Computed from the buffer's base and the position, which keeps it in step with the pointer
    // that start returns.
    return (unsigned long *)m->private_data + *pos;
}

extern "C" void vmstat_file_stop(seq_file *m, void *) {
    kfree(m->private_data);
    // Cleared so that a later start that returns early does not leave stop a freed pointer to free
    // again.
    m->private_data = nullptr;
}

extern "C" int vmstat_file_show(seq_file *m, void *arg) {
    auto *v = (unsigned long *)arg;
    // The distance from the buffer's base is the counter's index: a pointer two items in gives 2,
    // hence "nr_active_anon".
    long off = v - (unsigned long *)m->private_data;
    seq_printf(m, "%s %lu\n", vmstat_names[off], *v);
    return 0;
}

// /proc/zoneinfo.

static void zoneinfo_zone_print(seq_file *m, pglist_data *pgdat, zone *z) {
    seq_printf(m, "Node %d, zone %8s", pgdat->node_id, z->name);
    // Each row begins with its newline instead of ending with one, so the last row is closed by
    // the seq_putc at the end.
    seq_printf(m,
               "\n  pages free     %lu"
               "\n        min      %lu"
               "\n        low      %lu"
               "\n        high     %lu"
               "\n        scanned  %lu"
               "\n        spanned  %lu"
               "\n        present  %lu",
               (unsigned long)zone_page_state(z, vm_nr_free_pages), z->watermark[wmark_min],
               z->watermark[wmark_low], z->watermark[wmark_high], z->pages_scanned,
               z->spanned_pages, z->present_pages);
    // Zone counters are the first part of vmstat_names, so their index needs no offset here.
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        seq_printf(m, "\n    %-12s %lu", vmstat_names[i], (unsigned long)zone_page_state(z, i));
    // The first reserve is printed outside the loop so that commas fall only between values: 0, 5
    // and 9 give "(0, 5, 9)".
    seq_printf(m, "\n        protection: (%lu", z->lowmem_reserve[0]);
    for (int i = 1; i < MAX_NR_ZONES; i++)
        seq_printf(m, ", %lu", z->lowmem_reserve[i]);
    seq_printf(m, ")\n  pagesets");
    // One processor, so a single entry with the fixed number 0.
    seq_printf(m,
               "\n    cpu: %i"
               "\n              count: %i"
               "\n              high:  %i"
               "\n              batch: %i",
               0, z->pcp.count, z->pcp.high, z->pcp.batch);
    seq_printf(m,
               "\n  all_unreclaimable: %u"
               "\n  prev_priority:     %i"
               "\n  start_pfn:         %lu"
               "\n  inactive_ratio:    %u",
               test_bit(zone_all_unreclaimable, &z->flags) ? 1u : 0u, z->prev_priority,
               z->zone_start_pfn, z->inactive_ratio);
    seq_putc(m, '\n');
}

extern "C" int zoneinfo_file_show(seq_file *m, void *arg) {
    // The argument is the node that node_seq_start returned.
    zone_walk_locked(m, (pglist_data *)arg, zoneinfo_zone_print);
    return 0;
}

// /proc/buddyinfo.

static void buddyinfo_zone_print(seq_file *m, pglist_data *pgdat, zone *z) {
    seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, z->name);
    for (int o = 0; o < MAX_ORDER; o++)
        seq_printf(m, "%6lu ", zone_free_count(z, o));
    seq_putc(m, '\n');
}

extern "C" int buddyinfo_file_show(seq_file *m, void *arg) {
    zone_walk_locked(m, (pglist_data *)arg, buddyinfo_zone_print);
    return 0;
}

// /proc/pagetypeinfo.

static void pagetypeinfo_free_print(seq_file *m, pglist_data *pgdat, zone *z) {
    for (int t = 0; t < MIGRATE_TYPES; t++) {
        seq_printf(m, "Node %4d, zone %8s, type %12s ", pgdat->node_id, z->name,
                   migratetype_names[t]);
        for (int o = 0; o < MAX_ORDER; o++) {
            unsigned long n = 0;
            const list_head *head = &z->free_area[o].free_list[t];
            // Entries are counted by walking the list, which the zone lock held by
            // zone_walk_locked keeps still; the time under the lock grows with the list. Each
            // entry stands for a block of 2^o pages, so 5 in the order 3 column means 40 free
            // pages.
            for (const list_head *pos = head->next; pos != head; pos = pos->next)
                n++;
            seq_printf(m, "%6lu ", n);
        }
        seq_putc(m, '\n');
    }
}

static void pagetypeinfo_blocks_print(seq_file *m, pglist_data *pgdat, zone *z) {
    unsigned long count[MIGRATE_TYPES] = {};
    unsigned long end = z->zone_start_pfn + z->spanned_pages;
    // Looks at the first page of each block across the spanned range, and a partial block at the
    // end counts as one: 2500 spanned pages in blocks of 1024 give three.
    for (unsigned long pfn = z->zone_start_pfn; pfn < end; pfn += pageblock_nr_pages) {
        // Frames from max_mapnr up are skipped before pfn_to_page is applied to them.
        if (pfn >= max_mapnr)
            continue;
        int type = get_pageblock_migratetype(pfn_to_page(pfn));
        // Keeps a type beyond the table from writing past count.
        if (type < MIGRATE_TYPES)
            count[type]++;
    }
    seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, z->name);
    for (unsigned long c : count)
        seq_printf(m, "%12lu ", c);
    seq_putc(m, '\n');
}

extern "C" int pagetypeinfo_file_show(seq_file *m, void *arg) {
    auto *pgdat = (pglist_data *)arg;
    if (pgdat->node_id != 0)
        return 0;
    seq_printf(m, "Page block order: %d\n", pageblock_order);
    seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
    seq_putc(m, '\n');

    // Width 43 plus a space makes 44 columns, the same as the "Node, zone, type" prefix of the
    // rows below (5+4+7+8+7+12+1), so the orders line up with their counts.
    seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
    for (int o = 0; o < MAX_ORDER; o++)
        seq_printf(m, "%6d ", o);
    seq_putc(m, '\n');
    zone_walk_locked(m, pgdat, pagetypeinfo_free_print);

    seq_printf(m, "\n%-23s", "Number of blocks type ");
    for (const char *name : migratetype_names)
        seq_printf(m, "%12s ", name);
    seq_putc(m, '\n');
    // A second walk, so that all free counts come before all block counts. Each zone is locked
    // anew, and the two tables may differ by what changed in between.
    zone_walk_locked(m, pgdat, pagetypeinfo_blocks_print);
    return 0;
}

extern "C" const seq_iter_ops vmstat_seq_ops = {
    .start = vmstat_file_start,
    .stop = vmstat_file_stop,
    .next = vmstat_file_next,
    .show = vmstat_file_show,
};

// This file and the two after it share the single-record iteration and differ only in show.
extern "C" const seq_iter_ops zoneinfo_seq_ops = {
    .start = node_seq_start,
    .stop = node_seq_stop,
    .next = node_seq_next,
    .show = zoneinfo_file_show,
};

extern "C" const seq_iter_ops buddyinfo_seq_ops = {
    .start = node_seq_start,
    .stop = node_seq_stop,
    .next = node_seq_next,
    .show = buddyinfo_file_show,
};

extern "C" const seq_iter_ops pagetypeinfo_seq_ops = {
    .start = node_seq_start,
    .stop = node_seq_stop,
    .next = node_seq_next,
    .show = pagetypeinfo_file_show,
};

// The four files, made at start-up.

static int vmstat_open(inode *ino, file *f) { return seq_open(f, &vmstat_seq_ops); }
static int zoneinfo_open(inode *ino, file *f) { return seq_open(f, &zoneinfo_seq_ops); }
static int buddyinfo_open(inode *ino, file *f) { return seq_open(f, &buddyinfo_seq_ops); }
static int pagetypeinfo_open(inode *ino, file *f) { return seq_open(f, &pagetypeinfo_seq_ops); }

// Pastes the name into name_open and name_fops, so the open function must be defined above its
// use. The plain seq_release is enough because vmstat's buffer is already freed by stop.
#define VMSTAT_FILE_OPS(name)                   \
    static const file_operations name##_fops = { \
        .seek = seq_lseek,                      \
        .read = seq_read,                       \
        .open = name##_open,                    \
        .release = seq_release,                 \
    }
VMSTAT_FILE_OPS(vmstat);
VMSTAT_FILE_OPS(zoneinfo);
VMSTAT_FILE_OPS(buddyinfo);
VMSTAT_FILE_OPS(pagetypeinfo);

static int __init vmstat_files_init(void) {
    // A null parent puts the files directly under /proc; 0444 lets everyone read and nobody write.
    proc_create("vmstat", 0444, nullptr, &vmstat_fops);
    proc_create("zoneinfo", 0444, nullptr, &zoneinfo_fops);
    proc_create("buddyinfo", 0444, nullptr, &buddyinfo_fops);
    proc_create("pagetypeinfo", 0444, nullptr, &pagetypeinfo_fops);
    return 0;
}
device_initcall(vmstat_files_init);
