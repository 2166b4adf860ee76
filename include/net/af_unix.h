// Unix-domain sockets: the socket record, names and the socket table
// (net/unix/af_unix.cpp), data transfer (net/unix/unix_data.cpp) and the
// collector of descriptor cycles (net/unix/garbage.cpp).
#pragma once

#include <net/scm.h>
#include <net/sock.h>
#include <xumel/atomic.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>
#include <xumel/wait.h>

struct dentry;
struct vfsmount;
struct file;
struct pid;
struct cred;

#define UNIX_PATH_MAX 108

struct sockaddr_un {
    u16 sun_family;
    char sun_path[UNIX_PATH_MAX];
};

// Table lists: 0..255 named, 256 unbound.
#define UNIX_HASH_SIZE 256
// A path-bound name's hash.
#define UNIX_HASH_PATH UNIX_HASH_SIZE

struct unix_bound_name {
    atomic_t refcnt;
    int len; // of the address, family included
    u32 hash;
    sockaddr_un name;
    char name_end; // the terminating zero of a full-length path
};

struct unix_sock {
    sock sk;
    unix_bound_name *addr;
    dentry *sock_dentry;
    vfsmount *sock_mnt;
    mutex readlock;
    sock *peer;
    list_head gc_link;
    atomic_t inflight;
    spinlock_t lock;
    u8 gc_candidate : 1;
    u8 gc_maybe_cycle : 1;
    u8 recursion_level;
    wait_queue_head_t peer_wait;
    list_head table_link; // on a socket-table list
};

static inline unix_sock *unix_sk(const sock *sk) { return (unix_sock *)sk; }

// What every buffer between Unix sockets carries.
struct unix_skb_parms {
    pid *pid;
    const cred *cred;
    scm_file_list *fp;
};
static_assert(sizeof(unix_skb_parms) <= 48);
static inline unix_skb_parms *unixcb(skbuff *skb) { return (unix_skb_parms *)skb->control_block; }

// Limits of descriptor passing and buffer sizes.
#define UNIX_RECURSION_LIMIT 4
#define UNIX_STREAM_CHUNK_MAX 15968
#define UNIX_DGRAM_OVERHEAD 32
#define UNIX_GC_THRESHOLD 16000

extern "C" {
// The socket record (af_unix.cpp).
sock *unix_sock_alloc(net_namespace *net, socket *sock);
sock *unix_find_target(net_namespace *net, sockaddr_un *addr, int len, int type, u32 hash,
                       int *error);
void unix_sock_teardown(sock *sk, int embryo);
extern atomic_t unix_sockets_count;

// Data transfer (unix_data.cpp).
int unix_attach_control(scm_record *scm, skbuff *skb, int send_fds);
void unix_buffer_destruct(skbuff *skb);
long unix_wait_peer_space(sock *other, long timeo);
int unix_stream_send(kiocb *iocb, socket *sock, msghdr *msg, size_t len);
int unix_stream_receive(kiocb *iocb, socket *sock, msghdr *msg, size_t size, int flags);
int unix_dgram_send(kiocb *iocb, socket *sock, msghdr *msg, size_t len);
int unix_dgram_receive(kiocb *iocb, socket *sock, msghdr *msg, size_t size, int flags);

// The collector (garbage.cpp).
void unix_gc_run(void);
extern unsigned unix_tot_inflight;
}

static inline bool unix_writable(const sock *sk) {
    return (atomic_read(&sk->wmem_charged) << 2) <= sk->sndbuf_limit;
}
static inline bool unix_recvq_full(const sock *sk) {
    return skb_queue_len(&sk->rx_queue) > sk->accept_limit;
}
static inline sock *unix_peer(const sock *sk) { return unix_sk(sk)->peer; }
