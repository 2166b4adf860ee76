// Every system-call number, and a few past the end of the table, called
// with hostile arguments from a fixed seed: zero, -1, small numbers, flag
// bits, huge lengths, negative counts, good and bad descriptors, NULL and
// near-NULL, kernel addresses, and addresses inside a scratch area of our
// own: page-aligned and not, at the end of a mapping (an unmapped page
// follows), in a read-only page, strings and structures with random
// contents. Each number runs in forked children under resource limits, a
// timer per call and a watchdog, first as an unprivileged user, then as
// root in a private mount namespace with its root in a scratch tmpfs. A
// call that ends its child just costs a new child, which goes on with the
// next round.
//
// Passing means: every child ended (exit or signal, none outlived the
// watchdog's SIGKILL) and the kernel log shows no report (oops, BUG,
// warning, lock report, bad page) after any number; the boot's console is
// checked for the same reports.
//
// Arguments are a pure function of (pass, number, round): with the boot
// word "fuzz_trace=1" every call is printed before it is made, so a report
// can be pinned to its arguments.
#define _GNU_SOURCE
#include <xtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define NR_SYSCALLS 327
#define FUZZ_SEED 0x5eed2026u
// Calls per number and pass.
#define ROUNDS 64
// Then sequences of calls of any number in one process, so that calls
// meet the descriptors, mappings and other state the earlier ones left.
#define NR_MIXED 0x10000
#define MIXED_ROUNDS 4096
#define MIXED_RUN 128
// And as many in threads of one process, racing one another.
#define NR_THREADS 0x10001
#define THREAD_RUN 128
static unsigned rounds_per_nr = ROUNDS, rounds_mixed = MIXED_ROUNDS;

static unsigned job_rounds(unsigned long job) {
    return job == NR_MIXED || job == NR_THREADS ? rounds_mixed : rounds_per_nr;
}

// Rounds one child runs at most; 0: all.
static unsigned job_run(unsigned long job) {
    return job == NR_MIXED ? MIXED_RUN : job == NR_THREADS ? THREAD_RUN : 0;
}

// Each call's own timer: a blocking call returns with EINTR after it.
#define CALL_TIMER_US 2000
// The watchdog looks every tick: a child whose rounds did not move on for
// WATCHDOG_TICKS of them is killed, and must end within five times as many.
#define WATCHDOG_TICK_US 50000
#define WATCHDOG_TICKS 4

#define NOBODY 65534

// The scratch area at a fixed address, so that the arguments are the same
// on every run: random words, strings, plausible structures, a page whose
// last bytes are an unterminated name, an unmapped page, a read-only page.
// It lies below where the free-area search places mappings (0x30000000 up).
#define SCRATCH ((char *)0x28000000)
#define PAGE 4096
#define SCR_RANDOM (SCRATCH)
#define SCR_STRUCTS (SCRATCH + PAGE)
#define SCR_STRINGS (SCRATCH + 2 * PAGE)
#define SCR_TAIL (SCRATCH + 3 * PAGE)
#define SCR_END (SCRATCH + 4 * PAGE)
#define SCR_HOLE (SCRATCH + 4 * PAGE)
#define SCR_RO (SCRATCH + 5 * PAGE)
#define SCR_PAGES 6

// State the children leave for the parent: the next round to run, and the
// call being made (for the watchdog's report).
struct fuzz_shared {
    volatile unsigned next;
    volatile unsigned long nr;
    volatile unsigned long args[6];
};
static struct fuzz_shared *shared;

enum fuzz_pass { PASS_USER, PASS_ROOT };

struct fuzz_ctx {
    enum fuzz_pass pass;
    const char *dir;      // the scratch tmpfs
    char null_path[48];   // /dev/null beside it
    int trace_fd;         // -1 unless tracing
    unsigned children, signalled, watchdog, calls;
};

// Descriptors the children inherit, at fixed numbers from 3 on.
enum {
    FD_FILE = 3, FD_DIR, FD_PIPE_R, FD_PIPE_W, FD_ZERO, FD_EVENT, FD_EPOLL, FD_TIMER,
    FD_SIGNAL, FD_PTY_M, FD_PTY_S, FD_PROC, FD_LAST = FD_PROC
};

// ---- random numbers ----

static __thread uint32_t rng_state;

static uint32_t rng(void) {
    uint32_t x = rng_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return rng_state = x;
}

static uint32_t fuzz_seed = FUZZ_SEED;

static void rng_seed(unsigned pass, unsigned nr, unsigned round) {
    uint32_t h = fuzz_seed ^ (pass << 30) ^ (nr << 12) ^ round;
    h ^= h >> 16;
    h *= 0x7feb352d;
    h ^= h >> 15;
    h *= 0x846ca68b;
    h ^= h >> 16;
    rng_state = h ? h : 1;
}

#define PICK(a) (a)[rng() % (sizeof(a) / sizeof((a)[0]))]

// ---- the scratch area ----

// Names the path calls find (or not) in the scratch directory; the long
// ones are past NAME_MAX and PATH_MAX.
static const char *const fuzz_names[] = {
    "", ".", "..", "/", "f", "d", "d/", "d/x", "f/", "n", "l", "loop", "p", "s", "x", "/f",
    "/proc", "tmpfs", "proc", "ramfs", "devpts", "sysfs", "mode=0777", "size=1k",
};
static unsigned long name_addr[sizeof(fuzz_names) / sizeof(fuzz_names[0]) + 2];

