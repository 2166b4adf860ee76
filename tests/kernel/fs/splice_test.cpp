// Splice: page-cache pages into a pipe without a copy and back out into a
// file, the offset rules and refusals, pipe-to-pipe moves whole and in
// part, tee, vmsplice both ways over a test address space, sendfile over
// the private pipe, and files read into fresh pages.
#include <tests/kernel/framework/signals.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/mm/mm_fixture.h>

#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/mman.h>
#include <xumel/pagemap.h>
#include <xumel/pipe.h>
#include <xumel/splice.h>
#include <xumel/string.h>

#include "fs_fixture.h"
#include <kernel/signal_internal.h>

static char pattern[3 * 4096], back[3 * 4096];

static void fill_pattern(void) {
    for (size_t i = 0; i < sizeof(pattern); i++)
        pattern[i] = (char)(i * 7 + i / 4096);
}

// Files on ramfs: "src" with 10000 bytes of the pattern on descriptor 0,
// "dst" on 1, "app" opened for appending on 2; a pipe on 3 and 4.
struct splice_fixture {
    ramfs_fixture fs;
    files_guard g;
    dentry *src = nullptr, *dst = nullptr;
    bool setup() {
        fill_pattern();
        if (fs.mount() || !g.mine)
            return false;
        src = fs.make(fs.root(), "src", S_IFREG | 0644);
        dst = fs.make(fs.root(), "dst", S_IFREG | 0644);
        dentry *app = fs.make(fs.root(), "app", S_IFREG | 0644);
        if (!src || !dst || !app)
            return false;
        file *a = fs.open(src, file_can_read | file_can_write);
        file *b = fs.open(dst, file_can_read | file_can_write);
        file *c = fs.open(app, file_can_write, O_WRONLY | O_APPEND);
        if (!a || !b || !c || fd_install_new(a) != 0 || fd_install_new(b) != 1 ||
            fd_install_new(c) != 2)
            return false;
        int fd[2];
        if (sys_pipe2(fd, 0) || fd[0] != 3)
            return false;
        loff_t pos = 0;
        return vfs_write(a, pattern, 10000, &pos) == 10000 && sys_lseek(0, 0, SEEK_SET) == 0;
    }
    file *at(int fd) { return fcheck_files(current->files, (unsigned)fd); }
    pipe_info *pipe() { return file_inode(at(3))->i_pipe; }
};

// The file's own pages go into the pipe and out into another file; an
// offset pointer moves instead of the file position.
static void splice_file_pipe_file(xtest *t) {
    run_in_thread([&]() {
        splice_fixture x;
        XT_ASSERT(t, x.setup());
        loff_t off = 100;
        XT_EXPECT_EQ(t, sys_splice(0, &off, 4, nullptr, 10000, 0), 9900L);
        XT_EXPECT_EQ(t, off, 10000LL);
        XT_EXPECT_EQ(t, x.at(0)->f_pos, 0LL);
        pipe_info *pipe = x.pipe();
        XT_EXPECT_EQ(t, pipe->nrbufs, 3u);
        pipe_buf *b = pipe->bufs + pipe->curbuf;
        XT_EXPECT(t, b->ops == &splice_page_cache_buf_ops);
        XT_EXPECT(t, b->page == find_get_page(file_inode(x.at(0))->i_mapping, 0));
        put_page(b->page);
        XT_EXPECT_EQ(t, b->offset, 100u);
        XT_EXPECT_EQ(t, b->len, 3996u);
        XT_EXPECT_EQ(t, sys_splice(0, &off, 4, nullptr, 10, 0), 0L); // at the end

        XT_EXPECT_EQ(t, sys_splice(3, nullptr, 1, nullptr, 9900, 0), 9900L);
        XT_EXPECT_EQ(t, x.at(1)->f_pos, 9900LL);
        XT_EXPECT_EQ(t, pipe->nrbufs, 0u);
        loff_t pos = 0;
        XT_ASSERT(t, vfs_read(x.at(1), back, sizeof(back), &pos) == 9900);
        XT_EXPECT(t, !memcmp(back, pattern + 100, 9900));

        // Into the output at an offset of its own.
        off = 0;
        loff_t out_off = 20000;
        XT_EXPECT_EQ(t, sys_splice(0, &off, 4, nullptr, 50, 0), 50L);
        XT_EXPECT_EQ(t, sys_splice(3, nullptr, 1, &out_off, 50, 0), 50L);
        XT_EXPECT_EQ(t, out_off, 20050LL);
        XT_EXPECT_EQ(t, i_size_read(x.dst->d_inode), 20050LL);
    });
}

