// The ext3 block allocator: the groups' descriptors, which groups carry
// superblock and descriptor copies, the free-block sum, block bitmaps,
// allocation through reservation windows, and freeing.
#include <xumel/bitops.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/export.h>
#include <xumel/ext3_fs_i.h>
#include <xumel/journal-head.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>

#include "../fs_internal.h"
#include "ext3_internal.h"

extern "C" ext3_group_desc *ext3_get_group_desc(super_block *sb, unsigned group, buffer_head **bh) {
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_group_desc *gdp = ext3_group_desc_loaded(sbi, group);
    if (likely(gdp)) {
        if (bh)
            *bh = sbi->s_group_desc[group >> sbi->s_desc_per_block_bits];
        return gdp;
    }
    if (group >= sbi->s_groups_count) {
        ext3_report_error(sb, "ext3_get_group_desc", "block_group >= groups_count - block_group = %d, groups_count = %lu",
                          (int)group, sbi->s_groups_count);
        return nullptr;
    }
    ext3_report_error(sb, "ext3_get_group_desc",
                      "Group descriptor not loaded - block_group = %d, group_desc = %lu, desc = %lu", (int)group,
                      (unsigned long)group >> sbi->s_desc_per_block_bits, (unsigned long)group & (sbi->s_desc_per_block - 1));
    return nullptr;
}
EXPORT_KSYM(ext3_get_group_desc);

static bool power_of(unsigned n, unsigned base) {
    while (n % base == 0)
        n /= base;
    return n == 1;
}

extern "C" int ext3_group_has_sb_copy(super_block *sb, unsigned group) {
    if (group <= 1 || !ext3_has_ro_compat(EXT3_SB(sb)->s_es, EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER))
        return 1;
    if (!(group & 1))
        return 0;
    return power_of(group, 3) || power_of(group, 5) || power_of(group, 7);
}
EXPORT_KSYM(ext3_group_has_sb_copy);

extern "C" unsigned long ext3_group_desc_block_count(super_block *sb, unsigned group) {
    ext3_volume *sbi = EXT3_SB(sb);
    unsigned long meta_group = group / sbi->s_desc_per_block;
    if (!ext3_has_incompat(sbi->s_es, EXT3_FEATURE_INCOMPAT_META_BG) ||
        meta_group < le32_to_cpu(sbi->s_es->s_first_meta_bg))
        return ext3_group_has_sb_copy(sb, group) ? sbi->s_gdb_count : 0;
    // In a meta group: its first, second and last group hold its block.
    unsigned long in = group % sbi->s_desc_per_block;
    return in == 0 || in == 1 || in == sbi->s_desc_per_block - 1;
}
EXPORT_KSYM(ext3_group_desc_block_count);

extern "C" u64 ext3_sum_free_blocks(super_block *sb) {
    return ext3_sum_groups(
        sb, [](ext3_group_desc *gdp) { return le16_to_cpu(gdp->bg_free_blocks_count); }, false);
}
EXPORT_KSYM(ext3_sum_free_blocks);

static inline u32 group_first_block(super_block *sb, unsigned long group) {
    return (u32)(group * EXT3_SB(sb)->s_blocks_per_group + le32_to_cpu(EXT3_SB(sb)->s_es->s_first_data_block));
}

static void bitmap_check(super_block *sb, ext3_group_desc *gdp, unsigned group, buffer_head *bh) {
    u32 first = group_first_block(sb, group);
    u32 bad = 0;
    u32 bb = le32_to_cpu(gdp->bg_block_bitmap), ib = le32_to_cpu(gdp->bg_inode_bitmap),
        it = le32_to_cpu(gdp->bg_inode_table);
    unsigned long per = EXT3_SB(sb)->s_blocks_per_group;
    if (bb - first >= per || !ext3_map_test(bh->b_addr, bb - first))
        bad = bb;
    else if (ib - first >= per || !ext3_map_test(bh->b_addr, ib - first))
        bad = ib;
    else
        for (unsigned long i = 0; i < EXT3_SB(sb)->s_itb_per_group && !bad; i++)
            if (it + i - first >= per || !ext3_map_test(bh->b_addr, it + i - first))
                bad = it;
    if (bad)
        ext3_report_error(sb, "ext3_valid_block_bitmap", "Invalid block bitmap - block_group = %d, block = %lu", (int)group,
                          (unsigned long)bad);
}

// read_block_bitmap past the buffer's lookup.
static __noinline buffer_head *bitmap_read_rest(super_block *sb, unsigned group, ext3_group_desc *gdp, u32 block,
                                                buffer_head *bh) {
    if (bh) {
        lock_buffer(bh);
        if (!bh_submit_read(bh)) {
            bitmap_check(sb, gdp, group, bh);
            return bh;
        }
        brelse(bh);
    }
    ext3_report_error(sb, "read_block_bitmap", "Cannot read block bitmap - block_group = %d, block_bitmap = %u",
                      (int)group, block);
    return nullptr;
}

// A bitmap found up to date in the buffer cache in line; the rest apart.
// gdp is the group's descriptor.
static __always_inline buffer_head *bitmap_read_desc(super_block *sb, unsigned group, ext3_group_desc *gdp) {
    u32 block = le32_to_cpu(gdp->bg_block_bitmap);
    buffer_head *bh = __getblk(sb->s_bdev, block, (unsigned)sb->s_blocksize);
    if (likely(bh && buffer_uptodate(bh)))
        return bh;
    return bitmap_read_rest(sb, group, gdp, block, bh);
}

