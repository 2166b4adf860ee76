// Unix-domain socket benchmarks from user space, in instructions under
// -icount: a 64-byte datagram round trip between two processes over a
// socket pair, and a 4 KB stream write read back by the same process.
//
// Each floor is the C library's own work in its send and recv, or write
// and read, wrappers (libc_calls.h), which the benchmark runs alone on the
// board beside the path, plus the argument below.
//
// Floor 4094 for the datagram round trip beyond the wrappers' own work:
// - the process side of the pipe round trip between two processes, whose
//   hand-overs a Unix round trip makes the same way: four system calls
//   entered and left from user mode (4 x 64), two address-space switches
//   with the context assignment's steps under its lock, as that round
//   trip's floor counts them in tests/user/fs/io_bench.c (2 x 62 = 124),
//   the user-mode loop: its step, test
//   and branch (4), each direct call's number and six arguments in their
//   registers (4 x 7 = 28), the lazy SPE switch after each
//   hand-over (2 x 108 = 216) and two wake-ups plus switches at the
//   scheduler benchmark's hand-over on the time base (2 x 710 = 1420);
// - four socket calls reached from their system call: the descriptor
//   looked up in an unshared table and the socket taken from its file,
//   as the socket-call benchmark's (4 x 13 = 52), the message header and
//   its one vector copied in with their range checks (4 x 20 = 80), the
//   family's operation called through the table (4 x 5 = 20), the
//   synchronous request record that sock_sendmsg and sock_recvmsg make
//   for the call, with its wait entry, as the cached read's floor prices
//   it in tests/kernel/fs/rw_bench_test.cpp, and the result tested for the
//   queued code (4 x 42 = 168: the record 40, the test 2), and the frame of
//   the system call's function, which calls on through the family's table
//   and so keeps its return address in a frame of its own (4 x 6 = 24: the
//   link register moved out and back 2, saved and reloaded 2, the frame
//   made and released 2); the frames of the family's send and receive
//   operations, which call on through a pointer, the send through the
//   receiver's data-ready hook and the receive through the buffer's
//   release hook when it frees the buffer (4 x 6 = 24); that release hook,
//   its pointer loaded, moved to CTR, branched to and returned from 4, and
//   its frame for the write-space callback it calls 6 (2 x 10 = 20);
// - each send: the collector's throttle tested, the in-flight total loaded
//   and compared with its threshold and the running flag loaded and tested
//   (2 x 5 = 10); the send's own tests, each a load, a test and a branch
//   (2 x 16 = 32: the control messages' length 3, MSG_OOB 3, the destination
//   address 3, the credentials flag that asks for an autobind 3, the length
//   against the send buffer less 32 4: the limit loaded and lessened, the
//   compare and the branch); the allocation's own tests before it charges the
//   send buffer (2 x 10 = 20: the pending error 3, the shut send side 3, the
//   room, the charge and the limit loaded, compared and branched on 4); the
//   peer read under the sender's own state lock, which guards it, with its
//   checks (2 x 38 = 76), and the receiver's reference taken and dropped at
//   the end (2 x 8 = 16); the 64-byte buffer allocated against the sender's
//   send buffer and freed by the reader, at the socket-buffer benchmark's
//   floor (2 x 136 = 272), the send-buffer charge and its return
//   (2 x 8 = 16), the sender's process and credentials referenced and
//   released (2 x 4 x 4 = 32), the 64 bytes copied in (2 x 24 = 48), the
//   receiver's state lock taken and dropped with its checks (2 x 38 = 76),
//   its dead, shut-down, peer and queue-full tests (2 x 8 = 16), the append
//   under the queue lock (2 x 42 = 84), the receiver's recursion level raised
//   to the passed sockets' level and one where that is higher, its level
//   loaded, compared and branched on (2 x 3 = 6), the sender's write-space
//   callback when the reader frees the buffer, which finds the sender asleep
//   in its own receive on that socket's wait queue, tests the room and wakes
//   it (2 x 82 = 164: the hook loaded, moved and called and its return 4, the
//   callback lock's read side each way with its magic test 8, the wait
//   queue's pointer and its list tested 6, the asynchronous-notice flag
//   tested 3, the room against a quarter of the send buffer 5, the walk under
//   the queue's lock to its one entry and that entry's wake function 56: the
//   lock pair with the interrupt state 41, the entry 15), and the receiver's data-ready callback,
//   which then finds nobody waiting (2 x 13 = 26: the hook loaded, compared
//   and called and its return 4, the wait queue's pointer and its list tested
//   6, the asynchronous-notice flag tested 3);
// - each receive: its own tests (2 x 14 = 28: MSG_OOB 3, the pending error
//   3, the wait time from the non-blocking flag, which the sleep takes 3,
//   the sender's address asked for 3, MSG_PEEK 2), the reader's mutex pair,
//   as the pipe's (2 x 46 = 92), the
//   unlink from the queue under its lock (2 x 42 = 84), the sleep on the
//   empty queue queued and unqueued under the wait-queue lock (2 x 45 = 90),
//   the peer queue tested for senders waiting for room, without its lock,
//   since a sender queues itself before it tests the room (2 x 3 = 6: the
//   list loaded, compared with its head, branched on), the 64 bytes copied
//   out (2 x 24 = 48), the buffer's length against the size for the
//   truncation flag (2 x 2 = 4: the compare, the branch), the length and
//   flags written back (2 x 8 = 16), the
//   credential and descriptor tests of the control messages (2 x 6 = 12), the
//   buffer's process and credentials taken over into the receive's record
//   (2 x 6 = 12: the two loaded, stored in the record and cleared in the
//   buffer);
// - the C library's send and recv first make the direct calls 335 and
//   337, which lie past the 327-entry table and are refused, then go
//   through the multiplexer: each refusal at the null call's floor less its
//   table load, call and return, with the error value set (4 x 59 = 236:
//   64 - 7 + 2), the library's error test and the fallback's six argument
//   words stored with their address, number and call type (4 x 11 = 44:
//   the test 2, the words 6, the address 1, number and type 2), the
//   multiplexer's bound test, byte count, 24 argument bytes copied in with
//   their range check and dispatch, as the socket-call benchmark's
//   (4 x 23 = 92: bound 2, count 2, copy 15, dispatch 4).
//
// Floor 1502 for the 4 KB stream write and read beyond the wrappers' own
// work:
// - two system calls entered and left from user mode (2 x 64), the user
//   loop (2) and each call's number and three arguments in their
//   registers (2 x 4 = 8);
// - the read and write calls' own work on the way to the socket file's
//   asynchronous entries, as the cached read's floor counts it in
//   tests/kernel/fs/rw_bench_test.cpp (2 x 85 = 170: the mode, operation,
//   buffer and range checks 25, the mandatory-lock test 4, the request
//   record of the synchronous wrapper with its wait entry 40 and the tests
//   of its result 4, the change notification's tests 8, the position
//   stores 4);
// - two socket calls from their system call, as above (2 x 13 = 26), with
//   their headers and vectors (2 x 20 = 40) and the operation call (2 x 5
//   = 10);
// - the calls through the two tables on the way: the socket file's
//   asynchronous entry called through the file's operations with its
//   return (2 x 5 = 10: the operations and the entry loaded, the move to
//   CTR, the call, the return), and the frames of the system call's
//   function and of that entry, each of which calls on through a table and
//   so keeps its return address in a frame of its own, as the datagram's
//   (2 x 2 x 6 = 24); the family's write and read operations' frames and
//   the buffer's release hook with its frame, as the datagram's (2 x 6 +
//   10 = 22);
// - the write: the collector's throttle tested, as the datagram's (5); its
//   own tests (15: the control messages' length 3, MSG_OOB 3, the
//   destination address 3, the peer 3, the shut send side 3) and the
//   allocation's, as the datagram's (10); the
//   buffer's size bounded by half the send buffer less its overhead, that
//   bound's sign tested, and by the largest chunk (9: the limit loaded,
//   halved and lessened 3, its sign tested and the limit kept at zero 2,
//   the size compared with each bound and taken 4); one buffer of 4 KB,
//   as the socket-buffer benchmark's allocation with its data area (136), its
//   charge and return (8), the
//   process and credential references (4 x 4 = 16), the 4 KB copy in at
//   the page-cache read's copy floor (289: each line established by a
//   dcbz and moved by load- and store-multiples of 16 words), the peer's
//   state lock with its tests (40),
//   the append under the queue lock (42), the reader's data-ready callback,
//   which finds nobody waiting, as the datagram's (13), the write-space
//   callback when the reader frees the buffer, as the datagram's (21);
// - the read: its own tests (11: the connected state 3, MSG_OOB 3, the
//   sender's address asked for 3, MSG_PEEK 2), the reader's mutex pair, as
//   the pipe's (46), the first buffer's process and credentials taken over
//   into the record, as the datagram's (6), the first
//   buffer taken under the state lock, nested around the queue's own lock
//   (80: the state lock's checked pair 38, the unlink under the queue lock
//   42), the 4 KB copy out, the same copy (289),
//   the buffer consumed and freed (12), the control-message tests (6), the
//   result written back (8). The one buffer uses up the read's size, so
//   the call ends without looking at the queue again: no empty-queue test
//   and no recursion level reset.
//
// As built some 5450 for the datagram round trip beyond the wrappers: the
// two hand-overs run some 1120 in the switches and some 825 in the
// wake-ups, each made in line by the write-space callback's wake-up of the
// queue's one waiter with the queue's lock and tests, where the argument
// counts 1322 for the hand-overs and 94 for the walks; the sleeps queued
// and unqueued some 135 against 90, the lazy SPE switch some
// 240 against 216, the eight entries and exits (four refused direct calls,
// four through the multiplexer) some 550 against 476, and the user-mode
// steps beyond the wrappers some 114 against 76 (under icount_profile.py
// they are the count of kernel_entry_phys, the symbol at address 0 below
// every user address). The socket side: the multiplexer some 10 a call,
// its handlers with sendto and recvfrom some 107 a call with their message
// header, synchronous request record and frames, the sends some 310 each
// with their three checked lock pairs, the peer's reference and the
// data-ready callback, the receives some 160 each and their wait for a
// datagram some 140, the write-space callback some 25 each besides its
// wake-up, the allocation
// and release of each buffer some 248 against 255, the copies some 23 each
// and the reader's mutex pair some 61 against 46.
// The stream row runs some 2065 beyond the wrappers: the entries and exits
// some 138 against 124 and the user-mode steps beyond the wrappers some 18
// against 10, the write and read calls some 262 against 170, the two 4 KB
// copies some 352 each against 289, the buffer's allocation and release
// some 250 against 255, the send some 268 and the receive some 286 with
// their locks, copies' vector steps and identity, the mutex pair 63 against
// 46, the socket file's asynchronous entries 36 each.
#include <xtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../libc_calls.h"

