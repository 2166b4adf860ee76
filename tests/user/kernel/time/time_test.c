// Time calls from user space: the clocks and their bad ids, settimeofday's,
// stime's and setitimer's ranges, adjtimex's bounds and its single-shot slew, a
// leap second inserted at midnight, POSIX timers counting overruns while
// their signal is blocked, CPU-time timers and the CPU-time limit, a CPU
// timer on an unreaped child, CPU-time sleeps ended by signals in a loop,
// a real-time limit near the top of 32 bits, and a leap second and
// real-time time-outs at the end of the clock's range.
// Bad records go through the raw calls with the kernel's own 32-bit
// layouts, so that the C library's checks do not answer first.
#define _GNU_SOURCE
#include <xtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct ts32 { int sec, nsec; };
struct tv32 { int sec, usec; };
struct its32 { struct ts32 interval, value; };
struct itv32 { struct tv32 interval, value; };

// adjtimex's record.
struct timex32 {
    unsigned modes;
    int offset, freq, maxerror, esterror, status, constant, precision, tolerance;
    struct tv32 time;
    int tick, ppsfreq, jitter, shift, stabil, jitcnt, calcnt, errcnt, stbcnt, tai;
    int pad[11];
};

enum {
    ADJ_OFFSET = 0x0001, ADJ_FREQUENCY = 0x0002, ADJ_MAXERROR = 0x0004, ADJ_STATUS = 0x0010,
    ADJ_TICK = 0x4000,
    ADJ_SINGLESHOT = 0x8001, ADJ_SS_READ = 0xa001,
    STA_INS = 0x0010, STA_UNSYNC = 0x0040,
    T_OK = 0, T_INS = 1, T_OOP = 3, T_WAIT = 4, T_ERROR = 5,
};

static long adjtimex32(struct timex32 *tx) {
    return syscall(SYS_adjtimex, tx);
}

static long long mono_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static long long cpu_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void sleep_ms(long ms) {
    struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };
    while (nanosleep(&ts, &ts) && errno == EINTR)
        ;
}

static void drop_to_user(struct xtest *t) {
    XT_ASSERT(t, syscall(SYS_setresuid, 1000, 1000, 1000) == 0);
}

// Clocks

static void clock_ids(struct xtest *t) {
    static const struct { int id; int settable; } clocks[] = {
        { CLOCK_REALTIME, 1 }, { CLOCK_MONOTONIC, 0 }, { CLOCK_PROCESS_CPUTIME_ID, 0 },
        { CLOCK_THREAD_CPUTIME_ID, 0 }, { CLOCK_MONOTONIC_RAW, 0 },
        { CLOCK_REALTIME_COARSE, 0 }, { CLOCK_MONOTONIC_COARSE, 0 },
    };
    struct ts32 a, b, res;
    for (unsigned i = 0; i < sizeof(clocks) / sizeof(clocks[0]); i++) {
        char row[16];
        snprintf(row, sizeof(row), "clock %d", clocks[i].id);
        t->row = row;
        XT_EXPECT_OK(t, syscall(SYS_clock_gettime32, clocks[i].id, &a));
        XT_EXPECT_OK(t, syscall(SYS_clock_gettime32, clocks[i].id, &b));
        XT_EXPECT(t, a.nsec >= 0 && a.nsec < 1000000000 && b.nsec >= 0 && b.nsec < 1000000000);
        XT_EXPECT(t, b.sec > a.sec || (b.sec == a.sec && b.nsec >= a.nsec));
        XT_EXPECT_OK(t, syscall(SYS_clock_getres_time32, clocks[i].id, &res));
        XT_EXPECT(t, res.sec == 0 && res.nsec > 0 && res.nsec <= 1000000);
        if (!clocks[i].settable)
            XT_EXPECT(t, syscall(SYS_clock_settime32, clocks[i].id, &a) == -1 &&
                             (errno == EINVAL || errno == EPERM));
    }
    t->row = NULL;
    static const int bad[] = { 7, 15, 16, 1000 };
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        XT_EXPECT_ERRNO(t, syscall(SYS_clock_gettime32, bad[i], &a), EINVAL);
        XT_EXPECT_ERRNO(t, syscall(SYS_clock_getres_time32, bad[i], &a), EINVAL);
        XT_EXPECT_ERRNO(t, syscall(SYS_clock_settime32, bad[i], &a), EINVAL);
        struct ts32 tiny = { 0, 1 };
        XT_EXPECT_ERRNO(t, syscall(SYS_clock_nanosleep_time32, bad[i], 0, &tiny, NULL), EINVAL);
        timer_t id;
        XT_EXPECT_ERRNO(t, syscall(SYS_timer_create, bad[i], NULL, &id), EINVAL);
    }
    XT_EXPECT_ERRNO(t, syscall(SYS_clock_gettime32, CLOCK_MONOTONIC, (void *)8), EFAULT);
    XT_EXPECT_ERRNO(t, syscall(SYS_clock_nanosleep_time32, CLOCK_MONOTONIC, 0,
                               &(struct ts32){ 0, 1000000000 }, NULL), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_clock_nanosleep_time32, CLOCK_MONOTONIC_RAW, 0,
                               &(struct ts32){ 0, 1 }, NULL), EOPNOTSUPP);
    // time() and gettimeofday() agree with the real-time clock.
    struct tv32 tv;
    XT_EXPECT_OK(t, syscall(SYS_gettimeofday_time32, &tv, NULL));
    long now = syscall(SYS_time, NULL);
    XT_EXPECT(t, now - tv.sec >= 0 && now - tv.sec <= 1 && tv.usec >= 0 && tv.usec < 1000000);
}