static void strings_fill(void) {
    char *p = SCR_STRINGS;
    unsigned i;
    for (i = 0; i < sizeof(fuzz_names) / sizeof(fuzz_names[0]); i++) {
        name_addr[i] = (unsigned long)p;
        size_t len = strlen(fuzz_names[i]) + 1;
        memcpy(p, fuzz_names[i], len);
        p += len;
    }
    // 300 characters: too long a component.
    name_addr[i++] = (unsigned long)p;
    memset(p, 'a', 300);
    p[300] = '\0';
    p += 301;
    // From the second quarter of the page into the next: a path of 5000
    // characters.
    p = SCR_STRINGS + 1024;
    name_addr[i] = (unsigned long)p;
    for (char *q = p; q < p + 5000; q++)
        *q = (q - p) % 8 == 7 ? '/' : 'b';
    p[5000] = '\0';
}

static void scratch_fill(void) {
    uint32_t *w = (uint32_t *)SCR_RANDOM;
    for (unsigned i = 0; i < PAGE / 4; i++)
        w[i] = rng();
    // Structures: words that are small numbers, lengths and pointers into
    // the scratch area, as iovecs, time values and ids would hold.
    w = (uint32_t *)SCR_STRUCTS;
    for (unsigned i = 0; i < 256; i++) {
        uint32_t r = rng();
        switch (r & 3) {
        case 0: w[i] = (r >> 8) & 63; break;
        case 1: w[i] = (uint32_t)(uintptr_t)SCRATCH + ((r >> 8) % (4 * PAGE)); break;
        case 2: w[i] = (r >> 8) & 0xffff; break;
        default: w[i] = r; break;
        }
    }
    strings_fill();
    // The end of the mapping: a name without its terminating zero.
    memset(SCR_END - 64, 'z', 64);
}

