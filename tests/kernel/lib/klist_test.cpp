// klists: iteration while the current node is deleted, dead nodes skipped
// by other iterators, the put callback at the last reference, and removal.
#include <xumel/klist.h>
#include <tests/kernel/framework/xtest.h>

struct kitem {
    klist_node node;
    int id;
};

static int gets, puts, last_put;
static void kitem_get(klist_node *n) { gets++; }
static void kitem_put(klist_node *n) {
    puts++;
    last_put = container_of(n, kitem, node)->id;
}

static int kitem_id(klist_node *n) { return n ? container_of(n, kitem, node)->id : -1; }

static void klist_setup(klist *k, kitem *items, int n) {
    gets = puts = 0;
    last_put = -1;
    klist_init(k, kitem_get, kitem_put);
    for (int i = 0; i < n; i++) {
        items[i].id = i;
        klist_add_tail(&items[i].node, k);
    }
}

static void klist_add_positions(xtest *t) {
    klist k;
    kitem it[5];
    klist_setup(&k, it, 2); // 0 1
    it[2].id = 2;
    klist_add_head(&it[2].node, &k); // 2 0 1
    it[3].id = 3;
    klist_add_after(&it[3].node, &it[0].node); // 2 0 3 1
    it[4].id = 4;
    klist_add_before(&it[4].node, &it[2].node); // 4 2 0 3 1
    XT_EXPECT_EQ(t, gets, 5);

    static const int want[] = {4, 2, 0, 3, 1};
    klist_iter iter;
    klist_iter_init(&k, &iter);
    for (unsigned i = 0; i < ARRAY_SIZE(want); i++)
        XT_EXPECT_EQ(t, kitem_id(klist_next(&iter)), want[i]);
    XT_EXPECT(t, klist_next(&iter) == nullptr);
    klist_iter_exit(&iter);
    XT_EXPECT_EQ(t, puts, 0);
}

static void klist_delete_current(xtest *t) {
    klist k;
    kitem it[4];
    klist_setup(&k, it, 4);
    klist_iter iter;
    klist_iter_init(&k, &iter);
    XT_EXPECT_EQ(t, kitem_id(klist_next(&iter)), 0);
    XT_EXPECT_EQ(t, kitem_id(klist_next(&iter)), 1);

    // The iterator still holds node 1: it stays linked until the step.
    klist_del(&it[1].node);
    XT_EXPECT_EQ(t, puts, 0);
    XT_EXPECT(t, klist_node_attached(&it[1].node));
    XT_EXPECT_EQ(t, kitem_id(klist_next(&iter)), 2);
    XT_EXPECT_EQ(t, puts, 1);
    XT_EXPECT_EQ(t, last_put, 1);
    XT_EXPECT(t, !klist_node_attached(&it[1].node));

    // A node deleted ahead of the iterator is never returned.
    klist_del(&it[3].node);
    XT_EXPECT_EQ(t, puts, 2);
    XT_EXPECT(t, klist_next(&iter) == nullptr);
    klist_iter_exit(&iter);

    klist_iter_init(&k, &iter);
    XT_EXPECT_EQ(t, kitem_id(klist_next(&iter)), 0);
    XT_EXPECT_EQ(t, kitem_id(klist_next(&iter)), 2);
    XT_EXPECT(t, klist_next(&iter) == nullptr);
}

static void klist_dead_node_skipped(xtest *t) {
    klist k;
    kitem it[3];
    klist_setup(&k, it, 3);
    klist_iter holder, walker;
    // One iterator stands on node 1 while it is deleted.
    klist_iter_init_node(&k, &holder, &it[1].node);
    klist_del(&it[1].node);
    XT_EXPECT(t, klist_node_attached(&it[1].node));

    klist_iter_init(&k, &walker);
    XT_EXPECT_EQ(t, kitem_id(klist_next(&walker)), 0);
    XT_EXPECT_EQ(t, kitem_id(klist_next(&walker)), 2);
    XT_EXPECT(t, klist_next(&walker) == nullptr);
    klist_iter_exit(&walker);

    // The holder's exit drops the last reference.
    XT_EXPECT_EQ(t, puts, 0);
    klist_iter_exit(&holder);
    XT_EXPECT_EQ(t, puts, 1);
    XT_EXPECT(t, !klist_node_attached(&it[1].node));
    XT_EXPECT(t, holder.i_cur == nullptr);
}

static void klist_remove_unheld(xtest *t) {
    klist k;
    kitem it[2];
    klist_setup(&k, it, 2);
    // Nobody else holds the node: the removal returns at once.
    klist_remove(&it[0].node);
    XT_EXPECT(t, !klist_node_attached(&it[0].node));
    XT_EXPECT_EQ(t, puts, 1);
    klist_iter iter;
    klist_iter_init(&k, &iter);
    XT_EXPECT_EQ(t, kitem_id(klist_next(&iter)), 1);
    XT_EXPECT(t, klist_next(&iter) == nullptr);
}

XTEST_SUITE(klist, XTEST_CASE(klist_add_positions), XTEST_CASE(klist_delete_current),
            XTEST_CASE(klist_dead_node_skipped), XTEST_CASE(klist_remove_unheld));
