// TCP: the segment header, the connection record and its per-segment
// control block, the pending-connection and TIME-WAIT records, the
// congestion-control operations and their registry (net/ipv4/tcp_cong.cpp),
// segment transmission (net/ipv4/tcp_output.cpp), the sender's services of
// the input path with receive processing (net/ipv4/tcp_input.cpp), the timers
// (net/ipv4/tcp_timer.cpp) and the socket-wide state (net/ipv4/tcp.cpp).
#pragma once

#include <net/inet_connection_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/netdevice.h>
#include <net/skbuff.h>
#include <net/sock.h>
#include <xumel/jiffies.h>
#include <xumel/list.h>
#include <xumel/sysctl.h>
#include <xumel/types.h>

// Holds what the TCP sources share: the wire header, the record of each kind of socket and the
// small helpers that work on them. A generic sock pointer is cast to the larger TCP record that
// starts with it, so each accessor is right only for a socket of its own kind. Outgoing segments
// wait on the socket's tx_queue, where send_head splits those already sent from those still to go,
// and the counters in tcp_sock say how many are in the network. Sequence numbers and time stamps
// wrap, so they are compared by difference. The inline queue helpers take no lock themselves;
// their callers have to keep others off the queue.
struct module;

#define IPPROTO_TCP 6

// The segment header; the data offset is the high nibble of doff_res.
struct tcphdr {
    // The __be fields are in network byte order and must be converted before any arithmetic or
    // comparison by size.
    __be16 source;
    __be16 dest;
    __be32 seq;
    __be32 ack_seq;
    u8 doff_res;
    u8 flags;
    __be16 window;
    u16 check;
    __be16 urg_ptr;
};
// The struct is laid straight over packet bytes, so padding or a resized field would shift
// everything behind it.
static_assert(sizeof(tcphdr) == 20);
// Right only once the buffer's transport header offset has been set to the TCP header.
static inline tcphdr *tcp_hdr(const skbuff *skb) { return (tcphdr *)skb_transport_header(skb); }
// The nibble counts 32-bit words: 0x50 gives 5 * 4 = 20 bytes, a header without options, and 0xF0
// gives 60, which leaves the 40 bytes of MAX_TCP_OPTION_SPACE. A nibble below 5 yields less than
// the fixed header, so a received value needs a range check before it is used as a length.
static inline unsigned tcp_hdr_bytes(const tcphdr *th) { return (th->doff_res >> 4) * 4u; }

// Header flags, as in the header's flag byte and the control block's.
enum : u8 {
    TCPHDR_FIN = 0x01,
    TCPHDR_SYN = 0x02,
    TCPHDR_RST = 0x04,
    TCPHDR_PSH = 0x08,
    TCPHDR_ACK = 0x10,
    TCPHDR_URG = 0x20,
    TCPHDR_ECE = 0x40,
    TCPHDR_CWR = 0x80,
};

// States beyond the ones the generic layers name.
enum : u8 { TCP_FIN_WAIT2 = 5, TCP_TIME_WAIT = 6 };
// Turns a state into one bit so that a set of states is tested with a single mask; TCP_FIN_WAIT2,
// 5, becomes 0x20.
#define TCPF_STATE(s) (1u << (s))

// Congestion-avoidance states.
enum : u8 { TCP_CA_Open = 0, TCP_CA_Disorder = 1, TCP_CA_CWR = 2, TCP_CA_Recovery = 3, TCP_CA_Loss = 4 };

// nonagle bits.
enum : u8 { TCP_NAGLE_OFF = 1, TCP_NAGLE_CORK = 2, TCP_NAGLE_PUSH = 4 };

// ecn_flags.
enum : u8 { TCP_ECN_OK = 1, TCP_ECN_QUEUE_CWR = 2, TCP_ECN_DEMAND_CWR = 4 };

// Events signalled to a congestion-control algorithm.
enum : int {
    CA_EVENT_TX_START = 0,
    CA_EVENT_CWND_RESTART = 1,
    CA_EVENT_COMPLETE_CWR = 2,
    CA_EVENT_FRTO = 3,
    CA_EVENT_LOSS = 4,
    CA_EVENT_FAST_ACK = 5,
    CA_EVENT_SLOW_ACK = 6,
};

// The option bits of a segment's option set.
enum : u8 { OPTION_SACK_ADVERTISE = 1, OPTION_TS = 2, OPTION_WSCALE = 8 };

