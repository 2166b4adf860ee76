// Path walks: the link limits, the name lengths and user copies, trailing
// slashes, ".", ".." and the roots of a walk, mount crossing, search
// permission, directory descriptors, and cached walks that take no
// directory lock.
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/mm/mapping_check.h>
#include <tests/kernel/mm/mm_fixture.h>

#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/mman.h>
#include <xumel/mnt_namespace.h>
#include <xumel/namei.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>

#include "fs_fixture.h"

#include <fs/fs_internal.h>

// Builds a text of links: "c<n>" names "c<n-1>", "c1" names "f".
static void make_chain(xtest *t, ns_scratch &s, const char *prefix, int n, const char *end) {
    char name[32], target[32];
    for (int i = 1; i <= n; i++) {
        snprintf(name, sizeof(name), "%s%d", prefix, i);
        if (i == 1)
            strlcpy(target, end, sizeof(target));
        else
            snprintf(target, sizeof(target), "%s%d", prefix, i - 1);
        XT_EXPECT_EQ(t, vfs_make_link(target, s.at(name)), 0);
    }
}

// 8 nested links resolve and the 9th is -ELOOP; 40 links in one walk
// resolve and the 41st is -ELOOP.
static void namei_link_limits(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, vfs_make_file(s.at("f")) == 0);
        make_chain(t, s, "c", 9, "f");
        XT_ASSERT(t, vfs_make_link(".", s.at("dot")) == 0);

        // base/dot/dot/.../f: one link per component, none nested.
        static char forty[512], forty_one[512];
        auto links_then_f = [&](char *buf, int n) {
            int len = snprintf(buf, 512, "%s/", s.base);
            for (int i = 0; i < n; i++)
                len += snprintf(buf + len, 512 - len, "dot/");
            snprintf(buf + len, 512 - len, "f");
            return buf;
        };
        struct {
            const char *what;
            const char *path;
            int want;
        } cases[] = {
            { "8 nested", s.at("c8"), 0 },
            { "9 nested", s.at("c9"), -ELOOP },
            { "40 in a row", links_then_f(forty, 40), 0 },
            { "41 in a row", links_then_f(forty_one, 41), -ELOOP },
        };
        for (auto &c : cases) {
            stat_record st;
            int err = vfs_stat_of(c.path, &st);
            if (err != c.want)
                xtest_fail(t, __FILE__, __LINE__, "%s: %d, want %d", c.what, err, c.want);
            else if (!err && !S_ISREG(st.mode))
                xtest_fail(t, __FILE__, __LINE__, "%s: mode %o", c.what, st.mode);
        }
        // The counts start again with every walk, and are 0 between walks.
        stat_record st;
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("c8"), &st), 0);
        XT_EXPECT_EQ(t, current->link_count, 0);
        // Not following the last component stops at the link itself.
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("c9"), &st, true), 0);
        XT_EXPECT(t, S_ISLNK(st.mode));
    });
}

