// Stream-socket waits: for send memory, for the connection and for the
// close to finish; the stream write-space callback, send errors and the
// final purge of a stream socket's queues.
#include <net/sock.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/jiffies.h>
#include <xumel/poll.h>
#include <xumel/random.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>

// Releases the owner lock and sleeps while cond is false; cond decides.
template <typename Cond> static bool sk_wait_event(sock *sk, long *timeo, Cond cond) {
    release_sock(sk);
    bool rc = cond();
    if (!rc)
        *timeo = schedule_timeout(*timeo);
    lock_sock(sk);
    return cond();
}

extern "C" void sk_stream_write_space(sock *sk) {
    socket *sock = sk->file_socket;
    if (sk->sndbuf_limit - sk->wmem_queued >= sk->wmem_queued / 2 && sock) {
        clear_bit(SOCK_NOSPACE, &sock->flags);
        if (sk->waitq && waitqueue_active(sk->waitq))
            __wake_up(sk->waitq, TASK_INTERRUPTIBLE, 1,
                      (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
        if (sock->fasync_list && !(sk->shutdown_bits & SEND_SHUTDOWN))
            sock_wake_async(sock, SOCK_WAKE_SPACE, POLL_OUT);
    }
}
EXPORT_KSYM(sk_stream_write_space);

extern "C" int sk_stream_wait_connect(sock *sk, long *timeo) {
    for (;;) {
        if (sk->pending_err)
            return sock_error(sk);
        if (sk->sk_state != TCP_SYN_SENT && sk->sk_state != TCP_SYN_RECV)
            return -EPIPE;
        if (!*timeo)
            return -EAGAIN;
        if (signal_pending(current))
            return sock_intr_errno(*timeo);
        wait_queue_t wait;
        init_waitqueue_entry(&wait, current);
        prepare_to_wait(sk->waitq, &wait, TASK_INTERRUPTIBLE);
        sk->write_pending++;
        bool done = sk_wait_event(sk, timeo, [sk] {
            return !sk->pending_err &&
                   (sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_CLOSE_WAIT);
        });
        finish_wait(sk->waitq, &wait);
        sk->write_pending--;
        if (done)
            return 0;
    }
}
EXPORT_KSYM(sk_stream_wait_connect);

static bool sk_stream_closing(const sock *sk) {
    return sk->sk_state == TCP_FIN_WAIT1 || sk->sk_state == TCP_LAST_ACK ||
           sk->sk_state == TCP_CLOSING;
}

extern "C" void sk_stream_wait_close(sock *sk, long timeout) {
    if (!timeout)
        return;
    do {
        wait_queue_t wait;
        init_waitqueue_entry(&wait, current);
        prepare_to_wait(sk->waitq, &wait, TASK_INTERRUPTIBLE);
        bool done = sk_wait_event(sk, &timeout, [sk] { return !sk_stream_closing(sk); });
        finish_wait(sk->waitq, &wait);
        if (done)
            break;
    } while (!signal_pending(current) && timeout);
}
EXPORT_KSYM(sk_stream_wait_close);

extern "C" int sk_stream_wait_memory(sock *sk, long *timeo_p) {
    long vm_wait = 0, current_timeo = *timeo_p;
    if (sk_stream_memory_free(sk))
        current_timeo = vm_wait = (long)(random32() % (HZ / 5)) + 2;
    socket *sock = sk->file_socket;
    for (;;) {
        set_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
        wait_queue_t wait;
        init_waitqueue_entry(&wait, current);
        prepare_to_wait(sk->waitq, &wait, TASK_INTERRUPTIBLE);
        int err = 0;
        if (sk->pending_err || (sk->shutdown_bits & SEND_SHUTDOWN))
            err = -EPIPE;
        else if (!*timeo_p)
            err = -EAGAIN;
        else if (signal_pending(current))
            err = sock_intr_errno(*timeo_p);
        if (err) {
            finish_wait(sk->waitq, &wait);
            return err;
        }
        clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
        if (sk_stream_memory_free(sk) && !vm_wait) {
            finish_wait(sk->waitq, &wait);
            return 0;
        }
        set_bit(SOCK_NOSPACE, &sock->flags);
        sk->write_pending++;
        sk_wait_event(sk, &current_timeo, [sk, &vm_wait] {
            return sk->pending_err || (sk->shutdown_bits & SEND_SHUTDOWN) ||
                   (sk_stream_memory_free(sk) && !vm_wait);
        });
        sk->write_pending--;
        finish_wait(sk->waitq, &wait);
        if (vm_wait) {
            vm_wait -= current_timeo;
            current_timeo = *timeo_p;
            if (current_timeo != MAX_SCHEDULE_TIMEOUT_SOCK && (current_timeo -= vm_wait) < 0)
                current_timeo = 0;
            vm_wait = 0;
        }
        *timeo_p = current_timeo;
    }
}
EXPORT_KSYM(sk_stream_wait_memory);

extern "C" int sk_stream_error(sock *sk, int flags, int err) {
    if (err == -EPIPE) {
        int pending = sock_error(sk);
        if (pending && pending != -EPIPE)
            return pending;
        err = -EPIPE;
        if (!(flags & MSG_NOSIGNAL))
            send_sig(SIGPIPE, current, 0);
    }
    return err;
}
EXPORT_KSYM(sk_stream_error);

extern "C" void sk_stream_kill_queues(sock *sk) {
    skb_queue_purge(&sk->rx_queue);
    skb_queue_purge(&sk->err_queue);
    WARN_ON(!skb_queue_empty(&sk->tx_queue));
    sk_mem_reclaim(sk);
    WARN_ON(sk->wmem_queued);
    WARN_ON(sk->fwd_alloc);
}
EXPORT_KSYM(sk_stream_kill_queues);

extern "C" int sk_wait_data(sock *sk, long *timeo) {
    wait_queue_t wait;
    init_waitqueue_entry(&wait, current);
    prepare_to_wait(sk->waitq, &wait, TASK_INTERRUPTIBLE);
    socket *sock = sk->file_socket;
    if (sock)
        set_bit(SOCK_ASYNC_WAITDATA, &sock->flags);
    bool rc = sk_wait_event(sk, timeo, [sk] { return !skb_queue_empty(&sk->rx_queue); });
    if (sk->file_socket)
        clear_bit(SOCK_ASYNC_WAITDATA, &sk->file_socket->flags);
    finish_wait(sk->waitq, &wait);
    return rc;
}
EXPORT_KSYM(sk_wait_data);