static __always_inline buffer_head *bitmap_read(super_block *sb, unsigned group) {
    ext3_group_desc *gdp = ext3_get_group_desc(sb, group, nullptr);
    return gdp ? bitmap_read_desc(sb, group, gdp) : nullptr;
}

extern "C" buffer_head *read_block_bitmap(super_block *sb, unsigned group) { return bitmap_read(sb, group); }
EXPORT_KSYM(read_block_bitmap);

// Allocatable: clear in the bitmap and in the copy of the last commit.
static bool allocatable(unsigned long nr, buffer_head *bh) {
    if (ext3_map_test(bh->b_addr, nr))
        return false;
    if (!buffer_jhead(bh) || !bh2jh(bh)->b_committed_data)
        return true;
    jbd_lock_bh_state(bh);
    journal_head *jh = bh2jh(bh);
    bool ok = !jh->b_committed_data || !ext3_map_test(jh->b_committed_data, nr);
    jbd_unlock_bh_state(bh);
    return ok;
}

// Claims goal's bit and the run behind it, up to max bits clear in the
// bitmap and in the last commit's copy (null for none), the copy's lock
// held: the run's length, goal's bit included; 0, with nothing claimed,
// when goal's bit is set in either.
static __always_inline unsigned long claim_run(__le32 *map, const __le32 *committed, unsigned long goal,
                                               unsigned long max) {
    // The goal's bit tested in the copy by the word and mask its set in
    // the map takes: the same bit of the little-endian map.
    const int nr = ext3_le_bit(goal);
    if ((committed && (((const unsigned long *)committed)[(unsigned)nr >> 5] & __bitop_mask(nr))) ||
        test_and_set_bit(nr, (volatile unsigned long *)map))
        return 0;
    unsigned long n = 1;
    // A word of the map at a time: the run's bits in it up to the first one
    // set in the map or the copy are claimed together.
    while (n < max) {
        unsigned long nr = goal + n, k = min(32ul - (nr & 31), max - n);
        unsigned shift = (unsigned)(nr & 31);
        u32 want = (k == 32 ? ~0u : (1u << k) - 1) << shift;
        __le32 *w = &map[nr >> 5];
        __le32 old = READ_ONCE(*w);
        u32 busy = (le32_to_cpu(old) | (committed ? le32_to_cpu(committed[nr >> 5]) : 0)) & want;
        unsigned long got = k;
        if (busy) {
            // The run's bits stop below the lowest busy one.
            unsigned low = (unsigned)__builtin_ctz(busy);
            want &= (1u << low) - 1;
            got = low - shift;
        }
        if (!want)
            break;
        if (!__atomic_compare_exchange_n(w, &old, old | cpu_to_le32(want), false, __ATOMIC_RELAXED,
                                         __ATOMIC_RELAXED))
            continue;
        n += got;
        if (busy)
            break;
    }
    return n;
}

// claim_run under one hold of the copy's lock.
static __always_inline unsigned long claim_from(buffer_head *bh, unsigned long goal, unsigned long max) {
    bool locked = buffer_jhead(bh);
    if (locked)
        jbd_lock_bh_state(bh);
    const __le32 *committed = locked ? (const __le32 *)bh2jh(bh)->b_committed_data : nullptr;
    unsigned long n = claim_run((__le32 *)bh->b_addr, committed, goal, max);
    if (locked)
        jbd_unlock_bh_state(bh);
    return n;
}

static long next_allocatable(unsigned long start, buffer_head *bh, unsigned long end) {
    while (start < end) {
        unsigned long next = ext3_map_next_zero(bh->b_addr, end, start);
        if (next >= end)
            return -1;
        if (allocatable(next, bh))
            return (long)next;
        jbd_lock_bh_state(bh);
        journal_head *jh = buffer_jhead(bh) ? bh2jh(bh) : nullptr;
        if (jh && jh->b_committed_data)
            start = ext3_map_next_zero(jh->b_committed_data, end, next);
        jbd_unlock_bh_state(bh);
    }
    return -1;
}

static long find_candidate(long start, buffer_head *bh, unsigned long end) {
    if (start > 0) {
        unsigned long stop = min(((unsigned long)start + 63) & ~63ul, end);
        unsigned long next = ext3_map_next_zero(bh->b_addr, stop, (unsigned long)start);
        if (next < stop && allocatable(next, bh))
            return (long)next;
    }
    const u8 *bytes = (const u8 *)bh->b_addr;
    for (unsigned long b = (unsigned long)start >> 3; b < (end + 7) >> 3; b++)
        if (!bytes[b]) {
            unsigned long next = b << 3;
            if (next >= (unsigned long)start && next < end && allocatable(next, bh))
                return (long)next;
            break;
        }
    return next_allocatable((unsigned long)start, bh, end);
}

// The search of alloc_in_group when the goal is taken or there is none.
static __noinline long alloc_search(buffer_head *bh, unsigned long start, unsigned long end, unsigned long *count,
                                    ext3_rsv_window *w) {
    for (;;) {
        // The next allocatable block from the start.
        long goal = find_candidate((long)start, bh, end);
        if (goal < 0) {
            *count = 0;
            return -1;
        }
        if (!w)
            for (int i = 0; i < 7 && goal > (long)start && allocatable((unsigned long)goal - 1, bh); i++)
                goal--;
        unsigned long n = claim_from(bh, (unsigned long)goal, min(*count, end - (unsigned long)goal));
        if (n) {
            *count = n;
            return goal;
        }
    }
}

