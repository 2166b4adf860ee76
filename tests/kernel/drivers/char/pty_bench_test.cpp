// The cost of one line's round trip over a pseudo-terminal pair: the
// master writes a 16-byte line, the slave reads it in canonical mode and
// writes it back, the master reads the reply; echo off, output processing
// on (ONLCR turns the reply's newline into two bytes).
//
// Floor 3000: four system calls through the descriptor table and the tty
// core's checks and discipline references (4 x 150), the staging copies
// in and out (4 x 60), output processing of two 16-byte lines by blocks
// (2 x 150), the flip-buffer inserts with their locks (2 x 120), the two
// feeds run by the readers through the shared work queue, each a switch
// to the worker and back (2 x 500), the receive of 32 bytes through the
// special-character map (32 x 12), the canonical read byte by byte under
// the ring lock (16 x 25) and the raw read's block copy (60).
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
        xtest_bench("pty round trip of a 16-byte line", t1 - t0, TRIPS, 3000);
    });
}

XTEST_SUITE(pty_bench, XTEST_CASE(pty_line_round_trip_bench));
