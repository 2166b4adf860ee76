// IPv4 multicast group membership: each device's groups with their source
// filters, which program the device's link-layer filter, and each socket's
// memberships with theirs; the receive paths ask whether a device wants a
// group from a source and whether a socket takes a datagram. No IGMP
// message is sent or received, so there are no reports, queries or timers.
#include <net/arp.h>
#include <net/igmp.h>
#include <net/in.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/netdevice.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/rcupdate.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>

#include "igmp_internal.h"

// Keeps two layers of counted state: group records on each device, with users, a use count per
// filter mode and counts per source, and memberships on each socket that contribute to those
// counts. A socket call takes rtnl_lock, resolves its request to a device, changes the socket's
// list and passes the matching change to the device's group, whose mode follows the counts. Packet
// checks take no rtnl_lock: ip_mc_dev_accepts reads the device side under the list and group
// locks, and ip_mc_sock_source_allowed reads the socket side under RCU. Whatever a socket adds to
// a group it must give back with the same mode and sources, or the counts drift.
int sysctl_igmp_max_msf = 10;

// The all-hosts group in network byte order. ip_mc_dev_up takes a use of it and ip_mc_dev_down
// gives that use back.
#define IGMP_ALL_HOSTS htonl(0xE0000001)

// rtnl_lock for a scope.
struct rtnl_hold {
    rtnl_hold() { rtnl_lock(); }
    ~rtnl_hold() { rtnl_unlock(); }
};
// Protocol number in the IPv4 header. ip_mc_dev_accepts lets such packets past the source filter
// once the group is on the device.
#define IPPROTO_IGMP 2

// Device groups.

static void ip_mc_group_put(ip_mc_group *im) {
    // The group has held a reference on its in_device since ip_mc_inc_group, so the last put
    // returns that one before the record goes.
    if (atomic_dec_and_test(&im->refcnt)) {
        in_dev_put(im->interface);
        kfree(im);
    }
}

// Flushes for the device's whole namespace, not for one group or device. Callers do it after
// letting go of the list and group locks.
static void ip_mc_flush_routes(in_device *in_dev) {
    route_cache_flush(dev_net(in_dev->dev), 0);
}

// loaded makes this idempotent, so the device filter holds one use per group however often it is
// called. ip_mc_dev_up relies on that: ip_mc_inc_group may have loaded a group that the loop then
// visits again. loaded is set even if the address has no mapping; the unload then maps it again
// and skips the delete in the same way.
static void ip_mc_group_load(ip_mc_group *im) {
    if (im->loaded)
        return;
    im->loaded = 1;
    net_device *dev = im->interface->dev;
    u8 buf[MAX_ADDR_LEN];
    if (arp_multicast_map(im->multiaddr, buf, dev, 0) == 0)
        dev_mc_add(dev, buf, dev->addr_len, 0);
}

// Takes a chain already detached from its group, so no lock is needed. next is read before the
// record that holds it is freed.
static void ip_mc_free_sources(ip_mc_group_src *psf) {
    while (psf) {
        ip_mc_group_src *next = psf->next;
        kfree(psf);
        psf = next;
    }
}

// Unloads the group from the link-layer filter and resets its source
// state to exclude mode with one exclude use and no sources.
static void ip_mc_group_unload(ip_mc_group *im) {
    // Clearing loaded keeps a second unload from deleting another use of the link-layer address.
    // ip_mc_dev_destroy does unload twice, once through ip_mc_dev_down and once in its own loop.
    if (im->loaded) {
        im->loaded = 0;
        net_device *dev = im->interface->dev;
        u8 buf[MAX_ADDR_LEN];
        if (arp_multicast_map(im->multiaddr, buf, dev, 0) == 0)
            dev_mc_delete(dev, buf, dev->addr_len, 0);
    }
    ip_mc_group_src *sources, *tomb;
    {
        // Both chains are cut off under the lock and freed after it, so ip_mc_dev_accepts, which
        // walks sources under the same lock, cannot meet a freed record.
        bh_spin_guard g(&im->lock);
        sources = im->sources;
        tomb = im->tomb;
        im->sources = im->tomb = nullptr;
        im->sfmode = MCAST_EXCLUDE;
        im->sfcount[MCAST_EXCLUDE] = 1;
        im->sfcount[MCAST_INCLUDE] = 0;
    }
    ip_mc_free_sources(sources);
    ip_mc_free_sources(tomb);
}

// The group of in_dev with address group; the list lock held.
static ip_mc_group *ip_mc_group_find(in_device *in_dev, __be32 group) {
    // Null means the device has no such group. Callers that hold rtnl_lock may also walk without
    // the list lock, because the list changes only under rtnl_lock.
    for (ip_mc_group *im = in_dev->mc_list; im; im = im->next)
        if (im->multiaddr == group)
            return im;
    return nullptr;
}

