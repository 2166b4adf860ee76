// UDP and UDP-Lite over IPv4 (net/ipv4/udp.cpp, net/ipv4/udplite.cpp): the
// header, the socket tables, the UDP part of a socket, the per-packet
// coverage, the two protocol records and the calls other parts use.
#pragma once

#include <net/ip.h>
#include <net/sock.h>
#include <xumel/list_nulls.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct file;
struct poll_wait_table;
struct seq_file;
struct socket;

struct udphdr {
    __be16 source;
    __be16 dest;
    __be16 len;
    u16 check;
};
static_assert(sizeof(udphdr) == 8);

static inline udphdr *udp_hdr(const skbuff *skb) { return (udphdr *)skb_transport_header(skb); }

#define IPPROTO_UDPLITE 136
// Options of levels 17 and 136.
#define SOL_UDP 17
#define SOL_UDPLITE 136
enum : int {
    UDP_CORK = 1,
    UDP_ENCAP = 100,
    UDPLITE_SEND_CSCOV = 10,
    UDPLITE_RECV_CSCOV = 11,
};
// Encapsulation types.
enum : int { UDP_ENCAP_ESPINUDP_NON_IKE = 1, UDP_ENCAP_ESPINUDP = 2, UDP_ENCAP_L2TPINUDP = 3 };

// A table slot: a chain of sockets (by sock.hash_link) whose end marker
// carries the slot's index, so a reader without the lock knows which
// slot's chain it finished on.
#define UDP_HTABLE_SIZE 128
struct udp_hslot {
    hlist_nulls_head head;
    spinlock_t lock;
};
struct udp_hash_table {
    udp_hslot hash[UDP_HTABLE_SIZE];
};

// lite_flags.
enum : u8 { UDPLITE_BIT = 0x01, UDPLITE_SEND_CC = 0x02, UDPLITE_RECV_CC = 0x04 };

// The UDP fields behind the IPv4 part of a UDP or UDP-Lite socket.
struct udp_sock_ext {
    inet_sock inet;
    u32 pending;     // AF_INET while frames are corked
    u32 cork_option; // UDP_CORK
    u16 encap_type;
    u16 pending_len; // UDP length of the corked datagram
    u16 send_coverage;
    u16 recv_coverage;
    u8 lite_flags;
    int (*encap_rcv)(sock *sk, skbuff *skb);
};
static inline udp_sock_ext *udp_sk(const sock *sk) { return (udp_sock_ext *)sk; }
static inline bool udp_is_lite(const sock *sk) { return udp_sk(sk)->lite_flags & UDPLITE_BIT; }

// The UDP part of a received packet's control block.
struct udp_packet_cb {
    ip_cb ip;
    u16 coverage;    // checksummed bytes from the UDP header on
    u8 partial_cov;
};
static_assert(sizeof(udp_packet_cb) <= sizeof(((skbuff *)nullptr)->control_block));
static inline udp_packet_cb *UDP_SKB_CB(skbuff *skb) { return (udp_packet_cb *)skb->control_block; }

// What a /proc/net listing of a table shows.
struct udp_seq_afinfo {
    const char *name;
    u16 family;
    udp_hash_table *table;
};

extern "C" {
extern udp_hash_table udp_table;
extern udp_hash_table udplite_table;
extern proto udp_prot;
extern proto udplite_prot;
extern atomic_t udp_memory_allocated;
extern int sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min;
extern int sysctl_udp_wmem_min;

int udp_lib_get_port(sock *sk, unsigned short snum, int (*saddr_comp)(const sock *, const sock *));
void udp_lib_unhash(sock *sk);
sock *udp4_lib_lookup(net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif);
int udp_sendmsg(kiocb *iocb, sock *sk, msghdr *msg, size_t len);
void udp_flush_pending_frames(sock *sk);
int udp_disconnect(sock *sk, int flags);
int udp_ioctl(sock *sk, int cmd, unsigned long arg);
unsigned udp_poll(file *f, socket *sock, poll_wait_table *wait);
int udp_lib_setsockopt(sock *sk, int level, int optname, char *optval, unsigned optlen,
                       int (*push_pending_frames)(sock *));
int udp_lib_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen);
int udp_proc_register(net_namespace *net, udp_seq_afinfo *afinfo);
void udp_proc_unregister(net_namespace *net, udp_seq_afinfo *afinfo);
}
