// UDP over IPv4, and what UDP-Lite shares with it: the socket tables and
// their port allocation, the scored lookup, receive with broadcast and
// multicast delivery, the ICMP error handler, corked sends, receive,
// poll, ioctls and options, /proc/net/udp, and the protocol records.
#include <net/xfrm.h>
#include <net/checksum.h>
#include <net/dst.h>
#include <net/dualstack.h>
#include <net/icmp.h>
#include <net/igmp.h>
#include <net/in.h>
#include <net/inet_connection_sock.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/udp.h>
#include <net/utils.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/mm.h>
#include <xumel/poll.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/random.h>
#include <xumel/rcupdate.h>
#include <xumel/seq_file_net.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <asm/uaccess.h>

#include "ip_output_internal.h"
#include "udp_internal.h"

// Keeps IPv4 UDP sockets in a hash of ports and moves datagrams between them and the IP layer.
// Incoming packets are checked for length, given a checksum state and matched to a socket by
// score, or handed to the matching sockets of the slot for broadcast and multicast; the sum is
// often finished only when the reader copies the data. Sends go out as one frame at once, or
// gather under a cork whose state and queue are guarded by the socket lock. Lookup walks the
// chains under RCU without the slot lock, while binding, unhashing, multicast delivery and the
// /proc walk take it. udp_start must set up the table before it is used, because the chain ends
// carry slot numbers.
udp_hash_table udp_table;
EXPORT_KSYM(udp_table);

// Pages charged to UDP sockets together; the protocol record hands this counter and the limits
// below to the generic socket code.
atomic_t udp_memory_allocated;
EXPORT_KSYM(udp_memory_allocated);
// Three rising thresholds in pages, filled by udp_start as three quarters, one and one and a half
// times the computed limit.
int sysctl_udp_mem[3];
EXPORT_KSYM(sysctl_udp_mem);
int sysctl_udp_rmem_min = SK_MEM_QUANTUM;
EXPORT_KSYM(sysctl_udp_rmem_min);
int sysctl_udp_wmem_min = SK_MEM_QUANTUM;
EXPORT_KSYM(sysctl_udp_wmem_min);

static inline sock *udp_sk_of(hlist_nulls_node *n) { return hlist_nulls_entry(n, sock, hash_link); }

// The namespace's fixed offset into the slots.
static inline unsigned udp_net_mix(const net_namespace *net) { return (unsigned)((uintptr_t)net >> 5); }
// Neighbouring ports fall into neighbouring slots, and the namespace's offset spreads the same
// port of different namespaces. With an offset of 100, port 53 gives 153 & 127 = 25. The mask
// works because the slot count is a power of two. Hashing, unhashing and lookup must compute the
// slot the same way or a socket could not be found again.
static inline unsigned udp_slot(const net_namespace *net, unsigned port) {
    return (port + udp_net_mix(net)) & (UDP_HTABLE_SIZE - 1);
}

// Constant here, so the tests that call it let each socket through as able to take IPv4.
static inline bool udp_ipv6_only(const sock *sk) { return false; }

// Verified, or (looped back) left to a device that never checks it.
static inline bool udp_csum_unnecessary(const skbuff *skb) { return skb->ip_summed & csum_verified; }
static inline u16 udp_checksum_complete(skbuff *skb) {
    return udp_csum_unnecessary(skb) ? 0 : __skb_checksum_complete(skb);
}
// The unfolded pseudo-header sum, as a seed for the packet's sum.
static inline u32 udp_pseudo_seed(__be32 saddr, __be32 daddr, unsigned len, int proto) {
    // csum_tcpudp_magic returns the folded sum complemented; the second complement undoes that and
    // leaves the plain 16-bit sum. Added to the sum over an intact packet it gives 0xffff, whose
    // complement is the 0 that the checks look for.
    return (u16)~csum_tcpudp_magic(saddr, daddr, (u16)len, (u16)proto, 0);
}

// Port allocation.

static int udp_v4_addr_conflict(const sock *a, const sock *b) {
    __be32 a_addr = inet_sk(a)->bound_addr, b_addr = inet_sk(b)->bound_addr;
    return !udp_ipv6_only(b) && (!a_addr || !b_addr || a_addr == b_addr);
}

// Two sockets clash when they share a namespace and port, at least one of them lacks reuse_addr,
// their devices overlap (unbound overlaps with any device) and the address comparison agrees. With
// any_port the port test is left out and num is ignored, so that one walk can note the ports in
// use across the slot.
static bool udp_conflicts(const sock *sk, const sock *other, unsigned num,
                          int (*saddr_comp)(const sock *, const sock *), bool any_port) {
    return net_eq(sock_net(other), sock_net(sk)) && other != sk &&
           (any_port || other->lookup_hash == num) && (!other->reuse_addr || !sk->reuse_addr) &&
           (!other->bound_ifindex || !sk->bound_ifindex || other->bound_ifindex == sk->bound_ifindex) &&
           saddr_comp(sk, other);
}

// Gives the socket the port and hashes it into the port's slot.
static int udp_port_claim(sock *sk, unsigned short snum, udp_hslot *hslot, net_namespace *net)
    REQUIRES(hslot->lock) {
    // The port and lookup_hash are set before the socket is linked, since readers under RCU may
    // score it as soon as it is on the chain. A socket that is already hashed is not linked or
    // counted a second time.
    inet_sk(sk)->local_port = snum;
    sk->lookup_hash = snum;
    if (hlist_nulls_unhashed(&sk->hash_link)) {
        hlist_nulls_add_head_rcu(&sk->hash_link, &hslot->head);
        sock_prot_inuse_add(net, sk->protocol_ops, 1);
    }
    return 0;
}

// Returns 0 with the port claimed, or 1 when the port, or with snum 0 the whole local range, is
// taken. The test and the claim happen under one hold of the slot lock, so two binds cannot both
// win the same port. The comparison function is the caller's, which lets other address families
// share this code.
extern "C" int udp_lib_get_port(sock *sk, unsigned short snum, int (*saddr_comp)(const sock *, const sock *)) {
    udp_hash_table *table = (udp_hash_table *)sk->protocol_ops->hash_tables;
    net_namespace *net = sock_net(sk);
    udp_hslot *hslot;
    if (!snum) {
        int low, high;
        inet_get_local_port_range(&low, &high);
        u32 rand = random32();
        // Scales the 32-bit random number to the range without a division. For 32768 to 61000
        // there are 28233 ports; a random number of 0x80000000 gives 14116, so the search starts
        // at 46884.
        u16 first = (u16)(low + (((u64)rand * (u32)(high - low + 1)) >> 32));
        // An odd multiple of the slot count, cut to 16 bits. Being a multiple of 128 it keeps the
        // port in the same slot; being odd it passes through the 512 ports of that slot before it
        // returns to the first. The random factor varies the order.
        u16 step = (u16)((rand | 1) * UDP_HTABLE_SIZE);
        // One bit per port of a slot: port / 128.
        unsigned long map[512 / (8 * sizeof(unsigned long))];
        // Raising first by one moves to the next slot, so 128 rounds visit each slot once. The
        // lock is taken anew for each slot and not held over the whole search.
        for (unsigned n = 0; n < UDP_HTABLE_SIZE; n++, first++) {
            memset(map, 0, sizeof(map));
            hslot = &table->hash[udp_slot(net, first)];
            bh_spin_guard g(&hslot->lock);
            sock *other;
            hlist_nulls_node *node;
            hlist_nulls_for_each_entry(other, node, &hslot->head, hash_link) {
                if (udp_conflicts(sk, other, 0, saddr_comp, true)) {
                    // Ports in one slot differ by multiples of 128, so the quotient is unique
                    // within the slot: port 46884 sets bit 366. Marking the ports in one pass
                    // avoids walking the chain again for each candidate.
                    unsigned bit = other->lookup_hash / UDP_HTABLE_SIZE;
                    map[bit / (8 * sizeof(long))] |= 1ul << (bit % (8 * sizeof(long)));
                }
            }
            u16 p = first;
            do {
                unsigned bit = p / UDP_HTABLE_SIZE;
                // The range is tested here because both first++ and the 16-bit step can wrap
                // around or leave the local range. A return from here claims the port while the
                // guard still holds the slot.
                if (low <= p && p <= high && !(map[bit / (8 * sizeof(long))] & (1ul << (bit % (8 * sizeof(long))))))
                    return udp_port_claim(sk, p, hslot, net);
                p = (u16)(p + step);
            } while (p != first);
        }
        return 1;
    }
    hslot = &table->hash[udp_slot(net, snum)];
    bh_spin_guard g(&hslot->lock);
    sock *other;
    hlist_nulls_node *node;
    // With a given port there is nothing to search: one clashing socket in the slot refuses the
    // bind.
    hlist_nulls_for_each_entry(other, node, &hslot->head, hash_link) {
        if (udp_conflicts(sk, other, snum, saddr_comp, false))
            return 1;
    }
    return udp_port_claim(sk, snum, hslot, net);
}

