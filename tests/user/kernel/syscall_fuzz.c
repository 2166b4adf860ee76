// Every system-call number, and a few past the end of the table, called
// with hostile arguments from a seed: zero, -1, small numbers, flag bits,
// huge lengths and counts, negative counts, descriptors of every kind the
// test opens, NULL and near-NULL, kernel addresses, the process's own
// children's ids, and addresses inside a scratch area of our own:
// page-aligned and not, at the end of a mapping (an unmapped page follows),
// in a read-only page, strings and structures with random contents.
//
// Three parts:
//  - the sweep: each number in forked children under resource limits, a
//    timer per call and a watchdog, first as an unprivileged user, then as
//    root in a private mount namespace with its root in a scratch tmpfs;
//    then sequences of random calls, alone and in three threads;
//  - the workers: root and unprivileged workers at once, each making
//    random calls from the live entries of the table (the vDSO's map of
//    them) and restarted as they die, for a time and a number of calls;
//  - the checks after them: no kernel report, no process left (every child
//    ended and was reaped, none outlived SIGKILL), no file open, and the
//    memory and slab figures of /proc/meminfo back where they were.
// A call that ends its child just costs a new child, which goes on with
// the next round. The boot's console is checked for the same reports.
//
// Every call's arguments are a pure function of the seed, the pass or
// worker, the number or step, and what the calls before it in the same
// process returned. Boot words (reaching us through the environment):
//   fuzz_seed=S        another seed
//   fuzz_trace=1       every call is logged through /dev/kmsg before it is
//                      made (so the line is on the console before a panic):
//                      "fuzz: user 12/5 ..." (sweep: number/round) or
//                      "fuzz: w3 root 1207: nr ..." (worker 3, step 1207)
//   fuzz_only=N        the sweep of that number alone; no workers
//   fuzz_worker=W      worker W's sequence alone, no sweep; with
//   fuzz_from=S        from its run holding step S (runs are restarted at
//                      multiples of WORKER_RUN steps, so the replay starts
//                      as the worker's process did)
//   fuzz_rounds=R, fuzz_mixed=M   rounds of each number and of the sequences
//   fuzz_workers=N, fuzz_steps=S, fuzz_time=T   workers (even ones root),
//                      calls each and board seconds for them
// tests/tools/run_board.py --append "WORDS" adds words to a test's boot.
#define _GNU_SOURCE
#include <xtest.h>

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <ftw.h>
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
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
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
// The workers' jobs: NR_WORKER + the worker's index. A worker's process
// runs WORKER_RUN steps at most; the next one starts at the next multiple.
#define NR_WORKER 0x20000
#define MAX_WORKERS 16
#define WORKERS 6
#define WORKER_STEPS 0x40000000
#define WORKER_TIME 40
#define WORKER_RUN 256
static unsigned rounds_per_nr = ROUNDS, rounds_mixed = MIXED_ROUNDS;
static unsigned worker_steps = WORKER_STEPS;

static int job_is_worker(unsigned long job) {
    return job >= NR_WORKER && job < NR_WORKER + MAX_WORKERS;
}

// Jobs whose calls are drawn at random from the table.
static int job_random(unsigned long job) {
    return job == NR_MIXED || job == NR_THREADS || job_is_worker(job);
}

static unsigned job_rounds(unsigned long job) {
    if (job_is_worker(job))
        return worker_steps;
    return job == NR_MIXED || job == NR_THREADS ? rounds_mixed : rounds_per_nr;
}

// Rounds one child runs at most; 0: all.
static unsigned job_run(unsigned long job) {
    if (job_is_worker(job))
        return WORKER_RUN;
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
// call being made (for the watchdog's report). The sweep uses the first
// slot, each worker the one of its index after it.
struct fuzz_shared {
    volatile unsigned next;
    volatile unsigned long nr;
    volatile unsigned long args[6];
};
static struct fuzz_shared *shared, *slots;

enum fuzz_pass { PASS_USER, PASS_ROOT };

struct fuzz_ctx {
    enum fuzz_pass pass;
    const char *dir;      // the scratch tmpfs
    char null_path[48];   // /dev/null beside it
    int trace;            // log every call through FD_TRACE
    int workers;          // the workers' part: the rules of sharing the board
    unsigned children, signalled, watchdog, calls;
};

// Descriptors the children inherit, at fixed numbers from 3 on.
enum {
    FD_FILE = 3, FD_DIR, FD_PIPE_R, FD_PIPE_W, FD_ZERO, FD_EVENT, FD_EPOLL, FD_TIMER,
    FD_SIGNAL, FD_PTY_M, FD_PTY_S, FD_PROC, FD_FIFO, FD_TTY, FD_LEGACY_PTY, FD_RTC, FD_MISC,
    FD_RANDOM, FD_PROC_DIR, FD_SYS, FD_LAST = FD_SYS
};
// Where the trace goes: past the descriptor limit the children run under,
// so that no call made there opens or replaces it.
#define FD_TRACE 1000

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

static uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352d;
    h ^= h >> 15;
    h *= 0x846ca68b;
    h ^= h >> 16;
    return h;
}

// Each part goes through the mix on its own, so that no two (pass, job,
// round) share a stream however large the rounds grow.
static void rng_seed(unsigned pass, unsigned long job, unsigned round) {
    uint32_t h = mix(mix(mix(fuzz_seed + pass) ^ job) ^ round);
    rng_state = h ? h : 1;
}

#define PICK(a) (a)[rng() % (sizeof(a) / sizeof((a)[0]))]

// ---- the live entries of the table ----

static unsigned long vdso_base;

// A function of the vDSO by name, through its dynamic symbol table.
static void *vdso_function(const char *name) {
    if (!vdso_base)
        return NULL;
    const Elf32_Ehdr *eh = (const Elf32_Ehdr *)vdso_base;
    const Elf32_Phdr *ph = (const Elf32_Phdr *)(vdso_base + eh->e_phoff);
    unsigned long bias = 0;
    int loaded = 0;
    const Elf32_Dyn *dyn = NULL;
    for (int i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type == PT_LOAD && !loaded++)
            bias = vdso_base + ph[i].p_offset - ph[i].p_vaddr;
        else if (ph[i].p_type == PT_DYNAMIC)
            dyn = (const Elf32_Dyn *)(vdso_base + ph[i].p_offset);
    }
    if (!loaded || !dyn)
        return NULL;
    const Elf32_Sym *syms = NULL;
    const char *strings = NULL;
    const Elf32_Word *hash = NULL;
    for (; dyn->d_tag != DT_NULL; dyn++) {
        if (dyn->d_tag == DT_SYMTAB)
            syms = (const Elf32_Sym *)(bias + dyn->d_un.d_ptr);
        else if (dyn->d_tag == DT_STRTAB)
            strings = (const char *)(bias + dyn->d_un.d_ptr);
        else if (dyn->d_tag == DT_HASH)
            hash = (const Elf32_Word *)(bias + dyn->d_un.d_ptr);
    }
    if (!syms || !strings || !hash)
        return NULL;
    for (Elf32_Word i = 0; i < hash[1]; i++)
        if (ELF32_ST_TYPE(syms[i].st_info) == STT_FUNC && syms[i].st_shndx != SHN_UNDEF &&
            !strcmp(strings + syms[i].st_name, name))
            return (void *)(bias + syms[i].st_value);
    return NULL;
}

// The numbers whose entry is not the not-implemented stub, from the map
// the kernel publishes in the vDSO's data page (a bit a number, the most
// significant bit of each word first).
static unsigned live_nrs[NR_SYSCALLS], live_count;
static uint32_t live_map[(NR_SYSCALLS + 31) / 32];

static int nr_live(unsigned long nr) {
    return nr < NR_SYSCALLS && (live_map[nr / 32] & (0x80000000u >> (nr % 32)));
}

