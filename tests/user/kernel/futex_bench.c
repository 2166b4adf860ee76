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

// Floor 2770 a round, two hand-overs:
// - the two wake-ups plus switches at the scheduler benchmark's floor on
//   the time base, as the running system has it (2 x 657 = 1314);
// - at each hand-over the lazy SPE switch that the first SPE instruction
//   of the thread switched to takes (both threads use the SPE registers),
//   as in the pipe's user benchmark (2 x 108 = 216);
// - the four system calls' entry and exit from user mode at the null
//   call's floor (4 x 60 = 240);
// - user mode: the C library's variadic system-call wrapper, its frame with
//   the argument registers stored 14, the six arguments loaded 6, the
//   number, the call and the error test 5 and the return 2, and the loop
//   with the word's stores and loads, 6 a hand-over (4 x 27 + 2 x 6 = 120);
// - the futex work of the in-kernel round trip's floor without its
//   protocol's user-word accesses (2 x (540 - 100) = 880).
//
// As built (3546): the scheduler 1785 (893 a hand-over, close to the
// scheduler benchmark's), the futex calls 834, entry and exit 288, the SPE
// trap and loads 250, user mode 371 (the C library's variadic wrapper
// takes some 70 a call), the ticks the rest.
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
    xtest_bench("futex wait/wake round trip, user threads", ticks, BENCH_ROUNDS, 2770);
}

XTEST_SUITE(futex_bench, XTEST_CASE(futex_bench_round_trip));
