// What the IPsec suites share: addresses, flow keys, policies and SAs
// made for a case, a key manager that counts what it hears, and the
// clean-up that empties the databases of the initial namespace.
#pragma once

#include <net/flow.h>
#include <net/xfrm.h>
#include <xumel/bug.h>
#include <xumel/byteorder.h>
#include <xumel/gfp.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/workqueue.h>
#include <tests/kernel/framework/xtest.h>

#include <net/xfrm/xfrm_internal.h>
#include "xt_esp4.h"

// The test image's ESP type and modes out of the registries for a case.
struct xt_esp4_out {
    xt_esp4_out() { xt_esp4_unregister(); }
    ~xt_esp4_out() { xt_esp4_register(); }
};

static inline xfrm_address xt_ip4(u32 host) {
    xfrm_address a = {};
    a.a4 = htonl(host);
    return a;
}

#define XT_IP(a, b, c, d) (((u32)(a) << 24) | ((u32)(b) << 16) | ((u32)(c) << 8) | (u32)(d))

static inline flow_key xt_flow(u32 dst, u32 src, u8 proto = 0, u16 sport = 0, u16 dport = 0) {
    flow_key fl = {};
    fl.dst_ip = htonl(dst);
    fl.src_ip = htonl(src);
    fl.ip_proto = proto;
    fl.src_port = htons(sport);
    fl.dst_port = htons(dport);
    return fl;
}

static inline xfrm_traffic_selector xt_sel(u32 dst, u8 dplen, u32 src, u8 splen) {
    xfrm_traffic_selector sel = {};
    sel.daddr = xt_ip4(dst);
    sel.saddr = xt_ip4(src);
    sel.prefixlen_d = dplen;
    sel.prefixlen_s = splen;
    sel.family = 2;
    return sel;
}

// The policies a case made; the clean-up drops their first references.
static xfrm_policy *xt_pols[32];
static int xt_npols;

static inline xfrm_policy *xt_policy(const xfrm_traffic_selector &sel, u32 priority) {
    if (xt_npols == 32)
        return nullptr;
    xfrm_policy *xp = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (!xp)
        return nullptr;
    xt_pols[xt_npols++] = xp;
    xp->selector = sel;
    xp->family = 2;
    xp->priority = priority;
    return xp;
}

// The policy a flow resolves to now, without a reference.
static inline xfrm_policy *xt_resolve(const flow_key &fl, u8 dir) {
    void *obj = nullptr;
    atomic_t *ref = nullptr;
    xfrm_policy_match_flow(&init_net, &fl, 2, dir, &obj, &ref);
    xfrm_policy *xp = (xfrm_policy *)obj;
    if (xp)
        xfrm_pol_put(xp);
    return xp;
}

// A valid SA of the initial namespace, not yet linked.
static inline xfrm_state *xt_sa(u32 dst, u32 src, u32 spi, u8 proto, u32 reqid = 0, u8 mode = 1) {
    xfrm_state *x = xfrm_state_alloc(&init_net);
    if (!x)
        return nullptr;
    x->id.daddr = xt_ip4(dst);
    x->id.spi = htonl(spi);
    x->id.proto = proto;
    x->props.saddr = xt_ip4(src);
    x->props.family = 2;
    x->props.reqid = reqid;
    x->props.mode = mode;
    x->km.state = XFRM_STATE_VALID;
    return x;
}

// A key manager that counts and answers acquires as told.
struct xt_km {
    xfrm_key_manager km;
    int acquires, notifies, policy_notifies;
    int acquire_answer;
    u32 last_event, last_data;
};

static xt_km *xt_km_current;

static int xt_km_acquire(xfrm_state *, xfrm_policy_template *, xfrm_policy *, int) {
    xt_km_current->acquires++;
    return xt_km_current->acquire_answer;
}
static int xt_km_notify(xfrm_state *, const xfrm_km_event *c) {
    xt_km_current->notifies++;
    xt_km_current->last_event = c->event;
    xt_km_current->last_data = c->data;
    return 0;
}
static int xt_km_notify_policy(xfrm_policy *, int, const xfrm_km_event *c) {
    xt_km_current->policy_notifies++;
    xt_km_current->last_event = c->event;
    xt_km_current->last_data = c->data;
    return 0;
}

// Registered for the scope of a case.
struct xt_km_guard {
    xt_km k = {};
    explicit xt_km_guard(int answer = 0) {
        k.km.id = "xtest";
        k.km.acquire = xt_km_acquire;
        k.km.notify = xt_km_notify;
        k.km.notify_policy = xt_km_notify_policy;
        k.acquire_answer = answer;
        xt_km_current = &k;
        xfrm_register_km(&k.km);
    }
    ~xt_km_guard() {
        xfrm_unregister_km(&k.km);
        xt_km_current = nullptr;
    }
};

