// POSIX clocks and timers: the clock table through the clock calls, timer
// creation and its refusals, signal delivery with the timer's id and
// value, overruns counted while the signal waits, ignored periodic timers
// held to one expiry a tick, timer_gettime on expired timers, other
// processes' timer ids, release at group exit, and clock_nanosleep.
#include <asm/time.h>
#include <asm/uaccess.h>
#include <kernel/time/posix_timers_internal.h>
#include <xumel/errno.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/posix-timers.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/signals.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <kernel/signal_internal.h>
#include <kernel/time/tick_internal.h>

// Calls the POSIX clock and timer system calls straight from kernel code, with kernel addresses as
// their user pointers, and checks return codes, times and the siginfo that arrives. The timer and
// sleep cases run inside run_in_thread, so timers and signals belong to a short-lived thread,
// while clock_calls runs in the calling task and has to put back what it changes there. A timer
// case builds its event with signal_event, creates and arms the timer, then collects the signal
// with wait_signal or take_signal. Cases that need a stopped tick or an unhandled expiry hold
// irq_off_guard. timer_refusals hands an id from one thread to a second one, so those two must run
// in that order.
static s64 ts_ns(const timespec &ts) { return timespec_to_ns(&ts); }

static void clock_calls(xtest *t) {
    // The fine clocks report 1 ns and the coarse ones one tick, 1000000 ns. Ids 7, 15 and 16 are
    // expected to name no clock.
    static const struct {
        clockid_t id;
        int res_err;
        s32 res_ns;
    } res[] = {
        { CLOCK_REALTIME, 0, 1 },        { CLOCK_MONOTONIC, 0, 1 },
        { CLOCK_PROCESS_CPUTIME_ID, 0, 1 }, { CLOCK_THREAD_CPUTIME_ID, 0, 1 },
        { CLOCK_MONOTONIC_RAW, 0, 1 },   { CLOCK_REALTIME_COARSE, 0, 1000000 },
        { CLOCK_MONOTONIC_COARSE, 0, 1000000 }, { 7, -EINVAL, 0 },
        { 15, -EINVAL, 0 },              { 16, -EINVAL, 0 },
    };
    for (const auto &c : res) {
        // Starting from -1 exposes a call that returns 0 without storing a result, since tv_sec
        // would not be 0. After an error only the code is compared, not the contents.
        timespec ts = { -1, -1 };
        long err = sys_clock_getres(c.id, &ts);
        if (err != c.res_err || (!err && (ts.tv_sec != 0 || ts.tv_nsec != c.res_ns)))
            xtest_fail(t, __FILE__, __LINE__, "getres %d: %ld {%d, %d}", c.id, err, ts.tv_sec,
                       ts.tv_nsec);
    }
    // A null result pointer is accepted: the call then only tells whether the clock exists.
    XT_EXPECT_EQ(t, sys_clock_getres(CLOCK_MONOTONIC, nullptr), 0L);

    // Each clock reads what its source says.
    irq_off_guard g;
    // The guard above lasts to the end of the function, so no tick on this CPU runs between the
    // reference readings and the calls compared with them.
    timespec wall, mono, raw, cwall, cmono, x;
    getnstimeofday(&wall);
    ktime_get_ts(&mono);
    getrawmonotonic(&raw);
    cwall = current_kernel_time();
    coarse_monotonic_read(&cmono);
    // The references are read first, so a fine clock may be up to 200 µs ahead of its own. The
    // coarse clocks move only with the tick, which is held off, so their slack is 0 and they must
    // match exactly.
    static const struct {
        clockid_t id;
        timespec *ref;
        s64 slack;
    } reads[] = { { CLOCK_REALTIME, &wall, 200000 },     { CLOCK_MONOTONIC, &mono, 200000 },
                  { CLOCK_MONOTONIC_RAW, &raw, 200000 }, { CLOCK_REALTIME_COARSE, &cwall, 0 },
                  { CLOCK_MONOTONIC_COARSE, &cmono, 0 } };
    for (const auto &r : reads) {
        XT_EXPECT_EQ(t, sys_clock_gettime(r.id, &x), 0L);
        // A negative difference means that the call returned a time earlier than the reference
        // taken before it.
        s64 d = ts_ns(x) - ts_ns(*r.ref);
        if (d < 0 || d > r.slack)
            xtest_fail(t, __FILE__, __LINE__, "clock %d read %lld ns off", r.id, d);
    }
    XT_EXPECT_EQ(t, sys_clock_gettime(16, &x), (long)-EINVAL);
    // Pid 0 in an encoded CPU clock id means the caller. Only success is checked here, not the
    // time.
    XT_EXPECT_EQ(t, sys_clock_gettime(make_process_cpuclock(0, CPUCLOCK_PROF), &x), 0L);

    // Only the real-time clock can be set.
    timespec set = wall;
    // The last row writes back the wall time read above, so the real-time clock is set back only
    // by the time spent since that reading. The fixed CPU clock id gives -EINVAL, the encoded ones
    // -EPERM.
    static const struct {
        clockid_t id;
        long err;
    } sets[] = { { CLOCK_MONOTONIC, -EINVAL }, { CLOCK_MONOTONIC_RAW, -EINVAL },
                 { CLOCK_REALTIME_COARSE, -EINVAL }, { CLOCK_MONOTONIC_COARSE, -EINVAL },
                 { CLOCK_PROCESS_CPUTIME_ID, -EINVAL }, { 16, -EINVAL },
                 { make_process_cpuclock(0, CPUCLOCK_SCHED), -EPERM },
                 { make_thread_cpuclock(0, CPUCLOCK_VIRT), -EPERM },
                 { CLOCK_REALTIME, 0 } };
    for (const auto &c : sets)
        if (sys_clock_settime(c.id, &set) != c.err)
            xtest_fail(t, __FILE__, __LINE__, "settime %d: %ld", c.id,
                       sys_clock_settime(c.id, &set));
    // 1000000000 is the first nanosecond value out of range; the largest valid one is 999999999.
    timespec bad = { 5, 1000000000 };
    XT_EXPECT_EQ(t, sys_clock_settime(CLOCK_REALTIME, &bad), (long)-EINVAL);

    // With the user limit in force the stack address of x no longer passes as a user pointer, so
    // both the calls that store and the one that loads must return -EFAULT. The limit has to go
    // back up afterwards, or later calls from this task with kernel pointers would fail the same
    // way.
    current->thread.addr_limit = USER_ADDR_LIMIT;
    XT_EXPECT_EQ(t, sys_clock_gettime(CLOCK_MONOTONIC, &x), (long)-EFAULT);
    XT_EXPECT_EQ(t, sys_clock_getres(CLOCK_MONOTONIC, &x), (long)-EFAULT);
    XT_EXPECT_EQ(t, sys_clock_settime(CLOCK_REALTIME, &x), (long)-EFAULT);
    current->thread.addr_limit = KERNEL_ADDR_LIMIT;
}

