// Super blocks: finding or creating instances through test and set
// callbacks, their passive and active references and the shutdown order,
// remounting, the periodic write of dirty super blocks, lookups by device,
// ustat(2) and the internal mount entry points.
#include <xumel/backing-dev.h>
#include <xumel/blkdev.h>
#include <xumel/genhd.h>
#include <xumel/mount.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/idr.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/namei.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <xumel/workqueue.h>

#include "fs_internal.h"

// Keeps the list of mounted instances and drives each from creation by sget, through filling by a
// get_sb helper, to kill_super when the last active reference goes. An active reference keeps the
// file system usable, while a passive one in s_count only keeps the memory. s_umount is held
// exclusive from creation until vfs_kern_mount releases it, so a lookup that finds a half-filled
// instance waits for the outcome. sb_registry_lock guards the lists and s_count; it is a spinlock
// and nests inside the sleeping s_umount, so walkers pin an instance and drop the registry lock
// before they wait on s_umount.
LIST_HEAD(sb_global_list);
DEFINE_SPINLOCK(sb_registry_lock);

static ida anon_dev_ida;
static DEFINE_SPINLOCK(anon_dev_lock);
// Where the search for a free anonymous number starts, guarded by anon_dev_lock. It moves past
// each number handed out and back to a released lower one: after 5 is given it is 6, and releasing
// 3 makes it 3.
static int anon_dev_next;

// Lets callers test a single operation for null without first testing s_op, even before fill_super
// has installed a table.
static const super_block_ops default_op = {};

extern "C" super_block *sb_alloc(fs_type *type) {
    super_block *s = (super_block *)kzalloc(sizeof(super_block), GFP_KERNEL);
    if (!s)
        return nullptr;
    INIT_LIST_HEAD(&s->s_files);
    INIT_LIST_HEAD(&s->s_instances);
    INIT_LIST_HEAD(&s->s_dentry_lru);
    INIT_LIST_HEAD(&s->s_inodes);
    INIT_LIST_HEAD(&s->s_list);
    s->s_anon.first = nullptr;
    __init_anon_rwsem(&s->s_umount, "&s->s_umount", nullptr);
    __mutex_init(&s->s_lock, "&s->s_lock", nullptr);
    __mutex_init(&s->s_vfs_rename_mutex, "&s->s_vfs_rename_mutex", nullptr);
    __mutex_init(&s->s_dquot.dqio_mutex, "&s->s_dquot.dqio_mutex", nullptr);
    __mutex_init(&s->s_dquot.dqonoff_mutex, "&s->s_dquot.dqonoff_mutex", nullptr);
    __init_anon_rwsem(&s->s_dquot.dqptr_sem, "&s->s_dquot.dqptr_sem", nullptr);
    init_waitqueue_head(&s->s_wait_unfrozen);
    // All active references together weigh S_BIAS in s_count, so a count above S_BIAS after taking
    // a passive reference shows that the instance is still active. The one active reference set
    // below belongs to the caller of sget.
    s->s_count = S_BIAS;
    atomic_set(&s->s_active, 1);
    s->s_maxbytes = MAX_NON_LFS;
    s->s_op = &default_op;
    // In nanoseconds, so timestamps have one-second granularity unless the file system sets a
    // finer one.
    s->s_time_gran = 1000000000;
    s->s_bdi = &default_backing_dev_info;
    return s;
}

static void sb_free(super_block *s) {
    kfree(s->s_subtype);
    kfree(s->s_options);
    kfree(s);
}

extern "C" int sb_put_passive_locked(super_block *sb) {
    // Read before the count drops, because sb may be freed on the next line. True means shutdown
    // has unlinked the instance, so a list walk can't continue from it and must start again.
    int unlinked = list_empty(&sb->s_list);
    if (!--sb->s_count)
        sb_free(sb);
    return unlinked;
}

