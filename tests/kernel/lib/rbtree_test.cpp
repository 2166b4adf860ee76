// Red-black trees: the three colour rules, parent links and in-order walks
// checked after every insert and erase of random sequences, plus the
// erase and replace cases whose links are easy to get wrong.
#include <xumel/rbtree.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include "ds_test.h"
#include "rbtree_check.h"

// Runs the red-black tree through items that carry a key beside their embedded node.
// rb_item_insert finds the place by key and hands linking and rebalancing to the library, while
// rb_valid joins the shape check to a forward and a backward walk and compares both with the
// expected count. The random case checks the tree after each change; the other cases build small
// trees by hand whose exact links are known. Items live in static arrays or on the stack, so the
// tree merely links memory that the tests own.
struct rb_item {
    u32 key;
    rb_tree_node node;
};

static rb_item *item_of(rb_tree_node *n) { return n ? rb_entry(n, rb_item, node) : nullptr; }

// Equal keys would go to the right, but rb_valid demands strictly rising keys, so callers must
// insert a key at most once.
static void rb_item_insert(rb_tree_root *root, rb_item *it) {
    rb_tree_node **link = &root->rb_node, *parent = nullptr;
    // link is the address of the pointer to fill, so a root and a child are hung in the same way.
    // In an empty tree the loop doesn't run and parent stays null.
    while (*link) {
        parent = *link;
        link = it->key < item_of(parent)->key ? &parent->rb_left : &parent->rb_right;
    }
    // The node must be hung in place before the colouring step, which climbs from it through its
    // parent links.
    rb_link_node(&it->node, parent, link);
    rb_insert_color(&it->node, root);
}

// All rules hold and both walks visit exactly count keys in order.
static bool rb_valid(rb_tree_root *root, int count) {
    if (!rb_shape_valid(root))
        return false;
    int seen = 0;
    rb_item *prev = nullptr;
    for (rb_tree_node *n = rb_first(root); n; n = rb_next(n), seen++) {
        if (prev && prev->key >= item_of(n)->key)
            return false;
        prev = item_of(n);
    }
    if (seen != count)
        return false;
    seen = 0;
    for (rb_tree_node *n = rb_last(root); n; n = rb_prev(n))
        seen++;
    return seen == count;
}

enum { RB_ITEMS = 300 };
// Keys are three times the index, so array order is key order and a neighbour can be found by
// scanning rb_in_tree.
static rb_item rb_items[RB_ITEMS];
static bool rb_in_tree[RB_ITEMS];

static void rb_random_sequences(xtest *t) {
    for (u32 seed = 1; seed <= 4; seed++) {
        ds_rand rnd(seed * 7919);
        rb_tree_root root = RB_ROOT;
        int count = 0;
        // The fresh root forgets the nodes left from the previous seed, so the membership map must
        // be emptied with it.
        memset(rb_in_tree, 0, sizeof(rb_in_tree));
        for (int i = 0; i < RB_ITEMS; i++)
            rb_items[i].key = i * 3;

        // The step is also the threshold between insert and erase: at step 0 each draw asks for an
        // insert, at 750 about half do, and near 1500 hardly any.
        for (int step = 0; step < 1500; step++) {
            int i = rnd.below(RB_ITEMS);
            // Mostly inserts early on, mostly erases later.
            bool insert = rnd.below(1500) >= (u32)step;
            if (insert && !rb_in_tree[i]) {
                rb_item_insert(&root, &rb_items[i]);
                rb_in_tree[i] = true;
                count++;
            } else if (!insert && rb_in_tree[i]) {
                rb_erase(&rb_items[i].node, &root);
                rb_in_tree[i] = false;
                count--;
            } else {
                // An insert of a held key or an erase of an absent one changes nothing, so there
                // is nothing new to check.
                continue;
            }
            if (!rb_valid(&root, count)) {
                xtest_fail(t, __FILE__, __LINE__, "seed %u step %d: tree broken", seed, step);
                return;
            }
        }
        // Every member's neighbours are the next keys held.
        for (int i = 0; i < RB_ITEMS; i++) {
            if (!rb_in_tree[i])
                continue;
            // If item 4 is held, 5 and 6 are not and 7 is, the successor of 4 must be item 7. For
            // the largest key j runs to RB_ITEMS and the successor must be null.
            int j = i + 1;
            while (j < RB_ITEMS && !rb_in_tree[j])
                j++;
            rb_item *next = item_of(rb_next(&rb_items[i].node));
            XT_EXPECT(t, j < RB_ITEMS ? next == &rb_items[j] : next == nullptr);
        }
    }
}

