// TCP's socket-wide state and the calls that move no data: the memory
// accounting shared by every TCP socket and its limits, send-segment
// allocation, memory pressure, polling, the queue ioctls, the state
// setter, close, shutdown and disconnect, and the start-up that sizes the
// socket tables.
#include <net/request_sock.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <xumel/export.h>
#include <xumel/cmdline.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/panic.h>
#include <xumel/poll.h>
#include <asm/uaccess.h>
#include <net/utils.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/splice.h>
#include <xumel/highmem.h>
#include <xumel/gfp.h>
#include <xumel/fs.h>
#include <xumel/bug.h>
#include <net/checksum.h>
#include <net/socket.h>
#include <xumel/string.h>
#include "tcp_internal.h"

// Carries TCP's shared counters and limits and the socket calls that work on them. A send copies
// user bytes, or takes page references, into the tail segment of the write queue and moves
// write_seq on with them. A read walks rx_queue from copied_seq, frees what is used up and then
// decides whether an acknowledgement is due. Both run under the socket lock and, after a wait,
// look at the queue again, since it may have changed. tcp_start has to run first: it builds the
// hash tables and derives the limits from their size and from memory.
int sysctl_tcp_mem[3];
EXPORT_KSYM(sysctl_tcp_mem);
// Smallest, starting and largest send buffer in bytes; the receive triple below has the same
// order. The numbers given here hold until tcp_start, where tcp_memory_limits_set writes both
// triples anew.
int sysctl_tcp_wmem[3] = { 4096, 16384, 131072 };
EXPORT_KSYM(sysctl_tcp_wmem);
int sysctl_tcp_rmem[3] = { 4096, 87380, 174760 };
EXPORT_KSYM(sysctl_tcp_rmem);

inet_hash_tables tcp_hashinfo;
EXPORT_KSYM(tcp_hashinfo);
int sysctl_tcp_max_orphans;
EXPORT_KSYM(sysctl_tcp_max_orphans);
// Sockets whose user has closed them but which still exist. tcp_close adds one for each socket it
// orphans and tests the total against sysctl_tcp_max_orphans.
atomic_t tcp_orphan_count;
EXPORT_KSYM(tcp_orphan_count);

// Counted in pages, the unit of sysctl_tcp_mem, because tcp_close compares the two directly.
atomic_t tcp_memory_allocated;
EXPORT_KSYM(tcp_memory_allocated);
s64 tcp_sockets_allocated;
EXPORT_KSYM(tcp_sockets_allocated);
int tcp_memory_pressure;
EXPORT_KSYM(tcp_memory_pressure);

// The test makes the statistic count entries into pressure and not the failed allocations during
// it: with the flag already at 1 a further call changes nothing.
extern "C" void tcp_enter_memory_pressure(sock *sk) {
    if (!tcp_memory_pressure) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPMEMORYPRESSURES);
        tcp_memory_pressure = 1;
    }
}
EXPORT_KSYM(tcp_enter_memory_pressure);

// account: sk_has_account's answer, which the protocol fixes.
static bool tcp_wmem_schedule(sock *sk, int size, bool account) {
    // Without accounting any size passes. Otherwise the socket's own reserve in fwd_alloc is tried
    // first and a shortfall goes to __sk_mem_schedule: with 4096 in reserve a charge of 2304
    // passes at once, one of 5000 does not. Nothing is deducted here; tcp_entail does that when
    // the segment is queued.
    if (!account)
        return true;
    return size <= sk->fwd_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}

// size: the data the segment will hold, a multiple of 4; alloc_size: that
// with the protocol's head room.
static __always_inline skbuff *__tcp_segment_alloc_sized(sock *sk, int size, unsigned alloc_size, gfp_t gfp,
                                                         bool account) {
    skbuff *skb = alloc_skb_fclone(alloc_size, gfp);
    if (skb) {
        // The amount tested is the buffer's mem_charge, the same figure tcp_entail deducts later,
        // and not the data size asked for.
        if (tcp_wmem_schedule(sk, (int)skb->mem_charge, account)) {
            // skb_reserve of all but size bytes of a new linear buffer,
            // whose data and tail are its head: both size short of end.
            skb->data = skb->tail = skb->end - size;
            return skb;
        }
        // Memory was there but the accounting refused it. The buffer goes back, and the send
        // buffer limit stays as it is, unlike after a failed allocation.
        __kfree_skb(skb);
    } else {
        // Both the protocol and this socket react to a failed allocation. With a limit of 65536
        // and 40000 bytes queued the limit drops to 20000, so the sender has to wait for the queue
        // to drain; with 1000 queued it stops at 2048. A limit the user has fixed is left alone.
        sk->protocol_ops->on_memory_pressure(sk);
        // Lower the send buffer to what is queued, keeping a little.
        if (!(sk->user_locks & SOCK_SNDBUF_LOCK))
            sk->sndbuf_limit = max(min(sk->sndbuf_limit, sk->wmem_queued >> 1), 2048);
    }
    return nullptr;
}

// The size is the data the segment will hold; the head room comes on top.
static __always_inline unsigned tcp_segment_alloc_size(const sock *sk, int size) {
    return (unsigned)size + sk->protocol_ops->max_hdr_len;
}

extern "C" skbuff *tcp_segment_alloc(sock *sk, int size, gfp_t gfp) {
    // Rounded before the head room is added, because the allocation sets the data pointer exactly
    // size bytes short of the buffer's end: 1461 becomes 1464.
    size = ALIGN(size, 4);
    return __tcp_segment_alloc_sized(sk, size, tcp_segment_alloc_size(sk, size), gfp, sk_has_account(sk));
}
EXPORT_KSYM(tcp_segment_alloc);

int sysctl_tcp_fin_timeout = 60 * HZ;
EXPORT_KSYM(sysctl_tcp_fin_timeout);

#define POLLRDHUP 0x2000
#define SIOCINQ 0x4004667f
#define SIOCOUTQ 0x40047473
#define SIOCATMARK 0x8905
#define TCP_TIMEWAIT_LEN (60 * HZ)

// Keeps the gauge of established connections and takes a closing socket out of the tables. The new
// state is stored last, so that unhash and the port release still run under the old one and a
// socket already marked closed is not left in a table.
extern "C" void tcp_set_state(sock *sk, int state) {
    int old = sk->sk_state;
    net_namespace *net = sock_net(sk);
    if (state == TCP_ESTABLISHED) {
        if (old != TCP_ESTABLISHED)
            TCP_INC_STATS(net, TCP_MIB_CURRESTAB);
    } else {
        if (state == TCP_CLOSE) {
            // Going straight from one of these two states to TCP_CLOSE skips the FIN exchange,
            // which is why it is counted as a reset.
            if (old == TCP_CLOSE_WAIT || old == TCP_ESTABLISHED)
                TCP_INC_STATS(net, TCP_MIB_ESTABRESETS);
            // Out of the lookup tables first, then the port. A port the user bound explicitly
            // stays with the socket, so it can be used again after a disconnect.
            sk->protocol_ops->unhash(sk);
            if (tcp_csk(sk)->bind_hash && !(sk->user_locks & SOCK_BINDPORT_LOCK))
                inet_put_port(sk);
        }
        if (old == TCP_ESTABLISHED)
            net->ipv4_tcp_mib[in_softirq() ? 0 : 1][TCP_MIB_CURRESTAB]--;
    }
    sk->sk_state = (u8)state;
}
EXPORT_KSYM(tcp_set_state);

// Answers without the socket lock, so the mask is a snapshot that may be out of date when the
// caller acts on it. poll_wait comes before the tests: a change after it wakes the poller, and a
// change before it is seen by the tests.
extern "C" unsigned tcp_poll(file *f, socket *sock, poll_wait_table *pt) {
    struct sock *sk = sock->sk;
    const tcp_sock *tp = tcp_sk(sk);
    if (sk->waitq)
        poll_wait(f, sk->waitq, pt);
    if (sk->sk_state == TCP_LISTEN)
        return tcp_csk(sk)->accept_queue.accept_head ? POLLIN | POLLRDNORM : 0;

    unsigned mask = 0;
    // A hangup needs both directions shut or the socket closed. With just the receive side shut,
    // the bits below let the user read the end of the stream while sending goes on.
    if (sk->shutdown_bits == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
        mask |= POLLHUP;
    if (sk->shutdown_bits & RCV_SHUTDOWN)
        mask |= POLLIN | POLLRDNORM | POLLRDHUP;
    // Until the handshake is done there is nothing to read and no peer to write to, so the two SYN
    // states report neither.
    if (!((1u << sk->sk_state) & (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV)))) {
        u32 target = sk->rcv_lowat ? (u32)sk->rcv_lowat : 1;
        if (tp->urg_seq == tp->copied_seq && !sock_flag(sk, SOCK_URGINLINE) && tp->urg_data)
            target--;
        if (tp->rcv_nxt - tp->copied_seq >= target)
            mask |= POLLIN | POLLRDNORM;
        if (!(sk->shutdown_bits & SEND_SHUTDOWN)) {
            // Writable means that the free space is at least half of what is queued, so the buffer
            // is at most two thirds full. With a limit of 16384, 10922 queued leaves 5462 against
            // 5461 and passes, while 10924 leaves 5460 against 5462 and does not. The margin
            // spares a writer being woken for a few bytes.
            if (sk->sndbuf_limit - sk->wmem_queued >= sk->wmem_queued / 2) {
                mask |= POLLOUT | POLLWRNORM;
            } else {
                // These flags ask for a wakeup when space returns, and they are set before the
                // second look. If space came free between a single test and the flags, the poller
                // could sleep on with no wakeup due.
                set_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
                set_bit(SOCK_NOSPACE, &sock->flags);
                // A send may have freed room since the first look.
                if (sk->sndbuf_limit - sk->wmem_queued >= sk->wmem_queued / 2)
                    mask |= POLLOUT | POLLWRNORM;
            }
        } else {
            // A write after the send side is shut fails at once and does not block, so it counts
            // as ready.
            mask |= POLLOUT | POLLWRNORM;
        }
        if (tp->urg_data & TCP_URG_VALID)
            mask |= POLLPRI;
    }
    if (sk->pending_err)
        mask |= POLLERR;
    return mask;
}
EXPORT_KSYM(tcp_poll);

// The flags of a received segment: its header's, since the control block
// holds the TOS byte on the receive side.
static inline u8 tcp_rx_flags(const skbuff *skb) { return tcp_hdr(skb)->flags; }
// A segment's SYN as the one sequence number it takes before its data, 0
// or 1: the reader's offset is made from it without a branch.
static inline u32 tcp_rx_syn(const skbuff *skb) { return (u32)(tcp_rx_flags(skb) / TCPHDR_SYN) & 1; }