static xfrm_state_family_ops xt_family_ops;

// The state operations of a family for a case: IPv4's own, registered at
// start-up, or a stand-in for family 10 registered while the case runs.
static inline xfrm_state_family_ops &xt_family_slot(u32 family) {
    if (family == 2) {
        xfrm_state_family_ops *ops = xfrm_state_family_find(2);
        BUG_ON(!ops);
        xfrm_state_family_release(ops);
        return *ops;
    }
    return xt_family_ops;
}

struct xt_family_guard {
    xfrm_state_family_ops &ops;
    int err;
    explicit xt_family_guard(u32 family = 2) : ops(xt_family_slot(family)) {
        if (family == 2) {
            err = 0;
            return;
        }
        memset(&ops, 0, sizeof(ops));
        ops.family = family;
        ops.proto = 41;
        err = xfrm_state_register_afinfo(&ops);
    }
    ~xt_family_guard() {
        if (!err && &ops == &xt_family_ops)
            xfrm_state_unregister_afinfo(&ops);
    }
};

// The keys of the suites' ESP SAs (the host's capture check has them too).
static const u8 xt_ekey[24] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24 };
static const u8 xt_akey[16] = { 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf };

static inline xfrm_wire_alg *xt_alg(const char *name, const u8 *key, unsigned bytes) {
    xfrm_wire_alg *a = (xfrm_wire_alg *)kzalloc(sizeof(*a) + bytes, GFP_KERNEL);
    if (!a)
        return nullptr;
    strcpy(a->alg_name, name);
    a->alg_key_len = bytes * 8;
    memcpy(a + 1, key, bytes);
    return a;
}

// An ESP SA bound to the test type, added to the initial namespace (its
// first reference is the database's); null when any step fails.
static inline xfrm_state *xt_esp_sa(u32 dst, u32 src, u32 spi, u8 mode, bool add = true) {
    xfrm_state *x = xt_sa(dst, src, spi, IPPROTO_ESP, 0, mode);
    if (!x)
        return nullptr;
    x->km.state = XFRM_STATE_VOID;
    x->props.replay_window = 32;
    x->sel.family = 2;
    x->ealg = xt_alg("cbc(des3_ede)", xt_ekey, sizeof(xt_ekey));
    x->aalg = xt_alg("hmac(md5)", xt_akey, sizeof(xt_akey));
    if (!x->ealg || !x->aalg || xfrm_init_state(x) || (add && xfrm_state_add(x))) {
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
        return nullptr;
    }
    return x;
}

// The policy's one template: ESP of mode toward tdst from tsrc.
static inline void xt_esp_template(xfrm_policy *xp, int mode, u32 tdst, u32 tsrc, bool optional = false) {
    xfrm_policy_template &t = xp->xfrm_vec[0];
    t.id.proto = IPPROTO_ESP;
    t.id.daddr = xt_ip4(tdst);
    t.saddr = xt_ip4(tsrc);
    t.encap_family = 2;
    t.mode = (u8)mode;
    t.optional = optional;
    t.aalgos = t.ealgos = t.calgos = ~0u;
    xp->xfrm_nr = 1;
}

// A policy of direction dir from src/splen to dst/dplen, inserted, with
// an ESP template of mode toward tdst from tsrc when mode is not -1.
static inline xfrm_policy *xt_esp_policy(int dir, u32 dst, u8 dplen, u32 src, u8 splen, int mode, u32 tdst = 0,
                                  u32 tsrc = 0, bool optional = false) {
    xfrm_policy *xp = xt_policy(xt_sel(dst, dplen, src, splen), 1);
    if (!xp)
        return nullptr;
    if (mode >= 0)
        xt_esp_template(xp, mode, tdst, tsrc, optional);
    return xfrm_policy_insert(dir, xp, 0) ? nullptr : xp;
}

// Empties both databases of the initial namespace and lets the reapers run.
static inline void xt_xfrm_clean(void) {
    xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, nullptr);
    xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_SUB, nullptr);
    xfrm_state_flush(&init_net, 0, nullptr);
    flush_scheduled_work();
    // One never inserted is dead by its maker's word.
    for (int i = 0; i < xt_npols; i++) {
        xt_pols[i]->walk.dead = 1;
        xfrm_pol_put(xt_pols[i]);
    }
    xt_npols = 0;
}
