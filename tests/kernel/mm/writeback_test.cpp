// Dirty accounting and write-back: the limits and their settings, the
// device shares, write_cache_pages over ranges and cycles, a writer held
// back by a slow device, the flusher threads, inode write-back by age and
// for data integrity, synchronous appends, and the batched start and end
// of a run of pages' write-back.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/bio.h>
#include <xumel/delay.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/kthread.h>
#include <xumel/sched_signal.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <xumel/vmstat.h>
#include <tests/kernel/framework/proc_files.h>

#include "disk_fixture.h"
#include <mm/mm_internal.h>

static const unsigned long P = PAGE_SIZE;
static char buf[64 * PAGE_SIZE];

// The dirty-memory settings, restored at the end of a scope.
struct dirty_settings {
    int ratio = vm_dirty_ratio, bg_ratio = dirty_background_ratio, ratelimit = dirty_ratelimit_pages;
    unsigned long bytes = vm_dirty_bytes, bg_bytes = dirty_background_bytes;
    unsigned int interval = dirty_writeback_interval, expire = dirty_expire_interval;
    ~dirty_settings() {
        vm_dirty_ratio = ratio, dirty_background_ratio = bg_ratio;
        vm_dirty_bytes = bytes, dirty_background_bytes = bg_bytes;
        dirty_ratelimit_pages = ratelimit;
        dirty_writeback_interval = interval, dirty_expire_interval = expire;
    }
};

static void dirty_limit_arithmetic(xtest *t) {
    run_in_thread([&]() {
        dirty_settings saved;
        struct {
            const char *what;
            int ratio, bg_ratio;
            unsigned long bytes, bg_bytes;
            bool less_throttle;
            // Expected in percent of dirtyable memory, or pages when the
            // percent is negative.
            int dirty_pct, bg_pct;
            unsigned long dirty_pages, bg_pages;
        } cases[] = {
            { "ratios", 20, 10, 0, 0, false, 20, 10, 0, 0 },
            { "ratio 2 counts as 5", 2, 1, 0, 0, false, 5, 1, 0, 0 },
            { "bytes", 20, 10, 8193, 4096 * 2, false, -1, -1, 3, 2 },
            { "background at the limit: halved", 10, 10, 0, 0, false, 10, -2, 0, 0 },
            { "background above the limit", 0, 0, 40960, 81920, false, -1, -1, 10, 5 },
            { "less throttled: a quarter more", 0, 0, 409600, 204800, true, -1, -1, 125, 62 },
        };
        for (auto &c : cases) {
            vm_dirty_ratio = c.ratio, dirty_background_ratio = c.bg_ratio;
            vm_dirty_bytes = c.bytes, dirty_background_bytes = c.bg_bytes;
            if (c.less_throttle)
                current->task_flags |= PF_LESS_THROTTLE;
            unsigned long avail = dirtyable_memory_pages();
            unsigned long bg, dirty;
            dirty_limits_compute(&bg, &dirty);
            current->task_flags &= ~PF_LESS_THROTTLE;
            unsigned long want_dirty = c.dirty_pct >= 0 ? avail * c.dirty_pct / 100 : c.dirty_pages;
            unsigned long want_bg = c.bg_pct >= 0 ? avail * c.bg_pct / 100
                                    : c.bg_pct == -2 ? want_dirty / 2 : c.bg_pages;
            if (dirty != want_dirty || bg != want_bg)
                xtest_fail(t, __FILE__, __LINE__, "%s: %lu/%lu, want %lu/%lu", c.what, dirty, bg,
                           want_dirty, want_bg);
        }
        XT_EXPECT(t, dirtyable_memory_pages() > 0);

        // The ratio and byte settings replace each other, and a write of
        // the value in force changes nothing.
        XT_EXPECT_EQ(t, proc_write_text("sys/vm/dirty_bytes", "1048576"), 7);
        XT_EXPECT_EQ(t, vm_dirty_ratio, 0);
        XT_EXPECT_EQ(t, proc_write_text("sys/vm/dirty_ratio", "0"), 1);
        XT_EXPECT_EQ(t, vm_dirty_bytes, 1UL << 20);
        XT_EXPECT_EQ(t, proc_write_text("sys/vm/dirty_ratio", "20\n"), 3);
        XT_EXPECT_EQ(t, vm_dirty_bytes, 0UL);
        XT_EXPECT_EQ(t, proc_write_text("sys/vm/dirty_ratio", "101"), -EINVAL);
        // Below its minimum a byte value is passed over: the setting keeps
        // its value.
        XT_EXPECT_EQ(t, proc_write_text("sys/vm/dirty_bytes", "1"), 1);
        XT_EXPECT_EQ(t, vm_dirty_bytes, 0UL);
        char text[16];
        XT_EXPECT_EQ(t, proc_read_text("sys/vm/dirty_ratio", text, sizeof(text)), 3);
        XT_EXPECT_STREQ(t, text, "20\n");
    });
}