extern "C" int tcp_ioctl(sock *sk, int cmd, unsigned long arg) {
    tcp_sock *tp = tcp_sk(sk);
    int answ;
    switch ((unsigned)cmd) {
    case SIOCINQ:
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        // The answer combines copied_seq, rcv_nxt and the queue's tail, which segment processing
        // changes together; the lock holds them still.
        lock_sock(sk);
        if ((1u << sk->sk_state) & (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV))) {
            answ = 0;
        } else if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || before(tp->urg_seq, tp->copied_seq) ||
                   !before(tp->urg_seq, tp->rcv_nxt)) {
            // With no urgent mark ahead, everything up to rcv_nxt counts. For copied_seq 1000,
            // rcv_nxt 1501 and a FIN on the last segment, 501 becomes 500.
            answ = (int)(tp->rcv_nxt - tp->copied_seq);
            // A FIN takes sequence space but is no byte to read.
            skbuff *last = skb_peek_tail(&sk->rx_queue);
            if (answ && last && (tcp_rx_flags(last) & TCPHDR_FIN))
                answ--;
        } else {
            // A read stops at the urgent mark, so the bytes before it are what can be had in one
            // go: copied_seq 1000, mark at 1200 and rcv_nxt 1500 give 200.
            answ = (int)(tp->urg_seq - tp->copied_seq);
        }
        release_sock(sk);
        break;
    case SIOCATMARK:
        answ = tp->urg_data && tp->urg_seq == tp->copied_seq;
        break;
    case SIOCOUTQ:
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        // Past the handshake the answer is what the peer has not acknowledged, sent or still
        // waiting: write_seq 5000 and snd_una 3200 give 1800.
        if ((1u << sk->sk_state) & (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV)))
            answ = 0;
        else
            answ = (int)(tp->write_seq - tp->snd_una);
        break;
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(answ, (int *)arg);
}
EXPORT_KSYM(tcp_ioctl);

// Ends a connection on the spot, then looks at who owns the socket. One still held by a user is
// told of the change and destroyed by the later tcp_close; one marked SOCK_DEAD has no close to
// come and is destroyed here. The failed attempt is counted before tcp_set_state overwrites the
// state that shows it.
extern "C" void tcp_done(sock *sk) {
    if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV)
        TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
    tcp_set_state(sk, TCP_CLOSE);
    inet_csk_clear_xmit_timers(sk);
    sk->shutdown_bits = SHUTDOWN_MASK;
    if (!sock_flag(sk, SOCK_DEAD))
        sk->on_state_change(sk);
    else
        inet_csk_destroy_sock(sk);
}
EXPORT_KSYM(tcp_done);

// Next state on a close from the user, with bit 7 set where a FIN goes.
#define TCP_ACTION_FIN 0x80
// Indexed by the present state. The low four bits hold the next state, enough for the highest, 11,
// which leaves bit 7 free for the FIN. CLOSE_WAIT, index 8, holds 0x89: go to state 9 and send a
// FIN. States whose FIN is already on its way carry no bit, so a shutdown followed by a close
// queues a single FIN.
static const u8 tcp_close_state_table[12] = {
    TCP_CLOSE,
    TCP_FIN_WAIT1 | TCP_ACTION_FIN, // ESTABLISHED
    TCP_CLOSE,                      // SYN_SENT
    TCP_FIN_WAIT1 | TCP_ACTION_FIN, // SYN_RECV
    TCP_FIN_WAIT1,
    TCP_FIN_WAIT2,
    TCP_CLOSE,                     // TIME_WAIT
    TCP_CLOSE,
    TCP_LAST_ACK | TCP_ACTION_FIN, // CLOSE_WAIT
    TCP_LAST_ACK,
    TCP_CLOSE, // LISTEN
    TCP_CLOSING,
};

// Moves by the table; true when a FIN is to be sent.
static bool tcp_close_state(sock *sk) {
    u8 next = tcp_close_state_table[sk->sk_state];
    tcp_set_state(sk, next & 15);
    return next & TCP_ACTION_FIN;
}

// Just the send side takes work, so a receive-only shutdown returns at once. The states tested are
// those in which no FIN has been queued yet; a socket in SYN_SENT has no connection to finish, and
// the table closes it without one.
extern "C" void tcp_shutdown(sock *sk, int how) {
    if (!(how & SEND_SHUTDOWN))
        return;
    if ((1u << sk->sk_state) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_SYN_SENT) |
                                TCPF_STATE(TCP_SYN_RECV) | TCPF_STATE(TCP_CLOSE_WAIT))) {
        if (tcp_close_state(sk))
            tcp_fin_queue(sk);
    }
}
EXPORT_KSYM(tcp_shutdown);

// Works in two halves. Under the user's lock it empties the receive queue, picks a reset or a FIN
// and waits up to timeout. After release_sock it holds the bare spinlock with bottom halves off
// and settles how the ownerless socket goes on: destroyed now, passed to time-wait, or left to
// finish by itself.
extern "C" void tcp_close(sock *sk, long timeout) {
    tcp_sock *tp = tcp_sk(sk);
    net_namespace *net = sock_net(sk);
    lock_sock(sk);
    sk->shutdown_bits = SHUTDOWN_MASK;
    int state;
    if (sk->sk_state == TCP_LISTEN) {
        tcp_set_state(sk, TCP_CLOSE);
        inet_csk_listen_stop(sk);
        goto adjudge_to_death;
    }
    {
        u32 data_was_unread = 0;
        skbuff *skb;
        while ((skb = __skb_dequeue(&sk->rx_queue))) {
            // A FIN takes a sequence number but is not data. A segment from 1000 to 1001 that is
            // just a FIN counts 0, and so does not turn an orderly close into a reset.
            u32 len = TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq - ((tcp_rx_flags(skb) & TCPHDR_FIN) ? 1 : 0);
            data_was_unread += len;
            __kfree_skb(skb);
        }
        sk_mem_reclaim(sk);
        if (data_was_unread) {
            // Unread data is lost: tell the peer so, with a reset.
            NET_INC_STATS(net, EXT_MIB_TCPABORTONCLOSE);
            tcp_set_state(sk, TCP_CLOSE);
            tcp_reset_active_send(sk, sk->alloc_mode);
        } else if (sock_flag(sk, SOCK_LINGER) && !sk->linger_time) {
            // Linger switched on with a time of zero asks for an abortive close: the connection
            // ends now and queued data is not waited for.
            sk->protocol_ops->disconnect(sk, 0);
            NET_INC_STATS(net, EXT_MIB_TCPABORTONDATA);
        } else if (tcp_close_state(sk)) {
            tcp_fin_queue(sk);
        }
    }
    sk_stream_wait_close(sk, timeout);

adjudge_to_death:
    // Kept from before release_sock, which processes the packets that arrived while the lock was
    // held. One of them may close the socket, by now an orphan, and tcp_done then destroys it. The
    // comparison below notices a state that has become TCP_CLOSE in the meantime and leaves, so
    // that the socket is not destroyed twice.
    state = sk->sk_state;
    // This reference keeps the structure in existence through release_sock and the paths below, up
    // to the sock_put at the end.
    sock_hold(sk);
    sock_orphan(sk);
    release_sock(sk);

    local_bh_disable();
    spin_lock(&sk->sk_lock.slock);
    WARN_ON(sk->sk_lock.owned_by_user);
    atomic_inc(&tcp_orphan_count);
    if (state != TCP_CLOSE && sk->sk_state == TCP_CLOSE)
        goto out;

    if (sk->sk_state == TCP_FIN_WAIT2) {
        // A negative linger2, set through TCP_LINGER2, means no wait for the peer's FIN: the
        // connection is reset instead.
        if (tp->linger2 < 0) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_reset_active_send(sk, GFP_ATOMIC);
            NET_INC_STATS_BH(net, EXT_MIB_TCPABORTONLINGER);
        } else {
            // The wait for the peer's FIN is the socket's own or the system's, but at least three
            // and a half retransmission timeouts. An rto of 200 ticks gives a floor of 800 - 100 =
            // 700.
            int tmo = tp->linger2 ? tp->linger2 : sysctl_tcp_fin_timeout;
            int rto = (int)tcp_csk(sk)->rto;
            if (tmo < (rto << 2) - (rto >> 1))
                tmo = (rto << 2) - (rto >> 1);
            if (tmo > TCP_TIMEWAIT_LEN) {
                // The part of the wait beyond TCP_TIMEWAIT_LEN is spent on the keepalive timer
                // with the full socket kept: 90 seconds set the timer to 30. A wait that fits goes
                // to a time-wait entry straight away.
                inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
            } else {
                tcp_enter_time_wait(sk, TCP_FIN_WAIT2, tmo);
                goto out;
            }
        }
    }
    if (sk->sk_state != TCP_CLOSE) {
        sk_mem_reclaim(sk);
        // An orphan has no user left to slow down, so there is a bound on their number and, for
        // those with more than 2048 bytes queued, on TCP's total memory. Beyond either the
        // connection is reset, giving up its unsent data.
        if (atomic_read(&tcp_orphan_count) > sysctl_tcp_max_orphans ||
            (sk->wmem_queued > 2048 && atomic_read(&tcp_memory_allocated) > sysctl_tcp_mem[2])) {
            if (net_ratelimit())
                printk(KERN_INFO "TCP: too many of orphaned sockets\n");
            tcp_set_state(sk, TCP_CLOSE);
            tcp_reset_active_send(sk, GFP_ATOMIC);
            NET_INC_STATS_BH(net, EXT_MIB_TCPABORTONMEMORY);
        }
    }
    if (sk->sk_state == TCP_CLOSE)
        inet_csk_destroy_sock(sk);

out:
    spin_unlock(&sk->sk_lock.slock);
    local_bh_enable();
    sock_put(sk);
}
EXPORT_KSYM(tcp_close);

// Brings a socket back to where it can connect again: it leaves its state, resets a peer that may
// still expect something, empties the queues and clears what the old connection had measured or
// agreed.
extern "C" int tcp_disconnect(sock *sk, int flags) {
    inet_sock *inet = inet_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    int old = sk->sk_state;
    if (old != TCP_CLOSE)
        tcp_set_state(sk, TCP_CLOSE);
    if (old == TCP_LISTEN) {
        inet_csk_listen_stop(sk);
    } else if (((1u << old) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_SYN_RECV) | TCPF_STATE(TCP_FIN_WAIT1) |
                               TCPF_STATE(TCP_FIN_WAIT2) | TCPF_STATE(TCP_CLOSE_WAIT))) ||
               (((1u << old) & (TCPF_STATE(TCP_CLOSING) | TCPF_STATE(TCP_LAST_ACK))) && tp->snd_nxt != tp->write_seq)) {
        // CLOSING and LAST_ACK get here just when snd_nxt is short of write_seq, so with data or
        // the FIN still unsent; otherwise the peer has had everything and needs no reset. Softirq
        // context cannot sleep, hence GFP_ATOMIC there.
        tcp_reset_active_send(sk, in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
        sk->pending_err = ECONNRESET;
    } else if (old == TCP_SYN_SENT) {
        sk->pending_err = ECONNRESET;
    }

    inet_csk_clear_xmit_timers(sk);
    __skb_queue_purge(&sk->rx_queue);
    tcp_write_queue_purge(sk);
    sk_mem_reclaim(sk);
    __skb_queue_purge(&tp->out_of_order_queue);

    inet->peer_port = 0;
    // An address the user bound outlives the connection; one chosen for this connection is dropped
    // so that the next can choose its own.
    if (!(sk->user_locks & SOCK_BINDADDR_LOCK)) {
        inet->saddr = 0;
        inet->bound_addr = 0;
    }
    sk->shutdown_bits = 0;
    sock_reset_flag(sk, SOCK_DONE);
    tp->srtt = 0;
    // The next connection starts beyond everything this one may have sent.
    if ((tp->write_seq += tp->max_window + 2) == 0)
        tp->write_seq = 1;
    icsk->backoff = 0;
    tp->snd_cwnd = 2;
    icsk->probes_out = 0;
    tp->packets_out = 0;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->snd_cwnd_cnt = 0;
    tp->bytes_acked = 0;
    tcp_set_ca_state(sk, TCP_CA_Open);
    tcp_zero_retrans_counts(sk);
    memset(&icsk->ack, 0, sizeof(icsk->ack));
    sk->send_head = nullptr;
    memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));
    // The pointer is cleared before the reference goes, so the socket does not point at a route it
    // no longer holds.
    if (dst *d = sk->route_cache) {
        sk->route_cache = nullptr;
        dst_release(d);
    }
    // Called last, so that whoever it wakes finds the socket already reset and pending_err set.
    sk->on_error(sk);
    return 0;
}
EXPORT_KSYM(tcp_disconnect);

