// The FAT table: entries of 12, 16 and 32 bits through one cursor, the
// mirror copies, cluster allocation and freeing, and the free count.
#include <xumel/blkdev.h>
#include <xumel/byteorder.h>
#include <xumel/errno.h>
#include <xumel/printk.h>
#include <xumel/string.h>

#include "../fs_internal.h"
#include "fat_internal.h"

// Two FAT12 entries share a byte: every FAT12 get and put is under it.
static DEFINE_SPINLOCK(fat12_entry_lock);

static void fat12_locate(super_block *sb, int entry, u64 *blocknr, int *offset) {
    int bytes = entry + (entry >> 1);
    *offset = bytes & (int)(sb->s_blocksize - 1);
    *blocknr = MSDOS_SB(sb)->fat_start + ((unsigned)bytes >> sb->s_blocksize_bits);
}

// A valid entry is below 2^28: its byte offset, at most four times it, fits
// in 32 bits.
static void fat1632_locate(super_block *sb, int entry, u64 *blocknr, int *offset) {
    fat_volume *sbi = MSDOS_SB(sb);
    u32 bytes = (u32)entry << sbi->fatent_shift;
    *offset = (int)(bytes & (u32)(sb->s_blocksize - 1));
    *blocknr = sbi->fat_start + (bytes >> sb->s_blocksize_bits);
}

// The entry's place, FAT16's and FAT32's reckoned in line.
static inline __attribute__((always_inline)) void fat_ent_locate(super_block *sb, const fat_ent_ops *ops,
                                                                 int entry, u64 *blocknr, int *offset) {
    if (MSDOS_SB(sb)->fatent_shift > 0)
        fat1632_locate(sb, entry, blocknr, offset);
    else
        ops->locate(sb, entry, blocknr, offset);
}

static void fat12_point(fat_ent_cursor *fe, int offset) {
    u8 *b0 = (u8 *)fe->bhs[0]->b_addr;
    fe->u.ent12_p[0] = b0 + offset;
    fe->u.ent12_p[1] = fe->nr_bhs == 1 ? b0 + offset + 1 : (u8 *)fe->bhs[1]->b_addr;
}

static void fat16_point(fat_ent_cursor *fe, int offset) {
    fe->u.ent16_p = (u16 *)((u8 *)fe->bhs[0]->b_addr + offset);
}

static void fat32_point(fat_ent_cursor *fe, int offset) {
    fe->u.ent32_p = (u32 *)((u8 *)fe->bhs[0]->b_addr + offset);
}

static int fat12_read_blocks(super_block *sb, fat_ent_cursor *fe, u64 blocknr, int offset) {
    fe->fat_inode = MSDOS_SB(sb)->fat_inode;
    fe->bhs[0] = fat_bread(sb, blocknr);
    if (!fe->bhs[0])
        return -EIO;
    if ((u32)offset + 1 < sb->s_blocksize) {
        fe->nr_bhs = 1;
    } else {
        fe->bhs[1] = fat_bread(sb, blocknr + 1);
        if (!fe->bhs[1]) {
            brelse(fe->bhs[0]);
            fe->bhs[0] = nullptr;
            return -EIO;
        }
        fe->nr_bhs = 2;
    }
    fat12_point(fe, offset);
    return 0;
}

static int fat1632_read_block(super_block *sb, fat_ent_cursor *fe, u64 blocknr, int offset) {
    fat_volume *sbi = MSDOS_SB(sb);
    fe->fat_inode = sbi->fat_inode;
    fe->bhs[0] = fat_bread(sb, blocknr);
    if (!fe->bhs[0])
        return -EIO;
    fe->nr_bhs = 1;
    sbi->fatent_ops->point(fe, offset);
    return 0;
}

static int fat12_get(fat_ent_cursor *fe) {
    u8 **p = fe->u.ent12_p;
    int next;
    {
        spin_guard g(&fat12_entry_lock);
        if (fe->entry & 1)
            next = (*p[0] >> 4) | (*p[1] << 4);
        else
            next = (*p[1] << 8) | *p[0];
    }
    next &= 0x0fff;
    return next >= 0x0ff7 ? (int)FAT_ENT_EOF : next;
}

static int fat16_get(fat_ent_cursor *fe) {
    int next = get_unaligned_le16(fe->u.ent16_p);
    return next >= 0xfff7 ? (int)FAT_ENT_EOF : next;
}

static int fat32_get(fat_ent_cursor *fe) {
    int next = (int)(get_unaligned_le32(fe->u.ent32_p) & 0x0fffffff);
    return next >= 0x0ffffff7 ? (int)FAT_ENT_EOF : next;
}

static void fat_cursor_dirty(fat_ent_cursor *fe) {
    for (int i = 0; i < fe->nr_bhs; i++)
        mark_buffer_dirty_inode_in_line(fe->bhs[i], fe->fat_inode);
}

static void fat12_put(fat_ent_cursor *fe, int value) {
    u8 **p = fe->u.ent12_p;
    if (value == (int)FAT_ENT_EOF)
        value = 0x0fff;
    {
        spin_guard g(&fat12_entry_lock);
        if (fe->entry & 1) {
            *p[0] = (u8)((value << 4) | (*p[0] & 0x0f));
            *p[1] = (u8)(value >> 4);
        } else {
            *p[0] = (u8)(value & 0xff);
            *p[1] = (u8)((*p[1] & 0xf0) | (value >> 8));
        }
    }
    fat_cursor_dirty(fe);
}

// A FAT16 or FAT32 entry lies in the one buffer its cursor holds; its
// store alone, the buffer left for the caller to mark dirty.
static inline __attribute__((always_inline)) void fat16_set(fat_ent_cursor *fe, int value) {
    if (value == (int)FAT_ENT_EOF)
        value = 0xffff;
    put_unaligned_le16((u16)value, fe->u.ent16_p);
}

static inline __attribute__((always_inline)) void fat32_set(fat_ent_cursor *fe, int value) {
    WARN_ON((u32)value & ~0x0fffffffu);
    u32 keep = get_unaligned_le32(fe->u.ent32_p) & 0xf0000000;
    put_unaligned_le32(keep | (u32)value, fe->u.ent32_p);
}

