// Debugfs: the value files by kind and mode, booleans and blobs, entry
// creation, removal and rename, and the files other subsystems put there.
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/framework/sysfs_tree.h>

#include <xumel/dcache.h>
#include <xumel/debugfs.h>
#include <xumel/err.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

// A mount of the one instance, for opening its files.
static vfsmount *debugfs_mnt() {
    // The mount is made on the first call and kept for later ones. A failure is stored as null, so
    // the next call tries again. The helpers below use the result unchecked, so each test that
    // opens or looks up a file must first assert that it is not null.
    static vfsmount *m;
    if (!m) {
        m = do_kern_mount("debugfs", 0, "debugfs", nullptr);
        if (IS_ERR(m))
            m = nullptr;
    }
    return m;
}

// The dentry at path below the root (a reference), or null.
static dentry *debugfs_at(const char *path) {
    // The root gets its own reference so that the loop can drop cur the same way at every level.
    // An empty path returns the root itself with that reference.
    dentry *cur = dentry_get(debugfs_mnt()->mnt_root);
    char comp[64];
    while (*path) {
        // For "xt-dir/sub" the first pass takes 6 characters and steps 7, over the slash; the
        // second takes 3 and stops at the terminator. A component must be at most 63 characters to
        // fit comp with its ending zero.
        size_t n = strcspn(path, "/");
        memcpy(comp, path, n);
        comp[n] = 0;
        path += n + (path[n] == '/');
        inode *dir = cur->d_inode;
        // lookup_one_len needs the parent's i_mutex held. The parent's reference is dropped only
        // after the unlock, since it keeps dir alive.
        mutex_lock(&dir->i_mutex);
        dentry *d = lookup_one_len(comp, cur, (int)n);
        mutex_unlock(&dir->i_mutex);
        dput(cur);
        if (IS_ERR(d))
            return nullptr;
        // A name that does not exist comes back as a dentry without an inode, not as an error, and
        // its reference must still be dropped.
        if (!d->d_inode) {
            dput(d);
            return nullptr;
        }
        cur = d;
    }
    return cur;
}

// Returns the byte count or a negative error. A refused open and a refused read look the same to
// the caller.
static ssize_t debugfs_read(dentry *d, char *buf, size_t size) {
    int err = 0;
    file *f = test_dentry_open(debugfs_mnt(), d, file_can_read, &err);
    if (!f)
        return err;
    ssize_t n = test_file_read(f, buf, size);
    fput(f);
    return n;
}

static ssize_t debugfs_write(dentry *d, const char *text) {
    int err = 0;
    file *f = test_dentry_open(debugfs_mnt(), d, file_can_write, &err);
    if (!f)
        return err;
    ssize_t n = test_file_write(f, text);
    fput(f);
    return n;
}