// One source use of mode on the group, the group's lock held; whether the
// source's count for the mode went from 0 to 1.
static int ip_mc_add1_src(ip_mc_group *pmc, u32 mode, __be32 src, bool *changed) {
    ip_mc_group_src *psf, *last = nullptr;
    for (psf = pmc->sources; psf; psf = psf->next) {
        if (psf->addr == src)
            break;
        last = psf;
    }
    if (!psf) {
        // GFP_ATOMIC because the caller holds the group's spinlock and must not sleep. The zeroed
        // record starts with both mode counts at 0.
        psf = (ip_mc_group_src *)kzalloc(sizeof(*psf), GFP_ATOMIC);
        if (!psf)
            return -ENOBUFS;
        psf->addr = src;
        if (last)
            last->next = psf;
        else
            pmc->sources = psf;
    }
    // One record counts include and exclude uses apart. If two sockets exclude the same source,
    // its exclude count goes to 2 and only the first of them sets changed, since the second alters
    // nothing for the receive path's view of that source.
    if (++psf->count[mode] == 1)
        *changed = true;
    return 0;
}

// Takes back one use made by ip_mc_add1_src, the group's lock held. It fails with -ESRCH if the
// source has no use in this mode, so a count cannot go below 0. changed is set but not cleared,
// which lets a caller gather it over a loop.
static int ip_mc_del1_src(ip_mc_group *pmc, u32 mode, __be32 src, bool *changed) {
    ip_mc_group_src *psf, *prev = nullptr;
    for (psf = pmc->sources; psf; psf = psf->next) {
        if (psf->addr == src)
            break;
        prev = psf;
    }
    if (!psf || psf->count[mode] == 0)
        return -ESRCH;
    if (--psf->count[mode] == 0)
        *changed = true;
    // The record stays while either mode still counts it: a source that one socket includes and
    // another excludes outlives the first to leave.
    if (!psf->count[MCAST_INCLUDE] && !psf->count[MCAST_EXCLUDE]) {
        if (prev)
            prev->next = psf->next;
        else
            pmc->sources = psf->next;
        kfree(psf);
    }
    return 0;
}

// The group's lock taken on the group found under the list's read lock.
static ip_mc_group *ip_mc_group_lock(in_device *in_dev, __be32 group) NO_THREAD_SAFETY_ANALYSIS {
    // Taking the group's lock before the list lock is released keeps the group from being unlinked
    // between the find and the lock. A non-null result comes back locked, and the caller must
    // release it with spin_unlock_bh; on null nothing is held.
    bh_read_guard g(&in_dev->mc_list_lock);
    ip_mc_group *pmc = ip_mc_group_find(in_dev, group);
    if (pmc)
        spin_lock_bh(&pmc->lock);
    return pmc;
}

// Adds n source uses in one mode. With delta 0 the call stands for a whole filter and also counts
// one user of the mode, even when n is 0. With delta nonzero it extends a filter whose mode use is
// already counted. A failure part way undoes both kinds of count.
static int ip_mc_group_sources_add(in_device *in_dev, __be32 group, u32 mode, u32 n,
                                   const __be32 *srcs, int delta) NO_THREAD_SAFETY_ANALYSIS {
    if (!in_dev)
        return -ENODEV;
    ip_mc_group *pmc = ip_mc_group_lock(in_dev, group);
    if (!pmc)
        return -ESRCH;
    bool changed = false;
    bool was_exclude = pmc->sfmode == MCAST_EXCLUDE;
    if (!delta)
        pmc->sfcount[mode]++;
    int err = 0;
    u32 i;
    for (i = 0; i < n; i++) {
        err = ip_mc_add1_src(pmc, mode, srcs[i], &changed);
        if (err)
            break;
    }
    // Source i is the one that failed and left no use behind, so the undo covers the sources
    // before it. With i at 2, entries 0 and 1 are taken back.
    if (err) {
        if (!delta)
            pmc->sfcount[mode]--;
        bool ignored = false;
        for (u32 j = 0; j < i; j++)
            ip_mc_del1_src(pmc, mode, srcs[j], &ignored);
    } else if (was_exclude != (pmc->sfcount[MCAST_EXCLUDE] != 0)) {
        // One excluding user is enough to put the group in exclude mode; it is in include mode
        // only when no one excludes. With exclude going from 0 to 1 beside 2 includers, the mode
        // changes to exclude.
        if (pmc->sfcount[MCAST_EXCLUDE])
            pmc->sfmode = MCAST_EXCLUDE;
        else if (pmc->sfcount[MCAST_INCLUDE])
            pmc->sfmode = MCAST_INCLUDE;
    }
    spin_unlock_bh(&pmc->lock);
    if (changed)
        ip_mc_flush_routes(in_dev);
    return err;
}