static void fat16_put(fat_ent_cursor *fe, int value) {
    fat16_set(fe, value);
    mark_buffer_dirty_inode_in_line(fe->bhs[0], fe->fat_inode);
}

static void fat32_put(fat_ent_cursor *fe, int value) {
    fat32_set(fe, value);
    mark_buffer_dirty_inode_in_line(fe->bhs[0], fe->fat_inode);
}

static int fat12_cursor_next(fat_ent_cursor *fe) {
    u8 **p = fe->u.ent12_p;
    u8 *next = p[1] + (fe->entry & 1);
    fe->entry++;
    if (fe->nr_bhs == 1) {
        u8 *end = (u8 *)fe->bhs[0]->b_addr + fe->bhs[0]->b_size - 1;
        if (next < end) {
            p[0] = next;
            p[1] = next + 1;
            return 1;
        }
    } else {
        brelse(fe->bhs[0]);
        fe->bhs[0] = fe->bhs[1];
        fe->bhs[1] = nullptr;
        fe->nr_bhs = 1;
        p[0] = next;
        p[1] = next + 1;
        return 1;
    }
    p[0] = p[1] = nullptr;
    return 0;
}

static int fat16_cursor_next(fat_ent_cursor *fe) {
    fe->entry++;
    u16 *last = (u16 *)((u8 *)fe->bhs[0]->b_addr + fe->bhs[0]->b_size) - 1;
    if (fe->u.ent16_p < last) {
        fe->u.ent16_p++;
        return 1;
    }
    fe->u.ent16_p = nullptr;
    return 0;
}

static int fat32_cursor_next(fat_ent_cursor *fe) {
    fe->entry++;
    u32 *last = (u32 *)((u8 *)fe->bhs[0]->b_addr + fe->bhs[0]->b_size) - 1;
    if (fe->u.ent32_p < last) {
        fe->u.ent32_p++;
        return 1;
    }
    fe->u.ent32_p = nullptr;
    return 0;
}

static const fat_ent_ops fat12_ops = {
    .locate = fat12_locate, .point = fat12_point, .read = fat12_read_blocks,
    .get = fat12_get, .put = fat12_put, .next = fat12_cursor_next,
};
static const fat_ent_ops fat16_ops = {
    .locate = fat1632_locate, .point = fat16_point, .read = fat1632_read_block,
    .get = fat16_get, .put = fat16_put, .next = fat16_cursor_next,
};
static const fat_ent_ops fat32_ops = {
    .locate = fat1632_locate, .point = fat32_point, .read = fat1632_read_block,
    .get = fat32_get, .put = fat32_put, .next = fat32_cursor_next,
};

// A FAT16 or FAT32 cursor's point, get and put in line, FAT12's through
// its table; bits is the volume's width, loaded once by the caller.
static inline __attribute__((always_inline)) void fat_ent_point(fat_volume *sbi, int bits, fat_ent_cursor *fe,
                                                                int offset) {
    if (bits == 16)
        fat16_point(fe, offset);
    else if (bits == 32)
        fat32_point(fe, offset);
    else
        sbi->fatent_ops->point(fe, offset);
}

static inline __attribute__((always_inline)) int fat_ent_get(fat_volume *sbi, int bits, fat_ent_cursor *fe) {
    if (bits == 16)
        return fat16_get(fe);
    if (bits == 32)
        return fat32_get(fe);
    return sbi->fatent_ops->get(fe);
}

static inline __attribute__((always_inline)) void fat_ent_put(fat_volume *sbi, int bits, fat_ent_cursor *fe,
                                                              int value) {
    if (bits == 16)
        fat16_put(fe, value);
    else if (bits == 32)
        fat32_put(fe, value);
    else
        sbi->fatent_ops->put(fe, value);
}

void fat_ent_ops_select(super_block *sb) {
    fat_volume *sbi = MSDOS_SB(sb);
    __mutex_init(&sbi->fat_lock, "&sbi->fat_lock", nullptr);
    switch (sbi->fat_bits) {
    case 32:
        sbi->fatent_shift = 2;
        sbi->fatent_ops = &fat32_ops;
        break;
    case 16:
        sbi->fatent_shift = 1;
        sbi->fatent_ops = &fat16_ops;
        break;
    default:
        sbi->fatent_shift = -1;
        sbi->fatent_ops = &fat12_ops;
        break;
    }
}


// Whether the cursor already holds the blocks of an entry at blocknr/offset.
// The FAT's blocks, and so a cursor's, lie below 2^32: their low words are
// compared.
static inline __attribute__((always_inline)) bool fat_ent_cached(super_block *sb, int bits, fat_ent_cursor *fe,
                                                                 u64 blocknr, int offset) {
    fat_volume *sbi = MSDOS_SB(sb);
    if (!fe->nr_bhs || (u32)fe->bhs[0]->b_blocknr != (u32)blocknr)
        return false;
    if (bits == 12) {
        if ((u32)offset + 1 < sb->s_blocksize) {
            if (fe->nr_bhs == 2) {
                brelse(fe->bhs[1]);
                fe->bhs[1] = nullptr;
                fe->nr_bhs = 1;
            }
        } else if (fe->nr_bhs != 2 || fe->bhs[1]->b_blocknr != blocknr + 1) {
            return false;
        }
    }
    fat_ent_point(sbi, bits, fe, offset);
    return true;
}

static inline __attribute__((always_inline)) int fat_ent_fetch_in(inode *ino, int bits, fat_ent_cursor *fe,
                                                                  int entry) {
    super_block *sb = ino->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    const fat_ent_ops *ops = sbi->fatent_ops;
    if (!fat_valid_cluster(sbi, (u32)entry)) {
        fat_ent_release(fe);
        fat_fs_error(sb, "invalid access to FAT (entry 0x%08x)", entry);
        return -EIO;
    }
    fe->entry = entry;
    u64 blocknr;
    int offset;
    fat_ent_locate(sb, ops, entry, &blocknr, &offset);
    if (!fat_ent_cached(sb, bits, fe, blocknr, offset)) {
        fat_ent_release(fe);
        int err = ops->read(sb, fe, blocknr, offset);
        if (err)
            return err;
    }
    return fat_ent_get(sbi, bits, fe);
}

