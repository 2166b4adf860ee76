// Key managers and the notifications they hear, the per-family state
// operations with their type and mode maps, and the binding of an SA to
// its type and modes.
#include "xfrm_internal.h"
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kmod.h>
#include <xumel/module.h>

// Passes SA and policy events to every registered key manager, and binds new SAs to the type and
// modes that handle their packets. Managers sit on one list under xfrm_km_lock; types and modes
// sit in maps inside per-family records, under xfrm_state_family_lock. A family has to be
// registered before its types and modes can be. xfrm_init_state draws on those maps, through
// lookups that pin the owning module and try loading it once if the entry is missing.
DEFINE_RWLOCK(xfrm_km_lock);
LIST_HEAD(xfrm_km_list);

#define XFRM_FAMILY_SLOTS 37
static DEFINE_RWLOCK(xfrm_state_family_lock);
static xfrm_state_family_ops *xfrm_state_family_table[XFRM_FAMILY_SLOTS];

// Managers are called in the order they registered. Their callbacks run with this lock read-held,
// so a callback must neither sleep nor register or unregister a manager.
extern "C" int xfrm_register_km(xfrm_key_manager *km) {
    bh_write_guard g(&xfrm_km_lock);
    list_add_tail(&km->list, &xfrm_km_list);
    return 0;
}
EXPORT_KSYM(xfrm_register_km);

extern "C" int xfrm_unregister_km(xfrm_key_manager *km) {
    bh_write_guard g(&xfrm_km_lock);
    list_del(&km->list);
    return 0;
}
EXPORT_KSYM(xfrm_unregister_km);

extern "C" void km_state_notify(xfrm_state *x, const xfrm_km_event *c) {
    read_guard g(&xfrm_km_lock);
    xfrm_key_manager *km;
    list_for_each_entry(km, &xfrm_km_list, list)
        if (km->notify)
            km->notify(x, c);
}
EXPORT_KSYM(km_state_notify);

// The hard flag travels as the event's data. A soft expiry only notifies, while a hard one also
// wakes those waiting on the namespace's km_waitq.
extern "C" void km_state_expired(xfrm_state *x, int hard, u32 pid) {
    xfrm_km_event c = {.data = (u32)hard, .seq = 0, .pid = pid, .event = XFRM_MSG_EXPIRE};
    km_state_notify(x, &c);
    if (hard)
        wake_up(&x->net->xfrm.km_waitq);
}
EXPORT_KSYM(km_state_expired);

// Every manager is asked; one that takes it up is enough.
extern "C" int km_query(xfrm_state *x, xfrm_policy_template *t, xfrm_policy *pol) {
    int err = -EINVAL;
    read_guard g(&xfrm_km_lock);
    xfrm_key_manager *km;
    // No break on success, so the later managers are asked as well; the result stays -EINVAL only
    // if all refuse or the list is empty.
    list_for_each_entry(km, &xfrm_km_list, list)
        if (!km->acquire(x, t, pol, XFRM_POLICY_OUT))
            err = 0;
    return err;
}
EXPORT_KSYM(km_query);

// Unlike km_query, this stops at the first manager that accepts. If none does, the error of the
// last one asked is returned, or -EINVAL when no manager has the callback.
extern "C" int km_new_mapping(xfrm_state *x, xfrm_address *ipaddr, __be16 sport) {
    int err = -EINVAL;
    read_guard g(&xfrm_km_lock);
    xfrm_key_manager *km;
    list_for_each_entry(km, &xfrm_km_list, list) {
        if (!km->new_mapping)
            continue;
        err = km->new_mapping(x, ipaddr, sport);
        if (!err)
            break;
    }
    return err;
}
EXPORT_KSYM(km_new_mapping);

extern "C" void km_policy_notify(xfrm_policy *xp, int dir, const xfrm_km_event *c) {
    read_guard g(&xfrm_km_lock);
    xfrm_key_manager *km;
    list_for_each_entry(km, &xfrm_km_list, list)
        if (km->notify_policy)
            km->notify_policy(xp, dir, c);
}
EXPORT_KSYM(km_policy_notify);

extern "C" void km_policy_expired(xfrm_policy *xp, int dir, int hard, u32 pid) {
    xfrm_km_event c = {.data = (u32)hard, .seq = 0, .pid = pid, .event = XFRM_MSG_POLEXPIRE};
    km_policy_notify(xp, dir, &c);
    if (hard)
        wake_up(&xp->net->xfrm.km_waitq);
}
EXPORT_KSYM(km_policy_expired);

// Returns 0 if at least one manager took the report; managers without the callback are passed
// over.
extern "C" int km_report(net_namespace *net, u8 proto, xfrm_traffic_selector *sel,
                         xfrm_address *addr) {
    int err = -EINVAL;
    read_guard g(&xfrm_km_lock);
    xfrm_key_manager *km;
    list_for_each_entry(km, &xfrm_km_list, list)
        if (km->report && !km->report(net, proto, sel, addr))
            err = 0;
    return err;
}
EXPORT_KSYM(km_report);

