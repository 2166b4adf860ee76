// File advice: the read-ahead maximum relative to the device and the
// random-access mode, read-ahead of a byte range, dropping only the pages
// wholly inside a range (written back first), and the refusals; on the
// test disk, whose reads and writes are counted.
#include <tests/kernel/fs/fs_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/pagemap.h>
#include <xumel/pipe.h>
#include <xumel/syscalls.h>

#include "disk_fixture.h"
#include <arch/powerpc/kernel/syscalls_internal.h>

static const unsigned long P = PAGE_SIZE;

enum { NORMAL, RANDOM, SEQUENTIAL, WILLNEED, DONTNEED, NOREUSE };

// The pages of the first n of m that are cached, as a bit mask.
static unsigned cached_mask(address_space *m, unsigned long n) {
    unsigned mask = 0;
    for (unsigned long i = 0; i < n; i++) {
        page *p = find_get_page(m, i);
        if (p) {
            mask |= 1u << i;
            put_page(p);
        }
    }
    return mask;
}

// A 16-page file of the test disk, open for reading and writing at a
// descriptor of the scope's own table.
struct advised_file : disk_fixture {
    files_guard files;
    dentry *d = nullptr;
    file *f = nullptr;
    int fd = -1;
    bool setup(const char *name) {
        if (mount_disk() || !files.mine || !(d = make_file(name)))
            return false;
        i_size_write(d->d_inode, 16 * P);
        f = open(d, file_can_read | file_can_write);
        return (fd = fd_install_new(f)) >= 0;
    }
};

static void fadvise_modes_and_refusals(xtest *t) {
    run_in_thread([&]() {
        advised_file fs;
        XT_ASSERT(t, fs.setup("modes"));
        file *f = fs.f;
        int fd = fs.fd;
        int nopc = fd_install_new(fs.open_unreadable("raw"));
        int pipe_fd[2];
        XT_ASSERT(t, nopc >= 0 && sys_pipe2(pipe_fd, 0) == 0);

        // Sequential doubles the device's window whatever the file had.
        f->f_ra.ra_pages = 5;
        XT_EXPECT_EQ(t, file_advise_syscall_short(fd, 0, 0, SEQUENTIAL), 0L);
        XT_EXPECT_EQ(t, f->f_ra.ra_pages, (u32)(2 * disk_bdi.ra_pages));
        XT_EXPECT_EQ(t, file_advise_syscall_short(fd, 0, 0, SEQUENTIAL), 0L);
        XT_EXPECT_EQ(t, f->f_ra.ra_pages, (u32)(2 * disk_bdi.ra_pages));
        XT_EXPECT_EQ(t, file_advise_syscall_short(fd, 0, 0, RANDOM), 0L);
        XT_EXPECT(t, f->f_mode & file_random_access);
        XT_EXPECT_EQ(t, file_advise_syscall_short(fd, 0, 0, NOREUSE), 0L);
        XT_EXPECT(t, f->f_mode & file_random_access);
        XT_EXPECT_EQ(t, file_advise_syscall_short(fd, 0, 0, NORMAL), 0L);
        XT_EXPECT_EQ(t, f->f_ra.ra_pages, (u32)disk_bdi.ra_pages);
        XT_EXPECT(t, !(f->f_mode & file_random_access));

        struct {
            const char *what;
            int fd;
            loff_t offset, len;
            int advice;
            long ret;
        } cases[] = {
            {"advice 6", fd, 0, 0, 6, -EINVAL},
            {"advice -1", fd, 0, 0, -1, -EINVAL},
            {"negative length", fd, 0, -1, DONTNEED, -EINVAL},
            {"closed descriptor", 77, 0, 0, NORMAL, -EBADF},
            {"pipe", pipe_fd[0], 0, P, WILLNEED, -ESPIPE},
            {"pipe, bad advice", pipe_fd[1], 0, 0, 6, -ESPIPE},
            {"no readpage", nopc, 0, P, WILLNEED, -EINVAL},
        };
        f->f_mode |= file_random_access;
        for (auto &c : cases) {
            long r = file_advise_syscall(c.fd, c.offset, c.len, c.advice);
            if (r != c.ret)
                xtest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, r, c.ret);
        }
        XT_EXPECT(t, f->f_mode & file_random_access);
        XT_EXPECT_EQ(t, f->f_mapping->nrpages, 0UL);
    });
}

