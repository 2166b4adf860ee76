// inotify descriptors: each is one notification group of the core, each
// watch one mark on an inode with its watch descriptor in the group's id
// map. Readers take queued events as inotify_event records; the group's
// queue is limited by max_queued_events, a user's descriptors and watches
// by max_user_instances and max_user_watches. The files live on the
// internal "inotifyfs" mount.
#include <xumel/cred.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/fsnotify.h>
#include <xumel/fsnotify_backend.h>
#include <xumel/init.h>
#include <xumel/ioctl.h>
#include <xumel/libfs.h>
#include <xumel/namei.h>
#include <xumel/panic.h>
#include <xumel/poll.h>
#include <xumel/printk.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/uaccess.h>
#include <xumel/user.h>

#include "../../fs_internal.h"
#include "../notify_internal.h"

// Puts a file descriptor in front of the notification core. The system calls find or make marks in
// the group held in the file's private_data. Dispatch calls back through inotify_fsnotify_ops,
// which queues the shared event with a small record of the watch descriptor; a read takes both and
// formats them for the user. However a watch ends, notify_mark_detach leads to
// inotify_fd_mark_freeing, which queues IN_IGNORED, clears the id slot and lowers the user's
// count. A live watch is held by two references, the lists' and the id map's.
#define INOTIFYFS_SUPER_MAGIC 0x2bad1dea
// The bits a reader sees.
#define INOTIFY_OUT_MASK 0x4000efffu
// What every mark gets beside the asked-for bits.
#define INOTIFY_MARK_ALWAYS (IN_IGNORED | IN_UNMOUNT | FS_EVENT_ON_CHILD)

// Compared with >= before a descriptor is made: a user holding 128 is refused the next with
// -EMFILE.
int inotify_max_user_instances = 128;
// With 8192 watches held, the next new one fails with -ENOSPC; updating an existing watch is not
// limited.
int inotify_max_user_watches = 8192;
// Copied into the group when the descriptor is made, so a later change affects new descriptors
// only.
int inotify_max_queued_events = 16384;

// The core sees only the embedded mark; mark_entry gets back from it to the whole entry, and the
// mark's reference count governs the memory of both.
struct inotify_inode_mark_entry {
    notify_mark mark;
    int wd; // -1 while not in the id map
};

// Ties one queued event to one group. The event itself is shared between groups, so the watch
// descriptor cannot live in it.
struct inotify_event_private_data {
    event_group_data group_data;
    // Copied when the event is queued, so a reader still gets the right number after the watch has
    // gone.
    int wd;
};

static kmem_cache *inotify_inode_mark_cachep;
static kmem_cache *event_priv_cachep;
static vfsmount *inotify_mnt;
static atomic_t inotify_grp_num;

static inotify_inode_mark_entry *mark_entry(notify_mark *m) {
    return container_of(m, inotify_inode_mark_entry, mark);
}

// The record of an event: the header and its padded name.
static u32 event_record_size(const fsnotify_event *event) {
    // The name takes its length plus a terminating zero, rounded up to 16: 5 characters take 16
    // bytes, 15 also 16, but 16 take 32. An event without a name is the bare header.
    return sizeof(inotify_event) + (event->name_len ? ALIGN(event->name_len + 1, 16) : 0);
}

// Takes wd out of the id map, dropping the map's reference.
static void inotify_remove_from_idr(notify_group *group, inotify_inode_mark_entry *ientry) {
    bool held = false;
    {
        spin_guard g(&group->inotify_data.idr_lock);
        // Testing and resetting wd under the lock lets just one caller drop the map's reference,
        // however many try.
        if (ientry->wd != -1) {
            idr_remove(&group->inotify_data.idr, ientry->wd);
            ientry->wd = -1;
            held = true;
        }
    }
    if (held)
        notify_mark_put(&ientry->mark);
}

static event_group_data *event_data_new(notify_group *group, int wd, gfp_t gfp) {
    inotify_event_private_data *priv =
        (inotify_event_private_data *)kmem_cache_alloc(event_priv_cachep, gfp);
    if (!priv)
        return nullptr;
    priv->group_data.group = group;
    INIT_LIST_HEAD(&priv->group_data.event_list);
    priv->wd = wd;
    return &priv->group_data;
}

