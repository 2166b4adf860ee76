// The IPsec transform framework: policies and their database, SAs and
// theirs, key managers, transform types and modes, and the per-family
// state operations (net/xfrm/).
#pragma once

#include <net/flow.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <xumel/atomic.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/spinlock.h>
#include <xumel/timer.h>
#include <xumel/types.h>
#include <xumel/xfrm-abi.h>

struct dst;
struct module;
struct skbuff;
struct sock;

// The IPsec protocols, and the filter that means all three.
enum : u8 { IPPROTO_ESP = 50, IPPROTO_AH = 51, IPPROTO_COMP = 108, IPSEC_PROTO_ANY = 255 };

// Directions; per-socket policies sit at 3 + the socket direction.
enum : int { XFRM_POLICY_MAX = 3 };
#define XFRM_POLICY_TYPE_MAIN 0
#define XFRM_POLICY_TYPE_SUB 1
#define XFRM_POLICY_TYPE_ANY 255
#define XFRM_MAX_DEPTH 6

// SA states.
enum : u8 {
    XFRM_STATE_VOID = 0,
    XFRM_STATE_ACQ = 1,
    XFRM_STATE_VALID = 2,
    XFRM_STATE_ERROR = 3,
    XFRM_STATE_EXPIRED = 4,
    XFRM_STATE_DEAD = 5,
};

// SA flags of this framework; the other bits belong to types, modes and
// the configuration interface.
enum : u8 { XFRM_STATE_NOPMTUDISC = 4, XFRM_STATE_WILDRECV = 8, XFRM_STATE_ICMP = 16 };

// SA xflags.
#define XFRM_TIME_DEFER 1

// Replay events.
enum : u32 { XFRM_REPLAY_UPDATE = 16, XFRM_REPLAY_TIMEOUT = 32 };

#define XFRM_INF (~0ull)

struct xfrm_policy_template {
    xfrm_sa_id id;
    xfrm_address saddr;
    u16 encap_family;
    u32 reqid;
    u8 mode;
    u8 share;
    u8 optional;
    u8 allalgs;
    u32 aalgos;
    u32 ealgos;
    u32 calgos;
};

// The link of a policy or walk cursor in its namespace's all-policies
// list; cursors are always dead, so walks pass them.
struct xfrm_policy_walk_entry {
    list_head all;
    u8 dead;
};

struct xfrm_policy_walker {
    xfrm_policy_walk_entry walk;
    u8 type;
    u32 count;
};

struct xfrm_policy {
    net_namespace *net;
    hlist_node bydst; // also the reap list's link once retired
    hlist_node byidx;
    rwlock_t lock; // the dead flag and the bundles
    atomic_t refcnt;
    timer_list timer;
    u32 priority;
    u32 index; // low three bits: the direction
    xfrm_traffic_selector selector;
    xfrm_lifetime_limits lft;
    xfrm_lifetime_counters curlft;
    dst *bundles;
    xfrm_policy_walk_entry walk;
    u8 type;
    u8 action;
    u8 flags;
    u8 xfrm_nr;
    u16 family;
    void *security;
    xfrm_policy_template xfrm_vec[XFRM_MAX_DEPTH];
};

struct xfrm_spd_info {
    u32 incnt, outcnt, fwdcnt;
    u32 inscnt, outscnt, fwdscnt;
    u32 spdhcnt, spdhmcnt;
};

// An SA's link in the all-SAs list, its state and the key manager's
// acquire sequence; cursors carry state dead and their protocol filter.
struct xfrm_state_walk_entry {
    list_head all;
    u8 state;
    u8 dying;
    u8 proto;
    u32 seq;
};

struct xfrm_sa_walker {
    xfrm_state_walk_entry walk;
    u32 count;
};

struct xfrm_sad_info {
    u32 sadhcnt;
    u32 sadhmcnt;
    u32 sadcnt;
};

struct xfrm_type_ops;
struct xfrm_mode_ops;

