// ext2 name operations: lookup, the parent of a directory, creating files,
// nodes, links and directories, linking, unlinking, removing directories
// and renaming.
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/exportfs.h>
#include <xumel/ext2_fs.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/string.h>
#include <xumel/time.h>

static void link_count_add(inode *ino, int n) {
    ino->i_nlink = (unsigned)((int)ino->i_nlink + n);
    mark_inode_dirty(ino);
}

static inode *entry_inode(inode *dir, unsigned long nr, const char *function) {
    inode *in = ext2_inode_load(dir->i_sb, nr);
    if (IS_ERR(in) && PTR_ERR(in) == -ESTALE) {
        ext2_report_error(dir->i_sb, function, "deleted inode referenced: %lu", nr);
        return (inode *)ERR_PTR(-EIO);
    }
    return in;
}

extern "C" dentry *ext2_lookup(inode *dir, dentry *d, lookup_state *) {
    if (d->d_name.len > EXT3_NAME_LEN)
        return (dentry *)ERR_PTR(-ENAMETOOLONG);
    inode *in = nullptr;
    unsigned long nr = ext2_dir_lookup_ino(dir, &d->d_name);
    if (nr) {
        in = entry_inode(dir, nr, "ext2_lookup");
        if (IS_ERR(in))
            return (dentry *)in;
    }
    return d_splice_alias(in, d);
}
EXPORT_KSYM(ext2_lookup);

extern "C" dentry *ext2_parent_of(dentry *child) {
    static const unsigned char dotdot_name[] = "..";
    hashed_name dotdot = {0, 2, dotdot_name};
    unsigned long nr = ext2_dir_lookup_ino(child->d_inode, &dotdot);
    if (!nr)
        return (dentry *)ERR_PTR(-ENOENT);
    inode *in = ext2_inode_load(child->d_inode->i_sb, nr);
    if (IS_ERR(in))
        return (dentry *)in;
    return d_obtain_alias(in);
}
EXPORT_KSYM(ext2_parent_of);

static int add_nondir(dentry *d, inode *ino) {
    int err = ext2_add_link(d, ino);
    if (!err) {
        d_instantiate(d, ino);
        unlock_new_inode(ino);
        return 0;
    }
    link_count_add(ino, -1);
    unlock_new_inode(ino);
    iput(ino);
    return err;
}

extern "C" int ext2_dir_create(inode *dir, dentry *d, int mode, lookup_state *) {
    inode *ino = ext2_new_inode(dir, mode);
    if (IS_ERR(ino))
        return (int)PTR_ERR(ino);
    ext2_set_file_ops(ino);
    mark_inode_dirty(ino);
    return add_nondir(d, ino);
}
EXPORT_KSYM(ext2_dir_create);

extern "C" int ext2_dir_mknod(inode *dir, dentry *d, int mode, dev_t dev) {
    inode *ino = ext2_new_inode(dir, mode);
    if (IS_ERR(ino))
        return (int)PTR_ERR(ino);
    init_special_inode(ino, ino->i_mode, dev);
    ino->i_op = &ext2_special_inode_operations;
    mark_inode_dirty(ino);
    return add_nondir(d, ino);
}
EXPORT_KSYM(ext2_dir_mknod);

extern "C" int ext2_dir_symlink(inode *dir, dentry *d, const char *target) {
    unsigned l = (unsigned)strlen(target) + 1;
    if (l > dir->i_sb->s_blocksize)
        return -ENAMETOOLONG;
    inode *ino = ext2_new_inode(dir, S_IFLNK | 0777);
    if (IS_ERR(ino))
        return (int)PTR_ERR(ino);
    if (l > sizeof(EXT2_I(ino)->i_data)) {
        ino->i_op = &ext2_symlink_inode_operations;
        ext2_set_page_ops(ino);
        int err = page_symlink(ino, target, (int)l);
        if (err) {
            link_count_add(ino, -1);
            unlock_new_inode(ino);
            iput(ino);
            return err;
        }
    } else {
        ino->i_op = &ext2_fast_symlink_inode_operations;
        memcpy(EXT2_I(ino)->i_data, target, l);
        ino->i_size = l - 1;
    }
    mark_inode_dirty(ino);
    return add_nondir(d, ino);
}
EXPORT_KSYM(ext2_dir_symlink);

extern "C" int ext2_dir_link(dentry *old, inode *dir, dentry *d) {
    inode *ino = old->d_inode;
    if (ino->i_nlink >= EXT2_LINK_MAX)
        return -EMLINK;
    ino->i_ctime = current_fs_time(ino->i_sb);
    link_count_add(ino, 1);
    atomic_inc(&ino->i_count);
    int err = ext2_add_link(d, ino);
    if (!err) {
        d_instantiate(d, ino);
        return 0;
    }
    link_count_add(ino, -1);
    iput(ino);
    return err;
}
EXPORT_KSYM(ext2_dir_link);

