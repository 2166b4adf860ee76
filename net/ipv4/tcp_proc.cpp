// /proc/net/tcp: every IPv4 TCP socket of the reader's namespace in one
// fixed-width line each, listeners followed by their pending requests,
// then the established and TIME-WAIT sockets, bucket by bucket.
#include "tcp_internal.h"

#include <net/net_namespace.h>
#include <xumel/capability.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file_net.h>

enum : u8 { TCP_SEQ_LISTENING, TCP_SEQ_OPENREQ, TCP_SEQ_ESTABLISHED, TCP_SEQ_TIME_WAIT };

// One reader's place in the walk.
struct tcp_proc_iter {
    net_seq_private p;
    u16 family;
    u8 phase;
    sock *syn_wait_sk; // the listener whose SYN table is walked
    int bucket;
    int sbucket;
    int num; // line number of the current entry
    uid_t uid; // of syn_wait_sk
};

#define TCP_PROC_HEADER ((void *)1)
#define TCP_PROC_LINE 149

static inline bool tcp_proc_ours(const tcp_proc_iter *st, net_namespace *net, const sock *sk) {
    return net_eq(sock_net(sk), net) && sk->addr_family == st->family;
}

// The listener after cur (a listener or one of its requests), or the
// first one; the bucket's lock (and the SYN table's) stays held on it.
static void *tcp_proc_listen_next(seq_file *seq, void *cur) NO_THREAD_SAFETY_ANALYSIS {
    tcp_proc_iter *st = (tcp_proc_iter *)seq->private_data;
    net_namespace *net = seq_file_net(seq);
    inet_listen_hashbucket *ilb;
    hlist_nulls_node *node;
    inet_csk *icsk;
    listen_sock *lopt;
    request_sock *req;
    sock *sk = (sock *)cur;

    if (!sk) {
        st->bucket = 0;
        ilb = &tcp_hashinfo.listening_hash[0];
        spin_lock_bh(&ilb->lock);
        node = ilb->head.first;
        goto get_sk;
    }
    ilb = &tcp_hashinfo.listening_hash[st->bucket];
    ++st->num;

    if (st->phase == TCP_SEQ_OPENREQ) {
        icsk = inet_csk_of(st->syn_wait_sk);
        lopt = icsk->accept_queue.listen_opt;
        req = ((request_sock *)cur)->dl_next;
        for (;;) {
            for (; req; req = req->dl_next) {
                if (req->rsk_ops->family == st->family)
                    return req;
            }
            if (++st->sbucket >= (int)lopt->nr_table_entries)
                break;
        get_req:
            req = lopt->syn_table[st->sbucket];
        }
        sk = st->syn_wait_sk;
        st->phase = TCP_SEQ_LISTENING;
        read_unlock_bh(&icsk->accept_queue.syn_wait_lock);
    } else {
        // A listener just shown: its requests follow it.
        icsk = inet_csk_of(sk);
        read_lock_bh(&icsk->accept_queue.syn_wait_lock);
        lopt = icsk->accept_queue.listen_opt;
        if (lopt && lopt->qlen) {
            st->uid = sock_i_uid(sk);
            st->syn_wait_sk = sk;
            st->phase = TCP_SEQ_OPENREQ;
            st->sbucket = 0;
            goto get_req;
        }
        read_unlock_bh(&icsk->accept_queue.syn_wait_lock);
    }
    node = sk->hash_link.next;
get_sk:
    for (; !is_a_nulls(node); node = node->next) {
        sk = sk_nulls_entry(node);
        if (tcp_proc_ours(st, net, sk))
            return sk;
    }
    spin_unlock_bh(&ilb->lock);
    if (++st->bucket < INET_LHTABLE_SIZE) {
        ilb = &tcp_hashinfo.listening_hash[st->bucket];
        spin_lock_bh(&ilb->lock);
        node = ilb->head.first;
        goto get_sk;
    }
    return nullptr;
}

static void *tcp_proc_listen_idx(seq_file *seq, loff_t *pos) {
    void *rc = tcp_proc_listen_next(seq, nullptr);
    while (rc && *pos) {
        rc = tcp_proc_listen_next(seq, rc);
        --*pos;
    }
    return rc;
}

