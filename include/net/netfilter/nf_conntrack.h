// Tracked connections: the tuples of their two directions, the connection
// record, its status bits and the packet's state, and the table that
// finds, confirms, refreshes and ends them (net/netfilter/).
#pragma once

#include <net/netfilter.h>
#include <net/netfilter/nf_conntrack_netns.h>
#include <net/skbuff.h>
#include <xumel/atomic.h>
#include <xumel/gfp.h>
#include <xumel/jiffies.h>
#include <xumel/list_nulls.h>
#include <xumel/spinlock.h>
#include <xumel/timer.h>
#include <xumel/types.h>

struct net_namespace;
struct nf_ct_ext;
struct kernel_param;
struct nf_ct_l3proto_record;
struct nf_ct_l4proto_record;
struct seq_file;

// The object a packet points to; its first word is the use count.
struct nf_conntrack {
    atomic_t use;
};

union nf_ct_addr {
    u32 all[4];
    __be32 ip;
};

// One direction's key. The source part and the destination address are
// the nine words the hash reads.
struct nf_ct_tuple {
    struct {
        nf_ct_addr u3;
        union {
            __be16 all;
            __be16 port;
            struct {
                __be16 id;
            } icmp;
        } u;
        u16 l3num;
    } src;
    struct {
        nf_ct_addr u3;
        union {
            __be16 all;
            __be16 port;
            struct {
                u8 type, code;
            } icmp;
        } u;
        u8 protonum;
        u8 dir;
    } dst;
};
static_assert(sizeof(nf_ct_tuple) == 40);

struct nf_ct_tuple_node {
    hlist_nulls_node hnnode;
    nf_ct_tuple tuple;
};

enum : int { IP_CT_DIR_ORIGINAL = 0, IP_CT_DIR_REPLY = 1, IP_CT_DIR_MAX = 2 };

// Status bits.
enum : unsigned {
    IPS_EXPECTED_BIT = 0,
    IPS_SEEN_REPLY_BIT = 1,
    IPS_ASSURED_BIT = 2,
    IPS_CONFIRMED_BIT = 3,
    IPS_SRC_NAT_BIT = 4,
    IPS_DST_NAT_BIT = 5,
    IPS_SEQ_ADJUST_BIT = 6,
    IPS_SRC_NAT_DONE_BIT = 7,
    IPS_DST_NAT_DONE_BIT = 8,
    IPS_DYING_BIT = 9,
    IPS_FIXED_TIMEOUT_BIT = 10,
};
enum : unsigned {
    IPS_EXPECTED = 1u << IPS_EXPECTED_BIT,
    IPS_SEEN_REPLY = 1u << IPS_SEEN_REPLY_BIT,
    IPS_ASSURED = 1u << IPS_ASSURED_BIT,
    IPS_CONFIRMED = 1u << IPS_CONFIRMED_BIT,
    IPS_SRC_NAT = 1u << IPS_SRC_NAT_BIT,
    IPS_DST_NAT = 1u << IPS_DST_NAT_BIT,
    IPS_SEQ_ADJUST = 1u << IPS_SEQ_ADJUST_BIT,
    IPS_SRC_NAT_DONE = 1u << IPS_SRC_NAT_DONE_BIT,
    IPS_DST_NAT_DONE = 1u << IPS_DST_NAT_DONE_BIT,
    IPS_DYING = 1u << IPS_DYING_BIT,
    IPS_FIXED_TIMEOUT = 1u << IPS_FIXED_TIMEOUT_BIT,
};

// The packet's state, kept beside its connection pointer; 3 and up are
// the reply direction.
enum nf_ct_pkt_state : unsigned {
    IP_CT_ESTABLISHED = 0,
    IP_CT_RELATED = 1,
    IP_CT_NEW = 2,
    IP_CT_IS_REPLY = 3,
    IP_CT_ESTABLISHED_REPLY = 3,
    IP_CT_RELATED_REPLY = 4,
};

// Room for the largest tracker's state (TCP's).
#define NF_CT_PROTO_AREA 64

struct nf_conn {
    nf_conntrack ct_general;
    spinlock_t lock;
    nf_ct_tuple_node tuplehash[IP_CT_DIR_MAX];
    unsigned long status;
    nf_conn *master;
    timer_list timeout;
    u32 mark;
    union {
        u8 area[NF_CT_PROTO_AREA];
        u32 words[NF_CT_PROTO_AREA / 4];
    } proto;
    nf_ct_ext *ext;
    net_namespace *ct_net;
};

// Jiffies between a dying-list connection's retries.
#define NF_CT_DYING_RETRY_DELAY (15 * HZ)

static inline nf_conn *nf_ct_tuplehash_to_ctrack(const nf_ct_tuple_node *h) {
    return container_of(h, nf_conn, tuplehash[h->tuple.dst.dir]);
}
static inline int NF_CT_DIRECTION(const nf_ct_tuple_node *h) { return h->tuple.dst.dir; }

// Equal in every field but the direction: the ten words compared at once,
// the last without its low byte, which holds the direction on this
// big-endian processor.
static inline bool nf_ct_tuple_equal(const nf_ct_tuple *a, const nf_ct_tuple *b) {
    static_assert(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ && offsetof(nf_ct_tuple, dst.dir) == 39);
    const u32 *x = (const u32 *)a, *y = (const u32 *)b;
    u32 diff = (x[9] ^ y[9]) & 0xffffff00u;
    for (unsigned i = 0; i < 9; i++)
        diff |= x[i] ^ y[i];
    return diff == 0;
}