static void inotify_fd_free_event_data(event_group_data *data) {
    kmem_cache_free(event_priv_cachep, container_of(data, inotify_event_private_data, group_data));
}

// The group's mark on ino, referenced, or null.
static notify_mark *group_mark_on(notify_group *group, inode *ino) {
    // i_lock keeps the inode's mark list still; the lookup takes its reference before the lock
    // goes.
    spin_guard g(&ino->i_lock);
    return notify_mark_lookup(group, ino);
}

static bool inotify_fd_wants_event(notify_group *group, inode *ino, u32 mask) {
    notify_mark *m = group_mark_on(group, ino);
    if (!m)
        return false;
    // The child bit is in every mark made here, so it is masked out; otherwise any event from a
    // child would match whatever was asked for.
    bool send = (m->mask & ~FS_EVENT_ON_CHILD) & mask;
    notify_mark_put(m);
    return send;
}

static int inotify_fd_deliver(notify_group *group, fsnotify_event *event) {
    notify_mark *m = group_mark_on(group, event->to_tell);
    if (!m)
        return 0;
    event_group_data *priv = event_data_new(group, mark_entry(m)->wd, GFP_KERNEL);
    int ret = -ENOMEM;
    if (priv) {
        ret = notify_queue_event(group, event, priv);
        if (ret) {
            // On any nonzero result the queue did not keep the record, so it is freed here.
            // Merging and overflow are normal outcomes and become 0.
            inotify_fd_free_event_data(priv);
            // Merged into the last one, or queued as the overflow.
            if (ret == -EEXIST || ret == -EOVERFLOW)
                ret = 0;
        }
    }
    // A one-shot watch ends with its event: IN_IGNORED comes next.
    if (m->mask & IN_ONESHOT)
        notify_mark_detach(m);
    notify_mark_put(m);
    return ret;
}

// A mark left its inode and group: the reader hears IN_IGNORED for its wd.
static void inotify_fd_mark_freeing(notify_mark *m, notify_group *group) {
    inotify_inode_mark_entry *ientry = mark_entry(m);
    // Allocated without re-entering the file system, as marks can be detached while it is freeing
    // inodes. If memory is short IN_IGNORED is lost, but the cleanup below still runs.
    fsnotify_event *ignored =
        notify_event_new(nullptr, IN_IGNORED, nullptr, FSNOTIFY_EVENT_NONE, nullptr, 0, GFP_NOFS);
    if (ignored) {
        event_group_data *priv = event_data_new(group, ientry->wd, GFP_NOFS);
        if (priv && notify_queue_event(group, ignored, priv))
            inotify_fd_free_event_data(priv);
        notify_event_put(ignored);
    }
    // Comes after the record is filled in, because it resets wd to -1. The mark survives it, as
    // the caller of notify_mark_detach holds a reference.
    inotify_remove_from_idr(group, ientry);
    atomic_dec(&group->inotify_data.user->inotify_watches);
}

static int idr_leak_report(int id, void *p, void *data) {
    // Shared by all groups: only the first leftover entry since boot is reported.
    static bool warned;
    if (warned)
        return 0;
    warned = true;
    inotify_inode_mark_entry *ientry = (inotify_inode_mark_entry *)p;
    printk(KERN_WARNING "inotify closing but id=%d for entry=%p in group=%p still in idr.  "
                        "Probably leaking memory\n",
           id, p, data);
    WARN_ON(1);
    if (ientry)
        printk(KERN_WARNING "entry->group=%p inode=%p wd=%d\n", ientry->mark.group,
               ientry->mark.inode, ientry->wd);
    return 0;
}

static void inotify_fd_free_group(notify_group *group) {
    // Runs when the last mark has gone, so the map is expected to be empty and anything found in
    // it is reported.
    idr_for_each(&group->inotify_data.idr, idr_leak_report, group);
    idr_remove_all(&group->inotify_data.idr);
    idr_destroy(&group->inotify_data.idr);
    uid_account_put(group->inotify_data.user);
}

