// Mount propagation: peers of a shared mount receive each other's mounts
// and unmounts, slaves receive without sending, private mounts neither,
// unbindable mounts stay out of binds; the group ids, the hand-over of
// slaves, peers that see another part of the file system, and the busy
// test of an unmount that propagates.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/mnt_namespace.h>
#include <xumel/namei.h>
#include <xumel/string.h>

#include "fs_fixture.h"

static long mnt(const char *dev, const char *dir, const char *type, unsigned long flags) {
    return sys_mount(dev, dir, type, flags, nullptr);
}

// The mount whose root the path names (no reference kept).
static vfsmount *mount_at(const char *p) {
    path pp;
    if (kern_path(p, 0, &pp))
        return nullptr;
    vfsmount *m = pp.mnt;
    path_put(&pp);
    return m;
}

// Two trees a and b, made peers by a bind of a shared a; each mkdirs the
// directory names given (before the bind, so b sees them too).
static bool make_peers(ns_scratch &s, const char *const *dirs, int n) {
    if (sys_mkdir(s.at("a"), 0755) || sys_mkdir(s.at("b"), 0755))
        return false;
    if (mnt("pa", s.at("a"), "ramfs", 0) || mnt("", s.at("a"), nullptr, MS_SHARED))
        return false;
    static char sub[64];
    for (int i = 0; i < n; i++) {
        snprintf(sub, sizeof(sub), "a/%s", dirs[i]);
        if (sys_mkdir(s.at(sub), 0755))
            return false;
    }
    return mnt(s.at("a"), s.at("b"), nullptr, MS_BIND) == 0;
}

// shared, slave and private: what a mount or unmount under one side does to
// the other.
static void pnode_types(xtest *t) {
    run_in_thread([&]() {
        static const char *const dirs[] = { "x", "y", "z" };
        struct {
            const char *type;
            unsigned long b_flag; // b's type after the bind
            bool a_to_b, b_to_a;
        } cases[] = {
            { "shared", 0, true, true },
            { "slave", MS_SLAVE, true, false },
            { "private", MS_PRIVATE, false, false },
        };
        for (auto &c : cases) {
            ns_scratch s;
            XT_ASSERT(t, s.setup() == 0);
            XT_ASSERT(t, make_peers(s, dirs, 3));
            if (c.b_flag)
                XT_ASSERT(t, mnt("", s.at("b"), nullptr, c.b_flag) == 0);
            XT_ASSERT(t, mnt("under-a", s.at("a/x"), "ramfs", 0) == 0);
            XT_ASSERT(t, vfs_make_file(s.at("a/x/from-a")) == 0);
            XT_ASSERT(t, mnt("under-b", s.at("b/y"), "ramfs", 0) == 0);
            XT_ASSERT(t, vfs_make_file(s.at("b/y/from-b")) == 0);
            bool got_ab = vfs_exists(s.at("b/x/from-a")), got_ba = vfs_exists(s.at("a/y/from-b"));
            if (got_ab != c.a_to_b || got_ba != c.b_to_a)
                xtest_fail(t, __FILE__, __LINE__, "%s: a->b %d, b->a %d", c.type, got_ab, got_ba);
            // Unmounts go where the mounts went.
            XT_EXPECT_EQ(t, sys_umount(s.at("a/x")), 0L);
            XT_EXPECT(t, !vfs_exists(s.at("b/x/from-a")));
            XT_EXPECT_EQ(t, sys_umount(s.at("b/y")), 0L);
            XT_EXPECT(t, !vfs_exists(s.at("a/y/from-b")));
            // A propagated mount alone stays where it is when only its copy
            // went away, and the type seen by mountinfo.
            vfsmount *b = mount_at(s.at("b"));
            XT_ASSERT(t, b);
            XT_EXPECT_EQ(t, (b->mnt_flags & MNT_SHARED) != 0, c.b_flag == 0);
            XT_EXPECT_EQ(t, b->mnt_master != nullptr, c.b_flag == MS_SLAVE);
        }
    });
}

// An unbindable mount is skipped by a recursive bind of its parent and
// becomes private; a type of two flags together acts as private.
static void pnode_unbindable_and_mixed(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        static const char *const dirs[] = { "p", "q", "mix" };
        for (const char *d : dirs)
            XT_ASSERT(t, sys_mkdir(s.at(d), 0755) == 0);
        XT_ASSERT(t, mnt("p", s.at("p"), "ramfs", 0) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("p/u"), 0755) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("p/k"), 0755) == 0);
        XT_ASSERT(t, mnt("u", s.at("p/u"), "ramfs", 0) == 0);
        XT_ASSERT(t, mnt("k", s.at("p/k"), "ramfs", 0) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("p/u/f")) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("p/k/f")) == 0);
        XT_ASSERT(t, mnt("", s.at("p/u"), nullptr, MS_UNBINDABLE) == 0);
        XT_EXPECT_EQ(t, mnt(s.at("p"), s.at("q"), nullptr, MS_BIND | MS_REC), 0L);
        XT_EXPECT(t, vfs_exists(s.at("q/k/f")) && !vfs_exists(s.at("q/u/f")));
        XT_EXPECT_EQ(t, mnt(s.at("p/u"), s.at("q"), nullptr, MS_BIND), (long)-EINVAL);

        XT_ASSERT(t, mnt("mix", s.at("mix"), "ramfs", 0) == 0);
        XT_ASSERT(t, mnt("", s.at("mix"), nullptr, MS_SHARED) == 0);
        vfsmount *m = mount_at(s.at("mix"));
        XT_ASSERT(t, m && (m->mnt_flags & MNT_SHARED) && m->mnt_group_id > 0);
        XT_EXPECT_EQ(t, mnt("", s.at("mix"), nullptr, MS_SHARED | MS_SLAVE), 0L);
        XT_EXPECT(t, !(m->mnt_flags & (MNT_SHARED | MNT_UNBINDABLE)));
        XT_EXPECT(t, !m->mnt_master && m->mnt_group_id == 0);
        // Recursive: every mount below changes too.
        XT_EXPECT_EQ(t, mnt("", s.at("p"), nullptr, MS_SHARED | MS_REC), 0L);
        XT_EXPECT(t, mount_at(s.at("p/u"))->mnt_flags & MNT_SHARED);
        XT_EXPECT(t, mount_at(s.at("p/k"))->mnt_flags & MNT_SHARED);
    });
}

