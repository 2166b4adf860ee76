// The generic socket: allocation and release, the owner lock and backlog,
// memory accounting, receive queueing, the default callbacks, send
// buffers, time stamps and the stubs of unsupported calls.
#include <asm/leaf_branch.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/sock.h>
#include <net/filter.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/mm.h>
#include <xumel/module.h>
#include <xumel/highmem.h>
#include <xumel/pid.h>
#include <xumel/cred.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <asm/uaccess.h>

#include <net/request_sock.h>
#include <net/tcp.h>
#include <net/utils.h>
#include <net/xfrm.h>
#include <xumel/capability.h>
#include <xumel/err.h>
#include <xumel/kernel.h>
#include <xumel/nsproxy.h>
#include <xumel/panic.h>
#include <xumel/poll.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file_net.h>
#include <xumel/user.h>

#include "sock_internal.h"

// Holds the protocol-independent part of a socket: sk_alloc and sock_init_data build one, sk_clone
// copies one and __sk_free ends it. A socket lives until wmem_charged, which starts at 1 and
// carries the charges of its send buffers, reaches 0. Tasks own it through the owner lock; packets
// arriving meanwhile wait in the backlog, if it has room, which release_sock runs before giving
// the socket up. Receiving charges rmem_charged, sending charges wmem_charged, and the wake
// callbacks tell sleepers of data or room. A registry of protocols supplies the slab caches and
// in-use counters.
int sysctl_wmem_max = 110592;
int sysctl_rmem_max = 110592;
int sysctl_wmem_default = 110592;
int sysctl_rmem_default = 110592;
int sysctl_optmem_max = 10240;
EXPORT_KSYM(sysctl_optmem_max);

// The limits as memory allows them.
extern "C" void sk_limits_init(unsigned long pages) {
    // With 4 KiB pages the two bounds are 16 MiB and 512 MiB of memory. Between them the static
    // values stay; above the upper one just the maxima rise, so a socket gets the larger buffer by
    // asking for it, not by default.
    if (pages <= 4096) {
        sysctl_wmem_max = sysctl_rmem_max = 32767;
        sysctl_wmem_default = sysctl_rmem_default = 32767;
    } else if (pages > 131071) {
        sysctl_wmem_max = sysctl_rmem_max = 131071;
    }
}

// Allocation: the record, zeroed past its first word, the module and the
// namespace.
static sock *sk_prot_alloc(proto *prot, gfp_t mode) {
    sock *sk;
    if (prot->record_slab) {
        // __GFP_ZERO is taken out because the allocator would otherwise clear the whole record,
        // first word included; the memset below clears the rest. The kzalloc branch has no such
        // exception.
        sk = (sock *)kmem_cache_alloc(prot->record_slab, mode & ~__GFP_ZERO);
        if (sk)
            memset((u8 *)sk + sizeof(void *), 0, prot->record_size - sizeof(void *));
    } else {
        sk = (sock *)kzalloc(prot->record_size, mode);
    }
    if (!sk)
        return nullptr;
    // Each record pins the protocol's module until sk_prot_free, so the callbacks in prot stay
    // loaded while a socket can call them. If the module is going away, the record is returned the
    // way it was taken.
    if (!try_module_get(prot->owner_module)) {
        if (prot->record_slab)
            kmem_cache_free(prot->record_slab, sk);
        else
            kfree(sk);
        return nullptr;
    }
    return sk;
}

static void sk_prot_free(proto *prot, sock *sk) {
    // The owner is read first and released last: prot may itself live in that module, so nothing
    // may touch it after module_put.
    module *owner = prot->owner_module;
    if (prot->record_slab)
        kmem_cache_free(prot->record_slab, sk);
    else
        kfree(sk);
    module_put(owner);
}

// Also run by sk_clone, where the copied bytes would otherwise give the child the parent's lock
// state and wait queue.
static void sk_lock_init(sock *sk) {
    sk->sk_lock.owned_by_user = 0;
    __spin_lock_init(&sk->sk_lock.slock, "&(&(sk)->sk_lock.slock)->rlock");
    init_waitqueue_head(&sk->sk_lock.wq);
}

extern "C" sock *sk_alloc(net_namespace *net, int family, gfp_t mode, proto *prot) {
    sock *sk = sk_prot_alloc(prot, mode | __GFP_ZERO);
    if (!sk)
        return nullptr;
    sk->addr_family = (u16)family;
    // prot_creator remembers who allocated the record, so that __sk_free returns it to the right
    // slab and module even if protocol_ops is pointed elsewhere later.
    sk->protocol_ops = sk->prot_creator = prot;
    sk_lock_init(sk);
    sk->netns = get_net(net);
    // The 1 stands for the socket itself and is dropped by sk_free. Send buffers add their
    // mem_charge on top: with two buffers of 500 in flight the count is 1001, sk_free leaves 1000,
    // and the release of the second buffer brings it to 0 and frees the record.
    atomic_set(&sk->wmem_charged, 1);
    return sk;
}
EXPORT_KSYM(sk_alloc);

static void sk_filter_release(sock *sk, sk_filter_prog *fp) {
    // Takes back exactly what attaching or cloning the filter added to optmem_charged; both sides
    // use sk_filter_size, so the amounts match.
    atomic_sub((int)sk_filter_size(fp), &sk->optmem_charged);
    sk_filter_put(fp);
}

// Runs once nothing is charged to the socket any more. on_free goes first, while the filter,
// credentials and namespace are still there for it; sk_prot_free goes last because it gives up the
// record.
extern "C" void __sk_free(sock *sk) {
    if (sk->on_free)
        sk->on_free(sk);
    sk_filter_prog *filter = sk->filter;
    if (filter) {
        sk->filter = nullptr;
        sk_filter_release(sk, filter);
    }
    // Switching the flags off through the helper also gives back this socket's share of the global
    // time stamping, which a plain flag reset would leave enabled.
    sock_stamp_flag_off(sk, SOCK_TIMESTAMP);
    sock_stamp_flag_off(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    // The filter's share has gone by now, so a remainder means a sock_kmalloc without its
    // sock_kfree_s. It is reported and the release goes on.
    if (atomic_read(&sk->optmem_charged))
        printk(KERN_DEBUG "%s: optmem leakage (%d bytes) detected.\n", "__sk_free",
               atomic_read(&sk->optmem_charged));
    if (sk->peer_cred)
        put_cred(sk->peer_cred);
    put_pid(sk->peer_pid);
    netns_put(sk->netns);
    sk_prot_free(sk->prot_creator, sk);
}
EXPORT_KSYM(__sk_free);

extern "C" void sk_free(sock *sk) {
    // If send buffers are still charged the count stays above 0, and the release of the last one
    // calls __sk_free instead.
    if (atomic_dec_and_test(&sk->wmem_charged))
        __sk_free(sk);
}
EXPORT_KSYM(sk_free);

static void sk_queues_init(sock *sk) {
    skb_queue_head_init(&sk->rx_queue);
    skb_queue_head_init(&sk->tx_queue);
    skb_queue_head_init(&sk->err_queue);
}

// The child comes back with its spin lock held.
extern "C" sock *sk_clone(const sock *parent, gfp_t mode) NO_THREAD_SAFETY_ANALYSIS {
    // Copies the parent from lookup_hash onwards and then replaces what must not be shared: locks,
    // queues, backlog, charges, cached route and wait queue. A field added to sock after
    // lookup_hash is inherited by value, so a pointer or counter among such fields needs its own
    // reset or extra reference here.
    proto *prot = parent->protocol_ops;
    sock *sk = sk_prot_alloc(prot, mode);
    if (!sk)
        return nullptr;
    size_t skip = offsetof(sock, lookup_hash);
    memcpy((u8 *)sk + skip, (const u8 *)parent + skip, prot->record_size - skip);
    atomic_set(&sk->sock_refs, 2);
    get_net(sk->netns);
    // A null pprev marks the child as being on no hash chain, whatever chain the parent is on.
    sk->hash_link.pprev = nullptr;
    sk_lock_init(sk);
    // Taken before the child can be found by others, so packets for it wait until the caller has
    // finished setting it up and unlocks.
    spin_lock(&sk->sk_lock.slock);
    sk->backlog_head = sk->backlog_tail = nullptr;
    sk->backlog_len = 0;
    atomic_set(&sk->rmem_charged, 0);
    // As in sk_alloc, the 1 is the socket's own share; the parent's buffers in flight are not the
    // child's to release.
    atomic_set(&sk->wmem_charged, 1);
    atomic_set(&sk->optmem_charged, 0);
    sk_queues_init(sk);
    __rwlock_init(&sk->sk_dst_lock, "&newsk->sk_dst_lock", nullptr);
    __rwlock_init(&sk->sk_callback_lock, "&newsk->sk_callback_lock", nullptr);
    sk->route_cache = nullptr;
    sk->wmem_queued = sk->fwd_alloc = 0;
    sk->send_head = nullptr;
    sk->user_locks &= ~SOCK_BINDPORT_LOCK;
    sock_reset_flag(sk, SOCK_DONE);
    // The program is shared, so it gets a reference, and its size is charged to the child's
    // freshly zeroed optmem_charged. __sk_free later subtracts the same size.
    if (sk->filter) {
        sk_filter_get(sk->filter);
        atomic_add((int)sk_filter_size(sk->filter), &sk->optmem_charged);
    }
    if (xfrm_sk_policies_clone(sk)) {
        xfrm_sk_policies_free(sk);
        sk->on_free = nullptr;
        spin_unlock(&sk->sk_lock.slock);
        sk_free(sk);
        return nullptr;
    }
    sk->pending_err = 0;
    sk->tx_priority = 0;
    sk->waitq = nullptr;
    sk->file_socket = nullptr;
    // Peers belong to the parent's connection.
    sk->peer_pid = nullptr;
    sk->peer_cred = nullptr;
    // This count feeds the pressure estimate in __sk_mem_schedule, which multiplies one socket's
    // use by the number of sockets.
    if (prot->socket_count)
        (*prot->socket_count)++;
    // The flags came with the copy, but the global enabling did not: the child takes its own,
    // which __sk_free gives back through sock_stamp_flag_off.
    if (sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE))
        net_enable_timestamp();
    return sk;
}
EXPORT_KSYM(sk_clone);

