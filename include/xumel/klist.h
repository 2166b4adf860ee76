// Reference-counted lists (lib/klist.cpp): each node carries a count, so an
// iteration may drop the list lock between steps, and deleting a node only
// marks it dead until its last reference goes.
#pragma once

#include <xumel/kref.h>
#include <xumel/list.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct klist_node;

struct klist {
    spinlock_t k_lock;
    list_head k_list;
    void (*get)(klist_node *n); // when a node is added
    void (*put)(klist_node *n); // when its last list reference is gone
};

struct klist_node {
    void *n_klist; // the owning klist; bit 0: dead
    list_head n_node;
    kref n_ref;
};

struct klist_iter {
    klist *i_klist;
    klist_node *i_cur;
};

extern "C" {
void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *));
void klist_add_head(klist_node *n, klist *k);
void klist_add_tail(klist_node *n, klist *k);
void klist_add_after(klist_node *n, klist_node *pos);
void klist_add_before(klist_node *n, klist_node *pos);
void klist_del(klist_node *n);
// Deletes n and waits until no iterator holds it any more; the caller's own
// iterator must not stand on it.
void klist_remove(klist_node *n);
int klist_node_attached(klist_node *n);
void klist_iter_init(klist *k, klist_iter *i);
void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n);
void klist_iter_exit(klist_iter *i);
klist_node *klist_next(klist_iter *i);
}