// The calls that are refused, each for its reason.
static void splice_refusals(xtest *t) {
    run_in_thread([&]() {
        signal_catch_guard sg;
        splice_fixture x;
        XT_ASSERT(t, x.setup());
        loff_t off = 0;
        static const struct {
            int in;
            bool in_off;
            int out;
            bool out_off;
            long want;
        } cases[] = {
            { 3, false, 4, false, -EINVAL },  // a pipe into itself
            { 3, true, 1, false, -ESPIPE },   // an offset on the pipe side
            { 0, false, 4, true, -ESPIPE },
            { 0, false, 1, false, -EINVAL },  // no pipe
            { 3, false, 2, false, -EINVAL },  // an appending output
            { 4, false, 1, false, -EBADF },   // the write end read
            { 0, false, 3, false, -EBADF },   // the read end written
            { 9, false, 4, false, -EBADF },
        };
        for (const auto &c : cases)
            XT_EXPECT_EQ(t, sys_splice(c.in, c.in_off ? &off : nullptr, c.out,
                                       c.out_off ? &off : nullptr, 10, 0),
                         c.want);
        XT_EXPECT_EQ(t, sys_splice(9, nullptr, 9, nullptr, 0, 0), 0L); // length 0 first
        XT_EXPECT_EQ(t, sys_splice(0, (loff_t *)0x1000, 4, nullptr, 10, 0), -EFAULT);

        // Nothing to move: the empty pipe without a wait; no reader left.
        XT_EXPECT_EQ(t, sys_splice(3, nullptr, 1, nullptr, 10, SPLICE_F_NONBLOCK), -EAGAIN);
        XT_ASSERT(t, sys_close(3) == 0);
        XT_EXPECT_EQ(t, sys_splice(0, &off, 4, nullptr, 10, 0), -EPIPE);
        siginfo info;
        XT_EXPECT_EQ(t, take_signal(current, &info), (int)SIGPIPE);
    });
}

