// Radix tree: growth from the root item, shrinking back, tags and their
// propagation, gang lookups across height changes, holes, the node reserve,
// and random insert/delete checked against a plain table.
#include <xumel/errno.h>
#include <xumel/radix-tree.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include "ds_test.h"

static u32 vals[64];
static void *item(int i) { return &vals[i]; }

static radix_tree_node *top_node(radix_tree *root) {
    return (radix_tree_node *)((unsigned long)root->rnode & ~RADIX_TREE_INDIRECT_PTR);
}

static void radix_growth_and_shrink(xtest *t) {
    ds_caches_init();
    RADIX_TREE(root, GFP_KERNEL);

    XT_ASSERT(t, radix_tree_insert(&root, 0, item(0)) == 0);
    XT_EXPECT_EQ(t, root.height, 0u);
    XT_EXPECT(t, root.rnode == item(0));

    XT_ASSERT(t, radix_tree_insert(&root, 64, item(1)) == 0);
    XT_EXPECT_EQ(t, root.height, 2u);
    XT_ASSERT(t, (unsigned long)root.rnode & RADIX_TREE_INDIRECT_PTR);
    radix_tree_node *top = top_node(&root);
    XT_EXPECT_EQ(t, top->height, 2u);
    XT_EXPECT_EQ(t, top->count, 2u);
    radix_tree_node *leaf = (radix_tree_node *)top->slots[0];
    XT_ASSERT(t, leaf);
    XT_EXPECT_EQ(t, leaf->height, 1u);
    XT_EXPECT(t, leaf->slots[0] == item(0));
    XT_EXPECT(t, radix_tree_lookup(&root, 0) == item(0));
    XT_EXPECT(t, radix_tree_lookup(&root, 64) == item(1));
    XT_EXPECT(t, radix_tree_lookup(&root, 1) == nullptr);

    XT_EXPECT_EQ(t, radix_tree_insert(&root, 64, item(2)), -EEXIST);
    XT_EXPECT(t, radix_tree_lookup(&root, 64) == item(1));
    // Into a leaf that exists, and beside it where the leaf is missing: the
    // walk down that tree is left for the whole insertion.
    XT_ASSERT(t, radix_tree_insert(&root, 1, item(5)) == 0);
    XT_EXPECT_EQ(t, leaf->count, 2u);
    XT_ASSERT(t, radix_tree_insert(&root, 130, item(6)) == 0);
    XT_EXPECT_EQ(t, top->count, 3u);
    XT_EXPECT(t, radix_tree_lookup(&root, 1) == item(5) && radix_tree_lookup(&root, 130) == item(6));
    XT_EXPECT_EQ(t, radix_tree_insert(&root, 130, item(2)), -EEXIST);
    XT_EXPECT(t, radix_tree_delete(&root, 130) == item(6) && radix_tree_delete(&root, 1) == item(5));

    XT_ASSERT(t, radix_tree_insert(&root, 0xffffffffUL, item(3)) == 0);
    XT_EXPECT_EQ(t, root.height, 6u);
    XT_EXPECT(t, radix_tree_lookup(&root, 0xffffffffUL) == item(3));
    XT_EXPECT(t, radix_tree_lookup(&root, 64) == item(1));

    // Deleting all but index 0 brings the item back into the root.
    XT_EXPECT(t, radix_tree_delete(&root, 0xffffffffUL) == item(3));
    XT_EXPECT(t, radix_tree_delete(&root, 64) == item(1));
    XT_EXPECT_EQ(t, root.height, 0u);
    XT_EXPECT(t, root.rnode == item(0));
    XT_EXPECT(t, radix_tree_delete(&root, 0) == item(0));
    XT_EXPECT(t, root.rnode == nullptr);

    // The only item of a height-3 tree: everything goes.
    XT_ASSERT(t, radix_tree_insert(&root, 5000, item(4)) == 0);
    XT_EXPECT_EQ(t, root.height, 3u);
    XT_EXPECT(t, radix_tree_delete(&root, 5000) == item(4));
    XT_EXPECT_EQ(t, root.height, 0u);
    XT_EXPECT(t, root.rnode == nullptr);
    XT_EXPECT(t, radix_tree_delete(&root, 5000) == nullptr);
}

