// Pipes and FIFOs: the ring filling and merging small writes, the spare
// page, end of data and broken pipes, blocking ends woken by each other,
// faults in the reader's vector, pipe2's flags and the descriptor name,
// and FIFO opens with their blocking and non-blocking rules.
#include <tests/kernel/framework/signals.h>
#include <tests/kernel/kernel/sync_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/dcache.h>
#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/ioctl.h>
#include <xumel/namei.h>
#include <xumel/pipe.h>
#include <xumel/poll.h>
#include <xumel/string.h>
#include <xumel/syscalls.h>

#include "fs_fixture.h"
#include <kernel/signal_internal.h>



// A pipe on two descriptors of a table of the test's own.
struct pipe_fixture {
    files_guard g;
    int fd[2] = { -1, -1 };
    int make(int flags = 0) { return sys_pipe2(fd, flags); }
    file *rd() { return fcheck_files(current->files, (unsigned)fd[0]); }
    file *wr() { return fcheck_files(current->files, (unsigned)fd[1]); }
    pipe_info *pipe() { return file_dentry(rd())->d_inode->i_pipe; }
    int nread() {
        int n = -1;
        long err = wr()->f_op->ioctl_nolock(wr(), FIONREAD, (unsigned long)&n);
        return err ? (int)err : n;
    }
    unsigned poll(file *f) { return f->f_op->poll(f, nullptr); }
};

static char page_a[4096], page_b[4096];

// Sixteen page-sized writes fill the ring and never merge; the next one
// finds it full; the reader gets the bytes back in order and the writer
// room again.
static void pipe_ring_fills(xtest *t) {
    run_in_thread([&]() {
        pipe_fixture p;
        XT_ASSERT(t, p.make(O_NONBLOCK) == 0);
        XT_EXPECT_EQ(t, p.poll(p.wr()), POLLOUT | POLLWRNORM);
        XT_EXPECT_EQ(t, p.poll(p.rd()), 0u);
        for (int i = 0; i < PIPE_BUFFERS; i++) {
            memset(page_a, 'a' + i, sizeof(page_a));
            XT_EXPECT_EQ(t, sys_write(p.fd[1], page_a, 4096), 4096L);
        }
        XT_EXPECT_EQ(t, p.pipe()->nrbufs, (unsigned)PIPE_BUFFERS);
        XT_EXPECT_EQ(t, sys_write(p.fd[1], page_a, 4096), -EAGAIN);
        XT_EXPECT_EQ(t, sys_write(p.fd[1], page_a, 1), -EAGAIN);
        XT_EXPECT_EQ(t, p.nread(), 16 * 4096);
        XT_EXPECT_EQ(t, p.poll(p.wr()), 0u);
        XT_EXPECT_EQ(t, p.poll(p.rd()), POLLIN | POLLRDNORM);
        for (int i = 0; i < PIPE_BUFFERS; i++) {
            XT_EXPECT_EQ(t, sys_read(p.fd[0], page_b, 4096), 4096L);
            XT_EXPECT(t, page_b[0] == 'a' + i && page_b[4095] == 'a' + i);
        }
        XT_EXPECT_EQ(t, sys_read(p.fd[0], page_b, 1), -EAGAIN);
    });
}

// Writes that fit behind the last buffer's data append to it; a page-sized
// write never does, nor one that would run past the page.
static void pipe_small_writes_merge(xtest *t) {
    static const struct {
        size_t sizes[3];
        unsigned bufs;
    } cases[] = {
        { { 10, 10 }, 1 },
        { { 4000, 96 }, 1 },
        { { 4000, 97 }, 2 },
        { { 4096, 10 }, 2 },
        { { 10, 4096 }, 2 },
        { { 904, 4096 }, 2 }, // FIONREAD below: 5000 in two buffers
        { { 1, 1, 1 }, 1 },
    };
    run_in_thread([&]() {
        for (const auto &c : cases) {
            pipe_fixture p;
            XT_ASSERT(t, p.make(O_NONBLOCK) == 0);
            size_t total = 0;
            for (size_t n : c.sizes) {
                if (!n)
                    continue;
                XT_EXPECT_EQ(t, sys_write(p.fd[1], page_a, n), (long)n);
                total += n;
            }
            XT_EXPECT_EQ(t, p.pipe()->nrbufs, c.bufs);
            XT_EXPECT_EQ(t, p.nread(), (int)total);
        }
    });
}

