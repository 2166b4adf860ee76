// Reads and writes at the edges of a file's range, on the root file system
// (rootfs: the generic page-cache paths) and on the tmpfs at /tmp: reads at
// or past the largest file size by every path give nothing, splice into a file applies the
// checks write applies (largest size, the file-size limit with SIGXFSZ),
// and so does sendfile; a long sendfile ends when a signal comes.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

// The directories the cases run in, with the largest size of each file
// system (rootfs 2^43 - 1, tmpfs 537395216 pages).
static const struct place {
    const char *dir;
    long long max;
} places[] = {
    { "", (1LL << 43) - 1 },
    { "/tmp", 537395216LL * 4096 },
};

// A file of two pages that starts with "DATA".
static int data_file(const char *dir, char *path, size_t size) {
    snprintf(path, size, "%s/xt-rw-data", dir);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0 && (write(fd, "DATA", 4) != 4 || ftruncate(fd, 8192))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

static void reads_past_largest_size(struct xtest *t) {
    static const long long positions[] = { 1LL << 44, (1LL << 44) + 4096, 1LL << 45,
                                           (1LL << 43) + (1LL << 44), 0x7fffffffffffffffLL - 4096 };
    for (size_t i = 0; i < sizeof(places) / sizeof(places[0]); i++) {
        char path[64], buf[64];
        t->row = places[i].max > (1LL << 42) ? "rootfs" : "tmpfs";
        int fd = data_file(places[i].dir, path, sizeof(path));
        XT_ASSERT(t, fd >= 0);
        int out = open("/tmp/xt-rw-sent", O_RDWR | O_CREAT | O_TRUNC, 0600);
        int p[2];
        XT_ASSERT(t, out >= 0 && pipe(p) == 0);
        for (size_t j = 0; j < sizeof(positions) / sizeof(positions[0]); j++) {
            long long pos = positions[j];
            XT_EXPECT_EQ(t, pread(fd, buf, sizeof(buf), pos), 0);
            struct iovec v[2] = { { buf, 8 }, { buf + 8, 8 } };
            XT_EXPECT_EQ(t, preadv(fd, v, 2, pos), 0);
            loff_t off = pos;
            XT_EXPECT_EQ(t, splice(fd, &off, p[1], NULL, sizeof(buf), SPLICE_F_NONBLOCK), 0);
            // sendfile refuses a position past the largest size.
            off_t soff = pos;
            XT_EXPECT_ERRNO(t, sendfile(out, fd, &soff, sizeof(buf)), EOVERFLOW);
            XT_EXPECT_OK(t, readahead(fd, pos, 65536));
        }
        struct stat st;
        XT_EXPECT(t, fstat(out, &st) == 0 && st.st_size == 0);
        XT_EXPECT_EQ(t, pread(fd, buf, 4, 0), 4);
        XT_EXPECT(t, !memcmp(buf, "DATA", 4));
        close(p[0]), close(p[1]), close(out), close(fd);
        unlink(path);
    }
    t->row = NULL;
    unlink("/tmp/xt-rw-sent");
}

static volatile int xfsz;
static void on_xfsz(int sig) { xfsz++; }

// One row: "HELLO" written at a position, by write and by splice from a
// pipe; both give the same result, size and signal count.
struct put {
    const char *what;
    int from_max; // the position counts from the place's largest size
    long long pos;
    rlim_t limit;
    long rc; // bytes or -errno
    int signals;
};

static long put_by(int how, int fd, long long pos) {
    errno = 0;
    long n;
    if (how == 0) {
        n = pwrite(fd, "HELLO", 5, pos);
    } else {
        int p[2];
        if (pipe(p) || write(p[1], "HELLO", 5) != 5)
            return -1000;
        loff_t off = pos;
        n = splice(p[0], NULL, fd, &off, 5, 0);
        if (n > 0 && off != pos + n)
            n = -2000;
        close(p[0]);
        close(p[1]);
    }
    return n < 0 && n > -1000 ? -errno : n;
}

static void write_checks_child(struct xtest *t) {
    static const struct put rows[] = {
        { "at 2^40", 0, 1LL << 40, RLIM_INFINITY, 5, 0 },
        { "2 bytes before the largest size", 1, -2, RLIM_INFINITY, 2, 0 },
        { "at the largest size", 1, 0, RLIM_INFINITY, -EFBIG, 0 },
        { "at 2^44", 0, 1LL << 44, RLIM_INFINITY, -EFBIG, 0 },
        { "at 2^44 + 4096", 0, (1LL << 44) + 4096, RLIM_INFINITY, -EFBIG, 0 },
        { "across the file-size limit", 0, 4094, 4096, 2, 0 },
        { "at the file-size limit", 0, 4096, 4096, -EFBIG, 1 },
    };
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_xfsz;
    XT_ASSERT(t, sigaction(SIGXFSZ, &sa, NULL) == 0);
    static char name[96];
    for (size_t i = 0; i < sizeof(places) / sizeof(places[0]); i++) {
        for (size_t r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
            long long pos = rows[r].pos + (rows[r].from_max ? places[i].max : 0);
            static const char *const how[] = { "write", "splice" };
            for (int h = 0; h < 2; h++) {
                snprintf(name, sizeof(name), "%s, %s %s",
                         places[i].max > (1LL << 42) ? "rootfs" : "tmpfs", how[h], rows[r].what);
                t->row = name;
                char path[64];
                snprintf(path, sizeof(path), "%s/xt-rw-put", places[i].dir);
                int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
                XT_ASSERT(t, fd >= 0);
                struct rlimit lim = { rows[r].limit, RLIM_INFINITY };
                XT_ASSERT(t, setrlimit(RLIMIT_FSIZE, &lim) == 0);
                xfsz = 0;
                long rc = put_by(h, fd, pos);
                lim.rlim_cur = RLIM_INFINITY;
                setrlimit(RLIMIT_FSIZE, &lim);
                XT_EXPECT_EQ(t, rc, rows[r].rc);
                XT_EXPECT_EQ(t, xfsz, rows[r].signals);
                struct stat st;
                XT_EXPECT(t, fstat(fd, &st) == 0);
                XT_EXPECT_EQ(t, st.st_size, rc > 0 ? pos + rc : 0);
                char buf[8] = "";
                if (rc > 0) {
                    XT_EXPECT_EQ(t, pread(fd, buf, 5, pos), rc);
                    XT_EXPECT(t, !memcmp(buf, "HELLO", (size_t)rc));
                }
                // Nothing landed where a cut page index would have put it:
                // the file starts with a hole, or is empty.
                XT_EXPECT_EQ(t, pread(fd, buf, 5, 0), rc > 0 ? 5 : 0);
                XT_EXPECT(t, rc <= 0 || !memcmp(buf, "\0\0\0\0\0", 5));
                close(fd);
                unlink(path);
            }
        }
    }
    t->row = NULL;
}

static void splice_write_checks(struct xtest *t) { xtest_in_child(t, write_checks_child); }

// sendfile into a file stops at the file-size limit as write does, and
// past it fails with EFBIG and SIGXFSZ.
static void sendfile_limit_child(struct xtest *t) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_xfsz;
    XT_ASSERT(t, sigaction(SIGXFSZ, &sa, NULL) == 0);
    for (size_t i = 0; i < sizeof(places) / sizeof(places[0]); i++) {
        t->row = places[i].max > (1LL << 42) ? "rootfs" : "tmpfs";
        char in_path[64], out_path[64];
        snprintf(in_path, sizeof(in_path), "%s/xt-rw-in", places[i].dir);
        snprintf(out_path, sizeof(out_path), "%s/xt-rw-out", places[i].dir);
        int in = open(in_path, O_RDWR | O_CREAT | O_TRUNC, 0600);
        int out = open(out_path, O_RDWR | O_CREAT | O_TRUNC, 0600);
        XT_ASSERT(t, in >= 0 && out >= 0 && ftruncate(in, 131072) == 0);
        struct rlimit lim = { 65536, RLIM_INFINITY };
        XT_ASSERT(t, setrlimit(RLIMIT_FSIZE, &lim) == 0);
        xfsz = 0;
        XT_EXPECT_EQ(t, sendfile(out, in, NULL, 131072), 65536);
        XT_EXPECT_EQ(t, xfsz, 0);
        XT_EXPECT_ERRNO(t, sendfile(out, in, NULL, 131072), EFBIG);
        XT_EXPECT_EQ(t, xfsz, 1);
        lim.rlim_cur = RLIM_INFINITY;
        setrlimit(RLIMIT_FSIZE, &lim);
        struct stat st;
        XT_EXPECT(t, fstat(out, &st) == 0 && st.st_size == 65536);
        close(in), close(out);
        unlink(in_path), unlink(out_path);
    }
    t->row = NULL;
}

