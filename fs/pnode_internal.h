// Mount propagation (fs/pnode.cpp): the propagation types of a mount and
// the walks over the peers and slaves that receive its mount events.
#pragma once

#include <xumel/mount.h>

struct dentry;
struct path;
struct list_head;

static inline bool IS_MNT_SHARED(const vfsmount *m) { return m->mnt_flags & MNT_SHARED; }
static inline bool IS_MNT_SLAVE(const vfsmount *m) { return m->mnt_master != nullptr; }
static inline bool IS_MNT_NEW(const vfsmount *m) { return !m->mnt_ns; }
static inline bool IS_MNT_UNBINDABLE(const vfsmount *m) { return m->mnt_flags & MNT_UNBINDABLE; }
static inline void CLEAR_MNT_SHARED(vfsmount *m) { m->mnt_flags &= ~MNT_SHARED; }
static inline void set_mnt_shared(vfsmount *m) {
    m->mnt_flags = (m->mnt_flags & ~(MNT_SHARED | MNT_UNBINDABLE)) | MNT_SHARED;
}

extern "C" {
// Under mount_tree_lock. type: MS_SHARED, MS_SLAVE, MS_PRIVATE or
// MS_UNBINDABLE; anything else acts as MS_PRIVATE.
void mnt_change_propagation(vfsmount *mnt, int type);
// Copies of source for every mount that receives from dest, queued on
// list through their hash links; under mnt_ns_sem only. 0 or -ENOMEM.
int mnt_propagate_attach(vfsmount *dest, dentry *d, vfsmount *source, list_head *list);
// Adds to the release list the mounts that its unmounts propagate to.
int mnt_propagate_unmount(list_head *list);
// 1 when the mount (or what its unmount propagates to) is in use beyond
// the allowance of references.
int mnt_propagation_busy(vfsmount *mnt, int allowance);
// The id of the nearest peer group mnt receives from that the reader's
// root reaches, or 0.
int mnt_dominating_group_id(vfsmount *mnt, const path *root);
}
