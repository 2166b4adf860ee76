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
#include <xumel/slab.h>
#include <xumel/string.h>

int sysctl_tcp_mem[3];
EXPORT_KSYM(sysctl_tcp_mem);
int sysctl_tcp_wmem[3] = { 4096, 16384, 131072 };
EXPORT_KSYM(sysctl_tcp_wmem);
int sysctl_tcp_rmem[3] = { 4096, 87380, 174760 };
EXPORT_KSYM(sysctl_tcp_rmem);

inet_hash_tables tcp_hashinfo;
EXPORT_KSYM(tcp_hashinfo);
int sysctl_tcp_max_orphans;
EXPORT_KSYM(sysctl_tcp_max_orphans);
atomic_t tcp_orphan_count;
EXPORT_KSYM(tcp_orphan_count);

atomic_t tcp_memory_allocated;
EXPORT_KSYM(tcp_memory_allocated);
s64 tcp_sockets_allocated;
EXPORT_KSYM(tcp_sockets_allocated);
int tcp_memory_pressure;
EXPORT_KSYM(tcp_memory_pressure);

extern "C" void tcp_enter_memory_pressure(sock *sk) {
    if (!tcp_memory_pressure) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPMEMORYPRESSURES);
        tcp_memory_pressure = 1;
    }
}
EXPORT_KSYM(tcp_enter_memory_pressure);

static bool tcp_wmem_schedule(sock *sk, int size) {
    if (!sk_has_account(sk))
        return true;
    return size <= sk->fwd_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}

extern "C" skbuff *tcp_segment_alloc(sock *sk, int size, gfp_t gfp) {
    // The size is the data the segment will hold; the head room comes on top.
    size = ALIGN(size, 4);
    skbuff *skb = alloc_skb_fclone((unsigned)size + sk->protocol_ops->max_hdr_len, gfp);
    if (skb) {
        if (tcp_wmem_schedule(sk, (int)skb->mem_charge)) {
            skb_reserve(skb, (int)(skb_tailroom(skb) - (unsigned)size));
            return skb;
        }
        __kfree_skb(skb);
    } else {
        sk->protocol_ops->on_memory_pressure(sk);
        // Lower the send buffer to what is queued, keeping a little.
        if (!(sk->user_locks & SOCK_SNDBUF_LOCK))
            sk->sndbuf_limit = max(min(sk->sndbuf_limit, sk->wmem_queued >> 1), 2048);
    }
    return nullptr;
}
EXPORT_KSYM(tcp_segment_alloc);

int sysctl_tcp_fin_timeout = 60 * HZ;
EXPORT_KSYM(sysctl_tcp_fin_timeout);

#define POLLRDHUP 0x2000
#define SIOCINQ 0x4004667f
#define SIOCOUTQ 0x40047473
#define SIOCATMARK 0x8905
#define TCP_TIMEWAIT_LEN (60 * HZ)

