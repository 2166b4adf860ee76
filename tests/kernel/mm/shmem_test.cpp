// Shared-memory pages: holes read as zeros (kept for user readers, filled
// for kernel ones), truncation that frees the swap vector's index pages
// and zeroes the tail of the new last page, hole punching that also
// unmaps, shared file and anonymous mappings, the limits of the unlinked
// files of shared memory and of the page index, write-out with no swap,
// and locking a file's pages in memory.
#include <mm/shmem_internal.h>
#include <mm/vmscan_internal.h>
#include <tests/kernel/fs/fs_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/mman.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/rwsem.h>
#include <xumel/shmem_fs.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <xumel/uaccess.h>
#include <xumel/vmstat.h>
#include <xumel/writeback.h>

#include "mm_fixture.h"
#include <mm/swap_internal.h>

static const unsigned long P = PAGE_SIZE;
static const unsigned long BASE = 0x20000000;
static const unsigned long RW = PROT_READ | PROT_WRITE;

static char buf[40 * PAGE_SIZE];

static unsigned long blocks_used(ramfs_fixture &fs) {
    shmem_sb *sb = SHMEM_SB(fs.mnt->mnt_sb);
    return sb->max_blocks - sb->free_blocks;
}

static dentry *file_with(xtest *t, ramfs_fixture &fs, const char *name, loff_t pos,
                         const char *data, size_t len) {
    dentry *d = fs.make(fs.root(), name, S_IFREG | 0644);
    file *f = d ? fs.open(d, file_can_write) : nullptr;
    if (!f)
        return nullptr;
    XT_EXPECT_EQ(t, vfs_write(f, data, len, &pos), (ssize_t)len);
    fput(f);
    return d;
}

