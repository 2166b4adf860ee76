// The IPv4 forwarding information base: shared route attributes
// (net/ipv4/fib_semantics.cpp), hash-zone tables (net/ipv4/fib_hash.cpp),
// the per-namespace table set with its route messages, address types and
// kernel routes (net/ipv4/fib_frontend.cpp) and the IPv4 policy rules
// (net/ipv4/fib_rules.cpp).
#pragma once

#include <net/fib_rules.h>
#include <net/flow.h>
#include <net/in.h>
#include <xumel/atomic.h>
#include <xumel/list.h>
#include <xumel/netlink-abi.h>
#include <xumel/types.h>

// Defines the records that carry an IPv4 route from request to lookup answer, and the calls that
// pass them around. A route change travels as a fib_route_spec into the insert or remove pointer
// of a fib_routing_table, while a lookup takes a flow_key and fills a fib_lookup_result. That
// result can point at a reference-counted fib_info and a policy_rule, so whoever holds it hands
// both back through fib_result_release. The inline mask helpers at the end work on host-order
// values, unlike the __be32 addresses in the records.
struct net_device;
struct net_namespace;
struct nlattr;
struct policy_rule;
struct skbuff;
struct netlink_dump_state;
struct in_ifaddr;
struct fib_info;

#define RTAX_MAX 13
#define RTAX_WINDOW 3
#define RTAX_RTT 4
#define RTAX_ADVMSS 8

struct fib_next_hop {
    net_device *dev; // referenced while set
    hlist_node hash; // in fib_nexthop_by_device
    // Leads from an entry found through the device hash back to the fib_info that embeds it.
    fib_info *parent;
    u32 flags;
    u8 scope;
    s32 oif;
    __be32 gw;
};

struct fib_info {
    hlist_node hash;  // fib_info_by_key
    hlist_node lhash; // fib_info_by_source, with a preferred source
    net_namespace *net;
    int treeref;
    // The count that fib_info_put drops; treeref is separate and plays no part in that call.
    atomic_t clntref;
    int dead;
    u32 flags;
    int protocol;
    __be32 prefsrc;
    u32 priority;
    // Valid indexes are 0 to 12; RTAX_MAX itself is one past the end.
    u32 metrics[RTAX_MAX];
    int nhs;
    fib_next_hop nh;
};

// A parsed route add or delete.
struct fib_route_spec {
    u8 dst_len;
    u8 tos;
    u8 protocol;
    u8 scope;
    u8 type;
    u32 table;
    __be32 dst;
    __be32 gw;
    s32 oif;
    u32 flags;
    u32 priority;
    __be32 prefsrc;
    nlattr *mx;
    int mx_len;
    nlattr *mp;
    int mp_len;
    u32 flow;
    u32 nlflags;
    nlmsghdr *nlh;
    net_namespace *net;
    u32 portid;
};

struct fib_lookup_result {
    u8 prefixlen;
    u8 nh_sel;
    u8 type;
    u8 scope;
    // This and r may be null, and fib_result_release tests both, so they must be null or valid
    // before it runs, never uninitialised.
    fib_info *fi;
    policy_rule *r;
};

struct fib_mask_zone;
struct fib_routing_table {
    hlist_node link;
    u32 id;
    int default_idx;
    int (*lookup)(fib_routing_table *tb, const flow_key *fl, fib_lookup_result *res);
    int (*insert)(fib_routing_table *tb, fib_route_spec *cfg);
    int (*remove)(fib_routing_table *tb, fib_route_spec *cfg);
    int (*dump)(fib_routing_table *tb, skbuff *skb, netlink_dump_state *cb);
    int (*flush)(fib_routing_table *tb);
    void (*select_default)(fib_routing_table *tb, const flow_key *fl, fib_lookup_result *res);
    // 33 slots cover the prefix lengths 0 to 32 inclusive.
    fib_mask_zone *zones[33];
    fib_mask_zone *zone_list;
};

// The route types' lookup errors and widest scopes.
struct fib_route_type_prop {
    int error;
    u8 scope;
};
// The routing ioctls' request (SIOCADDRT, SIOCDELRT).
struct rtentry_abi {
    u32 pad1;
    sockaddr_in dst;
    sockaddr_in gateway;
    sockaddr_in genmask;
    u16 flags;
    u16 pad2;
    u32 pad3;
    u32 pad4;
    s16 metric;
    u16 pad5;
    // Kept as a 32-bit integer so that the layout does not depend on the compiler's pointer width.
    u32 dev; // user pointer to the device name
    u32 mtu;
    u32 window;
    u16 irtt;
    u16 pad6;
};
// Three 16-byte socket addresses and 36 bytes of other fields; a changed size would break callers
// that pass this record by address.
static_assert(sizeof(rtentry_abi) == 84);

