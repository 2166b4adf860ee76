// The mount tree through the mount calls: new, bind, recursive bind, move,
// remount, expiry, lazy and busy unmounts, pivot_root; bad requests that
// change nothing; the mountinfo, mounts and mountstats texts; namespace
// copies and their installation.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/mnt_namespace.h>
#include <xumel/namei.h>
#include <xumel/nsproxy.h>
#include <xumel/string.h>

#include "fs_fixture.h"
#include <fs/fs_internal.h>

static mnt_ns *my_ns() { return current->ns_set->mnt_ns; }

// The text of a listing of ns as a reader with the given root sees it.
static const char *listing(const seq_iter_ops *op, char *buf, size_t size, mnt_ns *ns = nullptr,
                           const path *root = nullptr) {
    static proc_mounts p;
    memset(&p, 0, sizeof(p));
    seq_buffer_init(&p.m, buf, size - 1);
    p.ns = ns ? ns : my_ns();
    p.root = root ? *root : fs_root_now(current->fs);
    loff_t pos = 0;
    void *v = op->start(&p.m, &pos);
    while (v && !IS_ERR(v)) {
        size_t before = p.m.count;
        if (op->show(&p.m, v) > 0)
            p.m.count = before;
        v = op->next(&p.m, v, &pos);
    }
    op->stop(&p.m, v);
    buf[p.m.count] = 0;
    return buf;
}

static int count_lines(const char *s) {
    int n = 0;
    for (; *s; s++)
        n += *s == '\n';
    return n;
}

static long mnt(const char *dev, const char *dir, const char *type, unsigned long flags) {
    return sys_mount(dev, dir, type, flags, nullptr);
}

// Each request of mount and umount2 in turn, on one tree.
static void ns_mount_decisions(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        static const char *const dirs[] = { "a", "b", "c", "d" };
        for (const char *d : dirs)
            XT_ASSERT(t, sys_mkdir(s.at(d), 0755) == 0);
        XT_ASSERT(t, mnt("src", s.at("a"), "ramfs", 0) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("a/f")) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("a/sub"), 0755) == 0);
        XT_ASSERT(t, mnt("sub", s.at("a/sub"), "ramfs", 0) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("a/sub/g")) == 0);

        // Bind: the same files, without what is mounted below; recursive
        // bind takes the submounts along; a move takes the whole tree.
        XT_EXPECT_EQ(t, mnt(s.at("a"), s.at("b"), nullptr, MS_BIND), 0L);
        XT_EXPECT(t, vfs_exists(s.at("b/f")) && !vfs_exists(s.at("b/sub/g")));
        XT_EXPECT_EQ(t, mnt(s.at("a"), s.at("c"), nullptr, MS_BIND | MS_REC), 0L);
        XT_EXPECT(t, vfs_exists(s.at("c/sub/g")));
        XT_EXPECT_EQ(t, mnt(s.at("c"), s.at("d"), nullptr, MS_MOVE), 0L);
        XT_EXPECT(t, vfs_exists(s.at("d/sub/g")) && !vfs_exists(s.at("c/f")));

        // A bind mount made read-only: refused while a writer is open on it,
        // then writes through it fail and the other mount stays writable.
        long w = sys_open(s.at("b/f"), O_RDWR, 0);
        XT_ASSERT(t, w >= 0);
        XT_EXPECT_EQ(t, mnt("", s.at("b"), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), (long)-EBUSY);
        XT_EXPECT_EQ(t, sys_write((unsigned)w, "x", 1), 1L);
        sys_close((unsigned)w);
        XT_EXPECT_EQ(t, mnt("", s.at("b"), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0L);
        XT_EXPECT_EQ(t, sys_open(s.at("b/f"), O_WRONLY, 0), (long)-EROFS);
        XT_EXPECT_EQ(t, sys_access(s.at("a/f"), 2), 0L);
        XT_EXPECT_EQ(t, mnt("", s.at("b"), nullptr, MS_REMOUNT | MS_BIND), 0L);
        XT_EXPECT_EQ(t, sys_access(s.at("b/f"), 2), 0L);

        // Expiry: the first request marks, a use clears the mark, a second
        // request without use unmounts.
        XT_EXPECT_EQ(t, sys_umount2(s.at("a/sub"), MNT_EXPIRE), (long)-EAGAIN);
        XT_EXPECT(t, vfs_exists(s.at("a/sub/g")));
        XT_EXPECT_EQ(t, sys_umount2(s.at("a/sub"), MNT_EXPIRE), (long)-EAGAIN);
        XT_EXPECT_EQ(t, sys_umount2(s.at("a/sub"), MNT_EXPIRE | MNT_DETACH), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_umount2(s.at("a/sub"), MNT_EXPIRE), 0L);
        XT_EXPECT(t, !vfs_exists(s.at("a/sub/g")));

        // A busy mount: refused, then detached lazily and still usable by
        // its open file until that closes.
        long r = sys_open(s.at("d/sub/g"), O_RDONLY, 0);
        XT_ASSERT(t, r >= 0);
        XT_EXPECT_EQ(t, sys_umount(s.at("d/sub")), (long)-EBUSY);
        XT_EXPECT_EQ(t, sys_umount2(s.at("d/sub"), MNT_DETACH), 0L);
        XT_EXPECT(t, !vfs_exists(s.at("d/sub/g")));
        stat_record st;
        XT_EXPECT_EQ(t, vfs_fstat((unsigned)r, &st), 0);
        sys_close((unsigned)r);

        // Expiry with no-follow is a plain unmount.
        XT_EXPECT_EQ(t, sys_umount2(s.at("d"), MNT_EXPIRE | UMOUNT_NOFOLLOW), 0L);
        XT_EXPECT_EQ(t, sys_umount(s.at("b")), 0L);
        XT_EXPECT_EQ(t, sys_umount(s.at("a")), 0L);
        XT_EXPECT(t, !vfs_exists(s.at("a/f")));
    });
}

