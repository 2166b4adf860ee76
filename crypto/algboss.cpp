// The crypto manager: answers lookups of names nobody registered by
// building them from a template in a "cryptomgr_probe" thread, and tests
// every new algorithm in a "cryptomgr_test" thread.
#include "crypto_internal.h"

#include <xumel/cmdline.h>
#include <xumel/ctype.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>

// All that a probe thread needs, copied out of the larval so that the thread does not depend on
// it. The thread owns the block and frees it.
struct cryptomgr_param {
    // Slot 0 is the type, the parameters follow. The block is zeroed and the parser stops early
    // enough to leave null entries at the end.
    crypto_tmpl_attr *tb[CRYPTO_MAX_ATTRS + 2];
    struct {
        crypto_tmpl_attr attr;
        crypto_attr_type data;
    } type;
    // The attribute header comes first in each variant, so tb can point at attr whichever one is
    // filled; rta_type tells them apart.
    union {
        crypto_tmpl_attr attr;
        struct {
            crypto_tmpl_attr attr;
            crypto_attr_algname data;
        } alg;
        struct {
            crypto_tmpl_attr attr;
            crypto_attr_num data;
        } nu32;
    } attrs[CRYPTO_MAX_ATTRS];
    char larval[CRYPTO_MAX_ALG_NAME];
    char tmpl_name[CRYPTO_MAX_ALG_NAME];
    // The larval's own type and mask, tested bit included. crypto_larval_error needs the unchanged
    // mask, because a lookup matches such a larval only on an equal one.
    u32 otype;
    u32 omask;
};

struct crypto_test_param {
    char driver[CRYPTO_MAX_ALG_NAME];
    char alg[CRYPTO_MAX_ALG_NAME];
    u32 type;
};

static int cryptomgr_probe(void *data) {
    cryptomgr_param *param = (cryptomgr_param *)data;
    int err = -ENOENT;
    crypto_template_desc *tmpl = crypto_lookup_template(param->tmpl_name);
    if (tmpl) {
        // A continue in this loop jumps to its condition, so create is retried on -EAGAIN just
        // like alloc. That code means an algorithm vanished during the build, and a new attempt
        // can find another.
        do {
            if (tmpl->create) {
                err = tmpl->create(tmpl, param->tb);
                continue;
            }
            crypto_tmpl_instance *inst = tmpl->alloc(param->tb);
            if (IS_ERR(inst)) {
                err = PTR_ERR(inst);
            } else if ((err = crypto_register_instance(tmpl, inst))) {
                tmpl->free(inst);
            }
        } while (err == -EAGAIN && !signal_pending(current));
        crypto_tmpl_put(tmpl);
    }
    // Only failure is reported here. On success crypto_alg_tested has already handed the new
    // instance to the waiting larval.
    if (err)
        crypto_larval_error(param->larval, param->otype, param->omask);
    kfree(param);
    return 0;
}

static bool cryptomgr_name_char(char c) { return isalnum(c) || c == '-' || c == '_'; }

// Fills the parameter block from a name "tmpl(p1,p2,...)"; -ENOENT for
// a name that is no template expression.
static int cryptomgr_parse(cryptomgr_param *param, const char *name) {
    const char *p = name;
    while (cryptomgr_name_char(*p))
        p++;
    unsigned int len = p - name;
    if (!len || *p != '(')
        return -ENOENT;
    memcpy(param->tmpl_name, name, len);

    for (int i = 0;; i++) {
        if (i >= CRYPTO_MAX_ATTRS - 1)
            return -ENOENT;
        name = ++p;
        bool notnum = false;
        for (; cryptomgr_name_char(*p); p++)
            notnum |= !isdigit(*p);
        // "0x10" is a number too.
        if (notnum && name[0] == '0' && (name[1] == 'x' || name[1] == 'X') && p > name + 2) {
            notnum = false;
            for (const char *q = name + 2; q < p; q++)
                notnum |= !isxdigit(*q);
        }
        // Takes a nested expression as one parameter, up to its matching bracket. In
        // "authenc(hmac(sha1),cbc(aes))" the first is "hmac(sha1)", which is looked up, and if
        // need be built, in its turn.
        if (*p == '(') {
            int depth = 0;
            for (; *p; p++) {
                if (*p == '(')
                    depth++;
                else if (*p == ')' && !--depth)
                    break;
            }
            if (!*p)
                return -ENOENT;
            p++;
            notnum = true;
        }
        len = p - name;
        if (!len)
            return -ENOENT;
        if (notnum) {
            // Leaves room for the terminator, which the zeroed block supplies.
            if (len >= CRYPTO_MAX_ALG_NAME)
                return -ENOENT;
            param->attrs[i].alg.attr.rta_len = sizeof(param->attrs[i].alg);
            param->attrs[i].alg.attr.rta_type = CRYPTOA_ALG;
            memcpy(param->attrs[i].alg.data.name, name, len);
        } else {
            param->attrs[i].nu32.attr.rta_len = sizeof(param->attrs[i].nu32);
            param->attrs[i].nu32.attr.rta_type = CRYPTOA_U32;
            // Base 0 follows the prefix, so "16" and "0x10" both give 16.
            param->attrs[i].nu32.data.num = simple_strtoul(name, nullptr, 0);
        }
        param->tb[i + 1] = &param->attrs[i].attr;
        // Nothing may follow the list: the instance would be named
        // otherwise and its requester never answered.
        if (*p == ')')
            return p[1] ? -ENOENT : 0;
        if (*p != ',')
            return -ENOENT;
    }
}

