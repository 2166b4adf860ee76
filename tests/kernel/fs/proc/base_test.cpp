// Per-process directories: their tables, threads reachable by lookup but
// listed only under task/, the owner rule for tasks that cannot be dumped,
// refused mode changes, descriptor links with their modes and fdinfo
// texts, the link access rules, and the dentries dropped at reaping.
#include <fs/proc/proc_internal.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/fs/fs_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/fdtable.h>
#include <xumel/kthread.h>
#include <xumel/namei.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

static const char *pid_path(char *buf, size_t size, task_struct *t, const char *rest) {
    snprintf(buf, size, "%d%s", t->pid, rest);
    return buf;
}

// /proc/<pid>: its 33 rows in order, the thread directory, link counts.
static void proc_process_dir(xtest *t) {
    run_in_thread([&]() {
        static partner p;
        XT_ASSERT(t, partner_start(p, ident_user(1000)));
        char path[32];
        static char names[1024];
        XT_EXPECT_EQ(t, proc_list_names(pid_path(path, sizeof(path), p.task, ""), names,
                                        sizeof(names), 5),
                     35);
        XT_EXPECT_STREQ(t, names,
                        ". .. task fd fdinfo ns net environ auxv status personality limits sched "
                        "syscall cmdline stat statm maps mem cwd root exe mounts mountinfo "
                        "mountstats clear_refs smaps pagemap fault_notify times wchan schedstat "
                        "oom_score oom_adj coredump_filter ");
        dentry *d = proc_path_lookup(path);
        XT_ASSERT(t, d);
        XT_EXPECT_EQ(t, d->d_inode->i_nlink, 7u);
        XT_EXPECT(t, IS_IMMUTABLE(d->d_inode));
        dput(d);
        char want[16];
        snprintf(want, sizeof(want), ". .. %d ", p.task->pid);
        XT_EXPECT_EQ(t, proc_list_names(pid_path(path, sizeof(path), p.task, "/task"), names,
                                        sizeof(names)),
                     3);
        XT_EXPECT_STREQ(t, names, want);
        d = proc_path_lookup(pid_path(path, sizeof(path), p.task, "/task"));
        stat_record st;
        XT_ASSERT(t, d && d->d_inode->i_op->attr_get(proc_internal_mount, d, &st) == 0);
        XT_EXPECT_EQ(t, st.nlink, 3u); // 2 and the one thread
        dput(d);
        snprintf(path, sizeof(path), "%d/task/%d", p.task->pid, p.task->pid);
        XT_EXPECT_EQ(t, proc_list_names(path, names, sizeof(names)), 29);
        XT_EXPECT(t, !strstr(names, " fault_notify ") && !strstr(names, " task "));
        d = proc_path_lookup(path);
        XT_ASSERT(t, d);
        XT_EXPECT_EQ(t, d->d_inode->i_nlink, 5u);
        dput(d);
        partner_stop(p);
    });
}

