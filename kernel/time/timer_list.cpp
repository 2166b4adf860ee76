// The timer list report: the high-resolution timer bases with their queued
// timers, the CPU's timer and tick state and the tick device, as the text
// of /proc/timer_list and on the console for SysRq.
#include <xumel/fs.h>
#include <xumel/hrtimer.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/errno.h>
#include <xumel/kallsyms.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>
#include <xumel/stdarg.h>

#include "../hrtimer_internal.h"
#include "tick_internal.h"

// To the sequential file, or to the log when there is none.
__printf(2, 3) static void tl_printf(seq_file *m, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (m) {
        // Each call formats at most 127 characters plus the terminator; longer text is cut. The
        // callers therefore build a report line from several short calls.
        char line[128];
        vsnprintf(line, sizeof(line), fmt, ap);
        seq_puts(m, line);
    } else {
        vprintk(fmt, ap);
    }
    va_end(ap);
}

// Just the symbol's name is asked for, so the three null arguments decline the lookup's other
// results. An address that no symbol covers, such as that of a timer inside allocated memory, is
// printed as a number in angle brackets.
static void tl_print_name(seq_file *m, const void *addr) {
    char name[KSYM_NAME_LEN];
    if (symbol_lookup_address((unsigned long)addr, nullptr, nullptr, nullptr, name))
        tl_printf(m, "%s", name);
    else
        tl_printf(m, "<%p>", addr);
}

// The n-th queued timer of the base, copied under the lock; false past
// the last. The walk starts again from the earliest timer every time, so
// that nothing is printed with the lock held.
static bool tl_timer_copy(hrtimer_clock_base *base, int n, hrtimer *copy, hrtimer **addr) {
    // The guard lasts until the return, so finding the node and copying the whole timer form one
    // step that no queueing or removal under this lock can split.
    irq_spin_guard g(&base->cpu_base->lock);
    // The base keeps its earliest timer at hand, so n = 0 needs no walk; n = 2 takes two steps
    // along the tree's order.
    rb_tree_node *node = base->first;
    for (int i = 0; node && i < n; i++)
        node = rb_next(node);
    // An empty base and an n past the last timer both end here, with copy and addr left untouched.
    if (!node)
        return false;
    *addr = rb_entry(node, hrtimer, node);
    *copy = **addr;
    return true;
}

static void tl_print_base(seq_file *m, hrtimer_clock_base *base, s64 now) {
    tl_printf(m, "  .base:       %p\n", base);
    tl_printf(m, "  .index:      %d\n", base->index);
    tl_printf(m, "  .resolution: %Lu nsecs\n", (unsigned long long)ktime_to_ns(base->resolution));
    tl_printf(m, "  .get_time:   ");
    tl_print_name(m, (const void *)base->get_time);
    tl_printf(m, "\n");
    tl_printf(m, "  .offset:     %Lu nsecs\n", (unsigned long long)ktime_to_ns(base->offset));
    tl_printf(m, "active timers:\n");
    hrtimer copy, *addr;
    // The lock is free between calls, so timers may come and go while the list is printed, and a
    // position may then hold a different timer than before. Three queued timers cost 0 + 1 + 2
    // steps, and the call that ends the loop 3 more.
    for (int n = 0; tl_timer_copy(base, n, &copy, &addr); n++) {
        tl_printf(m, " #%d: ", n);
        // addr serves just as a number to print: once the lock is released the timer may be gone,
        // so everything else is taken from the copy.
        tl_print_name(m, addr);
        tl_printf(m, ", ");
        tl_print_name(m, (const void *)copy.function);
        tl_printf(m, ", S:%02lx\n", copy.state);
        // The timer may fire anywhere between the soft and the hard expiry. With now = 1000, soft
        // = 1500 and hard = 1800 the line reads "in 500 to 800"; the differences are signed, so an
        // expiry already past shows as negative.
        s64 soft = ktime_to_ns(copy.soft_expires), hard = ktime_to_ns(copy.expires);
        tl_printf(m, " # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n",
                  (unsigned long long)soft, (unsigned long long)hard, (long long)(soft - now),
                  (long long)(hard - now));
    }
}

