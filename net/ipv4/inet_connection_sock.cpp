// The connection-oriented IPv4 socket below TCP: port binding, listen,
// accept, the SYN table's requests and their ageing, children and their
// destruction, the timers; and the local port range.
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/in.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/socket.h>
#include <net/xfrm.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/jhash.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/random.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/wait.h>

// Takes a listening socket from its port to its end: the port search puts it in a hash bucket,
// listening adds a SYN table and checks the port again, requests age in that table, and finished
// ones wait on the accept queue with their child until a caller takes them or the listener stops.
// Three locks guard the shared state: each bucket's spinlock its owners, syn_wait_lock the links
// of the SYN table, and a sequence lock this port range. The socket's keepalive timer is armed by
// the first request in an empty table and again after each pruning that leaves some.
inet_local_ports sysctl_local_ports = {
    __SEQLOCK_UNLOCKED(sysctl_local_ports.lock),
    { 32768, 61000 },
};
EXPORT_KSYM(sysctl_local_ports);

// How often a SYN-ACK is retried when the socket sets no syn_retries of its own;
// inet_csk_reqsk_queue_prune may lower it under load.
int sysctl_tcp_synack_retries = 5;
EXPORT_KSYM(sysctl_tcp_synack_retries);

const char inet_csk_timer_bug_msg[] = "inet_csk BUG: unknown timer value\n";
EXPORT_KSYM(inet_csk_timer_bug_msg);

// Reads both bounds again if a writer came in between, so low and high belong to the same setting.
extern "C" void inet_get_local_port_range(int *low, int *high) {
    u32 seq;
    do {
        seq = read_seqbegin(&sysctl_local_ports.lock);
        *low = sysctl_local_ports.range[0];
        *high = sysctl_local_ports.range[1];
    } while (read_seqretry(&sysctl_local_ports.lock, seq));
}
EXPORT_KSYM(inet_get_local_port_range);

static inet_hash_tables *sk_tables(const sock *sk) {
    return (inet_hash_tables *)sk->protocol_ops->hash_tables;
}

// A socket that may share a port without the conflict check.
static bool sk_reusable(const sock *sk) { return sk->reuse_addr && sk->sk_state != TCP_LISTEN; }

// TIME-WAIT owners keep their local address in their own record.
static __be32 owner_rcv_saddr(const sock *sk) {
    // Such an owner is an inet_twsk and not a full socket, though it sits in the same list, so
    // inet_sk must not be applied to it.
    return sk->sk_state == 6 ? ((const inet_twsk *)sk)->rcv_saddr : inet_sk(sk)->bound_addr;
}
static bool owner_ipv6only(const sock *sk) {
    return sk->sk_state == 6 ? ((const inet_twsk *)sk)->ipv6only : inet_sk_ipv6only(sk);
}

// Returns 1 if another owner of the port rules sk out: the two overlap in device and in address,
// and address reuse does not excuse it. The bucket's lock must be held, as the owner list is
// walked.
extern "C" int inet_csk_bind_conflict(const sock *sk, const inet_port_bucket *tb) {
    __be32 rcv_saddr = inet_sk(sk)->bound_addr;
    const hlist_node *n;
    hlist_for_each(n, &tb->owners) {
        const sock *sk2 = container_of(n, sock, bind_link);
        // sk may already be an owner, since inet_csk_listen_start checks the port again for a
        // bound socket.
        if (sk2 == sk || owner_ipv6only(sk2))
            continue;
        // An index of 0 means not bound to a device and overlaps with every device.
        if (sk->bound_ifindex && sk2->bound_ifindex && sk->bound_ifindex != sk2->bound_ifindex)
            continue;
        // Reuse needs both sockets to ask for it, and does not apply against one that is
        // listening.
        if (sk->reuse_addr && sk2->reuse_addr && sk2->sk_state != TCP_LISTEN)
            continue;
        __be32 addr2 = owner_rcv_saddr(sk2);
        // A zero address stands for all local addresses, so it overlaps with any other.
        if (!addr2 || !rcv_saddr || addr2 == rcv_saddr)
            return 1;
    }
    return 0;
}
EXPORT_KSYM(inet_csk_bind_conflict);