// A set into a leaf that holds a slot with the same tag leaves the levels
// above as they are; a leaf tagged only in its other word, or only with
// the other tag, still gets its path tagged. Heights 2 and 3, by the call
// and by the in-line set.
static void radix_tag_set_in_tagged_leaf(xtest *t) {
    ds_caches_init();
    static const unsigned long bases[] = {0, 4096};
    for (unsigned c = 0; c < 2 * ARRAY_SIZE(bases); c++) {
        const unsigned b = c % ARRAY_SIZE(bases);
        const bool in_line = c >= ARRAY_SIZE(bases);
        RADIX_TREE(root, GFP_KERNEL);
        auto tag_set = [&](unsigned long index, unsigned tag) {
            if (!in_line)
                return radix_tree_tag_set(&root, index, tag);
            radix_tree_tag_set_inline(&root, index, tag);
            return radix_tree_tag_get(&root, index, tag) ? radix_tree_lookup(&root, index) : nullptr;
        };
        const unsigned long base = bases[b], far = base + 64 * 3 + 1;
        XT_ASSERT(t, radix_tree_insert(&root, base + 5, item(0)) == 0);
        XT_ASSERT(t, radix_tree_insert(&root, base + 40, item(1)) == 0);
        XT_ASSERT(t, radix_tree_insert(&root, far, item(2)) == 0);
        XT_ASSERT(t, radix_tree_insert(&root, 100, item(3)) == 0);
        XT_ASSERT(t, root.height == (b ? 3u : 2u));

        // The leaf holds tag 1 only: tag 0 goes up to the root.
        XT_EXPECT(t, tag_set(base + 5, 1) == item(0));
        XT_EXPECT(t, tag_set(base + 40, 0) == item(1));
        XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0), 1);
        // Word 1 tagged, word 0 set now.
        XT_EXPECT(t, tag_set(base + 5, 0) == item(0));
        XT_EXPECT(t, tag_set(far, 0) == item(2));
        XT_EXPECT(t, radix_tree_tag_clear(&root, base + 40, 0) == item(1));
        XT_EXPECT(t, radix_tree_tag_clear(&root, far, 0) == item(2));
        XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0), 1);
        void *res[4];
        XT_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, res, 0, 4, 0), 1u);
        XT_EXPECT(t, res[0] == item(0));
        XT_EXPECT(t, radix_tree_tag_clear(&root, base + 5, 0) == item(0));
        XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0), 0);
        XT_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, res, 0, 4, 0), 0u);
        XT_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, res, 0, 4, 1), 1u);

        // A leaf emptied of the tag and tagged again.
        XT_EXPECT(t, tag_set(base + 40, 0) == item(1));
        XT_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, res, 0, 4, 0), 1u);
        XT_EXPECT(t, res[0] == item(1));
        const unsigned long all[] = {base + 5, base + 40, far, 100};
        for (unsigned i = 0; i < ARRAY_SIZE(all); i++)
            radix_tree_delete(&root, all[i]);
        XT_EXPECT(t, root.rnode == nullptr);
        XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0) | radix_tree_tagged(&root, 1), 0);
    }
}

// Indices beyond what the current height holds.
static void radix_beyond_height(xtest *t) {
    ds_caches_init();
    RADIX_TREE(root, GFP_KERNEL);
    XT_ASSERT(t, radix_tree_insert(&root, 3, item(0)) == 0);
    XT_ASSERT(t, radix_tree_tag_set(&root, 3, 0) == item(0));
    XT_EXPECT_EQ(t, root.height, 1u);
    XT_EXPECT(t, radix_tree_lookup(&root, 64) == nullptr);
    XT_EXPECT(t, radix_tree_lookup_slot(&root, 64) == nullptr);
    XT_EXPECT(t, radix_tree_tag_clear(&root, 64, 0) == nullptr);
    XT_EXPECT_EQ(t, radix_tree_tag_get(&root, 64, 0), 0);
    XT_EXPECT(t, radix_tree_delete(&root, 1000) == nullptr);
    XT_EXPECT(t, radix_tree_tag_clear(&root, 4, 0) == nullptr);
    XT_EXPECT_EQ(t, radix_tree_tag_get(&root, 3, 0), 1);
    XT_EXPECT(t, radix_tree_lookup(&root, 3) == item(0));

    void **slot = radix_tree_lookup_slot(&root, 3);
    XT_ASSERT(t, slot && *slot == item(0));
    radix_tree_replace_slot(slot, item(1));
    XT_EXPECT(t, radix_tree_lookup(&root, 3) == item(1));
    XT_EXPECT(t, radix_tree_delete(&root, 3) == item(1));
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0), 0);
}

