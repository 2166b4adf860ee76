// Opening files and the calls on attributes.
//
// Least form until open and the attribute calls exist: the file-system
// statistics of a dentry's instance.
#include <xumel/dcache.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/string.h>

extern "C" int vfs_statfs(dentry *d, kstatfs *buf) {
    if (!d)
        return -ENODEV;
    if (!d->d_sb->s_op->statfs)
        return -ENOSYS;
    memset(buf, 0, sizeof(*buf));
    int retval = d->d_sb->s_op->statfs(d, buf);
    if (retval == 0 && buf->f_frsize == 0)
        buf->f_frsize = buf->f_bsize;
    return retval;
}
EXPORT_KSYM(vfs_statfs);

// Makes a file not seekable: no seek, no positional reads or writes.
extern "C" int nonseekable_open(inode *ino, file *f) {
    f->f_mode &= ~(file_can_seek | file_can_pread | file_can_pwrite);
    return 0;
}
EXPORT_KSYM(nonseekable_open);
