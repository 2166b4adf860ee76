// The protocol side of a socket: the generic record every protocol extends,
// its owner lock and backlog, memory accounting, receive queueing, the
// default callbacks and send buffers (net/core/sock.cpp); the
// socket-level options (net/core/sock.cpp); the transport protocol record
// and its registry (net/core/sock.cpp); datagram receive
// (net/core/datagram.cpp) and the stream waits (net/core/stream.cpp).
#pragma once

#include <net/skbuff.h>
#include <net/socket.h>
#include <xumel/atomic.h>
#include <xumel/list.h>
#include <xumel/list_nulls.h>
#include <xumel/spinlock.h>
#include <xumel/timer.h>
#include <xumel/types.h>
#include <xumel/wait.h>

struct net_namespace;
struct sock;
struct proto;
struct kmem_cache;
struct module;
struct pid;
struct cred;
struct sk_filter_prog;
struct request_sock_handlers;
struct kiocb;

// sock_flags bits.
enum : unsigned {
    SOCK_DEAD = 0,
    SOCK_DONE = 1,
    SOCK_URGINLINE = 2,
    SOCK_KEEPOPEN = 3,
    SOCK_LINGER = 4,
    SOCK_BROADCAST = 6,
    SOCK_TIMESTAMP = 7,
    SOCK_INITED = 8,
    SOCK_USE_WRITE_QUEUE = 9,
    SOCK_DBG = 10,
    SOCK_RCVTSTAMP = 11,
    SOCK_RCVTSTAMPNS = 12,
    SOCK_LOCALROUTE = 13,
    SOCK_QUEUE_SHRUNK = 14,
    SOCK_TIMESTAMPING_TX_HARDWARE = 15,
    SOCK_TIMESTAMPING_TX_SOFTWARE = 16,
    SOCK_TIMESTAMPING_RX_HARDWARE = 17,
    SOCK_TIMESTAMPING_RX_SOFTWARE = 18,
    SOCK_TIMESTAMPING_SOFTWARE = 19,
    SOCK_TIMESTAMPING_RAW_HARDWARE = 20,
    SOCK_TIMESTAMPING_SYS_HARDWARE = 21,
    SOCK_FASYNC = 22,
    SOCK_RXQ_OVFL = 23,
};

// user_locks bits.
enum : u8 {
    SOCK_SNDBUF_LOCK = 1,
    SOCK_RCVBUF_LOCK = 2,
    SOCK_BINDADDR_LOCK = 4,
    SOCK_BINDPORT_LOCK = 8,
};

// shutdown_bits.
enum : u8 { RCV_SHUTDOWN = 1, SEND_SHUTDOWN = 2, SHUTDOWN_MASK = 3 };

// Memory kinds of __sk_mem_schedule.
enum : int { SK_MEM_SEND = 0, SK_MEM_RECV = 1 };
#define SK_MEM_QUANTUM 4096

// Connection states the generic layers test.
enum : u8 {
    TCP_ESTABLISHED = 1,
    TCP_SYN_SENT = 2,
    TCP_SYN_RECV = 3,
    TCP_FIN_WAIT1 = 4,
    TCP_CLOSE = 7,
    TCP_CLOSE_WAIT = 8,
    TCP_LAST_ACK = 9,
    TCP_LISTEN = 10,
    TCP_CLOSING = 11,
};

// Wait without limit.
#define MAX_SCHEDULE_TIMEOUT_SOCK 0x7fffffff

struct sock_lock {
    spinlock_t slock;
    int owned_by_user;
    wait_queue_head_t wq;
};

