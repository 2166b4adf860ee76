// Anonymous-inode files: every kind on the one shared inode, open for
// reading and writing with the non-blocking flag asked for, and named
// "anon_inode:" and the kind where /proc shows descriptor links.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/anon_inodes.h>
#include <xumel/dcache.h>
#include <xumel/eventfd.h>
#include <xumel/eventpoll.h>
#include <xumel/fcntl.h>
#include <xumel/signalfd.h>
#include <xumel/string.h>
#include <xumel/timerfd.h>

#include "fs_fixture.h"

// Four descriptors are opened, one of each kind, and one loop checks them through the file behind
// each. The loop carries the first file's inode along, so later files are compared with it and the
// file-system magic is checked once at the end.
static void anon_inode_kinds(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        sigset_t mask = {};
        sigaddset(&mask, SIGUSR1);
        // The calls run while the table is being filled, so all four files are open together
        // before the first check. An inode equal in each of them is therefore really shared, not
        // one freed and used again.
        const struct {
            const char *name;
            long fd;
        } kinds[] = {
            { "anon_inode:[eventpoll]", sys_epoll_create1(0) },
            { "anon_inode:[signalfd]", sys_signalfd4(-1, &mask, 8, SFD_NONBLOCK) },
            { "anon_inode:[timerfd]", sys_timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK) },
            { "anon_inode:[eventfd]", sys_eventfd2(0, EFD_NONBLOCK) },
        };
        inode *shared = nullptr;
        for (const auto &k : kinds) {
            XT_ASSERT(t, k.fd >= 0);
            file *f = fcheck_files(current->files, (unsigned)k.fd);
            static char buf[64];
            char *p = d_path(&f->f_path, buf, sizeof(buf));
            XT_EXPECT(t, !IS_ERR(p));
            if (!IS_ERR(p))
                XT_EXPECT_STREQ(t, p, k.name);
            inode *ino = file_inode(f);
            // The first pass takes its own inode as the reference, so the comparison starts to
            // tell something from the second kind on.
            if (!shared)
                shared = ino;
            XT_EXPECT(t, ino == shared);
            XT_EXPECT_EQ(t, ino->i_mode, (umode_t)0600);
            XT_EXPECT_EQ(t, f->f_mode & (file_can_read | file_can_write),
                         (u32)(file_can_read | file_can_write));
            bool nonblock = f->f_flags & O_NONBLOCK;
            // epoll_create1 takes no O_NONBLOCK.
            XT_EXPECT_EQ(t, nonblock, strcmp(k.name, "anon_inode:[eventpoll]") != 0);
            XT_EXPECT_EQ(t, f->f_flags & O_ACCMODE, (u32)O_RDWR);
        }
        XT_EXPECT_EQ(t, shared->i_sb->s_magic, (unsigned long)ANON_INODE_FS_MAGIC);
    });
}

XTEST_SUITE(fs_anon_inodes, XTEST_CASE(anon_inode_kinds));
