// The capability policy: the fixed rules the kernel consults at its
// decision points. There are no file capabilities and no other security
// module.
#include <asm/leaf_branch.h>
#include <xumel/binfmts.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/mm.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include "security_internal.h"

// Prctl options the policy answers.
enum : int {
    PR_GET_KEEPCAPS = 7,
    PR_SET_KEEPCAPS = 8,
    PR_CAPBSET_READ = 23,
};

extern "C" int cap_check_effective(task_struct *t, const cred *c, int cap, int audit) {
    return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
}
EXPORT_KSYM(cap_check_effective);

extern "C" int cap_ptrace_access_check(task_struct *child, unsigned int mode) {
    int ret = 0;
    rcu_read_lock();
    if (!cap_issubset(__task_cred(child)->cap_permitted, current_cred()->cap_permitted) &&
        !capable(PRIV_TRACE_ANY))
        ret = -EPERM;
    rcu_read_unlock();
    return ret;
}

extern "C" int cap_ptrace_traceme_check(task_struct *parent) {
    int ret = 0;
    rcu_read_lock();
    const cred *pc = __task_cred(parent);
    if (!cap_issubset(current_cred()->cap_permitted, pc->cap_permitted) &&
        !cap_raised(pc->cap_effective, PRIV_TRACE_ANY))
        ret = -EPERM;
    rcu_read_unlock();
    return ret;
}

extern "C" int cap_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
                          kernel_cap_t *permitted) {
    rcu_read_lock();
    const cred *c = __task_cred(target);
    *effective = c->cap_effective;
    *inheritable = c->cap_inheritable;
    *permitted = c->cap_permitted;
    rcu_read_unlock();
    return 0;
}

extern "C" int cap_capset(cred *n, const cred *old, const kernel_cap_t *effective,
                          const kernel_cap_t *inheritable, const kernel_cap_t *permitted) {
    if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
        return -EPERM;
    if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
        return -EPERM;
    if (!cap_issubset(*permitted, old->cap_permitted))
        return -EPERM;
    if (!cap_issubset(*effective, *permitted))
        return -EPERM;
    n->cap_effective = *effective;
    n->cap_inheritable = *inheritable;
    n->cap_permitted = *permitted;
    return 0;
}

extern "C" int cap_bprm_set_creds_unsafe(binprm *bprm);

// The new sets and ids, worked out in locals and stored once at the end:
// the stores into the new record do not reload the old one's fields. The
// leaf's form refuses, before any store, an unsafe exec that would gain
// privileges, whose capability tests the full form makes.
template <bool Leaf> static __always_inline bool bprm_creds_set(binprm *bprm) {
    const cred *old = current_cred();
    cred *n = bprm->new_cred;
    const kernel_cap_t old_permitted = old->cap_permitted;
    kernel_cap_t permitted = { { 0, 0 } };
    int effective = 0;
    uid_t euid = n->euid;
    gid_t egid = n->egid;
    if (!(old->securebits & SECURE_NOROOT)) {
        if (euid == 0 || n->uid == 0)
            permitted = cap_combine(old->cap_inheritable, old->cap_bset);
        effective = euid == 0;
    }
    const bool gains = !cap_issubset(permitted, old_permitted);

    // A traced or shared exec does not gain privileges, unless only a
    // tracer that may trace anything watches it.
    if ((euid != old->uid || egid != old->gid || gains) &&
        (bprm->unsafe_bits & ~LSM_UNSAFE_PTRACE_CAP)) {
        if constexpr (Leaf) {
            return false;
        } else {
            if (!capable(PRIV_SET_UID)) {
                euid = n->uid;
                egid = n->gid;
            }
            if (!capable(PRIV_SET_PRIVS))
                permitted = cap_intersect(permitted, old_permitted);
        }
    }

    if (gains)
        bprm->persona_clear |= PER_CLEAR_ON_SETID;
    bprm->cap_effective = effective;
    n->cap_permitted = permitted;
    n->euid = n->suid = n->fsuid = euid;
    n->egid = n->sgid = n->fsgid = egid;

    // Process 1 keeps its effective set.
    if (current->task_id != 1)
        n->cap_effective = effective ? permitted : kernel_cap_t{ { 0, 0 } };
    n->securebits &= ~SECURE_KEEP_CAPS;
    return true;
}

extern "C" int cap_bprm_set_creds_unsafe(binprm *bprm) {
    bprm_creds_set<false>(bprm);
    return 0;
}

// A leaf with no frame; an unsafe exec that would gain privileges goes on
// to cap_bprm_set_creds_unsafe by a branch with the argument in place.
extern "C" __noinline int cap_bprm_set_creds(binprm *bprm) {
    if (!bprm_creds_set<true>(bprm))
        LEAF_BRANCH1(cap_bprm_set_creds_unsafe, bprm);
    return 0;
}