EXPORT_KSYM(udp_lib_get_port);

extern "C" int udp_get_port_ipv4(sock *sk, unsigned short snum) {
    return udp_lib_get_port(sk, snum, udp_v4_addr_conflict);
}

extern "C" void udp_lib_unhash(sock *sk) {
    // A cheap test without the lock; it is repeated under the lock because another caller may have
    // unhashed the socket in between.
    if (hlist_nulls_unhashed(&sk->hash_link))
        return;
    udp_hash_table *table = (udp_hash_table *)sk->protocol_ops->hash_tables;
    // The slot comes from lookup_hash, which is left in place when the port is cleared, so it must
    // still be the value under which the socket was linked.
    udp_hslot *hslot = &table->hash[udp_slot(sock_net(sk), sk->lookup_hash)];
    spin_lock_bh(&hslot->lock);
    if (!hlist_nulls_unhashed(&sk->hash_link)) {
        // The removal must be the RCU form, as a lockless lookup may be standing on this node and
        // still needs its next pointer. The init part marks the node as unhashed, which makes a
        // second call harmless.
        hlist_nulls_del_init_rcu(&sk->hash_link);
        inet_sk(sk)->local_port = 0;
        sock_prot_inuse_add(sock_net(sk), sk->protocol_ops, -1);
    }
    spin_unlock_bh(&hslot->lock);
}
EXPORT_KSYM(udp_lib_unhash);

// Sockets enter the tables only through get_port.
static void udp_hash_forbidden(sock *sk) { BUG(); }

// Lookup.

static int udp_score(sock *sk, net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
                     unsigned short hnum, int dif) {
    if (!net_eq(sock_net(sk), net) || sk->lookup_hash != hnum || udp_ipv6_only(sk))
        return -1;
    inet_sock *inet = inet_sk(sk);
    int score = sk->addr_family == AF_INET ? 1 : 0;
    if (inet->bound_addr) {
        if (inet->bound_addr != daddr)
            return -1;
        score += 2;
    }
    if (inet->peer_addr) {
        if (inet->peer_addr != saddr)
            return -1;
        score += 2;
    }
    if (inet->peer_port) {
        if (inet->peer_port != sport)
            return -1;
        score += 2;
    }
    if (sk->bound_ifindex) {
        if (sk->bound_ifindex != dif)
            return -1;
        score += 2;
    }
    return score;
}

// Finds the best scoring socket without the slot lock and returns it with a reference that the
// caller must drop with sock_put, or null. Socket memory comes from a slab with
// CACHE_DESTROY_BY_RCU, so within the read section an object may be freed and become another
// socket; the checks after the walk exist for that.
static sock *udp_lookup_scored(net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport,
                               int dif, udp_hash_table *table) {
    unsigned short hnum = ntohs(dport);
    unsigned slot = udp_slot(net, hnum);
    udp_hslot *hslot = &table->hash[slot];
    rcu_read_lock();
begin:
    sock *result = nullptr;
    int badness = -1;
    sock *sk;
    hlist_nulls_node *node;
    hlist_nulls_for_each_entry_rcu(sk, node, &hslot->head, hash_link) {
        int score = udp_score(sk, net, saddr, sport, daddr, hnum, dif);
        // Strictly greater, so among equal scores the first on the chain wins, which is the one
        // hashed last because sockets are added at the head.
        if (score > badness) {
            result = sk;
            badness = score;
        }
    }
    // Moved to another chain while we walked it.
    if (get_nulls_value(node) != slot)
        goto begin;
    if (result) {
        // A count of zero means the socket is already being destroyed and must not be revived; the
        // lookup then reports no socket.
        if (!atomic_add_unless(&result->sock_refs, 1, 0))
            result = nullptr;
        else if (udp_score(result, net, saddr, sport, daddr, hnum, dif) < badness) {
            // Between scoring and taking the reference the object may have been reused or rebound.
            // With the reference held it is scored again, and a lower result drops it and starts
            // the walk over.
            sock_put(result);
            goto begin;
        }
    }
    rcu_read_unlock();
    return result;
}

extern "C" sock *udp4_lib_lookup(net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport,
                                 int dif) {
    return udp_lookup_scored(net, saddr, sport, daddr, dport, dif, &udp_table);
}
EXPORT_KSYM(udp4_lib_lookup);

// Receive.

static inline bool udp_counts_lite(int proto) { return proto == IPPROTO_UDPLITE; }

// Consumes the packet either way: queued on success, counted and freed on failure. It also serves
// as the backlog handler, so packets parked while a process owned the socket come through here
// later. A full receive buffer (-ENOMEM) counts both as a buffer error and as an input error.
extern "C" int udp_enqueue(sock *sk, skbuff *skb) {
    int rc = sock_queue_rcv_skb(sk, skb);
    if (rc < 0) {
        bool lite = udp_is_lite(sk);
        if (rc == -ENOMEM) {
            UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_RCVBUFERRORS, lite);
            atomic_inc(&sk->drops);
        }
        UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INERRORS, lite);
        kfree_skb(skb);
        return -1;
    }
    return 0;
}

// Takes a packet through policy, encapsulation, coverage and buffer checks into the receive queue
// or backlog. Zero or a negative result means the packet is used up. A positive result comes from
// an encapsulation handler and leaves the packet with the caller: udp_common_receive passes the
// number on negated, and udp_mcast_deliver frees the packet.
static int udp_deliver_to_socket(sock *sk, skbuff *skb) {
    udp_sock_ext *up = udp_sk(sk);
    bool lite = udp_is_lite(sk);
    if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb))
        goto drop;
    nf_reset(skb);
    // The handler runs only with both a type and a function set and with payload after the header.
    // If it returns more than zero the packet was not its own and goes on as ordinary UDP.
    if (up->encap_type && skb->len > sizeof(udphdr) && up->encap_rcv) {
        int ret = up->encap_rcv(sk, skb);
        if (ret <= 0) {
            UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INDATAGRAMS, lite);
            return -ret;
        }
    }
    // Applies when the receiver has set a coverage and the packet covers only part of itself. A
    // setting of 0 asks for full coverage and refuses such packets; otherwise the packet must
    // cover at least the set number of bytes. With a setting of 100, a coverage of 60 is dropped
    // and 100 is accepted.
    if ((up->lite_flags & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov) {
        if (up->recv_coverage == 0) {
            if (net_msg_warn && net_ratelimit())
                printk(KERN_WARNING "UDPLITE: partial coverage %d while full coverage %d requested\n",
                       UDP_SKB_CB(skb)->coverage, skb->len);
            goto drop;
        }
        if (UDP_SKB_CB(skb)->coverage < up->recv_coverage) {
            if (net_msg_warn && net_ratelimit())
                printk(KERN_WARNING "UDPLITE: coverage %d too small, need min %d\n",
                       UDP_SKB_CB(skb)->coverage, up->recv_coverage);
            goto drop;
        }
    }
    if (sk->filter && udp_checksum_complete(skb))
        goto drop;
    // Queued bytes, backlog and this packet are weighed together before the socket lock is taken,
    // so a flooded socket sheds packets cheaply. The sum is taken again below when the backlog is
    // used, since other processors may have added to it meanwhile.
    if ((u32)atomic_read(&sk->rmem_charged) + sk->backlog_len + skb->mem_charge > (u32)sk->rcvbuf_limit)
        goto drop;
    {
        int rc = 0;
        spin_guard g(&sk->sk_lock.slock);
        // While a process owns the socket its queue accounting must not be touched from here, so
        // the packet is parked on the backlog and queued when the owner releases the socket.
        if (!sk->sk_lock.owned_by_user) {
            rc = udp_enqueue(sk, skb);
        } else if ((u32)atomic_read(&sk->rmem_charged) + sk->backlog_len + skb->mem_charge >
                   (u32)sk->rcvbuf_limit) {
            g.unlock();
            goto drop;
        } else {
            sk_add_backlog(sk, skb);
        }
        g.unlock();
        // udp_enqueue has already counted and freed a packet it refused, so its failure becomes 0
        // and does not reach the drop path, which would count and free it again.
        return rc < 0 ? 0 : rc;


    }
drop:
    UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INERRORS, lite);
    kfree_skb(skb);
    return -1;
}