// The fields up to netns are the common part a TIME-WAIT socket repeats
// (net/inet_timewait_sock.h), so the lookups read either kind through it.
struct sock {
    hlist_nulls_node hash_link;
    atomic_t sock_refs;
    u32 lookup_hash;
    u16 addr_family;
    u8 sk_state;
    u8 reuse_addr;
    s32 bound_ifindex;
    hlist_node bind_link;
    proto *protocol_ops;
    net_namespace *netns;
    u8 shutdown_bits : 2;
    u8 udp_csum_off : 2;
    u8 user_locks : 4;
    u8 ip_protocol;
    u16 sock_type;
    s32 rcvbuf_limit;
    sock_lock sk_lock;
    skbuff *backlog_head, *backlog_tail;
    u32 backlog_len;
    wait_queue_head_t *waitq;
    dst *route_cache;
    void *xfrm_policies[2];
    rwlock_t sk_dst_lock;
    atomic_t rmem_charged;
    atomic_t wmem_charged;
    atomic_t optmem_charged;
    s32 sndbuf_limit;
    skb_queue rx_queue;
    skb_queue tx_queue;
    s32 wmem_queued;
    s32 fwd_alloc;
    gfp_t alloc_mode;
    u32 route_caps;
    u32 seg_type_needed;
    u32 seg_max_size;
    s32 rcv_lowat;
    unsigned long sock_flags;
    long linger_time;
    skb_queue err_queue;
    proto *prot_creator;
    rwlock_t sk_callback_lock;
    s32 pending_err, soft_err;
    atomic_t drops;
    u16 accept_backlog, accept_limit;
    u32 tx_priority;
    pid *peer_pid;
    const cred *peer_cred;
    s32 rcv_timeout, snd_timeout;
    sk_filter_prog *filter;
    void *proto_private;
    timer_list sock_timer;
    s32 last_stamp[2]; // seconds (-1: none), nanoseconds
    socket *file_socket;
    void *user_data;
    page *send_page;
    skbuff *send_head;
    u32 send_page_off;
    u32 write_pending;
    u32 sock_mark;
    void (*on_state_change)(sock *sk);
    void (*on_data)(sock *sk, int bytes);
    void (*on_write_space)(sock *sk);
    void (*on_error)(sock *sk);
    int (*on_backlog)(sock *sk, skbuff *skb);
    void (*on_free)(sock *sk);
};

struct inet_twsk;

// What a protocol keeps of its time-wait records. unique answers non-zero,
// holding a reference on tw, when sk may take over tw's 4-tuple.
struct timewait_sock_handlers {
    kmem_cache *slab;
    char *slab_name;
    u32 obj_size;
    int (*unique)(sock *sk, inet_twsk *tw, void *twp);
    void (*destructor)(inet_twsk *tw);
};

// A transport protocol.
struct proto {
    void (*close)(sock *sk, long timeout);
    int (*connect)(sock *sk, sockaddr *uaddr, int addr_len);
    int (*disconnect)(sock *sk, int flags);
    sock *(*accept)(sock *sk, int flags, int *err);
    int (*ioctl)(sock *sk, int cmd, unsigned long arg);
    int (*init)(sock *sk);
    void (*destroy)(sock *sk);
    void (*shutdown)(sock *sk, int how);
    int (*setsockopt)(sock *sk, int level, int optname, char *optval, unsigned optlen);
    int (*getsockopt)(sock *sk, int level, int optname, char *optval, int *optlen);
    int (*sendmsg)(kiocb *iocb, sock *sk, msghdr *msg, size_t len);
    int (*recvmsg)(kiocb *iocb, sock *sk, msghdr *msg, size_t len, int noblock, int flags,
                   int *addr_len);
    int (*sendpage)(sock *sk, page *pg, int offset, size_t size, int flags);
    int (*bind)(sock *sk, sockaddr *uaddr, int addr_len);
    int (*do_backlog)(sock *sk, skbuff *skb);
    void (*hash)(sock *sk);
    void (*unhash)(sock *sk);
    int (*get_port)(sock *sk, unsigned short snum);
    u32 counter_index;
    void (*on_memory_pressure)(sock *sk);
    atomic_t *pages_charged;
    s64 *socket_count;
    int *pressure_flag;
    int *mem_limits;
    int *wmem_limits;
    int *rmem_limits;
    u32 max_hdr_len;
    kmem_cache *record_slab;
    u32 record_size;
    unsigned long slab_mode;
    atomic_t *orphans;
    request_sock_handlers *request_handlers;
    timewait_sock_handlers *timewait_handlers;
    void *hash_tables;
    module *owner_module;
    char name[32];
    list_head node;
};

