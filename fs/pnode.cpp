// Mount propagation: shared mounts form peer groups whose members receive
// each other's mount events, slaves receive their master group's events
// and send none, private and unbindable mounts neither send nor receive.
// The walk over every mount that receives from a group, and the four uses
// the mount code makes of it.
#include <xumel/bug.h>
#include <xumel/dcache.h>
#include <xumel/errno.h>
#include <xumel/mnt_namespace.h>

#include "fs_internal.h"
#include "pnode_internal.h"

static vfsmount *next_peer(vfsmount *p) { return list_entry(p->mnt_share.next, vfsmount, mnt_share); }
static vfsmount *first_slave(vfsmount *p) {
    return list_entry(p->mnt_slave_list.next, vfsmount, mnt_slave);
}
static vfsmount *next_slave(vfsmount *p) { return list_entry(p->mnt_slave.next, vfsmount, mnt_slave); }

// The peer of mnt with the same root dentry, else any peer, else mnt's
// own master.
static vfsmount *propagation_source(vfsmount *mnt) {
    vfsmount *m = mnt;
    while ((m = next_peer(m)) != mnt)
        if (m->mnt_root == mnt->mnt_root)
            return m;
    m = next_peer(mnt);
    if (m != mnt)
        return m;
    return mnt->mnt_master;
}

static void do_make_slave(vfsmount *mnt) {
    vfsmount *master = propagation_source(mnt);
    if (IS_MNT_SHARED(mnt) && list_empty(&mnt->mnt_share))
        mnt_group_id_free(mnt);
    list_del_init(&mnt->mnt_share);
    mnt->mnt_group_id = 0;

    vfsmount *slave;
    if (master) {
        list_for_each_entry(slave, &mnt->mnt_slave_list, mnt_slave)
            slave->mnt_master = master;
        list_move(&mnt->mnt_slave, &master->mnt_slave_list);
        list_splice_tail_init(&mnt->mnt_slave_list, &master->mnt_slave_list);
    } else {
        list_head *p = &mnt->mnt_slave_list;
        while (!list_empty(p)) {
            slave = list_first_entry(p, vfsmount, mnt_slave);
            list_del_init(&slave->mnt_slave);
            slave->mnt_master = nullptr;
        }
    }
    mnt->mnt_master = master;
    CLEAR_MNT_SHARED(mnt);
}

extern "C" void mnt_change_propagation(vfsmount *mnt, int type) {
    if (type == MS_SHARED) {
        set_mnt_shared(mnt);
        return;
    }
    do_make_slave(mnt);
    if (type == MS_SLAVE)
        return;
    list_del_init(&mnt->mnt_slave);
    mnt->mnt_master = nullptr;
    if (type == MS_UNBINDABLE)
        mnt->mnt_flags |= MNT_UNBINDABLE;
    else
        mnt->mnt_flags &= ~MNT_UNBINDABLE;
}

// The mount after m in the walk from origin: every peer of origin, and
// every slave of every mount visited, depth first; null at the end.
static vfsmount *mnt_propagation_next(vfsmount *m, vfsmount *origin) {
    if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
        return first_slave(m);
    for (;;) {
        vfsmount *master = m->mnt_master;
        if (master == origin->mnt_master) {
            vfsmount *next = next_peer(m);
            return next == origin ? nullptr : next;
        }
        if (m->mnt_slave.next != &master->mnt_slave_list)
            return next_slave(m);
        m = master;
    }
}

// For a mount m reached by the walk, the mount of the source side to copy
// from: climbing from the previous destination and source in step until
// the destination's master is m's master.
static vfsmount *propagation_get_source(vfsmount *dest, vfsmount *last_dest,
                                        vfsmount *last_src, int *type) {
    vfsmount *p_last_src = nullptr, *p_last_dest = nullptr;
    while (last_dest != dest->mnt_master) {
        p_last_dest = last_dest;
        p_last_src = last_src;
        last_dest = last_dest->mnt_master;
        last_src = last_src->mnt_master;
    }
    if (p_last_dest) {
        do {
            p_last_dest = next_peer(p_last_dest);
        } while (IS_MNT_NEW(p_last_dest));
    }
    // dest receives from the group the climb reached.
    if (dest != p_last_dest) {
        *type |= copy_slave;
        return last_src;
    }
    // dest is a peer of the previous destination.
    return p_last_src;
}

