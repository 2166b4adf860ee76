// The helper registry: helpers found by the reply tuple's family,
// protocol and source port; the helper extension a connection gets; a
// departing helper's expectations and connections released.
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack_expect.h>
#include <net/netfilter/nf_conntrack_helper.h>
#include <net/rtnetlink.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/mutex.h>
#include <xumel/rcupdate.h>
#include <xumel/string.h>

static hlist_head *nf_ct_helper_table;
static unsigned nf_ct_helper_hsize;
static bool nf_ct_helper_vmalloc;
static unsigned nf_ct_helper_count;
static DEFINE_MUTEX(nf_ct_helper_registry_mutex);

static nf_ct_extension_type helper_extend = {
    .id = NF_CT_EXT_HELPER,
    .len = sizeof(nf_ct_helper_ext),
    .align = alignof(nf_ct_helper_ext),
};

static inline unsigned helper_hash(const nf_ct_tuple *tuple) {
    return ((((u32)tuple->src.l3num << 8) | tuple->dst.protonum) ^ tuple->src.u.all) %
           nf_ct_helper_hsize;
}

static nf_ct_helper *__nf_ct_helper_find(const nf_ct_tuple *tuple) {
    if (!READ_ONCE(nf_ct_helper_count))
        return nullptr;
    nf_ct_helper *h;
    hlist_for_each_entry_rcu(h, &nf_ct_helper_table[helper_hash(tuple)], hnode) {
        if (h->tuple.src.l3num == tuple->src.l3num &&
            h->tuple.dst.protonum == tuple->dst.protonum && h->tuple.src.u.all == tuple->src.u.all)
            return h;
    }
    return nullptr;
}

extern "C" nf_ct_helper *__nf_conntrack_helper_find_byname(const char *name) {
    for (unsigned i = 0; i < nf_ct_helper_hsize; i++) {
        nf_ct_helper *h;
        hlist_for_each_entry_rcu(h, &nf_ct_helper_table[i], hnode) {
            if (!strcmp(h->name, name))
                return h;
        }
    }
    return nullptr;
}
EXPORT_KSYM(__nf_conntrack_helper_find_byname);

extern "C" nf_ct_helper_ext *nf_ct_helper_ext_add(nf_conn *ct, gfp_t gfp) {
    return (nf_ct_helper_ext *)__nf_ct_ext_add(ct, NF_CT_EXT_HELPER, gfp);
}
EXPORT_KSYM(nf_ct_helper_ext_add);

extern "C" int __nf_ct_try_assign_helper(nf_conn *ct, gfp_t gfp) {
    nf_ct_helper *helper = __nf_ct_helper_find(&ct->tuplehash[IP_CT_DIR_REPLY].tuple);
    nf_ct_helper_ext *help = nfct_help(ct);
    if (!helper) {
        if (help)
            rcu_assign_pointer(help->helper, (nf_ct_helper *)nullptr);
        return 0;
    }
    if (!help) {
        help = nf_ct_helper_ext_add(ct, gfp);
        if (!help)
            return -ENOMEM;
    } else {
        memset(help->help, 0, sizeof(help->help));
    }
    rcu_assign_pointer(help->helper, helper);
    return 0;
}
EXPORT_KSYM(__nf_ct_try_assign_helper);

extern "C" void nf_ct_helper_call_destroy(nf_conn *ct) {
    nf_ct_helper_ext *help = nfct_help(ct);
    if (!help)
        return;
    rcu_read_lock();
    nf_ct_helper *helper = READ_ONCE(help->helper);
    if (helper && helper->destroy)
        helper->destroy(ct);
    rcu_read_unlock();
}
EXPORT_KSYM(nf_ct_helper_call_destroy);

extern "C" int nf_conntrack_helper_register(nf_ct_helper *me) {
    BUG_ON(!me->expect_policy);
    BUG_ON(me->expect_class_max >= NF_CT_MAX_EXPECT_CLASSES);
    BUG_ON(strlen(me->name) > NF_CT_HELPER_NAME_LEN - 1);
    mutex_lock(&nf_ct_helper_registry_mutex);
    hlist_add_head_rcu(&me->hnode, &nf_ct_helper_table[helper_hash(&me->tuple)]);
    nf_ct_helper_count++;
    mutex_unlock(&nf_ct_helper_registry_mutex);
    return 0;
}
EXPORT_KSYM(nf_conntrack_helper_register);

static void unhelp(nf_ct_tuple_node *h, const nf_ct_helper *me) {
    nf_ct_helper_ext *help = nfct_help(nf_ct_tuplehash_to_ctrack(h));
    if (help && help->helper == me)
        rcu_assign_pointer(help->helper, (nf_ct_helper *)nullptr);
}

extern "C" void nf_conntrack_helper_unregister(nf_ct_helper *me) {
    mutex_lock(&nf_ct_helper_registry_mutex);
    hlist_del_rcu(&me->hnode);
    nf_ct_helper_count--;
    mutex_unlock(&nf_ct_helper_registry_mutex);
    synchronize_sched();

    rtnl_lock();
    spin_lock_bh(&nf_conntrack_lock);
    net_namespace *net;
    for_each_net(net) {
        if (!net->ct.hash)
            continue;
        for (unsigned i = 0; i < nf_ct_expect_hsize; i++) {
            hlist_node *n, *next;
            for (n = net->ct.expect_hash[i].first; n; n = next) {
                next = n->next;
                nf_conntrack_expect *exp = hlist_entry(n, nf_conntrack_expect, hnode);
                nf_ct_helper_ext *help = nfct_help(exp->master);
                if ((help->helper == me || exp->helper == me) && del_timer(&exp->timeout)) {
                    nf_ct_unlink_expect(exp);
                    nf_ct_expect_put(exp);
                }
            }
        }
        hlist_nulls_node *nn;
        nf_ct_tuple_node *h;
        hlist_nulls_for_each_entry(h, nn, &net->ct.unconfirmed, hnnode)
            unhelp(h, me);
        for (unsigned i = 0; i < net->ct.htable_size; i++)
            hlist_nulls_for_each_entry(h, nn, &net->ct.hash[i], hnnode)
                unhelp(h, me);
    }
    spin_unlock_bh(&nf_conntrack_lock);
    rtnl_unlock();
}
EXPORT_KSYM(nf_conntrack_helper_unregister);

extern "C" int nf_ct_helper_registry_start(void) {
    nf_ct_helper_hsize = 1;
    nf_ct_helper_table =
        (hlist_head *)nf_ct_alloc_hashtable(&nf_ct_helper_hsize, &nf_ct_helper_vmalloc, false);
    if (!nf_ct_helper_table)
        return -ENOMEM;
    int ret = nf_ct_extend_register(&helper_extend);
    if (ret < 0) {
        nf_ct_free_hashtable(nf_ct_helper_table, nf_ct_helper_vmalloc, nf_ct_helper_hsize);
        nf_ct_helper_table = nullptr;
    }
    return ret;
}
EXPORT_KSYM(nf_ct_helper_registry_start);

extern "C" void nf_ct_helper_registry_stop(void) {
    nf_ct_extend_unregister(&helper_extend);
    nf_ct_free_hashtable(nf_ct_helper_table, nf_ct_helper_vmalloc, nf_ct_helper_hsize);
    nf_ct_helper_table = nullptr;
}
EXPORT_KSYM(nf_ct_helper_registry_stop);