// Will-need reads the pages the bytes touch; don't-need drops the clean
// pages wholly inside the bytes, after starting write-back of the file.
static void fadvise_ranges(xtest *t) {
    run_in_thread([&]() {
        advised_file fs;
        XT_ASSERT(t, fs.setup("ranges"));
        file *f = fs.f;
        int fd = fs.fd;
        address_space *m = f->f_mapping;

        int reads = disk.reads;
        XT_EXPECT_EQ(t, file_advise_syscall_short(fd, P + 1, 2 * P, WILLNEED), 0L);
        XT_EXPECT_EQ(t, cached_mask(m, 16), 0xeu);
        XT_EXPECT_EQ(t, disk.reads - reads, 3);
        // A length of 0 runs to the end of the file.
        XT_EXPECT_EQ(t, file_advise_syscall_short(fd, 14 * P, 0, WILLNEED), 0L);
        XT_EXPECT_EQ(t, cached_mask(m, 16), 0xc00eu);

        struct {
            const char *what;
            loff_t offset, len;
            bool wide;     // through the processor's 64-bit entry
            unsigned left; // of pages 0 to 3
        } cases[] = {
            {"bytes 0 to 4095", 0, P, false, 0xe},
            {"bytes 1 to 4096", 1, P, false, 0xd},
            {"bytes 1 to 4094", 1, P - 2, false, 0xf},
            {"from page 1 to the end", P, 0, false, 0x1},
            {"a length above 4 GB", 0, (1LL << 32) + P, true, 0x0},
        };
        for (auto &c : cases) {
            XT_ASSERT(t, file_advise_syscall_short(fd, 0, 4 * P, WILLNEED) == 0);
            XT_ASSERT(t, cached_mask(m, 4) == 0xf);
            long r = c.wide ? ppc_fadvise64_64(fd, DONTNEED, (u32)(c.offset >> 32), (u32)c.offset,
                                               (u32)(c.len >> 32), (u32)c.len)
                            : file_advise_syscall_short(fd, c.offset, (size_t)c.len, DONTNEED);
            unsigned left = cached_mask(m, 4);
            if (r || left != c.left)
                xtest_fail(t, __FILE__, __LINE__, "%s: %ld, pages %x left, want %x", c.what, r,
                           left, c.left);
        }

        // A dirty page is written back, then dropped with the others.
        XT_ASSERT(t, file_advise_syscall_short(fd, 0, 4 * P, WILLNEED) == 0);
        char byte = 'x';
        loff_t pos = 2 * P + 7;
        XT_ASSERT(t, vfs_write(f, &byte, 1, &pos) == 1);
        int writes = disk.writes;
        XT_EXPECT_EQ(t, file_advise_syscall_short(fd, 0, 0, DONTNEED), 0L);
        disk_drain();
        XT_EXPECT_EQ(t, disk.writes - writes, 1);
        XT_EXPECT_EQ(t, disk.written[disk.writes - 1], 2UL);
        XT_EXPECT_EQ(t, cached_mask(m, 16), 0u);
    });
}

// Ranges at or past the largest file size, by advice and by the readahead
// call: no page is read or dropped, though their indexes cut to 32 bits
// would name the file's first pages.
static void fadvise_past_largest_size(xtest *t) {
    run_in_thread([&]() {
        advised_file fs;
        XT_ASSERT(t, fs.setup("far"));
        address_space *m = fs.f->f_mapping;
        static const loff_t offsets[] = { 1LL << 44, (1LL << 44) + P, 1LL << 45,
                                          fs.d->d_inode->i_sb->s_maxbytes };
        int reads = disk.reads;
        for (loff_t off : offsets) {
            XT_EXPECT_EQ(t, file_advise_syscall(fs.fd, off, 4 * P, WILLNEED), 0L);
            XT_EXPECT_EQ(t, file_advise_syscall(fs.fd, off, 0, WILLNEED), 0L);
            XT_EXPECT_EQ(t, file_readahead_syscall(fs.fd, off, 4 * P), 0L);
        }
        XT_EXPECT_EQ(t, disk.reads - reads, 0);
        XT_EXPECT_EQ(t, cached_mask(m, 16), 0u);
        XT_ASSERT(t, file_advise_syscall_short(fs.fd, 0, 4 * P, WILLNEED) == 0);
        for (loff_t off : offsets) {
            XT_EXPECT_EQ(t, file_advise_syscall(fs.fd, off, 4 * P, DONTNEED), 0L);
            XT_EXPECT_EQ(t, file_advise_syscall(fs.fd, off, 0, DONTNEED), 0L);
        }
        XT_EXPECT_EQ(t, cached_mask(m, 16), 0xfu);
    });
}

XTEST_SUITE(mm_fadvise, XTEST_CASE(fadvise_modes_and_refusals), XTEST_CASE(fadvise_ranges),
            XTEST_CASE(fadvise_past_largest_size));