// Names of 4095 bytes are walked, 4096 without their NUL are refused; a
// user name that runs into an unmapped page faults; an empty name is
// -ENOENT; a long component reaches the file system unchanged.
static void namei_name_lengths(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, vfs_make_file(s.at("f")) == 0);
        static char name[PATH_MAX + 8];
        // base + "/" + "./" * k + "f", one more slash when the length is odd.
        auto build = [&](int total) {
            int len = snprintf(name, sizeof(name), "%s/", s.base);
            if ((total - 1 - len) % 2)
                name[len++] = '/';
            while (len < total - 1) {
                name[len++] = '.';
                name[len++] = '/';
            }
            name[len++] = 'f';
            name[len] = 0;
            return len;
        };
        stat_record st;
        XT_EXPECT_EQ(t, build(PATH_MAX - 1), PATH_MAX - 1);
        XT_EXPECT_EQ(t, vfs_stat_of(name, &st), 0);
        XT_EXPECT_EQ(t, build(PATH_MAX), PATH_MAX);
        XT_EXPECT_EQ(t, vfs_stat_of(name, &st), -ENAMETOOLONG);
        XT_EXPECT_EQ(t, vfs_stat_of("", &st), -ENOENT);

        // 300 bytes in one component: ramfs refuses more than 255 itself.
        int len = snprintf(name, sizeof(name), "%s/", s.base);
        memset(name + len, 'n', 300);
        name[len + 300] = 0;
        XT_EXPECT_EQ(t, vfs_stat_of(name, &st), -ENAMETOOLONG);
        name[len + 255] = 0;
        XT_EXPECT_EQ(t, vfs_stat_of(name, &st), -ENOENT);

        // A user name that ends at an unmapped page.
        const unsigned long BASE = 0x40000000;
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        {
            mm_switch_guard g(mm);
            unsigned long limit = current->thread.addr_limit;
            current->thread.addr_limit = USER_ADDR_LIMIT;
            if (map_anon(BASE, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED) == (long)BASE) {
                static char fill[64];
                memset(fill, 'a', sizeof(fill));
                char *u = (char *)(BASE + PAGE_SIZE - sizeof(fill));
                XT_EXPECT(t, copy_to_user(u, fill, sizeof(fill)) == 0);
                XT_EXPECT_EQ(t, sys_open(u, O_RDONLY, 0), (long)-EFAULT);
                XT_EXPECT_EQ(t, sys_mkdir(u, 0755), (long)-EFAULT);
                XT_EXPECT_EQ(t, sys_open((const char *)0xc0000000, O_RDONLY, 0), (long)-EFAULT);
                XT_EXPECT(t, copy_to_user(u + sizeof(fill) - 1, "", 1) == 0);
                XT_EXPECT_EQ(t, sys_open(u, O_RDONLY, 0), (long)-ENOENT);
            } else {
                xtest_fail(t, __FILE__, __LINE__, "no user page");
            }
            current->thread.addr_limit = limit;
        }
        mm_fixture_destroy(mm);
    });
}

// A trailing slash makes the last component a directory that is followed.
static void namei_trailing_slashes(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, vfs_make_file(s.at("f")) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("d"), 0755) == 0);
        XT_ASSERT(t, vfs_make_link("d", s.at("ld")) == 0);
        XT_ASSERT(t, vfs_make_link("f", s.at("lf")) == 0);
        struct {
            const char *path;
            bool nofollow;
            int want;
            umode_t type;
        } cases[] = {
            { s.at("f/"), false, -ENOTDIR, 0 },   { s.at("f//"), false, -ENOTDIR, 0 },
            { s.at("d/"), false, 0, S_IFDIR },    { s.at("d//."), false, 0, S_IFDIR },
            { s.at("ld/"), true, 0, S_IFDIR },    { s.at("ld"), true, 0, S_IFLNK },
            { s.at("lf/"), true, -ENOTDIR, 0 },   { s.at("nope/"), false, -ENOENT, 0 },
            { s.at("f/."), false, -ENOTDIR, 0 },  { s.at("f/x"), false, -ENOTDIR, 0 },
        };
        for (auto &c : cases) {
            stat_record st;
            int err = vfs_stat_of(c.path, &st, c.nofollow);
            if (err != c.want || (!err && (st.mode & S_IFMT) != c.type))
                xtest_fail(t, __FILE__, __LINE__, "%s: %d (mode %o), want %d", c.path, err,
                           err ? 0 : st.mode, c.want);
        }
        XT_EXPECT_EQ(t, sys_open(s.at("f/"), O_RDONLY, 0), (long)-ENOTDIR);
        XT_EXPECT_EQ(t, sys_open(s.at("f"), O_RDONLY | O_DIRECTORY, 0), (long)-ENOTDIR);
        XT_EXPECT_EQ(t, sys_mkdir(s.at("nd/"), 0755), 0L);
        XT_EXPECT_EQ(t, sys_unlink(s.at("f/")), (long)-ENOTDIR);
        XT_EXPECT_EQ(t, sys_unlink(s.at("d/")), (long)-EISDIR);
        XT_EXPECT_EQ(t, sys_unlink(s.at("nope/")), (long)-ENOENT);
        XT_EXPECT_EQ(t, sys_rmdir(s.at("nd/")), 0L);
    });
}

