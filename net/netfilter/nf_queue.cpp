// Packet queueing: hands packets of a queue verdict to their family's
// queue handler, takes them back with the handler's verdict and goes on
// with the hook walk; /proc/net/netfilter/nf_queue.
#include <net/netdevice.h>
#include <net/netfilter.h>
#include <net/skbuff.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/module.h>
#include <xumel/mutex.h>
#include <xumel/proc_fs.h>
#include <xumel/rcupdate.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include "nf_internal.h"

// Keeps one queue handler per protocol family and moves packets between the hook walk and that
// handler. A packet goes out through nf_queue_packet, which wraps it in an entry that holds
// references on the queuing hook's module and on both devices, and comes back through nf_reinject,
// which drops those references, resumes the walk behind the queuing hook and frees the entry.
// Writers change the handler slots under nf_queue_handler_mutex; readers take no lock but RCU, so
// removal waits for a grace period before it returns.
static const nf_queue_backend *nf_queue_backends[NFPROTO_NUMPROTO];
static DEFINE_MUTEX(nf_queue_handler_mutex);

// A slot is never overwritten: registering the same handler twice gives -EEXIST, and a second,
// different handler gives -EBUSY until the first is unregistered.
extern "C" int nf_register_queue_handler(u8 pf, const nf_queue_backend *qh) {
    if (pf >= NFPROTO_NUMPROTO)
        return -EINVAL;
    int ret = 0;
    mutex_lock(&nf_queue_handler_mutex);
    if (nf_queue_backends[pf] == qh)
        ret = -EEXIST;
    else if (nf_queue_backends[pf])
        ret = -EBUSY;
    else
        rcu_assign_pointer(nf_queue_backends[pf], qh);
    mutex_unlock(&nf_queue_handler_mutex);
    return ret;
}
EXPORT_KSYM(nf_register_queue_handler);

extern "C" int nf_unregister_queue_handler(u8 pf, const nf_queue_backend *qh) {
    if (pf >= NFPROTO_NUMPROTO)
        return -EINVAL;
    {
        mutex_guard g(&nf_queue_handler_mutex);
        // An already empty slot passes and the call returns 0; only a slot held by another handler
        // is refused.
        if (nf_queue_backends[pf] && nf_queue_backends[pf] != qh)
            return -EINVAL;
        rcu_assign_pointer(nf_queue_backends[pf], (const nf_queue_backend *)nullptr);
    }
    // Readers may still be using the pointer they fetched before it was cleared. After this wait
    // none of them is, so the caller may let the handler go. It comes after the mutex is released,
    // so other registrations don't wait along.
    synchronize_rcu();

    return 0;
}
EXPORT_KSYM(nf_unregister_queue_handler);

extern "C" void nf_unregister_queue_handlers(const nf_queue_backend *qh) {
    mutex_lock(&nf_queue_handler_mutex);
    for (auto &slot : nf_queue_backends)
        if (slot == qh)
            rcu_assign_pointer(slot, (const nf_queue_backend *)nullptr);
    mutex_unlock(&nf_queue_handler_mutex);
    // One grace period covers all the slots cleared above, as they were all cleared before it
    // began.
    synchronize_rcu();
}
EXPORT_KSYM(nf_unregister_queue_handlers);

// Gives back what nf_queue_packet_one took: the holds on the devices that are set and the module
// reference of the hook's owner. The packet and the entry itself are left alone.
extern "C" void nf_queue_entry_release_refs(nf_queued_packet *entry) {
    if (entry->indev)
        dev_put(entry->indev);
    if (entry->outdev)
        dev_put(entry->outdev);
    module_put(entry->elem->owner);
}
EXPORT_KSYM(nf_queue_entry_release_refs);

// 1: taken, or dropped and freed; 0: the queuing hook's owner is going and
// the packet is still the caller's.
static int nf_queue_packet_one(skbuff *skb, nf_hook_registration *elem, u8 pf, unsigned hook,
                               net_device *indev, net_device *outdev, nf_okfn okfn,
                               unsigned queuenum) {
    const nf_queue_backend *qh = rcu_dereference(nf_queue_backends[pf]);
    const nf_afinfo_record *afinfo = rcu_dereference(nf_afinfo[pf]);
    // Set to null here because the drop path frees it even when it was never allocated; kfree
    // ignores null.
    nf_queued_packet *entry = nullptr;
    if (!qh || !afinfo)
        goto drop;
    // The entry has route_key_size extra bytes behind it for the family's routing data, a size
    // that differs by family. The allocation must not sleep, as this runs inside an RCU read
    // section.
    entry = (nf_queued_packet *)kmalloc(sizeof(*entry) + afinfo->route_key_size, GFP_ATOMIC);
    if (!entry)
        goto drop;
    *entry = {
        .skb = skb,
        .elem = elem,
        .pf = pf,
        .hook = hook,
        .indev = indev,
        .outdev = outdev,
        .okfn = okfn,
    };
    INIT_LIST_HEAD(&entry->list);
    // This comes before the device holds, so on failure only the entry has to be undone and the
    // packet goes back untouched.
    if (!try_module_get(elem->owner)) {
        kfree(entry);
        return 0;
    }
    if (indev)
        dev_hold(indev);
    if (outdev)
        dev_hold(outdev);
    afinfo->saveroute(skb, entry);
    // From a result of 0 or more on, the entry and packet belong to the handler and must not be
    // touched here. A negative result leaves both here, so the references are returned and both
    // are freed.
    if (qh->outfn(entry, queuenum) >= 0)
        return 1;
    nf_queue_entry_release_refs(entry);
drop:
    kfree_skb(skb);
    kfree(entry);
    return 1;
}

