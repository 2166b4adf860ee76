// IPv4 rule tables as user programs see them: the records of a rule blob,
// the request that hands a table its rules, the data of the port and
// ICMP matches, and one builder of rule blobs that the kernel's suites and
// the rule command share. Plain C with no other header; integers in the
// processor's (big-endian) order, addresses and masks in network order.
#pragma once

#define IPT_FUNCTION_MAXNAMELEN 29
#define IPT_TABLE_MAXNAMELEN 32
#define IPT_NUMHOOKS 5

// The selector of a rule; all zero bytes: unconditional.
struct ipt_rule_ip {
    unsigned int src, dst;
    unsigned int src_mask, dst_mask;
    char in_iface[16], out_iface[16];
    unsigned char in_iface_mask[16], out_iface_mask[16];
    unsigned short proto;
    unsigned char flags;
    unsigned char invflags;
};

// flags
#define IPT_F_FRAG 0x01 // only fragments after the first
#define IPT_F_GOTO 0x02 // a jump that pushes no return point
#define IPT_F_MASK 0x03
// invflags
#define IPT_INV_VIA_IN 0x01
#define IPT_INV_VIA_OUT 0x02
#define IPT_INV_TOS 0x04
#define IPT_INV_SRCIP 0x08
#define IPT_INV_DSTIP 0x10
#define IPT_INV_FRAG 0x20
#define IPT_INV_PROTO 0x40
#define IPT_INV_MASK 0x7f

// Packet and byte counts, and both as the last delta query saw them.
struct ipt_rule_counters {
    unsigned long long pcnt, bcnt;
    unsigned long long last_pcnt, last_bcnt;
};

// A rule's head; its matches, then its target, follow.
struct ipt_rule {
    struct ipt_rule_ip ip;
    unsigned int reserved;
    unsigned short target_pos;
    unsigned short rule_len;
    unsigned int back_link; // the kernel's own
    struct ipt_rule_counters counters;
    unsigned char acl_log;
    unsigned char report_hook;
    unsigned short report_sub_id;
    unsigned int report_id;
};

// The head of a match or target record; the data follows, its size
// rounded up to a multiple of 8.
struct ipt_elem_record {
    unsigned short size;
    char name[IPT_FUNCTION_MAXNAMELEN];
    unsigned char revision;
};

// The standard target (empty name): a jump to a blob offset, or a final
// verdict -v-1, or a return from the chain.
#define IPT_STANDARD_SIZE 40
#define IPT_VERDICT_DROP (-1)
#define IPT_VERDICT_ACCEPT (-2)
#define IPT_VERDICT_RETURN (-5)
// The "ERROR" target: heads user chains (the label is the chain's name)
// and ends the table (label "ERROR").
#define IPT_ERROR_SIZE 64
#define IPT_ERROR_LABEL_LEN 30

// A table's new rules: the blob follows the head.
struct ipt_replace_request {
    char name[IPT_TABLE_MAXNAMELEN];
    unsigned int valid_hooks;
    unsigned int num_rules;
    unsigned int size;
    unsigned int hook_entry[IPT_NUMHOOKS];
    unsigned int underflow[IPT_NUMHOOKS];
    unsigned int num_counters;
    unsigned int counters; // user address of num_counters counter records
    unsigned int pad;
};

// Data of the "tcp" match.
struct xt_tcp_data {
    unsigned short spts[2];
    unsigned short dpts[2];
    unsigned char option;
    unsigned char flg_mask;
    unsigned char flg_cmp;
    unsigned char invflags; // 0x01 sports, 0x02 dports, 0x04 flags, 0x08 option
};
// Data of the "udp" and "udplite" matches.
struct xt_udp_data {
    unsigned short spts[2];
    unsigned short dpts[2];
    unsigned char invflags; // 0x01 sports, 0x02 dports
    unsigned char spare;
};
// Data of the "icmp" match; type 0xff is any type.
struct ipt_icmp_data {
    unsigned char type;
    unsigned char code[2];
    unsigned char invflags; // 0x01 inverts
};

// The socket options of level IP (0) on an AF_INET socket through which the
// network administrator loads, reads and counts a table's rules.
enum { ipt_opt_replace = 64, ipt_opt_add_counters = 65 };
enum {
    ipt_opt_get_info = 64,
    ipt_opt_get_rules = 65,
    ipt_opt_match_revision = 66,
    ipt_opt_target_revision = 67,
    ipt_opt_get_deltas = 68,
};

// ipt_opt_get_info: the name in, the rest out; exactly 84 bytes.
struct ipt_table_info_request {
    char name[IPT_TABLE_MAXNAMELEN];
    unsigned int valid_hooks;
    unsigned int hook_entry[IPT_NUMHOOKS];
    unsigned int underflow[IPT_NUMHOOKS];
    unsigned int num_rules;
    unsigned int size;
};

// ipt_opt_get_rules: the head, then size bytes of blob with each rule's
// counters and its matches' and target's names; 40 + size bytes.
struct ipt_rules_request {
    char name[IPT_TABLE_MAXNAMELEN];
    unsigned int size;
    unsigned int pad;
};

// ipt_opt_add_counters: the head, then num_counters counter records (only
// the first 16 bytes of each count); 40 + 32 x num_counters bytes.
struct ipt_counters_request {
    char name[IPT_TABLE_MAXNAMELEN];
    unsigned int num_counters;
    unsigned int pad;
};

// ipt_opt_match_revision and ipt_opt_target_revision: the best revision
// of the name is the call's result; exactly 30 bytes.
struct ipt_revision_request {
    char name[IPT_FUNCTION_MAXNAMELEN];
    unsigned char revision;
};

