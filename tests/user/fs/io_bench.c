// Benchmarks of file I/O from user space, in instructions under -icount:
// a 1-byte round trip through two pipes between two processes, and a
// 4 KB read of a cached page.
//
// Floor 4944 for the round trip: the in-kernel round trip between two
// threads (4260, see its benchmark) less the file references that two
// processes with tables of their own do not take (200), four system calls
// entered and left from user mode (4 x 60), two address-space switches
// with their context loads (2 x 30), the user-mode instructions of the
// loop and of the C library's read and write wrappers (224 a round,
// measured: 4 x 56), and the user's SPE registers switched lazily after
// each hand-over on the first SPE instruction (2 x 180, measured 179):
// the exception's entry (41), the previous owner's 32 upper halves and
// accumulator stored and its SPE bit cleared (about 45), each of the 32
// upper halves loaded with a splat and a merge (64), the accumulator, the
// owner and the return (about 29).
//
// Floor 1038 for the read: the in-kernel read of a cached page (938: the
// descriptor, the page-cache lookup and the copy two lines a round by one
// load-multiple and one store-multiple, see its benchmark), the system call
// entered and left from user mode (60) and the user-range check of the
// buffer (40).
#include <xtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

// Idle before a measured loop, so that the frees left behind by the
// processes before it run now and not inside the loop.
static void settle(void) { usleep(50000); }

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
    for (int i = 0; i < 2; i++) {
        close(to_child[i]);
        close(to_parent[i]);
    }
    xtest_bench("pipe round trip of 1 byte between two processes", ticks, rounds, 4944);
}

static char page[4096] __attribute__((aligned(4096)));

static void bench_cached_read(struct xtest *t) {
    const int rounds = 500;
    const char *path = "/tmp/io_bench";
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    XT_ASSERT(t, fd >= 0);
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
    close(fd);
    unlink(path);
    xtest_bench("read(2) of 4 KB, cached page, user mode", ticks, rounds, 1038);
}

XTEST_SUITE(io_bench,
    XTEST_CASE(bench_pipe_round_trip),
    XTEST_CASE(bench_cached_read));
