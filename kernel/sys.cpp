// The system-wide process calls: identity, session and process group,
// resource limits and usage, priorities, process times and the host and
// domain names; process control; restart, halt and power-off.
#include <asm/machdep.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/binfmts.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/kexec.h>
#include <xumel/kmod.h>
#include <xumel/mm.h>
#include <xumel/mm_types.h>
#include <xumel/notifier.h>
#include <xumel/perf_event.h>
#include <xumel/printk.h>
#include <xumel/reboot.h>
#include <xumel/resource.h>
#include <xumel/sched_signal.h>
#include <xumel/seccomp.h>
#include <xumel/string.h>
#include <xumel/syspage.h>
#include <xumel/sysdev.h>
#include <xumel/syscalls.h>
#include <xumel/tty.h>
#include <xumel/user.h>
#include <xumel/utsname.h>
#include <xumel/workqueue.h>

#include "notifier_internal.h"
#include "time/tick_internal.h"
#include "kernel_internal.h"
#include "sched/sched_internal.h"

// Identity.

// The new credentials take the record of their real uid, counted against
// the caller's process limit unless it is the root user's.
extern "C" int cred_user_switch(cred *n) {
    // The reference taken here either moves into n->user or is put back when the limit refuses it.
    // The old record is put only after the new one is in hand, so a failure leaves n->user as it
    // was.
    uid_account *u = uid_account_get_or_create(current_user()->user_ns, n->uid);
    if (!u)
        return -EAGAIN;
    // With a limit of 100, a user who has 99 processes passes and one who has 100 gets -EAGAIN.
    if ((unsigned long)atomic_read(&u->processes) >= task_rlimit(current, RLIMIT_NPROC) &&
        u != &root_user) {
        uid_account_put(u);
        return -EAGAIN;
    }
    uid_account_put(n->user);
    n->user = u;
    return 0;
}

// Installs n after the capability fix-up of kind, or drops it.
static long setid_commit(cred *n, const cred *old, int kind) {
    // The group calls pass kind 0 and skip the fix-up, since capabilities follow the user ids.
    // Whichever way this returns, n has been handed over to abort_creds or commit_creds and the
    // caller must not touch it again.
    int ret = kind ? cap_task_fix_setuid(n, old, kind) : 0;
    if (ret) {
        abort_creds(n);
        return ret;
    }
    return commit_creds(n);
}

// Ids are changed in a private copy, so dropping the copy undoes a half-made change and the task
// keeps its old credentials.
static long setid_refuse(cred *n, long err) {
    abort_creds(n);
    return err;
}

// -1 keeps a value.
static bool id_given(u32 id) { return id != (u32)-1; }

extern "C" long sys_setuid(uid_t uid) {
    const cred *old = current_cred();
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    // With the privilege the real and saved ids change as well, which leaves no way back. Without
    // it only the effective and file-system ids move, and only to the real or saved id:
    // real/effective/saved 1000/1000/33 becomes 1000/33/33 after setuid(33).
    if (capable(PRIV_SET_UID)) {
        n->uid = n->suid = uid;
        if (uid != old->uid) {
            int ret = cred_user_switch(n);
            if (ret)
                return setid_refuse(n, ret);
        }
    } else if (uid != old->uid && uid != n->suid) {
        return setid_refuse(n, -EPERM);
    }
    n->euid = n->fsuid = uid;
    return setid_commit(n, old, LSM_SETID_ID);
}

extern "C" long sys_setreuid(uid_t ruid, uid_t euid) {
    const cred *old = current_cred();
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    // The answer is kept because both halves may need it. An unprivileged real id must come from
    // the old real or effective id, while the effective id may also come from the saved one.
    bool priv = capable(PRIV_SET_UID);
    if (id_given(ruid)) {
        if (old->uid != ruid && old->euid != ruid && !priv)
            return setid_refuse(n, -EPERM);
        n->uid = ruid;
    }
    if (id_given(euid)) {
        if (old->uid != euid && old->euid != euid && old->suid != euid && !priv)
            return setid_refuse(n, -EPERM);
        n->euid = euid;
    }
    // The user record follows the real uid alone, so a change of effective uid neither moves it
    // nor meets the process limit.
    if (n->uid != old->uid) {
        int ret = cred_user_switch(n);
        if (ret)
            return setid_refuse(n, ret);
    }
    // The saved id is replaced when a real id is given or the effective id leaves the old real
    // one. From 1000/33/33, setreuid(-1, 1000) keeps 33 saved and the task can return to it, while
    // setreuid(1000, 1000) saves 1000 and gives 33 up.
    if (id_given(ruid) || (id_given(euid) && euid != old->uid))
        n->suid = n->euid;
    n->fsuid = n->euid;
    return setid_commit(n, old, LSM_SETID_RE);
}

static bool id_is_one_of(u32 id, u32 a, u32 b, u32 c) { return id == a || id == b || id == c; }