static const notify_group_ops inotify_fsnotify_ops = {
    .wants_event = inotify_fd_wants_event,
    .deliver_event = inotify_fd_deliver,
    .release_group_data = inotify_fd_free_group,
    .mark_freeing = inotify_fd_mark_freeing,
    .release_event_data = inotify_fd_free_event_data,
};

static void inotify_free_mark(notify_mark *m) {
    kmem_cache_free(inotify_inode_mark_cachep, mark_entry(m));
}

// Reading.

// With the notification mutex held: the first event if its record fits
// in count bytes (dequeued), null for an empty queue, or -EINVAL.
static fsnotify_event *get_one_event(notify_group *group, size_t count) {
    if (notify_queue_empty(group))
        return nullptr;
    fsnotify_event *event = notify_queue_peek(group);
    // Checked on the peeked event, so one that is too big for the buffer stays queued for a later,
    // larger read.
    if (event_record_size(event) > count)
        return (fsnotify_event *)ERR_PTR(-EINVAL);
    return notify_dequeue_event(group);
}

static ssize_t copy_event_to_user(notify_group *group, fsnotify_event *event, char *buf) {
    spin_lock(&event->lock);
    event_group_data *priv = notify_event_take_group_data(group, event);
    spin_unlock(&event->lock);
    inotify_event ie = {};
    // An event without a record for this group, such as the overflow event, is reported with wd
    // -1.
    ie.wd = priv ? container_of(priv, inotify_event_private_data, group_data)->wd : -1;
    if (priv)
        inotify_fd_free_event_data(priv);
    u32 size = event_record_size(event);
    // For a 5-character name the record is 32 bytes and len is 16: 5 bytes are copied below and
    // the other 11 cleared, so the reader finds a terminated name.
    ie.len = size - sizeof(ie);
    ie.mask = event->mask & INOTIFY_OUT_MASK;
    ie.cookie = event->sync_cookie;
    if (copy_to_user(buf, &ie, sizeof(ie)))
        return -EFAULT;
    if (ie.len) {
        buf += sizeof(ie);
        if (copy_to_user(buf, event->file_name, event->name_len) ||
            clear_user(buf + event->name_len, ie.len - event->name_len))
            return -EFAULT;
    }
    return size;
}

static ssize_t inotify_fd_read(file *f, char *buf, size_t count, loff_t *pos) {
    notify_group *group = (notify_group *)f->private_data;
    char *start = buf;
    ssize_t ret = 0;
    DEFINE_WAIT(wait);
    for (;;) {
        // Queued as a waiter before the queue is looked at: an event that arrives between the look
        // and schedule wakes the task instead of being missed.
        prepare_to_wait(&group->notification_waitq, &wait, TASK_INTERRUPTIBLE);
        fsnotify_event *event;
        {
            mutex_guard g(&group->notification_mutex);
            event = get_one_event(group, count);
        }
        if (event) {
            ret = PTR_ERR(event);
            if (IS_ERR(event))
                break;
            ret = copy_event_to_user(group, event, buf);
            notify_event_put(event);
            if (ret < 0)
                break;
            buf += ret;
            count -= (size_t)ret;
            // Goes on while events are there and fit, so one read can return several records.
            continue;
        }
        ret = -EAGAIN;
        if (f->f_flags & O_NONBLOCK)
            break;
        ret = -EINTR;
        if (signal_pending(current))
            break;
        // Sleeps only while nothing has been copied; after that an empty queue ends the read.
        if (start != buf)
            break;
        schedule();
    }
    finish_wait(&group->notification_waitq, &wait);
    // Bytes already copied win over -EAGAIN, -EINTR and the -EINVAL of an event that no longer
    // fits. Only -EFAULT is reported regardless.
    if (start != buf && ret != -EFAULT)
        ret = buf - start;
    return ret;
}