// Reads [pos, pos + len) into buf, as a kernel reader or as a user task
// reading into an anonymous mapping of its own.
static ssize_t read_back(ramfs_fixture &fs, dentry *d, loff_t pos, size_t len, bool user) {
    file *f = fs.open(d, file_can_read);
    if (!f)
        return -ENOMEM;
    ssize_t n;
    if (!user) {
        n = vfs_read(f, buf, len, &pos);
    } else {
        mm_struct *mm = mm_fixture_create();
        n = -ENOMEM;
        if (mm) {
            {
                mm_switch_guard g(mm);
                unsigned long limit = current->thread.addr_limit;
                current->thread.addr_limit = USER_ADDR_LIMIT;
                anon_down_write(&mm->mmap_sem);
                long addr = (long)do_mmap_pgoff(nullptr, BASE, PAGE_ALIGN(len), RW,
                                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
                anon_up_write(&mm->mmap_sem);
                if (addr == (long)BASE) {
                    n = vfs_read(f, (char *)BASE, len, &pos);
                    if (n > 0 && copy_from_user(buf, (const char *)BASE, (size_t)n))
                        n = -EFAULT;
                }
                current->thread.addr_limit = limit;
            }
            mm_fixture_destroy(mm);
        }
    }
    fput(f);
    return n;
}

static bool all_zero(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

// A user reader sees a hole as zeros without a page or block being
// taken; a kernel reader (the loop device, say) gets the hole filled.
static void shmem_holes_read_as_zeros(xtest *t) {
    run_in_thread([&]() {
        struct {
            bool user;
            unsigned long pages_after;
        } cases[] = { { true, 1 }, { false, 6 } };
        for (auto &c : cases) {
            ramfs_fixture fs;
            XT_ASSERT(t, fs.mount_type("tmpfs", "size=1M") == 0);
            char one = 'z';
            dentry *d = file_with(t, fs, "sparse", 5 * P + 10, &one, 1);
            XT_ASSERT(t, d);
            address_space *m = d->d_inode->i_mapping;
            XT_EXPECT_EQ(t, m->nrpages, 1ul);
            XT_EXPECT_EQ(t, d->d_inode->i_size, (loff_t)(5 * P + 11));
            memset(buf, 0x77, sizeof(buf));
            XT_EXPECT_EQ(t, read_back(fs, d, 0, 8 * P, c.user), (ssize_t)(5 * P + 11));
            XT_EXPECT(t, all_zero(buf, 5 * P + 10));
            XT_EXPECT_EQ(t, buf[5 * P + 10], 'z');
            XT_EXPECT_EQ(t, m->nrpages, c.pages_after);
            XT_EXPECT_EQ(t, blocks_used(fs), c.pages_after);
            // Past the end there is nothing to read.
            XT_EXPECT_EQ(t, read_back(fs, d, 6 * P, P, c.user), 0);
        }
    });
}

// Shrinking a file frees its pages and the index pages wholly past the new
// end; the new last page keeps only what lies below the end.
static void shmem_truncate_frees_vector(xtest *t) {
    run_in_thread([&]() {
        struct {
            unsigned long pages;
            loff_t size;
            unsigned long cached, used;
        } cases[] = {
            { 40, 3 * P + 100, 4, 4 },     // within the inode's 16: the top page goes
            { 40, 20 * P, 20, 22 },        // the top page and swap-entry page 0 stay
            { 40, 0, 0, 0 },
            { 1100, 1040 * P, 1040, 1042 }, // swap-entry page 1 (from index 1040) goes
        };
        memset(buf, 'q', sizeof(buf));
        for (auto &c : cases) {
            ramfs_fixture fs;
            XT_ASSERT(t, fs.mount_type("tmpfs", "size=8M") == 0);
            dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
            file *f = d ? fs.open(d, file_can_write) : nullptr;
            XT_ASSERT(t, f);
            loff_t pos = 0;
            for (unsigned long done = 0; done < c.pages;) {
                unsigned long n = min(c.pages - done, (unsigned long)(sizeof(buf) / P));
                XT_ASSERT(t, vfs_write(f, buf, n * P, &pos) == (ssize_t)(n * P));
                done += n;
            }
            fput(f);
            XT_EXPECT_EQ(t, dentry_truncate(d, c.size, 0, nullptr), 0);
            address_space *m = d->d_inode->i_mapping;
            if (m->nrpages != c.cached || blocks_used(fs) != c.used)
                xtest_fail(t, __FILE__, __LINE__, "%lu pages to %lld: %lu cached, %lu blocks",
                           c.pages, (long long)c.size, m->nrpages, blocks_used(fs));
            XT_EXPECT_EQ(t, d->d_inode->i_blocks, (u64)c.used * (P / 512));
            if (c.size & (P - 1)) {
                // Grown again, the old tail reads as zeros.
                XT_EXPECT_EQ(t, dentry_truncate(d, PAGE_ALIGN(c.size), 0, nullptr), 0);
                unsigned long tail = (unsigned long)(c.size & (P - 1));
                XT_EXPECT_EQ(t, read_back(fs, d, c.size & PAGE_MASK, P, false), (ssize_t)P);
                XT_EXPECT(t, buf[tail - 1] == 'q' && all_zero(buf + tail, P - tail));
                memset(buf, 'q', sizeof(buf));
            }
        }
    });
}

static int touch_pages(void *arg) {
    unsigned long n = (unsigned long)arg;
    for (unsigned long i = 0; i < n; i++) {
        u32 v;
        if (get_user(v, (const u32 *)(BASE + i * P)))
            return -EFAULT;
    }
    return 0;
}

static long map_file(mm_struct *mm, file *f, unsigned long len, unsigned long flags) {
    mm_switch_guard g(mm);
    anon_down_write(&mm->mmap_sem);
    long r = (long)do_mmap_pgoff(f, BASE, len, RW, flags | MAP_FIXED, 0);
    anon_up_write(&mm->mmap_sem);
    return r;
}

// A punched range reads as zeros, its pages and blocks are given back and
// processes that mapped them lose them; the file keeps its size.
static void shmem_hole_punch(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount_type("tmpfs", "size=1M") == 0);
        for (int i = 0; i < 4; i++)
            memset(buf + i * P, 'a' + i, P);
        dentry *d = file_with(t, fs, "f", 0, buf, 4 * P);
        XT_ASSERT(t, d);
        file *f = fs.open(d, file_can_read | file_can_write);
        XT_ASSERT(t, f);
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        XT_ASSERT(t, map_file(mm, f, 4 * P, MAP_SHARED) == (long)BASE);
        XT_EXPECT_EQ(t, mm_fixture_run_thread(mm, touch_pages, (void *)4), 0);
        for (int i = 0; i < 4; i++)
            XT_EXPECT(t, pte_present(mm_fixture_pte(mm, BASE + i * P)));

        inode *ino = d->d_inode;
        XT_EXPECT_EQ(t, inode_range_punch(ino, P, 3 * P - 1), 0);
        XT_EXPECT_EQ(t, ino->i_mapping->nrpages, 2ul);
        XT_EXPECT_EQ(t, blocks_used(fs), 2ul);
        XT_EXPECT_EQ(t, ino->i_size, (loff_t)(4 * P));
        bool mapped[4] = { true, false, false, true };
        for (int i = 0; i < 4; i++)
            XT_EXPECT_EQ(t, pte_present(mm_fixture_pte(mm, BASE + i * P)), mapped[i]);
        XT_EXPECT_EQ(t, read_back(fs, d, 0, 4 * P, false), (ssize_t)(4 * P));
        XT_EXPECT(t, buf[0] == 'a' && buf[P - 1] == 'a');
        XT_EXPECT(t, all_zero(buf + P, 2 * P));
        XT_EXPECT(t, buf[3 * P] == 'd' && buf[4 * P - 1] == 'd');
        mm_fixture_destroy(mm);
        fput(f);

        // A file system without the operation cannot punch.
        ramfs_fixture plain;
        XT_ASSERT(t, plain.mount() == 0);
        dentry *r = file_with(t, plain, "r", 0, buf, P);
        XT_ASSERT(t, r);
        XT_EXPECT_EQ(t, inode_range_punch(r->d_inode, 0, P - 1), -ENOSYS);
    });
}

