// The tty core: terminal drivers and their device numbers, the tty record
// of a line from its first open to its last reference, and the open, read,
// write, poll, fasync and release of terminal files.
#include <asm/uaccess.h>
#include <xumel/capability.h>
#include <xumel/console.h>
#include <xumel/device.h>
#include <xumel/devpts_fs.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/init.h>
#include <xumel/kdev_t.h>
#include <xumel/module.h>
#include <xumel/poll.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/vt_kern.h>

#include "tty_internal.h"

// Carries each file operation on a terminal through one record per line to the line discipline and
// the driver. tty_open turns a device number into a driver and a line, finds the record or has
// tty_init_dev make it, and keeps it in the file's private_data for the later calls. Reads, writes
// and polls borrow the discipline for the length of the call. tty_release_dev undoes an open and,
// once a line and its peer are both unused, drops their references; a work item then frees the
// records. tty_mutex covers the driver list, the lookups and the open counts.
DEFINE_MUTEX(tty_mutex);
EXPORT_KSYM(tty_mutex);

LIST_HEAD(tty_drivers);

// Filled by tty_class_init and passed to device_create, so the class has to exist before the first
// line device is registered.
device_class *tty_class;

static int tty_open(inode *ino, file *f);
static int tty_file_release(inode *ino, file *f);
static unsigned tty_poll(file *f, poll_wait_table *wait);
static int tty_async_notify(int fd, file *f, int on);

const file_operations tty_fops = {
    .seek = no_llseek,
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .ioctl_nolock = tty_ioctl,
    .open = tty_open,
    .release = tty_file_release,
    .async_notify = tty_async_notify,
};

// Differs from tty_fops in the write alone, so an operation added to one set usually belongs in
// the other too.
const file_operations console_fops = {
    .seek = no_llseek,
    .read = tty_read,
    .write = redirected_tty_write,
    .poll = tty_poll,
    .ioctl_nolock = tty_ioctl,
    .open = tty_open,
    .release = tty_file_release,
    .async_notify = tty_async_notify,
};