// One chain mixes ports and namespaces that hash alike, so both are compared. The chain's lock is
// held by the caller.
static inet_port_bucket *port_bucket_find(inet_bind_hashbucket *head, const net_namespace *net,
                                          u16 port) {
    inet_port_bucket *tb;
    hlist_for_each_entry(tb, &head->chain, node) {
        if (tb->netns == net && tb->port == port)
            return tb;
    }
    return nullptr;
}

// Returns 0 with the socket in the port's bucket, or 1 on failure. With snum 0 it first searches
// the local range for a port, then goes through the same steps as for a given one.
extern "C" int inet_csk_get_port(sock *sk, unsigned short snum) NO_THREAD_SAFETY_ANALYSIS {
    inet_hash_tables *h = sk_tables(sk);
    net_namespace *net = sock_net(sk);
    inet_bind_hashbucket *head;
    inet_port_bucket *tb;
    // smallest_size stays -1 when the port was given by the caller or no shareable one was seen,
    // and the tests below depend on that.
    int smallest_size = -1, attempts = 5, ret = 1;
    local_bh_disable();
    if (!snum) {
    again:
        int low, high;
        inet_get_local_port_range(&low, &high);
        // Each port is tried at most once per search: for 32768 to 61000 that is 28233 tries, from
        // a random start and wrapping at high.
        int remaining = high - low + 1;
        int rover = low + (int)(random32() % (u32)remaining), smallest_rover = rover;
        smallest_size = -1;
        do {
            head = &h->bhash[inet_bhashfn(net, (u16)rover, h->bhash_size)];
            spin_lock(&head->lock);
            tb = port_bucket_find(head, net, (u16)rover);
            // No bucket means the port is free. The loop is left with head locked, and
            // tb_not_found relies on that lock to create the bucket.
            if (!tb)
                break;
            // Remembers the shareable port with the fewest owners as a fallback for when none is
            // free.
            if (tb->fastreuse > 0 && sk_reusable(sk) &&
                (tb->num_owners < smallest_size || smallest_size == -1)) {
                smallest_size = tb->num_owners;
                smallest_rover = rover;
                // More sockets than ports: every port is shared anyway.
                if (atomic_read(&h->bsockets) > high - low + 1) {
                    spin_unlock(&head->lock);
                    snum = (u16)smallest_rover;
                    goto have_snum;
                }
            }
            spin_unlock(&head->lock);
            if (++rover > high)
                rover = low;
        } while (--remaining > 0);
        // Leaving by break skips the countdown, so remaining is still at least 1 even on the last
        // port; 0 means every port was in use.
        if (remaining <= 0) {
            if (smallest_size == -1)
                goto fail;
            snum = (u16)smallest_rover;
            goto have_snum;
        }
        snum = (u16)rover;
        goto tb_not_found;
    }
have_snum:
    head = &h->bhash[inet_bhashfn(net, snum, h->bhash_size)];
    spin_lock(&head->lock);
    tb = port_bucket_find(head, net, snum);
    if (tb && !hlist_empty(&tb->owners)) {
        // Each owner of a bucket with fastreuse set is reusable, so a given port needs no walk
        // over the owners. A port picked by the search has smallest_size set and gets the full
        // check.
        if (tb->fastreuse > 0 && sk_reusable(sk) && smallest_size == -1)
            goto success;
        const inet_csk_af_ops *ops = inet_csk_of(sk)->af_ops;
        if (ops->bind_conflict(sk, tb)) {
            // A picked port that conflicts starts a new search from another random port, 5 times
            // at most. A port named by the caller fails at once.
            if (sk_reusable(sk) && smallest_size != -1 && --attempts >= 0) {
                spin_unlock(&head->lock);
                goto again;
            }
            goto fail_unlock;
        }
    }
tb_not_found:
    if (!tb && !(tb = inet_bind_bucket_new(h->bind_bucket_cachep, net, head, snum)))
        goto fail_unlock;
    // fastreuse holds only while every owner is reusable. The first owner sets it, one that is not
    // reusable clears it, and it can return only after the bucket has emptied.
    if (hlist_empty(&tb->owners))
        tb->fastreuse = sk_reusable(sk) ? 1 : 0;
    else if (tb->fastreuse && !sk_reusable(sk))
        tb->fastreuse = 0;
success:
    // A socket that already owns the port, as when it starts to listen, must not be linked a
    // second time.
    if (!inet_csk_of(sk)->bind_hash)
        inet_bind_owner_add(sk, tb, snum);
    WARN_ON(inet_csk_of(sk)->bind_hash != tb);
    ret = 0;
fail_unlock:
    spin_unlock(&head->lock);
fail:
    local_bh_enable();
    return ret;
}
EXPORT_KSYM(inet_csk_get_port);