extern "C" int xfrm_state_register_afinfo(xfrm_state_family_ops *afinfo) {
    if (!afinfo)
        return -EINVAL;
    if (afinfo->family >= XFRM_FAMILY_SLOTS)
        return -EAFNOSUPPORT;
    bh_write_guard g(&xfrm_state_family_lock);
    // One record per family: a second registration is refused, even of the same record, rather
    // than replacing the first.
    if (xfrm_state_family_table[afinfo->family])
        return -ENOBUFS;
    xfrm_state_family_table[afinfo->family] = afinfo;
    return 0;
}
EXPORT_KSYM(xfrm_state_register_afinfo);

extern "C" int xfrm_state_unregister_afinfo(xfrm_state_family_ops *afinfo) {
    if (!afinfo)
        return -EINVAL;
    if (afinfo->family >= XFRM_FAMILY_SLOTS)
        return -EAFNOSUPPORT;
    bh_write_guard g(&xfrm_state_family_lock);
    xfrm_state_family_ops *&slot = xfrm_state_family_table[afinfo->family];
    // Only the registered record may clear its slot; an already empty slot counts as success.
    if (slot && slot != afinfo)
        return -EINVAL;
    slot = nullptr;
    return 0;
}
EXPORT_KSYM(xfrm_state_unregister_afinfo);

// Read-held on a found record until xfrm_state_family_release.
extern "C" xfrm_state_family_ops *xfrm_state_family_find(unsigned family) NO_THREAD_SAFETY_ANALYSIS {
    if (family >= XFRM_FAMILY_SLOTS)
        return nullptr;
    // On success the lock stays held, which keeps the record registered while the caller uses it.
    // The caller must not sleep before the release, and a null result must not be released, as the
    // lock is already dropped.
    read_lock(&xfrm_state_family_lock);
    xfrm_state_family_ops *afinfo = xfrm_state_family_table[family];
    if (!afinfo)
        read_unlock(&xfrm_state_family_lock);
    return afinfo;
}
EXPORT_KSYM(xfrm_state_family_find);

extern "C" void xfrm_state_family_release(xfrm_state_family_ops *) NO_THREAD_SAFETY_ANALYSIS {
    read_unlock(&xfrm_state_family_lock);
}
EXPORT_KSYM(xfrm_state_family_release);

// Write-held on a found record until xfrm_state_family_ungrab.
static xfrm_state_family_ops *xfrm_state_family_grab(unsigned family) NO_THREAD_SAFETY_ANALYSIS {
    if (family >= XFRM_FAMILY_SLOTS)
        return nullptr;
    // Bottom halves stay off while writing, so that a reader in softirq on this CPU cannot spin on
    // a lock its own CPU holds.
    write_lock_bh(&xfrm_state_family_lock);
    xfrm_state_family_ops *afinfo = xfrm_state_family_table[family];
    if (!afinfo)
        write_unlock_bh(&xfrm_state_family_lock);
    return afinfo;
}

static void xfrm_state_family_ungrab(void) NO_THREAD_SAFETY_ANALYSIS {
    write_unlock_bh(&xfrm_state_family_lock);
}