// The per-device shares and the attributes a device shows.
static void bdi_shares_and_attributes(xtest *t) {
    run_in_thread([&]() {
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        XT_EXPECT_EQ(t, bdi_register(&disk_bdi, nullptr, "again"), 0);
        static char text[32];
        unsigned long ra = disk_bdi.ra_pages;
        XT_EXPECT_EQ(t, bdi_read_ahead_kb_store(&disk_bdi, "64\n", 3), 3L);
        XT_EXPECT_EQ(t, disk_bdi.ra_pages, 16UL);
        XT_EXPECT_EQ(t, bdi_read_ahead_kb_show(&disk_bdi, text), 3L);
        XT_EXPECT_STREQ(t, text, "64\n");
        XT_EXPECT_EQ(t, bdi_read_ahead_kb_store(&disk_bdi, "64x", 3), (long)-EINVAL);
        XT_EXPECT_EQ(t, bdi_read_ahead_kb_store(&disk_bdi, "", 0), (long)-EINVAL);
        XT_EXPECT_EQ(t, disk_bdi.ra_pages, 16UL);
        disk_bdi.ra_pages = ra;

        // The minimum ratios of all devices stay below 100; a device that
        // has completed nothing gets its minimum share.
        static backing_dev_info fresh = { .name = "xt-fresh" };
        XT_ASSERT(t, bdi_init(&fresh) == 0);
        XT_ASSERT(t, bdi_register(&fresh, nullptr, "xt-fresh") == 0);
        XT_EXPECT_EQ(t, bdi_min_ratio_store(&fresh, "60", 2), 2L);
        XT_EXPECT_EQ(t, bdi_min_ratio_set(&disk_bdi, 40), -EINVAL);
        XT_EXPECT_EQ(t, bdi_min_ratio_set(&disk_bdi, 39), 0);
        XT_EXPECT_EQ(t, bdi_set_max_ratio(&fresh, 50), -EINVAL); // below its minimum
        unsigned long limit = 10000;
        XT_EXPECT_EQ(t, bdi_dirty_limit_share(&fresh, limit), 6000UL);
        XT_EXPECT_EQ(t, bdi_min_ratio_set(&disk_bdi, 0), 0);
        XT_EXPECT_EQ(t, bdi_min_ratio_set(&fresh, 0), 0);
        XT_EXPECT_EQ(t, bdi_dirty_limit_share(&fresh, limit), 0UL);
        bdi_unregister(&fresh);
        bdi_destroy(&fresh);
        XT_EXPECT_EQ(t, bdi_max_ratio_store(&disk_bdi, "0\n", 2), 2L);
        XT_EXPECT_EQ(t, bdi_dirty_limit_share(&disk_bdi, limit), 0UL);
        XT_EXPECT_EQ(t, bdi_set_max_ratio(&disk_bdi, 101), -EINVAL);
        XT_EXPECT_EQ(t, bdi_set_max_ratio(&disk_bdi, 100), 0);
        // Shares follow the write-outs each device completed.
        for (int i = 0; i < 1000; i++)
            bdi_writeout_inc(&disk_bdi);
        XT_EXPECT(t, bdi_dirty_limit_share(&disk_bdi, limit) > 0);
        XT_EXPECT(t, bdi_dirty_limit_share(&disk_bdi, limit) <= limit);
        // A device that writes nothing back gets no share at all.
        XT_EXPECT_EQ(t, bdi_dirty_limit_share(&noop_backing_dev_info, limit), 0UL);
    });
}

// Dirties pages [0, n) of a disk file.
static dentry *dirty_file(xtest *t, disk_fixture &fs, const char *name, unsigned long n) {
    dentry *d = fs.make_file(name);
    file *f = d ? fs.open(d, file_can_write) : nullptr;
    if (!f)
        return nullptr;
    loff_t pos = 0;
    memset(buf, 'd', sizeof(buf));
    XT_EXPECT_EQ(t, vfs_write(f, buf, n * P, &pos), (long)(n * P));
    fput(f);
    return d;
}

static unsigned long logged[64];
static int nlogged, activate_at = -1, fail_at = -1;

static int log_writepage(page *p, writeback_request *wbc, void *data) {
    if (nlogged < 64)
        logged[nlogged++] = p->index;
    if ((long)p->index == activate_at)
        return AOP_WRITEPAGE_ACTIVATE; // left locked: the loop unlocks it
    if ((long)p->index == fail_at) {
        unlock_page(p);
        return -EIO;
    }
    test_set_page_writeback(p);
    unlock_page(p);
    end_page_writeback(p);
    return 0;
}

// As log_writepage, and writing the page at redirty_from dirties the page
// at redirty_to again.
static unsigned long redirty_from, redirty_to;
static address_space *redirty_mapping;

static int redirty_writepage(page *p, writeback_request *wbc, void *data) {
    if (p->index == redirty_from) {
        page *q = find_get_page(redirty_mapping, redirty_to);
        if (q) {
            set_page_dirty_lock(q);
            put_page(q);
        }
    }
    return log_writepage(p, wbc, data);
}

static bool logged_is(const unsigned long *want, int n) {
    if (nlogged != n)
        return false;
    for (int i = 0; i < n; i++)
        if (logged[i] != want[i])
            return false;
    return true;
}

