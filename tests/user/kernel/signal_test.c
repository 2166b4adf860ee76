// Signals as a real handler sees them: the record and context it is
// given, the mask while it runs and after it returns, queued real-time
// signals against coalesced standard ones, the alternate stack, one-shot
// handlers, a fault's signal with its address, and the records of every
// sender with nothing past their fields.
#define _GNU_SOURCE
#include <xtest.h>

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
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

// Every sender's record, seen on an alternate stack filled with 0xa5
// before each signal and in a buffer filled so for sigwaitinfo: the fields
// its code defines, and zeros after them to the end of the 128 bytes. No
// byte is left as it was, nor comes from the kernel.
static unsigned char tail_stack[16384];
static unsigned char tail_seen[128];
static volatile int tail_hits;
static sigjmp_buf tail_jump;

static void tail_record(int sig, siginfo_t *info, void *ctx) {
    memcpy(tail_seen, info, sizeof(tail_seen));
    tail_hits++;
    if (sig == SIGSEGV)
        siglongjmp(tail_jump, 1);
}

static timer_t tail_timer;
static char *tail_ro;
static int tail_pipe[2];

static void send_kill(int sig) { kill(getpid(), sig); }
static void send_tkill(int sig) { syscall(SYS_tkill, (int)syscall(SYS_gettid), sig); }
static void send_tgkill(int sig) { syscall(SYS_tgkill, getpid(), (int)syscall(SYS_gettid), sig); }
static void send_queue(int sig) { sigqueue(getpid(), sig, (union sigval){ .sival_int = 77 }); }
static void send_timer(int sig) {
    struct sigevent ev = { .sigev_notify = SIGEV_SIGNAL, .sigev_signo = sig,
                           .sigev_value.sival_int = 55 };
    if (timer_create(CLOCK_MONOTONIC, &ev, &tail_timer))
        return;
    struct itimerspec once = { { 0, 0 }, { 0, 1000000 } };
    timer_settime(tail_timer, 0, &once, NULL);
}
static void send_fault(int sig) {
    if (!sigsetjmp(tail_jump, 1))
        *(volatile char *)tail_ro = 1;
}
static void send_child(int sig) {
    if (fork() == 0)
        _exit(3);
}
static void send_io(int sig) {
    fcntl(tail_pipe[0], F_SETSIG, sig == SIGIO ? 0 : sig);
    write(tail_pipe[1], "x", 1);
    char c;
    read(tail_pipe[0], &c, 1);
}

static int tail_first_set(const unsigned char *rec, int from) {
    for (int i = from; i < 128; i++)
        if (rec[i])
            return i;
    return -1;
}

static void signal_record_tails(struct xtest *t) {
    const struct {
        const char *sender;
        int sig, code, end; // the record's fields end at byte end
        void (*send)(int sig);
    } rows[] = {
        { "kill", SIGUSR1, SI_USER, 20, send_kill },
        { "tkill", SIGUSR1, SI_TKILL, 20, send_tkill },
        { "tgkill", SIGUSR2, SI_TKILL, 20, send_tgkill },
        { "rt_sigqueueinfo", SIGRTMIN, SI_QUEUE, 24, send_queue },
        { "timer", SIGRTMIN + 1, SI_TIMER, 24, send_timer },
        { "fault", SIGSEGV, SEGV_ACCERR, 16, send_fault },
        { "child status", SIGCHLD, CLD_EXITED, 32, send_child },
        { "I/O signal", SIGRTMIN + 2, POLL_IN, 20, send_io },
        { "I/O default", SIGIO, SI_KERNEL, 20, send_io },
    };
    tail_ro = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, tail_ro != MAP_FAILED);
    XT_ASSERT(t, pipe(tail_pipe) == 0);
    fcntl(tail_pipe[0], F_SETOWN, getpid());
    fcntl(tail_pipe[0], F_SETFL, O_ASYNC | O_NONBLOCK);
    stack_t ss = { .ss_sp = tail_stack, .ss_size = sizeof(tail_stack), .ss_flags = 0 };
    XT_ASSERT(t, sigaltstack(&ss, NULL) == 0);
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].sender;
        struct sigaction sa = { 0 }, old;
        sa.sa_sigaction = tail_record;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(rows[i].sig, &sa, &old);
        // Blocked until the wait below; a fault cannot be held back.
        sigset_t block, wait_mask;
        sigemptyset(&block);
        if (rows[i].sig != SIGSEGV)
            sigaddset(&block, rows[i].sig);
        sigprocmask(SIG_BLOCK, &block, &wait_mask);
        tail_hits = 0;
        memset(tail_stack, 0xa5, sizeof(tail_stack));
        memset(tail_seen, 0, sizeof(tail_seen));
        rows[i].send(rows[i].sig);
        while (!tail_hits)
            sigsuspend(&wait_mask);
        sigprocmask(SIG_SETMASK, &wait_mask, NULL);
        sigaction(rows[i].sig, &old, NULL);
        siginfo_t *got = (siginfo_t *)tail_seen;
        XT_EXPECT_EQ(t, got->si_signo, rows[i].sig);
        XT_EXPECT_EQ(t, got->si_code, rows[i].code);
        XT_EXPECT_EQ(t, tail_first_set(tail_seen, rows[i].end), -1);
    }
    // Taken by sigwaitinfo into a filled buffer.
    static const struct { const char *sender; void (*send)(int sig); } waits[] = {
        { "tkill, waited for", send_tkill },
        { "kill, waited for", send_kill },
    };
    for (size_t i = 0; i < sizeof(waits) / sizeof(waits[0]); i++) {
        t->row = waits[i].sender;
        sigset_t set, old;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigprocmask(SIG_BLOCK, &set, &old);
        waits[i].send(SIGUSR1);
        siginfo_t si;
        memset(&si, 0xa5, sizeof(si));
        XT_EXPECT_EQ(t, sigwaitinfo(&set, &si), SIGUSR1);
        XT_EXPECT_EQ(t, si.si_pid, getpid());
        XT_EXPECT_EQ(t, tail_first_set((const unsigned char *)&si, 20), -1);
        sigprocmask(SIG_SETMASK, &old, NULL);
    }
    t->row = NULL;
    timer_delete(tail_timer);
    stack_t off = { .ss_flags = SS_DISABLE };
    sigaltstack(&off, NULL);
    while (waitpid(-1, NULL, WNOHANG) > 0)
        ;
    close(tail_pipe[0]);
    close(tail_pipe[1]);
    munmap(tail_ro, 4096);
}

XTEST_SUITE(signal_user,
    XTEST_CASE(signal_handler_record),
    XTEST_CASE(signal_queueing),
    XTEST_CASE(signal_altstack_oneshot),
    XTEST_CASE(signal_fault_record),
    XTEST_CASE(signal_record_tails));
