// Socket-call benchmark from user space, in instructions under -icount
// ("bench: PATH: N instructions, floor F"): getsockname of a socket of
// the test image's datagram family through the multiplexer, entry 102.
#include <xtest.h>

#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "xumel_socket.h"

#define BENCH_ROUNDS 2000

// Floor 140 a call:
// - the system call's entry and exit at the null call's floor (64);
// - user mode: the number and arguments placed (3), the error test (2),
//   the loop (3);
// - the multiplexer: the call's bound test (2), its byte count from the
//   table (2), the 12 argument bytes copied in with their range check
//   (9: the check 3, three words loaded and stored 6), the dispatch through
//   a table (4);
// - the descriptor looked up without a reference in an unshared table
//   (9: the sharing test 3, the bound 2, the slot loaded and tested 4), the
//   socket-file test (3), the socket from the file (1);
// - the family's name operation called through the operations table (5:
//   the table and slot loaded, the move to CTR, the call), its address
//   made (6: the 8 bytes cleared 2, the family and port stored 3, the
//   length stored 1) and its return (2);
// - the address copied out: the caller's length read with its range
//   check (4), the smaller length and its bounds (4), 8 bytes copied with
//   their range check (7), the full length written back (4);
// - the frame of the multiplexer, which the system call's table reaches
//   and which calls on through the family's table, so keeps its return
//   address (6: the link register moved out and back 2, saved and
//   reloaded 2, the frame made and released 2); getsockname and the
//   copy-out are called directly and take nothing, and the family's
//   operation calls through no pointer, so keeps no frame.
//
// As built, some 206: the entry and exit with the user-mode loop some 86
// against 65; the multiplexer's jump and its handler, with the name call,
// the family's operation and the copy-out in line, some 120 against 94
// (the handler's frame and saved registers, the two range checks made
// apart).
static void socketcall_null_bench(struct xtest *t) {
    int fd = socket(XS_AF_TEST, SOCK_DGRAM, 0);
    XT_ASSERT(t, fd >= 0);
    unsigned char addr[16];
    int len = sizeof(addr);
    unsigned long args[3] = { (unsigned long)fd, (unsigned long)addr, (unsigned long)&len };
    for (int i = 0; i < 100; i++)
        xs_socketcall_raw(6, args);
    XT_EXPECT_EQ(t, xs_socketcall_raw(6, args), 0);
    uint64_t t0 = xtest_tb();
    for (int i = 0; i < BENCH_ROUNDS; i++)
        xs_socketcall_raw(6, args);
    uint64_t ticks = xtest_tb() - t0;
    XT_EXPECT_EQ(t, len, XS_TEST_ADDR_LEN);
    close(fd);
    xtest_bench("getsockname through socketcall, test family", ticks, BENCH_ROUNDS, 140);
}

XTEST_SUITE(socket_bench, XTEST_CASE(socketcall_null_bench));