// Does sk take a multicast or broadcast datagram of these addresses?
static bool udp_mcast_match(net_namespace *net, sock *sk, unsigned short hnum, __be16 rmt_port, __be32 loc_addr,
                            __be16 loc_port_unused, __be32 rmt_addr, int dif) {
    // Unlike the scored lookup this is a plain yes or no: a field that is set must agree, and
    // several sockets may match the same datagram. The source filter of the multicast membership
    // has the last word.
    inet_sock *inet = inet_sk(sk);
    return net_eq(sock_net(sk), net) && sk->lookup_hash == hnum &&
           !(inet->peer_addr && inet->peer_addr != rmt_addr) && !(inet->peer_port && inet->peer_port != rmt_port) &&
           !(inet->bound_addr && inet->bound_addr != loc_addr) && !udp_ipv6_only(sk) &&
           !(sk->bound_ifindex && sk->bound_ifindex != dif) && ip_mc_sock_source_allowed(sk, loc_addr, rmt_addr, dif);
}

// Starts with the given node itself, so the caller passes the chain's first node or the next
// pointer of the last match. The chain ends in a nulls marker and not in a null pointer.
static sock *udp_mcast_next(net_namespace *net, hlist_nulls_node *node, unsigned short hnum, __be16 rmt_port,
                            __be32 loc_addr, __be32 rmt_addr, int dif) {
    for (; !is_a_nulls(node); node = node->next) {
        sock *s = udp_sk_of(node);
        if (udp_mcast_match(net, s, hnum, rmt_port, loc_addr, 0, rmt_addr, dif))
            return s;
    }
    return nullptr;
}

static int udp_mcast_deliver(net_namespace *net, skbuff *skb, udphdr *uh, __be32 saddr, __be32 daddr,
                             udp_hash_table *table) {
    unsigned short hnum = ntohs(uh->dest);
    udp_hslot *hslot = &table->hash[udp_slot(net, hnum)];
    int dif = skb->dev->ifindex;
    // Held over the whole delivery, so the chain stays still and sk->hash_link.next remains valid
    // between steps without references on the sockets.
    spin_lock(&hslot->lock);
    sock *sk = udp_mcast_next(net, hslot->head.first, hnum, uh->source, daddr, saddr, dif);
    if (sk) {
        do {
            // The next receiver is looked up before this one is served, because the last receiver
            // gets the original packet and the earlier ones get clones. With three matches two
            // clones are made; with one match, none.
            sock *next = udp_mcast_next(net, sk->hash_link.next, hnum, uh->source, daddr, saddr, dif);
            skbuff *skb1 = next ? skb_clone(skb, GFP_ATOMIC) : skb;
            // If the clone fails for lack of memory this socket misses the datagram, and the loop
            // goes on to the others.
            if (skb1) {
                int ret = udp_deliver_to_socket(sk, skb1);
                if (ret > 0)
                    kfree_skb(skb1);
            }
            sk = next;
        } while (sk);
    } else {
        inet_dualstack_handler(IPPROTO_UDP, skb);
        kfree_skb(skb);
    }
    spin_unlock(&hslot->lock);
    return 0;
}

// UDP-Lite's coverage (RFC 3828): 0 when the packet may go on.
static int udplite_checksum_init(skbuff *skb, udphdr *uh) {
    // UDP-Lite does not permit an absent checksum, so the zero that plain UDP accepts is an error
    // here.
    if (uh->check == 0) {
        if (net_msg_warn && net_ratelimit())
            printk(KERN_DEBUG "UDPLITE: zeroed checksum field\n");
        return 1;
    }
    // In UDP-Lite the length field holds the number of bytes covered, counted from the header; 0
    // stands for the whole packet. Less than 8 would leave part of the header uncovered. For a
    // packet of 100 bytes, 20 marks it as partly covered, 100 as fully covered, and 4 or 120
    // reject it.
    u16 cscov = ntohs(uh->len);
    if (cscov == 0) {
        cscov = (u16)skb->len;
    } else if (cscov < 8 || cscov > skb->len) {
        if (net_msg_warn && net_ratelimit())
            printk(KERN_DEBUG "UDPLITE: bad csum coverage %d/%d\n", cscov, skb->len);
        return 1;
    } else if (cscov < skb->len) {
        UDP_SKB_CB(skb)->partial_cov = 1;
        // The device's sum runs over the whole packet and says nothing about a part of it, so it
        // is discarded and the covered bytes are summed later.
        if (skb->ip_summed == csum_complete)
            skb->ip_summed = csum_none;
    }
    UDP_SKB_CB(skb)->coverage = cscov;
    return 0;
}

static int udp_checksum_init(skbuff *skb, udphdr *uh, int proto) {
    // The control block may hold leftovers from an earlier layer, so both fields are set before
    // the UDP-Lite code refines them.
    UDP_SKB_CB(skb)->partial_cov = 0;
    UDP_SKB_CB(skb)->coverage = (u16)skb->len;
    if (proto == IPPROTO_UDPLITE && udplite_checksum_init(skb, uh))
        return 1;
    iphdr *iph = ip_hdr(skb);
    // A sender of plain UDP may leave the sum out, which is written as 0; such a packet counts as
    // verified.
    if (uh->check == 0) {
        skb->ip_summed = csum_verified;
    } else if (skb->ip_summed == csum_complete) {
        // The device has summed the data, so adding the pseudo-header settles the matter: 0 means
        // intact. Any other result is not rejected yet; the packet is seeded below and summed
        // again in software.
        if (!csum_tcpudp_magic(iph->saddr, iph->daddr, (u16)skb->len, (u16)proto, skb->csum))
            skb->ip_summed = csum_verified;
    }
    if (!udp_csum_unnecessary(skb))
        skb->csum = udp_pseudo_seed(iph->saddr, iph->daddr, skb->len, proto);
    return 0;
}

// The datagram's sum over its coverage: 0 when it checks.
static u16 udp_lib_checksum_complete(skbuff *skb) {
    if (udp_csum_unnecessary(skb))
        return 0;
    if (UDP_SKB_CB(skb)->partial_cov)
        return __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->coverage);
    return __skb_checksum_complete(skb);
}

// The receive path shared by UDP and UDP-Lite, told apart by proto and table. Each exit either
// frees the packet or passes it on, and the result is 0 except when an encapsulation handler
// returned a protocol number, which goes back negated.
extern "C" int udp_common_receive(skbuff *skb, udp_hash_table *table, int proto) {
    const char *kind = proto == IPPROTO_UDPLITE ? "-Lite" : "";
    bool lite = udp_counts_lite(proto);
    rt_cache_entry *rt = skb_rtable(skb);
    net_namespace *net = dev_net(skb->route->net_dev);
    udphdr *uh;
    unsigned ulen;
    __be32 saddr, daddr;
    sock *sk;
    // A packet too short for the header jumps straight to drop, past the messages, because they
    // print fields of a header that has not been read yet.
    if (!pskb_may_pull(skb, sizeof(udphdr)))
        goto drop;
    uh = udp_hdr(skb);
    ulen = ntohs(uh->len);
    saddr = ip_hdr(skb)->saddr;
    daddr = ip_hdr(skb)->daddr;
    if (ulen > skb->len)
        goto short_packet;
    // Only plain UDP carries its length here; UDP-Lite puts its coverage in the field, so the trim
    // would cut off uncovered data. With a length of 20 and 26 bytes present, the last 6 are
    // padding and are removed.
    if (proto == IPPROTO_UDP) {
        if (ulen < sizeof(udphdr))
            goto short_packet;
        if (ulen < skb->len) {
            // A sum supplied by the device includes the padding about to be removed and would no
            // longer match.
            if (skb->ip_summed == csum_complete)
                skb->ip_summed = csum_none;
            if (pskb_trim(skb, ulen))
                goto short_packet;
            // Trimming may reallocate the header, so the pointer is fetched again.
            uh = udp_hdr(skb);
        }
    }
    if (udp_checksum_init(skb, uh, proto))
        goto csum_error;
    if (rt->route_flags & (RF_BROADCAST | RF_MULTICAST))
        return udp_mcast_deliver(net, skb, uh, saddr, daddr, table);

    sk = udp_lookup_scored(net, saddr, uh->source, daddr, uh->dest, rt->route_iif, table);
    if (sk) {
        int ret = udp_deliver_to_socket(sk, skb);
        // Drops the reference taken by the lookup, once delivery is done with the socket.
        sock_put(sk);
        return ret > 0 ? -ret : 0;
    }
    if (inet_dualstack_handler(IPPROTO_UDP, skb) == 0) {
        kfree_skb(skb);
        return 0;
    }
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb))
        goto drop;
    nf_reset(skb);
    // The sum is settled before the ICMP reply, so a damaged packet whose port may be wrong counts
    // as an error and draws no port unreachable message.
    if (udp_lib_checksum_complete(skb))
        goto csum_error;
    UDP_INC_STATS_BH(net, UDP_MIB_NOPORTS, lite);
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;

