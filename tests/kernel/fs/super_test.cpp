// File-system types and super blocks: the type registry with its checks,
// subtypes and list texts, instances shared or made per mount and shut
// down with their last reference, remounts against open writers, and the
// device queries.
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/libfs.h>
#include <xumel/ramfs.h>
#include <xumel/string.h>
#include <xumel/workqueue.h>

#include "fs_fixture.h"
#include <fs/fs_internal.h>

static int shared_fill(super_block *sb, void *data, int silent) {
    static const simple_file_desc none[] = { { "" } };
    return simple_fill_super(sb, 0x73686172, none);
}
static int shared_get_sb(fs_type *type, int flags, const char *dev, void *data, vfsmount *mnt) {
    return get_sb_single(type, flags, data, shared_fill, mnt);
}
static fs_type shared_fs = { .name = "xt-shared", .get_sb = shared_get_sb,
                             .kill_super = kill_litter_super };
static fs_type shared_twin = { .name = "xt-shared", .get_sb = shared_get_sb,
                               .kill_super = kill_litter_super };
static fs_type linked_fs = { .name = "xt-linked", .next = &shared_twin };

static int sub_get_sb(fs_type *type, int flags, const char *dev, void *data, vfsmount *mnt) {
    return get_sb_nodev(type, flags, data, shared_fill, mnt);
}
static fs_type sub_fs = { .name = "xt-sub", .fs_flags = FS_HAS_SUBTYPE, .get_sb = sub_get_sb,
                          .kill_super = kill_litter_super };

static void fs_type_registry(xtest *t) {
    run_in_thread([&]() {
        XT_ASSERT(t, register_filesystem(&shared_fs) == 0);
        XT_EXPECT_EQ(t, register_filesystem(&shared_twin), -EBUSY);
        XT_EXPECT_EQ(t, register_filesystem(&linked_fs), -EBUSY); // its link is set
        XT_EXPECT(t, !get_fs_type("xt-linked"));
        XT_ASSERT(t, register_filesystem(&sub_fs) == 0);

        fs_type *ft = get_fs_type("xt-shared");
        XT_EXPECT(t, ft == &shared_fs);
        fs_type_release(ft);
        XT_EXPECT(t, !get_fs_type("xt-shared.x")); // no subtype flag
        ft = get_fs_type("xt-sub.fuse");
        XT_EXPECT(t, ft == &sub_fs);
        fs_type_release(ft);
        XT_EXPECT(t, !get_fs_type("xt-none"));

        // A subtype is stored on the instance; a name ending in '.' fails.
        vfsmount *m = do_kern_mount("xt-sub.fuse", 0, "none", nullptr);
        XT_ASSERT(t, !IS_ERR(m));
        XT_EXPECT_STREQ(t, m->mnt_sb->s_subtype, "fuse");
        // Registering a listed type again, the last one (its link is
        // clear), leaves its live instances listed.
        XT_EXPECT_EQ(t, register_filesystem(&sub_fs), -EBUSY);
        XT_EXPECT(t, sub_fs.fs_supers.next == &m->mnt_sb->s_instances &&
                         m->mnt_sb->s_instances.next == &sub_fs.fs_supers);
        mntput(m);
        XT_EXPECT_EQ(t, PTR_ERR(do_kern_mount("xt-sub.", 0, "none", nullptr)), (long)-EINVAL);
        XT_EXPECT_EQ(t, PTR_ERR(do_kern_mount("xt-none", 0, "none", nullptr)), (long)-ENODEV);

        // The list text and sysfs(2) name the same types in order.
        static char text[PAGE_SIZE];
        int len = filesystem_list_print(text);
        XT_EXPECT_EQ(t, len, (int)strlen(text));
        XT_EXPECT(t, strstr(text, "nodev\trootfs\n") && strstr(text, "nodev\tramfs\n"));
        XT_EXPECT(t, strstr(text, "nodev\txt-shared\nnodev\txt-sub\n"));
        int count = (int)sys_sysfs(3, 0, 0);
        XT_EXPECT_EQ(t, count, count_substr(text, "\n"));
        static char name[32];
        XT_EXPECT_EQ(t, sys_sysfs(2, 0, (unsigned long)name), 0L);
        XT_EXPECT(t, !strncmp(text, "nodev\t", 6) && !strncmp(text + 6, name, strlen(name)));
        int sub = (int)sys_sysfs(1, (unsigned long)"xt-sub", 0);
        XT_EXPECT_EQ(t, sys_sysfs(2, (unsigned long)sub, (unsigned long)name), 0L);
        XT_EXPECT_STREQ(t, name, "xt-sub");
        XT_EXPECT_EQ(t, sys_sysfs(1, (unsigned long)"xt-none", 0), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_sysfs(2, (unsigned long)count, (unsigned long)name), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_sysfs(4, 0, 0), (long)-EINVAL);

        XT_EXPECT_EQ(t, unregister_filesystem(&sub_fs), 0);
        XT_EXPECT_EQ(t, unregister_filesystem(&sub_fs), -EINVAL);
        XT_EXPECT_EQ(t, (int)sys_sysfs(3, 0, 0), count - 1);
    });
}

