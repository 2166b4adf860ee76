// The character device of a clock: one open at a time, reads that wait for
// interrupt reports, and the ioctls that read and set the time and alarms
// and switch the interrupts.
#include <asm/uaccess.h>
#include <xumel/bitops.h>
#include <xumel/cdev.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/fs.h>
#include <xumel/poll.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/string.h>

#include "rtc_internal.h"

#define RTC_DEV_MAX 16

// 16 minors with a dynamic major, "rtc": ids 0 to 15 get a node; without
// the region the class works without them.
static dev_t rtc_devt;

extern "C" void rtc_dev_init(void) {
    if (alloc_chrdev_region(&rtc_devt, 0, RTC_DEV_MAX, "rtc") < 0) {
        printk(KERN_ERR "%s: failed to allocate char dev region\n", "drivers/rtc/rtc-dev");
        rtc_devt = 0;
    }
}

extern "C" void rtc_dev_exit(void) {
    if (rtc_devt)
        unregister_chrdev_region(rtc_devt, RTC_DEV_MAX);
}

extern "C" void rtc_dev_prepare(rtc_device *rtc) {
    if (!rtc_devt || rtc->id >= RTC_DEV_MAX)
        return;
    rtc->dev.devt = MKDEV(MAJOR(rtc_devt), rtc->id);
    cdev_init(&rtc->char_dev, &rtc_dev_fops);
    rtc->char_dev.owner = rtc->owner;
}

extern "C" void rtc_dev_add_device(rtc_device *rtc) {
    if (!rtc->dev.devt)
        return;
    if (cdev_add(&rtc->char_dev, rtc->dev.devt, 1))
        printk(KERN_WARNING "%s: failed to add char device %d:%d\n", rtc->name,
               MAJOR(rtc_devt), rtc->id);
}

extern "C" void rtc_dev_del_device(rtc_device *rtc) {
    if (rtc->dev.devt)
        cdev_del(&rtc->char_dev);
}

extern "C" int rtc_dev_open_device(rtc_device *rtc, file *f) {
    if (test_and_set_bit(RTC_DEV_BUSY, &rtc->flags))
        return -EBUSY;
    f->private_data = rtc;
    const rtc_ops *ops = rtc->ops;
    int err = ops && ops->open ? ops->open(rtc->dev.parent) : 0;
    if (err) {
        clear_bit(RTC_DEV_BUSY, &rtc->flags);
        return err;
    }
    get_device(&rtc->dev);
    irq_spin_guard g(&rtc->irq_lock);
    rtc->irq_data = 0;
    return 0;
}

static int rtc_dev_open(inode *ino, file *f) {
    return rtc_dev_open_device(container_of(ino->i_cdev, rtc_device, char_dev), f);
}