static inline bool nf_ct_is_confirmed(const nf_conn *ct) { return ct->status & IPS_CONFIRMED; }
static inline bool nf_ct_is_dying(const nf_conn *ct) { return ct->status & IPS_DYING; }
static inline net_namespace *nf_ct_net(const nf_conn *ct) { return ct->ct_net; }

// The packet's connection and state.
static inline nf_conn *nf_ct_get(const skbuff *skb, unsigned *ctinfo) {
    *ctinfo = skb->conntrack_info;
    return (nf_conn *)skb->conntrack_ref;
}

static inline void nf_ct_put(nf_conn *ct) {
    if (atomic_dec_and_test(&ct->ct_general.use))
        nf_conntrack_destroy(&ct->ct_general);
}

extern "C" {
extern unsigned nf_conntrack_htable_size;
extern int nf_conntrack_max;
extern u32 nf_ct_hash_seed;
extern spinlock_t nf_conntrack_lock;
extern nf_conn nf_conntrack_untracked;
extern void *nfnetlink_parse_nat_setup_hook;
// Set by NAT's sequence adjustment: 0 drops the packet.
extern int (*nf_nat_seq_adjust_hook)(skbuff *skb, nf_conn *ct, unsigned ctinfo);

nf_conn *nf_conntrack_alloc(net_namespace *net, const nf_ct_tuple *orig,
                            const nf_ct_tuple *repl, gfp_t gfp);
void nf_conntrack_free(nf_conn *ct);
nf_ct_tuple_node *__nf_conntrack_find(net_namespace *net, const nf_ct_tuple *tuple);
nf_ct_tuple_node *nf_conntrack_find_get(net_namespace *net, const nf_ct_tuple *tuple);
int nf_conntrack_tuple_taken(const nf_ct_tuple *tuple, const nf_conn *ignored);
void nf_conntrack_hash_insert(nf_conn *ct);
int __nf_conntrack_confirm(skbuff *skb);
void __nf_ct_refresh_acct(nf_conn *ct, unsigned ctinfo, const skbuff *skb,
                          unsigned long extra_jiffies, int do_acct);
bool __nf_ct_kill_acct(nf_conn *ct, unsigned ctinfo, const skbuff *skb, int do_acct);
void nf_ct_delete_from_lists(nf_conn *ct);
void nf_ct_insert_dying_list(nf_conn *ct);
void nf_ct_iterate_cleanup(net_namespace *net, bool (*iter)(nf_conn *ct, void *data),
                           void *data);
void nf_conntrack_flush_report(net_namespace *net, u32 pid, int report);
void *nf_ct_alloc_hashtable(unsigned *sizep, bool *vmalloced, bool nulls);
void nf_ct_free_hashtable(void *hash, bool vmalloced, unsigned size);
int nf_conntrack_set_hashsize(const char *val, kernel_param *kp);
void nf_conntrack_destroy_final(nf_conntrack *nfct);
int nf_ct_netns_start(net_namespace *net);
void nf_ct_netns_stop(net_namespace *net);

// The tracking of a packet at a hook: a verdict.
unsigned nf_conntrack_in(net_namespace *net, u8 pf, unsigned hooknum, skbuff *skb);
// nf_conntrack_in for family 2, the IPv4 hooks' entry, its arguments in
// a hook's order.
unsigned nf_conntrack_in_ipv4(unsigned hooknum, skbuff *skb, net_namespace *net);
bool nf_ct_get_tuple(const skbuff *skb, unsigned nhoff, unsigned dataoff, u16 l3num, u8 protonum,
                     nf_ct_tuple *tuple, const nf_ct_l3proto_record *l3proto,
                     const nf_ct_l4proto_record *l4proto);
bool nf_ct_get_tuplepr(const skbuff *skb, unsigned nhoff, u16 l3num, nf_ct_tuple *tuple);
bool nf_ct_invert_tuple(nf_ct_tuple *inverse, const nf_ct_tuple *orig,
                        const nf_ct_l3proto_record *l3proto, const nf_ct_l4proto_record *l4proto);
bool nf_ct_invert_tuplepr(nf_ct_tuple *inverse, const nf_ct_tuple *orig);
void nf_ct_attach_related(skbuff *nskb, skbuff *skb);
void nf_conntrack_alter_reply(nf_conn *ct, const nf_ct_tuple *newreply);
// /proc/net/nf_conntrack, its statistics and the settings of each
// namespace (net/netfilter/nf_conntrack_standalone.cpp).
int print_tuple(seq_file *s, const nf_ct_tuple *tuple, const nf_ct_l3proto_record *l3proto,
                const nf_ct_l4proto_record *l4proto);
void need_conntrack(void);
}

static inline void nf_ct_refresh_acct(nf_conn *ct, unsigned ctinfo, const skbuff *skb,
                                      unsigned long extra_jiffies) {
    __nf_ct_refresh_acct(ct, ctinfo, skb, extra_jiffies, 1);
}
static inline void nf_ct_refresh(nf_conn *ct, const skbuff *skb, unsigned long extra_jiffies) {
    __nf_ct_refresh_acct(ct, 0, skb, extra_jiffies, 0);
}
static inline bool nf_ct_kill_acct(nf_conn *ct, unsigned ctinfo, const skbuff *skb) {
    return __nf_ct_kill_acct(ct, ctinfo, skb, 1);
}
static inline bool nf_ct_kill(nf_conn *ct) { return __nf_ct_kill_acct(ct, 0, nullptr, 0); }
