// Credentials: records are copied, edited and committed as a whole, never
// changed once committed, and freed after an RCU grace period so that
// readers that found one under RCU can go on using it.
#include <asm/leaf_branch.h>
#include <xumel/binfmts.h>
#include <xumel/bug.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/slab_fast.h>
#include <xumel/string.h>
#include <xumel/user.h>
#include "cred_internal.h"
#include "kernel_internal.h"

extern "C" {
const kernel_cap_t __cap_empty_set = { { 0, 0 } };
const kernel_cap_t __cap_init_eff_set = { { 0xFFFFFEFFu, 0xFFFFFFFFu } };

group_info init_groups = { .usage = ATOMIC_INIT(2), .ngroups = 0, .nblocks = 0 };

// Task 0's, copied for kernel helpers: everything but PRIV_SET_PRIVS.
cred init_cred = {
    .usage = ATOMIC_INIT(4),
    .securebits = 0,
    .cap_inheritable = { { 0, 0 } },
    .cap_permitted = { { ~0u, ~0u } },
    .cap_effective = { { 0xFFFFFEFFu, 0xFFFFFFFFu } },
    .cap_bset = { { 0xFFFFFEFFu, 0xFFFFFFFFu } },
    .user = &root_user,
    .group_info = &init_groups,
};
}
EXPORT_KSYM(__cap_empty_set);
EXPORT_KSYM(__cap_init_eff_set);
EXPORT_KSYM(init_groups);

kmem_cache *cred_jar;

static void put_cred_rcu(rcu_head *rcu) {
    cred *c = container_of(rcu, cred, rcu);
    if (atomic_read(&c->usage) != 0)
        panic("CRED: put_cred_rcu() sees %p with usage %d\n", c, atomic_read(&c->usage));
    put_group_info(c->group_info);
    uid_account_put_inline(c->user);
    kmem_cache_free_fast(cred_jar, c);
}

extern "C" void __put_cred(cred *c) {
    BUG_ON(atomic_read(&c->usage) != 0);
    BUG_ON(c == current->own_cred);
    BUG_ON(c == current->act_cred);
    call_rcu(&c->rcu, put_cred_rcu);
}
EXPORT_KSYM(__put_cred);

extern "C" cred *prepare_creds(void) { return cred_dup(current->act_cred, GFP_KERNEL); }
EXPORT_KSYM(prepare_creds);

extern "C" cred *cred_prepare_for_exec(void) { return prepare_creds(); }

extern "C" cred *prepare_kernel_cred(task_struct *daemon) {
    const cred *old = daemon ? task_cred_get_ref(daemon) : get_cred(&init_cred);
    cred *n = cred_dup(old, GFP_KERNEL);
    put_cred(old);
    return n;
}
EXPORT_KSYM(prepare_kernel_cred);

extern "C" cred *usermode_helper_cred(void) {
    cred *n = cred_dup(&init_cred, GFP_ATOMIC);
    if (n)
        BUG_ON(atomic_read(&n->usage) != 1);
    return n;
}

extern "C" int commit_creds(cred *n) {
    task_struct *task = current;
    const cred *old = task->own_cred;

    BUG_ON(task->act_cred != old);
    BUG_ON(atomic_read(&n->usage) < 1);
    get_cred(n); // objective and subjective

    if (old->euid != n->euid || old->egid != n->egid || old->fsuid != n->fsuid ||
        old->fsgid != n->fsgid || !cap_issubset(n->cap_permitted, old->cap_permitted)) {
        if (task->addr_space)
            mm_set_dumpable(task->addr_space, suid_dumpable);
        task->parent_death_signal = 0;
        __atomic_thread_fence(__ATOMIC_RELEASE);
    }

    // The new user counts the process before the switch, the old one
    // after it, so the process is never counted by nobody.
    if (n->user != old->user)
        atomic_inc(&n->user->processes);
    rcu_assign_pointer(task->own_cred, n);
    rcu_assign_pointer(task->act_cred, n);
    if (n->user != old->user)
        atomic_dec(&old->user->processes);

    put_cred(old);
    put_cred(old);
    return 0;
}
EXPORT_KSYM(commit_creds);

extern "C" void abort_creds(cred *n) {
    BUG_ON(atomic_read(&n->usage) < 1);
    put_cred(n);
}
EXPORT_KSYM(abort_creds);

extern "C" const cred *override_creds(const cred *n) {
    const cred *old = current->act_cred;
    rcu_assign_pointer(current->act_cred, get_cred(n));
    return old;
}
EXPORT_KSYM(override_creds);

extern "C" void revert_creds(const cred *old) {
    const cred *over = current->act_cred;
    rcu_assign_pointer(current->act_cred, old);
    put_cred(over);
}
EXPORT_KSYM(revert_creds);

// A record whose count already reached 0 is on its way out: read the
// pointer again until the task shows its replacement.
extern "C" const cred *task_cred_get_ref(task_struct *t) {
    const cred *c;
    rcu_read_lock();
    do {
        c = __task_cred(t);
        BUG_ON(!c);
    } while (!atomic_inc_not_zero(&const_cast<cred *>(c)->usage));
    rcu_read_unlock();
    return c;
}
EXPORT_KSYM(task_cred_get_ref);

extern "C" int cred_copy_for_fork(task_struct *p, unsigned long clone_flags) {
    return cred_copy_for_fork_inline(p, clone_flags);
}

// Two records, or a keyring's swap to drop too: each reference on its own.
extern "C" __noinline void cred_release_each(cred *own, const cred *act, const cred *swap) {
    put_cred(own);
    put_cred(act);
    if (swap)
        put_cred(swap);
}

// A leaf with no frame for the usual case, one record holding both
// references and no keyring's swap: they go in one drop, and the record's
// free after the grace period is queued by a branch. Anything else goes
// on by one.
extern "C" __noinline void cred_release_on_exit(task_struct *t) {
    cred *own = const_cast<cred *>(t->own_cred);
    const cred *act = t->act_cred;
    const cred *swap = t->keyring_swap;
    t->own_cred = nullptr;
    t->act_cred = nullptr;
    t->keyring_swap = nullptr;
    if (unlikely(own != act || swap))
        LEAF_BRANCH3(cred_release_each, own, act, swap);
    if (atomic_sub_return(2, &own->usage) != 0)
        return;
    BUG_ON(own == current->own_cred);
    BUG_ON(own == current->act_cred);
    LEAF_BRANCH2(call_rcu, &own->rcu, put_cred_rcu);
}

// No security module: there is nothing to override.
extern "C" int set_security_override(cred *n, u32 secid) { return 0; }
EXPORT_KSYM(set_security_override);

extern "C" int set_security_override_from_ctx(cred *n, const char *secctx) { return -EOPNOTSUPP; }
EXPORT_KSYM(set_security_override_from_ctx);

extern "C" __init void cred_cache_init(void) {
    cred_jar = kmem_cache_create("cred_jar", sizeof(cred), 0, CACHE_HWCACHE_ALIGN | CACHE_PANIC,
                                 nullptr);
}
