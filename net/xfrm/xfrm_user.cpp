// The IPsec configuration protocol: each namespace's netlink socket, the
// dispatcher of requests with its privilege, length and attribute checks,
// and the "netlink" key manager.
#include "xfrm_internal.h"
#include "xfrm_user_internal.h"
#include <net/netdevice.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/printk.h>

// The fixed body each request type must carry, indexed by type - 16.
static const u16 xfrm_msg_min[XFRM_MSG_MAX + 1 - XFRM_MSG_BASE] = {
    [XFRM_MSG_NEWSA - XFRM_MSG_BASE] = sizeof(xfrm_wire_sa),
    [XFRM_MSG_DELSA - XFRM_MSG_BASE] = sizeof(xfrm_wire_sa_key),
    [XFRM_MSG_GETSA - XFRM_MSG_BASE] = sizeof(xfrm_wire_sa_key),
    [XFRM_MSG_NEWPOLICY - XFRM_MSG_BASE] = sizeof(xfrm_wire_policy),
    [XFRM_MSG_DELPOLICY - XFRM_MSG_BASE] = sizeof(xfrm_wire_policy_key),
    [XFRM_MSG_GETPOLICY - XFRM_MSG_BASE] = sizeof(xfrm_wire_policy_key),
    [XFRM_MSG_ALLOCSPI - XFRM_MSG_BASE] = sizeof(xfrm_wire_spi_request),
    [XFRM_MSG_ACQUIRE - XFRM_MSG_BASE] = sizeof(xfrm_wire_acquire),
    [XFRM_MSG_EXPIRE - XFRM_MSG_BASE] = sizeof(xfrm_wire_expire),
    [XFRM_MSG_UPDPOLICY - XFRM_MSG_BASE] = sizeof(xfrm_wire_policy),
    [XFRM_MSG_UPDSA - XFRM_MSG_BASE] = sizeof(xfrm_wire_sa),
    [XFRM_MSG_POLEXPIRE - XFRM_MSG_BASE] = sizeof(xfrm_wire_policy_expire),
    [XFRM_MSG_FLUSHSA - XFRM_MSG_BASE] = sizeof(xfrm_wire_flush),
    [XFRM_MSG_FLUSHPOLICY - XFRM_MSG_BASE] = 0,
    [XFRM_MSG_NEWAE - XFRM_MSG_BASE] = sizeof(xfrm_wire_aevent),
    [XFRM_MSG_GETAE - XFRM_MSG_BASE] = sizeof(xfrm_wire_aevent),
    [XFRM_MSG_REPORT - XFRM_MSG_BASE] = sizeof(xfrm_wire_report),
    [XFRM_MSG_MIGRATE - XFRM_MSG_BASE] = 64,
    [XFRM_MSG_NEWSADINFO - XFRM_MSG_BASE] = 0,
    [XFRM_MSG_GETSADINFO - XFRM_MSG_BASE] = sizeof(u32),
    [XFRM_MSG_NEWSPDINFO - XFRM_MSG_BASE] = 0,
    [XFRM_MSG_GETSPDINFO - XFRM_MSG_BASE] = sizeof(u32),
    [XFRM_MSG_MAPPING - XFRM_MSG_BASE] = 0,
};

// The least payload of each attribute; a shorter one is -ERANGE.
static const nla_policy xfrma_policy[XFRMA_MAX + 1] = {
    [XFRMA_ALG_AUTH] = {.type = NLA_UNSPEC, .len = sizeof(xfrm_wire_alg)},
    [XFRMA_ALG_CRYPT] = {.type = NLA_UNSPEC, .len = sizeof(xfrm_wire_alg)},
    [XFRMA_ALG_COMP] = {.type = NLA_UNSPEC, .len = sizeof(xfrm_wire_alg)},
    [XFRMA_ENCAP] = {.type = NLA_UNSPEC, .len = sizeof(xfrm_udp_encap)},
    [XFRMA_TMPL] = {.type = NLA_UNSPEC, .len = sizeof(xfrm_wire_template)},
    [XFRMA_SA] = {},
    [XFRMA_POLICY] = {},
    [XFRMA_SEC_CTX] = {.type = NLA_UNSPEC, .len = sizeof(xfrm_wire_sec_ctx)},
    [XFRMA_LTIME_VAL] = {.type = NLA_UNSPEC, .len = sizeof(xfrm_lifetime_counters)},
    [XFRMA_REPLAY_VAL] = {.type = NLA_UNSPEC, .len = sizeof(xfrm_replay_counters)},
    [XFRMA_REPLAY_THRESH] = {.type = NLA_U32, .len = 0},
    [XFRMA_ETIMER_THRESH] = {.type = NLA_U32, .len = 0},
    [XFRMA_SRCADDR] = {.type = NLA_UNSPEC, .len = sizeof(xfrm_address)},
    [XFRMA_COADDR] = {.type = NLA_UNSPEC, .len = sizeof(xfrm_address)},
    [XFRMA_LASTUSED] = {},
    [XFRMA_POLICY_TYPE] = {.type = NLA_UNSPEC, .len = 6},
    [XFRMA_MIGRATE] = {.type = NLA_UNSPEC, .len = 76},
    [XFRMA_ALG_AEAD] = {.type = NLA_UNSPEC, .len = sizeof(xfrm_wire_aead_alg)},
    [XFRMA_KMADDRESS] = {.type = NLA_UNSPEC, .len = 40},
};

