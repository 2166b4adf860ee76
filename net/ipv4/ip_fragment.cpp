// IPv4 reassembly: fragments are queued per (identification, source,
// destination, protocol, user) until the datagram is whole, then joined
// into the buffer that completed it, the rest hung on its fragment chain.
#include <net/icmp.h>
#include <net/inet_frag.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/netdevice.h>
#include <net/route.h>
#include <net/utils.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/jhash.h>
#include <xumel/jiffies.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/sysctl.h>

#include "ip_internal.h"

// Collects fragments in an ip_reasm_queue and returns the datagram in the buffer that completed
// it. ip_defrag makes room when memory is short, gets the queue from ip_find and calls
// ip_frag_queue under the queue's lock; that sorts the fragment in, cuts overlaps and calls
// ip_frag_reasm when no byte is lacking. ip_frag_expire ends a queue that stays incomplete. The
// generic code behind ip4_frags finds and creates queues and calls back here to hash, match, fill
// and release them. Where both locks are needed, the queue's lock is taken before ip4_frags.lock.
struct ip_reasm_queue {
    inet_frag_record q;
    // Keeps the callers of ip_defrag apart: fragments that differ in nothing but the user go to
    // separate queues.
    u32 frag_user;
    __be32 frag_saddr, frag_daddr;
    __be16 frag_id;
    u8 frag_proto;
    // The index, not a pointer, of the device the latest fragment came on, so a waiting queue
    // holds no device.
    s32 frag_iif;
    // The peer's peer_frag_count when this queue last got a fragment; ip_frag_too_far measures
    // from it.
    u32 frag_seen;
    // Holds a reference until ip_frag_queue_free. Null when the distance check was off at creation
    // or no record could be had.
    inet_peer *frag_peer;
};

// What a fragment is looked up by.
struct ip_reasm_key {
    // Points into the packet, so the key is good for one lookup; ip_frag_queue_init copies what
    // the queue keeps.
    const iphdr *iph;
    u32 user;
};

static inet_frag_descriptor ip4_frags;
// Fragments from one source between two of a datagram before its queue
// restarts; 0: no check.
static int sysctl_ipfrag_max_dist = 64;

// Where the buffer's data starts in the datagram, in bytes. It moves up when bytes are cut from
// the front.
static inline u32 &frag_offset_of(skbuff *skb) { return IPCB(skb)->frag_offset; }

// The user is not hashed, so queues that differ in it share a bucket and ip_frag_match_queue tells
// them apart. The mask needs a power of two as table size.
static unsigned ipqhashfn(__be16 id, __be32 saddr, __be32 daddr, u8 prot) {
    return jhash_3words((u32)id << 16 | prot, saddr, daddr, ip4_frags.seed) & (INETFRAGS_HASHSZ - 1);
}

static unsigned ip_frag_queue_hash(inet_frag_record *q) {
    ip_reasm_queue *qp = container_of(q, ip_reasm_queue, q);
    return ipqhashfn(qp->frag_id, qp->frag_saddr, qp->frag_daddr, qp->frag_proto);
}

static int ip_frag_match_queue(inet_frag_record *q, void *a) {
    ip_reasm_queue *qp = container_of(q, ip_reasm_queue, q);
    const ip_reasm_key *k = (const ip_reasm_key *)a;
    return qp->frag_id == k->iph->id && qp->frag_saddr == k->iph->saddr &&
           qp->frag_daddr == k->iph->daddr && qp->frag_proto == k->iph->protocol &&
           qp->frag_user == k->user;
}

// Has to store each field that ip_frag_match_queue compares, or later fragments would not find the
// queue.
static void ip_frag_queue_init(inet_frag_record *q, void *a) {
    ip_reasm_queue *qp = container_of(q, ip_reasm_queue, q);
    const ip_reasm_key *k = (const ip_reasm_key *)a;
    qp->frag_proto = k->iph->protocol;
    qp->frag_id = k->iph->id;
    qp->frag_saddr = k->iph->saddr;
    qp->frag_daddr = k->iph->daddr;
    qp->frag_user = k->user;
    // Creates the record if need be. A null result is allowed and turns the distance check off for
    // this queue.
    qp->frag_peer = sysctl_ipfrag_max_dist ? inet_peer_get(k->iph->saddr, 1) : nullptr;
}

