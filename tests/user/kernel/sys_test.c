// Process calls from user space: the identity setters as a table of ids
// before, the call, and ids after; resource limits; priorities; host and
// domain names; the process-control options; the reboot call's guards;
// /proc/dma and the PM QoS devices. Cases that need to be unprivileged run
// in a child that drops to ordinary ids first.
#define _GNU_SOURCE
#include <xtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/times.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Ordinary ids for the unprivileged cases.
static void drop_to_user(struct xtest *t) {
    // The group ids go first: once the user ids are 1000 the process has lost the privilege that
    // lets it pick any group id.
    XT_EXPECT_OK(t, syscall(SYS_setresgid, 100, 100, 100));
    XT_EXPECT_OK(t, syscall(SYS_setresuid, 1000, 1000, 1000));
}

// Identity setters

enum { SETUID, SETREUID, SETRESUID, SETFSUID, SETGID, SETREGID, SETRESGID, SETFSGID };

// One case of the matrix: the ids installed first, the setter with its arguments, and the outcome.
// Setters that take fewer than three arguments have 0 in the rest.
struct id_row {
    const char *name;
    int call;
    long a, b, c;
    // Read for the group setters alone, since group ids say nothing about privilege. For the user
    // setters it follows from the effective id in before: 0 has it, 1001 does not.
    int root;           // the call runs with privilege
    unsigned before[4]; // real, effective, saved; file-system = effective
    // The two file-system setters return the previous id whether or not they changed it, so
    // "setfsuid saved" and "setfsuid other" both want 1001 and differ only in after.
    long want;          // result, or -errno
    unsigned after[4];  // real, effective, saved, file-system
};

// Three values for an array of four: the last element becomes 0 and is not read.
#define U0 { 0, 0, 0 }
// Three different ids, so that a setter mixing up real, effective and saved shows in the result.
#define UB { 1000, 1001, 1002 }
#define GB { 2000, 2001, 2002 }

// An argument of -1 keeps that id. In the setreuid rows the saved id follows the new effective id
// when the real id is given, or when the effective id becomes something other than the old real
// one. So (1001, 1000) on 1000/1001/1002 ends with saved 1000, while (-1, 1000) leaves saved at
// 1002.
static const struct id_row id_rows[] = {
    { "root setuid", SETUID, 1000, 0, 0, 1, U0, 0, { 1000, 1000, 1000, 1000 } },
    { "root setresuid", SETRESUID, 1, 2, 3, 1, U0, 0, { 1, 2, 3, 2 } },
    { "root setfsuid", SETFSUID, 9, 0, 0, 1, U0, 0, { 0, 0, 0, 9 } },
    { "setuid saved", SETUID, 1002, 0, 0, 0, UB, 0, { 1000, 1002, 1002, 1002 } },
    { "setuid real", SETUID, 1000, 0, 0, 0, UB, 0, { 1000, 1000, 1002, 1000 } },
    { "setuid effective only", SETUID, 1001, 0, 0, 0, UB, -EPERM, { 1000, 1001, 1002, 1001 } },
    { "setuid other", SETUID, 5, 0, 0, 0, UB, -EPERM, { 1000, 1001, 1002, 1001 } },
    { "setuid root", SETUID, 0, 0, 0, 0, UB, -EPERM, { 1000, 1001, 1002, 1001 } },
    { "setreuid keep both", SETREUID, -1, -1, 0, 0, UB, 0, { 1000, 1001, 1002, 1001 } },
    { "setreuid real to effective", SETREUID, 1001, -1, 0, 0, UB, 0, { 1001, 1001, 1001, 1001 } },
    { "setreuid real to saved", SETREUID, 1002, -1, 0, 0, UB, -EPERM, { 1000, 1001, 1002, 1001 } },
    { "setreuid effective to saved", SETREUID, -1, 1002, 0, 0, UB, 0, { 1000, 1002, 1002, 1002 } },
    { "setreuid effective to real", SETREUID, -1, 1000, 0, 0, UB, 0, { 1000, 1000, 1002, 1000 } },
    { "setreuid swap", SETREUID, 1001, 1000, 0, 0, UB, 0, { 1001, 1000, 1000, 1000 } },
    { "setreuid effective other", SETREUID, -1, 7, 0, 0, UB, -EPERM, { 1000, 1001, 1002, 1001 } },
    { "setresuid permute", SETRESUID, 1002, 1000, 1001, 0, UB, 0, { 1002, 1000, 1001, 1000 } },
    { "setresuid keep", SETRESUID, -1, -1, -1, 0, UB, 0, { 1000, 1001, 1002, 1001 } },
    { "setresuid saved other", SETRESUID, -1, -1, 7, 0, UB, -EPERM, { 1000, 1001, 1002, 1001 } },
    { "setfsuid saved", SETFSUID, 1002, 0, 0, 0, UB, 1001, { 1000, 1001, 1002, 1002 } },
    { "setfsuid other", SETFSUID, 9, 0, 0, 0, UB, 1001, { 1000, 1001, 1002, 1001 } },
    { "setfsuid -1", SETFSUID, -1, 0, 0, 0, UB, 1001, { 1000, 1001, 1002, 1001 } },
    { "root setgid", SETGID, 5, 0, 0, 1, U0, 0, { 5, 5, 5, 5 } },
    { "setgid saved", SETGID, 2002, 0, 0, 0, GB, 0, { 2000, 2002, 2002, 2002 } },
    { "setgid other", SETGID, 7, 0, 0, 0, GB, -EPERM, { 2000, 2001, 2002, 2001 } },
    { "setregid real to effective", SETREGID, 2001, -1, 0, 0, GB, 0, { 2001, 2001, 2001, 2001 } },
    { "setregid real to saved", SETREGID, 2002, -1, 0, 0, GB, -EPERM, { 2000, 2001, 2002, 2001 } },
    { "setresgid permute", SETRESGID, 2002, 2000, 2001, 0, GB, 0, { 2002, 2000, 2001, 2000 } },
    { "setresgid other", SETRESGID, 7, -1, -1, 0, GB, -EPERM, { 2000, 2001, 2002, 2001 } },
    { "setfsgid saved", SETFSGID, 2002, 0, 0, 0, GB, 2001, { 2000, 2001, 2002, 2002 } },
    { "setfsgid other", SETFSGID, 9, 0, 0, 0, GB, 2001, { 2000, 2001, 2002, 2001 } },
};