extern "C" long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid) {
    const cred *old = current_cred();
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    // The three ids are tested against the old credentials before one is changed, so an
    // unprivileged task may permute its ids freely but cannot bring in a new one.
    if (!capable(PRIV_SET_UID)) {
        const u32 ids[] = { ruid, euid, suid };
        for (u32 id : ids)
            if (id_given(id) && !id_is_one_of(id, old->uid, old->euid, old->suid))
                return setid_refuse(n, -EPERM);
    }
    if (id_given(ruid)) {
        n->uid = ruid;
        if (ruid != old->uid) {
            int ret = cred_user_switch(n);
            if (ret)
                return setid_refuse(n, ret);
        }
    }
    if (id_given(euid))
        n->euid = euid;
    if (id_given(suid))
        n->suid = suid;
    n->fsuid = n->euid;
    return setid_commit(n, old, LSM_SETID_RES);
}

extern "C" long sys_getresuid(uid_t *ruid, uid_t *euid, uid_t *suid) {
    const cred *c = current_cred();
    // The values go out one at a time; a fault stops the sequence, and those already written stay
    // written.
    int ret = put_user(c->uid, ruid);
    if (!ret)
        ret = put_user(c->euid, euid);
    if (!ret)
        ret = put_user(c->suid, suid);
    return ret;
}

// The result is the old file-system uid whatever happens.
extern "C" long sys_setfsuid(uid_t uid) {
    const cred *old = current_cred();
    // Copied out now because commit_creds may release the credentials that old points to.
    uid_t old_fsuid = old->fsuid;
    cred *n = prepare_creds();
    if (!n)
        return old_fsuid;
    // An id equal to the present one takes the abort path, as there is nothing to change. Since
    // success and refusal return the same value, a caller can tell them apart only by calling
    // again and seeing which id is then in force.
    if ((uid == old->uid || uid == old->euid || uid == old->suid || uid == old->fsuid ||
         capable(PRIV_SET_UID)) &&
        uid != old_fsuid) {
        n->fsuid = uid;
        if (cap_task_fix_setuid(n, old, LSM_SETID_FS) == 0) {
            commit_creds(n);
            return old_fsuid;
        }
    }
    abort_creds(n);
    return old_fsuid;
}

extern "C" long sys_setgid(gid_t gid) {
    const cred *old = current_cred();
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    // The privileged form sets the four group ids at once; the other moves the effective and
    // file-system ids to the real or saved one. No user record hangs on a group id, so
    // cred_user_switch plays no part.
    if (capable(PRIV_SET_GID))
        n->gid = n->egid = n->sgid = n->fsgid = gid;
    else if (gid == old->gid || gid == old->sgid)
        n->egid = n->fsgid = gid;
    else
        return setid_refuse(n, -EPERM);
    return setid_commit(n, old, 0);
}

extern "C" long sys_setregid(gid_t rgid, gid_t egid) {
    const cred *old = current_cred();
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    bool priv = capable(PRIV_SET_GID);
    if (id_given(rgid)) {
        if (old->gid != rgid && old->egid != rgid && !priv)
            return setid_refuse(n, -EPERM);
        n->gid = rgid;
    }
    if (id_given(egid)) {
        if (old->gid != egid && old->egid != egid && old->sgid != egid && !priv)
            return setid_refuse(n, -EPERM);
        n->egid = egid;
    }
    // The same saved-id rule as in sys_setreuid, applied to groups: returning to the old real
    // group keeps the saved one.
    if (id_given(rgid) || (id_given(egid) && egid != old->gid))
        n->sgid = n->egid;
    n->fsgid = n->egid;
    return setid_commit(n, old, 0);
}

extern "C" long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid) {
    const cred *old = current_cred();
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    if (!capable(PRIV_SET_GID)) {
        const u32 ids[] = { rgid, egid, sgid };
        for (u32 id : ids)
            if (id_given(id) && !id_is_one_of(id, old->gid, old->egid, old->sgid))
                return setid_refuse(n, -EPERM);
    }
    if (id_given(rgid))
        n->gid = rgid;
    if (id_given(egid))
        n->egid = egid;
    if (id_given(sgid))
        n->sgid = sgid;
    n->fsgid = n->egid;
    return setid_commit(n, old, 0);
}

extern "C" long sys_getresgid(gid_t *rgid, gid_t *egid, gid_t *sgid) {
    const cred *c = current_cred();
    int ret = put_user(c->gid, rgid);
    if (!ret)
        ret = put_user(c->egid, egid);
    if (!ret)
        ret = put_user(c->sgid, sgid);
    return ret;
}

extern "C" long sys_setfsgid(gid_t gid) {
    const cred *old = current_cred();
    gid_t old_fsgid = old->fsgid;
    cred *n = prepare_creds();
    if (!n)
        return old_fsgid;
    // Works like sys_setfsuid, but with no capability fix-up, so once the id is allowed the commit
    // follows directly.
    if ((gid == old->gid || gid == old->egid || gid == old->sgid || gid == old->fsgid ||
         capable(PRIV_SET_GID)) &&
        gid != old_fsgid) {
        n->fsgid = gid;
        commit_creds(n);
        return old_fsgid;
    }
    abort_creds(n);
    return old_fsgid;
}

// Sessions and process groups.

static bool same_thread_group(const task_struct *a, const task_struct *b) {
    return a->group_head == b->group_head;
}

// A session leader's session is its own pid: nothing else gives a task a
// session number equal to its pid.
static bool leads_session(const task_struct *leader) {
    // This compares pid objects by address, not their numbers.
    return task_session(leader) == task_pid(leader);
}