extern "C" int mnt_propagate_attach(vfsmount *dest, dentry *d, vfsmount *source,
                                    list_head *tree_list) {
    vfsmount *prev_dest = dest, *prev_src = source;
    LIST_HEAD(tmp_list);
    LIST_HEAD(umount_list);
    int ret = 0;

    for (vfsmount *m = mnt_propagation_next(dest, dest); m; m = mnt_propagation_next(m, dest)) {
        if (IS_MNT_NEW(m))
            continue;
        int type = copy_propagation;
        if (IS_MNT_SHARED(m))
            type |= copy_make_shared;
        vfsmount *src = propagation_get_source(m, prev_dest, prev_src, &type);
        vfsmount *child = mnt_tree_copy(src, src->mnt_root, type);
        if (!child) {
            ret = -ENOMEM;
            list_splice_init(tree_list, tmp_list.prev);
            break;
        }
        // A peer that sees another part of the file system gets nothing.
        if (dentry_is_below(d, m->mnt_root)) {
            mnt_link_mountpoint(child, m, d);
            list_add_tail(&child->mnt_hash, tree_list);
        } else {
            list_add_tail(&child->mnt_hash, &tmp_list);
        }
        prev_dest = m;
        prev_src = child;
    }

    spin_lock(&mount_tree_lock);
    while (!list_empty(&tmp_list)) {
        vfsmount *child = list_first_entry(&tmp_list, vfsmount, mnt_hash);
        list_del_init(&child->mnt_hash);
        mnt_tree_unmount(child, 0, &umount_list);
    }
    spin_unlock(&mount_tree_lock);
    mnt_release_list(&umount_list);
    return ret;
}

static int busy_count(vfsmount *m) { return atomic_read(&m->mnt_count) - m->mnt_ghosts; }

extern "C" int mnt_propagation_busy(vfsmount *mnt, int allowance) {
    vfsmount *parent = mnt->mnt_parent;
    if (mnt == parent)
        return busy_count(mnt) > allowance;
    if (!list_empty(&mnt->mnt_mounts) || busy_count(mnt) > allowance)
        return 1;
    for (vfsmount *m = mnt_propagation_next(parent, parent); m;
         m = mnt_propagation_next(m, parent)) {
        vfsmount *child = mnt_hash_find(m, mnt->mnt_mountpoint, 0);
        if (child && list_empty(&child->mnt_mounts) && busy_count(child) > 1)
            return 1;
    }
    return 0;
}

extern "C" int mnt_propagate_unmount(list_head *list) {
    vfsmount *mnt;
    list_for_each_entry(mnt, list, mnt_hash) {
        vfsmount *parent = mnt->mnt_parent;
        BUG_ON(parent == mnt);
        for (vfsmount *m = mnt_propagation_next(parent, parent); m;
             m = mnt_propagation_next(m, parent)) {
            vfsmount *child = mnt_hash_find(m, mnt->mnt_mountpoint, 0);
            if (child && list_empty(&child->mnt_mounts))
                list_move_tail(&child->mnt_hash, &mnt->mnt_hash);
        }
    }
    return 0;
}

// The reader's root is reachable from m: climbing from m's root through
// mount points and parents meets root's mount at a dentry below root's.
static bool root_reachable_from(vfsmount *m, const path *root) {
    dentry *d = m->mnt_root;
    while (m != root->mnt && m->mnt_parent != m) {
        d = m->mnt_mountpoint;
        m = m->mnt_parent;
    }
    return m == root->mnt && dentry_is_below(d, root->dentry);
}

extern "C" int mnt_dominating_group_id(vfsmount *mnt, const path *root) {
    for (vfsmount *g = mnt->mnt_master; g; g = g->mnt_master) {
        vfsmount *m = g;
        do {
            if (m->mnt_ns == mnt->mnt_ns && root_reachable_from(m, root))
                return m->mnt_group_id;
            m = next_peer(m);
        } while (m != g);
    }
    return 0;
}
