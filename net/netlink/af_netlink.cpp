// Netlink sockets (family 16): the 32 protocols with their port hashes,
// multicast lists and kernel sockets; binding, unicast with its waits,
// broadcast with overruns, acknowledgements, the message walk and dumps;
// the socket calls and options; /proc/net/netlink.
#include <asm/keeping_call.h>
#include <net/netlink.h>
#include <net/iovec.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/socket.h>
#include <net/filter.h>
#include <net/rtnetlink.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/dcache.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/jhash.h>
#include <xumel/jiffies.h>
#include <xumel/kmod.h>
#include <xumel/mm.h>
#include <xumel/module.h>
#include <xumel/mutex.h>
#include <xumel/notifier.h>
#include <xumel/pid.h>
#include <xumel/poll.h>
#include <xumel/proc_fs.h>
#include <xumel/random.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/seq_file.h>
#include <xumel/seq_file_net.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <asm/uaccess.h>

#include "af_netlink_internal.h"

// Protocol table.

netlink_protocol_entry *nl_table;
// Guards the port hashes, the multicast lists and the registration fields of nl_table. Writers
// take it through netlink_table_grab; short lookups hold it for reading, and longer walks count
// themselves in nl_table_users instead.
DEFINE_RWLOCK(nl_table_lock);
// Walks that go on after the lock is dropped. While it is not zero, a writer in netlink_table_grab
// sleeps on nl_table_wait.
static atomic_t nl_table_users = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
static ATOMIC_NOTIFIER_HEAD(netlink_chain);

static proto netlink_proto = {
    .record_size = sizeof(netlink_socket_state),
    .name = "NETLINK",
};

extern const proto_socket_ops netlink_ops;

// The result is in bytes, rounded up to whole longs: with 64-bit longs, 32 groups give 8 and 65
// give 16.
static size_t netlink_group_words(unsigned groups) { return BITS_TO_LONGS(groups) * sizeof(unsigned long); }

// Writers wait until no broadcast or creation runs without the lock.
extern "C" void netlink_table_grab(void) NO_THREAD_SAFETY_ANALYSIS {
    // On return the write lock is held with interrupts off, so the caller must not sleep before
    // netlink_table_ungrab. That is why allocations made in between use GFP_ATOMIC.
    write_lock_irq(&nl_table_lock);
    if (atomic_read(&nl_table_users)) {
        wait_queue_t wait;
        init_waitqueue_entry(&wait, current);
        // An exclusive waiter is woken one at a time, so a writer that leaves must wake the next
        // one; netlink_table_ungrab does that.
        add_wait_queue_exclusive(&nl_table_wait, &wait);
        for (;;) {
            // The state is set before the count is read: a wake-up that comes after the test makes
            // the task runnable again, and schedule returns instead of sleeping through it.
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (atomic_read(&nl_table_users) == 0)
                break;
            // The lock is dropped for the sleep and taken again before the next test. The count is
            // raised only under the read lock, so a zero seen under the write lock stays zero
            // until the writer lets go.
            write_unlock_irq(&nl_table_lock);
            schedule();
            write_lock_irq(&nl_table_lock);
        }
        __set_current_state(TASK_RUNNING);
        remove_wait_queue(&nl_table_wait, &wait);
    }
}
EXPORT_KSYM(netlink_table_grab);

extern "C" void netlink_table_ungrab(void) NO_THREAD_SAFETY_ANALYSIS {
    write_unlock_irq(&nl_table_lock);
    wake_up(&nl_table_wait);
}
EXPORT_KSYM(netlink_table_ungrab);

static void netlink_lock_table(void) {
    // The read lock covers just the increment, which therefore cannot happen while a writer is
    // inside. The caller may then sleep, for example to allocate, and the lists still do not
    // change under it. Pair with netlink_unlock_table.
    read_guard g(&nl_table_lock);
    atomic_inc(&nl_table_users);
}

static void netlink_unlock_table(void) {
    if (atomic_dec_and_test(&nl_table_users))
        wake_up(&nl_table_wait);
}

// Port hash.

static unsigned nl_portid_hash_order(size_t size) {
    // Finds the smallest block of pages that holds size: with 4096-byte pages, 20000 bytes need
    // order 3, which is 32768.
    unsigned order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

// Atomic because a rehash allocates with the table lock held. Tables of up to a page come from the
// slab, larger ones from the page allocator.
static hlist_head *nl_portid_hash_zalloc(size_t size) {
    if (size <= PAGE_SIZE)
        return (hlist_head *)kzalloc(size, GFP_ATOMIC);
    return (hlist_head *)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, nl_portid_hash_order(size));
}

// The size must be the one the table was allocated with, as it selects the matching allocator and
// page order.
static void nl_portid_hash_free(hlist_head *table, size_t size) {
    if (size <= PAGE_SIZE)
        kfree(table);
    else
        free_pages((unsigned long)table, nl_portid_hash_order(size));
}

// The socket bound to portid, with a reference.
static sock *netlink_lookup(net_namespace *net, int protocol, u32 portid) {
    // The reference is taken before the lock goes; otherwise the socket could be released between
    // the lookup and the hold. The caller gives it back with sock_put.
    read_guard g(&nl_table_lock);
    sock *sk = netlink_lookup_locked(net, protocol, portid);
    if (sk)
        sock_hold(sk);
    return sk;
}

// Puts a socket in its bucket. Every namespace's kernel socket of a
// protocol takes port 0, so they share a bucket: each goes behind those
// made before it, and the first namespace's, made at boot, is met first.
static void nl_portid_hash_add(hlist_head *head, netlink_socket_state *nlk) {
    hlist_node *last = head->first;
    // Ports other than 0 go to the front, and so does the first entry of an empty bucket.
    if (nlk->portid || !last) {
        hlist_add_head(&nlk->node, head);
        return;
    }
    while (last->next)
        last = last->next;
    // Linked by hand at the end: pprev has to point at the next field of the node before, because
    // hlist removal writes through it.
    nlk->node.next = nullptr;
    nlk->node.pprev = &last->next;
    last->next = &nlk->node;
}

// Rebuilds the hash with a new seed, twice the size when grow is set.
static int nl_portid_hash_rehash(nl_portid_hash *hash, int grow) {
    // The old mask is kept aside, since the walk over the old table and its release need the old
    // size after the hash has been switched over.
    u32 omask = hash->mask, mask = omask, shift = hash->shift;
    if (grow) {
        // At the size limit, as after a failed allocation below, 0 is returned and the old table
        // stays in use unchanged.
        if (++shift > hash->max_shift)
            return 0;
        // Keeps the mask one less than a power of two: 7 becomes 15, so 8 buckets become 16.
        mask = mask * 2 + 1;
    }
    hlist_head *table = nl_portid_hash_zalloc((mask + 1) * sizeof(*table));
    if (!table)
        return 0;
    hlist_head *otable = hash->table;
    // Table, mask, shift and seed must be in place before the loop, because nl_portid_hashfn picks
    // the new bucket from the hash itself.
    hash->table = table;
    hash->mask = mask;
    hash->shift = shift;
    u32 rnd;
    get_random_bytes(&rnd, sizeof(rnd));
    nl_portid_hash_seed(hash, rnd);
    for (u32 i = 0; i <= omask; i++) {
        netlink_socket_state *nlk;
        hlist_node *tmp;
        for (hlist_node *pos = otable[i].first; pos; pos = tmp) {
            // Read first, because adding the node to its new bucket overwrites its next pointer.
            tmp = pos->next;
            nlk = hlist_entry(pos, netlink_socket_state, node);
            // The port 0 sockets sit in one old bucket and are met in their order there; as each
            // is added at the end, that order survives the rehash.
            nl_portid_hash_add(nl_portid_hashfn(hash, nlk->portid), nlk);
        }
    }
    nl_portid_hash_free(otable, (omask + 1) * sizeof(*otable));
    // A table that does not grow is reseeded again only after ten minutes.
    hash->rehash_time = jiffies + 10 * 60 * HZ;
    return 1;
}

static int nl_portid_hash_dilute(nl_portid_hash *hash, int len) {
    // The mean chain length, rounded down: 15 sockets in 8 buckets give 1, 16 give 2, and from 2
    // on the table is grown. A chain longer than the mean leads to a new seed at the same size,
    // once rehash_time has passed.
    int avg = (int)(hash->entries >> hash->shift);
    if (unlikely(avg > 1) && nl_portid_hash_rehash(hash, 1))
        return 1;
    if (unlikely(len > avg) && time_after(jiffies, hash->rehash_time)) {
        nl_portid_hash_rehash(hash, 0);
        // Also returned when the reseed found no memory. For the caller, 1 means that the table
        // may have been replaced and its bucket pointer must be looked up again.
        return 1;
    }
    return 0;
}

