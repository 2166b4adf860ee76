// The system-wide process calls: the set*id matrix, sessions and process
// groups, resource limits, usage and times, priorities over processes,
// groups and users, and the host and domain names.
#include <asm/thread_info.h>
#include <xumel/errno.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/resource.h>
#include <xumel/string.h>
#include <xumel/syscalls.h>
#include <xumel/nsproxy.h>
#include <xumel/user.h>
#include <xumel/utsname.h>

#include "task_fixture.h"
#include <arch/powerpc/kernel/syscalls_internal.h>

#define BAD_USER ((void *)0x00003000)

struct ids {
    u32 r, e, s, fs;
};

// Takes on the four uids (or gids) exactly, with or without every privilege.
static int become_ids(const ids &u, bool gid_form, bool priv) {
    test_ident id = priv ? ident_root : ident_user(u.r);
    if (!gid_form) {
        id.uid = u.r;
        id.euid = u.e;
        id.suid = u.s;
    } else {
        id.gid = 77;
    }
    int ret = become(id);
    if (ret)
        return ret;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    if (gid_form) {
        n->gid = u.r;
        n->egid = u.e;
        n->sgid = u.s;
        n->fsgid = u.fs;
    } else {
        n->fsuid = u.fs;
    }
    return commit_creds(n);
}

static ids current_ids(bool gid_form) {
    const cred *c = current_cred();
    if (gid_form)
        return { c->gid, c->egid, c->sgid, c->fsgid };
    return { c->uid, c->euid, c->suid, c->fsuid };
}

enum id_call { SET, SETRE, SETRES, SETFS };
#define KEEP ((u32)-1)

struct setid_row {
    id_call call;
    u32 a, b, c;
    bool priv;
    ids before, after;
    long want; // the result (for the fs forms: the old fs id)
};

static long setid_call(const setid_row &r, bool gid_form) {
    switch (r.call) {
    case SET:
        return gid_form ? sys_setgid(r.a) : sys_setuid(r.a);
    case SETRE:
        return gid_form ? sys_setregid(r.a, r.b) : sys_setreuid(r.a, r.b);
    case SETRES:
        return gid_form ? sys_setresgid(r.a, r.b, r.c) : sys_setresuid(r.a, r.b, r.c);
    case SETFS:
        return gid_form ? sys_setfsgid(r.a) : sys_setfsuid(r.a);
    }
    return -EINVAL;
}

static const ids mixed = { 1000, 1001, 1002, 1003 };

// The rows hold for uids and gids alike.
static const setid_row setid_rows[] = {
    { SET, 1000, 0, 0, false, mixed, { 1000, 1000, 1002, 1000 }, 0 },   // own real id
    { SET, 1002, 0, 0, false, mixed, { 1000, 1002, 1002, 1002 }, 0 },   // saved id
    { SET, 1001, 0, 0, false, mixed, mixed, -EPERM }, // effective id is not enough
    { SET, 3000, 0, 0, true, { 0, 0, 0, 0 }, { 3000, 3000, 3000, 3000 }, 0 },
    { SETRE, KEEP, KEEP, 0, false, mixed, { 1000, 1001, 1002, 1001 }, 0 },
    { SETRE, 1001, KEEP, 0, false, mixed, { 1001, 1001, 1001, 1001 }, 0 }, // real given: saved follows
    { SETRE, KEEP, 1002, 0, false, mixed, { 1000, 1002, 1002, 1002 }, 0 },
    { SETRE, KEEP, 1000, 0, false, mixed, { 1000, 1000, 1002, 1000 }, 0 }, // back to real: saved kept
    { SETRE, 1002, KEEP, 0, false, mixed, mixed, -EPERM },                 // real from saved
    { SETRE, KEEP, 5000, 0, false, mixed, mixed, -EPERM },
    { SETRE, 5000, 6000, 0, true, mixed, { 5000, 6000, 6000, 6000 }, 0 },
    { SETRES, 1002, 1000, 1001, false, mixed, { 1002, 1000, 1001, 1000 }, 0 },
    { SETRES, KEEP, KEEP, KEEP, false, mixed, { 1000, 1001, 1002, 1001 }, 0 },
    { SETRES, KEEP, 4000, KEEP, false, mixed, mixed, -EPERM },
    { SETRES, 7, 8, 9, true, mixed, { 7, 8, 9, 8 }, 0 },
    { SETFS, KEEP, 0, 0, false, mixed, mixed, 1003 },
    { SETFS, 1002, 0, 0, false, mixed, { 1000, 1001, 1002, 1002 }, 1003 },
    { SETFS, 7000, 0, 0, false, mixed, mixed, 1003 },
    { SETFS, 7000, 0, 0, true, mixed, { 1000, 1001, 1002, 7000 }, 1003 },
};

