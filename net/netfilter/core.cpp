// The packet-filter core: hook registration and the walk of a hook point
// by verdict, the family glue table, the hooks to connection tracking,
// writable packet heads and the core's start-up.
#include <net/netfilter.h>
#include <net/netdevice.h>
#include <net/net_namespace.h>
#include <net/skbuff.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/mutex.h>
#include <xumel/panic.h>
#include <xumel/proc_fs.h>
#include <xumel/rcupdate.h>
#include "nf_internal.h"

list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
EXPORT_KSYM(nf_hooks);
const nf_afinfo_record *nf_afinfo[NFPROTO_NUMPROTO];
EXPORT_KSYM(nf_afinfo);
proc_dir_entry *proc_net_netfilter;
EXPORT_KSYM(proc_net_netfilter);

void (*ip_ct_attach)(skbuff *nskb, skbuff *skb);
EXPORT_KSYM(ip_ct_attach);
void (*nf_ct_destroy)(nf_conntrack *ct);
EXPORT_KSYM(nf_ct_destroy);
s32 (*nf_ct_nat_offset)(const void *ct, int dir, u32 seq);
EXPORT_KSYM(nf_ct_nat_offset);
void (*ip_nat_decode_session)(skbuff *skb, flow_key *fl);
EXPORT_KSYM(ip_nat_decode_session);

DEFINE_MUTEX(nf_hook_registry_mutex);
static DEFINE_MUTEX(nf_afinfo_table_mutex);

extern "C" int nf_register_hook(nf_hook_registration *reg) {
    if (mutex_lock_interruptible(&nf_hook_registry_mutex))
        return -EINTR;
    list_head *head = &nf_hooks[reg->pf][reg->hooknum];
    list_head *pos = head->next;
    while (pos != head && container_of(pos, nf_hook_registration, list)->priority <= reg->priority)
        pos = pos->next;
    // Walks take no lock: list_add_rcu publishes the record whole.
    list_add_rcu(&reg->list, pos->prev);
    mutex_unlock(&nf_hook_registry_mutex);
    return 0;
}
EXPORT_KSYM(nf_register_hook);

extern "C" void nf_unregister_hook(nf_hook_registration *reg) {
    mutex_lock(&nf_hook_registry_mutex);
    list_del_rcu(&reg->list);
    mutex_unlock(&nf_hook_registry_mutex);
    synchronize_net();
}
EXPORT_KSYM(nf_unregister_hook);

extern "C" int nf_register_hooks(nf_hook_registration *reg, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        int err = nf_register_hook(&reg[i]);
        if (err) {
            if (i)
                nf_unregister_hooks(reg, i);
            return err;
        }
    }
    return 0;
}
EXPORT_KSYM(nf_register_hooks);

extern "C" void nf_unregister_hooks(nf_hook_registration *reg, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        nf_unregister_hook(&reg[i]);
}
EXPORT_KSYM(nf_unregister_hooks);

// A walk's arguments, kept in memory across the hooks' calls: the walk
// then holds only its position in registers it must save.
struct nf_walk_args {
    skbuff *skb;
    net_device *indev;
    net_device *outdev;
    nf_okfn okfn;
    unsigned hook;
};

// Inline in nf_hook_slow: a packet's walk makes no second call. It starts
// at p, the record after *pos. EVERY: the threshold is INT_MIN, below which
// no priority lies, so no record is skipped.
template <bool EVERY>
__attribute__((always_inline)) static inline unsigned
hook_list_walk(list_head *head, const nf_walk_args *a, list_head **pos, int thresh, list_head *p) {
    for (; p != head; p = READ_ONCE(p->next)) {
        nf_hook_registration *elem = container_of(p, nf_hook_registration, list);
        if (!EVERY && elem->priority < thresh)
            continue;
        // Accept tested first: the common answer goes on at once. The
        // hooks' arguments are read from the record for each call, not
        // held in saved registers.
        for (;;) {
            unsigned verdict = elem->hook(READ_ONCE(a->hook), READ_ONCE(a->skb), READ_ONCE(a->indev),
                                          READ_ONCE(a->outdev), READ_ONCE(a->okfn));
            if (likely(verdict == NF_ACCEPT))
                break;
            if (verdict != NF_REPEAT) {
                *pos = p;
                return verdict;
            }
        }
    }
    return NF_ACCEPT;
}

extern "C" unsigned nf_hook_list_walk(list_head *head, skbuff *skb, unsigned hook,
                                      const net_device *indev, const net_device *outdev,
                                      list_head **pos, nf_okfn okfn, int thresh) {
    nf_walk_args a = { skb, const_cast<net_device *>(indev), const_cast<net_device *>(outdev), okfn,
                       hook };
    return hook_list_walk<false>(head, &a, pos, thresh, READ_ONCE((*pos)->next));
}
EXPORT_KSYM(nf_hook_list_walk);

// Out of line: the verdicts other than accept and stop.
static __attribute__((noinline)) int nf_hook_verdict(list_head *head, list_head *pos,
                                                     const nf_walk_args *a, unsigned verdict,
                                                     int thresh) {
    u8 pf = (u8)((head - &nf_hooks[0][0]) / NF_MAX_HOOKS);
    for (;;) {
        unsigned code = verdict & NF_VERDICT_MASK;
        if (code == NF_ACCEPT || code == NF_STOP)
            return 1;
        if (code == NF_DROP) {
            kfree_skb(a->skb);
            return -EPERM;
        }
        if (code != NF_QUEUE)
            return 0;
        // Not taken: the queuing hook's owner is going; walk on past it.
        if (nf_queue_packet(a->skb, pos, pf, a->hook, a->indev, a->outdev, a->okfn,
                            verdict >> NF_VERDICT_QBITS))
            return 0;
        verdict = hook_list_walk<false>(head, a, &pos, thresh, READ_ONCE(pos->next));
    }
}