// Allocates the table first, so that a failure there leaves the socket's state unchanged. On a
// port conflict the socket is closed again and the table freed.
extern "C" int inet_csk_listen_start(sock *sk, int nr_table_entries) {
    inet_csk *icsk = inet_csk_of(sk);
    inet_sock *inet = inet_sk(sk);
    int rc = reqsk_queue_syn_table_alloc(&icsk->accept_queue, (unsigned)nr_table_entries);
    if (rc)
        return rc;
    sk->accept_limit = 0;
    sk->accept_backlog = 0;
    memset(&icsk->ack, 0, sizeof(icsk->ack));
    // Set before the port is checked, because a listener is no longer reusable. Two sockets may
    // share a port through address reuse, but once one listens, the second finds it in TCP_LISTEN
    // and gets -EADDRINUSE.
    sk->sk_state = TCP_LISTEN;
    if (!sk->protocol_ops->get_port(sk, inet->local_port)) {
        inet->source_port = cpu_to_be16(inet->local_port);
        {
            write_guard g(&sk->sk_dst_lock);
            dst *old = sk->route_cache;
            sk->route_cache = nullptr;
            dst_release(old);
        }
        // Comes last, so that lookups find the listener only when its port and table are ready.
        sk->protocol_ops->hash(sk);
        return 0;
    }
    sk->sk_state = TCP_CLOSE;
    reqsk_queue_syn_table_free(&icsk->accept_queue);
    return -EADDRINUSE;
}
EXPORT_KSYM(inet_csk_listen_start);

static bool accept_queue_empty(const inet_csk *icsk) { return !icsk->accept_queue.accept_head; }

// Sleeps for an accepted child; the socket lock is let go meanwhile.
static int inet_csk_wait_for_connect(sock *sk, long timeo) {
    inet_csk *icsk = inet_csk_of(sk);
    DEFINE_WAIT(wait);
    int err;
    for (;;) {
        // Queued before the socket lock is released: a child that arrives between the release and
        // the sleep then still wakes this task. Exclusive, so that one child need not wake every
        // waiter.
        prepare_to_wait_exclusive(sk->waitq, &wait, TASK_INTERRUPTIBLE);
        release_sock(sk);
        if (accept_queue_empty(icsk))
            timeo = schedule_timeout(timeo);
        lock_sock(sk);
        // Each error is set before its test, and the order matters: a child that is ready wins
        // over a closed listener, a signal or a timeout.
        err = 0;
        if (!accept_queue_empty(icsk))
            break;
        err = -EINVAL;
        if (sk->sk_state != TCP_LISTEN)
            break;
        err = sock_intr_errno(timeo);
        if (signal_pending(current))
            break;
        err = -EAGAIN;
        if (!timeo)
            break;
    }
    finish_wait(sk->waitq, &wait);
    return err;
}