int fat_ent_fetch(inode *ino, fat_ent_cursor *fe, int entry) {
    return fat_ent_fetch_in(ino, MSDOS_SB(ino->i_sb)->fat_bits, fe, entry);
}

static inline __attribute__((always_inline)) int fat_ent_next(fat_volume *sbi, int bits, fat_ent_cursor *fe) {
    if (bits == 16)
        return fat16_cursor_next(fe);
    if (bits == 32)
        return fat32_cursor_next(fe);
    return sbi->fatent_ops->next(fe);
}

// The run on through the FAT16 or FAT32 entries after p in its block, up to
// end: each entry the cluster after *cluster and below lim, at most max in
// all counted by *n (below max on entry, and *cluster below lim). True when
// the block's end came first. In a run each entry is one more than the last,
// so the run's room, the block's entries left and the clusters left below
// lim bound the steps before the loop, which tests each entry once; the
// entries lie aligned in the block.
template <typename T>
static inline __attribute__((always_inline)) bool fat_run_in_block(const u8 *p, const u8 *end, u32 mask,
                                                                   u32 lim, int *cluster, int *n, int max) {
    const T *q = (const T *)p;
    const u32 left = (u32)((const T *)end - q) - 1;
    u32 steps = min((u32)(max - *n), lim - 1 - (u32)*cluster);
    const bool to_end = left < steps;
    if (to_end)
        steps = left;
    // The cluster each entry must hold, one past the last in the run.
    const u32 first = (u32)*cluster + 1;
    u32 want = first;
    for (u32 k = steps; k; k--, want++) {
        q++;
        if (((sizeof(T) == 2 ? le16_to_cpu(*q) : le32_to_cpu(*q)) & mask) != want)
            break;
    }
    *cluster = (int)(want - 1);
    *n += (int)(want - first);
    return to_end && want - first == steps;
}

int fat_ent_run(inode *ino, int cluster, int max) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    const int bits = sbi->fat_bits;
    fat_ent_cursor fe = {};
    int n = 0;
    if (max > 0 && fat_valid_cluster(sbi, (u32)cluster)) {
        // An entry at the end-of-chain values or above ends the run, as
        // does one outside the volume.
        u32 lim = sbi->max_cluster;
        if (bits == 16 && lim > 0xfff7)
            lim = 0xfff7;
        else if (bits == 32 && lim > 0x0ffffff7)
            lim = 0x0ffffff7;
        int nr = fat_ent_fetch_in(ino, bits, &fe, cluster);
        while (nr == cluster + 1 && (u32)nr < lim) {
            cluster = nr;
            if (++n == max)
                break;
            if (bits == 16 || bits == 32) {
                // The entries after it in the block the cursor holds, in a
                // loop of their own; the next block through the fetch.
                const u8 *end = (const u8 *)fe.bhs[0]->b_addr + fe.bhs[0]->b_size;
                bool more = bits == 16 ? fat_run_in_block<u16>((const u8 *)fe.u.ent16_p, end, 0xffff, lim,
                                                               &cluster, &n, max)
                                       : fat_run_in_block<u32>((const u8 *)fe.u.ent32_p, end, 0x0fffffff,
                                                               lim, &cluster, &n, max);
                if (!more)
                    break;
            } else if (fat_ent_next(sbi, bits, &fe)) {
                nr = fat_ent_get(sbi, bits, &fe);
                continue;
            }
            nr = fat_ent_fetch(ino, &fe, cluster);
        }
    }
    fat_ent_release(&fe);
    return n;
}

// The copies' buffers of changed FAT blocks whose copy failed or was
// skipped, those cached, marked behind their blocks. Under the buffer's
// lock, as a whole copy clears the mark, so that a copy made before the
// change cannot clear it after.
static __attribute__((noinline, cold)) void fat_mirrors_behind(super_block *sb, buffer_head *const *bhs, int nr) {
    fat_volume *sbi = MSDOS_SB(sb);
    for (int copy = 1; copy < sbi->fats; copy++) {
        for (int n = 0; n < nr; n++) {
            const u32 blocknr = (u32)bhs[n]->b_blocknr + (u32)copy * sbi->fat_length;
            buffer_head *c = __find_get_block(sb->s_bdev, blocknr, (unsigned)sb->s_blocksize);
            if (!c)
                continue;
            lock_buffer(c);
            __atomic_fetch_or(&c->b_state, 1u << FAT_BH_BEHIND, __ATOMIC_RELAXED);
            unlock_buffer(c);
            brelse(c);
        }
    }
}

// Up to date and not behind its block (FAT_BH_BEHIND).
static inline __attribute__((always_inline)) bool fat_mirror_current(const buffer_head *c) {
    const u32 bits = 1u << FAT_BH_BEHIND | 1u << BHS_UPTODATE;
    return (READ_ONCE(c->b_state) & bits) == 1u << BHS_UPTODATE;
}

// Copy `copy` of a changed FAT block: taken without reading, copied whole,
// up to date and dirty against the FAT inode, written at once on a
// synchronous mount. keep, when given, holds a referenced copy's buffer
// that serves again while it is the block wanted, and takes the new one.
// async: the caller found the mount not synchronous, which needs no test.
static inline __attribute__((always_inline)) int fat_mirror_block(super_block *sb, fat_volume *sbi, buffer_head *bh,
                                                                  int copy, buffer_head **keep = nullptr,
                                                                  bool async = false) {
    // A FAT block's copies lie below 2^32, as the volume's blocks do.
    const u32 blocknr = (u32)bh->b_blocknr + (u32)copy * sbi->fat_length;
    buffer_head *c = keep ? *keep : nullptr;
    if (!c || (u32)c->b_blocknr != blocknr) {
        c = __getblk(sb->s_bdev, blocknr, (unsigned)sb->s_blocksize);
        if (!c)
            return -ENOMEM;
        if (keep) {
            brelse(*keep);
            *keep = c;
        }
    }
    lock_buffer(c);
    memcpy(c->b_addr, bh->b_addr, sb->s_blocksize);
    if (!fat_mirror_current(c)) {
        set_buffer_uptodate(c);
        __atomic_fetch_and(&c->b_state, ~(1u << FAT_BH_BEHIND), __ATOMIC_RELAXED);
    }
    unlock_buffer_in_line(c);
    mark_buffer_dirty_inode_in_line(c, sbi->fat_inode);
    int err = 0;
    if (!async && (sb->s_flags & MS_SYNCHRONOUS))
        err = sync_dirty_buffer(c);
    if (!keep)
        brelse(c);
    return err;
}