struct xfrm_state {
    net_namespace *net;
    hlist_node bydst; // also the reap list's link once dead
    hlist_node bysrc;
    hlist_node byspi;
    atomic_t refcnt;
    spinlock_t lock;
    xfrm_sa_id id;
    xfrm_traffic_selector sel;
    u32 genid;
    xfrm_state_walk_entry km;
    struct {
        u32 reqid;
        u8 mode;
        u8 replay_window;
        u8 aalgo, ealgo, calgo;
        u8 flags;
        u16 family;
        xfrm_address saddr;
        int header_len;
        int trailer_len;
    } props;
    xfrm_lifetime_limits lft;
    xfrm_wire_alg *aalg;
    xfrm_wire_alg *ealg;
    xfrm_wire_alg *calg;
    xfrm_wire_aead_alg *aead;
    xfrm_udp_encap *encap;
    xfrm_address *coaddr;
    xfrm_state *tunnel;
    atomic_t tunnel_users;
    xfrm_replay_counters replay;
    xfrm_replay_counters preplay;
    u32 xflags;
    u32 replay_maxage; // jiffies
    u32 replay_maxdiff;
    timer_list rtimer;
    xfrm_sa_stats stats;
    xfrm_lifetime_counters curlft;
    timer_list timer;
    unsigned long lastused;
    const xfrm_type_ops *type;
    xfrm_mode_ops *inner_mode;
    xfrm_mode_ops *inner_mode_iaf;
    xfrm_mode_ops *outer_mode;
    void *security;
    void *data;
};

// What a key manager hears with an event.
struct xfrm_km_event {
    u32 data; // the hard flag of expiries, the replay event's value
    u32 seq;
    u32 pid;
    u32 event;
    net_namespace *net; // of a flush, which names no SA or policy
};

struct xfrm_key_manager {
    list_head list;
    const char *id;
    int (*notify)(xfrm_state *x, const xfrm_km_event *c);
    int (*acquire)(xfrm_state *x, xfrm_policy_template *t, xfrm_policy *xp, int dir);
    xfrm_policy *(*compile_policy)(sock *sk, int opt, u8 *data, int len, int *dir);
    int (*new_mapping)(xfrm_state *x, xfrm_address *ipaddr, __be16 sport);
    int (*notify_policy)(xfrm_policy *xp, int dir, const xfrm_km_event *c);
    int (*report)(net_namespace *net, u8 proto, xfrm_traffic_selector *sel, xfrm_address *addr);
    int (*migrate)(void); // never called
};

struct xfrm_state_family_ops {
    u32 family;
    u32 proto;
    __be16 eth_proto;
    module *owner;
    const xfrm_type_ops *type_map[256];
    xfrm_mode_ops *mode_map[XFRM_MODE_MAX];
    int (*init_flags)(xfrm_state *x);
    void (*init_tempsel)(xfrm_state *x, const flow_key *fl, const xfrm_policy_template *tmpl,
                         const xfrm_address *daddr, const xfrm_address *saddr);
    int (*tmpl_sort)(void);
    int (*state_sort)(void);
    int (*output)(skbuff *skb);
    int (*extract_input)(xfrm_state *x, skbuff *skb);
    int (*extract_output)(xfrm_state *x, skbuff *skb);
    int (*transport_finish)(skbuff *skb, int async);
};

// Type flags.
enum : u8 {
    XFRM_TYPE_NON_FRAGMENT = 1,
    XFRM_TYPE_REPLAY_PROT = 2,
    XFRM_TYPE_LOCAL_COADDR = 4,
    XFRM_TYPE_REMOTE_COADDR = 8,
};

struct xfrm_type_ops {
    const char *description;
    module *owner;
    u8 proto;
    u8 flags;
    int (*init_state)(xfrm_state *x);
    void (*destructor)(xfrm_state *x);
    int (*input)(xfrm_state *x, skbuff *skb);
    int (*output)(xfrm_state *x, skbuff *skb);
    int (*reject)(xfrm_state *x, skbuff *skb, const flow_key *fl);
    int (*hdr_offset)(xfrm_state *x, skbuff *skb, u8 **prevhdr);
    u32 (*get_mtu)(xfrm_state *x, int mtu);
};