static void radix_tags(xtest *t) {
    ds_caches_init();
    RADIX_TREE(root, GFP_KERNEL);
    static const unsigned long idx[] = {1, 2, 3, 200, 70000};
    for (unsigned i = 0; i < ARRAY_SIZE(idx); i++)
        XT_ASSERT(t, radix_tree_insert(&root, idx[i], item(i)) == 0);

    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0), 0);
    XT_EXPECT(t, radix_tree_tag_set(&root, 1, 0) == item(0));
    XT_EXPECT(t, radix_tree_tag_set(&root, 2, 0) == item(1));
    XT_EXPECT(t, radix_tree_tag_set(&root, 70000, 1) == item(4));
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0), 1);
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 1), 1);
    XT_EXPECT_EQ(t, radix_tree_tag_get(&root, 1, 1), 0);
    XT_EXPECT_EQ(t, radix_tree_tag_get(&root, 3, 0), 0);

    // The leaf of 1 and 2 is under slot 0 of every level.
    radix_tree_node *top = top_node(&root);
    XT_ASSERT(t, root.height == 3);
    radix_tree_node *mid = (radix_tree_node *)top->slots[0];
    radix_tree_node *leaf = (radix_tree_node *)mid->slots[0];

    XT_EXPECT(t, radix_tree_tag_clear(&root, 1, 0) == item(0));
    XT_EXPECT_EQ(t, radix_tree_tag_get(&root, 1, 0), 0);
    XT_EXPECT_EQ(t, radix_tree_tag_get(&root, 2, 0), 1);
    XT_EXPECT(t, top->tags[0][0] & 1);
    XT_EXPECT(t, mid->tags[0][0] & 1);
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0), 1);

    XT_EXPECT(t, radix_tree_tag_clear(&root, 2, 0) == item(1));
    XT_EXPECT_EQ(t, leaf->tags[0][0], 0ul);
    XT_EXPECT_EQ(t, mid->tags[0][0], 0ul);
    XT_EXPECT_EQ(t, top->tags[0][0], 0ul);
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0), 0);
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 1), 1);

    // A leaf left untagged clears its bit in its parent, which keeps the
    // bit of its other tagged leaf, as the level above keeps its own.
    radix_tree_node *leaf200 = (radix_tree_node *)mid->slots[3];
    XT_EXPECT(t, radix_tree_tag_set(&root, 200, 0) == item(3));
    XT_EXPECT(t, radix_tree_tag_set(&root, 3, 0) == item(2));
    XT_EXPECT_EQ(t, mid->tags[0][0], 9ul);
    XT_EXPECT(t, radix_tree_tag_clear(&root, 200, 0) == item(3));
    XT_EXPECT_EQ(t, leaf200->tags[0][0] | leaf200->tags[0][1], 0ul);
    XT_EXPECT_EQ(t, mid->tags[0][0], 1ul);
    XT_EXPECT_EQ(t, top->tags[0][0], 1ul);
    XT_EXPECT_EQ(t, radix_tree_tag_get(&root, 3, 0), 1);
    // Clearing a clear bit of a present item changes nothing.
    XT_EXPECT(t, radix_tree_tag_clear(&root, 200, 0) == item(3));
    XT_EXPECT_EQ(t, mid->tags[0][0], 1ul);
    XT_EXPECT(t, radix_tree_tag_clear(&root, 3, 0) == item(2));
    XT_EXPECT_EQ(t, mid->tags[0][0] | top->tags[0][0], 0ul);
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0), 0);

    // Deleting a tagged item clears its tag up to the root.
    XT_EXPECT(t, radix_tree_delete(&root, 70000) == item(4));
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 1), 0);

    // A tag at height 0 survives the tree growing above it.
    RADIX_TREE(small, GFP_KERNEL);
    XT_ASSERT(t, radix_tree_insert(&small, 0, item(5)) == 0);
    XT_EXPECT(t, radix_tree_tag_set(&small, 0, 1) == item(5));
    XT_EXPECT_EQ(t, radix_tree_tag_get(&small, 0, 1), 1);
    XT_EXPECT(t, radix_tree_tag_clear(&small, 1, 1) == nullptr);
    XT_EXPECT_EQ(t, radix_tree_tagged(&small, 1), 1);
    XT_ASSERT(t, radix_tree_insert(&small, 5000, item(6)) == 0);
    XT_EXPECT_EQ(t, radix_tree_tag_get(&small, 0, 1), 1);
    XT_EXPECT_EQ(t, radix_tree_tag_get(&small, 5000, 1), 0);
    void *res[4];
    XT_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&small, res, 0, 4, 1), 1u);
    XT_EXPECT(t, res[0] == item(5));
    XT_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&small, res, 0, 4, 0), 0u);
    // And a shrink back to height 0 keeps it.
    XT_EXPECT(t, radix_tree_delete(&small, 5000) == item(6));
    XT_EXPECT_EQ(t, small.height, 0u);
    XT_EXPECT_EQ(t, radix_tree_tag_get(&small, 0, 1), 1);
    XT_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&small, res, 0, 4, 1), 1u);
}

