// The clock class over a scripted chip driver: registration and the sysfs
// files, the time calls, alarms completed and rolled forward, interrupt
// tasks and reports, the character device's reads and ioctls with their
// privilege checks and bad input, the wake alarm, the /proc text, and the
// board's clock that set the system time at start-up.
#include <asm/uaccess.h>
#include <drivers/rtc/rtc_internal.h>
#include <xumel/capability.h>
#include <xumel/cdev.h>
#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/proc_tree.h>
#include <tests/kernel/framework/signals.h>
#include <tests/kernel/framework/sysfs_tree.h>
#include <tests/kernel/kernel/sync_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <kernel/signal_internal.h>
#include <fs/fs_internal.h>

// The scripted chip: its time, its alarm and what it was asked.
struct fake_chip {
    // Embedded by value, because fake_of steps back from the device the class passes in to the
    // fake_chip around it.
    device dev;
    // Stands still and is not changed by fake_set_time, so expected times can be exact numbers; a
    // test moves the clock by assigning here.
    rtc_calendar_time now;
    // Tests also write this directly, to hand the class alarms that rtc_set_alarm would not have
    // stored.
    rtc_alarm_request alarm;
    int set_calls, irq_state, irq_freq_calls;
    rtc_calendar_time last_set;
};
// One chip serves all the tests here, so only one fake clock can be registered at a time.
static fake_chip chip;

static fake_chip *fake_of(device *dev) { return container_of(dev, fake_chip, dev); }
static int fake_read_time(device *dev, rtc_calendar_time *tm) {
    *tm = fake_of(dev)->now;
    return 0;
}
// Records the request and leaves now alone: last_set shows what arrived, while a later read still
// gives the old time.
static int fake_set_time(device *dev, rtc_calendar_time *tm) {
    fake_of(dev)->set_calls++;
    fake_of(dev)->last_set = *tm;
    return 0;
}
static int fake_read_alarm(device *dev, rtc_alarm_request *a) {
    *a = fake_of(dev)->alarm;
    return 0;
}
static int fake_set_alarm(device *dev, rtc_alarm_request *a) {
    fake_of(dev)->alarm = *a;
    return 0;
}
static int fake_irq_set_state(device *dev, int on) {
    fake_of(dev)->irq_state = on;
    return 0;
}
static int fake_irq_set_freq(device *dev, int freq) {
    fake_of(dev)->irq_freq_calls++;
    return 0;
}
static const rtc_ops fake_ops = {
    .read_time = fake_read_time,
    .set_time = fake_set_time,
    .read_alarm = fake_read_alarm,
    .set_alarm = fake_set_alarm,
    .irq_set_state = fake_irq_set_state,
    .irq_set_freq = fake_irq_set_freq,
};

// The device lives in the static chip, so there is no memory to free when its last reference goes.
static void fake_release(device *dev) {}

// Takes calendar numbers and stores the offsets of rtc_calendar_time: June 2009 becomes tm_mon 5,
// tm_year 109. Nothing is checked, so date(2009, 13, ...) yields tm_mon 12, which the bad-input
// tables rely on. Weekday, day of year and the last field are 0.
static rtc_calendar_time date(int y, int mon, int d, int h, int min, int s) {
    return { s, min, h, d, mon - 1, y - 1900, 0, 0, 0 };
}

// A registered clock over the fake; its parent may wake the system.
static rtc_device *fake_start(bool wake) {
    // Must come before device_initialize: it wipes the previous test's device state along with its
    // counters, time and alarm.
    memset(&chip, 0, sizeof(chip));
    device_initialize(&chip.dev);
    dev_set_name(&chip.dev, "xtfake");
    chip.dev.release = fake_release;
    // Set before the clock is registered, since the wakealarm file exists only for a parent that
    // can wake the system.
    chip.dev.power.can_wakeup = wake;
    if (device_add(&chip.dev))
        return nullptr;
    chip.now = date(2009, 6, 15, 12, 30, 5);
    rtc_device *rtc = rtc_device_register("xtfake", &chip.dev, &fake_ops, nullptr);
    // An error pointer is folded into nullptr, so that callers can assert on the plain pointer.
    return IS_ERR(rtc) ? nullptr : rtc;
}