extern "C" void sb_put_passive(super_block *sb) {
    spin_lock(&sb_registry_lock);
    sb_put_passive_locked(sb);
    spin_unlock(&sb_registry_lock);
}

// Called with sb_registry_lock held, returns without it: 1 with s_umount
// held exclusive and an active reference, 0 when the instance was dying.
static int grab_super(super_block *s) RELEASE(sb_registry_lock) TRY_ACQUIRE(1, s->s_umount) {
    // The passive reference keeps the memory valid while this task sleeps on s_umount with the
    // registry lock dropped.
    s->s_count++;
    spin_unlock(&sb_registry_lock);
    anon_down_write(&s->s_umount);
    // Without a root the instance was never filled, for example because fill_super failed while
    // this task was waiting.
    if (s->s_root) {
        spin_guard g(&sb_registry_lock);
        // A live instance counts at least S_BIAS + 1 here. After the last active reference goes,
        // the bias is gone too: with no other holders the count is 1 for the shutdown and 2 with
        // ours, so the instance is refused. On success the active reference replaces the passive
        // one, hence the decrement.
        if (s->s_count > S_BIAS) {
            atomic_inc(&s->s_active);
            s->s_count--;
            return 1;
        }
    }
    anon_up_write(&s->s_umount);
    sb_put_passive(s);
    // Callers search again at once and could find the same dying instance, so the task shutting it
    // down is given a chance to run and unlink it.
    yield();
    return 0;
}

// Returns the instance with s_umount held for writing: the lock of the
// record returned, which no attribute can name, and a new instance's lock
// is held over the turns of the loop.
extern "C" super_block *sget(fs_type *type, int (*test)(super_block *, void *),
                             int (*set)(super_block *, void *), void *data)
    NO_THREAD_SAFETY_ANALYSIS {
    super_block *s = nullptr;
    for (;;) {
        spin_lock(&sb_registry_lock);
        bool retry = false;
        // A null test means that instances are not shared and each call makes a new one. Both test
        // and set run under the registry spinlock and must not sleep.
        if (test) {
            super_block *old;
            list_for_each_entry(old, &type->fs_supers, s_instances) {
                if (!test(old, data))
                    continue;
                if (!grab_super(old)) {
                    retry = true;
                    break;
                }
                // An earlier turn allocated s, but another task published a matching instance
                // first. The spare was never listed, so it can be freed directly without the
                // reference counts.
                if (s) {
                    anon_up_write(&s->s_umount);
                    sb_free(s);
                }
                return old;
            }
        }
        // grab_super has already dropped the registry lock, so the loop takes it afresh.
        if (retry)
            continue;
        if (!s) {
            spin_unlock(&sb_registry_lock);
            // The allocation may sleep, so it happens outside the lock. The loop then repeats the
            // whole search, since a match may have appeared meanwhile; without that, two instances
            // could exist for one key.
            s = sb_alloc(type);
            if (!s)
                return (super_block *)ERR_PTR(-ENOMEM);
            // Taken before the instance is listed, so no lookup can get hold of it before the
            // caller has filled it.
            anon_down_write(&s->s_umount);
            continue;
        }
        // Setting the key and listing the instance happen under one hold of the registry lock, so
        // a concurrent sget sees either nothing or a complete key. On failure nothing is listed
        // yet and s is simply freed.
        int err = set(s, data);
        if (err) {
            spin_unlock(&sb_registry_lock);
            anon_up_write(&s->s_umount);
            sb_free(s);
            return (super_block *)ERR_PTR(err);
        }
        s->s_type = type;
        strlcpy(s->s_id, type->name, sizeof(s->s_id));
        list_add_tail(&s->s_list, &sb_global_list);
        list_add(&s->s_instances, &type->fs_supers);
        spin_unlock(&sb_registry_lock);
        // Each instance holds its file system type until kill_super has returned.
        fs_type_hold(type);
        return s;
    }
}
EXPORT_KSYM(sget);

