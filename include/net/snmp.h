// IPv4 statistics: the slots of the seven per-namespace counter blocks,
// each kept in two copies (0 counted from softirq context, 1 from process
// context), their allocation and folding (net/ipv4/af_inet.cpp); the
// files that show them are net/ipv4/proc.cpp's.
#pragma once

#include <net/net_namespace.h>
#include <xumel/softirq.h>
#include <xumel/types.h>

// Block sizes in slots; slot 0 is never used.
enum : unsigned {
    TCP_MIB_SLOTS = 16,
    IP_MIB_SLOTS = 32,
    EXT_MIB_SLOTS = 75,
    UDP_MIB_SLOTS = 8,
    ICMP_MIB_SLOTS = 32,
    ICMPMSG_MIB_SLOTS = 512,
};

enum : int {
    TCP_MIB_RTOALGORITHM = 1,
    TCP_MIB_RTOMIN = 2,
    TCP_MIB_RTOMAX = 3,
    TCP_MIB_MAXCONN = 4,
    TCP_MIB_ACTIVEOPENS = 5,
    TCP_MIB_PASSIVEOPENS = 6,
    TCP_MIB_ATTEMPTFAILS = 7,
    TCP_MIB_ESTABRESETS = 8,
    TCP_MIB_CURRESTAB = 9,
    TCP_MIB_INSEGS = 10,
    TCP_MIB_OUTSEGS = 11,
    TCP_MIB_RETRANSSEGS = 12,
    TCP_MIB_INERRS = 13,
    TCP_MIB_OUTRSTS = 14,
};

// UDP and UDP-Lite share the slots.
enum : int {
    UDP_MIB_INDATAGRAMS = 1,
    UDP_MIB_NOPORTS = 2,
    UDP_MIB_INERRORS = 3,
    UDP_MIB_OUTDATAGRAMS = 4,
    UDP_MIB_RCVBUFERRORS = 5,
    UDP_MIB_SNDBUFERRORS = 6,
};

enum : int {
    ICMP_MIB_INMSGS = 1,
    ICMP_MIB_INERRORS = 2,
    ICMP_MIB_OUTMSGS = 14,
    ICMP_MIB_OUTERRORS = 15,
};

// The ICMP message block: slot t received messages of type t, 256 + t sent.
#define ICMPMSG_MIB_OUT 256

// The extended (TcpExt) block, slots 1 to 74.
enum : int {
    EXT_MIB_SYNCOOKIESSENT = 1,
    EXT_MIB_SYNCOOKIESRECV,
    EXT_MIB_SYNCOOKIESFAILED,
    EXT_MIB_EMBRYONICRSTS,
    EXT_MIB_PRUNECALLED,
    EXT_MIB_RCVPRUNED,
    EXT_MIB_OFOPRUNED,
    EXT_MIB_OUTOFWINDOWICMPS,
    EXT_MIB_LOCKDROPPEDICMPS,
    EXT_MIB_ARPFILTER,
    EXT_MIB_TIMEWAITED,
    EXT_MIB_TIMEWAITRECYCLED,
    EXT_MIB_TIMEWAITKILLED,
    EXT_MIB_PAWSPASSIVEREJECTED,
    EXT_MIB_PAWSACTIVEREJECTED,
    EXT_MIB_PAWSESTABREJECTED,
    EXT_MIB_DELAYEDACKS,
    EXT_MIB_DELAYEDACKLOCKED,
    EXT_MIB_DELAYEDACKLOST,
    EXT_MIB_LISTENOVERFLOWS,
    EXT_MIB_LISTENDROPS,
    EXT_MIB_TCPPREQUEUED,
    EXT_MIB_TCPDIRECTCOPYFROMBACKLOG,
    EXT_MIB_TCPDIRECTCOPYFROMPREQUEUE,
    EXT_MIB_TCPPREQUEUEDROPPED,
    EXT_MIB_TCPHPHITS,
    EXT_MIB_TCPHPHITSTOUSER,
    EXT_MIB_TCPPUREACKS,
    EXT_MIB_TCPHPACKS,
    EXT_MIB_TCPRENORECOVERY,
    EXT_MIB_TCPSACKRECOVERY,
    EXT_MIB_TCPSACKRENEGING,
    EXT_MIB_TCPFACKREORDER,
    EXT_MIB_TCPSACKREORDER,
    EXT_MIB_TCPRENOREORDER,
    EXT_MIB_TCPTSREORDER,
    EXT_MIB_TCPFULLUNDO,
    EXT_MIB_TCPPARTIALUNDO,
    EXT_MIB_TCPDSACKUNDO,
    EXT_MIB_TCPLOSSUNDO,
    EXT_MIB_TCPLOSS,
    EXT_MIB_TCPLOSTRETRANSMIT,
    EXT_MIB_TCPRENOFAILURES,
    EXT_MIB_TCPSACKFAILURES,
    EXT_MIB_TCPLOSSFAILURES,
    EXT_MIB_TCPFASTRETRANS,
    EXT_MIB_TCPFORWARDRETRANS,
    EXT_MIB_TCPSLOWSTARTRETRANS,
    EXT_MIB_TCPTIMEOUTS,
    EXT_MIB_TCPRENORECOVERYFAIL,
    EXT_MIB_TCPSACKRECOVERYFAIL,
    EXT_MIB_TCPSCHEDULERFAILED,
    EXT_MIB_TCPRCVCOLLAPSED,
    EXT_MIB_TCPDSACKOLDSENT,
    EXT_MIB_TCPDSACKOFOSENT,
    EXT_MIB_TCPDSACKRECV,
    EXT_MIB_TCPDSACKOFORECV,
    EXT_MIB_TCPABORTONSYN,
    EXT_MIB_TCPABORTONDATA,
    EXT_MIB_TCPABORTONCLOSE,
    EXT_MIB_TCPABORTONMEMORY,
    EXT_MIB_TCPABORTONTIMEOUT,
    EXT_MIB_TCPABORTONLINGER,
    EXT_MIB_TCPABORTFAILED,
    EXT_MIB_TCPMEMORYPRESSURES,
    EXT_MIB_TCPSACKDISCARD,
    EXT_MIB_TCPDSACKIGNOREDOLD,
    EXT_MIB_TCPDSACKIGNOREDNOUNDO,
    EXT_MIB_TCPSPURIOUSRTOS,
    EXT_MIB_TCPMD5NOTFOUND,
    EXT_MIB_TCPMD5UNEXPECTED,
    EXT_MIB_SACKSHIFTED,
    EXT_MIB_SACKMERGED,
    EXT_MIB_SACKSHIFTFALLBACK,
    EXT_MIB_MAX,
};
static_assert(EXT_MIB_MAX == 75);