// A run in one group, group-relative; -1 when none.
static long alloc_in_group(super_block *sb, unsigned group, buffer_head *bh, long goal, unsigned long *count,
                           ext3_rsv_window *w) {
    unsigned long per = EXT3_SB(sb)->s_blocks_per_group;
    u32 first = group_first_block(sb, group);
    unsigned long start, end;
    if (w) {
        start = w->rsv_start > first ? w->rsv_start - first : 0;
        end = min((unsigned long)(w->rsv_end - first + 1), per);
        if (goal < (long)start || goal >= (long)end)
            goal = -1;
    } else {
        start = goal > 0 ? (unsigned long)goal : 0;
        end = per;
    }
    BUG_ON(start > per);
    if (goal >= 0) {
        unsigned long n = claim_from(bh, (unsigned long)goal, min(*count, end - (unsigned long)goal));
        if (n) {
            *count = n;
            return goal;
        }
    }
    return alloc_search(bh, start, end, count, w);
}

// Windows.

static ext3_rsv_window *window_of(rb_tree_node *n) { return container_of(n, ext3_rsv_window, rsv_node); }
static bool window_empty(const ext3_rsv_window *w) { return w->rsv_end == 0; }

extern "C" void ext3_rsv_window_map_dump(rb_tree_root *root, const char *label) {
    printk("Block Allocation Reservation Windows Map (%s):\n", label);
    bool bad = false;
    ext3_rsv_window *prev = nullptr;
    for (rb_tree_node *n = rb_first(root); n; n = rb_next(n)) {
        ext3_rsv_window *w = window_of(n);
        printk("reservation window 0x%p start:  %lu, end:  %lu\n", w, (unsigned long)w->rsv_start,
               (unsigned long)w->rsv_end);
        if (w->rsv_start && w->rsv_start >= w->rsv_end) {
            printk("Bad reservation %p (start >= end)\n", w);
            bad = true;
        }
        if (prev && prev->rsv_end >= w->rsv_start) {
            printk("Bad reservation %p (prev->end >= start)\n", w);
            bad = true;
        }
        prev = w;
    }
    printk("Window map complete.\n");
    BUG_ON(bad);
}
EXPORT_KSYM(ext3_rsv_window_map_dump);

extern "C" void ext3_rsv_window_add(super_block *sb, ext3_rsv_window *rsv) {
    rb_tree_root *root = &EXT3_SB(sb)->s_rsv_window_root;
    rb_tree_node **p = &root->rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        ext3_rsv_window *w = window_of(parent);
        if (rsv->rsv_start < w->rsv_start) {
            p = &parent->rb_left;
        } else if (rsv->rsv_start > w->rsv_end) {
            p = &parent->rb_right;
        } else {
            ext3_rsv_window_map_dump(root, "ext3_rsv_window_add");
            BUG();
        }
    }
    rb_link_node(&rsv->rsv_node, parent, p);
    rb_insert_color(&rsv->rsv_node, root);
}
EXPORT_KSYM(ext3_rsv_window_add);

static void window_unlink(super_block *sb, ext3_rsv_window *w) {
    w->rsv_start = w->rsv_end = 0;
    w->rsv_alloc_hit = 0;
    rb_erase(&w->rsv_node, &EXT3_SB(sb)->s_rsv_window_root);
}

extern "C" void ext3_rsv_window_drop(inode *ino) {
    ext3_alloc_state *a = EXT3_I(ino)->i_alloc;
    if (!a || window_empty(&a->rsv_window_node))
        return;
    spinlock_t *lock = &EXT3_SB(ino->i_sb)->s_rsv_window_lock;
    spin_lock(lock);
    if (!window_empty(&a->rsv_window_node))
        window_unlink(ino->i_sb, &a->rsv_window_node);
    spin_unlock(lock);
}
EXPORT_KSYM(ext3_rsv_window_drop);

extern "C" void ext3_alloc_info_init(inode *ino) {
    ext3_alloc_state *a = (ext3_alloc_state *)kzalloc(sizeof(*a), GFP_NOFS);
    if (!a)
        return;
    a->rsv_window_node.rsv_goal_size =
        ext3_test_opt(ino->i_sb, EXT3_MOUNT_RESERVATION) ? EXT3_DEFAULT_RESERVE_BLOCKS : 0;
    a->append_next = EXT3_APPEND_NONE;
    // No window starts at the last block: none is found yet.
    a->win_start = EXT3_WINDOW_NONE;
    EXT3_I(ino)->i_alloc = a;
}
EXPORT_KSYM(ext3_alloc_info_init);

// The window holding block, or the nearest before it; under the lock.
static ext3_rsv_window *window_search(rb_tree_root *root, u32 block) {
    rb_tree_node *n = root->rb_node;
    ext3_rsv_window *w = nullptr;
    while (n) {
        w = window_of(n);
        if (block < w->rsv_start)
            n = n->rb_left;
        else if (block > w->rsv_end)
            n = n->rb_right;
        else
            return w;
    }
    if (w && block < w->rsv_start) {
        rb_tree_node *p = rb_prev(&w->rsv_node);
        w = p ? window_of(p) : nullptr;
    }
    return w;
}