// Indexed by the call field, so the order must match the enum of setters exactly.
static const long id_calls[] = {
    SYS_setuid, SYS_setreuid, SYS_setresuid, SYS_setfsuid,
    SYS_setgid, SYS_setregid, SYS_setresgid, SYS_setfsgid,
};

// The four ids of /proc/self/status's "Uid:" or "Gid:" line.
static int ids_read(const char *key, unsigned ids[4]) {
    // The key carries its colon, and the first %u skips the tab after it. A missing key or fewer
    // than four numbers gives 0, which the caller asserts on.
    const char *p = strstr(xtest_file_text("/proc/self/status"), key);
    return p && sscanf(p + strlen(key), "%u %u %u %u", &ids[0], &ids[1], &ids[2], &ids[3]) == 4;
}

// The body handed to xtest_in_child receives nothing but t, so id_matrix leaves the current row
// here before each call.
static const struct id_row *id_row_now;

static void id_row_run(struct xtest *t) {
    const struct id_row *r = id_row_now;
    // Relies on the enum listing all the user setters before SETGID and all the group setters from
    // it on.
    int group = r->call >= SETGID;
    const unsigned *b = r->before;
    if (group) {
        // Needs root to install arbitrary group ids, so the user ids are dropped after it, and a
        // root row keeps them.
        XT_ASSERT(t, syscall(SYS_setresgid, b[0], b[1], b[2]) == 0);
        if (!r->root)
            XT_ASSERT(t, syscall(SYS_setresuid, 1000, 1000, 1000) == 0);
    } else {
        // For user rows this call also sets the privilege: UB makes the effective id 1001, and the
        // setter under test then runs unprivileged.
        XT_ASSERT(t, syscall(SYS_setresuid, b[0], b[1], b[2]) == 0);
    }
    // Cleared so that the value folded in below cannot be left over from an earlier call.
    errno = 0;
    long ret = syscall(id_calls[r->call], r->a, r->b, r->c);
    // Puts both outcomes into one number: a refused setuid returns -1 with EPERM and becomes
    // -EPERM, while the old id 1001 from setfsuid passes through as it is.
    long got = ret == -1 ? -errno : ret;
    XT_EXPECT_EQ(t, got, r->want);
    unsigned ids[4];
    // Checked after refused calls too: a row that wants -EPERM must find all its ids as they were
    // before.
    XT_ASSERT(t, ids_read(group ? "Gid:" : "Uid:", ids));
    for (int i = 0; i < 4; i++)
        XT_EXPECT_EQ(t, ids[i], r->after[i]);
}

// Each row gets its own child, because a process that has given up root could not install the next
// row's ids.
static void id_matrix(struct xtest *t) {
    for (unsigned i = 0; i < sizeof(id_rows) / sizeof(id_rows[0]); i++) {
        id_row_now = &id_rows[i];
        t->row = id_rows[i].name;
        xtest_in_child(t, id_row_run);
    }
    t->row = NULL;
}

// getresuid and getresgid report what the setters stored.
static void id_getres_body(struct xtest *t) {
    // Six different values show a swapped pointer or a mix of user and group ids. The group call
    // comes first, while the process is still root.
    XT_ASSERT(t, syscall(SYS_setresgid, 21, 22, 23) == 0);
    XT_ASSERT(t, syscall(SYS_setresuid, 11, 12, 13) == 0);
    uid_t r, e, s;
    gid_t gr, ge, gs;
    XT_EXPECT_OK(t, getresuid(&r, &e, &s));
    XT_EXPECT(t, r == 11 && e == 12 && s == 13);
    XT_EXPECT_OK(t, getresgid(&gr, &ge, &gs));
    XT_EXPECT(t, gr == 21 && ge == 22 && gs == 23);
    // One bad pointer is enough to fail the call even though the other two are good.
    XT_EXPECT_ERRNO(t, syscall(SYS_getresuid, NULL, &e, &s), EFAULT);
}

static void id_getres(struct xtest *t) {
    xtest_in_child(t, id_getres_body);
}

XTEST_SUITE(ids, XTEST_CASE(id_matrix), XTEST_CASE(id_getres));

// Resource limits

struct pair { unsigned long cur, max; };

// A soft CPU limit of 0 is stored as 1 second and the hard limit stays as given. The child takes
// the short limit away with it.
static void limit_cpu_body(struct xtest *t) {
    struct pair p = { 0, 10 }, back;
    XT_EXPECT_OK(t, syscall(SYS_setrlimit, RLIMIT_CPU, &p));
    XT_EXPECT_OK(t, syscall(SYS_ugetrlimit, RLIMIT_CPU, &back));
    XT_EXPECT_EQ(t, back.cur, 1);
    XT_EXPECT_EQ(t, back.max, 10);
}

// Follows the hard limit of an ordinary user: 20 to 21 is refused, 20 to 15 is accepted, and 15
// back to 20 is refused, so lowering it is one-way.
static void limit_unpriv_body(struct xtest *t) {
    struct pair p = { 10, 20 };
    XT_ASSERT(t, syscall(SYS_setrlimit, RLIMIT_CORE, &p) == 0);
    drop_to_user(t);
    p.max = 21;
    XT_EXPECT_ERRNO(t, syscall(SYS_setrlimit, RLIMIT_CORE, &p), EPERM);
    // Both values change together, as the soft limit may not exceed the new hard limit of 15.
    p.cur = 5, p.max = 15;
    XT_EXPECT_OK(t, syscall(SYS_setrlimit, RLIMIT_CORE, &p));
    p.max = 20;
    XT_EXPECT_ERRNO(t, syscall(SYS_setrlimit, RLIMIT_CORE, &p), EPERM);
}

