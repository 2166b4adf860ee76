// Asynchronous I/O: the ring of io_setup(1) and the event accounting, the
// ring slots that limit submissions, reads, writes and vectors on a ramfs
// file with their events and the eventfd signal, short reads of pipes and
// files, the refusals of requests, and the waits of io_getevents with
// time-outs and a context destroyed under a waiter.
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/mm/mm_fixture.h>

#include <xumel/aio.h>
#include <xumel/errno.h>
#include <xumel/eventfd.h>
#include <xumel/fcntl.h>
#include <xumel/highmem.h>
#include <xumel/pipe.h>
#include <xumel/string.h>
#include <xumel/time.h>

#include "fs_fixture.h"
#include <fs/fs_internal.h>

// A ramfs file "f" with 6000 bytes of a pattern on descriptor 0, opened
// for reading and writing, "w" write-only on 1, in an address space of
// the test's own.
// The case switches the space in after setup(), so that it is switched
// out again before the fixture drops it.
struct aio_fixture {
    ramfs_fixture fs;
    files_guard g;
    mm_struct *mm = nullptr; // for the case to switch in
    static char pattern[6000];
    bool setup() {
        for (size_t i = 0; i < sizeof(pattern); i++)
            pattern[i] = (char)('a' + i % 23);
        if (fs.mount() || !g.mine)
            return false;
        dentry *f = fs.make(fs.root(), "f", S_IFREG | 0644);
        dentry *w = fs.make(fs.root(), "w", S_IFREG | 0644);
        file *a = f ? fs.open(f, file_can_read | file_can_write) : nullptr;
        file *b = w ? fs.open(w, file_can_write, O_WRONLY) : nullptr;
        if (!a || !b || fd_install_new(a) != 0 || fd_install_new(b) != 1)
            return false;
        loff_t pos = 0;
        if (vfs_write(a, pattern, sizeof(pattern), &pos) != (ssize_t)sizeof(pattern))
            return false;
        mm = mm_fixture_create();
        return mm != nullptr;
    }
    ~aio_fixture() {
        if (mm)
            mm_fixture_destroy(mm);
    }
    // The ring header of a context, read through the kernel's mapping.
    aio_ring_header header(unsigned long ctx) {
        kioctx *k = list_first_entry(&mm->aio_contexts, kioctx, list);
        aio_ring_header h;
        void *p = kmap(k->ring_info.ring_pages[0]);
        memcpy(&h, p, sizeof(h));
        kunmap(k->ring_info.ring_pages[0]);
        return h;
    }
};

char aio_fixture::pattern[6000];

static iocb rw_iocb(u16 op, int fd, void *buf, u64 n, s64 off, u64 data) {
    iocb cb = {};
    cb.aio_data = data;
    cb.aio_lio_opcode = op;
    cb.aio_fildes = (u32)fd;
    cb.aio_buf = (u64)(unsigned long)buf;
    cb.aio_nbytes = n;
    cb.aio_offset = off;
    return cb;
}

static long submit1(unsigned long ctx, iocb *cb) {
    iocb *p = cb;
    return sys_io_submit(ctx, 1, &p);
}

// io_setup(1): a one-page ring of 127 events, charged to aio-nr until the
// grace period after io_destroy; the refusals of io_setup.
static void aio_setup_ring(xtest *t) {
    run_in_thread([&]() {
        aio_fixture x;
        XT_ASSERT(t, x.setup());
        mm_switch_guard sw(x.mm);
        unsigned long before = aio_nr;
        unsigned long ctx = 0;
        XT_ASSERT(t, sys_io_setup(1, &ctx) == 0);
        XT_EXPECT(t, ctx != 0);
        XT_EXPECT_EQ(t, aio_nr, before + 1);
        aio_ring_header h = x.header(ctx);
        XT_EXPECT_EQ(t, h.id, (u32)ctx);
        XT_EXPECT_EQ(t, h.nr, 127u);
        XT_EXPECT(t, h.head == 0 && h.tail == 0);
        XT_EXPECT_EQ(t, h.magic, (u32)AIO_RING_MAGIC);
        XT_EXPECT(t, h.compat_features == 1 && h.incompat_features == 0);
        XT_EXPECT_EQ(t, h.header_length, 32u);

        unsigned long other = ctx;
        XT_EXPECT_EQ(t, sys_io_setup(1, &other), -EINVAL); // *ctxp not 0
        other = 0;
        XT_EXPECT_EQ(t, sys_io_setup(0, &other), -EINVAL);
        XT_EXPECT_EQ(t, sys_io_setup(1864136, &other), -EINVAL);
        XT_EXPECT_EQ(t, sys_io_setup(1, (unsigned long *)0x100), -EFAULT);
        unsigned long saved = aio_max_nr;
        aio_max_nr = aio_nr + 4;
        XT_EXPECT_EQ(t, sys_io_setup(5, &other), -EAGAIN); // above the limit
        XT_EXPECT_EQ(t, sys_io_setup(4, &other), 0L);
        other = 0;
        XT_EXPECT_EQ(t, sys_io_setup(1, &other), -EAGAIN); // would exceed it
        aio_max_nr = saved;

        XT_EXPECT_EQ(t, sys_io_destroy(ctx), 0L);
        XT_EXPECT_EQ(t, sys_io_destroy(ctx), -EINVAL);
        fs_fixture_settle();
        XT_EXPECT_EQ(t, aio_nr, before + 4);
    });
}