static void scratch_map(struct xtest *t) {
    void *p = mmap(SCRATCH, SCR_PAGES * PAGE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    XT_ASSERT(t, p == SCRATCH);
    XT_EXPECT_OK(t, munmap(SCR_HOLE, PAGE));
    memset(SCR_RO, 0x5a, PAGE);
    XT_EXPECT_OK(t, mprotect(SCR_RO, PAGE, PROT_READ));
}

// ---- arguments ----

static unsigned long arg_address(void) {
    static const unsigned long offsets[] = { 0, 1, 2, 3, 4, 8, 64, 4095, 4096, 4097 };
    unsigned r = rng() % 8;
    switch (r) {
    case 0: return (unsigned long)SCR_RANDOM + PICK(offsets);
    case 1: return (unsigned long)SCR_STRUCTS + (rng() % 64) * 4;
    case 2: return (unsigned long)SCRATCH + rng() % (4 * PAGE);
    case 3: {
        static const unsigned long back[] = { 1, 2, 3, 4, 8, 16, 64, 256, 4095 };
        return (unsigned long)SCR_END - PICK(back);
    }
    case 4: return (unsigned long)SCR_HOLE + (rng() & 0xfff);
    case 5: return (unsigned long)SCR_RO + PICK(offsets) % PAGE;
    default: return (unsigned long)SCRATCH + (rng() % 4) * PAGE;
    }
}

static unsigned long vdso_base;

// Values the kernel handed back (descriptors, ids, addresses), offered to
// later calls of the same process.
static unsigned long results[16];
static unsigned results_n;

static unsigned long arg_pick(void) {
    static const unsigned long special[] = {
        0, 1, 2, (unsigned long)-1, (unsigned long)-2, 0x7fffffff, 0x80000000, 0xffff, 0x10000,
        4095, 4096, 4097, 0x7fffffffUL - 4095,
    };
    static const unsigned long kernel[] = {
        0xc0000000, 0xc0001000, 0xc0000003, 0xc0400000, 0xd0000000, 0xe0000000, 0xfffff000,
        0xffffffff, 0xfffffffc, 0xbfffe000, 0xbffffffc, 0xbfffffff,
    };
    static const unsigned long near_null[] = { 0, 1, 4, 0x10, 0x100, 0xffc, 0xfff, 0x1000 };
    static const unsigned long huge[] = {
        0x7ffff000, 0xfffff000, 0xfffffff0, 0x40000000, 0x10000000, 0x00100001,
    };
    static const unsigned long negative[] = {
        (unsigned long)-1, (unsigned long)-2, (unsigned long)-4096, 0x80000001, 0x80000000,
    };
    static const unsigned long fds[] = {
        0, 1, 2, FD_FILE, FD_DIR, FD_PIPE_R, FD_PIPE_W, FD_ZERO, FD_EVENT, FD_EPOLL, FD_TIMER,
        FD_SIGNAL, FD_PTY_M, FD_PTY_S, FD_PROC, 63, 64, 1023, 1024, 65536,
        (unsigned long)-100 /* the working directory */, (unsigned long)-1,
    };
    switch (rng() % 14) {
    case 13:
        // A value from before: one the kernel returned, or a word that
        // it (or the random fill) left in the scratch area.
        if (results_n && rng() & 1)
            return results[rng() % (results_n < 16 ? results_n : 16)];
        return ((uint32_t *)SCRATCH)[rng() % PAGE];
    case 0: return rng() % 8;
    case 1: return rng() % 65;
    case 2: return PICK(special);
    case 3: return PICK(fds);
    case 4: case 5: return arg_address();
    case 6: return name_addr[rng() % (sizeof(name_addr) / sizeof(name_addr[0]))];
    case 7:
        // The kernel's own pages mapped into user space: the system page
        // (in the list) and the vDSO.
        if (vdso_base && rng() % 4 == 0)
            return vdso_base + (rng() % 4) * 0x800;
        return PICK(kernel);
    case 8: return PICK(near_null);
    case 9: return PICK(huge);
    case 10: return PICK(negative);
    case 11: {
        unsigned long bits = 1UL << (rng() % 32);
        return rng() & 1 ? bits : bits | (rng() & rng());
    }
    default: return rng();
    }
}

// Process ids that reach no process but the child's own: with the root's
// privilege a random one would signal, renice or reschedule the test
// itself, its init or the kernel's threads.
static unsigned long arg_own_pid(void) {
    long self = getpid();
    static const long other[] = { 0, 0x7ffffffe, -0x7ffffffe, 32767 };
    switch (rng() % 3) {
    case 0: return self;
    case 1: return -self;
    default: return PICK(other);
    }
}

// Requests the inherited terminals, pipes and files answer to, and
// numbers built like requests (direction, size, type, number), so that
// ioctl reaches the drivers' handlers and not only their refusal.
static unsigned long arg_ioctl_cmd(void) {
    static const unsigned long known[] = {
        FIONREAD, FIONBIO, FIOCLEX, FIONCLEX, FIOASYNC, FIOQSIZE, TCGETS, TCSETS, TCSETSW,
        TCSETSF, TCGETA, TCSETA, TCSETAW, TCSETAF, TCSBRK, TCSBRKP, TCXONC, TCFLSH, TIOCGWINSZ,
        TIOCSWINSZ, TIOCSCTTY, TIOCNOTTY, TIOCSTI, TIOCGPGRP, TIOCSPGRP, TIOCOUTQ, TIOCMGET,
        TIOCMSET, TIOCMBIS, TIOCGSID, TIOCEXCL, TIOCNXCL, TIOCGEXCL, TIOCGSERIAL, TIOCSSERIAL,
        TIOCPKT, TIOCGPKT, TIOCSETD, TIOCGETD, TIOCSBRK, TIOCCBRK, TIOCGPTN, TIOCSPTLCK,
        TIOCGPTLCK, TIOCSIG, TIOCGDEV, TIOCVHANGUP, TIOCSERGETLSR, TIOCSERCONFIG, TIOCMIWAIT,
        TIOCGICOUNT, TIOCGLCKTRMIOS, TIOCSLCKTRMIOS, TIOCGSOFTCAR, TIOCSSOFTCAR,
        TIOCGETP, TIOCSETP, TIOCGETC, TIOCSETC, TIOCGLTC, TIOCSLTC,
    };
    static const char types[] = { 't', 'T', 'f', 'p', 'S', 'R', 0 };
    switch (rng() % 3) {
    case 0: return PICK(known);
    case 1:
        return (unsigned long)(rng() & 3) << 30 | (rng() % 512) << 16 |
               (unsigned long)(unsigned char)PICK(types) << 8 | rng() % 128;
    default: return arg_pick();
    }
}

static unsigned long arg_fcntl_cmd(void) {
    static const unsigned long high[] = { 1024, 1025, 1026, 1030, 1031, 1032 };
    return rng() & 1 ? rng() % 48 : PICK(high);
}

static void args_make(const struct fuzz_ctx *c, unsigned nr, unsigned long *a) {
    for (int i = 0; i < 6; i++)
        a[i] = arg_pick();
    switch (nr) {
    case SYS_ioctl:
        a[1] = arg_ioctl_cmd();
        // As root this would send every console write, the test's own
        // results among them, to the pseudo-terminal.
        if (c->pass == PASS_ROOT && a[1] == TIOCCONS)
            a[1] = TIOCGSID;
        break;
    case SYS_fcntl:
    case SYS_fcntl64:
        a[1] = arg_fcntl_cmd();
        break;
    }
    if (c->pass != PASS_ROOT)
        return;
    switch (nr) {
    case SYS_kill:
    case SYS_tkill:
    case SYS_rt_sigqueueinfo:
    case SYS_sched_setparam:
    case SYS_sched_setscheduler:
    case SYS_sched_setaffinity:
        a[0] = arg_own_pid();
        break;
    case SYS_tgkill:
    case SYS_rt_tgsigqueueinfo:
        a[0] = arg_own_pid();
        a[1] = arg_own_pid();
        break;
    case SYS_setpriority:
        // "who" 0 with PRIO_USER is every process of root.
        a[1] = arg_own_pid();
        if (a[0] == PRIO_USER && a[1] == 0)
            a[1] = getpid();
        break;
    case SYS_reboot:
        // Never the magic number: the call would end the boot.
        if (a[0] == 0xfee1dead)
            a[0] = 0;
        break;
    }
}

// ---- making the call ----

static long fuzz_call(unsigned long nr, const unsigned long *a) {
    register unsigned long r0 __asm__("r0") = nr;
    register unsigned long r3 __asm__("r3") = a[0];
    register unsigned long r4 __asm__("r4") = a[1];
    register unsigned long r5 __asm__("r5") = a[2];
    register unsigned long r6 __asm__("r6") = a[3];
    register unsigned long r7 __asm__("r7") = a[4];
    register unsigned long r8 __asm__("r8") = a[5];
    __asm__ volatile("sc\n\tbns+ 1f\n\tneg %1, %1\n1:"
                     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                     :
                     : "memory", "cr0", "r9", "r10", "r11", "r12", "ctr", "xer");
    return (long)r3;
}

// fork, vfork and clone: the new process (or thread, sharing our memory
// and perhaps a random stack) exits before it touches the stack.
static long fuzz_call_spawn(unsigned long nr, const unsigned long *a) {
    register unsigned long r0 __asm__("r0") = nr;
    register unsigned long r3 __asm__("r3") = a[0];
    register unsigned long r4 __asm__("r4") = a[1];
    register unsigned long r5 __asm__("r5") = a[2];
    register unsigned long r6 __asm__("r6") = a[3];
    register unsigned long r7 __asm__("r7") = a[4];
    register unsigned long r8 __asm__("r8") = a[5];
    __asm__ volatile("sc\n\t"
                     "bns+ 1f\n\t"
                     "neg %1, %1\n\t"
                     "b 2f\n"
                     "1:\tcmpwi %1, 0\n\t"
                     "bne 2f\n\t"
                     "li 0, 1\n\t"
                     "sc\n"
                     "2:"
                     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                     :
                     : "memory", "cr0", "r9", "r10", "r11", "r12", "ctr", "xer");
    return (long)r3;
}

// sigreturn and rt_sigreturn take their frame from the stack pointer: it
// points into the scratch area for the call.
static long fuzz_call_frame(unsigned long nr, unsigned long sp) {
    register unsigned long r0 __asm__("r0") = nr;
    register unsigned long r3 __asm__("r3") = sp;
    __asm__ volatile("mr 14, 1\n\t"
                     "mr 1, %1\n\t"
                     "sc\n\t"
                     "mr 1, 14\n\t"
                     "bns+ 1f\n\t"
                     "neg %1, %1\n1:"
                     : "+r"(r0), "+r"(r3)
                     :
                     : "memory", "cr0", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11",
                       "r12", "r14", "ctr", "xer");
    return (long)r3;
}

// Calls left out of a pass, and why.
static int call_skipped(enum fuzz_pass pass, unsigned nr) {
    // The binary sysctl call would write random values into any setting
    // as root: the console level, the panic and memory-reserve settings.
    // Its parsing is fuzzed by the unprivileged pass.
    if (pass == PASS_ROOT && nr == SYS__sysctl)
        return 1;
    return 0;
}

// ---- the child ----

static void alarm_handler(int sig) { (void)sig; }

static void child_signals(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = alarm_handler; // no SA_RESTART: a blocked call returns
    sigaction(SIGALRM, &sa, NULL);
    sa.sa_handler = SIG_IGN;
    // Writes past the file-size limit and to a closed pipe fail instead.
    sigaction(SIGXFSZ, &sa, NULL);
    sigaction(SIGPIPE, &sa, NULL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
}

static void child_limits(void) {
    static const struct { int res; rlim_t max; } limits[] = {
        { RLIMIT_CPU, 2 },
        { RLIMIT_AS, 24 << 20 },
        { RLIMIT_NPROC, 16 },
        { RLIMIT_NOFILE, 64 },
        { RLIMIT_FSIZE, 256 << 10 },
        { RLIMIT_MEMLOCK, 64 << 10 },
        { RLIMIT_SIGPENDING, 64 },
        { RLIMIT_MSGQUEUE, 64 << 10 },
        { RLIMIT_CORE, 0 },
    };
    for (size_t i = 0; i < sizeof(limits) / sizeof(limits[0]); i++) {
        struct rlimit r = { limits[i].max, limits[i].max };
        setrlimit(limits[i].res, &r);
    }
}

static void trace_call(const struct fuzz_ctx *c, unsigned nr, unsigned round,
                       const unsigned long *a) {
    dprintf(c->trace_fd, "fuzz: %s %u/%u %lx %lx %lx %lx %lx %lx\n",
            c->pass == PASS_ROOT ? "root" : "user", nr, round, a[0], a[1], a[2], a[3], a[4],
            a[5]);
}

static void timer_arm(long us) {
    struct itimerval it = { { 0, 0 }, { us / 1000000, us % 1000000 } };
    setitimer(ITIMER_REAL, &it, NULL);
}


static void result_note(long r) {
    if ((r > 2 && r < 0x100000) || ((unsigned long)r >= 0x10000000 && (unsigned long)r < 0xc0000000))
        results[results_n++ % 16] = (unsigned long)r;
}

static int call_often_fatal(unsigned long nr) {
    switch (nr) {
    case SYS_exit:
    case SYS_exit_group:
    case SYS_sigreturn:
    case SYS_rt_sigreturn:
    case SYS_swapcontext:
    case SYS_kill:
    case SYS_tkill:
    case SYS_tgkill:
    case SYS_rt_sigqueueinfo:
    case SYS_rt_tgsigqueueinfo:
    case SYS_munmap:
    case SYS_mremap:
    case SYS_mprotect:
    case SYS_mmap:
    case SYS_mmap2:
    case SYS_setrlimit:
    case SYS_prctl:
        return 1;
    }
    return 0;
}

// One call of a job's round: the number (drawn for the sequences), its
// arguments, the call, and the child's signal state put back.
static void fuzz_one(const struct fuzz_ctx *c, unsigned long job, unsigned round) {
    unsigned long a[6], nr = job;
    rng_seed(c->pass, job, round);
    if (job == NR_MIXED || job == NR_THREADS) {
        nr = rng() % NR_SYSCALLS;
        // Calls that usually end the process come a quarter as often, so
        // that sequences grow long.
        if (call_often_fatal(nr) && rng() % 4)
            nr = rng() % NR_SYSCALLS;
        if (call_skipped(c->pass, nr))
            nr = SYS_getpid;
        // What earlier calls wrote to the scratch area stays for a while.
        if (rng() % 8 == 0)
            scratch_fill();
    } else {
        scratch_fill();
    }
    shared->nr = nr;
    args_make(c, nr, a);
    for (int i = 0; i < 6; i++)
        shared->args[i] = a[i];
    if (c->trace_fd >= 0)
        trace_call(c, nr, round, a);
    long r;
    switch (nr) {
    case SYS_fork:
    case SYS_vfork:
    case SYS_clone:
        r = fuzz_call_spawn(nr, a);
        break;
    case SYS_sigreturn:
    case SYS_rt_sigreturn:
        r = fuzz_call_frame(nr, arg_address() & ~15UL);
        break;
    default:
        r = fuzz_call(nr, a);
        break;
    }
    result_note(r);
    child_signals();
}

// The threaded sequences: workers share the rounds, descriptors and
// memory; the first thread only interrupts their blocked calls every
// timer period, as the per-call timer does for a lone thread.
#define WORKERS 3
static volatile int worker_tid[WORKERS];
static volatile int workers_left;
static const struct fuzz_ctx *worker_ctx;
static unsigned worker_end;

static void *worker(void *arg) {
    worker_tid[(int)(intptr_t)arg] = syscall(SYS_gettid);
    child_signals();
    unsigned round;
    while ((round = __atomic_fetch_add(&shared->next, 1, __ATOMIC_RELAXED)) < worker_end)
        fuzz_one(worker_ctx, NR_THREADS, round);
    __atomic_fetch_sub(&workers_left, 1, __ATOMIC_RELAXED);
    return NULL;
}

static __attribute__((noreturn)) void threads_run(const struct fuzz_ctx *c, unsigned end) {
    worker_ctx = c;
    worker_end = end;
    workers_left = WORKERS;
    for (int i = 0; i < WORKERS; i++) {
        pthread_t th;
        if (pthread_create(&th, NULL, worker, (void *)(intptr_t)i))
            workers_left--;
    }
    // After the last round, a moment for calls still running; a worker
    // that left by exit never reports.
    unsigned grace = 0;
    struct timespec tick = { 0, CALL_TIMER_US * 1000 };
    while (workers_left > 0 && grace < 50) {
        nanosleep(&tick, NULL);
        if (shared->next >= end)
            grace++;
        for (int i = 0; i < WORKERS; i++)
            if (worker_tid[i])
                syscall(SYS_tgkill, getpid(), worker_tid[i], SIGALRM);
    }
    syscall(SYS_exit_group, 0);
    _exit(0);
}

static __attribute__((noreturn)) void child_run(const struct fuzz_ctx *c, unsigned nr) {
    // Its own session and process group: no terminal to hang up, and
    // signals to the group stay in it.
    setsid();
    if (c->trace_fd >= 0)
        dup2(1, c->trace_fd);
    int null = open(c->null_path, O_RDWR);
    if (null < 0)
        _exit(119);
    for (int fd = 0; fd < 3; fd++)
        dup2(null, fd);
    close(null);
    if (c->pass == PASS_ROOT) {
        // Mounts, unmounts, pivot_root and chroot act on a private copy of
        // the mount tree whose root is the scratch tmpfs.
        if (unshare(CLONE_NEWNS) || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) ||
            chroot(c->dir) || chdir("/"))
            _exit(120);
    } else {
        if (chdir(c->dir) || setgroups(0, NULL) || setresgid(NOBODY, NOBODY, NOBODY) ||
            setresuid(NOBODY, NOBODY, NOBODY))
            _exit(121);
    }
    child_limits();
    child_signals();

    unsigned start = shared->next, end = job_rounds(nr);
    if (job_run(nr) && end > start - start % job_run(nr) + job_run(nr))
        end = start - start % job_run(nr) + job_run(nr);
    if (nr == NR_THREADS)
        threads_run(c, end);
    unsigned round;
    while ((round = shared->next) < end) {
        shared->next = round + 1;
        timer_arm(CALL_TIMER_US);
        fuzz_one(c, nr, round);
        timer_arm(0);
    }
    while (waitpid(-1, NULL, WNOHANG | __WALL) > 0)
        ;
    _exit(0);
}

// ---- the parent ----

static volatile int watchdog_fired;
static void watchdog_handler(int sig) {
    (void)sig;
    watchdog_fired = 1;
}

// Waits for the child, killing it (and what it left in its session) at
// the watchdog; -1 if even SIGKILL did not end it.
static int child_wait(struct xtest *t, struct fuzz_ctx *c, pid_t pid) {
    int status, killed = 0;
    unsigned seen = shared->next, still = 0;
    watchdog_fired = 0;
    struct itimerval tick = { { 0, WATCHDOG_TICK_US }, { 0, WATCHDOG_TICK_US } };
    setitimer(ITIMER_REAL, &tick, NULL);
    for (;;) {
        pid_t r = waitpid(pid, &status, WUNTRACED);
        if (r == pid && WIFSTOPPED(status)) {
            // Stopped itself: nothing more will come of it.
            kill(pid, SIGKILL);
            continue;
        }
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR) {
            XT_FAIL(t, "nr %lu: waitpid: %s", shared->nr, strerror(errno));
            break;
        }
        if (!watchdog_fired)
            continue;
        watchdog_fired = 0;
        if (shared->next != seen) {
            seen = shared->next;
            still = 0;
            continue;
        }
        if (++still < (killed ? 5 * WATCHDOG_TICKS : WATCHDOG_TICKS))
            continue;
        still = 0;
        if (killed) {
            char path[32];
            snprintf(path, sizeof(path), "/proc/%d/stat", pid);
            XT_FAIL(t, "nr %lu round %u: child %d did not end after SIGKILL (args %lx %lx %lx "
                    "%lx %lx %lx): %s", shared->nr, shared->next - 1, pid, shared->args[0],
                    shared->args[1], shared->args[2], shared->args[3], shared->args[4],
                    shared->args[5], xtest_file_text(path));
            killed = -1;
            break;
        }
        // Blocked with the timer's signal held or ignored: not the
        // kernel's fault, but nothing more will come of it.
        c->watchdog++;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        killed = 1;
    }
    struct itimerval off = { { 0, 0 }, { 0, 0 } };
    setitimer(ITIMER_REAL, &off, NULL);
    if (killed < 0 || t->failures)
        return -1;
    kill(-pid, SIGKILL); // whatever it left in its process group
    if (WIFSIGNALED(status))
        c->signalled++;
    return 0;
}