// An unlimited process limit is no limit for an ordinary user either.
static void limit_nproc_unlimited_body(struct xtest *t) {
    // All 32 bits set is how this call spells "unlimited".
    struct pair p = { 0xffffffffUL, 0xffffffffUL };
    XT_ASSERT(t, syscall(SYS_setrlimit, RLIMIT_NPROC, &p) == 0);
    // The limit does not hold root back, so the fork has to come after the drop to put it to the
    // test.
    drop_to_user(t);
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    XT_EXPECT(t, child > 0);
    if (child > 0)
        XT_EXPECT_EQ(t, waitpid(child, NULL, 0), child);
}

// The calls that really change a limit run in children. Those made directly here are reads or must
// be refused, so the test process keeps its own limits.
static void limit_calls(struct xtest *t) {
    xtest_in_child(t, limit_cpu_body);
    xtest_in_child(t, limit_unpriv_body);
    xtest_in_child(t, limit_nproc_unlimited_body);
    // A soft limit above the hard one, 5 over 4, is invalid for any caller.
    struct pair p = { 5, 4 }, back;
    XT_EXPECT_ERRNO(t, syscall(SYS_setrlimit, RLIMIT_CORE, &p), EINVAL);
    // Resources are numbered from 0 to 15, so 16 is the first number past the end for all three
    // calls.
    XT_EXPECT_ERRNO(t, syscall(SYS_setrlimit, 16, &p), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_ugetrlimit, 16, &back), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_getrlimit, 16, &back), EINVAL);
    // Address 8 lies in the unmapped first page, so the kernel cannot copy the limits in.
    XT_EXPECT_ERRNO(t, syscall(SYS_setrlimit, RLIMIT_CORE, (void *)8), EFAULT);
    // The file limit's hard value stops at fs/nr_open, even for root.
    long nr_open = atol(xtest_file_text("/proc/sys/fs/nr_open"));
    XT_ASSERT(t, nr_open > 0);
    XT_EXPECT_OK(t, syscall(SYS_ugetrlimit, RLIMIT_NOFILE, &back));
    // The soft value stays at its current setting, which leaves the hard value, one above nr_open,
    // as the sole reason for the refusal.
    p.cur = back.cur, p.max = (unsigned long)nr_open + 1;
    XT_EXPECT_ERRNO(t, syscall(SYS_setrlimit, RLIMIT_NOFILE, &p), EPERM);
    // Unlimited: all ones from the new call, 0x7fffffff from the old one.
    XT_EXPECT_OK(t, syscall(SYS_ugetrlimit, RLIMIT_FSIZE, &back));
    // Expects the test process to run with no file size limit.
    XT_EXPECT_EQ(t, back.max, 0xffffffffUL);
    XT_EXPECT_OK(t, syscall(SYS_getrlimit, RLIMIT_FSIZE, &back));
    // The old call caps what it reports, so the same unlimited value that read as 0xffffffff above
    // comes back as 0x7fffffff.
    XT_EXPECT_EQ(t, back.cur, 0x7fffffffUL);
    XT_EXPECT_EQ(t, back.max, 0x7fffffffUL);
}

// The calls here either read or, for umask, put back what they change, so no child is needed.
static void usage_calls(struct xtest *t) {
    struct rusage ru;
    XT_EXPECT_OK(t, getrusage(RUSAGE_SELF, &ru));
    XT_EXPECT(t, ru.ru_maxrss > 0);
    XT_EXPECT_OK(t, getrusage(RUSAGE_THREAD, &ru));
    XT_EXPECT_OK(t, getrusage(RUSAGE_CHILDREN, &ru));
    // The accepted selectors are -1, 0 and 1, which makes 2 the first unknown one.
    XT_EXPECT_ERRNO(t, getrusage(2, &ru), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_getrusage, RUSAGE_SELF, (void *)8), EFAULT);
    struct tms tm;
    // A null buffer is allowed and just returns the tick count. Its absolute value means nothing,
    // so two calls in a row are compared and must lie less than 100 ticks apart.
    long t0 = syscall(SYS_times, &tm), t1 = syscall(SYS_times, NULL);
    XT_EXPECT(t, t1 - t0 >= 0 && t1 - t0 < 100);
    XT_EXPECT_ERRNO(t, syscall(SYS_times, (void *)8), EFAULT);
    // Start values that are not 0, so a call that stored nothing would be noticed.
    unsigned cpu = 7, node = 7;
    XT_EXPECT_OK(t, syscall(SYS_getcpu, &cpu, &node, NULL));
    XT_EXPECT(t, cpu == 0 && node == 0);
    // The mask keeps the permission bits alone: 01727 & 0777 is 0727. The second call reads that
    // back and restores the old mask in one step.
    mode_t old = umask(01727);
    XT_EXPECT_EQ(t, umask(old), 0727);
}

XTEST_SUITE(limits, XTEST_CASE(limit_calls), XTEST_CASE(usage_calls));

// Priorities