static void settime_body(struct xtest *t) {
    struct tv32 tv;
    XT_ASSERT(t, syscall(SYS_gettimeofday_time32, &tv, NULL) == 0);
    drop_to_user(t);
    XT_EXPECT_ERRNO(t, syscall(SYS_settimeofday_time32, &tv, NULL), EPERM);
    XT_EXPECT_ERRNO(t, syscall(SYS_clock_settime32, CLOCK_REALTIME, &(struct ts32){ tv.sec, 0 }),
                    EPERM);
    struct timex32 tx = { .modes = ADJ_FREQUENCY };
    XT_EXPECT_ERRNO(t, adjtimex32(&tx), EPERM);
    tx.modes = ADJ_SINGLESHOT;
    XT_EXPECT_ERRNO(t, adjtimex32(&tx), EPERM);
    // Reading needs no privilege.
    tx.modes = 0;
    XT_EXPECT(t, adjtimex32(&tx) >= 0);
    tx.modes = ADJ_SS_READ;
    XT_EXPECT(t, adjtimex32(&tx) >= 0);
}

static void settime_ranges(struct xtest *t) {
    struct tv32 tv;
    XT_ASSERT(t, syscall(SYS_gettimeofday_time32, &tv, NULL) == 0);
    static const struct tv32 bad[] = { { 0, 1000000 }, { 0, -1 }, { -1, 0 } };
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        struct tv32 b = { tv.sec + bad[i].sec, bad[i].usec };
        if (bad[i].sec < 0)
            b.sec = -1;
        XT_EXPECT_ERRNO(t, syscall(SYS_settimeofday_time32, &b, NULL), EINVAL);
    }
    XT_EXPECT_ERRNO(t, syscall(SYS_clock_settime32, CLOCK_REALTIME,
                               &(struct ts32){ tv.sec, 1000000000 }), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_settimeofday_time32, (void *)8, NULL), EFAULT);
    // stime refuses a time before 1970 as well.
    XT_EXPECT_ERRNO(t, syscall(SYS_stime, &(long){ -1 }), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_stime, &(long){ -2000000000 }), EINVAL);
    // Setting the time a minute ahead shows at once, and back again.
    struct tv32 ahead = { tv.sec + 60, tv.usec }, back;
    XT_EXPECT_OK(t, syscall(SYS_settimeofday_time32, &ahead, NULL));
    XT_EXPECT_OK(t, syscall(SYS_gettimeofday_time32, &back, NULL));
    XT_EXPECT(t, back.sec - tv.sec >= 60 && back.sec - tv.sec <= 61);
    back.sec -= 60;
    XT_EXPECT_OK(t, syscall(SYS_settimeofday_time32, &back, NULL));
    xtest_in_child(t, settime_body);
}

XTEST_SUITE(clocks, XTEST_CASE(clock_ids), XTEST_CASE(settime_ranges));

// The NTP interface

static void adjtimex_bounds(struct xtest *t) {
    struct timex32 tx = { 0 };
    long state = adjtimex32(&tx);
    XT_EXPECT(t, state == T_ERROR || state == T_OK);
    XT_EXPECT_EQ(t, tx.tick, 10000);
    XT_EXPECT_EQ(t, tx.tolerance, 32768000);
    XT_EXPECT_EQ(t, tx.precision, 1);
    static const struct { const char *name; unsigned modes; int tick; long want; } rows[] = {
        { "tick 8999", ADJ_TICK, 8999, -EINVAL },
        { "tick 11001", ADJ_TICK, 11001, -EINVAL },
        { "tick 9000", ADJ_TICK, 9000, 0 },
        { "tick 11000", ADJ_TICK, 11000, 0 },
        { "tick 10000", ADJ_TICK, 10000, 0 },
        { "adjtime without offset", 0x8000, 10000, -EINVAL },
    };
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].name;
        struct timex32 r = { .modes = rows[i].modes, .tick = rows[i].tick };
        errno = 0;
        long ret = adjtimex32(&r);
        XT_EXPECT_EQ(t, ret < 0 ? -errno : 0, rows[i].want);
        if (!rows[i].want)
            XT_EXPECT_EQ(t, r.tick, rows[i].tick);
    }
    t->row = NULL;
    // The frequency is clamped to 500 ppm either way.
    static const struct { int freq, want; } freqs[] = {
        { 100 << 16, 100 << 16 }, { 600 << 16, 500 << 16 }, { -(600 << 16), -(500 << 16) },
        { 0, 0 },
    };
    for (unsigned i = 0; i < sizeof(freqs) / sizeof(freqs[0]); i++) {
        struct timex32 f = { .modes = ADJ_FREQUENCY, .freq = freqs[i].freq };
        XT_EXPECT(t, adjtimex32(&f) >= 0);
        XT_EXPECT(t, f.freq >= freqs[i].want - 1 && f.freq <= freqs[i].want + 1);
    }
    XT_EXPECT_ERRNO(t, adjtimex32((void *)8), EFAULT);
}

