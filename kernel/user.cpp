// Per-user records: one per uid, shared by every credentials record of that
// uid, found through the user namespace's 256-bucket hash.
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/init.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/user.h>
#include "kernel_internal.h"

extern "C" {
// This record and root_user point at each other, and bucket 0 already holds root's node, so a
// lookup of uid 0 works even before uid_cache_init has run.
user_namespace init_user_ns = {
    .ref_count = ATOMIC_INIT(2),
    .uidhash_table = { { &root_user.uidhash_node } },
    .creator = &root_user,
};

// The node's back pointer names the first field of bucket 0, the other half of the link made in
// init_user_ns; unlinking writes through it.
uid_account root_user = {
    .ref_count = ATOMIC_INIT(2),
    .processes = ATOMIC_INIT(1),
    .uidhash_node = { nullptr, &init_user_ns.uidhash_table[0].first },
    .uid = 0,
    .user_ns = &init_user_ns,
};
}
EXPORT_KSYM_GPL(init_user_ns);

static kmem_cache *uid_cachep;
// All buckets; interrupts off, since the last put may come from any context.
static DEFINE_SPINLOCK(uidhash_lock);

// The second byte of the uid is folded into the first: uid 1000 gives 1000 + 3 = 1003, and masked
// with 255 that is bucket 235.
static inline hlist_head *uidhashentry(user_namespace *ns, uid_t uid) {
    return &ns->uidhash_table[(uid + (uid >> 8)) & (UIDHASH_SZ - 1)];
}

// Called with uidhash_lock held. The reference is taken before the lock is released, so the record
// found cannot be freed in between; the caller owes one uid_account_put.
static uid_account *uid_hash_find(uid_t uid, hlist_head *hashent) {
    uid_account *up;
    hlist_for_each_entry(up, hashent, uidhash_node) {
        if (up->uid == uid) {
            atomic_inc(&up->ref_count);
            return up;
        }
    }
    return nullptr;
}

extern "C" uid_account *uid_account_find(uid_t uid) {
    irq_spin_guard g(&uidhash_lock);
    return uid_hash_find(uid, uidhashentry(&init_user_ns, uid));
}

// The decrement to zero happens under the lock, so a lookup never finds a
// record on its way out.
extern "C" void uid_account_put(uid_account *up) {
    if (!up)
        return;
    unsigned long flags;
    // Interrupts are turned off by hand because the decrement below takes the lock without doing
    // so itself. It returns false with the lock not held, leaving just the interrupt state to
    // restore.
    local_irq_save(flags);
    if (!_atomic_dec_and_lock(&up->ref_count, &uidhash_lock)) {
        local_irq_restore(flags);
        return;
    }
    // Still under the lock taken with the final decrement: once unlinked, no lookup can reach the
    // record, and it can be freed after the unlock.
    hlist_del_init(&up->uidhash_node);
    spin_unlock(&uidhash_lock);
    local_irq_restore(flags);
    WARN_ON(up == &root_user);
    kmem_cache_free(uid_cachep, up);
}
EXPORT_KSYM_GPL(uid_account_put);

extern "C" uid_account *uid_account_get_or_create(user_namespace *ns, uid_t uid) {
    hlist_head *hashent = uidhashentry(ns, uid);
    uid_account *up;
    {
        irq_spin_guard g(&uidhash_lock);
        up = uid_hash_find(uid, hashent);
    }
    if (up)
        return up;

    // GFP_KERNEL may sleep, so the allocation is made with the lock released and interrupts on.
    uid_account *n = (uid_account *)kmem_cache_alloc(uid_cachep, GFP_KERNEL | __GFP_ZERO);
    if (!n)
        return nullptr;
    n->uid = uid;
    atomic_set(&n->ref_count, 1);
    n->user_ns = &init_user_ns;

    irq_spin_guard g(&uidhash_lock);
    // Another caller may have added the same uid during the allocation. The search is repeated
    // under the lock that also covers the insertion, which keeps one record per uid; the loser
    // frees its own and returns the winner's with a reference taken.
    up = uid_hash_find(uid, hashent);
    if (up) {
        kmem_cache_free(uid_cachep, n);
        return up;
    }
    hlist_add_head(&n->uidhash_node, hashent);
    return n;
}

// No per-user directories under /sys/kernel.
extern "C" int uid_accounts_sysfs_init(void) { return 0; }

extern "C" int uid_account_switch_allowed(uid_account *up, task_struct *t) { return 1; }

extern "C" __init void uid_cache_init(void) {
    // CACHE_PANIC stops the boot when the cache cannot be made, so no result is tested.
    uid_cachep = kmem_cache_create("uid_cache", sizeof(uid_account), 0,
                                   CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
    // Emptying the buckets also drops root's static link, so root_user is added again below, to
    // the same bucket 0.
    for (int n = 0; n < UIDHASH_SZ; n++)
        INIT_HLIST_HEAD(&init_user_ns.uidhash_table[n]);
    irq_spin_guard g(&uidhash_lock);
    hlist_add_head(&root_user.uidhash_node, uidhashentry(&init_user_ns, 0));
}

static int __init uid_cache_initcall(void) {
    uid_cache_init();
    return 0;
}
core_initcall(uid_cache_initcall);
