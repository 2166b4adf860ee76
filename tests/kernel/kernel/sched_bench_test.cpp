// Cost of a wake-up plus switch between two threads that hand the
// processor back and forth. Under -icount shift=0 the time base advances
// 0.4 per instruction: instructions = ticks * 5 / 2.
#include "sched_fixture.h"

#include <asm/reg.h>
#include <xumel/printk.h>

static const int bench_rounds = 2000;
static test_thread *ping, *pong;
static u64 bench_ticks;

static void hand_over(test_thread *self, test_thread *peer, bool timed) {
    u64 t0 = get_tb();
    for (int i = 0; i < bench_rounds; i++) {
        set_current_state(RS_UNINTERRUPTIBLE);
        wake_up_process(&peer->task);
        schedule();
    }
    if (timed)
        bench_ticks = get_tb() - t0;
    wake_up_process(&peer->task);
}

static void sched_bench_wake_switch(xtest *t) {
    ping = test_thread_create(0, [](test_thread *th) { hand_over(th, pong, true); }, "ping");
    pong = test_thread_create(1, [](test_thread *th) { hand_over(th, ping, false); }, "pong");
    u64 switches = runqueue.nr_switches;
    test_thread_start(ping);
    test_thread_start(pong);
    test_threads_run();
    XT_ASSERT(t, ping->done && pong->done);
    XT_EXPECT(t, runqueue.nr_switches - switches >= 2ull * bench_rounds);
    XT_EXPECT_EQ(t, ping->task.voluntary_switches, (unsigned long)bench_rounds + 1);
    unsigned long per = (unsigned long)(bench_ticks * 5 / 2 / (2 * bench_rounds));
    printk(KERN_INFO "bench: wake-up plus switch between two threads: %lu instructions\n", per);
    XT_EXPECT(t, per > 50 && per < 5000);
}

XTEST_SUITE(sched_bench, XTEST_CASE(sched_bench_wake_switch));