static void write_cache_pages_ranges(xtest *t) {
    run_in_thread([&]() {
        dirty_settings saved;
        dirty_writeback_interval = 0; // no periodic flushes meanwhile
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = dirty_file(t, fs, "range", 20);
        XT_ASSERT(t, d);
        address_space *m = d->d_inode->i_mapping;
        XT_EXPECT(t, mapping_tagged(m, PAGECACHE_TAG_DIRTY));

        // A range: only its dirty pages, in order.
        writeback_request wbc = {};
        wbc.sync_mode = WB_SYNC_ALL;
        wbc.nr_to_write = 100;
        wbc.range_start = 5 * P + 100;
        wbc.range_end = 10 * P - 1;
        nlogged = 0;
        XT_EXPECT_EQ(t, write_cache_pages(m, &wbc, log_writepage, nullptr), 0);
        static const unsigned long five_to_nine[] = { 5, 6, 7, 8, 9 };
        XT_EXPECT(t, logged_is(five_to_nine, 5));
        XT_EXPECT_EQ(t, wbc.nr_to_write, 95L);
        page *p = find_get_page(m, 7);
        XT_EXPECT(t, p && !PageDirty(p) && !PageWriteback(p));
        put_page(p);
        p = find_get_page(m, 10);
        XT_EXPECT(t, p && PageDirty(p));
        put_page(p);

        // Cyclic from index 12: to the end, then around to 11, one pass.
        wbc = {};
        wbc.sync_mode = WB_SYNC_NONE;
        wbc.nr_to_write = 100;
        wbc.flags = WB_RANGE_CYCLIC;
        m->writeback_index = 12;
        nlogged = 0;
        activate_at = 15;
        XT_EXPECT_EQ(t, write_cache_pages(m, &wbc, log_writepage, nullptr), 0);
        activate_at = -1;
        static const unsigned long cycle[] = { 12, 13, 14, 15, 16, 17, 18, 19, 0, 1, 2, 3, 4, 10, 11 };
        XT_EXPECT(t, logged_is(cycle, 15));
        XT_EXPECT_EQ(t, m->writeback_index, 12UL);
        p = find_get_page(m, 15);
        XT_EXPECT(t, p && !PageLocked(p));
        put_page(p);

        // A budget stops a pass where it ran out; the next goes on from there.
        d = dirty_file(t, fs, "budget", 20);
        XT_ASSERT(t, d);
        m = d->d_inode->i_mapping;
        wbc = {};
        wbc.sync_mode = WB_SYNC_NONE;
        wbc.nr_to_write = 3;
        wbc.flags = WB_RANGE_CYCLIC;
        nlogged = 0;
        XT_EXPECT_EQ(t, write_cache_pages(m, &wbc, log_writepage, nullptr), 0);
        static const unsigned long first3[] = { 0, 1, 2 };
        XT_EXPECT(t, logged_is(first3, 3));
        XT_EXPECT_EQ(t, wbc.nr_to_write, 0L);
        XT_EXPECT_EQ(t, m->writeback_index, 3UL);
        // From index 0 cyclic makes exactly one pass.
        m->writeback_index = 0;
        wbc.nr_to_write = 100;
        nlogged = 0;
        XT_EXPECT_EQ(t, write_cache_pages(m, &wbc, log_writepage, nullptr), 0);
        XT_EXPECT_EQ(t, nlogged, 17);
        XT_EXPECT(t, logged[0] == 3 && logged[16] == 19);
        XT_EXPECT(t, !mapping_tagged(m, PAGECACHE_TAG_DIRTY));

        // A pass for integrity writes every dirty page past its budget,
        // which it leaves at 0.
        d = dirty_file(t, fs, "integrity", 12);
        XT_ASSERT(t, d);
        m = d->d_inode->i_mapping;
        wbc = {};
        wbc.sync_mode = WB_SYNC_ALL;
        wbc.nr_to_write = 2;
        wbc.range_end = LLONG_MAX;
        nlogged = 0;
        XT_EXPECT_EQ(t, write_cache_pages(m, &wbc, log_writepage, nullptr), 0);
        XT_EXPECT_EQ(t, nlogged, 12);
        XT_EXPECT_EQ(t, wbc.nr_to_write, 0L);
        XT_EXPECT(t, !mapping_tagged(m, PAGECACHE_TAG_DIRTY));

        // The pass gathers eight dirty pages at a time, each batch after the
        // one before it was written: a page dirtied meanwhile further on is
        // written in the same pass.
        d = dirty_file(t, fs, "redirty", 20);
        XT_ASSERT(t, d);
        m = d->d_inode->i_mapping;
        wbc = {};
        wbc.sync_mode = WB_SYNC_ALL;
        wbc.nr_to_write = 100;
        wbc.range_start = 10 * P;
        wbc.range_end = 16 * P - 1;
        XT_EXPECT_EQ(t, write_cache_pages(m, &wbc, log_writepage, nullptr), 0);
        wbc = {};
        wbc.sync_mode = WB_SYNC_ALL;
        wbc.nr_to_write = 100;
        wbc.range_end = LLONG_MAX;
        redirty_mapping = m;
        redirty_from = 1;
        redirty_to = 12;
        nlogged = 0;
        XT_EXPECT_EQ(t, write_cache_pages(m, &wbc, redirty_writepage, nullptr), 0);
        static const unsigned long with_12[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 17, 18, 19 };
        XT_EXPECT(t, logged_is(with_12, 15));
        XT_EXPECT(t, !mapping_tagged(m, PAGECACHE_TAG_DIRTY));
    });
}