// Reads, writes and vectors complete at once with their events; the
// eventfd gets one per completion; the ring slots limit what is submitted
// before the events are collected.
static void aio_submit_and_collect(xtest *t) {
    run_in_thread([&]() {
        aio_fixture x;
        XT_ASSERT(t, x.setup());
        mm_switch_guard sw(x.mm);
        unsigned long ctx = 0;
        XT_ASSERT(t, sys_io_setup(1, &ctx) == 0);
        int efd = (int)sys_eventfd2(0, EFD_NONBLOCK);
        XT_ASSERT(t, efd == 2);

        static char buf[3][200];
        iocb rd = rw_iocb(IOCB_CMD_PREAD, 0, buf[0], 100, 4000, 11);
        rd.aio_flags = IOCB_FLAG_RESFD;
        rd.aio_resfd = (u32)efd;
        rd.aio_key = 0x5555;
        iocb wr = rw_iocb(IOCB_CMD_PWRITE, 1, (void *)"hello", 5, 10, 22);
        iovec v[2] = { { buf[1], 3 }, { buf[2], 4 } };
        iocb rv = rw_iocb(IOCB_CMD_PREADV, 0, v, 2, 1, 33);
        iocb *list[] = { &rd, &wr, &rv };
        XT_EXPECT_EQ(t, sys_io_submit(ctx, 3, list), 3L);
        XT_EXPECT_EQ(t, rd.aio_key, 0u);
        XT_EXPECT(t, !memcmp(buf[0], x.pattern + 4000, 100));
        XT_EXPECT(t, !memcmp(buf[1], x.pattern + 1, 3) && !memcmp(buf[2], x.pattern + 4, 4));
        u64 count = 0;
        XT_EXPECT_EQ(t, sys_read((unsigned)efd, (char *)&count, 8), 8L);
        XT_EXPECT_EQ(t, count, 1ULL);

        static io_event ev[130];
        XT_EXPECT_EQ(t, sys_io_getevents(ctx, 0, 130, ev, nullptr), 3L);
        XT_EXPECT(t, ev[0].data == 11 && ev[0].obj == (u64)(unsigned long)&rd && ev[0].res == 100);
        XT_EXPECT(t, ev[1].data == 22 && ev[1].res == 5 && ev[1].res2 == 0);
        XT_EXPECT(t, ev[2].data == 33 && ev[2].res == 7);
        XT_EXPECT_EQ(t, x.header(ctx).head, 3u);

        // 126 uncollected events fill the ring; the next request waits for
        // room.
        static iocb many[127];
        static iocb *pp[127];
        for (int i = 0; i < 127; i++) {
            many[i] = rw_iocb(IOCB_CMD_PREAD, 0, buf[0], 1, i, (u64)i);
            pp[i] = &many[i];
        }
        XT_EXPECT_EQ(t, sys_io_submit(ctx, 127, pp), 126L);
        XT_EXPECT_EQ(t, submit1(ctx, &many[126]), -EAGAIN);
        XT_EXPECT_EQ(t, sys_io_getevents(ctx, 126, 130, ev, nullptr), 126L);
        XT_EXPECT(t, ev[125].data == 125 && ev[125].res == 1);
        XT_EXPECT_EQ(t, submit1(ctx, &many[126]), 1L);
        XT_EXPECT_EQ(t, sys_io_getevents(ctx, 1, 1, ev, nullptr), 1L);
        XT_EXPECT_EQ(t, ev[0].data, 126ULL);
        XT_EXPECT_EQ(t, x.header(ctx).head, (3u + 127) % 127);
    });
}

