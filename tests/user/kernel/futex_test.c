// Futexes from user space: musl's mutexes, condition variables and
// barriers under several threads, requeue and wake-op through the raw
// call, a chain of priority-inheriting mutexes that boosts the owner, and
// robust mutexes whose owner thread or process dies holding them.
#include <xtest.h>

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The call's commands and flags (no kernel headers in user space).
enum {
    FUTEX_WAIT = 0,
    FUTEX_WAKE = 1,
    FUTEX_REQUEUE = 3,
    FUTEX_WAKE_OP = 5,
    FUTEX_PRIVATE_FLAG = 128,
    FUTEX_CLOCK_REALTIME = 256,
    FUTEX_WAIT_PRIVATE = FUTEX_WAIT | FUTEX_PRIVATE_FLAG,
    FUTEX_WAKE_PRIVATE = FUTEX_WAKE | FUTEX_PRIVATE_FLAG,
    FUTEX_REQUEUE_PRIVATE = FUTEX_REQUEUE | FUTEX_PRIVATE_FLAG,
    FUTEX_WAKE_OP_PRIVATE = FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG,
    FUTEX_OP_ADD = 1,
    FUTEX_OP_CMP_GT = 4,
};
#define FUTEX_OP(op, oparg, cmp, cmparg) \
    ((((op) & 0xf) << 28) | (((cmp) & 0xf) << 24) | (((oparg) & 0xfff) << 12) | ((cmparg) & 0xfff))

static long futex(uint32_t *uaddr, int op, uint32_t val, uintptr_t val2, uint32_t *uaddr2,
                  uint32_t val3) {
    return syscall(SYS_futex, uaddr, op, val, val2, uaddr2, val3);
}

static void pause_ms(long ms) {
    struct timespec ts = { 0, ms * 1000000L };
    nanosleep(&ts, NULL);
}

#define THREADS 4

// Mutexes: every increment under the lock counts.

static pthread_mutex_t count_lock = PTHREAD_MUTEX_INITIALIZER;
static long counter;

static void *count_body(void *arg) {
    for (int i = 0; i < 2000; i++) {
        pthread_mutex_lock(&count_lock);
        long c = counter;
        if ((i & 63) == 0)
            sched_yield(); // let the others meet the held lock
        counter = c + 1;
        pthread_mutex_unlock(&count_lock);
    }
    return NULL;
}

static void pthread_mutex_stress(struct xtest *t) {
    pthread_t th[THREADS];
    counter = 0;
    for (int i = 0; i < THREADS; i++)
        XT_ASSERT(t, pthread_create(&th[i], NULL, count_body, NULL) == 0);
    for (int i = 0; i < THREADS; i++)
        pthread_join(th[i], NULL);
    XT_EXPECT_EQ(t, counter, (long)THREADS * 2000);
}

// Condition variables: a ring of 8 slots, one producer, four consumers.

static pthread_mutex_t ring_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ring_nonempty = PTHREAD_COND_INITIALIZER, ring_nonfull = PTHREAD_COND_INITIALIZER;
static int ring[8], ring_head, ring_tail, ring_count, produced_all;
static long consumed_sum, consumed_n;

static void *consumer(void *arg) {
    for (;;) {
        pthread_mutex_lock(&ring_lock);
        while (!ring_count && !produced_all)
            pthread_cond_wait(&ring_nonempty, &ring_lock);
        if (!ring_count) {
            pthread_mutex_unlock(&ring_lock);
            return NULL;
        }
        int v = ring[ring_head];
        ring_head = (ring_head + 1) % 8;
        ring_count--;
        consumed_sum += v;
        consumed_n++;
        pthread_cond_signal(&ring_nonfull);
        pthread_mutex_unlock(&ring_lock);
    }
}