// Mirror of ip_mc_group_sources_add and must be called with the same mode, sources and delta.
// Delta 0 gives back the mode use along with the sources.
static int ip_mc_group_sources_drop(in_device *in_dev, __be32 group, u32 mode, u32 n,
                                    const __be32 *srcs, int delta) NO_THREAD_SAFETY_ANALYSIS {
    if (!in_dev)
        return -ENODEV;
    ip_mc_group *pmc = ip_mc_group_lock(in_dev, group);
    if (!pmc)
        return -ESRCH;
    // Tested before the decrement so that the mode count cannot wrap below 0. The group came back
    // locked from ip_mc_group_lock, so this early return has to unlock it.
    if (!delta) {
        if (!pmc->sfcount[mode]) {
            spin_unlock_bh(&pmc->lock);
            return -EINVAL;
        }
        pmc->sfcount[mode]--;
    }
    bool changed = false;
    int err = 0;
    // A source that is not found does not stop the loop: the rest still give back their uses, and
    // the first error is the one returned.
    for (u32 i = 0; i < n; i++) {
        int rv = ip_mc_del1_src(pmc, mode, srcs[i], &changed);
        if (rv && !err)
            err = rv;
    }
    // The mode falls back to include only if an includer remains. With no users of either mode
    // left it stays exclude.
    if (pmc->sfmode == MCAST_EXCLUDE && !pmc->sfcount[MCAST_EXCLUDE] &&
        pmc->sfcount[MCAST_INCLUDE])
        pmc->sfmode = MCAST_INCLUDE;
    spin_unlock_bh(&pmc->lock);
    if (changed)
        ip_mc_flush_routes(in_dev);
    return err;
}

// Takes one use of the group for the device, creating the record on the first. Either path counts
// one exclude use without sources, which is how a fresh membership starts. ip_mc_dec_group undoes
// users but not that mode use; a socket returns it through ip_mc_sock_sources_release beforehand.
extern "C" void ip_mc_inc_group(in_device *in_dev, __be32 addr) {
    ASSERT_RTNL();
    if (ip_mc_group *im = ip_mc_group_find(in_dev, addr)) {
        im->users++;
        ip_mc_group_sources_add(in_dev, addr, MCAST_EXCLUDE, 0, nullptr, 0);
        return;
    }
    ip_mc_group *im = (ip_mc_group *)kzalloc(sizeof(*im), GFP_KERNEL);
    if (!im)
        return;
    im->users = 1;
    im->interface = in_dev;
    // Paired with the in_dev_put in ip_mc_group_put, so the device record outlives the group.
    in_dev_hold(in_dev);
    im->multiaddr = addr;
    im->sfmode = MCAST_EXCLUDE;
    im->sfcount[MCAST_EXCLUDE] = 1;
    atomic_set(&im->refcnt, 1);
    spin_lock_init(&im->lock);
    init_timer(&im->timer);
    {
        // The record is complete before it is linked, as readers under the read lock may find it
        // at once. Changing the list needs both rtnl_lock and this lock.
        bh_write_guard g(&in_dev->mc_list_lock);
        im->next = in_dev->mc_list;
        in_dev->mc_list = im;
        in_dev->mc_count++;
    }
    ip_mc_group_load(im);
    if (!in_dev->dead)
        ip_mc_flush_routes(in_dev);
}
EXPORT_KSYM(ip_mc_inc_group);

// Drops one use; an address the device does not have is ignored. ip points at the link that leads
// to the record, so the head and a middle entry are unlinked alike.
extern "C" void ip_mc_dec_group(in_device *in_dev, __be32 addr) {
    ASSERT_RTNL();
    for (ip_mc_group **ip = &in_dev->mc_list, *i; (i = *ip) != nullptr; ip = &i->next) {
        if (i->multiaddr != addr)
            continue;
        if (--i->users == 0) {
            {
                // Held for the unlinking alone: the walk itself is covered by rtnl_lock, and the
                // unload after it must not run with the list locked for longer than readers need.
                bh_write_guard g(&in_dev->mc_list_lock);
                *ip = i->next;
                in_dev->mc_count--;
            }
            ip_mc_group_unload(i);
            if (!in_dev->dead)
                ip_mc_flush_routes(in_dev);
            // Gives back the reference the list has held since the record was created.
            ip_mc_group_put(i);
        }
        return;
    }
}
EXPORT_KSYM(ip_mc_dec_group);

// Has to run before any group is added or looked up, since both take mc_list_lock.
extern "C" void ip_mc_dev_setup(in_device *in_dev) {
    ASSERT_RTNL();
    in_dev->mc_tomb = nullptr;
    spin_lock_init(&in_dev->mc_tomb_lock);
    rwlock_init(&in_dev->mc_list_lock);
}