static void setid_matrix(xtest *t, bool gid_form) {
    for (const auto &r : setid_rows) {
        XT_EXPECT_EQ(t, run_in_thread([&]() {
            XT_ASSERT(t, become_ids(r.before, gid_form, r.priv) == 0);
            const cred *before = current_cred();
            long got = setid_call(r, gid_form);
            ids after = current_ids(gid_form);
            if (got != r.want || memcmp(&after, &r.after, sizeof(after)))
                xtest_fail(t, __FILE__, __LINE__,
                           "%s call %d (%x, %x, %x) from %u/%u/%u/%u: got %ld and %u/%u/%u/%u",
                           gid_form ? "gid" : "uid", r.call, r.a, r.b, r.c, r.before.r, r.before.e,
                           r.before.s, r.before.fs, got, after.r, after.e, after.s, after.fs);
            if (r.want < 0 || (r.call == SETFS && after.fs == r.before.fs))
                XT_EXPECT(t, current_cred() == before); // nothing was committed
        }), 0);
    }
}

static void sys_setuid_matrix(xtest *t) { setid_matrix(t, false); }
static void sys_setgid_matrix(xtest *t) { setid_matrix(t, true); }

// A new real uid moves the task to that user's record, within the process
// limit (the root user is never refused); the fix-ups drop privileges.
static void sys_setuid_user_switch(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        XT_ASSERT(t, become(ident_root) == 0);
        current->group_sig->rlim[RLIMIT_NPROC].rlim_cur = 0;
        XT_EXPECT_EQ(t, sys_setresuid(3001, KEEP, KEEP), -EAGAIN);
        XT_EXPECT_EQ(t, current_uid(), 0u);
        XT_EXPECT(t, current_user() == &root_user);
        current->group_sig->rlim[RLIMIT_NPROC].rlim_cur = 100;
        XT_EXPECT_EQ(t, sys_setreuid(3001, KEEP), 0);
        XT_EXPECT_EQ(t, current_user()->uid, 3001u);
        XT_EXPECT_EQ(t, atomic_read(&current_user()->processes), 1);
        // Still privileged through the effective uid 0.
        XT_EXPECT(t, cap_raised(current_cred()->cap_effective, PRIV_SET_UID));
        current->group_sig->rlim[RLIMIT_NPROC].rlim_cur = 0;
        XT_EXPECT_EQ(t, sys_setuid(0), 0); // back to root: never limited
        XT_EXPECT(t, current_user() == &root_user);
        XT_EXPECT_EQ(t, sys_setfsuid(5), 0L);
        XT_EXPECT(t, !cap_raised(current_cred()->cap_effective, CAP_CHOWN));
        XT_EXPECT_EQ(t, sys_setfsuid(0), 5L);
        XT_EXPECT(t, cap_raised(current_cred()->cap_effective, CAP_CHOWN));
        current->group_sig->rlim[RLIMIT_NPROC].rlim_cur = 100;
        XT_EXPECT_EQ(t, sys_setuid(3002), 0); // every id leaves root: the sets empty
        XT_EXPECT(t, cap_isclear(current_cred()->cap_permitted));
        XT_EXPECT_EQ(t, sys_setuid(0), -EPERM);
        uid_t r, e, s;
        XT_EXPECT_EQ(t, sys_getresuid(&r, &e, &s), 0);
        XT_EXPECT(t, r == 3002 && e == 3002 && s == 3002);
        XT_EXPECT_EQ(t, sys_getresuid(&r, &e, (uid_t *)BAD_USER), -EFAULT);
        XT_EXPECT_EQ(t, sys_getresgid((gid_t *)BAD_USER, &e, &s), -EFAULT);
    }), 0);
}

