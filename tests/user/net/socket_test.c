// Socket calls from user space over the test image's datagram family:
// creation and its refusals, addresses, the socket-level options,
// datagrams with peeking, vectors and control messages, multi-message
// receive, filters, signal-driven I/O and the socket files; and an inet
// name copied out by words.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "xumel_socket.h"

// Drives the socket calls over the XS_AF_TEST datagram family and compares results and errno
// values with fixed expectations. Most data cases bind two sockets with bound_socket, send from
// one port to the other, and close both at the end, because ports such as 7101 are bound again by
// a later case. Their sockets are non-blocking, so an empty queue shows as EAGAIN and not as a
// hang. Calls through xs_socketcall_raw give a negative errno as the result, the others -1 with
// errno. Table-driven cases mostly put the row's text in t->row before a check and clear it after
// the loop.
struct test_addr {
    unsigned short family;
    unsigned short pad;
    unsigned port;
};

// The descriptor is closed when bind fails, so a caller gets either a bound socket or a negative
// number with nothing left to release. SOCK_NONBLOCK matters to the callers: many follow a receive
// with a second one that must report EAGAIN at once.
static int bound_socket(unsigned port) {
    int fd = socket(XS_AF_TEST, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fd;
    struct test_addr a = { XS_AF_TEST, 0, port };
    if (bind(fd, (struct sockaddr *)&a, sizeof(a))) {
        close(fd);
        return -1;
    }
    return fd;
}

// Returns what sendto returns. Callers receive right after it on a non-blocking socket, so they
// rely on the datagram being queued before the call comes back.
static ssize_t send_to(int fd, unsigned port, const void *buf, size_t len) {
    struct test_addr a = { XS_AF_TEST, 0, port };
    return sendto(fd, buf, len, 0, (struct sockaddr *)&a, sizeof(a));
}

static void creation_refusals(struct xtest *t) {
    XT_EXPECT_ERRNO(t, socket(30, SOCK_DGRAM, 0), EAFNOSUPPORT);
    XT_EXPECT_ERRNO(t, socket(37, SOCK_DGRAM, 0), EAFNOSUPPORT);
    // The obsolete packet sockets of family 2 are family 17's older type.
    for (int i = 0; i < 2; i++) {
        int fd = socket(AF_INET, 10, 0);
        XT_EXPECT(t, fd >= 0);
        close(fd);
    }
    XT_EXPECT_ERRNO(t, socket(XS_AF_TEST, 11, 0), EINVAL);
    XT_EXPECT_ERRNO(t, socket(XS_AF_TEST, SOCK_DGRAM | 0x100, 0), EINVAL);
    XT_EXPECT_ERRNO(t, socket(XS_AF_TEST, SOCK_STREAM, 0), ESOCKTNOSUPPORT);
    int sv[2];
    XT_EXPECT_ERRNO(t, socketpair(XS_AF_TEST, SOCK_DGRAM, 0, sv), EOPNOTSUPP);
    XT_EXPECT_ERRNO(t, socketpair(30, SOCK_DGRAM, 0, sv), EAFNOSUPPORT);
    unsigned long args[6] = { 0 };
    // Calls 0 and 20 lie just outside the multiplexer's range; multi_receive uses 19 as a valid
    // one. With a valid call number, the bad block address 4 gives EFAULT instead.
    XT_EXPECT_ERRNO(t, xs_socketcall(0, args), EINVAL);
    XT_EXPECT_ERRNO(t, xs_socketcall(20, args), EINVAL);
    XT_EXPECT_ERRNO(t, xs_socketcall(1, (unsigned long *)4), EFAULT);
    // The descriptor is judged before the call itself: no such descriptor gives EBADF, an open
    // file that is no socket ENOTSOCK. Only a real socket gets as far as the family's EOPNOTSUPP
    // below, where the backlog of -1 is not refused on its own account.
    XT_EXPECT_ERRNO(t, listen(99, 1), EBADF);
    int plain = open("/proc/uptime", O_RDONLY);
    XT_EXPECT_ERRNO(t, listen(plain, 1), ENOTSOCK);
    close(plain);
    int fd = socket(XS_AF_TEST, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, fcntl(fd, F_GETFD), FD_CLOEXEC);
    XT_EXPECT_ERRNO(t, listen(fd, -1), EOPNOTSUPP);
    close(fd);
}

// The multiplexer reads each call's argument words and no more: a block
// that ends at the last byte of a mapped page passes, aligned or not, and
// one that runs past it faults.
static void socketcall_words(struct xtest *t) {
    long pg = sysconf(_SC_PAGESIZE);
    char *map = mmap(NULL, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, map != MAP_FAILED);
    // Mapping two pages and giving back the second leaves a hole right behind the first. With a
    // single page mapped, a neighbouring mapping could sit there and a read past the end would go
    // unnoticed.
    XT_ASSERT(t, munmap(map + pg, pg) == 0);
    int fd = bound_socket(7101);
    XT_ASSERT(t, fd >= 0);
    struct test_addr to = { XS_AF_TEST, 0, 7101 }, name;
    int len;
    // back is the distance from the block's first byte to the end of the page. A getsockname block
    // is 3 words, 12 bytes: with back 12 it ends on the last byte, with 13 it starts unaligned and
    // still fits, with 11 its last byte falls in the hole, and with 8 the whole third word does.
    static const struct {
        const char *name;
        unsigned call, words, back;
        long result;
    } cases[] = {
        { "listen, two words to the end", 4, 2, 8, -EOPNOTSUPP },
        { "getsockname, three words to the end", 6, 3, 12, 0 },
        { "getsockname, unaligned to the end", 6, 3, 13, 0 },
        { "getsockname, a word past the end", 6, 3, 8, -EFAULT },
        { "getsockname, unaligned, a byte past the end", 6, 3, 11, -EFAULT },
        { "sendto, six words to the end", 11, 6, 24, 1 },
        { "sendto, a word past the end", 11, 6, 20, -EFAULT },
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        // The first two words already suit listen: the descriptor and a backlog of 1. The other
        // two calls overwrite from w[1] on, and sendto's flags in w[3] stay zero.
        unsigned long w[6] = { (unsigned long)fd, 1 };
        if (cases[i].call == 6) {
            w[1] = (unsigned long)&name;
            w[2] = (unsigned long)&len;
        } else if (cases[i].call == 11) {
            w[1] = (unsigned long)"x";
            w[2] = 1;
            w[4] = (unsigned long)&to;
            w[5] = sizeof(to);
        }
        unsigned bytes = cases[i].words * sizeof(long);
        char *at = map + pg - cases[i].back;
        // Copies no more than fits before the hole. For a 12-byte block with back 8 only 8 bytes
        // are written; a full copy would fault here in the test and not in the call under test.
        memcpy(at, w, bytes < cases[i].back ? bytes : cases[i].back);
        // Set again for each row, since a successful getsockname stores the name's length here.
        len = sizeof(name);
        t->row = cases[i].name;
        XT_EXPECT_EQ(t, xs_socketcall_raw(cases[i].call, (unsigned long *)at), cases[i].result);
        if (cases[i].result == 0)
            XT_EXPECT_EQ(t, len, XS_TEST_ADDR_LEN);
    }
    t->row = NULL;
    char b[4];
    // The one sendto row that succeeds was addressed to this socket's own port 7101, so its single
    // byte is waiting here.
    XT_EXPECT_EQ(t, recv(fd, b, sizeof(b), 0), 1);
    close(fd);
    // Only the first page is left to unmap; the second went at the start.
    munmap(map, pg);
}

static void socket_files(struct xtest *t) {
    int fd = socket(XS_AF_TEST, SOCK_DGRAM, 0);
    XT_ASSERT(t, fd >= 0);
    struct stat st;
    XT_EXPECT_OK(t, fstat(fd, &st));
    XT_EXPECT(t, S_ISSOCK(st.st_mode));
    char path[64], link[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    // readlink adds no terminator, so one byte of the buffer is kept back for the zero stored
    // below.
    ssize_t n = readlink(path, link, sizeof(link) - 1);
    XT_ASSERT(t, n > 0);
    link[n] = 0;
    char want[64];
    // The link text must carry the same inode number that fstat reports, which ties the two views
    // of the socket together.
    snprintf(want, sizeof(want), "socket:[%lu]", (unsigned long)st.st_ino);
    XT_EXPECT_STREQ(t, link, want);
    XT_EXPECT_ERRNO(t, open(path, O_RDWR), ENXIO);
    XT_EXPECT_ERRNO(t, lseek(fd, 0, SEEK_SET), ESPIPE);
    close(fd);
    const char *p = xtest_file_text("/proc/net/protocols");
    // 118 is the whole header, newline included: 61 characters in the first literal and 57 in the
    // second. A column added or widened in the header needs this number changed with the text.
    XT_EXPECT(t, p && !strncmp(p, "protocol  size sockets  memory press maxhdr  slab module     "
                                  "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n",
                               118));
    XT_EXPECT(t, p && strstr(p, "\nXTDGRAM "));
}

static void addresses(struct xtest *t) {
    int a = bound_socket(7001);
    XT_ASSERT(t, a >= 0);
    struct test_addr addr = { XS_AF_TEST, 0, 7002 };
    // The length alone is refused, before any read: addr is much shorter than 129 bytes, and the
    // expected error is EINVAL and not EFAULT. The same holds for -1 and for the destination of
    // sendto.
    XT_EXPECT_ERRNO(t, bind(a, (struct sockaddr *)&addr, 129), EINVAL);
    XT_EXPECT_ERRNO(t, bind(a, (struct sockaddr *)&addr, -1), EINVAL);
    XT_EXPECT_ERRNO(t, sendto(a, "x", 1, 0, (struct sockaddr *)&addr, 129), EINVAL);
    XT_EXPECT_ERRNO(t, bind(a, (struct sockaddr *)4, 8), EFAULT);
    struct test_addr got;
    // Room for only 4 of the name's bytes: the family and pad arrive, the port does not. So
    // got.port keeps the zero from the memset, while len comes back as the full length, which
    // tells the caller that the name was cut.
    socklen_t len = 4;
    memset(&got, 0, sizeof(got));
    XT_EXPECT_OK(t, getsockname(a, (struct sockaddr *)&got, &len));
    XT_EXPECT_EQ(t, len, XS_TEST_ADDR_LEN);
    XT_EXPECT_EQ(t, got.family, XS_AF_TEST);
    XT_EXPECT_EQ(t, got.port, 0);
    XT_EXPECT_ERRNO(t, getpeername(a, (struct sockaddr *)&got, &len), ENOTCONN);
    int b = bound_socket(7002);
    XT_ASSERT(t, b >= 0);
    XT_EXPECT_EQ(t, send_to(b, 7001, "hello", 5), 5);
    char buf[16];
    len = sizeof(got);
    // The source address filled in is the sender's own bound port, 7002, not the port the datagram
    // was sent to.
    XT_EXPECT_EQ(t, recvfrom(a, buf, sizeof(buf), 0, (struct sockaddr *)&got, &len), 5);
    XT_EXPECT_EQ(t, got.port, 7002);
    XT_EXPECT(t, !memcmp(buf, "hello", 5));
    XT_EXPECT_ERRNO(t, recv(a, buf, sizeof(buf), 0), EAGAIN);
    // No socket is bound to 7009, and the send itself reports that; there is no later error to
    // collect.
    XT_EXPECT_ERRNO(t, send_to(b, 7009, "x", 1), ECONNREFUSED);
    close(a);
    close(b);
}

// A destination address read in at any alignment and length: whole
// words, a tail of bytes, past the short form's 16 bytes, up to the end of
// a mapped page and past it.
static void address_copy_in(struct xtest *t) {
    long pg = sysconf(_SC_PAGESIZE);
    char *map = mmap(NULL, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, map != MAP_FAILED);
    XT_ASSERT(t, munmap(map + pg, pg) == 0);
    int a = bound_socket(7011), b = bound_socket(7012);
    XT_ASSERT(t, a >= 0 && b >= 0);
    struct test_addr to = { XS_AF_TEST, 0, 7011 };
    // back again counts from the address to the end of the page, so 64 is aligned and 63 or 62 is
    // not. A row with len greater than back reaches into the hole: 13 bytes with back 12 miss by
    // just the tail byte. The 7-byte row lies wholly in mapped memory, so its EINVAL comes from
    // the length and not from the copy.
    static const struct {
        const char *name;
        int len, back, err;
    } cases[] = {
        { "8 bytes, aligned", 8, 64, 0 },
        { "11 bytes, a tail of 3", 11, 64, 0 },
        { "16 bytes", 16, 64, 0 },
        { "17 bytes", 17, 64, 0 },
        { "8 bytes, unaligned", 8, 63, 0 },
        { "9 bytes, unaligned", 9, 62, 0 },
        { "12 bytes to the end of the page", 12, 12, 0 },
        { "16 bytes to the end of the page", 16, 16, 0 },
        { "11 bytes, unaligned, to the end", 11, 11, 0 },
        { "7 bytes, short for the family", 7, 64, EINVAL },
        { "8 bytes, a word past the end", 8, 4, EFAULT },
        { "16 bytes, the last word past the end", 16, 12, EFAULT },
        { "13 bytes, aligned, the tail byte past the end", 13, 12, EFAULT },
        { "10 bytes, unaligned, a byte past the end", 10, 9, EFAULT },
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        char *at = map + pg - cases[i].back;
        // Bytes after the address proper hold 0x5a, so the rows longer than the structure also
        // show that the family ignores what follows its own fields.
        memset(at, 0x5a, (size_t)cases[i].back);
        // The address is cut at the page end for the rows that run past it: with back 4 only the
        // family and pad are stored.
        memcpy(at, &to, (size_t)cases[i].back < sizeof(to) ? (size_t)cases[i].back : sizeof(to));
        t->row = cases[i].name;
        ssize_t r = sendto(b, "y", 1, 0, (struct sockaddr *)at, (socklen_t)cases[i].len);
        // A refused row must queue nothing, so it skips the receive. The EAGAIN check after the
        // loop would find a datagram that such a row had let through.
        if (cases[i].err) {
            XT_EXPECT(t, r == -1 && errno == cases[i].err);
            continue;
        }
        XT_EXPECT_EQ(t, r, 1);
        char c = 0;
        XT_EXPECT_EQ(t, recv(a, &c, 1, 0), 1);
        XT_EXPECT_EQ(t, c, 'y');
    }
    t->row = NULL;
    XT_EXPECT_ERRNO(t, sendto(b, "y", 1, 0, (struct sockaddr *)4, 8), EFAULT);
    XT_EXPECT_ERRNO(t, recv(a, map, 1, 0), EAGAIN);
    close(a);
    close(b);
    munmap(map, pg);
}

// One set followed by one get. want_set_errno 0 means the set must succeed. want is the value read
// back, and -1 there means that the get must fail with ENOPROTOOPT, so -1 cannot be used as an
// expected value.
struct opt_case {
    int name;
    int set;
    int want_set_errno;
    int want;
};

// The name copied out: at most the caller's length, at any alignment, the
// full length reported; bad lengths and pointers refused.
static void name_lengths(struct xtest *t) {
    int a = bound_socket(7005);
    XT_ASSERT(t, a >= 0);
    struct test_addr want = { XS_AF_TEST, 0, 7005 };
    static const struct {
        int len, off, err;
    } cases[] = {
        { 8, 0, 0 }, { 16, 0, 0 }, { 7, 0, 0 }, { 3, 0, 0 }, { 0, 0, 0 },
        { 8, 1, 0 }, { 6, 2, 0 }, { -1, 0, EINVAL },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        unsigned char buf[24];
        // The 0xee fill is the guard: a byte written before or after the expected range no longer
        // matches it.
        memset(buf, 0xee, sizeof(buf));
        socklen_t len = (socklen_t)cases[i].len;
        int off = cases[i].off;
        int r = getsockname(a, (struct sockaddr *)(buf + off), &len);
        if (cases[i].err) {
            XT_EXPECT(t, r == -1 && errno == cases[i].err);
            continue;
        }
        // What should have been copied is the smaller of the caller's length and the name's. For
        // length 7 that is 7 bytes and buf[7] must still be 0xee; for length 0 nothing is compared
        // and buf[0] must be untouched.
        int n = cases[i].len < XS_TEST_ADDR_LEN ? cases[i].len : XS_TEST_ADDR_LEN;
        XT_EXPECT_EQ(t, r, 0);
        XT_EXPECT_EQ(t, len, XS_TEST_ADDR_LEN);
        XT_EXPECT(t, !memcmp(buf + off, &want, (size_t)n));
        // The byte before the name is checked only when there is one. With off 1 and length 8 the
        // guards are buf[0] and buf[9].
        XT_EXPECT(t, buf[off + n] == 0xee && (off == 0 || buf[off - 1] == 0xee));
    }
    socklen_t len = 8;
    XT_EXPECT_ERRNO(t, getsockname(a, (struct sockaddr *)16, &len), EFAULT);
    XT_EXPECT_ERRNO(t, getsockname(a, (struct sockaddr *)&want, (socklen_t *)16), EFAULT);
    close(a);
}

// An inet name of 16 bytes: every whole-word length up to it in line, each
// word in its place and not a byte past the length.
static void inet_name_words(struct xtest *t) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    XT_ASSERT(t, fd >= 0);
    struct sockaddr_in want;
    // Clears the address and the padding too, because the comparison below covers the bytes of the
    // whole structure and not only the family and port.
    memset(&want, 0, sizeof(want));
    want.sin_family = AF_INET;
    want.sin_port = htons(7011);
    XT_ASSERT(t, bind(fd, (struct sockaddr *)&want, sizeof(want)) == 0);
    static const int lens[] = { 4, 8, 12, 16, 20 };
    for (size_t i = 0; i < sizeof(lens) / sizeof(lens[0]); i++) {
        // 24 bytes, so that the longest length tried, 20, still leaves the guard byte at index 16
        // inside the buffer. Being an array of words, it is also aligned for copying by words.
        unsigned int buf[6];
        memset(buf, 0xee, sizeof(buf));
        socklen_t len = (socklen_t)lens[i];
        int n = lens[i] < 16 ? lens[i] : 16;
        XT_EXPECT_EQ(t, getsockname(fd, (struct sockaddr *)buf, &len), 0);
        XT_EXPECT_EQ(t, len, 16);
        XT_EXPECT(t, !memcmp(buf, &want, (size_t)n));
        XT_EXPECT(t, ((unsigned char *)buf)[n] == 0xee);
    }
    close(fd);
}

// Blocks until a byte is written to the pipe and returns read's count. Its purpose is to stay
// alive: while it waits, the process has two threads on one descriptor table.
static void *wait_on_pipe(void *arg) {
    char c;
    return (void *)(long)read(*(int *)arg, &c, 1);
}

// The name calls with the descriptor table shared by a second thread, as
// without: the name, its refusals for a bad descriptor, a file that is no
// socket, a bad length and bad pointers, and the peer of a socket that has
// none, through the multiplexer and not.
static void names_with_table_shared(struct xtest *t) {
    int p[2];
    XT_ASSERT(t, pipe(p) == 0);
    pthread_t th;
    XT_ASSERT(t, pthread_create(&th, NULL, wait_on_pipe, &p[0]) == 0);
    int a = bound_socket(7006);
    XT_ASSERT(t, a >= 0);
    int plain = open("/proc/uptime", O_RDONLY);
    XT_ASSERT(t, plain >= 0);
    struct test_addr want = { XS_AF_TEST, 0, 7006 }, got;
    static const struct {
        const char *what;
        int which; // 0 the socket, 1 a plain file, 2 no descriptor
        int len, bad_addr, bad_len;
        long err;
        int peer; // getpeername in place of getsockname
    } cases[] = {
        { "the name", 0, sizeof(struct test_addr), 0, 0, 0, 0 },
        { "no descriptor", 2, 8, 0, 0, EBADF, 0 },
        { "no socket", 1, 8, 0, 0, ENOTSOCK, 0 },
        { "a negative length", 0, -1, 0, 0, EINVAL, 0 },
        { "a bad address", 0, 8, 1, 0, EFAULT, 0 },
        { "a bad length pointer", 0, 8, 0, 1, EFAULT, 0 },
        { "no peer", 0, sizeof(struct test_addr), 0, 0, ENOTCONN, 1 },
    };
    // Each row runs twice, first through the library call and then through the multiplexer, and
    // both must agree on the result. The number 999 is taken to be a descriptor that is not open.
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        int fd = cases[i].which == 0 ? a : cases[i].which == 1 ? plain : 999;
        for (int via_mux = 0; via_mux < 2; via_mux++) {
            // Reset on each pass, because a successful call stores the name's length here and the
            // second pass would otherwise not start from the row's value.
            int len = cases[i].len;
            memset(&got, 0, sizeof(got));
            unsigned long args[3] = { (unsigned long)fd,
                                      cases[i].bad_addr ? 16UL : (unsigned long)&got,
                                      cases[i].bad_len ? 16UL : (unsigned long)&len };
            long r;
            if (via_mux)
                r = xs_socketcall_raw(cases[i].peer ? 7 : 6, args);
            else if (cases[i].peer)
                r = getpeername(fd, (struct sockaddr *)args[1], (socklen_t *)args[2]) ? -errno : 0;
            else
                r = getsockname(fd, (struct sockaddr *)args[1], (socklen_t *)args[2]) ? -errno : 0;
            t->row = cases[i].what;
            XT_EXPECT_EQ(t, r, -cases[i].err);
            if (!cases[i].err) {
                XT_EXPECT_EQ(t, len, XS_TEST_ADDR_LEN);
                XT_EXPECT(t, !memcmp(&got, &want, sizeof(want)));
            }
        }
    }
    t->row = NULL;
    // The thread is released only now, after the loop, so that the table stayed shared for all the
    // rows. The join then confirms that it had been waiting for exactly this byte.
    XT_EXPECT_EQ(t, write(p[1], "x", 1), 1);
    void *ret;
    XT_ASSERT(t, pthread_join(th, &ret) == 0);
    XT_EXPECT_EQ(t, (long)ret, 1L);
    close(plain);
    close(a);
    // No reference left behind: the port is free again.
    a = bound_socket(7006);
    XT_EXPECT(t, a >= 0);
    close(a);
    close(p[0]);
    close(p[1]);
}