static inline bool tcp_proc_bucket_empty(const inet_ehash_bucket *b) {
    return hlist_nulls_empty(&b->chain) && hlist_nulls_empty(&b->twchain);
}

// From bucket st->bucket on: the first socket, then the first TIME-WAIT
// socket, of the first bucket that has one; its lock stays held.
static void *tcp_proc_estab_from(seq_file *seq) NO_THREAD_SAFETY_ANALYSIS {
    tcp_proc_iter *st = (tcp_proc_iter *)seq->private_data;
    net_namespace *net = seq_file_net(seq);
    for (; st->bucket <= (int)tcp_hashinfo.ehash_mask; ++st->bucket) {
        inet_ehash_bucket *b = &tcp_hashinfo.ehash[st->bucket];
        if (tcp_proc_bucket_empty(b))
            continue;
        spin_lock_bh(inet_ehash_lockp(&tcp_hashinfo, (u32)st->bucket));
        st->phase = TCP_SEQ_ESTABLISHED;
        for (hlist_nulls_node *node = b->chain.first; !is_a_nulls(node); node = node->next) {
            sock *sk = sk_nulls_entry(node);
            if (tcp_proc_ours(st, net, sk))
                return sk;
        }
        st->phase = TCP_SEQ_TIME_WAIT;
        for (hlist_nulls_node *node = b->twchain.first; !is_a_nulls(node); node = node->next) {
            inet_twsk *tw = inet_twsk_entry(node);
            if (tw->addr_family == st->family && net_eq(tw->netns, net))
                return tw;
        }
        spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, (u32)st->bucket));
    }
    return nullptr;
}

static void *tcp_proc_estab_first(seq_file *seq) {
    tcp_proc_iter *st = (tcp_proc_iter *)seq->private_data;
    st->bucket = 0;
    return tcp_proc_estab_from(seq);
}

static void *tcp_proc_estab_next(seq_file *seq, void *cur) NO_THREAD_SAFETY_ANALYSIS {
    tcp_proc_iter *st = (tcp_proc_iter *)seq->private_data;
    net_namespace *net = seq_file_net(seq);
    hlist_nulls_node *node;
    ++st->num;
    if (st->phase == TCP_SEQ_ESTABLISHED) {
        for (node = ((sock *)cur)->hash_link.next; !is_a_nulls(node); node = node->next) {
            sock *sk = sk_nulls_entry(node);
            if (tcp_proc_ours(st, net, sk))
                return sk;
        }
        st->phase = TCP_SEQ_TIME_WAIT;
        node = tcp_hashinfo.ehash[st->bucket].twchain.first;
    } else {
        node = ((inet_twsk *)cur)->hash_link.next;
    }
    for (; !is_a_nulls(node); node = node->next) {
        inet_twsk *tw = inet_twsk_entry(node);
        if (tw->addr_family == st->family && net_eq(tw->netns, net))
            return tw;
    }
    spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, (u32)st->bucket));
    ++st->bucket;
    return tcp_proc_estab_from(seq);
}

static void *tcp_proc_estab_idx(seq_file *seq, loff_t pos) {
    void *rc = tcp_proc_estab_first(seq);
    while (rc && pos) {
        rc = tcp_proc_estab_next(seq, rc);
        --pos;
    }
    return rc;
}

// Entry pos of the whole listing, counting from 0.
static void *tcp_proc_iter_seek(seq_file *seq, loff_t pos) {
    tcp_proc_iter *st = (tcp_proc_iter *)seq->private_data;
    st->phase = TCP_SEQ_LISTENING;
    void *rc = tcp_proc_listen_idx(seq, &pos);
    if (!rc) {
        st->phase = TCP_SEQ_ESTABLISHED;
        rc = tcp_proc_estab_idx(seq, pos);
    }
    return rc;
}

static void *tcp_proc_iter_start(seq_file *seq, loff_t *pos) {
    tcp_proc_iter *st = (tcp_proc_iter *)seq->private_data;
    st->phase = TCP_SEQ_LISTENING;
    st->num = 0;
    return *pos ? tcp_proc_iter_seek(seq, *pos - 1) : TCP_PROC_HEADER;
}