// A drained page is kept and the next write takes it instead of a new one.
static void pipe_spare_page(xtest *t) {
    run_in_thread([&]() {
        pipe_fixture p;
        XT_ASSERT(t, p.make() == 0);
        pipe_info *pipe = p.pipe();
        XT_ASSERT(t, sys_write(p.fd[1], page_a, 100) == 100);
        page *first = pipe->bufs[pipe->curbuf].page;
        XT_EXPECT(t, pipe->tmp_page == nullptr);
        XT_ASSERT(t, sys_read(p.fd[0], page_b, 100) == 100);
        XT_EXPECT(t, pipe->tmp_page == first);
        XT_ASSERT(t, sys_write(p.fd[1], page_a, 100) == 100);
        XT_EXPECT(t, pipe->bufs[pipe->curbuf].page == first);
        XT_EXPECT(t, pipe->tmp_page == nullptr);
    });
}

// No writer left: an empty pipe reads as the end, and the reader sees the
// hang-up. No reader left: a write gets -EPIPE and SIGPIPE.
static void pipe_ends_closed(xtest *t) {
    run_in_thread([&]() {
        signal_catch_guard sg;
        pipe_fixture p;
        XT_ASSERT(t, p.make() == 0);
        XT_ASSERT(t, sys_write(p.fd[1], page_a, 5) == 5);
        XT_ASSERT(t, sys_close((unsigned)p.fd[1]) == 0);
        XT_EXPECT_EQ(t, p.poll(p.rd()), POLLIN | POLLRDNORM | POLLHUP);
        XT_EXPECT_EQ(t, sys_read(p.fd[0], page_b, 100), 5L);
        XT_EXPECT_EQ(t, sys_read(p.fd[0], page_b, 100), 0L);

        pipe_fixture q;
        XT_ASSERT(t, q.make() == 0);
        XT_ASSERT(t, sys_close((unsigned)q.fd[0]) == 0);
        XT_EXPECT_EQ(t, q.poll(q.wr()), POLLOUT | POLLWRNORM | POLLERR);
        XT_EXPECT_EQ(t, sys_write(q.fd[1], page_a, 5), -EPIPE);
        siginfo info;
        XT_EXPECT_EQ(t, take_signal(current, &info), (int)SIGPIPE);
        XT_EXPECT_EQ(t, take_signal(current, &info), 0);

        // The same with a part-filled buffer a short write could append to.
        pipe_fixture r;
        XT_ASSERT(t, r.make() == 0);
        XT_ASSERT(t, sys_write(r.fd[1], page_a, 5) == 5);
        XT_ASSERT(t, sys_close((unsigned)r.fd[0]) == 0);
        XT_EXPECT_EQ(t, sys_write(r.fd[1], page_a, 5), -EPIPE);
        XT_EXPECT_EQ(t, take_signal(current, &info), (int)SIGPIPE);
        XT_EXPECT_EQ(t, take_signal(current, &info), 0);
        XT_EXPECT_EQ(t, r.nread(), 5); // nothing appended
    });
}

// A reader waits for data and a writer for room, each woken by the other;
// a pending signal ends a wait before any byte moved.
static void pipe_blocking_ends(xtest *t) {
    run_in_thread([&]() {
        pipe_fixture p;
        XT_ASSERT(t, p.make() == 0);
        file *rd = p.rd(), *wr = p.wr();
        ssize_t got = 0;
        auto reader = [&] {
            loff_t pos = 0;
            got = vfs_read(rd, page_b, 100, &pos);
        };
        bg_thread bg;
        XT_ASSERT(t, bg.start(reader));
        XT_EXPECT(t, bg.wait_blocked());
        XT_ASSERT(t, sys_write(p.fd[1], "hello", 5) == 5);
        bg.join();
        XT_EXPECT_EQ(t, got, 5);
        XT_EXPECT(t, memcmp(page_b, "hello", 5) == 0);

        // The writer of 17 pages sleeps on the last one until it is read.
        static char big[17 * 4096];
        ssize_t put = 0;
        auto writer = [&] {
            loff_t pos = 0;
            put = vfs_write(wr, big, sizeof(big), &pos);
        };
        bg_thread w;
        XT_ASSERT(t, w.start(writer));
        XT_EXPECT(t, w.wait_blocked());
        XT_EXPECT_EQ(t, p.pipe()->waiting_writers, 1u);
        XT_EXPECT_EQ(t, p.nread(), 16 * 4096);
        for (int i = 0; i < 17; i++)
            XT_EXPECT_EQ(t, sys_read(p.fd[0], page_b, 4096), 4096L);
        w.join();
        XT_EXPECT_EQ(t, put, (ssize_t)sizeof(big));

        sigpending_guard pending;
        XT_EXPECT_EQ(t, sys_read(p.fd[0], page_b, 10), -ERESTARTSYS);
    });
}

