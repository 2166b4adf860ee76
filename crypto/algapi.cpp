// Registration and removal of algorithms, templates and their instances,
// spawns, the application of self-test results, template attributes, the
// request queue of asynchronous implementations, the "crypto" work queue.
#include "crypto_internal.h"

#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/kmod.h>
#include <xumel/printk.h>
#include <xumel/workqueue.h>

extern "C" {
// Entries are added, removed and searched under crypto_alg_sem, the lock that also guards the
// algorithm list, so an instance can join its template and the algorithm list in one locked step.
LIST_HEAD(crypto_template_list);
// Stays null until crypto_wq_init has run, so nothing may queue work on it before that.
workqueue *kcrypto_wq;
}
EXPORT_KSYM_GPL(kcrypto_wq);

// Runs before the lock is taken and fills in a missing driver name, so that the name comparisons
// in crypto_alg_link_new have both names to work with.
extern "C" int crypto_alg_validate(crypto_alg *alg) {
    // The mask must be one less than a power of two: 7 & 8 is 0 and passes, 6 & 7 is 6 and is
    // refused. A mask of 0 passes too.
    if (alg->cra_alignmask & (alg->cra_alignmask + 1))
        return -EINVAL;
    if (alg->cra_blocksize > CRYPTO_MAX_BLOCKSIZE)
        return -EINVAL;
    // Larvals carry priority -1, so a registered algorithm, with at least 0, outranks them in a
    // lookup by general name.
    if (alg->cra_priority < 0)
        return -EINVAL;
    if (!alg->cra_driver_name[0]) {
        // sizeof counts the terminator, 9 bytes in all, so "aes" needs 3 + 9 = 12 bytes. The test
        // comes first because strlcpy would cut a long name short without failing.
        if (strlen(alg->cra_name) + sizeof("-generic") > CRYPTO_MAX_ALG_NAME)
            return -ENAMETOOLONG;
        strlcpy(alg->cra_driver_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
        strlcpy(alg->cra_driver_name + strlen(alg->cra_name), "-generic",
                CRYPTO_MAX_ALG_NAME - strlen(alg->cra_name));
    }
    return 0;
}

// Lists an algorithm together with a test larval that stands for it until the test is over; the
// caller holds the write lock. The larval is returned for crypto_alg_await_test to wait on and
// remove.
extern "C" crypto_larval_entry *crypto_alg_link_new(crypto_alg *alg) {
    // crypto_remove_instance can mark an instance dead while it is still being built. -EAGAIN
    // makes cryptomgr_probe build it again from what is listed by then.
    if (crypto_is_dead(alg))
        return (crypto_larval_entry *)ERR_PTR(-EAGAIN);

    // Refused before the record is touched: a second registration of a
    // listed algorithm must not reset its users, count or tested bit.
    crypto_alg *q;
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (q == alg)
            return (crypto_larval_entry *)ERR_PTR(-EEXIST);
        if (crypto_is_moribund(q))
            continue;
        if (crypto_is_larval(q)) {
            // Only a larval with the same driver name is in the way: that driver is being tested
            // right now. Larvals made by a lookup have an empty driver name and never match here.
            if (!strcmp(alg->cra_driver_name, q->cra_driver_name))
                return (crypto_larval_entry *)ERR_PTR(-EEXIST);
            continue;
        }
        // A lookup accepts either kind of name, so one algorithm's driver name may not be
        // another's general name. Sharing cra_name is fine: that is how several drivers offer the
        // same algorithm.
        if (!strcmp(q->cra_driver_name, alg->cra_name) ||
            !strcmp(q->cra_name, alg->cra_driver_name))
            return (crypto_larval_entry *)ERR_PTR(-EEXIST);
    }
    INIT_LIST_HEAD(&alg->cra_users);
    alg->cra_flags &= ~CRYPTO_ALG_TESTED;
    atomic_set(&alg->cra_refcnt, 1);

    // The larval carries the tested bit that the algorithm has just lost. A lookup for tested
    // algorithms therefore finds the larval and waits, and passes over the algorithm itself.
    crypto_larval_entry *larval =
        crypto_larval_alloc(alg->cra_name, alg->cra_flags | CRYPTO_ALG_TESTED, 0);
    if (IS_ERR(larval))
        return larval;
    larval->adult = crypto_mod_get(alg);
    if (!larval->adult) {
        // A plain kfree is enough, as the larval is not listed yet and holds no adult for its
        // release hook to drop.
        kfree(larval);
        return (crypto_larval_entry *)ERR_PTR(-ENOENT);
    }
    // This single reference belongs to the list; crypto_larval_kill drops it.
    atomic_set(&larval->alg.cra_refcnt, 1);
    memcpy(larval->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
    larval->alg.cra_priority = alg->cra_priority;

    list_add(&alg->cra_list, &crypto_alg_list);
    list_add(&larval->alg.cra_list, &crypto_alg_list);
    return larval;
}

// Must be called without crypto_alg_sem, since both crypto_alg_tested and crypto_larval_kill take
// it for writing.
extern "C" void crypto_alg_await_test(crypto_larval_entry *larval) {
    int ret = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);
    // NOTIFY_STOP promises a result from a test thread. NOTIFY_DONE means that nobody took the
    // message, even after the manager was requested, so the algorithm passes untried. Any other
    // value, such as NOTIFY_OK when no thread could be started, warns and leaves the algorithm
    // without its tested bit.
    if (ret != NOTIFY_STOP) {
        if (WARN_ON(ret != NOTIFY_DONE))
            goto out;
        crypto_alg_tested(larval->alg.cra_driver_name, 0);
    }
    ret = wait_for_completion_interruptible(&larval->done);
    WARN_ON(ret);
out:
    crypto_larval_kill(&larval->alg);
}