extern "C" long session_create_new(void) {
    task_struct *g = current->group_head;
    irq_write_guard lock(&tasklist_lock);
    pid *own = task_pid(g);
    // A process that already leads a group is refused, so a program usually forks first. The group
    // test also catches a group of this number that others still belong to after the caller left
    // it; they would otherwise end up sharing a group with the new session.
    if (leads_session(g) || pid_task(own, PIDTYPE_PGID))
        return -EPERM;
    // Both links change under the one write lock, so a reader holding tasklist_lock cannot see the
    // new group with the old session.
    pid_change_task(g, PIDTYPE_PGID, own);
    pid_change_task(g, PIDTYPE_SID, own);
    g->group_sig->leader = 1;
    task_detach_tty(g);
    return pid_vnr(own);
}

extern "C" long sys_setpgid(pid_t pid, pid_t pgid) {
    task_struct *g = current->group_head;
    // pid is settled before pgid because pgid defaults to it: setpgid(0, 0) puts the caller in a
    // group of its own number, and setpgid(50, 0) puts process 50 in group 50.
    if (!pid)
        pid = task_pid_vnr(g);
    if (!pgid)
        pgid = pid;
    if (pgid < 0)
        return -EINVAL;

    irq_write_guard lock(&tasklist_lock);
    task_struct *p = find_task_by_vpid(pid);
    if (!p)
        return -ESRCH;
    if (!thread_group_leader(p))
        return -EINVAL;
    // A process may move itself or its own child. The child must be in the caller's session and
    // must not have called exec yet; after that the parent gets -EACCES.
    if (same_thread_group(p->birth_parent, current)) {
        if (task_session(p) != task_session(g))
            return -EPERM;
        if (p->exec_bits & EXEC_DID_EXEC)
            return -EACCES;
    } else if (p != g) {
        return -ESRCH;
    }
    if (leads_session(p))
        return -EPERM;
    struct pid *pgrp = task_pid(p);
    // A process may always start a group under its own pid. Joining another needs an existing
    // member in the caller's session, which keeps a group from spanning two sessions.
    if (pgid != pid) {
        pgrp = find_vpid(pgid);
        task_struct *member = pid_task(pgrp, PIDTYPE_PGID);
        if (!member || task_session(member) != task_session(g))
            return -EPERM;
    }
    if (task_pgrp(p) != pgrp)
        pid_change_task(p, PIDTYPE_PGID, pgrp);
    return 0;
}

// The process group or session of pid (0: the caller).
static long task_pid_of_kind(pid_t pid, int kind) {
    // The read lock keeps the task and the pid found through it from being freed while they are
    // used. The links are read from the group leader, so naming any thread gives the answer for
    // its process.
    rcu_read_lock();
    task_struct *p = pid ? find_task_by_vpid(pid) : current;
    long ret = -ESRCH;
    struct pid *id = p ? p->group_head->id_links[kind].pid : nullptr;
    if (id)
        ret = pid_vnr(id);
    rcu_read_unlock();
    return ret;
}

extern "C" long sys_getpgid(pid_t pid) { return task_pid_of_kind(pid, PIDTYPE_PGID); }
extern "C" long sys_getpgrp(void) { return sys_getpgid(0); }
extern "C" long sys_getsid(pid_t pid) { return task_pid_of_kind(pid, PIDTYPE_SID); }

// Times and usage.

// The live threads' and the reaped threads' ticks of p's group, under its
// signal lock.
static void group_times(task_struct *p, u64 *ut, u64 *st) {
    // The group's totals hold the ticks of threads already gone and the walk adds the living ones.
    // Without the signal lock, a thread exiting midway could be counted twice or missed.
    thread_group_signal *sig = p->group_sig;
    *ut = sig->utime;
    *st = sig->stime;
    task_struct *t = p;
    do {
        *ut += t->user_time;
        *st += t->sys_time;
    } while_each_thread(p, t);
}

extern "C" void times_fill(tms *out) {
    task_struct *p = current;
    unsigned long flags;
    sighand *sh = task_sighand_lock(p, &flags);
    u64 ut = 0, st = 0, cut = 0, cst = 0;
    // The lock attempt yields null when the signal state is already gone; the times are then
    // reported as zero.
    if (sh) {
        group_times(p, &ut, &st);
        cut = p->group_sig->cutime;
        cst = p->group_sig->cstime;
        task_sighand_unlock(p, flags);
    }
    out->tms_utime = (clock_t)jiffies_64_to_clock_t(ut);
    out->tms_stime = (clock_t)jiffies_64_to_clock_t(st);
    out->tms_cutime = (clock_t)jiffies_64_to_clock_t(cut);
    out->tms_cstime = (clock_t)jiffies_64_to_clock_t(cst);
}

static u64 jiffies_64_read() {
    irq_off_guard g; // the tick writes both words
    return jiffies_64;
}

extern "C" long sys_times(tms *buf) {
    // A null buffer is allowed: the caller then gets just the tick count.
    if (buf) {
        tms t;
        times_fill(&t);
        if (copy_to_user(buf, &t, sizeof(t)))
            return -EFAULT;
    }
    // A tick count in the error range is a count all the same.
    ti_flags_set(current_thread_info(), _TIF_NOERROR);
    return (long)jiffies_64_to_clock_t(jiffies_64_read());
}

