// The dentry and inode caches: names inline and allocated through renames,
// the fate of a dentry at its last put, deletes and invalidation, pruning
// through the shrinker interface, path texts, and inodes found or made by
// number, released in their final-put order and pruned.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/delay.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/gfp.h>
#include <xumel/kthread.h>
#include <xumel/libfs.h>
#include <xumel/string.h>

#include "fs_fixture.h"
#include <fs/fs_internal.h>

static bool name_inline(const dentry *d) { return d->d_name.name == d->d_iname; }

static void dcache_names_and_renames(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        char n39[40], n40[41], n200[201];
        memset(n39, 's', 39), n39[39] = '\0';
        memset(n40, 'l', 40), n40[40] = '\0';
        memset(n200, 'x', 200), n200[200] = '\0';
        dentry *dir = fs.make(fs.root(), "dir", S_IFDIR | 0755);
        dentry *a = fs.make(fs.root(), n39, S_IFREG | 0644);
        dentry *b = fs.make(fs.root(), n40, S_IFREG | 0644);
        XT_ASSERT(t, dir && a && b);
        XT_EXPECT(t, name_inline(a));
        XT_EXPECT(t, !name_inline(b));

        // Both directions between the inline and the allocated form, and
        // across directories; the old name is gone, the new one found.
        struct {
            dentry *d;
            dentry *to_dir;
            const char *to;
            const char *old;
            bool inl;
        } steps[] = {
            { a, dir, n40, n39, false },  { b, fs.root(), n39, n40, true },
            { a, fs.root(), n200, n40, false }, { a, dir, "short", n200, true },
            { b, dir, n200, n39, false },
        };
        dentry *from[] = { fs.root(), fs.root(), dir, fs.root(), fs.root() };
        for (unsigned i = 0; i < ARRAY_SIZE(steps); i++) {
            auto &s = steps[i];
            inode *ino = s.d->d_inode;
            XT_ASSERT(t, fs.rename(s.d, s.to_dir, s.to) == 0);
            XT_EXPECT_STREQ(t, (const char *)s.d->d_name.name, s.to);
            XT_EXPECT_EQ(t, s.d->d_name.len, (u32)strlen(s.to));
            XT_EXPECT_EQ(t, name_inline(s.d), s.inl);
            XT_EXPECT(t, s.d->d_parent == s.to_dir);
            dentry *found = fs.lookup(s.to_dir, s.to);
            XT_EXPECT(t, found == s.d && found->d_inode == ino);
            dput(found);
            found = fs.lookup(from[i], s.old);
            XT_EXPECT(t, !found || !found->d_inode);
            dput(found);
        }
        // The rename over an existing name replaced it.
        dentry *c = fs.make(dir, "c", S_IFREG | 0644);
        XT_ASSERT(t, c);
        inode *kept = a->d_inode;
        XT_EXPECT_EQ(t, fs.rename(a, dir, "c"), 0);
        dentry *found = fs.lookup(dir, "c");
        XT_EXPECT(t, found && found->d_inode == kept);
        dput(found);
    });
}

// The name's bytes are copied whatever the source's alignment and however
// many bytes follow its last whole word, into the inline area or an
// allocated one, and end there: the source's next byte is not taken.
static void dcache_name_copy(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        static const u32 lens[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 38, 39, 40, 41, 42, 43 };
        unsigned char src[64];
        for (unsigned i = 0; i < sizeof(src); i++)
            src[i] = (unsigned char)('A' + i % 50);
        for (u32 len : lens) {
            for (u32 at = 0; at < 4; at++) {
                hashed_name n = { 0, len, src + at };
                dentry *d = d_alloc(fs.root(), &n);
                XT_ASSERT(t, d);
                XT_EXPECT_EQ(t, d->d_name.len, len);
                XT_EXPECT_EQ(t, name_inline(d), len < 40);
                XT_EXPECT(t, !memcmp(d->d_name.name, src + at, len));
                XT_EXPECT_EQ(t, d->d_name.name[len], 0);
                dput(d);
            }
        }
    });
}

