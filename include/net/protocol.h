// The AF_INET family (net/ipv4/af_inet.cpp): the protocol switch, the ways
// of creating an IPv4 socket by type and protocol; the family's socket
// calls and operation tables, and its services to the transports.
#pragma once

#include <xumel/list.h>
#include <xumel/types.h>

struct kiocb;
struct msghdr;
struct page;
struct proto;
struct proto_socket_ops;
struct net_namespace;
struct sock;
struct sockaddr;
struct socket;

// The highest socket type with a list.
#define INET_SOCK_MAX_TYPE 10

enum : u8 {
    INET_PROTOSW_REUSE = 0x01,
    INET_PROTOSW_PERMANENT = 0x02,
    INET_PROTOSW_ICSK = 0x04,
};

struct inet_protosw_entry {
    list_head list;
    u16 type;
    u16 protocol; // 0: any requested protocol
    proto *prot;
    const proto_socket_ops *ops;
    int capability; // -1: none
    u8 no_check;
    u8 flags;
};

extern "C" {
void inet_register_protosw(inet_protosw_entry *p);
void inet_unregister_protosw(inet_protosw_entry *p);
int inet_socket_create(net_namespace *net, socket *sock, int protocol);

extern const proto_socket_ops inet_stream_ops;
extern const proto_socket_ops inet_dgram_ops;
extern const proto_socket_ops inet_raw_socket_ops;
// Mixed into the established-connection hashes; 0 until the first stream
// socket.
extern u32 inet_ehash_secret;
// "ip_nonlocal_bind" and "ip_dynaddr".
extern int sysctl_ip_nonlocal_bind;
extern int sysctl_ip_dynaddr;

int inet_release(socket *sock);
int inet_bind(socket *sock, sockaddr *uaddr, int addr_len);
int inet_dgram_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags);
int inet_stream_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags);
int inet_accept(socket *sock, socket *newsock, int flags);
int inet_listen(socket *sock, int backlog);
int inet_getname(socket *sock, sockaddr *uaddr, int *uaddr_len, int peer);
int inet_shutdown(socket *sock, int how);
int inet_ioctl(socket *sock, unsigned cmd, unsigned long arg);
int inet_sendmsg(kiocb *iocb, socket *sock, msghdr *msg, size_t size);
ssize_t inet_send_page(socket *sock, page *pg, int offset, size_t size, int flags);

// Services of the transports.
int ip4_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len);
void inet_sock_destruct(sock *sk);
void build_ehash_secret(void);
// A kernel socket owned by namespace net (which it holds no reference
// on), out of its protocol's tables; inet_ctl_sock_destroy releases it.
int inet_ctl_sock_create(sock **sk, unsigned short family, unsigned short type, unsigned char protocol,
                         net_namespace *net);
void inet_ctl_sock_destroy(sock *sk);
}