// A pipe's short read completes with what it had; a file's read is
// retried until the file's end.
static void aio_short_reads(xtest *t) {
    run_in_thread([&]() {
        aio_fixture x;
        XT_ASSERT(t, x.setup());
        mm_switch_guard sw(x.mm);
        unsigned long ctx = 0;
        XT_ASSERT(t, sys_io_setup(8, &ctx) == 0);
        int p[2];
        XT_ASSERT(t, sys_pipe2(p, 0) == 0);
        XT_ASSERT(t, sys_write((unsigned)p[1], "12345", 5) == 5);
        static char buf[200];
        iocb pr = rw_iocb(IOCB_CMD_PREAD, p[0], buf, 100, 0, 1);
        iocb fr = rw_iocb(IOCB_CMD_PREAD, 0, buf, 100, 5950, 2);
        XT_EXPECT_EQ(t, submit1(ctx, &pr), 1L);
        XT_EXPECT_EQ(t, submit1(ctx, &fr), 1L);
        io_event ev[2];
        XT_EXPECT_EQ(t, sys_io_getevents(ctx, 2, 2, ev, nullptr), 2L);
        XT_EXPECT_EQ(t, ev[0].res, 5LL);
        XT_EXPECT_EQ(t, ev[1].res, 50LL);
    });
}

// Each request refused for its reason; nothing is submitted then.
static void aio_refusals(xtest *t) {
    run_in_thread([&]() {
        aio_fixture x;
        XT_ASSERT(t, x.setup());
        mm_switch_guard sw(x.mm);
        unsigned long ctx = 0;
        XT_ASSERT(t, sys_io_setup(8, &ctx) == 0);
        int p[2];
        XT_ASSERT(t, sys_pipe2(p, 0) == 0);
        int efd = (int)sys_eventfd(0);
        static char buf[64];
        struct refusal {
            iocb cb;
            long want;
        };
        static refusal cases[12];
        const refusal table[] = {
            { rw_iocb(IOCB_CMD_PREAD, 0, buf, 10, 0, 0), -EINVAL },   // reserved1
            { rw_iocb(IOCB_CMD_PREAD, 0, buf, 10, 0, 0), -EINVAL },   // reserved2
            { rw_iocb(IOCB_CMD_PREAD, 0, buf, 10, 0, 0), -EINVAL },   // buffer above 32 bits
            { rw_iocb(IOCB_CMD_PREAD, 0, buf, 1ULL << 32, 0, 0), -EINVAL },
            { rw_iocb(IOCB_CMD_PREAD, 0, buf, 0x80000000, 0, 0), -EINVAL },
            { rw_iocb(5, 0, buf, 10, 0, 0), -EINVAL },
            { rw_iocb(IOCB_CMD_PREAD, 9, buf, 10, 0, 0), -EBADF },
            { rw_iocb(IOCB_CMD_PREAD, 1, buf, 10, 0, 0), -EBADF },    // write-only
            { rw_iocb(IOCB_CMD_PWRITE, p[0], buf, 10, 0, 0), -EBADF },
            { rw_iocb(IOCB_CMD_PREAD, efd, buf, 8, 0, 0), -EINVAL },  // no async_read
            { rw_iocb(IOCB_CMD_FSYNC, p[0], nullptr, 0, 0, 0), -EINVAL },
            { rw_iocb(IOCB_CMD_PREAD, 0, buf, 10, 0, 0), -EINVAL },   // resfd no eventfd
        };
        memcpy(cases, table, sizeof(cases));
        cases[0].cb.aio_reserved1 = 1;
        cases[1].cb.aio_reserved2 = 1;
        cases[2].cb.aio_buf |= 1ULL << 32;
        cases[11].cb.aio_flags = IOCB_FLAG_RESFD;
        cases[11].cb.aio_resfd = (u32)p[0];
        for (auto &c : cases)
            XT_EXPECT_EQ(t, submit1(ctx, &c.cb), c.want);
        kioctx *k = list_first_entry(&x.mm->aio_contexts, kioctx, list);
        XT_EXPECT_EQ(t, k->reqs_active, 0);

        // A failing request ends the batch; what went before counts.
        iocb good = rw_iocb(IOCB_CMD_PREAD, 0, buf, 10, 0, 0);
        iocb *two[] = { &good, &cases[0].cb };
        XT_EXPECT_EQ(t, sys_io_submit(ctx, 2, two), 1L);
        iocb *bad_ptr[] = { (iocb *)0x100 };
        XT_EXPECT_EQ(t, sys_io_submit(ctx, 1, bad_ptr), -EFAULT);
        XT_EXPECT_EQ(t, sys_io_submit(ctx, -1, two), -EINVAL);
        XT_EXPECT_EQ(t, sys_io_submit(ctx + 4096, 1, two), -EINVAL);
        io_event ev[2];
        XT_EXPECT_EQ(t, sys_io_getevents(ctx, 2, 1, ev, nullptr), -EINVAL);
        XT_EXPECT_EQ(t, sys_io_getevents(ctx, -1, 1, ev, nullptr), -EINVAL);
        XT_EXPECT_EQ(t, sys_io_cancel(ctx, &good, ev), -EINVAL); // no cancel method
        XT_EXPECT_EQ(t, sys_io_getevents(ctx, 1, 2, ev, nullptr), 1L);
    });
}