// Returns 0 once the algorithm is listed, whatever its test says: after a failed test it stays
// listed without the tested bit, and crypto_alg_mod_lookup passes over it by default.
extern "C" int crypto_register_alg(crypto_alg *alg) {
    int err = crypto_alg_validate(alg);
    if (err)
        return err;
    anon_down_write(&crypto_alg_sem);
    crypto_larval_entry *larval = crypto_alg_link_new(alg);
    anon_up_write(&crypto_alg_sem);
    if (IS_ERR(larval))
        return PTR_ERR(larval);
    crypto_alg_await_test(larval);
    return 0;
}
EXPORT_KSYM_GPL(crypto_register_alg);

// The template is read out first because free may release inst. The put balances the reference
// taken in crypto_remove_instance.
static void crypto_instance_release(crypto_alg *alg) {
    crypto_tmpl_instance *inst = (crypto_tmpl_instance *)alg;
    crypto_template_desc *tmpl = inst->tmpl;
    tmpl->free(inst);
    crypto_tmpl_put(tmpl);
}

// Removes an instance whose spawn lost its algorithm; under the write lock.
static void crypto_remove_instance(crypto_tmpl_instance *inst, list_head *list) {
    crypto_template_desc *tmpl = inst->tmpl;
    if (!crypto_is_dead(&inst->alg))
        inst->alg.cra_flags |= CRYPTO_ALG_DEAD;
    // An instance not yet registered is on no template list: it is only marked dead, and its
    // builder frees it. An instance that lost two spawns comes here twice and stops at this test
    // the second time.
    if (hlist_unhashed(&inst->list))
        return;
    // If no reference on the template can be had, the instance stays in its lists, where
    // crypto_unregister_template still finds it.
    if (!tmpl || !crypto_tmpl_get(tmpl))
        return;
    crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, &inst->alg);
    list_move(&inst->alg.cra_list, list);
    hlist_del_init(&inst->list);
    // The last reference may be dropped much later, by a transform still in use; this hook then
    // frees the instance through its template.
    inst->alg.cra_destroy = crypto_instance_release;
    BUG_ON(!list_empty(&inst->alg.cra_users));
}