// "/", "." and "..": the kinds of the last component, the root of the
// walk, and the top of the name space.
static void namei_dots_and_roots(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, sys_mkdir(s.at("a"), 0755) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("a/b"), 0755) == 0);
        path a;
        XT_ASSERT(t, kern_path(s.at("a"), 0, &a) == 0);
        struct {
            const char *name;
            int kind;
            bool at_a; // the walk stays at a (else at its own place)
        } cases[] = {
            { "/", WALK_LAST_ROOT, false },     { "////", WALK_LAST_ROOT, false },
            { s.at("a/."), WALK_LAST_DOT, true }, { s.at("a/.."), WALK_LAST_DOTDOT, true },
            { s.at("a/b"), WALK_LAST_NAME, true },
        };
        for (auto &c : cases) {
            lookup_state ls;
            int err = path_lookup(c.name, WALK_PARENT, &ls);
            XT_EXPECT_EQ(t, err, 0);
            if (err)
                continue;
            if (ls.last_type != c.kind)
                xtest_fail(t, __FILE__, __LINE__, "%s: kind %d", c.name, ls.last_type);
            if (c.at_a && ls.path.dentry != a.dentry)
                xtest_fail(t, __FILE__, __LINE__, "%s: moved", c.name);
            if (!c.at_a && ls.path.dentry != fs_root_now(current->fs).dentry)
                xtest_fail(t, __FILE__, __LINE__, "%s: not at the root", c.name);
            path_put(&ls.path);
        }

        // ".." at the root of a mount goes on above its mount point; "/.."
        // stays at the root.
        path p;
        XT_ASSERT(t, kern_path(s.at(".."), 0, &p) == 0);
        XT_EXPECT(t, p.mnt == fs_root_now(current->fs).mnt && p.dentry == fs_root_now(current->fs).dentry);
        path_put(&p);
        XT_ASSERT(t, kern_path("/..", 0, &p) == 0);
        XT_EXPECT(t, p.dentry == fs_root_now(current->fs).dentry);
        path_put(&p);

        // A walk started below never climbs above its start, not by ".."
        // and not by an absolute link.
        XT_ASSERT(t, vfs_make_link("/", s.at("a/b/up")) == 0);
        const char *confined[] = { "..", "../..", "b/../../..", "b/up", "/" };
        for (const char *name : confined) {
            lookup_state ls;
            int err = vfs_path_lookup(a.dentry, a.mnt, name, WALK_FOLLOW, &ls);
            XT_EXPECT_EQ(t, err, 0);
            if (!err) {
                if (ls.path.dentry != a.dentry || ls.path.mnt != a.mnt)
                    xtest_fail(t, __FILE__, __LINE__, "%s left the start", name);
                path_put(&ls.path);
            }
        }
        path_put(&a);
    });
}

// Mounts are crossed downwards and upwards; a relative link found on a
// crossed mount resolves from its own place.
static void namei_mount_crossing(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, sys_mkdir(s.at("m"), 0755) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("m/under")) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("top")) == 0);
        XT_ASSERT(t, sys_mount("inner", s.at("m"), "ramfs", 0, nullptr) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("m/inside")) == 0);
        XT_ASSERT(t, vfs_make_link("inside", s.at("m/rel")) == 0);
        stat_record st, top;
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("m/under"), &st), -ENOENT); // covered
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("m/rel"), &st), 0);
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("top"), &top), 0);
        XT_EXPECT(t, st.dev != top.dev);
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("m/../top"), &st), 0);
        XT_EXPECT_EQ(t, st.ino, top.ino);
        path p;
        XT_ASSERT(t, kern_path(s.at("m"), 0, &p) == 0);
        vfsmount *inner = p.mnt;
        XT_EXPECT(t, p.dentry == inner->mnt_root);
        XT_EXPECT_EQ(t, follow_up(&p), 1);
        XT_EXPECT(t, p.mnt != inner && p.dentry == inner->mnt_mountpoint);
        XT_EXPECT_EQ(t, follow_down(&p), 1);
        XT_EXPECT(t, p.mnt == inner);
        path_put(&p);
        // A mount stacked on it is the one reached; the walks through both
        // keep no reference on either, so that each unmounts.
        XT_ASSERT(t, sys_mount("upper", s.at("m"), "ramfs", 0, nullptr) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("m/above")) == 0);
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("m/inside"), &st), -ENOENT);
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("m/above"), &st), 0);
        XT_ASSERT(t, kern_path(s.at("m"), 0, &p) == 0);
        XT_EXPECT(t, p.mnt != inner && p.dentry == p.mnt->mnt_root && p.mnt->mnt_parent == inner);
        path_put(&p);
        XT_EXPECT_EQ(t, sys_umount(s.at("m")), 0L);
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("m/inside"), &st), 0);
        XT_EXPECT_EQ(t, sys_umount(s.at("m")), 0L);
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("m/under"), &st), 0);
    });
}

