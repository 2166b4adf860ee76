// Priority search trees (lib/prio_tree.cpp): closed intervals [start, last]
// of page indices, a radix tree on the start combined with a heap on the
// end, so that every interval overlapping a query range is found without
// scanning the others. Callers serialise updates and walks.
#pragma once

#include <xumel/types.h>

struct prio_tree_node {
    prio_tree_node *left; // an empty child points to the node itself
    prio_tree_node *right;
    prio_tree_node *parent; // the top's parent points to itself
    unsigned long start;
    unsigned long last;
};

struct prio_tree_root {
    prio_tree_node *prio_tree_node;
    unsigned short index_bits;
    // Non-zero: nodes are the tree links of mapping records, whose
    // intervals come from the mapping.
    unsigned short raw;
};

struct prio_tree_iter {
    prio_tree_node *cur;
    unsigned long mask;
    unsigned long value;
    int size_level;
    prio_tree_root *root;
    unsigned long r_index; // query start
    unsigned long h_index; // query end
};

static inline void INIT_PRIO_TREE_ROOT(prio_tree_root *root) {
    root->prio_tree_node = nullptr;
    root->index_bits = 1;
    root->raw = 0;
}

// A tree of mapping records (their file_link).
static inline void INIT_RAW_PRIO_TREE_ROOT(prio_tree_root *root) {
    root->prio_tree_node = nullptr;
    root->index_bits = 1;
    root->raw = 1;
}

static inline void INIT_PRIO_TREE_NODE(prio_tree_node *node) {
    node->left = node->right = node->parent = node;
}

static inline bool prio_tree_empty(const prio_tree_root *root) { return !root->prio_tree_node; }
static inline bool prio_tree_root_node(const prio_tree_node *node) { return node->parent == node; }
static inline bool prio_tree_left_empty(const prio_tree_node *node) { return node->left == node; }
static inline bool prio_tree_right_empty(const prio_tree_node *node) { return node->right == node; }

// Prepares a walk over the intervals overlapping [start, end].
static inline void prio_tree_iter_init(prio_tree_iter *iter, prio_tree_root *root,
                                       unsigned long start, unsigned long end) {
    iter->root = root;
    iter->r_index = start;
    iter->h_index = end;
    iter->cur = nullptr;
}

extern "C" {
// Once at start-up (nothing left to set up).
void prio_tree_init(void);
prio_tree_node *prio_tree_node_insert(prio_tree_root *root, prio_tree_node *node);
void prio_tree_node_remove(prio_tree_root *root, prio_tree_node *node);
prio_tree_node *prio_tree_node_replace(prio_tree_root *root, prio_tree_node *old,
                                       prio_tree_node *node);
prio_tree_node *prio_tree_iter_next(prio_tree_iter *iter);
}