// A reader of a hung-up terminal sees end of file, while a writer gets an error.
static ssize_t hung_up_tty_read(file *f, char *buf, size_t count, loff_t *pos) { return 0; }
static ssize_t hung_up_tty_write(file *f, const char *buf, size_t count, loff_t *pos) {
    return -EIO;
}
// All conditions are reported at once, so a poller returns immediately and learns of the hang-up
// from its next call instead of sleeping.
static unsigned hung_up_tty_poll(file *f, poll_wait_table *wait) {
    return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
}
static long hung_up_tty_ioctl(file *f, unsigned cmd, unsigned long arg) {
    return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

// The normal release stays in this set because a file switched to it still holds a count on its
// terminal, which its close has to give back through tty_release_dev.
const file_operations hung_up_tty_fops = {
    .seek = no_llseek,
    .read = hung_up_tty_read,
    .write = hung_up_tty_write,
    .poll = hung_up_tty_poll,
    .ioctl_nolock = hung_up_tty_ioctl,
    .release = tty_file_release,
};

extern "C" void tty_fill_fops(file_operations *fops) { *fops = tty_fops; }
EXPORT_KSYM(tty_fill_fops);

// Sanity checks.

extern "C" int tty_paranoia_check(tty *t, inode *ino, const char *routine) {
    if (!t) {
        // The message names the device from the inode, since there is no record to take a name
        // from.
        printk(KERN_WARNING "null TTY for (%d:%d) in %s\n", MAJOR(ino->i_rdev),
               MINOR(ino->i_rdev), routine);
        return 1;
    }
    // tty_final_free zeroes the magic before it frees the record, so this test catches a terminal
    // being torn down as well as a wrong pointer.
    if (t->magic != TTY_MAGIC) {
        printk(KERN_WARNING "bad magic number for tty struct (%d:%d) in %s\n",
               MAJOR(ino->i_rdev), MINOR(ino->i_rdev), routine);
        return 1;
    }
    return 0;
}

// Compares the open count with the files linked to the terminal. It only reports a difference and
// corrects nothing.
extern "C" void tty_count_check(tty *t, const char *routine) {
    int files = 0;
    file_list_lock();
    for (list_head *pos = t->open_files.next; pos != &t->open_files; pos = pos->next)
        files++;
    file_list_unlock();
    // An open master counts once on its slave but has no file in the slave's list. Two files on
    // the slave plus the open master make a count of 3 against 2 list entries, so one is added.
    if (t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_SLAVE &&
        t->peer && t->peer->count)
        files++;
    if (t->count != files) {
        char buf[64];
        printk(KERN_WARNING "Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n",
               tty_name(t, buf), t->count, files, routine);
    }
}

// Names and numbers.

extern "C" char *tty_name(tty *t, char *buf) {
    if (!t)
        strcpy(buf, "NULL tty");
    else
        strcpy(buf, t->name);
    return buf;
}
EXPORT_KSYM(tty_name);

extern "C" dev_t tty_devnum(tty *t) {
    // The minor sits in the low bits, so adding the index moves it along: a minor_start of 64 and
    // index 3 give minor 67.
    return MKDEV(t->driver->major, t->driver->minor_start) + t->index;
}
EXPORT_KSYM(tty_devnum);

// Gives the slave end whichever end is passed in. A terminal that is not a master comes back
// unchanged, ordinary lines included.
extern "C" tty *tty_pair_get_tty(tty *t) {
    if (tty_is_pty_master(t))
        return t->peer;
    return t;
}
EXPORT_KSYM(tty_pair_get_tty);

extern "C" tty *tty_pair_get_pty(tty *t) {
    if (tty_is_pty_master(t))
        return t;
    // The record starts zeroed, so this is null for a terminal that was never given a peer.
    return t->peer;
}
EXPORT_KSYM(tty_pair_get_pty);

// A line's device name: pseudo-terminals use the letter-digit scheme.
static void tty_line_name(tty_driver *d, int index, char *buf) {
    int n = index + d->name_base;
    if (d->type == TTY_DRIVER_TYPE_PTY) {
        const char *stem = d->subtype == PTY_TYPE_SLAVE ? "tty" : d->name;
        // With n = 35 the letter is number 35 >> 4 = 2, an r, and the digit is 35 & 15 = 3, so a
        // slave is called ttyr3. Both parts are masked, so names repeat after 256 lines.
        sprintf(buf, "%s%c%x", stem, "pqrstuvwxyzabcde"[(n >> 4) & 15], n & 15);
    } else {
        sprintf(buf, "%s%d", d->name, n);
    }
}

// Drivers.

extern "C" tty_driver *alloc_tty_driver(int lines) {
    tty_driver *d = (tty_driver *)kzalloc(sizeof(*d), GFP_KERNEL);
    if (!d)
        return nullptr;
    d->magic = TTY_DRIVER_MAGIC;
    // The caller owns this first reference and gives it back with put_tty_driver.
    kref_init(&d->kref);
    d->num = lines;
    INIT_LIST_HEAD(&d->tty_drivers);
    return d;
}
EXPORT_KSYM(alloc_tty_driver);

extern "C" void tty_set_operations(tty_driver *d, const tty_driver_ops *ops) { d->ops = ops; }
EXPORT_KSYM(tty_set_operations);

// Runs when the last reference goes, which can be well after tty_unregister_driver, because open
// terminals hold references too.
static void tty_driver_destruct(kref *k) {
    tty_driver *d = container_of(k, tty_driver, kref);
    // The flag is set at the very end of tty_register_driver. Without it there are no tables,
    // devices or cdev to undo, and the driver is simply freed.
    if (d->flags & TTYDRV_INSTALLED) {
        if (d->termios)
            for (int i = 0; i < d->num; i++) {
                // One allocation holds both the settings and the locked settings of a line, so one
                // kfree per line is enough.
                kfree(d->termios[i]);
                d->termios[i] = nullptr;
            }
        if (!(d->flags & TTYDRV_DYNAMIC_DEV))
            for (int i = 0; i < d->num; i++)
                tty_unregister_device(d, (unsigned)i);
        proc_tty_driver_unregister(d);
        // table and termios are two halves of one block, so this frees both. It has to follow the
        // loop above, which still reads termios.
        kfree(d->table);
        d->table = nullptr;
        d->termios = nullptr;
        cdev_del(&d->cdev);
    }
    kfree(d);
}

extern "C" void tty_driver_kref_put(tty_driver *d) { kref_put(&d->kref, tty_driver_destruct); }
EXPORT_KSYM(tty_driver_kref_put);

extern "C" void put_tty_driver(tty_driver *d) { tty_driver_kref_put(d); }
EXPORT_KSYM(put_tty_driver);

extern "C" int tty_register_driver(tty_driver *d) {
    void **block = nullptr;
    if (!(d->flags & TTYDRV_DEVPTS_MEM) && d->num) {
        // One zeroed block serves two arrays: the first num pointers are the table, the next num
        // the termios pointers. With num = 4, termios starts at block + 4. A driver flagged
        // TTYDRV_DEVPTS_MEM gets neither, so it needs its own lookup and install operations, as
        // the default ones index these arrays.
        block = (void **)kzalloc(sizeof(void *) * 2 * (size_t)d->num, GFP_KERNEL);
        if (!block)
            return -ENOMEM;
    }
    dev_t dev;
    int err;
    // A major of 0 asks for any free range. The numbers obtained are stored in the driver, because
    // later lookups and device names are computed from them.
    if (!d->major) {
        err = alloc_chrdev_region(&dev, (unsigned)d->minor_start, (unsigned)d->num, d->name);
        if (!err) {
            d->major = (int)MAJOR(dev);
            d->minor_start = (int)MINOR(dev);
        }
    } else {
        dev = MKDEV(d->major, d->minor_start);
        err = register_chrdev_region(dev, (unsigned)d->num, d->name);
    }
    if (err < 0) {
        kfree(block);
        return err;
    }
    if (block) {
        d->table = (tty **)block;
        d->termios = (ktermios **)(block + d->num);
    }
    cdev_init(&d->cdev, &tty_fops);
    d->cdev.owner = d->owner;
    // The numbers can be opened once this succeeds, so the tables are already in place. Until the
    // driver is on the list below, tty_driver_by_number does not find it and such an open gets
    // -ENODEV.
    err = cdev_add(&d->cdev, dev, (unsigned)d->num);
    if (err) {
        unregister_chrdev_region(dev, (unsigned)d->num);
        d->table = nullptr;
        d->termios = nullptr;
        kfree(block);
        return err;
    }
    {
        mutex_guard g(&tty_mutex);
        list_add(&d->tty_drivers, &tty_drivers);
    }
    if (!(d->flags & TTYDRV_DYNAMIC_DEV))
        for (int i = 0; i < d->num; i++)
            tty_register_device(d, (unsigned)i, nullptr);
    proc_tty_driver_register(d);
    // Set last, because tty_driver_destruct takes the flag as proof that everything above was
    // done.
    d->flags |= TTYDRV_INSTALLED;
    return 0;
}
EXPORT_KSYM(tty_register_driver);

// Only stops lookups by number from finding the driver. Its devices, cdev and tables stay until
// tty_driver_destruct runs, and the caller still has to put its own reference.
extern "C" int tty_unregister_driver(tty_driver *d) {
    unregister_chrdev_region(MKDEV(d->major, d->minor_start), (unsigned)d->num);
    mutex_guard g(&tty_mutex);
    list_del(&d->tty_drivers);
    return 0;
}
EXPORT_KSYM(tty_unregister_driver);

extern "C" device *tty_register_device(tty_driver *d, unsigned index, device *parent) {
    if (index >= (unsigned)d->num) {
        printk(KERN_ERR "Attempt to register invalid tty line number  (%d).\n", index);
        return (device *)ERR_PTR(-EINVAL);
    }
    char name[64];
    tty_line_name(d, (int)index, name);
    // The name goes through "%s" so that a percent sign in a driver's name is not read as a
    // format.
    return device_create(tty_class, parent, MKDEV(d->major, d->minor_start) + index, nullptr,
                         "%s", name);
}
EXPORT_KSYM(tty_register_device);

extern "C" void tty_unregister_device(tty_driver *d, unsigned index) {
    device_destroy(tty_class, MKDEV(d->major, d->minor_start) + index);
}
EXPORT_KSYM(tty_unregister_device);

// The driver of a device number, with a reference; tty_mutex held.
static tty_driver *tty_driver_by_number(dev_t dev, int *index) {
    tty_driver *d;
    list_for_each_entry(d, &tty_drivers, tty_drivers) {
        dev_t base = MKDEV(d->major, d->minor_start);
        // The range is half open: with a first minor of 64 and num = 4, minors 64 to 67 match and
        // 68 moves on to the next driver.
        if (dev < base || dev >= base + (dev_t)d->num)
            continue;
        *index = (int)(dev - base);
        // The reference keeps the driver alive after tty_mutex is dropped. tty_open puts it on its
        // error paths as well as on success.
        return tty_driver_kref_get(d);
    }
    return nullptr;
}

// Settings.

extern "C" int tty_init_termios(tty *t) {
    int idx = t->index;
    // Settings belong to the line and not to the record. They stay in the driver's array after the
    // terminal is gone, and the next open finds them again unless TTYDRV_RESET_TERMIOS made
    // tty_free_termios drop them.
    ktermios *tp = t->driver->termios[idx];
    if (!tp) {
        // The first element holds the settings, the second becomes termios_locked and starts out
        // all zero.
        tp = (ktermios *)kzalloc(2 * sizeof(ktermios), GFP_KERNEL);
        if (!tp)
            return -ENOMEM;
        memcpy(tp, &t->driver->init_termios, sizeof(ktermios));
        t->driver->termios[idx] = tp;
    }
    t->termios = tp;
    t->termios_locked = tp + 1;
    // The speeds are worked out from the settings on each call, for kept settings as well as for
    // new ones.
    t->termios->c_ispeed = tty_termios_input_baud_rate(t->termios);
    t->termios->c_ospeed = tty_termios_baud_rate(t->termios);
    return 0;
}
EXPORT_KSYM(tty_init_termios);

extern "C" void tty_free_termios(tty *t) {
    if (!(t->driver->flags & TTYDRV_RESET_TERMIOS))
        return;
    int idx = t->index;
    ktermios *tp = t->driver->termios[idx];
    t->driver->termios[idx] = nullptr;
    kfree(tp);
}
EXPORT_KSYM(tty_free_termios);

// The tty record.

static void tty_record_init(tty *t, tty_driver *d, int idx) {
    t->magic = TTY_MAGIC;
    kref_init(&t->kref);
    ldisc_attach_default(t);
    t->overrun_stamp = jiffies;
    flip_init(t);
    mutex_init(&t->termios_mutex);
    mutex_init(&t->ldisc_mutex);
    init_waitqueue_head(&t->write_waitq);
    init_waitqueue_head(&t->read_waitq);
    // The same work item carries the final free later on; tty_last_ref sets it up again with
    // another function.
    INIT_WORK(&t->hangup_item, tty_hangup_run);
    mutex_init(&t->atomic_read_lock);
    mutex_init(&t->atomic_write_lock);
    mutex_init(&t->output_lock);
    mutex_init(&t->echo_lock);
    spin_lock_init(&t->read_lock);
    spin_lock_init(&t->ctrl_lock);
    INIT_LIST_HEAD(&t->open_files);
    INIT_WORK(&t->sak_item, tty_sak_item_run);
    t->driver = d;
    // The operations are copied here, so a later tty_set_operations on the driver does not reach a
    // terminal that already exists.
    t->ops = d->ops;
    t->index = idx;
    // Pseudo-terminals get the plain number here too, so the name in messages can differ from the
    // device name made by tty_line_name.
    sprintf(t->name, "%s%d", d->name, idx + d->name_base);
}

static void tty_record_free(tty *t) {
    kfree(t->write_chunk);
    flip_free_all(t);
    kfree(t);
}

extern "C" tty *tty_record_new(tty_driver *d, int idx) {
    tty *t = (tty *)kzalloc(sizeof(*t), GFP_KERNEL);
    if (t)
        tty_record_init(t, d, idx);
    return t;
}

// Frees the record at once, past its reference count, so it may be used only while nobody else can
// have taken a reference. The module reference is left to the caller.
extern "C" void tty_record_discard(tty *t) {
    if (t->ldisc)
        tty_ldisc_deref(t->ldisc);
    tty_record_free(t);
}

// The final free, from the shared work queue.
static void tty_final_free(work_item *w) {
    // The last reference may be dropped where sleeping is not allowed, and the cancel below can
    // sleep; that is why this runs as a work item.
    tty *t = container_of(w, tty, hangup_item);
    tty_driver *d = t->driver;
    if (t->ops->cleanup)
        t->ops->cleanup(t);
    t->magic = 0;
    // Waits for buffer work that is still running, since the discipline and the buffers are
    // released further down.
    cancel_delayed_work_sync(&t->buf.work);
    // A terminal whose first open failed still holds its discipline.
    if (t->ldisc)
        tty_ldisc_deref(t->ldisc);
    // The owner is read first because the put on the next line may free d. The module is let go
    // only after the driver.
    module *owner = d->owner;
    tty_driver_kref_put(d);
    module_put(owner);
    file_list_lock();
    list_del_init(&t->open_files);
    file_list_unlock();
    put_pid(t->pgrp);
    put_pid(t->session);
    tty_record_free(t);
}

// Empties the line's slot, so that the next open makes a new record. A driver's own shutdown
// operation runs in place of this.
extern "C" void tty_shutdown(tty *t) {
    tty_driver *d = t->driver;
    if (d->ops->remove)
        d->ops->remove(d, t);
    else
        d->table[t->index] = nullptr;
    tty_free_termios(t);
}
EXPORT_KSYM(tty_shutdown);

static void tty_last_ref(kref *k) {
    tty *t = container_of(k, tty, kref);
    if (t->ops->shutdown)
        t->ops->shutdown(t);
    else
        tty_shutdown(t);
    // Reusing the hang-up item means that dropping the last reference needs no memory and cannot
    // fail.
    INIT_WORK(&t->hangup_item, tty_final_free);
    schedule_work(&t->hangup_item);
}

extern "C" void tty_kref_put(tty *t) {
    if (t)
        kref_put(&t->kref, tty_last_ref);
}
EXPORT_KSYM(tty_kref_put);

// Drops the references of a pair: the peer's and the terminal's own.
static void tty_release_pair(tty *t, int idx) {
    WARN_ON(t->index != idx);
    // The peer is reached through t, so t's own reference goes last; that put may be the one that
    // ends the record.
    if (t->peer)
        tty_kref_put(t->peer);
    tty_kref_put(t);
}

// A new terminal of a line, counted once; tty_mutex held.
extern "C" tty *tty_init_dev(tty_driver *d, int idx, int first_ok) {
    // The first open of such a master is refused unless the caller passes first_ok. tty_open
    // passes 0, so a plain open cannot create one.
    if ((d->flags & TTYDRV_DEVPTS_MEM) && d->type == TTY_DRIVER_TYPE_PTY &&
        d->subtype == PTY_TYPE_MASTER && !first_ok)
        return (tty *)ERR_PTR(-EIO);
    // This reference belongs to the record and is given back by tty_final_free. Failures up to and
    // including the install do not get that far, so they call module_put themselves.
    if (!try_module_get(d->owner))
        return (tty *)ERR_PTR(-ENODEV);
    tty *t = tty_record_new(d, idx);
    if (!t) {
        module_put(d->owner);
        return (tty *)ERR_PTR(-ENOMEM);
    }

    int err;
    if (d->ops->install) {
        err = d->ops->install(d, t);
        if (err < 0) {
            tty_record_discard(t);
            module_put(d->owner);
            return (tty *)ERR_PTR(err);
        }
    } else {
        if (tty_init_termios(t)) {
            tty_record_discard(t);
            module_put(d->owner);
            return (tty *)ERR_PTR(-ENOMEM);
        }
        // A driver's own install has to take the driver reference and count the first open itself,
        // because the release path undoes both in either case.
        tty_driver_kref_get(d);
        t->count++;
        d->table[idx] = t;
    }

    err = ldisc_first_open(t, t->peer);
    if (err) {
        if (printk_ratelimit())
            printk(KERN_INFO "tty_init_dev: ldisc open failed, clearing slot %d\n", idx);
        // From here the record is undone through its references. The puts lead to tty_final_free,
        // which also releases the discipline, the driver and the module, so no module_put follows
        // here.
        tty_release_pair(t, idx);
        return (tty *)ERR_PTR(err);
    }
    return t;
}
EXPORT_KSYM(tty_init_dev);

// Open.

// The driver and line of a device number, and whether the open may give
// the caller a controlling terminal; tty_mutex held.
static tty_driver *tty_open_lookup(dev_t dev, file *f, int *index, bool *noctty, tty **found) {
    if (dev == MKDEV(TTYAUX_MAJOR, 0)) {
        // /dev/tty means the caller's controlling terminal. The record itself is handed back
        // through found, so tty_open skips the driver's lookup.
        tty *t = get_current_tty();
        if (!t)
            return (tty_driver *)ERR_PTR(-ENXIO);
        tty_driver *d = tty_driver_kref_get(t->driver);
        *index = t->index;
        *noctty = true;
        // Holds only for the driver's open; tty_open puts the saved flags back afterwards.
        f->f_flags |= O_NONBLOCK;
        *found = t;
        tty_kref_put(t);
        return d;
    }
    // Minor 0 is resolved to the virtual terminal in the foreground at this moment. The file stays
    // with that terminal when another comes to the front later.
    if (dev == MKDEV(TTY_MAJOR, 0)) {
        if (!vt_console_driver)
            return (tty_driver *)ERR_PTR(-ENODEV);
        *index = fg_console;
        *noctty = true;
        return tty_driver_kref_get(vt_console_driver);
    }
    if (dev == MKDEV(TTYAUX_MAJOR, 1)) {
        tty_driver *c = console_find_tty_driver(index);
        if (!c)
            return (tty_driver *)ERR_PTR(-ENODEV);
        f->f_flags |= O_NONBLOCK;
        return tty_driver_kref_get(c);
    }
    tty_driver *d = tty_driver_by_number(dev, index);
    return d ? d : (tty_driver *)ERR_PTR(-ENODEV);
}

static int tty_open(inode *ino, file *f) {
    dev_t dev = ino->i_rdev;
    u32 saved_flags = f->f_flags;
    // Each pass is a complete attempt from the lookup on. Another one follows only when the open
    // failed with -ERESTARTSYS and no signal is pending.
    for (;;) {
        bool noctty = f->f_flags & O_NOCTTY;
        nonseekable_open(ino, f);
        mutex_guard g(&tty_mutex);
        int index = -1;
        tty *t = nullptr;
        tty_driver *d = tty_open_lookup(dev, f, &index, &noctty, &t);
        if (IS_ERR(d)) {
            g.unlock();
            f->f_flags = saved_flags;
            return (int)PTR_ERR(d);
        }
        if (!t) {
            if (d->ops->lookup) {
                t = d->ops->lookup(d, ino, index);
                if (IS_ERR(t)) {
                    g.unlock();
                    tty_driver_kref_put(d);
                    f->f_flags = saved_flags;
                    return (int)PTR_ERR(t);
                }
            } else {
                t = d->table[index];
            }
        }
        if (t) {
            int err = 0;
            // A closing record can still be in its slot, so the open fails with -EIO instead of
            // reviving it.
            if (test_bit(TTYF_CLOSING, &t->flags))
                err = -EIO;
            else if (tty_is_pty_master(t) && t->count)
                err = -EIO;
            if (err) {
                g.unlock();
                tty_driver_kref_put(d);
                f->f_flags = saved_flags;
                return err;
            }
            // A master accepts one open at a time, and that open counts on the slave as well. The
            // limits in tty_release_dev rely on this extra count.
            if (tty_is_pty_master(t))
                t->peer->count++;
            t->count++;
            mutex_lock(&t->ldisc_mutex);
            WARN_ON(!test_bit(TTYF_LDISC, &t->flags));
            mutex_unlock(&t->ldisc_mutex);
        } else {
            t = tty_init_dev(d, index, 0);
        }
        // The count now keeps the record in place, so the mutex is not held across the driver's
        // open, which may sleep.
        g.unlock();
        tty_driver_kref_put(d);
        if (IS_ERR(t)) {
            f->f_flags = saved_flags;
            return (int)PTR_ERR(t);
        }

        f->private_data = t;
        file_list_move_to(f, &t->open_files);
        tty_count_check(t, "tty_open");
        if (tty_is_pty_master(t))
            noctty = true;
        int err = t->ops->open ? t->ops->open(t, f) : -ENODEV;
        f->f_flags = saved_flags;

        // Tested after the driver's open, so that a refusal is undone by the same release as any
        // other failed open.
        if (!err && test_bit(TTYF_EXCLUSIVE, &t->flags) && !capable(PRIV_ADMIN))
            err = -EBUSY;
        if (err) {
            // Takes back the count, the list entry and private_data. It also calls the driver's
            // close, so a driver must expect a close after an open that it failed itself.
            tty_release_dev(f);
            if (err != -ERESTARTSYS || signal_pending(current))
                return err;
            schedule();
            // A hang-up may have replaced the operations in the meantime. Left in place, they
            // would make the reopened file answer as hung up.
            if (f->f_op == &hung_up_tty_fops)
                f->f_op = &tty_fops;
            continue;
        }

        // Testing that the terminal has no session and acquiring it must be one step, or two
        // session leaders could both take it. The guard releases the mutex on return.
        g.relock();
        task_struct *me = current;
        spin_lock_irq(&me->handlers->siglock);
        thread_group_signal *sig = me->group_sig;
        if (!noctty && sig->leader && !sig->tty && !t->session)
            tty_ctty_acquire(me, t);
        spin_unlock_irq(&me->handlers->siglock);
        return 0;
    }
}

// Release.

static void tty_wake_closing(tty *t, int *woken) {
    if (waitqueue_active(&t->read_waitq)) {
        // A count of 0 wakes every waiter, exclusive ones included.
        __wake_up(&t->read_waitq, TASK_NORMAL, 0, poll_key(POLLIN));
        (*woken)++;
    }
    if (waitqueue_active(&t->write_waitq)) {
        __wake_up(&t->write_waitq, TASK_NORMAL, 0, poll_key(POLLOUT));
        (*woken)++;
    }
}

// Serves both the close of a file and an open that failed after the file was attached. The two
// ends of a pair are released together, by whichever close finds both unused.
extern "C" void tty_release_dev(file *f) {
    tty *t = file_tty(f);
    inode *ino = f->f_path.dentry->d_inode;
    if (tty_paranoia_check(t, ino, "tty_release_dev"))
        return;
    tty_count_check(t, "tty_release_dev");
    tty_fasync(-1, f, 0);

    char name[64];
    tty_driver *d = t->driver;
    // Copied while t is known to exist, since idx is still needed after tty_release_pair.
    int idx = t->index;
    bool pty_master = tty_is_pty_master(t);
    bool devpts = d->flags & TTYDRV_DEVPTS_MEM;
    tty *peer = t->peer;

    if (idx < 0 || idx >= d->num) {
        printk(KERN_DEBUG "tty_release_dev: bad idx when trying to free (%s)\n", tty_name(t, name));
        return;
    }
    // When the driver's tables disagree with the record, the function returns early and leaves the
    // record alone instead of freeing on doubtful data.
    if (!devpts) {
        if (t != d->table[idx]) {
            printk(KERN_DEBUG "tty_release_dev: driver.table[%d] not tty for (%s)\n", idx,
                   tty_name(t, name));
            return;
        }
        if (t->termios != d->termios[idx]) {
            printk(KERN_DEBUG "tty_release_dev: driver.termios[%d] not termios for (%s)\n", idx,
                   tty_name(t, name));
            return;
        }
        if (d->other) {
            if (peer != d->other->table[idx]) {
                printk(KERN_DEBUG "tty_release_dev: other->table[%d] not o_tty for (%s)\n", idx,
                       tty_name(t, name));
                return;
            }
            if (peer->termios != d->other->termios[idx]) {
                printk(KERN_DEBUG "tty_release_dev: other->termios[%d] not o_termios for (%s)\n",
                       idx, tty_name(t, name));
                return;
            }
            if (peer->peer != t) {
                printk(KERN_DEBUG "tty_release_dev: bad pty pointers\n");
                return;
            }
        }
    }

    if (t->ops->close)
        t->ops->close(t, f);

    bool closing, peer_closing;
    mutex_guard g(&tty_mutex);
    for (;;) {
        closing = t->count <= 1;
        // The open master accounts for one count on the slave. With one slave file the slave's
        // count is 2, so closing the master leaves the pair alive. When that file closes later,
        // the slave's count is 1 and the master's 0, both sides are closing, and the pair goes.
        peer_closing = peer && peer->count <= (pty_master ? 1 : 0);
        int woken = 0;
        if (closing)
            tty_wake_closing(t, &woken);
        if (peer_closing)
            tty_wake_closing(peer, &woken);
        // Sleepers were found, so the mutex is dropped to let them leave. The counts may change in
        // that time, which is why each round computes both conditions afresh.
        if (!woken)
            break;
        printk(KERN_WARNING "tty_release_dev: %s: read/write wait queue active!\n",
               tty_name(t, name));
        g.unlock();
        schedule();
        g.relock();
    }

    if (pty_master) {
        if (--peer->count < 0) {
            printk(KERN_WARNING "tty_release_dev: bad pty slave count (%d) for %s\n", peer->count,
                   tty_name(peer, name));
            peer->count = 0;
        }
    }
    if (--t->count < 0) {
        printk(KERN_WARNING "tty_release_dev: bad tty->count (%d) for %s\n", t->count,
               tty_name(t, name));
        t->count = 0;
    }

    file_list_unlink(f);
    f->private_data = nullptr;

    // Set before tty_mutex is dropped, so the next tty_open to find this record sees the flag and
    // fails with -EIO.
    if (closing)
        set_bit(TTYF_CLOSING, &t->flags);
    if (peer_closing)
        set_bit(TTYF_CLOSING, &peer->flags);
    // Tasks of the session must stop pointing at the terminal before its record can go.
    if (closing || peer_closing) {
        read_lock(&tasklist_lock);
        tty_session_clear(t->session);
        if (peer)
            tty_session_clear(peer->session);
        read_unlock(&tasklist_lock);
    }
    g.unlock();

    // One end is still in use, so both records stay, even though the closing end already refuses
    // new opens.
    if (!closing || (peer && !peer_closing))
        return;

    // The disciplines are shut down while both records still exist, as the references are dropped
    // only on the next line.
    ldisc_last_close(t, peer);
    tty_release_pair(t, idx);
    // The index is given back last. Any sooner, a new pair could claim it before this one has let
    // go of it.
    if (devpts)
        devpts_index_release(ino, idx);
}
EXPORT_KSYM(tty_release_dev);

static int tty_file_release(inode *ino, file *f) {
    tty_release_dev(f);
    return 0;
}

// Read and write.

extern "C" ssize_t tty_read(file *f, char *buf, size_t count, loff_t *pos) {
    tty *t = file_tty(f);
    inode *ino = f->f_path.dentry->d_inode;
    if (tty_paranoia_check(t, ino, "tty_read"))
        return -EIO;
    if (test_bit(TTYF_IO_ERROR, &t->flags))
        return -EIO;
    // Waits out a discipline switch in progress. The reference then keeps the instance from being
    // freed while the read sleeps.
    ldisc_instance *ld = ldisc_ref_wait(t);
    ssize_t n = ld->ops->read ? ld->ops->read(t, f, (u8 *)buf, count) : -EIO;
    ldisc_put(ld);
    if (n > 0)
        ino->i_atime = current_fs_time(ino->i_sb);
    return n;
}

// On 0 the caller holds the write lock and must call tty_write_end. With nonblocking set a busy
// lock gives -EAGAIN, and a signal during the wait gives -ERESTARTSYS.
extern "C" int tty_write_begin(tty *t, int nonblocking) {
    if (!mutex_trylock(&t->atomic_write_lock)) {
        if (nonblocking)
            return -EAGAIN;
        if (mutex_lock_interruptible(&t->atomic_write_lock))
            return -ERESTARTSYS;
    }
    return 0;
}
EXPORT_KSYM(tty_write_begin);

extern "C" void tty_write_end(tty *t) {
    mutex_unlock(&t->atomic_write_lock);
    // The queue test the wake-up would make, without its call when no
    // writer waits.
    barrier();
    if (waitqueue_active(&t->write_waitq))
        __wake_up(&t->write_waitq, TASK_INTERRUPTIBLE, 1, poll_key(POLLOUT));
}
EXPORT_KSYM(tty_write_end);

// Passes the user's bytes to the discipline in chunks through a staging
// buffer of the terminal's.
static ssize_t tty_write_chunks_locked(tty *t, file *f, ldisc_instance *ld, const char *buf,
                                       size_t count) REQUIRES(t->atomic_write_lock) {
    // A write of 5000 bytes goes out as 2048, 2048 and 904 if the discipline takes each chunk
    // whole. With TTYF_NO_WRITE_SPLIT it goes as a single chunk.
    size_t chunk = test_bit(TTYF_NO_WRITE_SPLIT, &t->flags) ? 65536 : 2048;
    if (count < chunk)
        chunk = count;
    if ((size_t)t->write_chunk_size < chunk) {
        // The buffer is kept for later writes and only replaced by a larger one. A 10-byte write
        // allocates 1024 bytes, which then serve any chunk up to that size. The write lock
        // protects it.
        size_t size = chunk < 1024 ? 1024 : chunk;
        u8 *b = (u8 *)kmalloc(size, GFP_KERNEL);
        if (!b)
            return -ENOMEM;
        kfree(t->write_chunk);
        t->write_chunk = b;
        t->write_chunk_size = (int)size;
    }
    ssize_t written = 0, ret = 0;
    for (;;) {
        size_t size = count < chunk ? count : chunk;
        if (copy_from_user(t->write_chunk, buf, size)) {
            ret = -EFAULT;
            break;
        }
        ret = ld->ops->write(t, f, t->write_chunk, size);
        if (ret <= 0)
            break;
        written += ret;
        // The discipline may take less than it was offered; the remainder is copied from user
        // space again in the next round.
        buf += ret;
        count -= (size_t)ret;
        if (!count)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending(current))
            break;
        cond_resched();
    }
    // Progress wins over errors: when a fault, a signal or a failed chunk follows accepted bytes,
    // the caller gets the number of bytes written and not the error.
    if (written) {
        inode *ino = f->f_path.dentry->d_inode;
        ino->i_mtime = current_fs_time(ino->i_sb);
        ret = written;
    }
    return ret;
}