// adjtime's single-shot offset is slewed at 500 us a second.
static void adjtimex_slew(struct xtest *t) {
    struct timex32 tx = { .modes = ADJ_SINGLESHOT, .offset = 1800 };
    XT_ASSERT(t, adjtimex32(&tx) >= 0);
    long long m0 = mono_ns();
    struct timespec r0;
    clock_gettime(CLOCK_MONOTONIC_RAW, &r0);
    sleep_ms(2100);
    tx.modes = ADJ_SS_READ;
    XT_ASSERT(t, adjtimex32(&tx) >= 0);
    // Two or three second ticks have passed: 1800 - 500 per tick is left.
    XT_EXPECT(t, tx.offset == 800 || tx.offset == 300);
    struct timespec r1;
    clock_gettime(CLOCK_MONOTONIC_RAW, &r1);
    long long m1 = mono_ns();
    long long raw = (r1.tv_sec - r0.tv_sec) * 1000000000LL + (r1.tv_nsec - r0.tv_nsec);
    // The steered clock ran ahead of the raw one by what was slewed.
    long long gained_us = (m1 - m0 - raw) / 1000;
    long long slewed = 1800 - tx.offset;
    XT_EXPECT(t, gained_us >= slewed - 500 && gained_us <= slewed + 500);
    sleep_ms(2000);
    XT_ASSERT(t, adjtimex32(&tx) >= 0);
    XT_EXPECT_EQ(t, tx.offset, 0);
}

// Sets the real-time clock to second sec, keeping in saved and m0 what
// clock_restore needs.
static long clock_set_at(struct tv32 *saved, long long *m0, int sec) {
    if (syscall(SYS_gettimeofday_time32, saved, NULL))
        return -1;
    *m0 = mono_ns();
    struct tv32 at = { sec, 0 };
    return syscall(SYS_settimeofday_time32, &at, NULL);
}

// Puts the real-time clock back to where it would be had it not been set
// at m0 (monotonic), when it read saved.
static void clock_restore(struct xtest *t, struct tv32 saved, long long m0) {
    long long gone = (mono_ns() - m0) / 1000;
    struct tv32 back = { saved.sec + (int)(gone / 1000000), saved.usec + (int)(gone % 1000000) };
    if (back.usec >= 1000000) {
        back.usec -= 1000000;
        back.sec++;
    }
    XT_EXPECT_OK(t, syscall(SYS_settimeofday_time32, &back, NULL));
}

// A leap second asked for when the clock is set 2 s before midnight: past
// midnight the second after 23:59:59 is repeated, and the clock reads 3.5 s
// later one second less. On the day whose end the clock cannot count to
// (the day of 2038-01-19 03:14:07, the largest time) it is never
// inserted: not at once either, as an end of day wrapped below 0 had it.
static void adjtimex_leap(struct xtest *t) {
    static const struct {
        const char *start_text;
        int start;
        long after_2500ms, after_3500ms; // the states
        int given_back;
    } rows[] = {
        { "2026-12-31 23:59:58", 1798761598, T_OOP, T_WAIT, 1 },
        { "2038-01-19 00:00:10", 2147472010, T_INS, T_INS, 0 },
    };
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].start_text;
        struct tv32 saved;
        long long m0;
        XT_ASSERT(t, clock_set_at(&saved, &m0, rows[i].start) == 0);
        // Synchronised, so that the state is not reported as an error.
        struct timex32 tx = { .modes = ADJ_STATUS | ADJ_MAXERROR, .status = STA_INS };
        XT_EXPECT_EQ(t, adjtimex32(&tx), T_INS);
        tx.modes = 0;
        XT_EXPECT_EQ(t, adjtimex32(&tx), T_INS);
        sleep_ms(2500);
        tx.modes = 0;
        long state = adjtimex32(&tx);
        XT_EXPECT(t, state == rows[i].after_2500ms || state == rows[i].after_3500ms);
        sleep_ms(1000);
        tx.modes = 0;
        XT_EXPECT_EQ(t, adjtimex32(&tx), rows[i].after_3500ms);
        struct tv32 now;
        XT_EXPECT_OK(t, syscall(SYS_gettimeofday_time32, &now, NULL));
        XT_EXPECT_EQ(t, now.sec, rows[i].start + 3 - rows[i].given_back);
        // Clearing the request ends the wait.
        tx.modes = ADJ_STATUS;
        tx.status = 0;
        XT_EXPECT_EQ(t, adjtimex32(&tx), T_OK);
        // Back to the time it would have been.
        clock_restore(t, saved, m0);
    }
    t->row = NULL;
}

