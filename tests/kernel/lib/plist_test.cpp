// Priority-sorted lists: order by priority with first-in first-out among
// equals, the priority list's representatives, and removal of group heads.
#include <xumel/plist.h>
#include <tests/kernel/framework/xtest.h>

#include "ds_test.h"

// Checks that a list sorted by priority keeps two linked views consistent: the nodes in order, and
// a second list with one representative for each priority. Helpers flatten the views into arrays.
// One case takes four nodes through fixed inserts and removals, the other checks random operations
// against a model in plain arrays. Both tell a representative by its own prio_list link not being
// empty.
struct waiter {
    plist_node node;
    int tag;
};

// The tags in node-list order, and the priorities of the priority list.
static int node_order(plist_head *head, int *tags, int max) {
    int n = 0;
    plist_node *pos;
    plist_for_each(pos, head) {
        // Nodes beyond max are counted but not stored, so the result can exceed max and has to be
        // checked before the array is read.
        if (n < max)
            tags[n] = container_of(pos, waiter, node)->tag;
        n++;
    }
    return n;
}

// With max 0 nothing is stored and prios may be null, which leaves a plain count of the groups.
static int prio_order(plist_head *head, int *prios, int max) {
    int n = 0;
    for (list_head *p = head->prio_list.next; p != &head->prio_list; p = p->next) {
        if (n < max)
            prios[n] = container_of(p, plist_node, plist.prio_list)->prio;
        n++;
    }
    return n;
}

static void plist_equal_priorities(xtest *t) {
    plist_head head;
    plist_head_init(&head);
    waiter w[4] = {};
    static const int prios[] = {5, 3, 5, 1};
    for (int i = 0; i < 4; i++) {
        plist_node_init(&w[i].node, prios[i]);
        w[i].tag = i;
        plist_insert(&w[i].node, &head);
    }
    int tags[8], ps[8];
    // Priorities 5, 3, 5, 1 for tags 0 to 3 sort to 1, 3, 5, 5, so the tags read 3, 1, 0, 2. Node
    // 0 was inserted before node 2 and so represents the 5s.
    XT_ASSERT(t, node_order(&head, tags, 8) == 4);
    XT_EXPECT(t, tags[0] == 3 && tags[1] == 1 && tags[2] == 0 && tags[3] == 2);
    XT_ASSERT(t, prio_order(&head, ps, 8) == 3);
    XT_EXPECT(t, ps[0] == 1 && ps[1] == 3 && ps[2] == 5);
    XT_EXPECT(t, plist_first(&head) == &w[3].node);
    XT_EXPECT(t, !list_empty(&w[0].node.plist.prio_list));
    XT_EXPECT(t, list_empty(&w[2].node.plist.prio_list));

    // The second 5 becomes its group's representative.
    plist_remove(&w[0].node, &head);
    // Removal has to leave both links empty, because this node is inserted again below without
    // another plist_node_init; its priority is still 5.
    XT_EXPECT(t, plist_node_empty(&w[0].node));
    XT_EXPECT(t, list_empty(&w[0].node.plist.prio_list));
    XT_EXPECT(t, !list_empty(&w[2].node.plist.prio_list));
    XT_ASSERT(t, prio_order(&head, ps, 8) == 3);
    XT_EXPECT(t, ps[2] == 5);
    XT_ASSERT(t, node_order(&head, tags, 8) == 3);
    XT_EXPECT(t, tags[0] == 3 && tags[1] == 1 && tags[2] == 2);

    // A re-inserted 5 goes behind the group.
    plist_insert(&w[0].node, &head);
    XT_ASSERT(t, node_order(&head, tags, 8) == 4);
    XT_EXPECT(t, tags[2] == 2 && tags[3] == 0);

    // Removing the last node of the list and a lone group.
    plist_remove(&w[0].node, &head);
    // Node 0 was not a representative, so only this removal shortens the priority list, from 1, 3,
    // 5 to 1, 5.
    plist_remove(&w[1].node, &head);
    XT_ASSERT(t, prio_order(&head, ps, 8) == 2);
    XT_EXPECT(t, ps[0] == 1 && ps[1] == 5);
    plist_remove(&w[3].node, &head);
    plist_remove(&w[2].node, &head);
    XT_EXPECT(t, plist_head_empty(&head));
    XT_EXPECT(t, list_empty(&head.prio_list));
}

// Random inserts and removals keep a stable sort and one representative
// per priority.
static void plist_random_stable(xtest *t) {
    enum { N = 40 };
    static waiter w[N];
    static bool in[N];
    static int seq[N];
    ds_rand rnd(99);
    plist_head head;
    plist_head_init(&head);
    int stamp = 0;

    for (int step = 0; step < 600; step++) {
        int i = rnd.below(N);
        if (in[i]) {
            plist_remove(&w[i].node, &head);
            in[i] = false;
        } else {
            // At most six priorities, -2 to 3, for forty nodes make ties frequent and cover
            // negative values.
            plist_node_init(&w[i].node, (int)rnd.below(6) - 2);
            w[i].tag = i;
            plist_insert(&w[i].node, &head);
            in[i] = true;
            // A node gets a new stamp on each insert, so among equal priorities the stamps must
            // rise along the list.
            seq[i] = stamp++;
        }
        int count = 0, groups = 0;
        plist_node *pos, *prev = nullptr;
        plist_for_each(pos, &head) {
            waiter *cur = container_of(pos, waiter, node);
            bool first = !prev || prev->prio != pos->prio;
            if (prev) {
                XT_ASSERT(t, prev->prio <= pos->prio);
                if (prev->prio == pos->prio)
                    XT_ASSERT(t, seq[container_of(prev, waiter, node)->tag] < seq[cur->tag]);
            }
            // Even a group of one is linked to the head's priority list, so the first node of a
            // group never has an empty link and the later ones always do.
            XT_ASSERT(t, first == !list_empty(&pos->plist.prio_list));
            groups += first;
            count++;
            prev = pos;
        }
        int want = 0;
        for (int j = 0; j < N; j++)
            want += in[j];
        XT_ASSERT(t, count == want);
        // The walk above sees only nodes still in the list; this count also catches an entry that
        // a removed node left on the priority list.
        XT_ASSERT(t, prio_order(&head, nullptr, 0) == groups);
    }
}

XTEST_SUITE(plist, XTEST_CASE(plist_equal_priorities), XTEST_CASE(plist_random_stable));