// A budget counts the pages handed on only: a page under write-back that a
// pass which does not wait passes over leaves it as it was, and a page
// whose write fails ends the pass uncounted. The pages cleaned leave the
// zone's, the global and the device's dirty counts.
static void write_cache_pages_budget(xtest *t) {
    run_in_thread([&]() {
        dirty_settings saved;
        dirty_writeback_interval = 0;
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        const long global = global_page_state(vm_nr_dirty);
        dentry *d = dirty_file(t, fs, "busy", 10);
        XT_ASSERT(t, d);
        address_space *m = d->d_inode->i_mapping;
        page *busy = find_lock_page(m, 1);
        XT_ASSERT(t, busy);
        zone *z = page_zone(busy);
        const long in_zone = zone_page_state(z, vm_nr_dirty);
        backing_dev_info *bdi = m->backing_dev_info;
        const s64 reclaimable = bdi->stat[BDI_RECLAIMABLE];
        XT_EXPECT_EQ(t, global_page_state(vm_nr_dirty), global + 10);
        test_set_page_writeback(busy);
        unlock_page(busy);
        static const struct {
            long budget;
            int fail;
            int ret;
            unsigned long written[4];
            int nwritten;
            long left;
            unsigned long next;
        } cases[] = {
            // Page 1 passed over: 0, 2 and 3 make the budget of 3.
            { 3, -1, 0, { 0, 2, 3 }, 3, 0, 4 },
            // From 4: the failing page 6 is not counted.
            { 5, 6, -EIO, { 4, 5, 6 }, 3, 3, 7 },
        };
        for (auto &c : cases) {
            writeback_request wbc = {};
            wbc.sync_mode = WB_SYNC_NONE;
            wbc.nr_to_write = c.budget;
            wbc.flags = WB_RANGE_CYCLIC;
            nlogged = 0;
            fail_at = c.fail;
            XT_EXPECT_EQ(t, write_cache_pages(m, &wbc, log_writepage, nullptr), c.ret);
            fail_at = -1;
            XT_EXPECT(t, logged_is(c.written, c.nwritten));
            XT_EXPECT_EQ(t, wbc.nr_to_write, c.left);
            XT_EXPECT_EQ(t, m->writeback_index, c.next);
        }
        XT_EXPECT(t, PageDirty(busy) && PageWriteback(busy));
        // Six pages cleaned, the failed one with them.
        XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_dirty), in_zone - 6);
        XT_EXPECT_EQ(t, global_page_state(vm_nr_dirty), global + 4);
        XT_EXPECT_EQ(t, bdi->stat[BDI_RECLAIMABLE], reclaimable - 6);
        end_page_writeback(busy);
        put_page(busy);
    });
}

// A writer that outruns its device is held near the dirty limit.
static void writeback_throttles_writer(xtest *t) {
    run_in_thread([&]() {
        dirty_settings saved;
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        disk.slow_ms = 1;
        vm_dirty_bytes = 64 * P;
        dirty_background_bytes = 32 * P;
        dirty_ratelimit_pages = 8;
        dentry *d = fs.make_file("stream");
        file *f = d ? fs.open(d, file_can_write) : nullptr;
        XT_ASSERT(t, f);
        long base = global_page_state(vm_nr_dirty) + global_page_state(vm_nr_writeback);
        long peak = 0;
        unsigned long sleeps = current->voluntary_switches;
        unsigned long start = jiffies;
        loff_t pos = 0;
        for (int i = 0; i < 256; i++) {
            XT_ASSERT(t, vfs_write(f, buf, P, &pos) == (long)P);
            long now = global_page_state(vm_nr_dirty) + global_page_state(vm_nr_writeback) - base;
            peak = max(peak, now);
        }
        unsigned long took = jiffies - start;
        fput(f);
        // Never far beyond the limit: one check interval's worth at most.
        XT_EXPECT(t, peak <= 64 + 16);
        XT_EXPECT(t, peak >= 32);
        XT_EXPECT(t, current->voluntary_switches > sleeps);
        // At most the limit could complete without waiting for the device.
        XT_EXPECT(t, took >= msecs_to_jiffies(150));
        XT_EXPECT(t, disk.writes >= 256 - 80);
    });
}

static bool task_named(const char *name) {
    read_guard g(&tasklist_lock);
    task_struct *p;
    for_each_process(p)
        if (!strcmp(p->comm, name))
            return true;
    return false;
}

// The forker and the super-block thread run from boot; a device gets its
// flusher with its first dirty inode.
static void flusher_threads(xtest *t) {
    run_in_thread([&]() {
        XT_EXPECT(t, task_named("bdi-default"));
        XT_EXPECT(t, task_named("sync_supers"));
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = dirty_file(t, fs, "wake", 4);
        XT_ASSERT(t, d);
        bdi_queue_flush_pages(&disk_bdi, 4);
        for (int i = 0; i < 500 && !task_named("flush-xt-disk"); i++)
            msleep(2);
        XT_EXPECT(t, task_named("flush-xt-disk"));
        for (int i = 0; i < 500 && disk.writes < 4; i++)
            msleep(2);
        XT_EXPECT_EQ(t, disk.writes, 4);
        // A device without write-back never gets one.
        XT_EXPECT(t, !task_named("flush-noop") && !task_named("flush-ramfs"));
    });
}