static void on_end_alarm(int sig) {}

// The real-time clock run past the largest time it counts (set 2 s before
// 2038-01-19 03:14:08, then waited for): every absolute real-time time-out
// has passed, so a sleep until one and a PI-futex lock with one end at
// once, and a monotonic sleep keeps its length (the timer interrupt is
// not kept busy). A 300 ms alarm ends a wait that would not.
static void realtime_timers_past_end(struct xtest *t) {
    struct tv32 saved;
    long long m0;
    XT_ASSERT(t, clock_set_at(&saved, &m0, 0x7ffffffe) == 0);
    sleep_ms(2500);
    struct sigaction sa = { .sa_handler = on_end_alarm }, old;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    struct itimerval bound = { { 0, 0 }, { 0, 300000 } }, off = { { 0, 0 }, { 0, 0 } };
    XT_ASSERT(t, setitimer(ITIMER_REAL, &bound, NULL) == 0);
    struct ts32 at = { 1, 0 };
    long long before = mono_ns();
    XT_EXPECT_EQ(t, syscall(SYS_clock_nanosleep_time32, CLOCK_REALTIME, TIMER_ABSTIME, &at, NULL),
                 0);
    XT_EXPECT(t, mono_ns() - before < 50000000);
    // Held by a live task (our parent), so that the lock must wait.
    unsigned word = (unsigned)getppid();
    before = mono_ns();
    XT_EXPECT_ERRNO(t, syscall(SYS_futex, &word, 6 | 128 /* FUTEX_LOCK_PI, private */, 0, &at,
                               NULL, 0),
                    ETIMEDOUT);
    XT_EXPECT(t, mono_ns() - before < 50000000);
    before = mono_ns();
    sleep_ms(10);
    long long slept = mono_ns() - before;
    XT_EXPECT(t, slept >= 10000000 && slept < 15000000);
    setitimer(ITIMER_REAL, &off, NULL);
    sigaction(SIGALRM, &old, NULL);
    clock_restore(t, saved, m0);
}

XTEST_SUITE(ntp, XTEST_CASE(adjtimex_bounds), XTEST_CASE(adjtimex_slew),
            XTEST_CASE(adjtimex_leap), XTEST_CASE(realtime_timers_past_end));

// POSIX timers

struct sigevent32 {
    int value, signo, notify, tid;
    int pad[12];
};

static long timer_new(int clock, int signo, int *id) {
    struct sigevent32 ev = { .value = 42, .signo = signo, .notify = 0 };
    return syscall(SYS_timer_create, clock, &ev, id);
}

static void timer_errors(struct xtest *t) {
    int id = -1;
    static const int bad_signals[] = { 0, 3, 9, 11, 14, 19, 31, 65 };
    for (unsigned i = 0; i < sizeof(bad_signals) / sizeof(bad_signals[0]); i++)
        XT_EXPECT_ERRNO(t, timer_new(CLOCK_MONOTONIC, bad_signals[i], &id), EINVAL);
    struct sigevent32 ev = { .signo = SIGUSR1, .notify = 4, .tid = 1 }; // not our thread
    XT_EXPECT_ERRNO(t, syscall(SYS_timer_create, CLOCK_MONOTONIC, &ev, &id), EINVAL);
    XT_ASSERT(t, timer_new(CLOCK_MONOTONIC, SIGUSR2, &id) == 0);
    static const struct its32 bad_values[] = {
        { { 0, 0 }, { 0, 1000000000 } }, { { 0, 1000000000 }, { 1, 0 } },
        { { 0, 0 }, { -1, 0 } }, { { 0, -1 }, { 1, 0 } },
    };
    for (unsigned i = 0; i < sizeof(bad_values) / sizeof(bad_values[0]); i++)
        XT_EXPECT_ERRNO(t, syscall(SYS_timer_settime32, id, 0, &bad_values[i], NULL), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_timer_settime32, id, 0, NULL, NULL), EINVAL);
    // Another process's timer id is no timer of ours.
    pid_t child = fork();
    if (child == 0) {
        struct its32 v = { { 0, 0 }, { 1, 0 } }, out;
        int bad = syscall(SYS_timer_settime32, id, 0, &v, NULL) != -1 || errno != EINVAL;
        bad |= syscall(SYS_timer_gettime32, id, &out) != -1 || errno != EINVAL;
        bad |= syscall(SYS_timer_getoverrun, id) != -1 || errno != EINVAL;
        bad |= syscall(SYS_timer_delete, id) != -1 || errno != EINVAL;
        _exit(bad);
    }
    int status = -1;
    waitpid(child, &status, 0);
    XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
    XT_EXPECT_OK(t, syscall(SYS_timer_delete, id));
    XT_EXPECT_ERRNO(t, syscall(SYS_timer_delete, id), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_timer_getoverrun, 12345), EINVAL);
}

