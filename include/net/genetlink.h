// Generic netlink (netlink protocol 16): families with their commands and
// multicast groups, the request dispatch and the controller "nlctrl"
// (net/netlink/genetlink.cpp).
#pragma once

#include <net/netlink.h>
#include <xumel/list.h>
#include <xumel/types.h>

struct net_namespace;
struct genl_family_desc;

struct genl_mcast_group {
    genl_family_desc *family;
    list_head list;
    char name[GENL_NAMSIZ];
    u32 id;
};

struct genl_family_desc {
    unsigned id; // 0: generate one
    unsigned hdrsize;
    char name[GENL_NAMSIZ];
    unsigned version;
    unsigned maxattr;
    u8 netnsok;
    nlattr **attrbuf; // maxattr+1 slots, while registered
    list_head ops_list;
    list_head family_list;
    list_head mcast_groups;
};

struct genl_request_info {
    u32 snd_seq;
    u32 snd_portid;
    nlmsghdr *nlhdr;
    genlmsghdr *genlhdr;
    void *userhdr;
    nlattr **attrs;
    net_namespace *net;
};

// genl_command flags.
enum : unsigned {
    GENL_ADMIN_PERM = 0x1,
    GENL_CMD_CAP_DO = 0x2,
    GENL_CMD_CAP_DUMP = 0x4,
    GENL_CMD_CAP_HASPOL = 0x8,
};

struct genl_command {
    u8 cmd;
    unsigned flags;
    const nla_policy *policy;
    int (*doit)(skbuff *skb, genl_request_info *info);
    int (*dumpit)(skbuff *skb, netlink_dump_state *cb);
    int (*done)(netlink_dump_state *cb);
    list_head ops_list;
};

extern "C" {
int genl_register_family(genl_family_desc *family);
int genl_register_family_with_ops(genl_family_desc *family, genl_command *ops, size_t n_ops);
int genl_unregister_family(genl_family_desc *family);
int genl_register_ops(genl_family_desc *family, genl_command *ops);
int genl_unregister_ops(genl_family_desc *family, genl_command *ops);
int genl_register_mc_group(genl_family_desc *family, genl_mcast_group *grp);
void genl_unregister_mc_group(genl_family_desc *family, genl_mcast_group *grp);
int genlmsg_multicast_allns(skbuff *skb, u32 portid, unsigned group, gfp_t flags);
}

// Appends the netlink and command headers with room for the family's own
// header; returns where that header goes, or none.
static inline void *genlmsg_put(skbuff *skb, u32 portid, u32 seq, const genl_family_desc *family,
                                int flags, u8 cmd) {
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, (int)family->id,
                              GENL_HDRLEN + (int)family->hdrsize, flags);
    if (!nlh)
        return nullptr;
    genlmsghdr *hdr = (genlmsghdr *)nlmsg_data(nlh);
    hdr->cmd = cmd;
    hdr->version = (u8)family->version;
    hdr->reserved = 0;
    return (u8 *)nlmsg_data(nlh) + GENL_HDRLEN;
}

static inline int genlmsg_end(skbuff *skb, void *hdr) {
    return nlmsg_end(skb, (nlmsghdr *)((u8 *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
static inline void genlmsg_cancel(skbuff *skb, void *hdr) {
    nlmsg_cancel(skb, (nlmsghdr *)((u8 *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
