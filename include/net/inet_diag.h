// Socket diagnostics (net/ipv4/inet_diag.cpp): the protocol handlers that
// answer netlink protocol 4 by request type.
#pragma once

#include <net/inet_hashtables.h>
#include <xumel/inet_diag-abi.h>
#include <xumel/types.h>

struct sock;

struct inetdiag_proto_ops {
    inet_hash_tables *idiag_hashinfo;
    // Fills the queue figures of r and, when info is not null, the
    // protocol's information record.
    void (*idiag_get_info)(sock *sk, inetdiag_sock_record *r, void *info);
    u16 idiag_info_size;
    u16 idiag_type;
};

extern "C" {
// 0, -EINVAL (type above 23) or -EEXIST (slot taken).
int inet_diag_register(const inetdiag_proto_ops *h);
void inet_diag_unregister(const inetdiag_proto_ops *h);
}