// Overruns counted while the signal waits blocked, reported with it.
static void timer_overruns(struct xtest *t) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, NULL);
    int id;
    XT_ASSERT(t, timer_new(CLOCK_MONOTONIC, SIGUSR1, &id) == 0);
    struct its32 v = { { 0, 10000000 }, { 0, 10000000 } }, cur;
    XT_ASSERT(t, syscall(SYS_timer_settime32, id, 0, &v, NULL) == 0);
    sleep_ms(105);
    XT_EXPECT_OK(t, syscall(SYS_timer_gettime32, id, &cur));
    XT_EXPECT(t, cur.interval.sec == 0 && cur.interval.nsec == 10000000);
    XT_EXPECT(t, cur.value.sec == 0 && cur.value.nsec > 0 && cur.value.nsec <= 10000000);
    siginfo_t si;
    XT_ASSERT(t, sigwaitinfo(&set, &si) == SIGUSR1);
    XT_EXPECT_EQ(t, si.si_code, SI_TIMER);
    XT_EXPECT_EQ(t, si.si_value.sival_int, 42);
    // Ten expiries in 105 ms: one signal, nine overruns.
    XT_EXPECT(t, si.si_overrun >= 8 && si.si_overrun <= 10);
    XT_EXPECT_EQ(t, syscall(SYS_timer_getoverrun, id), si.si_overrun);
    // Stopped: nothing more comes, and the old setting is reported.
    struct its32 off = { { 0, 0 }, { 0, 0 } }, old;
    XT_EXPECT_OK(t, syscall(SYS_timer_settime32, id, 0, &off, &old));
    XT_EXPECT(t, old.interval.nsec == 10000000);
    XT_EXPECT_OK(t, syscall(SYS_timer_gettime32, id, &cur));
    XT_EXPECT(t, cur.value.sec == 0 && cur.value.nsec == 0);
    XT_EXPECT_OK(t, syscall(SYS_timer_delete, id));
    struct timespec zero = { 0, 0 };
    sigtimedwait(&set, &si, &zero);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    // No event record: SIGALRM with the timer id as value.
    XT_ASSERT(t, syscall(SYS_timer_create, CLOCK_REALTIME, NULL, &id) == 0);
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigprocmask(SIG_BLOCK, &set, NULL);
    struct its32 once = { { 0, 0 }, { 0, 5000000 } };
    XT_EXPECT_OK(t, syscall(SYS_timer_settime32, id, 0, &once, NULL));
    XT_EXPECT_EQ(t, sigwaitinfo(&set, &si), SIGALRM);
    XT_EXPECT_EQ(t, si.si_value.sival_int, id);
    XT_EXPECT_OK(t, syscall(SYS_timer_delete, id));
    sigprocmask(SIG_UNBLOCK, &set, NULL);
}

// A real-time timer as far out as a time can be, with the clock set back
// behind the monotonic one (to the epoch): on the monotonic clock its
// expiry is further still, never in the past, so it neither fires nor
// keeps the timer interrupt busy, and other sleeps take their time.
static void timer_far_with_clock_behind(struct xtest *t) {
    struct tv32 saved;
    XT_ASSERT(t, syscall(SYS_gettimeofday_time32, &saved, NULL) == 0);
    long long mono0 = mono_ns();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    sigprocmask(SIG_BLOCK, &set, NULL);
    int id;
    XT_ASSERT(t, timer_new(CLOCK_REALTIME, SIGUSR2, &id) == 0);
    struct tv32 epoch = { 0, 0 };
    XT_ASSERT(t, syscall(SYS_settimeofday_time32, &epoch, NULL) == 0);
    struct its32 far = { { 0, 0 }, { 0x7fffffff, 0 } }, cur;
    XT_EXPECT_OK(t, syscall(SYS_timer_settime32, id, TIMER_ABSTIME, &far, NULL));
    long long before = mono_ns();
    sleep_ms(2);
    long long slept = mono_ns() - before;
    XT_EXPECT(t, slept >= 2000000 && slept < 20000000);
    XT_EXPECT_OK(t, syscall(SYS_timer_gettime32, id, &cur));
    XT_EXPECT(t, cur.value.sec > 0x7fff0000);
    struct timespec zero = { 0, 0 };
    XT_EXPECT_ERRNO(t, sigtimedwait(&set, NULL, &zero), EAGAIN);
    XT_EXPECT_OK(t, syscall(SYS_timer_delete, id));
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    clock_restore(t, saved, mono0);
}

static volatile sig_atomic_t cpu_fired;

static void on_cpu_timer(int sig) {
    cpu_fired = sig;
}