// A walk from a threshold above INT_MIN, out of line: the threshold is then
// kept across the hooks' calls here only.
static __attribute__((noinline)) int nf_hook_slow_thresh(list_head *head, const nf_walk_args *a,
                                                         int thresh) {
    list_head *pos = head;
    rcu_read_lock();
    unsigned verdict = hook_list_walk<false>(head, a, &pos, thresh, READ_ONCE(head->next));
    int ret = likely(verdict == NF_ACCEPT) ? 1 : nf_hook_verdict(head, pos, a, verdict, thresh);
    rcu_read_unlock();
    return ret;
}

// A walk's end under the read lock: 1 for an accepted packet, otherwise
// the verdict's outcome; the lock is let go.
static __always_inline int hook_walk_end(list_head *head, list_head *pos, nf_walk_args *a, unsigned verdict) {
    if (likely(verdict == NF_ACCEPT)) {
        rcu_read_unlock();
        return 1;
    }
    int ret = nf_hook_verdict(head, pos, a, verdict, INT_MIN);
    rcu_read_unlock();
    return ret;
}

extern "C" int nf_hook_slow(u8 pf, unsigned hook, skbuff *skb, net_device *indev,
                            net_device *outdev, nf_okfn okfn, int thresh) {
    list_head *head = &nf_hooks[pf][hook];
    list_head *first = READ_ONCE(head->next);
    nf_walk_args a = { skb, indev, outdev, okfn, hook };
    if (unlikely(thresh != INT_MIN))
        return nf_hook_slow_thresh(head, &a, thresh);
    // Every caller's threshold: the walk tests no priority.
    list_head *pos = head;
    rcu_read_lock();
    unsigned verdict = hook_list_walk<true>(head, &a, &pos, INT_MIN, first);
    return hook_walk_end(head, pos, &a, verdict);
}
EXPORT_KSYM(nf_hook_slow);

// Called under the in-line walk's read lock.
extern "C" int nf_hook_walk_verdict(unsigned hook, skbuff *skb, net_device *indev,
                                    net_device *outdev, nf_okfn okfn, list_head *head,
                                    list_head *pos, unsigned verdict) {
    nf_walk_args a = { skb, indev, outdev, okfn, hook };
    if (verdict == NF_REPEAT)
        verdict = hook_list_walk<true>(head, &a, &pos, INT_MIN, pos);
    return likely(verdict == NF_ACCEPT) ? 1 : nf_hook_verdict(head, pos, &a, verdict, INT_MIN);
}
EXPORT_KSYM(nf_hook_walk_verdict);

extern "C" int nf_register_afinfo(const nf_afinfo_record *afinfo) {
    if (mutex_lock_interruptible(&nf_afinfo_table_mutex))
        return -EINTR;
    rcu_assign_pointer(nf_afinfo[afinfo->family], afinfo);
    mutex_unlock(&nf_afinfo_table_mutex);
    return 0;
}
EXPORT_KSYM(nf_register_afinfo);

extern "C" void nf_unregister_afinfo(const nf_afinfo_record *afinfo) {
    mutex_lock(&nf_afinfo_table_mutex);
    rcu_assign_pointer(nf_afinfo[afinfo->family], (const nf_afinfo_record *)nullptr);
    mutex_unlock(&nf_afinfo_table_mutex);
    synchronize_sched();
}
EXPORT_KSYM(nf_unregister_afinfo);

extern "C" void nf_ct_attach(skbuff *nskb, skbuff *skb) {
    void (*attach)(skbuff *, skbuff *) = READ_ONCE(ip_ct_attach);
    if (skb->conntrack_ref && attach)
        attach(nskb, skb);
}
EXPORT_KSYM(nf_ct_attach);

// Only connection tracking makes tracking references, and it installs
// its destructor first.
extern "C" void nf_conntrack_destroy(nf_conntrack *ct) {
    void (*destroy)(nf_conntrack *) = READ_ONCE(nf_ct_destroy);
    BUG_ON(!destroy);
    destroy(ct);
}
EXPORT_KSYM(nf_conntrack_destroy);

extern "C" int skb_make_writable(skbuff *skb, unsigned writable_len) {
    if (writable_len > skb->len)
        return 0;
    if (!skb_cloned(skb)) {
        if (writable_len <= skb_headlen(skb))
            return 1;
    } else if (!skb_header_cloned(skb) &&
               skb_headroom(skb) + writable_len <= skb->writable_hdr_len) {
        return 1;
    }
    int delta = writable_len <= skb_headlen(skb) ? 0 : (int)(writable_len - skb_headlen(skb));
    return __pskb_pull_tail(skb, delta) != nullptr;
}
EXPORT_KSYM(skb_make_writable);

extern "C" void netfilter_core_init(void) {
    for (auto &row : nf_hooks)
        for (list_head &head : row)
            INIT_LIST_HEAD(&head);
    proc_net_netfilter = proc_mkdir("netfilter", init_net.proc_net);
    if (!proc_net_netfilter)
        panic("cannot create netfilter proc entry");
    if (nf_queue_start() < 0)
        panic("cannot initialize nf_queue");
    if (nf_log_start() < 0)
        panic("cannot initialize nf_log");
}