static unsigned inotify_fd_poll(file *f, poll_wait_table *wait) {
    notify_group *group = (notify_group *)f->private_data;
    // Registers on the wait queue before the test, so an event queued in between still wakes the
    // poller.
    poll_wait(f, &group->notification_waitq, wait);
    mutex_guard g(&group->notification_mutex);
    return notify_queue_empty(group) ? 0 : POLLIN | POLLRDNORM;
}

static long inotify_fd_ioctl(file *f, unsigned cmd, unsigned long arg) {
    if (cmd != FIONREAD)
        return -ENOTTY;
    notify_group *group = (notify_group *)f->private_data;
    u32 send_len = 0;
    {
        mutex_guard g(&group->notification_mutex);
        fsnotify_event_holder *holder;
        // Adds up what reading the whole queue would return, without dequeuing: an unnamed event
        // and one with a 5-character name give 16 + 32 = 48.
        list_for_each_entry(holder, &group->notification_list, event_list)
            send_len += event_record_size(holder->event);
    }
    return put_user((s32)send_len, (s32 *)arg);
}

static int inotify_fd_fasync(int fd, file *f, int on) {
    notify_group *group = (notify_group *)f->private_data;
    return fasync_helper(fd, f, on, &group->inotify_data.fa) >= 0 ? 0 : -EIO;
}

static int inotify_fd_release(inode *ino, file *f) {
    notify_group *group = (notify_group *)f->private_data;
    // Each mark's end queues IN_IGNORED into the dying queue.
    notify_group_clear_marks(group);
    // Reads the user through the group, so it precedes the put, which may free the group and drop
    // its hold on the user.
    atomic_dec(&group->inotify_data.user->inotify_devs);
    notify_group_put(group);
    return 0;
}

static const file_operations inotify_fops = {
    .read = inotify_fd_read,
    .poll = inotify_fd_poll,
    .ioctl_nolock = inotify_fd_ioctl,
    .ioctl_compat32 = inotify_fd_ioctl,
    .release = inotify_fd_release,
    .async_notify = inotify_fd_fasync,
};

// Watches.

static int inotify_update_existing_watch(notify_group *group, inode *ino, u32 arg) {
    notify_mark *m = group_mark_on(group, ino);
    if (!m)
        return -ENOENT;
    u32 mask = (arg & (IN_ALL_EVENTS | IN_ONESHOT)) | INOTIFY_MARK_ALWAYS;
    u32 old;
    {
        spin_guard g(&m->lock);
        old = m->mask;
        // IN_MASK_ADD widens the watch, otherwise the new mask replaces the old: a watch for
        // IN_ACCESS given IN_MODIFY ends with both or with IN_MODIFY alone.
        m->mask = (arg & IN_MASK_ADD) ? old | mask : mask;
        mask = m->mask;
    }
    if (old != mask) {
        u32 dropped = old & ~mask;
        // The masks above are unions, so they need recomputing only if a bit was dropped, which
        // may have been its last holder, or if a new bit is not in them yet.
        if (dropped || (mask & ~ino->i_fsnotify_mask))
            notify_inode_recalc_mask(ino);
        if (dropped || (mask & ~group->mask))
            notify_group_recalc_mask(group);
    }
    int wd = mark_entry(m)->wd;
    notify_mark_put(m);
    return wd;
}

