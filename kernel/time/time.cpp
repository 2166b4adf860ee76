// Conversions between the kernel's time units (jiffies, user clock ticks,
// timespec, timeval, nanoseconds), the Gregorian calendar, and the classic
// time system calls: time, stime, gettimeofday, settimeofday, adjtimex.
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/hrtimer.h>
#include <xumel/jiffies.h>
#include <xumel/math64.h>
#include <xumel/time.h>
#include <xumel/timex.h>

#include "tick_internal.h"
#include "../hrtimer_internal.h"
#include "ntp_internal.h"

// Seconds that still convert to jiffies without overflow.
#define MAX_SEC_IN_JIFFIES 1073741u

// Jiffies and milliseconds, microseconds, timespec and timeval. At 1000 Hz a
// jiffy is a millisecond.

extern "C" unsigned int jiffies_to_msecs(unsigned long j) { return j; }
EXPORT_KSYM(jiffies_to_msecs);

extern "C" unsigned int jiffies_to_usecs(unsigned long j) { return jiffies_to_usecs_inline(j); }
EXPORT_KSYM(jiffies_to_usecs);

extern "C" unsigned long msecs_to_jiffies(unsigned int m) {
    if ((int)m < 0)
        return MAX_JIFFY_OFFSET;
    return m;
}
EXPORT_KSYM(msecs_to_jiffies);

extern "C" unsigned long usecs_to_jiffies(unsigned int u) { return usecs_to_jiffies_inline(u); }
EXPORT_KSYM(usecs_to_jiffies);

// Rounding up to whole milliseconds by a multiply and a shift: the
// multipliers are 2^s / unit rounded up, and the error they carry stays
// below one part in a unit over the ranges used (below 2^30 ns, 2^21 µs).
#define NS_TO_MS_SHIFT 50
#define NS_TO_MS_MULT 1125899907ull // ceil(2^50 / 10^6)
#define US_TO_MS_SHIFT 40
#define US_TO_MS_MULT 1099511628ull // ceil(2^40 / 10^3)

extern "C" unsigned long timespec_to_jiffies(const timespec *ts) {
    u32 sec = (u32)ts->tv_sec;
    if (sec >= MAX_SEC_IN_JIFFIES)
        return MAX_SEC_IN_JIFFIES * 1000;
    u64 ns = (u64)(u32)ts->tv_nsec + (NSEC_PER_MSEC - 1);
    return sec * 1000 + (unsigned long)((ns * NS_TO_MS_MULT) >> NS_TO_MS_SHIFT);
}
EXPORT_KSYM(timespec_to_jiffies);

extern "C" unsigned long timeval_to_jiffies(const timeval *tv) {
    u32 sec = (u32)tv->tv_sec;
    if (sec >= MAX_SEC_IN_JIFFIES)
        return MAX_SEC_IN_JIFFIES * 1000;
    u64 us = (u64)(u32)tv->tv_usec + 999;
    return sec * 1000 + (unsigned long)((us * US_TO_MS_MULT) >> US_TO_MS_SHIFT);
}
EXPORT_KSYM(timeval_to_jiffies);

extern "C" void jiffies_to_timespec(unsigned long j, timespec *ts) {
    ts->tv_sec = (s32)(j / 1000);
    ts->tv_nsec = (s32)(j % 1000) * NSEC_PER_MSEC;
}
EXPORT_KSYM(jiffies_to_timespec);

extern "C" void jiffies_to_timeval(unsigned long j, timeval *tv) {
    tv->tv_sec = (s32)(j / 1000);
    tv->tv_usec = (s32)(j % 1000) * 1000;
}
EXPORT_KSYM(jiffies_to_timeval);

// User clock ticks: 10 jiffies each.

extern "C" clock_t jiffies_to_clock_t(unsigned long j) { return (clock_t)(j / (HZ / USER_HZ)); }
EXPORT_KSYM(jiffies_to_clock_t);

// Below 2^32 jiffies (some 49 days of CPU time) one 32-bit division.
extern "C" u64 jiffies_64_to_clock_t(u64 j) {
    if (likely(!(j >> 32)))
        return (u32)j / (HZ / USER_HZ);
    return div_u64(j, HZ / USER_HZ);
}
EXPORT_KSYM(jiffies_64_to_clock_t);

