// ext3 file pages and the three data modes: journalled data goes into the
// log with the metadata, ordered data is written before the commit that
// allocated it, writeback data is written unordered. Buffered writes,
// page write-out, reading, direct I/O and the block-map query.
#include <asm/leaf_branch.h>

#include <xumel/aio.h>
#include <xumel/bug.h>
#include <xumel/direct-io.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/ext3_fs_i.h>
#include <xumel/kernel.h>
#include <xumel/mpage.h>
#include <xumel/pagemap.h>
#include <xumel/sched.h>
#include <xumel/uio.h>
#include <xumel/writeback.h>

#include "ext3_internal.h"
#include "inode_store_internal.h"

// The page was dirtied through a mapping: its next write-out logs it whole.
static inline bool page_jdata_pending(const page *p) { return page_flag(p, pgf_fs_private); }
static inline void set_page_jdata_pending(page *p) { set_bit(pgf_fs_private, &p->flags); }
static inline void clear_page_jdata_pending(page *p) { clear_bit(pgf_fs_private, &p->flags); }

static inline bool buffer_freed(const buffer_head *bh) { return bh->b_state >> BUF_FREED & 1; }

static bool journalled(inode *ino) { return ext3_data_journalled(ino); }

// Worked out for the volume's block size at mount.
static __always_inline int page_write_credits(inode *ino, bool jdata) {
    return EXT3_SB(ino->i_sb)->s_page_credits[jdata];
}
extern "C" int ext3_page_write_credits(inode *ino) { return page_write_credits(ino, journalled(ino)); }
EXPORT_KSYM(ext3_page_write_credits);

extern "C" int page_buffers_walk(journal_handle *handle, buffer_head *head, unsigned from, unsigned to, int *partial,
                                 int (*fn)(journal_handle *, buffer_head *)) {
    unsigned start = 0;
    int ret = 0;
    buffer_head *bh = head, *next;
    do {
        next = bh->b_next_in_page;
        unsigned end = start + bh->b_size;
        if (end <= from || start >= to) {
            if (partial && !buffer_uptodate(bh))
                *partial = 1;
        } else {
            ret = fn(handle, bh);
            if (ret)
                break;
        }
        start = end;
        bh = next;
    } while (bh != head);
    return ret;
}
EXPORT_KSYM(page_buffers_walk);

extern "C" int do_journal_get_write_access(journal_handle *handle, buffer_head *bh) {
    if (!buffer_mapped(bh) || buffer_freed(bh))
        return 0;
    return __ext3_journal_get_write_access("do_journal_get_write_access", handle, bh);
}
EXPORT_KSYM(do_journal_get_write_access);

extern "C" int write_end_fn(journal_handle *handle, buffer_head *bh) {
    if (!buffer_mapped(bh) || buffer_freed(bh))
        return 0;
    set_buffer_uptodate(bh);
    return __ext3_journal_dirty_metadata("write_end_fn", handle, bh);
}
EXPORT_KSYM(write_end_fn);

extern "C" int ext3_page_buffer_dirty_data(journal_handle *handle, buffer_head *bh) {
    if (buffer_mapped(bh) && buffer_uptodate(bh))
        return ext3_journal_dirty_data(handle, bh);
    return 0;
}
EXPORT_KSYM(ext3_page_buffer_dirty_data);

static int buffer_ref(journal_handle *, buffer_head *bh) {
    get_bh(bh);
    return 0;
}
static int buffer_unref(journal_handle *, buffer_head *bh) {
    put_bh(bh);
    return 0;
}

// Cuts back blocks a failed or short write left past the end of file.
static void undo_failed_write(inode *ino) {
    truncate_inode_pages(ino->i_mapping, ino->i_size);
    ext3_truncate(ino);
}

// Write-out.

