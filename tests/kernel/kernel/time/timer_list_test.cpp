// The timer list report: its sections in order, the queued timers of each
// base with their names and expiries, the tick device, and the same text
// on the console.
#include <tests/kernel/framework/proc_tree.h>
#include <kernel/hrtimer_internal.h>
#include <kernel/time/tick_internal.h>
#include <xumel/cmdline.h>
#include <xumel/fs.h>
#include <xumel/hrtimer.h>
#include <xumel/kernel.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include "time_wait.h"
#include <arch/powerpc/kernel/time_internal.h>

// Shared by the cases that read the report directly. Each report_take() overwrites it, so a
// pointer into an earlier report must not be used after the next call.
static char report[8192];

// Runs timer_list_show over a seq_file set up on the static buffer, without going through /proc.
// The size passed is one less than the array, which leaves room for the terminator even when the
// buffer is full.
static const char *report_take(void) {
    seq_file m;
    seq_buffer_init(&m, report, sizeof(report) - 1);
    timer_list_show(&m, nullptr);
    report[m.count] = '\0';
    return report;
}

// The report prints the names of this function and of tl_probe, so renaming either means changing
// the text timer_list_queued looks for.
static hrtimer_restart tl_noop(hrtimer *) { return HRTIMER_NORESTART; }
static hrtimer tl_probe;

static void timer_list_sections(xtest *t) {
    run_for(5); // high-resolution mode with its tick timer
    const char *r = report_take();
    // Fixed text only: values that vary, such as times and counts, fall in the gaps between
    // pieces. A piece that spans two lines also proves that nothing is printed between them.
    static const char *const in_order[] = {
        "Timer List Version: v0.5\nHRTIMER_MAX_CLOCK_BASES: 2\nnow at ",
        " nsecs\n\ncpu: 0\n clock 0:\n  .base:       ",
        "  .index:      0\n  .resolution: 1 nsecs\n  .get_time:   ktime_get_real\n",
        "  .offset:     ",
        "active timers:\n clock 1:\n", // nothing queued on the real-time clock
        "  .index:      1\n",
        "  .get_time:   ktime_get\n",
        "active timers:\n #0: ",
        ", sched_tick_timer_fn, S:01\n # expires at ",
        "  .expires_next   : ",
        "  .hres_active    : 1\n  .nr_events      : ",
        "  .nohz_mode      : 0\n  .idle_tick      : 0 nsecs\n  .tick_stopped   : 0\n",
        "  .idle_expires   : 0 nsecs\njiffies: ",
        "\n\nTick Device: mode:     1\nPer CPU device: 0\nClock Event Device: decrementer\n",
        " max_delta_ns:   ",
        " shift:          ",
        (" set_next_event: decrementer_set_next\n set_mode:       decrementer_set_mode\n"
         " event_handler:  hrtimer_event_handler\n\n"),
    };
    const char *p = r;
    for (const char *piece : in_order) {
        // The search resumes where the last match ended, so a piece that appears only earlier in
        // the report counts as missing.
        const char *q = strstr(p, piece);
        if (!q) {
            xtest_fail(t, __FILE__, __LINE__, "missing after %d bytes: \"%s\"", (int)(p - r), piece);
            return;
        }
        p = q + strlen(piece);
    }
    // The last piece must end the report; any text after it fails here.
    XT_EXPECT_EQ(t, (int)strlen(p), 0);
}

// A queued timer is listed with its expiries, and how far they lie from
// now on the monotonic clock.
static void timer_list_queued(xtest *t) {
    hrtimer_init(&tl_probe, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    tl_probe.function = tl_noop;
    ktime at = ktime_add_ns(ktime_get(), 10ULL * NSEC_PER_SEC);
    hrtimer_start_range_ns(&tl_probe, at, 5000, HRTIMER_MODE_ABS);
    const char *r = report_take();
    char want[160];
    // Starts after the "#n" index, so the timer's place in the queue does not matter, and ends at
    // "[in " so that the first relative number follows the match directly.
    snprintf(want, sizeof(want), ": tl_probe, tl_noop, S:01\n # expires at %Lu-%Lu nsecs [in ",
             (unsigned long long)ktime_to_ns(at), (unsigned long long)ktime_to_ns(at) + 5000);
    const char *q = strstr(r, want);
    XT_EXPECT(t, q);
    if (q) {
        // Relative to "now at": about ten seconds.
        long long in_soft = 0, in_hard = 0;
        const char *n = q + strlen(want);
        // n is both the start and the end pointer: afterwards it stands at " to ", whose four
        // characters the next parse skips.
        in_soft = simple_strtoll(n, (char **)&n, 10);
        XT_EXPECT(t, !strncmp(n, " to ", 4));
        in_hard = simple_strtoll(n + 4, nullptr, 10);
        // "now" is read after the expiry was computed, so the distance can only shrink: a report
        // taken 2 ms later shows 9,998,000,000. The lower bound allows 100 ms.
        XT_EXPECT(t, in_soft > 9900000000LL && in_soft <= 10000000000LL);
        // Exact, since both distances are taken from the same "now".
        XT_EXPECT_EQ(t, in_hard - in_soft, 5000LL);
    }
    hrtimer_cancel(&tl_probe);
    XT_EXPECT(t, strstr(report_take(), "active timers:\n clock 1:\n"));
}

static void timer_list_console(xtest *t) {
    u32 mark = log_mark();
    timer_list_print_console();
    XT_EXPECT(t, log_contains(mark, "Timer List Version: v0.5\n"));
    XT_EXPECT(t, log_contains(mark, "HRTIMER_MAX_CLOCK_BASES: 2\n"));
    // This case does not wait itself: it relies on the tick timer being queued already, which
    // timer_list_sections waits for.
    XT_EXPECT(t, log_contains(mark, ", sched_tick_timer_fn, S:01\n"));
    XT_EXPECT(t, log_contains(mark, "Clock Event Device: decrementer\n"));
}

// /proc/timer_list gives the same text through its sequential file, which
// grows its buffer until the report fits.
static void timer_list_proc_file(xtest *t) {
    proc_dir_entry *de = proc_root_entry.subdir;
    while (de && strcmp(de->name, "timer_list"))
        de = de->next;
    XT_ASSERT(t, de);
    XT_EXPECT_EQ(t, de->mode & 0777, 0444u);
    static char text[8192];
    ssize_t n = entry_read(de, text, sizeof(text) - 1);
    // A read that fills all the room could be a cut-off report, so n must stay below it. The cast
    // keeps the comparison signed.
    XT_ASSERT(t, n > 0 && n < (ssize_t)sizeof(text) - 1);
    text[n] = '\0';
    // 52 is the length of both lines with their newlines, 25 + 27.
    XT_EXPECT(t, !strncmp(text, "Timer List Version: v0.5\nHRTIMER_MAX_CLOCK_BASES: 2\n", 52));
    XT_EXPECT(t, strstr(text, "Clock Event Device: decrementer\n"));
    XT_EXPECT_EQ(t, text[n - 1], '\n');
}

XTEST_SUITE(timer_list, XTEST_CASE(timer_list_sections), XTEST_CASE(timer_list_queued),
            XTEST_CASE(timer_list_console), XTEST_CASE(timer_list_proc_file));
