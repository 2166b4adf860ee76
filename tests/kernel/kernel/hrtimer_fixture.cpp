// Shared set-up of the high-resolution timer suites.
#include "hrtimer_fixture.h"

#include <xumel/err.h>
#include <xumel/kthread.h>
#include <xumel/string.h>
#include <arch/powerpc/kernel/idle_internal.h>

extern "C" {
hrt_log_rec hrt_log;
}

// Multiplying before dividing keeps fractions of a microsecond. tb1 must not precede tb0, or the
// unsigned difference wraps.
extern "C" u64 hrt_tb_ns(u64 tb0, u64 tb1) {
    return (tb1 - tb0) * 1000 / tb_ticks_per_usec;
}

// Interrupts are off on return, whether done() held or time ran out. The limit counts one jiffy
// per millisecond. done() may be called twice a round, so it must have no side effects.
extern "C" bool hrt_run_until(bool (*done)(void), u32 ms) {
    u64 limit = get_tb() + (u64)ms * tb_ticks_per_jiffy;
    local_irq_enable();
    bool ok;
    // done() is tested before the clock, so a condition met right at the limit still counts as
    // success.
    while (!(ok = done()) && get_tb() < limit) {
        yield();
        // The emulated decrementer keeps exact time while the processor
        // waits; an interrupt ends the wait.
        if (!done())
            e500_idle_wait();
    }
    local_irq_disable();
    return ok;
}

struct case_thread {
    void (*fn)(xtest *t);
    xtest *t;
    volatile int done;
};
static case_thread *running_case;

static int case_thread_main(void *data) {
    case_thread *c = (case_thread *)data;
    c->fn(c->t);
    c->done = 1;
    return 0;
}

static bool case_done(void) { return running_case->done; }

extern "C" bool hrt_run_in_thread(void (*fn)(xtest *t), xtest *t, u32 ms) {
    // Static, because a thread that overruns ms still writes c->done after this function has
    // returned.
    static case_thread c;
    c = { fn, t, 0 };
    running_case = &c;
    task_struct *p = kthread_create(case_thread_main, &c, "hrt-case");
    if (IS_ERR(p)) {
        xtest_fail(t, __FILE__, __LINE__, "no case thread");
        return false;
    }
    wake_up_process(p);
    bool ok = hrt_run_until(case_done, ms);
    if (!ok)
        xtest_fail(t, __FILE__, __LINE__, "case thread did not finish in %u ms", ms);
    return ok;
}

extern "C" void hrt_log_reset(void) { memset(&hrt_log, 0, sizeof(hrt_log)); }

static hrtimer_restart rec_timer_fn(hrtimer *h) {
    rec_timer *r = container_of(h, rec_timer, timer);
    int n = hrt_log.n;
    if (n < HRT_LOG_MAX) {
        hrt_log.id[n] = r->id;
        hrt_log.at[n] = ktime_get();
        hrt_log.hardirq[n] = in_irq();
        hrt_log.who[n] = current;
        // The count rises last, so a poller that sees n finds entry n - 1 filled. After 16
        // entries, further runs leave the log unchanged.
        hrt_log.n = n + 1;
    }
    return HRTIMER_NORESTART;
}

extern "C" void rec_timer_init(rec_timer *r, int id, int clock, hrtimer_mode mode, bool irqsafe) {
    hrtimer_init(&r->timer, clock, mode);
    r->timer.function = rec_timer_fn;
    r->timer.irqsafe = irqsafe;
    r->id = id;
}