// A single-instance type hands every mount the same super block; the last
// mount's release shuts it down. rootfs exists once.
static void sb_instances(xtest *t) {
    run_in_thread([&]() {
        vfs_counts before = vfs_counts_now();
        vfsmount *a = vfs_kern_mount(&shared_fs, 0, "a", nullptr);
        vfsmount *b = vfs_kern_mount(&shared_fs, 0, "b", nullptr);
        XT_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
        super_block *sb = a->mnt_sb;
        XT_EXPECT(t, b->mnt_sb == sb && a->mnt_root == b->mnt_root);
        XT_EXPECT_EQ(t, atomic_read(&sb->s_active), 2);
        XT_EXPECT(t, sb->s_flags & MS_ACTIVE);
        mntput(a);
        XT_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
        vfsmount *c = vfs_kern_mount(&shared_fs, 0, "c", nullptr);
        XT_EXPECT(t, !IS_ERR(c) && c->mnt_sb == sb);
        mntput(b);
        mntput(c);
        XT_EXPECT(t, list_empty(&shared_fs.fs_supers));
        XT_EXPECT_COUNTS(t, before);

        XT_EXPECT_EQ(t, PTR_ERR(do_kern_mount("rootfs", 0, "rootfs", nullptr)), (long)-EINVAL);

        // Each ramfs mount is an instance of its own on an anonymous device.
        ramfs_fixture x, y;
        XT_ASSERT(t, x.mount() == 0 && y.mount() == 0);
        dev_t dx = x.mnt->mnt_sb->s_dev, dy = y.mnt->mnt_sb->s_dev;
        XT_EXPECT(t, dx != dy && MAJOR(dx) == 0 && MAJOR(dy) == 0);
        super_block *found = sb_get_by_dev(dx);
        XT_ASSERT(t, found == x.mnt->mnt_sb);
        lock_assert_held_shared(&found->s_umount);
        drop_super(found);
        // ustat(2) takes the old device encoding.
        static char rec[20];
        unsigned old = (MAJOR(dx) << 8) | (MINOR(dx) & 0xff) | ((MINOR(dx) & ~0xffu) << 12);
        XT_EXPECT_EQ(t, sys_ustat(old, rec), 0L);
        x.umount();
        XT_EXPECT(t, !sb_get_by_dev(dx));
        XT_EXPECT_EQ(t, sys_ustat(old, rec), (long)-EINVAL);
        // The freed minor is handed out first.
        XT_ASSERT(t, x.mount() == 0);
        XT_EXPECT_EQ(t, x.mnt->mnt_sb->s_dev, dx);
    });
}