// Groups stay on the list with their users while the device is down; what goes and comes back is
// their link-layer entry.
extern "C" void ip_mc_dev_up(in_device *in_dev) {
    ASSERT_RTNL();
    ip_mc_inc_group(in_dev, IGMP_ALL_HOSTS);
    for (ip_mc_group *i = in_dev->mc_list; i; i = i->next)
        ip_mc_group_load(i);
}

extern "C" void ip_mc_dev_down(in_device *in_dev) {
    ASSERT_RTNL();
    // Unloaded before the all-hosts use is dropped. That group may stay on the list if a socket
    // joined it too, and if not, the unload in ip_mc_dec_group finds loaded already clear.
    for (ip_mc_group *i = in_dev->mc_list; i; i = i->next)
        ip_mc_group_unload(i);
    ip_mc_dec_group(in_dev, IGMP_ALL_HOSTS);
}

extern "C" void ip_mc_dev_destroy(in_device *in_dev) {
    ASSERT_RTNL();
    ip_mc_dev_down(in_dev);
    ip_mc_group *i;
    // Frees what is left whatever its user count. Sockets keep their own memberships and release
    // them later, when the lookup by index gives no device and the group side is skipped.
    while ((i = in_dev->mc_list) != nullptr) {
        {
            bh_write_guard g(&in_dev->mc_list_lock);
            in_dev->mc_list = i->next;
            in_dev->mc_count--;
        }
        ip_mc_group_unload(i);
        ip_mc_group_put(i);
    }
}

// Must run while the device still has its old type, because the unload computes the link-layer
// address afresh instead of remembering the one it added. ip_mc_dev_remap_all then loads the
// groups under the new mapping.
extern "C" void ip_mc_dev_unmap_all(in_device *in_dev) {
    ASSERT_RTNL();
    for (ip_mc_group *i = in_dev->mc_list; i; i = i->next)
        ip_mc_group_unload(i);
}

extern "C" void ip_mc_dev_remap_all(in_device *in_dev) {
    ASSERT_RTNL();
    for (ip_mc_group *i = in_dev->mc_list; i; i = i->next)
        ip_mc_group_load(i);
}

// Lock order is the list lock first, then the group's, as in ip_mc_group_lock.
extern "C" int ip_mc_dev_accepts(in_device *in_dev, __be32 group, __be32 src, u16 proto) {
    bh_read_guard g(&in_dev->mc_list_lock);
    ip_mc_group *im = ip_mc_group_find(in_dev, group);
    if (!im)
        return 0;
    // Without a source to test, or for this protocol, membership alone decides.
    if (proto == IPPROTO_IGMP || !src)
        return 1;
    // The sources change under the group's lock.
    bh_spin_guard s(&im->lock);
    ip_mc_group_src *psf;
    for (psf = im->sources; psf; psf = psf->next)
        if (psf->addr == src)
            break;
    // No filter names this source, so includers do not want it and each excluder does: one
    // excluder is enough to accept.
    if (!psf)
        return im->sfcount[MCAST_EXCLUDE] != 0;
    // An includer that lists the source wants it, and so does any excluder that does not list it.
    // With 3 excluding users of which 2 name the source, 2 != 3 and it is accepted; with all 3
    // naming it and no includer, it is refused.
    return psf->count[MCAST_INCLUDE] || psf->count[MCAST_EXCLUDE] != im->sfcount[MCAST_EXCLUDE];
}
EXPORT_KSYM(ip_mc_dev_accepts);

extern "C" void ip_mc_rejoin_group(ip_mc_group *im) {}

// Socket memberships. They change under rtnl_lock; the receive path reads
// them under RCU, so what it may be reading is freed after its readers.

// The device of a request, its index stored in the request; rtnl_lock held.
static in_device *ip_mc_request_device(net_namespace *net, mcast_if_request *imr) {
    // Three ways to the device, in this order: the index, a local address, the route a packet to
    // the group would take. The result carries no reference and is good only while rtnl_lock is
    // held, as the references are put back before returning.
    in_device *idev = nullptr;
    if (imr->imr_ifindex) {
        idev = inetdev_by_index(net, imr->imr_ifindex);
        if (idev)
            in_dev_put(idev);
        return idev;
    }
    net_device *dev = nullptr;
    if (imr->imr_address) {
        dev = ip_dev_find(net, imr->imr_address);
        if (!dev)
            return nullptr;
        dev_put(dev);
    } else {
        flow_key key = {};
        key.dst_ip = imr->imr_multiaddr;
        rt_cache_entry *rt;
        if (ip_route_output_key(net, &rt, &key) == 0) {
            dev = rt->u.net_dev;
            ip_rt_put(rt);
        }
    }
    if (dev) {
        // Written back so that callers compare memberships by index, however the request named the
        // device.
        imr->imr_ifindex = dev->ifindex;
        idev = __in_dev_get_rtnl(dev);
    }
    return idev;
}