// Mounts stacked on one directory: a walk through it ends on the top one,
// and the one it passes keeps the references it had.
static void ns_stacked_walk(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, sys_mkdir(s.at("m"), 0755) == 0);
        XT_ASSERT(t, mnt("low", s.at("m"), "ramfs", 0) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("m/low")) == 0);
        path low;
        XT_ASSERT(t, kern_path(s.at("m"), 0, &low) == 0);
        XT_ASSERT(t, mnt("high", s.at("m"), "ramfs", 0) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("m/high")) == 0);
        int low_refs = atomic_read(&low.mnt->mnt_count);
        for (int i = 0; i < 3; i++) {
            path p;
            XT_ASSERT(t, kern_path(s.at("m/high"), 0, &p) == 0);
            XT_EXPECT(t, p.mnt != low.mnt);
            path_put(&p);
        }
        XT_EXPECT(t, !vfs_exists(s.at("m/low")));
        XT_EXPECT_EQ(t, atomic_read(&low.mnt->mnt_count), low_refs);
        path_put(&low);
        XT_EXPECT_EQ(t, sys_umount(s.at("m")), 0L);
        XT_EXPECT(t, vfs_exists(s.at("m/low")));
        XT_EXPECT_EQ(t, sys_umount(s.at("m")), 0L);
    });
}

