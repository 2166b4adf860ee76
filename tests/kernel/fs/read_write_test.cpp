// Reads, writes and seeks through descriptors: the count and position
// checks, open modes and missing operations, vectors, user buffers that
// fault or lie in the kernel, the seek forms and sendfile.
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/mm/mm_fixture.h>

#include <asm/uaccess.h>
#include <xumel/aio.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/string.h>
#include <xumel/uio.h>

#include "fs_fixture.h"

// The count and position a probe file's operations were given.
static size_t seen_count;
static loff_t seen_pos;
static int async_calls;

// Returning 0 looks like end of file, so a caller's position stays put. The buffer is not touched,
// which is what lets rw_count_limits pass an address with nothing behind it.
static ssize_t probe_read(file *f, char *buf, size_t count, loff_t *pos) {
    seen_count = count;
    seen_pos = *pos;
    return 0;
}
// Fills every segment and reports the total length. The advanced position goes back through
// ki_pos, as there is no position pointer here: a 5-byte segment at position 0 returns 5 and
// leaves ki_pos at 5.
static ssize_t probe_async_read(kiocb *iocb, const iovec *iov, unsigned long nr, loff_t pos) {
    async_calls++;
    size_t n = 0;
    for (unsigned long i = 0; i < nr; i++) {
        memset(iov[i].iov_base, 'a', iov[i].iov_len);
        n += iov[i].iov_len;
    }
    iocb->ki_pos = pos + (loff_t)n;
    return (ssize_t)n;
}
static const file_operations probe_fops = { .read = probe_read, .write = nullptr };
static const file_operations async_only_fops = { .async_read = probe_async_read };
// Has neither a plain nor an asynchronous read or write entry, so a descriptor opened for both
// directions passes the mode check and is refused for the missing operation.
static const file_operations no_read_fops = { .seek = default_llseek };

// A scope with the given user address limit.
struct addr_limit_guard {
    // The limit belongs to the current thread, so the guard has to be created and destroyed on the
    // same thread. The destructor puts the old value back on an early return too.
    unsigned long saved;
    explicit addr_limit_guard(unsigned long limit) : saved(current->thread.addr_limit) {
        current->thread.addr_limit = limit;
    }
    ~addr_limit_guard() { current->thread.addr_limit = saved; }
};

// A ramfs file open on a descriptor of a table of the test's own.
struct rw_fixture {
    // Members are destroyed in reverse order of declaration, so fs must stay above g for the
    // descriptors to be closed first.
    ramfs_fixture fs;
    files_guard g; // closed before the unmount
    dentry *d = nullptr;

    // Must succeed before open() is called, since open() relies on d. A non-zero result from
    // mount() means failure, hence the test without a negation.
    bool setup() {
        if (fs.mount())
            return false;
        d = fs.make(fs.root(), "data", S_IFREG | 0644);
        return d && g.mine;
    }
    // A descriptor of d with the mode bits, or of the same dentry with
    // other operations.
    int open(u32 mode, const file_operations *fop = nullptr) {
        // Without an operation table the file goes through the fixture's ordinary open. With one
        // it is built directly from alloc_file and carries exactly the mode bits given, so leaving
        // out file_can_pread yields a descriptor that refuses pread. Either way the result is a
        // descriptor or a negative error.
        if (!fop) {
            file *f = fs.open(d, mode);
            return f ? fd_install_new(f) : -ENOMEM;
        }
        // The file gets a dentry reference of its own, because d stays in use by the fixture for
        // further opens.
        file *f = alloc_file(fs.mnt, dentry_get(d), mode, fop);
        if (!f)
            return -ENOMEM;
        // This path bypasses the ordinary open, so a writable file has to be added to the inode's
        // writer count by hand.
        if (mode & file_can_write)
            atomic_inc(&d->d_inode->i_writecount);
        return fd_install_new(f);
    }
};

