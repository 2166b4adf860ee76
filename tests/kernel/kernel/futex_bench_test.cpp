// Futex costs: a wake that finds nobody, and a wait/wake round trip
// between two threads of one process.
//
// Floor 80 for a wake with no waiters: the command decode (10), the private
// key: alignment, range and fill (15), the lookup2 hash of two words with
// its mixing (45), the empty chain (5), the private key found to hold no
// reference to drop (5). The path follows no pointer: its functions are
// called directly and take nothing. An empty chain is seen without the bucket lock: a waiter queues
// itself only while it runs, and there is one processor.
//
// Floor 2128 for the round trip: each of the two hand-overs is a wake-up
// plus switch at the scheduler's hand-over on the time base, as this suite runs
// (2 x 710 = 1420), and the futex work around it (2 x 354 = 708: the
// waker's key 15, hash 45, bucket lock and unlock with their checks, a
// checked spin-lock pair as the scheduler's floor argues it, 38,
// chain walk 10, the waiter unlinked 30, its task referenced, woken and
// released 35; the sleeper's key 15, hash 45, bucket lock and unlock with
// their checks 38, the word read with faults off 15, its queueing by
// priority 25 and the state set 5; the waiter's record, its bit set
// tested and its three links and bit set stored 6, and once woken its state
// set running 2, its lock pointer found clear 3, its private key found to
// hold no reference 5 and the result 1, 17; the protocol's store of the
// word and its load and test 5, each call's command decoded, the private
// flag and the command tested and the time-out found none, 2 x 8 = 16, 21;
// the sleeper's wait and queueing and the waker's wake of the one waiter
// are called directly and take nothing).
#include "futex_fixture.h"

#include <asm/time.h>
#include <tests/kernel/mm/mm_fixture.h>
#include <xumel/uaccess.h>

static const int rounds = 2000;
static u64 bench_ticks;

static void futex_bench_wake_nobody(xtest *t) {
    futex_space s;
    XT_ASSERT(t, futex_space_create(&s, 1));
    mm_switch_guard g(s.mm);
    long sum = 0;
    u64 t0 = get_tb();
    for (int i = 0; i < rounds; i++)
        sum += sys_futex(s.words, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
    u64 ticks = get_tb() - t0;
    XT_EXPECT_EQ(t, sum, 0L);
    xtest_bench("futex wake with no waiters", ticks, rounds, 80);
    futex_space_destroy(&s);
}

static const int priv_wait = FUTEX_WAIT | FUTEX_PRIVATE_FLAG;
static const int priv_wake = FUTEX_WAKE | FUTEX_PRIVATE_FLAG;

static long ping(utask *u) {
    u32 *w = (u32 *)FUTEX_WORDS_BASE;
    u64 t0 = get_tb();
    for (int i = 0; i < rounds; i++) {
        (void)put_user(1u, w);
        sys_futex(w, priv_wake, 1, nullptr, nullptr, 0);
        u32 v;
        while (!get_user(v, w) && v == 1)
            sys_futex(w, priv_wait, 1, nullptr, nullptr, 0);
    }
    bench_ticks = get_tb() - t0;
    return 0;
}

static long pong(utask *u) {
    u32 *w = (u32 *)FUTEX_WORDS_BASE;
    for (int i = 0; i < rounds; i++) {
        u32 v;
        while (!get_user(v, w) && v == 0)
            sys_futex(w, priv_wait, 0, nullptr, nullptr, 0);
        (void)put_user(0u, w);
        sys_futex(w, priv_wake, 1, nullptr, nullptr, 0);
    }
    return 0;
}

static void futex_bench_round_trip(xtest *t) {
    futex_space s;
    XT_ASSERT(t, futex_space_create(&s, 1));
    utask a, b;
    XT_ASSERT(t, utask_start(&b, &s, pong, 0, "futex-pong") == 0);
    XT_ASSERT(t, utask_start(&a, &s, ping, 0, "futex-ping") == 0);
    utask_settle_until_done(&a);
    utask_settle_until_done(&b);
    XT_EXPECT(t, a.done && b.done);
    xtest_bench("futex wait/wake round trip", bench_ticks, rounds, 2128);
    utask_reap(&a);
    utask_reap(&b);
    futex_space_destroy(&s);
}

XTEST_SUITE_BOOT(futex_bench, XTEST_CASE(futex_bench_wake_nobody), XTEST_CASE(futex_bench_round_trip));
