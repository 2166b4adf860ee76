// Routing-netlink benchmarks from user space, in instructions under
// -icount ("bench: PATH: N instructions, floor F"): a get-link request by
// index sent and its answer read, and a link dump's cost per device.
#include <xtest.h>

#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netlink_util.h"

#define BENCH_ROUNDS 500
#define DUMP_ROUNDS 40
#define DUMP_EXTRA 32

// Aligned, so that the copies out do not depend on where the linker puts it.
static unsigned char reply[16384] __attribute__((aligned(32)));

// Floor 1364 a request, its send and the read of its answer:
// - two system calls at the null call's floor (2 x 64 = 128), each made
//   from user mode with its number and arguments placed, the error test
//   and the loop (2 x 12 = 24), through the multiplexer: the bound, the
//   byte count, six argument words copied in with their range check, the
//   dispatch (2 x 23 = 46), the descriptor looked up in an unshared
//   table, its socket-file test and the socket (2 x 13 = 26), the
//   synchronous request record sock_sendmsg and sock_recvmsg make for the
//   call and its result's queued-code test, as the Unix datagram
//   benchmark prices them in tests/user/net/unix/unix_bench.c (2 x 42 =
//   84);
// - the send: the 12-byte address copied in with its range check (9), the
//   message record of one vector (8), the out-of-band test, the address's
//   family, port and group read and tested, the bound test and the size
//   check against the send buffer (13), the control data's length and the
//   group tested (5: the length loaded, tested and branched on 3, the group
//   2), the sender's process and credential references taken into the
//   packet (2 x 4 = 8);
// - the request's 32-byte packet allocated and freed at the receive buffer's
//   floor (136), its control block: port, group, the two ids and
//   the security id, the process, credentials and release hook, the two
//   capability words (10), the 32 bytes copied in with their range check
//   (19), the release hook dropping the two references (8);
// - the receiver's port found twice, the kernel's for the request and the
//   reader's for the answer: each port tested for 0 (2 x 2 = 4); the
//   reader's one-word hash of the port with the table's seed (38: the seed
//   loaded and the golden-ratio constant made 3, the nine mixing rounds of
//   two subtractions, a shift and an exclusive-or 36, less the first
//   round's subtraction of the constant, which cancels its addition, -1);
//   port 0's, every kernel socket's, a function of the seed alone, made
//   with each seed and loaded (1); the protocol's entry of the
//   table: the table, the protocol byte and the offset (2 x 3 = 6), the
//   bucket (2 x 3 = 6), namespace and port compared (2 x 5 = 10), the
//   found socket's connected state tested (2 x 3 = 6), the table's read
//   lock taken and released, whose read side checks only the lock's magic
//   word, loaded, compared in two halves and branched on (2 x 2 x 4 = 16),
//   the receiver's reference taken and dropped (2 x 8 = 16), the kernel's
//   flag tested to choose its input or the queue (2 x 3 = 6);
// - the request and the answer each tested before delivery for a tail
//   room of half the packet's memory, which would be cut (2 x 5 = 10: the
//   end, the tail and the memory loaded, the compare and the branch), and
//   for an earlier charge, the owner loaded and tested (2 x 2 = 4);
// - the request charged to the kernel socket and back (8), the kernel's
//   input tested (3), the configuration mutex taken and released, checked
//   (46, the pair as the pipe's benchmark itemises it), its release first
//   testing the list of device unregistrations to finish: the list loaded,
//   compared with its head and branched on (3);
// - the walk: the two length tests, the request flag, the type, the
//   pull (12), after the handler the dump-start and acknowledgement tests
//   and the next message's length test (7: 2, 3, 2); the dispatch (21: the
//   type bound, the family byte, the capability test and kind, the minimum
//   length and the handler from the table 14, a byte past the header 2,
//   the dump flag 2, the mask of the attribute slots the last request
//   filled loaded and tested, none to clear, 3);
// - the query: a request without attributes, nothing to parse (6: its
//   length against the bare request's 3, the index tested above 0 3), the
//   device by index under the VRF rule (18: the bucket of the index and the
//   chain compared with the requester's VRF test 12; the requester having
//   a VRF id, the namespace list's first entry loaded and the list's end
//   tested 3, that namespace's VRF id tested 3), the answer's size (4);
// - the answer's 584-byte packet allocated and freed at the receive buffer's
//   floor (136) and stamped with the kernel's records (10), its
//   header and body (11); the attributes, each with its header word formed
//   and stored, three instructions, beside its data: name "lo" (3 + 4),
//   queue length, operational state, link mode and MTU (4 x (3 + 2) = 20),
//   the discipline's name "noqueue" (3 + 6), the 32-byte map (3 + 16),
//   address and broadcast of 6 bytes each (2 x (3 + 6) = 18), the 92 bytes
//   of counters (3 + 12 = 15: the four 64-bit counters' low words loaded
//   and stored 8, the 19 32-bit counters that follow in the same order
//   moved by load- and store-multiples of 10 and 9 words 4), the length
//   written back (3); the room for them
//   all tested once against the most they take: the tail room from tail
//   and end, the compare and the branch (4); the device's visible flags
//   (10: the flags and the user's flags loaded, masked and merged 6, the
//   running bit tested 3, which also picks the down operational state 1);
//   the attributes a device may lack tested (24: the lower device's index
//   against its own 3, the master 3, the first queue's discipline: the
//   queue array, the discipline loaded and tested, its kind and its name
//   6, the alias 3, the address length and the address's pointer 4, the
//   virtual-function query: the operations tested and the slot loaded and
//   tested 5);
// - the two names' lengths for their attributes, found a word at a time
//   (24: the zero-byte test's mask made once 2; "lo" and its terminator in
//   one word 8, the word loaded, its test 4, the branch, the byte's place
//   from the leading zeros 2; "noqueue" and its terminator in two words 14;
//   the test that marks the first zero byte is carry-free, the word's low
//   seven bits of each byte added to the mask, the word or'ed in and the
//   top bits of the complement taken, 4: the borrowing test in three also
//   marks a 0x01 byte before a zero, which on this big-endian core leads
//   the word);
// - the counters fetched through the device's statistics operation (24:
//   the slot loaded and tested 3, the call through it and its return 4,
//   the loopback's record 1 and its three counters loaded, the two 64-bit
//   ones 4 and the drops 1, stored into the record's six fields 10, the
//   record returned 1);
// - the reader's filter tested (3), the reader tested for room (6: its
//   charge and limit loaded and compared 4, the congestion bit 2), the
//   answer charged to the reader (8), appended under the queue's lock
//   with interrupts off (52: the checked lock pair 38, as the Unix datagram
//   floor prices it in tests/user/net/unix/unix_bench.c, interrupts masked
//   and restored 4, the append with the count 10), the reader's wake-up
//   test under the callback lock (14: its read side a magic test each way
//   2 x 4, the sleeper test 3, the asynchronous-owner test 3);
// - the read: the pending-error test (2), the out-of-band and peek flags
//   tested (2 x 2 = 4), the answer dequeued under the queue's lock with
//   interrupts off (36 + 6 = 42), its 240 bytes copied out with their
//   range check (3 + 27 = 30: both ends word-aligned, the 60 words moved
//   by three load- and store-multiple pairs of 16 words and one of 12 8,
//   less than a 256-byte round, the pairs reached through a table by the
//   length, the offset made and added to the table's address, moved to
//   CTR and branched on, and the branch back 7, the length split into
//   rounds and the rest and tested with the frame for the 16 registers
//   saved and restored, as the page-cache copy prices them in
//   tests/kernel/mm/pagecache_bench_test.cpp, 12), the address record's
//   presence tested (3),
//   the address's four fields (4), the length results (4), the packet-info
//   and credential flags tested (2 x 3 = 6), the charge given back by the
//   release hook (4; the answer points at the kernel's records, which are
//   never freed, without references), the dump and congestion
//   tests (6), the congestion found clear, the senders' wait queue tested
//   for a sender to wake: the list loaded, compared with its head and
//   branched on (3);
// - the calls the interface makes through its operations, priced as the
//   Unix datagram floor prices them in tests/user/net/unix/unix_bench.c:
//   the family's send and receive through the socket's table (2 x 5 =
//   10), the kernel socket's input and the handler, their pointers loaded
//   and tested above, each called and returned from (2 x 3 = 6), the
//   reader's data-ready callback loaded, called and returned from (4), the
//   two packets' release hooks, tested in their release, loaded again,
//   called and returned from (2 x 4 = 8); the return address kept in a
//   frame by each function that makes such a call and goes on after it:
//   the multiplexer for each call, the family's send, the kernel's input,
//   the handler and the family's receive (6 x 6 = 36: the frame made and
//   unmade 2, the link register moved, stored, loaded and moved back 4).
//
// As built, some 2190: every lock here carries its checks; the request and
// the answer each pay the allocator twice beside the clears of the packet
// header, and their release hooks (some 590 for both against the 538
// above); every reference is an atomic loop; the multiplexer's handlers
// with sendto and recvfrom and their request records cost some 125 a call
// against 65; the query, with the answer's stamp, flags, fill and the
// statistics call in line, some 350 against 190; the two port lookups with
// their locks some 186 against 109, the port-0 bucket holding every
// namespace's kernel socket.
static void getlink_bench(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    XT_ASSERT(t, fd >= 0);
    struct nl_req r;
    struct ifinfomsg *ifm = nl_init(&r, RTM_GETLINK, 0, 1, sizeof(*ifm));
    ifm->ifi_index = 1;
    struct sockaddr_nl k = { AF_NETLINK, 0, 0, 0 };
    unsigned long sargs[6] = { (unsigned long)fd, (unsigned long)&r, r.h.nlmsg_len, 0,
                               (unsigned long)&k, sizeof(k) };
    unsigned long rargs[4] = { (unsigned long)fd, (unsigned long)reply, sizeof(reply), 0 };
    for (int i = 0; i < 50; i++) {
        xs_socketcall_raw(11, sargs);
        xs_socketcall_raw(10, rargs);
    }
    XT_EXPECT_EQ(t, xs_socketcall_raw(11, sargs), (long)r.h.nlmsg_len);
    long n = xs_socketcall_raw(10, rargs);
    XT_ASSERT(t, n > 0 && ((struct nlmsghdr *)reply)->nlmsg_type == RTM_NEWLINK);
    // What earlier programs left to grace periods and workers runs first.
    usleep(20000);
    uint64_t t0 = xtest_tb();
    for (int i = 0; i < BENCH_ROUNDS; i++) {
        xs_socketcall_raw(11, sargs);
        xs_socketcall_raw(10, rargs);
    }
    uint64_t ticks = xtest_tb() - t0;
    close(fd);
    xtest_bench("routing netlink get-link by index, request and answer", ticks, BENCH_ROUNDS, 1364);
}

