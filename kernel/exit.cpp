// Task exit: the end of a task in its fixed order, the hand-over of its
// children, the report to its parent, the release of a dead task, the
// exit of a whole thread group, and the waits that reap zombies.
#include <asm/leaf_branch.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/completion.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fdtable.h>
#include <xumel/futex.h>
#include <xumel/ipc.h>
#include <xumel/interrupt.h>
#include <xumel/iocontext.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/mm.h>
#include <xumel/nsproxy.h>
#include <xumel/perf_event.h>
#include <xumel/preempt.h>
#include <xumel/printk.h>
#include <xumel/pipe.h>
#include <xumel/proc_fs.h>
#include <xumel/resource.h>
#include <xumel/profile.h>
#include <xumel/rwsem.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/syspage.h>
#include <xumel/tty.h>
#include <xumel/user.h>
#include <xumel/wait.h>

#include "sched/sched_internal.h"
#include "futex_internal.h"
#include "irq/irq_internal.h"
#include "signal_internal.h"
#include "time/tick_internal.h"
#include "fork_internal.h"
#include "kernel_internal.h"
#include "pid_internal.h"

// What a wait looks for; on the waiter's stack. kind is a pid kind, or
// PIDTYPE_MAX for any child.
struct wait_request {
    int kind;
    int options;
    pid *id;
    siginfo *infop;
    int *stat_addr;
    rusage *ru;
    wait_queue_t entry;
    int notask_error;
};

static bool same_thread_group(const task_struct *a, const task_struct *b) {
    return a->group_head == b->group_head;
}

static bool task_detached(const task_struct *p) { return p->death_signal == -1; }

// A leader whose other threads still run is reported only once they are gone.
static bool delay_group_leader(const task_struct *p) {
    return thread_group_leader(p) && !thread_group_empty(p);
}

static bool traced_elsewhere(const task_struct *p) { return p->report_parent != p->birth_parent; }

// Release.

// A leaf with no frame: the last reference's free is branched to.
extern "C" __noinline void delayed_put_task_struct(rcu_head *rcu) {
    task_struct *p = container_of(rcu, task_struct, rcu_link);
    if (atomic_dec_and_test(&p->ref_count))
        LEAF_BRANCH1(__put_task_struct, p);
}

// A thread's or a group's CPU-timer lists: a release finding them empty
// has no timer to orphan.
static inline bool cpu_timer_lists_empty(const list_head *lists) {
    return list_empty(&lists[CPUCLOCK_PROF]) && list_empty(&lists[CPUCLOCK_VIRT]) &&
           list_empty(&lists[CPUCLOCK_SCHED]);
}

// A pending set's flush where its queue is usually empty: the set cleared
// in line, the queue's records freed by the call only when it holds some.
static __always_inline void pending_flush(sigpending *pending) {
    sigemptyset(&pending->signal);
    if (unlikely(!list_empty(&pending->list)))
        sigpending_flush(pending);
}

// The task leaves its thread group: its times and counts go to the group
// record, the last one frees the record. Task-list lock held for writing.
static void group_signal_exit(task_struct *p) {
    thread_group_signal *sig = p->group_sig;
    sighand *sh = p->handlers;
    spin_lock(&sh->siglock);
    bool last = atomic_dec_and_test(&sig->count);
    if (!last) {
        if (sig->group_exit_task && atomic_read(&sig->count) == sig->notify_count)
            wake_up_process(sig->group_exit_task);
        if (sig->curr_target == p)
            sig->curr_target = next_thread(p);
        sig->utime += p->user_time;
        sig->stime += p->sys_time;
        sig->gtime += p->guest_time;
        sig->min_flt += p->min_flt;
        sig->maj_flt += p->maj_flt;
        sig->nvcsw += p->voluntary_switches;
        sig->nivcsw += p->involuntary_switches;
        sig->sum_sched_runtime += p->se.sum_exec_runtime;
    }
    if (!cpu_timer_lists_empty(p->cpu_timer_lists))
        cpu_timers_release_thread(p);
    // The running flag read without the locks as cpu_timers_release_group
    // reads it.
    if (last && (!cpu_timer_lists_empty(sig->cpu_timer_lists) || sig->cputimer.running))
        cpu_timers_release_group(p);
    task_count--;
    pid_unlink_inline(p, PIDTYPE_PID, nullptr);
    if (thread_group_leader(p)) {
        pid_unlink_inline(p, PIDTYPE_PGID, nullptr);
        pid_unlink_inline(p, PIDTYPE_SID, nullptr);
        list_del_rcu(&p->task_link);
        process_count--;
    }
    list_del_rcu(&p->group_threads);
    list_del_init(&p->child_link);
    pending_flush(&p->private_pending);
    p->group_sig = nullptr;
    p->handlers = nullptr;
    spin_unlock(&sh->siglock);
    sighand_put_inline(sh);
    ti_flags_clear(task_stack_info(p), _TIF_SIGPENDING);
    if (last) {
        pending_flush(&sig->shared_pending);
        rq_unlock_wait(); // the tick may still be charging the group
        group_signal_free_inline(sig);
    }
}