// Search permission on every directory passed; the directory descriptor
// of the -at forms.
static void namei_permission_and_dirfd(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, sys_mkdir(s.at("closed"), 0700) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("closed/f")) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("plain")) == 0);
        long dfd = sys_open(s.at("closed"), O_RDONLY | O_DIRECTORY, 0);
        long ffd = sys_open(s.at("plain"), O_RDONLY, 0);
        XT_ASSERT(t, dfd >= 0 && ffd >= 0);
        static char buf[104];
        XT_EXPECT_EQ(t, sys_fstatat64((int)dfd, "f", buf, 0), 0L);
        XT_EXPECT_EQ(t, sys_fstatat64((int)ffd, "f", buf, 0), (long)-ENOTDIR);
        XT_EXPECT_EQ(t, sys_fstatat64(999, "f", buf, 0), (long)-EBADF);
        XT_EXPECT_EQ(t, sys_fstatat64(-5, "f", buf, 0), (long)-EBADF);
        // An absolute name ignores the descriptor.
        XT_EXPECT_EQ(t, sys_fstatat64(999, s.at("plain"), buf, 0), 0L);
        XT_EXPECT_EQ(t, sys_fstatat64((int)dfd, "f", buf, 0x1000), (long)-EINVAL);

        XT_ASSERT(t, become(ident_user(1000)) == 0);
        stat_record st;
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("closed/f"), &st), -EACCES);
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("plain"), &st), 0);
        // The descriptor's directory is searched again for each -at call.
        XT_EXPECT_EQ(t, sys_fstatat64((int)dfd, "f", buf, 0), (long)-EACCES);
    });
}

// A cached walk and an open of an existing file take no directory mutex:
// both finish while the directories are held locked.
static void namei_cached_walk_unlocked(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, sys_mkdir(s.at("a"), 0755) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("a/b"), 0755) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("a/b/c")) == 0);
        path a, b;
        XT_ASSERT(t, kern_path(s.at("a"), 0, &a) == 0);
        XT_ASSERT(t, kern_path(s.at("a/b"), 0, &b) == 0);
        mutex_lock(&a.dentry->d_inode->i_mutex);
        mutex_lock(&b.dentry->d_inode->i_mutex);
        stat_record st;
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("a/b/c"), &st), 0);
        long fd = sys_open(s.at("a/b/c"), O_RDWR, 0);
        XT_EXPECT(t, fd >= 0);
        mutex_unlock(&b.dentry->d_inode->i_mutex);
        mutex_unlock(&a.dentry->d_inode->i_mutex);
        if (fd >= 0)
            sys_close((unsigned)fd);
        path_put(&b);
        path_put(&a);
    });
}

// A directory whose revalidation answers -ESTALE until the walk asks again
// with WALK_REVAL, or always.
static int stale_calls;
static bool stale_always;
static int stale_revalidate(dentry *, lookup_state *ls) {
    stale_calls++;
    return stale_always || !(ls->flags & WALK_REVAL) ? -ESTALE : 1;
}