// A failure marks every block's copies behind, those it skipped with it.
int fat_copy_to_mirrors(super_block *sb, buffer_head **bhs, int nr) {
    fat_volume *sbi = MSDOS_SB(sb);
    for (int copy = 1; copy < sbi->fats; copy++) {
        for (int n = 0; n < nr; n++) {
            int err = fat_mirror_block(sb, sbi, bhs[n], copy);
            if (err) {
                fat_mirrors_behind(sb, bhs, nr);
                return err;
            }
        }
    }
    return 0;
}

// The changed buffers' write, when it fails, skips their copy: the copies
// are marked behind.
static int fat_write_or_behind(super_block *sb, buffer_head **bhs, int nr) {
    int err = fat_write_buffers_wait(bhs, nr);
    if (err)
        fat_mirrors_behind(sb, bhs, nr);
    return err;
}

// The cursor's buffers into the other copies: one buffer and two copies,
// the common case, in line. A FAT16 or FAT32 cursor holds one buffer.
static inline __attribute__((always_inline)) int fat_mirror_cursor(super_block *sb, fat_volume *sbi, int bits,
                                                                   fat_ent_cursor *fe,
                                                                   buffer_head **keep = nullptr,
                                                                   bool async = false) {
    if (sbi->fats == 2 && (bits != 12 || fe->nr_bhs == 1)) {
        int err = fat_mirror_block(sb, sbi, fe->bhs[0], 1, keep, async);
        if (unlikely(err))
            fat_mirrors_behind(sb, fe->bhs, 1);
        return err;
    }
    return fat_copy_to_mirrors(sb, fe->bhs, fe->nr_bhs);
}

// The two FAT16 or FAT32 entries from the cursor's on, the only ones
// changed in its block since the block's last copy, into the other FAT: an
// append's link and the claim it links to, the claim's copy left to the
// link. When keep holds the copy's buffer up to date and not behind, as
// the last copy of this block left it, equal to the block but for these
// entries, the entries alone are copied; else the block whole, as
// fat_mirror_cursor copies it. The mount is not synchronous.
static inline __attribute__((always_inline)) int fat_mirror_pair(super_block *sb, fat_volume *sbi, int bits,
                                                                 fat_ent_cursor *fe, buffer_head **keep) {
    buffer_head *bh = fe->bhs[0], *c = *keep;
    // A kept buffer was kept by fat_mirror_cursor's copy of two FATs.
    if (likely(c && (u32)c->b_blocknr == (u32)bh->b_blocknr + sbi->fat_length &&
               fat_mirror_current(c))) {
        const unsigned off = (unsigned)((u8 *)fe->u.ent16_p - (u8 *)bh->b_addr);
        lock_buffer(c);
        if (bits == 16) {
            const u16 *from = (const u16 *)((u8 *)bh->b_addr + off);
            u16 *to = (u16 *)((u8 *)c->b_addr + off);
            to[0] = from[0];
            to[1] = from[1];
        } else {
            const u32 *from = (const u32 *)((u8 *)bh->b_addr + off);
            u32 *to = (u32 *)((u8 *)c->b_addr + off);
            to[0] = from[0];
            to[1] = from[1];
        }
        unlock_buffer_in_line(c);
        mark_buffer_dirty_inode_in_line(c, sbi->fat_inode);
        return 0;
    }
    return fat_mirror_cursor(sb, sbi, bits, fe, keep, true);
}

int fat_write_buffers_wait(buffer_head **bhs, int nr) {
    int err = 0;
    ll_rw_block(FAT_SWRITE, nr, bhs);
    for (int i = 0; i < nr; i++) {
        wait_on_buffer(bhs[i]);
        if (buffer_eopnotsupp(bhs[i])) {
            clear_buffer_eopnotsupp(bhs[i]);
            err = -EOPNOTSUPP;
        } else if (!err && !buffer_uptodate(bhs[i])) {
            err = -EIO;
        }
    }
    return err;
}

// sb, sbi and bits are the volume's, loaded once by the caller; async as
// fat_mirror_block's.
static inline __attribute__((always_inline)) int fat_ent_store_in(super_block *sb, fat_volume *sbi, int bits,
                                                                  fat_ent_cursor *fe, int value, int wait,
                                                                  buffer_head **mirror = nullptr,
                                                                  bool async = false) {
    fat_ent_put(sbi, bits, fe, value);
    if (wait) {
        int err = fat_write_or_behind(sb, fe->bhs, fe->nr_bhs);
        if (err)
            return err;
    }
    return fat_mirror_cursor(sb, sbi, bits, fe, mirror, async);
}

int fat_ent_store(inode *ino, fat_ent_cursor *fe, int value, int wait) {
    super_block *sb = ino->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    return fat_ent_store_in(sb, sbi, sbi->fat_bits, fe, value, wait);
}

// An append's link stored in the cursor's entry, whose write or copy then
// failed: the entry back to the chain's end, written and copied as the
// inode's changes are, so that no entry leads into the cluster the caller
// frees. A block whose write failed still holds the newest FAT, and is up
// to date again for the change. The link's error is the one told.
static __attribute__((noinline, cold)) void fat_relink_undo(inode *ino, fat_ent_cursor *fe) {
    super_block *sb = ino->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    for (int i = 0; i < fe->nr_bhs; i++) {
        buffer_head *bh = fe->bhs[i];
        if (!buffer_uptodate(bh) && buffer_write_io_error(bh)) {
            lock_buffer(bh);
            set_buffer_uptodate(bh);
            unlock_buffer(bh);
        }
    }
    fat_ent_store_in(sb, sbi, sbi->fat_bits, fe, (int)FAT_ENT_EOF, fat_needs_sync(ino));
}