static void fake_stop(rtc_device *rtc) {
    // The reverse of fake_start: the clock goes first, while its parent device is still there.
    rtc_device_unregister(rtc);
    device_del(&chip.dev);
}

// Shared by attr and attr_write: a string returned by attr lasts only until the next attr call,
// and both functions overwrite path.
static char text[512], path[64];
static const char *attr(rtc_device *rtc, const char *name) {
    snprintf(path, sizeof(path), "/class/rtc/%s/%s", dev_name(&rtc->dev), name);
    // Clears the previous file's text, so that a read which delivers nothing compares equal to "".
    text[0] = 0;
    ssize_t n = sysfs_read(path, text, sizeof(text));
    // A failed read becomes text as well, so one string comparison covers both outcomes; a missing
    // file (-ENOENT) reads as "error -2".
    if (n < 0)
        snprintf(text, sizeof(text), "error %d", (int)n);
    return text;
}
// Gives the number of characters accepted or a negative error, so writing "100" returns 3.
static ssize_t attr_write(rtc_device *rtc, const char *name, const char *value) {
    snprintf(path, sizeof(path), "/class/rtc/%s/%s", dev_name(&rtc->dev), name);
    return sysfs_write(path, value);
}

static void rtc_files(xtest *t) {
    rtc_device *rtc = fake_start(true);
    XT_ASSERT(t, rtc);
    // The id is above 0 because the board's own clock already holds rtc0.
    XT_EXPECT(t, rtc->id > 0 && rtc->max_user_freq == 64);
    XT_EXPECT_STREQ(t, attr(rtc, "name"), "xtfake\n");
    XT_EXPECT_STREQ(t, attr(rtc, "date"), "2009-06-15\n");
    XT_EXPECT_STREQ(t, attr(rtc, "time"), "12:30:05\n");
    // 14410 days of 86400 seconds reach 2009-06-15, and 12:30:05 adds 45005: 1245024000 + 45005 =
    // 1245069005.
    XT_EXPECT_STREQ(t, attr(rtc, "since_epoch"), "1245069005\n");
    XT_EXPECT_STREQ(t, attr(rtc, "max_user_freq"), "64\n");
    XT_EXPECT_STREQ(t, attr(rtc, "hctosys"), "0\n");
    static const struct {
        const char *text;
        ssize_t result;
        const char *after;
    } freqs[] = { { "100", 3, "100\n" }, { "0", -EINVAL, "100\n" }, { "4096", -EINVAL, "100\n" },
                  { "0xfff", 5, "4095\n" }, { "1", 1, "1\n" } };
    // The rows depend on their order: after a refused value the file must still show what the last
    // accepted row left, so "0" and "4096" both leave 100. Hexadecimal input is taken too, 0xfff
    // being 4095.
    for (const auto &f : freqs) {
        XT_EXPECT_EQ(t, attr_write(rtc, "max_user_freq", f.text), f.result);
        XT_EXPECT_STREQ(t, attr(rtc, "max_user_freq"), f.after);
    }

    // The wake alarm: "+60" arms one a minute ahead; a second is refused;
    // 0 disables and leaves now + 300.
    unsigned long now = 1245069005;
    XT_EXPECT_STREQ(t, attr(rtc, "wakealarm"), "");
    XT_EXPECT_EQ(t, attr_write(rtc, "wakealarm", "+60"), 3);
    XT_EXPECT(t, chip.alarm.enabled);
    unsigned long set;
    rtc_tm_to_time(&chip.alarm.time, &set);
    XT_EXPECT_EQ(t, set, now + 60);
    snprintf(path, sizeof(path), "%lu\n", now + 60);
    static char want[32];
    // path served only as scratch space for the number; attr puts a file name there before it
    // returns, so the expected text needs its own copy.
    strcpy(want, path);
    XT_EXPECT_STREQ(t, attr(rtc, "wakealarm"), want);
    XT_EXPECT_EQ(t, attr_write(rtc, "wakealarm", "+60"), -EBUSY);
    XT_EXPECT_EQ(t, attr_write(rtc, "wakealarm", "0"), 1);
    XT_EXPECT(t, !chip.alarm.enabled);
    rtc_tm_to_time(&chip.alarm.time, &set);
    XT_EXPECT_EQ(t, set, now + 300);

    // Opened by name; after unregistration the calls give -ENODEV.
    char name[16];
    strlcpy(name, dev_name(&rtc->dev), sizeof(name));
    rtc_device *opened = rtc_class_open(name);
    XT_EXPECT(t, opened == rtc);
    fake_stop(rtc);
    rtc_calendar_time tm;
    // The reference from rtc_class_open keeps the object valid after unregistration, so this call
    // can fail cleanly instead of reaching freed memory. It is given back only after the last use.
    XT_EXPECT_EQ(t, rtc_read_time(opened, &tm), -ENODEV);
    XT_EXPECT(t, rtc_class_open(name) == nullptr);
    rtc_class_close(opened);

    // No wake alarm for a parent that cannot wake the system.
    rtc = fake_start(false);
    XT_ASSERT(t, rtc);
    // The file is absent altogether, not present and refusing: -2 is -ENOENT.
    XT_EXPECT_STREQ(t, attr(rtc, "wakealarm"), "error -2");
    fake_stop(rtc);
}

