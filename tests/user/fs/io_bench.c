// Benchmarks of file I/O from user space, in instructions under -icount:
// a 1-byte round trip through two pipes between two processes, and a
// 4 KB read of a cached page.
//
// The round trip's floor is the C library's own work in its read and write
// wrappers (musl is called, not rewritten: what its wrappers take around
// the system call is work the round trip cannot leave out), which the
// benchmark runs alone on the board beside the round trip, plus:
//
// Floor 3380 for the round trip beyond the wrappers' own work: the
// in-kernel round trip between two threads (2824, see its benchmark)
// without the file references that two processes with tables of their own
// do not take (-60), four system calls entered and left from user mode
// (4 x 64), two address-space switches, each with the steps the context
// assignment takes under its lock when the next space has a number
// (2 x 62 = 124: the processor's bit set in the space's mask, loaded,
// set and stored 3; its page directory stored in the next task's state,
// loaded and stored 2; the two spaces compared 2; the context lock taken
// and released with its checks, as the runqueue lock's 18 and its release
// without the interrupt state 19, the held count's
// address made 1, 38; the next space's number loaded and
// tested against none 3; its stale bit: the map's address 2, the word's
// index and its load 2, the bit made and tested 3 and the branch 1; the
// number written to the PID register and the isync 2; and the next task,
// which has a user frame, tested against the SPE owner, which a kernel
// thread's switch leaves out: the owner's address made and loaded, the
// compare and the branch 4),
// the user-mode instructions of the loop: its step, test and branch (4),
// each call's number and three arguments in their registers (4 x 4 = 16),
// and the user's SPE registers switched lazily after each hand-over on
// the first SPE instruction (2 x 108 = 216: the exception's entry 20, the
// previous owner's 32 upper halves stored by doubleword stores 32 and its
// accumulator 3, its SPE bit cleared 4, the new owner's 32 upper halves
// loaded by doubleword loads 32 and its accumulator 3, the owner recorded
// and the SPE bit set 4, the return 10).
//
// As built 4121 (4172 before the charge tested a count of running group
// timers first, the preemption check tested three features with one mask,
// the write kept no condition field across its copy and an untraced call
// from user mode found the thread's flags from its frame on the way in
// and out; 4286 before the read and write tested the file times
// in line, the switch's address-space change reached the held-lock count
// through the runqueue and the hand-overs' steps were tightened: per
// round trip the two switches 1038 with the address-space switch, the two
// wake-ups 805, the pipe's read 384 with its sleep set-up and in-line
// access-time test and write 290, sys_read 244 and sys_write 256, the
// lazy SPE trap 240, the mutex pairs 228, the sleeps' queueing 134; 4430
// before a read that finds the ring empty slept
// without the pipe's mutex, which took two of the six mutex pairs off;
// 4302 before the write tested a short copy once and the copies
// dropped their test for no bytes);
// by function under -icount over the timed loop when it was 5016: the two
// switches 1154 with the address-space switch and the register switch,
// the two wake-ups 808 in the wait entries' wake function, the pipe's
// reads and writes 770 (the read's sleep set-up among them), the system
// calls' descriptor lookup, request record and checks 596, the six mutex
// pairs 390, the wait queue's wake calls 168 with the sleeps' queueing
// 144, the file times 240, entry and exit 288, the SPE trap and loads 250,
// user mode 224, the ticks the rest.
//
// The positional calls' floors are likewise the C library's own work in
// its pread or pwrite wrapper, which the benchmark runs alone beside the
// call (on the same descriptor, with no bytes), plus:
//
// Floor 673 for the read of a ramfs page beyond the wrapper's own work:
// the in-kernel read of a cached page (599: the descriptor, the page-cache
// lookup and the copy two lines a step by one load-multiple and one
// store-multiple, see its benchmark; the user buffer's range is among its
// checks) with the position the call names instead of the file's: its two
// words and the sign test (3) in place of the position stores (-4), the
// system call entered and left from user mode (64), the user-mode
// instructions of the loop: its step, test and branch (4), and the call's
// number and six argument words in their registers: the descriptor, the
// buffer, the count, a pad and the offset's two halves (7).
//
// Floor 562 for the 1-byte write to a tmpfs file nobody watches, beyond
// the wrapper's own work: the in-kernel 4 KB write over a cached page
// (768, see its benchmark, whose steps tmpfs takes as well, with the tests
// for locks and watchers), less the two steps of ramfs's write end that
// tmpfs's does not take, the test of the bytes copied against those asked
// and the page marked up to date (-6: 2 and 4), less its page copy (-289) and with the 1-byte
// copy and its fault-handling set-up (15), the position the call names in
// place of the file's: its two words and the sign test (3) for the
// position stores (-4), the system call entered and left from user mode
// (64), and the user-mode instructions of the loop (4) and the call's
// number and arguments in their registers as in the read (7). With a
// group watching another file the floor is the same: the file's inode has
// no marks, so the tests already counted end the dispatch (0).
//
// Floor 695 for the read of a tmpfs page beyond the wrapper's own work:
// the ramfs read (673) and what tmpfs's own page pass adds: the page taken
// locked from the lookup and unlocked (10), the kernel-reader test (3),
// the size read again under its sequence count (6) and the
// writable-mapping test (3).
#include <xtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Idle before a measured loop, so that the frees left behind by the
// processes before it run now and not inside the loop.
static void settle(void) { usleep(50000); }

