// Read-ahead and the generic file paths: the window's growth for
// sequential, random, context and interleaved readers, the read-ahead
// call, reads and writes at the file's edges and limits, file mappings
// coherent with read and write, and data that outlives its writer.
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/mm/mm_fixture.h>

#include <asm/uaccess.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kthread.h>
#include <xumel/mman.h>
#include <xumel/pagemap.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <xumel/timer.h>

#include "disk_fixture.h"
#include <mm/mm_internal.h>
#include <mm/swap_internal.h>

static const unsigned long P = PAGE_SIZE;
static char buf[4 * PAGE_SIZE];

// Reads one page at index through the generic read path.
static ssize_t read_page(file *f, unsigned long index) {
    loff_t pos = (loff_t)index * P;
    return vfs_read(f, buf, P, &pos);
}

static void readahead_window_sizes(xtest *t) {
    struct {
        unsigned long n, max, initial;
    } initial[] = { { 1, 32, 4 }, { 1, 128, 4 }, { 2, 32, 4 }, { 3, 32, 8 }, { 8, 32, 16 },
                    { 16, 32, 32 }, { 11, 32, 32 }, { 4, 128, 16 }, { 40, 128, 128 } };
    for (auto &c : initial)
        if (readahead_window_initial(c.n, c.max) != c.initial)
            xtest_fail(t, __FILE__, __LINE__, "initial(%lu, %lu) = %lu, want %lu", c.n, c.max,
                       readahead_window_initial(c.n, c.max), c.initial);
    // From 4 pages with a maximum of 128: 16, 32, 64, then 128 for good.
    static const unsigned long growth[] = { 16, 32, 64, 128, 128 };
    unsigned long size = 4;
    for (unsigned long want : growth) {
        size = readahead_window_next(size, 128);
        XT_EXPECT_EQ(t, size, want);
    }
    XT_EXPECT_EQ(t, readahead_window_next(4, 32), 8UL);
}

struct ra_step {
    unsigned long index;
    int reads; // pages read from the disk so far
    u32 start, size, async_size;
};

static void run_steps(xtest *t, const char *what, file *f, const ra_step *steps, int n) {
    for (int i = 0; i < n; i++) {
        const ra_step &s = steps[i];
        XT_EXPECT_EQ(t, read_page(f, s.index), (ssize_t)P);
        file_ra_state &ra = f->f_ra;
        if (disk.reads != s.reads || ra.start != s.start || ra.size != s.size ||
            ra.async_size != s.async_size)
            xtest_fail(t, __FILE__, __LINE__,
                       "%s, step %d (page %lu): %d reads, window %u+%u async %u; want %d, "
                       "%u+%u async %u",
                       what, i, s.index, disk.reads, ra.start, ra.size, ra.async_size, s.reads,
                       s.start, s.size, s.async_size);
    }
}

// Windows of a reader, step by step, with a maximum of 32 pages.
static void readahead_readers(xtest *t) {
    run_in_thread([&]() {
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = fs.make_file("seq");
        XT_ASSERT(t, d);
        i_size_write(d->d_inode, 256 * P);

        // Sequential: a first window of 4 with its mark on page 1, then
        // each mark reached starts the next, larger window.
        static const ra_step sequential[] = {
            { 0, 4, 0, 4, 3 },    { 1, 12, 4, 8, 8 },   { 2, 12, 4, 8, 8 },
            { 3, 12, 4, 8, 8 },   { 4, 28, 12, 16, 16 }, { 12, 60, 28, 32, 32 },
            { 28, 92, 60, 32, 32 }, { 40, 92, 60, 32, 32 },
        };
        file *f = fs.open(d, file_can_read);
        XT_ASSERT(t, f);
        run_steps(t, "sequential", f, sequential, ARRAY_SIZE(sequential));
        fput(f);

        // Random: forward jumps read one page each with the window
        // untouched; the page after one becomes a sequential start.
        static const ra_step random[] = {
            { 200, 1, 0, 0, 0 }, { 230, 2, 0, 0, 0 }, { 231, 6, 231, 4, 3 },
        };
        d = fs.make_file("random");
        XT_ASSERT(t, d);
        i_size_write(d->d_inode, 256 * P);
        disk.reads = 0;
        f = fs.open(d, file_can_read);
        XT_ASSERT(t, f);
        run_steps(t, "random", f, random, ARRAY_SIZE(random));
        fput(f);

        // Context: pages 90-99 cached by someone else make a read of page
        // 100 a stream with a history of 10.
        d = fs.make_file("context");
        XT_ASSERT(t, d);
        i_size_write(d->d_inode, 256 * P);
        disk.reads = 0;
        f = fs.open(d, file_can_read);
        XT_ASSERT(t, f);
        static const ra_step context[] = { { 100, 10 + 64, 100, 64, 32 } };
        for (unsigned long i = 90; i < 100; i++) {
            page *p = read_cache_page_gfp(d->d_inode->i_mapping, i, GFP_KERNEL);
            XT_ASSERT(t, !IS_ERR(p));
            put_page(p);
        }
        XT_EXPECT_EQ(t, disk.reads, 10);
        run_steps(t, "context", f, context, ARRAY_SIZE(context));
        fput(f);
    });
}

