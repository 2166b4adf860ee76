// Netlink sockets: the per-packet sender record, kernel sockets with their
// unicast, broadcast, acknowledgements and dumps, the message walk, and
// the helpers that build messages in a socket buffer
// (net/netlink/af_netlink.cpp).
#pragma once

#include <net/skbuff.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/pid.h>
#include <xumel/netlink.h>
#include <xumel/types.h>

struct sock;
struct socket;
struct net_namespace;
struct module;
struct mutex;
struct notifier_entry;
struct pid;
struct cred;
struct file;

// What every netlink packet carries in its control block.
struct netlink_skb_cb {
    pid *creds_pid;
    const cred *creds;
    u32 portid;
    u32 dst_group; // 0: none
    kernel_cap_t eff_cap;
    u32 loginuid;
    u32 sessionid;
    u32 sid;
};
static_assert(sizeof(netlink_skb_cb) <= sizeof(((skbuff *)nullptr)->control_block));

static inline netlink_skb_cb *NETLINK_CB(const skbuff *skb) {
    return (netlink_skb_cb *)skb->control_block;
}

// A running dump; zero when it starts.
struct netlink_dump_state {
    skbuff *skb; // the request, held
    const nlmsghdr *nlh;
    int (*dump)(skbuff *skb, netlink_dump_state *cb);
    int (*done)(netlink_dump_state *cb);
    int family;
    long args[7];
};

// What the netlink notifier chain hears when a bound socket goes.
struct netlink_release_notice {
    net_namespace *net;
    int protocol;
    u32 portid;
};
#define NETLINK_URELEASE 1

// Non-root permission bits of a protocol.
enum : unsigned { NL_NONROOT_RECV = 1, NL_NONROOT_SEND = 2 };

// The size of the packets dumps and answers are built in.
#define NLMSG_GOODSIZE 3680
#define NLMSG_DEFAULT_SIZE (NLMSG_GOODSIZE - NLMSG_HDRLEN)

extern "C" {
sock *netlink_kernel_create(net_namespace *net, int protocol, unsigned groups,
                            void (*input)(skbuff *skb), mutex *cb_mutex, module *owner);
void netlink_kernel_release(sock *sk);
int netlink_unicast(sock *ssk, skbuff *skb, u32 portid, int nonblock);
int netlink_broadcast(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation);
int netlink_broadcast_filtered(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock *dsk, skbuff *skb, void *data),
                               void *filter_data);
int nlmsg_notify(sock *sk, skbuff *skb, u32 portid, unsigned group, int report, gfp_t flags);
skbuff *nlmsg_new(size_t payload, gfp_t flags);
void netlink_ack(skbuff *in_skb, nlmsghdr *nlh, int err);
int netlink_rcv_skb(skbuff *skb, int (*cb)(skbuff *skb, nlmsghdr *nlh));

int netlink_dump_start(sock *ssk, skbuff *skb, const nlmsghdr *nlh,
                       int (*dump)(skbuff *skb, netlink_dump_state *cb),
                       int (*done)(netlink_dump_state *cb));
void netlink_set_err(sock *ssk, u32 portid, u32 group, int code);
int netlink_has_listeners(sock *sk, unsigned group);
void netlink_set_nonroot(int protocol, unsigned flags);
int netlink_register_notifier(notifier_entry *nb);
int netlink_unregister_notifier(notifier_entry *nb);
int netlink_resize_groups(sock *sk, unsigned groups);
// The caller holds the table exclusively (netlink_table_grab).
void __netlink_drop_group_members(sock *ksk, unsigned group);
void netlink_drop_group_members(sock *ksk, unsigned group);
void netlink_table_grab(void);
void netlink_table_ungrab(void);
// The netlink socket behind a file, with a reference.
sock *netlink_socket_of_file(file *filp);
void netlink_free_skb_and_sock(skbuff *skb, sock *sk);
// A clone with its own references on the sender records.
skbuff *netlink_skb_clone(skbuff *skb, gfp_t allocation);
// Stamps a packet with the kernel's own sender records.
void netlink_stamp_kernel_creds(skbuff *skb);
}

// One step of netlink_rcv_skb's walk in line, the handler called
// directly: the next whole message of a request type handed to cb,
// acknowledged when it asks or fails (-EINTR: a dump started, no
// acknowledgement). False when the walk ends: no message left, a short
// tail, or the message was the packet's last, which stays unpulled.
template <typename Fn>
static inline bool netlink_rcv_skb_step(skbuff *skb, Fn cb) {
    if (skb->len < (unsigned)NLMSG_HDRLEN)
        return false;
    nlmsghdr *nlh = (nlmsghdr *)skb->data;
    int err = 0;
    if (nlh->nlmsg_len < (unsigned)NLMSG_HDRLEN || skb->len < nlh->nlmsg_len)
        return false;
    if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
        err = cb(skb, nlh);
        if (err == -EINTR)
            goto skip;
    }
    if ((nlh->nlmsg_flags & NLM_F_ACK) || err)
        netlink_ack(skb, nlh, err);
skip:
    u32 msglen = NLMSG_ALIGN(nlh->nlmsg_len);
    // The last message: the walk ends with nothing left to skip to.
    if (msglen >= skb->len)
        return false;
    // A linear packet, as requests are, is pulled in line.
    if (likely(!skb_is_nonlinear(skb)))
        __skb_pull(skb, msglen);
    else
        skb_pull(skb, msglen);
    return true;
}