// In line at the wait's reaping; the other releases call the exported name.
static __always_inline void task_reap_release_inline(task_struct *p) {
    for (;;) {
        atomic_dec(&p->own_cred->user->processes);
        proc_flush_task_dentries(p);
        write_lock_irq(&tasklist_lock);
        BUG_ON(p->trace_flags);
        BUG_ON(p->exit_phase != EXIT_DEAD);
        group_signal_exit(p);
        // Its own queue was flushed under the handlers' lock, which no
        // sender reaches now; its spare entry only the task itself sets.
        if (unlikely(p->sigqueue_spare))
            task_release_sigqueues(p);

        // The last thread of a zombie leader's group is gone: the leader
        // is reported now, and released at once when nobody waits.
        task_struct *leader = p->group_head;
        bool zap_leader = false;
        if (leader != p && thread_group_empty(leader) && leader->exit_phase == EXIT_ZOMBIE) {
            BUG_ON(task_detached(leader));
            signal_notify_parent_exit(leader, leader->death_signal);
            zap_leader = task_detached(leader);
            if (zap_leader)
                leader->exit_phase = EXIT_DEAD;
        }
        write_unlock_irq(&tasklist_lock);
        thread_release_arch_noop(p);
        call_rcu(&p->rcu_link, delayed_put_task_struct);
        if (!zap_leader)
            return;
        p = leader;
    }
}

extern "C" void task_reap_release(task_struct *p) { task_reap_release_inline(p); }
EXPORT_KSYM_GPL(task_reap_release);

// Process groups and sessions.

// Whether pgrp has no member, other than ignored, whose parent is in
// another group of the same session: nobody left who could continue it.
static bool will_become_orphaned_pgrp(pid *pgrp, task_struct *ignored) {
    task_struct *p;
    for_each_pid_task(p, pgrp, PIDTYPE_PGID) {
        if (p == ignored || (p->exit_phase && thread_group_empty(p)) ||
            p->birth_parent->task_id == 1)
            continue;
        if (task_pgrp(p->birth_parent) != pgrp &&
            task_session(p->birth_parent) == task_session(p))
            return false;
    }
    return true;
}

extern "C" bool current_pgrp_is_orphaned(void) {
    read_lock(&tasklist_lock);
    bool ret = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
    read_unlock(&tasklist_lock);
    return ret;
}
EXPORT_KSYM(current_pgrp_is_orphaned);

static bool pgrp_has_stopped_jobs(pid *pgrp) {
    task_struct *p;
    for_each_pid_task(p, pgrp, PIDTYPE_PGID)
        if (p->run_state & RS_STOPPED)
            return true;
    return false;
}

extern "C" pid *session_of_process_group(pid *pgrp) {
    pid *sid = nullptr;
    rcu_read_lock();
    task_struct *p = pid_task(pgrp, PIDTYPE_PGID);
    if (!p)
        p = pid_task(pgrp, PIDTYPE_PID);
    if (p)
        sid = task_session(p);
    rcu_read_unlock();
    return sid;
}

// The group of tsk becomes orphaned because tsk exits (parent none: its
// own parent is looked at) or because parent exits: a stopped member would
// never be continued, so the group gets SIGHUP and SIGCONT. Task-list lock
// held.
__noinline static void kill_orphaned_pgrp_other(task_struct *tsk, task_struct *parent, pid *pgrp,
                                                task_struct *ignored_task) {
    if (task_session(parent) == task_session(tsk) &&
        will_become_orphaned_pgrp(pgrp, ignored_task) && pgrp_has_stopped_jobs(pgrp)) {
        signal_send_pgrp_locked(SIGHUP, SEND_SIG_PRIV, pgrp);
        signal_send_pgrp_locked(SIGCONT, SEND_SIG_PRIV, pgrp);
    }
}

// In line up to the groups' compare: most exits leave the group the
// parent is in, and nothing more is tested.
static inline void kill_orphaned_pgrp(task_struct *tsk, task_struct *parent) {
    pid *pgrp = task_pgrp(tsk);
    task_struct *ignored_task = tsk;
    if (!parent)
        parent = tsk->birth_parent;
    else
        ignored_task = nullptr;
    if (task_pgrp(parent) != pgrp)
        kill_orphaned_pgrp_other(tsk, parent, pgrp, ignored_task);
}

// Reparenting: the first live thread of the group, else the namespace's
// reaper, takes the children.
static task_struct *find_new_reaper(task_struct *father) {
    pid_namespace *ns = pid_ns_of_task(father);
    task_struct *thread = father;
    while_each_thread(father, thread) {
        if (thread->task_flags & PF_EXITING)
            continue;
        if (ns->child_reaper == father)
            ns->child_reaper = thread;
        return thread;
    }
    if (ns->child_reaper == father)
        panic("Attempted to kill init!");
    return ns->child_reaper;
}

