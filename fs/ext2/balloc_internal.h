// The block allocator's usual request in line, for the allocator
// (fs/ext2/balloc.cpp) and the append of the block map (fs/ext2/inode.cpp):
// a sequential writer's goal inside its window, claimed in the kept bitmap,
// with every other request the search's, out of line.
#pragma once

#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/ext2_fs.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>

#include "../fs_internal.h"

extern "C" {
// The allocator's out-of-line steps (fs/ext2/balloc.cpp).
u32 ext2_new_blocks_search(inode *ino, u32 goal, unsigned long *count, int *errp);
u32 ext2_new_one_search(inode *ino, u32 goal, int *errp);
bool ext2_window_group_find(super_block *sb, ext2_alloc_state *a, u32 start, u32 end);
buffer_head *ext2_group_bitmap_keep(super_block *sb, unsigned group, ext3_group_desc *gdp);
void ext2_report_system_zone(super_block *sb, u32 b, unsigned long n);
void ext2_report_past_count(super_block *sb, u32 b, u32 blocks, unsigned group);
}

// The block holding group's descriptor, or null for a group past the
// count or a descriptor block not loaded.
__attribute__((always_inline)) static inline buffer_head *group_desc_block(const ext2_volume *sbi,
                                                                         unsigned group) {
    if (group >= sbi->s_groups_count)
        return nullptr;
    return sbi->s_group_desc[group >> sbi->s_desc_per_block_bits];
}

// Group's descriptor in its block.
__attribute__((always_inline)) static inline ext3_group_desc *group_desc_in(const ext2_volume *sbi,
                                                                          buffer_head *bh, unsigned group) {
    return (ext3_group_desc *)(bh->b_addr + (group & (sbi->s_desc_per_block - 1)) * EXT3_DESC_SIZE);
}

static inline void bitmap_written(super_block *sb, buffer_head *bh) {
    mark_buffer_dirty_inline(bh);
    if (sb->s_flags & MS_SYNCHRONOUS)
        sync_dirty_buffer(bh);
}

__attribute__((always_inline)) static inline void ext2_group_free_blocks_adjust(super_block *sb, ext2_volume *sbi,
                                                                         unsigned group, ext3_group_desc *gdp,
                                                                         buffer_head *bh, long n) {
    spinlock_t *lock = &sbi->s_blockgroup_lock.lock;
    spin_lock(lock);
    gdp->bg_free_blocks_count = cpu_to_le16((u16)(le16_to_cpu(gdp->bg_free_blocks_count) + n));
    spin_unlock(lock);
    sb->s_dirt = 1;
    mark_buffer_dirty_inline(bh);
}

static inline bool window_empty(const ext2_rsv_window *w) { return w->rsv_end == 0; }

static inline bool may_use_reserved(ext2_volume *sbi) {
    if ((u64)sbi->s_freeblocks_counter >= (u64)sbi->s_r_blocks + 1)
        return true;
    return capable(PRIV_RESOURCES) || sbi->s_resuid == current_fsuid() ||
           (sbi->s_resgid && in_group_p(sbi->s_resgid));
}

// Whether the run [b, b + n) touches the group's bitmaps or inode table.
__attribute__((always_inline)) static inline bool in_system_zone(ext2_volume *sbi, ext3_group_desc *gdp, u32 b,
                                                                 u32 n) {
    u32 last = b + n - 1, bb = le32_to_cpu(gdp->bg_block_bitmap), ib = le32_to_cpu(gdp->bg_inode_bitmap);
    u32 it = le32_to_cpu(gdp->bg_inode_table), it_last = it + sbi->s_itb_per_group - 1;
    // A bitmap block lies in the run when its distance from b is under n;
    // the table meets the run when each starts no later than the other ends.
    return bb - b <= last - b || ib - b <= last - b || (b <= it_last && it <= last);
}