extern "C" int netlink_hash_port(sock *sk, net_namespace *net, u32 portid) {
    // Binds sk to portid within net. The result is 0, -EADDRINUSE when another socket there has
    // the port, or -EBUSY when sk already has a port of its own.
    nl_portid_hash *hash = &nl_table[sk->ip_protocol].hash;
    netlink_table_grab();
    hlist_head *head = nl_portid_hashfn(hash, portid);
    int len = 0, err;
    netlink_socket_state *nlk;
    hlist_for_each_entry(nlk, head, node) {
        // Buckets mix the sockets of all namespaces, so the port alone does not show a clash.
        if (net_eq(sock_net(&nlk->sk), net) && nlk->portid == portid) {
            err = -EADDRINUSE;
            goto out;
        }
        len++;
    }
    err = -EBUSY;
    // Tested under the write lock, so of two threads binding the same socket one gets -EBUSY.
    // netlink_pick_port turns that into success.
    if (nlk_sk(sk)->portid)
        goto out;
    // The dilution may swap the table, which would leave head pointing into the freed one.
    if (len && nl_portid_hash_dilute(hash, len))
        head = nl_portid_hashfn(hash, portid);
    // Set before the insert, since nl_portid_hash_add places the socket by its port.
    nlk_sk(sk)->portid = portid;
    nl_portid_hash_add(head, nlk_sk(sk));
    hash->entries++;
    err = 0;
out:
    netlink_table_ungrab();
    return err;
}

static void netlink_unhash_port(sock *sk) {
    // Runs under the table write lock. The subscription count is left as it is, because
    // netlink_release still reads it afterwards.
    netlink_socket_state *nlk = nlk_sk(sk);
    if (!hlist_unhashed(&nlk->node)) {
        hlist_del_init(&nlk->node);
        nl_table[sk->ip_protocol].hash.entries--;
    }
    if (nlk->subscriptions)
        hlist_del_init(&nlk->mc_node);
}

// The next port to try when a process's own id is taken. It stays at or below -4097, so as an
// unsigned port it lies at the top of the range, from 0xffffefff down.
static s32 netlink_rover = -4097;

static int netlink_pick_port(socket *sock) {
    struct sock *sk = sock->sk;
    net_namespace *net = sock_net(sk);
    // The first choice is the process id. A second socket of the same process and protocol finds
    // it in use and gets a rover value.
    s32 portid = task_tgid_vnr(current);
    int err;
retry:
    cond_resched();
    {
        read_guard g(&nl_table_lock);
        if (netlink_lookup_locked(net, sk->ip_protocol, (u32)portid)) {
            // The rover counts down from -4097 and starts over above it.
            portid = netlink_rover;
            // Subtracted as unsigned, so that the lowest value wraps to the highest without signed
            // overflow; the test below then sends it back to -4097.
            netlink_rover = (s32)((u32)netlink_rover - 1);
            if (netlink_rover > -4097)
                netlink_rover = -4097;
            goto retry;
        }
    }
    // The lookup lock is gone by now and someone else may have taken the port, so
    // netlink_hash_port checks again under the write lock and a clash starts another round.
    err = netlink_hash_port(sk, net, (u32)portid);
    if (err == -EADDRINUSE)
        goto retry;
    // -EBUSY means another thread has bound this socket meanwhile. It has a port, which is what
    // the caller wanted.
    return err == -EBUSY ? 0 : err;
}

// Subscriptions.

static bool netlink_capable(const socket *sock, unsigned flag) {
    // The flags a protocol set through netlink_set_nonroot open the operation to everyone; without
    // them CAP_NET_ADMIN is needed.
    return (nl_table[sock->sk->ip_protocol].nl_nonroot & flag) || capable(CAP_NET_ADMIN);
}

// Rebuilds the masks that netlink_has_listeners reads, as the union of the groups on the multicast
// list: sockets with 0x1 and 0x6 give 0x7. Needs the table write lock, and must follow a change to
// the list or to a socket's groups.
static void netlink_update_listeners(sock *sk) {
    netlink_protocol_entry *tbl = &nl_table[sk->ip_protocol];
    netlink_listeners *l = tbl->listeners;
    if (!l)
        return;
    for (unsigned i = 0; i < BITS_TO_LONGS(tbl->groups); i++) {
        unsigned long mask = 0;
        netlink_socket_state *nlk;
        // A socket's bitmap can be shorter than the protocol's, as it is extended only when that
        // socket next subscribes.
        hlist_for_each_entry(nlk, &tbl->mc_list, mc_node)
            if (i < BITS_TO_LONGS(nlk->ngroups))
                mask |= nlk->groups[i];
        l->masks[i] = mask;
    }
}

// Keeps the rule that a socket is on the multicast list exactly while its count is not zero. Needs
// the table write lock; the group bits themselves are the caller's work.
static void netlink_update_subscriptions(sock *sk, unsigned subscriptions) {
    netlink_socket_state *nlk = nlk_sk(sk);
    if (nlk->subscriptions && !subscriptions)
        hlist_del_init(&nlk->mc_node);
    else if (!nlk->subscriptions && subscriptions)
        hlist_add_head(&nlk->mc_node, &nl_table[sk->ip_protocol].mc_list);
    nlk->subscriptions = subscriptions;
}

// Extends the socket's bitmap to the protocol's number of groups. It takes the table lock itself,
// so callers run it before their own netlink_table_grab. A protocol without a kernel socket gives
// -ENOENT.
static int netlink_realloc_groups(sock *sk) {
    netlink_socket_state *nlk = nlk_sk(sk);
    netlink_table_grab();
    int err = 0;
    unsigned groups = nl_table[sk->ip_protocol].groups;
    if (!nl_table[sk->ip_protocol].registered) {
        err = -ENOENT;
    } else if (nlk->ngroups < groups) {
        unsigned long *n = (unsigned long *)krealloc(nlk->groups, netlink_group_words(groups),
                                                     GFP_ATOMIC);
        if (!n) {
            err = -ENOMEM;
        } else {
            // Clears only the added bytes, so present subscriptions survive: going from 32 to 128
            // groups with 64-bit longs clears bytes 8 to 15.
            memset((u8 *)n + netlink_group_words(nlk->ngroups), 0,
                   netlink_group_words(groups) - netlink_group_words(nlk->ngroups));
            nlk->groups = n;
            nlk->ngroups = groups;
        }
    }
    netlink_table_ungrab();
    return err;
}

// Turns a mask into the number of its lowest group, counted from 1: 0x6 gives 2. Higher bits are
// ignored, and 0 stands for no group.
static unsigned netlink_first_group(u32 groups) { return groups ? (unsigned)__builtin_ctz(groups) + 1 : 0; }

// Socket calls.

static int __netlink_create(net_namespace *net, socket *sock, mutex *cb_mutex, int protocol) {
    sock->ops = &netlink_ops;
    struct sock *sk = sk_alloc(net, AF_NETLINK, GFP_KERNEL, &netlink_proto);
    if (!sk)
        return -ENOMEM;
    sock_init_data(sock, sk);
    netlink_socket_state *nlk = nlk_sk(sk);
    // With a mutex from the protocol, the dumps of all its sockets run one at a time; otherwise
    // the socket uses the mutex in its own record.
    if (cb_mutex) {
        nlk->cb_mutex = cb_mutex;
    } else {
        nlk->cb_mutex = &nlk->cb_def_mutex;
        __mutex_init(nlk->cb_mutex, "nlk->cb_mutex", nullptr);
    }
    init_waitqueue_head(&nlk->wait);
    INIT_HLIST_NODE(&nlk->node);
    INIT_HLIST_NODE(&nlk->mc_node);
    sk->on_free = netlink_sock_destruct;
    sk->ip_protocol = (u8)protocol;
    return 0;
}

extern "C" int netlink_family_create(net_namespace *net, socket *sock, int protocol) {
    sock->state = SS_UNCONNECTED;
    if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    if (protocol < 0 || protocol >= NETLINK_PROTOCOLS)
        return -EPROTONOSUPPORT;
    netlink_lock_table();
    if (!nl_table[protocol].registered) {
        // The user count must be dropped here. Loading a module can sleep, and a module that calls
        // netlink_kernel_create waits in netlink_table_grab for the count to reach zero.
        netlink_unlock_table();
        request_module("net-pf-%d-proto-%d", AF_NETLINK, protocol);
        netlink_lock_table();
    }
    // Copied while counted as a user, so that the mutex and the registration belong together. They
    // are read after the module load, which may have changed both.
    mutex *cb_mutex = nl_table[protocol].cb_mutex;
    bool registered = nl_table[protocol].registered;
    netlink_unlock_table();
    if (!registered)
        return -EPROTONOSUPPORT;
    int err = __netlink_create(net, sock, cb_mutex, protocol);
    if (err)
        return err;
    sock_prot_inuse_add(net, &netlink_proto, 1);
    return 0;
}