// A page can be written without a handle when every buffer is mapped:
// the ring walked in line.
static bool needs_mapping(page *p) {
    buffer_head *head = page_buffers(p), *bh = head;
    if (!head)
        return true;
    do {
        if (!buffer_mapped(bh))
            return true;
        bh = bh->b_next_in_page;
    } while (bh != head);
    return false;
}

static int redirty(writeback_request *wbc, page *p) {
    redirty_page_for_writepage(wbc, p);
    unlock_page(p);
    return 0;
}

// The handle a page's write-out runs in; when none can be had, the page
// is redirtied and unlocked.
static journal_handle *writepage_handle(page *p, writeback_request *wbc) {
    inode *ino = p->mapping->host;
    journal_handle *h = ext3_journal_start_sb(ino->i_sb, ext3_page_write_credits(ino));
    if (IS_ERR(h)) {
        redirty_page_for_writepage(wbc, p);
        unlock_page(p);
    }
    return h;
}

// Stops the handle; the first error wins.
static int stop_handle(const char *label, journal_handle *h, int ret) {
    int err = ext3_handle_stop(label, h);
    return ret ? ret : err;
}

extern "C" int ext3_ordered_writepage(page *p, writeback_request *wbc) {
    inode *ino = p->mapping->host;
    if (current->journal_info)
        return redirty(wbc, p);
    if (!page_buffers(p))
        create_empty_buffers(p, 1ul << ino->i_blkbits, (1u << BHS_DIRTY) | (1u << BHS_UPTODATE));
    else if (!needs_mapping(p))
        return block_write_full_page(p, ext3_get_block, wbc);
    journal_handle *h = writepage_handle(p, wbc);
    if (IS_ERR(h))
        return (int)PTR_ERR(h);
    buffer_head *head = page_buffers(p);
    page_buffers_walk(h, head, 0, PAGE_SIZE, nullptr, buffer_ref);
    int ret = block_write_full_page(p, ext3_get_block, wbc);
    // The buffers outlive the page's unlock through their references.
    if (!ret)
        ret = page_buffers_walk(h, head, 0, PAGE_SIZE, nullptr, ext3_page_buffer_dirty_data);
    page_buffers_walk(h, head, 0, PAGE_SIZE, nullptr, buffer_unref);
    return stop_handle("ext3_ordered_writepage", h, ret);
}
EXPORT_KSYM(ext3_ordered_writepage);

// The write-out past a page whose buffers are all mapped, or from a task
// in a handle.
static __attribute__((noinline, used)) int writeback_writepage_full(page *p, writeback_request *wbc) asm("ext3_writeback_writepage_full");
static int writeback_writepage_full(page *p, writeback_request *wbc) {
    inode *ino = p->mapping->host;
    if (current->journal_info)
        return redirty(wbc, p);
    if (page_buffers(p) && !needs_mapping(p))
        return block_write_full_page(p, ext3_get_block, wbc);
    journal_handle *h = writepage_handle(p, wbc);
    if (IS_ERR(h))
        return (int)PTR_ERR(h);
    int ret;
    if (ext3_test_opt(ino->i_sb, EXT3_MOUNT_NOBH) && S_ISREG(ino->i_mode) &&
        !(EXT3_I(ino)->i_flags & EXT3_JOURNAL_DATA_FL))
        ret = nobh_writepage(p, ext3_get_block, wbc);
    else
        ret = block_write_full_page(p, ext3_get_block, wbc);
    return stop_handle("ext3_writeback_writepage", h, ret);
}

// A leaf with no frame for a page whose buffers are all mapped, written by
// a task with no handle: it goes on to block_write_full_page by a branch
// with the arguments in place; any other page to the full path.
extern "C" __noinline int ext3_writeback_writepage(page *p, writeback_request *wbc) {
    if (likely(!current->journal_info && page_buffers(p) && !needs_mapping(p)))
        LEAF_BRANCH3(block_write_full_page, p, ext3_get_block, wbc);
    LEAF_BRANCH2(ext3_writeback_writepage_full, p, wbc);
}
EXPORT_KSYM(ext3_writeback_writepage);

