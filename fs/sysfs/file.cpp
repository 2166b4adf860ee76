// Attribute files of sysfs directories: text of one page made by the
// owning type's show and taken by its store, each call inside an active
// reference pair so that removal waits for it; polling with change events,
// and deferred callbacks.
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/kallsyms.h>
#include <xumel/kobject.h>
#include <xumel/libfs.h>
#include <xumel/module.h>
#include <xumel/poll.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/wait.h>
#include <xumel/workqueue.h>

#include "sysfs_internal.h"

// Every open file of one attribute node, and its change events.
struct sysfs_open_record {
    // Number of open files sharing the record; the last one to close frees it.
    atomic_t refcnt;
    // Raised by each notification. It starts at 1 while a new buffer's event is 0, so a file
    // polled before its first read reports a change.
    atomic_t event;
    wait_queue_head_t poll;
    list_head buffers;
};

// One open file of an attribute.
struct sysfs_file_buffer {
    size_t count;
    // Allocated by the first read or write, not by open, and kept until release.
    char *page;
    const sysfs_attr_ops *ops;
    mutex mutex;
    // Set when page does not hold current text from show: after open, after a write and after poll
    // reported a change.
    int needs_read_fill;
    int event;
    list_head list;
};

// Guards each node's open pointer and the record's list of buffers. Taken with interrupts off, so
// nothing under it may sleep.
static DEFINE_SPINLOCK(sysfs_open_lock);

extern "C" int sysfs_file_add_mode(sysfs_dir_node *dir, const sysfs_attribute *attr, int type,
                                   unsigned int mode) {
    sysfs_dir_node *sd = sysfs_node_new(attr->name, (mode & S_IALLUGO) | S_IFREG, type);
    if (!sd)
        return -ENOMEM;
    // The node keeps the pointer, not a copy, so the attribute must live as long as its file.
    sd->object.attr = (sysfs_attribute *)attr;
    sysfs_change_ctx ctx;
    sysfs_change_begin(&ctx, dir);
    // A failed add leaves the first reference with this function, which then has to put the node
    // itself.
    int err = sysfs_node_add(&ctx, sd);
    sysfs_change_end(&ctx);
    if (err)
        sysfs_put(sd);
    return err;
}

extern "C" int sysfs_file_add(sysfs_dir_node *dir, const sysfs_attribute *attr, int type) {
    return sysfs_file_add_mode(dir, attr, type, attr->mode);
}

extern "C" int sysfs_create_file(kobject *kobj, const sysfs_attribute *attr) {
    BUG_ON(!kobj || !kobj->sd || !attr);
    return sysfs_file_add(kobj->sd, attr, SYSFS_KOBJ_ATTR);
}
EXPORT_KSYM_GPL(sysfs_create_file);

extern "C" void sysfs_remove_file(kobject *kobj, const sysfs_attribute *attr) {
    sysfs_name_remove(kobj->sd, nullptr, attr->name);
}
EXPORT_KSYM_GPL(sysfs_remove_file);

extern "C" int sysfs_add_file_to_group(kobject *kobj, const sysfs_attribute *attr,
                                       const char *group) {
    // With a null group the file goes into the object's own directory. Either way a reference is
    // held, so that both cases end in the same put and the directory stays in memory during the
    // add.
    sysfs_dir_node *dir = group ? sysfs_get_dirent(kobj->sd, nullptr, group) : sysfs_get(kobj->sd);
    if (!dir)
        return -ENOENT;
    int err = sysfs_file_add(dir, attr, SYSFS_KOBJ_ATTR);
    sysfs_put(dir);
    return err;
}
EXPORT_KSYM_GPL(sysfs_add_file_to_group);

extern "C" void sysfs_remove_file_from_group(kobject *kobj, const sysfs_attribute *attr,
                                             const char *group) {
    sysfs_dir_node *dir = group ? sysfs_get_dirent(kobj->sd, nullptr, group) : sysfs_get(kobj->sd);
    if (dir) {
        // A group that cannot be found is passed over silently, as is a file missing from it,
        // because the result is ignored.
        sysfs_name_remove(dir, nullptr, attr->name);
        sysfs_put(dir);
    }
}
EXPORT_KSYM_GPL(sysfs_remove_file_from_group);

extern "C" int sysfs_chmod_file(kobject *kobj, sysfs_attribute *attr, unsigned int mode) {
    mutex_guard g(&sysfs_tree_mutex);
    sysfs_dir_node *sd = kobj->sd ? sysfs_child_find(kobj->sd, nullptr, attr->name) : nullptr;
    if (!sd)
        return -ENOENT;
    attr_change change = {};
    change.ia_valid = ATTR_MODE;
    // The file type bits come from the node and only the permission bits from the caller: a node
    // of 0100644 with mode 0444 becomes 0100444.
    change.ia_mode = (umode_t)((sd->mode & S_IFMT) | (mode & S_IALLUGO));
    return sysfs_node_setattr(sd, &change);
}
EXPORT_KSYM_GPL(sysfs_chmod_file);