static ssize_t tty_write_chunks(tty *t, file *f, ldisc_instance *ld, const char *buf,
                                size_t count) {
    if (int err = tty_write_begin(t, f->f_flags & O_NONBLOCK))
        return err;
    ssize_t ret = tty_write_chunks_locked(t, f, ld, buf, count);
    tty_write_end(t);
    return ret;
}

extern "C" ssize_t tty_write(file *f, const char *buf, size_t count, loff_t *pos) {
    tty *t = file_tty(f);
    inode *ino = f->f_path.dentry->d_inode;
    if (tty_paranoia_check(t, ino, "tty_write"))
        return -EIO;
    if (!t || !t->ops->write || test_bit(TTYF_IO_ERROR, &t->flags))
        return -EIO;
    if (!t->ops->write_room)
        printk(KERN_ERR "tty driver %s lacks a write_room method.\n", t->driver->name);
    ldisc_instance *ld = ldisc_ref_wait(t);
    ssize_t ret = ld->ops->write ? tty_write_chunks(t, f, ld, buf, count) : -EIO;
    ldisc_put(ld);
    return ret;
}

extern "C" void tty_wakeup(tty *t) {
    if (test_bit(TTYF_WRITE_WAKEUP, &t->flags)) {
        // Does not wait for a discipline being switched. Without a reference the discipline is
        // skipped, and the sleeping writers are woken regardless.
        ldisc_instance *ld = tty_ldisc_ref(t);
        if (ld) {
            if (ld->ops->write_wakeup)
                ld->ops->write_wakeup(t);
            tty_ldisc_deref(ld);
        }
    }
    __wake_up(&t->write_waitq, TASK_INTERRUPTIBLE, 1, poll_key(POLLOUT));
}
EXPORT_KSYM(tty_wakeup);