static void rb_ends_and_empty_nodes(xtest *t) {
    rb_tree_root root = RB_ROOT;
    XT_EXPECT(t, rb_first(&root) == nullptr);
    XT_EXPECT(t, rb_last(&root) == nullptr);

    rb_item a = {10, {}}, b = {20, {}}, c = {30, {}};
    rb_item_insert(&root, &b);
    rb_item_insert(&root, &a);
    rb_item_insert(&root, &c);
    XT_EXPECT(t, rb_first(&root) == &a.node);
    XT_EXPECT(t, rb_last(&root) == &c.node);
    XT_EXPECT(t, rb_next(&c.node) == nullptr);
    XT_EXPECT(t, rb_prev(&a.node) == nullptr);

    rb_item lone = {5, {}};
    // A cleared node is marked as being in no tree, and both walks must end there at once.
    RB_CLEAR_NODE(&lone.node);
    XT_EXPECT(t, RB_EMPTY_NODE(&lone.node));
    XT_EXPECT(t, rb_next(&lone.node) == nullptr);
    XT_EXPECT(t, rb_prev(&lone.node) == nullptr);
}

static void rb_erase_cases(xtest *t) {
    rb_tree_root root = RB_ROOT;
    rb_item a = {1, {}}, b = {2, {}}, c = {3, {}}, d = {4, {}};

    rb_item_insert(&root, &a);
    rb_erase(&a.node, &root);
    XT_EXPECT(t, root.rb_node == nullptr);

    // Two nodes: erasing the root leaves the other as a black root.
    rb_item_insert(&root, &a);
    // b hangs as a red right child under the black root a, so it has to turn black when it takes
    // a's place.
    rb_item_insert(&root, &b);
    rb_erase(&a.node, &root);
    XT_ASSERT(t, root.rb_node == &b.node);
    XT_EXPECT(t, rb_is_black(&b.node));
    XT_EXPECT(t, rb_parent(&b.node) == nullptr);
    XT_EXPECT(t, rb_valid(&root, 1));

    // The successor is the erased node's own right child and keeps its
    // right subtree.
    root = RB_ROOT;
    // With this order d goes in under c while a and c are both red, which takes a recolouring and
    // no rotation, so b stays on top.
    rb_item_insert(&root, &b);
    rb_item_insert(&root, &a);
    rb_item_insert(&root, &c);
    rb_item_insert(&root, &d);
    XT_ASSERT(t, root.rb_node == &b.node && b.node.rb_right == &c.node);
    XT_ASSERT(t, c.node.rb_right == &d.node);
    // c has no left child, so it follows b directly: it moves up, takes a on its left and keeps d
    // on its right.
    rb_erase(&b.node, &root);
    XT_EXPECT(t, root.rb_node == &c.node);
    XT_EXPECT(t, c.node.rb_left == &a.node);
    XT_EXPECT(t, c.node.rb_right == &d.node);
    XT_EXPECT(t, rb_valid(&root, 3));
}

static void rb_replace_keeps_colours(xtest *t) {
    rb_tree_root root = RB_ROOT;
    rb_item it[7];
    // Rising keys 0 to 60 leave 10 at the top, with 0 on its left and 30 on its right, so it[1]
    // has two children.
    for (int i = 0; i < 7; i++) {
        it[i].key = i * 10;
        rb_item_insert(&root, &it[i]);
    }
    // Replace an inner node that has two children.
    rb_tree_node *victim = &it[1].node;
    XT_ASSERT(t, victim->rb_left && victim->rb_right);
    // Colour and parent share one word in each node, so redirecting a child's parent link could
    // spoil its colour. The old values are kept for comparison.
    unsigned long left_colour = rb_color(victim->rb_left);
    unsigned long right_colour = rb_color(victim->rb_right);
    unsigned long colour = rb_color(victim);
    rb_tree_node *left = victim->rb_left, *right = victim->rb_right;

    // Replacing compares no keys and does not rebalance, so the new item must carry the key of the
    // old one.
    rb_item repl = {10, {}};
    rb_replace_node(victim, &repl.node, &root);
    XT_EXPECT_EQ(t, rb_color(&repl.node), colour);
    XT_EXPECT(t, rb_parent(left) == &repl.node && rb_parent(right) == &repl.node);
    XT_EXPECT_EQ(t, rb_color(left), left_colour);
    XT_EXPECT_EQ(t, rb_color(right), right_colour);
    XT_EXPECT(t, rb_valid(&root, 7));
    XT_EXPECT(t, rb_next(&it[0].node) == &repl.node);

    // The root word follows a replaced root.
    rb_tree_node *top = root.rb_node;
    // The key is read from whichever node is on top now, which keeps the order intact for the
    // check below.
    rb_item repl_top = {item_of(top)->key, {}};
    rb_replace_node(top, &repl_top.node, &root);
    XT_EXPECT(t, root.rb_node == &repl_top.node);
    XT_EXPECT(t, rb_valid(&root, 7));
}

XTEST_SUITE(rbtree, XTEST_CASE(rb_random_sequences), XTEST_CASE(rb_ends_and_empty_nodes),
            XTEST_CASE(rb_erase_cases), XTEST_CASE(rb_replace_keeps_colours));
