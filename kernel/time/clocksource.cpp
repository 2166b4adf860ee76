// The clock-source registry: sources ordered by rating, the choice of the
// current one (the best rated, or the one named by "clocksource="), the
// jiffies source every system has, its control files, and the timecounter
// helpers.
#include <asm/page.h>
#include <xumel/bitops.h>
#include <xumel/clockchips.h>
#include <xumel/clocksource.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/mutex.h>
#include <xumel/printk.h>
#include <xumel/string.h>
#include <xumel/sysdev.h>
#include <xumel/time.h>

#include "tick_internal.h"

// Keeps clock sources on a list sorted by rating, best first. Registration, removal, a rating
// change and a write to the control file each rerun clocksource_pick under clocksource_list_lock;
// it takes the head of the list unless the override names another usable source, and tells
// timekeeping only when the choice differs. Until clocksource_boot_done has run, sources just
// queue up and nothing is picked. The timecounter functions stand apart: they turn a wrapping
// cycle counter into a running nanosecond count and take no lock, so callers must serialize them.
static u64 jiffies_read(clocksource *cs) { return (u32)jiffies; }

extern "C" {
clocksource jiffies_clocksource = {
    .cs_name = "jiffies",
    .cs_rating = 1,
    .cs_read = jiffies_read,
    .cs_mask = 0xffffffff,
    .cs_mult = (u32)NSEC_PER_MSEC << 8, // one jiffy in ns, shifted by 8
    .cs_shift = 8,
};

clocksource *clocksource_current;
char clocksource_override[CLOCKSOURCE_NAME_LEN];
int clocksource_boot_finished;
}

static LIST_HEAD(clocksource_rated_list);
static DEFINE_MUTEX(clocksource_list_lock);

extern "C" clocksource *clocksource_fallback(void) { return &jiffies_clocksource; }

// After the last entry rated at least as high: equal ratings keep their
// registration order.
static void clocksource_enqueue(clocksource *cs) {
    // Starting at the list head puts a source rated above the rest first. With 300, 200, 200
    // listed, a new 200 goes last and a new 400 goes first.
    list_head *at = &clocksource_rated_list;
    clocksource *pos;
    list_for_each_entry(pos, &clocksource_rated_list, cs_link) {
        if (pos->cs_rating >= cs->cs_rating)
            at = &pos->cs_link;
    }
    list_add(&cs->cs_link, at);
}

// The longest time between two reads that neither overflows the 64-bit
// product nor wraps the counter, less 1/32 for safety.
static u64 clocksource_max_idle(const clocksource *cs) {
    int log2_mult = cs->cs_mult ? fls(cs->cs_mult) - 1 : 0;
    // mult is below 2^(log2_mult + 1), so this many cycles times mult stays below 2^63. For the
    // jiffies source mult is 256,000,000 and log2_mult is 27, giving 2^35 cycles, which the 32-bit
    // mask then cuts to 4294967295.
    u64 max_cycles = 1ULL << (63 - (log2_mult + 1));
    if (max_cycles > cs->cs_mask)
        max_cycles = cs->cs_mask;
    u64 max_ns = (max_cycles * cs->cs_mult) >> cs->cs_shift;
    // For jiffies this leaves about 48.2 of the 49.7 days the counter takes to wrap.
    return max_ns - (max_ns >> 5);
}

// The caller holds clocksource_list_lock. With an empty list the current source stays as it is.
extern "C" void clocksource_pick(void) {
    if (!clocksource_boot_finished || list_empty(&clocksource_rated_list))
        return;
    clocksource *best = list_entry(clocksource_rated_list.next, clocksource, cs_link);
    clocksource *cs;
    list_for_each_entry(cs, &clocksource_rated_list, cs_link) {
        if (strcmp(cs->cs_name, clocksource_override))
            continue;
        // In oneshot mode a source without CS_FLAG_HRES_VALID cannot drive the tick, so the
        // override is refused and the best rated source stands.
        if (!(cs->cs_flags & CS_FLAG_HRES_VALID) && tick_in_oneshot_mode()) {
            printk(KERN_WARNING "Override clocksource %s is not HRT compatible. "
                                "Cannot switch while in HRT/NOHZ mode\n",
                   cs->cs_name);
            // Clearing the name keeps later picks from matching it and warning again.
            clocksource_override[0] = 0;
        } else {
            best = cs;
        }
        break;
    }
    if (best != clocksource_current) {
        printk(KERN_INFO "Switching to clocksource %s\n", best->cs_name);
        clocksource_current = best;
        timekeeping_source_changed(best);
    }
}