#define DGRAM_ROUNDS 2000
#define STREAM_ROUNDS 1000

static void settle(void) { usleep(50000); }

static void unix_dgram_round_trip(struct xtest *t) {
    int sv[2];
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    pid_t pid = fork();
    XT_ASSERT(t, pid >= 0);
    if (pid == 0) {
        char b[64] __attribute__((aligned(32)));
        for (int i = 0; i < DGRAM_ROUNDS + 1; i++)
            if (recv(sv[1], b, sizeof(b), 0) != 64 || send(sv[1], b, 64, 0) != 64)
                _exit(1);
        _exit(0);
    }
    // Aligned, so that the copies do not depend on where the frame puts them.
    char buf[64] __attribute__((aligned(32)));
    memset(buf, 'u', sizeof(buf));
    XT_ASSERT(t, send(sv[0], buf, 64, 0) == 64 && recv(sv[0], buf, 64, 0) == 64);
    settle();
    uint64_t t0 = xtest_tb();
    int ok = 1;
    for (int i = 0; i < DGRAM_ROUNDS && ok; i++)
        ok = send(sv[0], buf, 64, 0) == 64 && recv(sv[0], buf, 64, 0) == 64;
    uint64_t ticks = xtest_tb() - t0;
    int status;
    XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
    XT_EXPECT(t, ok && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Each round trip makes two sends and two receives.
    unsigned long lib = 2 * libc_pair_alone(t, LIBC_SEND_RECV, sv[0], sv[1], buf, 64);
    printf("unix_bench: the C library's send and recv wrappers alone: %lu instructions a "
           "round trip\n", lib);
    close(sv[0]);
    close(sv[1]);
    xtest_bench("Unix datagram round trip of 64 bytes between two processes", ticks,
                DGRAM_ROUNDS, 4094 + lib);
}

static char page[4096] __attribute__((aligned(4096)));

static void unix_stream_4k(struct xtest *t) {
    int sv[2];
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    memset(page, 's', sizeof(page));
    for (int i = 0; i < 10; i++)
        XT_ASSERT(t, write(sv[0], page, 4096) == 4096 && read(sv[1], page, 4096) == 4096);
    settle();
    uint64_t t0 = xtest_tb();
    int ok = 1;
    for (int i = 0; i < STREAM_ROUNDS && ok; i++)
        ok = write(sv[0], page, 4096) == 4096 && read(sv[1], page, 4096) == 4096;
    uint64_t ticks = xtest_tb() - t0;
    XT_EXPECT(t, ok);
    unsigned long lib = libc_pair_alone(t, LIBC_WRITE_READ, sv[0], sv[1], page, 4096);
    printf("unix_bench: the C library's write and read wrappers alone: %lu instructions a "
           "round\n", lib);
    close(sv[0]);
    close(sv[1]);
    xtest_bench("Unix stream write and read of 4 KB", ticks, STREAM_ROUNDS, 1502 + lib);
}

XTEST_SUITE(unix_bench, XTEST_CASE(unix_dgram_round_trip), XTEST_CASE(unix_stream_4k));
