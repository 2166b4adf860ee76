// Cost of the signal paths a router process leans on, measured in a task
// of its own: kill of a process that ignores the signal, and a classic
// signal posted and taken again (queue entry charged, allocated, freed).
//
// Floor 175 for the ignored kill: the record built (10), its other 27 words
// zeroed, one store each (27), with the caller's thread-group id as its
// namespace numbers it (12: the namespace from the caller's pid and its level
// 4, the group's pid and its number at that level with the level's and the
// namespace's tests 8, as fork's floor reads a pid's number), the number looked
// up in the pid hash (25) and its task taken (5), the permission check on the
// two credential records (20), the handler lock found, re-checked, taken and
// released with the interrupt state and its checks (48: the pair 41, as the
// scheduler's floor prices the runqueue lock's, the handlers' pointer loaded
// and tested 3, loaded again under the lock and compared 3, and loaded for the
// release 1), the live-dump and job-control tests (10) and the ignore test
// (15); the signal number's range test (3).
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
    xtest_bench("kill of a process that ignores the signal", ticks, rounds, 175);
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