// An item inserted tagged has the tag up to the root, whether its nodes
// exist or the insertion grows the tree; a refused insertion tags nothing.
static void radix_insert_tagged(xtest *t) {
    ds_caches_init();
    RADIX_TREE(root, GFP_KERNEL);
    XT_ASSERT(t, radix_tree_insert(&root, 64, item(0)) == 0);
    XT_ASSERT(t, radix_tree_insert_tagged(&root, 65, item(1), 1) == 0);
    XT_EXPECT_EQ(t, radix_tree_tag_get(&root, 65, 1), 1);
    XT_EXPECT_EQ(t, radix_tree_tag_get(&root, 64, 1), 0);
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 1), 1);
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0), 0);
    XT_EXPECT_EQ(t, top_node(&root)->tags[1][0], 2ul);
    XT_EXPECT_EQ(t, radix_tree_insert_tagged(&root, 64, item(2), 0), -EEXIST);
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0), 0);
    // Past the tree's height: the insertion grows it first.
    XT_ASSERT(t, radix_tree_insert_tagged(&root, 70000, item(3), 0) == 0);
    XT_EXPECT_EQ(t, radix_tree_tag_get(&root, 70000, 0), 1);
    void *res[4];
    XT_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, res, 0, 4, 0), 1u);
    XT_EXPECT(t, res[0] == item(3));
    XT_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, res, 0, 4, 1), 1u);
    XT_EXPECT(t, res[0] == item(1));
    XT_EXPECT(t, radix_tree_tag_clear(&root, 65, 1) == item(1));
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 1), 0);
    radix_tree_delete(&root, 64);
    radix_tree_delete(&root, 65);
    radix_tree_delete(&root, 70000);
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0) | radix_tree_tagged(&root, 1), 0);
}

// One walk sets a tag and clears the other; the cleared one goes up only
// where no other slot keeps it.
static void radix_tag_set_clear(xtest *t) {
    ds_caches_init();
    RADIX_TREE(root, GFP_KERNEL);
    XT_ASSERT(t, radix_tree_insert(&root, 64, item(0)) == 0);
    XT_ASSERT(t, radix_tree_insert(&root, 70000, item(1)) == 0);
    XT_EXPECT(t, radix_tree_tag_set(&root, 64, 0) == item(0));
    XT_EXPECT(t, radix_tree_tag_set(&root, 70000, 0) == item(1));
    XT_EXPECT(t, radix_tree_tag_set_clear(&root, 70000, 1, 0) == item(1));
    XT_EXPECT_EQ(t, radix_tree_tag_get(&root, 70000, 1), 1);
    XT_EXPECT_EQ(t, radix_tree_tag_get(&root, 70000, 0), 0);
    XT_EXPECT_EQ(t, radix_tree_tag_get(&root, 64, 0), 1);
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0), 1);
    XT_EXPECT(t, radix_tree_tag_set_clear(&root, 64, 1, 0) == item(0));
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0), 0);
    XT_EXPECT_EQ(t, top_node(&root)->tags[0][0] | top_node(&root)->tags[0][1], 0ul);
    void *res[4];
    XT_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, res, 0, 4, 1), 2u);
    radix_tree_delete(&root, 64);
    radix_tree_delete(&root, 70000);
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0) | radix_tree_tagged(&root, 1), 0);
}