// Builds a session, moves groups within it and refuses the moves the rules
// forbid; a partner is adopted as the caller's child for the child rules.
static void adopt(task_struct *child, task_struct *parent) {
    irq_write_guard g(&tasklist_lock);
    child->birth_parent = parent;
}

static void sys_sessions_groups(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        pid_t me = current->task_id;
        XT_EXPECT_EQ(t, sys_getsid(0), 0L); // the initial task's session and group
        XT_EXPECT_EQ(t, sys_getpgrp(), 0L);
        XT_EXPECT_EQ(t, sys_getsid(30000), -ESRCH);
        XT_EXPECT_EQ(t, sys_getpgid(-5), -ESRCH);

        partner child, other;
        XT_ASSERT(t, partner_start(child, ident_root) && partner_start(other, ident_root));
        pid_t cpid = child.task->task_id, opid = other.task->task_id;
        adopt(child.task, current);
        XT_EXPECT_EQ(t, sys_setpgid(0, -1), -EINVAL);
        XT_EXPECT_EQ(t, sys_setpgid(30000, 0), -ESRCH);
        XT_EXPECT_EQ(t, sys_setpgid(opid, 0), -ESRCH); // neither a child nor the caller
        XT_EXPECT_EQ(t, sys_setpgid(0, 0), 0);
        XT_EXPECT_EQ(t, sys_getpgid(0), (long)me);
        XT_EXPECT_EQ(t, session_create_new(), -EPERM); // a group of its id exists
        XT_EXPECT_EQ(t, sys_setpgid(cpid, me), 0);
        XT_EXPECT_EQ(t, sys_getpgid(cpid), (long)me);
        child.task->exec_bits |= EXEC_DID_EXEC;
        XT_EXPECT_EQ(t, sys_setpgid(cpid, 0), -EACCES);
        child.task->exec_bits &= ~EXEC_DID_EXEC;
        XT_EXPECT_EQ(t, sys_setpgid(cpid, 0), 0);
        XT_EXPECT_EQ(t, sys_getpgid(cpid), (long)cpid);
        XT_EXPECT_EQ(t, sys_setpgid(0, 29999), -EPERM); // no such group
        XT_EXPECT_EQ(t, sys_setpgid(0, cpid), 0);       // into the child's group
        XT_EXPECT_EQ(t, sys_getpgid(0), (long)cpid);
        XT_EXPECT_EQ(t, sys_getpgid(opid), 0L);
        adopt(child.task, &init_task);
        partner_stop(child);
        partner_stop(other);
    }), 0);

    XT_EXPECT_EQ(t, run_in_thread([&]() {
        pid_t me = current->task_id;
        XT_EXPECT_EQ(t, session_create_new(), (long)me);
        XT_EXPECT_EQ(t, sys_getsid(0), (long)me);
        XT_EXPECT_EQ(t, sys_getpgid(0), (long)me);
        XT_EXPECT_EQ(t, session_create_new(), -EPERM);
        XT_EXPECT_EQ(t, sys_setpgid(0, 0), -EPERM); // a session leader stays
        partner child;
        XT_ASSERT(t, partner_start(child, ident_root));
        adopt(child.task, current);
        XT_EXPECT_EQ(t, sys_getsid(child.task->task_id), 0L);
        XT_EXPECT_EQ(t, sys_setpgid(child.task->task_id, me), -EPERM); // another session
        adopt(child.task, &init_task);
        partner_stop(child);
    }), 0);
}

