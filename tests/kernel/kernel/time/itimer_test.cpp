// Interval timers and alarm: refused settings, the real-time timer with
// its remaining time, re-arming when SIGALRM is taken and the 1 µs of an
// expiry not handled yet, alarm's rounding, and the CPU timers: the extra
// jiffy, SIGPROF periods in CPU time and their rounding errors.
#include <asm/time.h>
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/posix-timers.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/signals.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <kernel/signal_internal.h>

enum { REAL = 0, VIRTUAL = 1, PROF = 2 };

static s64 tv_us(const timeval &tv) { return (s64)tv.tv_sec * 1000000 + tv.tv_usec; }

static itimerval itv(s32 vs, s32 vus, s32 is = 0, s32 ius = 0) {
    return itimerval{ { is, ius }, { vs, vus } };
}

static void itimer_refusals(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        static const struct {
            int which;
            itimerval v;
            long err;
        } cases[] = {
            { REAL, itv(0, 1000000), -EINVAL }, { REAL, itv(0, -1), -EINVAL },
            { PROF, itv(1, 0, 0, 1000000), -EINVAL }, { VIRTUAL, itv(-1, 0), -EINVAL },
            { 3, itv(1, 0), -EINVAL }, { -1, itv(1, 0), -EINVAL }, { REAL, itv(0, 999999), 0 },
        };
        for (const auto &c : cases) {
            itimerval v = c.v;
            if (sys_setitimer(c.which, &v, nullptr) != c.err)
                xtest_fail(t, __FILE__, __LINE__, "timer %d usec %d: %ld", c.which,
                           c.v.it_value.tv_usec, sys_setitimer(c.which, &v, nullptr));
        }
        itimerval cur;
        XT_EXPECT_EQ(t, sys_getitimer(3, &cur), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_getitimer(REAL, nullptr), (long)-EFAULT);
        // A null new value disarms and still reports the old one.
        XT_EXPECT_EQ(t, sys_setitimer(REAL, nullptr, &cur), 0L);
        XT_EXPECT(t, cur.it_value.tv_sec == 0 && cur.it_value.tv_usec > 990000);
        XT_EXPECT_EQ(t, sys_getitimer(REAL, &cur), 0L);
        XT_EXPECT_EQ(t, tv_us(cur.it_value), 0);
        current->thread.addr_limit = USER_ADDR_LIMIT;
        XT_EXPECT_EQ(t, sys_setitimer(REAL, &cur, nullptr), (long)-EFAULT);
        XT_EXPECT_EQ(t, sys_getitimer(REAL, &cur), (long)-EFAULT);
        current->thread.addr_limit = KERNEL_ADDR_LIMIT;
    }), 0);
}

static int wait_signal(siginfo *info, u32 ms) {
    unsigned long end = jiffies + ms;
    while (!signal_pending(current) && time_before(jiffies, end))
        schedule_timeout_uninterruptible(1);
    return take_signal(current, info);
}

// The real-time timer: remaining time, SIGALRM to the process, re-armed
// when the signal is taken; an expiry not handled yet reads 1 µs.
static void itimer_real(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        signal_catch_guard caught;
        itimerval v = itv(0, 20000), cur;
        XT_ASSERT(t, sys_setitimer(REAL, &v, nullptr) == 0);
        XT_EXPECT_EQ(t, sys_getitimer(REAL, &cur), 0L);
        XT_EXPECT(t, tv_us(cur.it_value) > 19000 && tv_us(cur.it_value) <= 20000);
        siginfo info;
        XT_EXPECT_EQ(t, wait_signal(&info, 100), SIGALRM);
        XT_EXPECT_EQ(t, sys_getitimer(REAL, &cur), 0L);
        XT_EXPECT_EQ(t, tv_us(cur.it_value), 0);

        v = itv(0, 5000, 0, 5000);
        XT_ASSERT(t, sys_setitimer(REAL, &v, nullptr) == 0);
        ktime t0 = ktime_get();
        for (int i = 1; i <= 3; i++) {
            XT_EXPECT_EQ(t, wait_signal(&info, 100), SIGALRM);
            s64 at = ktime_to_ns(ktime_sub(ktime_get(), t0));
            if (at < i * 5000000LL || at > i * 5000000LL + 2000000)
                xtest_fail(t, __FILE__, __LINE__, "SIGALRM %d after %lld ns", i, at);
        }
        XT_EXPECT_EQ(t, sys_getitimer(REAL, &cur), 0L);
        XT_EXPECT_EQ(t, tv_us(cur.it_interval), 5000);

        // Expired, but the expiry waits for its softirq thread: still running.
        v = itv(0, 1000);
        XT_ASSERT(t, sys_setitimer(REAL, &v, nullptr) == 0);
        u64 end = get_tb() + 3 * tb_ticks_per_jiffy;
        while (get_tb() < end)
            ;
        XT_EXPECT_EQ(t, sys_getitimer(REAL, &cur), 0L);
        XT_EXPECT(t, cur.it_value.tv_sec == 0 && cur.it_value.tv_usec == 1);
        XT_EXPECT_EQ(t, wait_signal(&info, 100), SIGALRM);
    }), 0);
}