static void ticks_to_timeval(u64 ticks, timeval *tv) {
    jiffies_to_timeval((unsigned long)ticks, tv);
}

extern "C" int getrusage_fill(task_struct *p, int who, rusage *user_ru) {
    // Starts out zeroed because the record is copied to the caller even when no signal lock could
    // be taken.
    rusage r = {};
    u64 ut = 0, st = 0;
    unsigned long maxrss = 0;
    unsigned long flags;
    sighand *sh = task_sighand_lock(p, &flags);
    if (sh) {
        thread_group_signal *sig = p->group_sig;
        switch (who) {
        // RUSAGE_BOTH loads the children's totals and falls into the RUSAGE_SELF case, which
        // therefore adds with += instead of assigning. RUSAGE_SELF alone adds to zeros.
        case RUSAGE_BOTH:
        case RUSAGE_CHILDREN:
            ut = sig->cutime;
            st = sig->cstime;
            r.ru_nvcsw = sig->cnvcsw;
            r.ru_nivcsw = sig->cnivcsw;
            r.ru_minflt = sig->cmin_flt;
            r.ru_majflt = sig->cmaj_flt;
            r.ru_inblock = sig->cinblock;
            r.ru_oublock = sig->coublock;
            maxrss = sig->cmaxrss;
            if (who == RUSAGE_CHILDREN)
                break;
            [[fallthrough]];
        case RUSAGE_SELF: {
            u64 gut, gst;
            group_times(p, &gut, &gst);
            ut += gut;
            st += gst;
            r.ru_nvcsw += sig->nvcsw;
            r.ru_nivcsw += sig->nivcsw;
            r.ru_minflt += sig->min_flt;
            r.ru_majflt += sig->maj_flt;
            r.ru_inblock += sig->inblock;
            r.ru_oublock += sig->oublock;
            // Peaks are combined by maximum, not by sum: children at 300 pages and the process at
            // 500 give 500, since the two peaks need not have coincided.
            maxrss = max(maxrss, sig->maxrss);
            task_struct *t = p;
            do {
                r.ru_nvcsw += t->voluntary_switches;
                r.ru_nivcsw += t->involuntary_switches;
                r.ru_minflt += t->min_flt;
                r.ru_majflt += t->maj_flt;
            } while_each_thread(p, t);
            break;
        }
        // Times, switches and faults are this thread's own, but the memory peak is the group's.
        // The block counts stay zero.
        case RUSAGE_THREAD:
            ut = p->user_time;
            st = p->sys_time;
            r.ru_nvcsw = p->voluntary_switches;
            r.ru_nivcsw = p->involuntary_switches;
            r.ru_minflt = p->min_flt;
            r.ru_majflt = p->maj_flt;
            maxrss = sig->maxrss;
            break;
        default:
            BUG();
        }
        // The lock is dropped before the copy to user space below, which may fault and sleep.
        task_sighand_unlock(p, flags);
        ticks_to_timeval(ut, &r.ru_utime);
        ticks_to_timeval(st, &r.ru_stime);
        if (who != RUSAGE_CHILDREN) {
            // The peak of the current address space counts for the process and its threads but not
            // for RUSAGE_CHILDREN. A task without an address space skips it.
            mm_struct *mm = p->addr_space;
            if (mm) {
                mm_rss_peak_update(mm);
                maxrss = max(maxrss, mm->rss_peak);
            }
        }
        // Converts pages to kilobytes: with 4096-byte pages the factor is 4, so 100 pages are
        // reported as 400.
        r.ru_maxrss = (long)maxrss * (PAGE_SIZE / 1024);
    }
    return copy_to_user(user_ru, &r, sizeof(r)) ? -EFAULT : 0;
}
EXPORT_KSYM(getrusage_fill);

extern "C" long sys_getrusage(int who, rusage *ru) {
    // RUSAGE_BOTH is not accepted from user space, though getrusage_fill supports it for callers
    // in the kernel. This test also keeps unknown values from reaching the BUG() there.
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
        return -EINVAL;
    return getrusage_fill(current, who, ru);
}

// Resource limits: stored and read under the group leader's task lock.

extern "C" long sys_getrlimit(unsigned int resource, rlimit *rlim) {
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    rlimit r;
    {
        // The lock makes the soft and hard limits a matching pair. The copy to user space waits
        // until it is released, because that copy may sleep.
        spin_guard g(&current->group_head->alloc_lock);
        r = current->group_sig->rlim[resource];
    }
    return copy_to_user(rlim, &r, sizeof(r)) ? -EFAULT : 0;
}

// The old form clamps to the largest positive value, unlimited included.
extern "C" long sys_old_getrlimit(unsigned int resource, rlimit *rlim) {
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    rlimit r;
    {
        spin_guard g(&current->group_head->alloc_lock);
        r = current->group_sig->rlim[resource];
    }
    // 0x7fffffff is the largest value of a signed 32-bit long, so a caller that keeps limits in
    // one does not read a large limit as negative.
    r.rlim_cur = min(r.rlim_cur, 0x7ffffffful);
    r.rlim_max = min(r.rlim_max, 0x7ffffffful);
    return copy_to_user(rlim, &r, sizeof(r)) ? -EFAULT : 0;
}

