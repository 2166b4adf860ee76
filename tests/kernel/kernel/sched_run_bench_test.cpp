// Wake-up plus switch as the running system has it: the suite's own thread
// and a peer, two ordinary kernel tasks, hand the processor back and forth
// with interrupts on, the ticks running and the scheduler clock on the
// time base. Each round counts, ticks and all; the mean is reported.
//
// Floor 719 a hand-over: the scheduler benchmark's floor on the time base
// with its threads' loop, which this loop repeats step for step (719); the
// ticks that fall into the run are no work of the hand-over.
#include <asm/time.h>
#include <xumel/sched.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/fs/fs_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>

static const int ROUNDS = 2000;

static void hand_over(task_struct *peer) {
    for (int i = 0; i < ROUNDS; i++) {
        set_current_state(RS_UNINTERRUPTIBLE);
        wake_up_process(peer);
        schedule();
    }
    wake_up_process(peer);
}

static void sched_run_bench_wake_switch(xtest *t) {
    run_in_thread([&] {
        task_struct *self = current;
        auto pong = [self] { hand_over(self); };
        bg_thread peer;
        XT_ASSERT(t, peer.start(pong));
        unsigned long before = self->voluntary_switches;
        u64 t0 = get_tb();
        hand_over(peer.task);
        u64 ticks = get_tb() - t0;
        peer.join();
        XT_EXPECT(t, self->voluntary_switches - before >= (unsigned long)ROUNDS / 2);
        xtest_bench("wake-up plus switch, ordinary tasks, time-base clock", ticks, 2 * ROUNDS,
                    719);
    });
}

XTEST_SUITE(sched_run_bench, XTEST_CASE(sched_run_bench_wake_switch));