// A walk answered -ESTALE runs once more from its start, the root or the
// working directory, and either way gives back every reference it took,
// whether the second walk succeeds or fails again.
static void namei_stale_retry(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, sys_mkdir(s.at("d"), 0755) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("d/f")) == 0);
        path top, d;
        XT_ASSERT(t, kern_path(s.base, 0, &top) == 0);
        XT_ASSERT(t, kern_path(s.at("d"), 0, &d) == 0);
        s.ctx.enter(top.mnt);
        static dentry_ops ops;
        ops.revalidate = stale_revalidate;
        d.dentry->d_op = &ops;
        struct {
            const char *path;
            bool always;
            int want;
        } cases[] = {
            { "/d/f", false, 0 },
            { "d/f", false, 0 },
            { "/d/f", true, -ESTALE },
            { "d/f", true, -ESTALE },
        };
        for (auto &c : cases) {
            int root_refs = d_count(top.dentry), mnt_refs = atomic_read(&top.mnt->mnt_count);
            int d_refs = d_count(d.dentry);
            stale_calls = 0;
            stale_always = c.always;
            path p;
            int err = kern_path(c.path, 0, &p);
            if (!err) {
                if (p.dentry->d_parent != d.dentry)
                    xtest_fail(t, __FILE__, __LINE__, "%s: not d/f", c.path);
                path_put(&p);
            }
            if (err != c.want || stale_calls != 2)
                xtest_fail(t, __FILE__, __LINE__, "%s%s: %d after %d revalidations", c.path,
                           c.always ? " (always stale)" : "", err, stale_calls);
            if (d_count(top.dentry) != root_refs || atomic_read(&top.mnt->mnt_count) != mnt_refs ||
                d_count(d.dentry) != d_refs)
                xtest_fail(t, __FILE__, __LINE__, "%s: references %d %d %d, were %d %d %d",
                           c.path, d_count(top.dentry), atomic_read(&top.mnt->mnt_count),
                           d_count(d.dentry), root_refs, mnt_refs, d_refs);
        }
        d.dentry->d_op = nullptr;
        path_put(&d);
        path_put(&top);
    });
}

