// Shape check of a red-black tree for the tests of its users.
#pragma once

#include <xumel/rbtree.h>

// Black height of the subtree, or -1 where a red node has a red child, the
// two sides differ, a parent link is wrong or a spare link bit is set.
static inline int rb_check_subtree(const rb_tree_node *n, const rb_tree_node *parent) {
    if (!n)
        return 1;
    if (rb_parent(n) != parent || (n->rb_parent_color & 2))
        return -1;
    if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) ||
                         (n->rb_right && rb_is_red(n->rb_right))))
        return -1;
    int l = rb_check_subtree(n->rb_left, n);
    int r = rb_check_subtree(n->rb_right, n);
    if (l < 0 || r < 0 || l != r)
        return -1;
    return l + (rb_is_black(n) ? 1 : 0);
}

// The colour rules and parent links hold: a black root without a parent.
static inline bool rb_shape_valid(const rb_tree_root *root) {
    const rb_tree_node *n = root->rb_node;
    return (!n || (rb_is_black(n) && !rb_parent(n))) && rb_check_subtree(n, nullptr) > 0;
}