static void reparent_leader(task_struct *father, task_struct *p, list_head *dead) {
    if (task_detached(p))
        return;
    if (same_thread_group(p->birth_parent, father))
        return;
    p->death_signal = SIGCHLD;
    // An untraced zombie the old parent did not reap is reported anew.
    if (!p->trace_flags && p->exit_phase == EXIT_ZOMBIE && thread_group_empty(p)) {
        signal_notify_parent_exit(p, p->death_signal);
        if (task_detached(p)) {
            p->exit_phase = EXIT_DEAD;
            list_move_tail(&p->child_link, dead);
        }
    }
    kill_orphaned_pgrp(p, father);
}

// The task list lock's address kept in a register, not rebuilt at each
// of the lock's steps.
static inline rwlock_t *tasklist_lock_kept() {
    rwlock_t *lock = &tasklist_lock;
    asm("" : "+r"(lock));
    return lock;
}

static void forget_original_parent(task_struct *father) {
    LIST_HEAD(dead_children);
    rwlock_t *tl = tasklist_lock_kept();
    write_lock_irq(tl);
    task_struct *reaper = find_new_reaper(father);
    task_struct *p, *n;
    list_for_each_entry_safe(p, n, &father->child_list, child_link) {
        p->birth_parent = reaper;
        if (p->report_parent == father) {
            BUG_ON(p->trace_flags);
            p->report_parent = p->birth_parent;
        }
        if (p->parent_death_signal)
            signal_send_group_locked(p->parent_death_signal, SEND_SIG_NOINFO, p);
        list_move_tail(&p->child_link, &reaper->child_list);
        reparent_leader(father, p, &dead_children);
    }
    write_unlock_irq(tl);
    list_for_each_entry_safe(p, n, &dead_children, child_link) {
        list_del_init(&p->child_link);
        task_reap_release(p);
    }
}

// What exit reports: a signal to send, or one of these.
static constexpr int DEATH_REAP = -1;
static constexpr int DEATH_DELAYED_GROUP_LEADER = -2;

static __always_inline void exit_notify(task_struct *tsk, bool group_dead) {
    forget_original_parent(tsk);
    nsproxy_release_at_exit_inline(tsk);

    rwlock_t *tl = tasklist_lock_kept();
    write_lock_irq(tl);
    if (group_dead)
        kill_orphaned_pgrp(tsk->group_head, nullptr);
    // A parent that has run another program since does not get the
    // signal it asked for.
    if (tsk->death_signal != SIGCHLD && !task_detached(tsk) &&
        (tsk->parent_exec_gen != tsk->birth_parent->self_exec_gen ||
         tsk->self_exec_gen != tsk->parent_exec_gen))
        tsk->death_signal = SIGCHLD;

    int signal;
    if (task_detached(tsk))
        signal = tsk->trace_flags ? SIGCHLD : DEATH_REAP;
    else if (thread_group_empty(tsk) && !traced_elsewhere(tsk))
        signal = tsk->death_signal;
    else
        signal = tsk->trace_flags ? SIGCHLD : DEATH_DELAYED_GROUP_LEADER;
    if (signal >= 0)
        signal = signal_notify_parent_exit_inline(tsk, signal);
    tsk->exit_phase = signal == DEATH_REAP ? EXIT_DEAD : EXIT_ZOMBIE;

    // An exec in another thread waits for the leader to go.
    thread_group_signal *sig = tsk->group_sig;
    if (thread_group_leader(tsk) && sig->group_exit_task && sig->notify_count < 0)
        wake_up_process(sig->group_exit_task);
    write_unlock_irq(tl);

    if (signal == DEATH_REAP)
        task_reap_release(tsk);
}

// In line in do_exit; daemonize calls the exported name.
static __always_inline void mm_release_at_exit_inline(task_struct *tsk) {
    mm_struct *mm = tsk->addr_space;
    if (mm) {
        // mm_release_notify's test in line.
        if (mm_release_notify_due(tsk))
            mm_release_notify_work(tsk, mm);
    }
    else if (tsk->vfork_wait) {
        // A kernel thread's stop record.
        completion *done = tsk->vfork_wait;
        tsk->vfork_wait = nullptr;
        complete(done);
    }
    if (!mm)
        return;
    anon_down_read(&mm->mmap_sem);
    atomic_inc(&mm->refs);
    BUG_ON(mm != tsk->active_addr_space);
    spin_lock(&tsk->alloc_lock);
    tsk->addr_space = nullptr;
    spin_unlock(&tsk->alloc_lock);
    anon_up_read(&mm->mmap_sem);
    mmput_inline(mm);
}

extern "C" void mm_release_at_exit(task_struct *tsk) { mm_release_at_exit_inline(tsk); }

// In line in do_exit, defined with the descriptor tables below.
static void files_release_at_exit_inline(task_struct *tsk);