// Walks from head for a gap of the window's size in the group; 0 or -1.
static int find_next_reservable_window(super_block *sb, ext3_rsv_window *head, ext3_rsv_window *my, u32 start,
                                       u32 last) {
    u32 size = my->rsv_goal_size & 0xffff;
    u32 cur = start;
    ext3_rsv_window *rsv = head, *prev = nullptr;
    if (!head)
        return -1;
    for (;;) {
        if (cur <= rsv->rsv_end)
            cur = rsv->rsv_end + 1;
        if (cur > last)
            return -1;
        prev = rsv;
        rb_tree_node *next = rb_next(&rsv->rsv_node);
        rsv = next ? window_of(next) : nullptr;
        if (!rsv || cur + size <= rsv->rsv_start)
            break;
    }
    if (prev != my && !window_empty(my))
        window_unlink(sb, my);
    my->rsv_start = cur;
    my->rsv_end = cur + size - 1;
    my->rsv_alloc_hit = 0;
    if (prev != my)
        ext3_rsv_window_add(sb, my);
    return 0;
}

static int window_new(super_block *sb, ext3_rsv_window *my, long goal, unsigned group, buffer_head *bh) {
    ext3_volume *sbi = EXT3_SB(sb);
    u32 first = group_first_block(sb, group);
    u32 last = first + (u32)sbi->s_blocks_per_group - 1;
    u32 start = goal < 0 ? first : first + (u32)goal;
    if (!window_empty(my)) {
        if (my->rsv_start >= first && my->rsv_start <= last && my->rsv_end > last && start >= my->rsv_start &&
            start <= my->rsv_end)
            return -1;
        if (my->rsv_alloc_hit > (my->rsv_end - my->rsv_start + 1) / 2) {
            u32 size = (my->rsv_goal_size & 0xffff) * 2;
            my->rsv_goal_size = min<u32>(size, EXT3_MAX_RESERVE_BLOCKS);
        }
    }
    spin_guard g(&sbi->s_rsv_window_lock);
    ext3_rsv_window *head = window_search(&sbi->s_rsv_window_root, start);
    for (;;) {
        if (find_next_reservable_window(sb, head, my, start, last) < 0) {
            if (!window_empty(my))
                window_unlink(sb, my);
            return -1;
        }
        g.unlock();
        unsigned long from = my->rsv_start > first ? my->rsv_start - first : 0;
        long found = next_allocatable(from, bh, sbi->s_blocks_per_group);
        g.relock();
        if (found < 0) {
            if (!window_empty(my))
                window_unlink(sb, my);
            return -1;
        }
        u32 block = first + (u32)found;
        if (block >= my->rsv_start && block <= my->rsv_end) {
            g.unlock();
            return 0;
        }
        head = my;
        start = block;
    }
}

static void window_grow(super_block *sb, ext3_rsv_window *my, u32 n) {
    spinlock_t *lock = &EXT3_SB(sb)->s_rsv_window_lock;
    if (!spin_trylock(lock))
        return;
    rb_tree_node *next = rb_next(&my->rsv_node);
    if (!next)
        my->rsv_end += n;
    else if (window_of(next)->rsv_start - my->rsv_end - 1 >= n)
        my->rsv_end += n;
    else
        my->rsv_end = window_of(next)->rsv_start - 1;
    spin_unlock(lock);
}

static bool goal_in_window(const ext3_rsv_window *w, long goal, u32 first, u32 last) {
    if (w->rsv_start > last || w->rsv_end < first)
        return false;
    return goal < 0 || (first + (u32)goal >= w->rsv_start && first + (u32)goal <= w->rsv_end);
}

static long try_with_rsv(super_block *sb, journal_handle *handle, unsigned group, buffer_head *bh, long goal,
                         ext3_rsv_window *my, unsigned long *count, int *errp) {
    const char *label = "ext3_try_to_allocate_with_rsv";
    *errp = __ext3_journal_get_undo_access(label, handle, bh);
    if (*errp)
        return -1;
    long ret;
    if (!my) {
        ret = alloc_in_group(sb, group, bh, goal, count, nullptr);
    } else {
        u32 first = group_first_block(sb, group);
        u32 last = first + (u32)EXT3_SB(sb)->s_blocks_per_group - 1;
        unsigned long asked = *count;
        ret = -1;
        for (;;) {
            if (window_empty(my) || ret == -2 || !goal_in_window(my, goal, first, last)) {
                if ((my->rsv_goal_size & 0xffff) < asked)
                    my->rsv_goal_size = (u32)asked;
                if (window_new(sb, my, goal, group, bh) < 0) {
                    ret = -1;
                    break;
                }
                if (!goal_in_window(my, goal, first, last))
                    goal = -1;
            } else if (goal >= 0 && my->rsv_end - (first + (u32)goal) + 1 < asked) {
                window_grow(sb, my, (u32)asked - (my->rsv_end - (first + (u32)goal) + 1));
            }
            if (my->rsv_start > last || my->rsv_end < first) {
                ext3_rsv_window_map_dump(&EXT3_SB(sb)->s_rsv_window_root, label);
                BUG();
            }
            *count = asked;
            ret = alloc_in_group(sb, group, bh, goal, count, my);
            if (ret >= 0) {
                my->rsv_alloc_hit += (u32)*count;
                break;
            }
            ret = -2;
        }
    }
    if (ret >= 0) {
        *errp = __ext3_journal_dirty_metadata(label, handle, bh);
        if (*errp)
            return -1;
        return ret;
    }
    journal_release_buffer(handle, bh);
    return -1;
}