// Option kinds and lengths.
enum : u8 {
    TCPOPT_NOP = 1,
    TCPOPT_MSS = 2,
    TCPOPT_WINDOW = 3,
    TCPOPT_SACK_PERM = 4,
    TCPOPT_SACK = 5,
    TCPOPT_TIMESTAMP = 8,
};
#define TCPOLEN_MSS_ALIGNED 4
// The aligned lengths are padded to multiples of four, since the header length can only express
// whole words: the timestamp option itself takes 10 bytes, and two more fill it up to 12.
#define TCPOLEN_TSTAMP_ALIGNED 12
#define TCPOLEN_WSCALE_ALIGNED 4
#define TCPOLEN_SACKPERM_ALIGNED 4
#define TCPOLEN_SACK_BASE_ALIGNED 4
// Blocks compete with the other options for 40 bytes: four need 4 + 4 * 8 = 36 and fit alone, but
// next to timestamps only three do, as 12 + 4 + 3 * 8 = 40.
#define TCPOLEN_SACK_PERBLOCK 8
#define MAX_TCP_OPTION_SPACE 40
#define MAX_TCP_HEADER 160
// With a 16-bit window field, a shift of 14 keeps the largest window just under 2^30, well within
// the half range that before() can tell apart.
#define TCP_MAX_WSCALE 14
#define TCP_MIN_MSS 48
#define TCP_MSS_DEFAULT 536
// In jiffies, like the other times built from HZ: two minutes here, and a twenty-fifth of a
// second, 40 ms, for the next one.
#define TCP_RTO_MAX (120 * HZ)
#define TCP_ATO_MIN (HZ / 25)
// The largest positive 32-bit signed value, used to mean that no threshold has been set yet;
// tcp_in_initial_slowstart tests for it.
#define TCP_INFINITE_SSTHRESH 0x7fffffff
#define TCP_NUM_SACKS 4

// urg_data: the urgent byte in the low bits.
enum : u16 { TCP_URG_VALID = 0x100, TCP_URG_NOTYET = 0x200, TCP_URG_READ = 0x400 };

// The options of one outgoing segment, built on the stack.
struct tcp_out_options {
    u8 options;
    u8 ws;
    u8 num_sack_blocks;
    u16 mss;
    u32 tsval;
    u32 tsecr;
};

struct tcp_sack_block {
    // The block covers start_seq up to, but not including, end_seq, as in the SACK option.
    u32 start_seq;
    u32 end_seq;
};

// The per-segment control block: after the IPv4 area.
struct tcp_segment_cb {
    // Reserved so that IPv4's own control data survives while TCP fills in the fields behind it.
    // The asserts below tie the 24 bytes to ip_cb: if that grows past them, the build stops before
    // the two can overlap.
    u8 ip_area[24];
    u32 seq;
    u32 end_seq;
    u32 when;
    u8 flags;
    u8 sacked;
    u32 ack_seq;
};
static_assert(offsetof(tcp_segment_cb, seq) == 24);
static_assert(sizeof(ip_cb) <= 24);
static_assert(sizeof(tcp_segment_cb) <= sizeof(((skbuff *)nullptr)->control_block));
// Takes a const buffer yet returns a writable block, so constness of the buffer does not protect
// these fields.
static inline tcp_segment_cb *TCP_SKB_CB(const skbuff *skb) { return (tcp_segment_cb *)skb->control_block; }

// sacked bits.
enum : u8 { TCPCB_SACKED_ACKED = 0x01, TCPCB_SACKED_RETRANS = 0x02, TCPCB_LOST = 0x04, TCPCB_EVER_RETRANS = 0x80 };

// The options received from the peer.
struct tcp_rx_options {
    u32 ts_recent_stamp; // seconds
    u32 ts_recent;
    u32 rcv_tsval;
    u32 rcv_tsecr;
    // The seven bit fields add up to exactly 16 bits and share one u16. Four bits for a window
    // shift hold up to 15, enough for TCP_MAX_WSCALE.
    u16 saw_tstamp : 1;
    u16 tstamp_ok : 1;
    u16 dsack : 1;
    u16 wscale_ok : 1;
    u16 sack_ok : 4;
    u16 snd_wscale : 4;
    u16 rcv_wscale : 4;
    u8 num_sacks;
    u16 user_mss;
    u16 mss_clamp;
};
// Forgets what the peer agreed to: timestamps, SACK and window scaling. With wscale_ok gone,
// snd_wscale must be 0 too, or the peer's windows would still be shifted. Other fields, among them
// rcv_wscale, ts_recent and the MSS values, keep their contents.
static inline void tcp_clear_options(tcp_rx_options *rx) {
    rx->tstamp_ok = rx->sack_ok = 0;
    rx->wscale_ok = rx->snd_wscale = 0;
}

// The connection record: the connection socket, then TCP's own part.
struct tcp_sock {
    // Has to stay the first member, because tcp_sk turns a sock pointer into this record by a
    // plain cast.
    inet_csk csk;
    u16 tcp_header_len;
    u16 xmit_size_goal;
    // Zero means the receive fast path is off, which is the value tcp_fast_path_off stores.
    u32 pred_flags;

    u32 rcv_nxt;
    u32 copied_seq;
    // Together with rcv_wnd this fixes the right edge of the window last offered;
    // tcp_receive_window subtracts rcv_nxt from that edge.
    u32 rcv_wup;
    u32 snd_nxt;
    // The oldest sequence not yet acknowledged, and the base from which tcp_wnd_end finds the
    // limit of the peer's window.
    u32 snd_una;
    u32 snd_sml;
    u32 rcv_tstamp;
    u32 lsndtime;

