// The pid look-ups inline, for the kernel's own hot paths (the kill of a
// process by number, the reap): the hash and its size kernel/pid.cpp keeps.
#pragma once

#include <xumel/pid.h>
#include <asm/bitops.h>
#include <xumel/bitops.h>
#include <xumel/gfp.h>
#include <xumel/rcupdate.h>
#include <xumel/slab.h>
#include <xumel/slab_fast.h>
#include <xumel/spinlock.h>
#include <xumel/sched_signal.h>
#include "kernel_internal.h"

extern "C" {
extern hlist_head *pid_hash;
extern unsigned int pidhash_shift;
}

static inline unsigned int pid_hashfn(int nr, pid_namespace *ns) {
    return ((u32)nr + (u32)(unsigned long)ns) * 0x9e370001u >> (32 - pidhash_shift);
}

static inline pid_namespace *pid_ns_of_task(const task_struct *task) {
    pid *p = task_pid(task);
    return p ? p->numbers[p->level].ns : &init_pid_ns;
}

extern "C" pid_t task_pid_nr_seen_by_nested(task_struct *task, const task_struct *viewer);

// Task's number as viewer's namespace sees it: in line where that is the
// root namespace, at whose level every pid has its number; else by the
// call, which finds the viewer's namespace (its constants kept out of the
// callers). Under RCU or the task-list lock.
static inline pid_t task_pid_nr_seen_by(task_struct *task, const task_struct *viewer) {
    pid *p = task_pid(task), *v = task_pid(viewer);
    if (likely(p && (!v || v->level == 0)))
        return p->numbers[0].nr;
    return task_pid_nr_seen_by_nested(task, viewer);
}

// Under RCU or the task-list lock.
static inline pid *pid_lookup(int nr, pid_namespace *ns) {
    pid_number *pnr;
    hlist_for_each_entry(pnr, &pid_hash[pid_hashfn(nr, ns)], pid_chain)
        if (pnr->nr == nr && pnr->ns == ns)
            return container_of(pnr, pid, numbers[ns->level]);
    return nullptr;
}

static inline pid_t pid_number_in(const pid *pid, pid_namespace *ns) {
    if (pid && ns->level <= pid->level) {
        const pid_number *upid = &pid->numbers[ns->level];
        if (upid->ns == ns)
            return upid->nr;
    }
    return 0;
}

// The first task of a pid's list of that kind, or nullptr.
static inline task_struct *pid_first_task(pid *pid, int kind) {
    hlist_node *first = READ_ONCE(pid->task_lists[kind].first);
    return first ? container_of(first, task_struct, id_links[kind].node) : nullptr;
}

// Puts task at the head of pid's list of that kind.
static inline void pid_attach_inline(task_struct *task, int kind, pid *pid) {
    pid_link *link = &task->id_links[kind];
    link->pid = pid;
    hlist_add_head_rcu(&link->node, &pid->task_lists[kind]);
}

// The pid of that number in the caller's namespace with a reference, or
// nullptr.
static inline pid *pid_find_get_inline(int nr) {
    rcu_read_lock();
    pid *p = get_pid(pid_lookup(nr, pid_ns_of_task(current)));
    rcu_read_unlock();
    return p;
}

// Takes task off the list of its pid of that kind and points the link at
// newp; a pid left with no task on any list is released.
static inline void pid_unlink_inline(task_struct *task, int kind, pid *newp) {
    pid_link *link = &task->id_links[kind];
    pid *p = link->pid;
    hlist_del_rcu(&link->node);
    link->pid = newp;
    for (int k = 0; k < PIDTYPE_MAX; k++)
        if (!hlist_empty(&p->task_lists[k]))
            return;
    pid_release(p);
}

// The number bitmap and the hash's lock, kept by kernel/pid.cpp; fork
// allocates in line.
extern "C" {
extern spinlock_t pidmap_lock;
int alloc_pidmap_scan(pid_namespace *ns);
}

static __always_inline void free_pidmap(pid_number *upid) {
    unsigned nr = (unsigned)upid->nr; // a number handed out, above 0
    pidmap *map = upid->ns->pidmap + nr / BITS_PER_PAGE;
    clear_bit(nr & (BITS_PER_PAGE - 1), (unsigned long *)map->page);
    atomic_inc(&map->nr_free);
}

// last_pid moves to pid unless a racing allocation already moved it past
// pid, counting from base.
static inline void set_last_pid(pid_namespace *ns, int base, int pid) {
    int prev, last = base;
    do {
        prev = last;
        last = prev;
        __atomic_compare_exchange_n(&ns->last_pid, &last, pid, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED);
        if (last == prev)
            return;
    } while ((unsigned)(last - base) < (unsigned)(pid - base));
}

// The number after the last one handed out, when it is free (the
// scan's first step), else the scan; the common case keeps a small frame.
static inline int alloc_pidmap(pid_namespace *ns) {
    int last = READ_ONCE(ns->last_pid);
    int pid = last + 1;
    if (likely(pid < pid_max)) {
        pidmap *map = &ns->pidmap[(unsigned)pid / BITS_PER_PAGE]; // above 0
        if (likely(map->page && atomic_read(&map->nr_free)) &&
            !test_and_set_bit(pid & (BITS_PER_PAGE - 1), (unsigned long *)map->page)) {
            atomic_dec(&map->nr_free);
            set_last_pid(ns, last, pid);
            return pid;
        }
    }
    return alloc_pidmap_scan(ns);
}

static __always_inline pid *pid_allocate_inline(pid_namespace *ns) {
    pid *p = (pid *)kmem_cache_alloc_fast(ns->pid_cachep, GFP_KERNEL);
    if (!p)
        return nullptr;
    // One level, the common case, without the loops.
    if (likely(ns->level == 0)) {
        int nr = alloc_pidmap(ns);
        if (nr < 0) {
            kmem_cache_free(ns->pid_cachep, p);
            return nullptr;
        }
        p->numbers[0].nr = nr;
        p->numbers[0].ns = ns;
        atomic_set(&p->ref_count, 1);
        p->level = 0;
        for (int k = 0; k < PIDTYPE_MAX; k++)
            INIT_HLIST_HEAD(&p->task_lists[k]);
        hlist_head *chain = &pid_hash[pid_hashfn(nr, ns)];
        irq_spin_guard g(&pidmap_lock);
        hlist_add_head_rcu(&p->numbers[0].pid_chain, chain);
        return p;
    }
    pid_namespace *tmp = ns;
    int i;
    for (i = (int)ns->level; i >= 0; i--) {
        int nr = alloc_pidmap(tmp);
        if (nr < 0) {
            while (++i <= (int)ns->level)
                free_pidmap(p->numbers + i);
            kmem_cache_free(ns->pid_cachep, p);
            return nullptr;
        }
        p->numbers[i].nr = nr;
        p->numbers[i].ns = tmp;
        tmp = tmp->parent;
    }
    atomic_set(&p->ref_count, 1);
    p->level = ns->level;
    for (int k = 0; k < PIDTYPE_MAX; k++)
        INIT_HLIST_HEAD(&p->task_lists[k]);

    irq_spin_guard g(&pidmap_lock);
    for (unsigned int l = 0; l <= p->level; l++) {
        pid_number *upid = &p->numbers[l];
        hlist_add_head_rcu(&upid->pid_chain, &pid_hash[pid_hashfn(upid->nr, upid->ns)]);
    }
    return p;
}