// The counts reaching the file: the sign bit refused, the rest cut to the
// largest multiple of the page below 2 GB; positions that are negative or
// wrap refused.
static void rw_count_limits(xtest *t) {
    run_in_thread([&]() {
        rw_fixture x;
        XT_ASSERT(t, x.setup());
        // The pread bit is needed for the positional calls below; without it they would end in
        // -ESPIPE before any count or position check.
        int fd = x.open(file_can_read | file_can_pread, &probe_fops);
        XT_ASSERT(t, fd >= 0);
        // Never written to: the probe only notes what it was given.
        char *buf = (char *)0x1000;
        // A negative want means the call is refused before the probe runs. With the buffer at
        // 0x1000, a count of 0x80000000 ends at 0x80001000 without wrapping and so gets as far as
        // the sign check, while 0xffffffff wraps 32 bits. 0x7fffffff is cut to 0x7ffff000. At
        // position 0x7ffffffffffffffb, 4 bytes end exactly on the largest loff_t and pass; 5 go
        // over it.
        struct {
            size_t count;
            loff_t pos;
            long want;
            size_t reaches;
        } cases[] = {
            { 0x80000000u, 0, -EINVAL, 0 },
            // The buffer check comes first: this one wraps the address space.
            { 0xffffffffu, 0, -EFAULT, 0 },
            { 0x7fffffff, 0, 0, 0x7ffff000 },
            { 0x7ffff000, 0, 0, 0x7ffff000 },
            { 0x7ffff001, 0, 0, 0x7ffff000 },
            { 10, 0, 0, 10 },
            { 0, 0, 0, 0 },
            { 10, -1, -EINVAL, 0 },
            { 10, 0x7ffffffffffffffcLL, -EINVAL, 0 },
            { 4, 0x7ffffffffffffffbLL, 0, 4 },
            { 5, 0x7ffffffffffffffbLL, -EINVAL, 0 }, // the end reaches 2^63
        };
        // The kernel's own limit lets the huge counts past the access check.
        addr_limit_guard a(KERNEL_ADDR_LIMIT);
        for (auto &c : cases) {
            // The marker is larger than any count that can get through, so it tells a probe that
            // was not called from one called with 0, which the zero-length case expects.
            seen_count = ~0u;
            XT_EXPECT_EQ(t, sys_pread64((unsigned)fd, buf, c.count, c.pos), c.want);
            XT_EXPECT_EQ(t, seen_count, c.want < 0 ? ~0u : c.reaches);
        }
        seen_count = ~0u;
        // The same cut has to apply when the position comes from the file and not from an
        // argument.
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, buf, 0x7fffffff), 0L);
        XT_EXPECT_EQ(t, seen_count, (size_t)0x7ffff000);
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, buf, 0x80000000u), (long)-EINVAL);
    });
}