static void tl_print_cpu(seq_file *m, s64 now) {
    hrtimer_cpu_state *cpu_base = &hrtimer_cpu_base;
    tl_printf(m, "cpu: %d\n", 0);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        tl_printf(m, " clock %d:\n", i);
        tl_print_base(m, &cpu_base->clock_base[i], now);
    }
    // Names are padded to 15 columns to line up the colons: "expires_next" has 12 characters and
    // gets three spaces. count prints the same layout without the unit.
    auto time = [m](const char *name, s64 ns) {
        tl_printf(m, "  .%-15s: %Lu nsecs\n", name, (unsigned long long)ns);
    };
    auto count = [m](const char *name, unsigned long long v) {
        tl_printf(m, "  .%-15s: %Lu\n", name, v);
    };
    time("expires_next", ktime_to_ns(cpu_base->expires_next));
    count("hres_active", cpu_base->hres_active);
    count("nr_events", cpu_base->nr_events);
    count("nr_retries", cpu_base->nr_retries);
    count("nr_hangs", cpu_base->nr_hangs);
    time("max_hang_time", ktime_to_ns(cpu_base->max_hang_time));
    // The tick never stops: the idle fields stay zero.
    const tick_sched_state *ts = &tick_sched;
    count("nohz_mode", ts->nohz_mode);
    time("idle_tick", 0);
    count("tick_stopped", 0);
    count("idle_jiffies", 0);
    // These two counters are read from the tick state, unlike the literal zeros around them.
    count("idle_calls", ts->idle_calls);
    count("idle_sleeps", ts->idle_sleeps);
    time("idle_entrytime", 0);
    time("idle_waketime", 0);
    time("idle_exittime", 0);
    time("idle_sleeptime", 0);
    count("last_jiffies", 0);
    count("next_jiffies", 0);
    time("idle_expires", 0);
    tl_printf(m, "jiffies: %Lu\n", (unsigned long long)jiffies);
    tl_printf(m, "\n");
}

static void tl_print_tick_device(seq_file *m) {
    tick_device *td = &tick_cpu_device;
    clockevent_device *dev = td->evtdev;
    tl_printf(m, "Tick Device: mode:     %d\n", td->mode);
    tl_printf(m, "Per CPU device: %d\n", 0);
    tl_printf(m, "Clock Event Device: ");
    // Without a device the line is finished here, since everything below reads through dev; the
    // caller still prints its closing blank line.
    if (!dev) {
        tl_printf(m, "<NULL>\n");
        return;
    }
    tl_printf(m, "%s\n", dev->name);
    tl_printf(m, " max_delta_ns:   %lu\n", (unsigned long)dev->max_delta_ns);
    tl_printf(m, " min_delta_ns:   %lu\n", (unsigned long)dev->min_delta_ns);
    tl_printf(m, " mult:           %lu\n", (unsigned long)dev->mult);
    tl_printf(m, " shift:          %d\n", dev->shift);
    tl_printf(m, " mode:           %d\n", (int)dev->mode);
    tl_printf(m, " next_event:     %Ld nsecs\n", (long long)ktime_to_ns(dev->next_event));
    tl_printf(m, " set_next_event: ");
    tl_print_name(m, (const void *)dev->set_next_event);
    tl_printf(m, "\n");
    tl_printf(m, " set_mode:       ");
    tl_print_name(m, (const void *)dev->set_mode);
    tl_printf(m, "\n");
    tl_printf(m, " event_handler:  ");
    tl_print_name(m, (const void *)dev->event_handler);
    tl_printf(m, "\n");
}

static void timer_list_print(seq_file *m) {
    // The clock is read once, so every "in ... nsecs" distance in the report is measured from the
    // instant printed in its header.
    s64 now = ktime_to_ns(ktime_get());
    tl_printf(m, "Timer List Version: v0.5\n");
    tl_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
    tl_printf(m, "now at %Ld nsecs\n", (long long)now);
    tl_printf(m, "\n");
    tl_print_cpu(m, now);
    tl_print_tick_device(m);
    tl_printf(m, "\n");
}

// The show step of /proc/timer_list.
extern "C" int timer_list_show(seq_file *m, void *v) {
    // The sequential file runs the show step again with a larger buffer when the text did not fit,
    // so the report must stay free of side effects.
    timer_list_print(m);
    return 0;
}

// The null file sends each line to the log through tl_printf; the text is otherwise built exactly
// as for the proc file.
extern "C" void timer_list_print_console(void) { timer_list_print(nullptr); }

static int timer_list_open(inode *ino, file *f) { return single_open(f, timer_list_show, nullptr); }

// single_open allocates its own operations record, which single_release frees; the plain
// seq_release would leak it.
static const file_operations timer_list_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = timer_list_open,
    .release = single_release,
};

static int __init timer_list_proc_init(void) {
    // The null parent places the entry directly under /proc, readable by all and writable by none.
    return proc_create("timer_list", 0444, nullptr, &timer_list_fops) ? 0 : -ENOMEM;
}
device_initcall(timer_list_proc_init);
