// The cost of an uncontended lock and unlock on a ramfs file nobody else
// locks, through an unshared descriptor table: a whole-file flock pair and
// a POSIX write lock of the whole file set and cleared with F_SETLK.
//
// A lock record from its cache and back costs the slab benchmark's pair
// without the size-class lookup: 48 - 6 = 42. The one pointer each call
// must follow is the file's own lock operation, which ramfs leaves empty:
// the operations table and the slot loaded, compared and branched on (4).
// Every other function is called directly and takes nothing: the compiler
// could put it in line, with no frame.
//
// Floor 304 for the flock pair. The lock: the descriptor lookup on an
// unshared table (12), the operation decoded with the non-blocking bit
// and the open-mode test (8), the request record (42) with its file, pid,
// owner, flags, type, 64-bit range, wait queue and list heads filled
// (20), the new record (42) and the request copied into it (15), the lock
// lists' exclusion: the preemption count raised and lowered with the
// reschedule test (8), the walk of the inode's empty flock locks (3) and
// the conflict scan over them (3), the grant: the link at the end of the
// inode's locks (6), at the head of the granted list (6) and the pid
// reference taken atomically (6), and the empty flock operation (4). The
// unlock: the descriptor lookup (12), the
// operation decoded (6), the request record (42) filled (20), the
// exclusion (8), the walk that finds the file's lock by file and type (6),
// the deletion: the unlink from both lists (2 x 6 = 12), the asynchronous
// notification test (3), the pid reference dropped with its zero test (7)
// and the empty waiter list tested (3), the yield test after a deletion
// (6) and the empty flock operation (4).
//
// Floor 491 for the F_SETLK pair. The lock: the descriptor lookup (12),
// the command dispatch (8), the request record (42), the 32-byte user
// record copied in (20), the mandatory-locking test of the mode bits and
// the mount (5), the conversion: whence, start and the end for a zero
// length with their checks in 64-bit arithmetic on this 32-bit core (25)
// and the owner, pid, file, flags and list heads filled (20), the type
// against the open mode (4), the two spare records taken before the scans
// (2 x 42 = 84, one of them given back at the end), the exclusion (8),
// the conflict scan over the empty list (3), the walk to the owner's
// locks (4), the grant: the request copied into a spare (15), the two
// links (2 x 6 = 12) and the pid reference (6), the check for a close
// that raced with the call, which a granted lock needs: the descriptor
// table's lock taken and released (31: the lock with its checks 17, the
// release with its checks 14, as the scheduler's benchmark argues the
// pair) and the descriptor read again and compared with the file (5),
// and the empty lock operation (4). The unlock of
// the whole file, which takes no spares: the descriptor lookup (12), the
// dispatch (8), the request record (42), the copy in (20), the mandatory
// test (5), the conversion (25) and the fill (20), the type test (2), the
// exclusion (8), the walk that finds the owner's lock and compares its
// type and 64-bit range (12), the deletion: the two unlinks (2 x 6 = 12),
// the asynchronous notification test (3), the pid reference dropped (7)
// and the waiter list tested (3), and the empty lock operation (4).
//
// As built 603 for the F_SETLK pair: the fcntl call's own steps 299 for the
// two calls (the record's eight words loaded from one base under one fault
// fix-up and kept in registers, the 64-bit conversion and checks, the
// request's fields filled on the stack: a request that may not wait is
// never queued and takes no links or wait queue; the tests that send a
// lock on an inode without locks and a whole-file unlock their own ways;
// and the close-race check in line, which reads an unshared table again
// without its lock), the lock's posix_lock_alone 90 (the two spares, the
// guard, the copy into the spare, its links and pid), the whole-file
// unlock's walk to the owner's lock and its deletion 40, the deletion 49
// with the pid reference 18, the slab 68 (two spares taken, one given
// back, the deleted lock freed), the entry 24
// and the loop 13. As built 462 for the flock pair: sys_flock 169 (frame,
// lookup without a reference on the unshared table, decode and the
// request's fields), flock_lock_file_wait 181 (the
// spare, one guard across both walks, the copy and the links), the deletion
// 49 with the pid reference 18, the slab 34 and the loop 11.
#include <asm/time.h>
#include <xumel/fcntl.h>
#include <xumel/filelock.h>
#include <tests/kernel/framework/xtest.h>

#include "fs_fixture.h"

static const int PAIRS = 1024;

static void flock_pair_bench(xtest *t) {
    fd0_file_fixture x;
    XT_ASSERT(t, x.setup());
    XT_ASSERT(t, sys_flock(0, LOCK_EX) == 0 && sys_flock(0, LOCK_UN) == 0);
    long bad = 0;
    u64 t0 = get_tb();
    for (int i = 0; i < PAIRS; i++) {
        bad |= sys_flock(0, LOCK_EX);
        bad |= sys_flock(0, LOCK_UN);
    }
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, bad, 0L);
    xtest_bench("flock LOCK_EX and LOCK_UN, uncontended", t1 - t0, PAIRS, 304);
}

static void setlk_pair_bench(xtest *t) {
    fd0_file_fixture x;
    XT_ASSERT(t, x.setup());
    static flock64 lock = { .l_type = F_WRLCK, .l_whence = SEEK_SET };
    static flock64 unlock = { .l_type = F_UNLCK, .l_whence = SEEK_SET };
    XT_ASSERT(t, sys_fcntl64(0, F_SETLK64, (unsigned long)&lock) == 0);
    XT_ASSERT(t, sys_fcntl64(0, F_SETLK64, (unsigned long)&unlock) == 0);
    long bad = 0;
    u64 t0 = get_tb();
    for (int i = 0; i < PAIRS; i++) {
        bad |= sys_fcntl64(0, F_SETLK64, (unsigned long)&lock);
        bad |= sys_fcntl64(0, F_SETLK64, (unsigned long)&unlock);
    }
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, bad, 0L);
    xtest_bench("fcntl F_SETLK64 write lock and unlock, uncontended", t1 - t0, PAIRS, 491);
}

XTEST_SUITE(fs_locks_bench, XTEST_CASE(flock_pair_bench), XTEST_CASE(setlk_pair_bench));