static void option_edges(struct xtest *t) {
    int fd = socket(XS_AF_TEST, SOCK_DGRAM, 0);
    XT_ASSERT(t, fd >= 0);
    // Rows run in order on one socket, and a refused set must leave the earlier value in place:
    // 0x80 for XS_SO_STAMPING fails and 0 is read back. Accepted values may be adjusted: a send
    // buffer of 1000 reads back as 2048, a receive buffer of 10 as 256, a low-water mark of 0 as 1
    // and one of -5 as the largest int.
    static const struct opt_case cases[] = {
        { SO_SNDBUF, 1000, 0, 2048 },
        { XS_SO_SNDBUFOVR, -1, 0, -1 },
        { SO_SNDBUF, -1, 0, 2 * 110592 },
        { SO_RCVBUF, 10, 0, 256 },
        { SO_RCVLOWAT, 0, 0, 1 },
        { SO_RCVLOWAT, -5, 0, 2147483647 },
        { SO_PRIORITY, 6, 0, 6 },
        { SO_TYPE, 1, ENOPROTOOPT, SOCK_DGRAM },
        { SO_SNDLOWAT, 5, ENOPROTOOPT, 1 },
        { 15, 1, ENOPROTOOPT, -1 },
        { 31, 1, ENOPROTOOPT, -1 },
        { XS_SO_SOCKVRF, 77, EINVAL, 0 },
        { XS_SO_SOCKVRF, 0, 0, 0 },
        { XS_SO_STAMPING, 0x80, EINVAL, 0 },
        { XS_SO_STAMPING, 0x18, 0, 0x18 },
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const struct opt_case *c = &cases[i];
        errno = 0;
        int r = setsockopt(fd, SOL_SOCKET, c->name, &c->set, sizeof(c->set));
        if (c->want_set_errno ? r != -1 || errno != c->want_set_errno : r != 0)
            XT_FAIL(t, "set %d = %d: %d errno %d", c->name, c->set, r, errno);
        int v = -1;
        socklen_t len = sizeof(v);
        r = getsockopt(fd, SOL_SOCKET, c->name, &v, &len);
        if (c->want == -1 ? r != -1 || errno != ENOPROTOOPT : r || v != c->want)
            XT_FAIL(t, "get %d: %d value %d, want %d", c->name, r, v, c->want);
    }
    // Timeouts as 32-bit seconds and microseconds.
    int tv[2] = { 0, 1 }, back[2];
    socklen_t len = sizeof(back);
    // One microsecond is accepted but reads back as 1000, so the time-out is rounded up to a
    // coarser step and not lost as zero.
    XT_EXPECT_OK(t, setsockopt(fd, SOL_SOCKET, XS_SO_RCVTIMEO, tv, sizeof(tv)));
    XT_EXPECT_OK(t, getsockopt(fd, SOL_SOCKET, XS_SO_RCVTIMEO, back, &len));
    XT_EXPECT_EQ(t, back[0], 0);
    XT_EXPECT_EQ(t, back[1], 1000);
    // One past the largest valid count of microseconds, 999999. The value is refused with EDOM,
    // whereas too short a structure gives EINVAL.
    tv[1] = 1000000;
    XT_EXPECT_ERRNO(t, setsockopt(fd, SOL_SOCKET, XS_SO_RCVTIMEO, tv, sizeof(tv)), EDOM);
    XT_EXPECT_ERRNO(t, setsockopt(fd, SOL_SOCKET, XS_SO_RCVTIMEO, tv, 4), EINVAL);
    struct linger lg = { 1, 3000000 };
    XT_EXPECT_ERRNO(t, setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, 4), EINVAL);
    XT_EXPECT_OK(t, setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)));
    // Five ints are offered and three are filled, 12 bytes. ident[3] still being 9 shows that
    // nothing was written beyond the reported length.
    int ident[5] = { 9, 9, 9, 9, 9 };
    len = sizeof(ident);
    XT_EXPECT_OK(t, getsockopt(fd, SOL_SOCKET, XS_SO_PEERIDENT, ident, &len));
    XT_EXPECT_EQ(t, len, 12);
    XT_EXPECT_EQ(t, ident[0], 0);
    XT_EXPECT_EQ(t, ident[1], -1);
    XT_EXPECT_EQ(t, ident[3], 9);
    int v = 1;
    XT_EXPECT_ERRNO(t, setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, 3), EINVAL);
    XT_EXPECT_ERRNO(t, setsockopt(fd, SOL_SOCKET, SO_SNDBUF, (void *)4, 4), EFAULT);
    XT_EXPECT_ERRNO(t, setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, -1), EINVAL);
    len = -1;
    XT_EXPECT_ERRNO(t, getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len), EINVAL);
    XT_EXPECT_ERRNO(t, setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "nosuch0", 8), ENODEV);
    XT_EXPECT_OK(t, setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "", 1));
    close(fd);
}

