// /proc/net from user space: the device layer's texts, the VRF id of the
// caller's namespace, a new namespace through unshare, /proc/<pid>/net of
// another process, and the namespace files that system call 324 joins.
#define _GNU_SOURCE // unshare, CLONE_NEWNET
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The namespace-switch call: (kind, descriptor); kind 0 takes any.
static long ns_switch(int kind, int fd) { return syscall(324, kind, fd); }

static void proc_net_texts(struct xtest *t) {
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/net/vrfid"), "0\n");
    XT_EXPECT(t, !strncmp(xtest_file_text("/proc/net/dev"),
                          "Inter-|   Receive                                                |  Transmit\n"
                          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
                          "packets errs drop fifo colls carrier compressed\n",
                          199));
    const char *s = xtest_file_text("/proc/net/softnet_stat");
    unsigned v[9];
    char nl = 0;
    XT_EXPECT_EQ(t, sscanf(s, "%8x %8x %8x %8x %8x %8x %8x %8x %8x%c", &v[0], &v[1], &v[2], &v[3],
                           &v[4], &v[5], &v[6], &v[7], &v[8], &nl), 10);
    XT_EXPECT_EQ(t, (int)strlen(s), 9 * 9);
    XT_EXPECT(t, !strncmp(xtest_file_text("/proc/net/ptype"), "Type Device      Function\n", 26));
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/net/dev_mcast"), "");
    XT_EXPECT_OK(t, access("/proc/net/stat", X_OK));
}

static void proc_ns_files(struct xtest *t) {
    int fd = open("/proc/self/ns/net", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    char c;
    XT_EXPECT(t, read(fd, &c, 1) < 0);
    XT_EXPECT_ERRNO(t, lseek(fd, 0, SEEK_SET), ESPIPE);
    XT_EXPECT_OK(t, access("/proc/self/ns/mnt", R_OK));
    XT_EXPECT_ERRNO(t, access("/proc/self/ns/pid", R_OK), EPERM);
    int plain = open("/proc/uptime", O_RDONLY);
    XT_EXPECT_ERRNO(t, ns_switch(0, plain), EINVAL);
    close(plain);
    XT_EXPECT_ERRNO(t, ns_switch(0, 99), EBADF);
    close(fd);
}

// A new namespace has VRF id 255; the descriptor of the old one brings
// the process back.
static void in_new_namespace(struct xtest *t) {
    int home = open("/proc/self/ns/net", O_RDONLY);
    XT_ASSERT(t, home >= 0);
    XT_ASSERT(t, unshare(CLONE_NEWNET) == 0);
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/net/vrfid"), "ff\n");
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/self/net/vrfid"), "ff\n");
    XT_EXPECT_OK(t, ns_switch(0x6e657400, home)); // "net"
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/net/vrfid"), "0\n");
    close(home);
}

static void unshare_and_back(struct xtest *t) { xtest_in_child(t, in_new_namespace); }

// /proc/<pid>/net is the namespace of that process.
static void other_process_net(struct xtest *t) {
    int pipefd[2];
    XT_ASSERT(t, pipe(pipefd) == 0);
    pid_t pid = fork();
    XT_ASSERT(t, pid >= 0);
    if (pid == 0) {
        char c = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        write(pipefd[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    XT_EXPECT_EQ(t, read(pipefd[0], &c, 1), 1);
    XT_EXPECT_EQ(t, c, 'y');
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/net/vrfid", (int)pid);
    XT_EXPECT_STREQ(t, xtest_file_text(path), "ff\n");
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/net/vrfid"), "0\n");
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    close(pipefd[0]);
    close(pipefd[1]);
}

XTEST_SUITE(proc_net, XTEST_CASE(proc_net_texts), XTEST_CASE(proc_ns_files),
            XTEST_CASE(unshare_and_back), XTEST_CASE(other_process_net));
