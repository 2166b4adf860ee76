// The cost of one line's round trip over a pseudo-terminal pair: the
// master writes a 16-byte line, the slave reads it in canonical mode and
// writes it back, the master reads the reply; echo off, output processing
// on (ONLCR turns the reply's newline into two bytes).
//
// Floor 3613 (a checked spin-lock pair with the interrupt state saved and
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
// (the master's 16 bytes, the slave's 15 and its CR LF), each under the
// buffer lock with the room test, the copy of the bytes, the commit and
// the test for a pending feed, and the wake-up of the writing side
// (3 x 152), and their flag bytes, which an insert of normal bytes stores
// as zeros beside the characters (19: the flag area's address at the
// buffer's fill 2 and a zero made 1, 3 x 3 = 9; the zeros stored by
// words, halfwords and bytes, 4 for the master's 16, 5 for the slave's 15
// and 1 for its CR LF, 10; priced nothing before); the two feeds the readers run
// themselves, holding the buffer lock before and after the discipline's
// receive with the feeder bit set and cleared and the readers' wake-up
// (2 x 134); the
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
        xtest_bench("pty round trip of a 16-byte line", t1 - t0, TRIPS, 3613);
    });
}

XTEST_SUITE(pty_bench, XTEST_CASE(pty_line_round_trip_bench));