// Without the administrator's capabilities the VRF moves are refused.
static void vrf_moves_unprivileged(struct xtest *t) {
    int fd = socket(XS_AF_TEST, SOCK_DGRAM, 0);
    XT_ASSERT(t, fd >= 0);
    int vrf = 8;
    // Set to 8 while the process is still privileged, so the child's attempt to go back to 0 would
    // be a real change.
    XT_EXPECT_OK(t, setsockopt(fd, SOL_SOCKET, XS_SO_SOCKVRF, &vrf, sizeof(vrf)));
    int got = -1;
    socklen_t len = sizeof(got);
    XT_EXPECT_OK(t, getsockopt(fd, SOL_SOCKET, XS_SO_SOCKVRF, &got, &len));
    XT_EXPECT_EQ(t, got, 8);
    pid_t child = fork();
    // The child shares the socket through the fork and drops its user id without affecting the
    // parent. It leaves by _exit with a different code for each failed step, so the status check
    // in the parent tells them apart and the child does not run on into the test runner.
    if (!child) {
        if (setuid(1000))
            _exit(1);
        vrf = 0;
        if (setsockopt(fd, SOL_SOCKET, XS_SO_SOCKVRF, &vrf, sizeof(vrf)) != -1 || errno != EPERM)
            _exit(2);
        if (setsockopt(fd, SOL_SOCKET, XS_SO_TASKVRF, &vrf, sizeof(vrf)) != -1 || errno != EPERM)
            _exit(3);
        _exit(0);
    }
    int status;
    XT_EXPECT_EQ(t, waitpid(child, &status, 0), child);
    XT_EXPECT_EQ(t, status, 0);
    close(fd);
}