struct store_args {
    unsigned long addr;
    u32 value;
    int err;
};

static int store_word(void *arg) {
    store_args *a = (store_args *)arg;
    a->err = put_user(a->value, (u32 *)a->addr);
    return 0;
}

// Stores through a shared mapping are the file's data; a page past the
// end of the file cannot be had.
static void shmem_shared_file_mapping(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount_type("tmpfs") == 0);
        memset(buf, 0, 3 * P);
        dentry *d = file_with(t, fs, "f", 0, buf, 3 * P);
        XT_ASSERT(t, d);
        file *f = fs.open(d, file_can_read | file_can_write);
        XT_ASSERT(t, f);
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        XT_ASSERT(t, map_file(mm, f, 4 * P, MAP_SHARED) == (long)BASE);
        vm_area_struct *vma = mm_find_vma_now(mm, BASE);
        XT_ASSERT(t, vma);
        XT_EXPECT(t, vma->vm_flags & MAPF_CAN_NONLINEAR);
        store_args in = { BASE + 2 * P + 8, 0xc0ffee11, -1 };
        XT_EXPECT_EQ(t, mm_fixture_run_thread(mm, store_word, &in), 0);
        XT_EXPECT_EQ(t, in.err, 0);
        store_args past = { BASE + 3 * P, 1, 0 };
        XT_EXPECT_EQ(t, mm_fixture_run_thread(mm, store_word, &past), 0);
        XT_EXPECT_EQ(t, past.err, -EFAULT);
        XT_EXPECT_EQ(t, read_back(fs, d, 2 * P + 8, 4, false), 4);
        XT_EXPECT_EQ(t, *(u32 *)buf, 0xc0ffee11u);
        page *p = find_get_page(d->d_inode->i_mapping, 2);
        XT_ASSERT(t, p);
        XT_EXPECT(t, PageDirty(p) && PageSwapBacked(p) && page_mapcount(p) == 1);
        put_page(p);
        mm_fixture_destroy(mm);
        fput(f);
    });
}

