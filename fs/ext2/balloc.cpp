// ext2 block groups and blocks: descriptors, superblock copies, block
// bitmaps, allocating runs near a goal through per-file reservation
// windows, and freeing runs.
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/ext2_fs.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "../fs_internal.h"
#include "balloc_internal.h"

// Claims and frees blocks in ext2 block groups by setting and clearing bits in each group's
// bitmap. A request tries the goal's group first, then the other groups in turn, wrapping past the
// last. An inode with a reservation window claims only inside it; window_new places that window in
// a gap between those in the volume's red-black tree, under s_rsv_window_lock. Windows only steer
// allocations, and the atomic test-and-set of a bitmap bit decides who gets a block. Windows hold
// volume block numbers while bitmap positions count from the group's first block, so code between
// the two adds or subtracts that block.
extern "C" ext3_group_desc *ext2_get_group_desc(super_block *sb, unsigned group, buffer_head **bh) {
    ext2_volume *sbi = EXT2_SB(sb);
    buffer_head *b = group_desc_block(sbi, group);
    if (!b) {
        if (group >= sbi->s_groups_count)
            ext2_report_error(sb, "ext2_get_group_desc",
                              "block_group >= groups_count - block_group = %d, groups_count = %lu", (int)group,
                              (unsigned long)sbi->s_groups_count);
        else
            ext2_report_error(sb, "ext2_get_group_desc",
                              "Group descriptor not loaded - block_group = %d, group_desc = %lu, desc = %lu",
                              (int)group, (unsigned long)(group >> sbi->s_desc_per_block_bits),
                              (unsigned long)(group & (sbi->s_desc_per_block - 1)));
        return nullptr;
    }
    // The buffer is lent with no reference added: callers may mark it dirty after changing the
    // descriptor but must not release it.
    if (bh)
        *bh = b;
    return group_desc_in(sbi, b, group);
}
EXPORT_KSYM(ext2_get_group_desc);

// Multiplies up from b itself, so 1 is not counted as a power: 49 with 7 goes 7, 49 and matches,
// while 45 with 3 goes 27, 81 and does not.
static bool power_of(unsigned a, unsigned b) {
    unsigned n = b;
    while (n < a)
        n *= b;
    return n == a;
}

extern "C" int ext2_group_has_sb_copy(super_block *sb, unsigned group) {
    if (!(le32_to_cpu(EXT2_SB(sb)->s_es->s_feature_ro_compat) & EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER))
        return 1;
    if (group <= 1)
        return 1;
    // Powers of 3, 5 and 7 are odd, so even groups are settled without the loops. Group 15 gets
    // past this test but matches none of the three, so it has no copy.
    if (!(group & 1))
        return 0;
    return power_of(group, 3) || power_of(group, 5) || power_of(group, 7);
}
EXPORT_KSYM(ext2_group_has_sb_copy);

// Descriptor table copies go with superblock copies, so a group holds either all s_gdb_count
// blocks of the table or none.
extern "C" unsigned long ext2_group_gdt_copy_blocks(super_block *sb, unsigned group) {
    return ext2_group_has_sb_copy(sb, group) ? EXT2_SB(sb)->s_gdb_count : 0;
}
EXPORT_KSYM(ext2_group_gdt_copy_blocks);

// Adds up the descriptors' own counts rather than reading s_freeblocks_counter, which the
// allocator keeps separately.
extern "C" u64 ext2_sum_free_blocks(super_block *sb) {
    return ext2_sum_groups(sb, [](ext3_group_desc *gdp) { return le16_to_cpu(gdp->bg_free_blocks_count); });
}
EXPORT_KSYM(ext2_sum_free_blocks);

// The group's own bitmaps and inode table must be marked in use.
static void ext2_valid_block_bitmap(super_block *sb, ext3_group_desc *gdp, unsigned group, buffer_head *bh) {
    ext2_volume *sbi = EXT2_SB(sb);
    u32 first = ext2_group_first_block(sbi, group), bad = 0;
    u32 bb = le32_to_cpu(gdp->bg_block_bitmap), ib = le32_to_cpu(gdp->bg_inode_bitmap);
    u32 it = le32_to_cpu(gdp->bg_inode_table);
    // Bits count from the group's first block: with first 8193, a bitmap stored in block 8195 is
    // bit 2.
    if (!ext2_bit_test(bh->b_addr, bb - first))
        bad = bb;
    else if (!ext2_bit_test(bh->b_addr, ib - first))
        bad = ib;
    else {
        u32 rel = it - first;
        // A clear bit found before the end of the inode table means that some table block is
        // marked free.
        if (ext2_bit_next_zero(bh->b_addr, rel + sbi->s_itb_per_group, rel) < rel + sbi->s_itb_per_group)
            bad = it;
    }
    if (bad)
        ext2_report_error(sb, "ext2_valid_block_bitmap", "Invalid block bitmap - block_group = %d, block = %lu",
                          (int)group, (unsigned long)bad);
}

