// Calls between the Unix socket files (af_unix.cpp, unix_data.cpp,
// garbage.cpp) that nothing outside them makes.
#pragma once

#include <net/af_unix.h>

// Calls this directory's files make of each other, beside those of <net/af_unix.h>.
extern "C" {
int unix_sock_create(net_namespace *net, socket *sock, int protocol);
int unix_address_check(sockaddr_un *addr, int len, u32 *hashp);
int unix_auto_bind(socket *sock);
void unix_record_own_creds(sock *sk);
void unix_dgram_peer_gone(sock *sk, sock *other);
int unix_dgram_set_peer(socket *sock, sockaddr *addr, int len, int flags);
int unix_conn_connect(socket *sock, sockaddr *addr, int len, int flags);
int unix_max_dgram_qlen(net_namespace *net);
int unix_seqpacket_send(kiocb *iocb, socket *sock, msghdr *msg, size_t len);
int unix_seqpacket_receive(kiocb *iocb, socket *sock, msghdr *msg, size_t size, int flags);
int unix_sock_ioctl(socket *sock, unsigned cmd, unsigned long arg);
unsigned unix_conn_poll(file *f, socket *sock, poll_wait_table *pt);
unsigned unix_dgram_poll_mask(file *f, socket *sock, poll_wait_table *pt);
void unix_space_available(sock *sk);
sock *unix_file_to_sock(file *f);
void unix_fd_in_flight(file *f);
void unix_fd_landed(file *f);
void unix_fds_take(scm_record *scm, skbuff *skb);
// A collection run when one is due, then one in progress waited out.
void unix_gc_throttle_wait(void);
extern bool unix_gc_in_progress;
// The descriptors in flight, with UNIX_GC_RUNNING while a collection runs:
// the throttle's two conditions in one word, kept under the collector's lock.
extern unsigned unix_gc_throttle_word;
}
#define UNIX_GC_RUNNING 0x80000000u

// Every send's start: the collector's throttle is called only when a
// collection is due or running.
static inline void unix_gc_throttle(void) {
    if (unlikely(unix_gc_throttle_word > UNIX_GC_THRESHOLD))
        unix_gc_throttle_wait();
}