// One dump to its end, each part read through the multiplexer as the
// get-link answer is, its messages counted by a walk of their length, type
// and step alone: the kernel's parts hold whole messages.
static int dump_once(int fd, unsigned seq) {
    struct nl_req r;
    nl_init(&r, RTM_GETLINK, NLM_F_DUMP, seq, sizeof(struct ifinfomsg));
    nl_send_req(fd, &r);
    unsigned long rargs[4] = { (unsigned long)fd, (unsigned long)reply, sizeof(reply), 0 };
    int count = 0;
    for (;;) {
        long n = xs_socketcall_raw(10, rargs);
        if (n <= 0)
            return -1;
        for (const unsigned char *p = reply, *end = reply + n; p < end;) {
            const struct nlmsghdr *h = (const struct nlmsghdr *)p;
            if (h->nlmsg_len < sizeof(*h))
                return -1;
            if (h->nlmsg_type == NLMSG_DONE)
                return count;
            count++;
            p += NLMSG_ALIGN(h->nlmsg_len);
        }
    }
}

static uint64_t dump_ticks(int fd, int *devices) {
    *devices = dump_once(fd, 5);
    // What the devices' making left to grace periods and workers runs
    // first, outside the timed dumps.
    usleep(20000);
    uint64_t t0 = xtest_tb();
    for (int i = 0; i < DUMP_ROUNDS; i++)
        dump_once(fd, 6 + (unsigned)i);
    return xtest_tb() - t0;
}