static void ip_frag_queue_free(inet_frag_record *q) {
    ip_reasm_queue *qp = container_of(q, ip_reasm_queue, q);
    if (qp->frag_peer)
        inet_peer_release(qp->frag_peer);
}

// The IPv4 fragment state is embedded in the namespace, so its address leads back to the owner.
static net_namespace *ip_frag_net(const inet_frag_record *q) {
    return container_of(q->ns, net_namespace, ipv4_frags);
}

static void ipq_put(ip_reasm_queue *qp) { inet_frag_put(&qp->q, &ip4_frags); }

static void ipq_kill(ip_reasm_queue *qp) { inet_frag_kill(&qp->q, &ip4_frags); }

// Each queue evicted counts as one failed reassembly.
static void ip_evictor(net_namespace *net) {
    int evicted = inet_frag_evictor(&net->ipv4_frags, &ip4_frags);
    if (evicted)
        IP_ADD_STATS(net, IPSTATS_MIB_REASMFAILS, (u32)evicted);
}

static void ip_frag_expire(unsigned long arg) {
    // The cast suits an argument that points at q as long as q remains the first member.
    ip_reasm_queue *qp = (ip_reasm_queue *)arg;
    net_namespace *net = ip_frag_net(&qp->q);
    spin_lock(&qp->q.lock);
    // The queue may have been finished while the timer waited for the lock; then just the
    // reference is left to drop.
    if (!(qp->q.flags & INET_FRAG_COMPLETE)) {
        ipq_kill(qp);
        IP_INC_STATS(net, IPSTATS_MIB_REASMTIMEOUT);
        IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
        skbuff *head = qp->q.fragments;
        // The ICMP error is built from the start of the datagram, and with the fragment at offset
        // 0 present that is the first buffer in the list.
        if ((qp->q.flags & INET_FRAG_FIRST_IN) && head) {
            // Sent from the first fragment, through the device it came on.
            head->dev = dev_get_by_index(net, qp->frag_iif);
            if (head->dev) {
                icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
                dev_put(head->dev);
                head->dev = nullptr;
            }
        }
    }
    spin_unlock(&qp->q.lock);
    ipq_put(qp);
}

static ip_reasm_queue *ip_find(net_namespace *net, const iphdr *iph, u32 user) NO_THREAD_SAFETY_ANALYSIS {
    ip_reasm_key key = { iph, user };
    read_lock(&ip4_frags.lock);
    // The hash depends on ip4_frags.seed, so it is computed with the table lock already held, in
    // the same hold as the search.
    unsigned hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
    // inet_frag_find releases the lock.
    inet_frag_record *q = inet_frag_find(&net->ipv4_frags, &ip4_frags, &key, hash);
    if (!q) {
        if (net_msg_warn && net_ratelimit())
            printk(KERN_ERR "ip_frag_create: no memory left !\n");
        return nullptr;
    }
    return container_of(q, ip_reasm_queue, q);
}

// The charge is read from the buffer, so it has to be taken off before the buffer is freed.
static void frag_kfree_skb(inet_frag_ns *nf, skbuff *skb) {
    atomic_sub((int)skb->mem_charge, &nf->mem);
    kfree_skb(skb);
}

// Once bytes are cut off, a checksum computed over the whole buffer no longer fits; a buffer
// already found good stays so.
static void frag_csum_unverify(skbuff *skb) {
    if (skb->ip_summed != csum_verified)
        skb->ip_summed = csum_none;
}