// Two streams through one descriptor: a mark of the first stream's window
// met while the state follows the second continues the first from the
// next hole.
static void readahead_interleaved(xtest *t) {
    run_in_thread([&]() {
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = fs.make_file("two");
        XT_ASSERT(t, d);
        i_size_write(d->d_inode, 256 * P);
        file *f = fs.open(d, file_can_read);
        XT_ASSERT(t, f);
        static const ra_step steps[] = {
            { 0, 4, 0, 4, 3 },      // A starts
            { 100, 5, 0, 4, 3 },    // B: random
            { 101, 9, 101, 4, 3 },  // B: sequential from here
            { 1, 17, 4, 8, 8 },     // A's mark: on from page 4
            { 102, 25, 105, 8, 8 }, // B's mark: on from page 105
            { 4, 43, 12, 18, 18 },  // A again: the hole at 12, 8 + 1 pages doubled
        };
        run_steps(t, "interleaved", f, steps, ARRAY_SIZE(steps));
        fput(f);

        // No read-ahead at all on a device without it.
        unsigned long saved = disk_bdi.ra_pages;
        disk_bdi.ra_pages = 0;
        dentry *e = fs.make_file("none");
        XT_ASSERT(t, e);
        i_size_write(e->d_inode, 64 * P);
        f = fs.open(e, file_can_read);
        disk_bdi.ra_pages = saved;
        XT_ASSERT(t, f);
        int reads = disk.reads;
        for (unsigned long i = 0; i < 8; i++)
            XT_EXPECT_EQ(t, read_page(f, i), (ssize_t)P);
        XT_EXPECT_EQ(t, disk.reads, reads + 8);
        fput(f);
    });
}

// readahead(2): chunks of 2 MB from the offset, on descriptors that can
// be read through a page cache.
static void readahead_call(xtest *t) {
    run_in_thread([&]() {
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = fs.make_file("big");
        XT_ASSERT(t, d);
        i_size_write(d->d_inode, 12 << 20);
        files_guard g;
        XT_ASSERT(t, g.mine);
        int fd = fd_install_new(fs.open(d, file_can_read));
        int wo = fd_install_new(fs.open(d, file_can_write));
        int nopc = fd_install_new(fs.open_unreadable("raw"));
        XT_ASSERT(t, fd >= 0 && wo >= 0 && nopc >= 0);

        XT_EXPECT_EQ(t, file_readahead_syscall(fd, 0, 10 << 20), 0L);
        XT_EXPECT_EQ(t, disk.reads, 2560);
        XT_EXPECT_EQ(t, d->d_inode->i_mapping->nrpages, 2560UL);
        // Again: everything is cached already.
        XT_EXPECT_EQ(t, file_readahead_syscall(fd, 4096, 1 << 20), 0L);
        XT_EXPECT_EQ(t, disk.reads, 2560);
        // Past the end: nothing to read.
        XT_EXPECT_EQ(t, file_readahead_syscall(fd, 20 << 20, 8192), 0L);
        XT_EXPECT_EQ(t, disk.reads, 2560);
        XT_EXPECT_EQ(t, file_readahead_syscall(wo, 0, 4096), (long)-EINVAL);
        XT_EXPECT_EQ(t, file_readahead_syscall(nopc, 0, 4096), (long)-EINVAL);
        XT_EXPECT_EQ(t, file_readahead_syscall(77, 0, 4096), (long)-EBADF);
    });
}

