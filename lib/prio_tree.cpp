// The priority search tree: insertion by heap order on the end index and
// radix order on the start (then on the size), expansion of the index
// bits, removal by promoting the larger child, and the overlap walk.
#include <asm/leaf_branch.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/kernel.h>
#include <xumel/mm_types.h>
#include <xumel/prio_tree.h>

// The largest index that many index bits cover.
static inline unsigned long prio_tree_maxindex(unsigned int bits) {
    return ~0UL >> (BITS_PER_LONG - bits);
}

// A raw node is the tree link of a mapping: its interval is the mapping's
// page range in the file.
static void get_index(const prio_tree_root *root, const prio_tree_node *node,
                      unsigned long *radix, unsigned long *heap) {
    if (root->raw) {
        const vm_area_struct *vma =
            container_of((const vma_file_link *)node, const vm_area_struct, file_link);
        *radix = vma->pgoff;
        *heap = vma->pgoff + vma_pages(vma) - 1;
        return;
    }
    *radix = node->start;
    *heap = node->last;
}

__attribute__((always_inline)) static inline prio_tree_node *
node_replace(prio_tree_root *root, prio_tree_node *old, prio_tree_node *node) {
    INIT_PRIO_TREE_NODE(node);
    if (prio_tree_root_node(old)) {
        BUG_ON(root->prio_tree_node != old);
        node->parent = node;
        root->prio_tree_node = node;
    } else {
        node->parent = old->parent;
        if (old->parent->left == old)
            old->parent->left = node;
        else
            old->parent->right = node;
    }
    if (!prio_tree_left_empty(old)) {
        node->left = old->left;
        old->left->parent = node;
    }
    if (!prio_tree_right_empty(old)) {
        node->right = old->right;
        old->right->parent = node;
    }
    return old;
}

extern "C" prio_tree_node *prio_tree_node_replace(prio_tree_root *root, prio_tree_node *old,
                                                  prio_tree_node *node) {
    return node_replace(root, old, node);
}

// Raises the index bits to cover max_heap_index, the fewest that do, and
// puts node on top; each bit beyond the first new one moves the current
// top down a chain of left children.
// prio_tree_node_insert goes on to it by a branch.
extern "C" __noinline prio_tree_node *prio_tree_expand(prio_tree_root *root, prio_tree_node *node,
                                                      unsigned long max_heap_index) {
    prio_tree_node *first = nullptr, *last = nullptr;

    unsigned int bits = root->index_bits, want = fls(max_heap_index);
    if (want <= bits)
        want = bits;

    // The removal of a last node resets the bits: they are set after.
    for (bits++; bits < want && !prio_tree_empty(root); bits++) {
        prio_tree_node *top = root->prio_tree_node;
        prio_tree_node_remove(root, top);
        INIT_PRIO_TREE_NODE(top);
        if (!first) {
            first = top;
        } else {
            last->left = top;
            top->parent = last;
        }
        last = top;
    }
    root->index_bits = (unsigned short)want;

    INIT_PRIO_TREE_NODE(node);
    if (first) {
        node->left = first;
        first->parent = node;
    } else {
        last = node;
    }
    if (!prio_tree_empty(root)) {
        last->left = root->prio_tree_node;
        last->left->parent = last;
    }
    root->prio_tree_node = node;
    return node;
}

// The insertion with the interval's source known: a mapping tree's nodes
// take theirs from the mapping, the others from their own fields.
template <bool Raw>
static inline void node_index(const prio_tree_node *node, unsigned long *radix,
                              unsigned long *heap) {
    if (Raw) {
        const vm_area_struct *vma =
            container_of((const vma_file_link *)node, const vm_area_struct, file_link);
        *radix = vma->pgoff;
        *heap = vma->pgoff + vma_pages(vma) - 1;
    } else {
        *radix = node->start;
        *heap = node->last;
    }
}

// The insertion's walk down from cur, node still to place with its
// interval's indices, choosing each side by the start's bits (BySize: the
// size's) from mask down. True when done, with res the result; false when
// the bits ran out, node and cur where the walk stands.
template <bool Raw, bool BySize>
__attribute__((always_inline)) static inline bool
node_walk(prio_tree_root *root, prio_tree_node *&node, prio_tree_node *&cur, prio_tree_node *&res,
          unsigned long radix_index, unsigned long heap_index, unsigned long mask) {
    unsigned long r_index, h_index, index;
    while (mask) {
        node_index<Raw>(cur, &r_index, &h_index);
        if (r_index == radix_index && h_index == heap_index) {
            res = cur;
            return true;
        }
        if (h_index < heap_index || (h_index == heap_index && r_index > radix_index)) {
            // node takes cur's place; cur goes on down instead.
            prio_tree_node *tmp = node;
            node = node_replace(root, cur, node);
            cur = tmp;
            index = r_index;
            r_index = radix_index;
            radix_index = index;
            index = h_index;
            h_index = heap_index;
            heap_index = index;
        }
        index = BySize ? heap_index - radix_index : radix_index;
        prio_tree_node **link = (index & mask) ? &cur->right : &cur->left;
        if (*link == cur) {
            INIT_PRIO_TREE_NODE(node);
            *link = node;
            node->parent = cur;
            return true;
        }
        cur = *link;
        mask >>= 1;
    }
    return false;
}

