// One request through each sorting scheduler: its insertion (the add slot),
// its dispatch (the dispatch slot moving it to the dispatch list), the
// driver taking it and, where the scheduler has the slots, its activation
// and completion. The request is the one process's, reused, at a new
// sector each time; the queue lock is held around each pass as the block
// layer holds it, outside the count.
//
// Floor 140 for deadline. The calls through the scheduler's table, the
// one pointer the path must follow; its helpers are called directly and
// take nothing (14: the queue's instance and its table loaded 2; the add
// and dispatch slots each loaded, moved to CTR and branched to, 2 x 3 = 6,
// their returns counted as their own return and answer below; the empty
// activate and completed slots loaded, compared and branched on, 2 x 3 =
// 6). Neither slot makes a call through a pointer, so neither keeps a
// frame.
// The insertion (37: the scheduler's data 2 and the request's direction 2;
// the sort-tree insertion into the direction's empty tree: the empty root
// found 2, the node's parent, children and link stored 5, the lone root
// coloured black, its parent loaded and tested for the fix-up 3 and its
// colour word made black and stored 3, 6, no alias returned
// and tested 3; the expiry tick from the tick count and the direction's
// expiry 5; the FIFO append, four links and the head's last 6; the 64-bit
// start sector for the tree's key 4; the return 2). The dispatch (83: both
// FIFO lists tested 6; the batch's next requests tested 4; reads chosen with
// no writes waiting 2; the FIFO's oldest 2, no next request 2; the batch
// count reset and counted 3; the move: both next requests cleared 2, the
// successor in a one-node tree 6, the head position in 64 bits 6, the
// removal's next-request test 3, the FIFO link unlinked and reset 8, the
// only node erased from its tree 16; the dispatch list's append: the one-hit
// candidate and hash tests 6, the sorted count 3, the end sector in 64 bits
// and the boundary 6, the append 6; the answer 2). The driver's dequeue of
// the list's head (6).
//
// Floor 614 for anticipatory. The calls through the scheduler's table; the
// context's get and put and the helpers are called directly and take
// nothing, and no slot calls through a pointer, so none keeps a frame (19:
// the instance and its table loaded 2; the four slots each loaded, moved to
// CTR and branched to, 4 x 3 = 12; the activate and completed slots tested
// as set 2 x 2 = 4; the completion's return 1, the other three counted as
// their own return and answer below; the software division's call is not
// made: a total of a word takes the core's division in line).
// The insertion (231: the state word 2; the task's context with a reference:
// the current task's pointer and test 4, the count raised from non-zero in a
// reservation loop 8, the scheduler record tested 3; the history under the
// record's lock with interrupts off and on, a checked pair at 38 as the
// scheduler's benchmark argues it with interrupts off 1 and on 1, 40: the state bits 4, the think
// time from the last end 6, the process and new-process means (two
// fixed-point updates of three words with a division each) 30, the seek
// distance in 64 bits 8, its cap in 64 bits 10, the seek means in 64 bits
// 30 (the samples' fixed-point update 5; the total's 16: its words loaded 2,
// seven times it in 64 bits 4, the distance times 256 in 64 bits 3, the sum
// with its carry 2, divided by eight in 64 bits 3, stored 2; the mean 9:
// half the samples added to the total with its carry 3, the sum's high word
// tested 2, as a total of a word, every one of this path, takes the core's
// one-word division 1, the two words stored 3), the last position 6, the
// started bit 3; the queued count raised atomically 6;
// the tree insertion as for deadline 35; the expiry tick and the FIFO append
// 11; the choice against no next request 6; the anticipation status tested
// 3; the state stored 2; the 64-bit keys 12; the return 2). The dispatch
// (254: the lists and the batch's class 8; the idled, status and changed
// tests 8; the batch's expiry tests 8; the next request 3; the FIFO due test
// with the tick arithmetic 10; the anticipation test: the anticipated
// context, its lock taken and let go, a checked pair, 38, the request's
// context compared 4;
// the batch's time for reads only 5; the FIFO due test again 10; the move:
// the anticipation stopped 4 and cleared 2, the class's last sector in 64
// bits 6, the anticipated context taken over by reference (raised and the
// old one put, two atomic loops) 24, the finished flag 2, the next request
// from both neighbours with the two-request choice 40, the removal: the
// state test 3, the queued count lowered atomically with its test 10, the
// next test 3, the FIFO unlinked and reset 8, the tree erase 22; the
// dispatch list's one-way insertion into an empty list 22: the merge
// candidate compared 3, the hash link's back pointer tested 2, the link
// taken out 4 and cleared 2, the sorted count 3, the list's last entry
// compared with its head 3 and the request linked in 5; the state, the
// dispatched counts, one atomic 12; the answer 2). The activation (16: the
// state tested and stored 6, the dispatched count lowered atomically 8, the
// return 2). The completion (88: the dispatch list link and state tests 6;
// the changed-batch test 3; the dispatched count 4; the new-batch test 3;
// the anticipated context compared 4, the anticipation's start and finished
// flag 4, the status 3; the request's context let go: its record's lock with
// interrupts saved and restored, a checked pair with the interrupt state, 41, the running bit and last end 6, the
// reference dropped atomically with its test 12; the state 2). The driver's
// dequeue (6).
//
// Floor 702 for cfq. The calls through the scheduler's table; its helpers
// are called directly and take nothing, and no slot calls through a
// pointer, so none keeps a frame (19: the instance and its table loaded 2;
// the four slots each loaded, moved to CTR and branched to, 4 x 3 = 12; the
// activate and completed slots tested as set 2 x 2 = 4; the activation's
// return 1, the other three counted as their own return and answer below).
// The insertion (266: the queue and context from the request 4;
// the priority-changed test 3; the queue's sort tree: the queued count 4,
// the insertion into its empty tree 35, the busy mark, count and the service
// tree's key from the busy count, both slices and the residue 24, the
// service-tree walk of an empty tree, the link and colour 30, the cached
// leftmost 3, the next-request choice against none 6, the position tree: the
// old one left 4, the idle-class and next tests 4, the level's tree walked
// empty and the link and colour 30; the expiry tick and the FIFO append 11;
// the instance's count 3, the metadata test 2; the think time capped and its
// fixed-point update with its division 20; the seek distance in 64 bits 8,
// none from a last position of 0 (its words or-ed and tested) 2, its cap in
// 64 bits 10, the seek means in 64 bits 30 as anticipatory's (a total of a
// word, every one of this path, takes the core's one-word division); the
// shared-queue test 3; the idle window's tests 14; the last position in 64
// bits 6; the active-queue test and the idling test with the must-dispatch
// mark 8; the return 2). The dispatch (230: the busy count 3, the forced test 2; the
// queue's choice: the active queue, its slice (new-slice flag and tick
// compare) 8, the sort tree tested 3; the dispatch limits: the idle window
// and asynchronous requests in the driver 5, synchronous in flight 4, the
// quantum and the queue's dispatched count 8, the latency test 3; the FIFO
// checked once 6; the dispatch insertion: the next request from both
// neighbours with the choice (sync, metadata and distance tests) 40, the
// removal: the next test 3, the FIFO unlinked and reset 8, the queued count
// 4, the tree erase 22, the queue no longer busy: its flag, both trees left
// (two erases) 50, the busy count 4; the instance's count 3, the metadata
// test 2, the queue's dispatched count 3; the dispatch list's one-way
// insertion 22, as anticipatory's; synchronous in flight 4; the active context taken with a
// reference raised atomically 10; the slice's dispatch count and
// must-dispatch flag 5; the expiry tests 6; the answer 2). The activation
// (14: the sync class, the driver count, the last position in 64 bits). The
// completion (167: the hardware-queuing statistics 12; the driver count and
// the queue's dispatched count with their warnings 12; synchronous in flight
// 4; the last ends of context and instance 6; the active queue 3; the new
// slice: its length from sync class and level 12 and the flag 3; the slice
// used 8; the empty queue 3, the close-cooperator search of an empty
// position tree, the queue's level loaded, the tree's root found by it,
// loaded and tested 6, the sync and no-idle tests 4; the idle
// timer: the rotational and hardware-queuing tests 5, slice idle and the
// window 5, nothing in the driver 5, the active context and its tasks 6, the
// think time samples 3, the waiting flag 3, the seeky test 6, the timer
// armed again (its wheel's lock, the old list left and the new bucket
// joined) 55; the kick test 4; the return 2). The driver's dequeue (6).