static void rtc_time_calls(xtest *t) {
    rtc_device *rtc = fake_start(false);
    XT_ASSERT(t, rtc);
    // 2001 is no leap year. The count below shows that the date was refused before the driver's
    // set_time was called.
    rtc_calendar_time bad = date(2001, 2, 29, 0, 0, 0);
    XT_EXPECT_EQ(t, rtc_set_time(rtc, &bad), -EINVAL);
    XT_EXPECT_EQ(t, chip.set_calls, 0);
    // set_mmss over read and set: never across midnight.
    static const struct {
        rtc_calendar_time old;
        unsigned long secs;
        // rtc_set_mmss returns 0 whether or not it writes, so only the number of set_time calls
        // tells the cases apart. 1245110370 is 86370 seconds into the day, which is 23:59:30.
        int calls;
    } mmss[] = {
        { date(2009, 6, 15, 12, 0, 0), 1245069005, 1 },
        { date(2009, 6, 15, 12, 0, 0), 1245110370, 0 }, // new time 23:59:30
        { date(2009, 6, 15, 23, 59, 10), 1245069005, 0 },
    };
    for (const auto &m : mmss) {
        chip.now = m.old;
        // Set calls add up over the rows, so each row starts from zero.
        chip.set_calls = 0;
        XT_EXPECT_EQ(t, rtc_set_mmss(rtc, m.secs), 0);
        XT_EXPECT_EQ(t, chip.set_calls, m.calls);
    }
    fake_stop(rtc);
}

