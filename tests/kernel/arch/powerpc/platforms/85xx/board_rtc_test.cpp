// The RP's persistent clock over the board's clock chip: reads and writes
// from process context, writes from softirq context deferred to the
// board's queue, refused reads with their warning once, and no hooks on
// other boards.
#include <arch/powerpc/platforms/85xx/board_internal.h>
#include <asm/machdep.h>
#include <asm/time.h>
#include <xumel/kernel.h>
#include <xumel/rtc.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <xumel/workqueue.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/task_fixture.h>

// The chip's time in seconds.
static long chip_seconds(rtc_device *rtc) {
    rtc_calendar_time tm;
    if (rtc_read_time(rtc, &tm))
        return -1;
    unsigned long s;
    rtc_tm_to_time(&tm, &s);
    return (long)s;
}

static long system_seconds(void) {
    timespec now;
    getnstimeofday(&now);
    return now.tv_sec;
}

static void board_rtc_hooks(xtest *t) {
    XT_EXPECT(t, ppc_md.get_rtc_time == qel_get_rtc_time);
    XT_EXPECT(t, ppc_md.set_rtc_time == board_set_rtc_time);
    rtc_device *rtc = rtc_class_open("rtc0");
    XT_ASSERT(t, rtc);

    // A read gives the chip's time.
    rtc_calendar_time tm = {};
    qel_get_rtc_time(&tm);
    XT_EXPECT_EQ(t, rtc_valid_tm(&tm), 0);
    unsigned long s;
    rtc_tm_to_time(&tm, &s);
    long c = chip_seconds(rtc);
    XT_EXPECT(t, c - (long)s >= 0 && c - (long)s <= 1);

    // A write from process context sets the chip at once to the system
    // time plus one second, whatever the record says.
    rtc_calendar_time old = { 0, 0, 0, 1, 0, 101, 0, 0, 0 };
    XT_ASSERT(t, rtc_set_time(rtc, &old) == 0);
    XT_EXPECT_EQ(t, board_set_rtc_time(&old), 0);
    long d = chip_seconds(rtc) - system_seconds();
    XT_EXPECT(t, d >= 0 && d <= 2);

    // From softirq context the write waits for the board's queue.
    XT_ASSERT(t, rtc_set_time(rtc, &old) == 0);
    local_bh_disable();
    XT_EXPECT_EQ(t, board_set_rtc_time(&old), 0);
    XT_EXPECT_EQ(t, board_set_rtc_time(&old), 0); // still queued: once
    local_bh_enable();
    XT_EXPECT(t, chip_seconds(rtc) < 1000000000);
    XT_EXPECT(t, work_pending(&board_rtc_work));
    XT_EXPECT_EQ(t, flush_work(&board_rtc_work), 1);
    d = chip_seconds(rtc) - system_seconds();
    XT_EXPECT(t, d >= 0 && d <= 2);
    XT_EXPECT_EQ(t, flush_work(&board_rtc_work), 0);

    // A read from softirq context is refused every time, with one warning.
    u32 mark = log_mark();
    rtc_calendar_time untouched;
    memset(&untouched, 0x5a, sizeof(untouched));
    local_bh_disable();
    qel_get_rtc_time(&untouched);
    qel_get_rtc_time(&untouched);
    local_bh_enable();
    static char log[4096];
    log_since(mark, log, sizeof(log));
    XT_EXPECT_EQ(t, count_substr(log, "Ost: qel_get_rtc_time called from incorrect context\n"), 2);
    XT_EXPECT_EQ(t, count_substr(log, "Badness at"), 1);
    XT_EXPECT_EQ(t, untouched.tm_year, 0x5a5a5a5a);
    rtc_class_close(rtc);
}

// Other boards keep the architecture's defaults: no clock hooks.
static void board_rtc_other_boards(xtest *t) {
    u32 type = brov_bdtype;
    auto get = ppc_md.get_rtc_time;
    auto set = ppc_md.set_rtc_time;
    ppc_md.get_rtc_time = nullptr;
    ppc_md.set_rtc_time = nullptr;
    static const u32 types[] = { BOARD_TYPE_FP, BOARD_TYPE_CC, BOARD_TYPE_SIBLING };
    for (u32 ty : types) {
        brov_bdtype = ty;
        XT_EXPECT_EQ(t, board_rtc_init(), 0);
        XT_EXPECT(t, ppc_md.get_rtc_time == nullptr && ppc_md.set_rtc_time == nullptr);
    }
    brov_bdtype = type;
    ppc_md.get_rtc_time = get;
    ppc_md.set_rtc_time = set;
}

static void board_rtc_hooks_thread(xtest *t) { run_in_thread([t] { board_rtc_hooks(t); }); }

XTEST_SUITE(board_rtc, XTEST_CASE(board_rtc_hooks_thread), XTEST_CASE(board_rtc_other_boards));
