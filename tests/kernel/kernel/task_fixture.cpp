// Test tasks for the process suites.
#include "task_fixture.h"

#include <xumel/bug.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/timer.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <xumel/kthread.h>
#include <xumel/string.h>
#include <xumel/user.h>
#include <xumel/wait.h>
#include <kernel/kernel_internal.h>
#include <kernel/sched/sched_internal.h>

struct fixture_run {
    int (*fn)(void *arg);
    void *arg;
};

static int fixture_body(void *data) {
    fixture_run *r = (fixture_run *)data;
    signal_handlers_reset(current, 1); // as a user task starts: every action the default
    return r->fn(r->arg);
}

// The boot task is the idle one: it runs the others until they sleep,
// and waits only by polling between ticks, as the idle loop does. Any
// other waiter sleeps a tick between looks: polling with schedule() would
// keep it runnable beside the thread and take half the processor from it.
static int wait_task_end(task_struct *p) {
    unsigned long end = jiffies + 20 * HZ;
    bool idle = sched_cpu_is_idle(0);
    int ret = 0;
    while (!(p->task_flags & PF_EXITPIDONE)) {
        if (time_after(jiffies, end)) {
            ret = -ETIMEDOUT;
            break;
        }
        if (idle) {
            unsigned long flags;
            local_irq_save(flags);
            schedule();
            local_irq_restore(flags);
        } else {
            schedule_timeout_uninterruptible(1);
        }
    }
    return ret;
}

extern "C" int task_fixture_run(int (*fn)(void *arg), void *arg) {
    fixture_run r = { fn, arg };
    task_struct *p = kthread_create(fixture_body, &r, "xtest-task");
    if (IS_ERR(p))
        return (int)PTR_ERR(p);
    // The reference keeps the record after the thread has ended and been
    // released, for the look at its flags and its result.
    get_task_struct(p);
    wake_up_process(p);
    // Until the thread has ended on its own (a body may also end through a
    // fatal signal): a stop asked for earlier would wake it from its sleeps.
    int err = wait_task_end(p);
    if (!err)
        err = kthread_stop(p);
    put_task_struct(p);
    return err;
}

// Gives n the identity id; on failure n is dropped.
static int cred_fill(cred *n, const test_ident &id) {
    uid_account *u = uid_account_get_or_create(&init_user_ns, id.uid);
    if (!u) {
        abort_creds(n);
        return -ENOMEM;
    }
    uid_account_put(n->user);
    n->user = u;
    n->uid = id.uid;
    n->euid = n->fsuid = id.euid;
    n->suid = id.suid;
    n->gid = n->egid = n->sgid = n->fsgid = id.gid;
    n->cap_effective = id.eff;
    n->cap_permitted = id.perm;
    n->cap_inheritable = caps_none;
    return 0;
}

int become(const test_ident &id) {
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    int err = cred_fill(n, id);
    if (err)
        return err;
    return commit_creds(n);
}

static int partner_body(void *data) {
    partner *pt = (partner *)data;
    become(pt->id);
    pt->ready = true;
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

task_struct *partner_start(partner &pt, const test_ident &id) {
    pt.id = id;
    pt.ready = false;
    pt.task = kthread_create(partner_body, &pt, "xtest-partner");
    if (IS_ERR(pt.task))
        return pt.task = nullptr;
    wake_up_process(pt.task);
    for (int i = 0; i < 100 && !pt.ready; i++)
        yield();
    return pt.task;
}

void partner_stop(partner &pt) {
    if (pt.task)
        kthread_stop(pt.task);
    pt.task = nullptr;
}

int task_set_ident(task_struct *p, const test_ident &id) {
    cred *n = prepare_kernel_cred(nullptr);
    if (!n)
        return -ENOMEM;
    int err = cred_fill(n, id);
    if (err)
        return err;
    uid_account *u = n->user;
    const cred *old = p->own_cred;
    atomic_dec(&old->user->processes);
    atomic_inc(&u->processes);
    p->own_cred = p->act_cred = get_cred(n);
    put_cred(old);
    put_cred(old);
    return 0;
}

static int sim_body(void *arg) {
    sim_task *s = (sim_task *)arg;
    exception_frame f = {};
    f.msr = MSR_USER;
    f.gpr[1] = 0x7ff00000;
    for (;;) {
        if (signal_pending(current)) {
            siginfo info;
            k_sigaction ka;
            int sig = signal_get_next_to_deliver(&info, &ka, &f, nullptr);
            if (sig > 0 && s->n < SIM_LOG) {
                s->info[s->n] = info;
                s->sig[s->n] = sig;
                s->n = s->n + 1;
            }
            continue;
        }
        if (s->quit || kthread_should_stop())
            return 0;
        set_current_state(TASK_INTERRUPTIBLE);
        if (!signal_pending(current) && !s->quit && !kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
}

// The thread may end and be released on its own before the stop: the
// reference keeps its record for sim_stop.
void sim_adopt(sim_task *s, task_struct *p) {
    get_task_struct(p);
    s->task = p;
    s->held = true;
}

int sim_create(sim_task *s, const char *name) {
    memset(s, 0, sizeof(*s));
    task_struct *p = kthread_create(sim_body, s, "%s", name);
    if (IS_ERR(p))
        return (int)PTR_ERR(p);
    sim_adopt(s, p);
    signal_handlers_reset(p, 1); // as a user task starts: every action the default
    return 0;
}

void sim_start(sim_task *s) { wake_up_process(s->task); }

void sim_settle(void) {
    unsigned long flags;
    local_irq_save(flags);
    for (int i = 0; i < 4; i++)
        schedule();
    local_irq_restore(flags);
}

int sim_stop(sim_task *s) {
    if (!s->task)
        return s->result;
    // A put without the reference frees the record while its release is
    // still queued for after a grace period.
    BUG_ON(!s->held);
    s->quit = 1;
    wake_up_process(s->task);
    if (current == &init_task && wait_task_end(s->task))
        return -ETIMEDOUT;
    s->result = kthread_stop(s->task);
    put_task_struct(s->task);
    s->task = nullptr;
    s->held = false;
    return s->result;
}

void sim_join_group(sim_task *leader, sim_task *s) { task_join_group(leader->task, s->task); }

void task_join_group(task_struct *l, task_struct *p) {
    irq_write_guard g(&tasklist_lock);
    sighand_put(p->handlers);
    group_signal_free(p->group_sig);
    p->handlers = l->handlers;
    atomic_inc(&l->handlers->count);
    p->group_sig = l->group_sig;
    atomic_inc(&l->group_sig->count);
    atomic_inc(&l->group_sig->live);
    // Group kinds are the leader's only.
    pid_detach_task(p, PIDTYPE_PGID);
    pid_detach_task(p, PIDTYPE_SID);
    list_del(&p->task_link);
    process_count--;
    p->group_head = l;
    p->group_id = l->group_id;
    p->death_signal = -1;
    list_add_tail(&p->group_threads, &l->group_threads);
}

void sim_set_pgrp(sim_task *s, pid *pgrp) {
    irq_write_guard g(&tasklist_lock);
    pid_change_task(s->task, PIDTYPE_PGID, pgrp);
}

void sim_set_handler(sim_task *s, int sig, unsigned long handler, unsigned long flags) {
    k_sigaction *ka = &s->task->handlers->action[sig - 1];
    ka->sa_handler = handler;
    ka->sa_flags = flags;
    sigemptyset(&ka->sa_mask);
}