extern "C" int ext3_journalled_writepage(page *p, writeback_request *wbc) {
    inode *ino = p->mapping->host;
    if (current->journal_info)
        return redirty(wbc, p);
    journal_handle *h = writepage_handle(p, wbc);
    if (IS_ERR(h))
        return (int)PTR_ERR(h);
    int ret;
    if (!page_buffers(p) || page_jdata_pending(p)) {
        // Dirtied through a mapping: the whole page goes into the log.
        clear_page_jdata_pending(p);
        ret = block_prepare_write(p, 0, PAGE_SIZE, ext3_get_block);
        if (ret) {
            ext3_handle_stop("ext3_journalled_writepage", h);
            unlock_page(p);
            return ret;
        }
        ret = page_buffers_walk(h, page_buffers(p), 0, PAGE_SIZE, nullptr, do_journal_get_write_access);
        int err = page_buffers_walk(h, page_buffers(p), 0, PAGE_SIZE, nullptr, write_end_fn);
        if (!ret)
            ret = err;
        EXT3_I(ino)->i_state |= EXT3_STATE_JDATA;
        unlock_page(p);
    } else {
        ret = block_write_full_page(p, ext3_get_block, wbc);
    }
    return stop_handle("ext3_journalled_writepage", h, ret);
}
EXPORT_KSYM(ext3_journalled_writepage);

// Buffered writes.

// A write begin that failed after its handle was started: the page and
// the handle given back, blocks past the end cut back; true to try again.
static __noinline bool write_begin_failed(journal_handle *h, inode *ino, loff_t pos, unsigned len, page *p,
                                          page **pagep, int ret, int *retries) {
    ext3_store_undefer(h, ino);
    bool past_end = pos + len > ino->i_size;
    if (past_end && ext3_truncatable(ino))
        ext3_orphan_add(h, ino);
    ext3_handle_stop("ext3_write_begin", h);
    unlock_page(p);
    page_cache_release(p);
    *pagep = nullptr;
    if (past_end)
        undo_failed_write(ino);
    // The first try's count starts at 0 here, and the tries after it go
    // on from the one this check counts.
    int first = 0;
    return ret == -ENOSPC && ext3_alloc_retry_check(ino->i_sb, retries ? retries : &first);
}

static __noinline int write_begin_no_handle(page *p, journal_handle *h) {
    unlock_page(p);
    page_cache_release(p);
    return (int)PTR_ERR(h);
}

// One try: 0 with the page locked and the handle open until write end,
// an error, or 1 to try again after an allocation failure. The data mode
// holds for the write: the inode's mutex keeps its flag, and a remount
// keeps the volume's; the page operations, chosen with the mode, tell it.
template <bool jdata>
static __always_inline int write_begin_try(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                                           page **pagep, void **fsdata, int *retries) {
    inode *ino = mapping->host;
    page *p = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT), flags);
    if (!p)
        return -ENOMEM;
    *pagep = p;
    bool failed;
    journal_handle *h = ext3_start_in_line_told(ino->i_sb, page_write_credits(ino, jdata) + 1, &failed);
    if (unlikely(failed))
        return write_begin_no_handle(p, h);
    // The record is stored once, at write end, after the block's charge and
    // splice and the size update.
    ext3_store_defer_in_line(h, ino);
    int ret = block_write_begin_given(mapping, pos, len, flags, pagep, ext3_get_block);
    if (!ret && jdata) {
        unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
        ret = page_buffers_walk(h, page_buffers(p), from, from + len, nullptr, do_journal_get_write_access);
    }
    if (likely(!ret))
        return 0;
    return write_begin_failed(h, ino, pos, len, p, pagep, ret, retries) ? 1 : ret;
}