static void live_table_read(struct xtest *t) {
    uint32_t *(*get_map)(unsigned *) =
        (uint32_t * (*)(unsigned *)) vdso_function("__kernel_get_syscall_map");
    XT_ASSERT(t, get_map != NULL);
    unsigned count = 0;
    const uint32_t *map = get_map(&count);
    XT_EXPECT_EQ(t, count, NR_SYSCALLS);
    memcpy(live_map, map, sizeof(live_map));
    live_count = 0;
    for (unsigned nr = 0; nr < NR_SYSCALLS; nr++)
        if (nr_live(nr))
            live_nrs[live_count++] = nr;
    // A table of stubs, or a map that has lost its bits, fuzzes nothing.
    XT_EXPECT(t, live_count > NR_SYSCALLS / 2 && live_count < NR_SYSCALLS);
    XT_EXPECT(t, nr_live(SYS_getpid) && nr_live(SYS_read) && nr_live(SYS_exit));
}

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
        FD_SIGNAL, FD_PTY_M, FD_PTY_S, FD_PROC, FD_FIFO, FD_TTY, FD_LEGACY_PTY, FD_RTC, FD_MISC,
        FD_RANDOM, FD_PROC_DIR, FD_SYS, FD_LAST + 1, 63, 64, 1023, 1024, 65536,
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

// The children the process made (fork, vfork, clone), for the calls that
// take a process id: signals, waits, groups, priorities and CPU clocks
// reach them as well as the process itself.
static long kids[8];
static unsigned kids_n;

static long arg_kid(void) {
    return kids_n ? kids[rng() % (kids_n < 8 ? kids_n : 8)] : getpid();
}

// Process ids: our own, our children's, their groups, and ids that reach
// nothing. Only an unprivileged process gets any other: with the root's
// privilege a random one would signal, renice or reschedule the test
// itself, its init or the kernel's threads.
static unsigned long arg_pid(const struct fuzz_ctx *c) {
    static const long other[] = { 0, 0x7ffffffe, -0x7ffffffe, 32767 };
    switch (rng() % 6) {
    case 0: return getpid();
    case 1: return -getpid();
    case 2: case 3: return arg_kid();
    case 4: return -arg_kid();
    default:
        if (c->pass == PASS_USER && rng() & 1)
            return arg_pick();
        return PICK(other);
    }
}

