// Taint mask and its text, the lock-debugging switch, the oops bracket with
// its end marker and pause. panic itself stops the board: the boot test
// "kernel_panic_now" (panic_now.cpp) covers it.
#include <asm/reg.h>
#include <kernel/panic_internal.h>
#include <xumel/kernel.h>
#include <xumel/panic.h>
#include <xumel/printk.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/log_text.h>

// Saves what these cases change and puts it back, so later suites see the
// boot's own state.
struct panic_state_guard {
    unsigned long taint = taint_flags;
    int lock_debug = lock_debug_enabled;
    int silent = lock_debug_silent;
    int oops = oops_in_progress;
    int level = console_loglevel;
    int pause = pause_on_oops;
    ~panic_state_guard() {
        taint_flags = taint;
        lock_debug_enabled = lock_debug;
        lock_debug_silent = silent;
        oops_in_progress = oops;
        console_loglevel = level;
        pause_on_oops = pause;
    }
};

static void taint_text(xtest *t) {
    panic_state_guard g;
    static const struct {
        unsigned long mask;
        const char *text;
    } cases[] = {
        { 0, "Not tainted" },
        { 1u << 0 | 1u << 9, "Tainted: P        W " },
        { 1u << 1, "Tainted: GF         " },
        { 1u << 4 | 1u << 10, "Tainted: G   M     C" },
        { 0x7ff, "Tainted: PFSRMBUDAWC" },
    };
    for (const auto &c : cases) {
        taint_flags = c.mask;
        XT_EXPECT_STREQ(t, taint_flags_format(), c.text);
        XT_EXPECT_EQ(t, taint_mask_read(), c.mask);
        XT_EXPECT_EQ(t, test_taint(9), (int)((c.mask >> 9) & 1));
    }
}

// Warnings and staging code leave lock debugging on; any other taint
// switches it off, and only the first one says so.
static void taint_switches_lock_debugging(xtest *t) {
    panic_state_guard g;
    static char log[1024];
    taint_flags = 0;
    lock_debug_enabled = 1;
    u32 mark = log_mark();
    add_taint(TAINT_WARN);
    add_taint(TAINT_WARN);
    add_taint(TAINT_CRAP);
    XT_EXPECT_EQ(t, lock_debug_enabled, 1);
    XT_EXPECT_EQ(t, taint_flags, 1ul << 9 | 1ul << 10);
    add_taint(TAINT_MACHINE_CHECK);
    XT_EXPECT_EQ(t, lock_debug_enabled, 0);
    add_taint(TAINT_BAD_PAGE);
    XT_EXPECT_EQ(t, taint_flags, 1ul << 4 | 1ul << 5 | 1ul << 9 | 1ul << 10);
    log_since(mark, log, sizeof(log));
    XT_EXPECT_EQ(t, count_substr(log, "Disabling lock debugging due to kernel taint\n"), 1);
}

static void lock_debugging_switch(xtest *t) {
    panic_state_guard g;
    oops_in_progress = 0;
    console_loglevel = 7;
    lock_debug_enabled = 1;
    lock_debug_silent = 0;
    XT_EXPECT_EQ(t, lock_debugging_disable(), 1);
    XT_EXPECT_EQ(t, lock_debug_enabled, 0);
    XT_EXPECT_EQ(t, oops_in_progress, 1);
    XT_EXPECT_EQ(t, console_loglevel, 15);
    XT_EXPECT_EQ(t, lock_debugging_disable(), 0);

    // Silent: off, but the console state stays.
    oops_in_progress = 0;
    console_loglevel = 7;
    lock_debug_enabled = 1;
    lock_debug_silent = 1;
    XT_EXPECT_EQ(t, lock_debugging_disable(), 0);
    XT_EXPECT_EQ(t, lock_debug_enabled, 0);
    XT_EXPECT_EQ(t, oops_in_progress, 0);
    XT_EXPECT_EQ(t, console_loglevel, 7);

    // A console level of 0 (consoles off) is not raised.
    lock_debug_enabled = 1;
    lock_debug_silent = 0;
    console_loglevel = 0;
    XT_EXPECT_EQ(t, lock_debugging_disable(), 1);
    XT_EXPECT_EQ(t, console_loglevel, 0);
}

// Reads the id of the last "---[ end trace ... ]---" line in text.
static bool end_trace_id(const char *text, u64 *id) {
    const char *p = nullptr, *q = text;
    while ((q = strstr(q, "---[ end trace "))) {
        p = q;
        q++;
    }
    if (!p)
        return false;
    p += strlen("---[ end trace ");
    u64 v = 0;
    for (int i = 0; i < 16; i++, p++) {
        int d = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : -1;
        if (d < 0)
            return false;
        v = v << 4 | d;
    }
    *id = v;
    return !strncmp(p, " ]---\n", 6);
}

// The markers of these reports stay in the log and off the console, so that
// a run shows no oops; silent lock debugging keeps the console level.
static void quiet_reports(void) {
    lock_debug_silent = 1;
    console_loglevel = 1;
}

// Each report ends with the marker; its id counts up by one per report.
static void oops_bracket(xtest *t) {
    panic_state_guard g;
    static char log[1024];
    quiet_reports();
    lock_debug_enabled = 1;
    pause_on_oops = 0;
    u64 first, second;
    u32 mark = log_mark();
    oops_start();
    XT_EXPECT_EQ(t, lock_debug_enabled, 0);
    XT_EXPECT(t, oops_may_print());
    oops_finish();
    XT_ASSERT(t, end_trace_id(log_since(mark, log, sizeof(log)), &first));
    XT_EXPECT(t, first != 0);
    mark = log_mark();
    oops_start();
    oops_finish();
    XT_ASSERT(t, end_trace_id(log_since(mark, log, sizeof(log)), &second));
    XT_EXPECT_EQ(t, second, first + 1);
}

static void console_override_counts(xtest *t) {
    panic_state_guard g;
    oops_in_progress = 0;
    oops_console_override(1);
    oops_console_override(1);
    XT_EXPECT_EQ(t, oops_in_progress, 2);
    oops_console_override(0);
    XT_EXPECT_EQ(t, oops_in_progress, 1);
    oops_console_override(0);
    XT_EXPECT_EQ(t, oops_in_progress, 0);
}

// With pause_on_oops set, printing waits during the report and the end
// of the report waits that many seconds (time base at 400 MHz).
static void oops_pause(xtest *t) {
    panic_state_guard g;
    quiet_reports();
    pause_on_oops = 1;
    oops_start();
    XT_EXPECT(t, !oops_may_print());
    u64 t0 = get_tb();
    oops_finish();
    u64 ticks = get_tb() - t0;
    XT_EXPECT(t, oops_may_print());
    XT_EXPECT(t, ticks >= 400000000ull);
    XT_EXPECT(t, ticks < 600000000ull);
}

XTEST_SUITE(panic,
    XTEST_CASE(taint_text),
    XTEST_CASE(taint_switches_lock_debugging),
    XTEST_CASE(lock_debugging_switch),
    XTEST_CASE(oops_bracket),
    XTEST_CASE(console_override_counts),
    XTEST_CASE(oops_pause));
