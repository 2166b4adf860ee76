// The credentials' record copy, in line in the fork (kernel/cred.cpp).
#pragma once

#include <xumel/cred.h>
#include <xumel/gfp.h>
#include <xumel/mutex.h>
#include <xumel/sched.h>
#include <xumel/slab_fast.h>
#include <xumel/user.h>

extern kmem_cache *cred_jar;

// The record moved by two load-multiples and two store-multiples of
// r20-r31 (48 bytes and 40). Those registers are the caller's to keep: its
// frame saves them with its own by one store-multiple, where a frame of the
// copy's own would also keep the caller's saves from being made one.
static inline void cred_record_copy(cred *to, const cred *from) {
    static_assert(sizeof(cred) == 88, "the moves cover 88 bytes");
    register cred *d asm("r9") = to;
    register const cred *s asm("r10") = from;
    asm volatile("lmw 20, 0(%1)\n\tstmw 20, 0(%0)\n\tlmw 22, 48(%1)\n\tstmw 22, 48(%0)"
                 :
                 : "b"(d), "b"(s)
                 : "memory", "r20", "r21", "r22", "r23", "r24", "r25", "r26", "r27", "r28",
                   "r29", "r30", "r31");
}

// A private copy of old, usage 1, holding its own references.
static inline cred *cred_dup(const cred *old, gfp_t gfp) {
    cred *n = (cred *)kmem_cache_alloc_fast(cred_jar, gfp);
    if (!n)
        return nullptr;
    cred_record_copy(n, old);
    atomic_set(&n->usage, 1);
    get_group_info(n->group_info);
    uid_account_get(n->user);
    return n;
}

// The child's credentials: a thread shares its creator's, a process gets a
// copy; in line in the fork, whose call cost more than its frame.
static __always_inline int cred_copy_for_fork_inline(task_struct *p, unsigned long clone_flags) {
    mutex_init_inline(&p->cred_guard_mutex);
    if (clone_flags & SPAWN_THREAD) {
        get_cred(p->own_cred);
        p->act_cred = get_cred(p->own_cred);
        atomic_inc(&p->own_cred->user->processes);
        return 0;
    }
    cred *n = cred_dup(current->act_cred, GFP_KERNEL); // prepare_creds
    if (!n)
        return -ENOMEM;
    if (clone_flags & SPAWN_NEW_USERNS) {
        put_cred(n);
        return -EINVAL; // no user namespaces
    }
    atomic_inc(&n->user->processes);
    // Nobody else sees it yet: its two references, objective and
    // subjective, are counted at once.
    atomic_set(&n->usage, 2);
    p->own_cred = p->act_cred = n;
    return 0;
}
