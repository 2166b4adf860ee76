// IPsec configuration as user programs see it: netlink protocol 6, its
// message types, attributes and groups, and the byte layout of every
// message body and of the records the kernel keeps in the same form.
// Plain C with no other header, shared by the kernel and user programs;
// integers in the processor's (big-endian) order, SPIs and ports in
// network order.
#pragma once

// Declares data only: small records for addresses, selectors, SA identities, limits and counters
// are nested by value into the SA and policy records, which the larger message bodies embed in
// turn. A changed field in a small record therefore shifts everything after it in each body that
// holds it. The size checks below the structs stop the build when a total changes, but not when
// two fields of equal size swap places. The message, attribute and group numbers at the end are
// part of the same binary contract, so existing values have to stay as they are.
#define NETLINK_XFRM 6

// An address: IPv4 in the first 4 bytes.
union xfrm_address {
    // The union is 16 bytes for either family and doesn't say which one it holds; the reader takes
    // that from a family field elsewhere, such as the one in xfrm_traffic_selector or
    // xfrm_wire_sa_key.
    unsigned int a4;
    unsigned int a6[4];
};

// The padding is spelled out as members here and in the other structs, so the field sizes add up
// to sizeof with no hidden gaps: 32 for the addresses, 8 for ports and masks, 8 from family to
// pad, then 4 and 4 make 56.
struct xfrm_traffic_selector {
    union xfrm_address daddr;
    union xfrm_address saddr;
    unsigned short dport;
    unsigned short dport_mask;
    unsigned short sport;
    unsigned short sport_mask;
    unsigned short family;
    unsigned char prefixlen_d;
    unsigned char prefixlen_s;
    unsigned char proto;
    unsigned char pad[3];
    int ifindex;
    unsigned int user;
};

// Has no family of its own, so a holder has to supply it: xfrm_wire_template and xfrm_wire_sa each
// carry one beside the id.
struct xfrm_sa_id {
    union xfrm_address daddr;
    unsigned int spi;
    unsigned char proto;
    unsigned char pad[3];
};

// Pairs with xfrm_lifetime_counters: the byte and packet limits are measured against its running
// totals, the two kinds of seconds against its add_time and use_time.
struct xfrm_lifetime_limits {
    unsigned long long soft_byte_limit;
    unsigned long long hard_byte_limit;
    unsigned long long soft_packet_limit;
    unsigned long long hard_packet_limit;
    unsigned long long soft_add_expires_seconds;
    unsigned long long hard_add_expires_seconds;
    unsigned long long soft_use_expires_seconds;
    unsigned long long hard_use_expires_seconds;
};

struct xfrm_lifetime_counters {
    unsigned long long bytes;
    unsigned long long packets;
    unsigned long long add_time;
    unsigned long long use_time;
};

// The bitmap has 32 bits, so this record can track at most 32 sequence numbers.
struct xfrm_replay_counters {
    unsigned int oseq;
    unsigned int seq;
    unsigned int bitmap;
};

struct xfrm_udp_encap {
    unsigned short encap_type;
    unsigned short encap_sport;
    unsigned short encap_dport;
    unsigned short pad;
    union xfrm_address encap_oa;
};

struct xfrm_sa_stats {
    unsigned int replay_window;
    unsigned int replay;
    unsigned int integrity_failed;
};

// The 64-bit members give the struct 8-byte alignment. The fields before pad end at offset 217,
// and the 7 pad bytes bring it to 224, a multiple of 8, so an array or an enclosing struct adds
// nothing.
struct xfrm_wire_sa {
    struct xfrm_traffic_selector sel;
    struct xfrm_sa_id id;
    union xfrm_address saddr;
    struct xfrm_lifetime_limits lft;
    struct xfrm_lifetime_counters curlft;
    struct xfrm_sa_stats stats;
    unsigned int seq;
    unsigned int reqid;
    unsigned short family;
    unsigned char mode;
    // Not the same field as stats.replay_window, which is 32 bits wide and lies inside
    // xfrm_sa_stats; this one holds at most 255.
    unsigned char replay_window;
    unsigned char flags;
    unsigned char pad[7];
};

// Unlike xfrm_sa_id this key includes the family, using two of the bytes that are padding there,
// so both are 24 bytes but can't be cast to one another: proto is at offset 22 here and at 20
// there.
struct xfrm_wire_sa_key {
    union xfrm_address daddr;
    unsigned int spi;
    unsigned short family;
    unsigned char proto;
    unsigned char pad;
};

