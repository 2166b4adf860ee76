// The pid look-ups inline, for the kernel's own hot paths (the kill of a
// process by number, the reap): the hash and its size kernel/pid.cpp keeps.
#pragma once

#include <xumel/pid.h>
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

// Task's number as viewer's namespace sees it: in line where that is the
// root namespace, at whose level every pid has its number; else by the
// call. Under RCU or the task-list lock.
static inline pid_t task_pid_nr_seen_by(task_struct *task, const task_struct *viewer) {
    pid *p = task_pid(task), *v = task_pid(viewer);
    if (likely(p && (!v || v->level == 0)))
        return p->numbers[0].nr;
    return __task_pid_nr_ns(task, PIDTYPE_PID, pid_ns_of_task(viewer));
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