// Moves spawn and, below it, the spawns of its instance's users to done;
// true when the walk reached nalg: that chain keeps its algorithms, every
// other spawn loses its own.
static bool crypto_spawn_walk(crypto_spawn_link *spawn, crypto_alg *alg, crypto_alg *nalg,
                              list_head *done) {
    crypto_tmpl_instance *inst = spawn->inst;
    BUG_ON(&inst->alg == alg);
    // list_move puts the entry at the front, so dependants end up ahead of the instance they rest
    // on and crypto_spawns_kill handles them first.
    list_move(&spawn->list, done);
    if (&inst->alg == nalg)
        return true;
    bool leads = false;
    // Each call moves the first spawn to done, which is what ends this loop. The |= keeps walking
    // after one branch has reached nalg, so the other branches are sorted out as well.
    while (!list_empty(&inst->alg.cra_users))
        leads |= crypto_spawn_walk(list_first_entry(&inst->alg.cra_users, crypto_spawn_link, list),
                                   alg, nalg, done);
    // Say a new "aes" is an instance built over the old "aes": the spawn between them keeps its
    // algorithm, while that of a "cbc(aes)" over the old one is cleared.
    if (!leads)
        spawn->alg = nullptr;
    return leads;
}

// Drops the dependants of alg that a replacement nalg (or none) does not
// take over, moving their instances to list; under the write lock.
static void crypto_spawns_kill(crypto_alg *alg, list_head *list, crypto_alg *nalg) {
    // Without nalg the flags are compared with themselves, so every spawn is taken. With it, a
    // spawn stays on alg when the two differ in a bit of its mask, for example CRYPTO_ALG_ASYNC,
    // because the replacement would not meet its demand.
    u32 new_type = (nalg ? nalg : alg)->cra_flags;
    LIST_HEAD(top);
    LIST_HEAD(done);
    crypto_spawn_link *spawn, *n;

    list_for_each_entry_safe(spawn, n, &alg->cra_users, list) {
        if ((alg->cra_flags ^ new_type) & spawn->mask)
            continue;
        list_move(&spawn->list, &top);
    }
    while (!list_empty(&top))
        crypto_spawn_walk(list_first_entry(&top, crypto_spawn_link, list), alg, nalg, &done);

    // The walk has left its verdict in spawn->alg: if set, the spawn returns to that algorithm's
    // users; if null, it is unlinked and its instance removed.
    list_for_each_entry_safe(spawn, n, &done, list) {
        if (spawn->alg) {
            list_move(&spawn->list, &spawn->alg->cra_users);
        } else {
            list_del_init(&spawn->list);
            crypto_remove_instance(spawn->inst, list);
        }
    }
}

// Takes a test result by driver name and ends the matching larval. On success the algorithm
// becomes visible to ordinary lookups, answers those already waiting for it and displaces the
// instances built on algorithms it supersedes.
extern "C" void crypto_alg_tested(const char *name, int err) {
    crypto_larval_entry *test = nullptr;
    crypto_alg *q;
    LIST_HEAD(list);

    rwsem_write_guard g(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (crypto_is_moribund(q) || !crypto_is_larval(q))
            continue;
        crypto_larval_entry *l = (crypto_larval_entry *)q;
        if (!crypto_is_test_larval(l) || strcmp(q->cra_driver_name, name))
            continue;
        test = l;
        break;
    }
    if (!test) {
        g.unlock();
        printk(KERN_ERR "alg: Unexpected test result for %s: %d\n", name, err);
        return;
    }

    // The dead mark keeps a second result from matching this larval. It must be set here, while q
    // still points to the larval: the next loop uses q as its cursor.
    q->cra_flags |= CRYPTO_ALG_DEAD;
    crypto_alg *alg = test->adult;
    // An algorithm unregistered during its test is off the list and must not be marked or handed
    // out. Its larval is still completed below, so that nobody is left waiting.
    if (!err && !list_empty(&alg->cra_list)) {
        alg->cra_flags |= CRYPTO_ALG_TESTED;
        list_for_each_entry(q, &crypto_alg_list, cra_list) {
            if (q == alg || crypto_is_moribund(q))
                continue;
            if (crypto_is_larval(q)) {
                crypto_larval_entry *larval = (crypto_larval_entry *)q;
                // A test larval (other than ours) waits for its own adult.
                if (strcmp(alg->cra_name, q->cra_name) && strcmp(alg->cra_driver_name, q->cra_name))
                    continue;
                if (larval->adult)
                    continue;
                if ((q->cra_flags ^ alg->cra_flags) & larval->mask)
                    continue;
                if (!crypto_mod_get(alg))
                    continue;
                // The larval now owns the reference just taken; crypto_larval_release drops it.
                larval->adult = alg;
                complete_all(&larval->done);
                continue;
            }
            if (strcmp(alg->cra_name, q->cra_name))
                continue;
            // With a new priority of 200, an algorithm at 100 or 200 loses its dependants and one
            // at 300 keeps them. One with the same driver name loses them at any priority.
            if (strcmp(alg->cra_driver_name, q->cra_driver_name) &&
                q->cra_priority > alg->cra_priority)
                continue;
            crypto_spawns_kill(q, &list, alg);
        }
    }
    complete_all(&test->done);
    // The lock goes before the instances do, because a template's free hook that calls
    // crypto_drop_spawn takes it for writing.
    g.unlock();
    crypto_release_removed(&list);
}
EXPORT_KSYM_GPL(crypto_alg_tested);

