// Data between Unix-domain sockets: stream, datagram and sequenced-packet
// send and receive, the sender's identity and passed descriptors on every
// buffer, poll, ioctl and the write-space callback.
#include <net/af_unix.h>
#include <net/iovec.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/fs.h>
#include <xumel/pid.h>
#include <xumel/poll.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <asm/uaccess.h>
#include "af_unix_internal.h"

#define UNIX_POLLRDHUP 0x2000

// A queue seen empty has nobody to wake (a sleeper queues itself before it
// tests its condition, which the waker changed first), so an empty one is
// passed in line; the compiler barrier orders the test after that change
// on the one processor.
static inline void unix_wake_one_sync(wait_queue_head_t *q) {
    barrier();
    if (waitqueue_active(q))
        __wake_up_sync_key(q, TASK_INTERRUPTIBLE, 1, nullptr);
}
#define UNIX_SIOCINQ 0x4004667f
#define UNIX_SIOCOUTQ 0x40047473

static bool unix_conn_type(const sock *sk) {
    return sk->sock_type == SOCK_STREAM || sk->sock_type == SOCK_SEQPACKET;
}

// The start of every send: a collection waited out, then the control
// record filled with the caller and its control messages (control false:
// a send that has none).
template <bool control = true>
static __always_inline int unix_send_begin(socket *sock, msghdr *msg, scm_record *scm) {
    unix_gc_throttle();
    // One more of references the caller holds: the counts need no order.
    pid *p = task_tgid(current);
    if (p)
        __atomic_fetch_add(&p->ref_count.counter, 1, __ATOMIC_RELAXED);
    scm->pid = p;
    const cred *c = current_cred();
    __atomic_fetch_add(&const_cast<cred *>(c)->usage.counter, 1, __ATOMIC_RELAXED);
    scm->cred = c;
    scm->fp = nullptr;
    // The identity record is read only where control messages filled it.
    if (!control || msg->msg_controllen == 0)
        return 0;
    scm->creds = {};
    return __scm_send(sock, msg, scm);
}

// A reference dropped without the counter's barriers: one processor, so
// the compiler barrier keeps every access to the object before the drop,
// and the last drop frees it.
static __always_inline bool unix_ref_drop(atomic_t *v) {
    barrier();
    return __atomic_sub_fetch(&v->counter, 1, __ATOMIC_RELAXED) == 0;
}

// The peer's reference in a send, taken and dropped as unix_ref_drop's.
static __always_inline void unix_sock_hold(sock *sk) {
    __atomic_fetch_add(&sk->sock_refs.counter, 1, __ATOMIC_RELAXED);
}
static __always_inline void unix_sock_put(sock *sk) {
    if (unlikely(unix_ref_drop(&sk->sock_refs)))
        sk_free(sk);
}

template <bool control = true>
static __always_inline void unix_scm_release(scm_record *scm) {
    if (scm->pid && unlikely(unix_ref_drop(&scm->pid->ref_count)))
        pid_free_last(scm->pid);
    scm->pid = nullptr;
    if (scm->cred && unlikely(unix_ref_drop(&const_cast<cred *>(scm->cred)->usage)))
        __put_cred(const_cast<cred *>(scm->cred));
    scm->cred = nullptr;
    if (control && scm->fp)
        __scm_destroy(scm);
}

static void unix_space_available_now(sock *sk);

// The write-space callback's steps: the room tested and the waiters woken
// under the callback lock's read side. q: the socket's queue already found
// active, or null to look at it here.
static __always_inline void unix_space_available_body(sock *sk, wait_queue_head_t *q = nullptr) {
    read_lock(&sk->sk_callback_lock);
    if (unix_writable(sk)) {
        if (q || ((q = sk->waitq) && waitqueue_active(q)))
            __wake_up_sync_active(q, TASK_INTERRUPTIBLE);
        if (sock_flag(sk, SOCK_FASYNC) && sk->file_socket)
            sock_wake_async(sk->file_socket, SOCK_WAKE_SPACE, POLL_OUT);
    }
    read_unlock(&sk->sk_callback_lock);
}

