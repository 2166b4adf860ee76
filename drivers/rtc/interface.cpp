// The calls on a clock device: time and alarm through the chip driver's
// operations under the device's ops_lock, interrupt control, callback
// tasks, and the report chip drivers make of their interrupts.
#include <xumel/bitops.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/signal.h>
#include <xumel/string.h>

#include "rtc_internal.h"

extern "C" int rtc_read_time(rtc_device *rtc, rtc_calendar_time *tm) {
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops) {
        err = -ENODEV;
    } else if (!rtc->ops->read_time) {
        err = -EINVAL;
    } else {
        memset(tm, 0, sizeof(*tm));
        err = rtc->ops->read_time(rtc->dev.parent, tm);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_KSYM_GPL(rtc_read_time);

extern "C" int rtc_set_time(rtc_device *rtc, rtc_calendar_time *tm) {
    int err = rtc_valid_tm(tm);
    if (err)
        return err;
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops) {
        err = -ENODEV;
    } else if (rtc->ops->set_time) {
        err = rtc->ops->set_time(rtc->dev.parent, tm);
    } else if (rtc->ops->set_mmss) {
        unsigned long secs;
        rtc_tm_to_time(tm, &secs);
        err = rtc->ops->set_mmss(rtc->dev.parent, secs);
    } else {
        err = -EINVAL;
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_KSYM_GPL(rtc_set_time);

static bool in_last_minute(const rtc_calendar_time *tm) {
    return tm->tm_hour == 23 && tm->tm_min == 59;
}

extern "C" int rtc_set_mmss(rtc_device *rtc, unsigned long secs) {
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops) {
        err = -ENODEV;
    } else if (rtc->ops->set_mmss) {
        err = rtc->ops->set_mmss(rtc->dev.parent, secs);
    } else if (rtc->ops->read_time && rtc->ops->set_time) {
        rtc_calendar_time old, now;
        err = rtc->ops->read_time(rtc->dev.parent, &old);
        if (err == 0) {
            rtc_time_to_tm(secs, &now);
            // A day change is never written: the next periodic update is.
            if (!in_last_minute(&old) && !in_last_minute(&now))
                err = rtc->ops->set_time(rtc->dev.parent, &now);
        }
    } else {
        err = -EINVAL;
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_KSYM_GPL(rtc_set_mmss);

static int rtc_read_alarm_internal(rtc_device *rtc, rtc_alarm_request *alarm) {
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops) {
        err = -ENODEV;
    } else if (!rtc->ops->read_alarm) {
        err = -EINVAL;
    } else {
        memset(alarm, 0, sizeof(*alarm));
        err = rtc->ops->read_alarm(rtc->dev.parent, alarm);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

// A chip may store only part of the alarm (-1 fields): the rest comes from
// the current time, rolled forward by the first missing level when that
// puts the alarm in the past.
extern "C" int rtc_read_alarm(rtc_device *rtc, rtc_alarm_request *alarm) {
    enum { none, day, month, year } missing = none;
    rtc_calendar_time before, now;
    int err = rtc_read_time(rtc, &before);
    if (err < 0)
        return err;
    for (bool first = true;; first = false) {
        if (!first)
            before = now;
        err = rtc_read_alarm_internal(rtc, alarm);
        if (err)
            return err;
        if (!alarm->enabled)
            return 0;
        if (rtc_valid_tm(&alarm->time) == 0)
            return 0;
        err = rtc_read_time(rtc, &now);
        if (err < 0)
            return err;
        if (now.tm_min == before.tm_min && now.tm_hour == before.tm_hour &&
            now.tm_mon == before.tm_mon && now.tm_year == before.tm_year)
            break;
    }

    rtc_calendar_time &t = alarm->time;
    if (t.tm_sec == -1)
        t.tm_sec = now.tm_sec;
    if (t.tm_min == -1)
        t.tm_min = now.tm_min;
    if (t.tm_hour == -1)
        t.tm_hour = now.tm_hour;
    if (t.tm_mday == -1) {
        t.tm_mday = now.tm_mday;
        missing = day;
    }
    if (t.tm_mon == -1) {
        t.tm_mon = now.tm_mon;
        if (missing == none)
            missing = month;
    }
    if (t.tm_year == -1) {
        t.tm_year = now.tm_year;
        if (missing == none)
            missing = year;
    }

    unsigned long t_now, t_alm;
    rtc_tm_to_time(&now, &t_now);
    rtc_tm_to_time(&t, &t_alm);
    if (t_now < t_alm)
        return 0;
    switch (missing) {
    case day:
        rtc_time_to_tm(t_alm + 24 * 60 * 60, &t);
        break;
    case month:
        do {
            if (t.tm_mon < 11) {
                t.tm_mon++;
            } else {
                t.tm_mon = 0;
                t.tm_year++;
            }
        } while (rtc_month_days(t.tm_mon, t.tm_year + 1900) < t.tm_mday);
        break;
    case year:
        do
            t.tm_year++;
        while (rtc_valid_tm(&t) != 0);
        break;
    default:
        dev_warn(&rtc->dev, "alarm rollover not handled\n");
    }
    return 0;
}
EXPORT_KSYM_GPL(rtc_read_alarm);

extern "C" int rtc_set_alarm(rtc_device *rtc, rtc_alarm_request *alarm) {
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops)
        err = -ENODEV;
    else if (!rtc->ops->set_alarm)
        err = -EINVAL;
    else
        err = rtc->ops->set_alarm(rtc->dev.parent, alarm);
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_KSYM_GPL(rtc_set_alarm);

extern "C" int rtc_alarm_irq_enable(rtc_device *rtc, unsigned int enabled) {
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops)
        err = -ENODEV;
    else if (!rtc->ops->alarm_irq_enable)
        err = -EINVAL;
    else
        err = rtc->ops->alarm_irq_enable(rtc->dev.parent, enabled);
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_KSYM_GPL(rtc_alarm_irq_enable);

extern "C" int rtc_update_irq_enable(rtc_device *rtc, unsigned int enabled) {
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops)
        err = -ENODEV;
    else if (!rtc->ops->update_irq_enable)
        err = -EINVAL;
    else
        err = rtc->ops->update_irq_enable(rtc->dev.parent, enabled);
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_KSYM_GPL(rtc_update_irq_enable);

// Readers of the character device wake on it; asynchronous subscribers
// get SIGIO.
extern "C" void rtc_update_irq(rtc_device *rtc, unsigned long num, unsigned long events) {
    {
        irq_spin_guard g(&rtc->irq_lock);
        rtc->irq_data = (rtc->irq_data + (num << 8)) | events;
    }
    {
        irq_spin_guard g(&rtc->irq_task_lock);
        if (rtc->irq_task)
            rtc->irq_task->func(rtc->irq_task->private_data);
    }
    wake_up_interruptible(&rtc->irq_queue);
    kill_fasync(&rtc->async_queue, SIGIO, POLL_IN);
}
EXPORT_KSYM_GPL(rtc_update_irq);

extern "C" int rtc_irq_register(rtc_device *rtc, rtc_callback_task *task) {
    if (!task || !task->func)
        return -EINVAL;
    // Excludes the character device while the step runs.
    if (test_and_set_bit(RTC_DEV_BUSY, &rtc->flags))
        return -EBUSY;
    int ret = -EBUSY;
    {
        irq_spin_guard g(&rtc->irq_task_lock);
        if (!rtc->irq_task) {
            rtc->irq_task = task;
            ret = 0;
        }
    }
    clear_bit(RTC_DEV_BUSY, &rtc->flags);
    return ret;
}
EXPORT_KSYM_GPL(rtc_irq_register);

extern "C" void rtc_irq_unregister(rtc_device *rtc, rtc_callback_task *task) {
    irq_spin_guard g(&rtc->irq_task_lock);
    if (rtc->irq_task == task)
        rtc->irq_task = nullptr;
}
EXPORT_KSYM_GPL(rtc_irq_unregister);

// Not under ops_lock: serialised only against task registration.
static int rtc_irq_task_check(rtc_device *rtc, rtc_callback_task *task) {
    irq_spin_guard g(&rtc->irq_task_lock);
    return rtc->irq_task == task ? 0 : -EACCES;
}

extern "C" int rtc_irq_set_state(rtc_device *rtc, rtc_callback_task *task, int enabled) {
    const rtc_ops *ops = rtc->ops;
    if (!ops)
        return -ENODEV;
    if (!ops->irq_set_state)
        return -ENXIO;
    int err = rtc_irq_task_check(rtc, task);
    return err ? err : ops->irq_set_state(rtc->dev.parent, enabled);
}
EXPORT_KSYM_GPL(rtc_irq_set_state);

extern "C" int rtc_irq_set_freq(rtc_device *rtc, rtc_callback_task *task, int freq) {
    const rtc_ops *ops = rtc->ops;
    if (!ops)
        return -ENODEV;
    if (!ops->irq_set_freq)
        return -ENXIO;
    int err = rtc_irq_task_check(rtc, task);
    if (err)
        return err;
    err = ops->irq_set_freq(rtc->dev.parent, freq);
    if (err == 0)
        rtc->irq_freq = freq;
    return err;
}
EXPORT_KSYM_GPL(rtc_irq_set_freq);
