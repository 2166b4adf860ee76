// Intrusive red-black trees (lib/rbtree.cpp). Users search and link new
// nodes themselves and then call rb_insert_color; the library only balances
// and walks.
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

#define RB_RED 0
#define RB_BLACK 1

// Embedded in the owner. The first word is the parent's address with the
// colour in bit 0; bit 1 is carried along unchanged.
struct rb_tree_node {
    unsigned long rb_parent_color;
    rb_tree_node *rb_right;
    rb_tree_node *rb_left;
} __aligned(4);
static_assert(sizeof(rb_tree_node) == 12);

struct rb_tree_root {
    rb_tree_node *rb_node;
};

#define RB_ROOT { nullptr }

static inline rb_tree_node *rb_parent(const rb_tree_node *n) {
    return (rb_tree_node *)(n->rb_parent_color & ~3UL);
}
static inline unsigned long rb_color(const rb_tree_node *n) { return n->rb_parent_color & 1; }
static inline bool rb_is_red(const rb_tree_node *n) { return !rb_color(n); }
static inline bool rb_is_black(const rb_tree_node *n) { return rb_color(n); }
static inline void rb_set_red(rb_tree_node *n) { n->rb_parent_color &= ~1UL; }
static inline void rb_set_black(rb_tree_node *n) { n->rb_parent_color |= 1UL; }
static inline void rb_set_parent(rb_tree_node *n, rb_tree_node *p) {
    n->rb_parent_color = (n->rb_parent_color & 3) | (unsigned long)p;
}
static inline void rb_set_color(rb_tree_node *n, unsigned long color) {
    n->rb_parent_color = (n->rb_parent_color & ~1UL) | color;
}

static inline bool RB_EMPTY_ROOT(const rb_tree_root *root) { return !root->rb_node; }
// A node outside any tree can be marked by pointing its parent word at itself.
static inline bool RB_EMPTY_NODE(const rb_tree_node *n) {
    return n->rb_parent_color == (unsigned long)n;
}
static inline void RB_CLEAR_NODE(rb_tree_node *n) { n->rb_parent_color = (unsigned long)n; }

// Links a new red leaf under parent at *link (a child word or the root word).
static inline void rb_link_node(rb_tree_node *node, rb_tree_node *parent, rb_tree_node **link) {
    node->rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = nullptr;
    *link = node;
}

#define rb_entry(ptr, type, member) container_of(ptr, type, member)

// n's link under parent, or the root's where parent is null, given to child.
static inline void rb_change_child(rb_tree_node *n, rb_tree_node *child, rb_tree_node *parent,
                                   rb_tree_root *root) {
    if (!parent)
        root->rb_node = child;
    else if (parent->rb_left == n)
        parent->rb_left = child;
    else
        parent->rb_right = child;
}

// rb_erase's cases that need no balancing, inline: a node with at most one
// child that is a red leaf, the root, or a black node whose one child (a
// red leaf) takes its place, black. False, the tree untouched, otherwise.
static inline bool rb_erase_simple(rb_tree_node *n, rb_tree_root *root) {
    rb_tree_node *child = n->rb_left ? n->rb_left : n->rb_right;
    if (n->rb_left && n->rb_right)
        return false;
    rb_tree_node *parent = rb_parent(n);
    if (!child && parent && rb_is_black(n))
        return false;
    if (child)
        child->rb_parent_color = (child->rb_parent_color & 2) | (unsigned long)parent | RB_BLACK;
    rb_change_child(n, child, parent, root);
    return true;
}

extern "C" {
void rb_insert_color(rb_tree_node *node, rb_tree_root *root);
void rb_erase(rb_tree_node *node, rb_tree_root *root);
rb_tree_node *rb_first(const rb_tree_root *root);
rb_tree_node *rb_last(const rb_tree_root *root);
rb_tree_node *rb_next(const rb_tree_node *node);
rb_tree_node *rb_prev(const rb_tree_node *node);
void rb_replace_node(rb_tree_node *victim, rb_tree_node *n, rb_tree_root *root);
}
