// CPU-time clocks and timers in busy kernel threads: the clock ids and
// their refusals, the clocks following the CPU time used, timers firing
// after the CPU time asked for, 19 firings per list and tick, an absolute
// time in the past, a timer outliving its thread, RLIMIT_CPU's SIGXCPU
// then SIGKILL, and the real-time watchdog of RLIMIT_RTTIME, also with a
// limit near the top of 32 bits.
#include <kernel/time/posix_timers_internal.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/posix-timers.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/syscalls.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/signals.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <kernel/signal_internal.h>
#include <kernel/sched/sched_internal.h>

static s64 ts_ns(const timespec &ts) { return timespec_to_ns(&ts); }

static u64 my_cpu_ns(void) {
    timespec ts;
    sys_clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (u64)ts_ns(ts);
}

// Busy in the kernel until done() or ms more of this thread's CPU time.
template <typename F> static u64 spin_cpu(u32 ms, F done) {
    u64 end = my_cpu_ns() + (u64)ms * NSEC_PER_MSEC;
    u64 now;
    while ((now = my_cpu_ns()) < end && !done())
        ;
    return now;
}

// A thread of the caller's group, created asleep; woken, it uses 20 ms of
// CPU time and ends.
static int parked_main(void *) {
    spin_cpu(20, [] { return false; });
    return 0;
}
static task_struct *group_thread_start(void) {
    task_struct *p = kthread_create(parked_main, nullptr, "xtest-member");
    if (IS_ERR(p))
        return nullptr;
    task_join_group(current->group_head, p);
    return p;
}

static void cpu_clock_ids(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        task_struct *member = group_thread_start();
        XT_ASSERT(t, member);
        static partner outsider;
        XT_ASSERT(t, partner_start(outsider, ident_root));
        pid_t other = outsider.task->pid; // another group's leader
        static const struct {
            clockid_t id;
            long err;
            s32 res;
        } cases[] = {
            { CLOCK_PROCESS_CPUTIME_ID, 0, 1 },
            { CLOCK_THREAD_CPUTIME_ID, 0, 1 },
            { make_process_cpuclock(0, CPUCLOCK_PROF), 0, 1000000 },
            { make_thread_cpuclock(0, CPUCLOCK_VIRT), 0, 1000000 },
            { make_process_cpuclock(0, 3), -EINVAL, 0 },
            { make_process_cpuclock(30000, CPUCLOCK_SCHED), -EINVAL, 0 },
            { make_thread_cpuclock(member->pid, CPUCLOCK_SCHED), 0, 1 },
            { make_process_cpuclock(member->pid, CPUCLOCK_SCHED), -EINVAL, 0 }, // not a leader
            { make_thread_cpuclock(other, CPUCLOCK_SCHED), -EINVAL, 0 },       // another group
            { make_process_cpuclock(other, CPUCLOCK_PROF), 0, 1000000 },
        };
        for (const auto &c : cases) {
            timespec ts = { -1, -1 };
            long err = sys_clock_getres(c.id, &ts);
            if (err != c.err || (!err && (ts.tv_sec || ts.tv_nsec != c.res)))
                xtest_fail(t, __FILE__, __LINE__, "getres %d: %ld {%d, %d}", c.id, err,
                           ts.tv_sec, ts.tv_nsec);
            err = sys_clock_gettime(c.id, &ts);
            if (err != c.err)
                xtest_fail(t, __FILE__, __LINE__, "gettime %d: %ld", c.id, err);
            long set = sys_clock_settime(c.id, &ts);
            long want = c.id >= 0 ? -EINVAL : c.err ? c.err : -EPERM;
            if (set != want)
                xtest_fail(t, __FILE__, __LINE__, "settime %d: %ld", c.id, set);
        }
        timespec one = { 0, 1 };
        XT_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, &one, nullptr),
                     (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_clock_nanosleep(make_thread_cpuclock(current->pid, CPUCLOCK_SCHED),
                                            0, &one, nullptr),
                     (long)-EINVAL);
        wake_up_process(member);
        partner_stop(outsider);
    }), 0);
}

// The thread's clocks follow its run time: ns for the scheduler clock,
// ticks for the others; the process's clock is at least the thread's.
static void cpu_clock_reads(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        timespec prof0, prof1, proc;
        sys_clock_gettime(make_thread_cpuclock(0, CPUCLOCK_PROF), &prof0);
        u64 a = my_cpu_ns();
        u64 b = spin_cpu(30, [] { return false; });
        sys_clock_gettime(make_thread_cpuclock(0, CPUCLOCK_PROF), &prof1);
        sys_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &proc);
        XT_EXPECT(t, b - a >= 30000000 && b - a < 31000000);
        s64 dprof = ts_ns(prof1) - ts_ns(prof0);
        XT_EXPECT(t, dprof >= 29000000 && dprof <= 32000000 && prof1.tv_nsec % 1000000 == 0);
        XT_EXPECT(t, (u64)ts_ns(proc) >= b);
    }), 0);
}