// The bitmap of a group whose descriptor the caller has found.
// A bitmap not yet up to date: read, and checked once read.
static __noinline buffer_head *group_bitmap_read(super_block *sb, unsigned group, ext3_group_desc *gdp,
                                                 buffer_head *bh) {
    // Another task may have finished the read since the caller's unlocked test. If not, this
    // leaves the buffer locked, as the read below needs.
    if (bh_uptodate_or_lock(bh))
        return bh;
    if (bh_submit_read(bh) < 0) {
        // The reference taken by __getblk is dropped here, so a caller that gets null has nothing
        // to release.
        brelse(bh);
        return nullptr;
    }
    // A mismatch is only reported, and the bitmap is still returned to the caller.
    ext2_valid_block_bitmap(sb, gdp, group, bh);
    return bh;
}


// In line for the allocator: the cached, up-to-date bitmap needs no call.
__attribute__((always_inline)) static inline buffer_head *group_bitmap_load(super_block *sb, unsigned group,
                                                                          ext3_group_desc *gdp) {
    buffer_head *bh = __getblk(sb->s_bdev, le32_to_cpu(gdp->bg_block_bitmap), (unsigned)sb->s_blocksize);
    if (!bh)
        return nullptr;
    if (buffer_uptodate(bh))
        return bh;
    return group_bitmap_read(sb, group, gdp, bh);
}

// The bitmap comes with a reference that the caller must drop with brelse; null means a missing
// descriptor or a failed read.
extern "C" buffer_head *ext2_block_bitmap_load(super_block *sb, unsigned group) {
    ext3_group_desc *gdp = ext2_get_group_desc(sb, group, nullptr);
    return gdp ? group_bitmap_load(sb, group, gdp) : nullptr;
}
EXPORT_KSYM(ext2_block_bitmap_load);

// The group's bitmap loaded and kept in the volume in place of the one kept
// before: the caller's reference and the volume's.
extern "C" __noinline buffer_head *ext2_group_bitmap_keep(super_block *sb, unsigned group, ext3_group_desc *gdp) {
    buffer_head *bh = group_bitmap_load(sb, group, gdp);
    if (!bh)
        return nullptr;
    ext2_volume *sbi = EXT2_SB(sb);
    buffer_head *old;
    {
        // The buffer and its group number must change together, since new_blocks_claim reads both
        // with interrupts off and would otherwise claim bits in the wrong group's map.
        irq_off_guard g;
        old = sbi->s_kept_bitmap;
        // The load's reference goes to the caller, so the volume needs one of its own, which is
        // dropped when the next bitmap replaces this one.
        get_bh(bh);
        sbi->s_kept_bitmap = bh;
        sbi->s_kept_bitmap_group = group;
    }
    brelse(old);
    return bh;
}

// Windows.

static ext2_rsv_window *window_of(rb_tree_node *n) { return container_of(n, ext2_rsv_window, rsv_node); }

static void window_map_dump(rb_tree_root *root, const char *fn) {
    printk("Block Allocation Reservation Windows Map (%s):\n", fn);
    ext2_rsv_window *prev = nullptr;
    for (rb_tree_node *n = rb_first(root); n; n = rb_next(n)) {
        ext2_rsv_window *w = window_of(n);
        printk("reservation window 0x%p start: %lu, end: %lu\n", w, (unsigned long)w->rsv_start,
               (unsigned long)w->rsv_end);
        if (w->rsv_start && w->rsv_start >= w->rsv_end)
            printk("Bad reservation %p (start >= end)\n", w);
        // Window ends are inclusive, so after a window ending at 107 the next may start at 108 but
        // not at 107.
        if (prev && prev->rsv_end >= w->rsv_start)
            printk("Bad reservation %p (prev->end >= start)\n", w);
        prev = w;
    }
    printk("Window map complete.\n");
}