// Joins the queue's fragments into skb, the fragment after prev (or the
// first when prev is null).
static int ip_frag_reasm(ip_reasm_queue *qp, skbuff *prev, net_device *dev) {
    net_namespace *net = ip_frag_net(&qp->q);
    inet_frag_ns *nf = &net->ipv4_frags;
    skbuff *head = qp->q.fragments;
    // Taken out of service first, whatever the outcome below, so that no further fragment joins
    // the list while it is being joined up.
    ipq_kill(qp);

    // The buffer that completed the datagram becomes its head.
    if (prev) {
        head = prev->queue_next;
        // The caller of ip_defrag goes on using its own skb, so that buffer has to be the head. A
        // clone takes its place after prev, skb_morph turns it into the first fragment, and the
        // first fragment's old buffer is freed.
        skbuff *fp = skb_clone(head, GFP_ATOMIC);
        if (!fp)
            goto out_nomem;
        fp->queue_next = head->queue_next;
        prev->queue_next = fp;
        skb_morph(head, qp->q.fragments);
        head->queue_next = qp->q.fragments->queue_next;
        qp->q.fragments->queue_next = nullptr;
        kfree_skb(qp->q.fragments);
        qp->q.fragments = head;
    }
    BUG_ON(!head);
    BUG_ON(frag_offset_of(head) != 0);

    {
        unsigned ihlen = ip_hdr_bytes(ip_hdr(head));
        unsigned len = ihlen + (unsigned)qp->q.total_len;
        // tot_len has 16 bits: a 20-byte header and 65520 bytes of data make 65540, which does not
        // fit.
        if (len > IP_MAX_PACKET) {
            if (net_ratelimit())
                printk(KERN_INFO "Oversized IP packet from %pI4.\n", &qp->frag_saddr);
            IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
            return -E2BIG;
        }
        // The header is rewritten below, so the data must not be shared with a clone.
        if (skb_cloned(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC))
            goto out_nomem;

        // A head that already has a chain keeps it on an empty buffer of
        // its own behind it.
        if (skb_has_frags(head)) {
            skbuff *clone = alloc_skb(0, GFP_ATOMIC);
            if (!clone)
                goto out_nomem;
            clone->queue_next = head->queue_next;
            head->queue_next = clone;
            skb_shinfo(clone)->frag_chain = skb_shinfo(head)->frag_chain;
            skb_shinfo(head)->frag_chain = nullptr;
            // The bytes in the head's own pages stay with it and the rest goes to the clone: with
            // a data_len of 3000 and 1000 bytes in pages, the clone gets 2000.
            unsigned plen = skb_pagelen(head) - skb_headlen(head);
            clone->len = clone->data_len = head->data_len - plen;
            head->data_len -= clone->len;
            head->len -= clone->len;
            clone->csum = 0;
            clone->ip_summed = head->ip_summed;
            atomic_add((int)clone->mem_charge, &nf->mem);
        }

        skb_shinfo(head)->frag_chain = head->queue_next;
        head->queue_next = nullptr;
        // ip_frag_queue pulled the IP header off; this moves data back over it.
        skb_push(head, (unsigned)(head->data - skb_network_header(head)));
        // The buffers leave the queue, so their charges come off the namespace's total here, while
        // head->mem_charge grows to cover the whole chain.
        atomic_sub((int)head->mem_charge, &nf->mem);
        for (skbuff *fp = skb_shinfo(head)->frag_chain; fp; fp = fp->queue_next) {
            head->data_len += fp->len;
            head->len += fp->len;
            // Hardware sums can be added up while all parts have one; a part of another kind
            // leaves the datagram to be checked in software.
            if (head->ip_summed != fp->ip_summed)
                head->ip_summed = csum_none;
            else if (head->ip_summed == csum_complete)
                head->csum = csum_add(head->csum, fp->csum);
            head->mem_charge += fp->mem_charge;
            atomic_sub((int)fp->mem_charge, &nf->mem);
        }
        head->dev = dev;
        head->stamp = qp->q.stamp;
        iphdr *iph = ip_hdr(head);
        // Clears the offset and the flags. With that and the new length the old header checksum is
        // wrong, so it is computed again.
        iph->frag_off = 0;
        iph->tot_len = htons((u16)len);
        ip_send_check(iph);
        IP_INC_STATS(net, IPSTATS_MIB_REASMOKS);
        // The buffers now belong to the datagram and must not be freed with the queue.
        qp->q.fragments = nullptr;
        return 0;
    }

out_nomem:
    // The new fragment stays on the queue's list here, so it is left to the queue and not freed.
    if (net_msg_warn && net_ratelimit())
        printk(KERN_ERR "IP: queue_glue: no memory for gluing queue %p\n", qp);
    IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
    return -ENOMEM;
}

// Whether more than "ipfrag_max_dist" fragments of the same source came
// since the queue's last one: a datagram whose fragments were lost.
static bool ip_frag_too_far(ip_reasm_queue *qp) {
    inet_peer *peer = qp->frag_peer;
    int max = sysctl_ipfrag_max_dist;
    if (!peer || max <= 0)
        return false;
    u32 start = qp->frag_seen;
    u32 end = (u32)atomic_add_return(1, &peer->peer_frag_count);
    qp->frag_seen = end;
    // The unsigned difference survives a wrap of the counter. With a limit of 64 and the last
    // fragment seen at 100, a count of 164 is still near and 165 is too far. An empty queue has
    // nothing to lose and is never too far, so the first frag_seen does not matter.
    bool far = qp->q.fragments && end - start > (u32)max;
    if (far)
        IP_INC_STATS(ip_frag_net(&qp->q), IPSTATS_MIB_REASMFAILS);
    return far;
}