// The walk calls a directory's hash and compare operations and an entry's
// revalidation, for a component inside the name and for the last, whatever
// other slots the table has; a table that folds case finds "E" as "e". The
// file system's calls for a component inside the name see WALK_CONTINUE,
// those for the last do not.
static int ops_hashes, ops_compares, ops_revalidations, ops_continued;
static unsigned char fold_byte(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
static int ops_hash_count(dentry *, hashed_name *) {
    ops_hashes++;
    return 0;
}
static int ops_hash_fold(dentry *, hashed_name *n) {
    ops_hashes++;
    u32 h = 0;
    for (u32 i = 0; i < n->len; i++)
        h = partial_name_hash(fold_byte(n->name[i]), h);
    n->hash = h;
    return 0;
}
static int ops_compare_fold(dentry *, hashed_name *a, hashed_name *b) {
    ops_compares++;
    if (a->len != b->len)
        return 1;
    for (u32 i = 0; i < a->len; i++)
        if (fold_byte(a->name[i]) != fold_byte(b->name[i]))
            return 1;
    return 0;
}
static int ops_revalidate_count(dentry *, lookup_state *ls) {
    ops_revalidations++;
    ops_continued += !!(ls->flags & WALK_CONTINUE);
    return 1;
}
static const inode_operations *ops_dir_iop;
static int ops_lookups;
static dentry *ops_lookup_noted(inode *dir, dentry *d, lookup_state *ls) {
    ops_lookups++;
    ops_continued += !!(ls->flags & WALK_CONTINUE);
    return ops_dir_iop->lookup(dir, d, ls);
}
static int ops_delete_never(dentry *) { return 0; }

static void namei_entry_ops(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, sys_mkdir(s.at("d"), 0755) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("d/e"), 0755) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("d/e/f")) == 0);
        path d, e, f;
        XT_ASSERT(t, kern_path(s.at("d"), 0, &d) == 0);
        XT_ASSERT(t, kern_path(s.at("d/e"), 0, &e) == 0);
        XT_ASSERT(t, kern_path(s.at("d/e/f"), 0, &f) == 0);
        static const dentry_ops hash_only = { .hash = ops_hash_count };
        static const dentry_ops compare_only = { .compare = ops_compare_fold };
        static const dentry_ops folded = { .hash = ops_hash_fold, .compare = ops_compare_fold };
        static const dentry_ops revalidate_only = { .revalidate = ops_revalidate_count };
        static const dentry_ops delete_only = { .delete_op = ops_delete_never };
        static const dentry_ops all = { .revalidate = ops_revalidate_count,
                                        .hash = ops_hash_fold,
                                        .compare = ops_compare_fold,
                                        .delete_op = ops_delete_never };
        struct {
            const char *what;
            const dentry_ops *dir_ops, *entry_ops;
            const char *name;
            bool to_f;
            int hashes, compares, revalidations, continued;
        } cases[] = {
            { "none", nullptr, nullptr, "d/e/f", true, 0, 0, 0, 0 },
            { "delete only", &delete_only, &delete_only, "d/e/f", true, 0, 0, 0, 0 },
            { "hash, last", &hash_only, nullptr, "d/e", false, 1, 0, 0, 0 },
            { "hash, inside", &hash_only, nullptr, "d/e/f", true, 1, 0, 0, 0 },
            { "compare, last", &compare_only, nullptr, "d/e", false, 0, 1, 0, 0 },
            { "compare, inside", &compare_only, nullptr, "d/e/f", true, 0, 1, 0, 0 },
            { "folded, last", &folded, nullptr, "d/E", false, 1, 1, 0, 0 },
            { "folded, inside", &folded, nullptr, "d/E/f", true, 1, 1, 0, 0 },
            { "revalidate, last", nullptr, &revalidate_only, "d/e", false, 0, 0, 1, 0 },
            { "revalidate, inside", nullptr, &revalidate_only, "d/e/f", true, 0, 0, 1, 1 },
            // d is revalidated too; f is looked up by e's operations.
            { "all, inside", &all, &all, "d/E/f", true, 2, 2, 2, 2 },
        };
        for (auto &c : cases) {
            d.dentry->d_op = c.dir_ops;
            // Set as the file systems copy a table from another entry.
            e.dentry->d_op = f.dentry->d_op;
            e.dentry->d_op = c.entry_ops;
            int d_refs = d_count(d.dentry), e_refs = d_count(e.dentry), f_refs = d_count(f.dentry);
            ops_hashes = ops_compares = ops_revalidations = ops_continued = 0;
            path p;
            int err = kern_path(s.at(c.name), 0, &p);
            if (!err) {
                if (p.dentry != (c.to_f ? f.dentry : e.dentry))
                    xtest_fail(t, __FILE__, __LINE__, "%s: another entry", c.what);
                path_put(&p);
            }
            if (err || ops_hashes != c.hashes || ops_compares != c.compares ||
                ops_revalidations != c.revalidations || ops_continued != c.continued)
                xtest_fail(t, __FILE__, __LINE__,
                           "%s: %d, %d hashes, %d compares, %d revalidations, %d continued",
                           c.what, err, ops_hashes, ops_compares, ops_revalidations, ops_continued);
            if (d_count(d.dentry) != d_refs || d_count(e.dentry) != e_refs ||
                d_count(f.dentry) != f_refs)
                xtest_fail(t, __FILE__, __LINE__, "%s: references %d %d %d, were %d %d %d", c.what,
                           d_count(d.dentry), d_count(e.dentry), d_count(f.dentry), d_refs, e_refs,
                           f_refs);
        }
        d.dentry->d_op = nullptr;
        e.dentry->d_op = nullptr;
        // A name d does not hold, looked up by d's inode, inside the name
        // and last.
        inode *di = d.dentry->d_inode;
        ops_dir_iop = di->i_op;
        static inode_operations noted;
        noted = *di->i_op;
        noted.lookup = ops_lookup_noted;
        di->i_op = &noted;
        static const struct {
            const char *name;
            int continued;
        } misses[] = { { "d/x/f", 1 }, { "d/y", 0 } };
        for (auto &m : misses) {
            ops_lookups = ops_continued = 0;
            path p;
            int err = kern_path(s.at(m.name), 0, &p);
            if (err != -ENOENT || ops_lookups != 1 || ops_continued != m.continued)
                xtest_fail(t, __FILE__, __LINE__, "%s: %d, %d lookups, %d continued", m.name, err,
                           ops_lookups, ops_continued);
        }
        di->i_op = ops_dir_iop;
        path_put(&f);
        path_put(&e);
        path_put(&d);
    });
}