// A thread that does not lead its group: found by lookup, not listed in
// the root, and not found under another process's task directory.
static void proc_threads(xtest *t) {
    run_in_thread([&]() {
        static sim_task leader, thread, other;
        XT_ASSERT(t, sim_create(&leader, "xt-leader") == 0);
        XT_ASSERT(t, sim_create(&thread, "xt-thread") == 0);
        XT_ASSERT(t, sim_create(&other, "xt-other") == 0);
        sim_join_group(&leader, &thread);
        sim_start(&leader);
        sim_start(&thread);
        sim_start(&other);
        sim_settle();
        char path[48], tid[16];
        snprintf(tid, sizeof(tid), "%d", thread.task->pid);
        dentry *d = proc_path_lookup(tid);
        XT_EXPECT(t, d);
        dput(d);
        static char names[4096];
        XT_ASSERT(t, proc_list_names("", names, sizeof(names)) > 0);
        char needle[20];
        snprintf(needle, sizeof(needle), " %d ", thread.task->pid);
        XT_EXPECT(t, !strstr(names, needle));
        snprintf(needle, sizeof(needle), " %d ", leader.task->pid);
        if (!strstr(names, needle))
            xtest_fail(t, __FILE__, __LINE__, "%s not in %s", needle, names);

        snprintf(path, sizeof(path), "%d/task", leader.task->pid);
        XT_EXPECT_EQ(t, proc_list_names(path, names, sizeof(names), 1), 4);
        char want[48];
        snprintf(want, sizeof(want), ". .. %d %d ", leader.task->pid, thread.task->pid);
        XT_EXPECT_STREQ(t, names, want);
        snprintf(path, sizeof(path), "%d/task/%d", leader.task->pid, thread.task->pid);
        d = proc_path_lookup(path);
        XT_EXPECT(t, d);
        dput(d);
        snprintf(path, sizeof(path), "%d/task/%d", other.task->pid, thread.task->pid);
        int err = 0;
        XT_EXPECT(t, !proc_path_lookup(path, &err));
        XT_EXPECT_EQ(t, err, -ENOENT);

        // The thread's reap drops its cached entries, its number in the root
        // and in its leader's task directory, and keeps the leader's.
        snprintf(path, sizeof(path), "%d/task", leader.task->pid);
        dentry *task_dir = proc_path_lookup(path);
        XT_ASSERT(t, task_dir);
        dentry *root = proc_internal_mount->mnt_root;
        hashed_name q = { 0, (u32)strlen(tid), (const unsigned char *)tid };
        char lead[16];
        snprintf(lead, sizeof(lead), "%d", leader.task->pid);
        hashed_name ql = { 0, (u32)strlen(lead), (const unsigned char *)lead };
        dentry *dirs[] = { root, task_dir }, *lead_dir = dentry_lookup_by_name(root, &ql);
        XT_EXPECT(t, lead_dir);
        for (dentry *dir : dirs) {
            d = dentry_lookup_by_name(dir, &q);
            XT_EXPECT(t, d);
            dput(d);
        }
        sim_stop(&thread);
        for (dentry *dir : dirs)
            XT_EXPECT(t, !dentry_lookup_by_name(dir, &q));
        d = dentry_lookup_by_name(root, &ql);
        XT_EXPECT(t, d == lead_dir);
        dput(d);
        dput(lead_dir);
        dput(task_dir);
        sim_stop(&leader);
        sim_stop(&other);
    });
}

// Without an address space a task cannot be dumped: its files belong to
// root, while its directory keeps the task's owner; no mode changes.
static void proc_ownership(xtest *t) {
    run_in_thread([&]() {
        static partner p;
        XT_ASSERT(t, partner_start(p, ident_user(1000)));
        char path[32];
        dentry *dir = proc_path_lookup(pid_path(path, sizeof(path), p.task, ""));
        dentry *status = proc_path_lookup(pid_path(path, sizeof(path), p.task, "/status"));
        XT_ASSERT(t, dir && status);
        XT_EXPECT(t, dir->d_inode->i_uid == 1000 && dir->d_inode->i_gid == 1000);
        XT_EXPECT(t, status->d_inode->i_uid == 0 && status->d_inode->i_gid == 0);
        stat_record st;
        XT_ASSERT(t, vfs_getattr(proc_internal_mount, status, &st) == 0);
        XT_EXPECT(t, st.uid == 0 && st.mode == (S_IFREG | 0444));
        attr_change ch = {};
        ch.ia_valid = ATTR_MODE;
        ch.ia_mode = S_IFREG | 0666;
        XT_EXPECT_EQ(t, status->d_inode->i_op->attr_set(status, &ch), -EPERM);
        XT_EXPECT_EQ(t, dir->d_inode->i_op->attr_set(dir, &ch), -EPERM);
        dput(dir);
        dput(status);

        // A task that is gone: the cached dentries fail and the names go.
        task_struct *task = p.task;
        get_task_struct(task);
        file *f = proc_path_open(pid_path(path, sizeof(path), task, "/status"), file_can_read);
        XT_ASSERT(t, f);
        partner_stop(p);
        for (int i = 0; i < 1000 && pid_alive(task); i++)
            yield();
        XT_ASSERT(t, !pid_alive(task));
        // The reap itself dropped the directory's dentry from the cache,
        // though the open file still holds it: no look-up has run since.
        char nr[16];
        snprintf(nr, sizeof(nr), "%d", task->pid);
        hashed_name qn = { 0, (u32)strlen(nr), (const unsigned char *)nr };
        XT_EXPECT(t, !dentry_lookup_by_name(proc_internal_mount->mnt_root, &qn));
        char buf[64];
        XT_EXPECT_EQ(t, test_file_read(f, buf, sizeof(buf)), -ESRCH);
        fput(f);
        int err = 0;
        XT_EXPECT(t, !proc_path_lookup(pid_path(path, sizeof(path), task, ""), &err));
        XT_EXPECT_EQ(t, err, -ENOENT);
        // The reap dropped the process's dentry from the cache.
        hashed_name q = { 0, (u32)strlen(path), (const unsigned char *)path };
        XT_EXPECT(t, !dentry_lookup_by_name(proc_internal_mount->mnt_root, &q));
        put_task_struct(task);
    });
}

