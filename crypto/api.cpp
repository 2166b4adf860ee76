// The algorithm registry: the one list of algorithms and larvals, lookup by
// name, type and mask, larvals for what is being loaded or tested, and the
// creation and destruction of transforms.
#include "crypto_internal.h"

#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/kmod.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>

extern "C" {
// Holds registered algorithms and larvals alike. Readers and writers take crypto_alg_sem, and a
// reader that keeps an entry after unlocking needs a reference from crypto_mod_get.
LIST_HEAD(crypto_alg_list);
DECLARE_ANON_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);
unsigned int crypto_fail_countdown;
}
EXPORT_KSYM_GPL(crypto_alg_list);
EXPORT_KSYM_GPL(crypto_alg_sem);
EXPORT_KSYM_GPL(crypto_chain);

// A larval waits this long for its adult.
static constexpr long crypto_larval_timeout = 60 * HZ;

// The module is pinned first, so that the algorithm's code cannot be unloaded while the reference
// exists. Null means that the module is no longer available.
extern "C" crypto_alg *crypto_mod_get(crypto_alg *alg) {
    if (!try_module_get(alg->cra_module))
        return nullptr;
    return crypto_alg_get(alg);
}
EXPORT_KSYM_GPL(crypto_mod_get);

extern "C" void crypto_mod_put(crypto_alg *alg) {
    // Read before the put, which may free alg. The module is released last, because the
    // algorithm's destroy hook may live in it.
    module *mod = alg->cra_module;
    crypto_alg_put(alg);
    module_put(mod);
}
EXPORT_KSYM_GPL(crypto_mod_put);

// The best match; caller holds crypto_alg_sem.
extern "C" crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask) {
    crypto_alg *q, *alg = nullptr;
    // One below the larvals' -1, so that a larval can still be chosen when nothing better is
    // listed.
    int best = -2;

    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (crypto_is_moribund(q))
            continue;
        // An entry fits if it agrees with type in all the bits of mask; differences elsewhere are
        // ignored.
        if ((q->cra_flags ^ type) & mask)
            continue;
        // A larval made by a lookup answers only requests with the very same mask, since another
        // mask may call for a different algorithm.
        if (crypto_is_larval(q) && !crypto_is_test_larval((crypto_larval_entry *)q) &&
            ((crypto_larval_entry *)q)->mask != mask)
            continue;
        bool exact = !strcmp(q->cra_driver_name, name);
        bool fuzzy = !strcmp(q->cra_name, name);
        // A driver name wins at once, whatever its priority. Among general names the highest
        // priority wins, and on a tie the one met first, which is the latest registered because
        // entries are added at the front.
        if (!exact && !(fuzzy && q->cra_priority > best))
            continue;
        if (unlikely(!crypto_mod_get(q)))
            continue;
        // Updated only after the reference is gained, so an algorithm whose module is going away
        // does not shut out a weaker one that is usable.
        best = q->cra_priority;
        if (alg)
            crypto_mod_put(alg);
        alg = q;
        if (exact)
            break;
    }
    return alg;
}

extern "C" crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask) {
    anon_down_read(&crypto_alg_sem);
    crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
    anon_up_read(&crypto_alg_sem);
    return alg;
}

static void crypto_larval_release(crypto_alg *alg) {
    crypto_larval_entry *larval = (crypto_larval_entry *)alg;
    BUG_ON(!crypto_is_larval(alg));
    if (larval->adult)
        crypto_mod_put(larval->adult);
    kfree(larval);
}

// The reference count is left at zero: callers set it to match the references they hand out.
extern "C" crypto_larval_entry *crypto_larval_alloc(const char *name, u32 type, u32 mask) {
    crypto_larval_entry *larval = (crypto_larval_entry *)kzalloc(sizeof(*larval), GFP_KERNEL);
    if (!larval)
        return (crypto_larval_entry *)ERR_PTR(-ENOMEM);
    larval->mask = mask;
    larval->alg.cra_flags = CRYPTO_ALG_LARVAL | type;
    larval->alg.cra_priority = -1;
    larval->alg.cra_destroy = crypto_larval_release;
    INIT_LIST_HEAD(&larval->alg.cra_users);
    strlcpy(larval->alg.cra_name, name, CRYPTO_MAX_ALG_NAME);
    init_completion(&larval->done);
    return larval;
}
EXPORT_KSYM_GPL(crypto_larval_alloc);