static void radix_gang_lookup(xtest *t) {
    ds_caches_init();
    RADIX_TREE(root, GFP_KERNEL);
    static const unsigned long idx[] = {0, 1, 63, 64, 4095, 4096, 100000, 0xffffffffUL};
    void *res[16];
    void **slots[16];

    // Height 0 first: only a first index of 0 finds the item.
    XT_ASSERT(t, radix_tree_insert(&root, 0, item(0)) == 0);
    XT_EXPECT_EQ(t, radix_tree_gang_lookup(&root, res, 0, 16), 1u);
    XT_EXPECT_EQ(t, radix_tree_gang_lookup(&root, res, 1, 16), 0u);
    XT_EXPECT_EQ(t, radix_tree_gang_lookup(&root, res, 0, 0), 0u);

    for (unsigned i = 1; i < ARRAY_SIZE(idx); i++)
        XT_ASSERT(t, radix_tree_insert(&root, idx[i], item(i)) == 0);

    XT_ASSERT(t, radix_tree_gang_lookup(&root, res, 0, 16) == ARRAY_SIZE(idx));
    for (unsigned i = 0; i < ARRAY_SIZE(idx); i++)
        XT_EXPECT(t, res[i] == item(i));

    XT_ASSERT(t, radix_tree_gang_lookup(&root, res, 2, 3) == 3u);
    XT_EXPECT(t, res[0] == item(2) && res[1] == item(3) && res[2] == item(4));
    XT_ASSERT(t, radix_tree_gang_lookup(&root, res, 100001, 16) == 1u);
    XT_EXPECT(t, res[0] == item(7));
    XT_EXPECT_EQ(t, radix_tree_gang_lookup(&root, res, 5, 0), 0u);

    XT_ASSERT(t, radix_tree_gang_lookup_slot(&root, slots, 64, 2) == 2u);
    XT_EXPECT(t, *slots[0] == item(3) && *slots[1] == item(4));

    radix_tree_tag_set(&root, 63, 0);
    radix_tree_tag_set(&root, 100000, 0);
    radix_tree_tag_set(&root, 0xffffffffUL, 0);
    XT_ASSERT(t, radix_tree_gang_lookup_tag(&root, res, 0, 16, 0) == 3u);
    XT_EXPECT(t, res[0] == item(2) && res[1] == item(6) && res[2] == item(7));
    XT_ASSERT(t, radix_tree_gang_lookup_tag(&root, res, 64, 1, 0) == 1u);
    XT_EXPECT(t, res[0] == item(6));
    XT_ASSERT(t, radix_tree_gang_lookup_tag_slot(&root, slots, 0xffffffffUL, 4, 0) == 1u);
    XT_EXPECT(t, *slots[0] == item(7));
    XT_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, res, 0, 16, 1), 0u);

    // Above the largest index a smaller tree can hold: nothing.
    RADIX_TREE(small, GFP_KERNEL);
    XT_ASSERT(t, radix_tree_insert(&small, 70, item(8)) == 0);
    XT_EXPECT_EQ(t, radix_tree_gang_lookup(&small, res, 5000, 16), 0u);
    XT_EXPECT_EQ(t, radix_tree_gang_lookup(&small, res, 71, 16), 0u);
    XT_EXPECT_EQ(t, radix_tree_gang_lookup(&small, res, 70, 16), 1u);
}

// A tagged gang lookup within a leaf and on into the next: the first tag
// word masked below the start, a cut at the asked count, the scan going on
// past the leaf's end.
static void radix_gang_tag_runs(xtest *t) {
    ds_caches_init();
    RADIX_TREE(root, GFP_KERNEL);
    static const unsigned long tagged[] = {1, 31, 32, 40, 63, 69};
    for (unsigned long i = 0; i < 130; i++)
        XT_ASSERT(t, radix_tree_insert(&root, i, item((int)(i % 16))) == 0);
    for (unsigned long i : tagged)
        radix_tree_tag_set(&root, i, 1);
    static const struct {
        unsigned long first;
        unsigned max, n;
        unsigned long want[6];
    } cases[] = {
        { 0, 16, 6, {1, 31, 32, 40, 63, 69} },
        { 2, 2, 2, {31, 32} },
        { 32, 3, 3, {32, 40, 63} },
        { 41, 2, 2, {63, 69} },
        { 31, 1, 1, {31} },
        { 70, 16, 0, {} },
    };
    void **slots[16];
    for (auto &c : cases) {
        unsigned n = radix_tree_gang_lookup_tag_slot(&root, slots, c.first, c.max, 1);
        XT_EXPECT_EQ(t, n, c.n);
        for (unsigned k = 0; k < n && k < c.n; k++)
            XT_EXPECT(t, slots[k] == radix_tree_lookup_slot(&root, c.want[k]));
    }
    for (unsigned long i = 0; i < 130; i++)
        radix_tree_delete(&root, i);
}

static void radix_holes(xtest *t) {
    ds_caches_init();
    RADIX_TREE(root, GFP_KERNEL);
    for (unsigned long i = 0; i < 4; i++)
        XT_ASSERT(t, radix_tree_insert(&root, i, item(i)) == 0);
    XT_ASSERT(t, radix_tree_insert(&root, 0xffffffffUL, item(9)) == 0);

    XT_EXPECT_EQ(t, radix_tree_next_hole(&root, 1, 10), 4ul);
    XT_EXPECT_EQ(t, radix_tree_next_hole(&root, 0, 2), 2ul);
    XT_EXPECT_EQ(t, radix_tree_next_hole(&root, 7, 10), 7ul);
    XT_EXPECT_EQ(t, radix_tree_next_hole(&root, 0xffffffffUL, 10), 0ul);
    XT_EXPECT_EQ(t, radix_tree_prev_hole(&root, 3, 10), 0xffffffffUL);
    XT_EXPECT_EQ(t, radix_tree_prev_hole(&root, 0, 10), 0xffffffffUL);
    XT_EXPECT_EQ(t, radix_tree_prev_hole(&root, 3, 2), 1ul);
    XT_EXPECT_EQ(t, radix_tree_prev_hole(&root, 0xffffffffUL, 5), 0xfffffffeUL);
}

