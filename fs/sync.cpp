// Syncing files.
//
// Least form until write-back exists: a file's own fsync operation, if it
// has one, is all there is.
#include <xumel/errno.h>
#include <xumel/fs.h>

extern "C" int vfs_fsync(file *f, dentry *d, int datasync) {
    if (!f->f_op || !f->f_op->fsync)
        return -EINVAL;
    return f->f_op->fsync(f, d, datasync);
}
