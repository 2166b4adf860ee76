// Truncation and invalidation: a file cut inside a page with its pages
// mapped, dirty, locked and under write-back; the invalidations that leave
// busy pages alone; and sizes beyond the limits.
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/mm/mm_fixture.h>

#include <asm/uaccess.h>
#include <xumel/delay.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/highmem.h>
#include <xumel/kthread.h>
#include <xumel/mman.h>
#include <xumel/string.h>
#include <xumel/vmstat.h>

#include "disk_fixture.h"

static const unsigned long P = PAGE_SIZE;
static const unsigned long UBASE = 0x30000000;
static char buf[8 * PAGE_SIZE];

static dentry *filled(xtest *t, disk_fixture &fs, const char *name, unsigned long pages) {
    dentry *d = fs.make_file(name);
    file *f = d ? fs.open(d, file_can_write) : nullptr;
    if (!f)
        return nullptr;
    memset(buf, 'x', sizeof(buf));
    loff_t pos = 0;
    XT_EXPECT_EQ(t, vfs_write(f, buf, pages * P, &pos), (long)(pages * P));
    fput(f);
    return d;
}

struct page_holder {
    page *p;
    volatile int released;
};

static int hold_locked(void *arg) {
    page_holder *h = (page_holder *)arg;
    msleep(30);
    h->released = 1;
    unlock_page(h->p);
    return 0;
}

// Cut to 5000 bytes: page 0 stays whole, page 1 keeps 904 bytes and zeroes
// the rest, pages 2 on go: unmapped where mapped, the dirty one uncounted,
// the locked one once its holder lets go.
static void truncate_busy_pages(xtest *t) {
    run_in_thread([&]() {
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = filled(t, fs, "five", 5);
        XT_ASSERT(t, d);
        address_space *m = d->d_inode->i_mapping;
        XT_EXPECT_EQ(t, filemap_write_and_wait(m), 0);
        file *f = fs.open(d, file_can_read | file_can_write);
        XT_ASSERT(t, f);
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        {
        mm_switch_guard s(mm);
        anon_down_write(&mm->mmap_sem);
        long addr = (long)do_mmap_pgoff(f, UBASE, 5 * P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0);
        anon_up_write(&mm->mmap_sem);
        XT_ASSERT(t, addr == (long)UBASE);
        char c;
        for (unsigned long i = 0; i < 4; i++)
            XT_EXPECT(t, get_user(c, (char *)(UBASE + i * P)) == 0 && c == 'x');
        // Page 3 dirty again, page 4 locked by someone else.
        loff_t pos = 3 * P;
        XT_EXPECT_EQ(t, vfs_write(f, "y", 1, &pos), 1L);
        long dirty = global_page_state(vm_nr_dirty);
        page *locked = find_get_page(m, 4);
        XT_ASSERT(t, locked && trylock_page(locked));
        static page_holder h;
        h = { locked, 0 };
        task_struct *k = kthread_create(hold_locked, &h, "xt-holder");
        XT_ASSERT(t, !IS_ERR(k));
        get_task_struct(k); // it ends on its own
        wake_up_process(k);

        XT_EXPECT_EQ(t, dentry_truncate(d, 5000, 0, nullptr), 0);
        XT_EXPECT(t, h.released); // waited for the lock
        kthread_stop(k);
        put_task_struct(k);
        XT_EXPECT_EQ(t, d->d_inode->i_size, 5000LL);
        XT_EXPECT_EQ(t, m->nrpages, 2UL);
        XT_EXPECT_EQ(t, global_page_state(vm_nr_dirty), dirty - 1);
        XT_EXPECT(t, !locked->mapping);
        put_page(locked);
        for (unsigned long i = 2; i < 5; i++)
            XT_EXPECT(t, !pte_present(mm_fixture_pte(mm, UBASE + i * P)));
        XT_EXPECT(t, pte_present(mm_fixture_pte(mm, UBASE + P)));
        // The mapping sees the zeroed tail of page 1, and faults past it.
        XT_EXPECT(t, get_user(c, (char *)(UBASE + P + 903)) == 0 && c == 'x');
        XT_EXPECT(t, get_user(c, (char *)(UBASE + P + 904)) == 0 && c == 0);
        XT_EXPECT(t, get_user(c, (char *)(UBASE + P + 4095)) == 0 && c == 0);
        XT_EXPECT(t, get_user(c, (char *)(UBASE + 2 * P)) != 0);
        page *p0 = find_get_page(m, 0);
        XT_ASSERT(t, p0);
        const char *k0 = (const char *)kmap(p0);
        XT_EXPECT(t, k0[0] == 'x' && k0[4095] == 'x');
        kunmap(p0);
        put_page(p0);

        // To a page multiple: nothing is zeroed.
        XT_EXPECT_EQ(t, dentry_truncate(d, 4096, 0, nullptr), 0);
        XT_EXPECT_EQ(t, m->nrpages, 1UL);
        XT_EXPECT(t, get_user(c, (char *)(UBASE + 4095)) == 0 && c == 'x');
        // Growing adds no pages.
        XT_EXPECT_EQ(t, dentry_truncate(d, 3 * P, 0, nullptr), 0);
        XT_EXPECT_EQ(t, m->nrpages, 1UL);
        XT_EXPECT_EQ(t, d->d_inode->i_size, (loff_t)(3 * P));
        }
        mm_fixture_destroy(mm);
        fput(f);
    });
}

static int end_later(void *arg) {
    msleep(30);
    end_page_writeback((page *)arg);
    return 0;
}

