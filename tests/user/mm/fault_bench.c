// Page faults taken from user mode, in instructions under -icount: a write
// to fresh anonymous memory, a read of fresh memory (the shared zero page)
// and a write to a page a fork left shared. Each batch of fresh pages is
// timed, then the same accesses to the pages now mapped, which takes off
// the loop and the access itself; every round counts and the row is the
// mean, ticks and all. A round is a whole number of LRU batches (8 pages)
// and per-CPU list refills (15 pages), so that each pays its full share.
//
// From user mode the exception's entry and exit take 6 more than from
// kernel mode: the vector's stack taken from the task, its stack base
// loaded and the frame's place made, where the kernel's is the current
// one, 2 more; the transfer's user-mode steps, the frame recorded as the
// task's user frame 1 and the task's debug settings loaded and tested 3,
// in place of the kernel-mode stack-limit and idle-bit tests 6, 2 fewer;
// and on the way back the work flags tested 3 and the task's debug settings
// loaded and tested again 3.
//
// Floor 683 for the anonymous write: the in-kernel fault's floor (677) and
// the user-mode entry and exit beyond the kernel-mode ones (6).
//
// Floor 350 for the zero-page read: the in-kernel fault's floor (344) and
// the user-mode entry and exit (6).
//
// Floor 925 for the copy-on-write break: the in-kernel fault's floor
// (919) and the user-mode entry and exit (6).
#include <xtest.h>

#include <stdint.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

enum { BATCH = 120, ROUNDS = 8, PAGE = 4096 };

struct fault_sums {
    uint64_t fresh, mapped;
};

static uint64_t touch(volatile char *base, int write) {
    uint64_t t0 = xtest_tb();
    if (write)
        for (int i = 0; i < BATCH; i++)
            base[i * PAGE] = (char)i;
    else
        for (int i = 0; i < BATCH; i++)
            (void)base[i * PAGE];
    return xtest_tb() - t0;
}

// Every round of BATCH pages of region, fresh and then mapped.
static void rounds_over(char *region, int write, struct fault_sums *s) {
    s->fresh = s->mapped = 0;
    for (int k = 0; k < ROUNDS; k++) {
        volatile char *b = region + (size_t)k * BATCH * PAGE;
        s->fresh += touch(b, write);
        s->mapped += touch(b, write);
    }
}

static char *map_region(void) {
    void *p = mmap(NULL, (size_t)ROUNDS * BATCH * PAGE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? NULL : p;
}

static void report(struct xtest *t, const char *path, struct fault_sums *s,
                   unsigned long floor) {
    XT_ASSERT(t, s->fresh > s->mapped);
    xtest_bench(path, s->fresh - s->mapped, ROUNDS * BATCH, floor);
}

static void bench_anon_faults(struct xtest *t) {
    char *w = map_region(), *r = map_region();
    XT_ASSERT(t, w && r);
    struct fault_sums ws, rs;
    rounds_over(w, 1, &ws);
    rounds_over(r, 0, &rs);
    XT_EXPECT(t, w[(ROUNDS * BATCH - 1) * PAGE] == (char)(BATCH - 1));
    XT_EXPECT(t, r[(ROUNDS * BATCH - 1) * PAGE] == 0);
    munmap(w, (size_t)ROUNDS * BATCH * PAGE);
    munmap(r, (size_t)ROUNDS * BATCH * PAGE);
    report(t, "anonymous write fault, user mode", &ws, 683);
    report(t, "zero-page read fault, user mode", &rs, 350);
}

// The child keeps every page of the region mapped until the parent is done.
static void bench_cow_faults(struct xtest *t) {
    char *c = map_region();
    XT_ASSERT(t, c);
    for (int i = 0; i < ROUNDS * BATCH; i++)
        c[(size_t)i * PAGE] = 1;
    int hold[2];
    XT_ASSERT(t, pipe(hold) == 0);
    pid_t pid = fork();
    XT_ASSERT(t, pid >= 0);
    if (pid == 0) {
        char b;
        close(hold[1]);
        read(hold[0], &b, 1);
        _exit(c[0] == 1 ? 0 : 1);
    }
    close(hold[0]);
    // The parent's own stack page broken before the clock runs.
    volatile char warm[64];
    warm[0] = 0;
    struct fault_sums s;
    rounds_over(c, 1, &s);
    close(hold[1]);
    int status;
    XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
    XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
    munmap(c, (size_t)ROUNDS * BATCH * PAGE);
    report(t, "copy-on-write fault, user mode", &s, 925);
}

XTEST_SUITE(fault_bench, XTEST_CASE(bench_anon_faults), XTEST_CASE(bench_cow_faults));
