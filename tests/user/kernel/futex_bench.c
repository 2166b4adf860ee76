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

// Floor 2886: the in-kernel round trip's 2400 (two hand-overs, each a
// wake-up, a switch and the futex work around it), four system calls from
// user mode (60 each), and at each hand-over the lazy SPE load that the
// first SPE instruction of the thread switched to takes (both threads use
// the SPE registers): the SPE-unavailable exception's entry and fast
// return (40), the previous owner's upper halves and accumulator saved
// (34) and the new owner's loaded (34), the owner and the msr bits (15).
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
    xtest_bench("futex wait/wake round trip, user threads", ticks, BENCH_ROUNDS, 2886);
}

XTEST_SUITE(futex_bench, XTEST_CASE(futex_bench_round_trip));
