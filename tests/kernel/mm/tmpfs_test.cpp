// tmpfs mounts: the options and the text they show, the block limit with
// the swap vector's index pages counted against it, the inode limit with
// hard links, remount refusals, symbolic links stored in the inode or in a
// page, and a tree torn down at unmount with everything given back.
#include <mm/shmem_internal.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/fs/fs_fixture.h>

#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/seq_file.h>
#include <xumel/shmem_fs.h>
#include <xumel/string.h>
#include <xumel/vmstat.h>
#include <mm/swap_internal.h>

// Each case runs inside run_in_thread() and mounts tmpfs through a ramfs_fixture, acts on it
// through the vfs calls or the directory's own operations, then compares the superblock's counters
// with figures worked out by hand. The shared state is small: pagebuf feeds the writes, target
// holds the symlink text, and blocks_used() and options_text() read a mounted fixture. Cases that
// look for leaks take their counts before the first mount and compare them after the fixture has
// gone out of scope, so the unmount is part of what they measure. The expected figures assume
// 4096-byte pages and a 32-bit unsigned long.
static const unsigned long P = PAGE_SIZE;

// Gives the blocks charged to the mount, index pages included, as the limit less what is free. It
// is meant for mounts with a block limit: with nr_blocks=0 the limit itself is stored as 0, so the
// difference says nothing about use.
static unsigned long blocks_used(ramfs_fixture &fs) {
    shmem_sb *sb = SHMEM_SB(fs.mnt->mnt_sb);
    return sb->max_blocks - sb->free_blocks;
}

// Runs the mount's own options_show into a seq_file laid over buf. The seq_file is given size - 1
// bytes so that the terminating zero written at m.count still fits; buf must therefore hold at
// least one byte.
static const char *options_text(ramfs_fixture &fs, char *buf, size_t size) {
    seq_file m;
    seq_buffer_init(&m, buf, size - 1);
    fs.mnt->mnt_sb->s_op->options_show(&m, fs.mnt);
    buf[m.count] = '\0';
    return buf;
}

