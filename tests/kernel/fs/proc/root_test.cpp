// The proc file system: one super block per pid namespace, the root's
// link count and listing (static entries, "self", the processes), "self"
// itself, and /proc/exiting_bays over the system page.
#include <fs/proc/proc_internal.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/proc_fs.h>
#include <xumel/sched_signal.h>
#include <xumel/string.h>
#include <xumel/syspage.h>
#include <tests/kernel/framework/xtest.h>

// Compares the root of the mounted proc file system with live kernel state: link count and listing
// with the task list, "self" with current->tgid, and writes to exiting_bays with the byte in
// sys_page. thread_groups() gives the process count that the first two cases rely on. It walks the
// list under tasklist_lock but drops the lock on return, so those comparisons hold only while no
// process starts or ends between the text and the count.
static unsigned thread_groups() {
    unsigned n = 0;
    read_guard g(&tasklist_lock);
    task_struct *p;
    for_each_process(p)
        n++;
    return n;
}

static void proc_mount_and_root(xtest *t) {
    run_in_thread([&]() {
        vfsmount *m = do_kern_mount("proc", 0, "proc", nullptr);
        XT_ASSERT(t, !IS_ERR(m));
        // A further mount in the same pid namespace must find the super block already in use, so
        // the pointers themselves are compared.
        XT_EXPECT(t, m->mnt_sb == proc_internal_mount->mnt_sb);
        super_block *sb = m->mnt_sb;
        XT_EXPECT(t, sb->s_magic == 0x9fa0 && sb->s_blocksize == 1024 && sb->s_time_gran == 1);
        XT_EXPECT(t, (sb->s_flags & (MS_NODIRATIME | MS_NOSUID | MS_NOEXEC)) ==
                         (MS_NODIRATIME | MS_NOSUID | MS_NOEXEC));
        inode *root = sb->s_root->d_inode;
        XT_EXPECT(t, root->i_ino == 1 && root->i_mode == (S_IFDIR | 0555));
        stat_record st;
        XT_ASSERT(t, root->i_op->attr_get(m, sb->s_root, &st) == 0);
        // The static entries' links come from proc_root_entry and each thread group adds one: with
        // 9 static links and 40 processes, stat must show 49.
        XT_EXPECT_EQ(t, st.nlink, proc_root_entry.nlink + thread_groups());
        mntput(m);
    });
}

// The listing in batches of two: every static entry once, "self", then
// each thread-group leader in pid order.
static void proc_root_listing(xtest *t) {
    run_in_thread([&]() {
        static char all[4096], batched[4096];
        int n = proc_list_names("", all, sizeof(all));
        XT_ASSERT(t, n > 0);
        // Two names per call force the listing to stop and resume many times; equal length and
        // text show that no entry is lost or repeated where a batch ends.
        XT_EXPECT_EQ(t, proc_list_names("", batched, sizeof(batched), 2), n);
        XT_EXPECT_STREQ(t, batched, all);
        static const char *const boot_entries[] = { " sys ", " exiting_bays ", " mounts ",
                                                    " net ", " bus ", " tty ", " fs " };
        // The blanks on both sides keep " net " from matching inside a longer name.
        for (const char *name : boot_entries)
            XT_EXPECT(t, strstr(all, name));
        const char *self = strstr(all, " self ");
        XT_ASSERT(t, self);
        const char *pid1 = strstr(all, " 1 ");
        XT_EXPECT(t, pid1 && pid1 > self);
        unsigned count = 0;
        // Skipping the six characters of " self " leaves the pids, each followed by one blank, so
        // "1 2 17 " counts as 3.
        for (const char *p = self + 6; *p; p++)
            count += *p == ' ';
        XT_EXPECT_EQ(t, count, thread_groups());
    });
}