// Inode write-back: by age, for data integrity, and never for an inode
// nobody can find.
static void inode_writeback(xtest *t) {
    run_in_thread([&]() {
        dirty_settings saved;
        dirty_writeback_interval = 0;
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        super_block *sb = fs.mnt->mnt_sb;
        dentry *old = dirty_file(t, fs, "old", 2);
        dentry *young = dirty_file(t, fs, "young", 2);
        XT_ASSERT(t, old && young);
        XT_EXPECT(t, old->d_inode->i_state & I_DIRTY_PAGES);
        old->d_inode->dirtied_when = jiffies - 10 * HZ;

        // A periodic pass writes only what was dirtied before its cutoff.
        unsigned long cutoff = jiffies - 5 * HZ;
        writeback_request wbc = {};
        wbc.sync_mode = WB_SYNC_NONE;
        wbc.older_than_this = &cutoff;
        wbc.nr_to_write = 1024;
        wbc.flags = WB_FOR_KUPDATE | WB_RANGE_CYCLIC;
        writeback_queued_inodes(&disk_bdi.wb, &wbc);
        XT_EXPECT_EQ(t, disk.writes, 2);
        XT_EXPECT(t, !(old->d_inode->i_state & I_DIRTY));
        XT_EXPECT(t, young->d_inode->i_state & I_DIRTY_PAGES);

        // Data integrity waits also for write-back started before, on an
        // inode already clean.
        disk.slow_ms = 2;
        address_space *m = young->d_inode->i_mapping;
        XT_EXPECT_EQ(t, filemap_fdatawrite(m), 0);
        XT_EXPECT(t, disk.pending > 0);
        anon_down_read(&sb->s_umount);
        sync_inodes_sb(sb);
        anon_up_read(&sb->s_umount);
        XT_EXPECT_EQ(t, disk.pending, 0);
        XT_EXPECT_EQ(t, disk.writes, 4);
        disk.slow_ms = 0;

        dentry *now = dirty_file(t, fs, "now", 3);
        XT_ASSERT(t, now);
        XT_EXPECT_EQ(t, write_inode_now(now->d_inode, 1), 0);
        XT_EXPECT_EQ(t, disk.writes, 7);
        XT_EXPECT(t, !(now->d_inode->i_state & I_DIRTY));

        // Unhashed: marked dirty, never queued.
        dentry *hidden = fs.make_file("hidden");
        XT_ASSERT(t, hidden);
        remove_inode_hash(hidden->d_inode);
        mark_inode_dirty(hidden->d_inode);
        XT_EXPECT(t, hidden->d_inode->i_state & I_DIRTY);
        bool queued = false;
        {
            spin_guard g(&inode_table_lock);
            inode *ino;
            list_for_each_entry(ino, &disk_bdi.wb.b_dirty, i_list)
                queued |= ino == hidden->d_inode;
        }
        XT_EXPECT(t, !queued);

        // A device that writes nothing back: the sync returns at once.
        ramfs_fixture plain;
        XT_ASSERT(t, plain.mount() == 0);
        super_block *psb = plain.mnt->mnt_sb;
        anon_down_read(&psb->s_umount);
        writeback_inodes_sb(psb);
        sync_inodes_sb(psb);
        anon_up_read(&psb->s_umount);
    });
}

// A synchronous append writes back the pages its data went to, not those
// at the position it was called with.
static void sync_append_writes_its_pages(xtest *t) {
    run_in_thread([&]() {
        dirty_settings saved;
        dirty_writeback_interval = 0;
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = fs.make_file("append");
        XT_ASSERT(t, d);
        file *f = fs.open(d, file_can_read | file_can_write, O_APPEND | O_SYNC);
        XT_ASSERT(t, f);
        address_space *m = d->d_inode->i_mapping;
        for (unsigned long i = 0; i < 3; i++) {
            loff_t pos = 0;
            int writes = disk.writes;
            XT_EXPECT_EQ(t, vfs_write(f, buf, P, &pos), (ssize_t)P);
            disk_drain();
            XT_EXPECT_EQ(t, disk.writes - writes, 1);
            XT_EXPECT_EQ(t, disk.written[disk.writes - 1], i);
        }
        XT_EXPECT_EQ(t, i_size_read(d->d_inode), (loff_t)(3 * P));
        XT_EXPECT(t, !mapping_tagged(m, PAGECACHE_TAG_DIRTY));
        fput(f);
    });
}