// A shared anonymous mapping is an unlinked file of the internal mount:
// its pages are shared-memory pages, and they go with the mapping.
static void shmem_shared_anonymous(xtest *t) {
    run_in_thread([&]() {
        fs_fixture_settle();
        long shmem = global_page_state(vm_nr_shmem);
        long files = files_nr_get();
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        XT_ASSERT(t, map_file(mm, nullptr, 2 * P, MAP_SHARED | MAP_ANONYMOUS) == (long)BASE);
        vm_area_struct *vma = mm_find_vma_now(mm, BASE);
        XT_ASSERT(t, vma && vma->file);
        inode *ino = file_inode(vma->file);
        XT_EXPECT_EQ(t, ino->i_sb, shmem_internal_mount->mnt_sb);
        XT_EXPECT_EQ(t, ino->i_size, (loff_t)(2 * P));
        XT_EXPECT_EQ(t, ino->i_nlink, 0u);
        XT_EXPECT_STREQ(t, (const char *)vma->file->f_path.dentry->d_name.name, "dev/zero");
        XT_EXPECT(t, vma->ops && vma->ops->fault);
        store_args a = { BASE + P + 4, 0x12345678, -1 };
        XT_EXPECT_EQ(t, mm_fixture_run_thread(mm, store_word, &a), 0);
        XT_EXPECT_EQ(t, a.err, 0);
        XT_EXPECT_EQ(t, global_page_state(vm_nr_shmem), shmem + 1);
        XT_EXPECT_EQ(t, ino->i_mapping->nrpages, 1ul);
        mm_fixture_destroy(mm);
        fs_fixture_settle();
        XT_EXPECT_EQ(t, global_page_state(vm_nr_shmem), shmem);
        XT_EXPECT_EQ(t, files_nr_get(), files);
    });
}

// The size of an unlinked shared-memory file and the page index have
// their limits; a file charged by size gives the charge back with its
// last reference.
static void shmem_file_setup_limits(xtest *t) {
    run_in_thread([&]() {
        struct {
            loff_t size;
            unsigned long flags;
            long err;
        } cases[] = {
            { -1, 0, -EINVAL },
            { SHMEM_MAX_BYTES + 1, SHMEM_NORESERVE, -EINVAL },
            { SHMEM_MAX_BYTES, SHMEM_NORESERVE, 0 },
            { 10 * P, 0, 0 },
        };
        for (auto &c : cases) {
            s64 committed = committed_pages;
            file *f = shmem_file_setup("xt-seg", c.size, c.flags);
            if (IS_ERR(f)) {
                XT_EXPECT_EQ(t, PTR_ERR(f), c.err);
                XT_EXPECT_EQ(t, committed_pages, committed);
                continue;
            }
            XT_EXPECT_EQ(t, c.err, 0L);
            inode *ino = file_inode(f);
            XT_EXPECT_EQ(t, ino->i_mode, (umode_t)(S_IFREG | 0777));
            XT_EXPECT_EQ(t, ino->i_size, c.size);
            XT_EXPECT_EQ(t, committed_pages,
                         committed + ((c.flags & SHMEM_NORESERVE) ? 0 : (s64)(c.size / P)));
            if (c.size == SHMEM_MAX_BYTES) {
                // The last index reads as a hole; one more is too far.
                page *p = nullptr;
                XT_EXPECT_EQ(t, shmem_page_get(ino, SHMEM_MAX_INDEX - 1, &p, shmem_get_read,
                                               nullptr), 0);
                XT_EXPECT(t, p == nullptr);
                XT_EXPECT_EQ(t, shmem_page_get(ino, SHMEM_MAX_INDEX, &p, shmem_get_read, nullptr),
                             -EFBIG);
            } else {
                page *p = nullptr;
                XT_EXPECT_EQ(t, shmem_page_get(ino, 10, &p, shmem_get_cache, nullptr), -EINVAL);
                XT_EXPECT_EQ(t, shmem_page_get(ino, 9, &p, shmem_get_cache, nullptr), 0);
                XT_ASSERT(t, p);
                XT_EXPECT(t, PageLocked(p) && PageUptodate(p) && !PageDirty(p));
                unlock_page(p);
                put_page(p);
            }
            fput(f);
            fs_fixture_settle();
            XT_EXPECT_EQ(t, committed_pages, committed);
        }
    });
}