extern "C" int ext2_dir_mkdir(inode *dir, dentry *d, int mode) {
    if (dir->i_nlink >= EXT2_LINK_MAX)
        return -EMLINK;
    link_count_add(dir, 1);
    inode *ino = ext2_new_inode(dir, S_IFDIR | mode);
    if (IS_ERR(ino)) {
        link_count_add(dir, -1);
        return (int)PTR_ERR(ino);
    }
    ext2_set_dir_ops(ino);
    link_count_add(ino, 1);
    int err = ext2_dir_init_dots(ino, dir);
    if (!err)
        err = ext2_add_link(d, ino);
    if (err) {
        link_count_add(ino, -2);
        unlock_new_inode(ino);
        iput(ino);
        link_count_add(dir, -1);
        return err;
    }
    d_instantiate(d, ino);
    unlock_new_inode(ino);
    return 0;
}
EXPORT_KSYM(ext2_dir_mkdir);

extern "C" int ext2_dir_unlink(inode *dir, dentry *d) {
    inode *ino = d->d_inode;
    page *p;
    ext3_dirent *de = ext2_find_entry(dir, &d->d_name, &p);
    if (!de)
        return -ENOENT;
    int err = ext2_delete_entry(de, p);
    if (err)
        return err;
    ino->i_ctime = dir->i_ctime;
    link_count_add(ino, -1);
    return 0;
}
EXPORT_KSYM(ext2_dir_unlink);

extern "C" int ext2_dir_rmdir(inode *dir, dentry *d) {
    inode *ino = d->d_inode;
    if (!ext2_empty_dir(ino))
        return -ENOTEMPTY;
    int err = ext2_dir_unlink(dir, d);
    if (err)
        return err;
    ino->i_size = 0;
    link_count_add(ino, -1);
    link_count_add(dir, -1);
    return 0;
}
EXPORT_KSYM(ext2_dir_rmdir);

extern "C" int ext2_dir_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry) {
    inode *old_inode = old_dentry->d_inode, *new_inode = new_dentry->d_inode;
    page *dir_page = nullptr, *old_page;
    ext3_dirent *dir_de = nullptr;
    int err = -ENOENT;
    ext3_dirent *old_de = ext2_find_entry(old_dir, &old_dentry->d_name, &old_page);
    if (!old_de)
        return err;
    if (S_ISDIR(old_inode->i_mode)) {
        err = -EIO;
        dir_de = ext2_dir_parent_entry(old_inode, &dir_page);
        if (!dir_de)
            goto out_old;
    }
    if (new_inode) {
        err = -ENOTEMPTY;
        if (dir_de && !ext2_empty_dir(new_inode))
            goto out_dir;
        err = -ENOENT;
        page *new_page;
        ext3_dirent *new_de = ext2_find_entry(new_dir, &new_dentry->d_name, &new_page);
        if (!new_de)
            goto out_dir;
        ext2_dir_entry_retarget(new_dir, new_de, new_page, old_inode, 1);
        new_inode->i_ctime = current_fs_time(new_dir->i_sb);
        link_count_add(new_inode, dir_de ? -2 : -1);
    } else {
        if (dir_de) {
            err = -EMLINK;
            if (new_dir->i_nlink >= EXT2_LINK_MAX)
                goto out_dir;
        }
        err = ext2_add_link(new_dentry, old_inode);
        if (err)
            goto out_dir;
        if (dir_de)
            link_count_add(new_dir, 1);
    }
    old_inode->i_ctime = current_fs_time(old_inode->i_sb);
    mark_inode_dirty(old_inode);
    ext2_delete_entry(old_de, old_page);
    if (dir_de) {
        if (old_dir != new_dir)
            ext2_dir_entry_retarget(old_inode, dir_de, dir_page, new_dir, 0);
        else
            ext2_dir_page_release(dir_page);
        link_count_add(old_dir, -1);
    }
    return 0;
out_dir:
    if (dir_de)
        ext2_dir_page_release(dir_page);
out_old:
    ext2_dir_page_release(old_page);
    return err;
}
EXPORT_KSYM(ext2_dir_rename);

const inode_operations ext2_dir_inode_operations = {
    .create = ext2_dir_create,
    .lookup = ext2_lookup,
    .link = ext2_dir_link,
    .unlink = ext2_dir_unlink,
    .symlink = ext2_dir_symlink,
    .mkdir = ext2_dir_mkdir,
    .rmdir = ext2_dir_rmdir,
    .mknod = ext2_dir_mknod,
    .rename = ext2_dir_rename,
    .attr_set = ext2_attr_set,
};