// Open modes and operation tables decide what a descriptor may do.
static void rw_modes_and_operations(xtest *t) {
    run_in_thread([&]() {
        rw_fixture x;
        XT_ASSERT(t, x.setup());
        // The buffer is kernel memory, which the user limit would refuse with -EFAULT and so hide
        // the errors looked for here.
        addr_limit_guard a(KERNEL_ADDR_LIMIT);
        static char buf[32];
        int ro = x.open(file_can_read);
        int wo = x.open(file_can_write);
        // Mode bits are taken as given, so this descriptor has neither the pread nor the seek bit
        // and both kinds of call must answer -ESPIPE.
        int noseek = x.open(file_can_read, &probe_fops);
        int async = x.open(file_can_read, &async_only_fops);
        // Both directions are allowed by the mode, so that -EINVAL can only come from the empty
        // operation slots and not be mistaken for the -EBADF of a wrong mode.
        int none = x.open(file_can_read | file_can_write, &no_read_fops);
        XT_ASSERT(t, ro >= 0 && wo >= 0 && noseek >= 0 && async >= 0 && none >= 0);
        // The calls run while the array is being initialised, in the order written; the loop
        // afterwards only compares the stored results.
        struct {
            const char *what;
            long got, want;
        } cases[] = {
            { "write, read-only", sys_write((unsigned)ro, buf, 4), -EBADF },
            { "pwrite, read-only", sys_pwrite64((unsigned)ro, buf, 4, 0), -EBADF },
            { "read, write-only", sys_read((unsigned)wo, buf, 4), -EBADF },
            { "pread, no pread mode", sys_pread64((unsigned)noseek, buf, 4, 0), -ESPIPE },
            { "lseek, no seek mode", sys_lseek((unsigned)noseek, 0, SEEK_SET), -ESPIPE },
            { "read, no read slots", sys_read((unsigned)none, buf, 4), -EINVAL },
            { "write, no write slots", sys_write((unsigned)none, buf, 4), -EINVAL },
            { "pread, negative", sys_pread64((unsigned)ro, buf, 4, -4096), -EINVAL },
            { "read, bad descriptor", sys_read(1000, buf, 4), -EBADF },
            { "write, bad descriptor", sys_write(~0u, buf, 4), -EBADF },
            { "lseek, bad descriptor", sys_lseek(77, 0, SEEK_SET), -EBADF },
            { "pread, bad descriptor", sys_pread64(77, buf, 4, 0), -EBADF },
            { "readv, bad descriptor", sys_readv(77, nullptr, 0), -EBADF },
        };
        for (auto &c : cases)
            if (c.got != c.want)
                xtest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, c.got, c.want);
        // Only the asynchronous slot: read through it.
        memset(buf, 0, sizeof(buf));
        async_calls = 0;
        XT_EXPECT_EQ(t, sys_read((unsigned)async, buf, 5), 5L);
        XT_EXPECT_EQ(t, async_calls, 1);
        // Five bytes were read into a cleared buffer, so the sixth is still zero and ends the
        // string.
        XT_EXPECT_STREQ(t, buf, "aaaaa");
    });
}

static void rw_vectors(xtest *t) {
    run_in_thread([&]() {
        rw_fixture x;
        XT_ASSERT(t, x.setup());
        int fd = x.open(file_can_read | file_can_write);
        XT_ASSERT(t, fd >= 0);
        addr_limit_guard a(KERNEL_ADDR_LIMIT);

        // Ten segments, more than the stack array holds, written and read
        // back in other cuts.
        static char out[10][7], in[70];
        // One entry more than the permitted maximum, so that the 1025-segment case has real memory
        // behind its whole vector. Being static keeps this large array off the thread's stack.
        static iovec v[UIO_MAXIOV + 1];
        for (int i = 0; i < 10; i++) {
            // Byte k of the file becomes the digit k / 7, so the later checks find '1' at 13 and
            // '9' at 69.
            memset(out[i], '0' + i, sizeof(out[i]));
            v[i] = { out[i], sizeof(out[i]) };
        }
        XT_EXPECT_EQ(t, sys_writev((unsigned)fd, v, 10), 70L);
        XT_EXPECT_EQ(t, file_inode(fcheck_files(current->files, (unsigned)fd))->i_size, 70LL);
        // The cuts ask for 1 + 60 + 20 = 81 bytes, but the file ends at 70, so the last segment
        // receives only 9. That end of file is also what keeps the read within in, which is 70
        // bytes long.
        iovec back[3] = { { in, 1 }, { in + 1, 60 }, { in + 61, 20 } };
        XT_EXPECT_EQ(t, sys_preadv((unsigned)fd, back, 3, 0, 0), 70L);
        XT_EXPECT(t, in[0] == '0' && in[13] == '1' && in[69] == '9');
        // The positional forms leave the file position alone.
        XT_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_CUR), 70L);
        iovec one = { in, 3 };
        // The position is passed as two halves, the low one first. Three bytes at 68 end at 71, so
        // this write overlaps the last two bytes and extends the file by one.
        XT_EXPECT_EQ(t, sys_pwritev((unsigned)fd, &one, 1, 68, 0), 3L);
        XT_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_END), 71L);

        // Every entry is made valid first, so that each case below fails only for the segments it
        // sets itself. All of them may share one byte, as the contents no longer matter.
        for (auto &s : v)
            s = { in, 1 };
        // The first segment is repeated in the first three entries, of which nr are used. A length
        // of 0x80000000 is negative when signed; 0x7fffffff is allowed alone, but two already add
        // up to 0xfffffffe, beyond the signed range. A want of 0 with segments present stands for
        // any positive count.
        struct {
            const char *what;
            unsigned long nr;
            iovec first;
            long want;
        } cases[] = {
            { "1025 segments", UIO_MAXIOV + 1, { in, 1 }, -EINVAL },
            { "1024 segments", UIO_MAXIOV, { in, 1 }, 0 },
            { "no segments", 0, { in, 1 }, 0 },
            { "negative length", 2, { in, 0x80000000u }, -EINVAL },
            { "sum wraps", 3, { (void *)0x1000, 0x7fffffff }, -EINVAL },
            { "kernel-unmapped base", 1, { (void *)0x1000, 4 }, -EFAULT },
        };
        for (auto &c : cases) {
            v[0] = c.first;
            v[1] = c.first;
            v[2] = c.first;
            long got = sys_preadv((unsigned)fd, v, c.nr, 0, 0);
            if (c.want == 0 && c.nr)
                XT_EXPECT(t, got > 0);
            else if (got != c.want)
                xtest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, got, c.want);
            // Undo the case's entries, or the next one would start from a broken vector.
            v[0] = v[1] = v[2] = { in, 1 };
        }
    });
}