// Mode flags.
#define XFRM_MODE_FLAG_TUNNEL 1

struct xfrm_mode_ops {
    int (*input2)(xfrm_state *x, skbuff *skb);
    int (*input)(xfrm_state *x, skbuff *skb);
    int (*output2)(xfrm_state *x, skbuff *skb);
    int (*output)(xfrm_state *x, skbuff *skb);
    xfrm_state_family_ops *afinfo;
    module *owner;
    u32 encap;
    int flags;
};

// A row of the algorithm tables: the cryptographic name, an older one,
// whether the cryptographic API is known to have it, the numbers of its
// kind, and the key manager's descriptor.
struct xfrm_alg_desc {
    u8 sadb_alg_id;
    u8 sadb_alg_ivlen;
    u16 sadb_alg_minbits;
    u16 sadb_alg_maxbits;
    u16 sadb_alg_reserved;
};

struct xfrm_alg_entry {
    const char *name;
    const char *compat;
    u8 available : 1;
    // Authentication: ICV bits used, full digest bits; encryption: block
    // bits, default key bits; compression: threshold; AEAD: ICV bits.
    u16 info[2];
    xfrm_alg_desc desc;
};

extern "C" {
xfrm_alg_entry *xfrm_aalg_get_byid(int alg_id);
xfrm_alg_entry *xfrm_ealg_get_byid(int alg_id);
xfrm_alg_entry *xfrm_calg_get_byid(int alg_id);
xfrm_alg_entry *xfrm_aalg_get_byname(const char *name, int probe);
xfrm_alg_entry *xfrm_ealg_get_byname(const char *name, int probe);
xfrm_alg_entry *xfrm_calg_get_byname(const char *name, int probe);
xfrm_alg_entry *xfrm_aead_get_byname(const char *name, int icv_len, int probe);
xfrm_alg_entry *xfrm_aalg_get_byidx(unsigned idx);
xfrm_alg_entry *xfrm_ealg_get_byidx(unsigned idx);
int xfrm_count_auth_supported(void);
int xfrm_count_enc_supported(void);
void xfrm_probe_algs(void);
}

// One transform of a bundle: a route entry laid out as the family's, so
// the family's code reads route fields from it, stacked on the route below.
struct xfrm_dst {
    rt_cache_entry rt;
    dst *route; // referenced
    u32 genid;
    u32 route_mtu_cached;
    u32 child_mtu_cached;
    u32 route_cookie;
    u32 path_cookie;
};

// A namespace's copy of a family's bundle operations.
struct xfrm_dst_ops_copy {
    dst_family_ops ops;
    net_namespace *net;
};
static inline net_namespace *xfrm_dst_ops_net(dst_family_ops *ops) {
    return container_of(ops, xfrm_dst_ops_copy, ops)->net;
}

static inline xfrm_state *dst_xfrm(const dst *d) { return (xfrm_state *)d->transform; }

struct xfrm_policy_family_ops {
    u16 family;
    dst_family_ops *dst_ops;
    int (*garbage_collect)(net_namespace *net);
    dst *(*dst_lookup)(net_namespace *net, int tos, const xfrm_address *saddr,
                       const xfrm_address *daddr);
    int (*get_saddr)(net_namespace *net, xfrm_address *saddr, const xfrm_address *daddr);
    dst *(*find_bundle)(const flow_key *fl, xfrm_policy *policy);
    void (*decode_session)(skbuff *skb, flow_key *fl, int reverse);
    int (*get_tos)(const flow_key *fl);
    int (*init_path)(xfrm_dst *path, dst *d, int nfheader_len);
    int (*fill_dst)(xfrm_dst *xdst, net_device *dev);
};

// The SAs a received packet went through, in the order they were undone.
struct sec_path {
    atomic_t refcnt;
    int len;
    xfrm_state *xvec[XFRM_MAX_DEPTH];
};

