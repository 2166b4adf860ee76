// Socket packet filters: the instruction format, the program attached to a
// socket, its check and interpreter, and attaching and detaching
// (net/core/filter.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/rcupdate.h>
#include <xumel/types.h>

struct sock;
struct skbuff;

// One instruction as user space writes it.
struct sock_filter {
    u16 code;
    u8 jt;
    u8 jf;
    u32 k;
};
static_assert(sizeof(sock_filter) == 8);

// The program descriptor of SO_ATTACH_FILTER.
struct sock_fprog {
    u16 len;
    sock_filter *filter;
};
static_assert(sizeof(sock_fprog) == 8);

#define BPF_MAXINSNS 4096
#define BPF_MEMWORDS 16

// A program attached to a socket.
struct sk_filter_prog {
    atomic_t refcount;
    u32 insn_count;
    rcu_head rcu;
    sock_filter insns[];
};
static_assert(sizeof(sk_filter_prog) == 16);

extern "C" {
unsigned sk_run_filter(const skbuff *skb, const sock_filter *filter, int flen);
int sk_chk_filter(sock_filter *filter, int flen);
int sk_filter_attach(sock_fprog *fprog, sock *sk);
int sk_filter_detach(sock *sk);
// Runs the socket's filter: 0 to keep the buffer (trimmed to what the
// program accepted), -EPERM to drop it, or the trim's error.
int sk_filter(sock *sk, skbuff *skb);
// Drops a reference; the last frees the program after a grace period.
void sk_filter_put(sk_filter_prog *fp);
}

static inline u32 sk_filter_size(const sk_filter_prog *fp) {
    return (u32)sizeof(sk_filter_prog) + fp->insn_count * (u32)sizeof(sock_filter);
}
static inline void sk_filter_get(sk_filter_prog *fp) { atomic_inc(&fp->refcount); }