// A CPU-time timer fires once the process has used the CPU time asked for,
// not before, and within a few ticks after.
static void timer_cpu_time(struct xtest *t) {
    static const struct { const char *name; int clock; int itimer; } rows[] = {
        { "process clock", CLOCK_PROCESS_CPUTIME_ID, -1 },
        { "thread clock", CLOCK_THREAD_CPUTIME_ID, -1 },
        { "virtual itimer", -1, ITIMER_VIRTUAL },
        { "profiling itimer", -1, ITIMER_PROF },
    };
    signal(SIGUSR1, on_cpu_timer);
    signal(SIGVTALRM, on_cpu_timer);
    signal(SIGPROF, on_cpu_timer);
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].name;
        cpu_fired = 0;
        int id = -1;
        long long start = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
        if (rows[i].clock >= 0) {
            XT_ASSERT(t, timer_new(rows[i].clock, SIGUSR1, &id) == 0);
            struct its32 v = { { 0, 0 }, { 0, 50000000 } };
            XT_ASSERT(t, syscall(SYS_timer_settime32, id, 0, &v, NULL) == 0);
        } else {
            struct itv32 v = { { 0, 0 }, { 0, 50000 } };
            XT_ASSERT(t, syscall(SYS_setitimer, rows[i].itimer, &v, NULL) == 0);
        }
        // User time only: the virtual timer counts nothing else.
        for (volatile unsigned long n = 0; !cpu_fired && n < 400000000; n++)
            ;
        long long used = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - start;
        XT_EXPECT(t, cpu_fired != 0);
        XT_EXPECT(t, used >= 50000000 && used < 50000000 + 15000000);
        if (id >= 0)
            syscall(SYS_timer_delete, id);
    }
    t->row = NULL;
    signal(SIGUSR1, SIG_DFL);
    signal(SIGVTALRM, SIG_DFL);
    signal(SIGPROF, SIG_DFL);
}

static volatile int spinners_stop;

static void *spinner(void *arg) {
    while (!spinners_stop)
        ;
    return NULL;
}

static long long ts32_ns(const struct ts32 *ts) {
    return ts->sec * 1000000000LL + ts->nsec;
}

static long long group_clock_ns(void) {
    struct ts32 ts;
    syscall(SYS_clock_gettime32, CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts32_ns(&ts);
}

// Alternates reads of the process clock and of a process CPU timer's view
// of it (its absolute expiry less the time left) for 150 ms, while three
// threads spin: neither goes back, the timer's view lies between the clock
// reads around it, and on one processor the clock grows no faster than
// real time.
static void group_clock_reads(struct xtest *t) {
    int id = -1;
    struct sigevent32 ev = { .notify = SIGEV_NONE };
    XT_ASSERT(t, syscall(SYS_timer_create, CLOCK_PROCESS_CPUTIME_ID, &ev, &id) == 0);
    struct its32 at = { { 0, 0 }, { 1000, 0 } }, left;
    XT_ASSERT(t, syscall(SYS_timer_settime32, id, TIMER_ABSTIME, &at, NULL) == 0);
    long long expiry = at.value.sec * 1000000000LL;
    long long start = mono_ns(), first = group_clock_ns(), before = first, seen = 0;
    unsigned reads = 0, back = 0, outside = 0;
    while (mono_ns() - start < 150000000) {
        syscall(SYS_timer_gettime32, id, &left);
        long long after = group_clock_ns(), view = expiry - ts32_ns(&left.value);
        back += after < before || view < seen;
        outside += view < before || view > after;
        before = after;
        seen = view;
        reads++;
    }
    long long used = before - first, elapsed = mono_ns() - start;
    XT_EXPECT(t, reads > 100);
    XT_EXPECT_EQ(t, back, 0);
    XT_EXPECT_EQ(t, outside, 0);
    XT_EXPECT(t, used > elapsed / 2 && used <= elapsed + 1000000);
    syscall(SYS_timer_delete, id);
}

static void *group_clock_reader(void *arg) {
    group_clock_reads(arg);
    return NULL;
}

// In a fresh process, as the timer's totals start from the threads' times;
// read by the group's leader and by another of its threads.
static void group_clock_consistent_body(struct xtest *t) {
    static const struct { const char *name; int from_thread; } rows[] = {
        { "leader reads", 0 },
        { "thread reads", 1 },
    };
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].name;
        pthread_t th[3], reader;
        spinners_stop = 0;
        for (int k = 0; k < 3; k++)
            XT_ASSERT(t, pthread_create(&th[k], NULL, spinner, NULL) == 0);
        if (rows[i].from_thread) {
            XT_ASSERT(t, pthread_create(&reader, NULL, group_clock_reader, t) == 0);
            pthread_join(reader, NULL);
        } else {
            group_clock_reads(t);
        }
        spinners_stop = 1;
        for (int k = 0; k < 3; k++)
            pthread_join(th[k], NULL);
    }
    t->row = NULL;
}

static void group_clock_consistent(struct xtest *t) {
    xtest_in_child(t, group_clock_consistent_body);
}