// Nobody waiting and no async owner: nothing to wake whatever the room,
// and the callback lock's read side is only its check. wake_inline: the
// steps past that test in line, for a caller that usually finds a waiter,
// whose queue found active is not looked at again under the read side
// (one processor, and nothing between the two).
template <bool wake_inline = false>
static __always_inline void unix_space_available_inline(sock *sk) {
    if (wake_inline) {
        wait_queue_head_t *q = sk->waitq;
        if (likely(q && waitqueue_active(q))) {
            unix_space_available_body(sk, q);
            return;
        }
    }
    if (unlikely(!sk_readers_idle(sk) || sk->sk_callback_lock.magic != RWLOCK_MAGIC)) {
        if (wake_inline)
            unix_space_available_body(sk);
        else
            unix_space_available_now(sk);
    }
}

// sock_wfree for the buffers of Unix sockets, which never queue their
// writes and whose write-space callback is unix_space_available, called in
// line: all but one of the charge returned, the callback, then the last,
// which may free the socket.
template <bool wake_inline = false>
static __always_inline void unix_wfree(skbuff *skb) {
    sock *sk = skb->owner_sock;
    __atomic_fetch_sub(&sk->wmem_charged.counter, (int)skb->mem_charge - 1, __ATOMIC_RELAXED);
    unix_space_available_inline<wake_inline>(sk);
    // One processor: the last lowering orders nothing another would see;
    // it stays after the callback's reads.
    barrier();
    if (__atomic_sub_fetch(&sk->wmem_charged.counter, 1, __ATOMIC_RELAXED) == 0)
        __sk_free(sk);
}

// A buffer whose identity a read took: its release is the send buffer's.
static void unix_buffer_bare_destruct(skbuff *skb) { unix_wfree(skb); }

extern "C" void unix_buffer_destruct(skbuff *skb) {
    unix_skb_parms *cb = unixcb(skb);
    if (cb->fp) {
        scm_record scm = {};
        unix_fds_take(&scm, skb);
        __scm_destroy(&scm);
    }
    if (cb->pid && unlikely(unix_ref_drop(&cb->pid->ref_count)))
        pid_free_last(cb->pid);
    cb->pid = nullptr;
    if (cb->cred && unlikely(unix_ref_drop(&const_cast<cred *>(cb->cred)->usage)))
        __put_cred(const_cast<cred *>(cb->cred));
    cb->cred = nullptr;
    unix_wfree(skb);
}
EXPORT_KSYM(unix_buffer_destruct);

// The record's descriptors onto a buffer whose release hook is set: the
// deepest recursion level among the Unix sockets passed, or an error.
static __noinline int unix_attach_fds(scm_record *scm, skbuff *skb) {
    unix_skb_parms *cb = unixcb(skb);
    int level = 0;
    bool has_unix = false;
    for (int i = scm->fp->count - 1; i >= 0; i--) {
        struct sock *s = unix_file_to_sock(scm->fp->fp[i]);
        if (s) {
            has_unix = true;
            if (unix_sk(s)->recursion_level > level)
                level = unix_sk(s)->recursion_level;
        }
    }
    if (level > UNIX_RECURSION_LIMIT)
        return -ETOOMANYREFS;
    cb->fp = scm_fp_dup(scm->fp);
    if (!cb->fp)
        return -ENOMEM;
    if (has_unix)
        for (int i = cb->fp->count - 1; i >= 0; i--)
            unix_fd_in_flight(cb->fp->fp[i]);
    return level;
}

// The sender's identity and descriptors onto a buffer. With take_identity
// the buffer takes over the record's process and credential references
// (the record keeps none); otherwise it takes its own. In line in the
// sends; the descriptors' part is out of line.
static __always_inline int unix_attach(scm_record *scm, skbuff *skb, int send_fds,
                                       bool take_identity) {
    unix_skb_parms *cb = unixcb(skb);
    if (take_identity) {
        cb->pid = scm->pid;
        cb->cred = scm->cred;
        scm->pid = nullptr;
        scm->cred = nullptr;
    } else {
        cb->pid = get_pid(scm->pid);
        cb->cred = scm->cred ? get_cred(scm->cred) : nullptr;
    }
    cb->fp = nullptr;
    skb->release_hook = unix_buffer_destruct;
    if (unlikely(scm->fp && send_fds))
        return unix_attach_fds(scm, skb);
    return 0;
}

extern "C" int unix_attach_control(scm_record *scm, skbuff *skb, int send_fds) {
    return unix_attach(scm, skb, send_fds, false);
}
EXPORT_KSYM(unix_attach_control);

static void unix_raise_level(sock *other, int level) {
    if (level + 1 > unix_sk(other)->recursion_level)
        unix_sk(other)->recursion_level = (u8)(level + 1);
}

