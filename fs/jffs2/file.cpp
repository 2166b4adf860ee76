// JFFS2 regular files in the VFS: read through the page cache, whose pages
// are filled from the file's data nodes, and written through it, each
// written range going straight to flash as data nodes.
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/highmem.h>
#include <xumel/pagemap.h>
#include <xumel/splice.h>
#include <xumel/string.h>

#include "jffs2_internal.h"

// Connects regular files to the generic page-cache paths. For a write the generic code calls
// jffs2_page_write_prepare, copies the data into the page, then calls jffs2_page_write_finish; the
// page stays locked and referenced in between. The finish step writes nodes to flash at once, so
// no dirty pages wait for writeback and sync only has to flush the write buffer. The file size
// grows in memory only after the nodes that cover it are written.
extern "C" long jffs2_file_ioctl(file *filp, unsigned cmd, unsigned long arg) { return -ENOTTY; }

extern "C" int jffs2_file_sync(file *filp, dentry *d, int datasync) {
    inode *ino = d->d_inode;
    jffs2_wbuf_gc_flush(JFFS2_SB_INFO(ino->i_sb), (u32)ino->i_ino);
    return 0;
}

// A hole node from the end of file up to `to`, written before a page past
// the end is filled.
static int write_gap(jffs2_mount_info *c, inode *ino, u32 to) {
    jffs2_i *f = JFFS2_INODE_INFO(ino);
    jffs2_raw_inode ri;
    u32 alloclen;
    int ret = jffs2_reserve_write_space(c, sizeof(ri), &alloclen, RESV_NORMAL, 0);
    if (ret)
        return ret;
    mutex_lock(&f->sem);
    u32 size = (u32)ino->i_size, now = jffs2_now();
    memset(&ri, 0, sizeof(ri));
    jffs2_fill_dnode_head(&ri, (u32)ino->i_ino, 0);
    ri.node_version = cpu_to_be32(++f->top_version);
    ri.imode = cpu_to_be32(ino->i_mode);
    ri.owner_uid = cpu_to_be16((u16)ino->i_uid);
    ri.owner_gid = cpu_to_be16((u16)ino->i_gid);
    ri.file_size = cpu_to_be32(size > to ? size : to);
    ri.time_access = ri.time_modify = ri.time_change = cpu_to_be32(now);
    // A size of 5000 and a target of 12288 give a hole at offset 5000 with length 7288.
    ri.data_offset = cpu_to_be32(size);
    ri.plain_len = cpu_to_be32(to - size);
    ri.ctype = JFFS2_CTYPE_ZEROS;
    jffs2_seal_dnode(&ri, nullptr, 0);
    jffs2_full_dnode *fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, RESV_NORMAL);
    if (IS_ERR(fn)) {
        ret = (int)PTR_ERR(fn);
    } else {
        ret = jffs2_fragtree_add_dnode(c, f, fn);
        jffs2_drop_meta_node(c, f);
        if (ret) {
            jffs2_mark_node_obsolete(c, fn->ref);
            jffs2_full_dnode_release(fn);
        } else {
            // Raised only when the tree covers the gap; on failure the node is marked obsolete and
            // the old size stands.
            ino->i_size = to;
        }
    }
    jffs2_reserve_done(c);
    mutex_unlock(&f->sem);
    return ret;
}

static int jffs2_page_write_prepare(file *filp, address_space *mapping, loff_t pos, unsigned len,
                                    unsigned flags, page **pagep, void **fsdata) {
    inode *ino = mapping->host;
    jffs2_i *f = JFFS2_INODE_INFO(ino);
    unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    u32 pageofs = (u32)index << PAGE_SHIFT;
    page *pg = grab_cache_page_write_begin(mapping, index, flags);
    if (!pg)
        return -ENOMEM;
    *pagep = pg;
    int ret = 0;
    // Only a page that begins beyond the end of file needs the hole first.
    if (pageofs > ino->i_size)
        ret = write_gap(JFFS2_SB_INFO(ino->i_sb), ino, pageofs);
    // The page has to be complete because the finish step may write bytes around the copied ones,
    // even the whole page.
    if (!ret && !PageUptodate(pg)) {
        mutex_lock(&f->sem);
        ret = jffs2_page_fill(ino, pg);
        mutex_unlock(&f->sem);
    }
    // After a failure the generic code does not call the finish step, so the lock and reference
    // are dropped here.
    if (ret) {
        unlock_page(pg);
        page_cache_release(pg);
    }
    return ret;
}

