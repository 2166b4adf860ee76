// File locks and leases across processes through musl and the call table:
// POSIX locks merged, split and unlocked in the middle, conflicts seen by
// F_SETLK and F_GETLK with the holder's pid, deadlock between two waiters,
// negative lengths and bad records, the 32-bit records past 2^31 - 1, a
// close dropping every POSIX lock of the process, flock conversion and
// conflicts, leases broken by openers, and /proc/locks read line by line.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define PATH "/tmp/locks_test_file"

// The 32-bit record of fcntl's commands 5 to 7 (musl's are the 64-bit ones).
struct flock32 {
    short l_type, l_whence;
    int32_t l_start, l_len, l_pid;
};

static long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static const char *path = PATH;

static int open_file(int flags) { return open(path, flags | O_CREAT, 0644); }

static unsigned long file_ino(void) {
    struct stat st;
    return stat(path, &st) ? 0 : (unsigned long)st.st_ino;
}

static int setlk(int fd, int cmd, short type, short whence, off_t start, off_t len) {
    struct flock fl = { .l_type = type, .l_whence = whence, .l_start = start, .l_len = len };
    return fcntl(fd, cmd, &fl);
}

// One line of /proc/locks.
struct lockline {
    long id;
    int waiter;
    char kind[8], mode[12], type[8];
    int pid;
    unsigned long ino; // 0 without a file
    long long start, end; // end -1: EOF
};

static int parse_line(const char *s, struct lockline *l) {
    memset(l, 0, sizeof(*l));
    int n = 0;
    if (sscanf(s, "%ld:%n", &l->id, &n) != 1)
        return -1;
    s += n;
    if (strncmp(s, " ->", 3) == 0) {
        l->waiter = 1;
        s += 3;
    }
    char file[32], end[24];
    if (sscanf(s, " %7s %11s %7s %d %31s %lld %23s", l->kind, l->mode, l->type, &l->pid, file,
               &l->start, end) != 7)
        return -1;
    unsigned maj, min;
    if (strcmp(file, "<none>:0") != 0 && sscanf(file, "%x:%x:%lu", &maj, &min, &l->ino) != 3)
        return -1;
    l->end = strcmp(end, "EOF") == 0 ? -1 : atoll(end);
    return 0;
}

// The lines of /proc/locks for the test file, in order; their count.
static int locks_of_file(struct xtest *t, struct lockline *out, int max) {
    unsigned long ino = file_ino();
    char text[8192];
    snprintf(text, sizeof(text), "%s", xtest_file_text("/proc/locks"));
    int n = 0;
    for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        struct lockline l;
        if (parse_line(line, &l)) {
            XT_FAIL(t, "bad /proc/locks line \"%s\"", line);
            continue;
        }
        if (l.ino == ino && n < max)
            out[n++] = l;
    }
    return n;
}

// POSIX locks of the test file, sorted by start.
static int posix_ranges(struct xtest *t, long long (*r)[2], char (*types)[8], int max) {
    struct lockline l[16];
    int n = locks_of_file(t, l, 16), k = 0;
    for (int i = 0; i < n; i++) {
        if (strcmp(l[i].kind, "POSIX") || l[i].waiter || k == max)
            continue;
        int j = k++;
        while (j > 0 && r[j - 1][0] > l[i].start) {
            r[j][0] = r[j - 1][0];
            r[j][1] = r[j - 1][1];
            memcpy(types[j], types[j - 1], 8);
            j--;
        }
        r[j][0] = l[i].start;
        r[j][1] = l[i].end;
        memcpy(types[j], l[i].type, 8);
    }
    return k;
}

// Merging, an unlock in the middle and a read lock splitting a write lock,
// each checked against the ranges /proc/locks lists.
static void posix_merge_split(struct xtest *t) {
    static const struct {
        const char *name;
        struct { short type; off_t start, len; } ops[3];
        int nops;
        int nranges;
        long long ranges[3][2];
        const char *types[3];
    } cases[] = {
        { "merge", { { F_WRLCK, 0, 100 }, { F_WRLCK, 100, 100 } }, 2, 1, { { 0, 199 } }, { "WRITE" } },
        { "unlock middle", { { F_WRLCK, 0, 100 }, { F_WRLCK, 100, 100 }, { F_UNLCK, 50, 10 } }, 3,
          2, { { 0, 49 }, { 60, 199 } }, { "WRITE", "WRITE" } },
        { "read splits write", { { F_WRLCK, 0, 200 }, { F_RDLCK, 50, 10 } }, 2, 3,
          { { 0, 49 }, { 50, 59 }, { 60, 199 } }, { "WRITE", "READ", "WRITE" } },
        { "to the end", { { F_RDLCK, 10, 0 }, { F_WRLCK, 0, 20 } }, 2, 2, { { 0, 19 }, { 20, -1 } },
          { "WRITE", "READ" } },
    };
    for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
        t->row = cases[c].name;
        int fd = open_file(O_RDWR);
        XT_ASSERT(t, fd >= 0);
        for (int i = 0; i < cases[c].nops; i++)
            XT_EXPECT_OK(t, setlk(fd, F_SETLK, cases[c].ops[i].type, SEEK_SET,
                                  cases[c].ops[i].start, cases[c].ops[i].len));
        long long r[8][2];
        char types[8][8];
        int n = posix_ranges(t, r, types, 8);
        XT_EXPECT_EQ(t, n, cases[c].nranges);
        for (int i = 0; i < n && i < cases[c].nranges; i++) {
            XT_EXPECT_EQ(t, r[i][0], cases[c].ranges[i][0]);
            XT_EXPECT_EQ(t, r[i][1], cases[c].ranges[i][1]);
            XT_EXPECT_STREQ(t, types[i], cases[c].types[i]);
        }
        close(fd);
        XT_EXPECT_EQ(t, posix_ranges(t, r, types, 8), 0);
    }
    t->row = NULL;
}