// Drops the list's reference on each removed instance, without crypto_alg_sem held. The put may
// free the entry, hence the safe form of the walk.
extern "C" void crypto_release_removed(list_head *list) {
    crypto_alg *alg, *n;
    list_for_each_entry_safe(alg, n, list, cra_list) {
        list_del_init(&alg->cra_list);
        crypto_alg_put(alg);
    }
}
EXPORT_KSYM_GPL(crypto_release_removed);

extern "C" int crypto_alg_unlink(crypto_alg *alg, list_head *list) {
    // Removal leaves an empty link behind, so a second attempt ends here with -ENOENT.
    if (unlikely(list_empty(&alg->cra_list)))
        return -ENOENT;
    alg->cra_flags |= CRYPTO_ALG_DEAD;
    crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, alg);
    list_del_init(&alg->cra_list);
    crypto_spawns_kill(alg, list, nullptr);
    return 0;
}

extern "C" int crypto_unregister_alg(crypto_alg *alg) {
    LIST_HEAD(list);
    anon_down_write(&crypto_alg_sem);
    int ret = crypto_alg_unlink(alg, &list);
    anon_up_write(&crypto_alg_sem);
    if (ret)
        return ret;
    // The count must be back at the 1 set by crypto_alg_link_new. Unregistering an algorithm that
    // a transform still holds is a fatal error, not a wait.
    BUG_ON(atomic_read(&alg->cra_refcnt) != 1);
    if (alg->cra_destroy)
        alg->cra_destroy(alg);
    crypto_release_removed(&list);
    return 0;
}
EXPORT_KSYM_GPL(crypto_unregister_alg);

extern "C" int crypto_register_template(crypto_template_desc *tmpl) {
    crypto_template_desc *q;
    int err = -EEXIST;
    anon_down_write(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_template_list, list) {
        if (q == tmpl)
            goto out;
    }
    list_add(&tmpl->list, &crypto_template_list);
    crypto_notify(CRYPTO_MSG_TMPL_REGISTER, tmpl);
    err = 0;
out:
    anon_up_write(&crypto_alg_sem);
    return err;
}
EXPORT_KSYM_GPL(crypto_register_template);