static void pthread_cond_stress(struct xtest *t) {
    pthread_t th[THREADS];
    for (int i = 0; i < THREADS; i++)
        XT_ASSERT(t, pthread_create(&th[i], NULL, consumer, NULL) == 0);
    for (int v = 1; v <= 1000; v++) {
        pthread_mutex_lock(&ring_lock);
        while (ring_count == 8)
            pthread_cond_wait(&ring_nonfull, &ring_lock);
        ring[ring_tail] = v;
        ring_tail = (ring_tail + 1) % 8;
        ring_count++;
        pthread_cond_signal(&ring_nonempty);
        pthread_mutex_unlock(&ring_lock);
    }
    pthread_mutex_lock(&ring_lock);
    produced_all = 1;
    pthread_cond_broadcast(&ring_nonempty);
    pthread_mutex_unlock(&ring_lock);
    for (int i = 0; i < THREADS; i++)
        pthread_join(th[i], NULL);
    XT_EXPECT_EQ(t, consumed_n, 1000L);
    XT_EXPECT_EQ(t, consumed_sum, 500500L);
}

// Barriers: no thread starts a round before all finished the last one.

static pthread_barrier_t barrier;
static volatile int round_done[THREADS];
static volatile int barrier_bad;

static void *barrier_body(void *arg) {
    int me = (int)(intptr_t)arg;
    for (int r = 1; r <= 100; r++) {
        round_done[me] = r;
        pthread_barrier_wait(&barrier);
        for (int i = 0; i < THREADS; i++)
            if (round_done[i] < r)
                barrier_bad = 1;
        pthread_barrier_wait(&barrier);
    }
    return NULL;
}

static void pthread_barrier_rounds(struct xtest *t) {
    pthread_t th[THREADS];
    XT_ASSERT(t, pthread_barrier_init(&barrier, NULL, THREADS) == 0);
    for (int i = 0; i < THREADS; i++)
        XT_ASSERT(t, pthread_create(&th[i], NULL, barrier_body, (void *)(intptr_t)i) == 0);
    for (int i = 0; i < THREADS; i++)
        pthread_join(th[i], NULL);
    XT_EXPECT(t, !barrier_bad);
    for (int i = 0; i < THREADS; i++)
        XT_EXPECT_EQ(t, round_done[i], 100);
    pthread_barrier_destroy(&barrier);
}

// Requeue: five waiters on word 0; requeue wakes val and moves val2 of
// the rest to word 1. Wake-op: add 1 to word 1, wake word 0's waiter, and
// word 1's only when the old value was above 0.

static uint32_t words[2];

static void *word_waiter(void *arg) {
    int w = (int)(intptr_t)arg;
    futex(&words[w], FUTEX_WAIT_PRIVATE, words[w], 0, NULL, 0);
    return NULL;
}

static void futex_requeue_five(struct xtest *t) {
    static const struct { int val, val2; long want, moved, left; } rows[] = {
        { 1, 2, 3, 2, 2 },
        { 2, 1, 3, 1, 2 },
    };
    for (unsigned r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
        pthread_t th[5];
        words[0] = words[1] = 0;
        for (int i = 0; i < 5; i++)
            XT_ASSERT(t, pthread_create(&th[i], NULL, word_waiter, (void *)0) == 0);
        pause_ms(20); // all five asleep
        long got = futex(&words[0], FUTEX_REQUEUE_PRIVATE, rows[r].val, rows[r].val2, &words[1], 0);
        long moved = futex(&words[1], FUTEX_WAKE_PRIVATE, 100, 0, NULL, 0);
        long left = futex(&words[0], FUTEX_WAKE_PRIVATE, 100, 0, NULL, 0);
        XT_EXPECT_EQ(t, got, rows[r].want);
        XT_EXPECT_EQ(t, moved, rows[r].moved);
        XT_EXPECT_EQ(t, left, rows[r].left);
        for (int i = 0; i < 5; i++)
            pthread_join(th[i], NULL);
    }
}