extern "C" void sk_common_release(sock *sk) {
    // Cuts the socket off from lookups and from its file before giving up a reference. Packets
    // already on their way may still hold references, so the record can outlive this call.
    if (sk->protocol_ops->destroy)
        sk->protocol_ops->destroy(sk);
    if (sk->protocol_ops->unhash)
        sk->protocol_ops->unhash(sk);
    {
        // The wake callbacks read waitq and file_socket under the read side of this lock. Clearing
        // both under the write side, bottom halves off, keeps a callback from using a struct
        // socket that is about to go. SOCK_DEAD also stops sock_queue_rcv_skb from calling
        // on_data.
        bh_write_guard g(&sk->sk_callback_lock);
        sk->file_socket = nullptr;
        sock_set_flag(sk, SOCK_DEAD);
        sk->waitq = nullptr;
    }
    xfrm_sk_policies_free(sk);
    sock_put(sk);
}
EXPORT_KSYM(sk_common_release);

extern "C" void sk_release_kernel(sock *sk) {
    if (!sk || !sk->file_socket)
        return;
    // sock_release may drop the last other reference, and sk is still needed below, so one is held
    // across it.
    sock_hold(sk);
    sock_release(sk->file_socket);
    net_namespace *old = sk->netns;
    // A socket that lingers after its release then refers to init_net and no longer keeps the
    // namespace it served alive. The new reference is taken before the old one is dropped.
    sk->netns = get_net(&init_net);
    netns_put(old);
    sock_put(sk);
}
EXPORT_KSYM(sk_release_kernel);

extern "C" void sock_free_private(sock *sk) { kfree(sk->proto_private); }
EXPORT_KSYM(sock_free_private);

// Gives a freshly allocated socket its default limits, callbacks and timeouts. Call it after
// sk_alloc and before the protocol installs its own callbacks, since it overwrites them. sock may
// be null for a socket with no file behind it; the wake callbacks cope because sk_has_sleeper
// tests waitq.
extern "C" void sock_init_data(socket *sock, struct sock *sk) {
    sk_queues_init(sk);
    sk->send_head = nullptr;
    init_timer(&sk->sock_timer);
    sk->alloc_mode = GFP_KERNEL;
    sk->rcvbuf_limit = sysctl_rmem_default;
    sk->sndbuf_limit = sysctl_wmem_default;
    sk->file_socket = sock;
    sk->sk_state = TCP_CLOSE;
    sock_set_flag(sk, SOCK_INITED);
    if (sock) {
        sk->sock_type = (u16)sock->type;
        sk->waitq = &sock->wait;
        sock->sk = sk;
    } else {
        sk->waitq = nullptr;
    }
    __rwlock_init(&sk->sk_dst_lock, "&sk->sk_dst_lock", nullptr);
    __rwlock_init(&sk->sk_callback_lock, "&sk->sk_callback_lock", nullptr);
    sk->on_state_change = sock_wake_state_change;
    sk->on_data = sock_wake_readers;
    sk->on_write_space = sock_wake_writers;
    sk->on_error = sock_wake_error;
    sk->on_free = sock_free_private;
    sk->send_page = nullptr;
    sk->send_page_off = 0;
    sk->snd_timeout = sk->rcv_timeout = MAX_SCHEDULE_TIMEOUT_SOCK;
    // Seconds of -1 mean that no packet has been stamped yet; sock_stamp_take turns that into
    // -ENOENT. Zero would instead ask it for the current time.
    sk->last_stamp[0] = -1;
    sk->last_stamp[1] = 0;
    sk->peer_pid = nullptr;
    sk->peer_cred = nullptr;
    sk->write_pending = 0;
    sk->rcv_lowat = 1;
    atomic_set(&sk->sock_refs, 1);
    atomic_set(&sk->drops, 0);
}
EXPORT_KSYM(sock_init_data);

// The owner lock.
// Waits, the spin lock held on entry and on return, until no task owns
// the socket. Out of line: the common case finds it free.
extern "C" __noinline __cold void lock_sock_wait(sock *sk) NO_THREAD_SAFETY_ANALYSIS {
    // Tested again after each sleep, because another task may take the socket between the wake-up
    // and the relocking of the spin lock.
    while (sk->sk_lock.owned_by_user) {
        wait_queue_t wait;
        init_waitqueue_entry(&wait, current);
        // The task queues itself before it lets go of the spin lock. The owner clears
        // owned_by_user and looks for waiters under that same lock, so a release cannot slip in
        // between the test and the sleep. Exclusive waiting lets a release wake one waiter, not
        // the whole queue.
        prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_bh(&sk->sk_lock.slock);
        schedule();
        spin_lock_bh(&sk->sk_lock.slock);
        finish_wait(&sk->sk_lock.wq, &wait);
    }
}

// The owner's wait, with the spin lock held and bottom halves off, and the
// rest of the take.
static __attribute__((noinline, used)) void lock_sock_owned(sock *sk) asm("lock_sock_owned");
static void lock_sock_owned(sock *sk) NO_THREAD_SAFETY_ANALYSIS {
    lock_sock_wait(sk);
    sk->sk_lock.owned_by_user = 1;
    spin_unlock_bh(&sk->sk_lock.slock);
}

// A frameless leaf: the checked lock's own slow steps keep the return
// address, a socket owned by another task goes on to lock_sock_owned and
// softirqs found pending at the end to local_bh_enable_pending, by
// branches.
extern "C" __noinline void lock_sock_nested(sock *sk, int subclass) NO_THREAD_SAFETY_ANALYSIS {
    // Ownership has two levels. The spin lock is held just for these few instructions, while
    // owned_by_user stays set for as long as the task works, and may sleep, on the socket.
    // Softirqs cannot sleep, so they test owned_by_user under the spin lock and queue to the
    // backlog instead.
    local_bh_disable();
    spin_lock(&sk->sk_lock.slock);
    if (unlikely(sk->sk_lock.owned_by_user))
        LEAF_BRANCH1(lock_sock_owned, sk);
    sk->sk_lock.owned_by_user = 1;
    spin_unlock(&sk->sk_lock.slock);
    // The spin lock is dropped before softirqs are run, since a pending one may want this very
    // socket.
    if (__local_bh_enable_lowered())
        LEAF_BRANCH1(local_bh_enable_pending, sk);
}
EXPORT_KSYM(lock_sock_nested);

// Runs the backlog queued while the socket was owned, the spin lock held
// on entry and on return.
extern "C" __noinline void release_sock_backlog(sock *sk) NO_THREAD_SAFETY_ANALYSIS {
    while (skbuff *skb = sk->backlog_head) {
        // The whole chain is detached in one go, so that the spin lock can be dropped while it is
        // worked through. owned_by_user stays set, so packets arriving meanwhile start a new
        // chain, which the outer loop picks up; that keeps them in order.
        sk->backlog_head = sk->backlog_tail = nullptr;
        spin_unlock_bh(&sk->sk_lock.slock);
        do {
            // The link is read before on_backlog gets the buffer, because the handler may free it
            // or put it on another queue.
            skbuff *next = skb->queue_next;
            skb->queue_next = nullptr;
            sk->on_backlog(sk, skb);
            // A long backlog would otherwise keep the processor busy; rescheduling is possible
            // here because the spin lock is not held.
            cond_resched();
            skb = next;
        } while (skb);
        spin_lock_bh(&sk->sk_lock.slock);
    }
}

// The release with a backlog to run or a task waiting for the socket, the
// spin lock held and bottom halves off.
static __attribute__((noinline, used)) void release_sock_other(sock *sk) asm("release_sock_other");
static void release_sock_other(sock *sk) NO_THREAD_SAFETY_ANALYSIS {
    if (sk->backlog_head != nullptr)
        release_sock_backlog(sk);
    // Zeroed after the backlog has run and not as it runs: until then the bytes keep counting in
    // sk_rcvqueues_full, so a sender that fills the backlog as fast as it drains meets the limit
    // and the loop in release_sock_backlog comes to an end.
    sk->backlog_len = 0;
    sk->sk_lock.owned_by_user = 0;
    if (waitqueue_active(&sk->sk_lock.wq))
        wake_up(&sk->sk_lock.wq);
    spin_unlock_bh(&sk->sk_lock.slock);
}

// A frameless leaf as lock_sock_nested is: a backlog or a waiting task
// goes on to release_sock_other.
extern "C" __noinline void release_sock(sock *sk) NO_THREAD_SAFETY_ANALYSIS {
    local_bh_disable();
    spin_lock(&sk->sk_lock.slock);
    // Both tests are made under the spin lock, so neither a packet nor a waiter can be added
    // between them and the clearing of owned_by_user.
    if (unlikely(sk->backlog_head != nullptr || waitqueue_active(&sk->sk_lock.wq)))
        LEAF_BRANCH1(release_sock_other, sk);
    sk->backlog_len = 0;
    sk->sk_lock.owned_by_user = 0;
    spin_unlock(&sk->sk_lock.slock);
    if (__local_bh_enable_lowered())
        LEAF_BRANCH1(local_bh_enable_pending, sk);
}
EXPORT_KSYM(release_sock);

// Appends to a singly linked chain through queue_next. The caller holds the spin lock and has
// found the socket owned; with no owner, nobody would be due to run the chain.
extern "C" void sk_add_backlog(sock *sk, skbuff *skb) {
    skb->queue_next = nullptr;
    if (sk->backlog_tail)
        sk->backlog_tail->queue_next = skb;
    else
        sk->backlog_head = skb;
    sk->backlog_tail = skb;
    sk->backlog_len += skb->mem_charge;
}
EXPORT_KSYM(sk_add_backlog);

