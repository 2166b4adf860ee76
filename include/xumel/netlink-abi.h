// Netlink as user programs see it: the message and attribute headers, the
// socket address and options, and the layouts and numbers of routing
// netlink's link messages and of generic netlink's controller. Plain C
// with no other header, so that the kernel and user programs share it;
// every word is in the processor's (big-endian) order.
#pragma once

#define NETLINK_ROUTE 0
#define NETLINK_KOBJECT_UEVENT 15
#define NETLINK_GENERIC 16
#define NETLINK_PROTOCOLS 32

// The address of a netlink socket (family 16).
struct sockaddr_nl {
    unsigned short nl_family;
    unsigned short nl_pad;
    unsigned int nl_pid;    // port id
    unsigned int nl_groups; // groups 1..32, bit n-1 for group n
};

struct nlmsghdr {
    unsigned int nlmsg_len; // header and payload
    unsigned short nlmsg_type;
    unsigned short nlmsg_flags;
    unsigned int nlmsg_seq;
    unsigned int nlmsg_pid; // sender's port id; 0 for the kernel
};

#define NLM_F_REQUEST 0x1
#define NLM_F_MULTI 0x2
#define NLM_F_ACK 0x4
#define NLM_F_ECHO 0x8
// Get requests.
#define NLM_F_ROOT 0x100
#define NLM_F_MATCH 0x200
#define NLM_F_DUMP (NLM_F_ROOT | NLM_F_MATCH)
// New requests.
#define NLM_F_REPLACE 0x100
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400

#define NLMSG_ALIGNTO 4u
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct nlmsghdr)))
#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)
#define NLMSG_SPACE(len) NLMSG_ALIGN(NLMSG_LENGTH(len))
// The walk over the messages of one read of len bytes.
#define NLMSG_OK(nlh, len)                                                          \
    ((len) >= (int)sizeof(struct nlmsghdr) && (nlh)->nlmsg_len >= sizeof(struct nlmsghdr) && \
     (nlh)->nlmsg_len <= (unsigned)(len))
#define NLMSG_NEXT(nlh, len)                                                        \
    ((len) -= (int)NLMSG_ALIGN((nlh)->nlmsg_len),                                   \
     (struct nlmsghdr *)((char *)(nlh) + NLMSG_ALIGN((nlh)->nlmsg_len)))

// Control types; families' types start at NLMSG_MIN_TYPE.
#define NLMSG_NOOP 1
#define NLMSG_ERROR 2
#define NLMSG_DONE 3
#define NLMSG_OVERRUN 4
#define NLMSG_MIN_TYPE 16

// The payload of NLMSG_ERROR: 0 acknowledges; then the request's header
// (or the whole request when error is not 0).
struct nlmsgerr {
    int error;
    struct nlmsghdr msg;
};

// Socket options at level 270.
#define SOL_NETLINK 270
#define NETLINK_ADD_MEMBERSHIP 1
#define NETLINK_DROP_MEMBERSHIP 2
#define NETLINK_PKTINFO 3
#define NETLINK_BROADCAST_ERROR 4
#define NETLINK_NO_ENOBUFS 5

struct nl_pktinfo {
    unsigned int group;
};

// An attribute: header, payload, zeros to the next multiple of 4.
struct nlattr {
    unsigned short nla_len; // header and payload, without the padding
    unsigned short nla_type;
};

// Routing netlink: link messages and their group.
#define RTM_NEWLINK 16
#define RTM_DELLINK 17
#define RTM_GETLINK 18
#define RTM_SETLINK 19
#define RTM_GETADDR 22
#define RTM_GETROUTE 26
#define RTM_MAX 83
#define RTNLGRP_LINK 1
#define RTNLGRP_MAX 22

struct ifinfomsg {
    unsigned char ifi_family;
    unsigned char ifi_pad;
    unsigned short ifi_type;
    int ifi_index;
    unsigned int ifi_flags;
    unsigned int ifi_change;
};