struct xfrm_wire_policy {
    struct xfrm_traffic_selector sel;
    struct xfrm_lifetime_limits lft;
    struct xfrm_lifetime_counters curlft;
    unsigned int priority;
    unsigned int index;
    unsigned char dir;
    unsigned char action;
    unsigned char flags;
    unsigned char share;
    unsigned char pad[4];
};

// Carries both a selector and an index, along with the direction, so a policy can be named without
// sending the whole 168-byte record.
struct xfrm_wire_policy_key {
    struct xfrm_traffic_selector sel;
    unsigned int index;
    unsigned char dir;
    unsigned char pad[3];
};

// The family sits between the id and saddr and covers the addresses in both; pad keeps saddr on a
// 4-byte boundary, at offset 28.
struct xfrm_wire_template {
    struct xfrm_sa_id id;
    unsigned short family;
    unsigned short pad;
    union xfrm_address saddr;
    unsigned int reqid;
    unsigned char mode;
    unsigned char share;
    unsigned char optional;
    unsigned char pad2;
    unsigned int aalgos;
    unsigned int ealgos;
    unsigned int calgos;
};

// Followed by the key, ceil(key_len / 8) bytes.
struct xfrm_wire_alg {
    // The key isn't a member, so sizeof leaves it out: a 128-bit key adds 16 bytes, for 68 + 16 =
    // 84 in all. A length that isn't a multiple of 8 rounds up, 20 bits taking 3 bytes.
    char alg_name[64];
    unsigned int alg_key_len; // bits
};

// Starts like xfrm_wire_alg, with the name at 0 and the key length at 64, but alg_icv_len pushes
// the end of the fixed part from 68 to 72.
struct xfrm_wire_aead_alg {
    char alg_name[64];
    unsigned int alg_key_len; // bits
    unsigned int alg_icv_len; // bits
};

// Followed by the context, ctx_len bytes.
struct xfrm_wire_sec_ctx {
    // The fixed part is 8 bytes, so a context with ctx_len 20 takes 28 bytes in all.
    unsigned short len;
    unsigned short exttype;
    unsigned char ctx_alg;
    unsigned char ctx_doi;
    unsigned short ctx_len;
};

struct xfrm_wire_spi_request {
    struct xfrm_wire_sa info;
    unsigned int min;
    unsigned int max;
};

struct xfrm_wire_acquire {
    struct xfrm_sa_id id;
    union xfrm_address saddr;
    struct xfrm_traffic_selector sel;
    struct xfrm_wire_policy policy;
    unsigned int aalgos;
    unsigned int ealgos;
    unsigned int calgos;
    unsigned int seq;
};

// The SA record comes first, at offset 0; hard tells a hard limit from a soft one, and the 7 pad
// bytes keep the total a multiple of 8.
struct xfrm_wire_expire {
    struct xfrm_wire_sa state;
    unsigned char hard;
    unsigned char pad[7];
};

struct xfrm_wire_policy_expire {
    struct xfrm_wire_policy pol;
    unsigned char hard;
    unsigned char pad[7];
};

struct xfrm_wire_report {
    unsigned char proto;
    unsigned char pad[3];
    struct xfrm_traffic_selector sel;
};

struct xfrm_wire_aevent {
    struct xfrm_wire_sa_key sa_id;
    union xfrm_address saddr;
    unsigned int flags;
    unsigned int reqid;
};

struct xfrm_wire_flush {
    unsigned char proto;
};

struct xfrm_wire_mapping {
    struct xfrm_wire_sa_key id;
    unsigned int reqid;
    union xfrm_address old_saddr;
    union xfrm_address new_saddr;
    unsigned short old_sport;
    unsigned short new_sport;
};

// Takes the tag without "struct" and uses it as the error text as well, so a failed check names
// the record. It is undefined after the list to keep the helper out of files that include this
// header.
#define XFRM_ABI_SIZE(type, n) _Static_assert(sizeof(struct type) == (n), #type)
XFRM_ABI_SIZE(xfrm_traffic_selector, 56);
XFRM_ABI_SIZE(xfrm_sa_id, 24);
XFRM_ABI_SIZE(xfrm_lifetime_limits, 64);
XFRM_ABI_SIZE(xfrm_lifetime_counters, 32);
XFRM_ABI_SIZE(xfrm_replay_counters, 12);
XFRM_ABI_SIZE(xfrm_udp_encap, 24);
XFRM_ABI_SIZE(xfrm_wire_sa, 224);
XFRM_ABI_SIZE(xfrm_wire_sa_key, 24);
XFRM_ABI_SIZE(xfrm_wire_policy, 168);
XFRM_ABI_SIZE(xfrm_wire_policy_key, 64);
XFRM_ABI_SIZE(xfrm_wire_template, 64);
XFRM_ABI_SIZE(xfrm_wire_alg, 68);
XFRM_ABI_SIZE(xfrm_wire_aead_alg, 72);
XFRM_ABI_SIZE(xfrm_wire_sec_ctx, 8);
XFRM_ABI_SIZE(xfrm_wire_spi_request, 232);
// 24 + 16 + 56 puts the embedded policy at offset 96, already a multiple of 8, so no padding is
// needed: 96 + 168 + 16 = 280.
XFRM_ABI_SIZE(xfrm_wire_acquire, 280);
XFRM_ABI_SIZE(xfrm_wire_expire, 232);
XFRM_ABI_SIZE(xfrm_wire_policy_expire, 176);
XFRM_ABI_SIZE(xfrm_wire_report, 60);
XFRM_ABI_SIZE(xfrm_wire_aevent, 48);
XFRM_ABI_SIZE(xfrm_wire_flush, 1);
XFRM_ABI_SIZE(xfrm_wire_mapping, 64);
#undef XFRM_ABI_SIZE