extern "C" void crypto_unregister_template(crypto_template_desc *tmpl) {
    LIST_HEAD(users);
    anon_down_write(&crypto_alg_sem);
    BUG_ON(list_empty(&tmpl->list));
    list_del_init(&tmpl->list);
    hlist_head *list = &tmpl->instances;
    hlist_node *pos;
    // The next link is read only after the unlink, which can take dependent instances of the same
    // template off this chain. The instance being unlinked stays on it for the second pass.
    for (pos = list->first; pos; pos = pos->next) {
        crypto_tmpl_instance *inst = hlist_entry(pos, crypto_tmpl_instance, list);
        int err = crypto_alg_unlink(&inst->alg, &users);
        BUG_ON(err);
    }
    crypto_notify(CRYPTO_MSG_TMPL_UNREGISTER, tmpl);
    anon_up_write(&crypto_alg_sem);

    hlist_node *n;
    // This pass runs unlocked because it calls the free hook. The successor is saved first, as
    // free may release the node that holds it.
    for (pos = list->first; pos; pos = n) {
        n = pos->next;
        crypto_tmpl_instance *inst = hlist_entry(pos, crypto_tmpl_instance, list);
        BUG_ON(atomic_read(&inst->alg.cra_refcnt) != 1);
        hlist_del_init(&inst->list);
        tmpl->free(inst);
    }
    crypto_release_removed(&users);
}
EXPORT_KSYM_GPL(crypto_unregister_template);

static crypto_template_desc *__crypto_lookup_template(const char *name) {
    crypto_template_desc *q, *tmpl = nullptr;
    anon_down_read(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_template_list, list) {
        if (strcmp(q->name, name))
            continue;
        if (unlikely(!crypto_tmpl_get(q)))
            continue;
        tmpl = q;
        break;
    }
    anon_up_read(&crypto_alg_sem);
    return tmpl;
}

// The template comes with a reference that the caller returns with crypto_tmpl_put. Null means
// that it was still not registered after one request for a module.
extern "C" crypto_template_desc *crypto_lookup_template(const char *name) {
    crypto_template_desc *tmpl = __crypto_lookup_template(name);
    if (tmpl)
        return tmpl;
    __request_module(true, "%s", name);
    return __crypto_lookup_template(name);
}
EXPORT_KSYM_GPL(crypto_lookup_template);

extern "C" int crypto_register_instance(crypto_template_desc *tmpl, crypto_tmpl_instance *inst) {
    int err = crypto_alg_validate(&inst->alg);
    if (err)
        return err;
    // Whoever takes the instance through crypto_mod_get thereby pins the template's module.
    inst->alg.cra_module = tmpl->module;
    anon_down_write(&crypto_alg_sem);
    crypto_larval_entry *larval = crypto_alg_link_new(&inst->alg);
    // On failure the instance joins no list and still belongs to the caller; cryptomgr_probe then
    // frees it.
    if (!IS_ERR(larval)) {
        hlist_add_head(&inst->list, &tmpl->instances);
        inst->tmpl = tmpl;
    }
    anon_up_write(&crypto_alg_sem);
    if (IS_ERR(larval))
        return PTR_ERR(larval);
    crypto_alg_await_test(larval);
    return 0;
}
EXPORT_KSYM_GPL(crypto_register_instance);

// Ties inst to the algorithm it is built on. The spawn takes no reference: it sits in the
// algorithm's cra_users, and crypto_spawns_kill clears spawn->alg when the algorithm goes. -EAGAIN
// reports that the algorithm is already on its way out.
extern "C" int crypto_init_spawn(crypto_spawn_link *spawn, crypto_alg *alg,
                                 crypto_tmpl_instance *inst, u32 mask) {
    int err = -EAGAIN;
    spawn->inst = inst;
    spawn->mask = mask;
    anon_down_write(&crypto_alg_sem);
    if (!crypto_is_moribund(alg)) {
        list_add(&spawn->list, &alg->cra_users);
        spawn->alg = alg;
        err = 0;
    }
    anon_up_write(&crypto_alg_sem);
    return err;
}
EXPORT_KSYM_GPL(crypto_init_spawn);

extern "C" int crypto_init_spawn2(crypto_spawn_link *spawn, crypto_alg *alg,
                                  crypto_tmpl_instance *inst, const crypto_type_table *frontend) {
    if ((alg->cra_flags ^ frontend->type) & frontend->maskset)
        return -EINVAL;
    spawn->frontend = frontend;
    return crypto_init_spawn(spawn, alg, inst, frontend->maskset);
}
EXPORT_KSYM_GPL(crypto_init_spawn2);

