// The cost of stat64(2) of a three-component cached path, "/a/b/c" from a
// root of its own on ramfs: the name copy, the walk through the dentry
// cache without a directory or global lock, the attributes and their copy.
//
// Floor 878: the name copy into a "names_cache" buffer and its return
// (70: the buffer from its slab cache and back at the kmalloc pair's floor
// without its size-class search, 33; the path's seven bytes and its end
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
// the three components (3 x (30 + 10 + 100 + 20) = 480: the search
// permission 30, the hash in the scan 10, the lock-free lookup with its
// d_lock confirmation 100, and the move to the child, its reference taken
// and the parent's let go at 10 each, 20); each component's result tested
// for a mount on it and for a link to follow, a flag load and a masked test
// each (3 x 8 = 24); the attributes, the 104-byte record and its copy
// (200).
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
    xtest_bench("stat64(2) of a three-component cached path", t1 - t0, STATS, 878);
}

XTEST_SUITE(fs_namei_bench, XTEST_CASE(stat_three_components_bench));