extern "C" int xfrm_register_type(const xfrm_type_ops *type, unsigned short family) {
    xfrm_state_family_ops *afinfo = xfrm_state_family_grab(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    int err = 0;
    // The first type to claim a protocol keeps it until it is unregistered; a later one gets
    // -EEXIST.
    if (afinfo->type_map[type->proto])
        err = -EEXIST;
    else
        afinfo->type_map[type->proto] = type;
    xfrm_state_family_ungrab();
    return err;
}
EXPORT_KSYM(xfrm_register_type);

extern "C" int xfrm_unregister_type(const xfrm_type_ops *type, unsigned short family) {
    xfrm_state_family_ops *afinfo = xfrm_state_family_grab(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    int err = 0;
    // A type that does not hold the slot cannot clear another's entry.
    if (afinfo->type_map[type->proto] != type)
        err = -ENOENT;
    else
        afinfo->type_map[type->proto] = nullptr;
    xfrm_state_family_ungrab();
    return err;
}
EXPORT_KSYM(xfrm_unregister_type);

extern "C" int xfrm_register_mode(xfrm_mode_ops *mode, int family) {
    if (mode->encap >= XFRM_MODE_MAX)
        return -EINVAL;
    xfrm_state_family_ops *afinfo = xfrm_state_family_grab((unsigned)family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    int err = 0;
    // Each registered mode pins the module that owns the family record, because mode->afinfo is
    // followed later without the family lock. It is set before the mode is put in the map, where
    // lookups can find it.
    if (afinfo->mode_map[mode->encap]) {
        err = -EEXIST;
    } else if (!try_module_get(afinfo->owner)) {
        err = -ENOENT;
    } else {
        mode->afinfo = afinfo;
        afinfo->mode_map[mode->encap] = mode;
    }
    xfrm_state_family_ungrab();
    return err;
}
EXPORT_KSYM(xfrm_register_mode);

extern "C" int xfrm_unregister_mode(xfrm_mode_ops *mode, int family) {
    if (mode->encap >= XFRM_MODE_MAX)
        return -EINVAL;
    xfrm_state_family_ops *afinfo = xfrm_state_family_grab((unsigned)family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    int err = -ENOENT;
    // The module reference taken at registration is given back only when this mode really held the
    // slot, so a repeated call cannot drop it twice.
    if (afinfo->mode_map[mode->encap] == mode) {
        afinfo->mode_map[mode->encap] = nullptr;
        module_put(afinfo->owner);
        err = 0;
    }
    xfrm_state_family_ungrab();
    return err;
}
EXPORT_KSYM(xfrm_unregister_mode);

extern "C" xfrm_mode_ops *xfrm_mode_find(unsigned encap, int family) {
    if (encap >= XFRM_MODE_MAX)
        return nullptr;
    // At most two passes: if the first finds nothing usable, a module is requested and the map is
    // read once more. Family 2 with encap 1 asks for "xfrm-mode-2-1".
    for (int tried = 0;; tried++) {
        xfrm_state_family_ops *afinfo = xfrm_state_family_find((unsigned)family);
        if (!afinfo)
            return nullptr;
        xfrm_mode_ops *mode = afinfo->mode_map[encap];
        // The module reference is taken under the family lock, so the mode cannot be unregistered
        // between being found and being pinned. The caller owes an xfrm_mode_release.
        bool usable = mode && try_module_get(mode->owner);
        xfrm_state_family_release(afinfo);
        if (usable)
            return mode;
        if (tried)
            return nullptr;
        request_module("xfrm-mode-%d-%d", family, encap);
    }
}
EXPORT_KSYM(xfrm_mode_find);

extern "C" void xfrm_mode_release(xfrm_mode_ops *mode) { module_put(mode->owner); }
EXPORT_KSYM(xfrm_mode_release);

static const xfrm_type_ops *xfrm_type_find(u8 proto, unsigned short family) {
    for (int tried = 0;; tried++) {
        xfrm_state_family_ops *afinfo = xfrm_state_family_find(family);
        if (!afinfo)
            return nullptr;
        const xfrm_type_ops *type = afinfo->type_map[proto];
        bool usable = type && try_module_get(type->owner);
        // Released before request_module, which may sleep and whose module needs the write lock to
        // register its type.
        xfrm_state_family_release(afinfo);
        if (usable)
            return type;
        if (tried)
            return nullptr;
        request_module("xfrm-type-%d-%d", family, proto);
    }
}

// References taken before a failure stay in the SA for its reaping.
extern "C" int xfrm_init_state(xfrm_state *x) {
    unsigned short family = x->props.family;
    xfrm_state_family_ops *afinfo = xfrm_state_family_find(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    int err = afinfo->init_flags ? afinfo->init_flags(x) : 0;
    // Dropped before the mode and type lookups below, which take the same lock again and may load
    // modules.
    xfrm_state_family_release(afinfo);
    if (err)
        return err;

    if (x->sel.family) {
        xfrm_mode_ops *inner = xfrm_mode_find(x->props.mode, x->sel.family);
        if (!inner)
            return -EPROTONOSUPPORT;
        // Without a tunnel header the packet keeps its family, so a selector of family 10 on an SA
        // of family 2 is accepted only in a tunnel mode.
        if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL) && x->sel.family != family) {
            xfrm_mode_release(inner);
            return -EPROTONOSUPPORT;
        }
        x->inner_mode = inner;
    } else {
        xfrm_mode_ops *inner = xfrm_mode_find(x->props.mode, family);
        if (!inner)
            return -EPROTONOSUPPORT;
        // An SA without a selector family may carry either one, which only a tunnel mode allows.
        if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL)) {
            xfrm_mode_release(inner);
            return -EPROTONOSUPPORT;
        }
        x->inner_mode = inner;
        // The other family's mode is optional. If it is missing or not a tunnel mode, the SA still
        // comes up, but xfrm_prepare_input answers -EAFNOSUPPORT for packets that need it.
        xfrm_mode_ops *iaf = xfrm_mode_find(x->props.mode, family == 2 ? 10 : 2);
        if (iaf && (iaf->flags & XFRM_MODE_FLAG_TUNNEL))
            x->inner_mode_iaf = iaf;
        else if (iaf)
            xfrm_mode_release(iaf);
    }

    x->type = xfrm_type_find(x->id.proto, family);
    if (!x->type)
        return -EPROTONOSUPPORT;
    // The type sets itself up with inner_mode already bound but outer_mode not yet, so its
    // init_state must not rely on the latter.
    err = x->type->init_state(x);
    if (err)
        return err;

    x->outer_mode = xfrm_mode_find(x->props.mode, family);
    if (!x->outer_mode)
        return -EPROTONOSUPPORT;
    // Set last, once type and modes are bound, because xfrm_input drops packets for an SA in any
    // other state.
    x->km.state = XFRM_STATE_VALID;
    return 0;
}
EXPORT_KSYM(xfrm_init_state);