static sigevent cpu_event(int signo) {
    sigevent ev = {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = signo;
    return ev;
}

// Timers fire once the CPU time asked for was used, within a tick.
static void cpu_timer_fires(xtest *t) {
    static const struct {
        clockid_t clock;
        s32 value_ms, interval_ms;
    } cases[] = { { CLOCK_THREAD_CPUTIME_ID, 20, 0 },
                  { CLOCK_PROCESS_CPUTIME_ID, 15, 0 },
                  { make_process_cpuclock(0, CPUCLOCK_PROF), 12, 0 },
                  { make_thread_cpuclock(0, CPUCLOCK_PROF), 10, 5 } };
    for (const auto &c : cases) {
        XT_EXPECT_EQ(t, run_in_thread([&]() {
            signal_catch_guard caught;
            sigevent ev = cpu_event(SIGUSR1);
            timer_t id;
            XT_ASSERT(t, sys_timer_create(c.clock, &ev, &id) == 0);
            itimerspec it = { { 0, c.interval_ms * 1000000 }, { 0, c.value_ms * 1000000 } };
            u64 start = my_cpu_ns();
            XT_ASSERT(t, sys_timer_settime(id, 0, &it, nullptr) == 0);
            u64 at = spin_cpu(100, [] { return signal_pending(current); }) - start;
            siginfo info;
            XT_EXPECT_EQ(t, take_signal(current, &info), SIGUSR1);
            XT_EXPECT_EQ(t, info.si_tid, id);
            // The scheduler clock of the test image counts whole ticks: a
            // reading may lag by one.
            u64 want = (u64)c.value_ms * 1000000;
            if (at + 1000000 < want || at > want + 2000000)
                xtest_fail(t, __FILE__, __LINE__, "clock %d: fired after %llu ns", c.clock, at);
            if (c.interval_ms) {
                // Re-armed when taken: the next period.
                u64 at2 = spin_cpu(100, [] { return signal_pending(current); }) - start;
                XT_EXPECT_EQ(t, take_signal(current, &info), SIGUSR1);
                u64 want2 = want + c.interval_ms * 1000000ull;
                XT_EXPECT(t, at2 + 1000000 >= want2 && at2 <= want2 + 2000000);
                // Three periods missed while the signal waits.
                spin_cpu(17, [] { return false; });
                XT_EXPECT_EQ(t, take_signal(current, &info), SIGUSR1);
                XT_EXPECT(t, info.si_overrun >= 2 && info.si_overrun <= 3);
            }
            itimerspec cur;
            XT_EXPECT_EQ(t, sys_timer_gettime(id, &cur), 0L);
            XT_EXPECT_EQ(t, cur.it_interval.tv_nsec, c.interval_ms * 1000000);
            XT_EXPECT_EQ(t, sys_timer_delete(id), 0L);
        }), 0);
    }
}

// Of 25 timers due at once, 19 fire in one tick and the rest in the next;
// an absolute time already past fires at once.
static void cpu_timer_batches(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        signal_catch_guard caught;
        static timer_t ids[25];
        sigevent ev = cpu_event(SIGUSR2);
        timespec now;
        sys_clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        timespec at;
        set_normalized_timespec(&at, now.tv_sec, (s64)now.tv_nsec + 5000000);
        itimerspec it = { { 0, 0 }, at };
        for (timer_t &id : ids) {
            XT_ASSERT(t, sys_timer_create(CLOCK_THREAD_CPUTIME_ID, &ev, &id) == 0);
            XT_ASSERT(t, sys_timer_settime(id, TIMER_ABSTIME, &it, nullptr) == 0);
        }
        auto fired = [&]() {
            int n = 0;
            for (timer_t id : ids) {
                itimerspec cur;
                sys_timer_gettime(id, &cur);
                n += !cur.it_value.tv_sec && !cur.it_value.tv_nsec;
            }
            return n;
        };
        unsigned long j = 0;
        spin_cpu(20, [&] { return signal_pending(current) && (j = jiffies); });
        XT_EXPECT_EQ(t, fired(), 19);
        while (jiffies - j < 2)
            ;
        XT_EXPECT_EQ(t, fired(), 25);
        for (timer_t id : ids)
            sys_timer_delete(id);
        {
            irq_spin_guard g(&current->handlers->siglock);
            task_flush_signals_locked(current);
        }

        timer_t past;
        XT_ASSERT(t, sys_timer_create(CLOCK_THREAD_CPUTIME_ID, &ev, &past) == 0);
        it = { { 0, 0 }, { 0, 1 } };
        XT_EXPECT_EQ(t, sys_timer_settime(past, TIMER_ABSTIME, &it, nullptr), 0L);
        XT_EXPECT(t, signal_pending(current));
        siginfo info;
        XT_EXPECT_EQ(t, take_signal(current, &info), SIGUSR2);
    }), 0);
}