// The caller holds s_rsv_window_lock. Only the new window's start is compared with the tree, so
// the caller must have chosen an end that lies before the next window; a start inside an existing
// window stops the kernel.
extern "C" void ext2_rsv_window_add(super_block *sb, ext2_rsv_window *rsv) {
    rb_tree_root *root = &EXT2_SB(sb)->s_rsv_window_root;
    rb_tree_node **p = &root->rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        ext2_rsv_window *w = window_of(parent);
        if (rsv->rsv_start < w->rsv_start) {
            p = &parent->rb_left;
        } else if (rsv->rsv_start > w->rsv_end) {
            p = &parent->rb_right;
        } else {
            window_map_dump(root, "ext2_rsv_window_add");
            BUG();
        }
    }
    rb_link_node(&rsv->rsv_node, parent, p);
    rb_insert_color(&rsv->rsv_node, root);
}
EXPORT_KSYM(ext2_rsv_window_add);

extern "C" void ext2_rsv_window_unlink(super_block *sb, ext2_rsv_window *rsv) {
    // An end of 0 is what window_empty tests for. The tree links are separate from the bounds, so
    // zeroing first does not disturb the erase, and rsv_goal_size is kept for the next window.
    rsv->rsv_start = rsv->rsv_end = 0;
    rsv->rsv_alloc_hit = 0;
    rb_erase(&rsv->rsv_node, &EXT2_SB(sb)->s_rsv_window_root);
}
EXPORT_KSYM(ext2_rsv_window_unlink);

extern "C" void ext2_rsv_window_drop(inode *ino) {
    ext2_alloc_state *a = EXT2_I(ino)->i_alloc;
    if (!a || window_empty(&a->rsv_window_node))
        return;
    spinlock_t *lock = &EXT2_SB(ino->i_sb)->s_rsv_window_lock;
    spin_lock(lock);
    // The first test was made without the lock, so the window may have been unlinked since;
    // erasing it twice would corrupt the tree.
    if (!window_empty(&a->rsv_window_node))
        ext2_rsv_window_unlink(ino->i_sb, &a->rsv_window_node);
    spin_unlock(lock);
}
EXPORT_KSYM(ext2_rsv_window_drop);

extern "C" void ext2_alloc_state_create(inode *ino) {
    // GFP_NOFS keeps memory reclaim from calling back into the filesystem. On failure i_alloc is
    // left as it was, and the allocator works without a window when it is null.
    ext2_alloc_state *a = (ext2_alloc_state *)kmalloc(sizeof(*a), GFP_NOFS);
    if (!a)
        return;
    memset(a, 0, sizeof(*a));
    a->append_next = EXT2_APPEND_NONE;
    a->win_start = EXT2_WINDOW_GROUP_NONE;
    // Without the reservation option the goal size stays 0, which the allocator takes to mean that
    // this inode uses no window.
    if (ext2_test_opt(ino->i_sb, EXT2_MOUNT_RESERVATION))
        a->rsv_window_node.rsv_goal_size = EXT2_DEFAULT_RESERVE_BLOCKS;
    EXT2_I(ino)->i_alloc = a;
}
EXPORT_KSYM(ext2_alloc_state_create);

// The first usable bit in [start, end): near start, then a free byte,
// then any; -1 when none.
static long next_usable(const u8 *map, long start, long end) {
    if (start > 0) {
        // Looks only as far as the next multiple of 64, to stay close to the goal: start 70
        // searches bits 70 to 127. A start already on a multiple has nothing to search here.
        long stop = min((start + 63) & ~63L, end);
        long here = (long)ext2_bit_next_zero(map, (unsigned long)stop, (unsigned long)start);
        if (here < stop)
            return here;
    }
    long here = start < 0 ? 0 : start;
    for (long b = here >> 3; b < (end + 7) >> 3; b++)
        if (!map[b]) {
            // A zero byte is eight free blocks in a row, a better place to begin a run than a lone
            // free bit.
            if (b * 8 < end && b * 8 >= here)
                return b * 8;
            break;
        }
    here = (long)ext2_bit_next_zero(map, (unsigned long)end, (unsigned long)here);
    return here < end ? here : -1;
}

