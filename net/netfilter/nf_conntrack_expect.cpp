// Expectations: inserted by helpers within their policy's count per
// master and the namespace's limit, refreshed when announced again,
// claimed by the first matching connection once the master is confirmed,
// timed out, and listed in /proc/net/nf_conntrack_expect.
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack_expect.h>
#include <net/netfilter/nf_conntrack_helper.h>
#include <net/netfilter/nf_conntrack_l3proto.h>
#include <net/netfilter/nf_conntrack_l4proto.h>
#include <net/utils.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/jhash.h>
#include <xumel/jiffies.h>
#include <xumel/moduleparam.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/random.h>
#include <xumel/seq_file_net.h>
#include <xumel/slab.h>
#include <xumel/string.h>

extern "C" {
unsigned nf_ct_expect_hsize;
EXPORT_KSYM(nf_ct_expect_hsize);
unsigned nf_ct_expect_max;
EXPORT_KSYM(nf_ct_expect_max);
unsigned (*nf_nat_tftp_hook)(skbuff *skb, unsigned ctinfo, nf_conntrack_expect *exp);
EXPORT_KSYM(nf_nat_tftp_hook);
}
module_param_prefixed("nf_conntrack.", expect_hashsize, nf_ct_expect_hsize, uint, 0400);

static kmem_cache *nf_ct_expect_cachep;
static u32 nf_ct_expect_hash_seed;
static bool nf_ct_expect_seeded;

static unsigned nf_ct_expect_bucket(const nf_ct_tuple *tuple) {
    if (unlikely(!nf_ct_expect_seeded)) {
        get_random_bytes(&nf_ct_expect_hash_seed, sizeof(nf_ct_expect_hash_seed));
        nf_ct_expect_seeded = true;
    }
    u32 h = jhash2(tuple->dst.u3.all, 4,
                   (((u32)(tuple->dst.protonum ^ tuple->src.l3num) << 16) | tuple->dst.u.all) ^
                       nf_ct_expect_hash_seed);
    return (unsigned)(((u64)h * nf_ct_expect_hsize) >> 32);
}

static inline bool expect_mask_cmp(const nf_ct_tuple *t, const nf_conntrack_expect *exp) {
    for (unsigned i = 0; i < 4; i++)
        if ((t->src.u3.all[i] ^ exp->tuple.src.u3.all[i]) & exp->mask.u3.all[i])
            return false;
    return !((t->src.u.all ^ exp->tuple.src.u.all) & exp->mask.all) &&
           t->src.l3num == exp->tuple.src.l3num && t->dst.protonum == exp->tuple.dst.protonum &&
           !memcmp(&t->dst.u3, &exp->tuple.dst.u3, sizeof(t->dst.u3)) &&
           t->dst.u.all == exp->tuple.dst.u.all;
}

static void nf_ct_expect_free_rcu(rcu_head *head) {
    kmem_cache_free(nf_ct_expect_cachep, container_of(head, nf_conntrack_expect, rcu));
}

extern "C" void nf_ct_expect_put(nf_conntrack_expect *exp) {
    if (atomic_dec_and_test(&exp->use))
        call_rcu(&exp->rcu, nf_ct_expect_free_rcu);
}
EXPORT_KSYM(nf_ct_expect_put);

extern "C" void nf_ct_unlink_expect(nf_conntrack_expect *exp) {
    net_namespace *net = nf_ct_net(exp->master);
    nf_ct_helper_ext *help = nfct_help(exp->master);
    hlist_del_rcu(&exp->hnode);
    net->ct.expect_count--;
    __hlist_del(&exp->lnode);
    help->expecting[exp->class_]--;
    nf_ct_expect_put(exp);
    net->ct.stat->expect_delete++;
}
EXPORT_KSYM(nf_ct_unlink_expect);

static void nf_ct_expect_timer_expired(unsigned long data) {
    auto *exp = (nf_conntrack_expect *)data;
    spin_lock_bh(&nf_conntrack_lock);
    nf_ct_unlink_expect(exp);
    spin_unlock_bh(&nf_conntrack_lock);
    nf_ct_expect_put(exp);
}

extern "C" nf_conntrack_expect *__nf_ct_expect_find(net_namespace *net, const nf_ct_tuple *tuple) {
    if (!net->ct.expect_count)
        return nullptr;
    nf_conntrack_expect *exp;
    hlist_for_each_entry_rcu(exp, &net->ct.expect_hash[nf_ct_expect_bucket(tuple)], hnode) {
        if (expect_mask_cmp(tuple, exp))
            return exp;
    }
    return nullptr;
}
EXPORT_KSYM(__nf_ct_expect_find);