// The memory limits from the memory there is, in pages.
static void tcp_memory_limits_set(void) {
    unsigned long pages = totalram_pages - totalhigh_pages;
    // From 65536 pages up this is half the pages, and below that a shrinking share: 262144 pages
    // give 256 * 1024 / 2 = 131072, while 32768 give 128 * 128 / 2 = 8192, a quarter. Dividing
    // each factor before multiplying keeps the product small enough for a 32-bit long.
    unsigned long limit = (min(pages, 65536ul) / 256) * (pages / 256) / 2;
    // The upper bound keeps the largest figure derived from it, about one and a half times the
    // limit, inside an int: 1073741820. The lower bound covers very small memories, where the
    // product can come to 0, and yields 96, 128 and 192 pages.
    limit = clamp(limit, 128ul, 715827882ul);
    // Three rising marks: at or below the first there is no pressure, above the second it begins,
    // and the third is the ceiling tcp_close tests orphans against. A limit of 131072 gives 98304,
    // 131072 and 196608.
    sysctl_tcp_mem[0] = (int)(limit / 4 * 3);
    sysctl_tcp_mem[1] = (int)limit;
    sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
    // The most one socket's buffer may grow to, in bytes, rising with the limit up to 4 MB. A
    // limit of 131072 pages just reaches that; one of 128 gives 4096, and the floors of 65536 for
    // sending and 87380 for receiving take over.
    int max_share = (int)min(limit * 32, 4194304ul);
    sysctl_tcp_wmem[0] = SK_MEM_QUANTUM;
    sysctl_tcp_wmem[1] = 16 * 1024;
    sysctl_tcp_wmem[2] = max(max_share, 64 * 1024);
    sysctl_tcp_rmem[0] = SK_MEM_QUANTUM;
    sysctl_tcp_rmem[1] = 87380;
    sysctl_tcp_rmem[2] = max(max_share, 87380);
}

// Zero, the value without the boot option, lets the memory size decide the established table's
// size.
static unsigned long thash_entries;
static int __init thash_entries_setup(char *str) {
    if (str)
        thash_entries = simple_strtoul(str, &str, 0);
    // Returning 1 tells the boot code that the option has been dealt with, with or without a
    // value.
    return 1;
}
__setup("thash_entries=", thash_entries_setup);

#define TCP_EHASH_LOCKS 256

// The established and bind tables, from "thash_entries=" or the memory.
static void tcp_tables_alloc(void) {
    inet_hash_tables *h = &tcp_hashinfo;
    h->bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(inet_port_bucket), 0,
                                              CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
    unsigned shift;
    // A size given at boot takes the place of the one chosen from memory, and the cap of 512 *
    // 1024 entries is then not passed along. The table's size comes back as a mask, one less than
    // the number of entries.
    h->ehash = (inet_ehash_bucket *)boot_hash_table_alloc(
        "TCP established", sizeof(inet_ehash_bucket), thash_entries, totalram_pages >= 128 * 1024 ? 13 : 15,
        0, nullptr, &h->ehash_mask, thash_entries ? 0 : 512 * 1024);
    for (u32 i = 0; i <= h->ehash_mask; i++) {
        // Each chain ends in a marker that holds its own index instead of a plain null. A reader
        // walking without a lock can be carried to another chain when an entry moves, and sees
        // from the marker that it must start over.
        INIT_HLIST_NULLS_HEAD(&h->ehash[i].chain, i);
        INIT_HLIST_NULLS_HEAD(&h->ehash[i].twchain, i);
    }
    // The chains share 256 locks, chosen by masking the hash, which works because the count is a
    // power of two. No connection could be entered without them, so a failure here stops the
    // start-up.
    h->ehash_locks = (spinlock_t *)kmalloc(TCP_EHASH_LOCKS * sizeof(spinlock_t), GFP_KERNEL);
    if (!h->ehash_locks)
        panic("TCP: failed to alloc ehash_locks");
    for (unsigned i = 0; i < TCP_EHASH_LOCKS; i++)
        __spin_lock_init(&h->ehash_locks[i], "&(&hashinfo->ehash_locks[i])->rlock");
    h->ehash_locks_mask = TCP_EHASH_LOCKS - 1;

    // Asks for as many bind buckets as there are established ones, up to 64 * 1024, so ehash_mask
    // must already be set. The size comes back as a shift this time, and bhash_size is made from
    // it.
    h->bhash = (inet_bind_hashbucket *)boot_hash_table_alloc(
        "TCP bind", sizeof(inet_bind_hashbucket), h->ehash_mask + 1, 0, 0, &shift, nullptr, 64 * 1024);
    h->bhash_size = 1u << shift;
    for (u32 i = 0; i < h->bhash_size; i++) {
        __spin_lock_init(&h->bhash[i].lock, "&(&tcp_hashinfo.bhash[i].lock)->rlock");
        INIT_HLIST_HEAD(&h->bhash[i].chain);
    }
}

// The tables come first, since the limits after them are fractions of the established table's
// size. With 65536 entries there may be 32768 orphans and as many time-wait buckets, and the SYN
// backlog is 256; with 16384 entries the backlog would be 64 and is raised to 128.
extern "C" void tcp_start(void) {
    atomic_set(&tcp_orphan_count, 0);
    tcp_sockets_allocated = 0;
    tcp_tables_alloc();
    u32 entries = tcp_hashinfo.ehash_mask + 1;
    sysctl_tcp_max_orphans = (int)(entries / 2);
    tcp_death_row.sysctl_max_tw_buckets = (int)(entries / 2);
    sysctl_max_syn_backlog = max((int)(entries / 256), 128);
    tcp_memory_limits_set();
    printk(KERN_INFO "TCP: Hash tables configured (established %u bind %u)\n", entries,
           tcp_hashinfo.bhash_size);
    tcp_register_congestion_control(&tcp_reno_ops);
}
EXPORT_KSYM(tcp_start);

// Sending.

#define TCP_LINEAR_SG 3520 // linear part of a scatter-gather segment
#define TCP_PAGE_OFF_FULL PAGE_SIZE

static bool tcp_route_can_csum(const sock *sk) { return sk->route_caps & NETIF_F_ALL_CSUM; }

// Returns the segment size for the wire and stores in size_goal how far a queued segment may grow
// before it is sent. The two are equal unless large segments can be split further down, in which
// case the goal is a whole multiple of the mss. Urgent data keeps to one mss.
extern "C" unsigned tcp_mss_and_size_goal(sock *sk, int *size_goal, int flags) {
    tcp_sock *tp = tcp_sk(sk);
    unsigned mss_now = tcp_mss_now(sk);
    unsigned goal = mss_now;
    if (!(flags & MSG_OOB) && tcp_sk_can_gso(sk)) {
        int g = (int)sk->seg_max_size - 1 - (int)tcp_csk(sk)->af_ops->net_header_len -
                (int)tcp_csk(sk)->ext_hdr_len - (int)tp->tcp_header_len;
        // A segment larger than half the biggest window the peer has offered could wait long for a
        // window to fit it, so the goal is bounded: a max_window of 65535 gives 32767. Windows
        // under 512 are used whole.
        u32 cutoff = tp->max_window >= 512 ? tp->max_window / 2 : tp->max_window;
        if (cutoff && g > (int)cutoff)
            g = max((int)cutoff, 68 - (int)tp->tcp_header_len);
        // The last multiple is kept while it still fits and one more mss would not, which saves a
        // division on most calls to a steady connection. With an mss of 1448 and 22 stored, prev
        // is 31856: a bound of 32767 keeps it, as 33304 is beyond, while a bound of 34000 leads to
        // 23.
        unsigned prev = tp->xmit_size_goal * mss_now;
        if (prev <= (unsigned)g && prev + mss_now > (unsigned)g) {
            goal = prev;
        } else {
            tp->xmit_size_goal = (u16)((unsigned)g / mss_now);
            goal = tp->xmit_size_goal * mss_now;
        }
        // A bound smaller than one mss divides to 0, and the goal is then a single mss.
        goal = max(goal, mss_now);
    }
    *size_goal = (int)goal;
    return mss_now;
}
EXPORT_KSYM(tcp_mss_and_size_goal);

// The sizes of a new segment's linear part.
static int tcp_select_linear(sock *sk, unsigned mss) {
    // Zero puts the data of large segments entirely in page fragments. Without splitting, a big
    // mss gets a linear part of 3520 bytes if the rest fits in the fragments, with one to spare
    // because the data may begin in the middle of a page. Otherwise the whole mss is linear.
    if (sk->route_caps & NETIF_F_SG) {
        if (tcp_sk_can_gso(sk))
            return 0;
        if (mss >= TCP_LINEAR_SG && mss <= TCP_LINEAR_SG + (MAX_PAGE_FRAGS - 1) * PAGE_SIZE)
            return TCP_LINEAR_SG;
    }
    return (int)mss;
}

extern "C" skbuff *tcp_alloc_send_buffer(sock *sk, int size, gfp_t gfp) {
    return tcp_segment_alloc(sk, size, gfp);
}
EXPORT_KSYM(tcp_alloc_send_buffer);

// Appends an empty segment at write_seq and charges its whole buffer to the socket. The send calls
// then grow the tail and write_seq by equal amounts, so the tail's end_seq stays equal to
// write_seq. What is done here is undone step by step at do_fault in tcp_sendmsg; a change to the
// charges or to highest_sack belongs in both places.
static void tcp_entail(sock *sk, skbuff *skb, bool account) {
    tcp_sock *tp = tcp_sk(sk);
    tcp_segment_cb *tcb = TCP_SKB_CB(skb);
    // Read once: the compiler cannot tell the stores to the socket from it.
    s32 charge = (s32)skb->mem_charge;
    skb->csum = 0;
    tcb->seq = tcb->end_seq = tp->write_seq;
    tcb->flags = TCPHDR_ACK;
    tcb->sacked = 0;
    tcp_add_write_queue_tail(sk, skb);
    if (!tp->highest_sack)
        tp->highest_sack = skb;
    sk->wmem_queued += charge;
    if (account)
        sk->fwd_alloc -= charge;
    // A push that was ordered for the earlier tail does not carry over to the new one.
    tp->nonagle &= (u8)~TCP_NAGLE_PUSH;
}