    struct {
        skb_queue prequeue;
        void *task;
        void *iov;
        u32 memory;
        u32 len;
    } ucopy;

    u32 snd_wl1;
    u32 snd_wnd;
    u32 max_window;
    u32 mss_cache;
    u32 window_clamp;
    u32 rcv_ssthresh;
    u32 frto_highmark;
    u16 advmss;
    u8 frto_counter;
    u8 nonagle;

    u32 srtt;
    u32 mdev;
    u32 mdev_max;
    u32 rttvar;
    u32 rtt_seq;
    // tcp_packets_in_flight combines this with retrans_out, lost_out and sacked_out, so the four
    // must be updated in the same unit and kept in step.
    u32 packets_out;
    u32 retrans_out;

    u16 urg_data;
    u8 ecn_flags;
    u8 reordering;
    // Equal to snd_una while nothing urgent is outstanding. Code that advances snd_una has to
    // carry this along in that case, or tcp_urg_mode would start to report urgent data.
    u32 snd_up;
    u8 keepalive_probes;

    tcp_rx_options rx_opt;

    u32 snd_ssthresh;
    u32 snd_cwnd;
    u32 snd_cwnd_cnt;
    u32 snd_cwnd_clamp;
    u32 snd_cwnd_used;
    u32 snd_cwnd_stamp;

    u32 rcv_wnd;
    u32 write_seq;
    u32 pushed_seq;
    u32 lost_out;
    u32 sacked_out;
    u32 fackets_out;
    u32 tso_deferred;
    u32 bytes_acked;

    // These hints point at buffers they do not keep alive by themselves. tcp_unlink_write_queue
    // and tcp_write_queue_purge leave them and highest_sack as they are, so code that removes a
    // buffer must see to it that none of them is followed to it later.
    skbuff *lost_skb_hint;
    skbuff *scoreboard_skb_hint;
    skbuff *retransmit_skb_hint;

    skb_queue out_of_order_queue;

    tcp_sack_block duplicate_sack[1];
    tcp_sack_block selective_acks[TCP_NUM_SACKS];
    tcp_sack_block recv_sack_cache[TCP_NUM_SACKS];
    skbuff *highest_sack;
    int lost_cnt_hint;
    u32 retransmit_high;
    u32 lost_retrans_low;

    u32 prior_ssthresh;
    u32 high_seq;
    u32 retrans_stamp;
    u32 undo_marker;
    int undo_retrans;
    u32 total_retrans;

    u32 urg_seq;
    unsigned keepalive_time;
    unsigned keepalive_intvl;
    int linger2;

    struct {
        u32 rtt;
        u32 seq;
        u32 time;
    } rcv_rtt_est;
    struct {
        int space;
        u32 seq;
        u32 time;
    } rcvq_space;

    struct {
        u32 probe_seq_start;
        u32 probe_seq_end;
    } mtu_probe;
};
static inline tcp_sock *tcp_sk(const sock *sk) { return (tcp_sock *)sk; }

// A pending connection: the inet request, what was agreed, then the
// initial sequences.
struct tcp_request {
    // Must remain first for the cast in tcp_rsk.
    inet_request_sock req;
    u16 mss;
    u8 cookie_ts;
    u32 window_clamp;
    u32 rcv_wnd;
    u32 ts_recent;
    u32 rcv_isn;
    u32 snt_isn;
};
static inline tcp_request *tcp_rsk(const request_sock *req) { return (tcp_request *)req; }

// A TIME-WAIT socket: the inet record, then what TCP answers with.
struct tcp_timewait {
    // Must remain first for the cast in tcp_twsk. Such a socket has none of the fields of
    // tcp_sock, so tcp_sk must not be used on it.
    inet_twsk tw;
    u32 tw_rcv_nxt;
    u32 tw_snd_nxt;
    u32 tw_rcv_wnd;
    u32 tw_ts_recent;
    long tw_ts_recent_stamp;
};
static inline tcp_timewait *tcp_twsk(const sock *sk) { return (tcp_timewait *)sk; }

// A congestion-control algorithm.
struct tcp_cong_ops {
    list_head list;
    u32 flags;
    void (*init)(sock *sk);
    void (*release)(sock *sk);
    u32 (*ssthresh)(sock *sk);
    u32 (*min_cwnd)(const sock *sk);
    void (*cong_avoid)(sock *sk, u32 ack, u32 in_flight);
    void (*set_state)(sock *sk, u8 new_state);
    // May be null; tcp_ca_event checks before calling it.
    void (*cwnd_event)(sock *sk, int ev);
    u32 (*undo_cwnd)(sock *sk);
    void (*pkts_acked)(sock *sk, u32 num_acked, s32 rtt_us);
    void (*get_info)(sock *sk, u32 ext, skbuff *skb);
    // The same 16 bytes as TCP_CA_NAME_MAX, so the two have to change together.
    char name[16];
    module *owner;
};
// flags.
enum : u32 { TCP_CONG_NON_RESTRICTED = 1, TCP_CONG_RTT_STAMP = 2 };
#define TCP_CA_NAME_MAX 16
// Room for sixteen names of full length, 256 bytes.
#define TCP_CA_BUF_MAX (TCP_CA_NAME_MAX * 16)

