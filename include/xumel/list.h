// Doubly linked intrusive lists over list_head (include/xumel/types.h).
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(list_head *list) { list->next = list->prev = list; }

static inline void __list_add(list_head *n, list_head *prev, list_head *next) {
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}

// After head: a stack.
static inline void list_add(list_head *n, list_head *head) { __list_add(n, head, head->next); }
// Before head: a queue.
static inline void list_add_tail(list_head *n, list_head *head) { __list_add(n, head->prev, head); }

static inline void __list_del(list_head *prev, list_head *next) {
    next->prev = prev;
    prev->next = next;
}

static inline void list_del(list_head *entry) {
    __list_del(entry->prev, entry->next);
    entry->next = entry->prev = nullptr;
}

// Unlinks entry and leaves it an empty list of its own.
static inline void list_del_init(list_head *entry) {
    __list_del(entry->prev, entry->next);
    INIT_LIST_HEAD(entry);
}

// n takes old's place; old's links are left as they were.
static inline void list_replace(list_head *old, list_head *n) {
    n->next = old->next;
    n->next->prev = n;
    n->prev = old->prev;
    n->prev->next = n;
}

// n takes old's place (old being an empty list is allowed: n becomes one),
// and old is left empty.
static inline void list_replace_init(list_head *old, list_head *n) {
    if (old->next == old) {
        INIT_LIST_HEAD(n);
        return;
    }
    list_replace(old, n);
    INIT_LIST_HEAD(old);
}

static inline bool list_empty(const list_head *head) { return head->next == head; }

#define list_entry(ptr, type, member) container_of(ptr, type, member)

#define list_for_each_entry(pos, head, member)                              \
    for (pos = list_entry((head)->next, __typeof__(*pos), member);          \
         &pos->member != (head);                                            \
         pos = list_entry(pos->member.next, __typeof__(*pos), member))

// Walks a list whose current entry may be unlinked on the way.
#define list_for_each_entry_safe(pos, n, head, member)                      \
    for (pos = list_entry((head)->next, __typeof__(*pos), member),          \
        n = list_entry(pos->member.next, __typeof__(*pos), member);         \
         &pos->member != (head);                                            \
         pos = n, n = list_entry(n->member.next, __typeof__(*n), member))

#define list_first_entry(head, type, member) list_entry((head)->next, type, member)
#define list_last_entry(head, type, member) list_entry((head)->prev, type, member)

#define list_for_each_entry_reverse(pos, head, member)                      \
    for (pos = list_entry((head)->prev, __typeof__(*pos), member);          \
         &pos->member != (head);                                            \
         pos = list_entry(pos->member.prev, __typeof__(*pos), member))

// The entry is linked again at once: its old links are not cleared.
static inline void list_move_tail(list_head *entry, list_head *head) {
    __list_del(entry->prev, entry->next);
    list_add_tail(entry, head);
}

// Readers may walk the list under RCU: an entry is published once it is
// complete, and an unlinked one keeps its forward link for them.
static inline void list_add_rcu(list_head *n, list_head *head) {
    list_head *next = head->next;
    n->next = next;
    n->prev = head;
    barrier();
    WRITE_ONCE(head->next, n);
    next->prev = n;
}
static inline void list_add_tail_rcu(list_head *n, list_head *head) {
    list_head *prev = head->prev;
    n->next = head;
    n->prev = prev;
    barrier();
    WRITE_ONCE(prev->next, n);
    head->prev = n;
}
static inline void list_del_rcu(list_head *entry) {
    entry->next->prev = entry->prev;
    WRITE_ONCE(entry->prev->next, entry->next);
    entry->prev = nullptr;
}
// n takes old's place; readers walking the list see one or the other.
static inline void list_replace_rcu(list_head *old, list_head *n) {
    n->next = old->next;
    n->prev = old->prev;
    barrier();
    WRITE_ONCE(n->prev->next, n);
    n->next->prev = n;
    old->prev = nullptr;
}

// As list_move_tail, after head.
static inline void list_move(list_head *entry, list_head *head) {
    __list_del(entry->prev, entry->next);
    list_add(entry, head);
}