static void *tcp_proc_iter_next(seq_file *seq, void *v, loff_t *pos) {
    tcp_proc_iter *st = (tcp_proc_iter *)seq->private_data;
    void *rc;
    ++*pos;
    if (v == TCP_PROC_HEADER)
        return tcp_proc_iter_seek(seq, 0);
    switch (st->phase) {
    case TCP_SEQ_OPENREQ:
    case TCP_SEQ_LISTENING:
        rc = tcp_proc_listen_next(seq, v);
        if (!rc) {
            st->phase = TCP_SEQ_ESTABLISHED;
            rc = tcp_proc_estab_first(seq);
        }
        return rc;
    default:
        return tcp_proc_estab_next(seq, v);
    }
}

static void tcp_proc_iter_stop(seq_file *seq, void *v) NO_THREAD_SAFETY_ANALYSIS {
    tcp_proc_iter *st = (tcp_proc_iter *)seq->private_data;
    switch (st->phase) {
    case TCP_SEQ_OPENREQ:
        if (v)
            read_unlock_bh(&inet_csk_of(st->syn_wait_sk)->accept_queue.syn_wait_lock);
        [[fallthrough]];
    case TCP_SEQ_LISTENING:
        if (v && v != TCP_PROC_HEADER)
            spin_unlock_bh(&tcp_hashinfo.listening_hash[st->bucket].lock);
        break;
    default:
        if (v)
            spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, (u32)st->bucket));
        break;
    }
}

// Kernel addresses only for the administrator; others read zeros.
static inline const void *tcp_proc_addr(const void *p) { return capable(PRIV_ADMIN) ? p : nullptr; }

static long tcp_proc_ticks(long delta) { return (long)jiffies_to_clock_t((unsigned long)delta); }

static void tcp_proc_show_sock(seq_file *seq, sock *sk, int num, int *len) {
    const tcp_sock *tp = tcp_sk(sk);
    const inet_csk *icsk = tcp_csk(sk);
    const inet_sock *inet = inet_sk(sk);
    int timer_active;
    unsigned long timer_expires;
    if (icsk->pending == ICSK_TIME_RETRANS) {
        timer_active = 1;
        timer_expires = icsk->timeout;
    } else if (icsk->pending == ICSK_TIME_PROBE0) {
        timer_active = 4;
        timer_expires = icsk->timeout;
    } else if (timer_pending(&sk->sock_timer)) {
        timer_active = 2;
        timer_expires = sk->sock_timer.expires;
    } else {
        timer_active = 0;
        timer_expires = jiffies;
    }
    int rx_queue = sk->sk_state == TCP_LISTEN ? (int)sk->accept_backlog : (int)(tp->rcv_nxt - tp->copied_seq);
    seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %p %lu %lu %u %u %d%n",
               num, inet->bound_addr, ntohs(inet->source_port), inet->peer_addr, ntohs(inet->peer_port), sk->sk_state,
               tp->write_seq - tp->snd_una, rx_queue, timer_active, tcp_proc_ticks((long)(timer_expires - jiffies)),
               icsk->retransmits, sock_i_uid(sk), icsk->probes_out, sock_i_ino(sk), atomic_read(&sk->sock_refs),
               tcp_proc_addr(sk), (unsigned long)jiffies_to_clock_t(icsk->rto),
               (unsigned long)jiffies_to_clock_t(icsk->ack.ato), ((unsigned)icsk->ack.quick << 1) | icsk->ack.pingpong,
               tp->snd_cwnd, tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH ? -1 : (int)tp->snd_ssthresh, len);
}

static void tcp_proc_show_request(seq_file *seq, const sock *listener, request_sock *req, uid_t uid, int num,
                                  int *len) {
    const inet_request_sock *ireq = (const inet_request_sock *)req;
    long ttd = (long)(req->expires - jiffies);
    if (ttd < 0)
        ttd = 0;
    seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %u %d %p%n", num,
               ireq->loc_addr, ntohs(inet_sk(listener)->source_port), ireq->rmt_addr, ntohs(ireq->rmt_port),
               TCP_SYN_RECV, 0, 0, 1, tcp_proc_ticks(ttd), req->retrans, uid, 0, 0u,
               atomic_read(&listener->sock_refs), tcp_proc_addr(req), len);
}

