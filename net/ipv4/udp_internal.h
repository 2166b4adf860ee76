// What UDP, UDP-Lite and the IPv4 start-up share (net/ipv4/udp.cpp,
// net/ipv4/udplite.cpp).
#pragma once

#include <net/udp.h>

extern "C" {
// The common paths, by table and protocol.
int udp_common_receive(skbuff *skb, udp_hash_table *table, int proto);
void udp_common_error(skbuff *skb, u32 info, udp_hash_table *table);
int udp_get_port_ipv4(sock *sk, unsigned short snum);
int udp_enqueue(sock *sk, skbuff *skb);
void udp_destroy_sock(sock *sk);
int udp_receive_message(kiocb *iocb, sock *sk, msghdr *msg, size_t len, int noblock, int flags,
                        int *addr_len);
int udp_send_page(sock *sk, page *pg, int offset, size_t size, int flags);
int udp_set_option(sock *sk, int level, int optname, char *optval, unsigned optlen);
int udp_get_option(sock *sk, int level, int optname, char *optval, int *optlen);

// Start-up steps of the IPv4 stack.
extern const inet_protocol_handler udp_protocol;
void udp_table_setup(udp_hash_table *table);
void udp_start(void);
void udplite4_register(void);
int udp_proc_register_ops(void);
void udp_proc_unregister_ops(void);
}
