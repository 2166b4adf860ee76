// A page's write-back states in line: put under write-back as its write
// starts and taken out of it as the write ends (mm/page_writeback.cpp's
// test_set_page_writeback and end_page_writeback, and the buffer layer's
// write-out of a page, which takes them without the calls).
#pragma once

#include <xumel/backing-dev.h>
#include <xumel/bug.h>
#include <xumel/mm.h>
#include <xumel/mmzone.h>
#include <xumel/pagemap.h>
#include <xumel/proportions.h>
#include <xumel/radix-tree.h>
#include <xumel/rmap.h>
#include <xumel/spinlock.h>
#include <xumel/swap.h>

extern "C" {
// The devices' write-back completions, counted in their floating
// proportions (mm/page_writeback.cpp).
extern proportion_descriptor bdi_completion_proportions;
void lru_rotate_page(page *p);
}

// Tasks waiting on a page's bits other than the lock (mm/filemap.cpp).
extern int page_bit_waiters;

// The count a wake-up on bit looks at.
static inline int page_waiters_on(int bit) {
    return __atomic_load_n(bit == pgf_locked ? &page_waiters : &page_bit_waiters, __ATOMIC_RELAXED);
}

// Wakes the page's waiters on bit, if any task waits on such a bit of a
// page now; the bit's change comes before in program order.
static inline void wake_up_page(page *p, int bit) {
    if (unlikely(page_waiters_on(bit)))
        wake_up_page_waiters(p, bit);
}

// A device with no cap on its share counts the completion in line.
static __always_inline void __bdi_writeout_inc(backing_dev_info *bdi) {
    if (likely(bdi->max_prop_frac == PROP_FRAC_BASE))
        proportion_percpu_event_inc_inline(&bdi_completion_proportions, &bdi->completions);
    else
        proportion_percpu_event_inc_capped(&bdi_completion_proportions, &bdi->completions,
                                           (long)bdi->max_prop_frac);
}

// page_mapping_inline with the page's index in that mapping (page_index),
// from one test of the swap-cache bit.
__attribute__((always_inline)) static inline address_space *page_mapping_index_of(page *p, unsigned long f,
                                                                                unsigned long *index) {
    BUG_ON(f & 1UL << pgf_slab);
    if (unlikely(f & 1UL << pgf_swapcache)) {
        *index = p->private_data;
        return &swap_cache_space;
    }
    if (PageAnon(p))
        return nullptr;
    *index = p->index;
    return p->mapping;
}

__attribute__((always_inline)) static inline address_space *page_mapping_index(page *p, unsigned long *index) {
    // The flags loaded once for both tests.
    return page_mapping_index_of(p, READ_ONCE(p->flags), index);
}

// leaf_tag_clear_held of the bit of word w of the leaf's tag words, set
// or not: a leaf left with no bit goes on above, where a leaf whose bit was
// clear already finds its parent's clear and stops.
static __always_inline bool leaf_tag_clear_held_bit(radix_tree *root, radix_tree_node *leaf, unsigned long index,
                                                    unsigned int tag, unsigned w, unsigned long bit) {
    unsigned long *words = leaf->tags[tag];
    words[w] &= ~bit;
    if (words[0] | words[1])
        return false;
    radix_tree_tag_clear_above(root, index, tag, nullptr);
    return true;
}

// radix_tree_leaf_tag_clear of an index whose slot holds an item, as a
// page locked or under write-back holds its slot (an empty slot has no
// tags): no test of the item. Whether the clear went on above the leaf.
static __always_inline bool leaf_tag_clear_held(radix_tree *root, radix_tree_node *leaf, unsigned long index,
                                                unsigned int tag) {
    const unsigned offset = index & RADIX_TREE_MAP_MASK;
    return leaf_tag_clear_held_bit(root, leaf, index, tag, radix_tree_tag_word(offset), radix_tree_tag_bit(offset));
}

