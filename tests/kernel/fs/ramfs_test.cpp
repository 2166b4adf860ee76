// ramfs: its mount options, group inheritance from set-group-id
// directories, a tree built, filled, renamed and torn down with every
// dentry, inode, file and page given back, pages that reclaim never takes,
// and rootfs as the first mount.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/pagemap.h>
#include <xumel/ramfs.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <xumel/vmstat.h>

#include "fs_fixture.h"
#include <mm/swap_internal.h>
#include <mm/vmscan_internal.h>

static void ramfs_mount_options(xtest *t) {
    run_in_thread([&]() {
        struct {
            const char *opts;
            int err;
            umode_t mode;
        } cases[] = {
            { nullptr, 0, 0755 },        { "mode=1777", 0, 01777 },
            { "mode=700,size=10m", 0, 0700 }, { "size=10m", 0, 0755 },
            { "mode=9", -EINVAL, 0 },    { "mode=", -EINVAL, 0 },
            { "mode=abc", -EINVAL, 0 },  { "mode=07777", 0, 07777 },
            { ",,mode=711,", 0, 0711 },
        };
        vfs_counts before = vfs_counts_now();
        for (auto &c : cases) {
            ramfs_fixture fs;
            int err = fs.mount(c.opts);
            if (err != c.err) {
                xtest_fail(t, __FILE__, __LINE__, "\"%s\": %d, want %d", c.opts ? c.opts : "",
                           err, c.err);
                continue;
            }
            if (err)
                continue;
            umode_t mode = fs.root()->d_inode->i_mode;
            XT_EXPECT(t, S_ISDIR(mode));
            if ((mode & 07777) != c.mode)
                xtest_fail(t, __FILE__, __LINE__, "\"%s\": mode %o", c.opts ? c.opts : "", mode);
        }
        XT_EXPECT_COUNTS(t, before);
    });
}

static void ramfs_setgid_directories(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *shared = fs.make(fs.root(), "shared", S_IFDIR | 0775);
        XT_ASSERT(t, shared);
        inode *dir = shared->d_inode;
        dir->i_gid = 50;
        dir->i_mode |= S_ISGID;
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        dentry *f = fs.make(shared, "file", S_IFREG | 0644);
        dentry *sub = fs.make(shared, "sub", S_IFDIR | 0755);
        dentry *plain = fs.make(fs.root(), "plain", S_IFREG | 0644);
        XT_ASSERT(t, f && sub && plain);
        XT_EXPECT_EQ(t, f->d_inode->i_gid, 50u);
        XT_EXPECT_EQ(t, f->d_inode->i_uid, 1000u);
        XT_EXPECT(t, !(f->d_inode->i_mode & S_ISGID));
        XT_EXPECT_EQ(t, sub->d_inode->i_gid, 50u);
        XT_EXPECT(t, sub->d_inode->i_mode & S_ISGID);
        XT_EXPECT_EQ(t, plain->d_inode->i_gid, 1000u);
        XT_EXPECT_EQ(t, become(ident_root), 0);
    });
}

static void fill(char *buf, size_t n, int seed) {
    for (size_t i = 0; i < n; i++)
        buf[i] = (char)(seed * 31 + i * 7);
}

static char wbuf[3 * PAGE_SIZE + 100], rbuf[sizeof(wbuf)];

