// Misc devices: small drivers that need one character device register a
// minor of the shared major 10. The list of them, dynamic minors, the open
// that routes 10:<minor> to the device's file operations, /proc/misc and
// the class devices behind the /dev nodes.
#include <xumel/bitops.h>
#include <xumel/cdev.h>
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/kdev_t.h>
#include <xumel/kmod.h>
#include <xumel/miscdevice.h>
#include <xumel/module.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>

// Keeps the registered misc devices on one list and, when a file on the misc major is opened,
// swaps in the operations of the device that owns the minor. Registration picks or checks the
// minor, marks it in the bitmap, creates the class device and only then links the entry;
// deregistration undoes this. The list and bitmap are changed under misc_mtx, which open and the
// /proc/misc walk also take. A registered misc_device must stay in memory until it is
// deregistered, since the list and the class device's driver data point to it.
static LIST_HEAD(misc_list);
static DEFINE_MUTEX(misc_mtx);
// Minors 0 to 63, the dynamic range; fixed ones below 64 are marked too.
#define DYNAMIC_MINORS 64
static unsigned long misc_minors[DYNAMIC_MINORS / 32];

static device_class *misc_class;

// Taken here, let go in stop.
static void *misc_seq_start(seq_file *m, loff_t *pos) ACQUIRE(misc_mtx) {
    mutex_lock(&misc_mtx);
    return seq_list_start(&misc_list, *pos);
}

// The mutex is held from start to stop, so the entry v stays linked between steps.
static void *misc_seq_next(seq_file *m, void *v, loff_t *pos) {
    return seq_list_next(v, &misc_list, pos);
}

static void misc_seq_stop(seq_file *m, void *v) RELEASE(misc_mtx) { mutex_unlock(&misc_mtx); }

static int misc_seq_show(seq_file *m, void *v) {
    const misc_device *p = list_entry((list_head *)v, misc_device, list);
    seq_printf(m, "%3i %s\n", p->minor, p->name ? p->name : "");
    return 0;
}

static const seq_iter_ops misc_seq_ops = {
    .start = misc_seq_start,
    .stop = misc_seq_stop,
    .next = misc_seq_next,
    .show = misc_seq_show,
};

static int misc_seq_open(inode *ino, file *f) { return seq_open(f, &misc_seq_ops); }

static const file_operations misc_proc_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = misc_seq_open,
    .release = seq_release,
};

// The first registered device of a minor whose operations can be held.
static const file_operations *misc_fops_get(int minor) {
    misc_device *c;
    list_for_each_entry(c, &misc_list, list) {
        if (c->minor != minor)
            continue;
        // The module reference gained here passes to the caller, which must drop it if the open
        // fails.
        if (c->fops && try_module_get(c->fops->owner))
            return c->fops;
    }
    return nullptr;
}

static int misc_open(inode *ino, file *f) {
    int minor = (int)MINOR(ino->i_rdev);
    mutex_guard g(&misc_mtx);
    const file_operations *new_fops = misc_fops_get(minor);
    if (!new_fops) {
        // The lock is dropped because a module loaded here may call misc_register, which takes the
        // same mutex. It must be held again before any return, as the guard unlocks it on the way
        // out.
        mutex_unlock(&misc_mtx);
        request_module("char-major-%d-%d", MISC_MAJOR, minor);
        mutex_lock(&misc_mtx);
        new_fops = misc_fops_get(minor);
        if (!new_fops)
            return -ENODEV;
    }
    const file_operations *old_fops = f->f_op;
    // Set before the driver's open runs, so that open may itself replace f_op; a failure puts the
    // old pointer back.
    f->f_op = new_fops;
    if (new_fops->open) {
        int err = new_fops->open(ino, f);
        if (err) {
            module_put(new_fops->owner);
            f->f_op = old_fops;
            return err;
        }
    }
    // The file now rests on the new operations, so the reference on the old owner goes while the
    // new one stays with the file.
    if (old_fops)
        module_put(old_fops->owner);
    return 0;
}

static const file_operations misc_fops = {
    .owner = nullptr,
    .open = misc_open,
};

extern "C" int misc_register(misc_device *misc) {
    // Done before any failure return, so misc_deregister on a device that failed to register finds
    // an empty list and returns -EINVAL.
    INIT_LIST_HEAD(&misc->list);
    mutex_guard g(&misc_mtx);
    misc_device *c;
    list_for_each_entry(c, &misc_list, list)
        if (c->minor == misc->minor)
            return -EBUSY;

    if (misc->minor == MISC_DYNAMIC_MINOR) {
        int i;
        // Searches from the top: with 63 and 62 taken the result is 61. With all 64 taken, i ends
        // at -1 and the call fails with -EBUSY.
        for (i = DYNAMIC_MINORS - 1; i >= 0; i--)
            if (!test_bit(i, misc_minors))
                break;
        if (i < 0)
            return -EBUSY;
        misc->minor = i;
    }
    if (misc->minor < DYNAMIC_MINORS)
        set_bit(misc->minor, misc_minors);

    dev_t dev = MKDEV(MISC_MAJOR, misc->minor);
    misc->class_dev = device_create(misc_class, misc->parent, dev, misc, "%s", misc->name);
    if (IS_ERR(misc->class_dev)) {
        int err = (int)PTR_ERR(misc->class_dev);
        if (misc->minor < DYNAMIC_MINORS)
            clear_bit(misc->minor, misc_minors);
        return err;
    }
    // Linked last, so open cannot find a device whose creation failed. New entries go to the head,
    // so /proc/misc shows the newest first.
    list_add(&misc->list, &misc_list);
    return 0;
}
EXPORT_KSYM(misc_register);

extern "C" int misc_deregister(misc_device *misc) {
    if (list_empty(&misc->list))
        return -EINVAL;
    mutex_guard g(&misc_mtx);
    // Leaves the entry pointing to itself, so a later second call sees it as empty and returns
    // -EINVAL.
    list_del_init(&misc->list);
    device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
    if (misc->minor < DYNAMIC_MINORS)
        clear_bit(misc->minor, misc_minors);
    return 0;
}
EXPORT_KSYM(misc_deregister);

static char *misc_devnode(device *dev, umode_t *mode) {
    // The driver data is the misc_device that misc_register passed to device_create.
    misc_device *c = (misc_device *)dev_get_drvdata(dev);
    if (mode && c->node_mode)
        *mode = c->node_mode;
    if (c->node_name)
        return kstrdup(c->node_name, GFP_KERNEL);
    return nullptr;
}

static int __init misc_devices_init(void) {
    proc_create("misc", 0, nullptr, &misc_proc_fops);
    misc_class = class_create(nullptr, "misc");
    if (IS_ERR(misc_class))
        return (int)PTR_ERR(misc_class);
    if (__register_chrdev(MISC_MAJOR, 0, 256, "misc", &misc_fops) < 0) {
        printk("unable to get major %d for misc devices\n", MISC_MAJOR);
        class_destroy(misc_class);
        return -EIO;
    }
    misc_class->devnode = misc_devnode;
    return 0;
}
// Runs at the subsystem stage, ahead of ordinary device initcalls, so misc_class exists when their
// drivers register.
subsys_initcall(misc_devices_init);
