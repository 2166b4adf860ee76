// The registers a system call does not preserve, as a signal handler sees
// them: the count register, the fixed-point exception register and r9-r12
// hold the caller's values in the context of a signal taken at a call's
// exit.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#define R_CTR 35
#define R_XER 37

// The values the call below loads (kept equal to its instructions): XER
// with its carry and a byte count, which the core keeps as written.
static const struct { int index; unsigned long value; } loaded[] = {
    { 9, 0x9a9a0009 }, { 10, 0xa0a0000a }, { 11, 0xb1b1000b }, { 12, 0xc2c2000c },
    { R_CTR, 0x13579bdf }, { R_XER, 0x20000011 },
};

// Where the system call below goes back to.
extern char regs_sc_ret[];

// A system call made with CTR, XER and r9-r12 set to known values right
// before the sc. Errors come back as a positive number.
static __attribute__((noinline)) long call_with_regs(long nr, long a0, long a1, long a2) {
    register long r0 __asm__("r0") = nr;
    register long r3 __asm__("r3") = a0;
    register long r4 __asm__("r4") = a1;
    register long r5 __asm__("r5") = a2;
    __asm__ volatile(
        "lis 9, 0x1357\n\t"
        "ori 9, 9, 0x9bdf\n\t"
        "mtctr 9\n\t"
        "lis 9, 0x2000\n\t"
        "ori 9, 9, 0x0011\n\t"
        "mtxer 9\n\t"
        "lis 9, 0x9a9a\n\t"
        "ori 9, 9, 0x0009\n\t"
        "lis 10, 0xa0a0\n\t"
        "ori 10, 10, 0x000a\n\t"
        "lis 11, 0xb1b1\n\t"
        "ori 11, 11, 0x000b\n\t"
        "lis 12, 0xc2c2\n\t"
        "ori 12, 12, 0x000c\n\t"
        "sc\n"
        ".globl regs_sc_ret\n"
        "regs_sc_ret:\n\t"
        : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5)
        :
        : "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr", "xer", "cr0", "memory");
    return r3;
}

static void expect_loaded(struct xtest *t, const unsigned long *regs) {
    for (size_t i = 0; i < sizeof(loaded) / sizeof(loaded[0]); i++)
        XT_EXPECT_EQ(t, regs[loaded[i].index], loaded[i].value);
}

static unsigned long seen_regs[48];
static volatile int seen;

static void regs_record(int sig, siginfo_t *info, void *ctx) {
    const mcontext_t *mc = ((ucontext_t *)ctx)->uc_regs;
    if (!seen && mc->gregs[32] == (unsigned long)regs_sc_ret) {
        memcpy(seen_regs, mc->gregs, sizeof(seen_regs));
        seen = 1;
    }
}

static int regs_pipe[2];
static pid_t killer;

// Each call starts with the signal blocked.
// Pending before the call, which opens the mask: it returns at once and the
// signal is taken at its exit.
static long sigsuspend_pending(void) {
    kill(getpid(), SIGUSR1);
    static unsigned long empty[2];
    return call_with_regs(SYS_rt_sigsuspend, (long)empty, 8, 0);
}

// A read that blocks on an empty pipe until a child's kill breaks it.
static long read_killed(void) {
    killer = fork();
    if (killer == 0) {
        pid_t parent = getppid();
        struct timespec gap = { 0, 10 * 1000 * 1000 };
        for (int i = 0; i < 500; i++) {
            kill(parent, SIGUSR1);
            nanosleep(&gap, NULL);
        }
        _exit(0);
    }
    sigset_t open;
    sigemptyset(&open);
    sigprocmask(SIG_SETMASK, &open, NULL);
    char c;
    return call_with_regs(SYS_read, regs_pipe[0], (long)&c, 1);
}

static void syscall_regs_signal(struct xtest *t) {
    static const struct { const char *name; long (*call)(void); } calls[] = {
        { "rt_sigsuspend, signal pending", sigsuspend_pending },
        { "read, blocked, killed by a child", read_killed },
    };
    XT_ASSERT(t, pipe(regs_pipe) == 0);
    struct sigaction sa = { 0 }, old;
    sa.sa_sigaction = regs_record;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
    for (size_t i = 0; i < sizeof(calls) / sizeof(calls[0]); i++) {
        t->row = calls[i].name;
        sigset_t block, before;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        sigprocmask(SIG_BLOCK, &block, &before);
        seen = 0;
        killer = 0;
        memset(seen_regs, 0, sizeof(seen_regs));
        long r = calls[i].call();
        sigprocmask(SIG_BLOCK, &block, NULL);
        if (killer > 0) {
            kill(killer, SIGKILL);
            while (waitpid(killer, NULL, 0) < 0 && errno == EINTR)
                ;
        }
        XT_EXPECT_EQ(t, r, 4); // EINTR
        XT_ASSERT(t, seen);
        expect_loaded(t, seen_regs);
        sigprocmask(SIG_SETMASK, &before, NULL);
    }
    t->row = NULL;
    // Drop what the killer left pending before the old action is back.
    signal(SIGUSR1, SIG_IGN);
    sigaction(SIGUSR1, &old, NULL);
    close(regs_pipe[0]);
    close(regs_pipe[1]);
}

XTEST_SUITE(syscall_regs,
    XTEST_CASE(syscall_regs_signal));