static sysfs_dir_node *file_node(file *f) { return sysfs_dentry_node(f->f_path.dentry); }
static kobject *node_kobject(sysfs_dir_node *sd) { return sd->parent->object.kobj; }

// Runs show into the buffer's page: its length, or an error.
static int sysfs_fill_read_buffer(sysfs_dir_node *sd, sysfs_file_buffer *buffer) {
    if (!buffer->page)
        buffer->page = (char *)get_zeroed_page(GFP_KERNEL);
    if (!buffer->page)
        return -ENOMEM;
    // Held around show, so the kobject and attribute cannot go away under it; a file already
    // removed gives -ENODEV.
    if (!sysfs_active_get_pair(sd))
        return -ENODEV;
    // Read before show runs. A notification during show then leaves the saved number behind the
    // current one, and poll reports it; read afterwards, that change would be lost.
    buffer->event = atomic_read(&sd->open->event);
    ssize_t count = buffer->ops->show(node_kobject(sd), sd->object.attr, buffer->page);
    sysfs_active_put_pair(sd);
    // The text must stay shorter than a page. A larger count is reported with the name of the show
    // function and cut to PAGE_SIZE - 1.
    if (count >= (ssize_t)PAGE_SIZE) {
        char sym[128];
        sprint_symbol(sym, (unsigned long)buffer->ops->show);
        printk("fill_read_buffer: %s returned bad count\n", sym);
        count = PAGE_SIZE - 1;
    }
    // On an error needs_read_fill keeps its value, so a file still waiting for its text calls show
    // again on the next read.
    if (count < 0)
        return (int)count;
    buffer->needs_read_fill = 0;
    buffer->count = (size_t)count;
    return 0;
}

static ssize_t sysfs_read_file(file *f, char *buf, size_t count, loff_t *ppos) {
    sysfs_file_buffer *buffer = (sysfs_file_buffer *)f->private_data;
    mutex_guard g(&buffer->mutex);
    // Reading from the start always calls show again, while later parts come from the same page. A
    // text of 10 bytes read 4 at a time is therefore one consistent snapshot until the reader goes
    // back to 0.
    if (buffer->needs_read_fill || *ppos == 0) {
        int err = sysfs_fill_read_buffer(file_node(f), buffer);
        if (err)
            return err;
    }
    return simple_read_from_buffer(buf, count, ppos, buffer->page, buffer->count);
}

static ssize_t sysfs_write_file(file *f, const char *buf, size_t count, loff_t *ppos) {
    sysfs_file_buffer *buffer = (sysfs_file_buffer *)f->private_data;
    sysfs_dir_node *sd = file_node(f);
    mutex_guard g(&buffer->mutex);
    if (!buffer->page)
        buffer->page = (char *)get_zeroed_page(GFP_KERNEL);
    if (!buffer->page)
        return -ENOMEM;
    // Leaves room for the terminator: with pages of 4096 bytes, a write of 4096 is cut to 4095 and
    // the zero goes into the last byte.
    if (count >= PAGE_SIZE)
        count = PAGE_SIZE - 1;
    if (copy_from_user(buffer->page, buf, count))
        return -EFAULT;
    // The page now holds the writer's text, so the next read has to call show whatever its offset.
    buffer->needs_read_fill = 1;
    buffer->page[count] = 0;
    if (!count)
        return 0;
    if (!sysfs_active_get_pair(sd))
        return -ENODEV;
    // store gets no offset: each write is handed over as a complete value from the start of the
    // page.
    ssize_t len = buffer->ops->store(node_kobject(sd), sd->object.attr, buffer->page, count);
    sysfs_active_put_pair(sd);
    // store decides how much was used. Errors are returned unchanged and do not move the offset.
    if (len > 0)
        *ppos += len;
    return len;
}

// Joins the buffer to the node's open record, making one if needed.
static int sysfs_open_record_attach(sysfs_dir_node *sd, sysfs_file_buffer *buffer) {
    sysfs_open_record *fresh = nullptr;
    // At most one allocation is needed. The first round looks for a record; if there is none, one
    // is made without the lock, as kmalloc may sleep, and the second round installs it unless
    // another opener was faster.
    for (;;) {
        irq_spin_guard g(&sysfs_open_lock);
        if (!sd->open && fresh) {
            sd->open = fresh;
            fresh = nullptr;
        }
        if (sd->open) {
            atomic_inc(&sd->open->refcnt);
            list_add_tail(&buffer->list, &sd->open->buffers);
            g.unlock();
            // Not null only when another opener installed a record meanwhile, so the spare one is
            // freed.
            kfree(fresh);
            return 0;
        }
        g.unlock();
        fresh = (sysfs_open_record *)kmalloc(sizeof(*fresh), GFP_KERNEL);
        if (!fresh)
            return -ENOMEM;
        // Starts at zero because joining, just above, counts the first file like any other.
        atomic_set(&fresh->refcnt, 0);
        atomic_set(&fresh->event, 1);
        init_waitqueue_head(&fresh->poll);
        INIT_LIST_HEAD(&fresh->buffers);
    }
}