// Returns the oldest finished child, or null with the reason in err. A listener that is closed
// while the caller waits gives -EINVAL.
extern "C" sock *inet_csk_accept(sock *sk, int flags, int *err) {
    inet_csk *icsk = inet_csk_of(sk);
    int error;
    lock_sock(sk);
    error = -EINVAL;
    if (sk->sk_state != TCP_LISTEN)
        goto out_err;
    if (accept_queue_empty(icsk)) {
        long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
        // A wait of 0, as with O_NONBLOCK, ends here without sleeping.
        error = -EAGAIN;
        if (!timeo)
            goto out_err;
        error = inet_csk_wait_for_connect(sk, timeo);
        if (error)
            goto out_err;
    }
    {
        request_sock_queue *queue = &icsk->accept_queue;
        request_sock *req = queue->accept_head;
        queue->accept_head = req->dl_next;
        // The tail would otherwise still point at the request that is freed below.
        if (!queue->accept_head)
            queue->accept_tail = nullptr;
        sock *newsk = req->child;
        sk->accept_backlog--;
        kmem_cache_free(req->rsk_ops->slab, req);
        WARN_ON(newsk->sk_state == TCP_SYN_RECV);
        release_sock(sk);
        return newsk;
    }
out_err:
    release_sock(sk);
    *err = error;
    return nullptr;
}
EXPORT_KSYM(inet_csk_accept);

static u32 inet_synq_hash(__be32 raddr, __be16 rport, u32 rnd, u32 synq_hsize) {
    // The mask works as a modulo only if the table size is a power of two: 256 entries give
    // indexes 0 to 255.
    return jhash_3words(be32_to_cpu(raddr), be16_to_cpu(rport), 0, rnd) & (synq_hsize - 1);
}

// Finds the pending request for a peer. prevp receives the link that points at it, so the caller
// can unlink without another walk; with no match the result is null and prevp is left as it was.
extern "C" request_sock *inet_csk_search_req(const sock *sk, request_sock ***prevp, __be16 rport,
                                             __be32 raddr, __be32 laddr) {
    listen_sock *lopt = inet_csk_of(sk)->accept_queue.listen_opt;
    request_sock *req, **prev;
    for (prev = &lopt->syn_table[inet_synq_hash(raddr, rport, lopt->hash_rnd, lopt->nr_table_entries)];
         (req = *prev); prev = &req->dl_next) {
        inet_request_sock *ireq = inet_rsk(req);
        if (ireq->rmt_port == rport && ireq->rmt_addr == raddr && ireq->loc_addr == laddr &&
            req->rsk_ops->family == AF_INET) {
            WARN_ON(req->child);
            *prevp = prev;
            break;
        }
    }
    return req;
}
EXPORT_KSYM(inet_csk_search_req);

extern "C" void inet_csk_reqsk_queue_hash_add(sock *sk, request_sock *req, unsigned long timeout) {
    request_sock_queue *queue = &inet_csk_of(sk)->accept_queue;
    listen_sock *lopt = queue->listen_opt;
    u32 h = inet_synq_hash(inet_rsk(req)->rmt_addr, inet_rsk(req)->rmt_port, lopt->hash_rnd,
                           lopt->nr_table_entries);
    // The request is filled in and joined to the old chain before it becomes the head, so a reader
    // under the lock sees a whole chain.
    req->expires = jiffies + timeout;
    req->retrans = 0;
    req->child = nullptr;
    req->dl_next = lopt->syn_table[h];
    {
        write_guard g(&queue->syn_wait_lock);
        lopt->syn_table[h] = req;
    }
    int prev_qlen = lopt->qlen;
    // Young requests are those not retried yet; inet_csk_reqsk_queue_prune compares them with the
    // total to judge the load.
    lopt->qlen_young++;
    lopt->qlen++;
    // Only the first request starts the timer; restarting it for later ones would keep pushing the
    // ageing back.
    if (prev_qlen == 0)
        inet_csk_reset_keepalive_timer(sk, timeout);
}
EXPORT_KSYM(inet_csk_reqsk_queue_hash_add);

