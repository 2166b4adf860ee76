// Routing netlink's neighbour and neighbour-table messages as user
// programs see them. Plain C with no other header, shared by the kernel
// and user programs.
#pragma once

// Gives the layouts and numbers for reading and changing neighbour entries and the tables that
// hold them. An entry message carries ndmsg and then NDA_ attributes; a table message carries
// ndtmsg and then NDTA_ attributes, with a set of parameters nested in NDTA_PARMS. User programs
// are built against these values, so none can be renumbered or moved.
#define RTM_NEWNEIGH 28
#define RTM_DELNEIGH 29
#define RTM_GETNEIGH 30
#define RTM_NEWNEIGHTBL 64
#define RTM_GETNEIGHTBL 66
#define RTM_SETNEIGHTBL 67
// A group number, not a mask: in sockaddr_nl's nl_groups it is bit 2, the value 4.
#define RTNLGRP_NEIGH 3

struct ndmsg {
    unsigned char ndm_family;
    unsigned char ndm_pad1;
    // With the byte before it, fills offsets 1 to 3, so that ndm_ifindex starts at 4 with no
    // hidden gap.
    unsigned short ndm_pad2;
    int ndm_ifindex;
    unsigned short ndm_state;
    unsigned char ndm_flags;
    unsigned char ndm_type;
};

// ndm_flags.
#define NTF_USE 0x01
#define NTF_PROXY 0x08
#define NTF_ROUTER 0x80

#define NDA_DST 1
#define NDA_LLADDR 2
#define NDA_CACHEINFO 3
#define NDA_PROBES 4
#define NDA_MAX 5

struct nda_cacheinfo {
    unsigned int ndm_confirmed;
    unsigned int ndm_used;
    unsigned int ndm_updated;
    unsigned int ndm_refcnt;
};

struct ndtmsg {
    unsigned char ndtm_family;
    unsigned char ndtm_pad1;
    unsigned short ndtm_pad2;
};

#define NDTA_NAME 1
#define NDTA_THRESH1 2
#define NDTA_THRESH2 3
#define NDTA_THRESH3 4
#define NDTA_CONFIG 5
#define NDTA_PARMS 6
#define NDTA_STATS 7
#define NDTA_GC_INTERVAL 8
#define NDTA_MAX 8

struct ndt_config {
    unsigned short ndtc_key_len;
    unsigned short ndtc_entry_size;
    unsigned int ndtc_entries;
    unsigned int ndtc_last_flush;  // ms since the last forced collection
    unsigned int ndtc_last_rand;   // ms since the last reachable-time reshuffle
    unsigned int ndtc_hash_rnd;
    unsigned int ndtc_hash_mask;
    unsigned int ndtc_hash_chain_gc;
    unsigned int ndtc_proxy_qlen;
};

// An attribute's header is 4 bytes, so these 64-bit counters may start off an 8-byte boundary;
// copy the record out before reading it.
struct ndt_stats {
    unsigned long long ndts_allocs;
    unsigned long long ndts_destroys;
    unsigned long long ndts_hash_grows;
    unsigned long long ndts_res_failed;
    unsigned long long ndts_lookups;
    unsigned long long ndts_hits;
    unsigned long long ndts_rcv_probes_mcast;
    unsigned long long ndts_rcv_probes_ucast;
    unsigned long long ndts_periodic_gc_runs;
    unsigned long long ndts_forced_gc_runs;
};

// Inside NDTA_PARMS; counts 32 bits, times 64-bit milliseconds.
#define NDTPA_IFINDEX 1
#define NDTPA_REFCNT 2
#define NDTPA_REACHABLE_TIME 3
#define NDTPA_BASE_REACHABLE_TIME 4
#define NDTPA_RETRANS_TIME 5
#define NDTPA_GC_STALETIME 6
#define NDTPA_DELAY_PROBE_TIME 7
#define NDTPA_QUEUE_LEN 8
#define NDTPA_APP_PROBES 9
#define NDTPA_UCAST_PROBES 10
#define NDTPA_MCAST_PROBES 11
#define NDTPA_ANYCAST_DELAY 12
#define NDTPA_PROXY_DELAY 13
#define NDTPA_PROXY_QLEN 14
#define NDTPA_LOCKTIME 15
// An array indexed by these types needs 16 slots, as the numbers start at 1.
#define NDTPA_MAX 15