// The IPsec views of a packet's control block, after the IP layer's
// parameter area.
#define XFRM_CB_IP_AREA 24
struct xfrm_seq_cb {
    u8 ip_area[XFRM_CB_IP_AREA];
    union {
        u64 output;
        __be32 input;
    } seq;
};
struct xfrm_header_cb {
    u8 ip_area[XFRM_CB_IP_AREA];
    __be16 id;
    __be16 frag_off;
    u8 ihl;
    u8 tos;
    u8 ttl;
    u8 protocol;
    u8 optlen;
    u8 flow_lbl[3];
};
struct xfrm_rcv_cb {
    u8 ip_area[XFRM_CB_IP_AREA];
    u32 daddroff;
    u32 family;
};
static inline xfrm_seq_cb *XFRM_SEQ_CB(skbuff *skb) { return (xfrm_seq_cb *)skb->control_block; }
static inline xfrm_header_cb *XFRM_HEADER_CB(skbuff *skb) { return (xfrm_header_cb *)skb->control_block; }
static inline xfrm_rcv_cb *XFRM_RCV_CB(skbuff *skb) { return (xfrm_rcv_cb *)skb->control_block; }

// Per-packet flags of IPv4 in its parameter area.
#define IPCB_XFRM_TUNNEL_SIZE 2
#define IPCB_XFRM_TRANSFORMED 4

// __xfrm_lookup flags.
#define XFRM_LOOKUP_WAIT 1
#define XFRM_LOOKUP_ICMP 2

static inline void xfrm_pol_hold(xfrm_policy *xp) { atomic_inc(&xp->refcnt); }
static inline void xfrm_state_hold(xfrm_state *x) { atomic_inc(&x->refcnt); }

