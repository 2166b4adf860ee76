// Datagram receive: the blocking receive with peeking, the freeing of
// received datagrams, copies between buffers and user vectors, checksum
// completion and the generic poll of datagram sockets.
#include <net/checksum.h>
#include <net/netdevice.h>
#include <net/sock.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/highmem.h>
#include <xumel/poll.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>

// Takes datagrams off a socket's receive queue, moves their bytes to and from user vectors, checks
// their sums and reports poll state. A receive tries the queue and, while it is empty and time
// remains, sleeps in wait_for_packet and tries again. The caller then copies from the buffer and
// gives it back with one of the free functions, or with skb_kill_datagram to discard it, even if
// it was only peeked at. The three vector copies share dgram_walk, which splits a range into
// contiguous pieces and leaves the direction to a callback.
#define POLLRDHUP 0x2000

// Wakes a reader only for readable or error events, or an unkeyed wake-up.
extern "C" int receiver_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key) {
    unsigned long bits = (unsigned long)key;
    // Returning 0 leaves the reader asleep and does not use up an exclusive wake-up, so a wake-up
    // for writers only, such as POLLOUT, passes on to the next waiter.
    if (bits && !(bits & (POLLIN | POLLERR)))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

static bool connection_based(const sock *sk) {
    return sk->sock_type == SOCK_SEQPACKET || sk->sock_type == SOCK_STREAM;
}

// Sleeps for a datagram: 0 to look again, else the error to report.
static int wait_for_packet(sock *sk, int *err, long *timeo) {
    // Lives on this stack, so every exit goes through finish_wait before returning.
    wait_queue_t wait;
    init_waitqueue_func_entry(&wait, receiver_wake_function);
    wait.waiter = current;
    // Queued and marked sleeping before the conditions are tested: a packet arriving after the
    // tests makes the task runnable again, so the wake-up is not lost. Exclusive, so that one
    // packet need not wake all readers.
    prepare_to_wait_exclusive(sk->waitq, &wait, TASK_INTERRUPTIBLE);
    int error = sock_error(sk);
    if (error)
        goto out_err;
    if (!skb_queue_empty(&sk->rx_queue))
        goto out;
    // Tested after the queue, so packets that arrived before the shutdown are still delivered. The
    // caller then gets no buffer and error 0, which means end of data.
    if (sk->shutdown_bits & RCV_SHUTDOWN)
        goto out_noerr;
    error = -ENOTCONN;
    if (connection_based(sk) && sk->sk_state != TCP_ESTABLISHED && sk->sk_state != TCP_LISTEN)
        goto out_err;
    if (signal_pending(current)) {
        error = sock_intr_errno(*timeo);
        goto out_err;
    }
    // An unbounded wait is schedule's alone, which schedule_timeout would
    // only pass it on to.
    if (*timeo == MAX_SCHEDULE_TIMEOUT)
        schedule();
    else
        *timeo = schedule_timeout(*timeo);
out:
    // Also reached after a sleep, whatever ended it. The caller tries the queue again, since
    // another reader may have taken the packet.
    finish_wait(sk->waitq, &wait);
    return 0;
out_err:
    *err = error;
    finish_wait(sk->waitq, &wait);
    return 1;
out_noerr:
    *err = 0;
    finish_wait(sk->waitq, &wait);
    return 1;
}

extern "C" skbuff *__skb_recv_datagram(sock *sk, unsigned flags, int *peeked, int *err) {
    // A pending error is reported ahead of datagrams already queued.
    int error = sock_error(sk);
    if (error)
        goto no_packet;
    {
        long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
        do {
            skbuff *skb = skb_try_recv_datagram(sk, flags, peeked);
            if (skb)
                return skb;
            // The answer when no time is left. wait_for_packet replaces it when it gives up for
            // another reason, and shortens timeo after a bounded sleep so that retries share one
            // time limit.
            error = -EAGAIN;
            if (!timeo)
                goto no_packet;
        } while (!wait_for_packet(sk, &error, &timeo));
    }
no_packet:
    *err = error;
    return nullptr;
}
EXPORT_KSYM(__skb_recv_datagram);

extern "C" skbuff *skb_recv_datagram(sock *sk, unsigned flags, int noblock, int *err) {
    int peeked;
    return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, err);
}
EXPORT_KSYM(skb_recv_datagram);