// Bad requests are refused with their errors and leave the tree as it was.
static void ns_bad_requests(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        static const char *const dirs[] = { "a", "a/in", "u", "u/in", "shp", "shp/m", "t" };
        for (const char *d : dirs)
            XT_ASSERT(t, sys_mkdir(s.at(d), 0755) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("file")) == 0);
        XT_ASSERT(t, mnt("a", s.at("a"), "ramfs", 0) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("a/in"), 0755) == 0);
        XT_ASSERT(t, mnt("u", s.at("u"), "ramfs", 0) == 0);
        XT_ASSERT(t, mnt("", s.at("u"), nullptr, MS_UNBINDABLE) == 0);
        XT_ASSERT(t, mnt("shp", s.at("shp"), "ramfs", 0) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("shp/m"), 0755) == 0);
        XT_ASSERT(t, mnt("m", s.at("shp/m"), "ramfs", 0) == 0);
        XT_ASSERT(t, mnt("", s.at("shp"), nullptr, MS_SHARED) == 0);

        static char before[4096], after[4096];
        listing(&mountinfo_op, before, sizeof(before));
        struct {
            const char *what;
            long got, want;
        } cases[] = {
            { "flags with MS_NOUSER", mnt("x", s.at("t"), "ramfs", 0x80000000ul), -EINVAL },
            { "two propagation types", mnt("", s.at("a/in"), nullptr, MS_SHARED | MS_PRIVATE),
              -EINVAL },
            { "unregistered type", mnt("x", s.at("t"), "xt-never", 0), -ENODEV },
            { "unregistered type with a subtype", mnt("x", s.at("t"), "xt-never.sub", 0),
              -ENODEV },
            { "subtype of a type without them", mnt("x", s.at("t"), "ramfs.sub", 0), -ENODEV },
            { "no type", mnt("x", s.at("t"), nullptr, 0), -EINVAL },
            { "directory onto a file", mnt("x", s.at("file"), "ramfs", 0), -ENOTDIR },
            { "bind of an unbindable mount", mnt(s.at("u"), s.at("t"), nullptr, MS_BIND), -EINVAL },
            { "bind without a source", mnt(nullptr, s.at("t"), nullptr, MS_BIND), -EINVAL },
            { "bind of a missing source", mnt(s.at("none"), s.at("t"), nullptr, MS_BIND), -ENOENT },
            { "move under itself", mnt(s.at("a"), s.at("a/in"), nullptr, MS_MOVE), -ELOOP },
            { "move of a non-root", mnt(s.at("a/in"), s.at("t"), nullptr, MS_MOVE), -EINVAL },
            { "move off a shared parent", mnt(s.at("shp/m"), s.at("t"), nullptr, MS_MOVE),
              -EINVAL },
            { "remount of a non-root", mnt("", s.at("a/in"), nullptr, MS_REMOUNT), -EINVAL },
            { "missing directory", mnt("x", s.at("none"), "ramfs", 0), -ENOENT },
            { "umount2 flags", sys_umount2(s.at("a"), 0x10), -EINVAL },
            { "umount of a non-root", sys_umount(s.at("a/in")), -EINVAL },
            { "umount of no mount", sys_umount(s.at("t")), -EINVAL },
            { "expire and force", sys_umount2(s.at("a"), MNT_EXPIRE | MNT_FORCE), -EINVAL },
        };
        for (auto &c : cases)
            if (c.got != c.want)
                xtest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, c.got, c.want);
        listing(&mountinfo_op, after, sizeof(after));
        XT_EXPECT_STREQ(t, after, before);

        // The same file system stacked on its own root.
        XT_EXPECT_EQ(t, mnt(s.at("a"), s.at("a"), nullptr, MS_BIND), 0L); // a bind is allowed
        XT_EXPECT_EQ(t, sys_umount(s.at("a")), 0L);
        path a;
        XT_ASSERT(t, kern_path(s.at("a"), 0, &a) == 0);
        vfsmount *again = mnt_clone(a.mnt, a.mnt->mnt_root, 0);
        XT_ASSERT(t, again);
        XT_EXPECT_EQ(t, do_add_mount(again, &a, 0, nullptr), -EBUSY);
        path_put(&a);

        // The magic number in the upper half is dropped.
        XT_EXPECT_EQ(t, mnt("magic", s.at("t"), "ramfs", MS_MGC_VAL | MS_RDONLY), 0L);
        XT_EXPECT_EQ(t, sys_access(s.at("t"), 2), (long)-EROFS);
        XT_EXPECT_EQ(t, sys_umount(s.at("t")), 0L);

        // Without CAP_SYS_ADMIN.
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_EXPECT_EQ(t, mnt("x", s.at("t"), "ramfs", 0), (long)-EPERM);
        XT_EXPECT_EQ(t, sys_umount(s.at("a")), (long)-EPERM);
        XT_EXPECT_EQ(t, sys_pivot_root(s.at("a"), s.at("a/in")), (long)-EPERM);
        XT_EXPECT_EQ(t, mnt(s.at("a"), s.at("t"), nullptr, MS_BIND), (long)-EPERM);
    });
}

// Splits s at spaces into at most n fields, in place.
static int split(char *s, char **f, int n) {
    int k = 0;
    while (*s && k < n) {
        f[k++] = s;
        while (*s && *s != ' ')
            s++;
        if (*s)
            *s++ = 0;
    }
    return k;
}