// A child that holds a write lock on [0, 99] until told to go.
struct holder {
    pid_t pid;
    int go; // write end: a byte lets it exit
};

static struct holder hold_lock(struct xtest *t, short type, off_t start, off_t len) {
    struct holder h = { -1, -1 };
    int ready[2], go[2];
    if (pipe(ready) || pipe(go))
        return h;
    h.pid = fork();
    if (h.pid == 0) {
        int fd = open_file(O_RDWR);
        char c = setlk(fd, F_SETLK, type, SEEK_SET, start, len) == 0 ? 'y' : 'n';
        write(ready[1], &c, 1);
        read(go[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    read(ready[0], &c, 1);
    XT_EXPECT_EQ(t, c, 'y');
    close(ready[0]);
    close(ready[1]);
    close(go[0]);
    h.go = go[1];
    return h;
}

static void release_holder(struct holder *h) {
    write(h->go, "x", 1);
    close(h->go);
    waitpid(h->pid, NULL, 0);
}

// Another process's write lock: F_SETLK gets EAGAIN, F_GETLK reports it
// with the holder's pid; a read lock elsewhere still fits.
static void posix_conflict_getlk(struct xtest *t) {
    struct holder h = hold_lock(t, F_WRLCK, 0, 100);
    XT_ASSERT(t, h.pid > 0);
    int fd = open_file(O_RDWR);
    XT_EXPECT_ERRNO(t, setlk(fd, F_SETLK, F_RDLCK, SEEK_SET, 99, 10), EAGAIN);
    XT_EXPECT_ERRNO(t, setlk(fd, F_SETLK, F_WRLCK, SEEK_SET, 50, 1), EAGAIN);
    XT_EXPECT_OK(t, setlk(fd, F_SETLK, F_RDLCK, SEEK_SET, 100, 10));
    struct flock fl = { .l_type = F_RDLCK, .l_whence = SEEK_SET, .l_start = 10, .l_len = 5 };
    XT_EXPECT_OK(t, fcntl(fd, F_GETLK, &fl));
    XT_EXPECT_EQ(t, fl.l_type, F_WRLCK);
    XT_EXPECT_EQ(t, fl.l_pid, h.pid);
    XT_EXPECT_EQ(t, fl.l_start, 0);
    XT_EXPECT_EQ(t, fl.l_len, 100);
    XT_EXPECT_EQ(t, fl.l_whence, SEEK_SET);
    struct flock32 f32 = { F_WRLCK, SEEK_SET, 0, 0, 0 };
    XT_EXPECT_OK(t, syscall(SYS_fcntl, fd, 5, &f32));
    XT_EXPECT_EQ(t, f32.l_type, F_WRLCK);
    XT_EXPECT_EQ(t, f32.l_pid, h.pid);
    XT_EXPECT_EQ(t, f32.l_len, 100);
    fl = (struct flock){ .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 200, .l_len = 0 };
    XT_EXPECT_OK(t, fcntl(fd, F_GETLK, &fl));
    XT_EXPECT_EQ(t, fl.l_type, F_UNLCK);
    release_holder(&h);
    // Its exit dropped the lock.
    XT_EXPECT_OK(t, setlk(fd, F_SETLK, F_WRLCK, SEEK_SET, 0, 100));
    close(fd);
}

// Waits (bounded) until /proc/locks shows a waiter on the test file.
static int wait_for_waiter(struct xtest *t) {
    for (int i = 0; i < 500; i++) {
        struct lockline l[16];
        int n = locks_of_file(t, l, 16);
        for (int j = 0; j < n; j++)
            if (l[j].waiter)
                return 1;
        usleep(2000);
    }
    return 0;
}

// Two processes each waiting for the other's lock: the second gets
// EDEADLK; the first is granted once the second lets go.
static void posix_deadlock(struct xtest *t) {
    int fd = open_file(O_RDWR);
    XT_ASSERT(t, setlk(fd, F_SETLK, F_WRLCK, SEEK_SET, 0, 1) == 0);
    int go[2], done[2];
    XT_ASSERT(t, pipe(go) == 0 && pipe(done) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        int cfd = open_file(O_RDWR);
        setlk(cfd, F_SETLK, F_WRLCK, SEEK_SET, 1, 1);
        write(done[1], "r", 1);
        char c;
        read(go[0], &c, 1);
        // Blocks on the parent's byte 0.
        int r = setlk(cfd, F_SETLKW, F_WRLCK, SEEK_SET, 0, 1);
        c = r == 0 ? 'y' : 'n';
        write(done[1], &c, 1);
        _exit(0);
    }
    char c = 0;
    read(done[0], &c, 1);
    write(go[1], "g", 1);
    XT_EXPECT(t, wait_for_waiter(t));
    struct lockline l[16];
    int n = locks_of_file(t, l, 16);
    int waiters = 0;
    for (int i = 0; i < n; i++)
        if (l[i].waiter) {
            waiters++;
            XT_EXPECT_EQ(t, l[i].pid, pid);
            XT_EXPECT_EQ(t, l[i].start, 0);
            XT_EXPECT_EQ(t, l[i].end, 0);
            XT_EXPECT(t, i > 0 && l[i - 1].id == l[i].id && l[i - 1].start == 0);
        }
    XT_EXPECT_EQ(t, waiters, 1);
    XT_EXPECT_ERRNO(t, setlk(fd, F_SETLKW, F_WRLCK, SEEK_SET, 1, 1), EDEADLK);
    XT_EXPECT_OK(t, setlk(fd, F_SETLK, F_UNLCK, SEEK_SET, 0, 1));
    XT_EXPECT_EQ(t, read(done[0], &c, 1), 1);
    XT_EXPECT_EQ(t, c, 'y');
    waitpid(pid, NULL, 0);
    close(fd);
}

// A waiter interrupted by a signal leaves no trace; F_SETLKW restarts
// through a handler that asked for it.
static volatile int alarms;
static void on_alarm(int sig) { alarms++; }

static void posix_wait_interrupted(struct xtest *t) {
    struct holder h = hold_lock(t, F_WRLCK, 0, 10);
    XT_ASSERT(t, h.pid > 0);
    int fd = open_file(O_RDWR);
    struct sigaction sa = { .sa_handler = on_alarm };
    sigaction(SIGALRM, &sa, NULL);
    alarms = 0;
    alarm(1);
    XT_EXPECT_ERRNO(t, setlk(fd, F_SETLKW, F_WRLCK, SEEK_SET, 5, 1), EINTR);
    XT_EXPECT_EQ(t, alarms, 1);
    struct lockline l[16];
    int n = locks_of_file(t, l, 16);
    for (int i = 0; i < n; i++)
        XT_EXPECT(t, !l[i].waiter);
    signal(SIGALRM, SIG_DFL);
    release_holder(&h);
    close(fd);
}

// Ranges from the record: whence, negative lengths and the bounds.
static void posix_record_forms(struct xtest *t) {
    static const struct {
        const char *name;
        short whence;
        off_t start, len;
        int err;
        long long lo, hi;
    } cases[] = {
        { "negative length", SEEK_SET, 100, -10, 0, 90, 99 },
        { "from position", SEEK_CUR, -5, 10, 0, 15, 24 },
        { "from the end", SEEK_END, -1, 1, 0, 29, 29 },
        { "whence 3", 3, 0, 1, EINVAL, 0, 0 },
        { "before byte 0", SEEK_SET, 5, -10, EINVAL, 0, 0 },
        { "negative start", SEEK_CUR, -100, 1, EINVAL, 0, 0 },
        { "end past the maximum", SEEK_SET, INT64_MAX, 2, EOVERFLOW, 0, 0 },
    };
    int fd = open_file(O_RDWR | O_TRUNC);
    XT_ASSERT(t, fd >= 0);
    XT_ASSERT(t, write(fd, "0123456789012345678901234567890", 30) == 30);
    for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
        t->row = cases[c].name;
        XT_ASSERT(t, lseek(fd, 20, SEEK_SET) == 20);
        if (cases[c].err) {
            XT_EXPECT_ERRNO(t, setlk(fd, F_SETLK, F_WRLCK, cases[c].whence, cases[c].start,
                                     cases[c].len), cases[c].err);
            continue;
        }
        XT_EXPECT_OK(t, setlk(fd, F_SETLK, F_WRLCK, cases[c].whence, cases[c].start,
                              cases[c].len));
        long long r[4][2];
        char types[4][8];
        XT_EXPECT_EQ(t, posix_ranges(t, r, types, 4), 1);
        XT_EXPECT_EQ(t, r[0][0], cases[c].lo);
        XT_EXPECT_EQ(t, r[0][1], cases[c].hi);
        XT_EXPECT_OK(t, setlk(fd, F_SETLK, F_UNLCK, SEEK_SET, 0, 0));
    }
    t->row = NULL;
    close(fd);
    // A 32-bit F_GETLK of a lock starting past 2^31 - 1.
    struct holder h = hold_lock(t, F_WRLCK, 0x80000000LL, 16);
    XT_ASSERT(t, h.pid > 0);
    fd = open_file(O_RDWR);
    struct flock32 f32 = { F_RDLCK, SEEK_SET, 0, 0, 0 };
    XT_EXPECT_ERRNO(t, syscall(SYS_fcntl, fd, 5, &f32), EOVERFLOW);
    struct flock fl = { .l_type = F_RDLCK, .l_whence = SEEK_SET };
    XT_EXPECT_OK(t, fcntl(fd, F_GETLK, &fl));
    XT_EXPECT_EQ(t, fl.l_start, 0x80000000LL);
    // The 32-bit end wraps: a range past 2^31 - 1 cannot be named.
    f32 = (struct flock32){ F_WRLCK, SEEK_SET, 0x7ffffff0, 0x20, 0 };
    XT_EXPECT_ERRNO(t, syscall(SYS_fcntl, fd, 6, &f32), EOVERFLOW);
    release_holder(&h);
    close(fd);
}

// Bad records and descriptors: nothing is left behind.
static void posix_bad_input(struct xtest *t) {
    int fd = open_file(O_RDWR);
    int rd = open(path, O_RDONLY);
    int wr = open(path, O_WRONLY);
    XT_ASSERT(t, fd >= 0 && rd >= 0 && wr >= 0);
    XT_EXPECT_ERRNO(t, fcntl(fd, F_SETLK, (void *)16), EFAULT);
    XT_EXPECT_ERRNO(t, fcntl(fd, F_GETLK, (void *)16), EFAULT);
    XT_EXPECT_ERRNO(t, syscall(SYS_fcntl, fd, 6, (void *)16), EFAULT);
    XT_EXPECT_ERRNO(t, setlk(fd, F_SETLK, 3, SEEK_SET, 0, 1), EINVAL);
    XT_EXPECT_ERRNO(t, setlk(fd, F_SETLK, -1, SEEK_SET, 0, 1), EINVAL);
    struct flock fl = { .l_type = F_UNLCK, .l_whence = SEEK_SET };
    XT_EXPECT_ERRNO(t, fcntl(fd, F_GETLK, &fl), EINVAL);
    XT_EXPECT_ERRNO(t, setlk(rd, F_SETLK, F_WRLCK, SEEK_SET, 0, 1), EBADF);
    XT_EXPECT_ERRNO(t, setlk(wr, F_SETLK, F_RDLCK, SEEK_SET, 0, 1), EBADF);
    XT_EXPECT_OK(t, setlk(rd, F_SETLK, F_UNLCK, SEEK_SET, 0, 1));
    XT_EXPECT_ERRNO(t, setlk(99, F_SETLK, F_WRLCK, SEEK_SET, 0, 1), EBADF);
    XT_EXPECT_ERRNO(t, flock(fd, 3), EINVAL);
    XT_EXPECT_ERRNO(t, flock(fd, LOCK_NB), EINVAL);
    XT_EXPECT_ERRNO(t, flock(99, LOCK_SH), EBADF);
    // A record that ends on the last word of a page is read whole; one
    // whose last word lies on the next page, which is not mapped, is a
    // fault even when its first words were read, and sets nothing. An
    // unaligned record is read as well, and faults the same.
    char *pg = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, pg != MAP_FAILED && munmap(pg + 4096, 4096) == 0);
    static const struct {
        int cmd;
        unsigned size, at;
        int err;
    } recs[] = {
        { F_SETLK, sizeof(struct flock), 4096 - sizeof(struct flock), 0 },
        { F_SETLK, sizeof(struct flock), 4096 - sizeof(struct flock) + 4, EFAULT },
        { F_SETLK, sizeof(struct flock), 4096 - 4, EFAULT },
        { F_SETLK, sizeof(struct flock), 4096 - sizeof(struct flock) - 2, 0 },
        { F_SETLK, sizeof(struct flock), 4096 - sizeof(struct flock) + 2, EFAULT },
        { 6, sizeof(struct flock32), 4096 - sizeof(struct flock32), 0 },
        { 6, sizeof(struct flock32), 4096 - sizeof(struct flock32) + 4, EFAULT },
        { 6, sizeof(struct flock32), 4096 - sizeof(struct flock32) - 1, 0 },
    };
    for (unsigned i = 0; i < sizeof(recs) / sizeof(recs[0]); i++) {
        char *at = pg + recs[i].at;
        if (recs[i].size == sizeof(struct flock)) {
            struct flock fl = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 7, .l_len = 1 };
            memcpy(at, &fl, recs[i].at + sizeof(fl) <= 4096 ? sizeof(fl) : 4096 - recs[i].at);
        } else {
            struct flock32 f32 = { F_WRLCK, SEEK_SET, 7, 1, 0 };
            memcpy(at, &f32, recs[i].at + sizeof(f32) <= 4096 ? sizeof(f32) : 4096 - recs[i].at);
        }
        long r = syscall(recs[i].cmd == 6 ? SYS_fcntl : SYS_fcntl64, fd, recs[i].cmd, at);
        struct lockline got[2];
        int n = locks_of_file(t, got, 2);
        if (recs[i].err) {
            XT_EXPECT(t, r == -1 && errno == recs[i].err);
            XT_EXPECT_EQ(t, n, 0);
        } else {
            XT_EXPECT_OK(t, r);
            XT_EXPECT(t, n == 1 && !strcmp(got[0].type, "WRITE") && got[0].start == 7 &&
                             got[0].end == 7);
        }
        XT_EXPECT_OK(t, setlk(fd, F_SETLK, F_UNLCK, SEEK_SET, 0, 0));
    }
    munmap(pg, 4096);
    struct lockline l[16];
    XT_EXPECT_EQ(t, locks_of_file(t, l, 16), 0);
    close(fd);
    close(rd);
    close(wr);
}

