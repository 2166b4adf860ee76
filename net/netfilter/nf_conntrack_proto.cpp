// The tracker registry: one layer-3 tracker per family and one layer-4
// tracker per family and protocol, the generic ones wherever none is
// registered; their sysctl tables; the connections a departing tracker
// leaves, ended.
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack_l3proto.h>
#include <net/netfilter/nf_conntrack_l4proto.h>
#include <net/rtnetlink.h>
#include <xumel/export.h>
#include <xumel/kmod.h>
#include <xumel/module.h>
#include <xumel/mutex.h>
#include <xumel/rcupdate.h>
#include <xumel/slab.h>
#include <xumel/sysctl.h>
#include "nf_conntrack_internal.h"

extern "C" {
const nf_ct_l3proto_record *nf_ct_l3protos[NF_CT_L3PROTO_MAX];
EXPORT_KSYM(nf_ct_l3protos);
}
nf_ct_l4proto_record **nf_ct_l4protos[NF_CT_L3PROTO_MAX];
// The table of a family with no tracker of its own, never written: the
// generic tracker for every protocol.
static nf_ct_l4proto_record *nf_ct_l4protos_none[256];
static DEFINE_MUTEX(nf_ct_proto_registry_mutex);

static const sysctl_path nf_net_netfilter_path[] = { { "net", 3 }, { "netfilter", 0 }, {} };

extern "C" const nf_ct_l4proto_record *__nf_ct_l4proto_find(u16 l3proto, u8 l4proto) {
    return nf_ct_l4proto_lookup(l3proto, l4proto);
}
EXPORT_KSYM(__nf_ct_l4proto_find);

extern "C" const nf_ct_l3proto_record *nf_ct_l3proto_find_get(u16 l3proto) {
    rcu_read_lock();
    const nf_ct_l3proto_record *p = __nf_ct_l3proto_find(l3proto);
    if (!try_module_get(p->me))
        p = &nf_conntrack_l3proto_generic;
    rcu_read_unlock();
    return p;
}
EXPORT_KSYM(nf_ct_l3proto_find_get);

extern "C" void nf_ct_l3proto_put(const nf_ct_l3proto_record *p) { module_put(p->me); }
EXPORT_KSYM(nf_ct_l3proto_put);

extern "C" void nf_ct_l3proto_module_put(u16 l3proto) {
    // Only a registered tracker's owner was pinned.
    const nf_ct_l3proto_record *p = __nf_ct_l3proto_find(l3proto);
    module_put(p->me);
}
EXPORT_KSYM(nf_ct_l3proto_module_put);

extern "C" int nf_ct_l3proto_try_module_get(u16 l3proto) {
    for (;;) {
        rcu_read_lock();
        const nf_ct_l3proto_record *p = __nf_ct_l3proto_find(l3proto);
        if (p != &nf_conntrack_l3proto_generic && try_module_get(p->me)) {
            rcu_read_unlock();
            return 0;
        }
        rcu_read_unlock();
        if (request_module("nf_conntrack-%d", l3proto) != 0)
            return -EPROTOTYPE;
    }
}
EXPORT_KSYM(nf_ct_l3proto_try_module_get);

static bool nf_ct_match_family(nf_conn *ct, void *data) {
    auto *p = (const nf_ct_l3proto_record *)data;
    return ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.src.l3num == p->l3proto;
}

static bool nf_ct_match_family_protocol(nf_conn *ct, void *data) {
    auto *p = (const nf_ct_l4proto_record *)data;
    const nf_ct_tuple *t = &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
    return t->src.l3num == p->l3proto && t->dst.protonum == p->l4proto;
}

static void nf_ct_end_tracked(bool (*match)(nf_conn *, void *), void *data) {
    net_namespace *net;
    rtnl_lock();
    for_each_net(net)
        if (net->ct.hash)
            nf_ct_iterate_cleanup(net, match, data);
    rtnl_unlock();
}

extern "C" int nf_conntrack_l3proto_register(nf_ct_l3proto_record *proto) {
    if (proto->l3proto >= NF_CT_L3PROTO_MAX)
        return -EBUSY;
    mutex_guard g(&nf_ct_proto_registry_mutex);
    if (nf_ct_l3protos[proto->l3proto] != &nf_conntrack_l3proto_generic)
        return -EBUSY;
    if (proto->ctl_table && !proto->ctl_table_header) {
        proto->ctl_table_header = register_sysctl_paths(proto->ctl_table_path, proto->ctl_table);
        if (!proto->ctl_table_header)
            return -ENOMEM;
    }
    rcu_assign_pointer(nf_ct_l3protos[proto->l3proto], (const nf_ct_l3proto_record *)proto);
    return 0;

}
EXPORT_KSYM(nf_conntrack_l3proto_register);