extern "C" unsigned long clock_t_to_jiffies(unsigned long c) {
    if (c >= ~0UL / (HZ / USER_HZ))
        return ~0UL;
    return c * (HZ / USER_HZ);
}
EXPORT_KSYM(clock_t_to_jiffies);

extern "C" u64 nsec_to_clock_t(u64 ns) { return div_u64(ns, NSEC_PER_SEC / USER_HZ); }

extern "C" u64 get_jiffies_64(void) {
    u32 seq;
    u64 j;
    do {
        seq = read_seqbegin(&time_seqlock);
        j = jiffies_64;
    } while (read_seqretry(&time_seqlock, seq));
    return j;
}
EXPORT_KSYM(get_jiffies_64);

// Nanoseconds and timespec, timeval.

extern "C" timespec ns_to_timespec(s64 ns) {
    if (!ns)
        return timespec{ 0, 0 };
    s64 sec = ns / NSEC_PER_SEC;
    s32 rem = (s32)(ns - sec * NSEC_PER_SEC);
    if (rem < 0) {
        sec--;
        rem += NSEC_PER_SEC;
    }
    return timespec{ (s32)sec, rem };
}
EXPORT_KSYM(ns_to_timespec);

extern "C" timeval ns_to_timeval(s64 ns) {
    timespec ts = ns_to_timespec(ns);
    return timeval{ ts.tv_sec, ts.tv_nsec / 1000 };
}
EXPORT_KSYM(ns_to_timeval);