static void peeks_and_vectors(struct xtest *t) {
    int a = bound_socket(7101), b = bound_socket(7102);
    XT_ASSERT(t, a >= 0 && b >= 0);
    XT_EXPECT_EQ(t, send_to(b, 7101, "abcdefgh", 8), 8);
    char buf[16];
    // Peeking takes nothing off the queue, not even the 3 bytes read: the second peek sees all 8,
    // and poll and recvmsg after it still find the datagram.
    XT_EXPECT_EQ(t, recv(a, buf, 3, MSG_PEEK), 3);
    XT_EXPECT_EQ(t, recv(a, buf, sizeof(buf), MSG_PEEK), 8);
    struct pollfd pfd = { a, POLLIN | POLLOUT | POLLRDNORM, 0 };
    XT_EXPECT_EQ(t, poll(&pfd, 1, 0), 1);
    XT_EXPECT_EQ(t, pfd.revents, POLLIN | POLLOUT | POLLRDNORM);
    char p1[3], p2[2], p3[8];
    // The buffers hold 3, 2 and 8 bytes, so the 8-byte datagram is split as 3, 2 and 3. The last
    // buffer is only partly filled, which is why just its first 3 bytes are compared.
    struct iovec iov[3] = { { p1, 3 }, { NULL, 0 }, { p3, 8 } };
    iov[1].iov_base = p2;
    iov[1].iov_len = 2;
    struct msghdr m = { .msg_iov = iov, .msg_iovlen = 3 };
    XT_EXPECT_EQ(t, recvmsg(a, &m, 0), 8);
    XT_EXPECT(t, !memcmp(p1, "abc", 3) && !memcmp(p2, "de", 2) && !memcmp(p3, "fgh", 3));
    XT_EXPECT_EQ(t, send_to(b, 7101, "abcdefgh", 8), 8);
    // A short receive uses up the whole datagram: the 4 bytes that did not fit are dropped, and
    // the next receive finds an empty queue.
    XT_EXPECT_EQ(t, recv(a, buf, 4, 0), 4);
    XT_EXPECT_ERRNO(t, recv(a, buf, 4, 0), EAGAIN);
    // 1025 is one vector more than a message may have. The entries share one byte of buf, since
    // these calls are checked for their counts and not for the data.
    static struct iovec many[1025];
    for (int i = 0; i < 1025; i++)
        many[i] = (struct iovec){ buf, 1 };
    m = (struct msghdr){ .msg_iov = many, .msg_iovlen = 1025 };
    XT_EXPECT_ERRNO(t, recvmsg(a, &m, 0), EMSGSIZE);
    m.msg_iovlen = 9;
    XT_EXPECT_EQ(t, send_to(b, 7101, "123456789", 9), 9);
    XT_EXPECT_EQ(t, recvmsg(a, &m, 0), 9);
    // Refused before their vectors are read, right after calls whose
    // vectors were allocated and freed: nothing is freed again.
    XT_EXPECT_ERRNO(t, recvmsg(a, &m, 0), EAGAIN);
    XT_EXPECT_ERRNO(t, xs_recvmsg(a, (struct msghdr *)4, 0), EFAULT);
    XT_EXPECT_ERRNO(t, recvmsg(a, &m, 0), EAGAIN);
    m.msg_iovlen = 1025;
    XT_EXPECT_ERRNO(t, recvmsg(a, &m, 0), EMSGSIZE);
    struct test_addr dest = { XS_AF_TEST, 0, 7101 };
    m = (struct msghdr){ .msg_name = &dest, .msg_namelen = sizeof(dest), .msg_iov = many,
                         .msg_iovlen = 9 };
    XT_EXPECT_EQ(t, sendmsg(b, &m, 0), 9);
    // The same pattern for sending: a refused call between two good ones. The two receives further
    // down each take 9 bytes, one for each send that got through.
    unsigned long bad_send[3] = { (unsigned long)b, 4, 0 };
    XT_EXPECT_ERRNO(t, xs_socketcall(16, bad_send), EFAULT);
    XT_EXPECT_EQ(t, sendmsg(b, &m, 0), 9);
    m.msg_iovlen = 1025;
    XT_EXPECT_ERRNO(t, sendmsg(b, &m, 0), EMSGSIZE);
    XT_EXPECT_EQ(t, recv(a, buf, 16, 0), 9);
    XT_EXPECT_EQ(t, recv(a, buf, 16, 0), 9);
    m = (struct msghdr){ .msg_iov = (struct iovec *)4, .msg_iovlen = 1 };
    XT_EXPECT_ERRNO(t, recvmsg(a, &m, 0), EFAULT);
    // Totals are cut at the largest positive length: the send is refused
    // for its size, not its sum.
    struct iovec huge[2] = { { buf, 0x7fffffff }, { buf, 0x7fffffff } };
    // The two lengths add up to 0xfffffffe, which would be -2 as a signed 32-bit sum. No
    // destination is given either, so the size has to be refused before the missing address is
    // noticed.
    m = (struct msghdr){ .msg_iov = huge, .msg_iovlen = 2 };
    XT_EXPECT_ERRNO(t, sendmsg(b, &m, 0), EMSGSIZE);
    close(a);
    close(b);
}

