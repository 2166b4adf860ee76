// Kernel threads: the stop handshake and its result, and the task record
// outliving kthread_stop while someone still holds a reference.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kthread.h>
#include <xumel/sched_signal.h>
#include <xumel/string.h>
#include <xumel/xtest.h>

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
// threads get records of their own meanwhile. The last put gives it back.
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
    XT_EXPECT_EQ(t, atomic_read(&p->ref_count), 1);
    kthread_stop(q);
    put_task_struct(p);
}

XTEST_SUITE(kthread, XTEST_CASE(kthread_stop_results), XTEST_CASE(kthread_record_held));