// The tries after the first, kept apart so that the first runs straight.
template <bool jdata>
static __noinline int write_begin_again(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                                        page **pagep, void **fsdata, int *retries) {
    int ret;
    do
        ret = write_begin_try<jdata>(f, mapping, pos, len, flags, pagep, fsdata, retries);
    while (ret == 1);
    return ret;
}

template <bool jdata>
static __always_inline int write_begin_mode(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                                            page **pagep, void **fsdata) {
    // No count for the first try: its failure's check counts one.
    int ret = write_begin_try<jdata>(f, mapping, pos, len, flags, pagep, fsdata, nullptr);
    if (likely(ret != 1))
        return ret;
    int retries = 1;
    return write_begin_again<jdata>(f, mapping, pos, len, flags, pagep, fsdata, &retries);
}

// The ordered and write-back tables' write begin: the data goes home.
static int write_begin_home(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                            void **fsdata) {
    return write_begin_mode<false>(f, mapping, pos, len, flags, pagep, fsdata);
}
// The journalled table's: the data goes into the log.
static int write_begin_logged(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                              void **fsdata) {
    return write_begin_mode<true>(f, mapping, pos, len, flags, pagep, fsdata);
}

extern "C" int ext3_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                                page **pagep, void **fsdata) {
    return journalled(mapping->host) ? write_begin_logged(f, mapping, pos, len, flags, pagep, fsdata)
                                     : write_begin_home(f, mapping, pos, len, flags, pagep, fsdata);
}
EXPORT_KSYM(ext3_write_begin);

// The file and disk sizes after copied bytes at pos.
// h: the task's handle, which write begin started.
static __always_inline void update_sizes(inode *ino, loff_t pos, unsigned copied, journal_handle *h) {
    // Nothing copied changes nothing, even past the end.
    if (!copied)
        return;
    loff_t end = pos + copied;
    // Sizes and an end of a write are never negative.
    if (size_above((u64)end, (u64)ino->i_size))
        i_size_write(ino, end);
    if (size_above((u64)end, EXT3_I(ino)->i_disksize)) {
        EXT3_I(ino)->i_disksize = (u64)end;
        ext3_mark_dirty_in_line(ino, h);
    }
}

// What every write end does last: orphan a file a short write left blocks
// past, stop the handle, and cut those blocks back. sized: the sizes were
// updated for the copied bytes, so a whole copy of some bytes ends within
// the file.
static __always_inline int write_end_tail(const char *label, journal_handle *h, inode *ino, loff_t pos, unsigned len,
                                          page *p, int ret, unsigned copied, bool sized) {
    // Made before the store, which leaves the size alone, so that the
    // position and length are not kept across it.
    const bool past_end = (!sized || copied < len || !copied) && pos + len > ino->i_size;
    ext3_store_undefer_logged(h, ino);
    if (past_end && ext3_truncatable(ino))
        ext3_orphan_add(h, ino);
    // Every write end takes its handle from the task.
    int err = ext3_stop_in_line<true>(label, h);
    if (!ret)
        ret = err;
    unlock_page_release_inline(p);
    if (past_end)
        undo_failed_write(ino);
    return ret ? ret : (int)copied;
}

extern "C" int ext3_ordered_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                                      page *p, void *fsdata) {
    journal_handle *h = (journal_handle *)current->journal_info;
    // Write begin's, which the stop below takes.
    __builtin_assume(h != nullptr);
    inode *ino = mapping->host;
    unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
    copied = (unsigned)block_write_end(f, mapping, pos, len, copied, p, fsdata);
    int ret = page_buffers_walk(h, page_buffers(p), from, from + copied, nullptr, ext3_page_buffer_dirty_data);
    if (!ret)
        update_sizes(ino, pos, copied, h);
    return write_end_tail("ext3_ordered_write_end", h, ino, pos, len, p, ret, copied, !ret);
}
EXPORT_KSYM(ext3_ordered_write_end);

