// JFFS2 directories in the VFS: looking names up in a directory's entry
// list and listing it. Creating and removing entries come with node writing.
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/libfs.h>
#include <xumel/string.h>

#include "jffs2_internal.h"

static dentry *jffs2_dir_lookup(inode *dir, dentry *d, lookup_state *ls) {
    if (d->d_name.len > JFFS2_MAX_NAME_LEN)
        return (dentry *)ERR_PTR(-ENAMETOOLONG);
    jffs2_i *dir_f = JFFS2_INODE_INFO(dir);
    jffs2_dirent_rec *found = nullptr;
    mutex_lock(&dir_f->sem);
    for (jffs2_dirent_rec *fd = dir_f->dirents; fd && fd->name_hash <= d->d_name.hash;
         fd = fd->next_entry) {
        if (fd->name_hash == d->d_name.hash && (!found || fd->entry_version > found->entry_version) &&
            strlen(fd->entry_name) == d->d_name.len &&
            !memcmp(fd->entry_name, d->d_name.name, d->d_name.len))
            found = fd;
    }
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
    if (pos == 0) {
        if (fill(ctx, ".", 1, 0, dir->i_ino, DT_DIR) < 0)
            goto out;
        pos = 1;
    }
    if (pos == 1) {
        dentry *d = filp->f_path.dentry;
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
            pos = n + 2;
        }
    }
out:
    filp->f_pos = pos;
    return 0;
}

const inode_operations jffs2_dir_iops = {
    .lookup = jffs2_dir_lookup,
};

const file_operations jffs2_dir_fops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .list_dir = jffs2_dir_iterate,
};