extern "C" void skb_free_datagram(sock *sk, skbuff *skb) {
    consume_skb(skb);
    // Reclaims only above one quantum: with a quantum of 4096, 4096 bytes stay with the socket and
    // 4097 trigger it.
    if (sk_has_account(sk) && sk->fwd_alloc > SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk);
}
EXPORT_KSYM(skb_free_datagram);

extern "C" void skb_free_datagram_locked(sock *sk, skbuff *skb) {
    // The socket lock covers the accounting in skb_free_datagram; the caller must not hold it
    // already, and may sleep here.
    lock_sock(sk);
    skb_free_datagram(sk, skb);
    release_sock(sk);
}
EXPORT_KSYM(skb_free_datagram_locked);

extern "C" int skb_kill_datagram(sock *sk, skbuff *skb, unsigned flags) {
    int err = 0;
    // A peeked packet may still be on the queue, with one reference for the queue and one for the
    // caller. Without the flag it is already off the queue and only needs freeing.
    if (flags & MSG_PEEK) {
        err = -ENOENT;
        bh_spin_guard g(&sk->rx_queue.lock);
        // If another reader has removed it meanwhile, -ENOENT is returned and only the caller's
        // reference is dropped.
        if (skb == sk->rx_queue.queue_next) {
            __skb_unlink(skb, &sk->rx_queue);
            // Drops the queue's reference. The caller's own is still held, so the count cannot
            // reach zero before kfree_skb.
            atomic_dec(&skb->refs);
            err = 0;
        }
    }
    kfree_skb(skb);
    if (sk_has_account(sk) && sk->fwd_alloc > SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk);
    return err;
}
EXPORT_KSYM(skb_kill_datagram);