static void prio_body(struct xtest *t) {
    // The group query reports the best priority of any member, so other processes in the group
    // would blur the result.
    XT_ASSERT(t, setpgid(0, 0) == 0); // a group of our own
    // Out-of-range nice values are clamped, not refused: 50 becomes 19. The raw getpriority
    // returns 20 minus nice, so that it cannot be taken for an error, and 20 - 19 is 1.
    XT_EXPECT_OK(t, syscall(SYS_setpriority, PRIO_PROCESS, 0, 50));
    XT_EXPECT_EQ(t, syscall(SYS_getpriority, PRIO_PROCESS, 0), 1);
    XT_EXPECT_EQ(t, syscall(SYS_getpriority, PRIO_PGRP, 0), 1);
    // The other end of the range: -100 is clamped to -20 and reads back as 20 + 20 = 40.
    XT_EXPECT_OK(t, syscall(SYS_setpriority, PRIO_PROCESS, 0, -100));
    XT_EXPECT_EQ(t, syscall(SYS_getpriority, PRIO_PROCESS, 0), 40);
    // Set while still root, as the unprivileged steps below start from nice 5.
    XT_EXPECT_OK(t, syscall(SYS_setpriority, PRIO_PROCESS, 0, 5));
    drop_to_user(t);
    // Not our process: its owner is root.
    XT_EXPECT_ERRNO(t, syscall(SYS_setpriority, PRIO_PROCESS, getppid(), 5), EPERM);
    // Lowering our own nice needs the privilege.
    XT_EXPECT_ERRNO(t, syscall(SYS_setpriority, PRIO_PROCESS, 0, 4), EACCES);
    // Raising nice from 5 to 6 needs no privilege.
    XT_EXPECT_OK(t, syscall(SYS_setpriority, PRIO_PROCESS, 0, 6));
    // Id 0 here means the caller's own user, now 1000. The best priority among that user's
    // processes is this one's, 20 - 6 = 14, provided that no other process of user 1000 has a
    // lower nice value.
    XT_EXPECT_EQ(t, syscall(SYS_getpriority, PRIO_USER, 0), 14);
}

static void priority_calls(struct xtest *t) {
    xtest_in_child(t, prio_body);
    // The kinds are process, group and user, numbered 0 to 2, so 3 is unknown.
    XT_EXPECT_ERRNO(t, syscall(SYS_getpriority, 3, 0), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_setpriority, 3, 0, 0), EINVAL);
    // Counts on there being no process 99999, and below on user 4321 owning none.
    XT_EXPECT_ERRNO(t, syscall(SYS_getpriority, PRIO_PROCESS, 99999), ESRCH);
    XT_EXPECT_ERRNO(t, syscall(SYS_setpriority, PRIO_PROCESS, 99999, 0), ESRCH);
    XT_EXPECT_ERRNO(t, syscall(SYS_getpriority, PRIO_USER, 4321), ESRCH);
}

XTEST_SUITE(priority, XTEST_CASE(priority_calls));

// Sessions and process groups

static void session_body(struct xtest *t) {
    pid_t me = getpid();
    // Works because a freshly forked child does not lead a process group. It becomes leader of a
    // new session and a new group, both numbered by its own pid.
    XT_EXPECT_EQ(t, setsid(), me);
    XT_EXPECT_EQ(t, getsid(0), me);
    XT_EXPECT_EQ(t, getpgid(0), me);
    // A session leader can neither start another session nor move.
    XT_EXPECT_ERRNO(t, setsid(), EPERM);
    XT_EXPECT_ERRNO(t, setpgid(0, 0), EPERM);
    // The negative group is turned down before the session leader rule is looked at, hence EINVAL
    // and not EPERM.
    XT_EXPECT_ERRNO(t, setpgid(0, -1), EINVAL);
    pid_t child = fork();
    if (child == 0) {
        // Keeps the child alive, and without having run a program, while the parent moves it
        // between groups.
        pause();
        _exit(0);
    }
    XT_ASSERT(t, child > 0);
    XT_EXPECT_OK(t, setpgid(child, child));
    XT_EXPECT_EQ(t, getpgid(child), child);
    // Back into the parent's group, which is allowed since that group exists in the same session.
    // Group 99999 does not, so the next call fails.
    XT_EXPECT_OK(t, setpgid(child, me));
    XT_EXPECT_ERRNO(t, setpgid(child, 99999), EPERM);
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
}

static void session_calls(struct xtest *t) {
    xtest_in_child(t, session_body);
    XT_EXPECT_ERRNO(t, getsid(99999), ESRCH);
    XT_EXPECT_ERRNO(t, getpgid(99999), ESRCH);
    XT_EXPECT_ERRNO(t, setpgid(99999, 0), ESRCH);
    // The parent is no child of ours.
    XT_EXPECT_ERRNO(t, setpgid(getppid(), 0), ESRCH);
    // A child that ran a program may not be moved.
    pid_t child = fork();
    if (child == 0) {
        // Runs this same test program, where sleep_mode sees the argument and waits before any
        // test can start.
        execl("/xtest/kernel/sys_test", "sys_test", "--sleep", (char *)NULL);
        _exit(127);
    }
    XT_ASSERT(t, child > 0);
    // Gives the child 0.2 seconds to get through execl. Before that point setpgid would still be
    // allowed.
    struct timespec ts = { 0, 200000000 };
    nanosleep(&ts, NULL);
    XT_EXPECT_ERRNO(t, setpgid(child, child), EACCES);
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
}

XTEST_SUITE(sessions, XTEST_CASE(session_calls));

// Host and domain names

static void names_unpriv_body(struct xtest *t) {
    drop_to_user(t);
    XT_EXPECT_ERRNO(t, sethostname("x", 1), EPERM);
    XT_EXPECT_ERRNO(t, setdomainname("x", 1), EPERM);
}

static void name_calls(struct xtest *t) {
    static const struct {
        const char *key;
        int (*set)(const char *, size_t);
    } names[] = { { "hostname", sethostname }, { "domainname", setdomainname } };
    // One byte pattern without a terminator, as the setters take a length and not a string.
    char name[66];
    memset(name, 'h', sizeof(name));
    for (unsigned i = 0; i < 2; i++) {
        t->row = names[i].key;
        // The longest name is 64 bytes, so 65 is the first length refused.
        XT_EXPECT_ERRNO(t, syscall(i ? SYS_setdomainname : SYS_sethostname, name, 65), EINVAL);
        // The length 4 is valid, which leaves the pointer as the cause of the failure.
        XT_EXPECT_ERRNO(t, names[i].set((const char *)8, 4), EFAULT);
        // A long name, then a short one: no bytes of the first are left.
        XT_EXPECT_OK(t, names[i].set(name, 64));
        XT_EXPECT_OK(t, names[i].set("router-a", 8));
        struct utsname u;
        XT_EXPECT_OK(t, uname(&u));
        XT_EXPECT_STREQ(t, i ? u.domainname : u.nodename, "router-a");
        char path[64];
        snprintf(path, sizeof(path), "/proc/sys/kernel/%s", names[i].key);
        XT_EXPECT_STREQ(t, xtest_file_text(path), "router-a\n");
        XT_EXPECT_OK(t, names[i].set(name, 64));
        XT_EXPECT_OK(t, uname(&u));
        const char *got = i ? u.domainname : u.nodename;
        // A name of 64 bytes and its terminator fill the 65-byte field of utsname, so strlen must
        // stop at exactly 64.
        XT_EXPECT_EQ(t, strlen(got), 64);
        // Each round leaves "(none)" behind in place of the test names, and the unprivileged child
        // must then fail to change it.
        XT_EXPECT_OK(t, names[i].set("(none)", 6));
    }
    t->row = NULL;
    xtest_in_child(t, names_unpriv_body);
    struct utsname u;
    XT_EXPECT_OK(t, uname(&u));
    XT_EXPECT_STREQ(t, u.sysname, "Xumel");
    XT_EXPECT_STREQ(t, u.machine, "ppc");
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/sys/kernel/ostype"), "Xumel\n");
}

