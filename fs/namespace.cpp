// Mounts.
//
// Least form until the mount tree exists: the mount record with its
// reference and writer counts, the saved options text, and the start-up
// that makes rootfs the first mount and the root of the first task.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/idr.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/ramfs.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>

#include <xumel/nsproxy.h>

#include "internal.h"

DEFINE_SPINLOCK(mount_tree_lock);
static kmem_cache *mnt_cache;
static ida mnt_id_ida;
static int mnt_id_next;
vfsmount *rootfs_mnt;

static int mnt_id_alloc(vfsmount *mnt) {
    int res;
    for (;;) {
        if (!ida_pre_get(&mnt_id_ida, GFP_KERNEL))
            return -ENOMEM;
        spin_lock(&mount_tree_lock);
        res = ida_get_new_above(&mnt_id_ida, mnt_id_next, &mnt->mnt_id);
        if (!res)
            mnt_id_next = mnt->mnt_id + 1;
        spin_unlock(&mount_tree_lock);
        if (res != -EAGAIN)
            return res;
    }
}

static void mnt_id_free(vfsmount *mnt) {
    spin_guard g(&mount_tree_lock);
    ida_remove(&mnt_id_ida, mnt->mnt_id);
    if (mnt_id_next > mnt->mnt_id)
        mnt_id_next = mnt->mnt_id;
}

extern "C" vfsmount *mnt_alloc(const char *name) {
    vfsmount *mnt = (vfsmount *)kmem_cache_alloc(mnt_cache, GFP_KERNEL | __GFP_ZERO);
    if (!mnt)
        return nullptr;
    if (mnt_id_alloc(mnt))
        goto out_free;
    if (name) {
        mnt->mnt_devname = kstrdup(name, GFP_KERNEL);
        if (!mnt->mnt_devname) {
            mnt_id_free(mnt);
            goto out_free;
        }
    }
    atomic_set(&mnt->mnt_count, 1);
    INIT_LIST_HEAD(&mnt->mnt_hash);
    INIT_LIST_HEAD(&mnt->mnt_child);
    INIT_LIST_HEAD(&mnt->mnt_mounts);
    INIT_LIST_HEAD(&mnt->mnt_list);
    INIT_LIST_HEAD(&mnt->mnt_expire);
    INIT_LIST_HEAD(&mnt->mnt_share);
    INIT_LIST_HEAD(&mnt->mnt_slave_list);
    INIT_LIST_HEAD(&mnt->mnt_slave);
    return mnt;
out_free:
    kmem_cache_free(mnt_cache, mnt);
    return nullptr;
}

extern "C" void mnt_free(vfsmount *mnt) {
    kfree(mnt->mnt_devname);
    mnt_id_free(mnt);
    kmem_cache_free(mnt_cache, mnt);
}

extern "C" int simple_set_mnt(vfsmount *mnt, super_block *sb) {
    mnt->mnt_sb = sb;
    mnt->mnt_root = dentry_get(sb->s_root);
    return 0;
}
EXPORT_KSYM(simple_set_mnt);

extern "C" void mntput_no_expire(vfsmount *mnt) {
    for (;;) {
        if (!atomic_dec_and_lock(&mnt->mnt_count, &mount_tree_lock))
            return;
        if (likely(!mnt->mnt_pinned)) {
            spin_unlock(&mount_tree_lock);
            break;
        }
        atomic_add(mnt->mnt_pinned + 1, &mnt->mnt_count);
        mnt->mnt_pinned = 0;
        spin_unlock(&mount_tree_lock);
    }
    WARN_ON(mnt->mnt_writers != 0);
    super_block *sb = mnt->mnt_sb;
    dput(mnt->mnt_root);
    mnt_free(mnt);
    deactivate_super(sb);
}
EXPORT_KSYM(mntput_no_expire);

extern "C" int __mnt_is_readonly(vfsmount *mnt) {
    return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & MS_RDONLY);
}
EXPORT_KSYM_GPL(__mnt_is_readonly);

extern "C" int mnt_want_write(vfsmount *mnt) {
    mnt->mnt_writers++;
    while (READ_ONCE(mnt->mnt_flags) & MNT_WRITE_HOLD) {
        spin_lock(&mount_tree_lock);
        spin_unlock(&mount_tree_lock);
    }
    if (__mnt_is_readonly(mnt)) {
        mnt->mnt_writers--;
        return -EROFS;
    }
    return 0;
}
EXPORT_KSYM_GPL(mnt_want_write);

extern "C" int mnt_clone_write(vfsmount *mnt) {
    if (__mnt_is_readonly(mnt))
        return -EROFS;
    mnt->mnt_writers++;
    return 0;
}
EXPORT_KSYM_GPL(mnt_clone_write);

extern "C" int mnt_want_write_file(file *f) {
    inode *ino = file_inode(f);
    if (!(f->f_mode & file_can_write) || special_file(ino->i_mode))
        return mnt_want_write(f->f_path.mnt);
    return mnt_clone_write(f->f_path.mnt);
}
EXPORT_KSYM_GPL(mnt_want_write_file);

extern "C" void mnt_drop_write(vfsmount *mnt) { mnt->mnt_writers--; }
EXPORT_KSYM_GPL(mnt_drop_write);

extern "C" void save_mount_options(super_block *sb, char *options) {
    BUG_ON(sb->s_options);
    sb->s_options = kstrdup(options, GFP_KERNEL);
}
EXPORT_KSYM_GPL(save_mount_options);

extern "C" void replace_mount_options(super_block *sb, char *options) {
    char *old = sb->s_options;
    sb->s_options = options;
    if (old) {
        synchronize_sched();
        kfree(old);
    }
}
EXPORT_KSYM_GPL(replace_mount_options);

extern "C" int generic_show_options(seq_file *m, vfsmount *mnt) {
    const char *options = READ_ONCE(mnt->mnt_sb->s_options);
    if (options && options[0]) {
        seq_putc(m, ',');
        seq_escape(m, options, " \t\n\\");
    }
    return 0;
}
EXPORT_KSYM(generic_show_options);

extern "C" void __init mnt_init(void) {
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(vfsmount), 0,
                                  CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
    ida_init(&mnt_id_ida);
    rootfs_register();
    vfsmount *mnt = do_kern_mount("rootfs", 0, "rootfs", nullptr);
    if (IS_ERR(mnt))
        panic("Can't create rootfs");
    rootfs_mnt = mnt;
    // The first task starts at the root of rootfs.
    path root = { mnt, mnt->mnt_root };
    fs_struct_set_pwd(current->fs, &root);
    fs_struct_set_root(current->fs, &root);
}

// Mount namespaces. Stand-in until mount namespaces exist: every task's
// mount namespace is none, and so is a copy of it.

extern "C" mnt_namespace *mnt_ns_copy(unsigned long flags, mnt_namespace *ns, fs_struct *fs) {
    return ns;
}

extern "C" void put_mnt_ns(mnt_namespace *ns) {}
