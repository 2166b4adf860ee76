// The link messages' handlers and size, which only the routing netlink core
// (net/core/rtnetlink.cpp) uses.
#pragma once

#include <net/rtnetlink.h>

extern "C" {
size_t rtnl_link_msg_size(const net_device *dev);
int rtnl_link_query(skbuff *skb, nlmsghdr *nlh, void *attrs);
int rtnl_link_modify(skbuff *skb, nlmsghdr *nlh, void *attrs);
int rtnl_link_add(skbuff *skb, nlmsghdr *nlh, void *attrs);
int rtnl_link_remove(skbuff *skb, nlmsghdr *nlh, void *attrs);
int rtnl_dump_links(skbuff *skb, netlink_dump_state *cb);
int rtnl_dump_every_family(skbuff *skb, netlink_dump_state *cb);
}