// Files written through the page cache, read back, renamed, linked and
// removed; the tree left at unmount is torn down by the file system.
static void ramfs_tree_lifecycle(xtest *t) {
    run_in_thread([&]() {
        vfs_counts before = vfs_counts_now();
        {
            ramfs_fixture fs;
            XT_ASSERT(t, fs.mount() == 0);
            dentry *dirs[3];
            dentry *files[3][4];
            char name[8];
            for (int i = 0; i < 3; i++) {
                snprintf(name, sizeof(name), "d%d", i);
                dirs[i] = fs.make(fs.root(), name, S_IFDIR | 0755);
                XT_ASSERT(t, dirs[i]);
                for (int j = 0; j < 4; j++) {
                    snprintf(name, sizeof(name), "f%d", j);
                    files[i][j] = fs.make(dirs[i], name, S_IFREG | 0644);
                    XT_ASSERT(t, files[i][j]);
                    file *f = fs.open(files[i][j], file_can_write);
                    XT_ASSERT(t, f);
                    size_t n = (size_t)(i * 4 + j) * 1000 + 1;
                    fill(wbuf, n, i * 4 + j);
                    loff_t pos = 0;
                    XT_EXPECT_EQ(t, vfs_write(f, wbuf, n, &pos), (ssize_t)n);
                    fput(f);
                }
            }
            XT_EXPECT_EQ(t, dirs[0]->d_inode->i_nlink, 2u);
            XT_EXPECT_EQ(t, fs.root()->d_inode->i_nlink, 5u);
            dentry *sub = fs.make(dirs[2], "sub", S_IFDIR | 0755);
            XT_ASSERT(t, sub);
            XT_EXPECT_EQ(t, dirs[2]->d_inode->i_nlink, 3u);

            // Renames keep the data; a directory moved changes both link counts.
            XT_EXPECT_EQ(t, fs.rename(files[0][1], dirs[1], "moved"), 0);
            XT_EXPECT_EQ(t, fs.rename(sub, dirs[0], "sub"), 0);
            XT_EXPECT_EQ(t, dirs[2]->d_inode->i_nlink, 2u);
            XT_EXPECT_EQ(t, dirs[0]->d_inode->i_nlink, 3u);
            dentry *moved = fs.lookup(dirs[1], "moved");
            XT_ASSERT(t, moved);
            file *f = fs.open(moved, file_can_read);
            XT_ASSERT(t, f);
            fill(wbuf, 1001, 1);
            loff_t pos = 0;
            XT_EXPECT_EQ(t, vfs_read(f, rbuf, sizeof(rbuf), &pos), 1001L);
            XT_EXPECT(t, !memcmp(rbuf, wbuf, 1001));
            fput(f);
            dput(moved);

            // A hard link keeps the inode through one removal.
            dentry *link = d_alloc_name(dirs[2], "link");
            XT_ASSERT(t, link);
            inode *di = dirs[2]->d_inode;
            XT_EXPECT_EQ(t, di->i_op->link(files[2][3], di, link), 0);
            d_rehash(link);
            dput(link);
            XT_EXPECT_EQ(t, files[2][3]->d_inode->i_nlink, 2u);
            XT_EXPECT_EQ(t, fs.remove(files[2][3]), 0);
            XT_EXPECT_EQ(t, link->d_inode->i_nlink, 1u);

            // A directory with files refuses removal; emptied, it goes.
            XT_EXPECT_EQ(t, fs.remove(dirs[1]), -ENOTEMPTY);
            for (int j = 0; j < 4; j++)
                XT_EXPECT_EQ(t, fs.remove(files[1][j]), 0);
            dentry *m2 = fs.lookup(dirs[1], "moved");
            XT_EXPECT_EQ(t, fs.remove(m2), 0);
            dput(m2);
            XT_EXPECT_EQ(t, fs.remove(dirs[1]), 0);
            XT_EXPECT_EQ(t, fs.root()->d_inode->i_nlink, 4u);

            // An open file outlives its name.
            file *held = fs.open(files[0][0], file_can_read | file_can_write);
            XT_ASSERT(t, held);
            XT_EXPECT_EQ(t, fs.remove(files[0][0]), 0);
            pos = 0;
            XT_EXPECT_EQ(t, vfs_write(held, wbuf, 10, &pos), 10L);
            fput(held);
            // The rest is left for the unmount.
        }
        XT_EXPECT_COUNTS(t, before);
    });
}

// File pages join the file LRU like any others, but reclaim may never
// evict them; the instance reports its own statistics.
static void ramfs_pages_and_statfs(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        file *f = d ? fs.open(d, file_can_write) : nullptr;
        XT_ASSERT(t, f);
        long inactive = global_page_state(vm_nr_inactive_file);
        loff_t pos = 0;
        XT_EXPECT_EQ(t, vfs_write(f, wbuf, sizeof(wbuf), &pos), (ssize_t)sizeof(wbuf));
        fput(f);
        lru_drain_this_cpu();
        address_space *m = d->d_inode->i_mapping;
        XT_EXPECT_EQ(t, m->nrpages, 4UL);
        XT_EXPECT_EQ(t, global_page_state(vm_nr_inactive_file), inactive + 4);
        for (unsigned long i = 0; i < 4; i++) {
            page *p = find_get_page(m, i);
            XT_ASSERT(t, p);
            XT_EXPECT(t, PageLRU(p) && PageUptodate(p));
            // Dirty, but never counted: nothing writes ramfs pages back.
            XT_EXPECT(t, PageDirty(p));
            XT_EXPECT(t, !page_is_evictable(p, nullptr));
            put_page(p);
        }
        XT_EXPECT_EQ(t, d->d_inode->i_blocks, 0ULL);
        stat_record st;
        XT_EXPECT_EQ(t, vfs_getattr(fs.mnt, d, &st), 0);
        XT_EXPECT_EQ(t, st.blocks, 4ULL * (PAGE_SIZE / 512));
        XT_EXPECT_EQ(t, st.size, (loff_t)sizeof(wbuf));

        kstatfs sf;
        XT_EXPECT_EQ(t, vfs_statfs(fs.root(), &sf), 0);
        XT_EXPECT_EQ(t, sf.f_type, (u32)RAMFS_MAGIC);
        XT_EXPECT_EQ(t, sf.f_bsize, (u32)PAGE_SIZE);
        XT_EXPECT_EQ(t, sf.f_namelen, 255u);
    });
}