// The line of buf whose field idx equals want, copied to line; false when
// none.
static bool find_line(const char *buf, int idx, const char *want, char *line, size_t size) {
    for (const char *p = buf; *p;) {
        const char *e = strchr(p, '\n');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        if (len < size) {
            memcpy(line, p, len);
            line[len] = 0;
            static char copy[512];
            strlcpy(copy, line, sizeof(copy));
            char *f[16];
            if (split(copy, f, 16) > idx && !strcmp(f[idx], want))
                return true;
        }
        p += len + (e ? 1 : 0);
    }
    return false;
}

// mountinfo of a built tree, field by field; the /proc/mounts and
// mountstats lines; a reader whose root lies below sees only what is under
// it.
static void ns_listing_texts(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        static const char *const dirs[] = { "m1", "m2", "m3", "sp ace" };
        for (const char *d : dirs)
            XT_ASSERT(t, sys_mkdir(s.at(d), 0755) == 0);
        XT_ASSERT(t, mnt("one", s.at("m1"), "ramfs", MS_NOSUID | MS_NODEV) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("m1/sub"), 0755) == 0);
        XT_ASSERT(t, mnt(s.at("m1/sub"), s.at("m2"), nullptr, MS_BIND) == 0);
        XT_ASSERT(t, mnt("", s.at("m1"), nullptr, MS_SHARED) == 0);
        XT_ASSERT(t, mnt(s.at("m1"), s.at("m3"), nullptr, MS_BIND) == 0);
        XT_ASSERT(t, mnt("", s.at("m3"), nullptr, MS_SLAVE) == 0);
        XT_ASSERT(t, mnt("dev name", s.at("sp ace"), "ramfs", MS_RDONLY | MS_NOATIME) == 0);

        static char buf[4096], line[512];
        listing(&mountinfo_op, buf, sizeof(buf));
        static char where[64];
        struct {
            const char *at;
            const char *root, *opts, *optional, *source, *sb_opts;
        } cases[] = {
            { "m1", "/", "rw,nosuid,nodev,relatime", "shared:", "one", "rw" },
            // A bind keeps the source mount's flags and name.
            { "m2", "/sub", "rw,nosuid,nodev,relatime", nullptr, "one", "rw" },
            { "m3", "/", "rw,nosuid,nodev,relatime", "master:", "one", "rw" },
            { "sp\\040ace", "/", "ro,noatime", nullptr, "dev\\040name", "ro" },
        };
        int m1_id = -1, m1_group = -1, scratch_id = -1;
        for (auto &c : cases) {
            snprintf(where, sizeof(where), "%s/%s", s.base, c.at);
            if (!find_line(buf, 4, where, line, sizeof(line))) {
                xtest_fail(t, __FILE__, __LINE__, "no line for %s in:\n%s", where, buf);
                continue;
            }
            char *f[16];
            int n = split(line, f, 16);
            // id parent major:minor root mount-point options [optional...] - type source sb-options
            int dash = 6;
            while (dash < n && strcmp(f[dash], "-"))
                dash++;
            if (n != dash + 4) {
                xtest_fail(t, __FILE__, __LINE__, "%s: %d fields", c.at, n);
                continue;
            }
            int id = (int)simple_strtol(f[0], nullptr, 10);
            int parent = (int)simple_strtol(f[1], nullptr, 10);
            if (scratch_id < 0)
                scratch_id = parent;
            if (!strcmp(c.at, "m1"))
                m1_id = id;
            XT_EXPECT(t, id >= 0 && parent == scratch_id);
            XT_EXPECT(t, strchr(f[2], ':') != nullptr);
            XT_EXPECT_STREQ(t, f[3], c.root);
            XT_EXPECT_STREQ(t, f[5], c.opts);
            if (c.optional) {
                XT_EXPECT_EQ(t, dash, 7);
                XT_EXPECT(t, !strncmp(f[6], c.optional, strlen(c.optional)));
                int group = (int)simple_strtol(f[6] + strlen(c.optional), nullptr, 10);
                if (!strcmp(c.at, "m1"))
                    m1_group = group;
                else
                    XT_EXPECT_EQ(t, group, m1_group); // the slave's master group
            } else {
                XT_EXPECT_EQ(t, dash, 6);
            }
            XT_EXPECT_STREQ(t, f[dash + 1], "ramfs");
            XT_EXPECT_STREQ(t, f[dash + 2], c.source);
            XT_EXPECT_STREQ(t, f[dash + 3], c.sb_opts);
        }
        XT_EXPECT(t, m1_id >= 0 && m1_group > 0);

        // /proc/mounts and mountstats.
        listing(&mounts_op, buf, sizeof(buf));
        snprintf(where, sizeof(where), "%s/sp\\040ace", s.base);
        XT_EXPECT(t, find_line(buf, 1, where, line, sizeof(line)));
        static char want[128];
        snprintf(want, sizeof(want), "dev\\040name %s ramfs ro,noatime 0 0", where);
        XT_EXPECT_STREQ(t, line, want);
        snprintf(where, sizeof(where), "%s/m1", s.base);
        XT_EXPECT(t, find_line(buf, 1, where, line, sizeof(line)));
        snprintf(want, sizeof(want), "one %s ramfs rw,nosuid,nodev,relatime 0 0", where);
        XT_EXPECT_STREQ(t, line, want);
        listing(&mountstats_op, buf, sizeof(buf));
        XT_EXPECT(t, find_line(buf, 4, where, line, sizeof(line)));
        snprintf(want, sizeof(want), "device one mounted on %s with fstype ramfs", where);
        XT_EXPECT_STREQ(t, line, want);

        // A reader whose root is the scratch tree: mount points under it are
        // shown from there, everything outside is left out.
        path root;
        XT_ASSERT(t, kern_path(s.base, 0, &root) == 0);
        listing(&mountinfo_op, buf, sizeof(buf), my_ns(), &root);
        XT_EXPECT_EQ(t, count_lines(buf), 5); // the scratch tree and its four mounts
        XT_EXPECT(t, find_line(buf, 4, "/m1", line, sizeof(line)));
        XT_EXPECT(t, find_line(buf, 4, "/", line, sizeof(line)));
        path_put(&root);

        // A remount leaves the propagation alone.
        XT_EXPECT_EQ(t, mnt("", s.at("m1"), nullptr, MS_REMOUNT | MS_NOSUID), 0L);
        listing(&mountinfo_op, buf, sizeof(buf));
        snprintf(where, sizeof(where), "%s/m1", s.base);
        XT_EXPECT(t, find_line(buf, 4, where, line, sizeof(line)));
        XT_EXPECT(t, strstr(line, " rw,nosuid,relatime shared:") != nullptr);

        // The poll side: the namespace's event moves with every change.
        proc_mounts p;
        p.ns = my_ns();
        p.event = p.ns->event;
        XT_EXPECT_EQ(t, mount_ns_events_changed(&p), 0);
        XT_EXPECT_EQ(t, sys_umount(s.at("m2")), 0L);
        XT_EXPECT_EQ(t, mount_ns_events_changed(&p), 1);
        XT_EXPECT_EQ(t, mount_ns_events_changed(&p), 0);
    });
}