static void control_messages(struct xtest *t) {
    int a = bound_socket(7201), b = bound_socket(7202);
    XT_ASSERT(t, a >= 0 && b >= 0);
    struct test_addr to = { XS_AF_TEST, 0, 7201 };
    char data[8] = "12345678";
    struct iovec iov = { data, 8 };
    // The union gives the byte buffer the alignment of the message header, so the header fields
    // can be reached directly.
    union {
        struct cmsghdr h;
        char bytes[64];
    } ctl;
    struct msghdr m = { .msg_name = &to, .msg_namelen = sizeof(to), .msg_iov = &iov,
                        .msg_iovlen = 1, .msg_control = &ctl, .msg_controllen = 16 };
    // 16 is the 12-byte header and one 4-byte descriptor, and it fills msg_controllen exactly. The
    // lengths tried next are bad on either side: 11 is shorter than the header, 17 longer than the
    // control buffer.
    ctl.h.cmsg_len = 16;
    ctl.h.cmsg_level = SOL_SOCKET;
    ctl.h.cmsg_type = SCM_RIGHTS;
    int fdv = 0;
    memcpy(CMSG_DATA(&ctl.h), &fdv, sizeof(fdv));
    XT_EXPECT_ERRNO(t, sendmsg(b, &m, 0), EINVAL);
    ctl.h.cmsg_len = 11;
    XT_EXPECT_ERRNO(t, sendmsg(b, &m, 0), EINVAL);
    ctl.h.cmsg_len = 17;
    XT_EXPECT_ERRNO(t, sendmsg(b, &m, 0), EINVAL);
    ctl.h.cmsg_len = 16;
    // A message of another level is passed over and not refused, so this send goes through. It is
    // the only one of the group that does, and the receive below collects it.
    ctl.h.cmsg_level = 99;
    XT_EXPECT_EQ(t, sendmsg(b, &m, 0), 8);
    m.msg_control = (void *)4;
    XT_EXPECT_ERRNO(t, sendmsg(b, &m, 0), EFAULT);
    m.msg_control = NULL;
    m.msg_controllen = 0;
    char buf[16];
    XT_EXPECT_EQ(t, recv(a, buf, sizeof(buf), 0), 8);
    // A time stamp needs 8 data bytes: a 16-byte buffer gets a cut message.
    int on = 1;
    XT_EXPECT_OK(t, setsockopt(a, SOL_SOCKET, XS_SO_RXSTAMP, &on, sizeof(on)));
    XT_EXPECT_EQ(t, sendmsg(b, &m, 0), 8);
    // Receives into the same data buffer that the sends use. Each datagram brings back the same 8
    // bytes, so the later sends are unchanged.
    struct msghdr r = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = &ctl,
                        .msg_controllen = 16 };
    memset(&ctl, 0, sizeof(ctl));
    XT_EXPECT_EQ(t, xs_recvmsg(a, &r, 0), 8);
    XT_EXPECT_EQ(t, r.msg_flags & MSG_CTRUNC, MSG_CTRUNC);
    XT_EXPECT_EQ(t, r.msg_controllen, 16);
    XT_EXPECT_EQ(t, ctl.h.cmsg_len, 16);
    XT_EXPECT_EQ(t, ctl.h.cmsg_type, XS_SO_RXSTAMP);
    // With room: seconds and microseconds; nanoseconds with option 38.
    XT_EXPECT_EQ(t, sendmsg(b, &m, 0), 8);
    // The receive stores the length it used back into msg_controllen, so the full room must be
    // given again before each call. With enough room the result is 20: the 12-byte header and two
    // 4-byte words.
    r.msg_controllen = sizeof(ctl);
    XT_EXPECT_EQ(t, xs_recvmsg(a, &r, 0), 8);
    XT_EXPECT_EQ(t, r.msg_flags, 0);
    XT_EXPECT_EQ(t, r.msg_controllen, 20);
    XT_EXPECT_EQ(t, ctl.h.cmsg_type, XS_SO_RXSTAMP);
    long *tv = (long *)CMSG_DATA(&ctl.h);
    XT_EXPECT(t, tv[0] > 0 && tv[1] >= 0 && tv[1] < 1000000);
    XT_EXPECT_OK(t, setsockopt(a, SOL_SOCKET, XS_SO_RXSTAMPNS, &on, sizeof(on)));
    XT_EXPECT_EQ(t, sendmsg(b, &m, 0), 8);
    r.msg_controllen = sizeof(ctl);
    XT_EXPECT_EQ(t, xs_recvmsg(a, &r, 0), 8);
    XT_EXPECT_EQ(t, ctl.h.cmsg_type, XS_SO_RXSTAMPNS);
    XT_EXPECT_EQ(t, r.msg_controllen, 20);
    int off = 0;
    // Time stamps must be off before the drop count is tested, because the checks below look only
    // at the first control message.
    XT_EXPECT_OK(t, setsockopt(a, SOL_SOCKET, XS_SO_RXSTAMP, &off, sizeof(off)));
    // Drop counts: a tiny receive buffer overflows, the next datagram
    // reports the drops.
    int small = 1;
    XT_EXPECT_OK(t, setsockopt(a, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
    XT_EXPECT_OK(t, setsockopt(a, SOL_SOCKET, XS_SO_DROPCOUNT, &on, sizeof(on)));
    // The smallest receive buffer holds one of these datagrams. The second and third are dropped,
    // yet their sends still report 8, so only the receiver learns of the loss. After the first is
    // taken, the fourth fits and carries the count of 2.
    XT_EXPECT_EQ(t, sendmsg(b, &m, 0), 8);
    XT_EXPECT_EQ(t, sendmsg(b, &m, 0), 8);
    XT_EXPECT_EQ(t, sendmsg(b, &m, 0), 8);
    XT_EXPECT_EQ(t, recv(a, buf, sizeof(buf), 0), 8);
    XT_EXPECT_EQ(t, sendmsg(b, &m, 0), 8);
    r.msg_controllen = sizeof(ctl);
    XT_EXPECT_EQ(t, xs_recvmsg(a, &r, 0), 8);
    XT_EXPECT_EQ(t, ctl.h.cmsg_type, XS_SO_DROPCOUNT);
    XT_EXPECT_EQ(t, *(unsigned *)CMSG_DATA(&ctl.h), 2);
    close(a);
    close(b);
}

static void multi_receive(struct xtest *t) {
    int a = bound_socket(7301), b = bound_socket(7302);
    XT_ASSERT(t, a >= 0 && b >= 0);
    XT_EXPECT_EQ(t, send_to(b, 7301, "one", 3), 3);
    XT_EXPECT_EQ(t, send_to(b, 7301, "two!", 4), 4);
    char bufs[5][8];
    struct iovec iov[5];
    struct xs_mmsghdr v[5];
    memset(v, 0, sizeof(v));
    for (int i = 0; i < 5; i++) {
        iov[i] = (struct iovec){ bufs[i], 8 };
        v[i].msg_hdr.msg_iov = &iov[i];
        v[i].msg_hdr.msg_iovlen = 1;
    }
    // Five slots are offered and two datagrams wait: the call returns what it has instead of
    // failing when the queue runs dry.
    XT_EXPECT_EQ(t, xs_recvmmsg(a, v, 5, 0, NULL), 2);
    XT_EXPECT_EQ(t, v[0].msg_len, 3);
    XT_EXPECT_EQ(t, v[1].msg_len, 4);
    // Starts at -1 so that a zero can only come from the call. The shortage that ended the batch
    // early must not stay behind as a pending error on the socket.
    int err = -1;
    socklen_t len = sizeof(err);
    XT_EXPECT_OK(t, getsockopt(a, SOL_SOCKET, SO_ERROR, &err, &len));
    XT_EXPECT_EQ(t, err, 0);
    XT_EXPECT_ERRNO(t, xs_recvmmsg(a, v, 5, 0, NULL), EAGAIN);
    // A blocking socket with a time-out: what came before it ran out (the
    // receive time-out ends the wait for the second).
    int c = socket(XS_AF_TEST, SOCK_DGRAM, 0);
    struct test_addr ca = { XS_AF_TEST, 0, 7303 };
    XT_ASSERT(t, c >= 0 && !bind(c, (struct sockaddr *)&ca, sizeof(ca)));
    // 20 milliseconds, less than the 50 given to the call itself, so the wait for a second
    // datagram ends by this limit.
    int rcvtimeo[2] = { 0, 20000 };
    XT_EXPECT_OK(t, setsockopt(c, SOL_SOCKET, XS_SO_RCVTIMEO, rcvtimeo, sizeof(rcvtimeo)));
    XT_EXPECT_EQ(t, send_to(b, 7303, "one", 3), 3);
    int to[2] = { 0, 50000000 }; // 32-bit seconds, nanoseconds
    XT_EXPECT_EQ(t, xs_recvmmsg(c, v, 5, 0, to), 1);
    // One past the largest valid nanosecond count. The queue is empty here, so the refusal has to
    // come from the check of the time-out and not from the wait.
    int bad[2] = { 0, 1000000000 };
    XT_EXPECT_ERRNO(t, xs_recvmmsg(c, v, 5, 0, bad), EINVAL);
    XT_EXPECT_ERRNO(t, xs_recvmmsg(c, v, 5, 0, (int *)4), EFAULT);
    unsigned long args[5] = { (unsigned long)a, (unsigned long)v, 5, 0, 0 };
    XT_EXPECT_EQ(t, send_to(b, 7301, "x", 1), 1);
    XT_EXPECT_EQ(t, xs_socketcall(19, args), 1);
    close(a);
    close(b);
    close(c);
}

static void filters(struct xtest *t) {
    int a = bound_socket(7401), b = bound_socket(7402);
    XT_ASSERT(t, a >= 0 && b >= 0);
    // The filter's return value is the number of bytes to keep, so a 60-byte datagram arrives as
    // 20. A return of 0, as in the next program, drops it, and the sender still sees 60.
    struct sock_filter keep20[] = { BPF_STMT(XS_BPF_RET_K, 20) };
    struct sock_fprog prog = { 1, keep20 };
    XT_EXPECT_OK(t, setsockopt(a, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)));
    char buf[64] = { 0 };
    XT_EXPECT_EQ(t, send_to(b, 7401, buf, 60), 60);
    XT_EXPECT_EQ(t, recv(a, buf, sizeof(buf), 0), 20);
    struct sock_filter drop[] = { BPF_STMT(XS_BPF_RET_K, 0) };
    prog = (struct sock_fprog){ 1, drop };
    XT_EXPECT_OK(t, setsockopt(a, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)));
    XT_EXPECT_EQ(t, send_to(b, 7401, buf, 60), 60);
    XT_EXPECT_ERRNO(t, recv(a, buf, sizeof(buf), 0), EAGAIN);
    // One detach is enough although two programs were attached: the second replaced the first.
    // That is why the next detach finds nothing and gives ENOENT.
    XT_EXPECT_OK(t, setsockopt(a, SOL_SOCKET, SO_DETACH_FILTER, &prog, sizeof(prog)));
    XT_EXPECT_ERRNO(t, setsockopt(a, SOL_SOCKET, SO_DETACH_FILTER, &prog, sizeof(prog)), ENOENT);
    XT_EXPECT_EQ(t, send_to(b, 7401, buf, 60), 60);
    XT_EXPECT_EQ(t, recv(a, buf, sizeof(buf), 0), 60);
    // Programs the check refuses.
    static struct sock_filter big[4097];
    for (int i = 0; i < 4097; i++)
        big[i] = (struct sock_filter)BPF_STMT(XS_BPF_RET_K, 1);
    struct sock_filter no_ret[] = { BPF_STMT(XS_BPF_LD_IMM, 1) };
    // The jump's true branch skips one instruction: from instruction 0 it lands on 0 + 1 + 1 = 2,
    // while the program has only 0 and 1.
    struct sock_filter past_end[] = { BPF_JUMP(XS_BPF_JEQ_K, 0, 1, 0),
                                      BPF_STMT(XS_BPF_RET_K, 1) };
    struct sock_filter div0[] = { BPF_STMT(XS_BPF_DIV_K, 0),
                                  BPF_STMT(XS_BPF_RET_K, 1) };
    struct sock_filter mem16[] = { BPF_STMT(XS_BPF_ST, 16), BPF_STMT(XS_BPF_RET_K, 1) };
    struct sock_filter bad_code[] = { { 0xff, 0, 0, 0 }, BPF_STMT(XS_BPF_RET_K, 1) };
    // Each entry breaks one rule: 4097 instructions are one too many, no_ret does not end in a
    // return, mem16 stores to slot 16 where the last is 15, and the final entry has a valid
    // instruction but a count of 0.
    struct sock_fprog bad[] = { { 4097, big }, { 1, no_ret }, { 2, past_end }, { 2, div0 },
                                { 2, mem16 }, { 2, bad_code }, { 0, keep20 } };
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
        if (setsockopt(a, SOL_SOCKET, SO_ATTACH_FILTER, &bad[i], sizeof(bad[i])) != -1 ||
            errno != EINVAL)
            XT_FAIL(t, "bad program %u accepted (%d)", i, errno);
    XT_EXPECT_ERRNO(t, setsockopt(a, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 4), EINVAL);
    // A null program pointer is refused as an invalid argument, while a non-null one that cannot
    // be read gives EFAULT.
    prog = (struct sock_fprog){ 1, NULL };
    XT_EXPECT_ERRNO(t, setsockopt(a, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)), EINVAL);
    prog = (struct sock_fprog){ 1, (struct sock_filter *)4 };
    XT_EXPECT_ERRNO(t, setsockopt(a, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)), EFAULT);
    close(a);
    close(b);
}

