// /proc/driver/rtc: the time, the alarm and the chip driver's own lines of
// the clock with id 0.
#include <xumel/fs.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>

#include "rtc_internal.h"

// Produces the text of the proc entry from a fresh reading of the clock at the time it is opened.
// The device travels as the entry's data: it is stored when the entry is created, handed on by
// open and found here in private_data. A time or alarm that cannot be read leaves its lines out,
// and the rest is still printed, so the file never fails for that reason.
extern "C" int rtc_proc_show(seq_file *m, void *v) {
    rtc_device *rtc = (rtc_device *)m->private_data;
    rtc_calendar_time tm;
    if (rtc_read_time(rtc, &tm) == 0)
        seq_printf(m, "rtc_time\t: %02d:%02d:%02d\nrtc_date\t: %04d-%02d-%02d\n", tm.tm_hour,
                   tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    rtc_alarm_request alrm;
    if (rtc_read_alarm(rtc, &alrm) == 0) {
        const rtc_calendar_time &a = alrm.time;
        // Fields the chip does not keep (-1) compare above every range.
        seq_printf(m, "alrm_time\t: ");
        if ((unsigned)a.tm_hour <= 24)
            seq_printf(m, "%02d:", a.tm_hour);
        else
            seq_printf(m, "**:");
        if ((unsigned)a.tm_min <= 59)
            seq_printf(m, "%02d:", a.tm_min);
        else
            seq_printf(m, "**:");
        if ((unsigned)a.tm_sec <= 59)
            seq_printf(m, "%02d\n", a.tm_sec);
        else
            seq_printf(m, "**\n");
        seq_printf(m, "alrm_date\t: ");
        // The year prints up to tm_year 200, that is 2100. With year and month at -1 and day 15
        // the line reads ****-**-15.
        if ((unsigned)a.tm_year <= 200)
            seq_printf(m, "%04d-", a.tm_year + 1900);
        else
            seq_printf(m, "****-");
        if ((unsigned)a.tm_mon <= 11)
            seq_printf(m, "%02d-", a.tm_mon + 1);
        else
            seq_printf(m, "**-");
        // Day 0 needs its own test, because the unsigned comparison lets it through.
        if (a.tm_mday && (unsigned)a.tm_mday <= 31)
            seq_printf(m, "%02d\n", a.tm_mday);
        else
            seq_printf(m, "**\n");
        seq_printf(m, "alarm_IRQ\t: %s\n", alrm.enabled ? "yes" : "no");
        seq_printf(m, "alrm_pending\t: %s\n", alrm.pending ? "yes" : "no");
    }
    seq_printf(m, "24hr\t\t: yes\n");
    // The callback is optional. It gets the parent, the chip's device, not the clock device.
    if (rtc->ops && rtc->ops->proc)
        rtc->ops->proc(rtc->dev.parent, m);
    return 0;
}

// The text is made anew at each open.
static int rtc_proc_open(inode *ino, file *f) { return single_open(f, rtc_proc_show, PDE(ino)->data); }

// single_release belongs with single_open: it also frees what that call allocated.
static const file_operations rtc_proc_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = rtc_proc_open,
    .release = single_release,
};

extern "C" void rtc_proc_add_device(rtc_device *rtc) {
    if (rtc->id == 0)
        proc_create_data("driver/rtc", 0, nullptr, &rtc_proc_fops, rtc);
}

// Repeats the id test of rtc_proc_add_device(), so removing another clock leaves the entry of
// clock 0 in place.
extern "C" void rtc_proc_del_device(rtc_device *rtc) {
    if (rtc->id == 0)
        remove_proc_entry("driver/rtc", nullptr);
}