// pivot_root moves the caller's root under put_old and the new root into
// its place; the caller's root and working directory follow.
static void ns_pivot_root(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, vfs_make_file(s.at("old-root-file")) == 0);
        static const char *const dirs[] = { "new", "other" };
        for (const char *d : dirs)
            XT_ASSERT(t, sys_mkdir(s.at(d), 0755) == 0);
        path scratch;
        XT_ASSERT(t, kern_path(s.base, 0, &scratch) == 0);
        s.ctx.enter(scratch.mnt);
        path_put(&scratch);

        XT_ASSERT(t, mnt("newroot", "/new", "ramfs", 0) == 0);
        XT_ASSERT(t, mnt("other", "/other", "ramfs", 0) == 0);
        XT_ASSERT(t, sys_mkdir("/new/old", 0755) == 0);
        XT_ASSERT(t, vfs_make_file("/new/new-root-file") == 0);
        struct {
            const char *new_root, *put_old;
            long want;
        } refused[] = {
            { "/new", "/new/none", -ENOENT },
            { "/new/none", "/new/old", -ENOENT },
            { "/", "/new/old", -EBUSY },          // the new root on the current root's mount
            { "/new", "/", -EBUSY },              // put_old there too
            { "/new/old", "/new/old", -EINVAL },  // not the root of a mount
            { "/new", "/other", -EINVAL },        // put_old not below the new root
        };
        for (auto &c : refused) {
            long got = sys_pivot_root(c.new_root, c.put_old);
            if (got != c.want)
                xtest_fail(t, __FILE__, __LINE__, "pivot_root(%s, %s): %ld, want %ld", c.new_root,
                           c.put_old, got, c.want);
        }
        XT_EXPECT_EQ(t, sys_pivot_root("/new", "/new/old"), 0L);
        XT_EXPECT(t, vfs_exists("/new-root-file"));
        XT_EXPECT(t, vfs_exists("/old/old-root-file"));
        static char cwd[64];
        XT_EXPECT_EQ(t, sys_getcwd(cwd, sizeof(cwd)), 2L);
        XT_EXPECT_STREQ(t, cwd, "/");
        // The old root can be unmounted from its new place.
        XT_EXPECT_EQ(t, sys_umount2("/old", MNT_DETACH), 0L);
        XT_EXPECT(t, !vfs_exists("/old/old-root-file"));
    });
}