// The entry a claim at the hint took and its byte offset in its block.
struct fat_claim_place {
    int entry;
    u32 offset;
};

// fat_ent_fetch of entry and, when it reads, fat_ent_store of value there:
// the store's result or the fetch's error, after which value is not in the
// entry: a failed store is undone. In line in the append, its one user.
// pending: the cursor's block is changed but not yet marked dirty nor
// copied into the other FATs, which the store does when the entry is in
// that block; it is marked and copied before the cursor leaves it.
static inline __attribute__((always_inline)) int fat_ent_relink(inode *ino, super_block *sb, fat_volume *sbi,
                                                                int bits, fat_ent_cursor *fe, int entry,
                                                                int value, int wait,
                                                                buffer_head **mirror = nullptr,
                                                                bool pending = false, bool async = false,
                                                                bool held_full = false,
                                                                const fat_claim_place *claimed = nullptr) {
    // The entry before the FAT16 or FAT32 one the cursor is on, in the same
    // block, as an append's link finds it after the claim: the pointer
    // stepped back, with no locate. held_full: the cursor holds its block,
    // as the claim left it; claimed, when given, tells its entry and where
    // it lies in the block, as the claim at the hint found them.
    const int at = claimed ? claimed->entry : fe->entry;
    const bool after_first = claimed ? claimed->offset != 0
                                     : (uintptr_t)fe->u.ent16_p > (uintptr_t)fe->bhs[0]->b_addr;
    if (bits != 12 && (held_full || fe->nr_bhs) && entry == at - 1 && entry >= FAT_START_ENT && after_first) {
        fe->entry = entry;
        if (bits == 16)
            fe->u.ent16_p--;
        else
            fe->u.ent32_p--;
        // The claim's entry, after this one, is the other change the
        // block's copy waits for.
        if (pending && async && !wait && mirror) {
            fat_ent_put(sbi, bits, fe, value);
            int err = fat_mirror_pair(sb, sbi, bits, fe, mirror);
            if (unlikely(err))
                fat_relink_undo(ino, fe);
            return err;
        }
    } else {
        if (pending) {
            fat_cursor_dirty(fe);
            int err = fat_mirror_cursor(sb, sbi, bits, fe, mirror, async);
            if (err)
                return err;
        }
        int ret = fat_ent_fetch_in(ino, bits, fe, entry);
        if (ret < 0)
            return ret;
    }
    int err = fat_ent_store_in(sb, sbi, bits, fe, value, wait, mirror, async);
    if (unlikely(err))
        fat_relink_undo(ino, fe);
    return err;
}

// The appended cluster's index in the file against the clusters its block
// count gives before the append.
static inline void fat_check_clusters(inode *ino, super_block *sb, int new_fclus, u32 clusters) {
    if (unlikely((u32)new_fclus != clusters)) {
        fat_fs_error(sb, "clusters badly computed (%d != %llu)", new_fclus, (unsigned long long)clusters);
        fat_cache_forget_all(ino);
    }
}

// A first cluster set as the inode's start, whose store then failed: the
// start back to none, stored again, so that the entry leads into no
// cluster the caller frees.
static __attribute__((noinline, cold)) void fat_start_undo(inode *ino) {
    fat_inode_rec *fi = MSDOS_I(ino);
    fi->i_start = fi->i_logstart = 0;
    if (fat_sync_inode(ino))
        mark_inode_dirty(ino);
}

// sync: whether the inode needs synchronous writes, the mount's flag among
// its tests; sb, sbi and bits the volume's. pending: held's block, changed by the claim, is still to be
// marked dirty and copied into the other FATs. held_full: held holds its block, as a claim
// that succeeded leaves it.
static inline __attribute__((always_inline)) int fat_chain_append_in(inode *ino, super_block *sb, fat_volume *sbi,
                                                                     int bits, int new_dclus, int nr_cluster,
                                                                     fat_ent_cursor *held, bool sync,
                                                                     bool pending = false, bool held_full = false,
                                                                     const fat_claim_place *claimed = nullptr) {
    fat_inode_rec *fi = MSDOS_I(ino);
    const int shift = sbi->cluster_bits - 9;
    // The file's clusters by its block count, which the link leaves as it
    // is; a FAT file's block count, below 2^23, fits in its low word.
    const u32 blocks = (u32)ino->i_blocks, clusters = blocks >> shift;
    int new_fclus;
    if (fi->i_start) {
        int fclus, dclus, ret;
        // The last cluster the last append left, while the chain is as it
        // left it and the file's block count agrees; else the walk to the end.
        // The last append's cluster agrees with the block count; the walk's,
        // tested with it, is checked against it once the link is made.
        if (fi->append_id == READ_ONCE(fi->cache_valid_id) && (u32)fi->append_fclus + 1 == clusters) {
            fclus = fi->append_fclus;
            dclus = fi->append_dclus;
        } else {
            // Its own pair, so that the usual one stays in registers.
            int f, d;
            ret = fat_get_cluster(ino, (int)FAT_ENT_EOF, &f, &d);
            if (ret < 0)
                return ret;
            fclus = f;
            dclus = d;
        }
        new_fclus = fclus + 1;
        if (held) {
            ret = fat_ent_relink(ino, sb, sbi, bits, held, dclus, new_dclus, sync, &fi->grow_mirror, pending,
                                 !sync, held_full, claimed);
        } else {
            fat_ent_cursor local = {};
            ret = fat_ent_relink(ino, sb, sbi, bits, &local, dclus, new_dclus, sync);
            fat_ent_release(&local);
        }
        if (ret < 0)
            return ret;
        fat_check_clusters(ino, sb, new_fclus, clusters);
    } else {
        if (pending) {
            fat_cursor_dirty(held);
            int ret = fat_mirror_cursor(sb, sbi, bits, held, &fi->grow_mirror, !sync);
            if (ret)
                return ret;
        }
        fi->i_start = fi->i_logstart = new_dclus;
        if (S_ISDIR(ino->i_mode) && fat_dir_sync(ino)) {
            int ret = fat_sync_inode(ino);
            if (ret) {
                fat_start_undo(ino);
                return ret;
            }
        } else {
            mark_inode_dirty(ino);
        }
        new_fclus = 0;
        fat_check_clusters(ino, sb, new_fclus, clusters);
    }
    // At most 4 clusters of at most 128 blocks, added to the low word, the
    // high word being 0 (big-endian: the second).
    ((u32 *)&ino->i_blocks)[1] = blocks + ((u32)nr_cluster << shift);
    fi->append_id = nr_cluster == 1 ? READ_ONCE(fi->cache_valid_id) : 0;
    fi->append_fclus = new_fclus;
    fi->append_dclus = new_dclus;
    return 0;
}

