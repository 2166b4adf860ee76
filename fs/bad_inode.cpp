// Bad inodes: an inode that could not be read answers every operation with
// an I/O error and leaves the cache at its last reference.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>

static loff_t bad_file_llseek(file *f, loff_t offset, int origin) { return -EIO; }
static ssize_t bad_file_read(file *f, char *buf, size_t count, loff_t *ppos) { return -EIO; }
static ssize_t bad_file_write(file *f, const char *buf, size_t count, loff_t *ppos) { return -EIO; }
// Serves as both the async read and the async write entry, which share one signature.
static ssize_t bad_file_aio(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos) {
    return -EIO;
}
static int bad_file_readdir(file *f, void *ctx,
                            int (*fill)(void *, const char *, int, loff_t, u64, unsigned)) {
    return -EIO;
}
// Poll returns a mask of events, not an error code. A -EIO here would read as 0xfffffffb, with
// nearly every event reported ready, so the error bit alone is returned.
static unsigned bad_file_poll(file *f, poll_wait_table *wait) { return 0x8; /* POLLERR */ }
static int bad_file_ioctl(inode *ino, file *f, unsigned cmd, unsigned long arg) { return -EIO; }
static long bad_file_unlocked_ioctl(file *f, unsigned cmd, unsigned long arg) { return -EIO; }
static int bad_file_mmap(file *f, vm_area_struct *vma) { return -EIO; }
static int bad_file_open(inode *ino, file *f) { return -EIO; }
static int bad_file_flush(file *f, files_struct *id) { return -EIO; }
static int bad_file_release(inode *ino, file *f) { return -EIO; }
static int bad_file_fsync(file *f, dentry *d, int datasync) { return -EIO; }
static int bad_file_aio_fsync(kiocb *iocb, int datasync) { return -EIO; }
static int bad_file_fasync(int fd, file *f, int on) { return -EIO; }
static int bad_file_lock(file *f, int cmd, file_lock *fl) { return -EIO; }
static ssize_t bad_file_sendpage(file *f, page *p, int off, size_t len, loff_t *pos, int more) {
    return -EIO;
}
static unsigned long bad_file_get_unmapped_area(file *f, unsigned long addr, unsigned long len,
                                                unsigned long pgoff, unsigned long flags) {
    // The result is an address, so the error travels as a value at the very top of the address
    // range, which callers recognise with IS_ERR_VALUE.
    return (unsigned long)-EIO;
}
static int bad_file_check_flags(int flags) { return -EIO; }
static ssize_t bad_file_splice_write(pipe_info *pipe, file *out, loff_t *ppos, size_t len,
                                     unsigned flags) {
    return -EIO;
}
static ssize_t bad_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len,
                                    unsigned flags) {
    return -EIO;
}

// The entries are filled in rather than left null, because a null entry can make the caller fall
// back to a default or return another error, and the I/O error would be lost. Splice directions
// are seen from the file: splice_in writes to it and splice_out reads from it.
static const file_operations eio_file_operations = {
    .seek = bad_file_llseek,
    .read = bad_file_read,
    .write = bad_file_write,
    .async_read = bad_file_aio,
    .async_write = bad_file_aio,
    .list_dir = bad_file_readdir,
    .poll = bad_file_poll,
    .ioctl = bad_file_ioctl,
    .ioctl_nolock = bad_file_unlocked_ioctl,
    .ioctl_compat32 = bad_file_unlocked_ioctl,
    .mmap = bad_file_mmap,
    .open = bad_file_open,
    .flush = bad_file_flush,
    .release = bad_file_release,
    .fsync = bad_file_fsync,
    .async_fsync = bad_file_aio_fsync,
    .async_notify = bad_file_fasync,
    .lock = bad_file_lock,
    .page_send = bad_file_sendpage,
    .get_unmapped_area = bad_file_get_unmapped_area,
    .flags_accept = bad_file_check_flags,
    .flock = bad_file_lock,
    .splice_in = bad_file_splice_write,
    .splice_out = bad_file_splice_read,
};