extern "C" long sys_setrlimit(unsigned int resource, const rlimit *rlim) {
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    rlimit r;
    if (copy_from_user(&r, rlim, sizeof(r)))
        return -EFAULT;
    if (r.rlim_cur > r.rlim_max)
        return -EINVAL;
    rlimit *old = &current->group_sig->rlim[resource];
    // Lowering the hard limit needs no privilege but cannot be undone without it: after going from
    // 4096 to 2048, a request for 4096 gets -EPERM.
    if (r.rlim_max > old->rlim_max && !capable(PRIV_RESOURCES))
        return -EPERM;
    // This ceiling binds privileged callers too.
    if (resource == RLIMIT_NOFILE && r.rlim_max > (unsigned long)sysctl_nr_open)
        return -EPERM;
    // A CPU limit of 0 would never let the limit timer see the process.
    if (resource == RLIMIT_CPU && r.rlim_cur == 0)
        r.rlim_cur = 1;
    {
        spin_guard g(&current->group_head->alloc_lock);
        *old = r;
    }
    // Uses the adjusted value, so a request for 0 sets the timer for 1. An infinite limit does not
    // call the timer at all.
    if (resource == RLIMIT_CPU && r.rlim_cur != RLIM_INFINITY)
        cpu_limit_timer_update(r.rlim_cur);
    return 0;
}

// The creation mask lives in the file-system context.
extern "C" long sys_umask(int mask) {
    // Storing the new mask and fetching the old one is a single atomic step, so threads sharing
    // the context cannot both receive the same old mask from racing calls. Bits beyond the
    // permissions are dropped: 07022 is stored as 022.
    return __atomic_exchange_n(&current->fs->umask, mask & 0777, __ATOMIC_RELAXED);
}

// Priorities.

enum : int { PRIO_PROCESS = 0, PRIO_PGRP = 1, PRIO_USER = 2 };

// The error argument carries the result so far from one target to the next. The first success
// turns -ESRCH into 0, a failure replaces what was there, and a later success keeps an earlier
// failure: success, -EPERM, success ends as -EPERM.
extern "C" int set_one_priority(task_struct *p, int nice, int error) {
    uid_t euid = current_euid();
    if (task_uid(p) != euid && task_euid(p) != euid && !capable(PRIV_PRIORITY))
        return -EPERM;
    // A lower nice value is more favoured, so only a decrease has to pass nice_permitted; raising
    // the value is open to whoever passed the ownership test.
    if (nice < task_nice(p) && !nice_permitted(p, nice))
        return -EACCES;
    int ret = cap_task_setnice(p, nice);
    if (ret)
        return ret;
    set_user_nice(p, nice);
    return error == -ESRCH ? 0 : error;
}

// Calls fn on every task that (which, who) names, under the task-list lock.
template <typename F> static void for_each_prio_target(int which, int who, F fn) {
    // Both callers hold tasklist_lock, a spinning lock, so fn must not sleep. If nothing matches,
    // fn is not called and the caller's starting value, -ESRCH, becomes the result.
    switch (which) {
    case PRIO_PROCESS: {
        task_struct *p = who ? find_task_by_vpid(who) : current;
        if (p)
            fn(p);
        break;
    }
    case PRIO_PGRP: {
        pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
        if (!pgrp)
            break;
        task_struct *p;
        hlist_for_each_entry(p, &pgrp->task_lists[PIDTYPE_PGID], id_links[PIDTYPE_PGID].node)
            fn(p);
        break;
    }
    case PRIO_USER: {
        // Zero stands for the caller's real uid, so the root user's tasks can be named here only
        // by a caller whose real uid is 0.
        uid_t uid = who ? (uid_t)who : current_uid();
        task_struct *g, *t;
        for_each_process(g) {
            t = g;
            do {
                if (task_uid(t) == uid)
                    fn(t);
            } while_each_thread(g, t);
        }
        break;
    }
    }
}

extern "C" long sys_setpriority(int which, int who, int niceval) {
    if (which < PRIO_PROCESS || which > PRIO_USER)
        return -EINVAL;
    // Values out of range are pulled in rather than refused: 100 becomes 19 and -100 becomes -20.
    int nice = clamp(niceval, -20, 19);
    int error = -ESRCH;
    irq_read_guard lock(&tasklist_lock);
    for_each_prio_target(which, who,
                         [&](task_struct *p) { error = set_one_priority(p, nice, error); });
    return error;
}

// 20 - nice, 1..40: the largest is the most favoured.
extern "C" long sys_getpriority(int which, int who) {
    if (which < PRIO_PROCESS || which > PRIO_USER)
        return -EINVAL;
    long best = -ESRCH;
    irq_read_guard lock(&tasklist_lock);
    for_each_prio_target(which, who, [&](task_struct *p) {
        // Nice -20 gives 40 and 19 gives 1. Being positive, these cannot be confused with an error
        // code, and they exceed the negative starting value of best.
        long v = 20 - task_nice(p);
        if (v > best)
            best = v;
    });
    return best;
}