#define IFLA_ADDRESS 1
#define IFLA_BROADCAST 2
#define IFLA_IFNAME 3
#define IFLA_MTU 4
#define IFLA_LINK 5
#define IFLA_QDISC 6
#define IFLA_STATS 7
#define IFLA_MASTER 10
#define IFLA_WIRELESS 11
#define IFLA_PROTINFO 12
#define IFLA_TXQLEN 13
#define IFLA_MAP 14
#define IFLA_WEIGHT 15
#define IFLA_OPERSTATE 16
#define IFLA_LINKMODE 17
#define IFLA_LINKINFO 18
#define IFLA_NET_NS_PID 19
#define IFLA_VRF 20 // move to the namespace of this VRF id
#define IFLA_IFALIAS 21
#define IFLA_UNCHECKED 23 // accepted without a policy, never read
#define IFLA_NUM_VF 24
#define IFLA_VFINFO_LIST 25
#define IFLA_MAX 25

#define IFLA_INFO_KIND 1
#define IFLA_INFO_DATA 2
#define IFLA_INFO_XSTATS 3

// The 23 counters of IFLA_STATS.
struct rtnl_link_stats {
    unsigned int rx_packets, tx_packets, rx_bytes, tx_bytes;
    unsigned int rx_errors, tx_errors, rx_dropped, tx_dropped;
    unsigned int multicast, collisions;
    unsigned int rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors;
    unsigned int rx_fifo_errors, rx_missed_errors;
    unsigned int tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors;
    unsigned int tx_window_errors;
    unsigned int rx_compressed, tx_compressed;
};

// IFLA_MAP.
struct rtnl_link_ifmap {
    unsigned long long mem_start;
    unsigned long long mem_end;
    unsigned long long base_addr;
    unsigned short irq;
    unsigned char dma;
    unsigned char port;
    unsigned char pad[4];
};

// Generic netlink: the command header and the controller "nlctrl".
struct genlmsghdr {
    unsigned char cmd;
    unsigned char version;
    unsigned short reserved;
};
#define GENL_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct genlmsghdr)))
#define GENL_ID_CTRL 16
#define GENL_MIN_ID 16
#define GENL_MAX_ID 1023
#define GENL_NAMSIZ 16

#define CTRL_CMD_NEWFAMILY 1
#define CTRL_CMD_DELFAMILY 2
#define CTRL_CMD_GETFAMILY 3
#define CTRL_CMD_NEWOPS 4
#define CTRL_CMD_DELOPS 5
#define CTRL_CMD_NEWMCAST_GRP 7
#define CTRL_CMD_DELMCAST_GRP 8

#define CTRL_ATTR_FAMILY_ID 1
#define CTRL_ATTR_FAMILY_NAME 2
#define CTRL_ATTR_VERSION 3
#define CTRL_ATTR_HDRSIZE 4
#define CTRL_ATTR_MAXATTR 5
#define CTRL_ATTR_OPS 6
#define CTRL_ATTR_MCAST_GROUPS 7
#define CTRL_ATTR_MAX 7

#define CTRL_ATTR_OP_ID 1
#define CTRL_ATTR_OP_FLAGS 2
#define CTRL_ATTR_MCAST_GRP_NAME 1
#define CTRL_ATTR_MCAST_GRP_ID 2