extern "C" bool cap_bprm_secureexec(binprm *bprm) {
    const cred *c = current_cred();
    if (c->uid != 0 && (bprm->cap_effective || !cap_isclear(c->cap_permitted)))
        return true;
    return c->euid != c->uid || c->egid != c->gid;
}

extern "C" int cap_task_fix_setuid(cred *n, const cred *old, int kind) {
    switch (kind) {
    case LSM_SETID_ID:
    case LSM_SETID_RE:
    case LSM_SETID_RES:
        if (old->securebits & SECURE_NO_SETUID_FIXUP)
            return 0;
        if ((old->uid == 0 || old->euid == 0 || old->suid == 0) &&
            (n->uid != 0 && n->euid != 0 && n->suid != 0) &&
            !(old->securebits & SECURE_KEEP_CAPS)) {
            n->cap_permitted = __cap_empty_set;
            n->cap_effective = __cap_empty_set;
        }
        if (old->euid == 0 && n->euid != 0)
            n->cap_effective = __cap_empty_set;
        if (old->euid != 0 && n->euid == 0)
            n->cap_effective = n->cap_permitted;
        return 0;
    case LSM_SETID_FS:
        if (old->securebits & SECURE_NO_SETUID_FIXUP)
            return 0;
        if (old->fsuid == 0 && n->fsuid != 0)
            n->cap_effective = cap_drop(n->cap_effective, cap_fs_set());
        if (old->fsuid != 0 && n->fsuid == 0)
            n->cap_effective =
                cap_combine(n->cap_effective, cap_intersect(n->cap_permitted, cap_fs_set()));
        return 0;
    default:
        return -EINVAL;
    }
}

// "security.capability" is protected but never read.
static int cap_xattr_check(const char *name) {
    if (!strcmp(name, "security.capability"))
        return capable(PRIV_SET_FILE_PRIVS) ? 0 : -EPERM;
    if (!strncmp(name, "security.", 9) && !capable(PRIV_ADMIN))
        return -EPERM;
    return 0;
}

extern "C" int cap_setxattr_check(dentry *d, const char *name, const void *value, size_t size,
                                  int flags) {
    return cap_xattr_check(name);
}

extern "C" int cap_removexattr_check(dentry *d, const char *name) { return cap_xattr_check(name); }

// Without file capabilities there is nothing to clear on a write.
extern "C" int cap_inode_needs_priv_clear(dentry *d) { return 0; }
extern "C" int cap_inode_clear_priv(dentry *d) { return 0; }

extern "C" int cap_mmap_low_address_check(file *f, unsigned long reqprot, unsigned long prot,
                                          unsigned long flags, unsigned long addr,
                                          unsigned long addr_only) {
    if (addr >= mmap_min_addr)
        return 0;
    if (!cap_raised(current_cred()->cap_effective, PRIV_RAW_IO))
        return -EPERM;
    current->task_flags |= PF_SUPERPRIV;
    return 0;
}

extern "C" int cap_vm_enough_memory_check(mm_struct *mm, long pages) {
    int admin = cap_raised(current_cred()->cap_effective, PRIV_ADMIN);
    return vm_commit_check(mm, pages, admin);
}

// Reading everything and asking for the size are open to all; the other
// log actions need system administration.
extern "C" int cap_syslog_check(int type) {
    if (type == 3 || type == 10)
        return 0;
    return capable(PRIV_ADMIN) ? 0 : -EPERM;
}

extern "C" int cap_settime_check(timespec *ts, timezone *tz) {
    return capable(PRIV_SET_TIME) ? 0 : -EPERM;
}

// -ENOSYS: not a capability option; the caller handles it.
extern "C" int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3,
                              unsigned long arg4, unsigned long arg5) {
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    int ret;
    switch (option) {
    case PR_CAPBSET_READ:
        ret = arg2 > CAP_LAST_CAP ? -EINVAL : cap_raised(n->cap_bset, (int)arg2);
        break;
    case PR_GET_KEEPCAPS:
        ret = !!(n->securebits & SECURE_KEEP_CAPS);
        break;
    case PR_SET_KEEPCAPS:
        if (arg2 > 1) {
            ret = -EINVAL;
            break;
        }
        if (n->securebits & SECURE_KEEP_CAPS_LOCKED) {
            ret = -EPERM;
            break;
        }
        if (arg2)
            n->securebits |= SECURE_KEEP_CAPS;
        else
            n->securebits &= ~SECURE_KEEP_CAPS;
        return commit_creds(n);
    default:
        ret = -ENOSYS;
        break;
    }
    abort_creds(n);
    return ret;
}

// Scheduling policy, affinity, nice and I/O priority changes need nothing
// beyond what their callers check.
extern "C" int cap_task_setscheduler(task_struct *p, int policy, void *param) { return 0; }
extern "C" int cap_task_setnice(task_struct *p, int nice) { return 0; }
extern "C" int cap_task_ioprio_check(task_struct *p) { return 0; }
