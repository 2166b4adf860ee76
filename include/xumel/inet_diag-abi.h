// Socket diagnostics as user programs see it: netlink protocol 4, the
// request and reply records, the reply attributes and the filter
// bytecode. Plain C with no other header, shared by the kernel and user
// programs; ports and addresses in network order.
#pragma once

#define NETLINK_INET_DIAG 4
// The request type of TCP's handler.
#define TCPDIAG_GETSOCK 18
#define INET_DIAG_MAX_TYPE 23

struct inetdiag_sock_key {
    unsigned short sport;
    unsigned short dport;
    unsigned int src[4];
    unsigned int dst[4];
    unsigned int ifindex;
    unsigned int cookie[2];
};

struct inetdiag_query {
    unsigned char family;
    unsigned char src_len;
    unsigned char dst_len;
    unsigned char ext; // INET_DIAG_EXT_*
    struct inetdiag_sock_key id;
    unsigned int states; // bit n: TCP state n
    unsigned int dbs;
};

struct inetdiag_sock_record {
    unsigned char family;
    unsigned char state;
    unsigned char timer; // INET_DIAG_TIMER_*
    unsigned char retrans;
    struct inetdiag_sock_key id;
    unsigned int expires; // milliseconds
    unsigned int rqueue;
    unsigned int wqueue;
    unsigned int uid;
    unsigned int inode;
};

struct inetdiag_mem_record {
    unsigned int rmem;
    unsigned int wmem;
    unsigned int fmem;
    unsigned int tmem;
};

// Extension bits of a query, each asking for one reply attribute.
#define INET_DIAG_EXT_MEMINFO 1
#define INET_DIAG_EXT_INFO 2
#define INET_DIAG_EXT_CONG 8

// Reply attributes; request attribute 1 is the bytecode.
#define INET_DIAG_MEMINFO 1
#define INET_DIAG_INFO 2
#define INET_DIAG_CONG 4
#define INET_DIAG_REQ_BYTECODE 1

// Reply timers.
#define INET_DIAG_TIMER_NONE 0
#define INET_DIAG_TIMER_RETRANS 1
#define INET_DIAG_TIMER_KEEPALIVE 2
#define INET_DIAG_TIMER_TIMEWAIT 3
#define INET_DIAG_TIMER_PROBE0 4

// Cookie words that match any socket.
#define INET_DIAG_NOCOOKIE (~0u)

// A bytecode operation: on a pass the next one is yes bytes on, on a
// failure no bytes on. Codes 2 to 5 take their operand from the "no"
// half of the next word; 7 and 8 are followed by a host condition.
struct inetdiag_op {
    unsigned char code;
    unsigned char yes;
    unsigned short no;
};

enum {
    INET_DIAG_BC_NOP = 0,
    INET_DIAG_BC_JMP = 1,
    INET_DIAG_BC_S_GE = 2,
    INET_DIAG_BC_S_LE = 3,
    INET_DIAG_BC_D_GE = 4,
    INET_DIAG_BC_D_LE = 5,
    INET_DIAG_BC_AUTO = 6,
    INET_DIAG_BC_S_COND = 7,
    INET_DIAG_BC_D_COND = 8,
};

struct inetdiag_host_cond {
    unsigned char family;
    unsigned char prefix_len; // bits
    unsigned char pad[2];
    int port; // -1: any
    unsigned int addr[]; // the prefix's words
};