static int netlink_release(socket *sock) {
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    netlink_socket_state *nlk = nlk_sk(sk);
    // The socket leaves the hash and the multicast list first, so that no new lookup or broadcast
    // can reach it during the teardown.
    netlink_table_grab();
    netlink_unhash_port(sk);
    netlink_table_ungrab();

    {
        bh_write_guard g(&sk->sk_callback_lock);
        sk->file_socket = nullptr;
        // Must come before the wake-up below: netlink_attach_full tests this flag before it
        // sleeps, and a woken sender looks the port up again.
        sock_set_flag(sk, SOCK_DEAD);
        sk->waitq = nullptr;
    }
    sock->sk = nullptr;
    wake_up_interruptible_all(&nlk->wait);
    skb_queue_purge(&sk->tx_queue);

    // Tells the notifier chain that a unicast port is gone. Kernel sockets have port 0 and
    // therefore cause no notice.
    if (nlk->portid && !nlk->subscriptions) {
        netlink_release_notice n = { sock_net(sk), sk->ip_protocol, nlk->portid };
        atomic_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
    }
    module_put(nlk->module);

    netlink_table_grab();
    netlink_protocol_entry *tbl = &nl_table[sk->ip_protocol];
    if (netlink_is_kernel(sk)) {
        BUG_ON(tbl->registered == 0);
        // Counts the protocol's kernel sockets over the namespaces; the last one to go takes the
        // listener masks with it and leaves the protocol unregistered.
        if (--tbl->registered == 0) {
            kfree(tbl->listeners);
            tbl->listeners = nullptr;
            tbl->module = nullptr;
        }
    } else if (nlk->subscriptions) {
        // The socket is off the multicast list by now, so the rebuilt masks no longer include its
        // groups.
        netlink_update_listeners(sk);
    }
    netlink_table_ungrab();

    kfree(nlk->groups);
    nlk->groups = nullptr;
    sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
    // Packets in delivery may still hold references; netlink_sock_destruct runs when the last one
    // is dropped.
    sock_put(sk);
    return 0;
}

extern "C" void netlink_sock_destruct(sock *sk) {
    netlink_socket_state *nlk = nlk_sk(sk);
    // A dump that was never read to its end is still attached here. Its done callback runs so that
    // the dumper can give back what it holds, and the request packet is released.
    if (nlk->cb) {
        if (nlk->cb->done)
            nlk->cb->done(nlk->cb);
        netlink_destroy_callback(nlk->cb);
        nlk->cb = nullptr;
    }
    skb_queue_purge(&sk->rx_queue);
    if (!sock_flag(sk, SOCK_DEAD))
        printk(KERN_ERR "Freeing alive netlink socket %p\n", sk);
}

static int netlink_bind(socket *sock, sockaddr *addr, int addr_len) {
    struct sock *sk = sock->sk;
    netlink_socket_state *nlk = nlk_sk(sk);
    sockaddr_nl *nladdr = (sockaddr_nl *)addr;
    if (addr_len < (int)sizeof(sockaddr_nl) || nladdr->nl_family != AF_NETLINK)
        return -EINVAL;
    int err;
    // Permission and bitmap are settled before the port is taken, so a refusal here leaves the
    // socket unbound.
    if (nladdr->nl_groups) {
        if (!netlink_capable(sock, NL_NONROOT_RECV))
            return -EPERM;
        err = netlink_realloc_groups(sk);
        if (err)
            return err;
    }
    // A bound socket may bind again to change its groups, but only under the port it already has.
    if (nlk->portid) {
        if (nladdr->nl_pid != nlk->portid)
            return -EINVAL;
    } else {
        err = nladdr->nl_pid ? netlink_hash_port(sk, sock_net(sk), nladdr->nl_pid)
                             : netlink_pick_port(sock);
        if (err)
            return err;
    }
    // Nothing to join and nothing to leave. Past this point the bitmap exists: it was either
    // allocated above or there before.
    if (!nladdr->nl_groups && (!nlk->groups || !(u32)nlk->groups[0]))
        return 0;
    netlink_table_grab();
    unsigned old = nlk->groups ? (unsigned)__builtin_popcount((u32)nlk->groups[0]) : 0;
    // The mask replaces the first 32 groups, so their old number is taken out and the new one
    // added: with 3 subscriptions, 2 of them in the low word, a mask of 0x7 gives 3 + 3 - 2 = 4.
    netlink_update_subscriptions(sk, nlk->subscriptions +
                                         (unsigned)__builtin_popcount(nladdr->nl_groups) - old);
    // Groups above 32, joined through the socket option, keep their bits.
    nlk->groups[0] = (nlk->groups[0] & ~0xffffffffUL) | nladdr->nl_groups;
    netlink_update_listeners(sk);
    netlink_table_ungrab();
    return 0;
}

static int netlink_connect(socket *sock, sockaddr *addr, int alen, int flags) {
    struct sock *sk = sock->sk;
    netlink_socket_state *nlk = nlk_sk(sk);
    sockaddr_nl *nladdr = (sockaddr_nl *)addr;
    if (alen < (int)sizeof(addr->sa_family))
        return -EINVAL;
    // Connecting to AF_UNSPEC removes the default destination; the port stays bound.
    if (addr->sa_family == AF_UNSPEC) {
        sk->sk_state = NETLINK_UNCONNECTED;
        nlk->dst_portid = 0;
        nlk->dst_group = 0;
        return 0;
    }
    if (addr->sa_family != AF_NETLINK || alen < (int)sizeof(sockaddr_nl))
        return -EINVAL;
    if (nladdr->nl_groups && !netlink_capable(sock, NL_NONROOT_SEND))
        return -EPERM;
    int err = 0;
    // The sender needs a port of its own, so an unbound socket is given one here.
    if (!nlk->portid)
        err = netlink_pick_port(sock);
    if (!err) {
        sk->sk_state = NETLINK_CONNECTED;
        nlk->dst_portid = nladdr->nl_pid;
        // A connection keeps a single group, the lowest of the mask.
        nlk->dst_group = netlink_first_group(nladdr->nl_groups);
    }
    return err;
}

static int netlink_getname(socket *sock, sockaddr *addr, int *addr_len, int peer) {
    netlink_socket_state *nlk = nlk_sk(sock->sk);
    sockaddr_nl *nladdr = (sockaddr_nl *)addr;
    nladdr->nl_family = AF_NETLINK;
    nladdr->nl_pad = 0;
    *addr_len = sizeof(*nladdr);
    if (peer) {
        nladdr->nl_pid = nlk->dst_portid;
        // Turns the group number back into a mask: group 3 gives 0x4. netlink_first_group yields
        // at most 32, so the shift stays within the word.
        nladdr->nl_groups = nlk->dst_group ? 1u << (nlk->dst_group - 1) : 0;
    } else {
        nladdr->nl_pid = nlk->portid;
        nladdr->nl_groups = nlk->groups ? (u32)nlk->groups[0] : 0;
    }
    return 0;
}

// Sender records.

// sock_rfree in line, its lowering without barriers as the raise has none.
// A packet with the sender records is charged only to netlink sockets,
// and netlink_proto accounts no pages: no forward allocation to give back.
static __always_inline void netlink_rfree(skbuff *skb) {
    sock *sk = skb->owner_sock;
    __atomic_fetch_sub(&sk->rmem_charged.counter, (int)skb->mem_charge, __ATOMIC_RELAXED);
}

// The last drops free through keeping calls, so the hook needs no frame.
extern "C" void netlink_skb_release_creds(skbuff *skb) {
    netlink_skb_cb *cb = NETLINK_CB(skb);
    pid *p = cb->creds_pid;
    cred *c = const_cast<cred *>(cb->creds);
    // The pointers are cleared before the references are dropped, so the packet does not name
    // records it no longer holds.
    cb->creds_pid = nullptr;
    cb->creds = nullptr;
    if (p && unlikely(netlink_ref_drop(&p->ref_count)))
        keeping_call(pid_free_last, p);
    if (c && unlikely(netlink_ref_drop(&c->usage)))
        keeping_call(__put_cred, c);
    if (skb->owner_sock)
        netlink_rfree(skb);
}

// A packet with the kernel's records holds no references on them: only
// its charge goes.
extern "C" void netlink_skb_release_kernel(skbuff *skb) {
    if (skb->owner_sock)
        netlink_rfree(skb);
}

extern "C" void netlink_stamp_kernel_creds(skbuff *skb) { __netlink_stamp_kernel_creds(skb); }
EXPORT_KSYM(netlink_stamp_kernel_creds);

static void netlink_skb_charge_to(skbuff *skb, sock *sk) {
    // An earlier charge is taken back first; otherwise the packet would count against two sockets,
    // and only the later one would be credited when it is freed.
    netlink_skb_uncharge(skb);
    netlink_skb_set_owner(skb, sk);
}

extern "C" skbuff *netlink_skb_clone(skbuff *skb, gfp_t allocation) {
    skbuff *n = skb_clone(skb, allocation);
    if (!n)
        return nullptr;
    netlink_skb_cb *cb = NETLINK_CB(n);
    // The clone carries copies of the two pointers but no references, so it takes its own and gets
    // the hook that drops them. With both empty it has nothing to hold.
    if (cb->creds_pid || cb->creds) {
        get_pid(cb->creds_pid);
        if (cb->creds)
            get_cred(cb->creds);
        n->release_hook = netlink_skb_release_creds;
    }
    return n;
}
EXPORT_KSYM(netlink_skb_clone);