// A new file record comes cleared from a slot that held other bytes: past
// the fields get_empty_filp sets, every byte is zero, and nothing after the
// record in its slot is written.
static void namei_new_file_record_cleared(xtest *t) {
    const int slot_size = filp_cachep->slab_size;
    // A debugged cache keeps its own words after the record.
    const bool tail_ours = !(filp_cachep->flags & (CACHE_RED_ZONE | CACHE_POISON | CACHE_STORE_USER));
    // The cache hands out the slot freed last.
    void *slot = kmem_cache_alloc(filp_cachep, GFP_KERNEL);
    XT_ASSERT(t, slot);
    memset(slot, 0xa5, tail_ours ? slot_size : (int)sizeof(file));
    kmem_cache_free(filp_cachep, slot);
    file *f = get_empty_filp();
    XT_ASSERT(t, f);
    XT_EXPECT(t, (void *)f == slot);
    XT_EXPECT(t, f->f_cred == current_cred());
    XT_EXPECT_EQ(t, atomic_read(&f->f_count), 1);
    XT_EXPECT(t, list_empty(&f->fu_list) && list_empty(&f->f_ep_links));
    static file c;
    memcpy(&c, f, sizeof(c));
    memset(&c.fu_list, 0, sizeof(c.fu_list));
    memset(&c.f_lock, 0, sizeof(c.f_lock));
    memset(&c.f_count, 0, sizeof(c.f_count));
    memset(&c.f_owner.lock, 0, sizeof(c.f_owner.lock));
    c.f_cred = nullptr;
    memset(&c.f_ep_links, 0, sizeof(c.f_ep_links));
    int nonzero = -1;
    for (unsigned i = 0; i < sizeof(c) && nonzero < 0; i++)
        if (((const u8 *)&c)[i])
            nonzero = (int)i;
    XT_EXPECT_EQ(t, nonzero, -1);
    int touched = -1;
    if (tail_ours && (void *)f == slot)
        for (int i = (int)sizeof(file); i < slot_size && touched < 0; i++)
            if (((const u8 *)slot)[i] != 0xa5)
                touched = i;
    XT_EXPECT_EQ(t, touched, -1);
    file_put_unopened(f);
}

// The walk's in-line dput: a count above 1 is lowered where it stands; the
// last reference goes to the full put, which kills an unhashed entry and
// gives back its reference on the parent.
static void namei_dput_nonnull(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, sys_mkdir(s.at("d"), 0755) == 0);
        path p;
        XT_ASSERT(t, kern_path(s.at("d"), 0, &p) == 0);
        const int before = atomic_read(&p.dentry->d_count);
        dentry *c = d_alloc_name(p.dentry, "x");
        XT_ASSERT(t, c);
        XT_EXPECT_EQ(t, atomic_read(&p.dentry->d_count), before + 1);
        dentry_get(c);
        dput_nonnull(c);
        XT_EXPECT_EQ(t, atomic_read(&c->d_count), 1);
        dput_nonnull(c);
        XT_EXPECT_EQ(t, atomic_read(&p.dentry->d_count), before);
        path_put(&p);
    });
}

// path_put drops the dentry's reference and then the mount's, each of
// them possibly absent: a dentry's last one kills an unhashed entry, which
// gives back its reference on the parent.
static void namei_path_put_ways(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, sys_mkdir(s.at("d"), 0755) == 0);
        path p;
        XT_ASSERT(t, kern_path(s.at("d"), 0, &p) == 0);
        const int parent = atomic_read(&p.dentry->d_count);
        const int mounts = atomic_read(&p.mnt->mnt_count);
        struct {
            const char *what;
            int child_refs; // 0: no dentry
            bool with_mnt;
        } cases[] = {
            { "last dentry, mount", 1, true },
            { "shared dentry, mount", 2, true },
            { "last dentry, no mount", 1, false },
            { "mount alone", 0, true },
            { "neither", 0, false },
        };
        for (auto &c : cases) {
            dentry *child = nullptr;
            if (c.child_refs) {
                child = d_alloc_name(p.dentry, "x");
                XT_ASSERT(t, child);
                if (c.child_refs > 1)
                    dentry_get(child);
            }
            path q = { .mnt = c.with_mnt ? mntget(p.mnt) : nullptr, .dentry = child };
            path_put(&q);
            XT_EXPECT_EQ(t, atomic_read(&p.mnt->mnt_count), mounts);
            if (c.child_refs > 1) {
                XT_EXPECT_EQ(t, atomic_read(&child->d_count), c.child_refs - 1);
                dput(child);
            }
            if (atomic_read(&p.dentry->d_count) != parent)
                xtest_fail(t, __FILE__, __LINE__, "%s: parent count %d, want %d", c.what,
                           atomic_read(&p.dentry->d_count), parent);
        }
        path_put(&p);
    });
}