static int bad_inode_create(inode *dir, dentry *d, int mode, lookup_state *ls) { return -EIO; }
static dentry *bad_inode_lookup(inode *dir, dentry *d, lookup_state *ls) {
    // Lookup returns a dentry pointer, and a null one would mean success with the passed dentry,
    // so the error has to be encoded in the pointer.
    return (dentry *)ERR_PTR(-EIO);
}
static int bad_inode_link(dentry *old, inode *dir, dentry *d) { return -EIO; }
static int bad_inode_unlink(inode *dir, dentry *d) { return -EIO; }
static int bad_inode_symlink(inode *dir, dentry *d, const char *symname) { return -EIO; }
static int bad_inode_mkdir(inode *dir, dentry *d, int mode) { return -EIO; }
static int bad_inode_mknod(inode *dir, dentry *d, int mode, dev_t rdev) { return -EIO; }
static int bad_inode_rename(inode *od, dentry *o, inode *nd, dentry *n) { return -EIO; }
static int bad_inode_readlink(dentry *d, char *buf, int len) { return -EIO; }
// Denies access with -EIO whatever the mask, so the mode bits of a bad inode are not consulted
// here.
static int bad_inode_permission(inode *ino, int mask) { return -EIO; }
static int bad_inode_setattr(dentry *d, attr_change *attr) { return -EIO; }
static int bad_inode_getattr(vfsmount *mnt, dentry *d, stat_record *stat) { return -EIO; }
static int bad_inode_setxattr(dentry *d, const char *name, const void *value, size_t size,
                              int flags) {
    return -EIO;
}
static ssize_t bad_inode_getxattr(dentry *d, const char *name, void *buf, size_t size) {
    return -EIO;
}
static ssize_t bad_inode_listxattr(dentry *d, char *buf, size_t size) { return -EIO; }
static int bad_inode_removexattr(dentry *d, const char *name) { return -EIO; }

// The attr_set entry matters to notify_change, which would otherwise use the generic path and let
// a chmod of a bad inode succeed in memory. rmdir shares the unlink method, as the signatures
// match.
static const inode_operations eio_inode_operations = {
    .create = bad_inode_create,
    .lookup = bad_inode_lookup,
    .link = bad_inode_link,
    .unlink = bad_inode_unlink,
    .symlink = bad_inode_symlink,
    .mkdir = bad_inode_mkdir,
    .rmdir = bad_inode_unlink,
    .mknod = bad_inode_mknod,
    .rename = bad_inode_rename,
    .readlink = bad_inode_readlink,
    .permission = bad_inode_permission,
    .attr_set = bad_inode_setattr,
    .attr_get = bad_inode_getattr,
    .xattr_set = bad_inode_setxattr,
    .xattr_get = bad_inode_getxattr,
    .xattr_list = bad_inode_listxattr,
    .xattr_remove = bad_inode_removexattr,
};

// Works on a new inode or on one already in use. The size, owner and link count are left as they
// were.
extern "C" void make_bad_inode(inode *ino) {
    // Off the hash, the inode is not found by later lookups, so a new attempt reads it afresh, and
    // the last iput frees it rather than caching it.
    remove_inode_hash(ino);
    // A plain file type with no permission bits, so that code switching on the type does not treat
    // the inode as a directory, link or device on the strength of a half-read mode.
    ino->i_mode = S_IFREG;
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(ino->i_sb);
    ino->i_op = &eio_inode_operations;
    ino->i_fop = &eio_file_operations;
}
EXPORT_KSYM(make_bad_inode);

// Holds only while the table stays private to make_bad_inode; an inode given the table in another
// way would count as bad too.
extern "C" int is_bad_inode(inode *ino) { return ino->i_op == &eio_inode_operations; }
EXPORT_KSYM(is_bad_inode);

// Expects a new inode, still locked, and uses up the caller's reference, so the pointer must not
// be used afterwards.
extern "C" void iget_failed(inode *ino) {
    // Must come before the unlock: tasks waiting for the inode wake there and have to find it
    // already marked bad, not half filled in.
    make_bad_inode(ino);
    unlock_new_inode(ino);
    iput(ino);
}
EXPORT_KSYM(iget_failed);