static bool sk_rcvqueues_full(const sock *sk, const skbuff *skb) {
    // Counts the backlog together with the receive queue, so packets held back by an owner cannot
    // exceed the limit unseen. With rcvbuf_limit 110592, 100000 queued and 10000 in the backlog, a
    // buffer of 592 still fits and one of 593 is dropped.
    return (u32)atomic_read(&sk->rmem_charged) + sk->backlog_len + skb->mem_charge >
           (u32)sk->rcvbuf_limit;
}

// Delivers one packet from softirq context and takes over both the buffer and the caller's
// reference on sk, which is dropped on every path. A filtered or dropped packet returns 0; only
// direct processing passes on a result from on_backlog.
extern "C" int sk_receive_skb(sock *sk, skbuff *skb, int nested) {
    int rc = 0;
    if (sk_filter(sk, skb)) {
        kfree_skb(skb);
        goto out;
    }
    skb->dev = nullptr;
    if (sk_rcvqueues_full(sk, skb)) {
        atomic_inc(&sk->drops);
        kfree_skb(skb);
        goto out;
    }
    spin_lock(&sk->sk_lock.slock);
    if (!sk->sk_lock.owned_by_user) {
        // With no owner the packet is handled at once under the spin lock, by the same function
        // that release_sock_backlog calls later for queued ones.
        rc = sk->on_backlog(sk, skb);
    } else if (sk_rcvqueues_full(sk, skb)) {
        atomic_inc(&sk->drops);
        kfree_skb(skb);
    } else {
        sk_add_backlog(sk, skb);
    }
    spin_unlock(&sk->sk_lock.slock);
out:
    sock_put(sk);
    return rc;
}
EXPORT_KSYM(sk_receive_skb);

// Queues a buffer for readers: limit, filter, protocol memory, then ownership. On an error the
// buffer is not freed and still belongs to the caller.
extern "C" int sock_queue_rcv_skb(sock *sk, skbuff *skb) {
    if ((u32)atomic_read(&sk->rmem_charged) + skb->mem_charge >= (u32)sk->rcvbuf_limit)
        return -ENOMEM;
    int err = sk_filter(sk, skb);
    if (err)
        return err;
    // fwd_alloc is memory already charged to the protocol but not yet used by a buffer, so the
    // shared counter is touched just when that reserve is too small.
    if (sk_has_account(sk) && sk->fwd_alloc < (int)skb->mem_charge &&
        !__sk_mem_schedule(sk, (int)skb->mem_charge, SK_MEM_RECV))
        return -ENOBUFS;
    skb->dev = nullptr;
    // The hook of an earlier owner runs before skb_set_owner_r makes sk the owner; afterwards that
    // owner's charge could no longer be found through the buffer.
    if (skb->release_hook)
        skb->release_hook(skb);
    skb_set_owner_r(skb, sk);
    skb->pkt_mark = (u32)atomic_read(&sk->drops);
    // The length is saved first: once queued, the buffer may be read and freed by another task
    // before on_data is called.
    int len = (int)skb->len;
    skb_queue_tail(&sk->rx_queue, skb);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->on_data(sk, len);
    return 0;
}
EXPORT_KSYM(sock_queue_rcv_skb);

// Memory accounting.
extern "C" int __sk_mem_schedule(sock *sk, int size, int kind) {
    proto *prot = sk->protocol_ops;
    // Rounds up to whole quanta: with a quantum of 4096, 5000 bytes become 2 quanta, and 8192
    // bytes are added to fwd_alloc.
    int amt = (size + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM;
    sk->fwd_alloc += amt * SK_MEM_QUANTUM;
    int allocated = atomic_add_return(amt, prot->pages_charged);
    if (allocated <= prot->mem_limits[0]) {
        if (prot->pressure_flag && *prot->pressure_flag)
            *prot->pressure_flag = 0;
        return 1;
    }
    if (allocated > prot->mem_limits[1] && prot->on_memory_pressure)
        prot->on_memory_pressure(sk);
    if (allocated <= prot->mem_limits[2]) {
        // Between the marks a socket that holds less than its own guaranteed minimum is still
        // served, so that a few large sockets cannot starve the small ones. Streams are measured
        // by wmem_queued, other senders by wmem_charged.
        if (kind == SK_MEM_RECV) {
            if (atomic_read(&sk->rmem_charged) < prot->rmem_limits[0])
                return 1;
        } else if (sk->sock_type == SOCK_STREAM) {
            if (sk->wmem_queued < prot->wmem_limits[0])
                return 1;
        } else if (atomic_read(&sk->wmem_charged) < prot->wmem_limits[0]) {
            return 1;
        }
        if (prot->pressure_flag) {
            int held = sk->wmem_queued + atomic_read(&sk->rmem_charged) + sk->fwd_alloc;
            // Under pressure the request passes if the limit would hold even with as many sockets
            // as there are now, each as big as this one. With 4096-byte quanta, a socket holding
            // 10000 bytes counts as 3; with 1000 sockets, mem_limits[2] must be above 3000.
            s64 sockets = prot->socket_count ? *prot->socket_count : 0;
            if (!*prot->pressure_flag ||
                prot->mem_limits[2] > sockets * ((held + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM))
                return 1;
        }
    }
    // A stream sender over the limits has its send buffer shrunk to half of what it has queued,
    // but not below 2048, unless the user fixed the size. With 20000 queued and a limit of 16384
    // the new limit is 10000. The charge is then kept, because 20000 already exceeds that limit
    // and the sender will wait for room by itself.
    if (kind == SK_MEM_SEND && sk->sock_type == SOCK_STREAM) {
        if (!(sk->user_locks & SOCK_SNDBUF_LOCK)) {
            int half = sk->wmem_queued / 2;
            int v = sk->sndbuf_limit < half ? sk->sndbuf_limit : half;
            sk->sndbuf_limit = v > 2048 ? v : 2048;
        }
        if (sk->wmem_queued + size >= sk->sndbuf_limit)
            return 1;
    }
    // Refused: both additions from the top are undone, so a failed call leaves the counters as it
    // found them.
    sk->fwd_alloc -= amt * SK_MEM_QUANTUM;
    atomic_sub(amt, prot->pages_charged);
    return 0;
}
EXPORT_KSYM(__sk_mem_schedule);

extern "C" void __sk_mem_reclaim(sock *sk) {
    proto *prot = sk->protocol_ops;
    // Returns the whole quanta of the unused reserve and keeps the remainder: with 4096, a reserve
    // of 10000 gives back 2 quanta and keeps 1808. The mask needs SK_MEM_QUANTUM to be a power of
    // two.
    atomic_sub(sk->fwd_alloc / SK_MEM_QUANTUM, prot->pages_charged);
    sk->fwd_alloc &= SK_MEM_QUANTUM - 1;
    if (prot->pressure_flag && *prot->pressure_flag &&
        atomic_read(prot->pages_charged) < prot->mem_limits[0])
        *prot->pressure_flag = 0;
}
EXPORT_KSYM(__sk_mem_reclaim);

// The default write-space callback, also in line here (below).
static __always_inline void sock_wake_writers_inline(sock *sk);

// The general release: the charge given back in two steps around the
// write-space callback, so that the socket lives through the callback.
extern "C" __noinline void sock_wfree_wake(skbuff *skb) {
    sock *sk = skb->owner_sock;
    int len = (int)skb->mem_charge;
    if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
        // Not the last of the charge: the lowering orders nothing.
        __atomic_fetch_sub(&sk->wmem_charged.counter, len - 1, __ATOMIC_RELAXED);
        // The default callback in line.
        if (likely(sk->on_write_space == sock_wake_writers))
            sock_wake_writers_inline(sk);
        else
            sk->on_write_space(sk);
        len = 1;
    }
    // One processor: the last lowering orders nothing another would see;
    // it stays after the callback's reads.
    barrier();
    if (__atomic_sub_fetch(&sk->wmem_charged.counter, len, __ATOMIC_RELAXED) == 0)
        __sk_free(sk);
}

// The buffer's charge lowered; the last of it goes on to __sk_free by a
// branch (for the frameless leaves below).
static __always_inline void sock_wmem_uncharge_leaf(sock *sk, skbuff *skb) {
    // Nothing may touch sk after this when the result is not 0: the remaining share then belongs
    // to others, who may free the socket.
    if (likely(__atomic_sub_fetch(&sk->wmem_charged.counter, (int)skb->mem_charge, __ATOMIC_RELAXED) != 0))
        return;
    LEAF_BRANCH1(__sk_free, sk);
}

// A leaf with no frame when the default write-space callback would find
// nobody to wake, whatever the room: the charge lowered at once, and the
// last of it goes on to __sk_free by a branch; else sock_wfree_wake.
extern "C" __noinline void sock_wfree(skbuff *skb) {
    sock *sk = skb->owner_sock;
    // With nobody to wake, sk is not needed once the charge is lowered, so the two-step release
    // can be skipped. A lock with an unexpected magic takes the long way, where taking it properly
    // runs the lock's own check.
    if (likely(!sock_flag(sk, SOCK_USE_WRITE_QUEUE) && sk->on_write_space == sock_wake_writers &&
               sk_readers_idle(sk) && sk->sk_callback_lock.magic == RWLOCK_MAGIC)) {
        sock_wmem_uncharge_leaf(sk, skb);
        return;
    }
    LEAF_BRANCH1(sock_wfree_wake, skb);
}
EXPORT_KSYM(sock_wfree);

// sock_wfree for a socket with a write queue, a leaf with no frame: the
// charge lowered, and the last of it goes on to __sk_free by a branch; a
// socket without the queue to sock_wfree.
extern "C" __noinline void sock_wfree_queued(skbuff *skb) {
    sock *sk = skb->owner_sock;
    // Such sockets get no write-space callback from the release of a single buffer;
    // sock_wfree_wake leaves it out for them as well.
    if (likely(sock_flag(sk, SOCK_USE_WRITE_QUEUE))) {
        sock_wmem_uncharge_leaf(sk, skb);
        return;
    }
    LEAF_BRANCH1(sock_wfree, skb);
}
EXPORT_KSYM(sock_wfree_queued);

extern "C" void sock_rfree(skbuff *skb) {
    sock *sk = skb->owner_sock;
    atomic_sub((int)skb->mem_charge, &sk->rmem_charged);
    // The bytes leave rmem_charged but stay charged to the protocol as reserve, ready for the next
    // buffer, until __sk_mem_reclaim hands back whole quanta.
    if (sk_has_account(sk))
        sk->fwd_alloc += (int)skb->mem_charge;
}
EXPORT_KSYM(sock_rfree);

// The default callbacks.
static bool sk_has_sleeper(sock *sk) { return sk->waitq && waitqueue_active(sk->waitq); }

static void sk_wake_async(sock *sk, int how, int band) {
    if (sock_flag(sk, SOCK_FASYNC))
        sock_wake_async(sk->file_socket, how, band);
}

extern "C" void sock_wake_state_change(sock *sk) {
    // Here and in the callbacks below, the read side keeps waitq and file_socket in place against
    // sk_common_release, which clears them under the write side.
    read_guard g(&sk->sk_callback_lock);
    if (sk_has_sleeper(sk))
        wake_up_interruptible_all(sk->waitq);
}
EXPORT_KSYM(sock_wake_state_change);

extern "C" void sock_wake_error(sock *sk) {
    read_guard g(&sk->sk_callback_lock);
    if (sk_has_sleeper(sk))
        __wake_up(sk->waitq, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)POLLERR);
    sk_wake_async(sk, SOCK_WAKE_IO, POLL_ERR);
}
EXPORT_KSYM(sock_wake_error);