XTEST_SUITE(names, XTEST_CASE(name_calls));

// Process control

struct prctl_row {
    const char *name;
    // Given as plain numbers, as some rows try options that the kernel must not know.
    int option;
    unsigned long a, b, c, d;
    long want; // result, or -errno
};

// The rows depend on their order, because a setting made by one is read back by a later one.
// "mcheck late" stores 0, "mcheck bad mode" is refused, and "mcheck still late" must read 0 again,
// which shows that a refused call changes nothing.
static const struct prctl_row prctl_rows[] = {
    { "pdeath 64", 1, 64, 0, 0, 0, 0 },
    { "pdeath 65", 1, 65, 0, 0, 0, -EINVAL },
    { "pdeath 0", 1, 0, 0, 0, 0, 0 },
    { "dumpable", 3, 0, 0, 0, 0, 1 },
    { "set dumpable 2", 4, 2, 0, 0, 0, -EINVAL },
    { "set dumpable 0", 4, 0, 0, 0, 0, 0 },
    { "dumpable 0", 3, 0, 0, 0, 0, 0 },
    { "set dumpable 1", 4, 1, 0, 0, 0, 0 },
    { "timing", 13, 0, 0, 0, 0, 0 },
    { "set timing 1", 14, 1, 0, 0, 0, -EINVAL },
    { "set timing 0", 14, 0, 0, 0, 0, 0 },
    { "keep caps", 7, 0, 0, 0, 0, 0 },
    { "set keep caps", 8, 1, 0, 0, 0, 0 },
    { "keep caps set", 7, 0, 0, 0, 0, 1 },
    { "clear keep caps", 8, 0, 0, 0, 0, 0 },
    { "bounding set", 23, 0, 0, 0, 0, 1 },
    { "seccomp", 21, 0, 0, 0, 0, 0 },
    { "set slack", 29, 12345, 0, 0, 0, 0 },
    { "slack", 30, 0, 0, 0, 0, 12345 },
    { "perf off", 31, 0, 0, 0, 0, 0 },
    { "perf on", 32, 0, 0, 0, 0, 0 },
    { "mcheck default", 34, 0, 0, 0, 0, 2 },
    { "mcheck get with arg", 34, 1, 0, 0, 0, -EINVAL },
    { "mcheck early", 33, 1, 1, 0, 0, 0 },
    { "mcheck is early", 34, 0, 0, 0, 0, 1 },
    { "mcheck late", 33, 1, 0, 0, 0, 0 },
    { "mcheck is late", 34, 0, 0, 0, 0, 0 },
    { "mcheck bad mode", 33, 1, 3, 0, 0, -EINVAL },
    { "mcheck still late", 34, 0, 0, 0, 0, 0 },
    { "mcheck clear both", 33, 1, 2, 0, 0, 0 },
    { "mcheck after clear", 34, 0, 0, 0, 0, 2 },
    { "mcheck c set", 33, 1, 1, 1, 0, -EINVAL },
    { "mcheck d set", 33, 1, 1, 0, 1, -EINVAL },
    { "mcheck clear with b", 33, 0, 1, 0, 0, -EINVAL },
    { "mcheck other a", 33, 2, 0, 0, 0, -EINVAL },
    { "mcheck reset", 33, 0, 0, 0, 0, 0 },
    { "mcheck default again", 34, 0, 0, 0, 0, 2 },
    { "option 9", 9, 0, 0, 0, 0, -EINVAL },
    { "option 10", 10, 0, 0, 0, 0, -EINVAL },
    { "option 24", 24, 0, 0, 0, 0, -EINVAL },
    { "option 28", 28, 0, 0, 0, 0, -EINVAL },
    { "option 35", 35, 0, 0, 0, 0, -EINVAL },
    { "option 1000", 1000, 0, 0, 0, 0, -EINVAL },
};

// The whole table runs in one process, unlike the id matrix, since each row needs the state left
// by the rows before it.
static void prctl_table_body(struct xtest *t) {
    for (unsigned i = 0; i < sizeof(prctl_rows) / sizeof(prctl_rows[0]); i++) {
        const struct prctl_row *r = &prctl_rows[i];
        t->row = r->name;
        errno = 0;
        long ret = syscall(SYS_prctl, r->option, r->a, r->b, r->c, r->d);
        // Some options return plain values such as 12345 or 2, so only -1 is turned into a
        // negative errno.
        XT_EXPECT_EQ(t, ret == -1 ? -errno : ret, r->want);
    }
    t->row = NULL;
}

static void prctl_table(struct xtest *t) {
    // The changed settings end with the child.
    xtest_in_child(t, prctl_table_body);
}