// Each kind with a mode: what a read shows, and what a write leaves.
static void debugfs_value_files(xtest *t) {
    XT_ASSERT(t, debugfs_initialized() && debugfs_mnt());
    // The files keep pointers to these variables, so they must outlive the entries. The decimal
    // and hex kinds of one width share a variable.
    static u8 v8;
    static u16 v16;
    static u32 v32, vbool;
    static u64 v64;
    static size_t vsize;
    enum kind { U8, U16, U32, U64, X8, X16, X32, X64, SIZE, BOOL };
    static const struct {
        kind k;
        unsigned mode;
        u64 start;
        const char *read; // null: reading is refused
        const char *write;
        // The byte count shows only that the text was taken: "maybe" returns 5 and leaves the
        // boolean as it was.
        ssize_t write_rc;
        // The variable after the write, cut to its width: 300 written to a u8 leaves 300 - 256 =
        // 44. After a refused write it equals start.
        u64 after;
    } cases[] = {
        { U8, 0644, 7, "7\n", "300", 3, 44 },
        { U16, 0644, 65535, "65535\n", "0x10", 4, 16 },
        { U32, 0200, 5, nullptr, "42", 2, 42 },
        { U32, 0444, 5, "5\n", "42", -EACCES, 5 },
        { U64, 0600, 1ull << 40, "1099511627776\n", "-1", 2, ~0ull },
        { X8, 0644, 0xa, "0x0a\n", "255", 3, 255 },
        { X16, 0644, 0xab, "0x00ab\n", "1", 1, 1 },
        { X32, 0644, 0xdeadbeef, "0xdeadbeef\n", "0", 1, 0 },
        { X64, 0444, 0x123456789abcdefull, "0x0123456789abcdef\n", "17", 2, 17 },
        { SIZE, 0644, 4096, "4096\n", "12", 2, 12 },
        { BOOL, 0644, 1, "Y\n", "no", 2, 0 },
        { BOOL, 0644, 0, "N\n", "yes", 3, 1 },
        { BOOL, 0644, 1, "Y\n", "maybe", 5, 1 },
        { BOOL, 0644, 0, "N\n", "1", 1, 1 },
    };
    for (auto &c : cases) {
        dentry *d = nullptr;
        // Reads back the variable behind this case's file, widened to 64 bits so that one
        // comparison serves every kind.
        auto value = [&]() -> u64 {
            switch (c.k) {
            case U8: case X8: return v8;
            case U16: case X16: return v16;
            case U32: case X32: return v32;
            case U64: case X64: return v64;
            case SIZE: return vsize;
            case BOOL: return vbool;
            }
            return 0;
        };
        // The start value is stored before the file is created. Each case uses the same name, so
        // the entry of the case before must already be gone.
        switch (c.k) {
        case U8: v8 = (u8)c.start; d = debugfs_create_u8("xt-v", c.mode, nullptr, &v8); break;
        case X8: v8 = (u8)c.start; d = debugfs_create_x8("xt-v", c.mode, nullptr, &v8); break;
        case U16: v16 = (u16)c.start; d = debugfs_create_u16("xt-v", c.mode, nullptr, &v16); break;
        case X16: v16 = (u16)c.start; d = debugfs_create_x16("xt-v", c.mode, nullptr, &v16); break;
        case U32: v32 = (u32)c.start; d = debugfs_create_u32("xt-v", c.mode, nullptr, &v32); break;
        case X32: v32 = (u32)c.start; d = debugfs_create_x32("xt-v", c.mode, nullptr, &v32); break;
        case U64: v64 = c.start; d = debugfs_create_u64("xt-v", c.mode, nullptr, &v64); break;
        case X64: v64 = c.start; d = debugfs_create_x64("xt-v", c.mode, nullptr, &v64); break;
        case SIZE: vsize = (size_t)c.start; d = debugfs_create_size_t("xt-v", c.mode, nullptr, &vsize); break;
        case BOOL: vbool = (u32)c.start; d = debugfs_create_bool("xt-v", c.mode, nullptr, &vbool); break;
        }
        XT_ASSERT(t, d);
        // This has to be checked before the mode is widened below, which would turn 0444 into
        // 0666.
        XT_EXPECT_EQ(t, d->d_inode->i_mode, (umode_t)(S_IFREG | c.mode));
        // Opened as root, so the file's own operations decide.
        d->d_inode->i_mode |= 0666;
        char buf[64];
        ssize_t n = debugfs_read(d, buf, sizeof(buf));
        // With an expected text the read must succeed and match it whole; without one, only
        // -EACCES passes.
        if (c.read ? n < 0 || strcmp(buf, c.read) : n != -EACCES)
            xtest_fail(t, __FILE__, __LINE__, "kind %d mode %o: read %d \"%s\"", c.k, c.mode,
                       (int)n, n > 0 ? buf : "");
        n = debugfs_write(d, c.write);
        if (n != c.write_rc || value() != c.after)
            xtest_fail(t, __FILE__, __LINE__, "kind %d mode %o: write \"%s\" %d, value %llu",
                       c.k, c.mode, c.write, (int)n, (unsigned long long)value());
        debugfs_remove(d);
    }

    static char bytes[] = "abcdef";
    // The size leaves out the string's terminator, so the file is exactly six bytes long.
    static debugfs_blob blob = { bytes, 6 };
    dentry *b = debugfs_create_blob("xt-blob", 0444, nullptr, &blob);
    XT_ASSERT(t, b);
    // Opened once here instead of through debugfs_read, because the reads below pass their own
    // offsets.
    file *f = test_dentry_open(debugfs_mnt(), b, file_can_read);
    XT_ASSERT(t, f);
    char buf[16];
    // Five bytes of buffer hold four of data and the terminator.
    XT_EXPECT_EQ(t, test_file_read(f, buf, 5, 0), 4);
    XT_EXPECT_STREQ(t, buf, "abcd");
    XT_EXPECT_EQ(t, test_file_read(f, buf, sizeof(buf), 4), 2);
    XT_EXPECT_STREQ(t, buf, "ef");
    // Offset 6 equals the blob's size, so this is end of file and not an error.
    XT_EXPECT_EQ(t, test_file_read(f, buf, sizeof(buf), 6), 0);
    fput(f);
    debugfs_remove(b);
    XT_EXPECT(t, !debugfs_at("xt-blob"));
}