extern "C" nf_conntrack_expect *nf_ct_expect_find_get(net_namespace *net,
                                                      const nf_ct_tuple *tuple) {
    rcu_read_lock();
    nf_conntrack_expect *exp = __nf_ct_expect_find(net, tuple);
    if (exp && !atomic_inc_not_zero(&exp->use))
        exp = nullptr;
    rcu_read_unlock();
    return exp;
}
EXPORT_KSYM(nf_ct_expect_find_get);

extern "C" nf_conntrack_expect *nf_ct_expect_claim(net_namespace *net, const nf_ct_tuple *tuple) {
    if (!net->ct.expect_count)
        return nullptr;
    nf_conntrack_expect *exp, *found = nullptr;
    hlist_for_each_entry(exp, &net->ct.expect_hash[nf_ct_expect_bucket(tuple)], hnode) {
        if (!(exp->flags & NF_CT_EXPECT_INACTIVE) && expect_mask_cmp(tuple, exp)) {
            found = exp;
            break;
        }
    }
    // The master's first packet has not left yet.
    if (!found || !nf_ct_is_confirmed(found->master))
        return nullptr;
    if (found->flags & NF_CT_EXPECT_PERMANENT) {
        atomic_inc(&found->use);
        return found;
    }
    if (!del_timer(&found->timeout))
        return nullptr;
    nf_ct_unlink_expect(found);
    return found;
}
EXPORT_KSYM(nf_ct_expect_claim);

extern "C" void nf_ct_remove_expectations(nf_conn *ct) {
    nf_ct_helper_ext *help = nfct_help(ct);
    if (!help)
        return;
    hlist_node *n, *next;
    for (n = help->expectations.first; n; n = next) {
        next = n->next;
        nf_conntrack_expect *exp = hlist_entry(n, nf_conntrack_expect, lnode);
        if (del_timer(&exp->timeout)) {
            nf_ct_unlink_expect(exp);
            nf_ct_expect_put(exp);
        }
    }
}
EXPORT_KSYM(nf_ct_remove_expectations);

extern "C" void nf_ct_unexpect_related(nf_conntrack_expect *exp) {
    spin_lock_bh(&nf_conntrack_lock);
    if (del_timer(&exp->timeout)) {
        nf_ct_unlink_expect(exp);
        nf_ct_expect_put(exp);
    }
    spin_unlock_bh(&nf_conntrack_lock);
}
EXPORT_KSYM(nf_ct_unexpect_related);

extern "C" nf_conntrack_expect *nf_ct_expect_alloc(nf_conn *me) {
    auto *exp = (nf_conntrack_expect *)kmem_cache_alloc(nf_ct_expect_cachep, GFP_ATOMIC);
    if (!exp)
        return nullptr;
    memset(exp, 0, sizeof(*exp));
    exp->master = me;
    atomic_set(&exp->use, 1);
    return exp;
}
EXPORT_KSYM(nf_ct_expect_alloc);

extern "C" void nf_ct_expect_init(nf_conntrack_expect *exp, unsigned class_, u16 family,
                                  const nf_ct_addr *saddr, const nf_ct_addr *daddr, u8 proto,
                                  const __be16 *src, const __be16 *dst) {
    unsigned len = family == 2 ? 4 : 16;
    exp->flags = 0;
    exp->class_ = class_;
    exp->expectfn = nullptr;
    exp->helper = nullptr;
    memset(&exp->tuple, 0, sizeof(exp->tuple));
    memset(&exp->mask, 0, sizeof(exp->mask));
    exp->tuple.src.l3num = family;
    exp->tuple.dst.protonum = proto;
    if (saddr) {
        memcpy(&exp->tuple.src.u3, saddr, len);
        memset(&exp->mask.u3, 0xff, len);
    }
    if (src) {
        exp->tuple.src.u.all = *src;
        exp->mask.all = 0xffff;
    }
    memcpy(&exp->tuple.dst.u3, daddr, len);
    exp->tuple.dst.u.all = *dst;
}
EXPORT_KSYM(nf_ct_expect_init);

static inline bool expect_matches(const nf_conntrack_expect *a, const nf_conntrack_expect *b) {
    return a->master == b->master && a->class_ == b->class_ &&
           nf_ct_tuple_equal(&a->tuple, &b->tuple) && !memcmp(&a->mask, &b->mask, sizeof(a->mask));
}