// A thread's timer outlives it: it keeps the time it had left, never
// fires, and can still be read and deleted.
static void cpu_timer_orphaned(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        signal_catch_guard caught;
        task_struct *member = group_thread_start();
        XT_ASSERT(t, member);
        sigevent ev = cpu_event(SIGUSR1);
        timer_t id;
        XT_ASSERT(t, sys_timer_create(make_thread_cpuclock(member->pid, CPUCLOCK_SCHED), &ev,
                                      &id) == 0);
        itimerspec it = { { 0, 0 }, { 0, 300000000 } }, cur;
        XT_ASSERT(t, sys_timer_settime(id, 0, &it, nullptr) == 0);
        get_task_struct(member);
        wake_up_process(member);
        while (!(member->task_flags & PF_EXITPIDONE))
            schedule_timeout_uninterruptible(1);
        kthread_stop(member);
        put_task_struct(member);
        XT_EXPECT_EQ(t, sys_timer_gettime(id, &cur), 0L);
        // 300 ms less the 20 ms it ran.
        s64 left = ts_ns(cur.it_value);
        if (left < 278000000 || left > 282000000)
            xtest_fail(t, __FILE__, __LINE__, "%lld ns left", left);
        spin_cpu(10, [] { return false; });
        XT_EXPECT_EQ(t, sys_timer_gettime(id, &cur), 0L);
        XT_EXPECT_EQ(t, ts_ns(cur.it_value), left);
        XT_EXPECT(t, !signal_pending(current));
        XT_EXPECT_EQ(t, sys_timer_settime(id, 0, &it, nullptr), (long)-ESRCH);
        XT_EXPECT_EQ(t, sys_timer_delete(id), 0L);
    }), 0);
}

// RLIMIT_CPU: SIGXCPU at the soft limit and once a second after, SIGKILL at
// the hard limit.
static void cpu_limit_signals(xtest *t) {
    static u64 xcpu_at[4], kill_at;
    static int xcpus;
    xcpus = 0;
    kill_at = 0;
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        signal_catch_guard caught;
        rlimit lim = { 1, 3 };
        XT_ASSERT(t, sys_setrlimit(RLIMIT_CPU, &lim) == 0);
        u64 start = my_cpu_ns();
        while (my_cpu_ns() - start < 4000000000ull) {
            siginfo info;
            int sig = signal_pending(current) ? take_signal(current, &info) : 0;
            if (sig == SIGKILL) {
                kill_at = my_cpu_ns();
                break;
            }
            if (sig == SIGXCPU && xcpus < 4)
                xcpu_at[xcpus++] = my_cpu_ns();
        }
    }), 0);
    XT_EXPECT_EQ(t, xcpus, 2);
    static const u64 want[] = { 1000000000ull, 2000000000ull };
    for (int i = 0; i < 2 && i < xcpus; i++)
        if (xcpu_at[i] < want[i] || xcpu_at[i] > want[i] + 20000000)
            xtest_fail(t, __FILE__, __LINE__, "SIGXCPU %d at %llu ns", i, xcpu_at[i]);
    if (kill_at < 3000000000ull || kill_at >= 3020000000ull)
        xtest_fail(t, __FILE__, __LINE__, "SIGKILL at %llu ns", kill_at);
}

// A real-time task that never sleeps: the watchdog notice and SIGXCPU past
// the soft RLIMIT_RTTIME, SIGKILL past the hard one.
static void cpu_rt_watchdog(xtest *t) {
    static u64 xcpu_at, kill_at;
    static pid_t pid;
    xcpu_at = kill_at = 0;
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        signal_catch_guard caught;
        rlimit lim = { 100000, 250000 }; // µs
        XT_ASSERT(t, sys_setrlimit(RLIMIT_RTTIME, &lim) == 0);
        XT_ASSERT(t, sched_setscheduler_kernel(current, SCHED_FIFO, 10) == 0);
        pid = current->pid;
        u64 start = my_cpu_ns();
        while (my_cpu_ns() - start < 500000000ull) {
            siginfo info;
            int sig = signal_pending(current) ? take_signal(current, &info) : 0;
            if (sig == SIGKILL) {
                kill_at = my_cpu_ns() - start;
                break;
            }
            if (sig == SIGXCPU && !xcpu_at)
                xcpu_at = my_cpu_ns() - start;
        }
        sched_setscheduler_kernel(current, SCHED_NORMAL, 0);
    }), 0);
    XT_EXPECT(t, xcpu_at > 100000000 && xcpu_at < 103000000);
    XT_EXPECT(t, kill_at > 250000000 && kill_at < 253000000);
    static char want[64];
    snprintf(want, sizeof(want), "RT Watchdog Timeout: xtest-task[%d]", pid);
    XT_EXPECT(t, log_contains(mark, want));
}

