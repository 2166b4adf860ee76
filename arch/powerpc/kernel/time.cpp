// The time base and the decrementer: frequencies from the device tree and
// the conversion factors, the "timebase" clock source, the "decrementer"
// clock-event device and its interrupt, busy waits, the scheduler clock,
// calendar conversion for the board's clock, the persistent clock and the
// time fields of the vDSO data page.
#include <asm/irq.h>
#include <asm/machdep.h>
#include <asm/reg.h>
#include <asm/time.h>
#include <asm/vdso.h>
#include <xumel/clockchips.h>
#include <xumel/clocksource.h>
#include <xumel/delay.h>
#include <xumel/export.h>
#include <xumel/interrupt.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/math64.h>
#include <xumel/of.h>
#include <xumel/printk.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/time.h>

#include "vdso_internal.h"
#include "time_internal.h"
#include "irq_internal.h"

extern "C" {
// Remains in force when a board's calibrate_decr hook stores no frequency of its own.
u32 timebase_freq = 125000000;
unsigned long ppc_proc_freq = 1000000000;
EXPORT_KSYM(ppc_proc_freq);
unsigned long loops_per_jiffy;
EXPORT_KSYM(loops_per_jiffy);
u32 tb_ticks_per_sec, tb_ticks_per_jiffy, tb_ticks_per_usec, tb_to_us;
EXPORT_KSYM(tb_ticks_per_sec);
EXPORT_KSYM(tb_ticks_per_jiffy);
EXPORT_KSYM(tb_ticks_per_usec);
u64 tb_ns_scale;
unsigned int tb_ns_shift;
u32 boot_timebase;
u64 tb_last_jiffy, ticklen_to_xsec, tb_to_xsec;
u64 last_tick_len;
long timezone_offset;
EXPORT_KSYM(timezone_offset);

// The one CPU's decrementer block.
u8 decrementer_perf_pending;
clockevent_device decrementer_tick_device;
// Time base value at which the next event is due; timer_interrupt compares it with the current
// time to tell an early interrupt from a due one.
u64 decrementer_next_tb;
}

static const unsigned long decrementer_cpu_mask = 1; // CPU 0

extern "C" u64 timebase_read64(clocksource *cs) { return get_tb(); }

extern "C" {
clocksource timebase_clocksource = {
    .cs_name = "timebase",
    .cs_rating = 400,
    .cs_read = timebase_read64,
    .cs_mask = ~0ULL,
    .cs_shift = 22,
    .cs_flags = CS_FLAG_CONTINUOUS,
};
}

// Incomplete until time_init fills in mult, shift and the delta limits; decrementer_register then
// copies it whole into the live device.
static clockevent_device decrementer_template = {
    .name = "decrementer",
    .features = CLOCK_EVT_FEAT_ONESHOT,
    .rating = 200,
    .irq = 0,
    .set_next_event = decrementer_set_next,
    .set_mode = decrementer_set_mode,
};

// Spin at low priority, back at medium before returning.
static inline void spin_low_priority() { asm volatile("or 1,1,1" ::: "memory"); }
static inline void spin_medium_priority() { asm volatile("or 2,2,2" ::: "memory"); }

extern "C" void __delay(unsigned long ticks) {
    u32 start = get_tbl();
    spin_low_priority();
    // The unsigned 32-bit difference stays right when the low word wraps: from 0xfffffff0 to 0x10
    // is 0x20 ticks.
    while ((u32)(get_tbl() - start) < ticks)
        ;
    spin_medium_priority();
}
EXPORT_KSYM(__delay);

// The product is cut to 32 bits, so at 125 ticks per microsecond a wait must stay below about 34
// seconds. It depends on time_init having set the factor.
extern "C" void udelay(unsigned long usecs) { __delay((u32)(usecs * tb_ticks_per_usec)); }
EXPORT_KSYM(udelay);

// __delay counts time base ticks, not loop passes, so a jiffy's ticks serve as its loop count;
// time_init must have run.
extern "C" void delay_calibrate(void) { loops_per_jiffy = tb_ticks_per_jiffy; }