#include <asm/time.h>

#include "iosched_fixture.h"
#include <block/blk_internal.h>

static const int PASSES = 1024;

static unsigned long sched_pass_bench(xtest *t, const char *name, const char *path, unsigned long floor) {
    sched_disk d(name);
    if (!d.ok) {
        XT_EXPECT(t, d.ok);
        return 0;
    }
    blkdev_queue *q = d.q();
    request *rq = sd_request(q, 0, 8, 0);
    if (!rq) {
        XT_EXPECT(t, rq);
        return 0;
    }
    const elv_ops *ops = q->elevator->ops;
    u64 ticks = 0;
    int moved = 0;
    for (int i = 0; i < PASSES + 8; i++) {
        irq_spin_guard g(q->queue_lock);
        rq->__sector = (u64)(i % 64) * 64;
        rq->cmd_flags |= RQ_IN_SCHED;
        q->nr_sorted++;
        u64 t0 = get_tb();
        ops->add_req(q, rq);
        moved += ops->dispatch(q, 0);
        list_del_init(&rq->queuelist);
        if (ops->activate)
            ops->activate(q, rq);
        if (ops->completed)
            ops->completed(q, rq);
        u64 t1 = get_tb();
        // The first few warm the caches.
        if (i >= 8)
            ticks += t1 - t0;
    }
    XT_EXPECT_EQ(t, moved, PASSES + 8);
    unsigned long n = xtest_bench(path, ticks, PASSES, floor);
    {
        irq_spin_guard g(q->queue_lock);
        elv_request_release(q, rq);
    }
    kfree(rq);
    return n;
}

static void deadline_bench(xtest *t) {
    sched_pass_bench(t, "deadline", "deadline, one request inserted and dispatched", 140);
}

static void as_bench(xtest *t) {
    sched_pass_bench(t, "anticipatory", "anticipatory, one read inserted, dispatched and completed", 614);
}

static void cfq_bench(xtest *t) {
    sched_pass_bench(t, "cfq", "cfq, one read inserted, dispatched and completed", 702);
}

XTEST_SUITE(blk_iosched_bench, XTEST_CASE(deadline_bench), XTEST_CASE(as_bench), XTEST_CASE(cfq_bench));