// Claims up to *count blocks from goal (group-relative) inside the window,
// or anywhere in the group; the first, or -1.
static long ext2_group_claim_blocks(super_block *sb, unsigned group, buffer_head *bitmap, long goal, unsigned long *count,
                               ext2_rsv_window *w) {
    ext2_volume *sbi = EXT2_SB(sb);
    u32 first = ext2_group_first_block(sbi, group);
    u8 *map = (u8 *)bitmap->b_addr;
    long start, end;
    if (w) {
        // Turns the window's inclusive volume numbers into a half-open range in the group: with
        // first 8193, window 8200 to 8207 becomes 7 to 15. A window that reaches into a
        // neighbouring group is cut at this group's edges.
        start = w->rsv_start > first ? (long)(w->rsv_start - first) : 0;
        end = min((long)(w->rsv_end - first) + 1, (long)sbi->s_blocks_per_group);
        if (goal >= start && goal < end)
            start = goal;
        else
            goal = -1;
    } else {
        start = goal > 0 ? goal : 0;
        end = (long)sbi->s_blocks_per_group;
    }
    for (;;) {
        if (goal < 0) {
            goal = next_usable(map, start, end);
            if (goal < 0)
                break;
            // With no window, backs up over at most seven free bits so that the run does not leave
            // a small hole before it: a hit at 80 with 77 to 79 free starts at 77.
            for (int i = 0; !w && i < 7 && goal > start && !ext2_bit_test(map, (unsigned long)goal - 1); i++)
                goal--;
        }
        start = goal;
        // The search above read the map without claiming anything, so another task may have taken
        // the bit; only the test-and-set makes it ours.
        if (!ext2_bit_test_set(map, (unsigned long)goal)) {
            unsigned long n = 1;
            // The run stops at the first bit in use, so a caller may get fewer blocks than it
            // asked for, but at least one.
            while (n < *count && goal + (long)n < end && !ext2_bit_test_set(map, (unsigned long)(goal + (long)n)))
                n++;
            *count = n;
            return goal;
        }
        // The goal is now at least 0, so later passes try one bit after another up to the end,
        // with no new search.
        start++;
        goal++;
        if (start >= end)
            break;
    }
    *count = 0;
    return -1;
}

static bool goal_in_window(const ext2_rsv_window *w, long goal, u32 first, u32 last) {
    if (w->rsv_start > last || w->rsv_end < first)
        return false;
    // A negative goal stands for any place in the group, so it is enough that the window meets the
    // group.
    return goal < 0 || (first + (u32)goal >= w->rsv_start && first + (u32)goal <= w->rsv_end);
}

// The window before or containing block, walking the tree.
static ext2_rsv_window *window_search(rb_tree_root *root, u32 block) {
    rb_tree_node *n = root->rb_node;
    ext2_rsv_window *w = nullptr;
    while (n) {
        w = window_of(n);
        if (block < w->rsv_start)
            n = n->rb_left;
        else if (block > w->rsv_end)
            n = n->rb_right;
        else
            return w;
    }
    // The walk can end on either neighbour of the block. If it ended on the later one, the window
    // wanted is the one before it, or null when there is none.
    if (w && block < w->rsv_start) {
        rb_tree_node *p = rb_prev(&w->rsv_node);
        w = p ? window_of(p) : nullptr;
    }
    return w;
}

// Places the inode's window at the first gap of its size from start in the
// walk from head; 0, or -1 (window unlinked) when the group has no room.
static int window_place(super_block *sb, ext2_rsv_window *my, ext2_rsv_window *head, u32 start, u32 last, u32 size) {
    // head is read at once, so it must not be null: the tree has to hold a window at or before
    // start.
    ext2_rsv_window *w = head, *prev = nullptr;
    u32 cur = start;
    for (;;) {
        // Moves past a window that covers or follows cur: with cur 100 and a window from 96 to
        // 103, the next candidate is 104.
        if (cur <= w->rsv_end)
            cur = w->rsv_end + 1;
        // Only the window's first block must lie in the group; its tail may run past last, and the
        // claim cuts it off there.
        if (cur > last) {
            if (!window_empty(my))
                ext2_rsv_window_unlink(sb, my);
            return -1;
        }
        prev = w;
        rb_tree_node *next = rb_next(&w->rsv_node);
        if (!next)
            break;
        w = window_of(next);
        // The end is exclusive here: 8 blocks from 104 fit before a window that starts at 112.
        if (cur + size <= w->rsv_start)
            break;
    }
    // When the gap directly follows the inode's own window, its order in the tree does not change
    // and the bounds can be rewritten in place. Otherwise it must leave the tree before they
    // change, and unlinking must come first because it zeroes them.
    if (prev != my && !window_empty(my))
        ext2_rsv_window_unlink(sb, my);
    my->rsv_start = cur;
    my->rsv_end = cur + size - 1;
    my->rsv_alloc_hit = 0;
    if (prev != my)
        ext2_rsv_window_add(sb, my);
    return 0;
}

