// What the IPsec configuration protocol's files share: the dispatch
// record of a request type and the key manager's senders.
#pragma once

#include <net/netlink.h>
#include <net/xfrm.h>

// Ties the netlink dispatcher to the handlers that carry out its requests, and the key manager
// table to its senders. A request reaches a handler through a record of this type: doit for a
// single request, or dump and done when GETSA or GETPOLICY carries the dump flag. The fill, build
// and put helpers take a state or policy and write its wire form into a structure or a message
// buffer.
struct xfrm_user_link {
    // Called with the configuration mutex held and the fixed body length already checked. attrs is
    // indexed by attribute type and lives on the dispatcher's stack, so it must not be kept after
    // the call.
    int (*doit)(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
    // Null for types that cannot be dumped. Any position needed between calls has to be kept in
    // cb, the only state passed in.
    int (*dump)(skbuff *skb, netlink_dump_state *cb);
    // Handed to netlink together with dump, to clean up what the dump left in cb.
    int (*done)(netlink_dump_state *cb);
};

extern "C" {
// The SA requests (xfrm_user_sa.cpp).
int xfrm_user_sa_add(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
int xfrm_user_sa_delete(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
int xfrm_user_sa_get(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
int xfrm_user_sa_dump(skbuff *skb, netlink_dump_state *cb);
int xfrm_user_sa_dump_done(netlink_dump_state *cb);
int xfrm_user_spi_alloc(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
int xfrm_user_sa_expire(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
int xfrm_user_sa_flush(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
int xfrm_user_ae_new(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
int xfrm_user_ae_get(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
int xfrm_user_sad_info(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
void xfrm_user_sa_fill(const xfrm_state *x, xfrm_wire_sa *p);
int xfrm_user_ae_build(skbuff *skb, const xfrm_state *x, const xfrm_km_event *c);
void xfrm_user_ae_apply(xfrm_state *x, nlattr **attrs);
int xfrm_user_sa_fill_attrs(const xfrm_state *x, skbuff *skb);
int xfrm_user_info_reply(skbuff *skb, nlmsghdr *nlh, int type, size_t payload, const void *counts,
                         int counts_len, u32 hmask, u32 hmax);

// The policy requests (xfrm_user_policy.cpp).
int xfrm_user_policy_add(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
// Serves both GETPOLICY and DELPOLICY, so it has to tell them apart by the message type in nlh.
int xfrm_user_policy_get(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
int xfrm_user_policy_dump(skbuff *skb, netlink_dump_state *cb);
int xfrm_user_policy_dump_done(netlink_dump_state *cb);
int xfrm_user_policy_expire(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
int xfrm_user_policy_flush(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
int xfrm_user_acquire(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
int xfrm_user_spd_info(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
// The key manager's compile_policy hook: builds a policy from raw option data and reports its
// direction through dir.
xfrm_policy *xfrm_user_compile_policy(sock *sk, int opt, u8 *data, int len, int *dir);
void xfrm_user_policy_fill(const xfrm_policy *xp, xfrm_wire_policy *p, int dir);
int xfrm_user_tmpl_put(const xfrm_policy *xp, skbuff *skb);

// The key manager's senders (xfrm_user_notify.cpp).
int xfrm_user_notify_sa(xfrm_state *x, const xfrm_km_event *c);
int xfrm_user_notify_policy(xfrm_policy *xp, int dir, const xfrm_km_event *c);
int xfrm_user_send_acquire(xfrm_state *x, xfrm_policy_template *t, xfrm_policy *xp, int dir);
int xfrm_user_send_report(net_namespace *net, u8 proto, xfrm_traffic_selector *sel, xfrm_address *addr);
int xfrm_user_send_mapping(xfrm_state *x, xfrm_address *ipaddr, __be16 sport);
int xfrm_user_send_migrate(void);
}