// A bio's pages leave write-back together: pages of two mappings, one run
// crossing a leaf of the tree, a mapping met again after the other; a page
// outside the bio keeps its tag; a failed write marks each page and mapping;
// the device's write-back count falls by every page of each run; a page
// marked for reclaim, in a run and first of a mapping's, loses its mark,
// the tree lock let go for its rotation and taken again.
static void end_pages_writeback_runs(xtest *t) {
    run_in_thread([&]() {
        dirty_settings saved;
        dirty_writeback_interval = 0;
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *da = dirty_file(t, fs, "runs-a", 64), *db = dirty_file(t, fs, "runs-b", 3);
        XT_ASSERT(t, da && db);
        loff_t pos = 64 * P;
        file *f = fs.open(da, file_can_write);
        XT_ASSERT(t, f);
        XT_EXPECT_EQ(t, vfs_write(f, buf, 8 * P, &pos), (long)(8 * P));
        fput(f);
        address_space *a = da->d_inode->i_mapping, *b = db->d_inode->i_mapping;
        struct {
            address_space *m;
            unsigned long index;
        } const in_bio[] = { { a, 60 }, { a, 61 }, { a, 63 }, { a, 64 }, { a, 70 },
                             { b, 0 },  { b, 2 },  { a, 5 } };
        const int n = sizeof(in_bio) / sizeof(in_bio[0]);
        biovec v[n + 1] = {};
        for (int i = 0; i <= n; i++) {
            // The last is page 30 of a, put under write-back outside the bio.
            v[i].bv_page = find_get_page(i < n ? in_bio[i].m : a, i < n ? in_bio[i].index : 30);
            XT_ASSERT(t, v[i].bv_page);
            lock_page(v[i].bv_page);
            XT_EXPECT_EQ(t, test_set_page_writeback(v[i].bv_page), 0);
            unlock_page(v[i].bv_page);
        }
        long under = global_page_state(vm_nr_writeback);
        backing_dev_info *bdi = a->backing_dev_info;
        XT_EXPECT(t, bdi == b->backing_dev_info && bdi_cap_account_writeback(bdi));
        const s64 bdi_under = bdi->stat[BDI_WRITEBACK];
        static const int reclaim[] = { 2, 5 }; // a's page 63, b's page 0
        for (int i : reclaim)
            SetPageReclaim(v[i].bv_page);
        end_pages_writeback(v, n, false);
        for (int i : reclaim)
            XT_EXPECT(t, !PageReclaim(v[i].bv_page));
        XT_EXPECT_EQ(t, global_page_state(vm_nr_writeback), under - n);
        XT_EXPECT_EQ(t, bdi->stat[BDI_WRITEBACK], bdi_under - n);
        for (int i = 0; i < n; i++) {
            page *p = v[i].bv_page;
            XT_EXPECT(t, !PageWriteback(p) && PageError(p));
            XT_EXPECT(t, !radix_tree_tag_get(&p->mapping->page_tree, p->index, PAGECACHE_TAG_WRITEBACK));
        }
        XT_EXPECT(t, test_bit(AS_EIO, &a->flags) && test_bit(AS_EIO, &b->flags));
        XT_EXPECT(t, !mapping_tagged(b, PAGECACHE_TAG_WRITEBACK));
        XT_EXPECT(t, mapping_tagged(a, PAGECACHE_TAG_WRITEBACK));
        XT_EXPECT(t, radix_tree_tag_get(&a->page_tree, 30, PAGECACHE_TAG_WRITEBACK));
        end_pages_writeback(&v[n], 1, true);
        XT_EXPECT_EQ(t, bdi->stat[BDI_WRITEBACK], bdi_under - n - 1);
        XT_EXPECT(t, !PageWriteback(v[n].bv_page) && !PageError(v[n].bv_page));
        XT_EXPECT(t, !mapping_tagged(a, PAGECACHE_TAG_WRITEBACK));
        for (int i = 0; i <= n; i++) {
            ClearPageError(v[i].bv_page);
            put_page(v[i].bv_page);
        }
        clear_bit(AS_EIO, &a->flags);
        clear_bit(AS_EIO, &b->flags);
    });
}

// Takes the page's lock, waiting for it, and lets it go.
static volatile int lock_taken;
static int take_page_lock(void *arg) {
    page *p = (page *)arg;
    lock_page(p);
    lock_taken = 1;
    unlock_page(p);
    return 0;
}