short_packet:
    if (net_msg_warn && net_ratelimit())
        printk(KERN_DEBUG "UDP%s: short packet: From %pI4:%u %d/%d to %pI4:%u\n", kind, &saddr,
               ntohs(uh->source), ulen, skb->len, &daddr, ntohs(uh->dest));
    goto drop;
csum_error:
    if (net_msg_warn && net_ratelimit())
        printk(KERN_DEBUG "UDP%s: bad checksum. From %pI4:%u to %pI4:%u ulen %d\n", kind, &saddr,
               ntohs(uh->source), &daddr, ntohs(uh->dest), ulen);
drop:
    UDP_INC_STATS_BH(net, UDP_MIB_INERRORS, lite);
    kfree_skb(skb);
    return 0;
}

static int udp_receive(skbuff *skb) { return udp_common_receive(skb, &udp_table, IPPROTO_UDP); }

// ICMP errors about sent datagrams.

extern "C" void udp_common_error(skbuff *skb, u32 info, udp_hash_table *table) {
    const iphdr *iph = (const iphdr *)skb->data;
    const udphdr *uh = (const udphdr *)(skb->data + ip_hdr_bytes(iph));
    const icmphdr *ih = (const icmphdr *)skb_transport_header(skb);
    int type = ih->type;
    int code = ih->code;
    net_namespace *net = dev_net(skb->dev);
    // The returned header is our own, seen from the sender's side, so source and destination
    // change places: its source port is the local port, its destination the peer. A socket found
    // here holds a reference that is dropped at out.
    sock *sk = udp_lookup_scored(net, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex, table);
    if (!sk) {
        if (inet_dualstack_handler(DUALSTACK_NO_PROTOCOL, skb))
            ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
        return;
    }
    inet_sock *inet = inet_sk(sk);
    int err = 0;
    bool harderr = false;
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        goto out;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        // An oversize report matters only to a socket that takes part in path MTU discovery; with
        // discovery off the report is ignored.
        if (code == ICMP_FRAG_NEEDED) {
            if (inet->pmtu_mode != IP_PMTUDISC_DONT) {
                err = EMSGSIZE;
                harderr = true;
                break;
            }
            goto out;
        }
        err = EHOSTUNREACH;
        // The table is indexed by the code from the packet, so the bound must be checked first;
        // codes above it keep EHOSTUNREACH and count as soft.
        if (code <= NR_ICMP_UNREACH) {
            harderr = icmp_err_convert[code].fatal != 0;
            err = icmp_err_convert[code].errno_value;
        }
        break;
    }
    // Without report_errors only a hard error on a connected socket gets through, since an
    // unconnected one could not tell which peer it concerns. With it, the error is queued together
    // with the address and the payload, and soft errors are reported too.
    if (!inet->report_errors) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED)
            goto out;
    } else {
        ip_report_icmp_error(sk, skb, err, uh->dest, info, (u8 *)(uh + 1));
    }
    sk->pending_err = err;
    sk->on_error(sk);
out:
    sock_put(sk);
}

static void udp_error(skbuff *skb, u32 info) { udp_common_error(skb, info, &udp_table); }

// Sending.

extern "C" void udp_flush_pending_frames(sock *sk) {
    udp_sock_ext *up = udp_sk(sk);
    if (up->pending) {
        up->pending_len = 0;
        up->pending = 0;
        ip_pending_flush(sk);
    }
}
EXPORT_KSYM(udp_flush_pending_frames);

// The UDP-Lite sum over the coverage of the corked frames.
static u32 udplite_csum_outgoing(sock *sk, skbuff *skb) {
    udp_sock_ext *up = udp_sk(sk);
    int cscov = up->pending_len;
    udphdr *uh = udp_hdr(skb);
    if (up->lite_flags & UDPLITE_SEND_CC) {
        // The length field on the wire becomes the coverage. A set coverage of 0 writes 0 but
        // still sums the whole datagram, while one not smaller than the datagram leaves the full
        // length in place.
        if (up->send_coverage < up->pending_len) {
            uh->len = htons(up->send_coverage);
            if (up->send_coverage)
                cscov = up->send_coverage;
        }
    }
    skb->ip_summed = csum_none;
    u32 csum = 0;
    skb_queue_walk(&sk->tx_queue, skb) {
        int off = (int)(skb_transport_header(skb) - skb->data);
        int len = (int)skb->len - off;
        // Walks the frames until the coverage is used up. With a coverage of 1000 and frames of
        // 800 and 600 bytes it sums 800 and then 200, and the remainder of -400 ends the loop.
        csum = skb_checksum(skb, off, cscov < len ? cscov : len, csum);
        if ((cscov -= len) <= 0)
            break;
    }
    return csum;
}

// The sum of a datagram whose first frame was to be summed by the device
// when more frames follow it: the first summed now, the others were as
// they were copied. The device sums a lone frame (true, its fields set).
static __noinline bool udp_csum_offloaded(sock *sk, skbuff *skb, udphdr *uh, u32 *csum) {
    if (skb_queue_len(&sk->tx_queue) == 1) {
        rt_cache_entry *rt = inet_sk(sk)->cork.route;
        skb->csum_begin = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_field_off = offsetof(udphdr, check);
        // The complement of the magic value is the plain pseudo-header sum; the device adds the
        // datagram's bytes to it from csum_begin on and stores the finished sum at csum_field_off.
        uh->check = ~csum_tcpudp_magic(rt->route_src, rt->route_dst, udp_sk(sk)->pending_len, IPPROTO_UDP, 0);
        return true;
    }
    // A device cannot sum across frames, so the first is summed here from its UDP header on. The
    // header fields must already be filled in and the check field zero, which the caller has done.
    int off = (int)(skb_transport_header(skb) - skb->data);
    skb->csum = skb_checksum(skb, off, (int)skb->len - off, 0);
    skb->ip_summed = csum_none;
    u32 sum = 0;
    skbuff *s;
    skb_queue_walk(&sk->tx_queue, s) sum = csum_add(sum, s->csum);
    *csum = sum;
    return false;
}

// The counters of a datagram the output refused.
static __noinline int udp_count_push_error(sock *sk, int err) {
    if (err == -ENOBUFS && !inet_sk(sk)->report_errors) {
        UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_SNDBUFERRORS, udp_is_lite(sk));
        err = 0;
    }
    return err;
}

// The counters of a datagram handed to the output.
static inline int udp_count_push(sock *sk, int err) {
    if (unlikely(err))
        return udp_count_push_error(sk, err);
    UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_OUTDATAGRAMS, udp_is_lite(sk));
    return 0;
}

// The folded pseudo-header sum of a datagram, in line.
static inline u16 udp_pseudo_sum(__be32 saddr, __be32 daddr, u16 len, u8 proto, u32 sum) {
    u32 t;
    // Adds both addresses and the word holding protocol and length with the carry running from one
    // addition to the next; the last instruction puts the final carry back in, as one's complement
    // addition requires.
    asm("addc %0,%0,%1\n\t"
        "adde %0,%0,%2\n\t"
        "adde %0,%0,%3\n\t"
        "addze %0,%0"
        : "+r"(sum)
        : "r"(saddr), "r"(daddr), "r"(((u32)proto << 16) | len)
        : "xer");
    // Adding the sum to itself with halves swapped leaves the folded sum, carry included, in the
    // upper half. For 0x0001ffff the swapped word is 0xffff0001 and the total wraps to 0x00010000;
    // the upper half is 1, the same as 0x0001 + 0xffff folded, and its complement 0xfffe is
    // returned.
    t = (sum << 16) | (sum >> 16);
    return (u16)(~(sum + t) >> 16);
}

// Completes the header of the corked datagram and pushes its frames; the socket lock must be held.
// With an empty queue nothing is sent and just the cork state is cleared, so turning the cork
// option off with nothing pending does no harm. The state is cleared on failure as well.
static __always_inline int udp_send_pending_body(sock *sk) {
    udp_sock_ext *up = udp_sk(sk);
    int err = 0;
    skbuff *skb = skb_peek(&sk->tx_queue);
    if (skb) {
        rt_cache_entry *rt = up->inet.cork.route;
        udphdr *uh = udp_hdr(skb);
        uh->source = up->inet.cork.fl.src_port;
        uh->dest = up->inet.cork.fl.dst_port;
        uh->len = htons(up->pending_len);
        // The field is part of the summed bytes, so it must be zero while the sum is taken.
        uh->check = 0;
        u32 csum;
        if (unlikely(udp_is_lite(sk))) {
            csum = udplite_csum_outgoing(sk, skb);
        } else if (unlikely(sk->udp_csum_off == 1)) {
            skb->ip_summed = csum_none;
            goto send;
        } else if (unlikely(skb->ip_summed == csum_offload)) {
            if (udp_csum_offloaded(sk, skb, uh, &csum))
                goto send;
        } else {
            // The header's two words (its sum field 0) and the frames'.
            csum = csum_add(((const u32 *)uh)[0], ((const u32 *)uh)[1]);
            skbuff *s;
            skb_queue_walk(&sk->tx_queue, s) csum = csum_add(csum, s->csum);
        }
        uh->check = udp_pseudo_sum(rt->route_src, rt->route_dst, up->pending_len, sk->ip_protocol, csum);
        // A computed sum of 0 would read as no checksum. In one's complement 0xffff has the same
        // value, so it is sent instead.
        if (uh->check == 0)
            uh->check = 0xffff;
    send:
        err = udp_count_push(sk, ip_pending_push(sk));
    }
    up->pending_len = 0;
    up->pending = 0;
    return err;
}