extern "C" void tcp_set_state(sock *sk, int state) {
    int old = sk->sk_state;
    net_namespace *net = sock_net(sk);
    if (state == TCP_ESTABLISHED) {
        if (old != TCP_ESTABLISHED)
            TCP_INC_STATS(net, TCP_MIB_CURRESTAB);
    } else {
        if (state == TCP_CLOSE) {
            if (old == TCP_CLOSE_WAIT || old == TCP_ESTABLISHED)
                TCP_INC_STATS(net, TCP_MIB_ESTABRESETS);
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

extern "C" unsigned tcp_poll(file *f, socket *sock, poll_wait_table *pt) {
    struct sock *sk = sock->sk;
    const tcp_sock *tp = tcp_sk(sk);
    if (sk->waitq)
        poll_wait(f, sk->waitq, pt);
    if (sk->sk_state == TCP_LISTEN)
        return tcp_csk(sk)->accept_queue.accept_head ? POLLIN | POLLRDNORM : 0;

    unsigned mask = 0;
    if (sk->shutdown_bits == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
        mask |= POLLHUP;
    if (sk->shutdown_bits & RCV_SHUTDOWN)
        mask |= POLLIN | POLLRDNORM | POLLRDHUP;
    if (!((1u << sk->sk_state) & (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV)))) {
        u32 target = sk->rcv_lowat ? (u32)sk->rcv_lowat : 1;
        if (tp->urg_seq == tp->copied_seq && !sock_flag(sk, SOCK_URGINLINE) && tp->urg_data)
            target--;
        if (tp->rcv_nxt - tp->copied_seq >= target)
            mask |= POLLIN | POLLRDNORM;
        if (!(sk->shutdown_bits & SEND_SHUTDOWN)) {
            if (sk->sndbuf_limit - sk->wmem_queued >= sk->wmem_queued / 2) {
                mask |= POLLOUT | POLLWRNORM;
            } else {
                set_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
                set_bit(SOCK_NOSPACE, &sock->flags);
                // A send may have freed room since the first look.
                if (sk->sndbuf_limit - sk->wmem_queued >= sk->wmem_queued / 2)
                    mask |= POLLOUT | POLLWRNORM;
            }
        } else {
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

extern "C" int tcp_ioctl(sock *sk, int cmd, unsigned long arg) {
    tcp_sock *tp = tcp_sk(sk);
    int answ;
    switch ((unsigned)cmd) {
    case SIOCINQ:
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        lock_sock(sk);
        if ((1u << sk->sk_state) & (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV))) {
            answ = 0;
        } else if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || before(tp->urg_seq, tp->copied_seq) ||
                   !before(tp->urg_seq, tp->rcv_nxt)) {
            answ = (int)(tp->rcv_nxt - tp->copied_seq);
            // A FIN takes sequence space but is no byte to read.
            skbuff *last = skb_peek_tail(&sk->rx_queue);
            if (answ && last && (TCP_SKB_CB(last)->flags & TCPHDR_FIN))
                answ--;
        } else {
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

extern "C" void tcp_close(sock *sk, long timeout) NO_THREAD_SAFETY_ANALYSIS {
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
            u32 len = TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq - ((TCP_SKB_CB(skb)->flags & TCPHDR_FIN) ? 1 : 0);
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
            sk->protocol_ops->disconnect(sk, 0);
            NET_INC_STATS(net, EXT_MIB_TCPABORTONDATA);
        } else if (tcp_close_state(sk)) {
            tcp_fin_queue(sk);
        }
    }
    sk_stream_wait_close(sk, timeout);

adjudge_to_death:
    state = sk->sk_state;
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
        if (tp->linger2 < 0) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_reset_active_send(sk, GFP_ATOMIC);
            NET_INC_STATS_BH(net, EXT_MIB_TCPABORTONLINGER);
        } else {
            int tmo = tp->linger2 ? tp->linger2 : sysctl_tcp_fin_timeout;
            int rto = (int)tcp_csk(sk)->rto;
            if (tmo < (rto << 2) - (rto >> 1))
                tmo = (rto << 2) - (rto >> 1);
            if (tmo > TCP_TIMEWAIT_LEN) {
                inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
            } else {
                tcp_enter_time_wait(sk, TCP_FIN_WAIT2, tmo);
                goto out;
            }
        }
    }
    if (sk->sk_state != TCP_CLOSE) {
        sk_mem_reclaim(sk);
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
    if (icsk->ca_ops->set_state)
        icsk->ca_ops->set_state(sk, TCP_CA_Open);
    icsk->ca_state = TCP_CA_Open;
    tp->sacked_out = tp->retrans_out = tp->lost_out = tp->fackets_out = 0;
    tp->undo_marker = 0;
    memset(&icsk->ack, 0, sizeof(icsk->ack));
    sk->send_head = nullptr;
    memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));
    if (dst *d = sk->route_cache) {
        sk->route_cache = nullptr;
        dst_release(d);
    }
    sk->on_error(sk);
    return 0;
}
EXPORT_KSYM(tcp_disconnect);

// The memory limits from the memory there is, in pages.
static void tcp_memory_limits_set(void) {
    unsigned long pages = totalram_pages - totalhigh_pages;
    unsigned long limit = (min(pages, 65536ul) / 256) * (pages / 256) / 2;
    limit = clamp(limit, 128ul, 715827882ul);
    sysctl_tcp_mem[0] = (int)(limit / 4 * 3);
    sysctl_tcp_mem[1] = (int)limit;
    sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
    int max_share = (int)min(limit * 32, 4194304ul);
    sysctl_tcp_wmem[0] = SK_MEM_QUANTUM;
    sysctl_tcp_wmem[1] = 16 * 1024;
    sysctl_tcp_wmem[2] = max(max_share, 64 * 1024);
    sysctl_tcp_rmem[0] = SK_MEM_QUANTUM;
    sysctl_tcp_rmem[1] = 87380;
    sysctl_tcp_rmem[2] = max(max_share, 87380);
}

static unsigned long thash_entries;
static int __init thash_entries_setup(char *str) {
    if (str)
        thash_entries = simple_strtoul(str, &str, 0);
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
    h->ehash = (inet_ehash_bucket *)boot_hash_table_alloc(
        "TCP established", sizeof(inet_ehash_bucket), thash_entries, totalram_pages >= 128 * 1024 ? 13 : 15,
        0, nullptr, &h->ehash_mask, thash_entries ? 0 : 512 * 1024);
    for (u32 i = 0; i <= h->ehash_mask; i++) {
        INIT_HLIST_NULLS_HEAD(&h->ehash[i].chain, i);
        INIT_HLIST_NULLS_HEAD(&h->ehash[i].twchain, i);
    }
    h->ehash_locks = (spinlock_t *)kmalloc(TCP_EHASH_LOCKS * sizeof(spinlock_t), GFP_KERNEL);
    if (!h->ehash_locks)
        panic("TCP: failed to alloc ehash_locks");
    for (unsigned i = 0; i < TCP_EHASH_LOCKS; i++)
        __spin_lock_init(&h->ehash_locks[i], "&(&hashinfo->ehash_locks[i])->rlock");
    h->ehash_locks_mask = TCP_EHASH_LOCKS - 1;

    h->bhash = (inet_bind_hashbucket *)boot_hash_table_alloc(
        "TCP bind", sizeof(inet_bind_hashbucket), h->ehash_mask + 1, 0, 0, &shift, nullptr, 64 * 1024);
    h->bhash_size = 1u << shift;
    for (u32 i = 0; i < h->bhash_size; i++) {
        __spin_lock_init(&h->bhash[i].lock, "&(&tcp_hashinfo.bhash[i].lock)->rlock");
        INIT_HLIST_HEAD(&h->bhash[i].chain);
    }
}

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