// Mounts once per option string and checks the parsed limits, the root's mode and owner, and the
// text shown back. A string that must be refused is checked for its error alone.
static void tmpfs_mount_options(xtest *t) {
    run_in_thread([&]() {
        const unsigned long T = totalram_pages;
        // The default inode limit is half of all pages, or the low-memory pages if those are
        // fewer. With 1048576 pages of which 819200 are high, that is min(229376, 524288) =
        // 229376.
        const unsigned long dflt_inodes = min(T - totalhigh_pages, T / 2);
        // Sizes round up to whole pages: 10k is 2.5 pages, so 3 blocks, shown as 12k. Numbers take
        // C prefixes, so uid=0x10 is 16 and gid=010 is 8, while mode is read as octal and mode=9
        // fails. 17592186048512 bytes is 2^32 + 1 pages, which would wrap to 1 in 32 bits but must
        // saturate. A null shown skips the text check; the refused rows leave the remaining fields
        // zero because they are not read.
        struct {
            const char *opts;
            int err;
            unsigned long blocks, inodes;
            umode_t mode;
            uid_t uid;
            gid_t gid;
            const char *shown;
        } cases[] = {
            { nullptr, 0, T / 2, dflt_inodes, 01777, 0, 0, "" },
            { "size=1M", 0, 256, dflt_inodes, 01777, 0, 0, ",size=1024k" },
            { "size=10k", 0, 3, dflt_inodes, 01777, 0, 0, ",size=12k" },
            { "size=50%", 0, (T + 1) / 2, dflt_inodes, 01777, 0, 0, nullptr },
            { "nr_blocks=2k", 0, 2048, dflt_inodes, 01777, 0, 0, ",size=8192k" },
            { "nr_inodes=5,mode=700,uid=0x10,gid=010", 0, T / 2, 5, 0700, 16, 8,
              ",nr_inodes=5,mode=700,uid=16,gid=8" },
            { ",mode=1777,,nr_blocks=0", 0, 0, dflt_inodes, 01777, 0, 0, ",size=0k" },
            // Limits past the 32-bit counts saturate, however they wrap.
            { "size=16384G", 0, ULONG_MAX, dflt_inodes, 01777, 0, 0, ",size=17179869180k" },
            { "size=17592186048512", 0, ULONG_MAX, dflt_inodes, 01777, 0, 0, nullptr },
            { "size=18446744073709551615", 0, ULONG_MAX, dflt_inodes, 01777, 0, 0, nullptr },
            { "size=4294967296%", 0, ULONG_MAX, dflt_inodes, 01777, 0, 0, nullptr },
            { "size=1677721600%", 0, ULONG_MAX, dflt_inodes, 01777, 0, 0, nullptr },
            { "nr_blocks=4294967297", 0, ULONG_MAX, dflt_inodes, 01777, 0, 0, nullptr },
            { "nr_inodes=4294967298", 0, T / 2, ULONG_MAX, 01777, 0, 0,
              ",nr_inodes=4294967295" },
            { "size=1Mx", -EINVAL },
            { "size", -EINVAL },
            { "nosuch=1", -EINVAL },
            { "mpol=default", -EINVAL },
            { "mode=9", -EINVAL },
            { "uid=1a", -EINVAL },
        };
        vfs_counts before = vfs_counts_now();
        for (auto &c : cases) {
            const char *what = c.opts ? c.opts : "(none)";
            // Declared inside the loop so that every pass, also one left by continue, ends with
            // the fixture destroyed before the next mount.
            ramfs_fixture fs;
            int err = fs.mount_type("tmpfs", c.opts);
            if (err != c.err) {
                xtest_fail(t, __FILE__, __LINE__, "%s: %d, want %d", what, err, c.err);
                continue;
            }
            if (err)
                continue;
            shmem_sb *sb = SHMEM_SB(fs.mnt->mnt_sb);
            inode *root = fs.root()->d_inode;
            char text[96];
            // A fresh mount must have all its blocks free: the root directory takes an inode but
            // no block.
            if (sb->max_blocks != c.blocks || sb->free_blocks != c.blocks ||
                sb->max_inodes != c.inodes || (root->i_mode & 07777) != c.mode ||
                root->i_uid != c.uid || root->i_gid != c.gid)
                xtest_fail(t, __FILE__, __LINE__, "%s: blocks %lu inodes %lu mode %o uid %u gid %u",
                           what, sb->max_blocks, sb->max_inodes, root->i_mode, root->i_uid,
                           root->i_gid);
            // options_text() fills text as part of this condition, so the failure message below
            // can print it.
            if (c.shown && strcmp(options_text(fs, text, sizeof(text)), c.shown))
                xtest_fail(t, __FILE__, __LINE__, "%s: shows \"%s\"", what, text);
            XT_EXPECT_EQ(t, fs.mnt->mnt_sb->s_magic, (unsigned long)TMPFS_MAGIC);
            XT_EXPECT_EQ(t, fs.mnt->mnt_sb->s_maxbytes, SHMEM_MAX_BYTES);
        }
        // All fixtures are gone by now, so this also shows that the refused mounts left nothing
        // behind.
        XT_EXPECT_COUNTS(t, before);
    });
}

// Larger than the longest write, 17 pages. Only tmpfs_block_limit fills it; the other cases count
// bytes and pages without looking at the contents, so they don't depend on it having run.
static char pagebuf[20 * PAGE_SIZE];

// Page after page until the mount is full. An index past the 16 in the
// inode needs the top index page and a swap-entry page first; an index
// page never takes the last block, which its data page needs.
static void tmpfs_block_limit(xtest *t) {
    run_in_thread([&]() {
        // With 19 blocks, 17 pages need 16 direct data pages, the top page, one swap-entry page
        // and the last data page: 19 in all. With 18 the top page is taken but the entry page
        // would use up the last block, so the write stops at 16 pages with 17 blocks used and one
        // left free.
        struct {
            const char *opts;
            int pages, written, used;
        } cases[] = {
            { "nr_blocks=2", 3, 2, 2 },
            { "size=8k", 3, 2, 2 },
            { "nr_blocks=18", 17, 16, 17 }, // 16 data pages and the top page
            { "nr_blocks=19", 17, 17, 19 },
        };
        memset(pagebuf, 0x5a, sizeof(pagebuf));
        for (auto &c : cases) {
            ramfs_fixture fs;
            XT_ASSERT(t, fs.mount_type("tmpfs", c.opts) == 0);
            dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
            file *f = d ? fs.open(d, file_can_write) : nullptr;
            XT_ASSERT(t, f);
            loff_t pos = 0;
            ssize_t n = vfs_write(f, pagebuf, c.pages * P, &pos);
            // A write that runs out of room midway returns the bytes it stored, not an error.
            if (n != (ssize_t)(c.written * P) || blocks_used(fs) != (unsigned long)c.used)
                xtest_fail(t, __FILE__, __LINE__, "%s: wrote %ld, %lu blocks used", c.opts,
                           (long)n, blocks_used(fs));
            // pos now stands at the first page that didn't fit, so nothing can be stored and the
            // error itself comes back. The row where all pages fit has no such page and is
            // skipped.
            if (c.written < c.pages)
                XT_EXPECT_EQ(t, vfs_write(f, pagebuf, P, &pos), (ssize_t)-ENOSPC);
            // i_blocks counts 512-byte units, 8 to a page, and includes the index pages: 19 blocks
            // give 152.
            XT_EXPECT_EQ(t, d->d_inode->i_blocks, (u64)c.used * (P / 512));
            kstatfs sf;
            XT_EXPECT_EQ(t, vfs_statfs(fs.root(), &sf), 0);
            XT_EXPECT_EQ(t, sf.f_bfree, (u64)(SHMEM_SB(fs.mnt->mnt_sb)->max_blocks - c.used));
            // The file must be closed before the removal, since an open file keeps its inode, and
            // with it the blocks, alive.
            fput(f);
            // Removing the file gives every block back, its index pages too.
            XT_EXPECT_EQ(t, fs.remove(d), 0);
            XT_EXPECT_EQ(t, blocks_used(fs), 0ul);
        }
    });
}