// Serves as a set callback, giving the instance an unused minor under major 0. It runs under the
// registry spinlock, hence GFP_ATOMIC.
extern "C" int set_anon_super(super_block *s, void *data) {
    int dev, error;
    for (;;) {
        if (ida_pre_get(&anon_dev_ida, GFP_ATOMIC) == 0)
            return -ENOMEM;
        {
            spin_guard g(&anon_dev_lock);
            error = ida_get_new_above(&anon_dev_ida, anon_dev_next, &dev);
            if (!error)
                anon_dev_next = dev + 1;
        }
        // -EAGAIN means the memory set aside by ida_pre_get was used up by another caller, so it
        // is refilled and the allocation tried again. Other errors end the loop.
        if (error != -EAGAIN)
            break;
    }
    if (error)
        return -EAGAIN;
    // Minors have 20 bits, so 1048575 is the last usable one. 1048576 would be masked to 0 below
    // and collide with the first, so it is given back.
    if (dev == (1 << 20)) {
        spin_guard g(&anon_dev_lock);
        ida_remove(&anon_dev_ida, dev);
        if (anon_dev_next > dev)
            anon_dev_next = dev;
        return -EMFILE;
    }
    s->s_dev = MKDEV(0, dev & 0xfffff);
    // sync_fs_once returns early for this backing device, so instances without storage are skipped
    // by sync unless their file system sets another.
    s->s_bdi = &noop_backing_dev_info;
    return 0;
}
EXPORT_KSYM(set_anon_super);

static int sb_test_always(super_block *s, void *data) { return 1; }
static int sb_test_fs_info(super_block *s, void *data) { return s->s_fs_info == data; }
static int sb_set_fs_info(super_block *s, void *data) {
    s->s_fs_info = data;
    return set_anon_super(s, nullptr);
}

extern "C" void lock_super(super_block *sb) {
    // Counts the exclusive file system resources held by the task. It goes up before the wait for
    // the mutex and comes down again in unlock_super, so the two calls must pair within one task.
    current->fs_excl++;
    mutex_lock(&sb->s_lock);
}
EXPORT_KSYM(lock_super);

extern "C" void unlock_super(super_block *sb) {
    current->fs_excl--;
    mutex_unlock(&sb->s_lock);
}
EXPORT_KSYM(unlock_super);

// Entered with s_umount held exclusive and leaves with it released. The caller still needs a
// passive reference, since the instance is touched up to the last line.
extern "C" void generic_shutdown_super(super_block *sb) {
    const super_block_ops *sop = sb->s_op;
    // An instance whose fill failed before setting a root has no tree to tear down and is only
    // unlinked.
    if (sb->s_root) {
        // Dentries go first because they pin inodes. Dirty data is then written while the
        // operations still work, and only afterwards are the inodes thrown out.
        dentry_tree_drop_for_umount(sb);
        sync_filesystem(sb);
        current->fs_excl++;
        sb->s_flags &= ~MS_ACTIVE;
        invalidate_inodes(sb);
        if (sop->sb_teardown)
            sop->sb_teardown(sb);
        // The second pass catches inodes that sb_teardown let go of. Whatever remains is still
        // referenced by someone, which is reported but does not stop the shutdown.
        if (invalidate_inodes(sb))
            printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a "
                   "nice day...\n",
                   sb->s_id);
        current->fs_excl--;
    }
    spin_lock(&sb_registry_lock);
    // Leaves s_list empty rather than dangling, which is what sb_put_passive_locked tests to tell
    // walkers to restart.
    list_del_init(&sb->s_list);
    list_del_init(&sb->s_instances);
    spin_unlock(&sb_registry_lock);
    anon_up_write(&sb->s_umount);
}
EXPORT_KSYM(generic_shutdown_super);

