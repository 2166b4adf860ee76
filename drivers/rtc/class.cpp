// The class "rtc": clock devices named "rtc%d" after their id, their
// registration with the character device, files and /proc text, opening a
// clock by name, and setting the system clock from "rtc0" at start-up.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/idr.h>
#include <xumel/init.h>
#include <xumel/module.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/time.h>

#include "rtc_internal.h"

extern "C" {
device_class *rtc_class;
}

static ida rtc_ida;
static DEFINE_MUTEX(rtc_idr_lock);

static void rtc_device_release(device *dev) {
    rtc_device *rtc = to_rtc_device(dev);
    {
        mutex_guard g(&rtc_idr_lock);
        ida_remove(&rtc_ida, rtc->id);
    }
    kfree(rtc);
}

extern "C" rtc_device *rtc_device_register(const char *name, device *dev, const rtc_ops *ops,
                                           module *owner) {
    int id, err;
    rtc_device *rtc;
    if (!ida_pre_get(&rtc_ida, GFP_KERNEL)) {
        err = -ENOMEM;
        goto exit;
    }
    {
        mutex_guard g(&rtc_idr_lock);
        err = ida_get_new(&rtc_ida, &id);
    }
    if (err < 0)
        goto exit;
    id &= 0x7fffffff;

    rtc = (rtc_device *)kzalloc(sizeof(*rtc), GFP_KERNEL);
    if (!rtc) {
        err = -ENOMEM;
        goto exit_ida;
    }
    rtc->id = id;
    rtc->ops = ops;
    rtc->owner = owner;
    rtc->max_user_freq = 64;
    rtc->dev.parent = dev;
    rtc->dev.class_ = rtc_class;
    rtc->dev.release = rtc_device_release;
    __mutex_init(&rtc->ops_lock, "&rtc->ops_lock", nullptr);
    __raw_spin_lock_init(&rtc->irq_lock, "&(&rtc->irq_lock)->rlock", nullptr);
    __raw_spin_lock_init(&rtc->irq_task_lock, "&(&rtc->irq_task_lock)->rlock", nullptr);
    init_waitqueue_head(&rtc->irq_queue);
    strlcpy(rtc->name, name, RTC_DEVICE_NAME_SIZE);
    dev_set_name(&rtc->dev, "rtc%d", id);

    rtc_dev_prepare(rtc);
    err = device_register(&rtc->dev);
    if (err) {
        // The record is the device's now; its release gives the id back.
        put_device(&rtc->dev);
        goto exit;
    }
    rtc_dev_add_device(rtc);
    rtc_sysfs_add_device(rtc);
    rtc_proc_add_device(rtc);
    dev_info(dev, "rtc core: registered %s as %s\n", rtc->name, dev_name(&rtc->dev));
    return rtc;

exit_ida:
    {
        mutex_guard g(&rtc_idr_lock);
        ida_remove(&rtc_ida, id);
    }
exit:
    dev_err(dev, "rtc core: unable to register %s, err = %d\n", name, err);
    return (rtc_device *)ERR_PTR(err);
}
EXPORT_KSYM_GPL(rtc_device_register);

extern "C" void rtc_device_unregister(rtc_device *rtc) {
    if (!get_device(&rtc->dev))
        return;
    {
        mutex_guard g(&rtc->ops_lock);
        rtc_sysfs_del_device(rtc);
        rtc_dev_del_device(rtc);
        rtc_proc_del_device(rtc);
        device_unregister(&rtc->dev);
        // Holders of the record now get -ENODEV.
        rtc->ops = nullptr;
    }
    put_device(&rtc->dev);
}
EXPORT_KSYM_GPL(rtc_device_unregister);

static int rtc_name_match(device *dev, void *data) {
    return !strcmp(dev_name(dev), (const char *)data);
}

extern "C" rtc_device *rtc_class_open(const char *name) {
    device *dev = class_find_device(rtc_class, nullptr, (void *)name, rtc_name_match);
    if (!dev)
        return nullptr;
    rtc_device *rtc = to_rtc_device(dev);
    if (!try_module_get(rtc->owner)) {
        put_device(dev);
        return nullptr;
    }
    return rtc;
}
EXPORT_KSYM_GPL(rtc_class_open);

extern "C" void rtc_class_close(rtc_device *rtc) {
    module_put(rtc->owner);
    put_device(&rtc->dev);
}
EXPORT_KSYM_GPL(rtc_class_close);

static int rtc_class_init(void) {
    ida_init(&rtc_ida);
    rtc_class = class_create(nullptr, "rtc");
    if (IS_ERR(rtc_class)) {
        printk(KERN_ERR "%s: couldn't create class\n", "drivers/rtc/class");
        int err = (int)PTR_ERR(rtc_class);
        rtc_class = nullptr;
        return err;
    }
    rtc_dev_init();
    rtc_sysfs_init(rtc_class);
    return 0;
}
subsys_initcall(rtc_class_init);

extern "C" void rtc_class_exit(void) {
    rtc_dev_exit();
    class_destroy(rtc_class);
    ida_destroy(&rtc_ida);
}

// The system clock from "rtc0", among the last start-up calls.
extern "C" int rtc_hctosys_at_boot(void) {
    rtc_device *rtc = rtc_class_open("rtc0");
    if (!rtc) {
        printk("%s: unable to open rtc device (%s)\n", "drivers/rtc/hctosys", "rtc0");
        return -ENODEV;
    }
    rtc_calendar_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err) {
        dev_err(rtc->dev.parent, "hctosys: unable to read the hardware clock\n");
    } else if (rtc_valid_tm(&tm)) {
        dev_err(rtc->dev.parent, "hctosys: invalid date/time\n");
    } else {
        unsigned long secs;
        rtc_tm_to_time(&tm, &secs);
        timespec tv = { (s32)secs, 500000000 };
        do_settimeofday(&tv);
        dev_info(rtc->dev.parent, "setting system clock to %d-%02d-%02d %02d:%02d:%02d UTC (%u)\n",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 (unsigned)secs);
    }
    rtc_class_close(rtc);
    return 0;
}
late_initcall(rtc_hctosys_at_boot);
