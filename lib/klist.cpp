// klists: node reference counting under the list lock, dead marks, the
// iterator that skips dead nodes, and removal that waits for the last
// reference.
#include <xumel/bug.h>
#include <xumel/klist.h>
#include <xumel/sched.h>
#include <xumel/wait.h>
#include <xumel/export.h>

// The dead mark is kept in bit 0 of n_klist, next to the klist's address.
#define KNODE_DEAD 1UL
#define KNODE_KLIST_MASK ~KNODE_DEAD

// A task sleeping in klist_remove until node's last reference is gone.
struct klist_waiter {
    list_head list;
    // Compared with the node being released, as all removers share one list.
    klist_node *node;
    task_struct *process;
    // Set by klist_release; the sleeper rechecks it after every wakeup.
    int woken;
};

static LIST_HEAD(klist_remove_waiters);
static DEFINE_SPINLOCK(klist_remove_lock);

// Masks the mark off, because a dead node's klist is still needed to lock and release it.
static inline klist *knode_klist(const klist_node *knode) {
    return (klist *)((unsigned long)knode->n_klist & KNODE_KLIST_MASK);
}
static inline bool knode_dead(const klist_node *knode) {
    return (unsigned long)knode->n_klist & KNODE_DEAD;
}
static inline void knode_set_klist(klist_node *knode, klist *k) {
    knode->n_klist = k;
    // No klist lives at an odd address.
    WARN_ON(knode_dead(knode));
}
static inline void knode_kill(klist_node *knode) {
    WARN_ON(knode_dead(knode));
    knode->n_klist = (void *)((unsigned long)knode->n_klist | KNODE_DEAD);
}
static inline klist_node *to_klist_node(list_head *n) {
    return container_of(n, klist_node, n_node);
}

// get runs once for each node added and put after its last reference is gone, so they can pin the
// object around the node. Both may be null.
extern "C" void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *)) {
    INIT_LIST_HEAD(&k->k_list);
    __raw_spin_lock_init(&k->k_lock, "&(&k->k_lock)->rlock", nullptr);
    k->get = get;
    k->put = put;
}

static void klist_node_init(klist *k, klist_node *n) {
    INIT_LIST_HEAD(&n->n_node);
    // This first reference stands for membership in the list, and klist_del drops it.
    kref_init(&n->n_ref);
    knode_set_klist(n, k);
    if (k->get)
        k->get(n);
}

extern "C" void klist_add_head(klist_node *n, klist *k) {
    klist_node_init(k, n);
    spin_guard g(&k->k_lock);
    list_add(&n->n_node, &k->k_list);
}
EXPORT_KSYM(klist_add_head);

extern "C" void klist_add_tail(klist_node *n, klist *k) {
    klist_node_init(k, n);
    spin_guard g(&k->k_lock);
    list_add_tail(&n->n_node, &k->k_list);
}

// pos must be on a klist, which is where the new node's list is taken from.
extern "C" void klist_add_after(klist_node *n, klist_node *pos) {
    klist *k = knode_klist(pos);
    klist_node_init(k, n);
    spin_guard g(&k->k_lock);
    list_add(&n->n_node, &pos->n_node);
}
EXPORT_KSYM(klist_add_after);

extern "C" void klist_add_before(klist_node *n, klist_node *pos) {
    klist *k = knode_klist(pos);
    klist_node_init(k, n);
    spin_guard g(&k->k_lock);
    list_add_tail(&n->n_node, &pos->n_node);
}
EXPORT_KSYM(klist_add_before);