// Host and domain names.

static long set_uts_field(char *field, const char *name, int len) {
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    // A length equal to the field size is refused too, which leaves room for at least one
    // terminating zero.
    if (len < 0 || len >= UTS_FIELD_LEN)
        return -EINVAL;
    // The name is fetched into a local buffer first, so a bad user address leaves the old name
    // whole and uts_sem is not held across a page fault.
    char tmp[UTS_FIELD_LEN];
    if (copy_from_user(tmp, name, len))
        return -EFAULT;
    rwsem_write_guard g(&uts_sem);
    memcpy(field, tmp, len);
    // Without clearing the tail, setting "web" over "database" would read back as "webabase".
    memset(field + len, 0, UTS_FIELD_LEN - len);
    return 0;
}

extern "C" long sys_sethostname(const char *name, int len) {
    return set_uts_field(utsname()->nodename, name, len);
}

extern "C" long sys_setdomainname(const char *name, int len) {
    return set_uts_field(utsname()->domainname, name, len);
}

// One processor on one node.
extern "C" long sys_getcpu(unsigned *cpu, unsigned *node, void *unused) {
    // Either pointer may be null when the caller does not want that value; the third argument is
    // ignored.
    if (cpu && put_user(0u, cpu))
        return -EFAULT;
    if (node && put_user(0u, node))
        return -EFAULT;
    return 0;
}

// Process control.

enum : int {
    // User programs pass these numbers as the first argument of prctl, so they must not be
    // renumbered. Numbers in the gaps end in sys_prctl's default case unless cap_task_prctl takes
    // them.
    PCTL_SET_PARENT_DEATH_SIGNAL = 1,
    PCTL_GET_PARENT_DEATH_SIGNAL = 2,
    PCTL_GET_DUMP_MODE = 3,
    PCTL_SET_DUMP_MODE = 4,
    PCTL_GET_UNALIGNED_MODE = 5,
    PCTL_SET_UNALIGNED_MODE = 6,
    PCTL_GET_FP_EXCEPTION_MODE = 11,
    PCTL_SET_FP_EXCEPTION_MODE = 12,
    PCTL_GET_TIMING_MODE = 13,
    PCTL_SET_TIMING_MODE = 14,
    PCTL_SET_COMMAND_NAME = 15,
    PCTL_GET_COMMAND_NAME = 16,
    PCTL_START_TIME_EXPORT = 17,
    PCTL_SET_FAULT_NOTIFY = 18,
    PCTL_GET_ENDIAN_MODE = 19,
    PCTL_SET_ENDIAN_MODE = 20,
    PCTL_GET_SECURE_MODE = 21,
    PCTL_SET_SECURE_MODE = 22,
    PCTL_SET_TIMER_SLACK = 29,
    PCTL_GET_TIMER_SLACK = 30,
    PCTL_PERF_EVENTS_OFF = 31,
    PCTL_PERF_EVENTS_ON = 32,
    PCTL_SET_MCHECK_KILL_POLICY = 33,
    PCTL_GET_MCHECK_KILL_POLICY = 34,
};

static long prctl_mcheck_policy_set(unsigned long a, unsigned long b) {
    task_struct *p = current;
    if (a == 0) {
        if (b)
            return -EINVAL;
        // PF_MCE_EARLY may stay set here; the read-back in sys_prctl tests PF_MCE_PROCESS first
        // and answers 2 without looking at it.
        p->task_flags &= ~PF_MCE_PROCESS;
        return 0;
    }
    if (a != 1)
        return -EINVAL;
    p->task_flags |= PF_MCE_PROCESS;
    switch (b) {
    case 1:
        p->task_flags |= PF_MCE_EARLY;
        return 0;
    case 0:
        p->task_flags &= ~PF_MCE_EARLY;
        return 0;
    case 2:
        // Value 2 returns the task to having no policy of its own, which the read-back also
        // reports as 2. It undoes the flag set just above the switch.
        p->task_flags &= ~(PF_MCE_PROCESS | PF_MCE_EARLY);
        return 0;
    default:
        return -EINVAL; // the policy flag stays set
    }
}