// io_getevents: min_nr 0 and a zero time-out return at once; a time-out
// ends a wait; destroying the context ends another with -EINVAL.
static void aio_getevents_waits(xtest *t) {
    run_in_thread([&]() {
        aio_fixture x;
        XT_ASSERT(t, x.setup());
        mm_switch_guard sw(x.mm);
        unsigned long ctx = 0;
        XT_ASSERT(t, sys_io_setup(8, &ctx) == 0);
        io_event ev[1];
        timespec zero = { 0, 0 }, ms20 = { 0, 20000000 };
        XT_EXPECT_EQ(t, sys_io_getevents(ctx, 0, 1, ev, nullptr), 0L);
        XT_EXPECT_EQ(t, sys_io_getevents(ctx, 1, 1, ev, &zero), 0L);
        s64 start = ktime_to_ns(ktime_get());
        XT_EXPECT_EQ(t, sys_io_getevents(ctx, 1, 1, ev, &ms20), 0L);
        // Counted in ticks from the call's first one: at most one short.
        s64 took = ktime_to_ns(ktime_get()) - start;
        XT_EXPECT(t, took >= 19 * NSEC_PER_MSEC && took < 40 * NSEC_PER_MSEC);
        XT_EXPECT_EQ(t, sys_io_getevents(ctx, 1, 1, ev, (timespec *)0x100), -EFAULT);

        long got = 0;
        mm_struct *mm = x.mm;
        auto waiter = [&] {
            mm_switch_guard sw(mm);
            got = sys_io_getevents(ctx, 1, 1, ev, nullptr);
        };
        bg_thread w;
        XT_ASSERT(t, w.start(waiter));
        XT_EXPECT(t, w.wait_blocked());
        XT_EXPECT_EQ(t, sys_io_destroy(ctx), 0L);
        w.join();
        XT_EXPECT_EQ(t, got, -EINVAL);
    });
}

// A synchronous request's wait entry wakes its task; a kick before the
// wait is kept, so the wait returns without sleeping.
static void aio_sync_request_wakes(xtest *t) {
    static wait_queue_head_t q;
    init_waitqueue_head(&q);
    kiocb k;
    init_sync_kiocb(&k, nullptr);
    add_wait_queue(&q, &k.ki_wait);
    set_current_state(TASK_INTERRUPTIBLE);
    wake_up(&q);
    XT_EXPECT_EQ(t, current->state, (long)TASK_RUNNING);
    finish_wait(&q, &k.ki_wait);
    XT_EXPECT(t, !waitqueue_active(&q));
    kick_iocb(&k);
    XT_EXPECT(t, test_bit(KIF_KICKED, &k.ki_flags));
    sync_kiocb_wait_kick(&k);
    XT_EXPECT(t, !test_bit(KIF_KICKED, &k.ki_flags));
    XT_EXPECT_EQ(t, current->state, (long)TASK_RUNNING);
}

XTEST_SUITE(fs_aio, XTEST_CASE(aio_setup_ring), XTEST_CASE(aio_submit_and_collect),
            XTEST_CASE(aio_short_reads), XTEST_CASE(aio_refusals),
            XTEST_CASE(aio_getevents_waits), XTEST_CASE(aio_sync_request_wakes));