// The last reference: unlink, wake the removers waiting for this node.
static void klist_release(kref *kref) {
    klist_node *n = container_of(kref, klist_node, n_ref);

    // Membership holds a reference until the node is killed, so the last one can only go from a
    // dead node.
    WARN_ON(!knode_dead(n));
    // Unlinking waits until now so that an iterator standing on a dead node can still follow its
    // next pointer.
    list_del(&n->n_node);
    {
        spin_guard g(&klist_remove_lock);
        list_head *pos = klist_remove_waiters.next;
        while (pos != &klist_remove_waiters) {
            klist_waiter *waiter = container_of(pos, klist_waiter, list);
            // Read before the entry may be unlinked. The walk goes on after a match, as several
            // tasks can wait for one node.
            pos = pos->next;
            if (waiter->node != n)
                continue;
            list_del(&waiter->list);
            waiter->woken = 1;
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            // A remover dropping the last reference itself is not asleep.
            if (waiter->process != current)
                wake_up_process(waiter->process);
        }
    }
    // From here on klist_node_attached reports false.
    knode_set_klist(n, nullptr);
}

static int klist_dec_and_del(klist_node *n) { return kref_put(&n->n_ref, klist_release); }

static void klist_put(klist_node *n, bool kill) {
    // Both pointers are read before the reference is dropped, since the release clears n_klist.
    klist *k = knode_klist(n);
    void (*put)(klist_node *) = k->put;
    {
        spin_guard g(&k->k_lock);
        if (kill)
            knode_kill(n);
        if (!klist_dec_and_del(n))
            put = nullptr;
    }
    // Called only after the last reference, and outside k_lock, because put may free the object
    // that holds the node.
    if (put)
        put(n);
}

// Iterators skip the node from now on, but it stays linked while any of them still holds it.
extern "C" void klist_del(klist_node *n) { klist_put(n, true); }

// Sleeps until every other holder has let go. A caller that itself holds an iterator reference to
// n would wait for ever.
extern "C" void klist_remove(klist_node *n) {
    klist_waiter waiter;
    waiter.node = n;
    waiter.process = current;
    waiter.woken = 0;
    {
        spin_guard g(&klist_remove_lock);
        // Must be queued before klist_del, or a release in between would find no one to wake.
        list_add(&waiter.list, &klist_remove_waiters);
    }

    klist_del(n);

    for (;;) {
        // The state is set before woken is read: a wakeup between the test and schedule makes the
        // task runnable again and is not lost.
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(waiter.woken))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

extern "C" int klist_node_attached(klist_node *n) { return n->n_klist != nullptr; }

// A walk started at n yields the nodes after it, not n itself.
extern "C" void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n) {
    i->i_klist = k;
    i->i_cur = n;
    if (n)
        kref_get(&n->n_ref);
}

extern "C" void klist_iter_init(klist *k, klist_iter *i) { klist_iter_init_node(k, i, nullptr); }

// Needed when a walk stops early; after klist_next has returned null there is nothing left to
// drop.
extern "C" void klist_iter_exit(klist_iter *i) {
    if (i->i_cur) {
        klist_put(i->i_cur, false);
        i->i_cur = nullptr;
    }
}

extern "C" klist_node *klist_next(klist_iter *i) {
    void (*put)(klist_node *) = i->i_klist->put;
    klist_node *last = i->i_cur;
    klist_node *next;
    {
        spin_guard g(&i->i_klist->k_lock);
        if (last) {
            // The successor is read before last is dropped, since the release may unlink last.
            next = to_klist_node(last->n_node.next);
            if (!klist_dec_and_del(last))
                put = nullptr;
        } else {
            next = to_klist_node(i->i_klist->k_list.next);
        }

        i->i_cur = nullptr;
        // The list head is not inside a node; the converted pointer serves only as an end mark for
        // comparison.
        while (next != to_klist_node(&i->i_klist->k_list)) {
            if (likely(!knode_dead(next))) {
                kref_get(&next->n_ref);
                i->i_cur = next;
                break;
            }
            next = to_klist_node(next->n_node.next);
        }
    }
    // put stays set only if last lost its final reference, and it runs outside the lock as in
    // klist_put.
    if (put && last)
        put(last);
    return i->i_cur;
}