// A packet about to be delivered, its charge removed; when at least half
// its memory is unused tail room, its data area is cut to size (a shared
// packet is cloned first). A failure keeps the packet as it was.
extern "C" __noinline skbuff *netlink_trim_tail(skbuff *skb, unsigned delta, gfp_t allocation) {
    // The other holders still use the data area, so only a clone may be cut. The reference passed
    // in moves to the clone, or stays with the original when cloning fails.
    if (skb_shared(skb)) {
        skbuff *n = netlink_skb_clone(skb, allocation);
        if (!n)
            return skb;
        kfree_skb(skb);
        skb = n;
    }
    // The charge falls by the size the area really lost, which is measured, since the new area
    // need not be exactly delta bytes smaller.
    unsigned before = (unsigned)(skb->end - skb->head);
    if (!pskb_expand_head(skb, 0, -(int)delta, allocation))
        skb->mem_charge -= before - (unsigned)(skb->end - skb->head);
    return skb;
}

// Unicast.

static void netlink_overrun(sock *sk) {
    netlink_socket_state *nlk = nlk_sk(sk);
    // A receiver gets ENOBUFS once per congestion: the bit is already set at the next overrun, and
    // netlink_rcv_wake clears it after the queue has been emptied. With NETLINK_RECV_NO_ENOBUFS no
    // error is raised, but the drop is still counted.
    if (!(nlk->flags & NETLINK_RECV_NO_ENOBUFS)) {
        if (!test_and_set_bit(NETLINK_CONGESTED, &nlk->state)) {
            sk->pending_err = ENOBUFS;
            sk->on_error(sk);
        }
    }
    atomic_inc(&sk->drops);
}

// The receiver is full: 1 after a wait, look the receiver up again; else
// an error (skb and the reference on sk are gone). A negative *timeo is
// made the send timeout first.
static int netlink_attach_full(sock *sk, skbuff *skb, long *timeo, sock *ssk, int nonblock) {
    netlink_socket_state *nlk = nlk_sk(sk);
    if (*timeo < 0)
        *timeo = sock_sndtimeo(ssk, nonblock);
    if (!*timeo) {
        // A user sender learns of the failure from -EAGAIN. For a kernel sender the loss is
        // recorded at the receiver instead.
        if (!ssk || netlink_is_kernel(ssk))
            netlink_overrun(sk);
        sock_put(sk);
        kfree_skb(skb);
        return -EAGAIN;
    }
    wait_queue_t wait;
    init_waitqueue_entry(&wait, current);
    __set_current_state(TASK_INTERRUPTIBLE);
    // Queued before the room is tested again, so that a reader who makes room in between finds
    // this task and wakes it. A closed receiver is not waited for.
    add_wait_queue(&nlk->wait, &wait);
    if (netlink_rcv_full(sk) && !sock_flag(sk, SOCK_DEAD))
        *timeo = schedule_timeout(*timeo);
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&nlk->wait, &wait);
    // The receiver may be closed during the sleep, so its reference is given up and the caller
    // looks the port up afresh.
    sock_put(sk);
    // The packet is freed on a signal, and the error depends on the time left.
    if (signal_pending(current)) {
        kfree_skb(skb);
        return sock_intr_errno(*timeo);
    }
    return 1;
}

// The receiver was full: waits for room and tries again until the packet
// is queued or refused. The send timeout is made at the first wait.
extern "C" __noinline int netlink_unicast_wait(sock *ssk, skbuff *skb, u32 portid, int nonblock,
                                               sock *full) {
    // Kept across the rounds, so that repeated waits share one send timeout. The negative start
    // makes netlink_attach_full read that timeout the first time.
    long timeo = -1;
    for (;;) {
        int err = netlink_attach_full(full, skb, &timeo, ssk, nonblock);
        if (err != 1)
            return err;
        // Cleared before the try: if it is still null afterwards, the receiver was not full and
        // err is the final result. Otherwise it holds a referenced receiver, which the next
        // netlink_attach_full gives back.
        full = nullptr;
        err = netlink_unicast_try(ssk, skb, portid, &full);
        if (!full)
            return err;
    }
}

extern "C" int netlink_unicast(sock *ssk, skbuff *skb, u32 portid, int nonblock) {
    return netlink_unicast_in_line(ssk, skb, portid, nonblock);
}
EXPORT_KSYM(netlink_unicast);

extern "C" int netlink_has_listeners(sock *sk, unsigned group) {
    BUG_ON(!netlink_is_kernel(sk));
    // Runs without the table lock. The read section keeps the masks in place while
    // netlink_resize_groups replaces them, as that frees the old ones only after a grace period.
    rcu_read_lock();
    netlink_protocol_entry *tbl = &nl_table[sk->ip_protocol];
    netlink_listeners *l = READ_ONCE(tbl->listeners);
    int res = 0;
    // The subtraction is unsigned: group 0 becomes the largest value and fails the comparison.
    if (l && group - 1 < tbl->groups)
        res = test_bit(group - 1, l->masks);
    rcu_read_unlock();
    return res;
}
EXPORT_KSYM(netlink_has_listeners);

// Broadcast.

struct netlink_broadcast_data {
    // The state of one broadcast, carried from receiver to receiver. The fields down to group and
    // the allocation flags are fixed by the caller; the others collect the outcome.
    sock *exclude_sk;
    net_namespace *net;
    u32 portid;
    u32 group;
    // Set once no copy could be made. The remaining subscribers are then marked as overrun without
    // another attempt.
    int failure;
    // Set when a receiver that asked for NETLINK_BROADCAST_SEND_ERROR missed the packet; it makes
    // the whole broadcast return -ENOBUFS.
    int delivery_failure;
    int congested;
    int delivered;
    gfp_t allocation;
    // skb is the original. skb2 is the copy ready for the next receiver; a delivery hands it over,
    // while a refusal for lack of room leaves it for the next one.
    skbuff *skb, *skb2;
    // A nonzero result skips this receiver.
    int (*filter)(sock *dsk, skbuff *skb, void *data);
    void *filter_data;
};

// Group 0 wraps and fails the comparison. A socket without a bitmap has ngroups 0, so the bitmap
// is not touched then.
static bool netlink_subscribed(const netlink_socket_state *nlk, u32 group) {
    return group - 1 < nlk->ngroups && test_bit(group - 1, nlk->groups);
}

// 1 when the receiver is now over its buffer.
static int netlink_broadcast_deliver(sock *sk, skbuff *skb) {
    netlink_socket_state *nlk = nlk_sk(sk);
    // The limit is tested before the packet is added, so one packet may go past it: with a limit
    // of 1000 and 900 charged, a packet of 300 is accepted and the result is 1. On -1 the packet
    // still belongs to the caller.
    if (atomic_read(&sk->rmem_charged) <= sk->rcvbuf_limit &&
        !test_bit(NETLINK_CONGESTED, &nlk->state)) {
        // Charged before it is queued, because a reader may take it off and free it at once.
        netlink_skb_charge_to(skb, sk);
        skb_queue_tail(&sk->rx_queue, skb);
        sk->on_data(sk, (int)skb->len);
        return atomic_read(&sk->rmem_charged) > sk->rcvbuf_limit;
    }
    return -1;
}

static void do_one_broadcast(sock *sk, netlink_broadcast_data *p) {
    netlink_socket_state *nlk = nlk_sk(sk);
    // Leaves out the sending socket, the port named by the caller, other namespaces and sockets
    // outside the group.
    if (p->exclude_sk == sk || nlk->portid == p->portid || !net_eq(sock_net(sk), p->net) ||
        !netlink_subscribed(nlk, p->group))
        return;
    if (p->failure) {
        netlink_overrun(sk);
        return;
    }
    sock_hold(sk);
    if (!p->skb2) {
        // While others hold the packet a clone is made; otherwise the packet itself goes out with
        // one more reference. That reference makes it shared, so the next receiver gets a clone
        // for as long as the first one keeps it.
        if (skb_shared(p->skb)) {
            p->skb2 = netlink_skb_clone(p->skb, p->allocation);
        } else {
            p->skb2 = skb_get(p->skb);
            netlink_skb_uncharge(p->skb2);
        }
    }
    int val;
    if (!p->skb2) {
        netlink_overrun(sk);
        p->failure = 1;
        if (nlk->flags & NETLINK_BROADCAST_SEND_ERROR)
            p->delivery_failure = 1;
    } else if (p->filter && p->filter(sk, p->skb2, p->filter_data)) {
        // A copy that was filtered out is dropped, and the next receiver starts from the original
        // again.
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
    } else if (netlink_filtered(sk, p->skb2)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
    } else if ((val = netlink_broadcast_deliver(sk, p->skb2)) < 0) {
        // Here skb2 is kept on purpose: it was not queued and can be offered to the next
        // subscriber.
        netlink_overrun(sk);
        if (nlk->flags & NETLINK_BROADCAST_SEND_ERROR)
            p->delivery_failure = 1;
    } else {
        p->congested |= val;
        p->delivered = 1;
        p->skb2 = nullptr;
    }
    sock_put(sk);
}

