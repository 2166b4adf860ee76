// JFFS2 directories in the VFS: looking names up in a directory's entry
// list, listing it, and creating, linking, removing and renaming entries.
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kdev_t.h>
#include <xumel/libfs.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "jffs2_internal.h"

// Serves the VFS from each directory's in-memory list, where records with equal name hashes sit
// side by side and a target_ino of 0 stands for a removed name. Changes go to flash first; the
// parent's times and link count and the dentries follow once the write has succeeded. New
// directories, device nodes, FIFOs, sockets and symbolic links share make_node, which writes the
// inode's node before the name that points to it. Rename likewise writes the new name before it
// removes the old one.
static dentry *jffs2_dir_lookup(inode *dir, dentry *d, lookup_state *ls) {
    if (d->d_name.len > JFFS2_MAX_NAME_LEN)
        return (dentry *)ERR_PTR(-ENAMETOOLONG);
    jffs2_i *dir_f = JFFS2_INODE_INFO(dir);
    jffs2_dirent_rec *found = nullptr;
    const u32 hash = d->d_name.hash;
    mutex_lock(&dir_f->sem);
    for (jffs2_dirent_rec *fd = jffs2_dirent_seek_in(dir_f, hash); fd && fd->name_hash == hash;
         fd = fd->next_entry) {
        // Of several records for one name the highest entry_version wins, even when it is a
        // removal. Versions 3 and 5 of a name, the latter with target_ino 0, make the name absent.
        if ((!found || fd->entry_version > found->entry_version) &&
            strlen(fd->entry_name) == d->d_name.len &&
            !memcmp(fd->entry_name, d->d_name.name, d->d_name.len))
            found = fd;
    }
    // Zero covers both no record and a removal; d_splice_alias then gets a null inode and the
    // dentry becomes negative. The number is copied out so that the sem is not held while
    // jffs2_read_inode runs.
    u32 ino = found ? found->target_ino : 0;
    mutex_unlock(&dir_f->sem);
    inode *inode = nullptr;
    if (ino) {
        inode = jffs2_read_inode(dir->i_sb, ino);
        if (IS_ERR(inode)) {
            printk("<4>iget() failed for ino #%u\n", ino);
            return (dentry *)inode;
        }
    }
    return d_splice_alias(inode, d);
}

static int jffs2_dir_iterate(file *filp, void *ctx,
                             int (*fill)(void *ctx, const char *name, int len, loff_t off, u64 ino,
                                         unsigned d_type)) {
    inode *dir = filp->f_path.dentry->d_inode;
    jffs2_i *f = JFFS2_INODE_INFO(dir);
    loff_t pos = filp->f_pos;
    // Position 0 is the dot entry, 1 the dot-dot entry, and the n-th list record, counted from 1
    // with removals included, sits at n + 1. When fill refuses an entry the position stays on it,
    // so the next call offers it again.
    if (pos == 0) {
        if (fill(ctx, ".", 1, 0, dir->i_ino, DT_DIR) < 0)
            goto out;
        pos = 1;
    }
    if (pos == 1) {
        dentry *d = filp->f_path.dentry;
        // d_lock keeps d_parent from changing while its inode number is read.
        spin_lock(&d->d_lock);
        unsigned long pino = d->d_parent->d_inode->i_ino;
        spin_unlock(&d->d_lock);
        if (fill(ctx, "..", 2, 1, pino, DT_DIR) < 0)
            goto out;
        pos = 2;
    }
    {
        mutex_guard g(&f->sem);
        loff_t n = 1;
        for (jffs2_dirent_rec *fd = f->dirents; fd; fd = fd->next_entry, n++) {
            if (n + 1 < pos)
                continue;
            if (fd->target_ino &&
                fill(ctx, fd->entry_name, (int)strlen(fd->entry_name), n + 1, fd->target_ino,
                     fd->dtype) < 0)
                break;
            // Removed names also move the position on, though they are not passed to fill.
            pos = n + 2;
        }
    }
out:
    filp->f_pos = pos;
    return 0;
}

static const u8 *dname(dentry *d) { return (const u8 *)d->d_name.name; }

static void set_dir_times(inode *dir, u32 t) { dir->i_mtime = dir->i_ctime = {(long)t, 0}; }

// A new inode whose nodes could not all be written: its in-memory state is
// released with it.
static void fail_new_inode(inode *ino) {
    make_bad_inode(ino);
    iput(ino);
}