// A timer on the process clock of a child that has exited but is not
// reaped: read (which lets the child go), deleted, its memory taken by new
// timers armed on another clock, then the child reaped. The reap must not
// find the deleted timer on the child's lists.
static void cpu_timer_on_zombie(struct xtest *t) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    sigprocmask(SIG_BLOCK, &set, NULL);
    for (int round = 0; round < 3; round++) {
        pid_t child = fork();
        if (child == 0)
            _exit(0);
        XT_ASSERT(t, child > 0);
        siginfo_t si;
        XT_ASSERT(t, waitid(P_PID, child, &si, WEXITED | WNOWAIT) == 0);
        int clock = (int)((~(unsigned)child << 3) | 2); // its process clock, SCHED
        int id, fresh[4];
        XT_ASSERT(t, timer_new(clock, SIGUSR2, &id) == 0);
        struct its32 v = { { 0, 0 }, { 1, 0 } }, cur;
        XT_EXPECT_OK(t, syscall(SYS_timer_settime32, id, 0, &v, NULL));
        XT_EXPECT_OK(t, syscall(SYS_timer_gettime32, id, &cur));
        // The clock of a dead process stands still: all of it is left.
        XT_EXPECT(t, cur.value.sec == 1 && cur.value.nsec == 0);
        XT_EXPECT_OK(t, syscall(SYS_timer_delete, id));
        struct its32 far = { { 0, 0 }, { 100, 0 } };
        for (int k = 0; k < 4; k++) {
            XT_ASSERT(t, timer_new(CLOCK_MONOTONIC, SIGUSR2, &fresh[k]) == 0);
            XT_EXPECT_OK(t, syscall(SYS_timer_settime32, fresh[k], 0, &far, NULL));
        }
        int status = -1;
        XT_EXPECT_EQ(t, waitpid(child, &status, 0), child);
        XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (int k = 0; k < 4; k++)
            XT_EXPECT_OK(t, syscall(SYS_timer_delete, fresh[k]));
    }
    sigprocmask(SIG_UNBLOCK, &set, NULL);
}

static void on_sleep_alarm(int sig) {}

// clock_nanosleep on the process clock for 2.5 s: batches of sleeps until
// a time already past, each batch followed by a sleep that a 300 us
// SIGALRM ends (the process clock stands still while its only thread
// sleeps). With a CPU limit set the tick takes the signal lock on every
// tick; each sleep's timer removal takes it too, and must keep the tick
// out meanwhile.
static void cpu_sleep_interrupted_body(struct xtest *t) {
    struct rlimit lim = { 1000, RLIM_INFINITY };
    XT_ASSERT(t, setrlimit(RLIMIT_CPU, &lim) == 0);
    struct sigaction sa = { .sa_handler = on_sleep_alarm };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, NULL);
    long long start = mono_ns();
    unsigned interrupted = 0, past = 0, other = 0, seed = 1;
    while (mono_ns() - start < 2500000000LL) {
        // Each batch starts at its own distance from the tick, which the
        // alarm's wake-up would otherwise fix.
        seed = seed * 1103515245u + 12345u;
        for (volatile unsigned n = (seed >> 16) & 4095; n; n--)
            ;
        for (int k = 0; k < 2000; k++) {
            struct timespec then = { 0, 1 };
            if (clock_nanosleep(CLOCK_PROCESS_CPUTIME_ID, TIMER_ABSTIME, &then, NULL) == 0)
                past++;
        }
        struct itimerval once = { { 0, 0 }, { 0, 300 } };
        setitimer(ITIMER_REAL, &once, NULL);
        struct timespec req = { 0, 20000000 }, rem;
        int r = clock_nanosleep(CLOCK_PROCESS_CPUTIME_ID, 0, &req, &rem);
        if (r == EINTR && rem.tv_sec == 0 && rem.tv_nsec > 0 && rem.tv_nsec <= 20000000)
            interrupted++;
        else
            other++;
    }
    XT_EXPECT(t, interrupted > 100);
    XT_EXPECT(t, past > 100000);
    XT_EXPECT(t, other < interrupted / 10);
}

static void cpu_sleep_interrupted(struct xtest *t) {
    xtest_in_child(t, cpu_sleep_interrupted_body);
}

struct rlimit32 { unsigned long cur, max; };

// RLIMIT_RTTIME near the top of 32 bits allows over an hour of real-time
// running: a real-time task that runs 30 ms without sleeping lives on,
// without SIGXCPU, whether the hard limit is as near the top or unlimited.
static void rttime_limit_near_top(struct xtest *t) {
    static const struct rlimit32 rows[] = {
        { 0xffffff00UL, 0xffffff80UL },
        { 0xffffff00UL, 0xffffffffUL },
    };
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        char row[32];
        snprintf(row, sizeof(row), "hard %#lx", rows[i].max);
        t->row = row;
        pid_t child = fork();
        XT_ASSERT(t, child >= 0);
        if (child == 0) {
            if (syscall(SYS_setrlimit, RLIMIT_RTTIME, &rows[i]))
                _exit(2);
            struct sched_param sp = { .sched_priority = 10 };
            if (syscall(SYS_sched_setscheduler, 0, SCHED_FIFO, &sp))
                _exit(3);
            long long end = cpu_ns(CLOCK_THREAD_CPUTIME_ID) + 30000000;
            while (cpu_ns(CLOCK_THREAD_CPUTIME_ID) < end)
                ;
            _exit(0);
        }
        int status = -1;
        XT_ASSERT(t, waitpid(child, &status, 0) == child);
        XT_EXPECT_EQ(t, WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status), 0);
    }
    t->row = NULL;
}

