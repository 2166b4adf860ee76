// The in-kernel test runner: walks the suites of the ".xtest.suites"
// section and reports each case on the console. The test image's init
// starts them through /proc/xtest (proc_xtest.cpp), which runs them in a
// kernel thread while the writer waits.
#include <xumel/completion.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/sched_clock.h>
#include <xumel/sched_signal.h>
#include <xumel/wait.h>
#include <xumel/stdarg.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <kernel/sched/sched_internal.h>

// The suites test start-up code and data: the test image keeps them.
extern "C" const bool init_memory_keep = true;

extern "C" const xtest_suite __xtest_suites_start[], __xtest_suites_end[];

extern "C" int xtest_strcmp(const char *a, const char *b) {
    while (*a && *a == *b)
        a++, b++;
    return (unsigned char)*a - (unsigned char)*b;
}

extern "C" void xtest_fail(xtest *t, const char *file, int line, const char *fmt, ...) {
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    // Only the first failure of a case names the case; later ones add detail.
    if (!t->failures)
        printk(KERN_ERR "xtest: FAIL %s.%s: %s:%d: %s\n", t->suite, t->name, file, line, msg);
    else
        printk(KERN_ERR "xtest:   also %s:%d: %s\n", file, line, msg);
    t->failures++;
}

extern "C" unsigned long xtest_bench(const char *path, u64 ticks, unsigned long ops,
                                    unsigned long floor) {
    unsigned long n = ops ? (unsigned long)(ticks * 5 / 2 / ops) : 0;
    printk(KERN_INFO "bench: %s: %lu instructions, floor %lu\n", path, n, floor);
    return n;
}

// Whether a comma-separated list (ending at its NUL or a blank) names the
// suite, or is "all".
static bool xtest_list_names(const char *p, const char *suite) {
    size_t len = strlen(suite);
    for (;;) {
        const char *end = p;
        while (*end && *end != ',' && *end != ' ' && *end != '\n')
            end++;
        size_t n = end - p;
        if ((n == 3 && !strncmp(p, "all", 3)) || (n == len && !strncmp(p, suite, n)))
            return true;
        if (*end != ',')
            return false;
        p = end + 1;
    }
}

// The value of "xtest=" is a comma-separated list of suite names, or "all".
extern "C" bool xtest_selected(const char *cmdline, const char *suite) {
    const char *p = cmdline;
    while ((p = strstr(p, "xtest="))) {
        if (p != cmdline && p[-1] != ' ') {
            p += 6;
            continue;
        }
        p += 6;
        if (xtest_list_names(p, suite))
            return true;
    }
    return false;
}

// The boot task's conditions: interrupts off, the tick clock, and the
// runner off the run queue as the idle task, which the scheduler picks
// when nothing else runs.
struct boot_conditions {
    unsigned long irq_flags;
    int clock_running;
    task_struct *idle;
};

static void boot_conditions_enter(boot_conditions *b) {
    local_irq_save(b->irq_flags);
    b->clock_running = sched_clock_running;
    sched_clock_running = 0;
    rq *rq = &runqueue;
    spin_lock(&rq->lock);
    b->idle = rq->idle_thread;
    if (current->se.queued)
        rq_deactivate(rq, current, 0);
    rq->idle_thread = current;
    spin_unlock(&rq->lock);
    clear_tsk_need_resched(current);
}

static void boot_conditions_leave(boot_conditions *b) {
    rq *rq = &runqueue;
    // The cases may have left interrupts on (a schedule() returns with
    // them on): a tick taking the runqueue lock here would find it held.
    local_irq_disable();
    spin_lock(&rq->lock);
    rq->idle_thread = b->idle;
    current->run_state = RS_RUNNING;
    if (!current->se.queued)
        rq_activate(rq, current, 0, 0);
    spin_unlock(&rq->lock);
    sched_clock_running = b->clock_running;
    local_irq_restore(b->irq_flags);
}

extern "C" int xtest_run_counted(const char *cmdline, int *passed_out, int *failed_out) {
    int passed = 0, failed = 0;
    for (const xtest_suite *s = __xtest_suites_start; s < __xtest_suites_end; s++) {
        if (!xtest_selected(cmdline, s->name))
            continue;
        // What was freed before (a helper process's memory, say) is given
        // back before the suite counts anything.
        rcu_barrier();
        boot_conditions boot;
        if (s->flags & XTEST_BOOT_CONDITIONS)
            boot_conditions_enter(&boot);
        printk(KERN_INFO "xtest: suite %s (%u cases)\n", s->name, s->count);
        for (u32 i = 0; i < s->count; i++) {
            xtest t = { s->name, s->cases[i].name, 0 };
            // The last message woke the console's tasklet thread: it runs
            // now, not inside the case's measurements.
            if (!(s->flags & XTEST_BOOT_CONDITIONS))
                cond_resched();
            s->cases[i].run(&t);
            if (t.failures) {
                failed++;
            } else {
                passed++;
                printk(KERN_INFO "xtest: ok %s.%s\n", s->name, t.name);
            }
        }
        if (s->flags & XTEST_BOOT_CONDITIONS)
            boot_conditions_leave(&boot);
    }
    printk(KERN_INFO "xtest: %d passed, %d failed\n", passed, failed);
    *passed_out = passed;
    *failed_out = failed;
    return failed;
}

extern "C" int xtest_run_selected(const char *cmdline) {
    int passed, failed;
    return xtest_run_counted(cmdline, &passed, &failed);
}

// The suites run in a kernel thread of their own: no user address space,
// kernel addresses accepted where user ones are, interrupts on.
struct xtest_run {
    const char *cmdline;
    int passed, failed;
    completion done;
    task_struct *caller;
};

static int xtest_thread_main(void *data) {
    xtest_run *run = (xtest_run *)data;
    task_struct *caller = run->caller;
    xtest_run_counted(run->cmdline, &run->passed, &run->failed);
    complete(&run->done);
    wake_up_process(caller);
    put_task_struct(caller);
    return 0;
}

// The caller is the test init: while the suites run it reaps the orphans
// they hand to it, as an init does.
static void xtest_run_wait(xtest_run *run) {
    while (!completion_done(&run->done)) {
        if (process_wait4(-1, nullptr, WNOHANG | WAIT_ALL_CHILDREN, nullptr) > 0)
            continue;
        DEFINE_WAIT(wait);
        prepare_to_wait(&current->group_sig->wait_chldexit, &wait, TASK_INTERRUPTIBLE);
        if (!completion_done(&run->done))
            schedule();
        finish_wait(&current->group_sig->wait_chldexit, &wait);
    }
}

extern "C" int xtest_run_in_thread(const char *cmdline, int *passed, int *failed) {
    xtest_run run = { cmdline, 0, 0, {}, current };
    init_completion(&run.done);
    get_task_struct(current);
    task_struct *t = kthread_create(xtest_thread_main, &run, "xtest");
    if (IS_ERR(t)) {
        put_task_struct(current);
        return PTR_ERR(t);
    }
    wake_up_process(t);
    xtest_run_wait(&run);
    *passed = run.passed;
    *failed = run.failed;
    return 0;
}