// The empty initialiser zeroes the fields not set here. The tid counts only when notify includes
// SIGEV_THREAD_ID; other callers can leave it at 0.
static sigevent signal_event(int notify, int signo, int value, int tid = 0) {
    sigevent ev = {};
    ev.sigev_notify = notify;
    ev.sigev_signo = signo;
    ev.sigev_value = value;
    ev.sigev_notify_thread_id = tid;
    return ev;
}

// Refused clocks and events, and ids that are not the caller's.
static void timer_refusals(xtest *t) {
    // A clock that exists but cannot carry timers gives -EOPNOTSUPP, an unknown one -EINVAL.
    // Signal 64 is the highest accepted, so 65 tests the edge just above it.
    static const struct {
        clockid_t clock;
        int notify, signo;
        long err;
    } cases[] = {
        { 16, SIGEV_SIGNAL, SIGUSR1, -EINVAL },
        { 7, SIGEV_SIGNAL, SIGUSR1, -EINVAL },
        { CLOCK_MONOTONIC_RAW, SIGEV_SIGNAL, SIGUSR1, -EOPNOTSUPP },
        { CLOCK_REALTIME_COARSE, SIGEV_SIGNAL, SIGUSR1, -EOPNOTSUPP },
        { CLOCK_MONOTONIC_COARSE, SIGEV_SIGNAL, SIGUSR1, -EOPNOTSUPP },
        { make_process_cpuclock(0, 3), SIGEV_SIGNAL, SIGUSR1, -EINVAL },
        { CLOCK_MONOTONIC, SIGEV_SIGNAL, SIGKILL, -EINVAL },
        { CLOCK_MONOTONIC, SIGEV_SIGNAL, SIGSTOP, -EINVAL },
        { CLOCK_MONOTONIC, SIGEV_SIGNAL, SIGALRM, -EINVAL },
        { CLOCK_MONOTONIC, SIGEV_SIGNAL, SIGSEGV, -EINVAL },
        { CLOCK_MONOTONIC, SIGEV_SIGNAL, 0, -EINVAL },
        { CLOCK_MONOTONIC, SIGEV_SIGNAL, 65, -EINVAL },
        { CLOCK_MONOTONIC, SIGEV_SIGNAL | SIGEV_THREAD_ID, SIGUSR1, -EINVAL }, // pid 1
        { CLOCK_MONOTONIC, SIGEV_NONE | SIGEV_THREAD_ID, SIGUSR1, -EINVAL },
        { CLOCK_MONOTONIC, SIGEV_SIGNAL, SIGUSR1, 0 },
        { CLOCK_MONOTONIC, SIGEV_SIGNAL, 64, 0 },
        { CLOCK_REALTIME, SIGEV_NONE, SIGKILL, 0 }, // no signal: not checked
    };
    // Written by the first thread and read by the second, so it has to outlive both lambdas. The
    // second thread starts after the first run_in_thread has returned.
    static timer_t foreign;
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        for (const auto &c : cases) {
            // Every row passes thread id 1, but it matters only to the two rows with
            // SIGEV_THREAD_ID, where it names a thread outside the caller's group.
            sigevent ev = signal_event(c.notify, c.signo, 1, 1);
            timer_t id = -1;
            long err = sys_timer_create(c.clock, &ev, &id);
            if (err != c.err)
                xtest_fail(t, __FILE__, __LINE__, "clock %d notify %d signal %d: %ld", c.clock,
                           c.notify, c.signo, err);
            // Accepted timers go at once, so they do not hold ids when foreign is created. The
            // last check below expects a fresh timer to get foreign's number again.
            if (!err)
                sys_timer_delete(id);
        }
        // Its own thread id is accepted.
        sigevent ev = signal_event(SIGEV_SIGNAL | SIGEV_THREAD_ID, SIGUSR1, 1, current->pid);
        // This timer is left undeleted: the exit of its owner has to release it, which the second
        // thread then checks.
        XT_EXPECT_EQ(t, sys_timer_create(CLOCK_MONOTONIC, &ev, &foreign), 0L);

        // The value in bad is one nanosecond too large, while neg has a valid value and a negative
        // interval, so both halves of the setting are covered.
        itimerspec it = { { 0, 0 }, { 1, 0 } }, bad = { { 0, 0 }, { 0, 1000000000 } };
        itimerspec neg = { { -1, 0 }, { 1, 0 } };
        // A null new setting is refused as an invalid argument, before it could count as a bad
        // address.
        XT_EXPECT_EQ(t, sys_timer_settime(foreign, 0, nullptr, nullptr), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_timer_settime(foreign, 0, &bad, nullptr), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_timer_settime(foreign, 0, &neg, nullptr), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_timer_settime(foreign + 1000, 0, &it, nullptr), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_timer_settime(foreign, 0, &it, nullptr), 0L);
        current->thread.addr_limit = USER_ADDR_LIMIT;
        XT_EXPECT_EQ(t, sys_timer_settime(foreign, 0, &it, nullptr), (long)-EFAULT);
        timer_t id;
        // The null event is allowed, so the -EFAULT comes from the id pointer, a kernel stack
        // address under the user limit.
        XT_EXPECT_EQ(t, sys_timer_create(CLOCK_MONOTONIC, nullptr, &id), (long)-EFAULT);
        current->thread.addr_limit = KERNEL_ADDR_LIMIT;
    }), 0);
    // Another process sees none of the timer's calls; when the owner is
    // gone, its ids are free again.
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        itimerspec it = { { 0, 0 }, { 1, 0 } }, cur;
        XT_EXPECT_EQ(t, sys_timer_settime(foreign, 0, &it, nullptr), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_timer_gettime(foreign, &cur), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_timer_getoverrun(foreign), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_timer_delete(foreign), (long)-EINVAL);
        timer_t id = -1;
        XT_EXPECT_EQ(t, sys_timer_create(CLOCK_MONOTONIC, nullptr, &id), 0L);
        // Two live timers cannot share an id, so getting the same number back shows that the first
        // thread's exit released it.
        XT_EXPECT_EQ(t, id, foreign);
    }), 0);
}