static void tcp_mark_push(tcp_sock *tp, skbuff *skb) {
    TCP_SKB_CB(skb)->flags |= TCPHDR_PSH;
    tp->pushed_seq = tp->write_seq;
}

// True once more than half the largest window has been written since the last push mark. With
// pushed_seq 1000 and max_window 65535 that begins at write_seq 33768. The receiver is thus told
// to deliver even in a long stream that gives no natural point to push.
static bool tcp_forced_push(const tcp_sock *tp) { return after(tp->write_seq, tp->pushed_seq + (tp->max_window >> 1)); }

// Marks the tail for pushing unless more data is promised, then sends what the rules allow.
// MSG_MORE corks a partial segment, though an overdue push is marked even so. If there is no
// unsent segment there is nothing to do.
static void tcp_push(sock *sk, int flags, unsigned mss_now, int nonagle) {
    tcp_sock *tp = tcp_sk(sk);
    if (!tcp_send_head(sk))
        return;
    skbuff *skb = tcp_write_queue_tail(sk);
    if (!(flags & MSG_MORE) || tcp_forced_push(tp))
        tcp_mark_push(tp, skb);
    // The urgent pointer is set just behind the last byte queued, and before the send below, which
    // needs it.
    if (flags & MSG_OOB)
        tp->snd_up = tp->write_seq;
    tcp_push_pending(sk, mss_now, (flags & MSG_MORE) ? TCP_NAGLE_CORK : nonagle);
}

// Makes sure the bytes can be charged but does not charge them; tcp_segment_grow does so once they
// are in the segment. A copy that fails in between therefore has nothing to refund.
static bool tcp_mem_reserve(sock *sk, int size) {
    if (!sk_has_account(sk))
        return true;
    return size <= sk->fwd_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}

// Grows a segment by copy bytes placed by the caller.
static void tcp_segment_grow(sock *sk, skbuff *skb, int copy, bool paged) {
    skb->len += (u32)copy;
    // Page bytes are charged as they are added. The linear part was paid for in full when
    // tcp_entail queued the buffer, so filling it costs nothing more.
    if (paged) {
        skb->data_len += (u32)copy;
        skb->mem_charge += (u32)copy;
        sk->wmem_queued += copy;
        if (sk_has_account(sk))
            sk->fwd_alloc -= copy;
    }
}

// Copies from user space, folding the checksum when the route does not.
// checked: the caller found the whole range it copies from within the
// address limit. In line in the send call, which copies once a page.
static __always_inline int tcp_copy_from_user(skbuff *skb, u8 *to, const u8 *from, int copy, int pos, bool checked) {
    if (checked ? __copy_tofrom_user(to, from, (unsigned long)copy) : copy_from_user(to, from, (unsigned long)copy))
        return -EFAULT;
    // pos is the number of bytes already in the segment. A block that starts at an odd position
    // has its sum byte-swapped before it is added, so a wrong pos would spoil the checksum.
    if (skb->ip_summed != csum_offload)
        skb->csum = csum_block_add(skb->csum, csum_partial(to, copy, 0), pos);
    return 0;
}

// A segment grown to its goal: pushed out when the push is overdue, else
// sent if it heads the queue.
static inline void tcp_push_full_segment(sock *sk, tcp_sock *tp, skbuff *skb, unsigned mss_now) {
    if (tcp_forced_push(tp)) {
        tcp_mark_push(tp, skb);
        tcp_send_pending(sk, mss_now, TCP_NAGLE_PUSH, 0, sk->alloc_mode);
    } else if (skb == tcp_send_head(sk)) {
        tcp_send_one(sk, mss_now);
    }
}


// Fills the tail segment first and starts a new one when it is full, using linear room before
// pages. Once some bytes are accepted, a later error or timeout gives their count as the result,
// and the error itself is reported just when nothing was copied. The call may sleep for the
// connection, for memory or on a user page.
extern "C" int tcp_sendmsg(kiocb *iocb, socket *sock, msghdr *msg, size_t size) {
    struct sock *sk = sock->sk;
    tcp_sock *tp = tcp_sk(sk);
    int flags = (int)msg->msg_flags;
    int copied = 0, err, size_goal, linear;
    unsigned mss_now, alloc_size;
    u8 summed;
    const bool account = sk_has_account(sk);
    lock_sock(sk);
    long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
    if (!((1u << sk->sk_state) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_CLOSE_WAIT)))) {
        if ((err = sk_stream_wait_connect(sk, &timeo)) != 0)
            goto out_err;
    }
    clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
    mss_now = tcp_mss_and_size_goal(sk, &size_goal, flags);
    // Set ahead of the test for a shut or failed socket; sk_stream_error puts the socket's own
    // pending error in its place when there is one.
    err = -EPIPE;
    if (sk->pending_err || (sk->shutdown_bits & SEND_SHUTDOWN))
        goto out_err;
    // What the route lets a new segment be: the route is the one set up at
    // the connection, so the call's segments share it.
    linear = ALIGN(tcp_select_linear(sk, mss_now), 4);
    alloc_size = tcp_segment_alloc_size(sk, linear);
    summed = tcp_route_can_csum(sk) ? csum_offload : csum_none;

    for (u32 seg = 0; seg < msg->msg_iovlen; seg++) {
        const u8 *from = (const u8 *)msg->msg_iov[seg].iov_base;
        int seglen = (int)msg->msg_iov[seg].iov_len;
        bool last_seg = seg + 1 == msg->msg_iovlen;
        // The vector's range checked once: each copy's lies within it.
        const bool checked = seglen > 0 && access_ok(from, (unsigned long)seglen);
        while (seglen > 0) {
            skbuff *skb = tcp_write_queue_tail(sk);
            int copy = 0, max_len = size_goal;
            // If nothing is unsent, the tail has already gone out or the queue is empty. copy then
            // stays 0 and a new segment is begun, because a segment that has been sent must not
            // grow.
            if (tcp_send_head(sk)) {
                // A segment summed in software carries one checksum for its whole length and is
                // not meant to be split, so it stops at one mss even when the goal is larger.
                if (skb->ip_summed == csum_none)
                    max_len = (int)mss_now;
                copy = max_len - (int)skb->len;
            }
            // The linear part's room: a new segment's is the linear size
            // it was made with.
            int room;
            if (copy <= 0) {
            new_segment:
                // Tested for new segments and not for each copy, so a segment once begun can be
                // filled even if that takes the queue a little over the limit.
                if (!sk_stream_memory_free(sk))
                    goto wait_for_sndbuf;
                skb = __tcp_segment_alloc_sized(sk, linear, alloc_size, sk->alloc_mode, account);
                if (!skb)
                    goto wait_for_memory;
                // A new buffer's state is csum_none: stored without a test.
                skb->ip_summed = summed;
                tcp_entail(sk, skb, account);
                copy = max_len = size_goal;
                room = linear;
            } else {
                room = (int)skb_tailroom(skb);
            }
            if (copy > seglen)
                copy = seglen;
            if (room > 0) {
                // Room in the linear part.
                if (copy > room)
                    copy = room;
                int off = (int)skb->len;
                // copy is within the room: no overflow test.
                if (tcp_copy_from_user(skb, __skb_put(skb, (unsigned)copy), from, copy, off, checked)) {
                    __skb_trim(skb, (unsigned)off);
                    err = -EFAULT;
                    goto do_fault;
                }
            } else {
                skb_shared_area *sh = skb_shinfo(skb);
                int i = sh->frag_count;
                page *pg = sk->send_page;
                int off = (int)sk->send_page_off;
                // The new bytes can extend the last fragment when that is the socket's cached page
                // and ends exactly at the cache's offset: a fragment at 0 of size 1000 with the
                // offset at 1000. The fragment then just grows and needs no further page
                // reference.
                bool merge = pg && i && sh->page_frags[i - 1].page == pg &&
                             sh->page_frags[i - 1].page_offset + sh->page_frags[i - 1].size == (u32)off &&
                             off < (int)PAGE_SIZE;
                if (!merge) {
                    // This segment can take no other fragment, or the route takes none at all. It
                    // is marked for pushing and a new segment is begun.
                    if (i == MAX_PAGE_FRAGS || (!i && !(sk->route_caps & NETIF_F_SG))) {
                        tcp_mark_push(tp, skb);
                        goto new_segment;
                    }
                    // The cached page is full. The cache's reference is dropped, while the
                    // fragments that use the page keep their own.
                    if (pg && off == (int)TCP_PAGE_OFF_FULL) {
                        put_page(pg);
                        sk->send_page = pg = nullptr;
                        off = 0;
                    }
                    if (!pg)
                        off = 0;
                }
                if (copy > (int)PAGE_SIZE - off)
                    copy = (int)PAGE_SIZE - off;
                // Done before a page is taken or bytes are copied, so that a refusal leaves
                // nothing to undo.
                if (!tcp_mem_reserve(sk, copy))
                    goto wait_for_memory;
                bool fresh = false;
                if (!pg) {
                    pg = alloc_page(sk->alloc_mode);
                    if (!pg) {
                        tcp_enter_memory_pressure(sk);
                        if (!(sk->user_locks & SOCK_SNDBUF_LOCK))
                            sk->sndbuf_limit = max(min(sk->sndbuf_limit, sk->wmem_queued >> 1), 2048);
                        goto wait_for_memory;
                    }
                    fresh = true;
                }
                if (tcp_copy_from_user(skb, (u8 *)page_address(pg) + off, from, copy, (int)skb->len, checked)) {
                    if (fresh) {
                        // Keep the page for the next write.
                        sk->send_page = pg;
                        sk->send_page_off = 0;
                    }
                    err = -EFAULT;
                    goto do_fault;
                }
                if (merge) {
                    sh->page_frags[i - 1].size += (u32)copy;
                } else {
                    sh->page_frags[i].page = pg;
                    sh->page_frags[i].page_offset = (u32)off;
                    sh->page_frags[i].size = (u32)copy;
                    // A fresh page comes with one reference. If this copy fills it, that reference
                    // passes to the fragment and the page is not cached. If not, a second is taken
                    // for the cache: 1000 bytes in a new 4096-byte page leave 3096 for the next
                    // write. A page already in the cache needs an added reference for the fragment
                    // either way.
                    sh->frag_count = (u16)(i + 1);
                    // The fragment holds one reference; the cache keeps its own.
                    if (!fresh || off + copy < (int)PAGE_SIZE) {
                        get_page(pg);
                        sk->send_page = pg;
                    }
                }
                // Also stored when the page was not cached; the offset has no effect then, as a
                // null send_page sets it back to 0.
                sk->send_page_off = (u32)(off + copy);
                tcp_segment_grow(sk, skb, copy, true);
            }
            if (!copied)
                TCP_SKB_CB(skb)->flags &= (u8)~TCPHDR_PSH;
            tp->write_seq += (u32)copy;
            TCP_SKB_CB(skb)->end_seq += (u32)copy;
            // The segment has just changed length, so a count of wire segments worked out earlier
            // no longer holds.
            skb_shinfo(skb)->seg_count = 0;
            from += copy;
            copied += copy;
            seglen -= copy;
            if (!seglen && last_seg)
                goto out;
            // A segment below its goal waits for more bytes. Urgent data is left to the tcp_push
            // at the end, which sets the urgent pointer before sending.
            if ((int)skb->len < max_len || (flags & MSG_OOB))
                continue;
            tcp_push_full_segment(sk, tp, skb, mss_now);
            // Still the full tail, as the send leaves a segment it does
            // not split: the next copy takes a new one.
            if (seglen > 0 && tcp_write_queue_tail(sk) == skb)
                goto new_segment;
            continue;

        wait_for_sndbuf:
            set_bit(SOCK_NOSPACE, &sock->flags);
        wait_for_memory:
            // What has been accepted goes out before the sleep, even under MSG_MORE. Buffer space
            // returns as the peer acknowledges data, so a tail held back here could keep the
            // caller waiting on itself.
            if (copied)
                tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH);
            if ((err = sk_stream_wait_memory(sk, &timeo)) != 0)
                goto do_error;
            // The lock is given up during the wait, and the mss or window may have changed, so the
            // sizes derived from them are worked out again.
            mss_now = tcp_mss_and_size_goal(sk, &size_goal, flags);
            linear = ALIGN(tcp_select_linear(sk, mss_now), 4);
            alloc_size = tcp_segment_alloc_size(sk, linear);
        }
    }