// Socket level and its options.
#define SOL_SOCKET 1
enum : int {
    SO_DEBUG = 1,
    SO_REUSEADDR = 2,
    SO_TYPE = 3,
    SO_ERROR = 4,
    SO_DONTROUTE = 5,
    SO_BROADCAST = 6,
    SO_SNDBUF = 7,
    SO_RCVBUF = 8,
    SO_KEEPALIVE = 9,
    SO_OOBINLINE = 10,
    SO_NOUDPCSUM = 11,
    SO_TXPRIORITY = 12,
    SO_LINGER = 13,
    SO_BSDCOMPAT = 14,
    SO_RCVLOWAT = 16,
    SO_SNDLOWAT = 17,
    SO_RCVTIMEO = 18,
    SO_SNDTIMEO = 19,
    SO_CREDMSGS = 20,
    SO_PEERIDENT = 21,
    SO_BINDIFACE = 25,
    SO_FILTERATTACH = 26,
    SO_FILTERDETACH = 27,
    SO_PEERADDR = 28,
    SO_RXSTAMP = 29,
    SO_ACCEPTCONN = 30,
    SO_SNDBUFOVR = 32,
    SO_RCVBUFOVR = 33,
    SO_SECCTXMSGS = 34,
    SO_SOCKVRF = 35,
    SO_TASKVRF = 36,
    SO_RXSTAMPNS = 38,
    SO_PKTMARK = 39,
    SO_STAMPING = 40,
    SO_PROTONUM = 41,
    SO_ADDRFAMILY = 42,
    SO_DROPCOUNT = 43,
};
// Control-message types at the socket level.
enum : int {
    SCM_RIGHTS = 1,
    SCM_IDENTITY = 2,
    SCM_TIMESTAMP = SO_RXSTAMP,
    SCM_TIMESTAMPNS = SO_RXSTAMPNS,
    SCM_TIMESTAMPING = SO_STAMPING,
    SCM_DROPCOUNT = SO_DROPCOUNT,
};

// The peer identity of SO_PEERIDENT and SCM_IDENTITY.
struct ucred {
    s32 pid;
    u32 uid;
    u32 gid;
};
static_assert(sizeof(ucred) == 12);