// Names of one hash below one parent share a hash chain: each is found
// past all those made after it, and a missing name of that hash is not.
static void dcache_hash_collisions(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *dir = fs.make(fs.root(), "dir", S_IFDIR | 0755);
        XT_ASSERT(t, dir);
        // Four bytes w x y z of the hash of "abab": z solved for each w, x
        // and y (the last step multiplies by 11, whose inverse is
        // 0xba2e8ba3).
        static const int NAMES = 300;
        static char names[NAMES][5];
        const u32 want = full_name_hash((const unsigned char *)"abab", 4);
        static_assert(11u * 0xba2e8ba3u == 1u);
        int n = 0;
        for (u32 w = 'a'; w <= 'z' && n < NAMES; w++)
            for (u32 x = 1; x < 256 && n < NAMES; x++)
                for (u32 y = 1; y < 256 && n < NAMES; y++) {
                    u32 h = partial_name_hash(y, partial_name_hash(x, partial_name_hash(w, 0)));
                    u32 need = want * 0xba2e8ba3u - h, z = need / 16;
                    if (need >= 4096 || !z || z > 255 || (z << 4) + (z >> 4) != need)
                        continue;
                    if (x == '/' || y == '/' || z == '/' || (w == 'a' && x == 'b' && y == 'a'))
                        continue; // no "abab" itself
                    char *s = names[n++];
                    s[0] = (char)w, s[1] = (char)x, s[2] = (char)y, s[3] = (char)z, s[4] = '\0';
                }
        XT_ASSERT(t, n == NAMES);
        for (int i = 0; i < NAMES; i++) {
            XT_ASSERT(t, full_name_hash((const unsigned char *)names[i], 4) == want);
            XT_ASSERT(t, fs.make(dir, names[i], S_IFREG | 0644));
        }
        for (int i = 0; i < NAMES; i += 37) {
            dentry *d = fs.lookup(dir, names[i]);
            XT_EXPECT(t, d && d->d_inode && !strcmp((const char *)d->d_name.name, names[i]));
            dput(d);
        }
        XT_EXPECT(t, !fs.lookup(dir, "abab"));
    });
}

// Names of one hash compared at a lookup: of each length a probe equal to
// the stored name is found and one differing in any one byte is not, with
// the probe at each offset from a word boundary, and the stored name
// inline or allocated.
static void dcache_name_compare(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *dir = fs.make(fs.root(), "dir", S_IFDIR | 0755);
        XT_ASSERT(t, dir);
        static const u32 lens[] = { 1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 40, 45 };
        const u32 hash = 0x5a5a1234;
        static char stored[48], probe[56];
        for (u32 len : lens) {
            for (u32 i = 0; i < len; i++)
                stored[i] = (char)('a' + (i * 7) % 26);
            stored[len] = '\0';
            hashed_name sn = { hash, len, (const unsigned char *)stored };
            dentry *d = d_alloc(dir, &sn);
            XT_ASSERT(t, d);
            d_rehash(d);
            for (u32 off = 0; off < 4; off++) {
                char *q = probe + off;
                memcpy(q, stored, len + 1);
                hashed_name pn = { hash, len, (const unsigned char *)q };
                dentry *found = d_lookup(dir, &pn);
                XT_EXPECT(t, found == d);
                if (found)
                    dput(found);
                for (u32 i = 0; i < len; i++) {
                    q[i] ^= 0x20;
                    found = d_lookup(dir, &pn);
                    XT_EXPECT(t, !found);
                    if (found)
                        dput(found);
                    q[i] ^= 0x20;
                }
                // The same bytes one shorter or longer are another name.
                pn.len = len + 1;
                q[len] = 'z';
                XT_EXPECT(t, !d_lookup(dir, &pn));
                pn.len = len - 1;
                if (len > 1)
                    XT_EXPECT(t, !d_lookup(dir, &pn));
            }
            d_drop(d);
            dput(d);
        }
    });
}