// A reader asleep on an empty pipe is woken by the last writer's close,
// and reads the end, or by a signal, and reads nothing.
static void pipe_blocked_reader_ended(xtest *t) {
    static const struct {
        bool by_signal;
        ssize_t want;
    } cases[] = { { false, 0 }, { true, -ERESTARTSYS } };
    for (auto &c : cases) {
        run_in_thread([&]() {
            pipe_fixture p;
            XT_ASSERT(t, p.make() == 0);
            file *rd = p.rd();
            ssize_t got = 1;
            auto reader = [&] {
                loff_t pos = 0;
                got = vfs_read(rd, page_b, 10, &pos);
            };
            bg_thread bg;
            XT_ASSERT(t, bg.start(reader));
            XT_ASSERT(t, bg.wait_blocked());
            if (c.by_signal)
                force_sig(SIGUSR1, bg.task);
            else
                XT_ASSERT(t, sys_close((unsigned)p.fd[1]) == 0);
            for (int i = 0; i < 1000 && !(bg.task->task_flags & PF_EXITPIDONE); i++)
                schedule_timeout_uninterruptible(1);
            XT_ASSERT(t, bg.task->task_flags & PF_EXITPIDONE);
            bg.join();
            XT_EXPECT_EQ(t, got, c.want);
        });
    }
}

// A reader whose vector faults part-way keeps what it got and leaves the
// rest in the pipe.
static void pipe_read_fault(xtest *t) {
    run_in_thread([&]() {
        pipe_fixture p;
        XT_ASSERT(t, p.make() == 0);
        XT_ASSERT(t, sys_write(p.fd[1], "0123456789abcdefghij", 20) == 20);
        char got[10];
        iovec v[2] = { { got, 10 }, { (void *)0x1000, 10 } }; // unmapped
        XT_EXPECT_EQ(t, sys_readv((unsigned)p.fd[0], v, 2), 10L);
        XT_EXPECT(t, memcmp(got, "0123456789", 10) == 0);
        XT_EXPECT_EQ(t, p.nread(), 10);
        XT_EXPECT_EQ(t, sys_read(p.fd[0], (char *)0x1000, 10), -EFAULT);
        XT_EXPECT_EQ(t, sys_write(p.fd[1], (const char *)0x1000, 10), -EFAULT);
        // A single byte takes its own road: the same answers.
        XT_EXPECT_EQ(t, sys_read(p.fd[0], (char *)0x1000, 1), -EFAULT);
        XT_EXPECT_EQ(t, sys_write(p.fd[1], (const char *)0x1000, 1), -EFAULT);
        XT_EXPECT_EQ(t, p.nread(), 10);
        XT_EXPECT_EQ(t, sys_read(p.fd[0], got, 1), 1L);
        XT_EXPECT_EQ(t, sys_read(p.fd[0], got + 1, 9), 9L);
        XT_EXPECT(t, memcmp(got, "abcdefghij", 10) == 0);
        XT_EXPECT_EQ(t, sys_write(p.fd[1], "z", 1), 1L);
        XT_EXPECT_EQ(t, sys_read(p.fd[0], got, 10), 1L);
        XT_EXPECT_EQ(t, got[0], 'z');
    });
}