// The descriptor directories: a link per open descriptor with the mode of
// its access, the path as its text, and fdinfo's position and flags.
static void proc_descriptors(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *file_d = fs.make(fs.root(), "data", S_IFREG | 0644);
        XT_ASSERT(t, file_d);
        files_guard files;
        static const struct {
            u32 mode, flags;
            umode_t link_mode;
        } cases[] = {
            { file_can_read, O_RDONLY, S_IFLNK | 0500 },
            { file_can_write, O_WRONLY, S_IFLNK | 0300 },
            { file_can_read | file_can_write, O_RDWR | O_APPEND, S_IFLNK | 0700 },
        };
        int fds[3];
        for (int i = 0; i < 3; i++) {
            file *f = fs.open(file_d, cases[i].mode, cases[i].flags);
            XT_ASSERT(t, f);
            fds[i] = fd_install_new(f);
            XT_ASSERT(t, fds[i] >= 0);
        }
        files_fdtable(files.mine)->fd[fds[2]]->f_pos = 12;
        char path[48], names[64];
        snprintf(path, sizeof(path), "%d/fd", current->pid);
        XT_EXPECT_EQ(t, proc_list_names(path, names, sizeof(names)), 5);
        XT_EXPECT_STREQ(t, names, ". .. 0 1 2 ");
        for (int i = 0; i < 3; i++) {
            snprintf(path, sizeof(path), "self/fd/%d", fds[i]);
            dentry *d = proc_path_lookup(path);
            XT_ASSERT(t, d);
            XT_EXPECT_EQ(t, d->d_inode->i_mode, cases[i].link_mode);
            char buf[64];
            int n = d->d_inode->i_op->readlink(d, buf, sizeof(buf));
            XT_ASSERT(t, n > 0);
            buf[n] = 0;
            XT_EXPECT_STREQ(t, buf, "/data");
            dput(d);
        }
        char text[64];
        snprintf(path, sizeof(path), "self/fdinfo/%d", fds[2]);
        XT_EXPECT(t, proc_read_text(path, text, sizeof(text)) > 0);
        XT_EXPECT_STREQ(t, text, "pos:\t12\nflags:\t02002\n");
        // Closed: the cached link no longer holds.
        snprintf(path, sizeof(path), "self/fd/%d", fds[1]);
        dentry *d = proc_path_lookup(path);
        XT_ASSERT(t, d);
        sys_close((unsigned)fds[1]);
        XT_EXPECT_EQ(t, d->d_op->revalidate(d, nullptr), 0);
        dput(d);
        int err = 0;
        XT_EXPECT(t, !proc_path_lookup(path, &err));
        XT_EXPECT_EQ(t, err, -ENOENT);
        sys_close((unsigned)fds[0]);
        sys_close((unsigned)fds[2]);
    });
}

// The links: exe of a kernel thread is missing; a foreign user's links are
// refused without trace rights; cwd and root read as the paths.
static void proc_links(xtest *t) {
    run_in_thread([&]() {
        static partner p;
        XT_ASSERT(t, partner_start(p, ident_user(1000)));
        char path[32], buf[64];
        dentry *exe = proc_path_lookup(pid_path(path, sizeof(path), p.task, "/exe"));
        dentry *cwd = proc_path_lookup(pid_path(path, sizeof(path), p.task, "/cwd"));
        XT_ASSERT(t, exe && cwd);
        XT_EXPECT_EQ(t, exe->d_inode->i_op->readlink(exe, buf, sizeof(buf)), -ENOENT);
        int n = cwd->d_inode->i_op->readlink(cwd, buf, sizeof(buf));
        XT_EXPECT_EQ(t, n, 1);
        XT_EXPECT_EQ(t, buf[0], '/');
        // The walk goes on at the directory the link names.
        int err = 0;
        dentry *through = proc_path_lookup(pid_path(path, sizeof(path), p.task, "/root/"), &err);
        XT_EXPECT(t, through == fs_root_now(current->fs).dentry);
        dput(through);
        XT_ASSERT(t, become(ident_user(2000)) == 0);
        XT_EXPECT_EQ(t, cwd->d_inode->i_op->readlink(cwd, buf, sizeof(buf)), -EACCES);
        dput(exe);
        dput(cwd);
        partner_stop(p);
    });
}

XTEST_SUITE(proc_base, XTEST_CASE(proc_process_dir), XTEST_CASE(proc_threads),
            XTEST_CASE(proc_ownership), XTEST_CASE(proc_descriptors), XTEST_CASE(proc_links));
