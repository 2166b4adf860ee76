// I/O priorities: a task's class and level, kept in its I/O context, set
// and read by process, process group or user.
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/iocontext.h>
#include <xumel/ioprio.h>
#include <xumel/pid.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/spinlock.h>

// Sets and reads the I/O priority word kept in a task's io_context. Both system calls go through
// for_each_ioprio_target, which finds the tasks under tasklist_lock and hands them to a lambda
// around set_task_ioprio or get_task_ioprio. Those two take the task's alloc_lock inside it, to
// hold the io_context pointer steady. sys_ioprio_set checks class and level before it touches a
// task; set_task_ioprio itself checks only the caller's right to the task.
extern "C" int ioprio_pick_higher(unsigned short a, unsigned short b) { return __ioprio_pick_higher(a, b); }
EXPORT_KSYM(ioprio_pick_higher);

// Without a context: class none, level 4.
#define IOPRIO_DEFAULT IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 4)

extern "C" int get_task_ioprio(task_struct *p) {
    spin_guard g(&p->alloc_lock);
    return p->io_context ? p->io_context->ioprio : IOPRIO_DEFAULT;
}
EXPORT_KSYM(get_task_ioprio);

extern "C" int set_task_ioprio(task_struct *p, int ioprio) {
    uid_t uid = current_uid(), euid = current_euid();
    // The task's uid must equal the caller's real or effective uid, or the caller needs
    // PRIV_PRIORITY.
    if (task_uid(p) != uid && task_uid(p) != euid && !capable(PRIV_PRIORITY))
        return -EPERM;
    spin_guard g(&p->alloc_lock);
    io_context *ioc = p->io_context;
    if (!ioc) {
        // The context is made on first set. alloc_lock is a spinlock, so the allocation must not
        // sleep.
        ioc = io_context_new(GFP_ATOMIC, -1);
        if (!ioc)
            return -ENOMEM;
        p->io_context = ioc;
    }
    ioc->ioprio = (u16)ioprio;
    ioc->ioprio_changed = 1;
    return 0;
}
EXPORT_KSYM(set_task_ioprio);

enum : int { IOPRIO_WHO_PROCESS = 1, IOPRIO_WHO_PGRP = 2, IOPRIO_WHO_USER = 3 };

// Calls fn on each task (which, who) names until it returns non-zero;
// -ESRCH when none matched, -EINVAL for an unknown which, else fn's last.
template <typename F> static int for_each_ioprio_target(int which, int who, F fn) {
    int ret = -ESRCH;
    irq_read_guard lock(&tasklist_lock);
    switch (which) {
    case IOPRIO_WHO_PROCESS: {
        task_struct *p = who ? find_task_by_vpid(who) : current;
        if (p)
            ret = fn(p);
        break;
    }
    case IOPRIO_WHO_PGRP: {
        pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
        if (!pgrp)
            break;
        task_struct *p;
        // A negative result ends the walk, but tasks already set keep their new priority.
        hlist_for_each_entry(p, &pgrp->task_lists[PIDTYPE_PGID], id_links[PIDTYPE_PGID].node)
            if ((ret = fn(p)) < 0)
                break;
        break;
    }
    case IOPRIO_WHO_USER: {
        uid_t uid = who ? (uid_t)who : current_uid();
        task_struct *g, *t;
        for_each_process(g) {
            t = g;
            do {
                // A break here would leave only the thread loop, so the return ends both; the
                // guard drops the lock.
                if (task_uid(t) == uid && (ret = fn(t)) < 0)
                    return ret;
            } while_each_thread(g, t);
        }
        break;
    }
    default:
        return -EINVAL;
    }
    return ret;
}

extern "C" long sys_ioprio_set(int which, int who, int ioprio) {
    unsigned cls = IOPRIO_PRIO_CLASS(ioprio), data = IOPRIO_PRIO_DATA(ioprio);
    switch (cls) {
    // The real-time class needs the privilege first, then shares the level check below: 0 to 7
    // pass, 8 gives -EINVAL.
    case IOPRIO_CLASS_RT:
        if (!capable(PRIV_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case IOPRIO_CLASS_BE:
        if (data >= 8)
            return -EINVAL;
        break;
    case IOPRIO_CLASS_IDLE:
        break;
    case IOPRIO_CLASS_NONE:
        if (data)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    return for_each_ioprio_target(which, who, [&](task_struct *p) { return set_task_ioprio(p, ioprio); });
}

extern "C" long sys_ioprio_get(int which, int who) {
    // -1 means no task seen yet, so the first priority is taken as it is. It is not returned,
    // since ret stays negative unless the lambda ran.
    int best = -1;
    int ret = for_each_ioprio_target(which, who, [&](task_struct *p) {
        int prio = get_task_ioprio(p);
        best = best < 0 ? prio : ioprio_pick_higher((unsigned short)best, (unsigned short)prio);
        return 0;
    });
    return ret < 0 ? ret : best;
}