// Volatile because the handler changes it between two reads in signal_driven, and the compiler
// must load it again each time.
static volatile int sigio_count;
static void on_sigio(int sig) { sigio_count++; }

static void signal_driven(struct xtest *t) {
    int a = bound_socket(7501), b = bound_socket(7502);
    XT_ASSERT(t, a >= 0 && b >= 0);
    signal(SIGIO, on_sigio);
    int me = getpid();
    XT_EXPECT_OK(t, ioctl(a, 0x8901, &me));
    int owner = 0;
    XT_EXPECT_OK(t, ioctl(a, 0x8903, &owner));
    XT_EXPECT_EQ(t, owner, me);
    XT_EXPECT_ERRNO(t, ioctl(a, 0x8901, (void *)4), EFAULT);
    // Turned on twice: one record, one signal per datagram.
    XT_EXPECT_OK(t, fcntl(a, F_SETFL, O_ASYNC | O_NONBLOCK));
    XT_EXPECT_OK(t, fcntl(a, F_SETFL, O_ASYNC | O_NONBLOCK));
    XT_EXPECT_EQ(t, send_to(b, 7501, "x", 1), 1);
    // Read right after the send with no wait: the signal goes to this same process, so the handler
    // is expected to have run by the time send_to returns.
    XT_EXPECT_EQ(t, sigio_count, 1);
    // F_SETFL replaces the status flags as a set, so O_NONBLOCK is named again to keep it while
    // O_ASYNC goes. This comes before the default action is restored, so no later datagram can
    // raise SIGIO without the handler.
    XT_EXPECT_OK(t, fcntl(a, F_SETFL, O_NONBLOCK));
    XT_EXPECT_EQ(t, send_to(b, 7501, "x", 1), 1);
    XT_EXPECT_EQ(t, sigio_count, 1);
    signal(SIGIO, SIG_DFL);
    // An unknown command passes down to the device ioctls, which read the
    // interface request before refusing it.
    char request[32] = "lo";
    XT_EXPECT_ERRNO(t, ioctl(a, 0x1234, request), EINVAL);
    close(a);
    close(b);
}