static void sys_limits(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        XT_ASSERT(t, become(ident_user(960)) == 0);
        rlimit r;
        XT_EXPECT_EQ(t, sys_getrlimit(RLIMIT_CPU, &r), 0);
        XT_EXPECT(t, r.rlim_cur == RLIM_INFINITY && r.rlim_max == RLIM_INFINITY);
        XT_EXPECT_EQ(t, sys_old_getrlimit(RLIMIT_CPU, &r), 0);
        XT_EXPECT(t, r.rlim_cur == 0x7fffffff && r.rlim_max == 0x7fffffff);
        XT_EXPECT_EQ(t, sys_old_getrlimit(RLIMIT_NOFILE, &r), 0);
        XT_EXPECT(t, r.rlim_cur == 1024 && r.rlim_max == 1024); // below the clamp: as is

        const struct {
            unsigned res;
            rlimit set;
            long want;
            rlimit stored;
        } rows[] = {
            { RLIMIT_CPU, { 0, 10 }, 0, { 1, 10 } }, // 0 s would never fire
            { RLIMIT_CPU, { 5, 4 }, -EINVAL, { 1, 10 } },
            { RLIMIT_CPU, { 5, 11 }, -EPERM, { 1, 10 } }, // raising the hard limit
            { RLIMIT_CPU, { 10, 10 }, 0, { 10, 10 } },
            { RLIMIT_CORE, { 0, 0 }, 0, { 0, 0 } },
            { 16, { 0, 0 }, -EINVAL, { 0, 0 } },
        };
        for (const auto &w : rows) {
            XT_EXPECT_EQ(t, sys_setrlimit(w.res, &w.set), w.want);
            if (w.res < RLIM_NLIMITS) {
                const rlimit &s = current->group_sig->rlim[w.res];
                XT_EXPECT(t, s.rlim_cur == w.stored.rlim_cur && s.rlim_max == w.stored.rlim_max);
            }
        }
        XT_EXPECT_EQ(t, sys_getrlimit(16, &r), -EINVAL);
        XT_EXPECT_EQ(t, sys_old_getrlimit(16, &r), -EINVAL);
        XT_EXPECT_EQ(t, sys_getrlimit(RLIMIT_CPU, (rlimit *)BAD_USER), -EFAULT);
        XT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_CPU, (rlimit *)BAD_USER), -EFAULT);
        XT_ASSERT(t, become(ident_root) == 0);
        rlimit up = { 20, 40 };
        XT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_CPU, &up), 0);
        // The descriptor limit stops at fs/nr_open, privilege or not.
        rlimit files = { 1024, (unsigned long)sysctl_nr_open + 1 };
        XT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, &files), -EPERM);
        files.rlim_max = sysctl_nr_open;
        XT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, &files), 0);
    }), 0);
}

// The mask is kept to its permission bits; the old one comes back.
static void sys_umask_call(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        int old = current->fs->umask;
        XT_EXPECT_EQ(t, sys_umask(01777), (long)old);
        XT_EXPECT_EQ(t, current->fs->umask, 0777);
        XT_EXPECT_EQ(t, sys_umask(old), 0777L);
        XT_EXPECT_EQ(t, current_umask(), old);
    }), 0);
}

static void sys_times_usage(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        irq_off_guard g; // no tick charges the times read below
        thread_group_signal *sig = current->group_sig;
        sig->cutime = 2500;  // ticks of reaped children
        sig->cstime = 1;
        sig->utime = 300;    // of reaped threads
        current->user_time = 20;
        current->sys_time = 40;
        tms tb;
        long ret = sys_times(&tb);
        XT_EXPECT(t, current_thread_info()->thread_flags & _TIF_NOERROR);
        ti_flags_clear(current_thread_info(), _TIF_NOERROR);
        long now = (long)(jiffies_64 / 10);
        XT_EXPECT(t, ret <= now && ret >= now - 1);
        XT_EXPECT_EQ(t, tb.tms_utime, 32L);
        XT_EXPECT_EQ(t, tb.tms_stime, 4L);
        XT_EXPECT_EQ(t, tb.tms_cutime, 250L);
        XT_EXPECT_EQ(t, tb.tms_cstime, 0L);
        XT_EXPECT_EQ(t, sys_times((tms *)BAD_USER), -EFAULT);

        sig->cnvcsw = 3;
        sig->cmaxrss = 10;
        sig->nvcsw = 7;
        sig->maxrss = 2;
        sig->inblock = 5;
        rusage ru;
        XT_EXPECT_EQ(t, sys_getrusage(RUSAGE_CHILDREN, &ru), 0);
        XT_EXPECT(t, ru.ru_utime.tv_sec == 2 && ru.ru_utime.tv_usec == 500000);
        XT_EXPECT(t, ru.ru_stime.tv_sec == 0 && ru.ru_stime.tv_usec == 1000);
        XT_EXPECT(t, ru.ru_nvcsw == 3 && ru.ru_maxrss == 40 && ru.ru_inblock == 0);
        unsigned long vol = current->voluntary_switches;
        XT_EXPECT_EQ(t, sys_getrusage(RUSAGE_SELF, &ru), 0);
        XT_EXPECT(t, ru.ru_utime.tv_sec == 0 && ru.ru_utime.tv_usec == 320000);
        XT_EXPECT(t, ru.ru_nvcsw == (long)(7 + vol) && ru.ru_maxrss == 8 && ru.ru_inblock == 5);
        XT_EXPECT_EQ(t, sys_getrusage(RUSAGE_THREAD, &ru), 0);
        XT_EXPECT(t, ru.ru_utime.tv_usec == 20000 && ru.ru_nvcsw == (long)vol);
        XT_EXPECT_EQ(t, ru.ru_inblock, 0L);
        XT_EXPECT_EQ(t, getrusage_fill(current, RUSAGE_BOTH, &ru), 0);
        XT_EXPECT(t, ru.ru_utime.tv_sec == 2 && ru.ru_utime.tv_usec == 820000 && ru.ru_maxrss == 40);
        XT_EXPECT_EQ(t, sys_getrusage(2, &ru), -EINVAL);
        XT_EXPECT_EQ(t, sys_getrusage(-2, &ru), -EINVAL); // only wait4's form
        XT_EXPECT_EQ(t, sys_getrusage(RUSAGE_SELF, (rusage *)BAD_USER), -EFAULT);
    }), 0);
}