static ssize_t rtc_dev_read(file *f, char *buf, size_t count, loff_t *ppos) {
    rtc_device *rtc = (rtc_device *)f->private_data;
    if (count < sizeof(u32))
        return -EINVAL;
    unsigned long data = 0;
    ssize_t ret;
    DEFINE_WAIT(wait);
    for (;;) {
        prepare_to_wait(&rtc->irq_queue, &wait, TASK_INTERRUPTIBLE);
        {
            irq_spin_guard g(&rtc->irq_lock);
            data = rtc->irq_data;
            rtc->irq_data = 0;
        }
        if (data) {
            ret = 0;
            break;
        }
        if (f->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    finish_wait(&rtc->irq_queue, &wait);
    if (ret)
        return ret;
    const rtc_ops *ops = rtc->ops;
    if (ops && ops->read_callback)
        data = (unsigned long)ops->read_callback(rtc->dev.parent, (int)data);
    u32 word = (u32)data;
    return copy_to_user(buf, &word, sizeof(word)) ? -EFAULT : (ssize_t)sizeof(word);
}

// Readable when a report waits.
static unsigned rtc_dev_poll(file *f, poll_wait_table *wait) {
    rtc_device *rtc = (rtc_device *)f->private_data;
    poll_wait(f, &rtc->irq_queue, wait);
    irq_spin_guard g(&rtc->irq_lock);
    return rtc->irq_data ? POLLIN | POLLRDNORM : 0;
}

static int rtc_dev_fasync(int fd, file *f, int on) {
    rtc_device *rtc = (rtc_device *)f->private_data;
    return fasync_helper(fd, f, on, &rtc->async_queue);
}

static void alarm_date_from(rtc_calendar_time *alarm, const rtc_calendar_time &tm) {
    alarm->tm_mday = tm.tm_mday;
    alarm->tm_mon = tm.tm_mon;
    alarm->tm_year = tm.tm_year;
}

// The alarm at a time of day: today, or tomorrow when that has passed.
static int rtc_dev_set_alarm_time_of_day(rtc_device *rtc, void *uarg) {
    rtc_alarm_request alarm = {};
    if (copy_from_user(&alarm.time, uarg, sizeof(alarm.time)))
        return -EFAULT;
    alarm.time.tm_wday = alarm.time.tm_yday = alarm.time.tm_isdst = -1;
    rtc_calendar_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err < 0)
        return err;
    unsigned long now, then;
    rtc_tm_to_time(&tm, &now);
    alarm_date_from(&alarm.time, tm);
    err = rtc_valid_tm(&alarm.time);
    if (err < 0)
        return err;
    rtc_tm_to_time(&alarm.time, &then);
    if (then < now) {
        rtc_time_to_tm(now + 24 * 60 * 60, &tm);
        alarm_date_from(&alarm.time, tm);
    }
    return rtc_set_alarm(rtc, &alarm);
}

static long rtc_dev_ioctl(file *f, unsigned int cmd, unsigned long arg) {
    rtc_device *rtc = (rtc_device *)f->private_data;
    const rtc_ops *ops = rtc->ops;
    void *uarg = (void *)arg;
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    mutex_guard g(&rtc->ops_lock, guard_adopt);
    switch (cmd) {
    case RTC_EPOCH_SET:
    case RTC_SET_TIME:
        if (!capable(PRIV_SET_TIME))
            err = -EACCES;
        break;
    case RTC_IRQP_SET:
        if (arg > (unsigned long)rtc->max_user_freq && !capable(PRIV_RESOURCES))
            err = -EACCES;
        break;
    case RTC_PIE_ON:
        if (rtc->irq_freq > rtc->max_user_freq && !capable(PRIV_RESOURCES))
            err = -EACCES;
        break;
    }
    if (err)
        return err;

    // The chip driver sees every command first.
    if (ops && ops->ioctl) {
        err = ops->ioctl(rtc->dev.parent, cmd, arg);
        if (err != -ENOIOCTLCMD)
            return err;
        err = 0;
    }

    switch (cmd) {
    case RTC_ALM_READ: {
        g.unlock();
        rtc_alarm_request alarm;
        err = rtc_read_alarm(rtc, &alarm);
        if (err < 0)
            return err;
        return copy_to_user(uarg, &alarm.time, sizeof(alarm.time)) ? -EFAULT : 0;
    }
    case RTC_ALM_SET:
        g.unlock();
        return rtc_dev_set_alarm_time_of_day(rtc, uarg);
    case RTC_RD_TIME: {
        g.unlock();
        rtc_calendar_time tm;
        err = rtc_read_time(rtc, &tm);
        if (err < 0)
            return err;
        return copy_to_user(uarg, &tm, sizeof(tm)) ? -EFAULT : 0;
    }
    case RTC_SET_TIME: {
        g.unlock();
        rtc_calendar_time tm;
        if (copy_from_user(&tm, uarg, sizeof(tm)))
            return -EFAULT;
        return rtc_set_time(rtc, &tm);
    }
    case RTC_PIE_ON:
        err = rtc_irq_set_state(rtc, nullptr, 1);
        break;
    case RTC_PIE_OFF:
        err = rtc_irq_set_state(rtc, nullptr, 0);
        break;
    case RTC_AIE_ON:
        g.unlock();
        return rtc_alarm_irq_enable(rtc, 1);
    case RTC_AIE_OFF:
        g.unlock();
        return rtc_alarm_irq_enable(rtc, 0);
    case RTC_UIE_ON:
        g.unlock();
        return rtc_update_irq_enable(rtc, 1);
    case RTC_UIE_OFF:
        g.unlock();
        return rtc_update_irq_enable(rtc, 0);
    case RTC_IRQP_SET:
        err = rtc_irq_set_freq(rtc, nullptr, (int)arg);
        break;
    case RTC_IRQP_READ: {
        u32 freq = (u32)rtc->irq_freq;
        err = copy_to_user(uarg, &freq, sizeof(freq)) ? -EFAULT : 0;
        break;
    }
    case RTC_WKALM_SET: {
        g.unlock();
        rtc_alarm_request alarm;
        if (copy_from_user(&alarm, uarg, sizeof(alarm)))
            return -EFAULT;
        return rtc_set_alarm(rtc, &alarm);
    }
    case RTC_WKALM_RD: {
        g.unlock();
        rtc_alarm_request alarm;
        err = rtc_read_alarm(rtc, &alarm);
        if (err < 0)
            return err;
        return copy_to_user(uarg, &alarm, sizeof(alarm)) ? -EFAULT : 0;
    }
    default:
        err = -ENOTTY;
        break;
    }
    return err;
}

static int rtc_dev_release(inode *ino, file *f) {
    rtc_device *rtc = (rtc_device *)f->private_data;
    // Through the ioctl path, so that a chip driver's ioctl sees it first.
    rtc_dev_ioctl(f, RTC_UIE_OFF, 0);
    rtc_update_irq_enable(rtc, 0);
    rtc_irq_set_state(rtc, nullptr, 0);
    const rtc_ops *ops = rtc->ops;
    if (ops && ops->release)
        ops->release(rtc->dev.parent);
    clear_bit(RTC_DEV_BUSY, &rtc->flags);
    put_device(&rtc->dev);
    return 0;
}

extern "C" const file_operations rtc_dev_fops = {
    .seek = no_llseek,
    .read = rtc_dev_read,
    .poll = rtc_dev_poll,
    .ioctl_nolock = rtc_dev_ioctl,
    .open = rtc_dev_open,
    .release = rtc_dev_release,
    .async_notify = rtc_dev_fasync,
};
