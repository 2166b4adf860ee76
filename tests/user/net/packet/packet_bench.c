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
// Floor 2366 for the round trip beyond the wrappers' own work:
// - two system calls entered and left from user mode (2 x 64), the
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
//   device looked up by index with its reference taken and dropped (20)
//   in the index space that every namespace with a VRF id shares, so
//   reached through the namespace list (13: the socket's namespace's VRF
//   id tested 3, the list's first namespace loaded and tested against the
//   list's head 4, its VRF id and its name table tested 6), its up,
//   MTU and header-length tests (6), the allocation's own tests before it
//   charges the send buffer, as the Unix datagram benchmark counts them
//   (10: the pending error 3, the shut send side 3, the room 4), the
//   allocation's size and the reserve made from the device's header length
//   and head and tail room (10: the three loaded 3, the two sums 2, each
//   rounded down to 16 and 16 added 4, the frame's length added 1), the
//   send-buffer charge and its return (8), the reserve and the header
//   pointers (8), protocol, device and priority stored (3), the queue-less
//   device's transmit: the super-packet, chain, fragment and
//   checksum-state tests 10, as the device benchmark's transmit counts
//   them (tests/kernel/net/core/dev_bench_test.cpp), the queue picked 6,
//   the no-discipline test 4, the device's up test 3, the transmit's
//   owner, which the loopback takes without the queue's lock as a device
//   that locks for itself, compared with the running task 3, the lock-less
//   feature tested 3, the owner stored and cleared 2, the running test 4,
//   the driver's result against the codes that consume the frame 2 (37);
//   softirqs off and on around it, in line as that benchmark counts them
//   (12), and the enable's steps when it finds pending the receive softirq
//   the loopback raised (8: the lowered count's nesting test 2, the
//   softirq found left to its woken thread 6: the threads' mode flag
//   loaded and tested 3, the pending mask against the woken mask 3); the
//   hard transmit as that benchmark counts it, less the super-packet test
//   the transmit has made (17: the segment-list test 2, the tap-list test
//   3, the route-release flag test 3, the driver's slot loaded and moved to
//   the count register 3, its result and the last-transmit stamp with the
//   owner test 6); the result test (2), the socket's
//   write-space callback when the loopback lets the frame go (20: the hook
//   loaded, compared with the default and branched on 3, the callback
//   lock's read side each way with its magic test 8, the wait queue's
//   pointer and its list tested 6, the asynchronous-notice flag tested 3);
// - the frame through the loopback to a handler at that benchmark's
//   floor, with its allocation, free and 64-byte copy, less its slab
//   rules and its netif_rx_ni outside interrupt context (289), less the
//   probe's records there (-10), and the loopback's netif_rx_ni here,
//   finding the softirq it raised pending inside the transmit (7: the
//   pending mask loaded and tested 3, the count tested for interrupt
//   context 4: the thread's record found from the stack pointer, the
//   load, the mask test, the branch); the frame's 64 bytes come from the
//   user's vector, a copy in that the Unix datagram benchmark prices at 24
//   where that floor counts 14 for a copy between kernel buffers: the
//   vector's length and the user range tested and the vector advanced
//   (10);
// - what that benchmark shares among the hundred frames of its rounds and
//   each frame here does alone, since each finds the backlog empty: in
//   netif_rx the empty test (2), the poll context's disable and scheduled
//   bits tested in one mask and the scheduled bit set (5: the load, the
//   test, the branch, the or, the store), the context linked at the poll
//   list's tail (5: the tail loaded, the entry's two links and the
//   neighbours' two stored), the receive softirq raised, its pending bit
//   set and its thread's state tested for the wake-up (7: the bit 3, the
//   thread and its state loaded, compared and branched on 4; the wake-up
//   is called directly);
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
//   buffer's device stored and the device's header operations and the
//   socket's type tested before the header is pushed back (7: the store 1,
//   the operations loaded and tested 3, the type loaded and tested 3), the
//   link-layer header pushed back (4), the filter test (3), the
//   receive-memory and sharing tests (8), the address record (12) with
//   its interface index chosen by the original-device flag (3: the flag
//   loaded, tested and branched on), the operations' parse slot loaded,
//   tested and moved to the count register for its call (5) and the
//   source address parsed into it (8), the trim test (3), the owner's
//   charge (8), the route and state drops (6), the append under the queue
//   lock with the packet count (44), the data-ready callback finding
//   nobody waiting, since the frame is queued before the receive is made
//   (12: the hook loaded, compared with the default and branched on 3,
//   the wait queue's pointer and its list tested 6, the
//   asynchronous-notice flag tested 3);
// - the receive: the flags test (2), the datagram receive's own tests (8:
//   the pending error 3, MSG_PEEK 2, the sender's address asked for 3),
//   the frame taken from the queue under its lock (42), the address's
//   length from the socket's type and the control block (5: the type
//   loaded and tested 3, the address length loaded and added 2), the
//   frame's length against the buffer's for the truncation (3), the 64
//   bytes copied out (24), the stamp and drop-count tests (6), the frame's
//   time kept as the socket's last receive time (4: two words loaded and
//   stored), the 18-byte address copied (8), the auxiliary-data flag
//   tested (3), the charge returned (8), the result (2);
// - the receive softirq runs in its own thread of real-time priority: the
//   send's raise wakes it, and it takes the processor at the send's return
//   to user mode, before the receive is made; it delivers the frame and
//   sleeps again, which hands the processor back. The scheduler
//   benchmark's hand-over on the time base, 710, prices one between two fair
//   tasks, which it splits into a wake-up share of 294 and a switch share of
//   416, each item at that floor's price. Here the woken
//   and sleeping task is a real-time one and the fair one is put back and
//   picked again, so each part is that share less the fair class's work
//   the path does not do, plus the real-time class's:
//   - the wake-up (218: the share 294 without the woken task's placement
//     against the queue's floor 9, its sleep statistics and their tests
//     14 and 13, its tree insert 11, its wait start 5 and spread check 7,
//     the load accounting and the link into the entity list 20 of the 25
//     that raise the runqueue's count 3 and set the queued mark 2 too, the
//     slice timer's feature test 4, the preemption check's lag 7 and its
//     steps past the woken task's priority 17 of 20, since a real-time task
//     preempts a fair one on its priority alone, -107; with the woken
//     task's class tested for the real-time queueing 3, its tick count
//     cleared for the CPU-time limit 2, its priority's list made from the
//     priority 3 and the task linked at its tail 5, the priority's bit set
//     in the bitmap 7 (the word's address 1, the bit made from the low
//     five bits 3, the word loaded, or'd and stored 3), the class's count
//     raised 3, the period timer's state tested, since it runs, 4, and the
//     running task marked for the reschedule 4 (its stack record, the
//     flags loaded, or'd and stored), +31);
//   - the switch to the thread (343: the share 416 without the sleeper's
//     dequeue, since the task that leaves stays queued (the sleep start 2,
//     the buddies 4, the load, counts and list 21), the load
//     contribution's test and count 8, the last wake-up sum 6, the run
//     delay's dequeue test 4, the fair dequeue's tests 9, the run-time
//     average only a sleeper takes, its step and its average loaded and
//     stored 11, and the fair pick: the leftmost 2, the wait's close 21, the
//     tree removal 10 and the run's start 6, and its tests past the two
//     counts 12, and the charge's compare of the leftmost entity's
//     virtual time with the running one's 5, as the fair task's put-back
//     charges it alone in the tree, and the run state's tests that the
//     zero state of a task put back never reaches, the running-mutex bit,
//     the switching flag and the pending signal, 2 each, 6, -127; with the
//     fair queue's running entity cleared, since no fair pick stores it, 1,
//     the overlap average's bound for a task
//     still runnable 5 (twice the migration cost made 2, the two words
//     compared and the lesser taken 3), the put-back of the queued fair
//     task, its tree insert into the empty tree and its wait start as the
//     wake-up's 11 and 5, the real-time pick 23 (the class's count and
//     throttled flag tested 6, the bitmap's first word found empty and the
//     second loaded and tested 6, its lowest bit from the count of leading
//     zeros of that bit alone 4, the word's base added 1, the list from the
//     index 2, its first entry and the task from it 2, the run's start
//     stored 2), the reference of the address space lent to the thread
//     taken by reservation 4, and the outgoing task's queued time tested
//     and stored, since it is still runnable, 5, +54);
//   - the switch back (444: the share 416 without the fair class's steps on a
//     sleeper, the sleep start 2, the buddies 4, the load accounting
//     and the unlink 17 of the 21 that lower the runqueue's count 3 and
//     clear the queued mark 1 too, the fair dequeue's tests 9, the put-back's
//     rules' 10, and the fair charge on the time base 46, which the real-time
//     one replaces, -88, its dispatch on the
//     outgoing task's class serving the real-time steps; with the real-time charge
//     91 (the policy loaded and tested for FIFO or round-robin 4, the
//     64-bit delta from the start's two words 4, the longest charge
//     against it 5, the run time raised 6, the start stored 2, the group's
//     CPU timers tested 3; the bandwidth: the runtime tunable's sign 4, the
//     budget's two words tested for unlimited 5, the budget's lock and
//     its release with their checks and the held count 38, as the
//     scheduler's floor prices the pair, the used time raised 6, the throttled flag 3, the
//     period's two words loaded 3 and the two 64-bit compares of the
//     budget with the period and of the used time with the budget 8), the
//     unlink from the priority's list 19 (the list from the priority 3,
//     the entry's two links loaded and the neighbours' two stored 4, the
//     list's empty test 3, the bit cleared 6, the class's count lowered
//     3), and the user address space back: the same space tested in the
//     switch 2 and the borrowed one's reference dropped by reservation 4,
//     the rest of the drop being the share's, +116);
// - the return's reschedule: the exit finds its work flags set and takes
//   the reschedule (7: the flag tested 2, interrupts on for the call and
//   off after it 2, the work flags tested again 3; schedule is called
//   directly);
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
//   (2 x 59 = 118: 64 - 7 + 2), the library's error test and the
//   fallback's six argument words stored with their address, number and
//   call type (2 x 11 = 22), the multiplexer's bound test, byte count, 24
//   argument bytes copied in with their range check and dispatch (2 x 23
//   = 46).
//
// As built some 3320 beyond the wrappers: the scheduler runs some 1200 for
// the wake-up and the two switches against 1014 (schedule some 905 with the
// real-time class's steps in line, its charge some 100 of them, the
// wake-up some 240, the register switch some 55), the thread's round some
// 80 against 57 and the raise with the enable that finds it pending some
// 60; the four entries and exits some 310 with the reschedule against 247,
// and the user-mode steps beyond the wrappers some 56 against 38 (under
// icount_profile.py they are the count of kernel_entry_phys, the symbol at
// address 0 below every user address). The socket side: the multiplexer
// 20 and its handlers with their request records some 107 a call, the
// send some 163 with the device look-up 37, the transmit through the
// queue-less device and the loopback to the backlog, in the loopback's
// frame, some 290 with the send charge's return, the softirq's handler
// with the backlog's poll and the delivery to the hook in its frame some
// 185, the hook some 190, the receive with the queue's first look in line
// some 170, the buffer's allocation and release with the receive charge
// some 275, the two copies some 46.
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
    xtest_bench("packet socket round trip of a 64-byte frame on lo", ticks, ROUNDS, 2366 + lib);
}

XTEST_SUITE(packet_bench, XTEST_CASE(packet_lo_round_trip));