extern "C" void kill_anon_super(super_block *sb) {
    int slot = (int)MINOR(sb->s_dev);
    generic_shutdown_super(sb);
    // The number is returned only after the instance is off the lists, so a lookup by device can't
    // meet two instances with the same s_dev.
    spin_guard g(&anon_dev_lock);
    ida_remove(&anon_dev_ida, slot);
    if (slot < anon_dev_next)
        anon_dev_next = slot;
}
EXPORT_KSYM(kill_anon_super);

extern "C" void kill_litter_super(super_block *sb) {
    if (sb->s_root)
        d_genocide(sb->s_root);
    kill_anon_super(sb);
}
EXPORT_KSYM(kill_litter_super);

// The last active reference: the instance is shut down. The file system's
// kill_super lets s_umount go through its table, where the analysis cannot
// follow it: the contract is the attribute.
static void sb_call_kill(fs_type *fs, super_block *s) RELEASE(s->s_umount)
    NO_THREAD_SAFETY_ANALYSIS {
    fs->kill_super(s);
}

static void sb_kill(super_block *s) RELEASE(sb_registry_lock) RELEASE(s->s_umount) {
    fs_type *fs = s->s_type;
    // Takes the weight of the active references away but leaves one passive reference for the
    // shutdown itself: S_BIAS + 2 becomes 3, two other holders and this one. From here grab_super
    // refuses the instance.
    s->s_count -= S_BIAS - 1;
    spin_unlock(&sb_registry_lock);
    sb_call_kill(fs, s);
    // Only after kill_super has returned, because that code belongs to the type being released.
    fs_type_release(fs);
    sb_put_passive(s);
}

extern "C" void deactivate_super(super_block *s) {
    // The registry lock is taken only when the count reaches zero, so dropping any other reference
    // costs no lock.
    if (!atomic_dec_and_lock(&s->s_active, &sb_registry_lock))
        return;
    s->s_count -= S_BIAS - 1;
    // s_umount may sleep, so the spinlock goes first. The removed bias already keeps new active
    // references out in the gap.
    spin_unlock(&sb_registry_lock);
    anon_down_write(&s->s_umount);
    fs_type *fs = s->s_type;
    sb_call_kill(fs, s);
    fs_type_release(fs);
    sb_put_passive(s);
}
EXPORT_KSYM(deactivate_super);

// For callers that hold s_umount exclusive, as after sget. It is released on both paths, by the
// shutdown or directly.
extern "C" void deactivate_locked_super(super_block *s) {
    if (atomic_dec_and_lock(&s->s_active, &sb_registry_lock))
        sb_kill(s);
    else
        anon_up_write(&s->s_umount);
}
EXPORT_KSYM(deactivate_locked_super);

static int fill_new(super_block *s, int flags, void *data,
                    int (*fill_super)(super_block *, void *, int), vfsmount *mnt) {
    // Set before fill_super so that it can see the mount flags; MS_ACTIVE is added only once
    // filling has succeeded.
    s->s_flags = flags;
    int err = fill_super(s, data, (flags & MS_SILENT) ? 1 : 0);
    if (err) {
        lock_assert_held(&s->s_umount); // as sget returned it
        // Drops what is normally the only active reference, so kill_super runs on a partly filled
        // instance and has to cope with one.
        deactivate_locked_super(s);
        return err;
    }
    s->s_flags |= MS_ACTIVE;
    return simple_set_mnt(mnt, s);
}

extern "C" int get_sb_nodev(fs_type *type, int flags, void *data,
                            int (*fill_super)(super_block *, void *, int), vfsmount *mnt) {
    super_block *s = sget(type, nullptr, set_anon_super, nullptr);
    if (IS_ERR(s))
        return (int)PTR_ERR(s);
    return fill_new(s, flags, data, fill_super, mnt);
}
EXPORT_KSYM(get_sb_nodev);