static void ip_mc_free_membership(sock *sk, ip_mc_sock_membership *iml) {
    sock_kfree_s(sk, iml, sizeof(*iml));
}

// The size given back must equal the size charged at allocation, hence sl_max and not sl_count,
// which shrinks as sources are removed.
static void ip_mc_free_list(sock *sk, ip_mc_source_list *psl) {
    sock_kfree_s(sk, psl, (int)IP_SFLSIZE(psl->sl_max));
}

// Gives the membership's source and mode uses back to the device group and
// frees its list; no reader can see the membership any more.
static int ip_mc_sock_sources_release(sock *sk, ip_mc_sock_membership *iml, in_device *in_dev) {
    ip_mc_source_list *psl = iml->sflist;
    if (!psl)
        return ip_mc_group_sources_drop(in_dev, iml->imr_multiaddr, iml->sfmode, 0, nullptr, 0);
    // in_dev may be null when the device is gone. The drop then returns -ENODEV, and the socket's
    // list is still freed.
    int err = ip_mc_group_sources_drop(in_dev, iml->imr_multiaddr, iml->sfmode, psl->sl_count,
                                       psl->sl_addr, 0);
    iml->sflist = nullptr;
    ip_mc_free_list(sk, psl);
    return err;
}

extern "C" int ip_mc_join_group(sock *sk, mcast_if_request *imr) {
    __be32 addr = imr->imr_multiaddr;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    inet_sock *inet = inet_sk(sk);
    rtnl_lock();
    int err;
    in_device *in_dev = ip_mc_request_device(sock_net(sk), imr);
    if (!in_dev) {
        // The lookup may have stored an index before failing, so it is reset.
        imr->imr_ifindex = 0;
        err = -ENODEV;
        goto done;
    }
    {
        // A duplicate is the same group on the same device; the same group on another device is a
        // membership of its own and counts towards the limit.
        int count = 0;
        err = -EADDRINUSE;
        for (ip_mc_sock_membership *i = inet->mc_list; i; i = i->next) {
            if (i->imr_multiaddr == addr && i->imr_ifindex == imr->imr_ifindex)
                goto done;
            count++;
        }
        err = -ENOBUFS;
        if (count >= IP_MAX_MEMBERSHIPS)
            goto done;
        auto *iml = (ip_mc_sock_membership *)sock_kmalloc(sk, sizeof(ip_mc_sock_membership),
                                                          GFP_KERNEL);
        if (!iml)
            goto done;
        iml->imr_multiaddr = addr;
        iml->imr_address = imr->imr_address;
        iml->imr_ifindex = imr->imr_ifindex;
        // Exclude mode without a list takes every source, and matches the exclude use that
        // ip_mc_inc_group counts on the device side.
        iml->sfmode = MCAST_EXCLUDE;
        iml->sflist = nullptr;
        iml->next = inet->mc_list;
        // Publishes the membership only once its fields and next are set, since the receive path
        // may follow the pointer at once.
        rcu_assign_pointer(inet->mc_list, iml);
        ip_mc_inc_group(in_dev, addr);
        err = 0;
    }
done:
    rtnl_unlock();
    return err;
}
EXPORT_KSYM(ip_mc_join_group);

extern "C" int ip_mc_sock_leave(sock *sk, mcast_if_request *imr) {
    inet_sock *inet = inet_sk(sk);
    __be32 group = imr->imr_multiaddr;
    rtnl_lock();
    // A null device does not end the call: a membership whose device has gone can still be found
    // by its index and freed.
    in_device *in_dev = ip_mc_request_device(sock_net(sk), imr);
    int ifindex = imr->imr_ifindex;
    for (ip_mc_sock_membership **imlp = &inet->mc_list, *iml; (iml = *imlp) != nullptr;
         imlp = &iml->next) {
        if (iml->imr_multiaddr != group)
            continue;
        // With an index, it must match. Without one, an address must equal the one given at the
        // join, and with neither the first membership of the group is taken.
        if (ifindex) {
            if (iml->imr_ifindex != ifindex)
                continue;
        } else if (imr->imr_address && imr->imr_address != iml->imr_address) {
            continue;
        }
        rcu_assign_pointer(*imlp, iml->next);
        // Waits for readers that may still hold iml or its list, both of which are freed below.
        // The sources go back before ip_mc_dec_group, because the drop finds the group on the
        // device's list and the decrement may unlink it.
        synchronize_rcu();
        ip_mc_sock_sources_release(sk, iml, in_dev);
        if (in_dev)
            ip_mc_dec_group(in_dev, group);
        rtnl_unlock();
        ip_mc_free_membership(sk, iml);
        return 0;
    }
    rtnl_unlock();
    // Tells a request without a device from one whose socket is not a member.
    return in_dev ? -EADDRNOTAVAIL : -ENODEV;
}
EXPORT_KSYM(ip_mc_sock_leave);

