// A locking storm: sixteen processes take and drop POSIX locks on random
// ranges of one file (waiting, deadlocking and testing) and flock locks on
// another (converting shared ones), while each also bumps a counter that only an exclusive lock
// guards. In the end every counter is exact and no lock is left.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define PROCS 16
#define ROUNDS 20000
#define RANGE_FILE "/tmp/locks_soak_ranges"
#define FLOCK_FILE "/tmp/locks_soak_flock"

static int setlk(int fd, int cmd, short type, off_t start, off_t len) {
    struct flock fl = { .l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = len };
    return fcntl(fd, cmd, &fl);
}

// Adds one to the counter at offset 0 of fd under the lock the caller holds.
static int bump(int fd) {
    unsigned v = 0;
    if (pread(fd, &v, sizeof(v), 0) != sizeof(v))
        return -1;
    v++;
    return pwrite(fd, &v, sizeof(v), 0) == sizeof(v) ? 0 : -1;
}

static int storm(unsigned seed) {
    int rf = open(RANGE_FILE, O_RDWR), ff = open(FLOCK_FILE, O_RDWR);
    if (rf < 0 || ff < 0)
        return 1;
    srand(seed);
    for (int i = 0; i < ROUNDS; i++) {
        // The counter: byte range [0, 3] exclusively.
        if (setlk(rf, F_SETLKW, F_WRLCK, 0, 4) || bump(rf) || setlk(rf, F_SETLK, F_UNLCK, 0, 4))
            return 2;
        // Random ranges above it: waits may deadlock, tries may fail.
        off_t start = 4 + rand() % 200, len = 1 + rand() % 40;
        short type = rand() & 1 ? F_WRLCK : F_RDLCK;
        int r = setlk(rf, rand() % 3 ? F_SETLK : F_SETLKW, type, start, len);
        if (r && errno != EAGAIN && errno != EDEADLK)
            return 3;
        struct flock fl = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 4, .l_len = 0 };
        if (fcntl(rf, F_GETLK, &fl))
            return 4;
        if (rand() % 4 == 0 && setlk(rf, F_SETLK, F_UNLCK, 4 + rand() % 200, rand() % 50))
            return 5;
        // flock: the counter of the second file under LOCK_EX, sometimes
        // converted from LOCK_SH; no POSIX wait happens while it is held,
        // as that could close a cycle no search sees.
        if ((rand() & 1 && flock(ff, LOCK_SH)) || flock(ff, LOCK_EX) || bump(ff) ||
            flock(ff, LOCK_UN))
            return 6;
        if (rand() % 8 == 0 && setlk(rf, F_SETLK, F_UNLCK, 0, 0))
            return 7;
    }
    close(rf);
    close(ff);
    return 0;
}

static unsigned counter_of(const char *p) {
    unsigned v = 0;
    int fd = open(p, O_RDONLY);
    if (fd >= 0) {
        pread(fd, &v, sizeof(v), 0);
        close(fd);
    }
    return v;
}

static void locks_storm(struct xtest *t) {
    unsigned zero = 0;
    const char *files[] = { RANGE_FILE, FLOCK_FILE };
    for (int i = 0; i < 2; i++) {
        int fd = open(files[i], O_RDWR | O_CREAT | O_TRUNC, 0644);
        XT_ASSERT(t, fd >= 0 && write(fd, &zero, sizeof(zero)) == sizeof(zero));
        close(fd);
    }
    pid_t pids[PROCS];
    for (int i = 0; i < PROCS; i++) {
        pids[i] = fork();
        if (pids[i] == 0)
            _exit(storm(1234 + i));
    }
    for (int i = 0; i < PROCS; i++) {
        int status = -1;
        XT_EXPECT_EQ(t, waitpid(pids[i], &status, 0), pids[i]);
        XT_EXPECT(t, WIFEXITED(status));
        XT_EXPECT_EQ(t, WEXITSTATUS(status), 0);
    }
    XT_EXPECT_EQ(t, counter_of(RANGE_FILE), PROCS * ROUNDS);
    XT_EXPECT_EQ(t, counter_of(FLOCK_FILE), PROCS * ROUNDS);
    const char *locks = xtest_file_text("/proc/locks");
    XT_EXPECT(t, strstr(locks, "POSIX") == NULL && strstr(locks, "FLOCK") == NULL);
    if (*locks)
        XT_FAIL(t, "left in /proc/locks: %.200s", locks);
}

XTEST_SUITE(fs_locks_soak, XTEST_CASE(locks_storm));