extern "C" int get_sb_single(fs_type *type, int flags, void *data,
                             int (*fill_super)(super_block *, void *, int), vfsmount *mnt) {
    super_block *s = sget(type, sb_test_always, set_anon_super, nullptr);
    if (IS_ERR(s))
        return (int)PTR_ERR(s);
    // grab_super returns only instances with a root, so a missing root means that sget has just
    // created this one.
    if (!s->s_root)
        return fill_new(s, flags, data, fill_super, mnt);
    sb_remount(s, flags, data, 0);
    return simple_set_mnt(mnt, s);
}
EXPORT_KSYM(get_sb_single);

extern "C" int get_sb_ns(fs_type *type, int flags, void *data,
                         int (*fill_super)(super_block *, void *, int), vfsmount *mnt) {
    // data is the key: mounts passing the same pointer share one instance, and sb_set_fs_info
    // stores it in s_fs_info before the instance is listed.
    super_block *s = sget(type, sb_test_fs_info, sb_set_fs_info, data);
    if (IS_ERR(s))
        return (int)PTR_ERR(s);
    if (!s->s_root)
        return fill_new(s, flags, data, fill_super, mnt);
    return simple_set_mnt(mnt, s);
}
EXPORT_KSYM(get_sb_ns);

// Callers hold s_umount exclusive. With force, files open for writing lose that right; otherwise
// they make a change to read-only fail with -EBUSY.
extern "C" int sb_remount(super_block *sb, int flags, void *data, int force) {
    if (sb->s_frozen)
        return -EBUSY;
    if (!(flags & MS_RDONLY) && bdev_read_only(sb->s_bdev))
        return -EACCES;
    shrink_dcache_sb(sb);
    sync_filesystem(sb);
    // True only for a change from writable to read-only, so an instance that is already read-only
    // skips the check of open files.
    bool remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
    if (remount_ro) {
        if (force)
            sb_files_revoke_write(sb);
        else if (!sb_files_allow_readonly(sb))
            return -EBUSY;
    }
    if (sb->s_op->fs_remount) {
        // The file system receives the flags by address and may adjust them before they are
        // merged. If it fails, s_flags stays as it was.
        int retval = sb->s_op->fs_remount(sb, &flags, (char *)data);
        if (retval)
            return retval;
    }
    // Only bits inside MS_RMT_MASK follow the request; the rest keep their present state.
    sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | ((u32)flags & MS_RMT_MASK);
    return 0;
}
EXPORT_KSYM(sb_remount);

// Calls fn on every super block, each held by a passive reference while
// the registry lock is dropped; a block freed meanwhile restarts the walk.
extern "C" void sb_for_each(void (*fn)(super_block *sb)) {
    spin_guard g(&sb_registry_lock);
restart:
    super_block *sb;
    list_for_each_entry(sb, &sb_global_list, s_list) {
        sb->s_count++;
        g.unlock();
        fn(sb);
        g.relock();
        // A restart calls fn again on blocks already visited, so fn must tolerate repeats.
        // emergency_remount_one does, as it skips blocks that are read-only by then.
        if (sb_put_passive_locked(sb))
            goto restart;
    }
}

static void emergency_remount_one(super_block *sb) {
    anon_down_write(&sb->s_umount);
    if (sb->s_root && sb->s_bdev && !(sb->s_flags & MS_RDONLY))
        sb_remount(sb, MS_RDONLY, nullptr, 1);
    anon_up_write(&sb->s_umount);
}

static void emergency_remount_work(work_item *work) {
    sb_for_each(emergency_remount_one);
    kfree(work);
    printk("Emergency Remount complete\n");
}

extern "C" void emergency_remount_queue(void) {
    // GFP_ATOMIC allows a request from a context that can't sleep, and the remounting is left to a
    // worker because it does sleep. The worker frees the item; without memory the request is
    // dropped.
    work_item *work = (work_item *)kmalloc(sizeof(*work), GFP_ATOMIC);
    if (work) {
        INIT_WORK(work, emergency_remount_work);
        schedule_work(work);
    }
}