extern "C" void crypto_drop_spawn(crypto_spawn_link *spawn) {
    if (!spawn->alg)
        return;
    anon_down_write(&crypto_alg_sem);
    list_del(&spawn->list);
    anon_up_write(&crypto_alg_sem);
}
EXPORT_KSYM_GPL(crypto_drop_spawn);

// The read lock keeps spawn->alg from being cleared between reading it and taking the reference. A
// spawn that has lost its algorithm gives -EAGAIN.
static crypto_alg *crypto_spawn_take_alg(crypto_spawn_link *spawn) {
    anon_down_read(&crypto_alg_sem);
    crypto_alg *alg = spawn->alg;
    crypto_alg *alg2 = alg ? crypto_mod_get(alg) : nullptr;
    anon_up_read(&crypto_alg_sem);
    if (!alg2) {
        if (alg)
            crypto_shoot_alg(alg);
        return (crypto_alg *)ERR_PTR(-EAGAIN);
    }
    return alg;
}

extern "C" crypto_tfm *crypto_spawn_tfm(crypto_spawn_link *spawn, u32 type, u32 mask) {
    crypto_alg *alg = crypto_spawn_take_alg(spawn);
    if (IS_ERR(alg))
        return (crypto_tfm *)alg;
    crypto_tfm *tfm = (crypto_tfm *)ERR_PTR(-EINVAL);
    if (unlikely((alg->cra_flags ^ type) & mask))
        goto out_put;
    // On success the reference taken above passes to the transform, and crypto_destroy_tfm drops
    // it.
    tfm = __crypto_alloc_tfm(alg, type, mask);
    if (IS_ERR(tfm))
        goto out_put;
    return tfm;
out_put:
    crypto_mod_put(alg);
    return tfm;
}
EXPORT_KSYM_GPL(crypto_spawn_tfm);

extern "C" void *crypto_spawn_tfm2(crypto_spawn_link *spawn) {
    crypto_alg *alg = crypto_spawn_take_alg(spawn);
    if (IS_ERR(alg))
        return alg;
    void *tfm = crypto_create_tfm(alg, spawn->frontend);
    if (IS_ERR(tfm))
        crypto_mod_put(alg);
    return tfm;
}
EXPORT_KSYM_GPL(crypto_spawn_tfm2);

extern "C" int crypto_register_notifier(notifier_entry *nb) {
    return blocking_notifier_chain_register(&crypto_chain, nb);
}
EXPORT_KSYM_GPL(crypto_register_notifier);

extern "C" int crypto_unregister_notifier(notifier_entry *nb) {
    return blocking_notifier_chain_unregister(&crypto_chain, nb);
}
EXPORT_KSYM_GPL(crypto_unregister_notifier);

// Slot 0 holds the requested type and mask; the template's parameters start at slot 1. The result
// points into the attribute block, so it lives no longer than that block.
extern "C" crypto_attr_type *crypto_get_attr_type(crypto_tmpl_attr **tb) {
    crypto_tmpl_attr *rta = tb[0];
    if (!rta)
        return (crypto_attr_type *)ERR_PTR(-ENOENT);
    if (crypto_attr_payload(rta) < sizeof(crypto_attr_type))
        return (crypto_attr_type *)ERR_PTR(-EINVAL);
    if (rta->rta_type != CRYPTOA_TYPE)
        return (crypto_attr_type *)ERR_PTR(-EINVAL);
    return (crypto_attr_type *)crypto_attr_data(rta);
}
EXPORT_KSYM_GPL(crypto_get_attr_type);

extern "C" int crypto_check_attr_type(crypto_tmpl_attr **tb, u32 type) {
    crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return PTR_ERR(algt);
    // Only bits set in the requester's mask count: a type that differs in a bit outside the mask
    // is accepted.
    if ((algt->type ^ type) & algt->mask)
        return -EINVAL;
    return 0;
}
EXPORT_KSYM_GPL(crypto_check_attr_type);