// Reads at the end of the file and the access marking of repeated reads.
static void filemap_read_edges(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        file *f = d ? fs.open(d, file_can_read | file_can_write) : nullptr;
        XT_ASSERT(t, f);
        loff_t pos = 0;
        XT_EXPECT_EQ(t, vfs_read(f, buf, 10, &pos), 0L); // empty
        for (unsigned i = 0; i < sizeof(buf); i++)
            buf[i] = (char)i;
        XT_EXPECT_EQ(t, vfs_write(f, buf, 10000, &pos), 10000L);
        struct {
            loff_t pos;
            size_t count;
            long want;
        } cases[] = {
            { 10000, 10, 0 },   { 20000, 10, 0 },  { 9990, 100, 10 },
            { 8192, 4096, 1808 }, { 0, 10000, 10000 }, { 5000, 0, 0 },
            { 0x7fffffffffffLL, 10, 0 },
        };
        for (auto &c : cases) {
            memset(buf, 0xee, sizeof(buf));
            loff_t p = c.pos;
            long got = vfs_read(f, buf, c.count, &p);
            if (got != c.want)
                xtest_fail(t, __FILE__, __LINE__, "read %zu at %lld: %ld, want %ld", c.count,
                           c.pos, got, c.want);
            if (got > 0 && ((unsigned char)buf[0] != (unsigned char)c.pos ||
                            (unsigned char)buf[got - 1] != (unsigned char)(c.pos + got - 1)))
                xtest_fail(t, __FILE__, __LINE__, "read at %lld: wrong bytes", c.pos);
            if (got >= 0 && got < (long)c.count && (unsigned char)buf[got] != 0xee)
                xtest_fail(t, __FILE__, __LINE__, "read at %lld copied past its end", c.pos);
        }

        fput(f);

        // A read that goes on where the last one stopped in the same page
        // is no new access; one elsewhere in it is.
        dentry *e = fs.make(fs.root(), "marks", S_IFREG | 0644);
        f = e ? fs.open(e, file_can_read | file_can_write) : nullptr;
        XT_ASSERT(t, f);
        pos = 0;
        XT_EXPECT_EQ(t, vfs_write(f, buf, 3 * P, &pos), (long)(3 * P));
        lru_drain_this_cpu();
        page *p = find_get_page(e->d_inode->i_mapping, 1);
        XT_ASSERT(t, p);
        XT_ASSERT(t, PageLRU(p) && !PageActive(p));
        clear_bit(pgf_referenced, &p->flags);
        loff_t q = P + 10;
        XT_EXPECT_EQ(t, vfs_read(f, buf, 10, &q), 10L);
        XT_EXPECT(t, PageReferenced(p) && !PageActive(p));
        XT_EXPECT_EQ(t, vfs_read(f, buf, 10, &q), 10L);
        XT_EXPECT(t, !PageActive(p));
        q = P + 100;
        XT_EXPECT_EQ(t, vfs_read(f, buf, 10, &q), 10L);
        XT_EXPECT(t, PageActive(p));
        put_page(p);
        fput(f);
    });
}