// Message types.
#define XFRM_MSG_BASE 16
// Numbering starts at 16 because netlink reserves the types below that for its own control
// messages.
#define XFRM_MSG_NEWSA 16
#define XFRM_MSG_DELSA 17
#define XFRM_MSG_GETSA 18
#define XFRM_MSG_NEWPOLICY 19
#define XFRM_MSG_DELPOLICY 20
#define XFRM_MSG_GETPOLICY 21
#define XFRM_MSG_ALLOCSPI 22
#define XFRM_MSG_ACQUIRE 23
#define XFRM_MSG_EXPIRE 24
#define XFRM_MSG_UPDPOLICY 25
#define XFRM_MSG_UPDSA 26
#define XFRM_MSG_POLEXPIRE 27
#define XFRM_MSG_FLUSHSA 28
#define XFRM_MSG_FLUSHPOLICY 29
#define XFRM_MSG_NEWAE 30
#define XFRM_MSG_GETAE 31
#define XFRM_MSG_REPORT 32
#define XFRM_MSG_MIGRATE 33
#define XFRM_MSG_NEWSADINFO 34
#define XFRM_MSG_GETSADINFO 35
#define XFRM_MSG_NEWSPDINFO 36
#define XFRM_MSG_GETSPDINFO 37
#define XFRM_MSG_MAPPING 38
// Has to follow the highest message type when one is added; XFRMA_MAX and XFRMNLGRP_MAX do the
// same for their lists.
#define XFRM_MSG_MAX 38

// Attributes.
#define XFRMA_ALG_AUTH 1
#define XFRMA_ALG_CRYPT 2
#define XFRMA_ALG_COMP 3
#define XFRMA_ENCAP 4
#define XFRMA_TMPL 5
#define XFRMA_SA 6
#define XFRMA_POLICY 7
#define XFRMA_SEC_CTX 8
#define XFRMA_LTIME_VAL 9
#define XFRMA_REPLAY_VAL 10
#define XFRMA_REPLAY_THRESH 11
#define XFRMA_ETIMER_THRESH 12
#define XFRMA_SRCADDR 13
#define XFRMA_COADDR 14
#define XFRMA_LASTUSED 15
#define XFRMA_POLICY_TYPE 16
#define XFRMA_MIGRATE 17
#define XFRMA_ALG_AEAD 18
#define XFRMA_KMADDRESS 19
#define XFRMA_MAX 19

// Multicast groups.
#define XFRMNLGRP_ACQUIRE 1
// Groups are plain numbers, not bits: in a netlink bind mask, group n is bit n - 1, so
// XFRMNLGRP_SA (3) is mask 4.
#define XFRMNLGRP_EXPIRE 2
#define XFRMNLGRP_SA 3
#define XFRMNLGRP_POLICY 4
#define XFRMNLGRP_AEVENTS 5
#define XFRMNLGRP_REPORT 6
#define XFRMNLGRP_MIGRATE 7
#define XFRMNLGRP_MAPPING 8
#define XFRMNLGRP_MAX 8

// Policy directions, actions, template modes.
#define XFRM_POLICY_IN 0
#define XFRM_POLICY_OUT 1
#define XFRM_POLICY_FWD 2
#define XFRM_POLICY_ALLOW 0
#define XFRM_POLICY_BLOCK 1
#define XFRM_POLICY_ICMP 2
#define XFRM_MODE_TRANSPORT 0
#define XFRM_MODE_TUNNEL 1
#define XFRM_MODE_ROUTEOPTIMIZATION 2
#define XFRM_MODE_IN_TRIGGER 3
#define XFRM_MODE_BEET 4
#define XFRM_MODE_MAX 5
