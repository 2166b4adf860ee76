// The cost of one line's round trip over a pseudo-terminal pair: the
// master writes a 16-byte line, the slave reads it in canonical mode and
// writes it back, the master reads the reply; echo off, output processing
// on (ONLCR turns the reply's newline into two bytes).
//
// Floor 3656 (a checked spin-lock pair with the interrupt state saved and
// restored takes 41 at the least: the lock with its checks 18 and its
// release 19 as the scheduler's benchmark argues the runqueue lock's, with
// the held count by which a lock left held is found raised and lowered,
// the held count's address made 1, the interrupt state saved with
// interrupts off 2 and back 1; an uncontended debugging mutex's lock, tried
// or blocking, and its unlock take 46, as the pipe's benchmark itemises
// the pair): four system calls through the descriptor table and the tty core's
// checks (4 x 150); the staging copies in and out (4 x 40); six discipline
// references (both reads, both writes, both feeds), each taken under the
// global discipline lock and dropped with an atomic decrement and the
// idle-queue test (6 x 66); the read lock of both reads and the write lock
// of both writes (4 x 46) with the writers' wake-up at each release, the
// queue's address made 1, its lock taken and released as a checked pair with
// the interrupt state 41 and its list found empty 3 (2 x 45; priced 12
// before, without the queue's lock, which every wake-up takes); the slave's output round under the output lock (46): its run
// of 15 bytes scanned for the column (90), the driver's room asked twice
// (50) and the newline written as CR LF (46); three flip-buffer inserts
// (the master's 16 bytes, the slave's 15 and its CR LF), each with its
// push and the writing side's wake-up (3 x 123: the driver's write called
// through the terminal's operations 5, their table and its write slot
// loaded 2, the move to CTR, the branch and the return 3; the writing
// side's stopped flag tested 3; its peer loaded 1; the peer's buffer lock
// taken and released, a checked pair with the interrupt state 41; the
// request bounded by the 1792-byte chunk 2; the room at the tail: the
// tail loaded and tested for none 3, its size and fill loaded 2, the room
// left made, compared with the request and branched on 3; the characters'
// place at the fill, the area loaded and the fill added 2; the fill
// advanced and stored 2; the push's commit, the new fill stored as the
// tail's commit in the same hold 1; the low-latency flag tested 3; the
// feed item found pending 3, its word loaded and the bit tested, since the
// item queued a jiffy ahead stays pending through the round and an atomic
// set that finds the bit set leaves the word as it was; the bytes taken
// tested 2; the writing side's write-wakeup flag tested 3 and its writers
// woken 45, as the writers' wake-up at each lock release above; the
// driver's result tested by the discipline 2; the lumps said 152 each,
// with the copy inside and no breakdown); the characters copied by words
// with the count in CTR, then the odd halfword and byte (44: the words
// counted and tested 2 and CTR loaded 1 where there are any, each word
// loaded, stored and counted 3, the length's low bits moved to the
// condition register 1 and a branch for the halfword and one for the byte
// 2, a halfword or a byte loaded and stored 2; 18 for the master's 16, 19
// for the slave's 15 and 7 for its CR LF); a new tail buffer at every
// sixteenth master line, when the 256 bytes a 16-byte request rounds to
// are full (42 / 16 = 2: the room short, the free list's first buffer
// loaded and tested for none 3, its size compared with the request 3,
// taken off the list 2, reset with a zero made 1 and its next, fill,
// commit and read stored 4, the memory in use raised 3, the old tail's
// commit set, its next linked and the new tail stored 3 and the new
// characters' place loaded 1, 20; in the feed that follows, the read-out
// head's next loaded and tested 3 and compared with the remembered tail 2,
// the head stored 1, the memory in use lowered 4 and tested for below zero
// 2, the size tested against 512 2, the buffer pushed on the free list 3,
// the loop's branch 1 and the new head's commit and read loaded and its
// count made and tested 4, 22), and at every fifteenth reply of 17 bytes
// (42 / 15 = 2, the same switch); and their flag bytes, which an insert
// of normal bytes stores as zeros beside the characters (19: the flag area's address at the
// buffer's fill 2 and a zero made 1, 3 x 3 = 9; the zeros stored by
// words, halfwords and bytes, 4 for the master's 16, 5 for the slave's 15
// and 1 for its CR LF, 10; priced nothing before); the two feeds the
// readers run themselves (2 x 175: the buffer lock held before the
// discipline's receive and again after it, two checked pairs with the
// interrupt state 82; the discipline-changing bit tested 3; the feeder bit
// set by reservation and its old value tested 6, and cleared by
// reservation 4; the flush-pending bit tested in the word each of these
// brought back 2 x 2; the tail remembered 1; the first pass over the head:
// the head loaded and tested for none 3, its commit and read loaded 2, the
// count made and tested 2; the discipline's room loaded and tested 3 and
// the count bounded by it 2, where nothing has been passed yet; the read
// advanced and stored 2; the characters' and the flags' places at the read
// 4; the receive called through the discipline's operations 5; the second
// pass over the same head, which only the feeder unlinks: its commit
// loaded 1, the count made and found 0 2, its next loaded and found none
// 3, the loop's branch 1; the readers' wake-up 45, priced as the writers';
// the lumps said 134 each, 52 beside the two holds, where the wake-up with
// its queue's lock takes 45 alone); the
// slave's receive: 15 bytes tested against the special-character map
// (120) and queued in one copy under the ring lock (71), the newline
// through the character path (60) and its line end under the ring lock
// (61), the room and throttle tests (20); the master's 17 bytes copied in
// one block under the ring lock (76) with the room and wake tests (30);
// the canonical read's one round under the ring lock with the line-end
// scan and the bounce copy (86) and the raw read's two holds of the ring
// lock (102); each read's unthrottle under the settings mutex with the
// driver's call and the wake-up of the peer's writers (2 x 115: the open
// count loaded and tested 3; the mutex pair 46; the throttled bit cleared
// by reservation, the load, the and, the conditional store and its branch,
// and its old value tested 6; the driver's operations and their unthrottle
// slot loaded 2, the slot tested for none 2, the move to CTR, the branch
// and the return 3; the peer loaded 1, its write-wakeup flag tested 3 and
// its writers woken 45, as the writers' wake-up at each lock release
// above; the throttled bit set again by reservation 4; the argument said
// 94 with no breakdown); the
// access and modification time stamps (4 x 33); the disciplines' mode,
// job-control and state tests of each read and write (4 x 40) and the
// reads' threshold, room and push-flag bookkeeping (2 x 30).
#include <asm/time.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include "tty_fixture.h"

static const int TRIPS = 256;

static void pty_line_round_trip_bench(xtest *t) {
    run_in_thread([&] {
        pty_pair p;
        XT_ASSERT(t, p.setup() == 0);
        XT_ASSERT(t, p.mode(p.slave, [](ktermios &s) { s.c_lflag &= ~ECHO; }) == 0);
        static const char line[] = "round trip line\n";
        static char buf[64];
        long got = 0;
        u64 t0 = get_tb();
        for (int i = 0; i < TRIPS; i++) {
            sys_write((unsigned)p.master, line, 16);
            long n = sys_read((unsigned)p.slave, buf, sizeof(buf));
            sys_write((unsigned)p.slave, buf, (size_t)n);
            got += sys_read((unsigned)p.master, buf, sizeof(buf));
        }
        u64 t1 = get_tb();
        XT_EXPECT_EQ(t, got, 17L * TRIPS);
        XT_EXPECT(t, !memcmp(buf, "round trip line\r\n", 17));
        xtest_bench("pty round trip of a 16-byte line", t1 - t0, TRIPS, 3656);
    });
}

XTEST_SUITE(pty_bench, XTEST_CASE(pty_line_round_trip_bench));
