// Futex benchmark from user space, in instructions under -icount
// ("bench: PATH: N instructions, floor F"): the wait/wake round trip
// between two threads through the raw call.
#include <xtest.h>

#include <pthread.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { FUTEX_WAIT_PRIVATE = 128, FUTEX_WAKE_PRIVATE = 129 };

static long futex(volatile uint32_t *uaddr, int op, uint32_t val) {
    return syscall(SYS_futex, uaddr, op, val, 0, 0, 0);
}

static volatile uint32_t ball;
#define BENCH_ROUNDS 2000

static void *pong(void *arg) {
    for (int i = 0; i < BENCH_ROUNDS + 100; i++) {
        while (ball == 0)
            futex(&ball, FUTEX_WAIT_PRIVATE, 0);
        ball = 0;
        futex(&ball, FUTEX_WAKE_PRIVATE, 1);
    }
    return NULL;
}

static void ping(int rounds) {
    for (int i = 0; i < rounds; i++) {
        ball = 1;
        futex(&ball, FUTEX_WAKE_PRIVATE, 1);
        while (ball == 1)
            futex(&ball, FUTEX_WAIT_PRIVATE, 1);
    }
}

// Floor 3935 a round, two hand-overs, each step at its cost as measured
// under -icount where other code owns it:
// - the two wake-ups plus switches at the scheduler benchmark's 968 (tick
//   clock, as the suites run): 1936;
// - at each hand-over the lazy SPE load that the first SPE instruction of
//   the thread switched to takes (both threads use the SPE registers): the
//   SPE-unavailable exception's entry (41), the previous owner's upper
//   halves and accumulator saved and the new owner's loaded with the owner
//   and msr bits (138), the fast return (23): 2 * 202 = 404;
// - the four system calls' entry and exit from user mode at the null
//   call's 86: 344;
// - user mode: the C library's variadic system-call wrapper and the loop
//   with the word's stores and loads, 371 as measured (93 a call);
// - the futex work of the in-kernel round trip's floor without its
//   protocol's user-word accesses (540 - 100 a hand-over): 880.
// As built (4382): the scheduler 2228 (1114 a hand-over: the woken user
// thread's path costs 146 more than the benchmark's kernel threads), the
// futex calls some 990, entry and exit 366, the SPE loads 404, user mode 371,
// the ticks the rest.
static void futex_bench_round_trip(struct xtest *t) {
    pthread_t th;
    ball = 0;
    XT_ASSERT(t, pthread_create(&th, NULL, pong, NULL) == 0);
    ping(100); // warm
    uint64_t t0 = xtest_tb();
    ping(BENCH_ROUNDS);
    uint64_t ticks = xtest_tb() - t0;
    pthread_join(th, NULL);
    XT_EXPECT_EQ(t, ball, 0);
    xtest_bench("futex wait/wake round trip, user threads", ticks, BENCH_ROUNDS, 3935);
}

XTEST_SUITE(futex_bench, XTEST_CASE(futex_bench_round_trip));