// inode_permission, file_permission and the open's check grant the owner's own bits
// without the full check, and answer as it does for every identity, mode and mask.
static void namei_permission_quick_grant(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, vfs_make_file(s.at("f")) == 0);
        file *f = filp_open(s.at("f"), O_RDONLY, 0);
        XT_ASSERT(t, !IS_ERR(f));
        inode *ino = file_inode(f);
        const umode_t keep = ino->i_mode;
        ino->i_uid = 1000;
        ino->i_gid = 1000;
        const test_ident ids[] = { ident_user(1000), ident_user(2000), ident_root };
        const umode_t modes[] = { 0, 0400, 0500, 0100, 0700, 0044, 0004, 0001, 0777 };
        const int masks[] = { PERM_READ, PERM_EXEC, PERM_READ | PERM_EXEC, PERM_WRITE,
                              PERM_READ | PERM_OPEN, PERM_EXEC | PERM_ACCESS };
        int bad = 0;
        for (const test_ident &id : ids) {
            XT_ASSERT(t, become(id) == 0);
            for (umode_t m : modes) {
                ino->i_mode = (umode_t)(S_IFREG | m);
                for (int mask : masks) {
                    int full = inode_permission_full(ino, mask);
                    // The open's check of a regular file, no flags, asks the same.
                    if (inode_permission(ino, mask) != full || file_permission(f, mask) != full ||
                        open_access_check(&f->f_path, mask, 0) != full) {
                        xtest_fail(t, __FILE__, __LINE__, "uid %u mode %o mask %#x: full %d",
                                   id.uid, m, mask, full);
                        bad++;
                    }
                }
            }
        }
        XT_EXPECT_EQ(t, bad, 0);
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        ino->i_mode = (umode_t)(S_IFREG | 0400);
        XT_EXPECT_EQ(t, inode_permission(ino, PERM_READ), 0);
        XT_EXPECT_EQ(t, inode_permission(ino, PERM_EXEC), -EACCES);
        XT_EXPECT_EQ(t, file_permission(f, PERM_READ | PERM_EXEC), -EACCES);
        XT_ASSERT(t, become(ident_root) == 0);
        ino->i_mode = keep;
        ino->i_uid = ino->i_gid = 0;
        fput(f);
    });
}

// A cached entry's name against a walk's: equal lengths and bytes, from a
// name in the walk at every alignment, whatever follows either name. Names
// that end on the last byte of a page with none mapped after it show that
// nothing past the name is read.
static void namei_name_compare(xtest *t) {
    static u32 store[8]; // the entry's side, word-aligned as an entry's name is
    unsigned char *a = (unsigned char *)store;
    unsigned char *page = (unsigned char *)vmalloc(PAGE_SIZE);
    XT_ASSERT(t, page);
    int bad = 0;
    for (u32 len = 1; len <= 24; len++) {
        for (u32 i = 0; i < len; i++)
            a[i] = (unsigned char)('a' + (i * 7 + len) % 26);
        a[len] = 'Z'; // what follows the name never counts
        // Inside the page at each alignment, and ending on its last byte.
        const u32 starts[] = { 64, 65, 66, 67, (u32)PAGE_SIZE - len };
        for (u32 at : starts) {
            unsigned char *b = page + at;
            memcpy(b, a, len);
            if (at + len < PAGE_SIZE)
                b[len] = '/';
            hashed_name na = { 0, len, a }, nb = { 0, len, b };
            if (!dentry_name_eq(&na, &nb))
                bad++;
            // A byte changed anywhere in the name, one length changed.
            for (u32 i = 0; i < len; i++) {
                b[i] ^= 0x20;
                bad += dentry_name_eq(&na, &nb);
                b[i] ^= 0x20;
            }
            nb.len = len - 1;
            bad += dentry_name_eq(&na, &nb);
        }
    }
    XT_EXPECT_EQ(t, bad, 0);
    vfree(page);
}

XTEST_SUITE(fs_namei, XTEST_CASE(namei_link_limits), XTEST_CASE(namei_name_lengths),
            XTEST_CASE(namei_trailing_slashes), XTEST_CASE(namei_dots_and_roots),
            XTEST_CASE(namei_mount_crossing), XTEST_CASE(namei_permission_and_dirfd),
            XTEST_CASE(namei_cached_walk_unlocked), XTEST_CASE(namei_stale_retry), XTEST_CASE(namei_entry_ops),
            XTEST_CASE(namei_new_file_record_cleared), XTEST_CASE(namei_dput_nonnull),
            XTEST_CASE(namei_path_put_ways), XTEST_CASE(namei_permission_quick_grant),
            XTEST_CASE(namei_name_compare));