// Which indexes of a range hold items, across leaf nodes, past the last
// index, beyond the tree's height and for a tree that is an item at its root.
static void radix_present_mask(xtest *t) {
    ds_caches_init();
    RADIX_TREE(root, GFP_KERNEL);
    XT_EXPECT_EQ(t, radix_tree_present_mask(&root, 0, 32), 0u);
    XT_ASSERT(t, radix_tree_insert(&root, 0, item(0)) == 0);
    XT_EXPECT_EQ(t, radix_tree_present_mask(&root, 0, 3), 1u);
    XT_EXPECT_EQ(t, radix_tree_present_mask(&root, 1, 3), 0u);
    static const unsigned long more[] = { 1, 2, 3, 62, 64, 200 };
    for (unsigned long i : more)
        XT_ASSERT(t, radix_tree_insert(&root, i, item((int)(i & 63))) == 0);
    XT_EXPECT_EQ(t, radix_tree_present_mask(&root, 0x10000, 32), 0u); // beyond the height
    XT_ASSERT(t, radix_tree_insert(&root, 0xffffffffUL, item(9)) == 0);
    static const struct {
        unsigned long first;
        unsigned n;
        u32 mask;
    } cases[] = {
        { 0, 4, 0xf },         { 2, 1, 1 },           { 60, 8, 0x14 },
        { 64, 32, 1 },         { 65, 32, 0 },         { 180, 32, 1u << 20 },
        { 0xfffffffeUL, 4, 2 }, { 0x10000, 32, 0 },   { 0, 0, 0 },
    };
    for (auto &c : cases)
        XT_EXPECT_EQ(t, radix_tree_present_mask(&root, c.first, c.n), c.mask);
}

// An insertion gives its leaf node, which later indexes of the same node go
// into directly; a tree that is an item at its root has no leaf.
static void radix_leaf_insert(xtest *t) {
    ds_caches_init();
    RADIX_TREE(root, GFP_KERNEL);
    radix_tree_node *leaf = (radix_tree_node *)item(5);
    XT_ASSERT(t, radix_tree_insert_leaf(&root, 0, item(0), &leaf) == 0);
    XT_EXPECT(t, leaf == nullptr);
    XT_ASSERT(t, radix_tree_insert_leaf(&root, 70, item(1), &leaf) == 0);
    XT_ASSERT(t, leaf != nullptr);
    XT_EXPECT_EQ(t, leaf->height, 1u);
    XT_EXPECT_EQ(t, radix_tree_leaf_insert(leaf, 71, item(2)), 0);
    XT_EXPECT_EQ(t, radix_tree_leaf_insert(leaf, 70, item(3)), -EEXIST);
    XT_EXPECT_EQ(t, leaf->count, 2u);
    XT_EXPECT(t, radix_tree_lookup(&root, 70) == item(1) && radix_tree_lookup(&root, 71) == item(2));
    XT_EXPECT_EQ(t, radix_tree_insert_leaf(&root, 70, item(3), &leaf), -EEXIST);
    XT_EXPECT(t, leaf == nullptr);
    static const unsigned long in[] = { 0, 70, 71 };
    for (unsigned long i : in)
        XT_EXPECT(t, radix_tree_delete(&root, i) != nullptr);
    XT_EXPECT(t, root.rnode == nullptr);
}

