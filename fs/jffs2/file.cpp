// JFFS2 regular files in the VFS: read through the page cache, whose pages
// are filled from the file's data nodes. Writing comes with node writing.
#include <xumel/fs.h>
#include <xumel/pagemap.h>
#include <xumel/errno.h>
#include <xumel/splice.h>

#include "jffs2_internal.h"

static long jffs2_file_ioctl(file *filp, unsigned cmd, unsigned long arg) { return -ENOTTY; }

const file_operations jffs2_file_fops = {
    .seek = generic_file_llseek,
    .read = do_sync_read,
    .async_read = generic_file_aio_read,
    .ioctl_nolock = jffs2_file_ioctl,
    .mmap = generic_file_readonly_mmap,
    .open = generic_file_open,
    .splice_out = generic_file_splice_read,
};

const inode_operations jffs2_file_iops = {};

const address_space_ops jffs2_file_aops = {
    .readpage = jffs2_page_read,
};
