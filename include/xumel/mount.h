// Mounts (fs/namespace.cpp): one place where a super block's tree is
// grafted into the name space, with its reference and writer counts.
#pragma once

#include <xumel/atomic.h>
#include <xumel/list.h>
#include <xumel/types.h>

struct dentry;
struct super_block;
struct mnt_ns;
struct file;
struct seq_file;

// Mount flags.
enum : int {
    MNT_NOSUID = 0x01,
    MNT_NODEV = 0x02,
    MNT_NOEXEC = 0x04,
    MNT_NOATIME = 0x08,
    MNT_NODIRATIME = 0x10,
    MNT_RELATIME = 0x20,
    MNT_READONLY = 0x40,
    MNT_STRICTATIME = 0x80,
    MNT_SHRINKABLE = 0x100,
    MNT_WRITE_HOLD = 0x200,
    MNT_SHARED = 0x1000,
    MNT_UNBINDABLE = 0x2000,
};

struct vfsmount {
    list_head mnt_hash;
    vfsmount *mnt_parent;
    dentry *mnt_mountpoint;
    dentry *mnt_root;
    super_block *mnt_sb;
    list_head mnt_mounts; // children
    list_head mnt_child;
    int mnt_flags;
    char *mnt_devname;
    list_head mnt_list;
    list_head mnt_expire;
    list_head mnt_share;
    list_head mnt_slave_list;
    list_head mnt_slave;
    vfsmount *mnt_master;
    mnt_ns *mnt_ns;
    int mnt_id;
    int mnt_group_id;
    atomic_t mnt_count;
    int mnt_expiry_mark;
    int mnt_pinned;
    int mnt_ghosts;
    int mnt_writers;
};

struct path;
struct list_head;

extern "C" {
int simple_set_mnt(vfsmount *mnt, super_block *sb);
void mntput_no_expire(vfsmount *mnt);
void mnt_pin(vfsmount *mnt);
void mnt_unpin(vfsmount *mnt);
// The first mount attached at the path, referenced, or null.
vfsmount *mnt_lookup_child(path *p);
// 1 when no mount of the tree is in use beyond the tree's own references.
int may_umount_tree(vfsmount *mnt);
int may_umount(vfsmount *mnt);
// One expiry pass over a file system's expiry list.
void mark_mounts_for_expiry(list_head *mounts);
int __mnt_is_readonly(vfsmount *mnt);
int mnt_want_write(vfsmount *mnt);
int mnt_clone_write(vfsmount *mnt);
int mnt_want_write_file(file *f);
void mnt_drop_write(vfsmount *mnt);
void save_mount_options(super_block *sb, char *options);
void replace_mount_options(super_block *sb, char *options);
int generic_show_options(seq_file *m, vfsmount *mnt);
// The mount of the first root file system.
extern vfsmount *rootfs_mnt;
}

static inline vfsmount *mntget(vfsmount *mnt) {
    if (mnt)
        __atomic_fetch_add(&mnt->mnt_count.counter, 1, __ATOMIC_RELAXED);
    return mnt;
}
// A reference that is not the last is dropped in line; the last goes
// through mntput_no_expire, the reservation loop's own test of the count
// branching there.
static inline void mntput(vfsmount *mnt) {
    if (mnt) {
        mnt->mnt_expiry_mark = 0;
        atomic_add_unless_goto(&mnt->mnt_count.counter, "beq", 1, -1, last);
    }
    return;
last:
    mntput_no_expire(mnt);
}