// The kernel's reports, as they begin.
static const char *const report_marks[] = {
    "Oops", "BUG", "cut here", "Badness at", "Bad page", "Kernel panic", "INFO: task",
    "Unable to handle", "WARNING",
};

// Reads what the kernel logged since the last look and fails on a report,
// naming the number whose calls came before it.
static void log_check(struct xtest *t, unsigned nr, int report) {
    static char buf[16384];
    for (;;) {
        int n = syscall(SYS_syslog, 9 /* unread bytes */, NULL, 0);
        if (n <= 0)
            return;
        if (n > (int)sizeof(buf) - 1)
            n = sizeof(buf) - 1;
        n = syscall(SYS_syslog, 2 /* read */, buf, n);
        if (n <= 0)
            return;
        buf[n] = '\0';
        if (!report)
            continue;
        // A report is shown whole from the log (the calls may have turned
        // the console down), its marked lines as failures.
        int shown = 0;
        for (char *line = buf, *end; line && *line; line = end) {
            end = strchr(line, '\n');
            if (end)
                *end++ = '\0';
            int marked = 0;
            for (size_t i = 0; i < sizeof(report_marks) / sizeof(report_marks[0]); i++)
                marked |= strstr(line, report_marks[i]) != NULL;
            if (marked) {
                XT_FAIL(t, "after nr %u the kernel logged: %s", nr, line);
                shown = 40;
            } else if (shown > 0) {
                dprintf(1, "fuzz: log: %s\n", line);
                shown--;
            }
        }
    }
}

