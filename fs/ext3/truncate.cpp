// ext3 truncation and inode deletion: the tail of the last kept block
// zeroed, data and indirect blocks freed from the end of the tree across
// as many transactions as it takes while the inode is an orphan, and the
// inode's number given back when its last link and reference are gone.
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/ext3_fs_i.h>
#include <xumel/highmem.h>
#include <xumel/journal-head.h>
#include <xumel/kernel.h>
#include <xumel/pagemap.h>
#include <xumel/time.h>

#include "ext3_internal.h"
#include "inode_store_internal.h"

// A handle left with this few credits is extended or restarted.
static constexpr int low_credits = 12;

static __always_inline int truncate_credits(inode *ino) {
    unsigned long needed = (unsigned long)(ino->i_blocks >> (ino->i_sb->s_blocksize_bits - 9));
    needed = clamp(needed, 2ul, 64ul);
    return (int)needed + low_credits;
}
extern "C" int ext3_truncate_credits(inode *ino) { return truncate_credits(ino); }
EXPORT_KSYM(ext3_truncate_credits);

// start_transaction in line, for each deletion's handle.
static __always_inline journal_handle *transaction_start(inode *ino) {
    journal_handle *h = ext3_start_in_line(ino->i_sb, truncate_credits(ino));
    if (IS_ERR(h))
        ext3_report_errno(ino->i_sb, "start_transaction", (int)PTR_ERR(h));
    return h;
}
extern "C" journal_handle *start_transaction(inode *ino) { return transaction_start(ino); }
EXPORT_KSYM(start_transaction);

extern "C" int ext3_truncate_extend_handle(journal_handle *h, inode *ino) {
    if (h->h_credits > low_credits)
        return 0;
    return journal_extend(h, ext3_truncate_credits(ino)) ? 1 : 0;
}
EXPORT_KSYM(ext3_truncate_extend_handle);

extern "C" void ext3_truncate_restart_handle(journal_handle *h, inode *ino) REQUIRES(EXT3_I(ino)->truncate_mutex) {
    mutex_unlock(&EXT3_I(ino)->truncate_mutex);
    journal_restart(h, ext3_truncate_credits(ino));
    mutex_lock(&EXT3_I(ino)->truncate_mutex);
    // An allocation meanwhile may have kept a block the cut goes on to free.
    ext3_append_forget(ino);
}
EXPORT_KSYM(ext3_truncate_restart_handle);

static bool aborted(journal_handle *h) {
    return (h->h_flags & H_ABORTED) || (h->h_txn->t_owner->j_state_bits & JF_ABORTED);
}

