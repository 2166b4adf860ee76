// Priority search trees: stabbing and range queries over random intervals
// against a brute-force scan, through inserts and removals; duplicates,
// index-bit expansion, and the empty tree.
#include <xumel/prio_tree.h>
#include <tests/kernel/framework/xtest.h>

#include "ds_test.h"

enum { PT_N = 120 };
static prio_tree_node pt_nodes[PT_N];
static bool pt_in[PT_N];
static bool pt_seen[PT_N];

static void pt_set(prio_tree_node *n, unsigned long start, unsigned long last) {
    n->start = start;
    n->last = last;
}

// Walks [qs, qe] and compares with the intervals known to be in the tree;
// false on a miss, a duplicate or an extra node.
static bool pt_query_matches(prio_tree_root *root, unsigned long qs, unsigned long qe) {
    for (int i = 0; i < PT_N; i++)
        pt_seen[i] = false;
    prio_tree_iter iter;
    prio_tree_iter_init(&iter, root, qs, qe);
    for (prio_tree_node *n = prio_tree_iter_next(&iter); n; n = prio_tree_iter_next(&iter)) {
        int i = n - pt_nodes;
        if (i < 0 || i >= PT_N || !pt_in[i] || pt_seen[i])
            return false;
        if (!(n->start <= qe && n->last >= qs))
            return false;
        pt_seen[i] = true;
    }
    for (int i = 0; i < PT_N; i++)
        if (pt_in[i] && !pt_seen[i] && pt_nodes[i].start <= qe && pt_nodes[i].last >= qs)
            return false;
    return true;
}

// Every child's parent link names the node above it, and the top's itself.
static bool pt_links_ok(const prio_tree_node *n) {
    if (n->left != n && (n->left->parent != n || !pt_links_ok(n->left)))
        return false;
    return n->right == n || (n->right->parent == n && pt_links_ok(n->right));
}

static bool pt_tree_links_ok(const prio_tree_root *root) {
    const prio_tree_node *top = root->prio_tree_node;
    return !top || (top->parent == top && pt_links_ok(top));
}

static void prio_tree_against_brute_force(xtest *t) {
    ds_caches_init();
    for (u32 seed = 1; seed <= 3; seed++) {
        ds_rand rnd(seed * 31337);
        prio_tree_root root;
        INIT_PRIO_TREE_ROOT(&root);
        // Spans from tiny to the whole index space; many share a start.
        unsigned long span = seed == 3 ? 0xffffffffUL : (seed == 2 ? 0xfffff : 0x3ff);
        for (int i = 0; i < PT_N; i++) {
            unsigned long s = rnd.next() & span;
            if (i % 7 == 1)
                s = pt_nodes[i - 1].start;
            unsigned long len = rnd.next() & (rnd.below(2) ? 0xf : span);
            unsigned long e = s + len < s ? 0xffffffffUL : s + len;
            pt_set(&pt_nodes[i], s, e);
            prio_tree_node *got = prio_tree_node_insert(&root, &pt_nodes[i]);
            if (got == &pt_nodes[i]) {
                pt_in[i] = true;
            } else {
                // Only an equal interval may be handed back.
                XT_ASSERT(t, got->start == s && got->last == e);
                pt_in[i] = false;
            }
        }
        for (int q = 0; q < 60; q++) {
            unsigned long a = rnd.next() & span, b = rnd.next() & span;
            if (q % 3 == 0)
                b = a;
            if (a > b) {
                unsigned long x = a;
                a = b;
                b = x;
            }
            if (!pt_query_matches(&root, a, b)) {
                xtest_fail(t, __FILE__, __LINE__, "seed %u: query [%lx, %lx] wrong", seed, a, b);
                return;
            }
        }
        // Remove in random order, querying as the tree thins out.
        for (int k = 0; k < PT_N; k++) {
            int i = (k * 37 + seed) % PT_N;
            if (!pt_in[i])
                continue;
            prio_tree_node_remove(&root, &pt_nodes[i]);
            pt_in[i] = false;
            unsigned long a = rnd.next() & span;
            if (!pt_query_matches(&root, a, a + (rnd.next() & 0xff)) ||
                !pt_query_matches(&root, 0, 0xffffffffUL) || !pt_tree_links_ok(&root)) {
                xtest_fail(t, __FILE__, __LINE__, "seed %u: query after removal wrong", seed);
                return;
            }
        }
        XT_EXPECT(t, prio_tree_empty(&root));
        XT_EXPECT_EQ(t, root.index_bits, 1);
    }
}