static const unsigned long UBASE = 0x10000000;

// User buffers: a mapped one works, an unmapped one faults, a kernel
// address is refused, and nothing moves on a fault.
static void rw_user_buffers(xtest *t) {
    run_in_thread([&]() {
        rw_fixture x;
        XT_ASSERT(t, x.setup());
        int fd = x.open(file_can_read | file_can_write);
        XT_ASSERT(t, fd >= 0);
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        // Two pages are mapped and what follows them is not. A read into the last 4 mapped bytes
        // can therefore deliver 4 of its 10 bytes before it faults.
        XT_ASSERT(t, mm_fixture_map(mm, UBASE, UBASE + 2 * PAGE_SIZE,
                                    MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE,
                                    nullptr, nullptr, 0));
        {
            // The guards live in an inner scope so that the thread has left this address space
            // before it is destroyed below.
            mm_switch_guard s(mm);
            addr_limit_guard a(USER_ADDR_LIMIT);
            char *ubuf = (char *)UBASE;
            static char kbuf[16] = "kernel text";
            // The ten bytes are nine letters and the terminating zero, which lets the copy read
            // back be compared as a string.
            XT_EXPECT_EQ(t, copy_to_user(ubuf, "user text", 10), 0UL);
            XT_EXPECT_EQ(t, sys_write((unsigned)fd, ubuf, 10), 10L);
            XT_EXPECT_EQ(t, sys_pread64((unsigned)fd, ubuf + PAGE_SIZE, 10, 0), 10L);
            char check[10];
            XT_EXPECT_EQ(t, copy_from_user(check, ubuf + PAGE_SIZE, 10), 0UL);
            XT_EXPECT_STREQ(t, check, "user text");

            // The calls run in order during initialisation, and each must fail without side
            // effects, as the checks after the loop rely on the position and size left by the
            // first write. The buffer at the limit starts below it and runs across, so the check
            // has to cover the whole range and not just the start.
            struct {
                const char *what;
                long got, want;
            } cases[] = {
                { "read into kernel memory", sys_pread64((unsigned)fd, kbuf, 4, 0), -EFAULT },
                { "write from kernel memory", sys_write((unsigned)fd, kbuf, 4), -EFAULT },
                { "read into unmapped memory",
                  sys_pread64((unsigned)fd, (char *)(UBASE + 2 * PAGE_SIZE), 4, 0), -EFAULT },
                { "write from unmapped memory",
                  sys_write((unsigned)fd, (char *)(UBASE + 4 * PAGE_SIZE), 4), -EFAULT },
                { "buffer past the user limit",
                  sys_pread64((unsigned)fd, (char *)(USER_ADDR_LIMIT - 1), 4, 0), -EFAULT },
                { "iovec in kernel memory", sys_readv((unsigned)fd, (iovec *)kbuf, 1), -EFAULT },
            };
            for (auto &c : cases)
                if (c.got != c.want)
                    xtest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, c.got, c.want);
            XT_EXPECT_STREQ(t, kbuf, "kernel text");
            // The faulting write moved nothing.
            XT_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_CUR), 10L);
            // The size must still be that of the first write, so a refused write may not extend
            // the file either.
            XT_EXPECT_EQ(t, file_inode(fcheck_files(current->files, (unsigned)fd))->i_size, 10LL);
            // A read that faults half-way returns what it copied.
            XT_EXPECT_EQ(t, sys_pread64((unsigned)fd, (char *)(UBASE + 2 * PAGE_SIZE - 4), 10, 0), 4L);
        }
        mm_fixture_destroy(mm);
    });
}