// A rewrite of a dirty page still reaches a mapping's own dirty handler
// unless that handler is the one that does nothing to a dirty page.
static int dirty_calls;
static int counting_set_page_dirty(page *p) {
    dirty_calls++;
    return set_page_dirty_no_writeback(p);
}

static void ramfs_rewrite_dirty_page(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        file *f = d ? fs.open(d, file_can_write) : nullptr;
        XT_ASSERT(t, f);
        address_space *m = d->d_inode->i_mapping;
        const address_space_ops *ops = m->a_ops;
        address_space_ops counting = *ops;
        counting.set_page_dirty = counting_set_page_dirty;
        static const struct {
            loff_t pos;
            size_t len;
        } cases[] = { { 0, PAGE_SIZE }, { 100, 10 }, { PAGE_SIZE - 5, 10 } };
        loff_t pos = 0;
        XT_ASSERT(t, vfs_write(f, wbuf, 2 * PAGE_SIZE, &pos) == (ssize_t)(2 * PAGE_SIZE));
        for (const auto &c : cases) {
            // The pages are dirty from the first write: ramfs's own handler
            // is passed over, another is called for each page written.
            m->a_ops = ops;
            pos = c.pos;
            XT_EXPECT_EQ(t, vfs_write(f, wbuf, c.len, &pos), (ssize_t)c.len);
            m->a_ops = &counting;
            dirty_calls = 0;
            pos = c.pos;
            XT_EXPECT_EQ(t, vfs_write(f, wbuf, c.len, &pos), (ssize_t)c.len);
            int pages = (int)((c.pos + c.len - 1) / PAGE_SIZE - c.pos / PAGE_SIZE + 1);
            XT_EXPECT_EQ(t, dirty_calls, pages);
        }
        m->a_ops = ops;
        for (unsigned long i = 0; i < 2; i++) {
            page *p = find_get_page(m, i);
            XT_ASSERT(t, p);
            XT_EXPECT(t, PageDirty(p) && PageUptodate(p));
            put_page(p);
        }
        fput(f);
    });
}

