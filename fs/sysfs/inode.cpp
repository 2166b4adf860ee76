// Sysfs inodes: made on first use from a node, refreshed from it, and the
// attribute changes kept in the node because inodes come and go.
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/dcache.h>
#include <xumel/errno.h>
#include <xumel/libfs.h>
#include <xumel/pagemap.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "sysfs_internal.h"

// Builds an inode from a tree node on first lookup, and copies the node's mode, owner and times
// into it again before permission checks and stat calls. Changes travel the other way:
// sysfs_setattr applies them to the inode, then sysfs_node_setattr records them in the node, whose
// saved record outlives the inode. The shared node fields are guarded by sysfs_tree_mutex, and a
// new inode holds a node reference until sysfs_inode_delete.
static const address_space_ops sysfs_aops = {
    .readpage = simple_readpage,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

static backing_dev_info sysfs_backing_dev_info = {
    .ra_pages = 0,
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
    .name = "sysfs",
};

static const inode_operations sysfs_inode_operations = {
    .permission = sysfs_permission,
    .attr_set = sysfs_setattr,
    .attr_get = sysfs_getattr,
    .xattr_set = sysfs_setxattr,
};

extern "C" int sysfs_bdi_init(void) { return bdi_init(&sysfs_backing_dev_info); }

extern "C" sysfs_saved_attrs *sysfs_saved_attrs_get(sysfs_dir_node *sd) {
    if (sd->saved)
        return sd->saved;
    sysfs_saved_attrs *sa = (sysfs_saved_attrs *)kzalloc(sizeof(*sa), GFP_KERNEL);
    if (!sa)
        return nullptr;
    sa->mode = sd->mode;
    // Zeroed uid and gid already mean root, but the times must be set: sysfs_refresh copies them
    // into the inode as soon as the record exists.
    sa->atime = sa->mtime = sa->ctime = current_kernel_time();
    sd->saved = sa;
    return sa;
}

// Under sysfs_tree_mutex.
static void sysfs_refresh(inode *ino, sysfs_dir_node *sd) {
    ino->i_mode = sd->mode;
    if (sd->saved) {
        ino->i_uid = sd->saved->uid;
        ino->i_gid = sd->saved->gid;
        ino->i_atime = sd->saved->atime;
        ino->i_mtime = sd->saved->mtime;
        ino->i_ctime = sd->saved->ctime;
    }
    if (sysfs_type(sd) == SYSFS_DIR) {
        // Two links for the directory's own name and its ".", plus one ".." from each
        // subdirectory: three subdirectories and five files give 5.
        unsigned n = 2;
        for (sysfs_dir_node *c = sd->children; c; c = c->sibling)
            n += sysfs_type(c) == SYSFS_DIR;
        ino->i_nlink = n;
    }
}

extern "C" inode *sysfs_inode_get(super_block *sb, sysfs_dir_node *sd) {
    inode *ino = iget_locked(sb, sd->ino);
    // An inode already in the cache comes back as it is; one marked I_NEW is still locked and
    // needs filling.
    if (!ino || !(ino->i_state & I_NEW))
        return ino;
    // This reference keeps the node alive while the inode points at it; sysfs_inode_delete drops
    // it.
    ino->i_private = sysfs_get(sd);
    ino->i_mapping->a_ops = &sysfs_aops;
    ino->i_mapping->backing_dev_info = &sysfs_backing_dev_info;
    ino->i_op = &sysfs_inode_operations;
    ino->i_mode = sd->mode;
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_kernel_time();
    // Runs after the defaults so that saved times, where there are any, replace the current time.
    sysfs_refresh(ino, sd);
    switch (sysfs_type(sd)) {
    case SYSFS_DIR:
        ino->i_op = &sysfs_dir_inode_operations;
        ino->i_fop = &sysfs_dir_operations;
        break;
    case SYSFS_KOBJ_ATTR:
        ino->i_size = PAGE_SIZE;
        ino->i_fop = &sysfs_file_operations;
        break;
    case SYSFS_KOBJ_BIN_ATTR:
        ino->i_size = (loff_t)sd->object.bin->size;
        ino->i_fop = &sysfs_bin_operations;
        break;
    case SYSFS_KOBJ_LINK:
        ino->i_op = &sysfs_link_inode_operations;
        break;
    default:
        BUG();
    }
    // Other lookups of this inode number wait in iget_locked until this point, so the fields above
    // must be set first.
    unlock_new_inode(ino);
    return ino;
}

extern "C" void sysfs_inode_delete(inode *ino) {
    truncate_inode_pages(&ino->i_data, 0);
    clear_inode(ino);
    sysfs_put((sysfs_dir_node *)ino->i_private);
    ino->i_private = nullptr;
}

extern "C" int sysfs_permission(inode *ino, int mask) {
    {
        mutex_guard g(&sysfs_tree_mutex);
        // The node may have been changed through another super block's inode, so its mode is
        // copied in before the check.
        sysfs_refresh(ino, (sysfs_dir_node *)ino->i_private);
    }
    return generic_permission(ino, mask, nullptr);
}

extern "C" int sysfs_getattr(vfsmount *mnt, dentry *d, stat_record *stat) {
    inode *ino = d->d_inode;
    {
        mutex_guard g(&sysfs_tree_mutex);
        sysfs_refresh(ino, sysfs_dentry_node(d));
    }
    generic_fillattr(ino, stat);
    return 0;
}

// Under sysfs_tree_mutex: the change kept in the node.
extern "C" int sysfs_node_setattr(sysfs_dir_node *sd, const attr_change *attr) {
    sysfs_saved_attrs *sa = sysfs_saved_attrs_get(sd);
    if (!sa)
        return -ENOMEM;
    u32 valid = attr->ia_valid;
    if (valid & ATTR_UID)
        sa->uid = attr->ia_uid;
    if (valid & ATTR_GID)
        sa->gid = attr->ia_gid;
    if (valid & ATTR_ATIME)
        sa->atime = attr->ia_atime;
    if (valid & ATTR_MTIME)
        sa->mtime = attr->ia_mtime;
    if (valid & ATTR_CTIME)
        sa->ctime = attr->ia_ctime;
    // Both copies move together: sysfs_refresh reads sd->mode, not the saved one.
    if (valid & ATTR_MODE)
        sa->mode = sd->mode = attr->ia_mode;
    return 0;
}

extern "C" int sysfs_setattr(dentry *d, attr_change *attr) {
    inode *ino = d->d_inode;
    sysfs_dir_node *sd = sysfs_dentry_node(d);
    if (!sd)
        return -EINVAL;
    mutex_guard g(&sysfs_tree_mutex);
    int err = inode_change_ok(ino, attr);
    if (err)
        return err;
    attr->ia_valid &= ~ATTR_SIZE; // the size is the file system's
    // A caller outside the file's group and without CAP_FSETID cannot set the set-group-ID bit:
    // 02755 becomes 0755. Editing attr here gives the inode and the node the same mode.
    if ((attr->ia_valid & ATTR_MODE) && !in_group_p(ino->i_gid) && !capable(CAP_FSETID))
        attr->ia_mode &= ~S_ISGID;
    err = inode_setattr(ino, attr);
    if (err)
        return err;
    return sysfs_node_setattr(sd, attr);
}

extern "C" int sysfs_setxattr(dentry *d, const char *name, const void *value, size_t size,
                              int flags) {
    sysfs_dir_node *sd = sysfs_dentry_node(d);
    if (!sd)
        return -EINVAL;
    {
        mutex_guard g(&sysfs_tree_mutex);
        if (!sysfs_saved_attrs_get(sd))
            return -ENOMEM;
    }
    if (!strncmp(name, "security.", 9))
        return -EOPNOTSUPP;
    return -EINVAL;
}
