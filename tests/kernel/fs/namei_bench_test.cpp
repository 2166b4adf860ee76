// The cost of stat64(2) of a three-component cached path, "/a/b/c" from a
// root of its own on ramfs: the name copy, the walk through the dentry
// cache without a directory or global lock, the attributes and their copy.
//
// Floor 707: the name copy into a "names_cache" buffer and its return
// (67: the buffer from its slab cache and back at the kmalloc pair's floor
// without its size-class search and without kfree's slab-bit test and cache
// load, as kmem_cache_free is given its cache, 30; the path's seven bytes and its end
// from the caller two words at a time, each loaded, stored, tested for a
// zero byte and stepped, 2 x 12 = 24; the copy's bounds, the caller's limit
// and the room tested, and its result tested for a fault and for a name
// too long, 10; the buffer tested for an error, 3; the argument said 120
// with no breakdown); the root under the context's read lock (40); the walk's two
// paths, root and current place, each its mount and its dentry referenced
// and let go, eight reference operations at 8 each (64: a count's atomic
// update in its reservation loop, lwarx, the add or the last-reference
// test, stwcx. and the branch, 4 to 6, the pointer's null test 2; the
// argument priced each a call and return, 2, which a direct call is not;
// the start kept for a stale retry is the root here, whose
// reference the walk holds to its end, so it takes none of its own, where
// the sum counted four more operations); for each of
// the three components (3 x (13 + 10 + 87 + 10 + 3) = 369: the search
// permission 13, the directory's operations loaded and their permission
// slot loaded and tested 4, the caller's fsuid from its credentials 2, the
// owner loaded and compared 3, the mode loaded, shifted to the owner's bits
// and its search bit tested 4; the hash in the scan 10; the lock-free
// lookup with its d_lock confirmation 87, the parent's hash operation
// looked for 3, the bucket by the table's rule 17 (the parent's address
// shifted and mixed with a constant 3 and added to the hash 1, folded by a
// constant and the table's shift 4, masked 1, the table's base, shift and
// mask loaded through one address 4, the index scaled and the chain's head
// loaded and tested 4), the candidate's hash and parent loaded and compared
// 6, the d_lock taken and released as a checked spin lock pair 38, the
// confirmation under it 16 (the parent again 3, the unhashed flag 3, the
// parent's compare operation looked for 3, the length 3, the byte 4), the
// reference taken by reservation 4 and the entry's revalidate operation
// looked for 3; the move to the child 10, the parent's reference let go by
// its reservation loop with the last-reference test 6, the walk's mount
// compared with the entry's 3 and the entry stored as the walk's place 1,
// the child's reference being the lookup's; the entry's inode tested for
// none 3; the argument said 160 with no breakdown, the permission 30, the
// lookup 100 and the move 20, the child's reference counted a second
// time); the components' ends (22: each told from a separator or the
// path's end and tested for a dot, 3 x 4 = 12, and the first two's
// separators skipped with the byte after each tested for the path's end,
// 2 x 5 = 10); the first two components' inodes tested for a lookup
// operation, as a directory's must be (2 x 4 = 8: the operations and the
// slot loaded and tested); each component's result tested
// for a mount on it and for a link to follow, a flag load and a masked test
// each (3 x 8 = 24); the attributes, through the inode operations' slot
// (8: the inode, its operations and the slot loaded 3, the slot tested and
// branched on 2, the move to CTR, the branch and the return 3; the file
// system's attributes call the generic fill directly, so they keep no
// frame), the record filled from the inode (45: the number 3, the device
// through the super block 3, mode, links, owner, group and special device
// 10, the 64-bit size 4, the three times 12, the block size made from its
// bits, tested against 32, shifted and picked 6, the blocks from the
// mapping's page count shifted into 64 bits 6, a zero register 1), the
// 104-byte user record stored from it field by field after one test of the
// user range, a fault taken by the stores' fix-ups (56: the two devices
// each loaded 1, encoded by a copy and two rotate-and-inserts of its major
// and its minor's high bits 3 and stored as a 64-bit word 2, 2 x 6 = 12,
// the number 4, mode, links, owner and group 8, the padding 3, the size 4,
// the block size 2, the blocks 4, the times 12, the unused words 2, a zero
// register 1, the range's end made and compared with the limit 4), and the
// two results tested (4); the argument said 200 for these with no
// breakdown, and then 62, the encoding at 6 and a device at 9 for the 8 it
// named.
#include <asm/time.h>
#include <xumel/namei.h>
#include <tests/kernel/framework/xtest.h>

#include "fs_fixture.h"

static const int STATS = 1024;

static void stat_three_components_bench(xtest *t) {
    ns_scratch s;
    XT_ASSERT(t, s.setup() == 0);
    XT_ASSERT(t, sys_mkdir(s.at("a"), 0755) == 0 && sys_mkdir(s.at("a/b"), 0755) == 0);
    XT_ASSERT(t, vfs_make_file(s.at("a/b/c")) == 0);
    path root;
    XT_ASSERT(t, kern_path(s.base, 0, &root) == 0);
    s.ctx.enter(root.mnt);
    path_put(&root);
    static u8 st[104];
    long bad = sys_stat64("/a/b/c", st); // warms the caches
    u64 t0 = get_tb();
    for (int i = 0; i < STATS; i++)
        bad |= sys_stat64("/a/b/c", st);
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, bad, 0L);
    xtest_bench("stat64(2) of a three-component cached path", t1 - t0, STATS, 707);
}

XTEST_SUITE(fs_namei_bench, XTEST_CASE(stat_three_components_bench));
