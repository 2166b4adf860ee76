// Packet-socket benchmark from user space, in instructions under -icount:
// a 64-byte raw frame sent on lo and read back by the same socket, which
// is bound to the frame's protocol there. The wire's own round trip is
// not counted here: under -icount the board idles while the host loops a
// frame back, and the idle time is no instruction count.
//
// The floor is the C library's own work in its send and recv wrappers
// (../libc_calls.h), which the benchmark runs alone on the board beside
// the round trip, plus the argument below.
//
// Floor 2484 for the round trip beyond the wrappers' own work:
// - two system calls entered and left from user mode (2 x 62), the
//   user-mode loop (2) and each direct call's number and six arguments in
//   their registers (2 x 7 = 14);
// - two socket calls reached from their system call: the descriptor and
//   the socket from its file, as the socket-call benchmark's (2 x 13 =
//   26), the message header and its vector copied in with their checks
//   (2 x 20 = 40), the family's operation called through the table (2 x 5
//   = 10), the synchronous request record sock_sendmsg and sock_recvmsg
//   make for the call and its result's queued-code test, as the Unix
//   datagram benchmark prices them (2 x 42 = 84), and the frame of the
//   system call's function, which calls on through the family's table, as
//   that benchmark counts it (2 x 6 = 12);
// - the send: the address's presence tested, since the send gives none,
//   and the bound device and protocol loaded in its place (5: 3, 2), the
//   device
//   looked up by index with its reference taken and dropped (20), its up,
//   MTU and header-length tests (6), the allocation's own tests before it
//   charges the send buffer, as the Unix datagram benchmark counts them
//   (10: the pending error 3, the shut send side 3, the room 4), the
//   send-buffer charge and its return (8), the reserve and the header
//   pointers (8), protocol, device and priority stored (3), the queue-less
//   device's transmit: the queue picked 6, the no-discipline test 4, the
//   transmit lock pair with its owner 32, the running test 4 (46), the
//   result test (2), the socket's
//   write-space callback when the loopback lets the frame go (20: the hook
//   loaded, compared with the default and branched on 3, the callback
//   lock's read side each way with its magic test 8, the wait queue's
//   pointer and its list tested 6, the asynchronous-notice flag tested 3);
// - the frame through the loopback to a handler at that benchmark's
//   floor, with its allocation, free and 64-byte copy (471), less the
//   probe's records there (-10);
// - what that benchmark shares among the hundred frames of its rounds and
//   each frame here does alone, since each finds the backlog empty: in
//   netif_rx the empty test (2), the poll context's disable and scheduled
//   bits tested in one mask and the scheduled bit set (5: the load, the
//   test, the branch, the or, the store), the context linked at the poll
//   list's tail (5: the tail loaded, the entry's two links and the
//   neighbours' two stored), the receive softirq raised, its pending bit
//   set and its thread's state tested for the wake-up (9: the bit 3, the
//   thread and its state loaded, compared and branched on 4, the call 2);
//   the softirq's handler (34: the budget 2 and the limit made from jiffies
//   3, interrupts off 1, the list's empty test 3, the budget's and the
//   limit's tests 5, interrupts on 1, the first context and its weight 2,
//   its scheduled bit tested 3, the poll called through its pointer 4, the
//   result against the weight 2, the budget lowered 1, interrupts off 1,
//   the weight compare 2, the list's empty test again 3, interrupts on 1);
//   the backlog's poll (23: the weight reloaded 3, jiffies read at the
//   start 2 and tested after the frame 3, interrupts off 1 and the
//   backlog found empty on the second look 3, the context unlinked from
//   the poll list and linked to itself 6 and its scheduled bit cleared 3,
//   interrupts on 1, the count returned 1);
// - the socket's receive hook: the namespace and class tests (6), the
//   link-layer header pushed back (4), the filter test (3), the
//   receive-memory and sharing tests (8), the address record (12) and the
//   source address parsed into it (8), the trim test (3), the owner's
//   charge (8), the route and state drops (6), the append under the queue
//   lock with the packet count (44), the data-ready callback finding
//   nobody waiting, since the frame is queued before the receive is made
//   (12: the hook loaded, compared with the default and branched on 3,
//   the wait queue's pointer and its list tested 6, the
//   asynchronous-notice flag tested 3);
// - the receive: the flags test (2), the datagram receive's own tests (8:
//   the pending error 3, MSG_PEEK 2, the sender's address asked for 3),
//   the frame taken from the queue under
//   its lock (42), the 64 bytes copied out (24), the stamp and drop-count
//   tests (6), the 18-byte address copied (8), the charge returned (8),
//   the result (2);
// - the receive softirq runs in its own thread of real-time priority: the
//   send's raise wakes it, and it takes the processor at the send's return
//   to user mode, before the receive is made; it delivers the frame and
//   sleeps again, which hands the processor back. One wake-up plus switch
//   at the scheduler benchmark's floor on the time base (661) and one
//   switch without a wake-up, that floor less its wake-up's share (382:
//   661 less the wake-up's items there, 122 on the tick clock, the 110
//   its rules add, its clock read from the time base, 12 beyond the
//   tick's, and its charge 35);
// - the return's reschedule: the exit finds its work flags set and takes
//   the reschedule (9: the flag tested 2, interrupts on for the call and
//   off after it 2, the call 2, the work flags tested again 3);
// - the thread's round, each step of the softirq thread's loop: marked
//   running on its way back from the sleep and busy set (2: two stores),
//   its pending bit tested (3: the load, the test, the branch); with
//   interrupts off and on (2) the running mask tested (3), its bit set (2:
//   the or, the store) and the pending bit cleared (3: the load, the clear,
//   the store); the softirq-disable depth raised (4: the stack record's
//   address, the load, the addition, the store); the thread's own handler
//   loaded and called with its slot (4: the load, the slot, the move to
//   CTR, the call); the bottom-half quiescent state noted for RCU (5: the
//   record's address, its completed count loaded and stored, the flag made
//   and stored); with interrupts off and on (2) the running bit cleared
//   (3) and the depth lowered with the pending mask tested for the
//   enable's run (7: the address, the load, the subtraction, the store 4,
//   the mask loaded, tested and branched on 3); the reschedule offered,
//   its flag tested (4: the stack record's address, the load, the test,
//   the branch); the pending bit tested again (3); marked sleeping with its
//   barrier and busy cleared (4: the state made and stored 2, the barrier
//   1, the store 1); the stop test (3) and the pending bit tested before
//   the sleep (3);
// - the C library's send and recv first make the direct calls 335 and
//   337, which lie past the 327-entry table and are refused, then go
//   through the multiplexer, as the Unix datagram benchmark counts them
//   (tests/user/net/unix/unix_bench.c): each refusal at the null call's
//   floor less its table load, call and return, with the error value set
//   (2 x 57 = 114: 62 - 7 + 2), the library's error test and the
//   fallback's six argument words stored with their address, number and
//   call type (2 x 11 = 22), the multiplexer's bound test, byte count, 24
//   argument bytes copied in with their range check and dispatch (2 x 23
//   = 46).
//
// As built some 3565 beyond the wrappers: the scheduler runs some 1355 for
// the wake-up and the two switches against 997 (schedule some 745, the
// real-time class's accounting some 125 in its one charge, its queueing,
// pick and put-back some 190, the wake-up some 215, the register switch
// some 80), the thread's round some 80 against 57 and the raise with the
// enable that finds it pending some 70; the four entries and exits some 310
// with the reschedule against 247, and the user-mode steps beyond the
// wrappers some 56 against 38 (under icount_profile.py they are the count
// of kernel_entry_phys, the symbol at address 0 below every user address).
// The socket side: the multiplexer 20 and its handlers with their request
// records some 107 a call, the send some 168 with the device lookup 37,
// the transmit through the queue-less device and the loopback to the
// backlog some 310 with the send charge's return, the backlog and the
// softirq to the hook some 215, the hook some 190, the receive some 205,
// the buffer's allocation and release with the receive charge some 275,
// the two copies some 46.
#include <xtest.h>