static int udp_send_pending(sock *sk) { return udp_send_pending_body(sk); }

// A datagram's one frame from ip_lone_frame: its header summed as
// udp_send_pending sums a lone frame, then sent; the frame takes the route.
static __always_inline int udp_send_lone(sock *sk, skbuff *skb, rt_cache_entry *rt, __be16 dport, u16 len) {
    udphdr *uh = udp_hdr(skb);
    // The port comes from the socket and not from the cork, which this path never fills in.
    uh->source = inet_sk(sk)->source_port;
    uh->dest = dport;
    uh->len = htons(len);
    uh->check = 0;
    if (unlikely(sk->udp_csum_off == 1)) {
        skb->ip_summed = csum_none;
    } else if (unlikely(skb->ip_summed == csum_offload)) {
        skb->csum_begin = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_field_off = offsetof(udphdr, check);
        uh->check = ~csum_tcpudp_magic(rt->route_src, rt->route_dst, len, IPPROTO_UDP, 0);
    } else {
        // The payload was summed while it was copied, so the eight header bytes are all that
        // remains to be added.
        u32 csum = csum_add(csum_add(((const u32 *)uh)[0], ((const u32 *)uh)[1]), skb->csum);
        uh->check = udp_pseudo_sum(rt->route_src, rt->route_dst, len, sk->ip_protocol, csum);
        if (uh->check == 0)
            uh->check = 0xffff;
    }
    return udp_count_push(sk, ip_push_datagram(sk, skb, rt, nullptr));
}

// UDP-Lite copies plainly; the sum is taken over the coverage at the end.
static int udplite_copy_payload(void *from, u8 *to, int offset, int len, int odd, skbuff *skb) {
    return memcpy_fromiovecend(to, (const iovec *)from, offset, len) < 0 ? -EFAULT : 0;
}

// A private copy of the socket's options, which may change while it
// sends; null when there are none or no memory.
static __noinline ip_option_buf *udp_copy_options(inet_sock *inet) {
    ip_option_buf *copy = nullptr;
    rcu_read_lock();
    if (ip_option_buf *o = rcu_dereference(inet->ip_options_set)) {
        // The allocation must not sleep, as the options pointer is valid only inside the RCU read
        // section. Just the fixed part and the opt_len bytes in use are copied.
        copy = (ip_option_buf *)kmalloc(sizeof(*copy), GFP_ATOMIC);
        if (copy)
            memcpy(copy, o, sizeof(ip_option_state) + o->opt.opt_len);
    }
    rcu_read_unlock();
    return copy;
}