// alarm: whole seconds, rounded, never 0 while one is set.
static void itimer_alarm(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        static const struct {
            itimerval before;
            long result;
        } cases[] = { { itv(0, 0), 0 },      { itv(0, 400000), 1 }, { itv(1, 600000), 2 },
                      { itv(2, 400000), 2 }, { itv(0, 50000), 1 },      { itv(7, 0), 7 } };
        for (const auto &c : cases) {
            itimerval v = c.before, cur;
            XT_ASSERT(t, sys_setitimer(REAL, &v, nullptr) == 0);
            long r = sys_alarm(0);
            if (r != c.result)
                xtest_fail(t, __FILE__, __LINE__, "%d.%06d left: alarm says %ld", c.before.it_value.tv_sec,
                           c.before.it_value.tv_usec, r);
            XT_EXPECT_EQ(t, sys_getitimer(REAL, &cur), 0L);
            XT_EXPECT_EQ(t, tv_us(cur.it_value), 0);
        }
        XT_EXPECT_EQ(t, sys_alarm(100), 0L);
        XT_EXPECT_EQ(t, sys_alarm((unsigned)-5), 100L);
        itimerval cur;
        sys_getitimer(REAL, &cur);
        XT_EXPECT(t, cur.it_value.tv_sec >= 0x7ffffffe);
        sys_alarm(0);
    }), 0);
}

static u64 my_cpu_ns(void) {
    timespec ts;
    sys_clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (u64)timespec_to_ns(&ts);
}

// The CPU timers: an expiry one jiffy beyond the request, SIGPROF after
// that much CPU time, and periods whose rounding errors even out.
static void itimer_cpu(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        signal_catch_guard caught;
        // No user time passes in a kernel thread: the virtual timer only
        // shows its setting.
        itimerval v = itv(0, 10000), cur;
        XT_ASSERT(t, sys_setitimer(VIRTUAL, &v, nullptr) == 0);
        XT_EXPECT_EQ(t, sys_getitimer(VIRTUAL, &cur), 0L);
        XT_EXPECT_EQ(t, tv_us(cur.it_value), 11000);
        XT_EXPECT_EQ(t, sys_setitimer(VIRTUAL, nullptr, &cur), 0L);
        XT_EXPECT_EQ(t, tv_us(cur.it_value), 11000);

        // 20 ms, then every 1.5 ms: 2 and 1 jiffies by turns.
        v = itv(0, 20000, 0, 1500);
        u64 start = my_cpu_ns();
        XT_ASSERT(t, sys_setitimer(PROF, &v, nullptr) == 0);
        static u64 at[12];
        int n = 0;
        while (n < 12 && my_cpu_ns() - start < 100000000) {
            siginfo info;
            if (signal_pending(current) && take_signal(current, &info) == SIGPROF)
                at[n++] = my_cpu_ns() - start;
        }
        XT_ASSERT(t, n == 12);
        if (at[0] < 20000000 || at[0] > 22500000)
            xtest_fail(t, __FILE__, __LINE__, "first SIGPROF after %llu ns", at[0]);
        s64 span = (s64)(at[11] - at[1]);
        if (span < 15000000 - 1500000 || span > 15000000 + 1500000)
            xtest_fail(t, __FILE__, __LINE__, "10 periods took %lld ns", span);
        XT_EXPECT_EQ(t, sys_getitimer(PROF, &cur), 0L);
        XT_EXPECT(t, tv_us(cur.it_interval) == 2000 && tv_us(cur.it_value) <= 2000);
        v = itv(0, 0);
        XT_EXPECT_EQ(t, sys_setitimer(PROF, &v, nullptr), 0L);
    }), 0);
}

XTEST_SUITE(itimers, XTEST_CASE(itimer_refusals), XTEST_CASE(itimer_real),
            XTEST_CASE(itimer_alarm), XTEST_CASE(itimer_cpu));