// Read-only remounts wait for open writers unless forced; forcing takes
// their write access away.
static void sb_remount_readonly(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        super_block *sb = fs.mnt->mnt_sb;
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        XT_ASSERT(t, d);
        file *w = fs.open(d, file_can_read | file_can_write);
        file *r = fs.open(d, file_can_read);
        XT_ASSERT(t, w && r);
        XT_EXPECT_EQ(t, sb_remount(sb, MS_RDONLY, nullptr, 0), -EBUSY);
        XT_EXPECT(t, !(sb->s_flags & MS_RDONLY));
        XT_EXPECT_EQ(t, sb_remount(sb, MS_RDONLY, nullptr, 1), 0);
        XT_EXPECT(t, sb->s_flags & MS_RDONLY);
        XT_EXPECT(t, !(w->f_mode & file_can_write));
        XT_EXPECT_EQ(t, fs.mnt->mnt_writers, 0);
        static char buf[4];
        loff_t pos = 0;
        XT_EXPECT_EQ(t, vfs_write(w, buf, 1, &pos), (long)-EBADF);
        XT_EXPECT_EQ(t, sb_remount(sb, 0, nullptr, 0), 0);
        XT_EXPECT(t, !(sb->s_flags & MS_RDONLY));
        fput(w);
        // The revoked writer left no write access behind: writing can be
        // denied again (as a program's mapping does).
        XT_EXPECT_EQ(t, atomic_read(&d->d_inode->i_writecount), 0);
        XT_EXPECT_EQ(t, inode_deny_write(r), 0);
        inode_allow_write(r);
        fput(r);
        // No writer left: the plain remount succeeds.
        XT_EXPECT_EQ(t, sb_remount(sb, MS_RDONLY, nullptr, 0), 0);
        XT_EXPECT_EQ(t, sb_remount(sb, 0, nullptr, 0), 0);
    });
}

static int sb_writes;
static void count_sb_write(super_block *sb) {
    sb_writes++;
    sb->s_dirt = 0;
}
static const super_block_ops dirty_ops = { .sb_write = count_sb_write };
static int dirty_fill(super_block *sb, void *data, int silent) {
    int err = shared_fill(sb, data, silent);
    if (!err)
        sb->s_op = &dirty_ops;
    return err;
}
static int dirty_get_sb(fs_type *type, int flags, const char *dev, void *data, vfsmount *mnt) {
    return get_sb_nodev(type, flags, data, dirty_fill, mnt);
}
static fs_type dirty_fs = { .name = "xt-dirty", .get_sb = dirty_get_sb,
                            .kill_super = kill_litter_super };

// The periodic pass writes the instances marked dirty, once each; the
// emergency remount leaves instances without a block device alone.
static void sb_write_back_and_emergency(xtest *t) {
    run_in_thread([&]() {
        XT_ASSERT(t, register_filesystem(&dirty_fs) == 0);
        vfsmount *m = vfs_kern_mount(&dirty_fs, 0, "xt-dirty", nullptr);
        XT_ASSERT(t, !IS_ERR(m));
        sb_writes = 0;
        super_write_all_dirty();
        XT_EXPECT_EQ(t, sb_writes, 0);
        m->mnt_sb->s_dirt = 1;
        super_write_all_dirty();
        XT_EXPECT_EQ(t, sb_writes, 1);
        super_write_all_dirty();
        XT_EXPECT_EQ(t, sb_writes, 1);

        u32 mark = log_mark();
        emergency_remount_queue();
        flush_scheduled_work();
        XT_EXPECT(t, log_contains(mark, "Emergency Remount complete"));
        XT_EXPECT(t, !(m->mnt_sb->s_flags & MS_RDONLY));
        mntput(m);
        XT_EXPECT_EQ(t, unregister_filesystem(&dirty_fs), 0);
    });
}

XTEST_SUITE(fs_super, XTEST_CASE(fs_type_registry), XTEST_CASE(sb_instances),
            XTEST_CASE(sb_remount_readonly), XTEST_CASE(sb_write_back_and_emergency));