extern "C" int ext3_free_blocks_available(ext3_volume *sbi) {
    s64 free = sbi->s_freeblocks_counter;
    s64 root = le32_to_cpu(sbi->s_es->s_r_blocks_count);
    if (free >= root + 1)
        return 1;
    if (capable(PRIV_RESOURCES) || sbi->s_resuid == current_fsuid() ||
        (sbi->s_resgid != 0 && in_group_p(sbi->s_resgid)))
        return 1;
    return 0;
}
EXPORT_KSYM(ext3_free_blocks_available);

extern "C" int ext3_alloc_retry_check(super_block *sb, int *retries) {
    if (!ext3_free_blocks_available(EXT3_SB(sb)) || (*retries)++ > 3)
        return 0;
    return journal_force_commit_nested(EXT3_SB(sb)->s_journal);
}
EXPORT_KSYM(ext3_alloc_retry_check);

// Whether [block, block + n) touches the group's bitmaps or inode table.
static bool in_system_zone(super_block *sb, ext3_group_desc *gdp, u32 block, unsigned long n) {
    u32 bb = le32_to_cpu(gdp->bg_block_bitmap), ib = le32_to_cpu(gdp->bg_inode_bitmap),
        it = le32_to_cpu(gdp->bg_inode_table);
    u32 itb = (u32)EXT3_SB(sb)->s_itb_per_group, last = block + (u32)n - 1;
    // A run past all three, as a file's data mostly is, touches none.
    if (block > bb && block > ib && block >= it + itb && last >= block)
        return false;
    auto inside = [&](u32 b) { return b >= block && b <= last; };
    auto in_table = [&](u32 b) { return b >= it && b < it + itb; };
    return inside(bb) || inside(ib) || in_table(block) || in_table(last) || (block < it && last >= it + itb);
}

static __always_inline void group_free_adjust(super_block *sb, unsigned long group, ext3_group_desc *gdp, long delta) {
    spinlock_t *lock = ext3_group_lock(sb, group);
    spin_lock(lock);
    gdp->bg_free_blocks_count = cpu_to_le16((u16)(le16_to_cpu(gdp->bg_free_blocks_count) + delta));
    spin_unlock(lock);
}

// The bitmap's reference given back, unless the allocation state holds it.
template <bool held> static __always_inline void put_bitmap(buffer_head *bh) {
    if (!held)
        brelse(bh);
}

// The allocation's end once num bits from grp_goal are claimed in group's
// bitmap, whose first block is first, its access held and dirtied: the
// descriptor's free count lowered
// in the handle and the bitmap released. The first block, or 0 with *errp
// set; *retry when the run meets the group's own blocks, for the search to
// go on from it.
template <bool held = false>
static __always_inline u32 alloc_commit(journal_handle *handle, inode *ino, unsigned group, u32 first,
                                        ext3_group_desc *gdp, buffer_head *gdp_bh, buffer_head *bitmap, long grp_goal,
                                        unsigned long num,
                                        unsigned long asked, unsigned long *count, int *errp,
                                        bool *retry, bool clear = false) {
    super_block *sb = ino->i_sb;
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    int err;
    u32 block = first + (u32)grp_goal;
    // clear: the run lies in blocks known to be past the group's own and
    // inside the volume.
    if (clear)
        goto take_count;
    if (unlikely(in_system_zone(sb, gdp, block, num))) {
        ext3_report_error(sb, "ext3_new_block", "Allocating block in system zone - blocks from %lu, length %lu",
                          (unsigned long)block, num);
        *retry = true;
        return block;
    }
    if (unlikely(block + num - 1 >= le32_to_cpu(es->s_blocks_count))) {
        ext3_report_error(sb, "ext3_new_block", "block(%lu) >= blocks count(%d) - block_group = %d, es == %p ",
                          (unsigned long)block, (int)le32_to_cpu(es->s_blocks_count), (int)group, es);
        *errp = -ENOSPC;
        inode_sub_bytes(ino, (loff_t)asked << sb->s_blocksize_bits);
        mark_inode_dirty(ino);
        put_bitmap<held>(bitmap);
        return 0;
    }
take_count:
    // The descriptor's write access, the count's change and its dirtying
    // in one hold of its state lock where the journal's common case allows.
    auto take = [&](void *) __attribute__((always_inline)) {
        group_free_adjust(sb, group, gdp, -(long)num);
        sbi->s_freeblocks_counter -= (s64)num;
        return 1l;
    };
    if (unlikely(journal_change_held<false>(handle, gdp_bh, &err, take) < 0)) {
        err = __ext3_journal_get_write_access("ext3_new_blocks", handle, gdp_bh);
        if (err)
            goto io_error;
        take(nullptr);
        err = __ext3_journal_dirty_metadata("ext3_new_blocks", handle, gdp_bh);
    } else if (unlikely(err)) {
        ext3_handle_abort_report("ext3_new_blocks", "__ext3_journal_dirty_metadata", gdp_bh, handle, err);
    }
    if (err)
        goto io_error;
    *errp = 0;
    put_bitmap<held>(bitmap);
    if (num < asked) {
        inode_sub_bytes(ino, (loff_t)(asked - num) << sb->s_blocksize_bits);
        mark_inode_dirty(ino);
    }
    *count = num;
    return block;
io_error:
    *errp = err;
    ext3_report_errno(sb, "ext3_new_blocks", err);
    inode_sub_bytes(ino, (loff_t)asked << sb->s_blocksize_bits);
    mark_inode_dirty(ino);
    put_bitmap<held>(bitmap);
    return 0;
}