static void sendfile_file_size_limit(struct xtest *t) { xtest_in_child(t, sendfile_limit_child); }

static volatile int alarms;
static void on_alarm(int sig) { alarms++; }

// An eventfd takes 8 bytes a write: a sendfile of a megabyte into one runs
// for a long time, and a signal ends it with the bytes moved so far.
static void sendfile_ends_on_signal(struct xtest *t) {
    int in = open("/tmp/xt-rw-zeros", O_RDWR | O_CREAT | O_TRUNC, 0600);
    int efd = eventfd(0, 0);
    XT_ASSERT(t, in >= 0 && efd >= 0 && ftruncate(in, 1 << 20) == 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;
    XT_ASSERT(t, sigaction(SIGALRM, &sa, NULL) == 0);
    struct itimerval it = { { 0, 0 }, { 0, 10000 } };
    alarms = 0;
    XT_ASSERT(t, setitimer(ITIMER_REAL, &it, NULL) == 0);
    off_t off = 0;
    ssize_t n = sendfile(efd, in, &off, 1 << 20);
    XT_EXPECT_EQ(t, alarms, 1);
    XT_EXPECT(t, (n > 0 && n < (1 << 20) && off == n) || (n == -1 && errno == EINTR && !off));
    signal(SIGALRM, SIG_DFL);
    close(efd);
    close(in);
    unlink("/tmp/xt-rw-zeros");
}

XTEST_SUITE(user_fs_read_write, XTEST_CASE(reads_past_largest_size),
            XTEST_CASE(splice_write_checks), XTEST_CASE(sendfile_file_size_limit),
            XTEST_CASE(sendfile_ends_on_signal));