extern "C" int tty_put_char(tty *t, u8 ch) {
    if (t->ops->put_char)
        return t->ops->put_char(t, ch);
    // A driver without put_char gets the byte as a write of length 1, so it has to provide write.
    return t->ops->write(t, &ch, 1);
}
EXPORT_KSYM(tty_put_char);

// Poll and asynchronous notice.

static unsigned tty_poll(file *f, poll_wait_table *wait) {
    tty *t = file_tty(f);
    if (tty_paranoia_check(t, f->f_path.dentry->d_inode, "tty_poll"))
        return 0;
    // Held across the discipline's poll only; the caller's sleep happens later, without a
    // reference.
    ldisc_instance *ld = tty_ldisc_ref_wait(t);
    unsigned mask = ld->ops->poll ? ld->ops->poll(t, f, wait) : 0;
    tty_ldisc_deref(ld);
    return mask;
}

extern "C" int tty_fasync(int fd, file *f, int on) {
    tty *t = file_tty(f);
    if (tty_paranoia_check(t, f->f_path.dentry->d_inode, "tty_fasync"))
        return 0;
    int ret = fasync_helper(fd, f, on, &t->async_list);
    // fasync_helper returns a positive value only when it added or removed an entry. On 0 nothing
    // changed, and the threshold and owner stay as they are.
    if (ret <= 0)
        return ret;
    if (on) {
        // With nobody waiting to read, a single byte is enough to cause a notice. A waiting reader
        // keeps the threshold it is using.
        if (!waitqueue_active(&t->read_waitq))
            t->wake_threshold = 1;
        pid *owner;
        int type;
        {
            // The lock keeps pgrp from being replaced between reading it and taking the reference.
            irq_spin_guard g(&t->ctrl_lock);
            owner = get_pid(t->pgrp);
            type = 1;
        }
        // The terminal has no foreground group, so the notices go to the calling task itself.
        if (!owner) {
            owner = get_pid(task_pid(current));
            type = 0;
        }
        ret = __f_setown(f, owner, type, 0);
        put_pid(owner);
        if (ret)
            return ret;
    } else if (!t->async_list && !waitqueue_active(&t->read_waitq)) {
        // The last listener is gone and no reader waits, so the threshold goes back to a full
        // buffer.
        t->wake_threshold = N_TTY_BUF_SIZE;
    }
    return 0;
}