// Moves every entry of list before head, leaving list empty.
static inline void list_splice_tail_init(list_head *list, list_head *head) {
    if (list_empty(list))
        return;
    list_head *first = list->next, *last = list->prev, *at = head->prev;
    first->prev = at;
    at->next = first;
    last->next = head;
    head->prev = last;
    INIT_LIST_HEAD(list);
}

static inline bool list_is_singular(const list_head *head) {
    return !list_empty(head) && head->next == head->prev;
}

// Moves every entry of list after head (in order), leaving list empty.
static inline void list_splice_init(list_head *list, list_head *head) {
    if (list_empty(list))
        return;
    list_head *first = list->next, *last = list->prev, *at = head->next;
    first->prev = head;
    head->next = first;
    last->next = at;
    at->prev = last;
    INIT_LIST_HEAD(list);
}

#define list_first_entry(head, type, member) list_entry((head)->next, type, member)
#define list_last_entry(head, type, member) list_entry((head)->prev, type, member)

#define list_for_each_entry_reverse(pos, head, member)                      \
    for (pos = list_entry((head)->prev, __typeof__(*pos), member);          \
         &pos->member != (head);                                            \
         pos = list_entry(pos->member.prev, __typeof__(*pos), member))

// Continues after pos.
#define list_for_each_entry_continue(pos, head, member)                     \
    for (pos = list_entry(pos->member.next, __typeof__(*pos), member);      \
         &pos->member != (head);                                            \
         pos = list_entry(pos->member.next, __typeof__(*pos), member))

// Goes back from before pos.
#define list_for_each_entry_continue_reverse(pos, head, member)             \
    for (pos = list_entry(pos->member.prev, __typeof__(*pos), member);      \
         &pos->member != (head);                                            \
         pos = list_entry(pos->member.prev, __typeof__(*pos), member))

// Lists with a single-pointer head, for hash buckets. Unlinked nodes have a
// null pprev.
#define HLIST_HEAD_INIT { nullptr }

static inline void INIT_HLIST_HEAD(hlist_head *h) { h->first = nullptr; }
static inline void INIT_HLIST_NODE(hlist_node *n) {
    n->next = nullptr;
    n->pprev = nullptr;
}
static inline bool hlist_unhashed(const hlist_node *n) { return !n->pprev; }
static inline bool hlist_empty(const hlist_head *h) { return !READ_ONCE(h->first); }

static inline void __hlist_del(hlist_node *n) {
    hlist_node *next = n->next;
    *n->pprev = next;
    if (next)
        next->pprev = n->pprev;
}

static inline void hlist_del_init(hlist_node *n) {
    if (hlist_unhashed(n))
        return;
    __hlist_del(n);
    INIT_HLIST_NODE(n);
}

static inline void hlist_add_head(hlist_node *n, hlist_head *h) {
    hlist_node *first = h->first;
    n->next = first;
    if (first)
        first->pprev = &n->next;
    h->first = n;
    n->pprev = &h->first;
}

// Read-side walkers may be on n: its next pointer stays valid, and the node
// is published only once it is complete.
static inline void hlist_del_rcu(hlist_node *n) {
    __hlist_del(n);
    n->pprev = nullptr;
}

static inline void hlist_add_head_rcu(hlist_node *n, hlist_head *h) {
    hlist_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    barrier();
    if (first)
        first->pprev = &n->next;
    WRITE_ONCE(h->first, n);
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_entry_safe(ptr, type, member)                                 \
    ({                                                                      \
        __typeof__(ptr) ____ptr = (ptr);                                    \
        ____ptr ? hlist_entry(____ptr, type, member) : nullptr;             \
    })

#define hlist_for_each_entry(pos, head, member)                             \
    for (pos = hlist_entry_safe(READ_ONCE((head)->first), __typeof__(*pos), member); pos; \
         pos = hlist_entry_safe(READ_ONCE(pos->member.next), __typeof__(*pos), member))

#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
// The walk already reads each link once: it serves RCU readers too.
#define hlist_for_each_entry_rcu(pos, head, member) hlist_for_each_entry(pos, head, member)
#define list_for_each_entry_rcu(pos, head, member)                            \
    for (pos = list_entry(READ_ONCE((head)->next), __typeof__(*pos), member); \
         &pos->member != (head);                                            \
         pos = list_entry(READ_ONCE(pos->member.next), __typeof__(*pos), member))