// The write end's ways, one piece each through the mapping's operations:
// a new page marked up to date, a dirty page inside the size and growing
// it, a short copy (the rest of its span zeroed) and a wake-up pending at
// the unlock. Each leaves the size, the page's bits and data and its
// reference as the plain write does.
static void ramfs_write_end_ways(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "w", S_IFREG | 0644);
        file *f = d ? fs.open(d, file_can_write) : nullptr;
        XT_ASSERT(t, f);
        inode *ino = d->d_inode;
        address_space *m = ino->i_mapping;
        static const struct {
            loff_t pos;
            unsigned len, copied;
            bool waiter;
            loff_t size;
        } cases[] = {
            { 0, 100, 100, false, 100 },   { 200, 50, 50, false, 250 }, { 10, 20, 20, false, 250 },
            { 300, 40, 10, false, 310 },   { 20, 10, 10, true, 310 },
        };
        // The first piece's new page is the one just freed with stale
        // bytes: write_begin zeroes it around the piece.
        page *stale = alloc_page(mapping_gfp_mask(m));
        XT_ASSERT(t, stale);
        memset(page_address(stale), 0x5a, PAGE_SIZE);
        __free_pages(stale, 0);
        for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
            const auto &c = cases[i];
            page *p = nullptr;
            void *fsdata = nullptr;
            XT_ASSERT(t, m->a_ops->write_begin(f, m, c.pos, c.len, 0, &p, &fsdata) == 0);
            char *data = (char *)page_address(p);
            if (i == 0) {
                XT_ASSERT(t, p == stale);
                unsigned nonzero = 0;
                for (unsigned k = c.len; k < PAGE_SIZE; k++)
                    nonzero += data[k] != 0;
                XT_EXPECT_EQ(t, nonzero, 0u);
            }
            memset(data + c.pos, 'a' + (int)i, c.len);
            const int refs = page_count(p);
            if (c.waiter)
                __atomic_fetch_add(&page_waiters, 1, __ATOMIC_RELAXED);
            XT_EXPECT_EQ(t, m->a_ops->write_end(f, m, c.pos, c.len, c.copied, p, fsdata), (int)c.copied);
            if (c.waiter)
                __atomic_fetch_sub(&page_waiters, 1, __ATOMIC_RELAXED);
            XT_EXPECT_EQ(t, ino->i_size, c.size);
            XT_EXPECT(t, !PageLocked(p) && PageUptodate(p) && PageDirty(p));
            XT_EXPECT_EQ(t, page_count(p), refs - 1);
            for (unsigned k = 0; k < c.len; k++)
                XT_EXPECT_EQ(t, data[c.pos + k], k < c.copied ? (char)('a' + i) : 0);
        }
        fput(f);
    });
}

// Entries the dentry cache invalidated (a file, an empty directory, a file
// in a directory) are still pinned by ramfs: the unmount releases them
// like the others, and every dentry, inode and page goes back.
static void ramfs_teardown_invalidated(xtest *t) {
    run_in_thread([&]() {
        vfs_counts before = vfs_counts_now();
        {
            ramfs_fixture fs;
            XT_ASSERT(t, fs.mount() == 0);
            dentry *f = fs.make(fs.root(), "f", S_IFREG | 0644);
            dentry *d = fs.make(fs.root(), "d", S_IFDIR | 0755);
            XT_ASSERT(t, f && d);
            dentry *inner = fs.make(d, "inner", S_IFREG | 0644);
            XT_ASSERT(t, inner);
            file *w = fs.open(inner, file_can_write);
            XT_ASSERT(t, w);
            loff_t pos = 0;
            XT_EXPECT_EQ(t, vfs_write(w, wbuf, 100, &pos), 100L);
            fput(w);
            dentry *e = fs.make(fs.root(), "e", S_IFDIR | 0755);
            XT_ASSERT(t, e);
            XT_EXPECT_EQ(t, d_invalidate(f), 0);
            XT_EXPECT_EQ(t, d_invalidate(e), 0);
            XT_EXPECT_EQ(t, d_invalidate(inner), 0);
            XT_EXPECT_EQ(t, d_invalidate(d), -EBUSY); // its file holds it
            XT_EXPECT(t, d_unhashed(f) && d_unhashed(e) && d_unhashed(inner));
        }
        XT_EXPECT_COUNTS(t, before);
    });
}

// rootfs is the first mount, the root and working directory of the first
// task.
static void rootfs_first_mount(xtest *t) {
    XT_ASSERT(t, rootfs_mnt);
    XT_EXPECT_STREQ(t, rootfs_mnt->mnt_sb->s_type->name, "rootfs");
    XT_EXPECT(t, fs_root_now(init_task.fs).mnt == rootfs_mnt);
    XT_EXPECT(t, fs_root_now(init_task.fs).dentry == rootfs_mnt->mnt_root);
    XT_EXPECT(t, fs_pwd_now(init_task.fs).dentry == rootfs_mnt->mnt_root);
    XT_EXPECT(t, S_ISDIR(rootfs_mnt->mnt_root->d_inode->i_mode));
    fs_type *ramfs = get_fs_type("ramfs");
    XT_EXPECT(t, ramfs);
    fs_type_release(ramfs);
}

XTEST_SUITE(fs_ramfs, XTEST_CASE(ramfs_mount_options), XTEST_CASE(ramfs_setgid_directories),
            XTEST_CASE(ramfs_tree_lifecycle), XTEST_CASE(ramfs_teardown_invalidated),
            XTEST_CASE(ramfs_pages_and_statfs), XTEST_CASE(ramfs_rewrite_dirty_page),
            XTEST_CASE(ramfs_write_end_ways),
            XTEST_CASE(rootfs_first_mount));