static void prctl_pointers_body(struct xtest *t) {
    // Not a signal number the kernel would store, so the check for 9 proves that option 2 wrote
    // through the pointer.
    int sig = -1;
    XT_EXPECT_OK(t, syscall(SYS_prctl, 1, 9, 0, 0, 0));
    XT_EXPECT_OK(t, syscall(SYS_prctl, 2, &sig, 0, 0, 0));
    XT_EXPECT_EQ(t, sig, 9);
    XT_EXPECT_ERRNO(t, syscall(SYS_prctl, 2, (void *)8, 0, 0, 0), EFAULT);
    // Filled with x and without a terminator, so the 0 that ends the string must come from the
    // kernel. A task name holds 15 characters and a 0, and the 20 letters set below are cut after
    // the "o".
    char name[17];
    memset(name, 'x', sizeof(name));
    XT_EXPECT_OK(t, syscall(SYS_prctl, 15, "abcdefghijklmnopqrst", 0, 0, 0));
    XT_EXPECT_OK(t, syscall(SYS_prctl, 16, name, 0, 0, 0));
    XT_EXPECT_STREQ(t, name, "abcdefghijklmno");
    XT_EXPECT(t, strstr(xtest_file_text("/proc/self/status"), "Name:\tabcdefghijklmno\n") != NULL);
    XT_EXPECT_ERRNO(t, syscall(SYS_prctl, 15, (void *)8, 0, 0, 0), EFAULT);
    XT_EXPECT_ERRNO(t, syscall(SYS_prctl, 16, (void *)8, 0, 0, 0), EFAULT);
    // Slack 0 restores the value the task started with.
    long start = syscall(SYS_prctl, 30, 0, 0, 0, 0);
    // Moves the slack away from its start value first, or the reset to 0 would prove nothing.
    XT_EXPECT_OK(t, syscall(SYS_prctl, 29, 777, 0, 0, 0));
    XT_EXPECT_OK(t, syscall(SYS_prctl, 29, 0, 0, 0, 0));
    XT_EXPECT_EQ(t, syscall(SYS_prctl, 30, 0, 0, 0, 0), start);
}

// The parent-death signal reaches a child whose parent ends.
static void prctl_pdeath_body(struct xtest *t) {
    // Three processes share this pipe. The leaf asks for the signal and writes "r", the middle one
    // reads that and exits, and its death sends SIGUSR1 to the leaf, which then writes "s" for the
    // test to read.
    int fds[2];
    XT_ASSERT(t, pipe(fds) == 0);
    pid_t mid = fork();
    if (mid == 0) {
        pid_t leaf = fork();
        if (leaf == 0) {
            close(fds[0]);
            syscall(SYS_prctl, 1, SIGUSR1, 0, 0, 0);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGUSR1);
            // Blocked, the signal stays pending until sigwait takes it; unblocked, its default
            // action would end the leaf. The "r" is written only after this, so the middle process
            // cannot exit too early.
            sigprocmask(SIG_BLOCK, &set, NULL);
            write(fds[1], "r", 1);
            int sig = 0;
            sigwait(&set, &sig);
            write(fds[1], sig == SIGUSR1 ? "s" : "?", 1);
            _exit(0);
        }
        char c;
        // Holds the middle process until the leaf is ready.
        read(fds[0], &c, 1);
        _exit(0);
    }
    // With this end closed here, and the middle process's copy gone at its exit, a leaf that dies
    // silently gives end of file and not an endless wait.
    close(fds[1]);
    waitpid(mid, NULL, 0);
    char buf[2] = { 0, 0 };
    ssize_t n = read(fds[0], buf, 1);
    // The middle process normally takes the "r". Should it still be in the pipe, it is skipped and
    // the next byte counts.
    if (n == 1 && buf[0] == 'r')
        n = read(fds[0], buf, 1);
    XT_EXPECT_EQ(t, n, 1);
    XT_EXPECT_EQ(t, buf[0], 's');
    close(fds[0]);
}

static void prctl_slots_body(struct xtest *t) {
    long a = syscall(SYS_prctl, 17, 0, 0, 0, 0);
    XT_EXPECT(t, a >= 1 && a <= 127);
    // Asking again returns the same number and does not hand out a new one.
    XT_EXPECT_EQ(t, syscall(SYS_prctl, 17, 0, 0, 0, 0), a);
    XT_EXPECT_OK(t, syscall(SYS_prctl, 18, 0, 0, 0, 0));
    drop_to_user(t);
    // The same call that worked as root just above must fail after the drop.
    XT_EXPECT_ERRNO(t, syscall(SYS_prctl, 18, 0, 0, 0, 0), EPERM);
}

static void prctl_pointers(struct xtest *t) {
    xtest_in_child(t, prctl_pointers_body);
    xtest_in_child(t, prctl_pdeath_body);
    xtest_in_child(t, prctl_slots_body);
}

XTEST_SUITE(prctl, XTEST_CASE(prctl_table), XTEST_CASE(prctl_pointers));

// Reboot guards: only harmless commands get past them here.

#define MAGIC1 0xfee1deadu
#define MAGIC2 0x28121969u
// The command used for nearly all the guard checks: it switches the Ctrl-Alt-Del setting on, so a
// guard that let it through would not restart the machine.
#define CAD_ON 0x89abcdefu

static void reboot_unpriv_body(struct xtest *t) {
    drop_to_user(t);
    XT_EXPECT_ERRNO(t, syscall(SYS_reboot, MAGIC1, MAGIC2, CAD_ON, NULL), EPERM);
    // Both numbers are wrong here, yet the result is EPERM: privilege is checked before the
    // numbers are.
    XT_EXPECT_ERRNO(t, syscall(SYS_reboot, 1, 2, CAD_ON, NULL), EPERM);
}

