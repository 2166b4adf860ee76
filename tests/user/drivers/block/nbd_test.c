// Network block devices from user space, with servers of the test's own
// on Unix stream socket pairs: the ioctls and their refusals, a session
// that writes and reads back through the server's memory, its pid file,
// a second "do-it", the disconnect and the device's size after it, and
// hostile servers (wrong reply magic, an unknown handle, a server that
// dies mid-session), each ending the session with its error and failing
// the request in flight.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xtest.h>
#include <xumel/nbd-abi.h>

#define BLKFLSBUF 0x20001261
#define DISK_BYTES (1u << 20)

static unsigned char store[DISK_BYTES];

static int node(int minor) {
    char path[32];
    snprintf(path, sizeof(path), "/dev/nbd%d", minor);
    unlink(path);
    if (mknod(path, S_IFBLK | 0600, makedev(43, minor)))
        return -1;
    return open(path, O_RDWR);
}

static int full_io(int fd, void *buf, size_t n, int write_it) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = write_it ? write(fd, (char *)buf + done, n - done) : read(fd, (char *)buf + done, n - done);
        if (r <= 0)
            return -1;
        done += (size_t)r;
    }
    return 0;
}

static uint32_t be32(const unsigned char *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
static void put32(unsigned char *p, uint32_t v) {
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

// The server: 'g' answers everything, 'm' gives the first reply a wrong
// magic, 'h' an unknown handle, 'd' dies at the first request.
static void serve(int s, char mode) {
    unsigned char rq[28], rp[16];
    for (int n = 0;; n++) {
        if (full_io(s, rq, sizeof(rq), 0))
            _exit(0);
        uint32_t type = be32(rq + 4), len = be32(rq + 24);
        uint64_t from = (uint64_t)be32(rq + 16) << 32 | be32(rq + 20);
        if (be32(rq) != 0x25609513)
            _exit(3);
        if (type == 2)
            _exit(0);
        if (mode == 'd')
            _exit(0);
        if (from + len > DISK_BYTES)
            _exit(4);
        if (type == 1 && full_io(s, store + from, len, 0))
            _exit(5);
        put32(rp, mode == 'm' && n == 0 ? 0x12345678 : 0x67446698);
        put32(rp + 4, 0);
        memcpy(rp + 8, rq + 8, 8);
        if (mode == 'h' && n == 0)
            put32(rp + 8, 0xdeadbeec);
        if (full_io(s, rp, sizeof(rp), 1))
            _exit(6);
        if (type == 0 && full_io(s, store + from, len, 1))
            _exit(7);
    }
}

struct session {
    pid_t server, doer;
    int fd;
};

// A session on minor: the server forked, the socket set, the size, then
// "do-it" in a child whose exit code is the errno it ended with.
static int start(struct session *s, int minor, char mode) {
    int sv[2];
    s->fd = node(minor);
    if (s->fd < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
        return -1;
    s->server = fork();
    if (s->server == 0) {
        close(sv[0]);
        serve(sv[1], mode);
    }
    close(sv[1]);
    if (ioctl(s->fd, NBD_SET_SOCK, sv[0]) || ioctl(s->fd, NBD_SET_SIZE, DISK_BYTES))
        return -1;
    close(sv[0]);
    s->doer = fork();
    if (s->doer == 0) {
        int r = ioctl(s->fd, NBD_DO_IT);
        _exit(r ? errno : 0);
    }
    // The session runs once its pid file shows.
    char path[64];
    snprintf(path, sizeof(path), "/sys/block/nbd%d/pid", minor);
    for (int i = 0; i < 500; i++) {
        if (access(path, R_OK) == 0)
            return 0;
        usleep(2000);
    }
    return -1;
}

static int doer_errno(struct session *s) {
    int status;
    if (waitpid(s->doer, &status, 0) != s->doer || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

static void finish(struct session *s) {
    int status;
    kill(s->server, SIGKILL);
    waitpid(s->server, &status, 0);
    close(s->fd);
}

static void nbd_ioctls(struct xtest *t) {
    int fd = node(2);
    XT_ASSERT(t, fd >= 0);
    int p[2], sv[2];
    XT_ASSERT(t, pipe(p) == 0 && socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    XT_EXPECT_ERRNO(t, ioctl(fd, NBD_SET_SOCK, p[0]), EINVAL);
    XT_EXPECT_ERRNO(t, ioctl(fd, NBD_SET_SOCK, 999), EINVAL);
    XT_EXPECT_ERRNO(t, ioctl(fd, NBD_DISCONNECT), EINVAL);
    XT_EXPECT_ERRNO(t, ioctl(fd, NBD_DO_IT), EINVAL);
    static const unsigned long bad_sizes[] = { 0, 256, 1000, 3072, 8192 };
    for (unsigned i = 0; i < sizeof(bad_sizes) / sizeof(bad_sizes[0]); i++)
        XT_EXPECT_ERRNO(t, ioctl(fd, NBD_SET_BLKSIZE, bad_sizes[i]), EINVAL);
    XT_EXPECT_OK(t, ioctl(fd, NBD_SET_BLKSIZE, 4096));
    // The byte size follows the block size down.
    XT_EXPECT_OK(t, ioctl(fd, NBD_SET_SIZE, 10000));
    XT_EXPECT_EQ(t, (uint64_t)lseek(fd, 0, SEEK_END), (uint64_t)8192);
    XT_EXPECT_OK(t, ioctl(fd, NBD_SET_SIZE_BLOCKS, 3));
    XT_EXPECT_EQ(t, (uint64_t)lseek(fd, 0, SEEK_END), (uint64_t)12288);
    XT_EXPECT_OK(t, ioctl(fd, NBD_SET_BLKSIZE, 1024));
    XT_EXPECT_ERRNO(t, ioctl(fd, 0x2000AB0A), ENOTTY);
    XT_EXPECT_OK(t, ioctl(fd, NBD_SET_SOCK, sv[0]));
    XT_EXPECT_ERRNO(t, ioctl(fd, NBD_SET_SOCK, sv[0]), EBUSY);
    XT_EXPECT_OK(t, ioctl(fd, NBD_CLEAR_QUE));
    XT_EXPECT_OK(t, ioctl(fd, NBD_PRINT_DEBUG));
    XT_EXPECT_OK(t, ioctl(fd, NBD_CLEAR_SOCK));
    XT_EXPECT_OK(t, ioctl(fd, NBD_SET_SOCK, sv[0]));
    XT_EXPECT_OK(t, ioctl(fd, NBD_CLEAR_SOCK));
    XT_EXPECT_OK(t, ioctl(fd, NBD_SET_SIZE, 0));
    // Only the administrator.
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(1000))
            _exit(2);
        _exit(ioctl(fd, NBD_SET_BLKSIZE, 1024) == -1 && errno == EPERM ? 0 : 1);
    }
    int status;
    XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
    XT_EXPECT_EQ(t, status, 0);
    close(p[0]);
    close(p[1]);
    close(sv[0]);
    close(sv[1]);
    close(fd);
}

static void nbd_session(struct xtest *t) {
    struct session s;
    XT_ASSERT(t, start(&s, 0, 'g') == 0);
    char text[32];
    int pf = open("/sys/block/nbd0/pid", O_RDONLY);
    XT_ASSERT(t, pf >= 0);
    ssize_t n = read(pf, text, sizeof(text) - 1);
    close(pf);
    XT_ASSERT(t, n > 0);
    text[n] = 0;
    XT_EXPECT_EQ(t, atoi(text), s.doer);
    XT_EXPECT(t, text[n - 1] == '\n');
    XT_EXPECT_ERRNO(t, ioctl(s.fd, NBD_DO_IT), EBUSY);
    XT_EXPECT_EQ(t, (uint64_t)lseek(s.fd, 0, SEEK_END), (uint64_t)DISK_BYTES);

    // 64 KiB written at 128 KiB, the cache dropped, read back from the server.
    static unsigned char out[65536], in[65536];
    for (unsigned i = 0; i < sizeof(out); i++)
        out[i] = (unsigned char)(i * 7 + i / 4096);
    XT_EXPECT_EQ(t, pwrite(s.fd, out, sizeof(out), 131072), (ssize_t)sizeof(out));
    XT_EXPECT_OK(t, fsync(s.fd));
    XT_EXPECT_OK(t, ioctl(s.fd, BLKFLSBUF, 0));
    XT_EXPECT_EQ(t, pread(s.fd, in, sizeof(in), 131072), (ssize_t)sizeof(in));
    XT_EXPECT(t, memcmp(in, out, sizeof(in)) == 0);
    // Never-written blocks read as the server's zeros.
    XT_EXPECT_EQ(t, pread(s.fd, in, 4096, 0), 4096);
    XT_EXPECT_EQ(t, in[0] | in[4095], 0);

    // The disconnect: the server closes and the session ends with EPIPE.
    XT_EXPECT_OK(t, ioctl(s.fd, NBD_DISCONNECT));
    XT_EXPECT_EQ(t, doer_errno(&s), EPIPE);
    XT_EXPECT_EQ(t, (uint64_t)lseek(s.fd, 0, SEEK_END), (uint64_t)0);
    XT_EXPECT(t, access("/sys/block/nbd0/pid", F_OK) != 0);
    finish(&s);
}

static void nbd_hostile(struct xtest *t) {
    static const struct {
        char mode;
        int err;
    } cases[] = { { 'm', EPROTO }, { 'h', EBADR }, { 'd', EPIPE } };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        struct session s;
        XT_ASSERT(t, start(&s, 1, cases[i].mode) == 0);
        // The read in flight fails; the session ends with the server's fault.
        unsigned char buf[4096];
        errno = 0;
        XT_EXPECT_EQ(t, pread(s.fd, buf, sizeof(buf), 8192), -1);
        XT_EXPECT_EQ(t, errno, EIO);
        int e = doer_errno(&s);
        if (e != cases[i].err)
            XT_FAIL(t, "server '%c': do-it ended with %d, want %d", cases[i].mode, e, cases[i].err);
        XT_EXPECT_EQ(t, (uint64_t)lseek(s.fd, 0, SEEK_END), (uint64_t)0);
        finish(&s);
    }
}

XTEST_SUITE(nbd, XTEST_CASE(nbd_ioctls), XTEST_CASE(nbd_session), XTEST_CASE(nbd_hostile));