extern "C" int netlink_broadcast_filtered(sock *ssk, skbuff *skb, u32 portid, u32 group,
                                          gfp_t allocation,
                                          int (*filter)(sock *dsk, skbuff *skb, void *data),
                                          void *filter_data) {
    // Cut once before the walk, so that the copies share the smaller data area.
    skb = netlink_trim(skb, allocation);
    netlink_broadcast_data info = {};
    info.exclude_sk = ssk;
    info.net = sock_net(ssk);
    info.portid = portid;
    info.group = group;
    info.allocation = allocation;
    info.skb = skb;
    info.filter = filter;
    info.filter_data = filter_data;

    // Counted as a user instead of holding the lock, since cloning may sleep when allocation
    // allows it. Writers wait, so the list does not change during the walk.
    netlink_lock_table();
    netlink_socket_state *nlk;
    hlist_for_each_entry(nlk, &nl_table[ssk->ip_protocol].mc_list, mc_node)
        do_one_broadcast(&nlk->sk, &info);
    // Drops the caller's reference; the broadcast consumes the packet whatever the result.
    kfree_skb(skb);
    netlink_unlock_table();
    // The copy left over when the last receivers had no room for it, or null.
    kfree_skb(info.skb2);

    if (info.delivery_failure)
        return -ENOBUFS;
    if (info.delivered) {
        // A receiver went over its buffer. If the caller may sleep and is not a real-time task, it
        // gives up the processor so that readers can empty their queues.
        if (info.congested && (allocation & __GFP_WAIT) && !rt_task(current))
            yield();
        return 0;
    }
    // Nobody took the packet, and nobody who asked to have losses reported missed it.
    return -ESRCH;
}
EXPORT_KSYM(netlink_broadcast_filtered);

extern "C" int netlink_broadcast(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation) {
    return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}
EXPORT_KSYM(netlink_broadcast);

extern "C" void netlink_set_err(sock *ssk, u32 portid, u32 group, int code) {
    // The list is walked under the lock itself, so the on_error callbacks run with it held and
    // must not sleep.
    read_guard g(&nl_table_lock);
    netlink_socket_state *nlk;
    hlist_for_each_entry(nlk, &nl_table[ssk->ip_protocol].mc_list, mc_node) {
        sock *sk = &nlk->sk;
        if (sk == ssk || !net_eq(sock_net(sk), sock_net(ssk)) || nlk->portid == portid ||
            !netlink_subscribed(nlk, group))
            continue;
        // code is a negative error number: -ENOBUFS is stored as ENOBUFS.
        sk->pending_err = -code;
        sk->on_error(sk);
    }
}
EXPORT_KSYM(netlink_set_err);

extern "C" int nlmsg_notify(sock *sk, skbuff *skb, u32 portid, unsigned group, int report,
                            gfp_t flags) {
    int err = 0;
    if (group) {
        // The requester gets its own copy by unicast below, so the broadcast leaves its port out.
        int exclude = report ? (int)portid : 0;
        // The broadcast and the unicast each consume a reference.
        if (report)
            atomic_inc(&skb->refs);
        NETLINK_CB(skb)->dst_group = group;
        err = netlink_broadcast(sk, skb, (u32)exclude, group, flags);
        if (err > 0)
            err = 0;
    }
    if (report) {
        int err2 = netlink_unicast(sk, skb, portid, MSG_DONTWAIT);
        // A broadcast without receivers does not count as an error when a report was asked for:
        // the unicast decides then. Other broadcast errors win over it.
        if (!err || err == -ESRCH)
            err = err2 > 0 ? 0 : err2;
    }
    return err;
}
EXPORT_KSYM(nlmsg_notify);

extern "C" skbuff *nlmsg_new(size_t payload, gfp_t flags) { return __nlmsg_new(payload, flags); }
EXPORT_KSYM(nlmsg_new);

// Send and receive.

// References on the caller's process and credentials: one more of
// references the caller holds, so the counts need no order.
static __always_inline void netlink_scm_caller(scm_record *scm) {
    scm->pid = task_tgid(current);
    if (scm->pid)
        __atomic_fetch_add(&scm->pid->ref_count.counter, 1, __ATOMIC_RELAXED);
    scm->cred = current_cred();
    __atomic_fetch_add(&const_cast<cred *>(scm->cred)->usage.counter, 1, __ATOMIC_RELAXED);
}

// A message's one vector copied in or out in line, without the vector's
// advance past it: nothing reads the vector again in the call.
static __always_inline int netlink_copy_from_iov(u8 *kdata, iovec *iov, int len) {
    // The general copy takes over when the first vector is too short for the message, or the
    // length is not positive.
    if (unlikely(iov->iov_len < (size_t)len || len <= 0))
        return memcpy_fromiovec(kdata, iov, len);
    return copy_from_user(kdata, iov->iov_base, (unsigned long)len) ? -EFAULT : 0;
}

static __always_inline int netlink_copy_to_iov(iovec *iov, const u8 *kdata, int len) {
    if (unlikely(iov->iov_len < (size_t)len || len <= 0))
        return memcpy_toiovec(iov, kdata, len) ? -EFAULT : 0;
    return copy_to_user(iov->iov_base, kdata, (unsigned long)len) ? -EFAULT : 0;
}

static int netlink_sendmsg(kiocb *kiocb, socket *sock, msghdr *msg, size_t len) {
    struct sock *sk = sock->sk;
    netlink_socket_state *nlk = nlk_sk(sk);
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;

    // The sender records: the caller's, or those its control data names.
    // No control data: nothing for the control-message code to do, and the
    // packet takes its references on the caller's once it is made. Kept
    // apart from the record, so that they stay in registers.
    pid *spid = nullptr;
    const cred *scred = nullptr;
    int err = 0;
    if (msg->msg_controllen) {
        scm_record scm;
        netlink_scm_caller(&scm);
        scm.fp = nullptr;
        scm.creds = {};
        err = __scm_send(sock, msg, &scm);
        // The process and credentials references outlive this call; they are copied out next, also
        // after a failure, so that the exit path can drop them.
        __scm_destroy(&scm);
        spid = scm.pid;
        scred = scm.cred;
    }
    u32 dst_portid, dst_group;
    skbuff *skb;
    if (err < 0)
        goto out;

    if (msg->msg_namelen) {
        sockaddr_nl *addr = (sockaddr_nl *)msg->msg_name;
        err = -EINVAL;
        if (msg->msg_namelen < (int)sizeof(*addr) || addr->nl_family != AF_NETLINK)
            goto out;
        dst_portid = addr->nl_pid;
        dst_group = netlink_first_group(addr->nl_groups);
        err = -EPERM;
        if (dst_group && !netlink_capable(sock, NL_NONROOT_SEND))
            goto out;
    } else {
        // Without an address the message goes where netlink_connect pointed, or to port 0 if it
        // was not called.
        dst_portid = nlk->dst_portid;
        dst_group = nlk->dst_group;
    }
    // Receivers answer to the sender's port, so an unbound socket gets one before its first
    // message.
    if (!nlk->portid) {
        err = netlink_pick_port(sock);
        if (err)
            goto out;
    }
    err = -EMSGSIZE;
    if (len > (size_t)sk->sndbuf_limit - 32)
        goto out;
    err = -ENOBUFS;
    skb = alloc_skb((unsigned)len, GFP_KERNEL);
    if (!skb)
        goto out;
    {
        netlink_skb_cb *cb = NETLINK_CB(skb);
        cb->portid = nlk->portid;
        cb->dst_group = dst_group;
        cb->loginuid = 0xffffffffu;
        cb->sessionid = 0xffffffffu;
        cb->sid = 0;
        // The packet takes over the references of the sender records.
        if (!scred) {
            scm_record scm;
            netlink_scm_caller(&scm);
            spid = scm.pid;
            scred = scm.cred;
        }
        // Ownership moves here: the locals are cleared so that the exit path does not drop the
        // references a second time.
        cb->creds_pid = spid;
        cb->creds = scred;
        spid = nullptr;
        scred = nullptr;
        // Set before the copy from user space, so that freeing the packet after a failed copy
        // gives the references back too.
        skb->release_hook = netlink_skb_release_creds;
        if (netlink_copy_from_iov(skb_put(skb, (unsigned)len), msg->msg_iov, (int)len)) {
            kfree_skb(skb);
            err = -EFAULT;
            goto out;
        }
        cb->eff_cap = current_cred()->cap_effective;
    }
    if (dst_group) {
        // The broadcast consumes one reference and the unicast below the other. The destination
        // port is left out of the broadcast, as the unicast serves it, and the broadcast's result
        // is ignored.
        atomic_inc(&skb->refs);
        netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
    }
    err = netlink_unicast_in_line(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
out:
    // Handed over to the packet unless the send failed before it.
    if (spid)
        put_pid(spid);
    if (scred)
        put_cred(scred);
    return err;
}

static void netlink_rcv_wake(sock *sk) {
    netlink_socket_state *nlk = nlk_sk(sk);
    // Cleared only when set and the queue is empty: most reads find it
    // clear.
    if (unlikely(test_bit(NETLINK_CONGESTED, &nlk->state))) {
        // The congestion lasts until the queue is empty: broadcasts go on being refused and
        // waiting senders are not woken while packets remain.
        if (!skb_queue_empty(&sk->rx_queue))
            return;
        clear_bit(NETLINK_CONGESTED, &nlk->state);
    }
    // One processor: a sender about to sleep for room is on the queue
    // before it tests the room again.
    if (waitqueue_active(&nlk->wait))
        wake_up_interruptible(&nlk->wait);
}

// The first queued packet unlinked when no error is pending and the read
// does not peek; else none, and the datagram receive takes over (errors,
// peeks, waits).
static __always_inline skbuff *netlink_take_queued(sock *sk, int flags) {
    // A pending error has to be reported before the queued data, which is left to
    // skb_recv_datagram.
    if ((flags & MSG_PEEK) || READ_ONCE(sk->pending_err))
        return nullptr;
    irq_spin_guard g(&sk->rx_queue.lock);
    return __skb_dequeue(&sk->rx_queue);
}

static int netlink_recvmsg(kiocb *kiocb, socket *sock, msghdr *msg, size_t len, int flags) {
    struct sock *sk = sock->sk;
    netlink_socket_state *nlk = nlk_sk(sk);
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    int err;
    skbuff *skb = netlink_take_queued(sk, flags);
    if (!skb) {
        // Its own error word: err stays in a register.
        int rerr;
        skb = skb_recv_datagram(sk, (unsigned)flags, flags & MSG_DONTWAIT, &rerr);
        if (!skb) {
            err = rerr;
            goto out;
        }
    }
    {
        size_t copied = skb->len;
        // The rest of a packet that does not fit is lost. For 300 bytes read into 100 the call
        // returns 100, or 300 when the caller passed MSG_TRUNC.
        if (len < copied) {
            msg->msg_flags |= MSG_TRUNC;
            copied = len;
        }
        err = likely(!skb_is_nonlinear(skb))
              ? netlink_copy_to_iov(msg->msg_iov, skb->data, (int)copied)
              : skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
        netlink_skb_cb *cb = NETLINK_CB(skb);
        if (msg->msg_name) {
            sockaddr_nl *addr = (sockaddr_nl *)msg->msg_name;
            addr->nl_family = AF_NETLINK;
            addr->nl_pad = 0;
            addr->nl_pid = cb->portid;
            addr->nl_groups = cb->dst_group ? 1u << (cb->dst_group - 1) : 0;
            msg->msg_namelen = sizeof(*addr);
        }
        if (nlk->flags & NETLINK_RECV_PKTINFO) {
            // Gives the number of the group, where nl_groups above gives a mask.
            nl_pktinfo info = { cb->dst_group };
            put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(info), &info);
        }
        if (!err && test_bit(SOCK_PASSCRED, &sock->flags)) {
            // A packet without sender records is the kernel's.
            ucred uc;
            if (cb->creds_pid || cb->creds)
                cred_to_ucred(cb->creds_pid, cb->creds, &uc);
            else
                cred_to_ucred(&init_struct_pid, &init_cred, &uc);
            put_cmsg(msg, SOL_SOCKET, SCM_IDENTITY, sizeof(uc), &uc);
        }
        if (!err)
            err = (flags & MSG_TRUNC) ? (int)skb->len : (int)copied;
    }
    // skb_free_datagram without its memory reclaim: netlink_proto
    // accounts no pages.
    consume_skb(skb);
    // Moves a running dump forward: once at most half the receive buffer is charged, the next part
    // is made. It comes after the packet is freed, since that lowers the charge, and so the reader
    // sets the pace.
    if (nlk->cb && atomic_read(&sk->rmem_charged) <= sk->rcvbuf_limit / 2)
        netlink_dump(sk);
out:
    // Also reached when the receive failed.
    netlink_rcv_wake(sk);
    return err;
}