// Fills the MIGRATE slot, so a request that passes the dispatcher's checks gets -ENOPROTOOPT. With
// an empty slot it would get -EINVAL, the same answer as a malformed request.
static int xfrm_user_migrate(skbuff *, nlmsghdr *, nlattr **) { return -ENOPROTOOPT; }

// Request handlers by type - 16; an empty slot answers -EINVAL.
static const xfrm_user_link xfrm_dispatch[XFRM_MSG_MAX + 1 - XFRM_MSG_BASE] = {
    [XFRM_MSG_NEWSA - XFRM_MSG_BASE] = {.doit = xfrm_user_sa_add},
    [XFRM_MSG_DELSA - XFRM_MSG_BASE] = {.doit = xfrm_user_sa_delete},
    [XFRM_MSG_GETSA - XFRM_MSG_BASE] = {.doit = xfrm_user_sa_get, .dump = xfrm_user_sa_dump,
                                        .done = xfrm_user_sa_dump_done},
    [XFRM_MSG_NEWPOLICY - XFRM_MSG_BASE] = {.doit = xfrm_user_policy_add},
    [XFRM_MSG_DELPOLICY - XFRM_MSG_BASE] = {.doit = xfrm_user_policy_get},
    [XFRM_MSG_GETPOLICY - XFRM_MSG_BASE] = {.doit = xfrm_user_policy_get, .dump = xfrm_user_policy_dump,
                                            .done = xfrm_user_policy_dump_done},
    [XFRM_MSG_ALLOCSPI - XFRM_MSG_BASE] = {.doit = xfrm_user_spi_alloc},
    [XFRM_MSG_ACQUIRE - XFRM_MSG_BASE] = {.doit = xfrm_user_acquire},
    [XFRM_MSG_EXPIRE - XFRM_MSG_BASE] = {.doit = xfrm_user_sa_expire},
    [XFRM_MSG_UPDPOLICY - XFRM_MSG_BASE] = {.doit = xfrm_user_policy_add},
    [XFRM_MSG_UPDSA - XFRM_MSG_BASE] = {.doit = xfrm_user_sa_add},
    [XFRM_MSG_POLEXPIRE - XFRM_MSG_BASE] = {.doit = xfrm_user_policy_expire},
    [XFRM_MSG_FLUSHSA - XFRM_MSG_BASE] = {.doit = xfrm_user_sa_flush},
    [XFRM_MSG_FLUSHPOLICY - XFRM_MSG_BASE] = {.doit = xfrm_user_policy_flush},
    [XFRM_MSG_NEWAE - XFRM_MSG_BASE] = {.doit = xfrm_user_ae_new},
    [XFRM_MSG_GETAE - XFRM_MSG_BASE] = {.doit = xfrm_user_ae_get},
    [XFRM_MSG_MIGRATE - XFRM_MSG_BASE] = {.doit = xfrm_user_migrate},
    [XFRM_MSG_GETSADINFO - XFRM_MSG_BASE] = {.doit = xfrm_user_sad_info},
    [XFRM_MSG_GETSPDINFO - XFRM_MSG_BASE] = {.doit = xfrm_user_spd_info},
};