out:
    if (copied)
        tcp_push(sk, flags, mss_now, tp->nonagle);
    release_sock(sk);
    return copied;

do_fault: {
    skbuff *skb = tcp_write_queue_tail(sk);
    // An empty tail here was made for the copy that failed. It has to go, since it would otherwise
    // sit in the queue without any sequence space, and both its charges are returned. A segment
    // that already held bytes stays as it was before the copy.
    if (skb && !skb->len) {
        if (tcp_send_head(sk) == skb)
            sk->send_head = nullptr;
        tcp_unlink_write_queue(skb, sk);
        sk->wmem_queued -= (s32)skb->mem_charge;
        if (sk_has_account(sk))
            sk->fwd_alloc += (int)skb->mem_charge;
        if (tp->highest_sack == skb)
            tp->highest_sack = nullptr;
        __kfree_skb(skb);
    }
}
do_error:
    if (copied)
        goto out;
out_err:
    err = sk_stream_error(sk, flags, err);
    release_sock(sk);
    return err;
}
EXPORT_KSYM(tcp_sendmsg);

// Queues page references and copies no data. The caller holds the socket lock and has made sure
// that the route takes fragments and sums them, as tcp_sendpage does. sk may have no file socket,
// hence the tests before its flags are touched. Waiting and partial results work as in
// tcp_sendmsg.
static ssize_t tcp_send_pages_locked(sock *sk, page **pages, int poffset, size_t psize, int flags) {
    tcp_sock *tp = tcp_sk(sk);
    socket *sock = sk->file_socket;
    int size_goal;
    ssize_t copied = 0;
    int err;
    long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
    if (!((1u << sk->sk_state) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_CLOSE_WAIT)))) {
        if ((err = sk_stream_wait_connect(sk, &timeo)) != 0)
            goto out_err;
    }
    if (sock)
        clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
    unsigned mss_now;
    mss_now = tcp_mss_and_size_goal(sk, &size_goal, flags);
    err = -EPIPE;
    if (sk->pending_err || (sk->shutdown_bits & SEND_SHUTDOWN))
        goto out_err;

    while (psize > 0) {
        skbuff *skb = tcp_write_queue_tail(sk);
        // poffset runs on across the whole page array. With 4096-byte pages 5000 means pages[1] at
        // offset 904, and at most 3192 bytes are taken from it in this pass.
        page *pg = pages[poffset / PAGE_SIZE];
        int offset = poffset % (int)PAGE_SIZE;
        int size = (int)min<size_t>(psize, PAGE_SIZE - (unsigned)offset);
        int copy = 0;
        if (!tcp_send_head(sk) || (copy = size_goal - (int)skb->len) <= 0) {
        new_segment:
            if (!sk_stream_memory_free(sk))
                goto wait_for_sndbuf;
            // No linear room is asked for, as the data will sit entirely in fragments.
            skb = tcp_alloc_send_buffer(sk, 0, sk->alloc_mode);
            if (!skb)
                goto wait_for_memory;
            tcp_entail(sk, skb, sk_has_account(sk));
            copy = size_goal;
        }
        if (copy > size)
            copy = size;
        {
            skb_shared_area *sh = skb_shinfo(skb);
            int i = sh->frag_count;
            bool merge = i && sh->page_frags[i - 1].page == pg &&
                         sh->page_frags[i - 1].page_offset + sh->page_frags[i - 1].size == (u32)offset;
            if (!merge && i >= MAX_PAGE_FRAGS) {
                tcp_mark_push(tp, skb);
                goto new_segment;
            }
            if (!tcp_mem_reserve(sk, copy))
                goto wait_for_memory;
            if (merge) {
                sh->page_frags[i - 1].size += (u32)copy;
            } else {
                // The segment may outlive this call, so the fragment takes a reference of its own;
                // a merged run is covered by the one it already has.
                get_page(pg);
                sh->page_frags[i].page = pg;
                sh->page_frags[i].page_offset = (u32)offset;
                sh->page_frags[i].size = (u32)copy;
                sh->frag_count = (u16)(i + 1);
            }
        }
        tcp_segment_grow(sk, skb, copy, true);
        // The bytes were not read here, so no sum was folded and it is left to the route.
        skb->ip_summed = csum_offload;
        tp->write_seq += (u32)copy;
        TCP_SKB_CB(skb)->end_seq += (u32)copy;
        skb_shinfo(skb)->seg_count = 0;
        if (!copied)
            TCP_SKB_CB(skb)->flags &= (u8)~TCPHDR_PSH;
        copied += copy;
        poffset += copy;
        if (!(psize -= (size_t)copy))
            goto out;
        if ((int)skb->len < size_goal || (flags & MSG_OOB))
            continue;
        tcp_push_full_segment(sk, tp, skb, mss_now);
        continue;

    wait_for_sndbuf:
        if (sock)
            set_bit(SOCK_NOSPACE, &sock->flags);
    wait_for_memory:
        if (copied)
            tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH);
        if ((err = sk_stream_wait_memory(sk, &timeo)) != 0)
            goto do_error;
        mss_now = tcp_mss_and_size_goal(sk, &size_goal, flags);
    }
out:
    if (copied)
        tcp_push(sk, flags, mss_now, tp->nonagle);
    return copied;
do_error:
    if (copied)
        goto out;
out_err:
    return sk_stream_error(sk, flags, err);
}

extern "C" ssize_t tcp_sendpages(sock *sk, page **pages, int offset, size_t size, int flags) {
    lock_sock(sk);
    ssize_t res = tcp_send_pages_locked(sk, pages, offset, size, flags);
    release_sock(sk);
    return res;
}
EXPORT_KSYM(tcp_sendpages);

// Falls back to an ordinary copying send when the route cannot do its part. The page remains
// shared with its owner, who may still write to it, so a checksum made now could disagree with the
// bytes that finally leave.
extern "C" ssize_t tcp_sendpage(socket *sock, page *pg, int offset, size_t size, int flags) {
    struct sock *sk = sock->sk;
    // Pages go out by reference only where the route sums them.
    if (!(sk->route_caps & NETIF_F_SG) || !tcp_route_can_csum(sk))
        return sock_no_sendpage(sock, pg, offset, size, flags);
    return tcp_sendpages(sk, &pg, offset, size, flags);
}
EXPORT_KSYM(tcp_sendpage);

// Receiving.

extern "C" void tcp_ack_after_read(sock *sk, int copied) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    bool time_to_ack = false;
    skbuff *skb = skb_peek(&sk->rx_queue);
    // The buffer at the head must still hold something unread, as readers free what they finish.
    // One that ends at or before copied_seq means the queue and the reader disagree.
    if (skb && !after(TCP_SKB_CB(skb)->end_seq, tp->copied_seq)) {
        printk(KERN_INFO "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n", tp->copied_seq,
               TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt);
        WARN_ON(1);
    }
    // A delayed acknowledgement goes now if it was blocked earlier, if more than one full segment
    // has arrived since the last window update, or if this read emptied the buffer after pushed
    // data. For that last case a single push is enough just outside interactive traffic, where a
    // reply is likely to carry the acknowledgement anyway.
    if (icsk->ack.pending & ICSK_ACK_SCHED) {
        if (icsk->ack.blocked || tp->rcv_nxt - tp->rcv_wup > icsk->ack.rcv_mss ||
            (copied > 0 && !atomic_read(&sk->rmem_charged) &&
             ((icsk->ack.pending & ICSK_ACK_PUSHED2) ||
              ((icsk->ack.pending & ICSK_ACK_PUSHED) && !icsk->ack.pingpong))))
            time_to_ack = true;
    }
    if (!time_to_ack && copied > 0 && !(sk->shutdown_bits & RCV_SHUTDOWN)) {
        u32 rcv_window_now = tcp_receive_window(tp);
        // A sender held back by a small window has to hear when it opens, but not for each few
        // bytes. The update goes when the window has at least doubled: from 10000, an offer of
        // 20000 is sent and 19999 is not. If double the present window is beyond window_clamp, the
        // new offer is not even worked out.
        if (2 * rcv_window_now <= tp->window_clamp) {
            u32 new_window = tcp_window_offer(sk);
            if (new_window && new_window >= 2 * rcv_window_now)
                time_to_ack = true;
        }
    }
    if (time_to_ack)
        tcp_ack_now(sk);
}
EXPORT_KSYM(tcp_ack_after_read);

// Runs the segments that were set aside for the reader through normal receive processing, in the
// reader's own context. That code expects to run with bottom halves off. Each buffer is unlinked
// before it is handed over, since the handler may free it or put it on another queue.
extern "C" void tcp_drain_prequeue(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    NET_INC_STATS_BH(sock_net(sk), EXT_MIB_TCPPREQUEUED);
    local_bh_disable();
    // The queue's end tested once a buffer, not again as a null one.
    skb_queue *q = &tp->ucopy.prequeue;
    for (skbuff *skb; (skb = q->queue_next) != (skbuff *)q;) {
        __skb_unlink(skb, q);
        sk->on_backlog(sk, skb);
    }
    local_bh_enable();
    tp->ucopy.memory = 0;
}
EXPORT_KSYM(tcp_drain_prequeue);

// Half 1 is the one for process context, matching the choice in tcp_set_state, so the callers are
// those running for a user.
static void tcp_ext_add_user(net_namespace *net, int slot, int n) { net->ipv4_ext_mib[1][slot] += (u32)n; }

static skbuff *tcp_rx_next(sock *sk, skbuff *skb) {
    return skb->queue_next == skb_queue_end(&sk->rx_queue) ? nullptr : skb->queue_next;
}