enum { PRIO_PROCESS, PRIO_PGRP, PRIO_USER };

static void sys_priorities(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        XT_EXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, 0, 50), 0);
        XT_EXPECT_EQ(t, task_nice(current), 19);
        XT_EXPECT_EQ(t, sys_getpriority(PRIO_PROCESS, 0), 1L);
        XT_EXPECT_EQ(t, sys_setpriority(3, 0, 0), -EINVAL);
        XT_EXPECT_EQ(t, sys_getpriority(-1, 0), -EINVAL);
        XT_EXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, 30000, 0), -ESRCH);
        XT_EXPECT_EQ(t, sys_getpriority(PRIO_PGRP, 29999), -ESRCH);

        partner a, b, stranger;
        XT_ASSERT(t, partner_start(a, ident_user(951)) && partner_start(b, ident_user(951)));
        XT_ASSERT(t, partner_start(stranger, ident_user(952)));
        set_user_nice(a.task, 5);
        set_user_nice(b.task, 5);
        a.task->group_sig->rlim[RLIMIT_NICE].rlim_cur = 20; // may go down to 0
        b.task->group_sig->rlim[RLIMIT_NICE].rlim_cur = 0;
        XT_ASSERT(t, become(ident_user(951)) == 0);
        // One refusal among successes is the result; the others changed.
        XT_EXPECT_EQ(t, sys_setpriority(PRIO_USER, 951, 0), -EACCES);
        XT_EXPECT_EQ(t, task_nice(a.task), 0);
        XT_EXPECT_EQ(t, task_nice(b.task), 5);
        XT_EXPECT_EQ(t, sys_getpriority(PRIO_USER, 951), 20L);
        XT_EXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, stranger.task->task_id, 10), -EPERM);
        // Raising the nice value needs nothing.
        XT_EXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, b.task->task_id, 10), 0);
        XT_EXPECT_EQ(t, task_nice(b.task), 10);
        XT_ASSERT(t, become(ident_root) == 0);
        XT_EXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, stranger.task->task_id, -3), 0);
        XT_EXPECT_EQ(t, sys_getpriority(PRIO_PROCESS, stranger.task->task_id), 23L);
        // A group of its own, not the initial task's with every kernel thread.
        XT_ASSERT(t, sys_setpgid(0, 0) == 0);
        XT_EXPECT_EQ(t, sys_setpriority(PRIO_PGRP, 0, 2), 0);
        XT_EXPECT_EQ(t, task_nice(current), 2);
        XT_EXPECT_EQ(t, task_nice(a.task), 0);
        XT_EXPECT_EQ(t, sys_getpriority(PRIO_PGRP, current->task_id), 18L);
        partner_stop(a);
        partner_stop(b);
        partner_stop(stranger);
        set_user_nice(current, 0);
    }), 0);
}