// Closing any descriptor of the file drops every POSIX lock the process
// holds on it, taken through whichever descriptor; a child of another
// descriptor table keeps its own.
static void posix_close_drops(struct xtest *t) {
    int a = open_file(O_RDWR), b = open(path, O_RDONLY);
    XT_ASSERT(t, a >= 0 && b >= 0);
    XT_EXPECT_OK(t, setlk(a, F_SETLK, F_WRLCK, SEEK_SET, 0, 10));
    XT_EXPECT_OK(t, setlk(a, F_SETLK, F_WRLCK, SEEK_SET, 20, 10));
    int c = dup(a);
    close(c);
    long long r[4][2];
    char types[4][8];
    XT_EXPECT_EQ(t, posix_ranges(t, r, types, 4), 0);
    XT_EXPECT_OK(t, setlk(a, F_SETLK, F_WRLCK, SEEK_SET, 0, 10));
    XT_EXPECT_EQ(t, posix_ranges(t, r, types, 4), 1);
    close(b);
    XT_EXPECT_EQ(t, posix_ranges(t, r, types, 4), 0);
    close(a);
}

// A thread of the same table closes the descriptor while F_SETLKW waits:
// the lock granted afterwards is taken back, so the file's last release
// finds no POSIX lock of the process.
struct close_race {
    struct xtest *t;
    struct holder h;
    int fd, waited;
};