// The receive-queue buffer holding seq and the offset of seq in it.
static skbuff *tcp_recv_skb(sock *sk, u32 seq, u32 *off) {
    for (skbuff *skb = skb_peek(&sk->rx_queue); skb; skb = tcp_rx_next(sk, skb)) {
        // Unsigned arithmetic does the range test: a seq before the buffer wraps to a huge offset
        // and fails the comparison. A buffer from 1000 with 800 bytes holds 1500 at offset 500;
        // with a SYN at 1000 the data starts at 1001, which is offset 0. A FIN buffer is returned
        // even past its data, so callers test the offset before they read.
        u32 offset = seq - TCP_SKB_CB(skb)->seq;
        offset -= tcp_rx_syn(skb);
        if (offset < skb->len || (tcp_rx_flags(skb) & TCPHDR_FIN)) {
            *off = offset;
            return skb;
        }
    }
    return nullptr;
}

static void tcp_eat_skb(sock *sk, skbuff *skb) {
    __skb_unlink(skb, &sk->rx_queue);
    __kfree_skb(skb);
}

// Whether a reader that found nothing stops, and with what: 0 at the end
// of the stream, a pending error, -ENOTCONN or -EAGAIN.
static bool tcp_read_idle_stop(sock *sk, long timeo, int *res) {
    *res = 0;
    // The order decides the answer. A stream that has ended reads as 0 even if an error came
    // later, and a pending error is reported before the quieter reasons. The zero timeout comes
    // last, so -EAGAIN means that data may still arrive.
    if (sock_flag(sk, SOCK_DONE))
        return true;
    if (sk->pending_err) {
        *res = sock_error(sk);
        return true;
    }
    if (sk->shutdown_bits & RCV_SHUTDOWN)
        return true;
    if (sk->sk_state == TCP_CLOSE) {
        *res = -ENOTCONN;
        return true;
    }
    if (!timeo) {
        *res = -EAGAIN;
        return true;
    }
    return false;
}

// The out-of-band byte.
static int tcp_recv_urg(sock *sk, msghdr *msg, int len, int flags) {
    tcp_sock *tp = tcp_sk(sk);
    // Nothing to fetch here if urgent bytes stay in the normal stream, if there is no mark, or if
    // this byte was already taken.
    if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || (tp->urg_data & TCP_URG_READ))
        return -EINVAL;
    if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE))
        return -ENOTCONN;
    if (tp->urg_data & TCP_URG_VALID) {
        char c = (char)tp->urg_data;
        // The byte is marked as taken before the length is looked at, so a read of length 0 uses
        // it up too and reports MSG_TRUNC. MSG_PEEK leaves it for the next call.
        if (!(flags & MSG_PEEK))
            tp->urg_data = TCP_URG_READ;
        msg->msg_flags |= MSG_OOB;
        if (len > 0) {
            if (!(flags & MSG_TRUNC) && memcpy_toiovec(msg->msg_iov, (const u8 *)&c, 1))
                return -EFAULT;
            return 1;
        }
        msg->msg_flags |= MSG_TRUNC;
        return 0;
    }
    if (sk->sk_state == TCP_CLOSE || (sk->shutdown_bits & RCV_SHUTDOWN))
        return 0;
    // The mark has been announced but its byte has not arrived yet.
    return -EAGAIN;
}

// Each pass either takes bytes from the receive queue or, finding none, decides whether to stop,
// wait or process waiting segments. seq points at copied_seq itself, or at a local copy for
// MSG_PEEK, so the same code reads with or without consuming. While the call waits, ucopy lets
// segment processing copy straight into the user's vector.
extern "C" int tcp_recvmsg(kiocb *iocb, sock *sk, msghdr *msg, size_t size, int nonblock, int flags,
                           int *addr_len) {
    tcp_sock *tp = tcp_sk(sk);
    net_namespace *net = sock_net(sk);
    int len = (int)size;
    int copied = 0;
    int err = -ENOTCONN;
    u32 peek_seq, *seq;
    int target;
    long timeo;
    bool installed = false;
    bool plain;
    u32 urg_hole = 0;
    lock_sock(sk);
    if (sk->sk_state == TCP_LISTEN)
        goto out;
    timeo = sock_rcvtimeo(sk, nonblock);
    if (flags & MSG_OOB) {
        err = tcp_recv_urg(sk, msg, len, flags);
        goto out;
    }
    seq = &tp->copied_seq;
    if (flags & MSG_PEEK) {
        peek_seq = tp->copied_seq;
        seq = &peek_seq;
    }
    // The read may return once this many bytes are in: the socket's low-water mark, or the full
    // length under MSG_WAITALL.
    target = sock_rcvlowat(sk, flags & MSG_WAITALL, len);
    plain = !(flags & (MSG_PEEK | MSG_TRUNC));

    do {
        u32 offset;
        skbuff *skb;
        int chunk;
        // Read once a pass: only segment processing changes it, and none
        // runs between here and the copy's end.
        u16 urg = tp->urg_data;
        // A read does not run across the urgent mark: bytes before it are returned by themselves,
        // so the caller can tell where it lies. Standing on the mark with nothing copied, a
        // pending signal is let through first, as it may be the one that announces the urgent
        // data.
        if (unlikely(urg) && tp->urg_seq == *seq) {
            if (copied)
                break;
            if (signal_pending(current)) {
                copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
                break;
            }
        }
        skb = skb_peek(&sk->rx_queue);
        while (skb) {
            if (before(*seq, TCP_SKB_CB(skb)->seq)) {
                printk(KERN_INFO "recvmsg bug: copied %X seq %X rcvnxt %X fl %X\n", *seq,
                       TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags);
                WARN_ON(1);
                skb = nullptr;
                break;
            }
            offset = *seq - TCP_SKB_CB(skb)->seq;
            offset -= tcp_rx_syn(skb);
            if (offset < skb->len)
                goto found_ok_skb;
            if (tcp_rx_flags(skb) & TCPHDR_FIN)
                goto found_fin_ok;
            if (!(flags & MSG_PEEK)) {
                printk(KERN_INFO "recvmsg bug 2: copied %X seq %X rcvnxt %X fl %X\n", *seq,
                       TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags);
                WARN_ON(1);
            }
            skb = tcp_rx_next(sk, skb);
        }

        // Enough has been read and no segment is waiting in the backlog. With a backlog the loop
        // goes on, because releasing the lock may supply more bytes at little cost.
        if (copied >= target && !sk->backlog_tail)
            break;
        if (copied) {
            if (sk->pending_err || sk->sk_state == TCP_CLOSE || (sk->shutdown_bits & RCV_SHUTDOWN) || !timeo ||
                signal_pending(current))
                break;
        } else {
            if (tcp_read_idle_stop(sk, timeo, &copied))
                break;
            if (signal_pending(current)) {
                copied = sock_intr_errno(timeo);
                break;
            }
        }
        tcp_ack_after_read(sk, copied);

        if (!sysctl_tcp_low_latency && (!tp->ucopy.task || tp->ucopy.task == current)) {
            // Offers the user's vector to segment processing, for plain reads alone, since data
            // copied that way is consumed. Another task's offer is respected: the slot is taken
            // when it is free or already this task's.
            if (!installed && !(flags & (MSG_TRUNC | MSG_PEEK))) {
                tp->ucopy.task = current;
                tp->ucopy.iov = msg->msg_iov;
                installed = true;
            }
            if (installed) {
                tp->ucopy.len = (u32)len;
                if (!skb_queue_empty(&tp->ucopy.prequeue))
                    goto do_prequeue;
            }
        }
        if (copied >= target) {
            // Releasing the lock processes the backlog, and taking it again lets the next pass see
            // the result; no sleep is needed as the target is met.
            release_sock(sk);
            lock_sock(sk);
        } else {
            sk_wait_data(sk, &timeo);
        }
        if (installed) {
            // Direct copies lower ucopy.len, and the difference is what arrived: with 5000 wanted
            // and 2000 left, 3000 bytes are already in the vector and are added to copied.
            chunk = len - (int)tp->ucopy.len;
            if (chunk) {
                tcp_ext_add_user(net, EXT_MIB_TCPDIRECTCOPYFROMBACKLOG, chunk);
                len -= chunk;
                copied += chunk;
            }
            // The prequeue holds later bytes than the receive queue, so it is run when everything
            // already received has been read. Otherwise direct copies would put the stream out of
            // order.
            if (tp->rcv_nxt == tp->copied_seq && !skb_queue_empty(&tp->ucopy.prequeue)) {
            do_prequeue:
                tcp_drain_prequeue(sk);
                chunk = len - (int)tp->ucopy.len;
                if (chunk) {
                    tcp_ext_add_user(net, EXT_MIB_TCPDIRECTCOPYFROMPREQUEUE, chunk);
                    len -= chunk;
                    copied += chunk;
                }
            }
        }
        // The lock was released, so another reader may have moved copied_seq. A peek that began at
        // 1000 and copied 500 has peek_seq at 1500, and 1500 - 500 gives back 1000; urg_hole
        // accounts for a skipped urgent byte. If that no longer matches, peeking restarts from the
        // new position.
        if ((flags & MSG_PEEK) && peek_seq - (u32)copied - urg_hole != tp->copied_seq) {
            if (net_ratelimit())
                printk(KERN_DEBUG "TCP(%s:%d): Application bug, race in MSG_PEEK.\n", current->comm,
                       current->pid);
            peek_seq = tp->copied_seq;
        }
        continue;

    found_ok_skb:
        if (likely(!urg && plain && len > 0)) {
            // The plain read: segments from the queue's head, each taken
            // whole while the request wants more; the rest, and whatever
            // is not plain, in the general pass. The vector's first
            // entry is range-checked once: each copy here, and the buffer
            // walk's, only consume it from its start, so every one-copy
            // range lies in the range checked.
            const bool checked = access_ok(msg->msg_iov->iov_base, msg->msg_iov->iov_len);
            for (;;) {
                u32 used = skb->len - offset;
                if ((u32)len < used)
                    used = (u32)len;
                if (tcp_copy_to_iovec(skb, (int)offset, msg->msg_iov, (int)used, checked)) {
                    if (!copied)
                        copied = -EFAULT;
                    goto copy_fault;
                }
                // Written directly, since a plain read has seq pointing here. It moves after each
                // successful copy, so a fault later on loses none of the position already reached.
                tp->copied_seq += used;
                copied += (int)used;
                len -= (int)used;
                tcp_autotune_after_copy(sk);
                // Bytes remain in this buffer, so the request is satisfied and the buffer stays
                // queued for the next read.
                if (used + offset < skb->len)
                    break;
                if (tcp_rx_flags(skb) & TCPHDR_FIN)
                    goto found_fin_ok;
                tcp_eat_skb(sk, skb);
                if (len <= 0)
                    break;
                skb = skb_peek(&sk->rx_queue);
                // An empty queue or a buffer that starts beyond the reader goes back to the
                // general pass, which knows how to wait and how to report a gap.
                if (!skb || before(tp->copied_seq, TCP_SKB_CB(skb)->seq))
                    break;
                offset = tp->copied_seq - TCP_SKB_CB(skb)->seq;
                offset -= tcp_rx_syn(skb);
                if (offset >= skb->len)
                    break;
            }
            continue;
        }
        {
        u32 used = skb->len - offset;
        if ((u32)len < used)
            used = (u32)len;
        if (unlikely(urg)) {
            // Example with *seq at 1000, the mark at 1004 and 10 bytes usable: used is cut to 4
            // and the read ends at the mark. The next call starts on the mark, steps over the
            // urgent byte unless it is wanted in line, and goes on from 1005 with used one
            // smaller.
            u32 urg_offset = tp->urg_seq - *seq;
            if (urg_offset < used) {
                if (!urg_offset) {
                    if (!sock_flag(sk, SOCK_URGINLINE)) {
                        ++*seq;
                        offset++;
                        used--;
                        urg_hole++;
                    }
                } else {
                    used = urg_offset;
                }
            }
        }
        if (!(flags & MSG_TRUNC) && used) {
            if (tcp_copy_to_iovec(skb, (int)offset, msg->msg_iov, (int)used)) {
                if (!copied)
                    copied = -EFAULT;
                break;
            }
        }
        *seq += used;
        copied += (int)used;
        len -= (int)used;
        tcp_autotune_after_copy(sk);
        // The reader has passed the mark, so it is forgotten, and the fast receive path is
        // considered again now that no urgent data stands in its way.
        if (unlikely(urg) && after(tp->copied_seq, tp->urg_seq)) {
            tp->urg_data = 0;
            tcp_fast_path_check(sk);
        }
        if (used + offset < skb->len)
            continue;
        if (tcp_rx_flags(skb) & TCPHDR_FIN)
            goto found_fin_ok;
        if (!(flags & MSG_PEEK))
            tcp_eat_skb(sk, skb);
        continue;
    }
    found_fin_ok:
        // Steps over the FIN's own sequence number, so that later reads begin beyond it and find
        // the end of the stream.
        ++*seq;
        if (!(flags & MSG_PEEK))
            tcp_eat_skb(sk, skb);
        break;
    } while (len > 0);
copy_fault:

    if (installed) {
        // Segments still set aside must be processed before the offer is withdrawn, or they would
        // wait with no reader to run them. After a read that got nothing, or failed, the length is
        // 0, which keeps their data out of the vector and sends it to the receive queue.
        if (!skb_queue_empty(&tp->ucopy.prequeue)) {
            tp->ucopy.len = copied > 0 ? (u32)len : 0;
            tcp_drain_prequeue(sk);
            int chunk = (copied > 0 ? len : 0) - (int)tp->ucopy.len;
            if (copied > 0 && chunk > 0) {
                tcp_ext_add_user(net, EXT_MIB_TCPDIRECTCOPYFROMPREQUEUE, chunk);
                len -= chunk;
                copied += chunk;
            }
        }
        // Frees the slot for other readers. The vector belongs to the caller and must not be
        // written to after the return.
        tp->ucopy.task = nullptr;
        tp->ucopy.len = 0;
    }
    tcp_ack_after_read(sk, copied);
    release_sock(sk);
    return copied;
out:
    release_sock(sk);
    return err;
}
EXPORT_KSYM(tcp_recvmsg);

