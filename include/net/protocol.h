// The IPv4 protocol switch: the ways of creating an AF_INET socket, by
// socket type and protocol (net/ipv4/af_inet.cpp).
#pragma once

#include <xumel/list.h>
#include <xumel/types.h>

struct proto;
struct proto_socket_ops;
struct net_namespace;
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
}
