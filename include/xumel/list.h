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

static inline void list_del(list_head *entry) {
    entry->next->prev = entry->prev;
    entry->prev->next = entry->next;
    entry->next = entry->prev = nullptr;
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

static inline void list_move(list_head *entry, list_head *head) {
    list_del(entry);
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