extern "C" int ext3_writeback_write_end(file *f, address_space *mapping, loff_t pos, unsigned len,
                                        unsigned copied, page *p, void *fsdata) {
    journal_handle *h = (journal_handle *)current->journal_info;
    // Write begin's, which the stop below takes.
    __builtin_assume(h != nullptr);
    inode *ino = mapping->host;
    copied = (unsigned)block_write_end(f, mapping, pos, len, copied, p, fsdata);
    update_sizes(ino, pos, copied, h);
    return write_end_tail("ext3_writeback_write_end", h, ino, pos, len, p, 0, copied, true);
}
EXPORT_KSYM(ext3_writeback_write_end);

extern "C" int ext3_journalled_write_end(file *f, address_space *mapping, loff_t pos, unsigned len,
                                         unsigned copied, page *p, void *fsdata) {
    journal_handle *h = (journal_handle *)current->journal_info;
    inode *ino = mapping->host;
    unsigned from = (unsigned)(pos & (PAGE_SIZE - 1)), to = from + len;
    if (copied < len) {
        if (!PageUptodate(p))
            copied = 0;
        page_zero_new_buffers(p, from + copied, to);
        to = from + copied;
    }
    int partial = 0;
    int ret = page_buffers_walk(h, page_buffers(p), from, to, &partial, write_end_fn);
    if (!partial)
        SetPageUptodate(p);
    if (copied && pos + copied > ino->i_size)
        i_size_write(ino, pos + copied);
    EXT3_I(ino)->i_state |= EXT3_STATE_JDATA;
    bool past_end = pos + len > ino->i_size;
    if (past_end && ext3_truncatable(ino))
        ext3_orphan_add(h, ino);
    if ((u64)ino->i_size > EXT3_I(ino)->i_disksize) {
        EXT3_I(ino)->i_disksize = (u64)ino->i_size;
        int err = ext3_log_inode(h, ino);
        if (!ret)
            ret = err;
    }
    ext3_store_undefer(h, ino);
    int err = ext3_handle_stop("ext3_journalled_write_end", h);
    if (!ret)
        ret = err;
    unlock_page(p);
    page_cache_release(p);
    if (past_end)
        undo_failed_write(ino);
    return ret ? ret : (int)copied;
}
EXPORT_KSYM(ext3_journalled_write_end);

extern "C" int ext3_journalled_page_dirty(page *p) {
    set_page_jdata_pending(p);
    return __set_page_dirty_nobuffers(p);
}
EXPORT_KSYM(ext3_journalled_page_dirty);

// Reading.

extern "C" int ext3_page_read(file *f, page *p) { return mpage_readpage(p, ext3_get_block); }
EXPORT_KSYM(ext3_page_read);

extern "C" int ext3_pages_read(file *f, address_space *mapping, list_head *pages, unsigned nr_pages) {
    return mpage_readpages(mapping, pages, nr_pages, ext3_get_block);
}
EXPORT_KSYM(ext3_pages_read);

extern "C" u32 ext3_block_map_query(address_space *mapping, u32 block) {
    inode *ino = mapping->host;
    ext3_inode_mem *ei = EXT3_I(ino);
    journal *j = EXT3_SB(ino->i_sb)->s_journal;
    // Data logged through the journal may not be home yet.
    if (j && (ei->i_state & EXT3_STATE_JDATA)) {
        ei->i_state &= ~EXT3_STATE_JDATA;
        journal_lock_updates(j);
        int err = journal_flush(j);
        journal_unlock_updates(j);
        if (err)
            return 0;
    }
    return (u32)generic_block_bmap(mapping, block, ext3_get_block);
}
EXPORT_KSYM(ext3_block_map_query);

extern "C" void ext3_page_invalidate(page *p, unsigned long offset) {
    if (offset == 0)
        clear_page_jdata_pending(p);
    journal_invalidatepage(EXT3_SB(p->mapping->host->i_sb)->s_journal, p, offset);
}
EXPORT_KSYM(ext3_page_invalidate);