static void sys_host_names(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        char name[80];
        memset(name, 'h', sizeof(name));
        new_utsname *u = utsname();
        XT_EXPECT_EQ(t, sys_sethostname(name, 65), -EINVAL);
        XT_EXPECT_EQ(t, sys_sethostname(name, -1), -EINVAL);
        XT_EXPECT_EQ(t, sys_sethostname(name, 64), 0);
        XT_EXPECT(t, strlen(u->nodename) == 64 && u->nodename[0] == 'h');
        XT_EXPECT_EQ(t, sys_sethostname("router-a", 8), 0);
        XT_EXPECT_STREQ(t, u->nodename, "router-a");
        XT_EXPECT_EQ(t, u->nodename[9], 0); // the rest is cleared
        XT_EXPECT_EQ(t, sys_sethostname((const char *)BAD_USER, 4), -EFAULT);
        XT_EXPECT_STREQ(t, u->nodename, "router-a"); // a fault changes nothing
        XT_EXPECT_EQ(t, sys_setdomainname("lab", 3), 0);
        XT_EXPECT_STREQ(t, u->domainname, "lab");

        new_utsname out;
        memset(&out, 0x55, sizeof(out));
        XT_EXPECT_EQ(t, sys_uname(&out), 0);
        XT_EXPECT(t, !memcmp(&out, u, sizeof(out)));
        XT_EXPECT_STREQ(t, out.sysname, "Xumel");
        XT_EXPECT_STREQ(t, out.machine, "ppc");
        memset(&out, 0x55, sizeof(out));
        XT_EXPECT_EQ(t, sys_olduname(&out), 0);
        XT_EXPECT(t, !memcmp(&out, u, 325) && out.domainname[0] == 0x55);
        char old[46];
        memset(old, 0x55, sizeof(old));
        XT_EXPECT_EQ(t, sys_oldolduname(old), 0);
        XT_EXPECT(t, !memcmp(old, "Xumel\0\0\0\0router-a\0", 18) && old[45] == 0x55);
        XT_EXPECT_EQ(t, sys_uname((new_utsname *)BAD_USER), -EFAULT);
        XT_EXPECT_EQ(t, sys_oldolduname(BAD_USER), -EFAULT);

        unsigned cpu = 7, node = 7;
        XT_EXPECT_EQ(t, sys_getcpu(&cpu, &node, nullptr), 0);
        XT_EXPECT(t, cpu == 0 && node == 0);
        XT_EXPECT_EQ(t, sys_getcpu(nullptr, (unsigned *)BAD_USER, nullptr), -EFAULT);

        // The caller's own namespace's names, not the initial one's.
        static uts_namespace other;
        static nsproxy set;
        other = init_uts_ns;
        set = *current->ns_set;
        set.uts_ns = &other;
        nsproxy *saved = current->ns_set;
        current->ns_set = &set;
        XT_EXPECT_EQ(t, sys_sethostname("router-b", 8), 0);
        XT_EXPECT_EQ(t, sys_uname(&out), 0);
        current->ns_set = saved;
        XT_EXPECT_STREQ(t, out.nodename, "router-b");
        XT_EXPECT_STREQ(t, other.name.nodename, "router-b");
        XT_EXPECT_STREQ(t, init_uts_ns.name.nodename, "router-a");

        XT_ASSERT(t, become(ident_user(970)) == 0);
        XT_EXPECT_EQ(t, sys_sethostname("x", 1), -EPERM);
        XT_EXPECT_EQ(t, sys_setdomainname("x", 1), -EPERM);
        XT_ASSERT(t, become(ident_root) == 0);
        XT_EXPECT_EQ(t, sys_sethostname("(none)", 6), 0);
        XT_EXPECT_EQ(t, sys_setdomainname("(none)", 6), 0);
    }), 0);
}

XTEST_SUITE(sys_calls, XTEST_CASE(sys_setuid_matrix), XTEST_CASE(sys_setgid_matrix),
            XTEST_CASE(sys_setuid_user_switch), XTEST_CASE(sys_sessions_groups),
            XTEST_CASE(sys_limits), XTEST_CASE(sys_umask_call), XTEST_CASE(sys_times_usage),
            XTEST_CASE(sys_priorities), XTEST_CASE(sys_host_names));
