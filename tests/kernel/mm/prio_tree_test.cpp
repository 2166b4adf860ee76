// The mapping tree of a file: every mapping whose page range covers an
// index is visited once, whether it is a tree node, the head of a node or
// on a head's list, and removing any of them keeps the others found.
#include <xumel/mm.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <mm/mm_internal.h>

struct tree_mapping {
    unsigned long pgoff, pages;
};

// A, B, C, D, E, F: C and D have B's range and join it without a node.
static const tree_mapping layout[] = { { 0, 4 }, { 2, 4 }, { 2, 4 }, { 2, 4 }, { 10, 2 }, { 0, 1 } };
static const int N = 6;

static unsigned visited(prio_tree_root *root, vm_area_struct *v, unsigned long index, bool *twice) {
    unsigned seen = 0;
    *twice = false;
    prio_tree_iter iter;
    vm_area_struct *m;
    vma_file_tree_foreach(m, &iter, root, index, index) {
        unsigned bit = 1u << (m - v);
        if (seen & bit)
            *twice = true;
        seen |= bit;
    }
    return seen;
}

static void mapping_tree_walks(xtest *t) {
    static vm_area_struct v[N];
    memset(v, 0, sizeof(v));
    prio_tree_root root;
    INIT_RAW_PRIO_TREE_ROOT(&root);
    for (int i = 0; i < N; i++) {
        v[i].pgoff = layout[i].pgoff;
        v[i].start = 0x10000000 + i * 0x100000;
        v[i].end = v[i].start + layout[i].pages * PAGE_SIZE;
        vma_file_tree_insert(&v[i], &root);
    }
    const unsigned A = 1, B = 2, C = 4, D = 8, E = 16, F = 32;
    struct query {
        int removed; // index of the mapping removed before, -1 for none
        unsigned long index;
        unsigned want;
    };
    const query steps[] = {
        { -1, 3, A | B | C | D }, { -1, 0, A | F }, { -1, 10, E }, { -1, 6, 0 },
        { 1, 3, A | C | D },  // the node goes: its head takes its place
        { 3, 3, A | C },      // the new head goes
        { 2, 2, A },          { 0, 0, F }, { 5, 0, 0 }, { -1, 11, E },
    };
    for (const query &q : steps) {
        if (q.removed >= 0)
            vma_file_tree_remove(&v[q.removed], &root);
        bool twice;
        unsigned seen = visited(&root, v, q.index, &twice);
        if (seen != q.want || twice)
            xtest_fail(t, __FILE__, __LINE__, "index %lu after removing %d: saw %x%s, want %x",
                       q.index, q.removed, seen, twice ? " (twice)" : "", q.want);
    }
    vma_file_tree_remove(&v[4], &root);
    XT_EXPECT(t, prio_tree_empty(&root));
}

XTEST_SUITE(mm_mapping_tree, XTEST_CASE(mapping_tree_walks));