static int jffs2_page_write_finish(file *filp, address_space *mapping, loff_t pos, unsigned len,
                                   unsigned copied, page *pg, void *fsdata) {
    inode *ino = mapping->host;
    jffs2_i *f = JFFS2_INODE_INFO(ino);
    jffs2_mount_info *c = JFFS2_SB_INFO(ino->i_sb);
    BUG_ON(!PageUptodate(pg));
    u32 start = (u32)(pos & (PAGE_SIZE - 1));
    u32 end = start + copied;
    // A write that reaches the end of the page sends the whole page; otherwise the start is
    // rounded down to four bytes. Start 7 with 10 bytes copied gives aligned 4 and 13 bytes, from
    // 4 to 17.
    u32 aligned = end == PAGE_SIZE ? 0 : start & ~3u;
    jffs2_raw_inode *ri = jffs2_raw_inode_alloc();
    if (!ri) {
        unlock_page(pg);
        page_cache_release(pg);
        return -ENOMEM;
    }
    u32 now = jffs2_now();
    memset(ri, 0, sizeof(*ri));
    ri->ino = cpu_to_be32((u32)ino->i_ino);
    ri->imode = cpu_to_be32(ino->i_mode);
    ri->owner_uid = cpu_to_be16((u16)ino->i_uid);
    ri->owner_gid = cpu_to_be16((u16)ino->i_gid);
    ri->file_size = cpu_to_be32((u32)ino->i_size);
    ri->time_access = ri->time_modify = ri->time_change = cpu_to_be32(now);
    u32 written = 0;
    u8 *kaddr = (u8 *)kmap(pg);
    int ret = jffs2_write_inode_range(c, f, ri, kaddr + aligned,
                                      ((u32)pg->index << PAGE_SHIFT) + aligned, end - aligned,
                                      &written);
    kunmap(pg);
    if (ret)
        SetPageError(pg);
    // Bytes ahead of start are not the caller's: of 13 written 3 are left out and count is 10. The
    // comparison keeps the unsigned subtraction from wrapping when fewer than that reached flash.
    u32 count = written > start - aligned ? written - (start - aligned) : 0;
    if (count && (u64)pos + count > (u64)ino->i_size) {
        ino->i_size = pos + count;
        ino->i_blocks = (ino->i_size + 511) >> 9;
        ino->i_mtime = ino->i_ctime = {(long)now, 0};
    }
    jffs2_raw_inode_release(ri);
    // Part of the copied data did not reach flash, so the flag is cleared to make the next access
    // read the page again.
    if (count < copied) {
        SetPageError(pg);
        ClearPageUptodate(pg);
    }
    unlock_page(pg);
    page_cache_release(pg);
    return count ? (int)count : ret;
}

// Shared writable mappings are refused, since jffs2_file_aops has no writepage to send modified
// pages to flash.
const file_operations jffs2_file_fops = {
    .seek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .async_read = generic_file_aio_read,
    .async_write = generic_file_aio_write,
    .ioctl_nolock = jffs2_file_ioctl,
    .mmap = generic_file_readonly_mmap,
    .open = generic_file_open,
    .fsync = jffs2_file_sync,
    .splice_out = generic_file_splice_read,
};

const inode_operations jffs2_file_iops = {
    .attr_set = jffs2_setattr_op,
};

const address_space_ops jffs2_file_aops = {
    .readpage = jffs2_page_read,
    .write_begin = jffs2_page_write_prepare,
    .write_end = jffs2_page_write_finish,
};
