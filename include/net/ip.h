// IPv4 packets: the header, the control block of a buffer on the IPv4
// paths, the namespace counters, the transport protocol table, and the
// receive (net/ipv4/ip_input.cpp), output and fragmentation
// (net/ipv4/ip_output.cpp), reassembly (net/ipv4/ip_fragment.cpp),
// options (net/ipv4/ip_options.cpp) and forwarding
// (net/ipv4/ip_forward.cpp) entry points.
#pragma once

#include <net/checksum.h>
#include <net/flow.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/skbuff.h>
#include <net/sock.h>
#include <xumel/byteorder.h>
#include <xumel/softirq.h>
#include <xumel/types.h>

struct net_device;
struct net_namespace;
struct packet_handler;
struct rt_cache_entry;
struct sock;

struct iphdr {
    u8 version_ihl; // version << 4 | header length in words
    u8 tos;
    __be16 tot_len;
    __be16 id;
    __be16 frag_off;
    u8 ttl;
    u8 protocol;
    u16 check;
    __be32 saddr;
    __be32 daddr;
};
static_assert(sizeof(iphdr) == 20);

static inline unsigned ip_hdr_words(const iphdr *iph) { return iph->version_ihl & 15; }
static inline unsigned ip_hdr_bytes(const iphdr *iph) { return (iph->version_ihl & 15) * 4u; }
static inline iphdr *ip_hdr(const skbuff *skb) { return (iphdr *)skb_network_header(skb); }

// The fragment field.
#define IP_CE 0x8000
#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFSET 0x1fff

#define IPPROTO_ICMP 1
#define IPPROTO_UDP 17
#define IPPROTO_RAW 255
#define IP_MAX_PACKET 65535

// Option types.
enum : u8 {
    IPOPT_END = 0,
    IPOPT_NOOP = 1,
    IPOPT_RR = 7,
    IPOPT_TIMESTAMP = 68,
    IPOPT_LSRR = 131,
    IPOPT_CIPSO = 134,
    IPOPT_SSRR = 137,
    IPOPT_RA = 148,
    IPOPT_COPIED = 0x80,
};
#define IPOPT_MAX_LEN 40

// The options of a packet or of a socket; a socket's and a reply's bytes
// follow the record.
struct ip_option_state {
    __be32 first_hop;
    u8 opt_len;
    u8 srr_off;
    u8 rr_off;
    u8 ts_off;
    u8 strict_route : 1;
    u8 srr_hit : 1;
    u8 opts_changed : 1;
    u8 rr_need_addr : 1;
    u8 ts_need_time : 1;
    u8 ts_need_addr : 1;
    u8 ra_off;
    u8 cipso_off;
    u8 pad;
    u8 bytes[0];
};
static_assert(sizeof(ip_option_state) == 12);

// A socket's or reply's option set with room for every option byte.
struct ip_option_buf {
    ip_option_state opt;
    u8 data[IPOPT_MAX_LEN];
};

// The IPv4 part of a buffer's control block.
struct ip_cb {
    ip_option_state opt;
    u16 flags;
    u16 pad;
    u32 frag_offset; // payload offset while queued for reassembly
};
static_assert(sizeof(ip_cb) <= sizeof(((skbuff *)nullptr)->control_block));
#define IPCB_LOCALLY_FRAGMENTED 8
#define IPCB_REROUTED 0x10
static inline ip_cb *IPCB(skbuff *skb) { return (ip_cb *)skb->control_block; }