extern "C" const char *crypto_attr_alg_name(crypto_tmpl_attr *rta) {
    if (!rta)
        return (const char *)ERR_PTR(-ENOENT);
    if (crypto_attr_payload(rta) < sizeof(crypto_attr_algname))
        return (const char *)ERR_PTR(-EINVAL);
    if (rta->rta_type != CRYPTOA_ALG)
        return (const char *)ERR_PTR(-EINVAL);
    crypto_attr_algname *alga = (crypto_attr_algname *)crypto_attr_data(rta);
    // Forces a terminator into the attribute itself, so a name that fills the whole field loses
    // its last byte.
    alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
    return alga->name;
}
EXPORT_KSYM_GPL(crypto_attr_alg_name);

// The algorithm found carries a reference that the caller must drop with crypto_mod_put.
extern "C" crypto_alg *crypto_attr_alg2(crypto_tmpl_attr *rta, const crypto_type_table *frontend,
                                        u32 type, u32 mask) {
    const char *name = crypto_attr_alg_name(rta);
    if (IS_ERR(name))
        return (crypto_alg *)name;
    return crypto_find_alg(name, frontend, type, mask);
}
EXPORT_KSYM_GPL(crypto_attr_alg2);

extern "C" int crypto_attr_u32(crypto_tmpl_attr *rta, u32 *num) {
    if (!rta)
        return -ENOENT;
    if (crypto_attr_payload(rta) < sizeof(crypto_attr_num))
        return -EINVAL;
    if (rta->rta_type != CRYPTOA_U32)
        return -EINVAL;
    *num = ((crypto_attr_num *)crypto_attr_data(rta))->num;
    return 0;
}
EXPORT_KSYM_GPL(crypto_attr_u32);

// One zeroed block holds head bytes for the caller, the instance and room for one spawn. The
// result is the start of the block, not the instance, and is the pointer to free. "cbc" over "aes"
// with driver "aes-generic" is named "cbc(aes)" and "cbc(aes-generic)".
extern "C" void *crypto_alloc_instance2(const char *name, crypto_alg *alg, unsigned int head) {
    char *p = (char *)kzalloc(head + sizeof(crypto_tmpl_instance) + sizeof(crypto_spawn_link),
                              GFP_KERNEL);
    if (!p)
        return ERR_PTR(-ENOMEM);
    crypto_tmpl_instance *inst = (crypto_tmpl_instance *)(p + head);
    int err = -ENAMETOOLONG;
    // snprintf returns the length the full name would need, so a result at or above the limit
    // means it was cut.
    if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >=
        CRYPTO_MAX_ALG_NAME)
        goto err_free;
    if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name,
                 alg->cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
        goto err_free;
    INIT_LIST_HEAD(&inst->alg.cra_list);
    return p;
err_free:
    kfree(p);
    return ERR_PTR(err);
}
EXPORT_KSYM_GPL(crypto_alloc_instance2);

extern "C" crypto_tmpl_instance *crypto_alloc_instance(const char *name, crypto_alg *alg) {
    crypto_tmpl_instance *inst = (crypto_tmpl_instance *)crypto_alloc_instance2(name, alg, 0);
    if (IS_ERR(inst))
        return inst;
    crypto_spawn_link *spawn = (crypto_spawn_link *)crypto_instance_ctx(inst);
    // With this mask, a replacement of another type, or one that differs in being asynchronous,
    // leaves the instance on its present algorithm.
    int err = crypto_init_spawn(spawn, alg, inst, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC);
    if (err) {
        kfree(inst);
        return (crypto_tmpl_instance *)ERR_PTR(err);
    }
    return inst;
}
EXPORT_KSYM_GPL(crypto_alloc_instance);

extern "C" void crypto_init_queue(crypto_req_queue *queue, unsigned int max_qlen) {
    INIT_LIST_HEAD(&queue->list);
    // Pointing at the list head means that no request is backlogged.
    queue->backlog = &queue->list;
    queue->qlen = 0;
    queue->max_qlen = max_qlen;
}
EXPORT_KSYM_GPL(crypto_init_queue);