extern "C" {
// Namespace state and its hash tables.
void xfrm_core_init(void);
int xfrm_netns_setup(net_namespace *net);
void xfrm_netns_teardown(net_namespace *net);
hlist_head *xfrm_hash_table_alloc(size_t bytes);
void xfrm_hash_table_free(hlist_head *table, size_t bytes);

// Key managers, per-family state operations, types and modes.
int xfrm_register_km(xfrm_key_manager *km);
int xfrm_unregister_km(xfrm_key_manager *km);
void km_state_notify(xfrm_state *x, const xfrm_km_event *c);
void km_state_expired(xfrm_state *x, int hard, u32 pid);
int km_query(xfrm_state *x, xfrm_policy_template *t, xfrm_policy *pol);
int km_new_mapping(xfrm_state *x, xfrm_address *ipaddr, __be16 sport);
void km_policy_notify(xfrm_policy *xp, int dir, const xfrm_km_event *c);
void km_policy_expired(xfrm_policy *xp, int dir, int hard, u32 pid);
int km_report(net_namespace *net, u8 proto, xfrm_traffic_selector *sel, xfrm_address *addr);
int xfrm_state_register_afinfo(xfrm_state_family_ops *afinfo);
int xfrm_state_unregister_afinfo(xfrm_state_family_ops *afinfo);
int xfrm_register_type(const xfrm_type_ops *type, unsigned short family);
int xfrm_unregister_type(const xfrm_type_ops *type, unsigned short family);
int xfrm_register_mode(xfrm_mode_ops *mode, int family);
int xfrm_unregister_mode(xfrm_mode_ops *mode, int family);
int xfrm_init_state(xfrm_state *x);
// The family's operations with the family lock read-held, or null
// without it; the release pairs with a found record.
xfrm_state_family_ops *xfrm_state_family_find(unsigned family);
void xfrm_state_family_release(xfrm_state_family_ops *afinfo);
xfrm_mode_ops *xfrm_mode_find(unsigned encap, int family);
void xfrm_mode_release(xfrm_mode_ops *mode);

// The policy database.
extern mutex xfrm_cfg_mutex;
xfrm_policy *xfrm_policy_alloc(net_namespace *net, gfp_t gfp);
void xfrm_policy_destroy(xfrm_policy *xp);
int xfrm_policy_insert(int dir, xfrm_policy *xp, int excl);
xfrm_policy *xfrm_policy_bysel_ctx(net_namespace *net, u8 type, int dir,
                                   const xfrm_traffic_selector *sel, void *ctx, int delete_it,
                                   int *err);
xfrm_policy *xfrm_policy_byid(net_namespace *net, u8 type, int dir, u32 id, int delete_it,
                              int *err);
int xfrm_policy_delete(xfrm_policy *xp, int dir);
int xfrm_policy_flush(net_namespace *net, u8 type, void *audit);
void xfrm_policy_walk_init(xfrm_policy_walker *walk, u8 type);
int xfrm_policy_walk(net_namespace *net, xfrm_policy_walker *walk,
                     int (*func)(xfrm_policy *xp, int dir, int count, void *data), void *data);
void xfrm_policy_walk_done(xfrm_policy_walker *walk);
void xfrm_spd_getinfo(net_namespace *net, xfrm_spd_info *si);
int xfrm_policy_match_flow(net_namespace *net, const flow_key *fl, u16 family, u8 dir, void **objp,
                           atomic_t **obj_refp);
xfrm_policy *xfrm_sk_policy_find(sock *sk, int dir, const flow_key *fl);
int xfrm_sk_policy_set(sock *sk, int dir, xfrm_policy *xp);
int xfrm_sk_policies_clone(sock *sk);
void xfrm_sk_policies_free(sock *sk);
int xfrm_user_policy(sock *sk, int optname, u8 *optval, int optlen);
int xfrm_sel_match_flow(const xfrm_traffic_selector *sel, const flow_key *fl, unsigned short family);

// The SA database.
xfrm_state *xfrm_state_alloc(net_namespace *net);
void xfrm_state_insert(xfrm_state *x);
int xfrm_state_add(xfrm_state *x);
int xfrm_state_update(xfrm_state *x);
int xfrm_state_delete(xfrm_state *x);
int __xfrm_state_delete(xfrm_state *x);
void xfrm_state_delete_tunnel(xfrm_state *x);
int xfrm_state_flush(net_namespace *net, u8 proto, void *audit);
xfrm_state *xfrm_state_lookup(net_namespace *net, const xfrm_address *daddr, __be32 spi, u8 proto,
                              unsigned short family);
xfrm_state *xfrm_state_lookup_byaddr(net_namespace *net, const xfrm_address *daddr,
                                     const xfrm_address *saddr, u8 proto, unsigned short family);
xfrm_state *xfrm_find_acq(net_namespace *net, u8 mode, u32 reqid, u8 proto,
                          const xfrm_address *daddr, const xfrm_address *saddr, int create,
                          unsigned short family);
xfrm_state *xfrm_find_acq_byseq(net_namespace *net, u32 seq);
u32 xfrm_get_acqseq(void);
int xfrm_alloc_spi(xfrm_state *x, u32 low, u32 high);
xfrm_state *xfrm_stateonly_find(net_namespace *net, const xfrm_address *daddr,
                                const xfrm_address *saddr, unsigned short family, u8 mode, u8 proto,
                                u32 reqid);
int xfrm_state_check_expire(xfrm_state *x);
void xfrm_state_walk_init(xfrm_sa_walker *walk, u8 proto);
int xfrm_state_walk(net_namespace *net, xfrm_sa_walker *walk,
                    int (*func)(xfrm_state *x, int count, void *data), void *data);
void xfrm_state_walk_done(xfrm_sa_walker *walk);
void xfrm_sad_getinfo(net_namespace *net, xfrm_sad_info *si);
void __xfrm_state_destroy(xfrm_state *x);
xfrm_state *xfrm_sa_resolve(const xfrm_address *daddr, const xfrm_address *saddr,
                            const flow_key *fl, xfrm_policy_template *tmpl, xfrm_policy *pol,
                            int *err, unsigned short family);
int xfrm_sa_mtu(xfrm_state *x, int mtu);
int xfrm_replay_verify(xfrm_state *x, skbuff *skb, __be32 net_seq);
// Bundles, output lookup and inbound checks.
int xfrm_policy_register_afinfo(xfrm_policy_family_ops *afinfo);
int xfrm_policy_unregister_afinfo(xfrm_policy_family_ops *afinfo);
xfrm_policy_family_ops *xfrm_policy_family_find(unsigned family);
void xfrm_policy_family_release(xfrm_policy_family_ops *afinfo);
int __xfrm_lookup(net_namespace *net, dst **dstp, flow_key *fl, sock *sk, int flags);
int xfrm_lookup(net_namespace *net, dst **dstp, flow_key *fl, sock *sk, int flags);
int __xfrm_route_forward(skbuff *skb, unsigned short family);
int __xfrm_policy_check(sock *sk, int dir, skbuff *skb, unsigned short family);
int __xfrm_decode_session(skbuff *skb, flow_key *fl, unsigned short family, int reverse);
int xfrm_bundle_ok(xfrm_policy *pol, xfrm_dst *first, const flow_key *fl, int family, int strict);
void xfrm_dst_ifdown(dst *d, net_device *dev);
// Receive and transmit.
int xfrm_input(skbuff *skb, int nexthdr, __be32 spi, int encap_type);
int xfrm_input_resume(skbuff *skb, int nexthdr);
int xfrm_prepare_input(xfrm_state *x, skbuff *skb);
sec_path *secpath_dup(sec_path *src);
int xfrm_output(skbuff *skb);
int xfrm_output_resume(skbuff *skb, int err);
int xfrm_inner_extract_output(xfrm_state *x, skbuff *skb);
int xfrm_header_spi(skbuff *skb, int nexthdr, __be32 *spi, __be32 *seq);
// The IPv4 family.
int xfrm4_rcv(skbuff *skb);
int xfrm4_rcv_encap(skbuff *skb, int nexthdr, __be32 spi, int encap_type);
int xfrm4_espinudp_rcv(sock *sk, skbuff *skb);
int xfrm4_prepare_output(xfrm_state *x, skbuff *skb);
void xfrm_replay_record(xfrm_state *x, __be32 net_seq);
void xfrm_replay_event(xfrm_state *x, u32 event);
}

