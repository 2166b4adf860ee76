// Connection requests of listening sockets: the handlers a protocol names
// (whose slab the protocol registry makes), the pending request and the
// SYN table a listener keeps them in (net/core/request_sock.cpp).
#pragma once

#include <xumel/spinlock.h>
#include <xumel/types.h>

struct kmem_cache;
struct request_sock;
struct sock;
struct skbuff;

struct request_sock_handlers {
    u16 family;
    u32 obj_size;
    kmem_cache *slab;
    char *slab_name;
    int (*rtx_syn_ack)(sock *listener, request_sock *req);
    void (*send_ack)(skbuff *skb, request_sock *req);
    void (*send_reset)(sock *listener, skbuff *skb);
    void (*destructor)(request_sock *req);
};

// A half-open connection; chains link through the first word.
struct request_sock {
    request_sock *dl_next;
    u8 retrans;
    unsigned long expires;
    const request_sock_handlers *rsk_ops;
    sock *child;
};

// The SYN table: 24 bytes of header, then the chain heads.
struct listen_sock {
    u8 size_log;
    s32 qlen;
    s32 qlen_young;
    s32 clock_hand;
    u32 hash_rnd;
    u32 nr_table_entries;
    request_sock *syn_table[0];
};
static_assert(sizeof(listen_sock) == 24);

// The request queue of a listening socket.
struct request_sock_queue {
    request_sock *accept_head;
    request_sock *accept_tail;
    rwlock_t syn_wait_lock;
    u8 defer_accept; // SYN-ACK retransmissions to wait for data; 0 off
    listen_sock *listen_opt;
};

// "tcp_max_syn_backlog": the most entries a SYN table is sized for; TCP's
// start-up sets it from its established-table size.
extern int sysctl_max_syn_backlog;

extern "C" {
int reqsk_queue_syn_table_alloc(request_sock_queue *queue, unsigned backlog);
void reqsk_queue_teardown(request_sock_queue *queue);
void reqsk_queue_syn_table_free(request_sock_queue *queue);
}