extern "C" void super_write_all_dirty(void) {
    spin_guard g(&sb_registry_lock);
restart:
    super_block *sb;
    list_for_each_entry(sb, &sb_global_list, s_list) {
        // A cheap filter without s_umount. Both the root and s_dirt are tested again below, since
        // the block may have been unmounted or written during the wait.
        if (!sb->s_op->sb_write || !sb->s_dirt)
            continue;
        sb->s_count++;
        g.unlock();
        anon_down_read(&sb->s_umount);
        if (sb->s_root && sb->s_dirt)
            sb->s_op->sb_write(sb);
        anon_up_read(&sb->s_umount);
        g.relock();
        if (sb_put_passive_locked(sb))
            goto restart;
    }
}

// The live instance matching match(sb, arg), with s_umount held shared: the
// lock of the record returned, which no attribute can name.
static super_block *sb_find_live(bool (*match)(super_block *, const void *), const void *arg)
    NO_THREAD_SAFETY_ANALYSIS {
    spin_lock(&sb_registry_lock);
rescan:
    super_block *sb;
    list_for_each_entry(sb, &sb_global_list, s_list) {
        if (!match(sb, arg))
            continue;
        sb->s_count++;
        spin_unlock(&sb_registry_lock);
        anon_down_read(&sb->s_umount);
        // The passive reference and the shared s_umount both pass to the caller, who gives them
        // back with drop_super.
        if (sb->s_root)
            return sb;
        anon_up_read(&sb->s_umount);
        spin_lock(&sb_registry_lock);
        if (sb_put_passive_locked(sb))
            goto rescan;
    }
    spin_unlock(&sb_registry_lock);
    return nullptr;
}

static bool sb_match_bdev(super_block *sb, const void *bdev) { return sb->s_bdev == bdev; }
static bool sb_match_dev(super_block *sb, const void *dev) {
    return sb->s_dev == *(const dev_t *)dev;
}

extern "C" super_block *get_super(block_device *bdev) {
    if (!bdev)
        return nullptr;
    return sb_find_live(sb_match_bdev, bdev);
}
EXPORT_KSYM(get_super);

// The instance on bdev with an active reference and s_umount held for
// writing (grab_super's): the lock of the record returned, which no
// attribute can name.
extern "C" super_block *sb_get_active_by_bdev(block_device *bdev) NO_THREAD_SAFETY_ANALYSIS {
    if (!bdev)
        return nullptr;
restart:
    spin_lock(&sb_registry_lock);
    super_block *sb;
    list_for_each_entry(sb, &sb_global_list, s_list) {
        if (sb->s_bdev != bdev)
            continue;
        // Success hands over s_umount and an active reference, which deactivate_locked_super gives
        // back together. Failure has dropped the registry lock, so the list position is lost and
        // the search starts over.
        if (grab_super(sb))
            return sb;
        goto restart;
    }
    spin_unlock(&sb_registry_lock);
    return nullptr;
}
EXPORT_KSYM(sb_get_active_by_bdev);

// The address of the parameter is enough because the search ends before this function returns.
extern "C" super_block *sb_get_by_dev(dev_t dev) { return sb_find_live(sb_match_dev, &dev); }

extern "C" void drop_super(super_block *sb) {
    anon_up_read(&sb->s_umount);
    sb_put_passive(sb);
}
EXPORT_KSYM(drop_super);

// The 20-byte record of ustat(2).
struct ustat_record {
    s32 f_tfree;
    u32 f_tinode;
    char f_fname[6];
    char f_fpack[6];
};
// User space relies on this layout: 4 + 4 + 6 + 6 bytes with no padding.
static_assert(sizeof(ustat_record) == 20);

