// Scheduler calls from user space: policies and priorities with their
// ranges, the round-robin interval, affinity lengths, nice; the statistics
// and debug files in their line formats, and the features switch.
#define _GNU_SOURCE
#include <xtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Raw system calls, and the text the kernel prints under /proc and debugfs, are checked here
// against fixed expectations. The call tests drive tables of arguments and results, and hand the
// bodies that change priority or user ids to xtest_in_child. The file tests read a whole file as
// text, find lines by their start with line_of, and check character positions, so changed padding
// fails as surely as a missing key. The numbers hold only for one processor, a 32-bit unsigned
// long, and a program named sched_test that starts privileged at nice 0.
#define RESET_ON_FORK 0x40000000

struct policy_row {
    const char *name;
    int policy, prio;
    long want; // 0 or -errno
};

// The refused rows come first and the accepted ones last, ending with "normal 0", so the loop
// leaves the task at SCHED_OTHER. Real-time policies take 1 to 99, the others only 0, hence both
// "rr 0" and "normal 5" fail.
static const struct policy_row policy_rows[] = {
    { "fifo 0", SCHED_FIFO, 0, -EINVAL },
    { "fifo 100", SCHED_FIFO, 100, -EINVAL },
    { "fifo -1", SCHED_FIFO, -1, -EINVAL },
    { "rr 0", SCHED_RR, 0, -EINVAL },
    { "normal 5", SCHED_OTHER, 5, -EINVAL },
    { "batch 1", SCHED_BATCH, 1, -EINVAL },
    { "policy 4", 4, 0, -EINVAL },
    { "policy 6", 6, 0, -EINVAL },
    { "policy -2", -2, 0, -EINVAL },
    { "fifo 99", SCHED_FIFO, 99, 0 },
    { "rr 1", SCHED_RR, 1, 0 },
    { "batch 0", SCHED_BATCH, 0, 0 },
    { "idle 0", SCHED_IDLE, 0, 0 },
    { "normal 0", SCHED_OTHER, 0, 0 },
};

static void policy_body(struct xtest *t) {
    for (unsigned i = 0; i < sizeof(policy_rows) / sizeof(policy_rows[0]); i++) {
        const struct policy_row *r = &policy_rows[i];
        t->row = r->name;
        int before = (int)syscall(SYS_sched_getscheduler, 0);
        struct sched_param p = { r->prio };
        errno = 0;
        long ret = syscall(SYS_sched_setscheduler, 0, r->policy, &p);
        // syscall() turns a kernel error into -1 and errno; this undoes it so one column holds
        // both outcomes. "fifo 100" gives -1 with EINVAL, which becomes -EINVAL.
        XT_EXPECT_EQ(t, ret == -1 ? -errno : ret, r->want);
        int now = (int)syscall(SYS_sched_getscheduler, 0);
        // A refused call must leave the policy as it was, an accepted one must show the new policy
        // at once.
        XT_EXPECT_EQ(t, now, r->want ? before : r->policy);
        if (!r->want) {
            XT_EXPECT_OK(t, syscall(SYS_sched_getparam, 0, &p));
            XT_EXPECT_EQ(t, p.sched_priority, r->prio);
        }
    }
    t->row = NULL;
    // The reset-on-fork bit is kept with the policy and shown by the query;
    // a child starts as a normal task.
    struct sched_param p = { 10 };
    XT_EXPECT_OK(t, syscall(SYS_sched_setscheduler, 0, SCHED_FIFO | RESET_ON_FORK, &p));
    XT_EXPECT_EQ(t, syscall(SYS_sched_getscheduler, 0), SCHED_FIFO | RESET_ON_FORK);
    pid_t child = fork();
    if (child == 0)
        _exit((int)syscall(SYS_sched_getscheduler, 0));
    // If waitpid stored nothing, -1 would not pass WIFEXITED, so a failed wait cannot look like
    // exit code 0, which is SCHED_OTHER.
    int status = -1;
    waitpid(child, &status, 0);
    XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == SCHED_OTHER);
    // A priority change alone keeps the policy.
    p.sched_priority = 20;
    XT_EXPECT_OK(t, syscall(SYS_sched_setparam, 0, &p));
    XT_EXPECT_EQ(t, syscall(SYS_sched_getscheduler, 0), SCHED_FIFO | RESET_ON_FORK);
    // sched_setparam checks the priority against the policy already in force: 0 would suit a
    // normal task but is outside FIFO's 1 to 99.
    p.sched_priority = 0;
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_setparam, 0, &p), EINVAL);
    p.sched_priority = 5;
    XT_EXPECT_OK(t, syscall(SYS_sched_setscheduler, 0, SCHED_RR, &p));
    struct { int tv_sec, tv_nsec; } ts; // the call's own 32-bit record
    XT_EXPECT_OK(t, syscall(SYS_sched_rr_get_interval, 0, &ts));
    // The round-robin slice is 100 ms, that is 100000000 ns with no whole seconds.
    XT_EXPECT(t, ts.tv_sec == 0 && ts.tv_nsec == 100000000);
    // Back to the normal policy while still privileged, so that the EPERM below is about entering
    // FIFO and not about a task already in a real-time class.
    p.sched_priority = 0;
    XT_EXPECT_OK(t, syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, &p));
    // Without the privilege and with a real-time limit of 0: no FIFO.
    XT_ASSERT(t, syscall(SYS_setresuid, 1000, 1000, 1000) == 0);
    p.sched_priority = 1;
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_setscheduler, 0, SCHED_FIFO, &p), EPERM);
    struct sched_param normal = { 0 };
    // Even a harmless request, normal with priority 0, is refused for a process of another user;
    // the parent kept its ids when this one changed to 1000.
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_setscheduler, getppid(), SCHED_OTHER, &normal), EPERM);
}

