// Socket diagnostics from user space, in instructions under -icount
// ("bench: PATH: N instructions, floor F"): a listener dump's cost per
// socket listed, the difference made by 64 more listeners.
#include <xtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xumel/inet_diag-abi.h>

#include "../netlink_util.h"

#define DUMP_ROUNDS 40
#define EXTRA 64
#define BASE_PORT 7300

static unsigned char reply[16384];

static int dump_once(int fd, unsigned seq) {
    struct nl_req r;
    struct inetdiag_query *q = nl_init(&r, TCPDIAG_GETSOCK, NLM_F_DUMP, seq, sizeof(*q));
    q->family = AF_INET;
    q->states = 1u << 10;
    return nl_dump_count(fd, &r, reply, sizeof(reply));
}

// The middle of three windows of DUMP_ROUNDS dumps: deferred work that a
// tick runs (a dead task's frees after their grace period, the wall
// clock's second) falls in one window or another by the boot's timing,
// and in one before the listeners it cut the difference by some 7 a socket.
// The middle one leaves out such a window without taking the kindest.
// That holds while a dump defers none of its own work to a tick: its
// buffers go as the reader takes them, with no timer or grace period.
static uint64_t dump_ticks(int fd, int *socks) {
    *socks = dump_once(fd, 5);
    uint64_t d[3];
    for (int w = 0; w < 3; w++) {
        uint64_t t0 = xtest_tb();
        for (int i = 0; i < DUMP_ROUNDS; i++)
            dump_once(fd, 6 + (unsigned)(w * DUMP_ROUNDS + i));
        d[w] = xtest_tb() - t0;
    }
    uint64_t lo = d[0] < d[1] ? d[0] : d[1], hi = d[0] < d[1] ? d[1] : d[0];
    return d[2] < lo ? lo : d[2] > hi ? hi : d[2];
}

// Floor 156 a listener of a dump (the difference made by 64 more):
// - the walk: the chain's next node loaded and its end bit tested (3), the
//   position compared (2), the query's source port tested (2), the listen
//   bit, the destination port and the saved request slot tested (6), the
//   request bit tested (2), the saved request words cleared (2), the
//   position stepped (1);
// - the message: its header put with the tail-room test, the five header
//   fields and the padding test (14); the body: family and state, the two
//   ports, the two addresses with their six zero words, the device and
//   the two cookie words (16); the timer: the pending kind compared twice
//   and the socket timer tested (6), timer, count and expiry stored (3);
//   the owner and inode, each read under the socket's callback lock taken
//   and released (2 x (16 + 4) = 40); the handler's queue figures: the
//   state test, the backlog and its limit loaded and stored (5); the
//   congestion test: the state and the callback (4); the length written
//   back (3);
// - its 88 bytes copied out to the reader as a fortieth of the part's one
//   copy, as the routing netlink dump prices a device's in
//   tests/user/net/netlink_bench.c (4: the 22 words by load- and
//   store-multiples of 16 words, 22 / 16 of a pair each way, in the copy's
//   rounds of 256 bytes, 88 / 256 of a round's cursor steps and branch,
//   and a fortieth of the copy's range check 3, its rest's pairs with
//   their selection 11 and its length split and frame 12, some 4.4 in
//   all) and walked there by the test: length, type and step (6);
// - a fortieth of a dump step, for the forty listeners a part holds: the
//   part allocated, charged, queued, dequeued and freed, the reader woken,
//   the step's read with its system call (760 / 40 = 19), and a fortieth
//   of the 32 listening buckets locked and released at 16 each (13);
// - the handler's information callback, the one pointer a listener's
//   message must follow, for its queue figures: the handler's record and
//   the callback loaded, the move to CTR, the branch and the return (5);
//   the fill and the owner and inode reads are called directly and take
//   nothing, and the frame that the callback needs is the dump step's,
//   a fortieth of which is no whole instruction.
static void dump_bench(struct xtest *t) {
    int fd = nl_socket(NETLINK_INET_DIAG);
    XT_ASSERT(t, fd >= 0);
    int base, more;
    uint64_t before = dump_ticks(fd, &base);
    int fds[EXTRA];
    for (int i = 0; i < EXTRA; i++) {
        fds[i] = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(BASE_PORT + i);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        XT_ASSERT(t, fds[i] >= 0 && bind(fds[i], (struct sockaddr *)&a, sizeof(a)) == 0 && listen(fds[i], 4) == 0);
    }
    uint64_t after = dump_ticks(fd, &more);
    XT_EXPECT_EQ(t, more - base, EXTRA);
    for (int i = 0; i < EXTRA; i++)
        close(fds[i]);
    close(fd);
    xtest_bench("socket diagnostics listener dump, per socket", after - before,
                (unsigned long)DUMP_ROUNDS * EXTRA, 156);
}

XTEST_SUITE(inet_diag_bench, XTEST_CASE(dump_bench));