// Runs a directory operation that makes name in the root, as the name
// calls would: under the root's i_mutex, hashed on success.
template <typename F> static int make_entry(ramfs_fixture &fs, const char *name, F &&op) {
    inode *dir = fs.root()->d_inode;
    // The new dentry is not hashed yet, so lookups can't find the name until op has succeeded.
    // After a failure the dput() below drops it without the name ever having been visible.
    dentry *d = d_alloc_name(fs.root(), name);
    if (!d)
        return -ENOMEM;
    mutex_lock(&dir->i_mutex);
    int err = op(dir, d);
    if (!err)
        d_rehash(d);
    mutex_unlock(&dir->i_mutex);
    dput(d);
    return err;
}

// Calls the symlink operation directly and returns its error unchanged, so that cases can tell
// -ENOSPC from -ENAMETOOLONG.
static int make_symlink(ramfs_fixture &fs, const char *name, const char *target) {
    return make_entry(fs, name,
                      [&](inode *dir, dentry *d) { return dir->i_op->symlink(dir, d, target); });
}

// Gives the inode behind old a second name in the root; old itself stays as it is.
static int make_link(ramfs_fixture &fs, dentry *old, const char *name) {
    return make_entry(fs, name,
                      [&](inode *dir, dentry *d) { return dir->i_op->link(old, dir, d); });
}

// Every inode, and every extra hard link, takes one of the limit.
static void tmpfs_inode_limit(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        // The root directory takes the first of the three inodes, so a and b use up the limit.
        XT_ASSERT(t, fs.mount_type("tmpfs", "nr_inodes=3") == 0);
        shmem_sb *sb = SHMEM_SB(fs.mnt->mnt_sb);
        dentry *a = fs.make(fs.root(), "a", S_IFREG | 0644);
        dentry *b = fs.make(fs.root(), "b", S_IFREG | 0644);
        XT_ASSERT(t, a && b);
        XT_EXPECT_EQ(t, sb->free_inodes, 0ul);
        // A failed make() returns null and leaves its reason in fs.error, which is read before the
        // next call can replace it.
        XT_EXPECT(t, !fs.make(fs.root(), "c", S_IFREG | 0644));
        XT_EXPECT_EQ(t, fs.error, -ENOSPC);
        XT_EXPECT(t, !fs.make(fs.root(), "dir", S_IFDIR | 0755));
        XT_EXPECT_EQ(t, fs.error, -ENOSPC);
        XT_EXPECT_EQ(t, make_symlink(fs, "sym", "a"), -ENOSPC);
        XT_EXPECT_EQ(t, make_link(fs, a, "a2"), -ENOSPC);
        // Removing b frees one place, which the link that was refused just before can now take.
        XT_EXPECT_EQ(t, fs.remove(b), 0);
        XT_EXPECT_EQ(t, make_link(fs, a, "a2"), 0);
        XT_EXPECT_EQ(t, a->d_inode->i_nlink, 2u);
        XT_EXPECT_EQ(t, sb->free_inodes, 0ul);
        // Dropping the extra link gives its inode back.
        dentry *a2 = fs.lookup(fs.root(), "a2");
        XT_ASSERT(t, a2);
        XT_EXPECT_EQ(t, fs.remove(a2), 0);
        dput(a2);
        // The inode lives on under the name "a"; only the place charged for the second name
        // returns.
        XT_EXPECT_EQ(t, sb->free_inodes, 1ul);
        XT_EXPECT(t, fs.make(fs.root(), "c", S_IFREG | 0644));
        kstatfs sf;
        XT_EXPECT_EQ(t, vfs_statfs(fs.root(), &sf), 0);
        XT_EXPECT_EQ(t, sf.f_files, 3ull);
        XT_EXPECT_EQ(t, sf.f_ffree, 0ull);
    });
}