extern "C" __noreturn void do_exit(long code) {
    task_struct *tsk = current;
    profile_notify_task_exit(tsk);
    WARN_ON(tsk->fs_excl);
    if (preempt_count() & PC_IRQ_MASK)
        panic("Aiee, killing interrupt handler!");
    if (!tsk->task_id)
        panic("Attempted to kill the idle task!");
    tsk->thread.addr_limit = USER_ADDR_LIMIT;

    // A fault while exiting: there is no second exit.
    if (tsk->task_flags & PF_EXITING) {
        printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
        tsk->task_flags |= PF_EXITPIDONE;
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule();
        }
    }

    // The hooks below are called only for a task that holds what they
    // release: most exits hold none, and each call would find so itself.
    if (tsk->syspage_slot)
        stop_export_task_ustime(tsk);
    if (tsk->irq_thread_action)
        irq_thread_exit_notice();
    task_signals_exit_inline(tsk);
    if (preempt_count() & ~PC_SWITCHING)
        printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->cmd_name,
               tsk->task_id, preempt_count());

    thread_group_signal *sig = tsk->group_sig;
    bool group_dead = atomic_dec_and_test(&sig->live);
    if (group_dead) {
        // One processor and no thread left to arm it: a timer found
        // inactive is neither queued nor running its function.
        if (hrtimer_active(&sig->real_timer))
            hrtimer_cancel(&sig->real_timer);
        if (!list_empty(&sig->posix_timers))
            posix_timers_release_all(sig);
        mm_struct *mm = tsk->addr_space;
        if (mm) {
            unsigned long hiwater = (unsigned long)(mm->file_resident + mm->anon_resident);
            if (hiwater < mm->rss_peak)
                hiwater = mm->rss_peak;
            if (sig->maxrss < hiwater)
                sig->maxrss = hiwater;
        }
    }
    tsk->exit_status = (int)code;

    mm_release_at_exit_inline(tsk);
    if (tsk->sem_undo)
        sem_exit_undo(tsk);
    files_release_at_exit_inline(tsk);
    if (tsk->splice_pipe) {
        pipe_info_free(tsk->splice_pipe);
        tsk->splice_pipe = nullptr;
    }
    fs_struct_detach_on_exit(tsk);
    task_io_context_exit(tsk);
    thread_exit_release_fpu_owner();
    if (group_dead && sig->leader)
        tty_disassociate_session(1);
    perf_task_context_detach(tsk);
    exit_notify(tsk, group_dead);
    if (tsk->futex_pi_spare)
        futex_pi_spare_free(tsk);

    tsk->task_flags |= PF_EXITPIDONE;
    schedule_dead();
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
    if (signal_group_exit(sig)) {
        code = sig->group_exit_code;
    } else if (!thread_group_empty(tsk)) {
        sighand *sh = tsk->handlers;
        spin_lock_irq(&sh->siglock);
        if (signal_group_exit(sig)) {
            code = sig->group_exit_code;
        } else {
            sig->group_exit_code = code;
            sig->flags = GSF_GROUP_EXIT;
            thread_group_kill_others(tsk);
        }
        spin_unlock_irq(&sh->siglock);
    }
    do_exit(code);
}

extern "C" long sys_exit(int code) { do_exit((code & 0xff) << 8); }

// A leaf with no frame: a process of one thread that no group exit has
// reached, the usual caller, is branched to the task's exit at once, any
// other to exit_thread_group, which makes the same tests.
extern "C" __noinline long sys_exit_group(int code) {
    task_struct *tsk = current;
    if (likely(!signal_group_exit(tsk->group_sig) && thread_group_empty(tsk)))
        LEAF_BRANCH1(do_exit, (code & 0xff) << 8);
    LEAF_BRANCH1(exit_thread_group, (code & 0xff) << 8);
}

// Kernel threads.

extern "C" void daemonize(const char *name, ...) {
    task_struct *tsk = current;
    va_list args;
    va_start(args, name);
    vsnprintf(tsk->cmd_name, sizeof(tsk->cmd_name), name, args);
    va_end(args);
    mm_release_at_exit(tsk);
    tsk->task_flags |= PF_NOFREEZE | PF_KTHREAD;
    {
        sighand *sh = tsk->handlers;
        spin_lock_irq(&sh->siglock);
        sigfillset(&tsk->blocked_mask);
        spin_unlock_irq(&sh->siglock);
    }
    flush_signals(tsk);
    fs_struct_switch_to_init();
    files_struct *init = init_task.files;
    atomic_inc(&init->count);
    files_struct_replace(init);

    write_lock_irq(&tasklist_lock);
    task_detach_tty(tsk);
    if (thread_group_leader(tsk)) {
        if (task_session(tsk) != &init_struct_pid)
            pid_change_task(tsk, PIDTYPE_SID, &init_struct_pid);
        if (task_pgrp(tsk) != &init_struct_pid)
            pid_change_task(tsk, PIDTYPE_PGID, &init_struct_pid);
    }
    task_struct *creator = kthreadd_task;
    tsk->birth_parent = tsk->report_parent = creator;
    list_move_tail(&tsk->child_link, &creator->child_list);
    tsk->death_signal = SIGCHLD;
    if (task_nice(tsk) < 0)
        set_user_nice(tsk, 0);
    memcpy(tsk->group_sig->rlim, init_task.group_sig->rlim, sizeof(tsk->group_sig->rlim));
    write_unlock_irq(&tasklist_lock);
    get_cred(&init_cred);
    commit_creds(&init_cred);
}
EXPORT_KSYM(daemonize);