static void policy_calls(struct xtest *t) {
    // The body drops all three user ids and cannot take them back, so it runs apart from the calls
    // below.
    xtest_in_child(t, policy_body);
    struct sched_param p = { 0 };
    // A null parameter pointer is EINVAL, while 8, not null but not mapped, gets as far as the
    // copy and is EFAULT. Likewise a negative pid is EINVAL, but a well-formed one that no process
    // has is ESRCH.
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, NULL), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_setscheduler, -1, SCHED_OTHER, &p), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_setscheduler, 99999, SCHED_OTHER, &p), ESRCH);
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, (void *)8), EFAULT);
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_getparam, 0, NULL), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_getscheduler, -1), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_getscheduler, 99999), ESRCH);
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_rr_get_interval, 0, (void *)8), EFAULT);
    // These limits must agree with policy_rows, where 99 is accepted for FIFO and 100 is refused.
    static const struct { int policy, min, max; } ranges[] = {
        { SCHED_OTHER, 0, 0 }, { SCHED_FIFO, 1, 99 }, { SCHED_RR, 1, 99 },
        { SCHED_BATCH, 0, 0 }, { SCHED_IDLE, 0, 0 },
    };
    for (unsigned i = 0; i < sizeof(ranges) / sizeof(ranges[0]); i++) {
        XT_EXPECT_EQ(t, syscall(SYS_sched_get_priority_min, ranges[i].policy), ranges[i].min);
        XT_EXPECT_EQ(t, syscall(SYS_sched_get_priority_max, ranges[i].policy), ranges[i].max);
    }
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_get_priority_max, 4), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_get_priority_min, -1), EINVAL);
}