// The walk by the sizes' bits, once the starts' ran out: out of line, so
// that the insertion's usual walk has no frame.
extern "C" __noinline prio_tree_node *prio_tree_insert_by_size(prio_tree_root *root,
                                                              prio_tree_node *node,
                                                              prio_tree_node *cur,
                                                              prio_tree_node *res) {
    const unsigned long mask = 1UL << (BITS_PER_LONG - 1);
    unsigned long radix_index, heap_index;
    bool done;
    if (root->raw) {
        node_index<true>(node, &radix_index, &heap_index);
        done = node_walk<true, true>(root, node, cur, res, radix_index, heap_index, mask);
    } else {
        node_index<false>(node, &radix_index, &heap_index);
        done = node_walk<false, true>(root, node, cur, res, radix_index, heap_index, mask);
    }
    if (!done)
        BUG();
    return res;
}

// A leaf with no frame: a tree whose index bits do not cover the node's
// interval goes on to prio_tree_expand, and a walk that runs out
// of the starts' bits to prio_tree_insert_by_size, by a branch with the
// arguments in place.
extern "C" __noinline prio_tree_node *prio_tree_node_insert(prio_tree_root *root,
                                                           prio_tree_node *node) {
    unsigned long radix_index, heap_index;
    const bool raw = root->raw;
    if (raw)
        node_index<true>(node, &radix_index, &heap_index);
    else
        node_index<false>(node, &radix_index, &heap_index);
    prio_tree_node *cur = root->prio_tree_node;
    if (!cur) {
        // prio_tree_expand's way with an empty tree: the bits, then the top.
        unsigned int want = fls(heap_index);
        if (want > root->index_bits)
            root->index_bits = (unsigned short)want;
        INIT_PRIO_TREE_NODE(node);
        root->prio_tree_node = node;
        return node;
    }
    if (heap_index > prio_tree_maxindex(root->index_bits)) [[unlikely]] {
        LEAF_BRANCH3(prio_tree_expand, root, node, heap_index);
    }
    prio_tree_node *res = node;
    const unsigned long mask = 1UL << (root->index_bits - 1);
    if (raw ? node_walk<true, false>(root, node, cur, res, radix_index, heap_index, mask)
            : node_walk<false, false>(root, node, cur, res, radix_index, heap_index, mask))
        [[likely]]
        return res;
    LEAF_BRANCH4(prio_tree_insert_by_size, root, node, cur, res);
}

// The removal of a node with a child: the larger child moves up into its
// place, and so on down to a leaf, which goes.
extern "C" __noinline void prio_tree_remove_inner(prio_tree_root *root, prio_tree_node *node) {
    // One child, a leaf (a program's text record over its data record):
    // the child takes the node's place, as the loops below would move it.
    prio_tree_node *const l = node->left, *const r = node->right;
    prio_tree_node *const c = l == node ? r : l;
    if ((l == node || r == node) && c->left == c && c->right == c) {
        prio_tree_node *const parent = node->parent;
        if (parent == node) {
            BUG_ON(root->prio_tree_node != node);
            c->parent = c;
            root->prio_tree_node = c;
        } else {
            c->parent = parent;
            if (parent->left == node)
                parent->left = c;
            else
                parent->right = c;
        }
        return;
    }

    prio_tree_node *cur = node;
    unsigned long r_index, h_index_left, h_index_right;

    while (!prio_tree_left_empty(cur) || !prio_tree_right_empty(cur)) {
        if (prio_tree_left_empty(cur)) {
            cur = cur->right;
            continue;
        }
        if (prio_tree_right_empty(cur)) {
            cur = cur->left;
            continue;
        }
        get_index(root, cur->left, &r_index, &h_index_left);
        get_index(root, cur->right, &r_index, &h_index_right);
        cur = h_index_left >= h_index_right ? cur->left : cur->right;
    }

    if (cur->parent->right == cur)
        cur->parent->right = cur->parent;
    else
        cur->parent->left = cur->parent;

    while (cur != node)
        cur = node_replace(root, cur->parent, cur);
}