static void reboot_guards(struct xtest *t) {
    // Each of these calls has one wrong number and the rest right, so each guard is tested alone.
    XT_EXPECT_ERRNO(t, syscall(SYS_reboot, MAGIC1 ^ 1, MAGIC2, CAD_ON, NULL), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_reboot, MAGIC1, MAGIC2 + 1, CAD_ON, NULL), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_reboot, MAGIC1, 0, CAD_ON, NULL), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_reboot, MAGIC1, MAGIC2, 0x12345678, NULL), EINVAL);
    // This command first copies a string from the fourth argument. Address 8 makes that copy fail,
    // and the call ends there with EFAULT.
    XT_EXPECT_ERRNO(t, syscall(SYS_reboot, MAGIC1, MAGIC2, 0xa1b2c3d4u, (void *)8), EFAULT);
    // Every accepted second number lets the Ctrl-Alt-Del switch through.
    static const unsigned magic2[] = { MAGIC2, 85072278u, 369367448u, 537993216u };
    for (unsigned i = 0; i < 4; i++)
        XT_EXPECT_OK(t, syscall(SYS_reboot, MAGIC1, magic2[i], CAD_ON, NULL));
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/sys/kernel/ctrl-alt-del"), "1\n");
    // Command 0 turns the switch off, which also shows that the "1" read above was not fixed text.
    XT_EXPECT_OK(t, syscall(SYS_reboot, MAGIC1, MAGIC2, 0, NULL));
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/sys/kernel/ctrl-alt-del"), "0\n");
    // Leaves the switch on for whatever runs next.
    XT_EXPECT_OK(t, syscall(SYS_reboot, MAGIC1, MAGIC2, CAD_ON, NULL));
    xtest_in_child(t, reboot_unpriv_body);
}

XTEST_SUITE(reboot, XTEST_CASE(reboot_guards));

// Kernel attributes, DMA channels and the PM QoS devices

static int misc_open(struct xtest *t, const char *name, int flags) {
    char path[96];
    unsigned maj, min;
    // The sysfs file holds "major:minor", so the node is made with the number the kernel really
    // gave the device.
    snprintf(path, sizeof(path), "/sys/class/misc/%s/dev", name);
    if (sscanf(xtest_file_text(path), "%u:%u", &maj, &min) != 2) {
        XT_FAIL(t, "no device number for %s", name);
        return -1;
    }
    snprintf(path, sizeof(path), "/dev/%s", name);
    // mknod fails on a path that exists, and an old node might carry another device number.
    unlink(path);
    if (mknod(path, S_IFCHR | 0600, makedev(maj, min))) {
        XT_FAIL(t, "mknod %s", path);
        return -1;
    }
    // A failed open returns -1 like the errors above, so callers need to test for just one value.
    return open(path, flags);
}

// The in-kernel suite that checks the targets while requests are held.
static void qos_check(struct xtest *t, const char *suite) {
    // Writing a suite's name to this file runs it, and reading from the start gives the passed and
    // failed counts.
    int fd = open("/proc/xtest", O_RDWR);
    XT_ASSERT(t, fd >= 0);
    char buf[32] = { 0 };
    XT_EXPECT_EQ(t, write(fd, suite, strlen(suite)), (long)strlen(suite));
    // The write moved the shared file offset, so the read has to go back to 0.
    lseek(fd, 0, SEEK_SET);
    XT_EXPECT(t, read(fd, buf, sizeof(buf) - 1) > 0);
    close(fd);
    // Start values of -1 make a reply that cannot be parsed fail the last check as well.
    int passed = -1, failed = -1;
    XT_EXPECT_EQ(t, sscanf(buf, "%d %d", &passed, &failed), 2);
    // At least one pass is required, or a suite that ran nothing would count as a success.
    XT_EXPECT(t, passed > 0 && failed == 0);
}

// A request lasts as long as its file descriptor is open. The first qos_check must therefore run
// before the closes and the second after them. The network latency device is opened but never
// written.
static void qos_devices(struct xtest *t) {
    int lat = misc_open(t, "cpu_dma_latency", O_RDWR);
    int thr = misc_open(t, "network_throughput", O_RDWR);
    int net = misc_open(t, "network_latency", O_RDWR);
    XT_ASSERT(t, lat >= 0 && thr >= 0 && net >= 0);
    int v = 75;
    XT_EXPECT_EQ(t, write(lat, &v, 4), 4);
    v = 1000;
    XT_EXPECT_EQ(t, write(thr, &v, 4), 4);
    // The value is one 4-byte int, so neither 3 bytes nor 8 are accepted.
    XT_EXPECT_ERRNO(t, write(lat, &v, 3), EINVAL);
    XT_EXPECT_ERRNO(t, write(lat, &v, 8), EINVAL);
    XT_EXPECT_ERRNO(t, write(lat, (void *)8, 4), EFAULT);
    qos_check(t, "pm_qos_held");
    close(lat);
    close(thr);
    close(net);
    qos_check(t, "pm_qos_released");
}

static void attribute_files(struct xtest *t) {
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/dma"), " 4: cascade\n");
    const char *seqnum = xtest_file_text("/sys/kernel/uevent_seqnum");
    char *end;
    // The number changes from run to run, so only its form is checked: at least one digit, then a
    // newline and nothing more.
    strtoull(seqnum, &end, 10);
    XT_EXPECT(t, end != seqnum && !strcmp(end, "\n"));
    XT_EXPECT_STREQ(t, xtest_file_text("/sys/kernel/kexec_loaded"), "0\n");
    XT_EXPECT_STREQ(t, xtest_file_text("/sys/kernel/kexec_crash_loaded"), "0\n");
    // The helper path: 255 bytes fit its buffer with the terminator, 256
    // do not; a final newline is dropped, and it is kernel/hotplug too.
    char old[260], path[260];
    // Kept with its newline, so that it can be written back at the end just as it was read.
    snprintf(old, sizeof(old), "%s", xtest_file_text("/sys/kernel/uevent_helper"));
    memset(path, 'p', sizeof(path));
    path[0] = '/';
    int fd = open("/sys/kernel/uevent_helper", O_WRONLY);
    XT_ASSERT(t, fd >= 0);
    // A refused write does not move the file offset, so the 255-byte write can use the same
    // descriptor.
    XT_EXPECT_ERRNO(t, write(fd, path, 256), ENOENT);
    XT_EXPECT_EQ(t, write(fd, path, 255), 255);
    close(fd);
    // Reading adds a newline: 255 bytes of path and 1 make 256.
    XT_EXPECT_EQ(t, strlen(xtest_file_text("/sys/kernel/uevent_helper")), 256);
    // Opened again so that the next write starts at offset 0 and not after the 255 bytes.
    fd = open("/sys/kernel/uevent_helper", O_WRONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, write(fd, "/sbin/hp\n", 9), 9);
    close(fd);
    XT_EXPECT_STREQ(t, xtest_file_text("/sys/kernel/uevent_helper"), "/sbin/hp\n");
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/sys/kernel/hotplug"), "/sbin/hp\n");
    fd = open("/sys/kernel/uevent_helper", O_WRONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, write(fd, old, strlen(old)), (long)strlen(old));
    close(fd);
    struct stat st;
    XT_EXPECT(t, stat("/sys/kernel/notes", &st) == 0 && st.st_size == 36);
}