extern "C" {
// net.core limits.
extern int sysctl_wmem_max, sysctl_rmem_max, sysctl_wmem_default, sysctl_rmem_default;
extern int sysctl_optmem_max;

sock *sk_alloc(net_namespace *net, int family, gfp_t mode, proto *prot);
sock *sk_clone(const sock *sk, gfp_t mode);
void sk_free(sock *sk);
void __sk_free(sock *sk);
void sk_release_kernel(sock *sk);
void sk_common_release(sock *sk);
void sock_init_data(socket *sock, struct sock *sk);

void lock_sock_nested(sock *sk, int subclass);
void release_sock(sock *sk);
int sk_receive_skb(sock *sk, skbuff *skb, int nested);
// Queues a packet behind the owner; the caller holds the socket's spin lock.
void sk_add_backlog(sock *sk, skbuff *skb);
int sock_queue_rcv_skb(sock *sk, skbuff *skb);
int sk_wait_data(sock *sk, long *timeo);

int __sk_mem_schedule(sock *sk, int size, int kind);
void __sk_mem_reclaim(sock *sk);
void sock_rfree(skbuff *skb);
int sock_queue_err_skb(sock *sk, skbuff *skb);
void sock_wfree(skbuff *skb);
void sock_wfree_queued(skbuff *skb);
skbuff *sock_wmalloc(sock *sk, unsigned long size, int force, gfp_t mode);
skbuff *sock_rmem_alloc_skb(sock *sk, unsigned long size, int force, gfp_t mode);
skbuff *sock_alloc_send_pskb(sock *sk, unsigned long header_len, unsigned long data_len,
                             int noblock, int *errcode);
skbuff *sock_alloc_send_skb(sock *sk, unsigned long size, int noblock, int *errcode);
void *sock_kmalloc(sock *sk, int size, gfp_t mode);
void sock_kfree_s(sock *sk, void *mem, int size);

void sk_reset_timer(sock *sk, timer_list *timer, unsigned long expires);
void sk_stop_timer(sock *sk, timer_list *timer);
void sk_send_sigurg(sock *sk);
void sk_setup_caps(sock *sk, dst *d);

int sock_get_timestamp(sock *sk, void *userstamp);
int sock_get_timestampns(sock *sk, void *userstamp);
void sock_stamp_flag_on(sock *sk, int flag);
void sock_stamp_flag_off(sock *sk, int flag);

uid_t sock_i_uid(sock *sk);
unsigned long sock_i_ino(sock *sk);

// The default callbacks.
void sock_wake_state_change(sock *sk);
void sock_wake_error(sock *sk);
void sock_wake_readers(sock *sk, int len);
void sock_wake_writers(sock *sk);
void sock_free_private(sock *sk);

// Forwarders to the protocol.
int sock_common_setsockopt(socket *sock, int level, int optname, char *optval, unsigned optlen);
int sock_common_getsockopt(socket *sock, int level, int optname, char *optval, int *optlen);
int sock_common_recvmsg(kiocb *iocb, socket *sock, msghdr *msg, size_t size, int flags);

// Stubs of unsupported calls.
int sock_no_bind(socket *sock, sockaddr *addr, int len);
int sock_no_connect(socket *sock, sockaddr *addr, int len, int flags);
int sock_no_socketpair(socket *a, socket *b);
int sock_no_accept(socket *sock, socket *newsock, int flags);
int sock_no_getname(socket *sock, sockaddr *addr, int *len, int peer);
unsigned sock_no_poll(file *f, socket *sock, poll_wait_table *pt);
int sock_no_ioctl(socket *sock, unsigned cmd, unsigned long arg);
int sock_no_listen(socket *sock, int backlog);
int sock_no_shutdown(socket *sock, int how);
int sock_no_setsockopt(socket *sock, int level, int optname, char *optval, unsigned optlen);
int sock_no_getsockopt(socket *sock, int level, int optname, char *optval, int *optlen);
int sock_no_sendmsg(kiocb *iocb, socket *sock, msghdr *msg, size_t len);
int sock_no_recvmsg(kiocb *iocb, socket *sock, msghdr *msg, size_t len, int flags);
int sock_no_mmap(file *f, socket *sock, vm_area_struct *vma);
ssize_t sock_no_sendpage(socket *sock, page *pg, int offset, size_t size, int flags);

// Socket-level options.
int sock_setsockopt(socket *sock, int level, int optname, char *optval, unsigned optlen);
int sock_option_get(socket *sock, int level, int optname, char *optval, int *optlen);
void cred_to_ucred(pid *pid, const cred *cr, ucred *out);
int sock_set_timeout(s32 *timeo, char *optval, int optlen);

// The protocol registry.
int proto_register(proto *prot, int with_slabs);
void proto_unregister(proto *prot);
void sock_prot_inuse_add(net_namespace *net, proto *prot, int delta);
int sock_prot_inuse_get(net_namespace *net, proto *prot);

// Datagrams (net/core/datagram.cpp).
skbuff *__skb_recv_datagram(sock *sk, unsigned flags, int *peeked, int *err);
skbuff *skb_recv_datagram(sock *sk, unsigned flags, int noblock, int *err);
void skb_free_datagram(sock *sk, skbuff *skb);
void skb_free_datagram_locked(sock *sk, skbuff *skb);
int skb_kill_datagram(sock *sk, skbuff *skb, unsigned flags);
int skb_copy_datagram_iovec(const skbuff *skb, int offset, iovec *to, int len);
// The first len bytes of a datagram to the vector; a linear one, as the
// families that build theirs in one piece queue, in one copy.
static inline int skb_copy_datagram_head(const skbuff *skb, iovec *to, int len) {
    if (likely(!skb_is_nonlinear(skb)))
        return memcpy_toiovec(to, skb->data, len) ? -EFAULT : 0;
    return skb_copy_datagram_iovec(skb, 0, to, len);
}
int skb_copy_datagram_const_iovec(const skbuff *skb, int offset, const iovec *to, int to_offset,
                                  int len);
int skb_copy_datagram_from_iovec(skbuff *skb, int offset, const iovec *from, int from_offset,
                                 int len);
int skb_copy_and_csum_datagram_iovec(skbuff *skb, int hlen, iovec *iov);
u16 __skb_checksum_complete_head(skbuff *skb, int len);
u16 __skb_checksum_complete(skbuff *skb);
unsigned datagram_poll(file *f, socket *sock, poll_wait_table *pt);

// Stream waits (net/core/stream.cpp).
int sk_stream_wait_memory(sock *sk, long *timeo);
int sk_stream_wait_connect(sock *sk, long *timeo);
void sk_stream_wait_close(sock *sk, long timeo);
void sk_stream_write_space(sock *sk);
int sk_stream_error(sock *sk, int flags, int err);
void sk_stream_kill_queues(sock *sk);

// Receive time stamps and drop counts as control messages (net/socket.cpp).
void __sock_recv_timestamp(msghdr *msg, sock *sk, skbuff *skb);
void sock_recv_ts_and_drops(msghdr *msg, sock *sk, skbuff *skb);
int sock_tx_timestamp(sock *sk, u8 *tx_flags);
}

