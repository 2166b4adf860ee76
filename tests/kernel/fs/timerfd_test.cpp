// Timer descriptors: a periodic timer read late counts the intervals that
// passed and is re-armed on the next one; disarming returns the time left;
// absolute expiries, a blocking read, and the refusals.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/hrtimer.h>
#include <xumel/pipe.h>
#include <xumel/timer.h>
#include <xumel/timerfd.h>

#include "fs_fixture.h"

// Exercises timer descriptors through the system calls, with each test running in a thread of its
// own under a files_guard. The periodic test takes one descriptor through its states in order:
// unarmed, periodic, disarmed, and armed with an absolute time, so each step starts from what the
// previous one left. The blocking test measures how long a read sleeps, and the last test feeds
// bad arguments. Reads go through this helper, which asks for the eight bytes of the expiry count.
static long tfd_read(int fd, u64 *v) { return sys_read((unsigned)fd, (char *)v, 8); }
// Fractions of a millisecond are dropped, so a remaining time of 999999 ns counts as 0.
static s64 ts_ms(const timespec &ts) { return (s64)ts.tv_sec * 1000 + ts.tv_nsec / 1000000; }

static void timerfd_periodic(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        int fd = (int)sys_timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
        XT_ASSERT(t, fd >= 0);
        u64 v = 0;
        // A timer never armed has no expiry to report, and TFD_NONBLOCK turns the wait into
        // -EAGAIN.
        XT_EXPECT_EQ(t, tfd_read(fd, &v), -EAGAIN);
        itimerspec its = { { 0, 10000000 }, { 0, 10000000 } }, old;
        XT_ASSERT(t, sys_timerfd_settime(fd, 0, &its, nullptr) == 0);
        // Expiries fall at 10, 20 and so on up to 100 ms, so the read at 105 ms finds ten. The
        // next is due at 110 ms, which leaves at most 5 ms.
        msleep(105);
        XT_EXPECT_EQ(t, tfd_read(fd, &v), 8L);
        XT_EXPECT_EQ(t, v, 10ULL);
        XT_ASSERT(t, sys_timerfd_gettime(fd, &old) == 0);
        // The second half tells an armed timer with less than a millisecond left from a disarmed
        // one, since ts_ms gives 0 for both.
        XT_EXPECT(t, ts_ms(old.it_value) <= 5 && (old.it_value.tv_sec || old.it_value.tv_nsec));
        XT_EXPECT_EQ(t, ts_ms(old.it_interval), 10LL);

        // A value of zero disarms and reports what was left.
        itimerspec off = {};
        XT_ASSERT(t, sys_timerfd_settime(fd, 0, &off, &old) == 0);
        XT_EXPECT(t, ts_ms(old.it_value) <= 10);
        XT_EXPECT_EQ(t, ts_ms(old.it_interval), 10LL);
        // Longer than two of the old periods, so a timer still running would show up in the read.
        msleep(25);
        XT_EXPECT_EQ(t, tfd_read(fd, &v), -EAGAIN);
        XT_ASSERT(t, sys_timerfd_gettime(fd, &old) == 0);
        XT_EXPECT(t, ts_ms(old.it_value) == 0 && ts_ms(old.it_interval) == 0);

        // An absolute expiry already past fires at once, once.
        timespec now = ktime_to_timespec(ktime_get());
        itimerspec abs = { { 0, 0 }, now };
        XT_ASSERT(t, sys_timerfd_settime(fd, TFD_TIMER_ABSTIME, &abs, nullptr) == 0);
        msleep(2);
        XT_EXPECT_EQ(t, tfd_read(fd, &v), 8L);
        XT_EXPECT_EQ(t, v, 1ULL);
        msleep(2);
        XT_EXPECT_EQ(t, tfd_read(fd, &v), -EAGAIN);
    });
}

// A blocking read sleeps until the expiry.
static void timerfd_blocking_read(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        int fd = (int)sys_timerfd_create(CLOCK_REALTIME, 0);
        XT_ASSERT(t, fd >= 0);
        itimerspec its = { { 0, 0 }, { 0, 20000000 } };
        // Taken before the timer is armed, so the measured time cannot come out shorter than the
        // 20 ms delay.
        s64 start = ktime_to_ns(ktime_get());
        XT_ASSERT(t, sys_timerfd_settime(fd, 0, &its, nullptr) == 0);
        u64 v = 0;
        XT_EXPECT_EQ(t, tfd_read(fd, &v), 8L);
        XT_EXPECT_EQ(t, v, 1ULL);
        XT_EXPECT(t, ktime_to_ns(ktime_get()) - start >= 20 * NSEC_PER_MSEC);
    });
}

static void timerfd_refusals(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        XT_EXPECT_EQ(t, sys_timerfd_create(2, 0), -EINVAL);
        XT_EXPECT_EQ(t, sys_timerfd_create(CLOCK_MONOTONIC, 1), -EINVAL);
        int fd = (int)sys_timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        XT_ASSERT(t, fd >= 0);
        XT_EXPECT_EQ(t, sys_fcntl((unsigned)fd, F_GETFD, 0), (long)FD_CLOEXEC);
        // A pipe end is an open descriptor of the wrong kind, which gives -EINVAL where an
        // unopened number gives -EBADF.
        int p[2];
        XT_ASSERT(t, sys_pipe2(p, 0) == 0);
        // Each row has one thing wrong: nanoseconds one past the limit of 999999999, a negative
        // part in the interval, or an unknown flag.
        static const struct {
            itimerspec its;
            int flags;
            long want;
        } cases[] = {
            { { { 0, 0 }, { 0, 1000000000 } }, 0, -EINVAL },
            { { { 0, -1 }, { 1, 0 } }, 0, -EINVAL },
            { { { -1, 0 }, { 1, 0 } }, 0, -EINVAL },
            { { { 0, 0 }, { 1, 0 } }, 2, -EINVAL },
        };
        for (const auto &c : cases)
            XT_EXPECT_EQ(t, sys_timerfd_settime(fd, c.flags, &c.its, nullptr), c.want);
        // All zeros is a valid setting, so the refusals below come from the descriptor alone.
        itimerspec ok = {};
        XT_EXPECT_EQ(t, sys_timerfd_settime(p[0], 0, &ok, nullptr), -EINVAL);
        XT_EXPECT_EQ(t, sys_timerfd_settime(99, 0, &ok, nullptr), -EBADF);
        XT_EXPECT_EQ(t, sys_timerfd_gettime(p[0], &ok), -EINVAL);
        XT_EXPECT_EQ(t, sys_timerfd_settime(fd, 0, (itimerspec *)0x100, nullptr), -EFAULT);
        u64 v;
        // Seven bytes cannot hold the eight-byte count, and the size is refused although the timer
        // was never armed.
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, (char *)&v, 7), -EINVAL);
    });
}

XTEST_SUITE(fs_timerfd, XTEST_CASE(timerfd_periodic), XTEST_CASE(timerfd_blocking_read),
            XTEST_CASE(timerfd_refusals));