// reqp must be the link that points at req. The unlinking is under the lock; afterwards readers
// can no longer reach the request from the table.
static void reqsk_drop(request_sock_queue *queue, listen_sock *lopt, request_sock **reqp,
                       request_sock *req) {
    {
        write_guard g(&queue->syn_wait_lock);
        *reqp = req->dl_next;
    }
    // A retried request was taken out of the young count at its first retry, so it must not be
    // subtracted again.
    if (req->retrans == 0)
        lopt->qlen_young--;
    lopt->qlen--;
    if (req->rsk_ops->destructor)
        req->rsk_ops->destructor(req);
    kmem_cache_free(req->rsk_ops->slab, req);
}

// Ages part of the SYN table per call: overdue requests are either answered again with a longer
// wait or dropped. It does nothing without a table or without requests.
extern "C" void inet_csk_reqsk_queue_prune(sock *parent, unsigned long interval,
                                           unsigned long timeout, unsigned long max_rto) {
    inet_csk *icsk = inet_csk_of(parent);
    request_sock_queue *queue = &icsk->accept_queue;
    listen_sock *lopt = queue->listen_opt;
    if (!lopt || !lopt->qlen)
        return;
    int max_retries = icsk->syn_retries ? icsk->syn_retries : sysctl_tcp_synack_retries;
    int thresh = max_retries;
    unsigned long now = jiffies;
    // A queue at least half full of requests that were retried: retry less.
    if (lopt->qlen >> (lopt->size_log - 1)) {
        // Gives young requests more room the fewer they are. With 128 requests, 40 of them young,
        // and a limit of 5: 128 is not below 80, so the limit becomes 4; 128 is below 160 and the
        // loop ends. With none young it falls to 2.
        int young = lopt->qlen_young << 1;
        while (thresh > 2) {
            if (lopt->qlen < young)
                break;
            thresh--;
            young <<= 1;
        }
    }
    int defer = queue->defer_accept;
    if (defer)
        max_retries = defer;
    // Spreads the walk so that each bucket is seen about twice per timeout. With 512 buckets, a
    // timeout of 3000 ms and an interval of 200 ms: 512 / 15 is 34, so 68 buckets per call and the
    // whole table in 8 calls.
    int budget = 2 * (int)(lopt->nr_table_entries / (timeout / interval));
    // Goes on where the last call stopped, so all buckets get their turn.
    u32 i = (u32)lopt->clock_hand;
    do {
        request_sock **reqp = &lopt->syn_table[i];
        request_sock *req;
        while ((req = *reqp)) {
            if (time_after_eq(now, req->expires)) {
                bool acked = inet_rsk(req)->acked, expire, resend;
                if (!defer) {
                    expire = req->retrans >= thresh;
                    resend = true;
                } else {
                    // With deferred accept, a request whose peer has acknowledged may outlast the
                    // lowered limit, up to the deferral count. It also gets no further SYN-ACK
                    // until the last round of that count.
                    expire = req->retrans >= thresh && (!acked || req->retrans >= max_retries);
                    resend = !acked || req->retrans >= defer - 1;
                }
                // A request is kept if it has not expired and either needs no answer, was answered
                // successfully (the call returned 0), or was acknowledged before.
                if (!expire && (!resend || !req->rsk_ops->rtx_syn_ack(parent, req) || acked)) {
                    if (req->retrans++ == 0)
                        lopt->qlen_young--;
                    // The wait doubles with each retry, up to max_rto: a timeout of 3 seconds
                    // gives 6 after the first retry and 12 after the second.
                    req->expires = now + min(timeout << req->retrans, max_rto);
                    reqp = &req->dl_next;
                    continue;
                }
                // The drop moves the link on to the next request, so reqp stays where it is.
                reqsk_drop(queue, lopt, reqp, req);
                continue;
            }
            reqp = &req->dl_next;
        }
        i = (i + 1) & (lopt->nr_table_entries - 1);
    } while (--budget > 0);
    lopt->clock_hand = (s32)i;
    if (lopt->qlen)
        inet_csk_reset_keepalive_timer(parent, interval);
}
EXPORT_KSYM(inet_csk_reqsk_queue_prune);