// For callers under rtnl_lock, where the list cannot change; the receive path does its own walk
// with rcu_dereference.
static ip_mc_sock_membership *ip_mc_sock_find(inet_sock *inet, __be32 group, int ifindex) {
    for (ip_mc_sock_membership *i = inet->mc_list; i; i = i->next)
        if (i->imr_multiaddr == group && i->imr_ifindex == ifindex)
            return i;
    return nullptr;
}

// Replaces the membership's list; the old one goes after its readers.
static void ip_mc_replace_list(sock *sk, ip_mc_sock_membership *pmc, ip_mc_source_list *psl) {
    // psl may be null, which leaves the membership without a list. This can sleep, so it must not
    // be called under a spinlock.
    ip_mc_source_list *old = pmc->sflist;
    rcu_assign_pointer(pmc->sflist, psl);
    if (old) {
        synchronize_rcu();
        ip_mc_free_list(sk, old);
    }
}

// Adds or removes one source of an existing membership. A membership with a list keeps its mode,
// so omode has to match it.
extern "C" int ip_mc_sock_source_change(int add, int omode, sock *sk, mcast_source_request *mreqs,
                                        int ifindex) {
    __be32 addr = mreqs->imr_multiaddr;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    inet_sock *inet = inet_sk(sk);
    mcast_if_request imr = { addr, mreqs->imr_interface, ifindex };
    // ip_mc_sock_leave takes rtnl_lock itself, so the leave is only noted here and done after the
    // unlock. imr then carries the resolved index and names the same membership.
    bool leave = false;
    int err;
    rtnl_lock();
    in_device *in_dev = ip_mc_request_device(sock_net(sk), &imr);
    if (!in_dev) {
        err = -ENODEV;
        goto done;
    }
    {
        ip_mc_sock_membership *pmc = ip_mc_sock_find(inet, addr, imr.imr_ifindex);
        if (!pmc) {
            err = -EINVAL;
            goto done;
        }
        if (pmc->sflist) {
            if (pmc->sfmode != (u32)omode) {
                err = -EINVAL;
                goto done;
            }
        } else if (pmc->sfmode != (u32)omode) {
            // An empty list changes mode freely.
            ip_mc_group_sources_add(in_dev, addr, (u32)omode, 0, nullptr, 0);
            // The new mode's use is counted first, so this drop can see it and turn the group to
            // include mode if no excluder is left.
            ip_mc_group_sources_drop(in_dev, addr, pmc->sfmode, 0, nullptr, 0);
            pmc->sfmode = (u32)omode;
        }
        ip_mc_source_list *psl = pmc->sflist;
        __be32 src = mreqs->imr_sourceaddr;
        // Serves two cases below: removing a source that is not listed and adding one that is.
        err = -EADDRNOTAVAIL;
        if (!add) {
            if (!psl)
                goto done;
            u32 i;
            for (i = 0; i < psl->sl_count; i++)
                if (psl->sl_addr[i] == src)
                    break;
            if (i == psl->sl_count)
                goto done;
            // Including no source means receiving nothing, so removing the last one leaves the
            // group. In exclude mode the emptied list stays and lets every source through.
            if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
                leave = true;
                goto done;
            }
            // delta is 1 because the membership goes on using the mode; just the one source is
            // given back.
            ip_mc_group_sources_drop(in_dev, addr, (u32)omode, 1, &src, 1);
            for (u32 j = i + 1; j < psl->sl_count; j++)
                psl->sl_addr[j - 1] = psl->sl_addr[j];
            psl->sl_count--;
            err = 0;
            goto done;
        }
        if (!psl || psl->sl_count == psl->sl_max) {
            // Looked at only when the list is full, so the setting bounds further growth and not
            // every single add.
            if (psl && psl->sl_count >= (u32)sysctl_igmp_max_msf) {
                err = -ENOBUFS;
                goto done;
            }
            u32 max = IP_SFBLOCK + (psl ? psl->sl_max : 0);
            auto *n = (ip_mc_source_list *)sock_kmalloc(sk, (int)IP_SFLSIZE(max), GFP_KERNEL);
            if (!n) {
                err = -ENOBUFS;
                goto done;
            }
            n->sl_max = max;
            n->sl_count = psl ? psl->sl_count : 0;
            if (psl)
                memcpy(n->sl_addr, psl->sl_addr, psl->sl_count * sizeof(__be32));
            // A full list is not extended in place: readers may be walking it, so a larger copy
            // takes over and the old one is freed after them.
            ip_mc_replace_list(sk, pmc, n);
            psl = n;
        }
        for (u32 i = 0; i < psl->sl_count; i++)
            if (psl->sl_addr[i] == src)
                goto done;
        // This slot lies past sl_count, where readers do not look yet.
        psl->sl_addr[psl->sl_count] = src;
        // The address is in place before the count shows it to readers.
        barrier();
        psl->sl_count++;
        ip_mc_group_sources_add(in_dev, addr, (u32)omode, 1, &src, 1);
        err = 0;
    }