extern "C" int clocksource_register(clocksource *cs) {
    // The limit comes from mult, shift and mask, so these must be filled in before registration.
    cs->cs_max_idle_ns = clocksource_max_idle(cs);
    mutex_guard g(&clocksource_list_lock);
    // The flag has to be set before clocksource_pick runs, as the pick tests it for an override.
    if (cs->cs_flags & CS_FLAG_CONTINUOUS)
        cs->cs_flags |= CS_FLAG_HRES_VALID;
    clocksource_enqueue(cs);
    clocksource_pick();
    return 0;
}

extern "C" void clocksource_unregister(clocksource *cs) {
    mutex_guard g(&clocksource_list_lock);
    list_del(&cs->cs_link);
    clocksource_pick();
}

extern "C" void clocksource_change_rating(clocksource *cs, int rating) {
    mutex_guard g(&clocksource_list_lock);
    // The source leaves the list before its rating changes and is then queued anew; changing the
    // rating in place would break the sorted order the pick relies on.
    list_del(&cs->cs_link);
    cs->cs_rating = rating;
    clocksource_enqueue(cs);
    clocksource_pick();
}

extern "C" void clocksources_resume_all(void) {
    mutex_guard g(&clocksource_list_lock);
    clocksource *cs;
    list_for_each_entry(cs, &clocksource_rated_list, cs_link) {
        if (cs->cs_resume)
            cs->cs_resume();
    }
}

extern "C" void clocksource_mark_unreliable(clocksource *cs) {}

extern "C" int jiffies_clocksource_register(void) {
    return clocksource_register(&jiffies_clocksource);
}

extern "C" int clocksource_boot_done(void) {
    mutex_guard g(&clocksource_list_lock);
    // The fallback becomes current first, so the pick reports a switch only if some other source
    // wins over jiffies.
    clocksource_current = clocksource_fallback();
    clocksource_boot_finished = 1;
    clocksource_pick();
    return 0;
}

extern "C" long clocksource_current_show(char *buf) {
    mutex_guard g(&clocksource_list_lock);
    return scnprintf(buf, PAGE_SIZE, "%s\n", clocksource_current ? clocksource_current->cs_name : "");
}

extern "C" long clocksource_current_store(const char *buf, size_t count) {
    // A count equal to the buffer size is refused as well, which leaves room for the closing zero.
    if (count >= CLOCKSOURCE_NAME_LEN)
        return -EINVAL;
    size_t len = count;
    // A trailing newline, as echo writes, would keep strcmp from matching. The full count is still
    // returned, so the writer does not send the newline again.
    if (len && buf[len - 1] == '\n')
        len--;
    mutex_guard g(&clocksource_list_lock);
    memcpy(clocksource_override, buf, len);
    clocksource_override[len] = 0;
    // A name that matches no source is accepted and kept; the best rated source is used until one
    // with that name registers.
    clocksource_pick();
    return (long)count;
}

extern "C" long clocksource_available_show(char *buf) {
    mutex_guard g(&clocksource_list_lock);
    bool hres_only = tick_in_oneshot_mode();
    long n = 0;
    clocksource *cs;
    list_for_each_entry(cs, &clocksource_rated_list, cs_link) {
        // In oneshot mode, sources the pick would refuse as an override are left out.
        if (hres_only && !(cs->cs_flags & CS_FLAG_HRES_VALID))
            continue;
        // One byte less than the space left is offered, so the newline after the loop still fits
        // on a full page.
        n += scnprintf(buf + n, PAGE_SIZE - n - 1, "%s ", cs->cs_name);
    }
    n += scnprintf(buf + n, PAGE_SIZE - n, "\n");
    return n;
}