// Kept out of line so that sock_wake_readers needs no frame in the common case. It tests for a
// sleeper again under the lock.
static __attribute__((noinline)) void sock_wake_readers_now(sock *sk) {
    read_guard g(&sk->sk_callback_lock);
    if (sk_has_sleeper(sk))
        __wake_up_sync_key(sk->waitq, TASK_INTERRUPTIBLE, 1,
                           (void *)(unsigned long)(POLLIN | POLLRDNORM | POLLRDBAND));
    sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
}

// Nobody waiting and no async owner: the common case returns without a
// frame, before the callback lock, whose read side on one processor is
// only its check.
extern "C" void sock_wake_readers(sock *sk, int len) {
    if (unlikely(!sk_readers_idle(sk) || sk->sk_callback_lock.magic != RWLOCK_MAGIC))
        sock_wake_readers_now(sk);
}
EXPORT_KSYM(sock_wake_readers);

static __always_inline void sock_wake_writers_inline(sock *sk) {
    // Nobody waiting and no async owner: nothing to wake whatever the
    // room, and the callback lock's read side is only its check.
    if (likely(sk_readers_idle(sk) && sk->sk_callback_lock.magic == RWLOCK_MAGIC))
        return;
    read_guard g(&sk->sk_callback_lock);
    // Writers are woken when at most half of the buffer is in use, not at the first free byte, so
    // that they can write a good piece per wake-up. With sndbuf_limit 110592 that is at 55296 or
    // less.
    if (2 * atomic_read(&sk->wmem_charged) <= sk->sndbuf_limit) {
        if (sk_has_sleeper(sk))
            __wake_up_sync_key(sk->waitq, TASK_INTERRUPTIBLE, 1,
                               (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
        if (sock_writeable(sk))
            sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
    }
}

extern "C" void sock_wake_writers(sock *sk) { sock_wake_writers_inline(sk); }
EXPORT_KSYM(sock_wake_writers);

extern "C" void sk_send_sigurg(sock *sk) {
    socket *sock = sk->file_socket;
    if (sock && sock->file && fown_signal_urgent(sock->file))
        sk_wake_async(sk, SOCK_WAKE_URG, POLL_PRI);
}
EXPORT_KSYM(sk_send_sigurg);

// Send buffers.
extern "C" skbuff *sock_wmalloc(sock *sk, unsigned long size, int force, gfp_t mode) {
    if (!force && atomic_read(&sk->wmem_charged) >= sk->sndbuf_limit)
        return nullptr;
    skbuff *skb = alloc_skb((unsigned)size, mode);
    if (skb)
        skb_set_owner_w(skb, sk);
    return skb;
}
EXPORT_KSYM(sock_wmalloc);

extern "C" skbuff *sock_rmem_alloc_skb(sock *sk, unsigned long size, int force, gfp_t mode) {
    if (!force && atomic_read(&sk->rmem_charged) >= sk->rcvbuf_limit)
        return nullptr;
    skbuff *skb = alloc_skb((unsigned)size, mode);
    if (skb)
        skb_set_owner_r(skb, sk);
    return skb;
}
EXPORT_KSYM(sock_rmem_alloc_skb);

static void sock_set_nospace(sock *sk) {
    if (socket *sock = sk->file_socket) {
        set_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
        set_bit(SOCK_NOSPACE, &sock->flags);
    }
}

// Waits for room in the send buffer: the remaining time.
static long sock_wait_for_wmem(sock *sk, long timeo) {
    wait_queue_t wait;
    init_waitqueue_entry(&wait, current);
    if (socket *sock = sk->file_socket)
        clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
    // The task goes on the wait queue before it looks at the room. A release of buffers after that
    // look makes it runnable again, so schedule_timeout does not miss it.
    for (;;) {
        if (!timeo || signal_pending(current))
            break;
        set_bit(SOCK_ASYNC_NOSPACE, &sk->file_socket->flags);
        prepare_to_wait(sk->waitq, &wait, TASK_INTERRUPTIBLE);
        // Leaving the loop does not say why: room, error, shutdown, signal and timeout all end
        // here, and sock_wait_for_room tells them apart on its next turn.
        if (atomic_read(&sk->wmem_charged) < sk->sndbuf_limit)
            break;
        if ((sk->shutdown_bits & SEND_SHUTDOWN) || sk->pending_err)
            break;
        timeo = schedule_timeout(timeo);
    }
    finish_wait(sk->waitq, &wait);
    return timeo;
}

// Waits until the send buffer has room: 0, or the error that ends the
// wait (the socket's error, the send side shut, no time left, a signal).
static __noinline int sock_wait_for_room(sock *sk, int noblock) {
    // The time left is carried through the loop, so repeated wake-ups do not extend the total
    // wait. With noblock it is 0 from the start, and a full buffer gives -EAGAIN.
    long timeo = sock_sndtimeo(sk, noblock);
    for (;;) {
        // The order sets which cause is reported: a pending socket error comes before -EPIPE, and
        // both come before the test for room, so a broken socket fails even when the buffer is
        // empty.
        int err = sock_error(sk);
        if (err)
            return err;
        if (sk->shutdown_bits & SEND_SHUTDOWN)
            return -EPIPE;
        if (atomic_read(&sk->wmem_charged) < sk->sndbuf_limit)
            return 0;
        sock_set_nospace(sk);
        if (!timeo)
            return -EAGAIN;
        if (signal_pending(current))
            return sock_intr_errno(timeo);
        timeo = sock_wait_for_wmem(sk, timeo);
    }
}

// Gives skb data_len bytes in fresh pages: false when a page is missing
// (skb then holds the pages it got).
static __noinline bool sock_fill_pages(sock *sk, skbuff *skb, unsigned long data_len) {
    // With 4096-byte pages, 5000 bytes need 2 pages: the first fragment takes 4096, the second
    // 904.
    int npages = (int)((data_len + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned long left = data_len;
    for (int i = 0; i < npages; i++) {
        page *pg = alloc_pages(sk->alloc_mode, 0);
        if (!pg) {
            // Recording the i pages obtained so far lets the caller's kfree_skb release exactly
            // those.
            skb_shinfo(skb)->frag_count = (u16)i;
            return false;
        }
        page_frag *f = &skb_shinfo(skb)->page_frags[i];
        f->page = pg;
        f->page_offset = 0;
        f->size = left > PAGE_SIZE ? PAGE_SIZE : (u32)left;
        left -= f->size;
    }
    skb_shinfo(skb)->frag_count = (u16)npages;
    // Done before the caller's skb_set_owner_w, so that the pages are charged to the socket too.
    // The buffer's length fields are not changed here.
    skb->mem_charge += (u32)data_len;
    return true;
}

// Returns a buffer charged to sk, with header_len bytes of linear room and data_len bytes in
// pages. On failure it returns null and sets *errcode, which is left alone on success.
extern "C" skbuff *sock_alloc_send_pskb(sock *sk, unsigned long header_len,
                                        unsigned long data_len, int noblock, int *errcode) {
    int err;
    // No error, the send side open and room: the common case tests only.
    if (unlikely(sk->pending_err || (sk->shutdown_bits & SEND_SHUTDOWN) ||
                 atomic_read(&sk->wmem_charged) >= sk->sndbuf_limit)) {
        err = sock_wait_for_room(sk, noblock);
        if (err)
            goto failure;
    }
    {
        gfp_t mode = sk->alloc_mode;
        // A caller that may sleep would rather have the allocator try harder than see a send fail.
        if (mode & __GFP_WAIT)
            mode |= __GFP_REPEAT;
        skbuff *skb = alloc_skb((unsigned)header_len, mode);
        err = -ENOBUFS;
        if (!skb)
            goto failure;
        if (data_len && !sock_fill_pages(sk, skb, data_len)) {
            kfree_skb(skb);
            goto failure;
        }
        skb_set_owner_w(skb, sk);
        return skb;
    }
failure:
    *errcode = err;
    return nullptr;
}
EXPORT_KSYM(sock_alloc_send_pskb);

extern "C" skbuff *sock_alloc_send_skb(sock *sk, unsigned long size, int noblock, int *errcode) {
    return sock_alloc_send_pskb(sk, size, 0, noblock, errcode);
}
EXPORT_KSYM(sock_alloc_send_skb);

extern "C" void *sock_kmalloc(sock *sk, int size, gfp_t mode) {
    // The unsigned comparison also turns away a negative size. It comes first, so the sum after it
    // adds at most sysctl_optmem_max.
    if ((unsigned)size > (unsigned)sysctl_optmem_max ||
        atomic_read(&sk->optmem_charged) + size >= sysctl_optmem_max)
        return nullptr;
    // Charged before kmalloc, which may sleep, so that another allocation in the meantime already
    // counts these bytes; a failed one is taken back.
    atomic_add(size, &sk->optmem_charged);
    void *mem = kmalloc((size_t)size, mode);
    if (!mem)
        atomic_sub(size, &sk->optmem_charged);
    return mem;
}
EXPORT_KSYM(sock_kmalloc);

// size must be the one given to sock_kmalloc: it is not stored with the memory, and a different
// value leaves optmem_charged wrong until __sk_free reports it.
extern "C" void sock_kfree_s(sock *sk, void *mem, int size) {
    kfree(mem);
    atomic_sub(size, &sk->optmem_charged);
}
EXPORT_KSYM(sock_kfree_s);

// Timers.
extern "C" void sk_reset_timer(sock *sk, timer_list *timer, unsigned long expires) {
    // A pending timer holds one reference on the socket. mod_timer returns 0 if the timer was not
    // pending, so moving a running timer takes no second one.
    if (!mod_timer(timer, expires))
        sock_hold(sk);
}
EXPORT_KSYM(sk_reset_timer);

extern "C" void sk_stop_timer(sock *sk, timer_list *timer) {
    // The timer's reference is dropped only if del_timer really removed a pending timer. If it has
    // already fired, the reference is not this function's to drop.
    if (del_timer(timer))
        __sock_put(sk);
}
EXPORT_KSYM(sk_stop_timer);

// The socket takes the route, dropping the one it had, and what the
// route's device can do; a device that segments in software takes the
// TCP super-packets, unless the route adds headers in front of them.
extern "C" void sk_setup_caps(sock *sk, dst *d) {
    __sk_dst_set(sk, d);
    net_device *dev = d->net_dev;
    u32 caps = dev->features;
    if (caps & NETIF_F_GSO)
        caps |= NETIF_F_GSO_SOFTWARE;
    // Moves the wanted segmentation types to their place among the device's feature bits. If one
    // of them is lacking, the features are taken over as they are. If none is wanted, need is 0
    // and the test passes.
    u32 need = sk->seg_type_needed << NETIF_F_GSO_SHIFT;
    if ((caps & need) == need) {
        if (d->header_room) {
            caps &= ~NETIF_F_GSO_MASK;
        } else {
            caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
            sk->seg_max_size = dev->gso_max_size;
        }
    }
    sk->route_caps = caps;
}
EXPORT_KSYM(sk_setup_caps);

// Time stamps.
extern "C" void sock_stamp_flag_on(sock *sk, int flag) {
    if (sock_flag(sk, (unsigned)flag))
        return;
    // Global stamping is enabled once per socket, however many of the two flags are set.
    // sock_stamp_flag_off disables it when the second of them goes, so the two calls stay paired.
    bool before = sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    sock_set_flag(sk, (unsigned)flag);
    if (!before)
        net_enable_timestamp();
}
EXPORT_KSYM(sock_stamp_flag_on);

extern "C" void sock_stamp_flag_off(sock *sk, int flag) {
    if (!sock_flag(sk, (unsigned)flag))
        return;
    sock_reset_flag(sk, (unsigned)flag);
    if (!sock_flag(sk, SOCK_TIMESTAMP) && !sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE))
        net_disable_timestamp();
}
EXPORT_KSYM(sock_stamp_flag_off);

// The last stamp, the current time standing in for a zero one.
static int sock_stamp_take(sock *sk, s32 out[2]) {
    // The first query switches stamping on for later packets, even though it may itself end in
    // -ENOENT.
    if (!sock_flag(sk, SOCK_TIMESTAMP))
        sock_stamp_flag_on(sk, SOCK_TIMESTAMP);
    if (sk->last_stamp[0] == -1)
        return -ENOENT;
    if (!sk->last_stamp[0] && !sk->last_stamp[1]) {
        ktime now = ktime_get_real();
        // The time is stored as well as returned, so a repeated query gives the same answer until
        // a new stamp replaces it.
        sk->last_stamp[0] = now.tv.sec;
        sk->last_stamp[1] = now.tv.nsec;
    }
    out[0] = sk->last_stamp[0];
    out[1] = sk->last_stamp[1];
    return 0;
}

extern "C" int sock_get_timestamp(sock *sk, void *userstamp) {
    s32 tv[2];
    int err = sock_stamp_take(sk, tv);
    if (err)
        return err;
    // The stored stamp is in nanoseconds and this call reports microseconds: 1500000 becomes 1500.
    // Just the local copy is changed.
    tv[1] /= 1000;
    return copy_to_user(userstamp, tv, sizeof(tv)) ? -EFAULT : 0;
}
EXPORT_KSYM(sock_get_timestamp);

extern "C" int sock_get_timestampns(sock *sk, void *userstamp) {
    s32 ts[2];
    int err = sock_stamp_take(sk, ts);
    if (err)
        return err;
    return copy_to_user(userstamp, ts, sizeof(ts)) ? -EFAULT : 0;
}
EXPORT_KSYM(sock_get_timestampns);

// Identity of the socket file.
extern "C" uid_t sock_i_uid(sock *sk) {
    // sk_common_release clears file_socket under the write side of this lock, so the inode is read
    // while the file still stands. A socket without a file gives 0, here and in sock_i_ino.
    read_guard g(&sk->sk_callback_lock);
    socket *sock = sk->file_socket;
    return sock ? socket_inode(sock)->i_uid : 0;
}
EXPORT_KSYM(sock_i_uid);

extern "C" unsigned long sock_i_ino(sock *sk) {
    read_guard g(&sk->sk_callback_lock);
    socket *sock = sk->file_socket;
    return sock ? socket_inode(sock)->i_ino : 0;
}
EXPORT_KSYM(sock_i_ino);

// Forwarders to the protocol.
extern "C" int sock_common_setsockopt(socket *sock, int level, int optname, char *optval,
                                      unsigned optlen) {
    struct sock *sk = sock->sk;
    return sk->protocol_ops->setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_KSYM(sock_common_setsockopt);

extern "C" int sock_common_getsockopt(socket *sock, int level, int optname, char *optval,
                                      int *optlen) {
    struct sock *sk = sock->sk;
    return sk->protocol_ops->getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_KSYM(sock_common_getsockopt);

extern "C" int sock_common_recvmsg(kiocb *iocb, socket *sock, msghdr *msg, size_t size,
                                   int flags) {
    struct sock *sk = sock->sk;
    int addr_len = 0;
    // MSG_DONTWAIT is passed on as a separate argument and taken out of the flags. The address
    // length reaches the caller just on success.
    int err = sk->protocol_ops->recvmsg(iocb, sk, msg, size, flags & MSG_DONTWAIT,
                                        flags & ~MSG_DONTWAIT, &addr_len);
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}
EXPORT_KSYM(sock_common_recvmsg);

// Stubs of the calls a family does not support.
extern "C" int sock_no_bind(socket *, sockaddr *, int) { return -EOPNOTSUPP; }
EXPORT_KSYM(sock_no_bind);
extern "C" int sock_no_connect(socket *, sockaddr *, int, int) { return -EOPNOTSUPP; }
EXPORT_KSYM(sock_no_connect);
extern "C" int sock_no_socketpair(socket *, socket *) { return -EOPNOTSUPP; }
EXPORT_KSYM(sock_no_socketpair);
extern "C" int sock_no_accept(socket *, socket *, int) { return -EOPNOTSUPP; }
EXPORT_KSYM(sock_no_accept);
extern "C" int sock_no_getname(socket *, sockaddr *, int *, int) { return -EOPNOTSUPP; }
EXPORT_KSYM(sock_no_getname);
// The result is a mask of events and not an error code, so "nothing ready" is 0.
extern "C" unsigned sock_no_poll(file *, socket *, poll_wait_table *) { return 0; }
EXPORT_KSYM(sock_no_poll);
extern "C" int sock_no_ioctl(socket *, unsigned, unsigned long) { return -EOPNOTSUPP; }
EXPORT_KSYM(sock_no_ioctl);
extern "C" int sock_no_listen(socket *, int) { return -EOPNOTSUPP; }
EXPORT_KSYM(sock_no_listen);
extern "C" int sock_no_shutdown(socket *, int) { return -EOPNOTSUPP; }
EXPORT_KSYM(sock_no_shutdown);
extern "C" int sock_no_setsockopt(socket *, int, int, char *, unsigned) { return -EOPNOTSUPP; }
EXPORT_KSYM(sock_no_setsockopt);
extern "C" int sock_no_getsockopt(socket *, int, int, char *, int *) { return -EOPNOTSUPP; }
EXPORT_KSYM(sock_no_getsockopt);
extern "C" int sock_no_sendmsg(kiocb *, socket *, msghdr *, size_t) { return -EOPNOTSUPP; }
EXPORT_KSYM(sock_no_sendmsg);
extern "C" int sock_no_recvmsg(kiocb *, socket *, msghdr *, size_t, int) { return -EOPNOTSUPP; }
EXPORT_KSYM(sock_no_recvmsg);
extern "C" int sock_no_mmap(file *, socket *, vm_area_struct *) { return -ENODEV; }
EXPORT_KSYM(sock_no_mmap);

extern "C" ssize_t sock_no_sendpage(socket *sock, page *pg, int offset, size_t size, int flags) {
    msghdr msg = {};
    msg.msg_flags = (u32)flags;
    // Falls back to an ordinary send: the page is mapped, and the mapping must last until
    // kernel_sendmsg returns, because the vector points into it.
    kvec iov = { (u8 *)kmap(pg) + offset, size };
    int res = kernel_sendmsg(sock, &msg, &iov, 1, size);
    kunmap(pg);
    return res;
}
EXPORT_KSYM(sock_no_sendpage);

// Socket-level options.

static int sock_bindiface(sock *sk, char *optval, int optlen) {
    if (!capable(CAP_NET_RAW))
        return -EPERM;
    if (optlen < 0)
        return -EINVAL;
    // The array starts as zeros and at most IFNAMSIZ - 1 bytes are copied over it, so the name
    // ends in a null whatever the user passes; a longer one is cut short.
    char name[IFNAMSIZ] = {};
    if (optlen > IFNAMSIZ - 1)
        optlen = IFNAMSIZ - 1;
    if (copy_from_user(name, optval, (unsigned long)optlen))
        return -EFAULT;
    int index = 0;
    if (name[0]) {
        rcu_read_lock();
        net_device *dev = dev_get_by_name_rcu(sock_net(sk), name);
        if (dev)
            index = dev->ifindex;
        // The index is copied out inside the read section, since the device may vanish after it.
        // The test below looks just at whether the pointer is null.
        rcu_read_unlock();
        if (!dev)
            return -ENODEV;
    }
    lock_sock(sk);
    sk->bound_ifindex = index;
    {
        write_guard g(&sk->sk_dst_lock);
        // The cached route may lead through another interface, so it is dropped and the next send
        // has to look one up.
        dst *old = sk->route_cache;
        sk->route_cache = nullptr;
        dst_release(old);
    }
    release_sock(sk);
    return 0;
}

static void sock_warn_obsolete_bsdcompat(const char *name) {
    static int warned;
    static char warncomm[TASK_COMM_LEN];
    // A program that repeats the call is named once in a row, and the log gets at most five such
    // lines in total.
    if (strcmp(warncomm, current->comm) && warned < 5) {
        strcpy(warncomm, current->comm);
        printk(KERN_WARNING "process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm, name);
        warned++;
    }
}

extern "C" int sock_set_timeout(s32 *timeo, char *optval, int optlen) {
    s32 tv[2];
    if (optlen < (int)sizeof(tv))
        return -EINVAL;
    if (copy_from_user(tv, optval, sizeof(tv)))
        return -EFAULT;
    // The microseconds are tested first, so an out-of-range value gives -EDOM even with negative
    // seconds. Negative seconds are then accepted as a timeout of 0, which means no waiting,
    // whereas 0 seconds and 0 microseconds mean waiting without end.
    if (tv[1] < 0 || tv[1] >= 1000000)
        return -EDOM;
    if (tv[0] < 0) {
        static int warned;
        *timeo = 0;
        if (warned < 10 && net_ratelimit()) {
            warned++;
            printk(KERN_INFO "sock_set_timeout: `%s' (pid %d) tries to set negative timeout\n",
                   current->comm, task_pid_vnr(current));
        }
        return 0;
    }
    *timeo = MAX_SCHEDULE_TIMEOUT_SOCK;
    if (!tv[0] && !tv[1])
        return 0;
    // The bound keeps the multiplication from overflowing; longer times stay at the unlimited
    // value. Microseconds round up to a whole tick: with HZ 100, 1 s and 5000 us give 100 + (5000
    // + 9999) / 10000 = 101 ticks.
    if (tv[0] < MAX_SCHEDULE_TIMEOUT_SOCK / HZ - 1)
        *timeo = tv[0] * HZ + (tv[1] + (1000000 / HZ - 1)) / (1000000 / HZ);
    return 0;
}
EXPORT_KSYM(sock_set_timeout);

static void sock_set_sndbuf(sock *sk, int val) {
    // The lock bit stops __sk_mem_schedule from shrinking a size the user chose. The value is
    // doubled, with a floor of 2048: 50000 becomes 100000, 500 becomes 2048. The callback then
    // wakes writers who may fit into the new size.
    sk->user_locks |= SOCK_SNDBUF_LOCK;
    sk->sndbuf_limit = 2 * val > 2048 ? 2 * val : 2048;
    sk->on_write_space(sk);
}

static void sock_set_rcvbuf(sock *sk, int val) {
    sk->user_locks |= SOCK_RCVBUF_LOCK;
    sk->rcvbuf_limit = 2 * val > 256 ? 2 * val : 256;
}

// Moves the socket into the namespace of a VRF id.
static int sock_move_to_vrf(sock *sk, u32 vrfid) {
    if (sock_net(sk)->vrfid == vrfid)
        return 0;
    // The lookup returns a reference, which becomes the socket's own; the one on the old namespace
    // is dropped after the pointer has moved.
    net_namespace *net = get_net_ns_by_vrfid(vrfid);
    if (!net)
        return -EINVAL;
    net_namespace *old = sk->netns;
    sk->netns = net;
    netns_put(old);
    return 0;
}

// Moves the calling task into the namespace of a VRF id.
static int task_move_to_vrf(u32 vrfid) {
    net_namespace *cur = current->ns_set->net_ns;
    if (cur->vrfid == vrfid)
        return 0;
    net_namespace *net = get_net_ns_by_vrfid(vrfid);
    if (!net)
        return -EINVAL;
    // The task's namespace set may be shared with other tasks, so the change is made in a new set
    // and not in place. The new set's reference on the old network namespace is swapped for the
    // one obtained above.
    nsproxy *n = namespaces_create(0, current, current->fs);
    if (IS_ERR(n)) {
        netns_put(net);
        return (int)PTR_ERR(n);
    }
    netns_put(n->net_ns);
    n->net_ns = net;
    task_switch_namespaces(current, n);
    return 0;
}

// The position in this table is the bit number in the SO_STAMPING value, for setting and for
// reading. The seven entries match the mask 0x7f; a new entry needs a wider mask.
static const u8 stamping_flags[] = {
    SOCK_TIMESTAMPING_TX_HARDWARE, SOCK_TIMESTAMPING_TX_SOFTWARE,
    SOCK_TIMESTAMPING_RX_HARDWARE, SOCK_TIMESTAMPING_RX_SOFTWARE,
    SOCK_TIMESTAMPING_SOFTWARE,    SOCK_TIMESTAMPING_SYS_HARDWARE,
    SOCK_TIMESTAMPING_RAW_HARDWARE,
};

// Runs with the owner lock held. val is the first int of the option value, already read; options
// with a larger structure copy it again from optval after checking optlen.
static int sock_setsockopt_locked(socket *sock, struct sock *sk, int optname, char *optval,
                                  unsigned optlen, int val) {
    int valbool = val != 0;
    switch (optname) {
    case SO_DEBUG:
        if (val && !capable(CAP_NET_ADMIN))
            return -EACCES;
        sock_valbool_flag(sk, SOCK_DBG, valbool);
        return 0;
    case SO_REUSEADDR:
        sk->reuse_addr = (u8)valbool;
        return 0;
    case SO_DONTROUTE:
        sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
        return 0;
    case SO_BROADCAST:
        sock_valbool_flag(sk, SOCK_BROADCAST, valbool);
        return 0;
    case SO_SNDBUF:
        // The unsigned comparison sends a negative value to the maximum as well, so the doubling
        // that follows starts from a bounded number.
        if ((unsigned)val > (unsigned)sysctl_wmem_max)
            val = sysctl_wmem_max;
        sock_set_sndbuf(sk, val);
        return 0;
    case SO_SNDBUFOVR:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        sock_set_sndbuf(sk, val);
        return 0;
    case SO_RCVBUF:
        if ((unsigned)val > (unsigned)sysctl_rmem_max)
            val = sysctl_rmem_max;
        sock_set_rcvbuf(sk, val);
        return 0;
    case SO_RCVBUFOVR:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        sock_set_rcvbuf(sk, val);
        return 0;
    case SO_KEEPALIVE:
        // Protocol number 6 is TCP. The toggle is called before the flag changes, so at that point
        // the flag still shows the old setting.
        if (sk->ip_protocol == 6)
            tcp_keepalive_toggle(sk, valbool);
        sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
        return 0;
    case SO_OOBINLINE:
        sock_valbool_flag(sk, SOCK_URGINLINE, valbool);
        return 0;
    case SO_NOUDPCSUM:
        sk->udp_csum_off = valbool;
        return 0;
    case SO_TXPRIORITY:
        if ((val < 0 || val > 6) && !capable(CAP_NET_ADMIN))
            return -EPERM;
        sk->tx_priority = (u32)val;
        return 0;
    case SO_LINGER: {
        s32 ling[2];
        if (optlen < sizeof(ling))
            return -EINVAL;
        if (copy_from_user(ling, optval, sizeof(ling)))
            return -EFAULT;
        if (!ling[0]) {
            sock_reset_flag(sk, SOCK_LINGER);
        } else {
            // The unsigned comparison treats a negative time like a huge one: both become the
            // longest wait instead of overflowing the multiplication. With HZ 100, 5 seconds are
            // stored as 500.
            sk->linger_time = (u32)ling[1] < MAX_SCHEDULE_TIMEOUT_SOCK / HZ
                                  ? ling[1] * HZ
                                  : MAX_SCHEDULE_TIMEOUT_SOCK;
            sock_set_flag(sk, SOCK_LINGER);
        }
        return 0;
    }
    case SO_BSDCOMPAT:
        sock_warn_obsolete_bsdcompat("setsockopt");
        return 0;
    case SO_CREDMSGS:
        if (valbool)
            set_bit(SOCK_PASSCRED, &sock->flags);
        else
            clear_bit(SOCK_PASSCRED, &sock->flags);
        return 0;
    case SO_SECCTXMSGS:
        if (valbool)
            set_bit(SOCK_PASSSEC, &sock->flags);
        else
            clear_bit(SOCK_PASSSEC, &sock->flags);
        return 0;
    case SO_RXSTAMP:
    case SO_RXSTAMPNS:
        if (!valbool) {
            sock_reset_flag(sk, SOCK_RCVTSTAMP);
            sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
            return 0;
        }
        // RCVTSTAMP says that stamps are wanted, RCVTSTAMPNS that they are wanted in nanoseconds,
        // so the later of the two options wins. Switching off clears both but leaves
        // SOCK_TIMESTAMP set.
        sock_valbool_flag(sk, SOCK_RCVTSTAMPNS, optname == SO_RXSTAMPNS);
        sock_set_flag(sk, SOCK_RCVTSTAMP);
        sock_stamp_flag_on(sk, SOCK_TIMESTAMP);
        return 0;
    case SO_STAMPING:
        // Unknown bits are refused before any flag has changed.
        if (val & ~0x7f)
            return -EINVAL;
        for (unsigned i = 0; i < ARRAY_SIZE(stamping_flags); i++) {
            unsigned flag = stamping_flags[i];
            bool on = (val >> i) & 1;
            // This one flag takes part in the global stamping count and goes through the paired
            // helpers; the others are plain flags. A val of 0x18 sets bits 3 and 4, that is
            // SOCK_TIMESTAMPING_RX_SOFTWARE and SOCK_TIMESTAMPING_SOFTWARE.
            if (flag == SOCK_TIMESTAMPING_RX_SOFTWARE) {
                if (on)
                    sock_stamp_flag_on(sk, (int)flag);
                else
                    sock_stamp_flag_off(sk, (int)flag);
            } else {
                sock_valbool_flag(sk, flag, on);
            }
        }
        return 0;
    case SO_RCVLOWAT:
        // A negative mark means as much as possible, and 0 becomes 1, so a reader always waits for
        // at least one byte.
        sk->rcv_lowat = val < 0 ? 0x7fffffff : (val ? val : 1);
        return 0;
    case SO_RCVTIMEO:
        return sock_set_timeout(&sk->rcv_timeout, optval, (int)optlen);
    case SO_SNDTIMEO:
        return sock_set_timeout(&sk->snd_timeout, optval, (int)optlen);
    case SO_FILTERATTACH: {
        if (optlen != sizeof(sock_fprog))
            return -EINVAL;
        sock_fprog fprog;
        if (copy_from_user(&fprog, optval, sizeof(fprog)))
            return -EFAULT;
        return sk_filter_attach(&fprog, sk);
    }
    case SO_FILTERDETACH:
        return sk_filter_detach(sk);
    case SO_SOCKVRF:
        // Another VRF's namespace is another network: an administrator's move.
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        return sock_move_to_vrf(sk, (u32)val);
    case SO_TASKVRF:
        if (!capable(PRIV_ADMIN))
            return -EPERM;
        return task_move_to_vrf((u32)val);
    case SO_PKTMARK:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        sk->sock_mark = (u32)val;
        return 0;
    case SO_DROPCOUNT:
        sock_valbool_flag(sk, SOCK_RXQ_OVFL, valbool);
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

extern "C" int sock_setsockopt(socket *sock, int level, int optname, char *optval,
                               unsigned optlen) {
    struct sock *sk = sock->sk;
    // Handled before the int is read, since its value is a name that may be shorter than an int,
    // and because sock_bindiface takes the owner lock itself.
    if (optname == SO_BINDIFACE)
        return sock_bindiface(sk, optval, (int)optlen);
    if (optlen < sizeof(int))
        return -EINVAL;
    int val;
    if (get_user(val, (int *)optval))
        return -EFAULT;
    lock_sock(sk);
    int ret = sock_setsockopt_locked(sock, sk, optname, optval, optlen, val);
    release_sock(sk);
    return ret;
}
EXPORT_KSYM(sock_setsockopt);

extern "C" void cred_to_ucred(pid *p, const cred *cr, ucred *out) {
    out->pid = pid_vnr(p);
    // All ones is the answer when there are no credentials, as for a socket with no recorded peer.
    out->uid = out->gid = 0xffffffffu;
    if (!cr)
        return;
    user_namespace *mine = current_cred()->user->user_ns;
    if (cr->user->user_ns == mine) {
        out->uid = cr->euid;
        out->gid = cr->egid;
        return;
    }
    // Climbs from the caller's user namespace through the creators. If the peer's user created
    // this namespace or one further out, it appears as id 0; a peer unrelated to that chain gets
    // the overflow ids.
    for (user_namespace *ns = mine; ns && ns->creator; ns = ns->creator->user_ns) {
        if (ns->creator == cr->user) {
            out->uid = out->gid = 0;
            return;
        }
    }
    out->uid = out->gid = 65534; // the overflow ids
}
EXPORT_KSYM(cred_to_ucred);

extern "C" int sock_option_get(socket *sock, int level, int optname, char *optval,
                               int *optlen) {
    struct sock *sk = sock->sk;
    // Zeroed at the start, so cases that set nothing, such as an unlimited timeout, report 0. The
    // owner lock is not taken here, so values may change while they are read.
    union {
        int val;
        s32 pair[2];
    } v = {};
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    int lv = sizeof(int);
    switch (optname) {
    case SO_DEBUG:
        v.val = sock_flag(sk, SOCK_DBG);
        break;
    case SO_DONTROUTE:
        v.val = sock_flag(sk, SOCK_LOCALROUTE);
        break;
    case SO_BROADCAST:
        v.val = sock_flag(sk, SOCK_BROADCAST);
        break;
    case SO_SNDBUF:
        v.val = sk->sndbuf_limit;
        break;
    case SO_RCVBUF:
        v.val = sk->rcvbuf_limit;
        break;
    case SO_REUSEADDR:
        v.val = sk->reuse_addr;
        break;
    case SO_KEEPALIVE:
        v.val = sock_flag(sk, SOCK_KEEPOPEN);
        break;
    case SO_TYPE:
        v.val = sk->sock_type;
        break;
    case SO_PROTONUM:
        v.val = sk->ip_protocol;
        break;
    case SO_ADDRFAMILY:
        v.val = sk->addr_family;
        break;
    case SO_ERROR:
        // sock_error gives a negative code, so the sign is turned. The soft error is looked at
        // just when there is no hard one, and is swapped for 0 so that it is reported once.
        v.val = -sock_error(sk);
        if (!v.val)
            v.val = xchg_ptr(&sk->soft_err, 0);
        break;
    case SO_OOBINLINE:
        v.val = sock_flag(sk, SOCK_URGINLINE);
        break;
    case SO_NOUDPCSUM:
        v.val = sk->udp_csum_off;
        break;
    case SO_TXPRIORITY:
        v.val = (int)sk->tx_priority;
        break;
    case SO_LINGER:
        lv = sizeof(v.pair);
        v.pair[0] = sock_flag(sk, SOCK_LINGER);
        v.pair[1] = (s32)(sk->linger_time / HZ);
        break;
    case SO_BSDCOMPAT:
        sock_warn_obsolete_bsdcompat("getsockopt");
        break;
    case SO_RXSTAMP:
        v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
        break;
    case SO_RXSTAMPNS:
        v.val = sock_flag(sk, SOCK_RCVTSTAMPNS);
        break;
    case SO_STAMPING:
        // The inverse of the loop in sock_setsockopt_locked: flag i of the table goes back to bit
        // i.
        for (unsigned i = 0; i < ARRAY_SIZE(stamping_flags); i++)
            v.val |= sock_flag(sk, stamping_flags[i]) << i;
        break;
    case SO_RCVTIMEO:
    case SO_SNDTIMEO: {
        s32 t = optname == SO_RCVTIMEO ? sk->rcv_timeout : sk->snd_timeout;
        lv = sizeof(v.pair);
        if (t != MAX_SCHEDULE_TIMEOUT_SOCK) {
            // Undoes the conversion of sock_set_timeout, in whole ticks: with HZ 100, the 101
            // ticks made from 1 s and 5000 us read back as 1 s and 10000 us.
            v.pair[0] = t / HZ;
            v.pair[1] = (t % HZ) * (1000000 / HZ);
        }
        break;
    }
    case SO_RCVLOWAT:
        v.val = sk->rcv_lowat;
        break;
    case SO_SNDLOWAT:
        v.val = 1;
        break;
    case SO_CREDMSGS:
        v.val = test_bit(SOCK_PASSCRED, &sock->flags);
        break;
    case SO_SECCTXMSGS:
        v.val = test_bit(SOCK_PASSSEC, &sock->flags);
        break;
    case SO_PEERIDENT: {
        ucred peer;
        cred_to_ucred(sk->peer_pid, sk->peer_cred, &peer);
        // This case and SO_PEERADDR copy their own data and jump past the common copy, which would
        // cut the length down to lv.
        if (len > (int)sizeof(peer))
            len = sizeof(peer);
        if (copy_to_user(optval, &peer, (unsigned long)len))
            return -EFAULT;
        goto lenout;
    }
    case SO_PEERADDR: {
        u8 address[MAX_SOCK_ADDR];
        int alen;
        if (sock->ops->getname(sock, (sockaddr *)address, &alen, 2))
            return -ENOTCONN;
        // Asking for more bytes than the address has is an error here, whereas other options
        // shorten len to fit.
        if (alen < len)
            return -EINVAL;
        if (copy_to_user(optval, address, (unsigned long)len))
            return -EFAULT;
        goto lenout;
    }
    case SO_ACCEPTCONN:
        v.val = sk->sk_state == TCP_LISTEN;
        break;
    case SO_SOCKVRF:
        v.val = (int)sock_net(sk)->vrfid;
        break;
    case SO_PKTMARK:
        v.val = (int)sk->sock_mark;
        break;
    case SO_DROPCOUNT:
        v.val = sock_flag(sk, SOCK_RXQ_OVFL);
        break;
    default:
        return -ENOPROTOOPT;
    }
    // A shorter buffer gets the first len bytes of the value, and the length written back tells
    // the user how much was copied.
    if (len > lv)
        len = lv;
    if (copy_to_user(optval, &v, (unsigned long)len))
        return -EFAULT;
lenout:
    if (put_user(len, optlen))
        return -EFAULT;
    return 0;
}
EXPORT_KSYM(sock_option_get);

// The protocol registry.

static DEFINE_RWLOCK(proto_list_lock);
static LIST_HEAD(proto_registry);
#define PROTO_INUSE_NR 64
static unsigned long proto_inuse_bitmap[PROTO_INUSE_NR / BITS_PER_LONG];
static int proto_inuse_id;

static int *net_inuse_counters(net_namespace *net) {
    // The id is filled in when net_inuse_ops is registered, so the counters may not be used before
    // proto_registry_init has run.
    return (int *)netns_generic_slot(net, proto_inuse_id);
}

extern "C" void sock_prot_inuse_add(net_namespace *net, proto *prot, int delta) {
    net_inuse_counters(net)[prot->counter_index] += delta;
}
EXPORT_KSYM(sock_prot_inuse_add);

extern "C" int sock_prot_inuse_get(net_namespace *net, proto *prot) {
    int v = net_inuse_counters(net)[prot->counter_index];
    // A negative sum is shown as 0.
    return v > 0 ? v : 0;
}
EXPORT_KSYM(sock_prot_inuse_get);

static void proto_assign_index(proto *prot) {
    prot->counter_index = (u32)find_first_zero_bit(proto_inuse_bitmap, PROTO_INUSE_NR);
    // The last index, 63, is the shared overflow slot: its bit is not set, so it can be given out
    // repeatedly, and protocols that land there are counted together. That leaves 0 to 62 for
    // protocols of their own. The caller holds proto_list_lock for writing.
    if (prot->counter_index >= PROTO_INUSE_NR - 1) {
        prot->counter_index = PROTO_INUSE_NR - 1;
        printk(KERN_ERR "PROTO_INUSE_NR exhausted\n");
        return;
    }
    set_bit(prot->counter_index, proto_inuse_bitmap);
}

static void proto_release_index(proto *prot) {
    if (prot->counter_index != PROTO_INUSE_NR - 1)
        clear_bit(prot->counter_index, proto_inuse_bitmap);
}

// Copes with a half-built protocol, because each cache is tested first and its pointer cleared
// afterwards; proto_register uses it to back out. The names are freed after the caches that were
// created with them.
static void proto_slabs_destroy(proto *prot, char *request_name) {
    if (prot->timewait_handlers && prot->timewait_handlers->slab) {
        kmem_cache_destroy(prot->timewait_handlers->slab);
        prot->timewait_handlers->slab = nullptr;
    }
    kfree(prot->timewait_handlers ? prot->timewait_handlers->slab_name : nullptr);
    if (prot->timewait_handlers)
        prot->timewait_handlers->slab_name = nullptr;
    if (prot->request_handlers && prot->request_handlers->slab) {
        kmem_cache_destroy(prot->request_handlers->slab);
        prot->request_handlers->slab = nullptr;
    }
    kfree(request_name);
    if (prot->record_slab) {
        kmem_cache_destroy(prot->record_slab);
        prot->record_slab = nullptr;
    }
}

extern "C" int proto_register(proto *prot, int with_slabs) {
    char *request_name = nullptr;
    // Without slabs record_slab is left as it is; when it is null, sk_prot_alloc and sk_prot_free
    // use the general allocator.
    if (with_slabs) {
        prot->record_slab = kmem_cache_create(prot->name, prot->record_size, 0,
                                              prot->slab_mode | CACHE_HWCACHE_ALIGN, nullptr);
        if (!prot->record_slab) {
            printk(KERN_CRIT "%s: Can't create sock SLAB cache!\n", prot->name);
            return -ENOBUFS;
        }
        if (prot->request_handlers) {
            request_name = kasprintf(GFP_KERNEL, "request_sock_%s", prot->name);
            request_sock_handlers *rsk = prot->request_handlers;
            if (request_name)
                rsk->slab = kmem_cache_create(request_name, rsk->obj_size, 0,
                                              CACHE_HWCACHE_ALIGN, nullptr);
            // Covers both failures: with no name the cache is not created, and the slab pointer
            // stays as it was.
            if (!rsk->slab) {
                printk(KERN_CRIT "%s: Can't create request sock SLAB cache!\n", prot->name);
                proto_slabs_destroy(prot, request_name);
                return -ENOBUFS;
            }
        }
        if (timewait_sock_handlers *tw = prot->timewait_handlers) {
            tw->slab_name = kasprintf(GFP_KERNEL, "tw_sock_%s", prot->name);
            if (tw->slab_name)
                tw->slab = kmem_cache_create(tw->slab_name, tw->obj_size, 0, prot->slab_mode,
                                             nullptr);
            if (!tw->slab) {
                proto_slabs_destroy(prot, request_name);
                return -ENOBUFS;
            }
        }
    }
    // The list is joined last, once the caches exist, so that readers of the registry see a
    // finished protocol. The allocations above may sleep and therefore stay outside this lock.
    write_guard g(&proto_list_lock);
    list_add(&prot->node, &proto_registry);
    proto_assign_index(prot);
    return 0;
}
EXPORT_KSYM(proto_register);

extern "C" void proto_unregister(proto *prot) {
    {
        // The protocol leaves the list before its caches go, so that a reader holding the lock in
        // proto_seq_show does not meet one that is being taken apart.
        write_guard g(&proto_list_lock);
        proto_release_index(prot);
        list_del(&prot->node);
    }
    proto_slabs_destroy(prot, nullptr);
}
EXPORT_KSYM(proto_unregister);

#define SEQ_START_TOKEN ((void *)1)

static void *proto_seq_start(seq_file *seq, loff_t *pos) ACQUIRE_SHARED(proto_list_lock) {
    // Held from start to stop, so no protocol can leave the list while its line is printed.
    // seq_file calls stop after each start, which keeps the lock paired.
    read_lock(&proto_list_lock);
    // Position 0 gives the list head itself, which proto_seq_show recognises and turns into the
    // heading line.
    return seq_list_start_head(&proto_registry, *pos);
}

static void *proto_seq_next(seq_file *seq, void *v, loff_t *pos) {
    return seq_list_next(v, &proto_registry, pos);
}

static void proto_seq_stop(seq_file *seq, void *v) RELEASE_SHARED(proto_list_lock) {
    read_unlock(&proto_list_lock);
}

static char proto_method_implemented(const void *method) { return method ? 'y' : 'n'; }

static int proto_seq_show(seq_file *seq, void *v) {
    if (v == &proto_registry) {
        seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size",
                   "sockets", "memory", "press", "maxhdr", "slab", "module",
                   "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
        return 0;
    }
    proto *p = list_entry((list_head *)v, proto, node);
    // The order here must follow the two-letter headings above, from cl to em. A new method needs
    // a heading, an entry, a larger c and one more field in the format.
    const void *ops[] = { (void *)p->close, (void *)p->connect, (void *)p->disconnect,
                          (void *)p->accept, (void *)p->ioctl, (void *)p->init,
                          (void *)p->destroy, (void *)p->shutdown, (void *)p->setsockopt,
                          (void *)p->getsockopt, (void *)p->sendmsg, (void *)p->recvmsg,
                          (void *)p->sendpage, (void *)p->bind, (void *)p->do_backlog,
                          (void *)p->hash, (void *)p->unhash, (void *)p->get_port,
                          (void *)p->on_memory_pressure };
    char c[19];
    for (unsigned i = 0; i < ARRAY_SIZE(ops); i++)
        c[i] = proto_method_implemented(ops[i]);
    // The socket count is that of the reader's own network namespace. A memory value of -1 and a
    // pressure of NI mark a protocol that does not keep these figures.
    seq_printf(seq,
               "%-9s %4u %6d  %6d   %-3s %6u   %-3s  %-10s %2c %2c %2c %2c %2c %2c %2c %2c %2c "
               "%2c %2c %2c %2c %2c %2c %2c %2c %2c %2c\n",
               p->name, p->record_size, sock_prot_inuse_get(seq_file_net(seq), p),
               p->pages_charged ? atomic_read(p->pages_charged) : -1,
               p->pressure_flag ? (*p->pressure_flag ? "yes" : "no") : "NI", p->max_hdr_len,
               p->record_slab ? "yes" : "no",
               p->owner_module ? p->owner_module->name : "kernel", c[0], c[1], c[2], c[3], c[4],
               c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15], c[16],
               c[17], c[18]);
    return 0;
}

static const seq_iter_ops proto_seq_ops = {
    .start = proto_seq_start,
    .stop = proto_seq_stop,
    .next = proto_seq_next,
    .show = proto_seq_show,
};

static int proto_seq_open(inode *ino, file *f) {
    return seq_open_net(ino, f, &proto_seq_ops, sizeof(net_seq_private));
}

static const file_operations proto_seq_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = proto_seq_open,
    .release = seq_release_net,
};

static int proto_net_init(net_namespace *net) {
    return proc_net_fops_create(net, "protocols", 0444, &proto_seq_fops) ? 0 : -ENOMEM;
}

static void proto_net_exit(net_namespace *net) { proc_net_remove(net, "protocols"); }

static pernet_ops proto_net_ops = { .init = proto_net_init, .exit = proto_net_exit };

// Registration writes an id to proto_inuse_id and gives each namespace its own array of 64
// counters, one int per index.
static pernet_ops net_inuse_ops = {
    .id = &proto_inuse_id,
    .size = PROTO_INUSE_NR * sizeof(int),
};

extern "C" int proto_registry_init(void) {
    // The counters come before the proc file, because reading that file looks them up. A failure
    // stops the boot, since later code uses them without a test.
    if (register_pernet_subsys(&net_inuse_ops))
        panic("Cannot initialize net inuse counters");
    return register_pernet_subsys(&proto_net_ops);
}