static inline void xfrm_pol_put(xfrm_policy *xp) {
    if (atomic_dec_and_test(&xp->refcnt))
        xfrm_policy_destroy(xp);
}

static inline void xfrm_state_put(xfrm_state *x) {
    if (atomic_dec_and_test(&x->refcnt))
        __xfrm_state_destroy(x);
}

static inline bool xfrm_state_kern(const xfrm_state *x) { return atomic_read(&x->tunnel_users); }

// The protocol filter of flushes and walks: 0 every protocol, 255 the
// three IPsec ones, else that one.
static inline bool xfrm_id_proto_match(u8 proto, u8 filter) {
    if (filter == IPSEC_PROTO_ANY)
        return proto == IPPROTO_ESP || proto == IPPROTO_AH || proto == IPPROTO_COMP;
    return !filter || proto == filter;
}

// The IPv4 inbound (0) or forward (2) check in the packet's namespace net:
// only with policies of that direction, a socket policy or a security
// path, never on a route that waives policy.
static __always_inline int xfrm4_policy_check_net(const net_namespace *net, sock *sk, int dir, skbuff *skb) {
    if (!net->xfrm.policy_count[dir & 3] && !skb->security_path && !(sk && sk->xfrm_policies[dir & 3]))
        return 1;
    if (skb->route && (skb->route->entry_flags & DSTF_NOPOLICY))
        return 1;
    return __xfrm_policy_check(sk, dir, skb, 2);
}
// The same with the device's namespace.
static __always_inline int xfrm4_policy_check(sock *sk, int dir, skbuff *skb) {
    return xfrm4_policy_check_net(dev_net(skb->dev), sk, dir, skb);
}