// Hands received bytes to recv_actor in place of a user buffer. The caller holds the socket lock.
// The actor returns how many bytes it took or a negative error, which is passed on if nothing was
// taken before; desc->count at zero ends the loop after the current buffer.
extern "C" int tcp_read_sock(sock *sk, tcp_read_desc *desc, tcp_read_actor recv_actor) {
    tcp_sock *tp = tcp_sk(sk);
    u32 seq = tp->copied_seq;
    u32 offset;
    int copied = 0;
    skbuff *skb;
    if (sk->sk_state == TCP_LISTEN)
        return -ENOTCONN;
    while ((skb = tcp_recv_skb(sk, seq, &offset))) {
        if (offset < skb->len) {
            u32 len = skb->len - offset;
            if (tp->urg_data) {
                // The actor is given just the bytes before the urgent mark, and the walk ends once
                // the mark itself is reached.
                u32 urg_offset = tp->urg_seq - seq;
                if (urg_offset < len)
                    len = urg_offset;
                if (!len)
                    break;
            }
            int used = recv_actor(desc, skb, offset, len);
            if (used < 0) {
                if (!copied)
                    copied = used;
                break;
            } else if ((u32)used <= len) {
                seq += (u32)used;
                copied += used;
                offset += (u32)used;
            }
            // The actor may have dropped the lock: look the buffer up again.
            skb = tcp_recv_skb(sk, seq - 1, &offset);
            // The lookup was for the last byte taken, so offset + 1 equals the length when the
            // buffer is used up: 800 bytes taken from a buffer of 800 give offset 799. Anything
            // less leaves the buffer queued and ends the walk.
            if (!skb || offset + 1 != skb->len)
                break;
        }
        if (tcp_rx_flags(skb) & TCPHDR_FIN) {
            tcp_eat_skb(sk, skb);
            ++seq;
            break;
        }
        tcp_eat_skb(sk, skb);
        if (!desc->count)
            break;
        tp->copied_seq = seq;
    }
    // Stores the position on the ways out that skip the store inside the loop, including the step
    // over a FIN.
    tp->copied_seq = seq;
    tcp_autotune_rcvbuf(sk);
    if (copied > 0)
        tcp_ack_after_read(sk, copied);
    return copied;
}
EXPORT_KSYM(tcp_read_sock);

struct tcp_splice_state {
    pipe_info *pipe;
    size_t len;
    unsigned flags;
};

// Bounds the piece by what the reader still wants and lowers that by what the pipe took, so
// tcp_read_sock can see from a count of 0 that it is done.
static int tcp_splice_actor(tcp_read_desc *desc, skbuff *skb, u32 offset, size_t len) {
    tcp_splice_state *tss = (tcp_splice_state *)desc->data;
    int ret = skb_splice_to_pipe(skb, offset, tss->pipe, (unsigned)min(desc->count, len), tss->flags);
    if (ret > 0)
        desc->count -= (size_t)ret;
    return ret;
}

// Moves stream data into a pipe, one tcp_read_sock run at a time, and sleeps just while nothing
// has been moved yet. Bytes already moved take precedence over an error in the result.
extern "C" ssize_t tcp_splice_read(socket *sock, loff_t *ppos, pipe_info *pipe, size_t len, unsigned flags) {
    struct sock *sk = sock->sk;
    tcp_splice_state tss = { pipe, len, flags };
    ssize_t spliced = 0;
    int ret = 0;
    // A stream has no position to read at.
    if (ppos && *ppos)
        return -ESPIPE;
    lock_sock(sk);
    long timeo = sock_rcvtimeo(sk, sock->file && (sock->file->f_flags & O_NONBLOCK));
    while (tss.len) {
        tcp_read_desc desc = { tss.len, &tss };
        ret = tcp_read_sock(sk, &desc, tcp_splice_actor);
        if (ret < 0)
            break;
        if (!ret) {
            // After some bytes an empty queue ends the call; before any, tcp_read_idle_stop tells
            // whether waiting makes sense and supplies the result if not.
            if (spliced || tcp_read_idle_stop(sk, timeo, &ret))
                break;
            sk_wait_data(sk, &timeo);
            if (signal_pending(current)) {
                ret = sock_intr_errno(timeo);
                break;
            }
            continue;
        }
        tss.len -= (size_t)ret;
        spliced += ret;
        if (!timeo)
            break;
        // Letting go of the lock processes segments that came in during the splice, so the next
        // run can find them.
        release_sock(sk);
        lock_sock(sk);
        if (sk->pending_err || sk->sk_state == TCP_CLOSE || (sk->shutdown_bits & RCV_SHUTDOWN) ||
            signal_pending(current))
            break;
    }
    release_sock(sk);
    return spliced ? spliced : ret;
}
EXPORT_KSYM(tcp_splice_read);

// Options.

#define TCP_NODELAY 1
#define TCP_MAXSEG 2
#define TCP_CORK 3
#define TCP_KEEPIDLE 4
#define TCP_KEEPINTVL 5
#define TCP_KEEPCNT 6
#define TCP_SYNCNT 7
#define TCP_LINGER2 8
#define TCP_DEFER_ACCEPT 9
#define TCP_WINDOW_CLAMP 10
#define TCP_INFO 11
#define TCP_QUICKACK 12
#define TCP_CONGESTION 13
#define TCP_MAX_WINDOW_CLAMP_MIN 128 // half the smallest receive buffer
#define TCP_USER_MSS_MIN 88
#define SOL_TCP 6
#define MAX_TCP_KEEPIDLE 32767
#define MAX_TCP_KEEPINTVL 32767
#define MAX_TCP_KEEPCNT 127
#define MAX_TCP_SYNCNT 127
#define TCP_DEFER_PERIOD_FIRST 3 // seconds

static unsigned tcp_keepalive_time_of(const tcp_sock *tp) {
    return tp->keepalive_time ? tp->keepalive_time : (unsigned)sysctl_tcp_keepalive_time;
}

// Seconds to the retransmission periods (3 s doubling to 120 s) whose sum
// first reaches them.
static u8 tcp_defer_accept_count(int seconds) {
    if (seconds <= 0)
        return 0;
    // For 10 seconds the periods 3, 6 and 12 sum to 3, 9 and 21, so the count is 3. The count
    // stops at 255, the most its type holds.
    int period = TCP_DEFER_PERIOD_FIRST, sum = period;
    u8 count = 1;
    while (seconds > sum && count < 255) {
        count++;
        period = min(period * 2, TCP_RTO_MAX / HZ);
        sum += period;
    }
    return count;
}

// The reverse sum. It gives the time the count really covers and not the one asked for: 10 seconds
// are stored as 3 and read back as 21.
static int tcp_defer_accept_seconds(u8 count) {
    if (!count)
        return 0;
    int period = TCP_DEFER_PERIOD_FIRST, sum = period;
    for (u8 i = 1; i < count; i++) {
        period = min(period * 2, TCP_RTO_MAX / HZ);
        sum += period;
    }
    return sum;
}