static void prio_tree_edge_cases(xtest *t) {
    ds_caches_init();
    prio_tree_root root;
    INIT_PRIO_TREE_ROOT(&root);
    prio_tree_node a, b, dup, big, c;
    prio_tree_iter iter;

    prio_tree_iter_init(&iter, &root, 0, 100);
    XT_EXPECT(t, prio_tree_iter_next(&iter) == nullptr);

    // One node: removing the top empties the tree.
    pt_set(&a, 10, 20);
    XT_EXPECT(t, prio_tree_node_insert(&root, &a) == &a);
    XT_EXPECT(t, prio_tree_root_node(&a));
    prio_tree_node_remove(&root, &a);
    XT_EXPECT(t, prio_tree_empty(&root));
    XT_EXPECT_EQ(t, root.index_bits, 1);

    pt_set(&a, 10, 20);
    pt_set(&b, 0x100, 0xffff);
    XT_EXPECT(t, prio_tree_node_insert(&root, &a) == &a);
    XT_EXPECT(t, prio_tree_node_insert(&root, &b) == &b);
    XT_EXPECT_EQ(t, root.index_bits, 16);
    pt_set(&dup, 10, 20);
    XT_EXPECT(t, prio_tree_node_insert(&root, &dup) == &a);

    // An end beyond the index bits raises them and goes on top.
    pt_set(&big, 0, 0x10000);
    XT_EXPECT(t, prio_tree_node_insert(&root, &big) == &big);
    XT_EXPECT_EQ(t, root.index_bits, 17);
    XT_EXPECT(t, root.prio_tree_node == &big);

    // Ranges touching an interval only at an end point still find it;
    // a range between intervals finds nothing.
    pt_set(&c, 0x20000, 0x20010);
    XT_EXPECT(t, prio_tree_node_insert(&root, &c) == &c);
    static const struct {
        unsigned long s, e;
        int count;
    } q[] = {
        {20, 20, 2},           // a's end, inside big
        {0x10001, 0x1ffff, 0}, // between big and c
        {0x20010, 0x30000, 1}, // c's end
        {0x1ffff, 0x20000, 1}, // c's start
        {0, 0xffffffffUL, 4},
    };
    for (unsigned i = 0; i < ARRAY_SIZE(q); i++) {
        int n = 0;
        prio_tree_iter_init(&iter, &root, q[i].s, q[i].e);
        while (prio_tree_iter_next(&iter))
            n++;
        if (n != q[i].count)
            xtest_fail(t, __FILE__, __LINE__, "[%lx, %lx]: %d nodes, want %d", q[i].s, q[i].e, n,
                       q[i].count);
    }

    // Replacing the top and an inner node keeps the tree's shape.
    XT_ASSERT(t, root.prio_tree_node == &c && c.left == &big);
    prio_tree_node r, r2;
    pt_set(&r, c.start, c.last);
    XT_EXPECT(t, prio_tree_node_replace(&root, &c, &r) == &c);
    XT_EXPECT(t, root.prio_tree_node == &r && prio_tree_root_node(&r));
    XT_EXPECT(t, r.left == &big && big.parent == &r);
    pt_set(&r2, big.start, big.last);
    XT_EXPECT(t, prio_tree_node_replace(&root, &big, &r2) == &big);
    XT_EXPECT(t, r.left == &r2 && r2.parent == &r);
    prio_tree_iter_init(&iter, &root, 0, 0xffffffffUL);
    int n = 0;
    while (prio_tree_iter_next(&iter))
        n++;
    XT_EXPECT_EQ(t, n, 4);
}

// Nodes that share their start take one path down the start's bits; once
// those run out the walk goes on by the sizes' bits. Sixteen intervals from
// 0 in four index bits, inserted by growing and by shrinking ends.
static void prio_tree_shared_starts(xtest *t) {
    ds_caches_init();
    for (int order = 0; order < 2; order++) {
        prio_tree_root root;
        INIT_PRIO_TREE_ROOT(&root);
        for (int i = 0; i < PT_N; i++)
            pt_in[i] = false;
        for (int k = 0; k < 16; k++) {
            int i = order ? 15 - k : k;
            pt_set(&pt_nodes[i], 0, (unsigned long)i);
            XT_ASSERT(t, prio_tree_node_insert(&root, &pt_nodes[i]) == &pt_nodes[i]);
            pt_in[i] = true;
        }
        XT_EXPECT_EQ(t, root.index_bits, 4);
        for (unsigned long q = 0; q < 16; q++)
            if (!pt_query_matches(&root, q, q))
                xtest_fail(t, __FILE__, __LINE__, "order %d: query %lu wrong", order, q);
        for (int k = 0; k < 16; k++) {
            int i = (k * 5 + order) % 16;
            prio_tree_node_remove(&root, &pt_nodes[i]);
            pt_in[i] = false;
            if (!pt_query_matches(&root, 0, 15))
                xtest_fail(t, __FILE__, __LINE__, "order %d: query after removing %d wrong",
                           order, i);
        }
        XT_EXPECT(t, prio_tree_empty(&root));
    }
}

XTEST_SUITE(prio_tree, XTEST_CASE(prio_tree_against_brute_force),
            XTEST_CASE(prio_tree_edge_cases), XTEST_CASE(prio_tree_shared_starts));