static void sysfs_open_record_detach(sysfs_dir_node *sd, sysfs_file_buffer *buffer) {
    sysfs_open_record *gone = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&sysfs_open_lock, flags);
    list_del(&buffer->list);
    if (atomic_dec_and_test(&sd->open->refcnt)) {
        gone = sd->open;
        // Cleared under the lock, so sysfs_notify_dirent sees either a live record or none, and
        // the memory is freed only after that.
        sd->open = nullptr;
    }
    spin_unlock_irqrestore(&sysfs_open_lock, flags);
    kfree(gone);
}

static int sysfs_open_file(inode *ino, file *f) {
    sysfs_dir_node *sd = file_node(f);
    // Keeps the kobject and its type in place while the operations are looked up.
    if (!sysfs_active_get_pair(sd))
        return -ENODEV;
    kobject *kobj = node_kobject(sd);
    int err = -EACCES;
    const sysfs_attr_ops *ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
    sysfs_file_buffer *buffer = nullptr;
    if (!ops) {
        printk(KERN_ERR "missing sysfs attribute operations for kobject: %s\n",
               kobject_name(kobj));
        dump_stack();
        goto out;
    }
    // Both a write bit in the mode and a store function are needed, even for a caller whose
    // privileges override file modes. Reading is treated likewise.
    if ((f->f_mode & file_can_write) && (!(ino->i_mode & 0222) || !ops->store))
        goto out;
    if ((f->f_mode & file_can_read) && (!(ino->i_mode & 0444) || !ops->show))
        goto out;
    err = -ENOMEM;
    buffer = (sysfs_file_buffer *)kzalloc(sizeof(*buffer), GFP_KERNEL);
    if (!buffer)
        goto out;
    __mutex_init(&buffer->mutex, "&buffer->mutex", nullptr);
    // Makes even a first read at an offset other than 0 call show, since no page exists yet.
    buffer->needs_read_fill = 1;
    buffer->ops = ops;
    // The remaining allocation may still fail, in which case the pointer is cleared again below.
    f->private_data = buffer;
    err = sysfs_open_record_attach(sd, buffer);
    if (err) {
        kfree(buffer);
        f->private_data = nullptr;
    }
out:
    sysfs_active_put_pair(sd);
    return err;
}

static int sysfs_release(inode *ino, file *f) {
    sysfs_file_buffer *buffer = (sysfs_file_buffer *)f->private_data;
    if (!buffer)
        return 0;
    // Must come first, as the buffer is a member of the record's list until then.
    sysfs_open_record_detach(file_node(f), buffer);
    if (buffer->page)
        free_page((unsigned long)buffer->page);
    kfree(buffer);
    return 0;
}

// Readable and writable, with an error and priority event once the
// attribute changed since the text was read, or while it goes away.
static unsigned sysfs_poll(file *f, poll_wait_table *wait) {
    sysfs_file_buffer *buffer = (sysfs_file_buffer *)f->private_data;
    sysfs_dir_node *sd = file_node(f);
    // A node being removed gives no active pair, and the code falls through to report an event, so
    // that a waiting reader wakes up to it.
    if (sysfs_active_get_pair(sd)) {
        sysfs_open_record *od = sd->open;
        poll_wait(f, &od->poll, wait);
        sysfs_active_put_pair(sd);
        // After a read both numbers are, say, 1. A notification makes the record's 2, and poll
        // reports a change until the next fill saves 2.
        if (buffer->event == atomic_read(&od->event))
            return DEFAULT_POLLMASK;
    }
    // Lets the next read fetch new text even if the reader has not gone back to offset 0.
    buffer->needs_read_fill = 1;
    return DEFAULT_POLLMASK | POLLERR | POLLPRI;
}

extern "C" const file_operations sysfs_file_operations = {
    .seek = generic_file_llseek,
    .read = sysfs_read_file,
    .write = sysfs_write_file,
    .poll = sysfs_poll,
    .open = sysfs_open_file,
    .release = sysfs_release,
};

extern "C" void sysfs_notify_dirent(sysfs_dir_node *sd) {
    if (sysfs_type(sd) != SYSFS_KOBJ_ATTR)
        return;
    unsigned long flags;
    spin_lock_irqsave(&sysfs_open_lock, flags);
    // No record means no open file, so there is nobody to tell. The lock is held through the
    // wake-up to keep the record from being freed by a closing file.
    if (sd->open) {
        atomic_inc(&sd->open->event);
        wake_up_interruptible(&sd->open->poll);
    }
    spin_unlock_irqrestore(&sysfs_open_lock, flags);
}
EXPORT_KSYM_GPL(sysfs_notify_dirent);

