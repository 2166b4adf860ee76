// Processes from user space: the statuses wait reports (exit, signal,
// stop, continue), its refusals, fork's private copies against vfork's
// shared memory, threads of one process, and an orphan's new parent.
#define _GNU_SOURCE
#include <xtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static void child_exit3(void) { _exit(3); }
static void child_killed(void) { raise(SIGKILL); }
static void child_terminated(void) { raise(SIGTERM); }

// Each way a child ends, as the status says it.
static void wait_exit_statuses(struct xtest *t) {
    static const struct {
        const char *what;
        void (*body)(void);
        int exited, code, signaled, sig;
    } rows[] = {
        { "exit(3)", child_exit3, 1, 3, 0, 0 },
        { "SIGKILL", child_killed, 0, 0, 1, SIGKILL },
        { "SIGTERM", child_terminated, 0, 0, 1, SIGTERM },
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        pid_t pid = fork();
        if (pid == 0) {
            rows[i].body();
            _exit(99);
        }
        int status;
        XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
        XT_EXPECT_EQ(t, !!WIFEXITED(status), rows[i].exited);
        XT_EXPECT_EQ(t, !!WIFSIGNALED(status), rows[i].signaled);
        if (rows[i].exited)
            XT_EXPECT_EQ(t, WEXITSTATUS(status), rows[i].code);
        else
            XT_EXPECT_EQ(t, WTERMSIG(status), rows[i].sig);
    }
    t->row = NULL;
}

// A stopped child is reported with WUNTRACED, continued with WCONTINUED,
// not at all with WNOHANG while it runs; waiting for no child is -ECHILD.
static void wait_stop_continue(struct xtest *t) {
    pid_t pid = fork();
    if (pid == 0) {
        raise(SIGSTOP);
        for (;;)
            pause();
    }
    int status;
    XT_ASSERT(t, waitpid(pid, &status, WUNTRACED) == pid);
    XT_EXPECT(t, WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP);
    XT_EXPECT_OK(t, kill(pid, SIGCONT));
    XT_ASSERT(t, waitpid(pid, &status, WCONTINUED) == pid);
    XT_EXPECT(t, WIFCONTINUED(status));
    XT_EXPECT_EQ(t, waitpid(pid, &status, WNOHANG), 0);
    XT_EXPECT_OK(t, kill(pid, SIGKILL));
    XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
    XT_EXPECT(t, WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    XT_EXPECT_ERRNO(t, waitpid(pid, &status, 0), ECHILD);
    XT_EXPECT_ERRNO(t, waitpid(-1, &status, WNOHANG), ECHILD);
    XT_EXPECT_ERRNO(t, waitpid(pid, &status, 0x1000000), EINVAL);
}

// fork copies memory on write; a vfork clone shares it and holds the
// parent until the child exits (the C library's vfork is a fork here, so
// the clone is asked for directly, on a stack of its own).
static volatile int value;
static int vfork_child(void *arg) {
    value = 5;
    return 0;
}

static void fork_and_vfork_memory(struct xtest *t) {
    value = 1;
    pid_t pid = fork();
    if (pid == 0) {
        value = 2;
        _exit(value);
    }
    int status;
    XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
    XT_EXPECT_EQ(t, WEXITSTATUS(status), 2);
    XT_EXPECT_EQ(t, value, 1);

    static char stack[16384] __attribute__((aligned(16)));
    pid = clone(vfork_child, stack + sizeof(stack), CLONE_VM | CLONE_VFORK | SIGCHLD, NULL);
    XT_ASSERT(t, pid > 0);
    // The child has run to its exit before the clone returns here.
    XT_EXPECT_EQ(t, value, 5);
    XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
}

// Threads share the process: one id, their own thread ids, one memory.
static volatile int thread_saw;
static pid_t thread_pid, thread_tid;
static void *thread_main(void *arg) {
    thread_saw = *(int *)arg;
    thread_pid = getpid();
    thread_tid = (pid_t)syscall(SYS_gettid);
    return (void *)7;
}

static void clone_threads(struct xtest *t) {
    int arg = 42;
    pthread_t th;
    XT_ASSERT(t, pthread_create(&th, NULL, thread_main, &arg) == 0);
    void *ret;
    XT_ASSERT(t, pthread_join(th, &ret) == 0);
    XT_EXPECT_EQ(t, (long)ret, 7);
    XT_EXPECT_EQ(t, thread_saw, 42);
    XT_EXPECT_EQ(t, thread_pid, getpid());
    XT_EXPECT(t, thread_tid != getpid() && thread_tid > 0);
}

// A grandchild whose parent ends is handed to process 1.
static void orphan_reparented(struct xtest *t) {
    int fds[2];
    XT_ASSERT(t, pipe(fds) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (fork() == 0) {
            while (getppid() != 1)
                usleep(1000);
            int ppid = getppid();
            write(fds[1], &ppid, sizeof(ppid));
            _exit(0);
        }
        _exit(0);
    }
    close(fds[1]);
    int status, ppid = 0;
    XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
    XT_EXPECT_EQ(t, read(fds[0], &ppid, sizeof(ppid)), (long)sizeof(ppid));
    XT_EXPECT_EQ(t, ppid, 1);
    close(fds[0]);
}

XTEST_SUITE(process_user,
    XTEST_CASE(wait_exit_statuses),
    XTEST_CASE(wait_stop_continue),
    XTEST_CASE(fork_and_vfork_memory),
    XTEST_CASE(clone_threads),
    XTEST_CASE(orphan_reparented));
