// Test tasks for the process suites.
#include "task_fixture.h"

#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kthread.h>
#include <xumel/user.h>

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
