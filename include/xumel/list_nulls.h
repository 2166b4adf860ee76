// Hash chains whose end is an odd marker naming the chain instead of a null
// pointer, so that a reader walking without a lock can tell that the node
// it followed was moved to another chain meanwhile.
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

struct hlist_nulls_node {
    hlist_nulls_node *next;
    hlist_nulls_node **pprev; // null when unlinked
};

struct hlist_nulls_head {
    hlist_nulls_node *first;
};

// The end marker of chain n: (n << 1) | 1.
static inline hlist_nulls_node *nulls_marker(u32 n) {
    return (hlist_nulls_node *)(uintptr_t)((n << 1) | 1);
}
static inline bool is_a_nulls(const hlist_nulls_node *p) { return (uintptr_t)p & 1; }
static inline u32 get_nulls_value(const hlist_nulls_node *p) { return (u32)((uintptr_t)p >> 1); }

static inline void INIT_HLIST_NULLS_HEAD(hlist_nulls_head *h, u32 n) { h->first = nulls_marker(n); }
static inline bool hlist_nulls_unhashed(const hlist_nulls_node *n) { return !n->pprev; }
static inline bool hlist_nulls_empty(const hlist_nulls_head *h) {
    return is_a_nulls(READ_ONCE(h->first));
}

// Writers hold the chain's lock. A new node is complete before it is
// published at the head.
static inline void hlist_nulls_add_head_rcu(hlist_nulls_node *n, hlist_nulls_head *h) {
    hlist_nulls_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    barrier();
    if (!is_a_nulls(first))
        first->pprev = &n->next;
    WRITE_ONCE(h->first, n);
}

// The removed node keeps its next pointer, so a reader on it goes on.
static inline void __hlist_nulls_del(hlist_nulls_node *n) {
    hlist_nulls_node *next = n->next;
    WRITE_ONCE(*n->pprev, next);
    if (!is_a_nulls(next))
        next->pprev = n->pprev;
}
static inline void hlist_nulls_del_init_rcu(hlist_nulls_node *n) {
    if (hlist_nulls_unhashed(n))
        return;
    __hlist_nulls_del(n);
    n->pprev = nullptr;
}

#define hlist_nulls_entry(ptr, type, member) container_of(ptr, type, member)

// Walks until a marker; pos_node holds that marker after the loop.
#define hlist_nulls_for_each_entry(tpos, pos, head, member)                     \
    for (pos = READ_ONCE((head)->first);                                        \
         !is_a_nulls(pos) && ((tpos = hlist_nulls_entry(pos, __typeof__(*tpos), member)), 1); \
         pos = READ_ONCE(pos->next))
#define hlist_nulls_for_each_entry_rcu(tpos, pos, head, member)                 \
    hlist_nulls_for_each_entry(tpos, pos, head, member)