// test_set_page_writeback, in line for the write-back's start. The page
// holds its slot (it is locked): the tags are set and cleared in its leaf,
// found in line, the write-back tag up the tree only for the leaf's first
// page under write-back, the dirty tag above only with the leaf's last dirty
// page; the zone's and global counts changed by plain updates under the
// interrupts-off hold.
__attribute__((always_inline)) static inline int writeback_test_set(page *p) {
    unsigned long index = 0;
    address_space *mapping = page_mapping_index(p, &index);
    int ret;
    if (mapping) {
        radix_tree *root = &mapping->page_tree;
        backing_dev_info *bdi = mapping->backing_dev_info;
        unsigned long flags;
        spin_lock_irqsave(&mapping->tree_lock, flags);
        // The dirty bit as the update found it, under the tree lock as
        // PageDirty read after it would be.
        const unsigned long old = __atomic_or_bits(1UL << pgf_writeback, &p->flags);
        ret = (old & 1UL << pgf_writeback) != 0;
        // A tree whose root has no dirty tag has no node bit to clear.
        bool clean = !(old & 1UL << pgf_dirty) && radix_tree_root_tagged(root, PAGECACHE_TAG_DIRTY);
        // Both kept in registers, not saved condition fields, past the lock.
        asm("" : "+r"(ret), "+r"(clean));
        if (!ret) {
            radix_tree_node *leaf = radix_tree_leaf_node_inline(root, index);
            if (leaf && radix_tree_leaf_tagged(leaf, PAGECACHE_TAG_WRITEBACK)) {
                radix_tree_leaf_tag_set(leaf, index, PAGECACHE_TAG_WRITEBACK);
                if (clean)
                    leaf_tag_clear_held(root, leaf, index, PAGECACHE_TAG_DIRTY);
            } else if (clean) {
                radix_tree_tag_set_clear(root, index, PAGECACHE_TAG_WRITEBACK, PAGECACHE_TAG_DIRTY);
            } else {
                radix_tree_tag_set(root, index, PAGECACHE_TAG_WRITEBACK);
            }
            if (bdi_cap_account_writeback(bdi))
                __inc_bdi_stat(bdi, BDI_WRITEBACK);
            zone_page_state_add_irqs_off(flags_zone(old), vm_nr_writeback, 1);
        } else if (clean) {
            radix_tree_tag_clear(root, index, PAGECACHE_TAG_DIRTY);
        }
        spin_unlock_irqrestore(&mapping->tree_lock, flags);
    } else {
        ret = test_and_set_bit(pgf_writeback, &p->flags);
        if (!ret)
            zone_page_state_add(page_zone(p), vm_nr_writeback, 1);
    }
    return ret;
}

// page_writeback_test_clear, in line at the write-back's end: the tag
// cleared in the page's leaf, found in line, and above it only with the
// leaf's last page under write-back; the counts changed as at the start.
// f: the page's flags, loaded before.
__attribute__((always_inline)) static inline int writeback_test_clear(page *p, unsigned long f) {
    unsigned long index = 0;
    address_space *mapping = page_mapping_index_of(p, f, &index);
    int ret;
    if (mapping) {
        radix_tree *root = &mapping->page_tree;
        backing_dev_info *bdi = mapping->backing_dev_info;
        unsigned long flags;
        spin_lock_irqsave(&mapping->tree_lock, flags);
        const unsigned long old = __atomic_andc_bits(1UL << pgf_writeback, &p->flags);
        ret = (old & 1UL << pgf_writeback) != 0;
        if (ret) {
            // A page under write-back holds its slot.
            if (radix_tree_node *leaf = radix_tree_leaf_node_inline(root, index))
                leaf_tag_clear_held(root, leaf, index, PAGECACHE_TAG_WRITEBACK);
            else
                radix_tree_tag_clear(root, index, PAGECACHE_TAG_WRITEBACK);
            if (bdi_cap_account_writeback(bdi)) {
                __dec_bdi_stat(bdi, BDI_WRITEBACK);
                __bdi_writeout_inc(bdi);
            }
            zone_page_state_add_irqs_off(flags_zone(old), vm_nr_writeback, -1);
        }
        spin_unlock_irqrestore(&mapping->tree_lock, flags);
    } else {
        ret = test_and_clear_bit(pgf_writeback, &p->flags);
        if (ret)
            zone_page_state_add(page_zone(p), vm_nr_writeback, -1);
    }
    // Tested again from its register, not kept in a saved condition field
    // past the lock.
    asm("" : "+r"(ret));
    return ret;
}

// end_page_writeback, in line for a bio's pages.
__attribute__((always_inline)) static inline void end_page_writeback_inline(page *p) {
    // The reclaim bit, seldom set, is tested before its atomic clear; the
    // flags loaded once for it and the mapping's tests.
    unsigned long f = READ_ONCE(p->flags);
    if (unlikely(f & 1UL << pgf_reclaim) && TestClearPageReclaim(p)) {
        lru_rotate_page(p);
        f = READ_ONCE(p->flags);
    }
    if (!writeback_test_clear(p, f))
        BUG();
    wake_up_page(p, pgf_writeback);
}