// Alarms the chip gives in part, completed from the current time and
// rolled forward by the first missing level.
static void rtc_alarm_completion(xtest *t) {
    rtc_device *rtc = fake_start(false);
    XT_ASSERT(t, rtc);
    static const struct {
        // A field of -1 is one the chip does not give. Row 1: 05:00 on January 31 is past at
        // 10:00, so the missing day moves on to February 1. Row 2: the month is missing and April
        // has no 31st, so March 31 goes to May 31. Row 3: the year is missing and February 29 next
        // exists in 2012.
        rtc_calendar_time now, alarm, want;
    } cases[] = {
        { date(2009, 1, 31, 10, 0, 0), { 0, 0, 5, -1, -1, -1, -1, -1, -1 },
          date(2009, 2, 1, 5, 0, 0) },
        { date(2009, 3, 31, 10, 0, 0), { 0, 0, 5, 31, -1, 109, -1, -1, -1 },
          date(2009, 5, 31, 5, 0, 0) },
        { date(2009, 3, 1, 10, 0, 0), { 0, 0, 5, 29, 1, -1, -1, -1, -1 },
          date(2012, 2, 29, 5, 0, 0) },
        { date(2009, 3, 1, 10, 0, 0), { 0, 0, 11, -1, -1, -1, -1, -1, -1 },
          date(2009, 3, 1, 11, 0, 0) }, // still ahead today
        { date(2009, 12, 31, 23, 0, 0), { -1, 30, 5, -1, -1, -1, -1, -1, -1 },
          date(2010, 1, 1, 5, 30, 0) }, // over the year's end
    };
    for (const auto &c : cases) {
        chip.now = c.now;
        chip.alarm = {};
        // Only an enabled alarm is completed; a disabled one would come back with its -1 fields,
        // as checked further down.
        chip.alarm.enabled = 1;
        chip.alarm.time = c.alarm;
        rtc_alarm_request got;
        XT_EXPECT_EQ(t, rtc_read_alarm(rtc, &got), 0);
        const rtc_calendar_time &g = got.time, &w = c.want;
        // Only date and time are compared: date() leaves the weekday and day of year at 0, so they
        // say nothing about the result.
        if (g.tm_year != w.tm_year || g.tm_mon != w.tm_mon || g.tm_mday != w.tm_mday ||
            g.tm_hour != w.tm_hour || g.tm_min != w.tm_min || g.tm_sec != w.tm_sec)
            xtest_fail(t, __FILE__, __LINE__, "got %d-%d-%d %d:%d:%d, want %d-%d-%d %d:%d:%d",
                       g.tm_year, g.tm_mon, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec, w.tm_year,
                       w.tm_mon, w.tm_mday, w.tm_hour, w.tm_min, w.tm_sec);
    }
    // Nothing to roll: the date was given, only the seconds were missing.
    chip.now = date(2009, 3, 1, 10, 0, 0);
    // March 1 at 09:00 is an hour before now, but day, month and year are all given, so no field
    // may move. The read still succeeds and only logs. enabled is still 1 from the loop's last
    // row.
    chip.alarm.time = { -1, 0, 9, 1, 2, 109, -1, -1, -1 };
    u32 mark = log_mark();
    rtc_alarm_request got;
    XT_EXPECT_EQ(t, rtc_read_alarm(rtc, &got), 0);
    XT_EXPECT(t, log_contains(mark, ": alarm rollover not handled\n"));
    // A disabled alarm is passed on as it is, -1 fields and all; /proc
    // shows them as asterisks.
    chip.alarm = {};
    chip.alarm.time = { -1, -1, -1, -1, -1, -1, -1, -1, -1 };
    XT_EXPECT_EQ(t, rtc_read_alarm(rtc, &got), 0);
    XT_EXPECT_EQ(t, got.time.tm_mday, -1);
    static char proc[512];
    seq_file m;
    // One byte is held back for the terminator, which is written by hand at m.count below.
    seq_buffer_init(&m, proc, sizeof(proc) - 1);
    m.private_data = rtc;
    rtc_proc_show(&m, nullptr);
    proc[m.count] = 0;
    XT_EXPECT_STREQ(t, proc, "rtc_time\t: 10:00:00\nrtc_date\t: 2009-03-01\n"
                             "alrm_time\t: **:**:**\nalrm_date\t: ****-**-**\n"
                             "alarm_IRQ\t: no\nalrm_pending\t: no\n24hr\t\t: yes\n");
    chip.alarm.enabled = 1;
    chip.alarm.pending = 1;
    chip.alarm.time = date(2009, 3, 2, 7, 8, 9);
    seq_buffer_init(&m, proc, sizeof(proc) - 1);
    m.private_data = rtc;
    rtc_proc_show(&m, nullptr);
    proc[m.count] = 0;
    // The time and date lines were compared in full above; here only the alarm lines differ.
    XT_EXPECT(t, strstr(proc, "alrm_time\t: 07:08:09\nalrm_date\t: 2009-03-02\n"
                              "alarm_IRQ\t: yes\nalrm_pending\t: yes\n"));
    fake_stop(rtc);
}

// Not part of chip, so fake_start does not reset it.
static int task_runs;
static void task_fn(void *data) { task_runs++; }