static int set_kernel_thread_handler(int sig, unsigned long handler, bool unblock) {
    if (sig < 1 || sig > _NSIG)
        return -EINVAL;
    task_struct *tsk = current;
    spin_lock_irq(&tsk->handlers->siglock);
    if (unblock)
        sigdelset(&tsk->blocked_mask, sig);
    tsk->handlers->action[sig - 1].sa_handler = handler;
    recalc_sigpending();
    spin_unlock_irq(&tsk->handlers->siglock);
    return 0;
}

// A kernel thread that takes the signal itself: unblocked, with the
// "handled by the thread" value 2 as its handler.
extern "C" int allow_signal(int sig) { return set_kernel_thread_handler(sig, 2, true); }
EXPORT_KSYM(allow_signal);

extern "C" int disallow_signal(int sig) { return set_kernel_thread_handler(sig, SIG_IGN, false); }
EXPORT_KSYM(disallow_signal);

// Waiting.

static pid *task_pid_of_kind(task_struct *p, int kind) {
    if (kind != PIDTYPE_PID)
        p = p->group_head;
    return p->id_links[kind].pid;
}

static bool eligible_pid(const wait_request *wo, task_struct *p) {
    return wo->kind == PIDTYPE_MAX || task_pid_of_kind(p, wo->kind) == wo->id;
}

static bool eligible_child(const wait_request *wo, task_struct *p) {
    if (!eligible_pid(wo, p))
        return false;
    // All children with WAIT_ALL_CHILDREN; else the clone children
    // (another death signal) only with WAIT_CLONE_CHILDREN, and only those.
    if (((p->death_signal != SIGCHLD) ^ !!(wo->options & WAIT_CLONE_CHILDREN)) &&
        !(wo->options & WAIT_ALL_CHILDREN))
        return false;
    return true;
}

// The six fields of the signal record that waitid writes.
static int wait_info_put(siginfo *infop, int why, pid_t pid, uid_t uid, int status) {
    if (!infop)
        return 0;
    int err = put_user(SIGCHLD, &infop->si_signo);
    if (!err)
        err = put_user(0, &infop->si_errno);
    if (!err)
        err = put_user((int)(short)why, &infop->si_code);
    if (!err)
        err = put_user(pid, &infop->si_pid);
    if (!err)
        err = put_user(uid, &infop->si_uid);
    if (!err)
        err = put_user(status, &infop->si_status);
    return err;
}

// An exit code as the signal record tells it: exited, killed or dumped.
static void exit_code_split(int code, int *why, int *status) {
    if ((code & 0x7f) == 0) {
        *why = CLD_EXITED;
        *status = code >> 8;
    } else {
        *why = (code & 0x80) ? CLD_DUMPED : CLD_KILLED;
        *status = code & 0x7f;
    }
}

// A report that leaves the task as it is; takes over the reference.
static int wait_noreap_copyout(wait_request *wo, task_struct *p, pid_t pid, uid_t uid, int why,
                               int status) {
    int retval = wo->ru ? getrusage_fill(p, RUSAGE_BOTH, wo->ru) : 0;
    put_task_struct(p);
    if (!retval)
        retval = wait_info_put(wo->infop, why, pid, uid, status);
    return retval ? retval : pid;
}

// A zombie's report that leaves it a zombie; the task-list lock released.
static __noinline int wait_task_zombie_nowait(wait_request *wo, task_struct *p)
    NO_THREAD_SAFETY_ANALYSIS {
    int why, status;
    exit_code_split(p->exit_status, &why, &status);
    pid_t pid = task_pid_vnr(p);
    uid_t uid = __task_cred(p)->uid;
    get_task_struct(p);
    read_unlock(&tasklist_lock);
    return wait_noreap_copyout(wo, p, pid, uid, why, status);
}

// waitid's record of a reaped zombie (out of line, as the report above:
// the usual wait keeps none of their constants).
static __noinline int wait_zombie_info_put(siginfo *infop, int status, pid_t pid, uid_t uid) {
    int why, code;
    exit_code_split(status, &why, &code);
    return wait_info_put(infop, why, pid, uid, code);
}