static void *close_while_waiting(void *arg) {
    struct close_race *c = arg;
    c->waited = wait_for_waiter(c->t);
    close(c->fd);
    release_holder(&c->h);
    return NULL;
}

static void posix_close_race(struct xtest *t) {
    struct close_race c = { t, hold_lock(t, F_WRLCK, 0, 100), open_file(O_RDWR), 0 };
    XT_ASSERT(t, c.h.pid > 0 && c.fd >= 0);
    pthread_t th;
    XT_ASSERT(t, pthread_create(&th, NULL, close_while_waiting, &c) == 0);
    XT_EXPECT_OK(t, setlk(c.fd, F_SETLKW, F_WRLCK, SEEK_SET, 0, 100));
    pthread_join(th, NULL);
    XT_EXPECT(t, c.waited);
    long long r[2][2];
    char types[2][8];
    XT_EXPECT_EQ(t, posix_ranges(t, r, types, 2), 0);
    int fd = open_file(O_RDWR);
    XT_EXPECT_OK(t, setlk(fd, F_SETLK, F_WRLCK, SEEK_SET, 0, 0));
    close(fd);
}

// flock: a shared lock becomes exclusive on the same open file; a second
// open file of the inode conflicts, even in the same process; LOCK_UN of
// nothing is fine; the last close drops the lock.
static void flock_convert_conflict(struct xtest *t) {
    int a = open_file(O_RDWR), b = open(path, O_RDONLY);
    XT_ASSERT(t, a >= 0 && b >= 0);
    XT_EXPECT_OK(t, flock(a, LOCK_SH));
    XT_EXPECT_OK(t, flock(b, LOCK_SH | LOCK_NB));
    XT_EXPECT_ERRNO(t, flock(a, LOCK_EX | LOCK_NB), EWOULDBLOCK);
    XT_EXPECT_OK(t, flock(b, LOCK_UN));
    XT_EXPECT_OK(t, flock(a, LOCK_EX | LOCK_NB));
    struct lockline l[16];
    int n = locks_of_file(t, l, 16);
    XT_EXPECT_EQ(t, n, 1);
    if (n == 1) {
        XT_EXPECT_STREQ(t, l[0].kind, "FLOCK");
        XT_EXPECT_STREQ(t, l[0].mode, "ADVISORY");
        XT_EXPECT_STREQ(t, l[0].type, "WRITE");
        XT_EXPECT_EQ(t, l[0].pid, getpid());
        XT_EXPECT_EQ(t, l[0].end, -1);
    }
    XT_EXPECT_ERRNO(t, flock(b, LOCK_SH | LOCK_NB), EWOULDBLOCK);
    XT_EXPECT_OK(t, flock(b, LOCK_UN));
    // A dup shares the open file and its lock.
    int c = dup(a);
    close(a);
    XT_EXPECT_EQ(t, locks_of_file(t, l, 16), 1);
    close(c);
    XT_EXPECT_EQ(t, locks_of_file(t, l, 16), 0);
    XT_EXPECT_OK(t, flock(b, LOCK_EX | LOCK_NB));
    close(b);
}

