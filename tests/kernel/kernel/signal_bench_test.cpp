// Cost of the signal paths a router process leans on, measured in a task
// of its own: kill of a process that ignores the signal, and a classic
// signal posted and taken again (queue entry charged, allocated, freed).
//
// Floor 168 for the ignored kill: the record built (8: a zero made 1, the
// number, the error and the code stored 3, the caller's credentials and its
// real uid loaded 2, the uid and the sender's id stored 2), its other 27 words
// zeroed, one store each (27), with the caller's thread-group id as its
// namespace numbers it (12: the namespace from the caller's pid and its level
// 4, the group's pid and its number at that level with the level's and the
// namespace's tests 8, as fork's floor reads a pid's number), the number
// tested above 0 and looked up in the pid hash (20: the test 2; the number
// and the namespace added, the multiplier made and multiplied and the
// product shifted 5; the table's address loaded 2 and its chain's head
// found and loaded 2; the first node loaded and tested 2; its number and
// namespace loaded and compared with their branches 6; the pid from the
// node 1), its first task taken (6: the pid's task list loaded and tested 3,
// the task from its node 1, the send's result tested against the retry's
// -ESRCH 2), the permission check on the two credential records (15: the
// information record tested against the special markers 2, its code
// loaded and tested above 0 3, the two tasks' groups loaded and compared 4,
// the caller's subjective and the target's objective credentials loaded 2,
// the effective uid against the saved uid loaded and compared with its
// branch 4), the handler lock found, re-checked, taken and released with
// the interrupt state and its checks (48: the pair 41, as the scheduler's
// floor prices the runqueue lock's, the handlers' pointer loaded and tested
// 3, loaded again under the lock and compared 3, and loaded for the release
// 1), the live-dump and job-control tests (11: the group leader and its
// flags loaded and the frozen bit tested with its branch 4, the group record
// and its flags loaded and the group-exit bit tested with its branch 4, the
// number against the continue and stop signals, 18 to 22, by a subtraction
// and one unsigned compare with its branch 3), the ignore test (17: the
// number's bit made, one less, a one and the shift, 3, its word's offset 2,
// the blocked and the saved-blocked words loaded 2, joined 1 and tested
// with the branch 2; the action's handler at its offset loaded 2 and
// compared with ignore with its branch 2; and, for an ignored signal, the
// tracing engines' ignored-signal event bit loaded and tested with its
// branch 3); the signal number tested above 64 and for the probe, each
// with its branch (4).
//
// Floor 439 for post and take: the send as far as the lock (60), the user
// record referenced and charged (30), the task's spare slot taken by an atomic
// exchange and found empty (7), a record from its slab, with its free at the
// take (40, the kmalloc pair's floor without its size class, as fork's floor
// prices its records), the entry filled and linked (40) with the sender's
// thread-group id as the target's namespace numbers it (12, as the kill's
// above), the pending bit and the wake-up choice (40); the take, under the
// handlers' lock taken and released with the interrupt state and its checks
// (41, the kill's pair), finds the number (15), walks to the entry and unlinks
// it (25), copies 32 bytes (15), uncharges it (10), drops the user reference
// through the count-and-lock of the user table (45), its preallocation flag and
// the taker's real-time class tested before its free (6), and recalculates the
// pending flag (25); the unlock after the send with its checks (25) and the
// signal number's range test of the send (3).
#include <asm/reg.h>
#include <asm/time.h>
#include <xumel/printk.h>

#include <tests/kernel/framework/signals.h>
#include "task_fixture.h"
#include <kernel/signal_internal.h>

static const int rounds = 2000;

static void signal_bench_kill_ignored(xtest *t) {
    static sim_task target;
    XT_ASSERT(t, sim_create(&target, "bench-target") == 0);
    sim_set_handler(&target, SIGUSR1, SIG_IGN, 0);
    pid_t nr = target.task->task_id;
    static u64 ticks;
    run_in_thread([&] {
        u64 t0 = get_tb();
        for (int i = 0; i < rounds; i++)
            sys_kill(nr, SIGUSR1);
        ticks = get_tb() - t0;
        XT_EXPECT(t, !signal_pending(target.task));
    });
    xtest_bench("kill of a process that ignores the signal", ticks, rounds, 168);
    sim_stop(&target);
}

static void signal_bench_post_take(xtest *t) {
    static u64 ticks;
    run_in_thread([&] {
        signal_catch_guard caught;
        task_struct *me = current;
        siginfo info;
        u64 t0 = get_tb();
        for (int i = 0; i < rounds; i++) {
            send_sig(SIGUSR1, me, 0);
            take_signal(me, &info);
        }
        ticks = get_tb() - t0;
        XT_EXPECT_EQ(t, info.si_signo, SIGUSR1);
    });
    xtest_bench("classic signal posted and taken", ticks, rounds, 439);
}

XTEST_SUITE(signal_bench, XTEST_CASE(signal_bench_kill_ignored), XTEST_CASE(signal_bench_post_take));