static int inotify_new_watch(notify_group *group, inode *ino, u32 arg) {
    inotify_inode_mark_entry *ientry =
        (inotify_inode_mark_entry *)kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL);
    if (!ientry)
        return -ENOMEM;
    // Starts with the creation reference. The id map and the lists add one each, and the creation
    // one is dropped at out, leaving two on success and none on failure.
    notify_mark_init(&ientry->mark, inotify_free_mark);
    u32 mask = (arg & (IN_ALL_EVENTS | IN_ONESHOT)) | INOTIFY_MARK_ALWAYS;
    ientry->mark.mask = mask;
    ientry->wd = -1;
    inotify_group_data *data = &group->inotify_data;
    int ret = -ENOSPC;
    if (atomic_read(&data->user->inotify_watches) >= inotify_max_user_watches)
        goto out;
    for (;;) {
        ret = -ENOMEM;
        if (!idr_pre_get(&data->idr, GFP_KERNEL))
            goto out;
        // The id map's reference.
        notify_mark_get(&ientry->mark);
        {
            spin_guard g(&data->idr_lock);
            // Numbers are sought above the last one used, so the first watch gets 1, and removing
            // it does not make the next one 1 again. Stale events for an old wd are thus not
            // mistaken for a new watch.
            ret = idr_get_new_above(&data->idr, ientry, data->last_wd + 1, &ientry->wd);
        }
        if (!ret)
            break;
        ientry->wd = -1;
        notify_mark_put(&ientry->mark);
        // -EAGAIN means the memory set aside by idr_pre_get was used up meanwhile, so it is set
        // aside again and the insertion retried.
        if (ret != -EAGAIN)
            goto out;
    }
    ret = notify_mark_attach(&ientry->mark, group, ino);
    if (ret) {
        // The mark never got onto the lists, so inotify_fd_mark_freeing will not run for it and
        // the id has to be taken back here.
        inotify_remove_from_idr(group, ientry);
        goto out;
    }
    data->last_wd = ientry->wd;
    atomic_inc(&data->user->inotify_watches);
    ret = ientry->wd;
    // A new group's mask is 0, and dispatch passes over the group until this brings in the mark's
    // bits.
    if (mask & ~group->mask)
        notify_group_recalc_mask(group);
out:
    // The creation reference: frees a mark that got nowhere.
    notify_mark_put(&ientry->mark);
    return ret;
}

// Updating comes first, so adding a watch for an inode already watched by this descriptor returns
// the same wd.
static int inotify_update_watch(notify_group *group, inode *ino, u32 arg) {
    for (;;) {
        int ret = inotify_update_existing_watch(group, ino, arg);
        if (ret != -ENOENT)
            return ret;
        ret = inotify_new_watch(group, ino, arg);
        // Another thread attached the group's mark first: update that one.
        if (ret != -EEXIST)
            return ret;
    }
}

// The system calls.

static notify_group *inotify_new_group(uid_account *user, unsigned int max_events) {
    // Counts down from 0xfffffffd, giving each descriptor its own number so that notify_group_get
    // makes a new group instead of sharing one.
    u32 num = 0xfffffffeu - (u32)atomic_inc_return(&inotify_grp_num);
    // The group is listed before the fields below are set. Its mask of 0 keeps dispatch from
    // calling the ops on it until a watch is added.
    notify_group *group = notify_group_get(num, 0, &inotify_fsnotify_ops);
    if (IS_ERR(group))
        return group;
    group->max_events = max_events;
    inotify_group_data *data = &group->inotify_data;
    __raw_spin_lock_init(&data->idr_lock, "&(&group->inotify_data.idr_lock)->rlock", nullptr);
    idr_init(&data->idr);
    data->last_wd = 0;
    data->fa = nullptr;
    // Takes over the caller's user reference, which inotify_fd_free_group drops.
    data->user = user;
    return group;
}

extern "C" long sys_inotify_init1(int flags) {
    if (flags & ~(IN_CLOEXEC | IN_NONBLOCK))
        return -EINVAL;
    int fd = fd_alloc_from(0, flags & O_CLOEXEC);
    if (fd < 0)
        return fd;
    long ret = -ENFILE;
    file *filp = get_empty_filp();
    if (!filp)
        goto out_put_fd;
    {
        uid_account *user = uid_account_get(current_user());
        notify_group *group;
        ret = -EMFILE;
        if (atomic_read(&user->inotify_devs) >= inotify_max_user_instances)
            goto out_free_uid;
        group = inotify_new_group(user, (unsigned)inotify_max_queued_events);
        if (IS_ERR(group)) {
            ret = PTR_ERR(group);
            goto out_free_uid;
        }
        init_file(filp, inotify_mnt, dentry_get(inotify_mnt->mnt_root), file_can_read, &inotify_fops);
        filp->f_flags = O_RDONLY | (flags & O_NONBLOCK);
        filp->private_data = group;
        atomic_inc(&user->inotify_devs);
        // Comes last: once installed, the file can be used or closed by other threads. The failure
        // paths all leave before it.
        fd_install((unsigned)fd, filp);
        return fd;
    out_free_uid:
        uid_account_put(user);
        file_put_unopened(filp);
    }
out_put_fd:
    put_unused_fd((unsigned)fd);
    return ret;
}