// The last put of a hashed dentry caches it as unused; of an unhashed one
// frees it and drops its parent. Deletes and invalidation by users.
static void dcache_last_put_and_delete(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *dir = fs.make(fs.root(), "dir", S_IFDIR | 0755);
        XT_ASSERT(t, dir);
        int dir_count = d_count(dir);

        dentry *neg = d_alloc_name(dir, "negative");
        XT_ASSERT(t, neg);
        d_rehash(neg);
        int unused = dentry_stat.nr_unused;
        dput(neg);
        XT_EXPECT_EQ(t, dentry_stat.nr_unused, unused + 1);
        XT_EXPECT_EQ(t, d_count(dir), dir_count + 1);
        // Found again it stays on the list until pruned or killed.
        neg = fs.lookup(dir, "negative");
        XT_EXPECT(t, neg && !neg->d_inode);
        XT_EXPECT_EQ(t, dentry_stat.nr_unused, unused + 1);
        d_drop(neg);
        int dentries = dentry_stat.nr_dentry;
        dput(neg);
        XT_EXPECT_EQ(t, dentry_stat.nr_dentry, dentries - 1);
        XT_EXPECT_EQ(t, dentry_stat.nr_unused, unused);
        XT_EXPECT_EQ(t, d_count(dir), dir_count);

        // d_delete as the sole user: negative and still hashed.
        dentry *f = fs.make(dir, "f", S_IFREG | 0644);
        XT_ASSERT(t, f);
        mutex_lock(&dir->d_inode->i_mutex);
        dentry_get(f);
        dir->d_inode->i_op->unlink(dir->d_inode, f); // drops the file system's pin
        XT_EXPECT_EQ(t, d_count(f), 1);
        d_delete(f);
        mutex_unlock(&dir->d_inode->i_mutex);
        XT_EXPECT(t, !f->d_inode && !d_unhashed(f));
        dput(f);
        // With another user: only unhashed, the inode stays.
        dentry *g = fs.make(dir, "g", S_IFREG | 0644);
        XT_ASSERT(t, g);
        file *open = fs.open(g, file_can_read);
        XT_ASSERT(t, open);
        inode *ino = g->d_inode;
        XT_EXPECT_EQ(t, fs.remove(g), 0);
        XT_EXPECT(t, d_unhashed(g) && g->d_inode == ino);
        XT_EXPECT_EQ(t, ino->i_nlink, 0u);
        fput(open);

        // d_delete_put, the unlink's delete and put in one: as the sole user
        // the entry goes negative, stays hashed and is cached unused, and the
        // inode goes with its last reference; with another user, or already
        // unhashed, the two steps' own outcomes.
        struct {
            const char *name;
            bool other_user, unhashed;
        } cases[] = { { "p0", false, false }, { "p1", true, false }, { "p2", false, true } };
        for (auto &c : cases) {
            dentry *d = fs.make(dir, c.name, S_IFREG | 0644);
            XT_ASSERT(t, d);
            inode *ino = d->d_inode;
            file *user = c.other_user ? fs.open(d, file_can_read) : nullptr;
            XT_ASSERT(t, !c.other_user || user);
            mutex_lock(&dir->d_inode->i_mutex);
            dentry_get(d);
            dir->d_inode->i_op->unlink(dir->d_inode, d); // drops the file system's pin
            if (c.unhashed)
                d_drop(d);
            int count = d_count(d), dentries = dentry_stat.nr_dentry;
            int unused = dentry_stat.nr_unused, inodes = inode_counters.nr_inodes;
            d_delete_put(d);
            mutex_unlock(&dir->d_inode->i_mutex);
            if (c.unhashed) {
                XT_EXPECT_EQ(t, dentry_stat.nr_dentry, dentries - 1);
                XT_EXPECT_EQ(t, inode_counters.nr_inodes, inodes - 1);
                continue;
            }
            XT_EXPECT_EQ(t, d_count(d), count - 1);
            XT_EXPECT_EQ(t, dentry_stat.nr_dentry, dentries);
            if (c.other_user) {
                XT_EXPECT(t, d_unhashed(d) && d->d_inode == ino);
                XT_EXPECT_EQ(t, inode_counters.nr_inodes, inodes);
                fput(user);
                continue;
            }
            XT_EXPECT(t, !d->d_inode && !d_unhashed(d));
            XT_EXPECT_EQ(t, dentry_stat.nr_unused, unused + 1);
            XT_EXPECT_EQ(t, inode_counters.nr_inodes, inodes - 1);
            dentry *again = fs.lookup(dir, c.name);
            XT_EXPECT(t, again == d && !again->d_inode);
            dput(again);
        }

        // Invalidation: a busy directory refuses, a busy file does not.
        dentry *sub = fs.make(dir, "sub", S_IFDIR | 0755);
        dentry *h = fs.make(dir, "h", S_IFREG | 0644);
        XT_ASSERT(t, sub && h);
        dentry_get(sub);
        XT_EXPECT_EQ(t, d_invalidate(sub), -EBUSY);
        XT_EXPECT(t, !d_unhashed(sub));
        dput(sub);
        dentry_get(h);
        XT_EXPECT_EQ(t, d_invalidate(h), 0);
        XT_EXPECT(t, d_unhashed(h));
        d_rehash(h); // ramfs's teardown only finds hashed files
        dput(h);
    });
}