// netlink_rcv_skb's walk in line.
template <typename Fn>
static inline int netlink_rcv_skb_with(skbuff *skb, Fn cb) {
    while (netlink_rcv_skb_step(skb, cb))
        ;
    return 0;
}

// Building messages.

static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
static inline int nlmsg_total_size(int payload) { return (int)NLMSG_ALIGN(nlmsg_msg_size(payload)); }
static inline void *nlmsg_data(const nlmsghdr *nlh) { return (u8 *)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_len(const nlmsghdr *nlh) { return (int)nlh->nlmsg_len - NLMSG_HDRLEN; }
static inline nlattr *nlmsg_attrdata(const nlmsghdr *nlh, int hdrlen) {
    return (nlattr *)((u8 *)nlmsg_data(nlh) + NLMSG_ALIGN(hdrlen));
}
static inline int nlmsg_attrlen(const nlmsghdr *nlh, int hdrlen) {
    return nlmsg_len(nlh) - (int)NLMSG_ALIGN(hdrlen);
}

// Parses the attributes after a message's fixed header of hdrlen bytes;
// a malformed attribute fails the message.
static inline int nlmsg_parse(const nlmsghdr *nlh, int hdrlen, nlattr *tb[], int maxtype,
                              const nla_policy *policy) {
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
        return -EINVAL;
    int err = nla_check_layout(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen));
    if (err)
        return err;
    return nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy);
}

// Appends a message header with room for payload bytes, or none when the
// packet has no room.
static inline nlmsghdr *nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int payload,
                                  int flags) {
    int size = nlmsg_total_size(payload);
    if (unlikely(skb_tailroom(skb) < (unsigned)size))
        return nullptr;
    nlmsghdr *nlh = (nlmsghdr *)__skb_put(skb, (unsigned)size);
    nlh->nlmsg_type = (u16)type;
    nlh->nlmsg_len = (u32)nlmsg_msg_size(payload);
    nlh->nlmsg_flags = (u16)flags;
    nlh->nlmsg_pid = portid;
    nlh->nlmsg_seq = seq;
    if (size > nlmsg_msg_size(payload))
        __builtin_memset((u8 *)nlmsg_data(nlh) + payload, 0, (size_t)(size - nlmsg_msg_size(payload)));
    return nlh;
}

static inline int nlmsg_end(skbuff *skb, nlmsghdr *nlh) {
    nlh->nlmsg_len = (u32)(skb->tail - (u8 *)nlh);
    return (int)skb->len;
}

// Cuts the packet back to mark, dropping what was added after it.
static inline void nlmsg_trim(skbuff *skb, const void *mark) {
    if (mark)
        skb_trim(skb, (unsigned)((const u8 *)mark - skb->data));
}
static inline void nlmsg_cancel(skbuff *skb, nlmsghdr *nlh) { nlmsg_trim(skb, nlh); }

static inline nlattr *nla_nest_start(skbuff *skb, int attrtype) {
    nlattr *start = (nlattr *)skb->tail;
    if (nla_put(skb, attrtype, 0, nullptr) < 0)
        return nullptr;
    return start;
}
static inline int nla_nest_end(skbuff *skb, nlattr *start) {
    start->nla_len = (u16)(skb->tail - (u8 *)start);
    return (int)skb->len;
}
static inline void nla_nest_cancel(skbuff *skb, nlattr *start) { nlmsg_trim(skb, start); }

static inline int nla_put_u8(skbuff *skb, int type, u8 v) { return nla_put(skb, type, 1, &v); }
static inline int nla_put_u16(skbuff *skb, int type, u16 v) { return nla_put(skb, type, 2, &v); }
static inline int nla_put_u32(skbuff *skb, int type, u32 v) { return nla_put(skb, type, 4, &v); }
static inline int nla_put_string(skbuff *skb, int type, const char *s) {
    return nla_put(skb, type, (int)__builtin_strlen(s) + 1, s);
}
static inline u32 nla_get_u32(const nlattr *nla) { return *(const u32 *)nla_data(nla); }
static inline u16 nla_get_u16(const nlattr *nla) { return *(const u16 *)nla_data(nla); }
static inline u8 nla_get_u8(const nlattr *nla) { return *(const u8 *)nla_data(nla); }

extern "C" void netlink_skb_release_kernel(skbuff *skb);
// netlink_stamp_kernel_creds in line: the kernel's records are never
// freed, so the packet points at them without references, and its release
// hook has none to drop.
static inline void __netlink_stamp_kernel_creds(skbuff *skb) {
    netlink_skb_cb *cb = NETLINK_CB(skb);
    cb->creds_pid = &init_struct_pid;
    cb->creds = &init_cred;
    skb->release_hook = netlink_skb_release_kernel;
}
// nlmsg_new in line; the limit keeps the size in range.
static inline skbuff *__nlmsg_new(size_t payload, gfp_t flags) {
    if (payload > 0x10000000)
        return nullptr;
    skbuff *skb = alloc_skb((unsigned)nlmsg_total_size((int)payload), flags);
    if (skb)
        __netlink_stamp_kernel_creds(skb);
    return skb;
}
