// Cost of the signal paths a router process leans on, measured in a task
// of its own: kill of a process that ignores the signal, and a classic
// signal posted and taken again (queue entry charged, allocated, freed).
//
// Floor 118 for the ignored kill. An ignored signal is dropped before any
// record is read, and the sender's record of a kill is a user one, so
// neither the record nor its tests are work of this path. The caller's
// namespace from its pid and its level (4), the number tested above 0 and
// looked up in the pid hash (20: the test 2; the number
// and the namespace added, the multiplier made and multiplied and the
// product shifted 5; the table's address loaded 2 and its chain's head
// found and loaded 2; the first node loaded and tested 2; its number and
// namespace loaded and compared with their branches 6; the pid from the
// node 1), its first task taken (4: the pid's task list loaded and tested 3,
// the task from its node 1), the permission check on the two credential
// records (10: the two tasks' groups loaded and compared 4,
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
// Floor 316 for post and take. The send: the privileged flag tested and
// the no-information marker made (3); the number tested above 64 with its
// branch (2); the handlers' lock found, re-checked, taken and released with
// the interrupt state and its checks (48, as the kill's); the live-dump and
// job-control tests (11, as the kill's); the handler loaded and found
// neither default nor ignore by one unsigned compare (4), after which the
// blocked sets need no test at the send: a handler takes the signal blocked
// or not (the target's blocked set is tested below, for the wake-up); the
// private set chosen 1 and the
// number found not yet in it, its word loaded, masked and branched on 3 (4);
// the limit's override from the number below 32 and the marker, two
// compares with their branches (4); the user record referenced and charged
// (13: the target's objective credentials and their user record loaded 2,
// the reference taken by a reserved increment 4, the pending count raised
// by a reserved increment with its address made 5, the override tested 2,
// which skips the limit, so the count's value is not used, and one
// processor needs no barrier instruction); the task's spare slot loaded and found
// empty with its branch (3: only a real-time task keeps a spare entry, so
// the atomic exchange that takes one is needed only when one is there), a
// record from its slab, with its free at the
// take (30, the kmalloc pair's floor without its size class, as fork's floor
// prices its records), the entry made and filled (21: its link made empty,
// its flags cleared and its user record stored 4; appended at its list's
// tail, the tail loaded and four links stored 5; the marker tested for its
// kind 4, the number, the error and the code stored with a zero made 4, the
// caller's credentials and real uid loaded 2 and the uid and the sender's id
// stored 2) with the sender's thread-group id as the target's namespace
// numbers it (12: the namespace from the target's pid and its level 4, the
// group's pid and its number at that level with the level's and the
// namespace's tests 8, as fork's floor reads a pid's number); the descriptor readers' queue
// loaded and compared with its empty head (3); the number's bit set in the
// set, the word loaded, joined and stored (3); the live-dump context loaded
// and tested (3); the target found to want the signal (13: the number
// tested in its blocked set 3, its exiting flag 3, the number against
// SIGKILL 2, its stop and trace state bits 3, the target against the
// running task 2); its signal-pending flag set by a reserved or with the
// flag word's address 5 and the target found the caller, so not woken, 2
// (7). The take: under the handlers' lock taken and released with the
// interrupt state and its checks (41, the kill's pair); the task against
// the caller for the warning (2); the number found (15: the set's two
// words and the mask's loaded 4, the mask cleared from them 2, the first
// word tested with its branch 2, its lowest bit isolated and its number
// made 4, the dequeue notifier loaded and tested 3); the entry found and
// taken (19: the list's first entry loaded and compared with the head 3,
// its number loaded and compared 3, the next entry found the head 3, the
// number cleared from the set 4, the entry unlinked, its neighbours loaded
// and linked to each other 4 and its own link emptied 2); the first 32
// bytes copied, the code loaded and found not negative 3 and one
// load-multiple and one store-multiple of eight registers with their
// addresses 4 (7); the number against the stop signals 3 and the code's
// class against the timer's 3 (6); the preallocation flag and the taker's
// real-time class tested before its free (6); the pending count lowered by
// a reserved decrement (4); the user reference dropped, a count above one
// lowered without the hash lock, which only the last reference takes: the
// record tested 2, the count loaded reserved, compared with one and
// branched on 3, lowered 1, stored conditionally with the retry's branch 2
// (8); and the pending flag recalculated (24: the tracing engines' event
// flags loaded and tested 3, the group's stop count loaded and tested 4,
// the private and the shared sets' words loaded 4 and joined 2, the blocked
// words loaded 2 and cleared from them 2, the two results joined and tested
// with the branch 2, the flag cleared by a reserved and-not with its
// address 5).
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
    xtest_bench("kill of a process that ignores the signal", ticks, rounds, 118);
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
    xtest_bench("classic signal posted and taken", ticks, rounds, 316);
}

XTEST_SUITE(signal_bench, XTEST_CASE(signal_bench_kill_ignored), XTEST_CASE(signal_bench_post_take));