// Writes at the size limits: a file opened without the large-file flag
// ends at 2 GB - 1.
static void filemap_write_limits(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        file *small = d ? fs.open(d, file_can_write) : nullptr;
        file *large = d ? fs.open(d, file_can_write, O_LARGEFILE) : nullptr;
        XT_ASSERT(t, small && large);
        struct {
            file *f;
            loff_t pos;
            size_t count;
            long want;
        } cases[] = {
            { small, 0x7fffffff, 1, -EFBIG },
            { small, 0x7ffffffa, 10, 5 },
            { small, 0x80000000LL, 1, -EFBIG },
            { large, 0x7fffffff, 10, 10 },
            { large, MAX_LFS_FILESIZE - 2, 10, 2 },
            { large, MAX_LFS_FILESIZE, 10, -EFBIG },
            { small, 0, 0, 0 },
        };
        for (auto &c : cases) {
            loff_t p = c.pos;
            long got = vfs_write(c.f, buf, c.count, &p);
            if (got != c.want)
                xtest_fail(t, __FILE__, __LINE__, "write %zu at %llx: %ld, want %ld", c.count,
                           c.pos, got, c.want);
        }
        XT_EXPECT_EQ(t, d->d_inode->i_size, MAX_LFS_FILESIZE);
        // Sparse: only the pages written exist.
        XT_EXPECT_EQ(t, d->d_inode->i_mapping->nrpages, 3UL);
        fput(small);
        fput(large);
    });
}

static const unsigned long UBASE = 0x20000000;

// A buffer that runs into unmapped memory is refused before anything is
// copied; of a vector, the segments before the unmapped one are written.
static void filemap_write_user_faults(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        file *f = d ? fs.open(d, file_can_read | file_can_write) : nullptr;
        XT_ASSERT(t, f);
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        XT_ASSERT(t, mm_fixture_map(mm, UBASE, UBASE + P,
                                    MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE,
                                    nullptr, nullptr, 0));
        {
            mm_switch_guard s(mm);
            for (unsigned i = 0; i < P; i += 4)
                put_user(i, (u32 *)(UBASE + i));
            loff_t pos = 100;
            // The buffer runs 100 bytes into an unmapped page.
            XT_EXPECT_EQ(t, vfs_write(f, (const char *)(UBASE + P - 200), 300, &pos), (long)-EFAULT);
            XT_EXPECT_EQ(t, pos, 100LL);
            XT_EXPECT_EQ(t, d->d_inode->i_size, 0LL);
            static iovec v[2] = { { (void *)(UBASE + P - 200), 200 }, { (void *)(UBASE + P), 100 } };
            XT_EXPECT_EQ(t, vfs_writev(f, v, 2, &pos), 200L);
            XT_EXPECT_EQ(t, pos, 300LL);
            XT_EXPECT_EQ(t, vfs_write(f, (const char *)(UBASE + P), 10, &pos), (long)-EFAULT);
            XT_EXPECT_EQ(t, d->d_inode->i_size, 300LL);
        }
        static char back[300];
        loff_t pos = 0;
        XT_EXPECT_EQ(t, vfs_read(f, back, 300, &pos), 300L);
        u32 v;
        memcpy(&v, back + 100, 4);
        XT_EXPECT_EQ(t, v, (u32)(P - 200));
        mm_fixture_destroy(mm);
        fput(f);
    });
}