// Sequence numbers compare modulo 2^32.
static inline bool before(u32 a, u32 b) { return (s32)(a - b) < 0; }
// Holds across the wrap: after(0x10, 0xfffffff0) computes 0xfffffff0 - 0x10 = 0xffffffe0, which is
// -32 as signed, hence true. The answer is meaningful only while the two numbers lie less than
// 2^31 apart. Equal numbers are neither before nor after each other.
static inline bool after(u32 a, u32 b) { return before(b, a); }
// Both ends count as inside, and the unsigned offsets from lo make a wrapped range work: with lo
// 0xfffffffe and hi 0x10 the range is 18 long, so seq 5 at offset 7 is inside and seq 0x20 at
// offset 34 is not.
static inline bool between(u32 seq, u32 lo, u32 hi) { return hi - lo >= seq - lo; }

// Keeps the low 32 bits of jiffies and therefore wraps; take differences or use before() rather
// than comparing two stamps directly.
static inline u32 tcp_time_stamp() { return (u32)jiffies; }

extern "C" {
// Settings (the net/ipv4 entries read them).
extern int sysctl_tcp_timestamps, sysctl_tcp_window_scaling, sysctl_tcp_sack;
extern int sysctl_tcp_workaround_signed_windows, sysctl_tcp_adv_win_scale;
extern int sysctl_tcp_mtu_probing, sysctl_tcp_base_mss, sysctl_tcp_slow_start_after_idle;
extern int sysctl_tcp_tso_win_divisor, sysctl_tcp_abc, sysctl_tcp_max_ssthresh;
extern int sysctl_tcp_reordering;
extern int sysctl_tcp_mem[3], sysctl_tcp_wmem[3], sysctl_tcp_rmem[3];
extern inet_hash_tables tcp_hashinfo;
extern int sysctl_tcp_max_orphans;
extern atomic_t tcp_orphan_count;
extern atomic_t tcp_memory_allocated;
extern s64 tcp_sockets_allocated;
extern int tcp_memory_pressure;
extern const inet_csk_af_ops ipv4_specific;

// The congestion registry (tcp_cong.cpp).
extern tcp_cong_ops tcp_init_congestion_ops;
extern tcp_cong_ops tcp_reno_ops;
int tcp_register_congestion_control(tcp_cong_ops *ops);
void tcp_unregister_congestion_control(tcp_cong_ops *ops);
tcp_cong_ops *tcp_cong_lookup(const char *name);
int tcp_cong_default_set(const char *name);
void tcp_cong_default_get(char *name);
int tcp_cong_allowed_set(char *list);
void tcp_cong_allowed_list(char *buf, size_t size);
void tcp_cong_available_list(char *buf, size_t size);
void tcp_cong_socket_init(sock *sk);
void tcp_cong_socket_release(sock *sk);
int tcp_cong_socket_select(sock *sk, const char *name);
int tcp_is_cwnd_limited(const sock *sk, u32 in_flight);
void tcp_slow_start(sock *sk);
void tcp_cong_avoid_ai(sock *sk, u32 w);
void tcp_reno_cong_avoid(sock *sk, u32 ack, u32 in_flight);
u32 tcp_reno_ssthresh(sock *sk);
u32 tcp_reno_min_cwnd(const sock *sk);
int proc_tcp_congestion_control(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_tcp_available_congestion_control(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                          loff_t *ppos);
int proc_tcp_allowed_congestion_control(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                        loff_t *ppos);

// Transmission (tcp_output.cpp).
void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
                               u8 *rcv_wscale);
int tcp_mss_for_mtu(sock *sk, int pmtu);
int tcp_mtu_for_mss(sock *sk, int mss);
void tcp_mtup_init(sock *sk);
unsigned tcp_sync_mss(sock *sk, u32 pmtu);
unsigned tcp_mss_now(sock *sk);
u32 tcp_window_offer(sock *sk);
int tcp_segment_xmit(sock *sk, skbuff *skb, int clone_it, gfp_t gfp);
int tcp_send_pending(sock *sk, unsigned mss_now, int nonagle, int push_one, gfp_t gfp);
void tcp_push_pending(sock *sk, unsigned cur_mss, int nonagle);
void tcp_send_one(sock *sk, unsigned mss_now);
void tcp_fin_queue(sock *sk);
int tcp_head_sendable(sock *sk);
void tcp_new_data_sent(sock *sk, skbuff *skb);
void tcp_segment_tso_count_set(sock *sk, skbuff *skb, unsigned mss_now);
int tcp_segment_tso_count_get(sock *sk, skbuff *skb, unsigned mss_now);
int tcp_segment_split(sock *sk, skbuff *skb, u32 len, unsigned mss_now);
int tcp_segment_trim_front(sock *sk, skbuff *skb, u32 len);
void tcp_counts_adjust(sock *sk, skbuff *skb, int decr);
unsigned tcp_data_options_size(sock *sk, skbuff *skb, tcp_out_options *opts);
void tcp_write_options(__be32 *ptr, tcp_sock *tp, const tcp_out_options *opts);
int tcp_connect(sock *sk);
void tcp_reset_active_send(sock *sk, gfp_t priority);
extern int sysctl_tcp_retrans_collapse;
skbuff *tcp_make_synack(sock *sk, dst *d, request_sock *req);

// The sender's services of the input path, option parsing (tcp_input.cpp).
extern int sysctl_tcp_ecn;
void tcp_parse_options(skbuff *skb, tcp_rx_options *opt_rx, int estab);
void tcp_initialize_rcv_mss(sock *sk);
u32 tcp_route_initial_cwnd(const sock *sk, const dst *d);
// Receive processing, ACKs and the receive queues (tcp_input.cpp).
extern int sysctl_tcp_stdurg, sysctl_tcp_fack, sysctl_tcp_dsack, sysctl_tcp_app_win;
extern int sysctl_tcp_moderate_rcvbuf;
int tcp_rcv_established(sock *sk, skbuff *skb, const tcphdr *th, unsigned len);
int tcp_rcv_state_process(sock *sk, skbuff *skb, const tcphdr *th, unsigned len);
void tcp_fin(skbuff *skb, sock *sk, const tcphdr *th);
int tcp_check_incoming(sock *sk, skbuff *skb, const tcphdr *th, int syn_inerr);
void tcp_urgent_check(sock *sk, skbuff *skb, const tcphdr *th);
void tcp_ack_now_or_delay(sock *sk, int ofo_possible);
void tcp_quickack_on(sock *sk);
void tcp_ack_duplicate(sock *sk, skbuff *skb);
void tcp_on_reset(sock *sk);
int tcp_process_ack(sock *sk, skbuff *skb, int flag);
void tcp_rtt_sample(sock *sk, u32 m);
void tcp_queue_segment_data(sock *sk, skbuff *skb);
void tcp_on_data_arrival(sock *sk, skbuff *skb);
void tcp_dsack_note(sock *sk, u32 seq, u32 end_seq);
int tcp_reclaim_rcv_memory(sock *sk);
void tcp_compact_range(sock *sk, skb_queue *list, skbuff *head, skbuff *tail, u32 start, u32 end);
int tcp_drop_ofo_queue(sock *sk);
void tcp_size_buffers_at_open(sock *sk);

// The SACK scoreboard and loss recovery (tcp_sack.cpp, tcp_recovery.cpp).
extern int sysctl_tcp_frto, sysctl_tcp_frto_response;
void tcp_simple_retransmit(sock *sk);

// Over IPv4 (tcp_ipv4.cpp).
extern proto tcp_prot;
extern request_sock_handlers tcp_request_ops;
extern timewait_sock_handlers tcp_timewait_ops;
extern int sysctl_tcp_tw_reuse;
void tcp_v4_send_check(sock *sk, int len, skbuff *skb);
int tcp_v4_do_rcv(sock *sk, skbuff *skb);
int tcp_v4_conn_request(sock *sk, skbuff *skb);
int tcp_v4_synack_xmit(sock *sk, request_sock *req, dst *d);
int tcp_v4_synack_retransmit(sock *sk, request_sock *req);
void tcp_v4_request_ack(skbuff *skb, request_sock *req);
void tcp_v4_reply_rst(sock *sk, skbuff *skb);
void tcp_v4_request_free_options(request_sock *req);
sock *tcp_v4_syn_recv_sock(sock *sk, skbuff *skb, request_sock *req, dst *d);
int tcp_v4_remember_stamp(sock *sk);
int tcp_v4_tw_peer_stamp(inet_twsk *tw);
int tcp_twsk_unique(sock *sk, inet_twsk *tw, void *twp);
int tcp_v4_sock_setup(sock *sk);
int tcp_v4_connect(sock *sk, sockaddr *uaddr, int addr_len);
void tcp_v4_start(void);
// The receive path and the replies sent without a full socket.
extern const inet_protocol_handler tcp_protocol;
extern int sysctl_tcp_low_latency;
int tcp_v4_receive(skbuff *skb);
void tcp_v4_icmp_error(skbuff *skb, u32 info);
void tcp_v4_reply_ack(skbuff *skb, u32 seq, u32 ack, u32 win, u32 ts, int oif, u8 flags);
int tcp_v4_gso_checksum_prepare(skbuff *skb);
skbuff **tcp4_gro_receive(skbuff **head, skbuff *skb);
int tcp4_gro_complete(skbuff *skb);

// TIME-WAIT sockets and children (tcp_minisocks.cpp).
extern inet_twdr tcp_death_row;
extern int sysctl_tcp_syncookies;
sock *tcp_create_openreq_child(sock *sk, request_sock *req, skbuff *skb);
void tcp_enter_time_wait(sock *sk, int state, int timeo);
// Answers of tcp_timewait_state_process.
enum : int { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3 };
extern int sysctl_tcp_rfc1337, sysctl_tcp_abort_on_overflow, sysctl_tcp_fack;
extern int sysctl_tcp_keepalive_time;
int tcp_timewait_state_process(inet_twsk *tw, skbuff *skb, const tcphdr *th);
sock *tcp_check_req(sock *sk, skbuff *skb, request_sock *req, request_sock **prev);
int tcp_child_process(sock *parent, sock *child, skbuff *skb);
void tcp_syn_table_unlink(sock *sk, request_sock *req, request_sock **prev);
void tcp_twsk_destructor(inet_twsk *tw);
void tcp_v4_destroy_sock(sock *sk);

// Socket-wide state (tcp.cpp).
skbuff *tcp_segment_alloc(sock *sk, int size, gfp_t gfp);
void tcp_enter_memory_pressure(sock *sk);
void tcp_set_state(sock *sk, int state);
void tcp_done(sock *sk);
unsigned tcp_poll(file *f, socket *sock, poll_wait_table *pt);
int tcp_ioctl(sock *sk, int cmd, unsigned long arg);
void tcp_shutdown(sock *sk, int how);
void tcp_close(sock *sk, long timeout);
int tcp_disconnect(sock *sk, int flags);
extern int sysctl_tcp_fin_timeout;
void tcp_start(void);

// The calls that move data and the options (tcp.cpp).
struct tcp_info;
struct pipe_info;
struct tcp_read_desc;
typedef int (*tcp_read_actor)(tcp_read_desc *desc, skbuff *skb, u32 offset, size_t len);
// Some of these settings are declared earlier in this header as well. That is legal while the
// types agree, so a change of type has to be made at each declaration.
extern int sysctl_tcp_low_latency, sysctl_tcp_keepalive_time, sysctl_tcp_keepalive_intvl;
extern int sysctl_tcp_keepalive_probes, sysctl_tcp_syn_retries;
unsigned tcp_mss_and_size_goal(sock *sk, int *size_goal, int flags);
skbuff *tcp_alloc_send_buffer(sock *sk, int size, gfp_t gfp);
int tcp_sendmsg(kiocb *iocb, socket *sock, msghdr *msg, size_t size);
ssize_t tcp_sendpage(socket *sock, page *pg, int offset, size_t size, int flags);
ssize_t tcp_sendpages(sock *sk, page **pages, int offset, size_t size, int flags);
int tcp_recvmsg(kiocb *iocb, sock *sk, msghdr *msg, size_t size, int nonblock, int flags, int *addr_len);
int tcp_read_sock(sock *sk, tcp_read_desc *desc, tcp_read_actor recv_actor);
ssize_t tcp_splice_read(socket *sock, loff_t *ppos, pipe_info *pipe, size_t len, unsigned flags);
void tcp_ack_after_read(sock *sk, int copied);
void tcp_drain_prequeue(sock *sk);
int tcp_setsockopt(sock *sk, int level, int optname, char *optval, unsigned optlen);
int tcp_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen);
void tcp_get_info(sock *sk, tcp_info *info);
// From the senders and the receive queueing.
void tcp_ack_now(sock *sk);
void tcp_autotune_rcvbuf(sock *sk);
void tcp_fast_path_check(sock *sk);