// Unlinks the larval, wakes whoever still waits on it and drops the list's reference. Waiters hold
// references of their own, so the larval outlives this call until the last has read the result.
extern "C" void crypto_larval_kill(crypto_alg *alg) {
    crypto_larval_entry *larval = (crypto_larval_entry *)alg;
    anon_down_write(&crypto_alg_sem);
    list_del(&alg->cra_list);
    anon_up_write(&crypto_alg_sem);
    complete_all(&larval->done);
    crypto_alg_put(alg);
}
EXPORT_KSYM_GPL(crypto_larval_kill);

// Waits for the larval's adult; the caller's reference on the larval goes.
static crypto_alg *crypto_larval_await(crypto_alg *alg) {
    crypto_larval_entry *larval = (crypto_larval_entry *)alg;
    long timeout = wait_for_completion_interruptible_timeout(&larval->done, crypto_larval_timeout);

    // The outcomes are a signal, a timeout, a larval completed without an adult and, for a test
    // larval, an adult lacking the tested bit because its test failed. Only an adult that passes
    // all of these is returned, with its own reference.
    alg = larval->adult;
    if (timeout < 0)
        alg = (crypto_alg *)ERR_PTR(-EINTR);
    else if (!timeout)
        alg = (crypto_alg *)ERR_PTR(-ETIMEDOUT);
    else if (!alg)
        alg = (crypto_alg *)ERR_PTR(-ENOENT);
    else if (crypto_is_test_larval(larval) && !(alg->cra_flags & CRYPTO_ALG_TESTED))
        alg = (crypto_alg *)ERR_PTR(-EAGAIN);
    else if (!crypto_mod_get(alg))
        alg = (crypto_alg *)ERR_PTR(-EAGAIN);
    // Comes last because adult is read from the larval, and this put may free it.
    crypto_mod_put(&larval->alg);
    return alg;
}

static crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask) {
    crypto_larval_entry *larval = crypto_larval_alloc(name, type, mask);
    if (IS_ERR(larval))
        return (crypto_alg *)larval;
    // One reference is for the list, dropped by crypto_larval_kill, and one for the caller,
    // dropped by crypto_larval_await or crypto_mod_put.
    atomic_set(&larval->alg.cra_refcnt, 2);

    anon_down_write(&crypto_alg_sem);
    // Looked up again under the write lock, since a match may have been listed after the caller's
    // own search.
    crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
    if (!alg) {
        alg = &larval->alg;
        list_add(&alg->cra_list, &crypto_alg_list);
    }
    anon_up_write(&crypto_alg_sem);

    if (alg != &larval->alg)
        kfree(larval);
    return alg;
}

// Returns a matching algorithm, waits for one that is pending, or lists a new larval for the name
// and returns that.
extern "C" crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask) {
    if (!name)
        return (crypto_alg *)ERR_PTR(-ENOENT);
    // Larval and dead bits must not take part in the match, or pending entries could be ruled out
    // by their own flag.
    mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
    type &= mask;

    crypto_alg *alg = crypto_alg_lookup(name, type, mask);
    if (!alg) {
        __request_module(true, "%s", name);
        // The second request is skipped for callers that refuse algorithms needing a fallback,
        // that is with the bit set in mask and clear in type.
        if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK))
            __request_module(true, "%s-all", name);
        alg = crypto_alg_lookup(name, type, mask);
    }
    if (alg)
        return crypto_is_larval(alg) ? crypto_larval_await(alg) : alg;
    return crypto_larval_add(name, type, mask);
}
EXPORT_KSYM_GPL(crypto_larval_lookup);

// Completes the larval without giving it an adult, which crypto_larval_await reports as -ENOENT.
extern "C" void crypto_larval_error(const char *name, u32 type, u32 mask) {
    crypto_alg *alg = crypto_alg_lookup(name, type, mask);
    if (!alg)
        return;
    if (crypto_is_larval(alg))
        complete_all(&((crypto_larval_entry *)alg)->done);
    crypto_mod_put(alg);
}
EXPORT_KSYM_GPL(crypto_larval_error);

extern "C" int crypto_probing_notify(unsigned long val, void *v) {
    int ok = blocking_notifier_call_chain(&crypto_chain, val, v);
    // NOTIFY_DONE means that no listener handled the message. The manager may not be loaded yet,
    // so it is requested and the chain is called once more.
    if (ok == NOTIFY_DONE) {
        __request_module(true, "cryptomgr");
        ok = blocking_notifier_call_chain(&crypto_chain, val, v);
    }
    return ok;
}
EXPORT_KSYM_GPL(crypto_probing_notify);