// Every request the window's next blocks do not settle (ext3_new_blocks),
// the inode charged already; from goal in goal_group.
static __noinline u32 ext3_new_blocks_search(journal_handle *handle, inode *ino, u32 goal, unsigned long *count,
                                             int *errp) {
    *errp = -ENOSPC;
    super_block *sb = ino->i_sb;
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    unsigned long asked = *count, num = 0;
    const loff_t charge = (loff_t)asked << sb->s_blocksize_bits;
    buffer_head *bitmap = nullptr, *gdp_bh;
    ext3_group_desc *gdp;
    unsigned group = 0, goal_group;
    long grp_goal, ret = -1;
    int err = 0;
    ext3_alloc_state *a = EXT3_I(ino)->i_alloc;
    ext3_rsv_window *my = a && (a->rsv_window_node.rsv_goal_size & 0xffff) ? &a->rsv_window_node : nullptr;
    u32 windowsz = my ? my->rsv_goal_size & 0xffff : 0;
    // Above the reserve anyone may allocate; at or below it the full test.
    if (sbi->s_freeblocks_counter < (s64)le32_to_cpu(es->s_r_blocks_count) + 1 && !ext3_free_blocks_available(sbi))
        goto out;
    if (goal < le32_to_cpu(es->s_first_data_block) || goal >= le32_to_cpu(es->s_blocks_count))
        goal = le32_to_cpu(es->s_first_data_block);
    goal_group = (unsigned)((goal - le32_to_cpu(es->s_first_data_block)) / sbi->s_blocks_per_group);

retry_alloc:
    group = goal_group;
    grp_goal = (long)((goal - le32_to_cpu(es->s_first_data_block)) % sbi->s_blocks_per_group);
    for (unsigned long pass = 0; pass <= sbi->s_groups_count; pass++) {
        gdp = ext3_get_group_desc(sb, group, &gdp_bh);
        if (!gdp) {
            err = -EIO;
            goto io_error;
        }
        unsigned long free = le16_to_cpu(gdp->bg_free_blocks_count);
        if (pass == 0) {
            if (my && free < windowsz && window_empty(my))
                my = nullptr;
        } else if (my && free <= windowsz / 2) {
            free = 0;
        }
        if (free > 0) {
            brelse(bitmap);
            bitmap = bitmap_read_desc(sb, group, gdp);
            if (!bitmap) {
                err = -EIO;
                goto io_error;
            }
            num = asked;
            ret = try_with_rsv(sb, handle, group, bitmap, pass == 0 ? grp_goal : -1, my, &num, &err);
            if (err)
                goto io_error;
            if (ret >= 0) {
                bool retry = false;
                u32 block = alloc_commit(handle, ino, group, group_first_block(sb, group), gdp, gdp_bh, bitmap,
                                         ret, num, asked, count, errp, &retry);
                if (!retry)
                    return block;
                // The claimed bits stay set: the group's own blocks are in
                // use. The search goes on from the run.
                goal = block;
                goal_group = group;
                goto retry_alloc;
            }
        }
        if (++group >= sbi->s_groups_count)
            group = 0;
        grp_goal = -1;
    }
    if (my) {
        my = nullptr;
        goto retry_alloc;
    }
    goto out;

io_error:
    *errp = err;
    ext3_report_errno(sb, "ext3_new_blocks", err);
out:
    inode_sub_bytes(ino, charge);
    mark_inode_dirty(ino);
    brelse(bitmap);
    return 0;
}

// The group's bitmap kept by the allocation state, looked up and kept in
// place of the one kept before when it is not that block's or no longer up
// to date; null when it cannot be had. Under the truncate mutex.
static __noinline buffer_head *kept_bitmap_miss(super_block *sb, ext3_alloc_state *a, u32 block) {
    buffer_head *bh = __getblk(sb->s_bdev, block, (unsigned)sb->s_blocksize);
    if (!bh || !buffer_uptodate(bh)) {
        brelse(bh);
        return nullptr;
    }
    // The look-up's reference is the one kept.
    brelse(a->bitmap_bh);
    a->bitmap_bh = bh;
    return bh;
}

static __always_inline buffer_head *kept_bitmap(super_block *sb, ext3_alloc_state *a, u32 block) {
    // By the low word, as the record's kept block is.
    buffer_head *bh = a->bitmap_bh;
    if (likely(bh && (u32)bh->b_blocknr == block && buffer_uptodate(bh)))
        return bh;
    return kept_bitmap_miss(sb, a, block);
}

// The inode charged count blocks of the volume's, as sectors: one shift
// each way makes the 64-bit count, the block being at least a sector and
// less than 2^41 bytes.
static __always_inline void inode_charge_blocks(inode *ino, unsigned long count, const ext3_volume *sbi) {
    const unsigned s = sbi->s_sector_shift;
    u32 high;
    __asm__("srw %0,%1,%2" : "=r"(high) : "r"(count), "r"((unsigned)sbi->s_sector_shift_rest));
    const u64 sectors = (u64)high << 32 | (u32)(count << s);
    spin_guard g(&ino->i_lock);
    ino->i_blocks += sectors;
}

// More free blocks than the reserve: the high word of the count tested
// alone first, as it is 0 on any volume under 2^32 blocks.
static __always_inline bool above_reserve(s64 free, u32 reserve) {
    const u32 high = (u32)((u64)free >> 32);
    if (likely(high == 0))
        return (u32)free > reserve;
    return free > (s64)reserve;
}