// pipe2 takes close-on-exec and non-blocking only; a pair it cannot store
// is closed again; the ends carry their modes and the pipe its name.
static void pipe_create_flags(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        vfs_counts before = vfs_counts_now();
        int fd[2];
        static const int bad[] = { O_DIRECT, O_APPEND, 0x1 };
        for (int flags : bad)
            XT_EXPECT_EQ(t, sys_pipe2(fd, flags), -EINVAL);
        XT_EXPECT_EQ(t, sys_pipe2((int *)0x1000, 0), -EFAULT);
        XT_EXPECT_EQ(t, get_unused_fd(), 0); // both descriptors given back
        put_unused_fd(0);
        XT_EXPECT_COUNTS(t, before);

        XT_ASSERT(t, sys_pipe2(fd, O_CLOEXEC | O_NONBLOCK) == 0);
        XT_EXPECT_EQ(t, fd[0], 0);
        XT_EXPECT_EQ(t, fd[1], 1);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_GETFD, 0), 1L);
        XT_EXPECT_EQ(t, sys_fcntl(1, F_GETFD, 0), 1L);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_GETFL, 0), (long)(O_RDONLY | O_NONBLOCK));
        XT_EXPECT_EQ(t, sys_fcntl(1, F_GETFL, 0), (long)(O_WRONLY | O_NONBLOCK));
        XT_EXPECT_EQ(t, sys_write(0, "x", 1), -EBADF);
        XT_EXPECT_EQ(t, sys_read(1, page_b, 1), -EBADF);
        XT_EXPECT_EQ(t, sys_lseek(0, 0, SEEK_SET), -ESPIPE);

        file *f = fcheck_files(current->files, 0);
        char buf[64], want[64];
        snprintf(want, sizeof(want), "pipe:[%lu]", file_inode(f)->i_ino);
        XT_EXPECT_STREQ(t, d_path(&f->f_path, buf, sizeof(buf)), want);
        XT_EXPECT(t, S_ISFIFO(file_inode(f)->i_mode));
        sys_close(0);
        sys_close(1);
        XT_EXPECT_COUNTS(t, before);
    });
}

// FIFO opens on a ramfs node: a non-blocking writer without a reader is
// refused; a non-blocking reader is not, and sees no hang-up until a
// writer came and went; blocking ends wait for each other; read-write
// never waits; each end gets its table.
static void fifo_open_rules(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.mknod(fs.root(), "fifo", S_IFIFO | 0600);
        XT_ASSERT(t, d);
        inode *ino = d->d_inode;
        vfs_counts before = vfs_counts_now();

        XT_EXPECT(t, fs.open(d, file_can_write, O_WRONLY | O_NONBLOCK) == nullptr);
        XT_EXPECT_EQ(t, fs.error, -ENXIO);
        XT_EXPECT(t, ino->i_pipe == nullptr);
        XT_EXPECT(t, fs.open(d, 0, 0) == nullptr);
        XT_EXPECT_EQ(t, fs.error, -EINVAL);

        file *r = fs.open(d, file_can_read, O_RDONLY | O_NONBLOCK);
        XT_ASSERT(t, r);
        XT_EXPECT(t, r->f_op == &pipe_read_end_fops);
        XT_EXPECT_EQ(t, r->f_op->poll(r, nullptr), 0u);
        file *w = fs.open(d, file_can_write, O_WRONLY | O_NONBLOCK);
        XT_ASSERT(t, w);
        XT_EXPECT(t, w->f_op == &pipe_write_end_fops);
        XT_EXPECT_EQ(t, ino->i_pipe->readers, 1u);
        XT_EXPECT_EQ(t, ino->i_pipe->writers, 1u);
        fput(w);
        XT_EXPECT_EQ(t, r->f_op->poll(r, nullptr), POLLHUP);
        fput(r);
        XT_EXPECT(t, ino->i_pipe == nullptr);

        // A blocking reader waits for the first writer.
        file *br = nullptr;
        auto open_reader = [&] { br = fs.open(d, file_can_read, O_RDONLY); };
        bg_thread bg;
        XT_ASSERT(t, bg.start(open_reader));
        XT_EXPECT(t, bg.wait_blocked());
        file *rw = fs.open(d, file_can_read | file_can_write, O_RDWR);
        XT_ASSERT(t, rw);
        XT_EXPECT(t, rw->f_op == &pipe_rw_fops);
        bg.join();
        XT_ASSERT(t, br);
        loff_t pos = 0;
        XT_EXPECT_EQ(t, vfs_write(rw, "ab", 2, &pos), 2L);
        XT_EXPECT_EQ(t, vfs_read(br, page_b, 10, &pos), 2L);

        // A blocking writer whose wait a signal ends leaves no count.
        fput(rw);
        fput(br);
        {
            sigpending_guard pending;
            XT_EXPECT(t, fs.open(d, file_can_write, O_WRONLY) == nullptr);
            XT_EXPECT_EQ(t, fs.error, -ERESTARTSYS);
        }
        XT_EXPECT(t, ino->i_pipe == nullptr);
        XT_EXPECT_COUNTS(t, before);
    });
}