// Starts the queue over: its fragments go, its timer runs again; a queue
// whose timer already fired is for the caller to kill (-ETIMEDOUT).
static int ip_frag_reinit(ip_reasm_queue *qp) {
    // mod_timer returns 0 when the timer was no longer pending, and has then armed it anew. That
    // needs a reference of its own, next to the one the running ip_frag_expire will drop.
    if (!mod_timer(&qp->q.timer, jiffies + (unsigned long)qp->q.ns->timeout)) {
        atomic_inc(&qp->q.refcnt);
        return -ETIMEDOUT;
    }
    skbuff *fp = qp->q.fragments;
    while (fp) {
        skbuff *next = fp->queue_next;
        fp->queue_next = nullptr;
        frag_kfree_skb(qp->q.ns, fp);
        fp = next;
    }
    qp->q.flags = 0;
    qp->q.total_len = 0;
    qp->q.received = 0;
    qp->q.fragments = nullptr;
    qp->frag_iif = 0;
    return 0;
}

// Adds a fragment under the queue's lock.
static int ip_frag_queue(ip_reasm_queue *qp, skbuff *skb) {
    inet_frag_ns *nf = qp->q.ns;
    int err = -ENOENT;
    if (qp->q.flags & INET_FRAG_COMPLETE)
        goto err;
    // Fragments marked as made on this host skip the check and do not count towards the peer's
    // distance.
    if (!(IPCB(skb)->flags & IPCB_LOCALLY_FRAGMENTED) && ip_frag_too_far(qp)) {
        err = ip_frag_reinit(qp);
        if (err) {
            ipq_kill(qp);
            goto err;
        }
    }

    {
        const iphdr *iph = ip_hdr(skb);
        int offset = ntohs(iph->frag_off);
        int flags = offset & ~IP_OFFSET;
        // The header counts in units of 8 bytes: 0x20B9 is IP_MF with 185 units, so offset 1480.
        // With a 1500-byte packet and a 20-byte header, end is 2960.
        offset = (offset & IP_OFFSET) << 3;
        int ihl = (int)ip_hdr_bytes(iph);
        int end = offset + (int)skb->len - ihl;
        err = -EINVAL;
        if (!(flags & IP_MF)) {
            // A last fragment: the datagram ends here, and nothing was
            // seen beyond it.
            if (end < qp->q.total_len || ((qp->q.flags & INET_FRAG_LAST_IN) && end != qp->q.total_len))
                goto err;
            qp->q.flags |= INET_FRAG_LAST_IN;
            qp->q.total_len = end;
        } else {
            // A fragment with more to follow must end on a multiple of 8, or the next could not
            // start there. With 1001 bytes at offset 0, end becomes 1000 and the odd byte is
            // trimmed below.
            if (end & 7) {
                end &= ~7;
                frag_csum_unverify(skb);
            }
            if (end > qp->q.total_len) {
                // The last fragment has already fixed the length, so data beyond it is refused.
                if (qp->q.flags & INET_FRAG_LAST_IN)
                    goto err;
                qp->q.total_len = end;
            }
        }
        // An empty fragment adds nothing and would share its offset with the next one.
        if (end == offset)
            goto err;

        err = -ENOMEM;
        if (!pskb_pull(skb, (unsigned)ihl))
            goto err;
        // There is more data than end allows just when end was rounded down above. The hardware
        // sum covered the bytes now cut, so it is given up.
        if ((int)skb->len > end - offset) {
            if (skb->ip_summed == csum_complete)
                skb->ip_summed = csum_none;
            err = pskb_trim(skb, (unsigned)(end - offset));
            if (err)
                goto err;
        }

        skbuff *prev = nullptr, *next;
        // The list is sorted by offset: prev is the last fragment that starts before this one,
        // next the first that starts at or after it.
        for (next = qp->q.fragments; next; next = next->queue_next) {
            if ((int)frag_offset_of(next) >= offset)
                break;
            prev = next;
        }

        // The queued fragment before keeps its bytes.
        if (prev) {
            // With prev covering 0 to 1480 and a new offset of 1400, i is 80: the first 80 bytes
            // are dropped and offset becomes 1480. A fragment that lies wholly inside prev is
            // refused.
            int i = (int)frag_offset_of(prev) + (int)prev->len - offset;
            if (i > 0) {
                offset += i;
                err = -EINVAL;
                if (end <= offset)
                    goto err;
                err = -ENOMEM;
                if (!pskb_pull(skb, (unsigned)i))
                    goto err;
                frag_csum_unverify(skb);
            }
        }

        // The new bytes win over those of the fragments after it.
        err = -ENOMEM;
        while (next && (int)frag_offset_of(next) < end) {
            // With next at 2960 and a new end of 3000, i is 40: next loses 40 bytes and starts at
            // 3000. If i covers all of next, it is removed and the loop looks at the one after it.
            int i = end - (int)frag_offset_of(next);
            if (i < (int)next->len) {
                if (!pskb_pull(next, (unsigned)i))
                    goto err;
                frag_offset_of(next) += (u32)i;
                // Bytes cut or removed leave the count, so that received holds each byte of the
                // datagram once.
                qp->q.received -= i;
                frag_csum_unverify(next);
                break;
            }
            skbuff *free_it = next;
            next = next->queue_next;
            if (prev)
                prev->queue_next = next;
            else
                qp->q.fragments = next;
            free_it->queue_next = nullptr;
            qp->q.received -= (int)free_it->len;
            frag_kfree_skb(nf, free_it);
        }

        frag_offset_of(skb) = (u32)offset;
        skb->queue_next = next;
        if (prev)
            prev->queue_next = skb;
        else
            qp->q.fragments = skb;

        net_device *dev = skb->dev;
        if (dev) {
            // The device pointer is cleared because the buffer may wait long without a reference
            // to the device; ip_frag_expire looks it up again by index.
            qp->frag_iif = dev->ifindex;
            skb->dev = nullptr;
        }
        qp->q.stamp = skb->stamp;
        qp->q.received += (int)skb->len;
        atomic_add((int)skb->mem_charge, &nf->mem);
        if (offset == 0)
            qp->q.flags |= INET_FRAG_FIRST_IN;

        // Overlaps have been cut, so received equal to total_len means there is no hole. dev goes
        // along because skb->dev was cleared above.
        if (qp->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.received == qp->q.total_len)
            return ip_frag_reasm(qp, prev, dev);

        // Moves the queue to the tail, which orders the list from the longest idle queue to the
        // one fed last. The list belongs to all queues of the namespace, so the queue's own lock
        // is not enough.
        write_lock(&ip4_frags.lock);
        list_del(&qp->q.lru_link);
        list_add_tail(&qp->q.lru_link, &nf->lru_list);
        write_unlock(&ip4_frags.lock);
        return -EINPROGRESS;
    }

err:
    kfree_skb(skb);
    return err;
}