static void futex_wake_op_cases(struct xtest *t) {
    static const struct { uint32_t before; long want; uint32_t after; } rows[] = {
        { 0, 1, 1 }, // old 0 is not > 0: word 1's waiter stays
        { 1, 2, 2 },
    };
    for (unsigned r = 0; r < 2; r++) {
        pthread_t a, b;
        words[0] = 0;
        words[1] = rows[r].before;
        XT_ASSERT(t, pthread_create(&a, NULL, word_waiter, (void *)0) == 0);
        XT_ASSERT(t, pthread_create(&b, NULL, word_waiter, (void *)1) == 0);
        pause_ms(20);
        long got = futex(&words[0], FUTEX_WAKE_OP_PRIVATE, 1, 1, &words[1],
                         FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0));
        XT_EXPECT_EQ(t, got, rows[r].want);
        XT_EXPECT_EQ(t, words[1], rows[r].after);
        futex(&words[1], FUTEX_WAKE_PRIVATE, 1, 0, NULL, 0);
        pthread_join(a, NULL);
        pthread_join(b, NULL);
    }
}

// Priority inheritance: T3 (FIFO 10) holds M1, T2 (30) holds M2 and waits
// for M1, T1 (40) waits for M2, and a spinner at 35 runs. Only a boosted
// T3 runs before the spinner gives up: T1 gets M2 while it spins.

static pthread_mutex_t m1, m2;
static volatile int t3_locked, t2_locked, release_t3, t1_done, spinner_gave_up;

static void set_fifo(int prio) {
    struct sched_param sp = { .sched_priority = prio };
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
}

static void *pi_t3(void *arg) {
    set_fifo(10);
    pthread_mutex_lock(&m1);
    t3_locked = 1;
    while (!release_t3)
        ;
    pthread_mutex_unlock(&m1);
    return NULL;
}

static void *pi_t2(void *arg) {
    set_fifo(30);
    pthread_mutex_lock(&m2);
    t2_locked = 1;
    pthread_mutex_lock(&m1);
    pthread_mutex_unlock(&m1);
    pthread_mutex_unlock(&m2);
    return NULL;
}

static void *pi_t1(void *arg) {
    set_fifo(40);
    pthread_mutex_lock(&m2);
    t1_done = 1;
    pthread_mutex_unlock(&m2);
    return NULL;
}

static void *pi_spinner(void *arg) {
    set_fifo(35);
    struct timespec t0, now;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    do {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - t0.tv_sec >= 2) {
            spinner_gave_up = 1;
            break;
        }
    } while (!t1_done);
    return NULL;
}

static void futex_pi_chain(struct xtest *t) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    XT_ASSERT(t, pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT) == 0);
    pthread_mutex_init(&m1, &a);
    pthread_mutex_init(&m2, &a);
    set_fifo(50); // the conductor outranks them all
    pthread_t th[4];
    XT_ASSERT(t, pthread_create(&th[0], NULL, pi_t3, NULL) == 0);
    while (!t3_locked)
        pause_ms(1);
    XT_ASSERT(t, pthread_create(&th[1], NULL, pi_t2, NULL) == 0);
    while (!t2_locked)
        pause_ms(1);
    pause_ms(5); // T2 waits for M1
    XT_ASSERT(t, pthread_create(&th[2], NULL, pi_t1, NULL) == 0);
    pause_ms(5); // T1 waits for M2
    XT_ASSERT(t, pthread_create(&th[3], NULL, pi_spinner, NULL) == 0);
    release_t3 = 1;
    for (int i = 0; i < 4; i++)
        pthread_join(th[i], NULL);
    XT_EXPECT(t, t1_done);
    XT_EXPECT(t, !spinner_gave_up);
    struct sched_param sp = { 0 };
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
}

// Robust mutexes whose owner ends holding them. musl settles private
// ones itself at pthread_exit, so these are process-shared and the
// kernel's walk of the owner's robust list marks the word: a thread that
// ends by the raw exit while another sleeps in the lock (the walk wakes
// it), and a child process killed before its parent asks for the lock.