// Empties every LRU list through the shrinker; false when entries stay.
static bool dcache_drain(void) {
    for (int i = 0; i < 3 && dentry_stat.nr_unused; i++)
        dentry_cache_shrink(dentry_stat.nr_unused + 1, GFP_KERNEL);
    return dentry_stat.nr_unused == 0;
}

// Unused dentries go through the shrinker: it reports them scaled by the
// cache pressure, refuses without __GFP_FS, gives entries put since the
// last pass a second chance, then prunes the oldest.
static void dcache_lru_pruning(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *dir = fs.make(fs.root(), "dir", S_IFDIR | 0755);
        XT_ASSERT(t, dir);
        XT_ASSERT(t, dcache_drain());
        char name[8];
        for (int i = 0; i < 300; i++) {
            snprintf(name, sizeof(name), "n%d", i);
            dentry *d = d_alloc_name(dir, name);
            XT_ASSERT(t, d);
            d_rehash(d);
            dput(d);
        }
        XT_EXPECT_EQ(t, dentry_stat.nr_unused, 300);
        int saved = sysctl_vfs_cache_pressure;
        sysctl_vfs_cache_pressure = 200;
        XT_EXPECT_EQ(t, dentry_cache_shrink(0, GFP_KERNEL), 600);
        sysctl_vfs_cache_pressure = saved;
        XT_EXPECT_EQ(t, dentry_cache_shrink(0, GFP_NOFS), 300);
        XT_EXPECT_EQ(t, dentry_cache_shrink(100, GFP_NOFS), -1);
        XT_EXPECT_EQ(t, dentry_stat.nr_unused, 300);

        int dentries = dentry_stat.nr_dentry;
        dentry_cache_shrink(100, GFP_KERNEL);
        XT_EXPECT_EQ(t, dentry_stat.nr_unused, 300);
        // The second pass: the 300 / (300 / 100) + 1 oldest.
        dentry_cache_shrink(100, GFP_KERNEL);
        XT_EXPECT_EQ(t, dentry_stat.nr_unused, 199);
        XT_EXPECT_EQ(t, dentry_stat.nr_dentry, dentries - 101);
        dentry *gone = fs.lookup(dir, "n100");
        XT_EXPECT(t, !gone);
        dput(gone);
        dentry *kept = fs.lookup(dir, "n101");
        XT_EXPECT(t, kept);
        // In use: skipped by the pruner, which takes it off the list.
        XT_EXPECT(t, dcache_drain());
        XT_EXPECT_EQ(t, d_count(kept), 1);
        dput(kept);
        XT_EXPECT_EQ(t, dentry_stat.nr_unused, 1);
        // The pinned tree itself is never pruned.
        XT_EXPECT(t, dcache_drain());
        dentry *still = fs.lookup(fs.root(), "dir");
        XT_EXPECT(t, still == dir);
        dput(still);
    });
}