// 0 means skb now holds the whole datagram. On any other result, -EINPROGRESS included, skb was
// kept by the queue or freed, and the caller must not touch it again.
extern "C" int ip_defrag(skbuff *skb, u32 user) {
    net_namespace *net = dev_net(skb->dev ? skb->dev : skb->route->net_dev);
    IP_INC_STATS(net, IPSTATS_MIB_REASMREQDS);
    // Makes room before the lookup, so that the queue about to be used is not yet held or locked.
    if (atomic_read(&net->ipv4_frags.mem) > net->ipv4_frags.high_thresh)
        ip_evictor(net);

    ip_reasm_queue *qp = ip_find(net, ip_hdr(skb), user);
    if (!qp) {
        IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
        kfree_skb(skb);
        return -ENOMEM;
    }
    spin_lock(&qp->q.lock);
    int ret = ip_frag_queue(qp, skb);
    spin_unlock(&qp->q.lock);
    // Drops the reference that came with ip_find, after the unlock because this may free the queue
    // together with its lock.
    ipq_put(qp);
    return ret;
}
EXPORT_KSYM(ip_defrag);

extern "C" int ip_frag_queue_count(net_namespace *net) { return net->ipv4_frags.queue_count; }
EXPORT_KSYM(ip_frag_queue_count);

extern "C" int ip_frag_memory(net_namespace *net) { return atomic_read(&net->ipv4_frags.mem); }
EXPORT_KSYM(ip_frag_memory);