// Some tuple both would take: each masked by both masks agrees.
static bool expect_clash(const nf_conntrack_expect *a, const nf_conntrack_expect *b) {
    for (unsigned i = 0; i < 4; i++)
        if ((a->tuple.src.u3.all[i] ^ b->tuple.src.u3.all[i]) & a->mask.u3.all[i] &
            b->mask.u3.all[i])
            return false;
    return !((a->tuple.src.u.all ^ b->tuple.src.u.all) & a->mask.all & b->mask.all) &&
           a->tuple.src.l3num == b->tuple.src.l3num &&
           a->tuple.dst.protonum == b->tuple.dst.protonum &&
           !memcmp(&a->tuple.dst.u3, &b->tuple.dst.u3, sizeof(a->tuple.dst.u3)) &&
           a->tuple.dst.u.all == b->tuple.dst.u.all;
}

static void nf_ct_expect_insert(nf_conntrack_expect *exp, nf_ct_helper_ext *help,
                                const nf_ct_expect_policy *p, unsigned bucket) {
    net_namespace *net = nf_ct_net(exp->master);
    atomic_inc(&exp->use);
    hlist_add_head(&exp->lnode, &help->expectations);
    help->expecting[exp->class_]++;
    hlist_add_head_rcu(&exp->hnode, &net->ct.expect_hash[bucket]);
    net->ct.expect_count++;
    setup_timer(&exp->timeout, nf_ct_expect_timer_expired, (unsigned long)exp);
    exp->timeout.expires = jiffies + p->timeout * HZ;
    add_timer(&exp->timeout);
    atomic_inc(&exp->use);
    net->ct.stat->expect_create++;
}

extern "C" int nf_ct_expect_related_report(nf_conntrack_expect *exp, u32 pid, int report) {
    (void)pid;
    (void)report;
    nf_conn *master = exp->master;
    net_namespace *net = nf_ct_net(master);
    int ret = 0;
    spin_lock_bh(&nf_conntrack_lock);
    nf_ct_helper_ext *help = nfct_help(master);
    if (!help || !help->helper) {
        ret = -ESHUTDOWN;
        goto out;
    }
    {
        const nf_ct_expect_policy *p = &help->helper->expect_policy[exp->class_];
        unsigned bucket = nf_ct_expect_bucket(&exp->tuple);
        nf_conntrack_expect *i;
        hlist_for_each_entry(i, &net->ct.expect_hash[bucket], hnode) {
            if (expect_matches(i, exp)) {
                // Announced again: the same one lives on.
                if (del_timer(&i->timeout)) {
                    i->timeout.expires = jiffies + p->timeout * HZ;
                    add_timer(&i->timeout);
                    goto out;
                }
            } else if (expect_clash(i, exp)) {
                ret = -EBUSY;
                goto out;
            }
        }
        if (p->max_expected && help->expecting[exp->class_] >= p->max_expected) {
            // Make room by the master's oldest of the class: its list's last.
            nf_conntrack_expect *oldest = nullptr;
            hlist_for_each_entry(i, &help->expectations, lnode) {
                if (i->class_ == exp->class_)
                    oldest = i;
            }
            if (!oldest) {
                ret = -EMFILE;
                goto out;
            }
            if (del_timer(&oldest->timeout)) {
                nf_ct_unlink_expect(oldest);
                nf_ct_expect_put(oldest);
            }
            if (help->expecting[exp->class_] >= p->max_expected) {
                ret = -EMFILE;
                goto out;
            }
        }
        if (net->ct.expect_count >= nf_ct_expect_max) {
            if (net_ratelimit())
                printk(KERN_WARNING "nf_conntrack: expectation table full\n");
            ret = -EMFILE;
            goto out;
        }
        nf_ct_expect_insert(exp, help, p, bucket);
    }
out:
    spin_unlock_bh(&nf_conntrack_lock);
    return ret;
}
EXPORT_KSYM(nf_ct_expect_related_report);

// /proc/net/nf_conntrack_expect: bucket by bucket.
struct ct_expect_iter {
    net_seq_private p;
    unsigned bucket;
};

static hlist_node *ct_expect_first(seq_file *s) {
    auto *st = (ct_expect_iter *)s->private_data;
    net_namespace *net = seq_file_net(s);
    for (st->bucket = 0; st->bucket < nf_ct_expect_hsize; st->bucket++) {
        hlist_node *n = READ_ONCE(net->ct.expect_hash[st->bucket].first);
        if (n)
            return n;
    }
    return nullptr;
}