static void dcache_path_texts(xtest *t) {
    run_in_thread([&]() {
        // Made in rootfs: the working directory must be under the root.
        ramfs_fixture fs;
        fs.mnt = mntget(rootfs_mnt);
        dentry *top = fs.make(fs.root(), "xt-paths", S_IFDIR | 0755);
        dentry *sub = top ? fs.make(top, "sub", S_IFDIR | 0755) : nullptr;
        dentry *f = sub ? fs.make(sub, "file", S_IFREG | 0644) : nullptr;
        XT_ASSERT(t, f);
        static char buf[256];
        path p = { fs.mnt, f };
        char *s = d_path(&p, buf, sizeof(buf));
        XT_ASSERT(t, !IS_ERR(s));
        XT_EXPECT_STREQ(t, s, "/xt-paths/sub/file");
        XT_EXPECT(t, IS_ERR(d_path(&p, buf, 18)));
        XT_EXPECT_EQ(t, PTR_ERR(d_path(&p, buf, 18)), (long)-ENAMETOOLONG);

        // getcwd in a context of the thread's own.
        fs_struct *saved = current->fs;
        fs_struct *mine = fs_struct_copy(saved);
        XT_ASSERT(t, mine);
        current->fs = mine;
        path pwd = { fs.mnt, sub };
        fs_struct_set_pwd(mine, &pwd);
        const char *cwd = "/xt-paths/sub";
        size_t len = strlen(cwd);
        XT_EXPECT_EQ(t, sys_getcwd(buf, len + 1), (long)(len + 1));
        XT_EXPECT_STREQ(t, buf, cwd);
        XT_EXPECT_EQ(t, sys_getcwd(buf, len), (long)-ERANGE);

        file *open = fs.open(f, file_can_read);
        XT_ASSERT(t, open);
        XT_EXPECT_EQ(t, fs.remove(f), 0);
        s = d_path(&open->f_path, buf, sizeof(buf));
        XT_EXPECT_STREQ(t, s, "/xt-paths/sub/file (deleted)");
        s = dentry_path_from_root(f, buf, sizeof(buf));
        XT_EXPECT_STREQ(t, s, "/xt-paths/sub/file//deleted");
        fput(open);
        XT_EXPECT_EQ(t, fs.remove(sub), 0);
        XT_EXPECT_EQ(t, sys_getcwd(buf, sizeof(buf)), (long)-ENOENT);
        current->fs = saved;
        fs_struct_free(mine);
        XT_EXPECT_EQ(t, fs.remove(top), 0);
    });
}

// A file system whose inodes are kept unused after their last put while
// they have links.
static const super_block_ops keep_ops = { .statfs = simple_statfs };
static int keep_fill(super_block *sb, void *data, int silent) {
    static const simple_file_desc none[] = { { "" } };
    int err = simple_fill_super(sb, 0x6b656570, none);
    if (!err)
        sb->s_op = &keep_ops;
    return err;
}
static int keep_get_sb(fs_type *type, int flags, const char *dev, void *data, vfsmount *mnt) {
    return get_sb_nodev(type, flags, data, keep_fill, mnt);
}
static fs_type keep_fs = { .name = "xt-keep", .get_sb = keep_get_sb, .kill_super = kill_litter_super };

static vfsmount *keep_mount(xtest *t) {
    static bool registered;
    if (!registered && register_filesystem(&keep_fs) == 0)
        registered = true;
    vfsmount *m = vfs_kern_mount(&keep_fs, 0, "xt-keep", nullptr);
    return IS_ERR(m) ? nullptr : m;
}

struct iget_race {
    super_block *sb;
    inode *got;
    int done;
};

static int iget_second(void *arg) {
    iget_race *r = (iget_race *)arg;
    r->got = iget_locked(r->sb, 77);
    // A waiter sees the inode only once it is filled in.
    if (r->got && !(r->got->i_state & I_NEW) && r->got->i_size == 4242)
        r->done = 1;
    else
        r->done = -1;
    return 0;
}