// The IP counters of a namespace, by /proc/net/snmp index.
enum : int {
    IPSTATS_MIB_INRECEIVES = 1,
    IPSTATS_MIB_INHDRERRORS = 2,
    IPSTATS_MIB_INNOROUTES = 4,
    IPSTATS_MIB_INADDRERRORS = 5,
    IPSTATS_MIB_INUNKNOWNPROTOS = 6,
    IPSTATS_MIB_INTRUNCATEDPKTS = 7,
    IPSTATS_MIB_INDISCARDS = 8,
    IPSTATS_MIB_INDELIVERS = 9,
    IPSTATS_MIB_OUTFORWDATAGRAMS = 10,
    IPSTATS_MIB_OUTREQUESTS = 11,
    IPSTATS_MIB_OUTDISCARDS = 12,
    IPSTATS_MIB_OUTNOROUTES = 13,
    IPSTATS_MIB_REASMTIMEOUT = 14,
    IPSTATS_MIB_REASMREQDS = 15,
    IPSTATS_MIB_REASMOKS = 16,
    IPSTATS_MIB_REASMFAILS = 17,
    IPSTATS_MIB_FRAGOKS = 18,
    IPSTATS_MIB_FRAGFAILS = 19,
    IPSTATS_MIB_FRAGCREATES = 20,
    IPSTATS_MIB_INMCASTPKTS = 21,
    IPSTATS_MIB_OUTMCASTPKTS = 22,
    IPSTATS_MIB_INBCASTPKTS = 23,
    IPSTATS_MIB_OUTBCASTPKTS = 24,
    IPSTATS_MIB_INOCTETS = 25,
    IPSTATS_MIB_OUTOCTETS = 26,
    IPSTATS_MIB_INMCASTOCTETS = 27,
    IPSTATS_MIB_OUTMCASTOCTETS = 28,
    IPSTATS_MIB_INBCASTOCTETS = 29,
    IPSTATS_MIB_OUTBCASTOCTETS = 30,
    IPSTATS_MIB_MAX = 31,
};

// A transport protocol's receive record.
struct inet_protocol_handler {
    int (*handler)(skbuff *skb); // -p: deliver again as protocol p
    void (*err_handler)(skbuff *skb, u32 info);
    int (*gso_send_check)(skbuff *skb);
    skbuff *(*gso_segment)(skbuff *skb, int features);
    skbuff **(*gro_receive)(skbuff **head, skbuff *skb);
    int (*gro_complete)(skbuff *skb);
    u32 flags;
};
#define INET_PROTO_OWN_POLICY_CHECK (1u << 31)
#define INET_PROTO_NETNS_READY (1u << 30)
#define MAX_INET_PROTOS 256

// The state of corked sends: what the pending frames share until they
// go out as one datagram.
struct inet_cork {
    u32 flags;
    u32 fragsize;
    ip_option_buf *opts;
    rt_cache_entry *route;
    u32 length; // of the pending frames
    __be32 addr;
    flow_key fl;
};

struct ipv6_sock_record;
struct ip_mc_sock_membership;

// The IPv4 part of every AF_INET socket. Its first member is the generic
// socket; the transports extend it further.
struct inet_sock {
    sock sk;
    ipv6_sock_record *pinet6; // family 10 sockets only
    __be32 peer_addr;
    __be32 bound_addr;
    __be16 peer_port;
    u16 local_port; // host order; the protocol number for raw sockets
    __be32 saddr;
    s16 unicast_ttl;
    u16 cmsg_requests;
    ip_option_buf *ip_options_set;
    __be16 source_port; // the local port as sent
    u16 ident_counter;
    u8 ip_tos;
    u8 multicast_ttl;
    u8 pmtu_mode;
    u8 report_errors : 1;
    u8 is_connection_sock : 1;
    u8 free_bind : 1;
    u8 header_included : 1;
    u8 multicast_loop : 1;
    u8 transparent_mode : 1;
    u8 multicast_all : 1;
    s32 multicast_ifindex;
    __be32 multicast_addr;
    ip_mc_sock_membership *mc_list;
    inet_cork cork;
};
static inline inet_sock *inet_sk(const sock *sk) { return (inet_sock *)sk; }

// Path-MTU modes.
enum : u8 { IP_PMTUDISC_DONT = 0, IP_PMTUDISC_WANT = 1, IP_PMTUDISC_DO = 2, IP_PMTUDISC_PROBE = 3 };

// Reassembly users.
enum : u32 {
    IP_DEFRAG_LOCAL_DELIVER = 0,
    IP_DEFRAG_CALL_RA_CHAIN = 1,
    IP_DEFRAG_CONNTRACK_IN = 2,
    IP_DEFRAG_CONNTRACK_OUT = 3,
};