static int tty_async_notify(int fd, file *f, int on) { return tty_fasync(fd, f, on); }

// The "tty" class: /dev/tty and /dev/ptmx are open to everyone.
static char *tty_class_devnode_mode(device *dev, umode_t *mode) {
    // mode may be null when only the device name is wanted. The null return keeps the default
    // name.
    if (mode && (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2)))
        *mode = 0666;
    return nullptr;
}

static int __init tty_class_init(void) {
    tty_class = class_create(nullptr, "tty");
    if (IS_ERR(tty_class))
        return (int)PTR_ERR(tty_class);
    tty_class->devnode = tty_class_devnode_mode;
    return 0;
}
// Postcore calls run before device calls, so the class exists when tty_console_devices_init
// creates its devices.
postcore_initcall(tty_class_init);

// /dev/tty and /dev/console.
static cdev tty_cdev, console_cdev;

extern "C" int __init tty_console_devices_init(void) {
    cdev_init(&tty_cdev, &tty_fops);
    // A failure here stops the boot with a panic, so the device_create below needs no check of
    // these results.
    if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
        panic("Couldn't register /dev/tty driver\n");
    device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");

    cdev_init(&console_cdev, &console_fops);
    if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, "console");

    vt_tty_driver_init();
    return 0;
}
device_initcall(tty_console_devices_init);

// Runs the console initcalls: each console built in registers itself. The
// line-discipline table holds N_TTY before the first of them.
extern "C" void __init console_init(void) {
    ldisc_register_default();
    // Results are ignored, so one console that fails to set up does not keep the next from being
    // tried.
    for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
        (*call)();
}
