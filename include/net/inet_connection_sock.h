// The connection-oriented IPv4 socket below TCP: its accept queue and SYN
// table, local port, timers and the bookkeeping of listening and accepted
// children; the local port range (net/ipv4/inet_connection_sock.cpp).
#pragma once

#include <net/inet_hashtables.h>
#include <net/ip.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <xumel/time.h>
#include <xumel/timer.h>
#include <xumel/types.h>

struct dst;
struct inet_port_bucket;
struct tcp_cong_ops;
struct ip_option_buf;
struct sockaddr;

// The family's operations, in slot order.
struct inet_csk_af_ops {
    int (*queue_xmit)(skbuff *skb, int ipfragok);
    void (*send_check)(sock *sk, int len, skbuff *skb);
    int (*rebuild_header)(sock *sk);
    int (*conn_request)(sock *sk, skbuff *skb);
    sock *(*syn_recv_sock)(sock *sk, skbuff *skb, request_sock *req, dst *dst);
    int (*remember_stamp)(sock *sk);
    u16 net_header_len;
    u16 sockaddr_len;
    int (*setsockopt)(sock *sk, int level, int optname, char *optval, unsigned optlen);
    int (*getsockopt)(sock *sk, int level, int optname, char *optval, int *optlen);
    void (*addr2sockaddr)(sock *sk, sockaddr *uaddr);
    int (*bind_conflict)(const sock *sk, const inet_port_bucket *tb);
};

// A pending IPv4 connection request.
struct inet_request_sock {
    request_sock req;
    __be32 loc_addr;
    __be32 rmt_addr;
    __be16 loc_port;
    __be16 rmt_port;
    u16 snd_wscale : 4;
    u16 rcv_wscale : 4;
    u16 tstamp_ok : 1;
    u16 sack_ok : 1;
    u16 wscale_ok : 1;
    u16 ecn_ok : 1;
    u16 acked : 1; // the peer's ACK came while defer-accept held the request
    u16 no_srccheck : 1;
    ip_option_buf *opt; // the SYN's options, owned
};
static inline inet_request_sock *inet_rsk(request_sock *req) { return (inet_request_sock *)req; }

// Pending bits of the ACK state.
enum : u8 { ICSK_ACK_SCHED = 1, ICSK_ACK_TIMER = 2, ICSK_ACK_PUSHED = 4, ICSK_ACK_PUSHED2 = 8 };
// Pending timer kinds.
enum : u8 { ICSK_TIME_RETRANS = 1, ICSK_TIME_DACK = 2, ICSK_TIME_PROBE0 = 3, ICSK_TIME_KEEPOPEN = 4 };

struct inet_csk {
    inet_sock icsk_inet;
    request_sock_queue accept_queue;
    inet_port_bucket *bind_hash;
    unsigned long timeout; // of the pending transmit timer
    timer_list retransmit_timer;
    timer_list delack_timer;
    u32 rto;
    u32 pmtu_cookie;
    const tcp_cong_ops *ca_ops;
    const inet_csk_af_ops *af_ops;
    unsigned (*sync_mss)(sock *sk, u32 pmtu);
    u8 ca_state;
    u8 retransmits;
    u8 pending; // timer kind; 0 none
    u8 backoff;
    u8 syn_retries; // 0: "tcp_synack_retries"
    u8 probes_out;
    u16 ext_hdr_len;
    struct {
        u8 pending; // ICSK_ACK_*
        u8 quick;
        u8 pingpong;
        u8 blocked; // the timer fired while the socket was owned
        u32 ato;
        unsigned long timeout;
        u32 lrcvtime;
        u16 last_seg_size;
        u16 rcv_mss;
    } ack;
    struct {
        s32 enabled;
        s32 search_high;
        s32 search_low;
        s32 probe_size; // 0 none in flight
    } mtup;
    u32 ca_priv[16];
};

static inline inet_csk *inet_csk_of(const sock *sk) { return (inet_csk *)sk; }
static inline void *inet_csk_ca(const sock *sk) { return inet_csk_of(sk)->ca_priv; }

// "ip_local_port_range", read under its sequence lock.
struct inet_local_ports {
    seqlock_t lock;
    int range[2];
};
extern "C" inet_local_ports sysctl_local_ports;

// "tcp_synack_retries".
extern "C" int sysctl_tcp_synack_retries;

extern "C" const char inet_csk_timer_bug_msg[];

extern "C" {
void inet_get_local_port_range(int *low, int *high);
int inet_csk_get_port(sock *sk, unsigned short snum);
int inet_csk_bind_conflict(const sock *sk, const inet_port_bucket *tb);
int inet_csk_listen_start(sock *sk, int nr_table_entries);
void inet_csk_listen_stop(sock *sk);
sock *inet_csk_accept(sock *sk, int flags, int *err);
request_sock *inet_csk_search_req(const sock *sk, request_sock ***prevp, __be16 rport,
                                  __be32 raddr, __be32 laddr);
void inet_csk_reqsk_queue_hash_add(sock *sk, request_sock *req, unsigned long timeout);
void inet_csk_reqsk_queue_prune(sock *parent, unsigned long interval, unsigned long timeout,
                                unsigned long max_rto);
dst *inet_csk_route_req(sock *sk, const request_sock *req);
sock *inet_csk_clone(sock *sk, const request_sock *req, gfp_t priority);
void inet_csk_destroy_sock(sock *sk);
void inet_csk_addr2sockaddr(sock *sk, sockaddr *uaddr);
void inet_csk_init_xmit_timers(sock *sk, void (*retransmit_handler)(unsigned long),
                               void (*delack_handler)(unsigned long),
                               void (*keepalive_handler)(unsigned long));
void inet_csk_clear_xmit_timers(sock *sk);
void inet_csk_reset_keepalive_timer(sock *sk, unsigned long len);
void inet_csk_delete_keepalive_timer(sock *sk);
}
