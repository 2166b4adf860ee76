// The journal's hot paths: a handle that changes a buffer already in the
// running transaction, and the commit of 64 metadata blocks.
//
// Floor 322 for a handle (start, write access, dirty, stop). journal_start
// reads the task's handle slot and tests it (3), takes a handle from its slab
// cache and gives it back at the stop (30: the kmalloc pair's floor 39 without
// its size class 4 and cache pick 2, the slab's calls being direct, and
// without kfree's slab-bit test and cache load 3, as the free is given its
// cache; priced 33 before), and fills its five words (5).
// The attach tests the credits against the cap (3), takes and lets go the
// journal's state lock, a checked spin lock (38: the take checks the magic
// and the record of a free lock, owner and processor both -1, with one
// branch 8, reads the word, clears it and tests its low byte with its branch
// 5, records the owner and the processor 2 and raises the held count that
// finds a lock left held, its address made, 4; the release checks the magic,
// the word held, the owner and the processor with one branch 11, sets the
// processor and the owner back 3 and the word 2 and lowers the held count
// 3), tests
// abort, error and acknowledgement (5), the barrier count (2), loads the
// running transaction and tests it and its phase (5), takes and lets go its
// handle lock (38, as the state lock), adds and bounds the credits (4),
// computes the usable log space and compares it with the cap and the
// committing transaction's credits (12: the reserve off the free count 2, its
// sign 2, the eighth off 3, the committing transaction loaded and tested 3,
// the compare 2) and counts the handle in (9: three counters loaded, raised
// and stored). Write access to a buffer the running transaction holds
// needs no user on its head and no I/O lock: under the state bit lock,
// taken and let go (12), nothing files or unfiles the head, and a buffer
// neither locked for I/O nor dirty leaves the I/O lock's dirty test nothing
// to change. It tests the handle's abort (2), the state word for the I/O
// lock, dirty and head bits (4: the load, the mask, the compare, the
// branch), loads the head and tests it (2) and confirms it by its back
// pointer (3: the load, the compare, the branch), as the head bit and
// pointer change under the head lock, not the state lock, and a head freed
// and attached to another buffer is not this one's; tests the journal's
// abort (2) and the transaction (4: the head's transaction and next
// transaction loaded and compared); and tests the revoke bits in the word
// the unlock hands back, known and not revoked, with nothing to withdraw
// (3: the mask, the compare, the branch). Dirtying tests the two aborts, as an
// aborted handle or journal dirties nothing (4), takes the state bit lock (12),
// tests the touched flag (2) and whether the head is on this transaction's
// metadata list (4). The stop checks the handle is the task's (3), the aborts
// (4), the references (3), the synchronous flag (2), clears the slot (1),
// takes both locks (76: two of 38), takes the credits back and the handle out
// (9), tests the updates and the barrier (4), the commit conditions (8:
// synchronous, the credits against the cap, the deadline in jiffies). The
// four entry points are called directly and take nothing, their returns
// included; no step calls through a pointer. The loop's step (4).
//
// As built, some 365 a handle: the four spin-lock pairs carry their checks
// and the held count, some 15 an operation; write access finds the head of
// a buffer its transaction holds under the state bit lock, without a user
// taken on it; the start, write access, dirtying and the stop are leaves
// with no frame, the stop testing both locks' records before it takes
// either; the handle taken from its cache's slot and given back in line.
//
// Floor 509 a block for the commit of 64 metadata blocks. Each block's log
// block is the next of a run that one hold of the state lock takes for its
// batch, the descriptor's block and one for each copy, as the descriptor
// opens (the hold's share below), the head moved and wrapped and the free
// count lowered (7); its temporary buffer head
// and the journal head filed for it are one record, nobody else's until it
// is written, which comes from its slab cache and goes back (30, the slab pair
// as above) and is set up (13: state, device, size, block, page,
// offset, references, mapping and the head's user); the transaction's
// outstanding credits are lowered (3); the live buffer is held by a
// reference taken and dropped (12: two atomic updates) and marked as being
// logged, the mark set and cleared (12: two atomic updates), and is tested
// journalled-dirty and for a shadow waiter to wake (4); the live buffer is moved
// to the shadow list and on to the forget list and the temporary one onto and
// off the I/O list, each a list change under its buffer's state bit lock
// (4 x 26 = 104: the unlink 6, the link 6, the kind and owner 2, the state
// bit set and cleared atomically 12), under the list lock, a checked spin
// lock, which need only cover each change: one hold covers all of a
// batch's changes as its copies are made and one again as their writes are
// waited for, each buffer's state lock taken inside it by a try, as the
// locking order allows, the copies' records taken from their slab before
// the hold, as the slab may sleep, and the hold given up only when a
// reschedule is due (priced 2 x 38 = 76 a block before, as if each block's
// changes at each step took a hold of their own); the three holds' share,
// the run's of the state lock and the list lock's two (3 x 38 / 64 = 1: the
// checked pair as the handle's state lock); the first word is
// tested for the magic (3); the tag is written (6: the block number, the
// flags and the cursor); the buffer is locked, cleared of dirty and set up
// to date (12). The batch's log blocks are consecutive in the log, the
// descriptor's first, so the batch goes out as one run in a bio of its
// own, which takes the 65 KiB whole: the buffer's requested bit set
// atomically with its old value tested (8), its completion stored, its
// block compared with the run's next and the bio's room tested (4), its
// vector slot filled and the size counted and bounded (15, as the read's
// floor prices a page added to its bio), its slot in the run's record of
// buffers stored and counted (3); the driver's step to its segment and the
// end's step to it (10: 6 and 4, as the ext2 write's floor prices them); at
// the end the buffer loaded from the run's record, the bio's error and
// quiet tests and its completion called through its pointer with the
// up-to-date bit (9); and its share of the run's bio, the descriptor and
// the 64 copies (1094 / 65 = 16: block_bench's floor for a bio from its
// submission to its end that merges with nothing 936, the bio and its
// vector array from their slabs and back 119, as the read's floor prices
// its 31-page bio, the run's record from kmalloc and back 39, the kmalloc
// pair's floor without its direct calls 7). The buffer is marked up to date and unlocked (16: two
// atomic updates 8, the bit's queue found by hashing the word's address 6,
// as the JFFS2 create floor prices it, and its waiters tested 2); the wait finds it unlocked (3). Handing it to the checkpoint settles its copies (4: two
// loads and tests), takes it off the older transaction's checkpoint list it
// is still on, each round logging the same blocks (13: its checkpoint
// transaction loaded and tested 3, the unlink 6, the link cleared 1, that
// transaction's two lists tested empty 3), all under its state bit lock
// (12: set and cleared atomically), tests its freed bit and the journal's
// abort (5), links it on the checkpoint list (8) and refiles it for
// write-back (32: the unlink 6, the dirty bit set atomically 6, the page
// and its mapping marked dirty 20). The sweep of the
// checkpoint lists as the commit starts passes each of the older
// transaction's buffers, which belongs to the new one (20: its state bit
// tried and let go atomically 12, its list kind tested 3, the step to the
// next and the end test 5). The commit's four loops over the blocks take
// their own steps: the logging loop loads the metadata list's head and tests
// it, tests the journal's abort and whether a descriptor is open, bounds the
// batch by its size, the list emptied and the descriptor's space, and puts
// the copy in the batch and counts it (15: 2, 3, 2, 6, 2); the submission
// loads each buffer of the batch against its count and steps (3); the wait for the
// copies loads the last heads of the I/O and the shadow lists, tests for a
// reschedule due and the copy up to date, clears the copy's logged mark and
// checks its references before it goes back (18: 4, 3, 2, an atomic update
// 6, the count loaded, compared and branched on 3); and the handing to the
// checkpoint loads the forget list's head and tests it, checks the buffer's
// transaction is the committed or the running one, tests its next
// transaction for the refiling and a reschedule due (11: 2, 4, 2, 3). The
// slab pair above is the slot's fast path, but a commit holds its 64
// records at once, more than a slab holds: 34 records of 120 bytes (the
// buffer head's and the journal head's fields) in a 4 KiB slab. So each
// commit the cache's slot runs out and takes a new slab, and at most a
// slab's worth goes back to the slot's slab: the rest goes back to one that
// is no longer current, which empties and, not being current, is returned
// (1266 / 64 = 19: at least 30 records take the slow free, 30 x 27 = 810,
// each the slab lock taken and let go, its bit set and cleared
// atomically with the old bit tested 14, the debug bit tested 2, the object
// pushed on the slab's list 5, the head loaded, the slot's offset loaded and
// scaled, the link and the head stored, in-use lowered in place 3 and the
// frozen, empty and full tests 6, less the slot's push 3; and once a
// commit the slow allocation, 320 and a free pointer for each of the 34
// slots, 456: the flags masked 2, the slot's slab locked and let go 14,
// its list found empty 2, the slab released from the slot, the slot's list found
// empty, the slot's slab cleared, the frozen bit cleared, in-use and the
// list tested, 9, the partial count tested 2; the new slab's page from the
// page allocator and back when the slab is returned 120, the page
// allocator's floor for an order-0 pair, the order's object count 2, the
// zone's slab counter 4, the cache's slab and object counts, two atomic
// updates 12, the cache pointer and the slab flag 4, each slot's free
// pointer, the next slot's address made and stored with the loop's step, 4
// a slot, 34 x 4 = 136, the last one null 1, the list and
// in-use set 3; the slab locked and frozen 16, made the slot's 1, its list
// taken and tested 3, the debug bit tested 2, the slot's list made the
// second object 3, in-use made the count and the slab's list cleared 4, the
// slot's node 1; the first slow free, to the full slab, adds it at the tail
// of the partial list 47, the node's list lock, a checked spin lock 38 as
// the state lock, the link 6 and the count 3, and the last, finding it
// empty, unlinks it there 47 and discards it, the cache's two counts 12,
// the zone's counter 4, the slab flag cleared 3 and the map count set back
// 2). The 64 blocks share
// the commit's own steps
// (3211 / 64 = 50): the descriptor block 390, taken as the journal device's
// buffer of its log block, given its journal head, filed and written as a
// logged block is, the first of the run (the log block 40, the device's
// buffer 131, the journal head 62, the list change 59, its lock, clean and
// up-to-date marks 12, its place in the run 67, as a copy's above, the
// buffer's end 16, the wait 3); the device's buffer, which a
// log that has gone round finds in the device's cache, as the warm-up leaves
// it: the tree lookup with the speculative page reference and its release
// 45, as the cached read's floor prices it, the page's four 1 KiB heads
// walked to the block's 16, its reference taken and dropped 12, the buffer
// locked and unlocked with its waiter test 22 (the bit's queue found 6),
// zeroed a 32-byte cache line at
// a time 32 and marked up to date 4; the commit block 1401, as the
// descriptor, but that its write is a bio and a request of its own behind
// the barrier (its bio made and given back 159, as submit_bh makes it: the
// preconditions tested on the state word and the completion handler 6, the
// ordered bit with the write bit 3, the requested bit set atomically and
// its old value tested with the write bit 8; the bio taken from the common
// set's memory pool over its slab cache and given back, 79 as block_bench
// prices the request's (the pool's wrappers 40 and the slab pair 39); its
// fields made 17, as the direct-I/O read's bio; the sector as the block
// number times the size in sectors in 64 bits 5; the device, the segment's
// page, length and offset masked, the segment count, the size, the
// completion and the private word 10; the extra reference taken and dropped
// around the submission 12, two atomic updates, and the not-supported bit
// tested 2; at the end the bio's error and quiet tests 4, the buffer's
// handler called through its pointer with the up-to-date bit 4, the bio's
// last reference dropped 6 and its release called through its pointer 3;
// its request from submission to end 931, block_bench's floor for a 4 KB
// bio from submit_bio to bio_endio 936 without its submitter's callback 5,
// which here is submit_bh's end); and the
// thread woken for the commit and the waiter woken after it, 1420, two of
// sched_bench's hand-over, a wake-up plus switch on the time-base clock, 710.
// The round's lock pairs and wait queues beside them, each a checked pair
// at 38 as the handle's state lock, or 41 for a wait queue's lock with the
// interrupt state (550 / 64 = 8: the commit's state lock as it locks the
// transaction 38, the handle lock over its open handles 38, the list lock
// over the checkpoint sweep 38, the locked-transaction queue's lock as it
// is woken 41, the state and list locks the handing to the checkpoint
// takes for the finish 76, the done-commit queue's lock as its waiter is
// woken 41, 272; the request: its state lock 38 and the commit-request
// queue's lock as the thread is woken 41, the wait's state lock before and
// after its sleep 76, its wake of the commit-request queue 41 and its entry
// put on the done-commit queue under that queue's lock 41, 237; the
// thread's entry put on the commit-request queue under its lock 41; left
// out before).
//
// As built, some 760 a block: the journal's own steps some 590 (the
// commit's loops, with the log copy made in line, the tag, the atomic bit
// updates and the list changes, some 550, of which the record's fields
// checked as it goes back some 20, the batch's log blocks taken as one
// run, its copies made in one hold of the list lock and those whose writes
// have ended moved in another, the state locks tried inside them; the
// checkpoint sweep some 25; the refiling for
// write-back 28); the buffer locked, cleaned, marked up to date and
// requested by one update of its state word and added to the run's bio
// some 45, in the room the run was opened with, by bio_append_known; the
// run's end, each buffer's completion made in
// line and its unlock some 20; and the work the 64 blocks share (the
// descriptor, the commit block and its request, the thread's two wake-ups
// and switches) some 100 a block. Runs part where the log wraps or a bio
// is full. The
// revoke tables' chains are walked only when a table holds records. The log
// device's queue is started before the first wait, so a device that completes
// at once ends the writes before the commit sleeps and their unlocks wake
// nobody.
#include <asm/time.h>