int fat_chain_append(inode *ino, int new_dclus, int nr_cluster, fat_ent_cursor *held) {
    super_block *sb = ino->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    return fat_chain_append_in(ino, sb, sbi, sbi->fat_bits, new_dclus, nr_cluster, held, fat_needs_sync(ino));
}

// The changed FAT buffers of an allocation or a free, each once.
#define FAT_BH_BATCH 8
struct fat_bh_list {
    buffer_head *bhs[FAT_BH_BATCH];
    int nr = 0;
    void release() {
        for (int i = 0; i < nr; i++)
            brelse(bhs[i]);
        nr = 0;
    }
    bool fits(const fat_ent_cursor *fe) const {
        int more = 0;
        for (int i = 0; i < fe->nr_bhs; i++)
            more += !has(fe->bhs[i]);
        return nr + more <= FAT_BH_BATCH;
    }
    bool has(const buffer_head *bh) const {
        for (int i = 0; i < nr; i++)
            if (bhs[i] == bh)
                return true;
        return false;
    }
    void collect(const fat_ent_cursor *fe) {
        for (int i = 0; i < fe->nr_bhs; i++)
            if (!has(fe->bhs[i])) {
                get_bh(fe->bhs[i]);
                bhs[nr++] = fe->bhs[i];
            }
    }
};

// One cluster of a FAT16 or FAT32 volume claimed into fe at the entry
// after the next-free hint, where a file grown in order finds it free: no
// scan and no list, the block mirrored from the cursor. The cluster, a
// negative error (fe released), or -EAGAIN when that entry is taken, for
// the scan. sync: whether the inode needs synchronous writes; sb, sbi and
// bits (16 or 32) are the volume's. mirror false leaves the block's dirty
// mark and its copy into the other FATs to the caller.
static inline __attribute__((always_inline)) int fat_claim_at_hint(inode *ino, super_block *sb, fat_volume *sbi,
                                                                   int bits, fat_ent_cursor *fe, bool sync,
                                                                   bool mirror = true,
                                                                   fat_claim_place *place = nullptr) {
    int entry;
    {
        mutex_guard g(&sbi->fat_lock);
        // The free count, -1 when unknown, kept for its update below.
        const s32 free = sbi->free_clusters;
        if (free != -1 && sbi->free_clus_valid && free < 1) {
            fat_ent_release(fe);
            return -ENOSPC;
        }
        entry = (int)sbi->prev_free + 1;
        if (entry >= (int)sbi->max_cluster)
            entry = FAT_START_ENT;
        // A FAT16 or FAT32 entry, below 2^28: its byte offset fits in 32 bits.
        const u32 bytes = (u32)entry << sbi->fatent_shift;
        const int offset = (int)(bytes & (u32)(sb->s_blocksize - 1));
        const u64 blocknr = sbi->fat_start + (bytes >> sb->s_blocksize_bits);
        fe->entry = entry;
        if (place) {
            place->entry = entry;
            place->offset = (u32)offset;
        }
        if (!fat_ent_cached(sb, bits, fe, blocknr, offset)) {
            fat_ent_release(fe);
            buffer_head *bh = sbi->claim_bh;
            // The block the last claim read holds the entry after it but at
            // a block's end.
            if (bh && bh->b_blocknr == blocknr && buffer_uptodate(bh)) {
                get_bh(bh);
                fe->fat_inode = sbi->fat_inode;
                fe->bhs[0] = bh;
                fe->nr_bhs = 1;
                fat_ent_point(sbi, bits, fe, offset);
            } else {
                int err = fat1632_read_block(sb, fe, blocknr, offset);
                if (err)
                    return err;
                get_bh(fe->bhs[0]);
                sbi->claim_bh = fe->bhs[0];
                brelse(bh);
            }
        }
        if (fat_ent_get(sbi, bits, fe) != FAT_ENT_FREE) {
            fat_ent_release(fe);
            return -EAGAIN;
        }
        // A claim whose copy waits for the append leaves the block's dirty
        // mark to it as well: the link's mark serves both changes.
        if (mirror)
            fat_ent_put(sbi, bits, fe, (int)FAT_ENT_EOF);
        else if (bits == 16)
            fat16_set(fe, (int)FAT_ENT_EOF);
        else
            fat32_set(fe, (int)FAT_ENT_EOF);
        sbi->prev_free = (u32)entry;
        if (free != -1)
            sbi->free_clusters = free - 1;
        sb->s_dirt = 1;
    }
    int err = 0;
    if (sync)
        err = fat_write_or_behind(sb, fe->bhs, fe->nr_bhs);
    if (!err && mirror)
        err = fat_mirror_cursor(sb, sbi, bits, fe, &MSDOS_I(ino)->grow_mirror);
    if (err) {
        fat_ent_release(fe);
        fat_free_clusters(ino, entry);
        return err;
    }
    return entry;
}