extern "C" long sys_prctl(int option, unsigned long a, unsigned long b, unsigned long c,
                          unsigned long d) {
    // The capability code sees each request first. -ENOSYS means that the option is not one of its
    // own; any other result, 0 included, is final.
    long ret = cap_task_prctl(option, a, b, c, d);
    if (ret != -ENOSYS)
        return ret;
    task_struct *me = current;
    switch (option) {
    case PCTL_SET_PARENT_DEATH_SIGNAL:
        // Signal 0 is accepted and asks for no signal. As a is unsigned, a negative number arrives
        // as a huge one and is refused.
        if (a > _NSIG)
            return -EINVAL;
        me->parent_death_signal = (int)a;
        return 0;
    case PCTL_GET_PARENT_DEATH_SIGNAL:
        return put_user(me->parent_death_signal, (int *)a);
    case PCTL_GET_DUMP_MODE:
        // A task with no address space, such as a kernel thread, reports 0.
        return me->addr_space ? mm_dumpable_mode(me->addr_space) : 0;
    case PCTL_SET_DUMP_MODE:
        if (a > 1)
            return -EINVAL;
        if (me->addr_space)
            mm_set_dumpable(me->addr_space, (int)a);
        return 0;
    case PCTL_GET_UNALIGNED_MODE:
        return prctl_unaligned_mode_get(me, a);
    case PCTL_SET_UNALIGNED_MODE:
        return prctl_unaligned_mode_set(me, (unsigned)a);
    case PCTL_GET_FP_EXCEPTION_MODE:
        return prctl_fp_exception_mode_get(me, a);
    case PCTL_SET_FP_EXCEPTION_MODE:
        return prctl_fp_exception_mode_set(me, (unsigned)a);
    case PCTL_GET_TIMING_MODE:
        return 0; // statistical timing only
    case PCTL_SET_TIMING_MODE:
        return a ? -EINVAL : 0;
    case PCTL_SET_COMMAND_NAME: {
        char name[TASK_COMM_LEN] = {};
        // One byte less than the zero-filled buffer is read, so a longer name is cut and still
        // ends in a zero. The user copy may sleep and so comes before the spin lock is taken.
        if (strncpy_from_user(name, (const char *)a, TASK_COMM_LEN - 1) < 0)
            return -EFAULT;
        {
            spin_guard g(&me->alloc_lock);
            memcpy(me->cmd_name, name, TASK_COMM_LEN);
        }
        return 0;
    }
    case PCTL_GET_COMMAND_NAME: {
        char name[TASK_COMM_LEN];
        {
            // The name is copied out under the lock, so a rename by another thread cannot yield
            // half of each name; the copy to the user follows once the lock is released.
            spin_guard g(&me->alloc_lock);
            memcpy(name, me->cmd_name, TASK_COMM_LEN);
        }
        return copy_to_user((void *)a, name, TASK_COMM_LEN) ? -EFAULT : 0;
    }
    case PCTL_START_TIME_EXPORT:
        return start_export_task_ustime();
    case PCTL_SET_FAULT_NOTIFY:
        if (!capable(PRIV_ADMIN))
            return -EPERM;
        me->fault_notify = 1;
        return 0;
    case PCTL_GET_ENDIAN_MODE:
        return prctl_endian_get(me, a);
    case PCTL_SET_ENDIAN_MODE:
        return prctl_endian_set(me, (unsigned)a);
    case PCTL_GET_SECURE_MODE:
        return seccomp_mode_get();
    case PCTL_SET_SECURE_MODE:
        return seccomp_mode_set(a);
    case PCTL_SET_TIMER_SLACK:
        // Zero goes back to the task's reset value rather than asking for no slack.
        me->slack_ns = a ? a : me->slack_reset_ns;
        return 0;
    case PCTL_GET_TIMER_SLACK:
        return (long)me->slack_ns;
    case PCTL_PERF_EVENTS_OFF:
        return perf_task_events_disable_all();
    case PCTL_PERF_EVENTS_ON:
        return perf_task_events_enable_all();
    case PCTL_SET_MCHECK_KILL_POLICY:
        // Arguments without a use in this option must be zero.
        if (c || d)
            return -EINVAL;
        return prctl_mcheck_policy_set(a, b);
    case PCTL_GET_MCHECK_KILL_POLICY:
        if (a || b || c || d)
            return -EINVAL;
        if (!(me->task_flags & PF_MCE_PROCESS))
            return 2;
        return (me->task_flags & PF_MCE_EARLY) ? 1 : 0;
    default:
        return -EINVAL;
    }
}

// Restart, halt and power-off.

extern "C" {
// Stays null where nothing can switch the machine off; sys_reboot then halts instead.
void (*pm_power_off)(void);
void (*power_off_prepare_hook)(void);
// Nonzero makes ctrl_alt_del_request restart the machine; zero makes it send SIGINT to cad_pid.
// sys_reboot switches between the two.
int C_A_D = 1;
}
EXPORT_KSYM(pm_power_off);
EXPORT_KSYM(power_off_prepare_hook);

extern "C" void restart_prepare(char *cmd) {
    // The notifiers run first, while the devices they may need still work. The state changes next,
    // then ordinary devices go down, and the system devices go last.
    blocking_notifier_call_chain(&reboot_chain, SYS_RESTART, cmd);
    system_state = SYSTEM_RESTART;
    devices_shutdown_all();
    sysdev_shutdown_all();
}

// Unlike restart_prepare, this leaves sysdev_shutdown_all to the caller, because kernel_power_off
// has to run its hook between the two device shutdowns.
extern "C" void shutdown_prepare(int state) {
    blocking_notifier_call_chain(&reboot_chain, state == SYSTEM_HALT ? SYS_HALT : SYS_POWER_OFF,
                                 nullptr);
    system_state = state;
    devices_shutdown_all();
}

extern "C" void kernel_restart(char *cmd) {
    restart_prepare(cmd);
    if (cmd)
        printk(KERN_EMERG "Restarting system with command '%s'.\n", cmd);
    else
        printk(KERN_EMERG "Restarting system.\n");
    machine_restart_and_spin(cmd);
}
EXPORT_KSYM_GPL(kernel_restart);