#include "jbd_fixture.h"

#include <fs/jbd/jbd_internal.h>
#include <xumel/err.h>

static const int HANDLES = 512;

static void jbd_handle_bench(xtest *t) {
    jbd_rig r(jbd_1k);
    XT_ASSERT(t, r.ok);
    XT_ASSERT(t, r.load() == 0);
    r.j->j_commit_period = 1000000;
    journal_handle *h = journal_start(r.j, 1);
    XT_ASSERT(t, !IS_ERR(h));
    XT_ASSERT(t, jbd_write_block(h, r, 5, 5) == 0);
    XT_ASSERT(t, journal_stop(h) == 0);
    buffer_head *bh = __getblk(r.fs.bdev(), 5, r.g.bs);
    u64 t0 = get_tb();
    for (int i = 0; i < HANDLES; i++) {
        h = journal_start(r.j, 1);
        journal_get_write_access(h, bh);
        journal_dirty_metadata(h, bh);
        journal_stop(h);
    }
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, r.j->j_open_txn->t_nr_meta, 1);
    XT_EXPECT_EQ(t, r.j->j_open_txn->t_handle_count, HANDLES + 1);
    
    xtest_bench("journal handle: start, write access, dirty, stop, buffer in it", t1 - t0,
                HANDLES, 322);
    __brelse(bh);
}