// Floor 272 a device of a link dump (the difference made by 32 more):
// - the device list's step and the skip test (5);
// - the link message as for a get-link answer, each attribute's header
//   word formed and stored in three instructions: header and body (11),
//   name "dummyN" (3 + 4), queue length, operational state, link mode and
//   MTU (4 x (3 + 2) = 20), the discipline "noqueue" (3 + 6), the map
//   (3 + 16), address and broadcast (2 x (3 + 6) = 18), the counters
//   (3 + 12 = 15, as for a get-link answer), the link kind's nest with
//   "dummy": the two headers, the text and the nest's length written back
//   (2 x 3 + 4 + 2 = 12), the length written back (3), the room tested
//   once against the most the attributes take (4); the visible flags of a
//   device that is down, as
//   for a get-link answer (10); the attributes a device may lack tested
//   as for a get-link answer (24); the kind's record tested (2) and its
//   statistics and data hooks loaded and tested (2 x 3 = 6);
// - the two names' lengths found a word at a time, "dummyN" and "noqueue"
//   each with its terminator in two words (26: the masks made once a step
//   for all its devices, a fourteenth of 4, 0; for each name its first
//   word loaded, tested by the borrowing test in three, which marks no
//   byte of a word without a zero, and branched on 5, the second found as
//   for a get-link answer 8, 2 x 13), the kind's length from its record
//   (3: the record loaded, the length loaded and tested);
// - the counters of a device without a statistics operation (18: the
//   operations and the slot loaded and tested 4, its one queue's three
//   counters folded in: the count loaded and tested 3, the queue 2, the
//   counters loaded and summed 6, the test for any 3);
// - its 260 bytes copied out to the reader as a fourteenth of the part's
//   one copy, priced as a get-link answer's (13: the 65 words by load- and
//   store-multiples of 16 words, 65 / 16 of a pair each way 8, in the
//   copy's rounds of 256 bytes, 260 / 256 of a round's cursor steps and
//   branch 3, a fourteenth of the copy's range check 3, its rest's pairs
//   with their selection 11 and its length split and frame 12, 2) and
//   walked there by the test: length, type and step (6);
// - a fourteenth of a dump step, for the fourteen devices a 3680-byte
//   part holds: the part allocated, charged and freed at the receive
//   buffer's floor with the kernel's stamp (243 / 14 = 17), queued and
//   dequeued under the queue's lock and the reader's wake-up test, as for
//   a get-link answer (102 / 14 = 7), the step's read with its system
//   call at the null call's floor and the multiplexer (122 / 14 = 8), the
//   dump mutex taken and released (80 / 14 = 5);
// - the count of devices done stored for the next step (2);
// - a fourteenth of a dump step's calls through the interface's
//   operations (2: the family's receive through the socket's table 5, the
//   dump function through the dump state loaded, called and returned from
//   4, the return address kept in a frame by the multiplexer, the family's
//   receive and the step's runner 3 x 6, 27 in all).
//
// As built, some 355: the list's walk and the link message's fill with
// the counters' fold some 265 a device against the 212 above, the exact
// room sum made for the device near a part's end; the test's walk of the
// messages some 12 a device against 6.
static void dump_bench(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    XT_ASSERT(t, fd >= 0);
    int base, more;
    uint64_t before = dump_ticks(fd, &base);
    char name[16];
    for (int i = 0; i < DUMP_EXTRA; i++) {
        struct nl_req r;
        nl_init(&r, RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, 100 + i,
                sizeof(struct ifinfomsg));
        snprintf(name, sizeof(name), "nlb%d", i);
        nl_attr_str(&r, IFLA_IFNAME, name);
        struct nlattr *li = nl_nest(&r, IFLA_LINKINFO);
        nl_attr_str(&r, IFLA_INFO_KIND, "dummy");
        nl_nest_end(&r, li);
        nl_send_req(fd, &r);
        XT_ASSERT(t, nl_ack(fd, 100 + i) == 0);
    }
    uint64_t after = dump_ticks(fd, &more);
    XT_EXPECT_EQ(t, more - base, DUMP_EXTRA);
    close(fd);
    xtest_bench("routing netlink link dump, per device", after - before,
                (unsigned long)DUMP_ROUNDS * DUMP_EXTRA, 272);
}

XTEST_SUITE(netlink_bench, XTEST_CASE(getlink_bench), XTEST_CASE(dump_bench));