static int window_new(super_block *sb, ext2_rsv_window *my, long goal, unsigned group, buffer_head *bitmap) {
    ext2_volume *sbi = EXT2_SB(sb);
    u32 first = ext2_group_first_block(sbi, group), last = first + sbi->s_blocks_per_group - 1;
    u32 start = goal >= 0 ? first + (u32)goal : first;
    u32 size = my->rsv_goal_size;
    if (!window_empty(my)) {
        // The window crosses into the next group and the goal is already inside it. It is kept, so
        // that the caller, moving on to that group, can use the tail.
        if (my->rsv_end > last && my->rsv_start <= last && start >= my->rsv_start && start <= my->rsv_end)
            return -1;
        // A window more than half used earns a bigger successor, up to the maximum: 5 hits in a
        // window of 8 ask for 16, while 4 hits leave the size alone.
        if (my->rsv_alloc_hit > (my->rsv_end - my->rsv_start + 1) / 2) {
            size = min(size * 2, (u32)EXT2_MAX_RESERVE_BLOCKS);
            my->rsv_goal_size = size;
        }
    }
    spin_guard g(&sbi->s_rsv_window_lock);
    ext2_rsv_window *head = window_search(&sbi->s_rsv_window_root, start);
    for (;;) {
        if (window_place(sb, my, head, start, last, size) < 0) {
            g.unlock();
            return -1;
        }
        // The window is in the tree by now, so other inodes place theirs around it while the
        // bitmap is scanned without the lock.
        g.unlock();
        unsigned long free = ext2_bit_next_zero(bitmap->b_addr, last - first + 1, my->rsv_start - first);
        if (free >= last - first + 1) {
            g.relock();
            // The lock was released during the scan, so the window may have been dropped meanwhile
            // and must be tested again before unlinking.
            if (!window_empty(my))
                ext2_rsv_window_unlink(sb, my);
            return -1;
        }
        u32 b = first + (u32)free;
        if (b >= my->rsv_start && b <= my->rsv_end)
            return 0;
        // The window holds no free block and the nearest one lies beyond it, so placing resumes at
        // that block, walking on from this window instead of searching the tree again.
        start = b;
        head = my;
        g.relock();
    }
}

static void window_extend(super_block *sb, ext2_rsv_window *my, u32 n) {
    spinlock_t *lock = &EXT2_SB(sb)->s_rsv_window_lock;
    // Growing is only an improvement, so a busy lock is not waited for; the claim then makes do
    // with the window as it is.
    if (!spin_trylock(lock))
        return;
    rb_tree_node *next = rb_next(&my->rsv_node);
    if (!next) {
        my->rsv_end += n;
    } else {
        ext2_rsv_window *w = window_of(next);
        // With the window ending at 107 and the next starting at 112, 4 blocks lie between: asking
        // for 3 more ends it at 110, asking for 6 ends it at 111.
        if (w->rsv_start - my->rsv_end - 1 >= n)
            my->rsv_end += n;
        else
            my->rsv_end = w->rsv_start - 1;
    }
    spin_unlock(lock);
}

// The window's search: a new or grown window, then the claim in it.
static __noinline long rsv_allocate_search(super_block *sb, unsigned group, buffer_head *bitmap, long goal,
                                           ext2_rsv_window *w, unsigned long *count) {
    ext2_volume *sbi = EXT2_SB(sb);
    u32 first = ext2_group_first_block(sbi, group), last = first + sbi->s_blocks_per_group - 1;
    unsigned long asked = *count;
    bool failed = false;
    for (;;) {
        // A window is placed anew when there is none, when the last claim in it found nothing, or
        // when it does not hold the goal.
        if (window_empty(w) || failed || !goal_in_window(w, goal, first, last)) {
            if (w->rsv_goal_size < asked)
                w->rsv_goal_size = (u32)asked;
            if (window_new(sb, w, goal, group, bitmap) < 0)
                return -1;
            // The new window may begin past the goal; the claim then takes the first usable place
            // inside it.
            if (!goal_in_window(w, goal, first, last))
                goal = -1;
        } else if (goal >= 0) {
            // For a goal at block 8200 in a window ending at 8207, 8 blocks are at hand, so a
            // request for 12 tries to grow it by 4.
            u32 have = w->rsv_end - (first + (u32)goal) + 1;
            if (have < asked)
                window_extend(sb, w, (u32)asked - have);
        }
        if (w->rsv_start > last || w->rsv_end < first) {
            window_map_dump(&sbi->s_rsv_window_root, "ext2_try_to_allocate_with_rsv");
            return -1;
        }
        *count = asked;
        long got = ext2_group_claim_blocks(sb, group, bitmap, goal, count, w);
        if (got >= 0) {
            // These hits decide in window_new whether the next window is doubled.
            w->rsv_alloc_hit += (u32)*count;
            return got;
        }
        // Other tasks took the window's free bits first. The next pass must move the window, and
        // the loop ends once window_new finds no room in the group.
        failed = true;
    }
}

