// The files of a clock device under /sys/class/rtc: its name, date, time
// and seconds since 1970, the periodic-frequency limit, whether it sets
// the system clock, and the wake alarm of clocks that can wake the system.
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/string.h>

#include "rtc_internal.h"

// Turns reads and writes of small text attributes into calls on the clock device. The date, time
// and seconds files each read the clock anew, so values taken from separate files may fall on
// either side of a tick. The common attributes are attached through the class, while wakealarm is
// added and removed per device. Show functions return the text length or a negative error, and
// store functions return the full input size once the value is accepted.
#define PAGE_TEXT 4096

static ssize_t rtc_sysfs_show_name(device *dev, device_attribute *attr, char *buf) {
    return snprintf(buf, PAGE_TEXT, "%s\n", to_rtc_device(dev)->name);
}

static ssize_t rtc_sysfs_show_date(device *dev, device_attribute *attr, char *buf) {
    rtc_calendar_time tm;
    ssize_t ret = rtc_read_time(to_rtc_device(dev), &tm);
    // Zero from the read means success and is then replaced by the text length; an error goes to
    // the reader unchanged.
    if (ret == 0)
        ret = snprintf(buf, PAGE_TEXT, "%04d-%02d-%02d\n", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday);
    return ret;
}

static ssize_t rtc_sysfs_show_time(device *dev, device_attribute *attr, char *buf) {
    rtc_calendar_time tm;
    ssize_t ret = rtc_read_time(to_rtc_device(dev), &tm);
    if (ret == 0)
        ret = snprintf(buf, PAGE_TEXT, "%02d:%02d:%02d\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return ret;
}

static ssize_t rtc_sysfs_show_since_epoch(device *dev, device_attribute *attr, char *buf) {
    rtc_calendar_time tm;
    ssize_t ret = rtc_read_time(to_rtc_device(dev), &tm);
    if (ret == 0) {
        unsigned long time;
        rtc_tm_to_time(&tm, &time);
        ret = snprintf(buf, PAGE_TEXT, "%lu\n", time);
    }
    return ret;
}

static ssize_t rtc_sysfs_show_max_user_freq(device *dev, device_attribute *attr, char *buf) {
    return snprintf(buf, PAGE_TEXT, "%d\n", to_rtc_device(dev)->max_user_freq);
}

static ssize_t rtc_sysfs_set_max_user_freq(device *dev, device_attribute *attr, const char *buf,
                                           size_t n) {
    // Base 0 accepts decimal, 0x and octal forms. Text that is no number gives 0 and is refused
    // together with values of 4096 and above.
    unsigned long val = simple_strtoul(buf, nullptr, 0);
    if (val >= 4096 || val == 0)
        return -EINVAL;
    to_rtc_device(dev)->max_user_freq = (int)val;
    return (ssize_t)n;
}

// Decided by the device name alone: 1 for rtc0, 0 for other clocks.
static ssize_t rtc_sysfs_show_hctosys(device *dev, device_attribute *attr, char *buf) {
    return snprintf(buf, PAGE_TEXT, "%d\n", strcmp(dev_name(dev), "rtc0") == 0);
}

static device_attribute rtc_attrs[] = {
    __ATTR(name, 0444, rtc_sysfs_show_name, nullptr),
    __ATTR(date, 0444, rtc_sysfs_show_date, nullptr),
    __ATTR(time, 0444, rtc_sysfs_show_time, nullptr),
    __ATTR(since_epoch, 0444, rtc_sysfs_show_since_epoch, nullptr),
    __ATTR(max_user_freq, 0644, rtc_sysfs_show_max_user_freq, rtc_sysfs_set_max_user_freq),
    __ATTR(hctosys, 0444, rtc_sysfs_show_hctosys, nullptr),
    __ATTR_NULL,
};

static ssize_t rtc_sysfs_show_wakealarm(device *dev, device_attribute *attr, char *buf) {
    rtc_alarm_request alm;
    ssize_t ret = rtc_read_alarm(to_rtc_device(dev), &alm);
    if (ret)
        return ret;
    // With no alarm set the file reads as empty.
    if (!alm.enabled)
        return 0;
    unsigned long alarm;
    rtc_tm_to_time(&alm.time, &alarm);
    return snprintf(buf, PAGE_TEXT, "%lu\n", alarm);
}

// Accepts seconds since 1970, or an offset from the clock's own time after a plus sign. At a clock
// time of 1000, "+60" sets 1060, while "900" or "0" is not ahead and switches the alarm off.
static ssize_t rtc_sysfs_set_wakealarm(device *dev, device_attribute *attr, const char *buf,
                                       size_t n) {
    rtc_device *rtc = to_rtc_device(dev);
    rtc_calendar_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err)
        return err;
    unsigned long now;
    rtc_tm_to_time(&tm, &now);
    bool relative = *buf == '+';
    unsigned long alarm = simple_strtoul(buf + (relative ? 1 : 0), nullptr, 0);
    if (relative)
        alarm += now;
    rtc_alarm_request alm = {};
    if (alarm > now) {
        // Another alarm may not be overwritten.
        err = rtc_read_alarm(rtc, &alm);
        if (err)
            return err;
        // To move an alarm that is set, the caller first has to switch it off, for instance by
        // writing 0.
        if (alm.enabled)
            return -EBUSY;
        alm.enabled = 1;
    } else {
        // Disabled, but still a valid time ahead.
        alm.enabled = 0;
        alarm = now + 300;
    }
    // Replaces the time fields that the read above may have filled with the old alarm.
    rtc_time_to_tm(alarm, &alm.time);
    err = rtc_set_alarm(rtc, &alm);
    return err < 0 ? err : (ssize_t)n;
}

static device_attribute dev_attr_wakealarm =
    __ATTR(wakealarm, 0644, rtc_sysfs_show_wakealarm, rtc_sysfs_set_wakealarm);

// The parent is tested first, as the wakeup ability is its property. Add and remove share this
// test, so the file is removed under the same condition it was created.
static bool rtc_does_wakealarm(const rtc_device *rtc) {
    return rtc->dev.parent && rtc->dev.parent->power.can_wakeup && rtc->ops->set_alarm;
}

// Has to run before clocks are registered in the class, for their devices to get these files.
extern "C" void rtc_sysfs_init(device_class *cls) { cls->dev_attrs = rtc_attrs; }

extern "C" void rtc_sysfs_add_device(rtc_device *rtc) {
    if (!rtc_does_wakealarm(rtc))
        return;
    // A failure is logged and nothing more; the clock stays usable without the file.
    int err = device_create_file(&rtc->dev, &dev_attr_wakealarm);
    if (err)
        dev_err(rtc->dev.parent, "failed to create alarm attribute, %d\n", err);
}

extern "C" void rtc_sysfs_del_device(rtc_device *rtc) {
    if (rtc_does_wakealarm(rtc))
        device_remove_file(&rtc->dev, &dev_attr_wakealarm);
}