static void tcp_proc_show_timewait(seq_file *seq, inet_twsk *tw, int num, int *len) {
    long ttd = (long)(tw->ttd - (u32)jiffies);
    if (ttd < 0)
        ttd = 0;
    seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %p%n", num, tw->rcv_saddr,
               ntohs(tw->sport), tw->daddr, ntohs(tw->dport), tw->substate, 0, 0, 3, tcp_proc_ticks(ttd), 0, 0, 0, 0,
               atomic_read(&tw->sock_refs), tcp_proc_addr(tw), len);
}

extern "C" int tcp4_proc_show(seq_file *seq, void *v) {
    if (v == TCP_PROC_HEADER) {
        seq_printf(seq, "%-*s\n", TCP_PROC_LINE,
                   "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
        return 0;
    }
    tcp_proc_iter *st = (tcp_proc_iter *)seq->private_data;
    int len = 0;
    switch (st->phase) {
    case TCP_SEQ_LISTENING:
    case TCP_SEQ_ESTABLISHED:
        tcp_proc_show_sock(seq, (sock *)v, st->num, &len);
        break;
    case TCP_SEQ_OPENREQ:
        tcp_proc_show_request(seq, st->syn_wait_sk, (request_sock *)v, st->uid, st->num, &len);
        break;
    case TCP_SEQ_TIME_WAIT:
        tcp_proc_show_timewait(seq, (inet_twsk *)v, st->num, &len);
        break;
    }
    seq_printf(seq, "%*s\n", TCP_PROC_LINE - len, "");
    return 0;
}

extern "C" int tcp_proc_open(inode *ino, file *f) {
    tcp_seq_afinfo *afinfo = (tcp_seq_afinfo *)PDE(ino)->data;
    int err = seq_open_net(ino, f, &afinfo->seq_ops, sizeof(tcp_proc_iter));
    if (err < 0)
        return err;
    tcp_proc_iter *st = (tcp_proc_iter *)((seq_file *)f->private_data)->private_data;
    st->family = afinfo->family;
    return 0;
}

extern "C" int tcp_proc_register(net_namespace *net, tcp_seq_afinfo *afinfo) {
    afinfo->seq_fops.open = tcp_proc_open;
    afinfo->seq_fops.read = seq_read;
    afinfo->seq_fops.seek = seq_lseek;
    afinfo->seq_fops.release = seq_release_net;
    afinfo->seq_ops.start = tcp_proc_iter_start;
    afinfo->seq_ops.next = tcp_proc_iter_next;
    afinfo->seq_ops.stop = tcp_proc_iter_stop;
    if (!proc_create_data(afinfo->name, 0444, net->proc_net, &afinfo->seq_fops, afinfo))
        return -ENOMEM;
    return 0;
}

extern "C" void tcp_proc_unregister(net_namespace *net, tcp_seq_afinfo *afinfo) {
    proc_net_remove(net, afinfo->name);
}

static tcp_seq_afinfo tcp4_seq_afinfo = {
    .name = "tcp",
    .family = AF_INET,
    .seq_ops = { .show = tcp4_proc_show },
};

static int tcp4_proc_net_init(net_namespace *net) { return tcp_proc_register(net, &tcp4_seq_afinfo); }
static void tcp4_proc_net_exit(net_namespace *net) { tcp_proc_unregister(net, &tcp4_seq_afinfo); }

static pernet_ops tcp4_net_ops = {
    .init = tcp4_proc_net_init,
    .exit = tcp4_proc_net_exit,
};

extern "C" int tcp_proc_register_ops(void) { return register_pernet_subsys(&tcp4_net_ops); }
extern "C" void tcp4_proc_pernet_unregister(void) { unregister_pernet_subsys(&tcp4_net_ops); }