// In line for the allocator: the goal's run in the window claimed with no
// search, the search a call of its own.
// first is the group's first block and per its blocks, as the caller has them.
__attribute__((always_inline)) static inline long ext2_try_to_allocate_with_rsv(super_block *sb, unsigned group,
                                                                                buffer_head *bitmap, long goal,
                                                                                ext2_rsv_window *w,
                                                                                unsigned long *count, u32 first,
                                                                                u32 per) {
    if (!w)
        return ext2_group_claim_blocks(sb, group, bitmap, goal, count, nullptr);
    unsigned long asked = *count;
    // The goal's run inside the window and its first bit free: claimed as
    // the window's search would claim it, with no search. The goal is
    // inside the group already.
    if (goal >= 0 && !window_empty(w) && first + (u32)goal >= w->rsv_start &&
        first + (u32)goal + (u32)asked - 1 <= w->rsv_end) {
        u8 *map = (u8 *)bitmap->b_addr;
        // If the first bit is in use, nothing has changed and the search can start afresh. Once it
        // is won, a shorter run still counts as success.
        if (!ext2_bit_test_set(map, (unsigned long)goal)) {
            const long end = min((long)(w->rsv_end - first) + 1, (long)per);
            unsigned long n = 1;
            while (n < asked && goal + (long)n < end && !ext2_bit_test_set(map, (unsigned long)(goal + (long)n)))
                n++;
            *count = n;
            w->rsv_alloc_hit += (u32)n;
            return goal;
        }
    }
    return rsv_allocate_search(sb, group, bitmap, goal, w, count);
}

// The allocator's reports, out of its way.
extern "C" __noinline void ext2_report_system_zone(super_block *sb, u32 b, unsigned long n) {
    ext2_report_error(sb, "ext2_new_blocks", "Allocating block in system zone - blocks from %lu, length %lu",
                      (unsigned long)b, n);
}

extern "C" __noinline void ext2_report_past_count(super_block *sb, u32 b, u32 blocks, unsigned group) {
    ext2_report_error(sb, "ext2_new_blocks", "block(%lu) >= blocks count(%d) - block_group = %d, es == %p ",
                      (unsigned long)b, (int)blocks, (int)group, EXT2_SB(sb)->s_es);
}