XTEST_SUITE(attributes, XTEST_CASE(qos_devices), XTEST_CASE(attribute_files));

// The watchdogs' settings; a vfork parent waits uninterruptibly for its
// child, long enough with a one-second period to be reported as hung.

static long file_put(const char *path, const char *value) {
    // Returns the number of bytes written, or -1 with errno from the open or the write that
    // failed.
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    long n = write(fd, value, strlen(value));
    // close may set errno itself, and callers turn errno into the expected error code.
    int err = errno;
    close(fd);
    errno = err;
    return n;
}

static void watchdog_settings(struct xtest *t) {
    const char *thresh = "/proc/sys/kernel/softlockup_thresh";
    char old[16];
    snprintf(old, sizeof(old), "%s", xtest_file_text(thresh));
    // A positive want is the byte count of the text, so "60\n" gives 3. The rows mark the limits:
    // -1 and 60 are accepted, -2 and 61 are not.
    static const struct { const char *value; long want; } rows[] = {
        { "-1\n", 3 }, { "0\n", 2 }, { "60\n", 3 }, { "61\n", -EINVAL }, { "-2\n", -EINVAL },
    };
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].value;
        long n = file_put(thresh, rows[i].value);
        XT_EXPECT_EQ(t, n < 0 ? -errno : n, rows[i].want);
        // A refused value has nothing to read back.
        if (rows[i].want > 0)
            XT_EXPECT_STREQ(t, xtest_file_text(thresh), rows[i].value);
    }
    t->row = NULL;
    file_put(thresh, old);
    // Expects the default of 120 seconds, which is also what hung_task_report writes back when it
    // is done.
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/sys/kernel/hung_task_timeout_secs"), "120\n");
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/sys/kernel/hung_task_panic"), "0\n");
}

// The C library's vfork is a fork: the real call, whose child only sleeps
// and exits, in registers alone, while the parent waits uninterruptibly.
static long vfork_sleep(const struct { int sec, nsec; } *ts) {
    register long r3 asm("r3");
    // The calling convention preserves r30, and the system call leaves it alone, so the child
    // still finds the time there after vfork has overwritten r3.
    register const void *r30 asm("r30") = ts; // kept across the calls
    // Register 0 holds the call number and r3 the result. The child sees 0, falls through, sleeps
    // for the time at r30 and exits with 0. The parent sees the child's pid and jumps to label 1.
    // The child borrows the parent's memory and stack, so it must neither return from here nor
    // store anything.
    asm volatile("li 0, %[vfork]\n\tsc\n\t"
                 "cmpwi 3, 0\n\tbne 1f\n\t"
                 "mr 3, 30\n\tli 4, 0\n\tli 0, %[sleep]\n\tsc\n\t"
                 "li 3, 0\n\tli 0, %[exit]\n\tsc\n"
                 "1:"
                 : "=&r"(r3)
                 : "r"(r30), [vfork] "i"(SYS_vfork), [sleep] "i"(SYS_nanosleep),
                   [exit] "i"(SYS_exit)
                 : "r0", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr", "xer",
                   "cr0", "memory");
    return r3;
}

static void hung_task_report(struct xtest *t) {
    const char *timeout = "/proc/sys/kernel/hung_task_timeout_secs";
    const char *warnings = "/proc/sys/kernel/hung_task_warnings";
    long left = atol(xtest_file_text(warnings));
    // With no warnings left the kernel would stay silent and the count could not drop.
    XT_ASSERT(t, left > 0);
    XT_ASSERT(t, file_put(timeout, "1\n") == 2);
    // The child sleeps 3.5 seconds against a limit of 1 second, so the blocked parent passes the
    // limit with time to spare.
    static const struct { int sec, nsec; } ts = { 3, 500000000 };
    pid_t child = (pid_t)vfork_sleep((const void *)&ts);
    XT_ASSERT(t, child > 0);
    waitpid(child, NULL, 0);
    // Put back before the result is checked, so that a failed check does not leave the short limit
    // in place.
    file_put(timeout, "120\n");
    // Reported once at least: each report uses up one warning.
    long now = atol(xtest_file_text(warnings));
    // A wait of 3.5 seconds with a one-second period has room for three reports at most, which
    // gives the lower bound.
    XT_EXPECT(t, now < left && now >= left - 3);
}

XTEST_SUITE(watchdogs, XTEST_CASE(watchdog_settings), XTEST_CASE(hung_task_report));

// Run with "--sleep", the program only waits to be killed (the session
// case's child that ran a program).
__attribute__((constructor)) static void sleep_mode(void) {
    // As a constructor this runs before main. Without the argument, or if the file cannot be read,
    // it returns and the program goes on as usual.
    int fd = open("/proc/self/cmdline", O_RDONLY);
    // Zeroed, with one byte never read into, so the strings in it always end.
    char buf[64] = { 0 };
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
    if (fd >= 0)
        close(fd);
    // The arguments are separated by 0 bytes. For "sys_test" and "--sleep" 17 bytes are read; the
    // first string has 8 characters, so the second starts at 9, which is below 17. With a single
    // argument the start equals the length and nothing is compared.
    size_t first = strlen(buf) + 1;
    if (n > 0 && first < (size_t)n && !strcmp(buf + first, "--sleep"))
        for (;;)
            pause();
}