// Whole buffers move between pipes; a part of one leaves both pipes holding
// the page; tee copies without consuming.
static void splice_between_pipes(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        int a[2], b[2];
        XT_ASSERT(t, sys_pipe2(a, O_NONBLOCK) == 0 && sys_pipe2(b, O_NONBLOCK) == 0);
        pipe_info *pa = file_inode(fcheck_files(current->files, (unsigned)a[0]))->i_pipe;
        pipe_info *pb = file_inode(fcheck_files(current->files, (unsigned)b[0]))->i_pipe;
        XT_ASSERT(t, sys_write(a[1], "0123456789", 10) == 10);
        XT_ASSERT(t, sys_write(a[1], pattern, 4096) == 4096);
        page *first = pa->bufs[pa->curbuf].page;

        XT_EXPECT_EQ(t, sys_tee(a[0], b[1], 4, 0), 4L);
        XT_EXPECT_EQ(t, pa->nrbufs, 2u);
        XT_EXPECT_EQ(t, pb->bufs[pb->curbuf].page, first);
        XT_EXPECT_EQ(t, page_count(first), 2);
        char buf[16] = {};
        XT_EXPECT_EQ(t, sys_read(b[0], buf, sizeof(buf)), 4L);
        XT_EXPECT(t, !memcmp(buf, "0123", 4));

        // Three bytes of the first buffer: shared; then the rest of it and
        // the next buffer move whole.
        XT_EXPECT_EQ(t, sys_splice(a[0], nullptr, b[1], nullptr, 3, 0), 3L);
        XT_EXPECT_EQ(t, page_count(first), 2);
        XT_EXPECT_EQ(t, pa->bufs[pa->curbuf].offset, 3u);
        XT_EXPECT_EQ(t, sys_splice(a[0], nullptr, b[1], nullptr, 100000, 0), 7L + 4096);
        XT_EXPECT_EQ(t, pa->nrbufs, 0u);
        XT_EXPECT_EQ(t, pb->nrbufs, 3u);
        XT_EXPECT_EQ(t, sys_read(b[0], buf, 10), 10L);
        XT_EXPECT(t, !memcmp(buf, "0123456789", 10));

        XT_EXPECT_EQ(t, sys_tee(a[0], b[1], 10, SPLICE_F_NONBLOCK), -EAGAIN);
        XT_EXPECT_EQ(t, sys_tee(a[0], a[1], 10, 0), -EINVAL);
        XT_EXPECT_EQ(t, sys_tee(a[0], b[1], 0, 0), 0L);
        XT_ASSERT(t, sys_close((unsigned)a[1]) == 0);
        XT_EXPECT_EQ(t, sys_tee(a[0], b[1], 10, 0), 0L);            // no writer left
        XT_EXPECT_EQ(t, sys_splice(a[0], nullptr, b[1], nullptr, 10, 0), 0L);
    });
}

static const unsigned long ubase = 0x20000000;

// vmsplice: user pages pinned into the pipe, a gift only on whole aligned
// pages; the pipe read out into user memory.
static void splice_vmsplice(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        {
            mm_switch_guard sw(mm);
            XT_ASSERT(t, mm_fixture_map(mm, ubase, ubase + 4 * 4096,
                                        MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE,
                                        nullptr, nullptr, 0));
            char *u = (char *)ubase;
            memcpy(u, pattern, 3 * 4096);
            int fd[2];
            XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
            pipe_info *pipe = file_inode(fcheck_files(current->files, (unsigned)fd[0]))->i_pipe;

            iovec v[2] = { { u + 100, 5000 }, { u + 8192, 10 } };
            XT_EXPECT_EQ(t, sys_vmsplice(fd[1], v, 2, 0), 5010L);
            XT_EXPECT_EQ(t, pipe->nrbufs, 3u); // two pages of the first segment
            XT_EXPECT_EQ(t, pipe->bufs[pipe->curbuf].offset, 100u);
            XT_EXPECT_EQ(t, sys_read(fd[0], back, sizeof(back)), 5010L);
            XT_EXPECT(t, !memcmp(back, pattern + 100, 5000));
            XT_EXPECT(t, !memcmp(back + 5000, pattern + 8192, 10));

            iovec unaligned = { u + 1, 4096 }, short_len = { u, 100 }, gift = { u, 8192 };
            XT_EXPECT_EQ(t, sys_vmsplice(fd[1], &unaligned, 1, SPLICE_F_GIFT), -EINVAL);
            XT_EXPECT_EQ(t, sys_vmsplice(fd[1], &short_len, 1, SPLICE_F_GIFT), -EINVAL);
            XT_EXPECT_EQ(t, sys_vmsplice(fd[1], &gift, 1, SPLICE_F_GIFT), 8192L);
            XT_EXPECT(t, pipe->bufs[pipe->curbuf].flags & PIPE_BUF_FLAG_GIFT);

            // Out of the pipe into user memory, segment by segment.
            iovec out[2] = { { u + 3 * 4096, 100 }, { u + 3 * 4096 + 200, 50 } };
            XT_EXPECT_EQ(t, sys_vmsplice(fd[0], out, 2, 0), 150L);
            XT_EXPECT(t, !memcmp(u + 3 * 4096, pattern, 100));
            XT_EXPECT(t, !memcmp(u + 3 * 4096 + 200, pattern + 100, 50));
            iovec null_base = { nullptr, 10 };
            XT_EXPECT_EQ(t, sys_vmsplice(fd[0], &null_base, 1, 0), -EFAULT);

            XT_EXPECT_EQ(t, sys_vmsplice(fd[1], v, 1025, 0), -EINVAL);
            XT_EXPECT_EQ(t, sys_vmsplice(fd[1], v, 0, 0), 0L);
            sys_close((unsigned)fd[0]);
            sys_close((unsigned)fd[1]);
        }
        mm_fixture_destroy(mm);
    });
}