extern "C" int crypto_enqueue_request(crypto_req_queue *queue, crypto_async_req *request) {
    int err = -EINPROGRESS;
    // A full queue answers -EBUSY in two cases: without the backlog flag the request is not
    // queued, with it the request is queued beyond the limit. The caller tells them apart by its
    // own flag. None of the queue functions takes a lock, so callers must serialize them.
    if (unlikely(queue->qlen >= queue->max_qlen)) {
        err = -EBUSY;
        if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG))
            return err;
        if (queue->backlog == &queue->list)
            queue->backlog = &request->list;
    }
    queue->qlen++;
    list_add_tail(&request->list, &queue->list);
    return err;
}
EXPORT_KSYM_GPL(crypto_enqueue_request);

extern "C" void *__crypto_dequeue_request(crypto_req_queue *queue, unsigned int offset) {
    if (unlikely(!queue->qlen))
        return nullptr;
    queue->qlen--;
    // Each removal frees a slot, so the oldest backlogged request becomes a regular one. With a
    // limit of 2 and A, B, C queued, backlog is at C; taking A moves it on to the list head. This
    // must precede list_del, since with a limit of 0 backlog is the very entry being removed.
    if (queue->backlog != &queue->list)
        queue->backlog = queue->backlog->next;
    list_head *request = queue->list.next;
    list_del(request);
    // offset is where the request sits in its enclosing structure, so subtracting it yields the
    // start of that structure.
    return (char *)list_entry(request, crypto_async_req, list) - offset;
}
EXPORT_KSYM_GPL(__crypto_dequeue_request);

extern "C" crypto_async_req *crypto_dequeue_request(crypto_req_queue *queue) {
    return (crypto_async_req *)__crypto_dequeue_request(queue, 0);
}
EXPORT_KSYM_GPL(crypto_dequeue_request);

extern "C" int crypto_tfm_in_queue(crypto_req_queue *queue, crypto_tfm *tfm) {
    crypto_async_req *req;
    list_for_each_entry(req, &queue->list, list) {
        if (req->tfm == tfm)
            return 1;
    }
    return 0;
}
EXPORT_KSYM_GPL(crypto_tfm_in_queue);

// Adds 1 to a big-endian counter of any length and alignment. The bytes 00 01 ff ff ff ff become
// 00 02 00 00 00 00: the last word wraps to 0 and the carry goes on through the byte loop. A
// counter of all ff wraps to zero.
extern "C" void crypto_inc(u8 *a, unsigned int size) {
    // Whole big-endian words from the end while the carry runs on.
    for (; size >= 4; size -= 4) {
        u8 *w = a + size - 4;
        u32 c = ((u32)w[0] << 24 | (u32)w[1] << 16 | (u32)w[2] << 8 | w[3]) + 1;
        w[0] = c >> 24;
        w[1] = c >> 16;
        w[2] = c >> 8;
        w[3] = c;
        if (c)
            return;
    }
    while (size) {
        if (++a[--size])
            return;
    }
}
EXPORT_KSYM_GPL(crypto_inc);

extern "C" void crypto_xor(u8 *dst, const u8 *src, unsigned int size) {
    // Word access needs both pointers aligned; or-ing them tests the low bits of both at once. Ten
    // aligned bytes take two words and two single bytes, while misaligned buffers go bytewise
    // throughout.
    if (!(((unsigned long)dst | (unsigned long)src) & 3)) {
        u32 *d = (u32 *)dst;
        const u32 *s = (const u32 *)src;
        for (; size >= 4; size -= 4)
            *d++ ^= *s++;
        dst = (u8 *)d;
        src = (const u8 *)s;
    }
    while (size--)
        *dst++ ^= *src++;
}
EXPORT_KSYM_GPL(crypto_xor);

static int __init crypto_wq_init(void) {
    kcrypto_wq = create_workqueue("crypto");
    if (unlikely(!kcrypto_wq))
        return -ENOMEM;
    return 0;
}
crypto_initcall(crypto_wq_init, CRYPTO_RANK_WQ);