// Polls once a tick for up to ms ticks, one tick being a millisecond, and returns the signal
// number, or 0 if none came. The signal does not end the uninterruptible sleep, so it may be
// noticed up to about a tick late. time_before keeps the deadline right when jiffies wraps.
static int wait_signal(siginfo *info, u32 ms) {
    unsigned long end = jiffies + ms;
    while (!signal_pending(current) && time_before(jiffies, end))
        schedule_timeout_uninterruptible(1);
    return take_signal(current, info);
}

// Without a sigevent the timer sends SIGALRM with its id as the value.
static void timer_delivery(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        signal_catch_guard caught;
        timer_t id;
        XT_ASSERT(t, sys_timer_create(CLOCK_MONOTONIC, nullptr, &id) == 0);
        itimerspec it = { { 0, 0 }, { 0, 3000000 } };
        XT_ASSERT(t, sys_timer_settime(id, 0, &it, nullptr) == 0);
        siginfo info;
        XT_EXPECT_EQ(t, wait_signal(&info, 100), SIGALRM);
        // The cast compares only the low 16 bits of si_code and ignores anything above them.
        XT_EXPECT_EQ(t, (short)info.si_code, (short)-2);
        XT_EXPECT(t, info.si_tid == id && info.si_value == id && info.si_overrun == 0);
        XT_EXPECT_EQ(t, sys_timer_getoverrun(id), 0L);

        // A sigevent's signal and value, and an absolute time.
        sigevent ev = signal_event(SIGEV_SIGNAL, SIGUSR2, 0x5a5a);
        timer_t id2;
        XT_ASSERT(t, sys_timer_create(CLOCK_REALTIME, &ev, &id2) == 0);
        timespec now;
        getnstimeofday(&now);
        timespec at = now;
        at.tv_nsec += 2000000;
        // Adding 2 ms can carry past a second: 999000000 becomes 1001000000, which is turned into
        // one more second and 1000000 ns. Without this step the setting would be refused as out of
        // range.
        set_normalized_timespec(&at, at.tv_sec, at.tv_nsec);
        it = { { 0, 0 }, at };
        XT_ASSERT(t, sys_timer_settime(id2, TIMER_ABSTIME, &it, nullptr) == 0);
        XT_EXPECT_EQ(t, wait_signal(&info, 100), SIGUSR2);
        timespec after;
        getnstimeofday(&after);
        // An absolute timer may be late but not early, so only the lower bound is checked.
        XT_EXPECT(t, ts_ns(after) >= ts_ns(at));
        XT_EXPECT(t, info.si_tid == id2 && info.si_value == 0x5a5a);
        XT_EXPECT_EQ(t, sys_timer_delete(id), 0L);
        XT_EXPECT_EQ(t, sys_timer_delete(id2), 0L);
        XT_EXPECT_EQ(t, sys_timer_delete(id2), (long)-EINVAL);
    }), 0);
}