// Only stores the name; the picks made later in boot act on it. Returning 1 marks the option as
// handled.
static int boot_override_clocksource(char *str) {
    mutex_guard g(&clocksource_list_lock);
    if (str)
        strlcpy(clocksource_override, str, sizeof(clocksource_override));
    return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int boot_override_clock(char *str) {
    if (!strcmp(str, "pmtmr")) {
        printk("Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm.\n");
        return boot_override_clocksource((char *)"acpi_pm");
    }
    printk("Warning! clock= boot option is deprecated. Use clocksource=xyz\n");
    return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

extern "C" void timecounter_init(timecounter *tc, const cycle_counter *cc, u64 start_ns) {
    tc->tc_counter = cc;
    tc->tc_last_cycles = cc->cc_read(cc);
    tc->tc_nsec = start_ns;
}

extern "C" u64 timecounter_read(timecounter *tc) {
    const cycle_counter *cc = tc->tc_counter;
    u64 now = cc->cc_read(cc);
    // The mask makes the difference right across one wrap: with mask 0xff, last 250 and now 4,
    // delta is 10. A longer gap loses whole wraps, so the counter must be read at least once per
    // wrap.
    u64 delta = (now - tc->tc_last_cycles) & cc->cc_mask;
    tc->tc_nsec += clocksource_cyc2ns(delta, cc->cc_mult, cc->cc_shift);
    tc->tc_last_cycles = now;
    return tc->tc_nsec;
}

// A stamp more than half the counter behind is taken as older, not as one
// almost a full wrap ahead.
extern "C" u64 timecounter_cyc2time(const timecounter *tc, u64 stamp) {
    const cycle_counter *cc = tc->tc_counter;
    u64 delta = (stamp - tc->tc_last_cycles) & cc->cc_mask;
    // With mask 0xff, last 100 and stamp 90, delta is 246, above 127, so the stamp is taken as 10
    // cycles earlier.
    if (delta > cc->cc_mask >> 1) {
        delta = (tc->tc_last_cycles - stamp) & cc->cc_mask;
        return tc->tc_nsec - clocksource_cyc2ns(delta, cc->cc_mult, cc->cc_shift);
    }
    return tc->tc_nsec + clocksource_cyc2ns(delta, cc->cc_mult, cc->cc_shift);
}

// Core initcalls run before fs initcalls, so jiffies is already on the list when the first pick is
// made.
core_initcall(jiffies_clocksource_register);
fs_initcall(clocksource_boot_done);

// The files of the one "clocksource" system device.
static ssize_t current_clocksource_show(sysdev_device *, sysdev_attribute *, char *buf) {
    return clocksource_current_show(buf);
}
static ssize_t current_clocksource_store(sysdev_device *, sysdev_attribute *, const char *buf,
                                         size_t count) {
    return clocksource_current_store(buf, count);
}
static ssize_t available_clocksource_show(sysdev_device *, sysdev_attribute *, char *buf) {
    return clocksource_available_show(buf);
}

static SYSDEV_ATTR(current_clocksource, 0644, current_clocksource_show, current_clocksource_store);
static SYSDEV_ATTR(available_clocksource, 0444, available_clocksource_show, nullptr);

static sysdev_class clocksource_sysclass = {
    .name = "clocksource",
};

static sysdev_device clocksource_sysdev = {
    .id = 0,
    .cls = &clocksource_sysclass,
};

extern "C" int clocksource_sysfs_init(void) {
    // The first failure skips the remaining steps and is the value returned.
    int error = sysdev_class_register(&clocksource_sysclass);
    if (!error)
        error = sysdev_register(&clocksource_sysdev);
    if (!error)
        error = sysdev_create_file(&clocksource_sysdev, &attr_current_clocksource);
    if (!error)
        error = sysdev_create_file(&clocksource_sysdev, &attr_available_clocksource);
    return error;
}
device_initcall(clocksource_sysfs_init);
