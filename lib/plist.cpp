// Priority-sorted lists: insertion behind equal priorities and removal that
// hands a group's place on the priority list to its next node.
#include <xumel/bug.h>
#include <xumel/plist.h>

// The node whose links are pos's; the head's own anchors when pos is the head.
static inline plist_node *prio_entry(list_head *pos) {
    return container_of(pos, plist_node, plist.prio_list);
}

extern "C" void plist_insert(plist_node *node, plist_head *head) {
    WARN_ON(!plist_node_empty(node));

    list_head *pos;
    for (pos = head->prio_list.next; pos != &head->prio_list; pos = pos->next) {
        plist_node *iter = prio_entry(pos);
        if (node->prio < iter->prio)
            break;
        if (node->prio == iter->prio) {
            // Behind the group: before the next priority's first node.
            plist_node *next = prio_entry(iter->plist.prio_list.next);
            list_add_tail(&node->plist.node_list, &next->plist.node_list);
            return;
        }
    }
    // A new priority before pos (the head's anchors at the end: the tail).
    plist_node *iter = prio_entry(pos);
    list_add_tail(&node->plist.prio_list, &iter->plist.prio_list);
    list_add_tail(&node->plist.node_list, &iter->plist.node_list);
}

extern "C" void plist_remove(plist_node *node, plist_head *head) {
    if (!list_empty(&node->plist.prio_list)) {
        plist_node *next = container_of(node->plist.node_list.next, plist_node, plist.node_list);
        // next takes node's place; for the last node this is the head's
        // anchor, moved next to itself, which changes nothing.
        list_del(&next->plist.prio_list);
        list_add_tail(&next->plist.prio_list, &node->plist.prio_list);
        list_del_init(&node->plist.prio_list);
    }
    list_del_init(&node->plist.node_list);
}