static void affinity_calls(struct xtest *t) {
    unsigned long mask[2] = { ~0UL, ~0UL };
    // A length must be a multiple of 4 and hold every processor. Success returns the bytes
    // written, so 8 still gives 4. 0x20000000 bytes are 2^32 bits, a count that wraps to 0 in 32
    // bits, and are refused too.
    static const struct { unsigned len; long want; } get_rows[] = {
        { 0, -EINVAL }, { 2, -EINVAL }, { 3, -EINVAL }, { 6, -EINVAL },
        { 4, 4 }, { 8, 4 }, { 0x20000000, -EINVAL },
    };
    for (unsigned i = 0; i < sizeof(get_rows) / sizeof(get_rows[0]); i++) {
        // Filled with ones again for each row, so that the cleared bits of word 0 and the
        // untouched word 1 both show what the call wrote.
        mask[0] = mask[1] = ~0UL;
        errno = 0;
        long ret = syscall(SYS_sched_getaffinity, 0, get_rows[i].len, mask);
        XT_EXPECT_EQ(t, ret == -1 ? -errno : ret, get_rows[i].want);
        if (ret == 4) {
            XT_EXPECT_EQ(t, mask[0], 1);
            XT_EXPECT_EQ(t, mask[1], ~0UL); // only 4 bytes written
        }
    }
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_getaffinity, 0, 4, (void *)8), EFAULT);
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_getaffinity, 99999, 4, mask), ESRCH);
    // Bit 0 is the only processor here. The empty set and the set with just processor 1 both leave
    // nothing to run on, so each is EINVAL.
    unsigned long one = 1, none = 0, two = 2;
    XT_EXPECT_OK(t, syscall(SYS_sched_setaffinity, 0, 4, &one));
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_setaffinity, 0, 4, &none), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_setaffinity, 0, 4, &two), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_setaffinity, 0, 2, &one), EINVAL); // cleared word
    XT_EXPECT_ERRNO(t, syscall(SYS_sched_setaffinity, 0, 4, (void *)8), EFAULT);
    // The refused calls have not changed the mask. The last row above left the buffer all ones, so
    // the 1 must come from this call.
    XT_EXPECT_EQ(t, syscall(SYS_sched_getaffinity, 0, 4, mask), 4);
    XT_EXPECT_EQ(t, mask[0], 1);
}

static void nice_body(struct xtest *t) {
    // The raw getpriority returns 20 - nice, so it is never negative. From nice 0, adding 100
    // stops at 19 and reads as 1; -5 then gives 14, read as 6.
    XT_EXPECT_OK(t, syscall(SYS_nice, 100));
    XT_EXPECT_EQ(t, syscall(SYS_getpriority, PRIO_PROCESS, 0), 1);
    XT_EXPECT_OK(t, syscall(SYS_nice, -5));
    XT_EXPECT_EQ(t, syscall(SYS_getpriority, PRIO_PROCESS, 0), 6);
    XT_ASSERT(t, syscall(SYS_setresuid, 1000, 1000, 1000) == 0);
    // Lowering nice needs the privilege, raising it does not: -1 is refused and leaves 14, then +1
    // gives 15, read as 5.
    XT_EXPECT_ERRNO(t, syscall(SYS_nice, -1), EPERM);
    XT_EXPECT_OK(t, syscall(SYS_nice, 1));
    XT_EXPECT_EQ(t, syscall(SYS_getpriority, PRIO_PROCESS, 0), 5);
}

static void nice_calls(struct xtest *t) {
    // In a child, since a raised nice value could not be lowered again once the ids are dropped.
    xtest_in_child(t, nice_body);
}

XTEST_SUITE(sched_calls, XTEST_CASE(policy_calls), XTEST_CASE(affinity_calls),
            XTEST_CASE(nice_calls));

// The files

static int all_dashes(const char *line, size_t n) {
    // A text shorter than n stops the loop at its terminating zero, which is not a dash, so
    // nothing past the end is read.
    for (size_t i = 0; i < n; i++)
        if (line[i] != '-')
            return 0;
    // The newline makes the length exact: n + 1 dashes fail as well as n - 1.
    return line[n] == '\n';
}

// The line of the text that starts with key, or NULL.
static const char *line_of(const char *s, const char *key) {
    size_t n = strlen(key);
    // p only ever stands at the start of a line, so a key in mid-line is not found. Without a
    // further newline strchr gives NULL, which the step keeps and the condition ends on. The
    // result points into the text and runs on past its own line.
    for (const char *p = s; p && *p; p = strchr(p, '\n'), p = p ? p + 1 : p)
        if (!strncmp(p, key, n))
            return p;
    return NULL;
}