static inline bool sock_flag(const sock *sk, unsigned flag) { return (sk->sock_flags >> flag) & 1; }
static inline void sock_set_flag(sock *sk, unsigned flag) { sk->sock_flags |= 1ul << flag; }
// The transmit time-stamping flags a send takes, as sock_tx_timestamp
// stores them.
static inline u8 sock_tx_timestamp_flags(const sock *sk) {
    return (u8)((sock_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE) ? SKBTX_HW_TSTAMP : 0) |
                (sock_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE) ? SKBTX_SW_TSTAMP : 0));
}
static inline void sock_reset_flag(sock *sk, unsigned flag) { sk->sock_flags &= ~(1ul << flag); }
// Nobody for the default data-ready callback to wake: no sleeper on the
// socket's queue and no asynchronous owner.
static inline bool sk_readers_idle(const sock *sk) {
    return !(sk->waitq && waitqueue_active(sk->waitq)) && !sock_flag(sk, SOCK_FASYNC);
}
// Data ready: the socket's callback, skipped when it is the default one
// with nobody to wake.
static __always_inline void sk_data_ready(sock *sk, int len) {
    if (sk->on_data != sock_wake_readers || !sk_readers_idle(sk))
        sk->on_data(sk, len);
}
// The same, the callback lock's check kept as sock_wake_readers makes it.
static __always_inline void sk_data_ready_checked(sock *sk, int len) {
    if (sk->on_data != sock_wake_readers || !sk_readers_idle(sk) ||
        sk->sk_callback_lock.magic != RWLOCK_MAGIC)
        sk->on_data(sk, len);
}
static inline void sock_valbool_flag(sock *sk, unsigned flag, int on) {
    if (on)
        sock_set_flag(sk, flag);
    else
        sock_reset_flag(sk, flag);
}

