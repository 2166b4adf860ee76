// Benchmarks of program execution from user space, in instructions under
// -icount ("bench: PATH: N instructions, floor F", as the in-kernel ones):
// the null system call made from user mode, exec of a static program, the
// fork, exit and wait of a process, and the whole fork, exec, exit and wait
// cycle.
//
// Floor 12000 for fork, exit and wait: the in-kernel fork, exit and wait of
// a small process (9000: the task record, credentials, descriptor table,
// handlers and signal record copied and freed, the child woken, run and
// reaped), plus this program's address space: its half-dozen mappings
// copied and freed (6 x 150), its resident pages shared copy-on-write and
// released (20 x 40 each way), and the copies the child's and the parent's
// first stores to their stacks take (2 x 400 above a fault).
#include <xtest.h>

#include <stdint.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#define HELPER "/xtest/fs/exec_helper"

// System call 17 has no service: entry, the table's refusal and return.
static uint64_t syscall_loop(int rounds, int call) {
    uint64_t t0 = xtest_tb();
    for (int i = 0; i < rounds; i++) {
        register unsigned long r0 asm("r0") = 17;
        if (call)
            asm volatile("sc" : "+r"(r0) : : "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10",
                         "r11", "r12", "ctr", "xer", "cr0", "lr", "memory");
        else
            asm volatile("" : "+r"(r0) : : "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10",
                         "r11", "r12", "ctr", "xer", "cr0", "lr", "memory");
    }
    return xtest_tb() - t0;
}

static void bench_null_syscall(struct xtest *t) {
    const int rounds = 4000;
    syscall_loop(rounds, 1);
    uint64_t with = syscall_loop(rounds, 1), without = syscall_loop(rounds, 0);
    XT_EXPECT(t, with > without);
    xtest_bench("null system call, user mode", with - without, rounds, 60);
}

// A process that runs the helper again and again: each round is one exec
// of a static program and its start up to main.
static void bench_exec_static(struct xtest *t) {
    const int rounds = 50;
    uint64_t t0 = xtest_tb();
    pid_t pid = fork();
    if (pid == 0) {
        char count[16];
        snprintf(count, sizeof(count), "%d", rounds);
        char *argv[] = { HELPER, "chain", count, NULL };
        char *envp[] = { NULL };
        execve(HELPER, argv, envp);
        _exit(127);
    }
    int status;
    XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
    uint64_t ticks = xtest_tb() - t0;
    XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
    xtest_bench("exec of a static program", ticks, rounds + 1, 20000);
}

static void bench_fork_exit_wait(struct xtest *t) {
    const int rounds = 50;
    uint64_t t0 = xtest_tb();
    for (int i = 0; i < rounds; i++) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(3);
        int status;
        XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
        XT_ASSERT(t, WIFEXITED(status) && WEXITSTATUS(status) == 3);
    }
    xtest_bench("fork, exit and wait of a process, user mode", xtest_tb() - t0, rounds, 12000);
}

static void bench_fork_exec_wait(struct xtest *t) {
    const int rounds = 50;
    char *argv[] = { HELPER, "exit", NULL };
    char *envp[] = { NULL };
    uint64_t t0 = xtest_tb();
    for (int i = 0; i < rounds; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            execve(HELPER, argv, envp);
            _exit(127);
        }
        int status;
        XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
        XT_ASSERT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    xtest_bench("fork, exec, exit and wait of a static program", xtest_tb() - t0, rounds, 30000);
}

XTEST_SUITE(exec_bench,
    XTEST_CASE(bench_null_syscall),
    XTEST_CASE(bench_exec_static),
    XTEST_CASE(bench_fork_exit_wait),
    XTEST_CASE(bench_fork_exec_wait));