// State a root child may change that the test itself needs: the clock
// (time-setting calls would move it far), the console's log levels
// (syslog can turn the console off and hide reports).
struct saved_state {
    struct timespec real, mono;
    struct timex tx;
    char printk[64];
};

static void state_save(struct saved_state *s) {
    clock_gettime(CLOCK_REALTIME, &s->real);
    clock_gettime(CLOCK_MONOTONIC, &s->mono);
    memset(&s->tx, 0, sizeof(s->tx));
    adjtimex(&s->tx);
    snprintf(s->printk, sizeof(s->printk), "%s", xtest_file_text("/proc/sys/kernel/printk"));
}

static void state_restore(const struct saved_state *s, unsigned nr) {
    switch (nr) {
    case SYS_stime:
    case SYS_settimeofday_time32:
    case SYS_clock_settime32:
    case SYS_adjtimex: {
        struct timex tx = s->tx;
        tx.modes = ADJ_OFFSET_SINGLESHOT;
        tx.offset = 0;
        adjtimex(&tx); // ends an adjustment in progress
        tx = s->tx;
        tx.modes = ADJ_OFFSET | ADJ_FREQUENCY | ADJ_MAXERROR | ADJ_ESTERROR | ADJ_STATUS |
                   ADJ_TIMECONST | ADJ_TICK;
        tx.offset = 0;
        adjtimex(&tx);
        struct timespec now, real;
        clock_gettime(CLOCK_MONOTONIC, &now);
        real.tv_sec = s->real.tv_sec + (now.tv_sec - s->mono.tv_sec);
        real.tv_nsec = s->real.tv_nsec + (now.tv_nsec - s->mono.tv_nsec);
        if (real.tv_nsec < 0) {
            real.tv_nsec += 1000000000;
            real.tv_sec--;
        } else if (real.tv_nsec >= 1000000000) {
            real.tv_nsec -= 1000000000;
            real.tv_sec++;
        }
        clock_settime(CLOCK_REALTIME, &real);
        break;
    }
    case SYS_syslog: {
        int fd = open("/proc/sys/kernel/printk", O_WRONLY);
        if (fd >= 0) {
            write(fd, s->printk, strlen(s->printk));
            close(fd);
        }
        break;
    }
    }
}

