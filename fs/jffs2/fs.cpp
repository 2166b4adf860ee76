// JFFS2 inodes in the VFS: building an inode by number from its nodes,
// creating new ones, writing attribute changes as nodes, following symbolic
// links, releasing the in-memory state at eviction, and the accessors the
// collector reaches inodes and file pages by.
#include <xumel/cred.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kdev_t.h>
#include <xumel/namei.h>
#include <xumel/highmem.h>
#include <xumel/pagemap.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/time.h>

#include "jffs2_internal.h"

// Keeps VFS inodes and the inode nodes on flash in step. jffs2_read_inode fills an inode from its
// latest node, jffs2_inode_create prepares one whose node the caller still has to write, and
// jffs2_setattr_write records attribute changes as a new node, also for jffs2_inode_dirtied. Space
// for a node is reserved before f->sem is taken to write it. The collector's get functions hand
// out a reference or a mapped page that the matching put function gives back.
static void *jffs2_follow_link(dentry *d, lookup_state *ls) {
    jffs2_i *f = JFFS2_INODE_INFO(d->d_inode);
    char *p = f->link_target;
    // The error pointer is stored in place of the name, where the VFS checks for it. A good string
    // stays owned by the inode.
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
    .attr_set = jffs2_setattr_op,
};

// The type bits shifted down are the directory entry type: S_IFDIR 0040000 gives 4, S_IFREG
// 0100000 gives 8. A mode without type bits counts as a regular file.
extern "C" u8 jffs2_dtype_of(u32 mode) { return (mode & S_IFMT) ? (u8)((mode & S_IFMT) >> 12) : DT_REG; }

// The device number of a device inode in its on-flash form; 0 bytes for
// other inodes.
static int encoded_dev(inode *ino, u8 out[4]) {
    if (!S_ISBLK(ino->i_mode) && !S_ISCHR(ino->i_mode))
        return 0;
    return jffs2_encode_dev(out, MAJOR(ino->i_rdev), MINOR(ino->i_rdev));
}

// Resets what an earlier user of the inode object may have left. f->sem is not touched, and both
// callers lock it right afterwards.
static void jffs2_i_clear(jffs2_i *f) {
    f->top_version = 0;
    f->frag_root.rb_node = nullptr;
    f->meta_node = nullptr;
    f->dirents = nullptr;
    f->dirent_hint = nullptr;
    f->link_target = nullptr;
    f->inocache = nullptr;
}