extern "C" crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask) {
    // Only tested algorithms, unless the caller asks about the bit.
    if (!((type | mask) & CRYPTO_ALG_TESTED)) {
        type |= CRYPTO_ALG_TESTED;
        mask |= CRYPTO_ALG_TESTED;
    }
    crypto_alg *larval = crypto_larval_lookup(name, type, mask);
    if (IS_ERR(larval) || !crypto_is_larval(larval))
        return larval;

    crypto_alg *alg;
    // NOTIFY_STOP means that a probe thread is at work. Otherwise nobody will complete the larval,
    // and waiting would only run into the timeout.
    if (crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval) == NOTIFY_STOP) {
        alg = crypto_larval_await(larval);
    } else {
        crypto_mod_put(larval);
        alg = (crypto_alg *)ERR_PTR(-ENOENT);
    }
    // The list's reference has kept the larval valid after the caller's was dropped above; this
    // call gives it up.
    crypto_larval_kill(larval);
    return alg;
}
EXPORT_KSYM_GPL(crypto_alg_mod_lookup);

// Flags are changed under the write lock, so this update cannot be lost against another one on the
// same word.
extern "C" void crypto_shoot_alg(crypto_alg *alg) {
    anon_down_write(&crypto_alg_sem);
    alg->cra_flags |= CRYPTO_ALG_DYING;
    anon_up_write(&crypto_alg_sem);
}
EXPORT_KSYM_GPL(crypto_shoot_alg);

extern "C" crypto_alg *crypto_find_alg(const char *name, const crypto_type_table *frontend,
                                       u32 type, u32 mask) {
    crypto_alg *(*lookup)(const char *, u32, u32) = crypto_alg_mod_lookup;
    if (frontend) {
        // The frontend first clears the caller's bits that it does not let through, then imposes
        // its own type and the mask bits that go with it.
        type &= frontend->maskclear;
        type |= frontend->type;
        mask &= frontend->maskclear;
        mask |= frontend->maskset;
        if (frontend->lookup)
            lookup = frontend->lookup;
    }
    return lookup(name, type, mask);
}
EXPORT_KSYM_GPL(crypto_find_alg);

// The lookup may load modules or build an instance, so this can sleep. The answer may be out of
// date once the reference is dropped.
extern "C" int crypto_has_alg(const char *name, u32 type, u32 mask) {
    crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}
EXPORT_KSYM_GPL(crypto_has_alg);

static unsigned int crypto_ctxsize(crypto_alg *alg, u32 type, u32 mask) {
    const crypto_type_table *t = alg->cra_type;
    // Slack for aligning the context beyond what the allocation gives. With a mask of 15 and a
    // context alignment of 8 it is 15 & ~7 = 8 bytes, with a mask of 7 it is 0.
    unsigned int len = alg->cra_alignmask & ~(crypto_tfm_ctx_alignment() - 1);
    if (t)
        return len + t->ctxsize(alg, type, mask);
    switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
    case CRYPTO_ALG_TYPE_CIPHER:
    case CRYPTO_ALG_TYPE_COMPRESS:
        return len + alg->cra_ctxsize;
    default:
        BUG();
    }
}

static int crypto_bind(crypto_tfm *tfm, u32 type, u32 mask) {
    const crypto_type_table *t = tfm->__crt_alg->cra_type;
    if (t)
        return t->init(tfm, type, mask);
    switch (crypto_tfm_alg_type(tfm)) {
    case CRYPTO_ALG_TYPE_CIPHER:
        return crypto_cipher_bind(tfm);
    case CRYPTO_ALG_TYPE_COMPRESS:
        return crypto_compress_bind(tfm);
    default:
        BUG();
    }
}

static void crypto_unbind(crypto_tfm *tfm) {
    if (tfm->__crt_alg->cra_type && tfm->exit)
        tfm->exit(tfm);
}

