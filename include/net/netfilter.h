// The packet-filter core: hook points per family walked by verdict, the
// per-family glue table, the hooks to connection tracking and the
// queueing and logging registries (net/netfilter/).
#pragma once

#include <xumel/compiler.h>
#include <xumel/list.h>
#include <xumel/rcupdate.h>
#include <xumel/types.h>

struct skbuff;
struct net_device;
struct module;
struct dst;
struct flow_key;
struct nf_conntrack;
struct proc_dir_entry;
struct sock;

// Verdicts: the code in the low 16 bits; a queue verdict carries its
// queue number in the high 16.
enum : unsigned {
    NF_DROP = 0,
    NF_ACCEPT = 1,
    NF_STOLEN = 2,
    NF_QUEUE = 3,
    NF_REPEAT = 4,
    NF_STOP = 5,
};
#define NF_VERDICT_MASK 0x0000ffffu
#define NF_VERDICT_QBITS 16
#define NF_QUEUE_NR(n) ((((unsigned)(n)) << NF_VERDICT_QBITS) | NF_QUEUE)

#define NFPROTO_NUMPROTO 13
#define NF_MAX_HOOKS 8

// IPv4 hook points; ARP's are 0 in, 1 out, 2 forward.
enum : int {
    NF_INET_PRE_ROUTING = 0,
    NF_INET_LOCAL_IN = 1,
    NF_INET_FORWARD = 2,
    NF_INET_LOCAL_OUT = 3,
    NF_INET_POST_ROUTING = 4,
};
enum : int { NF_ARP_IN = 0, NF_ARP_OUT = 1, NF_ARP_FORWARD = 2 };

typedef int (*nf_okfn)(skbuff *skb);
typedef unsigned (*nf_hook_func)(unsigned hooknum, skbuff *skb, const net_device *in,
                                 const net_device *out, nf_okfn okfn);

// Owned by the registering module, never copied; list order is
// non-decreasing priority.
struct nf_hook_registration {
    list_head list;
    nf_hook_func hook;
    module *owner;
    u8 pf;
    int hooknum;
    int priority;
};

// A family's glue to the core (IPv4: the packet-filter glue).
struct nf_queued_packet;
struct nf_afinfo_record {
    u16 family;
    u16 (*checksum)(skbuff *skb, unsigned hook, unsigned dataoff, u8 protocol);
    u16 (*checksum_partial)(skbuff *skb, unsigned hook, unsigned dataoff, unsigned len,
                            u8 protocol);
    int (*route)(dst **dst, flow_key *fl);
    void (*saveroute)(const skbuff *skb, nf_queued_packet *entry);
    int (*reroute)(skbuff *skb, const nf_queued_packet *entry);
    int route_key_size;
};

// A packet out at a queue handler; the family's route key follows.
struct nf_queued_packet {
    list_head list;
    skbuff *skb;
    unsigned id;
    nf_hook_registration *elem;
    u8 pf;
    unsigned hook;
    net_device *indev;
    net_device *outdev;
    nf_okfn okfn;
};

// What a rule asks of a logger: type 1 log, with its level and flags.
#define NF_LOG_TYPE_LOG 1
struct nf_loginfo {
    u8 type;
    unsigned level;
    unsigned logflags;
};

typedef void nf_logfn(u8 pf, unsigned hooknum, const skbuff *skb, const net_device *in,
                      const net_device *out, const nf_loginfo *li, const char *prefix);

// A packet logger (owned by its module): listed per family, bound to at
// most one family each.
struct nf_log_backend {
    module *me;
    nf_logfn *logfn;
    const char *name;
    list_head list[NFPROTO_NUMPROTO];
};

// A queue handler: 0 or more when it took the packet, which it gives back
// through nf_reinject.
struct nf_queue_backend {
    int (*outfn)(nf_queued_packet *entry, unsigned queuenum);
    const char *name;
};

// IP-level socket options a packet-filter part owns: [min, max) ranges of
// set and get option numbers of one family.
struct nf_sockopt_registration {
    list_head list;
    u8 pf;
    int set_optmin;
    int set_optmax;
    int (*set)(sock *sk, int optval, void *user, unsigned len);
    int get_optmin;
    int get_optmax;
    int (*get)(sock *sk, int optval, void *user, int *len);
    module *owner;
};

