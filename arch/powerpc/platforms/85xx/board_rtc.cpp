// The RP's persistent clock: the architecture's get-RTC and set-RTC hooks
// read and set the clock device "rtc0". The clock class may sleep, so a
// write from interrupt context is deferred to the work queue "qel-rtc-wq";
// a read from there is refused.
#include <asm/machdep.h>
#include <asm/time.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/preempt.h>
#include <xumel/printk.h>
#include <xumel/rtc.h>
#include <xumel/sched.h>
#include <xumel/time.h>
#include <xumel/workqueue.h>

#include "board_internal.h"

static rtc_device *board_rtc;
static workqueue *board_rtc_wq;
static bool board_rtc_warned;

extern "C" {
DECLARE_WORK(board_rtc_work, board_rtc_sync_work);
}

// Hard interrupt, softirq or NMI.
static bool board_rtc_in_interrupt(void) { return (u32)preempt_count() & PC_IRQ_MASK; }

extern "C" void qel_open_rtc(void) { board_rtc = rtc_class_open("rtc0"); }

extern "C" void qel_get_rtc_time(rtc_calendar_time *tm) {
    if (board_rtc_in_interrupt()) {
        printk("Ost: qel_get_rtc_time called from incorrect context\n");
        if (!board_rtc_warned) {
            board_rtc_warned = true;
            WARN_ON(1);
        }
        return;
    }
    if (!board_rtc)
        qel_open_rtc();
    if (!board_rtc)
        return;
    if (rtc_read_time(board_rtc, tm) == 0)
        (void)rtc_valid_tm(tm);
}

// The record is not used: the clock always gets the system time.
extern "C" int board_set_rtc_time(rtc_calendar_time *tm) {
    if (board_rtc_in_interrupt()) {
        if (board_rtc_wq)
            queue_work(board_rtc_wq, &board_rtc_work);
        return 0;
    }
    board_rtc_sync_work(&board_rtc_work);
    return 0;
}

extern "C" void board_rtc_sync_work(work_item *work) {
    if (board_rtc_in_interrupt())
        return;
    timespec now;
    getnstimeofday(&now);
    rtc_calendar_time tm;
    to_tm((int)(now.tv_sec + timezone_offset + 1), &tm);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    if (!board_rtc)
        qel_open_rtc();
    if (!board_rtc)
        return;
    rtc_set_time(board_rtc, &tm);
}

extern "C" int board_rtc_init(void) {
    if (brov_bdtype != BOARD_TYPE_RP)
        return 0;
    ppc_md.get_rtc_time = qel_get_rtc_time;
    ppc_md.set_rtc_time = board_set_rtc_time;
    board_rtc_wq = __create_workqueue_key("qel-rtc-wq", 1, 0, 0, nullptr, "qel-rtc-wq");
    return 0;
}
late_initcall(board_rtc_init);