extern "C" inode *jffs2_read_inode(super_block *sb, unsigned long ino) {
    inode *inode = iget_locked(sb, ino);
    if (!inode)
        return (struct inode *)ERR_PTR(-ENOMEM);
    // An inode already in memory comes back as it is; only a new one, still marked I_NEW, is
    // filled below. Others looking for it wait until unlock_new_inode or iget_failed.
    if (!(inode->i_state & I_NEW))
        return inode;
    jffs2_i *f = JFFS2_INODE_INFO(inode);
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    jffs2_i_clear(f);
    mutex_guard g(&f->sem);
    jffs2_raw_inode latest;
    int ret = jffs2_do_read_inode(c, f, (u32)ino, &latest);
    if (ret) {
        // f->sem lies within the object that iget_failed may release, so it is let go first.
        g.unlock();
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
        // links_or_parent holds the parent here, so the count is made from the list: 2, plus one
        // for each live subdirectory, plus one for inode 1. Inode 1 with three subdirectories gets
        // 6.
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
        // The length check also keeps the read within the four bytes of raw.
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
    g.unlock();
    unlock_new_inode(inode);
    return inode;
fail:
    g.unlock();
    iget_failed(inode);
    return (struct inode *)ERR_PTR(ret);
}

// Returns the new inode with its f->sem held: the lock of the record
// returned, which no attribute can name.
extern "C" inode *jffs2_inode_create(inode *dir, u32 mode, jffs2_raw_inode *ri)
    NO_THREAD_SAFETY_ANALYSIS {
    super_block *sb = dir->i_sb;
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    inode *ino = new_inode(sb);
    if (!ino)
        return (inode *)ERR_PTR(-ENOMEM);
    jffs2_i *f = JFFS2_INODE_INFO(ino);
    jffs2_i_clear(f);
    // Held across the return so that the inode's state stays locked until its node is out;
    // make_node unlocks it once the write has succeeded or failed.
    mutex_lock(&f->sem);
    // The fields nothing below fills; the rest are all stored.
    ri->file_size = ri->data_offset = ri->packed_len = ri->plain_len = 0;
    ri->ctype = ri->user_ctype = 0;
    ri->node_flags = 0;
    ri->payload_crc = ri->body_crc = 0;
    ri->owner_uid = cpu_to_be16((u16)current_fsuid());
    // In a set-group-ID directory new inodes take the directory's group, and subdirectories pass
    // the bit on.
    if (dir->i_mode & S_ISGID) {
        ri->owner_gid = cpu_to_be16((u16)dir->i_gid);
        if (S_ISDIR(mode))
            mode |= S_ISGID;
    } else {
        ri->owner_gid = cpu_to_be16((u16)current_fsgid());
    }
    int ret = jffs2_node_new_inode_in_line(c, f, mode, ri);
    if (ret) {
        mutex_unlock(&f->sem);
        make_bad_inode(ino);
        iput(ino);
        return (inode *)ERR_PTR(ret);
    }
    // new_inode's state holds one link, no blocks and a size of 0.
    ino->i_ino = be32_to_cpu(ri->ino);
    ino->i_mode = (umode_t)be32_to_cpu(ri->imode);
    ino->i_uid = be16_to_cpu(ri->owner_uid);
    ino->i_gid = be16_to_cpu(ri->owner_gid);
    u32 now = jffs2_now();
    ino->i_atime = ino->i_mtime = ino->i_ctime = {(long)now, 0};
    ri->time_access = ri->time_modify = ri->time_change = cpu_to_be32(now);
    __insert_inode_hash(ino, ino->i_ino);
    return ino;
}

// Writes one node carrying the complete attribute set, each value from iattr when its ia_valid bit
// is set and from the inode otherwise. The inode's attributes change only after the write has
// succeeded.
extern "C" int jffs2_setattr_write(inode *ino, attr_change *iattr) {
    jffs2_i *f = JFFS2_INODE_INFO(ino);
    jffs2_mount_info *c = JFFS2_SB_INFO(ino->i_sb);
    u8 dev[4];
    u8 *payload = dev;
    u32 plen = (u32)encoded_dev(ino, dev);
    bool link_copy = false;
    // The new node replaces the old metadata node, which holds the link target, so the target has
    // to be copied over. f->sem is released again before space is reserved, to keep the order of
    // locks.
    if (S_ISLNK(ino->i_mode)) {
        int ret;
        {
            mutex_guard g(&f->sem);
            plen = f->meta_node ? f->meta_node->length : 0;
            payload = (u8 *)kmalloc(plen ? plen : 1, GFP_KERNEL);
            if (!payload)
                return -ENOMEM;
            ret = plen ? jffs2_read_node_data(c, f, f->meta_node, payload, 0, plen) : 0;
        }
        if (ret) {
            kfree(payload);
            return ret;
        }
        link_copy = true;
    }
    jffs2_raw_inode *ri = jffs2_raw_inode_alloc();
    if (!ri) {
        if (link_copy)
            kfree(payload);
        return -ENOMEM;
    }
    u32 v = iattr->ia_valid;
    bool sized = v & ATTR_SIZE;
    u32 old_size = (u32)ino->i_size, new_size = sized ? (u32)iattr->ia_size : old_size;
    u32 alloclen;
    // Cutting a file to 0 uses the deletion priority, so that it can go ahead when space is short.
    int ret = jffs2_reserve_write_space(c, sizeof(*ri) + plen, &alloclen,
                                        sized && !new_size ? RESV_DELETION : RESV_NORMAL, 0);
    if (ret) {
        jffs2_raw_inode_release(ri);
        if (link_copy)
            kfree(payload);
        return ret;
    }
    // The reservation returned with alloc_sem held; the guard takes charge of it without locking
    // again.
    jffs2_reserve_guard r(&c->alloc_sem, guard_adopt, c);
    mutex_guard g(&f->sem);
    memset(ri, 0, sizeof(*ri));
    jffs2_fill_dnode_head(ri, (u32)ino->i_ino, plen);
    // Raised under f->sem: the node with the highest version states the current attributes.
    ri->node_version = cpu_to_be32(++f->top_version);
    ri->owner_uid = cpu_to_be16((u16)((v & ATTR_UID) ? iattr->ia_uid : ino->i_uid));
    ri->owner_gid = cpu_to_be16((u16)((v & ATTR_GID) ? iattr->ia_gid : ino->i_gid));
    ri->imode = cpu_to_be32((v & ATTR_MODE) ? iattr->ia_mode : ino->i_mode);
    ri->time_access = cpu_to_be32((u32)((v & ATTR_ATIME) ? iattr->ia_atime : ino->i_atime).tv_sec);
    ri->time_modify = cpu_to_be32((u32)((v & ATTR_MTIME) ? iattr->ia_mtime : ino->i_mtime).tv_sec);
    ri->time_change = cpu_to_be32((u32)((v & ATTR_CTIME) ? iattr->ia_ctime : ino->i_ctime).tv_sec);
    ri->file_size = cpu_to_be32(new_size);
    ri->packed_len = ri->plain_len = cpu_to_be32(plen);
    bool grows = sized && new_size > old_size;
    // Growth is stored as a hole in the same node: from 1000 to 5000 it has data_offset 1000 and
    // plain_len 4000.
    if (grows) {
        ri->ctype = JFFS2_CTYPE_ZEROS;
        ri->plain_len = cpu_to_be32(new_size - old_size);
        ri->data_offset = cpu_to_be32(old_size);
    }
    jffs2_seal_dnode(ri, payload, plen);
    jffs2_full_dnode *fn = jffs2_write_dnode(c, f, ri, payload, plen,
                                             sized && !new_size ? RESV_DELETION : RESV_NORMAL);
    if (link_copy)
        kfree(payload);
    if (IS_ERR(fn)) {
        g.unlock();
        r.unlock();
        jffs2_raw_inode_release(ri);
        return (int)PTR_ERR(fn);
    }
    ino->i_atime = {(long)be32_to_cpu(ri->time_access), 0};
    ino->i_mtime = {(long)be32_to_cpu(ri->time_modify), 0};
    ino->i_ctime = {(long)be32_to_cpu(ri->time_change), 0};
    ino->i_mode = (umode_t)be32_to_cpu(ri->imode);
    ino->i_uid = be16_to_cpu(ri->owner_uid);
    ino->i_gid = be16_to_cpu(ri->owner_gid);
    jffs2_full_dnode *old_meta = f->meta_node;
    // After a shrink the node carries only attributes and becomes the metadata node. After growth
    // the fragment tree holds it, so meta_node is cleared; otherwise the node would have two
    // owners.
    if (sized && new_size < old_size) {
        jffs2_fragtree_shrink(c, &f->frag_root, new_size);
        f->meta_node = fn;
    } else if (grows) {
        jffs2_fragtree_add_dnode(c, f, fn);
        ino->i_size = new_size;
        ino->i_blocks = (ino->i_size + 511) >> 9;
        f->meta_node = nullptr;
    } else {
        f->meta_node = fn;
    }
    // The old node is given up only now that its replacement is on flash and in place.
    if (old_meta) {
        jffs2_mark_node_obsolete(c, old_meta->ref);
        jffs2_full_dnode_release(old_meta);
    }
    jffs2_raw_inode_release(ri);
    g.unlock();
    r.unlock();
    // Done without f->sem because truncation waits for page locks, and jffs2_page_write_prepare
    // takes f->sem while it holds one.
    if (sized && new_size < old_size) {
        truncate_pagecache(ino, old_size, new_size);
        ino->i_size = new_size;
        ino->i_blocks = (ino->i_size + 511) >> 9;
    }
    return 0;
}

extern "C" int jffs2_setattr_op(dentry *d, attr_change *iattr) {
    int ret = inode_change_ok(d->d_inode, iattr);
    if (ret)
        return ret;
    return jffs2_setattr_write(d->d_inode, iattr);
}

extern "C" void jffs2_inode_dirtied(inode *ino) {
    // An inode dirtied only by an access-time update lacks this bit and is skipped, which spares
    // flash a node for such reads.
    if (!(ino->i_state & I_DIRTY_DATASYNC))
        return;
    attr_change iattr = {};
    // ATTR_SIZE is left out, so jffs2_setattr_write keeps the current size and does not touch the
    // page cache.
    iattr.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_ATIME | ATTR_MTIME | ATTR_CTIME;
    iattr.ia_mode = ino->i_mode;
    iattr.ia_uid = ino->i_uid;
    iattr.ia_gid = ino->i_gid;
    iattr.ia_atime = ino->i_atime;
    iattr.ia_mtime = ino->i_mtime;
    iattr.ia_ctime = ino->i_ctime;
    jffs2_setattr_write(ino, &iattr);
}

extern "C" jffs2_i *jffs2_gc_get_inode(jffs2_mount_info *c, u32 inum, bool unlinked)
 {
    inode *ino;
    if (unlinked) {
        // ilookup only finds inodes already in memory, so an unlinked one is not brought back by
        // reading it from flash.
        ino = ilookup(c->vfs_sb, inum);
        if (!ino) {
            // Still being built or released: the caller, which holds
            // alloc_sem, waits for it once it has let go (-EAGAIN).
            spin_guard g(&c->inocache_lock);
            jffs2_inode_cache *ic = jffs2_icache_find(c, inum);
            // Null means there is nothing to wait for: no cache entry, or one in the verified
            // state.
            return ic && ic->cache_state != ICACHE_VERIFIED ? (jffs2_i *)ERR_PTR(-EAGAIN)
                                                            : nullptr;
        }
    } else {
        ino = jffs2_read_inode(c->vfs_sb, inum);
        if (IS_ERR(ino))
            return (jffs2_i *)ino;
    }
    if (is_bad_inode(ino)) {
        printk("<5>Eep. read_inode() failed for ino #%u. unlinked %d\n", inum, unlinked);
        iput(ino);
        return (jffs2_i *)ERR_PTR(-EIO);
    }
    return JFFS2_INODE_INFO(ino);
}

extern "C" void jffs2_gc_put_inode(jffs2_mount_info *c, jffs2_i *f) { iput(&f->vfs_inode); }

extern "C" u8 *jffs2_gc_get_page(jffs2_mount_info *c, jffs2_i *f, u32 offset, page **cookie) {
    inode *ino = &f->vfs_inode;
    // The page containing offset is mapped from its start: with 4 KiB pages, offset 0x3400 gives
    // page 3 and the address of its first byte. On error the cookie stays unset and there is
    // nothing to put.
    page *pg = read_cache_page_async(ino->i_mapping, offset >> PAGE_SHIFT,
                                     (int (*)(void *, page *))jffs2_page_fill_unlock, ino);
    if (IS_ERR(pg))
        return (u8 *)pg;
    *cookie = pg;
    return (u8 *)kmap(pg);
}

extern "C" void jffs2_gc_put_page(jffs2_mount_info *c, u8 *data, page **cookie) {
    kunmap(*cookie);
    page_cache_release(*cookie);
}
