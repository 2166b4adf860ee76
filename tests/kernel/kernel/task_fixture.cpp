// Test tasks for the process suites.
#include "task_fixture.h"

#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kthread.h>
#include <xumel/user.h>
#include <xumel/wait.h>

struct fixture_run {
    int (*fn)(void *arg);
    void *arg;
};

static int fixture_body(void *data) {
    fixture_run *r = (fixture_run *)data;
    return r->fn(r->arg);
}

extern "C" int task_fixture_run(int (*fn)(void *arg), void *arg) {
    fixture_run r = { fn, arg };
    task_struct *p = kthread_create(fixture_body, &r, "xtest-task");
    if (IS_ERR(p))
        return (int)PTR_ERR(p);
    wake_up_process(p);
    // Until the thread has ended on its own (a body may also end through a
    // fatal signal): a stop asked for earlier would wake it from its sleeps.
    // The boot task is the idle one: it runs the others until they sleep,
    // and sleeps only by waiting for ticks like the idle loop.
    unsigned long flags;
    local_irq_save(flags);
    unsigned long end = jiffies + 20 * HZ;
    while (!(p->task_flags & PF_EXITPIDONE)) {
        if (time_after(jiffies, end)) {
            local_irq_restore(flags);
            return -ETIMEDOUT;
        }
        schedule();
    }
    local_irq_restore(flags);
    return kthread_stop(p);
}

int become(const test_ident &id) {
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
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