// A periodic timer whose signal waits, blocked, counts the periods it
// missed; they come with the signal and from timer_getoverrun.
static void timer_overruns(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        signal_catch_guard caught;
        // The signal is blocked before the timer is armed, so that the very first expiry already
        // leaves it waiting and the following ones count as overruns.
        sigset_t block = {}, old;
        sigaddset(&block, SIGUSR1);
        sigprocmask(SIG_BLOCK, &block, &old);
        sigevent ev = signal_event(SIGEV_SIGNAL, SIGUSR1, 7);
        timer_t id;
        XT_ASSERT(t, sys_timer_create(CLOCK_MONOTONIC, &ev, &id) == 0);
        itimerspec it = { { 0, 1000000 }, { 0, 1000000 } };
        XT_ASSERT(t, sys_timer_settime(id, 0, &it, nullptr) == 0);
        schedule_timeout_uninterruptible(50);
        itimerspec cur;
        XT_EXPECT_EQ(t, sys_timer_gettime(id, &cur), 0L);
        XT_EXPECT(t, cur.it_interval.tv_sec == 0 && cur.it_interval.tv_nsec == 1000000);
        siginfo info;
        // take_signal fetches the signal although it is still blocked. That fixes the count, so
        // timer_getoverrun afterwards must agree with si_overrun.
        XT_EXPECT_EQ(t, take_signal(current, &info), SIGUSR1);
        long missed = sys_timer_getoverrun(id);
        // In 50 ms a 1 ms timer expires about 50 times: the first expiry queues the signal and
        // about 49 are missed. The range leaves room for where the sleep starts and ends within a
        // tick.
        if (missed < 46 || missed > 51 || info.si_overrun != missed)
            xtest_fail(t, __FILE__, __LINE__, "missed %ld, signal says %d", missed,
                       info.si_overrun);
        // Unblocked and taken at once, the next one reports none missed.
        sigprocmask(SIG_SETMASK, &old, nullptr);
        XT_EXPECT_EQ(t, wait_signal(&info, 50), SIGUSR1);
        // Up to two are tolerated, because wait_signal looks once a tick and the period is itself
        // one tick long.
        if (info.si_overrun > 2)
            xtest_fail(t, __FILE__, __LINE__, "overrun %d, last %ld", info.si_overrun, sys_timer_getoverrun(id));
        // A new setting forgets the count; disarmed, no more signals.
        it = { { 0, 0 }, { 0, 0 } };
        itimerspec old_it;
        XT_EXPECT_EQ(t, sys_timer_settime(id, 0, &it, &old_it), 0L);
        // The old setting comes back as the interval and the time left to the next expiry, which
        // for an armed timer is above zero and at most one period.
        XT_EXPECT(t, old_it.it_interval.tv_nsec == 1000000 && old_it.it_value.tv_sec == 0 &&
                         old_it.it_value.tv_nsec > 0 && old_it.it_value.tv_nsec <= 1000000);
        XT_EXPECT_EQ(t, sys_timer_getoverrun(id), 0L);
        // Five ticks cover five periods of the old setting, enough for a timer that was still
        // running to show itself.
        schedule_timeout_uninterruptible(5);
        XT_EXPECT_EQ(t, take_signal(current, &info), 0);
    }), 0);
}