// Every request the window's next blocks do not settle (ext2_new_blocks).
extern "C" __noinline u32 ext2_new_blocks_search(inode *ino, u32 goal, unsigned long *count, int *errp) {
    super_block *sb = ino->i_sb;
    ext2_volume *sbi = EXT2_SB(sb);
    ext3_super_block *es = sbi->s_es;
    unsigned long asked = *count;
    loff_t bytes = (loff_t)asked << sb->s_blocksize_bits;
    *errp = -ENOSPC;
    // The whole request is charged to the inode before the search; alloc_commit gives back the
    // part not obtained, and the failure path gives back all of it.
    inode_add_bytes(ino, bytes);
    ext2_mark_inode_dirty_inline(ino, I_DIRTY);
    ext2_alloc_state *a = EXT2_I(ino)->i_alloc;
    ext2_rsv_window *w = a && (a->rsv_window_node.rsv_goal_size & 0xFFFF) ? &a->rsv_window_node : nullptr;
    u32 first_data = le32_to_cpu(es->s_first_data_block), blocks = le32_to_cpu(es->s_blocks_count);
    const u32 per = sbi->s_blocks_per_group;
    unsigned long n = 0;
    long rel = -1;
    unsigned group = 0;
    buffer_head *bitmap = nullptr, *gdp_bh = nullptr;
    ext3_group_desc *gdp;
    if (!may_use_reserved(sbi))
        goto out;
    if (goal < first_data || goal >= blocks)
        goal = first_data;
retry_window:
    group = (goal - first_data) / per;
    for (;;) {
        long g_goal = (long)((goal - first_data) % per);
        u32 gfirst = first_data + group * per;
        gdp = ext2_get_group_desc(sb, group, &gdp_bh);
        if (!gdp) {
            *errp = -EIO;
            goto out;
        }
        unsigned long free = le16_to_cpu(gdp->bg_free_blocks_count);
        // Too few free blocks here for a window of the wanted size, and none is held yet, so the
        // rest of this request goes without one.
        if (w && free < (w->rsv_goal_size & 0xFFFF) && window_empty(w))
            w = nullptr;
        rel = -1;
        if (free > 0) {
            bitmap = group_bitmap_load(sb, group, gdp);
            if (!bitmap) {
                *errp = -EIO;
                goto out;
            }
            n = asked;
            rel = ext2_try_to_allocate_with_rsv(sb, group, bitmap, g_goal, w, &n, gfirst, per);
        }
        // Makes as many steps as there are groups, so it ends on the starting group, tried again
        // without a goal: with 4 groups and a start in 2, the order is 3, 0, 1, 2.
        for (unsigned i = 0; rel < 0 && i < sbi->s_groups_count; i++) {
            if (++group >= sbi->s_groups_count)
                group = 0;
            gdp = ext2_get_group_desc(sb, group, &gdp_bh);
            if (!gdp) {
                *errp = -EIO;
                goto out;
            }
            free = le16_to_cpu(gdp->bg_free_blocks_count);
            // A group that cannot fill more than half a window is passed over: for a size of 8, 4
            // free blocks are too few and 5 will do.
            if (w && free <= (w->rsv_goal_size & 0xFFFF) / 2)
                continue;
            if (!free)
                continue;
            brelse(bitmap);
            bitmap = group_bitmap_load(sb, group, gdp);
            if (!bitmap) {
                *errp = -EIO;
                goto out;
            }
            n = asked;
            gfirst = first_data + group * per;
            rel = ext2_try_to_allocate_with_rsv(sb, group, bitmap, -1, w, &n, gfirst, per);
        }
        if (rel < 0) {
            // Free blocks may remain in groups passed over above or under other inodes' windows,
            // so everything is tried once more without a window before giving up.
            if (w) {
                w = nullptr;
                brelse(bitmap);
                bitmap = nullptr;
                goto retry_window;
            }
            goto out;
        }
        u32 b = gfirst + (u32)rel;
        if (in_system_zone(sbi, gdp, b, (u32)n)) {
            ext2_report_system_zone(sb, b, n);
            // The claimed bits stay set: the group's own blocks are in use.
            brelse(bitmap);
            bitmap = nullptr;
            // Stays in the same group and starts from its first block. The loop moves forward
            // because the bits just claimed stay set and cannot be found again.
            goal = gfirst;
            continue;
        }
        if (b + n - 1 >= blocks) {
            ext2_report_past_count(sb, b, blocks, group);
            goto out;
        }
        // Takes over the bitmap's reference, lowers the free counts and sets the count and error
        // for the caller.
        return alloc_commit(ino, sb, sbi, group, gdp, gdp_bh, bitmap, b, n, asked, count, errp);
    }
out:
    // Failures arrive here with bitmap either null or holding one reference, which is why it is
    // cleared after each release above that does not load another.
    brelse(bitmap);
    inode_sub_bytes(ino, bytes);
    *count = 0;
    return 0;
}

// The group of the window from start to end, its first block and its
// descriptor kept in the allocation state, and how far from start the
// blocks lie in the group, past its own blocks and inside the volume;
// false when the descriptor is not loaded.
extern "C" __noinline bool ext2_window_group_find(super_block *sb, ext2_alloc_state *a, u32 start, u32 end) {
    ext2_volume *sbi = EXT2_SB(sb);
    const u32 first_data = le32_to_cpu(sbi->s_es->s_first_data_block);
    if (start < first_data)
        return false;
    const unsigned group = (start - first_data) / sbi->s_blocks_per_group;
    buffer_head *gdp_bh = group_desc_block(sbi, group);
    if (!gdp_bh)
        return false;
    ext3_group_desc *gdp = group_desc_in(sbi, gdp_bh, group);
    const u32 first = first_data + group * sbi->s_blocks_per_group;
    // win_start is the key new_blocks_fast compares with the window's start, so a moved window
    // refills these fields. Growth leaves the start alone, so blocks past the old end still take
    // the full tests. A window from 8200 to 8207 that passes the checks gives a clear bound of
    // 8208; a bound of 0 sends every run to the tests.
    a->win_start = start;
    a->win_group = group;
    a->win_first = first;
    a->win_gdp = gdp;
    a->win_gdp_bh = gdp_bh;
    // ext2 volumes never grow or shrink and a group's own blocks stay
    // where they are, so what holds of the window's blocks now holds while
    // it starts here.
    a->win_clear_below = end >= start && end - first < sbi->s_blocks_per_group &&
                                 end < le32_to_cpu(sbi->s_es->s_blocks_count) &&
                                 !in_system_zone(sbi, gdp, start, end - start + 1)
                             ? end + 1
                             : 0;
    return true;
}