// Finds the route for answering a request. The reference from the lookup passes to the caller;
// null means no usable route, which is counted.
extern "C" dst *inet_csk_route_req(sock *sk, const request_sock *req) {
    const inet_request_sock *ireq = (const inet_request_sock *)req;
    const ip_option_state *opt = ireq->opt ? &ireq->opt->opt : nullptr;
    inet_sock *inet = inet_sk(sk);
    net_namespace *net = sock_net(sk);
    flow_key key = {};
    key.out_ifindex = sk->bound_ifindex;
    key.fw_mark = sk->sock_mark;
    // With a source route the packet goes to the first hop, not straight to the peer.
    key.dst_ip = opt && opt->srr_off ? opt->first_hop : ireq->rmt_addr;
    key.src_ip = ireq->loc_addr;
    // Bit 0 is outside the masked TOS bits and carries the socket's local-route flag.
    key.tos_bits = (u8)((inet->ip_tos & 0x1e) | ((sk->sock_flags >> SOCK_LOCALROUTE) & 1));
    key.ip_proto = sk->ip_protocol;
    key.key_flags = inet->transparent_mode ? KEY_ANY_SOURCE : 0;
    key.src_port = inet->source_port;
    key.dst_port = ireq->rmt_port;
    rt_cache_entry *rt;
    if (ip_route_output_flow(net, &rt, &key, sk, 0))
        goto no_route;
    // A strict source route requires the first hop to be directly reachable, so a route through a
    // gateway is refused and its reference given back.
    if (opt && opt->strict_route && rt->route_dst != rt->route_gateway) {
        dst_release(&rt->u);
        goto no_route;
    }
    return &rt->u;
no_route:
    IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
    return nullptr;
}
EXPORT_KSYM(inet_csk_route_req);

// Makes the child of a listener for one request. What the copy shares with the listener and must
// not keep is reset here.
extern "C" sock *inet_csk_clone(sock *sk, const request_sock *req, gfp_t priority) {
    sock *newsk = sk_clone(sk, priority);
    if (!newsk)
        return nullptr;
    const inet_request_sock *ireq = (const inet_request_sock *)req;
    inet_csk *newicsk = inet_csk_of(newsk);
    newsk->sk_state = TCP_SYN_RECV;
    // The child owns no port bucket yet; the pointer copied from the listener would claim one it
    // was never added to.
    newicsk->bind_hash = nullptr;
    // The listener's owner link was copied with the rest.
    INIT_HLIST_NODE(&newsk->bind_link);
    inet_sk(newsk)->peer_port = ireq->rmt_port;
    inet_sk(newsk)->local_port = be16_to_cpu(ireq->loc_port);
    inet_sk(newsk)->source_port = ireq->loc_port;
    newsk->on_write_space = sk_stream_write_space;
    newicsk->retransmits = 0;
    newicsk->backoff = 0;
    newicsk->probes_out = 0;
    // The copied queue still points at the listener's table and requests; releasing it through the
    // child would destroy those of the listener.
    memset(&newicsk->accept_queue, 0, sizeof(newicsk->accept_queue));
    return newsk;
}
EXPORT_KSYM(inet_csk_clone);

// Final teardown: the socket must be closed, dead, out of the lookup hash and, if it has a port,
// still in its bucket. It drops one reference, so a caller that uses the socket afterwards needs
// its own.
extern "C" void inet_csk_destroy_sock(sock *sk) {
    WARN_ON(sk->sk_state != TCP_CLOSE);
    WARN_ON(!sock_flag(sk, SOCK_DEAD));
    WARN_ON(sk_hashed(sk));
    WARN_ON(inet_sk(sk)->local_port && !inet_csk_of(sk)->bind_hash);
    if (sk->protocol_ops->destroy)
        sk->protocol_ops->destroy(sk);
    sk_stream_kill_queues(sk);
    xfrm_sk_policies_free(sk);
    if (sk->protocol_ops->orphans)
        atomic_dec(sk->protocol_ops->orphans);
    sock_put(sk);
}
EXPORT_KSYM(inet_csk_destroy_sock);

