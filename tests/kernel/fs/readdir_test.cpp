// Reading directories: the getdents64, getdents and old readdir records
// with their lengths, offsets and types, a walk resumed across calls, and
// the errors of a small buffer, a faulting one, a file that is no
// directory and a dead directory.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/string.h>

#include "fs_fixture.h"

// A directory with a file "a" and a directory "bbbbbbbbbb", open on
// descriptor 0.
struct dir_fixture {
    ramfs_fixture fs;
    files_guard g;
    dentry *dir = nullptr, *a = nullptr;
    bool setup() {
        if (fs.mount() || !g.mine)
            return false;
        // Listed newest first.
        dir = fs.make(fs.root(), "d", S_IFDIR | 0755);
        if (!dir || !fs.make(dir, "bbbbbbbbbb", S_IFDIR | 0755))
            return false;
        a = fs.make(dir, "a", S_IFREG | 0644);
        if (!a)
            return false;
        file *f = fs.open(dir, file_can_read);
        return f && fd_install_new(f) == 0;
    }
};

struct rec64 {
    u64 ino;
    s64 off;
    u16 reclen;
    u8 type;
    const char *name;
};

static rec64 parse64(const char *p) {
    rec64 r;
    memcpy(&r.ino, p, 8);
    memcpy(&r.off, p + 8, 8);
    memcpy(&r.reclen, p + 16, 2);
    r.type = (u8)p[18];
    r.name = p + 19;
    return r;
}

static void getdents64_records(xtest *t) {
    run_in_thread([&]() {
        dir_fixture x;
        XT_ASSERT(t, x.setup());
        static char buf[512];
        long n = sys_getdents64(0, buf, sizeof(buf));
        XT_ASSERT(t, n == 24 + 24 + 24 + 32);
        static const struct {
            const char *name;
            u16 reclen;
            u8 type;
        } want[] = { { ".", 24, DT_DIR }, { "..", 24, DT_DIR }, { "a", 24, DT_REG },
                     { "bbbbbbbbbb", 32, DT_DIR } };
        const char *p = buf;
        for (const auto &w : want) {
            rec64 r = parse64(p);
            XT_EXPECT_STREQ(t, r.name, w.name);
            XT_EXPECT_EQ(t, r.reclen, w.reclen);
            XT_EXPECT_EQ(t, r.type, w.type);
            p += r.reclen;
            // Each record's offset is where the walk goes on after it.
            XT_EXPECT_EQ(t, r.off, (s64)((&w - want) + 1));
        }
        XT_EXPECT_EQ(t, parse64(buf + 48).ino, (u64)x.a->d_inode->i_ino);
        XT_EXPECT_EQ(t, sys_getdents64(0, buf, sizeof(buf)), 0L);

        // Two records fit: the next call goes on from the third; ten bytes
        // hold none.
        XT_ASSERT(t, sys_lseek(0, 0, SEEK_SET) == 0);
        XT_EXPECT_EQ(t, sys_getdents64(0, buf, 10), -EINVAL);
        XT_EXPECT_EQ(t, sys_getdents64(0, buf, 48 + 23), 48L);
        XT_EXPECT_EQ(t, parse64(buf + 24).off, 2LL);
        XT_EXPECT_EQ(t, sys_getdents64(0, buf, sizeof(buf)), 56L);
        XT_EXPECT_STREQ(t, parse64(buf).name, "a");
        XT_ASSERT(t, sys_lseek(0, 0, SEEK_SET) == 0);
        XT_EXPECT_EQ(t, sys_getdents64(0, (void *)0x1000, sizeof(buf)), -EFAULT);
        XT_EXPECT_EQ(t, sys_getdents64(9, buf, sizeof(buf)), -EBADF);
    });
}

// The 32-bit record carries d_type in its last byte; the old call hands
// out one record per call.
static void getdents_old_forms(xtest *t) {
    run_in_thread([&]() {
        dir_fixture x;
        XT_ASSERT(t, x.setup());
        static char buf[512];
        long n = sys_getdents(0, buf, sizeof(buf));
        XT_ASSERT(t, n == 16 + 16 + 16 + 24);
        const char *p = buf + 32; // "a"
        u32 ino, off;
        u16 reclen;
        memcpy(&ino, p, 4);
        memcpy(&off, p + 4, 4);
        memcpy(&reclen, p + 8, 2);
        XT_EXPECT_EQ(t, ino, (u32)x.a->d_inode->i_ino);
        XT_EXPECT_EQ(t, off, 3u);
        XT_EXPECT_EQ(t, reclen, 16);
        XT_EXPECT_STREQ(t, p + 10, "a");
        XT_EXPECT_EQ(t, (u8)p[15], (u8)DT_REG);
        XT_EXPECT_EQ(t, (u8)buf[48 + 23], (u8)DT_DIR);

        XT_ASSERT(t, sys_lseek(0, 0, SEEK_SET) == 0);
        static const char *names[] = { ".", "..", "a", "bbbbbbbbbb" };
        for (const char *name : names) {
            memset(buf, 0, sizeof(buf));
            XT_EXPECT_EQ(t, sys_old_readdir(0, buf, 1), 1L);
            u16 len;
            memcpy(&len, buf + 8, 2);
            XT_EXPECT_EQ(t, len, (u16)strlen(name));
            XT_EXPECT_STREQ(t, buf + 10, name);
        }
        XT_EXPECT_EQ(t, sys_old_readdir(0, buf, 1), 0L);
    });
}

// A file without a directory walk, and a directory being removed.
static void readdir_refusals(xtest *t) {
    run_in_thread([&]() {
        dir_fixture x;
        XT_ASSERT(t, x.setup());
        file *f = x.fs.open(x.a, file_can_read);
        XT_ASSERT(t, f && fd_install_new(f) == 1);
        static char buf[64];
        XT_EXPECT_EQ(t, sys_getdents64(1, buf, sizeof(buf)), -ENOTDIR);
        XT_EXPECT_EQ(t, sys_old_readdir(1, buf, 1), -ENOTDIR);
        x.dir->d_inode->i_flags |= S_DEAD;
        XT_EXPECT_EQ(t, sys_getdents64(0, buf, sizeof(buf)), -ENOENT);
        x.dir->d_inode->i_flags &= ~S_DEAD;
    });
}

XTEST_SUITE(fs_readdir, XTEST_CASE(getdents64_records), XTEST_CASE(getdents_old_forms),
            XTEST_CASE(readdir_refusals));
