// Socket diagnostics' filter and replies, for its suites.
#pragma once

#include <net/inet_diag.h>
#include <xumel/types.h>

struct skbuff;
struct nlmsghdr;
struct inet_twsk;

// What a filter sees of a socket.
struct inetdiag_match_entry {
    const u32 *saddr;
    const u32 *daddr;
    u16 sport; // host order
    u16 dport;
    u16 family;
    u16 userlocks;
};

extern "C" {
bool inetdiag_prefix_match(const u32 *a, const u32 *b, int bits);
int inetdiag_bc_audit(const void *bytecode, int len);
bool inetdiag_bc_exec(const void *bytecode, int len, const inetdiag_match_entry *entry);
int inetdiag_fill_sock(sock *sk, const inetdiag_proto_ops *h, skbuff *skb, int ext, u32 portid, u32 seq,
                       u16 flags, const nlmsghdr *unlh);
int inetdiag_fill_timewait(inet_twsk *tw, skbuff *skb, int ext, u32 portid, u32 seq, u16 flags,
                           const nlmsghdr *unlh);
}
