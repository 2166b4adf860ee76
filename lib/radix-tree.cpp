// The radix tree: node allocation and the reserve, growing and shrinking
// with the largest index, lookups, the two tags and their propagation to
// the root, gang lookups and hole searches.
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/radix-tree.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/export.h>

struct radix_tree_path {
    radix_tree_node *node;
    int offset;
};

static kmem_cache *radix_tree_node_cachep;
static unsigned long height_to_maxindex[RADIX_TREE_MAX_PATH + 1];
radix_tree_reserve radix_tree_preloads;
unsigned long radix_tree_nodes_freed;

static inline bool radix_tree_is_indirect_ptr(const void *p) {
    return (unsigned long)p & RADIX_TREE_INDIRECT_PTR;
}
static inline void *ptr_to_indirect(const void *p) {
    return (void *)((unsigned long)p | RADIX_TREE_INDIRECT_PTR);
}
static inline radix_tree_node *indirect_to_ptr(const void *p) {
    return (radix_tree_node *)((unsigned long)p & ~RADIX_TREE_INDIRECT_PTR);
}

static inline gfp_t root_gfp_mask(const radix_tree *root) {
    return root->gfp_mask & RADIX_TREE_GFP_MASK;
}
static inline void root_tag_set(radix_tree *root, unsigned tag) {
    root->gfp_mask |= 1u << (RADIX_TREE_GFP_BITS + tag);
}
static inline void root_tag_clear(radix_tree *root, unsigned tag) {
    root->gfp_mask &= ~(1u << (RADIX_TREE_GFP_BITS + tag));
}
static inline void root_tag_clear_all(radix_tree *root) { root->gfp_mask &= RADIX_TREE_GFP_MASK; }
static inline int root_tag_get(const radix_tree *root, unsigned tag) {
    return radix_tree_root_tagged(root, tag);
}

static inline void tag_set(radix_tree_node *node, unsigned tag, int offset) {
    __set_bit(offset, node->tags[tag]);
}
static inline int tag_get(const radix_tree_node *node, unsigned tag, int offset) {
    return test_bit(offset, node->tags[tag]);
}

static inline unsigned long radix_tree_maxindex(unsigned height) {
    return height_to_maxindex[height];
}

// index > radix_tree_maxindex(height) for a height of at least 1, from the
// top node's shift: the bits above its offset (six levels hold every index).
static inline bool radix_tree_beyond(unsigned long index, int top_shift) {
    return (index >> top_shift) >> RADIX_TREE_MAP_SHIFT;
}

// The walks below are written once for a height given at run time (H 0)
// and for the usual heights of files and devices, 2 and 3 (a file or a
// volume of up to 16 MiB, of up to 1 GiB), and for lookups 1, where each
// level's shift is a constant and the loop goes: a step is then a few
// instructions.
template <unsigned H> static __always_inline unsigned walk_height(unsigned height) { return H ? H : height; }

// Runs walk with the tree's height a constant for the usual heights, 2 and
// 3, and read at run time (H = 0) for the others from 1 up; an empty tree
// (height 0) goes to empty.
template <typename Walk, typename Empty>
static __always_inline auto walk_by_height(unsigned int height, Walk walk, Empty empty) {
    if (likely(height == 2))
        return walk.template operator()<2>();
    if (height == 3)
        return walk.template operator()<3>();
    if (height)
        return walk.template operator()<0>();
    return empty();
}

// The level's offset in a walk from the top of a tree, level counted from
// the leaf (1) up.
static __always_inline unsigned level_offset(unsigned long index, unsigned level) {
    return (index >> ((level - 1) * RADIX_TREE_MAP_SHIFT)) & RADIX_TREE_MAP_MASK;
}

static radix_tree_node *radix_tree_node_alloc(radix_tree *root) {
    radix_tree_node *ret = nullptr;
    gfp_t gfp_mask = root_gfp_mask(root);

    if (!(gfp_mask & __GFP_WAIT)) {
        radix_tree_reserve *rtp = &radix_tree_preloads;
        if (rtp->nr) {
            ret = rtp->nodes[rtp->nr - 1];
            rtp->nodes[rtp->nr - 1] = nullptr;
            rtp->nr--;
        }
    }
    if (!ret)
        ret = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
    BUG_ON(radix_tree_is_indirect_ptr(ret));
    return ret;
}

// Cached nodes are all zero: undo what a shrink or the last removal left.
static void radix_tree_node_rcu_free(rcu_head *head) {
    radix_tree_node *node = container_of(head, radix_tree_node, rcu_head);
    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        node->tags[tag][0] = 0;
    node->slots[0] = nullptr;
    node->count = 0;
    kmem_cache_free(radix_tree_node_cachep, node);
}