extern "C" long sys_ustat(unsigned udev, void *ubuf) {
    // The minor is split around the major: its low 8 bits are bits 0-7 and the rest are bits
    // 20-31. For example 0x00100803 gives major 8 and minor 0x103, which is 259.
    unsigned major = (udev >> 8) & 0xfff, minor = (udev & 0xff) | ((udev >> 12) & 0xfff00);
    super_block *s = sb_get_by_dev(MKDEV(major, minor));
    if (!s)
        return -EINVAL;
    lock_assert_held_shared(&s->s_umount);
    kstatfs sbuf;
    int err = vfs_statfs(s->s_root, &sbuf);
    // s_root is valid only while the instance is held, so the statistics are taken first. The copy
    // to user space may fault and sleep, and needs no lock.
    drop_super(s);
    if (err)
        return err;
    ustat_record tmp;
    // Clears the two name fields, which are not filled in, so that no stack contents reach user
    // space.
    memset(&tmp, 0, sizeof(tmp));
    tmp.f_tfree = (s32)sbuf.f_bfree;
    tmp.f_tinode = (u32)sbuf.f_ffree;
    return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

extern "C" vfsmount *vfs_kern_mount(fs_type *type, int flags, const char *name, void *data) {
    if (!type)
        return (vfsmount *)ERR_PTR(-ENODEV);
    vfsmount *mnt = mnt_alloc(name);
    if (!mnt)
        return (vfsmount *)ERR_PTR(-ENOMEM);
    // On success get_sb must have set mnt_sb and left its s_umount held exclusive. On failure it
    // has let go of the instance itself, so only the mount is freed.
    int error = type->get_sb(type, flags, name, data, mnt);
    if (error < 0) {
        mnt_free(mnt);
        return (vfsmount *)ERR_PTR(error);
    }
    super_block *sb = mnt->mnt_sb;
    BUG_ON(!sb);
    WARN_ON(!sb->s_bdi);
    // Warns when the backing device is still the one sb_alloc put in as a placeholder.
    WARN_ON(sb->s_bdi == &default_backing_dev_info);
    if (sb->s_maxbytes < 0) {
        printk("%s set sb->s_maxbytes to negative value (%lld)\n", type->name,
               (long long)sb->s_maxbytes);
        WARN_ON(1);
    }
    mnt->mnt_mountpoint = mnt->mnt_root;
    // A mount that is its own parent is not attached to any tree yet.
    mnt->mnt_parent = mnt;
    lock_assert_held(&sb->s_umount); // get_sb returned the instance locked
    anon_up_write(&sb->s_umount);
    return mnt;
}
EXPORT_KSYM_GPL(vfs_kern_mount);

extern "C" vfsmount *kern_mount_data(fs_type *type, void *data) {
    return vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);
}
EXPORT_KSYM_GPL(kern_mount_data);