// With no swap area a page cannot be written out: it stays dirty, and
// for reclaim it comes back locked to be activated. Locking the file in
// memory makes its pages unevictable; unlocking rescues them.
static void shmem_writeout_and_locking(xtest *t) {
    run_in_thread([&]() {
        XT_ASSERT(t, total_swap_slots == 0);
        file *f = shmem_file_setup("xt-lock", 2 * P, 0);
        XT_ASSERT(t, !IS_ERR(f));
        inode *ino = file_inode(f);
        page *p = nullptr;
        XT_ASSERT(t, shmem_page_get(ino, 0, &p, shmem_get_dirty, nullptr) == 0 && p);
        XT_EXPECT(t, PageDirty(p));
        struct {
            u32 flags;
            int ret;
            bool locked;
        } cases[] = { { WB_FOR_RECLAIM, AOP_WRITEPAGE_ACTIVATE, true }, { 0, 0, false } };
        for (auto &c : cases) {
            writeback_request wbc = {};
            wbc.flags = c.flags;
            wbc.nr_to_write = 1;
            ClearPageDirty(p);
            XT_EXPECT_EQ(t, ino->i_mapping->a_ops->writepage(p, &wbc), c.ret);
            XT_EXPECT_EQ(t, PageLocked(p), c.locked);
            XT_EXPECT(t, PageDirty(p));
            XT_EXPECT_EQ(t, ino->i_mapping->nrpages, 1ul);
            if (!c.locked)
                lock_page(p);
        }
        unlock_page(p);

        lru_drain_this_cpu();
        XT_EXPECT(t, page_is_evictable(p, nullptr));
        XT_EXPECT_EQ(t, shmem_set_unevictable(f, 1, current_user()), 0);
        XT_EXPECT(t, SHMEM_I(ino)->flags & SHMEM_LOCKED);
        XT_EXPECT(t, !page_is_evictable(p, nullptr));
        // Parked on the unevictable list, as reclaim would leave it.
        XT_ASSERT(t, lru_page_isolate(p) == 0);
        lru_page_putback(p);
        lru_drain_this_cpu();
        XT_EXPECT(t, PageUnevictable(p));
        XT_EXPECT_EQ(t, shmem_set_unevictable(f, 0, current_user()), 0);
        XT_EXPECT(t, !(SHMEM_I(ino)->flags & SHMEM_LOCKED));
        XT_EXPECT(t, PageLRU(p) && !PageUnevictable(p));
        put_page(p);
        fput(f);
    });
}

XTEST_SUITE(mm_shmem, XTEST_CASE(shmem_holes_read_as_zeros),
            XTEST_CASE(shmem_truncate_frees_vector), XTEST_CASE(shmem_hole_punch), XTEST_CASE(shmem_shared_file_mapping),
            XTEST_CASE(shmem_shared_anonymous), XTEST_CASE(shmem_file_setup_limits),
            XTEST_CASE(shmem_writeout_and_locking));