// A freed block's cached buffer: forgotten when nothing of it can be in
// the log, else revoked so that replay never writes it back. Consumes the
// buffer's reference.
extern "C" int ext3_forget(journal_handle *h, int is_metadata, inode *ino, buffer_head *bh, u32 block) {
    bool journal_mode = (EXT3_SB(ino->i_sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_JOURNAL_DATA;
    if (journal_mode || (!is_metadata && !ext3_data_journalled(ino))) {
        if (bh)
            return __ext3_journal_forget("ext3_forget", h, bh);
        return 0;
    }
    int err = __ext3_journal_revoke("ext3_forget", h, block, bh);
    if (err)
        ext3_report_abort(ino->i_sb, "ext3_forget", "error %d when attempting revoke", err);
    return err;
}
EXPORT_KSYM(ext3_forget);

extern "C" void ext3_clear_blocks(journal_handle *h, inode *ino, buffer_head *parent, u32 first, unsigned long count,
                                  __le32 *from, __le32 *to) REQUIRES(EXT3_I(ino)->truncate_mutex) {
    if (ext3_truncate_extend_handle(h, ino)) {
        if (parent)
            __ext3_journal_dirty_metadata("ext3_clear_blocks", h, parent);
        ext3_log_inode(h, ino);
        ext3_truncate_restart_handle(h, ino);
        if (parent && __ext3_journal_get_write_access("ext3_clear_blocks", h, parent))
            return;
    }
    super_block *sb = ino->i_sb;
    for (__le32 *p = from; p < to; p++) {
        u32 nr = le32_to_cpu(*p);
        if (!nr)
            continue;
        *p = 0;
        ext3_forget(h, 0, ino, __find_get_block(sb->s_bdev, nr, (unsigned)sb->s_blocksize), nr);
    }
    ext3_free_blocks(h, ino, first, count);
}
EXPORT_KSYM(ext3_clear_blocks);

extern "C" void ext3_free_data(journal_handle *h, inode *ino, buffer_head *parent, __le32 *first, __le32 *last) REQUIRES(EXT3_I(ino)->truncate_mutex) {
    if (parent && __ext3_journal_get_write_access("ext3_free_data", h, parent))
        return;
    u32 run = 0;
    unsigned long count = 0;
    __le32 *run_from = nullptr, *p;
    for (p = first; p < last; p++) {
        u32 nr = le32_to_cpu(*p);
        if (!nr)
            continue;
        if (count && nr == run + count) {
            count++;
            continue;
        }
        if (count)
            ext3_clear_blocks(h, ino, parent, run, count, run_from, p);
        run = nr;
        run_from = p;
        count = 1;
    }
    if (count)
        ext3_clear_blocks(h, ino, parent, run, count, run_from, p);
    if (!parent)
        return;
    // A parent freed with its own pointers has left the journal.
    if (buffer_jhead(parent))
        __ext3_journal_dirty_metadata("ext3_free_data", h, parent);
    else
        ext3_report_error(ino->i_sb, "ext3_free_data", "circular indirect block detected, inode=%lu, block=%llu",
                          ino->i_ino, (unsigned long long)parent->b_blocknr);
}
EXPORT_KSYM(ext3_free_data);

extern "C" void ext3_free_branches(journal_handle *h, inode *ino, buffer_head *parent, __le32 *first, __le32 *last,
                                   int depth) REQUIRES(EXT3_I(ino)->truncate_mutex) {
    if (aborted(h))
        return;
    if (!depth) {
        ext3_free_data(h, ino, parent, first, last);
        return;
    }
    super_block *sb = ino->i_sb;
    __le32 *p = last;
    while (--p >= first) {
        u32 nr = le32_to_cpu(*p);
        if (!nr)
            continue;
        // Never read another structure of the volume as a branch.
        if (ext3_block_pointer_bad(ino, nr))
            continue;
        buffer_head *bh = sb_bread(sb->s_bdev, nr, (unsigned)sb->s_blocksize);
        if (!bh) {
            ext3_report_error(sb, "ext3_free_branches", "Read failure, inode=%lu, block=%lu", ino->i_ino,
                              (unsigned long)nr);
            continue;
        }
        __le32 *slots = (__le32 *)bh->b_addr;
        ext3_free_branches(h, ino, bh, slots, slots + (sb->s_blocksize >> 2), depth - 1);
        ext3_forget(h, 1, ino, bh, nr);
        if (aborted(h))
            return;
        if (ext3_truncate_extend_handle(h, ino)) {
            ext3_log_inode(h, ino);
            ext3_truncate_restart_handle(h, ino);
        }
        ext3_free_blocks(h, ino, nr, 1);
        if (parent && !__ext3_journal_get_write_access("ext3_free_branches", h, parent)) {
            *p = 0;
            __ext3_journal_dirty_metadata("ext3_free_branches", h, parent);
        }
    }
}
EXPORT_KSYM(ext3_free_branches);

// Zeroes the block holding the new end of file from there on; unlocks and
// releases the page.
static int block_truncate_page(journal_handle *h, page *p, inode *ino, loff_t from) {
    unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
    unsigned blocksize = 1u << ino->i_blkbits;
    unsigned length = blocksize - (offset & (blocksize - 1));
    u64 iblock = (u64)p->index << (PAGE_SHIFT - ino->i_blkbits);
    buffer_head *bh;
    int err = 0;
    if (!page_buffers(p) && ext3_test_opt(ino->i_sb, EXT3_MOUNT_NOBH) && ext3_data_writeback(ino) &&
        PageUptodate(p)) {
        zero_user(p, offset, length);
        set_page_dirty(p);
        goto unlock;
    }
    if (!page_buffers(p))
        create_empty_buffers(p, blocksize, 0);
    bh = page_buffers(p);
    for (unsigned pos = blocksize; offset >= pos; pos += blocksize) {
        bh = bh->b_next_in_page;
        iblock++;
    }
    if (bh->b_state >> BUF_FREED & 1)
        goto unlock;
    if (!buffer_mapped(bh)) {
        ext3_get_block(ino, iblock, bh, 0);
        if (!buffer_mapped(bh))
            goto unlock; // a hole
    }
    if (PageUptodate(p))
        set_buffer_uptodate(bh);
    if (!buffer_uptodate(bh)) {
        lock_buffer(bh);
        if (!buffer_uptodate(bh) && bh_submit_read(bh)) {
            err = -EIO;
            goto unlock;
        }
        if (buffer_locked(bh))
            unlock_buffer(bh);
    }
    if (ext3_data_journalled(ino)) {
        err = __ext3_journal_get_write_access("ext3_block_truncate_page", h, bh);
        if (err)
            goto unlock;
    }
    zero_user(p, offset, length);
    if (ext3_data_journalled(ino)) {
        err = __ext3_journal_dirty_metadata("ext3_block_truncate_page", h, bh);
    } else {
        if (ext3_data_ordered(ino))
            err = ext3_journal_dirty_data(h, bh);
        mark_buffer_dirty(bh);
    }
unlock:
    unlock_page(p);
    page_cache_release(p);
    return err;
}

// Every pointer before slot in the indirect block is 0.
static bool all_zeroes(const __le32 *from, const __le32 *slot) {
    for (; from < slot; from++)
        if (*from)
            return false;
    return true;
}

// The deepest step the old and new ends of file share; *top the subtree
// to free whole below it (0 for none). The steps after the returned one
// are released.
static branch_step *find_shared(inode *ino, int depth, const int offsets[4], branch_step chain[4], __le32 *top) {
    int k = depth, err;
    *top = 0;
    while (k > 1 && !offsets[k - 1])
        k--;
    branch_step *partial = ext3_read_branch(ino, k, offsets, chain, &err);
    if (!partial)
        partial = chain + k - 1;
    // A branch that grew meanwhile: nothing is detached.
    if (!partial->key && *partial->slot)
        return partial;
    branch_step *p = partial;
    while (p > chain && all_zeroes((__le32 *)p->bh->b_addr, p->slot))
        p--;
    if (p == chain + k - 1 && p > chain)
        p->slot--;
    else
        *top = *p->slot; // cleared once what it points to is freed
    for (; partial > p; partial--)
        brelse(partial->bh);
    return partial;
}

// Takes an inode that keeps its links off the orphan list.
static void orphan_done(journal_handle *h, inode *ino) {
    if (ino->i_nlink)
        ext3_orphan_del(h, ino);
}

extern "C" void ext3_truncate(inode *ino) {
    ext3_inode_mem *ei = EXT3_I(ino);
    super_block *sb = ino->i_sb;
    __le32 *data = ei->i_data;
    int addr_per_block = 1 << EXT3_SB(sb)->s_addr_per_block_bits;
    int offsets[4];
    branch_step chain[4];
    page *p = nullptr;
    if (!ext3_truncatable(ino)) {
        orphan_done(nullptr, ino);
        return;
    }
    if (ino->i_size == 0 && ext3_data_writeback(ino))
        ei->i_state |= EXT3_STATE_FLUSH_ON_CLOSE;
    unsigned blocksize = (unsigned)sb->s_blocksize;
    if (ino->i_size & (blocksize - 1)) {
        p = find_or_create_page(ino->i_mapping, (unsigned long)(ino->i_size >> PAGE_SHIFT),
                                mapping_gfp_mask(ino->i_mapping));
        if (!p) {
            orphan_done(nullptr, ino);
            return;
        }
    }
    journal_handle *h = start_transaction(ino);
    if (IS_ERR(h)) {
        if (p) {
            clear_highpage(p);
            flush_dcache_page(p);
            unlock_page(p);
            page_cache_release(p);
        }
        orphan_done(nullptr, ino);
        return;
    }
    u32 last_block = (u32)((ino->i_size + blocksize - 1) >> sb->s_blocksize_bits);
    if (p)
        block_truncate_page(h, p, ino, ino->i_size);
    int n = ext3_block_to_path(ino, last_block, offsets, nullptr);
    if (!n || ext3_orphan_add(h, ino))
        goto out_stop;
    ei->i_disksize = (u64)ino->i_size;
    mutex_lock(&EXT3_I(ino)->truncate_mutex);
    // The kept indirect block may be one the cut frees.
    ext3_append_forget(ino);
    if (n == 1) {
        ext3_free_data(h, ino, nullptr, data + offsets[0], data + EXT3_NDIR_BLOCKS);
    } else {
        __le32 top;
        branch_step *partial = find_shared(ino, n, offsets, chain, &top);
        int below = (int)(chain + n - 1 - partial);
        if (top) {
            if (partial == chain) {
                ext3_free_branches(h, ino, nullptr, &top, &top + 1, below);
                *partial->slot = 0;
            } else {
                ext3_free_branches(h, ino, partial->bh, partial->slot, partial->slot + 1, below);
            }
        }
        for (; partial > chain; partial--) {
            ext3_free_branches(h, ino, partial->bh, partial->slot + 1, (__le32 *)partial->bh->b_addr + addr_per_block,
                               (int)(chain + n - 1 - partial));
            brelse(partial->bh);
        }
    }
    // The whole subtrees after the cut.
    for (int level = EXT3_IND_BLOCK; level <= EXT3_TIND_BLOCK; level++) {
        if (offsets[0] >= level)
            continue;
        __le32 nr = data[level];
        if (nr) {
            ext3_free_branches(h, ino, nullptr, &nr, &nr + 1, level - EXT3_IND_BLOCK + 1);
            data[level] = 0;
        }
    }
    ext3_rsv_window_drop(ino);
    mutex_unlock(&EXT3_I(ino)->truncate_mutex);
    ino->i_mtime = ino->i_ctime = ext3_now_seconds();
    ext3_log_inode(h, ino);
    if (ext3_inode_sync(ino))
        h->h_flags |= H_SYNC;
out_stop:
    orphan_done(h, ino);
    ext3_handle_stop("ext3_truncate", h);
}
EXPORT_KSYM(ext3_truncate);

extern "C" void ext3_delete_inode(inode *ino) {
    truncate_inode_pages(&ino->i_data, 0);
    if (is_bad_inode(ino)) {
        clear_inode(ino);
        return;
    }
    journal_handle *h = transaction_start(ino);
    if (IS_ERR(h)) {
        ext3_orphan_del(nullptr, ino);
        clear_inode(ino);
        return;
    }
    if (ext3_inode_sync(ino))
        h->h_flags |= H_SYNC;
    ino->i_size = 0;
    if (ino->i_blocks)
        ext3_truncate(ino);
    // Off the orphan list, the record is stored once with its deletion
    // time.
    ext3_orphan_del_unstored(h, ino);
    EXT3_I(ino)->i_dtime = (u32)ext3_now_seconds().tv_sec;
    if (ext3_log_inode_in_line(h, ino))
        clear_inode(ino);
    else
        ext3_free_inode(h, ino);
    ext3_stop_in_line("ext3_delete_inode", h);
}
EXPORT_KSYM(ext3_delete_inode);