extern "C" int nf_queue_packet(skbuff *skb, list_head *elem, u8 pf, unsigned hook,
                               net_device *indev, net_device *outdev, nf_okfn okfn,
                               unsigned queuenum) {
    nf_hook_registration *reg = container_of(elem, nf_hook_registration, list);
    if (!skb_is_gso(skb))
        return nf_queue_packet_one(skb, reg, pf, hook, indev, outdev, okfn, queuenum);
    // Segmentation chooses its protocol code by skb->protocol, so it is set to the EtherType of
    // the family: IPv4 for 2, IPv6 for 10.
    if (pf == 2)
        skb->protocol = htons(0x0800);
    else if (pf == 10)
        skb->protocol = htons(0x86dd);
    skbuff *segs = skb_gso_segment(skb, 0);
    // The segments are packets of their own, so the original goes whether or not segmentation
    // worked. That is why the failure below still returns 1: the caller has no packet left.
    kfree_skb(skb);
    if (IS_ERR_OR_NULL(segs))
        return 1;
    while (segs) {
        // The link is read and cut first, because the segment may be freed or handed on by the
        // call below.
        skbuff *nskb = segs->queue_next;
        segs->queue_next = nullptr;
        // A segment that is not taken is freed here, as the caller knows only the original packet
        // and that is gone.
        if (!nf_queue_packet_one(segs, reg, pf, hook, indev, outdev, okfn, queuenum))
            kfree_skb(segs);
        segs = nskb;
    }
    return 1;
}
EXPORT_KSYM(nf_queue_packet);

static void nf_reinject_finish(skbuff *skb, unsigned verdict, nf_okfn okfn) {
    switch (verdict & NF_VERDICT_MASK) {
    case NF_ACCEPT:
    case NF_STOP:
        // okfn runs with bottom halves off, whatever context the verdict arrived in.
        local_bh_disable();
        okfn(skb);
        local_bh_enable();
        break;
    case NF_STOLEN:
        break;
    default:
        kfree_skb(skb);
    }
}

extern "C" void nf_reinject(nf_queued_packet *entry, unsigned verdict) {
    skbuff *skb = entry->skb;
    nf_hook_registration *elem = entry->elem;
    list_head *head = &nf_hooks[entry->pf][entry->hook];
    list_head *pos = &elem->list;
    // The read section opens before the references are dropped, since the hook's list position and
    // the devices are still used below.
    rcu_read_lock();
    nf_queue_entry_release_refs(entry);
    if (verdict == NF_REPEAT) {
        // The walk restarts at the queuing hook.
        pos = pos->prev;
        verdict = NF_ACCEPT;
    }
    // Only an accepted packet is rerouted and walks on. A handler's NF_STOP skips both and goes
    // straight to okfn, while a failed reroute turns into a drop.
    if (verdict == NF_ACCEPT) {
        const nf_afinfo_record *afinfo = rcu_dereference(nf_afinfo[entry->pf]);
        if (!afinfo || afinfo->reroute(skb, entry) < 0)
            verdict = NF_DROP;
    }
    if (verdict == NF_ACCEPT)
        verdict = nf_hook_list_walk(head, skb, entry->hook, entry->indev, entry->outdev, &pos,
                                    entry->okfn, (int)0x80000000);
    // Queued again, by the handler or a later hook; when not taken, on
    // after the hook that queued it.
    while ((verdict & NF_VERDICT_MASK) == NF_QUEUE) {
        // pos is passed to the walk by address and names the hook that queued last, so the new
        // entry refers to that hook and not to the first one.
        nf_hook_registration *at = container_of(pos, nf_hook_registration, list);
        if (nf_queue_packet_one(skb, at, entry->pf, entry->hook, entry->indev, entry->outdev,
                                entry->okfn, verdict >> NF_VERDICT_QBITS)) {
            // The packet now belongs to the new entry or is already freed; NF_STOLEN makes
            // nf_reinject_finish leave it alone.
            verdict = NF_STOLEN;
            break;
        }
        verdict = nf_hook_list_walk(head, skb, entry->hook, entry->indev, entry->outdev, &pos,
                                    entry->okfn, (int)0x80000000);
    }
    nf_reinject_finish(skb, verdict, entry->okfn);
    rcu_read_unlock();
    // The old entry is freed last, since the reroute, the walks and the final okfn all read from
    // it.
    kfree(entry);
}
EXPORT_KSYM(nf_reinject);

static int nf_queue_show(seq_file *s, void *v) {
    rcu_read_lock();
    for (long long pf = 0; pf < NFPROTO_NUMPROTO; pf++) {
        const nf_queue_backend *qh = rcu_dereference(nf_queue_backends[pf]);
        seq_printf(s, "%2lld %s\n", pf, qh ? qh->name : "NONE");
    }
    rcu_read_unlock();
    return 0;
}

static int nf_queue_open(inode *ino, file *f) { return single_open(f, nf_queue_show, nullptr); }

static const file_operations nf_queue_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = nf_queue_open,
    .release = single_release,
};

extern "C" int nf_queue_start(void) {
    return proc_create("nf_queue", 0444, proc_net_netfilter, &nf_queue_fops) ? 0 : -1;
}