// flock through a descriptor table that another thread shares: the same
// locks, conflicts and refusals as through one used alone.
struct flock_thread {
    int a, b, r[5];
};

static void *flock_from_thread(void *arg) {
    struct flock_thread *f = arg;
    f->r[0] = flock(f->a, LOCK_EX | LOCK_NB) ? errno : 0;
    f->r[1] = flock(f->b, LOCK_SH | LOCK_NB) ? errno : 0;
    f->r[2] = flock(99, LOCK_SH) ? errno : 0;
    f->r[3] = flock(f->a, 3) ? errno : 0;
    f->r[4] = flock(f->a, LOCK_UN) ? errno : 0;
    return NULL;
}

static void flock_shared_table(struct xtest *t) {
    struct flock_thread f = { open_file(O_RDWR), open(path, O_RDONLY), { -1, -1, -1, -1, -1 } };
    XT_ASSERT(t, f.a >= 0 && f.b >= 0);
    pthread_t th;
    XT_ASSERT(t, pthread_create(&th, NULL, flock_from_thread, &f) == 0);
    pthread_join(th, NULL);
    static const int want[5] = { 0, EWOULDBLOCK, EBADF, EINVAL, 0 };
    for (int i = 0; i < 5; i++)
        XT_EXPECT_EQ(t, f.r[i], want[i]);
    struct lockline l[4];
    XT_EXPECT_EQ(t, locks_of_file(t, l, 4), 0);
    XT_EXPECT_OK(t, flock(f.b, LOCK_SH | LOCK_NB));
    close(f.a);
    close(f.b);
}