extern "C" int ext3_page_release(page *p, gfp_t gfp) {
    WARN_ON(page_jdata_pending(p));
    if (!page_buffers(p))
        return 0;
    return journal_try_to_free_buffers(EXT3_SB(p->mapping->host->i_sb)->s_journal, p, gfp);
}
EXPORT_KSYM(ext3_page_release);

// Direct I/O.

extern "C" ssize_t ext3_direct_IO(int rw, kiocb *iocb, const iovec *iov, loff_t offset, unsigned long nr_segs) {
    inode *ino = iocb->ki_filp->f_mapping->host;
    ext3_inode_mem *ei = EXT3_I(ino);
    size_t count = iov_length(iov, nr_segs);
    bool orphan = false;
    int retries = 0;
    if ((rw & 1) && offset + (loff_t)count > ino->i_size) {
        journal_handle *h = ext3_journal_start_sb(ino->i_sb, 2);
        if (IS_ERR(h))
            return PTR_ERR(h);
        int err = ext3_orphan_add(h, ino);
        if (err) {
            ext3_handle_stop("ext3_direct_IO", h);
            return err;
        }
        orphan = true;
        ei->i_disksize = (u64)ino->i_size;
        ext3_handle_stop("ext3_direct_IO", h);
    }
    ssize_t ret;
    do {
        ret = __blockdev_direct_IO(rw, iocb, ino, ino->i_sb->s_bdev, iov, offset, nr_segs, ext3_get_block, nullptr,
                                   DIO_LOCK_FULL);
    } while (ret == -ENOSPC && ext3_alloc_retry_check(ino->i_sb, &retries));
    if (orphan) {
        journal_handle *h = ext3_journal_start_sb(ino->i_sb, 2);
        if (IS_ERR(h))
            return PTR_ERR(h);
        if (ino->i_nlink)
            ext3_orphan_del(h, ino);
        if (ret > 0 && offset + ret > ino->i_size) {
            ei->i_disksize = (u64)(offset + ret);
            i_size_write(ino, offset + ret);
            ext3_log_inode(h, ino);
        }
        int err = ext3_handle_stop("ext3_direct_IO", h);
        if (ret == 0)
            ret = err;
    }
    return ret;
}
EXPORT_KSYM(ext3_direct_IO);

// The tables, one a data mode.

const address_space_ops ext3_ordered_aops = {
    .writepage = ext3_ordered_writepage,
    .readpage = ext3_page_read,
    .sync_page = block_sync_page,
    .readpages = ext3_pages_read,
    .write_begin = write_begin_home,
    .write_end = ext3_ordered_write_end,
    .bmap = ext3_block_map_query,
    .invalidatepage = ext3_page_invalidate,
    .releasepage = ext3_page_release,
    .direct_IO = ext3_direct_IO,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_page = generic_error_remove_page,
};

const address_space_ops ext3_writeback_aops = {
    .writepage = ext3_writeback_writepage,
    .readpage = ext3_page_read,
    .sync_page = block_sync_page,
    .readpages = ext3_pages_read,
    .write_begin = write_begin_home,
    .write_end = ext3_writeback_write_end,
    .bmap = ext3_block_map_query,
    .invalidatepage = ext3_page_invalidate,
    .releasepage = ext3_page_release,
    .direct_IO = ext3_direct_IO,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_page = generic_error_remove_page,
};

const address_space_ops ext3_journalled_aops = {
    .writepage = ext3_journalled_writepage,
    .readpage = ext3_page_read,
    .sync_page = block_sync_page,
    .set_page_dirty = ext3_journalled_page_dirty,
    .readpages = ext3_pages_read,
    .write_begin = write_begin_logged,
    .write_end = ext3_journalled_write_end,
    .bmap = ext3_block_map_query,
    .invalidatepage = ext3_page_invalidate,
    .releasepage = ext3_page_release,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_page = generic_error_remove_page,
};