// A read(2) and a write(2) of no bytes on the pipe's ends, rounds times:
// through the C library's wrappers (lib 1), or by the system call with its
// number and arguments in their registers and nothing else around it. The
// kernel's work is the same both ways.
static unsigned long long rw_calls_loop(int rfd, int wfd, int rounds, int lib) {
    char c;
    unsigned long long t0 = xtest_tb();
    for (int i = 0; i < rounds; i++) {
        if (lib) {
            read(rfd, &c, 0);
            write(wfd, &c, 0);
            continue;
        }
        for (int call = 0; call < 2; call++) {
            register unsigned long r0 asm("r0") = call ? SYS_write : SYS_read;
            register unsigned long r3 asm("r3") = (unsigned long)(call ? wfd : rfd);
            register unsigned long r4 asm("r4") = (unsigned long)&c, r5 asm("r5") = 0;
            asm volatile("sc"
                         : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5)
                         :
                         : "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr", "xer", "cr0",
                           "lr", "memory");
        }
    }
    return xtest_tb() - t0;
}

// The wrappers' own work for one read and one write, in instructions: the
// fastest of nine short runs each way (a tick every 1,000,000 instructions
// falls in about one run in ten), so that a tick's work does not count.
struct rw_calls {
    int rfd, wfd, rounds;
};

static unsigned long long rw_calls_run(void *ctx, int lib) {
    struct rw_calls *c = ctx;
    return rw_calls_loop(c->rfd, c->wfd, c->rounds, lib);
}

static unsigned long rw_wrappers_alone(struct xtest *t, int rfd, int wfd) {
    struct rw_calls c = { rfd, wfd, 250 };
    return (unsigned long)(xtest_fastest_extra(t, rw_calls_run, &c, 9) * 5 / 2 / c.rounds);
}