// Timers (tcp_timer.cpp).
extern int sysctl_tcp_retries1, sysctl_tcp_retries2, sysctl_tcp_orphan_retries;
void tcp_init_xmit_timers(sock *sk);
void tcp_keepalive_toggle(sock *sk, int on);
void tcp_retransmit_expired(sock *sk);

// Route metrics (tcp_metrics.cpp).
extern int sysctl_tcp_nometrics_save;
void tcp_metrics_load(sock *sk);
void tcp_metrics_store(sock *sk);

// Segmentation offload and receive merging (tcp_offload.cpp).
skbuff *tcp_tso_segment(skbuff *skb, u32 features);
skbuff **tcp_gro_receive(skbuff **head, skbuff *skb);
int tcp_gro_complete(skbuff *skb);
}

// An in-kernel reader of the receive queue: bytes it still wants and its
// own state.
struct tcp_read_desc {
    // A size_t, so it cannot go negative: an actor may subtract no more than is left here.
    size_t count;
    void *data;
};

// The connection's state as TCP_INFO gives it (104 bytes).
struct tcp_info {
    u8 tcpi_state, tcpi_ca_state, tcpi_retransmits, tcpi_probes;
    u8 tcpi_backoff, tcpi_options, tcpi_wscale, tcpi_pad;
    u32 tcpi_rto, tcpi_ato, tcpi_snd_mss, tcpi_rcv_mss;
    u32 tcpi_unacked, tcpi_sacked, tcpi_lost, tcpi_retrans, tcpi_fackets;
    u32 tcpi_last_data_sent, tcpi_last_ack_sent, tcpi_last_data_recv, tcpi_last_ack_recv;
    u32 tcpi_pmtu, tcpi_rcv_ssthresh, tcpi_rtt, tcpi_rttvar, tcpi_snd_ssthresh, tcpi_snd_cwnd;
    u32 tcpi_advmss, tcpi_reordering, tcpi_rcv_rtt, tcpi_rcv_space, tcpi_total_retrans;
};
// Eight single bytes, with tcpi_pad as the eighth, and 24 words of four bytes make 8 + 96 = 104.
// User programs read this layout through TCP_INFO, so fields must not be moved or resized; the
// assert catches a change of size but not a swap.
static_assert(sizeof(tcp_info) == 104);