static inline void sock_hold(sock *sk) { atomic_inc(&sk->sock_refs); }
// A put that never drops the last reference.
static inline void __sock_put(sock *sk) { atomic_dec(&sk->sock_refs); }
static inline void sock_put(sock *sk) {
    if (atomic_dec_and_test(&sk->sock_refs))
        sk_free(sk);
}
static inline net_namespace *sock_net(const sock *sk) { return sk->netns; }
static inline bool sk_has_account(const sock *sk) { return sk->protocol_ops->pages_charged; }

static inline void lock_sock(sock *sk) { lock_sock_nested(sk, 0); }

// The owner lock's steps in line, for a hot path that takes it once a
// call: the waits and the backlog stay out of line (net/core/sock.cpp).
extern "C" void lock_sock_wait(sock *sk);
extern "C" void release_sock_backlog(sock *sk);
static __always_inline void lock_sock_inline(sock *sk) NO_THREAD_SAFETY_ANALYSIS {
    spin_lock_bh(&sk->sk_lock.slock);
    if (unlikely(sk->sk_lock.owned_by_user))
        lock_sock_wait(sk);
    sk->sk_lock.owned_by_user = 1;
    spin_unlock_bh(&sk->sk_lock.slock);
}
static __always_inline void release_sock_inline(sock *sk) NO_THREAD_SAFETY_ANALYSIS {
    spin_lock_bh(&sk->sk_lock.slock);
    if (unlikely(sk->backlog_head != nullptr))
        release_sock_backlog(sk);
    sk->backlog_len = 0;
    sk->sk_lock.owned_by_user = 0;
    if (unlikely(waitqueue_active(&sk->sk_lock.wq)))
        wake_up(&sk->sk_lock.wq);
    spin_unlock_bh(&sk->sk_lock.slock);
}

// Cuts a socket from its file: no one waits on it or reads it any more.
static inline void sock_orphan(sock *sk) {
    bh_write_guard g(&sk->sk_callback_lock);
    sock_set_flag(sk, SOCK_DEAD);
    sk->file_socket = nullptr;
    sk->waitq = nullptr;
}

// The pending error, taken.
static inline int sock_error(sock *sk) {
    if (likely(!sk->pending_err))
        return 0;
    return -xchg_ptr(&sk->pending_err, 0);
}
static inline long sock_rcvtimeo(const sock *sk, int noblock) {
    return noblock ? 0 : sk->rcv_timeout;
}
// The first look of __skb_recv_datagram, in line: the queue's first
// datagram taken, or a reference to it when peeking; null when the queue
// is empty. A queue seen empty without the lock is left to the wait, which
// queues the reader before it looks again.
static __always_inline skbuff *skb_try_recv_datagram(sock *sk, unsigned flags, int *peeked) {
    skbuff *skb = nullptr;
    if (READ_ONCE(sk->rx_queue.queue_next) != (skbuff *)&sk->rx_queue) {
        irq_spin_guard g(&sk->rx_queue.lock);
        skb = skb_queue_empty(&sk->rx_queue) ? nullptr : sk->rx_queue.queue_next;
        if (skb) {
            *peeked = skb->peek_seen;
            // Tested here, not kept in a saved condition field, which
            // costs the frame its save and restore.
            unsigned f = flags;
            asm("" : "+r"(f));
            if (f & MSG_PEEK) {
                skb->peek_seen = 1;
                atomic_inc(&skb->refs);
            } else {
                __skb_unlink(skb, &sk->rx_queue);
            }
        }
    }
    return skb;
}
static inline long sock_sndtimeo(const sock *sk, int noblock) {
    return noblock ? 0 : sk->snd_timeout;
}
static inline int sock_rcvlowat(const sock *sk, int waitall, int len) {
    int v = waitall ? len : (sk->rcv_lowat < len ? sk->rcv_lowat : len);
    return v ? v : 1;
}
// -ERESTARTSYS for an unlimited wait, else -EINTR.
static inline int sock_intr_errno(long timeo) {
    return timeo == MAX_SCHEDULE_TIMEOUT_SOCK ? -ERESTARTSYS : -EINTR;
}
static inline int sock_writeable(const sock *sk) {
    return atomic_read(&sk->wmem_charged) < (sk->sndbuf_limit >> 1);
}
static inline bool sk_stream_memory_free(const sock *sk) { return sk->wmem_queued < sk->sndbuf_limit; }