// The metadata node of a new directory, device, FIFO, socket or symbolic
// link, then its entry in dir. data: the node's payload. Unchecked: lets
// go of the f->sem jffs2_inode_create handed out with the new inode.
static int make_node(inode *dir, dentry *d, u32 mode, const u8 *data, u32 datalen, dev_t rdev)
    NO_THREAD_SAFETY_ANALYSIS {
    jffs2_mount_info *c = JFFS2_SB_INFO(dir->i_sb);
    jffs2_i *dir_f = JFFS2_INODE_INFO(dir);
    jffs2_raw_inode *ri = jffs2_raw_inode_alloc();
    if (!ri)
        return -ENOMEM;
    u32 alloclen;
    int ret = jffs2_reserve_write_space(c, sizeof(*ri) + datalen, &alloclen, RESV_NORMAL, 0);
    if (ret) {
        jffs2_raw_inode_release(ri);
        return ret;
    }
    inode *ino = jffs2_inode_create(dir, mode, ri);
    if (IS_ERR(ino)) {
        jffs2_raw_inode_release(ri);
        jffs2_reserve_done(c);
        return (int)PTR_ERR(ino);
    }
    jffs2_i *f = JFFS2_INODE_INFO(ino);
    if (S_ISDIR(mode)) {
        ino->i_op = &jffs2_dir_iops;
        ino->i_fop = &jffs2_dir_fops;
        ino->i_nlink = 2;
        // For a directory this field holds the parent's inode number, not a link count.
        f->inocache->links_or_parent = dir_f->inocache->inum;
    } else if (S_ISLNK(mode)) {
        ino->i_op = &jffs2_symlink_iops;
        ino->i_size = datalen;
    } else {
        ino->i_op = &jffs2_file_iops;
        init_special_inode(ino, ino->i_mode, rdev);
    }
    ri->file_size = cpu_to_be32((u32)ino->i_size);
    ri->packed_len = ri->plain_len = cpu_to_be32(datalen);
    ri->ctype = JFFS2_CTYPE_PLAIN;
    jffs2_seal_dnode(ri, data, datalen);
    jffs2_full_dnode *fn = jffs2_write_dnode(c, f, ri, data, datalen, RESV_NORMAL);
    jffs2_raw_inode_release(ri);
    if (IS_ERR(fn)) {
        mutex_unlock(&f->sem);
        jffs2_reserve_done(c);
        fail_new_inode(ino);
        return (int)PTR_ERR(fn);
    }
    if (S_ISLNK(mode)) {
        // jffs2_follow_link hands this string to the VFS, which needs the terminator that the
        // payload on flash does not carry.
        f->link_target = (char *)kmalloc(datalen + 1, GFP_KERNEL);
        if (!f->link_target) {
            printk("<4>Can't allocate %d bytes of memory\n", datalen + 1);
            jffs2_full_dnode_release(fn);
            mutex_unlock(&f->sem);
            jffs2_reserve_done(c);
            fail_new_inode(ino);
            return -ENOMEM;
        }
        memcpy(f->link_target, data, datalen);
        f->link_target[datalen] = 0;
    }
    f->meta_node = fn;
    mutex_unlock(&f->sem);
    jffs2_reserve_done(c);
    u32 now = jffs2_now();
    // The name goes out last and without the reservation held. If anything stops before this
    // point, flash has an inode without a name rather than a name leading nowhere.
    ret = jffs2_write_name_hashed(c, dir_f, f->inocache->inum, jffs2_dtype_of(mode), dname(d),
                                  d->d_name.len, d->d_name.hash, now);
    if (ret) {
        fail_new_inode(ino);
        return ret;
    }
    set_dir_times(dir, now);
    // The dot-dot entry of the new directory counts as a link to dir, in step with the count
    // jffs2_read_inode makes from the list.
    if (S_ISDIR(mode))
        inc_nlink(dir);
    d_instantiate(d, ino);
    return 0;
}

static int jffs2_dir_mknod(inode *dir, dentry *d, int mode, dev_t rdev) {
    u8 dev[4];
    u32 n = 0;
    if (S_ISBLK(mode) || S_ISCHR(mode))
        n = (u32)jffs2_encode_dev(dev, MAJOR(rdev), MINOR(rdev));
    return make_node(dir, d, (u32)mode, dev, n, rdev);
}

static int jffs2_dir_mkdir(inode *dir, dentry *d, int mode) {
    return make_node(dir, d, (u32)(mode | S_IFDIR), nullptr, 0, 0);
}

static int jffs2_dir_symlink(inode *dir, dentry *d, const char *target) {
    size_t n = strlen(target);
    if (n > JFFS2_MAX_NAME_LEN)
        return -ENAMETOOLONG;
    return make_node(dir, d, S_IFLNK | 0777, (const u8 *)target, (u32)n, 0);
}

static int jffs2_dir_link(dentry *old, inode *dir, dentry *d) {
    inode *ino = old->d_inode;
    jffs2_i *f = JFFS2_INODE_INFO(ino);
    if (!f->inocache)
        return -EIO;
    // A directory keeps its parent's number in links_or_parent, which the increment below would
    // spoil.
    if (S_ISDIR(ino->i_mode))
        return -EPERM;
    u32 now = jffs2_now();
    int ret = jffs2_write_name_hashed(JFFS2_SB_INFO(dir->i_sb), JFFS2_INODE_INFO(dir),
                                      f->inocache->inum, jffs2_dtype_of(ino->i_mode), dname(d),
                                      d->d_name.len, d->d_name.hash, now);
    if (ret)
        return ret;
    {
        // Counted only after the entry is on flash, so a failed write leaves both counts as they
        // were. A file with one name goes from 1 to 2 in links_or_parent and i_nlink together.
        mutex_guard g(&f->sem);
        ino->i_nlink = ++f->inocache->links_or_parent;
    }
    d_instantiate(d, ino);
    set_dir_times(dir, now);
    // d_instantiate takes over a reference rather than adding one, so the new dentry needs its
    // own.
    atomic_inc(&ino->i_count);
    return 0;
}