static char path_buf[96];
static const char *at(const char *dir, const char *name) {
    snprintf(path_buf, sizeof(path_buf), "%s/%s", dir, name);
    return path_buf;
}

static void fd_place(struct xtest *t, int fd, int at) {
    if (fd < 0) {
        XT_FAIL(t, "descriptor %d: %s", at, strerror(errno));
        return;
    }
    if (fd != at) {
        dup2(fd, at);
        close(fd);
    }
}

// The scratch tmpfs with its files, device nodes (the mount is nodev, so
// only descriptors opened here reach them) and the inherited descriptors.
static void fixture_make(struct xtest *t, struct fuzz_ctx *c) {
    mkdir(c->dir, 0755);
    XT_ASSERT(t, mount("tmpfs", c->dir, "tmpfs", MS_NOSUID | MS_NODEV,
                       "size=2m,nr_inodes=256,mode=0777") == 0);
    char devdir[64];
    snprintf(devdir, sizeof(devdir), "%s-dev", c->dir);
    mkdir(devdir, 0755);
    XT_ASSERT(t, mount("tmpfs", devdir, "tmpfs", 0, "size=64k") == 0);
    mkdir(at(devdir, "pts"), 0755);
    mount("devpts", at(devdir, "pts"), "devpts", 0, NULL);
    XT_EXPECT_OK(t, mknod(at(devdir, "zero"), S_IFCHR | 0666, makedev(1, 5)));
    XT_EXPECT_OK(t, mknod(at(devdir, "null"), S_IFCHR | 0666, makedev(1, 3)));
    snprintf(c->null_path, sizeof(c->null_path), "%s", at(devdir, "null"));
    XT_EXPECT_OK(t, mknod(at(devdir, "ptmx"), S_IFCHR | 0666, makedev(5, 2)));

    // Each descriptor is opened in the order of its number, so that the
    // lowest free one is never a number still to be filled.
    fd_place(t, open(at(c->dir, "f"), O_RDWR | O_CREAT, 0666), FD_FILE);
    XT_EXPECT_EQ(t, write(FD_FILE, "scratch file\n", 13), 13);
    XT_EXPECT_OK(t, mkdir(at(c->dir, "d"), 0777));
    XT_EXPECT_OK(t, symlink("f", at(c->dir, "l")));
    XT_EXPECT_OK(t, symlink("loop", at(c->dir, "loop")));
    XT_EXPECT_OK(t, mkfifo(at(c->dir, "p"), 0666));
    // Executable files that no exec completes, so that execve copies its
    // argument and environment arrays: a script whose interpreter is
    // missing, and a file no format accepts.
    static const struct { const char *name, *text; } progs[] = {
        { "s", "#!n -x\n" }, { "x", "\177ELF junk" },
    };
    for (size_t i = 0; i < sizeof(progs) / sizeof(progs[0]); i++) {
        int fd = open(at(c->dir, progs[i].name), O_WRONLY | O_CREAT, 0755);
        XT_EXPECT(t, fd >= 0 && write(fd, progs[i].text, strlen(progs[i].text)) > 0);
        close(fd);
    }
    if (c->pass == PASS_USER) {
        static const char *const owned[] = { "", "f", "d", "p", "s", "x" };
        for (size_t i = 0; i < sizeof(owned) / sizeof(owned[0]); i++)
            XT_EXPECT_OK(t, lchown(at(c->dir, owned[i]), NOBODY, NOBODY));
    }
    fd_place(t, open(c->dir, O_RDONLY | O_DIRECTORY), FD_DIR);
    int p[2];
    XT_ASSERT(t, pipe(p) == 0);
    fd_place(t, p[0], FD_PIPE_R);
    fd_place(t, p[1], FD_PIPE_W);
    fd_place(t, open(at(devdir, "zero"), O_RDWR), FD_ZERO);
    fd_place(t, eventfd(3, 0), FD_EVENT);
    fd_place(t, epoll_create1(0), FD_EPOLL);
    fd_place(t, timerfd_create(CLOCK_MONOTONIC, 0), FD_TIMER);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    fd_place(t, signalfd(-1, &set, 0), FD_SIGNAL);
    fd_place(t, open(at(devdir, "ptmx"), O_RDWR | O_NOCTTY), FD_PTY_M);
    unsigned n = 0, unlock = 0;
    ioctl(FD_PTY_M, TIOCSPTLCK, &unlock);
    XT_EXPECT_OK(t, ioctl(FD_PTY_M, TIOCGPTN, &n));
    char name[16];
    snprintf(name, sizeof(name), "pts/%u", n);
    fd_place(t, open(at(devdir, name), O_RDWR | O_NOCTTY), FD_PTY_S);
    fd_place(t, open("/proc/meminfo", O_RDONLY), FD_PROC);

    struct epoll_event ev = { .events = EPOLLIN, .data.u32 = 1 };
    epoll_ctl(FD_EPOLL, EPOLL_CTL_ADD, FD_PIPE_R, &ev);
    struct itimerspec its = { { 0, 0 }, { 1000, 0 } };
    timerfd_settime(FD_TIMER, 0, &its, NULL);
}