// The group of the window from start to end, its first block and its
// descriptor kept in the allocation state, and how far from start the
// blocks are past the group's own and inside the volume; false when the
// descriptor is not loaded.
static __noinline bool window_group_find(super_block *sb, ext3_alloc_state *a, u32 start, u32 end) {
    ext3_volume *sbi = EXT3_SB(sb);
    const u32 first_data = le32_to_cpu(sbi->s_es->s_first_data_block);
    const unsigned group = (unsigned)((start - first_data) / sbi->s_blocks_per_group);
    ext3_group_desc *gdp = ext3_group_desc_loaded(sbi, group);
    if (!gdp)
        return false;
    const u32 first = first_data + group * sbi->s_blocks_per_group;
    a->win_start = start;
    a->win_group = group;
    a->win_first = first;
    a->win_last = first + sbi->s_blocks_per_group - 1;
    a->win_gdp = gdp;
    a->win_gdp_bh = sbi->s_group_desc[group >> sbi->s_desc_per_block_bits];
    // The volume only grows and a group's own blocks stay where they are,
    // so what holds of the window's blocks now holds while it starts here.
    a->win_clear_below = start >= first_data && end >= start && end - first < sbi->s_blocks_per_group &&
                                 end < le32_to_cpu(sbi->s_es->s_blocks_count) &&
                                 !in_system_zone(sb, gdp, start, end - start + 1)
                             ? end + 1
                             : 0;
    return true;
}

// ext3_new_blocks; kept: the caller holds the truncate mutex, and the
// window's group bitmap is the one the allocation state keeps, with no
// look-up in the buffer cache and no release.
template <bool kept>
static __always_inline u32 new_blocks(journal_handle *handle, inode *ino, u32 goal, unsigned long *count, int *errp) {
    super_block *sb = ino->i_sb;
    // The kept form's inode is the map's, of a mounted volume.
    if (kept)
        __builtin_assume(sb != nullptr);
    // *errp is set on every way out: the search sets it first.
    if (!sb) {
        *errp = -ENOSPC;
        printk("ext3_new_block: nonexistent device");
        return 0;
    }
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    const unsigned long asked = *count;
    inode_charge_blocks(ino, asked, sbi);
    // The kept allocation's handle is the task's: the map's caller took it
    // from the task or started it there.
    if (kept) {
        __builtin_assume(handle != nullptr);
        ext3_mark_dirty_in_line(ino, handle);
    } else {
        ext3_mark_dirty_in_line(ino);
    }

    // The usual call of a sequential writer: above the reserve, the window
    // holds the goal in its group, which has free blocks, and the goal's
    // bit is clear. The steps the search would take to it, without its
    // loop; anything else, or an access the journal's common case does not
    // grant, goes the full way, nothing changed.
    ext3_alloc_state *a = EXT3_I(ino)->i_alloc;
    if (!a || !(a->rsv_window_node.rsv_goal_size & 0xffff) || window_empty(&a->rsv_window_node) ||
        !above_reserve(sbi->s_freeblocks_counter, le32_to_cpu(es->s_r_blocks_count)))
        return ext3_new_blocks_search(handle, ino, goal, count, errp);
    ext3_rsv_window *my = &a->rsv_window_node;
    // The window's group, found once a window; a goal in a window that
    // lies within its first block's group is of that group.
    if (unlikely(a->win_start != my->rsv_start) && !window_group_find(sb, a, my->rsv_start, my->rsv_end))
        return ext3_new_blocks_search(handle, ino, goal, count, errp);
    const unsigned group = a->win_group;
    // The group's first block.
    const u32 first = a->win_first;
    ext3_group_desc *gdp = a->win_gdp;
    const u32 rsv_start = my->rsv_start, rsv_end = my->rsv_end;
    if (!le16_to_cpu(gdp->bg_free_blocks_count) || goal < rsv_start || goal > rsv_end ||
        rsv_end - goal + 1 < asked || rsv_end > a->win_last)
        return ext3_new_blocks_search(handle, ino, goal, count, errp);
    // Every run claimed lies in [goal, goal + asked): when those blocks
    // are known clear, neither the goal's nor the run's bounds need a test.
    const bool clear = goal + (u32)asked - 1 < a->win_clear_below;
    if (!clear && (goal < le32_to_cpu(es->s_first_data_block) || goal >= le32_to_cpu(es->s_blocks_count)))
        return ext3_new_blocks_search(handle, ino, goal, count, errp);
    const long grp_goal = (long)(goal - first);
    buffer_head *bh = kept ? kept_bitmap(sb, a, le32_to_cpu(gdp->bg_block_bitmap))
                           : __getblk(sb->s_bdev, le32_to_cpu(gdp->bg_block_bitmap), (unsigned)sb->s_blocksize);
    if (unlikely(!bh || !buffer_uptodate(bh))) {
        put_bitmap<kept>(bh);
        return ext3_new_blocks_search(handle, ino, goal, count, errp);
    }
    // The bitmap's undo access, the claim and its dirtying in one hold of
    // its state lock.
    int err;
    const long num = journal_change_held<true>(handle, bh, &err, [&](void *committed) {
        return (long)claim_run((__le32 *)bh->b_addr, (const __le32 *)committed, (unsigned long)grp_goal, asked);
    });
    if (unlikely(num <= 0)) {
        if (num == 0)
            journal_release_buffer(handle, bh);
        put_bitmap<kept>(bh);
        return ext3_new_blocks_search(handle, ino, goal, count, errp);
    }
    my->rsv_alloc_hit += (u32)num;
    if (unlikely(err)) {
        ext3_handle_abort_report("ext3_try_to_allocate_with_rsv", "__ext3_journal_dirty_metadata", bh, handle, err);
        *errp = err;
        ext3_report_errno(sb, "ext3_new_blocks", err);
        inode_sub_bytes(ino, (loff_t)asked << sb->s_blocksize_bits);
        mark_inode_dirty(ino);
        put_bitmap<kept>(bh);
        return 0;
    }
    bool retry = false;
    u32 block = alloc_commit<kept>(handle, ino, group, first, gdp, a->win_gdp_bh, bh, grp_goal, num, asked,
                                   count, errp, &retry, clear);
    if (likely(!retry))
        return block;
    // The claimed bits stay set: the group's own blocks are in use. The
    // search goes on from the run.
    put_bitmap<kept>(bh);
    return ext3_new_blocks_search(handle, ino, block, count, errp);
}

