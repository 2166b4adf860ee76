// Tracing of processes.
//
// Least form until ptrace exists: the access test that /proc also uses.
#include <xumel/binfmts.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/ptrace.h>
#include <xumel/sched.h>

// Under the target's alloc_lock: 0 or -EPERM.
static int ptrace_access_check_locked(task_struct *task, unsigned int mode) {
    // A task may look at itself without further tests, whatever its credentials.
    if (task == current)
        return 0;
    const cred *me = current_cred();
    // Keeps the target's credentials from being freed while they are compared.
    rcu_read_lock();
    const cred *tcred = __task_cred(task);
    // The caller's real ids must equal all three of the target's: caller uid 1000 fails against
    // uid 1000 with euid 0, and needs PRIV_TRACE_ANY.
    bool same_ids = me->uid == tcred->euid && me->uid == tcred->suid && me->uid == tcred->uid &&
                    me->gid == tcred->egid && me->gid == tcred->sgid && me->gid == tcred->gid;
    rcu_read_unlock();
    if (!same_ids && !capable(PRIV_TRACE_ANY))
        return -EPERM;
    // A task without an addr_space counts as not dumpable.
    if ((!task->addr_space || !mm_dumpable_mode(task->addr_space)) && !capable(PRIV_TRACE_ANY))
        return -EPERM;
    return cap_ptrace_access_check(task, mode);
}

extern "C" bool ptrace_access_allowed(task_struct *task, unsigned int mode) {
    spin_guard g(&task->alloc_lock);
    return ptrace_access_check_locked(task, mode) == 0;
}
EXPORT_KSYM_GPL(ptrace_access_allowed);