static inline inet_csk *tcp_csk(const sock *sk) { return inet_csk_of(sk); }

// The route segments what the socket sends.
static inline bool tcp_sk_can_gso(const sock *sk) {
    // Moves the socket's segmentation type up to the bit position that the feature flags use, so
    // it can be compared with the route's capabilities.
    u32 f = sk->seg_type_needed << NETIF_F_GSO_SHIFT;
    // Each needed bit has to be present in route_caps, not just one of them. A socket that names
    // no segmentation type gives f = 0 and the answer false, where the mask test alone would say
    // true.
    return f && (sk->route_caps & f) == f;
}

// Estimates how many segments are still in the network: those sent, less those that arrived or are
// taken for lost, plus retransmissions. With 10 out, 3 sacked, 2 lost and 1 retransmitted it gives
// 10 - 5 + 1 = 6. The arithmetic is unsigned, so counters out of step would show up as a huge
// number rather than a negative one.
static inline u32 tcp_packets_in_flight(const tcp_sock *tp) {
    return tp->packets_out - (tp->sacked_out + tp->lost_out) + tp->retrans_out;
}
static inline u32 tcp_current_ssthresh(const sock *sk) {
    const tcp_sock *tp = tcp_sk(sk);
    // While CWR or Recovery is in progress the threshold is returned as it stands; in other states
    // it is raised to at least three quarters of the current window.
    if ((1u << tcp_csk(sk)->ca_state) & ((1u << TCP_CA_CWR) | (1u << TCP_CA_Recovery)))
        return tp->snd_ssthresh;
    // Two shifts avoid a multiplication but round down separately: a window of 10 gives 5 + 2 = 7,
    // so a threshold of 4 is reported as 7, and a window of 3 gives 1 + 0 = 1.
    u32 three_quarters = (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2);
    return tp->snd_ssthresh > three_quarters ? tp->snd_ssthresh : three_quarters;
}
static inline bool tcp_in_initial_slowstart(const tcp_sock *tp) {
    return tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH;
}
// The receive window left of the last offer.
static inline u32 tcp_receive_window(const tcp_sock *tp) {
    // Signed, because data may have been accepted beyond the offer. With rcv_wup 1000 and rcv_wnd
    // 500, an rcv_nxt of 1200 leaves 300, while 1600 gives -100, reported as 0. An unsigned result
    // would look like an enormous window.
    s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
    return win < 0 ? 0 : (u32)win;
}
// The first sequence past what the peer allows. The sum may wrap, so test against it with before()
// or after().
static inline u32 tcp_wnd_end(const tcp_sock *tp) { return tp->snd_una + tp->snd_wnd; }
static inline int tcp_skb_pcount(const skbuff *skb) { return skb_shinfo(skb)->seg_count; }
static inline int tcp_skb_mss(const skbuff *skb) { return skb_shinfo(skb)->seg_size; }
static inline bool tcp_urg_mode(const tcp_sock *tp) { return tp->snd_up != tp->snd_una; }
// Reads the socket's ca_ops without a null check, so an algorithm has to be attached before an
// event is signalled.
static inline void tcp_ca_event(sock *sk, int ev) {
    const tcp_cong_ops *ops = tcp_csk(sk)->ca_ops;
    if (ops->cwnd_event)
        ops->cwnd_event(sk, ev);
}
// The space a receive buffer of b bytes gives the window.
static inline int tcp_win_from_space(int space) {
    // A positive scale holds back a fraction for overhead, a scale of zero or less hands out only
    // a fraction: 8000 bytes give 8000 - 2000 = 6000 at scale 2, 2000 at scale -2 and the full
    // 8000 at 0. The magnitude must stay below the width of an int for the shift to be defined.
    return sysctl_tcp_adv_win_scale <= 0 ? space >> (-sysctl_tcp_adv_win_scale)
                                         : space - (space >> sysctl_tcp_adv_win_scale);
}
// Goes negative when more is charged than the limit allows: a limit of 4000 with 5000 charged
// gives -1000, or -750 at scale 2. Callers must be ready for that and not store it unsigned.
static inline int tcp_space(const sock *sk) {
    return tcp_win_from_space(sk->rcvbuf_limit - atomic_read(&sk->rmem_charged));
}
// What tcp_space would give with nothing charged.
static inline int tcp_full_space(const sock *sk) { return tcp_win_from_space(sk->rcvbuf_limit); }
static inline void tcp_fast_path_off(tcp_sock *tp) { tp->pred_flags = 0; }
// Uses up the allowance of immediate ACKs by the number of segments just acknowledged. With quick
// at 3, two segments leave 1, and two more end the mode. Nothing happens when quick is already 0,
// so ato is reset only at the moment the allowance runs out.
static inline void tcp_dec_quickack_mode(sock *sk, unsigned pkts) {
    inet_csk *icsk = tcp_csk(sk);
    if (icsk->ack.quick) {
        // Compared before subtracting, so the allowance stops at 0 instead of wrapping to a large
        // value.
        if (pkts >= icsk->ack.quick) {
            icsk->ack.quick = 0;
            // Leaving quick mode starts delayed ACKs again from the shortest delay.
            icsk->ack.ato = TCP_ATO_MIN;
        } else {
            icsk->ack.quick -= pkts;
        }
    }
}
// Limits from above only; a timeout that is too short passes through unchanged.
static inline unsigned tcp_bound_rto(unsigned rto) { return rto > TCP_RTO_MAX ? TCP_RTO_MAX : rto; }