// Group ids start at 1 and the lowest free one is reused; a slave whose
// group goes away is handed to the group's other peers, or set free.
static void pnode_groups_and_slaves(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        static const char *const none[] = { nullptr };
        XT_ASSERT(t, make_peers(s, none, 0));
        XT_ASSERT(t, sys_mkdir(s.at("c"), 0755) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("lone"), 0755) == 0);
        XT_ASSERT(t, mnt(s.at("b"), s.at("c"), nullptr, MS_BIND) == 0);
        XT_ASSERT(t, mnt("", s.at("c"), nullptr, MS_SLAVE) == 0);
        vfsmount *a = mount_at(s.at("a")), *b = mount_at(s.at("b")), *c = mount_at(s.at("c"));
        XT_ASSERT(t, a && b && c);
        int group = a->mnt_group_id;
        XT_EXPECT(t, group > 0 && b->mnt_group_id == group);
        XT_EXPECT(t, c->mnt_master == b || c->mnt_master == a);

        // b leaves the group: it and its slave c now receive from a.
        XT_EXPECT_EQ(t, mnt("", s.at("b"), nullptr, MS_SLAVE), 0L);
        XT_EXPECT(t, b->mnt_master == a && c->mnt_master == a);
        XT_EXPECT(t, !(b->mnt_flags & MNT_SHARED) && b->mnt_group_id == 0);
        // a alone becomes private: its group id is free again, its slaves
        // are set free.
        XT_EXPECT_EQ(t, mnt("", s.at("a"), nullptr, MS_PRIVATE), 0L);
        XT_EXPECT(t, !b->mnt_master && !c->mnt_master && a->mnt_group_id == 0);
        XT_ASSERT(t, mnt("lone", s.at("lone"), "ramfs", 0) == 0);
        XT_ASSERT(t, mnt("", s.at("lone"), nullptr, MS_SHARED) == 0);
        XT_EXPECT_EQ(t, mount_at(s.at("lone"))->mnt_group_id, group);
    });
}

// A peer that sees another part of the file system gets no copy; a copy in
// use makes the unmount busy.
static void pnode_roots_and_busy(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        static const char *const dirs[] = { "d1", "d2", "d1/y" };
        XT_ASSERT(t, make_peers(s, dirs, 3));
        // c is a peer of a that shows only a's d1.
        XT_ASSERT(t, sys_mkdir(s.at("c"), 0755) == 0);
        XT_ASSERT(t, mnt(s.at("a/d1"), s.at("c"), nullptr, MS_BIND) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("a/d2/x"), 0755) == 0);
        XT_ASSERT(t, mnt("outside", s.at("a/d2/x"), "ramfs", 0) == 0);
        XT_ASSERT(t, mnt("inside", s.at("a/d1/y"), "ramfs", 0) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("a/d1/y/f")) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("a/d2/x/g")) == 0);
        XT_EXPECT(t, vfs_exists(s.at("c/y/f")) && vfs_exists(s.at("b/d1/y/f")));
        XT_EXPECT(t, vfs_exists(s.at("b/d2/x/g")));
        // c shows only what is below d1: one mount.
        vfsmount *c = mount_at(s.at("c"));
        XT_ASSERT(t, c);
        int children = 0;
        vfsmount *m;
        list_for_each_entry(m, &c->mnt_mounts, mnt_child)
            children++;
        XT_EXPECT_EQ(t, children, 1);

        // The copy under b is in use: unmounting a's is refused.
        long fd = sys_open(s.at("b/d1/y/f"), O_RDONLY, 0);
        XT_ASSERT(t, fd >= 0);
        XT_EXPECT_EQ(t, sys_umount(s.at("a/d1/y")), (long)-EBUSY);
        XT_EXPECT(t, vfs_exists(s.at("c/y/f")));
        sys_close((unsigned)fd);
        XT_EXPECT_EQ(t, sys_umount(s.at("a/d1/y")), 0L);
        XT_EXPECT(t, !vfs_exists(s.at("c/y/f")) && !vfs_exists(s.at("b/d1/y/f")));
    });
}

XTEST_SUITE(fs_pnode, XTEST_CASE(pnode_types), XTEST_CASE(pnode_unbindable_and_mixed),
            XTEST_CASE(pnode_groups_and_slaves), XTEST_CASE(pnode_roots_and_busy));