// Pages put under write-back together: a run crossing a leaf of the tree
// and a page of an earlier leaf after it; a cleaned page loses its dirty
// tag, one dirtied again keeps it; a page outside the call keeps its tags,
// as do the other leaves when a page never dirty empties a leaf of its own.
// A task waiting for a page's lock gets it once the call unlocks the pages.
static void start_pages_writeback_runs(xtest *t) {
    run_in_thread([&]() {
        dirty_settings saved;
        dirty_writeback_interval = 0;
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = dirty_file(t, fs, "start", 64);
        XT_ASSERT(t, d);
        loff_t pos = 64 * P;
        file *f = fs.open(d, file_can_write);
        XT_ASSERT(t, f);
        XT_EXPECT_EQ(t, vfs_write(f, buf, 8 * P, &pos), (long)(8 * P));
        fput(f);
        address_space *m = d->d_inode->i_mapping;
        const unsigned long in_call[] = { 60, 61, 63, 64, 70, 5, 130 };
        const unsigned n = sizeof(in_call) / sizeof(in_call[0]);
        const unsigned redirtied = 3; // page 64
        const unsigned never_dirty = 6; // page 130, made here, locked
        page *pages[n];
        for (unsigned i = 0; i < n; i++) {
            if (i == never_dirty) {
                pages[i] = find_or_create_page(m, in_call[i], GFP_KERNEL);
                XT_ASSERT(t, pages[i]);
                continue;
            }
            pages[i] = find_get_page(m, in_call[i]);
            XT_ASSERT(t, pages[i]);
            lock_page(pages[i]);
            XT_EXPECT(t, clear_page_dirty_for_io(pages[i]));
        }
        XT_EXPECT(t, set_page_dirty(pages[redirtied]));
        lock_taken = 0;
        task_struct *taker = kthread_create(take_page_lock, pages[1], "xt-take-lock");
        XT_ASSERT(t, !IS_ERR(taker));
        get_task_struct(taker); // it ends on its own
        wake_up_process(taker);
        msleep(10);
        XT_EXPECT(t, !lock_taken);
        long under = global_page_state(vm_nr_writeback);
        start_pages_writeback_unlock(m, pages, n);
        msleep(10);
        XT_EXPECT(t, lock_taken);
        kthread_stop(taker);
        put_task_struct(taker);
        XT_EXPECT_EQ(t, global_page_state(vm_nr_writeback), under + (long)n);
        for (unsigned i = 0; i < n; i++) {
            page *p = pages[i];
            XT_EXPECT(t, PageWriteback(p) && !PageLocked(p));
            XT_EXPECT(t, radix_tree_tag_get(&m->page_tree, p->index, PAGECACHE_TAG_WRITEBACK));
            XT_EXPECT_EQ(t, radix_tree_tag_get(&m->page_tree, p->index, PAGECACHE_TAG_DIRTY), i == redirtied);
        }
        XT_EXPECT(t, radix_tree_tag_get(&m->page_tree, 30, PAGECACHE_TAG_DIRTY));
        XT_EXPECT(t, mapping_tagged(m, PAGECACHE_TAG_DIRTY));
        XT_EXPECT(t, !radix_tree_tag_get(&m->page_tree, 30, PAGECACHE_TAG_WRITEBACK));
        XT_EXPECT(t, !radix_tree_tag_get(&m->page_tree, 62, PAGECACHE_TAG_WRITEBACK));
        biovec v[n] = {};
        for (unsigned i = 0; i < n; i++)
            v[i].bv_page = pages[i];
        end_pages_writeback(v, (int)n, true);
        XT_EXPECT_EQ(t, global_page_state(vm_nr_writeback), under);
        XT_EXPECT(t, !mapping_tagged(m, PAGECACHE_TAG_WRITEBACK));
        for (unsigned i = 0; i < n; i++)
            put_page(pages[i]);
    });
}

// More pages in one call than a byte of counts holds: each is under
// write-back and counted once in its zone and globally, and out again.
static void start_pages_writeback_many(xtest *t) {
    run_in_thread([&]() {
        dirty_settings saved;
        dirty_writeback_interval = 0;
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = fs.make_file("many");
        file *f = d ? fs.open(d, file_can_write) : nullptr;
        XT_ASSERT(t, f);
        constexpr unsigned n = 300, step = 60;
        loff_t pos = 0;
        for (unsigned done = 0; done < n; done += step)
            XT_ASSERT(t, vfs_write(f, buf, step * P, &pos) == (long)(step * P));
        fput(f);
        address_space *m = d->d_inode->i_mapping;
        static page *pages[n];
        static biovec v[n];
        for (unsigned i = 0; i < n; i++) {
            pages[i] = find_get_page(m, i);
            XT_ASSERT(t, pages[i]);
            lock_page(pages[i]);
            XT_EXPECT(t, clear_page_dirty_for_io(pages[i]));
            v[i] = {};
            v[i].bv_page = pages[i];
        }
        zone *z = page_zone(pages[0]);
        unsigned in_z = 0;
        for (unsigned i = 0; i < n; i++)
            in_z += page_zone(pages[i]) == z;
        const long under = global_page_state(vm_nr_writeback);
        const long zone_under = zone_page_state(z, vm_nr_writeback);
        start_pages_writeback_unlock(m, pages, n);
        XT_EXPECT_EQ(t, global_page_state(vm_nr_writeback), under + (long)n);
        XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_writeback), zone_under + (long)in_z);
        unsigned bad = 0;
        for (unsigned i = 0; i < n; i++)
            bad += !PageWriteback(pages[i]) || PageLocked(pages[i]);
        XT_EXPECT_EQ(t, bad, 0u);
        end_pages_writeback(v, (int)n, true);
        XT_EXPECT_EQ(t, global_page_state(vm_nr_writeback), under);
        XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_writeback), zone_under);
        for (unsigned i = 0; i < n; i++)
            put_page(pages[i]);
    });
}

// A file of one page, whose tree has no node to hold it: the page under
// write-back and out again together with the root's tags and the counts.
static void pages_writeback_without_node(xtest *t) {
    run_in_thread([&]() {
        dirty_settings saved;
        dirty_writeback_interval = 0;
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = dirty_file(t, fs, "one", 1);
        XT_ASSERT(t, d);
        address_space *m = d->d_inode->i_mapping;
        XT_EXPECT_EQ(t, m->page_tree.height, 0u);
        page *p = find_get_page(m, 0);
        XT_ASSERT(t, p);
        lock_page(p);
        XT_EXPECT(t, clear_page_dirty_for_io(p));
        const long under = global_page_state(vm_nr_writeback);
        start_pages_writeback_unlock(m, &p, 1);
        XT_EXPECT(t, PageWriteback(p) && !PageLocked(p));
        XT_EXPECT(t, mapping_tagged(m, PAGECACHE_TAG_WRITEBACK));
        XT_EXPECT(t, !mapping_tagged(m, PAGECACHE_TAG_DIRTY));
        XT_EXPECT_EQ(t, global_page_state(vm_nr_writeback), under + 1);
        biovec v = {};
        v.bv_page = p;
        end_pages_writeback(&v, 1, true);
        XT_EXPECT(t, !PageWriteback(p));
        XT_EXPECT(t, !mapping_tagged(m, PAGECACHE_TAG_WRITEBACK));
        XT_EXPECT_EQ(t, global_page_state(vm_nr_writeback), under);
        put_page(p);
    });
}

