// Packet sockets' interface with user programs: the link-layer socket
// address, the older type's address, membership requests, the auxiliary
// record, the statistics and the option numbers. Plain C with no other
// header, so that the kernel and user programs share it; multi-byte
// fields are big-endian, protocol numbers in network order.
#pragma once

#define PF_PACKET_FAMILY 17
#define SOCK_PACKET_LEGACY 10

// Every protocol (the taps).
#define PACKET_ETH_P_ALL 0x0003

// Packet types of the link-layer address.
#define PACKET_TYPE_HOST 0
#define PACKET_TYPE_BROADCAST 1
#define PACKET_TYPE_MULTICAST 2
#define PACKET_TYPE_OTHERHOST 3
#define PACKET_TYPE_OUTGOING 4
#define PACKET_TYPE_LOOPBACK 5

struct sockaddr_ll {
    unsigned short sll_family;
    unsigned short sll_protocol;
    int sll_ifindex;
    unsigned short sll_hatype;
    unsigned char sll_pkttype;
    unsigned char sll_halen;
    unsigned char sll_addr[8];
};

// The older type's received address.
struct sockaddr_pkt {
    unsigned short spkt_family;
    unsigned char spkt_device[14];
    unsigned short spkt_protocol;
};

// Options at this level.
#define SOL_PACKET 263
#define PACKET_ADD_MEMBERSHIP 1
#define PACKET_DROP_MEMBERSHIP 2
#define PACKET_STATISTICS 6
#define PACKET_AUXDATA 8
#define PACKET_ORIGDEV 9

// Membership types.
#define PACKET_MR_MULTICAST 0
#define PACKET_MR_PROMISC 1
#define PACKET_MR_ALLMULTI 2
#define PACKET_MR_UNICAST 3

#define PACKET_MR_ADDR_MAX 32
struct packet_mreq {
    int mr_ifindex;
    unsigned short mr_type;
    unsigned short mr_alen;
    unsigned char mr_address[PACKET_MR_ADDR_MAX];
};

// The auxiliary record: control message level SOL_PACKET, type PACKET_AUXDATA.
#define TP_STATUS_USER 1
#define TP_STATUS_CSUMNOTREADY 8
struct packet_auxdata {
    unsigned tp_status;
    unsigned tp_len;
    unsigned tp_snaplen;
    unsigned short tp_mac;
    unsigned short tp_net;
    unsigned short tp_vlan_tci;
    unsigned short tp_padding;
};

struct packet_stats {
    unsigned tp_packets;
    unsigned tp_drops;
};