// A read across pages takes them a run at a time: it copies the pages and
// the zeroed hole between them in order, and gives back every reference it
// took, also when the user buffer ends in unmapped memory mid-run.
static void filemap_read_batch(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        file *f = d ? fs.open(d, file_can_read | file_can_write) : nullptr;
        XT_ASSERT(t, f);
        address_space *mapping = d->d_inode->i_mapping;
        // Pages 0-2 and 4-7 written, 3 a hole.
        static char pages[8 * PAGE_SIZE];
        for (unsigned i = 0; i < sizeof(pages); i++)
            pages[i] = (char)(i / P + 1 + i);
        for (unsigned i = 0; i < 8; i++) {
            if (i == 3)
                continue;
            loff_t pos = (loff_t)i * P;
            XT_EXPECT_EQ(t, vfs_write(f, pages + i * P, P, &pos), (long)P);
        }
        memset(pages + 3 * P, 0, P);
        // The LRU batches hold references of their own until drained.
        lru_drain_this_cpu();
        int before[8];
        for (unsigned i = 0; i < 8; i++) {
            page *p = find_get_page(mapping, i);
            before[i] = p ? page_count(p) - 1 : 0;
            if (p)
                put_page(p);
        }
        auto counts_back = [&](const char *what) {
            lru_drain_this_cpu();
            for (unsigned i = 0; i < 8; i++) {
                page *p = find_get_page(mapping, i);
                int n = p ? page_count(p) - 1 : 0;
                // The hole's page came in with the cache's reference alone.
                int want = i == 3 && p ? n : before[i];
                if (p)
                    put_page(p);
                if (n != want)
                    xtest_fail(t, __FILE__, __LINE__, "%s: page %u count %d, want %d", what, i, n, want);
            }
        };
        static char back[8 * PAGE_SIZE];
        loff_t pos = 100;
        XT_EXPECT_EQ(t, vfs_read(f, back, 8 * P - 200, &pos), (long)(8 * P - 200));
        XT_EXPECT(t, !memcmp(back, pages + 100, 8 * P - 200));
        XT_EXPECT_EQ(t, pos, (loff_t)(8 * P - 100));
        counts_back("whole read");

        // The buffer's second page is unmapped: one page and a part copied.
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        XT_ASSERT(t, mm_fixture_map(mm, UBASE, UBASE + P,
                                    MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE,
                                    nullptr, nullptr, 0));
        {
            mm_switch_guard g(mm);
            loff_t q = 4 * P + 10;
            long got = vfs_read(f, (char *)(UBASE + 10), 3 * P, &q);
            XT_EXPECT_EQ(t, got, (long)(P - 10));
            XT_EXPECT_EQ(t, q, (loff_t)(5 * P));
            u8 first = 0;
            get_user(first, (u8 *)(UBASE + 10));
            XT_EXPECT_EQ(t, first, (u8)pages[4 * P + 10]);
        }
        counts_back("read into a short buffer");
        mm_fixture_destroy(mm);
        fput(f);
    });
}

static long map_file(file *f, unsigned long len, unsigned long flags) {
    mm_struct *mm = current->addr_space;
    anon_down_write(&mm->mmap_sem);
    long r = (long)do_mmap_pgoff(f, UBASE, len, PROT_READ | PROT_WRITE, flags | MAP_FIXED, 0);
    anon_up_write(&mm->mmap_sem);
    return r;
}

// Shared mappings and read/write see one page cache; a private mapping's
// writes stay its own; beyond the end of the file a fault is a bus error.
static void filemap_mmap_coherence(xtest *t) {
    run_in_thread([&]() {
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = fs.make_file("mapped");
        file *f = d ? fs.open(d, file_can_read | file_can_write) : nullptr;
        XT_ASSERT(t, f);
        loff_t pos = 0;
        memset(buf, 'w', 2 * P);
        XT_EXPECT_EQ(t, vfs_write(f, buf, P + 100, &pos), (long)(P + 100));
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        {
            mm_switch_guard s(mm);
            XT_ASSERT(t, map_file(f, 4 * P, MAP_SHARED) == (long)UBASE);
            char c = 0;
            XT_EXPECT(t, get_user(c, (char *)(UBASE + P + 50)) == 0 && c == 'w');
            // write() then the mapping.
            pos = 10;
            XT_EXPECT_EQ(t, vfs_write(f, "through write", 13, &pos), 13L);
            XT_EXPECT(t, get_user(c, (char *)(UBASE + 10)) == 0 && c == 't');
            // The mapping then read(): the page is dirtied for write-back.
            XT_EXPECT_EQ(t, put_user('M', (char *)(UBASE + P + 1)), 0);
            pos = P;
            XT_EXPECT_EQ(t, vfs_read(f, buf, 4, &pos), 4L);
            XT_EXPECT(t, buf[0] == 'w' && buf[1] == 'M');
            // Past the last page of the file: a bus error, nothing read.
            int reads = disk.reads;
            XT_EXPECT(t, get_user(c, (char *)(UBASE + 3 * P)) != 0);
            XT_EXPECT_EQ(t, disk.reads, reads);
            // The tail of the last page reads as zeros.
            XT_EXPECT(t, get_user(c, (char *)(UBASE + P + 200)) == 0 && c == 0);
            anon_down_write(&mm->mmap_sem);
            do_munmap(mm, UBASE, 4 * P);
            anon_up_write(&mm->mmap_sem);

            XT_ASSERT(t, map_file(f, 2 * P, MAP_PRIVATE) == (long)UBASE);
            XT_EXPECT_EQ(t, put_user('p', (char *)(UBASE + 10)), 0);
            XT_EXPECT(t, get_user(c, (char *)(UBASE + 10)) == 0 && c == 'p');
            pos = 10;
            XT_EXPECT_EQ(t, vfs_read(f, buf, 1, &pos), 1L);
            XT_EXPECT_EQ(t, buf[0], 't');
        }
        mm_fixture_destroy(mm);
        // The shared store reached the disk with the file's write-back.
        disk.writes = 0;
        XT_EXPECT_EQ(t, vfs_fsync(f, d, 0), 0);
        XT_EXPECT(t, disk.writes >= 1);
        fput(f);
    });
}

