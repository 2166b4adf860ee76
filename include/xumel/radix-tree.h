// Radix tree with two tags per item: a sparse map from a 32-bit index to a
// pointer (lib/radix-tree.cpp). Writers are serialised by the owner's lock;
// lookups may run under rcu_read_lock. Items must not have bit 0 set.
#pragma once

#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/gfp.h>
#include <xumel/rcupdate.h>
#include <xumel/types.h>

#define RADIX_TREE_MAP_SHIFT 6
#define RADIX_TREE_MAP_SIZE (1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS 2
#define RADIX_TREE_TAG_LONGS (RADIX_TREE_MAP_SIZE / 32)

// A slot offset's word in a node's tag array and its bit in that word.
static inline unsigned radix_tree_tag_word(unsigned offset) { return offset / 32; }
static inline unsigned long radix_tree_tag_bit(unsigned offset) { return 1UL << (offset % 32); }

#define RADIX_TREE_MAX_PATH 6
// The root's copy of tag t is bit 22 + t of its gfp word.
#define RADIX_TREE_GFP_BITS 22
#define RADIX_TREE_GFP_MASK ((1u << RADIX_TREE_GFP_BITS) - 1)
// A top pointer with bit 0 set points to a node, not to the item of index 0.
#define RADIX_TREE_INDIRECT_PTR 1UL

struct radix_tree_node {
    unsigned int height; // levels from here down to the items, itself included
    unsigned int count;  // non-empty slots
    rcu_head rcu_head;
    void *slots[RADIX_TREE_MAP_SIZE];
    unsigned long tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};
static_assert(sizeof(radix_tree_node) == 288);

struct radix_tree {
    unsigned int height;
    gfp_t gfp_mask; // bits 0-21 allocation flags, 22 + t the root's tag t
    void *rnode;
};

// Nodes set aside by radix_tree_preload for insertions that may not sleep;
// one processor, so one reserve and no lock.
struct radix_tree_reserve {
    int nr;
    radix_tree_node *nodes[RADIX_TREE_MAX_PATH];
};
extern "C" radix_tree_reserve radix_tree_preloads;

// Nodes freed so far, of every tree, each counted once out of its tree.
// A leaf reached by a walk stays in its tree while the count has not moved
// since before the walk: the writers' lock held, a count still the same
// lets an insertion use the leaf with no walk again.
extern "C" unsigned long radix_tree_nodes_freed;
static inline unsigned long radix_tree_frees_now(void) { return READ_ONCE(radix_tree_nodes_freed); }

#define RADIX_TREE_INIT(mask) { 0, (mask), nullptr }
#define RADIX_TREE(name, mask) radix_tree name = RADIX_TREE_INIT(mask)

static inline void INIT_RADIX_TREE(radix_tree *root, gfp_t mask) {
    root->height = 0;
    root->gfp_mask = mask;
    root->rnode = nullptr;
}

// Whether any item carries the tag: radix_tree_tagged in line.
static inline bool radix_tree_root_tagged(const radix_tree *root, unsigned int tag) {
    return (root->gfp_mask >> (RADIX_TREE_GFP_BITS + tag)) & 1;
}

// The item a slot from radix_tree_lookup_slot or a gang slot lookup holds.
static inline void *radix_tree_deref_slot(void **slot) { return rcu_dereference(*slot); }
// Replaces the item of a slot; the writers' lock is held.
static inline void radix_tree_replace_slot(void **slot, void *item) {
    rcu_assign_pointer(*slot, item);
}

