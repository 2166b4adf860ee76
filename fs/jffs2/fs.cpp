// JFFS2 inodes in the VFS: building an inode by number from its nodes,
// following symbolic links, and releasing the in-memory state at eviction.
// Attribute changes write nodes and come with node writing.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kdev_t.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>

#include "jffs2_internal.h"

static void *jffs2_follow_link(dentry *d, lookup_state *ls) {
    jffs2_i *f = JFFS2_INODE_INFO(d->d_inode);
    char *p = f->link_target;
    if (!p) {
        printk("<3>jffs2_follow_link(): can't find symlink target\n");
        p = (char *)ERR_PTR(-EIO);
    }
    ls->saved_names[ls->depth] = p;
    return nullptr;
}

const inode_operations jffs2_symlink_iops = {
    .readlink = generic_readlink,
    .link_follow = jffs2_follow_link,
};

static void jffs2_i_clear(jffs2_i *f) {
    f->top_version = 0;
    f->frag_root.rb_node = nullptr;
    f->meta_node = nullptr;
    f->dirents = nullptr;
    f->link_target = nullptr;
    f->inocache = nullptr;
}

extern "C" inode *jffs2_read_inode(super_block *sb, unsigned long ino) {
    inode *inode = iget_locked(sb, ino);
    if (!inode)
        return (struct inode *)ERR_PTR(-ENOMEM);
    if (!(inode->i_state & I_NEW))
        return inode;
    jffs2_i *f = JFFS2_INODE_INFO(inode);
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    jffs2_i_clear(f);
    mutex_lock(&f->sem);
    jffs2_raw_inode latest;
    int ret = jffs2_do_read_inode(c, f, (u32)ino, &latest);
    if (ret) {
        mutex_unlock(&f->sem);
        iget_failed(inode);
        return (struct inode *)ERR_PTR(ret);
    }
    inode->i_mode = (umode_t)be32_to_cpu(latest.imode);
    inode->i_uid = be16_to_cpu(latest.owner_uid);
    inode->i_gid = be16_to_cpu(latest.owner_gid);
    inode->i_size = be32_to_cpu(latest.file_size);
    inode->i_atime = {(long)be32_to_cpu(latest.time_access), 0};
    inode->i_mtime = {(long)be32_to_cpu(latest.time_modify), 0};
    inode->i_ctime = {(long)be32_to_cpu(latest.time_change), 0};
    inode->i_nlink = f->inocache->links_or_parent;
    inode->i_blocks = (inode->i_size + 511) >> 9;
    switch (inode->i_mode & S_IFMT) {
    case S_IFLNK:
        inode->i_op = &jffs2_symlink_iops;
        break;
    case S_IFDIR:
        inode->i_nlink = 2;
        for (jffs2_dirent_rec *fd = f->dirents; fd; fd = fd->next_entry)
            if (fd->dtype == DT_DIR && fd->target_ino)
                inode->i_nlink++;
        if (ino == 1)
            inode->i_nlink++;
        inode->i_op = &jffs2_dir_iops;
        inode->i_fop = &jffs2_dir_fops;
        break;
    case S_IFREG:
        inode->i_op = &jffs2_file_iops;
        inode->i_fop = &jffs2_file_fops;
        inode->i_mapping->a_ops = &jffs2_file_aops;
        inode->i_mapping->nrpages = 0;
        break;
    case S_IFBLK:
    case S_IFCHR: {
        jffs2_full_dnode *fn = f->meta_node;
        u8 raw[4];
        u32 major, minor;
        if (!fn || (fn->length != 2 && fn->length != 4)) {
            printk("<5>Device node has strange size %d\n", fn ? (int)fn->length : 0);
            ret = -EIO;
            goto fail;
        }
        ret = jffs2_read_node_data(c, f, fn, raw, 0, fn->length);
        if (ret < 0) {
            printk("<5>Read device numbers for inode %lu failed\n", ino);
            goto fail;
        }
        jffs2_decode_dev(raw, (int)fn->length, &major, &minor);
        inode->i_op = &jffs2_file_iops;
        init_special_inode(inode, inode->i_mode, MKDEV(major, minor));
        break;
    }
    case S_IFSOCK:
    case S_IFIFO:
        inode->i_op = &jffs2_file_iops;
        init_special_inode(inode, inode->i_mode, 0);
        break;
    default:
        printk("<4>jffs2_read_inode(): Bogus imode %o for ino %lu\n", inode->i_mode, ino);
        break;
    }
    mutex_unlock(&f->sem);
    unlock_new_inode(inode);
    return inode;
fail:
    mutex_unlock(&f->sem);
    iget_failed(inode);
    return (struct inode *)ERR_PTR(ret);
}

extern "C" void jffs2_inode_evict(inode *ino) {
    jffs2_release_inode_info(JFFS2_SB_INFO(ino->i_sb), JFFS2_INODE_INFO(ino));
}

// Attributes are written as nodes: nothing to do until node writing exists,
// and a read-only mount never dirties an inode.
extern "C" void jffs2_inode_dirtied(inode *ino) {}