done:
    rtnl_unlock();
    if (leave)
        return ip_mc_sock_leave(sk, &imr);
    return err;
}
EXPORT_KSYM(ip_mc_sock_source_change);

// Replaces the whole filter of an existing membership, mode and sources together.
extern "C" int ip_mc_sock_filter_set(sock *sk, mcast_source_filter *msf, int ifindex) {
    __be32 addr = msf->imsf_multiaddr;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    if (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE)
        return -EINVAL;
    inet_sock *inet = inet_sk(sk);
    mcast_if_request imr = { addr, msf->imsf_interface, ifindex };
    bool leave = false;
    int err;
    rtnl_lock();
    in_device *in_dev = ip_mc_request_device(sock_net(sk), &imr);
    if (!in_dev) {
        err = -ENODEV;
        goto done;
    }
    // An include filter with no sources wants nothing, which is a leave. Whether the socket is a
    // member at all is then for ip_mc_sock_leave to report.
    if (msf->imsf_fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0) {
        leave = true;
        err = 0;
        goto done;
    }
    {
        ip_mc_sock_membership *pmc = ip_mc_sock_find(inet, addr, imr.imr_ifindex);
        if (!pmc) {
            err = -EINVAL;
            goto done;
        }
        ip_mc_source_list *n = nullptr;
        if (msf->imsf_numsrc) {
            n = (ip_mc_source_list *)sock_kmalloc(sk, (int)IP_SFLSIZE(msf->imsf_numsrc), GFP_KERNEL);
            if (!n) {
                err = -ENOBUFS;
                goto done;
            }
            n->sl_max = n->sl_count = msf->imsf_numsrc;
            memcpy(n->sl_addr, msf->imsf_slist, msf->imsf_numsrc * sizeof(__be32));
            // The new uses are taken before the old are dropped. If this fails, the old filter
            // still stands untouched; and a source in both filters goes from 1 to 2 and back to 1,
            // without passing through 0.
            err = ip_mc_group_sources_add(in_dev, addr, msf->imsf_fmode, n->sl_count, n->sl_addr, 0);
            if (err) {
                ip_mc_free_list(sk, n);
                goto done;
            }
        } else {
            ip_mc_group_sources_add(in_dev, addr, msf->imsf_fmode, 0, nullptr, 0);
        }
        ip_mc_source_list *old = pmc->sflist;
        // Gives back exactly what the old filter held: its own mode and its own sources, with one
        // mode use.
        if (old)
            ip_mc_group_sources_drop(in_dev, addr, pmc->sfmode, old->sl_count, old->sl_addr, 0);
        else
            ip_mc_group_sources_drop(in_dev, addr, pmc->sfmode, 0, nullptr, 0);
        ip_mc_replace_list(sk, pmc, n);
        pmc->sfmode = msf->imsf_fmode;
        err = 0;
    }
done:
    rtnl_unlock();
    if (leave)
        return ip_mc_sock_leave(sk, &imr);
    return err;
}
EXPORT_KSYM(ip_mc_sock_filter_set);

// A filter record's mode and source count from the membership, how many
// sources fit the caller's room (the count it gave), and the record's
// length for those written back.
static int filter_head_out(const ip_mc_sock_membership *pmc, u32 *fmode, u32 *numsrc, size_t head,
                           size_t each, int *optlen, u32 *copy) {
    *fmode = pmc->sfmode;
    // numsrc comes in as the caller's room and goes out as the full count. With room for 4 and 10
    // sources, 4 are copied and 10 is reported, so the caller can tell its buffer was short.
    u32 count = pmc->sflist ? pmc->sflist->sl_count : 0;
    *copy = count < *numsrc ? count : *numsrc;
    *numsrc = count;
    int len = (int)(head + *copy * each);
    return copy_to_user(optlen, &len, sizeof(len)) ? -EFAULT : 0;
}

extern "C" int ip_mc_sock_filter_read(sock *sk, mcast_source_filter *msf, mcast_source_filter *optval,
                                      int *optlen) {
    __be32 addr = msf->imsf_multiaddr;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    // The record has no index, so the device comes from its address or, failing that, from the
    // route to the group.
    mcast_if_request imr = { addr, msf->imsf_interface, 0 };
    // Held over the copies to user space so that the source list cannot be replaced meanwhile;
    // every return releases it.
    rtnl_hold g;
    in_device *in_dev = ip_mc_request_device(sock_net(sk), &imr);
    if (!in_dev)
        return -ENODEV;
    ip_mc_sock_membership *pmc = ip_mc_sock_find(inet_sk(sk), addr, imr.imr_ifindex);
    if (!pmc)
        return -EADDRNOTAVAIL;
    u32 copy;
    if (filter_head_out(pmc, &msf->imsf_fmode, &msf->imsf_numsrc, IP_MSFILTER_SIZE(0),
                        sizeof(__be32), optlen, &copy) ||
        copy_to_user(optval, msf, IP_MSFILTER_SIZE(0)))
        return -EFAULT;
    ip_mc_source_list *psl = pmc->sflist;
    // copy above 0 implies a list, so psl is not null here.
    if (copy && copy_to_user(optval->imsf_slist, psl->sl_addr, copy * sizeof(__be32)))
        return -EFAULT;
    return 0;
}
EXPORT_KSYM(ip_mc_sock_filter_read);

