// Priority-sorted lists (lib/plist.cpp): nodes in ascending priority number,
// first-in first-out among equals. The head keeps one node per distinct
// priority on its priority list, so insertion walks only the priorities.
#pragma once

#include <xumel/list.h>
#include <xumel/types.h>

struct plist_head {
    list_head prio_list;
    list_head node_list;
};

struct plist_node {
    int prio;
    plist_head plist; // prio_list linked only while first of its priority
};

static inline void plist_head_init(plist_head *head) {
    INIT_LIST_HEAD(&head->prio_list);
    INIT_LIST_HEAD(&head->node_list);
}

static inline void plist_node_init(plist_node *node, int prio) {
    node->prio = prio;
    plist_head_init(&node->plist);
}

static inline bool plist_head_empty(const plist_head *head) { return list_empty(&head->node_list); }
static inline bool plist_node_empty(const plist_node *node) {
    return list_empty(&node->plist.node_list);
}
// The node with the lowest priority number; the list must not be empty.
static inline plist_node *plist_first(const plist_head *head) {
    return container_of(head->node_list.next, plist_node, plist.node_list);
}

#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->node_list, plist.node_list)

extern "C" {
void plist_insert(plist_node *node, plist_head *head);
void plist_remove(plist_node *node, plist_head *head);
}