extern "C" {
// Both copies zeroed (-ENOMEM, nothing left allocated, on failure).
int snmp_mib_init(u32 *pair[2], size_t slots);
void snmp_mib_free(u32 *pair[2]);
u32 snmp_fold_field(u32 *const pair[2], int slot);
}

// Counting: _BH from softirq context, _USER from process context, the
// plain form from either.
static inline void snmp_inc_bh(u32 *const pair[2], int slot) { pair[0][slot]++; }
static inline void snmp_inc_user(u32 *const pair[2], int slot) { pair[1][slot]++; }
static inline void snmp_inc(u32 *const pair[2], int slot) { pair[in_softirq() ? 0 : 1][slot]++; }

static inline void TCP_INC_STATS(net_namespace *net, int f) { snmp_inc(net->ipv4_tcp_mib, f); }
static inline void TCP_INC_STATS_BH(net_namespace *net, int f) { snmp_inc_bh(net->ipv4_tcp_mib, f); }
static inline void NET_INC_STATS(net_namespace *net, int f) { snmp_inc(net->ipv4_ext_mib, f); }
static inline void NET_INC_STATS_BH(net_namespace *net, int f) { snmp_inc_bh(net->ipv4_ext_mib, f); }
static inline void ICMP_INC_STATS(net_namespace *net, int f) { snmp_inc(net->ipv4_icmp_mib, f); }
static inline void ICMP_INC_STATS_BH(net_namespace *net, int f) { snmp_inc_bh(net->ipv4_icmp_mib, f); }
static inline void ICMPMSGIN_INC_STATS_BH(net_namespace *net, int type) {
    snmp_inc_bh(net->ipv4_icmpmsg_mib, type & 255);
}
static inline void ICMPMSGOUT_INC_STATS(net_namespace *net, int type) {
    snmp_inc(net->ipv4_icmpmsg_mib, ICMPMSG_MIB_OUT + (type & 255));
}
// One sent ICMP message of the type: its per-type slot and "OutMsgs",
// the context's block chosen once (icmp_count_output).
static inline void icmp_count_output_inline(net_namespace *net, int type) {
    int block = in_softirq() ? 0 : 1;
    net->ipv4_icmpmsg_mib[block][ICMPMSG_MIB_OUT + (type & 255)]++;
    net->ipv4_icmp_mib[block][ICMP_MIB_OUTMSGS]++;
}
// UDP and UDP-Lite, by the socket's or packet's protocol.
static inline u32 *const *udp_mib_of(net_namespace *net, bool is_lite) {
    return is_lite ? net->ipv4_udplite_mib : net->ipv4_udp_mib;
}
static inline void UDP_INC_STATS_BH(net_namespace *net, int f, bool is_lite) {
    snmp_inc_bh(udp_mib_of(net, is_lite), f);
}
static inline void UDP_INC_STATS_USER(net_namespace *net, int f, bool is_lite) {
    snmp_inc_user(udp_mib_of(net, is_lite), f);
}
