// Inode attributes as stat reports them.
//
// Least form until the stat calls exist: filling the record from an inode
// and asking a file system's attr_get operation.
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/mount.h>
#include <xumel/dcache.h>

extern "C" void generic_fillattr(inode *ino, stat_record *stat) {
    stat->dev = ino->i_sb->s_dev;
    stat->ino = ino->i_ino;
    stat->mode = ino->i_mode;
    stat->nlink = ino->i_nlink;
    stat->uid = ino->i_uid;
    stat->gid = ino->i_gid;
    stat->rdev = ino->i_rdev;
    stat->atime = ino->i_atime;
    stat->mtime = ino->i_mtime;
    stat->ctime = ino->i_ctime;
    stat->size = i_size_read(ino);
    stat->blocks = ino->i_blocks;
    stat->blksize = ino->i_blkbits < 32 ? 1UL << ino->i_blkbits : 0;
}
EXPORT_KSYM(generic_fillattr);

extern "C" int vfs_getattr(vfsmount *mnt, dentry *d, stat_record *stat) {
    inode *ino = d->d_inode;
    if (ino->i_op->attr_get)
        return ino->i_op->attr_get(mnt, d, stat);
    generic_fillattr(ino, stat);
    return 0;
}
EXPORT_KSYM(vfs_getattr);