XTEST_SUITE(posix_timers, XTEST_CASE(timer_errors), XTEST_CASE(timer_overruns),
            XTEST_CASE(timer_far_with_clock_behind),
            XTEST_CASE(timer_cpu_time), XTEST_CASE(group_clock_consistent),
            XTEST_CASE(cpu_timer_on_zombie), XTEST_CASE(cpu_sleep_interrupted),
            XTEST_CASE(rttime_limit_near_top));

// Interval timers and the CPU-time limit

static void itimer_calls(struct xtest *t) {
    static const struct itv32 bad[] = {
        { { 0, 0 }, { 0, 1000000 } }, { { 0, 1000000 }, { 1, 0 } }, { { 0, -1 }, { 1, 0 } },
        { { 0, 0 }, { -1, 0 } },
    };
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
        XT_EXPECT_ERRNO(t, syscall(SYS_setitimer, ITIMER_REAL, &bad[i], NULL), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_setitimer, 3, &bad[0], NULL), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_getitimer, ITIMER_REAL, NULL), EFAULT);
    XT_EXPECT_ERRNO(t, syscall(SYS_getitimer, 3, &(struct itv32){ 0 }), EINVAL);
    // A real-time timer counts down and is reported with its interval.
    struct itv32 v = { { 2, 500000 }, { 5, 0 } }, got, old;
    XT_EXPECT_OK(t, syscall(SYS_setitimer, ITIMER_REAL, &v, NULL));
    XT_EXPECT_OK(t, syscall(SYS_getitimer, ITIMER_REAL, &got));
    XT_EXPECT(t, got.interval.sec == 2 && got.interval.usec == 500000);
    XT_EXPECT(t, got.value.sec == 4 || (got.value.sec == 5 && got.value.usec == 0));
    // alarm() shares it: the old value rounds to whole seconds.
    unsigned left = alarm(0);
    XT_EXPECT(t, left == 5 || left == 4);
    XT_EXPECT_OK(t, syscall(SYS_getitimer, ITIMER_REAL, &got));
    XT_EXPECT(t, got.value.sec == 0 && got.value.usec == 0);
    XT_EXPECT_EQ(t, alarm(7), 0);
    XT_EXPECT_OK(t, syscall(SYS_setitimer, ITIMER_REAL, &(struct itv32){ 0 }, &old));
    XT_EXPECT(t, old.value.sec == 6 || old.value.sec == 7);
    // A real-time timer's SIGALRM arrives after the time asked for.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigprocmask(SIG_BLOCK, &set, NULL);
    long long m0 = mono_ns();
    XT_EXPECT_OK(t, syscall(SYS_setitimer, ITIMER_REAL, &(struct itv32){ { 0, 0 }, { 0, 30000 } },
                            NULL));
    int sig = 0;
    sigwait(&set, &sig);
    long long waited = mono_ns() - m0;
    XT_EXPECT_EQ(t, sig, SIGALRM);
    XT_EXPECT(t, waited >= 30000000 && waited < 40000000);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
}

static volatile sig_atomic_t xcpu_seen;

static void on_xcpu(int sig) {
    xcpu_seen++;
}

// One second of CPU time, then SIGXCPU; at two, SIGKILL.
static long children_cpu_ms(void) {
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec * 1000 + ru.ru_utime.tv_usec / 1000 + ru.ru_stime.tv_sec * 1000 +
           ru.ru_stime.tv_usec / 1000;
}

static void cpu_limit(struct xtest *t) {
    long before = children_cpu_ms();
    int fds[2];
    XT_ASSERT(t, pipe(fds) == 0);
    pid_t child = fork();
    XT_ASSERT(t, child >= 0);
    if (child == 0) {
        close(fds[0]);
        signal(SIGXCPU, on_xcpu);
        struct rlimit r = { 1, 2 };
        setrlimit(RLIMIT_CPU, &r);
        int told = 0;
        for (;;) {
            if (xcpu_seen && !told) {
                long long used = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
                // The limit counts whole ticks of user and system time.
                char c = used >= 950000000LL && used < 1100000000LL ? 'x' : '?';
                write(fds[1], &c, 1);
                told = 1;
            }
        }
    }
    close(fds[1]);
    int status = 0;
    XT_ASSERT(t, waitpid(child, &status, 0) == child);
    XT_EXPECT(t, WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    char c = 0;
    XT_EXPECT_EQ(t, read(fds[0], &c, 1), 1);
    XT_EXPECT_EQ(t, c, 'x');
    close(fds[0]);
    // The child's CPU time is counted to us: about two seconds.
    long ms = children_cpu_ms() - before;
    XT_EXPECT(t, ms >= 2000 && ms < 2200);
}

XTEST_SUITE(itimers, XTEST_CASE(itimer_calls), XTEST_CASE(cpu_limit));
