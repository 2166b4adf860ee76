// /proc/net per network namespace and /proc/<pid>/ns: each process sees
// its own namespace's directory, the namespace files and their
// descriptors that the namespace-switch call joins, and opens refused
// once a namespace is dying.
#include <net/net_namespace.h>
#include <xumel/err.h>
#include <xumel/fdtable.h>
#include <xumel/kthread.h>
#include <xumel/nsproxy.h>
#include <xumel/proc_ns.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/net/net_fixture.h>

#include <fs/proc/proc_internal.h>

#include "../fs_fixture.h"

// A descriptor of the /proc file at path (internal mount), or an error.
static int proc_fd_open(const char *path, u32 mode = file_can_read) {
    int err = 0;
    file *f = proc_path_open(path, mode, &err);
    if (!f)
        return err;
    int fd = get_unused_fd();
    if (fd < 0) {
        fput(f);
        return fd;
    }
    fd_install((unsigned)fd, f);
    return fd;
}

static void proc_ns_directory(xtest *t) {
    run_in_thread([t] {
        files_guard g;
        static char names[128];
        XT_EXPECT(t, proc_list_names("self/ns", names, sizeof(names)) >= 0);
        XT_EXPECT_STREQ(t, names, ". .. net mnt ");
        int err = 0;
        dentry *d = proc_path_lookup("self/ns/pid", &err);
        XT_EXPECT(t, !d && err == -EPERM);
        d = proc_path_lookup("self/ns/net", &err);
        XT_ASSERT(t, d);
        XT_EXPECT_EQ(t, d->d_inode->i_mode, (umode_t)(S_IFREG | 0400));
        dput(d);
        int fd = proc_fd_open("self/ns/net");
        XT_ASSERT(t, fd >= 0);
        file *f = fget((unsigned)fd);
        char c;
        loff_t pos = 0;
        XT_EXPECT(t, vfs_read(f, &c, 1, &pos) < 0);
        XT_EXPECT_EQ(t, vfs_llseek(f, 0, 0), -ESPIPE);
        fput(f);
        // The switch call's view of descriptors.
        file *ns = proc_ns_file_get(fd);
        XT_ASSERT(t, !IS_ERR(ns));
        void *net;
        XT_EXPECT(t, proc_ns_file_ops(ns, &net) == &netns_file_ops && net == &init_net);
        fput(ns);
        XT_EXPECT_EQ(t, PTR_ERR(proc_ns_file_get(fd + 1)), -EBADF);
        int plain = proc_fd_open("uptime");
        XT_ASSERT(t, plain >= 0);
        XT_EXPECT_EQ(t, PTR_ERR(proc_ns_file_get(plain)), -EINVAL);
        XT_EXPECT_EQ(t, sys_ns_switch(0, plain), -EINVAL);
        sys_close((unsigned)plain);
        sys_close((unsigned)fd);
    });
}

// The switch call with a namespace file joins its namespace, which the
// descriptor kept alive after every task left it.
static void proc_ns_switch_joins(xtest *t) {
    run_in_thread([t] {
        files_guard g;
        int fd = -1;
        {
            netns_guard made;
            XT_ASSERT(t, made.net);
            in_netns(made.net, [&] { fd = proc_fd_open("self/ns/net"); });
        }
        XT_ASSERT(t, fd >= 0);
        net_namespace *before = current->ns_set->net_ns;
        XT_EXPECT(t, before == &init_net);
        XT_EXPECT_EQ(t, sys_ns_switch(0x6d6e7400, fd), -EINVAL); // "mnt" asked for a net file
        XT_EXPECT_EQ(t, sys_ns_switch(0x6e657400, fd), 0);
        net_namespace *now = current->ns_set->net_ns;
        XT_EXPECT(t, now != &init_net && now->vrfid == NETNS_VRFID_NONE);
        static char buf[16];
        proc_read_text("net/vrfid", buf, sizeof(buf));
        XT_EXPECT_STREQ(t, buf, "ff\n");
        // /proc/self/ns/net follows the task.
        int fd2 = proc_fd_open("self/ns/net");
        file *f = proc_ns_file_get(fd2);
        XT_ASSERT(t, !IS_ERR(f));
        void *ns;
        proc_ns_file_ops(f, &ns);
        XT_EXPECT(t, ns == now);
        fput(f);
        sys_close((unsigned)fd2);
        sys_close((unsigned)fd);
        // Back home through the initial namespace's file.
        int home = proc_fd_open("1/ns/net");
        XT_ASSERT(t, home >= 0);
        XT_EXPECT_EQ(t, sys_ns_switch(0, home), 0);
        XT_EXPECT(t, current->ns_set->net_ns == &init_net);
        sys_close((unsigned)home);
    });
    net_leak_check::settle();
}

// /proc/<pid>/net of another task shows that task's namespace.
static volatile bool other_stop;
static int sleep_in_vrf8(void *) {
    net_namespace *vrf8 = get_net_ns_by_vrfid(8);
    in_netns(vrf8, [] {
        while (!other_stop)
            msleep(5);
    });
    netns_put(vrf8);
    return 0;
}

static void proc_net_of_other_task(xtest *t) {
    other_stop = false;
    task_struct *k = kthread_create(sleep_in_vrf8, nullptr, "xt-vrf8");
    XT_ASSERT(t, !IS_ERR(k));
    get_task_struct(k);
    wake_up_process(k);
    msleep(20);
    static char path[32], buf[16], pid[16];
    snprintf(path, sizeof(path), "%s/net/vrfid", proc_pid_text(k, pid, sizeof(pid)));
    XT_EXPECT_EQ(t, proc_read_text(path, buf, sizeof(buf)), 2);
    XT_EXPECT_STREQ(t, buf, "8\n");
    proc_read_text("net/vrfid", buf, sizeof(buf));
    XT_EXPECT_STREQ(t, buf, "0\n");
    other_stop = true;
    kthread_stop(k);
    put_task_struct(k);
}

// A per-namespace file opened while its namespace is dying is refused.
static void proc_net_dying_namespace(xtest *t) {
    run_in_thread([t] {
        net_namespace *net = net_ns_create_for_clone(SPAWN_NEW_NETNS, &init_net);
        XT_ASSERT(t, !IS_ERR(net));
        dentry *d = nullptr;
        in_netns(net, [&] { d = proc_path_lookup("self/net/vrfid"); });
        XT_ASSERT(t, d);
        // The thread's set went after a grace period; now the last one.
        netns_put(net);
        file *f = dentry_open(dentry_get(d), mntget(proc_internal_mount), O_RDONLY,
                              current_cred());
        XT_EXPECT_EQ(t, PTR_ERR(f), -ENXIO);
        if (!IS_ERR(f))
            fput(f);
        dput(d);
        flush_workqueue(netns_wq);
    });
}

XTEST_SUITE(proc_net, XTEST_CASE(proc_ns_directory), XTEST_CASE(proc_ns_switch_joins),
            XTEST_CASE(proc_net_of_other_task), XTEST_CASE(proc_net_dying_namespace));