// Routing netlink: address, route and rule messages and their groups.
#define RTM_NEWADDR 20
#define RTM_DELADDR 21
#define RTM_NEWROUTE 24
#define RTM_DELROUTE 25
#define RTM_NEWRULE 32
#define RTM_DELRULE 33
#define RTM_GETRULE 34
#define RTNLGRP_IPV4_IFADDR 5
#define RTNLGRP_IPV4_ROUTE 7
#define RTNLGRP_IPV4_RULE 8
struct ifaddrmsg {
    unsigned char ifa_family;
    unsigned char ifa_prefixlen;
    unsigned char ifa_flags;
    unsigned char ifa_scope;
    unsigned int ifa_index;
};
#define IFA_ADDRESS 1
#define IFA_LOCAL 2
#define IFA_LABEL 3
#define IFA_BROADCAST 4
#define IFA_ANYCAST 5
#define IFA_CACHEINFO 6
#define IFA_MAX 8
// ifa_flags.
#define IFA_F_SECONDARY 0x01
#define IFA_F_PERMANENT 0x80
struct ifa_cacheinfo {
    unsigned int ifa_prefered;
    unsigned int ifa_valid;
    unsigned int cstamp; // hundredths of a second since start-up
    unsigned int tstamp;
};
struct rtmsg {
    unsigned char rtm_family;
    unsigned char rtm_dst_len;
    unsigned char rtm_src_len;
    unsigned char rtm_tos;
    unsigned char rtm_table;
    unsigned char rtm_protocol;
    unsigned char rtm_scope;
    unsigned char rtm_type;
    unsigned int rtm_flags;
};
#define RTA_DST 1
#define RTA_SRC 2
#define RTA_IIF 3
#define RTA_OIF 4
#define RTA_GATEWAY 5
#define RTA_PRIORITY 6
#define RTA_PREFSRC 7
#define RTA_METRICS 8
#define RTA_MULTIPATH 9
#define RTA_FLOW 11
#define RTA_CACHEINFO 12
// RTA_CACHEINFO's record: a cached route's references, ages in clock
// ticks and counters.
struct rta_cacheinfo {
    unsigned int rta_clntref;
    unsigned int rta_lastuse;
    int rta_expires;
    unsigned int rta_error;
    unsigned int rta_used;
    unsigned int rta_id;
    unsigned int rta_ts;
    unsigned int rta_tsage;
};
#define RTA_TABLE 16
#define RTA_MAX 18
#define RTAX_MTU 2
// Route types.
#define RTN_UNSPEC 0
#define RTN_UNICAST 1
#define RTN_LOCAL 2
#define RTN_BROADCAST 3
#define RTN_ANYCAST 4
#define RTN_MULTICAST 5
#define RTN_BLACKHOLE 6
#define RTN_UNREACHABLE 7
#define RTN_PROHIBIT 8
#define RTN_THROW 9
#define RTN_NAT 10
#define RTN_XRESOLVE 11
#define RTN_MAX 11
// Who made a route.
#define RTPROT_UNSPEC 0
#define RTPROT_REDIRECT 1
#define RTPROT_KERNEL 2
#define RTPROT_BOOT 3
#define RTPROT_STATIC 4
// Scopes.
#define RT_SCOPE_UNIVERSE 0
#define RT_SCOPE_SITE 200
#define RT_SCOPE_LINK 253
#define RT_SCOPE_HOST 254
#define RT_SCOPE_NOWHERE 255
// Tables.
#define RT_TABLE_UNSPEC 0
#define RT_TABLE_DEFAULT 253
#define RT_TABLE_MAIN 254
#define RT_TABLE_LOCAL 255
// rtm_flags.
#define RTNH_F_DEAD 1
#define RTNH_F_PERVASIVE 2
#define RTNH_F_ONLINK 4
#define RTM_F_NOTIFY 0x100
#define RTM_F_CLONED 0x200
// The body of a rule message.
struct fib_rule_hdr {
    unsigned char family;
    unsigned char dst_len;
    unsigned char src_len;
    unsigned char tos;
    unsigned char table;
    unsigned char res1;
    unsigned char res2;
    unsigned char action;
    unsigned int flags;
};
#define FRA_DST 1
#define FRA_SRC 2
#define FRA_IFNAME 3
#define FRA_GOTO 4
#define FRA_PRIORITY 6
#define FRA_FWMARK 10
#define FRA_FLOW 11
#define FRA_TABLE 15
#define FRA_FWMASK 16
// Rule actions beyond goto and no-op.
#define FR_ACT_BLACKHOLE 6
#define FR_ACT_UNREACHABLE 7
#define FR_ACT_PROHIBIT 8