extern "C" void inet_csk_listen_stop(sock *sk) {
    inet_csk *icsk = inet_csk_of(sk);
    request_sock_queue *queue = &icsk->accept_queue;
    // Stopped first, since this timer belongs to the ageing of the table torn down below.
    inet_csk_delete_keepalive_timer(sk);
    request_sock *acc_req = queue->accept_head;
    queue->accept_head = queue->accept_tail = nullptr;
    reqsk_queue_teardown(queue);
    while (request_sock *req = acc_req) {
        sock *child = req->child;
        acc_req = req->dl_next;
        local_bh_disable();
        spin_lock(&child->sk_lock.slock);
        WARN_ON(child->sk_lock.owned_by_user);
        // inet_csk_destroy_sock drops a reference, and the child's lock still has to be released
        // after it.
        sock_hold(child);
        child->protocol_ops->disconnect(child, O_NONBLOCK);
        sock_orphan(child);
        // Balances the decrement in inet_csk_destroy_sock: a child that was not accepted has not
        // been counted as an orphan before.
        if (child->protocol_ops->orphans)
            atomic_inc(child->protocol_ops->orphans);
        inet_csk_destroy_sock(child);
        spin_unlock(&child->sk_lock.slock);
        local_bh_enable();
        sock_put(child);
        sk->accept_backlog--;
        kmem_cache_free(req->rsk_ops->slab, req);
    }
    WARN_ON(sk->accept_backlog);
}
EXPORT_KSYM(inet_csk_listen_stop);

extern "C" void inet_csk_addr2sockaddr(sock *sk, sockaddr *uaddr) {
    auto *sin = (sockaddr_in *)uaddr;
    sin->sin_family = AF_INET;
    sin->sin_addr = inet_sk(sk)->peer_addr;
    sin->sin_port = inet_sk(sk)->peer_port;
}
EXPORT_KSYM(inet_csk_addr2sockaddr);

// Each handler gets the socket as its argument. The third timer is the socket's own sock_timer,
// which on a listener serves to age the SYN table.
extern "C" void inet_csk_init_xmit_timers(sock *sk, void (*retransmit_handler)(unsigned long),
                                          void (*delack_handler)(unsigned long),
                                          void (*keepalive_handler)(unsigned long)) {
    inet_csk *icsk = inet_csk_of(sk);
    setup_timer(&icsk->retransmit_timer, retransmit_handler, (unsigned long)sk);
    setup_timer(&icsk->delack_timer, delack_handler, (unsigned long)sk);
    setup_timer(&sk->sock_timer, keepalive_handler, (unsigned long)sk);
    icsk->pending = icsk->ack.pending = 0;
}
EXPORT_KSYM(inet_csk_init_xmit_timers);

// Stops all three timers from inet_csk_init_xmit_timers, so on a listener the ageing of requests
// ends as well.
extern "C" void inet_csk_clear_xmit_timers(sock *sk) {
    inet_csk *icsk = inet_csk_of(sk);
    icsk->pending = icsk->ack.pending = icsk->ack.blocked = 0;
    sk_stop_timer(sk, &icsk->retransmit_timer);
    sk_stop_timer(sk, &icsk->delack_timer);
    sk_stop_timer(sk, &sk->sock_timer);
}
EXPORT_KSYM(inet_csk_clear_xmit_timers);

// len counts jiffies from now, not an absolute time; a timer already running is moved to the new
// expiry.
extern "C" void inet_csk_reset_keepalive_timer(sock *sk, unsigned long len) {
    sk_reset_timer(sk, &sk->sock_timer, jiffies + len);
}
EXPORT_KSYM(inet_csk_reset_keepalive_timer);

extern "C" void inet_csk_delete_keepalive_timer(sock *sk) { sk_stop_timer(sk, &sk->sock_timer); }
EXPORT_KSYM(inet_csk_delete_keepalive_timer);