extern "C" {
// Creates the node cache and the height table; once at start-up.
void radix_tree_init(void);
[[nodiscard]] int radix_tree_preload(gfp_t gfp_mask);
[[nodiscard]] int radix_tree_insert(radix_tree *root, unsigned long index, void *item);
// The same with tag set on the new item, up to the root.
[[nodiscard]] int radix_tree_insert_tagged(radix_tree *root, unsigned long index, void *item,
                                         unsigned int tag);
// radix_tree_insert, and *leaf the leaf node now holding the item's slot
// (null when the tree is an item at its root, or on an error).
[[nodiscard]] int radix_tree_insert_leaf(radix_tree *root, unsigned long index, void *item,
                                         radix_tree_node **leaf);
void *radix_tree_lookup(radix_tree *root, unsigned long index);
void **radix_tree_lookup_slot(radix_tree *root, unsigned long index);
// The slot of index, empty or not, in the leaf node covering index, or the
// root's when the tree is the item of index 0; null when neither holds it.
// Read under RCU like a slot lookup. An empty slot is always a leaf's.
void **radix_tree_lookup_slot_or_hole(radix_tree *root, unsigned long index);
// The slot of index in its leaf node, the slots of the indexes after it up
// to the leaf's end following it, *n of them with its own; null when no
// leaf covers index. Read under RCU like a slot lookup.
void **radix_tree_leaf_slots(radix_tree *root, unsigned long index, unsigned *n);
// Bit i set for each index first + i of [first, first + n), n at most 32,
// that holds an item: one walk a leaf node the range touches.
u32 radix_tree_present_mask(radix_tree *root, unsigned long first, unsigned n);
void *radix_tree_delete(radix_tree *root, unsigned long index);
void *radix_tree_tag_set(radix_tree *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(radix_tree *root, unsigned long index, unsigned int tag);
// Both in one walk: set_tag set on the item, clear_tag cleared off it.
void *radix_tree_tag_set_clear(radix_tree *root, unsigned long index, unsigned int set_tag,
                               unsigned int clear_tag);
// The leaf node covering index, null when none does or the tree is an item
// at its root; the writers' lock held while it is used.
radix_tree_node *radix_tree_leaf_node(radix_tree *root, unsigned long index);
// radix_tree_leaf_node for a reader without the lock, under
// rcu_read_lock.
radix_tree_node *radix_tree_lookup_leaf(radix_tree *root, unsigned long index);
// The bit of tag goes off each node above index's leaf left with no slot
// tagged, and off the root with the top's; item answered.
void *radix_tree_tag_clear_above(radix_tree *root, unsigned long index, unsigned int tag, void *item);
int radix_tree_tag_get(radix_tree *root, unsigned long index, unsigned int tag);
int radix_tree_tagged(radix_tree *root, unsigned int tag);
unsigned int radix_tree_gang_lookup(radix_tree *root, void **results, unsigned long first_index,
                                    unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(radix_tree *root, void ***results,
                                         unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(radix_tree *root, void **results,
                                        unsigned long first_index, unsigned int max_items,
                                        unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(radix_tree *root, void ***results,
                                             unsigned long first_index, unsigned int max_items,
                                             unsigned int tag);
unsigned long radix_tree_next_hole(radix_tree *root, unsigned long index, unsigned long max_scan);
unsigned long radix_tree_prev_hole(radix_tree *root, unsigned long index, unsigned long max_scan);
}

// The slot of index in a tree of one or two levels (a file of up to
// 256 KiB, of up to 16 MiB), in line, whatever it holds; null when no leaf
// covers index. *other is set, and null answered, for a tree of another
// height or one that is an item at its root: radix_tree_lookup_slot's.
// Read under RCU.
static __always_inline void **radix_tree_low_slot_inline(radix_tree *root, unsigned long index,
                                                         bool *other) {
    unsigned long top = (unsigned long)rcu_dereference(root->rnode);
    *other = false;
    if (unlikely(!(top & RADIX_TREE_INDIRECT_PTR))) {
        *other = true;
        return nullptr;
    }
    radix_tree_node *node = (radix_tree_node *)(top - RADIX_TREE_INDIRECT_PTR);
    unsigned height = node->height;
    if (likely(height == 1)) {
        if (index >= RADIX_TREE_MAP_SIZE)
            return nullptr;
    } else if (height == 2) {
        if (index >= RADIX_TREE_MAP_SIZE * RADIX_TREE_MAP_SIZE)
            return nullptr;
        node = (radix_tree_node *)rcu_dereference(node->slots[index >> RADIX_TREE_MAP_SHIFT]);
        if (!node)
            return nullptr;
    } else {
        *other = true;
        return nullptr;
    }
    return &node->slots[index & RADIX_TREE_MAP_MASK];
}

// Inserts item at index in leaf, the leaf node covering index that
// radix_tree_insert_leaf gave, the writers' lock held since: -EEXIST if the
// slot is taken. An empty slot has no tags.
[[nodiscard]] static inline int radix_tree_leaf_insert(radix_tree_node *leaf, unsigned long index,
                                                       void *item) {
    unsigned offset = index & RADIX_TREE_MAP_MASK;
    if (leaf->slots[offset])
        return -EEXIST;
    leaf->count++;
    rcu_assign_pointer(leaf->slots[offset], item);
    unsigned long bit = radix_tree_tag_bit(offset);
    BUG_ON((leaf->tags[0][radix_tree_tag_word(offset)] | leaf->tags[1][radix_tree_tag_word(offset)]) & bit);
    return 0;
}

// Inserts item at index into the empty slot radix_tree_lookup_slot_or_hole
// gave, if the count of freed nodes is still frees, read before that look-up,
// the writers' lock held now: -EEXIST if the slot is taken since; 1 (nothing
// done) if a node may have gone since, for an insertion from the root.
[[nodiscard]] static inline int radix_tree_hole_insert(void **slot, unsigned long index, void *item,
                                                       unsigned long frees) {
    if (unlikely(radix_tree_frees_now() != frees))
        return 1;
    radix_tree_node *leaf = container_of(slot - (index & RADIX_TREE_MAP_MASK), radix_tree_node, slots[0]);
    return radix_tree_leaf_insert(leaf, index, item);
}

// radix_tree_tag_set of index in leaf, which radix_tree_leaf_node gave
// under the same hold of the writers' lock, after a tag set of an index of
// the same leaf: the nodes above and the root carry the tag already.
static inline void radix_tree_leaf_tag_set(radix_tree_node *leaf, unsigned long index, unsigned int tag) {
    unsigned offset = index & RADIX_TREE_MAP_MASK;
    leaf->tags[tag][radix_tree_tag_word(offset)] |= radix_tree_tag_bit(offset);
}

// radix_tree_tag_set in line for a tree of H levels whose leaf of index
// has a slot with the tag already: the nodes above and the root carry the
// tag then, and only the leaf's bit is set; false for the first of a leaf.
template <unsigned H>
static __always_inline bool radix_tree_tag_set_in_tagged_leaf(radix_tree *root, unsigned long index,
                                                              unsigned int tag) {
    static_assert(RADIX_TREE_TAG_LONGS == 2);
    BUG_ON(index >> (H * RADIX_TREE_MAP_SHIFT));
    radix_tree_node *node = (radix_tree_node *)((unsigned long)root->rnode & ~RADIX_TREE_INDIRECT_PTR);
    for (unsigned level = H; level > 1; level--) {
        node = (radix_tree_node *)node->slots[(index >> ((level - 1) * RADIX_TREE_MAP_SHIFT)) & RADIX_TREE_MAP_MASK];
        BUG_ON(!node);
    }
    unsigned long *words = node->tags[tag];
    if (unlikely(!(words[0] | words[1])))
        return false;
    unsigned offset = index & RADIX_TREE_MAP_MASK;
    words[radix_tree_tag_word(offset)] |= radix_tree_tag_bit(offset);
    BUG_ON(!node->slots[offset]);
    return true;
}

// radix_tree_tag_set of an item there, in line for the usual heights of
// files, 2 and 3, once a leaf is tagged; any other tree, and the first of
// a leaf, through the call. The writers' lock held.
static inline void radix_tree_tag_set_inline(radix_tree *root, unsigned long index, unsigned int tag) {
    const unsigned height = root->height;
    if (likely(height == 2)) {
        if (likely(radix_tree_tag_set_in_tagged_leaf<2>(root, index, tag)))
            return;
    } else if (height == 3) {
        if (likely(radix_tree_tag_set_in_tagged_leaf<3>(root, index, tag)))
            return;
    }
    radix_tree_tag_set(root, index, tag);
}

// radix_tree_leaf_node in line for the usual heights of files, 1 to 3;
// other trees through the call. The writers' lock held.
template <unsigned H>
static __always_inline radix_tree_node *radix_tree_leaf_walk(radix_tree *root, unsigned long index) {
    if (unlikely(index >> (H * RADIX_TREE_MAP_SHIFT)))
        return nullptr;
    radix_tree_node *node = (radix_tree_node *)((unsigned long)root->rnode & ~RADIX_TREE_INDIRECT_PTR);
    static_assert(H >= 1 && H <= 3);
    if constexpr (H == 3) {
        if (unlikely(!node))
            return nullptr;
        node = (radix_tree_node *)node->slots[(index >> (2 * RADIX_TREE_MAP_SHIFT)) & RADIX_TREE_MAP_MASK];
    }
    if constexpr (H >= 2) {
        if (unlikely(!node))
            return nullptr;
        node = (radix_tree_node *)node->slots[(index >> RADIX_TREE_MAP_SHIFT) & RADIX_TREE_MAP_MASK];
    }
    return node;
}
// The heights tested from the tallest, the tree of a large file first.
static inline radix_tree_node *radix_tree_leaf_node_inline(radix_tree *root, unsigned long index) {
    unsigned height = root->height;
    if (likely(height == 3))
        return radix_tree_leaf_walk<3>(root, index);
    if (height == 2)
        return radix_tree_leaf_walk<2>(root, index);
    if (height == 1)
        return radix_tree_leaf_walk<1>(root, index);
    return radix_tree_leaf_node(root, index);
}

// Whether a slot of leaf carries tag.
static inline bool radix_tree_leaf_tagged(const radix_tree_node *leaf, unsigned int tag) {
    static_assert(RADIX_TREE_TAG_LONGS == 2);
    return leaf->tags[tag][0] | leaf->tags[tag][1];
}

// radix_tree_tag_clear of index whose leaf radix_tree_leaf_node gave under
// the same hold of the writers' lock: no walk down.
static inline void radix_tree_leaf_tag_clear(radix_tree *root, radix_tree_node *leaf, unsigned long index,
                                             unsigned int tag) {
    unsigned offset = index & RADIX_TREE_MAP_MASK;
    void *item = leaf->slots[offset];
    unsigned long *words = leaf->tags[tag];
    unsigned long bit = radix_tree_tag_bit(offset);
    unsigned long word = words[radix_tree_tag_word(offset)];
    if (!item || !(word & bit))
        return;
    words[radix_tree_tag_word(offset)] = word & ~bit;
    if (!(words[0] | words[1]))
        radix_tree_tag_clear_above(root, index, tag, item);
}

// radix_tree_preload with a full reserve's test in line.
[[nodiscard]] static inline int radix_tree_preload_inline(gfp_t gfp_mask) {
    return radix_tree_preloads.nr < RADIX_TREE_MAX_PATH ? radix_tree_preload(gfp_mask) : 0;
}