static void schedstat_lines(struct xtest *t) {
    unsigned long v[2][9];
    unsigned long stamp[2];
    for (int pass = 0; pass < 2; pass++) {
        const char *s = xtest_file_text("/proc/schedstat");
        int version = 0, used = 0;
        // %n stores how many characters were read but is not counted in the result, hence 2 here
        // and 9 below. The second scan starts at that offset.
        XT_ASSERT(t, sscanf(s, "version %d\ntimestamp %lu\n%n", &version, &stamp[pass],
                            &used) == 2);
        XT_EXPECT_EQ(t, version, 15);
        unsigned long *c = v[pass];
        int end = 0;
        unsigned long long run, delay;
        // The two times are 64-bit and go to run and delay, so c[6] and c[7] stay unset and must
        // not be compared.
        XT_ASSERT(t, sscanf(s + used, "cpu0 %lu %lu %lu %lu %lu %lu %llu %llu %lu\n%n", &c[0],
                            &c[1], &c[2], &c[3], &c[4], &c[5], &run, &delay, &c[8], &end) == 9);
        // Nothing may follow the cpu0 line: no second processor and no domain lines.
        XT_EXPECT_EQ(t, s[used + end], '\0');
        // The sleep after the first read is what makes the counters move before the second.
        struct timespec ts = { 0, 30000000 };
        nanosleep(&ts, NULL);
    }
    // The sleep switched away: the scheduler ran and picked the idle task,
    // and this task arrived again, as the tick advanced.
    XT_EXPECT(t, v[1][2] > v[0][2]); // sched_count
    XT_EXPECT(t, v[1][3] > v[0][3]); // sched_goidle
    XT_EXPECT(t, v[1][8] > v[0][8]); // run_count
    // Never advanced on one processor.
    XT_EXPECT(t, v[1][1] == 0 && v[1][4] == 0 && v[1][5] == 0);
    XT_EXPECT(t, stamp[1] > stamp[0]);
}