static void rw_seek_forms(xtest *t) {
    run_in_thread([&]() {
        rw_fixture x;
        XT_ASSERT(t, x.setup());
        int fd = x.open(file_can_read | file_can_write);
        XT_ASSERT(t, fd >= 0);
        addr_limit_guard a(KERNEL_ADDR_LIMIT);
        static char buf[100];
        XT_EXPECT_EQ(t, sys_write((unsigned)fd, buf, 100), 100L);
        // Each case starts from the position the previous one left, so their order matters. From
        // 15, 20 before the end of the 100 bytes gives 80; 81 back from there would be -1 and is
        // refused; 200 lies past the end and is allowed.
        struct {
            off_t off;
            unsigned int whence;
            long want;
        } cases[] = {
            { 10, SEEK_SET, 10 }, { 5, SEEK_CUR, 15 }, { -20, SEEK_END, 80 },
            { 0, SEEK_CUR, 80 },  { -81, SEEK_CUR, -EINVAL }, { 0, 3, -EINVAL },
            { -1, SEEK_SET, -EINVAL }, { 200, SEEK_SET, 200 },
        };
        for (auto &c : cases)
            XT_EXPECT_EQ(t, sys_lseek((unsigned)fd, c.off, c.whence), c.want);
        // A failed seek left the position where it was.
        XT_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_CUR), 200L);

        // Beyond 2 GB: the 32-bit form cannot return it, the split form can.
        XT_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0x7fffffff, SEEK_SET), 0x7fffffffL);
        // One step further is 0x80000000, which does not fit a signed 32-bit result.
        XT_EXPECT_EQ(t, sys_lseek((unsigned)fd, 1, SEEK_CUR), (long)-EOVERFLOW);
        loff_t result = 0;
        // The high half comes before the low one, the reverse of preadv: 1 and 0x10 make
        // 0x100000010. The position is returned through result, and the call itself gives 0.
        XT_EXPECT_EQ(t, sys_llseek((unsigned)fd, 1, 0x10, &result, SEEK_SET), 0L);
        XT_EXPECT_EQ(t, result, 0x100000010LL);
        // The two halves together form a signed 64-bit offset: 0xffffffffffffffc8 is -56, and 100
        // - 56 = 44. In the next call the offset is -256, which would lead to -156.
        XT_EXPECT_EQ(t, sys_llseek((unsigned)fd, 0xffffffff, 0xffffffc8, &result, SEEK_END), 0L);
        XT_EXPECT_EQ(t, result, 44LL);
        XT_EXPECT_EQ(t, sys_llseek((unsigned)fd, 0xffffffff, 0xffffff00, &result, SEEK_END),
                     (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_llseek((unsigned)fd, 0xffffffff, 0, &result, SEEK_SET), (long)-EINVAL);
        // Past the largest file size.
        XT_EXPECT_EQ(t, sys_llseek((unsigned)fd, 0x7fffffff, 0, &result, SEEK_SET), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_llseek((unsigned)fd, 0, 0, &result, 4), (long)-EINVAL);
    });
}