// A remount may not shrink a limit below what is in use, nor limit what
// was unlimited; a refused remount changes nothing.
static void tmpfs_remount_limits(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        // 64k is 16 blocks. The three pages written below leave 13 free, and the root and f leave
        // 8 of the 10 inodes.
        XT_ASSERT(t, fs.mount_type("tmpfs", "size=64k,nr_inodes=10,mode=750") == 0);
        shmem_sb *sb = SHMEM_SB(fs.mnt->mnt_sb);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        file *f = d ? fs.open(d, file_can_write) : nullptr;
        XT_ASSERT(t, f);
        loff_t pos = 0;
        XT_EXPECT_EQ(t, vfs_write(f, pagebuf, 3 * P, &pos), (ssize_t)(3 * P));
        fput(f);
        // The rows build on each other, so their order matters: refused ones must leave the
        // starting figures. 12k is exactly the 3 blocks in use and is allowed, with none free. The
        // last row grows to 256 blocks, 256 - 3 = 253 free, and 20 inodes, 20 - 2 = 18 free; its
        // mode and uid are accepted but must have no effect.
        struct {
            const char *opts;
            int err;
            unsigned long max_blocks, free_blocks, max_inodes, free_inodes;
        } cases[] = {
            { "size=8k", -EINVAL, 16, 13, 10, 8 },
            { "nr_inodes=1", -EINVAL, 16, 13, 10, 8 },
            { "size=1Mx", -EINVAL, 16, 13, 10, 8 },
            { "size=12k", 0, 3, 0, 10, 8 },
            { "size=1M,nr_inodes=20,mode=700,uid=5", 0, 256, 253, 20, 18 },
        };
        for (auto &c : cases) {
            int err = fs.remount(c.opts);
            if (err != c.err || sb->max_blocks != c.max_blocks ||
                sb->free_blocks != c.free_blocks || sb->max_inodes != c.max_inodes ||
                sb->free_inodes != c.free_inodes)
                xtest_fail(t, __FILE__, __LINE__, "%s: %d, blocks %lu/%lu inodes %lu/%lu", c.opts,
                           err, sb->free_blocks, sb->max_blocks, sb->free_inodes, sb->max_inodes);
        }
        // Mode and owner belong to the mount's creation.
        XT_EXPECT_EQ(t, fs.root()->d_inode->i_mode & 07777, 0750);
        XT_EXPECT_EQ(t, fs.root()->d_inode->i_uid, 0u);

        ramfs_fixture unlimited;
        XT_ASSERT(t, unlimited.mount_type("tmpfs", "nr_blocks=0,nr_inodes=0") == 0);
        XT_EXPECT_EQ(t, unlimited.remount("size=1M"), -EINVAL);
        XT_EXPECT_EQ(t, unlimited.remount("nr_inodes=100"), -EINVAL);
        // Asking again for no limit is accepted, and the stored limit stays 0.
        XT_EXPECT_EQ(t, unlimited.remount("nr_blocks=0"), 0);
        XT_EXPECT_EQ(t, SHMEM_SB(unlimited.mnt->mnt_sb)->max_blocks, 0ul);
    });
}

// Room for the longest target tried, 4096 characters, and its terminating zero.
static char target[PAGE_SIZE + 1];