// The route of a datagram the socket's cached route does not serve; a
// connected socket caches it. A broadcast route needs the broadcast
// option (-EACCES, the route left in *rtp for the caller to put).
static __noinline int udp_route_output(sock *sk, rt_cache_entry **rtp, int oif, __be32 faddr, __be32 saddr,
                                       u8 tos, __be16 dport, int connected) {
    inet_sock *inet = inet_sk(sk);
    net_namespace *net = sock_net(sk);
    flow_key key = {};
    key.out_ifindex = oif;
    key.fw_mark = sk->sock_mark;
    key.dst_ip = faddr;
    key.src_ip = saddr;
    key.tos_bits = tos;
    key.ip_proto = sk->ip_protocol;
    key.key_flags = inet->transparent_mode ? KEY_ANY_SOURCE : 0;
    key.src_port = inet->source_port;
    key.dst_port = dport;
    int err = ip_route_output_flow(net, rtp, &key, sk, 1);
    if (err) {
        if (err == -ENETUNREACH)
            IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
        return err;
    }
    rt_cache_entry *rt = *rtp;
    if ((rt->route_flags & RF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
        return -EACCES;
    if (connected) {
        // The cached route needs a reference of its own beside the one in *rtp, which the caller
        // uses for this send and then gives up.
        dst_hold(&rt->u);
        write_guard g(&sk->sk_dst_lock);
        __sk_dst_set(sk, &rt->u);
    }
    return 0;
}

extern "C" int udp_sendmsg(kiocb *iocb, sock *sk, msghdr *msg, size_t len) {
    udp_sock_ext *up = udp_sk(sk);
    inet_sock *inet = &up->inet;
    net_namespace *net = sock_net(sk);
    bool lite = udp_is_lite(sk);
    int ulen = (int)len;
    ip_cmsg_cookie ipc = {};
    rt_cache_entry *rt = nullptr;
    int connected = 0;
    int free_opts = 0;
    ip_option_buf *opt_copy = nullptr;
    // The datagram stays open when either the socket option or this call's MSG_MORE asks for it; a
    // later call with neither sends what has gathered.
    bool corkreq = up->cork_option || (msg->msg_flags & MSG_MORE);
    int (*getfrag)(void *, u8 *, int, int, int, skbuff *) = lite ? udplite_copy_payload : ip_generic_getfrag;
    __be32 daddr, faddr, saddr;
    __be16 dport;
    u8 tos;
    int err;

    if (len > 0xffff)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;

    // The first look is taken without the lock to spare ordinary sends. It is repeated under the
    // lock because another thread may have sent the datagram meanwhile, in which case this call
    // starts a new one. A cork of another address family refuses the append.
    if (up->pending) {
        // Appending to the corked datagram: no addressing, no route.
        lock_sock(sk);
        if (likely(up->pending)) {
            if (unlikely(up->pending != AF_INET)) {
                release_sock(sk);
                return -EINVAL;
            }
            goto do_append_data;
        }
        release_sock(sk);
    }
    // The header is counted only for a new datagram, as the append path jumps past this line. A
    // first corked send of 100 bytes makes pending_len 108, and a second of 50 makes it 158.
    ulen += sizeof(udphdr);

    if (msg->msg_name) {
        const sockaddr_in *usin = (const sockaddr_in *)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(*usin))
            return -EINVAL;
        // AF_UNSPEC is accepted and read as an IPv4 address.
        if (usin->sin_family != AF_INET) {
            if (usin->sin_family != AF_UNSPEC)
                return -EAFNOSUPPORT;
        }
        daddr = usin->sin_addr;
        dport = usin->sin_port;
        if (dport == 0)
            return -EINVAL;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = inet->peer_addr;
        dport = inet->peer_port;
        // Says that the socket's cached route may serve. It stays 0 when the caller names an
        // address, even the peer's own, and is cleared below wherever something could change the
        // route.
        connected = 1;
    }
    ipc.cookie_addr = inet->saddr;
    ipc.cookie_oif = sk->bound_ifindex;
    ipc.cookie_tx_flags = sock_tx_timestamp_flags(sk);
    if (msg->msg_controllen) {
        err = ip_control_message_parse(net, msg, &ipc);
        if (err)
            return err;
        // Options from the control message belong to this call and are freed at the end; they take
        // precedence over the socket's own, which are used as a copy with its own pointer.
        if (ipc.cookie_opts)
            free_opts = 1;
        connected = 0;
    }
    if (!ipc.cookie_opts && unlikely(inet->ip_options_set)) {
        opt_copy = udp_copy_options(inet);
        ipc.cookie_opts = opt_copy;
    }
    // The cookie's address changes meaning here: until now it was the source to send from, from
    // now on it is the destination handed to the IP layer.
    saddr = ipc.cookie_addr;
    ipc.cookie_addr = faddr = daddr;
    if (ipc.cookie_opts && ipc.cookie_opts->opt.srr_off) {
        if (!daddr) {
            err = -EINVAL;
            goto out;
        }
        // With source routing the packet is routed to the first hop, while daddr remains the final
        // destination.
        faddr = ipc.cookie_opts->opt.first_hop;
        connected = 0;
    }
    tos = (u8)(inet->ip_tos & 0x1e);
    if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
        (ipc.cookie_opts && ipc.cookie_opts->opt.strict_route)) {
        tos |= RTO_LINK_ONLY;
        connected = 0;
    }
    // The socket's multicast device and source are defaults and do not replace ones already chosen
    // by binding or control message.
    if (ipv4_is_multicast(daddr)) {
        if (!ipc.cookie_oif)
            ipc.cookie_oif = inet->multicast_ifindex;
        if (!saddr)
            saddr = inet->multicast_addr;
        connected = 0;
    }
    if (connected)
        rt = (rt_cache_entry *)sk_dst_check(sk, 0);
    if (!rt) {
        // Even when this fails with -EACCES it leaves a route behind, so the error exit goes
        // through out, where the reference is put.
        err = udp_route_output(sk, &rt, ipc.cookie_oif, faddr, saddr, tos, dport, connected);
        if (err)
            goto out;
    }
    // An empty probe wants nothing but the route lookup, which has been done by now, so nothing is
    // sent.
    if ((msg->msg_flags & MSG_PROBE) && !len) {
        err = 0;
        goto out;
    }
    // The route may have filled in what was left open: the source address, and the destination
    // when zero was given.
    saddr = rt->route_src;
    if (!ipc.cookie_addr)
        daddr = ipc.cookie_addr = rt->route_dst;

    lock_sock_inline(sk);
    // Addressing and routing ran without the lock, so another thread may have started a cork since
    // the first test. Its datagram has its own address, and this data must not be mixed into it.
    if (unlikely(up->pending)) {
        release_sock(sk);
        if (net_ratelimit())
            printk(KERN_DEBUG "udp cork app bug 2\n");
        err = -EINVAL;
        goto out;
    }
    if (likely(!corkreq && !lite && !(msg->msg_flags & MSG_PROBE))) {
        // One frame sent at once: the cork's steps without the cork.
        skbuff *skb = ip_lone_frame_body(sk, ip_generic_getfrag, msg->msg_iov, ulen, sizeof(udphdr), &ipc, rt,
                                          msg->msg_flags, &err, true);
        if (skb) {
            err = udp_send_lone(sk, skb, rt, dport, (u16)ulen);
            // The frame has taken over the route's reference; clearing rt keeps the exit from
            // putting it a second time.
            rt = nullptr;
        }
        // No frame and no error means the short path does not take this datagram, and it goes on
        // through the cork as usual.
        if (skb || err) {
            release_sock_inline(sk);
            goto out;
        }
    }
    inet->cork.fl.dst_ip = daddr;
    inet->cork.fl.dst_port = dport;
    inet->cork.fl.src_ip = saddr;
    inet->cork.fl.src_port = inet->source_port;
    // Marks the cork as in use, so the addresses stored above hold for appends until the datagram
    // is sent or flushed.
    up->pending = AF_INET;

do_append_data:
    up->pending_len = (u16)(up->pending_len + ulen);
    err = getfrag == ip_generic_getfrag
              ? ip_append_user_iovec(sk, msg->msg_iov, ulen, sizeof(udphdr), &ipc, &rt,
                                     corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags)
              : ip_append_user_data(sk, getfrag, msg->msg_iov, ulen, sizeof(udphdr), &ipc, &rt,
                                    corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
    // A failed append discards the whole datagram, including pieces that earlier calls had corked.
    // Without a cork request the datagram leaves at once. If the cork is kept but no frame was
    // queued, pending is cleared, or the next send would append to a datagram that does not exist.
    if (err)
        udp_flush_pending_frames(sk);
    else if (!corkreq)
        err = udp_send_pending_body(sk);
    else if (unlikely(skb_queue_empty(&sk->tx_queue)))
        up->pending = 0;
    release_sock(sk);

out:
    ip_rt_put(rt);
    if (unlikely(free_opts))
        kfree(ipc.cookie_opts);
    if (unlikely(opt_copy))
        kfree(opt_copy);
    if (!err)
        return (int)len;
    // Counts a send that failed for lack of buffer space, either reported directly or seen from
    // the socket's no-space flag. A shortage hidden by udp_count_push_error does not arrive here,
    // as err is 0 by then.
    if (err == -ENOBUFS || (sk->file_socket && test_bit(SOCK_NOSPACE, &sk->file_socket->flags)))
        UDP_INC_STATS_USER(net, UDP_MIB_SNDBUFERRORS, lite);
    return err;
}
EXPORT_KSYM(udp_sendmsg);

// A page appended to the corked datagram by reference; without one, an
// empty send starts the cork.
extern "C" int udp_send_page(sock *sk, page *pg, int offset, size_t size, int flags) {
    auto *up = udp_sk(sk);
    // The empty send has no address, so it works on a connected socket and otherwise returns
    // -EDESTADDRREQ. MSG_MORE keeps the datagram open for the page. The lock is not held between
    // the two steps, hence the second test of pending below.
    if (!up->pending) {
        msghdr msg = {};
        msg.msg_flags = (u32)(flags | MSG_MORE);
        int ret = udp_sendmsg(nullptr, sk, &msg, 0);
        if (ret < 0)
            return ret;
    }
    lock_sock(sk);
    if (unlikely(!up->pending)) {
        release_sock(sk);
        printk(KERN_DEBUG "udp cork app bug 3\n");
        return -EINVAL;
    }
    int ret = ip_append_page_data(sk, pg, offset, size, (unsigned)flags);
    // The route's device cannot take pages by reference, so the generic fallback is used. The lock
    // is released first, since the fallback sends through the socket again.
    if (ret == -EOPNOTSUPP) {
        release_sock(sk);
        if (!sk->file_socket)
            return ret;
        return (int)sock_no_sendpage(sk->file_socket, pg, offset, size, flags);
    }
    if (ret < 0) {
        udp_flush_pending_frames(sk);
    } else {
        up->pending_len = (u16)(up->pending_len + size);
        if (!(up->cork_option || (flags & MSG_MORE)))
            ret = udp_send_pending(sk);
        if (!ret)
            ret = (int)size;
    }
    release_sock(sk);
    return ret;
}

// Receiving.

extern "C" int udp_receive_message(kiocb *iocb, sock *sk, msghdr *msg, size_t len, int noblock, int flags,
                                   int *addr_len) {
    sockaddr_in *sin = (sockaddr_in *)msg->msg_name;
    bool lite = udp_is_lite(sk);
    if (addr_len)
        *addr_len = sizeof(*sin);
    // Queued ICMP errors are read by a path of their own and leave the data queue alone.
    if (flags & MSG_ERRQUEUE)
        return ip_error_queue_receive(sk, msg, (int)len);
try_again:
    int peeked, err;
    skbuff *skb = __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &err);
    if (!skb)
        return err;
    {
        unsigned ulen = skb->len - sizeof(udphdr);
        unsigned copied = len < ulen ? (unsigned)len : ulen;
        if (copied < ulen)
            msg->msg_flags |= MSG_TRUNC;
        // The sum that runs along with the copy works only if the whole datagram is copied and
        // covered. For a short buffer or partial coverage it is checked first, before data reaches
        // the user.
        if (copied < ulen || UDP_SKB_CB(skb)->partial_cov) {
            if (udp_lib_checksum_complete(skb))
                goto csum_copy_err;
        }
        if (udp_csum_unnecessary(skb))
            err = skb_copy_datagram_iovec(skb, sizeof(udphdr), msg->msg_iov, (int)copied);
        else {
            err = skb_copy_and_csum_datagram_iovec(skb, sizeof(udphdr), msg->msg_iov);
            // -EINVAL from the summing copy stands for a wrong checksum; other errors, such as a
            // bad user address, go back to the caller.
            if (err == -EINVAL)
                goto csum_copy_err;
        }
        if (err)
            goto out_free;
        // A datagram that was already peeked at has been counted and is not counted again.
        if (!peeked)
            UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_INDATAGRAMS, lite);
        sock_recv_ts_and_drops(msg, sk, skb);
        if (sin) {
            sin->sin_family = AF_INET;
            sin->sin_port = udp_hdr(skb)->source;
            sin->sin_addr = ip_hdr(skb)->saddr;
            memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
        }
        if (inet_sk(sk)->cmsg_requests)
            ip_cmsg_recv(msg, skb);
        // With a buffer of 100 bytes and a payload of 500 the result is 100, or 500 if the caller
        // passed MSG_TRUNC; msg_flags reports the truncation in both cases.
        err = (int)((flags & MSG_TRUNC) ? ulen : copied);
    out_free:
        skb_free_datagram_locked(sk, skb);
        return err;
    }
csum_copy_err:
    lock_sock(sk);
    // The error is counted only when this call disposed of the datagram. With peeking, another
    // reader may have removed it first.
    if (!skb_kill_datagram(sk, skb, flags))
        UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_INERRORS, lite);
    release_sock(sk);
    // A nonblocking caller gets -EAGAIN even if more datagrams are queued. A blocking one goes on
    // to the next, and MSG_TRUNC is cleared because it described the discarded datagram.
    if (noblock)
        return -EAGAIN;
    msg->msg_flags &= ~MSG_TRUNC;
    goto try_again;
}