static void rw_sendfile(xtest *t) {
    run_in_thread([&]() {
        rw_fixture x;
        XT_ASSERT(t, x.setup());
        dentry *out_d = x.fs.make(x.fs.root(), "out", S_IFREG | 0644);
        XT_ASSERT(t, out_d);
        int in = x.open(file_can_read | file_can_write);
        int in_wo = x.open(file_can_write);
        // Serves twice among the refusals below: as an input that does not support pread, and as
        // an output that is not open for writing.
        int in_noseek = x.open(file_can_read, &probe_fops);
        file *of = x.fs.open(out_d, file_can_write);
        XT_ASSERT(t, in >= 0 && in_wo >= 0 && in_noseek >= 0 && of);
        int out = fd_install_new(of);
        addr_limit_guard a(KERNEL_ADDR_LIMIT);
        // The data covers more than one page, and its period of 23 does not divide 4096, so a page
        // copied from the wrong place would not compare equal.
        static char text[6000];
        for (int i = 0; i < 6000; i++)
            text[i] = (char)('a' + i % 23);
        XT_EXPECT_EQ(t, sys_write((unsigned)in, text, 6000), 6000L);

        // With an offset: the input position stays, the offset moves.
        off_t off = 1000;
        // Bytes 1000 to 5499 cross a page boundary, so one call has to join pieces of two pages.
        XT_EXPECT_EQ(t, sys_sendfile(out, in, &off, 4500), 4500L);
        XT_EXPECT_EQ(t, off, 5500L);
        XT_EXPECT_EQ(t, sys_lseek((unsigned)in, 0, SEEK_CUR), 6000L);
        // Without one, from the input position: at the end nothing moves.
        XT_EXPECT_EQ(t, sys_sendfile(out, in, nullptr, 10), 0L);
        // Ten bytes are left before the end at 6000, so a request for 100 must stop short and
        // return 10.
        XT_EXPECT_EQ(t, sys_lseek((unsigned)in, 5990, SEEK_SET), 5990L);
        XT_EXPECT_EQ(t, sys_sendfile(out, in, nullptr, 100), 10L);
        // The output position gathers all three transfers: 4500 + 0 + 10.
        XT_EXPECT_EQ(t, of->f_pos, 4510LL);
        static char back[4510];
        loff_t pos = 0;
        file *rf = x.fs.open(out_d, file_can_read);
        XT_ASSERT(t, rf);
        XT_EXPECT_EQ(t, vfs_read(rf, back, 4510, &pos), 4510L);
        // This file was not installed on a descriptor, so the descriptor table will not close it
        // and its reference has to be dropped here.
        fput(rf);
        XT_EXPECT(t, !memcmp(back, text + 1000, 4500) && !memcmp(back + 4500, text + 5990, 10));

        loff_t off64 = 0;
        // At this point off is 5500, a valid position inside the input, so the refusals come from
        // the descriptors or the count and not from the offset.
        struct {
            const char *what;
            long got, want;
        } cases[] = {
            { "input write-only", sys_sendfile(out, in_wo, nullptr, 10), -EBADF },
            { "offset on an input without pread", sys_sendfile64(out, in_noseek, &off64, 10),
              -ESPIPE },
            { "output read-only", sys_sendfile(in_noseek, in, &off, 10), -EBADF },
            { "bad output", sys_sendfile(99, in, &off, 10), -EBADF },
            { "bad input", sys_sendfile(out, 99, &off, 10), -EBADF },
            { "negative count", sys_sendfile(out, in, &off, 0x80000000u), -EINVAL },
        };
        for (auto &c : cases)
            if (c.got != c.want)
                xtest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, c.got, c.want);
    });
}

XTEST_SUITE(fs_rw, XTEST_CASE(rw_count_limits), XTEST_CASE(rw_modes_and_operations),
            XTEST_CASE(rw_vectors), XTEST_CASE(rw_user_buffers), XTEST_CASE(rw_seek_forms),
            XTEST_CASE(rw_sendfile));