// The allocation's end once n blocks from b are claimed in group's bitmap:
// the group's and the volume's free counts lowered, the bitmap (if any: the
// fast path's kept one is done with) written and released, the inode's
// bytes cut to the blocks got; b answered. One: the one block's request,
// whose caller reads neither the count nor the error of a block answered.
template <bool One = false>
__attribute__((always_inline)) static inline u32 alloc_commit(inode *ino, super_block *sb, ext2_volume *sbi,
                                                              unsigned group, ext3_group_desc *gdp,
                                                              buffer_head *gdp_bh, buffer_head *bitmap, u32 b,
                                                              unsigned long n, unsigned long asked,
                                                              unsigned long *count, int *errp) {
    ext2_group_free_blocks_adjust(sb, sbi, group, gdp, gdp_bh, -(long)n);
    sbi->s_freeblocks_counter -= n;
    if (bitmap) {
        bitmap_written(sb, bitmap);
        brelse(bitmap);
    }
    if (One)
        return b;
    *errp = 0;
    if (asked > n)
        inode_sub_bytes(ino, (loff_t)(asked - n) << sb->s_blocksize_bits);
    *count = n;
    return b;
}

// new_blocks_fast's claim and commit in the group the goal lies in, from
// its first block gfirst, its descriptor gdp in gdp_bh and the volume's
// block count. Clear: the run lies below the window's clear bound, inside
// the volume and past the group's own blocks, and takes neither test.
template <bool One, bool Clear>
__attribute__((always_inline)) static inline u32
new_blocks_claim(inode *ino, super_block *sb, ext2_volume *sbi, ext2_alloc_state *a, u32 goal, unsigned long asked,
                 unsigned long *count, int *errp, unsigned group, u32 gfirst, ext3_group_desc *gdp,
                 buffer_head *gdp_bh, u32 blocks) {
    auto search = [&](u32 from) __attribute__((always_inline)) {
        return One ? ext2_new_one_search(ino, from, errp) : ext2_new_blocks_search(ino, from, count, errp);
    };
    ext2_rsv_window *w = &a->rsv_window_node;
    const long g_goal = (long)(goal - gfirst);
    if (!le16_to_cpu(gdp->bg_free_blocks_count))
        return search(goal);
    // The kept bitmap's bits claimed with interrupts off, so that no other
    // task's allocation replaces it meanwhile: no reference is needed for a
    // bitmap that stays dirty and up to date, which write-back cannot clean
    // while interrupts are off. One that still has to be marked so, or
    // written at once, is held for that.
    buffer_head *held = nullptr;
    unsigned long n = 1;
    bool claimed = false, kept = false;
    // The goal's bit and those after it asked for, up to the window's end,
    // claimed in map while each is free.
    // Plain: interrupts are off on the one processor, so no other task
    // touches the map meanwhile and each bit takes a plain update.
    auto claim = [&](u8 *map, bool plain) __attribute__((always_inline)) {
        auto take = [&](unsigned long i) __attribute__((always_inline)) {
            return plain ? ext2_bit_test_set_plain(map, i) : ext2_bit_test_set(map, i);
        };
        if (take((unsigned long)g_goal))
            return;
        claimed = true;
        const long end = min((long)(w->rsv_end - gfirst) + 1, (long)sbi->s_blocks_per_group);
        while (n < asked && g_goal + (long)n < end && !take((unsigned long)(g_goal + (long)n)))
            n++;
    };
    {
        irq_off_guard g;
        buffer_head *bh = sbi->s_kept_bitmap;
        if (likely(bh && sbi->s_kept_bitmap_group == group && buffer_uptodate(bh))) {
            kept = true;
            claim((u8 *)bh->b_addr, true);
            constexpr u32 both = 1u << BHS_UPTODATE | 1u << BHS_DIRTY;
            if (likely(claimed) &&
                unlikely((READ_ONCE(bh->b_state) & both) != both || (sb->s_flags & MS_SYNCHRONOUS))) {
                get_bh(bh);
                held = bh;
            }
        }
    }
    if (unlikely(!kept)) {
        // The group's bitmap loaded and kept, the goal's bit tried there.
        buffer_head *bitmap = ext2_group_bitmap_keep(sb, group, gdp);
        if (!bitmap)
            return search(goal);
        claim((u8 *)bitmap->b_addr, false);
        if (claimed)
            held = bitmap;
        else
            brelse(bitmap);
    }
    if (!claimed)
        return search(goal);
    w->rsv_alloc_hit += (u32)n;
    if (!Clear && goal + (u32)n - 1 >= a->win_clear_below && in_system_zone(sbi, gdp, goal, (u32)n)) {
        ext2_report_system_zone(sb, goal, n);
        // The claimed bits stay set: the group's own blocks are in use; the
        // search goes on from the group's start.
        brelse(held);
        return search(gfirst);
    }
    // The charge in whole sectors: a block is 1 to 4 KiB and the request
    // lies inside one group's window, so it fits a word and leaves the
    // inode's odd bytes alone.
    {
        const u32 sectors = One ? sbi->s_block_sectors : (u32)asked << (sb->s_blocksize_bits - 9);
        spin_guard ig(&ino->i_lock);
        ino->i_blocks += sectors;
    }
    // The one block's caller marks the inode dirty once it maps the block.
    if (!One)
        ext2_mark_inode_dirty_inline(ino, I_DIRTY);
    if (!Clear && goal + n - 1 >= blocks) {
        ext2_report_past_count(sb, goal, blocks, group);
        inode_sub_bytes(ino, (loff_t)asked << sb->s_blocksize_bits);
        brelse(held);
        *errp = -ENOSPC;
        return 0;
    }
    return alloc_commit<One>(ino, sb, sbi, group, gdp, gdp_bh, held, goal, n, asked, count, errp);
}

