// The cost of a pipe round trip between two tasks, and of an epoll_wait
// that finds one ready descriptor among many registered ones.
//
// Floor 2824 for the round trip:
// - two 1-byte writes and two 1-byte reads: the descriptor lookup and the
//   checks of the 1-byte read (4 x 37 = 148), the ring update and the merge
//   test (4 x 40), the 1-byte copy (4 x 15);
// - the tests of each read and write for mandatory locks and for watchers
//   of the pipe, as the 1-byte read's (4 x 12 = 48);
// - the two threads share one descriptor table, so each call takes and
//   drops a file reference, two atomic updates and the release test
//   (4 x 15 = 60);
// - the synchronous request each read and write prepares for the pipe's
//   vector operations, as the 1-byte read's record, result tests and
//   segment checks (4 x 59 = 236);
// - the access time of each read, by its rules' tests in their order
//   (2 x 37 = 74: the file's no-access-time flag loaded, tested and
//   branched on 3; the dentry and its inode loaded 2 and the inode's flag
//   3; the super block loaded 1, its read-only and no-access-time flags
//   tested 3 and its no-directory flag 2; the mount loaded 1 and its two
//   flags 5; the file-system clock read under its sequence count: the
//   count, the two words and the count again, compared and branched on 6;
//   the granularity loaded, compared and branched on 3; the relative-time
//   flag 2; the access time's two words against now, the results joined
//   and branched on 6), and the file times of each write (2 x 30 = 60: the
//   file's dentry and inode loaded 2 and the inode's no-time flag 3; the
//   clock 6; the super block and its granularity 4; the modification and
//   change times' four words against now, the two results joined 10; the
//   version flag 3; nothing to update, one branch on the joined results
//   2);
// - the pipe's mutex, which has no lock-free path, with the mutex
//   debugging: four lock and unlock pairs, one for each read and write (a
//   read that finds the ring empty sleeps before it takes it) (4 x 46 =
//   184: the lock 24, the thread record from the stack pointer and its
//   interrupt and softirq nesting loaded, masked and branched on 4, the
//   interrupt state saved and interrupts off 2, the wait lock's word
//   stored 0 2, the magic loaded, compared and branched on 3, the count
//   exchanged with -1 and the old value tested for 1 5, the owner recorded
//   1, the wait list's first link against its head 3, the count stored 0
//   1, the wait lock's word stored 1 2, the interrupt state back 1; the
//   unlock 22, the interrupt state and the wait
//   lock's word as the lock's 4, the magic 3, the lock debugging's switch
//   loaded and tested 3, the owner against the caller's thread record 4,
//   the owner cleared 1, the count stored 1 2, the wait list's first link
//   against its head 3, which also passes the check for a list never
//   initialised, since a first link that is the head is not null, the
//   wait lock's word stored 1 and the interrupt state back 2);
// - the atomic mapping of the ring page and the probe of the user byte for
//   each copy, as the 1-byte read's (4 x 15 = 60);
// - each sleep queues and unqueues its entry under the queue lock, which
//   wake-ups from interrupts also take: the lock pair with its checks and
//   the interrupt state 41 (the lock 18 and its release 19 as the
//   scheduler's floor argues the runqueue lock's, the held count's
//   address made 1, the interrupt state saved
//   with interrupts off 2 and back 1), the link and unlink 10, the state
//   set 3 (2 x 54 = 108); each wake-up walks the queue under that lock: the
//   lock pair 41, the one entry and its wake function 15 (2 x 56 = 112);
// - each read finds the ring empty first and sleeps, before it takes the
//   mutex: the tests the rules make before the sleep, the wait entry and
//   the end of the wait (2 x 37 = 74: the ring's count and the writers, a
//   load, a test and a branch each, 6; the file's non-blocking flag 3; a
//   pending signal, the thread's information from the stack pointer and
//   its flags loaded, tested and branched on 4; the entry's five words
//   stored with the wake function's address made and its link's 8; the
//   ring's count and the writers again with the entry queued, since a
//   write or the last writer's close after the first look wakes only a
//   queued entry, 6; the state set running and the entry's two links
//   loaded and tested against it 7; the ring's count loaded and tested
//   again after the sleep, under the mutex, 3);
// - after each call the wake-up the ring's change made due: its test and
//   the other side's asynchronous-signal list loaded and tested (4 x 5 =
//   20: 2 and 3), and for each read the writers' queue, which nobody
//   waits on, found empty without its lock: its first link loaded against
//   the head and the branch (2 x 3 = 6);
// - two wake-ups plus switches between the tasks, at the scheduler
//   benchmark's hand-over on the time base, as this suite runs, without the
//   wake-up's own save of the interrupt state and its restore (2 and 1):
//   the queue lock held around the wake-up has interrupts off already
//   (2 x 707 = 1414).
//
// As built 3304 since the mutex's uncontended lock and unlock run in line
// in their callers (3337 before, with their direct calls and returns and
// the registers the callers kept around them). Before that (3403; 3449 before the charge tested a count of running group
// timers first, the preemption check tested three features with one mask,
// the dequeue made its running test once and the write kept no condition
// field across its copy, which cost it a save of the CR; 3531 before the read and write tested the file times
// in line and the hand-overs' steps were tightened, the figures below
// from then; 3673 when each sleeping read dropped and retook the
// mutex around its sleep, 3543 before the write tested a short copy once
// and the copies dropped their test for no bytes), by function under
// -icount over 500 rounds of the timed loop: the two switches 990
// (schedule 936, the register switch 54), the two wake-ups 824 in the
// synchronous wake-up's walk with the wake function in line, the pipe's
// reads and writes 582 with the reads' sleeps in line, the system calls'
// descriptor lookup, request record and checks 488 with the file
// references 100, the four mutex pairs 228, the sleeps' queueing 134, the
// file times 142, the threads' loops 30, the ticks the rest. Beyond the
// floor's items, that is the hand-overs with the wake walk (about 265 over
// 2 x 722 + 112), the pipe's calls, frames and the read's first look
// (about 200), the system calls' frames (about 55), the file references
// (about 40), the sleeps' queueing (about 25), the mutex pairs (about 28:
// their direct calls and returns 16, the rest 12; in line now, each pair
// is about 48 instructions against the floor's 46)
// and the loops.
//
// Floor 375 for the wait: the descriptor lookup and the checks (40), the
// instance lock with the ready test (30), the scan under the mutex with
// the list moves and the overflow chain (120), the pipe's poll for the one
// item (60), the 16-byte record stored (20), the level-triggered item
// queued again under the lock (40), the wake test and unlocks (60), the
// zero timeout's test that skips the sleep and the count returned (5).
#include <asm/time.h>
#include <xumel/eventpoll.h>
#include <xumel/pipe.h>
#include <tests/kernel/framework/xtest.h>

