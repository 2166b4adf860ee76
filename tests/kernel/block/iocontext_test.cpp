// Per-task I/O contexts: made on first use with the caller's reference,
// shared by a task created with SPAWN_IO, a priority inherited without it,
// and the schedulers' hooks: the exit hooks when the last task leaves, the
// destructors with the last reference, in that order.
#include <xumel/err.h>
#include <xumel/iocontext.h>
#include <xumel/ioprio.h>
#include <xumel/kthread.h>
#include <xumel/sched.h>

#include "block_fixture.h"

// What the hooks saw, in order: 'x' the record's exit, 'X' the list's exit,
// 'd' the record's destructor, 'D' the list's destructor.
static char hook_log[8];
static int hook_n;
static void hook(char c) {
    if (hook_n < (int)sizeof(hook_log) - 1)
        hook_log[hook_n++] = c;
}
static void aic_exit(antic_io_context *aic) { hook('x'); }
static void aic_dtor(antic_io_context *aic) { hook('d'); }
static void cic_exit(io_context *ioc) { hook('X'); }
static void cic_dtor(io_context *ioc) {
    hook('D');
    list_del_init(&list_first_entry(&ioc->cic_list, cfq_io_context, cic_list)->cic_list);
}
static antic_io_context test_aic;
static cfq_io_context test_cic;

struct share_run {
    io_context *ioc;
    int refs_after_get, tasks_after_get;
    int refs_shared, tasks_shared;
    bool child_shares;
    io_context *own_child_ioc; // the child forked without SPAWN_IO
    u16 own_child_prio;
    int own_child_refs;
    bool no_class_child_bare;
    volatile bool release; // the first task may leave
    volatile bool done;
};

static int child_fn(void *data) {
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

static task_struct *fork_child(unsigned long flags, int *err) {
    task_struct *c = kthread_create(child_fn, nullptr, "xt-ioc-child");
    if (IS_ERR(c))
        return nullptr;
    *err = task_io_context_fork(flags, c);
    wake_up_process(c);
    return c;
}

static int first_task_fn(void *data) {
    share_run *r = (share_run *)data;
    io_context *ioc = get_io_context(GFP_KERNEL, -1);
    r->ioc = ioc;
    if (!ioc)
        goto out;
    r->refs_after_get = atomic_read(&ioc->refcount);
    r->tasks_after_get = atomic_read(&ioc->nr_tasks);
    test_aic.exit = aic_exit;
    test_aic.dtor = aic_dtor;
    ioc->aic = &test_aic;
    test_cic.exit = cic_exit;
    test_cic.dtor = cic_dtor;
    list_add(&test_cic.cic_list, &ioc->cic_list);
    {
        // The shared child leaves first: one task is left, no hook runs.
        int err = -1;
        task_struct *c = fork_child(SPAWN_IO, &err);
        r->child_shares = c && !err && c->io_context == ioc;
        r->refs_shared = atomic_read(&ioc->refcount);
        r->tasks_shared = atomic_read(&ioc->nr_tasks);
        if (c)
            kthread_stop(c);
        for (int i = 0; i < 1000 && atomic_read(&ioc->nr_tasks) != 1; i++)
            msleep(1);
    }
    {
        // Without SPAWN_IO a child gets a context of its own with the
        // creator's priority, and none while the class is none.
        ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3);
        int err = -1;
        task_struct *c = fork_child(0, &err);
        if (c && !err && c->io_context) {
            r->own_child_ioc = c->io_context;
            r->own_child_prio = c->io_context->ioprio;
            r->own_child_refs = atomic_read(&c->io_context->refcount);
        }
        if (c)
            kthread_stop(c);
        ioc->ioprio = 0;
        c = fork_child(0, &err);
        r->no_class_child_bare = c && !err && !c->io_context;
        if (c)
            kthread_stop(c);
    }
    while (!r->release)
        msleep(1);
out:
    r->done = true;
    return 0;
}

static void context_sharing_and_hooks(xtest *t) {
    XT_EXPECT_EQ(t, put_io_context(nullptr), 1);
    static share_run r;
    r = share_run{};
    hook_n = 0;
    memset(hook_log, 0, sizeof(hook_log));
    task_struct *a = kthread_create(first_task_fn, &r, "xt-ioc-first");
    XT_ASSERT(t, !IS_ERR(a));
    XT_ASSERT(t, !a->io_context);
    wake_up_process(a);
    for (int i = 0; i < 2000 && !r.ioc && !r.done; i++)
        msleep(1);
    XT_ASSERT(t, r.ioc);
    // The reference the first task got is the suite's, as a scheduler's.
    io_context *ioc = r.ioc;
    for (int i = 0; i < 2000 && !r.no_class_child_bare && !r.own_child_ioc; i++)
        msleep(1);
    for (int i = 0; i < 200 && !r.no_class_child_bare; i++)
        msleep(1);
    XT_EXPECT_EQ(t, r.refs_after_get, 2);
    XT_EXPECT_EQ(t, r.tasks_after_get, 1);
    XT_EXPECT(t, r.child_shares);
    XT_EXPECT_EQ(t, r.refs_shared, 3);
    XT_EXPECT_EQ(t, r.tasks_shared, 2);
    XT_EXPECT(t, r.own_child_ioc && r.own_child_ioc != ioc);
    XT_EXPECT_EQ(t, r.own_child_prio, (u16)IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3));
    XT_EXPECT_EQ(t, r.own_child_refs, 1);
    XT_EXPECT(t, r.no_class_child_bare);
    // The shared child is gone: one task, no hook yet.
    XT_EXPECT_EQ(t, atomic_read(&ioc->nr_tasks), 1);
    XT_EXPECT_EQ(t, hook_n, 0);

    // The last task leaves: the exit hooks, then only the suite's
    // reference and with it the destructors.
    r.release = true;
    for (int i = 0; i < 2000 && hook_n < 2; i++)
        msleep(1);
    XT_EXPECT_STREQ(t, hook_log, "xX");
    XT_EXPECT_EQ(t, atomic_read(&ioc->refcount), 1);
    XT_EXPECT_EQ(t, atomic_read(&ioc->nr_tasks), 0);
    XT_EXPECT_EQ(t, put_io_context(ioc), 1);
    XT_EXPECT_STREQ(t, hook_log, "xXdD");
}

// copy_io_context moves a reference; a source without a context changes
// nothing.
static void copy_moves_reference(xtest *t) {
    io_context *a = io_context_new(GFP_KERNEL, -1), *b = io_context_new(GFP_KERNEL, -1);
    XT_ASSERT(t, a && b);
    io_context *dst = a, *src = b, *none = nullptr;
    copy_io_context(&dst, &src);
    XT_EXPECT(t, dst == b);
    XT_EXPECT_EQ(t, atomic_read(&b->refcount), 2);
    copy_io_context(&dst, &none);
    XT_EXPECT(t, dst == b);
    XT_EXPECT_EQ(t, put_io_context(dst), 0);
    XT_EXPECT_EQ(t, put_io_context(b), 1);
}

XTEST_SUITE(blk_ioc, XTEST_CASE(context_sharing_and_hooks), XTEST_CASE(copy_moves_reference));