static void rtc_interrupts(xtest *t) {
    rtc_device *rtc = fake_start(false);
    XT_ASSERT(t, rtc);
    // task and other share a function but are separate objects, and the clock has room for one.
    // empty has no function to call and is refused for that.
    rtc_callback_task task = { task_fn, nullptr }, other = { task_fn, nullptr }, empty = {};
    XT_EXPECT_EQ(t, rtc_irq_register(rtc, &empty), -EINVAL);
    XT_EXPECT_EQ(t, rtc_irq_register(rtc, &task), 0);
    XT_EXPECT_EQ(t, rtc_irq_register(rtc, &other), -EBUSY);
    // While a task is registered, the interrupt controls belong to the caller that passes that
    // task; nullptr is accepted again once it is unregistered, as the last call of this block
    // shows.
    XT_EXPECT_EQ(t, rtc_irq_set_state(rtc, nullptr, 1), -EACCES);
    XT_EXPECT_EQ(t, rtc_irq_set_state(rtc, &task, 1), 0);
    XT_EXPECT_EQ(t, chip.irq_state, 1);
    XT_EXPECT_EQ(t, rtc_irq_set_freq(rtc, &task, 32), 0);
    XT_EXPECT_EQ(t, rtc->irq_freq, 32);
    // The task runs within this call, so its count can be checked at once without waiting for
    // deferred work.
    rtc_update_irq(rtc, 1, RTC_UF | RTC_IRQF);
    XT_EXPECT_EQ(t, task_runs, 1);
    rtc_irq_unregister(rtc, &task);
    XT_EXPECT_EQ(t, rtc_irq_set_state(rtc, nullptr, 0), 0);

    // Reports add up until read: two update interrupts read as 0x290.
    file f = {}, f2 = {};
    // Opening starts with an empty report: the update delivered to the task above is not counted
    // in the 0x290 read below.
    XT_ASSERT(t, rtc_dev_open_device(rtc, &f) == 0);
    XT_EXPECT_EQ(t, rtc_dev_open_device(rtc, &f2), -EBUSY);
    // An open device shuts out kernel tasks too, although no task is registered now.
    XT_EXPECT_EQ(t, rtc_irq_register(rtc, &task), -EBUSY);
    rtc_update_irq(rtc, 1, 0x90);
    rtc_update_irq(rtc, 1, 0x90);
    unsigned long limit = current->thread.addr_limit;
    // Lets the copies to user space accept buffers on the kernel stack. The old limit must be put
    // back before the test ends.
    current->thread.addr_limit = ~0ul;
    u32 report[2] = {};
    XT_EXPECT_EQ(t, rtc_dev_fops.read(&f, (char *)report, 3, nullptr), -EINVAL);
    // A report is one 32-bit word, flags in the low byte and the count above it: two interrupts
    // with 0x90 give 2 << 8 | 0x90 = 0x290. Three bytes are too few, and of eight only four are
    // filled, so the second word stays 0.
    XT_EXPECT_EQ(t, rtc_dev_fops.read(&f, (char *)report, 8, nullptr), 4);
    XT_EXPECT(t, report[0] == 0x290 && report[1] == 0);
    // The read above emptied the report. Without this flag the next read would sleep, as nothing
    // else here raises an interrupt.
    f.f_flags |= O_NONBLOCK;
    XT_EXPECT_EQ(t, rtc_dev_fops.read(&f, (char *)report, 4, nullptr), -EAGAIN);
    f.f_flags &= ~O_NONBLOCK;
    {
        // The read is blocking again with nothing to report, so a pending signal is what makes it
        // return instead of sleeping forever.
        sigpending_guard sig;
        XT_EXPECT_EQ(t, rtc_dev_fops.read(&f, (char *)report, 4, nullptr), -ERESTARTSYS);
    }
    rtc_update_irq(rtc, 2, RTC_PF);
    // The report just delivered has not been read, which is what makes the device ready.
    XT_EXPECT_EQ(t, rtc_dev_fops.poll(&f, nullptr), 0x41u);
    {
        // A subscriber of asynchronous notice gets SIGIO with each report.
        signal_catch_guard sg;
        // The parts of an open file that notice needs.
        spin_lock_init(&f.f_lock);
        rwlock_init(&f.f_owner.lock);
        // SIGIO goes to the owner recorded here, so the owner must be set before the next report;
        // naming the current thread lets take_signal find the signal.
        fown_set(&f, task_pid(current), FOWN_PROCESS, 1);
        XT_EXPECT_EQ(t, rtc_dev_fops.async_notify(3, &f, 1), 1);
        rtc_update_irq(rtc, 1, RTC_AF | RTC_IRQF);
        siginfo info;
        XT_EXPECT_EQ(t, take_signal(current, &info), (int)SIGIO);
        // 1 means that the list of subscribers changed, both on adding and on removing. The report
        // after it must then queue no signal.
        XT_EXPECT_EQ(t, rtc_dev_fops.async_notify(3, &f, 0), 1);
        rtc_update_irq(rtc, 1, RTC_AF | RTC_IRQF);
        XT_EXPECT_EQ(t, take_signal(current, &info), 0);
        fown_clear(&f);
    }
    current->thread.addr_limit = limit;
    rtc_dev_fops.release(nullptr, &f);
    // Opening works again only because f was released; the same call gave -EBUSY before.
    XT_EXPECT_EQ(t, rtc_dev_open_device(rtc, &f2), 0);
    rtc_dev_fops.release(nullptr, &f2);
    fake_stop(rtc);
}