// Removed names stay on the list with target_ino 0, so a directory can be empty while dirents is
// not null.
static bool has_live_entries(jffs2_i *f) {
    for (jffs2_dirent_rec *fd = f->dirents; fd; fd = fd->next_entry)
        if (fd->target_ino)
            return true;
    return false;
}

static int jffs2_dir_rmdir(inode *dir, dentry *d) {
    jffs2_i *f = JFFS2_INODE_INFO(d->d_inode);
    if (has_live_entries(f))
        return -ENOTEMPTY;
    u32 now = jffs2_now();
    // The removed directory's f goes along here, while rename passes null because its inode lives
    // on under the new name.
    int ret = jffs2_node_unlink_hashed(JFFS2_SB_INFO(dir->i_sb), JFFS2_INODE_INFO(dir), dname(d),
                                       d->d_name.len, d->d_name.hash, f, now);
    if (ret)
        return ret;
    set_dir_times(dir, now);
    clear_nlink(d->d_inode);
    drop_nlink(dir);
    return 0;
}

static int jffs2_rename(inode *old_dir, dentry *old, inode *new_dir, dentry *target) {
    jffs2_mount_info *c = JFFS2_SB_INFO(old_dir->i_sb);
    inode *moved = old->d_inode;
    inode *victim = target->d_inode;
    if (victim && S_ISDIR(victim->i_mode)) {
        jffs2_i *vf = JFFS2_INODE_INFO(victim);
        mutex_guard g(&vf->sem);
        if (has_live_entries(vf))
            return -ENOTEMPTY;
    }
    u32 now = jffs2_now();
    // The new name is written first, so that an interruption leaves the inode with two names
    // rather than none. An existing target is replaced by the same write.
    int ret = jffs2_write_name_hashed(c, JFFS2_INODE_INFO(new_dir), (u32)moved->i_ino,
                                      jffs2_dtype_of(moved->i_mode), dname(target),
                                      target->d_name.len, target->d_name.hash, now);
    if (ret)
        return ret;
    if (victim) {
        jffs2_i *vf = JFFS2_INODE_INFO(victim);
        if (S_ISDIR(victim->i_mode))
            clear_nlink(victim);
        else
            drop_nlink(victim);
        // A directory's field becomes 0 as it no longer has a parent; a file's count drops by one
        // and stops at 0.
        if (vf->inocache) {
            mutex_guard g(&vf->sem);
            if (S_ISDIR(victim->i_mode))
                vf->inocache->links_or_parent = 0;
            else if (vf->inocache->links_or_parent)
                vf->inocache->links_or_parent--;
        }
    }
    // A replaced directory was already counted in new_dir: with one subdirectory and a count of 3,
    // moving another directory over it leaves 3. Without a victim the count rises, and for a move
    // within one directory the drop below evens it out.
    if (S_ISDIR(moved->i_mode) && !victim)
        inc_nlink(new_dir);
    ret = jffs2_node_unlink_hashed(c, JFFS2_INODE_INFO(old_dir), dname(old), old->d_name.len,
                                   old->d_name.hash, nullptr, now);
    // Both names now exist, so the link counts are raised and target gets the inode with its own
    // reference. The error return keeps the VFS from moving the old dentry over to target.
    if (ret) {
        jffs2_i *f = JFFS2_INODE_INFO(moved);
        {
            mutex_guard g(&f->sem);
            inc_nlink(moved);
            if (f->inocache && !S_ISDIR(moved->i_mode))
                f->inocache->links_or_parent++;
        }
        printk("<5>jffs2_rename(): Link succeeded, unlink failed (err %d). You now have a hard "
               "link\n",
               ret);
        d_instantiate(target, moved);
        atomic_inc(&moved->i_count);
        set_dir_times(new_dir, now);
        return ret;
    }
    if (S_ISDIR(moved->i_mode)) {
        drop_nlink(old_dir);
        // The moved directory's parent is the one that now names it.
        JFFS2_INODE_INFO(moved)->inocache->links_or_parent = (u32)new_dir->i_ino;
    }
    set_dir_times(old_dir, now);
    set_dir_times(new_dir, now);
    return 0;
}

const inode_operations jffs2_dir_iops = {
    .create = jffs2_dir_create,
    .lookup = jffs2_dir_lookup,
    .link = jffs2_dir_link,
    .unlink = jffs2_dir_unlink,
    .symlink = jffs2_dir_symlink,
    .mkdir = jffs2_dir_mkdir,
    .rmdir = jffs2_dir_rmdir,
    .mknod = jffs2_dir_mknod,
    .rename = jffs2_rename,
    .attr_set = jffs2_setattr_op,
};

const file_operations jffs2_dir_fops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .list_dir = jffs2_dir_iterate,
    .ioctl_nolock = jffs2_file_ioctl,
    .fsync = jffs2_file_sync,
};