static hlist_node *ct_expect_next_node(seq_file *s, hlist_node *n) {
    auto *st = (ct_expect_iter *)s->private_data;
    net_namespace *net = seq_file_net(s);
    n = READ_ONCE(n->next);
    while (!n) {
        if (++st->bucket >= nf_ct_expect_hsize)
            return nullptr;
        n = READ_ONCE(net->ct.expect_hash[st->bucket].first);
    }
    return n;
}

static void *ct_expect_start(seq_file *s, loff_t *pos) {
    rcu_read_lock();
    hlist_node *n = ct_expect_first(s);
    for (loff_t i = *pos; n && i; i--)
        n = ct_expect_next_node(s, n);
    return n;
}

static void *ct_expect_next(seq_file *s, void *v, loff_t *pos) {
    ++*pos;
    return ct_expect_next_node(s, (hlist_node *)v);
}

static void ct_expect_stop(seq_file *, void *) { rcu_read_unlock(); }

static int ct_expect_show(seq_file *s, void *v) {
    const nf_conntrack_expect *exp = hlist_entry((hlist_node *)v, nf_conntrack_expect, hnode);
    if (exp->timeout.function)
        seq_printf(s, "%ld ",
                   timer_pending(&exp->timeout) ? (long)(exp->timeout.expires - jiffies) / HZ : 0);
    else
        seq_printf(s, "- ");
    seq_printf(s, "l3proto = %u proto=%u ", exp->tuple.src.l3num, exp->tuple.dst.protonum);
    __nf_ct_l3proto_find(exp->tuple.src.l3num)->print_tuple(s, &exp->tuple);
    __nf_ct_l4proto_find(exp->tuple.src.l3num, exp->tuple.dst.protonum)
        ->print_tuple(s, &exp->tuple);
    if (exp->flags & NF_CT_EXPECT_PERMANENT)
        seq_printf(s, "PERMANENT");
    if (exp->flags & NF_CT_EXPECT_INACTIVE)
        seq_printf(s, "%sINACTIVE", exp->flags & NF_CT_EXPECT_PERMANENT ? "," : "");
    return seq_putc(s, '\n');
}

static const seq_iter_ops ct_expect_ops = {
    .start = ct_expect_start,
    .stop = ct_expect_stop,
    .next = ct_expect_next,
    .show = ct_expect_show,
};

static int ct_expect_open(inode *ino, file *f) {
    return seq_open_net(ino, f, &ct_expect_ops, sizeof(ct_expect_iter));
}

static const file_operations ct_expect_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = ct_expect_open,
    .release = seq_release_net,
};

extern "C" int nf_ct_expect_start(net_namespace *net) {
    if (net == &init_net) {
        if (!nf_ct_expect_hsize) {
            nf_ct_expect_hsize = net->ct.htable_size / 256;
            if (!nf_ct_expect_hsize)
                nf_ct_expect_hsize = 1;
        }
        nf_ct_expect_max = nf_ct_expect_hsize * 4;
    }
    net->ct.expect_count = 0;
    net->ct.expect_hash =
        (hlist_head *)nf_ct_alloc_hashtable(&nf_ct_expect_hsize, &net->ct.expect_vmalloc, false);
    if (!net->ct.expect_hash)
        return -ENOMEM;
    if (net == &init_net) {
        nf_ct_expect_cachep =
            kmem_cache_create("nf_conntrack_expect", sizeof(nf_conntrack_expect), 0, 0, nullptr);
        if (!nf_ct_expect_cachep)
            goto err_cache;
    }
    if (!proc_create("nf_conntrack_expect", 0440, net->proc_net, &ct_expect_fops))
        goto err_proc;
    return 0;
err_proc:
    if (net == &init_net)
        kmem_cache_destroy(nf_ct_expect_cachep);
err_cache:
    nf_ct_free_hashtable(net->ct.expect_hash, net->ct.expect_vmalloc, nf_ct_expect_hsize);
    net->ct.expect_hash = nullptr;
    return -ENOMEM;
}
EXPORT_KSYM(nf_ct_expect_start);

extern "C" void nf_ct_expect_stop(net_namespace *net) {
    proc_net_remove(net, "nf_conntrack_expect");
    if (net == &init_net) {
        rcu_barrier();
        kmem_cache_destroy(nf_ct_expect_cachep);
    }
    nf_ct_free_hashtable(net->ct.expect_hash, net->ct.expect_vmalloc, nf_ct_expect_hsize);
    net->ct.expect_hash = nullptr;
}
EXPORT_KSYM(nf_ct_expect_stop);