// High 64 bits of a 64 x 64 product.
extern "C" __noinline u64 mulhdu(u64 a, u64 b) {
    u64 al = (u32)a, ah = a >> 32, bl = (u32)b, bh = b >> 32;
    u64 ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    // Sums the three parts that meet at bit 32. Three 32-bit values cannot overflow 64 bits, and
    // the carry reaches the result through mid >> 32.
    u64 mid = (ll >> 32) + (u32)lh + (u32)hl;
    return hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

// (a:b:c:d, most significant first) / divisor, one word at a time.
extern "C" div_result div128_by_u32(u32 a, u32 b, u32 c, u32 d, u32 divisor) {
    u32 words[4] = { a, b, c, d }, q[4];
    u64 rem = 0;
    for (int i = 0; i < 4; i++) {
        // Long division: the remainder is below the divisor, so each quotient digit fits in one
        // word. The divisor must not be 0.
        u64 n = (rem << 32) | words[i];
        u32 r = __div64_32(&n, divisor);
        q[i] = (u32)n;
        rem = r;
    }
    return { ((u64)q[0] << 32) | q[1], ((u64)q[2] << 32) | q[3] };
}

// f with (in x f) >> 32 close to out, built from the top bit down.
extern "C" u32 scale_factor_find(u32 in, u32 out) {
    u32 f = 0;
    for (u32 bit = 0x80000000u; bit; bit >>= 1) {
        u32 t = f | bit;
        // Keeps a bit only while the scaled result stays below out, which leaves the largest such
        // f. For 125000000 to 1000000 that is 34359738, as 2^32 / 125 is 34359738.37.
        if ((u32)(((u64)in * t) >> 32) < out)
            f = t;
    }
    // f + 1 reaches out, and the low word is its excess. It is taken when that is at most half of
    // in; in the example the excess is 79000000, above 62500000, so f stays.
    if ((u32)((u64)in * (f + 1)) <= in / 2)
        return f + 1;
    return f;
}

extern "C" u64 timebase_sched_clock_ns(void) { return tb_sched_clock_ns(); }

// The low word of the last of `cells` cells of a frequency property.
static bool cpu_node_freq_get(const char *name, int cells, u32 *val) {
    of_node *cpu = of_find_node_by_type(nullptr, "cpu");
    if (!cpu)
        return false;
    int len;
    const u32 *p = (const u32 *)of_get_property(cpu, name, &len);
    bool found = p && len >= cells * 4;
    if (found)
        *val = p[cells - 1];
    // The node is released only after the value has been copied out of its property.
    of_node_put(cpu);
    return found;
}

extern "C" void timebase_calibrate(void) {
    u32 v;
    timebase_freq = 125000000;
    // The two-cell property is tried first and the one-cell one only when it is missing or too
    // short.
    if (cpu_node_freq_get("ibm,extended-timebase-frequency", 2, &v) ||
        cpu_node_freq_get("timebase-frequency", 1, &v))
        timebase_freq = v;
    else
        printk(KERN_ERR "WARNING: Estimating decrementer frequency (not found)\n");
    ppc_proc_freq = 1000000000;
    if (cpu_node_freq_get("ibm,extended-clock-frequency", 2, &v) ||
        cpu_node_freq_get("clock-frequency", 1, &v))
        ppc_proc_freq = v;
    else
        printk(KERN_ERR "WARNING: Estimating processor frequency (not found)\n");
}

extern "C" int decrementer_set_next(unsigned long delta, clockevent_device *dev) {
    // The deadline is taken before the register is loaded, so when the count runs out the time
    // base has reached it and timer_interrupt does not treat the interrupt as early.
    decrementer_next_tb = get_tb() + delta;
    mtspr(SPRN_DEC, delta);
    return 0;
}

extern "C" void decrementer_set_mode(clock_event_mode mode, clockevent_device *dev) {
    if (mode == CLOCK_EVT_MODE_ONESHOT)
        return;
    // Outside one-shot mode the event is pushed a full period away.
    decrementer_next_tb = get_tb() + DECREMENTER_MAX;
    mtspr(SPRN_DEC, DECREMENTER_MAX);
}

extern "C" void perf_pending_kick_decrementer(void) {
    decrementer_perf_pending = 1;
    mtspr(SPRN_DEC, 1);
}

extern "C" void timer_interrupt(exception_frame *frame) {
    // Starts a full period at once; the early path below or a handler that arms a new event
    // replaces it with a shorter count.
    mtspr(SPRN_DEC, DECREMENTER_MAX);
    u64 now = get_tb();
    if (decrementer_next_tb > now) {
        // Early, or the event lies beyond one decrementer period.
        if (decrementer_next_tb - now < (1ULL << 31))
            mtspr(SPRN_DEC, (u32)(decrementer_next_tb - now));
        return;
    }
    // The previous frame is kept and put back at the end, so an interrupt that nests in another
    // leaves the outer one's frame in place.
    exception_frame *old = set_irq_regs(frame);
    __irq_enter_account();
    if (decrementer_perf_pending) {
        decrementer_perf_pending = 0;
        perf_run_pending_work();
    }
    clockevent_device *dev = &decrementer_tick_device;
    // No handler is set until the device has been registered, yet time_init enables the interrupt
    // before that.
    if (dev->event_handler)
        dev->event_handler(dev);
    __irq_exit_run_softirqs();
    set_irq_regs(old);
}
EXPORT_KSYM(timer_interrupt);

static void decrementer_register(void) {
    clockevent_device *dev = &decrementer_tick_device;
    *dev = decrementer_template;
    dev->cpumask = &decrementer_cpu_mask;
    printk(KERN_DEBUG "clockevent: %s mult[%lx] shift[%d] cpu[%d]\n", dev->name,
           (unsigned long)dev->mult, dev->shift, 0);
    clockevents_register_device(dev);
}

extern "C" void time_init(void) {
    // A board hook replaces the device tree lookup. The factors below derive from timebase_freq,
    // so it must be final here.
    if (ppc_md.calibrate_decr)
        ppc_md.calibrate_decr();
    else
        timebase_calibrate();
    printk(KERN_DEBUG "time_init: decrementer frequency = %lu.%.6lu MHz\n",
           (unsigned long)timebase_freq / 1000000, (unsigned long)timebase_freq % 1000000);
    printk(KERN_DEBUG "time_init: processor frequency   = %lu.%.6lu MHz\n",
           ppc_proc_freq / 1000000, ppc_proc_freq % 1000000);
    tb_last_jiffy = get_tb();

    tb_ticks_per_usec = timebase_freq / 1000000;
    tb_ticks_per_sec = timebase_freq;
    tb_ticks_per_jiffy = timebase_freq / HZ;
    tb_to_us = scale_factor_find(timebase_freq, 1000000);

    // Rounded up: 33333333 Hz with HZ 1000 gives 33333 ticks per jiffy, or 999990.01 ns, stored as
    // 999991.
    tick_nsec = (u32)div_u64((u64)NSEC_PER_SEC * tb_ticks_per_jiffy + timebase_freq - 1,
                             timebase_freq);
    last_tick_len = (u64)tick_nsec << 32;

    // 0.64 fixed-point factors for the vDSO's 2^-20 s units, less one xsec
    // per 2^31 ticks so that the user clock never runs ahead.
    u64 top = (1ULL << 51) - timebase_freq;
    div_result r = div128_by_u32((u32)(top >> 32), (u32)top, 0, 0, tb_ticks_per_jiffy * 1024);
    // The second division takes the full 128-bit quotient of the first, because the combined
    // divisor would not fit in 32 bits.
    r = div128_by_u32((u32)(r.result_high >> 32), (u32)r.result_high,
                      (u32)(r.result_low >> 32), (u32)r.result_low, NSEC_PER_SEC);
    ticklen_to_xsec = r.result_low;
    // The result is about 2^84 / timebase_freq, the xsecs per tick as a 0.64 fraction. The shift
    // loses no bits only while tick_nsec is below 2^21, as 1000000 at HZ 1000 is.
    tb_to_xsec = mulhdu(last_tick_len << 11, ticklen_to_xsec);

    // Scheduler clock: ns = high64(ticks x scale) << shift.
    r = div128_by_u32(0, NSEC_PER_SEC, 0, 0, tb_ticks_per_sec);
    u64 scale = r.result_low;
    unsigned int shift = 0;
    // Moves the whole nanoseconds per tick into the fraction, one bit at a time. At 125 MHz the
    // quotient is 8 with fraction 0; four passes give scale 2^63 and shift 4, and ticks / 2 x 16
    // is again 8 ns per tick.
    while (r.result_high) {
        scale = (scale >> 1) | (r.result_high << 63);
        r.result_high >>= 1;
        shift++;
    }
    tb_ns_scale = scale;
    tb_ns_shift = shift;
    boot_timebase = get_tbl();

    {
        time_write_guard g(&time_seqlock);
        if (timezone_offset) {
            // The sign turns because this field counts minutes west: an offset of 3600 seconds
            // becomes -60.
            kernel_timezone.tz_minuteswest = -timezone_offset / 60;
            kernel_timezone.tz_dsttime = 0;
        }
        vdso_data_page *vd = &vdso_data_store;
        vd->tb_orig_stamp = tb_last_jiffy;
        vd->tb_update_count = 0;
        vd->tb_ticks_per_sec = tb_ticks_per_sec;
        vd->stamp_xsec = (u64)tk_wall.tv_sec << 20;
        vd->tb_to_xs = tb_to_xsec;
    }

    // Status bits are cleared by writing ones. This precedes the enable, so that a stale
    // decrementer status does not interrupt at once; the plain write to TCR leaves its other
    // enables off.
    mtspr(SPRN_TSR, TSR_ENW | TSR_WIS | TSR_DIS | TSR_FIS);
    mtspr(SPRN_TCR, TCR_DIE);

    clocksource *cs = &timebase_clocksource;
    // Rounded to the nearest: 125 MHz gives 8 x 2^22 = 33554432. It must be set before the source
    // is registered.
    cs->cs_mult = (u32)div_u64(((u64)NSEC_PER_SEC << cs->cs_shift) + tb_ticks_per_sec / 2,
                               tb_ticks_per_sec);
    if (clocksource_register(cs))
        printk(KERN_ERR "clocksource: %s is already registered\n", cs->cs_name);
    else
        printk(KERN_INFO "clocksource: %s mult[%x] shift[%d] registered\n", cs->cs_name,
               cs->cs_mult, cs->cs_shift);

    clockevent_device *t = &decrementer_template;
    t->shift = 32;
    // Lowers the shift until mult is not 0 in 32 bits. At 125 MHz the first pass gives 536870912;
    // at 1 GHz 2^32 is cut to 0, and shift 31 gives 2^31.
    for (;;) {
        t->mult = (u32)div_u64((u64)timebase_freq << t->shift, NSEC_PER_SEC);
        if (t->mult)
            break;
        t->shift--;
    }
    // The limits are converted with mult and shift, so they follow the loop.
    t->max_delta_ns = clockevent_delta2ns(DECREMENTER_MAX, t);
    t->min_delta_ns = clockevent_delta2ns(2, t);
    decrementer_register();
}

static const u8 month_days[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
static const u16 days_before_month[12] = { 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334 };

static bool leap_year(u32 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads the tables only, so any number of callers may convert at once.
extern "C" void to_tm(int tim, rtc_time *tm) {
    // Taken as unsigned, so times after 2038 convert too. 951782400 is day 11016; the years to
    // 2000 take 10957 and January 31, which leaves 28, the 29th of February.
    u32 t = (u32)tim;
    u32 day = t / 86400, hms = t % 86400;
    tm->tm_hour = hms / 3600;
    tm->tm_min = (hms % 3600) / 60;
    tm->tm_sec = (hms % 3600) % 60;

    u32 year = 1970;
    while (day >= (leap_year(year) ? 366u : 365u))
        day -= leap_year(year++) ? 366 : 365;
    tm->tm_year = (int)year;

    bool leap = leap_year(year);
    int mon = 0;
    for (;;) {
        u32 len = month_days[mon] + (mon == 1 && leap ? 1 : 0);
        if (day < len)
            break;
        day -= len;
        mon++;
    }
    // Months count from 1 and years are full here, unlike the usual rtc_time, so
    // rtc_write_persistent_seconds adjusts both before it calls the board.
    tm->tm_mon = mon + 1;
    tm->tm_mday = (int)day + 1;

    // Counts days from the start of year 1, where remainder 0 is a Sunday. 29 February 2000 is day
    // 730179, remainder 2, a Tuesday.
    u32 y = year - 1;
    u32 days = 365 * y + y / 4 - y / 100 + y / 400 + days_before_month[mon] + tm->tm_mday +
               (leap && mon > 1 ? 1 : 0);
    tm->tm_wday = (int)(days % 7);
}
EXPORT_KSYM(to_tm);

extern "C" int rtc_write_persistent_seconds(timespec now) {
    // A board without a settable clock counts as success.
    if (!ppc_md.set_rtc_time)
        return 0;
    rtc_time tm;
    to_tm((int)(now.tv_sec + timezone_offset + 1), &tm);
    tm.tm_mon -= 1;
    tm.tm_year -= 1900;
    return ppc_md.set_rtc_time(&tm);
}

extern "C" void rtc_read_persistent_seconds(timespec *ts) {
    static bool first = true;
    long secs = 0;
    ts->tv_nsec = 0;
    bool from_boot_hook = false;
    // The boot hooks run on the first call only. A boot time is local, so the offset just obtained
    // is subtracted; otherwise the board's clock is read, and with neither the time is 0.
    if (first) {
        first = false;
        if (ppc_md.time_init)
            timezone_offset = ppc_md.time_init();
        if (ppc_md.get_boot_time) {
            secs = (long)ppc_md.get_boot_time() - timezone_offset;
            from_boot_hook = true;
        }
    }
    if (!from_boot_hook && ppc_md.get_rtc_time) {
        rtc_time tm;
        memset(&tm, 0, sizeof(tm));
        ppc_md.get_rtc_time(&tm);
        secs = mktime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
    }
    if (secs < 0) {
        ts->tv_sec = 0;
        ts->tv_nsec = 0;
        return;
    }
    ts->tv_sec = (s32)secs;
}

// Inside the time write lock; the update counter is odd while the page changes.
extern "C" void vdso_update_wall_time(timespec *wall, clocksource *cs, u32 mult) {
    // The page's stamps and factor are in time base ticks, so another clock source leaves it
    // unchanged.
    if (cs != &timebase_clocksource)
        return;
    vdso_data_page *vd = &vdso_data_store;
    // Converts the clock source's factor to the scale of tb_to_xsec: 33554432 gives about 2^84 /
    // 125000000. The constant is rounded down, so the error is on the slow side.
    u64 factor = (u64)mult * 4611686018ULL; // 2^20 x 2^64 / 10^9 / 2^22 for shift 22
    u64 stamp_xsec = nsec_to_xsec((u32)wall->tv_nsec) + ((u64)wall->tv_sec << 20);
    vd->tb_update_count++;
    // The fences keep the page's stores between the two increments; without them a reader could
    // see an even count beside half-changed fields.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    vd->tb_orig_stamp = cs->cs_last_cycles;
    vd->stamp_xsec = stamp_xsec;
    vd->tb_to_xs = factor;
    vd->wtom_clock_sec = tk_mono_offset.tv_sec;
    vd->wtom_clock_nsec = tk_mono_offset.tv_nsec;
    vd->stamp_xtime_sec = wall->tv_sec;
    vd->stamp_xtime_nsec = wall->tv_nsec;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    vd->tb_update_count++;
}

extern "C" void vdso_update_timezone(void) {
    vdso_data_page *vd = &vdso_data_store;
    // Shares the counter with vdso_update_wall_time, so the two must not overlap: a second
    // increment from the other would make the count even in the middle of a change.
    vd->tb_update_count++;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    vd->tz_minuteswest = kernel_timezone.tz_minuteswest;
    vd->tz_dsttime = kernel_timezone.tz_dsttime;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    vd->tb_update_count++;
}