// A sequential writer's usual request: the goal's run inside its window,
// the goal's bit free in its group's bitmap, claimed and counted as the
// search would, with no search; any other case is the search's. A run
// inside the blocks the window's group is known clear below takes no test
// of the volume's bounds or the group's own blocks.
// One: the one block's request, with no count (count null), which answers
// a block with *errp left alone, for an inode whose allocation state a is
// (a not null).
template <bool One>
__attribute__((always_inline)) static inline u32 new_blocks_fast(inode *ino, super_block *sb, ext2_alloc_state *a,
                                                                 u32 goal, unsigned long *count, int *errp) {
    auto search = [&](u32 from) __attribute__((always_inline)) {
        return One ? ext2_new_one_search(ino, from, errp) : ext2_new_blocks_search(ino, from, count, errp);
    };
    ext2_volume *sbi = EXT2_SB(sb);
    // An empty window ends at 0, below the one block's goal, which the
    // bounds' test below sends to the search.
    if ((!One && !a) || !(a->rsv_window_node.rsv_goal_size & 0xFFFF) || (!One && window_empty(&a->rsv_window_node)))
        return search(goal);
    ext2_rsv_window *w = &a->rsv_window_node;
    const unsigned long asked = One ? 1 : *count;
    const u32 rsv_start = w->rsv_start, rsv_end = w->rsv_end;
    if (goal < rsv_start || goal + (u32)asked - 1 > rsv_end || !may_use_reserved(sbi))
        return search(goal);
    if (unlikely(a->win_start != rsv_start) && !ext2_window_group_find(sb, a, rsv_start, rsv_end))
        return search(goal);
    if (likely(goal + (u32)asked - 1 < a->win_clear_below))
        return new_blocks_claim<One, true>(ino, sb, sbi, a, goal, asked, count, errp, a->win_group, a->win_first,
                                           a->win_gdp, a->win_gdp_bh, ~0u);
    ext3_super_block *es = sbi->s_es;
    const u32 first_data = le32_to_cpu(es->s_first_data_block);
    const u32 blocks = le32_to_cpu(es->s_blocks_count);
    if (goal < first_data || goal >= blocks)
        return search(goal);
    const u32 per = sbi->s_blocks_per_group;
    const unsigned group = (goal - first_data) / per;
    // A group past the count or a descriptor block not loaded is the
    // search's to report.
    buffer_head *gdp_bh = group_desc_block(sbi, group);
    if (!gdp_bh)
        return search(goal);
    return new_blocks_claim<One, false>(ino, sb, sbi, a, goal, asked, count, errp, group, first_data + group * per,
                                        group_desc_in(sbi, gdp_bh, group), gdp_bh, blocks);
}

// One block near goal (above 0) for ino, on sb, whose allocation state a
// (not null) is: the block, or 0 with the error in *errp, which a block answered may
// leave alone. The caller marks the inode dirty once it maps the block.
__attribute__((always_inline)) static inline u32 ext2_new_block_in_line(inode *ino, super_block *sb,
                                                                        ext2_alloc_state *a, u32 goal, int *errp) {
    // Above 0, as the caller's contract says: the compiler may then pass
    // over the failure's test for a block the usual road answers.
    __builtin_assume(goal != 0);
    return new_blocks_fast<true>(ino, sb, a, goal, nullptr, errp);
}