// flock's commands on a file open for reading and writing and on one open
// for neither (access mode 3), which takes only an unlock and a
// mandatory-style lock; there a bad command reads as a bad descriptor.
static void flock_commands(struct xtest *t) {
    enum { MAND_READ = 32 | 64 };
    int rw = open_file(O_RDWR);
    int none = open(path, 3);
    XT_ASSERT(t, rw >= 0 && none >= 0);
    static const struct {
        const char *what;
        int none, cmd, err, held;
    } cases[] = {
        { "shared", 0, LOCK_SH, 0, 1 },
        { "exclusive", 0, LOCK_EX, 0, 1 },
        { "shared, no wait", 0, LOCK_SH | LOCK_NB, 0, 1 },
        { "exclusive, no wait", 0, LOCK_EX | LOCK_NB, 0, 1 },
        { "unlock", 0, LOCK_UN, 0, 0 },
        { "unlock, no wait", 0, LOCK_UN | LOCK_NB, 0, 0 },
        { "no command", 0, 0, EINVAL, 0 },
        { "shared and exclusive", 0, LOCK_SH | LOCK_EX, EINVAL, 0 },
        { "only no wait", 0, LOCK_NB, EINVAL, 0 },
        { "unlock and shared", 0, LOCK_UN | LOCK_SH, EINVAL, 0 },
        { "unknown bit", 0, 16, EINVAL, 0 },
        { "neither: shared", 1, LOCK_SH, EBADF, 0 },
        { "neither: exclusive", 1, LOCK_EX | LOCK_NB, EBADF, 0 },
        { "neither: bad command", 1, LOCK_SH | LOCK_EX, EBADF, 0 },
        { "neither: unlock", 1, LOCK_UN, 0, 0 },
        { "neither: mandatory read", 1, MAND_READ, 0, 1 },
        { "neither: unlock again", 1, LOCK_UN, 0, 0 },
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        int r = flock(cases[i].none ? none : rw, cases[i].cmd) ? errno : 0;
        struct lockline l[4];
        int n = locks_of_file(t, l, 4);
        if (r != cases[i].err || n != cases[i].held)
            XT_FAIL(t, "%s: error %d locks %d", cases[i].what, r, n);
    }
    close(rw);
    close(none);
}

// A blocking flock waits for the holder, a signal ends the wait.
static void flock_wait(struct xtest *t) {
    int a = open_file(O_RDWR);
    XT_ASSERT(t, flock(a, LOCK_EX) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The inherited descriptor shares the parent's open file.
        close(a);
        int b = open(path, O_RDONLY);
        _exit(flock(b, LOCK_SH) == 0 ? 0 : 1);
    }
    XT_EXPECT(t, wait_for_waiter(t));
    close(a);
    int status = -1;
    waitpid(pid, &status, 0);
    XT_EXPECT_EQ(t, status, 0);
}

static int sysctl_write(const char *path, int v) {
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    char buf[16];
    int n = snprintf(buf, sizeof(buf), "%d\n", v);
    int r = write(fd, buf, n) == n ? 0 : -1;
    close(fd);
    return r;
}

static volatile int sigios;
static void on_sigio(int sig) { sigios++; }

// A child opens the file for writing against the parent's read lease.
static pid_t opener(int flags, int *res) {
    int p[2];
    if (pipe(p))
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        long t0 = now_ms();
        int fd = open(path, flags);
        int r[2] = { fd < 0 ? errno : 0, (int)(now_ms() - t0) };
        write(p[1], r, sizeof(r));
        _exit(0);
    }
    close(p[1]);
    *res = p[0];
    return pid;
}

static void opener_result(int rfd, pid_t pid, int *err, int *ms) {
    int r[2] = { -1, -1 };
    read(rfd, r, sizeof(r));
    close(rfd);
    waitpid(pid, NULL, 0);
    *err = r[0];
    *ms = r[1];
}