// Runs once per netlink message. The order of the checks matters: type range, privilege, dump
// requests, fixed body length, attributes, then the handler. The tables are indexed only after the
// range check, and the attributes are located only once the fixed body is known to be there.
static int xfrm_user_dispatch(skbuff *skb, nlmsghdr *nlh) {
    net_namespace *net = sock_net(skb->owner_sock);
    int type = nlh->nlmsg_type;
    // The tables end at XFRM_MSG_MAX, so this bounds the index used below. It comes before the
    // privilege test, so an unknown type is -EINVAL for every sender.
    if (type > XFRM_MSG_MAX)
        return -EINVAL;
    // The test reads the capability set carried in the message's control block and covers every
    // request type, so even the GET requests need CAP_NET_ADMIN.
    if (!cap_raised(NETLINK_CB(skb)->eff_cap, CAP_NET_ADMIN))
        return -EPERM;
    // From here type is a table slot, not a message number: GETSA, 18 on the wire, becomes slot 2.
    // Later comparisons therefore have to subtract XFRM_MSG_BASE as well.
    type -= XFRM_MSG_BASE;
    const xfrm_user_link *link = &xfrm_dispatch[type];
    // Only these two types can be dumped; NLM_F_DUMP on another type is ignored and the request
    // goes on to its doit handler. A dump leaves here before the length and attribute checks, so
    // its callbacks get no parsed attributes and cannot assume that the fixed body is present.
    if ((type == XFRM_MSG_GETSA - XFRM_MSG_BASE || type == XFRM_MSG_GETPOLICY - XFRM_MSG_BASE) &&
        (nlh->nlmsg_flags & NLM_F_DUMP)) {
        if (!link->dump)
            return -EINVAL;
        return netlink_dump_start(net->xfrm.nlsk, skb, nlh, link->dump, link->done);
    }
    // The minimum serves twice: as the least body length and as the offset where attributes begin.
    // For GETSADINFO it is 4, so with the 16-byte netlink header a message of 19 bytes is refused
    // and attributes start at byte 20. A wrong table entry would shift the attribute parsing too.
    int min = xfrm_msg_min[type];
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(min))
        return -EINVAL;
    // nla_parse fills one slot per attribute type and leaves null where the message has none, so
    // handlers must test a slot before using it. The entries point into the message itself;
    // nothing is copied.
    nlattr *attrs[XFRMA_MAX + 1];
    int err = nla_parse(attrs, XFRMA_MAX, nlmsg_attrdata(nlh, min), nlmsg_attrlen(nlh, min), xfrma_policy);
    if (err < 0)
        return err;
    // Types that have a minimum length but no handler, such as NEWSADINFO and MAPPING, end here.
    if (!link->doit)
        return -EINVAL;
    return link->doit(skb, nlh, attrs);
}

// The mutex is held while all messages of the buffer are dispatched, so configuration requests run
// one at a time, across namespaces too. Handlers run with it held and must not take it again.
static void xfrm_user_input(skbuff *skb) {
    mutex_guard g(&xfrm_cfg_mutex);
    netlink_rcv_skb(skb, xfrm_user_dispatch);
}

static int xfrm_user_net_setup(net_namespace *net) {
    sock *nlsk = netlink_kernel_create(net, NETLINK_XFRM, XFRMNLGRP_MAX, xfrm_user_input, nullptr, nullptr);
    if (!nlsk)
        return -ENOMEM;
    // The stash keeps a pointer for teardown, which clears nlsk before it releases the socket. It
    // is set first, so a published nlsk always has its stashed copy.
    net->xfrm.nlsk_stash = nlsk;
    WRITE_ONCE(net->xfrm.nlsk, nlsk);
    return 0;
}

// Senders take the live socket when they send: once it is cleared and the
// senders in progress are through, the stashed one goes.
static void xfrm_user_net_teardown(list_head *net_exit_list) {
    net_namespace *net;
    // Every namespace in the batch is cleared before the wait below, so a single grace period
    // serves them all.
    list_for_each_entry(net, net_exit_list, exit_list)
        WRITE_ONCE(net->xfrm.nlsk, nullptr);
    // A sender that read the old pointer may still be using it. Releasing the socket before this
    // wait would free it under that sender.
    synchronize_net();
    list_for_each_entry(net, net_exit_list, exit_list)
        netlink_kernel_release(net->xfrm.nlsk_stash);
}

// init runs for each namespace, while exit_batch takes a whole list of dying ones, which is what
// lets teardown wait once.
static pernet_ops xfrm_user_net_ops = {
    .init = xfrm_user_net_setup,
    .exit_batch = xfrm_user_net_teardown,
};

// Registration hands out this object's address, so it must outlive the registration; static
// storage ensures that.
static xfrm_key_manager xfrm_netlink_km = {
    .id = "netlink",
    .notify = xfrm_user_notify_sa,
    .acquire = xfrm_user_send_acquire,
    .compile_policy = xfrm_user_compile_policy,
    .new_mapping = xfrm_user_send_mapping,
    .notify_policy = xfrm_user_notify_policy,
    .report = xfrm_user_send_report,
    .migrate = xfrm_user_send_migrate,
};

// The sockets come first, so that a key manager event arriving right after registration finds its
// namespace's socket in place.
static int __init xfrm_user_start(void) {
    printk(KERN_INFO "Initializing XFRM netlink socket\n");
    int err = register_pernet_subsys(&xfrm_user_net_ops);
    if (err < 0)
        return err;
    err = xfrm_register_km(&xfrm_netlink_km);
    // Undoes the first step, so a failed start leaves no sockets behind without a key manager.
    if (err < 0)
        unregister_pernet_subsys(&xfrm_user_net_ops);
    return err;
}
device_initcall(xfrm_user_start);