// Reaps a zombie; returns non-zero, the task-list lock released, when it
// has reported.
static __always_inline int wait_task_zombie(wait_request *wo, task_struct *p)
    NO_THREAD_SAFETY_ANALYSIS {
    if (!(wo->options & WEXITED))
        return 0;
    if (wo->options & WNOWAIT)
        return wait_task_zombie_nowait(wo, p);
    // Only one waiter claims it; one processor: no barrier instruction.
    int zombie = EXIT_ZOMBIE;
    barrier();
    bool claimed = __atomic_compare_exchange_n(&p->exit_phase, &zombie, EXIT_DEAD, false,
                                               __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    barrier();
    if (!claimed)
        return 0;
    bool traced = traced_elsewhere(p);
    if (!traced && !task_detached(p)) {
        thread_group_signal *psig = p->birth_parent->group_sig;
        thread_group_signal *sig = p->group_sig;
        u64 tgutime = sig->utime, tgstime = sig->stime;
        task_struct *t = p;
        do {
            tgutime += t->user_time;
            tgstime += t->sys_time;
        } while_each_thread(p, t);
        spin_lock_irq(&p->birth_parent->handlers->siglock);
        psig->cutime += tgutime + sig->cutime;
        psig->cstime += tgstime + sig->cstime;
        psig->cgtime += p->guest_time + sig->gtime + sig->cgtime;
        psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
        psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
        psig->cnvcsw += p->voluntary_switches + sig->nvcsw + sig->cnvcsw;
        psig->cnivcsw += p->involuntary_switches + sig->nivcsw + sig->cnivcsw;
        psig->cinblock += sig->inblock + sig->cinblock;
        psig->coublock += sig->oublock + sig->coublock;
        unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
        if (psig->cmaxrss < maxrss)
            psig->cmaxrss = maxrss;
        spin_unlock_irq(&p->birth_parent->handlers->siglock);
    }
    pid_t pid = task_pid_nr_seen_by(p, current);
    uid_t uid = __task_cred(p)->uid;
    read_unlock(&tasklist_lock);

    int retval = wo->ru ? getrusage_fill(p, RUSAGE_BOTH, wo->ru) : 0;
    int status = (p->group_sig->flags & GSF_GROUP_EXIT) ? p->group_sig->group_exit_code
                                                        : p->exit_status;
    // The status goes out only if the task really is reaped: a fault
    // copying it leaves the task reaped all the same.
    if (!retval && wo->stat_addr)
        retval = put_user(status, wo->stat_addr);
    if (!retval && wo->infop)
        retval = wait_zombie_info_put(wo->infop, status, pid, uid);
    if (!retval)
        retval = pid;

    if (traced) {
        write_lock_irq(&tasklist_lock);
        p->report_parent = p->birth_parent;
        // The real parent has not heard of it yet.
        if (!task_detached(p)) {
            signal_notify_parent_exit(p, p->death_signal);
            if (!task_detached(p)) {
                p->exit_phase = EXIT_ZOMBIE;
                p = nullptr;
            }
        }
        write_unlock_irq(&tasklist_lock);
    }
    if (p)
        task_reap_release_inline(p);
    return retval;
}

static int *task_stopped_code(task_struct *p, bool ptrace) {
    if (ptrace) {
        if (p->trace_flags && (p->run_state & (RS_STOPPED | RS_TRACED)))
            return &p->exit_status;
    } else if (p->group_sig->flags & GSF_STOPPED) {
        return &p->group_sig->group_exit_code;
    }
    return nullptr;
}

// Called with tasklist_lock held for reading; lets go of it only when it
// reports the child, a release on one path. Out of line, as the continued
// report's steps below: the usual wait, for a zombie, keeps none of their
// constants.
static __noinline int wait_task_stopped(wait_request *wo, bool ptrace, task_struct *p)
    NO_THREAD_SAFETY_ANALYSIS {
    if (!ptrace && !(wo->options & WUNTRACED))
        return 0;
    int exit_code = 0;
    uid_t uid = 0;
    spin_lock_irq(&p->handlers->siglock);
    int *p_code = task_stopped_code(p, ptrace);
    if (p_code) {
        exit_code = *p_code;
        if (exit_code && !(wo->options & WNOWAIT))
            *p_code = 0;
        uid = __task_cred(p)->uid;
    }
    spin_unlock_irq(&p->handlers->siglock);
    if (!exit_code)
        return 0;

    get_task_struct(p);
    pid_t pid = task_pid_vnr(p);
    int why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
    read_unlock(&tasklist_lock);
    if (wo->options & WNOWAIT)
        return wait_noreap_copyout(wo, p, pid, uid, why, exit_code);
    int retval = wo->ru ? getrusage_fill(p, RUSAGE_BOTH, wo->ru) : 0;
    if (!retval && wo->stat_addr)
        retval = put_user((exit_code << 8) | 0x7f, wo->stat_addr);
    if (!retval)
        retval = wait_info_put(wo->infop, why, pid, uid, exit_code);
    put_task_struct(p);
    return retval ? retval : pid;
}

// As wait_task_stopped: tasklist_lock is let go only when it reports.
static __noinline int wait_task_continued_report(wait_request *wo, task_struct *p)
    NO_THREAD_SAFETY_ANALYSIS {
    spin_lock_irq(&p->handlers->siglock);
    if (!(p->group_sig->flags & GSF_STOP_CONTINUED)) {
        spin_unlock_irq(&p->handlers->siglock);
        return 0;
    }
    if (!(wo->options & WNOWAIT))
        p->group_sig->flags &= ~GSF_STOP_CONTINUED;
    uid_t uid = __task_cred(p)->uid;
    spin_unlock_irq(&p->handlers->siglock);

    pid_t pid = task_pid_vnr(p);
    get_task_struct(p);
    read_unlock(&tasklist_lock);
    if (wo->infop)
        return wait_noreap_copyout(wo, p, pid, uid, CLD_CONTINUED, SIGCONT);
    int retval = wo->ru ? getrusage_fill(p, RUSAGE_BOTH, wo->ru) : 0;
    put_task_struct(p);
    if (!retval && wo->stat_addr)
        retval = put_user(0xffff, wo->stat_addr);
    return retval ? retval : pid;
}

static __always_inline int wait_task_continued(wait_request *wo, task_struct *p)
    NO_THREAD_SAFETY_ANALYSIS {
    if (!(wo->options & WCONTINUED))
        return 0;
    if (!(p->group_sig->flags & GSF_STOP_CONTINUED))
        return 0;
    return wait_task_continued_report(wo, p);
}

// Non-zero ends the wait, with the task-list lock released.
static __always_inline int wait_consider_task(wait_request *wo, bool ptrace, task_struct *p) {
    if (!eligible_child(wo, p))
        return 0;
    // Hidden by its tracer: it will be seen once untraced.
    if (!ptrace && p->trace_flags) {
        wo->notask_error = 0;
        return 0;
    }
    if (p->exit_phase == EXIT_DEAD)
        return 0;
    if (p->exit_phase == EXIT_ZOMBIE && !delay_group_leader(p))
        return wait_task_zombie(wo, p);
    wo->notask_error = 0;
    if (task_stopped_code(p, ptrace))
        return wait_task_stopped(wo, ptrace, p);
    return wait_task_continued(wo, p);
}

static __always_inline int do_wait_thread(wait_request *wo, task_struct *tsk) {
    task_struct *p;
    list_for_each_entry(p, &tsk->child_list, child_link) {
        if (task_detached(p))
            continue;
        int ret = wait_consider_task(wo, false, p);
        if (ret)
            return ret;
    }
    return 0;
}

// Wakes the waiter only for a child it waits for.
// A leaf with no frame: the wake-up is branched to.
extern "C" __noinline int child_wait_callback(wait_queue_t *wait, unsigned mode, int sync,
                                            void *key) {
    wait_request *wo = container_of(wait, wait_request, entry);
    task_struct *p = (task_struct *)key;
    if (!eligible_pid(wo, p))
        return 0;
    if ((wo->options & WAIT_THIS_THREAD_ONLY) && wait->waiter != p->report_parent)
        return 0;
    LEAF_BRANCH4(default_wake_function, wait, mode, sync, key);
}

// Unchecked: tasklist_lock, taken for reading each pass, is let go by the
// child's report (wait_task_stopped and its kin) or here when none reports.
static __always_inline long do_wait(wait_request *wo) NO_THREAD_SAFETY_ANALYSIS {
    task_struct *self = current;
    init_waitqueue_func_entry(&wo->entry, child_wait_callback);
    wo->entry.waiter = self;
    add_wait_queue_in_line(&self->group_sig->wait_chldexit, &wo->entry);
    long retval;
    for (;;) {
        wo->notask_error = -ECHILD;
        if (wo->kind < PIDTYPE_MAX && (!wo->id || hlist_empty(&wo->id->task_lists[wo->kind]))) {
            retval = wo->notask_error;
            break;
        }
        // One processor: the compiler barrier alone keeps the state's store
        // before the tests below (a fence would cost a sync).
        __set_current_state(TASK_INTERRUPTIBLE);
        barrier();
        read_lock(&tasklist_lock);
        retval = 0;
        task_struct *tsk = self;
        do {
            retval = do_wait_thread(wo, tsk);
            if (retval || (wo->options & WAIT_THIS_THREAD_ONLY))
                break;
        } while_each_thread(self, tsk);
        if (retval)
            break; // the report released the lock
        read_unlock(&tasklist_lock);
        retval = wo->notask_error;
        if (retval || (wo->options & WNOHANG))
            break;
        if (signal_pending(self)) {
            retval = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue_in_line(&self->group_sig->wait_chldexit, &wo->entry);
    return retval;
}

extern "C" long process_wait4(pid_t upid, int *stat_addr, int options, void *ru) {
    if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | WAIT_THIS_THREAD_ONLY |
                    WAIT_ALL_CHILDREN | WAIT_CLONE_CHILDREN))
        return -EINVAL;
    // Every field do_wait reads is set here; it makes the queue entry.
    wait_request wo;
    wo.kind = PIDTYPE_MAX;
    wo.id = nullptr;
    wo.infop = nullptr;
    if (upid < -1) {
        wo.kind = PIDTYPE_PGID;
        wo.id = pid_find_get_inline(-upid);
    } else if (upid == 0) {
        wo.kind = PIDTYPE_PGID;
        wo.id = task_pid_get_ref(current, PIDTYPE_PGID);
    } else if (upid > 0) {
        wo.kind = PIDTYPE_PID;
        wo.id = pid_find_get_inline(upid);
    }
    wo.options = options | WEXITED;
    wo.stat_addr = stat_addr;
    wo.ru = (rusage *)ru;
    long ret = do_wait(&wo);
    put_pid_inline(wo.id);
    return ret;
}

extern "C" long sys_waitpid(pid_t upid, int *stat_addr, int options) {
    return process_wait4(upid, stat_addr, options, nullptr);
}

extern "C" long sys_waitid(int which, pid_t upid, siginfo *infop, int options, void *ru) {
    if (options & ~(WNOHANG | WNOWAIT | WEXITED | WUNTRACED | WCONTINUED))
        return -EINVAL;
    if (!(options & (WEXITED | WUNTRACED | WCONTINUED)))
        return -EINVAL;
    wait_request wo = {};
    switch (which) {
    case P_ALL:
        wo.kind = PIDTYPE_MAX;
        break;
    case P_PID:
        wo.kind = PIDTYPE_PID;
        if (upid <= 0)
            return -EINVAL;
        break;
    case P_PGID:
        wo.kind = PIDTYPE_PGID;
        if (upid <= 0)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    if (wo.kind < PIDTYPE_MAX)
        wo.id = find_get_pid(upid);
    wo.options = options;
    wo.infop = infop;
    wo.ru = (rusage *)ru;
    long ret = do_wait(&wo);
    if (ret > 0) {
        ret = 0;
    } else if (ret == 0 && infop) {
        // Nothing to report (WNOHANG): the record says so.
        if (put_user(0, &infop->si_signo) || put_user(0, &infop->si_errno) ||
            put_user(0, &infop->si_code) || put_user(0, &infop->si_pid) ||
            put_user(0, &infop->si_uid) || put_user(0, &infop->si_status))
            ret = -EFAULT;
    }
    put_pid(wo.id);
    return ret;
}

// The last reference closes every descriptor left. A count of 1 is the
// last and the only one, which nobody can take again (the table is no
// task's now): its drop needs no store.
static __always_inline void put_files_struct_inline(files_struct *files) {
    atomic_add_unless_goto(&files->count.counter, "beq", 1, -1, last);
    return;
last:
    fd_table *fdt = files_fdtable(files);
    // Files sit only in slots whose open bit is set: walked by the bits,
    // lowest first. A bit's slot is counted back from its word's last by
    // the count of zeros above the bit alone.
    file **last = fdt->fd + BITS_PER_LONG - 1;
    const unsigned long *open_fds = fdt->open_fds;
    // cond_resched's flag, its record's address made once.
    const stack_thread_info *ti = current_thread_info();
    for (unsigned int w = fdt->max_fds / BITS_PER_LONG; w; w--, last += BITS_PER_LONG) {
        for (unsigned long bits = *open_fds++; bits; bits &= bits - 1) {
            file **slot = last - __builtin_clzl(bits & -bits);
            file *f = *slot;
            if (!f)
                continue;
            *slot = nullptr;
            filp_close_in_line(f, files);
            if (unlikely(ti_flags_test(ti, _TIF_NEED_RESCHED)))
                _cond_resched();
        }
    }
    // The embedded table goes with its record in the callback.
    if (fdt != &files->fdtab)
        kmem_cache_free(files_cachep, files);
    call_rcu(&fdt->rcu, fd_table_free_deferred);
}

extern "C" void put_files_struct(files_struct *files) { put_files_struct_inline(files); }
EXPORT_KSYM(put_files_struct);

extern "C" files_struct *get_files_struct(task_struct *task) {
    spin_guard g(&task->alloc_lock);
    files_struct *files = task->files;
    if (files)
        atomic_inc(&files->count);
    return files;
}
EXPORT_KSYM(get_files_struct);

extern "C" void files_struct_replace(files_struct *files) {
    task_struct *tsk = current;
    spin_lock(&tsk->alloc_lock);
    files_struct *old = tsk->files;
    tsk->files = files;
    spin_unlock(&tsk->alloc_lock);
    if (old)
        put_files_struct(old);
}
EXPORT_KSYM(files_struct_replace);

static __always_inline void files_release_at_exit_inline(task_struct *tsk) {
    files_struct *files = tsk->files;
    if (!files)
        return;
    spin_lock(&tsk->alloc_lock);
    tsk->files = nullptr;
    spin_unlock(&tsk->alloc_lock);
    put_files_struct_inline(files);
}

extern "C" void files_release_at_exit(task_struct *tsk) { files_release_at_exit_inline(tsk); }