// Options.

static void netlink_flag_set(netlink_socket_state *nlk, u32 flag, unsigned on) {
    if (on)
        nlk->flags |= flag;
    else
        nlk->flags &= ~flag;
}

static int netlink_setsockopt(socket *sock, int level, int optname, char *optval, unsigned optlen) {
    struct sock *sk = sock->sk;
    netlink_socket_state *nlk = nlk_sk(sk);
    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    unsigned val = 0;
    // A value shorter than an int is not read, and the option is handled as if it were 0.
    if (optlen >= sizeof(int) && get_user(val, (unsigned *)optval))
        return -EFAULT;
    switch (optname) {
    case NETLINK_PKTINFO:
        netlink_flag_set(nlk, NETLINK_RECV_PKTINFO, val);
        return 0;
    case NETLINK_ADD_MEMBERSHIP:
    case NETLINK_DROP_MEMBERSHIP: {
        if (!netlink_capable(sock, NL_NONROOT_RECV))
            return -EPERM;
        // Called before the table is grabbed, because it takes the same lock. Afterwards the
        // bitmap covers the protocol's groups.
        int err = netlink_realloc_groups(sk);
        if (err)
            return err;
        if (!val || val - 1 >= nlk->ngroups)
            return -EINVAL;
        netlink_table_grab();
        // The old bit is taken into account so that joining twice counts once: on and was are both
        // 1 and the sum stays. Leaving a joined group adds 0 - 1, which as unsigned arithmetic
        // lowers the count by one.
        bool was = test_bit(val - 1, nlk->groups);
        bool on = optname == NETLINK_ADD_MEMBERSHIP;
        if (on)
            set_bit(val - 1, nlk->groups);
        else
            clear_bit(val - 1, nlk->groups);
        netlink_update_subscriptions(sk, nlk->subscriptions + (int)on - (int)was);
        netlink_update_listeners(sk);
        netlink_table_ungrab();
        return 0;
    }
    case NETLINK_BROADCAST_ERROR:
        netlink_flag_set(nlk, NETLINK_BROADCAST_SEND_ERROR, val);
        return 0;
    case NETLINK_NO_ENOBUFS:
        netlink_flag_set(nlk, NETLINK_RECV_NO_ENOBUFS, val);
        // With the option on, congestion is no longer recorded, so a mark left from before is
        // removed and waiting senders get another try.
        if (val) {
            clear_bit(NETLINK_CONGESTED, &nlk->state);
            wake_up_interruptible(&nlk->wait);
        }
        return 0;
    }
    return -ENOPROTOOPT;
}

static int netlink_getsockopt(socket *sock, int level, int optname, char *optval, int *optlen) {
    netlink_socket_state *nlk = nlk_sk(sock->sk);
    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    unsigned bit;
    switch (optname) {
    case NETLINK_PKTINFO:
        bit = NETLINK_RECV_PKTINFO;
        break;
    case NETLINK_BROADCAST_ERROR:
        bit = NETLINK_BROADCAST_SEND_ERROR;
        break;
    case NETLINK_NO_ENOBUFS:
        bit = NETLINK_RECV_NO_ENOBUFS;
        break;
    default:
        return -ENOPROTOOPT;
    }
    // The option is always a whole int; a smaller buffer is refused, not filled in part.
    if (len < (int)sizeof(int))
        return -EINVAL;
    int val = (nlk->flags & bit) ? 1 : 0;
    if (put_user((int)sizeof(int), optlen) || copy_to_user(optval, &val, sizeof(val)))
        return -EFAULT;
    return 0;
}

// Operations that make no sense for this family go to the sock_no_ handlers, and poll uses the
// generic datagram one.
const proto_socket_ops netlink_ops = {
    .family = AF_NETLINK,
    .release = netlink_release,
    .bind = netlink_bind,
    .connect = netlink_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = netlink_getname,
    .poll = datagram_poll,
    .ioctl = sock_no_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = netlink_setsockopt,
    .getsockopt = netlink_getsockopt,
    .sendmsg = netlink_sendmsg,
    .recvmsg = netlink_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};

// Kernel sockets.

static void netlink_data_ready(sock *sk, int len) { BUG(); }

