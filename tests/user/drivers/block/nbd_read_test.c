// A sequential 32 MB read through /dev/nbd0 from the host's nbd-server
// beside the same bytes over one plain TCP connection from the same host
// (a python3 server behind a second forward, which sends once it has a
// byte from the board), in the same boot. Both times come from the time
// base (no -icount: it follows the host's clock), printed with their
// ratio; every 512-byte sector of both streams must carry its own number.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xtest.h>

#define TOTAL (32u << 20)
#define CHUNK (1u << 20)
#define TB_PER_MS 400000ull
#define ROUNDS 3

static unsigned char buf[CHUNK];

// Sectors of this chunk whose first word is not their number.
static unsigned misplaced(const unsigned char *p, size_t n, uint32_t first) {
    unsigned bad = 0;
    for (size_t off = 0; off + 4 <= n; off += 512) {
        uint32_t v = (uint32_t)p[off] << 24 | p[off + 1] << 16 | p[off + 2] << 8 | p[off + 3];
        bad += v != first + off / 512;
    }
    return bad;
}

// Reads TOTAL bytes from fd in CHUNK pieces: the time-base ticks taken,
// the bytes and the misplaced sectors through *got and *bad.
static unsigned long long drain(int fd, size_t *got, unsigned *bad) {
    *got = 0;
    *bad = 0;
    unsigned long long t0 = xtest_tb();
    while (*got < TOTAL) {
        size_t fill = 0;
        while (fill < CHUNK) {
            ssize_t r = read(fd, buf + fill, CHUNK - fill);
            if (r <= 0)
                break;
            fill += (size_t)r;
        }
        if (fill < CHUNK) {
            *got += fill;
            break;
        }
        *bad += misplaced(buf, CHUNK, (uint32_t)(*got / 512));
        *got += CHUNK;
    }
    return xtest_tb() - t0;
}

static int attach(void) {
    pid_t p = fork();
    if (p == 0) {
        execl("/usr/sbin/xnbd", "xnbd", "10.0.2.100", "10809", "/dev/nbd0", "export", (char *)NULL);
        _exit(127);
    }
    int status = -1;
    if (p < 0 || waitpid(p, &status, 0) != p)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static int tcp_open(int round) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)(10810 + round));
    a.sin_addr.s_addr = htonl(0x0a000264);
    if (s >= 0 && connect(s, (struct sockaddr *)&a, sizeof(a))) {
        close(s);
        return -1;
    }
    return s;
}

// The session ends when the connection does; the forward never passes on
// the host's close, so its "do-it" caller is killed (the only signal it
// takes inside the session).
static void session_end(void) {
    long pid = xtest_file_number("/sys/block/nbd0/pid", "");
    if (pid > 0)
        kill((pid_t)pid, SIGKILL);
    for (int i = 0; i < 100 && access("/sys/block/nbd0/pid", F_OK) == 0; i++)
        usleep(20000);
}

// Each round reads the device from a dropped cache, then takes the same
// bytes from a fresh connection; the best of each is compared, the load
// of the host moving single runs by tens of percent.
static void read_32mb_against_tcp(struct xtest *t) {
    unlink("/dev/nbd0");
    XT_ASSERT(t, mknod("/dev/nbd0", S_IFBLK | 0600, makedev(43, 0)) == 0);
    XT_ASSERT(t, attach() == 0);
    unsigned long long best_nbd = ~0ull, best_tcp = ~0ull;
    for (int round = 0; round < ROUNDS; round++) {
        XT_ASSERT(t, xtest_file_write("/proc/sys/vm/drop_caches", "3\n") == 0);
        int dev = open("/dev/nbd0", O_RDONLY);
        XT_ASSERT(t, dev >= 0);
        size_t got;
        unsigned bad;
        unsigned long long ticks = drain(dev, &got, &bad);
        close(dev);
        XT_EXPECT(t, got == TOTAL && bad == 0);
        best_nbd = ticks < best_nbd ? ticks : best_nbd;

        int s = tcp_open(round);
        XT_ASSERT(t, s >= 0);
        // The server's first byte leaves once this one arrives: its trip is timed too.
        unsigned long long t0 = xtest_tb();
        XT_ASSERT(t, write(s, "g", 1) == 1);
        drain(s, &got, &bad);
        ticks = xtest_tb() - t0;
        close(s);
        XT_EXPECT(t, got == TOTAL && bad == 0);
        best_tcp = ticks < best_tcp ? ticks : best_tcp;
    }
    session_end();
    XT_EXPECT(t, access("/sys/block/nbd0/pid", F_OK) != 0);
    unsigned ratio = (unsigned)(best_nbd * 100 / best_tcp);
    printf("nbd read: 32 MB through /dev/nbd0 in %u ms, over one TCP connection in %u ms, ratio %u.%02u\n",
           (unsigned)(best_nbd / TB_PER_MS), (unsigned)(best_tcp / TB_PER_MS), ratio / 100, ratio % 100);
}

XTEST_SUITE(nbd_read, XTEST_CASE(read_32mb_against_tcp));