extern "C" int ip_mc_group_filter_read(sock *sk, group_source_filter *gsf,
                                       group_source_filter *optval, int *optlen) {
    if (gsf->gf_group.ss_family != AF_INET)
        return -EINVAL;
    __be32 addr = mcast_storage_addr(&gsf->gf_group);
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    rtnl_hold g;
    // The index is used as given: there is no lookup by address or route as in
    // ip_mc_sock_filter_read.
    ip_mc_sock_membership *pmc = ip_mc_sock_find(inet_sk(sk), addr, (int)gsf->gf_interface);
    if (!pmc)
        return -EADDRNOTAVAIL;
    u32 copy;
    if (filter_head_out(pmc, &gsf->gf_fmode, &gsf->gf_numsrc, GROUP_FILTER_SIZE(0),
                        sizeof(mcast_addr_storage), optlen, &copy) ||
        copy_to_user(optval, gsf, GROUP_FILTER_SIZE(0)))
        return -EFAULT;
    ip_mc_source_list *psl = pmc->sflist;
    for (u32 i = 0; i < copy; i++) {
        // Zeroed so that no bytes of the kernel stack reach user space in the unused part.
        mcast_addr_storage ss = {};
        ss.ss_family = AF_INET;
        // The address is placed as in a sockaddr_in, behind the 2 bytes of the port.
        memcpy(ss.data + 2, &psl->sl_addr[i], sizeof(__be32));
        if (copy_to_user(&optval->gf_slist[i], &ss, sizeof(ss)))
            return -EFAULT;
    }
    return 0;
}
EXPORT_KSYM(ip_mc_group_filter_read);

extern "C" int ip_mc_sock_source_allowed(sock *sk, __be32 group, __be32 src, int ifindex) {
    if (!ipv4_is_multicast(group))
        return 1;
    inet_sock *inet = inet_sk(sk);
    rcu_read_lock();
    // Decides for a socket that has no membership of this group on this device.
    int ret = inet->multicast_all;
    ip_mc_sock_membership *pmc;
    for (pmc = rcu_dereference(inet->mc_list); pmc; pmc = rcu_dereference(pmc->next))
        if (pmc->imr_multiaddr == group && pmc->imr_ifindex == ifindex)
            break;
    if (pmc) {
        ip_mc_source_list *psl = rcu_dereference(pmc->sflist);
        // The answer without a list: exclude mode takes any source, include mode none.
        ret = pmc->sfmode == MCAST_EXCLUDE;
        if (psl) {
            // Read once, so the loop and the test after it use the same n even if a source is
            // added meanwhile.
            u32 i, n = psl->sl_count;
            for (i = 0; i < n; i++)
                if (psl->sl_addr[i] == src)
                    break;
            // i < n means the source is listed. For a list of two with the source second, i is 1:
            // include mode accepts, exclude mode refuses.
            ret = pmc->sfmode == MCAST_INCLUDE ? i < n : i == n;
        }
    }
    rcu_read_unlock();
    return ret;
}
EXPORT_KSYM(ip_mc_sock_source_allowed);

extern "C" void ip_mc_socket_leave_all(sock *sk) {
    inet_sock *inet = inet_sk(sk);
    if (!inet->mc_list)
        return;
    rtnl_lock();
    ip_mc_sock_membership *iml = inet->mc_list;
    // The whole list is detached at once, so one grace period covers all memberships where leaving
    // them one by one would need one each.
    rcu_assign_pointer(inet->mc_list, nullptr);
    synchronize_rcu();
    while (iml) {
        ip_mc_sock_membership *next = iml->next;
        // This lookup takes a reference, returned below. It gives null for a device that is gone,
        // and then only the socket's memory is released.
        in_device *in_dev = inetdev_by_index(sock_net(sk), iml->imr_ifindex);
        ip_mc_sock_sources_release(sk, iml, in_dev);
        if (in_dev) {
            ip_mc_dec_group(in_dev, iml->imr_multiaddr);
            in_dev_put(in_dev);
        }
        ip_mc_free_membership(sk, iml);
        iml = next;
    }
    rtnl_unlock();
}
EXPORT_KSYM(ip_mc_socket_leave_all);