// Clock ids: the fixed ones and some past them, and the CPU clocks of the
// process, its threads and its children (~pid << 3 | type, type 3 being
// none, 4 for a thread's clock; pid 0 is the caller's).
static unsigned long arg_clock(int kid_clocks) {
    switch (rng() % 4) {
    case 0: return rng() % 16;
    case 1:
    case 2: {
        long pid = rng() % 3 == 0 ? 0 : kid_clocks && rng() & 1 ? arg_kid() : getpid();
        return (unsigned long)(~pid << 3) | (rng() % 4) | (rng() & 4);
    }
    default: return arg_pick();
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

// What each argument of a call is, a letter an argument: f descriptor,
// d directory descriptor (or the working directory), s path, p user
// buffer or structure, l length or count, n number or flags, i process
// id, u user or group id, g signal, c clock, a mapping address, o and O
// the low and high words of a file offset, x anything. Three arguments in
// four are made as their kind says, so that calls get past their first
// checks; the rest, and the calls not listed, take anything.
static const char *const arg_kinds[NR_SYSCALLS] = {
    [SYS_exit] = "n", [SYS_read] = "fpl", [SYS_write] = "fpl", [SYS_open] = "snn",
    [SYS_close] = "f", [SYS_waitpid] = "ipn", [SYS_creat] = "sn", [SYS_link] = "ss",
    [SYS_unlink] = "s", [SYS_execve] = "spp", [SYS_chdir] = "s", [SYS_time] = "p",
    [SYS_mknod] = "snn", [SYS_chmod] = "sn", [SYS_lchown] = "suu", [SYS_oldstat] = "sp",
    [SYS_lseek] = "fon", [SYS_mount] = "sssnp", [SYS_umount] = "s", [SYS_setuid] = "u",
    [SYS_stime] = "p", [SYS_alarm] = "n", [SYS_oldfstat] = "fp", [SYS_utime] = "sp",
    [SYS_access] = "sn", [SYS_nice] = "n", [SYS_kill] = "ig", [SYS_rename] = "ss",
    [SYS_mkdir] = "sn", [SYS_rmdir] = "s", [SYS_dup] = "f", [SYS_pipe] = "p", [SYS_times] = "p",
    [SYS_brk] = "a", [SYS_setgid] = "u", [SYS_signal] = "gx", [SYS_umount2] = "sn",
    [SYS_ioctl] = "fnp", [SYS_fcntl] = "fnx", [SYS_setpgid] = "ii", [SYS_oldolduname] = "p",
    [SYS_umask] = "n", [SYS_chroot] = "s", [SYS_ustat] = "np", [SYS_dup2] = "ff",
    [SYS_sigaction] = "gpp", [SYS_ssetmask] = "n", [SYS_setreuid] = "uu", [SYS_setregid] = "uu",
    [SYS_sigsuspend] = "nnn", [SYS_sigpending] = "p", [SYS_sethostname] = "pl",
    [SYS_setrlimit] = "np", [SYS_getrlimit] = "np", [SYS_getrusage] = "np",
    [SYS_gettimeofday_time32] = "pp", [SYS_settimeofday_time32] = "pp", [SYS_getgroups] = "lp",
    [SYS_setgroups] = "lp", [SYS_select] = "lpppp", [SYS_symlink] = "ss", [SYS_oldlstat] = "sp",
    [SYS_readlink] = "spl", [SYS_uselib] = "s", [SYS_reboot] = "nnnp", [SYS_readdir] = "fpn",
    [SYS_mmap] = "alnnfo", [SYS_munmap] = "al", [SYS_truncate] = "so", [SYS_ftruncate] = "fo",
    [SYS_fchmod] = "fn", [SYS_fchown] = "fuu", [SYS_getpriority] = "ni",
    [SYS_setpriority] = "nin", [SYS_statfs] = "sp", [SYS_fstatfs] = "fp", [SYS_syslog] = "npl",
    [SYS_setitimer] = "npp", [SYS_getitimer] = "np", [SYS_stat] = "sp", [SYS_lstat] = "sp",
    [SYS_fstat] = "fp", [SYS_olduname] = "p", [SYS_wait4] = "ipnp", [SYS_sysinfo] = "p",
    [SYS_ipc] = "nnnnpn", [SYS_clone] = "nappp", [SYS_setdomainname] = "pl", [SYS_uname] = "p",
    [SYS_adjtimex] = "p", [SYS_mprotect] = "aln", [SYS_sigprocmask] = "npp", [SYS_getpgid] = "i",
    [SYS_fchdir] = "f", [SYS_sysfs] = "nnp", [SYS_personality] = "n", [SYS_setfsuid] = "u",
    [SYS_setfsgid] = "u", [SYS__llseek] = "fOopn", [SYS_getdents] = "fpl",
    [SYS__newselect] = "lpppp", [SYS_msync] = "aln", [SYS_readv] = "fpl", [SYS_writev] = "fpl",
    [SYS_getsid] = "i", [SYS__sysctl] = "p", [SYS_mlock] = "al", [SYS_munlock] = "al",
    [SYS_mlockall] = "n", [SYS_sched_setparam] = "ip", [SYS_sched_getparam] = "ip",
    [SYS_sched_setscheduler] = "inp", [SYS_sched_getscheduler] = "i",
    [SYS_sched_get_priority_max] = "n", [SYS_sched_get_priority_min] = "n",
    [SYS_sched_rr_get_interval] = "ip", [SYS_nanosleep] = "pp", [SYS_mremap] = "allna",
    [SYS_setresuid] = "uuu", [SYS_getresuid] = "ppp", [SYS_poll] = "pln", [SYS_setresgid] = "uuu",
    [SYS_getresgid] = "ppp", [SYS_prctl] = "nnnnn", [SYS_rt_sigaction] = "gppl",
    [SYS_rt_sigprocmask] = "nppl", [SYS_rt_sigpending] = "pl", [SYS_rt_sigtimedwait] = "pppl",
    [SYS_rt_sigqueueinfo] = "igp", [SYS_rt_sigsuspend] = "pl", [SYS_pread64] = "fplnOo",
    [SYS_pwrite64] = "fplnOo", [SYS_chown] = "suu", [SYS_getcwd] = "pl", [SYS_capget] = "pp",
    [SYS_capset] = "pp", [SYS_sigaltstack] = "pp", [SYS_sendfile] = "ffpl",
    [SYS_ugetrlimit] = "np", [SYS_readahead] = "fnOol", [SYS_mmap2] = "alnnfo",
    [SYS_truncate64] = "snOo", [SYS_ftruncate64] = "fnOo", [SYS_stat64] = "sp",
    [SYS_lstat64] = "sp", [SYS_fstat64] = "fp", [SYS_getdents64] = "fpl", [SYS_pivot_root] = "ss",
    [SYS_fcntl64] = "fnx", [SYS_madvise] = "aln", [SYS_mincore] = "alp", [SYS_tkill] = "ig",
    [SYS_futex] = "pnnppn", [SYS_sched_setaffinity] = "ilp", [SYS_sched_getaffinity] = "ilp",
    [SYS_sendfile64] = "ffpl", [SYS_io_setup] = "lp", [SYS_io_getevents] = "xllpp",
    [SYS_io_submit] = "xlp", [SYS_io_cancel] = "xpp", [SYS_set_tid_address] = "p",
    [SYS_fadvise64] = "fnOoln", [SYS_exit_group] = "n", [SYS_epoll_create] = "l",
    [SYS_epoll_ctl] = "fnfp", [SYS_epoll_wait] = "fpln", [SYS_remap_file_pages] = "allnn",
    [SYS_timer_create] = "cpp", [SYS_timer_settime32] = "xnpp", [SYS_timer_gettime32] = "xp",
    [SYS_clock_settime32] = "cp", [SYS_clock_gettime32] = "cp", [SYS_clock_getres_time32] = "cp",
    [SYS_clock_nanosleep_time32] = "cnpp", [SYS_swapcontext] = "ppl", [SYS_tgkill] = "iig",
    [SYS_utimes] = "sp", [SYS_statfs64] = "slp", [SYS_fstatfs64] = "flp",
    [SYS_fadvise64_64] = "fnOoOo", [SYS_waitid] = "nipnp", [SYS_pselect6] = "lppppp",
    [SYS_ppoll] = "plppl", [SYS_unshare] = "n", [SYS_splice] = "fpfpln", [SYS_tee] = "ffln",
    [SYS_vmsplice] = "fpln", [SYS_openat] = "dsnn", [SYS_mkdirat] = "dsn",
    [SYS_mknodat] = "dsnn", [SYS_fchownat] = "dsuun", [SYS_futimesat] = "dsp",
    [SYS_fstatat64] = "dspn", [SYS_unlinkat] = "dsn", [SYS_renameat] = "dsds",
    [SYS_linkat] = "dsdsn", [SYS_symlinkat] = "sds", [SYS_readlinkat] = "dspl",
    [SYS_fchmodat] = "dsn", [SYS_faccessat] = "dsn", [SYS_get_robust_list] = "ipp",
    [SYS_set_robust_list] = "pl", [SYS_getcpu] = "ppp", [SYS_epoll_pwait] = "fplnpl",
    [SYS_utimensat] = "dspn", [SYS_signalfd] = "fpl", [SYS_timerfd_create] = "cn",
    [SYS_eventfd] = "n", [SYS_fallocate] = "fnOoOo", [SYS_timerfd_settime32] = "fnpp",
    [SYS_timerfd_gettime32] = "fp", [SYS_signalfd4] = "fpln", [SYS_eventfd2] = "nn",
    [SYS_epoll_create1] = "n", [SYS_dup3] = "ffn", [SYS_pipe2] = "pn", [SYS_preadv] = "fploO",
    [SYS_pwritev] = "fploO", [SYS_rt_tgsigqueueinfo] = "iigp", [324] = "fn",
    [102] = "np", [323] = "fplnp",
};

// Descriptors: the inherited ones, those the process opened since, a few
// that are not open.
static unsigned long arg_fd(void) {
    static const long bad[] = { -1, -100, FD_LAST + 1, 63, 1023, 65536 };
    unsigned r = rng() % 10;
    if (r < 6)
        return rng() % (FD_LAST + 1);
    if (r < 9 && results_n) {
        unsigned long v = results[rng() % (results_n < 16 ? results_n : 16)];
        if (v < 1024)
            return v;
    }
    return PICK(bad);
}

// Mapping addresses: what mmap and friends returned, the scratch area,
// page-aligned places among the free area's, and bad ones.
static unsigned long arg_map_address(void) {
    switch (rng() % 8) {
    case 0:
    case 1:
    case 2:
        for (unsigned i = 0; i < 4 && results_n; i++) {
            unsigned long v = results[rng() % (results_n < 16 ? results_n : 16)];
            if (v >= 0x10000000 && v < 0xc0000000)
                return (v & ~4095UL) + (rng() % 4) * PAGE;
        }
        return (unsigned long)SCRATCH + (rng() % SCR_PAGES) * PAGE;
    case 3: return (unsigned long)SCRATCH + (rng() % SCR_PAGES) * PAGE;
    case 4: return 0x30000000 + (rng() % 64) * PAGE;
    case 5: return 0x40000000 + (rng() % 16) * 0x10000;
    case 6: return 0;
    default: return arg_pick();
    }
}

static unsigned long arg_length(void) {
    static const unsigned long huge[] = {
        0x7ffff000, 0xfffff000, 0xffffffff, 0x7fffffff, 0x80000000, 0x40000000, 0x10000001,
        (unsigned long)-4096,
    };
    switch (rng() % 8) {
    case 0:
    case 1: return rng() % 17;
    case 2: return 1 + rng() % 4096;
    case 3:
    case 4: return (1 + rng() % 16) * PAGE;
    case 5: return (1 + rng() % 4) * PAGE + rng() % 3 - 1;
    case 6: return PICK(huge);
    default: return arg_pick();
    }
}

static unsigned long arg_number(void) {
    switch (rng() % 5) {
    case 0:
    case 1: return rng() % 9;
    case 2: return 1UL << (rng() % 32) | (rng() & 1 ? rng() & 0xff : 0);
    case 3: return rng() % 65;
    default: return rng();
    }
}

static unsigned long arg_offset(int high) {
    static const unsigned long odd_low[] = {
        0x7fffffff, 0x80000000, 0xffffffff, 0xfffff000, 0x7ffff000, 0x40000000,
    };
    // High words: 2^32, 2^43 and 2^44 (past the largest file), the largest
    // and negative.
    static const unsigned long odd_high[] = { 1, 0x800, 0x7ff, 0x1000, 0x7fffffff, 0xffffffff };
    switch (rng() % 6) {
    case 0:
    case 1: return 0;
    case 2: return high ? 0 : rng() % 64;
    case 3: return high ? 0 : (rng() % 16) * PAGE;
    case 4: return high ? PICK(odd_high) : PICK(odd_low);
    default: return high ? rng() & 1 ? 0 : rng() : rng();
    }
}

static unsigned long arg_id(void) {
    static const unsigned long ids[] = { 0, 1, NOBODY, 65535, (unsigned long)-1, 100 };
    return rng() & 3 ? PICK(ids) : rng();
}

static unsigned long arg_kind(const struct fuzz_ctx *c, char kind) {
    // A process id is always one of our own as root, whatever the draw.
    if (kind == 'i')
        return arg_pid(c);
    if (rng() % 4 == 0)
        return arg_pick();
    switch (kind) {
    case 'f': return arg_fd();
    case 'd': return rng() % 3 ? (unsigned long)-100 : arg_fd();
    case 's':
        return rng() % 8 ? name_addr[rng() % (sizeof(name_addr) / sizeof(name_addr[0]))]
                         : arg_address();
    case 'p': return arg_address();
    case 'l': return arg_length();
    case 'n': return arg_number();
    case 'u': return arg_id();
    case 'g': return rng() % 8 ? 1 + rng() % 64 : rng() % 70;
    case 'c': return arg_clock(1);
    case 'a': return arg_map_address();
    case 'o': return arg_offset(0);
    case 'O': return arg_offset(1);
    default: return arg_pick();
    }
}

// Device numbers a root process may not make a node of: memory, kernel
// memory and ports (writes through them corrupt the kernel, no fault of
// its own), the console's line and the console.
static int dev_forbidden(unsigned long dev) {
    unsigned maj = major(dev), min = minor(dev);
    return (maj == 1 && (min == 1 || min == 2 || min == 4)) || (maj == 4 && min == 64) ||
           (maj == 5 && min == 1);
}

static void args_make(const struct fuzz_ctx *c, unsigned long nr, unsigned long *a) {
    const char *kinds = nr < NR_SYSCALLS && arg_kinds[nr] ? arg_kinds[nr] : "";
    for (int i = 0; i < 6; i++)
        a[i] = *kinds ? arg_kind(c, *kinds++) : arg_pick();
    switch (nr) {
    case SYS_ioctl:
        a[1] = arg_ioctl_cmd();
        // As root this would send every console write, the test's own
        // results among them, to the pseudo-terminal; and a serial
        // port's settings may name the console's port.
        if (c->pass == PASS_ROOT && (a[1] == TIOCCONS || a[1] == TIOCSSERIAL))
            a[1] = TIOCGSID;
        break;
    case SYS_fcntl:
    case SYS_fcntl64:
        a[1] = arg_fcntl_cmd();
        break;
    case SYS_waitid:
        a[0] = rng() % 4; // which ids
        break;
    case 102:
        // The socket calls 1 to 19 and the numbers around them; half the
        // argument blocks of structured words (descriptors, families,
        // lengths and pointers into the scratch area).
        a[0] = rng() % 21;
        if (rng() & 1)
            a[1] = (unsigned long)SCR_STRUCTS + (rng() % 64) * 4;
        break;
    case SYS_getpriority:
    case SYS_setpriority:
        a[0] = rng() % 4;
        // "who" 0 with PRIO_USER is every process of the caller's user.
        if (c->pass == PASS_ROOT && a[0] == PRIO_USER && a[1] == 0)
            a[1] = getpid();
        break;
    case SYS_clone:
        // A child cloned with our parenthood reports its end to the test
        // itself: with SIGCHLD only, as a stop signal would hold the test.
        if (a[0] & CLONE_PARENT)
            a[0] = (a[0] & ~0xffUL) | SIGCHLD;
        break;
    case SYS_timer_create:
        // Not a CPU clock of an ended child yet: a timer on a process that
        // has exited but is not reaped outlives the task it is linked to.
        a[0] = arg_clock(0);
        break;
    }
    if (c->pass != PASS_ROOT)
        return;
    switch (nr) {
    case SYS_reboot:
        // Never the magic number: the call would end the boot.
        if (a[0] == 0xfee1dead)
            a[0] = 0;
        break;
    case SYS_mknod:
        if (dev_forbidden(a[2]))
            a[2] = makedev(1, 3);
        break;
    case SYS_mknodat:
        if (dev_forbidden(a[3]))
            a[3] = makedev(1, 3);
        break;
    case SYS_syslog:
        // Workers share the log with the test, which reads its reports
        // from it: reading, clearing and the console level are left to
        // the sweep (which puts the level back after the number).
        if (c->workers && a[0] != 0 && a[0] != 1 && a[0] != 3 && a[0] != 9 && a[0] != 10)
            a[0] = 3;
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
// and perhaps a random stack) naps a few milliseconds, so that the calls
// its parent makes meanwhile find it alive, and exits; it never touches
// the stack.
static const struct timespec kid_nap = { 0, 4000000 };

static long fuzz_call_spawn(unsigned long nr, const unsigned long *a) {
    register unsigned long r0 __asm__("r0") = nr;
    register unsigned long r3 __asm__("r3") = a[0];
    register unsigned long r4 __asm__("r4") = a[1];
    register unsigned long r5 __asm__("r5") = a[2];
    register unsigned long r6 __asm__("r6") = a[3];
    register unsigned long r7 __asm__("r7") = a[4];
    register unsigned long r8 __asm__("r8") = a[5];
    register unsigned long r9 __asm__("r9") = (unsigned long)&kid_nap;
    __asm__ volatile("sc\n\t"
                     "bns+ 1f\n\t"
                     "neg %1, %1\n\t"
                     "b 2f\n"
                     "1:\tcmpwi %1, 0\n\t"
                     "bne 2f\n\t"
                     "mr 3, %7\n\t"
                     "li 4, 0\n\t"
                     "li 0, %8\n\t"
                     "sc\n\t"
                     "li 3, 0\n\t"
                     "li 0, 1\n\t"
                     "sc\n"
                     "2:"
                     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8),
                       "+r"(r9)
                     : "i"(SYS_nanosleep)
                     : "memory", "cr0", "r10", "r11", "r12", "ctr", "xer");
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

// ---- signals ----

static volatile int watchdog_fired;
static void watchdog_handler(int sig) {
    (void)sig;
    watchdog_fired = 1;
}

static void signal_stray(int sig) { (void)sig; }

// The watchdog's tick, and a handler for every other signal that may
// reach the test by the calls' doing (a process group, an owner of
// asynchronous I/O, a parent's death signal); DFL puts the defaults back.
static void handlers_set(int dfl) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    for (int sig = 1; sig < _NSIG; sig++) {
        sa.sa_handler = dfl ? SIG_DFL : sig == SIGALRM ? watchdog_handler : signal_stray;
        sigaction(sig, &sa, NULL);
    }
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
        // A real-time worker that never blocks would hold the board.
        { RLIMIT_RTTIME, 500000 },
    };
    for (size_t i = 0; i < sizeof(limits) / sizeof(limits[0]); i++) {
        struct rlimit r = { limits[i].max, limits[i].max };
        setrlimit(limits[i].res, &r);
    }
}

static void trace_call(const struct fuzz_ctx *c, unsigned long job, unsigned long nr,
                       unsigned round, const unsigned long *a) {
    const char *who = c->pass == PASS_ROOT ? "root" : "user";
    if (job_is_worker(job))
        dprintf(FD_TRACE, "fuzz: w%lu %s %u: %lu %lx %lx %lx %lx %lx %lx\n", job - NR_WORKER,
                who, round, nr, a[0], a[1], a[2], a[3], a[4], a[5]);
    else
        dprintf(FD_TRACE, "fuzz: %s %lu/%u: %lu %lx %lx %lx %lx %lx %lx\n", who, job, round, nr,
                a[0], a[1], a[2], a[3], a[4], a[5]);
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
    if (job_random(job)) {
        nr = live_nrs[rng() % live_count];
        // Calls that usually end the process come a quarter as often, so
        // that sequences grow long.
        if (call_often_fatal(nr) && rng() % 4)
            nr = live_nrs[rng() % live_count];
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
    if (c->trace)
        trace_call(c, job, nr, round, a);
    long r;
    switch (nr) {
    case SYS_fork:
    case SYS_vfork:
    case SYS_clone:
        r = fuzz_call_spawn(nr, a);
        if (r > 0)
            kids[kids_n++ % 8] = r;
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
#define THREAD_WORKERS 3
static volatile int worker_tid[THREAD_WORKERS];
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
    workers_left = THREAD_WORKERS;
    for (int i = 0; i < THREAD_WORKERS; i++) {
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
        for (int i = 0; i < THREAD_WORKERS; i++)
            if (worker_tid[i])
                syscall(SYS_tgkill, getpid(), worker_tid[i], SIGALRM);
    }
    syscall(SYS_exit_group, 0);
    _exit(0);
}

static __attribute__((noreturn)) void child_run(const struct fuzz_ctx *c, unsigned nr) {
    handlers_set(1);
    // Its own session and process group: no terminal to hang up, and
    // signals to the group stay in it. The test's immunity to the OOM
    // killer is not passed on.
    setsid();
    int adj = open("/proc/self/oom_adj", O_WRONLY);
    if (adj >= 0) {
        write(adj, "0", 1);
        close(adj);
    }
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

// The boot words that steer a run.
struct fuzz_words {
    int trace;
    long only_nr;      // the sweep of one number; -1: all
    long only_worker;  // one worker's sequence; -1: all
    unsigned from;     // its first step
    unsigned workers, seconds;
};

static unsigned long word_number(const char *name, unsigned long dflt) {
    const char *v = getenv(name);
    char *end;
    if (!v || !*v)
        return dflt;
    unsigned long n = strtoul(v, &end, 0);
    return *end ? dflt : n;
}

static void words_read(struct fuzz_words *w) {
    const char *trace = getenv("fuzz_trace");
    w->trace = trace && *trace == '1';
    fuzz_seed = word_number("fuzz_seed", FUZZ_SEED);
    w->only_nr = word_number("fuzz_only", -1UL);
    w->only_worker = word_number("fuzz_worker", -1UL);
    w->from = word_number("fuzz_from", 0);
    if (word_number("fuzz_rounds", 0))
        rounds_per_nr = word_number("fuzz_rounds", 0);
    if (word_number("fuzz_mixed", 0))
        rounds_mixed = word_number("fuzz_mixed", 0);
    if (word_number("fuzz_steps", 0))
        worker_steps = word_number("fuzz_steps", 0);
    w->workers = word_number("fuzz_workers", WORKERS);
    if (w->workers > MAX_WORKERS)
        w->workers = MAX_WORKERS;
    w->seconds = word_number("fuzz_time", WORKER_TIME);
}


static void watchdog_arm(int on) {
    long us = on ? WATCHDOG_TICK_US : 0;
    struct itimerval tick = { { 0, us }, { 0, us } };
    watchdog_fired = 0;
    setitimer(ITIMER_REAL, &tick, NULL);
}

// The watchdog's view of one child: the rounds it has made, the ticks
// since they last moved, whether it was killed.
struct watch {
    pid_t pid;
    struct fuzz_shared *slot;
    unsigned seen, still;
    int killed;
};

static void watch_start(struct watch *w, pid_t pid, struct fuzz_shared *slot) {
    w->pid = pid;
    w->slot = slot;
    w->seen = slot->next;
    w->still = 0;
    w->killed = 0;
}

static void call_show(struct xtest *t, const char *what, const struct fuzz_shared *s, pid_t pid) {
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    XT_FAIL(t, "%s: nr %lu (args %lx %lx %lx %lx %lx %lx), child %d: %s", what, s->nr,
            s->args[0], s->args[1], s->args[2], s->args[3], s->args[4], s->args[5], pid,
            xtest_file_text(path));
}

// One tick for a child: one whose rounds did not move on for
// WATCHDOG_TICKS ticks is killed with what it left in its session (it is
// blocked with the timer's signal held or ignored: not the kernel's fault,
// but nothing more will come of it). -1 when it did not end within five
// times as many after SIGKILL.
static int watch_tick(struct xtest *t, struct fuzz_ctx *c, struct watch *w, const char *who) {
    if (w->slot->next != w->seen) {
        w->seen = w->slot->next;
        w->still = 0;
        return 0;
    }
    if (++w->still < (w->killed ? 5 * WATCHDOG_TICKS : WATCHDOG_TICKS))
        return 0;
    w->still = 0;
    if (w->killed) {
        char what[64];
        snprintf(what, sizeof(what), "%s round %u did not end after SIGKILL", who,
                 w->slot->next - 1);
        call_show(t, what, w->slot, w->pid);
        return -1;
    }
    c->watchdog++;
    kill(-w->pid, SIGKILL);
    kill(w->pid, SIGKILL);
    w->killed = 1;
    return 0;
}

// Waits for the sweep's child, killing it at the watchdog; -1 if even
// SIGKILL did not end it.
static int child_wait(struct xtest *t, struct fuzz_ctx *c, pid_t pid) {
    int status;
    struct watch w;
    watch_start(&w, pid, shared);
    watchdog_arm(1);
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
        char who[32];
        snprintf(who, sizeof(who), "job %lu", shared->nr);
        if (watch_tick(t, c, &w, who) < 0) {
            w.killed = -1;
            break;
        }
    }
    watchdog_arm(0);
    if (w.killed < 0 || t->failures)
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

// Reads what the kernel logged since the last look and fails on a report
// (after the calls WHAT names); the number of reports.
static int log_check(struct xtest *t, const char *what, int report) {
    static char buf[16384];
    int reports = 0;
    for (;;) {
        int n = syscall(SYS_syslog, 9 /* unread bytes */, NULL, 0);
        if (n <= 0)
            return reports;
        if (n > (int)sizeof(buf) - 1)
            n = sizeof(buf) - 1;
        n = syscall(SYS_syslog, 2 /* read */, buf, n);
        if (n <= 0)
            return reports;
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
                XT_FAIL(t, "after %s the kernel logged: %s", what, line);
                shown = 40;
                reports++;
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

// After the calls of number NR, or of any number (-1).
static void state_restore(const struct saved_state *s, long nr) {
    switch (nr) {
    case -1:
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
        if (nr != -1)
            break;
    }
    // fall through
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

static long ms_since(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start->tv_sec) * 1000 + (now.tv_nsec - start->tv_nsec) / 1000000;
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

// A node in DIR for the device /sys/class/CLASS/NAME names, opened at
// descriptor AT; /dev/null's there when the board has no such device.
static void device_open(struct xtest *t, const char *dir, const char *class, const char *name,
                        int flags, int at_fd) {
    char sys[96];
    snprintf(sys, sizeof(sys), "/sys/class/%s/%s/dev", class, name);
    unsigned maj, min;
    const char *node = at(dir, name);
    if (sscanf(xtest_file_text(sys), "%u:%u", &maj, &min) != 2 ||
        mknod(node, S_IFCHR | 0666, makedev(maj, min)))
        node = at(dir, "null");
    fd_place(t, open(node, flags), at_fd);
}

// The descriptors open outside the scratch mounts: a root call may
// change their files' modes or owners (fchmod of /sys/kernel/uevent_seqnum
// to write-only makes the next open for reading fail); they are put back.
static const int fd_outside[] = { FD_PROC, FD_SYS };
static struct stat fd_outside_stat[sizeof(fd_outside) / sizeof(fd_outside[0])];

static void outside_note(void) {
    for (size_t i = 0; i < sizeof(fd_outside) / sizeof(fd_outside[0]); i++)
        fstat(fd_outside[i], &fd_outside_stat[i]);
}

static void outside_restore(void) {
    for (size_t i = 0; i < sizeof(fd_outside) / sizeof(fd_outside[0]); i++) {
        const struct stat *st = &fd_outside_stat[i];
        fchown(fd_outside[i], st->st_uid, st->st_gid);
        fchmod(fd_outside[i], st->st_mode & 07777);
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
    static const struct { const char *name; unsigned maj, min; } nodes[] = {
        { "zero", 1, 5 }, { "null", 1, 3 }, { "urandom", 1, 9 }, { "ptmx", 5, 2 },
        { "ptyp0", 2, 0 },
    };
    for (size_t i = 0; i < sizeof(nodes) / sizeof(nodes[0]); i++)
        XT_EXPECT_OK(t, mknod(at(devdir, nodes[i].name), S_IFCHR | 0666,
                              makedev(nodes[i].maj, nodes[i].min)));
    snprintf(c->null_path, sizeof(c->null_path), "%s", at(devdir, "null"));
    if (c->trace) {
        XT_EXPECT_OK(t, mknod(at(devdir, "kmsg"), S_IFCHR | 0600, makedev(1, 11)));
        fd_place(t, open(at(devdir, "kmsg"), O_WRONLY), FD_TRACE);
    }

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
    if (c->pass == PASS_USER || c->workers) {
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
    fd_place(t, open(at(c->dir, "p"), O_RDWR | O_NONBLOCK), FD_FIFO);
    // The second serial line (the console is the first), the master of a
    // legacy pair, the clock chip and a misc device.
    device_open(t, devdir, "tty", "ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK, FD_TTY);
    fd_place(t, open(at(devdir, "ptyp0"), O_RDWR | O_NOCTTY), FD_LEGACY_PTY);
    device_open(t, devdir, "rtc", "rtc0", O_RDONLY, FD_RTC);
    device_open(t, devdir, "misc", "cpu_dma_latency", O_RDWR, FD_MISC);
    fd_place(t, open(at(devdir, "urandom"), O_RDWR), FD_RANDOM);
    fd_place(t, open("/proc/self", O_RDONLY | O_DIRECTORY), FD_PROC_DIR);
    fd_place(t, open("/sys/kernel/uevent_seqnum", O_RDONLY), FD_SYS);
    outside_note();

    struct epoll_event ev = { .events = EPOLLIN, .data.u32 = 1 };
    epoll_ctl(FD_EPOLL, EPOLL_CTL_ADD, FD_PIPE_R, &ev);
    struct itimerspec its = { { 0, 0 }, { 1000, 0 } };
    timerfd_settime(FD_TIMER, 0, &its, NULL);
}

// The mounts come off at once: a reference the calls leaked to a file,
// a name or the mount itself keeps one busy.
static void fixture_remove(struct xtest *t, struct fuzz_ctx *c) {
    outside_restore();
    for (int fd = FD_FILE; fd <= FD_LAST; fd++)
        close(fd);
    close(FD_TRACE);
    char devdir[64];
    snprintf(devdir, sizeof(devdir), "%s-dev", c->dir);
    XT_EXPECT_OK(t, umount(at(devdir, "pts")));
    XT_EXPECT_OK(t, umount(devdir));
    XT_EXPECT_OK(t, umount(c->dir));
}

// Open files in the system, the first number of /proc/sys/fs/file-nr.
static long files_open(void) { return strtol(xtest_file_text("/proc/sys/fs/file-nr"), NULL, 10); }

// Nothing the calls did holds a file open once every process that made
// them is gone (the last ones may still be on their way out).
static void files_check(struct xtest *t, long before) {
    long files = files_open();
    for (int i = 0; i < 100 && files != before; i++) {
        usleep(10000);
        files = files_open();
    }
    XT_EXPECT_EQ(t, files, before);
}

// The slots lie apart from the scratch area and the places the calls'
// mapping addresses name, so that a call seldom writes into them; what
// the parent reads there is checked before it is believed.
#define SLOTS ((void *)0x2c000000)

static void shared_map(struct xtest *t) {
    slots = mmap(SLOTS, (MAX_WORKERS + 1) * sizeof(*slots), PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    XT_ASSERT(t, slots == SLOTS);
    shared = slots;
}

// The step a child left in its slot, started at START and running at most
// RUN steps (0: any number): one that is not within them was written by
// a call, and the child's run counts as spent.
static unsigned slot_next(const struct fuzz_shared *s, unsigned start, unsigned run) {
    unsigned next = s->next;
    if (next < start || (run && next > start - start % run + run))
        return run ? start - start % run + run : start + 1;
    return next;
}

static void fuzz_pass_run(struct xtest *t, enum fuzz_pass pass) {
    struct fuzz_words words;
    words_read(&words);
    if (words.only_worker >= 0)
        return;
    struct fuzz_ctx c = { .pass = pass, .dir = pass == PASS_ROOT ? "/tmp/fuzz-root" : "/tmp/fuzz-user",
                          .trace = words.trace };
    vdso_base = getauxval(AT_SYSINFO_EHDR);
    live_table_read(t);
    long files_before = files_open();
    shared_map(t);
    scratch_map(t);
    fixture_make(t, &c);
    handlers_set(0);
    struct saved_state saved;
    state_save(&saved);
    log_check(t, "", 0); // what came before is not ours

    // Every live number of the table, some past its end, then the sequences.
    static const unsigned long beyond[] = { NR_SYSCALLS, NR_SYSCALLS + 1, 0x400, 0xffffffff,
                                            NR_MIXED, NR_THREADS };
    unsigned total = NR_SYSCALLS + sizeof(beyond) / sizeof(beyond[0]);
    for (unsigned i = 0; i < total && !t->failures; i++) {
        unsigned long job = i < NR_SYSCALLS ? i : beyond[i - NR_SYSCALLS];
        if ((job < NR_SYSCALLS && !nr_live(job)) || call_skipped(pass, job) ||
            (words.only_nr >= 0 && job != (unsigned long)words.only_nr))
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
            shared->next = slot_next(shared, start, run);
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
        char what[32];
        snprintf(what, sizeof(what), "nr %lu", job);
        log_check(t, what, 1);
    }
    handlers_set(1);
    long ms = ms_since(&saved.mono);
    dprintf(1, "fuzz: %s: %u calls in %u children in %ld.%03ld s, %u ended by a signal, %u by "
            "the watchdog\n", pass == PASS_ROOT ? "root" : "user", c.calls, c.children, ms / 1000,
            ms % 1000, c.signalled, c.watchdog);
    fixture_remove(t, &c);
    munmap(SCRATCH, SCR_PAGES * PAGE);
    munmap((void *)slots, (MAX_WORKERS + 1) * sizeof(*slots));
    files_check(t, files_before);
}

// ---- the workers ----

// Figures of /proc/meminfo, in kB.
enum {
    MEM_FREE, MEM_CACHED, MEM_ANON, MEM_MLOCKED, MEM_SHMEM, MEM_SLAB, MEM_SRECLAIMABLE,
    MEM_SUNRECLAIM, MEM_STACK, MEM_TABLES, MEM_COMMITTED, MEM_VMALLOC, MEM_FIGURES
};
static const char *const mem_names[MEM_FIGURES] = {
    "MemFree", "Cached", "AnonPages", "Mlocked", "Shmem", "Slab", "SReclaimable", "SUnreclaim",
    "KernelStack", "PageTables", "Committed_AS", "VmallocUsed",
};

static void mem_read(long *m) {
    const char *text = xtest_file_text("/proc/meminfo");
    for (int i = 0; i < MEM_FIGURES; i++) {
        char key[24];
        snprintf(key, sizeof(key), "\n%s:", mem_names[i]);
        const char *p = strstr(text, key);
        m[i] = p ? strtol(p + strlen(key), NULL, 10) : -1;
    }
}

// The figures once the frees that follow the processes' ends have run:
// address spaces go to the deferred-free thread, slab objects wait for
// grace periods. Read until two readings a tenth of a second apart agree
// on the kernel stacks and page tables, and the slabs moved by less than a
// page, or for five seconds.
static void mem_settle(long *m) {
    long prev[MEM_FIGURES];
    mem_read(prev);
    for (int i = 0; i < 50; i++) {
        usleep(100000);
        mem_read(m);
        if (m[MEM_STACK] == prev[MEM_STACK] && m[MEM_TABLES] == prev[MEM_TABLES] &&
            labs(m[MEM_SLAB] - prev[MEM_SLAB]) < 4)
            return;
        memcpy(prev, m, sizeof(prev));
    }
}

// What the figures may keep of the run, in kB, and why; they may fall
// only as far as DOWN (the accounting would have given back more than it
// took).
//  - Kernel stacks, locked pages, shared memory and the commitment belong
//    to processes and their objects, which are all gone (the System V
//    objects removed, the scratch mounts off): they return exactly, but
//    for the commitment of our own heap, which opendir and stdio may have
//    grown by a few pages (64 kB).
//  - Anonymous pages: our own heap and stack, 64 kB. Page tables: ours
//    for the scratch area and the shared slots stay after their unmapping
//    until we exit, two pages; they may sit lower (page directories are
//    kept for reuse once freed).
//  - The slab caches keep, beside the objects in use, per cache one slab
//    for the processor and up to its minimum of partial slabs (5 to 10)
//    even when empty; what the run leaves of that is what the caches it
//    used kept above the mark they had before. The run lifts a few dozen
//    caches (tasks, signals, files, names, mappings, pipes, timers, IPC);
//    at one to ten order-0 slabs each, 256 kB is more than they keep, and
//    far less than a leak of one object per call (tens of thousands of
//    calls) takes.
//  - The reclaimable slabs are the dentry and inode caches: names the
//    calls looked up outside the scratch mounts (in /proc, /sys, /dev)
//    stay cached until memory is short: 256 kB.
//  - The free memory moves with all of these and with the per-processor
//    page lists (up to their high mark of six batches of pages): 1 MB.
// Vmalloc use returns: large descriptor tables and AIO rings are freed
// with their owners.
#define ANY (1L << 30)
static const struct { int figure; long up, down; } mem_slack[] = {
    { MEM_STACK, 0, 0 },         { MEM_MLOCKED, 0, 0 },        { MEM_SHMEM, 0, 0 },
    { MEM_COMMITTED, 64, 0 },    { MEM_ANON, 64, ANY },        { MEM_TABLES, 8, ANY },
    { MEM_SUNRECLAIM, 256, ANY }, { MEM_SRECLAIMABLE, 256, ANY }, { MEM_VMALLOC, 0, ANY },
    { MEM_FREE, ANY, 1024 },
};

static void mem_check(struct xtest *t, const long *before, const long *after) {
    for (size_t i = 0; i < sizeof(mem_slack) / sizeof(mem_slack[0]); i++) {
        int f = mem_slack[i].figure;
        long d = after[f] - before[f];
        if (d > mem_slack[i].up || -d > mem_slack[i].down)
            XT_FAIL(t, "%s: %ld kB before the workers, %ld kB after", mem_names[f], before[f],
                    after[f]);
    }
}

// One process of /proc: its state, parent, flags and command.
struct proc_entry {
    int ppid;
    char state;
    unsigned long flags;
    char comm[20];
};

#define PF_KTHREAD 0x200000

static int proc_read(int pid, struct proc_entry *e) {
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    const char *text = xtest_file_text(path);
    const char *open = strchr(text, '('), *close = strrchr(text, ')');
    if (!open || !close)
        return -1;
    snprintf(e->comm, sizeof(e->comm), "%.*s", (int)(close - open - 1), open + 1);
    long skip;
    // state ppid pgrp session tty tpgid flags
    return sscanf(close + 1, " %c %d %ld %ld %ld %ld %lu", &e->state, &e->ppid, &skip, &skip,
                  &skip, &skip, &e->flags) == 7 ? 0 : -1;
}

// The processes the run may have left: all but process 1, the test and
// the kernel's threads. SIGKILL to those alive when KILL_THEM is set, a
// failure for each when REPORT is; the number found.
static int leftovers(struct xtest *t, int kill_them, int report) {
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    int found = 0, self = getpid();
    struct dirent *de;
    while ((de = readdir(d))) {
        int pid = atoi(de->d_name);
        struct proc_entry e;
        if (pid <= 1 || pid == self || proc_read(pid, &e) || (e.flags & PF_KTHREAD))
            continue;
        found++;
        if (kill_them && e.state != 'Z')
            kill(pid, SIGKILL);
        if (report)
            XT_FAIL(t, "process %d (%s) left in state %c, parent %d", pid, e.comm, e.state,
                    e.ppid);
    }
    closedir(d);
    return found;
}

// What the workers' calls leave in the board's tmpfs mounts: a user
// worker steps out of its directory with "..", a root one out of its
// root (chroot to a subdirectory, then ".."), and both reach the
// world-writable /tmp, whose pages are shared memory. The entries there
// before the run stay; the others are removed after it.
#define TREE_MAX 1024
static char tree_seen[TREE_MAX][128];
static int tree_count, tree_removed;

static int tree_known(const char *path) {
    for (int i = 0; i < tree_count; i++)
        if (!strcmp(tree_seen[i], path))
            return 1;
    return 0;
}

static int tree_note(const char *path, const struct stat *st, int type, struct FTW *f) {
    if (tree_count < TREE_MAX && strlen(path) < sizeof(tree_seen[0]))
        snprintf(tree_seen[tree_count++], sizeof(tree_seen[0]), "%s", path);
    return 0;
}

static int tree_prune(const char *path, const struct stat *st, int type, struct FTW *f) {
    if (f->level == 0 || tree_known(path))
        return 0;
    if (type == FTW_DP ? rmdir(path) == 0 : unlink(path) == 0)
        tree_removed++;
    return 0;
}

// Each tmpfs mount of the board, walked within its own file system.
static void tmpfs_walk(int (*fn)(const char *, const struct stat *, int, struct FTW *)) {
    char text[4096];
    snprintf(text, sizeof(text), "%s", xtest_file_text("/proc/mounts"));
    for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        char dev[64], dir[128], type[32];
        if (sscanf(line, "%63s %127s %31s", dev, dir, type) == 3 && !strcmp(type, "tmpfs"))
            nftw(dir, fn, 16, FTW_PHYS | FTW_MOUNT | FTW_DEPTH);
    }
}

// The System V objects the workers left in the shared namespace (their
// lists' second column is the id).
static void ipc_remove(void) {
    static const char *const lists[] = { "/proc/sysvipc/shm", "/proc/sysvipc/sem",
                                         "/proc/sysvipc/msg" };
    for (int i = 0; i < 3; i++) {
        int ids[256], n = 0;
        char text[8192];
        snprintf(text, sizeof(text), "%s", xtest_file_text(lists[i]));
        char *line = strchr(text, '\n');
        while (line && n < 256) {
            long key, id;
            if (sscanf(line + 1, "%ld %ld", &key, &id) == 2)
                ids[n++] = (int)id;
            line = strchr(line + 1, '\n');
        }
        for (int j = 0; j < n; j++) {
            if (i == 0)
                shmctl(ids[j], IPC_RMID, NULL);
            else if (i == 1)
                semctl(ids[j], 0, IPC_RMID);
            else
                msgctl(ids[j], IPC_RMID, NULL);
        }
    }
}

struct worker {
    struct fuzz_ctx ctx;
    struct watch watch;
    unsigned start;  // the step its process began with
    int running, done;
};

// Worker W's next process, from its slot's step.
static int worker_start(struct xtest *t, struct worker *w, unsigned index) {
    w->start = slots[index + 1].next;
    slots[index + 1].nr = NR_WORKER + index;
    pid_t pid = fork();
    if (pid < 0) {
        XT_FAIL(t, "worker %u: fork: %s", index, strerror(errno));
        return -1;
    }
    if (pid == 0) {
        shared = &slots[index + 1];
        child_run(&w->ctx, NR_WORKER + index);
    }
    w->ctx.children++;
    w->running = 1;
    watch_start(&w->watch, pid, &slots[index + 1]);
    return 0;
}

static void workers_show(struct xtest *t, const struct worker *w, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        if (w[i].running) {
            const struct fuzz_shared *s = &slots[i + 1];
            dprintf(1, "fuzz: w%u %s step %u: nr %lu %lx %lx %lx %lx %lx %lx (replay: "
                    "fuzz_worker=%u fuzz_from=%u)\n", i, w[i].ctx.pass == PASS_ROOT ? "root" :
                    "user", s->next - 1, s->nr, s->args[0], s->args[1], s->args[2], s->args[3],
                    s->args[4], s->args[5], i, w[i].start);
        }
    (void)t;
}

// The workers at once, each restarted from its next run as its process
// dies, until their steps or the time are spent; then none of what they
// did may be left.
static void fuzz_workers(struct xtest *t) {
    struct fuzz_words words;
    words_read(&words);
    if (words.only_nr >= 0)
        return;
    vdso_base = getauxval(AT_SYSINFO_EHDR);
    live_table_read(t);
    // Nothing may take the test for a process to end when memory runs short.
    int fd = open("/proc/self/oom_adj", O_WRONLY);
    if (fd >= 0) {
        write(fd, "-17", 3);
        close(fd);
    }
    long mem_before[MEM_FIGURES], mem_after[MEM_FIGURES];
    // A sweep child's clone with CLONE_PARENT leaves us a child of our
    // own; reaped here, its stack does not count against the workers.
    while (waitpid(-1, NULL, WNOHANG | __WALL) > 0)
        ;
    mem_settle(mem_before);
    long files_before = files_open();

    static struct worker w[MAX_WORKERS];
    unsigned n = words.workers;
    struct fuzz_ctx fixture = { .pass = PASS_USER, .dir = "/tmp/fuzz-work", .trace = words.trace,
                                .workers = 1 };
    shared_map(t);
    scratch_map(t);
    fixture_make(t, &fixture);
    tree_count = tree_removed = 0;
    tmpfs_walk(tree_note);
    for (unsigned i = 0; i < n; i++) {
        w[i].ctx = fixture;
        w[i].ctx.pass = i % 2 ? PASS_USER : PASS_ROOT;
        w[i].running = w[i].done = 0;
        slots[i + 1].next = 0;
        if (words.only_worker >= 0 && i != (unsigned long)words.only_worker)
            w[i].done = 1;
        else if (words.only_worker >= 0)
            slots[i + 1].next = words.from - words.from % WORKER_RUN;
    }
    struct saved_state saved;
    state_save(&saved);
    log_check(t, "", 0);
    // The console shows errors and worse only: the workers' processes die
    // by the thousand, each with its fatal-signal report. Every report is
    // still read from the log.
    int printk = open("/proc/sys/kernel/printk", O_WRONLY);
    if (printk >= 0) {
        write(printk, "4", 1);
        close(printk);
    }
    handlers_set(0);
    for (unsigned i = 0; i < n; i++)
        if (!w[i].done && worker_start(t, &w[i], i))
            w[i].done = 1;
    watchdog_arm(1);

    unsigned ticks = 0, strays = 0;
    int stopping = 0;
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid > 0) {
            unsigned i;
            for (i = 0; i < n && !(w[i].running && w[i].watch.pid == pid); i++)
                ;
            if (i == n) {
                strays++; // a child a worker cloned with our parenthood
                continue;
            }
            struct fuzz_shared *s = &slots[i + 1];
            w[i].running = 0;
            kill(-pid, SIGKILL); // what it left in its process group
            if (WIFSIGNALED(status))
                w[i].ctx.signalled++;
            s->next = slot_next(s, w[i].start, WORKER_RUN);
            if (s->next <= w[i].start)
                s->next = w[i].start + 1;
            else
                w[i].ctx.calls += s->next - w[i].start;
            if (s->next % WORKER_RUN)
                s->next += WORKER_RUN - s->next % WORKER_RUN;
            if (stopping || s->next >= worker_steps || worker_start(t, &w[i], i))
                w[i].done = 1;
            continue;
        }
        if (errno == ECHILD)
            break;
        if (errno != EINTR) {
            XT_FAIL(t, "waitpid: %s", strerror(errno));
            break;
        }
        if (!watchdog_fired)
            continue;
        watchdog_fired = 0;
        int hung = 0;
        for (unsigned i = 0; i < n; i++) {
            char who[32];
            snprintf(who, sizeof(who), "worker %u step", i);
            if (w[i].running && watch_tick(t, &w[i].ctx, &w[i].watch, who) < 0)
                hung = 1;
        }
        if (++ticks % 20 == 0 && log_check(t, "the workers' calls", 1))
            workers_show(t, w, n);
        if (hung || (!stopping && (ms_since(&saved.mono) >= (long)words.seconds * 1000 || t->failures))) {
            // Time is up: every worker's process ends now, none starts again.
            stopping = 1;
            for (unsigned i = 0; i < n; i++)
                if (w[i].running) {
                    kill(-w[i].watch.pid, SIGKILL);
                    kill(w[i].watch.pid, SIGKILL);
                }
        }
        if (hung) {
            workers_show(t, w, n);
            break;
        }
    }
    watchdog_arm(0);
    handlers_set(1);
    long ms = ms_since(&saved.mono);
    unsigned calls = 0, children = 0, signalled = 0, watchdog = 0;
    for (unsigned i = 0; i < n; i++) {
        calls += w[i].ctx.calls;
        children += w[i].ctx.children;
        signalled += w[i].ctx.signalled;
        watchdog += w[i].ctx.watchdog;
    }
    dprintf(1, "fuzz: workers: %u calls in %u processes of %u workers in %ld.%03ld s, %u ended by "
            "a signal, %u by the watchdog, %u other children\n", calls, children, n, ms / 1000,
            ms % 1000, signalled, watchdog, strays);
    if (log_check(t, "the workers' calls", 1))
        workers_show(t, w, n);

    // Nothing left: what escaped the workers' sessions is ended, and every
    // process ends and is reaped (by us, or by process 1 for orphans)
    // within two seconds of its SIGKILL.
    leftovers(t, 1, 0);
    for (int i = 0; i < 200 && leftovers(t, 1, 0); i++) {
        usleep(10000);
        while (waitpid(-1, NULL, WNOHANG | __WALL) > 0)
            ;
    }
    leftovers(t, 0, 1);
    XT_EXPECT(t, waitpid(-1, NULL, WNOHANG | __WALL) < 0 && errno == ECHILD);

    ipc_remove();
    fixture_remove(t, &fixture);
    munmap(SCRATCH, SCR_PAGES * PAGE);
    munmap((void *)slots, (MAX_WORKERS + 1) * sizeof(*slots));
    state_restore(&saved, -1);
    tmpfs_walk(tree_prune);
    if (tree_removed)
        dprintf(1, "fuzz: %d entries the workers left in tmpfs removed\n", tree_removed);
    files_check(t, files_before);
    mem_settle(mem_after);
    for (int i = 0; i < MEM_FIGURES; i++)
        dprintf(1, "fuzz: %s: %ld kB before, %ld kB after\n", mem_names[i], mem_before[i],
                mem_after[i]);
    mem_check(t, mem_before, mem_after);
    log_check(t, "the workers' end", 1);
}

// Numbers past the table's end, and the entries of the not-implemented
// stub, are refused with ENOSYS, however they are written and whatever
// their arguments.
static void fuzz_beyond_table(struct xtest *t) {
    static const unsigned long nrs[] = { NR_SYSCALLS, NR_SYSCALLS + 1, 0x400, 0x7fffffff,
                                         0x80000000, 0xffffffff };
    unsigned long a[6] = { 0, 0, 0, 0, 0, 0 };
    for (size_t i = 0; i < sizeof(nrs) / sizeof(nrs[0]); i++)
        XT_EXPECT_EQ(t, fuzz_call(nrs[i], a), -ENOSYS);
    vdso_base = getauxval(AT_SYSINFO_EHDR);
    live_table_read(t);
    struct fuzz_ctx c = { .pass = PASS_USER };
    scratch_map(t);
    for (unsigned nr = 0; nr < NR_SYSCALLS; nr++) {
        if (nr_live(nr))
            continue;
        for (unsigned round = 0; round < 8; round++) {
            rng_seed(0, nr, round);
            args_make(&c, nr, a);
            long r = fuzz_call(nr, a);
            if (r != -ENOSYS)
                XT_FAIL(t, "nr %u (not built) answered %ld", nr, r);
        }
    }
    munmap(SCRATCH, SCR_PAGES * PAGE);
}

static void fuzz_unprivileged(struct xtest *t) { fuzz_pass_run(t, PASS_USER); }
static void fuzz_root(struct xtest *t) { fuzz_pass_run(t, PASS_ROOT); }

XTEST_SUITE(syscall_fuzz, XTEST_CASE(fuzz_beyond_table), XTEST_CASE(fuzz_unprivileged),
            XTEST_CASE(fuzz_root), XTEST_CASE(fuzz_workers));