// The software devices: the initial namespace's loopback and dummy0,
// and only a loopback in a new namespace.
static void proc_net_devices(struct xtest *t) {
    const char *text = xtest_file_text("/proc/net/dev");
    XT_EXPECT(t, text && strstr(text, "\n    lo:") && strstr(text, "\ndummy0:"));
    XT_EXPECT(t, text && !strstr(text, "vemi:"));
    // The new namespace is made in a child, so that the test process and the cases after it stay
    // in the initial one.
    pid_t child = fork();
    if (!child) {
        if (unshare(CLONE_NEWNET))
            _exit(1);
        const char *own = xtest_file_text("/proc/net/dev");
        const char *lo = own ? strstr(own, "\n    lo:") : NULL;
        if (!lo)
            _exit(2);
        // lo points at the newline before the loopback's line, so the search starts one further on
        // and finds the line's own end. The character after that is the terminating zero if
        // loopback is the last device, and the start of another line if not.
        if (strchr(lo + 1, '\n')[1])
            _exit(3); // a second device
        _exit(0);
    }
    int status;
    XT_EXPECT_EQ(t, waitpid(child, &status, 0), child);
    XT_EXPECT_EQ(t, status, 0);
}

// Only the cases named here are run; a new one has to be added to this list as well as written
// above.
XTEST_SUITE(net_socket, XTEST_CASE(creation_refusals), XTEST_CASE(socketcall_words),
            XTEST_CASE(socket_files),
            XTEST_CASE(addresses), XTEST_CASE(address_copy_in), XTEST_CASE(name_lengths), XTEST_CASE(inet_name_words), XTEST_CASE(names_with_table_shared), XTEST_CASE(option_edges), XTEST_CASE(vrf_moves_unprivileged),
            XTEST_CASE(peeks_and_vectors), XTEST_CASE(control_messages),
            XTEST_CASE(multi_receive), XTEST_CASE(filters), XTEST_CASE(signal_driven),
            XTEST_CASE(proc_net_devices));