// Applies one integer option; the caller holds the socket lock. Options that change when data may
// leave also try to send, as queued data might otherwise wait for an event that does not come.
static int tcp_setsockopt_locked(sock *sk, int optname, int val) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    switch (optname) {
    case TCP_MAXSEG:
        if (val < TCP_USER_MSS_MIN || val > 32767)
            return -EINVAL;
        tp->rx_opt.user_mss = (u16)val;
        return 0;
    case TCP_NODELAY:
        if (val) {
            // The push bit releases the small segment already waiting, while the lasting bit keeps
            // later ones from being held.
            tp->nonagle |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
            tcp_push_pending(sk, tcp_mss_now(sk), tp->nonagle);
        } else {
            tp->nonagle &= (u8)~TCP_NAGLE_OFF;
        }
        return 0;
    case TCP_CORK:
        if (val) {
            tp->nonagle |= TCP_NAGLE_CORK;
        } else {
            tp->nonagle &= (u8)~TCP_NAGLE_CORK;
            // Under a cork, TCP_NODELAY is remembered but the cork holds. Taking the cork out
            // brings it into force for the waiting tail.
            if (tp->nonagle & TCP_NAGLE_OFF)
                tp->nonagle |= TCP_NAGLE_PUSH;
            tcp_push_pending(sk, tcp_mss_now(sk), tp->nonagle);
        }
        return 0;
    case TCP_KEEPIDLE:
        if (val < 1 || val > MAX_TCP_KEEPIDLE)
            return -EINVAL;
        tp->keepalive_time = (unsigned)val * HZ;
        if (sock_flag(sk, SOCK_KEEPOPEN) &&
            !((1u << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN)))) {
            // The time already idle counts towards the new setting: 60 seconds asked for after 45
            // of silence leave 15 on the timer. If more has passed, the timer is set to 0 and so
            // runs out at once.
            u32 elapsed = tcp_time_stamp() - tp->rcv_tstamp;
            inet_csk_reset_keepalive_timer(sk, elapsed < tp->keepalive_time ? tp->keepalive_time - elapsed : 0);
        }
        return 0;
    case TCP_KEEPINTVL:
        if (val < 1 || val > MAX_TCP_KEEPINTVL)
            return -EINVAL;
        tp->keepalive_intvl = (unsigned)val * HZ;
        return 0;
    case TCP_KEEPCNT:
        if (val < 1 || val > MAX_TCP_KEEPCNT)
            return -EINVAL;
        tp->keepalive_probes = (u8)val;
        return 0;
    case TCP_SYNCNT:
        if (val < 1 || val > MAX_TCP_SYNCNT)
            return -EINVAL;
        icsk->syn_retries = (u8)val;
        return 0;
    case TCP_LINGER2:
        // Three meanings share the field: -1 for no wait in FIN_WAIT2, 0 for the system's default,
        // which a value above that default also selects, and otherwise the wait in ticks.
        // tcp_close reads it that way.
        if (val < 0)
            tp->linger2 = -1;
        else if (val > sysctl_tcp_fin_timeout / HZ)
            tp->linger2 = 0;
        else
            tp->linger2 = val * HZ;
        return 0;
    case TCP_DEFER_ACCEPT:
        icsk->accept_queue.defer_accept = tcp_defer_accept_count(val);
        return 0;
    case TCP_WINDOW_CLAMP:
        if (!val) {
            // Removing the clamp is allowed just on a closed socket; a live one can have it
            // changed but not taken away.
            if (sk->sk_state != TCP_CLOSE)
                return -EINVAL;
            tp->window_clamp = 0;
        } else {
            tp->window_clamp = (u32)max(val, TCP_MAX_WINDOW_CLAMP_MIN);
        }
        return 0;
    case TCP_QUICKACK:
        if (!val) {
            icsk->ack.pingpong = 1;
        } else {
            icsk->ack.pingpong = 0;
            if (((1u << sk->sk_state) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_CLOSE_WAIT))) &&
                (icsk->ack.pending & ICSK_ACK_SCHED)) {
                // Marked as pushed and passed as if one byte had been read, so that
                // tcp_ack_after_read may send the waiting acknowledgement now. An even value such
                // as 2 does this once and returns to delaying; an odd one stays in quick mode.
                icsk->ack.pending |= ICSK_ACK_PUSHED;
                tcp_ack_after_read(sk, 1);
                if (!(val & 1))
                    icsk->ack.pingpong = 1;
            }
        }
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

// User memory is read before the socket lock is taken, so a page fault there does not hold up the
// socket. The congestion control option is apart because its value is a name and not an int.
extern "C" int tcp_setsockopt(sock *sk, int level, int optname, char *optval, unsigned optlen) {
    if (level != SOL_TCP)
        return tcp_csk(sk)->af_ops->setsockopt(sk, level, optname, optval, optlen);
    if (optname == TCP_CONGESTION) {
        char name[TCP_CA_NAME_MAX];
        if (optlen < 1)
            return -EINVAL;
        // One byte is kept for the terminator, as the user's string need not have one; a longer
        // name is cut.
        unsigned n = min(optlen, (unsigned)TCP_CA_NAME_MAX - 1);
        if (copy_from_user(name, optval, n))
            return -EFAULT;
        name[n] = 0;
        lock_sock(sk);
        int err = tcp_cong_socket_select(sk, name);
        release_sock(sk);
        return err;
    }
    if (optlen < sizeof(int))
        return -EINVAL;
    int val;
    if (get_user(val, (int *)optval))
        return -EFAULT;
    lock_sock(sk);
    int err = tcp_setsockopt_locked(sk, optname, val);
    release_sock(sk);
    return err;
}
EXPORT_KSYM(tcp_setsockopt);

extern "C" void tcp_get_info(sock *sk, tcp_info *info) {
    const tcp_sock *tp = tcp_sk(sk);
    const inet_csk *icsk = tcp_csk(sk);
    u32 now = tcp_time_stamp();
    // TCP_INFO copies the structure to user space, so whatever is not filled in below, padding
    // included, must not hold old kernel stack.
    memset(info, 0, sizeof(*info));
    info->tcpi_state = sk->sk_state;
    info->tcpi_ca_state = icsk->ca_state;
    info->tcpi_retransmits = icsk->retransmits;
    info->tcpi_probes = icsk->probes_out;
    info->tcpi_backoff = icsk->backoff;
    if (tp->rx_opt.tstamp_ok)
        info->tcpi_options |= 1;
    if (tp->rx_opt.sack_ok)
        info->tcpi_options |= 2;
    if (tp->rx_opt.wscale_ok) {
        info->tcpi_options |= 4;
        // Two four-bit shifts in one byte, the sending one on top: 7 and 6 give 0x76.
        info->tcpi_wscale = (u8)(tp->rx_opt.snd_wscale << 4 | tp->rx_opt.rcv_wscale);
    }
    if (tp->ecn_flags & TCP_ECN_OK)
        info->tcpi_options |= 8;
    info->tcpi_rto = icsk->rto * (1000000 / HZ);
    info->tcpi_ato = icsk->ack.ato * (1000000 / HZ);
    info->tcpi_snd_mss = tp->mss_cache;
    info->tcpi_rcv_mss = icsk->ack.rcv_mss;
    if (sk->sk_state == TCP_LISTEN) {
        // A listener has no segments in flight, so these two fields carry the present accept
        // backlog and its limit.
        info->tcpi_unacked = sk->accept_backlog;
        info->tcpi_sacked = sk->accept_limit;
    } else {
        info->tcpi_unacked = tp->packets_out;
        info->tcpi_sacked = tp->sacked_out;
    }
    info->tcpi_lost = tp->lost_out;
    info->tcpi_retrans = tp->retrans_out;
    info->tcpi_fackets = tp->fackets_out;
    // Unsigned differences of tick counts, which stay right when the counter wraps between the two
    // readings.
    info->tcpi_last_data_sent = (now - tp->lsndtime) * (1000 / HZ);
    info->tcpi_last_data_recv = (now - icsk->ack.lrcvtime) * (1000 / HZ);
    info->tcpi_last_ack_recv = (now - tp->rcv_tstamp) * (1000 / HZ);
    info->tcpi_pmtu = icsk->pmtu_cookie;
    info->tcpi_rcv_ssthresh = tp->rcv_ssthresh;
    // srtt is kept at eight times its value and mdev at four times. At 1000 ticks a second a round
    // trip of 100 ticks is stored as 800, and 800 * 1000 >> 3 gives 100000 microseconds. Scaling
    // before the shift keeps the fraction.
    info->tcpi_rtt = tp->srtt * (1000000 / HZ) >> 3;
    info->tcpi_rttvar = tp->mdev * (1000000 / HZ) >> 2;
    info->tcpi_snd_ssthresh = tp->snd_ssthresh;
    info->tcpi_snd_cwnd = tp->snd_cwnd;
    info->tcpi_advmss = tp->advmss;
    info->tcpi_reordering = tp->reordering;
    info->tcpi_rcv_rtt = tp->rcv_rtt_est.rtt * (1000000 / HZ) >> 3;
    info->tcpi_rcv_space = (u32)tp->rcvq_space.space;
    info->tcpi_total_retrans = tp->total_retrans;
}
EXPORT_KSYM(tcp_get_info);

static int tcp_getopt_value(sock *sk, int level, int optname, char *optval, int *optlen) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    int len, val;
    if (get_user(len, optlen))
        return -EFAULT;
    // A length below four is honoured and copies just the first bytes of the int; a longer one is
    // cut, and the caller is told the length used.
    len = min(len, (int)sizeof(int));
    if (len < 0)
        return -EINVAL;
    switch (optname) {
    case TCP_MAXSEG:
        val = (int)tp->mss_cache;
        // Before a connection there may be no working mss, and the size the user asked for is
        // shown instead.
        if (!val && ((1u << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN))))
            val = tp->rx_opt.user_mss;
        break;
    case TCP_NODELAY:
        val = !!(tp->nonagle & TCP_NAGLE_OFF);
        break;
    case TCP_CORK:
        val = !!(tp->nonagle & TCP_NAGLE_CORK);
        break;
    case TCP_KEEPIDLE:
        val = (int)(tcp_keepalive_time_of(tp) / HZ);
        break;
    case TCP_KEEPINTVL:
        val = (int)((tp->keepalive_intvl ? tp->keepalive_intvl : (unsigned)sysctl_tcp_keepalive_intvl) / HZ);
        break;
    case TCP_KEEPCNT:
        val = tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes;
        break;
    case TCP_SYNCNT:
        val = icsk->syn_retries ? icsk->syn_retries : sysctl_tcp_syn_retries;
        break;
    case TCP_LINGER2:
        // Turns the field's meanings back: negative stays as it is, 0 shows the system default,
        // and the rest goes from ticks to seconds.
        val = tp->linger2;
        if (val >= 0)
            val = (val ? val : sysctl_tcp_fin_timeout) / HZ;
        break;
    case TCP_DEFER_ACCEPT:
        val = tcp_defer_accept_seconds(icsk->accept_queue.defer_accept);
        break;
    case TCP_WINDOW_CLAMP:
        val = (int)tp->window_clamp;
        break;
    case TCP_INFO: {
        tcp_info info;
        // Read again, because the length above was cut to the size of an int and would allow four
        // bytes of the structure at most.
        if (get_user(len, optlen))
            return -EFAULT;
        tcp_get_info(sk, &info);
        len = min(len, (int)sizeof(info));
        if (len < 0)
            return -EINVAL;
        if (put_user(len, optlen) || copy_to_user(optval, &info, (unsigned long)len))
            return -EFAULT;
        return 0;
    }
    case TCP_QUICKACK:
        val = !icsk->ack.pingpong;
        break;
    case TCP_CONGESTION:
        // The caller's full length is needed here too, this time bounded by the longest name.
        if (get_user(len, optlen))
            return -EFAULT;
        len = min(len, TCP_CA_NAME_MAX);
        if (len < 0)
            return -EINVAL;
        if (put_user(len, optlen) || copy_to_user(optval, icsk->ca_ops->name, (unsigned long)len))
            return -EFAULT;
        return 0;
    default:
        return -ENOPROTOOPT;
    }
    if (put_user(len, optlen) || copy_to_user(optval, &val, (unsigned long)len))
        return -EFAULT;
    return 0;
}

extern "C" int tcp_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen) {
    if (level != SOL_TCP)
        return tcp_csk(sk)->af_ops->getsockopt(sk, level, optname, optval, optlen);
    return tcp_getopt_value(sk, level, optname, optval, optlen);
}
EXPORT_KSYM(tcp_getsockopt);
