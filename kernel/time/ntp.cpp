// The kernel half of the NTP clock discipline: the NTP state, the length of
// the next 1 ms interval that timekeeping follows, adjtimex, leap seconds
// at the end of the UTC day, and the RTC written about every 11 minutes.
// Everything here is guarded by time_seqlock.
#include <xumel/capability.h>
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/hrtimer.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/math64.h>
#include <xumel/printk.h>
#include <xumel/time.h>
#include <xumel/timer.h>
#include <xumel/timex.h>

#include "ntp_internal.h"
#include "tick_internal.h"

#define NTP_MAXERROR 16000000      // µs
#define NTP_MAXFREQ (500000LL << 32) // 500 ppm, ns per s << 32
#define NTP_PHASE_LIMIT 500000000LL  // ns
#define NTP_SLEW_US 500              // adjtime's most per second

static void rtc_sync_tick(unsigned long data);
static hrtimer_restart ntp_leap_timer_fire(hrtimer *timer);

extern "C" {
s32 ntp_status = STA_UNSYNC;
s32 ntp_state = TIME_OK;
s64 ntp_offset;
s64 ntp_freq;
s32 ntp_maxerror = NTP_MAXERROR;
s32 ntp_esterror = NTP_MAXERROR;
s32 ntp_constant = 2;
s32 ntp_tai;
s32 ntp_reftime;
s32 ntp_adjust;
s32 ntp_tick_usec = 10000;
u32 ntp_tick_nsec;
u64 ntp_tick_length_base;
u64 ntp_tick_length;
s64 ntp_tick_adj;
hrtimer ntp_leap_timer;
DEFINE_TIMER(rtc_sync_timer, rtc_sync_tick, 0, 0);
}

// x >> s rounded toward zero.
static inline s64 shift_right_trunc(s64 x, int s) { return x < 0 ? -((-x) >> s) : x >> s; }

static inline s64 ntp_clamp(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }

extern "C" void ntp_recompute_tick_length(void) {
    // 100,000 = 1000 ns per µs times 100 user ticks per second.
    s64 second = ((s64)ntp_tick_usec * 100000 << 32) + ntp_tick_adj + ntp_freq;
    s64 base = second / HZ;
    ntp_tick_nsec = (u32)(base >> 32);
    ntp_tick_length += (u64)(base - (s64)ntp_tick_length_base);
    ntp_tick_length_base = (u64)base;
}

extern "C" void ntp_second_tick(void) {
    ntp_maxerror += 500;
    if (ntp_maxerror > NTP_MAXERROR) {
        ntp_maxerror = NTP_MAXERROR;
        ntp_status |= STA_UNSYNC;
    }
    ntp_tick_length = ntp_tick_length_base;

    s64 delta = shift_right_trunc(ntp_offset, ntp_constant + 2);
    ntp_offset -= delta;
    ntp_tick_length += (u64)delta;

    if (!ntp_adjust)
        return;
    // The remaining µs of a second's slew, spread over its 1000 intervals,
    // are ns per interval.
    if (ntp_adjust > NTP_SLEW_US) {
        ntp_adjust -= NTP_SLEW_US;
        ntp_tick_length += (u64)NTP_SLEW_US << 32;
    } else if (ntp_adjust < -NTP_SLEW_US) {
        ntp_adjust += NTP_SLEW_US;
        ntp_tick_length -= (u64)NTP_SLEW_US << 32;
    } else {
        ntp_tick_length += (u64)((s64)ntp_adjust << 32);
        ntp_adjust = 0;
    }
}

extern "C" void ntp_reset(void) {
    ntp_adjust = 0;
    ntp_status |= STA_UNSYNC;
    ntp_maxerror = NTP_MAXERROR;
    ntp_esterror = NTP_MAXERROR;
    ntp_recompute_tick_length();
    ntp_tick_length = ntp_tick_length_base;
    ntp_offset = 0;
}