// Targets that fit the inode with their terminating zero stay there; a
// longer one takes page 0; one longer than a page is refused.
static void tmpfs_symlinks(xtest *t) {
    run_in_thread([&]() {
        vfs_counts before = vfs_counts_now();
        {
            ramfs_fixture fs;
            XT_ASSERT(t, fs.mount_type("tmpfs") == 0);
            // The edges lie where the zero no longer fits: 111 + 1 = 112 bytes stay in the inode,
            // 112 + 1 need a page, 4095 + 1 fill that page exactly, and 4096 + 1 are too many.
            struct {
                const char *name;
                size_t len;
                int err;
                unsigned long pages;
            } cases[] = {
                { "s1", 1, 0, 0 },     { "s111", 111, 0, 0 }, { "s112", 112, 0, 1 },
                { "s4095", 4095, 0, 1 }, { "s4096", 4096, -ENAMETOOLONG, 0 },
            };
            for (auto &c : cases) {
                // A running alphabet rather than one repeated letter, so that text copied from a
                // wrong offset would usually show in the comparison.
                for (size_t i = 0; i < c.len; i++)
                    target[i] = (char)('a' + i % 26);
                target[c.len] = '\0';
                int err = make_symlink(fs, c.name, target);
                if (err != c.err) {
                    xtest_fail(t, __FILE__, __LINE__, "%s: %d, want %d", c.name, err, c.err);
                    continue;
                }
                if (err)
                    continue;
                dentry *d = fs.lookup(fs.root(), c.name);
                XT_ASSERT(t, d);
                inode *ino = d->d_inode;
                XT_EXPECT(t, S_ISLNK(ino->i_mode));
                // The size is the length of the text; the terminating zero is stored but not
                // counted.
                XT_EXPECT_EQ(t, ino->i_size, (loff_t)c.len);
                XT_EXPECT_EQ(t, ino->i_mapping->nrpages, c.pages);
                static char back[PAGE_SIZE];
                int n = ino->i_op->readlink(d, back, sizeof(back));
                // readlink() returns a length and the buffer is not relied on to be terminated,
                // hence memcmp() over that length.
                if (n != (int)c.len || memcmp(back, target, c.len))
                    xtest_fail(t, __FILE__, __LINE__, "%s: readlink %d", c.name, n);
                dput(d);
            }
            // A directory grows by 20 bytes an entry.
            XT_EXPECT_EQ(t, fs.root()->d_inode->i_size, (loff_t)(2 + 4) * 20);
        }
        XT_EXPECT_COUNTS(t, before);
    });
}

// Directories, files with pages and links made and renamed; the unmount
// gives back every dentry, inode and page.
static void tmpfs_tree_teardown(xtest *t) {
    run_in_thread([&]() {
        vfs_counts before = vfs_counts_now();
        // Taken before the mount, as the base for both the count with files present and the count
        // after the unmount.
        long shmem = global_page_state(vm_nr_shmem);
        {
            ramfs_fixture fs;
            XT_ASSERT(t, fs.mount_type("tmpfs", "size=1M") == 0);
            dentry *dir = fs.make(fs.root(), "dir", S_IFDIR | 0755);
            XT_ASSERT(t, dir);
            // An empty directory has two links, and the subdirectory adds a third to its parent.
            XT_EXPECT_EQ(t, fs.root()->d_inode->i_nlink, 3u);
            // f0, f1 and f2 get 1, 2 and 3 pages, 6 together. All lie below index 16, so no index
            // pages are added and the blocks used are 6 as well.
            for (int i = 0; i < 3; i++) {
                char name[4] = { 'f', (char)('0' + i), 0 };
                dentry *d = fs.make(dir, name, S_IFREG | 0644);
                file *f = d ? fs.open(d, file_can_write) : nullptr;
                XT_ASSERT(t, f);
                loff_t pos = 0;
                XT_EXPECT_EQ(t, vfs_write(f, pagebuf, (i + 1) * P, &pos), (ssize_t)((i + 1) * P));
                fput(f);
            }
            lru_drain_this_cpu();
            XT_EXPECT_EQ(t, global_page_state(vm_nr_shmem), shmem + 6);
            XT_EXPECT_EQ(t, blocks_used(fs), 6ul);
            dentry *f0 = fs.lookup(dir, "f0");
            XT_ASSERT(t, f0);
            XT_EXPECT_EQ(t, fs.rename(f0, fs.root(), "moved"), 0);
            // The reference from lookup() must be dropped here, or the dentry would still be held
            // at the unmount.
            dput(f0);
            // f1 and f2 remain after f0 has moved out, so the directory shrinks by one entry to 80
            // bytes.
            XT_EXPECT_EQ(t, dir->d_inode->i_size, (loff_t)(2 + 2) * 20);
            // The refusal leaves the directory with its two files in place, so the unmount has a
            // nested tree to take down.
            XT_EXPECT_EQ(t, fs.remove(dir), -ENOTEMPTY);
        }
        // The counts are compared only after the unmount at the end of the block above and this
        // call.
        fs_fixture_settle();
        XT_EXPECT_COUNTS(t, before);
        XT_EXPECT_EQ(t, global_page_state(vm_nr_shmem), shmem);
    });
}

XTEST_SUITE(mm_tmpfs, XTEST_CASE(tmpfs_mount_options), XTEST_CASE(tmpfs_block_limit),
            XTEST_CASE(tmpfs_inode_limit), XTEST_CASE(tmpfs_remount_limits),
            XTEST_CASE(tmpfs_symlinks), XTEST_CASE(tmpfs_tree_teardown));