// A shared mapping's faults over the page-cache trees a file's pages make:
// its one page at the tree's root, then pages in a tree of two levels, the
// hits in a leaf, a hole in a leaf and a hole under a missing leaf, which
// the miss reads in as zeros.
static void filemap_fault_tree_shapes(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "tree", S_IFREG | 0644);
        file *f = d ? fs.open(d, file_can_read | file_can_write) : nullptr;
        XT_ASSERT(t, f);
        radix_tree *tree = &d->d_inode->i_mapping->page_tree;
        loff_t pos = 0;
        XT_EXPECT_EQ(t, vfs_write(f, "root", 4, &pos), 4L);
        XT_EXPECT(t, tree->height == 0 && tree->rnode);
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        {
            mm_switch_guard s(mm);
            char c = 0;
            unsigned long majors = current->maj_flt;
            XT_ASSERT(t, map_file(f, P, MAP_SHARED) == (long)UBASE);
            XT_EXPECT(t, get_user(c, (char *)(UBASE + 1)) == 0 && c == 'o');
            XT_EXPECT_EQ(t, current->maj_flt, majors); // found cached
            anon_down_write(&mm->mmap_sem);
            do_munmap(mm, UBASE, P);
            anon_up_write(&mm->mmap_sem);

            // Pages 65 and 200: leaves 1 and 3 of a tree of two levels.
            static const unsigned long written[] = { 65, 200 };
            for (unsigned long index : written) {
                pos = (loff_t)index * P + 7;
                char v = (char)index;
                XT_EXPECT_EQ(t, vfs_write(f, &v, 1, &pos), 1L);
            }
            XT_EXPECT_EQ(t, tree->height, 2u);
            XT_ASSERT(t, map_file(f, 201 * P, MAP_SHARED) == (long)UBASE);
            // A hit is a minor fault, a hole read in a major one.
            struct {
                unsigned long index;
                char want;
                bool major;
            } reads[] = { { 65, 65, false }, { 200, (char)200, false }, { 0, 'r', false },
                          { 70, 0, true }, { 150, 0, true } };
            for (auto &r : reads) {
                c = 0x55;
                majors = current->maj_flt;
                if (get_user(c, (char *)(UBASE + r.index * P + (r.index ? 7 : 0))) || c != r.want ||
                    current->maj_flt != majors + r.major)
                    xtest_fail(t, __FILE__, __LINE__, "page %lu read %#x, want %#x (major %lu)",
                               r.index, (unsigned char)c, (unsigned char)r.want,
                               current->maj_flt - majors);
            }
            // The faults mapped the cache's own pages.
            page *p = find_get_page(d->d_inode->i_mapping, 200);
            XT_ASSERT(t, p);
            pte_t e = mm_fixture_pte(mm, UBASE + 200 * P);
            XT_EXPECT(t, pte_present(e) && pfn_to_page(pte_pfn(e)) == p);
            put_page(p);
        }
        mm_fixture_destroy(mm);
        fput(f);
    });
}

static dentry *written_by_other;

static int write_and_leave(void *arg) {
    ramfs_fixture *fs = (ramfs_fixture *)arg;
    dentry *d = fs->make(fs->root(), "left", S_IFREG | 0644);
    if (!d)
        return -ENOMEM;
    file *f = fs->open(d, file_can_write);
    if (!f)
        return -ENOMEM;
    loff_t pos = 0;
    long n = vfs_write(f, "written and left", 16, &pos);
    fput(f);
    written_by_other = d;
    return n == 16 ? 0 : -EIO;
}