extern "C" void kernel_halt(void) {
    shutdown_prepare(SYSTEM_HALT);
    sysdev_shutdown_all();
    printk(KERN_EMERG "System halted.\n");
    machine_halt_and_spin();
}
EXPORT_KSYM_GPL(kernel_halt);

extern "C" void kernel_power_off(void) {
    shutdown_prepare(SYSTEM_POWER_OFF);
    if (power_off_prepare_hook)
        power_off_prepare_hook();
    sysdev_shutdown_all();
    printk(KERN_EMERG "Power down.\n");
    machine_power_off();
}
EXPORT_KSYM_GPL(kernel_power_off);

// Goes straight to the machine code, without the notifier chain, which may sleep, and without
// shutting devices down.
extern "C" void emergency_restart(void) { machine_restart_and_spin(nullptr); }
EXPORT_KSYM_GPL(emergency_restart);

// The orderly power-off runs this user program (kernel/poweroff_cmd).
extern "C" {
char poweroff_cmd[POWEROFF_CMD_LEN] = "/sbin/poweroff";
}

static void argv_cleanup(char **argv, char **envp) { argv_free(argv); }

static int poweroff_program_start(void) {
    int argc;
    // GFP_ATOMIC makes the allocation fail rather than sleep.
    char **argv = argv_split(GFP_ATOMIC, poweroff_cmd, &argc);
    if (!argv) {
        printk(KERN_WARNING "%s failed to allocate memory for \"%s\"\n", "orderly_poweroff",
               poweroff_cmd);
        return -ENOMEM;
    }
    // An empty command names no program.
    if (!argc) {
        // The argument vector belongs to this function until argv_cleanup is registered, so the
        // failure paths before that point must free it themselves.
        argv_free(argv);
        return -EINVAL;
    }
    // Static because the launch does not wait: the helper may read the environment after this
    // function has returned, when an array on the stack would be gone.
    static char *envp[] = { (char *)"HOME=/", (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin",
                            nullptr };
    subprocess_info *info = call_usermodehelper_setup(argv[0], argv, envp, GFP_ATOMIC);
    if (!info) {
        argv_free(argv);
        return -ENOMEM;
    }
    call_usermodehelper_setcleanup(info, argv_cleanup);
    // The result tells whether the launch was accepted, not whether the program then managed to
    // power the machine off.
    return call_usermodehelper_exec(info, UMH_NO_WAIT);
}

extern "C" int orderly_poweroff(bool force) {
    int ret = poweroff_program_start();
    // force takes effect only when the program could not be launched. The sync is merely queued,
    // and the power-off follows without waiting for it.
    if (ret && force) {
        printk(KERN_WARNING "Failed to start orderly shutdown: forcing the issue\n");
        emergency_sync_queue();
        kernel_power_off();
    }
    return ret;
}
EXPORT_KSYM_GPL(orderly_poweroff);

// The keyboard calls in interrupt context: the restart runs in the shared
// queue.
static void ctrl_alt_del_restart(work_item *w) { kernel_restart(nullptr); }
static DECLARE_WORK(ctrl_alt_del_work, ctrl_alt_del_restart);

extern "C" void ctrl_alt_del_request(void) {
    // The flag is read at each key press, so a change made through sys_reboot applies from the
    // next one.
    if (C_A_D)
        schedule_work(&ctrl_alt_del_work);
    else
        kill_pid(cad_pid, SIGINT, 1);
}

static bool reboot_magic_ok(unsigned magic1, unsigned magic2) {
    // The first number has one valid value and the second has four; a call with the wrong numbers
    // is turned away before its command is looked at.
    return magic1 == REBOOT_MAGIC1 &&
           (magic2 == REBOOT_MAGIC2 || magic2 == REBOOT_MAGIC2A || magic2 == REBOOT_MAGIC2B ||
            magic2 == REBOOT_MAGIC2C);
}

extern "C" long sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg) {
    // The privilege comes first, so an unprivileged caller gets -EPERM even when the magic numbers
    // are wrong.
    if (!capable(PRIV_REBOOT))
        return -EPERM;
    if (!reboot_magic_ok((unsigned)magic1, (unsigned)magic2))
        return -EINVAL;
    switch (cmd) {
    case REBOOT_CMD_RESTART:
        kernel_restart(nullptr);
    case REBOOT_CMD_CAD_ON:
        C_A_D = 1;
        return 0;
    case REBOOT_CMD_CAD_OFF:
        C_A_D = 0;
        return 0;
    case REBOOT_CMD_HALT:
        kernel_halt();
    case REBOOT_CMD_POWER_OFF:
        // A power-off request on a machine without a pm_power_off handler becomes a halt.
        if (pm_power_off)
            kernel_power_off();
        kernel_halt();
    case REBOOT_CMD_RESTART2: {
        char buf[256];
        // At most 255 characters are read, so n is 255 at the most and the terminating zero lands
        // inside the buffer. A longer command is cut there.
        long n = strncpy_from_user(buf, (const char *)arg, sizeof(buf) - 1);
        if (n < 0)
            return -EFAULT;
        buf[n] = 0;
        kernel_restart(buf);
    }
    case REBOOT_CMD_KEXEC:
        return kexec_start_loaded_kernel();
    default:
        return -EINVAL;
    }
}