// Poll and ioctls.

// The payload length of the first datagram whose sum checks; bad ones
// before it are discarded. -1 when none is left.
static int udp_first_datagram_length(sock *sk) {
    skb_queue list_kill;
    skb_queue_head_init(&list_kill);
    int res = -1;
    {
        // Bad datagrams are only moved to a private list under the queue's spinlock. Freeing them
        // gives memory back to the socket's account and needs the socket lock, which may sleep, so
        // it waits until the spinlock is released.
        bh_spin_guard g(&sk->rx_queue.lock);
        skbuff *skb;
        while ((skb = skb_peek(&sk->rx_queue)) != nullptr && udp_lib_checksum_complete(skb)) {
            UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INERRORS, udp_is_lite(sk));
            __skb_unlink(skb, &sk->rx_queue);
            __skb_queue_tail(&list_kill, skb);
        }
        if (skb)
            res = (int)(skb->len - sizeof(udphdr));
    }
    if (!skb_queue_empty(&list_kill)) {
        lock_sock(sk);
        __skb_queue_purge(&list_kill);
        sk_mem_reclaim(sk);
        release_sock(sk);
    }
    return res;
}

extern "C" unsigned udp_poll(file *f, socket *sock, poll_wait_table *wait) {
    unsigned mask = datagram_poll(f, sock, wait);
    struct sock *sk = sock->sk;
    // A blocking reader told that data is ready would hang if the datagram then failed its
    // checksum and was discarded, so the sum is verified before readiness is reported. A
    // nonblocking reader would just get -EAGAIN and is spared the work, and after a receive
    // shutdown a read does not wait.
    if ((mask & POLLRDNORM) && !(f->f_flags & O_NONBLOCK) && !(sk->shutdown_bits & RCV_SHUTDOWN) &&
        udp_first_datagram_length(sk) == -1)
        mask &= ~(POLLIN | POLLRDNORM);
    return mask;
}
EXPORT_KSYM(udp_poll);

extern "C" int udp_ioctl(sock *sk, int cmd, unsigned long arg) {
    switch ((unsigned)cmd) {
    case 0x40047473: { // bytes queued for sending, without the socket's own count
        int amount = atomic_read(&sk->wmem_charged) - 1;
        return put_user(amount, (int *)arg) ? -EFAULT : 0;
    }
    case 0x4004667f: { // the first datagram's payload
        int amount = udp_first_datagram_length(sk);
        // No datagram and an empty datagram both report 0.
        if (amount < 0)
            amount = 0;
        return put_user(amount, (int *)arg) ? -EFAULT : 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}
EXPORT_KSYM(udp_ioctl);

// Options of levels 17 and 136.

extern "C" int udp_lib_setsockopt(sock *sk, int level, int optname, char *optval, unsigned optlen,
                                  int (*push_pending_frames)(sock *)) {
    udp_sock_ext *up = udp_sk(sk);
    bool lite = level == SOL_UDPLITE;
    if (optlen < sizeof(int))
        return -EINVAL;
    int val;
    if (get_user(val, (int *)optval))
        return -EFAULT;
    switch (optname) {
    case UDP_CORK:
        if (val) {
            up->cork_option = 1;
        } else {
            // The option is cleared before the push, so sends that follow no longer cork on its
            // account; what has gathered so far goes out now.
            up->cork_option = 0;
            lock_sock(sk);
            push_pending_frames(sk);
            release_sock(sk);
        }
        return 0;
    case UDP_ENCAP:
        switch (val) {
        case 0:
        case UDP_ENCAP_ESPINUDP:
        case UDP_ENCAP_ESPINUDP_NON_IKE:
            // Type 0 turns encapsulation off even though the handler stays set, since delivery
            // tests the type first.
            up->encap_rcv = xfrm4_espinudp_rcv;
            up->encap_type = (u16)val;
            return 0;
        case UDP_ENCAP_L2TPINUDP:
            // Sets the type alone. Delivery needs a handler as well, which this option does not
            // install.
            up->encap_type = (u16)val;
            return 0;
        default:
            return -ENOPROTOOPT;
        }
    case UDPLITE_SEND_CSCOV:
    case UDPLITE_RECV_CSCOV:
        if (!lite)
            return -ENOPROTOOPT;
        // Zero stands for full coverage and is kept. Other values are brought into 8 to 65535, so
        // 5 becomes 8 and 70000 becomes 65535; negative values become 8 as well.
        if (val != 0 && val < 8)
            val = 8;
        else if (val > 0xffff)
            val = 0xffff;
        if (optname == UDPLITE_SEND_CSCOV) {
            up->send_coverage = (u16)val;
            // The flag records that a coverage was set at all, which tells a chosen 0 from the
            // default. On the receiving side a chosen 0 refuses partly covered packets.
            up->lite_flags |= UDPLITE_SEND_CC;
        } else {
            up->recv_coverage = (u16)val;
            up->lite_flags |= UDPLITE_RECV_CC;
        }
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}
EXPORT_KSYM(udp_lib_setsockopt);

extern "C" int udp_lib_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen) {
    udp_sock_ext *up = udp_sk(sk);
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    // Compared as unsigned, so a negative length also becomes 4. A smaller length is kept, and
    // just that many bytes of the value are copied out.
    if ((unsigned)len > sizeof(int))
        len = sizeof(int);
    int val;
    switch (optname) {
    case UDP_CORK:
        val = (int)up->cork_option;
        break;
    case UDP_ENCAP:
        val = up->encap_type;
        break;
    case UDPLITE_SEND_CSCOV:
        val = up->send_coverage;
        break;
    case UDPLITE_RECV_CSCOV:
        val = up->recv_coverage;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, &val, (unsigned long)len))
        return -EFAULT;
    return 0;
}
EXPORT_KSYM(udp_lib_getsockopt);

extern "C" int udp_set_option(sock *sk, int level, int optname, char *optval, unsigned optlen) {
    // Levels other than these two belong to IP and are passed down unchanged.
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_send_pending);
    return ip_setsockopt(sk, level, optname, optval, optlen);
}

extern "C" int udp_get_option(sock *sk, int level, int optname, char *optval, int *optlen) {
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_getsockopt(sk, level, optname, optval, optlen);
    return ip_getsockopt(sk, level, optname, optval, optlen);
}

// Disconnect and destruction.

extern "C" int udp_disconnect(sock *sk, int flags) {
    inet_sock *inet = inet_sk(sk);
    sk->sk_state = TCP_CLOSE;
    inet->peer_addr = 0;
    inet->peer_port = 0;
    sk->bound_ifindex = 0;
    if (!(sk->user_locks & SOCK_BINDADDR_LOCK))
        inet->bound_addr = inet->saddr = 0;
    if (!(sk->user_locks & SOCK_BINDPORT_LOCK)) {
        sk->protocol_ops->unhash(sk);
        inet->source_port = 0;
    }
    sk_dst_reset(sk);
    return 0;
}
EXPORT_KSYM(udp_disconnect);

extern "C" void udp_destroy_sock(sock *sk) {
    lock_sock(sk);
    udp_flush_pending_frames(sk);
    release_sock(sk);
}

// There is no delivery to wait for in UDP, so the timeout is ignored.
static void udp_close_sock(sock *sk, long timeout) { sk_common_release(sk); }

// /proc/net/udp and /proc/net/udplite.

struct udp_iter_state {
    net_seq_private p;
    udp_seq_afinfo *afinfo;
    // Slot whose lock the walk holds while it stands on a socket; UDP_HTABLE_SIZE means that no
    // lock is held.
    int bucket;
};

// Returns the first matching socket from slot start on, with that slot's lock still held, so the
// socket cannot leave the chain before it is shown. When nothing is found the loop has run bucket
// up to UDP_HTABLE_SIZE with no lock held, which udp_seq_stop relies on.
static sock *udp_get_first(seq_file *seq, int start) NO_THREAD_SAFETY_ANALYSIS {
    udp_iter_state *state = (udp_iter_state *)seq->private_data;
    net_namespace *net = seq_file_net(seq);
    for (state->bucket = start; state->bucket < UDP_HTABLE_SIZE; state->bucket++) {
        udp_hslot *hslot = &state->afinfo->table->hash[state->bucket];
        // Empty slots are passed over without taking their lock.
        if (hlist_nulls_empty(&hslot->head))
            continue;
        spin_lock_bh(&hslot->lock);
        sock *sk;
        hlist_nulls_node *node;
        hlist_nulls_for_each_entry(sk, node, &hslot->head, hash_link) {
            if (net_eq(sock_net(sk), net) && sk->addr_family == state->afinfo->family)
                return sk;
        }
        spin_unlock_bh(&hslot->lock);
    }
    return nullptr;
}