// A leaf with no frame, the usual node a mapping's removal takes out: it
// goes alone. A node with a child goes on to the loop above by a branch.
extern "C" __noinline void prio_tree_node_remove(prio_tree_root *root, prio_tree_node *node) {
    if (node->left != node || node->right != node) [[unlikely]] {
        LEAF_BRANCH2(prio_tree_remove_inner, root, node);
    }
    prio_tree_node *parent = node->parent;
    if (parent == node) {
        BUG_ON(root->prio_tree_node != node);
        root->prio_tree_node = nullptr;
        root->index_bits = 1;
    } else if (parent->right == node) {
        parent->right = parent;
    } else {
        parent->left = parent;
    }
}

// One step down, keeping mask and size level in step with the depth.
static void prio_tree_iter_down(prio_tree_iter *iter, prio_tree_node *child) {
    iter->cur = child;
    iter->mask >>= 1;
    if (iter->mask) {
        if (iter->size_level)
            iter->size_level++;
    } else if (iter->size_level) {
        BUG_ON(!prio_tree_left_empty(iter->cur));
        BUG_ON(!prio_tree_right_empty(iter->cur));
        iter->size_level++;
        iter->mask = ULONG_MAX;
    } else {
        iter->size_level = 1;
        iter->mask = 1UL << (BITS_PER_LONG - 1);
    }
}

static prio_tree_node *prio_tree_left(prio_tree_iter *iter, unsigned long *r_index,
                                      unsigned long *h_index) {
    if (prio_tree_left_empty(iter->cur))
        return nullptr;
    get_index(iter->root, iter->cur->left, r_index, h_index);
    if (iter->r_index > *h_index)
        return nullptr;
    prio_tree_iter_down(iter, iter->cur->left);
    return iter->cur;
}

static prio_tree_node *prio_tree_right(prio_tree_iter *iter, unsigned long *r_index,
                                       unsigned long *h_index) {
    if (prio_tree_right_empty(iter->cur))
        return nullptr;
    unsigned long value = iter->size_level ? iter->value : iter->value | iter->mask;
    if (iter->h_index < value)
        return nullptr;
    get_index(iter->root, iter->cur->right, r_index, h_index);
    if (iter->r_index > *h_index)
        return nullptr;
    prio_tree_iter_down(iter, iter->cur->right);
    iter->value = value;
    return iter->cur;
}

static void prio_tree_parent(prio_tree_iter *iter) {
    iter->cur = iter->cur->parent;
    if (iter->mask == ULONG_MAX || iter->size_level == 1)
        iter->mask = 1UL;
    else
        iter->mask <<= 1;
    if (iter->size_level)
        iter->size_level--;
    if (!iter->size_level && (iter->value & iter->mask))
        iter->value ^= iter->mask;
}

static inline bool overlap(const prio_tree_iter *iter, unsigned long r_index,
                           unsigned long h_index) {
    return iter->h_index >= r_index && iter->r_index <= h_index;
}

static prio_tree_node *prio_tree_first(prio_tree_iter *iter) {
    prio_tree_root *root = iter->root;
    unsigned long r_index, h_index;

    iter->cur = nullptr;
    iter->mask = 0;
    iter->value = 0;
    iter->size_level = 0;
    if (prio_tree_empty(root))
        return nullptr;
    get_index(root, root->prio_tree_node, &r_index, &h_index);
    if (iter->r_index > h_index)
        return nullptr;

    iter->mask = 1UL << (root->index_bits - 1);
    iter->cur = root->prio_tree_node;
    for (;;) {
        if (overlap(iter, r_index, h_index))
            return iter->cur;
        if (prio_tree_left(iter, &r_index, &h_index))
            continue;
        if (prio_tree_right(iter, &r_index, &h_index))
            continue;
        break;
    }
    iter->cur = nullptr;
    return nullptr;
}

extern "C" prio_tree_node *prio_tree_iter_next(prio_tree_iter *iter) {
    unsigned long r_index, h_index;

    if (!iter->cur)
        return prio_tree_first(iter);

    for (;;) {
        while (prio_tree_left(iter, &r_index, &h_index))
            if (overlap(iter, r_index, h_index))
                return iter->cur;

        while (!prio_tree_right(iter, &r_index, &h_index)) {
            while (!prio_tree_root_node(iter->cur) && iter->cur->parent->right == iter->cur)
                prio_tree_parent(iter);
            if (prio_tree_root_node(iter->cur))
                return nullptr;
            prio_tree_parent(iter);
        }
        if (overlap(iter, r_index, h_index))
            return iter->cur;
    }
}

// The largest index of each bit count is computed: nothing to fill.
extern "C" void prio_tree_init(void) {}