// Counted once the node is out of its tree, before the grace period.
static inline void radix_tree_node_free(radix_tree_node *node) {
    __atomic_fetch_add(&radix_tree_nodes_freed, 1, __ATOMIC_RELEASE);
    call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

// The reserve is shared: an allocation that slept may find it filled by
// another task meanwhile, and gives its node back rather than store it
// past the end.
extern "C" int radix_tree_preload(gfp_t gfp_mask) {
    radix_tree_reserve *rtp = &radix_tree_preloads;
    while (rtp->nr < (int)ARRAY_SIZE(rtp->nodes)) {
        radix_tree_node *node = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
        if (!node)
            return -ENOMEM;
        if (rtp->nr < (int)ARRAY_SIZE(rtp->nodes))
            rtp->nodes[rtp->nr++] = node;
        else
            kmem_cache_free(radix_tree_node_cachep, node);
    }
    return 0;
}

// Puts nodes on top until the tree's height covers index.
static int radix_tree_extend(radix_tree *root, unsigned long index) {
    unsigned int height = root->height + 1;
    while (index > radix_tree_maxindex(height))
        height++;

    if (!root->rnode) {
        root->height = height;
        return 0;
    }
    do {
        unsigned int newheight = root->height + 1;
        radix_tree_node *node = radix_tree_node_alloc(root);
        if (!node)
            return -ENOMEM;
        for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            if (root_tag_get(root, tag))
                tag_set(node, tag, 0);
        node->slots[0] = indirect_to_ptr(root->rnode);
        node->height = newheight;
        node->count = 1;
        rcu_assign_pointer(root->rnode, ptr_to_indirect(node));
        root->height = newheight;
    } while (height > root->height);
    return 0;
}

// The whole insertion: the tree extended and missing nodes made.
static __noinline int radix_tree_insert_grow(radix_tree *root, unsigned long index, void *item) {
    radix_tree_node *node = nullptr, *slot;
    int offset = 0;

    if (index > radix_tree_maxindex(root->height)) {
        int error = radix_tree_extend(root, index);
        if (error)
            return error;
    }

    slot = indirect_to_ptr(root->rnode);
    unsigned int height = root->height;
    int shift = (int)(height - 1) * RADIX_TREE_MAP_SHIFT;

    while (height > 0) {
        if (!slot) {
            slot = radix_tree_node_alloc(root);
            if (!slot)
                return -ENOMEM;
            slot->height = height;
            if (node) {
                rcu_assign_pointer(node->slots[offset], slot);
                node->count++;
            } else {
                rcu_assign_pointer(root->rnode, ptr_to_indirect(slot));
            }
        }
        offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        node = slot;
        slot = (radix_tree_node *)node->slots[offset];
        shift -= RADIX_TREE_MAP_SHIFT;
        height--;
    }

    if (slot)
        return -EEXIST;

    if (node) {
        node->count++;
        rcu_assign_pointer(node->slots[offset], item);
        BUG_ON(tag_get(node, 0, offset));
        BUG_ON(tag_get(node, 1, offset));
    } else {
        rcu_assign_pointer(root->rnode, item);
        BUG_ON(root_tag_get(root, 0));
        BUG_ON(root_tag_get(root, 1));
    }
    return 0;
}

static __noinline int radix_tree_insert_grow_tagged(radix_tree *root, unsigned long index, void *item,
                                                    unsigned int tag) {
    int error = radix_tree_insert_grow(root, index, item);
    if (!error)
        radix_tree_tag_set(root, index, tag);
    return error;
}

// The common case walks nodes that exist down to the leaf without a call;
// a tree too low for index or a missing node takes the whole insertion,
// nothing changed yet. Tagged, the new item and the nodes above it get the
// tag once the item is in, the nodes walked again from the top.
template <unsigned H>
static __always_inline int radix_tree_insert_walk(radix_tree *root, unsigned long index, void *item, bool tagged,
                                                  unsigned int tag) {
    const unsigned int height = walk_height<H>(root->height);
    radix_tree_node *node = indirect_to_ptr(root->rnode);
    if (unlikely(!node || radix_tree_beyond(index, (int)(height - 1) * RADIX_TREE_MAP_SHIFT)))
        goto grow;
    for (unsigned int level = height;; level--) {
        unsigned offset = level_offset(index, level);
        void *next = node->slots[offset];
        if (level == 1) {
            if (next)
                return -EEXIST;
            node->count++;
            rcu_assign_pointer(node->slots[offset], item);
            BUG_ON(tag_get(node, 0, offset));
            BUG_ON(tag_get(node, 1, offset));
            break;
        }
        if (!next)
            goto grow;
        node = (radix_tree_node *)next;
    }
    if (tagged) {
        node = indirect_to_ptr(root->rnode);
        for (unsigned int level = height;; level--) {
            unsigned offset = level_offset(index, level);
            tag_set(node, tag, offset);
            if (level == 1)
                break;
            node = (radix_tree_node *)node->slots[offset];
        }
        root_tag_set(root, tag);
    }
    return 0;
grow:
    if (tagged)
        return radix_tree_insert_grow_tagged(root, index, item, tag);
    return radix_tree_insert_grow(root, index, item);
}

static __always_inline int radix_tree_insert_common(radix_tree *root, unsigned long index, void *item,
                                                    bool tagged, unsigned int tag) {
    BUG_ON(radix_tree_is_indirect_ptr(item));
    return walk_by_height(
        root->height,
        [&]<unsigned H>() __attribute__((always_inline)) {
            return radix_tree_insert_walk<H>(root, index, item, tagged, tag);
        },
        [&]() __attribute__((always_inline)) {
            if (tagged)
                return radix_tree_insert_grow_tagged(root, index, item, tag);
            return radix_tree_insert_grow(root, index, item);
        });
}

extern "C" int radix_tree_insert(radix_tree *root, unsigned long index, void *item) {
    return radix_tree_insert_common(root, index, item, false, 0);
}

extern "C" int radix_tree_insert_tagged(radix_tree *root, unsigned long index, void *item, unsigned int tag) {
    return radix_tree_insert_common(root, index, item, true, tag);
}

extern "C" int radix_tree_insert_leaf(radix_tree *root, unsigned long index, void *item,
                                      radix_tree_node **leaf) {
    int error = radix_tree_insert_common(root, index, item, false, 0);
    radix_tree_node *node = nullptr;
    if (!error && root->height) {
        node = indirect_to_ptr(root->rnode);
        for (int shift = (int)(root->height - 1) * RADIX_TREE_MAP_SHIFT; shift;
             shift -= RADIX_TREE_MAP_SHIFT)
            node = (radix_tree_node *)node->slots[(index >> shift) & RADIX_TREE_MAP_MASK];
    }
    *leaf = node;
    return error;
}

// From the top node of a tree of height at least 1: the item's slot or
// the item, nullptr on a missing node or item.
template <unsigned H>
static __always_inline void *lookup_walk(radix_tree_node *node, unsigned long index, bool is_slot) {
    const unsigned int height = walk_height<H>(node->height);
    if (radix_tree_beyond(index, (int)(height - 1) * RADIX_TREE_MAP_SHIFT))
        return nullptr;
    void **slot;
    for (unsigned int level = height;; level--) {
        slot = &node->slots[level_offset(index, level)];
        node = (radix_tree_node *)rcu_dereference(*slot);
        if (!node)
            return nullptr;
        if (level == 1)
            break;
    }
    return is_slot ? (void *)slot : (void *)node;
}

static __always_inline void *radix_tree_lookup_element(radix_tree *root, unsigned long index, bool is_slot) {
    radix_tree_node *node = (radix_tree_node *)rcu_dereference(root->rnode);
    if (!node)
        return nullptr;
    if (!radix_tree_is_indirect_ptr(node)) {
        if (index > 0)
            return nullptr;
        return is_slot ? (void *)&root->rnode : (void *)node;
    }
    node = indirect_to_ptr(node);
    const unsigned int height = node->height;
    if (likely(height == 2))
        return lookup_walk<2>(node, index, is_slot);
    // The slot's callers, the page cache's faults, mostly look in small
    // files (height 1); the item's in devices' trees too (height 3).
    if (is_slot && height == 1)
        return lookup_walk<1>(node, index, is_slot);
    if (height == 3)
        return lookup_walk<3>(node, index, is_slot);
    if (height == 1)
        return lookup_walk<1>(node, index, is_slot);
    return lookup_walk<0>(node, index, is_slot);
}

extern "C" void *radix_tree_lookup(radix_tree *root, unsigned long index) {
    return radix_tree_lookup_element(root, index, false);
}

extern "C" void **radix_tree_lookup_slot(radix_tree *root, unsigned long index) {
    return (void **)radix_tree_lookup_element(root, index, true);
}

// From a node at level L down to the leaf covering index, one step a
// level with no count kept; nullptr on a missing node.
template <unsigned L>
static __always_inline radix_tree_node *levels_walk(radix_tree_node *node, unsigned long index) {
    if constexpr (L <= 1) {
        return node;
    } else {
        node = (radix_tree_node *)rcu_dereference(node->slots[level_offset(index, L)]);
        return node ? levels_walk<L - 1>(node, index) : nullptr;
    }
}

// From the top node of a tree of height at least 1: the leaf covering
// index, nullptr on a missing node.
template <unsigned H>
static __always_inline radix_tree_node *leaf_lookup_walk(radix_tree_node *node, unsigned long index) {
    const unsigned int height = walk_height<H>(node->height);
    if (radix_tree_beyond(index, (int)(height - 1) * RADIX_TREE_MAP_SHIFT))
        return nullptr;
    if constexpr (H != 0)
        return levels_walk<H>(node, index);
    for (unsigned int level = height; level > 1 && node; level--)
        node = (radix_tree_node *)rcu_dereference(node->slots[level_offset(index, level)]);
    return node;
}

extern "C" void **radix_tree_lookup_slot_or_hole(radix_tree *root, unsigned long index) {
    radix_tree_node *node = (radix_tree_node *)rcu_dereference(root->rnode);
    if (unlikely(!radix_tree_is_indirect_ptr(node)))
        return node && index == 0 ? &root->rnode : nullptr;
    node = indirect_to_ptr(node);
    const unsigned int height = node->height;
    if (likely(height == 2))
        node = leaf_lookup_walk<2>(node, index);
    else if (height == 3)
        node = leaf_lookup_walk<3>(node, index);
    else if (height == 1)
        node = leaf_lookup_walk<1>(node, index);
    else
        node = leaf_lookup_walk<0>(node, index);
    return node ? &node->slots[index & RADIX_TREE_MAP_MASK] : nullptr;
}

extern "C" radix_tree_node *radix_tree_lookup_leaf(radix_tree *root, unsigned long index) {
    radix_tree_node *node = (radix_tree_node *)rcu_dereference(root->rnode);
    if (unlikely(!radix_tree_is_indirect_ptr(node)))
        return nullptr;
    node = indirect_to_ptr(node);
    const unsigned int height = node->height;
    if (likely(height == 2))
        return leaf_lookup_walk<2>(node, index);
    if (height == 3)
        return leaf_lookup_walk<3>(node, index);
    if (height == 1)
        return leaf_lookup_walk<1>(node, index);
    return leaf_lookup_walk<0>(node, index);
}

extern "C" void **radix_tree_leaf_slots(radix_tree *root, unsigned long index, unsigned *n) {
    radix_tree_node *node = (radix_tree_node *)rcu_dereference(root->rnode);
    if (!node)
        return nullptr;
    if (!radix_tree_is_indirect_ptr(node)) {
        if (index > 0)
            return nullptr;
        *n = 1;
        return (void **)&root->rnode;
    }
    node = indirect_to_ptr(node);
    int shift = (int)(node->height - 1) * RADIX_TREE_MAP_SHIFT;
    if (radix_tree_beyond(index, shift))
        return nullptr;
    for (; shift; shift -= RADIX_TREE_MAP_SHIFT) {
        node = (radix_tree_node *)rcu_dereference(node->slots[(index >> shift) & RADIX_TREE_MAP_MASK]);
        if (!node)
            return nullptr;
    }
    unsigned k = (unsigned)(index & RADIX_TREE_MAP_MASK);
    *n = RADIX_TREE_MAP_SIZE - k;
    return &node->slots[k];
}

extern "C" u32 radix_tree_present_mask(radix_tree *root, unsigned long first, unsigned n) {
    BUG_ON(n > 32);
    radix_tree_node *top = (radix_tree_node *)rcu_dereference(root->rnode);
    if (!top || !n)
        return 0;
    if (!radix_tree_is_indirect_ptr(top))
        return first == 0;
    top = indirect_to_ptr(top);
    const int top_shift = (int)(top->height - 1) * RADIX_TREE_MAP_SHIFT;
    u32 mask = 0;
    for (unsigned i = 0; i < n;) {
        unsigned long index = first + i;
        if (index < first)
            break; // past the last index
        unsigned k = (unsigned)(index & RADIX_TREE_MAP_MASK);
        unsigned in_leaf = min(n - i, (unsigned)RADIX_TREE_MAP_SIZE - k);
        if (radix_tree_beyond(index, top_shift))
            break;
        radix_tree_node *node = top;
        for (int shift = top_shift; shift && node; shift -= RADIX_TREE_MAP_SHIFT)
            node = (radix_tree_node *)rcu_dereference(
                node->slots[(index >> shift) & RADIX_TREE_MAP_MASK]);
        if (node) {
            // A run of empty slots, as a stream's next window finds them,
            // is told by one pass that joins them.
            unsigned long any = 0;
            for (unsigned j = 0; j < in_leaf; j++)
                any |= (unsigned long)rcu_dereference(node->slots[k + j]);
            if (any)
                for (unsigned j = 0; j < in_leaf; j++)
                    if (rcu_dereference(node->slots[k + j]))
                        mask |= 1u << (i + j);
        }
        i += in_leaf;
    }
    return mask;
}

// A bit already set is set again: the store costs less than its test.
template <unsigned H> static __always_inline void *tag_set_walk(radix_tree *root, unsigned long index, unsigned int tag) {
    const unsigned int height = walk_height<H>(root->height);
    BUG_ON(height ? radix_tree_beyond(index, (int)(height - 1) * RADIX_TREE_MAP_SHIFT) : index != 0);

    radix_tree_node *slot = indirect_to_ptr(root->rnode);
    for (unsigned int level = height; level; level--) {
        unsigned offset = level_offset(index, level);
        tag_set(slot, tag, (int)offset);
        slot = (radix_tree_node *)slot->slots[offset];
        BUG_ON(!slot);
    }

    if (slot)
        root_tag_set(root, tag);
    return slot;
}

// A leaf that already has a slot tagged has its nodes above and the root
// tagged too (the clearing takes an ancestor's bit off only with the last
// of its leaf's): only the leaf's bit is set. The first of a leaf takes
// the whole walk, with no call, so that the set needs no stack frame.
template <unsigned H>
static __always_inline void *tag_set_leaf_walk(radix_tree *root, unsigned long index, unsigned int tag) {
    static_assert(RADIX_TREE_TAG_LONGS == 2);
    BUG_ON(radix_tree_beyond(index, (int)(H - 1) * RADIX_TREE_MAP_SHIFT));
    radix_tree_node *node = indirect_to_ptr(root->rnode);
    for (unsigned int level = H; level > 1; level--) {
        node = (radix_tree_node *)node->slots[level_offset(index, level)];
        BUG_ON(!node);
    }
    unsigned offset = index & RADIX_TREE_MAP_MASK;
    unsigned long *words = node->tags[tag];
    bool tagged = words[0] | words[1];
    words[offset / BITS_PER_LONG] |= 1UL << (offset % BITS_PER_LONG);
    void *item = node->slots[offset];
    BUG_ON(!item);
    if (unlikely(!tagged))
        return tag_set_walk<H>(root, index, tag);
    return item;
}

extern "C" void *radix_tree_tag_set(radix_tree *root, unsigned long index, unsigned int tag) {
    const unsigned int height = root->height;
    if (likely(height == 2))
        return tag_set_leaf_walk<2>(root, index, tag);
    if (height == 3)
        return tag_set_leaf_walk<3>(root, index, tag);
    return tag_set_walk<0>(root, index, tag);
}

// Clears tag off the slot at offset of node: whether the node is left
// with no slot tagged, so that the clear goes on above it.
static __always_inline bool node_tag_clear_emptied(radix_tree_node *node, unsigned offset, unsigned int tag) {
    static_assert(RADIX_TREE_TAG_LONGS == 2);
    unsigned long *words = node->tags[tag];
    unsigned long bit = 1UL << (offset % BITS_PER_LONG);
    unsigned long word = words[offset / BITS_PER_LONG];
    if (!(word & bit))
        return false;
    words[offset / BITS_PER_LONG] = word & ~bit;
    return !(words[0] | words[1]);
}

// radix_tree_tag_clear_above in a tree of the known height H: the nodes
// above the leaf walked to and cleared with the path in registers.
template <unsigned H>
static __always_inline void tag_clear_above_walk(radix_tree *root, unsigned long index, unsigned int tag) {
    radix_tree_node *path[H - 1];
    radix_tree_node *node = indirect_to_ptr(root->rnode);
    for (unsigned int level = H; level > 1; level--) {
        path[level - 2] = node;
        node = (radix_tree_node *)node->slots[level_offset(index, level)];
    }
    for (unsigned int level = 2; level <= H; level++)
        if (!node_tag_clear_emptied(path[level - 2], level_offset(index, level), tag))
            return;
    root_tag_clear(root, tag);
}

// The leaf of index in a tree of height at least 1 has no slot tagged
// with tag any more: the bit goes off each node above it left with no slot
// tagged, the root's copy with the top's. Out of the clearing's way, as a
// leaf empties of a tag once in many clears. Answers item.
extern "C" __noinline void *radix_tree_tag_clear_above(radix_tree *root, unsigned long index, unsigned int tag,
                                                        void *item) {
    const unsigned int height = root->height;
    if (likely(height == 2)) {
        tag_clear_above_walk<2>(root, index, tag);
        return item;
    }
    if (height == 3) {
        tag_clear_above_walk<3>(root, index, tag);
        return item;
    }
    radix_tree_node *path[RADIX_TREE_MAX_PATH];
    unsigned depth = 0;
    radix_tree_node *node = indirect_to_ptr(root->rnode);
    for (int shift = (int)(root->height - 1) * RADIX_TREE_MAP_SHIFT; shift; shift -= RADIX_TREE_MAP_SHIFT) {
        path[depth++] = node;
        node = (radix_tree_node *)node->slots[(index >> shift) & RADIX_TREE_MAP_MASK];
    }
    for (int shift = RADIX_TREE_MAP_SHIFT; depth; shift += RADIX_TREE_MAP_SHIFT)
        if (!node_tag_clear_emptied(path[--depth], (index >> shift) & RADIX_TREE_MAP_MASK, tag))
            return item;
    root_tag_clear(root, tag);
    return item;
}

// Clears tag off index's slot in its leaf, and above when the leaf is left
// with no slot tagged: item answered.
static __always_inline void *leaf_tag_clear(radix_tree *root, radix_tree_node *leaf, unsigned long index,
                                            unsigned int tag, void *item) {
    if (node_tag_clear_emptied(leaf, index & RADIX_TREE_MAP_MASK, tag))
        return radix_tree_tag_clear_above(root, index, tag, item);
    return item;
}

template <unsigned H>
static __always_inline void *tag_clear_walk(radix_tree *root, unsigned long index, unsigned int tag) {
    const unsigned int height = walk_height<H>(root->height);
    radix_tree_node *node = indirect_to_ptr(root->rnode);
    if (radix_tree_beyond(index, (int)(height - 1) * RADIX_TREE_MAP_SHIFT))
        return nullptr;
    for (unsigned int level = height; level > 1; level--) {
        if (!node)
            return nullptr;
        node = (radix_tree_node *)node->slots[level_offset(index, level)];
    }
    if (!node)
        return nullptr;
    void *item = node->slots[index & RADIX_TREE_MAP_MASK];
    if (!item)
        return nullptr;
    return leaf_tag_clear(root, node, index, tag, item);
}

template <unsigned H> static __always_inline radix_tree_node *leaf_walk(radix_tree *root, unsigned long index) {
    const unsigned int height = walk_height<H>(root->height);
    radix_tree_node *node = indirect_to_ptr(root->rnode);
    if (radix_tree_beyond(index, (int)(height - 1) * RADIX_TREE_MAP_SHIFT))
        return nullptr;
    for (unsigned int level = height; level > 1 && node; level--)
        node = (radix_tree_node *)node->slots[level_offset(index, level)];
    return node;
}

extern "C" radix_tree_node *radix_tree_leaf_node(radix_tree *root, unsigned long index) {
    return walk_by_height(
        root->height, [&]<unsigned H>() __attribute__((always_inline)) { return leaf_walk<H>(root, index); },
        []() __attribute__((always_inline)) -> radix_tree_node * { return nullptr; });
}

extern "C" void *radix_tree_tag_clear(radix_tree *root, unsigned long index, unsigned int tag) {
    return walk_by_height(
        root->height, [&]<unsigned H>() __attribute__((always_inline)) { return tag_clear_walk<H>(root, index, tag); },
        [&]() __attribute__((always_inline)) -> void * {
            radix_tree_node *node = indirect_to_ptr(root->rnode);
            if (index)
                return nullptr;
            if (node)
                root_tag_clear(root, tag);
            return node;
        });
}

// radix_tree_tag_set of set_tag and radix_tree_tag_clear of clear_tag on
// one item in one walk; the item must be there, as for the set.
template <unsigned H>
static __always_inline void *tag_set_clear_walk(radix_tree *root, unsigned long index, unsigned int set_tag,
                                                unsigned int clear_tag) {
    const unsigned int height = walk_height<H>(root->height);
    radix_tree_node *node = indirect_to_ptr(root->rnode);
    BUG_ON(radix_tree_beyond(index, (int)(height - 1) * RADIX_TREE_MAP_SHIFT));
    for (unsigned int level = height; level > 1; level--) {
        unsigned offset = level_offset(index, level);
        tag_set(node, set_tag, (int)offset);
        node = (radix_tree_node *)node->slots[offset];
        BUG_ON(!node);
    }
    tag_set(node, set_tag, index & RADIX_TREE_MAP_MASK);
    void *item = node->slots[index & RADIX_TREE_MAP_MASK];
    BUG_ON(!item);
    root_tag_set(root, set_tag);
    return leaf_tag_clear(root, node, index, clear_tag, item);
}

extern "C" void *radix_tree_tag_set_clear(radix_tree *root, unsigned long index, unsigned int set_tag,
                                          unsigned int clear_tag) {
    return walk_by_height(
        root->height,
        [&]<unsigned H>() __attribute__((always_inline)) {
            return tag_set_clear_walk<H>(root, index, set_tag, clear_tag);
        },
        [&]() __attribute__((always_inline)) -> void * {
            radix_tree_node *node = indirect_to_ptr(root->rnode);
            BUG_ON(index);
            if (node) {
                root_tag_set(root, set_tag);
                root_tag_clear(root, clear_tag);
            }
            return node;
        });
}

extern "C" int radix_tree_tag_get(radix_tree *root, unsigned long index, unsigned int tag) {
    if (!root_tag_get(root, tag))
        return 0;

    radix_tree_node *node = (radix_tree_node *)rcu_dereference(root->rnode);
    if (!node)
        return 0;
    if (!radix_tree_is_indirect_ptr(node))
        return index == 0;
    node = indirect_to_ptr(node);

    unsigned int height = node->height;
    if (index > radix_tree_maxindex(height))
        return 0;

    int shift = (int)(height - 1) * RADIX_TREE_MAP_SHIFT;
    bool saw_unset_tag = false;
    for (;;) {
        if (!node)
            return 0;
        int offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        int bit = tag_get(node, tag, offset);
        if (height == 1) {
            BUG_ON(bit && saw_unset_tag);
            return bit;
        }
        if (!bit)
            saw_unset_tag = true;
        node = (radix_tree_node *)rcu_dereference(node->slots[offset]);
        shift -= RADIX_TREE_MAP_SHIFT;
        height--;
    }
}
EXPORT_KSYM(radix_tree_tag_get);

extern "C" int radix_tree_tagged(radix_tree *root, unsigned int tag) {
    return root_tag_get(root, tag);
}

// Collects from one leaf the slots (tagged ones when tag >= 0) at or after
// index; *next_index is where the following scan starts, 0 on wrap.
static unsigned int radix_tree_scan_leaf(radix_tree_node *slot, void ***results,
                                         unsigned long index, unsigned int max_items,
                                         unsigned long *next_index, int tag) {
    unsigned int nr_found = 0;
    unsigned int height = slot->height;
    int shift = (int)(height - 1) * RADIX_TREE_MAP_SHIFT;

    for (; height > 1; height--) {
        unsigned long i = (index >> shift) & RADIX_TREE_MAP_MASK;
        for (;;) {
            if (tag < 0 ? slot->slots[i] != nullptr : tag_get(slot, tag, i))
                break;
            index &= ~((1UL << shift) - 1);
            index += 1UL << shift;
            if (index == 0)
                goto out;
            i++;
            if (i == RADIX_TREE_MAP_SIZE)
                goto out;
        }
        shift -= RADIX_TREE_MAP_SHIFT;
        slot = (radix_tree_node *)rcu_dereference(slot->slots[i]);
        if (!slot)
            goto out;
    }

    if (tag >= 0) {
        // The tagged slots found by their bits, a tag word at a time; index
        // ends past the last slot taken, or past the leaf.
        static_assert(RADIX_TREE_TAG_LONGS * BITS_PER_LONG == RADIX_TREE_MAP_SIZE);
        const unsigned long j = index & RADIX_TREE_MAP_MASK, base = index - j;
        for (unsigned w = (unsigned)(j / BITS_PER_LONG); w < RADIX_TREE_TAG_LONGS; w++) {
            unsigned long bits = slot->tags[tag][w];
            if (w == j / BITS_PER_LONG)
                bits &= ~0UL << (j % BITS_PER_LONG);
            while (bits) {
                unsigned k = w * BITS_PER_LONG + (unsigned)__builtin_ctzl(bits);
                bits &= bits - 1;
                if (slot->slots[k]) {
                    results[nr_found++] = &slot->slots[k];
                    if (nr_found == max_items) {
                        index = base + k + 1;
                        goto out;
                    }
                }
            }
        }
        index = base + RADIX_TREE_MAP_SIZE;
        goto out;
    }
    for (unsigned long j = index & RADIX_TREE_MAP_MASK; j < RADIX_TREE_MAP_SIZE; j++) {
        index++;
        if (slot->slots[j]) {
            results[nr_found++] = &slot->slots[j];
            if (nr_found == max_items)
                goto out;
        }
    }
out:
    *next_index = index;
    return nr_found;
}

// The gang lookups; results receive slots, or items when want_items.
static unsigned int radix_tree_gang(radix_tree *root, void ***results, unsigned long first_index,
                                    unsigned int max_items, int tag, bool want_items) {
    if (!max_items)
        return 0;
    if (tag >= 0 && !root_tag_get(root, tag))
        return 0;

    radix_tree_node *node = (radix_tree_node *)rcu_dereference(root->rnode);
    if (!node)
        return 0;
    if (!radix_tree_is_indirect_ptr(node)) {
        if (first_index > 0)
            return 0;
        results[0] = want_items ? (void **)node : (void **)&root->rnode;
        return 1;
    }
    node = indirect_to_ptr(node);

    unsigned long max_index = radix_tree_maxindex(node->height);
    unsigned long cur_index = first_index;
    unsigned int ret = 0;

    while (ret < max_items) {
        unsigned long next_index;
        if (cur_index > max_index)
            break;
        unsigned int found = radix_tree_scan_leaf(node, results + ret, cur_index,
                                                  max_items - ret, &next_index, tag);
        if (want_items) {
            unsigned int kept = 0;
            for (unsigned int i = 0; i < found; i++) {
                void *item = rcu_dereference(*results[ret + i]);
                // A lockless reader may find the slot emptied since the scan.
                if (!item)
                    continue;
                results[ret + kept++] = (void **)item;
            }
            ret += kept;
        } else {
            // The slots go back as the scan found them: their readers load
            // the items and test them, as a slot may empty at any time.
            ret += found;
        }
        if (next_index == 0)
            break;
        cur_index = next_index;
    }
    return ret;
}

extern "C" unsigned int radix_tree_gang_lookup(radix_tree *root, void **results,
                                               unsigned long first_index, unsigned int max_items) {
    return radix_tree_gang(root, (void ***)results, first_index, max_items, -1, true);
}

extern "C" unsigned int radix_tree_gang_lookup_slot(radix_tree *root, void ***results,
                                                    unsigned long first_index,
                                                    unsigned int max_items) {
    return radix_tree_gang(root, results, first_index, max_items, -1, false);
}

extern "C" unsigned int radix_tree_gang_lookup_tag(radix_tree *root, void **results,
                                                   unsigned long first_index,
                                                   unsigned int max_items, unsigned int tag) {
    return radix_tree_gang(root, (void ***)results, first_index, max_items, (int)tag, true);
}
EXPORT_KSYM(radix_tree_gang_lookup_tag);

extern "C" unsigned int radix_tree_gang_lookup_tag_slot(radix_tree *root, void ***results,
                                                        unsigned long first_index,
                                                        unsigned int max_items, unsigned int tag) {
    return radix_tree_gang(root, results, first_index, max_items, (int)tag, false);
}

extern "C" unsigned long radix_tree_next_hole(radix_tree *root, unsigned long index,
                                              unsigned long max_scan) {
    for (unsigned long i = 0; i < max_scan; i++) {
        if (!radix_tree_lookup(root, index))
            break;
        index++;
        if (index == 0)
            break;
    }
    return index;
}

extern "C" unsigned long radix_tree_prev_hole(radix_tree *root, unsigned long index,
                                              unsigned long max_scan) {
    for (unsigned long i = 0; i < max_scan; i++) {
        if (!radix_tree_lookup(root, index))
            break;
        index--;
        if (index == ULONG_MAX)
            break;
    }
    return index;
}

// Lowers the tree while its top node holds only slot 0.
static void radix_tree_shrink(radix_tree *root) {
    while (root->height > 0) {
        radix_tree_node *to_free = indirect_to_ptr(root->rnode);
        if (to_free->count != 1 || !to_free->slots[0])
            break;
        void *newptr = to_free->slots[0];
        if (root->height > 1)
            newptr = ptr_to_indirect(newptr);
        root->rnode = newptr;
        root->height--;
        radix_tree_node_free(to_free);
    }
}

extern "C" void *radix_tree_delete(radix_tree *root, unsigned long index) {
    radix_tree_path path[RADIX_TREE_MAX_PATH + 1], *pathp = path;
    radix_tree_node *slot = nullptr, *to_free;
    unsigned int height = root->height;

    if (index > radix_tree_maxindex(height))
        goto out;

    slot = (radix_tree_node *)root->rnode;
    if (height == 0) {
        root_tag_clear_all(root);
        root->rnode = nullptr;
        goto out;
    }
    slot = indirect_to_ptr(slot);

    {
        int shift = (int)height * RADIX_TREE_MAP_SHIFT;
        pathp->node = nullptr;
        do {
            if (!slot)
                goto out;
            pathp++;
            shift -= RADIX_TREE_MAP_SHIFT;
            pathp->offset = (index >> shift) & RADIX_TREE_MAP_MASK;
            pathp->node = slot;
            slot = (radix_tree_node *)slot->slots[pathp->offset];
        } while (--height > 0);
    }
    if (!slot)
        goto out;

    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        if (tag_get(pathp->node, tag, pathp->offset))
            radix_tree_tag_clear(root, index, tag);

    to_free = nullptr;
    while (pathp->node) {
        pathp->node->slots[pathp->offset] = nullptr;
        pathp->node->count--;
        // Freed only now that its parent's slot no longer leads to it.
        if (to_free)
            radix_tree_node_free(to_free);
        if (pathp->node->count) {
            if (pathp->node == indirect_to_ptr(root->rnode))
                radix_tree_shrink(root);
            goto out;
        }
        to_free = pathp->node;
        pathp--;
    }
    root_tag_clear_all(root);
    root->height = 0;
    root->rnode = nullptr;
    if (to_free)
        radix_tree_node_free(to_free);
out:
    return slot;
}

static void radix_tree_node_ctor(void *node) { memset(node, 0, sizeof(radix_tree_node)); }

static unsigned long maxindex_for_height(unsigned int height) {
    int shift = 32 - (int)height * RADIX_TREE_MAP_SHIFT;
    if (shift < 0)
        return ~0UL;
    if (shift >= 32)
        return 0;
    return ~0UL >> shift;
}

extern "C" void radix_tree_init(void) {
    // Reclaimable objects; the cache flag waits for the slab allocator.
    radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0, 0,
                                               radix_tree_node_ctor);
    if (!radix_tree_node_cachep)
        panic("radix_tree_init: cannot create the node cache");
    for (unsigned int i = 0; i < ARRAY_SIZE(height_to_maxindex); i++)
        height_to_maxindex[i] = maxindex_for_height(i);
}