// "self" names the caller's thread group; a name that is not a process
// number finds nothing.
static void proc_root_self(xtest *t) {
    run_in_thread([&]() {
        dentry *d = proc_path_lookup("self");
        XT_ASSERT(t, d && S_ISLNK(d->d_inode->i_mode));
        char buf[16], want[16];
        snprintf(want, sizeof(want), "%d", current->tgid);
        int n = d->d_inode->i_op->readlink(d, buf, sizeof(buf));
        // The length returned by readlink is used to end the text; a tgid has at most ten digits,
        // so buf[n] stays inside the 16 bytes.
        XT_ASSERT(t, n > 0);
        buf[n] = 0;
        XT_EXPECT_STREQ(t, buf, want);
        dput(d);
        dentry *me = proc_path_lookup("self/status");
        char path[24];
        snprintf(path, sizeof(path), "%d/status", current->tgid);
        dentry *byname = proc_path_lookup(path);
        // Both references are still held here, so equal pointers mean one shared dentry and not an
        // address used twice.
        XT_EXPECT(t, me && me == byname);
        dput(me);
        dput(byname);
        // Leading zeros, a number too large for a pid (4294967280 would wrap to -16 in 32 bits), a
        // trailing letter and a sign.
        static const char *const invalid[] = { "007", "4294967280", "12a", "-1" };
        for (const char *name : invalid) {
            int err = 0;
            XT_EXPECT(t, !proc_path_lookup(name, &err));
            XT_EXPECT_EQ(t, err, -ENOENT);
        }
    });
}

static void proc_exiting_bays(xtest *t) {
    XT_ASSERT(t, sys_page);
    run_in_thread([&]() {
        // The low bits name bays and bit 7 gives the direction, set with it and clear without.
        // "0x83" is bit 7 with bits 0 and 1, so 1 becomes 3. The last row is cut to twenty zeros,
        // which name no bay, and 2 stays.
        static const struct {
            const char *text;
            ssize_t rc;
            u8 before, after;
        } cases[] = {
            { "129\n", 4, 0, 1 },    // bit 7: set bay bit 0
            { "0x83", 4, 1, 3 },
            { "3", 1, 3, 0 },        // no bit 7: clear both
            { "abc", -EIO, 2, 2 },   // nothing parsed: unchanged
            { "0202", 4, 0, 2 },     // octal 130: bit 7 and bay bit 1
            { "000000000000000000002", 20, 2, 2 }, // only 20 characters read
        };
        file *f = proc_path_open("exiting_bays", file_can_read | file_can_write);
        XT_ASSERT(t, f);
        for (auto &c : cases) {
            // Setting the byte before each write makes every row independent of the one before.
            sys_page->exiting_bays = c.before;
            ssize_t rc = test_file_write(f, c.text);
            if (rc != c.rc || sys_page->exiting_bays != c.after)
                xtest_fail(t, __FILE__, __LINE__, "\"%s\": %d and bays %u, want %d and %u",
                           c.text, (int)rc, sys_page->exiting_bays, (int)c.rc, c.after);
        }
        char buf[8];
        sys_page->exiting_bays = 2;
        // A separate position starts the read at 0 whatever the writes did; the second read
        // continues from it and meets the end of the file.
        loff_t pos = 0;
        XT_EXPECT_EQ(t, f->f_op->read(f, buf, sizeof(buf), &pos), 2);
        XT_EXPECT(t, !memcmp(buf, "2\n", 2));
        XT_EXPECT_EQ(t, f->f_op->read(f, buf, sizeof(buf), &pos), 0);
        // The descriptor was opened by root and stays open, so the refusal below comes from the
        // write itself.
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_EXPECT_EQ(t, test_file_write(f, "0x81"), -EPERM);
        XT_EXPECT_EQ(t, sys_page->exiting_bays, 2);
        fput(f);
        // The byte belongs to the running system, so the case leaves no bay marked.
        sys_page->exiting_bays = 0;
    });
}

XTEST_SUITE(proc_root, XTEST_CASE(proc_mount_and_root), XTEST_CASE(proc_root_listing),
            XTEST_CASE(proc_root_self), XTEST_CASE(proc_exiting_bays));