extern "C" vfsmount *do_kern_mount(const char *fstype, int flags, const char *name, void *data) {
    fs_type *type = get_fs_type(fstype);
    if (!type)
        return (vfsmount *)ERR_PTR(-ENODEV);
    vfsmount *mnt = vfs_kern_mount(type, flags, name, data);
    // An instance that already has a subtype, from an earlier mount, keeps it.
    if (!IS_ERR(mnt) && (type->fs_flags & FS_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype) {
        // The subtype is everything after the first dot: "a.b.c" gives "b.c", while "a." is
        // rejected with -EINVAL.
        const char *dot = strchr(fstype, '.');
        const char *subtype = dot ? dot + 1 : "";
        int err = 0;
        if (dot && !dot[1]) {
            err = -EINVAL;
        } else {
            mnt->mnt_sb->s_subtype = kstrdup(subtype, GFP_KERNEL);
            if (!mnt->mnt_sb->s_subtype)
                err = -ENOMEM;
        }
        if (err) {
            // The mount is complete by now, so it is undone through its reference count rather
            // than with mnt_free.
            mntput(mnt);
            mnt = (vfsmount *)ERR_PTR(err);
        }
    }
    // Gives back the reference from get_fs_type; a live instance holds its own from sget.
    fs_type_release(type);
    return mnt;
}
EXPORT_KSYM_GPL(do_kern_mount);

// Must run before the first set_anon_super, which allocates from this ida.
extern "C" void sb_registry_init(void) { ida_init(&anon_dev_ida); }

// Moves instances off a backing device so that none keeps a pointer to it once it goes away.
extern "C" void sb_bdi_prune(backing_dev_info *bdi) {
    spin_guard g(&sb_registry_lock);
    super_block *sb;
    list_for_each_entry(sb, &sb_global_list, s_list)
        if (sb->s_bdi == bdi)
            sb->s_bdi = &default_backing_dev_info;
}

// Block-device instances: one per device, keyed by the device.
static int sb_test_bdev(super_block *s, void *data) { return s->s_bdev == data; }
static int sb_set_bdev(super_block *s, void *data) {
    block_device *bdev = (block_device *)data;
    s->s_bdev = bdev;
    s->s_dev = bdev->bd_devnum;
    s->s_bdi = blk_get_backing_dev_info(bdev);
    if (!s->s_bdi)
        s->s_bdi = &default_backing_dev_info;
    return 0;
}

extern "C" int get_sb_bdev(fs_type *type, int flags, const char *dev_name, void *data,
                           int (*fill_super)(super_block *, void *, int),
                           vfsmount *mnt) {
    unsigned mode = (flags & MS_RDONLY) ? 1 : 3;
    block_device *bdev = open_bdev_exclusive(dev_name, mode, type);
    if (IS_ERR(bdev))
        return (int)PTR_ERR(bdev);
    // Held from the freeze check until sget returns, so a freeze that takes this mutex can't begin
    // between the check and the instance becoming visible.
    mutex_guard freeze(&bdev->bd_fsfreeze_mutex);
    if (bdev->bd_freeze_count > 0) {
        freeze.unlock();
        close_bdev_exclusive(bdev, mode);
        return -EBUSY;
    }
    super_block *s = sget(type, sb_test_bdev, sb_set_bdev, bdev);
    freeze.unlock();
    if (IS_ERR(s)) {
        close_bdev_exclusive(bdev, mode);
        return (int)PTR_ERR(s);
    }
    // Held until the mount takes the instance, or let go on a failure.
    lock_assert_held(&s->s_umount); // as sget returned it
    if (s->s_root) {
        // The flags differ in MS_RDONLY only if one side is read-only and the other writable; one
        // shared instance can't be both.
        if ((flags ^ s->s_flags) & MS_RDONLY) {
            deactivate_locked_super(s);
            close_bdev_exclusive(bdev, mode);
            return -EBUSY;
        }
        // The existing instance has its own opening of the device, so the one made for this call
        // is surplus.
        close_bdev_exclusive(bdev, mode);
        return simple_set_mnt(mnt, s);
    }
    // Kept because kill_block_super must close the device with the mode it was opened with.
    s->s_mode = mode;
    char name[BDEVNAME_SIZE];
    // Replaces the type name that sget stored, so messages name the device.
    strlcpy(s->s_id, bdevname(bdev, name), sizeof(s->s_id));
    sb_set_blocksize(s, (int)bdev->bd_blocksize);
    s->s_flags = flags;
    int err = fill_super(s, data, (flags & MS_SILENT) ? 1 : 0);
    if (err) {
        // The device is not closed here: that falls to the type's kill_super, as kill_block_super
        // does.
        deactivate_locked_super(s);
        return err;
    }
    s->s_flags |= MS_ACTIVE;
    bdev->bd_sb = s;
    return simple_set_mnt(mnt, s);
}
EXPORT_KSYM(get_sb_bdev);

extern "C" void kill_block_super(super_block *sb) {
    block_device *bdev = sb->s_bdev;
    unsigned mode = sb->s_mode;
    bdev->bd_sb = nullptr;
    generic_shutdown_super(sb);
    // The shutdown can itself dirty the device's cache, so this flush comes after it and before
    // the close.
    sync_blockdev(bdev);
    close_bdev_exclusive(bdev, mode);
}
EXPORT_KSYM(kill_block_super);