// Commands that take an address and those that take a plain number share this argument; a rate is
// passed as (void *)32.
static long ioctl_k(file *f, unsigned cmd, void *arg) {
    return rtc_dev_fops.ioctl_nolock(f, cmd, (unsigned long)arg);
}

static void rtc_ioctls(xtest *t) {
    rtc_device *rtc = fake_start(false);
    XT_ASSERT(t, rtc);
    file f = {};
    XT_ASSERT(t, rtc_dev_open_device(rtc, &f) == 0);
    unsigned long limit = current->thread.addr_limit;
    current->thread.addr_limit = ~0ul;

    rtc_calendar_time tm;
    XT_EXPECT_EQ(t, ioctl_k(&f, RTC_RD_TIME, &tm), 0);
    XT_EXPECT(t, tm.tm_year == 109 && tm.tm_mon == 5 && tm.tm_sec == 5);
    // Invalid dates are refused and the chip is not written.
    static const rtc_calendar_time bad[] = {
        date(2009, 13, 1, 0, 0, 0), date(2009, 2, 29, 0, 0, 0), date(1969, 1, 1, 0, 0, 0),
        date(2009, 1, 1, 24, 0, 0), date(2009, 1, 0, 0, 0, 0),
    };
    // Each row breaks one limit: month index 12, February 29 in a common year, a year before 1970,
    // hour 24 and day 0.
    for (const auto &b : bad) {
        tm = b;
        XT_EXPECT_EQ(t, ioctl_k(&f, RTC_SET_TIME, &tm), -EINVAL);
    }
    XT_EXPECT_EQ(t, chip.set_calls, 0);
    tm = date(2010, 1, 2, 3, 4, 5);
    XT_EXPECT_EQ(t, ioctl_k(&f, RTC_SET_TIME, &tm), 0);
    XT_EXPECT(t, chip.set_calls == 1 && chip.last_set.tm_year == 110);

    // An alarm at a time of day already past goes to tomorrow, here over
    // the year's end.
    chip.now = date(2009, 12, 31, 10, 0, 0);
    // Only the time of day counts for RTC_ALM_SET; the date comes from the chip. 05:30 is past at
    // 10:00 on December 31, so the alarm lands on January 1, 2010.
    rtc_calendar_time at = { 0, 30, 5, 0, 0, 0, 0, 0, 0 };
    XT_EXPECT_EQ(t, ioctl_k(&f, RTC_ALM_SET, &at), 0);
    XT_EXPECT(t, chip.alarm.time.tm_year == 110 && chip.alarm.time.tm_mon == 0 &&
                 chip.alarm.time.tm_mday == 1 && chip.alarm.time.tm_hour == 5);
    // RTC_ALM_SET stores the time without switching the alarm on.
    XT_EXPECT(t, !chip.alarm.enabled && chip.alarm.time.tm_wday == -1);
    // 11:30 is still ahead of 10:00, so the alarm stays on December 31.
    at.tm_hour = 11;
    XT_EXPECT_EQ(t, ioctl_k(&f, RTC_ALM_SET, &at), 0);
    XT_EXPECT(t, chip.alarm.time.tm_year == 109 && chip.alarm.time.tm_mday == 31);
    rtc_calendar_time alm_time;
    XT_EXPECT_EQ(t, ioctl_k(&f, RTC_ALM_READ, &alm_time), 0);
    XT_EXPECT_EQ(t, alm_time.tm_hour, 11);
    // Unlike RTC_ALM_SET, this request carries a full date and its own enable flag, and both must
    // survive the round trip.
    rtc_alarm_request wk = {};
    wk.enabled = 1;
    wk.time = date(2010, 3, 4, 5, 6, 7);
    XT_EXPECT_EQ(t, ioctl_k(&f, RTC_WKALM_SET, &wk), 0);
    rtc_alarm_request rd;
    XT_EXPECT_EQ(t, ioctl_k(&f, RTC_WKALM_RD, &rd), 0);
    XT_EXPECT(t, rd.enabled && rd.time.tm_min == 6);

    // Starts at a value other than the expected 32, so a read that stored nothing would be
    // noticed.
    u32 freq = 7;
    XT_EXPECT_EQ(t, ioctl_k(&f, RTC_IRQP_SET, (void *)32), 0);
    XT_EXPECT_EQ(t, ioctl_k(&f, RTC_IRQP_READ, &freq), 0);
    XT_EXPECT_EQ(t, freq, 32u);
    XT_EXPECT_EQ(t, ioctl_k(&f, RTC_PIE_ON, nullptr), 0);
    XT_EXPECT_EQ(t, chip.irq_state, 1);
    XT_EXPECT_EQ(t, ioctl_k(&f, RTC_PIE_OFF, nullptr), 0);
    XT_EXPECT_EQ(t, ioctl_k(&f, RTC_UIE_ON, nullptr), -EINVAL); // no such slot
    XT_EXPECT_EQ(t, ioctl_k(&f, RTC_EPOCH_SET, nullptr), -ENOTTY);
    XT_EXPECT_EQ(t, ioctl_k(&f, 0x40047099, nullptr), -ENOTTY);
    // A kernel address is no user buffer.
    current->thread.addr_limit = USER_ADDR_LIMIT;
    // tm lies on the kernel stack, outside the user range, so the copy fails in both directions.
    XT_EXPECT_EQ(t, ioctl_k(&f, RTC_RD_TIME, &tm), -EFAULT);
    XT_EXPECT_EQ(t, ioctl_k(&f, RTC_SET_TIME, &tm), -EFAULT);
    current->thread.addr_limit = limit;

    // Without privileges: no setting of the time or the epoch, no rate
    // above the limit.
    int r[5] = {};
    // The change of identity is confined to a thread of its own, and the results come back through
    // r. If become fails, r stays 0 and the checks for -EACCES below fail, so the failure does not
    // pass unseen.
    run_in_thread([&] {
        if (become(ident_user(1000)))
            return;
        r[0] = (int)ioctl_k(&f, RTC_SET_TIME, &tm);
        r[1] = (int)ioctl_k(&f, RTC_EPOCH_SET, nullptr);
        // The limit is the max_user_freq of 64 that a new clock starts with: 65 is refused, 64
        // itself is allowed.
        r[2] = (int)ioctl_k(&f, RTC_IRQP_SET, (void *)65);
        r[3] = (int)ioctl_k(&f, RTC_IRQP_SET, (void *)64);
        // Written directly, since this user could not set 128 by ioctl. Switching the periodic
        // interrupt on must check the rate in force, not only the rate being set.
        rtc->irq_freq = 128;
        r[4] = (int)ioctl_k(&f, RTC_PIE_ON, nullptr);
    });
    XT_EXPECT(t, r[0] == -EACCES && r[1] == -EACCES && r[2] == -EACCES && r[3] == 0);
    XT_EXPECT_EQ(t, r[4], -EACCES);
    rtc_dev_fops.release(nullptr, &f);
    fake_stop(rtc);
}