// A page under write-back survives the first pass and goes once it ends.
static void truncate_waits_for_writeback(xtest *t) {
    run_in_thread([&]() {
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = filled(t, fs, "wb", 2);
        XT_ASSERT(t, d);
        address_space *m = d->d_inode->i_mapping;
        page *p = find_get_page(m, 1);
        XT_ASSERT(t, p);
        lock_page(p);
        XT_ASSERT(t, clear_page_dirty_for_io(p));
        test_set_page_writeback(p);
        unlock_page(p);
        task_struct *k = kthread_create(end_later, p, "xt-end-wb");
        XT_ASSERT(t, !IS_ERR(k));
        get_task_struct(k); // it ends on its own
        wake_up_process(k);
        unsigned long start = jiffies;
        truncate_inode_pages(m, 0);
        XT_EXPECT(t, jiffies - start >= msecs_to_jiffies(20));
        XT_EXPECT(t, !PageWriteback(p) && !p->mapping);
        XT_EXPECT_EQ(t, m->nrpages, 0UL);
        kthread_stop(k);
        put_task_struct(k);
        put_page(p);
    });
}

// Invalidation takes clean idle pages only; the strict form refuses a
// dirty page it cannot launder.
static void invalidate_leaves_busy_pages(xtest *t) {
    run_in_thread([&]() {
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = filled(t, fs, "inv", 6);
        XT_ASSERT(t, d);
        address_space *m = d->d_inode->i_mapping;
        XT_EXPECT_EQ(t, filemap_write_and_wait(m), 0);
        file *f = fs.open(d, file_can_read | file_can_write);
        XT_ASSERT(t, f);
        // 0 dirty, 1 locked, 2 under write-back, 3 mapped, 4 and 5 clean.
        loff_t pos = 0;
        XT_EXPECT_EQ(t, vfs_write(f, "z", 1, &pos), 1L);
        page *locked = find_get_page(m, 1), *wb = find_get_page(m, 2);
        XT_ASSERT(t, locked && wb && trylock_page(locked));
        lock_page(wb);
        test_set_page_writeback(wb);
        unlock_page(wb);
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        {
            mm_switch_guard s(mm);
            anon_down_write(&mm->mmap_sem);
            long addr = (long)do_mmap_pgoff(f, UBASE, P, PROT_READ, MAP_SHARED | MAP_FIXED, 3);
            anon_up_write(&mm->mmap_sem);
            XT_ASSERT(t, addr == (long)UBASE);
            char c;
            XT_EXPECT(t, get_user(c, (char *)UBASE) == 0);
        }
        XT_EXPECT_EQ(t, invalidate_mapping_pages(m, 0, ~0UL), 2UL);
        XT_EXPECT_EQ(t, m->nrpages, 4UL);
        XT_EXPECT(t, !find_get_page(m, 4) && !find_get_page(m, 5));
        unlock_page(locked);
        end_page_writeback(wb);
        put_page(locked);
        put_page(wb);
        // No launder operation: a dirty page makes the strict form fail.
        XT_EXPECT_EQ(t, invalidate_inode_pages2_range(m, 0, 0), -EBUSY);
        page *p = find_get_page(m, 0);
        XT_EXPECT(t, p && PageDirty(p));
        put_page(p);
        // Pages that are only mapped are unmapped and dropped.
        XT_EXPECT_EQ(t, invalidate_inode_pages2_range(m, 1, 3), 0);
        XT_EXPECT_EQ(t, m->nrpages, 1UL);
        XT_EXPECT(t, !pte_present(mm_fixture_pte(mm, UBASE)));
        mm_fixture_destroy(mm);

        // Memory errors are not removed from a directory's pages.
        inode *dir = fs.root()->d_inode;
        page *dp = alloc_page(GFP_KERNEL);
        XT_ASSERT(t, dp);
        XT_ASSERT(t, add_to_page_cache_lru(dp, dir->i_mapping, 0, GFP_KERNEL) == 0);
        XT_EXPECT_EQ(t, generic_error_remove_page(dir->i_mapping, dp), -EIO);
        unlock_page(dp);
        put_page(dp);
        fput(f);
    });
}

// Sizes past the limits are refused; a huge sparse size within them is
// only a number.
static void truncate_huge_sizes(xtest *t) {
    run_in_thread([&]() {
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = filled(t, fs, "huge", 1);
        XT_ASSERT(t, d);
        inode *ino = d->d_inode;
        loff_t max = ino->i_sb->s_maxbytes;
        XT_EXPECT_EQ(t, dentry_truncate(d, max + 1, 0, nullptr), -EFBIG);
        XT_EXPECT_EQ(t, dentry_truncate(d, 0x7fffffffffffffffLL, 0, nullptr), -EFBIG);
        XT_EXPECT_EQ(t, ino->i_size, (loff_t)P);
        XT_EXPECT_EQ(t, dentry_truncate(d, 1LL << 40, 0, nullptr), 0);
        XT_EXPECT_EQ(t, ino->i_size, 1LL << 40);
        XT_EXPECT_EQ(t, ino->i_mapping->nrpages, 1UL);
        XT_EXPECT_EQ(t, dentry_truncate(d, 0, 0, nullptr), 0);
        XT_EXPECT_EQ(t, ino->i_mapping->nrpages, 0UL);
    });
}

XTEST_SUITE(mm_truncate, XTEST_CASE(truncate_busy_pages), XTEST_CASE(truncate_waits_for_writeback),
            XTEST_CASE(invalidate_leaves_busy_pages), XTEST_CASE(truncate_huge_sizes));