// net/ipv4: the namespace's thresholds and time, and the global settings.
static sysctl_table ip4_frags_ns_table[] = {
    { .binary_id = 41, .name = "ipfrag_high_thresh", .data = &init_net.ipv4_frags.high_thresh,
      .max_length = sizeof(int), .mode = 0644, .text_handler = proc_dointvec },
    { .binary_id = 42, .name = "ipfrag_low_thresh", .data = &init_net.ipv4_frags.low_thresh,
      .max_length = sizeof(int), .mode = 0644, .text_handler = proc_dointvec },
    { .binary_id = 43, .name = "ipfrag_time", .data = &init_net.ipv4_frags.timeout,
      .max_length = sizeof(int), .mode = 0644, .text_handler = proc_dointvec_jiffies,
      .binary_strategy = sysctl_jiffies },
    {},
};
// The lower bound for ipfrag_max_dist, so that writing a negative distance is refused.
static int zero;
static sysctl_table ip4_frags_ctl_table[] = {
    { .binary_id = 94, .name = "ipfrag_secret_interval", .data = &ip4_frags.secret_interval,
      .max_length = sizeof(int), .mode = 0644, .text_handler = proc_dointvec_jiffies,
      .binary_strategy = sysctl_jiffies },
    { .name = "ipfrag_max_dist", .data = &sysctl_ipfrag_max_dist, .max_length = sizeof(int),
      .mode = 0644, .text_handler = proc_dointvec_minmax, .extra_a = &zero },
    {},
};
static const sysctl_path net_ipv4_ctl_path[] = { { "net", 3 }, { "ipv4", 5 }, {} };

// Sets the limits to 262144 and 196608 bytes and the timeout to 30 seconds, then publishes them as
// sysctls.
static int ip_frag_net_init(net_namespace *net) {
    net->ipv4_frags.high_thresh = 256 * 1024;
    net->ipv4_frags.low_thresh = 192 * 1024;
    net->ipv4_frags.timeout = 30 * HZ;
    inet_frags_init_net(&net->ipv4_frags);
    sysctl_table *table = ip4_frags_ns_table;
    if (net != &init_net) {
        // The static table points at init_net's values, so another namespace needs a copy with its
        // own pointers.
        table = (sysctl_table *)kmemdup(table, sizeof(ip4_frags_ns_table), GFP_KERNEL);
        if (!table)
            return -ENOMEM;
        // The indexes follow the order of ip4_frags_ns_table; a new entry there has to be matched
        // here.
        table[0].data = &net->ipv4_frags.high_thresh;
        table[1].data = &net->ipv4_frags.low_thresh;
        table[2].data = &net->ipv4_frags.timeout;
    }
    net->ipv4_frags_hdr = register_net_sysctl_table(net, net_ipv4_ctl_path, table);
    if (!net->ipv4_frags_hdr) {
        if (table != ip4_frags_ns_table)
            kfree(table);
        return -ENOMEM;
    }
    return 0;
}

static void ip_frag_net_exit(net_namespace *net) {
    // The table is fetched first, as the header is not to be used after it is unregistered. The
    // copy is freed after that, when no sysctl refers to it.
    sysctl_table *table = net->ipv4_frags_hdr->caller_table;
    unregister_net_sysctl_table(net->ipv4_frags_hdr);
    if (table != ip4_frags_ns_table)
        kfree(table);
    inet_frags_exit_net(&net->ipv4_frags, &ip4_frags);
}

static pernet_ops ip4_frags_ops = {
    .init = ip_frag_net_init,
    .exit = ip_frag_net_exit,
};

// Fills in the callbacks before inet_frags_init takes the descriptor over. qsize is the size of
// the whole ip_reasm_queue, so that the container_of calls in the callbacks land in allocated
// memory.
extern "C" void ip_fragment_start(void) {
    register_sysctl_paths(net_ipv4_ctl_path, ip4_frags_ctl_table);
    register_pernet_subsys(&ip4_frags_ops);
    ip4_frags.hashfn = ip_frag_queue_hash;
    ip4_frags.constructor = ip_frag_queue_init;
    ip4_frags.destructor = ip_frag_queue_free;
    ip4_frags.skb_free = nullptr;
    ip4_frags.qsize = sizeof(ip_reasm_queue);
    ip4_frags.match = ip_frag_match_queue;
    ip4_frags.frag_expire = ip_frag_expire;
    ip4_frags.secret_interval = 10 * 60 * HZ;
    inet_frags_init(&ip4_frags);
}