extern "C" void sysfs_notify(kobject *kobj, const char *dir, const char *attr) {
    sysfs_dir_node *sd = nullptr;
    {
        mutex_guard g(&sysfs_tree_mutex);
        // Each step may yield null, which the later ones pass over. With a null dir the attribute
        // is looked up in the object's own directory. The mutex may sleep, so this call, unlike
        // sysfs_notify_dirent, needs a context that can.
        sd = kobj->sd;
        if (sd && dir)
            sd = sysfs_child_find(sd, nullptr, dir);
        if (sd && attr)
            sd = sysfs_child_find(sd, nullptr, attr);
        // Taken under the mutex, so the node outlives the notification even if it is removed at
        // once.
        sysfs_get(sd);
    }
    if (sd) {
        sysfs_notify_dirent(sd);
        sysfs_put(sd);
    }
}
EXPORT_KSYM_GPL(sysfs_notify);

extern "C" int sysfs_create_bin_file(kobject *kobj, sysfs_bin_attribute *attr) {
    BUG_ON(!kobj || !kobj->sd || !attr);
    // The node stores the address of the embedded attribute, and the binary file operations read
    // it back as object.bin. This holds only while attr is the first member of
    // sysfs_bin_attribute.
    return sysfs_file_add(kobj->sd, &attr->attr, SYSFS_KOBJ_BIN_ATTR);
}
EXPORT_KSYM_GPL(sysfs_create_bin_file);

extern "C" void sysfs_remove_bin_file(kobject *kobj, sysfs_bin_attribute *attr) {
    sysfs_name_remove(kobj->sd, nullptr, attr->attr.name);
}
EXPORT_KSYM_GPL(sysfs_remove_bin_file);

// Deferred callbacks: one pending request per object, run on "sysfsd".
struct sysfs_callback_request {
    list_head list;
    kobject *kobj;
    void (*func)(void *);
    void *data;
    module *owner;
    work_item work;
};

// Guards the list of requests and the one-time creation of the queue.
static DEFINE_MUTEX(sysfs_callback_mutex);
static LIST_HEAD(sysfs_callback_list);
static workqueue *sysfs_callback_queue;

static void sysfs_callback_work(work_item *work) {
    sysfs_callback_request *ss = container_of(work, sysfs_callback_request, work);
    // Runs without sysfs_callback_mutex, so the callback may take its time or schedule work for
    // another object.
    ss->func(ss->data);
    // The references taken when scheduling are given back only after the callback has returned.
    kobject_put(ss->kobj);
    module_put(ss->owner);
    {
        mutex_guard g(&sysfs_callback_mutex);
        // The request stays listed while its callback runs, so a new one for the same object is
        // refused until then.
        list_del(&ss->list);
    }
    kfree(ss);
}

// For work that an attribute's callback cannot do itself: removing its own file there would wait
// in sysfs_deactivate for the very active reference it runs under. The request runs later from the
// queue, when the callback can have returned.
extern "C" int sysfs_schedule_callback(kobject *kobj, void (*func)(void *), void *data,
                                       module *owner) {
    // Keeps the module with func loaded until it has run. Every failure after this has to put it
    // again.
    if (!try_module_get(owner))
        return -ENODEV;
    mutex_guard g(&sysfs_callback_mutex);
    sysfs_callback_request *ss;
    list_for_each_entry(ss, &sysfs_callback_list, list) {
        if (ss->kobj == kobj) {
            module_put(owner);
            return -EAGAIN;
        }
    }
    if (!sysfs_callback_queue) {
        // Made on first use and kept. It has a single thread, so requests run one after another.
        sysfs_callback_queue = create_singlethread_workqueue("sysfsd");
        if (!sysfs_callback_queue) {
            module_put(owner);
            return -ENOMEM;
        }
    }
    ss = (sysfs_callback_request *)kmalloc(sizeof(*ss), GFP_KERNEL);
    if (!ss) {
        module_put(owner);
        return -ENOMEM;
    }
    // The object must still exist when the callback runs, however long the request waits.
    ss->kobj = kobject_get(kobj);
    ss->func = func;
    ss->data = data;
    ss->owner = owner;
    INIT_WORK(&ss->work, sysfs_callback_work);
    // Listed before it is queued, and with the mutex held, so the worker cannot try to take it off
    // the list too early.
    list_add_tail(&ss->list, &sysfs_callback_list);
    queue_work(sysfs_callback_queue, &ss->work);
    return 0;
}
EXPORT_KSYM_GPL(sysfs_schedule_callback);
