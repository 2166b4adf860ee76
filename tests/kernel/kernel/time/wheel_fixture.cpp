// The softirq and timer-wheel suites' test tick and case thread (start-up
// has set up the wheel and started the softirq threads).
#include "wheel_fixture.h"

#include <kernel/softirq_internal.h>

#include <tests/kernel/kernel/sched/sched_fixture.h>
#include <kernel/time/tick_internal.h>

extern "C" void wheel_test_advance(unsigned long n) {
    {
        irq_off_guard g;
        jiffies_64 = jiffies_64 + n;
    }
    run_timer_softirq(&softirq_vec[TIMER_SOFTIRQ]);
}

struct wheel_body {
    void (*fn)(xtest *t);
    xtest *t;
};

static void body_entry(test_thread *th) {
    wheel_body *b = (wheel_body *)th->arg;
    b->fn(b->t);
}

extern "C" void wheel_run_in_thread(void (*fn)(xtest *t), xtest *t) {
    wheel_body b = { fn, t };
    test_thread *th = test_thread_create(0, body_entry, "wheel-test");
    th->arg = (long)&b;
    test_thread_start(th);
    // A bound, so that a case that never ends fails instead of hanging.
    for (int i = 0; !th->done && i < 200000; i++) {
        schedule();
        if (th->done)
            break;
        {
            irq_off_guard g;
            jiffies_64 = jiffies_64 + 1;
        }
        softirq_raise(TIMER_SOFTIRQ);
    }
    if (!th->done)
        xtest_fail(t, __FILE__, __LINE__, "case thread did not finish");
}