// The search for one block, its count made here.
extern "C" __noinline u32 ext2_new_one_search(inode *ino, u32 goal, int *errp) {
    // The search reads and writes its count through a pointer. A single block is either obtained
    // or not, so the result needs no passing on.
    unsigned long count = 1;
    return ext2_new_blocks_search(ino, goal, &count, errp);
}

extern "C" u32 ext2_new_blocks(inode *ino, u32 goal, unsigned long *count, int *errp) {
    return new_blocks_fast<false>(ino, ino->i_sb, EXT2_I(ino)->i_alloc, goal, count, errp);
}
EXPORT_KSYM(ext2_new_blocks);

extern "C" void ext2_free_blocks(inode *ino, u32 block, unsigned long count) {
    super_block *sb = ino->i_sb;
    ext2_volume *sbi = EXT2_SB(sb);
    ext3_super_block *es = sbi->s_es;
    u32 first_data = le32_to_cpu(es->s_first_data_block), blocks = le32_to_cpu(es->s_blocks_count);
    // The middle test catches a sum that wraps around. The end is exclusive, so a run may finish
    // exactly on the volume's last block. A bad range is refused before anything changes.
    if (block < first_data || block + count < block || block + count > blocks) {
        ext2_report_error(sb, "ext2_free_blocks", "Freeing blocks not in datazone - block = %lu, count = %lu",
                          (unsigned long)block, count);
        return;
    }
    unsigned long freed = 0;
    while (count) {
        unsigned group = (block - first_data) / sbi->s_blocks_per_group;
        unsigned long bit = (block - first_data) % sbi->s_blocks_per_group, n = count;
        // Each pass stays in one group: with 8192 blocks per group and first block 1, freeing 10
        // from 8190 clears 3 bits from 8189, then 7 from bit 0 of the next group.
        if (bit + n > sbi->s_blocks_per_group)
            n = sbi->s_blocks_per_group - bit;
        buffer_head *bitmap = ext2_block_bitmap_load(sb, group), *gdp_bh;
        if (!bitmap)
            break;
        ext3_group_desc *gdp = ext2_get_group_desc(sb, group, &gdp_bh);
        if (!gdp) {
            brelse(bitmap);
            break;
        }
        u32 bb = le32_to_cpu(gdp->bg_block_bitmap), ib = le32_to_cpu(gdp->bg_inode_bitmap);
        u32 it = le32_to_cpu(gdp->bg_inode_table), it_last = it + sbi->s_itb_per_group - 1, last = block + (u32)n - 1;
        if ((bb >= block && bb <= last) || (ib >= block && ib <= last) || (block >= it && block <= it_last) ||
            (last >= it && last <= it_last)) {
            ext2_report_error(sb, "ext2_free_blocks", "Freeing blocks in system zones - Block = %lu, count = %lu",
                              (unsigned long)block, n);
            brelse(bitmap);
            // Groups handled in earlier passes stay freed, and the totals after the loop still
            // account for them.
            break;
        }
        unsigned long cleared = 0;
        for (unsigned long i = 0; i < n; i++)
            if (ext2_bit_test_clear(bitmap->b_addr, bit + i))
                cleared++;
        bitmap_written(sb, bitmap);
        brelse(bitmap);
        if (cleared)
            ext2_group_free_blocks_adjust(sb, sbi, group, gdp, gdp_bh, (long)cleared);
        freed += cleared;
        block += (u32)n;
        count -= n;
    }
    if (freed) {
        sbi->s_freeblocks_counter += (u32)freed;
        sb->s_dirt = 1;
    }
    // Uses the blocks really cleared, not the count asked for, so a loop that stopped early leaves
    // the inode charged for the rest.
    inode_sub_bytes(ino, (loff_t)freed << sb->s_blocksize_bits);
    mark_inode_dirty(ino);
}
EXPORT_KSYM(ext2_free_blocks);