#define RTF_UP 0x0001
#define RTF_GATEWAY 0x0002
#define RTF_HOST 0x0004
#define RTF_MTU 0x0040
#define RTF_WINDOW 0x0080
#define RTF_IRTT 0x0100
#define RTF_REJECT 0x0200
#define SIOCADDRT 0x890B
#define SIOCDELRT 0x890C

// The extra element lets RTN_MAX itself serve as an index.
extern "C" const fib_route_type_prop fib_route_type_props[RTN_MAX + 1];

#define FIB_TABLE_HASHSZ 256
// The front end's own netlink flag: append within a run of equal routes.
#define NLM_F_APPEND 0x800

extern "C" {
// Route semantics.
fib_info *fib_info_create(fib_route_spec *cfg);
void fib_info_release(fib_info *fi);
void fib_info_free(fib_info *fi);
int fib_semantic_match(list_head *head, const flow_key *fl, fib_lookup_result *res, int prefixlen);
int fib_nexthop_matches(fib_route_spec *cfg, fib_info *fi);
int fib_route_fill(skbuff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, u8 scope,
                   __be32 dst, int dst_len, u8 tos, fib_info *fi, unsigned flags);
void fib_route_notify(int event, __be32 key, int dst_len, u8 tos, u8 type, u8 scope,
                      fib_info *fi, u32 tb_id, fib_route_spec *cfg, unsigned nlflags);
int fib_nexthops_down_dev(net_device *dev, int force);
int fib_infos_down_source(net_namespace *net, __be32 local);
__be32 fib_result_prefsrc(fib_lookup_result *res);
int fib_gateway_in_use(__be32 gw, net_device *dev);
extern int fib_info_count;

// Hash-zone tables.
fib_routing_table *fib_zones_new_table(u32 id);
void fib_zones_start(void);
int fib_route_proc_init(net_namespace *net);
void fib_route_proc_exit(net_namespace *net);

// The front end.
fib_routing_table *fib_table_by_id(net_namespace *net, u32 id);
fib_routing_table *fib_table_by_id_or_new(net_namespace *net, u32 id);
void fib_flush_tables(net_namespace *net);
void fib_choose_default(net_namespace *net, const flow_key *fl, fib_lookup_result *res);
unsigned inet_addr_type(net_namespace *net, __be32 addr);
unsigned inet_dev_addr_type(net_namespace *net, const net_device *dev, __be32 addr);
net_device *ip_dev_find(net_namespace *net, __be32 addr);
int fib_check_source(__be32 src, __be32 dst, u8 tos, int oif, net_device *dev, __be32 *spec_dst,
                     u32 *itag, u32 mark);
int fib_route_ioctl(net_namespace *net, unsigned cmd, void *arg);
void fib_add_ifaddr(in_ifaddr *ifa);

// Policy rules.
int ipv4_rules_lookup(net_namespace *net, flow_key *fl, fib_lookup_result *res);
int ipv4_rules_init(net_namespace *net);
void ipv4_rules_exit(net_namespace *net);
u32 fib_rule_table(policy_rule *r);
}

// Needs a non-null fi. The caller must not touch fi afterwards, since dropping the last reference
// frees it.
static inline void fib_info_put(fib_info *fi) {
    if (atomic_dec_and_test(&fi->clntref))
        fib_info_free(fi);
}

static inline void fib_result_release(fib_lookup_result *res) {
    if (res->fi)
        fib_info_put(res->fi);
    if (res->r)
        fib_rule_put(res->r);
    // Clearing both pointers makes a second release of the same result do nothing instead of
    // dropping the references twice.
    res->fi = nullptr;
    res->r = nullptr;
}

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. Length 24 gives
// ~0u << 8, or 0xffffff00.
static inline u32 inet_make_mask(int len) { return len ? ~0u << (32 - len) : 0; }
// Counts from the lowest set bit, so the answer is a prefix length only for a contiguous mask:
// 0xffffff00 has 8 trailing zeros and gives 24. Zero is tested first because __builtin_ctz(0) is
// undefined.
static inline int inet_mask_len(u32 mask) { return mask ? 32 - __builtin_ctz(mask) : 0; }
static inline bool bad_mask(u32 mask, u32 addr) {
    // True when addr has bits outside the mask or the mask has a hole. The inverse of a contiguous
    // mask is a run of low ones, which shares no bit with itself plus one: 0xff & 0x100 is 0. For
    // 0xff00ff00 the inverse 0x00ff00ff and 0x00ff0100 share 0x00ff0000, so it is rejected.
    return (addr & ~mask) || ((~mask) & ((~mask) + 1));
}
