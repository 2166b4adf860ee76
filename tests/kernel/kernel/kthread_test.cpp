// Kernel threads: the stop handshake and its result, and the task record
// outliving kthread_stop while someone still holds a reference.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kthread.h>
#include <xumel/sched_signal.h>
#include <xumel/string.h>
#include <xumel/rcupdate.h>
#include <tests/kernel/framework/xtest.h>

#include "task_fixture.h"
#include "user_fixture.h"

struct parked {
    int result;
    volatile bool running;
};

static int park(void *data) {
    parked *pk = (parked *)data;
    pk->running = true;
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return pk->result;
}

// Started and running its function.
static task_struct *start_parked(parked *pk, const char *name) {
    task_struct *p = kthread_create(park, pk, "%s", name);
    if (IS_ERR(p))
        return nullptr;
    wake_up_process(p);
    for (int i = 0; i < 100 && !pk->running; i++)
        yield();
    return pk->running ? p : nullptr;
}

static void kthread_stop_results(xtest *t) {
    parked pk = { 7, false };
    task_struct *p = start_parked(&pk, "kthread-run");
    XT_ASSERT(t, p);
    XT_EXPECT_EQ(t, kthread_stop(p), 7);
    // Never woken: the function never runs.
    parked asleep = { 7, false };
    p = kthread_create(park, &asleep, "kthread-asleep");
    XT_ASSERT(t, !IS_ERR(p));
    XT_EXPECT_EQ(t, kthread_stop(p), -EINTR);
    XT_EXPECT(t, !asleep.running);
}

// A holder's reference keeps the record (and its name) after the stop; new
// threads get records of their own meanwhile. The dead thread was released
// at its exit (kthreadd does not wait for it): once the grace period has
// passed the holder's reference is the last, and its put gives it back.
static void kthread_record_held(xtest *t) {
    parked held = { 0, false }, next = { 0, false };
    task_struct *p = start_parked(&held, "kthread-held");
    XT_ASSERT(t, p);
    get_task_struct(p);
    XT_EXPECT_EQ(t, kthread_stop(p), 0);
    task_struct *q = kthread_create(park, &next, "kthread-next");
    XT_ASSERT(t, !IS_ERR(q));
    XT_EXPECT(t, q != p);
    XT_EXPECT_STREQ(t, p->cmd_name, "kthread-held");
    XT_EXPECT_EQ(t, p->exit_phase, EXIT_DEAD);
    XT_EXPECT(t, !pid_alive(p));
    run_in_thread([] { rcu_barrier(); });
    XT_EXPECT_EQ(t, atomic_read(&p->ref_count), 1);
    kthread_stop(q);
    put_task_struct(p);
}

// Every kernel thread is kthreadd's child, with its clean context: every
// signal ignored, the normal policy, the name cut to 15 characters.
static void kthread_context(xtest *t) {
    XT_ASSERT(t, kthreadd_task);
    XT_EXPECT_STREQ(t, kthreadd_task->cmd_name, "kthreadd");
    XT_EXPECT(t, kthreadd_task->task_flags & PF_NOFREEZE);
    parked pk = { 0, false };
    task_struct *p = kthread_create(park, &pk, "a-kernel-thread-named-at-length-%d", 7);
    XT_ASSERT(t, !IS_ERR(p));
    XT_EXPECT_STREQ(t, p->cmd_name, "a-kernel-thread");
    XT_EXPECT_EQ(t, strlen(p->cmd_name), 15u);
    XT_EXPECT(t, p->birth_parent == kthreadd_task && p->death_signal == SIGCHLD);
    XT_EXPECT(t, p->task_flags & PF_KTHREAD);
    XT_EXPECT_EQ(t, p->policy, (unsigned)SCHED_NORMAL);
    XT_EXPECT_EQ(t, p->run_state, (long)RS_UNINTERRUPTIBLE);
    XT_EXPECT_EQ(t, p->handlers->action[SIGTERM - 1].sa_handler, SIG_IGN);
    XT_EXPECT(t, p->addr_space == nullptr);
    XT_EXPECT_EQ(t, kthread_stop(p), -EINTR);
}

// The deferred-free thread: bound, at nice -10, a softirq-work thread; the
// address space of an exited child goes through it.
static void desched_frees_address_spaces(xtest *t) {
    task_struct *d = nullptr, *p;
    for_each_process(p)
        if (!strcmp(p->cmd_name, "desched/0"))
            d = p;
    XT_ASSERT(t, d);
    XT_EXPECT(t, (d->task_flags & PF_THREAD_BOUND) && (d->aux_flags & AUX_SOFTIRQ_THREAD));
    XT_EXPECT_EQ(t, task_nice(d), -10);
    unsigned long woken = d->voluntary_switches;
    XT_EXPECT_EQ(t, run_in_thread([&] {
        uprog prog = {};
        prog.exit(0);
        XT_ASSERT(t, uproc_become(prog) == 0);
        long pid = uproc_fork(SIGCHLD);
        XT_ASSERT(t, pid > 0);
        int status;
        XT_EXPECT_EQ(t, process_wait4((pid_t)pid, &status, 0, nullptr), pid);
    }), 0);
    for (int i = 0; i < 100 && sched_nr_running(); i++)
        yield();
    XT_EXPECT(t, d->voluntary_switches > woken);
}

XTEST_SUITE(kthread, XTEST_CASE(kthread_stop_results), XTEST_CASE(kthread_record_held),
            XTEST_CASE(kthread_context), XTEST_CASE(desched_frees_address_spaces));