// The mounts come off at once: a reference the calls leaked to a file,
// a name or the mount itself keeps one busy.
static void fixture_remove(struct xtest *t, struct fuzz_ctx *c) {
    for (int fd = FD_FILE; fd <= FD_LAST; fd++)
        close(fd);
    char devdir[64];
    snprintf(devdir, sizeof(devdir), "%s-dev", c->dir);
    XT_EXPECT_OK(t, umount(at(devdir, "pts")));
    XT_EXPECT_OK(t, umount(devdir));
    XT_EXPECT_OK(t, umount(c->dir));
}

// Open files in the system, the first number of /proc/sys/fs/file-nr.
static long files_open(void) { return strtol(xtest_file_text("/proc/sys/fs/file-nr"), NULL, 10); }

static void fuzz_pass_run(struct xtest *t, enum fuzz_pass pass) {
    struct fuzz_ctx c = { .pass = pass, .dir = pass == PASS_ROOT ? "/tmp/fuzz-root" : "/tmp/fuzz-user",
                          .trace_fd = -1 };
    const char *trace = getenv("fuzz_trace");
    if (trace && *trace == '1')
        c.trace_fd = 50;
    // "fuzz_only=N": that number alone, to reproduce a report;
    // "fuzz_seed=S", "fuzz_rounds=R" and "fuzz_mixed=M" (rounds of each
    // number, of the sequences) explore further than the test does.
    const char *only = getenv("fuzz_only");
    long only_nr = only ? strtol(only, NULL, 0) : -1;
    const char *seed = getenv("fuzz_seed");
    if (seed)
        fuzz_seed = strtoul(seed, NULL, 0);
    const char *more = getenv("fuzz_rounds");
    if (more && strtoul(more, NULL, 0) > 0)
        rounds_per_nr = strtoul(more, NULL, 0);
    more = getenv("fuzz_mixed");
    if (more && strtoul(more, NULL, 0) > 0)
        rounds_mixed = strtoul(more, NULL, 0);
    vdso_base = getauxval(AT_SYSINFO_EHDR);
    long files_before = files_open();
    shared = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, shared != MAP_FAILED);
    scratch_map(t);
    fixture_make(t, &c);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = watchdog_handler;
    sigaction(SIGALRM, &sa, NULL);
    struct saved_state saved;
    state_save(&saved);
    log_check(t, 0, 0); // what came before is not ours

    // Every number of the table, some past its end, then the sequences.
    static const unsigned long beyond[] = { NR_SYSCALLS, NR_SYSCALLS + 1, 0x400, 0xffffffff,
                                            NR_MIXED, NR_THREADS };
    unsigned total = NR_SYSCALLS + sizeof(beyond) / sizeof(beyond[0]);
    for (unsigned i = 0; i < total && !t->failures; i++) {
        unsigned long job = i < NR_SYSCALLS ? i : beyond[i - NR_SYSCALLS];
        if (call_skipped(pass, job) || (only_nr >= 0 && job != (unsigned long)only_nr))
            continue;
        unsigned rounds = job_rounds(job), run = job_run(job);
        unsigned watchdog = c.watchdog;
        shared->next = 0;
        while (shared->next < rounds) {
            unsigned start = shared->next;
            shared->nr = job;
            pid_t pid = fork();
            if (pid < 0) {
                XT_FAIL(t, "nr %lu: fork: %s", job, strerror(errno));
                break;
            }
            if (pid == 0)
                child_run(&c, job);
            c.children++;
            if (child_wait(t, &c, pid) < 0)
                break;
            // A child that died before its first call still moves us on.
            if (shared->next <= start)
                shared->next = start + 1;
            else
                c.calls += shared->next - start;
            // A sequence goes on in a new child from the next run.
            if (run && shared->next % run)
                shared->next += run - shared->next % run;
        }
        if (c.watchdog != watchdog)
            dprintf(1, "fuzz: nr %lu: %u children still running at the watchdog, killed\n",
                    job, c.watchdog - watchdog);
        if (pass == PASS_ROOT)
            state_restore(&saved, job);
        log_check(t, job, 1);
    }
    sa.sa_handler = SIG_DFL;
    sigaction(SIGALRM, &sa, NULL);
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    long ms = (end.tv_sec - saved.mono.tv_sec) * 1000 + (end.tv_nsec - saved.mono.tv_nsec) / 1000000;
    dprintf(1, "fuzz: %s: %u calls in %u children in %ld.%03ld s, %u ended by a signal, %u by "
            "the watchdog\n", pass == PASS_ROOT ? "root" : "user", c.calls, c.children, ms / 1000,
            ms % 1000, c.signalled, c.watchdog);
    fixture_remove(t, &c);
    munmap(SCRATCH, SCR_PAGES * PAGE);
    munmap((void *)shared, PAGE);
    // Nothing the calls did holds a file open once every process that made
    // them is gone.
    long files = files_open();
    for (int i = 0; i < 100 && files != files_before; i++) {
        usleep(10000);
        files = files_open();
    }
    XT_EXPECT_EQ(t, files, files_before);
}

// Numbers past the table's end are refused with ENOSYS, however they are
// written.
static void fuzz_beyond_table(struct xtest *t) {
    static const unsigned long nrs[] = { NR_SYSCALLS, NR_SYSCALLS + 1, 0x400, 0x7fffffff,
                                         0x80000000, 0xffffffff };
    unsigned long a[6] = { 0, 0, 0, 0, 0, 0 };
    for (size_t i = 0; i < sizeof(nrs) / sizeof(nrs[0]); i++)
        XT_EXPECT_EQ(t, fuzz_call(nrs[i], a), -ENOSYS);
}

static void fuzz_unprivileged(struct xtest *t) { fuzz_pass_run(t, PASS_USER); }
static void fuzz_root(struct xtest *t) { fuzz_pass_run(t, PASS_ROOT); }

XTEST_SUITE(syscall_fuzz, XTEST_CASE(fuzz_beyond_table), XTEST_CASE(fuzz_unprivileged),
            XTEST_CASE(fuzz_root));