// A look-up gives the slot of its index, empty or not, in the leaf covering
// it; an insertion into that hole holds while no node has been freed since
// the count read before the look-up, and answers 1 with nothing done once
// one has, whatever the tree.
static void radix_hole_insert(xtest *t) {
    ds_caches_init();
    RADIX_TREE(root, GFP_KERNEL);
    XT_EXPECT(t, radix_tree_lookup_slot_or_hole(&root, 0) == nullptr);
    XT_ASSERT(t, radix_tree_insert(&root, 0, item(0)) == 0);
    XT_EXPECT(t, radix_tree_lookup_slot_or_hole(&root, 0) == &root.rnode);
    XT_EXPECT(t, radix_tree_lookup_slot_or_hole(&root, 1) == nullptr);
    // Heights 2 and 3; an index with no leaf (200), or past the tree
    // (300000), has no slot, nor one whose leaf's parent is missing at
    // height 3 (9000, or 200 with its parent there but not its leaf).
    static const struct {
        unsigned long top, hole, hole2, leafless;
        unsigned long nomid[2];
    } cases[] = { { 70, 71, 72, 200, { 200, 200 } }, { 5000, 4999, 4998, 300000, { 9000, 200 } } };
    for (auto &c : cases) {
        XT_ASSERT(t, radix_tree_insert(&root, c.top, item(1)) == 0);
        XT_EXPECT(t, *radix_tree_lookup_slot_or_hole(&root, c.top) == item(1));
        XT_EXPECT(t, radix_tree_lookup_slot_or_hole(&root, c.leafless) == nullptr);
        for (unsigned long i : c.nomid) {
            XT_EXPECT(t, radix_tree_lookup_slot_or_hole(&root, i) == nullptr);
            XT_EXPECT(t, radix_tree_lookup_leaf(&root, i) == nullptr);
        }
        XT_EXPECT(t, radix_tree_lookup_leaf(&root, c.top) != nullptr);
        unsigned long frees = radix_tree_frees_now();
        void **hole = radix_tree_lookup_slot_or_hole(&root, c.hole);
        XT_ASSERT(t, hole && !*hole);
        XT_EXPECT_EQ(t, radix_tree_hole_insert(hole, c.hole, item(2), frees), 0);
        XT_EXPECT(t, radix_tree_lookup(&root, c.hole) == item(2));
        // Filled meanwhile.
        XT_EXPECT_EQ(t, radix_tree_hole_insert(hole, c.hole, item(3), frees), -EEXIST);
        // A node freed since the count, in a leaf of its own.
        frees = radix_tree_frees_now();
        hole = radix_tree_lookup_slot_or_hole(&root, c.hole2);
        XT_ASSERT(t, hole && !*hole);
        XT_ASSERT(t, radix_tree_insert(&root, c.leafless, item(4)) == 0);
        XT_EXPECT(t, radix_tree_delete(&root, c.leafless) == item(4));
        XT_EXPECT_EQ(t, radix_tree_hole_insert(hole, c.hole2, item(3), frees), 1);
        XT_EXPECT(t, radix_tree_lookup(&root, c.hole2) == nullptr);
    }
    static const unsigned long in[] = { 0, 70, 71, 5000, 4999 };
    for (unsigned long i : in)
        XT_EXPECT(t, radix_tree_delete(&root, i) != nullptr);
    XT_EXPECT(t, root.rnode == nullptr);
}

// A non-sleeping insertion that needs six nodes takes them all from the
// reserve filled by a preload.
static void radix_preload_reserve(xtest *t) {
    ds_caches_init();
    RADIX_TREE(root, GFP_ATOMIC);
    XT_ASSERT(t, radix_tree_insert(&root, 1, item(0)) == 0);
    XT_ASSERT(t, radix_tree_preload(GFP_KERNEL) == 0);
    XT_EXPECT_EQ(t, radix_tree_preloads.nr, 6);
    radix_tree_node *reserved[6];
    memcpy(reserved, radix_tree_preloads.nodes, sizeof(reserved));

    // Three levels on top, three new nodes down the path of 262144.
    XT_ASSERT(t, radix_tree_insert(&root, 262144, item(1)) == 0);
    XT_EXPECT_EQ(t, root.height, 4u);
    XT_EXPECT_EQ(t, radix_tree_preloads.nr, 0);
    radix_tree_node *top = top_node(&root);
    bool from_reserve = false;
    for (int i = 0; i < 6; i++)
        from_reserve |= top == reserved[i];
    XT_EXPECT(t, from_reserve);
    XT_EXPECT(t, radix_tree_lookup(&root, 1) == item(0));
    XT_EXPECT(t, radix_tree_lookup(&root, 262144) == item(1));

    // A sleeping tree does not touch the reserve.
    XT_ASSERT(t, radix_tree_preload(GFP_KERNEL) == 0);
    RADIX_TREE(sleeper, GFP_KERNEL);
    XT_ASSERT(t, radix_tree_insert(&sleeper, 262144, item(2)) == 0);
    XT_EXPECT_EQ(t, radix_tree_preloads.nr, 6);
}

// radix_tree_low_slot_inline against the item looked up: its own walk
// for heights 1 and 2 (a leaf's slot, or null when no leaf covers the
// index), the call's answer for the others.
static bool low_slot_agrees(radix_tree *root, unsigned long index, void *want) {
    bool other = true;
    void **slot = radix_tree_low_slot_inline(root, index, &other);
    unsigned long top = (unsigned long)root->rnode;
    unsigned height = top & RADIX_TREE_INDIRECT_PTR ? top_node(root)->height : 0;
    if (height == 1 || height == 2)
        return !other && (slot ? *slot : nullptr) == want &&
               (!slot || slot == radix_tree_lookup_slot_or_hole(root, index));
    return other && !slot;
}

