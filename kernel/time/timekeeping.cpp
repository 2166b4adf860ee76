// Timekeeping: wall, monotonic, raw and boot-based time kept from the current
// clock source, advanced in whole 1 ms intervals at every tick and steered
// to the tick length NTP asks for; readers interpolate with a fresh counter
// read. Everything here, the NTP state and jiffies_64 share time_seqlock.
#include <asm/leaf_branch.h>
#include <asm/reg.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/clockchips.h>
#include <xumel/clocksource.h>
#include <xumel/errno.h>
#include <xumel/hrtimer.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/math64.h>
#include <xumel/sched.h>
#include <xumel/sysdev.h>
#include <xumel/time.h>
#include "tick_internal.h"
#include "../hrtimer_internal.h"

// The e500's time-base source reads the counter by this call.
extern "C" u64 timebase_read64(clocksource *cs);

#define TK_INTERVAL_NS 1000000ULL // one tick at 1000 Hz

extern "C" {
time_coarse_block time_coarse = { __SEQLOCK_UNLOCKED(time_coarse.lock.lock), {} };
timespec tk_wall, tk_mono_offset, tk_raw, tk_sleep_total;
timespec tk_mono_base, tk_boot_base;
timespec tk_suspend_stamp;
int tk_suspended;
timezone kernel_timezone;
u32 tick_nsec = 1000000;
timekeeping_state timekeeping;
}

// Nanoseconds of the cycles from the last accumulation to now. A delta of
// up to 32 bits (seconds of cycles) takes one 32 x 32 multiply.
static inline u64 tk_cycles_ns(const clocksource *cs, u64 now, u32 mult, u32 shift) {
    u64 delta = (now - cs->cs_last_cycles) & cs->cs_mask;
    if (likely(!(delta >> 32)))
        return ((u64)(u32)delta * mult) >> shift;
    return clocksource_cyc2ns(delta, mult, shift);
}
// The counter is read before anything else, so that little is kept
// across the call.
static inline u64 tk_wall_ns(void) {
    clocksource *cs = timekeeping.source;
    if (!cs)
        return 0;
    u64 now = cs->cs_read(cs);
    return tk_cycles_ns(cs, now, timekeeping.adjusted_mult, timekeeping.ns_shift);
}
static inline u64 tk_raw_ns(void) {
    clocksource *cs = timekeeping.source;
    if (!cs)
        return 0;
    u64 now = cs->cs_read(cs);
    return tk_cycles_ns(cs, now, cs->cs_mult, cs->cs_shift);
}

static void tk_publish(void) {
    vdso_update_wall_time(&tk_wall, timekeeping.source, timekeeping.adjusted_mult);
}

// Seconds and nanoseconds of a gap longer than the carries below take.
// A second is 2^9 x 1953125 ns, so below 2^41 ns (some 36 minutes) the
// seconds are one 32-bit division of the sum shifted down by 9.
static __noinline void timespec_add_ns_long(timespec *ts, u64 ns) {
    if (likely(!(ns >> 41))) {
        u32 secs = (u32)(ns >> 9) / (NSEC_PER_SEC >> 9);
        ts->tv_sec += (s32)secs;
        ts->tv_nsec = (s32)((u32)ns - secs * (u32)NSEC_PER_SEC);
        return;
    }
    u32 rem;
    ts->tv_sec += (s32)div_u64_rem(ns, NSEC_PER_SEC, &rem);
    ts->tv_nsec = (s32)rem;
}

// Adds ns to a normalised time. Between ticks the sum needs at most two
// carries, done by subtraction so that readers do not divide; only a gap
// of seconds without a tick takes the division.
static inline void timespec_add_ns(timespec *ts, u64 ns) {
    ns += (u64)ts->tv_nsec;
    if (unlikely(ns >= 3 * (u64)NSEC_PER_SEC)) {
        timespec_add_ns_long(ts, ns);
        return;
    }
    u32 n = (u32)ns;
    if (n >= NSEC_PER_SEC) {
        n -= NSEC_PER_SEC;
        ts->tv_sec++;
        if (n >= NSEC_PER_SEC) {
            n -= NSEC_PER_SEC;
            ts->tv_sec++;
        }
    }
    ts->tv_nsec = (s32)n;
}

