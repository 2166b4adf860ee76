// ext3 regular files and symbolic links: their operation tables, attribute
// changes, the last close and the extent report.
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/fiemap.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/splice.h>
#include <xumel/xattr.h>

#include "ext3_internal.h"

extern "C" int ext3_file_release(inode *ino, file *f) {
    ext3_inode_mem *ei = EXT3_I(ino);
    if (ei->i_state & EXT3_STATE_FLUSH_ON_CLOSE) {
        filemap_flush(ino->i_mapping);
        ei->i_state &= ~EXT3_STATE_FLUSH_ON_CLOSE;
    }
    // The last writer's close drops the reservation window and the kept
    // indirect block; a file that never allocated has neither, and no
    // writer is left to make them.
    if ((f->f_mode & file_can_write) && atomic_read(&ino->i_writecount) == 1 && READ_ONCE(ei->i_alloc)) {
        mutex_lock(&ei->truncate_mutex);
        ext3_rsv_window_drop(ino);
        ext3_append_forget(ino);
        mutex_unlock(&ei->truncate_mutex);
    }
    if (ext3_dir_indexed(ino) && f->private_data) {
        dir_readdir_state_free((dir_readdir_state *)f->private_data);
        f->private_data = nullptr;
    }
    return 0;
}
EXPORT_KSYM(ext3_file_release);

extern "C" int ext3_setattr(dentry *d, attr_change *attr) {
    inode *ino = d->d_inode;
    int error = inode_change_ok(ino, attr), rc = 0;
    if (error)
        return error;
    if (((attr->ia_valid & ATTR_UID) && attr->ia_uid != ino->i_uid) ||
        ((attr->ia_valid & ATTR_GID) && attr->ia_gid != ino->i_gid)) {
        journal_handle *handle = ext3_journal_start_sb(ino->i_sb, 3);
        if (IS_ERR(handle)) {
            error = (int)PTR_ERR(handle);
            ext3_report_errno(ino->i_sb, "ext3_setattr", error);
            return error;
        }
        if (attr->ia_valid & ATTR_UID)
            ino->i_uid = attr->ia_uid;
        if (attr->ia_valid & ATTR_GID)
            ino->i_gid = attr->ia_gid;
        rc = ext3_log_inode(handle, ino);
        ext3_handle_stop("ext3_setattr", handle);
    }
    if (S_ISREG(ino->i_mode) && (attr->ia_valid & ATTR_SIZE) && attr->ia_size < ino->i_size) {
        journal_handle *handle = ext3_journal_start_sb(ino->i_sb, 3);
        if (IS_ERR(handle)) {
            error = (int)PTR_ERR(handle);
            ext3_report_errno(ino->i_sb, "ext3_setattr", error);
            return error;
        }
        // On the orphan list first: a crash before the truncate ends
        // leaves it to the next mount.
        error = ext3_orphan_add(handle, ino);
        EXT3_I(ino)->i_disksize = (u64)attr->ia_size;
        rc = ext3_log_inode(handle, ino);
        if (!error)
            error = rc;
        rc = error;
        ext3_handle_stop("ext3_setattr", handle);
    }
    error = inode_setattr(ino, attr);
    if (rc) {
        ext3_report_errno(ino->i_sb, "ext3_setattr", rc);
        return rc;
    }
    return error;
}
EXPORT_KSYM(ext3_setattr);

extern "C" int ext3_extent_map_report(inode *ino, void *report, u64 start, u64 len) {
    return generic_block_fiemap(ino, (fiemap_request *)report, start, len, ext3_get_block);
}
EXPORT_KSYM(ext3_extent_map_report);

const file_operations ext3_file_operations = {
    .seek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .async_read = generic_file_aio_read,
    .async_write = generic_file_aio_write,
    .ioctl_nolock = ext3_ioctl,
    .mmap = generic_file_mmap,
    .open = generic_file_open,
    .release = ext3_file_release,
    .fsync = ext3_file_fsync,
    .splice_in = generic_file_splice_write,
    .splice_out = generic_file_splice_read,
};

const inode_operations ext3_file_inode_operations = {
    .truncate = ext3_truncate,
    .attr_set = ext3_setattr,
    .xattr_set = generic_setxattr,
    .xattr_get = generic_getxattr,
    .xattr_list = ext3_xattr_list_all,
    .xattr_remove = generic_removexattr,
    .fiemap = ext3_extent_map_report,
};

const inode_operations ext3_symlink_inode_operations = {
    .readlink = generic_readlink,
    .link_follow = page_follow_link_light,
    .link_done = page_put_link,
    .xattr_set = generic_setxattr,
    .xattr_get = generic_getxattr,
    .xattr_list = ext3_xattr_list_all,
    .xattr_remove = generic_removexattr,
};

const inode_operations ext3_fast_symlink_inode_operations = {
    .readlink = generic_readlink,
    .link_follow = ext3_fast_symlink_follow,
    .xattr_set = generic_setxattr,
    .xattr_get = generic_getxattr,
    .xattr_list = ext3_xattr_list_all,
    .xattr_remove = generic_removexattr,
};