extern "C" sock *netlink_kernel_create(net_namespace *net, int protocol, unsigned groups,
                                       void (*input)(skbuff *skb), mutex *cb_mutex,
                                       module *owner) {
    BUG_ON(!nl_table);
    if (protocol < 0 || protocol >= NETLINK_PROTOCOLS)
        return nullptr;
    socket *sock;
    if (sock_create_lite(AF_NETLINK, SOCK_DGRAM, protocol, &sock))
        return nullptr;
    // Made in the initial namespace, then moved without a reference, so a
    // namespace's own kernel sockets do not keep it alive.
    if (__netlink_create(&init_net, sock, cb_mutex, protocol) < 0) {
        sock_release(sock);
        return nullptr;
    }
    struct sock *sk = sock->sk;
    netns_put(sk->netns);
    sk->netns = net;
    // netlink_bind takes a mask of 32 groups, so a protocol has at least that many.
    if (groups < 32)
        groups = 32;
    netlink_listeners *listeners =
        (netlink_listeners *)kzalloc(sizeof(*listeners) + netlink_group_words(groups), GFP_KERNEL);
    if (!listeners) {
        netlink_kernel_release(sk);
        return nullptr;
    }
    // Input for a kernel socket goes to its netlink_rcv function; a packet put on its receive
    // queue is a bug and stops here.
    sk->on_data = netlink_data_ready;
    netlink_socket_state *nlk = nlk_sk(sk);
    nlk->netlink_rcv = input;
    // Kernel sockets take port 0. This comes after the switch of namespace, because a clash is
    // judged by the namespace stored in the hashed sockets.
    if (netlink_hash_port(sk, net, 0)) {
        kfree(listeners);
        netlink_kernel_release(sk);
        return nullptr;
    }
    // Set only after the last failure exit: netlink_release lowers the protocol's registered count
    // for a socket with this flag, and that count is raised just below.
    nlk->flags |= NETLINK_KERNEL_SOCKET;

    netlink_table_grab();
    netlink_protocol_entry *tbl = &nl_table[protocol];
    // The first kernel socket of a protocol fixes its groups, mutex and module. Those for further
    // namespaces only raise the count, and their own masks are freed.
    if (!tbl->registered) {
        tbl->groups = groups;
        tbl->listeners = listeners;
        tbl->cb_mutex = cb_mutex;
        tbl->module = owner;
        tbl->registered = 1;
    } else {
        kfree(listeners);
        tbl->registered++;
    }
    netlink_table_ungrab();
    return sk;
}
EXPORT_KSYM(netlink_kernel_create);

// As sk_release_kernel, but the record holds no reference on its
// namespace to give back: it only gets one on the initial namespace for
// the free.
extern "C" void netlink_kernel_release(sock *sk) {
    // Covers a socket that was never made or has already been detached.
    if (!sk || !sk->file_socket)
        return;
    // Keeps the record past the reference that netlink_release drops. The namespace is switched
    // only after that, since the release still uses the old one for its counts.
    sock_hold(sk);
    sock_release(sk->file_socket);
    sk->netns = get_net(&init_net);
    sock_put(sk);
}
EXPORT_KSYM(netlink_kernel_release);

static void netlink_free_listeners_rcu(rcu_head *head) {
    kfree(container_of(head, netlink_listeners, rcu));
}

extern "C" int netlink_resize_groups(sock *sk, unsigned groups) {
    netlink_table_grab();
    netlink_protocol_entry *tbl = &nl_table[sk->ip_protocol];
    int err = 0;
    if (groups < 32)
        groups = 32;
    // New masks are needed only when the number of longs grows: with 64-bit longs, going from 32
    // to 64 groups changes just tbl->groups.
    if (netlink_group_words(tbl->groups) < netlink_group_words(groups)) {
        netlink_listeners *n = (netlink_listeners *)kzalloc(sizeof(*n) + netlink_group_words(groups),
                                                            GFP_ATOMIC);
        if (!n) {
            err = -ENOMEM;
        } else {
            netlink_listeners *old = tbl->listeners;
            memcpy(n->masks, old->masks, netlink_group_words(tbl->groups));
            // Published after the old bits are copied in and before tbl->groups is raised, so that
            // a reader in netlink_has_listeners does not test a bit beyond the masks.
            WRITE_ONCE(tbl->listeners, n);
            call_rcu(&old->rcu, netlink_free_listeners_rcu);
        }
    }
    if (!err)
        tbl->groups = groups;
    netlink_table_ungrab();
    return err;
}
EXPORT_KSYM(netlink_resize_groups);

// The caller holds the table write lock; netlink_drop_group_members is the form that takes it.
extern "C" void __netlink_drop_group_members(sock *ksk, unsigned group) {
    netlink_socket_state *nlk;
    hlist_node *tmp;
    hlist_head *head = &nl_table[ksk->ip_protocol].mc_list;
    for (hlist_node *pos = head->first; pos; pos = tmp) {
        // Saved first, because a socket that loses its last subscription is unlinked from the
        // list.
        tmp = pos->next;
        nlk = hlist_entry(pos, netlink_socket_state, mc_node);
        if (group - 1 < nlk->ngroups && test_bit(group - 1, nlk->groups)) {
            clear_bit(group - 1, nlk->groups);
            netlink_update_subscriptions(&nlk->sk, nlk->subscriptions - 1);
        }
    }
    netlink_update_listeners(ksk);
}
EXPORT_KSYM(__netlink_drop_group_members);

extern "C" void netlink_drop_group_members(sock *ksk, unsigned group) {
    netlink_table_grab();
    __netlink_drop_group_members(ksk, group);
    netlink_table_ungrab();
}
EXPORT_KSYM(netlink_drop_group_members);

extern "C" void netlink_set_nonroot(int protocol, unsigned flags) {
    // The cast turns a negative protocol into a large number, so one test covers both ends; a
    // number out of range is ignored.
    if ((unsigned)protocol < NETLINK_PROTOCOLS)
        nl_table[protocol].nl_nonroot = flags;
}
EXPORT_KSYM(netlink_set_nonroot);

extern "C" int netlink_register_notifier(notifier_entry *nb) {
    // The chain is atomic, so the callbacks must not sleep. They receive NETLINK_URELEASE with the
    // namespace, protocol and port of a closed socket.
    return atomic_notifier_chain_register(&netlink_chain, nb);
}
EXPORT_KSYM(netlink_register_notifier);

extern "C" int netlink_unregister_notifier(notifier_entry *nb) {
    return atomic_notifier_chain_unregister(&netlink_chain, nb);
}
EXPORT_KSYM(netlink_unregister_notifier);

// Returns a referenced socket, or an error pointer and not null. netlink_free_skb_and_sock can
// give the reference back.
extern "C" sock *netlink_socket_of_file(file *filp) {
    if (!is_sock_file(filp))
        return (sock *)ERR_PTR(-ENOTSOCK);
    socket *s = socket_of_inode(filp->f_path.dentry->d_inode);
    sock *sk = s->sk;
    if (!sk || sk->addr_family != AF_NETLINK)
        return (sock *)ERR_PTR(-EINVAL);
    sock_hold(sk);
    return sk;
}
EXPORT_KSYM(netlink_socket_of_file);

extern "C" void netlink_free_skb_and_sock(skbuff *skb, sock *sk) {
    kfree_skb(skb);
    sock_put(sk);
}
EXPORT_KSYM(netlink_free_skb_and_sock);

// Acknowledgements, the message walk and dumps.

extern "C" void netlink_ack(skbuff *in_skb, nlmsghdr *nlh, int err) {
    size_t payload = sizeof(nlmsgerr);
    // An error returns the whole request, success just its header. A request of 36 bytes needs 20
    // + 20 = 40: the error word and then the 36 bytes copied.
    if (err)
        payload += nlmsg_len(nlh);
    skbuff *skb = nlmsg_new(payload, GFP_KERNEL);
    if (!skb) {
        // Without memory for the answer, the requester's socket gets ENOBUFS, so that the lost
        // acknowledgement does not go unnoticed.
        sock *sk = netlink_lookup(sock_net(in_skb->owner_sock), in_skb->owner_sock->ip_protocol,
                                  NETLINK_CB(in_skb)->portid);
        if (sk) {
            sk->pending_err = ENOBUFS;
            sk->on_error(sk);
            sock_put(sk);
        }
        return;
    }
    nlmsghdr *rep = nlmsg_put(skb, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, NLMSG_ERROR,
                              (int)payload, 0);
    nlmsgerr *errmsg = (nlmsgerr *)nlmsg_data(rep);
    errmsg->error = err;
    memcpy(&errmsg->msg, nlh, err ? nlh->nlmsg_len : sizeof(*nlh));
    // Sent without waiting: a requester that does not read its queue must not hold up the one that
    // answers.
    netlink_unicast(in_skb->owner_sock, skb, NETLINK_CB(in_skb)->portid, MSG_DONTWAIT);
}
EXPORT_KSYM(netlink_ack);

extern "C" int netlink_rcv_skb(skbuff *skb, int (*cb)(skbuff *, nlmsghdr *)) {
    return netlink_rcv_skb_with(skb, cb);
}
EXPORT_KSYM(netlink_rcv_skb);

extern "C" void netlink_destroy_callback(netlink_dump_state *cb) {
    // Drops the reference on the request taken by netlink_dump_start. The done callback is not
    // called here; that is up to the caller, because a dump refused at the start has nothing to
    // finish.
    kfree_skb(cb->skb);
    kfree(cb);
}

// A part of a dump, charged to the requester already, after its filter.
static void netlink_queue_dump_part(sock *sk, skbuff *skb) {
    if (netlink_filtered(sk, skb)) {
        kfree_skb(skb);
        return;
    }
    skb_queue_tail(&sk->rx_queue, skb);
    sk->on_data(sk, (int)skb->len);
}