// secs + ns as a normalised time, kept in registers on the usual path.
static inline timespec timespec_from_ns(s32 secs, u64 ns) {
    u32 n = (u32)ns;
    if (unlikely(ns >= 3 * (u64)NSEC_PER_SEC)) {
        timespec t = { secs, 0 };
        timespec_add_ns_long(&t, ns);
        secs = t.tv_sec;
        n = (u32)t.tv_nsec;
    } else if (n >= NSEC_PER_SEC) {
        n -= NSEC_PER_SEC;
        secs++;
        if (n >= NSEC_PER_SEC) {
            n -= NSEC_PER_SEC;
            secs++;
        }
    }
    return { secs, (s32)n };
}

extern "C" void getnstimeofday(timespec *ts) {
    WARN_ON(tk_suspended);
    u32 seq;
    u64 ns;
    do {
        seq = read_seqbegin(&time_seqlock);
        *ts = tk_wall;
        ns = tk_wall_ns();
    } while (read_seqretry(&time_seqlock, seq));
    timespec_add_ns(ts, ns);
}

extern "C" void do_gettimeofday(timeval *tv) {
    timespec ts;
    getnstimeofday(&ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

extern "C" ktime ktime_get_real(void) {
    timespec ts;
    getnstimeofday(&ts);
    return ktime_set(ts.tv_sec, ts.tv_nsec);
}

// The monotonic clock as whole seconds and the nanoseconds on top of them
// (which may exceed a second), read under the time lock; with `sleep`, the
// time spent suspended in the same pass.
static inline void monotonic_read(s32 *secs, u64 *nsecs, timespec *sleep = nullptr) {
    WARN_ON(tk_suspended);
    u32 seq;
    do {
        seq = read_seqbegin(&time_seqlock);
        u64 ns = tk_wall_ns();
        *secs = tk_mono_base.tv_sec;
        *nsecs = ns + (u32)tk_mono_base.tv_nsec;
        if (sleep)
            *sleep = tk_sleep_total;
    } while (read_seqretry(&time_seqlock, seq));
}

extern "C" ktime ktime_get(void) {
    s32 secs;
    u64 nsecs;
    monotonic_read(&secs, &nsecs);
    timespec ts = { secs, 0 };
    timespec_add_ns(&ts, nsecs);
    return ktime_set(ts.tv_sec, ts.tv_nsec);
}

extern "C" void ktime_get_ts(timespec *ts) {
    s32 secs;
    u64 nsecs;
    monotonic_read(&secs, &nsecs);
    *ts = timespec_from_ns(secs, nsecs);
}

extern "C" void getrawmonotonic(timespec *ts) {
    u32 seq;
    u64 ns;
    do {
        seq = read_seqbegin(&time_seqlock);
        *ts = tk_raw;
        ns = tk_raw_ns();
    } while (read_seqretry(&time_seqlock, seq));
    timespec_add_ns(ts, ns);
}

extern "C" unsigned long get_seconds(void) { return (unsigned long)tk_wall_coarse.tv_sec; }

extern "C" timespec current_kernel_time(void) { return current_kernel_time_inline(); }

extern "C" timespec wall_coarse_peek(void) { return tk_wall_coarse; }

extern "C" void coarse_monotonic_read(timespec *ts) {
    u32 seq;
    timespec now, mono;
    do {
        seq = read_seqbegin(&time_seqlock);
        now = tk_wall_coarse;
        mono = tk_mono_offset;
    } while (read_seqretry(&time_seqlock, seq));
    set_normalized_timespec(ts, now.tv_sec + mono.tv_sec, (s64)now.tv_nsec + mono.tv_nsec);
}

extern "C" void getboottime(timespec *ts) {
    set_normalized_timespec(ts, -tk_mono_offset.tv_sec - tk_sleep_total.tv_sec,
                            -(s64)tk_mono_offset.tv_nsec - tk_sleep_total.tv_nsec);
}

// A normalised time plus ns below 2^31 (some 2.1 s), in 32 bits: the sum
// stays below 2^32 and takes three carries at most.
static inline timespec timespec_add_short(timespec t, u32 ns) {
    u32 n = (u32)t.tv_nsec + ns;
    u32 sec = (u32)t.tv_sec;
    if (unlikely(n >= NSEC_PER_SEC)) {
        do {
            n -= NSEC_PER_SEC;
            sec++;
        } while (n >= NSEC_PER_SEC);
    }
    return { (s32)sec, (s32)n };
}

// a + b of two normalised times, saturating: one carry at most, in line.
static inline timespec timespec_add_normalised(timespec a, timespec b) {
    if (likely((u32)a.tv_nsec < NSEC_PER_SEC && (u32)b.tv_nsec < NSEC_PER_SEC)) {
        s32 sec = (s32)((u32)a.tv_sec + (u32)b.tv_sec);
        u32 nsec = (u32)a.tv_nsec + (u32)b.tv_nsec;
        if (nsec >= NSEC_PER_SEC) {
            nsec -= NSEC_PER_SEC;
            sec = (s32)((u32)sec + 1);
        }
        if (sec < a.tv_sec || sec < b.tv_sec)
            sec = 0x7fffffff;
        return { sec, (s32)nsec };
    }
    return timespec_add_saturating(a, b);
}

// With time_seqlock held as writer, after any change of tk_wall,
// tk_mono_offset or tk_sleep_total.
extern "C" void timekeeping_bases_update(void) {
    set_normalized_timespec(&tk_mono_base, tk_wall.tv_sec + tk_mono_offset.tv_sec,
                            (s64)tk_wall.tv_nsec + tk_mono_offset.tv_nsec);
    tk_boot_base = timespec_add_normalised(tk_mono_base, tk_sleep_total);
}

extern "C" void monotonic_to_bootbased(timespec *ts) {
    *ts = timespec_add_normalised(*ts, tk_sleep_total);
}

// A new task's start times: ktime_get_ts's and monotonic_to_bootbased's
// results from one pass under the time lock, each its base and the same
// nanoseconds since the last accumulation. The boot-based sum saturates as
// monotonic_to_bootbased's does: its base saturated, or the carry past it.
// The general way: any clock source, through its read call.
extern "C" __noinline void task_start_times_general(timespec *mono, timespec *boot) {
    WARN_ON(tk_suspended);
    u32 seq;
    u64 ns;
    timespec m, b;
    do {
        seq = read_seqbegin(&time_seqlock);
        ns = tk_wall_ns();
        m = tk_mono_base;
        b = tk_boot_base;
    } while (read_seqretry(&time_seqlock, seq));
    timespec r;
    if (likely(!(ns >> 31))) {
        *mono = timespec_add_short(m, (u32)ns);
        r = timespec_add_short(b, (u32)ns);
    } else {
        *mono = timespec_from_ns(m.tv_sec, ns + (u32)m.tv_nsec);
        r = timespec_from_ns(b.tv_sec, ns + (u32)b.tv_nsec);
    }
    if (unlikely(r.tv_sec < b.tv_sec))
        r.tv_sec = 0x7fffffff;
    *boot = r;
}

// The usual way, a leaf with no frame: one pass under the time lock that
// finds it unchanged, the time base read in line, less than 2^32 cycles
// and 2^31 ns past the last accumulation. Any other case (the lock
// changing, another source or none, suspended, a longer gap) is branched
// to the general way, which starts over; with no loop here, the
// addresses are not kept in registers across passes and no frame is made.
extern "C" __noinline void task_start_times_read(timespec *mono, timespec *boot) {
    u32 seq = READ_ONCE(time_seqlock.sequence);
    barrier();
    const clocksource *cs = timekeeping.time_base_source;
    if (unlikely((seq & 1) | tk_suspended | !cs))
        LEAF_BRANCH2(task_start_times_general, mono, boot);
    u64 delta = get_tb() - cs->cs_last_cycles;
    if (unlikely(delta >> 32))
        LEAF_BRANCH2(task_start_times_general, mono, boot);
    // One 32 x 32 multiply: the compiler, knowing the high word is 0,
    // would otherwise multiply all 64 bits.
    u32 cycles = (u32)delta;
    asm("" : "+r"(cycles));
    u64 prod = (u64)cycles * timekeeping.adjusted_mult;
    // The shift, below 32 with this source, on the words: slw takes a
    // count of 32 as giving 0.
    u32 ns, ns_hi;
    asm volatile("subfic %0, %3, 32\n\t"
        "slw %0, %2, %0\n\t"
        "srw %1, %4, %3\n\t"
        "or %1, %1, %0\n\t"
        "srw %0, %2, %3"
        : "=&r"(ns_hi), "=&r"(ns)
        : "r"((u32)(prod >> 32)), "r"(timekeeping.ns_shift), "r"((u32)prod));
    barrier(); // the bases loaded after the shift: before it, they take registers it needs
    timespec m = tk_mono_base, b = tk_boot_base;
    barrier();
    if (unlikely(ns_hi | (ns >> 31)) || unlikely(READ_ONCE(time_seqlock.sequence) != seq))
        LEAF_BRANCH2(task_start_times_general, mono, boot);
    *mono = timespec_add_short(m, ns);
    timespec r = timespec_add_short(b, ns);
    if (unlikely(r.tv_sec < b.tv_sec))
        r.tv_sec = 0x7fffffff;
    *boot = r;
}

extern "C" int timekeeping_source_hres_capable(void) {
    u32 seq;
    int ret;
    do {
        seq = read_seqbegin(&time_seqlock);
        ret = timekeeping.source && (timekeeping.source->cs_flags & CS_FLAG_HRES_VALID);
    } while (read_seqretry(&time_seqlock, seq));
    return ret;
}

extern "C" u64 timekeeping_idle_limit_ns(void) {
    u32 seq;
    u64 ret;
    do {
        seq = read_seqbegin(&time_seqlock);
        ret = timekeeping.source ? timekeeping.source->cs_max_idle_ns : 0;
    } while (read_seqretry(&time_seqlock, seq));
    return ret;
}

// With time_seqlock held as writer.
static void timekeeping_bind_source(clocksource *cs) {
    timekeeping_state *tk = &timekeeping;
    tk->source = cs;
    cs->cs_last_cycles = cs->cs_read(cs);
    u64 cycles = div64_u64((TK_INTERVAL_NS << cs->cs_shift) + cs->cs_mult / 2, cs->cs_mult);
    if (!cycles)
        cycles = 1;
    tk->cycles_per_interval = cycles;
    tk->shifted_ns_per_interval = cycles * cs->cs_mult;
    tk->interval_rounding = (s64)((TK_INTERVAL_NS << cs->cs_shift) - tk->shifted_ns_per_interval);
    tk->raw_ns_per_interval = (u32)((cycles * cs->cs_mult) >> cs->cs_shift);
    tk->shifted_ns_pending = 0;
    tk->error_acc = 0;
    tk->ns_shift = (s32)cs->cs_shift;
    tk->error_scale = 32 - (s32)cs->cs_shift;
    tk->adjusted_mult = cs->cs_mult;
    tk->time_base_source = cs->cs_read == timebase_read64 && cs->cs_shift < 32 ? cs : nullptr;
}

static void timespec_add_ns_locked(timespec *ts, u64 ns) {
    u64 n = (u64)ts->tv_nsec + ns;
    while (n >= (u64)NSEC_PER_SEC) {
        n -= NSEC_PER_SEC;
        ts->tv_sec++;
    }
    ts->tv_nsec = (s32)n;
}

extern "C" void timekeeping_catch_up(void) {
    clocksource *cs = timekeeping.source;
    if (!cs)
        return;
    u64 now = cs->cs_read(cs);
    u64 delta = (now - cs->cs_last_cycles) & cs->cs_mask;
    cs->cs_last_cycles = now;
    timespec_add_ns_locked(&tk_wall, clocksource_cyc2ns(delta, timekeeping.adjusted_mult,
                                                        timekeeping.ns_shift));
    timespec_add_ns_locked(&tk_raw, clocksource_cyc2ns(delta, cs->cs_mult, cs->cs_shift));
    timekeeping_bases_update();
}

// Moves 2^shift intervals into the stored times when that many are due.
static u64 tk_accumulate(u64 offset, int shift) {
    timekeeping_state *tk = &timekeeping;
    u64 chunk = tk->cycles_per_interval << shift;
    if (offset < chunk)
        return offset;
    offset -= chunk;
    tk->source->cs_last_cycles += chunk;

    tk->shifted_ns_pending += (s64)(tk->shifted_ns_per_interval << shift);
    s64 second = (s64)NSEC_PER_SEC << tk->ns_shift;
    while (tk->shifted_ns_pending >= second) {
        tk->shifted_ns_pending -= second;
        tk_wall.tv_sec++;
        ntp_second_tick();
    }

    u64 raw = ((u64)tk->raw_ns_per_interval << shift) + (u64)tk_raw.tv_nsec;
    if (raw >= (u64)NSEC_PER_SEC) {
        u32 rem;
        tk_raw.tv_sec += (s32)div_u64_rem(raw, NSEC_PER_SEC, &rem);
        raw = rem;
    }
    tk_raw.tv_nsec = (s32)raw;

    tk->error_acc += (s64)(ntp_tick_length << shift);
    tk->error_acc -= (s64)((tk->shifted_ns_per_interval + (u64)tk->interval_rounding)
                           << (tk->error_scale + shift));
    return offset;
}

// A correction of more than one step: estimates the error a few ticks
// ahead and picks a power-of-two step.
static int tk_big_adjust(s64 error, s64 *interval, s64 *offset) {
    timekeeping_state *tk = &timekeeping;
    s64 e2 = tk->error_acc >> 34;
    if (e2 < 0)
        e2 = -e2;
    u32 look_ahead = 0;
    while (e2 > 0) {
        e2 >>= 2;
        look_ahead++;
    }
    s64 tick_error = (s64)(ntp_tick_length >> (tk->error_scale + 1));
    tick_error -= (s64)(tk->shifted_ns_per_interval >> 1);
    error = ((error - tick_error) >> look_ahead) + tick_error;

    int sign = 1;
    if (error < 0) {
        error = -error;
        *interval = -*interval;
        *offset = -*offset;
        sign = -1;
    }
    int k = 0;
    while (error > (s64)tk->cycles_per_interval) {
        error >>= 1;
        k++;
    }
    *interval <<= k;
    *offset <<= k;
    return sign << k;
}

// Steers adjusted_mult so that the clock follows NTP's tick length.
static void tk_adjust(s64 offset) {
    timekeeping_state *tk = &timekeeping;
    s64 error = tk->error_acc >> (tk->error_scale - 1);
    s64 interval = (s64)tk->cycles_per_interval;
    int adj;
    if (error > interval) {
        error >>= 2;
        if (error <= interval)
            adj = 1;
        else
            adj = tk_big_adjust(error, &interval, &offset);
    } else if (error < -interval) {
        error >>= 2;
        if (error >= -interval) {
            adj = -1;
            interval = -interval;
            offset = -offset;
        } else {
            adj = tk_big_adjust(error, &interval, &offset);
        }
    } else {
        return;
    }
    tk->adjusted_mult += adj;
    tk->shifted_ns_per_interval += interval;
    tk->shifted_ns_pending -= offset;
    tk->error_acc -= (interval - offset) << tk->error_scale;
}

extern "C" void wall_time_advance(void) {
    timekeeping_state *tk = &timekeeping;
    clocksource *cs = tk->source;
    if (tk_suspended || !cs)
        return;
    u64 offset = (cs->cs_read(cs) - cs->cs_last_cycles) & cs->cs_mask;
    tk->shifted_ns_pending = (s64)tk_wall.tv_nsec << tk->ns_shift;

    // Chunks of 2^shift intervals keep a long gap to a few rounds; the cap
    // keeps the tick length shifted by it within 64 bits.
    int shift = fls64(offset) - fls64(tk->cycles_per_interval);
    if (shift < 0)
        shift = 0;
    int maxshift = 63 - fls64(ntp_tick_length);
    if (shift > maxshift)
        shift = maxshift;
    while (offset >= tk->cycles_per_interval) {
        offset = tk_accumulate(offset, shift);
        if (shift > 0 && offset < tk->cycles_per_interval << shift)
            shift--;
    }

    tk_adjust((s64)offset);
    if (tk->shifted_ns_pending < 0) {
        tk->error_acc += (-tk->shifted_ns_pending) << tk->error_scale;
        tk->shifted_ns_pending = 0;
    }
    // Rounded up: the sub-resolution rest goes negative and into the error.
    tk_wall.tv_nsec = (s32)(tk->shifted_ns_pending >> tk->ns_shift) + 1;
    tk->shifted_ns_pending -= (s64)tk_wall.tv_nsec << tk->ns_shift;
    tk->error_acc += tk->shifted_ns_pending << tk->error_scale;

    tk_wall_coarse = tk_wall;
    timespec_add_ns_locked(&tk_wall_coarse,
                           clocksource_cyc2ns(offset, tk->adjusted_mult, tk->ns_shift));
    timekeeping_bases_update();
    tk_publish();
}

extern "C" int do_settimeofday(const timespec *tv) {
    if ((u32)tv->tv_nsec >= (u32)NSEC_PER_SEC)
        return -EINVAL;
    {
        time_write_guard g(&time_seqlock);
        timekeeping_catch_up();
        set_normalized_timespec(&tk_mono_offset,
                                tk_mono_offset.tv_sec + tk_wall.tv_sec - tv->tv_sec,
                                (s64)tk_mono_offset.tv_nsec + tk_wall.tv_nsec - tv->tv_nsec);
        tk_wall = *tv;
        timekeeping_bases_update();
        set_normalized_timespec(&tk_wall_coarse, tv->tv_sec, tv->tv_nsec);
        timekeeping.error_acc = 0;
        ntp_reset();
        tk_publish();
    }
    hrtimer_wall_clock_changed();
    notify_cmos_timer();
    return 0;
}

// With the clock-source list lock held.
extern "C" void timekeeping_source_changed(clocksource *cs) {
    if (timekeeping.source == cs)
        return;
    {
        time_write_guard g(&time_seqlock);
        timekeeping_catch_up();
        if (!cs->cs_enable || !cs->cs_enable(cs)) {
            clocksource *old = timekeeping.source;
            timekeeping_bind_source(cs);
            if (old && old->cs_disable)
                old->cs_disable(old);
        }
    }
    tick_clock_recheck();
}

// With time_seqlock held as writer.
extern "C" void wall_time_leap_step(int seconds) {
    tk_wall.tv_sec += seconds;
    tk_mono_offset.tv_sec -= seconds;
    timekeeping_bases_update();
    tk_publish();
}

extern "C" void wall_coarse_refresh(s64 ns) {
    set_normalized_timespec(&tk_wall_coarse, tk_wall.tv_sec, tk_wall.tv_nsec + ns);
}

extern "C" void timekeeping_boot_init(void) {
    timespec now, boot = { 0, 0 }; // the boot time is never read back from a board
    rtc_read_persistent_seconds(&now);
    time_write_guard g(&time_seqlock);
    ntp_boot_init();
    clocksource *cs = clocksource_fallback();
    if (cs->cs_enable)
        cs->cs_enable(cs);
    timekeeping_bind_source(cs);
    tk_wall = now;
    tk_raw = { 0, 0 };
    if (boot.tv_sec == 0 && boot.tv_nsec == 0)
        boot = now;
    set_normalized_timespec(&tk_mono_offset, -boot.tv_sec, -(s64)boot.tv_nsec);
    set_normalized_timespec(&tk_wall_coarse, tk_wall.tv_sec, tk_wall.tv_nsec);
    tk_sleep_total = { 0, 0 };
    timekeeping_bases_update();
}

extern "C" void timekeeping_on_suspend(void) {
    rtc_read_persistent_seconds(&tk_suspend_stamp);
    {
        time_write_guard g(&time_seqlock);
        timekeeping_catch_up();
        tk_suspended = 1;
    }
    clockevents_notify(CLOCK_EVT_NOTIFY_SUSPEND, nullptr);
}

extern "C" void timekeeping_on_resume(void) {
    timespec ts;
    rtc_read_persistent_seconds(&ts);
    clocksources_resume_all();
    {
        time_write_guard g(&time_seqlock);
        if (ts.tv_sec > tk_suspend_stamp.tv_sec ||
            (ts.tv_sec == tk_suspend_stamp.tv_sec && ts.tv_nsec > tk_suspend_stamp.tv_nsec)) {
            timespec delta;
            set_normalized_timespec(&delta, ts.tv_sec - tk_suspend_stamp.tv_sec,
                                    (s64)ts.tv_nsec - tk_suspend_stamp.tv_nsec);
            tk_wall = timespec_add_saturating(tk_wall, delta);
            set_normalized_timespec(&tk_mono_offset, tk_mono_offset.tv_sec - delta.tv_sec,
                                    (s64)tk_mono_offset.tv_nsec - delta.tv_nsec);
            tk_sleep_total = timespec_add_saturating(tk_sleep_total, delta);
            timekeeping_bases_update();
        }
        set_normalized_timespec(&tk_wall_coarse, tk_wall.tv_sec, tk_wall.tv_nsec);
        if (timekeeping.source)
            timekeeping.source->cs_last_cycles = timekeeping.source->cs_read(timekeeping.source);
        timekeeping.error_acc = 0;
        tk_suspended = 0;
    }
    touch_softlockup_watchdog();
    clockevents_notify(CLOCK_EVT_NOTIFY_RESUME, nullptr);
    hres_timers_resume();
}

// Timekeeping as a system device: it is suspended and resumed with the
// others.
static int timekeeping_sysdev_suspend(sysdev_device *, pm_message_t) {
    timekeeping_on_suspend();
    return 0;
}

static int timekeeping_sysdev_resume(sysdev_device *) {
    timekeeping_on_resume();
    return 0;
}

static sysdev_class timekeeping_sysclass = {
    .name = "timekeeping",
    .suspend = timekeeping_sysdev_suspend,
    .resume = timekeeping_sysdev_resume,
};

static sysdev_device timekeeping_sysdev = {
    .id = 0,
    .cls = &timekeeping_sysclass,
};

extern "C" int timekeeping_sysdev_init(void) {
    int error = sysdev_class_register(&timekeeping_sysclass);
    if (!error)
        error = sysdev_register(&timekeeping_sysdev);
    return error;
}
device_initcall(timekeeping_sysdev_init);