// Names: duplicates, removal of full and empty directories, the tree
// removal, links, and renames.
static void debugfs_entries(xtest *t) {
    XT_ASSERT(t, debugfs_mnt());
    dentry *dir = debugfs_create_dir("xt-dir", nullptr);
    XT_ASSERT(t, dir);
    XT_EXPECT_EQ(t, dir->d_inode->i_mode, (umode_t)(S_IFDIR | 0755));
    static int data;
    dentry *a = debugfs_create_file("a", 0600, dir, &data, nullptr);
    XT_ASSERT(t, a);
    // A taken name gives null for a file and for a directory alike, whatever kind of entry holds
    // it.
    XT_EXPECT(t, !debugfs_create_file("a", 0600, dir, nullptr, nullptr));
    XT_EXPECT(t, !debugfs_create_dir("a", dir));
    // The default operations: end of file at once, writes taken whole.
    char buf[16];
    XT_EXPECT_EQ(t, debugfs_read(a, buf, sizeof(buf)), 0);
    XT_EXPECT_EQ(t, debugfs_write(a, "ignored"), 7);

    dentry *sub = debugfs_create_dir("sub", dir);
    dentry *deep = debugfs_create_file("deep", 0444, sub, nullptr, nullptr);
    dentry *link = debugfs_create_symlink("l", dir, "sub/deep");
    XT_ASSERT(t, sub && deep && link);
    XT_EXPECT_EQ(t, link->d_inode->i_mode, (umode_t)(S_IFLNK | 0777));
    char target[32] = {};
    // The count is the length of "sub/deep" without a terminator; the zeroed buffer supplies the
    // end for the string comparison.
    XT_EXPECT_EQ(t, link->d_inode->i_op->readlink(link, target, sizeof(target)), 8);
    XT_EXPECT_STREQ(t, target, "sub/deep");
    // Two links belong to the directory itself and one to its subdirectory; the file and the
    // symlink add none.
    XT_EXPECT_EQ(t, dir->d_inode->i_nlink, 3u);

    debugfs_remove(sub); // not empty: stays
    dentry *still = debugfs_at("xt-dir/sub/deep");
    XT_EXPECT(t, still == deep);
    dput(still);

    // Rename onto a taken name changes nothing; to a free one it moves.
    XT_EXPECT(t, !debugfs_rename(dir, a, dir, "l"));
    // A rename that succeeds returns the same dentry, so a stays usable under its new parent.
    XT_EXPECT(t, debugfs_rename(dir, a, sub, "moved") == a);
    dentry *m = debugfs_at("xt-dir/sub/moved");
    XT_EXPECT(t, m == a);
    dput(m);
    XT_EXPECT(t, !debugfs_at("xt-dir/a"));

    // This takes the whole tree, so a, sub, deep and link must not be used afterwards.
    debugfs_remove_recursive(dir);
    XT_EXPECT(t, !debugfs_at("xt-dir"));
    XT_EXPECT(t, !debugfs_at("xt-dir/sub"));
    debugfs_remove(nullptr);
}

// The files of other subsystems, and the directory debugfs is mounted on.
static void debugfs_subsystem_files(xtest *t) {
    XT_EXPECT(t, sysfs_exists("/kernel/debug"));
    static const struct {
        const char *path;
        unsigned mode;
        const char *starts;
    } files[] = {
        { "sched_features", 0644, "NO_FAIR_SLEEPERS GENTLE_FAIR_SLEEPERS " },
        { "bdi/default/stats", 0444, "BdiWriteback:  " },
        { "powerpc/virq_mapping", 0444, "virq   hwirq    chip name        host name\n" },
        { "gpio", 0444, "" },
    };
    for (auto &c : files) {
        dentry *d = debugfs_at(c.path);
        // A missing file is reported and skipped so that the remaining ones are still checked.
        if (!d) {
            xtest_fail(t, __FILE__, __LINE__, "%s: missing", c.path);
            continue;
        }
        char buf[512];
        ssize_t n = debugfs_read(d, buf, sizeof(buf));
        // The mode must match exactly, file type included. The read's result is tested before the
        // buffer is compared.
        if (d->d_inode->i_mode != (S_IFREG | c.mode) || n < 0 ||
            strncmp(buf, c.starts, strlen(c.starts)))
            xtest_fail(t, __FILE__, __LINE__, "%s: mode %o, %d \"%.60s\"", c.path,
                       d->d_inode->i_mode, (int)n, buf);
        dput(d);
    }
    // sched_features: a name clears and sets its bit; an unknown one fails.
    dentry *d = debugfs_at("sched_features");
    XT_ASSERT(t, d);
    char buf[512];
    XT_EXPECT_EQ(t, debugfs_write(d, "NO_HRTICK"), 9);
    // The spaces on both sides make this match a whole word, not part of a longer feature name.
    XT_EXPECT(t, debugfs_read(d, buf, sizeof(buf)) > 0 && strstr(buf, " NO_HRTICK "));
    // The newline counts towards the 7 bytes taken but is not part of the name. This write also
    // leaves the feature on for whatever runs next.
    XT_EXPECT_EQ(t, debugfs_write(d, "HRTICK\n"), 7);
    XT_EXPECT(t, debugfs_read(d, buf, sizeof(buf)) > 0 && !strstr(buf, "NO_HRTICK"));
    XT_EXPECT_EQ(t, debugfs_write(d, "NO_SUCH"), -EINVAL);
    dput(d);
}

XTEST_SUITE(fs_debugfs, XTEST_CASE(debugfs_value_files), XTEST_CASE(debugfs_entries),
            XTEST_CASE(debugfs_subsystem_files));