static void sched_debug_lines(struct xtest *t) {
    const char *s = xtest_file_text("/proc/sched_debug");
    XT_EXPECT(t, !strncmp(s, "Sched Debug Version: v0.09, ", 28));
    unsigned long long ms;
    long frac;
    const char *now = line_of(s, "now at ");
    XT_ASSERT(t, now);
    XT_EXPECT_EQ(t, sscanf(now, "now at %llu.%6ld msecs\n", &ms, &frac), 2);
    // The settings: the name padded to 40 columns.
    static const char *const splits[] = {
        "sysctl_sched_latency", "sysctl_sched_min_granularity",
        "sysctl_sched_wakeup_granularity", "sysctl_sched_child_runs_first",
    };
    char key[64];
    snprintf(key, sizeof(key), "  .%-40s: ", "jiffies");
    XT_EXPECT(t, line_of(s, key) != NULL);
    for (unsigned i = 0; i < 4; i++) {
        snprintf(key, sizeof(key), "  .%-40s: ", splits[i]);
        const char *l = line_of(s, key);
        long long a;
        long b;
        int n = 0;
        // n is the length of the value, so it must end the line and have its point seven
        // characters before the end, giving exactly six digits. For "20.000000" n is 9 and the
        // point is at 2.
        XT_EXPECT(t, l && sscanf(l + strlen(key), "%lld.%6ld%n", &a, &b, &n) == 2 &&
                         l[strlen(key) + n] == '\n' && l[strlen(key) + n - 7] == '.');
    }
    // The processor's and the queues' values: 30 columns.
    static const char *const sections[] = { "\ncpu#0\n", "\ncfs_rq[0]:\n", "\nrt_rq[0]:\n",
                                            "\nrunnable tasks:\n" };
    // Each search starts at the section found last, which checks their order too. A missing
    // section leaves at in place, so the later ones are still looked for.
    const char *at = s;
    for (unsigned i = 0; i < 4; i++) {
        const char *p = strstr(at, sections[i]);
        XT_EXPECT(t, p != NULL);
        if (p)
            at = p;
    }
    static const char *const cpu_keys[] = { "nr_running", "load", "nr_switches", "curr->pid",
                                            "clock", "cpu_load[4]", "yld_count", "bkl_count",
                                            "MIN_vruntime", "spread0", "nr_spread_over",
                                            "rt_nr_running", "rt_runtime" };
    for (unsigned i = 0; i < sizeof(cpu_keys) / sizeof(cpu_keys[0]); i++) {
        snprintf(key, sizeof(key), "  .%-30s: ", cpu_keys[i]);
        t->row = cpu_keys[i];
        XT_EXPECT(t, line_of(s, key) != NULL);
    }
    t->row = NULL;
    // The file is produced while this process reads it, so on the one processor the current task
    // is this one.
    snprintf(key, sizeof(key), "  .%-30s: %d\n", "curr->pid", getpid());
    XT_EXPECT(t, strstr(s, key) != NULL);
    // The task table: its title, the rule, and this task marked running.
    const char *title = strstr(s, "\nrunnable tasks:\n");
    XT_ASSERT(t, title);
    // 17 is the length of "\nrunnable tasks:\n", which puts title at the column heads.
    title += 17;
    static const char want_title[] = "            task   PID         tree-key  switches  prio"
                                     "     exec-runtime         sum-exec        sum-sleep\n";
    XT_EXPECT_EQ(t, strlen(want_title), 107);
    XT_EXPECT(t, !strncmp(title, want_title, 107));
    // The heading is 107 characters with its newline, so the rule below it has 106 dashes.
    XT_EXPECT(t, all_dashes(title + 107, 106));
    // The name is right-aligned in 15 columns behind the R of the running task, so this key
    // depends on the program being called sched_test.
    snprintf(key, sizeof(key), "R%15s %5d ", "sched_test", getpid());
    const char *me = line_of(title, key);
    XT_ASSERT(t, me);
    long long tree, exec_rt, sum, sleep;
    long f1, f2, f3, f4;
    long long switches;
    int prio;
    XT_EXPECT_EQ(t, sscanf(me + strlen(key), "%lld.%6ld %lld %d %lld.%6ld %lld.%6ld %lld.%6ld",
                           &tree, &f1, &switches, &prio, &exec_rt, &f2, &sum, &f3, &sleep, &f4),
                 10);
    // 120 is nice 0 on the kernel's scale, where 0 to 99 are real-time and normal tasks start at
    // 100 for nice -20.
    XT_EXPECT_EQ(t, prio, 120);
    XT_EXPECT(t, switches > 0 && sum >= 0);
    XT_EXPECT(t, strcmp(s + strlen(s) - 2, "\n\n") == 0);
}

static void task_sched_lines(struct xtest *t) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/sched", getpid());
    const char *s = xtest_file_text(path);
    char head[64];
    snprintf(head, sizeof(head), "sched_test (%d, #threads: 1)\n", getpid());
    XT_EXPECT(t, !strncmp(s, head, strlen(head)));
    // 57 is the width of each line below: 35 for the name, the colon, and 21 for the value.
    XT_EXPECT(t, all_dashes(s + strlen(head), 57));
    static const char *const split_keys[] = { "se.exec_start", "se.sum_exec_runtime", "se.wait_sum",
                                              "se.iowait_sum", "avg_atom", "avg_per_cpu" };
    static const char *const plain_keys[] = { "se.wait_count", "se.nr_wakeups_idle", "nr_switches",
                                              "nr_voluntary_switches", "se.load.weight", "policy",
                                              "prio", "clock-delta" };
    char key[64];
    for (unsigned i = 0; i < sizeof(split_keys) / sizeof(split_keys[0]); i++) {
        snprintf(key, sizeof(key), "%-35s:", split_keys[i]);
        const char *l = line_of(s, key);
        t->row = split_keys[i];
        // 14 columns of whole units, a point, six digits.
        XT_EXPECT(t, l && l[35 + 1 + 14] == '.' && l[35 + 1 + 14 + 7] == '\n');
    }
    for (unsigned i = 0; i < sizeof(plain_keys) / sizeof(plain_keys[0]); i++) {
        snprintf(key, sizeof(key), "%-35s:", plain_keys[i]);
        const char *l = line_of(s, key);
        t->row = plain_keys[i];
        // A whole number is right-aligned in the same 21 columns: its last digit is at 56 and the
        // newline at 57.
        XT_EXPECT(t, l && l[35 + 1 + 21] == '\n' && l[35 + 21] != ' ');
    }
    t->row = NULL;
    // Nice 0 again, as priority 120 and, below, as its load weight of 1024.
    snprintf(key, sizeof(key), "%-35s:%21d\n", "prio", 120);
    XT_EXPECT(t, strstr(s, key) != NULL);
    snprintf(key, sizeof(key), "%-35s:%21d\n", "se.load.weight", 1024);
    XT_EXPECT(t, strstr(s, key) != NULL);
    // A write clears the counters.
    int fd = open(path, O_WRONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, write(fd, "0", 1), 1);
    close(fd);
    s = xtest_file_text(path);
    snprintf(key, sizeof(key), "%-35s:", "nr_switches");
    const char *l = line_of(s, key);
    // Not compared with 0, because the task may be switched out between the write and this read.
    // The value starts at 36, after the name and colon, and atol skips its padding.
    XT_EXPECT(t, l && atol(l + 36) < 5);
}