#include "fs_fixture.h"
#include <tests/kernel/kernel/task_fixture.h>

static const int ROUNDS = 1000;

// In a task of its own: the test runner's thread does not give way to
// the peer when it sleeps.
static void pipe_round_trip_bench(xtest *t) {
    run_in_thread([&] {
        files_guard g;
        XT_ASSERT(t, g.mine);
        int ping[2], pong[2];
        XT_ASSERT(t, sys_pipe2(ping, 0) == 0 && sys_pipe2(pong, 0) == 0);
        auto echo = [&] {
            char c;
            for (int i = 0; i < ROUNDS; i++)
                if (sys_read((unsigned)ping[0], &c, 1) != 1 ||
                    sys_write((unsigned)pong[1], &c, 1) != 1)
                    break;
        };
        bg_thread peer;
        XT_ASSERT(t, peer.start(echo));
        char c = 'x';
        long ok = 0;
        u64 t0 = get_tb();
        for (int i = 0; i < ROUNDS; i++) {
            sys_write((unsigned)ping[1], &c, 1);
            ok += sys_read((unsigned)pong[0], &c, 1);
        }
        u64 t1 = get_tb();
        peer.join();
        XT_EXPECT_EQ(t, ok, (long)ROUNDS);
        xtest_bench("pipe round trip of 1 byte between two tasks", t1 - t0, ROUNDS, 2824);
    });
}

static void epoll_wait_one_ready_bench(xtest *t) {
    files_guard g;
    XT_ASSERT(t, g.mine);
    int ep = (int)sys_epoll_create1(0);
    XT_ASSERT(t, ep >= 0);
    // 64 idle pipes registered and one with data: the wait costs the one.
    int fd[2];
    for (int i = 0; i < 64; i++) {
        XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
        epoll_event ev = {EPOLLIN, 0, (u64)i};
        XT_ASSERT(t, sys_epoll_ctl(ep, EPOLL_CTL_ADD, fd[0], &ev) == 0);
    }
    XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
    epoll_event ev = {EPOLLIN, 0, 99};
    XT_ASSERT(t, sys_epoll_ctl(ep, EPOLL_CTL_ADD, fd[0], &ev) == 0);
    XT_ASSERT(t, sys_write((unsigned)fd[1], "x", 1) == 1);
    static epoll_event out[8];
    long got = 0;
    u64 t0 = get_tb();
    for (int i = 0; i < ROUNDS; i++)
        got += sys_epoll_wait(ep, out, 8, 0);
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, got, (long)ROUNDS);
    XT_EXPECT_EQ(t, out[0].data, 99ULL);
    xtest_bench("epoll_wait with one ready descriptor of 65", t1 - t0, ROUNDS, 375);
}

XTEST_SUITE(fs_pipe_bench, XTEST_CASE(pipe_round_trip_bench),
            XTEST_CASE(epoll_wait_one_ready_bench));
