// IP-level socket options owned by packet-filter parts: registrations of
// option ranges per family, and the dispatch of a get or set to the one
// whose range holds the option.
#include <net/netfilter.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/list.h>
#include <xumel/module.h>
#include <xumel/mutex.h>

// Keeps a list of option-range registrations under one mutex and routes each get or set call to
// the registration of the right family whose range contains the option. Overlaps are refused at
// registration, so at most one entry can fit a call. The handler itself runs without the mutex,
// kept in place by a reference on its module.
static LIST_HEAD(nf_sockopt_list);
static DEFINE_MUTEX(nf_sockopt_registry_mutex);

// The upper bounds are exclusive: 10 to 20 and 20 to 30 don't overlap, since 20 < 20 is false.
static bool ranges_overlap(int min1, int max1, int min2, int max2) {
    return min1 < max2 && min2 < max1;
}

extern "C" int nf_register_sockopt(nf_sockopt_registration *reg) {
    if (mutex_lock_interruptible(&nf_sockopt_registry_mutex))
        return -EINTR;
    // The guard adopts the mutex locked above and releases it on each return below.
    mutex_guard g(&nf_sockopt_registry_mutex, guard_adopt);
    nf_sockopt_registration *ops;
    list_for_each_entry(ops, &nf_sockopt_list, list) {
        if (ops->pf == reg->pf &&
            (ranges_overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
             ranges_overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax)))
            return -EBUSY;
    }
    // The caller's structure is linked in, not copied, so it must stay in place until it is
    // unregistered.
    list_add(&reg->list, &nf_sockopt_list);
    return 0;
}
EXPORT_KSYM(nf_register_sockopt);

extern "C" void nf_unregister_sockopt(nf_sockopt_registration *reg) {
    mutex_lock(&nf_sockopt_registry_mutex);
    list_del(&reg->list);
    mutex_unlock(&nf_sockopt_registry_mutex);
}
EXPORT_KSYM(nf_unregister_sockopt);

static int nf_sockopt_dispatch(sock *sk, u8 pf, int val, char *opt, int *len, bool get) {
    if (mutex_lock_interruptible(&nf_sockopt_registry_mutex))
        return -EINTR;
    mutex_guard g(&nf_sockopt_registry_mutex, guard_adopt);
    nf_sockopt_registration *ops;
    list_for_each_entry(ops, &nf_sockopt_list, list) {
        if (ops->pf != pf)
            continue;
        if (!try_module_get(ops->owner))
            break;
        if (get ? val >= ops->get_optmin && val < ops->get_optmax
                : val >= ops->set_optmin && val < ops->set_optmax) {
            // The module reference keeps the registration usable from here on, so a slow handler
            // doesn't hold up other calls or registrations.
            g.unlock();
            int ret = get ? ops->get(sk, val, opt, len) : ops->set(sk, val, opt, (unsigned)*len);
            module_put(ops->owner);
            return ret;
        }
        module_put(ops->owner);
    }
    return -ENOPROTOOPT;

}

extern "C" int nf_setsockopt(sock *sk, u8 pf, int val, char *opt, unsigned len) {
    // The dispatcher takes the length by address for the sake of get; a set receives only its
    // value.
    int l = (int)len;
    return nf_sockopt_dispatch(sk, pf, val, opt, &l, false);
}
EXPORT_KSYM(nf_setsockopt);

extern "C" int nf_getsockopt(sock *sk, u8 pf, int val, char *opt, int *len) {
    return nf_sockopt_dispatch(sk, pf, val, opt, len, true);
}
EXPORT_KSYM(nf_getsockopt);