// An ignored periodic 100 µs timer runs on, but expires at most once a
// tick, counting the rest.
static void timer_ignored(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() NO_THREAD_SAFETY_ANALYSIS {
        // Signals are numbered from 1 and the table from 0, hence the - 1. The action is set
        // before the timer is armed, so the first expiry already finds the signal ignored.
        current->handlers->action[SIGUSR1 - 1].sa_handler = SIG_IGN;
        sigevent ev = signal_event(SIGEV_SIGNAL, SIGUSR1, 0);
        timer_t id;
        XT_ASSERT(t, sys_timer_create(CLOCK_MONOTONIC, &ev, &id) == 0);
        itimerspec it = { { 0, 100000 }, { 0, 100000 } };
        XT_ASSERT(t, sys_timer_settime(id, 0, &it, nullptr) == 0);
        unsigned long f;
        // The lookup returns with pt_lock held and interrupts off, their former state in f, so
        // each use is paired with an unlock. Under the lock the sequence and the overrun count
        // belong to the same moment.
        posix_timer *timer = posix_timer_lock_by_id(id, &f);
        XT_ASSERT(t, timer);
        unsigned seq0 = timer->pt_requeue_seq;
        _raw_spin_unlock_irqrestore(&timer->pt_lock, f);
        schedule_timeout_uninterruptible(20);
        timer = posix_timer_lock_by_id(id, &f);
        // The unsigned difference stays right even if the sequence wraps between the two readings.
        unsigned expiries = (timer->pt_requeue_seq - seq0) / 2; // two steps each
        int overrun = timer->pt_overrun;
        _raw_spin_unlock_irqrestore(&timer->pt_lock, f);
        // 20 ms hold 200 periods of 100 µs. At one expiry a tick there are about 20 expiries, and
        // the overrun count lies near the 200 periods; without the limit the expiries themselves
        // would approach 200.
        if (expiries < 15 || expiries > 22 || overrun < 150 || overrun > 220)
            xtest_fail(t, __FILE__, __LINE__, "%u expiries, overrun %d in 20 ms", expiries,
                       overrun);
        siginfo info;
        XT_EXPECT_EQ(t, take_signal(current, &info), 0);
        sys_timer_delete(id);
    }), 0);
}