// Socket options of level 0; control messages use the same numbers.
enum : int {
    IPSO_TOS = 1,
    IPSO_TTL = 2,
    IPSO_HDRINCL = 3,
    IPSO_OPTIONS = 4,
    IPSO_ROUTER_ALERT = 5,
    IPSO_RECVOPTS = 6,
    IPSO_RETOPTS = 7,
    IPSO_PKTINFO = 8,
    IPSO_PKTOPTIONS = 9,
    IPSO_MTU_DISCOVER = 10,
    IPSO_RECVERR = 11,
    IPSO_RECVTTL = 12,
    IPSO_RECVTOS = 13,
    IPSO_MTU = 14,
    IPSO_FREEBIND = 15,
    IPSO_IPSEC_POLICY = 16,
    IPSO_XFRM_POLICY = 17,
    IPSO_PASSSEC = 18,
    IPSO_TRANSPARENT = 19,
    IPSO_RECVORIGDSTADDR = 20,
    IPSO_MULTICAST_IF = 32,
    IPSO_MULTICAST_TTL = 33,
    IPSO_MULTICAST_LOOP = 34,
    IPSO_ADD_MEMBERSHIP = 35,
    IPSO_DROP_MEMBERSHIP = 36,
    IPSO_UNBLOCK_SOURCE = 37,
    IPSO_BLOCK_SOURCE = 38,
    IPSO_ADD_SOURCE_MEMBERSHIP = 39,
    IPSO_DROP_SOURCE_MEMBERSHIP = 40,
    IPSO_MSFILTER = 41,
    IPSO_GROUP_JOIN = 42,
    IPSO_GROUP_BLOCK_SOURCE = 43,
    IPSO_GROUP_UNBLOCK_SOURCE = 44,
    IPSO_GROUP_LEAVE = 45,
    IPSO_GROUP_JOIN_SOURCE = 46,
    IPSO_GROUP_LEAVE_SOURCE = 47,
    IPSO_GROUP_FILTER = 48,
    IPSO_MULTICAST_ALL = 49,
};

// The error-queue flag of a receive.
#define MSG_ERRQUEUE 0x2000
// A send that only probes the path.
#define MSG_PROBE 0x10

// An extended error report as user space reads it.
struct ip_extended_err {
    u32 ee_errno;
    u8 ee_origin;
    u8 ee_type;
    u8 ee_code;
    u8 ee_pad;
    u32 ee_info;
    u32 ee_data;
};
enum : u8 { SO_EE_ORIGIN_LOCAL = 1, SO_EE_ORIGIN_ICMP = 2 };

struct mcast_if_request {
    __be32 imr_multiaddr;
    __be32 imr_address;
    s32 imr_ifindex;
};

// What the control messages of a send ask for.
struct ip_cmsg_cookie {
    __be32 cookie_addr;
    s32 cookie_oif;
    ip_option_buf *cookie_opts;
    u8 cookie_tx_flags;
};

// A reply to a received packet: its payload and where its transport
// checksum goes.
struct ip_reply_request {
    const void *reply_payload;
    u32 reply_csum;
    int reply_csum_offset; // in 16-bit words from the transport header; <0: none
    int reply_ifindex;
    u8 reply_flags;        // bit 0: any source
};

// The priority of a TOS, for forwarding and the TOS option.
extern const u8 ip_tos2prio[16];
static inline u8 rt_tos2priority(u8 tos) { return ip_tos2prio[(tos >> 1) & 15]; }

