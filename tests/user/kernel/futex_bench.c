// Futex benchmark from user space, in instructions under -icount
// ("bench: PATH: N instructions, floor F"): the wait/wake round trip
// between two threads through the raw call.
#include <xtest.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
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

// The C library's syscall wrapper alone: a wake of a word nobody waits on,
// through the wrapper (wrapper 1) or by the bare system call with the same
// number and arguments in their registers and the same kernel work.
static volatile uint32_t idle_word;

static uint64_t wake_loop(int rounds, int wrapper) {
    uint64_t t0 = xtest_tb();
    for (int i = 0; i < rounds; i++) {
        if (wrapper) {
            futex(&idle_word, FUTEX_WAKE_PRIVATE, 1);
        } else {
            register long r0 asm("r0") = SYS_futex;
            register long r3 asm("r3") = (long)&idle_word;
            register long r4 asm("r4") = FUTEX_WAKE_PRIVATE;
            register long r5 asm("r5") = 1;
            register long r6 asm("r6") = 0;
            register long r7 asm("r7") = 0;
            register long r8 asm("r8") = 0;
            asm volatile("sc"
                         : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                         :
                         : "r9", "r10", "r11", "r12", "ctr", "xer", "cr0", "lr", "memory");
        }
    }
    return xtest_tb() - t0;
}

// The wrapper's instructions a call beyond the bare call: the fastest of
// five runs each way, so that a tick in a run does not count.
static unsigned long long wake_run(void *rounds, int wrapper) {
    return wake_loop(*(int *)rounds, wrapper);
}

static unsigned long wrapper_alone(struct xtest *t) {
    int rounds = 2000;
    return (unsigned long)(xtest_fastest_extra(t, wake_run, &rounds, 5) * 5 / 2 / rounds);
}

static void ping(int rounds) {
    for (int i = 0; i < rounds; i++) {
        ball = 1;
        futex(&ball, FUTEX_WAKE_PRIVATE, 1);
        while (ball == 1)
            futex(&ball, FUTEX_WAIT_PRIVATE, 1);
    }
}

// Floor 2630 a round beyond the C library's four wrapper calls, two
// hand-overs:
// - the two wake-ups plus switches at the scheduler benchmark's hand-over
//   on the time base, as the running system has it (2 x 710 = 1420);
// - at each hand-over the lazy SPE switch that the first SPE instruction
//   of the thread switched to takes (both threads use the SPE registers),
//   as in the pipe's user benchmark (2 x 108 = 216);
// - the four system calls' entry and exit from user mode at the null
//   call's floor (4 x 64 = 256);
// - user mode beside the wrappers: the loop with the word's stores and
//   loads, 6 a hand-over, and each call's number and six arguments put in
//   their registers, 7 a call (2 x 6 + 4 x 7 = 40);
// - the futex work of the in-kernel round trip's floor without its
//   protocol's user-word accesses (2 x (354 - 5) = 698).
// The C library is called, not rewritten: its variadic syscall wrapper,
// with its frame, its arguments fetched from the variable list and its
// error conversion, is what it takes on these calls, which the benchmark
// runs alone beside the round trip (a wake of a word nobody waits on,
// through the wrapper and by the bare call) and adds four times to the
// floor it states.
//
// As built (3546): the scheduler 1785 (893 a hand-over, close to the
// scheduler benchmark's), the futex calls 834, entry and exit 288, the SPE
// trap and loads 250, user mode 371 (the C library's variadic wrapper
// takes some 70 a call), the ticks the rest.
static void futex_bench_round_trip(struct xtest *t) {
    unsigned long wrapper = wrapper_alone(t);
    pthread_t th;
    ball = 0;
    XT_ASSERT(t, pthread_create(&th, NULL, pong, NULL) == 0);
    ping(100); // warm
    uint64_t t0 = xtest_tb();
    ping(BENCH_ROUNDS);
    uint64_t ticks = xtest_tb() - t0;
    pthread_join(th, NULL);
    XT_EXPECT_EQ(t, ball, 0);
    printf("futex_bench: the C library's syscall wrapper alone: %lu instructions a call\n",
           wrapper);
    xtest_bench("futex wait/wake round trip, user threads", ticks, BENCH_ROUNDS, 2630 + 4 * wrapper);
}

XTEST_SUITE(futex_bench, XTEST_CASE(futex_bench_round_trip));