#include <stdint.h>
#include <stdio.h>

#include "../libc_calls.h"

#include "packet_util.h"

#define ROUNDS 2000

static void packet_lo_round_trip(struct xtest *t) {
    int s = xp_socket(SOCK_RAW, 0);
    XT_ASSERT(t, s >= 0);
    int lo = xp_ifindex(s, "lo");
    XT_ASSERT(t, lo > 0 && xp_set_up(s, "lo", 1) == 0);
    XT_ASSERT(t, xp_bind(s, lo, XP_TYPE_EXPERIMENT) == 0);
    static const unsigned char zero[6];
    // Aligned, so that the copies do not depend on where the frame puts them.
    unsigned char f[64] __attribute__((aligned(32))), r[128] __attribute__((aligned(32)));
    xp_frame(f, 64, zero, zero, XP_TYPE_EXPERIMENT, 0);
    for (int i = 0; i < 20; i++)
        XT_ASSERT(t, send(s, f, 64, 0) == 64 && xp_recv(s, r, sizeof(r), NULL, 1000) == 64);
    usleep(50000);
    int ok = 1;
    uint64_t t0 = xtest_tb();
    for (int i = 0; i < ROUNDS && ok; i++)
        ok = send(s, f, 64, 0) == 64 && recv(s, r, sizeof(r), 0) == 64;
    uint64_t ticks = xtest_tb() - t0;
    XT_EXPECT(t, ok);
    unsigned long lib = libc_pair_alone(t, LIBC_SEND_RECV, s, s, f, 64);
    printf("packet_bench: the C library's send and recv wrappers alone: %lu instructions a "
           "round trip\n", lib);
    close(s);
    xtest_bench("packet socket round trip of a 64-byte frame on lo", ticks, ROUNDS, 2484 + lib);
}

XTEST_SUITE(packet_bench, XTEST_CASE(packet_lo_round_trip));