// The board's clock chip is rtc0 and set the system clock at start-up.
static void rtc_board_clock(xtest *t) {
    // Uses the real registered clock, not the fake. The reference is held until rtc_class_close at
    // the end.
    rtc_device *rtc = rtc_class_open("rtc0");
    XT_ASSERT(t, rtc);
    XT_EXPECT_STREQ(t, rtc->name, "ds1338");
    XT_EXPECT_STREQ(t, attr(rtc, "hctosys"), "1\n");
    // Searches the whole log, without a mark, because the message dates from start-up.
    XT_EXPECT(t, log_contains("rtc-ds1307 0-0068: setting system clock to 20"));
    rtc_calendar_time tm;
    XT_ASSERT(t, rtc_read_time(rtc, &tm) == 0);
    unsigned long chip_secs;
    rtc_tm_to_time(&tm, &chip_secs);
    timespec now;
    getnstimeofday(&now);
    // Both sides are made signed first, so that either clock may be ahead; the unsigned difference
    // would wrap. The chip gives whole seconds and is read slightly earlier, hence the tolerance
    // of two.
    long diff = (long)now.tv_sec - (long)chip_secs;
    XT_EXPECT(t, diff >= -2 && diff <= 2);

    // Its node: the first minor of the class's region.
    dev_t devt = rtc->dev.devt;
    XT_EXPECT(t, MAJOR(devt) != 0 && MINOR(devt) == 0);
    static char want[32];
    snprintf(want, sizeof(want), "%u:0\n", MAJOR(devt));
    XT_EXPECT_STREQ(t, attr(rtc, "dev"), want);
    // Opened through the character-device registry as a node would be.
    static inode ino;
    static file f;
    // Both objects are static and would otherwise carry over what an earlier run left in them.
    memset(&ino, 0, sizeof(ino));
    memset(&f, 0, sizeof(f));
    // Opening links the inode to its character device through this list head, so it must be valid
    // beforehand.
    INIT_LIST_HEAD(&ino.i_devices);
    ino.i_rdev = devt;
    // The registry finds the device by i_rdev, replaces the file's operations with those of the
    // clock class and calls their open, which stores the clock in private_data.
    XT_ASSERT(t, chrdev_default_fops.open(&ino, &f) == 0);
    XT_EXPECT(t, f.f_op == &rtc_dev_fops && f.private_data == rtc);
    file again = {};
    XT_EXPECT_EQ(t, chrdev_default_fops.open(&ino, &again), -EBUSY);
    unsigned long limit = current->thread.addr_limit;
    current->thread.addr_limit = ~0ul;
    XT_EXPECT_EQ(t, f.f_op->ioctl_nolock(&f, RTC_RD_TIME, (unsigned long)&tm), 0);
    current->thread.addr_limit = limit;
    XT_EXPECT_EQ(t, rtc_valid_tm(&tm), 0);
    f.f_op->release(&ino, &f);
    // Does by hand what closing a real file would do: gives back the reference that the open took,
    // then unlinks ino. ino.i_cdev is read here, so this comes before inode_cdev_forget.
    cdev_drop(ino.i_cdev);
    inode_cdev_forget(&ino);

    // /proc/driver/rtc is the text of rtc0.
    static char text_buf[512];
    const char *p = proc_text("driver/rtc", text_buf, sizeof(text_buf));
    XT_EXPECT(t, !strncmp(p, "rtc_time\t: ", 11) && strstr(p, "\nrtc_date\t: 20"));
    // The fake's text has alarm lines; the board's clock offers no alarm, so they must be missing
    // here.
    XT_EXPECT(t, strstr(p, "24hr\t\t: yes\n") && !strstr(p, "alrm_time"));
    rtc_class_close(rtc);
}

// Each of these lines provides the _thread case that the suite below lists, so a new test needs an
// entry in both places.
XTEST_IN_THREAD(rtc_files)
XTEST_IN_THREAD(rtc_time_calls)
XTEST_IN_THREAD(rtc_alarm_completion)
XTEST_IN_THREAD(rtc_interrupts)
XTEST_IN_THREAD(rtc_ioctls)
XTEST_IN_THREAD(rtc_board_clock)

XTEST_SUITE(rtc_core, XTEST_CASE(rtc_files_thread), XTEST_CASE(rtc_time_calls_thread),
            XTEST_CASE(rtc_alarm_completion_thread), XTEST_CASE(rtc_interrupts_thread),
            XTEST_CASE(rtc_ioctls_thread), XTEST_CASE(rtc_board_clock_thread));