extern "C" {
extern list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
extern const nf_afinfo_record *nf_afinfo[NFPROTO_NUMPROTO];
extern proc_dir_entry *proc_net_netfilter;

// Set by connection tracking and NAT while they run.
extern void (*ip_ct_attach)(skbuff *nskb, skbuff *skb);
extern void (*nf_ct_destroy)(nf_conntrack *ct);
extern s32 (*nf_ct_nat_offset)(const void *ct, int dir, u32 seq);
extern void (*ip_nat_decode_session)(skbuff *skb, flow_key *fl);

[[nodiscard]] int nf_register_hook(nf_hook_registration *reg);
void nf_unregister_hook(nf_hook_registration *reg);
[[nodiscard]] int nf_register_hooks(nf_hook_registration *reg, unsigned n);
void nf_unregister_hooks(nf_hook_registration *reg, unsigned n);
int nf_hook_slow(u8 pf, unsigned hook, skbuff *skb, net_device *indev, net_device *outdev,
                 nf_okfn okfn, int thresh);
// A walk's verdict other than accept from the record at pos: repeat calls
// it again and walks on, the rest as nf_hook_slow ends; 1 for the caller
// to run the continuation.
int nf_hook_walk_verdict(unsigned hook, skbuff *skb, net_device *indev, net_device *outdev,
                         nf_okfn okfn, list_head *head, list_head *pos, unsigned verdict);
// Walks from *pos (a record or the list head) on; leaves *pos at the
// record that gave a verdict other than accept.
unsigned nf_hook_list_walk(list_head *head, skbuff *skb, unsigned hook, const net_device *indev,
                           const net_device *outdev, list_head **pos, nf_okfn okfn, int thresh);
int nf_register_afinfo(const nf_afinfo_record *afinfo);
void nf_unregister_afinfo(const nf_afinfo_record *afinfo);
void nf_ct_attach(skbuff *nskb, skbuff *skb);
int skb_make_writable(skbuff *skb, unsigned writable_len);
void netfilter_core_init(void);

// Queueing and logging (net/netfilter/nf_queue.cpp, nf_log.cpp).
// 1: taken or freed; 0: not taken, the walk goes on past elem.
int nf_queue_packet(skbuff *skb, list_head *elem, u8 pf, unsigned hook, net_device *indev,
                    net_device *outdev, nf_okfn okfn, unsigned queuenum);
[[nodiscard]] int nf_register_queue_handler(u8 pf, const nf_queue_backend *qh);
int nf_unregister_queue_handler(u8 pf, const nf_queue_backend *qh);
void nf_unregister_queue_handlers(const nf_queue_backend *qh);
// Gives a queued packet back with the handler's verdict.
void nf_reinject(nf_queued_packet *entry, unsigned verdict);
void nf_queue_entry_release_refs(nf_queued_packet *entry);
// Family 0: every family.
[[nodiscard]] int nf_log_register(u8 pf, nf_log_backend *logger);
void nf_log_unregister(nf_log_backend *logger);
int nf_log_bind_pf(u8 pf, const nf_log_backend *logger);
void nf_log_unbind_pf(u8 pf);
// A packet through the family's bound logger, prefix formatted.
void nf_log_packet(u8 pf, unsigned hooknum, const skbuff *skb, const net_device *in,
                   const net_device *out, const nf_loginfo *loginfo, const char *fmt, ...)
    __attribute__((format(printf, 7, 8)));

// Socket options (net/netfilter/nf_sockopt.cpp).
[[nodiscard]] int nf_register_sockopt(nf_sockopt_registration *reg);
void nf_unregister_sockopt(nf_sockopt_registration *reg);
int nf_setsockopt(sock *sk, u8 pf, int optval, char *opt, unsigned len);
int nf_getsockopt(sock *sk, u8 pf, int optval, char *opt, int *len);
}

// A hook point's list head for nf_hook_walk_every. A constant point's is
// made apart from the caller's emptiness test, whose address its load may
// then consume, as without the walk.
static __always_inline list_head *nf_hook_head(u8 pf, unsigned hook) {
    if (!__builtin_constant_p(pf) || !__builtin_constant_p(hook))
        return &nf_hooks[pf][hook];
    list_head *head;
    asm("lis %0,(nf_hooks+%1)@ha\n\taddi %0,%0,(nf_hooks+%1)@l"
        : "=r"(head)
        : "i"((pf * NF_MAX_HOOKS + hook) * sizeof(list_head)));
    return head;
}

// The records from p, the first, not the head, each called with the
// hook's arguments as they come, under the caller's read lock.
static __always_inline int nf_hook_walk_records(unsigned hook, skbuff *skb, net_device *indev,
                                                net_device *outdev, nf_okfn okfn, list_head *head,
                                                list_head *p) {
    do {
        unsigned verdict = container_of(p, nf_hook_registration, list)->hook(hook, skb, indev, outdev, okfn);
        if (unlikely(verdict != NF_ACCEPT))
            return nf_hook_walk_verdict(hook, skb, indev, outdev, okfn, head, p, verdict);
        p = READ_ONCE(p->next);
    } while (p != head);
    return 1;
}

// nf_hook_slow from the lowest priority on, in the caller, which keeps the
// hooks' arguments itself: each record is called with them as they come.
static __always_inline int nf_hook_walk_every(unsigned hook, skbuff *skb, net_device *indev,
                                              net_device *outdev, nf_okfn okfn, list_head *head) {
    int ret = 1;
    rcu_read_lock();
    list_head *p = READ_ONCE(head->next);
    if (likely(p != head))
        ret = nf_hook_walk_records(hook, skb, indev, outdev, okfn, head, p);
    rcu_read_unlock();
    return ret;
}

// nf_hook_walk_every from p, the first record, which the caller read and
// found not the head.
static __always_inline int nf_hook_walk_from(unsigned hook, skbuff *skb, net_device *indev,
                                             net_device *outdev, nf_okfn okfn, list_head *head,
                                             list_head *p) {
    rcu_read_lock();
    int ret = nf_hook_walk_records(hook, skb, indev, outdev, okfn, head, p);
    rcu_read_unlock();
    return ret;
}

// A hook point's invocation: the continuation at once when nothing is
// registered there.
static inline int NF_HOOK_THRESH(u8 pf, unsigned hook, skbuff *skb, net_device *in,
                                 net_device *out, nf_okfn okfn, int thresh) {
    if (list_empty(&nf_hooks[pf][hook]))
        return okfn(skb);
    int ret = nf_hook_slow(pf, hook, skb, in, out, okfn, thresh);
    return ret == 1 ? okfn(skb) : ret;
}
static inline int NF_HOOK(u8 pf, unsigned hook, skbuff *skb, net_device *in, net_device *out,
                          nf_okfn okfn) {
    list_head *head = &nf_hooks[pf][hook];
    list_head *p = READ_ONCE(head->next);
    if (p == head)
        return okfn(skb);
    int ret = nf_hook_walk_from(hook, skb, in, out, okfn, head, p);
    return ret == 1 ? okfn(skb) : ret;
}