extern "C" void nf_conntrack_l3proto_unregister(nf_ct_l3proto_record *proto) {
    BUG_ON(proto->l3proto >= NF_CT_L3PROTO_MAX);
    mutex_lock(&nf_ct_proto_registry_mutex);
    BUG_ON(nf_ct_l3protos[proto->l3proto] != proto);
    rcu_assign_pointer(nf_ct_l3protos[proto->l3proto],
                       (const nf_ct_l3proto_record *)&nf_conntrack_l3proto_generic);
    if (proto->ctl_table_header) {
        unregister_sysctl_table(proto->ctl_table_header);
        proto->ctl_table_header = nullptr;
    }
    mutex_unlock(&nf_ct_proto_registry_mutex);
    synchronize_sched();
    nf_ct_end_tracked(nf_ct_match_family, proto);
}
EXPORT_KSYM(nf_conntrack_l3proto_unregister);

static int nf_ct_l4proto_sysctl_register(nf_ct_l4proto_record *l4proto) {
    if (l4proto->ctl_table_header && !*l4proto->ctl_table_header && l4proto->ctl_table) {
        *l4proto->ctl_table_header = register_sysctl_paths(nf_net_netfilter_path, l4proto->ctl_table);
        if (!*l4proto->ctl_table_header)
            return -ENOMEM;
    }
    if (l4proto->ctl_table_header && l4proto->ctl_table_users)
        (*l4proto->ctl_table_users)++;
    return 0;
}

static void nf_ct_l4proto_sysctl_unregister(nf_ct_l4proto_record *l4proto) {
    if (!l4proto->ctl_table_header || !*l4proto->ctl_table_header)
        return;
    if (l4proto->ctl_table_users && --*l4proto->ctl_table_users)
        return;
    unregister_sysctl_table(*l4proto->ctl_table_header);
    *l4proto->ctl_table_header = nullptr;
}

extern "C" int nf_conntrack_l4proto_register(nf_ct_l4proto_record *l4proto) {
    if (l4proto->l3proto >= NF_CT_L3PROTO_MAX)
        return -EBUSY;
    int ret = 0;
    mutex_lock(&nf_ct_proto_registry_mutex);
    nf_ct_l4proto_record **protos = nf_ct_l4protos[l4proto->l3proto];
    if (protos == nf_ct_l4protos_none) {
        protos = (nf_ct_l4proto_record **)kmalloc(256 * sizeof(*protos), GFP_KERNEL);
        if (!protos) {
            ret = -ENOMEM;
            goto out;
        }
        for (int i = 0; i < 256; i++)
            protos[i] = &nf_ct_l4proto_generic;
        rcu_assign_pointer(nf_ct_l4protos[l4proto->l3proto], protos);
    } else if (protos[l4proto->l4proto] != &nf_ct_l4proto_generic) {
        ret = -EBUSY;
        goto out;
    }
    ret = nf_ct_l4proto_sysctl_register(l4proto);
    if (ret < 0)
        goto out;
    rcu_assign_pointer(protos[l4proto->l4proto], l4proto);
out:
    mutex_unlock(&nf_ct_proto_registry_mutex);
    return ret;
}
EXPORT_KSYM(nf_conntrack_l4proto_register);

extern "C" void nf_conntrack_l4proto_unregister(nf_ct_l4proto_record *l4proto) {
    BUG_ON(l4proto->l3proto >= NF_CT_L3PROTO_MAX);
    mutex_lock(&nf_ct_proto_registry_mutex);
    nf_ct_l4proto_record **protos = nf_ct_l4protos[l4proto->l3proto];
    BUG_ON(protos[l4proto->l4proto] != l4proto);
    rcu_assign_pointer(protos[l4proto->l4proto], &nf_ct_l4proto_generic);
    nf_ct_l4proto_sysctl_unregister(l4proto);
    mutex_unlock(&nf_ct_proto_registry_mutex);
    synchronize_sched();
    nf_ct_end_tracked(nf_ct_match_family_protocol, l4proto);
}
EXPORT_KSYM(nf_conntrack_l4proto_unregister);

extern "C" int nf_ct_proto_start(void) {
    int err = nf_ct_l4proto_sysctl_register(&nf_ct_l4proto_generic);
    if (err < 0)
        return err;
    for (auto &slot : nf_ct_l3protos)
        rcu_assign_pointer(slot, (const nf_ct_l3proto_record *)&nf_conntrack_l3proto_generic);
    for (auto &slot : nf_ct_l4protos_none)
        slot = &nf_ct_l4proto_generic;
    for (auto &protos : nf_ct_l4protos)
        rcu_assign_pointer(protos, nf_ct_l4protos_none);
    return 0;
}
EXPORT_KSYM(nf_ct_proto_start);

extern "C" void nf_ct_proto_stop(void) {
    nf_ct_l4proto_sysctl_unregister(&nf_ct_l4proto_generic);
    for (auto &protos : nf_ct_l4protos) {
        if (protos != nf_ct_l4protos_none)
            kfree(protos);
        protos = nf_ct_l4protos_none;
    }
}
EXPORT_KSYM(nf_ct_proto_stop);