// Goes on along the same chain under the lock already held; at its end it releases that lock and
// searches from the following slot.
static sock *udp_get_next(seq_file *seq, sock *sk) NO_THREAD_SAFETY_ANALYSIS {
    udp_iter_state *state = (udp_iter_state *)seq->private_data;
    net_namespace *net = seq_file_net(seq);
    for (hlist_nulls_node *node = sk->hash_link.next; !is_a_nulls(node); node = node->next) {
        sk = udp_sk_of(node);
        if (net_eq(sock_net(sk), net) && sk->addr_family == state->afinfo->family)
            return sk;
    }
    spin_unlock_bh(&state->afinfo->table->hash[state->bucket].lock);
    return udp_get_first(seq, state->bucket + 1);
}

#define UDP_SEQ_START ((void *)1)

static void *udp_seq_start(seq_file *seq, loff_t *pos) {
    udp_iter_state *state = (udp_iter_state *)seq->private_data;
    // Position 0 is the heading and takes no lock, so bucket must say so in case the walk stops
    // right after it.
    state->bucket = UDP_HTABLE_SIZE;
    if (!*pos)
        return UDP_SEQ_START;
    sock *sk = udp_get_first(seq, 0);
    // Position n is the nth socket: for 3 it takes the first and steps on twice. The count
    // restarts with each read, so sockets that come or go between reads can shift the lines.
    for (loff_t n = *pos - 1; sk && n; n--)
        sk = udp_get_next(seq, sk);
    return sk;
}

static void *udp_seq_next(seq_file *seq, void *v, loff_t *pos) {
    ++*pos;
    if (v == UDP_SEQ_START)
        return udp_get_first(seq, 0);
    return udp_get_next(seq, (sock *)v);
}

static void udp_seq_stop(seq_file *seq, void *v) NO_THREAD_SAFETY_ANALYSIS {
    udp_iter_state *state = (udp_iter_state *)seq->private_data;
    // Called after a finished walk too, where there is no lock to release.
    if (state->bucket < UDP_HTABLE_SIZE)
        spin_unlock_bh(&state->afinfo->table->hash[state->bucket].lock);
}

static int udp4_seq_show(seq_file *seq, void *v) {
    if (v == UDP_SEQ_START) {
        seq_printf(seq, "%-127s\n",
                   "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                   "inode ref pointer drops");
        return 0;
    }
    udp_iter_state *state = (udp_iter_state *)seq->private_data;
    sock *sp = (sock *)v;
    inet_sock *inet = inet_sk(sp);
    // Kernel addresses only for the administrator; others read zeros.
    void *addr = capable(PRIV_ADMIN) ? (void *)sp : nullptr;
    int len;
    // %n stores the number of characters written so far, from which the next call pads the line to
    // 127 characters like the heading. The timer, retransmit and timeout columns have no meaning
    // for UDP and are printed as zeros.
    seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %p %d%n", state->bucket,
               inet->bound_addr, ntohs(inet->source_port), inet->peer_addr, ntohs(inet->peer_port), sp->sk_state,
               atomic_read(&sp->wmem_charged) - 1, atomic_read(&sp->rmem_charged), 0, 0ul, 0, sock_i_uid(sp), 0,
               sock_i_ino(sp), atomic_read(&sp->sock_refs), addr, atomic_read(&sp->drops), &len);
    seq_printf(seq, "%*s\n", 127 - len, "");
    return 0;
}

static const seq_iter_ops udp_seq_ops = {
    .start = udp_seq_start,
    .stop = udp_seq_stop,
    .next = udp_seq_next,
    .show = udp4_seq_show,
};

static int udp_seq_open(inode *ino, file *f) {
    udp_seq_afinfo *afinfo = (udp_seq_afinfo *)PDE(ino)->data;
    int err = seq_open_net(ino, f, &udp_seq_ops, sizeof(udp_iter_state));
    if (err < 0)
        return err;
    // The iterator's state exists only after the open has succeeded; the family and table are then
    // attached for the walk to use.
    udp_iter_state *s = (udp_iter_state *)((seq_file *)f->private_data)->private_data;
    s->afinfo = afinfo;
    return 0;
}

static const file_operations udp_seq_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = udp_seq_open,
    .release = seq_release_net,
};

extern "C" int udp_proc_register(net_namespace *net, udp_seq_afinfo *afinfo) {
    // afinfo is stored with the entry and read at each open, so it must live until the entry is
    // removed.
    if (!proc_create_data(afinfo->name, 0444, net->proc_net, &udp_seq_fops, afinfo))
        return -ENOMEM;
    return 0;
}
EXPORT_KSYM(udp_proc_register);

extern "C" void udp_proc_unregister(net_namespace *net, udp_seq_afinfo *afinfo) {
    proc_net_remove(net, afinfo->name);
}
EXPORT_KSYM(udp_proc_unregister);

// Static, so that entries in several namespaces can point to it; the walk filters sockets by the
// namespace of the opened file.
static udp_seq_afinfo udp4_seq_afinfo = { .name = "udp", .family = AF_INET, .table = &udp_table };

static int udp4_proc_init_net(net_namespace *net) { return udp_proc_register(net, &udp4_seq_afinfo); }
static void udp4_proc_exit_net(net_namespace *net) { udp_proc_unregister(net, &udp4_seq_afinfo); }

static pernet_ops udp4_net_ops = {
    .init = udp4_proc_init_net,
    .exit = udp4_proc_exit_net,
};

// The protocol records.

proto udp_prot = {
    .close = udp_close_sock,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_set_option,
    .getsockopt = udp_get_option,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_receive_message,
    .sendpage = udp_send_page,
    .do_backlog = udp_enqueue,
    .hash = udp_hash_forbidden,
    .unhash = udp_lib_unhash,
    .get_port = udp_get_port_ipv4,
    .pages_charged = &udp_memory_allocated,
    .mem_limits = sysctl_udp_mem,
    .wmem_limits = &sysctl_udp_wmem_min,
    .rmem_limits = &sysctl_udp_rmem_min,
    .record_size = sizeof(udp_sock_ext),
    .slab_mode = CACHE_DESTROY_BY_RCU,
    .hash_tables = &udp_table,
    .name = "UDP",
};
EXPORT_KSYM(udp_prot);

const inet_protocol_handler udp_protocol = {
    .handler = udp_receive,
    .err_handler = udp_error,
    .gso_send_check = nullptr,
    .gso_segment = nullptr,
    .flags = INET_PROTO_OWN_POLICY_CHECK | INET_PROTO_NETNS_READY,
};

extern "C" void udp_table_setup(udp_hash_table *table) {
    for (unsigned i = 0; i < UDP_HTABLE_SIZE; i++) {
        // Each chain ends in a marker holding its own slot number. Lookup compares it with the
        // slot it started from to notice that it was led onto another chain.
        INIT_HLIST_NULLS_HEAD(&table->hash[i].head, i);
        spin_lock_init(&table->hash[i].lock);
    }
}

// The memory limit in pages that UDP's and TCP's settings derive from.
static unsigned long udp_mem_limit(void) {
    unsigned long pages = totalram_pages - totalhigh_pages;
    // Grows with the square of memory up to 65536 pages and linearly beyond. With 32768 pages it
    // is 128 * 128 / 2 = 8192, with 262144 pages 256 * 1024 / 2 = 131072. Dividing before
    // multiplying keeps the product small.
    unsigned long limit = ((pages < 65536 ? pages : 65536) / 256) * (pages / 256) / 2;
    if (limit < 128)
        limit = 128;
    // At this cap the largest value udp_start derives is 1073741820, which still fits an int.
    if (limit > 0x2AAAAAAA)
        limit = 0x2AAAAAAA;
    return limit;
}

extern "C" void udp_start(void) {
    udp_table_setup(&udp_table);
    unsigned long limit = udp_mem_limit();
    // For a limit of 131072 pages the three settings become 98304, 131072 and 196608. The third is
    // computed from the first, so their order matters.
    sysctl_udp_mem[0] = (int)(limit / 4 * 3);
    sysctl_udp_mem[1] = (int)limit;
    sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
    sysctl_udp_rmem_min = sysctl_udp_wmem_min = SK_MEM_QUANTUM;
}

// Registering per namespace creates /proc/net/udp in the namespaces that exist and in those
// created later.
extern "C" int udp_proc_register_ops(void) { return register_pernet_subsys(&udp4_net_ops); }
extern "C" void udp_proc_unregister_ops(void) { unregister_pernet_subsys(&udp4_net_ops); }