extern "C" long sys_inotify_init(void) { return sys_inotify_init1(0); }

// The inotify file on fd with a reference, or an error.
static file *inotify_fget(int fd) {
    file *filp = fget((unsigned)fd);
    if (!filp)
        return (file *)ERR_PTR(-EBADF);
    // Only an inotify file has a notify_group in private_data. Other open files give -EINVAL, an
    // unused descriptor -EBADF.
    if (filp->f_op != &inotify_fops) {
        fput(filp);
        return (file *)ERR_PTR(-EINVAL);
    }
    return filp;
}

extern "C" long sys_inotify_add_watch(int fd, const char *pathname, u32 mask) {
    file *filp = inotify_fget(fd);
    if (IS_ERR(filp))
        return PTR_ERR(filp);
    u32 flags = (mask & IN_DONT_FOLLOW) ? 0 : WALK_FOLLOW;
    if (mask & IN_ONLYDIR)
        flags |= WALK_DIRECTORY;
    path p;
    long ret = user_path_at(AT_FDCWD, pathname, flags, &p);
    if (!ret) {
        ret = inode_permission(p.dentry->d_inode, PERM_READ);
        if (!ret)
            ret = inotify_update_watch((notify_group *)filp->private_data, p.dentry->d_inode, mask);
        // The watch does not need the path any more: notify_mark_attach took its own reference on
        // the inode.
        path_put(&p);
    }
    fput(filp);
    return ret;
}

extern "C" long sys_inotify_rm_watch(int fd, s32 wd) {
    file *filp = inotify_fget(fd);
    if (IS_ERR(filp))
        return PTR_ERR(filp);
    notify_group *group = (notify_group *)filp->private_data;
    inotify_inode_mark_entry *ientry = nullptr;
    if (wd >= 0) {
        spin_guard g(&group->inotify_data.idr_lock);
        ientry = (inotify_inode_mark_entry *)idr_find(&group->inotify_data.idr, wd);
        // Taken under idr_lock, since the map's own reference can be dropped as soon as the lock
        // is released.
        if (ientry)
            notify_mark_get(&ientry->mark);
    }
    long ret = -EINVAL;
    if (ientry) {
        // Queues IN_IGNORED, clears the id and lowers the user's count through mark_freeing. If
        // another thread detached the mark first this does nothing, and the call still returns 0.
        notify_mark_detach(&ientry->mark);
        notify_mark_put(&ientry->mark);
        ret = 0;
    }
    fput(filp);
    return ret;
}

static int inotifyfs_get_sb(fs_type *type, int flags, const char *dev_name, void *data,
                            vfsmount *mnt) {
    return get_sb_pseudo(type, "inotify", nullptr, INOTIFYFS_SUPER_MAGIC, mnt);
}

static fs_type inotify_fs_type = {
    .name = "inotifyfs",
    .get_sb = inotifyfs_get_sb,
    .kill_super = kill_anon_super,
};

static int __init inotify_user_setup(void) {
    int ret = register_filesystem(&inotify_fs_type);
    if (ret)
        panic("inotify: register_filesystem returned %d!\n", ret);
    // Needs the registered type, and gives sys_inotify_init1 the mount its files are placed on.
    // Failure here stops the boot.
    inotify_mnt = kern_mount_data(&inotify_fs_type, nullptr);
    if (IS_ERR(inotify_mnt))
        panic("inotify: kern_mount ret %ld!\n", PTR_ERR(inotify_mnt));
    inotify_inode_mark_cachep = kmem_cache_create(
        "inotify_inode_mark_entry", sizeof(inotify_inode_mark_entry), 0, CACHE_PANIC, nullptr);
    event_priv_cachep = kmem_cache_create("inotify_event_private_data",
                                          sizeof(inotify_event_private_data), 0, CACHE_PANIC,
                                          nullptr);
    return 0;
}
fs_initcall(inotify_user_setup);