static void jbd_commit_bench(xtest *t) {
    jbd_rig r(jbd_1k, ORD_DRAIN_FLUSH, false);
    XT_ASSERT(t, r.ok);
    XT_ASSERT(t, r.load() == 0);
    r.j->j_state_bits &= ~JF_BARRIER;
    r.j->j_commit_period = 1000000;
    // A log that has gone round finds its blocks' buffers in the device's
    // cache, as the descriptor and the commit block are taken; the warm-up
    // sets them so, and a commit sets the superblock and the other caches.
    for (u32 b = r.j->j_area_first; b < r.j->j_area_end; b++) {
        buffer_head *lb = __getblk(r.j->j_bdev, b, r.g.bs);
        XT_ASSERT(t, lb);
        __brelse(lb);
    }
    journal_handle *h = journal_start(r.j, 1);
    XT_ASSERT(t, !IS_ERR(h));
    XT_ASSERT(t, jbd_write_block(h, r, 1, 1) == 0);
    h->h_flags |= H_SYNC;
    XT_ASSERT(t, journal_stop(h) == 0);
    // From here the disks move no data: the path is the journal's.
    r.jd.d.cfg.no_data = r.fs.d.cfg.no_data = true;
    // The best of eight rounds: a round that a tick's softirq work falls
    // in counts some 40 more a block.
    u64 best = ~0ull;
    for (int round = 0; round < 8; round++) {
        h = journal_start(r.j, 64);
        XT_ASSERT(t, !IS_ERR(h));
        for (u32 b = 0; b < 64; b++)
            XT_ASSERT(t, jbd_write_block(h, r, 100 + b, round * 64 + b) == 0);
        u32 tid = h->h_txn->t_seq;
        XT_ASSERT(t, journal_stop(h) == 0);
        u64 t0 = get_tb();
        log_start_commit(r.j, tid);
        XT_ASSERT(t, log_wait_commit(r.j, tid) == 0);
        u64 ticks = get_tb() - t0;
        if (ticks < best)
            best = ticks;
    }
    xtest_bench("journal commit of 64 metadata blocks, a block", best, 64, 509);
}

XTEST_SUITE(jbd_bench, XTEST_CASE(jbd_handle_bench), XTEST_CASE(jbd_commit_bench));
