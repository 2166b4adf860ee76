// Signals as a real handler sees them: the record and context it is
// given, the mask while it runs and after it returns, queued real-time
// signals against coalesced standard ones, the alternate stack, one-shot
// handlers, and a fault's signal with its address.
#include <xtest.h>

#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

static volatile int hits;
static siginfo_t got_info;
static sigset_t mask_inside;
static volatile uintptr_t sp_inside;
static volatile int ctx_seen;

static void record(int sig, siginfo_t *info, void *ctx) {
    hits++;
    got_info = *info;
    sigprocmask(SIG_SETMASK, NULL, &mask_inside);
    int local;
    sp_inside = (uintptr_t)&local;
    ctx_seen = ctx != NULL;
}

static void install(int sig, int flags, int extra_blocked) {
    struct sigaction sa = { 0 };
    sa.sa_sigaction = record;
    sa.sa_flags = SA_SIGINFO | flags;
    sigemptyset(&sa.sa_mask);
    if (extra_blocked)
        sigaddset(&sa.sa_mask, extra_blocked);
    sigaction(sig, &sa, NULL);
    hits = 0;
}

// kill from this process: the record names the sender; while the handler
// runs the signal and sa_mask are blocked, afterwards the old mask is back.
static void signal_handler_record(struct xtest *t) {
    install(SIGUSR1, 0, SIGUSR2);
    sigset_t before;
    sigprocmask(SIG_SETMASK, NULL, &before);
    XT_EXPECT_OK(t, kill(getpid(), SIGUSR1));
    XT_ASSERT(t, hits == 1);
    XT_EXPECT_EQ(t, got_info.si_signo, SIGUSR1);
    XT_EXPECT_EQ(t, got_info.si_code, SI_USER);
    XT_EXPECT_EQ(t, got_info.si_pid, getpid());
    XT_EXPECT_EQ(t, got_info.si_uid, getuid());
    XT_EXPECT(t, ctx_seen);
    XT_EXPECT(t, sigismember(&mask_inside, SIGUSR1) && sigismember(&mask_inside, SIGUSR2));
    sigset_t after;
    sigprocmask(SIG_SETMASK, NULL, &after);
    XT_EXPECT(t, !sigismember(&after, SIGUSR1) && !sigismember(&after, SIGUSR2));

    // SA_NODEFER leaves the signal itself open inside.
    install(SIGUSR1, SA_NODEFER, 0);
    raise(SIGUSR1);
    XT_EXPECT(t, hits == 1 && !sigismember(&mask_inside, SIGUSR1));
    signal(SIGUSR1, SIG_DFL);
}

// While blocked, three real-time signals queue with their values and two
// standard ones become one; unblocking delivers them, lowest number first.
// Each handler blocks both signals, so that one ends before the next is
// taken (else each next one would run inside the previous handler first).
static volatile int rt_values[8], rt_count;
static void rt_record(int sig, siginfo_t *info, void *ctx) {
    if (rt_count < 8)
        rt_values[rt_count++] = sig == SIGUSR2 ? -1 : info->si_value.sival_int;
}

static void signal_queueing(struct xtest *t) {
    struct sigaction sa = { 0 };
    sa.sa_sigaction = rt_record;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGRTMIN);
    sigaddset(&sa.sa_mask, SIGUSR2);
    sigaction(SIGRTMIN, &sa, NULL);
    sigaction(SIGUSR2, &sa, NULL);
    rt_count = 0;
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGRTMIN);
    sigaddset(&block, SIGUSR2);
    sigprocmask(SIG_BLOCK, &block, &old);
    for (int v = 1; v <= 3; v++)
        XT_EXPECT_OK(t, sigqueue(getpid(), SIGRTMIN, (union sigval){ .sival_int = v * 10 }));
    kill(getpid(), SIGUSR2);
    kill(getpid(), SIGUSR2);
    sigset_t pending;
    sigpending(&pending);
    XT_EXPECT(t, sigismember(&pending, SIGRTMIN) && sigismember(&pending, SIGUSR2));
    XT_EXPECT_EQ(t, rt_count, 0);
    sigprocmask(SIG_SETMASK, &old, NULL);
    XT_ASSERT(t, rt_count == 4);
    XT_EXPECT_EQ(t, rt_values[0], -1); // SIGUSR2 (12) before SIGRTMIN
    XT_EXPECT(t, rt_values[1] == 10 && rt_values[2] == 20 && rt_values[3] == 30);
    signal(SIGRTMIN, SIG_DFL);
    signal(SIGUSR2, SIG_DFL);
}

// SA_ONSTACK runs the handler on the alternate stack; SA_RESETHAND makes
// the handler one-shot.
static void signal_altstack_oneshot(struct xtest *t) {
    static char alt[16384];
    stack_t ss = { .ss_sp = alt, .ss_size = sizeof(alt), .ss_flags = 0 };
    XT_EXPECT_OK(t, sigaltstack(&ss, NULL));
    install(SIGUSR1, SA_ONSTACK | SA_RESETHAND, 0);
    raise(SIGUSR1);
    XT_ASSERT(t, hits == 1);
    XT_EXPECT(t, sp_inside >= (uintptr_t)alt && sp_inside < (uintptr_t)alt + sizeof(alt));
    struct sigaction now;
    sigaction(SIGUSR1, NULL, &now);
    XT_EXPECT(t, now.sa_handler == SIG_DFL);
    stack_t off = { .ss_flags = SS_DISABLE };
    XT_EXPECT_OK(t, sigaltstack(&off, NULL));
    // A stack below the minimum is refused.
    stack_t tiny = { .ss_sp = alt, .ss_size = 256, .ss_flags = 0 };
    XT_EXPECT_ERRNO(t, sigaltstack(&tiny, NULL), ENOMEM);
}

// A store to an unmapped page and to a read-only page: SIGSEGV with the
// address and the kind of fault.
static sigjmp_buf fault_jump;
static void fault_record(int sig, siginfo_t *info, void *ctx) {
    got_info = *info;
    siglongjmp(fault_jump, 1);
}

static void signal_fault_record(struct xtest *t) {
    struct sigaction sa = { 0 };
    sa.sa_sigaction = fault_record;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, NULL);
    char *ro = mmap(NULL, 8192, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, ro != MAP_FAILED);
    munmap(ro + 4096, 4096);
    static const struct { const char *what; int off, code; } rows[] = {
        { "read-only page", 16, SEGV_ACCERR },
        { "unmapped page", 4096 + 32, SEGV_MAPERR },
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        memset(&got_info, 0, sizeof(got_info));
        if (!sigsetjmp(fault_jump, 1))
            *(volatile char *)(ro + rows[i].off) = 1;
        XT_EXPECT_EQ(t, got_info.si_signo, SIGSEGV);
        XT_EXPECT_EQ(t, got_info.si_code, rows[i].code);
        XT_EXPECT(t, got_info.si_addr == ro + rows[i].off);
    }
    t->row = NULL;
    munmap(ro, 4096);
    signal(SIGSEGV, SIG_DFL);
}

XTEST_SUITE(signal_user,
    XTEST_CASE(signal_handler_record),
    XTEST_CASE(signal_queueing),
    XTEST_CASE(signal_altstack_oneshot),
    XTEST_CASE(signal_fault_record));
