// Cost of a wake-up plus switch between two threads that hand the
// processor back and forth, with the scheduler clock on the tick (as the
// suites run) and on the time base (as the running system has it).
//
// Floor 700 a hand-over: the wake-up takes the runqueue lock with its
// checks and interrupts saved (25), reads the clock (10), counts the
// wake-up (10), charges the running task its time with the 64-bit
// virtual-time arithmetic (40), accounts the load and links the task
// (20), places it and closes its sleep statistics (30), inserts it in the
// tree (40), runs the preemption check (40), sets it running and unlocks
// (25). The sleeper's schedule turns interrupts off (2), checks its state
// and counts (15), takes the lock (20), reads the clock (10), clears its
// reschedule flag (6), takes itself off the runqueue: charge, wait and
// sleep statistics, buddies, load and list (70), keeps its run-time
// averages (40) and puts itself back (15); the pick takes the leftmost
// entity, closes its wait and removes it from the tree (60), the switch
// counts (8), keeps the address space (8), saves and reloads the
// non-volatile registers, stack pointer, LR and CR (50), and the incoming
// half hands over the lock and releases it (30); the run-delay statistics
// at the queueing, the dequeueing and the switch (40); with the calls and
// frames of the dozen functions on the way (66).
//
// On the time base the two clock reads cost some 40 more and the two
// charges some 80 more (nothing is charged within a tick on the tick
// clock): floor 820.
//
// As built, 995 on the tick clock and 1099 on the time base; by function
// under -icount over the timed loop (tick / time base; the benchmark adds
// the ticks' own work that falls inside it):
// - wake-up (428 / 456): the runqueue lock with every check and interrupts
//   saved, and its release (60); the clock read (19 / 32); the charge of
//   the running task (9 / 51); the queueing: placement, sleep and block
//   statistics, load, list, tree link, spread check (134 / 142); the
//   wake-up counts, the waker's wake-up average, the queueing time (46);
//   the preemption test (79 / 44: on the tick clock the woken task is far
//   enough behind to preempt, which adds the granularity's scaling and the
//   reschedule mark); the state, queued, idle and class tests and the
//   frame of 14 saved registers (82 / 81);
// - schedule (527 / 598): its frame of 18 saved registers with the
//   constants the loop keeps, interrupts and the reschedule loop (71); the
//   atomic-context, lock-depth and state tests and the counts (58 / 60);
//   the lock and its release by the incoming half (28); the clock read
//   (16 / 27); the charge (7 / 55); the dequeue, put-back and pick with
//   the tree's removal of its lone node (160 / 169); the run-delay records
//   at dequeue and switch, the wait's end, the three run-time averages,
//   the spread checks, the switch counts (126 / 132); the address-space
//   borrow, SPE and breakpoint tests and the incoming half (35);
// - the register switch with r14-r31 in one stmw and one lmw (27), the RCU
//   note (6), the two threads' loop (8).
// Every step is one the scheduler must take. What separates them from the
// floor is how they compile: 64-bit sums, maxima and averages of two to
// six instructions each, and the two frames (some 100 instructions a
// hand-over) of functions whose rare paths call out and so keep values in
// saved registers. Reaching 1000 on the time base would take the two
// charges and the two clock reads (some 160) below what their 64-bit
// arithmetic needs, or a hand-written path.
#include "sched_fixture.h"

#include <asm/reg.h>
#include <xumel/printk.h>
#include <xumel/sched_clock.h>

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

static void wake_switch_run(xtest *t, const char *path, unsigned long floor) {
    ping = test_thread_create(0, [](test_thread *th) { hand_over(th, pong, true); }, "ping");
    pong = test_thread_create(1, [](test_thread *th) { hand_over(th, ping, false); }, "pong");
    u64 switches = runqueue.nr_switches;
    test_thread_start(ping);
    test_thread_start(pong);
    test_threads_run();
    XT_ASSERT(t, ping->done && pong->done);
    XT_EXPECT(t, runqueue.nr_switches - switches >= 2ull * bench_rounds);
    XT_EXPECT_EQ(t, ping->task.voluntary_switches, (unsigned long)bench_rounds + 1);
    xtest_bench(path, bench_ticks, 2 * bench_rounds, floor);
}

static void sched_bench_wake_switch(xtest *t) {
    wake_switch_run(t, "wake-up plus switch, tick clock", 700);
}

// Last: the clock stays on the time base from here on.
static void sched_bench_wake_switch_timebase(xtest *t) {
    sched_clock_mark_running();
    wake_switch_run(t, "wake-up plus switch, time-base clock", 820);
}

XTEST_SUITE_BOOT(sched_bench, XTEST_CASE(sched_bench_wake_switch),
            XTEST_CASE(sched_bench_wake_switch_timebase));