static void bench_pipe_round_trip(struct xtest *t) {
    const int rounds = 2000;
    int to_child[2], to_parent[2];
    XT_ASSERT(t, pipe(to_child) == 0 && pipe(to_parent) == 0);
    pid_t pid = fork();
    XT_ASSERT(t, pid >= 0);
    if (pid == 0) {
        char c;
        for (int i = 0; i < rounds + 1; i++)
            if (read(to_child[0], &c, 1) != 1 || write(to_parent[1], &c, 1) != 1)
                _exit(1);
        _exit(0);
    }
    char c = 'x';
    // One round first, so that both sides are warm.
    XT_ASSERT(t, write(to_child[1], &c, 1) == 1 && read(to_parent[0], &c, 1) == 1);
    settle();
    unsigned long long t0 = xtest_tb();
    int ok = 1;
    for (int i = 0; i < rounds && ok; i++)
        ok = write(to_child[1], &c, 1) == 1 && read(to_parent[0], &c, 1) == 1;
    unsigned long long ticks = xtest_tb() - t0;
    int status;
    XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
    XT_EXPECT(t, ok && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Each round trip makes two reads and two writes.
    unsigned long lib = 2 * rw_wrappers_alone(t, to_parent[0], to_child[1]);
    printf("io_bench: the C library's read and write wrappers alone: %lu instructions a round "
           "trip\n", lib);
    for (int i = 0; i < 2; i++) {
        close(to_child[i]);
        close(to_parent[i]);
    }
    xtest_bench("pipe round trip of 1 byte between two processes", ticks, rounds, 3380 + lib);
}

// A pread64(2) or pwrite64(2) of no bytes at offset 0, rounds times:
// through the C library's wrapper (lib 1), or by the system call with its
// number and six argument words in their registers (the descriptor, the
// buffer, the count, a pad and the offset's two halves) and nothing else
// around it. The kernel's work is the same both ways.
struct pos_calls {
    int fd, write, rounds;
};

static unsigned long long pos_calls_run(void *ctx, int lib) {
    struct pos_calls *c = ctx;
    char b = 0;
    unsigned long long t0 = xtest_tb();
    for (int i = 0; i < c->rounds; i++) {
        if (lib) {
            if (c->write)
                pwrite(c->fd, &b, 0, 0);
            else
                pread(c->fd, &b, 0, 0);
            continue;
        }
        register unsigned long r0 asm("r0") = c->write ? SYS_pwrite64 : SYS_pread64;
        register unsigned long r3 asm("r3") = (unsigned long)c->fd;
        register unsigned long r4 asm("r4") = (unsigned long)&b, r5 asm("r5") = 0;
        register unsigned long r6 asm("r6") = 0, r7 asm("r7") = 0, r8 asm("r8") = 0;
        asm volatile("sc"
                     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                     :
                     : "r9", "r10", "r11", "r12", "ctr", "xer", "cr0", "lr", "memory");
    }
    return xtest_tb() - t0;
}

// The wrapper's own work for one call, in instructions, printed: the
// fastest of nine short runs each way, as for the read and write wrappers.
static unsigned long pos_wrapper_alone(struct xtest *t, int fd, int write) {
    struct pos_calls c = { fd, write, 250 };
    unsigned long w =
        (unsigned long)(xtest_fastest_extra(t, pos_calls_run, &c, 9) * 5 / 2 / c.rounds);
    printf("io_bench: the C library's %s wrapper alone: %lu instructions a call\n",
           write ? "pwrite64" : "pread64", w);
    return w;
}

static char page[4096] __attribute__((aligned(4096)));

// A cached page of a file at path read whole, again and again.
static void cached_read(struct xtest *t, const char *path, unsigned long magic,
                        const char *label, unsigned long floor) {
    const int rounds = 500;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    XT_ASSERT(t, fd >= 0);
    struct statfs fs;
    XT_ASSERT(t, fstatfs(fd, &fs) == 0);
    XT_EXPECT_EQ(t, (unsigned long)fs.f_type, magic);
    for (unsigned i = 0; i < sizeof(page); i++)
        page[i] = (char)(i * 7);
    XT_ASSERT(t, write(fd, page, sizeof(page)) == (ssize_t)sizeof(page));
    // The buffer's page mapped and the file's page read once.
    XT_ASSERT(t, pread(fd, page, sizeof(page), 0) == (ssize_t)sizeof(page));
    settle();
    unsigned long long t0 = xtest_tb();
    int ok = 1;
    for (int i = 0; i < rounds && ok; i++)
        ok = pread(fd, page, sizeof(page), 0) == (ssize_t)sizeof(page);
    unsigned long long ticks = xtest_tb() - t0;
    XT_EXPECT(t, ok);
    XT_EXPECT(t, page[4095] == (char)(4095 * 7));
    unsigned long lib = pos_wrapper_alone(t, fd, 0);
    close(fd);
    unlink(path);
    xtest_bench(label, ticks, rounds, floor + lib);
}

// The root is the initial RAM file system (ramfs); /tmp is tmpfs.
static void bench_cached_read_ramfs(struct xtest *t) {
    cached_read(t, "/io_bench", 0x858458f6, "pread64(2) of 4 KB, cached ramfs page, user mode", 673);
}

static void bench_cached_read_tmpfs(struct xtest *t) {
    cached_read(t, "/tmp/io_bench", 0x01021994,
                "pread64(2) of 4 KB, cached tmpfs page, user mode", 695);
}

// One byte written at the start of a tmpfs file, again and again; with
// watch set, while an inotify descriptor watches another file for every
// event.
static void tmpfs_byte_write(struct xtest *t, int watch, const char *label) {
    const int rounds = 500;
    const char *path = "/tmp/io_wbench", *other = "/tmp/io_watched";
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    XT_ASSERT(t, fd >= 0 && close(open(other, O_RDWR | O_CREAT, 0600)) == 0);
    int in = -1;
    if (watch) {
        in = inotify_init();
        XT_ASSERT(t, in >= 0 && inotify_add_watch(in, other, IN_ALL_EVENTS) == 1);
    }
    XT_ASSERT(t, pwrite(fd, "x", 1, 0) == 1);
    settle();
    unsigned long long t0 = xtest_tb();
    int ok = 1;
    for (int i = 0; i < rounds && ok; i++)
        ok = pwrite(fd, "x", 1, 0) == 1;
    unsigned long long ticks = xtest_tb() - t0;
    XT_EXPECT(t, ok);
    if (watch) {
        // Nothing reached the watcher of the other file.
        int queued = -1;
        XT_EXPECT(t, ioctl(in, FIONREAD, &queued) == 0 && queued == 0);
    }
    unsigned long lib = pos_wrapper_alone(t, fd, 1);
    if (watch)
        close(in);
    close(fd);
    unlink(path);
    unlink(other);
    xtest_bench(label, ticks, rounds, 562 + lib);
}

static void bench_tmpfs_write_unwatched(struct xtest *t) {
    tmpfs_byte_write(t, 0, "pwrite64(2) of 1 byte, tmpfs, no watches, user mode");
}

static void bench_tmpfs_write_other_watched(struct xtest *t) {
    tmpfs_byte_write(t, 1, "pwrite64(2) of 1 byte, tmpfs, another file watched, user mode");
}

XTEST_SUITE(io_bench,
    XTEST_CASE(bench_pipe_round_trip),
    XTEST_CASE(bench_cached_read_ramfs),
    XTEST_CASE(bench_cached_read_tmpfs),
    XTEST_CASE(bench_tmpfs_write_unwatched),
    XTEST_CASE(bench_tmpfs_write_other_watched));
