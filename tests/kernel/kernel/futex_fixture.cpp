// Test processes for the futex suites.
#include "futex_fixture.h"

#include <asm/setup.h>
#include <asm/time.h>
#include <tests/kernel/framework/signals.h>
#include <tests/kernel/mm/mm_fixture.h>
#include <xumel/err.h>
#include <xumel/irqflags.h>
#include <xumel/kthread.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/rwsem.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <kernel/signal_internal.h>
#include <arch/powerpc/kernel/idle_internal.h>
#include <kernel/sched/sched_internal.h>

extern "C" bool futex_space_create(futex_space *s, int pages) {
    s->mm = mm_fixture_create();
    if (!s->mm)
        return false;
    const unsigned long rw = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;
    if (!mm_fixture_map(s->mm, FUTEX_WORDS_BASE, FUTEX_WORDS_BASE + pages * PAGE_SIZE, rw,
                        nullptr, nullptr, 0)) {
        mm_fixture_destroy(s->mm);
        return false;
    }
    s->words = (u32 *)FUTEX_WORDS_BASE;
    // The clearing goes through user addresses, so the new space has to be the current one while
    // it runs.
    mm_switch_guard g(s->mm);
    return clear_user(s->words, pages * PAGE_SIZE) == 0;
}

extern "C" void futex_space_destroy(futex_space *s) { mm_fixture_destroy(s->mm); }

// The result is stored before done is set, so a poller that sees done can read it. The thread
// still has its exit to run at that point.
static int utask_main(void *data) {
    utask *u = (utask *)data;
    u->result = u->fn(u);
    u->done = 1;
    return 0;
}

extern "C" void utask_settle(void) {
    unsigned long flags;
    local_irq_save(flags);
    schedule();
    local_irq_restore(flags);
}

// Runs the others, waking from the idle wait on each interrupt, until
// cond holds or about a second has passed.
template <typename F> static void settle_until(F cond) {
    unsigned long flags;
    local_irq_save(flags);
    u64 limit = get_tb() + 400000000;
    while (!cond() && get_tb() < limit) {
        schedule();
        // Interrupts must be off from the test to the wait. Otherwise an interrupt between them
        // could make cond true and be gone before the wait begins.
        local_irq_disable();
        if (!cond())
            e500_idle_wait();
    }
    local_irq_restore(flags);
}

extern "C" void utask_settle_until_done(utask *u) {
    settle_until([u] { return u->done != 0; });
}

// Later than done: exit work, such as the handling of a robust list, is over only at RS_DEAD.
extern "C" void utask_wait_exit(utask *u) {
    settle_until([u] { return u->task->run_state == RS_DEAD; });
}

// Leaves arg and arg2 alone; a body that reads them needs them set before this call, since the
// thread runs within it.
extern "C" int utask_start(utask *u, futex_space *s, long (*fn)(utask *u), int prio,
                           const char *name) {
    u->fn = fn;
    u->result = 0;
    u->done = 0;
    task_struct *p = kthread_create(utask_main, u, "%s", name);
    if (IS_ERR(p))
        return (int)PTR_ERR(p);
    u->task = p;
    get_task_struct(p); // it ends on its own; utask_reap gives this back
    if (s) {
        // The thread's own user of the space, given back by its exit.
        atomic_inc(&s->mm->users);
        p->addr_space = s->mm;
        p->active_addr_space = s->mm;
    }
    // Signals count from 1 and the table from 0, so signal 10 fills entry 9.
    for (int sig = 1; sig <= _NSIG; sig++)
        if (!sig_kernel_only(sig))
            p->handlers->action[sig - 1] = { TEST_SIGNAL_HANDLER, 0, 0, {} };
    // prio counts down to the most urgent, the SCHED_FIFO priority counts up. With MAX_RT_PRIO at
    // 100, prio 10 is passed as 89 and prio 50 as 49.
    if (prio)
        sched_setscheduler_kernel(p, SCHED_FIFO, MAX_RT_PRIO - 1 - prio);
    wake_up_process(p);
    utask_settle();
    return 0;
}

// An ended thread is not TASK_RUNNING either, hence the test of done.
extern "C" bool utask_asleep(const utask *u) {
    return !u->done && u->task->run_state != TASK_RUNNING;
}

extern "C" void utask_signal(utask *u, int sig) {
    // Pending before the wake-up, so the sleeper finds the signal when it runs.
    force_sig(sig, u->task);
    wake_up_process(u->task);
}

extern "C" void utask_reap(utask *u) {
    if (!u->task)
        return;
    utask_wait_exit(u);
    // A thread that has gone through its exit was released with its
    // handlers and pending signals.
    if (u->task->handlers) {
        irq_spin_guard g(&u->task->handlers->siglock);
        sigpending_flush(&u->task->private_pending);
    }
    // The task is still used here after its exit; the reference from utask_start keeps it valid,
    // so the put comes last.
    kthread_stop(u->task);
    put_task_struct(u->task);
    u->task = nullptr;
}

// A private futex is keyed by the current address space, so a caller outside s switches to it
// first. For requeue and wake-op, utime carries a count: (void *)1 means 1.
long futex_call(futex_space *s, u32 *uaddr, int op, u32 val, const void *utime, u32 *uaddr2,
                u32 val3) {
    if (current->addr_space == s->mm)
        return sys_futex(uaddr, op, val, (timespec *)utime, uaddr2, val3);
    mm_switch_guard g(s->mm);
    return sys_futex(uaddr, op, val, (timespec *)utime, uaddr2, val3);
}

u32 futex_word(futex_space *s, const u32 *uaddr) {
    mm_switch_guard g(s->mm);
    u32 v = 0;
    (void)get_user(v, uaddr);
    return v;
}

// Stores only; a thread asleep on the word sleeps on until a futex call wakes it.
void futex_word_set(futex_space *s, u32 *uaddr, u32 v) {
    mm_switch_guard g(s->mm);
    (void)put_user(v, uaddr);
}