static int cryptomgr_schedule_probe(crypto_larval_entry *larval) {
    if (crypto_fail_now())
        return NOTIFY_OK;
    cryptomgr_param *param = (cryptomgr_param *)kzalloc(sizeof(*param), GFP_KERNEL);
    if (!param)
        return NOTIFY_OK;
    if (cryptomgr_parse(param, larval->alg.cra_name))
        goto err_free;

    param->type.attr.rta_len = sizeof(param->type);
    param->type.attr.rta_type = CRYPTOA_TYPE;
    // The tested bit is dropped from what the template sees, as it says how to look up an
    // algorithm and not what kind to build.
    param->type.data.type = larval->alg.cra_flags & ~CRYPTO_ALG_TESTED;
    param->type.data.mask = larval->mask & ~CRYPTO_ALG_TESTED;
    param->tb[0] = &param->type.attr;
    param->otype = larval->alg.cra_flags;
    param->omask = larval->mask;
    memcpy(param->larval, larval->alg.cra_name, CRYPTO_MAX_ALG_NAME);

    {
        // From here the thread owns param. The error path frees it only when no thread was
        // created.
        task_struct *thread = kthread_create(cryptomgr_probe, param, "cryptomgr_probe");
        if (IS_ERR(thread))
            goto err_free;
        wake_up_process(thread);
    }
    // Tells crypto_alg_mod_lookup that an answer will come; on NOTIFY_OK it gives up with -ENOENT.
    return NOTIFY_STOP;

err_free:
    kfree(param);
    return NOTIFY_OK;
}

static int cryptomgr_test(void *data) {
    crypto_test_param *param = (crypto_test_param *)data;
    int err = 0;
    // A type marked as tested skips the test and reports success. The mark can only come from
    // cryptomgr_schedule_test, as registration clears the algorithm's own bit.
    if (!(param->type & CRYPTO_ALG_TESTED))
        err = alg_test(param->driver, param->alg, param->type, CRYPTO_ALG_TESTED);
    crypto_alg_tested(param->driver, err);
    kfree(param);
    return 0;
}

static int cryptomgr_schedule_test(crypto_alg *alg) {
    if (crypto_fail_now())
        return NOTIFY_OK;
    crypto_test_param *param = (crypto_test_param *)kzalloc(sizeof(*param), GFP_KERNEL);
    if (!param)
        return NOTIFY_OK;
    // The names are copied because the registering task may stop waiting on a signal before the
    // thread is done.
    memcpy(param->driver, alg->cra_driver_name, sizeof(param->driver));
    memcpy(param->alg, alg->cra_name, sizeof(param->alg));
    u32 type = alg->cra_flags;

    // Ciphers that want IVs are tested through their IV generators.
    if ((type & CRYPTO_ALG_TYPE_BLKCIPHER_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER &&
        !(type & CRYPTO_ALG_GENIV) &&
        ((type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER
             ? alg->cra_u.blkcipher.ivsize
             : alg->cra_u.ablkcipher.ivsize))
        type |= CRYPTO_ALG_TESTED;
    if ((type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_AEAD &&
        alg->cra_type == &crypto_nivaead_type && alg->cra_u.aead.ivsize)
        type |= CRYPTO_ALG_TESTED;
    param->type = type;

    task_struct *thread = kthread_create(cryptomgr_test, param, "cryptomgr_test");
    if (IS_ERR(thread)) {
        kfree(param);
        return NOTIFY_OK;
    }
    wake_up_process(thread);
    return NOTIFY_STOP;
}

// For a request data is a larval, for a registration it is the algorithm itself. NOTIFY_DONE on
// other messages leaves them to other listeners.
static int cryptomgr_notify(notifier_entry *self, unsigned long msg, void *data) {
    switch (msg) {
    case CRYPTO_MSG_ALG_REQUEST:
        return cryptomgr_schedule_probe((crypto_larval_entry *)data);
    case CRYPTO_MSG_ALG_REGISTER:
        return cryptomgr_schedule_test((crypto_alg *)data);
    }
    return NOTIFY_DONE;
}

static notifier_entry cryptomgr_notifier = {
    .notifier_call = cryptomgr_notify,
};

static int __init cryptomgr_init(void) { return crypto_register_notifier(&cryptomgr_notifier); }
subsys_initcall(cryptomgr_init);
