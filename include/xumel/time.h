// Time records, their conversions and the calendar (kernel/time/time.cpp),
// and the timekeeping interface (kernel/time/timekeeping.cpp): wall,
// monotonic and raw time and the time sequence lock.
#pragma once

#include <xumel/ktime.h>
#include <xumel/lock_guard.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct timespec {
    s32 tv_sec;
    s32 tv_nsec;
};
struct timeval {
    s32 tv_sec;
    s32 tv_usec;
};
struct timezone {
    int tz_minuteswest;
    int tz_dsttime;
};
static_assert(sizeof(timespec) == 8 && sizeof(timeval) == 8);

// A broken-down calendar time (time_to_tm).
struct tm {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;  // 0..11
    int tm_year; // years since 1900
    int tm_wday; // 0 = Sunday
    int tm_yday; // 0..365
};

static inline bool timespec_valid(const timespec *ts) {
    return ts->tv_sec >= 0 && (u32)ts->tv_nsec < (u32)NSEC_PER_SEC;
}
static inline s64 timespec_to_ns(const timespec *ts) {
    return (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

// A sequence lock: writers hold the spin lock and make the counter odd while
// they change the data; readers retry when the counter was odd or moved.
struct CAPABILITY("seqlock") seqlock_t {
    volatile u32 sequence;
    spinlock_t lock;
};
#define __SEQLOCK_UNLOCKED(name) { 0, __SPIN_LOCK_UNLOCKED(name) }

static inline void write_seqlock(seqlock_t *sl) ACQUIRE(sl) NO_THREAD_SAFETY_ANALYSIS {
    spin_lock(&sl->lock);
    sl->sequence = sl->sequence + 1;
    barrier();
}
static inline void write_sequnlock(seqlock_t *sl) RELEASE(sl) NO_THREAD_SAFETY_ANALYSIS {
    barrier();
    sl->sequence = sl->sequence + 1;
    spin_unlock(&sl->lock);
}
static inline unsigned long write_seqlock_irqsave(seqlock_t *sl) ACQUIRE(sl) {
    unsigned long flags = arch_local_irq_save();
    write_seqlock(sl);
    return flags;
}
static inline void write_sequnlock_irqrestore(seqlock_t *sl, unsigned long flags) RELEASE(sl) {
    write_sequnlock(sl);
    arch_local_irq_restore(flags);
}
// One processor: a writer runs in an interrupt or in a task that ran
// before or after the reader, and the processor sees its own stores in
// program order, so the readers' ordering is the compiler's alone (a fence
// would cost a sync each side).
static inline u32 read_seqbegin(const seqlock_t *sl) {
    u32 s;
    while ((s = sl->sequence) & 1)
        ;
    asm volatile("" ::: "memory");
    return s;
}
static inline bool read_seqretry(const seqlock_t *sl, u32 start) {
    asm volatile("" ::: "memory");
    return sl->sequence != start;
}

// Holds a sequence lock (time_seqlock) as writer with interrupts saved for
// the scope.
using time_write_guard =
    lock_guard<irqsave_lock_ops<seqlock_t, write_seqlock_irqsave, write_sequnlock_irqrestore>>;

struct clocksource;

// The time's sequence lock and the wall time as of the last tick, which it
// guards, side by side: a reader of the coarse time reaches both from one
// address.
struct time_coarse_block {
    seqlock_t lock;
    timespec wall;
};

extern "C" {
extern time_coarse_block time_coarse;
#define time_seqlock (time_coarse.lock)
#define tk_wall_coarse (time_coarse.wall)
extern timespec tk_wall, tk_mono_offset;
extern timezone kernel_timezone;
// The tick length in ns, as the time-base set-up measured it.
extern u32 tick_nsec;

// Conversions and the calendar (kernel/time/time.cpp).
void set_normalized_timespec(timespec *ts, s32 sec, s64 nsec);
timespec timespec_add_saturating(timespec a, timespec b);
timespec timespec_trunc(timespec ts, u32 gran);
timespec ns_to_timespec(s64 ns);
timeval ns_to_timeval(s64 ns);
long mktime(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
            unsigned int min, unsigned int sec);
void time_to_tm(long totalsecs, int offset, tm *result);

long sys_time(long *tloc);
long sys_stime(long *tptr);
long sys_gettimeofday(timeval *tv, timezone *tz);
long sys_settimeofday(timeval *tv, timezone *tz);
struct timex;
long sys_adjtimex(timex *txc);

// A time truncated to a granularity in ns (kernel/time.cpp).
timespec timespec_trunc(timespec t, unsigned gran);
// Readers.
void getnstimeofday(timespec *ts);
ktime ktime_get(void);
ktime ktime_get_real(void);
void ktime_get_ts(timespec *ts);
unsigned long get_seconds(void);
timespec current_kernel_time(void);
void getboottime(timespec *ts);

// Writers.
int do_settimeofday(const timespec *ts);
void timekeeping_boot_init(void);

// The persistent clock and the vDSO publisher (arch/powerpc/kernel/time.cpp).
void rtc_read_persistent_seconds(timespec *ts);
int rtc_write_persistent_seconds(timespec now);
void vdso_update_wall_time(timespec *wall, clocksource *cs, u32 mult);
void vdso_update_timezone(void);
}

// current_kernel_time in line, for the file times that every read and
// write of a pipe or file takes: no call, and no frame for it.
// On the one processor every writer holds the lock with interrupts off to
// its end, so a task never finds the count odd: the count read before and
// after the two words, compared.
static inline timespec current_kernel_time_inline(void) {
    u32 seq;
    timespec now;
    do {
        seq = time_seqlock.sequence;
        asm volatile("" ::: "memory");
        now = tk_wall_coarse;
    } while (read_seqretry(&time_seqlock, seq));
    return now;
}