extern "C" long unix_wait_peer_space(sock *other, long timeo) NO_THREAD_SAFETY_ANALYSIS {
    unix_sock *u = unix_sk(other);
    DEFINE_WAIT(wait);
    prepare_to_wait_exclusive(&u->peer_wait, &wait, TASK_INTERRUPTIBLE);
    bool sleep = !sock_flag(other, SOCK_DEAD) && !(other->shutdown_bits & RCV_SHUTDOWN) &&
                 unix_recvq_full(other);
    spin_unlock(&u->lock);
    if (sleep)
        timeo = schedule_timeout(timeo);
    finish_wait(&u->peer_wait, &wait);
    return timeo;
}
EXPORT_KSYM(unix_wait_peer_space);

// Control messages of a receive, from the record its buffers filled.
static __noinline void unix_scm_deliver_slow(socket *sock, msghdr *msg, scm_record *scm) {
    bool creds = (sock->flags >> SOCK_PASSCRED) & 1;
    if (!msg->msg_control) {
        if (creds || scm->fp)
            msg->msg_flags |= MSG_CTRUNC;
        if (scm->fp)
            __scm_destroy(scm);
        return;
    }
    if (creds) {
        if (scm->pid || scm->cred)
            cred_to_ucred(scm->pid, scm->cred, &scm->creds);
        else
            scm->creds = {};
        put_cmsg(msg, SOL_SOCKET, SCM_IDENTITY, sizeof(ucred), &scm->creds);
    }
    if (scm->fp)
        scm_detach_fds(msg, scm);
}

// Nothing to deliver (no descriptors, no credentials asked for), the
// usual receive, is told in line.
static inline void unix_scm_deliver(socket *sock, msghdr *msg, scm_record *scm) {
    if (!scm->fp && !((sock->flags >> SOCK_PASSCRED) & 1))
        return;
    unix_scm_deliver_slow(sock, msg, scm);
}

static void unix_copy_sender_addr(msghdr *msg, sock *sk) {
    if (!msg->msg_name)
        return;
    unix_bound_name *addr = sk ? unix_sk(sk)->addr : nullptr;
    msg->msg_namelen = 0;
    if (addr) {
        msg->msg_namelen = addr->len;
        memcpy(msg->msg_name, &addr->name, addr->len);
    }
}

// A buffer whose identity and descriptors a read took holds nothing of
// the family's: its release is the send buffer's alone.
static __always_inline void unix_release_bare(skbuff *skb) {
    skb->release_hook = unix_buffer_bare_destruct;
}

// The buffer's identity into the receive's record: its own references for
// a buffer that stays queued, else the buffer's, taken over.
static void unix_take_identity(scm_record *scm, skbuff *skb) {
    unix_skb_parms *cb = unixcb(skb);
    scm->pid = get_pid(cb->pid);
    scm->cred = cb->cred ? get_cred(cb->cred) : nullptr;
}
static void unix_attach_identity_again(const scm_record *scm, skbuff *skb) {
    unix_skb_parms *cb = unixcb(skb);
    cb->pid = get_pid(scm->pid);
    cb->cred = scm->cred ? get_cred(scm->cred) : nullptr;
}
static void unix_move_identity(scm_record *scm, skbuff *skb) {
    unix_skb_parms *cb = unixcb(skb);
    scm->pid = cb->pid;
    scm->cred = cb->cred;
    cb->pid = nullptr;
    cb->cred = nullptr;
}

// A receive queue's lock is never taken by an interrupt or a softirq
// (the collector takes it plainly too): appends and unlinks take it
// plainly, in line.
static __always_inline void unix_queue_tail(sock *sk, skbuff *skb) {
    spin_guard g(&sk->rx_queue.lock);
    __skb_queue_tail(&sk->rx_queue, skb);
}
static __always_inline skbuff *unix_dequeue(sock *sk) {
    spin_guard g(&sk->rx_queue.lock);
    return __skb_dequeue(&sk->rx_queue);
}

// The receiver's state lock let go in line in the sends (the compiler
// keeps spin_unlock's wrapper out of line in this file).
static __always_inline void unix_state_release(raw_spinlock *lock) RELEASE(lock)
    NO_THREAD_SAFETY_ANALYSIS {
    spin_release(lock);
}