extern "C" void set_normalized_timespec(timespec *ts, s32 sec, s64 nsec) {
    while (nsec >= NSEC_PER_SEC) {
        nsec -= NSEC_PER_SEC;
        ++sec;
    }
    while (nsec < 0) {
        nsec += NSEC_PER_SEC;
        --sec;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = (s32)nsec;
}
EXPORT_KSYM(set_normalized_timespec);

extern "C" timespec timespec_add_saturating(timespec a, timespec b) {
    timespec r;
    set_normalized_timespec(&r, (s32)((u32)a.tv_sec + (u32)b.tv_sec), (s64)a.tv_nsec + b.tv_nsec);
    if (r.tv_sec < a.tv_sec || r.tv_sec < b.tv_sec)
        r.tv_sec = 0x7fffffff;
    return r;
}

extern "C" timespec timespec_trunc(timespec ts, u32 gran) {
    if (gran <= NSEC_PER_MSEC)
        return ts;
    if (gran == NSEC_PER_SEC)
        ts.tv_nsec = 0;
    else
        ts.tv_nsec -= ts.tv_nsec % gran;
    return ts;
}
EXPORT_KSYM(timespec_trunc);

// The file-system clock: the current time cut to the super block's grain.
extern "C" timespec current_fs_time(super_block *sb) {
    return timespec_trunc(current_kernel_time(), sb->s_time_gran);
}
EXPORT_KSYM(current_fs_time);

// The calendar.

// January and February count as the last months of the previous year, so
// the leap day falls at the end.
extern "C" long mktime(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
                       unsigned int min, unsigned int sec) {
    if ((int)(mon -= 2) <= 0) {
        mon += 12;
        year -= 1;
    }
    return (long)((((year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + year * 365 -
                    719499) * 24 + hour) * 60 + min) * 60 + sec;
}
EXPORT_KSYM(mktime);

static const u16 days_before_month[2][13] = {
    { 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365 },
    { 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366 },
};

static bool is_leap_year(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// a / b rounded toward minus infinity.
static long floor_div(long a, long b) { return a / b - (a % b < 0); }

static long leaps_through(long y) { return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400); }

extern "C" void time_to_tm(long totalsecs, int offset, tm *result) {
    long days = totalsecs / 86400;
    long rem = totalsecs % 86400 + offset;
    while (rem < 0) {
        rem += 86400;
        days--;
    }
    while (rem >= 86400) {
        rem -= 86400;
        days++;
    }
    result->tm_hour = (int)(rem / 3600);
    rem %= 3600;
    result->tm_min = (int)(rem / 60);
    result->tm_sec = (int)(rem % 60);

    result->tm_wday = (int)((4 + days) % 7); // 1970-01-01 was a Thursday
    if (result->tm_wday < 0)
        result->tm_wday += 7;

    long y = 1970;
    while (days < 0 || days >= (is_leap_year(y) ? 366 : 365)) {
        long yg = y + floor_div(days, 365);
        days -= (yg - y) * 365 + leaps_through(yg - 1) - leaps_through(y - 1);
        y = yg;
    }
    result->tm_year = (int)(y - 1900);
    result->tm_yday = (int)days;
    const u16 *table = days_before_month[is_leap_year(y)];
    int m = 11;
    while (days < table[m])
        m--;
    result->tm_mon = m;
    result->tm_mday = (int)(days - table[m] + 1);
}
EXPORT_KSYM(time_to_tm);

// Setting the clock and the time zone.

extern "C" int settimeofday_apply(const timespec *ts, const timezone *tz) {
    static bool tz_set_before;
    if (ts && !timespec_valid(ts))
        return -EINVAL;
    int err = cap_settime_check(const_cast<timespec *>(ts), const_cast<timezone *>(tz));
    if (err)
        return err;
    if (tz) {
        kernel_timezone = *tz;
        vdso_update_timezone();
        if (!tz_set_before) {
            tz_set_before = true;
            // A clock kept in local time becomes UTC the first time the
            // zone is given on its own.
            if (!ts) {
                {
                    time_write_guard g(&time_seqlock);
                    s32 shift = tz->tz_minuteswest * 60;
                    tk_wall.tv_sec += shift;
                    tk_mono_offset.tv_sec -= shift;
                    timekeeping_bases_update();
                    wall_coarse_refresh(0);
                }
                hrtimer_wall_clock_changed();
                return 0;
            }
        }
    }
    if (ts)
        return do_settimeofday(ts);
    return 0;
}

// The system calls.

extern "C" long sys_time(long *tloc) {
    long now = (long)get_seconds();
    if (tloc && put_user(now, tloc))
        return -EFAULT;
    // Seconds in the error range are still a time.
    ti_flags_set(current_thread_info(), _TIF_NOERROR);
    return now;
}

extern "C" long sys_stime(long *tptr) {
    long secs;
    if (get_user(secs, tptr))
        return -EFAULT;
    if (!capable(PRIV_SET_TIME))
        return -EPERM;
    // A time before 1970, which settimeofday and clock_settime refuse too:
    // timers would come to expire at negative times.
    if ((s32)secs < 0)
        return -EINVAL;
    timespec ts = { (s32)secs, 0 };
    return do_settimeofday(&ts);
}

extern "C" long sys_gettimeofday(timeval *tv, timezone *tz) {
    if (tv) {
        timeval now;
        do_gettimeofday(&now);
        if (copy_to_user(tv, &now, sizeof(now)))
            return -EFAULT;
    }
    if (tz && copy_to_user(tz, &kernel_timezone, sizeof(kernel_timezone)))
        return -EFAULT;
    return 0;
}

extern "C" long sys_settimeofday(timeval *tv, timezone *tz) {
    timeval utv;
    timespec ts;
    timezone utz;
    if (tv) {
        if (copy_from_user(&utv, tv, sizeof(utv)))
            return -EFAULT;
        ts.tv_sec = utv.tv_sec;
        ts.tv_nsec = (s32)((u32)utv.tv_usec * 1000);
        // A microsecond count that the product wraps into range is still
        // out of range.
        if ((u32)utv.tv_usec >= USEC_PER_SEC)
            ts.tv_nsec = -1;
    }
    if (tz && copy_from_user(&utz, tz, sizeof(utz)))
        return -EFAULT;
    return settimeofday_apply(tv ? &ts : nullptr, tz ? &utz : nullptr);
}

extern "C" long sys_adjtimex(timex *txc_p) {
    timex txc;
    if (copy_from_user(&txc, txc_p, sizeof(txc)))
        return -EFAULT;
    int ret = adjtimex_apply(&txc);
    if (copy_to_user(txc_p, &txc, sizeof(txc)))
        return -EFAULT;
    return ret;
}