extern "C" {
extern const inet_protocol_handler *ipv4_protocol_table[MAX_INET_PROTOS];
extern packet_handler ip_packet_type;
extern int sysctl_ip_default_ttl;

// Counters: read as the sum of the softirq and the process block.
u32 ip_mib_read(net_namespace *net, int field);

// Receive (ip_input.cpp).
int inet_add_protocol(const inet_protocol_handler *prot, unsigned char protocol);
int inet_del_protocol(const inet_protocol_handler *prot, unsigned char protocol);
int ip_receive(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev);
int ip_receive_finish(skbuff *skb);
int ip_deliver_local(skbuff *skb);
int ip_local_deliver_finish(skbuff *skb);
int ip_divert_unroutable(skbuff *skb);
int ip_router_alert_deliver(skbuff *skb);
int ip_router_alert_control(sock *sk, int on, void (*destructor)(sock *));

// Output (ip_output.cpp).
void ip_send_check(iphdr *iph);
int ip_local_out_hook(skbuff *skb);
int ip_local_out(skbuff *skb);
int dst_send(skbuff *skb);
int ip_send_routed(skbuff *skb);
int ip_send_multicast(skbuff *skb);
int ip_output_mtu_check(skbuff *skb);
int ip_finish_output2(skbuff *skb);
int ip_fragment(skbuff *skb, int (*output)(skbuff *));
void ip_copy_packet_state(skbuff *to, skbuff *from);
int ip_loopback_copy_send(skbuff *skb);
int ip_queue_xmit(skbuff *skb, int frag_ok);
int ip_build_and_send_pkt(skbuff *skb, sock *sk, __be32 saddr, __be32 daddr, ip_option_state *opt);
// The link-layer room a device's frames need in front of the IPv4 header.
unsigned ip_link_reserve(const net_device *dev);

// Corked datagrams and replies (ip_output.cpp).
typedef int (*ip_getfrag_t)(void *from, u8 *to, int offset, int len, int odd, skbuff *skb);
int ip_append_user_data(sock *sk, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
                        ip_cmsg_cookie *ipc, rt_cache_entry **rtp, unsigned flags);
// The same with ip_generic_getfrag's copy from a vector, in line.
int ip_append_user_iovec(sock *sk, iovec *iov, int length, int transhdrlen, ip_cmsg_cookie *ipc,
                         rt_cache_entry **rtp, unsigned flags);
// Page data appended to the corked datagram by reference.
int ip_append_page_data(sock *sk, page *pg, int offset, size_t size, unsigned flags);
int ip_pending_push(sock *sk);
void ip_pending_flush(sock *sk);
void ip_cork_drop(inet_sock *inet);
int ip_generic_getfrag(void *from, u8 *to, int offset, int len, int odd, skbuff *skb);
void ip_reply_send(sock *ctl, skbuff *skb, struct ip_reply_request *arg, unsigned len);

// Reassembly (ip_fragment.cpp).
int ip_defrag(skbuff *skb, u32 user);
int ip_frag_queue_count(net_namespace *net);
int ip_frag_memory(net_namespace *net);

// Options (ip_options.cpp).
int ip_options_parse(net_namespace *net, ip_option_state *opt, skbuff *skb);
int ip_options_source_route_in(skbuff *skb);
void ip_options_forward(skbuff *skb);
void ip_options_write(skbuff *skb, ip_option_state *opt, __be32 daddr, rt_cache_entry *rt, int is_frag);
int ip_options_reply(ip_option_state *dopt, skbuff *skb);
void ip_options_restore(ip_option_state *opt);
void ip_options_strip_for_fragments(skbuff *skb);
ip_option_buf *ip_options_alloc(int length);
int ip_options_install(net_namespace *net, ip_option_buf **slot, ip_option_buf *opt, int length);
int ip_options_set_from_kernel(net_namespace *net, ip_option_buf **slot, const u8 *data, int length);
int ip_options_set_from_user(net_namespace *net, ip_option_buf **slot, const u8 *data, int length);

// Socket options, control messages and error reports (ip_sockglue.cpp).
int ip_setsockopt(sock *sk, int level, int optname, char *optval, unsigned optlen);
int ip_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen);
int ip_control_message_parse(net_namespace *net, msghdr *msg, ip_cmsg_cookie *ipc);
void ip_cmsg_recv(msghdr *msg, skbuff *skb);
void ip_report_local_error(sock *sk, int err, __be32 daddr, __be16 port, u32 info);
void ip_report_icmp_error(sock *sk, skbuff *skb, int err, __be16 port, u32 info, u8 *payload);
int ip_error_queue_receive(sock *sk, msghdr *msg, int len);

// Forwarding (ip_forward.cpp).
int ip_forward(skbuff *skb);
int ip_forward_done(skbuff *skb);
}

// The counter block of the calling context: softirq or process.
static inline u32 *ip_mib(net_namespace *net) { return net->ipv4_ip_mib[in_softirq() ? 0 : 1]; }
// The softirq block, for the receive path and its continuations, which run
// with bottom halves off (a queued packet's reinjection too).
static inline u32 *ip_mib_bh(net_namespace *net) { return net->ipv4_ip_mib[0]; }
// A hook point of the IPv4 family: the continuation at once while nothing
// is registered there.
static __always_inline int ip_hook(unsigned hook, skbuff *skb, net_device *in, net_device *out,
                                   int (*okfn)(skbuff *)) {
    if (list_empty(&nf_hooks[AF_INET][hook]))
        return okfn(skb);
    int ret = nf_hook_walk_every(hook, skb, in, out, okfn, nf_hook_head(AF_INET, hook));
    return ret == 1 ? okfn(skb) : ret;
}

static inline void IP_INC_STATS(net_namespace *net, int field) { ip_mib(net)[field]++; }
static inline void IP_ADD_STATS(net_namespace *net, int field, u32 n) { ip_mib(net)[field] += n; }
static inline void IP_INC_STATS_BH(net_namespace *net, int field) { ip_mib_bh(net)[field]++; }
