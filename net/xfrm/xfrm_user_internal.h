// What the IPsec configuration protocol's files share: the dispatch
// record of a request type and the key manager's senders.
#pragma once

#include <net/netlink.h>
#include <net/xfrm.h>

struct xfrm_user_link {
    int (*doit)(skbuff *skb, nlmsghdr *nlh, nlattr **attrs);
    int (*dump)(skbuff *skb, netlink_dump_state *cb);
    int (*done)(netlink_dump_state *cb);
};

extern "C" {
// The key manager's senders (xfrm_user_notify.cpp).
int xfrm_user_send_acquire(xfrm_state *x, xfrm_policy_template *t, xfrm_policy *xp, int dir);
}