// ipt_opt_get_deltas: packets and bytes since the last query for the rules
// of one hook (1 INPUT, 3 OUTPUT) reported under it, from rule start of
// the hook's chain, at most capacity records; 48 + 24 x capacity bytes.
// returned: the records written, or IPT_DELTAS_END when the hook's rules
// ended within the window.
#define IPT_DELTAS_END 0xFFFFFFFFu
struct ipt_delta_request {
    char name[IPT_TABLE_MAXNAMELEN];
    unsigned int capacity;
    unsigned int returned;
    unsigned int start;
    unsigned int hook;
};
struct ipt_delta_record {
    unsigned int report_id;
    unsigned short report_sub_id;
    unsigned short zero;
    unsigned long long packets;
    unsigned long long bytes;
};

// The data of the "SNAT" and "DNAT" targets of the "nat" table: one range
// of addresses and ports (or ICMP identifiers).
#define IPT_NAT_MAP_IPS 0x01
#define IPT_NAT_PROTO_SPECIFIED 0x02
#define IPT_NAT_PROTO_RANDOM 0x04
#define IPT_NAT_PERSISTENT 0x08
struct ipt_nat_target_data {
    unsigned int rangesize; // must be 1
    unsigned int flags;
    unsigned int min_ip, max_ip;
    unsigned short min_proto, max_proto;
};

// The builder: rules appended to a caller's buffer, each opened by
// ipt_build_rule, given its matches and closed by its target. A rule that
// does not fit marks the builder failed.
struct ipt_blob_builder {
    unsigned char *buf;
    unsigned int cap;
    unsigned int size;
    unsigned int num_rules;
    unsigned int rule; // offset of the open rule
    int failed;
};

static inline void ipt_build_init(struct ipt_blob_builder *b, void *buf, unsigned int cap) {
    b->buf = (unsigned char *)buf;
    b->cap = cap;
    b->size = 0;
    b->num_rules = 0;
    b->rule = 0;
    b->failed = 0;
}

// Room for len zeroed bytes at the end, or null.
static inline unsigned char *ipt_build_room(struct ipt_blob_builder *b, unsigned int len) {
    unsigned int i;
    unsigned char *p;
    if (b->failed || len > b->cap - b->size) {
        b->failed = 1;
        return 0;
    }
    p = b->buf + b->size;
    for (i = 0; i < len; i++)
        p[i] = 0;
    b->size += len;
    return p;
}

static inline struct ipt_rule *ipt_build_rule_at(struct ipt_blob_builder *b, unsigned int off) {
    return (struct ipt_rule *)(b->buf + off);
}

// Opens a rule with the selector (null: unconditional); its offset.
static inline unsigned int ipt_build_rule(struct ipt_blob_builder *b, const struct ipt_rule_ip *ip,
                                          unsigned char acl_log) {
    unsigned int off = b->size;
    struct ipt_rule *r = (struct ipt_rule *)ipt_build_room(b, sizeof(struct ipt_rule));
    if (!r)
        return off;
    if (ip)
        r->ip = *ip;
    r->acl_log = acl_log;
    b->rule = off;
    return off;
}

static inline unsigned char *ipt_build_elem(struct ipt_blob_builder *b, const char *name,
                                            unsigned char revision, const void *data,
                                            unsigned int len) {
    unsigned int i, size = (unsigned int)sizeof(struct ipt_elem_record) + ((len + 7) & ~7u);
    struct ipt_elem_record *rec = (struct ipt_elem_record *)ipt_build_room(b, size);
    if (!rec)
        return 0;
    rec->size = (unsigned short)size;
    for (i = 0; name[i] && i < IPT_FUNCTION_MAXNAMELEN - 1; i++)
        rec->name[i] = name[i];
    rec->revision = revision;
    for (i = 0; i < len; i++)
        ((unsigned char *)(rec + 1))[i] = ((const unsigned char *)data)[i];
    return (unsigned char *)rec;
}

static inline void ipt_build_match(struct ipt_blob_builder *b, const char *name,
                                   unsigned char revision, const void *data, unsigned int len) {
    ipt_build_elem(b, name, revision, data, len);
}

// Closes the open rule with a target.
static inline void ipt_build_target(struct ipt_blob_builder *b, const char *name,
                                    unsigned char revision, const void *data, unsigned int len) {
    unsigned int pos = b->size - b->rule;
    if (!ipt_build_elem(b, name, revision, data, len))
        return;
    ipt_build_rule_at(b, b->rule)->target_pos = (unsigned short)pos;
    ipt_build_rule_at(b, b->rule)->rule_len = (unsigned short)(b->size - b->rule);
    b->num_rules++;
}

static inline void ipt_build_standard(struct ipt_blob_builder *b, int verdict) {
    int data[2] = { verdict, 0 };
    ipt_build_target(b, "", 0, data, sizeof(data));
}

// The verdict of a closed rule ending in the standard target (a jump
// whose destination comes later).
static inline void ipt_build_set_verdict(struct ipt_blob_builder *b, unsigned int rule, int verdict) {
    struct ipt_rule *r = ipt_build_rule_at(b, rule);
    *(int *)(b->buf + rule + r->target_pos + sizeof(struct ipt_elem_record)) = verdict;
}

static inline void ipt_build_error(struct ipt_blob_builder *b, const char *label) {
    char data[IPT_ERROR_SIZE - sizeof(struct ipt_elem_record)];
    unsigned int i;
    for (i = 0; i < sizeof(data); i++)
        data[i] = 0;
    for (i = 0; label[i] && i < IPT_ERROR_LABEL_LEN - 1; i++)
        data[i] = label[i];
    ipt_build_target(b, "ERROR", 0, data, sizeof(data));
}