// sendfile runs through the task's private pipe; a FIFO is no input for it.
static void splice_sendfile(xtest *t) {
    run_in_thread([&]() {
        splice_fixture x;
        XT_ASSERT(t, x.setup());
        loff_t off = 10;
        XT_EXPECT(t, current->splice_pipe == nullptr);
        XT_EXPECT_EQ(t, sys_sendfile64(1, 0, &off, 9000), 9000L);
        XT_EXPECT_EQ(t, off, 9010LL);
        XT_EXPECT(t, current->splice_pipe != nullptr);
        XT_EXPECT_EQ(t, current->splice_pipe->nrbufs, 0u);
        loff_t pos = 0;
        XT_ASSERT(t, vfs_read(x.at(1), back, sizeof(back), &pos) == 9000);
        XT_EXPECT(t, !memcmp(back, pattern + 10, 9000));
        // Into a pipe through its plain write.
        off = 0;
        XT_EXPECT_EQ(t, sys_sendfile64(4, 0, &off, 100), 100L);
        XT_EXPECT_EQ(t, sys_read(3, back, sizeof(back)), 100L);
        XT_EXPECT(t, !memcmp(back, pattern, 100));
        XT_EXPECT_EQ(t, sys_sendfile64(1, 3, nullptr, 10), -EINVAL);
    });
}

// A file without pages of its own: read into fresh pages.
static ssize_t counting_read(file *f, char *buf, size_t n, loff_t *pos) {
    for (size_t i = 0; i < n; i++)
        buf[i] = (char)('a' + (*pos + (loff_t)i) % 26);
    *pos += (loff_t)n;
    return (ssize_t)n;
}
static const file_operations counting_fops = { .seek = default_llseek, .read = counting_read };

static void splice_default_read(xtest *t) {
    run_in_thread([&]() {
        splice_fixture x;
        XT_ASSERT(t, x.setup());
        file *f = alloc_file(x.fs.mnt, dentry_get(x.src), file_can_read, &counting_fops);
        XT_ASSERT(t, f && fd_install_new(f) == 5);
        loff_t off = 4090;
        XT_EXPECT_EQ(t, sys_splice(5, &off, 4, nullptr, 20, 0), 20L);
        XT_EXPECT_EQ(t, off, 4110LL);
        pipe_info *pipe = x.pipe();
        // The first page takes what is left of its page at the offset, the
        // bytes at the start of a fresh page.
        XT_EXPECT_EQ(t, pipe->nrbufs, 2u);
        XT_EXPECT_EQ(t, pipe->bufs[pipe->curbuf].offset, 0u);
        XT_EXPECT_EQ(t, pipe->bufs[pipe->curbuf].len, 6u);
        char buf[32] = {};
        XT_EXPECT_EQ(t, sys_read(3, buf, sizeof(buf)), 20L);
        XT_EXPECT_EQ(t, buf[0], (char)('a' + 4090 % 26));
    });
}

XTEST_SUITE(fs_splice, XTEST_CASE(splice_file_pipe_file), XTEST_CASE(splice_refusals),
            XTEST_CASE(splice_between_pipes), XTEST_CASE(splice_vmsplice),
            XTEST_CASE(splice_sendfile), XTEST_CASE(splice_default_read));