static void inode_iget_locked_race(xtest *t) {
    run_in_thread([&]() {
        vfsmount *m = keep_mount(t);
        XT_ASSERT(t, m);
        super_block *sb = m->mnt_sb;
        int before = inode_counters.nr_inodes;
        inode *ino = iget_locked(sb, 77);
        XT_ASSERT(t, ino && (ino->i_state & I_NEW));
        static iget_race r;
        r = { sb, nullptr, 0 };
        task_struct *other = kthread_create(iget_second, &r, "xt-iget");
        XT_ASSERT(t, !IS_ERR(other));
        get_task_struct(other); // it ends on its own
        wake_up_process(other);
        msleep(20);
        XT_EXPECT_EQ(t, r.done, 0); // still waiting for the new inode
        ino->i_size = 4242;
        ino->i_nlink = 1;
        unlock_new_inode(ino);
        while (!r.done)
            msleep(1);
        kthread_stop(other);
        put_task_struct(other);
        XT_EXPECT_EQ(t, r.done, 1);
        XT_EXPECT(t, r.got == ino);
        XT_EXPECT_EQ(t, atomic_read(&ino->i_count), 2);
        XT_EXPECT_EQ(t, inode_counters.nr_inodes, before + 1);
        iput(r.got);

        // Linked: kept unused and found again; unlinked: deleted.
        int unused = inode_counters.nr_unused;
        iput(ino);
        XT_EXPECT_EQ(t, inode_counters.nr_unused, unused + 1);
        XT_EXPECT(t, ilookup(sb, 77) == ino);
        XT_EXPECT_EQ(t, inode_counters.nr_unused, unused);
        ino->i_nlink = 0;
        iput(ino);
        XT_EXPECT(t, !ilookup(sb, 77));
        XT_EXPECT_EQ(t, inode_counters.nr_inodes, before);

        // Unused inodes go with the unmount.
        for (unsigned long n = 100; n < 110; n++) {
            inode *k = iget_locked(sb, n);
            XT_ASSERT(t, k);
            k->i_nlink = 1;
            unlock_new_inode(k);
            iput(k);
        }
        XT_EXPECT_EQ(t, inode_counters.nr_inodes, before + 10);
        mntput(m);
        fs_fixture_settle();
        XT_EXPECT_EQ(t, inode_counters.nr_inodes, before - 1); // the root went too
    });
}

// The inode shrinker and the instance-wide invalidation.
static void inode_pruning(xtest *t) {
    run_in_thread([&]() {
        vfsmount *m = keep_mount(t);
        XT_ASSERT(t, m);
        super_block *sb = m->mnt_sb;
        XT_EXPECT_EQ(t, inode_cache_shrink(inode_counters.nr_unused + 1, GFP_KERNEL), 0);
        XT_EXPECT_EQ(t, inode_counters.nr_unused, 0);
        inode *held = nullptr;
        for (unsigned long n = 1000; n < 1200; n++) {
            inode *k = iget_locked(sb, n);
            XT_ASSERT(t, k);
            k->i_nlink = 1;
            unlock_new_inode(k);
            if (n == 1000)
                held = k;
            else
                iput(k);
        }
        XT_EXPECT_EQ(t, inode_counters.nr_unused, 199);
        XT_EXPECT_EQ(t, inode_cache_shrink(50, GFP_NOFS), -1);
        XT_EXPECT_EQ(t, inode_counters.nr_unused, 199);
        XT_EXPECT_EQ(t, inode_cache_shrink(0, GFP_KERNEL), 199 / 100 * sysctl_vfs_cache_pressure);
        inode_cache_shrink(50, GFP_KERNEL);
        XT_EXPECT_EQ(t, inode_counters.nr_unused, 149);
        // One inode in use: invalidation reports it and frees the rest.
        XT_EXPECT_EQ(t, invalidate_inodes(sb), 1);
        XT_EXPECT_EQ(t, inode_counters.nr_unused, 0);
        XT_EXPECT(t, ilookup(sb, 1000) == held);
        iput(held);
        iput(held);
        // Numbers above the reserved ones, also after a wrap.
        for (int i = 0; i < 20; i++)
            XT_EXPECT(t, iunique(sb, 0xfffffff0) > 0xfffffff0);
        mntput(m);
    });
}

XTEST_SUITE(fs_dcache, XTEST_CASE(dcache_names_and_renames), XTEST_CASE(dcache_name_copy),
            XTEST_CASE(dcache_hash_collisions), XTEST_CASE(dcache_name_compare),
            XTEST_CASE(dcache_last_put_and_delete),
            XTEST_CASE(dcache_lru_pruning), XTEST_CASE(dcache_path_texts),
            XTEST_CASE(inode_iget_locked_race), XTEST_CASE(inode_pruning));