// fat_claim_clusters past the hint: the scan from the next-free hint.
static __attribute__((noinline)) int fat_claim_scan(inode *ino, int *cluster, int nr_cluster,
                                                    fat_ent_cursor *held) {
    super_block *sb = ino->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    const fat_ent_ops *ops = sbi->fatent_ops;
    const int bits = sbi->fat_bits;
    fat_ent_cursor fe = {}, prev = {};
    fat_bh_list list;
    int err = 0, idx = 0;
    mutex_guard g(&sbi->fat_lock);
    if (sbi->free_clusters != -1 && sbi->free_clus_valid && sbi->free_clusters < nr_cluster)
        return -ENOSPC;
    int entry = (int)sbi->prev_free + 1;
    long left = (long)sbi->max_cluster - FAT_START_ENT;
    if (entry >= (int)sbi->max_cluster)
        entry = FAT_START_ENT;
    fe.fat_inode = sbi->fat_inode;
    while (left > 0 && idx < nr_cluster) {
        if (entry >= (int)sbi->max_cluster)
            entry = FAT_START_ENT;
        u64 blocknr;
        int offset;
        fat_ent_locate(sb, ops, entry, &blocknr, &offset);
        fe.entry = entry;
        if (!fat_ent_cached(sb, bits, &fe, blocknr, offset)) {
            fat_ent_release(&fe);
            err = ops->read(sb, &fe, blocknr, offset);
            if (err)
                goto out;
        }
        do {
            if (fat_ent_get(sbi, bits, &fe) == FAT_ENT_FREE) {
                fat_ent_put(sbi, bits, &fe, (int)FAT_ENT_EOF);
                if (idx)
                    fat_ent_put(sbi, bits, &prev, fe.entry);
                // At most 4 entries' blocks, 2 each on FAT12: the list holds them.
                list.collect(&fe);
                sbi->prev_free = (u32)fe.entry;
                if (sbi->free_clusters != -1)
                    sbi->free_clusters--;
                sb->s_dirt = 1;
                cluster[idx++] = fe.entry;
                if (idx == nr_cluster)
                    goto out;
                // prev keeps this entry's blocks for the next link.
                fat_ent_release(&prev);
                prev = fe;
                for (int i = 0; i < prev.nr_bhs; i++)
                    get_bh(prev.bhs[i]);
            }
            left--;
            entry++;
        } while (left > 0 && entry < (int)sbi->max_cluster && ops->next(&fe));
        // The cursor moves on to the next block: its buffers stay with prev.
        fat_ent_release(&fe);
    }
    sbi->free_clusters = 0;
    sbi->free_clus_valid = 1;
    sb->s_dirt = 1;
    err = -ENOSPC;
out:
    g.unlock();
    fat_ent_release(&prev);
    if (!err) {
        if (fat_needs_sync(ino))
            err = fat_write_or_behind(sb, list.bhs, list.nr);
        if (!err)
            err = fat_copy_to_mirrors(sb, list.bhs, list.nr);
    }
    list.release();
    if (!err && held) {
        fat_ent_release(held);
        *held = fe;
    } else {
        fat_ent_release(&fe);
    }
    if (err && idx)
        fat_free_clusters(ino, cluster[0]);
    return err;
}

int fat_claim_clusters(inode *ino, int *cluster, int nr_cluster, fat_ent_cursor *held) {
    BUG_ON(nr_cluster < 1 || nr_cluster > FAT_MAX_CLAIM);
    super_block *sb = ino->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    const int bits = sbi->fat_bits;
    if (nr_cluster == 1 && held && bits != 12) {
        int got = fat_claim_at_hint(ino, sb, sbi, bits, held, fat_needs_sync(ino));
        if (got != -EAGAIN) {
            if (got < 0)
                return got;
            *cluster = got;
            return 0;
        }
    }
    return fat_claim_scan(ino, cluster, nr_cluster, held);
}

// fat_grow_cluster for a FAT of bits (12, 16 or 32) bits, which its
// entries' steps then need not test.
static inline __attribute__((always_inline)) int fat_grow_cluster_as(inode *ino, super_block *sb,
                                                                     fat_volume *sbi, int bits,
                                                                     fat_ent_cursor *fe,
                                                                     int *cluster) {
    // Whether the inode needs synchronous writes, tested once for the
    // claim's and the append's FAT blocks; only a regular file's mapping
    // grows a chain here.
    // The volume's records and width are held for the claim and the append
    // across the barriers of their atomics.
    const bool sync = fat_file_needs_sync(ino);
    // The growth's cursor is the inode's own: the append's test for one goes.
    if (!fe)
        __builtin_unreachable();
    int got = -EAGAIN, err;
    // The claim at the hint leaves its block's mirror copy to the append,
    // whose link most often changes the same block: one copy serves both
    // changes. Synchronous growth copies at each change.
    fat_claim_place place;
    if (bits != 12)
        got = fat_claim_at_hint(ino, sb, sbi, bits, fe, sync, sync, &place);
    // A claim is a cluster number, 2 or more, or a negative error. The
    // append after the claim at the hint knows where the claim lies.
    if (likely(got >= 0)) {
        err = fat_chain_append_in(ino, sb, sbi, bits, got, 1, fe, sync, !sync, true, &place);
    } else {
        if (got != -EAGAIN)
            return got;
        int scanned;
        err = fat_claim_scan(ino, &scanned, 1, fe);
        if (err)
            return err;
        got = scanned;
        err = fat_chain_append_in(ino, sb, sbi, bits, got, 1, fe, sync, false, true);
    }
    if (err) {
        fat_free_clusters(ino, got);
        return err;
    }
    *cluster = got;
    return 0;
}

// fat_grow_cluster_as for the volume's width.
static inline __attribute__((always_inline)) int fat_grow_cluster_in(inode *ino, super_block *sb,
                                                                     fat_volume *sbi, fat_ent_cursor *fe,
                                                                     int *cluster) {
    // FAT16 tested first: the usual width of a volume with files this size.
    const int bits = sbi->fat_bits;
    if (likely(bits == 16))
        return fat_grow_cluster_as(ino, sb, sbi, 16, fe, cluster);
    if (bits == 32)
        return fat_grow_cluster_as(ino, sb, sbi, 32, fe, cluster);
    return fat_grow_cluster_as(ino, sb, sbi, 12, fe, cluster);
}

int fat_grow_cluster(inode *ino, fat_ent_cursor *fe, int *cluster) {
    super_block *sb = ino->i_sb;
    return fat_grow_cluster_in(ino, sb, MSDOS_SB(sb), fe, cluster);
}