// Steps shared by both allocation paths once the handle is bound (or its
// binding failed): the algorithm's init hook, or the unwinding.
static int crypto_tfm_finish(crypto_tfm *tfm, int err) {
    crypto_alg *alg = tfm->__crt_alg;
    // A transform whose binding installed its own exit hook skips cra_init; crypto_destroy_tfm
    // skips cra_exit by the same test, which keeps the two paired.
    if (!err && !tfm->exit && alg->cra_init) {
        err = alg->cra_init(tfm);
        if (err)
            crypto_unbind(tfm);
    }
    // -EAGAIN says that something beneath this algorithm has gone. Marking it as dying lets the
    // retry in crypto_alloc_base or crypto_alloc_tfm look for another.
    if (err == -EAGAIN)
        crypto_shoot_alg(alg);
    return err;
}

// The transform keeps the caller's reference on alg. On error the reference remains with the
// caller, who must drop it.
extern "C" crypto_tfm *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask) {
    unsigned int len = sizeof(crypto_tfm) + crypto_ctxsize(alg, type, mask);
    crypto_tfm *tfm = (crypto_tfm *)kzalloc(len, GFP_KERNEL);
    if (!tfm)
        return (crypto_tfm *)ERR_PTR(-ENOMEM);
    tfm->__crt_alg = alg;
    int err = crypto_tfm_finish(tfm, crypto_bind(tfm, type, mask));
    if (err) {
        kfree(tfm);
        return (crypto_tfm *)ERR_PTR(err);
    }
    return tfm;
}
EXPORT_KSYM_GPL(__crypto_alloc_tfm);

// The frontend's own structure comes first, tfmsize bytes long, then the crypto_tfm and its
// context. The start of the block is returned, so crypto_destroy_tfm needs both pointers.
extern "C" void *crypto_create_tfm(crypto_alg *alg, const crypto_type_table *frontend) {
    unsigned int head = frontend->tfmsize;
    unsigned int total = head + sizeof(crypto_tfm) + frontend->extsize(alg);
    char *mem = (char *)kzalloc(total, GFP_KERNEL);
    if (!mem)
        return ERR_PTR(-ENOMEM);
    crypto_tfm *tfm = (crypto_tfm *)(mem + head);
    tfm->__crt_alg = alg;
    int err = crypto_tfm_finish(tfm, frontend->init_tfm(tfm));
    if (err) {
        kfree(mem);
        return ERR_PTR(err);
    }
    return mem;
}
EXPORT_KSYM_GPL(crypto_create_tfm);

extern "C" crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask) {
    for (;;) {
        crypto_alg *alg = crypto_alg_mod_lookup(alg_name, type, mask);
        if (IS_ERR(alg))
            return (crypto_tfm *)alg;
        crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
        if (!IS_ERR(tfm))
            return tfm;
        crypto_mod_put(alg);
        long err = PTR_ERR(tfm);
        if (err != -EAGAIN)
            return tfm;
        // Ends the retries for a task that has a signal pending, which could otherwise loop for as
        // long as creation asks for another attempt.
        if (signal_pending(current))
            return (crypto_tfm *)ERR_PTR(-EINTR);
    }
}
EXPORT_KSYM_GPL(crypto_alloc_base);

extern "C" void *crypto_alloc_tfm(const char *alg_name, const crypto_type_table *frontend,
                                  u32 type, u32 mask) {
    for (;;) {
        crypto_alg *alg = crypto_find_alg(alg_name, frontend, type, mask);
        if (IS_ERR(alg))
            return alg;
        void *tfm = crypto_create_tfm(alg, frontend);
        if (!IS_ERR(tfm))
            return tfm;
        crypto_mod_put(alg);
        if (PTR_ERR(tfm) != -EAGAIN)
            return tfm;
        if (signal_pending(current))
            return ERR_PTR(-EINTR);
    }
}
EXPORT_KSYM_GPL(crypto_alloc_tfm);

// mem is the start of the allocation and tfm the handle inside it; they differ for transforms made
// by crypto_create_tfm. A null mem is accepted and ignored.
extern "C" void crypto_destroy_tfm(void *mem, crypto_tfm *tfm) {
    if (unlikely(!mem))
        return;
    crypto_alg *alg = tfm->__crt_alg;
    // ksize gives the size of the whole allocation, so zeroing covers the frontend's part and the
    // context as well as the handle.
    unsigned int size = ksize(mem);
    if (!tfm->exit && alg->cra_exit)
        alg->cra_exit(tfm);
    crypto_unbind(tfm);
    // Comes after the exit hooks, whose code may belong to the module that this releases.
    crypto_mod_put(alg);
    memset(mem, 0, size);
    kfree(mem);
}
EXPORT_KSYM_GPL(crypto_destroy_tfm);