// Leases: a write opener breaks a read lease; without O_NONBLOCK it waits
// out lease-break-time (lowered here) or the holder's release, with it it
// gets EWOULDBLOCK at once; the holder hears SIGIO.
static void lease_break(struct xtest *t) {
    XT_ASSERT(t, sysctl_write("/proc/sys/fs/lease-break-time", 1) == 0);
    close(open_file(O_RDWR));
    struct sigaction sa = { .sa_handler = on_sigio, .sa_flags = SA_RESTART };
    sigaction(SIGIO, &sa, NULL);

    int fd = open(path, O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, fcntl(fd, F_GETLEASE), F_UNLCK);
    XT_EXPECT_OK(t, fcntl(fd, F_SETLEASE, F_RDLCK));
    XT_EXPECT_EQ(t, fcntl(fd, F_GETLEASE), F_RDLCK);
    XT_EXPECT_EQ(t, fcntl(fd, F_GETOWN), getpid());
    struct lockline l[16];
    int n = locks_of_file(t, l, 16);
    XT_EXPECT_EQ(t, n, 1);
    if (n == 1) {
        XT_EXPECT_STREQ(t, l[0].kind, "LEASE");
        XT_EXPECT_STREQ(t, l[0].mode, "ACTIVE");
        XT_EXPECT_STREQ(t, l[0].type, "READ");
    }
    // A reader leaves a read lease alone.
    int r = open(path, O_RDONLY | O_NONBLOCK);
    XT_EXPECT(t, r >= 0);
    close(r);
    sigios = 0;
    int rfd, err, ms;
    pid_t pid = opener(O_WRONLY | O_NONBLOCK, &rfd);
    opener_result(rfd, pid, &err, &ms);
    XT_EXPECT_EQ(t, err, EWOULDBLOCK);
    XT_EXPECT_EQ(t, sigios, 1);
    XT_EXPECT_EQ(t, fcntl(fd, F_GETLEASE), F_UNLCK);
    n = locks_of_file(t, l, 16);
    XT_EXPECT(t, n == 1 && !strcmp(l[0].mode, "BREAKING") && !strcmp(l[0].type, "UNLCK"));
    // Nobody reacts: the blocking opener proceeds after the break time.
    pid = opener(O_WRONLY, &rfd);
    opener_result(rfd, pid, &err, &ms);
    XT_EXPECT_EQ(t, err, 0);
    XT_EXPECT(t, ms >= 500 && ms < 3000);
    XT_EXPECT_EQ(t, locks_of_file(t, l, 16), 0);
    XT_EXPECT_EQ(t, fcntl(fd, F_GETLEASE), F_UNLCK);

    // The holder gives the lease up at the signal: the opener goes on at
    // once though the break time is long.
    XT_ASSERT(t, sysctl_write("/proc/sys/fs/lease-break-time", 30) == 0);
    XT_EXPECT_OK(t, fcntl(fd, F_SETLEASE, F_RDLCK));
    sigios = 0;
    pid = opener(O_WRONLY, &rfd);
    for (int i = 0; i < 1000 && !sigios; i++)
        usleep(1000);
    XT_EXPECT_EQ(t, sigios, 1);
    XT_EXPECT_OK(t, fcntl(fd, F_SETLEASE, F_UNLCK));
    opener_result(rfd, pid, &err, &ms);
    XT_EXPECT_EQ(t, err, 0);
    XT_EXPECT(t, ms < 2000);
    close(fd);
    signal(SIGIO, SIG_DFL);
    XT_EXPECT_OK(t, sysctl_write("/proc/sys/fs/lease-break-time", 45));
}