// The soft limit rises by a second at each SIGXCPU, but never past the
// hard one: near the top of 32 bits it stops at an unlimited hard limit
// (no more warnings) instead of wrapping to a small limit that would
// warn again at every tick.
static void cpu_rt_watchdog_top(xtest *t) {
    static int xcpus, kills;
    static unsigned long soft_after;
    xcpus = kills = 0;
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        signal_catch_guard caught;
        rlimit lim = { 0xffff0000UL, RLIM_INFINITY };
        XT_ASSERT(t, sys_setrlimit(RLIMIT_RTTIME, &lim) == 0);
        XT_ASSERT(t, sched_setscheduler_kernel(current, SCHED_FIFO, 10) == 0);
        // As if it had run without sleeping up to the soft limit.
        current->rt_ent.rt_ticks = (unsigned long)rttime_limit_ticks(lim.rlim_cur);
        u64 start = my_cpu_ns();
        while (my_cpu_ns() - start < 30000000ull) {
            siginfo info;
            int sig = signal_pending(current) ? take_signal(current, &info) : 0;
            xcpus += sig == SIGXCPU;
            kills += sig == SIGKILL;
        }
        soft_after = current->group_sig->rlim[RLIMIT_RTTIME].rlim_cur;
        sched_setscheduler_kernel(current, SCHED_NORMAL, 0);
    }), 0);
    XT_EXPECT_EQ(t, xcpus, 1);
    XT_EXPECT_EQ(t, kills, 0);
    XT_EXPECT_EQ(t, soft_after, RLIM_INFINITY);
}

// The runqueue counts the groups whose running totals are kept: from a
// process timer's first sample until a tick finds nothing armed for the
// group (a thread timer's expiry brings the tick to that check), or until
// the group ends with a timer still armed.
static void cpu_group_timers_counted(xtest *t) {
    static int before;
    before = runqueue.fair_q.group_timers_running;
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        signal_catch_guard caught;
        sigevent ev = cpu_event(SIGUSR1);
        itimerspec it = { { 0, 0 }, { 0, 100000000 } };
        timer_t proc, own;
        XT_ASSERT(t, sys_timer_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &proc) == 0);
        XT_ASSERT(t, sys_timer_settime(proc, 0, &it, nullptr) == 0);
        XT_EXPECT_EQ(t, runqueue.fair_q.group_timers_running, before + 1);
        timespec t0, t1;
        sys_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
        spin_cpu(5, [] { return false; });
        sys_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
        XT_EXPECT(t, ts_ns(t1) - ts_ns(t0) >= 4000000);
        XT_EXPECT_EQ(t, sys_timer_delete(proc), 0L);
        XT_EXPECT_EQ(t, runqueue.fair_q.group_timers_running, before + 1);

        XT_ASSERT(t, sys_timer_create(CLOCK_THREAD_CPUTIME_ID, &ev, &own) == 0);
        it.it_value.tv_nsec = 2000000;
        XT_ASSERT(t, sys_timer_settime(own, 0, &it, nullptr) == 0);
        spin_cpu(50, [] { return signal_pending(current); });
        siginfo info;
        XT_EXPECT_EQ(t, take_signal(current, &info), SIGUSR1);
        XT_EXPECT_EQ(t, runqueue.fair_q.group_timers_running, before);
        XT_EXPECT_EQ(t, sys_timer_delete(own), 0L);

        it.it_value.tv_nsec = 100000000;
        XT_ASSERT(t, sys_timer_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &proc) == 0);
        XT_ASSERT(t, sys_timer_settime(proc, 0, &it, nullptr) == 0);
        XT_EXPECT_EQ(t, runqueue.fair_q.group_timers_running, before + 1);
    }), 0);
    // The ended thread's group is released by its reaper.
    for (int i = 0; i < 100 && runqueue.fair_q.group_timers_running != before; i++)
        schedule_timeout_uninterruptible(1);
    XT_EXPECT_EQ(t, runqueue.fair_q.group_timers_running, before);
}

XTEST_SUITE_BOOT(cpu_timers, XTEST_CASE(cpu_clock_ids), XTEST_CASE(cpu_clock_reads),
            XTEST_CASE(cpu_timer_fires), XTEST_CASE(cpu_timer_batches),
            XTEST_CASE(cpu_timer_orphaned), XTEST_CASE(cpu_limit_signals),
            XTEST_CASE(cpu_rt_watchdog), XTEST_CASE(cpu_rt_watchdog_top),
            XTEST_CASE(cpu_group_timers_counted));