// The write queue and its send head.
static inline skbuff *tcp_write_queue_head(const sock *sk) { return skb_peek(&sk->tx_queue); }
// Null when the queue is empty.
static inline skbuff *tcp_write_queue_tail(const sock *sk) { return skb_peek_tail(&sk->tx_queue); }
// The first segment not yet sent, or null when everything queued has gone out, which does not mean
// that the queue is empty: sent segments may still await their ACK.
static inline skbuff *tcp_send_head(const sock *sk) { return sk->send_head; }
// The queue is a ring, so the last buffer links back to the queue's own end marker and not to
// null. The buffer has to be on this socket's tx_queue for the answer to mean anything.
static inline bool tcp_skb_is_last(const sock *sk, const skbuff *skb) {
    return skb->queue_next == skb_queue_end(&sk->tx_queue);
}
static inline void tcp_advance_send_head(sock *sk, const skbuff *skb) {
    // The end marker is not a segment, so it is replaced by null here; storing it would make
    // senders treat the queue head as a buffer.
    sk->send_head = tcp_skb_is_last(sk, skb) ? nullptr : skb->queue_next;
}
static inline void tcp_add_write_queue_tail(sock *sk, skbuff *skb) {
    __skb_queue_tail(&sk->tx_queue, skb);
    // A null send_head says that all earlier segments were sent, so the new one becomes the first
    // to send. Otherwise older unsent data stays ahead of it and the head must not move.
    if (!sk->send_head)
        sk->send_head = skb;
}
static inline void tcp_insert_write_queue_after(skbuff *buff, skbuff *skb, sock *sk) {
    // The new buffer is buff, placed behind skb. send_head is left alone, which suits an unsent
    // skb since buff follows in its turn; if skb was already sent and buff was not, the caller has
    // to set send_head.
    __skb_queue_after(&sk->tx_queue, skb, buff);
}
static inline void tcp_insert_write_queue_before(skbuff *n, skbuff *skb, sock *sk) {
    __skb_queue_before(&sk->tx_queue, skb, n);
    // The new buffer n now stands in front of the first unsent one, so without this step it would
    // count as already sent and be passed over.
    if (sk->send_head == skb)
        sk->send_head = n;
}
// Only takes the buffer off the list: it is neither freed nor are its memory charges returned, and
// if it is the send head the caller must move send_head first, while the buffer's link is still
// valid.
static inline void tcp_unlink_write_queue(skbuff *skb, sock *sk) { __skb_unlink(skb, &sk->tx_queue); }
// Frees every queued segment, giving its memory back.
static inline void tcp_write_queue_purge(sock *sk) {
    skbuff *skb;
    while ((skb = __skb_dequeue(&sk->tx_queue))) {
        sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
        // The charge is taken back before the buffer is freed, since mem_charge lives in the
        // buffer.
        sk->wmem_queued -= (s32)skb->mem_charge;
        // Only sockets whose memory is accounted have a forward allocation to return the bytes to.
        if (sk_has_account(sk))
            sk->fwd_alloc += (int)skb->mem_charge;
        __kfree_skb(skb);
    }
    // The buffer it pointed to has been freed, and null lets the next tcp_add_write_queue_tail set
    // it afresh.
    sk->send_head = nullptr;
}