// Leases refused: a write lease while another process has the file open,
// a read lease while it is open for writing, leases switched off, another
// user's file, a directory, a bad type.
static void lease_refusals(struct xtest *t) {
    close(open_file(O_RDWR));
    struct holder h = hold_lock(t, F_RDLCK, 0, 1);
    XT_ASSERT(t, h.pid > 0);
    int fd = open(path, O_RDONLY);
    XT_EXPECT_ERRNO(t, fcntl(fd, F_SETLEASE, F_WRLCK), EAGAIN);
    release_holder(&h);
    int w = open(path, O_WRONLY);
    XT_EXPECT_ERRNO(t, fcntl(fd, F_SETLEASE, F_RDLCK), EAGAIN);
    close(w);
    XT_ASSERT(t, sysctl_write("/proc/sys/fs/leases-enable", 0) == 0);
    XT_EXPECT_ERRNO(t, fcntl(fd, F_SETLEASE, F_RDLCK), EINVAL);
    XT_ASSERT(t, sysctl_write("/proc/sys/fs/leases-enable", 1) == 0);
    XT_EXPECT_ERRNO(t, fcntl(fd, F_SETLEASE, 3), EINVAL);
    XT_EXPECT_OK(t, fcntl(fd, F_SETLEASE, F_UNLCK));
    int dir = open("/tmp", O_RDONLY);
    XT_EXPECT_ERRNO(t, fcntl(dir, F_SETLEASE, F_RDLCK), EINVAL);
    close(dir);
    pid_t pid = fork();
    if (pid == 0) {
        int e = setuid(1000) == 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == -1 ? errno : 0;
        _exit(e == EACCES ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    XT_EXPECT_EQ(t, status, 0);
    close(fd);
    struct lockline l[16];
    XT_EXPECT_EQ(t, locks_of_file(t, l, 16), 0);
}

// /proc/locks: every line parses, lines are numbered by their place, and
// a listing read a few bytes at a time keeps its numbers.
static void proc_locks_lines(struct xtest *t) {
    int fd = open_file(O_RDWR);
    XT_ASSERT(t, fd >= 0);
    for (int i = 0; i < 4; i++)
        XT_EXPECT_OK(t, setlk(fd, F_SETLK, i & 1 ? F_RDLCK : F_WRLCK, SEEK_SET, i * 10, 5));
    struct stat st;
    XT_ASSERT(t, fstat(fd, &st) == 0);
    char want[96];
    snprintf(want, sizeof(want), "1: POSIX  ADVISORY  READ  %d %02x:%02x:%lu 30 34\n", getpid(),
             major(st.st_dev), minor(st.st_dev), (unsigned long)st.st_ino);
    const char *text = xtest_file_text("/proc/locks");
    XT_EXPECT(t, strncmp(text, want, strlen(want)) == 0);
    if (strncmp(text, want, strlen(want)))
        XT_FAIL(t, "got \"%.60s\", want \"%s\"", text, want);
    char chunked[4096];
    size_t len = 0;
    int p = open("/proc/locks", O_RDONLY);
    ssize_t k;
    while (len < sizeof(chunked) - 1 && (k = read(p, chunked + len, 7)) > 0)
        len += (size_t)k;
    close(p);
    chunked[len] = 0;
    long expect = 1;
    for (char *line = strtok(chunked, "\n"); line; line = strtok(NULL, "\n")) {
        struct lockline l;
        XT_EXPECT_EQ(t, parse_line(line, &l), 0);
        if (!l.waiter)
            XT_EXPECT_EQ(t, l.id, expect++);
    }
    XT_EXPECT(t, expect >= 5);
    close(fd);
}

// Mandatory locking, on a mount that allows it and a set-group-ID file
// without group execute: another process's lock refuses reads and writes
// of its range (at once without blocking, else after its release), a
// truncating open, a truncation into it and a shared mapping; a shared
// writable mapping refuses new locks.
static void mandatory_locking(struct xtest *t) {
    mkdir("/tmp/mand", 0755);
    XT_ASSERT(t, mount("tmpfs", "/tmp/mand", "tmpfs", MS_MANDLOCK, NULL) == 0);
    path = "/tmp/mand/f";
    int fd = open_file(O_RDWR);
    XT_ASSERT(t, fd >= 0);
    static char buf[100];
    XT_EXPECT_EQ(t, write(fd, buf, 100), 100);
    XT_EXPECT_OK(t, fchmod(fd, 02644));
    close(fd);
    struct holder h = hold_lock(t, F_WRLCK, 0, 50);
    XT_ASSERT(t, h.pid > 0);
    fd = open(path, O_RDWR | O_NONBLOCK);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_ERRNO(t, read(fd, buf, 10), EAGAIN);
    XT_EXPECT_ERRNO(t, write(fd, buf, 10), EAGAIN);
    XT_EXPECT_EQ(t, pread(fd, buf, 10, 60), 10);
    XT_EXPECT_EQ(t, pwrite(fd, buf, 10, 60), 10);
    XT_EXPECT_ERRNO(t, ftruncate(fd, 10), EAGAIN);
    XT_EXPECT_OK(t, ftruncate(fd, 80));
    XT_EXPECT_ERRNO(t, open(path, O_RDWR | O_TRUNC), EAGAIN);
    XT_EXPECT(t, mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EAGAIN);
    // A blocking read waits for the holder.
    pid_t waker = fork();
    if (waker == 0) {
        usleep(100000);
        write(h.go, "x", 1);
        _exit(0);
    }
    int bfd = open(path, O_RDONLY);
    long t0 = now_ms();
    XT_EXPECT_EQ(t, read(bfd, buf, 10), 10);
    XT_EXPECT(t, now_ms() - t0 >= 50);
    waitpid(waker, NULL, 0);
    close(h.go);
    waitpid(h.pid, NULL, 0);
    close(bfd);
    void *map = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    XT_EXPECT(t, map != MAP_FAILED);
    XT_EXPECT_ERRNO(t, setlk(fd, F_SETLK, F_RDLCK, SEEK_SET, 0, 1), EAGAIN);
    munmap(map, 4096);
    XT_EXPECT_OK(t, setlk(fd, F_SETLK, F_RDLCK, SEEK_SET, 0, 1));
    close(fd);
    path = PATH;
    XT_EXPECT_OK(t, umount("/tmp/mand"));
}

XTEST_SUITE(fs_locks, XTEST_CASE(posix_merge_split), XTEST_CASE(posix_conflict_getlk),
            XTEST_CASE(posix_deadlock), XTEST_CASE(posix_wait_interrupted),
            XTEST_CASE(posix_record_forms), XTEST_CASE(posix_bad_input),
            XTEST_CASE(posix_close_drops), XTEST_CASE(posix_close_race),
            XTEST_CASE(flock_convert_conflict), XTEST_CASE(flock_shared_table),
            XTEST_CASE(flock_commands), XTEST_CASE(flock_wait), XTEST_CASE(lease_break), XTEST_CASE(lease_refusals),
            XTEST_CASE(proc_locks_lines), XTEST_CASE(mandatory_locking));