// The growth into the cluster after the one the last growth mapped into,
// iblock on: the cluster grown and its first n blocks, at most its own,
// taken, the growth's state left for the blocks after them. Its first
// block, or a negative error; bh, when given, mapped new to the n blocks.
static inline __attribute__((always_inline)) s64 fat_grow_next_cluster(inode *ino, u32 iblock, u32 n,
                                                                       u32 bytes, buffer_head *bh) {
    super_block *sb = ino->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    fat_inode_rec *fi = MSDOS_I(ino);
    int dclus;
    int err = fat_grow_cluster_in(ino, sb, sbi, &fi->grow_fe, &dclus);
    if (err)
        return err;
    const u32 per = sbi->sec_per_clus;
    const u32 phys = fat_clus_to_blknr(sbi, (u32)dclus);
    // At most a cluster's bytes.
    const loff_t allocated = fi->mmu_private + bytes;
    fi->mmu_private = allocated;
    if (bh) {
        bh->b_dev = sb->s_bdev;
        bh->b_blocknr = phys;
        __atomic_fetch_or(&bh->b_state, 1u << BHS_NEW | 1u << BHS_MAPPED, __ATOMIC_RELAXED);
        bh->b_size = bytes;
    }
    fi->grow_next = iblock + n;
    fi->grow_end = iblock + per;
    fi->grow_phys = phys + n;
    fi->grow_pos = (u32)allocated;
    // The append of the one cluster took the chain's id just now.
    fi->grow_id = fi->append_id;
    return phys;
}

int fat_map_next_cluster(inode *ino, u32 iblock, buffer_head *bh, unsigned long max_blocks) {
    const u32 per = MSDOS_SB(ino->i_sb)->sec_per_clus;
    const u32 n = max_blocks < per ? (u32)max_blocks : per;
    const s64 phys = fat_grow_next_cluster(ino, iblock, n, n << ino->i_blkbits, bh);
    return phys < 0 ? (int)phys : 0;
}

// A volume whose cluster is smaller than a page has no map_page (its
// files' operations are fat_aspace_ops_by_block): the page's blocks lie in
// the one cluster.
s64 fat_map_page_next_cluster(inode *ino, u32 iblock) {
    return fat_grow_next_cluster(ino, iblock, PAGE_SIZE >> ino->i_blkbits, PAGE_SIZE, nullptr);
}

int fat_free_clusters(inode *ino, int cluster) {
    super_block *sb = ino->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    const int bits = sbi->fat_bits;
    fat_ent_cursor fe = {};
    fat_bh_list list;
    int err = 0, first_cl = cluster;
    bool sync = sb->s_flags & MS_SYNCHRONOUS;
    mutex_lock(&sbi->fat_lock);
    do {
        cluster = fat_ent_fetch(ino, &fe, cluster);
        if (cluster < 0) {
            err = cluster;
            goto out;
        } else if (cluster == FAT_ENT_FREE) {
            fat_fs_error(sb, "%s: deleting FAT entry beyond EOF", __func__);
            err = -EIO;
            goto out;
        }
        // A run of contiguous clusters goes to the device as one discard.
        if (cluster != fe.entry + 1) {
            int nr = fe.entry - first_cl + 1;
            u64 start = fat_clus_to_blknr(sbi, (u32)first_cl);
            blkdev_issue_discard(sb->s_bdev, start << (sb->s_blocksize_bits - 9),
                                 ((u64)nr * sbi->sec_per_clus) << (sb->s_blocksize_bits - 9),
                                 GFP_NOFS, DISCARD_FL_BARRIER);
            first_cl = cluster;
        }
        fat_ent_put(sbi, bits, &fe, FAT_ENT_FREE);
        if (sbi->free_clusters != -1) {
            sbi->free_clusters++;
            sb->s_dirt = 1;
        }
        if (!list.fits(&fe)) {
            if (sync && (err = fat_write_or_behind(sb, list.bhs, list.nr)))
                goto out;
            if ((err = fat_copy_to_mirrors(sb, list.bhs, list.nr)))
                goto out;
            list.release();
        }
        list.collect(&fe);
    } while (cluster != (int)FAT_ENT_EOF);
    if (sync)
        err = fat_write_or_behind(sb, list.bhs, list.nr);
    if (!err)
        err = fat_copy_to_mirrors(sb, list.bhs, list.nr);
out:
    fat_ent_release(&fe);
    list.release();
    mutex_unlock(&sbi->fat_lock);
    return err;
}

int fat_count_free(super_block *sb) {
    fat_volume *sbi = MSDOS_SB(sb);
    const fat_ent_ops *ops = sbi->fatent_ops;
    mutex_guard g(&sbi->fat_lock);
    if (sbi->free_clusters != -1 && sbi->free_clus_valid)
        return 0;
    const u32 window = (128 * 1024) >> sb->s_blocksize_bits;
    u32 done = 0, ahead = 0;
    s32 free = 0;
    fat_ent_cursor fe = {};
    fe.fat_inode = sbi->fat_inode;
    int entry = FAT_START_ENT;
    while (entry < (int)sbi->max_cluster) {
        u64 blocknr;
        int offset;
        fat_ent_locate(sb, ops, entry, &blocknr, &offset);
        if (done == ahead) {
            u32 n = sbi->fat_length - done < window ? sbi->fat_length - done : window;
            for (u32 i = 0; i < n; i++)
                __breadahead(sb->s_bdev, blocknr + i, (unsigned)sb->s_blocksize);
            ahead += n ? n : 1;
        }
        fe.entry = entry;
        fat_ent_release(&fe);
        int err = ops->read(sb, &fe, blocknr, offset);
        if (err)
            return err;
        do {
            if (ops->get(&fe) == FAT_ENT_FREE)
                free++;
            entry++;
        } while (entry < (int)sbi->max_cluster && ops->next(&fe));
        done++;
    }
    fat_ent_release(&fe);
    sbi->free_clusters = free;
    sbi->free_clus_valid = 1;
    sb->s_dirt = 1;
    return 0;
}