// The largest buffer a stream send makes: half the send buffer less its
// overhead, and no more than the largest chunk.
static __always_inline size_t unix_stream_chunk_limit(const sock *sk) {
    size_t limit = (size_t)(sk->sndbuf_limit >> 1) - 64;
    if ((int)limit < 0)
        limit = 0;
    if (limit > UNIX_STREAM_CHUNK_MAX)
        limit = UNIX_STREAM_CHUNK_MAX;
    return limit;
}

// One buffer of size bytes of the message to the peer: 0, 1 when the peer
// is closed (the buffer freed), or the error. The last buffer takes over
// the record's identity.
static __always_inline int unix_stream_send_one(sock *sk, sock *other, msghdr *msg,
                                                scm_record *scm, size_t size, bool send_fds,
                                                bool last) {
    int err;
    skbuff *skb = sock_alloc_send_skb_inline(sk, size, msg->msg_flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    // A buffer of size bytes has their room (skb_put checks it).
    err = unix_attach(scm, skb, send_fds, last);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    int level = err;
    err = memcpy_fromiovec_inline(skb_put(skb, (unsigned)size), msg->msg_iov, (int)size);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    spin_lock(&unix_sk(other)->lock);
    bool closed = sock_flag(other, SOCK_DEAD) || (other->shutdown_bits & RCV_SHUTDOWN);
    if (!closed) {
        unix_queue_tail(other, skb);
        unix_raise_level(other, level);
    }
    unix_state_release(&unix_sk(other)->lock);
    if (closed) {
        kfree_skb(skb);
        return 1;
    }
    sk_data_ready(other, (int)size);
    return 0;
}

extern "C" int unix_stream_send(kiocb *iocb, socket *sock, msghdr *msg,
                                size_t len) {
    struct sock *sk = sock->sk;
    struct sock *other = nullptr;
    scm_record scm;
    size_t sent = 0;
    int err = unix_send_begin(sock, msg, &scm);
    if (err < 0)
        return err;
    err = -EOPNOTSUPP;
    if (msg->msg_flags & MSG_OOB)
        goto out_err;
    if (msg->msg_namelen) {
        err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
        goto out_err;
    }
    err = -ENOTCONN;
    other = unix_peer(sk);
    if (!other)
        goto out_err;
    if (sk->shutdown_bits & SEND_SHUTDOWN)
        goto pipe_err;
    // A message of one buffer, the usual one, is sent without the loop,
    // which would keep its constants in registers for every buffer.
    if (likely(len - 1 < unix_stream_chunk_limit(sk))) {
        err = unix_stream_send_one(sk, other, msg, &scm, len, true, true);
        if (err > 0)
            goto pipe_err;
        if (err < 0)
            goto out_err;
        if (scm.fp)
            __scm_destroy(&scm);
        return (int)len;
    }
    while (sent < len) {
        size_t size = len - sent;
        size_t limit = unix_stream_chunk_limit(sk);
        if (size > limit)
            size = limit;
        err = unix_stream_send_one(sk, other, msg, &scm, size, !sent, sent + size >= len);
        if (err > 0)
            goto pipe_err;
        if (err < 0)
            goto out_err;
        sent += size;
    }
    if (likely(sent)) {
        // The last buffer took the record's identity over.
        if (scm.fp)
            __scm_destroy(&scm);
        return (int)sent;
    }
    unix_scm_release(&scm);
    return 0;
pipe_err:
    if (!sent && !(msg->msg_flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    err = -EPIPE;
out_err:
    unix_scm_release(&scm);
    return sent ? (int)sent : err;
}
EXPORT_KSYM(unix_stream_send);

// Sleeps for stream data; the remaining time. Out of line, so that the
// receive's loop keeps nothing of the wait in its registers.
static __noinline long unix_stream_data_wait(sock *sk, long timeo) {
    DEFINE_WAIT(wait);
    unix_sock *u = unix_sk(sk);
    for (;;) {
        prepare_to_wait(sk->waitq, &wait, TASK_INTERRUPTIBLE);
        bool stop;
        {
            spin_guard g(&u->lock);
            stop = !skb_queue_empty(&sk->rx_queue) || sk->pending_err ||
                   (sk->shutdown_bits & RCV_SHUTDOWN) || signal_pending(current) || !timeo;
        }
        if (stop)
            break;
        if (sk->file_socket)
            sk->file_socket->flags |= 1ul << SOCK_ASYNC_WAITDATA;
        timeo = schedule_timeout(timeo);
        if (sk->file_socket)
            sk->file_socket->flags &= ~(1ul << SOCK_ASYNC_WAITDATA);
    }
    finish_wait(sk->waitq, &wait);
    return timeo;
}

static bool unix_same_sender(const scm_record *scm, skbuff *skb) {
    unix_skb_parms *cb = unixcb(skb);
    return scm->pid == cb->pid && scm->cred == cb->cred;
}

extern "C" int unix_stream_receive(kiocb *iocb, socket *sock, msghdr *msg, size_t size,
                                   int flags) {
    struct sock *sk = sock->sk;
    unix_sock *u = unix_sk(sk);
    if (sk->sk_state != TCP_ESTABLISHED)
        return -EINVAL;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    // The wait's length is read when the queue is first found empty.
    long timeo = 0;
    bool timeo_read = false;
    scm_record scm; // its identity record is filled where it is delivered
    scm.pid = nullptr;
    scm.cred = nullptr;
    scm.fp = nullptr;
    bool check_creds = false;
    int copied = 0;
    int err = 0;
    if (msg->msg_name)
        msg->msg_namelen = 0;
    mutex_lock(&u->readlock);
    while (size > 0) {
        // The buffer is taken under the state lock, which the peer's
        // appends, shutdown and reset take: an empty queue and the tests
        // below agree.
        skbuff *skb;
        bool stop = false;
        {
            spin_guard g(&u->lock);
            skb = unix_dequeue(sk);
            if (!skb) {
                u->recursion_level = 0;
                // copied and size sum to the length asked for.
                int target = sock_rcvlowat(sk, flags & MSG_WAITALL, (int)(copied + size));
                stop = copied >= target || (err = sock_error(sk)) ||
                       (sk->shutdown_bits & RCV_SHUTDOWN);
                if (!stop) {
                    if (!timeo_read) {
                        timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
                        timeo_read = true;
                    }
                    err = -EAGAIN;
                    stop = !timeo;
                }
            }
        }
        if (stop)
            break;
        if (!skb) {
            mutex_unlock(&u->readlock);
            timeo = unix_stream_data_wait(sk, timeo);
            if (signal_pending(current)) {
                err = sock_intr_errno(timeo);
                goto out;
            }
            err = 0;
            mutex_lock(&u->readlock);
            continue;
        }
        int chunk = (int)(skb->len < size ? skb->len : size);
        // A buffer this read consumes whole hands its identity over.
        bool moved = false;
        if (check_creds) {
            if (!unix_same_sender(&scm, skb)) {
                skb_queue_head(&sk->rx_queue, skb);
                break;
            }
        } else {
            moved = !(flags & MSG_PEEK) && (unsigned)chunk == skb->len;
            if (moved)
                unix_move_identity(&scm, skb);
            else
                unix_take_identity(&scm, skb);
            check_creds = true;
        }
        if (msg->msg_name && !msg->msg_namelen)
            unix_copy_sender_addr(msg, skb->owner_sock);
        if (memcpy_toiovec_inline(msg->msg_iov, skb->data, chunk)) {
            if (moved) // queued again: the buffer holds its own identity
                unix_attach_identity_again(&scm, skb);
            skb_queue_head(&sk->rx_queue, skb);
            if (!copied)
                copied = -EFAULT;
            break;
        }
        copied += chunk;
        size -= (size_t)chunk;
        if (!(flags & MSG_PEEK)) {
            // A buffer read whole is freed as it stands.
            bool whole = (unsigned)chunk == skb->len;
            if (!whole)
                skb_pull(skb, (unsigned)chunk);
            if (unixcb(skb)->fp)
                unix_fds_take(&scm, skb);
            if (!whole) {
                skb_queue_head(&sk->rx_queue, skb);
                break;
            }
            if (moved && likely(atomic_read(&skb->refs) == 1)) {
                // Its identity taken, the buffer holds only its send
                // charge: returned in line, the buffer freed without a hook.
                skb->release_hook = nullptr;
                unix_wfree(skb);
                __kfree_skb(skb);
            } else {
                if (moved)
                    unix_release_bare(skb);
                consume_skb(skb);
            }
            if (scm.fp)
                break;
        } else {
            if (unixcb(skb)->fp)
                scm.fp = scm_fp_dup(unixcb(skb)->fp);
            skb_queue_head(&sk->rx_queue, skb);
            break;
        }
    }
    mutex_unlock(&u->readlock);
    unix_scm_deliver(sock, msg, &scm);
out:
    unix_scm_release(&scm);
    return copied ? copied : err;
}
EXPORT_KSYM(unix_stream_receive);

// A datagram onto other's queue, its lock held: queued, its level raised,
// the lock let go and the reader told.
static __always_inline void unix_dgram_queue_unlock(sock *other, skbuff *skb, int level, int len)
    NO_THREAD_SAFETY_ANALYSIS {
    unix_queue_tail(other, skb);
    unix_raise_level(other, level);
    unix_state_release(&unix_sk(other)->lock);
    sk_data_ready_checked(other, len);
}

// A datagram onto a peer that takes it as things stand: not connected
// elsewhere, alive, not shut for reading, its queue not full unless it is
// the sender's own peer. Anything else is the restart loop's, false.
static __always_inline bool unix_dgram_queue_fast(sock *sk, sock *other, skbuff *skb,
                                                  int level, int len) NO_THREAD_SAFETY_ANALYSIS {
    spin_lock(&unix_sk(other)->lock);
    sock *peer = unix_peer(other);
    if (unlikely((peer && peer != sk) || sock_flag(other, SOCK_DEAD) ||
                 (other->shutdown_bits & RCV_SHUTDOWN) ||
                 (peer != sk && unix_recvq_full(other)))) {
        spin_unlock(&unix_sk(other)->lock);
        return false;
    }
    unix_dgram_queue_unlock(other, skb, level, len);
    unix_sock_put(other);
    return true;
}

// The rest of a datagram send once the buffer is filled: the target found
// or found again, waits for room, the peer's death and every error. It
// frees the buffer on failure and drops the reference to other.
static __noinline int unix_dgram_deliver(socket *sock, struct sock *other, sockaddr_un *sun,
                                         int namelen, u32 hash, skbuff *skb, int level,
                                         msghdr *msg, size_t len) NO_THREAD_SAFETY_ANALYSIS {
    struct sock *sk = sock->sk;
    long timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);
    int err;
restart:
    if (!other) {
        err = -ECONNRESET;
        if (!sun)
            goto out_free;
        other = unix_find_target(sock_net(sk), sun, namelen, sock->type, hash, &err);
        if (!other)
            goto out_free;
    }
    spin_lock(&unix_sk(other)->lock);
    err = -EPERM;
    if (unix_peer(other) && unix_peer(other) != sk)
        goto out_unlock;
    if (sock_flag(other, SOCK_DEAD)) {
        spin_unlock(&unix_sk(other)->lock);
        sock_put(other);
        err = 0;
        spin_lock(&unix_sk(sk)->lock);
        if (unix_peer(sk) == other) {
            unix_sk(sk)->peer = nullptr;
            spin_unlock(&unix_sk(sk)->lock);
            unix_dgram_peer_gone(sk, other);
            sock_put(other);
            err = -ECONNREFUSED;
        } else {
            spin_unlock(&unix_sk(sk)->lock);
        }
        other = nullptr;
        if (err)
            goto out_free;
        goto restart;
    }
    err = -EPIPE;
    if (other->shutdown_bits & RCV_SHUTDOWN)
        goto out_unlock;
    if (unix_peer(other) != sk && unix_recvq_full(other)) {
        if (!timeo) {
            err = -EAGAIN;
            goto out_unlock;
        }
        timeo = unix_wait_peer_space(other, timeo);
        err = sock_intr_errno(timeo);
        if (signal_pending(current))
            goto out_free;
        goto restart;
    }
    unix_dgram_queue_unlock(other, skb, level, (int)len);
    sock_put(other);
    return (int)len;
out_unlock:
    spin_unlock(&unix_sk(other)->lock);
out_free:
    kfree_skb(skb);
    if (other)
        sock_put(other);
    return err;
}

// A datagram send; control false: one without control messages, whose
// record never leaves the registers.
template <bool control>
static __always_inline int unix_dgram_send_body(socket *sock, msghdr *msg,
                                                size_t len) NO_THREAD_SAFETY_ANALYSIS {
    struct sock *sk = sock->sk;
    sockaddr_un *sun = (sockaddr_un *)msg->msg_name;
    struct sock *other = nullptr;
    skbuff *skb = nullptr;
    scm_record scm;
    int namelen = 0;
    u32 hash = 0;
    int level;
    int err = unix_send_begin<control>(sock, msg, &scm);
    if (err < 0)
        return err;
    err = -EOPNOTSUPP;
    if (msg->msg_flags & MSG_OOB)
        goto out;
    if (msg->msg_namelen) {
        err = unix_address_check(sun, msg->msg_namelen, &hash);
        if (err < 0)
            goto out;
        namelen = err;
    } else {
        sun = nullptr;
        err = -ENOTCONN;
        {
            spin_guard g(&unix_sk(sk)->lock);
            other = unix_peer(sk);
            if (other)
                unix_sock_hold(other);
        }
        if (!other)
            goto out;
    }
    if (((sock->flags >> SOCK_PASSCRED) & 1) && !unix_sk(sk)->addr &&
        (err = unix_auto_bind(sock)) != 0)
        goto out;
    err = -EMSGSIZE;
    if (len > (size_t)sk->sndbuf_limit - UNIX_DGRAM_OVERHEAD)
        goto out;
    {
        // The callee's error word is its own, so that err stays out of
        // memory on the usual path.
        int alloc_err;
        skb = sock_alloc_send_skb_inline(sk, len, msg->msg_flags & MSG_DONTWAIT, &alloc_err);
        if (!skb) {
            err = alloc_err;
            goto out;
        }
    }
    err = unix_attach(&scm, skb, control, true);
    if (err < 0)
        goto out_free;
    level = err;
    err = memcpy_fromiovec_inline(skb_put(skb, (unsigned)len), msg->msg_iov, (int)len);
    if (err)
        goto out_free;
    if (likely(other) && likely(unix_dgram_queue_fast(sk, other, skb, level, (int)len))) {
        // The buffer took over the record's process and credentials.
        if (control && unlikely(scm.fp))
            __scm_destroy(&scm);
        return (int)len;
    }
    err = unix_dgram_deliver(sock, other, sun, namelen, hash, skb, level, msg, len);
    unix_scm_release<control>(&scm);
    return err;
out_free:
    kfree_skb(skb);
out:
    if (other)
        sock_put(other);
    unix_scm_release<control>(&scm);
    return err;
}
static __noinline int unix_dgram_send_control(socket *sock, msghdr *msg, size_t len) {
    return unix_dgram_send_body<true>(sock, msg, len);
}

extern "C" int unix_dgram_send(kiocb *iocb, socket *sock, msghdr *msg, size_t len) {
    if (likely(msg->msg_controllen == 0))
        return unix_dgram_send_body<false>(sock, msg, len);
    return unix_dgram_send_control(sock, msg, len);
}
EXPORT_KSYM(unix_dgram_send);

extern "C" int unix_dgram_receive(kiocb *iocb, socket *sock, msghdr *msg, size_t size,
                                  int flags) {
    struct sock *sk = sock->sk;
    unix_sock *u = unix_sk(sk);
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (msg->msg_name)
        msg->msg_namelen = 0;
    scm_record scm; // its identity record is filled where it is delivered
    scm.pid = nullptr;
    scm.cred = nullptr;
    scm.fp = nullptr;
    int err = 0, peeked;
    bool sole = false;
    mutex_guard g(&u->readlock);
    skbuff *skb = __skb_recv_datagram(sk, (unsigned)flags, &peeked, &err);
    if (!skb) {
        spin_lock(&u->lock);
        if (sk->sock_type == SOCK_SEQPACKET && err == -EAGAIN &&
            (sk->shutdown_bits & RCV_SHUTDOWN))
            err = 0;
        spin_unlock(&u->lock);
        g.unlock();
        return err;
    }
    unix_wake_one_sync(&u->peer_wait);
    unix_copy_sender_addr(msg, skb->owner_sock);
    size_t copied = skb->len;
    if (size < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = size;
    }
    // The family's buffers are linear.
    err = likely(!skb_is_nonlinear(skb))
              ? (memcpy_toiovec_inline(msg->msg_iov, skb->data, (int)copied) ? -EFAULT : 0)
              : skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
    if (err)
        goto out_free;
    if (!(flags & MSG_PEEK)) {
        unix_move_identity(&scm, skb);
        if (unixcb(skb)->fp)
            unix_fds_take(&scm, skb);
        if (likely(atomic_read(&skb->refs) == 1)) {
            // Unlinked and held only here: its send charge returned in
            // line, the buffer freed below without a hook. The sender of a
            // datagram is often asleep in its own receive on the socket
            // whose room this frees: its wake-up is in line too.
            skb->release_hook = nullptr;
            unix_wfree<true>(skb);
            sole = true;
        } else {
            unix_release_bare(skb);
        }
    } else {
        unix_take_identity(&scm, skb);
        if (unixcb(skb)->fp)
            scm.fp = scm_fp_dup(unixcb(skb)->fp);
    }
    err = (int)copied;
    unix_scm_deliver(sock, msg, &scm);
out_free:
    // The family charges no pages, so there is no reclaim to test; a
    // buffer held only here is released without the holders' test.
    if (sole)
        __kfree_skb(skb);
    else
        consume_skb(skb);
    g.unlock();
    unix_scm_release(&scm);

    return err;
}
EXPORT_KSYM(unix_dgram_receive);

extern "C" int unix_seqpacket_send(kiocb *iocb, socket *sock, msghdr *msg, size_t len) {
    struct sock *sk = sock->sk;
    int err = sock_error(sk);
    if (err)
        return err;
    if (sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    msg->msg_namelen = 0;
    return unix_dgram_send(iocb, sock, msg, len);
}

extern "C" int unix_seqpacket_receive(kiocb *iocb, socket *sock, msghdr *msg, size_t size,
                                      int flags) {
    if (sock->sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    return unix_dgram_receive(iocb, sock, msg, size, flags);
}

extern "C" int unix_sock_ioctl(socket *sock, unsigned cmd, unsigned long arg) {
    struct sock *sk = sock->sk;
    int amount;
    switch (cmd) {
    case UNIX_SIOCOUTQ:
        amount = atomic_read(&sk->wmem_charged) - 1;
        break;
    case UNIX_SIOCINQ: {
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        amount = 0;
        spin_lock(&sk->rx_queue.lock);
        if (unix_conn_type(sk)) {
            for (skbuff *s = sk->rx_queue.queue_next; s != (skbuff *)&sk->rx_queue;
                 s = s->queue_next)
                amount += (int)s->len;
        } else {
            skbuff *s = skb_peek(&sk->rx_queue);
            if (s)
                amount = (int)s->len;
        }
        spin_unlock(&sk->rx_queue.lock);
        break;
    }
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(amount, (int *)arg) ? -EFAULT : 0;
}

static unsigned unix_poll_common(sock *sk, bool err_queue) {
    unsigned mask = 0;
    if (sk->pending_err || (err_queue && !skb_queue_empty(&sk->err_queue)))
        mask |= POLLERR;
    if (sk->shutdown_bits == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (sk->shutdown_bits & RCV_SHUTDOWN)
        mask |= UNIX_POLLRDHUP;
    if (!skb_queue_empty(&sk->rx_queue) || (sk->shutdown_bits & RCV_SHUTDOWN))
        mask |= POLLIN | POLLRDNORM;
    return mask;
}

extern "C" unsigned unix_conn_poll(file *f, socket *sock, poll_wait_table *pt) {
    struct sock *sk = sock->sk;
    poll_wait(f, sk->waitq, pt);
    unsigned mask = unix_poll_common(sk, false);
    if (unix_conn_type(sk) && sk->sk_state == TCP_CLOSE)
        mask |= POLLHUP;
    if (unix_writable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    return mask;
}

extern "C" unsigned unix_dgram_poll_mask(file *f, socket *sock, poll_wait_table *pt) {
    struct sock *sk = sock->sk;
    poll_wait(f, sk->waitq, pt);
    unsigned mask = unix_poll_common(sk, true);
    if (sk->sock_type == SOCK_SEQPACKET) {
        if (sk->sk_state == TCP_CLOSE)
            mask |= POLLHUP;
        if (sk->sk_state == TCP_SYN_SENT)
            return mask;
    }
    bool writable = unix_writable(sk);
    struct sock *other = unix_peer(sk);
    if (other && unix_peer(other) != sk) {
        poll_wait(f, &unix_sk(other)->peer_wait, pt);
        if (unix_recvq_full(other))
            writable = false;
    }
    if (writable)
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        sock->flags |= 1ul << SOCK_ASYNC_NOSPACE;
    return mask;
}

static __noinline void unix_space_available_now(sock *sk) { unix_space_available_body(sk); }

extern "C" void unix_space_available(sock *sk) { unix_space_available_inline(sk); }
