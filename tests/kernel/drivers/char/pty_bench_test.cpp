// The cost of one line's round trip over a pseudo-terminal pair: the
// master writes a 16-byte line, the slave reads it in canonical mode and
// writes it back, the master reads the reply; echo off, output processing
// on (ONLCR turns the reply's newline into two bytes).
//
// Floor 6410 (a checked spin-lock pair with interrupts off measures 45):
// four system calls through the descriptor table and the tty core's
// checks (4 x 150), the staging copies in and out (4 x 60), output
// processing of two 16-byte lines by blocks (2 x 150), the flip-buffer
// inserts with their locks (2 x 120); the two pushes arm the delayed feed
// and each reader cancels it and feeds the discipline itself (2 x 500);
// the slave's 16 bytes through the special-character map, each queued
// under the ring lock (16 x 57), the master's 17 copied in one block (60);
// the canonical read byte by byte, each under the ring lock (16 x 60) and
// the raw read's block copy (60); six discipline references, taken and
// dropped under the global discipline lock (6 x 110); the read lock of
// both reads and the write lock of both writes, mutexes without a
// lock-free path (4 x 150); the reader's and writer's joins and leaves of
// their queues (4 x 90); seven wake-ups of readers and writers that find
// the caller itself on the queue, each a state test under the runqueue
// lock (7 x 60).
#include <asm/time.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <xumel/string.h>
#include <xumel/xtest.h>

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
        xtest_bench("pty round trip of a 16-byte line", t1 - t0, TRIPS, 6410);
    });
}

XTEST_SUITE(pty_bench, XTEST_CASE(pty_line_round_trip_bench));