// Data written without fsync stays in the page cache after its writer
// has gone.
static void filemap_write_outlives_writer(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        XT_ASSERT(t, task_fixture_run(write_and_leave, &fs) == 0);
        dentry *d = fs.lookup(fs.root(), "left");
        XT_ASSERT(t, d && d == written_by_other);
        file *f = fs.open(d, file_can_read);
        XT_ASSERT(t, f);
        static char back[32];
        loff_t pos = 0;
        XT_EXPECT_EQ(t, vfs_read(f, back, sizeof(back), &pos), 16L);
        back[16] = '\0';
        XT_EXPECT_STREQ(t, back, "written and left");
        fput(f);
        dput(d);
    });
}

// A file page's fault that waits for the page's lock while the file
// shrinks below the page: the size tested again under the lock stops it
// (a bus error, the access's fix-up); with the size unchanged, or grown,
// the wait ends in the page mapped. A timer gives the lock back two ticks
// on, setting the size first.
struct shrink_unlock {
    inode *ino;
    page *p;
    loff_t size;
};

static void shrink_unlock_fire(unsigned long data) {
    shrink_unlock *u = (shrink_unlock *)data;
    i_size_write(u->ino, u->size);
    unlock_page(u->p);
}

static void filemap_fault_size_under_lock(xtest *t) {
    static const struct {
        loff_t size; // at the lock's release
        bool mapped;
    } cases[] = { { 2 * P, true }, { 3 * P, true }, { P + 1, true }, { P, false }, { 10, false } };
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "shrinks", S_IFREG | 0644);
        file *f = d ? fs.open(d, file_can_read | file_can_write) : nullptr;
        XT_ASSERT(t, f);
        inode *ino = d->d_inode;
        static char buf[2 * P];
        memset(buf, 0x5a, sizeof(buf));
        loff_t pos = 0;
        XT_EXPECT_EQ(t, vfs_write(f, buf, sizeof(buf), &pos), (long)sizeof(buf));
        page *p = find_get_page(ino->i_mapping, 1);
        XT_ASSERT(t, p);
        for (const auto &c : cases) {
            mm_struct *mm = mm_fixture_create();
            XT_ASSERT(t, mm);
            {
                mm_switch_guard s(mm);
                XT_ASSERT(t, map_file(f, 2 * P, MAP_SHARED) == (long)UBASE);
                lock_page(p);
                shrink_unlock u = { ino, p, c.size };
                timer_list tm;
                setup_timer(&tm, shrink_unlock_fire, (unsigned long)&u);
                mod_timer(&tm, jiffies + 2);
                char v = 0;
                int err = get_user(v, (const char *)(UBASE + P));
                del_timer_sync(&tm);
                XT_EXPECT_EQ(t, err == 0, c.mapped);
                XT_EXPECT_EQ(t, pte_present(mm_fixture_pte(mm, UBASE + P)), c.mapped);
                if (c.mapped)
                    XT_EXPECT_EQ(t, v, (char)0x5a);
                XT_EXPECT(t, !PageLocked(p));
                i_size_write(ino, 2 * P);
            }
            mm_fixture_destroy(mm);
        }
        put_page(p);
        fput(f);
    });
}

XTEST_SUITE(mm_readahead, XTEST_CASE(readahead_window_sizes), XTEST_CASE(readahead_readers),
            XTEST_CASE(readahead_interleaved), XTEST_CASE(readahead_call));
XTEST_SUITE(mm_filemap, XTEST_CASE(filemap_read_edges), XTEST_CASE(filemap_write_limits),
            XTEST_CASE(filemap_write_user_faults), XTEST_CASE(filemap_mmap_coherence),
            XTEST_CASE(filemap_fault_tree_shapes), XTEST_CASE(filemap_fault_size_under_lock),
            XTEST_CASE(filemap_write_outlives_writer), XTEST_CASE(filemap_read_batch));