extern "C" u32 ext3_new_blocks(journal_handle *handle, inode *ino, u32 goal, unsigned long *count, int *errp) {
    return new_blocks<false>(handle, ino, goal, count, errp);
}
EXPORT_KSYM(ext3_new_blocks);

extern "C" u64 ext3_new_blocks_kept(journal_handle *handle, inode *ino, u32 goal, unsigned long asked, int *errp) {
    unsigned long count = asked;
    const u32 block = new_blocks<true>(handle, ino, goal, &count, errp);
    return (u64)block << 32 | (u32)count;
}

extern "C" u32 ext3_new_block_one(journal_handle *handle, inode *ino, u32 goal, int *errp) {
    unsigned long count = 1;
    return ext3_new_blocks(handle, ino, goal, &count, errp);
}
EXPORT_KSYM(ext3_new_block_one);

extern "C" void ext3_free_blocks_sb(journal_handle *handle, super_block *sb, u32 block, unsigned long count,
                                    unsigned long *freed) {
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    buffer_head *bitmap = nullptr, *gd_bh;
    int err = 0;
    *freed = 0;
    if (block < le32_to_cpu(es->s_first_data_block) || block + count < block ||
        block + count > le32_to_cpu(es->s_blocks_count)) {
        ext3_report_error(sb, "ext3_free_blocks", "Freeing blocks not in datazone - block = %lu, count = %lu",
                          (unsigned long)block, count);
        return;
    }
    while (count && !err) {
        unsigned group = (unsigned)((block - le32_to_cpu(es->s_first_data_block)) / sbi->s_blocks_per_group);
        unsigned long bit = (block - le32_to_cpu(es->s_first_data_block)) % sbi->s_blocks_per_group;
        unsigned long n = count, overflow = 0;
        if (bit + n > sbi->s_blocks_per_group) {
            overflow = bit + n - sbi->s_blocks_per_group;
            n -= overflow;
        }
        brelse(bitmap);
        bitmap = read_block_bitmap(sb, group);
        ext3_group_desc *gdp = bitmap ? ext3_get_group_desc(sb, group, &gd_bh) : nullptr;
        if (!gdp)
            break;
        if (in_system_zone(sb, gdp, block, n)) {
            ext3_report_error(sb, "ext3_free_blocks", "Freeing blocks in system zones - Block = %lu, count = %lu",
                              (unsigned long)block, n);
            break;
        }
        err = __ext3_journal_get_undo_access("ext3_free_blocks_sb", handle, bitmap);
        if (!err)
            err = __ext3_journal_get_write_access("ext3_free_blocks_sb", handle, gd_bh);
        if (err)
            break;
        unsigned long cleared = 0;
        jbd_lock_bh_state(bitmap);
        journal_head *jh = bh2jh(bitmap);
        for (unsigned long i = 0; i < n; i++) {
            // Not reused before this transaction commits.
            if (jh->b_committed_data)
                ext3_map_test_set(jh->b_committed_data, bit + i);
            if (ext3_map_test_clear(bitmap->b_addr, bit + i)) {
                cleared++;
                continue;
            }
            jbd_unlock_bh_state(bitmap);
            ext3_report_error(sb, "ext3_free_blocks_sb", "bit already cleared for block %lu",
                              (unsigned long)(block + i));
            jbd_lock_bh_state(bitmap);
        }
        jbd_unlock_bh_state(bitmap);
        group_free_adjust(sb, group, gdp, (long)cleared);
        sbi->s_freeblocks_counter += (s64)n;
        err = __ext3_journal_dirty_metadata("ext3_free_blocks_sb", handle, bitmap);
        int e2 = __ext3_journal_dirty_metadata("ext3_free_blocks_sb", handle, gd_bh);
        if (!err)
            err = e2;
        *freed += cleared;
        block += (u32)n;
        count = overflow;
    }
    brelse(bitmap);
    if (err)
        ext3_report_errno(sb, "ext3_free_blocks_sb", err);
}
EXPORT_KSYM(ext3_free_blocks_sb);

extern "C" void ext3_free_blocks(journal_handle *handle, inode *ino, u32 block, unsigned long count) {
    super_block *sb = ino->i_sb;
    if (!sb) {
        printk("ext3_free_blocks: nonexistent device\n");
        return;
    }
    unsigned long freed;
    ext3_free_blocks_sb(handle, sb, block, count, &freed);
    if (freed) {
        inode_sub_bytes(ino, (loff_t)freed << sb->s_blocksize_bits);
        mark_inode_dirty(ino);
    }
}
EXPORT_KSYM(ext3_free_blocks);