// The features switch of the debug file system.
static void features_file(struct xtest *t) {
    const char *path = "/sys/kernel/debug/sched_features";
    if (access(path, F_OK))
        mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL);
    char before[1024];
    // Copied, because the text is compared with later reads of the same file.
    snprintf(before, sizeof(before), "%s", xtest_file_text(path));
    int names = 0;
    for (char *p = before; *p; p++)
        names += *p == ' ';
    // A space follows each name, the last one too, so spaces count the names.
    XT_EXPECT_EQ(t, names, 24);
    XT_EXPECT_EQ(t, before[strlen(before) - 1], '\n');
    // The first name, without its "NO_".
    char name[64];
    XT_ASSERT(t, sscanf(before, "%63s", name) == 1);
    // bare points into name, past any "NO_". It equals name just when the feature is on, which
    // decides the flip: "X" becomes "NO_X", and "NO_X" becomes "X".
    const char *bare = strncmp(name, "NO_", 3) ? name : name + 3;
    char flip[80], back[80];
    snprintf(flip, sizeof(flip), "%s%s", bare == name ? "NO_" : "", bare);
    // White space around the name is stripped.
    snprintf(back, sizeof(back), "%s\n", name);
    int fd = open(path, O_WRONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, write(fd, flip, strlen(flip)), (long)strlen(flip));
    XT_EXPECT(t, !strncmp(xtest_file_text(path), flip, strlen(flip)));
    XT_EXPECT_EQ(t, write(fd, back, strlen(back)), (long)strlen(back));
    // The whole text must match, so switching one feature there and back has disturbed no other.
    XT_EXPECT_STREQ(t, xtest_file_text(path), before);
    char spaced[80];
    snprintf(spaced, sizeof(spaced), "  %s \n", bare);
    // This turns the feature on whatever it was before; the write of back then restores the first
    // state.
    XT_EXPECT_EQ(t, write(fd, spaced, strlen(spaced)), (long)strlen(spaced));
    XT_EXPECT_EQ(t, write(fd, back, strlen(back)), (long)strlen(back));
    // "NO_" counts only where the text begins as written.
    snprintf(spaced, sizeof(spaced), " NO_%s", bare);
    // The list covers unknown names with and without the prefix, the prefix with no name, its
    // lower-case form, and a real name whose "NO_" follows a space.
    const char *bad[] = { "NO_BOGUS", "BOGUS", "NO_", "no_", spaced };
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        t->row = bad[i];
        XT_EXPECT_ERRNO(t, write(fd, bad[i], strlen(bad[i])), EINVAL);
    }
    t->row = NULL;
    XT_EXPECT_ERRNO(t, write(fd, (void *)8, 4), EFAULT);
    close(fd);
    // None of the refused writes may have changed a feature.
    XT_EXPECT_STREQ(t, xtest_file_text(path), before);
}

XTEST_SUITE(sched_files, XTEST_CASE(schedstat_lines), XTEST_CASE(sched_debug_lines),
            XTEST_CASE(task_sched_lines), XTEST_CASE(features_file));