// The same rules through open by name: a FIFO made by mknod, its ends
// opened by path and answering FIONREAD themselves.
static void fifo_by_path(xtest *t) {
    run_in_thread([&]() {
        ns_scratch x;
        XT_ASSERT(t, x.setup() == 0);
        const char *path = x.at("fifo");
        XT_ASSERT(t, sys_mknod(path, S_IFIFO | 0600, 0) == 0);
        vfs_counts before = vfs_counts_now();
        XT_EXPECT_EQ(t, sys_open(path, O_WRONLY | O_NONBLOCK, 0), -ENXIO);
        XT_EXPECT_COUNTS(t, before);
        long r = sys_open(path, O_RDONLY | O_NONBLOCK, 0);
        XT_ASSERT(t, r >= 0);
        long w = sys_open(path, O_WRONLY | O_NONBLOCK, 0);
        XT_ASSERT(t, w >= 0);
        XT_EXPECT_EQ(t, sys_write((unsigned)w, "fifo!", 5), 5L);
        int n = 0;
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)r, FIONREAD, (unsigned long)&n), 0L);
        XT_EXPECT_EQ(t, n, 5);
        char buf[8];
        XT_EXPECT_EQ(t, sys_read((unsigned)r, buf, sizeof(buf)), 5L);
        XT_EXPECT_EQ(t, sys_read((unsigned)r, buf, sizeof(buf)), -EAGAIN);
        XT_EXPECT_EQ(t, sys_close((unsigned)w), 0L);
        XT_EXPECT_EQ(t, sys_read((unsigned)r, buf, sizeof(buf)), 0L);
        long rw = sys_open(path, O_RDWR, 0);
        XT_EXPECT(t, rw >= 0);
        sys_close((unsigned)rw);
        sys_close((unsigned)r);
        XT_EXPECT_COUNTS(t, before);
    });
}

// A write sets the modification and change times and a read the access
// time when the clock has moved past them; with a grain of a second the
// times are cut to it even when they held the clock's uncut time.
static void pipe_file_times(xtest *t) {
    run_in_thread([&]() {
        pipe_fixture p;
        XT_ASSERT(t, p.make(O_NONBLOCK) == 0);
        inode *ino = file_dentry(p.rd())->d_inode;
        auto same = [](timespec a, timespec b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        char c = 'x';
        ino->i_mtime = ino->i_ctime = ino->i_atime = timespec{ 1, 5 };
        XT_EXPECT_EQ(t, sys_write(p.fd[1], &c, 1), 1L);
        timespec now = current_kernel_time();
        XT_EXPECT(t, same(ino->i_mtime, now) && same(ino->i_ctime, now));
        XT_EXPECT(t, same(ino->i_atime, timespec{ 1, 5 }));
        XT_EXPECT_EQ(t, sys_read(p.fd[0], &c, 1), 1L);
        XT_EXPECT(t, same(ino->i_atime, current_kernel_time()));
        u32 gran = ino->i_sb->s_time_gran;
        ino->i_sb->s_time_gran = 1000000000;
        now = current_kernel_time();
        now.tv_nsec |= 1; // a time the grain cuts
        ino->i_mtime = ino->i_ctime = ino->i_atime = now;
        XT_EXPECT_EQ(t, sys_write(p.fd[1], &c, 1), 1L);
        XT_EXPECT_EQ(t, sys_read(p.fd[0], &c, 1), 1L);
        ino->i_sb->s_time_gran = gran;
        XT_EXPECT(t, ino->i_mtime.tv_nsec == 0 && ino->i_ctime.tv_nsec == 0 &&
                         ino->i_atime.tv_nsec == 0);
    });
}

XTEST_SUITE(fs_pipe, XTEST_CASE(pipe_ring_fills), XTEST_CASE(pipe_small_writes_merge),
            XTEST_CASE(pipe_spare_page), XTEST_CASE(pipe_ends_closed),
            XTEST_CASE(pipe_blocking_ends), XTEST_CASE(pipe_blocked_reader_ended),
            XTEST_CASE(pipe_read_fault), XTEST_CASE(pipe_file_times),
            XTEST_CASE(pipe_create_flags), XTEST_CASE(fifo_open_rules), XTEST_CASE(fifo_by_path));