static pthread_mutex_t robust;
static volatile int robust_locked;

static void *robust_owner(void *arg) {
    pthread_mutex_lock(&robust);
    robust_locked = 1;
    pause_ms(20); // the main thread sleeps in the lock
    syscall(SYS_exit, 0);
    return NULL;
}

static void robust_init(pthread_mutex_t *m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(m, &a);
}

static void robust_recover(struct xtest *t, pthread_mutex_t *m) {
    XT_EXPECT_EQ(t, pthread_mutex_consistent(m), 0);
    XT_EXPECT_EQ(t, pthread_mutex_unlock(m), 0);
    XT_EXPECT_EQ(t, pthread_mutex_lock(m), 0);
    XT_EXPECT_EQ(t, pthread_mutex_unlock(m), 0);
}

static void futex_robust_owner_dies(struct xtest *t) {
    robust_init(&robust);
    pthread_t th; // never joined: musl's join does not expect the raw exit
    XT_ASSERT(t, pthread_create(&th, NULL, robust_owner, NULL) == 0);
    while (!robust_locked)
        pause_ms(1);
    XT_EXPECT_EQ(t, pthread_mutex_lock(&robust), EOWNERDEAD);
    robust_recover(t, &robust);

    struct { pthread_mutex_t m; volatile int locked; } *sh =
        mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, sh != MAP_FAILED);
    robust_init(&sh->m);
    pid_t child = fork();
    XT_ASSERT(t, child >= 0);
    if (child == 0) {
        pthread_mutex_lock(&sh->m);
        sh->locked = 1;
        for (;;)
            pause();
    }
    while (!sh->locked)
        pause_ms(1);
    kill(child, SIGKILL);
    int status;
    XT_EXPECT_EQ(t, waitpid(child, &status, 0), child);
    XT_EXPECT(t, WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    XT_EXPECT_EQ(t, pthread_mutex_lock(&sh->m), EOWNERDEAD);
    robust_recover(t, &sh->m);
    munmap(sh, 4096);
}

// The refusals of the call and of the robust-list calls.
static void futex_refusals(struct xtest *t) {
    uint32_t w[2] = { 5, 0 };
    struct { long tv_sec, tv_nsec; } bad = { 0, 1000000000 }; // the call's own layout
    static const struct { int op; int misalign; long err; } rows[] = {
        { FUTEX_WAIT, 1, EINVAL },
        { 13, 0, ENOSYS },
        { FUTEX_WAIT | FUTEX_CLOCK_REALTIME, 0, ENOSYS },
    };
    for (unsigned r = 0; r < 3; r++) {
        uint32_t *a = rows[r].misalign ? (uint32_t *)((char *)w + 2) : w;
        errno = 0;
        XT_EXPECT_EQ(t, futex(a, rows[r].op, 5, 0, NULL, 0), -1L);
        XT_EXPECT_EQ(t, errno, (int)rows[r].err);
    }
    XT_EXPECT_EQ(t, futex(w, FUTEX_WAIT, 5, (uintptr_t)&bad, NULL, 0), -1L);
    XT_EXPECT_EQ(t, errno, EINVAL);
    XT_EXPECT_EQ(t, syscall(SYS_set_robust_list, (void *)w, 11), -1L);
    XT_EXPECT_EQ(t, errno, EINVAL);
    void *head;
    size_t len;
    XT_EXPECT_EQ(t, syscall(SYS_get_robust_list, 0, &head, &len), 0L);
    XT_EXPECT_EQ(t, (long)len, 12L);
}

XTEST_SUITE(futex_user, XTEST_CASE(pthread_mutex_stress), XTEST_CASE(pthread_cond_stress),
            XTEST_CASE(pthread_barrier_rounds), XTEST_CASE(futex_requeue_five),
            XTEST_CASE(futex_wake_op_cases), XTEST_CASE(futex_pi_chain),
            XTEST_CASE(futex_robust_owner_dies), XTEST_CASE(futex_refusals));