extern "C" void ntp_boot_init(void) {
    ntp_reset();
    hrtimer_init(&ntp_leap_timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    ntp_leap_timer.function = ntp_leap_timer_fire;
}

extern "C" void notify_cmos_timer(void) { mod_timer(&rtc_sync_timer, jiffies + 1); }

static hrtimer_restart ntp_leap_timer_fire(hrtimer *timer) {
    const char *notice = nullptr;
    hrtimer_restart res = HRTIMER_NORESTART;
    {
        time_write_guard g(&time_seqlock);
        switch (ntp_state) {
        case TIME_OK:
            break;
        case TIME_INS:
            wall_time_leap_step(-1);
            ntp_state = TIME_OOP;
            notice = KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n";
            hrtimer_set_expires(timer, ktime_add_ns(hrtimer_get_expires(timer), NSEC_PER_SEC));
            res = HRTIMER_RESTART;
            break;
        case TIME_DEL:
            wall_time_leap_step(1);
            ntp_tai--;
            ntp_state = TIME_WAIT;
            notice = KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n";
            break;
        case TIME_OOP:
            ntp_tai++;
            ntp_state = TIME_WAIT;
            [[fallthrough]];
        case TIME_WAIT:
            if (!(ntp_status & (STA_INS | STA_DEL)))
                ntp_state = TIME_OK;
            break;
        }
    }
    // Printed outside the time lock: the log's time stamps read the clock.
    if (notice)
        printk("%s", notice);
    return res;
}

static void rtc_sync_tick(unsigned long data) {
    timespec now;
    getnstimeofday(&now);
    int fail = 1;
    s32 off = now.tv_nsec - NSEC_PER_SEC / 2;
    if ((off < 0 ? -off : off) <= (s32)(ntp_tick_nsec / 2))
        fail = rtc_write_persistent_seconds(now);

    timespec next;
    next.tv_nsec = (NSEC_PER_SEC / 2 - NSEC_PER_MSEC / 2) - now.tv_nsec;
    if (next.tv_nsec <= 0)
        next.tv_nsec += NSEC_PER_SEC;
    next.tv_sec = fail ? 0 : 659;
    if (next.tv_nsec >= NSEC_PER_SEC) {
        next.tv_sec++;
        next.tv_nsec -= NSEC_PER_SEC;
    }
    mod_timer(&rtc_sync_timer, jiffies + timespec_to_jiffies(&next));
}

// The offset update of ADJ_OFFSET while the PLL runs; lock held.
static void ntp_offset_update(s64 off) {
    if (!(ntp_status & STA_NANO))
        off *= 1000;
    off = ntp_clamp(off, -NTP_PHASE_LIMIT, NTP_PHASE_LIMIT);

    s64 adj;
    if (ntp_status & STA_FREQHOLD) {
        ntp_status &= ~STA_MODE;
        ntp_reftime = tk_wall.tv_sec;
        adj = 0;
    } else {
        s64 secs = (s64)tk_wall.tv_sec - ntp_reftime;
        ntp_reftime = tk_wall.tv_sec;
        // The PLL term, formed unsigned: a product beyond 64 bits wraps and
        // is clamped below like any other.
        adj = (s64)((u64)(off * secs) << (24 - 2 * ntp_constant));
        ntp_status &= ~STA_MODE;
        if (secs >= 256 && ((ntp_status & STA_FLL) || secs > 2048)) {
            ntp_status |= STA_MODE;
            adj += (off << 30) / secs; // the FLL term
        }
    }
    ntp_freq = ntp_clamp(adj + ntp_freq, -NTP_MAXFREQ, NTP_MAXFREQ);
    ntp_offset = (off << 32) / 1000;
}

// Leap timer starts that the status change asks for; made once the time
// lock is released, since queueing a timer may read the clock.
struct leap_arm {
    bool start;
    ktime at;
};

// Arms the leap timer for the end of the UTC day of wall second s, when
// a leap second is asked for; lock held. The end is worked out in 64 bits:
// a day that ends past the largest time (2038-01-19 03:14:07), or a wall
// clock before 1970, has no end the timer can name, and is not armed (cut
// to 32 bits, the end fell below 0 and the leap was taken at once).
static void ntp_leap_arm(s32 s, leap_arm *arm) {
    s64 end;
    if (ntp_status & STA_INS) {
        ntp_state = TIME_INS;
        end = (s64)s - s % 86400 + 86400;
    } else if (ntp_status & STA_DEL) {
        ntp_state = TIME_DEL;
        end = (s64)s + 86400 - ((s64)s + 1) % 86400;
    } else {
        return;
    }
    if (s >= 0 && end <= KTIME_SEC_MAX)
        *arm = { true, ktime_set((s32)end, 0) };
}

static void ntp_status_update(const timex *txc, s32 s, leap_arm *arm) {
    if ((ntp_status & STA_PLL) && !(txc->status & STA_PLL)) {
        ntp_state = TIME_OK;
        ntp_status = STA_UNSYNC;
    }
    if (!(ntp_status & STA_PLL) && (txc->status & STA_PLL))
        ntp_reftime = tk_wall.tv_sec;
    ntp_status = (ntp_status & STA_RONLY) | (txc->status & ~STA_RONLY);

    switch (ntp_state) {
    case TIME_OK:
        ntp_leap_arm(s, arm);
        break;
    case TIME_INS:
    case TIME_DEL:
        ntp_state = TIME_OK;
        ntp_leap_arm(s, arm);
        break;
    case TIME_WAIT:
        if (!(ntp_status & (STA_INS | STA_DEL)))
            ntp_state = TIME_OK;
        else
            ntp_leap_arm(s, arm);
        break;
    case TIME_OOP:
        *arm = { true, hrtimer_get_expires(&ntp_leap_timer) };
        break;
    }
}

static void ntp_modes_apply(timex *txc, s32 s, leap_arm *arm) {
    u32 modes = txc->modes;
    if (modes & ADJ_STATUS)
        ntp_status_update(txc, s, arm);
    if (modes & ADJ_NANO)
        ntp_status |= STA_NANO;
    if (modes & ADJ_MICRO)
        ntp_status &= ~STA_NANO;
    if (modes & ADJ_FREQUENCY)
        ntp_freq = ntp_clamp((s64)txc->freq * 65536000, -NTP_MAXFREQ, NTP_MAXFREQ);
    if (modes & ADJ_MAXERROR)
        ntp_maxerror = txc->maxerror;
    if (modes & ADJ_ESTERROR)
        ntp_esterror = txc->esterror;
    if (modes & ADJ_TIMECONST) {
        s32 c = txc->constant;
        if (!(ntp_status & STA_NANO))
            c += 4;
        ntp_constant = (s32)ntp_clamp(c, 0, 10);
    }
    if ((modes & ADJ_TAI) && txc->constant > 0)
        ntp_tai = txc->constant;
    if ((modes & ADJ_OFFSET) && (ntp_status & STA_PLL))
        ntp_offset_update(txc->offset);
    if (modes & ADJ_TICK)
        ntp_tick_usec = txc->tick;
    if (modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
        ntp_recompute_tick_length();
}

extern "C" int adjtimex_apply(timex *txc) {
    u32 modes = txc->modes;
    if (modes & ADJ_ADJTIME) {
        if (!(modes & ADJ_OFFSET))
            return -EINVAL;
        if (!(modes & ADJ_NANO) && !capable(PRIV_SET_TIME))
            return -EPERM;
    } else if (modes) {
        if (!capable(PRIV_SET_TIME))
            return -EPERM;
        if ((modes & ADJ_TICK) && (txc->tick < 9000 || txc->tick > 11000))
            return -EINVAL;
        if ((modes & ADJ_STATUS) && ntp_state != TIME_OK)
            hrtimer_cancel(&ntp_leap_timer);
    }

    timespec ts;
    getnstimeofday(&ts);
    leap_arm arm = { false, {} };
    int result;
    {
        time_write_guard g(&time_seqlock);
        if (modes & ADJ_ADJTIME) {
            s32 old = ntp_adjust;
            if (!(modes & ADJ_NANO)) {
                ntp_adjust = txc->offset;
                ntp_recompute_tick_length();
            }
            txc->offset = old;
        } else {
            if (modes)
                ntp_modes_apply(txc, ts.tv_sec, &arm);
            s64 off = shift_right_trunc(ntp_offset * 1000, 32);
            if (!(ntp_status & STA_NANO))
                off /= 1000;
            txc->offset = (s32)off;
        }

        result = ntp_state;
        if (ntp_status & (STA_UNSYNC | STA_CLOCKERR))
            result = TIME_ERROR;

        s64 f = ntp_freq < 0 ? -ntp_freq : ntp_freq;
        f = (s64)(((u64)(f >> 19) * 34359739) >> 32);
        txc->freq = (s32)(ntp_freq < 0 ? -f : f);
        txc->maxerror = ntp_maxerror;
        txc->esterror = ntp_esterror;
        txc->status = ntp_status;
        txc->constant = ntp_constant;
        txc->precision = 1;
        txc->tolerance = 32768000; // 500 ppm << 16
        txc->tick = ntp_tick_usec;
        txc->tai = ntp_tai;
        txc->ppsfreq = txc->jitter = txc->shift = txc->stabil = 0;
        txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
        txc->time.tv_sec = ts.tv_sec;
        txc->time.tv_usec = (ntp_status & STA_NANO) ? ts.tv_nsec : ts.tv_nsec / 1000;
    }
    if (arm.start)
        hrtimer_start(&ntp_leap_timer, arm.at, HRTIMER_MODE_ABS);
    notify_cmos_timer();
    return result;
}

// "ntp_tick_adj=N": N ns more in every second.
static int __init ntp_tick_adj_setup(char *str) {
    ntp_tick_adj = (s64)((u64)(s64)simple_strtol(str, nullptr, 0) << 32);
    return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);
