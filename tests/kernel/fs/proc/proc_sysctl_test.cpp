// /proc/sys: modes shown from the entries, attribute changes refused,
// execution refused to everybody, the directory itself not writable, and
// the permission test of reads and writes.
#include <fs/proc/proc_internal.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/namei.h>
#include <xumel/string.h>
#include <xumel/sysctl.h>
#include <tests/kernel/framework/xtest.h>

static int xt_value;
static sysctl_table xt_files[] = {
    { .name = "rw", .data = &xt_value, .max_length = sizeof(int), .mode = 0644,
      .text_handler = proc_dointvec },
    { .name = "secret", .data = &xt_value, .max_length = sizeof(int), .mode = 0600,
      .text_handler = proc_dointvec },
    {},
};
static const sysctl_path xt_path[] = { { "xt-sys" }, {} };

static void proc_sys_attributes(xtest *t) {
    run_in_thread([&]() {
        sysctl_table_header *h = register_sysctl_paths(xt_path, xt_files);
        XT_ASSERT(t, h);
        dentry *d = proc_path_lookup("sys/xt-sys/rw");
        XT_ASSERT(t, d);
        inode *ino = d->d_inode;
        // The stat mode is the entry's, whatever the inode holds.
        ino->i_mode = S_IFREG | 0777;
        stat_record st;
        XT_ASSERT(t, ino->i_op->attr_get(proc_internal_mount, d, &st) == 0);
        XT_EXPECT_EQ(t, st.mode, (umode_t)(S_IFREG | 0644));
        attr_change ch = {};
        ch.ia_valid = ATTR_MODE;
        ch.ia_mode = S_IFREG | 0600;
        XT_EXPECT_EQ(t, ino->i_op->attr_set(d, &ch), -EPERM);
        ch.ia_valid = ATTR_UID;
        XT_EXPECT_EQ(t, ino->i_op->attr_set(d, &ch), -EPERM);
        XT_EXPECT_EQ(t, inode_permission(ino, PERM_EXEC), -EACCES); // even for root
        XT_EXPECT_EQ(t, inode_permission(ino, PERM_READ | PERM_WRITE), 0);
        dput(d);

        dentry *sys = proc_path_lookup("sys");
        XT_ASSERT(t, sys);
        XT_EXPECT_EQ(t, inode_permission(sys->d_inode, PERM_WRITE), -EACCES);
        XT_EXPECT_EQ(t, inode_permission(sys->d_inode, PERM_READ | PERM_EXEC), 0);
        dput(sys);

        // The test runs again at the read: a file opened by root and read by
        // a user of the wrong kind is refused with -EPERM.
        file *f = proc_path_open("sys/xt-sys/secret", file_can_read);
        XT_ASSERT(t, f);
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        char buf[8];
        XT_EXPECT_EQ(t, test_file_read(f, buf, sizeof(buf)), -EPERM);
        int err = 0;
        XT_EXPECT(t, !proc_path_open("sys/xt-sys/secret", file_can_read, &err));
        XT_EXPECT_EQ(t, err, -EACCES);
        XT_EXPECT(t, proc_read_text("sys/xt-sys/rw", buf, sizeof(buf)) > 0);
        fput(f);
        XT_ASSERT(t, become(ident_root) == 0);
        unregister_sysctl_table(h);
    });
}

XTEST_SUITE(proc_sysctl, XTEST_CASE(proc_sys_attributes));