// timer_gettime of expired timers: one whose expiry has not been handled
// yet reads 1 ns, one nobody is told about reads zero (and counts down
// until then); after the expiry a one-shot reads zero.
static void timer_gettime_expired(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        signal_catch_guard caught;
        sigevent sig = signal_event(SIGEV_SIGNAL, SIGUSR1, 0);
        sigevent none = signal_event(SIGEV_NONE, 0, 0);
        timer_t a, b;
        XT_ASSERT(t, sys_timer_create(CLOCK_MONOTONIC, &sig, &a) == 0);
        XT_ASSERT(t, sys_timer_create(CLOCK_MONOTONIC, &none, &b) == 0);
        itimerspec it = { { 0, 0 }, { 0, 5000000 } }, cur;
        XT_ASSERT(t, sys_timer_settime(b, 0, &it, nullptr) == 0);
        schedule_timeout_uninterruptible(2);
        XT_EXPECT_EQ(t, sys_timer_gettime(b, &cur), 0L);
        // Two ticks of sleep last more than one full millisecond, since the first may be partly
        // over, so less than 4 of the 5 ms remain.
        XT_EXPECT(t, cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec > 0 &&
                         cur.it_value.tv_nsec < 4000000);
        {
            irq_off_guard g;
            it = { { 0, 0 }, { 0, 1000000 } };
            XT_ASSERT(t, sys_timer_settime(a, 0, &it, nullptr) == 0);
            // The wait goes by the time base because jiffies may stand still with interrupts off.
            // Five ticks put timer a about 4 ms past its 1 ms expiry, and timer b, armed at least
            // 6 ms ago, past its 5 ms.
            u64 end = get_tb() + 5 * tb_ticks_per_jiffy;
            while (get_tb() < end)
                ;
            XT_EXPECT_EQ(t, sys_timer_gettime(a, &cur), 0L);
            // The expiry is still to be handled, so the answer must not be zero, which would read
            // as disarmed; 1 ns is the smallest value that says otherwise.
            XT_EXPECT(t, cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec == 1);
            XT_EXPECT_EQ(t, sys_timer_gettime(b, &cur), 0L);
            XT_EXPECT(t, cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec == 0);
        }
        siginfo info;
        // The expiry held back by the guard can run once the block above has ended, and only then
        // is the signal sent.
        XT_EXPECT_EQ(t, wait_signal(&info, 20), SIGUSR1);
        XT_EXPECT_EQ(t, sys_timer_gettime(a, &cur), 0L);
        XT_EXPECT(t, cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec == 0);
    }), 0);
}

static void clock_sleeps(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        timespec req = { 0, 5000000 }, t0, t1;
        // The real-time sleep is timed with the monotonic clock, so setting the wall clock cannot
        // distort the measurement.
        ktime_get_ts(&t0);
        XT_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_REALTIME, 0, &req, nullptr), 0L);
        ktime_get_ts(&t1);
        XT_EXPECT(t, ts_ns(t1) - ts_ns(t0) >= 5000000);
        timespec at;
        ktime_get_ts(&at);
        // The target comes from the same clock the sleep uses. A wall time here would lie decades
        // ahead on the monotonic clock.
        set_normalized_timespec(&at, at.tv_sec, (s64)at.tv_nsec + 3000000);
        XT_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr), 0L);
        ktime_get_ts(&t1);
        XT_EXPECT(t, ts_ns(t1) >= ts_ns(at));
        // The thread CPU clocks are refused because a thread's own CPU time does not advance while
        // it sleeps, so the wait could not end. The raw and coarse clocks exist but offer no
        // sleep, hence the different error.
        static const struct {
            clockid_t clock;
            timespec req;
            long err;
        } refused[] = { { CLOCK_MONOTONIC, { 0, 1000000000 }, -EINVAL },
                        { CLOCK_MONOTONIC, { -1, 0 }, -EINVAL },
                        { 16, { 0, 1 }, -EINVAL },
                        { CLOCK_MONOTONIC_RAW, { 0, 1 }, -EOPNOTSUPP },
                        { CLOCK_REALTIME_COARSE, { 0, 1 }, -EOPNOTSUPP },
                        { CLOCK_THREAD_CPUTIME_ID, { 0, 1 }, -EINVAL },
                        { make_thread_cpuclock(0, CPUCLOCK_SCHED), { 0, 1 }, -EINVAL } };
        for (const auto &c : refused)
            if (sys_clock_nanosleep(c.clock, 0, &c.req, nullptr) != c.err)
                xtest_fail(t, __FILE__, __LINE__, "sleep on %d: %ld", c.clock,
                           sys_clock_nanosleep(c.clock, 0, &c.req, nullptr));
    }), 0);
}

XTEST_SUITE(posix_timers, XTEST_CASE(clock_calls), XTEST_CASE(timer_refusals),
            XTEST_CASE(timer_delivery), XTEST_CASE(timer_overruns), XTEST_CASE(timer_ignored),
            XTEST_CASE(timer_gettime_expired), XTEST_CASE(clock_sleeps));