static inline void sk_mem_reclaim(sock *sk) {
    if (sk_has_account(sk) && sk->fwd_alloc >= SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk);
}

// sock_recv_ts_and_drops with its usual case in line: no stamp asked for
// and no drop count, only the stamp of the last buffer read remembered.
static inline void sock_recv_ts_and_drops_fast(msghdr *msg, sock *sk, skbuff *skb) {
    const unsigned long flags = 1ul << SOCK_RCVTSTAMP | 1ul << SOCK_TIMESTAMPING_RX_SOFTWARE |
                                1ul << SOCK_TIMESTAMPING_SOFTWARE |
                                1ul << SOCK_TIMESTAMPING_RAW_HARDWARE |
                                1ul << SOCK_TIMESTAMPING_SYS_HARDWARE | 1ul << SOCK_RXQ_OVFL;
    if (unlikely(sk->sock_flags & flags)) {
        sock_recv_ts_and_drops(msg, sk, skb);
        return;
    }
    sk->last_stamp[0] = skb->stamp.tv.sec;
    sk->last_stamp[1] = skb->stamp.tv.nsec;
}

// skb_free_datagram in line.
static inline void skb_free_datagram_inline(sock *sk, skbuff *skb) {
    consume_skb(skb);
    if (sk_has_account(sk) && sk->fwd_alloc > SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk);
}

// A buffer's charge raised without the barriers of the counter's other
// operations: the raise orders nothing, and the release that may free the
// socket keeps its own.
static inline void sk_charge_raise(atomic_t *v, int n) { __atomic_fetch_add(&v->counter, n, __ATOMIC_RELAXED); }

// Ownership of a buffer charged to the receive side.
static inline void skb_set_owner_r(skbuff *skb, sock *sk) {
    skb->owner_sock = sk;
    skb->release_hook = sock_rfree;
    sk_charge_raise(&sk->rmem_charged, (int)skb->mem_charge);
    if (sk_has_account(sk))
        sk->fwd_alloc -= (int)skb->mem_charge;
}
static inline void skb_set_owner_w(skbuff *skb, sock *sk) {
    skb->owner_sock = sk;
    skb->release_hook = sock_wfree;
    sk_charge_raise(&sk->wmem_charged, (int)skb->mem_charge);
}
// The same for a socket whose write queue wakes its writers (TCP's):
// sock_wfree_queued, sock_wfree's way for such a socket with no frame.
static inline void skb_set_owner_w_queued(skbuff *skb, sock *sk) {
    skb->owner_sock = sk;
    skb->release_hook = sock_wfree_queued;
    sk_charge_raise(&sk->wmem_charged, (int)skb->mem_charge);
}
// sock_alloc_send_skb's common case in line, for the sends that make a
// buffer on every call: no error, the send side open and room. Anything
// else goes through the call, which tests again and waits.
static __always_inline skbuff *sock_alloc_send_skb_inline(sock *sk, unsigned long size,
                                                          int noblock, int *errcode) {
    if (unlikely(sk->pending_err || (sk->shutdown_bits & SEND_SHUTDOWN) ||
                 atomic_read(&sk->wmem_charged) >= sk->sndbuf_limit))
        return sock_alloc_send_skb(sk, size, noblock, errcode);
    gfp_t mode = sk->alloc_mode;
    if (mode & __GFP_WAIT)
        mode |= __GFP_REPEAT;
    skbuff *skb = alloc_skb((unsigned)size, mode);
    if (unlikely(!skb)) {
        *errcode = -ENOBUFS;
        return nullptr;
    }
    skb_set_owner_w(skb, sk);
    return skb;
}
