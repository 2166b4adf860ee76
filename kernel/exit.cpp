// Task exit: the end of a task, the exit of a whole thread group, and the
// release of a dead task's records.
//
// Stand-in until exit and reaping exist: the tasks that end are kernel
// threads, whose creator waits for them and frees their record; their
// children are not handed on and nobody is notified.
#include <xumel/bug.h>
#include <xumel/completion.h>
#include <xumel/cred.h>
#include <xumel/export.h>
#include <xumel/fdtable.h>
#include <xumel/futex.h>
#include <xumel/interrupt.h>
#include <xumel/irqflags.h>
#include <xumel/kthread.h>
#include <xumel/nsproxy.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/syspage.h>
#include <xumel/user.h>

extern "C" __noreturn void do_exit(long code) {
    task_struct *tsk = current;
    if (in_interrupt())
        panic("Aiee, killing interrupt handler!");
    if (!tsk->task_id)
        panic("Attempted to kill the idle task!");
    if (tsk->task_flags & PF_EXITING) {
        printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
        tsk->task_flags |= PF_EXITPIDONE;
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
    }
    task_signals_exit(tsk);
    stop_export_task_ustime(tsk);
    atomic_dec(&tsk->group_sig->live);
    tsk->exit_status = (int)code;
    // The address space's futex words are settled while it is still ours.
    if (tsk->addr_space) {
        if (tsk->robust_head)
            futex_exit_robust_list(tsk);
        if (!list_empty(&tsk->futex_pi_list))
            futex_exit_pi_list(tsk);
    }
    futex_pi_spare_free(tsk);

    // Interrupts stay off up to the switch, so whoever waits for the end
    // runs only once this stack is no longer in use.
    local_irq_disable();
    tsk->task_flags |= PF_EXITPIDONE;
    kthread_exit_record((int)code);
    tsk->run_state = RS_DEAD;
    schedule();
    BUG();
    for (;;)
        ;
}
EXPORT_KSYM(do_exit);

extern "C" __noreturn void complete_and_exit(completion *comp, long code) {
    if (comp)
        complete(comp);
    do_exit(code);
}
EXPORT_KSYM(complete_and_exit);

extern "C" __noreturn void exit_thread_group(int code) {
    task_struct *tsk = current;
    thread_group_signal *sig = tsk->group_sig;
    BUG_ON(code & 0x80);
    if (sig->flags & GSF_GROUP_EXIT) {
        code = sig->group_exit_code;
    } else if (!thread_group_empty(tsk)) {
        irq_spin_guard g(&tsk->handlers->siglock);
        if (signal_group_exit(sig)) {
            code = sig->group_exit_code;
        } else {
            sig->group_exit_code = code;
            sig->flags = GSF_GROUP_EXIT;
            thread_group_kill_others(tsk);
        }
    }
    do_exit(code);
}

// Whether pgrp has no member, other than ignored, whose parent is in
// another group of the same session: nobody left who could continue it.
static bool will_become_orphaned_pgrp(pid *pgrp, task_struct *ignored) {
    task_struct *p;
    for_each_pid_task(p, pgrp, PIDTYPE_PGID) {
        if (p == ignored || (p->exit_phase && thread_group_empty(p)) ||
            p->birth_parent->task_id == 1)
            continue;
        if (task_pgrp(p->birth_parent) != pgrp && task_session(p->birth_parent) == task_session(p))
            return false;
    }
    return true;
}

extern "C" bool current_pgrp_is_orphaned(void) {
    read_guard g(&tasklist_lock);
    return will_become_orphaned_pgrp(task_pgrp(current), nullptr);
}
EXPORT_KSYM(current_pgrp_is_orphaned);

extern "C" void task_reap_release(task_struct *p) {
    {
        irq_write_guard g(&tasklist_lock);
        sighand *sh = p->handlers;
        spin_lock(&sh->siglock);
        thread_group_signal *sig = p->group_sig;
        bool last = atomic_dec_and_test(&sig->count);
        if (!last && sig->curr_target == p)
            sig->curr_target = next_thread(p);
        sig->utime += p->user_time;
        sig->stime += p->sys_time;
        pid_detach_task(p, PIDTYPE_PID);
        if (thread_group_leader(p)) {
            pid_detach_task(p, PIDTYPE_PGID);
            pid_detach_task(p, PIDTYPE_SID);
            list_del(&p->task_link);
        }
        list_del_init(&p->group_threads);
        list_del(&p->child_link);
        task_count--;
        sigpending_flush(&p->private_pending);
        p->group_sig = nullptr;
        p->handlers = nullptr;
        spin_unlock(&sh->siglock);
        sighand_put(sh);
        if (last) {
            sigpending_flush(&sig->shared_pending);
            group_signal_free(sig);
        }
    }
    ti_flags_clear(task_stack_info(p), _TIF_SIGPENDING);
    task_release_sigqueues(p);
    nsproxy_release_at_exit(p);
    atomic_dec(&p->own_cred->user->processes);
    cred_release_on_exit(p);
}

// The last reference closes every descriptor left.
extern "C" void put_files_struct(files_struct *files) {
    if (!atomic_dec_and_test(&files->count))
        return;
    fd_table *fdt = files_fdtable(files);
    for (unsigned int i = 0; i < fdt->max_fds; i++) {
        file *f = fdt->fd[i];
        if (!f)
            continue;
        fdt->fd[i] = nullptr;
        filp_close(f, files);
        cond_resched();
    }
    // The embedded table goes with its record in the callback.
    if (fdt != &files->fdtab)
        kmem_cache_free(files_cachep, files);
    call_rcu(&fdt->rcu, fd_table_free_deferred);
}
EXPORT_KSYM(put_files_struct);