// A namespace copy has a tree of its own with the caller's places moved
// into it; joining one needs an unshared file-system context.
static void ns_copy_and_install(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, sys_mkdir(s.at("m"), 0755) == 0);
        XT_ASSERT(t, mnt("m", s.at("m"), "ramfs", 0) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("m/f")) == 0);
        static char old_text[4096], new_text[4096];
        mnt_ns *old_ns = my_ns();
        fs_struct *fs = fs_struct_copy(current->fs);
        XT_ASSERT(t, fs);
        XT_EXPECT(t, mnt_ns_copy(0, old_ns, fs) == old_ns); // no new namespace asked
        put_mnt_ns(old_ns);
        mnt_ns *copy = mnt_ns_copy(SPAWN_NEW_MNTNS, old_ns, fs);
        XT_ASSERT(t, !IS_ERR(copy));
        XT_EXPECT(t, fs_root_now(fs).mnt != fs_root_now(current->fs).mnt && fs_root_now(fs).mnt->mnt_ns == copy);
        XT_EXPECT(t, fs_root_now(fs).dentry == fs_root_now(current->fs).dentry);
        listing(&mounts_op, old_text, sizeof(old_text));
        {
            path root = fs_root_now(fs);
            listing(&mounts_op, new_text, sizeof(new_text), copy, &root);
        }
        XT_EXPECT_STREQ(t, new_text, old_text);

        // An unmount in the original leaves the copy alone.
        XT_EXPECT_EQ(t, sys_umount(s.at("m")), 0L);
        {
            path root = fs_root_now(fs);
            listing(&mounts_op, new_text, sizeof(new_text), copy, &root);
        }
        XT_EXPECT_EQ(t, count_lines(new_text), count_lines(old_text));
        listing(&mounts_op, old_text, sizeof(old_text));
        XT_EXPECT_EQ(t, count_lines(new_text), count_lines(old_text) + 1);

        // Joining needs the caller's context unshared.
        nsproxy set = {};
        set.mnt_ns = old_ns;
        get_mnt_ns(old_ns);
        current->fs->users++;
        XT_EXPECT_EQ(t, mnt_ns_install(&set, copy), -EINVAL);
        current->fs->users--;
        XT_EXPECT_EQ(t, mnt_ns_install(&set, copy), 0);
        XT_EXPECT(t, set.mnt_ns == copy && fs_root_now(current->fs).mnt == copy->root);
        put_mnt_ns(set.mnt_ns);
        s.ctx.enter(nullptr); // back in the original tree for the teardown
        fs_struct_free(fs);
        put_mnt_ns(copy);
    });
}

XTEST_SUITE(fs_namespace, XTEST_CASE(ns_mount_decisions), XTEST_CASE(ns_stacked_walk),
            XTEST_CASE(ns_bad_requests),
            XTEST_CASE(ns_listing_texts), XTEST_CASE(ns_pivot_root),
            XTEST_CASE(ns_copy_and_install));