// One page at a time in and out of write-back, in trees of one, two and
// three levels: two pages of one leaf and one of another. The first of a
// leaf tags the tree, the others only their leaf; the dirty tag leaves the
// tree with the last dirty page, and one dirtied again keeps it; the
// write-back tag leaves with the last page out. The counts follow each page.
static void page_writeback_tags_by_height(xtest *t) {
    struct {
        const char *name;
        unsigned height;
        unsigned long index[3]; // the first two in one leaf
    } const cases[] = {
        { "height-1", 1, { 1, 2, 40 } },
        { "height-2", 2, { 64, 66, 130 } },
        { "height-3", 3, { 4096, 4097, 4160 } },
    };
    run_in_thread([&]() {
        dirty_settings saved;
        dirty_writeback_interval = 0;
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        for (const auto &c : cases) {
            dentry *d = fs.make_file(c.name);
            file *f = d ? fs.open(d, file_can_write) : nullptr;
            XT_ASSERT(t, f);
            for (unsigned long index : c.index) {
                loff_t pos = (loff_t)(index * P);
                XT_EXPECT_EQ(t, vfs_write(f, buf, P, &pos), (long)P);
            }
            fput(f);
            address_space *m = d->d_inode->i_mapping;
            radix_tree *root = &m->page_tree;
            XT_EXPECT_EQ(t, root->height, c.height);
            backing_dev_info *bdi = m->backing_dev_info;
            const long under = global_page_state(vm_nr_writeback);
            const s64 bdi_under = bdi->stat[BDI_WRITEBACK];
            page *pages[3];
            for (int i = 0; i < 3; i++) {
                page *p = pages[i] = find_get_page(m, c.index[i]);
                XT_ASSERT(t, p);
                lock_page(p);
                XT_EXPECT(t, clear_page_dirty_for_io(p));
                if (i == 1)
                    XT_EXPECT(t, set_page_dirty(p)); // dirtied again before its write
                XT_EXPECT_EQ(t, test_set_page_writeback(p), 0);
                XT_EXPECT_EQ(t, test_set_page_writeback(p), 1);
                unlock_page(p);
                XT_EXPECT(t, radix_tree_tag_get(root, p->index, PAGECACHE_TAG_WRITEBACK));
                XT_EXPECT_EQ(t, radix_tree_tag_get(root, p->index, PAGECACHE_TAG_DIRTY), i == 1);
                XT_EXPECT_EQ(t, global_page_state(vm_nr_writeback), under + i + 1);
                XT_EXPECT_EQ(t, bdi->stat[BDI_WRITEBACK], bdi_under + i + 1);
            }
            // Cleaned under write-back: its dirty tag, the tree's last, goes.
            XT_EXPECT(t, mapping_tagged(m, PAGECACHE_TAG_DIRTY));
            lock_page(pages[1]);
            XT_EXPECT(t, clear_page_dirty_for_io(pages[1]));
            XT_EXPECT_EQ(t, test_set_page_writeback(pages[1]), 1);
            unlock_page(pages[1]);
            XT_EXPECT(t, !mapping_tagged(m, PAGECACHE_TAG_DIRTY));
            XT_EXPECT_EQ(t, global_page_state(vm_nr_writeback), under + 3);
            for (int i = 0; i < 3; i++) {
                end_page_writeback(pages[i]);
                XT_EXPECT(t, !PageWriteback(pages[i]));
                XT_EXPECT(t, !radix_tree_tag_get(root, c.index[i], PAGECACHE_TAG_WRITEBACK));
                XT_EXPECT_EQ(t, mapping_tagged(m, PAGECACHE_TAG_WRITEBACK), i < 2);
                XT_EXPECT_EQ(t, global_page_state(vm_nr_writeback), under + 2 - i);
                XT_EXPECT_EQ(t, bdi->stat[BDI_WRITEBACK], bdi_under + 2 - i);
            }
            for (page *p : pages)
                put_page(p);
        }
    });
}

XTEST_SUITE(mm_writeback, XTEST_CASE(dirty_limit_arithmetic), XTEST_CASE(bdi_shares_and_attributes),
            XTEST_CASE(write_cache_pages_ranges), XTEST_CASE(write_cache_pages_budget),
            XTEST_CASE(writeback_throttles_writer),
            XTEST_CASE(flusher_threads), XTEST_CASE(inode_writeback),
            XTEST_CASE(sync_append_writes_its_pages), XTEST_CASE(end_pages_writeback_runs),
            XTEST_CASE(start_pages_writeback_runs), XTEST_CASE(start_pages_writeback_many),
            XTEST_CASE(pages_writeback_without_node),
            XTEST_CASE(page_writeback_tags_by_height));