// Walks len bytes of a packet from offset: fn(address, count, position)
// for each piece, page fragments mapped with ordinary mappings (the user
// copy may fault and sleep). The first error ends the walk.
template <typename Fn>
static int dgram_walk(const skbuff *skb, int offset, int len, int pos, Fn &fn) {
    // start is where the current piece begins in the packet, and copy is what remains of it past
    // offset; zero or less means the piece lies wholly before the range. With a 100-byte head and
    // a 200-byte fragment, offset 40 and len 100 give 60 bytes at position 0, then 40 at position
    // 60.
    int start = (int)skb_headlen(skb);
    int copy = start - offset;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        if (fn(skb->data + offset, copy, pos))
            return -EFAULT;
        if ((len -= copy) == 0)
            return 0;
        offset += copy;
        pos += copy;
    }
    const skb_shared_area *sh = skb_shinfo(skb);
    for (unsigned i = 0; i < sh->frag_count; i++) {
        const page_frag *f = &sh->page_frags[i];
        int end = start + (int)f->size;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            u8 *va = (u8 *)kmap(f->page);
            int err = fn(va + f->page_offset + (offset - start), copy, pos);
            // Unmapped before the error is looked at, so a failed copy leaves no mapping behind.
            kunmap(f->page);
            if (err)
                return -EFAULT;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    for (const skbuff *m = sh->frag_chain; m; m = m->queue_next) {
        int end = start + (int)m->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            // A chained packet may have fragments of its own, hence the recursion. The offset
            // becomes relative to that packet while pos runs on; copy is already cut to its
            // length.
            if (dgram_walk(m, offset - start, copy, pos, fn))
                return -EFAULT;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    // Bytes left over mean the range ran past the packet's end, so callers must keep offset + len
    // within skb->len.
    BUG_ON(len);
    return 0;
}

extern "C" int skb_copy_datagram_iovec(const skbuff *skb, int offset, iovec *to, int len) {
    // Position is ignored because memcpy_toiovec advances the vector itself; the caller's iovec is
    // changed, even when a later piece fails.
    auto copy = [to](const u8 *p, int n, int) { return memcpy_toiovec(to, p, n); };
    return dgram_walk(skb, offset, len, 0, copy);
}
EXPORT_KSYM(skb_copy_datagram_iovec);

extern "C" int skb_copy_datagram_const_iovec(const skbuff *skb, int offset, const iovec *to,
                                             int to_offset, int len) {
    // The vector stays unchanged, so each piece finds its place from to_offset plus its position.
    auto copy = [to, to_offset](const u8 *p, int n, int pos) {
        return memcpy_toiovecend(to, p, to_offset + pos, n);
    };
    return dgram_walk(skb, offset, len, 0, copy);
}
EXPORT_KSYM(skb_copy_datagram_const_iovec);

extern "C" int skb_copy_datagram_from_iovec(skbuff *skb, int offset, const iovec *from,
                                            int from_offset, int len) {
    // Copies into the packet; the cast drops the const that the shared walk puts on its data.
    auto copy = [from, from_offset](const u8 *p, int n, int pos) {
        return memcpy_fromiovecend((u8 *)p, from, from_offset + pos, n);
    };
    return dgram_walk(skb, offset, len, 0, copy);
}
EXPORT_KSYM(skb_copy_datagram_from_iovec);

extern "C" u16 __skb_checksum_complete_head(skbuff *skb, int len) {
    // Adds skb->csum to the sum of the first len bytes; a correct packet folds to 0.
    u16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
    if (likely(!sum)) {
        // The device supplied a sum, yet the one computed here is right, so the device is
        // reported.
        if (unlikely(skb->ip_summed == csum_complete))
            netdev_rx_csum_fault(skb->dev);
        skb->ip_summed = csum_verified;
    }
    return sum;
}
EXPORT_KSYM(__skb_checksum_complete_head);

extern "C" u16 __skb_checksum_complete(skbuff *skb) {
    return __skb_checksum_complete_head(skb, (int)skb->len);
}
EXPORT_KSYM(__skb_checksum_complete);

// The data after hlen bytes copied to the vector's first non-empty entry
// once the whole packet's sum checks.
extern "C" int skb_copy_and_csum_datagram_iovec(skbuff *skb, int hlen, iovec *iov) {
    int chunk = (int)skb->len - hlen;
    if (!chunk)
        return 0;
    // Has no end check: the caller must pass at least one non-empty entry.
    while (!iov->iov_len)
        iov++;
    // Summed before anything is copied, so a bad packet leaves the user's memory untouched. It
    // gives -EINVAL, a failed copy -EFAULT.
    if (__skb_checksum_complete(skb))
        return -EINVAL;
    if ((int)iov->iov_len < chunk)
        return skb_copy_datagram_iovec(skb, hlen, iov, chunk) ? -EFAULT : 0;
    return skb_copy_datagram_iovec(skb, hlen, iov, chunk) ? -EFAULT : 0;
}
EXPORT_KSYM(skb_copy_and_csum_datagram_iovec);

extern "C" unsigned datagram_poll(file *f, socket *sock, poll_wait_table *pt) {
    struct sock *sk = sock->sk;
    // Registered before the state is read, so a change after the reads still wakes the poller.
    poll_wait(f, sk->waitq, pt);
    unsigned mask = 0;
    if (sk->pending_err || !skb_queue_empty(&sk->err_queue))
        mask |= POLLERR;
    if (sk->shutdown_bits & RCV_SHUTDOWN)
        mask |= POLLRDHUP;
    if (sk->shutdown_bits == SHUTDOWN_MASK)
        mask |= POLLHUP;
    // A receive shutdown counts as readable because a read then returns at once instead of
    // blocking.
    if (!skb_queue_empty(&sk->rx_queue) || (sk->shutdown_bits & RCV_SHUTDOWN))
        mask |= POLLIN | POLLRDNORM;
    if (connection_based(sk)) {
        if (sk->sk_state == TCP_CLOSE)
            mask |= POLLHUP;
        // Still connecting, so writability is not reported yet.
        if (sk->sk_state == TCP_SYN_SENT)
            return mask;
    }
    // With no room, the flag records that a sender wants notice once space returns.
    if (sock_writeable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        set_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
    return mask;
}
EXPORT_KSYM(datagram_poll);
