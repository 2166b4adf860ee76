// Cost of a wake-up plus switch between two threads that hand the
// processor back and forth, with the scheduler clock on the tick (as the
// suites run) and on the time base (as the running system has it).
//
// Floor 622 a hand-over on the tick clock. The wake-up saves the interrupt
// state and turns interrupts off (2), takes the runqueue lock with the lock
// checks (18: magic, owner and processor loaded, the magic against its
// constant by two immediates and the owner and processor found both -1, the
// record of a free lock, joined into one test with one branch 8, the word
// read, a zero stored and the word tested with its branch 5, owner and
// processor recorded 2, the held count, by which a lock left held is found,
// raised in the running task's word 3; one processor needs no barrier
// instruction), reads the clock into the runqueue's (13: the clock's state
// loaded, compared and branched on 3, the tick count's address and two words
// 3, the factor of 1,000,000 loaded from the clock's record beside the state
// 1, the 64-bit product: the low word's product in its two halves and the high
// word's low half 3 and their sum 1, the runqueue clock's two words stored 2),
// counts the wake-up in its two 64-bit statistics (8: each the low word
// loaded, raised with the record bit and stored, and the carry's branch, 4),
// works out the running task's charge and finds it 0 within the tick (6: the
// running entity loaded, tested and branched on 3, the low word of the clock
// less its start, the charge the rules take, with its zero test and branch 3),
// accounts the load and the running count and links the task (25: the task's
// weight loaded 1; the queue's and the runqueue's weights loaded, raised and
// stored 6; their inverses cleared, a zero and two stores 3; the task linked
// at the tail of the queue's entity list: the last node loaded, the node's two
// links, the last node's next and the head's last stored, the node's and the
// head's addresses made 7; the queue's count raised 3; the queued mark, a 1
// made and stored 2; the runqueue's count raised 3), places it against the
// queue's 64-bit floor (9: the floor's and the task's virtual times loaded 4,
// the signed 64-bit difference and its branch 3, the sleeper feature tested 2;
// level, nothing is raised) and closes its sleep statistics: the 64-bit sleep
// time, its maximum and sum (14: the time from the start the test loaded 2, a
// negative time's branch 1, the maximum loaded and compared 5, the sum loaded,
// raised and stored 6), marks its run delay (3), inserts it in the tree, which
// is empty (the waker runs outside it and the idle task is never queued), so
// no key is compared and nothing is coloured but the root (11: the root loaded
// and tested with its branch 3; the node's parent-and-colour word, its two
// children and the root's link stored, with the two constants and the node's
// address made, 7; the leftmost cache stored 1), runs the preemption check's
// lag: the two 64-bit virtual times loaded, the woken task's less the waker's
// with the high word's record bit, and one branch on its sign, a difference
// not negative being a lag not positive (7), sets it running (2) and unlocks
// with the lock checks (20: the four checks, magic, word held, processor and
// owner: four loads, the magic's two immediates, the owner against the current
// task, three ors and one branch 11; the -1 made and owner and processor
// cleared 3; the held count lowered 3; the 1 made and the word stored 2; the
// interrupt state back 1). The sleeper's schedule turns interrupts off (1),
// checks the atomic context, its state and pending signals and counts its
// switch in two 64-bit counts (15), takes the lock (18), reads the clock (13),
// clears its reschedule flag, the word loaded, the bit cleared and the word
// stored, indivisible with interrupts off on one processor (3), takes itself
// off the runqueue: the charge found 0 (6), the sleep start (2), the buddies
// (4: both loaded and joined by one or with its record bit, and one branch,
// none being set), load, running count and list (21: the weight loaded 1, the
// queue's and the runqueue's weights loaded, lowered and stored 6, their
// inverses cleared, a zero and two stores 3, the node unlinked, its two links
// loaded and its neighbours' stored 4, the queue's count lowered 3, the queued
// mark cleared 1, the runqueue's count lowered 3), keeps its three 64-bit
// run-time averages (37: the run sum and the sum at the pick loaded 4, the
// slice 2, the overlap's sample from the last wake-up sum 2; a difference, a
// shift and a sum for each of the three steps, 3 x 7; the overlap and running
// averages loaded and stored 8); the pick takes the leftmost entity (2),
// closes its wait (21: the start loaded and the time made 4, the maximum
// loaded and compared 5, the 64-bit count raised 4, the sum loaded, raised and
// stored 6, the start cleared 2), removes the lone node from the tree (10),
// starts its run: the start time and the previous sum (6), counts the switch
// (3), keeps the address space (3), saves and reloads the non-volatile
// registers by one store-multiple and one load-multiple with the stack
// pointer, LR and CR (14), branches into the next task at the return address
// it reloaded (1: the save and reload of LR above do not make the branch), and
// the incoming half releases the lock with its checks (16: magic, word held
// and processor, three loads, the magic's two immediates, two ors and one
// branch 8, the -1 made and owner and processor cleared 3, the held count
// lowered 3, the 1 made and the word stored 2; the owner check would test the
// owner this task has just become, which is cleared at once), turns interrupts
// on (1) and tests the previous task's state (3); the run-delay statistics at
// the switch, every field they keep (45: the outgoing task against the idle
// task, its load, compare and branch 3; the runqueue's run time raised by the
// clock less the outgoing task's arrival, the arrival's two words, the
// difference, the run time's two words, the sum and its two stores 10; the
// outgoing state's test for a task still runnable 1; the incoming task against
// the idle task 2; its queued time's two words, their zero test with its
// branch and the difference from the clock 6; the queued time cleared, a zero
// and two stores 3; its delay total raised by the difference 6; its arrival
// stored 2; its run count 3; the runqueue's delay total raised 6 and its run
// count 3). The steps the scheduler's rules require that those items leave
// out, each at the least instructions it takes; in the wake-up: the state word
// loaded and tested for the being-woken bit under the lock and against the
// mask (5: the load 1, two tests and branches 4), the queued test (3), the
// waker's interrupt nesting tested (4: its stack information 1, the count
// loaded, masked and branched on 3), the waker's wake-up average (23: its run
// sum and last wake-up sum loaded with the zero test 6, the enqueue sum loaded
// in its place 2, the sample 2, the average loaded 2, the difference, the
// arithmetic shift by 3 of a 64-bit value and the sum 7, stored 2, the last
// wake-up sum stored 2), the woken task's enqueue sum copied from its run sum
// (4), the load contribution: the uninterruptible bit and the freezing flag
// tested and the uninterruptible count lowered (8), the run delay's mark as a
// 64-bit test and store beyond the 3 above (3), the sleep statistics' tests:
// the sleep and block starts' 64-bit zero tests, the block start cleared and
// the I/O-wait bit tested (13: 8, 2, 3), the wait start stored after the
// running-entity test (5), the spread check against three latencies (7: the
// difference of the two virtual times, which the empty tree's insertion makes
// no key of, 2, the limit, three latencies kept as the latency is set, loaded
// 1, the high word, 0 for a task at the queue's floor or above it, compared
// with 0 and branched on 2, the low word's compare and branch 2), the feature
// word loaded and the slice timer's feature tested (4), the running task's
// class tested for the fair call (4: the task, its class, the compare and the
// branch), and the rest of the preemption check up to its lag (20: the woken
// task's priority 3, its class and whether it runs 4, the reschedule flag
// already set 4, the two tasks' policies 6, the next-buddy, sync, overlap,
// running and preemption features by one mask against the preemption feature
// alone, the and, the compare and the branch 3; the queue's count against the
// latency number is read only by the buddy steps, which these hand-overs do
// not reach). The lag is not positive on these hand-overs, so the check ends
// there: the granularity, its adaptive bound and scaling and the reschedule
// mark are not reached. On the time base the wake-up's charge raises the
// queue's floor to the waker's virtual time (the tree is empty: the waker runs
// outside it and the idle task is never queued), and the woken task is placed
// at the floor at least; on the tick clock nothing is charged between ticks,
// and a woken task is behind its waker only after the ticks have charged the
// waker more, which the least path does not have (the ticks charging both
// alike); in the switch: the previous task's class tested for the fair class's
// dequeue and put-back, which the rules route through its class's slots (4:
// its class loaded, the fair class's address loaded from the runqueue's
// record, the compare and one branch serving both; the wake-up's class test
// above makes the same steps, its task being the current one in its register),
// the quiescent state noted for RCU (3), the switch counted in the runqueue's
// count (3), the big-lock depth tested (3), the slice timer's feature tested
// (4: the word loaded 2, the test 2), the state's running-mutex bit and the
// count's switching bit tested (4), the load contribution tested and the
// uninterruptible count raised (8), the last wake-up sum tested and cleared
// beside the overlap average (6), the run delay's dequeue test of a task not
// waiting (4), the fair dequeue's running-entity test, its two sleep-state
// tests and the queue's 64-bit floor made again from the running entity and
// the leftmost (23: 3, 4, 16), the put-back's queued test and spread check
// (10: 3, 7 as the wake-up's; the running entity is not cleared, the pick
// storing it next), the pick's tests: the two counts for the fair path, the
// fair count, the two buddies, the running entity set and the slice maximum's
// weight test (16: 4, 2, 4: both loaded, joined by one or with its record bit
// and one branch, 1, 5; with no buddy none is tested against the pick, and the
// tree's leftmost entity is queued, so its queued test is not made), the
// picked task against the previous one, the switch count's 64-bit carry, the
// counter chosen and the running task stored (6), the address spaces beyond
// the 3 above: the next task's space tested, the loaded one lent, the previous
// task's space tested and its loaded one cleared (6), the incoming half's
// dropped space loaded, cleared and tested and the dead state tested beyond
// the 3 above (6), the reschedule flag tested after the round (3), and the
// register switch's steps beyond its save and reload of the registers (18: the
// next task's user-frame test and its data-breakpoint test, a load, a compare
// and a branch each, 6; the machine state read, its floating-point and SPE
// bits cleared by two masks, written back whatever it held and stored in the
// switch frame 5; the SPE status register saved into the previous task's
// record and the next one's loaded 4; the next task's state's address made,
// the state lying past the record's first fields, and the special register
// pointed at it 2, and the next task made current 1). The row counts each
// thread's loop with its hand-over: the sleeping state made and stored, one
// processor needing no barrier instruction, the peer's task put in the
// argument register, the calls of the wake-up and of schedule with their
// returns, and the round's count lowered with its record bit and the branch
// (9: 2, 1, 4, 2).
//
// Floor 719 on the time base: that floor (622) without its two reads of the
// tick clock, which the time base's reads replace (-26: 2 x 13), the two clock
// reads from the time base into the runqueue's (2 x 25 = 50: the clock's state
// loaded, compared and branched on 3, the time base read under its upper word,
// the two words and the upper one again, compared and branched on 5, the boot
// value's one word and the 64-bit difference 3, the factor loaded 1, the high
// 64 bits of the difference's product with it: three products, the carrying
// sum and the carry 5, the shift left by the factor's shift across the two
// words: the count and its complement 2, the high word shifted and joined with
// the low word's top bits 3, the low word shifted 1, the runqueue clock's two
// words stored 2), and the two charges, which now have time to charge: the
// wake-up's (25: the run time raised by the delta, its two words loaded, the
// 64-bit sum and two stores 6; the weight tested against nice 0's 1024, which
// takes the delta as the virtual delta, loaded, compared and branched on 3;
// the virtual time raised alike 6; the leftmost entity loaded and tested with
// its branch, none as the tree is empty, 3; the queue's floor raised to the
// running entity's virtual time: the floor's two words loaded, the 64-bit
// difference whose sign branches, the two stores 7) and the switch's, where
// the woken task is queued (30: the same 25 and the leftmost entity's virtual
// time, its two words loaded, compared with the running one's by the signed
// 64-bit difference and branched on 5), and the steps of each charge the
// scheduler's rules require beyond those (2 x 16 = 32: the longest charge
// against the delta, its two words loaded, compared and the compares joined
// for one branch 5, the queue's total run time raised by the delta, two loads,
// the 64-bit sum and two stores 6, the start of the next charge stored 2, the
// group's CPU timers tested for their accounting, a count of the queue's
// groups whose timers run loaded, tested and branched on 3); the switch's
// dequeue, which has now charged the task that leaves, does not make the
// queue's floor again (-16): the charge made it from the running entity and
// the leftmost, and the dequeue changes neither, so only the charge's result
// is tested, with its branch (2). Without the threads' loop, the hand-over on
// the time base is 710, which other floors take as a wake-up plus switch: the
// wake-up's items with its clock read 294 and schedule's with its clock read
// and the register switch 416.
//
// As built, 710 on the tick clock and 795 on the time base; by function
// over 2000 hand-overs at 711 / 793, schedule 392 / 433, the wake-up
// 282 / 324, the register switch 26 and the two threads' loops 8. The
// charges take about 45 (wake-up) and 51 (switch) on the time base. Earlier: 742 and 823 (753 and 840
// before the charge tested a count of the groups whose CPU timers run in
// place of the task's group record, the dequeue made its running test
// once, the charge returned the time it charged, the preemption check
// tested its three immediate features with one mask and took the running
// task as current, and the switch read the SPE owner only past its
// user-frame test, marked its frame without a zero and kept the
// runqueue's address for its incoming half; 774 and 857
// before the 64-bit counts branched on their add's record bit, the spread
// check kept its limit and tested a high word of 0 first, the charge took
// the running entity as read, the dequeue of the running entity made the
// floor from its time, the tree made no key when empty and the buddies
// took one test); by function over 2000 hand-overs at 748 / 826,
// schedule 412 / 452, the wake-up 299 / 338, the register switch 26 and
// the two threads' loops 8 (tick / time base).
// Over the time-base floor the excess lies in the charges (about 20 each:
// the compare of the longest charge, the floor's two 64-bit compares and
// the reloads between them), the three run-time averages (about 15), the
// two frames (about 30), the lock checks' constants and the held-lock
// count (about 15) and the fair queue's reloads after its stores. By step,
// when they were 929 and 995 (the run state since read once, the switch's
// address space and the tree's links read once), under -icount over the
// timed loop, attributed by the line tables of the
// inline steps (time base / tick; the benchmark adds the ticks' own work
// that falls inside it):
// - wake-up (411 / 386): its frame of eight saved registers and the saved
//   interrupt state (16); the runqueue lock with every check and its
//   release (51); the clock read (28 / 16); the charge of the running
//   task: its longest charge, run time, queue's run time, virtual time,
//   the floor and the group's CPU-timer test (50 / 8: nothing to charge
//   within a tick); the queueing: the load of queue and runqueue, list,
//   placement, the sleep and block statistics, the run-delay mark, the
//   uninterruptible count, the spread check and the tree link (146 /
//   138); the two wake-up counts and the waker's wake-up average (24); the
//   preemption test (38 / 76: on the tick clock the woken task is far
//   enough behind to preempt, which adds the granularity's scaling and the
//   reschedule mark); the state, queued, idle, class and being-woken tests
//   (55);
// - schedule (545 / 503): its frame of seven saved registers and CR with
//   the reschedule test after the round (20); the atomic-context,
//   lock-depth, state and signal tests, the three counts, the RCU note and
//   the reschedule flag (111); the lock and its release by the incoming
//   half (35); the clock read (26 / 17); the charge (53 / 6); the dequeue:
//   the overlap average, the sleep start, buddies, load, list and the
//   floor (68 / 86: on the tick clock nothing was charged, so the floor is
//   computed again); the three run-time averages (30 / 27); the put-back
//   and the pick: spread check, leftmost, the wait's end, the tree's
//   removal of its lone node, the slice record (98); the run-delay
//   statistics at the switch and the switch counts (61); the address
//   space, SPE and breakpoint tests, the register switch's call and the
//   incoming half (39);
// - the register switch with r14-r31 in one stmw and one lmw (27), the two
//   threads' loop (8).
// Every step is one the scheduler must take; the rare ones (the slice
// timer, the reports, the tree's balancing, weights other than nice 0's,
// the group's CPU timers, the full clock product, a breakpoint) are
// keeping calls that cost the common path no registers, and the clock
// and the feature word are read once per wake-up and per switch. What
// separates the steps from the floor is how they compile: 64-bit sums,
// maxima and averages of two to six instructions each, fields loaded
// again after stores that may alias them (the kernel builds without
// strict aliasing), and the two frames kept by the registers that
// arithmetic needs at once.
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
    wake_switch_run(t, "wake-up plus switch, tick clock", 622);
}

// Last: the clock stays on the time base from here on.
static void sched_bench_wake_switch_timebase(xtest *t) {
    sched_clock_mark_running();
    wake_switch_run(t, "wake-up plus switch, time-base clock", 719);
}

XTEST_SUITE_BOOT(sched_bench, XTEST_CASE(sched_bench_wake_switch),
            XTEST_CASE(sched_bench_wake_switch_timebase));