extern "C" int netlink_dump(sock *sk) {
    netlink_socket_state *nlk = nlk_sk(sk);
    int err = -ENOBUFS;
    // Makes one part of the dump per call. The mutex keeps two readers from advancing the same
    // dump together, and guards nlk->cb.
    mutex_guard g(nlk->cb_mutex);
    netlink_dump_state *cb = nlk->cb;
    if (!cb)
        return -EINVAL;
    // The part is charged to the requester. If it cannot be had, the dump stays attached and a
    // later read tries again.
    skbuff *skb = sock_rmem_alloc_skb(sk, NLMSG_GOODSIZE, 0, GFP_KERNEL);
    if (!skb)
        return err;
    netlink_stamp_kernel_creds(skb);
    int len = cb->dump(skb, cb);
    // A positive length means that more may follow. Zero or a negative error ends the dump, and
    // that value travels in the NLMSG_DONE message.
    if (len > 0) {
        g.unlock();
        netlink_queue_dump_part(sk, skb);
        return 0;
    }
    nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLMSG_DONE,
                              sizeof(len), NLM_F_MULTI);
    if (!nlh) {
        g.unlock();
        kfree_skb(skb);
        return -ENOBUFS;
    }
    memcpy(nlmsg_data(nlh), &len, sizeof(len));
    netlink_queue_dump_part(sk, skb);
    if (cb->done)
        cb->done(cb);
    // Detached under the mutex, so that neither another reader nor netlink_sock_destruct finishes
    // the dump again.
    nlk->cb = nullptr;
    g.unlock();
    netlink_destroy_callback(cb);

    return 0;
}

extern "C" int netlink_dump_start(sock *ssk, skbuff *skb, const nlmsghdr *nlh,
                                  int (*dump)(skbuff *, netlink_dump_state *),
                                  int (*done)(netlink_dump_state *)) {
    netlink_dump_state *cb = (netlink_dump_state *)kzalloc(sizeof(*cb), GFP_KERNEL);
    if (!cb)
        return -ENOBUFS;
    cb->dump = dump;
    cb->done = done;
    cb->nlh = nlh;
    // cb->nlh points into this packet, which must live until netlink_destroy_callback lets it go.
    atomic_inc(&skb->refs);
    cb->skb = skb;

    sock *sk = netlink_lookup(sock_net(ssk), ssk->ip_protocol, NETLINK_CB(skb)->portid);
    if (!sk) {
        netlink_destroy_callback(cb);
        return -ECONNREFUSED;
    }
    netlink_socket_state *nlk = nlk_sk(sk);
    {
        mutex_guard g(nlk->cb_mutex);
        // A socket runs one dump at a time.
        if (nlk->cb) {
            // Unlocked before the reference is dropped, since the mutex may lie in the socket
            // record itself.
            g.unlock();
            netlink_destroy_callback(cb);
            sock_put(sk);
            return -EBUSY;
        }
        nlk->cb = cb;
    }
    // Makes the first part at once; netlink_recvmsg asks for the later ones. The result is not
    // needed, as a failed part is tried again on a read.
    netlink_dump(sk);
    sock_put(sk);
    // The dump answers; no acknowledgement.
    return -EINTR;
}
EXPORT_KSYM(netlink_dump_start);

// /proc/net/netlink.

#define SEQ_START_TOKEN ((void *)1)

// link and hash_idx record the bucket of the socket returned last, so that netlink_seq_next can go
// on from there without counting from the start.
struct nl_seq_iter {
    net_seq_private p;
    int link;
    u32 hash_idx;
};

static sock *netlink_seq_socket_idx(seq_file *seq, loff_t pos) {
    nl_seq_iter *iter = (nl_seq_iter *)seq->private_data;
    loff_t off = 0;
    for (int i = 0; i < NETLINK_PROTOCOLS; i++) {
        nl_portid_hash *hash = &nl_table[i].hash;
        for (u32 j = 0; j <= hash->mask; j++) {
            netlink_socket_state *nlk;
            hlist_for_each_entry(nlk, &hash->table[j], node) {
                // Only sockets of the reader's namespace are shown and counted, so positions have
                // no gaps.
                if (!net_eq(sock_net(&nlk->sk), seq_file_net(seq)))
                    continue;
                if (off == pos) {
                    iter->link = i;
                    iter->hash_idx = j;
                    return &nlk->sk;
                }
                ++off;
            }
        }
    }
    return nullptr;
}

static void *netlink_seq_start(seq_file *seq, loff_t *pos) NO_THREAD_SAFETY_ANALYSIS {
    // Held until netlink_seq_stop, so the sockets passed between the calls stay hashed without a
    // reference of their own.
    read_lock(&nl_table_lock);
    // Position 0 is the heading, which shifts the sockets by one: position 3 is the socket with
    // index 2.
    return *pos ? netlink_seq_socket_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

static void *netlink_seq_next(seq_file *seq, void *v, loff_t *pos) {
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return netlink_seq_socket_idx(seq, 0);
    nl_seq_iter *iter = (nl_seq_iter *)seq->private_data;
    netlink_socket_state *nlk = nlk_sk((sock *)v);
    // First the rest of the current chain, then the buckets after it.
    for (hlist_node *n = nlk->node.next; n; n = n->next) {
        netlink_socket_state *o = hlist_entry(n, netlink_socket_state, node);
        if (net_eq(sock_net(&o->sk), seq_file_net(seq)))
            return &o->sk;
    }
    int i = iter->link;
    u32 j = iter->hash_idx + 1;
    // The bucket index starts inside the current protocol and is reset to 0 for each later one.
    for (; i < NETLINK_PROTOCOLS; i++, j = 0) {
        nl_portid_hash *hash = &nl_table[i].hash;
        for (; j <= hash->mask; j++) {
            netlink_socket_state *o;
            hlist_for_each_entry(o, &hash->table[j], node) {
                if (net_eq(sock_net(&o->sk), seq_file_net(seq))) {
                    iter->link = i;
                    iter->hash_idx = j;
                    return &o->sk;
                }
            }
        }
    }
    return nullptr;
}

static void netlink_seq_stop(seq_file *seq, void *v) NO_THREAD_SAFETY_ANALYSIS {
    read_unlock(&nl_table_lock);
}

static int netlink_seq_show(seq_file *seq, void *v) {
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops\n");
        return 0;
    }
    sock *s = (sock *)v;
    netlink_socket_state *nlk = nlk_sk(s);
    // The columns follow the heading: Eth shows the protocol, Dump the pending dump's pointer and
    // Locks the reference count.
    seq_printf(seq, "%p %-3d %-6d %08x %-8d %-8d %p %-8d %-8d\n", s, s->ip_protocol,
               (int)nlk->portid, nlk->groups ? (u32)nlk->groups[0] : 0,
               atomic_read(&s->rmem_charged), atomic_read(&s->wmem_charged) - 1, nlk->cb,
               atomic_read(&s->sock_refs), atomic_read(&s->drops));
    return 0;
}

static const seq_iter_ops netlink_seq_ops = {
    .start = netlink_seq_start,
    .stop = netlink_seq_stop,
    .next = netlink_seq_next,
    .show = netlink_seq_show,
};

static int netlink_seq_open(inode *ino, file *f) {
    return seq_open_net(ino, f, &netlink_seq_ops, sizeof(nl_seq_iter));
}

static const file_operations netlink_seq_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = netlink_seq_open,
    .release = seq_release_net,
};

static int netlink_net_init(net_namespace *net) {
    return proc_net_fops_create(net, "netlink", 0444, &netlink_seq_fops) ? 0 : -ENOMEM;
}

static void netlink_net_exit(net_namespace *net) { proc_net_remove(net, "netlink"); }

static pernet_ops netlink_net_ops = { .init = netlink_net_init, .exit = netlink_net_exit };

static const sock_family netlink_family_ops = {
    .family = AF_NETLINK,
    .create = netlink_family_create,
};

static int __init netlink_subsystem_init(void) {
    int err = proto_register(&netlink_proto, 0);
    if (err)
        return err;
    nl_table = (netlink_protocol_entry *)kzalloc(sizeof(*nl_table) * NETLINK_PROTOCOLS, GFP_KERNEL);
    if (!nl_table)
        panic("netlink_init: Cannot allocate nl_table\n");
    // Largest shift from the memory size.
    unsigned long limit = totalram_pages < 131072 ? totalram_pages >> 11 : totalram_pages >> 9;
    u32 order = 0;
    while (limit) {
        order++;
        limit >>= 1;
    }
    for (int i = 0; i < NETLINK_PROTOCOLS; i++) {
        nl_portid_hash *hash = &nl_table[i].hash;
        // A hash starts with one bucket, which fits the zeroed mask and shift, and
        // nl_portid_hash_dilute grows it as sockets come.
        hash->table = nl_portid_hash_zalloc(sizeof(*hash->table));
        if (!hash->table) {
            while (i-- > 0)
                nl_portid_hash_free(nl_table[i].hash.table, sizeof(*hash->table));
            kfree(nl_table);
            panic("netlink_init: Cannot allocate nl_table\n");
        }
        hash->max_shift = order + 9;
        hash->rehash_time = jiffies;
        nl_portid_hash_seed(hash, 0);
    }
    // Comes after the table is complete, because from here on user sockets can be created and
    // reach nl_table.
    sock_register(&netlink_family_ops);
    register_pernet_subsys(&netlink_net_ops);
    rtnl_subsystem_init();
    return 0;
}
core_initcall_sync(netlink_subsystem_init);