// The in-line walk over the trees a file's pages make: empty, its first
// page alone at the root, and one, two and three levels, at the indexes
// held, at holes in a leaf, past a missing leaf and past the height.
static void radix_low_slot(xtest *t) {
    ds_caches_init();
    RADIX_TREE(root, GFP_KERNEL);
    XT_EXPECT(t, low_slot_agrees(&root, 0, nullptr));
    static const unsigned long grow[] = { 0, 5, 63, 64 * 5 + 1, 64 * 64 - 1, 64 * 64 * 3 };
    static const unsigned long probe[] = { 0, 1, 5, 63, 64, 64 * 2, 64 * 5, 64 * 5 + 1,
                                           64 * 64 - 1, 64 * 64, 64 * 64 * 3, 64 * 64 * 64 };
    unsigned heights = 0;
    for (unsigned n = 0; n < ARRAY_SIZE(grow); n++) {
        XT_ASSERT(t, radix_tree_insert(&root, grow[n], item(n)) == 0);
        heights |= 1u << root.height;
        for (unsigned long index : probe) {
            void *want = nullptr;
            for (unsigned k = 0; k <= n; k++)
                if (grow[k] == index)
                    want = item(k);
            if (!low_slot_agrees(&root, index, want))
                xtest_fail(t, __FILE__, __LINE__, "height %u: in-line slot of %lu wrong",
                           root.height, index);
        }
    }
    XT_EXPECT_EQ(t, heights, 0xfu); // 0, 1, 2 and 3 each seen
    for (unsigned n = 0; n < ARRAY_SIZE(grow); n++)
        XT_ASSERT(t, radix_tree_delete(&root, grow[n]) == item(n));
}

// Random inserts and deletes over indices spread across all heights,
// compared with a plain table after every step.
static void radix_random_against_table(xtest *t) {
    ds_caches_init();
    enum { N = 48 };
    static unsigned long keys[N];
    static bool present[N];
    ds_rand rnd(12345);
    RADIX_TREE(root, GFP_KERNEL);

    for (int i = 0; i < N; i++) {
        bool dup;
        do {
            unsigned shift = rnd.below(33);
            keys[i] = shift >= 32 ? rnd.next() : rnd.next() & ((1UL << shift) - 1);
            dup = false;
            for (int j = 0; j < i; j++)
                dup |= keys[j] == keys[i];
        } while (dup);
        present[i] = false;
    }
    for (int step = 0; step < 400; step++) {
        int i = rnd.below(N);
        if (!present[i]) {
            XT_ASSERT(t, radix_tree_insert(&root, keys[i], item(i)) == 0);
            present[i] = true;
            if (rnd.below(2))
                radix_tree_tag_set(&root, keys[i], 0);
        } else {
            XT_ASSERT(t, radix_tree_delete(&root, keys[i]) == item(i));
            present[i] = false;
        }
        int live = 0;
        for (int j = 0; j < N; j++) {
            void *want = present[j] ? item(j) : nullptr;
            if (radix_tree_lookup(&root, keys[j]) != want) {
                xtest_fail(t, __FILE__, __LINE__, "step %d: lookup of %lx wrong", step, keys[j]);
                return;
            }
            if (!low_slot_agrees(&root, keys[j], want)) {
                xtest_fail(t, __FILE__, __LINE__, "step %d: in-line slot of %lx wrong", step,
                           keys[j]);
                return;
            }
            live += present[j];
        }
        void *res[N];
        unsigned got = radix_tree_gang_lookup(&root, res, 0, N);
        XT_ASSERT(t, got == (unsigned)live);
        unsigned long prev = 0;
        for (unsigned k = 0; k < got; k++) {
            unsigned long key = keys[(u32 *)res[k] - vals];
            XT_ASSERT(t, k == 0 || key > prev);
            prev = key;
        }
    }
    for (int j = 0; j < N; j++)
        if (present[j])
            XT_ASSERT(t, radix_tree_delete(&root, keys[j]) == item(j));
    XT_EXPECT_EQ(t, root.height, 0u);
    XT_EXPECT(t, root.rnode == nullptr);
    XT_EXPECT_EQ(t, radix_tree_tagged(&root, 0), 0);
}

XTEST_SUITE(radix_tree, XTEST_CASE(radix_growth_and_shrink), XTEST_CASE(radix_beyond_height),
            XTEST_CASE(radix_tags), XTEST_CASE(radix_tag_set_in_tagged_leaf), XTEST_CASE(radix_insert_tagged), XTEST_CASE(radix_tag_set_clear),
            XTEST_CASE(radix_gang_lookup), XTEST_CASE(radix_gang_tag_runs), XTEST_CASE(radix_holes),
            XTEST_CASE(radix_present_mask), XTEST_CASE(radix_leaf_insert), XTEST_CASE(radix_hole_insert),
            XTEST_CASE(radix_preload_reserve), XTEST_CASE(radix_low_slot),
            XTEST_CASE(radix_random_against_table));
